// Encoding and frame-rate control on generated inputs: halving and
// stretching frame rates, the first frame's gap, -frames and -t limits and
// forced key frames, checked on the files the engine writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <unistd.h>

#include "engine/logging.h"
#include "engine/stages.h"
#include "support/log_capture.h"
#include "support/media.h"
#include "support/temp_folder.h"

namespace {

// Runs the engine in this process (on run, when given, to look at it
// afterwards) and keeps every line it logs, at any level.
int RunLogged(const std::vector<std::string> &args, std::string *log, EngineRunState *run = nullptr)
{
    support::LogCapture capture(AV_LOG_TRACE);
    std::vector<std::string> full{"velmora-engine", "-y"};
    full.insert(full.end(), args.begin(), args.end());
    const int code = run ? RunEngine(*run, full, EngineRunOptions{}).code : RunEngine(full, false).code;
    *log = support::LogCapture::Text();
    return code;
}

using TempDir = support::TempFolder;

struct VideoPacket {
    int64_t pts; // microseconds
    bool key;
};

// The video packets of a file in presentation order.
std::vector<VideoPacket> ReadVideoPackets(const std::string &path)
{
    std::vector<VideoPacket> packets;
    AVFormatContext *ic = nullptr;
    if (avformat_open_input(&ic, path.c_str(), nullptr, nullptr) < 0) return packets;
    const InputFormatPtr owner(ic);
    if (avformat_find_stream_info(ic, nullptr) < 0) return packets;
    const int index = av_find_best_stream(ic, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (index < 0) return packets;
    const AVRational tb = ic->streams[index]->time_base;
    PacketPtr pkt(av_packet_alloc());
    while (av_read_frame(ic, pkt.get()) >= 0) {
        if (pkt->stream_index == index) {
            packets.push_back({av_rescale_q(pkt->pts, tb, AV_TIME_BASE_Q), (pkt->flags & AV_PKT_FLAG_KEY) != 0});
        }
        av_packet_unref(pkt.get());
    }
    std::sort(packets.begin(), packets.end(), [](const VideoPacket &a, const VideoPacket &b) { return a.pts < b.pts; });
    return packets;
}

// The generated source frame each decoded picture shows: the first index at
// or after the previous one whose level matches (levels repeat every 55).
std::vector<int> SourceFrames(const std::vector<int> &luma)
{
    std::vector<int> indices;
    int from = 0;
    for (const int level : luma) {
        int found = -1;
        for (int i = from; i < from + 55; i++) {
            if (std::abs(media::FixtureLuma(i) - level) <= 3) {
                found = i;
                break;
            }
        }
        indices.push_back(found);
        if (found >= 0) from = found;
    }
    return indices;
}

struct Outcome {
    std::string log;
    std::vector<VideoPacket> packets;
    std::vector<int> sources; // source frame per output frame, in order
    media::MediaInfo info;
};

struct Row {
    const char *name;
    const char *fixture;
    std::vector<std::string> input_options;  // before -i
    std::vector<std::string> output_options; // before the output name
    const char *output;
    int frames = -1; // expected video frames (-1: not checked)
    int dup = -1;    // expected DupFrames (-1: not checked)
    int drop = -1;   // expected DropFrames (-1: not checked)
    std::function<void(const Outcome &)> check = nullptr;
};

std::vector<int> Range(int first, int last, int step = 1)
{
    std::vector<int> v;
    for (int i = first; i <= last; i += step) v.push_back(i);
    return v;
}

std::vector<int64_t> KeyTimes(const std::vector<VideoPacket> &packets)
{
    std::vector<int64_t> keys;
    for (const VideoPacket &p : packets) {
        if (p.key) keys.push_back(p.pts - packets.front().pts);
    }
    return keys;
}

} // namespace

TEST(FrameRateControl, GeneratedInputs)
{
    for (const char *name : {media::kFps50Mp4, media::kFps10Mp4, media::kVideoOnlyMp4, media::kAudioWav}) {
        ASSERT_TRUE(media::RequireMedia(name));
    }
    TempDir dir;

    // A single-stream input whose only frame run starts at 1 s.
    std::string log;
    ASSERT_EQ(RunLogged({"-i", media::MediaPath(media::kVideoOnlyMp4), "-c", "copy", "-output_ts_offset", "1",
                         dir / "late.mkv"},
                        &log),
              0)
        << log;

    const std::vector<std::string> h264{"-r", "25", "-c:v", "h264", "-pix_fmt", "yuv420p"};
    auto with = [&](std::vector<std::string> extra) {
        std::vector<std::string> all = h264;
        all.insert(all.end(), extra.begin(), extra.end());
        return all;
    };
    const std::string late = dir / "late.mkv";

    const Row rows[] = {
        // Every other frame goes once the first four have filled the slots
        // they lag behind; each drop is counted and logged.
        {"50 fps into 25 fps drops every other frame",
         media::kFps50Mp4,
         {},
         with({"-an"}),
         "half.mp4",
         52,
         0,
         48,
         [](const Outcome &o) {
             std::vector<int> expected = Range(0, 3);
             for (int i : Range(5, 99, 2)) expected.push_back(i);
             EXPECT_EQ(o.sources, expected);
             size_t logged = 0;
             for (size_t at = 0; (at = o.log.find("*** dropping frame ", at)) != std::string::npos; at++) logged++;
             EXPECT_EQ(logged, 48u);
         }},
        // Each 10 fps frame fills two or three 25 fps slots (as under the
        // converter's scale filter, the slot is the output's 1/25 s): a late
        // frame first repeats the previous one, and the end of the stream
        // repeats the last frame as often as the recent frames were.
        {"10 fps into 25 fps repeats frames",
         media::kFps10Mp4,
         {},
         with({"-an", "-vf", "null"}),
         "stretch.mp4",
         50,
         30,
         0,
         [](const Outcome &o) {
             std::vector<int> expected{0};
             for (int k = 0; k < 10; k++) {
                 if (k) expected.insert(expected.end(), {2 * k, 2 * k});
                 expected.insert(expected.end(), {2 * k, 2 * k + 1, 2 * k + 1});
             }
             expected.push_back(19);
             EXPECT_EQ(o.sources, expected);
             EXPECT_NE(o.log.find("*** 2 dup!\n"), std::string::npos);
         }},
        // The limit holds even where the last frame would be repeated.
        // Without a filter the frame's own duration (2.5 slots, rounded to
        // 2) is the slot length: frame 0 twice, frame 1 three times, ...
        {"-frames:v clamps the repeats",
         media::kFps10Mp4,
         {},
         with({"-an", "-frames:v", "7"}),
         "seven.mp4",
         7,
         -1,
         -1,
         [](const Outcome &o) {
             EXPECT_EQ(o.sources, (std::vector<int>{0, 0, 1, 1, 1, 2, 2}));
         }},
        // An input shifted by -itsoffset: the output starts at zero and the
        // first frame fills the second in front of it.
        {"an input offset repeats the first frame",
         media::kVideoOnlyMp4,
         {"-itsoffset", "1"},
         h264,
         "offset.mp4",
         75,
         25,
         0,
         [](const Outcome &o) {
             ASSERT_EQ(o.sources.size(), 75u);
             EXPECT_EQ(std::count(o.sources.begin(), o.sources.end(), 0), 26);
             EXPECT_EQ(o.packets.front().pts, 0);
         }},
        // One stream with its timestamps kept: nothing is put in front.
        {"a single late stream is not padded",
         late.c_str(),
         {"-copyts"},
         h264,
         "late.mp4",
         50,
         0,
         0,
         [](const Outcome &o) {
             EXPECT_NE(o.log.find("Not duplicating 25 initial frames\n"), std::string::npos) << o.log;
             EXPECT_EQ(o.sources, Range(0, 49));
         }},
        {"forced key frames at listed times",
         media::kVideoOnlyMp4,
         {},
         with({"-force_key_frames", "0,1", "-x264-params", "keyint=1000:scenecut=0"}),
         "keys.mp4",
         50,
         -1,
         -1,
         [](const Outcome &o) {
             EXPECT_EQ(KeyTimes(o.packets), (std::vector<int64_t>{0, 1000000}));
         }},
        // Every half second from the first frame on (0.5 s falls between
        // two 25 fps frames: the next one, at 0.52 s, is forced).
        {"forced key frames by expression",
         media::kVideoOnlyMp4,
         {},
         with({"-force_key_frames", "expr:gte(t,n_forced*0.5)", "-x264-params", "keyint=1000:scenecut=0"}),
         "keys_expr.mp4",
         50,
         -1,
         -1,
         [](const Outcome &o) {
             EXPECT_EQ(KeyTimes(o.packets), (std::vector<int64_t>{0, 520000, 1000000, 1520000}));
         }},
        // The audio stops at its first frame that starts at or after 1 s.
        {"-t on audio",
         media::kAudioWav,
         {},
         {"-t", "1", "-c:a", "aac"},
         "short.m4a",
         -1,
         -1,
         -1,
         [](const Outcome &o) {
             const media::StreamInfo *a = o.info.First("audio");
             ASSERT_NE(a, nullptr);
             EXPECT_GE(o.info.duration, 1.0 - 1e-3);
             EXPECT_LE(o.info.duration, 1.0 + 1024.0 / 44100 + 1e-3);
         }},
    };

    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> args = row.input_options;
        const std::string input =
            std::string(row.fixture).find('/') == std::string::npos ? media::MediaPath(row.fixture) : row.fixture;
        args.insert(args.end(), {"-i", input});
        args.insert(args.end(), row.output_options.begin(), row.output_options.end());
        const std::string output = dir / row.output;
        args.push_back(output);

        Outcome outcome;
        EngineRunState run;
        const int code = RunLogged(args, &outcome.log, &run);
        ASSERT_EQ(code, 0) << outcome.log;
        if (row.dup >= 0) {
            EXPECT_EQ(run.DupFrames, row.dup);
        }
        if (row.drop >= 0) {
            EXPECT_EQ(run.DropFrames, row.drop);
        }

        outcome.info = media::ProbeFile(output);
        ASSERT_TRUE(outcome.info.opened) << outcome.info.error;
        if (const media::StreamInfo *v = outcome.info.First("video")) {
            EXPECT_EQ(v->decode_errors, 0);
            outcome.sources = SourceFrames(v->luma);
            outcome.packets = ReadVideoPackets(output);
            // Constant rate: one picture every 40 ms.
            for (size_t i = 1; i < outcome.packets.size(); i++) {
                ASSERT_EQ(outcome.packets[i].pts - outcome.packets[i - 1].pts, 40000) << "packet " << i;
            }
        }
        if (row.frames >= 0) {
            EXPECT_EQ(static_cast<int>(outcome.packets.size()), row.frames);
        }
        if (row.check) row.check(outcome);
    }
}

