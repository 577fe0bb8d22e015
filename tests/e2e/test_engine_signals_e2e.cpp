// velmora-engine's stop signals as a shell hands them over: a signal that
// was ignored when the program started (nohup, a background job) stays
// ignored, one that was not ends the run cleanly.
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "e2e/run_engine.h"
#include "support/media.h"

// The signal comes while the run waits at its tenth frame, and the run is
// let go once it was delivered: an ignored one changes nothing, the run
// converts the whole input; a handled one ends it with 255 and says so.
TEST(EngineSignalsE2E, AnInheritedIgnoreIsKept)
{
    ASSERT_TRUE(media::RequireMedia(media::kVideoAudioMp4));
    struct Row {
        const char *what;
        const char *trap; // the shell's disposition for the signal before the exec
        int signal;
        int code;
    };
    const Row rows[] = {
        {"SIGHUP ignored", "trap '' HUP", SIGHUP, 0},
        {"SIGINT ignored", "trap '' INT", SIGINT, 0},
        {"SIGHUP not ignored", "trap - HUP", SIGHUP, 255},
        {"SIGINT not ignored", "trap - INT", SIGINT, 255},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        e2e::TempFolder dir;
        const support::HoldFolder hold;
        e2e::ProcessOptions options;
        options.cwd = dir.path();
        options.hold = &hold;
        options.hold_at = 10;
        options.signal = row.signal;
        const std::string engine = std::string(VELMORA_BIN_DIR) + "/velmora-engine";
        const e2e::RunResult run =
            e2e::RunProcess("/bin/sh",
                            {"-c", std::string(row.trap) + "; exec \"$0\" \"$@\"", engine, "-y", "-nostdin", "-i",
                             media::MediaPath(media::kVideoAudioMp4), "-c:v", "h264", "-c:a", "aac", "out.mp4"},
                            options);
        ASSERT_TRUE(run.held) << run.log;
        EXPECT_EQ(run.code, row.code) << run.log;
        const bool received = run.log.find("received signal " + std::to_string(row.signal)) != std::string::npos;
        EXPECT_EQ(received, row.code == 255) << run.log;
        if (row.code == 0) {
            const media::MediaInfo info = media::ProbeFile(dir / "out.mp4");
            ASSERT_TRUE(info.opened) << info.error;
            const media::StreamInfo *video = info.First("video");
            ASSERT_NE(video, nullptr);
            EXPECT_EQ(video->frames, 50) << "the whole input was converted";
        }
    }
}
