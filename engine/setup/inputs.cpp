// Turning the command line into opened files: the driver that splits the
// vector and opens every input and output, and the opening of one input
// (format choice, demuxer options, probing, seeking, timestamp offsets, one
// InputStream per demuxer stream, unused-option checks, attachment dumps).
#include "engine/devices.h"
#include "engine/logging.h"
#include "engine/stages.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" {
#include <libavutil/intreadwrite.h>
#include <libavutil/parseutils.h>
}

namespace {

// Releases the parse context however the driver is left (return or the
// EngineExit thrown by a fatal condition).
struct ParseContextGuard {
    EngineRunState &run;
    ParseContext ctx{};
    ~ParseContextGuard() { ReleaseParseContext(run, &ctx); }
};

// The same for one file's options.
struct FileOptionsGuard {
    FileOptions options{};
    ~FileOptionsGuard() { ReleaseFileOptions(&options); }
};

// Frees the per-stream dictionaries of ProbeOptionsPerStream.
struct ProbeOptionsGuard {
    AVDictionary **dicts = nullptr;
    unsigned count = 0;
    ~ProbeOptionsGuard()
    {
        if (!dicts) return;
        for (unsigned i = 0; i < count; i++) av_dict_free(&dicts[i]);
        av_freep(&dicts);
    }
};

// The value of the last occurrence of a per-stream option whatever its
// specifier, or null when the option was not given.
const SpecValue *inputs_last_value(const SpecValueList &list)
{
    return list.count > 0 ? &list.values[list.count - 1] : nullptr;
}

// The last -codec name whose specifier is exactly `letter` ("v", "a", ...).
const char *inputs_forced_codec_name(const FileOptions *o, const char *letter)
{
    const char *name = nullptr;
    for (int i = 0; i < o->c.count; i++) {
        if (o->c.values[i].specifier && std::strcmp(o->c.values[i].specifier, letter) == 0)
            name = o->c.values[i].value.str;
    }
    return name;
}

[[noreturn]] void inputs_fatal_exit()
{
    ExitEngine(1);
}

} // namespace

// ---------------------------------------------------------------------------
// The driver
// ---------------------------------------------------------------------------

int OpenFileGroups(EngineRunState &run, OptionGroupList *list, const char *kind, OpenFileRoutine open)
{
    for (OptionGroup &each : list->groups) {
        OptionGroup *group = &each;
        FileOptionsGuard guard;
        InitFileOptions(&guard.options, group);

        int ret = ApplyOptionGroup(run, &guard.options, group);
        if (ret < 0) {
            av_log(nullptr, AV_LOG_ERROR, "Error parsing options for %s file %s.\n", kind, group->arg);
            return ret;
        }

        av_log(nullptr, AV_LOG_DEBUG, "Opening an %s file: %s.\n", kind, group->arg);
        ret = open(run, &guard.options, group->arg);
        ReleaseFileOptions(&guard.options);
        if (ret < 0) {
            av_log(nullptr, AV_LOG_ERROR, "Error opening %s file %s.\n", kind, group->arg);
            return ret;
        }
        av_log(nullptr, AV_LOG_DEBUG, "Successfully opened the file.\n");
    }
    return 0;
}

