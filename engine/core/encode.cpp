// Encoding and frame-rate control: pulls the filtered frames out of the
// graphs' buffer sinks, decides how often each video frame is encoded to
// hold the output frame rate, encodes audio, video and subtitles and hands
// every packet to the muxing path. Also drains the encoders at the end.
#include "engine/stages.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

// -vsync values; 254 is the constant-rate method that does not duplicate
// the frames missing before the first one.
enum VideoSync : int {
    VSYNC_AUTO = -1,
    VSYNC_PASSTHROUGH = 0,
    VSYNC_CFR = 1,
    VSYNC_VFR = 2,
    VSYNC_VSCFR = 254,
    VSYNC_DROP = 255,
};

constexpr int kSubtitleBufferSize = 1024 * 1024;

// Indices into OutputStream::key_frame_expr_values (the names given to
// av_expr_parse by the set-up, in this order).
enum KeyFrameExprValue { KF_N, KF_N_FORCED, KF_PREV_FORCED_N, KF_PREV_FORCED_T, KF_T };

// Packets an encoder returned for one frame, kept so that the encoder's
// time and the muxer's time can be told apart. Reused across calls (one set
// per run); a packet is unreferenced once written.
std::vector<PacketPtr> &EncodedPackets(EngineRunState &run, OutputStream *ost)
{
    return ost->audio_lane ? LaneEncodedPackets(ost) : run.EncodedPackets;
}

// Appends the encoder's pending first-pass statistics to the pass log and
// marks them written, so that text the encoder has not renewed since is
// never written twice.
void AppendPassLog(OutputStream *ost)
{
    AVCodecContext *enc = ost->encoder_ctx.get();
    if (!ost->pass_log || !enc->stats_out || !*enc->stats_out) return;
    std::fputs(enc->stats_out, ost->pass_log.get());
    enc->stats_out[0] = '\0';
}

// Sends frame (null: end of stream) to the encoder of ost and collects what
// it returns into EncodedPackets()[0, *count). 0, or the encoder's error.
int Encode(EngineRunState &run, OutputStream *ost, const AVFrame *frame, size_t *count)
{
    AVCodecContext *enc = ost->encoder_ctx.get();
    std::vector<PacketPtr> &packets = EncodedPackets(run, ost);
    if (UseEncoderThread(run, ost)) return EncodeOnThread(run, ost, frame, packets, count);
    *count = 0;
    if (frame && ost->frame_aspect.den) enc->sample_aspect_ratio = ost->frame_aspect;
    int ret = avcodec_send_frame(enc, frame);
    // A second end-of-stream request is not an error: the encoder is drained.
    if (!frame && ret == AVERROR_EOF) return 0;
    if (ret < 0) return ret;
    while (true) {
        if (*count == packets.size()) {
            PacketPtr fresh(av_packet_alloc());
            if (!fresh) OutOfMemory("a packet");
            packets.push_back(std::move(fresh));
        }
        AVPacket *pkt = packets[*count].get();
        ret = avcodec_receive_packet(enc, pkt);
        // An encoder writes its first-pass statistics as it makes a packet,
        // and some only once, when they are drained.
        AppendPassLog(ost);
        if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) return 0;
        if (ret < 0) return ret;
        ++*count;
    }
}

void LogEncoderPacket(const char *type, const AVPacket *pkt, AVRational tb)
{
    av_log(nullptr, AV_LOG_INFO, "encoder -> type:%s pkt_pts:%s pkt_pts_time:%s pkt_dts:%s pkt_dts_time:%s\n", type,
           TsText(pkt->pts).c_str(), TimeText(pkt->pts, tb).c_str(), TsText(pkt->dts).c_str(),
           TimeText(pkt->dts, tb).c_str());
}

