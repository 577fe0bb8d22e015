// Transcode initialisation: turns the configured records into a running
// pipeline (codec parameters of every output stream, encoders and decoders
// opened, bitstream filters set up, headers written, the stream mapping
// printed).
#include "engine/stages.h"
#include "engine/stream_parameters.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

extern "C" {
#include <libavutil/avstring.h>
#include <libavutil/display.h>
#include <libavutil/parseutils.h>
#include <libavutil/time.h>
}

namespace {

constexpr size_t kErrorTextSize = 1024;

// The AVCodecContext option "b" that every context starts with; an encoder
// whose own defaults leave it there gets our audio default instead.
int64_t GenericBitRateDefault()
{
    CodecContextPtr generic(avcodec_alloc_context3(nullptr));
    return generic ? generic->bit_rate : 0;
}

// Whether the encoder's own defaults leave the bit rate at the generic
// value. An encoder's table of defaults is private, so its effect on "b"
// is what is tested.
bool EncoderKeepsGenericBitRate(const AVCodec *encoder)
{
    CodecContextPtr own(avcodec_alloc_context3(encoder));
    return own && own->bit_rate == GenericBitRateDefault();
}

// The libraries' own video encoders that share one rate control (the
// MPEG-1/2/4, H.263 and Windows Media family).
bool SharesNativeRateControl(const AVCodec *encoder)
{
    if (!encoder || !std::strncmp(encoder->name, "lib", 3)) return false;
    switch (encoder->id) {
    case AV_CODEC_ID_MPEG1VIDEO:
    case AV_CODEC_ID_MPEG2VIDEO:
    case AV_CODEC_ID_MPEG4:
    case AV_CODEC_ID_H263:
    case AV_CODEC_ID_H263P:
    case AV_CODEC_ID_MSMPEG4V2:
    case AV_CODEC_ID_MSMPEG4V3:
    case AV_CODEC_ID_WMV1:
    case AV_CODEC_ID_WMV2:
    case AV_CODEC_ID_FLV1:
    case AV_CODEC_ID_RV10:
    case AV_CODEC_ID_RV20:
        return true;
    default:
        return false;
    }
}

// Both passes of a two-pass encode by that rate control, with a target bit
// rate and no -bt: a tolerance of half a second's bits. The generic
// tolerance (4 Mbit, whatever the target) lets the first pass run far off a
// few hundred kbit/s, near the smallest quantiser, so that the bits it
// logs for headers and motion (which the second pass takes as fixed) are
// far more than an encode at the target spends, and the second pass finds
// the target out of reach or misses it by a third; the second pass itself
// follows its plan closer with it.
void SetTwoPassTolerance(OutputStream *ost, AVCodecContext *enc)
{
    if (!(enc->flags & (AV_CODEC_FLAG_PASS1 | AV_CODEC_FLAG_PASS2)) || !SharesNativeRateControl(ost->encoder)) return;
    AVDictionary *options = ost->encoder_options.get();
    if (av_dict_get(options, "bt", nullptr, 0)) return;
    const AVDictionaryEntry *rate = av_dict_get(options, "b", nullptr, 0);
    if (rate && av_opt_set(enc, "b", rate->value, 0) < 0) return;
    if (enc->bit_rate <= 0 || (enc->flags & AV_CODEC_FLAG_QSCALE)) return;
    // The rate control itself wants at least five frames' worth.
    const double frames = enc->time_base.den > 0 ? 5.0 * av_q2d(enc->time_base) : 0.0;
    const double tolerance = static_cast<double>(enc->bit_rate) * std::max(0.5, frames) + 1;
    if (tolerance > INT_MAX) return;
    av_dict_set_int(InOut(ost->encoder_options), "bt", static_cast<int64_t>(tolerance), 0);
}

// Evaluates a disposition text ("default+forced", ...) against the names
// the option accepts.
struct DispositionHolder {
    const AVClass *av_class;
    int disposition;
};

AVOption DispositionOption(const char *name, int64_t value, AVOptionType type)
{
    AVOption option{};
    option.name = name;
    option.offset = type == AV_OPT_TYPE_FLAGS ? static_cast<int>(offsetof(DispositionHolder, disposition)) : 0;
    option.type = type;
    option.default_val.i64 = type == AV_OPT_TYPE_FLAGS ? 0 : value;
    option.min = INT_MIN;
    option.max = INT_MAX;
    option.unit = "flags";
    return option;
}

const AVOption kDispositionOptions[] = {
    DispositionOption("disposition", 0, AV_OPT_TYPE_FLAGS),
    DispositionOption("default", AV_DISPOSITION_DEFAULT, AV_OPT_TYPE_CONST),
    DispositionOption("dub", AV_DISPOSITION_DUB, AV_OPT_TYPE_CONST),
    DispositionOption("original", AV_DISPOSITION_ORIGINAL, AV_OPT_TYPE_CONST),
    DispositionOption("comment", AV_DISPOSITION_COMMENT, AV_OPT_TYPE_CONST),
    DispositionOption("lyrics", AV_DISPOSITION_LYRICS, AV_OPT_TYPE_CONST),
    DispositionOption("karaoke", AV_DISPOSITION_KARAOKE, AV_OPT_TYPE_CONST),
    DispositionOption("forced", AV_DISPOSITION_FORCED, AV_OPT_TYPE_CONST),
    DispositionOption("hearing_impaired", AV_DISPOSITION_HEARING_IMPAIRED, AV_OPT_TYPE_CONST),
    DispositionOption("visual_impaired", AV_DISPOSITION_VISUAL_IMPAIRED, AV_OPT_TYPE_CONST),
    DispositionOption("clean_effects", AV_DISPOSITION_CLEAN_EFFECTS, AV_OPT_TYPE_CONST),
    DispositionOption("captions", AV_DISPOSITION_CAPTIONS, AV_OPT_TYPE_CONST),
    DispositionOption("descriptions", AV_DISPOSITION_DESCRIPTIONS, AV_OPT_TYPE_CONST),
    DispositionOption("metadata", AV_DISPOSITION_METADATA, AV_OPT_TYPE_CONST),
    AVOption{},
};

AVClass MakeDispositionClass()
{
    AVClass c{};
    c.class_name = "disposition";
    c.item_name = av_default_item_name;
    c.option = kDispositionOptions;
    c.version = LIBAVUTIL_VERSION_INT;
    return c;
}

const AVClass kDispositionClass = MakeDispositionClass();

// Name of the codec descriptor for id, "?" without one.
const char *CodecDescriptorName(const AVCodec *codec)
{
    if (!codec) return "?";
    const AVCodecDescriptor *desc = avcodec_descriptor_get(codec->id);
    return desc ? desc->name : "?";
}

// A coder's name for the mapping listing: "native" when it is the codec's
// own name, "?" without a coder.
const char *CoderName(const AVCodec *codec)
{
    if (!codec) return "?";
    return std::strcmp(codec->name, CodecDescriptorName(codec)) == 0 ? "native" : codec->name;
}

InputStream *SourceOf(EngineRunState &run, const OutputStream &ost)
{
    if (ost.source_stream < 0 || ost.source_stream >= static_cast<int>(run.InputStreams.size())) return nullptr;
    return run.InputStreams[ost.source_stream].get();
}

// The write end of the pipe a trial open's messages go through (the child
// process of TrialEncoderOpen only).
int TrialLogPipe = -1;

// The log callback of a trial open: error lines go to the parent, without
// the prefix (the parent logs them on its own context).
void TrialLog(void *, int level, const char *format, va_list arguments)
{
    if (level > AV_LOG_ERROR) return;
    char line[1024];
    int print_prefix = 0;
    av_log_format_line2(nullptr, level, format, arguments, line, sizeof line, &print_prefix);
    const size_t length = std::strlen(line);
    if (length && write(TrialLogPipe, line, length) < 0) return;
}

// How long a trial open may take before it is given up (the open then
// happens in this process alone).
constexpr auto kTrialOpenLimit = std::chrono::seconds(30);

// Opens enc with codec and options in a child process first, where a
// failure cannot harm this one: the libraries' second-pass rate control
// frees memory twice when it refuses the statistics (a target below what
// the frames' headers alone need), so that failed open would corrupt this
// process's heap. 0 when the open may go ahead here (also when no trial
// could be made); else the open's error, with the messages the library gave
// in the child logged here. enc and options are left as they were.
int TrialEncoderOpen(AVCodecContext *enc, const AVCodec *codec, const AVDictionary *options)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return 0;
    std::fflush(nullptr); // nothing buffered is written twice
    const pid_t child = fork();
    if (child < 0) {
        close(fds[0]);
        close(fds[1]);
        return 0;
    }
    if (child == 0) {
        // The child: one open, its verdict, and an end that runs no
        // clean-up of this process's (_exit). What the library or a
        // sanitizer prints while it fails stays out of the run's output.
        close(fds[0]);
        TrialLogPipe = fds[1];
        av_log_set_callback(TrialLog);
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0) dup2(null, STDERR_FILENO);
        AVDictionary *copy = nullptr;
        av_dict_copy(&copy, options, 0);
        // No threads in a child of a threaded process.
        av_dict_set(&copy, "threads", "1", 0);
        const int ret = avcodec_open2(enc, codec, &copy);
        const char verdict[2] = {'\0', static_cast<char>(ret < 0 ? 1 : 0)};
        if (write(fds[1], verdict, sizeof verdict) < 0) _exit(2);
        _exit(ret < 0 ? 1 : 0);
    }
    close(fds[1]);
    std::string said;
    const auto deadline = std::chrono::steady_clock::now() + kTrialOpenLimit;
    bool ended = false;
    while (!ended) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd readable{fds[0], POLLIN, 0};
        const int ready = poll(&readable, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        char chunk[512];
        const ssize_t n = read(fds[0], chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            ended = true;
        else
            said.append(chunk, static_cast<size_t>(n));
    }
    close(fds[0]);
    if (!ended) kill(child, SIGKILL);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {}
    if (!ended) {
        av_log(nullptr, AV_LOG_VERBOSE, "Trial open of encoder %s gave no verdict in time\n", codec->name);
        return 0;
    }
    // The verdict is the child's last two bytes; without them the child died
    // inside the open (a failure that crashed it).
    const bool verdict = said.size() >= 2 && said[said.size() - 2] == '\0';
    if (verdict && said.back() == 0) return 0;
    if (verdict) said.resize(said.size() - 2);
    size_t start = 0;
    while (start < said.size()) {
        size_t end = said.find('\n', start);
        if (end == std::string::npos) end = said.size();
        av_log(enc, AV_LOG_ERROR, "%.*s\n", static_cast<int>(end - start), said.data() + start);
        start = end + 1;
    }
    return AVERROR_EXTERNAL;
}

