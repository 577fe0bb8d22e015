// Decoding and filter feeding: every packet read for a decoded stream goes
// through its decoder, each decoded frame gets a presentation time and is
// pushed into the filter graph inputs the stream feeds; subtitles that feed
// video filters are painted onto a canvas (sub2video). Streams that are only
// copied advance their timestamp predictions and go to stream copy.
#include "engine/stages.h"

#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstring>
#include <utility>

namespace {

// The 64-byte texts of error and layout messages.
std::string ErrorText(int err)
{
    char text[64];
    av_strerror(err, text, sizeof text);
    return text;
}

std::string LayoutText(const AVChannelLayout &layout)
{
    char text[64] = "";
    av_channel_layout_describe(&layout, text, sizeof text);
    return text;
}

// One call of the former "decode one packet" shape over the send/receive
// pair. pkt with data: the packet is sent, then one frame is taken; an
// empty pkt (no data, size 0): the drain is requested (again, harmlessly,
// on later calls), then one frame is taken; pkt null: one more frame of
// what was sent before is taken. Returns the bytes consumed (the whole
// packet, or 0 when the decoder wanted its output read first and the
// packet must be offered again) or a negative error; *got_output tells
// whether frame holds a new frame.
int DecodeFrame(AVCodecContext *dec, AVPacket *pkt, AVFrame *frame, int *got_output)
{
    *got_output = 0;
    int consumed = 0;
    if (pkt) {
        int ret = avcodec_send_packet(dec, pkt->size ? pkt : nullptr);
        if (ret == AVERROR(EAGAIN)) {
            consumed = 0; // output is waiting: take it, the packet comes again
        } else if (ret < 0 && ret != AVERROR_EOF) {
            return ret;
        } else {
            consumed = pkt->size; // taken, or already draining: nothing more goes in
        }
    }
    const int ret = avcodec_receive_frame(dec, frame);
    if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) return consumed;
    if (ret < 0) return ret;
    *got_output = 1;
    return consumed;
}

// Counts one decode outcome for the error-rate test; -xerror ends the run
// on an error.
void CountDecodeResult(EngineRunState &run, int ret, int got_output)
{
    if (ret < 0) {
        run.DecodeErrors++;
        if (run.Settings.exit_on_error) {
            RecordFailure(run, EngineStage::Decode, ret, {});
            ExitEngine(1);
        }
    } else if (got_output) {
        run.FramesDecoded++;
    }
}

// Rebuilds every graph that has ist among its inputs; a failure ends the run.
// Frames already waiting in the sinks go to the encoders first: the old
// graph and everything in it is freed.
void ReconfigureGraphs(EngineRunState &run, InputStream *ist)
{
    // On a lane only its own graph is ist's and the lane's to touch.
    const int reaped = ist->audio_lane ? ReapOutput(run, ist->filter_inputs[0]->owner->outputs[0]->feeds, 0, true)
                                       : ReapFilters(run, 0);
    if (reaped < 0) {
        av_log(nullptr, AV_LOG_FATAL, "Error reinitializing filters!\n");
        ExitEngine(1);
    }
    for (const std::unique_ptr<FilterGraph> &fg : run.FilterGraphs) {
        if (!fg) continue;
        bool fed = false;
        for (const std::unique_ptr<FilterInput> &input : fg->inputs) fed = fed || input->fed_by == ist;
        if (fed && ConfigureFilterGraph(run, fg.get()) < 0) {
            av_log(nullptr, AV_LOG_FATAL, "Error reinitializing filters!\n");
            ExitEngine(1);
        }
    }
}

// Hands frame to every filter input of ist: all but the last get a new
// reference, the last gets the frame itself. An input that already ended
// is not an error. 0 or the first other error.
int FeedFilters(InputStream *ist, AVFrame *frame, bool video)
{
    const size_t count = ist->filter_inputs.size();
    for (size_t i = 0; i < count; i++) {
        FilterInput *input = ist->filter_inputs[i];
        AVFrame *f = frame;
        if (i + 1 < count) {
            const int ret = av_frame_ref(ist->filter_copy.get(), frame);
            if (ret < 0) return ret;
            f = ist->filter_copy.get();
        }
        if (video && !f->sample_aspect_ratio.num) f->sample_aspect_ratio = ist->stream->sample_aspect_ratio;
        if (!input->source) {
            av_frame_unref(f);
            continue;
        }
        int ret = av_buffersrc_add_frame_flags(input->source, f, AV_BUFFERSRC_FLAG_PUSH);
        av_frame_unref(f);
        if (ret == AVERROR_EOF) ret = 0;
        if (ret < 0) return ret;
    }
    return 0;
}

