// Codec parameters of the output streams: a copied stream takes its
// source's, an encoded one those of the filter graph that feeds it. Runs
// from TranscodeInit, before any coder is opened.
#include "engine/stream_parameters.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

extern "C" {
#include <libavutil/intreadwrite.h>
}

namespace {

// The fields a copy takes from its source as they are: codec, tag (unless
// the muxer's table gives the codec another one), rates, field order,
// profile, colour description and extradata.
int CopyCodecFields(const OutputFile &of, AVCodecContext *enc, const AVCodecContext *dec, const AVCodecParameters *par)
{
    // The sum is made in 64 bits so that it cannot overflow an int. A negative size needs its own
    // test: converted to unsigned, -1 plus the padding wraps round to a small number that would
    // pass the upper limit.
    const uint64_t extra_size = static_cast<uint64_t>(dec->extradata_size) + AV_INPUT_BUFFER_PADDING_SIZE;
    if (dec->extradata_size < 0 || extra_size > INT_MAX) return AVERROR(EINVAL);

    enc->codec_id = dec->codec_id;
    enc->codec_type = dec->codec_type;
    // A tag that is already set is kept and the source's is not considered.
    if (!enc->codec_tag) {
        const AVOutputFormat *oformat = of.muxer->oformat;
        const unsigned int codec_tag = par->codec_tag;
        unsigned int table_tag = 0;
        // The source's tag is taken in three cases: the muxer has no tag table, the table maps
        // that tag to this same codec, or the table knows no tag for the codec. Otherwise the tag
        // stays 0 and the muxer can choose its own, as a tag from another container could be wrong
        // here.
        if (!oformat->codec_tag || av_codec_get_id(oformat->codec_tag, codec_tag) == dec->codec_id ||
            !av_codec_get_tag2(oformat->codec_tag, dec->codec_id, &table_tag)) {
            enc->codec_tag = codec_tag;
        }
    }
    // Not every codec context knows its bit rate; the container's figure fills the gap.
    enc->bit_rate = dec->bit_rate ? dec->bit_rate : par->bit_rate;
    enc->rc_max_rate = dec->rc_max_rate;
    enc->rc_buffer_size = dec->rc_buffer_size;
    enc->field_order = dec->field_order;
    // Keep the picture's colour description and the stream's profile: a
    // remux must not change how the pictures look or which decoders accept them.
    enc->profile = dec->profile;
    enc->level = dec->level;
    enc->color_range = dec->color_range;
    enc->color_primaries = dec->color_primaries;
    enc->color_trc = dec->color_trc;
    enc->colorspace = dec->colorspace;
    // The context may hold extradata from before. It is freed and its size reset first, so a
    // source without extradata or a failed allocation leaves a consistent empty state.
    av_freep(&enc->extradata);
    enc->extradata_size = 0;
    if (dec->extradata_size) {
        // The zeroed padding behind the data is required by libavcodec, whose bit readers may read
        // past the end. extradata_size below counts the real bytes without it.
        enc->extradata = static_cast<uint8_t *>(av_mallocz(extra_size));
        if (!enc->extradata) return AVERROR(ENOMEM);
        std::memcpy(enc->extradata, dec->extradata, dec->extradata_size);
        enc->extradata_size = dec->extradata_size;
    }
    enc->bits_per_coded_sample = dec->bits_per_coded_sample;
    return 0;
}

// The time base of a copied stream, chosen for the output muxer (-copytb
// decides between the stream's and the decoder's where the muxer allows
// both); -r, or the input's -r, overrides it.
void ChooseCopyTimeBase(EngineRunState &run, const OutputFile &of, OutputStream &ost, const InputStream &ist,
                        AVCodecContext *enc, const AVCodecContext *dec)
{
    const AVRational st_tb = ist.stream->time_base;
    const AVRational dec_tb = dec->time_base;
    // Raised to at least 1, because a factor of zero would turn the products below into a zero
    // time base.
    const int ticks = std::max(dec->ticks_per_frame, 1);
    const AVRational real_rate = ist.stream->r_frame_rate;
    const AVRational avg_rate = ist.stream->avg_frame_rate;
    const char *muxer_name = of.muxer->oformat->name;
    // The stream's time base is the default and stays in place for muxers that no branch below
    // handles.
    enc->time_base = st_tb;
    if (std::strcmp(muxer_name, "avi") == 0) {
        // With copy_tb negative, AVI takes the real frame rate when half a frame is longer than a
        // tick of both time bases and both ticks are shorter than 1/500 s, that is, when the time
        // bases are much finer than the frames. A copy_tb of 2 asks for it outright.
        if ((run.Settings.copy_tb < 0 && real_rate.num && av_q2d(real_rate) >= av_q2d(avg_rate) &&
             0.5 / av_q2d(real_rate) > av_q2d(st_tb) && 0.5 / av_q2d(real_rate) > av_q2d(dec_tb) &&
             av_q2d(st_tb) < 1.0 / 500 && av_q2d(dec_tb) < 1.0 / 500) ||
            run.Settings.copy_tb == 2) {
            if (real_rate.num) {
                // Two ticks per frame leave room for single fields: a real rate of 25/1 gives a
                // time base of 1/50.
                enc->time_base.num = real_rate.den;
                enc->time_base.den = 2 * real_rate.num;
                enc->ticks_per_frame = 2;
            }
        } else if ((run.Settings.copy_tb < 0 && av_q2d(dec_tb) * ticks > 2 * av_q2d(st_tb) &&
                    av_q2d(st_tb) < 1.0 / 500) ||
                   run.Settings.copy_tb == 0) {
            // The decoder's frame length, again split into two ticks. With 1/50 and two ticks per
            // frame this makes 2/100, which is still 1/50 s for each tick.
            enc->time_base = dec_tb;
            enc->time_base.num *= ticks;
            enc->time_base.den *= 2;
            enc->ticks_per_frame = 2;
        }
    } else if (!(of.muxer->oformat->flags & AVFMT_VARIABLE_FPS) && std::strcmp(muxer_name, "mov") != 0 &&
               std::strcmp(muxer_name, "mp4") != 0 && std::strcmp(muxer_name, "3gp") != 0 &&
               std::strcmp(muxer_name, "3g2") != 0 && std::strcmp(muxer_name, "psp") != 0 &&
               std::strcmp(muxer_name, "ipod") != 0 && std::strcmp(muxer_name, "f4v") != 0) {
        if ((run.Settings.copy_tb < 0 && dec_tb.den && av_q2d(dec_tb) * ticks > av_q2d(st_tb) &&
             av_q2d(st_tb) < 1.0 / 500) ||
            run.Settings.copy_tb == 0) {
            enc->time_base = dec_tb;
            enc->time_base.num *= ticks;
        }
    }
    // Timecode tracks count in frames, so the decoder's time base is used if its tick is shorter
    // than a second and longer than 1/121 s. 1/25 passes, as 121 > 25, while 1/1000 does not. The
    // LL suffix keeps the product from overflowing an int.
    if (enc->codec_tag == AV_RL32("tmcd") && dec_tb.num < dec_tb.den && dec_tb.num > 0 &&
        121LL * dec_tb.num > dec_tb.den) {
        enc->time_base = dec_tb;
    }
    if (!ost.output_rate.num && !ost.output_rate.den) ost.output_rate = ist.forced_rate;
    // Comes after the muxer-specific choices so that a requested rate wins over all of them; 25/1
    // becomes a time base of 1/25.
    if (ost.output_rate.num && ost.output_rate.den) enc->time_base = av_inv_q(ost.output_rate);
    // Sources may report a zero or negative time base, which would be unusable for timestamps. The
    // stream's own takes its place.
    if (enc->time_base.num <= 0 || enc->time_base.den <= 0) enc->time_base = st_tb;
    av_reduce(&enc->time_base.num, &enc->time_base.den, enc->time_base.num, enc->time_base.den, INT_MAX);
}

// The source stream's side data, except a display matrix the user replaced.
int CopySideData(OutputStream &ost, const InputStream &ist)
{
    for (int i = 0; i < ist.stream->nb_side_data; i++) {
        const AVPacketSideData &sd = ist.stream->side_data[i];
        if (ost.rotation_overridden && sd.type == AV_PKT_DATA_DISPLAYMATRIX) continue;
        // The returned block belongs to the output stream, so there is nothing to free here, even
        // if a later entry fails.
        uint8_t *dst = av_stream_new_side_data(ost.stream, sd.type, sd.size);
        if (!dst) return AVERROR(ENOMEM);
        std::memcpy(dst, sd.data, sd.size);
    }
    return 0;
}

// A copied audio stream's layout, rate and framing. Ends the run when -vol
// asks for a change the undecoded samples cannot get.
int CopyAudioParameters(EngineRunState &run, AVCodecContext *enc, const AVCodecContext *dec)
{
    // 256 is the setting that leaves the volume as it is. Any other value needs decoded samples,
    // which a copy does not have.
    if (run.Settings.audio_volume != 256) {
        av_log(nullptr, AV_LOG_FATAL, "-acodec copy and -vol are incompatible (frames are not decoded)\n");
        ExitEngine(1);
    }
    if (av_channel_layout_copy(&enc->ch_layout, &dec->ch_layout) < 0) return AVERROR(ENOMEM);
    enc->sample_rate = dec->sample_rate;
    enc->frame_size = dec->frame_size;
    enc->audio_service_type = dec->audio_service_type;
    enc->block_align = dec->block_align;
    // The source's delay is recorded as the padding at the start, so players can skip the same
    // number of samples as before.
    enc->initial_padding = dec->delay;
    enc->delay = dec->delay;
    // These values describe a frame or a nominal byte unit and not a real block size. Zero marks
    // the alignment as unset, which suits MP3 frames of varying length; AC-3 is treated alike
    // below.
    if ((enc->block_align == 1 || enc->block_align == 1152 || enc->block_align == 576) &&
        enc->codec_id == AV_CODEC_ID_MP3) {
        enc->block_align = 0;
    }
    if (enc->codec_id == AV_CODEC_ID_AC3) enc->block_align = 0;
    return 0;
}

// A copied video stream's picture: format, size, aspect ratio (-aspect
// overrides it, with a warning) and frame rates.
void CopyVideoParameters(OutputStream &ost, const InputStream &ist, AVCodecContext *enc, const AVCodecContext *dec)
{
    enc->pix_fmt = dec->pix_fmt;
    enc->width = dec->width;
    enc->height = dec->height;
    enc->has_b_frames = dec->has_b_frames;
    if (ost.forced_aspect.num && enc->width) {
        // Turns the wanted display aspect into the shape of one pixel: 16:9 at 720x576 gives 16/9
        // * 576/720 = 64/45. The width test above prevents a division by zero.
        enc->sample_aspect_ratio = av_mul_q(ost.forced_aspect, AVRational{enc->height, enc->width});
        av_log(nullptr, AV_LOG_WARNING, "Overriding aspect ratio with stream copy may produce invalid files\n");
    } else if (ist.stream->sample_aspect_ratio.num) {
        // The container's pixel shape has priority over the one in the codec data, as it is what
        // the source file declares for the stream.
        enc->sample_aspect_ratio = ist.stream->sample_aspect_ratio;
    } else {
        enc->sample_aspect_ratio = dec->sample_aspect_ratio;
    }
    // The ratio is stored in both the context and the stream so that the two do not contradict
    // each other in the output.
    ost.stream->sample_aspect_ratio = enc->sample_aspect_ratio;
    ost.stream->avg_frame_rate = ist.stream->avg_frame_rate;
    ost.stream->r_frame_rate = ist.stream->r_frame_rate;
}

// The frame rate of an encoded video stream: -r, else the graph's, else
// the input's (its -r first), else 25 with a warning; then the nearest one
// the encoder supports (unless -force_fps) and MPEG-4's limit on its terms.
void ChooseEncodedFrameRate(OutputStream &ost, const InputStream *ist, const AVCodecContext *enc, AVFilterContext *sink)
{
    // Each step runs only while the rate is still fully unset, with numerator and denominator both
    // zero, so an earlier source is never overwritten by a later one.
    if (!ost.output_rate.num && !ost.output_rate.den && sink) ost.output_rate = av_buffersink_get_frame_rate(sink);
    if (!ost.output_rate.num && !ost.output_rate.den && ist) {
        ost.output_rate = ist->forced_rate;
        if (!ost.output_rate.num && !ost.output_rate.den) ost.output_rate = ist->stream->r_frame_rate;
    }
    // Tests either part for zero, unlike the steps above, because half a fraction is as useless as
    // none and would break the inversion into a time base.
    if (!ost.output_rate.num || !ost.output_rate.den) {
        ost.output_rate = AVRational{25, 1};
        av_log(nullptr, AV_LOG_WARNING,
               "No information about the input framerate is available. Falling back to a default value of "
               "25fps for output stream #%d:%d. Use the -r option if you want a different framerate.\n",
               ost.file_number, ost.stream_index);
    }
    if (ost.encoder->supported_framerates && !ost.force_fps) {
        // The encoder's list has at least one entry and ends with a zero fraction, so the index
        // found is a valid one. The rate may change here: 24/1 becomes 25/1 if that is the closest
        // on offer.
        const int idx = av_find_nearest_q_idx(ost.output_rate, ost.encoder->supported_framerates);
        ost.output_rate = ost.encoder->supported_framerates[idx];
    }
    if (enc->codec_id == AV_CODEC_ID_MPEG4) {
        // Both terms are brought to 65535 or less. A rate like 30000/1001 passes unchanged, while
        // one with larger terms is replaced by a close fraction. It has to happen here, before
        // SetEncodedVideoParameters derives the time base from the rate.
        av_reduce(&ost.output_rate.num, &ost.output_rate.den, ost.output_rate.num, ost.output_rate.den, 65535);
    }
}

// An encoded audio stream takes the sample format, rate and layout its
// graph's sink delivers.
int SetEncodedAudioParameters(AVCodecContext *enc, AVFilterContext *sink)
{
    // Without a sink nothing is known about the samples, so the context keeps what it already has.
    if (!sink) return 0;
    enc->sample_fmt = static_cast<AVSampleFormat>(av_buffersink_get_format(sink));
    enc->sample_rate = av_buffersink_get_sample_rate(sink);
    // Starts out zeroed, which is a valid empty layout for the call below to fill.
    AVChannelLayout layout{};
    if (av_buffersink_get_ch_layout(sink, &layout) < 0) return AVERROR(ENOMEM);
    // The old layout may own memory and has to be released before it is overwritten.
    av_channel_layout_uninit(&enc->ch_layout);
    enc->ch_layout = layout; // ownership moves into the context
    // One tick per sample, so 48000 Hz gives 1/48000 and audio timestamps can be exact sample
    // counts.
    enc->time_base = AVRational{1, enc->sample_rate};
    return 0;
}

// -force_key_frames: an "expr:" expression, or a list of times; "source"
// is decided frame by frame while encoding. A bad expression is logged and
// returned.
int SetForcedKeyFrames(EngineRunState &run, OutputStream &ost, AVCodecContext *enc)
{
    if (!ost.force_key_frames) return 0;
    const char *text = ost.force_key_frames->c_str();
    if (!std::strncmp(text, "expr:", 5)) {
        // The order of these names must match the order of key_frame_expr_values below, since the
        // evaluator pairs them by position. The null ends the list.
        static const char *const kNames[] = {"n", "n_forced", "prev_forced_n", "prev_forced_t", "t", nullptr};
        AVExpr *expr = nullptr;
        const int ret = av_expr_parse(&expr, text + 5, kNames, nullptr, nullptr, nullptr, nullptr, 0, nullptr);
        if (ret < 0) {
            av_log(nullptr, AV_LOG_ERROR, "Invalid force_key_frames expression '%s'\n", text + 5);
            return ret;
        }
        // The stream takes ownership of the parsed expression and replaces any earlier one.
        ost.key_frame_expr.reset(expr);
        // Before the first frame no key frame has been forced, so the two prev_forced values are
        // NAN and not 0, which would look like a real frame at time zero.
        ost.key_frame_expr_values = {0, 0, NAN, NAN, 0};
    } else if (std::strncmp(text, "source", 6) != 0) {
        ParseForcedKeyFrames(run, text, &ost, enc);
    }
    return 0;
}

// An encoded video stream: the time base of its frame rate, then the
// picture its graph's sink delivers (size, aspect ratio, pixel format, with
// a hint when an H.264 or MPEG-2 encoder gets a format old players refuse)
// and the forced key frames.
int SetEncodedVideoParameters(EngineRunState &run, const OutputFile &of, OutputStream &ost, const InputStream *ist,
                              AVCodecContext *enc, AVFilterContext *sink)
{
    // Relies on ChooseEncodedFrameRate having run first. A rate of 25/1 gives a time base of 1/25,
    // and the sink's time base steps in if either term turns out to be zero.
    enc->time_base = av_inv_q(ost.output_rate);
    if (sink && (!enc->time_base.num || !enc->time_base.den)) enc->time_base = av_buffersink_get_time_base(sink);
    // Below 0.001 means more than 1000 frames per second. This is a warning only; the time base
    // stays as chosen.
    if (av_q2d(enc->time_base) < 0.001 &&
        (run.Settings.VideoSyncMethod == 1 || run.Settings.VideoSyncMethod == 254 ||
         (run.Settings.VideoSyncMethod == -1 && !(of.muxer->oformat->flags & AVFMT_VARIABLE_FPS)))) {
        av_log(of.muxer.get(), AV_LOG_WARNING,
               "Frame rate very high for a muxer not efficiently supporting it.\n"
               "Please consider specifying a lower framerate, a different muxer or -vsync 2\n");
    }
    // Without a graph there is no picture to take over; the time base set above stands.
    if (!sink) return 0;
    enc->width = av_buffersink_get_w(sink);
    enc->height = av_buffersink_get_h(sink);
    if (ost.forced_aspect.num && enc->width) {
        // Same conversion as for copied video: the display aspect times height over width gives
        // the pixel's shape.
        enc->sample_aspect_ratio = av_mul_q(ost.forced_aspect, AVRational{enc->height, enc->width});
    } else {
        enc->sample_aspect_ratio = av_buffersink_get_sample_aspect_ratio(sink);
    }
    ost.stream->sample_aspect_ratio = enc->sample_aspect_ratio;
    const int link_format = av_buffersink_get_format(sink);
    const char *format_name = av_get_pix_fmt_name(static_cast<AVPixelFormat>(link_format));
    // Must run before pix_fmt is assigned below: AV_PIX_FMT_NONE is the sign that no format was
    // requested, and it is gone after that. A requested format or plain yuv420p needs no hint.
    if (enc->pix_fmt == AV_PIX_FMT_NONE && link_format != AV_PIX_FMT_YUV420P) {
        // Compares the beginning of the name, so encoders whose names continue after libx264, such
        // as libx264rgb, get the hint too.
        if (!std::strncmp(ost.encoder->name, "libx264", 7)) {
            av_log(nullptr, AV_LOG_WARNING,
                   "No pixel format specified, %s for H.264 encoding chosen.\n"
                   "Use -pix_fmt yuv420p for compatibility with outdated media players.\n",
                   format_name ? format_name : "?");
        }
        if (!std::strncmp(ost.encoder->name, "mpeg2video", 10)) {
            av_log(nullptr, AV_LOG_WARNING,
                   "No pixel format specified, %s for MPEG-2 encoding chosen.\n"
                   "Use -pix_fmt yuv420p for compatibility with outdated media players.\n",
                   format_name ? format_name : "?");
        }
    }
    enc->pix_fmt = static_cast<AVPixelFormat>(link_format);
    enc->framerate = ost.output_rate;
    ost.stream->avg_frame_rate = ost.output_rate;
    const AVCodecContext *dec = ist ? ist->decoder_ctx.get() : nullptr;
    // The configured sample depth is applied when the picture differs from the decoder's in size
    // or format, or when there is no decoder to compare with. An unchanged picture leaves the
    // context's value alone.
    if (!dec || enc->width != dec->width || enc->height != dec->height || enc->pix_fmt != dec->pix_fmt) {
        enc->bits_per_raw_sample = run.Settings.bits_per_raw_sample;
    }
    return SetForcedKeyFrames(run, ost, enc);
}

} // namespace