int ParseAndOpenFiles(EngineRunState &run, int count, char **vector)
{
    ParseContextGuard parse{run};
    int ret = 0;

    // Each failing step names itself; the error text completes the line below.
    EngineStage stage = EngineStage::Options;
    do {
        ret = SplitCommandLine(run, &parse.ctx, count, vector);
        if (ret < 0) {
            av_log(nullptr, AV_LOG_FATAL, "Error splitting the argument list: ");
            break;
        }
        ret = ApplyOptionGroup(run, nullptr, &parse.ctx.global_group);
        if (ret < 0) {
            av_log(nullptr, AV_LOG_FATAL, "Error parsing global options: ");
            break;
        }
        stage = EngineStage::OpenInput;
        ret = OpenFileGroups(run, &parse.ctx.lists[GROUP_INPUT], "input", OpenInputFile);
        if (ret < 0) {
            av_log(nullptr, AV_LOG_FATAL, "Error opening input files: ");
            break;
        }
        RefuseOutputsOverInputs(run, parse.ctx.lists[GROUP_OUTPUT]);
        stage = EngineStage::Filter;
        ret = InitComplexGraphs(run);
        if (ret < 0) {
            av_log(nullptr, AV_LOG_FATAL, "Error initializing complex filters.\n");
            break;
        }
        stage = EngineStage::OpenOutput;
        ret = OpenFileGroups(run, &parse.ctx.lists[GROUP_OUTPUT], "output", OpenOutputFile);
        if (ret < 0) {
            av_log(nullptr, AV_LOG_FATAL, "Error opening output files: ");
            break;
        }
        stage = EngineStage::Filter;
        ret = ConfigureComplexGraphs(run);
        if (ret < 0) {
            av_log(nullptr, AV_LOG_FATAL, "Error configuring complex filters.\n");
            break;
        }
    } while (false);

    ReleaseParseContext(run, &parse.ctx);
    if (ret < 0) {
        char text[128];
        av_strerror(ret, text, sizeof text);
        av_log(nullptr, AV_LOG_FATAL, "%s\n", text);
        // What the failing step itself did not record.
        RecordFailure(run, stage, ret, {});
    }
    return ret;
}

// ---------------------------------------------------------------------------
// Codec lookup
// ---------------------------------------------------------------------------

const AVCodec *FindCodecByName(const char *name, enum AVMediaType type, bool encoder)
{
    const char *word = encoder ? "encoder" : "decoder";
    const AVCodec *codec = encoder ? avcodec_find_encoder_by_name(name) : avcodec_find_decoder_by_name(name);

    if (!codec) {
        // A codec's own name ("h264") names no encoder; it resolves
        // through the descriptor to an implementation of that codec id.
        const AVCodecDescriptor *descriptor = avcodec_descriptor_get_by_name(name);
        if (descriptor) {
            codec = encoder ? avcodec_find_encoder(descriptor->id) : avcodec_find_decoder(descriptor->id);
            if (codec && encoder && (codec->capabilities & AV_CODEC_CAP_HARDWARE)) {
                // A hardware encoder needs a device this machine may not have;
                // prefer a software implementation of the same codec.
                void *it = nullptr;
                while (const AVCodec *candidate = av_codec_iterate(&it)) {
                    if (candidate->id == descriptor->id && av_codec_is_encoder(candidate) &&
                        !(candidate->capabilities & (AV_CODEC_CAP_HARDWARE | AV_CODEC_CAP_EXPERIMENTAL))) {
                        codec = candidate;
                        break;
                    }
                }
            }
            if (codec)
                av_log(nullptr, AV_LOG_VERBOSE, "Matched %s '%s' for codec '%s'.\n", word, codec->name,
                       descriptor->name);
        }
    }

    if (!codec) {
        av_log(nullptr, AV_LOG_FATAL, "Unknown %s '%s'\n", word, name);
        inputs_fatal_exit();
    }
    if (codec->type != type) {
        av_log(nullptr, AV_LOG_FATAL, "Invalid %s type '%s'\n", word, name);
        inputs_fatal_exit();
    }
    return codec;
}

const AVCodec *ChooseDecoder(FileOptions *o, AVFormatContext *ic, AVStream *st)
{
    const SpecValue *forced = LookupPerStreamValue(o->c, ic, st);
    if (forced && forced->value.str) {
        const AVCodec *codec = FindCodecByName(forced->value.str, st->codecpar->codec_type, false);
        st->codecpar->codec_id = codec->id;
        return codec;
    }
    return avcodec_find_decoder(st->codecpar->codec_id);
}

// ---------------------------------------------------------------------------
// Input streams
// ---------------------------------------------------------------------------

