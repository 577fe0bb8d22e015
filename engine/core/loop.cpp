// The scheduling loop: chooses the output stream that lags furthest
// behind, reads one packet from the input that feeds it, corrects the
// packet's timestamps and hands it to decoding or stream copy; drains the
// codecs and writes the trailers at the end.
#include "engine/logging.h"
#include "engine/stages.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <poll.h>
#include <unistd.h>

extern "C" {
#include <libavutil/time.h>
#include <libavutil/timestamp.h>
}

namespace {

// t × scale truncated back to an integer; a result that does not fit (or is
// not a number) leaves the timestamp unknown.
int64_t ScaleTimestamp(int64_t t, double scale)
{
    if (t == AV_NOPTS_VALUE || scale == 1.0) return t;
    const double scaled = static_cast<double>(t) * scale;
    if (!(scaled > -9223372036854775808.0 && scaled < 9223372036854775808.0)) return AV_NOPTS_VALUE;
    const int64_t result = static_cast<int64_t>(scaled);
    return result == AV_NOPTS_VALUE ? AV_NOPTS_VALUE : result;
}

// Whether delta (microseconds) lies beyond ±threshold seconds, compared in
// single precision as the threshold options are.
bool BeyondThreshold(int64_t delta, float threshold_seconds)
{
    const float limit = threshold_seconds * AV_TIME_BASE;
    return static_cast<float>(delta) < -limit || static_cast<float>(delta) > limit;
}

// How far (microseconds) an audio packet may start before the end of the
// stream's previous one and still be played: more than the rounding of a
// millisecond time base.
constexpr int64_t kAudioRestartTolerance = 10000;

// Shifts both timestamps of pkt back by delta microseconds.
void ShiftPacket(AVPacket *pkt, int64_t delta, AVRational tb)
{
    const int64_t shift = av_rescale_q(delta, AV_TIME_BASE_Q, tb);
    pkt->dts = TimestampSub(pkt->dts, shift);
    if (pkt->pts != AV_NOPTS_VALUE) pkt->pts = TimestampSub(pkt->pts, shift);
}

// Audio whose times go back (a file joined from two recordings) would sound
// twice over one stretch of time, and laid end to end it would run past
// the picture and drift from it: a packet that starts before the end of
// what the stream already gave is dropped, so that the stream follows its
// timestamps. True when pkt is to be dropped.
bool AudioAlreadyPlayed(EngineRunState &run, InputStream *ist, const AVPacket *pkt)
{
    const AVStream *st = ist->stream;
    const int64_t pkt_dts = av_rescale_q(pkt->dts, st->time_base, AV_TIME_BASE_Q);
    const int64_t delta = TimestampSub(pkt_dts, ist->audio_next_dts);
    if (delta != AV_NOPTS_VALUE && delta < -kAudioRestartTolerance &&
        !BeyondThreshold(delta, run.Settings.dts_error_threshold)) {
        if (!ist->audio_packets_dropped++) {
            av_log(nullptr, AV_LOG_WARNING,
                   "Timestamps of stream #%d:%d go back by %.3f s: the audio already played is dropped\n",
                   ist->file_number, st->index, static_cast<double>(-delta) / AV_TIME_BASE);
        }
        return true;
    }
    int64_t duration = 0;
    if (pkt->duration > 0) {
        duration = av_rescale_q(pkt->duration, st->time_base, AV_TIME_BASE_Q);
    } else if (st->codecpar->frame_size > 0 && st->codecpar->sample_rate > 0) {
        duration = av_rescale(st->codecpar->frame_size, AV_TIME_BASE, st->codecpar->sample_rate);
    }
    ist->audio_next_dts = TimestampAdd(pkt_dts, duration);
    return false;
}

bool AnyOutputBlocked(EngineRunState &run)
{
    for (const std::unique_ptr<OutputStream> &ost : run.OutputStreams) {
        if (ost && ost->blocked) return true;
    }
    return false;
}

// Reads one line typed on the console (up to a newline or carriage return)
// into buf; ends early on a termination request or at the end of input.
void ReadConsoleLine(EngineRunState &run, char *buf, size_t size)
{
    size_t used = 0;
    while (!EngineStopRequested(run)) {
        int key = ReadKey(run);
        if (key == -1) {
            struct pollfd waiting {
                STDIN_FILENO, POLLIN, 0
            };
            if (poll(&waiting, 1, 0) > 0) {
                if (!(waiting.revents & POLLIN)) break; // hung up or invalid: no more keys
                key = ReadKey(run);
                if (key == -1) break; // readable but empty: end of input
            } else {
                av_usleep(10000);
                continue;
            }
        }
        if (key == '\n' || key == '\r') break;
        if (key > 0 && used + 1 < size) buf[used++] = static_cast<char>(key);
    }
    buf[used] = 0;
}

const char kKeyboardHelp[] =
    "key    function\n"
    "?      show this help\n"
    "+      increase verbosity\n"
    "-      decrease verbosity\n"
    "c      Send command to first matching filter supporting it\n"
    "C      Send/Que command to all matching filters\n"
    "D      cycle through available debug modes\n"
    "h      dump packets/hex press to cycle through the 3 states\n"
    "q      quit\n"
    "s      Show QP histogram\n";

} // namespace

