// Decoding and filtering through the engine's front door: every kind of
// source comes out with the frames, sizes and audio formats its filter graph
// promises.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "e2e/run_engine.h"
#include "support/media.h"

using e2e::RunEngineProcess;
using e2e::TempFolder;

namespace {

struct Expect {
    int width = 0, height = 0; // video size, 0: no video expected
    int64_t frames = 0;        // decoded video frames of the result, 0: not checked
    int channels = 0;          // audio channels, 0: no audio expected
    int sample_rate = 0;
};

void ExpectResult(const std::string &path, const Expect &expect)
{
    const media::MediaInfo info = media::ProbeFile(path);
    ASSERT_TRUE(info.opened) << info.error;
    const media::StreamInfo *video = info.First("video");
    const media::StreamInfo *audio = info.First("audio");
    if (expect.width) {
        ASSERT_NE(video, nullptr);
        EXPECT_EQ(video->width, expect.width);
        EXPECT_EQ(video->height, expect.height);
        // A frame-rate conversion may repeat the last frame or two to fill
        // the last frame's duration.
        if (expect.frames) {
            EXPECT_GE(video->frames, expect.frames);
            EXPECT_LE(video->frames, expect.frames + 2);
        }
        EXPECT_EQ(video->decode_errors, 0);
    } else {
        EXPECT_EQ(video, nullptr);
    }
    if (expect.channels) {
        ASSERT_NE(audio, nullptr);
        EXPECT_EQ(audio->channels, expect.channels);
        EXPECT_EQ(audio->sample_rate, expect.sample_rate);
        EXPECT_GT(audio->samples, 0);
    } else {
        EXPECT_EQ(audio, nullptr);
    }
}

} // namespace

TEST(FiltersE2E, EverySourceKindThroughItsGraph)
{
    struct Row {
        const char *file;
        std::vector<std::string> options; // between the input and the output name
        const char *output;
        Expect expect;
    };
    // The converter's own video settings, without the output name.
    const std::vector<std::string> video = {"-acodec", "aac",     "-vf",  "scale=480:-2", "-r",
                                            "25",      "-vcodec", "h264", "-pix_fmt",     "yuv420p"};
    const std::vector<std::string> audio = {"-vn", "-acodec", "aac", "-ac", "2", "-ar", "44100", "-ab", "96000"};
    const Row rows[] = {
        {media::kVideoAudioMp4, video, "out.mp4", {480, 360, 50, 2, 44100}},
        // Stored 160x120, shown turned by 90 degrees: upright and 480 wide.
        {media::kRotated90Mp4, video, "out.mp4", {480, 640, 50, 2, 44100}},
        {media::kTenBitMkv, video, "out.mp4", {480, 360, 50, 2, 44100}},
        {media::kYuv444Mkv, video, "out.mp4", {480, 360, 50, 2, 44100}},
        {media::kFps50Mp4, video, "out.mp4", {480, 360, 50, 2, 44100}},
        {media::kSizePortrait1080x1920, video, "out.mp4", {480, 854, 0, 0, 0}},
        {media::kAudio51M4a, audio, "out.m4a", {0, 0, 0, 2, 44100}},
        {media::kAudioWav, audio, "out.m4a", {0, 0, 0, 2, 44100}},
        {media::kTwoAudioSubsMkv, audio, "out.m4a", {0, 0, 0, 2, 44100}},
        // A text subtitle stream painted onto a canvas feeds a video encoder.
        {media::kSubtitleOnlyMkv,
         {"-filter_complex", "[0:s]scale=320:240", "-c:v", "mpeg4"},
         "out.mkv",
         {320, 240, 0, 0, 0}},
        // A complex graph with an unlabelled output fed by a labelled input.
        {media::kVideoAudioMp4,
         {"-filter_complex", "[0:v]hflip", "-c:v", "mpeg4"},
         "out.mkv",
         {160, 120, 50, 2, 44100}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.file) + " -> " + row.output);
        ASSERT_TRUE(media::RequireMedia(row.file));
        TempFolder dir;
        std::vector<std::string> args = {"-y", "-i", media::MediaPath(row.file)};
        args.insert(args.end(), row.options.begin(), row.options.end());
        args.push_back(row.output);
        const e2e::RunResult run = RunEngineProcess(args, dir.path());
        ASSERT_EQ(run.code, 0) << run.log;
        ExpectResult(dir / row.output, row.expect);
    }
}