namespace {

// The decoder context of ist, with its stream's codec parameters.
void inputs_decoder_context(InputStream *ist)
{
    ist->decoder_ctx.reset(avcodec_alloc_context3(ist->decoder));
    if (!ist->decoder_ctx) {
        av_log(nullptr, AV_LOG_ERROR, "Error allocating the decoder context.\n");
        inputs_fatal_exit();
    }
    if (avcodec_parameters_to_context(ist->decoder_ctx.get(), ist->stream->codecpar) < 0) {
        av_log(nullptr, AV_LOG_ERROR, "Error initializing the decoder context.\n");
        inputs_fatal_exit();
    }
}

// The -discard level of st, named like the decoder option "skip_frame"
// ("none", "default", "noref", "bidir", "nokey", "all", or a number);
// codec parameters carry no options, so the names are read from the
// decoder context.
int inputs_discard_level(FileOptions *o, AVFormatContext *ic, AVStream *st, AVCodecContext *dec)
{
    const SpecValue *v = LookupPerStreamValue(o->discard, ic, st);
    if (!v) return AVDISCARD_NONE;
    const AVOption *skip = av_opt_find(dec, "skip_frame", nullptr, 0, 0);
    int level = 0;
    if (!skip || av_opt_eval_int(dec, skip, v->value.str, &level) < 0) {
        av_log(nullptr, AV_LOG_ERROR, "Error parsing discard %s.\n", v->value.str);
        inputs_fatal_exit();
    }
    return level;
}

// A video stream: its size and format, -r, -top, -hwaccel, -hwaccel_device.
void inputs_video_stream(FileOptions *o, AVFormatContext *ic, AVStream *st, InputStream *ist)
{
    const AVCodecContext *dec = ist->decoder_ctx.get();
    if (!ist->decoder) ist->decoder = avcodec_find_decoder(st->codecpar->codec_id);
    ist->last_height = dec->height;
    ist->last_width = dec->width;
    ist->last_pix_fmt = dec->pix_fmt;
    if (const SpecValue *v = LookupPerStreamValue(o->r, ic, st)) {
        if (av_parse_video_rate(&ist->forced_rate, v->value.str) < 0) {
            av_log(nullptr, AV_LOG_ERROR, "Error parsing framerate %s.\n", v->value.str);
            inputs_fatal_exit();
        }
    }
    ist->top_first = -1;
    if (const SpecValue *v = LookupPerStreamValue(o->top, ic, st)) ist->top_first = v->value.i;
    if (const SpecValue *v = LookupPerStreamValue(o->hwaccel, ic, st)) {
        const char *name = v->value.str;
        if (std::strcmp(name, "none") == 0) {
            ist->hwaccel_choice = 0;
        } else if (std::strcmp(name, "auto") == 0) {
            ist->hwaccel_choice = 1;
        } else {
            // No hardware decoding method is offered, so the list is empty.
            av_log(nullptr, AV_LOG_FATAL, "Unrecognized hwaccel: %s.\n", name);
            av_log(nullptr, AV_LOG_FATAL, "Supported hwaccels: ");
            av_log(nullptr, AV_LOG_FATAL, "\n");
            inputs_fatal_exit();
        }
    }
    if (const SpecValue *v = LookupPerStreamValue(o->hwaccel_device, ic, st)) {
        ist->hwaccel_device = std::string(v->value.str);
    }
}

// An audio stream: -guess_layout_max, a layout guessed from the channel
// count when the stream has none, and its format.
void inputs_audio_stream(FileOptions *o, AVFormatContext *ic, AVStream *st, InputStream *ist, int32_t file_number)
{
    AVCodecContext *dec = ist->decoder_ctx.get();
    ist->guess_layout_max = INT32_MAX;
    if (const SpecValue *v = LookupPerStreamValue(o->guess_layout_max, ic, st)) ist->guess_layout_max = v->value.i;
    const int channels = dec->ch_layout.nb_channels;
    if (dec->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC && channels > 0 && channels <= ist->guess_layout_max) {
        AVChannelLayout guessed{};
        av_channel_layout_default(&guessed, channels);
        if (guessed.order != AV_CHANNEL_ORDER_UNSPEC) {
            av_channel_layout_uninit(&dec->ch_layout);
            dec->ch_layout = guessed;
            char name[256];
            av_channel_layout_describe(&dec->ch_layout, name, sizeof name);
            av_log(nullptr, AV_LOG_WARNING, "Guessed Channel Layout for  Input Stream #%d.%d : %s\n", file_number,
                   st->index, name);
        } else {
            av_channel_layout_uninit(&guessed);
        }
    }
    ist->last_sample_fmt = dec->sample_fmt;
    ist->last_sample_rate = dec->sample_rate;
    ist->last_channels = dec->ch_layout.nb_channels;
    if (ist->last_channel_layout.Assign(dec->ch_layout) < 0) {
        av_log(nullptr, AV_LOG_ERROR, "Error initializing the decoder context.\n");
        inputs_fatal_exit();
    }
}

// A subtitle or data stream: -fix_sub_duration and -canvas_size.
void inputs_subtitle_stream(FileOptions *o, AVFormatContext *ic, AVStream *st, InputStream *ist)
{
    AVCodecContext *dec = ist->decoder_ctx.get();
    if (!ist->decoder) ist->decoder = avcodec_find_decoder(st->codecpar->codec_id);
    if (const SpecValue *v = LookupPerStreamValue(o->fix_sub_duration, ic, st)) ist->fix_sub_duration = v->value.i;
    if (const SpecValue *v = LookupPerStreamValue(o->canvas_size, ic, st)) {
        if (av_parse_video_size(&dec->width, &dec->height, v->value.str) < 0) {
            av_log(nullptr, AV_LOG_FATAL, "Invalid canvas size: %s.\n", v->value.str);
            inputs_fatal_exit();
        }
    }
}

} // namespace

