// The timeline of a result, read with the libraries.
#include "support/timeline.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace media {

namespace {

// The libav release functions take the address of a pointer and null it; each deleter passes its
// own parameter, which unique_ptr no longer needs.
struct InputDeleter {
    void operator()(AVFormatContext *c) const { avformat_close_input(&c); }
};
struct DecoderDeleter {
    void operator()(AVCodecContext *c) const { avcodec_free_context(&c); }
};
struct PacketDeleter {
    void operator()(AVPacket *p) const { av_packet_free(&p); }
};
struct FrameDeleter {
    void operator()(AVFrame *f) const { av_frame_free(&f); }
};

// Null when there is no decoder for the stream or it does not open; ReadTimeline still counts such
// a stream's packets but decodes none of them.
std::unique_ptr<AVCodecContext, DecoderDeleter> OpenDecoder(const AVStream *st)
{
    const AVCodec *codec = avcodec_find_decoder(st->codecpar->codec_id);
    std::unique_ptr<AVCodecContext, DecoderDeleter> dec(avcodec_alloc_context3(codec));
    if (!codec || !dec || avcodec_parameters_to_context(dec.get(), st->codecpar) < 0) return nullptr;
    dec->pkt_timebase = st->time_base;
    if (avcodec_open2(dec.get(), codec, nullptr) < 0) return nullptr;
    return dec;
}

// A decoded frame of the result, into the timeline.
void Take(Timeline &t, const AVStream *st, const AVFrame *frame, double after)
{
    const double tb = av_q2d(st->time_base);
    const int64_t at = frame->best_effort_timestamp;
    if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
        // A picture without a timestamp is entered as -1 rather than left out, so that times and
        // luma stay index for index in step.
        t.times.push_back(at == AV_NOPTS_VALUE ? -1 : static_cast<double>(at) * tb);
        // The middle pixel of the first plane: for 640x360 it is row 180, column 320. Rows are
        // linesize bytes apart, which can be more than the width.
        t.luma.push_back(frame->data[0][(frame->height / 2) * frame->linesize[0] + frame->width / 2]);
        return;
    }
    t.sound += static_cast<double>(frame->nb_samples) / frame->sample_rate;
    // The search stops for good at the first silence found, while the sound length above is still
    // summed for later frames.
    if (frame->format != AV_SAMPLE_FMT_FLTP || at == AV_NOPTS_VALUE || t.silence >= 0) return;
    const auto *samples = reinterpret_cast<const float *>(frame->data[0]);
    // Windows of 10 ms: at 48000 Hz that is 480 samples, so a frame of 1024 has two windows and
    // its last 64 samples are not looked at. Only the first channel's plane is measured.
    const int window = frame->sample_rate / 100;
    for (int w = 0; w + window <= frame->nb_samples; w += window) {
        const double time = static_cast<double>(at) * tb + static_cast<double>(w) / frame->sample_rate;
        double sum = 0;
        for (int i = w; i < w + window; i++) sum += double(samples[i]) * samples[i];
        if (time >= after && std::sqrt(sum / window) < 0.01) {
            t.silence = time;
            return;
        }
    }
}

// Whether an H.264 packet holds an IDR picture's slice: its NAL units are
// length-prefixed (MP4) when the stream's extradata is an avcC record, else
// they follow start codes.
bool IsIdrPacket(const AVStream *st, const AVPacket *pkt)
{
    if (st->codecpar->codec_id != AV_CODEC_ID_H264) return false;
    const uint8_t *data = pkt->data;
    const auto size = static_cast<size_t>(pkt->size);
    const uint8_t *extra = st->codecpar->extradata;
    if (extra && st->codecpar->extradata_size > 4 && extra[0] == 1) {
        // The low two bits of this byte hold the length field's size less one: 0xFF gives 3 + 1 =
        // 4 bytes.
        const size_t length_size = (extra[4] & 3u) + 1;
        for (size_t at = 0; at + length_size < size;) {
            size_t length = 0;
            // Big-endian: the bytes 00 00 01 2C make 300, and the next unit then starts 4 + 300
            // bytes further on.
            for (size_t i = 0; i < length_size; i++) length = length << 8 | data[at + i];
            // The low five bits of a unit's first byte are its type: 0x65 gives 5, an IDR slice,
            // while 0x67 gives 7, a parameter set, and is passed over.
            if ((data[at + length_size] & 0x1f) == 5) return true;
            at += length_size + length;
        }
        return false;
    }
    // Looking for the three-byte start code also finds the four-byte one, whose last three bytes
    // are the same.
    for (size_t at = 0; at + 3 < size; at++) {
        if (data[at] == 0 && data[at + 1] == 0 && data[at + 2] == 1 && (data[at + 3] & 0x1f) == 5) return true;
    }
    return false;
}

} // namespace

