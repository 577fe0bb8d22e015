// Whole conversions through the converter's front door (velmora-convert
// INPUT FOLDER): every generated input kind gives the MP4 or M4A the
// converter promises, fast-start, decodable to the end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "e2e/run_engine.h"
#include "job/job.h"
#include "support/hold.h"
#include "support/media.h"
#include "support/temp_folder.h"

namespace {

// Runs velmora-convert INPUT FOLDER with standard input closed (time-limited).
e2e::RunResult RunConvert(const std::string &input, const std::string &folder)
{
    return e2e::RunConvertProcess({input, folder});
}

enum class Result { Mp4, M4a, Refused };

struct Row {
    const char *fixture;
    Result result;
    bool audio;           // the result carries an audio stream
    double display_ratio; // width / height the picture is shown at (video results)
    // Frames the video may run longer than the input (-1: not compared).
    // Halving 50 fps keeps the first four frames before it starts dropping
    // every other one, so that result is two frames longer.
    int extra_frames = 1;
};

void PrintTo(const Row &row, std::ostream *os)
{
    *os << row.fixture;
}

// Every fixture kind the generator writes (but the hour-long still
// picture, whose conversion makes 90000 frames).
const Row kRows[] = {
    {media::kVideoAudioMp4, Result::Mp4, true, 4.0 / 3},
    {media::kVideoAudioMkv, Result::Mp4, true, 4.0 / 3},
    {media::kVideoOnlyMp4, Result::Mp4, false, 4.0 / 3},
    {media::kAudioWav, Result::M4a, true, 0},
    {media::kAudioMp3, Result::M4a, true, 0},
    {media::kAudio51M4a, Result::M4a, true, 0},
    // Sound with a cover picture is sound: the cover stays the M4A's cover art.
    {media::kAudioCoverMp3, Result::M4a, true, 0},
    {media::kAudioCoverFlac, Result::M4a, true, 0},
    {media::kAudioCoverM4a, Result::M4a, true, 0},
    {media::kTwoAudioSubsMkv, Result::M4a, true, 0},
    {media::kSize854x480, Result::Mp4, false, 854.0 / 480},
    {media::kSize1366x768, Result::Mp4, false, 1366.0 / 768},
    {media::kSizePortrait1080x1920, Result::Mp4, false, 1080.0 / 1920},
    {media::kNonSquarePixelsMp4, Result::Mp4, true, 16.0 / 9},
    {media::kTenBitMkv, Result::Mp4, true, 4.0 / 3},
    {media::kYuv444Mkv, Result::Mp4, true, 4.0 / 3},
    // Turned upright by the engine: shown portrait.
    {media::kRotated90Mp4, Result::Mp4, true, 3.0 / 4},
    {media::kFps50Mp4, Result::Mp4, true, 4.0 / 3, 2},
    {media::kFps10Mp4, Result::Mp4, true, 4.0 / 3},
    {media::kChaptersMkv, Result::Mp4, true, 4.0 / 3},
    // The real video is converted, not the larger cover picture.
    {media::kVideoCoverMp4, Result::Mp4, true, 4.0 / 3},
    // Declares the length of its sound laid end to end (6 s), not its
    // picture's: ConvertRestartingAudio checks the result's length.
    {media::kAudioRestartMkv, Result::Mp4, true, 4.0 / 3, -1},
    {media::kTimestampJumpTs, Result::Mp4, true, 4.0 / 3},
    {media::kLateStartTs, Result::Mp4, true, 4.0 / 3},
    {media::kSize1280x720, Result::Mp4, false, 16.0 / 9},
    // Declares more than it holds: no duration to compare with.
    {media::kTruncatedMkv, Result::Mp4, true, 4.0 / 3, -1},
    {media::kTruncatedMp4, Result::Refused, false, 0},
    {media::kSubtitleOnlyMkv, Result::Refused, false, 0},
    {media::kEmptyFile, Result::Refused, false, 0},
    {media::kGarbageFile, Result::Refused, false, 0},
};

const e2e::StreamPackets *Packets(const std::vector<e2e::StreamPackets> &streams, AVMediaType type)
{
    return e2e::FirstOfType(streams, type);
}

// Presentation times of a stream in increasing order (microseconds).
std::vector<int64_t> SortedPts(const e2e::StreamPackets &s)
{
    std::vector<int64_t> pts;
    for (const e2e::PacketInfo &p : s.packets) pts.push_back(p.pts);
    std::sort(pts.begin(), pts.end());
    return pts;
}

void CheckVideoResult(const Row &row, const std::string &input, const std::string &result)
{
    const media::MediaInfo in = media::ProbeFile(input, false);
    const media::MediaInfo out = media::ProbeFile(result);
    ASSERT_TRUE(out.opened) << out.error;

    int video_streams = 0;
    for (const media::StreamInfo &s : out.streams) video_streams += s.codec_type == "video";
    EXPECT_EQ(video_streams, 1);
    const media::StreamInfo *v = out.First("video");
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->codec_name, "h264");
    EXPECT_EQ(v->profile, "Main");
    EXPECT_EQ(v->width, 480);
    EXPECT_EQ(v->height % 2, 0) << v->height;
    const double sar = v->sample_aspect_ratio.num > 0 ? av_q2d(v->sample_aspect_ratio) : 1.0;
    EXPECT_NEAR(480.0 * sar / v->height, row.display_ratio, row.display_ratio * 0.02) << v->height;
    EXPECT_EQ(v->rotation, 0);
    EXPECT_EQ(v->avg_frame_rate.num, 25);
    EXPECT_EQ(v->avg_frame_rate.den, 1);
    EXPECT_EQ(v->decode_errors, 0);
    EXPECT_EQ(v->frames, v->packets);