// The display matrix of a video output stream, the carrier of its
// rotation: a "rotate" entry given with -metadata sets it (the clockwise
// angle the picture is shown turned by; an empty entry leaves none), else an
// encoded stream whose picture its graph does not turn upright
// (-autorotate 0) keeps its input's matrix. A copied stream already has its
// input's side data (InitStreamCopyParameters).
int SetOutputDisplayMatrix(EngineRunState &run, OutputStream &ost)
{
    if (ost.stream->codecpar->codec_type != AVMEDIA_TYPE_VIDEO) return 0;
    if (ost.rotation_overridden) {
        const AVDictionaryEntry *entry = av_dict_get(ost.stream->metadata, "rotate", nullptr, 0);
        if (!entry) return 0;
        char *end = nullptr;
        const double angle = std::strtod(entry->value, &end);
        if (end == entry->value || *end || !std::isfinite(angle)) {
            av_log(nullptr, AV_LOG_WARNING,
                   "Rotation '%s' of output stream #%d:%d is not a number of degrees: ignored\n", entry->value,
                   ost.file_number, ost.stream_index);
            return 0;
        }
        auto *matrix = reinterpret_cast<int32_t *>(
            av_stream_new_side_data(ost.stream, AV_PKT_DATA_DISPLAYMATRIX, 9 * sizeof(int32_t)));
        if (!matrix) return AVERROR(ENOMEM);
        av_display_rotation_set(matrix, angle);
        return 0;
    }
    const InputStream *ist = SourceOf(run, ost);
    if (ost.stream_copy || !ist || ist->autorotate) return 0;
    size_t size = 0;
    const uint8_t *matrix = av_stream_get_side_data(ist->stream, AV_PKT_DATA_DISPLAYMATRIX, &size);
    if (!matrix) return 0;
    uint8_t *copy = av_stream_new_side_data(ost.stream, AV_PKT_DATA_DISPLAYMATRIX, size);
    if (!copy) return AVERROR(ENOMEM);
    std::memcpy(copy, matrix, size);
    return 0;
}

