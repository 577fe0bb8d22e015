// Output stream configuration: the constructors that give an output file its
// streams, with the encoder (or stream copy) and everything the user asked
// for that stream on the command line: encoder options and presets, limits,
// bitstream filters, tags, quality, rate control, two-pass logs and the
// description of the stream's simple filter graph.
#include "common/errortext.h"
#include "engine/logging.h"
#include "engine/stages.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include <unistd.h>

extern "C" {
#include <libavutil/intreadwrite.h>
#include <libavutil/parseutils.h>
}

namespace {

// The text of the last matching occurrence of a string option, or null.
const char *streams_string_value(const SpecValueList &list, AVFormatContext *muxer, AVStream *st)
{
    // The string is handed out as the option list holds it, not as a copy, so callers that keep it
    // store it in a std::string of the output stream.
    const SpecValue *v = LookupPerStreamValue(list, muxer, st);
    return v ? v->value.str : nullptr;
}

// Declared noreturn so that callers can use the pointer they tested right after the call; this
// holds only as long as ExitEngine does not come back.
[[noreturn]] void streams_fatal_alloc(const char *message)
{
    av_log(nullptr, AV_LOG_FATAL, "%s", message);
    ExitEngine(1);
}

// Preset file names are bounded like every path the engine builds; a longer
// name is not tried at all rather than cut into another file's name.
constexpr size_t kPresetNameLimit = 1000;

// Gives the library's result: zero or more when *s is open, negative otherwise. A name that is too
// long also counts as a failed open, so FindPresetFile simply goes on to its next candidate.
int streams_open_preset(EngineRunState &run, AVIOContext **s, const std::string &name)
{
    if (name.size() >= kPresetNameLimit) return AVERROR(ENAMETOOLONG);
    // The callback lets the library break off an open that blocks.
    const AVIOInterruptCB interrupt = EngineInterrupt(run);
    return avio_open2(s, name.c_str(), AVIO_FLAG_READ, &interrupt, nullptr);
}

// Filter description of a video or audio stream (caller ends the run when
// it comes back empty).
std::optional<std::string> streams_filter_description(OutputStream *ost, AVMediaType type)
{
    // The two options exclude each other, and this is tested before the script is read, so neither
    // one silently wins.
    if (ost->filter_script_path && ost->filter_text) {
        av_log(nullptr, AV_LOG_ERROR, "Both -filter and -filter_script set for output stream #%d:%d.\n",
               ost->file_number, ost->stream_index);
        ExitEngine(1);
    }
    if (ost->filter_script_path) {
        char *text = ReadWholeFile(ost->filter_script_path->c_str());
        // An unreadable script is the one case without a value. An empty script gives an empty
        // string, which the callers accept as a description.
        if (!text) return std::nullopt;
        std::string copy(text);
        // The text comes from the library's allocator, so it goes back through av_free once the
        // std::string has its own copy.
        av_free(text);
        return copy;
    }
    if (ost->filter_text) return *ost->filter_text;
    // Without a user filter the stream still gets a graph: "null" and "anull" are the filters that
    // pass video and audio through unchanged.
    return std::string(type == AVMEDIA_TYPE_VIDEO ? "null" : "anull");
}

// Must run after the caller has stored filter_text and filter_script_path, since it looks at these
// fields and not at the options. When both are set, the message names the filter text.
void streams_check_copy_filters(const OutputStream *ost, AVMediaType type)
{
    if (!ost->filter_text && !ost->filter_script_path) return;
    av_log(nullptr, AV_LOG_ERROR,
           "%s '%s' was defined for %s output stream %d:%d but codec copy was selected.\n"
           "Filtering and streamcopy cannot be used together.\n",
           ost->filter_text ? "Filtergraph" : "Filtergraph script",
           ost->filter_text ? ost->filter_text->c_str() : ost->filter_script_path->c_str(),
           av_get_media_type_string(type), ost->file_number, ost->stream_index);
    ExitEngine(1);
}

// Reads one decimal integer like sscanf's "%d" (leading blanks, a sign),
// without its undefined behaviour on overflow: out-of-range values fail.
bool streams_read_int(const char *&p, int *out)
{
    char *end = nullptr;
    // strtol sets errno on overflow but never clears it, so an older ERANGE would make a good
    // number fail.
    errno = 0;
    const long v = strtol(p, &end, 10);
    // The INT_MIN and INT_MAX tests matter where long is wider than int: 3000000000 fits a 64-bit
    // long without ERANGE, yet not an int. On failure neither p nor *out is changed.
    if (end == p || errno == ERANGE || v < INT_MIN || v > INT_MAX) return false;
    *out = static_cast<int>(v);
    p = end;
    return true;
}

// "start,end,q" entries separated by '/'. Text after the third number of an
// entry is ignored.
void streams_rc_override(AVCodecContext *enc, const char *text)
{
    int count = 0;
    // One round per entry; count is the index of the entry being read. An empty text, or a '/' at
    // the very end, leaves an entry with no number and ends the run.
    for (const char *p = text; p; count++) {
        int start = 0, end = 0, q = 0;
        const char *c = p;
        // The && chain stops at the first mismatch, so c never steps past the terminating zero: a
        // missing comma is seen on the zero itself and nothing after it is read.
        const bool ok = streams_read_int(c, &start) && *c++ == ',' && streams_read_int(c, &end) && *c++ == ',' &&
                        streams_read_int(c, &q);
        if (!ok) {
            av_log(nullptr, AV_LOG_FATAL, "error parsing rc_override\n");
            ExitEngine(1);
        }
        // The array grows by one entry each round with the library's allocator, because it belongs
        // to the codec context, which frees it with the library's own functions.
        auto *grown = static_cast<RcOverride *>(av_realloc_array(enc->rc_override, count + 1, sizeof(RcOverride)));
        if (!grown) streams_fatal_alloc("Could not (re)allocate memory for rc_override.\n");
        enc->rc_override = grown;
        RcOverride &o = grown[count];
        o.start_frame = start;
        o.end_frame = end;
        // The sign of the third number picks its meaning. A positive one is a fixed quantizer:
        // "0,99,5" gives qscale 5 and factor 1.0. Zero or less is a quality factor in percent:
        // "0,99,-150" gives qscale 0 and factor 1.5.
        if (q > 0) {
            o.qscale = q;
            o.quality_factor = 1.0f;
        } else {
            o.qscale = 0;
            o.quality_factor = static_cast<float>(-(q / 100.0));
        }
        enc->rc_override_count = count + 1;
        // The search starts at the beginning of the entry, not behind its numbers; this is what
        // skips any extra text up to the next '/'. With no further '/', p becomes null and the
        // loop ends.
        p = strchr(p, '/');
        if (p) p++;
    }
}

// Room for the 64 coefficients that ParseMatrix writes, zeroed, and taken from the library's
// allocator because the codec context takes the matrix over. It never returns null; the message is
// for the failed allocation.
uint16_t *streams_matrix(const char *message)
{
    auto *m = static_cast<uint16_t *>(av_calloc(64, sizeof(uint16_t)));
    if (!m) streams_fatal_alloc(message);
    return m;
}

// Sets up the pass flags and the statistics log for one encoded video stream. `overrides` is the
// number of rate control overrides and becomes part of the log's name, so both passes need the
// same count to meet at the same file.
void streams_two_pass(EngineRunState &run, FileOptions *o, AVFormatContext *muxer, OutputStream *ost, int overrides)
{
    AVStream *st = ost->stream;
    AVCodecContext *enc = ost->encoder_ctx.get();
    const SpecValue *pass_value = LookupPerStreamValue(o->pass, muxer, st);
    const int pass = pass_value ? pass_value->value.i : 0;
    // The pass number is a set of bits: 1 writes statistics, 2 reads them, and 3 does both.
    if (pass & 1) {
        enc->flags |= AV_CODEC_FLAG_PASS1;
        // The flag also goes into the options, appended to any "flags" value already there:
        // "+qpel" becomes "+qpel+pass1", so the user's own flags stay.
        av_dict_set(InOut(ost->encoder_options), "flags", "+pass1", AV_DICT_APPEND);
    }
    if (pass & 2) {
        enc->flags |= AV_CODEC_FLAG_PASS2;
        av_dict_set(InOut(ost->encoder_options), "flags", "+pass2", AV_DICT_APPEND);
    }

    if (const char *prefix = streams_string_value(o->passlogfile, muxer, st)) ost->passlogfile = prefix;

    if (!pass) return;
    const std::string prefix = ost->passlogfile ? *ost->passlogfile : std::string("velmora2pass");
    std::string name = prefix + "-" + std::to_string(overrides) + ".log";
    // A second stream with the same name gets its own file, named after its
    // place in the output, so that neither pass mixes two streams' data.
    // Two streams whose prefix and override count agree would otherwise
    // write one file (run.PassLogNames holds the names given so far).
    if (!run.PassLogNames.insert(name).second) {
        // For example, two streams of file 0 with the default prefix and no overrides: the first
        // gets "velmora2pass-0.log", and the second, at index 1, gets "velmora2pass-0-1.log". Both
        // passes must meet the streams in the same order to arrive at the same names.
        name = prefix + "-" + std::to_string(ost->file_number) + "-" + std::to_string(ost->stream_index) + ".log";
        run.PassLogNames.insert(name);
    }
    if (name.size() >= 1024) {
        av_log(nullptr, AV_LOG_FATAL, "Two-pass log file name too long: %s\n", name.c_str());
        ExitEngine(1);
    }

    // No encoder (the muxer's default codec has none) is reported when the
    // encoders are opened; the name test must not touch it.
    if (ost->encoder && !strcmp(ost->encoder->name, "libx264")) {
        // This encoder handles its statistics file itself, so it is given the name only, and
        // neither stats_in nor pass_log is used. A "stats" option already set is kept.
        av_dict_set(InOut(ost->encoder_options), "stats", name.c_str(), AV_DICT_DONT_OVERWRITE);
        return;
    }
    // Reading comes before the open for writing below: with pass 3 both use the same name, and
    // "wb" would empty the file before its statistics were read.
    if (enc->flags & AV_CODEC_FLAG_PASS2) {
        char *stats = ReadWholeFile(name.c_str());
        if (!stats) {
            av_log(nullptr, AV_LOG_FATAL, "Error reading log file '%s' for pass-2 encoding\n", name.c_str());
            ExitEngine(1);
        }
        enc->stats_in = stats;
    }
    if (enc->flags & AV_CODEC_FLAG_PASS1) {
        std::FILE *f = std::fopen(name.c_str(), "wb");
        if (!f) {
            av_log(nullptr, AV_LOG_FATAL, "Cannot write log file '%s' for pass-1 encoding: %s\n", name.c_str(),
                   SystemErrorText(errno).c_str());
            ExitEngine(1);
        }
        // From here on the stream record owns the open file.
        ost->pass_log.reset(f);
    }
}

// Turns a list such as "first=a=1,second" into a chain of filter contexts in the order written.
// Every comma separates two filters, so an argument cannot contain one.
void streams_bitstream_filters(OutputStream *ost, const char *text)
{
    std::string list(text);
    size_t pos = 0;
    while (true) {
        const size_t comma = list.find(',', pos);
        std::string entry = list.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        const size_t eq = entry.find('=');
        // Only the first '=' splits an entry: "first=a=1" has the name "first" and the argument
        // "a=1". Without an '=', eq is npos and substr takes the whole entry as the name.
        const std::string name = entry.substr(0, eq);
        const AVBitStreamFilter *filter = av_bsf_get_by_name(name.c_str());
        // An empty entry, as in "first," or "first,,second", ends here too, because no filter has
        // an empty name.
        if (!filter) {
            av_log(nullptr, AV_LOG_FATAL, "Unknown bitstream filter %s\n", name.c_str());
            ExitEngine(1);
        }
        AVBSFContext *ctx = nullptr;
        if (av_bsf_alloc(filter, &ctx) < 0) ExitEngine(1);
        // The chain takes ownership of the context at once, before anything else can end the run.
        GrowList(ost->bsf_chain).reset(ctx);
        // The argument travels by the filter's name; an entry without one
        // drops an argument an earlier entry of that name gave.
        av_dict_set(InOut(ost->bsf_arguments), filter->name, eq == std::string::npos ? nullptr : entry.c_str() + eq + 1,
                    0);
        if (comma == std::string::npos) break;
        pos = comma + 1;
    }
}

} // namespace

