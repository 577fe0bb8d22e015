// Stream copy through the engine's front door: remuxing keeps every packet,
// cuts start on key frames, limits and timestamp repairs hold, and write
// failures fail the run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "e2e/run_engine.h"
#include "support/media.h"

using e2e::FirstOfType;
using e2e::ReadPackets;
using e2e::RunEngineProcess;
using e2e::StreamPackets;
using e2e::TempFolder;

namespace {

// Largest gap between consecutive presentation times (in file order).
int64_t LargestPtsStep(const StreamPackets &s)
{
    std::vector<int64_t> pts;
    for (const e2e::PacketInfo &p : s.packets) pts.push_back(p.pts);
    std::sort(pts.begin(), pts.end());
    int64_t largest = 0;
    for (size_t i = 1; i < pts.size(); i++) largest = std::max(largest, pts[i] - pts[i - 1]);
    return largest;
}

// The same packets (count, sizes, key flags, presentation times moved by
// shift_us within tolerance_us).
void ExpectSamePackets(const StreamPackets &expected, const StreamPackets &actual, int64_t shift_us,
                       int64_t tolerance_us)
{
    ASSERT_EQ(expected.packets.size(), actual.packets.size());
    EXPECT_EQ(expected.codec, actual.codec);
    for (size_t i = 0; i < expected.packets.size(); i++) {
        SCOPED_TRACE("packet " + std::to_string(i));
        EXPECT_EQ(expected.packets[i].size, actual.packets[i].size);
        EXPECT_EQ(expected.packets[i].key, actual.packets[i].key);
        EXPECT_NEAR(expected.packets[i].pts + shift_us, actual.packets[i].pts, tolerance_us);
    }
}

// Time a stream's packets cover, from the first presentation time to the
// last one plus one packet (microseconds).
int64_t PresentationSpan(const StreamPackets &s, int64_t packet_us)
{
    int64_t first = INT64_MAX, last = INT64_MIN;
    for (const e2e::PacketInfo &p : s.packets) {
        first = std::min(first, p.pts);
        last = std::max(last, p.pts);
    }
    return s.packets.empty() ? 0 : last - first + packet_us;
}

} // namespace

TEST(CopyE2E, RemuxToMatroskaAndBackKeepsEveryPacket)
{
    ASSERT_TRUE(media::RequireMedia(media::kVideoAudioMp4));
    TempFolder dir;
    const std::string source = media::MediaPath(media::kVideoAudioMp4);
    e2e::RunResult first = RunEngineProcess({"-y", "-i", source, "-c", "copy", "a.mkv"}, dir.path());
    ASSERT_EQ(first.code, 0) << first.log;
    e2e::RunResult second = RunEngineProcess({"-y", "-i", dir / "a.mkv", "-c", "copy", "b.mp4"}, dir.path());
    ASSERT_EQ(second.code, 0) << second.log;

    const auto original = ReadPackets(source);
    const auto middle = ReadPackets(dir / "a.mkv");
    const auto back = ReadPackets(dir / "b.mp4");
    // The engine moves the whole file so that its earliest stream starts
    // at zero (the audio's priming samples start before the video); every
    // stream moves by the same amount.
    const StreamPackets *original_audio = FirstOfType(original, AVMEDIA_TYPE_AUDIO);
    ASSERT_TRUE(original_audio && !original_audio->packets.empty());
    const int64_t shift = -original_audio->packets.front().pts;
    for (AVMediaType type : {AVMEDIA_TYPE_VIDEO, AVMEDIA_TYPE_AUDIO}) {
        SCOPED_TRACE(av_get_media_type_string(type));
        const StreamPackets *o = FirstOfType(original, type);
        const StreamPackets *m = FirstOfType(middle, type);
        const StreamPackets *b = FirstOfType(back, type);
        ASSERT_TRUE(o && m && b);
        // Matroska keeps milliseconds.
        ExpectSamePackets(*o, *m, shift, 1000);
        ExpectSamePackets(*o, *b, shift, 1000);
    }
    const media::MediaInfo info = media::ProbeFile(dir / "b.mp4");
    ASSERT_TRUE(info.opened) << info.error;
    for (const media::StreamInfo &s : info.streams) EXPECT_EQ(s.decode_errors, 0) << s.codec_type;
    const media::StreamInfo *video = info.First("video");
    ASSERT_TRUE(video);
    EXPECT_EQ(video->frames, 50);
}