void ResetEagain(EngineRunState &run)
{
    for (const std::unique_ptr<InputFile> &f : run.InputFiles) {
        if (f) f->would_block = 0;
    }
    for (const std::unique_ptr<OutputStream> &ost : run.OutputStreams) {
        if (ost) ost->blocked = 0;
    }
}

void CloseOutputStream(EngineRunState &run, OutputStream *ost)
{
    OutputFile *of = run.OutputFiles[ost->file_number].get();
    ost->done_flags |= DONE_ENCODING;
    if (of->shortest && ost->encoder_ctx) {
        const int64_t end = av_rescale_q(ost->next_out_pts, ost->encoder_ctx->time_base, AV_TIME_BASE_Q);
        of->duration_limit = std::min(of->duration_limit, end);
    }
    if (of->shortest) ReleaseHeldPackets(run, *of, false);
}

void FinishOutputStream(EngineRunState &run, OutputStream *ost)
{
    OutputFile *of = run.OutputFiles[ost->file_number].get();
    ost->done_flags = DONE_ENCODING | DONE_MUXING;
    if (!of->shortest) return;
    if (ost->shortest_end != INT64_MIN) {
        // The other streams end where this one did (its input may hold
        // more of them, as one file whose audio outlasts its video does).
        of->duration_limit = std::min(of->duration_limit, ost->shortest_end);
    } else {
        for (unsigned j = 0; j < of->muxer->nb_streams; j++) {
            run.OutputStreams[of->first_stream + j]->done_flags = DONE_ENCODING | DONE_MUXING;
        }
    }
    ReleaseHeldPackets(run, *of, false);
}

OutputStream *ChooseOutputStream(EngineRunState &run)
{
    int64_t minimum = INT64_MAX;
    OutputStream *chosen = nullptr;
    for (const std::unique_ptr<OutputStream> &ost : run.OutputStreams) {
        // A stream's position is the DTS last handed to the muxer (which
        // keeps its own to itself), 0 before the first packet.
        const int64_t dts = ost->packets_muxed ? ost->last_muxed_dts : 0;
        int64_t opts = dts == AV_NOPTS_VALUE ? INT64_MIN : av_rescale_q(dts, ost->stream->time_base, AV_TIME_BASE_Q);
        // Packets -shortest holds back count as where the stream is.
        if (!ost->held.empty()) opts = std::max(opts, ost->shortest_head);
        if (!ost->done_flags && opts < minimum) {
            minimum = opts;
            chosen = ost.get();
        }
    }
    return chosen && chosen->blocked ? nullptr : chosen;
}

uint64_t OutputFileSize(EngineRunState &run, const OutputFile &of)
{
    uint64_t size = 0;
    if (of.muxer->pb) {
        const int64_t position = avio_seek(of.muxer->pb, 0, SEEK_CUR);
        // A failed position query counts as nothing written.
        if (position > 0) size = static_cast<uint64_t>(position);
    }
    // Muxers that gather packets before they write them (a Matroska
    // cluster, the interleaving queue) are behind the bytes handed to them.
    uint64_t handed = 0;
    for (unsigned i = 0; i < of.muxer->nb_streams; i++) {
        const size_t index = static_cast<size_t>(of.first_stream) + i;
        if (index < run.OutputStreams.size() && run.OutputStreams[index])
            handed += run.OutputStreams[index]->bytes_written;
    }
    return std::max(size, handed);
}

int NeedOutput(EngineRunState &run)
{
    for (const std::unique_ptr<OutputStream> &ost : run.OutputStreams) {
        const OutputFile *of = run.OutputFiles[ost->file_number].get();
        if (ost->done_flags) continue;
        if (of->size_limit != UINT64_MAX && OutputFileSize(run, *of) >= of->size_limit) continue;
        if (ost->frame_count >= ost->frame_limit) {
            for (unsigned j = 0; j < of->muxer->nb_streams; j++)
                CloseOutputStream(run, run.OutputStreams[of->first_stream + j].get());
            continue;
        }
        return 1;
    }
    return 0;
}

int TranscodeFromFilter(EngineRunState &run, FilterGraph *graph, InputStream **best_ist)
{
    *best_ist = nullptr;
    int ret = avfilter_graph_request_oldest(graph->graph.get());
    if (ret >= 0) return ReapFilters(run, 0);
    if (ret == AVERROR_EOF) {
        ret = ReapFilters(run, 1);
        for (const std::unique_ptr<FilterOutput> &output : graph->outputs) {
            if (output->feeds) CloseOutputStream(run, output->feeds);
        }
        return ret;
    }
    if (ret != AVERROR(EAGAIN)) return ret;

    int most_failed = 0;
    for (const std::unique_ptr<FilterInput> &input : graph->inputs) {
        InputStream *ist = input->fed_by;
        const InputFile *f = run.InputFiles[ist->file_number].get();
        if (f->would_block || f->reached_eof) continue;
        const int failed = static_cast<int>(av_buffersrc_get_nb_failed_requests(input->source));
        if (failed > most_failed) {
            most_failed = failed;
            *best_ist = ist;
        }
    }
    if (!*best_ist) {
        for (const std::unique_ptr<FilterOutput> &output : graph->outputs) {
            if (output->feeds) output->feeds->blocked = 1;
        }
    }
    return 0;
}

