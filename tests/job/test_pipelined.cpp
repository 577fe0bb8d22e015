// The encoders' own threads change when the work is done, never what comes
// out: every fixture kind, converted with the job's argument vector, gives
// with the encoders beside the scheduling loop the same exit code, the same
// streams in the same order, the same frame, sample and packet counts and
// the same bytes as with every encoder on the run's thread. The decoder's
// and the filter graph's thread counts do not change the bytes either.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "job/job.h"
#include "job/probe.h"
#include "support/media.h"
#include "support/temp_folder.h"
#include "support/watchdog.h"

namespace {

constexpr std::chrono::seconds kRunTimeLimit{180};

// Every fixture kind the generator writes (but the hour-long still
// picture, whose conversion makes 90000 frames).
const char *const kFixtures[] = {
    media::kVideoAudioMp4,
    media::kVideoAudioMkv,
    media::kVideoOnlyMp4,
    media::kAudioWav,
    media::kAudioMp3,
    media::kAudioOpusOgg,
    media::kAudio51M4a,
    media::kAudioCoverMp3,
    media::kTwoAudioSubsMkv,
    media::kSubtitleOnlyMkv,
    media::kSize854x480,
    media::kSize1366x768,
    media::kSizePortrait1080x1920,
    media::kNonSquarePixelsMp4,
    media::kTenBitMkv,
    media::kYuv444Mkv,
    media::kRotated90Mp4,
    media::kFps50Mp4,
    media::kFps10Mp4,
    media::kChaptersMkv,
    media::kLongVideoMkv,
    media::kAudioCoverFlac,
    media::kAudioCoverM4a,
    media::kVideoCoverMp4,
    media::kAudioRestartMkv,
    media::kTimestampJumpTs,
    media::kLateStartTs,
    media::kSize1280x720,
    media::kSubtitleOverlapMkv,
    media::kMp3PairsNut,
    media::kTexturedMkv,
    media::kVariableRateMp4,
    media::kRateChangeMkv,
    media::kTruncatedMkv,
    media::kTruncatedMp4,
    media::kEmptyFile,
    media::kGarbageFile,
    // Audio that does not cover the picture, or whose times are damaged.
    media::kAudioOutlastsVideoMkv,
    media::kAudioInPartMkv,
    media::kAudioHolesAsf,
    media::kAudioOverlapMkv,
    media::kSplicedTs,
    media::kStillScreenMkv,
    media::kDamagedHeaderAvi,
    media::kVideoAudioWebm,
    media::kGarbledAudioMkv,
};

struct Outcome {
    int code = -1;
    media::MediaInfo result; // probed and decoded when the run succeeded
};

// One engine run of the job's vector for input (the video vector for a file
// the job would refuse, so that the engine meets it too), time-limited, with
// the threads the job gives it on this machine unless `threads` says others.
Outcome Convert(const std::string &input, const std::string &output, bool pipelined,
                std::optional<EncodeThreads> threads = std::nullopt)
{
    const MediaProbe probe = ProbeMedia(input.c_str());
    const int kind = probe.kind == MediaKindAudio ? MediaKindAudio : MediaKindVideo;
    if (!threads) threads = VideoJobThreads(probe.width, probe.height, VideoSize::Width480, 0);
    std::vector<std::string> args =
        JobArgumentVector(kind, input, output, probe.coverArt, VideoSize::Width480, *threads);
    args.insert(args.begin() + 1, {"-y", "-nostats", "-loglevel", "error"});

    Outcome outcome;
    EngineRun run;
    {
        support::Watchdog watchdog(kRunTimeLimit, [&] { run.RequestStop(); });
        EngineRunOptions options;
        options.pipelined = pipelined;
        outcome.code = RunEngine(run, args, options).code;
    }
    if (outcome.code == 0) outcome.result = media::ProbeFile(output);
    return outcome;
}

std::string FileBytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Threads of this process now.
size_t ThreadCount()
{
    size_t count = 0;
    for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator("/proc/self/task")) count++;
    return count;
}

} // namespace

