// velmora-democlip OUT.mkv: writes a short demo clip to try the converter
// with: 3 s of 320x240 video at 25 fps (a bar sweeping over a gradient) and a
// 440 Hz stereo tone, in Matroska. Exit status 0 on success, 1 on failure.
#include <cmath>
#include <cstdio>

#include "engine/libav.h"

namespace {

constexpr int kWidth = 320, kHeight = 240, kFps = 25, kSeconds = 3, kRate = 44100;

// One encoder and the output stream it feeds. The muxer owns the stream, so the plain pointer is
// valid only as long as the muxer lives.
struct Track {
    CodecContextPtr codec;
    AVStream *stream = nullptr;
};

// Returns false in all cases, so a caller can report and give up in one return statement.
bool Fail(const char *what, int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    std::fprintf(stderr, "velmora-democlip: %s: %s\n", what, text);
    return false;
}

// Settings must be in place before avcodec_open2, hence the configure callback between allocation
// and opening. The stream's parameters are copied after opening, when the encoder has filled in
// its own data.
bool Open(AVFormatContext *muxer, Track &track, const AVCodec *codec, void (*configure)(AVCodecContext *))
{
    track.codec.reset(avcodec_alloc_context3(codec));
    if (!track.codec) return Fail("encoder context", AVERROR(ENOMEM));
    configure(track.codec.get());
    // Such containers store the codec headers once in the file header; the encoder has to know
    // this before it is opened.
    if (muxer->oformat->flags & AVFMT_GLOBALHEADER) track.codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    int ret = avcodec_open2(track.codec.get(), codec, nullptr);
    if (ret < 0) return Fail(codec->name, ret);
    track.stream = avformat_new_stream(muxer, nullptr);
    if (!track.stream) return Fail("stream", AVERROR(ENOMEM));
    track.stream->time_base = track.codec->time_base;
    ret = avcodec_parameters_from_context(track.stream->codecpar, track.codec.get());
    return ret < 0 ? Fail("stream parameters", ret) : true;
}

// Sends one frame (null: drain) and writes every packet that comes out.
bool Encode(AVFormatContext *muxer, Track &track, AVFrame *frame, AVPacket *packet)
{
    int ret = avcodec_send_frame(track.codec.get(), frame);
    if (ret < 0) return Fail("encode", ret);
    while ((ret = avcodec_receive_packet(track.codec.get(), packet)) >= 0) {
        // The muxer may choose another stream time base when it writes the header. With a base of
        // 1 ms, video time 3 in units of 1/25 s becomes 120.
        av_packet_rescale_ts(packet, track.codec->time_base, track.stream->time_base);
        packet->stream_index = track.stream->index;
        // Takes over the packet's data and leaves the packet blank, so the same one serves the
        // next receive.
        ret = av_interleaved_write_frame(muxer, packet);
        if (ret < 0) return Fail("write", ret);
    }
    // EAGAIN means the encoder wants another frame, EOF that it is fully drained; both are normal
    // ends of the loop.
    return ret == AVERROR(EAGAIN) || ret == AVERROR_EOF ? true : Fail("encode", ret);
}

bool Write(const char *path)
{
    AVFormatContext *raw = nullptr;
    int ret = avformat_alloc_output_context2(&raw, nullptr, "matroska", path);
    if (ret < 0) return Fail(path, ret);
    OutputFormatPtr muxer(raw);

    // Prefers libx264 and falls back to MPEG-4 where the library has no such encoder.
    const AVCodec *videoCodec = avcodec_find_encoder_by_name("libx264");
    if (!videoCodec) videoCodec = avcodec_find_encoder(AV_CODEC_ID_MPEG4);
    const AVCodec *audioCodec = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (!videoCodec || !audioCodec) return Fail("no video or audio encoder", AVERROR_ENCODER_NOT_FOUND);

    Track video, audio;
    if (!Open(muxer.get(), video, videoCodec, [](AVCodecContext *c) {
            c->width = kWidth;
            c->height = kHeight;
            c->pix_fmt = AV_PIX_FMT_YUV420P;
            // One tick per frame, so a frame's index is its timestamp.
            c->time_base = AVRational{1, kFps};
            c->framerate = AVRational{kFps, 1};
            c->gop_size = kFps;
            c->bit_rate = 400000;
        }))
        return false;
    if (!Open(muxer.get(), audio, audioCodec, [](AVCodecContext *c) {
            c->sample_fmt = AV_SAMPLE_FMT_FLTP;
            c->sample_rate = kRate;
            // One tick per sample, so the running sample count is the timestamp.
            c->time_base = AVRational{1, kRate};
            c->bit_rate = 128000;
            av_channel_layout_default(&c->ch_layout, 2);
        }))
        return false;

    ret = avio_open(&muxer->pb, path, AVIO_FLAG_WRITE);
    if (ret < 0) return Fail(path, ret);
    ret = avformat_write_header(muxer.get(), nullptr);
    if (ret < 0) return Fail("header", ret);

    FramePtr frame(av_frame_alloc());
    PacketPtr packet(av_packet_alloc());
    if (!frame || !packet) return Fail("frame", AVERROR(ENOMEM));

    const int frames = kFps * kSeconds;
    // An encoder with a fixed frame size must get that many samples; 0 means it sets no size, and
    // 1024 is used.
    const int samplesPerFrame = audio.codec->frame_size > 0 ? audio.codec->frame_size : 1024;
    int64_t samplesDone = 0;
    for (int index = 0; index < frames; index++) {
        // The encoder may still hold the previous picture, so each frame gets a new buffer.
        // Unreferencing also resets the fields, which is why format and size are set again.
        av_frame_unref(frame.get());
        frame->format = AV_PIX_FMT_YUV420P;
        frame->width = kWidth;
        frame->height = kHeight;
        if ((ret = av_frame_get_buffer(frame.get(), 0)) < 0) return Fail("frame", ret);
        // The left edge runs from 0 to 288: index 37 gives 37 * 288 / 74 = 144, and the last, 74,
        // gives 288, where the 32-pixel bar touches the right border.
        const int bar = index * (kWidth - 32) / (frames - 1);
        for (int y = 0; y < kHeight; y++) {
            for (int x = 0; x < kWidth; x++) {
                const bool onBar = x >= bar && x < bar + 32;
                // Brightness grows from 16 in the top row to 16 + 239 * 200 / 240 = 215 in the
                // bottom one, so the bar at 235 stands out everywhere. Rows are linesize apart,
                // which can exceed the width.
                frame->data[0][y * frame->linesize[0] + x] = onBar ? 235 : static_cast<uint8_t>(16 + y * 200 / kHeight);
            }
        }
        // In 4:2:0 the two colour planes have half the width and height; constant values give one
        // tint.
        for (int plane = 1; plane < 3; plane++) {
            for (int y = 0; y < kHeight / 2; y++) {
                for (int x = 0; x < kWidth / 2; x++)
                    frame->data[plane][y * frame->linesize[plane] + x] = plane == 1 ? 96 : 160;
            }
        }
        frame->pts = index;
        if (!Encode(muxer.get(), video, frame.get(), packet.get())) return false;

        // Audio up to the end of this video frame.
        const int64_t audioEnd = static_cast<int64_t>(index + 1) * kRate / kFps;
        // A video frame lasts 44100 / 25 = 1764 samples. With audio frames of 1024, the first
        // round writes two (2048 samples), and the fourth needs only one to get from 6144 past
        // 7056. Audio thus stays less than one audio frame ahead, and the tone may run slightly
        // past the last picture.
        while (samplesDone < audioEnd) {
            av_frame_unref(frame.get());
            frame->format = AV_SAMPLE_FMT_FLTP;
            frame->sample_rate = kRate;
            frame->nb_samples = samplesPerFrame;
            av_channel_layout_default(&frame->ch_layout, 2);
            if ((ret = av_frame_get_buffer(frame.get(), 0)) < 0) return Fail("audio frame", ret);
            for (int i = 0; i < samplesPerFrame; i++) {
                // The phase comes from the absolute sample number, so the wave continues without a
                // jump between frames. The format is planar: each channel has its own data plane.
                const float value = 0.3f * std::sin(2.0 * M_PI * 440.0 * static_cast<double>(samplesDone + i) / kRate);
                reinterpret_cast<float *>(frame->data[0])[i] = value;
                reinterpret_cast<float *>(frame->data[1])[i] = value;
            }
            frame->pts = samplesDone;
            samplesDone += samplesPerFrame;
            if (!Encode(muxer.get(), audio, frame.get(), packet.get())) return false;
        }
    }
    // Encoders can hold back packets; draining both must come before the trailer, which finishes
    // the file.
    if (!Encode(muxer.get(), video, nullptr, packet.get()) || !Encode(muxer.get(), audio, nullptr, packet.get()))
        return false;
    ret = av_write_trailer(muxer.get());
    if (ret < 0) return Fail("trailer", ret);
    // Closed explicitly so that an error in the last flush still counts as failure.
    ret = avio_closep(&muxer->pb);
    return ret < 0 ? Fail(path, ret) : true;
}

} // namespace

int main(int argc, char **argv)
{
    // A wrong argument count exits with 2 before any file is touched.
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUT.mkv\n", argc > 0 ? argv[0] : "velmora-democlip");
        return 2;
    }
    av_log_set_level(AV_LOG_WARNING); // the encoders' statistics are noise here
    if (!Write(argv[1])) {
        std::remove(argv[1]); // never leave half a clip behind
        return 1;
    }
    return 0;
}
