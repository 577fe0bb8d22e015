// Everyday engine command lines on awkward cases, through velmora-engine:
// image outputs, two-pass with each encoder that writes statistics,
// subtitle decoding and timing, size limits on buffering muxers, frame-rate
// control without times, help without a name, metadata maps onto chapters.
// Every run is time-limited (RunEngineProcess), so a hang fails the case.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <numeric>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "e2e/run_engine.h"
#include "support/media.h"

using e2e::FirstOfType;
using e2e::ReadPackets;
using e2e::RunEngineProcess;
using e2e::RunResult;
using e2e::StreamPackets;
using e2e::TempFolder;

namespace {

std::string ReadText(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// One SubRip cue: times in milliseconds and its text.
struct SrtCue {
    int64_t start_ms = 0, end_ms = 0;
    std::string text;
    bool operator==(const SrtCue &o) const { return start_ms == o.start_ms && end_ms == o.end_ms && text == o.text; }
};

void PrintTo(const SrtCue &c, std::ostream *os)
{
    *os << "{" << c.start_ms << "-" << c.end_ms << " \"" << c.text << "\"}";
}

std::vector<SrtCue> ReadSrt(const std::string &path)
{
    std::vector<SrtCue> cues;
    std::istringstream in(ReadText(path));
    const std::regex timing(R"((\d+):(\d\d):(\d\d),(\d{3}) --> (\d+):(\d\d):(\d\d),(\d{3}))");
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::smatch m;
        if (!std::regex_match(line, m, timing)) continue;
        auto ms = [&](int i) {
            return ((std::stoll(m[i]) * 60 + std::stoll(m[i + 1])) * 60 + std::stoll(m[i + 2])) * 1000 +
                   std::stoll(m[i + 3]);
        };
        SrtCue cue{ms(1), ms(5), ""};
        while (std::getline(in, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.empty()) break;
            cue.text += cue.text.empty() ? line : "\n" + line;
        }
        cues.push_back(cue);
    }
    return cues;
}

struct CloseInput {
    void operator()(AVFormatContext *c) const { avformat_close_input(&c); }
};

// The chapters of a file: start, end (milliseconds) and title ("" without).
struct ChapterInfo {
    int64_t start_ms, end_ms;
    std::string title;
};

std::vector<ChapterInfo> ReadChapters(const std::string &path)
{
    std::vector<ChapterInfo> chapters;
    AVFormatContext *raw = nullptr;
    if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0) return chapters;
    std::unique_ptr<AVFormatContext, CloseInput> in(raw);
    for (unsigned i = 0; i < raw->nb_chapters; i++) {
        const AVChapter *c = raw->chapters[i];
        const AVDictionaryEntry *title = av_dict_get(c->metadata, "title", nullptr, 0);
        chapters.push_back({av_rescale_q(c->start, c->time_base, AVRational{1, 1000}),
                            av_rescale_q(c->end, c->time_base, AVRational{1, 1000}), title ? title->value : ""});
    }
    return chapters;
}

// Bytes of every packet of a stream.
int64_t PayloadBytes(const StreamPackets &s)
{
    int64_t total = 0;
    for (const e2e::PacketInfo &p : s.packets) total += p.size;
    return total;
}

} // namespace

