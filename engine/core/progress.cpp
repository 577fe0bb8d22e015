// Progress reporting: the shared position that the desktop shell turns into
// its progress bar, the periodic status line with its key=value twin for
// "-progress", the final statistics and the per-frame video statistics file.
#include "common/errortext.h"
#include "engine/logging.h"
#include "engine/stages.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

extern "C" {
#include <libavutil/bprint.h>
}

namespace {

// The measures in SharedProgressPosition multiply by this before they divide, in 64-bit
// arithmetic, so the integer division keeps its precision and the product does not overflow at 32
// bits.
constexpr int32_t kProgressScale = 30000;
constexpr float kQualityScale = FF_QP2LAMBDA; // lambda per quantiser step (118)

// Appends printf-style text to a fixed line buffer; what does not fit is cut.
template <size_t N>
void Append(char (&line)[N], const char *format, ...) __attribute__((format(printf, 2, 3)));

// N is deduced from the array, so this takes real arrays such as ProgressTexts::line and not
// pointers. The buffer must already hold a terminated string, because the end of the text is found
// with strlen on each call.
template <size_t N>
void Append(char (&line)[N], const char *format, ...)
{
    const size_t used = std::strlen(line);
    // When just the terminator still fits there is nothing to add. Otherwise vsnprintf gets the
    // remaining N - used bytes, terminator included, so the line stays terminated even when the
    // new piece is cut.
    if (used + 1 >= N) return;
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(line + used, N - used, format, arguments);
    va_end(arguments);
}

// Turns a squared error, already divided by its largest possible value, into decibels: 0.001 gives
// 30. An error of zero gives infinity, which printf shows as "inf", so identical pictures need no
// special case in the callers.
double Psnr(double d)
{
    return -10.0 * std::log10(d);
}

// The encoder context decides when there is one. Without it, as for a copied stream, the type
// comes from the muxer stream's parameters, and a record with neither counts as unknown, which
// PrintFinalStats adds to the "other streams" sum.
AVMediaType EncoderType(const OutputStream &ost)
{
    if (ost.encoder_ctx) return ost.encoder_ctx->codec_type;
    return ost.stream ? ost.stream->codecpar->codec_type : AVMEDIA_TYPE_UNKNOWN;
}

const char *MediaTypeName(AVMediaType type)
{
    // The library returns null for a type it has no name for, and a null string must not reach the
    // %s of the log calls.
    const char *name = av_get_media_type_string(type);
    return name ? name : "unknown";
}

// Size of the first output file so far, or -1 when it cannot be known (no
// output, or a muxer that writes no file of its own).
int64_t FirstOutputSize(EngineRunState &run)
{
    if (run.OutputFiles.empty() || !run.OutputFiles[0] || !run.OutputFiles[0]->muxer) return -1;
    AVIOContext *pb = run.OutputFiles[0]->muxer->pb;
    if (!pb) return -1;
    // avio_size fails with a negative value on outputs that cannot be measured, such as a pipe.
    // The write position then stands in for the size, and it also covers a size reported as zero.
    int64_t size = avio_size(pb);
    if (size <= 0) size = avio_tell(pb);
    return size;
}

} // namespace

namespace {

// Where decoding ist stands, as far as the loop may read it: what its
// lane's last collected task left while a lane decodes it.
LaneView DecodingView(const InputStream *ist)
{
    if (ist->audio_lane) return ist->lane_view;
    return {ist->current_dts, ist->frames_decoded, ist->samples_decoded, ist->last_sample_rate};
}

} // namespace

