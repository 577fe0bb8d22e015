// The conversion job: names and vectors, refusals before any engine run,
// failures that leave the target alone, stop requests at every stage, clean
// temporary files, jobs in a row, and the progress relay.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

extern "C" {
#include <libavutil/log.h>
}

#include "engine/engine.h"
#include "engine/run.h" // SetStartingSettings: how the job's engine runs behave
#include "job/job.h"
#include "support/hold.h"
#include "support/log_capture.h"
#include "support/media.h"
#include "support/temp_folder.h"
#include "support/watchdog.h"

namespace fs = std::filesystem;
using support::ReadWholeFile;
using support::WriteWholeFile;

namespace {

constexpr std::chrono::seconds kJobTimeLimit{180};

// The stop of the job a test runs now (JobTest::Run gives each job a new
// one): a JobLog marker or a watchdog requests it.
std::mutex CurrentJobLock;
std::stop_source CurrentJob;

void StopCurrentJob()
{
    std::lock_guard<std::mutex> lock(CurrentJobLock);
    CurrentJob.request_stop();
}

std::stop_token NewJobStop()
{
    std::lock_guard<std::mutex> lock(CurrentJobLock);
    CurrentJob = std::stop_source();
    return CurrentJob.get_token();
}

// What the libraries, the engine and the job log while a capture lives
// (every level, debug included), and an optional stop request at the first
// line that holds a marker, made from inside whatever logs it.
class JobLog {
public:
    // At the first line that holds `marker`: `act` (by default a stop).
    explicit JobLog(const char *marker = nullptr, std::function<void()> act = StopCurrentJob)
        : m_stopMarker(marker), m_act(std::move(act))
    {
    }
    std::string text() const { return support::LogCapture::Snapshot(); }
    bool stopped() const { return m_stopped; }
    bool has(const std::string &needle) const { return text().find(needle) != std::string::npos; }

private:
    void Observe(const char *line)
    {
        if (m_stopMarker && std::strstr(line, m_stopMarker) && !m_stopped.exchange(true)) m_act();
    }

    const char *const m_stopMarker;
    const std::function<void()> m_act;
    std::atomic<bool> m_stopped{false};
    support::LogCapture m_capture{AV_LOG_TRACE, [this](int, const char *line) { Observe(line); }};
};

// A scratch folder per test, used as the output folder and as TMPDIR so that
// the job's private directory can be seen (and seen removed).
class JobTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(m_root.path().empty());
        m_out = fs::path(m_root.path()) / "out";
        m_tmp = fs::path(m_root.path()) / "tmp";
        fs::create_directories(m_out);
        fs::create_directories(m_tmp);
        const char *old = std::getenv("TMPDIR");
        m_hadTmpdir = old != nullptr;
        if (old) m_oldTmpdir = old;
        setenv("TMPDIR", m_tmp.c_str(), 1);
    }
    void TearDown() override
    {
        if (m_hadTmpdir) {
            setenv("TMPDIR", m_oldTmpdir.c_str(), 1);
        } else {
            unsetenv("TMPDIR");
        }
    }

    JobParams Params(const std::string &input, const std::string &baseName) const
    {
        JobParams params;
        params.InputPath = input;
        params.OutputFolder = m_out.string();
        params.OutputBaseName = baseName;
        return params;
    }

    // Runs one job the way the dialog does, on its own worker, within the
    // time limit; the notice must come once with the worker's result.
    JobResult Run(const JobParams &params)
    {
        std::atomic<int> notices{0};
        JobResult noticed, result;
        {
            support::Watchdog watchdog(kJobTimeLimit, StopCurrentJob);
            JobControl control;
            control.stop = NewJobStop();
            CConvertThread job(
                params,
                [&](const JobResult &r) {
                    notices++;
                    noticed = r;
                },
                nullptr, control);
            job.join();
            result = job.result();
        }
        EXPECT_EQ(notices.load(), 1);
        EXPECT_EQ(noticed.StatusMessage, result.StatusMessage);
        EXPECT_TRUE(fs::is_empty(m_tmp)) << "the job's temporary directory must be gone";
        // A failed job names its reason; a successful one its file.
        EXPECT_EQ(result.Succeeded(), !result.FinalPath.empty());
        EXPECT_EQ(result.Reason.empty(), result.Succeeded()) << result.Reason;
        return result;
    }
    JobResult Run(const std::string &input, const std::string &baseName) { return Run(Params(input, baseName)); }

    size_t OutputCount() const
    {
        return static_cast<size_t>(std::distance(fs::directory_iterator(m_out), fs::directory_iterator()));
    }

    support::TempFolder m_root{"jobtest"};
    fs::path m_out, m_tmp;
    bool m_hadTmpdir = false;
    std::string m_oldTmpdir;
};