void AddInputStreams(EngineRunState &run, FileOptions *o, AVFormatContext *ic)
{
    const int32_t file_number = int32_t(run.InputFiles.size());
    for (unsigned i = 0; i < ic->nb_streams; i++) {
        AVStream *st = ic->streams[i];
        AVCodecParameters *par = st->codecpar;
        InputStream *ist = NewInputStreamRecord(run, file_number, st);
        ist->discarded = 1;
        st->discard = AVDISCARD_ALL;
        ist->timestamp_scale = 1.0;

        if (const SpecValue *v = LookupPerStreamValue(o->itsscale, ic, st)) ist->timestamp_scale = v->value.dbl;
        ist->autorotate = 1;
        if (const SpecValue *v = LookupPerStreamValue(o->autorotate, ic, st)) ist->autorotate = v->value.i;
        if (const SpecValue *v = LookupPerStreamValue(o->tag, ic, st)) par->codec_tag = ParseCodecTag(v->value.str);

        ist->decoder = ChooseDecoder(o, ic, st);
        ist->decoder_options.reset(FilterCodecOptions(o->group->codec_dict.get(), par->codec_id, ic, st, ist->decoder));

        ist->reinit_filter = -1;
        if (const SpecValue *v = LookupPerStreamValue(o->reinit_filter, ic, st)) ist->reinit_filter = v->value.i;

        ist->audio_rescale_last = AV_NOPTS_VALUE;
        inputs_decoder_context(ist);
        ist->requested_discard = inputs_discard_level(o, ic, st, ist->decoder_ctx.get());

        switch (par->codec_type) {
        case AVMEDIA_TYPE_VIDEO:
            inputs_video_stream(o, ic, st, ist);
            break;
        case AVMEDIA_TYPE_AUDIO:
            inputs_audio_stream(o, ic, st, ist, file_number);
            break;
        case AVMEDIA_TYPE_DATA:
        case AVMEDIA_TYPE_SUBTITLE:
            inputs_subtitle_stream(o, ic, st, ist);
            break;
        case AVMEDIA_TYPE_ATTACHMENT:
        case AVMEDIA_TYPE_UNKNOWN:
            break;
        default:
            std::abort(); // a media type the libraries do not define
        }
    }
}

// ---------------------------------------------------------------------------
// Attachments
// ---------------------------------------------------------------------------