    // Exactly one frame every 40 ms, from the start to the end of the input.
    const auto packets = e2e::ReadPackets(result);
    const e2e::StreamPackets *vp = Packets(packets, AVMEDIA_TYPE_VIDEO);
    ASSERT_NE(vp, nullptr);
    const std::vector<int64_t> pts = SortedPts(*vp);
    ASSERT_FALSE(pts.empty());
    for (size_t i = 1; i < pts.size(); i++) {
        ASSERT_NEAR(pts[i] - pts[i - 1], 40000, 1) << "frame " << i;
    }
    const media::StreamInfo *in_video = in.First("video");
    ASSERT_NE(in_video, nullptr);
    if (!in_video->attached_pic && row.extra_frames >= 0) {
        const double covered = (pts.back() - pts.front()) / 1e6 + 0.04;
        const double expected = in_video->duration > 0 ? in_video->duration : in.duration;
        EXPECT_GE(covered, expected - 0.04 - 1e-3);
        EXPECT_LE(covered, expected + 0.04 * row.extra_frames + 1e-3);
    }

    const media::StreamInfo *a = out.First("audio");
    if (row.audio) {
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->codec_name, "aac");
        EXPECT_EQ(a->decode_errors, 0);
        EXPECT_GT(a->samples, 0);
    } else {
        EXPECT_EQ(a, nullptr);
    }
}