bool SameDevice(const fs::path &a, const fs::path &b)
{
    struct stat sa {
    }, sb{};
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev;
}

bool IndexFirst(const fs::path &file)
{
    const std::vector<std::string> boxes = media::TopLevelBoxes(file.string());
    const auto moov = std::find(boxes.begin(), boxes.end(), "moov");
    const auto mdat = std::find(boxes.begin(), boxes.end(), "mdat");
    return moov != boxes.end() && mdat != boxes.end() && moov < mdat;
}

} // namespace

// What a conversion gives is checked on real results (the front-door
// tests); here only what the vector must carry whatever its settings: the
// input right after "-i", the temporary file last, and for sound only the
// choice between keeping a cover picture as it is and leaving pictures out.
TEST(JobNames, ArgumentVectors)
{
    struct Row {
        int kind;
        bool cover;
        const char *present; // an entry the vector must hold (null: none)
        const char *absent;  // an entry it must not hold (null: none)
    };
    const Row rows[] = {
        {MediaKindVideo, false, "-vf", "-vn"},
        {MediaKindAudio, false, "-vn", "copy"},
        {MediaKindAudio, true, "copy", "-vn"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::to_string(row.kind) + (row.cover ? " with cover" : ""));
        const std::vector<std::string> args = JobArgumentVector(row.kind, "/in/a b.mkv", "/t/tmp_1.x", row.cover);
        ASSERT_GE(args.size(), 4u);
        EXPECT_EQ(args[0], ".");
        const auto input = std::find(args.begin(), args.end(), "-i");
        ASSERT_NE(input, args.end());
        ASSERT_NE(input + 1, args.end());
        EXPECT_EQ(input[1], "/in/a b.mkv");
        EXPECT_EQ(args.back(), "/t/tmp_1.x");
        EXPECT_EQ(std::count(args.begin(), args.end(), "/in/a b.mkv"), 1);
        EXPECT_NE(std::find(args.begin(), args.end(), row.present), args.end());
        EXPECT_EQ(std::find(args.begin(), args.end(), row.absent), args.end());
    }
    EXPECT_TRUE(JobArgumentVector(MediaKindNeither, "x", "y").empty());
    EXPECT_TRUE(JobArgumentVector(MediaKindUnreadable, "x", "y").empty());
}

TEST(JobNames, FinalAndTemporaryNames)
{
    struct Row {
        int kind;
        const char *folder, *base, *final;
    };
    const Row rows[] = {
        {2, "/out", "clip", "/out/clip.mp4"},
        {1, "/out/", "song", "/out/song.m4a"},
        {2, "/out", "a\\b", "/out/a\\b.mp4"}, // a backslash is an ordinary character here
        {2, "/视频", "名字 é", "/视频/名字 é.mp4"},
        {0, "/out", "x", ""},
        {-1, "/out", "x", ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.final);
        EXPECT_EQ(JobFinalPath(row.kind, row.folder, row.base), row.final);
    }
    const std::string pid = std::to_string(getpid());
    EXPECT_EQ(JobTemporaryName(2), "tmp_" + pid + ".mp4");
    EXPECT_EQ(JobTemporaryName(1), "tmp_" + pid + ".m4a");
    EXPECT_EQ(JobTemporaryName(0), "");
}

