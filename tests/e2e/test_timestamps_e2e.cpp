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
#include "support/hold.h"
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

// A stop (the run's own stop, or SIGTERM to the front door) made while the
// run waits at its 50th frame ends it at once: with code 255, a few frames
// later, also while one frame is being repeated for an hour of still
// picture, and on the broken timestamp.
TEST(StopE2E, AStopEndsTheRunAtOnce)
{
    ASSERT_TRUE(media::RequireMedia(media::kSparseVideoMkv));
    ASSERT_TRUE(media::RequireMedia(media::kTimestampJumpTs));
    struct Row {
        const char *fixture;
        bool signal; // SIGTERM to velmora-engine, else the stop of an in-process run
    };
    const Row rows[] = {
        {media::kSparseVideoMkv, false},
        {media::kSparseVideoMkv, true},
        {media::kTimestampJumpTs, false},
        {media::kTimestampJumpTs, true},
    };
    constexpr int64_t kHoldAt = 50;
    // "At once": what the run writes after the stop is the encoder's
    // delay at most, never the rest of the input (an hour of frames for the
    // still picture).
    constexpr int64_t kFramesAfterTheStop = 100;
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.fixture) + (row.signal ? ", SIGTERM" : ", the run's stop"));
        e2e::TempFolder dir;
        std::vector<std::string> args = JobArguments(media::MediaPath(row.fixture), dir / "out.mp4");
        args.insert(args.begin(), {"-loglevel", "error"});
        if (row.signal) {
            const support::HoldFolder hold;
            e2e::ProcessOptions options;
            options.cwd = dir.path();
            options.hold = &hold;
            options.hold_at = kHoldAt;
            options.signal = SIGTERM;
            const e2e::RunResult run = e2e::RunProcess(std::string(VELMORA_BIN_DIR) + "/velmora-engine", args, options);
            ASSERT_FALSE(run.timed_out) << run.log;
            ASSERT_TRUE(run.held) << run.log;
            EXPECT_EQ(run.code, 255) << run.log;
            const media::MediaInfo out = media::ProbeFile(dir / "out.mp4", false);
            const media::StreamInfo *video = out.opened ? out.First("video") : nullptr;
            if (video) {
                EXPECT_LE(video->frames, kHoldAt + kFramesAfterTheStop);
            }
        } else {
            EngineRun run;
            support::FrameGate gate(kHoldAt);
            run.progress_sink = [&](const EngineProgress &progress) {
                gate.Step(progress.frames, [&] { return run.StopRequested(); });
            };
            std::atomic<bool> finished{false};
            int code = -1;
            support::Watchdog watchdog(std::chrono::seconds(120), [&] { run.RequestStop(); });
            std::thread thread([&] {
                std::vector<std::string> vector = args;
                vector.insert(vector.begin(), "velmora-engine");
                code = RunEngine(run, vector, EngineRunOptions{}).code;
                finished = true;
            });
            const bool held = gate.WaitHeld([&] { return finished.load(); });
            run.RequestStop();
            thread.join();
            ASSERT_TRUE(held) << "the run ended before its frame " << kHoldAt;
            EXPECT_EQ(code, 255);
            EXPECT_LE(gate.lastFrames(), gate.framesAtHold() + kFramesAfterTheStop);
        }
    }
}
