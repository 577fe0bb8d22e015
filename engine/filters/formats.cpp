// The formats an output stream accepts from its filter graph: the pixel
// format, sample format, sample rate and channel layout its encoder takes,
// as the graph's buffer sink is told them, and the substitutes chosen when
// the encoder refuses what was asked.
#include "engine/stages.h"

#include <cinttypes>
#include <cstdio>
#include <span>

namespace {

// The pixel formats offered to codec's encoder: its own list, except that
// the JPEG encoders take limited-range YUV only at the unofficial compliance
// level or below (they refuse it when they open otherwise), so at a stricter
// level only their full-range formats are offered and the filters convert
// the range. Empty when codec has no list.
std::vector<AVPixelFormat> formats_offered_pixel_formats(const AVCodecContext *enc, const AVCodec *codec)
{
    std::vector<AVPixelFormat> formats;
    if (!codec || !codec->pix_fmts) return formats;
    const bool jpeg = codec->id == AV_CODEC_ID_MJPEG || codec->id == AV_CODEC_ID_LJPEG;
    const bool strict = !enc || enc->strict_std_compliance > FF_COMPLIANCE_UNOFFICIAL;
    for (const AVPixelFormat *p = codec->pix_fmts; *p != AV_PIX_FMT_NONE; p++) {
        const bool limited_yuv = *p == AV_PIX_FMT_YUV420P || *p == AV_PIX_FMT_YUV422P || *p == AV_PIX_FMT_YUV444P;
        if (jpeg && strict && limited_yuv) continue;
        formats.push_back(*p);
    }
    return formats;
}

// The entries of one of a codec's lists, up to the entry that ends it.
template <class T, class Ends>
std::span<const T> formats_list(const T *list, Ends ends)
{
    size_t count = 0;
    while (!ends(list[count])) count++;
    return {list, count};
}

// The names of items as a filter option value, "a|b|c"; items without a
// name are left out.
template <class Items, class Name>
std::string formats_join(const Items &items, Name name)
{
    std::string text;
    for (const auto &item : items) {
        const std::string piece = name(item);
        if (piece.empty()) continue;
        if (!text.empty()) text += '|';
        text += piece;
    }
    return text;
}

std::string formats_pixel_format_name(AVPixelFormat format)
{
    const char *name = av_get_pix_fmt_name(format);
    return name ? name : "";
}

std::string formats_sample_format_name(AVSampleFormat format)
{
    const char *name = av_get_sample_fmt_name(format);
    return name ? name : "";
}

} // namespace

std::string ChannelLayoutText(const AVChannelLayout &layout)
{
    if (layout.order == AV_CHANNEL_ORDER_NATIVE) {
        char mask[32];
        std::snprintf(mask, sizeof mask, "0x%" PRIx64, layout.u.mask);
        return mask;
    }
    char text[128];
    if (av_channel_layout_describe(&layout, text, sizeof text) < 0) return std::string();
    return text;
}

AVPixelFormat ChoosePixelFormat(AVCodecContext *enc_ctx, const AVCodec *codec, AVPixelFormat target)
{
    if (!codec || !codec->pix_fmts) return target;
    const AVPixFmtDescriptor *desc = av_pix_fmt_desc_get(target);
    const int has_alpha = desc ? desc->nb_components % 2 == 0 : 0;
    AVPixelFormat best = AV_PIX_FMT_NONE;
    for (const AVPixelFormat format : formats_offered_pixel_formats(enc_ctx, codec)) {
        best = av_find_best_pix_fmt_of_2(best, format, target, has_alpha, nullptr);
        if (format == target) return target;
    }
    if (target != AV_PIX_FMT_NONE) {
        const char *wanted = av_get_pix_fmt_name(target);
        const char *chosen = av_get_pix_fmt_name(best);
        av_log(nullptr, AV_LOG_WARNING, "Incompatible pixel format '%s' for codec '%s', auto-selecting format '%s'\n",
               wanted ? wanted : "?", codec->name, chosen ? chosen : "?");
    }
    return best;
}

