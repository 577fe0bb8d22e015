// Progress reporting: the shared position on the 30000 scale, the
// "-progress" key=value blocks and the end-of-run statistics.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "engine/logging.h"
#include "engine/stages.h"
#include "support/log_capture.h"
#include "support/media.h"
#include "support/temp_folder.h"

namespace {

// Collects what the engine logs at info level or above while it lives.
struct LogCapture {
    support::LogCapture capture{AV_LOG_INFO};
    const std::string &text = support::LogCapture::Text();
};

using TempDir = support::TempFolder;

// A demuxer stream with the given declarations, and an input stream record
// that reads it; the demuxer context becomes input file 0 so that its
// container duration can serve when the stream has none.
class SharedProgress : public ::testing::Test {
protected:
    void SetUp() override
    {
        InputFile *file = NewInputFileRecord(run);
        file->demuxer.reset(avformat_alloc_context());
        ASSERT_TRUE(file->demuxer);
        stream_ = avformat_new_stream(file->demuxer.get(), nullptr);
        ASSERT_NE(stream_, nullptr);
        ist_ = NewInputStreamRecord(run, 0, stream_);
    }
    EngineRunState run;
    AVStream *stream_ = nullptr;
    InputStream *ist_ = nullptr;
};

} // namespace

TEST_F(SharedProgress, PositionFromFramesSamplesOrTime)
{
    struct Row {
        const char *name;
        int64_t nb_frames;
        AVRational time_base;
        int64_t duration;      // stream duration in time_base, AV_NOPTS_VALUE when unknown
        int64_t file_duration; // container duration (microseconds)
        int32_t sample_rate;
        uint64_t frames_decoded;
        uint64_t samples_decoded;
        int64_t current_dts; // microseconds
        int32_t expected;
    };
    constexpr int64_t kNone = AV_NOPTS_VALUE;
    const Row rows[] = {
        {"1000 declared frames, half decoded", 1000, {1, 25}, 40000, kNone, 0, 500, 0, 0, 15000},
        {"1000 declared frames, all decoded", 1000, {1, 25}, 40000, kNone, 0, 1000, 0, 0, 30000},
        {"more frames than declared stays at the end", 1000, {1, 25}, 40000, kNone, 0, 1100, 0, 0, 30000},
        // 3.5 s at 44100 Hz: the whole seconds give 132300 expected samples.
        {"audio without frame count, at the expected samples",
         0,
         {1, 44100},
         154350,
         kNone,
         44100,
         0,
         132300,
         0,
         30000},
        {"audio without frame count, halfway", 0, {1, 44100}, 154350, kNone, 44100, 0, 66150, 0, 15000},
        {"audio past the whole seconds is clamped", 0, {1, 44100}, 154350, kNone, 44100, 0, 154350, 0, 30000},
        // Under one whole second: no expected sample count, the time decides.
        {"short audio uses its time", 0, {1, 44100}, 22050, kNone, 44100, 0, 11025, 250000, 15000},
        {"no frame count, no sample rate: time over duration", 0, {1, 1000}, 2000, kNone, 0, 40, 0, 1000000, 15000},
        {"time before the start", 0, {1, 1000}, 2000, kNone, 0, 0, 0, -40000, 0},
        {"time past the end", 0, {1, 1000}, 2000, kNone, 0, 60, 0, 2500000, 30000},
        {"only the container knows the duration", 0, {1, 1000}, kNone, 4000000, 0, 25, 0, 1000000, 7500},
        {"no duration anywhere keeps the last position", 0, {1, 1000}, kNone, kNone, 0, 25, 0, 1000000, 1234},
        {"no time yet keeps the last position", 0, {1, 1000}, 2000, kNone, 0, 0, 0, kNone, 1234},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        stream_->nb_frames = row.nb_frames;
        stream_->time_base = row.time_base;
        stream_->duration = row.duration;
        run.InputFiles[0]->demuxer->duration = row.file_duration;
        ist_->last_sample_rate = row.sample_rate;
        ist_->frames_decoded = row.frames_decoded;
        ist_->samples_decoded = row.samples_decoded;
        ist_->current_dts = row.current_dts;
        EngineRun handle;
        run.Handle = &handle;
        PublishRunProgress(run, EngineProgress{0, 1234});
        UpdateSharedProgress(run, ist_);
        EXPECT_EQ(handle.Progress().total, 30000);
        EXPECT_EQ(handle.Progress().current, row.expected);
        run.Handle = nullptr;
    }
}