// A picture out of a video, and a whole video as Motion JPEG, at the
// default strictness: the JPEG encoder gets full-range pictures. Only at
// the unofficial level may it take limited-range ones as they are.
TEST(ImageOutputE2E, JpegEncoderGetsPicturesItAccepts)
{
    ASSERT_TRUE(media::RequireMedia(media::kVideoAudioMp4));
    const std::string input = media::MediaPath(media::kVideoAudioMp4);
    struct Row {
        const char *name;
        std::vector<std::string> options;
        const char *output;
        int64_t frames;
        const char *pix_fmt;
    };
    const Row rows[] = {
        {"thumbnail", {"-frames:v", "1"}, "thumb.jpg", 1, "yuvj420p"},
        {"motion jpeg", {"-c:v", "mjpeg", "-an"}, "out.avi", 50, "yuvj420p"},
        {"motion jpeg, unofficial", {"-c:v", "mjpeg", "-strict", "unofficial", "-an"}, "out.avi", 50, "yuv420p"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        TempFolder dir;
        std::vector<std::string> args = {"-y", "-i", input};
        args.insert(args.end(), row.options.begin(), row.options.end());
        args.push_back(row.output);
        const RunResult run = RunEngineProcess(args, dir.path());
        ASSERT_EQ(run.code, 0) << run.log;
        const media::MediaInfo out = media::ProbeFile(dir / row.output);
        ASSERT_TRUE(out.opened) << out.error;
        const media::StreamInfo *v = out.First("video");
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(v->codec_name, "mjpeg");
        EXPECT_EQ(v->pix_fmt, row.pix_fmt);
        EXPECT_EQ(v->frames, row.frames);
        EXPECT_EQ(v->decode_errors, 0);
        ASSERT_FALSE(v->luma.empty());
        // The first frames' levels survive, converted to full range where
        // the picture is full range.
        const bool full_range = std::string(row.pix_fmt).rfind("yuvj", 0) == 0;
        for (size_t i = 0; i < v->luma.size() && i < 10; i++) {
            const int source = media::FixtureLuma(static_cast<int>(i));
            const int expected = full_range ? (source - 16) * 255 / 219 : source;
            EXPECT_NEAR(v->luma[i], expected, 3) << "frame " << i;
        }
    }
}

// Two passes with every encoder that writes first-pass statistics: the log
// is filled in pass 1, read in pass 2, and the result meets the target.
TEST(TwoPassE2E, EveryStatisticsEncoderMeetsItsTarget)
{
    ASSERT_TRUE(media::RequireMedia(media::kTexturedMkv));
    const std::string input = media::MediaPath(media::kTexturedMkv);
    struct Row {
        const char *encoder;
        std::vector<std::string> extra;
    };
    const Row rows[] = {
        {"mpeg4", {}},
        {"libvpx-vp9", {"-cpu-used", "4"}},
        {"libx264", {"-preset", "veryfast"}},
    };
    constexpr double kTarget = 400000;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.encoder);
        ASSERT_NE(avcodec_find_encoder_by_name(row.encoder), nullptr);
        TempFolder dir;
        auto pass = [&](const char *number, const char *output) {
            std::vector<std::string> args = {"-y", "-i", input, "-c:v", row.encoder, "-b:v", "400k"};
            args.insert(args.end(), row.extra.begin(), row.extra.end());
            args.insert(args.end(), {"-pass", number, "-passlogfile", "L", output});
            return RunEngineProcess(args, dir.path());
        };
        const RunResult first = pass("1", "pass1.mkv");
        ASSERT_EQ(first.code, 0) << first.log;
        const std::string log = dir / "L-0.log";
        ASSERT_TRUE(std::filesystem::exists(log)) << first.log;
        EXPECT_GT(std::filesystem::file_size(log), 0u);

        const RunResult second = pass("2", "pass2.mkv");
        ASSERT_EQ(second.code, 0) << second.log;
        const auto packets = ReadPackets(dir / "pass2.mkv");
        const StreamPackets *video = FirstOfType(packets, AVMEDIA_TYPE_VIDEO);
        ASSERT_NE(video, nullptr);
        ASSERT_EQ(video->packets.size(), 100u);
        const double seconds = 4.0;
        const double rate = static_cast<double>(PayloadBytes(*video)) * 8 / seconds;
        EXPECT_NEAR(rate, kTarget, kTarget * 0.2);
    }
}