TEST(JobNames, BaseNamesThatWouldLeaveTheFolderAreRefused)
{
    struct Row {
        std::string name;
        bool valid;
    };
    const Row rows[] = {
        {"clip", true},    {"..clip", true}, {"a\\b", true},  {"名字", true},
        {".hidden", true}, {"", false},      {".", false},    {"..", false},
        {"a/b", false},    {"../up", false}, {"/abs", false}, {std::string("a\0b", 3), false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(IsValidBaseName(row.name), row.valid);
    }
}

TEST_F(JobTest, UnrecognisedInputEndsWithoutAnEngineRun)
{
    const std::string missing = (m_out.parent_path() / "missing.mkv").string();
    const struct {
        std::string input;
        MediaKind kind;
        JobFailure failure;
        const char *status; // a missing input is a failure, not a file that holds nothing
    } rows[] = {
        {media::MediaPath(media::kEmptyFile), MediaKindUnreadable, JobFailure::NotMedia, kStatusUnrecognised},
        {media::MediaPath(media::kGarbageFile), MediaKindUnreadable, JobFailure::NotMedia, kStatusUnrecognised},
        {media::MediaPath(media::kSubtitleOnlyMkv), MediaKindNeither, JobFailure::NotMedia, kStatusUnrecognised},
        // Media all right, but no decoder here reads them.
        {media::MediaPath(media::kMidiFile), MediaKindUnreadable, JobFailure::NoDecoder, kStatusUnrecognised},
        {media::MediaPath(media::kAnimatedWebp), MediaKindUnreadable, JobFailure::NoDecoder, kStatusUnrecognised},
        {missing, MediaKindUnreadable, JobFailure::InputNotFound, kStatusMp4Failed},
        {m_out.parent_path().string(), MediaKindUnreadable, JobFailure::InputIsFolder, kStatusUnrecognised},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.input);
        if (row.input != missing) {
            ASSERT_TRUE(fs::exists(row.input)) << "fixture missing";
        }
        JobLog log;
        const JobResult result = Run(row.input, "result");
        EXPECT_EQ(result.StatusMessage, row.status);
        EXPECT_EQ(result.Failure, row.failure) << result.Reason;
        EXPECT_EQ(result.FailurePath, row.input);
        EXPECT_EQ(result.Kind, row.kind);
        EXPECT_FALSE(result.Cancelled);
        EXPECT_FALSE(log.has("Engine run:")) << log.text();
        EXPECT_TRUE(fs::is_empty(m_out));
    }
}

TEST_F(JobTest, RefusedOutputsEndWithoutAnEngineRun)
{
    const std::string input = media::MediaPath(media::kVideoAudioMp4);
    ASSERT_TRUE(media::RequireMedia(media::kVideoAudioMp4));
    // The input itself as the target: a copy named like the result.
    const fs::path sameAsInput = m_out / "clip.mp4";
    fs::copy_file(input, sameAsInput);
    const std::string inputBytes = ReadWholeFile(sameAsInput);

    struct Row {
        const char *why;
        JobParams params;
        JobFailure failure;
    };
    JobParams keep = Params(input, "clip");
    keep.ReplaceExisting = false;
    JobParams nowhere = Params(input, "clip");
    nowhere.OutputFolder = (m_out.parent_path() / "nowhere").string();
    const Row rows[] = {
        {"empty name", Params(input, ""), JobFailure::BadName},
        {"parent folder", Params(input, ".."), JobFailure::BadName},
        {"leaves the folder", Params(input, "../escaped"), JobFailure::BadName},
        {"sub-path", Params(input, "sub/name"), JobFailure::BadName},
        {"same file as the input", Params(sameAsInput.string(), "clip"), JobFailure::OutputIsInput},
        {"existing target to keep", keep, JobFailure::TargetExists},
        {"folder that does not exist", nowhere, JobFailure::OutputFolderMissing},
        {"a line break in the name", Params(input, "two\nlines"), JobFailure::BadName},
        {"a control character in the name", Params(input, "bell\a"), JobFailure::BadName},
        {"a name longer than the folder allows", Params(input, std::string(300, 'x')), JobFailure::NameTooLong},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.why);
        JobLog log;
        const JobResult result = Run(row.params);
        EXPECT_EQ(result.StatusMessage, kStatusMp4Failed);
        EXPECT_EQ(result.Failure, row.failure) << result.Reason;
        EXPECT_EQ(result.Kind, MediaKindVideo);
        EXPECT_FALSE(result.Cancelled);
        EXPECT_FALSE(log.has("Engine run:")) << log.text();
    }
    EXPECT_FALSE(fs::exists(m_out.parent_path() / "escaped.mp4"));
    EXPECT_FALSE(fs::exists(m_out.parent_path() / "nowhere"));
    EXPECT_EQ(ReadWholeFile(sameAsInput), inputBytes);
    EXPECT_EQ(OutputCount(), 1u);
}

namespace {

// Runs `work` on a thread of its own without root's power over file modes
// (capabilities belong to a thread), so that a folder's mode applies to it.
void WithoutFileOverride(const std::function<void()> &work)
{
    std::thread([&] {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2] = {};
        ASSERT_EQ(syscall(SYS_capget, &header, data), 0);
        data[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        ASSERT_EQ(syscall(SYS_capset, &header, data), 0);
        work();
    }).join();
}

} // namespace

