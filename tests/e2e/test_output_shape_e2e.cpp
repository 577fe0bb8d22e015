// What an output holds when options shape it: the channel count of -ac,
// and where -shortest ends the streams.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>

#include "e2e/run_engine.h"
#include "support/media.h"

namespace {

namespace fs = std::filesystem;

// -ac gives the count asked for or ends with a reason, never another count:
// a count without a standard layout becomes a layout of that many
// unspecified channels where the encoder takes one.
TEST(ChannelCountE2E, AskedCountOrAReason)
{
    ASSERT_TRUE(media::RequireMedia(media::kAudio51M4a));
    const std::string input = media::MediaPath(media::kAudio51M4a);
    struct Row {
        const char *count;
        const char *encoder;
        const char *output;
        int channels;        // 0: the run fails
        const char *message; // of a failed run
    };
    const Row rows[] = {
        {"2", "aac", "out.m4a", 2, nullptr},
        {"8", "aac", "out.m4a", 8, nullptr},
        {"9", "aac", "out.m4a", 0, "the encoder aac takes no layout of 9 channels without a standard layout"},
        {"100", "aac", "out.m4a", 0, "100 channels are more than the 64 that can be routed"},
        {"9", "ac3", "out.ac3", 0, "9 channels have no standard layout, and the encoder ac3 takes no layout"},
        {"9", "pcm_s16le", "out.wav", 9, nullptr},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.encoder) + " -ac " + row.count);
        e2e::TempFolder dir;
        const e2e::RunResult run =
            e2e::RunEngineProcess({"-i", input, "-ac", row.count, "-c:a", row.encoder, row.output}, dir.path());
        if (!row.channels) {
            EXPECT_EQ(run.code, 1) << run.log;
            EXPECT_NE(run.log.find(row.message), std::string::npos) << run.log;
            EXPECT_FALSE(fs::exists(dir / row.output));
            continue;
        }
        ASSERT_EQ(run.code, 0) << run.log;
        const media::MediaInfo out = media::ProbeFile(dir / row.output);
        ASSERT_TRUE(out.opened) << out.error;
        const media::StreamInfo *audio = out.First("audio");
        ASSERT_NE(audio, nullptr);
        EXPECT_EQ(audio->channels, row.channels);
        EXPECT_EQ(audio->decode_errors, 0);
        EXPECT_GT(audio->samples, 0);
    }
}

// -shortest ends every stream at the end of the shortest one, also when
// both come from one file (whose end is the end of the longest): encoded,
// copied, one of each, and with -apad, which would make the sound endless.
TEST(ShortestE2E, OneFileEndsWithItsShortestStream)
{
    ASSERT_TRUE(media::RequireMedia(media::kAudioOutlastsVideoMkv));
    const std::string input = media::MediaPath(media::kAudioOutlastsVideoMkv);
    struct Row {
        std::vector<std::string> options;
        const char *output;
    };
    const Row rows[] = {
        {{"-c:v", "libx264", "-c:a", "aac"}, "out.mp4"},
        {{"-c", "copy"}, "out.mkv"},
        {{"-c:v", "libx264", "-c:a", "copy"}, "out.mkv"},
        {{"-c:v", "libx264", "-c:a", "aac", "-apad", ""}, "out.mp4"},
    };
    for (const Row &row : rows) {
        std::string name;
        for (const std::string &word : row.options) name += word + " ";
        SCOPED_TRACE(name + row.output);
        e2e::TempFolder dir;
        std::vector<std::string> args = {"-i", input, "-shortest"};
        args.insert(args.end(), row.options.begin(), row.options.end());
        args.push_back(row.output);
        const e2e::RunResult run = e2e::RunEngineProcess(args, dir.path());
        ASSERT_EQ(run.code, 0) << run.log;
        const auto streams = e2e::ReadPackets(dir / row.output);
        const e2e::StreamPackets *video = e2e::FirstOfType(streams, AVMEDIA_TYPE_VIDEO);
        const e2e::StreamPackets *audio = e2e::FirstOfType(streams, AVMEDIA_TYPE_AUDIO);
        ASSERT_TRUE(video && audio);
        ASSERT_FALSE(video->packets.empty() || audio->packets.empty());
        auto last = [](const e2e::StreamPackets &s) {
            int64_t end = INT64_MIN;
            for (const e2e::PacketInfo &p : s.packets) end = std::max(end, p.pts);
            return end;
        };
        // The 3 s of video stay whole; the sound ends with them (one audio
        // frame of 23 ms may reach past the last picture's 40 ms).
        const int64_t video_end = last(*video) + 40000;
        EXPECT_NEAR(static_cast<double>(video_end), 3.0e6, 0.1e6);
        EXPECT_LE(last(*audio), video_end);
        EXPECT_GE(last(*audio), video_end - 100000);
    }
}

} // namespace
