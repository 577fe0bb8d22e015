// Decoding and filtering through the engine's front door: every frame and
// every sample that the decoders produce reaches the sinks, on every kind
// of input. Cheap encoders (raw video, PCM, SubRip) into the "null" muxer;
// the -debug_ts trace of the muxer counts what arrived.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <sstream>

#include "e2e/run_engine.h"
#include "support/media.h"

using e2e::RunEngineProcess;
using e2e::TempFolder;

namespace {

struct SinkCounts {
    int video_packets = 0;
    int64_t audio_bytes = 0;
    int subtitle_packets = 0;
};

// Counts the "muxer <-" trace lines of a run by media type.
SinkCounts CountMuxed(const std::string &log)
{
    SinkCounts counts;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        const size_t at = line.find("muxer <- type:");
        if (at == std::string::npos) continue;
        char type[32] = "";
        std::sscanf(line.c_str() + at, "muxer <- type:%31s", type);
        const size_t size_at = line.rfind("size:");
        const int size = size_at == std::string::npos ? 0 : std::atoi(line.c_str() + size_at + 5);
        if (std::string(type) == "video") counts.video_packets++;
        if (std::string(type) == "audio") counts.audio_bytes += size;
        if (std::string(type) == "subtitle") counts.subtitle_packets++;
    }
    return counts;
}

// What decoding the file completely gives: video frames, PCM s16 bytes
// (samples x channels x 2) and subtitle packets.
SinkCounts DecodedCounts(const std::string &path)
{
    SinkCounts counts;
    const media::MediaInfo info = media::ProbeFile(path);
    for (const media::StreamInfo &s : info.streams) {
        // A cover picture is one frame; the probe helper does not decode it.
        if (s.codec_type == "video") counts.video_packets += s.attached_pic ? 1 : static_cast<int>(s.frames);
        if (s.codec_type == "audio") counts.audio_bytes += s.samples * s.channels * 2;
    }
    for (const e2e::StreamPackets &s : e2e::ReadPackets(path)) {
        if (s.type == AVMEDIA_TYPE_SUBTITLE) counts.subtitle_packets += static_cast<int>(s.packets.size());
    }
    return counts;
}

e2e::RunResult RunToSinks(const std::string &input, const std::string &cwd, std::vector<std::string> extra = {})
{
    std::vector<std::string> args = {"-y",   "-debug_ts", "-i",   input,       "-map", "0",
                                     "-c:v", "rawvideo",  "-c:a", "pcm_s16le", "-c:s", "srt"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), {"-f", "null", "-"});
    return RunEngineProcess(args, cwd);
}

} // namespace

TEST(DecodeE2E, EveryDecodedFrameReachesTheSinks)
{
    const char *const fixtures[] = {
        media::kVideoAudioMp4, media::kVideoAudioMkv,         media::kRotated90Mp4,    media::kTenBitMkv,
        media::kYuv444Mkv,     media::kNonSquarePixelsMp4,    media::kAudio51M4a,      media::kAudioWav,
        media::kAudioMp3,      media::kAudioCoverMp3,         media::kTwoAudioSubsMkv, media::kSubtitleOnlyMkv,
        media::kFps50Mp4,      media::kSizePortrait1080x1920,
    };
    TempFolder dir;
    for (const char *name : fixtures) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(media::RequireMedia(name));
        const std::string path = media::MediaPath(name);
        const e2e::RunResult run = RunToSinks(path, dir.path());
        ASSERT_EQ(run.code, 0) << run.log.substr(run.log.size() > 3000 ? run.log.size() - 3000 : 0);
        const SinkCounts got = CountMuxed(run.log);
        const SinkCounts want = DecodedCounts(path);
        EXPECT_EQ(got.video_packets, want.video_packets);
        EXPECT_EQ(got.audio_bytes, want.audio_bytes);
        EXPECT_EQ(got.subtitle_packets, want.subtitle_packets);
        EXPECT_EQ(run.log.find("Error while"), std::string::npos);
    }
}

// A picture size that changes mid-stream rebuilds the filter graph; no
// frame is lost on either side of the change.
TEST(DecodeE2E, MidStreamSizeChangeKeepsEveryFrame)
{
    TempFolder dir;
    ASSERT_TRUE(e2e::WriteSizeChangingVideo(dir / "sizes.mkv", 10)) << "no MJPEG encoder or Matroska muxer";
    struct Row {
        const char *name;
        std::vector<std::string> extra;
    };
    const Row rows[] = {
        {"graph output follows the input", {}},
        {"fixed output size", {"-s", "160x120"}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const e2e::RunResult run = RunToSinks(dir / "sizes.mkv", dir.path(), row.extra);
        ASSERT_EQ(run.code, 0) << run.log.substr(run.log.size() > 3000 ? run.log.size() - 3000 : 0);
        EXPECT_EQ(CountMuxed(run.log).video_packets, 20);
    }
}

// A truncated input decodes what is there and ends normally.
TEST(DecodeE2E, TruncatedInputDrainsTheDecoders)
{
    ASSERT_TRUE(media::RequireMedia(media::kTruncatedMkv));
    TempFolder dir;
    const std::string path = media::MediaPath(media::kTruncatedMkv);
    const e2e::RunResult run = RunToSinks(path, dir.path());
    ASSERT_EQ(run.code, 0) << run.log.substr(run.log.size() > 3000 ? run.log.size() - 3000 : 0);
    const SinkCounts got = CountMuxed(run.log);
    EXPECT_GT(got.video_packets, 0);
    EXPECT_EQ(got.video_packets, DecodedCounts(path).video_packets);
}

// "Multiple frames in a packet" is said only when one packet really gave
// several frames (once at warning level), never for packets of one frame.
TEST(DecodeE2E, MultipleFramesWarningOnlyForPacketsOfSeveralFrames)
{
    struct Row {
        const char *fixture;
        int warnings;
    };
    const Row rows[] = {
        {media::kVideoAudioMp4, 0}, // AAC
        {media::kAudio51M4a, 0},    // AAC, six channels
        {media::kAudioMp3, 0},       {media::kAudioOpusOgg, 0},
        {media::kAudioCoverFlac, 0}, {media::kMp3PairsNut, 1}, // two MP3 frames in every packet
    };
    TempFolder dir;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.fixture);
        ASSERT_TRUE(media::RequireMedia(row.fixture));
        const std::string path = media::MediaPath(row.fixture);
        const e2e::RunResult run = RunToSinks(path, dir.path());
        ASSERT_EQ(run.code, 0) << run.log.substr(run.log.size() > 3000 ? run.log.size() - 3000 : 0);
        int warnings = 0;
        for (size_t at = run.log.find("Multiple frames in a packet from stream"); at != std::string::npos;
             at = run.log.find("Multiple frames in a packet from stream", at + 1)) {
            warnings++;
        }
        EXPECT_EQ(warnings, row.warnings);
        // Every frame of those packets is decoded.
        EXPECT_EQ(CountMuxed(run.log).audio_bytes, DecodedCounts(path).audio_bytes);
    }
}