void CheckAudioResult(const std::string &input, const std::string &result)
{
    const media::MediaInfo in = media::ProbeFile(input, false);
    const media::MediaInfo out = media::ProbeFile(result);
    ASSERT_TRUE(out.opened) << out.error;
    // One track, the sound; an input's cover picture comes along as cover
    // art (shown as an attached picture, never as a video track).
    bool input_cover = false;
    for (const media::StreamInfo &s : in.streams) input_cover = input_cover || s.attached_pic;
    std::vector<const media::StreamInfo *> tracks;
    int covers = 0;
    for (const media::StreamInfo &s : out.streams) {
        if (s.attached_pic) {
            covers++;
            EXPECT_TRUE(s.codec_name == "png" || s.codec_name == "mjpeg") << s.codec_name;
        } else {
            tracks.push_back(&s);
        }
    }
    EXPECT_EQ(covers, input_cover ? 1 : 0);
    ASSERT_EQ(tracks.size(), 1u);
    const media::StreamInfo &a = *tracks[0];
    EXPECT_EQ(a.codec_type, "audio");
    EXPECT_EQ(a.codec_name, "aac");
    EXPECT_EQ(a.profile, "LC");
    EXPECT_EQ(a.channels, 2);
    EXPECT_EQ(a.sample_rate, 44100);
    EXPECT_EQ(a.decode_errors, 0);
    EXPECT_NEAR(out.duration, in.duration, 0.05);
    EXPECT_NEAR(static_cast<double>(a.bit_rate), 96000.0, 96000.0 * 0.25);
}

} // namespace

class ConvertE2E : public ::testing::TestWithParam<Row> {};

TEST_P(ConvertE2E, GivesThePromisedResult)
{
    const Row &row = GetParam();
    ASSERT_TRUE(media::RequireMedia(row.fixture));
    e2e::TempFolder folder;
    const std::string input = media::MediaPath(row.fixture);
    const e2e::RunResult run = RunConvert(input, folder.path());
    const std::string base = std::filesystem::path(row.fixture).stem().string();

    if (row.result == Result::Refused) {
        EXPECT_NE(run.code, 0) << run.log;
        EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
        return;
    }
    ASSERT_EQ(run.code, 0) << run.log;
    const std::string result = folder / (base + (row.result == Result::Mp4 ? ".mp4" : ".m4a"));
    // Nothing but the result is left in the folder.
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(folder.path())) {
        names.push_back(entry.path().filename().string());
    }
    ASSERT_EQ(names, std::vector<std::string>{std::filesystem::path(result).filename().string()});

    const std::vector<std::string> boxes = media::TopLevelBoxes(result);
    const auto moov = std::find(boxes.begin(), boxes.end(), "moov");
    const auto mdat = std::find(boxes.begin(), boxes.end(), "mdat");
    ASSERT_TRUE(moov != boxes.end() && mdat != boxes.end());
    EXPECT_LT(moov - boxes.begin(), mdat - boxes.begin());

    if (row.result == Result::Mp4) {
        CheckVideoResult(row, input, result);
    } else {
        CheckAudioResult(input, result);
    }
}

INSTANTIATE_TEST_SUITE_P(EveryFixture, ConvertE2E, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row> &info) {
                             std::string name = info.param.fixture;
                             std::replace_if(
                                 name.begin(), name.end(),
                                 [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
                             return name;
                         });

namespace {

// Resident memory of this process in KiB (VmRSS), 0 when unknown.
long ResidentKiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return 0;
}

} // namespace

// The same job twenty times in one process, as the dialog runs it: every
// run starts clean and writes the same bytes. Leaks are the sanitizer
// build's leak check's to find; the resident memory is recorded.
TEST(ConvertRepeated, TwentyJobsInOneProcessWriteTheSameFile)
{
    ASSERT_TRUE(media::RequireMedia(media::kVideoAudioMp4));
    e2e::TempFolder folder;
    JobParams params;
    params.InputPath = media::MediaPath(media::kVideoAudioMp4);
    params.OutputFolder = folder.path();
    params.OutputBaseName = "again";
    const std::string result = folder / "again.mp4";
    std::string first;
    long resident_after_five = 0;
    for (int run = 0; run < 20; run++) {
        SCOPED_TRACE("run " + std::to_string(run));
        const JobResult job = RunConversionJob(params);
        ASSERT_EQ(job.StatusMessage, kStatusMp4Done) << job.Reason;
        ASSERT_EQ(job.FinalPath, result);
        const std::string bytes = support::ReadWholeFile(result);
        ASSERT_FALSE(bytes.empty());
        if (run == 0) first = bytes;
        EXPECT_TRUE(bytes == first) << "result differs from the first run's (" << bytes.size() << " vs " << first.size()
                                    << " bytes)";
        if (run == 4) resident_after_five = ResidentKiB();
    }
    RecordProperty("resident_kib_after_5", static_cast<int>(resident_after_five));
    RecordProperty("resident_kib_after_20", static_cast<int>(ResidentKiB()));
}