int GetInputPacket(EngineRunState &run, InputFile *f, AVPacket *pkt)
{
    if (f->native_rate) {
        const int64_t now = av_gettime_relative();
        for (int i = 0; i < f->stream_count; i++) {
            const InputStream *ist = run.InputStreams[f->first_stream + i].get();
            if (ist->current_dts > now - ist->wallclock_start) return AVERROR(EAGAIN);
        }
    }
    return av_read_frame(f->demuxer.get(), pkt);
}

void ReportNewStream(EngineRunState &run, int file_index, AVPacket *pkt)
{
    InputFile *f = run.InputFiles[file_index].get();
    if (pkt->stream_index < f->reported_streams) return;
    const AVStream *st = f->demuxer->streams[pkt->stream_index];
    av_log(f->demuxer.get(), AV_LOG_WARNING, "New %s stream %d:%d at pos:%" PRId64 " and DTS:%ss\n",
           av_get_media_type_string(st->codecpar->codec_type), file_index, pkt->stream_index, pkt->pos,
           TimeText(pkt->dts, st->time_base).c_str());
    f->reported_streams = pkt->stream_index + 1;
}

namespace {

// The end of an input (ret: the read's error): logs a read error, drains
// the decoders (one frame per call) and finishes the copied streams; then
// the file is at its end. 0 while a decoder still gave output, else
// AVERROR(EAGAIN).
int InputEnded(EngineRunState &run, InputFile *f, int ret)
{
    AVFormatContext *ic = f->demuxer.get();
    if (ret != AVERROR_EOF) {
        PrintFileError(ic->url, ret);
        // A damaged or cut-off file ends like a short one; any other
        // read failure (an I/O error) fails the run once the outputs
        // are finished.
        const bool fails = ret != AVERROR_INVALIDDATA && ret != AVERROR_EXIT;
        if (fails || run.Settings.exit_on_error) RecordFailure(run, EngineStage::ReadInput, ret, ic->url);
        if (run.Settings.exit_on_error) ExitEngine(1);
        if (fails) run.StoredReturnCode = 1;
    }
    for (int i = 0; i < f->stream_count; i++) {
        InputStream *ist = run.InputStreams[f->first_stream + i].get();
        if (ist->decode_for) {
            // The loop drains what a lane decoded.
            EndAudioLane(run, ist);
            if (ProcessInputPacket(run, ist, nullptr) > 0) return 0;
        }
        for (const std::unique_ptr<OutputStream> &ost : run.OutputStreams) {
            if (ost->source_stream == f->first_stream + i &&
                (ost->stream_copy || (ost->encoder && ost->encoder->type == AVMEDIA_TYPE_SUBTITLE))) {
                FinishOutputStream(run, ost.get());
            }
        }
    }
    f->reached_eof = 1;
    return AVERROR(EAGAIN);
}

// Start time and wrap correction of a packet of ist, until a packet needs none.
void CorrectStartAndWrap(InputFile *f, InputStream *ist, AVPacket *pkt)
{
    AVFormatContext *ic = f->demuxer.get();
    const AVStream *st = ist->stream;
    const int wrap_bits = st->pts_wrap_bits;
    if (!ist->wrap_corrected && ic->start_time != AV_NOPTS_VALUE && wrap_bits < 64) {
        if ((ic->iformat->flags & AVFMT_TS_DISCONT) && ist->predicted_dts == AV_NOPTS_VALUE &&
            f->timestamp_offset == -ic->start_time) {
            int64_t new_start = INT64_MAX;
            for (unsigned i = 0; i < ic->nb_streams; i++) {
                const AVStream *other = ic->streams[i];
                if (other->discard == AVDISCARD_ALL || other->start_time == AV_NOPTS_VALUE) continue;
                new_start = std::min(new_start, av_rescale_q(other->start_time, other->time_base, AV_TIME_BASE_Q));
            }
            if (new_start != INT64_MAX && new_start > ic->start_time) {
                av_log(ic, AV_LOG_VERBOSE, "Correcting start time by %" PRId64 "\n",
                       TimestampSub(new_start, ic->start_time));
                f->timestamp_offset = -new_start;
            }
        }
        ist->wrap_corrected = 1;
        // A wrap period of 2^63 or more cannot be represented: no correction.
        if (wrap_bits > 0 && wrap_bits < 63) {
            const int64_t period = INT64_C(1) << wrap_bits;
            const int64_t stime = av_rescale_q(ic->start_time, AV_TIME_BASE_Q, st->time_base);
            const int64_t half = LimitAdd(stime, period >> 1);
            int64_t stime2;
            if (!__builtin_add_overflow(stime, period, &stime2)) {
                if (pkt->dts != AV_NOPTS_VALUE && pkt->dts > half) {
                    pkt->dts = TimestampSub(pkt->dts, period);
                    ist->wrap_corrected = 0;
                }
                if (pkt->pts != AV_NOPTS_VALUE && pkt->pts > half) {
                    pkt->pts = TimestampSub(pkt->pts, period);
                    ist->wrap_corrected = 0;
                }
            }
        }
    }
}

// The demuxer's stream side data goes with the first packet of ist.
void AddStreamSideData(InputStream *ist, AVPacket *pkt)
{
    const AVStream *st = ist->stream;
    for (int i = 0; i < st->nb_side_data; i++) {
        const AVPacketSideData &sd = st->side_data[i];
        if (av_packet_get_side_data(pkt, sd.type, nullptr)) continue;
        if (sd.type == AV_PKT_DATA_DISPLAYMATRIX && ist->autorotate) continue;
        uint8_t *dst = av_packet_new_side_data(pkt, sd.type, sd.size);
        if (!dst) ExitEngine(1);
        std::memcpy(dst, sd.data, sd.size);
    }
}

// Timestamp discontinuities of an audio or video packet of ist: a jump
// between streams or against the prediction shifts the file's offset
// (formats with discontinuities); elsewhere an implausible timestamp is
// dropped. True when the packet itself is to be dropped (audio already
// played, see AudioAlreadyPlayed). deferred: the checks against what
// decoding predicted are left to the stream's audio lane.
bool CorrectDiscontinuities(EngineRunState &run, InputFile *f, InputStream *ist, AVPacket *pkt, bool deferred)
{
    const AVFormatContext *ic = f->demuxer.get();
    const AVStream *st = ist->stream;
    const bool discontinuous = ic->iformat->flags & AVFMT_TS_DISCONT;
    if (discontinuous && pkt->dts != AV_NOPTS_VALUE && ist->predicted_dts == AV_NOPTS_VALUE && !run.Settings.copy_ts &&
        f->last_read_dts != AV_NOPTS_VALUE) {
        const int64_t delta = TimestampSub(av_rescale_q(pkt->dts, st->time_base, AV_TIME_BASE_Q), f->last_read_dts);
        if (delta != AV_NOPTS_VALUE && BeyondThreshold(delta, run.Settings.dts_delta_threshold)) {
            f->timestamp_offset = TimestampSub(f->timestamp_offset, delta);
            av_log(nullptr, AV_LOG_DEBUG, "Inter stream timestamp discontinuity %" PRId64 ", new offset= %" PRId64 "\n",
                   delta, f->timestamp_offset);
            ShiftPacket(pkt, delta, st->time_base);
        }
    }

    if (st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO && !discontinuous && !run.Settings.copy_ts &&
        pkt->dts != AV_NOPTS_VALUE && AudioAlreadyPlayed(run, ist, pkt)) {
        return true;
    }

    if (!discontinuous) {
        if (!deferred) DropImplausibleTimestamps(run, ist, pkt);
    } else if (pkt->dts != AV_NOPTS_VALUE && ist->predicted_dts != AV_NOPTS_VALUE && !run.Settings.copy_ts) {
        const int64_t pkt_dts = av_rescale_q(pkt->dts, st->time_base, AV_TIME_BASE_Q);
        const int64_t delta = TimestampSub(pkt_dts, ist->predicted_dts);
        if (delta != AV_NOPTS_VALUE &&
            (BeyondThreshold(delta, run.Settings.dts_delta_threshold) ||
             LimitAdd(pkt_dts, AV_TIME_BASE / 10) < std::max(ist->current_pts, ist->current_dts))) {
            f->timestamp_offset = TimestampSub(f->timestamp_offset, delta);
            av_log(nullptr, AV_LOG_DEBUG, "timestamp discontinuity %" PRId64 ", new offset= %" PRId64 "\n", delta,
                   f->timestamp_offset);
            ShiftPacket(pkt, delta, st->time_base);
        }
    }
    return false;
}

// How far every stream of a file may jump ahead of all that was read from
// it before the jump counts as a gap in the recording rather than its own
// timing (packets stored a little ahead of the others).
constexpr int64_t kJointGap = AV_TIME_BASE;

// How long the packet lasts (microseconds): its own duration, else one
// audio frame or one frame at the stream's rate; 0 when unknown.
int64_t PacketDuration(const AVStream *st, const AVPacket *pkt)
{
    const AVCodecParameters *par = st->codecpar;
    if (pkt->duration > 0) return av_rescale_q(pkt->duration, st->time_base, AV_TIME_BASE_Q);
    if (par->codec_type == AVMEDIA_TYPE_AUDIO && par->frame_size > 0 && par->sample_rate > 0)
        return av_rescale(par->frame_size, AV_TIME_BASE, par->sample_rate);
    if (par->codec_type == AVMEDIA_TYPE_VIDEO && st->avg_frame_rate.num > 0 && st->avg_frame_rate.den > 0)
        return av_rescale_q(1, av_inv_q(st->avg_frame_rate), AV_TIME_BASE_Q);
    return 0;
}

bool IsTimedStream(const InputStream *ist)
{
    const AVMediaType type = ist->stream->codecpar->codec_type;
    return (type == AVMEDIA_TYPE_AUDIO || type == AVMEDIA_TYPE_VIDEO) &&
           !(ist->stream->disposition & AV_DISPOSITION_ATTACHED_PIC);
}

// The audio and video streams of f that the run reads.
int TimedStreams(EngineRunState &run, InputFile *f)
{
    if (f->timed_streams < 0) {
        f->timed_streams = 0;
        for (int i = 0; i < f->stream_count; i++) {
            const InputStream *other = run.InputStreams[f->first_stream + i].get();
            if (!other->discarded && IsTimedStream(other)) f->timed_streams++;
        }
    }
    return f->timed_streams;
}

// A jump of the audio and the video together beyond all that was read (a
// splice, a damaged index that places the rest hours later) is no time the
// recording holds: each stream goes on where it stood. A stream that jumps
// while another plays on keeps its times: a picture that stands still while
// the sound plays is held, a hole in the sound is filled. A file with one
// stream has no second witness and keeps its times too. Also keeps how much
// of the input was read.
void CloseJointGap(EngineRunState &run, InputFile *f, InputStream *ist, AVPacket *pkt)
{
    const AVStream *st = ist->stream;
    // Decoding times: the order packets are stored in, also when the
    // picture stands still (the first frame after a still stretch is
    // decoded long before it is shown).
    if (pkt->dts == AV_NOPTS_VALUE || run.Settings.copy_ts || !IsTimedStream(ist)) return;
    int64_t time = TimestampSub(av_rescale_q(pkt->dts, st->time_base, AV_TIME_BASE_Q), ist->gap_shift);
    if (time == AV_NOPTS_VALUE) return;
    const int64_t beyond = TimestampSub(time, f->read_end);
    if (TimedStreams(run, f) > 1 && beyond != AV_NOPTS_VALUE && beyond > kJointGap) {
        // A stream that stood with the others goes on from its own end, so
        // that streams that jumped together stay together.
        const int64_t own = ist->read_end == AV_NOPTS_VALUE ? beyond : TimestampSub(time, ist->read_end);
        const int64_t gap = own != AV_NOPTS_VALUE && own - beyond < kJointGap ? own : beyond;
        ist->gap_shift = LimitAdd(ist->gap_shift, gap);
        time -= gap;
        av_log(nullptr, AV_LOG_WARNING,
               "Timestamps of input stream #%d:%d jump %.3f s ahead of all the input read so far: the gap is closed\n",
               ist->file_number, st->index, static_cast<double>(gap) / AV_TIME_BASE);
    }
    // A packet of unknown length lasts as long as the one before it.
    int64_t duration = PacketDuration(st, pkt);
    if (ist->gap_shift) {
        // A time base coarser than one packet (a damaged header's) cannot
        // say where a packet goes on: the times follow from what was
        // decoded instead.
        const int64_t tick = av_rescale_q(1, st->time_base, AV_TIME_BASE_Q);
        if (duration > 0 && tick > duration) {
            pkt->pts = pkt->dts = AV_NOPTS_VALUE;
        } else {
            ShiftPacket(pkt, ist->gap_shift, st->time_base);
        }
    }
    if (!duration && ist->read_last != AV_NOPTS_VALUE && time > ist->read_last) duration = time - ist->read_last;
    ist->read_last = time;
    const int64_t end = LimitAdd(time, duration);
    if (ist->read_start == AV_NOPTS_VALUE || time < ist->read_start) ist->read_start = time;
    if (ist->read_end == AV_NOPTS_VALUE || end > ist->read_end) ist->read_end = end;
    if (f->read_end == AV_NOPTS_VALUE || end > f->read_end) f->read_end = end;
    const int64_t span = TimestampSub(ist->read_end, ist->read_start);
    if (span != AV_NOPTS_VALUE && span > run.ReadSpan) run.ReadSpan = span;
}

} // namespace