// Creates the stream's codec context on first use and returns the same one afterwards, so the copy
// and the encode path can both call it freely. The stream owns the context; callers must not free
// the pointer. The codec type is taken from the stream at creation, and InitEncodedParameters
// later branches on it.
AVCodecContext *TargetContext(OutputStream &ost)
{
    if (!ost.encoder_ctx) {
        // Allocated without a codec, so the context has generic defaults and no encoder-specific
        // ones.
        ost.encoder_ctx.reset(avcodec_alloc_context3(nullptr));
        if (!ost.encoder_ctx) {
            av_log(nullptr, AV_LOG_FATAL, "Error allocating the encoding context.\n");
            ExitEngine(1);
        }
        ost.encoder_ctx->codec_type = ost.stream ? ost.stream->codecpar->codec_type : AVMEDIA_TYPE_UNKNOWN;
    }
    return ost.encoder_ctx.get();
}

// Fills the context of a copied stream. CopyCodecFields must come first: it sets the tag that
// ChooseCopyTimeBase tests and the codec type that the switch below uses. A negative result means
// out of memory or bad extradata; a missing decoder context ends the run.
int InitStreamCopyParameters(EngineRunState &run, OutputFile &of, OutputStream &ost, InputStream &ist)
{
    AVCodecContext *enc = TargetContext(ost);
    const AVCodecContext *dec = ist.decoder_ctx.get();
    if (!dec) {
        av_log(nullptr, AV_LOG_FATAL, "Internal error: stream copy without a source codec context.\n");
        ExitEngine(1);
    }
    int ret = CopyCodecFields(of, enc, dec, ist.stream->codecpar);
    if (ret < 0) return ret;
    ChooseCopyTimeBase(run, of, ost, ist, enc, dec);
    ret = CopySideData(ost, ist);
    if (ret < 0) return ret;

    // av_parser_init returns null for codecs that have no parser, so copy_parser may be empty
    // after this.
    ost.copy_parser.reset(av_parser_init(dec->codec_id));

    switch (enc->codec_type) {
    case AVMEDIA_TYPE_AUDIO:
        return CopyAudioParameters(run, enc, dec);
    case AVMEDIA_TYPE_VIDEO:
        CopyVideoParameters(ost, ist, enc, dec);
        break;
    case AVMEDIA_TYPE_SUBTITLE:
        // Subtitles stored as pictures are placed relative to a canvas, so its size has to travel
        // with the stream.
        enc->width = dec->width;
        enc->height = dec->height;
        break;
    default:
        break;
    }
    return 0;
}