// Microseconds of one video frame at the decoder's frame rate, or 0 when
// the rate is unknown. ticks: repeated fields of the frame plus one.
int64_t FrameRateDuration(const InputStream *ist)
{
    const AVCodecContext *dec = ist->decoder_ctx.get();
    if (dec->framerate.num <= 0 || dec->framerate.den <= 0 || dec->ticks_per_frame <= 0) return 0;
    const AVCodecParserContext *parser = av_stream_get_parser(ist->stream);
    const int64_t ticks = parser ? int64_t{parser->repeat_pict} + 1 : dec->ticks_per_frame;
    if (ticks <= 0) return 0;
    return av_rescale_rnd(AV_TIME_BASE, int64_t{dec->framerate.den} * ticks,
                          int64_t{dec->framerate.num} * dec->ticks_per_frame, AV_ROUND_DOWN);
}

// Allocates the decoder's output frame and the copy handed to further
// filter inputs.
int AllocDecodedFrames(InputStream *ist)
{
    if (!ist->frame) ist->frame.reset(av_frame_alloc());
    if (!ist->filter_copy) ist->filter_copy.reset(av_frame_alloc());
    return ist->frame && ist->filter_copy ? 0 : AVERROR(ENOMEM);
}

// Hands one decoded subtitle (it stays the caller's) to sub2video and to
// every subtitle encoder it feeds.
void OutputSubtitle(EngineRunState &run, InputStream *ist, AVSubtitle *subtitle)
{
    Sub2VideoUpdate(ist, subtitle);
    if (!subtitle->num_rects) return;
    ist->frames_decoded++;
    for (const std::unique_ptr<OutputStream> &ost : run.OutputStreams) {
        if (!ost || !CheckOutputConstraints(run, ist, ost.get()) || !ost->needs_encoding || !ost->encoder ||
            ost->encoder->type != AVMEDIA_TYPE_SUBTITLE) {
            continue;
        }
        DoSubtitleOut(run, run.OutputFiles[ost->file_number]->muxer.get(), ost.get(), ist, subtitle);
    }
}

} // namespace

// ---------------------------------------------------------------------------
// Packets
// ---------------------------------------------------------------------------