// A folder the job cannot write in is found before the conversion, with the
// system's reason, and the dialog can ask the same before its questions.
TEST_F(JobTest, UnwritableFolderIsRefusedBeforeTheRun)
{
    ASSERT_TRUE(media::RequireMedia(media::kAudioWav));
    const fs::path locked = m_out / "locked";
    fs::create_directory(locked);
    ASSERT_EQ(chmod(locked.c_str(), 0555), 0);
    JobParams params = Params(media::MediaPath(media::kAudioWav), "song");
    params.OutputFolder = locked.string();
    JobResult result;
    std::string problem;
    JobLog log;
    WithoutFileOverride([&] {
        problem = JobTargetProblem(params, MediaKindAudio);
        result = RunConversionJob(params);
    });
    EXPECT_NE(problem.find("Cannot write in the output folder \"" + locked.string() + "\": Permission denied"),
              std::string::npos)
        << problem;
    EXPECT_EQ(result.Reason, problem);
    EXPECT_EQ(result.Failure, JobFailure::OutputFolderNotWritable);
    EXPECT_EQ(result.FailurePath, locked.string());
    EXPECT_EQ(result.FailureDetail, "Permission denied");
    EXPECT_EQ(result.StatusMessage, kStatusM4aFailed);
    EXPECT_FALSE(log.has("Engine run:")) << log.text();
    EXPECT_TRUE(fs::is_empty(locked));
    EXPECT_TRUE(fs::is_empty(m_tmp));
    chmod(locked.c_str(), 0755);
}

// Inputs that yield no frame, or no frame of a stream the probe promised,
// fail instead of giving an empty result, and nothing is left behind; an
// input that was cut short before the job still converts what it holds.
TEST_F(JobTest, InputsThatYieldNothingFail)
{
    struct Row {
        const char *fixture;
        const char *status;
        const char *reason; // part of the reason; null: the job succeeds
    };
    const Row rows[] = {
        {media::kCutWebm, kStatusMp4Failed, "no audio or video could be read from the input"},
        {media::kSevenByteWav, kStatusM4aFailed, "no audio or video could be read from the input"},
        {media::kTruncatedMkv, kStatusMp4Done, nullptr},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.fixture);
        ASSERT_TRUE(media::RequireMedia(row.fixture));
        JobLog log;
        const JobResult result = Run(media::MediaPath(row.fixture), "result");
        EXPECT_EQ(result.StatusMessage, row.status) << result.Reason << "\n" << log.text();
        if (row.reason) {
            EXPECT_NE(result.Reason.find(row.reason), std::string::npos) << result.Reason;
            EXPECT_TRUE(fs::is_empty(m_out));
        } else {
            EXPECT_TRUE(media::ProbeFile(result.FinalPath, false).opened);
            fs::remove(result.FinalPath);
        }
    }
}

// The input changed in place while the engine read it (here: cut to half
// once the conversion is set up): whatever the run made of it, no result
// is published as if it were the input.
TEST_F(JobTest, InputChangedDuringTheRunFails)
{
    ASSERT_TRUE(media::RequireMedia(media::kVideoAudioMkv));
    const fs::path input = m_root / "changing.mkv";
    fs::copy_file(media::MediaPath(media::kVideoAudioMkv), input);
    const auto size = fs::file_size(input);
    JobLog log("Stream mapping:", [&] { fs::resize_file(input, size / 2); });
    const JobResult result = Run(input.string(), "result");
    ASSERT_TRUE(log.stopped()) << log.text();
    EXPECT_EQ(result.StatusMessage, kStatusMp4Failed);
    EXPECT_NE(result.Reason.find("changed while it was being converted"), std::string::npos) << result.Reason;
    EXPECT_EQ(result.Failure, JobFailure::InputChanged);
    EXPECT_TRUE(fs::is_empty(m_out));
}

// An input removed after the probe: the engine cannot open it and the
// reason says it is gone.
TEST_F(JobTest, InputRemovedAfterTheProbeIsNotFound)
{
    ASSERT_TRUE(media::RequireMedia(media::kAudioWav));
    const fs::path input = m_root / "vanishing.wav";
    fs::copy_file(media::MediaPath(media::kAudioWav), input);
    JobLog log("Engine run:", [&] { fs::remove(input); });
    const JobResult result = Run(input.string(), "result");
    ASSERT_TRUE(log.stopped()) << log.text();
    EXPECT_EQ(result.StatusMessage, kStatusM4aFailed);
    EXPECT_EQ(result.Reason, "The input was not found.");
    EXPECT_EQ(result.Failure, JobFailure::InputNotFound);
    EXPECT_EQ(result.FailurePath, input.string());
    EXPECT_TRUE(fs::is_empty(m_out));
}

