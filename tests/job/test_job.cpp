// The conversion job: names and vectors, refusals before any engine run,
// failures that leave the target alone, clean temporary files, two jobs in a
// row, and the progress relay.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <libavutil/log.h>
}

#include "engine/engine.h"
#include "engine/options.h" // max_error_rate: a setting that makes any run fail
#include "job/job.h"
#include "support/media.h"

namespace fs = std::filesystem;

namespace {

std::string ReadAll(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteAll(const fs::path &path, const std::string &bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

// A scratch folder per test, used as the output folder and as TMPDIR so that
// the job's private directory can be seen (and seen removed).
class JobTest : public testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/velmora-jobtest-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_root = pattern;
        m_out = m_root / "out";
        m_tmp = m_root / "tmp";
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
        std::error_code ignored;
        fs::remove_all(m_root, ignored);
    }

    // Runs one job the way the dialog does, on its own worker.
    std::string Run(const std::string &input, const std::string &baseName)
    {
        InputPath = input;
        OutputFolder = m_out.string();
        OutputBaseName = baseName;
        std::atomic<int> notices{0};
        {
            CConvertThread job([&] { notices++; });
            job.post(MSG_RUN_JOB);
            job.join();
        }
        EXPECT_EQ(notices.load(), 1);
        EXPECT_TRUE(fs::is_empty(m_tmp)) << "the job's temporary directory must be gone";
        return StatusMessage;
    }

    fs::path m_root, m_out, m_tmp;
    bool m_hadTmpdir = false;
    std::string m_oldTmpdir;
};

// Until the engine's stages exist, every run fails with this text in its log.
struct EngineLog {
    static inline std::mutex mutex;
    static inline std::string text;
    static void Callback(void *, int level, const char *format, va_list arguments)
    {
        if (level > AV_LOG_INFO) return;
        char line[2048];
        vsnprintf(line, sizeof line, format, arguments);
        std::lock_guard<std::mutex> lock(mutex);
        text += line;
    }
};

} // namespace

TEST(JobNames, ArgumentVectors)
{
    const std::vector<std::string> video = {
        ".", "-i", "/in/a b.mkv", "-acodec", "aac", "-strict", "-2", "-vf", "scale=480:-2", "-r", "25",
        "-vcodec", "h264", "-profile:v", "main", "-pix_fmt", "yuv420p", "/t/tmp_1.mp4"};
    const std::vector<std::string> audio = {".",  "-i", "/in/a b.mkv", "-acodec", "aac", "-strict", "-2",
                                            "-ac", "2", "-ar", "44100", "-ab", "96000", "/t/tmp_1.m4a"};
    EXPECT_EQ(JobArgumentVector(2, "/in/a b.mkv", "/t/tmp_1.mp4"), video);
    EXPECT_EQ(video.size(), 18u);
    EXPECT_EQ(JobArgumentVector(1, "/in/a b.mkv", "/t/tmp_1.m4a"), audio);
    EXPECT_EQ(audio.size(), 14u);
    EXPECT_TRUE(JobArgumentVector(0, "x", "y").empty());
    EXPECT_TRUE(JobArgumentVector(-1, "x", "y").empty());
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
    EXPECT_EQ(ToAnsiPath("/tmp/视频 é\\x.mkv"), "/tmp/视频 é\\x.mkv");
}