namespace {

// The stream's times before its first packet: the decoding delay of its
// reordered frames (or, for a stream that is not decoded, its first
// packet's time), then the predictions start from them.
void SetFirstTimes(InputStream *ist, const AVPacket *pkt, bool decoded)
{
    if (!ist->seen_first_ts) {
        int64_t start = 0;
        const AVRational rate = ist->stream->avg_frame_rate;
        if (rate.num && rate.den) {
            // A tiny average rate would give a delay beyond any timestamp.
            const double delay = -(double(ist->decoder_ctx->has_b_frames) * AV_TIME_BASE) / av_q2d(rate);
            start = std::isfinite(delay) && std::fabs(delay) < 9.0e18 ? static_cast<int64_t>(delay) : 0;
        }
        ist->current_dts = start;
        ist->current_pts = 0;
        if (pkt && pkt->pts != AV_NOPTS_VALUE && !decoded) {
            ist->current_dts =
                TimestampAdd(ist->current_dts, av_rescale_q(pkt->pts, ist->stream->time_base, AV_TIME_BASE_Q));
            ist->current_pts = ist->current_dts;
        }
        ist->seen_first_ts = 1;
    }
    if (ist->predicted_dts == AV_NOPTS_VALUE) ist->predicted_dts = ist->current_dts;
    if (ist->predicted_pts == AV_NOPTS_VALUE) ist->predicted_pts = ist->current_pts;
}

// After a video packet was sent: the predictions move on by its duration
// (or the frame rate's), the pts only when a frame came out.
void AdvanceVideoPredictions(InputStream *ist, const AVPacket *pkt, int got_output)
{
    int64_t duration = 0;
    if (pkt && pkt->duration > 0) {
        duration = av_rescale_q(pkt->duration, ist->stream->time_base, AV_TIME_BASE_Q);
    } else {
        duration = FrameRateDuration(ist);
    }
    if (ist->current_dts != AV_NOPTS_VALUE && duration) {
        ist->predicted_dts = TimestampAdd(ist->predicted_dts, duration);
    } else {
        ist->predicted_dts = AV_NOPTS_VALUE;
    }
    if (got_output) ist->predicted_pts = TimestampAdd(ist->predicted_pts, duration);
}

bool IsDecodable(AVMediaType type)
{
    return type == AVMEDIA_TYPE_AUDIO || type == AVMEDIA_TYPE_VIDEO || type == AVMEDIA_TYPE_SUBTITLE;
}

// One decoder call on work (sent when sends, else a frame of what was
// sent) for a decodable media type. The decoder's result.
int CallDecoder(EngineRunState &run, InputStream *ist, const AVPacket *pkt, AVPacket *work, bool sends, int *got_output)
{
    AVPacket *arg = sends ? work : nullptr;
    switch (ist->decoder_ctx->codec_type) {
    case AVMEDIA_TYPE_AUDIO:
        return DecodeAudio(run, ist, arg, got_output);
    case AVMEDIA_TYPE_VIDEO: {
        const int ret = DecodeVideo(run, ist, arg, got_output);
        // The packet's time is counted when it is sent.
        if (sends) AdvanceVideoPredictions(ist, pkt, *got_output);
        return ret;
    }
    default:
        return DecodeSubtitles(run, ist, arg, got_output);
    }
}

// Decodes work (pkt's data; an empty work after a null pkt drains the
// decoder) until it is sent and the decoder has no more frames to give, or
// one frame when draining. Whether the last call gave output (0 or 1); -1
// for a media type that cannot be decoded.
int DecodePacket(EngineRunState &run, InputStream *ist, const AVPacket *pkt, AVPacket &work)
{
    const AVCodecContext *dec = ist->decoder_ctx.get();
    const bool drain = !pkt;
    int got_output = 0;
    bool first = true;
    int packet_frames = 0; // frames this packet gave
    while (true) {
        if (!first && (drain || (work.size == 0 && !got_output))) break;
        // A stop request ends the packet too: a decoder must never keep the
        // run going.
        if (!first && EngineStopRequested(run)) break;
        const bool sends = first || work.size > 0;
        first = false;
        ist->current_pts = ist->predicted_pts;
        ist->current_dts = ist->predicted_dts;
        if (!IsDecodable(dec->codec_type)) return -1;

        const int ret = CallDecoder(run, ist, pkt, &work, sends, &got_output);
        if (ret < 0) {
            av_log(nullptr, AV_LOG_ERROR, "Error while decoding stream #%d:%d: %s\n", ist->file_number,
                   ist->stream->index, ErrorText(ret).c_str());
            if (ist->audio_lane) {
                // The loop takes it over when it collects the lane's task.
                if (!ist->lane_decode_error) ist->lane_decode_error = ret;
            } else if (!run.FirstDecodeError) {
                run.FirstDecodeError = ret;
                const InputFile *file = run.InputFiles[ist->file_number].get();
                run.FirstDecodeErrorFile = file && file->demuxer ? file->demuxer->url : "";
            }
            if (run.Settings.exit_on_error) {
                RecordFailure(run, EngineStage::Decode, ret, run.FirstDecodeErrorFile);
                ExitEngine(1);
            }
            break;
        }
        work.pts = work.dts = AV_NOPTS_VALUE;
        if (!drain && sends) {
            const int consumed = std::min(ret, work.size);
            if (work.data) work.data += consumed;
            work.size -= consumed;
        }
        // Frames taken while the packet still waited to go in belong to
        // earlier packets; only a second frame after it went in means that
        // this packet held several.
        if (got_output && !drain && work.size == 0 && ++packet_frames == 2 && dec->codec_type == AVMEDIA_TYPE_AUDIO &&
            !(ist->decoder && ist->decoder->capabilities & AV_CODEC_CAP_SUBFRAMES)) {
            av_log(nullptr, ist->multi_frame_warned ? AV_LOG_VERBOSE : AV_LOG_WARNING,
                   "Multiple frames in a packet from stream %d\n", pkt->stream_index);
            ist->multi_frame_warned = 1;
        }
    }
    return got_output;
}

// The decoder is empty: the filters it feeds end too.
void EndFilters(InputStream *ist)
{
    for (FilterInput *input : ist->filter_inputs) {
        if (!input->source) continue;
        if (av_buffersrc_add_frame(input->source, nullptr) < 0) {
            av_log(nullptr, AV_LOG_FATAL, "Error marking filters as finished\n");
            ExitEngine(1);
        }
    }
}

// A stream that is only copied: its predictions move on by what pkt (null
// at the end) covers, as far as its media type tells.
void PredictCopiedStream(InputStream *ist, const AVPacket *pkt)
{
    const AVCodecContext *dec = ist->decoder_ctx.get();
    ist->current_dts = ist->predicted_dts;
    switch (dec->codec_type) {
    case AVMEDIA_TYPE_AUDIO:
        if (dec->sample_rate > 0) {
            ist->predicted_dts =
                TimestampAdd(ist->predicted_dts, int64_t{AV_TIME_BASE} * dec->frame_size / dec->sample_rate);
        }
        break;
    case AVMEDIA_TYPE_VIDEO:
        if (ist->forced_rate.num && ist->forced_rate.den) {
            const AVRational frame_tb = av_inv_q(ist->forced_rate);
            if (ist->predicted_dts != AV_NOPTS_VALUE) {
                const int64_t next = av_rescale_q(ist->predicted_dts, AV_TIME_BASE_Q, frame_tb);
                ist->predicted_dts =
                    next < INT64_MAX ? av_rescale_q(next + 1, frame_tb, AV_TIME_BASE_Q) : AV_NOPTS_VALUE;
            }
        } else if (pkt && pkt->duration > 0) {
            ist->predicted_dts =
                TimestampAdd(ist->predicted_dts, av_rescale_q(pkt->duration, ist->stream->time_base, AV_TIME_BASE_Q));
        } else if (dec->framerate.num) {
            ist->predicted_dts = TimestampAdd(ist->predicted_dts, FrameRateDuration(ist));
        }
        break;
    default:
        break;
    }
    ist->current_pts = ist->current_dts;
    ist->predicted_pts = ist->predicted_dts;
}

} // namespace