// Maps ist's decoding state onto 0..kProgressScale with the first measure that has the data it
// needs: frames against the container's frame count, samples against the expected sample count,
// then timestamp against duration. When none applies it hands back previous, so the bar stays
// where it was instead of falling to zero.
int32_t SharedProgressPosition(EngineRunState &run, const InputStream *ist, int32_t previous)
{
    const AVStream *st = ist->stream;
    const LaneView view = DecodingView(ist);
    if (st->nb_frames > 0) {
        // With 250 frames declared and 100 decoded this is 100 * 30000 / 250 = 12000. The declared
        // count comes from the container and can be lower than what is decoded, hence the cap on
        // the next line.
        const uint64_t position = view.frames_decoded * kProgressScale / static_cast<uint64_t>(st->nb_frames);
        return static_cast<int32_t>(std::min<uint64_t>(position, kProgressScale));
    }
    // The sample rate test is what limits this branch to audio that has been decoded or has a
    // known rate. AV_NOPTS_VALUE is negative, and a zero denominator would break the division
    // below.
    if (st->duration != AV_NOPTS_VALUE && st->duration > 0 && st->time_base.den > 0 && view.last_sample_rate > 0) {
        // Whole seconds, as the declared length is used for audio.
        const int64_t seconds = static_cast<int64_t>(st->time_base.num) * st->duration / st->time_base.den;
        const uint64_t expected = static_cast<uint64_t>(seconds) * static_cast<uint64_t>(view.last_sample_rate);
        // A stream shorter than one second rounds down to zero: 900 ticks of 1/1000 give 0
        // seconds. It would divide by zero below, so it goes on to the time-based measure instead.
        if (seconds > 0 && expected > 0) {
            const uint64_t position = view.samples_decoded * kProgressScale / expected;
            return static_cast<int32_t>(std::min<uint64_t>(position, kProgressScale));
        }
    }
    // Neither a frame count nor an expected sample count: how far the
    // stream's time has come over its duration (the stream's, or the
    // file's when the container keeps only that one).
    int64_t duration = AV_NOPTS_VALUE;
    // Both sources end up in microseconds, the unit in which current_dts is compared with them.
    // The stream's own duration is preferred; the file number is checked before it indexes
    // InputFiles.
    if (st->duration != AV_NOPTS_VALUE && st->duration > 0 && st->time_base.num > 0 && st->time_base.den > 0) {
        duration = av_rescale_q(st->duration, st->time_base, AV_TIME_BASE_Q);
    } else if (ist->file_number >= 0 && ist->file_number < static_cast<int>(run.InputFiles.size()) &&
               run.InputFiles[ist->file_number] && run.InputFiles[ist->file_number]->demuxer) {
        duration = run.InputFiles[ist->file_number]->demuxer->duration;
    }
    // Without a usable duration or a first timestamp there is no ratio to form, so the caller's
    // last position is kept.
    if (duration == AV_NOPTS_VALUE || duration <= 0 || view.current_dts == AV_NOPTS_VALUE) return previous;
    // Timestamps before zero or past the declared end are pulled into the range, which bounds the
    // result to 0..30000. At 3 s of a 12 s stream the position is 7500.
    const int64_t elapsed = std::clamp<int64_t>(view.current_dts, 0, duration);
    return static_cast<int32_t>(av_rescale(elapsed, kProgressScale, duration));
}

// Starts from the progress record already held by the run's handle, replaces the fields it can
// work out and publishes the whole record. Fields it cannot work out, such as the position before
// the first timestamp, keep their earlier values. A run without a handle has nowhere to publish,
// and a null ist still publishes the scale.
void UpdateSharedProgress(EngineRunState &run, const InputStream *ist)
{
    if (!run.Handle) return;
    EngineProgress progress = run.Handle->Progress();
    progress.total = kProgressScale;
    // The old value may come back unchanged from SharedProgressPosition, so it has to lie on the
    // scale before it is passed in.
    progress.current = std::clamp(progress.current, 0, kProgressScale);
    if (ist && ist->stream) {
        progress.current = SharedProgressPosition(run, ist, progress.current);
        const AVFormatContext *demuxer = nullptr;
        if (ist->file_number >= 0 && ist->file_number < static_cast<int>(run.InputFiles.size()) &&
            run.InputFiles[ist->file_number]) {
            demuxer = run.InputFiles[ist->file_number]->demuxer.get();
        }
        // Timestamps of a file need not begin at zero. Subtracting the container's start makes
        // position_us count from the beginning: a dts of 12 s in a file that starts at 10 s is
        // reported as 2 s.
        const int64_t start = demuxer && demuxer->start_time != AV_NOPTS_VALUE ? demuxer->start_time : 0;
        // Zero stands for an unknown duration. AV_NOPTS_VALUE is negative, so the comparison sorts
        // it out together with other unusable values.
        progress.duration_us = demuxer && demuxer->duration > 0 ? demuxer->duration : 0;
        const int64_t dts = DecodingView(ist).current_dts;
        if (dts != AV_NOPTS_VALUE) {
            progress.position_us = std::max<int64_t>(dts - start, 0);
            // The cap applies just when the duration is known; with the zero for "unknown" it
            // would pin the position to the start.
            if (progress.duration_us > 0) progress.position_us = std::min(progress.position_us, progress.duration_us);
        }
    }
    PublishRunProgress(run, progress);
}

