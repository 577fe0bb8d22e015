// Packet writing and stream copy: the one path by which packets reach a
// muxer (limits, statistics, bitstream filters, timestamp repair) and the
// conversion of input packets into output packets without decoding.
#include "common/errortext.h"
#include "engine/stages.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>

extern "C" {
#include <libavutil/intreadwrite.h>
#include <libavutil/timestamp.h>
}

// Carries encoded and copied packets to the muxer. DoStreamCopy turns an input packet into one on
// the output's time line and gives it to WriteFrame, which applies the limits and records
// statistics. FilterAndMux then pushes it recursively through the stream's bitstream filters, and
// MuxPacket repairs timestamps and writes. FlushBitstreamFilters sends a null packet down the same
// chain to draw out what the filters still hold. The stages share the stream's frame_count and
// last_muxed_dts, and the run-wide MuxWriteFailed, which makes WriteFrame discard packets after a
// failed write. The arithmetic helpers keep a missing timestamp missing and never wrap around.
int64_t TimestampAdd(int64_t a, int64_t b)
{
    if (a == AV_NOPTS_VALUE || b == AV_NOPTS_VALUE) return AV_NOPTS_VALUE;
    int64_t sum;
    if (__builtin_add_overflow(a, b, &sum) || sum == AV_NOPTS_VALUE) return AV_NOPTS_VALUE;
    return sum;
}

// A missing operand or an overflow gives AV_NOPTS_VALUE, so callers can chain this without testing
// first.
int64_t TimestampSub(int64_t a, int64_t b)
{
    if (a == AV_NOPTS_VALUE || b == AV_NOPTS_VALUE) return AV_NOPTS_VALUE;
    int64_t difference;
    if (__builtin_sub_overflow(a, b, &difference) || difference == AV_NOPTS_VALUE) return AV_NOPTS_VALUE;
    return difference;
}

// Saturates instead of wrapping, so a limit of INT64_MAX moved by a positive offset stays
// INT64_MAX. Overflow needs both operands to have the same sign, which is why the sign of the
// offset alone picks the end. AV_NOPTS_VALUE gets no special treatment here, so callers must test
// for it first.
int64_t LimitAdd(int64_t limit, int64_t offset)
{
    int64_t sum;
    if (!__builtin_add_overflow(limit, offset, &sum)) return sum;
    return offset > 0 ? INT64_MAX : INT64_MIN;
}

std::string TsText(int64_t ts)
{
    char text[AV_TS_MAX_STRING_SIZE];
    // The returned pointer refers to the local buffer; converting it to std::string copies the
    // text before the buffer goes out of scope.
    return av_ts_make_string(text, ts);
}

std::string TimeText(int64_t ts, AVRational tb)
{
    char text[AV_TS_MAX_STRING_SIZE];
    return av_ts_make_time_string(text, ts, &tb);
}