TEST(CopyE2E, AudioExtractionKeepsTheAudioPackets)
{
    ASSERT_TRUE(media::RequireMedia(media::kVideoAudioMkv));
    TempFolder dir;
    const std::string source = media::MediaPath(media::kVideoAudioMkv);
    e2e::RunResult run = RunEngineProcess({"-y", "-i", source, "-map", "0:a", "-c", "copy", "out.m4a"}, dir.path());
    ASSERT_EQ(run.code, 0) << run.log;
    const auto out = ReadPackets(dir / "out.m4a");
    ASSERT_EQ(out.size(), 1u);
    ASSERT_EQ(out[0].type, AVMEDIA_TYPE_AUDIO);
    ExpectSamePackets(*FirstOfType(ReadPackets(source), AVMEDIA_TYPE_AUDIO), out[0], 0, 1000);
}

// A cut with -ss and -t on the input starts on the key frame at 1 s and
// lasts the time asked (-ss must not count twice).
TEST(CopyE2E, CutStartsOnKeyFrameAndKeepsTheDuration)
{
    ASSERT_TRUE(media::RequireMedia(media::kVideoAudioMp4));
    TempFolder dir;
    e2e::RunResult run = RunEngineProcess(
        {"-y", "-ss", "1", "-t", "0.5", "-i", media::MediaPath(media::kVideoAudioMp4), "-c", "copy", "out.mkv"},
        dir.path());
    ASSERT_EQ(run.code, 0) << run.log;
    const auto out = ReadPackets(dir / "out.mkv");
    const StreamPackets *video = FirstOfType(out, AVMEDIA_TYPE_VIDEO);
    ASSERT_TRUE(video);
    ASSERT_FALSE(video->packets.empty());
    EXPECT_TRUE(video->packets.front().key);
    // Half a second at 25 fps; decoding order may add the frames that the
    // reordering delay holds back.
    EXPECT_GE(video->packets.size(), 12u);
    EXPECT_LE(video->packets.size(), 16u);
    int64_t first = INT64_MAX;
    for (const e2e::PacketInfo &p : video->packets) first = std::min(first, p.pts);
    EXPECT_LT(std::abs(first), 150000) << "the cut starts near zero";
}

// -t on an input counts from where reading starts, also when the input's
// timestamps start far from zero (a recording whose clock says 3600 s),
// whether its times are kept (-copyts) or not.
TEST(CopyE2E, InputDurationCountsFromWhereReadingStarts)
{
    ASSERT_TRUE(media::RequireMedia(media::kLateStartTs));
    for (const char *keep : {"", "-copyts"}) {
        SCOPED_TRACE(*keep ? keep : "times from zero");
        TempFolder dir;
        std::vector<std::string> args = {"-y"};
        if (*keep) args.push_back(keep);
        args.insert(args.end(), {"-t", "2", "-i", media::MediaPath(media::kLateStartTs), "-c", "copy", "out.mkv"});
        e2e::RunResult run = RunEngineProcess(args, dir.path());
        ASSERT_EQ(run.code, 0) << run.log;
        const auto out = ReadPackets(dir / "out.mkv");
        const StreamPackets *video = FirstOfType(out, AVMEDIA_TYPE_VIDEO);
        const StreamPackets *audio = FirstOfType(out, AVMEDIA_TYPE_AUDIO);
        ASSERT_TRUE(video && audio);
        // Of 4 s; the frames the reordering delay holds back may follow.
        EXPECT_NEAR(PresentationSpan(*video, 40000), 2000000, 250000);
        EXPECT_NEAR(PresentationSpan(*audio, 23220), 2000000, 50000);
    }
}

// A bitstream filter that does not fit its stream (the AAC one on video) is
// reported and left out, so the stream's packets pass unfiltered; -xerror
// ends the run on it.
TEST(CopyE2E, MisfitBitstreamFilterIsLeftOut)
{
    ASSERT_TRUE(media::RequireMedia(media::kVideoAudioMkv));
    const std::string source = media::MediaPath(media::kVideoAudioMkv);
    const size_t video_packets = FirstOfType(ReadPackets(source), AVMEDIA_TYPE_VIDEO)->packets.size();
    for (const bool xerror : {false, true}) {
        SCOPED_TRACE(xerror ? "-xerror" : "without -xerror");
        TempFolder dir;
        std::vector<std::string> args = {"-y", "-i", source, "-c", "copy", "-bsf:v", "aac_adtstoasc", "out.mkv"};
        if (xerror) args.insert(args.begin(), "-xerror");
        e2e::RunResult run = RunEngineProcess(args, dir.path());
        EXPECT_NE(run.log.find("Failed to open bitstream filter aac_adtstoasc for output stream #0:0 with codec h264"),
                  std::string::npos)
            << run.log;
        if (xerror) {
            EXPECT_EQ(run.code, 1) << run.log;
            continue;
        }
        ASSERT_EQ(run.code, 0) << run.log;
        const auto out = ReadPackets(dir / "out.mkv");
        const StreamPackets *video = FirstOfType(out, AVMEDIA_TYPE_VIDEO);
        ASSERT_TRUE(video);
        EXPECT_EQ(video->packets.size(), video_packets);
        EXPECT_TRUE(FirstOfType(out, AVMEDIA_TYPE_AUDIO));
    }
}

