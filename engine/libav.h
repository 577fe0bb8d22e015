// Owning handles for the media libraries' objects, one alias per library
// type. Every deleter calls the library's own release routine, which accepts
// null, so a half-built record can always be released.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavdevice/avdevice.h>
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

#include <memory>

namespace libav {

// These deleters are stateless function objects, so a unique_ptr using one stays the size of a
// plain pointer. The library call takes the address of the by-value parameter, so it nulls only
// that local copy; other raw pointers to the object are left dangling.
struct FreeFrame { void operator()(AVFrame *f) const { av_frame_free(&f); } };
struct FreePacket { void operator()(AVPacket *p) const { av_packet_free(&p); } };
// Also closes the codec if it is open; packets or frames it still holds are lost unless it was
// drained first.
struct FreeCodecContext { void operator()(AVCodecContext *c) const { avcodec_free_context(&c); } };
struct FreeInput { void operator()(AVFormatContext *c) const { avformat_close_input(&c); } };
// avformat_free_context leaves pb open, so the I/O must be closed first, while c can still be
// read. No trailer is written here.
struct FreeOutput {
    void operator()(AVFormatContext *c) const {
        if (!c) return;
        // oformat is still null on a context whose setup stopped early. AVFMT_NOFILE muxers handle
        // their own I/O, so pb is left alone for them. avio_closep accepts a null pb.
        if (c->oformat && !(c->oformat->flags & AVFMT_NOFILE)) avio_closep(&c->pb);
        avformat_free_context(c);
    }
};
// Frees the graph's filter contexts too, so AVFilterContext pointers into it die with it.
struct FreeFilterGraph { void operator()(AVFilterGraph *g) const { avfilter_graph_free(&g); } };
struct FreeDictionary { void operator()(AVDictionary *d) const { av_dict_free(&d); } };
struct FreeBsf { void operator()(AVBSFContext *b) const { av_bsf_free(&b); } };
struct FreeParser { void operator()(AVCodecParserContext *p) const { av_parser_close(p); } };
struct FreeExpr { void operator()(AVExpr *e) const { av_expr_free(e); } };
// Releases only the block itself, not anything it points to.
struct FreeMemory { void operator()(void *p) const { av_free(p); } };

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