namespace {

// The median of three values without forming their sum.
int64_t Median3(int64_t a, int64_t b, int64_t c)
{
    return std::max(std::min(a, b), std::min(std::max(a, b), c));
}

// Steps after the bitstream filters: timestamp repair, bookkeeping and the
// hand-over to the interleaving writer. Consumes the packet's contents.
void MuxPacket(EngineRunState &run, AVFormatContext *s, AVPacket *pkt, OutputStream *ost)
{
    AVStream *st = ost->stream;
    const AVMediaType type = st->codecpar->codec_type;

    if (!(s->oformat->flags & AVFMT_NOTIMESTAMPS)) {
        const int64_t next_allowed = ost->last_muxed_dts == AV_NOPTS_VALUE || ost->last_muxed_dts == INT64_MAX
                                         ? AV_NOPTS_VALUE
                                         : ost->last_muxed_dts + 1;
        if (pkt->dts != AV_NOPTS_VALUE && pkt->pts != AV_NOPTS_VALUE && pkt->dts > pkt->pts) {
            av_log(s, AV_LOG_WARNING,
                   "Invalid DTS: %" PRId64 " PTS: %" PRId64 " in output stream %d:%d, replacing by guess\n", pkt->dts,
                   pkt->pts, ost->file_number, ost->stream_index);
            // Without a previous DTS the third value is the smallest possible.
            const int64_t third = next_allowed == AV_NOPTS_VALUE ? INT64_MIN + 1 : next_allowed;
            pkt->pts = pkt->dts = Median3(pkt->pts, pkt->dts, third);
        }
        if ((type == AVMEDIA_TYPE_AUDIO || type == AVMEDIA_TYPE_VIDEO) && pkt->dts != AV_NOPTS_VALUE &&
            ost->last_muxed_dts != AV_NOPTS_VALUE) {
            const int64_t minimum =
                (s->oformat->flags & AVFMT_TS_NONSTRICT) ? ost->last_muxed_dts : LimitAdd(ost->last_muxed_dts, 1);
            if (pkt->dts < minimum) {
                int64_t gap = 0;
                const bool big_gap = __builtin_sub_overflow(minimum, pkt->dts, &gap) || gap > 2;
                const int level = big_gap || type == AVMEDIA_TYPE_VIDEO ? AV_LOG_WARNING : AV_LOG_DEBUG;
                av_log(s, level,
                       "Non-monotonous DTS in output stream %d:%d; previous: %" PRId64 ", current: %" PRId64 "; ",
                       ost->file_number, ost->stream_index, ost->last_muxed_dts, pkt->dts);
                if (run.Settings.exit_on_error) {
                    av_log(nullptr, AV_LOG_FATAL, "aborting.\n");
                    av_packet_unref(pkt);
                    ExitEngine(1);
                }
                av_log(s, level,
                       "changing to %" PRId64 ". This may result in incorrect timestamps in the output file.\n",
                       minimum);
                if (pkt->pts >= pkt->dts) pkt->pts = std::max(pkt->pts, minimum);
                pkt->dts = minimum;
            }
        }
    }
    ost->last_muxed_dts = pkt->dts;
    ost->bytes_written += static_cast<uint64_t>(pkt->size);
    ost->packets_muxed += 1;
    pkt->stream_index = ost->stream_index;

    if (run.Settings.debug_ts) {
        av_log(nullptr, AV_LOG_INFO, "muxer <- type:%s pkt_pts:%s pkt_pts_time:%s pkt_dts:%s pkt_dts_time:%s size:%d\n",
               av_get_media_type_string(ost->encoder_ctx ? ost->encoder_ctx->codec_type : type),
               TsText(pkt->pts).c_str(), TimeText(pkt->pts, st->time_base).c_str(), TsText(pkt->dts).c_str(),
               TimeText(pkt->dts, st->time_base).c_str(), pkt->size);
    }

    const int ret = av_interleaved_write_frame(s, pkt);
    if (ret < 0) {
        char text[128];
        av_strerror(ret, text, sizeof text);
        av_log(nullptr, AV_LOG_ERROR, "%s: %s\n", "av_interleaved_write_frame()", text);
        RecordFailure(run, EngineStage::WriteOutput, ret, s->url ? s->url : "", text);
        // The first failure decides: nothing more is written to any stream.
        run.MuxWriteFailed = 1;
        run.StoredReturnCode = 1;
        CloseAllOutputStreams(run, ost);
    }
    av_packet_unref(pkt);
    if (ret >= 0 && (type == AVMEDIA_TYPE_AUDIO || type == AVMEDIA_TYPE_VIDEO)) NoteFrameWritten(run);
}

void LogBitstreamFilterError(EngineRunState &run, const AVBSFContext *bsf, const AVPacket *pkt, const OutputStream *ost,
                             int err)
{
    char text[128];
    if (av_strerror(err, text, sizeof text) < 0)
        snprintf(text, sizeof text, "%s", SystemErrorText(AVUNERROR(err)).c_str());
    const AVCodecContext *enc = ost->encoder_ctx.get();
    av_log(nullptr, AV_LOG_ERROR, "Failed to open bitstream filter %s for stream %d with codec %s", bsf->filter->name,
           pkt->stream_index, enc && enc->codec ? enc->codec->name : "copy");
    av_log(nullptr, AV_LOG_ERROR, "%s: %s\n", "", text);
    if (run.Settings.exit_on_error) ExitEngine(1);
}

// Runs the packet through the filters from `index` on; every packet that
// leaves the last filter goes to the muxer. A filter that refuses a packet
// passes it on unfiltered. A null packet flushes the filters.
void FilterAndMux(EngineRunState &run, AVFormatContext *s, AVPacket *pkt, OutputStream *ost, size_t index)
{
    if (index == ost->bsf_chain.size()) {
        if (!pkt) return;
        // The last filter's output is in its own time base, while the muxer expects the stream's.
        // With no filters the packet is already in the stream's time base.
        if (!ost->bsf_chain.empty())
            av_packet_rescale_ts(pkt, ost->bsf_chain.back()->time_base_out, ost->stream->time_base);
        MuxPacket(run, s, pkt, ost);
        return;
    }
    AVBSFContext *bsf = ost->bsf_chain[index].get();
    // Only the entry to the chain converts. Nothing is rescaled between two filters, so each
    // time_base_in has to match the time_base_out of the filter before it.
    if (pkt && index == 0) av_packet_rescale_ts(pkt, ost->stream->time_base, bsf->time_base_in);
    // On success the filter takes over the packet's contents; on failure they stay in pkt, which
    // is what allows the packet to be passed on below.
    const int ret = av_bsf_send_packet(bsf, pkt);
    if (ret < 0) {
        if (!pkt) return; // already flushed
        LogBitstreamFilterError(run, bsf, pkt, ost, ret);
        FilterAndMux(run, s, pkt, ost, index + 1);
        return;
    }
    // Each filter position has its own packet, so the recursive calls further down the chain
    // cannot overwrite the one being delivered here.
    AVPacket *out = ost->bsf_packets[index].get();
    // One packet in may give none, one or several out, so the filter is read until it asks for
    // more input (EAGAIN) or reports its end (EOF).
    while (true) {
        const int got = av_bsf_receive_packet(bsf, out);
        if (got < 0) {
            if (got != AVERROR(EAGAIN) && got != AVERROR_EOF) LogBitstreamFilterError(run, bsf, out, ost, got);
            break;
        }
        FilterAndMux(run, s, out, ost, index + 1);
        av_packet_unref(out);
        if (run.MuxWriteFailed) break;
    }
    // The next filter is flushed only after this one's remaining packets have passed through it;
    // the other way round they would arrive after its end of stream.
    if (!pkt) FilterAndMux(run, s, nullptr, ost, index + 1);
}

} // namespace