namespace {

// One report being put together: the status line and its key=value twin
// for "-progress".
struct ProgressTexts {
    // Starts as an empty string because Append looks for the terminator.
    char line[1024] = "";
    AVBPrint script;

    // The script buffer grows as needed, since its length depends on the number of streams, while
    // the status line has a fixed size and is cut.
    ProgressTexts() { av_bprint_init(&script, 0, AV_BPRINT_SIZE_UNLIMITED); }
    // Releases whatever the script buffer allocated. The null argument means that no string is
    // taken out of it.
    ~ProgressTexts() { av_bprint_finalize(&script, nullptr); }
    // An AVBPrint owns its allocation and may point into itself, so a member-wise copy would free
    // the same memory twice.
    ProgressTexts(const ProgressTexts &) = delete;
    ProgressTexts &operator=(const ProgressTexts &) = delete;
};

// Whether a periodic report is due at cur_time (the last report always is):
// at most one every -stats_period, the first one period after the loop
// started, and none when nobody reads them.
bool ReportDue(EngineRunState &run, int is_last_report, int64_t cur_time)
{
    if (is_last_report) return true;
    if (!run.Settings.print_stats && !run.ProgressOutput) return false;
    // -1 means that no reference time exists yet. The first call stores one and reports nothing,
    // which produces the initial delay of one period.
    if (run.LastReportTime == -1) {
        run.LastReportTime = cur_time;
        return false;
    }
    // With a period of 500000 and calls at 0, 300000 and 600000, the first sets the reference, the
    // second is too early and the third reports. The reference then becomes the current time
    // rather than the planned one, so a long pause is followed by one report and not a burst.
    if (cur_time - run.LastReportTime < run.Settings.stats_period) return false;
    run.LastReportTime = cur_time;
    return true;
}

// The PSNR of ost's planes and of the whole picture: the last frame's, or
// over every frame in the last report.
void AddPsnrFields(ProgressTexts &texts, const OutputStream &ost, int is_last_report)
{
    static const char kPlanes[3] = {'Y', 'U', 'V'};
    // Not checked for null here: AddFirstVideoFields calls this after it has found an encoder with
    // the PSNR flag set.
    const AVCodecContext *enc = ost.encoder_ctx.get();
    double error_sum = 0;
    double scale_sum = 0;
    Append(texts.line, "PSNR=");
    for (int j = 0; j < 3; j++) {
        double error;
        // The largest possible squared error of a full-size plane with 8-bit samples, that is,
        // each pixel off by 255.
        double scale = enc->width * enc->height * 255.0 * 255.0;
        if (is_last_report) {
            error = static_cast<double>(enc->error[j]);
            // The encoder's totals cover the frames of the whole run, so the largest possible
            // error has to grow by the same number of frames.
            scale *= ost.frame_count;
        } else {
            error = static_cast<double>(ost.error_sums[j]);
        }
        // The two chroma planes are counted with a quarter of the luma samples, as in 4:2:0 video.
        if (j) scale /= 4;
        // Errors and scales are summed separately, so the "all" figure is computed from the total
        // error weighted by plane size. Averaging the three decibel values would give a different
        // number.
        error_sum += error;
        scale_sum += scale;
        const double p = Psnr(error / scale);
        Append(texts.line, "%c:%2.2f ", kPlanes[j], p);
        // Setting bit 32 turns an ASCII capital into its small letter, so the keys end in y, u and
        // v.
        av_bprintf(&texts.script, "stream_%d_%d_psnr_%c=%2.2f\n", ost.file_number, ost.stream_index, kPlanes[j] | 32,
                   p);
    }
    const double p = Psnr(error_sum / scale_sum);
    Append(texts.line, "*:%2.2f ", p);
    av_bprintf(&texts.script, "stream_%d_%d_psnr_all=%2.2f\n", ost.file_number, ost.stream_index, p);
}

// The first video stream's fields: frame count, rate and quality, the
// quantiser histogram (-qphist) and the PSNR.
void AddFirstVideoFields(EngineRunState &run, ProgressTexts &texts, const OutputStream &ost, float q,
                         int is_last_report, int64_t elapsed)
{
    const float t = static_cast<float>(elapsed / 1000000.0);
    const int frame_number = ost.frame_count;
    // The rate stays at zero until more than one second has passed, because a quotient over a tiny
    // time would jump wildly.
    const float fps = t > 1 ? static_cast<float>(frame_number) / t : 0;
    // The comparison supplies the number of decimals: 1 below 9.95 and 0 from there on. So 9.4
    // prints as "9.4" and 24.7 as "25", and the field keeps its width, since 9.95 would round to
    // "10.0".
    Append(texts.line, "frame=%5d fps=%3.*f q=%3.1f ", frame_number, fps < 9.95f, fps, q);
    av_bprintf(&texts.script, "frame=%d\n", frame_number);
    av_bprintf(&texts.script, "fps=%.1f\n", fps);
    av_bprintf(&texts.script, "stream_%d_%d_q=%.1f\n", ost.file_number, ost.stream_index, q);
    if (is_last_report) Append(texts.line, "L");
    if (run.Settings.qp_histogram) {
        const long qp = std::lrint(q);
        // The range test protects the array index and also passes over the -1 that AddStreamFields
        // uses for copied streams.
        if (qp >= 0 && qp < 52) run.QpHistogram[qp]++;
        for (int j = 0; j < 32; j++) {
            // Each bucket becomes one hexadecimal digit on a logarithmic scale: a count of 7 gives
            // log2(8) = 3. Adding one makes an empty bucket print 0 instead of taking the
            // logarithm of zero.
            Append(texts.line, "%X", static_cast<int>(std::lrint(std::log2(run.QpHistogram[j] + 1))));
        }
    }
    const AVCodecContext *enc = ost.encoder_ctx.get();
    // A picture type of NONE means there is no last frame to measure. The last report does not
    // need one, because it uses the encoder's running totals.
    if (enc && (enc->flags & AV_CODEC_FLAG_PSNR) && (ost.last_pict_type != AV_PICTURE_TYPE_NONE || is_last_report)) {
        AddPsnrFields(texts, ost, is_last_report);
    }
}

// The per-stream fields of every output stream; returns the time written
// so far (microseconds, the latest end of any stream; INT64_MIN before
// any). The last report also counts each stream's last dropped frame.
int64_t AddStreamFields(EngineRunState &run, ProgressTexts &texts, int is_last_report, int64_t elapsed)
{
    // The smallest value loses against any real end time in std::max. If it survives,
    // AddTotalFields recognises it as "nothing written".
    int64_t pts = INT64_MIN;
    bool vid = false;
    for (const std::unique_ptr<OutputStream> &ost_ptr : run.OutputStreams) {
        if (!ost_ptr) continue;
        OutputStream &ost = *ost_ptr;
        const bool video = EncoderType(ost) == AVMEDIA_TYPE_VIDEO;
        float q = -1;
        // last_quality is a lambda value, so 2832 / 118 shows as q=24. Copied streams have no
        // quantiser and keep -1.
        if (!ost.stream_copy) q = static_cast<float>(ost.last_quality) / kQualityScale;

        // This test must stay ahead of the one that sets vid. In the other order the first video
        // stream would pass both and have its quality printed twice.
        if (vid && video) {
            Append(texts.line, "q=%2.1f ", q);
            av_bprintf(&texts.script, "stream_%d_%d_q=%.1f\n", ost.file_number, ost.stream_index, q);
        }
        if (!vid && video) {
            AddFirstVideoFields(run, texts, ost, q, is_last_report, elapsed);
            vid = true;
        }
        if (ost.stream) {
            const int64_t end = av_stream_get_end_pts(ost.stream);
            // Streams use different time bases, so each end is converted to microseconds before it
            // takes part in the maximum.
            if (end != AV_NOPTS_VALUE) pts = std::max(pts, av_rescale_q(end, ost.stream->time_base, AV_TIME_BASE_Q));
        }
        // Adds to a counter of the run and does not clear previous_dropped, so the last report may
        // be made once per run; a second one would count these frames again.
        if (is_last_report) run.DropFrames += ost.previous_dropped;
    }
    return pts;
}

// The size, time, bit rate and frame-rate control fields of the whole run.
void AddTotalFields(EngineRunState &run, ProgressTexts &texts, int64_t pts, int64_t total_size)
{
    // No stream has written anything yet: the time is zero (INT64_MIN has
    // no absolute value to print).
    if (pts == INT64_MIN) pts = 0;
    // The clock is split from the absolute value, because division and remainder of a negative
    // number would put a sign into each part. 3725250000 becomes 3725 s and 250000 us, then
    // 01:02:05.25.
    const uint64_t magnitude = static_cast<uint64_t>(pts < 0 ? -pts : pts);
    int secs = static_cast<int>(magnitude / AV_TIME_BASE);
    const int us = static_cast<int>(magnitude % AV_TIME_BASE);
    int mins = secs / 60;
    secs %= 60;
    const int hours = mins / 60;
    mins %= 60;
    // Bits per millisecond equal kilobits per second: 1000000 bytes over 8 s give 8000000 / 8000 =
    // 1000. A time of zero must not reach the division, and any negative result is shown as N/A
    // below.
    const double bitrate = pts && total_size >= 0 ? total_size * 8 / (pts / 1000.0) : -1;

    if (total_size < 0) {
        Append(texts.line, "size=N/A time=");
    } else {
        Append(texts.line, "size=%8.0fkB time=", total_size / 1024.0);
    }
    if (pts < 0) Append(texts.line, "-");
    Append(texts.line, "%02d:%02d:%02d.%02d ", hours, mins, secs, (100 * us) / AV_TIME_BASE);

    if (bitrate < 0) {
        Append(texts.line, "bitrate=N/A");
        av_bprintf(&texts.script, "bitrate=N/A\n");
    } else {
        Append(texts.line, "bitrate=%6.1fkbits/s", bitrate);
        av_bprintf(&texts.script, "bitrate=%6.1fkbits/s\n", bitrate);
    }
    if (total_size < 0) {
        av_bprintf(&texts.script, "total_size=N/A\n");
    } else {
        av_bprintf(&texts.script, "total_size=%" PRId64 "\n", total_size);
    }
    // Written in microseconds, the unit of pts, and not in milliseconds. Readers of the progress
    // block have to divide by 1000000 to get seconds.
    av_bprintf(&texts.script, "out_time_ms=%" PRId64 "\n", pts);
    av_bprintf(&texts.script, "out_time=%02d:%02d:%02d.%06d\n", hours, mins, secs, us);

    // The status line mentions these counters once one of them is non-zero; the key=value block
    // carries both each time, so a reader can count on the keys.
    if (run.DupFrames || run.DropFrames) Append(texts.line, " dup=%d drop=%d", run.DupFrames, run.DropFrames);
    av_bprintf(&texts.script, "dup_frames=%d\n", run.DupFrames);
    av_bprintf(&texts.script, "drop_frames=%d\n", run.DropFrames);
}

// Prints the status line (-stats, and always the last one) and writes the
// block to the "-progress" destination, which the last report closes.
void EmitReport(EngineRunState &run, ProgressTexts &texts, int is_last_report)
{
    if (run.Settings.print_stats || is_last_report) {
        // A carriage return lets the next report overwrite this one on a terminal, and the spaces
        // before it cover the tail of a slightly longer predecessor. The last line gets a newline
        // so that it stays.
        const char end = is_last_report ? '\n' : '\r';
        // With print_stats at 1 and a log level below info, av_log would swallow the line, so it
        // is written to stderr directly.
        if (run.Settings.print_stats == 1 && AV_LOG_INFO > av_log_get_level()) {
            std::fprintf(stderr, "%s    %c", texts.line, end);
        } else {
            av_log(nullptr, AV_LOG_INFO, "%s    %c", texts.line, end);
        }
        std::fflush(stderr);
    }

    if (!run.ProgressOutput) return;
    // This key is added last and therefore marks the end of a block. Fields added after it would
    // look to a reader like part of the next report.
    av_bprintf(&texts.script, "progress=%s\n", is_last_report ? "end" : "continue");
    // len counts the text that was asked for, even if memory ran out while the buffer grew; size -
    // 1 is what the buffer can really hold. The smaller one keeps the write inside the allocation.
    avio_write(run.ProgressOutput.get(), reinterpret_cast<const unsigned char *>(texts.script.str),
               static_cast<int>(std::min<unsigned>(texts.script.len, texts.script.size - 1)));
    // Without the flush a block could sit in the output buffer until later blocks fill it.
    avio_flush(run.ProgressOutput.get());
    if (!is_last_report) return;
    // Ownership leaves the smart pointer so that the result of closing can be checked and the
    // context is not closed a second time. ProgressOutput is empty afterwards.
    AVIOContext *output = run.ProgressOutput.release();
    const int ret = avio_closep(&output);
    if (ret < 0) {
        char text[64];
        av_strerror(ret, text, sizeof text);
        av_log(nullptr, AV_LOG_ERROR, "Error closing progress log, loss of information possible: %s\n", text);
    }
}

} // namespace