// Hands the first count packets Encode() collected for ost to the muxer:
// time stamps from the encoder's time base to the stream's, and the -vstats
// line of each video packet.
void WriteEncodedPackets(EngineRunState &run, AVFormatContext *s, OutputStream *ost, size_t count)
{
    AVCodecContext *enc = ost->encoder_ctx.get();
    const bool video = enc->codec_type == AVMEDIA_TYPE_VIDEO;
    const char *type = video ? "video" : "audio";
    for (size_t i = 0; i < count; i++) {
        AVPacket *pkt = EncodedPackets(run, ost)[i].get();
        if (run.Settings.debug_ts) LogEncoderPacket(type, pkt, enc->time_base);
        // An encoder without delay may leave the time of its only packet
        // to the caller.
        if (video && pkt->pts == AV_NOPTS_VALUE && !(enc->codec->capabilities & AV_CODEC_CAP_DELAY)) {
            pkt->pts = ost->next_out_pts;
        }
        av_packet_rescale_ts(pkt, enc->time_base, ost->stream->time_base);
        if (run.Settings.debug_ts) LogEncoderPacket(type, pkt, ost->stream->time_base);
        const int size = pkt->size;
        // A lane's packets reach the muxer when the loop collects them.
        if (ost->audio_lane) {
            KeepLanePacket(ost, pkt);
            continue;
        }
        WriteFrame(run, s, pkt, ost);
        if (video && run.VideoStatsFileName && size) WriteVideoStats(run, ost, size);
    }
}

// Encodes one audio or video frame of ost (its pts already set) and writes
// the packets the encoder gives back.
void EncodeFrame(EngineRunState &run, AVFormatContext *s, OutputStream *ost, AVFrame *frame)
{
    AVCodecContext *enc = ost->encoder_ctx.get();
    const bool video = enc->codec_type == AVMEDIA_TYPE_VIDEO;
    const char *type = video ? "video" : "audio";
    UpdateBenchmark(run, nullptr);
    if (run.Settings.debug_ts) {
        av_log(nullptr, AV_LOG_INFO, "encoder <- type:%s frame_pts:%s frame_pts_time:%s time_base:%d/%d\n", type,
               TsText(frame->pts).c_str(), TimeText(frame->pts, enc->time_base).c_str(), enc->time_base.num,
               enc->time_base.den);
    }
    size_t count = 0;
    if (const int ret = Encode(run, ost, frame, &count); ret < 0) {
        av_log(nullptr, AV_LOG_FATAL,
               video ? "Video encoding failed\n" : "Audio encoding failed (avcodec_encode_audio2)\n");
        RecordFailure(run, EngineStage::Encode, ret, s->url);
        ExitEngine(1);
    }
    UpdateBenchmark(run, "encode_%s %d.%d", type, ost->file_number, ost->stream_index);
    WriteEncodedPackets(run, s, ost, count);
    if (count) UpdateBenchmark(run, "mux_%s %d.%d", type, ost->file_number, ost->stream_index);
}

InputStream *SourceStream(EngineRunState &run, const OutputStream *ost)
{
    if (ost->source_stream < 0 || ost->source_stream >= static_cast<int>(run.InputStreams.size())) return nullptr;
    return run.InputStreams[ost->source_stream].get();
}

// The frame-rate method in force for ost writing to muxer s.
int ResolveVideoSync(EngineRunState &run, const AVFormatContext *s, const OutputStream *ost, const InputStream *ist)
{
    int method = run.Settings.VideoSyncMethod;
    if (method != VSYNC_AUTO) return method;
    const AVCodecContext *enc = ost->encoder_ctx.get();
    // Both passes of a two-pass encode see the same frames whatever their
    // muxers (the first often writes to none), and at the rate the time base
    // says: the second pass's rate control takes its frame rate from the
    // time base and its frames from the first pass's log.
    const bool twoPass = enc && (enc->flags & (AV_CODEC_FLAG_PASS1 | AV_CODEC_FLAG_PASS2));
    // A window is a stretch of a constant-rate result, whatever container
    // holds the stretch on its way there.
    if (!twoPass && !run.Windowed && !std::strcmp(s->oformat->name, "avi")) {
        method = VSYNC_VFR;
    } else if (!twoPass && !run.Windowed && (s->oformat->flags & AVFMT_VARIABLE_FPS)) {
        method = (s->oformat->flags & AVFMT_NOTIMESTAMPS) ? VSYNC_PASSTHROUGH : VSYNC_VFR;
    } else {
        method = VSYNC_CFR;
    }
    if (method == VSYNC_CFR && ist) {
        const InputFile *f = run.InputFiles[ist->file_number].get();
        if (f->demuxer->nb_streams == 1 && f->input_offset == 0) method = VSYNC_VSCFR;
    }
    if (method == VSYNC_CFR && run.Settings.copy_ts) method = VSYNC_VSCFR;
    return method;
}

