// A video result encoded in segments is the serial one: the same pictures
// at the same times, the sound in step with them, the same streams, and a
// file that starts playing at once. A stop in the middle of a segmented run
// leaves nothing, and a segment that fails fails the job with its reason.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "job/failure.h"
#include "job/job.h"
#include "support/hold.h"
#include "support/media.h"
#include "support/private_mounts.h"
#include "support/temp_folder.h"
#include "support/timeline.h"
#include "support/watchdog.h"

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::seconds kJobTimeLimit{180};

// The serial run of a job, whatever its length.
constexpr int64_t kSerial = -1;

// The names in a folder, none when it is empty.
std::vector<std::string> Names(const fs::path &folder)
{
    std::vector<std::string> names;
    std::error_code error;
    for (const auto &entry : fs::directory_iterator(folder, error)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// Threads of this process now.
size_t ThreadCount()
{
    size_t count = 0;
    for ([[maybe_unused]] const auto &entry : fs::directory_iterator("/proc/self/task")) count++;
    return count;
}

// Whether calls of a job's sinks overlapped: each call is a Call.
class OneAtATime {
public:
    class Call {
    public:
        explicit Call(OneAtATime &calls) : m_calls(calls)
        {
            if (m_calls.m_inside.fetch_add(1) > 0) m_calls.m_overlapped = true;
        }
        ~Call() { m_calls.m_inside.fetch_sub(1); }
        Call(const Call &) = delete;
        Call &operator=(const Call &) = delete;

    private:
        OneAtATime &m_calls;
    };
    bool overlapped() const { return m_overlapped; }

private:
    std::atomic<int> m_inside{0};
    std::atomic<bool> m_overlapped{false};
};

// The job's private folders go into a TMPDIR of the test's own, so that
// what a job leaves there is seen.
class SegmentedConversion : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(m_root.path().empty());
        fs::create_directories(m_out);
        fs::create_directories(m_tmp);
        if (const char *old = std::getenv("TMPDIR")) m_oldTmpdir = old;
        setenv("TMPDIR", m_tmp.c_str(), 1);
    }
    void TearDown() override
    {
        if (m_oldTmpdir) {
            setenv("TMPDIR", m_oldTmpdir->c_str(), 1);
        } else {
            unsetenv("TMPDIR");
        }
    }

    JobParams Params(const std::string &fixture, const std::string &baseName, int64_t segmentFrames) const
    {
        JobParams params;
        params.InputPath = media::MediaPath(fixture);
        params.OutputFolder = m_out;
        params.OutputBaseName = baseName;
        params.SegmentFrames = segmentFrames;
        return params;
    }

    // How one job went, and whether its sinks were ever called twice at
    // once (the owner's sinks are no more thread-safe than that).
    struct Watched {
        JobResult result;
        std::string log;
        bool progressOverlapped = false, logOverlapped = false;
    };
    // One job to its end (a hang stops it); no gtest assertion, so that a
    // child process may run it too.
    static Watched RunWatched(const JobParams &params)
    {
        std::stop_source stop;
        OneAtATime progressCalls, logCalls;
        Watched watched;
        std::mutex lock;
        JobControl control;
        control.stop = stop.get_token();
        control.progress = [&progressCalls](const JobProgress &) { const OneAtATime::Call call(progressCalls); };
        control.log = [&](int, const std::string &line) {
            const OneAtATime::Call call(logCalls);
            const std::lock_guard<std::mutex> locked(lock);
            watched.log += line + "\n";
        };
        {
            support::Watchdog watchdog(kJobTimeLimit, [&stop] { stop.request_stop(); });
            watched.result = RunConversionJob(params, control);
        }
        watched.progressOverlapped = progressCalls.overlapped();
        watched.logOverlapped = logCalls.overlapped();
        return watched;
    }
    // The same, its sinks' calls checked; its log into `log` when given.
    static JobResult Run(const JobParams &params, std::string *log = nullptr)
    {
        Watched watched = RunWatched(params);
        EXPECT_FALSE(watched.progressOverlapped) << "the job called its progress sink twice at once";
        EXPECT_FALSE(watched.logOverlapped) << "the job called its log sink twice at once";
        if (log) *log = std::move(watched.log);
        return watched.result;
    }

    support::TempFolder m_root{"segmented"};
    const std::string m_out = m_root / "out", m_tmp = m_root / "tmp";
    std::optional<std::string> m_oldTmpdir;
};