TEST(JobNames, BaseNamesThatWouldLeaveTheFolderAreRefused)
{
    struct Row {
        std::string name;
        bool valid;
    };
    const Row rows[] = {
        {"clip", true},   {"..clip", true},       {"a\\b", true}, {"名字", true}, {".hidden", true},
        {"", false},      {".", false},           {"..", false},  {"a/b", false}, {"../up", false},
        {"/abs", false},  {std::string("a\0b", 3), false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(IsValidBaseName(row.name), row.valid);
    }
}

TEST_F(JobTest, UnrecognisedInputEndsWithoutAnEngineRun)
{
    const std::string missing = (m_root / "missing.mkv").string();
    const std::string names[] = {media::MediaPath(media::kEmptyFile), media::MediaPath(media::kGarbageFile),
                                 media::MediaPath(media::kSubtitleOnlyMkv), missing};
    for (const std::string &input : names) {
        SCOPED_TRACE(input);
        if (input != missing && !fs::exists(input)) continue;
        EngineExitCode = 4242; // an engine run would overwrite it
        const uint32_t jobsBefore = JobsFinished;
        EXPECT_EQ(Run(input, "result"), kStatusUnrecognised);
        EXPECT_EQ(EngineExitCode.load(), 4242);
        EXPECT_EQ(JobsFinished.load(), jobsBefore + 1);
        EXPECT_TRUE(fs::is_empty(m_out));
    }
}

TEST_F(JobTest, RefusedOutputsEndWithoutAnEngineRun)
{
    const std::string input = media::MediaPath(media::kVideoAudioMp4);
    if (!media::RequireMedia(media::kVideoAudioMp4)) GTEST_SKIP() << "fixture not generated";
    // The input itself as the target: a copy named like the result.
    const fs::path sameAsInput = m_out / "clip.mp4";
    fs::copy_file(input, sameAsInput);
    const std::string inputBytes = ReadAll(sameAsInput);

    struct Row {
        const char *why;
        std::string input, base;
    };
    const Row rows[] = {
        {"empty name", input, ""},
        {"parent folder", input, ".."},
        {"leaves the folder", input, "../escaped"},
        {"sub-path", input, "sub/name"},
        {"same file as the input", sameAsInput.string(), "clip"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.why);
        EngineExitCode = 4242;
        EXPECT_EQ(Run(row.input, row.base), kStatusMp4Failed);
        EXPECT_EQ(EngineExitCode.load(), 4242);
    }
    EXPECT_FALSE(fs::exists(m_root / "escaped.mp4"));
    EXPECT_EQ(ReadAll(sameAsInput), inputBytes);
    EXPECT_EQ(std::distance(fs::directory_iterator(m_out), fs::directory_iterator()), 1);

    // A folder that does not exist.
    InputPath = input;
    OutputFolder = (m_root / "nowhere").string();
    OutputBaseName = "clip";
    RunConversionJob();
    EXPECT_EQ(StatusMessage, kStatusMp4Failed);
    EXPECT_FALSE(fs::exists(m_root / "nowhere"));
}

// An engine run that fails (here: every run exceeds a negative error rate,
// or the stage is not built) gives the failure text and leaves an existing
// target exactly as it was; two such jobs in a row behave the same.
TEST_F(JobTest, EngineFailureLeavesTheTargetAlone)
{
    struct Row {
        const char *fixture, *extension, *status;
    };
    const Row rows[] = {
        {media::kVideoAudioMkv, ".mp4", kStatusMp4Failed},
        {media::kAudioWav, ".m4a", kStatusM4aFailed},
    };
    const float savedRate = max_error_rate;
    max_error_rate = -1.0f;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.fixture);
        if (!media::RequireMedia(row.fixture)) continue;
        const fs::path target = m_out / (std::string("old") + row.extension);
        WriteAll(target, "an older file the user keeps");
        for (int attempt = 0; attempt < 2; attempt++) {
            EngineExitCode = 0;
            EXPECT_EQ(Run(media::MediaPath(row.fixture), "old"), row.status);
            EXPECT_NE(EngineExitCode.load(), 0);
            EXPECT_EQ(ReadAll(target), "an older file the user keeps");
            EXPECT_EQ(std::distance(fs::directory_iterator(m_out), fs::directory_iterator()), 1);
        }
        fs::remove(target);
    }
    max_error_rate = savedRate;
}