// Whether picture (about to be encoded with its pts set) must become a key frame.
bool ForceKeyFrame(OutputStream *ost, const AVFrame *picture, double pts_time)
{
    if (ost->next_key_frame < static_cast<int>(ost->key_frame_times.size()) &&
        picture->pts >= ost->key_frame_times[ost->next_key_frame]) {
        ost->next_key_frame++;
        return true;
    }
    if (ost->key_frame_expr) {
        std::array<double, 5> &values = ost->key_frame_expr_values;
        values[KF_T] = pts_time;
        const bool forced = av_expr_eval(ost->key_frame_expr.get(), values.data(), nullptr) != 0;
        if (forced) {
            values[KF_PREV_FORCED_N] = values[KF_N];
            values[KF_PREV_FORCED_T] = values[KF_T];
            values[KF_N_FORCED] += 1;
        }
        values[KF_N] += 1;
        return forced;
    }
    return ost->force_key_frames && !std::strncmp(ost->force_key_frames->c_str(), "source", 6) &&
           picture->key_frame == 1;
}

// Length of one frame of ost in encoder time-base units (0 when unknown).
double VideoFrameDuration(EngineRunState &run, const OutputStream *ost, const AVFrame *frame)
{
    const AVCodecContext *enc = ost->encoder_ctx.get();
    const InputStream *ist = SourceStream(run, ost);
    double duration = 0;
    if (ost->filter_output && ost->filter_output->sink) {
        const AVRational link_rate = av_buffersink_get_frame_rate(ost->filter_output->sink);
        if (link_rate.num > 0 && link_rate.den > 0) duration = 1 / (av_q2d(link_rate) * av_q2d(enc->time_base));
    }
    // The demuxer keeps its first DTS to itself; a stream that has
    // delivered packets has one.
    if (ist && ist->stream->start_time != AV_NOPTS_VALUE && ist->packets_read > 0 && ost->output_rate.num) {
        duration = std::min(duration, 1 / (av_q2d(ost->output_rate) * av_q2d(enc->time_base)));
    }
    if (!ost->filter_text && !ost->filter_script_path && frame && ist) {
        const long d = std::lrint(
            static_cast<float>(frame->pkt_duration * av_q2d(ist->stream->time_base) / av_q2d(enc->time_base)));
        if (d > 0) duration = static_cast<double>(d);
    }
    return duration;
}

// How far (seconds) a stream's times may jump before the jump counts as a
// discontinuity: at least this much, more when the input says it lasts
// longer; as much as this when no input declares its duration. A still
// picture or a pause in a recording may leave gaps that long, never longer
// than the whole input.
constexpr int64_t kJumpFloor = 10;
constexpr int64_t kJumpUnknownDuration = 60;

// The jump limit of ost in its encoder's time base.
int64_t TimestampJumpLimit(const EngineRunState &run, OutputStream *ost)
{
    if (!ost->jump_limit) {
        int64_t longest = 0;
        for (const std::unique_ptr<InputFile> &f : run.InputFiles) {
            if (f && f->demuxer && f->demuxer->duration > longest) longest = f->demuxer->duration;
        }
        const int64_t limit =
            longest > 0 ? std::max(longest, kJumpFloor * AV_TIME_BASE) : kJumpUnknownDuration * AV_TIME_BASE;
        ost->jump_limit = std::max<int64_t>(1, av_rescale_q(limit, AV_TIME_BASE_Q, ost->encoder_ctx->time_base));
    }
    return ost->jump_limit;
}

} // namespace

int64_t OutputTimestampJump(EngineRunState &run, OutputStream *ost, int64_t pts)
{
    // Times kept as the input has them (-copyts) or moved on purpose
    // (-itsoffset) may start anywhere: only what follows the first frame
    // can jump.
    if (!ost->frames_encoded) {
        bool kept = run.Settings.copy_ts;
        for (const std::unique_ptr<InputFile> &f : run.InputFiles) kept = kept || (f && f->input_offset);
        if (kept) return 0;
    }
    const int64_t distance = TimestampSub(pts, ost->next_out_pts);
    if (distance == AV_NOPTS_VALUE) return 0;
    const int64_t limit = TimestampJumpLimit(run, ost);
    if (distance >= -limit && distance <= limit) return 0;
    // Filling the distance with copies (or dropping every frame until the
    // times meet again) would make the result hours long, or empty: the
    // stream goes on from where it stands.
    av_log(nullptr, AV_LOG_WARNING,
           "Timestamps of output stream #%d:%d jump by %.3f s: taken as a discontinuity, the stream goes on\n",
           ost->file_number, ost->stream_index, static_cast<double>(distance) * av_q2d(ost->encoder_ctx->time_base));
    ost->jump_shift = TimestampAdd(ost->jump_shift, distance);
    if (ost->jump_shift == AV_NOPTS_VALUE) ost->jump_shift = 0;
    return distance;
}