namespace {

// The time (seconds) of the first 10 ms of the file's first audio stream,
// at or after `after` seconds, that is silent; -1 when there is none.
double SilenceStart(const std::string &path, double after)
{
    AVFormatContext *raw = nullptr;
    if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0) return -1;
    std::unique_ptr<AVFormatContext, void (*)(AVFormatContext *)> in(
        raw, [](AVFormatContext *c) { avformat_close_input(&c); });
    if (avformat_find_stream_info(in.get(), nullptr) < 0) return -1;
    const AVCodec *codec = nullptr;
    const int index = av_find_best_stream(in.get(), AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
    if (index < 0) return -1;
    const AVStream *st = in->streams[index];
    std::unique_ptr<AVCodecContext, void (*)(AVCodecContext *)> dec(
        avcodec_alloc_context3(codec), [](AVCodecContext *c) { avcodec_free_context(&c); });
    if (!dec || avcodec_parameters_to_context(dec.get(), st->codecpar) < 0 ||
        avcodec_open2(dec.get(), codec, nullptr) < 0) {
        return -1;
    }
    dec->pkt_timebase = st->time_base;
    std::unique_ptr<AVPacket, void (*)(AVPacket *)> pkt(av_packet_alloc(), [](AVPacket *p) { av_packet_free(&p); });
    std::unique_ptr<AVFrame, void (*)(AVFrame *)> frame(av_frame_alloc(), [](AVFrame *f) { av_frame_free(&f); });
    const int window = dec->sample_rate / 100;
    bool more = true;
    while (more) {
        more = av_read_frame(in.get(), pkt.get()) >= 0;
        if (more && pkt->stream_index != index) {
            av_packet_unref(pkt.get());
            continue;
        }
        avcodec_send_packet(dec.get(), more ? pkt.get() : nullptr);
        av_packet_unref(pkt.get());
        while (avcodec_receive_frame(dec.get(), frame.get()) >= 0) {
            // The AAC decoder gives planar floats; the first channel tells.
            if (frame->format != AV_SAMPLE_FMT_FLTP || frame->pts == AV_NOPTS_VALUE) continue;
            const auto *samples = reinterpret_cast<const float *>(frame->data[0]);
            const double start = static_cast<double>(frame->pts) * av_q2d(st->time_base);
            for (int w = 0; w + window <= frame->nb_samples; w += window) {
                const double time = start + static_cast<double>(w) / dec->sample_rate;
                double sum = 0;
                for (int i = w; i < w + window; i++) sum += double(samples[i]) * samples[i];
                if (time >= after && std::sqrt(sum / window) < 0.01) return time;
            }
        }
    }
    return -1;
}

} // namespace