TEST(FiltersE2E, GraphErrorsEndTheRunWithTheirMessage)
{
    ASSERT_TRUE(media::RequireMedia(media::kVideoAudioMp4));
    const std::string input = media::MediaPath(media::kVideoAudioMp4);
    struct Row {
        std::vector<std::string> args;
        const char *message;
    };
    const Row rows[] = {
        {{"-i", input, "-vf", "split[a][b]", "out.mkv"},
         "Simple filtergraph 'split[a][b]' was expected to have exactly 1 input and 1 output."},
        {{"-i", input, "-filter_complex", "[1:v]null", "out.mkv"},
         "Invalid file index 1 in filtergraph description [1:v]null."},
        {{"-i", input, "-vf", "nosuchfilter", "out.mkv"}, "Error opening filters!"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.message);
        TempFolder dir;
        std::vector<std::string> args = {"-y"};
        args.insert(args.end(), row.args.begin(), row.args.end());
        const e2e::RunResult run = RunEngineProcess(args, dir.path());
        EXPECT_EQ(run.code, 1) << run.log;
        EXPECT_NE(run.log.find(row.message), std::string::npos) << run.log;
    }
}

// The display matrix carries a picture's rotation: without autorotation the
// output keeps the input's (the picture stays as stored, so players turn
// it), with it the picture is turned and needs none; -metadata:s:v rotate=N
// sets N degrees on a copied and on an encoded stream, also in place of the
// input's. Read back from the written files.
TEST(RotationE2E, DisplayMatrixCarriesTheRotation)
{
    ASSERT_TRUE(media::RequireMedia(media::kRotated90Mp4));
    ASSERT_TRUE(media::RequireMedia(media::kVideoOnlyMp4));
    const std::string rotated = media::MediaPath(media::kRotated90Mp4);
    const std::string upright = media::MediaPath(media::kVideoOnlyMp4);
    struct Row {
        const char *name;
        std::vector<std::string> args; // between "-y" and the output name
        int rotation;                  // av_display_rotation_get of the result, rounded
        int width, height;             // stored picture size
    };
    const Row rows[] = {
        {"-autorotate 0", {"-autorotate", "0", "-i", rotated, "-c:v", "libx264"}, -90, 160, 120},
        {"autorotation", {"-i", rotated, "-c:v", "libx264"}, 0, 120, 160},
        {"rotate=180, copy", {"-i", upright, "-c:v", "copy", "-metadata:s:v", "rotate=180"}, 180, 160, 120},
        {"rotate=180, encode", {"-i", upright, "-c:v", "libx264", "-metadata:s:v", "rotate=180"}, 180, 160, 120},
        {"rotate=0 over the input's, copy", {"-i", rotated, "-c", "copy", "-metadata:s:v", "rotate=0"}, 0, 160, 120},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        TempFolder dir;
        std::vector<std::string> args = {"-y"};
        args.insert(args.end(), row.args.begin(), row.args.end());
        args.insert(args.end(), {"-an", "out.mp4"});
        const e2e::RunResult run = RunEngineProcess(args, dir.path());
        ASSERT_EQ(run.code, 0) << run.log;
        const media::MediaInfo info = media::ProbeFile(dir / "out.mp4", false);
        ASSERT_TRUE(info.opened) << info.error;
        const media::StreamInfo *video = info.First("video");
        ASSERT_NE(video, nullptr);
        // 180 degrees reads back as either end of the range.
        EXPECT_EQ(row.rotation == 180 ? std::abs(video->rotation) : video->rotation, row.rotation);
        EXPECT_EQ(video->width, row.width);
        EXPECT_EQ(video->height, row.height);
    }
}