namespace {

// The most packet data a -shortest file holds back; past it the oldest
// packets go out even though a stream they may outlast has not ended.
constexpr size_t kShortestHeldBytesMax = size_t{256} << 20;

bool IsAudioOrVideo(const OutputStream *ost)
{
    const AVMediaType type = ost->stream->codecpar->codec_type;
    return type == AVMEDIA_TYPE_AUDIO || type == AVMEDIA_TYPE_VIDEO;
}

// The audio and video streams of of.
std::vector<OutputStream *> ShortestStreams(EngineRunState &run, const OutputFile &of)
{
    std::vector<OutputStream *> streams;
    for (unsigned j = 0; j < of.muxer->nb_streams; j++) {
        OutputStream *ost = run.OutputStreams[static_cast<size_t>(of.first_stream) + j].get();
        if (ost && IsAudioOrVideo(ost)) streams.push_back(ost);
    }
    return streams;
}

// Where the file's streams end: its limit (an encoded stream that ended
// set it to its end), or the end of a copied stream that ended.
int64_t ShortestCut(const std::vector<OutputStream *> &streams, const OutputFile &of)
{
    int64_t cut = of.duration_limit;
    for (const OutputStream *o : streams) {
        if (o->done_flags && !o->needs_encoding && o->shortest_end != INT64_MIN) cut = std::min(cut, o->shortest_end);
    }
    return cut;
}

void WriteFrameNow(EngineRunState &run, AVFormatContext *s, AVPacket *pkt, OutputStream *ost, bool counted);

// Counts a packet that is not encoded video (counted before encoding, as
// encoders reorder) against -frames: false when the limit is reached.
bool CountPacket(OutputStream *ost)
{
    if (ost->stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && ost->needs_encoding) return true;
    if (ost->frame_count >= ost->frame_limit) return false;
    ost->frame_count++;
    return true;
}

} // namespace