// A file that starts with frames that are not key frames: they are dropped
// until the first key frame, or kept with -copyinkf.
TEST(CopyE2E, LeadingNonKeyFramesNeedCopyinkf)
{
    ASSERT_TRUE(media::RequireMedia(media::kVideoOnlyMp4));
    TempFolder dir;
    // Packets 5..49 of a 50-frame file with a key frame every 25 frames.
    ASSERT_TRUE(e2e::WriteVideoCut(media::MediaPath(media::kVideoOnlyMp4), dir / "open.mkv", 5, 50, 50, 0));
    const auto source = ReadPackets(dir / "open.mkv");
    ASSERT_EQ(source.size(), 1u);
    ASSERT_FALSE(source[0].packets.front().key);
    const size_t first_key = static_cast<size_t>(
        std::find_if(source[0].packets.begin(), source[0].packets.end(), [](const auto &p) { return p.key; }) -
        source[0].packets.begin());
    ASSERT_LT(first_key, source[0].packets.size());

    struct Row {
        const char *name;
        std::vector<std::string> extra;
        size_t expected;
    };
    const Row rows[] = {
        {"plain copy", {}, source[0].packets.size() - first_key},
        {"-copyinkf", {"-copyinkf"}, source[0].packets.size()},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> args = {"-y", "-i", dir / "open.mkv", "-c", "copy"};
        args.insert(args.end(), row.extra.begin(), row.extra.end());
        args.push_back(dir / "out.mkv");
        e2e::RunResult run = RunEngineProcess(args, dir.path());
        ASSERT_EQ(run.code, 0) << run.log;
        const auto out = ReadPackets(dir / "out.mkv");
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].packets.size(), row.expected);
    }
}

// Timestamp jumps in a format that declares discontinuities (MPEG-TS): a
// jump beyond -dts_delta_threshold (10 s) is absorbed, a smaller one kept.
TEST(CopyE2E, DiscontinuityBeyondThresholdIsAbsorbed)
{
    ASSERT_TRUE(media::RequireMedia(media::kVideoOnlyMp4));
    struct Row {
        int64_t jump_us;
        int64_t largest_step_min;
        int64_t largest_step_max;
    };
    const Row rows[] = {
        {20000000, 0, 200000},       // absorbed: the timeline stays continuous
        {5000000, 4900000, 5200000}, // passes unchanged
    };
    for (const Row &row : rows) {
        SCOPED_TRACE("jump " + std::to_string(row.jump_us));
        TempFolder dir;
        ASSERT_TRUE(
            e2e::WriteVideoCut(media::MediaPath(media::kVideoOnlyMp4), dir / "jump.ts", 0, 50, 25, row.jump_us));
        e2e::RunResult run = RunEngineProcess({"-y", "-i", dir / "jump.ts", "-c", "copy", "out.mkv"}, dir.path());
        ASSERT_EQ(run.code, 0) << run.log;
        const auto out = ReadPackets(dir / "out.mkv");
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].packets.size(), 50u);
        const int64_t step = LargestPtsStep(out[0]);
        EXPECT_GE(step, row.largest_step_min);
        EXPECT_LE(step, row.largest_step_max);
    }
}