int ProcessInputPacket(EngineRunState &run, InputStream *ist, const AVPacket *pkt)
{
    const AVCodecContext *dec = ist->decoder_ctx.get();
    const bool decoded = ist->decode_for != 0;
    SetFirstTimes(ist, pkt, decoded);

    AVPacket work{};
    if (pkt) {
        work = *pkt; // shares the caller's data; never unreferenced here
        if (pkt->dts != AV_NOPTS_VALUE) {
            ist->predicted_dts = ist->current_dts = av_rescale_q(pkt->dts, ist->stream->time_base, AV_TIME_BASE_Q);
            if (dec->codec_type != AVMEDIA_TYPE_VIDEO || !decoded) {
                ist->predicted_pts = ist->current_pts = ist->current_dts;
            }
        }
    } else {
        work.pts = work.dts = AV_NOPTS_VALUE;
    }

    int got_output = 0;
    if (decoded) {
        got_output = DecodePacket(run, ist, pkt, work);
        if (got_output < 0) return got_output;
        if (!pkt && !got_output) EndFilters(ist);
    } else {
        PredictCopiedStream(ist, pkt);
    }

    if (pkt) {
        for (const std::unique_ptr<OutputStream> &ost : run.OutputStreams) {
            if (!ost || ost->needs_encoding || !CheckOutputConstraints(run, ist, ost.get())) continue;
            DoStreamCopy(run, ist, ost.get(), pkt);
        }
    }
    return got_output;
}

int CheckOutputConstraints(EngineRunState &run, InputStream *ist, OutputStream *ost)
{
    if (ost->source_stream < 0 || ost->source_stream >= static_cast<int>(run.InputStreams.size()) ||
        run.InputStreams[ost->source_stream].get() != ist) {
        return 0;
    }
    if (ost->done_flags) return 0;
    const OutputFile &of = *run.OutputFiles[ost->file_number];
    if (of.output_start != AV_NOPTS_VALUE && ist->current_pts < of.output_start) return 0;
    return 1;
}

// ---------------------------------------------------------------------------
// Audio and video
// ---------------------------------------------------------------------------

int GuessInputChannelLayout(InputStream *ist)
{
    AVCodecContext *dec = ist->decoder_ctx.get();
    if (dec->ch_layout.order != AV_CHANNEL_ORDER_UNSPEC) return 1;
    const int channels = dec->ch_layout.nb_channels;
    if (channels <= 0 || channels > ist->guess_layout_max) return 0;
    AVChannelLayout guessed{};
    av_channel_layout_default(&guessed, channels);
    if (guessed.order == AV_CHANNEL_ORDER_UNSPEC) {
        av_channel_layout_uninit(&guessed);
        return 0;
    }
    av_channel_layout_uninit(&dec->ch_layout);
    dec->ch_layout = guessed;
    char text[256] = "";
    av_channel_layout_describe(&dec->ch_layout, text, sizeof text);
    av_log(nullptr, AV_LOG_WARNING, "Guessed Channel Layout for  Input Stream #%d.%d : %s\n", ist->file_number,
           ist->stream->index, text);
    return 1;
}