void DumpAttachment(EngineRunState &run, AVStream *st, const char *file_name)
{
    const int file_number = int(run.InputFiles.size()) - 1;
    if (!st->codecpar->extradata_size) {
        av_log(nullptr, AV_LOG_WARNING, "No extradata to dump in stream #%d:%d.\n", file_number, st->index);
        return;
    }

    std::string name = file_name ? file_name : "";
    if (name.empty()) {
        const AVDictionaryEntry *tag = av_dict_get(st->metadata, "filename", nullptr, AV_DICT_MATCH_CASE);
        if (tag) {
            // The name comes from the input file: it may name the file, never
            // the folder it is written to.
            std::string stored = tag->value;
            const size_t slash = stored.find_last_of('/');
            if (slash != std::string::npos) stored.erase(0, slash + 1);
            if (stored != "." && stored != "..") name = stored;
        }
    }
    if (name.empty()) {
        av_log(nullptr, AV_LOG_FATAL, "No filename specified and no 'filename' tagin stream #%d:%d.\n", file_number,
               st->index);
        inputs_fatal_exit();
    }

    CheckOverwrite(run, name.c_str());

    AVIOContext *out = nullptr;
    const AVIOInterruptCB interrupt = EngineInterrupt(run);
    if (avio_open2(&out, name.c_str(), AVIO_FLAG_WRITE, &interrupt, nullptr) < 0) {
        av_log(nullptr, AV_LOG_FATAL, "Could not open file %s for writing.\n", name.c_str());
        inputs_fatal_exit();
    }
    avio_write(out, st->codecpar->extradata, st->codecpar->extradata_size);
    avio_flush(out);
    avio_close(out);
}

// ---------------------------------------------------------------------------
// One input file
// ---------------------------------------------------------------------------