// However a run ends, the encoders' threads end with it: a finished run, a
// stop request in the middle of encoding and a run whose writes fail all
// return with no thread of theirs left behind, for the video job and for the
// sound job (whose AAC encoder has a thread of its own).
TEST(EncoderThreads, EveryEndOfARunJoinsThem)
{
    ASSERT_TRUE(media::RequireMedia(media::kVideoAudioMp4));
    ASSERT_TRUE(media::RequireMedia(media::kLongVideoMkv));
    ASSERT_TRUE(media::RequireMedia(media::kAudioWav));
    support::TempFolder folder;
    struct Row {
        const char *name;
        int kind;
        const char *fixture;
        std::string output;
        bool stop; // stopped at its 50th frame
        int code;  // the run's exit code
    };
    const Row rows[] = {
        {"finished", MediaKindVideo, media::kVideoAudioMp4, folder / "done.mp4", false, 0},
        {"stopped", MediaKindVideo, media::kLongVideoMkv, folder / "stopped.mp4", true, 255},
        {"writes fail", MediaKindVideo, media::kVideoAudioMp4, "/dev/full", false, 1},
        {"sound finished", MediaKindAudio, media::kAudioWav, folder / "done.m4a", false, 0},
        {"sound stopped", MediaKindAudio, media::kAudioWav, folder / "stopped.m4a", true, 255},
        {"sound writes fail", MediaKindAudio, media::kAudioWav, "/dev/full", false, 1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const size_t before = ThreadCount();
        std::vector<std::string> args = JobArgumentVector(row.kind, media::MediaPath(row.fixture), row.output, false);
        args.insert(args.begin() + 1, {"-y", "-nostats", "-loglevel", "quiet"});
        args.insert(args.end() - 1, {"-f", row.kind == MediaKindAudio ? "ipod" : "mp4"});
        EngineRun run;
        // The stop comes from the run's own progress step at its 50th frame,
        // so it certainly lands in the middle of encoding.
        if (row.stop) {
            run.progress_sink = [&run](const EngineProgress &progress) {
                if (progress.frames >= 50) run.RequestStop();
            };
        }
        int code = -1;
        {
            support::Watchdog watchdog(kRunTimeLimit, [&] { run.RequestStop(); });
            code = RunEngine(run, args, EngineRunOptions{}).code;
        }
        EXPECT_EQ(code, row.code);
        EXPECT_EQ(ThreadCount(), before);
    }
}

// Whether a thread of this process has the name the audio lane gives its own.
bool AudioLaneThreadRuns()
{
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(entry.path() / "comm");
        std::string name;
        if (std::getline(comm, name) && name == "velmora-audio") return true;
    }
    return false;
}

