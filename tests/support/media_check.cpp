// Helpers that tests use to inspect media files with the libraries.
#include "support/media.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/pixdesc.h>
}

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

namespace media {

namespace {

// The libraries' free functions take the address of a pointer and set it to null. Here that is the
// deleter's own copy, which is enough because unique_ptr drops its pointer itself.
struct InputDel {
    void operator()(AVFormatContext *c) const { avformat_close_input(&c); }
};
struct CodecCtxDel {
    void operator()(AVCodecContext *c) const { avcodec_free_context(&c); }
};
struct FrameDel {
    void operator()(AVFrame *f) const { av_frame_free(&f); }
};
struct PacketDel {
    void operator()(AVPacket *p) const { av_packet_free(&p); }
};

std::string ErrText(int err)
{
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(err, buf, sizeof buf);
    return buf;
}

// Luma of the centre pixel on an 8-bit scale, for the planar YUV formats the
// fixtures and the engine produce.
int CentreLuma(const AVFrame *f)
{
    // Gives -1, which no real sample can be, for an unknown format, RGB or a frame without data.
    const AVPixFmtDescriptor *d = av_pix_fmt_desc_get(AVPixelFormat(f->format));
    if (!d || (d->flags & AV_PIX_FMT_FLAG_RGB) || !f->data[0]) return -1;
    // linesize counts bytes, also for formats with two bytes per sample, so the row is found in
    // bytes.
    const uint8_t *row = f->data[0] + ptrdiff_t(f->height / 2) * f->linesize[0];
    const int x = f->width / 2;
    if (d->comp[0].depth > 8) {
        // Deeper samples take two bytes each and are scaled down by a shift: a 10-bit 512 becomes
        // 512 >> 2 = 128.
        uint16_t v;
        std::memcpy(&v, row + 2 * x, 2);
        return v >> (d->comp[0].depth - 8);
    }
    return row[x];
}

// One slot per stream, under the stream's index. A null ctx means the stream's packets are counted
// but not decoded; `info` points into MediaInfo::streams, which must not be resized while a
// Decoder is in use.
struct Decoder {
    std::unique_ptr<AVCodecContext, CodecCtxDel> ctx;
    StreamInfo *info = nullptr;
};

// Takes out every frame the decoder has ready. EAGAIN (it wants more input) and EOF (it is
// drained) are the normal ends and no errors; another failure is counted once and ends the loop.
void Receive(Decoder &dec, AVFrame *frame)
{
    for (;;) {
        const int err = avcodec_receive_frame(dec.ctx.get(), frame);
        if (err == AVERROR(EAGAIN) || err == AVERROR_EOF) return;
        if (err < 0) {
            ++dec.info->decode_errors;
            return;
        }
        ++dec.info->frames;
        // nb_samples is per channel: a stereo frame of 1024 samples adds 1024, not 2048.
        if (dec.ctx->codec_type == AVMEDIA_TYPE_AUDIO)
            dec.info->samples += frame->nb_samples;
        else
            dec.info->luma.push_back(CentreLuma(frame));
        av_frame_unref(frame);
    }
}

} // namespace

std::string MediaPath(const std::string &name)
{
    return std::string(VELMORA_MEDIA_DIR) + "/" + name;
}

bool RequireMedia(const std::string &name)
{
    if (std::filesystem::exists(MediaPath(name))) return true;
    ADD_FAILURE() << "test media " << MediaPath(name) << " missing: run the fixture generator (velmora-fixtures)";
    return false;
}

// The pointer leads into `streams`, so it is valid only as long as this MediaInfo lives and its
// list is unchanged.
const StreamInfo *MediaInfo::First(const std::string &codec_type) const
{
    for (const StreamInfo &s : streams)
        if (s.codec_type == codec_type) return &s;
    return nullptr;
}

// Describes the streams and opens their decoders first, then reads the file once and feeds each
// packet to its stream's decoder. Trouble with a decoder leaves `opened` true and shows up in
// decode_errors only.
MediaInfo ProbeFile(const std::string &path, bool decode)
{
    MediaInfo info;
    AVFormatContext *raw = nullptr;
    int err = avformat_open_input(&raw, path.c_str(), nullptr, nullptr);
    // A failed open has already freed the context, so there is nothing to close; ownership starts
    // with `ic` below.
    if (err < 0) {
        info.error = ErrText(err);
        return info;
    }
    std::unique_ptr<AVFormatContext, InputDel> ic(raw);
    err = avformat_find_stream_info(ic.get(), nullptr);
    if (err < 0) {
        info.error = ErrText(err);
        return info;
    }
    info.opened = true;
    info.format_name = ic->iformat->name;
    // Container durations are in microseconds (2000000 gives 2.0). An unknown one is a negative
    // marker value, which the test turns into 0.
    info.duration = ic->duration > 0 ? double(ic->duration) / AV_TIME_BASE : 0;
    info.bit_rate = ic->bit_rate;
    info.chapters = int(ic->nb_chapters);
    if (const AVDictionaryEntry *t = av_dict_get(ic->metadata, "title", nullptr, 0)) info.title = t->value;

    // Sized once, before the decoders take pointers to the elements.
    info.streams.resize(ic->nb_streams);
    std::vector<Decoder> decoders(ic->nb_streams);
    for (unsigned i = 0; i < ic->nb_streams; ++i) {
        const AVStream *st = ic->streams[i];
        const AVCodecParameters *par = st->codecpar;
        StreamInfo &s = info.streams[i];
        s.index = int(i);
        const char *type = av_get_media_type_string(par->codec_type);
        s.codec_type = type ? type : "unknown";
        s.codec_name = avcodec_get_name(par->codec_id);
        if (const char *p = avcodec_profile_name(par->codec_id, par->profile)) s.profile = p;
        if (par->codec_type == AVMEDIA_TYPE_VIDEO) {
            if (const char *n = av_get_pix_fmt_name(AVPixelFormat(par->format))) s.pix_fmt = n;
        } else if (par->codec_type == AVMEDIA_TYPE_AUDIO) {
            if (const char *n = av_get_sample_fmt_name(AVSampleFormat(par->format))) s.sample_fmt = n;
        }
        if (const AVDictionaryEntry *t = av_dict_get(st->metadata, "language", nullptr, 0)) s.language = t->value;
        s.attached_pic = st->disposition & AV_DISPOSITION_ATTACHED_PIC;
        s.width = par->width;
        s.height = par->height;
        // The container's ratio wins; a numerator of 0 means it has none, and the codec's is used.
        s.sample_aspect_ratio = st->sample_aspect_ratio.num ? st->sample_aspect_ratio : par->sample_aspect_ratio;
        s.avg_frame_rate = st->avg_frame_rate;
        s.r_frame_rate = st->r_frame_rate;
        if (const uint8_t *m = av_stream_get_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, nullptr)) {
            const double angle = av_display_rotation_get(reinterpret_cast<const int32_t *>(m));
            // A matrix that gives no angle yields NaN, which must not be rounded; rotation then
            // stays 0.
            if (!std::isnan(angle)) s.rotation = int(std::lround(angle));
        }
        s.sample_rate = par->sample_rate;
        s.channels = par->ch_layout.nb_channels;
        s.bit_rate = par->bit_rate;
        s.duration = st->duration > 0 ? double(st->duration) * av_q2d(st->time_base) : 0;

        if (!decode || (par->codec_type != AVMEDIA_TYPE_VIDEO && par->codec_type != AVMEDIA_TYPE_AUDIO) ||
            s.attached_pic)
            continue;
        const AVCodec *codec = avcodec_find_decoder(par->codec_id);
        if (!codec) {
            // Counted as an error so that a stream that could not be decoded does not look like
            // one that decoded without trouble.
            ++s.decode_errors;
            continue;
        }
        Decoder &dec = decoders[i];
        dec.ctx.reset(avcodec_alloc_context3(codec));
        dec.info = &s;
        if (!dec.ctx || avcodec_parameters_to_context(dec.ctx.get(), par) < 0) {
            dec.ctx.reset();
            ++s.decode_errors;
            continue;
        }
        // Tells the decoder the unit of the packets' timestamps.
        dec.ctx->pkt_timebase = st->time_base;
        // With one thread, frame threading adds no delay between a packet and its frames or
        // errors.
        dec.ctx->thread_count = 1;
        if (avcodec_open2(dec.ctx.get(), codec, nullptr) < 0) {
            dec.ctx.reset();
            ++s.decode_errors;
        }
    }
    if (!decode) return info;

