// Two runs in one process share nothing: a job's reason is the failure its
// own run recorded where it happened, never a line that another thread, a
// probe beside it or a concealed decoding error logged; and the next job of
// the process starts without anything of the last one. The full disk is a
// small tmpfs as the temporary folder, in a mount namespace of the test's
// own.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "job/failure.h"
#include "job/job.h"
#include "job/probe.h"
#include "support/log_capture.h"
#include "support/media.h"
#include "support/private_mounts.h"
#include "support/temp_folder.h"
#include "support/watchdog.h"

namespace fs = std::filesystem;

namespace {

// The lines of one job's log (JobControl::log).
class JobLines {
public:
    std::function<void(int, const std::string &)> sink()
    {
        return [this](int, const std::string &line) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_text += line + "\n";
        };
    }
    bool has(const std::string &part) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_text.find(part) != std::string::npos;
    }

private:
    mutable std::mutex m_mutex;
    std::string m_text;
};

// What a body in the child saw, one "key=value" per line.
using Seen = std::map<std::string, std::string>;

Seen Parse(const std::string &text)
{
    Seen seen;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const size_t equals = line.find('=');
        seen[equals == std::string::npos ? line : line.substr(0, equals)] =
            equals == std::string::npos ? "" : line.substr(equals + 1);
    }
    return seen;
}

std::string Line(const std::string &key, const std::string &value)
{
    return key + "=" + value + "\n";
}

std::string Flag(const std::string &key, bool value)
{
    return Line(key, std::string(value ? "yes" : "no"));
}

// One job of `input` into `out`, with its own log and stop (a hang stops
// it); `progress` sees its steps.
JobResult RunJob(const std::string &input, const std::string &out, JobLines &lines,
                 std::function<void(const JobProgress &)> progress = {})
{
    JobParams params;
    params.InputPath = input;
    params.OutputFolder = out;
    params.OutputBaseName = "result";
    std::stop_source stop;
    JobControl control;
    control.stop = stop.get_token();
    control.progress = std::move(progress);
    control.log = lines.sink();
    support::Watchdog watchdog(std::chrono::seconds(180), [&stop] { stop.request_stop(); });
    return RunConversionJob(params, control);
}

// The folders of a test: the output folder, a temporary folder that the
// child fills with a tmpfs of 16 KiB, and one with room.
struct Folders {
    support::TempFolder root{"isolation"};
    std::string out = root / "out", full = root / "full", roomy = root / "roomy";
    Folders()
    {
        for (const std::string &folder : {out, full, roomy}) fs::create_directories(folder);
    }
};

// Runs body in a mount namespace where folders.full is a full disk; its
// text parsed, or a skip.
std::optional<Seen> WithFullTemporaryFolder(const Folders &folders, const std::function<std::string()> &body)
{
    std::string why;
    const std::optional<std::string> text = support::InPrivateMounts(
        [&]() -> std::string {
            std::string failed;
            if (!support::MountTmpfs(folders.full, "16k", failed)) return Line("mount", failed);
            setenv("TMPDIR", folders.full.c_str(), 1);
            return Line("mount", std::string("ok")) + body();
        },
        why);
    if (!text) {
        std::printf("skipped: %s\n", why.c_str());
        return std::nullopt;
    }
    return Parse(*text);
}

} // namespace

// While the job's run is held at its first frame, another thread probes a
// broken file (what the dialog does when a file is dropped meanwhile) and
// a thread of nobody's logs an error; then the run goes on into the full
// temporary folder. The job's reason is the full disk. The probe's lines
// went to the process log, not the job's. The next job, with room, succeeds
// and its log holds nothing of the first one's.
TEST(RunIsolation, AProbeBesideAJobNeverBecomesItsReason)
{
    ASSERT_TRUE(media::RequireMedia(media::kVideoAudioMp4));
    ASSERT_TRUE(media::RequireMedia(media::kTruncatedMp4));
    const Folders folders;
    const std::optional<Seen> seen = WithFullTemporaryFolder(folders, [&] {
        support::LogCapture processLog(AV_LOG_ERROR);
        JobLines first;
        std::atomic<bool> probed{false};
        const JobResult failed =
            RunJob(media::MediaPath(media::kVideoAudioMp4), folders.out, first, [&](const JobProgress &progress) {
                if (progress.frames < 1 || probed.exchange(true)) return;
                std::thread beside([] {
                    ProbeMedia(media::MediaPath(media::kTruncatedMp4).c_str());
                    av_log(nullptr, AV_LOG_ERROR, "an error of a thread of nobody's\n");
                });
                beside.join();
            });
        const bool probeInProcessLog = support::LogCapture::Contains("moov atom not found");

        setenv("TMPDIR", folders.roomy.c_str(), 1);
        JobLines second;
        const JobResult next = RunJob(media::MediaPath(media::kVideoAudioMp4), folders.out, second);
        return Flag("probed", probed.load()) + Line("failure", JobFailureToken(failed.Failure)) +
               Line("reason", failed.Reason) + Flag("probe in the process log", probeInProcessLog) +
               Flag("probe in the job's log", first.has("moov atom not found")) +
               Flag("next succeeded", next.Succeeded()) + Line("next reason", next.Reason) +
               Flag("next log has the full disk", second.has("No space left on device"));
    });
    if (!seen) GTEST_SKIP() << "no private mount namespace here";
    Seen s = *seen;
    ASSERT_EQ(s["mount"], "ok");
    EXPECT_EQ(s["probed"], "yes") << "the run never got to its first frame";
    EXPECT_EQ(s["failure"], JobFailureToken(JobFailure::DiskFullTemporary)) << s["reason"];
    EXPECT_NE(s["reason"].find("No space left on device"), std::string::npos) << s["reason"];
    EXPECT_EQ(s["reason"].find("moov atom"), std::string::npos) << s["reason"];
    EXPECT_EQ(s["reason"].find("nobody's"), std::string::npos) << s["reason"];
    EXPECT_EQ(s["probe in the process log"], "yes") << "the broken file was probed for real";
    EXPECT_EQ(s["probe in the job's log"], "no");
    EXPECT_EQ(s["next succeeded"], "yes") << s["next reason"];
    EXPECT_EQ(s["next log has the full disk"], "no");
}

// An input whose decoder reports a damaged macroblock at error level and
// conceals it, converted into the full temporary folder: the reason is the
// full disk, not the decoder's line, which the job's log still shows.
TEST(RunIsolation, AConcealedDecodingErrorIsNoReason)
{
    ASSERT_TRUE(media::RequireMedia(media::kDamagedMacroblockTs));
    const Folders folders;
    const std::optional<Seen> seen = WithFullTemporaryFolder(folders, [&] {
        JobLines lines;
        const JobResult result = RunJob(media::MediaPath(media::kDamagedMacroblockTs), folders.out, lines);
        return Line("failure", JobFailureToken(result.Failure)) + Line("reason", result.Reason) +
               Flag("decoder error in the log", lines.has("error while decoding MB"));
    });
    if (!seen) GTEST_SKIP() << "no private mount namespace here";
    Seen s = *seen;
    ASSERT_EQ(s["mount"], "ok");
    EXPECT_EQ(s["decoder error in the log"], "yes") << "the input's damage was not met";
    EXPECT_EQ(s["failure"], JobFailureToken(JobFailure::DiskFullTemporary)) << s["reason"];
    EXPECT_NE(s["reason"].find("No space left on device"), std::string::npos) << s["reason"];
    EXPECT_EQ(s["reason"].find("decoding"), std::string::npos) << s["reason"];
}
