// The picture width of a video result: the default keeps the job's vector as
// it always was, the other choices never widen a picture, and every choice
// gives even dimensions.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavutil/mem.h>
#include <libavutil/pixfmt.h>
}

#include "job/job.h"
#include "support/media.h"
#include "support/temp_folder.h"

namespace {

// The size a picture of width x height has after `filter`, found by
// configuring the filter between a buffer source and a sink, as the engine
// does. {0, 0} when the filter cannot be configured.
std::pair<int, int> FilteredSize(const std::string &filter, int width, int height)
{
    std::pair<int, int> size{0, 0};
    AVFilterGraph *graph = avfilter_graph_alloc();
    AVFilterContext *source = nullptr, *sink = nullptr;
    const std::string args = "video_size=" + std::to_string(width) + "x" + std::to_string(height) +
                             ":pix_fmt=" + std::to_string(AV_PIX_FMT_YUV420P) + ":time_base=1/25:pixel_aspect=1/1";
    AVFilterInOut *outputs = avfilter_inout_alloc();
    AVFilterInOut *inputs = avfilter_inout_alloc();
    if (graph && outputs && inputs &&
        avfilter_graph_create_filter(&source, avfilter_get_by_name("buffer"), "in", args.c_str(), nullptr, graph) >=
            0 &&
        avfilter_graph_create_filter(&sink, avfilter_get_by_name("buffersink"), "out", nullptr, nullptr, graph) >= 0) {
        outputs->name = av_strdup("in");
        outputs->filter_ctx = source;
        inputs->name = av_strdup("out");
        inputs->filter_ctx = sink;
        if (avfilter_graph_parse_ptr(graph, filter.c_str(), &inputs, &outputs, nullptr) >= 0 &&
            avfilter_graph_config(graph, nullptr) >= 0)
            size = {av_buffersink_get_w(sink), av_buffersink_get_h(sink)};
    }
    avfilter_inout_free(&inputs);
    avfilter_inout_free(&outputs);
    avfilter_graph_free(&graph);
    return size;
}

} // namespace

TEST(VideoSize, DefaultKeepsTheVectorAsItWas)
{
    const std::vector<std::string> expected = {
        ".",          "-i",           "/in/clip.mkv",
        "-acodec",    "aac",          "-strict",
        "-2",         "-af",          "aresample=async=1:min_hard_comp=0.05:first_pts=0",
        "-vf",        "scale=480:-2", "-r",
        "25",         "-vcodec",      "h264",
        "-profile:v", "main",         "-pix_fmt",
        "yuv420p",    "/t/tmp_1.mp4"};
    EXPECT_EQ(JobArgumentVector(MediaKindVideo, "/in/clip.mkv", "/t/tmp_1.mp4"), expected);
    EXPECT_EQ(JobArgumentVector(MediaKindVideo, "/in/clip.mkv", "/t/tmp_1.mp4", false, VideoSize::Width480), expected);
    EXPECT_EQ(JobParams().Size, VideoSize::Width480);
    // Only the filter differs between the sizes; a sound-only result has none.
    for (VideoSize size : {VideoSize::Width720, VideoSize::Width1080, VideoSize::Source}) {
        SCOPED_TRACE(VideoSizeName(size));
        std::vector<std::string> args = JobArgumentVector(MediaKindVideo, "/in/clip.mkv", "/t/tmp_1.mp4", false, size);
        ASSERT_EQ(args.size(), expected.size());
        EXPECT_EQ(args[10], VideoScaleFilter(size));
        args[10] = expected[10];
        EXPECT_EQ(args, expected);
        EXPECT_EQ(JobArgumentVector(MediaKindAudio, "a.wav", "t.m4a", false, size),
                  JobArgumentVector(MediaKindAudio, "a.wav", "t.m4a"));
    }
}

// Thread counts go where each belongs: the decoder's before the input, the
// graph's and the encoder's before the output; a sound-only result takes none.
TEST(VideoSize, ThreadCountsPrecedeTheirInputAndOutput)
{
    const std::vector<std::string> plain = JobArgumentVector(MediaKindVideo, "/in/clip.mkv", "/t/tmp_1.mp4");
    std::vector<std::string> expected = plain;
    expected.insert(expected.end() - 1, {"-filter_threads", "2", "-threads:v", "3"});
    expected.insert(expected.begin() + 1, {"-threads:v", "5"});
    EXPECT_EQ(JobArgumentVector(MediaKindVideo, "/in/clip.mkv", "/t/tmp_1.mp4", false, VideoSize::Width480,
                                EncodeThreads{3, 5, 2}),
              expected);
    EXPECT_EQ(JobArgumentVector(MediaKindAudio, "a.wav", "t.m4a", false, VideoSize::Width480, EncodeThreads{3, 5, 2}),
              JobArgumentVector(MediaKindAudio, "a.wav", "t.m4a"));
}