// The pictures and the sound of two results, one against the other: every
// picture at the same time from the same source frame (flat frames, so the
// encodes differ by a level or two at most), the sound the same.
void ExpectSameTimeline(const media::Timeline &serial, const media::Timeline &segmented)
{
    EXPECT_NEAR(segmented.duration, serial.duration, 0.002);
    EXPECT_NEAR(segmented.video_end, serial.video_end, 0.002);
    ASSERT_EQ(segmented.times.size(), serial.times.size());
    size_t differ = 0;
    std::string first;
    for (size_t i = 0; i < serial.times.size(); i++) {
        if (std::abs(segmented.times[i] - serial.times[i]) < 0.0005 &&
            std::abs(segmented.luma[i] - serial.luma[i]) <= 3)
            continue;
        if (!differ++) {
            first = "picture " + std::to_string(i) + ": at " + std::to_string(segmented.times[i]) + " s, level " +
                    std::to_string(segmented.luma[i]) + " instead of at " + std::to_string(serial.times[i]) +
                    " s, level " + std::to_string(serial.luma[i]);
        }
    }
    EXPECT_EQ(differ, 0u) << "pictures differ from the serial result's, the first: " << first;
    EXPECT_EQ(segmented.audio_frames, serial.audio_frames);
    EXPECT_DOUBLE_EQ(segmented.sound, serial.sound);
    EXPECT_DOUBLE_EQ(segmented.audio_end, serial.audio_end);
    EXPECT_DOUBLE_EQ(segmented.silence, serial.silence);
}

} // namespace