void DropImplausibleTimestamps(EngineRunState &run, InputStream *ist, AVPacket *pkt)
{
    if (pkt->dts == AV_NOPTS_VALUE || ist->predicted_dts == AV_NOPTS_VALUE || run.Settings.copy_ts) return;
    const AVStream *st = ist->stream;
    const int64_t delta = TimestampSub(av_rescale_q(pkt->dts, st->time_base, AV_TIME_BASE_Q), ist->predicted_dts);
    if (delta == AV_NOPTS_VALUE || BeyondThreshold(delta, run.Settings.dts_error_threshold)) {
        av_log(nullptr, AV_LOG_WARNING, "DTS %" PRId64 ", next:%" PRId64 " st:%d invalid dropping\n", pkt->dts,
               ist->predicted_dts, pkt->stream_index);
        pkt->dts = AV_NOPTS_VALUE;
    }
    if (pkt->pts != AV_NOPTS_VALUE) {
        const int64_t pts_delta =
            TimestampSub(av_rescale_q(pkt->pts, st->time_base, AV_TIME_BASE_Q), ist->predicted_dts);
        if (pts_delta == AV_NOPTS_VALUE || BeyondThreshold(pts_delta, run.Settings.dts_error_threshold)) {
            av_log(nullptr, AV_LOG_WARNING, "PTS %" PRId64 ", next:%" PRId64 " invalid dropping st:%d\n", pkt->pts,
                   ist->predicted_dts, pkt->stream_index);
            pkt->pts = AV_NOPTS_VALUE;
        }
    }
}