// Sets up the stream's bitstream filter chain from the muxer stream's
// parameters; the last filter's output parameters become the stream's.
// Runs before the header so that the header sees filtered parameters. A
// filter that does not fit the stream (another codec, parameters it
// refuses) is logged and left out, so its packets pass unfiltered; with
// -xerror it ends the run.
int InitBitstreamFilters(EngineRunState &run, OutputStream &ost)
{
    const AVCodecParameters *par = ost.stream->codecpar;
    AVRational tb = ost.stream->time_base;
    for (size_t i = 0; i < ost.bsf_chain.size();) {
        BsfPtr &bsf = ost.bsf_chain[i];
        int ret = avcodec_parameters_copy(bsf->par_in, par);
        if (ret < 0) return ret;
        bsf->time_base_in = tb;
        const AVDictionaryEntry *arg = av_dict_get(ost.bsf_arguments.get(), bsf->filter->name, nullptr, 0);
        if (arg && arg->value && *arg->value && bsf->filter->priv_class) {
            ret = av_set_options_string(bsf->priv_data, arg->value, "=", ":");
            if (ret < 0) {
                av_log(nullptr, AV_LOG_ERROR, "Invalid arguments '%s' for bitstream filter %s\n", arg->value,
                       bsf->filter->name);
                return ret;
            }
        }
        ret = av_bsf_init(bsf.get());
        if (ret == AVERROR(ENOMEM)) OutOfMemory("a bitstream filter");
        if (ret < 0) {
            char text[128];
            av_strerror(ret, text, sizeof text);
            av_log(nullptr, AV_LOG_ERROR,
                   "Failed to open bitstream filter %s for output stream #%d:%d with codec %s: %s%s\n",
                   bsf->filter->name, ost.file_number, ost.stream_index,
                   ost.encoder ? ost.encoder->name : avcodec_get_name(par->codec_id), text,
                   run.Settings.exit_on_error ? "" : "; its packets pass unfiltered");
            if (run.Settings.exit_on_error) ExitEngine(1);
            ost.bsf_chain.erase(ost.bsf_chain.begin() + static_cast<ptrdiff_t>(i));
            continue;
        }
        par = bsf->par_out;
        tb = bsf->time_base_out;
        PacketPtr out(av_packet_alloc());
        if (!out) OutOfMemory("a packet");
        ost.bsf_packets.push_back(std::move(out));
        i++;
    }
    if (ost.bsf_chain.empty()) return 0;
    const int ret = avcodec_parameters_copy(ost.stream->codecpar, par);
    if (ret < 0) return ret;
    ost.stream->time_base = tb;
    return 0;
}