// The audio of a video job is decoded, resampled and encoded on a thread
// of its own while the run goes on, and only there: not in a serial run,
// not in the audio job, which has no picture to run beside. The progress
// sink runs on the loop's thread each time a packet reaches the muxer.
TEST(AudioLane, RunsBesideTheVideoOfAPipelinedRun)
{
    ASSERT_TRUE(media::RequireMedia(media::kVideoAudioMp4));
    support::TempFolder folder;
    struct Row {
        const char *name;
        int kind;
        const char *extension;
        bool pipelined;
        bool lane; // a lane's thread is seen while packets are written
    };
    const Row rows[] = {
        {"video job", MediaKindVideo, ".mp4", true, true},
        {"video job, serial", MediaKindVideo, ".mp4", false, false},
        {"audio job", MediaKindAudio, ".m4a", true, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> args = JobArgumentVector(row.kind, media::MediaPath(media::kVideoAudioMp4),
                                                          folder / (std::string("out") + row.extension), false);
        args.insert(args.begin() + 1, {"-y", "-nostats", "-loglevel", "error"});
        EngineRun run;
        bool seen = false;
        run.progress_sink = [&seen](const EngineProgress &) {
            if (!seen) seen = AudioLaneThreadRuns();
        };
        EngineRunOptions options;
        options.pipelined = row.pipelined;
        int code = -1;
        {
            support::Watchdog watchdog(kRunTimeLimit, [&] { run.RequestStop(); });
            code = RunEngine(run, args, options).code;
        }
        EXPECT_EQ(code, 0);
        EXPECT_EQ(seen, row.lane);
        EXPECT_FALSE(AudioLaneThreadRuns());
    }
}

// A decoding error on the audio lane's thread ends the run, or counts
// against its error rate, as on the loop's: the same exit code and the same
// failure, at the decoding stage, in a pipelined run and in a serial one.
TEST(AudioLane, ItsDecodingErrorsFailTheRunAtTheirStage)
{
    ASSERT_TRUE(media::RequireMedia(media::kGarbledAudioMkv));
    support::TempFolder folder;
    const std::string input = media::MediaPath(media::kGarbledAudioMkv);
    struct Row {
        const char *name;
        std::vector<std::string> options;
        int code;
        bool names_file; // the failure names the input
    };
    const Row rows[] = {
        {"ends at the first error", {"-xerror"}, 1, false},
        {"too many errors", {"-max_error_rate", "0.001"}, 69, true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        EngineFailure failures[2];
        for (const bool pipelined : {false, true}) {
            SCOPED_TRACE(pipelined ? "pipelined" : "serial");
            std::vector<std::string> args = JobArgumentVector(MediaKindVideo, input, folder / "out.mp4", false);
            args.insert(args.begin() + 1, {"-y", "-nostats", "-loglevel", "quiet"});
            args.insert(args.begin() + 1, row.options.begin(), row.options.end());
            EngineRun run;
            EngineRunOptions options;
            options.pipelined = pipelined;
            EngineRunResult result;
            {
                support::Watchdog watchdog(kRunTimeLimit, [&] { run.RequestStop(); });
                result = RunEngine(run, args, options);
            }
            EXPECT_EQ(result.code, row.code);
            EXPECT_EQ(result.failure.stage, EngineStage::Decode) << result.failure.detail;
            EXPECT_EQ(result.failure.file.ends_with(media::kGarbledAudioMkv), row.names_file) << result.failure.file;
            EXPECT_LT(result.failure.error, 0);
            failures[pipelined] = result.failure;
        }
        EXPECT_EQ(failures[1].error, failures[0].error);
        EXPECT_EQ(failures[1].detail, failures[0].detail);
        EXPECT_EQ(failures[1].file, failures[0].file);
    }
}

class PipelinedEncoders : public ::testing::TestWithParam<const char *> {};

TEST_P(PipelinedEncoders, GiveTheSameStreamsAndCounts)
{
    const std::string fixture = GetParam();
    ASSERT_TRUE(media::RequireMedia(fixture));
    support::TempFolder folder;
    const std::string input = media::MediaPath(fixture);
    const std::string extension = ProbeMedia(input.c_str()).kind == MediaKindAudio ? ".m4a" : ".mp4";

    const Outcome serial = Convert(input, folder / ("serial" + extension), false);
    const Outcome pipelined = Convert(input, folder / ("pipelined" + extension), true);

    ASSERT_EQ(pipelined.code, serial.code);
    if (serial.code != 0) return;
    ASSERT_TRUE(serial.result.opened) << serial.result.error;
    ASSERT_TRUE(pipelined.result.opened) << pipelined.result.error;
    ASSERT_FALSE(serial.result.streams.empty());
    media::ExpectSameLayout(serial.result, pipelined.result);

    // Both ways hand the encoders the same frames in the same order with the
    // same times, and the encoders' output depends on them alone: the
    // results are the same file.
    const std::string bytes = FileBytes(folder / ("serial" + extension));
    ASSERT_FALSE(bytes.empty());
    EXPECT_TRUE(FileBytes(folder / ("pipelined" + extension)) == bytes);
}

// Only the encoder's thread count is in the bytes: the decoder's frame
// threads and the graph's slices (scaling, 10-bit and 4:4:4 conversion,
// a rotation) give the same file whatever their number.
TEST(DecoderAndGraphThreads, LeaveTheBytesAlone)
{
    support::TempFolder folder;
    for (const char *fixture : {media::kSize1280x720, media::kTexturedMkv, media::kTenBitMkv, media::kYuv444Mkv,
                                media::kRotated90Mp4}) {
        SCOPED_TRACE(fixture);
        ASSERT_TRUE(media::RequireMedia(fixture));
        const std::string input = media::MediaPath(fixture);
        const Outcome one = Convert(input, folder / "one.mp4", true, EncodeThreads{2, 1, 1});
        const Outcome many = Convert(input, folder / "many.mp4", true, EncodeThreads{2, 5, 3});
        ASSERT_EQ(one.code, 0);
        ASSERT_EQ(many.code, 0);
        const std::string bytes = FileBytes(folder / "one.mp4");
        ASSERT_FALSE(bytes.empty());
        EXPECT_TRUE(FileBytes(folder / "many.mp4") == bytes);
    }
}

INSTANTIATE_TEST_SUITE_P(EveryFixture, PipelinedEncoders, ::testing::ValuesIn(kFixtures),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                             std::string name = info.param;
                             std::replace_if(
                                 name.begin(), name.end(),
                                 [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
                             return name;
                         });