namespace {

// Encodes one picture of ost (its pts already set) and writes its packets.
void EncodeVideoPicture(EngineRunState &run, AVFormatContext *s, OutputStream *ost, AVFrame *picture)
{
    AVCodecContext *enc = ost->encoder_ctx.get();
    AVCodecParameters *par = ost->stream->codecpar;

    if ((enc->flags & (AV_CODEC_FLAG_INTERLACED_DCT | AV_CODEC_FLAG_INTERLACED_ME)) && ost->top_first >= 0) {
        picture->top_field_first = ost->top_first != 0;
    }
    if (picture->interlaced_frame) {
        if (enc->codec_id == AV_CODEC_ID_MJPEG) {
            par->field_order = picture->top_field_first ? AV_FIELD_TT : AV_FIELD_BB;
        } else {
            par->field_order = picture->top_field_first ? AV_FIELD_TB : AV_FIELD_BT;
        }
    } else {
        par->field_order = AV_FIELD_PROGRESSIVE;
    }
    picture->quality = enc->global_quality;
    picture->pict_type = AV_PICTURE_TYPE_NONE;

    const double pts_time = picture->pts != AV_NOPTS_VALUE ? picture->pts * av_q2d(enc->time_base) : NAN;
    if (ForceKeyFrame(ost, picture, pts_time)) {
        picture->pict_type = AV_PICTURE_TYPE_I;
        av_log(nullptr, AV_LOG_DEBUG, "Forced keyframe at time %f\n", pts_time);
    }

    ost->frames_encoded++;
    EncodeFrame(run, s, ost, picture);
}

} // namespace

int CheckRecordingTime(EngineRunState &run, OutputStream *ost)
{
    const OutputFile *of = run.OutputFiles[ost->file_number].get();
    if (of->duration_limit != INT64_MAX &&
        av_compare_ts(ost->next_out_pts, ost->encoder_ctx->time_base, of->duration_limit, AV_TIME_BASE_Q) >= 0) {
        CloseOutputStream(run, ost);
        return 0;
    }
    return 1;
}

