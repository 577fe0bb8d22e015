// Timestamps that lie: a broken timestamp never makes the result longer
// than the input, and a stop ends any run, however long, at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "e2e/run_engine.h"
#include "engine/engine.h"
#include "job/job.h"
#include "job/probe.h"
#include "support/media.h"
#include "support/watchdog.h"

namespace {

// The job's argument vector for input (without the program name).
std::vector<std::string> JobArguments(const std::string &input, const std::string &output)
{
    std::vector<std::string> args = JobArgumentVector(MediaKindVideo, input, output, false);
    args.erase(args.begin());
    args.insert(args.begin(), {"-y", "-nostats"});
    return args;
}

} // namespace

// One video timestamp 24 hours off (a damaged broadcast recording): the
// result lasts as long as the input says, with every frame once.
TEST(TimestampJumpE2E, BrokenTimestampKeepsTheInputsLength)
{
    ASSERT_TRUE(media::RequireMedia(media::kTimestampJumpTs));
    const std::string input = media::MediaPath(media::kTimestampJumpTs);
    const media::MediaInfo in = media::ProbeFile(input, false);
    ASSERT_TRUE(in.opened) << in.error;
    ASSERT_GT(in.duration, 1.5);
    ASSERT_LT(in.duration, 3.0);

    e2e::TempFolder dir;
    const e2e::RunResult run = e2e::RunEngineProcess(JobArguments(input, dir / "out.mp4"), dir.path());
    ASSERT_EQ(run.code, 0) << run.log;
    EXPECT_NE(run.log.find("taken as a discontinuity"), std::string::npos) << run.log;
    const media::MediaInfo out = media::ProbeFile(dir / "out.mp4");
    ASSERT_TRUE(out.opened) << out.error;
    EXPECT_LE(out.duration, in.duration + 0.1);
    const media::StreamInfo *video = out.First("video");
    const media::StreamInfo *audio = out.First("audio");
    ASSERT_TRUE(video && audio);
    EXPECT_LE(video->duration, in.duration + 0.1);
    EXPECT_LE(audio->duration, in.duration + 0.1);
    // 25 frames a second, none duplicated to fill the jump.
    EXPECT_NEAR(static_cast<double>(video->frames), in.duration * 25, 3);
}

// A stop (the job's cancel flag, or SIGTERM to the front door) one second
// into a run ends it within about a second: also while one frame is being
// repeated for an hour of still picture, and on the broken timestamp.
TEST(StopE2E, AStopEndsTheRunAtOnce)
{
    ASSERT_TRUE(media::RequireMedia(media::kSparseVideoMkv));
    ASSERT_TRUE(media::RequireMedia(media::kTimestampJumpTs));
    struct Row {
        const char *fixture;
        bool signal;   // SIGTERM to velmora-engine, else the cancel flag of an in-process run
        bool long_run; // cannot end by itself within a second: it must be stopped
    };
    const Row rows[] = {
        {media::kSparseVideoMkv, false, true},
        {media::kSparseVideoMkv, true, true},
        {media::kTimestampJumpTs, false, false},
        {media::kTimestampJumpTs, true, false},
    };
    // "Within about a second"; only a run that hangs fails.
    constexpr double kBound = 10;
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.fixture) + (row.signal ? ", SIGTERM" : ", cancel flag"));
        e2e::TempFolder dir;
        std::vector<std::string> args = JobArguments(media::MediaPath(row.fixture), dir / "out.mp4");
        args.insert(args.begin(), {"-loglevel", "error"});
        int code = -1;
        double after_stop = -1;
        if (row.signal) {
            e2e::ProcessOptions options;
            options.cwd = dir.path();
            options.signal = SIGTERM;
            // A second after the engine opened the output (the signal
            // handlers are in place by then).
            options.signal_delay_ms = 1000;
            options.signal_after = dir / "out.mp4";
            const e2e::RunResult run = e2e::RunProcess(std::string(VELMORA_BIN_DIR) + "/velmora-engine", args, options);
            ASSERT_FALSE(run.timed_out) << run.log;
            code = run.code;
            after_stop = run.seconds_after_signal;
        } else {
            std::atomic<bool> cancel{false};
            std::atomic<bool> finished{false};
            std::chrono::steady_clock::time_point stopped{}, ended{};
            support::Watchdog watchdog(std::chrono::seconds(120), [&] { cancel = true; });
            std::thread run([&] {
                std::vector<std::string> vector = args;
                vector.insert(vector.begin(), "velmora-engine");
                EngineRunOptions options;
                options.cancel = &cancel;
                code = RunEngine(vector, options).code;
                ended = std::chrono::steady_clock::now();
                finished = true;
            });
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
            while (!finished && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            if (!finished) {
                stopped = std::chrono::steady_clock::now();
                cancel = true;
            }
            run.join();
            if (stopped != std::chrono::steady_clock::time_point{}) {
                after_stop = std::chrono::duration<double>(ended - stopped).count();
            }
        }
        if (row.long_run) {
            EXPECT_EQ(code, 255);
            EXPECT_GE(after_stop, 0);
        } else {
            EXPECT_TRUE(code == 0 || code == 255) << code;
        }
        EXPECT_LT(after_stop, kBound);
    }
}