// MPEG-4 two-pass at 1280x720 and 1920x1080 at ordinary targets, the first
// pass written to no file (as usual) or with the frame rate changed: both
// passes encode the same frames, the first pass runs near the target so
// that its statistics describe a real encode, and the result lands within
// 10 % of the target.
// The megabit rows use the grain clips, whose bits follow the quantiser.
// The 400 kbit/s row uses the moving patch instead: at that target the
// grain clip's first pass runs at the largest quantiser, where the grain is
// gone and every predicted picture is all skipped, so its statistics leave
// nothing for the second pass to spend bits on but the key pictures.
// 1920x1080 at 400 kbit/s is left out: with the encoder's key picture every
// 12 frames, the macroblock headers and DC terms of those pictures (22 bits
// a macroblock at least) and the skip bits of the others come to about
// 560 kbit/s even on a flat grey picture.
TEST(TwoPassE2E, Mpeg4AtHdSizesLandsNearItsTarget)
{
    ASSERT_TRUE(media::RequireMedia(media::kGrain1280x720));
    ASSERT_TRUE(media::RequireMedia(media::kGrain1920x1080));
    ASSERT_TRUE(media::RequireMedia(media::kPatch1280x720));
    struct Row {
        const char *fixture;
        const char *rate;
        double target;
        std::vector<std::string> extra;
        double fps;
    };
    const Row rows[] = {
        {media::kPatch1280x720, "400k", 400000, {}, 25},
        {media::kGrain1280x720, "2M", 2000000, {}, 25},
        {media::kGrain1280x720, "1M", 1000000, {"-r", "30"}, 30},
        {media::kGrain1920x1080, "1M", 1000000, {}, 25},
        {media::kGrain1920x1080, "2M", 2000000, {}, 25},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.fixture) + " at " + row.rate);
        TempFolder dir;
        auto pass = [&](const char *number, std::vector<std::string> output) {
            std::vector<std::string> args = {"-y", "-i", media::MediaPath(row.fixture), "-c:v", "mpeg4", "-b:v",
                                             row.rate};
            args.insert(args.end(), row.extra.begin(), row.extra.end());
            // One slice: the rate control's result depends on how many
            // slice threads share a picture, that is on the machine.
            args.insert(args.end(), {"-threads", "1", "-pass", number, "-passlogfile", "pl", "-an"});
            args.insert(args.end(), output.begin(), output.end());
            return RunEngineProcess(args, dir.path());
        };
        const RunResult first = pass("1", {"-f", "null", "-"});
        ASSERT_EQ(first.code, 0) << first.log;
        const RunResult second = pass("2", {"p2.mp4"});
        ASSERT_EQ(second.code, 0) << second.log;
        const auto packets = ReadPackets(dir / "p2.mp4");
        const StreamPackets *video = FirstOfType(packets, AVMEDIA_TYPE_VIDEO);
        ASSERT_NE(video, nullptr);
        ASSERT_EQ(video->packets.size(), static_cast<size_t>(2 * row.fps));
        const double rate = static_cast<double>(PayloadBytes(*video)) * 8 / 2.0;
        EXPECT_NEAR(rate, row.target, row.target * 0.1);
    }
}

// Two MPEG-4 passes at 1280x720 (every frame of the fixture a new picture,
// so all intra): a target the first pass's statistics allow gives every
// frame; one below what the frames' headers alone need is refused by the
// encoder's rate control, and the run ends with that reason, cleanly (the
// libraries free memory twice on that failure, which must not reach the
// run's process).
// Under the address sanitizer the refused row is left out: the trial open's
// child (a fork of a threaded process) can stall on the sanitizer's own
// allocator locks, the open then happens in the run's process and the
// library's double free ends it there. Plain builds judge the row.
#ifdef __SANITIZE_ADDRESS__
constexpr bool kJudgeRefusedPass = false;
#else
constexpr bool kJudgeRefusedPass = true;
#endif

TEST(TwoPassE2E, RefusedSecondPassEndsCleanly)
{
    ASSERT_TRUE(media::RequireMedia(media::kSize1280x720));
    const std::string input = media::MediaPath(media::kSize1280x720);
    struct Row {
        const char *rate;
        int code;
    };
    for (const Row &row : {Row{"2M", 0}, Row{"400k", 1}}) {
        SCOPED_TRACE(row.rate);
        if (row.code && !kJudgeRefusedPass) continue;
        TempFolder dir;
        auto pass = [&](const char *number, std::vector<std::string> output) {
            std::vector<std::string> args = {"-y",     "-i",    input,  "-c:v",         "mpeg4", "-b:v",
                                             row.rate, "-pass", number, "-passlogfile", "pl",    "-an"};
            args.insert(args.end(), output.begin(), output.end());
            return RunEngineProcess(args, dir.path());
        };
        const RunResult first = pass("1", {"-f", "null", "-"});
        ASSERT_EQ(first.code, 0) << first.log;
        const RunResult second = pass("2", {"p2.mp4"});
        ASSERT_EQ(second.code, row.code) << second.log;
        if (row.code) {
            EXPECT_NE(second.log.find("requested bitrate is too low"), std::string::npos) << second.log;
            EXPECT_NE(second.log.find("Error while opening encoder for output stream #0:0"), std::string::npos)
                << second.log;
            continue;
        }
        const media::MediaInfo out = media::ProbeFile(dir / "p2.mp4");
        ASSERT_TRUE(out.opened) << out.error;
        const media::StreamInfo *video = out.First("video");
        ASSERT_NE(video, nullptr);
        EXPECT_EQ(video->width, 1280);
        EXPECT_EQ(video->frames, 10);
        EXPECT_EQ(video->decode_errors, 0);
    }
}