TEST_F(JobTest, TwoJobsInARowProduceIndexFirstFiles)
{
    struct Row {
        const char *fixture, *extension, *status;
    };
    const Row rows[] = {
        {media::kVideoAudioMp4, ".mp4", kStatusMp4Done},
        {media::kAudioMp3, ".m4a", kStatusM4aDone},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.fixture);
        if (!media::RequireMedia(row.fixture)) continue;
        const fs::path target = m_out / (std::string("result") + row.extension);
        WriteAll(target, "replaced by the result");
        for (int attempt = 0; attempt < 2; attempt++) {
            EngineLog::text.clear();
            av_log_set_callback(EngineLog::Callback);
            const std::string status = Run(media::MediaPath(row.fixture), "result");
            av_log_set_callback(av_log_default_callback);
            ASSERT_EQ(status, row.status) << EngineLog::text;
            const std::vector<std::string> boxes = media::TopLevelBoxes(target.string());
            const auto moov = std::find(boxes.begin(), boxes.end(), "moov");
            const auto mdat = std::find(boxes.begin(), boxes.end(), "mdat");
            ASSERT_TRUE(moov != boxes.end() && mdat != boxes.end());
            EXPECT_LT(moov - boxes.begin(), mdat - boxes.begin());
            EXPECT_TRUE(media::ProbeFile(target.string(), false).opened);
        }
        // Nothing but the result beside it (no partial file).
        EXPECT_EQ(std::distance(fs::directory_iterator(m_out), fs::directory_iterator()), 1);
        fs::remove(target);
    }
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
    struct Row {
        const char *name;
        std::string bytes;
        bool ok;
        bool sameBytes; // the result is the temporary file as it was
    };
    const Row rows[] = {
        {"index already first: the file itself", ftyp + moov + mdat, true, true},
        {"index last: rewritten", ftyp + mdat + moov, true, false},
        {"index runs past the end: failure", ftyp + mdat + moov.substr(0, moov.size() - 10), false, false},
        {"no temporary file: failure", "", false, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path temporary = m_tmp / "tmp_1.mp4";
        const fs::path target = m_out / "clip.mp4";
        if (!row.bytes.empty()) WriteAll(temporary, row.bytes);
        WriteAll(target, "older");
        EXPECT_EQ(PublishJobResult(temporary.string(), target.string()), row.ok);
        const std::string result = ReadAll(target);
        if (!row.ok) {
            EXPECT_EQ(result, "older");
        } else if (row.sameBytes) {
            EXPECT_EQ(result, row.bytes);
        } else {
            EXPECT_EQ(result.size(), row.bytes.size());
            EXPECT_EQ(result.substr(ftyp.size(), 8).substr(4), "moov");
        }
        // Only the target beside itself: no partial file, whatever happened.
        EXPECT_EQ(std::distance(fs::directory_iterator(m_out), fs::directory_iterator()), 1);
        fs::remove_all(m_tmp);
        fs::create_directories(m_tmp);
        fs::remove(target);
    }
}

namespace {

struct RecordingBar : ProgressBarTarget {
    std::mutex mutex;
    std::vector<std::string> calls;
    std::function<void(int)> onPos;
    void setRange(int lowest, int highest) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back("range " + std::to_string(lowest) + ".." + std::to_string(highest));
    }
    void setPos(int position) override
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            calls.push_back("pos " + std::to_string(position));
        }
        if (onPos) onPos(position);
    }
};

} // namespace

TEST(ProgressRelay, MirrorsARunningEngineAndEndsFull)
{
    EngineDone = 0;
    ProgressTotal = 30000;
    ProgressCurrent = 15000;
    RecordingBar bar;
    // The job ends as soon as the relay has shown the position.
    bar.onPos = [](int position) {
        if (position == 15000) JobsFinished++;
    };
    const std::atomic<bool> stop{false};
    RelayProgress(bar, JobsFinished, stop);
    EXPECT_EQ(bar.calls, (std::vector<std::string>{"range 0..30000", "pos 15000", "pos 30000"}));
    EXPECT_EQ(ProgressTotal.load(), 30000) << "the relay never writes the counters";
    EXPECT_EQ(ProgressCurrent.load(), 15000);
}

TEST(ProgressRelay, IgnoresThePreviousRunsEnd)
{
    // What a finished run leaves until the next run starts.
    EngineDone = 1;
    ProgressTotal = 1;
    ProgressCurrent = 1;
    RecordingBar bar;
    {
        CProgressThread relay(bar);
        relay.post(MSG_RUN_PROGRESS);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        JobsFinished++; // the job ended without an engine run
        relay.join();
        EXPECT_TRUE(relay.finished());
    }
    EXPECT_EQ(bar.calls, (std::vector<std::string>{"range 0..1", "pos 1"}));
    EXPECT_EQ(EngineDone.load(), 1);
}