namespace {

// How long the picture lasts by the input (encoder time-base units): its
// packet's duration, else as long as the picture before it lasted, else
// one frame at its link's rate, else one output frame. Never longer than
// a timestamp jump may be.
double OwnPictureDuration(EngineRunState &run, OutputStream *ost, const AVFrame *picture, double shown_at)
{
    const AVCodecContext *enc = ost->encoder_ctx.get();
    const InputStream *ist = SourceStream(run, ost);
    double duration = 0;
    if (ist && picture->pkt_duration > 0) {
        duration = static_cast<double>(picture->pkt_duration) * av_q2d(ist->stream->time_base) / av_q2d(enc->time_base);
    } else if (!std::isnan(ost->last_picture_at) && shown_at > ost->last_picture_at) {
        duration = shown_at - ost->last_picture_at;
    } else if (ost->filter_output && ost->filter_output->sink) {
        const AVRational rate = av_buffersink_get_frame_rate(ost->filter_output->sink);
        if (rate.num > 0 && rate.den > 0) duration = 1 / (av_q2d(rate) * av_q2d(enc->time_base));
    }
    if (!(duration > 0)) duration = 1;
    return std::min(duration, static_cast<double>(TimestampJumpLimit(run, ost)));
}

// How often the picture at sync_ipts (encoder time-base units, lasting
// duration) is written (*nb_frames), and how many of those writes repeat the
// previous picture first (*nb0_frames), by the stream's sync method. Takes
// the input's timestamp jumps off first; may move ost->next_out_pts. Keeps
// where the picture's own time ends, for the end of the stream.
void CountVideoFrames(EngineRunState &run, AVFormatContext *s, OutputStream *ost, const AVFrame *next_picture,
                      double sync_ipts, double duration, int64_t *nb_frames, int64_t *nb0_frames)
{
    InputStream *ist = SourceStream(run, ost);
    if (next_picture->pts != AV_NOPTS_VALUE) {
        sync_ipts -= static_cast<double>(ost->jump_shift);
        sync_ipts -= static_cast<double>(OutputTimestampJump(run, ost, std::llrint(sync_ipts)));
        ost->last_picture_end = sync_ipts + OwnPictureDuration(run, ost, next_picture, sync_ipts);
        ost->last_picture_at = sync_ipts;
    }
    // A windowed run that starts inside the input starts its grid at its
    // first picture, as a run of the whole input stands there by then.
    const bool firstPicture = !ost->picture_seen;
    ost->picture_seen = true;
    if (run.Windowed && firstPicture && run.Window.seek_us > 0 && sync_ipts > static_cast<double>(ost->next_out_pts))
        ost->next_out_pts = std::llrint(sync_ipts);
    double delta0 = sync_ipts - static_cast<double>(ost->next_out_pts);
    double delta = delta0 + duration;
    *nb0_frames = 0;
    *nb_frames = 1;

    const int method = ResolveVideoSync(run, s, ost, ist);
    if (delta0 < 0 && delta > 0 && method != VSYNC_PASSTHROUGH && method != VSYNC_DROP) {
        const double cor = std::min(-delta0, duration);
        if (delta0 < -0.6) {
            av_log(nullptr, AV_LOG_WARNING, "Past duration %f too large\n", -delta0);
        } else {
            av_log(nullptr, AV_LOG_DEBUG, "Cliping frame in rate conversion by %f\n", -delta0);
        }
        sync_ipts += cor;
        duration -= cor;
        delta0 += cor;
    }

    switch (method) {
    case VSYNC_VSCFR:
        // (In a window that skips slots no frame is counted yet after its
        // first picture, and that one started the grid where it stands.)
        if (ost->frame_count == 0 && (!run.Windowed || firstPicture) && delta - duration >= 0.5) {
            av_log(nullptr, AV_LOG_DEBUG, "Not duplicating %d initial frames\n",
                   static_cast<int>(std::lrint(static_cast<float>(delta - duration))));
            delta = duration;
            delta0 = 0;
            ost->next_out_pts = std::llrint(sync_ipts);
        }
        [[fallthrough]];
    case VSYNC_CFR:
        if ((run.Settings.frame_drop_threshold != 0 && delta < run.Settings.frame_drop_threshold && ost->frame_count) ||
            delta < -1.1) {
            *nb_frames = 0;
        } else if (delta > 1.1) {
            *nb_frames = std::lrint(static_cast<float>(delta));
            if (delta0 > 1.1) *nb0_frames = std::lrint(static_cast<float>(delta0 - 0.6));
        }
        break;
    case VSYNC_VFR:
        if (delta <= -0.6) {
            *nb_frames = 0;
        } else if (delta > 0.6) {
            ost->next_out_pts = std::llrint(sync_ipts);
        }
        break;
    case VSYNC_DROP:
        // The input's times are dropped: the frames are numbered at the
        // output rate, so that an encoder that reorders frames still
        // gets (and gives back) times the muxer can store.
        break;
    case VSYNC_PASSTHROUGH:
        ost->next_out_pts = std::llrint(sync_ipts);
        break;
    default:
        av_log(nullptr, AV_LOG_FATAL, "Internal error: unknown video sync method %d\n", method);
        ExitEngine(1);
    }
}

} // namespace