    std::unique_ptr<AVPacket, PacketDel> pkt(av_packet_alloc());
    std::unique_ptr<AVFrame, FrameDel> frame(av_frame_alloc());
    if (!pkt || !frame) return info;
    while (av_read_frame(ic.get(), pkt.get()) >= 0) {
        const unsigned idx = unsigned(pkt->stream_index);
        // Some demuxers add streams while reading; those lie beyond the prepared slots and are
        // ignored.
        if (idx < decoders.size()) {
            ++info.streams[idx].packets;
            Decoder &dec = decoders[idx];
            if (dec.ctx) {
                if (avcodec_send_packet(dec.ctx.get(), pkt.get()) < 0) ++dec.info->decode_errors;
                // Emptying the decoder after each packet keeps it ready to accept the next one.
                Receive(dec, frame.get());
            }
        }
        av_packet_unref(pkt.get());
    }
    for (Decoder &dec : decoders) {
        if (!dec.ctx) continue;
        // A null packet starts draining. Without it the last frames, which a decoder holds back to
        // reorder B-frames, would be missing from the counts.
        if (avcodec_send_packet(dec.ctx.get(), nullptr) < 0) ++dec.info->decode_errors;
        Receive(dec, frame.get());
    }
    return info;
}

void ExpectSameLayout(const MediaInfo &expected, const MediaInfo &actual)
{
    EXPECT_EQ(actual.format_name, expected.format_name);
    EXPECT_EQ(actual.chapters, expected.chapters);
    EXPECT_EQ(actual.title, expected.title);
    // Fatal, unlike the other checks, because the loop indexes both lists. It leaves only this
    // function; the calling test goes on.
    ASSERT_EQ(actual.streams.size(), expected.streams.size());
    for (size_t i = 0; i < expected.streams.size(); i++) {
        SCOPED_TRACE("stream " + std::to_string(i));
        const StreamInfo &a = expected.streams[i];
        const StreamInfo &b = actual.streams[i];
        EXPECT_EQ(b.codec_type, a.codec_type);
        EXPECT_EQ(b.codec_name, a.codec_name);
        EXPECT_EQ(b.profile, a.profile);
        EXPECT_EQ(b.attached_pic, a.attached_pic);
        EXPECT_EQ(b.width, a.width);
        EXPECT_EQ(b.height, a.height);
        EXPECT_EQ(b.pix_fmt, a.pix_fmt);
        // Both parts are compared as they stand, so 2:2 and 1:1 count as different.
        EXPECT_EQ(b.sample_aspect_ratio.num, a.sample_aspect_ratio.num);
        EXPECT_EQ(b.sample_aspect_ratio.den, a.sample_aspect_ratio.den);
        EXPECT_EQ(b.avg_frame_rate.num, a.avg_frame_rate.num);
        EXPECT_EQ(b.avg_frame_rate.den, a.avg_frame_rate.den);
        EXPECT_EQ(b.rotation, a.rotation);
        EXPECT_EQ(b.sample_rate, a.sample_rate);
        EXPECT_EQ(b.channels, a.channels);
        EXPECT_EQ(b.sample_fmt, a.sample_fmt);
        EXPECT_EQ(b.language, a.language);
        EXPECT_EQ(b.packets, a.packets);
        EXPECT_EQ(b.frames, a.frames);
        EXPECT_EQ(b.samples, a.samples);
        // Measured against 0, not against `expected`, whose own errors are not looked at.
        EXPECT_EQ(b.decode_errors, 0);
    }
}