int DecodeAudio(EngineRunState &run, InputStream *ist, AVPacket *pkt, int *got_output)
{
    *got_output = 0;
    if (AllocDecodedFrames(ist) < 0) return AVERROR(ENOMEM);
    AVCodecContext *dec = ist->decoder_ctx.get();
    AVFrame *frame = ist->frame.get();

    UpdateBenchmark(run, nullptr);
    int ret = DecodeFrame(dec, pkt, frame, got_output);
    UpdateBenchmark(run, "decode_audio %d.%d", ist->file_number, ist->stream->index);

    if (ret >= 0 && *got_output && dec->sample_rate <= 0) {
        av_log(dec, AV_LOG_ERROR, "Sample rate %d invalid\n", dec->sample_rate);
        ret = AVERROR_INVALIDDATA;
    }
    CountDecodeResult(run, ret, *got_output);
    if (!*got_output || ret < 0) {
        av_frame_unref(frame);
        return ret;
    }

    ist->samples_decoded += static_cast<uint64_t>(frame->nb_samples);
    ist->frames_decoded++;
    const int rate = frame->sample_rate > 0 ? frame->sample_rate : dec->sample_rate;
    const int64_t samples_time = int64_t{AV_TIME_BASE} * frame->nb_samples / rate;
    ist->predicted_pts = TimestampAdd(ist->predicted_pts, samples_time);
    ist->predicted_dts = TimestampAdd(ist->predicted_dts, samples_time);

    // A decoder that leaves the layout open gets the one it was given.
    if (frame->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC && dec->ch_layout.order != AV_CHANNEL_ORDER_UNSPEC &&
        frame->ch_layout.nb_channels == dec->ch_layout.nb_channels) {
        av_channel_layout_copy(&frame->ch_layout, &dec->ch_layout);
    }
    // The frame's own parameters are compared: these decoders update their
    // context only after handing out the frame that changed them.
    const bool changed = frame->format != ist->last_sample_fmt || frame->ch_layout.nb_channels != ist->last_channels ||
                         av_channel_layout_compare(&frame->ch_layout, &ist->last_channel_layout.layout) != 0 ||
                         frame->sample_rate != ist->last_sample_rate;
    if (changed) {
        // An open layout is guessed from the channel count; a layout the
        // frame states is never replaced by the context's older one.
        if (frame->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) {
            if (dec->ch_layout.nb_channels != frame->ch_layout.nb_channels &&
                av_channel_layout_copy(&dec->ch_layout, &frame->ch_layout) < 0) {
                av_frame_unref(frame);
                return AVERROR(ENOMEM);
            }
            if (!GuessInputChannelLayout(ist)) {
                av_log(nullptr, AV_LOG_FATAL, "Unable to find default channel layout for Input Stream #%d.%d\n",
                       ist->file_number, ist->stream->index);
                ExitEngine(1);
            }
            av_channel_layout_copy(&frame->ch_layout, &dec->ch_layout);
        }
        const char *old_format = av_get_sample_fmt_name(static_cast<AVSampleFormat>(ist->last_sample_fmt));
        const char *new_format = av_get_sample_fmt_name(static_cast<AVSampleFormat>(frame->format));
        av_log(nullptr, AV_LOG_INFO,
               "Input stream #%d:%d frame changed from rate:%d fmt:%s ch:%d chl:%s to rate:%d fmt:%s ch:%d chl:%s\n",
               ist->file_number, ist->stream->index, ist->last_sample_rate, old_format ? old_format : "none",
               ist->last_channels, LayoutText(ist->last_channel_layout.layout).c_str(), frame->sample_rate,
               new_format ? new_format : "none", frame->ch_layout.nb_channels, LayoutText(frame->ch_layout).c_str());
        ist->last_sample_fmt = frame->format;
        ist->last_sample_rate = frame->sample_rate;
        ist->last_channels = frame->ch_layout.nb_channels;
        if (ist->last_channel_layout.Assign(frame->ch_layout) < 0) {
            av_frame_unref(frame);
            return AVERROR(ENOMEM);
        }
        ReconfigureGraphs(run, ist);
    }

    // The decoders of these libraries stamp frames in the packet time base.
    AVRational frame_tb = ist->stream->time_base;
    if (frame->pts != AV_NOPTS_VALUE) {
        ist->current_pts = ist->predicted_pts = av_rescale_q(frame->pts, frame_tb, AV_TIME_BASE_Q);
        ist->current_dts = ist->predicted_dts = ist->current_pts;
    } else if (pkt && pkt->pts != AV_NOPTS_VALUE) {
        frame->pts = pkt->pts;
    } else {
        frame->pts = ist->current_dts;
        frame_tb = AV_TIME_BASE_Q;
    }
    if (pkt) pkt->pts = AV_NOPTS_VALUE;

    if (frame->pts != AV_NOPTS_VALUE && frame->sample_rate > 0) {
        const AVRational sample_tb{1, frame->sample_rate};
        frame->pts =
            av_rescale_delta(frame_tb, frame->pts, sample_tb, frame->nb_samples, &ist->audio_rescale_last, sample_tb);
    }

    const int err = FeedFilters(ist, frame, false);
    av_frame_unref(ist->filter_copy.get());
    av_frame_unref(frame);
    return err < 0 ? err : ret;
}