// A file that appears under the result's name while the job runs is kept
// unless replacing was asked, and the job names it.
TEST_F(JobTest, AFileThatAppearsDuringTheJobIsKept)
{
    ASSERT_TRUE(media::RequireMedia(media::kAudioWav));
    for (const bool replace : {false, true}) {
        SCOPED_TRACE(replace ? "replacing" : "keeping");
        const fs::path target = m_out / "song.m4a";
        JobParams params = Params(media::MediaPath(media::kAudioWav), "song");
        params.ReplaceExisting = replace;
        JobLog log("Stream mapping:", [&] { WriteWholeFile(target, "someone else's file"); });
        const JobResult result = Run(params);
        ASSERT_TRUE(log.stopped()) << log.text();
        if (replace) {
            EXPECT_EQ(result.StatusMessage, kStatusM4aDone) << result.Reason;
            EXPECT_TRUE(IndexFirst(target));
        } else {
            EXPECT_EQ(result.StatusMessage, kStatusM4aFailed);
            EXPECT_EQ(result.Reason, "The output " + target.string() + " appeared while the job ran and is kept.");
            EXPECT_EQ(result.Failure, JobFailure::TargetAppeared);
            EXPECT_EQ(result.FailurePath, target.string());
            EXPECT_EQ(ReadWholeFile(target), "someone else's file");
        }
        EXPECT_EQ(OutputCount(), 1u) << "a partial file is left";
        fs::remove(target);
    }
}

// An engine run that fails (here: every run exceeds a negative error rate)
// gives the failure text and leaves an existing target exactly as it was;
// two such jobs in a row behave the same.
TEST_F(JobTest, EngineFailureLeavesTheTargetAlone)
{
    struct Row {
        const char *fixture, *extension, *status;
    };
    const Row rows[] = {
        {media::kVideoAudioMkv, ".mp4", kStatusMp4Failed},
        {media::kAudioWav, ".m4a", kStatusM4aFailed},
    };
    EngineSettings failing;
    failing.max_error_rate = -1.0f;
    SetStartingSettings(failing);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.fixture);
        ASSERT_TRUE(media::RequireMedia(row.fixture));
        const fs::path target = m_out / (std::string("old") + row.extension);
        WriteWholeFile(target, "an older file the user keeps");
        for (int attempt = 0; attempt < 2; attempt++) {
            const JobResult result = Run(media::MediaPath(row.fixture), "old");
            EXPECT_EQ(result.StatusMessage, row.status);
            EXPECT_NE(result.Reason.find("exit code 69"), std::string::npos) << result.Reason;
            EXPECT_EQ(result.Failure, JobFailure::NothingReadable);
            EXPECT_FALSE(result.Cancelled);
            EXPECT_EQ(ReadWholeFile(target), "an older file the user keeps");
            EXPECT_EQ(OutputCount(), 1u);
        }
        fs::remove(target);
    }
    SetStartingSettings(EngineSettings{});
}

TEST_F(JobTest, TwoJobsInARowProduceIndexFirstFiles)
{
    struct Row {
        const char *fixture, *extension, *status;
        MediaKind kind;
    };
    const Row rows[] = {
        {media::kVideoAudioMp4, ".mp4", kStatusMp4Done, MediaKindVideo},
        {media::kAudioMp3, ".m4a", kStatusM4aDone, MediaKindAudio},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.fixture);
        ASSERT_TRUE(media::RequireMedia(row.fixture));
        const fs::path target = m_out / (std::string("result") + row.extension);
        WriteWholeFile(target, "replaced by the result");
        for (int attempt = 0; attempt < 2; attempt++) {
            JobLog log;
            const JobResult result = Run(media::MediaPath(row.fixture), "result");
            ASSERT_EQ(result.StatusMessage, row.status) << log.text();
            EXPECT_EQ(result.Kind, row.kind);
            EXPECT_EQ(result.FinalPath, target.string());
            EXPECT_TRUE(IndexFirst(target));
            EXPECT_TRUE(media::ProbeFile(target.string(), false).opened);
        }
        // Nothing but the result beside it (no partial file).
        EXPECT_EQ(OutputCount(), 1u);
        fs::remove(target);
    }
}