// Builds one report from start to end: due or not, collect, format, emit. timer_start and cur_time
// are microseconds of the same clock, and their difference is the elapsed time behind the frame
// rate.
void ReportProgress(EngineRunState &run, int is_last_report, int64_t timer_start, int64_t cur_time)
{
    if (!ReportDue(run, is_last_report, cur_time)) return;
    const int64_t total_size = FirstOutputSize(run);
    ProgressTexts texts;
    // Has to run before AddTotalFields: it yields the time from which the bit rate is computed,
    // and in the last report it brings DropFrames up to date before that counter is printed.
    const int64_t pts = AddStreamFields(run, texts, is_last_report, cur_time - timer_start);
    AddTotalFields(run, texts, pts, total_size);
    EmitReport(run, texts, is_last_report);
    if (is_last_report) PrintFinalStats(run, total_size);
}

// Sums what the output streams wrote, logs the totals by media type with the container's overhead,
// then lists each file's streams at verbose level. ReportProgress calls it after the last status
// line with the size it measured for that line.
void PrintFinalStats(EngineRunState &run, int64_t total_size)
{
    uint64_t video_size = 0, audio_size = 0, subtitle_size = 0, other_size = 0, extra_size = 0, data_size = 0;
    // Stays true while each stream seen has an encoder in pass one and not in pass two. One copied
    // stream or ordinary encoder clears it, which affects just the hint at the end.
    bool pass1_used = true;
    for (const std::unique_ptr<OutputStream> &ost : run.OutputStreams) {
        if (!ost) continue;
        switch (EncoderType(*ost)) {
        case AVMEDIA_TYPE_VIDEO:
            video_size += ost->bytes_written;
            break;
        case AVMEDIA_TYPE_AUDIO:
            audio_size += ost->bytes_written;
            break;
        case AVMEDIA_TYPE_SUBTITLE:
            subtitle_size += ost->bytes_written;
            break;
        default:
            other_size += ost->bytes_written;
            break;
        }
        const AVCodecContext *enc = ost->encoder_ctx.get();
        if (enc) extra_size += static_cast<uint64_t>(std::max(enc->extradata_size, 0));
        data_size += ost->bytes_written;
        if (!enc || (enc->flags & (AV_CODEC_FLAG_PASS1 | AV_CODEC_FLAG_PASS2)) != AV_CODEC_FLAG_PASS1)
            pass1_used = false;
    }

    double percent = -1.0;
    // Overhead is what the file holds beyond the payload: 1050000 bytes for 1000000 of packets is
    // 5%. A size below the payload is excluded because the unsigned subtraction would wrap; -1
    // then prints as "unknown".
    if (data_size && total_size > 0 && static_cast<uint64_t>(total_size) >= data_size) {
        percent =
            100.0 * static_cast<double>(static_cast<uint64_t>(total_size) - data_size) / static_cast<double>(data_size);
    }
    av_log(
        nullptr, AV_LOG_INFO,
        "video:%1.0fkB audio:%1.0fkB subtitle:%1.0fkB other streams:%1.0fkB global headers:%1.0fkB muxing overhead: ",
        video_size / 1024.0, audio_size / 1024.0, subtitle_size / 1024.0, other_size / 1024.0, extra_size / 1024.0);
    if (percent >= 0.0) {
        av_log(nullptr, AV_LOG_INFO, "%f%%", percent);
    } else {
        av_log(nullptr, AV_LOG_INFO, "unknown");
    }
    av_log(nullptr, AV_LOG_INFO, "\n");

    for (size_t i = 0; i < run.InputFiles.size(); i++) {
        const InputFile *f = run.InputFiles[i].get();
        if (!f || !f->demuxer) continue;
        uint64_t total_packets = 0, total_bytes = 0;
        av_log(nullptr, AV_LOG_VERBOSE, "Input file #%zu (%s):\n", i, f->demuxer->url);
        for (int j = 0; j < f->stream_count; j++) {
            // The streams of one file occupy consecutive places in the run's list, so the file's
            // first index plus j finds the record.
            const InputStream *ist = run.InputStreams[f->first_stream + j].get();
            const AVMediaType type =
                ist->decoder_ctx ? ist->decoder_ctx->codec_type : ist->stream->codecpar->codec_type;
            total_bytes += ist->bytes_read;
            total_packets += ist->packets_read;
            av_log(nullptr, AV_LOG_VERBOSE, "  Input stream #%zu:%d (%s): ", i, j, MediaTypeName(type));
            av_log(nullptr, AV_LOG_VERBOSE, "%" PRIu64 " packets read (%" PRIu64 " bytes); ", ist->packets_read,
                   ist->bytes_read);
            // Streams that were read but not decoded show their packet counts alone.
            if (ist->decode_for) {
                av_log(nullptr, AV_LOG_VERBOSE, "%" PRIu64 " frames decoded", ist->frames_decoded);
                if (type == AVMEDIA_TYPE_AUDIO)
                    av_log(nullptr, AV_LOG_VERBOSE, " (%" PRIu64 " samples)", ist->samples_decoded);
                av_log(nullptr, AV_LOG_VERBOSE, "; ");
            }
            av_log(nullptr, AV_LOG_VERBOSE, "\n");
        }
        av_log(nullptr, AV_LOG_VERBOSE, "  Total: %" PRIu64 " packets (%" PRIu64 " bytes) demuxed\n", total_packets,
               total_bytes);
    }

    for (size_t i = 0; i < run.OutputFiles.size(); i++) {
        const OutputFile *of = run.OutputFiles[i].get();
        if (!of || !of->muxer) continue;
        uint64_t total_packets = 0, total_bytes = 0;
        av_log(nullptr, AV_LOG_VERBOSE, "Output file #%zu (%s):\n", i, of->muxer->url);
        for (unsigned j = 0; j < of->muxer->nb_streams; j++) {
            const size_t index = static_cast<size_t>(of->first_stream) + j;
            // The muxer's stream count and the run's list are separate, so the index is checked
            // before use and empty places are skipped.
            if (index >= run.OutputStreams.size() || !run.OutputStreams[index]) continue;
            const OutputStream *ost = run.OutputStreams[index].get();
            const AVMediaType type = EncoderType(*ost);
            total_bytes += ost->bytes_written;
            total_packets += ost->packets_muxed;
            av_log(nullptr, AV_LOG_VERBOSE, "  Output stream #%zu:%u (%s): ", i, j, MediaTypeName(type));
            if (ost->needs_encoding) {
                av_log(nullptr, AV_LOG_VERBOSE, "%" PRIu64 " frames encoded", ost->frames_encoded);
                if (type == AVMEDIA_TYPE_AUDIO)
                    av_log(nullptr, AV_LOG_VERBOSE, " (%" PRIu64 " samples)", ost->samples_encoded);
                av_log(nullptr, AV_LOG_VERBOSE, "; ");
            }
            av_log(nullptr, AV_LOG_VERBOSE, "%" PRIu64 " packets muxed (%" PRIu64 " bytes); ", ost->packets_muxed,
                   ost->bytes_written);
            av_log(nullptr, AV_LOG_VERBOSE, "\n");
        }
        av_log(nullptr, AV_LOG_VERBOSE, "  Total: %" PRIu64 " packets (%" PRIu64 " bytes) muxed\n", total_packets,
               total_bytes);
    }

    // A sum of zero means that no packet bytes and no codec headers were produced at all.
    if (video_size + data_size + audio_size + subtitle_size + extra_size == 0) {
        av_log(nullptr, AV_LOG_WARNING, "Output file is empty, nothing was encoded ");
        // A pure first pass exists for its statistics, so the advice about -ss, -t and -frames is
        // left out there.
        if (pass1_used) {
            av_log(nullptr, AV_LOG_WARNING, "\n");
        } else {
            av_log(nullptr, AV_LOG_WARNING, "(check -ss / -t / -frames parameters if used)\n");
        }
    }
}