namespace {

// The demuxer options derived from per-stream options: the last occurrence
// wins, whatever its specifier.
void inputs_derive_demuxer_options(FileOptions *o, const AVInputFormat *forced_format, AVDictionary **format_dict)
{
    if (const SpecValue *v = inputs_last_value(o->ar)) av_dict_set_int(format_dict, "sample_rate", v->value.i, 0);
    if (forced_format && forced_format->priv_class) {
        const AVClass *priv = forced_format->priv_class;
        if (const SpecValue *v = inputs_last_value(o->ac)) {
            if (av_opt_find(&priv, "channels", nullptr, 0, AV_OPT_SEARCH_FAKE_OBJ))
                av_dict_set_int(format_dict, "channels", v->value.i, 0);
        }
        if (const SpecValue *v = inputs_last_value(o->r)) {
            if (av_opt_find(&priv, "framerate", nullptr, 0, AV_OPT_SEARCH_FAKE_OBJ))
                av_dict_set(format_dict, "framerate", v->value.str, 0);
        }
    }
    if (const SpecValue *v = inputs_last_value(o->s)) av_dict_set(format_dict, "video_size", v->value.str, 0);
    if (const SpecValue *v = inputs_last_value(o->pix_fmt)) av_dict_set(format_dict, "pixel_format", v->value.str, 0);
}

// Forced decoders: only a specifier of exactly one type letter forces the
// demuxer's codec for that type. The lookups end the run on an unknown name.
void inputs_force_decoders(FileOptions *o, AVFormatContext *ic)
{
    const char *video_name = inputs_forced_codec_name(o, "v");
    const char *audio_name = inputs_forced_codec_name(o, "a");
    const char *subtitle_name = inputs_forced_codec_name(o, "s");
    const char *data_name = inputs_forced_codec_name(o, "d");
    ic->video_codec_id = video_name ? FindCodecByName(video_name, AVMEDIA_TYPE_VIDEO, false)->id : AV_CODEC_ID_NONE;
    ic->audio_codec_id = audio_name ? FindCodecByName(audio_name, AVMEDIA_TYPE_AUDIO, false)->id : AV_CODEC_ID_NONE;
    ic->subtitle_codec_id =
        subtitle_name ? FindCodecByName(subtitle_name, AVMEDIA_TYPE_SUBTITLE, false)->id : AV_CODEC_ID_NONE;
    ic->data_codec_id = data_name ? FindCodecByName(data_name, AVMEDIA_TYPE_DATA, false)->id : AV_CODEC_ID_NONE;
    if (video_name) ic->video_codec = FindCodecByName(video_name, AVMEDIA_TYPE_VIDEO, false);
    if (audio_name) ic->audio_codec = FindCodecByName(audio_name, AVMEDIA_TYPE_AUDIO, false);
    if (subtitle_name) ic->subtitle_codec = FindCodecByName(subtitle_name, AVMEDIA_TYPE_SUBTITLE, false);
    if (data_name) ic->data_codec = FindCodecByName(data_name, AVMEDIA_TYPE_DATA, false);
}

// Opens the demuxer of file_name with o's options and forced decoders;
// every failure ends the run.
// The -f format, null when none is forced; an unknown name ends the run.
const AVInputFormat *inputs_forced_format(FileOptions *o)
{
    if (!o->f) return nullptr;
    const AVInputFormat *format = av_find_input_format(o->f);
    // Not a file format: it may be a device.
    if (!format && LoadDevices()) format = av_find_input_format(o->f);
    if (!format) {
        av_log(nullptr, AV_LOG_FATAL, "Unknown input format: '%s'\n", o->f);
        inputs_fatal_exit();
    }
    return format;
}

InputFormatPtr inputs_open_demuxer(EngineRunState &run, FileOptions *o, const char *file_name,
                                   const AVInputFormat *forced_format)
{
    DictionaryPtr &format_dict = o->group->format_dict;
    InputFormatPtr pending(avformat_alloc_context());
    if (!pending) {
        PrintFileError(file_name, AVERROR(ENOMEM));
        inputs_fatal_exit();
    }
    inputs_derive_demuxer_options(o, forced_format, InOut(format_dict));
    inputs_force_decoders(o, pending.get());
    pending->flags |= AVFMT_FLAG_NONBLOCK;
    pending->interrupt_callback = EngineInterrupt(run);

    bool scan_all_pmts_set = false;
    if (!av_dict_get(format_dict.get(), "scan_all_pmts", nullptr, AV_DICT_MATCH_CASE)) {
        av_dict_set(InOut(format_dict), "scan_all_pmts", "1", AV_DICT_DONT_OVERWRITE);
        scan_all_pmts_set = true;
    }

    // avformat_open_input frees the context itself when it fails.
    AVFormatContext *raw = pending.release();
    const int ret = avformat_open_input(&raw, file_name, forced_format, InOut(format_dict));
    if (ret < 0) {
        PrintFileError(file_name, ret);
        RecordFailure(run, EngineStage::OpenInput, ret, file_name);
        inputs_fatal_exit();
    }
    InputFormatPtr demuxer(raw);
    if (scan_all_pmts_set) av_dict_set(InOut(format_dict), "scan_all_pmts", nullptr, AV_DICT_MATCH_CASE);

    // Codec options were offered to the demuxer too; they are not its to use.
    const AVDictionaryEntry *entry = nullptr;
    while ((entry = av_dict_get(o->group->codec_dict.get(), "", entry, AV_DICT_IGNORE_SUFFIX)))
        av_dict_set(InOut(format_dict), entry->key, nullptr, AV_DICT_MATCH_CASE);
    CheckOptionsConsumed(format_dict.get());
    return demuxer;
}

// Chooses the decoders and reads the stream parameters; a file without
// streams whose parameters cannot be found ends the run.
void inputs_find_stream_info(FileOptions *o, InputFormatPtr &demuxer, const char *file_name)
{
    AVFormatContext *ic = demuxer.get();
    for (unsigned i = 0; i < ic->nb_streams; i++) ChooseDecoder(o, ic, ic->streams[i]);
    int ret = 0;
    {
        ProbeOptionsGuard probe;
        probe.count = ic->nb_streams;
        probe.dicts = ProbeOptionsPerStream(ic, o->group->codec_dict.get());
        ret = avformat_find_stream_info(ic, probe.dicts);
    }
    if (ret < 0) {
        av_log(nullptr, AV_LOG_FATAL, "%s: could not find codec parameters\n", file_name);
        if (ic->nb_streams == 0) {
            RecordFailure(EngineStage::OpenInput, ret, file_name);
            demuxer.reset();
            inputs_fatal_exit();
        }
    }
}

// Applies -sseof and -ss: seeks a little before the wanted position and
// returns the start timestamp (microseconds) the file's offset is built on.
// windowSeek (a windowed run's first input, microseconds after its start)
// seeks as well but keeps the offset of a run from the start: the window's
// slots keep the places they have on the whole input's grid.
int64_t inputs_seek(FileOptions *o, AVFormatContext *ic, const char *file_name, int64_t windowSeek)
{
    if (o->sseof != AV_NOPTS_VALUE) {
        if (ic->duration > 0) {
            o->ss = o->sseof + ic->duration;
        } else {
            av_log(nullptr, AV_LOG_WARNING, "Cannot use -sseof, duration of %s not known\n", file_name);
        }
    }

    int64_t timestamp = o->ss == AV_NOPTS_VALUE ? 0 : o->ss;
    if (!o->seek_timestamp && ic->start_time != AV_NOPTS_VALUE) timestamp += ic->start_time;

    if (o->ss != AV_NOPTS_VALUE || windowSeek > 0) {
        int64_t target = o->ss != AV_NOPTS_VALUE ? timestamp : timestamp + windowSeek;
        if (!(ic->iformat->flags & AVFMT_SEEK_TO_PTS)) {
            // Frames reordered by B-frames start before their key frame's
            // position: aim a little earlier so the wanted frame is decoded.
            for (unsigned i = 0; i < ic->nb_streams; i++) {
                if (ic->streams[i]->codecpar->video_delay) {
                    target -= 3 * AV_TIME_BASE / 23;
                    break;
                }
            }
        }
        if (avformat_seek_file(ic, -1, INT64_MIN, target, target, 0) < 0) {
            av_log(nullptr, AV_LOG_WARNING, "%s: could not seek to position %0.3f\n", file_name,
                   double(timestamp) / AV_TIME_BASE);
        }
    }
    return timestamp;
}

// -dump_attachment: writes the attachments its specifiers match.
void inputs_dump_attachments(EngineRunState &run, FileOptions *o, AVFormatContext *ic)
{
    for (int i = 0; i < o->dump_attachment.count; i++) {
        const SpecValue &value = o->dump_attachment.values[i];
        for (unsigned j = 0; j < ic->nb_streams; j++) {
            const int match = avformat_match_stream_specifier(ic, ic->streams[j], value.specifier);
            if (match < 0) {
                av_log(ic, AV_LOG_ERROR, "Invalid stream specifier: %s.\n", value.specifier);
            } else if (match == 1) {
                DumpAttachment(run, ic->streams[j], value.value.str);
            }
        }
    }
}

} // namespace