// A stop at every stage of a job: the failure text, Cancelled, no final
// file, no temporary folder, no partial file and the existing target byte
// for byte as it was; the stages after the stop never start. Each stop is
// made from inside the stage, at a line that stage logs.
TEST_F(JobTest, StopRequestsAtEveryStage)
{
    ASSERT_TRUE(media::RequireMedia(media::kVideoAudioMp4));
    struct Row {
        const char *stage;
        const char *marker;     // the stop is requested at the first line holding it
        MediaKind kind;         // the verdict known when the job ends
        const char *notReached; // a line of the next stage, which must not appear
    };
    const Row rows[] = {
        {"before the probe", "Probing ", MediaKindUnreadable, "Before avformat_find_stream_info()"},
        {"during the probe", "Before avformat_find_stream_info()", MediaKindUnreadable, "Engine run:"},
        {"during the engine run", "Stream mapping:", MediaKindVideo, "writing moov atom"},
        {"during the rewrite", " copying rest of file...", MediaKindVideo, nullptr},
    };
    const fs::path target = m_out / "clip.mp4";
    const std::string existing = "the user's own clip.mp4, kept byte for byte";
    for (const Row &row : rows) {
        SCOPED_TRACE(row.stage);
        WriteWholeFile(target, existing);
        JobLog log(row.marker);
        const JobResult result = Run(media::MediaPath(media::kVideoAudioMp4), "clip");
        ASSERT_TRUE(log.stopped()) << "the stage never logged \"" << row.marker << "\"\n" << log.text();
        EXPECT_EQ(result.StatusMessage, kStatusMp4Failed);
        EXPECT_TRUE(result.Cancelled);
        EXPECT_EQ(result.Failure, JobFailure::Stopped);
        EXPECT_EQ(result.FinalPath, "");
        EXPECT_EQ(result.Kind, row.kind);
        EXPECT_EQ(ReadWholeFile(target), existing);
        EXPECT_EQ(OutputCount(), 1u) << "a partial file is left";
        if (row.notReached) {
            EXPECT_FALSE(log.has(row.notReached)) << log.text();
        }
    }
    // The next job is not touched by the last stop.
    const JobResult after = Run(media::MediaPath(media::kVideoAudioMp4), "clip");
    EXPECT_EQ(after.StatusMessage, kStatusMp4Done) << after.Reason;
    EXPECT_TRUE(IndexFirst(target));
}

// A job's stop is its own: a stop requested before the job got going is
// kept, a stopped job leaves the next one alone, and a stop of the owner's
// token reaches the job too.
TEST_F(JobTest, AStopBelongsToItsJobOnly)
{
    ASSERT_TRUE(media::RequireMedia(media::kAudioWav));
    const JobParams params = Params(media::MediaPath(media::kAudioWav), "song");
    {
        std::stop_source early;
        early.request_stop();
        JobControl control;
        control.stop = early.get_token();
        const JobResult result = RunConversionJob(params, control);
        EXPECT_TRUE(result.Cancelled);
        EXPECT_EQ(result.StatusMessage, kStatusMp4Failed) << "stopped before the verdict";
    }
    JobResult result;
    {
        support::Watchdog watchdog(kJobTimeLimit, StopCurrentJob);
        CConvertThread job(params);
        job.requestStop();
        job.join();
        result = job.result();
    }
    EXPECT_TRUE(result.Cancelled);
    // Stopped before or after the verdict: either failure text.
    EXPECT_TRUE(result.StatusMessage == kStatusMp4Failed || result.StatusMessage == kStatusM4aFailed)
        << result.StatusMessage;
    EXPECT_FALSE(fs::exists(m_out / "song.m4a"));
    EXPECT_TRUE(fs::is_empty(m_tmp));
    {
        support::Watchdog watchdog(kJobTimeLimit, StopCurrentJob);
        const JobResult next = RunConversionJob(params);
        EXPECT_EQ(next.StatusMessage, kStatusM4aDone) << next.Reason;
    }
    fs::remove(m_out / "song.m4a");
    {
        std::stop_source owner;
        JobControl control;
        control.stop = owner.get_token();
        owner.request_stop();
        CConvertThread job(params, {}, nullptr, control);
        job.join();
        EXPECT_TRUE(job.result().Cancelled);
    }
    EXPECT_FALSE(fs::exists(m_out / "song.m4a"));
}

// Two jobs in a row in one process, in every order of success, failure and
// stop: each ends as if it were the first, and the target holds what the
// last successful job wrote, or what was there before.
TEST_F(JobTest, TwoJobsInARowInEveryOrderOfOutcomes)
{
    ASSERT_TRUE(media::RequireMedia(media::kAudioWav));
    enum Outcome { Succeeds, Fails, IsStopped };
    const char *const names[] = {"succeeds", "fails", "is stopped"};
    EngineSettings failing;
    failing.max_error_rate = -1.0f; // every run exceeds it: the engine ends with 69
    const fs::path target = m_out / "song.m4a";
    for (const Outcome first : {Succeeds, Fails, IsStopped}) {
        for (const Outcome second : {Succeeds, Fails, IsStopped}) {
            SCOPED_TRACE(std::string("first ") + names[first] + ", then " + names[second]);
            WriteWholeFile(target, "older");
            std::string expected = "older";
            for (const Outcome outcome : {first, second}) {
                SetStartingSettings(outcome == Fails ? failing : EngineSettings{});
                JobLog log(outcome == IsStopped ? "Stream mapping:" : nullptr);
                const JobResult result = Run(media::MediaPath(media::kAudioWav), "song");
                EXPECT_EQ(result.StatusMessage, outcome == Succeeds ? kStatusM4aDone : kStatusM4aFailed)
                    << result.Reason;
                EXPECT_EQ(result.Cancelled, outcome == IsStopped);
                EXPECT_EQ(result.Kind, MediaKindAudio);
                if (outcome == Succeeds) {
                    EXPECT_TRUE(IndexFirst(target));
                    expected = ReadWholeFile(target);
                } else {
                    EXPECT_EQ(ReadWholeFile(target), expected);
                }
                EXPECT_EQ(OutputCount(), 1u);
            }
        }
    }
    SetStartingSettings(EngineSettings{});
}