// Appends one line for the video frame just described by ost, whose size in bytes is frame_size.
// The file is opened on the first call and stays open until CloseVideoStats.
void WriteVideoStats(EngineRunState &run, OutputStream *ost, int frame_size)
{
    if (!run.VstatsFile) {
        // Mode "w" empties a file left from an earlier run. Failing to open it ends the run,
        // because the lines below write through the handle unchecked.
        run.VstatsFile.reset(std::fopen(run.VideoStatsFileName.get(), "w"));
        if (!run.VstatsFile) {
            std::perror("fopen");
            ExitEngine(1);
        }
    }
    const AVCodecContext *enc = ost->encoder_ctx.get();
    if (!enc || enc->codec_type != AVMEDIA_TYPE_VIDEO) return;

    const int frame_number = static_cast<int>(ost->stream->nb_frames);
    std::fprintf(run.VstatsFile.get(), "frame= %5d q= %2.1f ", frame_number,
                 static_cast<float>(ost->last_quality) / kQualityScale);
    // A negative error marks a frame without a measurement. Just the luma plane is used here,
    // unlike the figures in the status line.
    if (ost->error_sums[0] >= 0 && (enc->flags & AV_CODEC_FLAG_PSNR)) {
        std::fprintf(run.VstatsFile.get(), "PSNR= %6.2f ",
                     Psnr(static_cast<double>(ost->error_sums[0]) / (enc->width * enc->height * 255.0 * 255.0)));
    }
    std::fprintf(run.VstatsFile.get(), "f_size= %6d ", frame_size);
    const int64_t end = av_stream_get_end_pts(ost->stream);
    double time = end == AV_NOPTS_VALUE ? 0 : static_cast<double>(end) * av_q2d(ost->stream->time_base);
    // The time divides the average bit rate below. The floor of 10 ms keeps the first frame, whose
    // end time can be zero or unknown, from dividing by zero.
    if (time < 0.01) time = 0.01;
    // The rate this frame would give if each were as large, taking one encoder time base tick as
    // its duration: 5000 bytes at 1/25 are 40000 bits / 0.04 s = 1000 kbit/s. The average on the
    // next line uses the bytes and time of the whole stream so far.
    const double bitrate = (frame_size * 8) / av_q2d(enc->time_base) / 1000.0;
    const double average = static_cast<double>(ost->bytes_written * 8) / time / 1000.0;
    std::fprintf(run.VstatsFile.get(), "s_size= %8.0fkB time= %0.3f br= %7.1fkbits/s avg_br= %7.1fkbits/s ",
                 static_cast<double>(ost->bytes_written) / 1024, time, bitrate, average);
    std::fprintf(run.VstatsFile.get(), "type= %c\n",
                 av_get_picture_type_char(static_cast<AVPictureType>(ost->last_pict_type)));
}