void PrintStreamMapping(EngineRunState &run)
{
    av_log(nullptr, AV_LOG_INFO, "Stream mapping:\n");
    const bool several_graphs = run.FilterGraphs.size() > 1;
    for (const std::unique_ptr<InputStream> &ist : run.InputStreams) {
        if (!ist) continue;
        for (const FilterInput *input : ist->filter_inputs) {
            if (!input->owner || !input->owner->description) continue;
            av_log(nullptr, AV_LOG_INFO, "  Stream #%d:%d (%s) -> %s", ist->file_number, ist->stream->index,
                   ist->decoder ? ist->decoder->name : "?", input->name.c_str());
            if (several_graphs) av_log(nullptr, AV_LOG_INFO, " (graph %d)", input->owner->graph_index);
            av_log(nullptr, AV_LOG_INFO, "\n");
        }
    }
    for (const std::unique_ptr<OutputStream> &ost : run.OutputStreams) {
        if (!ost) continue;
        if (ost->attachment_path) {
            av_log(nullptr, AV_LOG_INFO, "  File %s -> Stream #%d:%d\n", ost->attachment_path, ost->file_number,
                   ost->stream_index);
            continue;
        }
        if (ost->filter_output && ost->filter_output->owner && ost->filter_output->owner->description) {
            av_log(nullptr, AV_LOG_INFO, "  %s", ost->filter_output->name.c_str());
            if (several_graphs) av_log(nullptr, AV_LOG_INFO, " (graph %d)", ost->filter_output->owner->graph_index);
            av_log(nullptr, AV_LOG_INFO, " -> Stream #%d:%d (%s)\n", ost->file_number, ost->stream_index,
                   ost->encoder ? ost->encoder->name : "?");
            continue;
        }
        const InputStream *ist = SourceOf(run, *ost);
        if (!ist) continue;
        av_log(nullptr, AV_LOG_INFO, "  Stream #%d:%d -> #%d:%d", ist->file_number, ist->stream->index,
               ost->file_number, ost->stream_index);
        if (ost->sync_input && ost->sync_input != ist) {
            av_log(nullptr, AV_LOG_INFO, " [sync #%d:%d]", ost->sync_input->file_number,
                   ost->sync_input->stream->index);
        }
        if (ost->stream_copy) {
            av_log(nullptr, AV_LOG_INFO, " (copy)");
        } else {
            av_log(nullptr, AV_LOG_INFO, " (%s (%s) -> %s (%s))", CodecDescriptorName(ist->decoder),
                   CoderName(ist->decoder), CodecDescriptorName(ost->encoder), CoderName(ost->encoder));
        }
        av_log(nullptr, AV_LOG_INFO, "\n");
    }
}

} // namespace

enum AVPixelFormat ChooseSoftwarePixelFormat(AVCodecContext *, const enum AVPixelFormat *formats)
{
    const enum AVPixelFormat *p = formats;
    for (; *p != AV_PIX_FMT_NONE; p++) {
        const AVPixFmtDescriptor *desc = av_pix_fmt_desc_get(*p);
        if (desc && !(desc->flags & AV_PIX_FMT_FLAG_HWACCEL)) break;
    }
    return *p;
}

void SetEncoderTag(OutputFile *of, OutputStream *ost)
{
    if (av_dict_get(ost->stream->metadata, "encoder", nullptr, 0)) return;

    const AVOption *format_option = av_opt_find(of->muxer.get(), "fflags", nullptr, 0, 0);
    const AVOption *codec_option =
        ost->encoder_ctx ? av_opt_find(ost->encoder_ctx.get(), "flags", nullptr, 0, 0) : nullptr;
    if (!format_option || !codec_option) return;
    int format_flags = 0;
    int codec_flags = 0;
    const AVDictionaryEntry *e = av_dict_get(of->muxer_options.get(), "fflags", nullptr, 0);
    if (e) av_opt_eval_flags(of->muxer.get(), format_option, e->value, &format_flags);
    e = av_dict_get(ost->encoder_options.get(), "flags", nullptr, 0);
    if (e) av_opt_eval_flags(ost->encoder_ctx.get(), codec_option, e->value, &codec_flags);

    const bool bitexact = (format_flags & AVFMT_FLAG_BITEXACT) || (codec_flags & AV_CODEC_FLAG_BITEXACT);
    const char *name = ost->encoder ? ost->encoder->name : "";
    const size_t size = std::strlen(name) + std::strlen(LIBAVCODEC_IDENT) + 16;
    char *text = static_cast<char *>(av_mallocz(size));
    if (!text) ExitEngine(1);
    av_strlcpy(text, bitexact ? "Lavc " : LIBAVCODEC_IDENT " ", size);
    av_strlcat(text, name, size);
    av_dict_set(&ost->stream->metadata, "encoder", text, AV_DICT_DONT_STRDUP_VAL | AV_DICT_DONT_OVERWRITE);
}