// Audio whose timestamps start again (a file joined from two recordings)
// follows its timestamps: what repeats times already played is dropped, so
// the sound lasts as long as the picture and stays in step with it (the
// silence the input's audio holds at 3.0 s by its timestamps is heard with
// the frame shown at 3.0 s).
TEST(ConvertRestartingAudio, FollowsTheTimestamps)
{
    ASSERT_TRUE(media::RequireMedia(media::kAudioRestartMkv));
    e2e::TempFolder folder;
    const e2e::RunResult run = RunConvert(media::MediaPath(media::kAudioRestartMkv), folder.path());
    ASSERT_EQ(run.code, 0) << run.log;
    const std::string result = folder / "audio_restart.mp4";

    const media::MediaInfo out = media::ProbeFile(result);
    ASSERT_TRUE(out.opened) << out.error;
    const media::StreamInfo *a = out.First("audio");
    const media::StreamInfo *v = out.First("video");
    ASSERT_TRUE(a && v);
    EXPECT_EQ(a->decode_errors, 0);
    // The input's picture lasts 4 s: so do both tracks, within two frames.
    const double sound = static_cast<double>(a->samples) / a->sample_rate;
    EXPECT_NEAR(sound, 4.0, 0.08);
    EXPECT_NEAR(static_cast<double>(v->frames) * 0.04, 4.0, 0.08);
    EXPECT_NEAR(out.duration, 4.0, 0.08);

    // Source frame 75 is shown at 3.0 s, give or take the frame the
    // conversion repeats at the start (its level recurs every 55 frames, so
    // it is looked for from 2 s on), and the silence starts with it.
    const auto packets = e2e::ReadPackets(result);
    const e2e::StreamPackets *video = Packets(packets, AVMEDIA_TYPE_VIDEO);
    ASSERT_NE(video, nullptr);
    const std::vector<int64_t> pts = SortedPts(*video);
    ASSERT_EQ(pts.size(), v->luma.size());
    double picture = -1;
    for (size_t i = 0; i < pts.size(); i++) {
        if (pts[i] >= 2000000 && std::abs(v->luma[i] - media::FixtureLuma(75)) <= 3) {
            picture = static_cast<double>(pts[i]) / 1e6;
            break;
        }
    }
    EXPECT_NEAR(picture, 3.0, 0.08);
    EXPECT_NEAR(SilenceStart(result, 2.0), picture, 0.08);
}