// Each input converted in segments of a few frames and in one serial run.
// The segmented result has what the serial one has: frame count, duration,
// each picture's time and source frame, the sound and its sync marker's
// place against the picture, the streams; its index comes first, and each
// segment starts with an IDR picture. A clip shorter than one segment stays
// serial.
TEST_F(SegmentedConversion, GivesTheSerialResult)
{
    struct Row {
        const char *name;
        const char *fixture;
        int64_t segment_frames;
        bool split;   // false: shorter than one segment, encoded in one
        int frame;    // the source frame shown when the sound's marker starts (-1: no marker)
        double after; // where both are looked for from (seconds of the result)
    };
    const Row rows[] = {
        {"constant rate, chapters", media::kChaptersMkv, 25, true, 40, 1.2},
        // Segments begin at 0.88 s, inside a gap of 88 ms whose frame a
        // segment must take from before its start, and at 1.76 s, 4 ms
        // before a frame that belongs to the segment's first slot.
        {"variable rate", media::kVariableRateMp4, 22, true, 42, 1.3},
        {"frame rate change", media::kRateChangeMkv, 20, true, 85, 1.7},
        // Its last segments hold sound but no picture.
        {"audio outlasts video", media::kAudioOutlastsVideoMkv, 25, true, 60, 2.0},
        {"rotated", media::kRotated90Mp4, 25, true, 30, 1.0},
        // No frame is stored from 1 s to 9 s: the segments from 2 s on
        // show the frame before, until the picture moves on at 9 s.
        {"picture stands still", media::kStillScreenMkv, 50, true, 225, 8.5},
        {"shorter than a segment", media::kVideoAudioMp4, 60, false, -1, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(media::RequireMedia(row.fixture));
        const JobResult serial = Run(Params(row.fixture, "serial", kSerial));
        ASSERT_TRUE(serial.Succeeded()) << serial.Reason;
        EXPECT_EQ(serial.Segments, 1);
        std::string log;
        const JobResult segmented = Run(Params(row.fixture, "segmented", row.segment_frames), &log);
        ASSERT_TRUE(segmented.Succeeded()) << segmented.Reason;
        if (row.split) {
            EXPECT_GT(segmented.Segments, 1) << log;
        } else {
            EXPECT_EQ(segmented.Segments, 1) << log;
        }

        const media::MediaInfo serialInfo = media::ProbeFile(serial.FinalPath);
        media::ExpectSameLayout(serialInfo, media::ProbeFile(segmented.FinalPath));
        const media::StreamInfo *video = serialInfo.First("video");
        ASSERT_NE(video, nullptr);
        EXPECT_EQ(video->codec_name, "h264");
        EXPECT_EQ(video->profile, "Main");
        const media::Timeline a = media::ReadTimeline(serial.FinalPath, row.after);
        const media::Timeline b = media::ReadTimeline(segmented.FinalPath, row.after);
        ASSERT_EQ(a.error, "");
        ASSERT_EQ(b.error, "");
        ASSERT_FALSE(a.times.empty());
        ExpectSameTimeline(a, b);
        if (row.frame >= 0) {
            const double picture = b.PictureTime(media::FixtureLuma(row.frame), row.after);
            EXPECT_GE(picture, row.after);
            EXPECT_NEAR(b.silence, picture, 0.08);
        }

        const std::vector<std::string> boxes = media::TopLevelBoxes(segmented.FinalPath);
        const auto moov = std::find(boxes.begin(), boxes.end(), "moov");
        EXPECT_LT(moov, std::find(boxes.begin(), boxes.end(), "mdat")) << "the index comes first";
        ASSERT_EQ(b.idr.size(), b.times.size());
        for (int segment = 0; segment < segmented.Segments; segment++) {
            const auto first = static_cast<size_t>(segment * row.segment_frames);
            if (first < b.idr.size()) {
                EXPECT_TRUE(b.idr[first]) << "segment " << segment << " starts at picture " << first;
            }
        }
        fs::remove(serial.FinalPath);
        fs::remove(segmented.FinalPath);
        EXPECT_EQ(Names(m_tmp), std::vector<std::string>{});
    }
}

// A stop while the segments are encoded: the job is held at a frame (its
// progress sums the runs' frames) until the stop is requested, then let
// go; at its first frame, when some segments may not have started, and
// well into the runs. It ends stopped, with nothing in the output folder,
// nothing in TMPDIR and no thread of its left.
TEST_F(SegmentedConversion, AStopInTheMiddleLeavesNothing)
{
    ASSERT_TRUE(media::RequireMedia(media::kLongVideoMkv));
    const JobResult whole = Run(Params(media::kLongVideoMkv, "whole", 50));
    ASSERT_TRUE(whole.Succeeded()) << whole.Reason;
    ASSERT_EQ(whole.Segments, 5);
    fs::remove(whole.FinalPath);
    for (const int64_t at : {1, 300}) {
        SCOPED_TRACE("stopped at frame " + std::to_string(at));
        const size_t threads = ThreadCount();
        support::FrameGate gate(at);
        std::stop_source stop;
        OneAtATime progressCalls, logCalls;
        JobControl control;
        control.stop = stop.get_token();
        control.log = [&logCalls](int, const std::string &) { const OneAtATime::Call call(logCalls); };
        control.progress = [&](const JobProgress &progress) {
            const OneAtATime::Call call(progressCalls);
            gate.Step(progress.frames, [&stop] { return stop.stop_requested(); });
        };
        JobResult result;
        std::atomic<bool> ended{false};
        {
            support::Watchdog watchdog(kJobTimeLimit, [&] {
                stop.request_stop();
                gate.Release();
            });
            std::thread job([&] {
                result = RunConversionJob(Params(media::kLongVideoMkv, "stopped", 50), control);
                ended = true;
            });
            const bool held = gate.WaitHeld([&ended] { return ended.load(); });
            stop.request_stop();
            gate.Release();
            job.join();
            ASSERT_TRUE(held) << "the job ended before that frame: " << result.Reason;
        }
        EXPECT_TRUE(result.Cancelled);
        EXPECT_EQ(result.Failure, JobFailure::Stopped) << result.Reason;
        EXPECT_EQ(result.StatusMessage, kStatusMp4Failed);
        EXPECT_EQ(result.FinalPath, "");
        EXPECT_EQ(Names(m_out), std::vector<std::string>{});
        EXPECT_EQ(Names(m_tmp), std::vector<std::string>{});
        EXPECT_EQ(ThreadCount(), threads);
        EXPECT_FALSE(progressCalls.overlapped()) << "the job called its progress sink twice at once";
        EXPECT_FALSE(logCalls.overlapped()) << "the job called its log sink twice at once";
    }
}

// A segment whose writes fail, as into a full temporary folder (a small
// tmpfs as TMPDIR, in a mount namespace of the test's own): the job fails
// with the full disk and its words as the reason, and neither folder keeps
// anything. The input has no sound, so that only the segments write: into
// a tmpfs with room for no segment, and into one with room for about half
// the result, where some segments are written before another fails.
TEST_F(SegmentedConversion, AFailingSegmentFailsTheJobWithItsReason)
{
    ASSERT_TRUE(media::RequireMedia(media::kTexturedMkv));
    const JobResult whole = Run(Params(media::kTexturedMkv, "whole", 25));
    ASSERT_TRUE(whole.Succeeded()) << whole.Reason;
    ASSERT_GT(whole.Segments, 1);
    const uintmax_t size = fs::file_size(whole.FinalPath);
    fs::remove(whole.FinalPath);
    const std::string rows[] = {"16k", std::to_string(size / 2 / 1024) + "k"};
    for (const std::string &room : rows) {
        SCOPED_TRACE("a temporary folder of " + room + " for a result of " + std::to_string(size) + " bytes");
        const std::string full = m_root / ("full-" + room);
        fs::create_directories(full);
        std::string why;
        const std::optional<std::string> text = support::InPrivateMounts(
            [&]() -> std::string {
                std::string failed;
                if (!support::MountTmpfs(full, room.c_str(), failed)) return failed;
                setenv("TMPDIR", full.c_str(), 1);
                const Watched watched = RunWatched(Params(media::kTexturedMkv, "failed", 25));
                const JobResult &result = watched.result;
                std::string seen = std::string("mounted\n") + JobFailureToken(result.Failure) + "\n" +
                                   result.FailurePath + "\n" + result.Reason + "\n";
                if (watched.progressOverlapped) seen += "the job called its progress sink twice at once\n";
                if (watched.logOverlapped) seen += "the job called its log sink twice at once\n";
                for (const std::string &name : Names(m_out)) seen += "left in the output folder: " + name + "\n";
                for (const std::string &name : Names(full)) seen += "left in TMPDIR: " + name + "\n";
                return seen;
            },
            why);
        if (!text) GTEST_SKIP() << why;
        std::vector<std::string> lines;
        for (size_t at = 0; at < text->size();) {
            const size_t end = std::min(text->find('\n', at), text->size());
            lines.push_back(text->substr(at, end - at));
            at = end + 1;
        }
        ASSERT_GE(lines.size(), 4u) << *text;
        EXPECT_EQ(lines[0], "mounted") << *text;
        EXPECT_EQ(lines[1], JobFailureToken(JobFailure::DiskFullTemporary)) << *text;
        EXPECT_EQ(lines[2], full);
        EXPECT_NE(lines[3].find("No space left on device"), std::string::npos) << lines[3];
        EXPECT_EQ(lines.size(), 4u) << *text;
    }
}