void ChooseSampleFormat(AVCodecContext *enc_ctx, const AVCodec *codec)
{
    if (!codec || !codec->sample_fmts) return;
    const AVSampleFormat *p = codec->sample_fmts;
    for (; *p != AV_SAMPLE_FMT_NONE; p++) {
        if (*p == enc_ctx->sample_fmt) return;
    }
    const AVSampleFormat first = codec->sample_fmts[0];
    const AVSampleFormat current = enc_ctx->sample_fmt;
    if (codec->capabilities & AV_CODEC_CAP_LOSSLESS && current != AV_SAMPLE_FMT_NONE) {
        // Precision is lost when the replacement holds fewer bytes per
        // sample, or when floating-point samples become integers.
        const AVSampleFormat from = av_get_packed_sample_fmt(current);
        const AVSampleFormat to = av_get_packed_sample_fmt(first);
        const bool from_float = from == AV_SAMPLE_FMT_FLT || from == AV_SAMPLE_FMT_DBL;
        const bool to_float = to == AV_SAMPLE_FMT_FLT || to == AV_SAMPLE_FMT_DBL;
        if (av_get_bytes_per_sample(to) < av_get_bytes_per_sample(from) || (from_float && !to_float)) {
            av_log(nullptr, AV_LOG_ERROR, "Conversion will not be lossless.\n");
        }
    }
    if (const char *name = av_get_sample_fmt_name(current)) {
        av_log(nullptr, AV_LOG_WARNING, "Incompatible sample format '%s' for codec '%s', auto-selecting format '%s'\n",
               name, codec->name, av_get_sample_fmt_name(first));
    }
    enc_ctx->sample_fmt = first;
}

std::optional<std::string> AllowedPixelFormats(OutputStream *ost)
{
    AVCodecContext *enc = ost->encoder_ctx.get();
    if (!enc) return std::nullopt;
    if (const AVDictionaryEntry *strict = av_dict_get(ost->encoder_options.get(), "strict", nullptr, 0)) {
        // Left in the options: the encoder reads it again when it opens.
        av_opt_set(enc, "strict", strict->value, 0);
    }

    if (ost->exact_pix_fmt) {
        if (ost->filter_output && ost->filter_output->owner && ost->filter_output->owner->graph) {
            avfilter_graph_set_auto_convert(ost->filter_output->owner->graph.get(), AVFILTER_AUTO_CONVERT_NONE);
        }
        if (enc->pix_fmt == AV_PIX_FMT_NONE) return std::nullopt;
        const char *name = av_get_pix_fmt_name(enc->pix_fmt);
        if (!name) return std::nullopt;
        return std::string(name);
    }
    if (enc->pix_fmt != AV_PIX_FMT_NONE) {
        const char *name = av_get_pix_fmt_name(ChoosePixelFormat(enc, ost->encoder, enc->pix_fmt));
        if (!name) return std::nullopt;
        return std::string(name);
    }
    if (ost->encoder && ost->encoder->pix_fmts) {
        return formats_join(formats_offered_pixel_formats(enc, ost->encoder), formats_pixel_format_name);
    }
    return std::nullopt;
}

std::optional<std::string> AllowedSampleFormats(OutputStream *ost)
{
    const AVCodecContext *enc = ost->encoder_ctx.get();
    if (enc && enc->sample_fmt != AV_SAMPLE_FMT_NONE) {
        const char *name = av_get_sample_fmt_name(enc->sample_fmt);
        if (name) return std::string(name);
    }
    if (ost->encoder && ost->encoder->sample_fmts) {
        const auto formats =
            formats_list(ost->encoder->sample_fmts, [](AVSampleFormat f) { return f == AV_SAMPLE_FMT_NONE; });
        return formats_join(formats, formats_sample_format_name);
    }
    return std::nullopt;
}

std::optional<std::string> AllowedSampleRates(OutputStream *ost)
{
    const AVCodecContext *enc = ost->encoder_ctx.get();
    if (enc && enc->sample_rate) return std::to_string(enc->sample_rate);
    if (ost->encoder && ost->encoder->supported_samplerates) {
        const auto rates = formats_list(ost->encoder->supported_samplerates, [](int rate) { return rate == 0; });
        return formats_join(rates, [](int rate) { return std::to_string(rate); });
    }
    return std::nullopt;
}

std::optional<std::string> AllowedChannelLayouts(OutputStream *ost)
{
    const AVCodecContext *enc = ost->encoder_ctx.get();
    if (enc && enc->ch_layout.nb_channels && enc->ch_layout.order != AV_CHANNEL_ORDER_UNSPEC) {
        return ChannelLayoutText(enc->ch_layout);
    }
    if (ost->encoder && ost->encoder->ch_layouts) {
        const auto layouts =
            formats_list(ost->encoder->ch_layouts, [](const AVChannelLayout &l) { return l.nb_channels == 0; });
        return formats_join(layouts, ChannelLayoutText);
    }
    return std::nullopt;
}