// The console's "d" key sets the encoders' debug flags. An encoder on a
// thread of its own gets them with its next frame, on that thread, never
// from the loop while it encodes; one on the loop's thread gets them at once.
TEST(EncoderThread, DebugFlagsReachTheEncoderOnItsOwnThread)
{
    const AVCodec *codec = avcodec_find_encoder(AV_CODEC_ID_MPEG4);
    ASSERT_NE(codec, nullptr);
    support::LogCapture quiet(AV_LOG_QUIET);
    for (const bool pipelined : {true, false}) {
        SCOPED_TRACE(pipelined ? "own thread" : "loop's thread");
        EngineRunState run;
        run.Pipelined = pipelined;
        NewOutputFileRecord(run);
        OutputStream *ost = NewOutputStreamRecord(run);
        ost->encoder_ctx.reset(avcodec_alloc_context3(codec));
        AVCodecContext *enc = ost->encoder_ctx.get();
        enc->width = 64;
        enc->height = 64;
        enc->pix_fmt = AV_PIX_FMT_YUV420P;
        enc->time_base = AVRational{1, 25};
        ASSERT_GE(avcodec_open2(enc, codec, nullptr), 0);
        ASSERT_EQ(UseEncoderThread(run, ost), pipelined);

        SetEncoderDebug(ost, FF_DEBUG_PICT_INFO);
        EXPECT_EQ(enc->debug, pipelined ? 0 : FF_DEBUG_PICT_INFO);
        if (!pipelined) continue;

        FramePtr frame(av_frame_alloc());
        frame->format = AV_PIX_FMT_YUV420P;
        frame->width = 64;
        frame->height = 64;
        ASSERT_GE(av_frame_get_buffer(frame.get(), 0), 0);
        ASSERT_GE(av_frame_make_writable(frame.get()), 0);
        for (int plane = 0; plane < 3; plane++)
            std::fill_n(frame->data[plane], frame->linesize[plane] * (plane ? 32 : 64), uint8_t{128});
        frame->pts = 0;
        std::vector<PacketPtr> packets;
        size_t count = 0;
        ASSERT_EQ(EncodeOnThread(run, ost, frame.get(), packets, &count), 0);
        // The end of the stream waits until the thread encoded everything.
        ASSERT_EQ(EncodeOnThread(run, ost, nullptr, packets, &count), 0);
        EXPECT_EQ(enc->debug, FF_DEBUG_PICT_INFO);
        EXPECT_FALSE(ost->pending_debug.has_value());
    }
}