void DoVideoOut(EngineRunState &run, AVFormatContext *s, OutputStream *ost, AVFrame *next_picture, double sync_ipts)
{
    double duration = VideoFrameDuration(run, ost, next_picture);
    int64_t nb_frames;
    int64_t nb0_frames;

    if (!next_picture) {
        // End of stream: the last picture is shown until its own time
        // ends (a clip at one frame a second ends a second after its last
        // frame, not one output frame after it).
        const double left =
            std::isnan(ost->last_picture_end) ? 0 : ost->last_picture_end - static_cast<double>(ost->next_out_pts);
        nb0_frames = nb_frames = left > 0.5 ? std::llrint(left) : 0;
    } else {
        // Once for the picture and every copy of it that follows: the
        // encoder (or its thread) then reads no byte nobody wrote.
        if (DefineLinePadding(next_picture) < 0) OutOfMemory("a picture for the encoder");
        CountVideoFrames(run, s, ost, next_picture, sync_ipts, duration, &nb_frames, &nb0_frames);
    }

    // The slots before a window are chosen, not encoded: they count against
    // no limit.
    const int64_t beforeWindow = run.Windowed ? std::max<int64_t>(0, run.Window.first_frame - ost->next_out_pts) : 0;
    const int64_t left = ost->frame_limit - ost->frame_count;
    const int64_t slots = left > INT64_MAX - beforeWindow ? INT64_MAX : left + beforeWindow;
    nb_frames = std::max<int64_t>(0, std::min<int64_t>(nb_frames, slots));
    nb0_frames = std::min(nb0_frames, nb_frames);

    ost->dup_history = {static_cast<int32_t>(nb0_frames), ost->dup_history[0], ost->dup_history[1]};

    if (nb0_frames == 0 && ost->previous_dropped) {
        run.DropFrames++;
        av_log(nullptr, AV_LOG_VERBOSE, "*** dropping frame %d from stream %d at ts %" PRId64 "\n", ost->frame_count,
               ost->stream->index, ost->previous_frame ? ost->previous_frame->pts : AV_NOPTS_VALUE);
    }
    const int64_t repeated_previous = (nb0_frames > 0 && ost->previous_dropped) ? 1 : 0;
    const int64_t fresh = nb_frames > nb0_frames ? 1 : 0;
    if (nb_frames > repeated_previous + fresh) {
        if (static_cast<float>(nb_frames) > run.Settings.dts_error_threshold * 30) {
            av_log(nullptr, AV_LOG_ERROR, "%d frame duplication too large, skipping\n",
                   static_cast<int>(nb_frames - 1));
            run.DropFrames++;
            return;
        }
        run.DupFrames += static_cast<int32_t>(nb_frames - repeated_previous - fresh);
        av_log(nullptr, AV_LOG_VERBOSE, "*** %d dup!\n", static_cast<int>(nb_frames - 1));
    }
    ost->previous_dropped = nb_frames == nb0_frames && next_picture;

    for (int64_t i = 0; i < nb_frames; i++) {
        // Many copies take a while: a stop request ends them.
        if (i && EngineStopRequested(run)) break;
        AVFrame *picture = (i < nb0_frames && ost->previous_frame) ? ost->previous_frame.get() : next_picture;
        if (!picture) return;
        picture->pts = ost->next_out_pts;
        if (run.Windowed && ost->next_out_pts < run.Window.first_frame) {
            // A slot before the window: chosen like the others, not encoded.
            ost->next_out_pts++;
            continue;
        }
        if (!CheckRecordingTime(run, ost)) return;
        EncodeVideoPicture(run, s, ost, picture);
        ost->next_out_pts++;
        ost->frame_count++;
    }

    if (!next_picture) {
        ost->previous_frame.reset();
        return;
    }
    if (!ost->previous_frame) {
        ost->previous_frame.reset(av_frame_alloc());
        if (!ost->previous_frame) return; // duplication is lost, encoding goes on
    }
    av_frame_unref(ost->previous_frame.get());
    if (av_frame_ref(ost->previous_frame.get(), next_picture) < 0) ost->previous_frame.reset();
}

void DoAudioOut(EngineRunState &run, AVFormatContext *s, OutputStream *ost, AVFrame *frame)
{
    if (!CheckRecordingTime(run, ost)) return;

    if (frame->pts == AV_NOPTS_VALUE || run.Settings.audio_sync_method < 0) {
        frame->pts = ost->next_out_pts;
    } else {
        // Times the input's timestamps jumped by are taken off first.
        frame->pts = TimestampSub(frame->pts, ost->jump_shift);
        if (frame->pts == AV_NOPTS_VALUE) frame->pts = ost->next_out_pts;
        frame->pts -= OutputTimestampJump(run, ost, frame->pts);
    }
    ost->next_out_pts = frame->pts + frame->nb_samples;
    ost->samples_encoded += static_cast<uint64_t>(frame->nb_samples);
    ost->frames_encoded++;
    EncodeFrame(run, s, ost, frame);
}