int DecodeVideo(EngineRunState &run, InputStream *ist, AVPacket *pkt, int *got_output)
{
    *got_output = 0;
    if (AllocDecodedFrames(ist) < 0) return AVERROR(ENOMEM);
    AVCodecContext *dec = ist->decoder_ctx.get();
    AVFrame *frame = ist->frame.get();
    const AVRational stream_tb = ist->stream->time_base;

    if (pkt && pkt->size) {
        pkt->dts = ist->current_dts == AV_NOPTS_VALUE ? AV_NOPTS_VALUE
                                                      : av_rescale_q(ist->current_dts, AV_TIME_BASE_Q, stream_tb);
    }
    UpdateBenchmark(run, nullptr);
    const int ret = DecodeFrame(dec, pkt, frame, got_output);
    UpdateBenchmark(run, "decode_video %d.%d", ist->file_number, ist->stream->index);

    // The demuxer's idea of the reorder delay; the decoder knows better.
    AVCodecParameters *par = ist->stream->codecpar;
    if (dec->has_b_frames > par->video_delay) {
        if (dec->codec_id == AV_CODEC_ID_H264) {
            par->video_delay = dec->has_b_frames;
        } else {
            av_log(dec, AV_LOG_WARNING,
                   "has_b_frames is larger in decoder than demuxer %d > %d.\n"
                   "If you want to help, upload a sample of this file and contact the Velmora developers' "
                   "mailing list.\n",
                   dec->has_b_frames, par->video_delay);
        }
    }

    CountDecodeResult(run, ret, *got_output);
    if (*got_output && ret >= 0 &&
        (frame->width != dec->width || frame->height != dec->height || frame->format != dec->pix_fmt)) {
        av_log(nullptr, AV_LOG_DEBUG, "Frame parameters mismatch context %d,%d,%d != %d,%d,%d\n", frame->width,
               frame->height, frame->format, dec->width, dec->height, dec->pix_fmt);
    }
    if (!*got_output || ret < 0) {
        av_frame_unref(frame);
        return ret;
    }

    if (ist->top_first >= 0) frame->top_field_first = ist->top_first;
    ist->frames_decoded++;

    const int64_t best_effort = frame->best_effort_timestamp;
    if (best_effort != AV_NOPTS_VALUE) {
        frame->pts = best_effort;
        ist->current_pts = ist->predicted_pts = av_rescale_q(best_effort, stream_tb, AV_TIME_BASE_Q);
    }

    if (run.Settings.debug_ts) {
        av_log(nullptr, AV_LOG_INFO,
               "decoder -> ist_index:%d type:video frame_pts:%s frame_pts_time:%s best_effort_ts:%" PRId64
               " best_effort_ts_time:%s keyframe:%d frame_type:%d time_base:%d/%d\n",
               ist->stream->index, TsText(frame->pts).c_str(), TimeText(frame->pts, stream_tb).c_str(), best_effort,
               TimeText(best_effort, stream_tb).c_str(), frame->key_frame, frame->pict_type, stream_tb.num,
               stream_tb.den);
    }

    if (ist->stream->sample_aspect_ratio.num) frame->sample_aspect_ratio = ist->stream->sample_aspect_ratio;

    if (frame->width != ist->last_width || frame->height != ist->last_height || frame->format != ist->last_pix_fmt) {
        const char *old_format = av_get_pix_fmt_name(static_cast<AVPixelFormat>(ist->last_pix_fmt));
        const char *new_format = av_get_pix_fmt_name(static_cast<AVPixelFormat>(frame->format));
        av_log(nullptr, AV_LOG_INFO, "Input stream #%d:%d frame changed from size:%dx%d fmt:%s to size:%dx%d fmt:%s\n",
               ist->file_number, ist->stream->index, ist->last_width, ist->last_height,
               old_format ? old_format : "none", frame->width, frame->height, new_format ? new_format : "none");
        ist->last_width = frame->width;
        ist->last_height = frame->height;
        ist->last_pix_fmt = frame->format;
        if (ist->reinit_filter) ReconfigureGraphs(run, ist);
    }

    const int err = FeedFilters(ist, frame, true);
    av_frame_unref(ist->filter_copy.get());
    av_frame_unref(frame);
    if (err < 0) {
        av_log(nullptr, AV_LOG_FATAL, "Failed to inject frame into filter network: %s\n", ErrorText(err).c_str());
        ExitEngine(1);
    }
    return ret;
}