std::vector<std::string> TopLevelBoxes(const std::string &path)
{
    std::vector<std::string> boxes;
    std::FILE *f = std::fopen(path.c_str(), "rb");
    if (!f) return boxes;
    std::error_code ec;
    const uint64_t file_size = std::filesystem::file_size(path, ec);
    uint64_t pos = 0;
    unsigned char h[16];
    // A box starts with a 4-byte big-endian size, which includes this header, and a 4-byte type.
    while (!ec && pos + 8 <= file_size && fseeko(f, off_t(pos), SEEK_SET) == 0 && std::fread(h, 1, 8, f) == 8) {
        uint64_t size = (uint64_t(h[0]) << 24) | (uint64_t(h[1]) << 16) | (uint64_t(h[2]) << 8) | h[3];
        // Size 1 means that the real size follows in 8 more bytes. The header is then 16 bytes
        // long, so a smaller size is invalid and the box is not listed.
        if (size == 1) {
            if (std::fread(h + 8, 1, 8, f) != 8) break;
            size = 0;
            for (int i = 8; i < 16; ++i) size = (size << 8) | h[i];
            if (size < 16) break;
        } else if (size == 0) {
            // Size 0 means that the box runs to the end of the file, which makes it the last.
            size = file_size - pos;
        } else if (size < 8) {
            break;
        }
        boxes.emplace_back(reinterpret_cast<const char *>(h + 4), 4);
        // Checked after the type is stored, so a box cut short is still listed: in a file of 1000
        // bytes, a box at 32 that claims 5000 exceeds the 968 left and ends the list. Comparing
        // with the rest avoids an overflow of pos + size.
        if (size > file_size - pos) break;
        pos += size;
    }
    std::fclose(f);
    return boxes;
}

} // namespace media