// Box bytes: a 32-bit size, a type and a payload.
static std::string Box(const char *type, const std::string &payload)
{
    const uint32_t size = static_cast<uint32_t>(8 + payload.size());
    std::string box;
    for (int shift = 24; shift >= 0; shift -= 8) box += static_cast<char>((size >> shift) & 0xff);
    return box + type + payload;
}

TEST_F(JobTest, PublishingTheResult)
{
    const std::string ftyp = Box("ftyp", std::string("isom\0\0\0\1isom", 12));
    const std::string mdat = Box("mdat", std::string(64, 'x'));
    const std::string moov = Box("moov", Box("mvhd", std::string(100, '\0')));
    // A temporary folder on another file system, where one exists: the
    // result is then copied beside the target instead of moved.
    const fs::path otherDevice = "/dev/shm";
    std::error_code error;
    std::string shared = (otherDevice / "velmora-jobtest-XXXXXX").string();
    const bool crossDevice =
        fs::is_directory(otherDevice, error) && !SameDevice(otherDevice, m_out) && mkdtemp(shared.data());
    const std::unique_ptr<const std::string, void (*)(const std::string *)> removeShared(
        crossDevice ? &shared : nullptr, [](const std::string *path) {
            std::error_code ignored;
            fs::remove_all(*path, ignored);
        });
    struct Row {
        const char *name;
        std::string bytes;
        bool cancel;
        bool replace;
        bool ok;
        bool sameBytes;     // the result is the temporary file as it was
        const char *reason; // part of the reason of a failure
        JobFailure failure = JobFailure::None;
        bool otherDevice = false;
    };
    const std::string kept = "appeared while the job ran and is kept";
    const JobFailure appeared = JobFailure::TargetAppeared;
    const Row rows[] = {
        {"index already first: the file itself", ftyp + moov + mdat, false, true, true, true, ""},
        {"index last: rewritten", ftyp + mdat + moov, false, true, true, false, ""},
        {"index runs past the end: failure", ftyp + mdat + moov.substr(0, moov.size() - 10), false, true, false, false,
         "runs past the end of the file", JobFailure::WriteFailed},
        {"no temporary file: failure", "", false, true, false, false, "tmp_1.mp4: ", JobFailure::WriteFailed},
        {"stopped, index last", ftyp + mdat + moov, true, true, false, false, "Stopped", JobFailure::Stopped},
        {"stopped, index first", ftyp + moov + mdat, true, true, false, false, "Stopped", JobFailure::Stopped},
        {"index last, a file to keep", ftyp + mdat + moov, false, false, false, false, kept.c_str(), appeared},
        {"index first, a file to keep", ftyp + moov + mdat, false, false, false, false, kept.c_str(), appeared},
        {"index first, copied from another device", ftyp + moov + mdat, false, true, true, true, "",
         JobFailure::None, true},
        {"index first, copied, a file to keep", ftyp + moov + mdat, false, false, false, false, kept.c_str(), appeared,
         true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        if (row.otherDevice && !crossDevice) {
            std::printf("no second file system at %s: \"%s\" skipped\n", otherDevice.c_str(), row.name);
            continue;
        }
        const fs::path temporary = (row.otherDevice ? fs::path(shared) : m_tmp) / "tmp_1.mp4";
        const fs::path target = m_out / "clip.mp4";
        if (!row.bytes.empty()) WriteWholeFile(temporary, row.bytes);
        WriteWholeFile(target, "older");
        const std::atomic<bool> cancel{row.cancel};
        JobProblem problem;
        JobLog log;
        EXPECT_EQ(PublishJobResult(temporary.string(), target.string(), &problem, &cancel, row.replace), row.ok);
        const std::string &reason = problem.reason;
        EXPECT_NE(reason.find(row.reason), std::string::npos) << reason;
        EXPECT_EQ(problem.failure, row.failure) << reason;
        EXPECT_EQ(reason.empty(), row.ok);
        const std::string result = ReadWholeFile(target);
        if (!row.ok) {
            EXPECT_EQ(result, "older");
        } else if (row.sameBytes) {
            EXPECT_EQ(result, row.bytes);
        } else {
            EXPECT_EQ(result.size(), row.bytes.size());
            EXPECT_EQ(result.substr(ftyp.size(), 8).substr(4), "moov");
        }
        // Only the target beside itself: no partial file, whatever happened.
        EXPECT_EQ(OutputCount(), 1u);
        fs::remove(temporary);
        fs::remove_all(m_tmp);
        fs::create_directories(m_tmp);
        fs::remove(target);
    }
}

namespace {

struct RecordingBar : ProgressBarTarget {
    std::mutex mutex;
    std::vector<std::string> calls;
    std::function<void(const JobProgress &)> onTick;
    void progressTick(const JobProgress &progress) override
    {
        if (onTick) onTick(progress);
    }
    void setRange(int lowest, int highest) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back("range " + std::to_string(lowest) + ".." + std::to_string(highest));
    }
    void setPos(int position) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back("pos " + std::to_string(position));
    }
};

} // namespace