int ProcessInput(EngineRunState &run, int file_index)
{
    InputFile *f = run.InputFiles[file_index].get();
    AVFormatContext *ic = f->demuxer.get();
    // The packet every read goes into; unreferenced after each use.
    AVPacket *pkt = StagePacket(run.ReadPacket);
    av_packet_unref(pkt);

    int ret = GetInputPacket(run, f, pkt);
    if (ret == AVERROR(EAGAIN)) {
        f->would_block = 1;
        return ret;
    }
    if (ret < 0) return InputEnded(run, f, ret);

    ResetEagain(run);

    if (run.Settings.dump_packets)
        av_pkt_dump_log2(nullptr, AV_LOG_DEBUG, pkt, run.Settings.dump_payload, ic->streams[pkt->stream_index]);

    if (pkt->stream_index >= f->stream_count) {
        ReportNewStream(run, file_index, pkt);
        av_packet_unref(pkt);
        return 0;
    }

    InputStream *ist = run.InputStreams[f->first_stream + pkt->stream_index].get();
    AVStream *st = ist->stream;
    ist->bytes_read += static_cast<uint64_t>(pkt->size);
    ist->packets_read++;
    if (ist->discarded) {
        av_packet_unref(pkt);
        return 0;
    }

    const int ist_index = f->first_stream + pkt->stream_index;
    const AVMediaType type = ist->decoder_ctx ? ist->decoder_ctx->codec_type : st->codecpar->codec_type;
    if (run.Settings.debug_ts) {
        av_log(nullptr, AV_LOG_INFO,
               "demuxer -> ist_index:%d type:%s next_dts:%s next_dts_time:%s next_pts:%s next_pts_time:%s "
               "pkt_pts:%s pkt_pts_time:%s pkt_dts:%s pkt_dts_time:%s off:%s off_time:%s\n",
               ist_index, av_get_media_type_string(type), TsText(ist->predicted_dts).c_str(),
               TimeText(ist->predicted_dts, AV_TIME_BASE_Q).c_str(), TsText(ist->predicted_pts).c_str(),
               TimeText(ist->predicted_pts, AV_TIME_BASE_Q).c_str(), TsText(pkt->pts).c_str(),
               TimeText(pkt->pts, st->time_base).c_str(), TsText(pkt->dts).c_str(),
               TimeText(pkt->dts, st->time_base).c_str(), TsText(f->timestamp_offset).c_str(),
               TimeText(f->timestamp_offset, AV_TIME_BASE_Q).c_str());
    }

    // An audio stream on a lane of its own: the corrections below that
    // read what decoding left wait for the lane (a file with timestamp
    // discontinuities) or are left to it.
    AudioLane *lane = type == AVMEDIA_TYPE_AUDIO ? AudioLaneFor(run, ist) : nullptr;
    const bool discontinuous = ic->iformat->flags & AVFMT_TS_DISCONT;
    if (lane && discontinuous) WaitForAudioLane(run, lane);
    const bool deferred = lane && !discontinuous;

    CorrectStartAndWrap(f, ist, pkt);

    if (ist->packets_read == 1) AddStreamSideData(ist, pkt);

    const int64_t offset = av_rescale_q(f->timestamp_offset, AV_TIME_BASE_Q, st->time_base);
    pkt->dts = TimestampAdd(pkt->dts, offset);
    pkt->pts = TimestampAdd(pkt->pts, offset);
    pkt->pts = ScaleTimestamp(pkt->pts, ist->timestamp_scale);
    pkt->dts = ScaleTimestamp(pkt->dts, ist->timestamp_scale);

    if (type == AVMEDIA_TYPE_AUDIO || type == AVMEDIA_TYPE_VIDEO) CloseJointGap(run, f, ist, pkt);
    if ((type == AVMEDIA_TYPE_AUDIO || type == AVMEDIA_TYPE_VIDEO) &&
        CorrectDiscontinuities(run, f, ist, pkt, deferred)) {
        av_packet_unref(pkt);
        return 0;
    }

    if (pkt->dts != AV_NOPTS_VALUE) f->last_read_dts = av_rescale_q(pkt->dts, st->time_base, AV_TIME_BASE_Q);

    if (run.Settings.debug_ts) {
        av_log(nullptr, AV_LOG_INFO,
               "demuxer+engine -> ist_index:%d type:%s pkt_pts:%s pkt_pts_time:%s pkt_dts:%s pkt_dts_time:%s "
               "off:%s off_time:%s\n",
               ist_index, av_get_media_type_string(type), TsText(pkt->pts).c_str(),
               TimeText(pkt->pts, st->time_base).c_str(), TsText(pkt->dts).c_str(),
               TimeText(pkt->dts, st->time_base).c_str(), TsText(f->timestamp_offset).c_str(),
               TimeText(f->timestamp_offset, AV_TIME_BASE_Q).c_str());
    }

    Sub2VideoHeartbeat(run, ist, pkt->pts);
    if (lane) {
        SubmitToAudioLane(run, lane, pkt, deferred);
    } else {
        ProcessInputPacket(run, ist, pkt);
    }
    av_packet_unref(pkt);
    return 0;
}