void ReleaseHeldPackets(EngineRunState &run, OutputFile &of, bool all)
{
    if (!of.shortest || of.releasing) return;
    of.releasing = 1;
    const std::vector<OutputStream *> streams = ShortestStreams(run, of);
    while (true) {
        OutputStream *pick = nullptr;
        for (OutputStream *o : streams) {
            if (!o->held.empty() && (!pick || o->held.front().time < pick->held.front().time)) pick = o;
        }
        if (!pick) break;
        const int64_t time = pick->held.front().time;
        bool covered = true;
        for (const OutputStream *o : streams) {
            if (o != pick && !o->done_flags && o->shortest_head < time) covered = false;
        }
        if (!covered && !all && of.held_bytes <= kShortestHeldBytesMax) break;
        PacketPtr packet = std::move(pick->held.front().packet);
        pick->held.pop_front();
        of.held_bytes -= static_cast<size_t>(packet->size);
        if (time >= ShortestCut(streams, of)) continue; // past the end of the shortest stream
        WriteFrameNow(run, of.muxer.get(), packet.get(), pick, true);
    }
    of.releasing = 0;
}

void WriteFrame(EngineRunState &run, AVFormatContext *s, AVPacket *pkt, OutputStream *ost)
{
    OutputFile &of = *run.OutputFiles[ost->file_number];
    if (of.shortest && IsAudioOrVideo(ost) && ShortestStreams(run, of).size() > 1) {
        // Held until it is known that no other stream ends before it;
        // counted now, as the stream copy asks whether one came before.
        if (!CountPacket(ost)) {
            av_packet_unref(pkt);
            return;
        }
        const AVRational tb = ost->stream->time_base;
        const int64_t start = pkt->dts != AV_NOPTS_VALUE ? pkt->dts : pkt->pts;
        const int64_t time = start == AV_NOPTS_VALUE ? ost->shortest_head : av_rescale_q(start, tb, AV_TIME_BASE_Q);
        ost->shortest_head = std::max(ost->shortest_head, time);
        const int64_t shown = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : start;
        if (shown != AV_NOPTS_VALUE)
            ost->shortest_end = std::max(ost->shortest_end, av_rescale_q(shown + pkt->duration, tb, AV_TIME_BASE_Q));
        PacketPtr held(av_packet_alloc());
        if (!held) OutOfMemory("a packet");
        av_packet_move_ref(held.get(), pkt);
        of.held_bytes += static_cast<size_t>(held->size);
        ost->held.push_back({std::move(held), time});
        ReleaseHeldPackets(run, of, false);
        return;
    }
    WriteFrameNow(run, s, pkt, ost, false);
}

