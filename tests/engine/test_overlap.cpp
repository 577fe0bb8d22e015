// Runs that share an overlap key go on beside each other in one process,
// each with its own log, progress and result; and a window of the output
// grid encodes only its slots, starting with a key frame.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "engine/engine.h"
#include "support/hold.h"
#include "support/media.h"
#include "support/temp_folder.h"
#include "support/watchdog.h"

namespace {

// One run's log lines.
class Lines {
public:
    std::function<void(int, const std::string &)> sink()
    {
        return [this](int, const std::string &line) {
            std::lock_guard<std::mutex> lock(mutex_);
            text_ += line + "\n";
        };
    }
    std::string text() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return text_;
    }

private:
    mutable std::mutex mutex_;
    std::string text_;
};

TEST(OverlappingRuns, RunsOfOneKeyGoOnBesideEachOtherEachWithItsOwnLog)
{
    ASSERT_TRUE(media::RequireMedia(media::kLongVideoMkv));
    ASSERT_TRUE(media::RequireMedia(media::kAudioWav));
    support::TempFolder folder("overlap");
    const int key = 0;
    EngineRunOptions options;
    options.overlap_key = &key;

    // The first is held at its 10th frame...
    support::FrameGate gate(10);
    EngineRun held;
    Lines heldLines;
    held.log_sink = heldLines.sink();
    held.progress_sink = [&](const EngineProgress &progress) {
        gate.Step(progress.frames, [&held] { return held.StopRequested(); });
    };
    std::atomic<bool> heldEnded{false};
    EngineRunResult heldResult;
    std::thread first([&] {
        heldResult = RunEngine(
            held, {".", "-i", media::MediaPath(media::kLongVideoMkv), "-an", "-vcodec", "h264", folder / "held.mp4"},
            options);
        heldEnded = true;
    });
    // (a hang fails the test instead of stalling it)
    support::Watchdog watchdog(support::kHoldLimit, [&] {
        held.RequestStop();
        gate.Release();
    });
    ASSERT_TRUE(gate.WaitHeld([&] { return heldEnded.load(); }));

    // ...while the second runs from start to end.
    EngineRun beside;
    Lines besideLines;
    beside.log_sink = besideLines.sink();
    const EngineRunResult besideResult = RunEngine(
        beside, {".", "-i", media::MediaPath(media::kAudioWav), "-acodec", "aac", folder / "beside.m4a"}, options);
    EXPECT_EQ(besideResult.code, 0) << besideResult.reason;
    EXPECT_FALSE(heldEnded.load()) << "the second run waited for the first";
    gate.Release();
    first.join();
    EXPECT_EQ(heldResult.code, 0) << heldResult.reason;

    // Each run's log names its own output and never the other's.
    EXPECT_NE(heldLines.text().find("held.mp4"), std::string::npos);
    EXPECT_EQ(heldLines.text().find("beside.m4a"), std::string::npos);
    EXPECT_NE(besideLines.text().find("beside.m4a"), std::string::npos);
    EXPECT_EQ(besideLines.text().find("held.mp4"), std::string::npos);
}

TEST(VideoWindow, EncodesItsSlotsOnlyFromAKeyFrame)
{
    struct Case {
        const char *input;
        EngineVideoWindow window;
    };
    const Case cases[] = {
        // Slots 100..139, read from 2.4 s on.
        {media::kLongVideoMkv, {2400000, 100, 40}},
        // No picture is stored from 1 s to 9 s: the frame before the gap
        // fills the window, as the frames the window skips before it.
        {media::kStillScreenMkv, {2000000, 75, 50}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.input);
        ASSERT_TRUE(media::RequireMedia(c.input));
        support::TempFolder folder("window");
        const std::string whole = folder / "whole.mp4";
        const std::string window = folder / "window.mp4";
        const std::vector<std::string> args = {".",       "-i",  media::MediaPath(c.input), "-an", "-r", "25",
                                               "-vcodec", "h264"};
        std::vector<std::string> wholeArgs = args;
        wholeArgs.push_back(whole);
        ASSERT_EQ(RunEngine(wholeArgs).code, 0);
        EngineRunOptions options;
        options.windowed = true;
        options.window = c.window;
        std::vector<std::string> windowArgs = args;
        windowArgs.push_back(window);
        EngineRun run;
        const EngineRunResult result = RunEngine(run, windowArgs, options);
        ASSERT_EQ(result.code, 0) << result.reason;

        // The window's frames are the whole run's slots, and the first
        // decodes on its own.
        const media::MediaInfo all = media::ProbeFile(whole);
        const media::MediaInfo part = media::ProbeFile(window);
        ASSERT_TRUE(all.opened && part.opened);
        ASSERT_EQ(part.streams.size(), 1u);
        const std::vector<int> &allLuma = all.streams.at(0).luma;
        const std::vector<int> &partLuma = part.streams.at(0).luma;
        const auto first = size_t(c.window.first_frame);
        ASSERT_EQ(partLuma.size(), size_t(c.window.frame_count));
        EXPECT_EQ(part.streams.at(0).decode_errors, 0);
        ASSERT_GE(allLuma.size(), first + partLuma.size());
        for (size_t i = 0; i < partLuma.size(); ++i) EXPECT_NEAR(partLuma[i], allLuma[first + i], 3) << i;
    }
}

} // namespace