// Reads exactly 64 comma-separated coefficients, so `destination` must have room for 64 values.
// Text after the 64th number is ignored, and a field without digits gives 0.
void ParseMatrix(uint16_t *destination, const char *text)
{
    const char *p = text;
    for (int i = 0;; i++) {
        // strtol instead of atoi: the same digits, no undefined overflow.
        destination[i] = static_cast<uint16_t>(static_cast<int>(strtol(p, nullptr, 10)));
        // Leaves before looking for another comma, since the last coefficient has none after it.
        if (i == 63) break;
        p = strchr(p, ',');
        if (!p) {
            // The number reported is the last coefficient that was read: a text of ten values
            // fails with "coeff 9".
            av_log(nullptr, AV_LOG_FATAL, "Syntax error in matrix \"%s\" at coeff %d\n", text, i);
            ExitEngine(1);
        }
        p++;
    }
}

// Reads up to a newline, a zero byte or the end of the file, without the line end. An empty result
// can be a blank line as well as the end, so the caller has to test eof_reached.
std::string ReadPresetLine(AVIOContext *s)
{
    std::string line;
    for (;;) {
        // avio_r8 gives 0 at the end of the file, the same as for a zero byte; this is what ends a
        // last line that has no newline.
        const int c = avio_r8(s);
        if (c == 0 || c == '\n') break;
        line.push_back(static_cast<char>(c));
    }
    // Files written on other systems end their lines with "\r\n"; the
    // carriage return would otherwise become part of the value.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

// The encoder preset ("ENCODER-NAME.encpreset", then "NAME.encpreset") in
// the preset folders.
int FindPresetFile(EngineRunState &run, const char *preset_name, const char *encoder_name, AVIOContext **s)
{
    // The result when there is no folder to look in.
    int ret = AVERROR(ENOENT);
    for (const std::string &folder : PresetFolders("VELMORA_ENCODER_PRESETS", ".velmora-encoder")) {
        // Within a folder the name with the encoder wins over the plain one, and an earlier folder
        // wins over a later one, even if only the later one has the file made for this encoder.
        if (encoder_name)
            ret = streams_open_preset(run, s, folder + "/" + encoder_name + "-" + preset_name + ".encpreset");
        // ret is negative here when the encoder's file failed to open, when there is no encoder
        // name, or when the folder before had nothing.
        if (ret < 0) ret = streams_open_preset(run, s, folder + "/" + preset_name + ".encpreset");
        if (ret >= 0) break;
    }
    return ret;
}

// Reads the type from codecpar, so the caller must set codec_type first. Afterwards `encoder` is
// set when the stream is to be encoded; it stays unset for "copy", and is null when the guessed
// codec has no encoder.
void ChooseEncoder(FileOptions *o, AVFormatContext *muxer, OutputStream *ost)
{
    AVStream *st = ost->stream;
    const AVMediaType type = st->codecpar->codec_type;
    const char *name = streams_string_value(o->c, muxer, st);
    if (!name) {
        // With no -c option the container format and the file name decide on the codec.
        st->codecpar->codec_id = av_guess_codec(muxer->oformat, nullptr, muxer->url, nullptr, type);
        ost->encoder = avcodec_find_encoder(st->codecpar->codec_id);
    } else if (!strcmp(name, "copy")) {
        ost->stream_copy = 1;
    } else {
        // The type is passed along so that the name is looked up as an encoder for this kind of
        // stream.
        ost->encoder = FindCodecByName(name, type, true);
        st->codecpar->codec_id = ost->encoder->id;
    }
}

// The part common to all stream types: it creates the muxer's stream and the engine's record of
// it, picks the encoder, and applies the options that do not depend on the type. The file must
// already be the last one in run.OutputFiles, because its number is taken from the size of that
// list.
OutputStream *NewOutputStream(EngineRunState &run, FileOptions *o, AVFormatContext *muxer, AVMediaType type, int source)
{
    AVStream *st = avformat_new_stream(muxer, nullptr);
    if (!st) {
        av_log(nullptr, AV_LOG_FATAL, "Could not alloc stream.\n");
        ExitEngine(1);
    }
    const int index = static_cast<int>(muxer->nb_streams) - 1;
    // Stream ids are given by position: the first goes to stream 0. Streams beyond the list keep
    // the id the library gave them.
    if (index < o->stream_id_count) st->id = o->stream_ids[index];

    OutputStream *ost = NewOutputStreamRecord(run);
    ost->file_number = static_cast<int32_t>(run.OutputFiles.size()) - 1;
    ost->stream_index = index;
    ost->stream = st;
    // Has to come before ChooseEncoder, which looks the codec up by this type.
    st->codecpar->codec_type = type;

    ChooseEncoder(o, muxer, ost);
    // The encoder may be null, for a copied stream for instance; the library then gives a context
    // without codec defaults. The options below are stored in it either way.
    ost->encoder_ctx.reset(avcodec_alloc_context3(ost->encoder));
    if (!ost->encoder_ctx) {
        av_log(nullptr, AV_LOG_ERROR, "Error allocating the encoding context.\n");
        ExitEngine(1);
    }
    AVCodecContext *enc = ost->encoder_ctx.get();
    enc->codec_type = type;

    AVDictionary *codec_dict = o->group ? o->group->codec_dict.get() : nullptr;
    if (ost->encoder) {
        ost->encoder_options.reset(FilterCodecOptions(codec_dict, ost->encoder->id, muxer, st, ost->encoder));
        const char *preset = streams_string_value(o->pre, muxer, st);
        // An empty preset name counts as no preset.
        if (preset && *preset) {
            AVIOContext *raw = nullptr;
            if (FindPresetFile(run, preset, ost->encoder->name, &raw) < 0) {
                av_log(nullptr, AV_LOG_FATAL, "Preset %s specified for stream %d:%d, but could not be opened.\n",
                       preset, ost->file_number, ost->stream_index);
                ExitEngine(1);
            }
            // Closed however the reading ends (a bad line ends the run).
            IOContextPtr file(raw);
            do {
                std::string line = ReadPresetLine(file.get());
                // In a do-while loop `continue` goes to the condition, so an empty line at the end
                // of the file still ends the loop.
                if (line.empty() || line[0] == '#') continue;
                const size_t eq = line.find('=');
                if (eq == std::string::npos) {
                    av_log(nullptr, AV_LOG_FATAL, "Invalid line found in the preset file.\n");
                    ExitEngine(1);
                }
                // Splits the line in place: "bf=2" becomes the key "bf" and the value "2" behind
                // the zero. A further '=' stays in the value.
                line[eq] = '\0';
                // The command line wins over the preset.
                av_dict_set(InOut(ost->encoder_options), line.c_str(), line.c_str() + eq + 1, AV_DICT_DONT_OVERWRITE);
            } while (!file->eof_reached);
        }
    } else {
        ost->encoder_options.reset(FilterCodecOptions(codec_dict, AV_CODEC_ID_NONE, muxer, st, nullptr));
    }

    // INT64_MAX stands for no limit. The run's window can only lower the user's limit: 100 frames
    // asked for and a window of 40 give 40.
    ost->frame_limit = INT64_MAX;
    if (const SpecValue *v = LookupPerStreamValue(o->frames, muxer, st)) ost->frame_limit = v->value.i64;
    if (run.Windowed && type == AVMEDIA_TYPE_VIDEO && run.Window.frame_count >= 0)
        ost->frame_limit = std::min(ost->frame_limit, run.Window.frame_count);
    for (int i = 0; i < o->frames.count; i++) {
        // A -frames option without a stream specifier also applies to this audio, subtitle or data
        // stream, which is why it gets a warning. The limit itself stays in force.
        if (!*o->frames.values[i].specifier && type != AVMEDIA_TYPE_VIDEO) {
            av_log(nullptr, AV_LOG_WARNING,
                   "Applying unspecific -frames to non video streams, maybe you meant -vframes ?\n");
            break;
        }
    }

    // -1 marks that the user said nothing, so that it can be told apart from an explicit 0.
    ost->copypriorss = -1;
    if (const SpecValue *v = LookupPerStreamValue(o->copypriorss, muxer, st)) ost->copypriorss = v->value.i;
    if (const SpecValue *v = LookupPerStreamValue(o->max_muxing_queue_size, muxer, st)) {
        if (v->value.i < 1) {
            av_log(nullptr, AV_LOG_FATAL, "Invalid -max_muxing_queue_size %d: at least 1 packet.\n", v->value.i);
            ExitEngine(1);
        }
        ost->max_muxing_queue_size = v->value.i;
    }

    if (const char *bsf = streams_string_value(o->bsf, muxer, st)) streams_bitstream_filters(ost, bsf);

    if (const char *tag = streams_string_value(o->tag, muxer, st)) {
        const uint32_t value = ParseCodecTag(tag);
        st->codecpar->codec_tag = value;
        enc->codec_tag = value;
    }

    const SpecValue *q = LookupPerStreamValue(o->q, muxer, st);
    // A negative value means no fixed quality, so -q 0 still counts as given.
    const double qscale = q ? q->value.dbl : -1.0;
    if (qscale >= 0) {
        enc->flags |= AV_CODEC_FLAG_QSCALE;
        // Converting a double beyond int's range is undefined: huge values
        // saturate instead.
        const double lambda = FF_QP2LAMBDA * qscale;
        // The encoder takes the quality in lambda units, 118 for each step: a qscale of 2 gives
        // 236.
        enc->global_quality = lambda >= static_cast<double>(INT_MAX) ? INT_MAX : static_cast<int>(lambda);
    }

    if (const char *d = streams_string_value(o->disposition, muxer, st)) ost->disposition = d;

    // Such formats keep the codec headers once for the whole file, so the encoder has to put them
    // into its extradata and must know this before it is opened.
    if (muxer->oformat->flags & AVFMT_GLOBALHEADER) enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;

    if (o->group) {
        av_dict_copy(InOut(ost->scaler_options), o->group->scaler_dict.get(), 0);
        av_dict_copy(InOut(ost->resampler_options), o->group->resampler_dict.get(), 0);
        av_dict_copy(InOut(ost->resample_options), o->group->resample_dict.get(), 0);
    }
    // 24-bit samples travel in 32-bit ones; this tells the resampler how many bits really count.
    // It is set after the user's options are copied and replaces a value given there.
    if (ost->encoder && av_get_exact_bits_per_sample(ost->encoder->id) == 24)
        av_dict_set(InOut(ost->resampler_options), "output_sample_bits", "24", 0);

    ost->source_stream = source;
    // A negative source means that no input stream feeds this output directly.
    if (source >= 0) {
        InputStream *ist = run.InputStreams[static_cast<size_t>(source)].get();
        ost->sync_input = ist;
        // An input stream is read only once something uses it; this takes back the discarding and
        // restores the level the user asked for.
        ist->discarded = 0;
        ist->stream->discard = static_cast<AVDiscard>(ist->requested_discard);
    }
    ost->last_muxed_dts = AV_NOPTS_VALUE;
    return ost;
}

OutputStream *NewVideoStream(EngineRunState &run, FileOptions *o, AVFormatContext *muxer, int source)
{
    OutputStream *ost = NewOutputStream(run, o, muxer, AVMEDIA_TYPE_VIDEO, source);
    AVStream *st = ost->stream;
    AVCodecContext *enc = ost->encoder_ctx.get();

    // An invalid rate ends the run, while a rate together with -vsync 0 is only reported.
    if (const char *rate = streams_string_value(o->r, muxer, st)) {
        if (av_parse_video_rate(&ost->output_rate, rate) < 0) {
            av_log(nullptr, AV_LOG_FATAL, "Invalid framerate value: %s\n", rate);
            ExitEngine(1);
        }
        if (run.Settings.VideoSyncMethod == 0)
            av_log(nullptr, AV_LOG_ERROR, "Using -vsync 0 and -r can produce invalid output files\n");
    }

    if (const char *aspect = streams_string_value(o->aspect, muxer, st)) {
        AVRational q{0, 0};
        // av_parse_ratio lets degenerate results such as 0:0 through, so numerator and denominator
        // are tested as well; 255 bounds both.
        if (av_parse_ratio(&q, aspect, 255, 0, nullptr) < 0 || q.num <= 0 || q.den <= 0) {
            av_log(nullptr, AV_LOG_FATAL, "Invalid aspect ratio: %s\n", aspect);
            ExitEngine(1);
        }
        ost->forced_aspect = q;
    }

    // Stored before the branch below, as both the filter description and the check for copied
    // streams read these two fields.
    if (const char *path = streams_string_value(o->filter_script, muxer, st)) ost->filter_script_path = path;
    if (const char *text = streams_string_value(o->filter, muxer, st)) ost->filter_text = text;

    if (!ost->stream_copy) {
        if (const char *size = streams_string_value(o->s, muxer, st)) {
            if (av_parse_video_size(&enc->width, &enc->height, size) < 0) {
                av_log(nullptr, AV_LOG_FATAL, "Invalid frame size: %s.\n", size);
                ExitEngine(1);
            }
        }

        enc->bits_per_raw_sample = run.Settings.bits_per_raw_sample;

        if (const char *format = streams_string_value(o->pix_fmt, muxer, st)) {
            // A leading '+' asks for exactly this format: "+yuv420p" sets the mark and then the
            // format. A lone "+" sets the mark and leaves the encoder's format as it was.
            if (*format == '+') {
                ost->exact_pix_fmt = 1;
                format++;
            }
            if (*format && (enc->pix_fmt = av_get_pix_fmt(format)) == AV_PIX_FMT_NONE) {
                av_log(nullptr, AV_LOG_FATAL, "Unknown pixel format requested: %s.\n", format);
                ExitEngine(1);
            }
        }
        st->sample_aspect_ratio = enc->sample_aspect_ratio;

        // A group size of 0 makes every frame an intra frame.
        if (run.Settings.intra_only) enc->gop_size = 0;

        if (const char *m = streams_string_value(o->intra_matrix, muxer, st)) {
            enc->intra_matrix = streams_matrix("Could not allocate memory for intra matrix.\n");
            ParseMatrix(enc->intra_matrix, m);
        }
        if (const char *m = streams_string_value(o->chroma_intra_matrix, muxer, st)) {
            enc->chroma_intra_matrix = streams_matrix("Could not allocate memory for intra matrix.\n");
            ParseMatrix(enc->chroma_intra_matrix, m);
        }
        if (const char *m = streams_string_value(o->inter_matrix, muxer, st)) {
            enc->inter_matrix = streams_matrix("Could not allocate memory for inter matrix.\n");
            ParseMatrix(enc->inter_matrix, m);
        }

        enc->rc_override_count = 0;
        // Must come before streams_two_pass, which builds the log name from the number of
        // overrides counted here.
        if (const char *rc = streams_string_value(o->rc_override, muxer, st)) streams_rc_override(enc, rc);

        if (run.Settings.do_psnr) enc->flags |= AV_CODEC_FLAG_PSNR;

        streams_two_pass(run, o, muxer, ost, enc->rc_override_count);

        if (const char *k = streams_string_value(o->force_key_frames, muxer, st)) ost->force_key_frames = k;

        if (const SpecValue *v = LookupPerStreamValue(o->force_fps, muxer, st)) ost->force_fps = v->value.i;
        // -1 means that the field order was not given.
        ost->top_first = -1;
        if (const SpecValue *v = LookupPerStreamValue(o->top, muxer, st)) ost->top_first = v->value.i;

        ost->filter_desc = streams_filter_description(ost, AVMEDIA_TYPE_VIDEO);
        if (!ost->filter_desc) ExitEngine(1);
    } else {
        if (const SpecValue *v = LookupPerStreamValue(o->copyinkf, muxer, st)) ost->copyinkf = v->value.i;
        streams_check_copy_filters(ost, AVMEDIA_TYPE_VIDEO);
    }
    return ost;
}

OutputStream *NewAudioStream(EngineRunState &run, FileOptions *o, AVFormatContext *muxer, int source)
{
    OutputStream *ost = NewOutputStream(run, o, muxer, AVMEDIA_TYPE_AUDIO, source);
    AVStream *st = ost->stream;
    AVCodecContext *enc = ost->encoder_ctx.get();

    if (const char *path = streams_string_value(o->filter_script, muxer, st)) ost->filter_script_path = path;
    if (const char *text = streams_string_value(o->filter, muxer, st)) ost->filter_text = text;

    // A copied stream is never decoded, so channels, rate, sample format and filters do not apply.
    // It leaves here with just the common settings, and with an error if a filter was given.
    if (ost->stream_copy) {
        streams_check_copy_filters(ost, AVMEDIA_TYPE_AUDIO);
        return ost;
    }

    if (const SpecValue *v = LookupPerStreamValue(o->ac, muxer, st)) {
        // The channel count alone, without a layout: the graph picks one.
        av_channel_layout_uninit(&enc->ch_layout);
        enc->ch_layout.order = AV_CHANNEL_ORDER_UNSPEC;
        enc->ch_layout.nb_channels = v->value.i;
    }
    if (const char *format = streams_string_value(o->sample_fmt, muxer, st)) {
        if ((enc->sample_fmt = av_get_sample_fmt(format)) == AV_SAMPLE_FMT_NONE) {
            av_log(nullptr, AV_LOG_FATAL, "Invalid sample format '%s'\n", format);
            ExitEngine(1);
        }
    }
    if (const SpecValue *v = LookupPerStreamValue(o->ar, muxer, st)) enc->sample_rate = v->value.i;

    if (const char *pad = streams_string_value(o->apad, muxer, st)) ost->apad = pad;

    ost->filter_desc = streams_filter_description(ost, AVMEDIA_TYPE_AUDIO);
    if (!ost->filter_desc) ExitEngine(1);

    for (int n = 0; n < o->channel_map_count; n++) {
        // The entries are appended in the order of the options. -1 as output file or output stream
        // matches any of them.
        const ChannelMap &map = o->channel_maps[n];
        if ((map.output_file != -1 && map.output_file != ost->file_number) ||
            (map.output_stream != -1 && map.output_stream != ost->stream_index))
            continue;
        const InputStream *ist = nullptr;
        if (map.channel != -1) {
            if (ost->source_stream < 0) {
                av_log(nullptr, AV_LOG_FATAL, "Cannot determine input stream for channel mapping %d.%d\n",
                       ost->file_number, ost->stream_index);
                continue;
            }
            ist = run.InputStreams[static_cast<size_t>(ost->source_stream)].get();
        }
        // A map without a source channel (-1) leaves ist null and is always added, as a silent
        // channel. Others are added only when they name this stream's own source: with source 0:1,
        // a map from 0:1 is taken and one from 0:2 is skipped.
        if (!ist || (ist->file_number == map.input_file && ist->stream->index == map.input_stream))
            GrowList(ost->channel_map) = map.channel;
    }
    return ost;
}

OutputStream *NewSubtitleStream(EngineRunState &run, FileOptions *o, AVFormatContext *muxer, int source)
{
    OutputStream *ost = NewOutputStream(run, o, muxer, AVMEDIA_TYPE_SUBTITLE, source);
    AVStream *st = ost->stream;
    AVCodecContext *enc = ost->encoder_ctx.get();
    enc->codec_type = AVMEDIA_TYPE_SUBTITLE;

    // Read for encoded subtitles too, although the flag concerns copying.
    if (const SpecValue *v = LookupPerStreamValue(o->copyinkf, muxer, st)) ost->copyinkf = v->value.i;

    if (!ost->stream_copy) {
        if (const char *size = streams_string_value(o->s, muxer, st)) {
            if (av_parse_video_size(&enc->width, &enc->height, size) < 0) {
                av_log(nullptr, AV_LOG_FATAL, "Invalid frame size: %s.\n", size);
                ExitEngine(1);
            }
        }
    }
    return ost;
}

namespace {

// A stream the engine can only copy; `kind` names it in the error.
OutputStream *streams_new_copy_only(EngineRunState &run, FileOptions *o, AVFormatContext *muxer, AVMediaType type,
                                    int source, const char *kind)
{
    OutputStream *ost = NewOutputStream(run, o, muxer, type, source);
    // Holds as well when no codec was named: only an explicit "copy" sets stream_copy, so the user
    // has to ask for it.
    if (!ost->stream_copy) {
        av_log(nullptr, AV_LOG_FATAL, "%s stream encoding not supported yet (only streamcopy)\n", kind);
        ExitEngine(1);
    }
    return ost;
}

} // namespace

OutputStream *NewDataStream(EngineRunState &run, FileOptions *o, AVFormatContext *muxer, int source)
{
    return streams_new_copy_only(run, o, muxer, AVMEDIA_TYPE_DATA, source, "Data");
}

OutputStream *NewUnknownStream(EngineRunState &run, FileOptions *o, AVFormatContext *muxer, int source)
{
    return streams_new_copy_only(run, o, muxer, AVMEDIA_TYPE_UNKNOWN, source, "Unknown");
}

OutputStream *NewAttachmentStream(EngineRunState &run, FileOptions *o, AVFormatContext *muxer, int source)
{
    OutputStream *ost = NewOutputStream(run, o, muxer, AVMEDIA_TYPE_ATTACHMENT, source);
    // Set after the common setup and whatever codec that chose: an attachment is never encoded.
    ost->stream_copy = 1;
    // No frames will come for this stream, so its encoding counts as done from the start.
    ost->done_flags = DONE_ENCODING;
    return ost;
}