void ParseForcedKeyFrames(EngineRunState &run, const char *kf, OutputStream *ost, AVCodecContext *avctx)
{
    const OutputFile *of = run.OutputFiles[ost->file_number].get();
    const AVFormatContext *muxer = of->muxer.get();
    int64_t size = 1;
    for (const char *p = kf; *p; p++) {
        if (*p == ',') size++;
    }
    std::vector<int64_t> times;
    try {
        times.reserve(static_cast<size_t>(size));
    } catch (const std::bad_alloc &) {
        av_log(nullptr, AV_LOG_FATAL, "Could not allocate forced key frames array.\n");
        ExitEngine(1);
    }
    std::string text(kf);
    size_t start = 0;
    while (true) {
        const size_t comma = text.find(',', start);
        const std::string entry = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        int64_t t = 0;
        if (!entry.compare(0, 8, "chapters")) {
            const int64_t grown = size + static_cast<int64_t>(muxer->nb_chapters) - 1;
            if (grown > INT_MAX) {
                av_log(nullptr, AV_LOG_FATAL, "Could not allocate forced key frames array.\n");
                ExitEngine(1);
            }
            size = grown;
            const std::string rest = entry.substr(8);
            if (!rest.empty() && av_parse_time(&t, rest.c_str(), 1) < 0) {
                av_log(nullptr, AV_LOG_FATAL, "Invalid %s specification for %s: %s\n", "duration", "force_key_frames",
                       entry.c_str());
                ExitEngine(1);
            }
            t = av_rescale_q(t, AV_TIME_BASE_Q, avctx->time_base);
            for (unsigned j = 0; j < muxer->nb_chapters; j++) {
                const AVChapter *c = muxer->chapters[j];
                times.push_back(av_rescale_q(c->start, c->time_base, avctx->time_base) + t);
            }
        } else {
            if (av_parse_time(&t, entry.c_str(), 1) < 0) {
                av_log(nullptr, AV_LOG_FATAL, "Invalid %s specification for %s: %s\n", "duration", "force_key_frames",
                       entry.c_str());
                ExitEngine(1);
            }
            times.push_back(av_rescale_q(t, AV_TIME_BASE_Q, avctx->time_base));
        }
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    if (static_cast<int64_t>(times.size()) != size) {
        av_log(nullptr, AV_LOG_FATAL, "Internal error: index == size\n");
        ExitEngine(1);
    }
    std::sort(times.begin(), times.end());
    ost->key_frame_times = std::move(times);
    ost->next_key_frame = 0;
}

int InitOutputStream(EngineRunState &run, OutputStream *ost, char *error, size_t error_size)
{
    AVCodecContext *enc = TargetContext(*ost);
    int ret = 0;
    if (ost->needs_encoding) {
        const InputStream *ist = SourceOf(run, *ost);
        if (ist && ist->decoder_ctx && ist->decoder_ctx->subtitle_header) {
            const int size = ist->decoder_ctx->subtitle_header_size;
            av_freep(&enc->subtitle_header);
            enc->subtitle_header = static_cast<uint8_t *>(av_mallocz(static_cast<size_t>(size) + 1));
            if (!enc->subtitle_header) return AVERROR(ENOMEM);
            std::memcpy(enc->subtitle_header, ist->decoder_ctx->subtitle_header, size);
            enc->subtitle_header_size = size;
        }
        if (!av_dict_get(ost->encoder_options.get(), "threads", nullptr, 0)) {
            av_dict_set(InOut(ost->encoder_options), "threads", "auto", 0);
        }
        LeaveOutUndefinedReads(ost);
        if (ost->encoder->type == AVMEDIA_TYPE_AUDIO && EncoderKeepsGenericBitRate(ost->encoder) &&
            !av_dict_get(ost->encoder_options.get(), "b", nullptr, 0) &&
            !av_dict_get(ost->encoder_options.get(), "ab", nullptr, 0)) {
            av_dict_set(InOut(ost->encoder_options), "b", "128000", 0);
        }
        if (ost->encoder->type == AVMEDIA_TYPE_VIDEO) SetTwoPassTolerance(ost, enc);
        // A second pass is tried apart first (see TrialEncoderOpen).
        if ((enc->flags & AV_CODEC_FLAG_PASS2) && enc->stats_in) {
            ret = TrialEncoderOpen(enc, ost->encoder, ost->encoder_options.get());
        }
        const int unspecified_channels =
            enc->codec_type == AVMEDIA_TYPE_AUDIO && enc->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC
                ? enc->ch_layout.nb_channels
                : 0;
        if (ret >= 0) ret = avcodec_open2(enc, ost->encoder, InOut(ost->encoder_options));
        if (ret < 0) {
            const char *url = run.OutputFiles[ost->file_number]->muxer->url;
            if (ret == AVERROR_EXPERIMENTAL) {
                RecordFailure(run, EngineStage::Encode, ret, url);
                ExitEngine(1);
            }
            if (unspecified_channels) {
                // -ac with a count without a standard layout (see the
                // graph's output set-up): said plainly, not as a guess.
                LogFailure(EngineStage::Encode, ret, url, AV_LOG_ERROR,
                           "Output stream #%d:%d: the encoder %s takes no layout of %d channels without a standard "
                           "layout.",
                           ost->file_number, ost->stream_index, ost->encoder->name, unspecified_channels);
            }
            snprintf(error, error_size,
                     "Error while opening encoder for output stream #%d:%d - maybe incorrect parameters such as "
                     "bit_rate, rate, width or height",
                     ost->file_number, ost->stream_index);
            RecordFailure(run, EngineStage::Encode, ret, url, error);
            return ret;
        }
        if (ost->encoder->type == AVMEDIA_TYPE_AUDIO &&
            !(ost->encoder->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE) && ost->filter_output &&
            ost->filter_output->sink) {
            av_buffersink_set_frame_size(ost->filter_output->sink, enc->frame_size);
        }
        CheckOptionsConsumed(ost->encoder_options.get());
        if (enc->bit_rate && enc->bit_rate < 1000) {
            av_log(nullptr, AV_LOG_WARNING,
                   "The bitrate parameter is set too low. It takes bits/s as argument, not kbits/s\n");
        }
        ret = avcodec_parameters_from_context(ost->stream->codecpar, enc);
        if (ret < 0) {
            av_log(nullptr, AV_LOG_FATAL, "Error initializing the output stream codec context.\n");
            ExitEngine(1);
        }
        ost->stream->time_base = av_add_q(enc->time_base, AVRational{0, 1});
    } else {
        ret = av_opt_set_dict(enc, InOut(ost->encoder_options));
        if (ret < 0) {
            av_log(nullptr, AV_LOG_FATAL, "Error setting up codec context options.\n");
            return ret;
        }
        // The copy target is encoder_ctx; the muxer reads codecpar. An
        // attachment keeps the data the file setup put into codecpar.
        if (!ost->attachment_path) {
            ret = avcodec_parameters_from_context(ost->stream->codecpar, enc);
            if (ret < 0) return ret;
        }
        if (enc->time_base.num > 0 && enc->time_base.den > 0) {
            ost->stream->time_base = av_add_q(enc->time_base, AVRational{0, 1});
        }
    }
    if (ret >= 0) ret = SetOutputDisplayMatrix(run, *ost);
    if (ret >= 0) ret = InitBitstreamFilters(run, *ost);
    return ret;
}

int InitInputStream(EngineRunState &run, int ist_index, char *error, size_t error_size)
{
    InputStream *ist = run.InputStreams[ist_index].get();
    if (ist->decode_for) {
        AVCodecContext *dec = ist->decoder_ctx.get();
        if (!ist->decoder || !dec) {
            snprintf(error, error_size, "Decoder (codec %s) not found for input stream #%d:%d",
                     avcodec_get_name(ist->stream->codecpar->codec_id), ist->file_number, ist->stream->index);
            return AVERROR(EINVAL);
        }
        dec->opaque = ist;
        dec->get_format = ChooseSoftwarePixelFormat;
        dec->get_buffer2 = avcodec_default_get_buffer2;
        dec->pkt_timebase = ist->stream->time_base;
        if (dec->codec_id == AV_CODEC_ID_DVB_SUBTITLE && (ist->decode_for & DECODE_FOR_ENCODER)) {
            av_dict_set(InOut(ist->decoder_options), "compute_edt", "1", AV_DICT_DONT_OVERWRITE);
            if (ist->decode_for & DECODE_FOR_FILTER) {
                av_log(nullptr, AV_LOG_WARNING,
                       "Warning using DVB subtitles for filtering and output at the same time is not fully "
                       "supported, also see -compute_edt [0|1]\n");
            }
        }
        if (!av_dict_get(ist->decoder_options.get(), "threads", nullptr, 0)) {
            av_dict_set(InOut(ist->decoder_options), "threads", "auto", 0);
        }
        const int ret = avcodec_open2(dec, ist->decoder, InOut(ist->decoder_options));
        if (ret < 0) {
            char text[64];
            av_strerror(ret, text, sizeof text);
            snprintf(error, error_size, "Error while opening decoder for input stream #%d:%d : %s", ist->file_number,
                     ist->stream->index, text);
            const char *url = run.InputFiles[ist->file_number]->demuxer->url;
            if (ret == AVERROR_EXPERIMENTAL) {
                RecordFailure(run, EngineStage::Decode, ret, url);
                ExitEngine(1);
            }
            RecordFailure(run, EngineStage::Decode, ret, url, error);
            return ret;
        }
        CheckOptionsConsumed(ist->decoder_options.get());
    }
    ist->predicted_dts = AV_NOPTS_VALUE;
    ist->predicted_pts = AV_NOPTS_VALUE;
    return 0;
}

void PrintSdp(EngineRunState &run)
{
    std::vector<AVFormatContext *> rtp;
    for (const std::unique_ptr<OutputFile> &of : run.OutputFiles) {
        if (of && of->muxer && !std::strcmp(of->muxer->oformat->name, "rtp")) rtp.push_back(of->muxer.get());
    }
    if (rtp.empty()) return;
    char sdp[16384];
    av_sdp_create(rtp.data(), static_cast<int>(rtp.size()), sdp, sizeof sdp);
    if (!run.SdpFileName) {
        std::printf("SDP:\n%s\n", sdp);
        std::fflush(stdout);
        return;
    }
    IOContextPtr file;
    const AVIOInterruptCB interrupt = EngineInterrupt(run);
    if (avio_open2(InOut(file), run.SdpFileName.get(), AVIO_FLAG_WRITE, &interrupt, nullptr) < 0) {
        av_log(nullptr, AV_LOG_ERROR, "Failed to open sdp file '%s'\n", run.SdpFileName.get());
        return;
    }
    avio_printf(file.get(), "SDP:\n%s", sdp);
    file.reset();
    run.SdpFileName.reset();
}

namespace {

// Outputs of a one-input complex graph take that input as their source.
void BindGraphSources(EngineRunState &run)
{
    for (const std::unique_ptr<FilterGraph> &fg : run.FilterGraphs) {
        if (!fg) continue;
        for (const std::unique_ptr<FilterOutput> &output : fg->outputs) {
            OutputStream *ost = output->feeds;
            if (!ost || ost->source_stream >= 0 || fg->inputs.size() != 1) continue;
            ost->source_stream = -1;
            for (int k = static_cast<int>(run.InputStreams.size()) - 1; k >= 0; k--) {
                if (run.InputStreams[k].get() == fg->inputs[0]->fed_by) {
                    ost->source_stream = k;
                    break;
                }
            }
        }
    }
}

// Rate emulation (-re) starts the read clocks now.
void StartReadClocks(EngineRunState &run)
{
    for (const std::unique_ptr<InputFile> &f : run.InputFiles) {
        if (!f || !f->native_rate) continue;
        for (int j = 0; j < f->stream_count; j++)
            run.InputStreams[f->first_stream + j]->wallclock_start = av_gettime_relative();
    }
}

// The disposition an output stream starts from: its source's (an encoded
// cover picture loses the attached-picture flag), else "default" when it is
// the only video or audio stream of its file. Also hands the source's raw
// sample depth and chroma siting on.
void SetInitialDisposition(EngineRunState &run, const OutputFile &of, OutputStream &ost, const InputStream *ist)
{
    AVCodecContext *target = TargetContext(ost);
    if (ist) {
        ost.stream->disposition = ist->stream->disposition;
        // An encoded cover picture becomes an ordinary video track:
        // muxers store an attached picture as cover art, which must be
        // a still image format (MP4 refuses H.264 there).
        if (!ost.stream_copy) ost.stream->disposition &= ~AV_DISPOSITION_ATTACHED_PIC;
        if (ist->decoder_ctx) {
            target->bits_per_raw_sample = ist->decoder_ctx->bits_per_raw_sample;
            target->chroma_sample_location = ist->decoder_ctx->chroma_sample_location;
        }
        return;
    }
    bool alone = true;
    const AVMediaType type = ost.stream->codecpar->codec_type;
    for (unsigned j = 0; j < of.muxer->nb_streams; j++) {
        const OutputStream *other = run.OutputStreams[of.first_stream + j].get();
        if (other != &ost && other->stream->codecpar->codec_type == type) alone = false;
    }
    if (alone && (type == AVMEDIA_TYPE_VIDEO || type == AVMEDIA_TYPE_AUDIO)) {
        ost.stream->disposition = AV_DISPOSITION_DEFAULT;
    }
}

// How a failed set-up step ends TranscodeInit.
enum class InitFailure {
    Quiet,  // already logged (or nothing to add): return at once
    Report, // through the format dumps, the mapping and the error line
};

// The codec parameters and disposition of one output stream. 0; or a
// negative code, with *failure saying how it ends the set-up and `error`
// holding the text of a reported one.
int InitOutputParameters(EngineRunState &run, OutputStream &ost, char *error, size_t error_size, InitFailure *failure)
{
    OutputFile &of = *run.OutputFiles[ost.file_number];
    InputStream *ist = SourceOf(run, ost);
    SetInitialDisposition(run, of, ost, ist);

    int ret = 0;
    if (ost.stream_copy) {
        if (!ist || ost.filter_output) {
            av_log(nullptr, AV_LOG_FATAL, "Internal error: stream copy of output stream #%d:%d has no single source.\n",
                   ost.file_number, ost.stream_index);
            ExitEngine(1);
        }
        ret = InitStreamCopyParameters(run, of, ost, *ist);
        *failure = InitFailure::Quiet; // extradata too large or out of memory: no report
        if (ret < 0) return ret;
    } else {
        ret = InitEncodedParameters(run, of, ost, ist, error, error_size);
        // An empty text: a forced key frame expression, already logged.
        *failure = error[0] ? InitFailure::Report : InitFailure::Quiet;
        if (ret < 0) return ret;
    }

    if (ost.disposition) {
        DispositionHolder holder{&kDispositionClass, 0};
        const AVOption *o = av_opt_find(&holder, "disposition", nullptr, 0, 0);
        ret = av_opt_eval_flags(&holder, o, ost.disposition->c_str(), &holder.disposition);
        if (ret < 0) {
            av_log(nullptr, AV_LOG_ERROR, "Error parsing disposition '%s'\n", ost.disposition->c_str());
            error[0] = 0;
            *failure = InitFailure::Report;
            return ret;
        }
        ost.stream->disposition = holder.disposition;
    }
    return 0;
}

// Decoders open before encoders: a subtitle decoder makes its style
// header only when opened, and the subtitle encoder needs a copy of it to
// open at all. 0, or a negative code with `error` filled.
int OpenCoders(EngineRunState &run, char *error, size_t error_size)
{
    for (size_t i = 0; i < run.InputStreams.size(); i++) {
        const int ret = InitInputStream(run, static_cast<int>(i), error, error_size);
        if (ret < 0) return ret;
    }
    for (const std::unique_ptr<OutputStream> &ost : run.OutputStreams) {
        const int ret = InitOutputStream(run, ost.get(), error, error_size);
        if (ret < 0) return ret;
    }
    return 0;
}

// Programs nobody reads are discarded.
void DiscardUnreadPrograms(EngineRunState &run)
{
    for (const std::unique_ptr<InputFile> &f : run.InputFiles) {
        AVFormatContext *ic = f->demuxer.get();
        for (unsigned j = 0; j < ic->nb_programs; j++) {
            AVProgram *program = ic->programs[j];
            int discard = AVDISCARD_ALL;
            for (unsigned k = 0; k < program->nb_stream_indexes; k++) {
                const unsigned index = program->stream_index[k];
                if (static_cast<int>(index) < f->stream_count &&
                    !run.InputStreams[f->first_stream + index]->discarded) {
                    discard = AVDISCARD_DEFAULT;
                    break;
                }
            }
            program->discard = static_cast<AVDiscard>(discard);
        }
    }
}

// Writes every output file's header. 0, or AVERROR(EINVAL) with `error`
// filled; *all_rtp stays true only when every output is "rtp".
int WriteHeaders(EngineRunState &run, char *error, size_t error_size, bool *all_rtp)
{
    for (size_t i = 0; i < run.OutputFiles.size(); i++) {
        OutputFile &of = *run.OutputFiles[i];
        of.muxer->interrupt_callback = EngineInterrupt(run);
        const int ret = avformat_write_header(of.muxer.get(), InOut(of.muxer_options));
        if (ret < 0) {
            RecordFailure(run, EngineStage::WriteOutput, ret, of.muxer->url);
            char text[64];
            av_strerror(ret, text, sizeof text);
            snprintf(error, error_size,
                     "Could not write header for output file #%zu (incorrect codec parameters ?): %s", i, text);
            return AVERROR(EINVAL);
        }
        if (std::strcmp(of.muxer->oformat->name, "rtp") != 0) *all_rtp = false;
    }
    return 0;
}

} // namespace

int TranscodeInit(EngineRunState &run)
{
    char error[kErrorTextSize] = "";
    bool want_sdp = true;
    int ret = 0;

    BindGraphSources(run);
    StartReadClocks(run);

    for (const std::unique_ptr<OutputStream> &ost : run.OutputStreams) {
        if (ost->attachment_path) continue;
        InitFailure failure = InitFailure::Quiet;
        ret = InitOutputParameters(run, *ost, error, sizeof error, &failure);
        if (ret < 0 && failure == InitFailure::Quiet) return ret;
        if (ret < 0) goto report;
    }

    ret = OpenCoders(run, error, sizeof error);
    if (ret < 0) goto report;
    DiscardUnreadPrograms(run);
    ret = WriteHeaders(run, error, sizeof error, &want_sdp);

report:
    for (size_t i = 0; i < run.OutputFiles.size(); i++) {
        av_dump_format(run.OutputFiles[i]->muxer.get(), static_cast<int>(i), run.OutputFiles[i]->muxer->url, 1);
    }
    PrintStreamMapping(run);
    if (ret) {
        av_log(nullptr, AV_LOG_ERROR, "%s\n", error);
        // Where the set-up failed without recording it.
        RecordFailure(run, EngineStage::Internal, ret, {}, error);
        return ret;
    }
    if (run.SdpFileName || want_sdp) PrintSdp(run);
    run.TranscodeInitDone = 1;
    return 0;
}