// Sets up an encoded stream: find the encoder, make sure a filter graph exists, then read the
// format from its sink. Only a missing encoder puts text into error; other failures return a code
// or end the run. ist may be null for a stream that is fed by a graph and not by one input stream.
int InitEncodedParameters(EngineRunState &run, OutputFile &of, OutputStream &ost, InputStream *ist, char *error,
                          size_t error_size)
{
    AVCodecContext *enc = TargetContext(ost);
    // An encoder chosen earlier is kept; the lookup by codec id merely fills the gap.
    if (!ost.encoder) ost.encoder = avcodec_find_encoder(enc->codec_id);
    if (!ost.encoder) {
        snprintf(error, error_size, "Encoder (codec %s) not found for output stream #%d:%d",
                 avcodec_get_name(ost.stream->codecpar->codec_id), ost.file_number, ost.stream_index);
        return AVERROR(EINVAL);
    }
    SetEncoderTag(&of, &ost);

    const AVMediaType type = enc->codec_type;
    // Audio and video reach the encoder through a filter graph even when no filter was asked for,
    // so a stream without one gets a simple graph here. Other media types are not filtered.
    if (!ost.filter_output && ist && (type == AVMEDIA_TYPE_VIDEO || type == AVMEDIA_TYPE_AUDIO)) {
        FilterGraph *fg = CreateSimpleGraph(run, ist, &ost);
        // The graph must be configured now and not later, since the sink has a size, format and
        // rate to report only after that.
        if (!fg || ConfigureFilterGraph(run, fg) < 0) {
            av_log(nullptr, AV_LOG_FATAL, "Error opening filters!\n");
            ExitEngine(1);
        }
    }
    // Read after the block above, so that a graph built there is taken into account. It may still
    // be null, and the functions called below check for that.
    AVFilterContext *sink = ost.filter_output ? ost.filter_output->sink : nullptr;

    switch (type) {
    case AVMEDIA_TYPE_AUDIO:
        return SetEncodedAudioParameters(enc, sink);
    case AVMEDIA_TYPE_VIDEO:
        // The rate has to be settled first, because the next call derives the time base from it
        // and stores it in the context and the stream.
        ChooseEncodedFrameRate(ost, ist, enc, sink);
        return SetEncodedVideoParameters(run, of, ost, ist, enc, sink);
    case AVMEDIA_TYPE_SUBTITLE:
        // Subtitle times are kept in milliseconds.
        enc->time_base = AVRational{1, 1000};
        // A size that is already set is respected; otherwise the source's canvas is used, if there
        // is a decoder to ask.
        if (!enc->width && ist && ist->decoder_ctx) {
            enc->width = ist->decoder_ctx->width;
            enc->height = ist->decoder_ctx->height;
        }
        break;
    case AVMEDIA_TYPE_DATA:
        break;
    default:
        av_log(nullptr, AV_LOG_FATAL, "Internal error: output stream #%d:%d has an unsupported media type.\n",
               ost.file_number, ost.stream_index);
        ExitEngine(1);
    }
    return 0;
}