TEST(VideoSize, NamesRoundTrip)
{
    for (VideoSize size : {VideoSize::Width480, VideoSize::Width720, VideoSize::Width1080, VideoSize::Source}) {
        VideoSize parsed = VideoSize::Width480;
        EXPECT_TRUE(ParseVideoSize(VideoSizeName(size), &parsed));
        EXPECT_EQ(parsed, size);
    }
    VideoSize untouched = VideoSize::Width720;
    for (const char *wrong : {"", "640", "480px", "Source", "1080p", "720 "}) {
        EXPECT_FALSE(ParseVideoSize(wrong, &untouched)) << wrong;
        EXPECT_EQ(untouched, VideoSize::Width720);
    }
}

// The filter on sources narrower and wider than each width, odd sizes and
// portrait pictures: never wider than the source (but for the default, which
// is 480 whatever comes in), even in both directions, the aspect kept.
TEST(VideoSize, NeverWiderThanTheSourceAndEven)
{
    struct Row {
        VideoSize size;
        int width, height;                 // the source
        int expectedWidth, expectedHeight; // the result
    };
    const Row rows[] = {
        {VideoSize::Width480, 1920, 1080, 480, 270},   {VideoSize::Width480, 320, 240, 480, 360},
        {VideoSize::Width720, 1920, 1080, 720, 406},   {VideoSize::Width720, 640, 360, 640, 360},
        {VideoSize::Width720, 721, 405, 720, 404},     {VideoSize::Width720, 853, 481, 720, 406},
        {VideoSize::Width720, 321, 241, 320, 240},     {VideoSize::Width720, 1080, 1920, 720, 1280},
        {VideoSize::Width1080, 3840, 2160, 1080, 608}, {VideoSize::Width1080, 1366, 768, 1080, 608},
        {VideoSize::Width1080, 854, 480, 854, 480},    {VideoSize::Width1080, 1079, 1919, 1078, 1918},
        {VideoSize::Source, 1366, 768, 1366, 768},     {VideoSize::Source, 853, 481, 852, 480},
        {VideoSize::Source, 176, 144, 176, 144},       {VideoSize::Source, 3840, 2160, 3840, 2160},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(VideoSizeName(row.size)) + " from " + std::to_string(row.width) + "x" +
                     std::to_string(row.height));
        const auto [width, height] = FilteredSize(VideoScaleFilter(row.size), row.width, row.height);
        EXPECT_EQ(width, row.expectedWidth);
        EXPECT_EQ(height, row.expectedHeight);
        // The job sizes its threads for the picture the filter makes.
        EXPECT_EQ(VideoPictureSize(row.size, row.width, row.height), std::make_pair(width, height));
        EXPECT_EQ(width % 2, 0);
        EXPECT_EQ(height % 2, 0);
        if (row.size != VideoSize::Width480) {
            EXPECT_LE(width, row.width);
        }
    }
}

// The chosen size reaches the engine: a 854x480 source through the job.
TEST(VideoSize, TheJobWritesTheChosenWidth)
{
    ASSERT_TRUE(media::RequireMedia(media::kSize854x480));
    support::TempFolder out("size");
    const struct {
        VideoSize size;
        int width, height;
    } rows[] = {
        {VideoSize::Width480, 480, 270},
        {VideoSize::Width720, 720, 404},
        {VideoSize::Width1080, 854, 480},
        {VideoSize::Source, 854, 480},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(VideoSizeName(row.size));
        JobParams params;
        params.InputPath = media::MediaPath(media::kSize854x480);
        params.OutputFolder = out.path();
        params.OutputBaseName = VideoSizeName(row.size);
        params.Size = row.size;
        const JobResult result = RunConversionJob(params);
        ASSERT_TRUE(result.Succeeded()) << result.Reason;
        const media::MediaInfo info = media::ProbeFile(result.FinalPath, false);
        ASSERT_NE(info.First("video"), nullptr);
        EXPECT_EQ(info.First("video")->width, row.width);
        EXPECT_EQ(info.First("video")->height, row.height);
    }
}