// ---------------------------------------------------------------------------
// Subtitles
// ---------------------------------------------------------------------------

int DecodeSubtitles(EngineRunState &run, InputStream *ist, AVPacket *pkt, int *got_output)
{
    *got_output = 0;
    // One packet holds one subtitle: a call that only asks for more output
    // has nothing to take.
    if (!pkt) return 0;
    AVCodecContext *dec = ist->decoder_ctx.get();
    AVSubtitle subtitle{};
    const int ret = avcodec_decode_subtitle2(dec, &subtitle, got_output, pkt);
    CountDecodeResult(run, ret, *got_output);
    if (ret < 0) return ret;
    // A subtitle decoder takes the whole packet, whatever it reports (some
    // report 0 for an empty cue): what is left of a packet is never offered
    // again.
    const int consumed = pkt->size;
    HeldSubtitle &held = ist->held_subtitle;
    if (!*got_output) {
        avsubtitle_free(&subtitle);
        if (!pkt->size) {
            // The end of the stream: the subtitle held back for
            // -fix_sub_duration keeps its own length.
            if (held.has_output) {
                held.has_output = 0;
                OutputSubtitle(run, ist, &held.subtitle);
                avsubtitle_free(&held.subtitle);
            }
            Sub2VideoFlush(ist);
        }
        return consumed;
    }

    if (ist->fix_sub_duration) {
        // The new subtitle is held back; the one held before is output now,
        // ending no later than the new one starts.
        int64_t end = 1;
        if (held.has_output) {
            const int64_t distance = TimestampSub(subtitle.pts, held.subtitle.pts);
            if (distance != AV_NOPTS_VALUE) {
                end = std::clamp<int64_t>(av_rescale(distance, 1, 1000), INT_MIN, INT_MAX);
                if (end < int64_t{held.subtitle.end_display_time}) {
                    av_log(dec, AV_LOG_DEBUG, "Subtitle duration reduced from %" PRIu32 " to %d%s\n",
                           held.subtitle.end_display_time, static_cast<int>(end), end <= 0 ? ", dropping it" : "");
                    held.subtitle.end_display_time = static_cast<uint32_t>(std::max<int64_t>(end, 0));
                }
            }
        }
        std::swap(*got_output, held.has_output);
        held.result = ret;
        std::swap(subtitle, held.subtitle);
        if (!*got_output || end <= 0) {
            avsubtitle_free(&subtitle);
            return consumed;
        }
    }

    OutputSubtitle(run, ist, &subtitle);
    avsubtitle_free(&subtitle);
    return consumed;
}

int Sub2VideoBlankFrame(InputStream *ist)
{
    AVFrame *frame = ist->sub2video_frame.get();
    const AVCodecContext *dec = ist->decoder_ctx.get();
    av_frame_unref(frame);
    frame->width = dec->width ? dec->width : ist->sub2video_w;
    frame->height = dec->height ? dec->height : ist->sub2video_h;
    frame->format = AV_PIX_FMT_RGB32;
    const int ret = av_frame_get_buffer(frame, 32);
    if (ret < 0) return ret;
    std::memset(frame->data[0], 0, static_cast<size_t>(frame->height) * static_cast<size_t>(frame->linesize[0]));
    return 0;
}