void CloseVideoStats(EngineRunState &run)
{
    if (!run.VstatsFile) return;
    // Buffered lines may reach the disk only now, so a full disk can show up as a failing fclose.
    // release() hands over the handle so that it is not closed again, and errno is read right
    // after the call.
    if (std::fclose(run.VstatsFile.release()) != 0) {
        av_log(nullptr, AV_LOG_ERROR, "Error closing vstats file, loss of information possible: %s\n",
               SystemErrorText(errno).c_str());
    }
}

// Opens arg for the "-progress" block, with "-" meaning standard output through the pipe protocol.
// The new context stays local until it is open, so a failure returns the library's error code and
// leaves an earlier destination in place.
int OpenProgressOutput(EngineRunState &run, const char *, const char *arg)
{
    const char *destination = std::strcmp(arg, "-") == 0 ? "pipe:" : arg;
    IOContextPtr avio;
    // The callback lets a blocking open, for instance of a network address, be broken off when the
    // run is asked to stop.
    const AVIOInterruptCB interrupt = EngineInterrupt(run);
    const int ret = avio_open2(InOut(avio), destination, AVIO_FLAG_WRITE, &interrupt, nullptr);
    if (ret < 0) {
        char text[64];
        av_strerror(ret, text, sizeof text);
        av_log(nullptr, AV_LOG_ERROR, "Failed to open progress URL \"%s\": %s\n", destination, text);
        return ret;
    }
    // A second -progress replaces the first destination.
    run.ProgressOutput = std::move(avio);
    return 0;
}

// The file options are ignored because the progress destination belongs to the run and not to one
// input or output.
int ProgressOption(EngineRunState &run, FileOptions *, const char *key, const char *arg)
{
    return OpenProgressOutput(run, key, arg);
}