// The relay mirrors what the job reports, ends when asked, and ends on a
// full bar only when told the job succeeded; nothing is shown before the
// job's engine run reports.
TEST(ProgressRelay, MirrorsTheRunAndEndsFullOnlyOnSuccess)
{
    struct Row {
        const char *what;
        JobProgress progress;
        bool succeeded;
        std::vector<std::string> calls;
    };
    const Row rows[] = {
        {"running, succeeded", {30000, 15000, 1000000, 2000000, 25}, true, {"range 0..30000", "pos 15000", "pos 30000"}},
        {"running, failed", {30000, 15000, 1000000, 2000000, 25}, false, {"range 0..30000", "pos 15000"}},
        {"no report yet, succeeded", {}, true, {"range 0..1", "pos 1"}},
        {"no report yet, failed", {}, false, {}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        RecordingBar bar;
        std::stop_source stop;
        int ticks = 0;
        bar.onTick = [&](const JobProgress &seen) {
            if (++ticks == 2) stop.request_stop(); // the first pass was shown
            EXPECT_EQ(seen.position_us, row.progress.position_us);
            EXPECT_EQ(seen.duration_us, row.progress.duration_us);
            EXPECT_EQ(seen.frames, row.progress.frames);
        };
        RelayProgress(bar, stop.get_token(), [&] { return row.progress; }, [&] { return row.succeeded; });
        EXPECT_EQ(bar.calls, row.calls);
    }
}

// A CConvertThread's relay makes its last call before the finish notice.
// The job is held at a frame until the relay has shown it running, so that
// its last call is the full bar of a run it saw, not of a run that ended
// before its first look.
TEST_F(JobTest, TheRelayEndsBeforeTheNotice)
{
    ASSERT_TRUE(media::RequireMedia(media::kAudioWav));
    RecordingBar bar;
    std::vector<std::string> atNotice;
    support::FrameGate gate(10);
    {
        JobControl control;
        control.progress = [&](const JobProgress &progress) { gate.Step(progress.frames); };
        support::Watchdog watchdog(kJobTimeLimit, [&] { gate.Release(); });
        CConvertThread job(
            Params(media::MediaPath(media::kAudioWav), "song"),
            [&](const JobResult &) {
                std::lock_guard<std::mutex> lock(bar.mutex);
                atNotice = bar.calls;
            },
            &bar, control);
        ASSERT_TRUE(gate.WaitHeld([&] { return job.finished(); })) << "the job ended before its tenth frame";
        bool shown = false;
        while (!shown && !watchdog.expired()) {
            {
                std::lock_guard<std::mutex> lock(bar.mutex);
                shown = std::find(bar.calls.begin(), bar.calls.end(), "range 0..30000") != bar.calls.end();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        gate.Release();
        job.join();
        ASSERT_TRUE(job.finished());
        EXPECT_TRUE(job.result().Succeeded()) << job.result().Reason;
    }
    ASSERT_FALSE(atNotice.empty());
    EXPECT_EQ(atNotice.front(), "range 0..30000") << "the relay saw the held run";
    EXPECT_EQ(atNotice, bar.calls) << "no relay call after the notice";
    EXPECT_EQ(atNotice.back(), "pos 30000");
}
