// Where the libraries' one log callback sends a message: to the run whose
// thread logged it, to a thread's own route, or to the process log.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "engine/engine.h"
#include "support/log_capture.h"
#include "support/media.h"
#include "support/temp_folder.h"
#include "support/watchdog.h"

namespace {

// Whole lines with their level, from any thread.
struct Lines {
    std::mutex mutex;
    std::vector<std::pair<int, std::string>> lines;

    std::function<void(int, const std::string &)> sink()
    {
        return [this](int level, const std::string &line) {
            std::lock_guard<std::mutex> lock(mutex);
            lines.emplace_back(level, line);
        };
    }
    int levelOf(const std::string &part)
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto &[level, line] : lines)
            if (line.find(part) != std::string::npos) return level;
        return -1;
    }
};

} // namespace

// A run with a log sink, held at its first frame while a thread with a
// route of its own and a thread without one log: the run's lines reach its
// sink whole (no newline, their level kept) and nothing else; the routed
// line its route; the process log sees neither the run's lines nor the
// routed one.
TEST(RunLog, EachLineGoesToTheRunOrRouteOfItsThread)
{
    ASSERT_TRUE(media::RequireMedia(media::kAudioWav));
    support::TempFolder folder;
    support::LogCapture processLog(AV_LOG_INFO);
    Lines runLines, routeLines;
    EngineRun run;
    run.log_sink = runLines.sink();
    bool besides = false;
    run.progress_sink = [&](const EngineProgress &progress) {
        if (progress.done || besides) return;
        besides = true;
        std::thread routed([&] {
            const ThreadLogRoute route(routeLines.sink());
            av_log(nullptr, AV_LOG_ERROR, "a routed ");
            av_log(nullptr, AV_LOG_ERROR, "line\n");
        });
        routed.join();
        std::thread unmarked([] { av_log(nullptr, AV_LOG_ERROR, "a line of a thread of nobody's\n"); });
        unmarked.join();
    };
    support::Watchdog watchdog(std::chrono::seconds(120), [&] { run.RequestStop(); });
    const EngineRunResult result = RunEngine(
        run, {"velmora-engine", "-y", "-i", media::MediaPath(media::kAudioWav), "-c:a", "aac", folder / "out.m4a"},
        EngineRunOptions{});
    ASSERT_EQ(result.code, 0) << processLog.Text();
    ASSERT_TRUE(besides);
    EXPECT_EQ(result.failure.stage, EngineStage::None);

    EXPECT_EQ(runLines.levelOf("Stream mapping:"), AV_LOG_INFO);
    EXPECT_EQ(runLines.levelOf("a routed"), -1);
    for (const auto &[level, line] : runLines.lines) EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    EXPECT_EQ(routeLines.levelOf("a routed line"), AV_LOG_ERROR) << "the pieces of one line come whole";
    EXPECT_EQ(routeLines.levelOf("Stream mapping:"), -1);
    EXPECT_FALSE(processLog.Contains("Stream mapping:")) << processLog.Text();
    EXPECT_FALSE(processLog.Contains("a routed")) << processLog.Text();

    // Without a sink the run's lines are the process log's.
    support::LogCapture::Clear();
    EngineRun plain;
    ASSERT_EQ(RunEngine(plain,
                        {"velmora-engine", "-y", "-i", media::MediaPath(media::kAudioWav), "-c:a", "aac",
                         folder / "again.m4a"},
                        EngineRunOptions{})
                  .code,
              0);
    EXPECT_TRUE(processLog.Contains("Stream mapping:")) << processLog.Text();
}