// The key=value blocks go to a file or, for "-", to standard output; the
// last one ends with "progress=end", and the status line and the final
// statistics are printed too.
TEST(ProgressOutput, BlocksEndWithProgressEnd)
{
    ASSERT_TRUE(media::RequireMedia(media::kVideoAudioMp4));
    for (const bool to_stdout : {false, true}) {
        SCOPED_TRACE(to_stdout ? "-progress -" : "-progress FILE");
        TempDir dir;
        const std::string blocks = dir / "progress.txt";
        int saved_stdout = -1;
        if (to_stdout) {
            std::fflush(stdout);
            saved_stdout = dup(STDOUT_FILENO);
            const int fd = open(blocks.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ASSERT_GE(fd, 0);
            dup2(fd, STDOUT_FILENO);
            close(fd);
        }
        int code;
        LogCapture log;
        {
            code = RunEngine({"velmora-engine", "-y", "-i", media::MediaPath(media::kVideoAudioMp4), "-progress",
                              to_stdout ? "-" : blocks, "-r", "25", "-c:v", "h264", "-c:a", "aac", dir / "out.mp4"},
                             false)
                       .code;
        }
        if (to_stdout) {
            std::fflush(stdout);
            dup2(saved_stdout, STDOUT_FILENO);
            close(saved_stdout);
        }
        ASSERT_EQ(code, 0) << log.text;

        const std::string text = support::ReadWholeFile(blocks);
        ASSERT_FALSE(text.empty());
        const std::string end = "progress=end\n";
        ASSERT_GE(text.size(), end.size());
        EXPECT_EQ(text.substr(text.size() - end.size()), end) << text;
        // The last block tells where the run ended.
        const size_t last = text.rfind("frame=", text.size());
        ASSERT_NE(last, std::string::npos) << text;
        const std::string block = text.substr(last);
        EXPECT_NE(block.find("frame=50\n"), std::string::npos) << block;
        EXPECT_NE(block.find("out_time=00:00:0"), std::string::npos) << block;
        EXPECT_NE(block.find("total_size="), std::string::npos) << block;
        EXPECT_NE(block.find("dup_frames=0\ndrop_frames=0\n"), std::string::npos) << block;
        // Every block ends with a progress line.
        std::istringstream lines(text);
        std::string line, previous;
        int blocks_seen = 0;
        while (std::getline(lines, line)) {
            if (line.rfind("frame=", 0) == 0 && !previous.empty()) {
                EXPECT_EQ(previous.rfind("progress=", 0), 0u) << previous;
            }
            if (line.rfind("progress=", 0) == 0) blocks_seen++;
            previous = line;
        }
        EXPECT_GE(blocks_seen, 1);

        EXPECT_NE(log.text.find("Lsize="), std::string::npos) << log.text;
        EXPECT_NE(log.text.find("muxing overhead: "), std::string::npos) << log.text;
        EXPECT_EQ(log.text.find("Output file is empty"), std::string::npos) << log.text;
    }
}

// -stats_period sets how far apart the periodic reports are (0.5 s
// unless given); the times are handed in, so no clock is involved.
TEST(ProgressOutput, StatsPeriodSpacesTheReports)
{
    struct Row {
        const char *period; // null: not given
        int reports;
    };
    // From the loop's start at 0: reports fall due at 1.0, 1.9, 3.0, 4.1,
    // 5.0 and 6.0 s every 0.5 s; at 2.0, 4.1 and 6.1 s every 2 s.
    const int64_t times[] = {0, 1000000, 1900000, 2000000, 3000000, 4100000, 5000000, 6000000, 6100000};
    for (const Row &row : {Row{nullptr, 6}, Row{"2", 3}, Row{"00:00:02.000", 3}}) {
        SCOPED_TRACE(row.period ? row.period : "default");
        TempDir dir;
        const std::string blocks = dir / "progress.txt";
        EngineRunState run;
        if (row.period) {
            ASSERT_GE(ApplyNamedOption(run, nullptr, "stats_period", row.period), 0);
        }
        ASSERT_GE(ApplyNamedOption(run, nullptr, "progress", blocks.c_str()), 0);
        for (const int64_t t : times) ReportProgress(run, 0, 0, t);
        const std::string text = support::ReadWholeFile(blocks);
        size_t count = 0;
        for (size_t at = text.find("progress=continue"); at != std::string::npos;
             at = text.find("progress=continue", at + 1))
            count++;
        EXPECT_EQ(count, static_cast<size_t>(row.reports)) << text;
    }
    for (const char *bad : {"0", "-1"}) {
        SCOPED_TRACE(bad);
        EngineRunState run;
        LogCapture log;
        EXPECT_LT(ApplyNamedOption(run, nullptr, "stats_period", bad), 0);
        EXPECT_NE(log.text.find("the period must be longer than 0"), std::string::npos) << log.text;
        EXPECT_EQ(run.Settings.stats_period, 500000);
    }
}

// A destination that cannot be opened fails the option and the run.
TEST(ProgressOutput, UnopenableDestinationFailsTheRun)
{
    ASSERT_TRUE(media::RequireMedia(media::kAudioWav));
    TempDir dir;
    LogCapture log;
    const int code = RunEngine({"velmora-engine", "-y", "-progress", dir / "missing/progress.txt", "-i",
                                media::MediaPath(media::kAudioWav), dir / "out.m4a"},
                               false)
                         .code;
    EXPECT_EQ(code, 1);
    EXPECT_NE(log.text.find("Failed to open progress URL"), std::string::npos) << log.text;
    EXPECT_FALSE(std::filesystem::exists(dir / "out.m4a"));
}

// Nothing encoded: the warning with the hint, and a muxer that writes no
// file of its own reports its size as unknown instead of failing.
TEST(FinalStats, EmptyOutputIsReported)
{
    ASSERT_TRUE(media::RequireMedia(media::kAudioWav));
    struct Row {
        const char *name;
        std::vector<std::string> output;
        const char *size_text;
    };
    TempDir dir;
    const Row rows[] = {
        {"file", {"-c:a", "pcm_s16le", dir / "out.wav"}, "size=       0kB"},
        {"no file", {"-c:a", "pcm_s16le", "-f", "null", "-"}, "size=N/A"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> args{"velmora-engine", "-y", "-i", media::MediaPath(media::kAudioWav), "-t", "0"};
        args.insert(args.end(), row.output.begin(), row.output.end());
        LogCapture log;
        EXPECT_EQ(RunEngine(args, false).code, 0) << log.text;
        EXPECT_NE(
            log.text.find("Output file is empty, nothing was encoded (check -ss / -t / -frames parameters if used)\n"),
            std::string::npos)
            << log.text;
        EXPECT_NE(log.text.find(row.size_text), std::string::npos) << log.text;
    }
}