namespace {

// Everything in a folder (names only).
std::vector<std::string> FolderNames(const std::string &folder)
{
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

// Inputs that are no regular file are refused at once, with the reason (a
// folder is a mistake of the command line: tests/cli).
TEST(ConvertHostileInputs, NonRegularFilesAreRefusedAtOnce)
{
    e2e::TempFolder work;
    const std::string fifo = work / "pipe.mp4";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Row {
        const char *name;
        std::string input;
        const char *reason;
    };
    const Row rows[] = {
        // The job's words under the Chinese locale the runs have.
        {"FIFO", fifo, "输入的不是普通文件"},
        {"character device", "/dev/zero", "输入的不是普通文件"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        e2e::TempFolder out;
        const e2e::RunResult run = RunConvert(row.input, out.path());
        ASSERT_FALSE(run.timed_out) << run.log;
        EXPECT_NE(run.code, 0);
        EXPECT_NE(run.log.find(kStatusUnrecognised), std::string::npos) << run.log;
        EXPECT_NE(run.log.find(row.reason), std::string::npos) << run.log;
        EXPECT_TRUE(FolderNames(out.path()).empty());
    }
}

// An input that cannot be read keeps the status text and says why. Root
// reads everything, so then the converter runs without that power (still as
// root, so the build folder needs no rights for anybody else).
TEST(ConvertHostileInputs, UnreadableInputSaysWhy)
{
    ASSERT_TRUE(media::RequireMedia(media::kAudioMp3));
    e2e::TempFolder work;
    const std::string input = work / "locked.mp3";
    std::filesystem::copy_file(media::MediaPath(media::kAudioMp3), input);
    ASSERT_EQ(chmod(input.c_str(), 0), 0);
    e2e::ProcessOptions options;
    options.merge_stdout = true;
    // The job's status texts: a Chinese locale's.
    std::string program = "/usr/bin/env";
    std::vector<std::string> args = {"LC_ALL=zh_CN.UTF-8", std::string(VELMORA_BIN_DIR) + "/velmora-convert", input,
                                     work.path()};
    if (geteuid() == 0) {
        args.insert(args.begin(), {"--bounding-set=-dac_override,-dac_read_search", program});
        program = "/usr/bin/setpriv";
        ASSERT_TRUE(std::filesystem::exists(program));
    }
    const e2e::RunResult run = e2e::RunProcess(program, args, options);
    EXPECT_NE(run.code, 0) << run.log;
    // A file that cannot be read is a failure, not a file that holds nothing.
    EXPECT_NE(run.log.find(kStatusMp4Failed), std::string::npos) << run.log;
    EXPECT_NE(run.log.find("Permission denied"), std::string::npos) << run.log;
}

// Names: a relative name with a colon is a file name, never a protocol; the
// longest final names the folder holds work; a longer one is refused
// before any conversion.
TEST(ConvertHostileInputs, NamesAreFileNames)
{
    ASSERT_TRUE(media::RequireMedia(media::kAudioMp3));
    e2e::TempFolder work;
    for (const char *name : {"a:b.oga", "concat:song.mp3", "subfile:x.mp3"}) {
        SCOPED_TRACE(name);
        std::filesystem::copy_file(media::MediaPath(media::kAudioMp3), work / name);
        e2e::TempFolder out;
        const e2e::RunResult run = e2e::RunConvertProcess({name, out.path()}, work.path());
        ASSERT_EQ(run.code, 0) << run.log;
        const std::string stem = std::filesystem::path(name).stem();
        EXPECT_EQ(FolderNames(out.path()), std::vector<std::string>{stem + ".m4a"});
    }
    struct Row {
        size_t final_length; // bytes of NAME.m4a
        bool written;
    };
    const Row rows[] = {{237, true}, {251, true}, {255, true}, {256, false}};
    const std::string input = media::MediaPath(media::kAudioMp3);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.final_length);
        e2e::TempFolder out;
        const std::string base(row.final_length - 4, 'n');
        // An engine run, if one started, would wait at its first step (the
        // test hold) and be seen there.
        const support::HoldFolder hold;
        e2e::ProcessOptions options;
        options.merge_stdout = true;
        options.hold = &hold;
        const e2e::RunResult run = e2e::RunProcess(
            "/usr/bin/env", {"LC_ALL=zh_CN.UTF-8", std::string(VELMORA_BIN_DIR) + "/velmora-convert", input, out.path(), base},
            options);
        if (row.written) {
            ASSERT_EQ(run.code, 0) << run.log;
            EXPECT_EQ(FolderNames(out.path()), std::vector<std::string>{base + ".m4a"});
        } else {
            EXPECT_NE(run.code, 0);
            EXPECT_NE(run.log.find("超过了该文件夹允许的长度"), std::string::npos) << run.log;
            EXPECT_TRUE(FolderNames(out.path()).empty());
            EXPECT_FALSE(run.held) << "refused only after an engine run started";
        }
    }
}

// A file size limit (SIGXFSZ) ends the job like a full disk: the failure
// text, nothing left behind, the process not killed.
TEST(ConvertHostileInputs, FileSizeLimitFailsTheJob)
{
    ASSERT_TRUE(media::RequireMedia(media::kVideoAudioMp4));
    e2e::TempFolder out;
    e2e::ProcessOptions options;
    options.merge_stdout = true;
    // ulimit -f counts 1024-byte blocks in this shell: 20 KiB.
    const e2e::RunResult run = e2e::RunProcess("/bin/sh",
                                               {"-c", "ulimit -f 20 && exec env LC_ALL=zh_CN.UTF-8 \"$0\" \"$@\"",
                                                std::string(VELMORA_BIN_DIR) + "/velmora-convert",
                                                media::MediaPath(media::kVideoAudioMp4), out.path()},
                                               options);
    ASSERT_FALSE(run.timed_out) << run.log;
    EXPECT_NE(run.code, -1) << "killed by a signal: " << run.log;
    EXPECT_NE(run.code, 0) << run.log;
    EXPECT_NE(run.log.find(kStatusMp4Failed), std::string::npos) << run.log;
    EXPECT_TRUE(FolderNames(out.path()).empty());
}