int TranscodeStep(EngineRunState &run)
{
    OutputStream *ost = ChooseOutputStream(run);
    if (!ost) {
        if (AnyOutputBlocked(run)) {
            ResetEagain(run);
            av_usleep(10000);
            return 0;
        }
        av_log(nullptr, AV_LOG_VERBOSE, "No more inputs to read from, finishing.\n");
        return AVERROR_EOF;
    }

    InputStream *ist = nullptr;
    if (ost->audio_lane) {
        // The lane's graph is its own: the stream reads from its input.
        ist = ost->filter_output->owner->inputs[0]->fed_by;
    } else if (ost->filter_output) {
        const int ret = TranscodeFromFilter(run, ost->filter_output->owner, &ist);
        if (ret < 0) return ret;
        if (!ist) return 0;
    } else {
        if (ost->source_stream < 0) {
            av_log(nullptr, AV_LOG_FATAL,
                   "Internal error: output stream #%d:%d has no source (ost->source_index >= 0)\n", ost->file_number,
                   ost->stream_index);
            ExitEngine(1);
        }
        ist = run.InputStreams[ost->source_stream].get();
    }

    UpdateSharedProgress(run, ist);

    const int ret = ProcessInput(run, ist->file_number);
    if (ret == AVERROR(EAGAIN)) {
        if (run.InputFiles[ist->file_number]->would_block) ost->blocked = 1;
        return 0;
    }
    if (ret < 0) return ret == AVERROR_EOF ? 0 : ret;
    return ReapFilters(run, 0);
}

