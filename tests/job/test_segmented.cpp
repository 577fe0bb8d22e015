// The segmented video encode: a job split into segments gives the result a
// serial job gives, frame for frame; and the join refuses segments that
// cannot make one stream, and lays the segments' timestamps end to end.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "job/job.h"
#include "job/segmented.h"
#include "support/media.h"
#include "support/temp_folder.h"

namespace fs = std::filesystem;

namespace {

// The job on `input` into folder/name, split as `segmentFrames` says.
JobResult Convert(const std::string &input, const support::TempFolder &folder, const std::string &name,
                  int64_t segmentFrames, unsigned cores = 4)
{
    JobParams params;
    params.InputPath = input;
    params.OutputFolder = folder.path();
    params.OutputBaseName = name;
    params.SegmentFrames = segmentFrames;
    params.Cores = cores;
    return RunConversionJob(params);
}

// Which generated frame fills each slot: the fixture's luma levels are 8
// apart, so an encoded frame's level names its source frame.
std::vector<int> SourceFrames(const media::StreamInfo &video)
{
    std::vector<int> frames;
    for (int luma : video.luma) frames.push_back((luma - 16 + 4) / 8);
    return frames;
}

struct SplitCase {
    const char *input;
    int64_t segment_frames;
    int segments;
};

TEST(SegmentedEncode, GivesTheSerialResultFrameForFrame)
{
    // Segments that seek (those starting a second or more in) and frame
    // rates the grid must convert: 50 fps drops every other frame, 10 fps
    // repeats frames, and where a segment starts decides nothing.
    const SplitCase cases[] = {
        {media::kLongVideoMkv, 60, 4}, // 60: no multiple of the fixture's key-frame interval
        {media::kFps50Mp4, 20, 2},
        {media::kFps10Mp4, 15, 3},
    };
    for (const SplitCase &c : cases) {
        SCOPED_TRACE(c.input);
        ASSERT_TRUE(media::RequireMedia(c.input));
        const std::string input = media::MediaPath(c.input);
        support::TempFolder folder("segmented");
        const JobResult serial = Convert(input, folder, "serial", -1);
        ASSERT_TRUE(serial.Succeeded()) << serial.Reason;
        EXPECT_EQ(serial.Segments, 1);
        const JobResult split = Convert(input, folder, "split", c.segment_frames);
        ASSERT_TRUE(split.Succeeded()) << split.Reason;
        EXPECT_EQ(split.Segments, c.segments);

        const media::MediaInfo a = media::ProbeFile(serial.FinalPath);
        const media::MediaInfo b = media::ProbeFile(split.FinalPath);
        ASSERT_TRUE(a.opened && b.opened);
        ASSERT_EQ(a.streams.size(), b.streams.size());
        for (size_t i = 0; i < a.streams.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(a.streams[i].codec_type, b.streams[i].codec_type);
            EXPECT_EQ(a.streams[i].codec_name, b.streams[i].codec_name);
            EXPECT_EQ(a.streams[i].profile, b.streams[i].profile);
            EXPECT_EQ(a.streams[i].frames, b.streams[i].frames);
            EXPECT_EQ(a.streams[i].samples, b.streams[i].samples);
            EXPECT_NEAR(a.streams[i].duration, b.streams[i].duration, 0.001);
            EXPECT_EQ(b.streams[i].decode_errors, 0);
        }
        EXPECT_NEAR(a.duration, b.duration, 0.001);
        const media::StreamInfo *videoA = a.First("video");
        const media::StreamInfo *videoB = b.First("video");
        ASSERT_TRUE(videoA && videoB);
        EXPECT_EQ(SourceFrames(*videoA), SourceFrames(*videoB));
    }
}

// A segment as a run of its own encodes it: `frames` frames of H.264 from
// the input's start, timestamps from 0, in an MP4.
std::string EncodeSegment(const support::TempFolder &folder, const std::string &name, int frames,
                          const std::string &profile = "main")
{
    const std::string path = folder / name;
    const EngineRunResult run =
        RunEngine({".", "-i", media::MediaPath(media::kLongVideoMkv), "-an", "-r", "25", "-vcodec", "h264",
                   "-profile:v", profile, "-pix_fmt", "yuv420p", "-frames:v", std::to_string(frames), path});
    EXPECT_EQ(run.code, 0) << run.reason;
    return path;
}

TEST(SegmentJoin, LaysEachSegmentAfterTheOneBefore)
{
    ASSERT_TRUE(media::RequireMedia(media::kLongVideoMkv));
    support::TempFolder folder("join");
    // All start at 0: laid end to end they make one stream of 24 frames
    // that plays one after the other. The last, of one frame, is decoded
    // without delay; its decoding time still follows on.
    const std::vector<EncodedSegment> segments = {{EncodeSegment(folder, "a.mp4", 12), 12},
                                                  {EncodeSegment(folder, "b.mp4", 11), 11},
                                                  {EncodeSegment(folder, "c.mp4", 1), -1}};
    const std::string joined = folder / "joined.mp4";
    const JoinOutcome outcome = JoinVideoSegments(segments, "", joined, folder.path());
    ASSERT_FALSE(outcome.mismatch) << outcome.problem.reason;
    ASSERT_FALSE(outcome.problem) << outcome.problem.reason;
    EXPECT_EQ(outcome.frames, 24);

    const media::MediaInfo info = media::ProbeFile(joined);
    ASSERT_TRUE(info.opened);
    ASSERT_EQ(info.streams.size(), 1u);
    const media::StreamInfo &video = info.streams[0];
    EXPECT_EQ(video.frames, 24);
    EXPECT_EQ(video.decode_errors, 0);
    EXPECT_NEAR(video.duration, 24 * 0.04, 0.001);
    EXPECT_EQ(video.avg_frame_rate.num, 25);
    EXPECT_EQ(video.avg_frame_rate.den, 1);
    // The frames of each, one after the other.
    std::vector<int> expected;
    for (const EncodedSegment &segment : segments) {
        const std::vector<int> own = SourceFrames(media::ProbeFile(segment.path).streams.at(0));
        expected.insert(expected.end(), own.begin(), own.end());
    }
    EXPECT_EQ(SourceFrames(video), expected);
}

TEST(SegmentJoin, RefusesSegmentsThatCannotMakeOneStream)
{
    ASSERT_TRUE(media::RequireMedia(media::kLongVideoMkv));
    support::TempFolder folder("join");
    const std::string main = EncodeSegment(folder, "main.mp4", 10);
    const std::string high = EncodeSegment(folder, "high.mp4", 10, "high");
    const std::string audio = folder / "audio.mp4";
    ASSERT_EQ(RunEngine({".", "-i", media::MediaPath(media::kLongVideoMkv), "-vn", "-acodec", "aac", audio}).code, 0);
    struct Case {
        const char *name;
        std::vector<EncodedSegment> segments;
        std::string audio;
        const char *why; // a piece of the reason
    };
    const Case cases[] = {
        {"other parameter sets", {{main, 10}, {high, -1}}, "", "SPS/PPS"},
        {"fewer frames than planned", {{main, 11}, {main, -1}}, "", "holds 10 frames instead of 11"},
        {"no picture in the first segment", {{audio, 10}, {main, -1}}, "", "segment 0 does not hold one H.264"},
        {"frames after a segment that ended early",
         {{main, 11}, {audio, 10}, {main, -1}},
         "",
         "segment 0 holds 10 frames instead of 11"},
        {"a segment where the audio belongs", {{main, 10}, {main, -1}}, main, "holds no audio stream"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string joined = folder / "joined.mp4";
        const JoinOutcome outcome = JoinVideoSegments(c.segments, c.audio, joined, folder.path());
        EXPECT_TRUE(outcome.mismatch);
        EXPECT_FALSE(outcome.problem);
        EXPECT_NE(outcome.problem.reason.find(c.why), std::string::npos) << outcome.problem.reason;
    }
    // Where the input's video ends early, the segments after hold no
    // picture (the sound goes on): they add nothing, and that is no fault.
    const JoinOutcome tail =
        JoinVideoSegments({{main, 12}, {audio, 12}, {audio, -1}}, audio, folder / "tail.mp4", folder.path());
    EXPECT_FALSE(tail.mismatch) << tail.problem.reason;
    EXPECT_EQ(tail.frames, 10);
}

} // namespace