// -frames on a copied stream ends every stream of the file; -fs stops the
// file near the size (below the header size: no packet at all).
TEST(CopyE2E, FrameAndSizeLimits)
{
    ASSERT_TRUE(media::RequireMedia(media::kVideoAudioMkv));
    const std::string source = media::MediaPath(media::kVideoAudioMkv);
    const size_t full_audio = FirstOfType(ReadPackets(source), AVMEDIA_TYPE_AUDIO)->packets.size();
    struct Row {
        const char *name;
        std::vector<std::string> limit;
        size_t video_min, video_max;
        size_t audio_max;
    };
    const Row rows[] = {
        {"-frames:v 10", {"-frames:v", "10"}, 10, 10, full_audio / 2},
        {"-fs 10 (below the header)", {"-fs", "10"}, 0, 0, 0},
        {"-fs 12000", {"-fs", "12000"}, 1, 49, full_audio - 1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        TempFolder dir;
        std::vector<std::string> args = {"-y", "-v", "verbose", "-i", source, "-c", "copy"};
        args.insert(args.end(), row.limit.begin(), row.limit.end());
        args.push_back("out.nut");
        e2e::RunResult run = RunEngineProcess(args, dir.path());
        ASSERT_EQ(run.code, 0) << run.log;
        EXPECT_NE(run.log.find("No more output streams to write to, finishing."), std::string::npos);
        const auto out = ReadPackets(dir / "out.nut");
        const StreamPackets *video = FirstOfType(out, AVMEDIA_TYPE_VIDEO);
        const StreamPackets *audio = FirstOfType(out, AVMEDIA_TYPE_AUDIO);
        const size_t video_count = video ? video->packets.size() : 0;
        EXPECT_GE(video_count, row.video_min);
        EXPECT_LE(video_count, row.video_max);
        EXPECT_LE(audio ? audio->packets.size() : 0, row.audio_max);
    }
}

// A full disk: one error line naming the writer, the trailer is attempted,
// the run fails. Output so small that it only fails at the trailer fails too.
TEST(CopyE2E, WriteFailureFailsTheRun)
{
    ASSERT_TRUE(std::filesystem::exists("/dev/full"));
    ASSERT_TRUE(media::RequireMedia(media::kVideoAudioMkv));
    const std::string source = media::MediaPath(media::kVideoAudioMkv);
    struct Row {
        const char *name;
        std::vector<std::string> args;
        const char *message;
    };
    const Row rows[] = {
        {"while writing",
         {"-y", "-i", source, "-c", "copy", "-flush_packets", "1", "-f", "mpegts", "/dev/full"},
         "av_interleaved_write_frame(): No space left on device"},
        {"at the trailer",
         {"-y", "-i", source, "-c", "copy", "-frames:v", "1", "-an", "-f", "matroska", "/dev/full"},
         "Error writing trailer of /dev/full"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        TempFolder dir;
        e2e::RunResult run = RunEngineProcess(row.args, dir.path());
        EXPECT_EQ(run.code, 1) << run.log;
        const size_t at = run.log.find(row.message);
        ASSERT_NE(at, std::string::npos) << run.log;
        EXPECT_EQ(run.log.find(row.message, at + 1), std::string::npos) << "reported once";
    }
}

// A cut-off file ends like a short one.
TEST(CopyE2E, TruncatedInputEndsNormally)
{
    ASSERT_TRUE(media::RequireMedia(media::kTruncatedMkv));
    TempFolder dir;
    e2e::RunResult run =
        RunEngineProcess({"-y", "-i", media::MediaPath(media::kTruncatedMkv), "-c", "copy", "out.mkv"}, dir.path());
    EXPECT_EQ(run.code, 0) << run.log;
    const auto out = ReadPackets(dir / "out.mkv");
    const StreamPackets *video = FirstOfType(out, AVMEDIA_TYPE_VIDEO);
    ASSERT_TRUE(video);
    EXPECT_GT(video->packets.size(), 0u);
}

// "q" on the console stops the run early; the trailer is written. The key
// comes while the run waits at its tenth frame.
TEST(CopyE2E, QuitKeyStopsWithAValidFile)
{
    ASSERT_TRUE(media::RequireMedia(media::kChaptersMkv));
    TempFolder dir;
    const std::string source = media::MediaPath(media::kChaptersMkv);
    const support::HoldFolder hold;
    e2e::ProcessOptions options;
    options.cwd = dir.path();
    options.keys = "q";
    options.hold = &hold;
    options.hold_at = 10;
    e2e::RunResult run = e2e::RunProcess(std::string(VELMORA_BIN_DIR) + "/velmora-engine",
                                         {"-y", "-i", source, "-c", "copy", "out.mkv"}, options);
    ASSERT_TRUE(run.held) << run.log;
    ASSERT_EQ(run.code, 0) << run.log;
    const auto out = ReadPackets(dir / "out.mkv");
    const StreamPackets *video = FirstOfType(out, AVMEDIA_TYPE_VIDEO);
    EXPECT_LT(video ? video->packets.size() : 0, 75u);
    if (video && !video->packets.empty()) {
        const media::MediaInfo info = media::ProbeFile(dir / "out.mkv");
        ASSERT_TRUE(info.opened) << info.error;
        for (const media::StreamInfo &s : info.streams) EXPECT_EQ(s.decode_errors, 0) << s.codec_type;
    }
}