namespace {

void WriteFrameNow(EngineRunState &run, AVFormatContext *s, AVPacket *pkt, OutputStream *ost, bool counted)
{
    if (run.MuxWriteFailed) {
        av_packet_unref(pkt);
        return;
    }
    // A file at its -fs size takes nothing more, not even what the encoders
    // still hold when they are drained.
    const OutputFile &of = *run.OutputFiles[ost->file_number];
    if (of.size_limit != UINT64_MAX && OutputFileSize(run, of) >= of.size_limit) {
        av_packet_unref(pkt);
        return;
    }
    AVStream *st = ost->stream;
    AVCodecContext *enc = ost->encoder_ctx.get();
    const AVMediaType type = st->codecpar->codec_type;

    if (!st->codecpar->extradata_size && enc && enc->extradata_size > 0) {
        uint8_t *copy =
            static_cast<uint8_t *>(av_mallocz(static_cast<size_t>(enc->extradata_size) + AV_INPUT_BUFFER_PADDING_SIZE));
        if (copy) {
            std::memcpy(copy, enc->extradata, enc->extradata_size);
            av_freep(&st->codecpar->extradata);
            st->codecpar->extradata = copy;
            st->codecpar->extradata_size = enc->extradata_size;
        }
    }

    // -vsync drop: encoded video already carries fresh times (its frames are
    // numbered at the output rate); copied video leaves them to the muxer.
    if ((type == AVMEDIA_TYPE_VIDEO && run.Settings.VideoSyncMethod == 255 && !ost->needs_encoding) ||
        (type == AVMEDIA_TYPE_AUDIO && run.Settings.audio_sync_method < 0)) {
        pkt->pts = pkt->dts = AV_NOPTS_VALUE;
    }

    if (!counted && !CountPacket(ost)) {
        av_packet_unref(pkt);
        return;
    }

    if (type == AVMEDIA_TYPE_VIDEO) {
        size_t size = 0;
        const uint8_t *sd = av_packet_get_side_data(pkt, AV_PKT_DATA_QUALITY_STATS, &size);
        ost->last_quality = sd && size >= 4 ? static_cast<int32_t>(AV_RL32(sd)) : -1;
        ost->last_pict_type = sd && size >= 5 ? sd[4] : 0;
        const int error_count = sd && size >= 6 ? sd[5] : 0;
        for (int i = 0; i < 4; i++) {
            const size_t at = 8 + 8 * static_cast<size_t>(i); // one 64-bit sum per plane
            ost->error_sums[i] = sd && i < error_count && size >= at + 8 ? static_cast<int64_t>(AV_RL64(sd + at)) : -1;
        }
    }

    FilterAndMux(run, s, pkt, ost, 0);
    av_packet_unref(pkt);
}

} // namespace

void FlushBitstreamFilters(EngineRunState &run, OutputStream *ost)
{
    if (ost->bsf_chain.empty() || run.MuxWriteFailed) return;
    const OutputFile *of = run.OutputFiles[ost->file_number].get();
    FilterAndMux(run, of->muxer.get(), nullptr, ost, 0);
}