int OpenInputFile(EngineRunState &run, FileOptions *o, const char *file_name)
{
    const AVInputFormat *forced_format = inputs_forced_format(o);
    if (std::strcmp(file_name, "-") == 0) file_name = "pipe:";
    // Standard input carries the media: nothing may read answers or keys
    // from it, now or in later runs of this process.
    if (std::strncmp(file_name, "pipe:", 5) == 0 || std::strcmp(file_name, "/dev/stdin") == 0)
        run.Settings.stdin_interaction = 0;

    // Held here until the InputFile takes it; a fatal exit before that
    // closes it on the way out.
    InputFormatPtr demuxer = inputs_open_demuxer(run, o, file_name, forced_format);
    inputs_find_stream_info(o, demuxer, file_name);
    AVFormatContext *ic = demuxer.get();
    const int64_t windowSeek = run.Windowed && run.InputFiles.empty() ? run.Window.seek_us : 0;
    const int64_t timestamp = inputs_seek(o, ic, file_name, windowSeek);

    AddInputStreams(run, o, ic);
    av_dump_format(ic, int(run.InputFiles.size()), file_name, 0);

    InputFile *file = NewInputFileRecord(run);
    file->demuxer = std::move(demuxer);
    file->first_stream = int32_t(run.InputStreams.size()) - int32_t(ic->nb_streams);
    file->seek_start = o->ss;
    file->read_duration = o->t;
    file->input_offset = o->itsoffset;
    int64_t start = timestamp;
    if (run.Settings.copy_ts)
        start = (run.Settings.start_at_zero && ic->start_time != AV_NOPTS_VALUE) ? ic->start_time : 0;
    file->timestamp_offset = o->itsoffset - start;
    file->stream_count = int32_t(ic->nb_streams);
    file->native_rate = o->re;
    file->accurate_seek = o->accurate_seek;

    std::vector<const AVDictionary *> taken;
    for (int32_t i = file->first_stream; i < int32_t(run.InputStreams.size()); i++)
        taken.push_back(run.InputStreams[i]->decoder_options.get());
    ReportUnusedCodecOptions(o->group->codec_dict.get(), taken, false, int(run.InputFiles.size()) - 1, file_name);

    inputs_dump_attachments(run, o, ic);
    run.InputStreamsPossible = 1;
    return 0;
}