int CheckKeyboard(EngineRunState &run, int64_t cur_time)
{
    if (EngineStopRequested(run)) return AVERROR_EXIT;

    int key = -1;
    if (!run.QuietMode && cur_time - run.LastKeyCheck >= 100000) {
        key = ReadKey(run);
        run.LastKeyCheck = cur_time;
    }
    if (key == 'q') return AVERROR_EXIT;
    if (key == '+') av_log_set_level(av_log_get_level() + 10);
    if (key == '-') av_log_set_level(av_log_get_level() - 10);
    if (key == 's') run.Settings.qp_histogram ^= 1;
    if (key == 'h') {
        if (run.Settings.dump_payload) {
            run.Settings.dump_payload = run.Settings.dump_packets = 0;
        } else if (run.Settings.dump_packets) {
            run.Settings.dump_payload = 1;
        } else {
            run.Settings.dump_packets = 1;
        }
        av_log_set_level(AV_LOG_DEBUG);
    }
    // Commands for the graphs and the codecs: every one of them the loop's again.
    if (key == 'c' || key == 'C' || key == 'd' || key == 'D') EndAudioLanes(run);
    if (key == 'c' || key == 'C') {
        char buf[4096], target[64], command[256], arg[256] = {0};
        double time = 0;
        std::fprintf(stderr, "\nEnter command: <target>|all <time>|-1 <command>[ <argument>]\n");
        ReadConsoleLine(run, buf, sizeof buf);
        const int fields = std::sscanf(buf, "%63[^ ] %lf %255[^ ] %255[^\n]", target, &time, command, arg);
        if (fields >= 3) {
            av_log(nullptr, AV_LOG_DEBUG, "Processing command target:%s time:%f command:%s arg:%s", target, time,
                   command, arg);
            for (const std::unique_ptr<FilterGraph> &fg : run.FilterGraphs) {
                if (!fg || !fg->graph) continue;
                if (time < 0) {
                    char reply[4096] = "";
                    const int ret = avfilter_graph_send_command(fg->graph.get(), target, command, arg, reply,
                                                                sizeof reply, key == 'c' ? AVFILTER_CMD_FLAG_ONE : 0);
                    std::fprintf(stderr, "Command reply for stream %d: ret:%d res:\n%s", fg->graph_index, ret, reply);
                } else if (key == 'c') {
                    std::fprintf(stderr,
                                 "Queing commands only on filters supporting the specific command is unsupported\n");
                } else {
                    const int ret = avfilter_graph_queue_command(fg->graph.get(), target, command, arg, 0, time);
                    if (ret < 0) {
                        char text[AV_ERROR_MAX_STRING_SIZE];
                        av_strerror(ret, text, sizeof text);
                        std::fprintf(stderr, "Queing command failed with error %s\n", text);
                    }
                }
            }
        } else {
            av_log(nullptr, AV_LOG_ERROR,
                   "Parse error, at least 3 arguments were expected, only %d given in string '%s'\n",
                   fields < 0 ? 0 : fields, buf);
        }
    }
    if (key == 'd' || key == 'D') {
        int debug = 0;
        if (key == 'D') {
            const AVCodecContext *first =
                run.InputStreams.empty() || !run.InputStreams[0] ? nullptr : run.InputStreams[0]->decoder_ctx.get();
            // Unsigned doubling: a large flag word must not overflow.
            unsigned value = (first ? static_cast<unsigned>(first->debug) : 0u) << 1;
            if (!value) value = 1;
            while (value & (0x40u | 0x2000u | 0x4000u)) value += value;
            debug = static_cast<int>(value & 0x7fffffffu);
        } else {
            char buf[32];
            ReadConsoleLine(run, buf, sizeof buf);
            if (std::sscanf(buf, "%d", &debug) != 1) std::fprintf(stderr, "error parsing debug value\n");
        }
        for (const std::unique_ptr<InputStream> &ist : run.InputStreams) {
            if (ist && ist->decoder_ctx) ist->decoder_ctx->debug = debug;
        }
        for (const std::unique_ptr<OutputStream> &ost : run.OutputStreams) {
            if (ost && ost->encoder_ctx) SetEncoderDebug(ost.get(), debug);
        }
        if (debug) av_log_set_level(AV_LOG_DEBUG);
        std::fprintf(stderr, "debug=%d\n", debug);
    }
    if (key == '?') std::fprintf(stderr, "%s", kKeyboardHelp);
    return 0;
}