void DoSubtitleOut(EngineRunState &run, AVFormatContext *s, OutputStream *ost, InputStream *, AVSubtitle *sub)
{
    if (sub->pts == AV_NOPTS_VALUE) {
        av_log(nullptr, AV_LOG_ERROR, "Subtitle packets must have a pts\n");
        if (run.Settings.exit_on_error) ExitEngine(1);
        return;
    }
    AVCodecContext *enc = ost->encoder_ctx.get();
    MemoryPtr<uint8_t> &buffer = run.SubtitleOutputBuffer;
    if (!buffer) {
        buffer.reset(static_cast<uint8_t *>(av_malloc(kSubtitleBufferSize)));
        if (!buffer) {
            av_log(nullptr, AV_LOG_FATAL, "Failed to allocate subtitle_out\n");
            ExitEngine(1);
        }
    }

    // DVB subtitles need one packet to show them and another to clear them.
    const bool dvb = enc->codec_id == AV_CODEC_ID_DVB_SUBTITLE;
    const int count = dvb ? 2 : 1;
    const OutputFile *of = run.OutputFiles[ost->file_number].get();
    int64_t pts = sub->pts;
    if (of->output_start != AV_NOPTS_VALUE) pts -= of->output_start;

    AVPacket *pkt = StagePacket(run.SubtitlePacket);
    for (int i = 0; i < count; i++) {
        const unsigned saved_rects = sub->num_rects;
        ost->next_out_pts = av_rescale_q(pts, AV_TIME_BASE_Q, enc->time_base);
        if (!CheckRecordingTime(run, ost)) return;

        sub->pts = pts + av_rescale_q(sub->start_display_time, AVRational{1, 1000}, AV_TIME_BASE_Q);
        sub->end_display_time -= sub->start_display_time;
        sub->start_display_time = 0;
        if (i == 1) sub->num_rects = 0;
        ost->frames_encoded++;
        const int size = avcodec_encode_subtitle(enc, buffer.get(), kSubtitleBufferSize, sub);
        if (i == 1) sub->num_rects = saved_rects;
        if (size < 0) {
            av_log(nullptr, AV_LOG_FATAL, "Subtitle encoding failed\n");
            RecordFailure(run, EngineStage::Encode, size, {});
            ExitEngine(1);
        }

        av_packet_unref(pkt);
        pkt->data = buffer.get();
        pkt->size = size;
        pkt->pts = av_rescale_q(sub->pts, AV_TIME_BASE_Q, ost->stream->time_base);
        pkt->duration = av_rescale_q(sub->end_display_time, AVRational{1, 1000}, ost->stream->time_base);
        if (dvb) pkt->pts += 90 * static_cast<int64_t>(i == 0 ? sub->start_display_time : sub->end_display_time);
        pkt->dts = pkt->pts;
        WriteFrame(run, s, pkt, ost);
    }
}

int ReapFilters(EngineRunState &run, int flush)
{
    // What the graphs did since the last point (pushing decoded frames
    // through them) is the filters' time.
    UpdateBenchmark(run, "filter");
    for (const std::unique_ptr<OutputStream> &ost_ptr : run.OutputStreams) {
        OutputStream *ost = ost_ptr.get();
        // A lane reaps its own graph.
        if (!ost || ost->audio_lane) continue;
        const int ret = ReapOutput(run, ost, flush, false);
        if (ret < 0) return ret;
    }
    return 0;
}