// Subtitles: a track of the MP4 timed-text kind (made from SubRip by the
// engine) converts back to SubRip without hanging, empty cues between the
// texts included; -fix_sub_duration ends a cue where the next begins and
// keeps the last one.
TEST(SubtitleE2E, TimedTextAndFixedDurations)
{
    ASSERT_TRUE(media::RequireMedia(media::kSubtitleOnlyMkv));
    ASSERT_TRUE(media::RequireMedia(media::kSubtitleOverlapMkv));
    TempFolder dir;
    {
        SCOPED_TRACE("SubRip to timed text and back");
        RunResult run = RunEngineProcess(
            {"-y", "-i", media::MediaPath(media::kSubtitleOnlyMkv), "-c:s", "mov_text", "subs.mp4"}, dir.path());
        ASSERT_EQ(run.code, 0) << run.log;
        run = RunEngineProcess({"-y", "-i", "subs.mp4", "-map", "0:s", "back.srt"}, dir.path());
        ASSERT_EQ(run.code, 0) << run.log;
        const std::vector<SrtCue> expected = {{0, 800, "Cue 1"}, {1000, 1800, "Cue 2"}};
        EXPECT_EQ(ReadSrt(dir / "back.srt"), expected);
    }
    struct Row {
        const char *name;
        std::vector<std::string> options;
        std::vector<SrtCue> expected;
    };
    const Row rows[] = {
        {"as stored", {}, {{1000, 5000, "One"}, {2500, 3500, "Two"}, {4000, 4500, "Three"}}},
        {"-fix_sub_duration", {"-fix_sub_duration"}, {{1000, 2500, "One"}, {2500, 3500, "Two"}, {4000, 4500, "Three"}}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> args = {"-y"};
        args.insert(args.end(), row.options.begin(), row.options.end());
        args.insert(args.end(), {"-i", media::MediaPath(media::kSubtitleOverlapMkv), "fixed.srt"});
        const RunResult run = RunEngineProcess(args, dir.path());
        ASSERT_EQ(run.code, 0) << run.log;
        EXPECT_EQ(run.log.find("Subtitle packets must have a pts"), std::string::npos) << run.log;
        EXPECT_EQ(ReadSrt(dir / "fixed.srt"), row.expected);
    }
}

// -fs holds for muxers that gather a whole cluster before writing it.
TEST(SizeLimitE2E, BufferingMuxersStopNearTheLimit)
{
    ASSERT_TRUE(media::RequireMedia(media::kVideoAudioMkv));
    ASSERT_TRUE(media::RequireMedia(media::kTexturedMkv));
    struct Row {
        const char *name;
        const char *input;
        std::vector<std::string> options;
        const char *output;
        uintmax_t limit;
    };
    const Row rows[] = {
        {"matroska, copied", media::kVideoAudioMkv, {"-c", "copy"}, "out.mkv", 20000},
        {"webm, encoded",
         media::kTexturedMkv,
         {"-c:v", "libvpx-vp9", "-deadline", "realtime", "-b:v", "400k"},
         "out.webm",
         120000},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        TempFolder dir;
        std::vector<std::string> args = {"-y", "-i", media::MediaPath(row.input)};
        args.insert(args.end(), row.options.begin(), row.options.end());
        args.insert(args.end(), {"-fs", std::to_string(row.limit), row.output});
        const RunResult run = RunEngineProcess(args, dir.path());
        ASSERT_EQ(run.code, 0) << run.log;
        const uintmax_t size = std::filesystem::file_size(dir / row.output);
        const auto packets = ReadPackets(dir / row.output);
        const StreamPackets *video = FirstOfType(packets, AVMEDIA_TYPE_VIDEO);
        ASSERT_NE(video, nullptr);
        EXPECT_GT(video->packets.size(), 0u);
        // The packet that crosses the limit is the last one written; the
        // container's own bytes (clusters, index) add a little.
        int largest = 0;
        for (const e2e::StreamPackets &stream : packets)
            for (const e2e::PacketInfo &p : stream.packets) largest = std::max(largest, p.size);
        EXPECT_LE(size, row.limit + static_cast<uintmax_t>(largest) + row.limit / 20);
        EXPECT_GE(size, row.limit);
    }
}

// -vsync drop numbers the frames at the output rate, so an encoder that
// reorders frames gets times the muxer can store.
TEST(VsyncDropE2E, ReorderingEncoderWritesEveryFrame)
{
    ASSERT_TRUE(media::RequireMedia(media::kVideoAudioMp4));
    struct Row {
        const char *encoder;
        const char *output;
    };
    const Row rows[] = {{"libx264", "out.mp4"}, {"libx264", "out.mkv"}, {"mpeg4", "out.mp4"}};
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.encoder) + " " + row.output);
        TempFolder dir;
        const std::vector<std::string> args = {"-y",        "-i",      media::MediaPath(media::kVideoAudioMp4),
                                               "-vsync",    "drop",    "-c:v",
                                               row.encoder, "-bf",     "2",
                                               "-an",       row.output};
        const RunResult run = RunEngineProcess(args, dir.path());
        ASSERT_EQ(run.code, 0) << run.log;
        EXPECT_EQ(run.log.find("Invalid argument"), std::string::npos) << run.log;
        const media::MediaInfo out = media::ProbeFile(dir / row.output);
        const media::StreamInfo *v = out.First("video");
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(v->frames, 50);
        EXPECT_EQ(v->decode_errors, 0);
        // Frames in their order, each 40 ms after the one before.
        const auto packets = ReadPackets(dir / row.output);
        const StreamPackets *video = FirstOfType(packets, AVMEDIA_TYPE_VIDEO);
        ASSERT_NE(video, nullptr);
        std::vector<int64_t> pts;
        for (const e2e::PacketInfo &p : video->packets) pts.push_back(p.pts);
        std::sort(pts.begin(), pts.end());
        for (size_t i = 1; i < pts.size(); i++) ASSERT_NEAR(pts[i] - pts[i - 1], 40000, 1000) << "frame " << i;
    }
}

