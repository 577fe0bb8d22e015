// Owning handles for the media libraries' objects, one alias per library
// type. Every deleter calls the library's own release routine, which accepts
// null, so a half-built record can always be released.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/eval.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <cstdio>
#include <memory>

namespace libav {

struct FreeFrame {
    void operator()(AVFrame *f) const { av_frame_free(&f); }
};
struct FreePacket {
    void operator()(AVPacket *p) const { av_packet_free(&p); }
};
struct FreeCodecContext {
    void operator()(AVCodecContext *c) const
    {
        // Second-pass statistics are the user's to free, whether or not
        // the encoder ever opened.
        if (c) av_freep(&c->stats_in);
        avcodec_free_context(&c);
    }
};
struct FreeInput {
    void operator()(AVFormatContext *c) const { avformat_close_input(&c); }
};
struct FreeOutput {
    void operator()(AVFormatContext *c) const
    {
        if (!c) return;
        if (c->oformat && !(c->oformat->flags & AVFMT_NOFILE)) avio_closep(&c->pb);
        avformat_free_context(c);
    }
};
struct FreeFilterGraph {
    void operator()(AVFilterGraph *g) const { avfilter_graph_free(&g); }
};
struct FreeDictionary {
    void operator()(AVDictionary *d) const { av_dict_free(&d); }
};
struct FreeBsf {
    void operator()(AVBSFContext *b) const { av_bsf_free(&b); }
};
struct FreeParser {
    void operator()(AVCodecParserContext *p) const { av_parser_close(p); }
};
struct FreeExpr {
    void operator()(AVExpr *e) const { av_expr_free(e); }
};
struct FreeMemory {
    void operator()(void *p) const { av_free(p); }
};
// An I/O context opened with avio_open2 (closes the resource it opened).
struct FreeIOContext {
    void operator()(AVIOContext *c) const { avio_closep(&c); }
};
// Frees the whole chain that starts at the given pad: unlink a pad from its
// neighbours (next = nullptr) before handing it to an owner of its own.
struct FreeFilterInOut {
    void operator()(AVFilterInOut *p) const { avfilter_inout_free(&p); }
};
// Plain C stream (two-pass statistics, report file). Closing flushes; a
// caller that must know whether the data reached the disk calls fclose itself.
struct FreeFile {
    void operator()(std::FILE *f) const { std::fclose(f); }
};

} // namespace libav

using FramePtr = std::unique_ptr<AVFrame, libav::FreeFrame>;
using PacketPtr = std::unique_ptr<AVPacket, libav::FreePacket>;
using CodecContextPtr = std::unique_ptr<AVCodecContext, libav::FreeCodecContext>;
using InputFormatPtr = std::unique_ptr<AVFormatContext, libav::FreeInput>;
using OutputFormatPtr = std::unique_ptr<AVFormatContext, libav::FreeOutput>;
using FilterGraphPtr = std::unique_ptr<AVFilterGraph, libav::FreeFilterGraph>;
using BsfPtr = std::unique_ptr<AVBSFContext, libav::FreeBsf>;
using ParserPtr = std::unique_ptr<AVCodecParserContext, libav::FreeParser>;
using ExprPtr = std::unique_ptr<AVExpr, libav::FreeExpr>;
using DictionaryPtr = std::unique_ptr<AVDictionary, libav::FreeDictionary>;
using FilterInOutPtr = std::unique_ptr<AVFilterInOut, libav::FreeFilterInOut>;
using FilePtr = std::unique_ptr<std::FILE, libav::FreeFile>;
using IOContextPtr = std::unique_ptr<AVIOContext, libav::FreeIOContext>;
template <class T>
using MemoryPtr = std::unique_ptr<T, libav::FreeMemory>; // av_malloc'd memory

// Lends the object of an owning handle to a library call that takes `T **`
// and may replace or free it (av_dict_set, avcodec_open2, avformat_open_input
// and friends); whatever the call leaves behind goes back to the handle at
// the end of the full expression:
//     av_dict_set(InOut(ost->encoder_options), "threads", "auto", 0);
template <class T, class D>
class InOutPtr {
public:
    explicit InOutPtr(std::unique_ptr<T, D> &owner) : owner_(owner), raw_(owner.release()) {}
    InOutPtr(const InOutPtr &) = delete;
    InOutPtr &operator=(const InOutPtr &) = delete;
    ~InOutPtr() { owner_.reset(raw_); }
    operator T **() { return &raw_; }

private:
    std::unique_ptr<T, D> &owner_;
    T *raw_;
};

template <class T, class D>
InOutPtr<T, D> InOut(std::unique_ptr<T, D> &owner)
{
    return InOutPtr<T, D>(owner);
}

// An AVChannelLayout that owns its custom channel map (if any): copies go
// through av_channel_layout_copy, destruction through av_channel_layout_uninit.
// A default-constructed layout is the library's "unspecified, 0 channels".
struct ChannelLayout {
    AVChannelLayout layout{};

    ChannelLayout() = default;
    ChannelLayout(const ChannelLayout &other) { av_channel_layout_copy(&layout, &other.layout); }
    ChannelLayout &operator=(const ChannelLayout &other)
    {
        if (this != &other) av_channel_layout_copy(&layout, &other.layout);
        return *this;
    }
    // Copies `src`; an allocation failure leaves the layout unspecified and
    // returns AVERROR(ENOMEM).
    int Assign(const AVChannelLayout &src) { return av_channel_layout_copy(&layout, &src); }
    ~ChannelLayout() { av_channel_layout_uninit(&layout); }
};