namespace {

// A request that stops the loop whatever it is doing, or Running.
LoopStop PendingStopRequest(const EngineRunState &run)
{
    if (StopSignal(run)) return LoopStop::Signal;
    if (run.MuxWriteFailed) return LoopStop::WriteFailed;
    if (EngineStopRequested(run)) return LoopStop::Cancelled;
    return LoopStop::Running;
}

// One turn of the scheduling loop: the stop requests, the console keys,
// whether any output still needs data, one step and the status line.
// LoopStop::Running while the loop goes on.
LoopStop RunLoopTurn(EngineRunState &run, bool console, int64_t timer_start)
{
    const LoopStop request = PendingStopRequest(run);
    if (request != LoopStop::Running) return request;
    const int64_t cur_time = av_gettime_relative();
    if (console && CheckKeyboard(run, cur_time) < 0) {
        // The keyboard poll also gives way to a request that came meanwhile.
        const LoopStop late = PendingStopRequest(run);
        return late != LoopStop::Running ? late : LoopStop::Quit;
    }
    if (!NeedOutput(run)) {
        av_log(nullptr, AV_LOG_VERBOSE, "No more output streams to write to, finishing.\n");
        return LoopStop::OutputsDone;
    }
    const int step = TranscodeStep(run);
    if (step == AVERROR_EOF) return LoopStop::Finished; // "No more inputs to read from" was logged
    if (step == AVERROR(EAGAIN)) return LoopStop::Running;
    if (step < 0) {
        char text[128];
        av_strerror(step, text, sizeof text);
        av_log(nullptr, AV_LOG_ERROR, "Error while filtering: %s\n", text);
        RecordFailure(run, EngineStage::Filter, step, {}, text);
        return LoopStop::StepFailed;
    }
    ReportProgress(run, 0, timer_start, cur_time);
    return LoopStop::Running;
}

} // namespace

int Transcode(EngineRunState &run)
{
    int ret = TranscodeInit(run);
    if (ret >= 0) {
        // Keyboard commands belong to a console run; a job run never reads
        // standard input.
        const bool console = run.Settings.stdin_interaction && !run.StdinClosed;
        if (console) av_log(nullptr, AV_LOG_INFO, "Press [q] to stop, [?] for help\n");
        const int64_t timer_start = av_gettime_relative();

        while (run.StopReason == LoopStop::Running) run.StopReason = RunLoopTurn(run, console, timer_start);
        // What the lanes still do is written before the encoders drain.
        EndAudioLanes(run);

        // Decoders of inputs that did not reach their end still hold frames.
        // A cancelled run's output is thrown away: nothing left to drain.
        for (const std::unique_ptr<InputStream> &ist : run.InputStreams) {
            if (EngineCancelRequested(run)) break;
            if (!run.InputFiles[ist->file_number]->reached_eof && ist->decode_for)
                ProcessInputPacket(run, ist.get(), nullptr);
        }
        FlushEncoders(run);
        // What -shortest held goes out before the bitstream filters end.
        for (const std::unique_ptr<OutputFile> &of : run.OutputFiles) ReleaseHeldPackets(run, *of, true);
        for (const std::unique_ptr<OutputStream> &ost : run.OutputStreams) FlushBitstreamFilters(run, ost.get());
        av_log(nullptr, AV_LOG_QUIET, "%s", "");

        for (size_t i = 0; i < run.OutputFiles.size(); i++) {
            AVFormatContext *muxer = run.OutputFiles[i]->muxer.get();
            const int written = av_write_trailer(muxer);
            // The index and the last buffered data go out with the trailer:
            // a failure here leaves an unusable file and must fail the run.
            if (written < 0) {
                char text[128];
                av_strerror(written, text, sizeof text);
                av_log(nullptr, AV_LOG_ERROR, "Error writing trailer of %s: %s\n", muxer->url, text);
                RecordFailure(run, EngineStage::WriteOutput, written, muxer->url, text);
                run.StoredReturnCode = 1;
            } else {
                MarkOutputFinished(run, i);
            }
        }
        ReportProgress(run, 1, timer_start, av_gettime_relative());

        for (const std::unique_ptr<OutputStream> &ost : run.OutputStreams) {
            if (ost->needs_encoding && ost->encoder_ctx) av_freep(&ost->encoder_ctx->stats_in);
        }
        for (const std::unique_ptr<InputStream> &ist : run.InputStreams) {
            if (ist->decode_for && ist->decoder_ctx && avcodec_is_open(ist->decoder_ctx.get())) {
                avcodec_close(ist->decoder_ctx.get());
            }
        }
        ret = 0;
    }

    for (const std::unique_ptr<OutputStream> &ost : run.OutputStreams) {
        if (!ost) continue;
        ost->pass_log.reset();
        ost->key_frame_times.clear();
        ost->apad.reset();
        ost->disposition.reset();
        ost->encoder_options.reset();
        ost->scaler_options.reset();
        ost->resampler_options.reset();
        ost->resample_options.reset();
        ost->bsf_arguments.reset();
    }
    return ret;
}