// Help on a format without its name says what is missing.
TEST(HelpE2E, FormatTopicWithoutName)
{
    struct Row {
        const char *topic;
        const char *message;
    };
    const Row rows[] = {
        {"demuxer", "No demuxer name specified."},
        {"demuxer=", "No demuxer name specified."},
        {"muxer", "No muxer name specified."},
        {"demuxer=nosuchformat", "Unknown format 'nosuchformat'."},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.topic);
        TempFolder dir;
        e2e::ProcessOptions options;
        options.cwd = dir.path();
        options.merge_stdout = true;
        const RunResult run =
            e2e::RunProcess(std::string(VELMORA_BIN_DIR) + "/velmora-engine", {"-h", row.topic}, options);
        EXPECT_EQ(run.code, 0) << run.log;
        EXPECT_NE(run.log.find(row.message), std::string::npos) << run.log;
        EXPECT_EQ(run.log.find("(null)"), std::string::npos) << run.log;
    }
}

// -map_metadata onto an output chapter: the chapters are there by the time
// the map is applied.
TEST(ChapterMetadataE2E, MapIntoAnOutputChapter)
{
    ASSERT_TRUE(media::RequireMedia(media::kChaptersMkv));
    const std::string input = media::MediaPath(media::kChaptersMkv);
    struct Row {
        const char *name;
        std::vector<std::string> options;
        std::vector<std::string> titles;
    };
    const Row rows[] = {
        {"no map", {}, {"One", "Two", "Three"}},
        // The chapters' own metadata is left out once a map names chapters.
        {"global into chapter 0", {"-map_metadata:c:0", "0:g"}, {"Velmora chapters", "", ""}},
        {"chapter 2 into chapter 1", {"-map_metadata:c:1", "0:c:2"}, {"", "Three", ""}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        TempFolder dir;
        std::vector<std::string> args = {"-y", "-i", input, "-c", "copy"};
        args.insert(args.end(), row.options.begin(), row.options.end());
        args.push_back("out.mkv");
        const RunResult run = RunEngineProcess(args, dir.path());
        ASSERT_EQ(run.code, 0) << run.log;
        std::vector<std::string> titles;
        for (const ChapterInfo &c : ReadChapters(dir / "out.mkv")) titles.push_back(c.title);
        EXPECT_EQ(titles, row.titles);
    }
    {
        SCOPED_TRACE("chapter beyond the output's");
        TempFolder dir;
        const RunResult run =
            RunEngineProcess({"-y", "-i", input, "-c", "copy", "-map_metadata:c:5", "0:g", "out.mkv"}, dir.path());
        EXPECT_EQ(run.code, 1);
        EXPECT_NE(run.log.find("Invalid chapter index 5 while processing metadata maps."), std::string::npos)
            << run.log;
    }
}