void Sub2VideoCopyRect(uint8_t *dst, int dst_linesize, int w, int h, const AVSubtitleRect *r)
{
    if (r->type != SUBTITLE_BITMAP) {
        av_log(nullptr, AV_LOG_WARNING, "sub2video: non-bitmap subtitle\n");
        return;
    }
    // Sums in 64 bits: rectangle fields come from the stream.
    if (r->x < 0 || r->y < 0 || r->w < 0 || r->h < 0 || int64_t{r->x} + r->w > w || int64_t{r->y} + r->h > h) {
        av_log(nullptr, AV_LOG_WARNING, "sub2video: rectangle (%d %d %d %d) overflowing %d %d\n", r->x, r->y, r->w,
               r->h, w, h);
        return;
    }
    if (!r->data[0] || !r->data[1]) return;
    const auto *palette = reinterpret_cast<const uint32_t *>(r->data[1]);
    dst += static_cast<ptrdiff_t>(r->y) * dst_linesize + static_cast<ptrdiff_t>(r->x) * 4;
    const uint8_t *src = r->data[0];
    for (int y = 0; y < r->h; y++) {
        auto *row = reinterpret_cast<uint32_t *>(dst);
        for (int x = 0; x < r->w; x++) row[x] = palette[src[x]];
        dst += dst_linesize;
        src += r->linesize[0];
    }
}

void Sub2VideoPush(InputStream *ist, int64_t pts)
{
    AVFrame *frame = ist->sub2video_frame.get();
    frame->pts = pts;
    ist->sub2video_last_pts = pts;
    for (FilterInput *input : ist->filter_inputs) {
        // A canvas refused by an input that already ended changes nothing.
        if (input->source && av_buffersrc_add_frame_flags(input->source, frame,
                                                          AV_BUFFERSRC_FLAG_KEEP_REF | AV_BUFFERSRC_FLAG_PUSH) < 0) {
            continue;
        }
    }
}

void Sub2VideoUpdate(InputStream *ist, const AVSubtitle *sub)
{
    AVFrame *frame = ist->sub2video_frame.get();
    if (!frame) return;
    int64_t pts = 0, end_pts = 0;
    unsigned num_rects = 0;
    const AVRational stream_tb = ist->stream->time_base;
    if (sub) {
        const int64_t start = TimestampAdd(sub->pts, int64_t{sub->start_display_time} * 1000);
        const int64_t end = TimestampAdd(sub->pts, int64_t{sub->end_display_time} * 1000);
        pts = start == AV_NOPTS_VALUE ? AV_NOPTS_VALUE : av_rescale_q(start, AV_TIME_BASE_Q, stream_tb);
        end_pts = end == AV_NOPTS_VALUE ? AV_NOPTS_VALUE : av_rescale_q(end, AV_TIME_BASE_Q, stream_tb);
        num_rects = sub->num_rects;
    } else {
        pts = ist->sub2video_end_pts;
        end_pts = INT64_MAX;
    }
    if (Sub2VideoBlankFrame(ist) < 0) {
        av_log(ist->decoder_ctx.get(), AV_LOG_ERROR, "Impossible to get a blank canvas.\n");
        return;
    }
    for (unsigned i = 0; i < num_rects; i++) {
        Sub2VideoCopyRect(frame->data[0], frame->linesize[0], frame->width, frame->height, sub->rects[i]);
    }
    Sub2VideoPush(ist, pts);
    ist->sub2video_end_pts = end_pts;
}

void Sub2VideoHeartbeat(EngineRunState &run, InputStream *ist, int64_t pts)
{
    // A packet without a time gives no beat.
    if (pts == AV_NOPTS_VALUE) return;
    const InputFile &f = *run.InputFiles[ist->file_number];
    for (int i = 0; i < f.stream_count; i++) {
        InputStream *other = run.InputStreams[f.first_stream + i].get();
        if (!other || !other->sub2video_frame) continue;
        const int64_t pts2 = TimestampSub(av_rescale_q(pts, ist->stream->time_base, other->stream->time_base), 1);
        if (pts2 == AV_NOPTS_VALUE) continue;
        // Canvases already shown at this time are not sent again.
        if (other->sub2video_last_pts != AV_NOPTS_VALUE && pts2 <= other->sub2video_last_pts) continue;
        if (pts2 >= other->sub2video_end_pts || !other->sub2video_frame->data[0]) Sub2VideoUpdate(other, nullptr);
        unsigned failed = 0;
        for (FilterInput *input : other->filter_inputs) {
            if (input->source) failed += av_buffersrc_get_nb_failed_requests(input->source);
        }
        if (failed) Sub2VideoPush(other, pts2);
    }
}

void Sub2VideoFlush(InputStream *ist)
{
    if (ist->sub2video_end_pts < INT64_MAX) Sub2VideoUpdate(ist, nullptr);
    for (FilterInput *input : ist->filter_inputs) {
        // The end is final whatever the answer; a second end is harmless.
        if (input->source && av_buffersrc_add_frame(input->source, nullptr) < 0) continue;
    }
}