// Leaves pkt with the caller and works on a second reference. The stream's current_pts and
// current_dts are in AV_TIME_BASE units, unlike the packet's own times, so the start time is kept
// in three units for the comparisons and subtractions below.
void DoStreamCopy(EngineRunState &run, InputStream *ist, OutputStream *ost, const AVPacket *pkt)
{
    const OutputFile *of = run.OutputFiles[ost->file_number].get();
    const InputFile *f = run.InputFiles[ist->file_number].get();
    const AVRational ist_tb = ist->stream->time_base;
    const AVRational ost_tb = ost->stream->time_base;
    const int64_t start_time = of->output_start == AV_NOPTS_VALUE ? 0 : of->output_start;
    const int64_t ost_tb_start_time = av_rescale_q(start_time, AV_TIME_BASE_Q, ost_tb);
    const int64_t ist_tb_start_time = av_rescale_q(start_time, AV_TIME_BASE_Q, ist_tb);

    // WriteFrame raises frame_count, so zero means no packet has been let through yet. Copying
    // then waits for a key frame, as a decoder could not start elsewhere, unless copyinkf is set.
    if (ost->frame_count == 0 && !(pkt->flags & AV_PKT_FLAG_KEY) && !ost->copyinkf) return;
    // Applies only until the first packet passes; later ones with a PTS before the start, as
    // reordering can produce, are kept. A packet without a PTS is judged by the stream's current
    // position.
    if (ost->frame_count == 0 && ost->copypriorss == 0) {
        if (pkt->pts != AV_NOPTS_VALUE ? pkt->pts < ist_tb_start_time : ist->current_pts < start_time) return;
    }

    // With a limit of 5 s and a start of 2 s, the stream closes at the first packet where
    // current_pts reaches 7000000.
    if (of->duration_limit != INT64_MAX && ist->current_pts >= LimitAdd(of->duration_limit, start_time)) {
        CloseOutputStream(run, ost);
        return;
    }
    if (f->read_duration != INT64_MAX) {
        // The input's -t counts from where reading starts on the engine's
        // time line: the file's -itsoffset, since its start and -ss are
        // taken off its timestamps, unless -copyts keeps them (and then
        // -start_at_zero takes off the start alone).
        int64_t origin = f->input_offset;
        // For example, with copy_ts, no input offset, a seek to 30 s and a file start of 1.4 s, a
        // 10 s limit ends at 41.4 s, or at 40 s with start_at_zero.
        if (run.Settings.copy_ts) {
            if (f->seek_start != AV_NOPTS_VALUE) origin = LimitAdd(origin, f->seek_start);
            if (!run.Settings.start_at_zero && f->demuxer->start_time != AV_NOPTS_VALUE)
                origin = LimitAdd(origin, f->demuxer->start_time);
        }
        if (ist->current_pts >= LimitAdd(f->read_duration, origin)) {
            CloseOutputStream(run, ost);
            return;
        }
    }

    if (ost->encoder_ctx && ost->encoder_ctx->codec_type == AVMEDIA_TYPE_VIDEO) ost->next_out_pts++;

    AVPacket *opkt = StagePacket(run.CopyPacket);
    if (av_packet_ref(opkt, pkt) < 0) OutOfMemory("a packet");
    // The missing value is tested first because av_rescale_q would turn it into an ordinary
    // number.
    opkt->pts = pkt->pts == AV_NOPTS_VALUE ? AV_NOPTS_VALUE
                                           : TimestampSub(av_rescale_q(pkt->pts, ist_tb, ost_tb), ost_tb_start_time);
    if (pkt->dts != AV_NOPTS_VALUE) {
        opkt->dts = TimestampSub(av_rescale_q(pkt->dts, ist_tb, ost_tb), ost_tb_start_time);
    } else if (ist->current_dts != AV_NOPTS_VALUE) {
        opkt->dts = TimestampSub(av_rescale_q(ist->current_dts, AV_TIME_BASE_Q, ost_tb), ost_tb_start_time);
    } else {
        opkt->dts = AV_NOPTS_VALUE;
    }

    const AVCodecContext *dec = ist->decoder_ctx.get();
    if (ost->stream->codecpar->codec_type == AVMEDIA_TYPE_AUDIO && pkt->dts != AV_NOPTS_VALUE && dec &&
        dec->sample_rate > 0) {
        int duration = av_get_audio_frame_duration(const_cast<AVCodecContext *>(dec), pkt->size);
        if (!duration) duration = dec->frame_size;
        // Coarse input times are refined by counting samples. With 1024-sample packets at 44100 Hz
        // and millisecond input times 0, 23, 46, plain conversion to 1/44100 gives 0, 1014, 2029;
        // once the first is placed at 0, the running position gives 1024 and 2048. The result
        // replaces both times set above.
        opkt->dts = opkt->pts = TimestampSub(av_rescale_delta(ist_tb, pkt->dts, AVRational{1, dec->sample_rate},
                                                              duration, &ist->audio_rescale_last, ost_tb),
                                             ost_tb_start_time);
    }
    // av_packet_ref copied the duration in input units, so it needs converting as well.
    opkt->duration = av_rescale_q(pkt->duration, ist_tb, ost_tb);
    opkt->flags = pkt->flags;
    // The data is passed on as the demuxer gave it, headers included.
    WriteFrame(run, of->muxer.get(), opkt, ost);
}