int ReapOutput(EngineRunState &run, OutputStream *ost, int flush, bool on_lane)
{
    if (!ost->filter_output || !ost->filter_output->sink) return 0;
    AVFilterContext *sink = ost->filter_output->sink;
    OutputFile *of = run.OutputFiles[ost->file_number].get();
    AVCodecContext *enc = ost->encoder_ctx.get();

    if (!ost->sink_frame) {
        ost->sink_frame.reset(av_frame_alloc());
        if (!ost->sink_frame) return AVERROR(ENOMEM);
    }
    AVFrame *frame = ost->sink_frame.get();
    const AVMediaType type = av_buffersink_get_type(sink);

    while (!EngineStopRequested(run)) {
        const int ret = av_buffersink_get_frame_flags(sink, frame, AV_BUFFERSINK_FLAG_NO_REQUEST);
        if (ret < 0) {
            if (ret != AVERROR(EAGAIN) && ret != AVERROR_EOF) {
                char text[64];
                av_strerror(ret, text, sizeof text);
                av_log(nullptr, AV_LOG_WARNING, "Error in av_buffersink_get_frame_flags(): %s\n", text);
            } else if (flush && ret == AVERROR_EOF && type == AVMEDIA_TYPE_VIDEO) {
                DoVideoOut(run, of->muxer.get(), ost, nullptr, AV_NOPTS_VALUE);
            }
            break;
        }
        // A lane's stream ends only once the lane has ended; what it
        // encodes after a failed write is dropped when it is written.
        if (!on_lane && ost->done_flags) {
            av_frame_unref(frame);
            continue;
        }
        double exact = static_cast<double>(AV_NOPTS_VALUE);
        if (frame->pts != AV_NOPTS_VALUE) {
            const int64_t start = of->output_start == AV_NOPTS_VALUE ? 0 : of->output_start;
            const AVRational link_tb = av_buffersink_get_time_base(sink);
            AVRational tb = enc->time_base;
            const int extra_bits = av_clip(29 - av_log2(static_cast<unsigned>(tb.den)), 0, 16);
            tb.den <<= extra_bits;
            exact =
                static_cast<double>(av_rescale_q(frame->pts, link_tb, tb) - av_rescale_q(start, AV_TIME_BASE_Q, tb));
            exact /= static_cast<double>(1 << extra_bits);
            // Keep exact times off the halfway points, where rounding
            // could go either way.
            exact += (exact > 0 ? 1.0 : -1.0) / (1 << 17);
            frame->pts =
                av_rescale_q(frame->pts, link_tb, enc->time_base) - av_rescale_q(start, AV_TIME_BASE_Q, enc->time_base);
        }
        switch (type) {
        case AVMEDIA_TYPE_VIDEO:
            // The encoder takes it with its next frame (its context may
            // be its thread's now).
            if (!ost->forced_aspect.num) ost->frame_aspect = frame->sample_aspect_ratio;
            if (run.Settings.debug_ts) {
                av_log(nullptr, AV_LOG_INFO, "filter -> pts:%s pts_time:%s exact:%f time_base:%d/%d\n",
                       TsText(frame->pts).c_str(), TimeText(frame->pts, enc->time_base).c_str(), exact,
                       enc->time_base.num, enc->time_base.den);
            }
            DoVideoOut(run, of->muxer.get(), ost, frame, exact);
            break;
        case AVMEDIA_TYPE_AUDIO:
            if (!(enc->codec->capabilities & AV_CODEC_CAP_PARAM_CHANGE) &&
                enc->ch_layout.nb_channels != frame->ch_layout.nb_channels) {
                av_log(nullptr, AV_LOG_ERROR,
                       "Audio filter graph output is not normalized and encoder does not support parameter "
                       "changes\n");
                break;
            }
            DoAudioOut(run, of->muxer.get(), ost, frame);
            break;
        default:
            av_log(nullptr, AV_LOG_FATAL, "Internal error: filter output of type %d\n", static_cast<int>(type));
            ExitEngine(1);
        }
        av_frame_unref(frame);
    }
    return 0;
}

void FlushEncoders(EngineRunState &run)
{
    for (const std::unique_ptr<OutputStream> &ost_ptr : run.OutputStreams) {
        // A cancelled run's output is thrown away: nothing left to drain.
        if (EngineCancelRequested(run)) break;
        OutputStream *ost = ost_ptr.get();
        if (!ost || !ost->needs_encoding || !ost->encoder_ctx) continue;
        AVCodecContext *enc = ost->encoder_ctx.get();
        // An encoder that never opened (the set-up failed before it) has
        // nothing to give back.
        if (!avcodec_is_open(enc)) continue;
        if (enc->codec_type == AVMEDIA_TYPE_AUDIO && enc->frame_size <= 1) continue;
        const char *kind;
        if (enc->codec_type == AVMEDIA_TYPE_AUDIO) {
            kind = "Audio";
        } else if (enc->codec_type == AVMEDIA_TYPE_VIDEO) {
            kind = "Video";
        } else {
            continue;
        }
        AVFormatContext *muxer = run.OutputFiles[ost->file_number]->muxer.get();

        UpdateBenchmark(run, nullptr);
        size_t count = 0;
        const int ret = Encode(run, ost, nullptr, &count);
        UpdateBenchmark(run, "flush %s %d.%d", kind, ost->file_number, ost->stream_index);
        if (ret < 0) {
            char text[64];
            av_strerror(ret, text, sizeof text);
            av_log(nullptr, AV_LOG_FATAL, "%s encoding failed: %s\n", kind, text);
            RecordFailure(run, EngineStage::Encode, ret, {}, text);
            ExitEngine(1);
        }
        // A stream already closed (its -frames or -t reached) takes nothing
        // of what its encoder still held.
        if (ost->done_flags & DONE_MUXING) {
            for (size_t i = 0; i < count; i++) av_packet_unref(EncodedPackets(run, ost)[i].get());
            continue;
        }
        WriteEncodedPackets(run, muxer, ost, count);
    }
}