// The first picture at or after the given time whose middle pixel is within 3 of level, so 100
// accepts 97 to 103, which leaves room for coding loss. -1 when none fits.
double Timeline::PictureTime(int level, double after) const
{
    for (size_t i = 0; i < times.size(); i++) {
        if (times[i] >= after && std::abs(luma[i] - level) <= 3) return times[i];
    }
    return -1;
}

Timeline ReadTimeline(const std::string &path, double after)
{
    Timeline t;
    AVFormatContext *raw = nullptr;
    if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0) {
        t.error = "cannot open " + path;
        return t;
    }
    std::unique_ptr<AVFormatContext, InputDeleter> in(raw);
    // Noted in error, but reading goes on, so the other fields can be filled even when error is
    // set.
    if (avformat_find_stream_info(in.get(), nullptr) < 0) t.error = "no stream information";
    t.duration = in->duration == AV_NOPTS_VALUE ? 0 : static_cast<double>(in->duration) / AV_TIME_BASE;
    std::vector<std::unique_ptr<AVCodecContext, DecoderDeleter>> decoders;
    // One entry per stream, null ones included, so that a packet's stream index also finds its
    // decoder.
    for (unsigned i = 0; i < in->nb_streams; i++) decoders.push_back(OpenDecoder(in->streams[i]));
    std::unique_ptr<AVPacket, PacketDeleter> pkt(av_packet_alloc());
    std::unique_ptr<AVFrame, FrameDeleter> frame(av_frame_alloc());
    int64_t last_audio = AV_NOPTS_VALUE;
    std::vector<std::pair<int64_t, bool>> pictures; // each video packet's time and whether it is an IDR picture
    auto drain = [&](unsigned index) {
        // Goes on until the decoder wants more input or is at its end; one packet can yield no
        // frame or several.
        while (avcodec_receive_frame(decoders[index].get(), frame.get()) >= 0) {
            Take(t, in->streams[index], frame.get(), after);
            av_frame_unref(frame.get());
        }
    };
    while (av_read_frame(in.get(), pkt.get()) >= 0) {
        const auto index = static_cast<unsigned>(pkt->stream_index);
        const AVStream *st = in->streams[index];
        const double tb = av_q2d(st->time_base);
        if (st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
            const int64_t samples =
                av_rescale_q(pkt->duration, st->time_base, AVRational{1, st->codecpar->sample_rate});
            // Takes in the previous packet's length before last_frame is overwritten, so the final
            // packet never counts towards longest_frame. A shorter last frame can thus be told
            // from the full ones before it.
            t.longest_frame = std::max(t.longest_frame, t.last_frame);
            t.last_frame = samples;
            // Consecutive packets should start one frame apart, give or take a sample for
            // rounding. With 1024-sample frames and a time base of 1/48000, a step of 1024 passes
            // and one of 2048 is counted.
            if (last_audio != AV_NOPTS_VALUE && std::llabs(av_rescale_q(pkt->pts - last_audio, st->time_base,
                                                                        AVRational{1, st->codecpar->sample_rate}) -
                                                           st->codecpar->frame_size) > 1) {
                t.steps_off++;
            }
            last_audio = pkt->pts;
            t.audio_frames++;
            t.audio_end = std::max(t.audio_end, static_cast<double>(pkt->pts + pkt->duration) * tb);
        } else if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
            // A maximum, because video packets come in decoding order and the last one read need
            // not be the last one shown.
            t.video_end = std::max(t.video_end, static_cast<double>(pkt->pts + pkt->duration) * tb);
            pictures.emplace_back(pkt->pts, IsIdrPacket(st, pkt.get()));
        }
        if (decoders[index] && avcodec_send_packet(decoders[index].get(), pkt.get()) >= 0) drain(index);
        av_packet_unref(pkt.get());
    }
    for (unsigned i = 0; i < in->nb_streams; i++) {
        if (!decoders[i]) continue;
        // A null packet starts the flush: decoders hold frames back for reordering, and without
        // this the last pictures would be missing from the timeline.
        avcodec_send_packet(decoders[i].get(), nullptr);
        drain(i);
    }
    // From decoding order to display order: packets timed 0, 3, 1, 2 become 0, 1, 2, 3, so idr
    // follows the pictures as shown.
    std::sort(pictures.begin(), pictures.end());
    for (const auto &picture : pictures) t.idr.push_back(picture.second);
    return t;
}

} // namespace media
