// Opening one output file: the muxer, the choice of streams (automatic or by
// "-map"), attachments, the overwrite question and the output I/O; also the
// handlers that collect "-map", "-map_channel" and "-sdp_file", and the
// whole-file reader other stages use.
#include "engine/devices.h"
#include "engine/logging.h"
#include "engine/stages.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" {
#include <libavutil/bprint.h>
}

namespace {

// While a console run asks a question: Ctrl+C ends the process as usual
// (unless the program was started with SIGINT ignored); the program's own
// handler comes back afterwards, however the question ends.
class DefaultInterrupt {
public:
    // Reads the current SIGINT action first, because the destructor needs it to put back. A return
    // here leaves changed_ false, so the destructor then touches nothing. This covers a run
    // without a console, a failed query, and a process whose SIGINT is ignored, which stays
    // ignored.
    explicit DefaultInterrupt(bool console)
    {
        if (!console || sigaction(SIGINT, nullptr, &saved_) != 0 || saved_.sa_handler == SIG_IGN) return;
        struct sigaction fallback {};
        fallback.sa_handler = SIG_DFL;
        sigemptyset(&fallback.sa_mask);
        // changed_ becomes true only when the switch really took place, so the destructor never
        // installs an action that was not replaced.
        changed_ = sigaction(SIGINT, &fallback, nullptr) == 0;
    }
    ~DefaultInterrupt()
    {
        if (changed_) sigaction(SIGINT, &saved_, nullptr);
    }
    // A copy would restore the handler a second time, possibly after someone else has installed a
    // new one.
    DefaultInterrupt(const DefaultInterrupt &) = delete;
    DefaultInterrupt &operator=(const DefaultInterrupt &) = delete;

private:
    struct sigaction saved_ {};
    bool changed_ = false;
};

// The muxer's answer to avformat_query_codec by which it says that it takes
// video only as attached pictures (cover art).
constexpr int kAttachedPicturesOnly = MKTAG('A', 'P', 'I', 'C');

// Callers go on after their error block as if the check had passed, for instance by dereferencing
// the pointer just tested, so this must never return.
[[noreturn]] void outputs_fatal_exit()
{
    ExitEngine(1);
}

// Whether the stream-information probe decoded something of this stream.
// The probe's own frame count is not public; what it leaves behind in
// public is the sample format, which only a decoded frame reports for
// video, and the sample format and rate for audio.
bool outputs_probe_saw_frames(const AVStream *st)
{
    const AVCodecParameters *par = st->codecpar;
    switch (par->codec_type) {
    case AVMEDIA_TYPE_VIDEO:
        // The size is tested as well because a pixel format without a width does not describe a
        // usable picture.
        return par->format != AV_PIX_FMT_NONE && par->width > 0;
    case AVMEDIA_TYPE_AUDIO:
        return par->format != AV_SAMPLE_FMT_NONE && par->sample_rate > 0;
    default:
        return false;
    }
}

// The last -codec name whose specifier is exactly `letter`.
const char *outputs_codec_name_for(const FileOptions *o, const char *letter)
{
    // The comparison is on the whole specifier: with "-c:s srt -c:s:0 ass" and the letter "s" the
    // result is "srt", since "s:0" is a different string. Null means that no such option was
    // given, which callers use as a yes/no answer.
    const char *name = nullptr;
    for (int i = 0; i < o->c.count; i++) {
        if (o->c.values[i].specifier && std::strcmp(o->c.values[i].specifier, letter) == 0)
            name = o->c.values[i].value.str;
    }
    return name;
}

// Automatic selection: the kinds in their fixed order, each picking among
// every input stream of every input file.
void outputs_select_automatically(EngineRunState &run, FileOptions *o, AVFormatContext *oc, const char *file_name)
{
    const AVOutputFormat *format = oc->oformat;

    // av_guess_codec gives AV_CODEC_ID_NONE when the muxer has no default codec of this kind, and
    // then no stream is picked. vn may also have been set by OpenOutputFile, after an unlabelled
    // graph output supplied the video.
    if (!o->vn && av_guess_codec(format, nullptr, file_name, nullptr, AVMEDIA_TYPE_VIDEO) != AV_CODEC_ID_NONE) {
        const int answer = avformat_query_codec(format, format->video_codec, 0);
        int64_t best_score = 0;
        int best = -1;
        for (size_t i = 0; i < run.InputStreams.size(); i++) {
            const AVStream *st = run.InputStreams[i]->stream;
            if (st->codecpar->codec_type != AVMEDIA_TYPE_VIDEO) continue;
            const bool picture = st->disposition & AV_DISPOSITION_ATTACHED_PIC;
            int64_t score = int64_t(st->codecpar->width) * st->codecpar->height;
            // The bonus outweighs ordinary picture sizes, so a stream that yielded frames wins
            // over a larger one that did not: 1920x1080 with frames scores 102073600, while
            // 3840x2160 without frames scores 8294400.
            if (outputs_probe_saw_frames(st)) score += 100000000;
            // For a normal muxer, cover art drops to the lowest score that can still win, so it is
            // taken only if no real video scores above 1.
            if (answer != kAttachedPicturesOnly && picture) score = 1;
            // The strict comparison keeps the earliest stream on a tie. With a start value of 0 it
            // also leaves out streams that have neither a known size nor decoded frames.
            if (score > best_score) {
                // Skipping before best_score is raised matters: otherwise a large ordinary video
                // would set a score that no cover picture could beat, and a muxer that wants only
                // pictures would get nothing.
                if (answer == kAttachedPicturesOnly && !picture) continue;
                best_score = score;
                best = int(i);
            }
        }
        if (best >= 0) NewVideoStream(run, o, oc, best);
    }

    if (!o->an && av_guess_codec(format, nullptr, file_name, nullptr, AVMEDIA_TYPE_AUDIO) != AV_CODEC_ID_NONE) {
        int64_t best_score = 0;
        int best = -1;
        for (size_t i = 0; i < run.InputStreams.size(); i++) {
            const AVStream *st = run.InputStreams[i]->stream;
            if (st->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) continue;
            // More channels win, but decoded streams come first: stereo with decoded audio scores
            // 100000002 and beats an undecoded 5.1 stream, which scores 6. Equal scores leave the
            // first stream in place.
            int64_t score = st->codecpar->ch_layout.nb_channels;
            if (outputs_probe_saw_frames(st)) score += 100000000;
            if (score > best_score) {
                best_score = score;
                best = int(i);
            }
        }
        if (best >= 0) NewAudioStream(run, o, oc, best);
    }

    if (!o->sn) {
        const char *subtitle_name = outputs_codec_name_for(o, "s");
        const AVCodec *output_codec = avcodec_find_encoder(format->subtitle_codec);
        // Without an encoder for the muxer's default subtitle codec, subtitles are still chosen if
        // the user named a codec with "-c:s". In that case the text/bitmap comparison below is
        // bypassed as well.
        if (output_codec || subtitle_name) {
            const AVCodecDescriptor *output_descriptor =
                output_codec ? avcodec_descriptor_get(output_codec->id) : nullptr;
            // Text subtitles cannot be turned into bitmap ones or back by an encoder alone, so
            // input and output must share one of these two properties. A text input (SubRip) thus
            // fits a text output (ASS) but not a bitmap one (DVD subtitles).
            const int output_props =
                output_descriptor ? output_descriptor->props & (AV_CODEC_PROP_TEXT_SUB | AV_CODEC_PROP_BITMAP_SUB) : 0;
            for (size_t i = 0; i < run.InputStreams.size(); i++) {
                const AVStream *st = run.InputStreams[i]->stream;
                if (st->codecpar->codec_type != AVMEDIA_TYPE_SUBTITLE) continue;
                const AVCodecDescriptor *input_descriptor = avcodec_descriptor_get(st->codecpar->codec_id);
                const int input_props =
                    input_descriptor ? input_descriptor->props & (AV_CODEC_PROP_TEXT_SUB | AV_CODEC_PROP_BITMAP_SUB)
                                     : 0;
                // Subtitles with neither property (teletext) go to any
                // subtitle encoder.
                if (subtitle_name || (input_props & output_props) ||
                    (input_descriptor && output_descriptor &&
                     (!input_descriptor->props || !output_descriptor->props))) {
                    NewSubtitleStream(run, o, oc, int(i));
                    // Only the first suitable subtitle stream is taken; there is no scoring as for
                    // video and audio.
                    break;
                }
            }
        }
    }

    if (!o->dn) {
        const AVCodecID data_codec = av_guess_codec(format, nullptr, file_name, nullptr, AVMEDIA_TYPE_DATA);
        if (data_codec != AV_CODEC_ID_NONE) {
            for (size_t i = 0; i < run.InputStreams.size(); i++) {
                const AVStream *st = run.InputStreams[i]->stream;
                // Data streams must already have the codec the muxer expects, since they can only
                // be copied. Unlike the other kinds, every matching stream is added, not just one.
                if (st->codecpar->codec_type != AVMEDIA_TYPE_DATA || st->codecpar->codec_id != data_codec) continue;
                OutputStream *ost = NewOutputStream(run, o, oc, AVMEDIA_TYPE_DATA, int(i));
                if (!ost->stream_copy) {
                    av_log(nullptr, AV_LOG_FATAL, "Data stream encoding not supported yet (only streamcopy)\n");
                    outputs_fatal_exit();
                }
            }
        }
    }
}

// The FilterOutput of a complex graph whose unconnected pad carries `label`.
FilterOutput *outputs_find_labelled_graph_output(EngineRunState &run, const char *label)
{
    for (const auto &graph : run.FilterGraphs) {
        // Graph slots can be null: records_append adds the empty slot before it allocates the
        // record.
        if (!graph) continue;
        for (const auto &output : graph->outputs) {
            // AttachGraphOutput clears pending_pad once an output is connected, so a label can be
            // found only until its first use. That is why the caller's message also mentions a
            // label used elsewhere.
            if (output && output->pending_pad && output->pending_pad->name &&
                std::strcmp(output->pending_pad->name, label) == 0)
                return output.get();
        }
    }
    return nullptr;
}

// Creates the streams the -map entries ask for, in order.
void outputs_select_by_maps(EngineRunState &run, FileOptions *o, AVFormatContext *oc)
{
    for (int k = 0; k < o->map_count; k++) {
        const StreamMap &map = o->maps[k];
        // Entries switched off by a later negative map stay in the array, so map_count remains
        // above zero and automatic selection does not come back even if every entry is disabled.
        if (map.disabled) continue;

        if (map.graph_label) {
            FilterOutput *output = outputs_find_labelled_graph_output(run, map.graph_label);
            if (!output) {
                av_log(nullptr, AV_LOG_FATAL,
                       "Output with label '%s' does not exist in any defined filter graph, or was already used "
                       "elsewhere.\n",
                       map.graph_label);
                outputs_fatal_exit();
            }
            AttachGraphOutput(run, output, o, oc);
            continue;
        }

        // Turns a file-relative index into an index in the engine-wide list. If a file's streams
        // begin at position 3, its stream 2 is InputStreams[5]. The map entries were range-checked
        // when ParseMapOption created them.
        const int source = run.InputFiles[map.input_file]->first_stream + map.input_stream;
        const InputStream *ist = run.InputStreams[source].get();
        const AVMediaType type = ist->stream->codecpar->codec_type;
        // -sn, -an, -vn and -dn override explicit maps. The same flags are set by OpenOutputFile
        // for unlabelled graph outputs, so a mapped stream of that kind is dropped too when a
        // graph already feeds this file.
        if ((o->sn && type == AVMEDIA_TYPE_SUBTITLE) || (o->an && type == AVMEDIA_TYPE_AUDIO) ||
            (o->vn && type == AVMEDIA_TYPE_VIDEO) || (o->dn && type == AVMEDIA_TYPE_DATA))
            continue;

        OutputStream *ost = nullptr;
        switch (type) {
        case AVMEDIA_TYPE_VIDEO:
            ost = NewVideoStream(run, o, oc, source);
            break;
        case AVMEDIA_TYPE_AUDIO:
            ost = NewAudioStream(run, o, oc, source);
            break;
        case AVMEDIA_TYPE_SUBTITLE:
            ost = NewSubtitleStream(run, o, oc, source);
            break;
        case AVMEDIA_TYPE_DATA:
            ost = NewDataStream(run, o, oc, source);
            break;
        case AVMEDIA_TYPE_ATTACHMENT:
            ost = NewAttachmentStream(run, o, oc, source);
            break;
        case AVMEDIA_TYPE_UNKNOWN:
            if (run.Settings.copy_unknown_streams) {
                ost = NewUnknownStream(run, o, oc, source);
                break;
            }
            // An unknown stream that is not to be copied is handled like any other unsupported
            // type: a warning with -ignore_unknown, otherwise a fatal end.
            [[fallthrough]];
        default:
            av_log(nullptr, run.Settings.ignore_unknown_streams ? AV_LOG_WARNING : AV_LOG_FATAL,
                   "Cannot map stream #%d:%d - unsupported type.\n", map.input_file, map.input_stream);
            if (!run.Settings.ignore_unknown_streams) {
                av_log(nullptr, AV_LOG_FATAL,
                       "If you want unsupported types ignored instead of failing, please use the -ignore_unknown "
                       "option\nIf you want them copied, please use -copy_unknown\n");
                outputs_fatal_exit();
            }
            break;
        }
        // ost is still null when an unsupported stream was ignored. The sync stream is
        // file-relative like the mapped one and needs the same conversion; without a sync part in
        // the option it is the mapped stream itself.
        if (ost)
            ost->sync_input = run.InputStreams[run.InputFiles[map.sync_file]->first_stream + map.sync_stream].get();
    }
}

// Reads each -attach file into a new attachment stream.
void outputs_add_attachments(EngineRunState &run, FileOptions *o, AVFormatContext *oc)
{
    for (int i = 0; i < o->attachment_count; i++) {
        const char *name = o->attachments[i];
        // Closed on every way out of this iteration, including a fatal end.
        IOContextPtr file;
        const AVIOInterruptCB interrupt = EngineInterrupt(run);
        if (avio_open2(InOut(file), name, AVIO_FLAG_READ, &interrupt, nullptr) < 0) {
            av_log(nullptr, AV_LOG_FATAL, "Could not open attachment file %s.\n", name);
            outputs_fatal_exit();
        }
        AVIOContext *pb = file.get();

        const int64_t size = avio_size(pb);
        // An empty file is refused along with one whose size cannot be determined, such as a pipe,
        // because the buffer is allocated from the size before reading.
        if (size <= 0) {
            av_log(nullptr, AV_LOG_FATAL, "Could not get size of the attachment %s.\n", name);
            outputs_fatal_exit();
        }
        // Extradata carries zeroed padding that readers may touch.
        uint8_t *data = nullptr;
        // extradata_size is an int, so the size plus padding must stay within INT_MAX. A larger
        // file leaves data null and ends in the same message as a failed allocation.
        if (size <= INT_MAX - AV_INPUT_BUFFER_PADDING_SIZE)
            data = static_cast<uint8_t *>(av_mallocz(size_t(size) + AV_INPUT_BUFFER_PADDING_SIZE));
        if (!data) {
            av_log(nullptr, AV_LOG_FATAL, "Attachment %s too large to fit into memory.\n", name);
            outputs_fatal_exit();
        }
        const int read = avio_read(pb, data, int(size));
        if (read != int(size)) {
            // Until it is handed to the codec parameters the buffer belongs to this function
            // alone, so it must be freed here before the run ends.
            av_free(data);
            av_log(nullptr, AV_LOG_FATAL, "Could not open attachment file %s.\n", name);
            outputs_fatal_exit();
        }

        OutputStream *ost = NewAttachmentStream(run, o, oc, -1);
        ost->attachment_path = name;
        AVCodecParameters *par = ost->stream->codecpar;
        // The codec parameters own their extradata and free it with av_free functions, so the old
        // block is released first and the new one must come from av_malloc or a relative. From
        // here on data must not be freed separately.
        av_freep(&par->extradata);
        par->extradata = data;
        par->extradata_size = int(size);

        // The full path stays out of the output: "/tmp/fonts/a.ttf" is stored as "a.ttf". A
        // filename tag that the stream already carries is kept.
        const char *slash = std::strrchr(name, '/');
        av_dict_set(&ost->stream->metadata, "filename", slash ? slash + 1 : name, AV_DICT_DONT_OVERWRITE);
    }
}

// "-flags" for stream-copied and attachment streams of one file.
void outputs_apply_copy_flags(EngineRunState &run, FileOptions *o, AVFormatContext *oc, int first_stream)
{
    // AV_DICT_IGNORE_SUFFIX makes this a prefix search that returns the first key beginning with
    // "flags", with or without a stream specifier.
    const AVDictionaryEntry *entry = av_dict_get(o->group->codec_dict.get(), "flags", nullptr, AV_DICT_IGNORE_SUFFIX);
    if (!entry) return;
    for (size_t i = size_t(first_stream); i < run.OutputStreams.size(); i++) {
        OutputStream *ost = run.OutputStreams[i].get();
        // Streams that are being encoded are passed over. Attachments are included whether or not
        // they are marked as copies.
        if (!ost->stream_copy && ost->stream->codecpar->codec_type != AVMEDIA_TYPE_ATTACHMENT) continue;
        // The prefix search also finds keys such as "flags2", which are neither the plain option
        // nor "flags:" with a specifier and so apply to no stream here.
        bool applies = std::strcmp(entry->key, "flags") == 0;
        if (!applies && std::strncmp(entry->key, "flags:", 6) == 0) {
            const int match = avformat_match_stream_specifier(oc, ost->stream, entry->key + 6);
            if (match < 0) av_log(oc, AV_LOG_ERROR, "Invalid stream specifier: %s.\n", entry->key + 6);
            applies = match != 0;
        }
        if (!applies) continue;
        // Codec parameters carry no options: the stream's codec context
        // takes the flags and hands them on.
        if (av_opt_set(ost->encoder_ctx.get(), "flags", entry->value, 0) < 0) outputs_fatal_exit();
    }
}

// The overwrite question and the output's I/O; the file is noted for its
// removal should the run fail.
void outputs_open_io(EngineRunState &run, OutputFile *of, AVFormatContext *oc, const char *file_name)
{
    if (!(oc->oformat->flags & AVFMT_NOFILE)) {
        // The order matters: the question comes first, then the note about the file as it stands
        // before writing, and only then the open, which may create or truncate it. Done later, the
        // note could no longer tell what was there.
        CheckOverwrite(run, file_name);
        CreatedOutput note = NoteOutputBeforeWriting(run, file_name);
        // avio_open2 removes the options it uses from muxer_options and leaves the rest there.
        const int ret =
            avio_open2(&oc->pb, file_name, AVIO_FLAG_WRITE, &oc->interrupt_callback, InOut(of->muxer_options));
        if (ret < 0) {
            PrintFileError(file_name, ret);
            RecordFailure(run, EngineStage::OpenOutput, ret, file_name);
            outputs_fatal_exit();
        }
        // Recorded only after a successful open, so a failed attempt does not list a file that
        // this run never opened.
        RecordCreatedOutput(run, std::move(note), true);
    } else if (std::strcmp(oc->oformat->name, "image2") == 0 && !av_filename_number_test(file_name)) {
        CheckOverwrite(run, file_name);
        // One picture file, which the muxer writes itself.
        RecordCreatedOutput(run, NoteOutputBeforeWriting(run, file_name), false);
    }
}

} // namespace

// ---------------------------------------------------------------------------
// Complex graph outputs
// ---------------------------------------------------------------------------

void AttachGraphOutput(EngineRunState &run, FilterOutput *output, FileOptions *o, AVFormatContext *oc)
{
    OutputStream *ost = nullptr;
    switch (output->media_type) {
    case AVMEDIA_TYPE_VIDEO:
        // An input index of -1 says that the stream has no input stream of its own; its frames
        // come from the graph.
        ost = NewVideoStream(run, o, oc, -1);
        break;
    case AVMEDIA_TYPE_AUDIO:
        ost = NewAudioStream(run, o, oc, -1);
        break;
    default:
        av_log(nullptr, AV_LOG_FATAL, "Only video and audio filters are supported currently.\n");
        outputs_fatal_exit();
    }

    ost->source_stream = -1;
    // The link is kept in both directions, so the graph side can find its stream and the stream
    // its graph output. Both are plain pointers to records owned by the run's lists.
    ost->filter_output = output;
    output->feeds = ost;

    // A graph delivers decoded frames, which have to be encoded; there are no packets to copy.
    if (ost->stream_copy) {
        av_log(nullptr, AV_LOG_ERROR,
               "Streamcopy requested for output stream %d:%d, which is fed from a complex filtergraph. Filtering "
               "and streamcopy cannot be used together.\n",
               ost->file_number, ost->stream_index);
        outputs_fatal_exit();
    }
    // A filter description alone is no conflict. Only a filter text or script path beside it shows
    // that the user asked for a simple filter on a stream that a complex graph already feeds.
    if (ost->filter_desc && (ost->filter_text || ost->filter_script_path)) {
        const bool script = ost->filter_script_path.has_value();
        const char *option = script ? "-filter_script" : "-vf/-af/-filter";
        av_log(nullptr, AV_LOG_ERROR,
               "%s '%s' was specified through the %s option for output stream %d:%d, which is fed from a complex "
               "filtergraph.\n%s and -filter_complex cannot be used together for the same stream.\n",
               script ? "Filtergraph script" : "Filtergraph",
               script ? ost->filter_script_path->c_str() : ost->filter_text->c_str(), option, ost->file_number,
               ost->stream_index, option);
        outputs_fatal_exit();
    }
    // The label is used up: no later output may take this pad.
    output->pending_pad.reset();
}

// ---------------------------------------------------------------------------
// One output file
// ---------------------------------------------------------------------------

int OpenOutputFile(EngineRunState &run, FileOptions *o, const char *file_name)
{
    if (o->t != INT64_MAX && o->to != INT64_MAX) {
        // Clearing -to makes the next block skip the conversion, so -t remains as given.
        o->to = INT64_MAX;
        av_log(nullptr, AV_LOG_WARNING, "-t and -to cannot be used together; using -t.\n");
    }
    if (o->to != INT64_MAX && o->t == INT64_MAX) {
        // -to is a position and -t a length, both in microseconds. With -ss 10 s and -to 25 s, t
        // becomes 25000000 - 10000000 = 15000000, that is 15 s. A missing -ss counts as 0.
        const int64_t start = o->ss == AV_NOPTS_VALUE ? 0 : o->ss;
        if (o->to <= start) {
            av_log(nullptr, AV_LOG_ERROR, "-to value smaller than -ss; aborting.\n");
            outputs_fatal_exit();
        }
        o->t = o->to - start;
    }

    // The record must exist before any stream of this file is created: it stores the current
    // number of output streams as first_stream, and the loops below run from there to the end of
    // the list.
    OutputFile *of = NewOutputFileRecord(run);
    of->duration_limit = o->t;
    of->output_start = o->ss;
    of->size_limit = static_cast<uint64_t>(o->fs);
    of->shortest = o->shortest;
    {
        // The file gets its own dictionary because opening the output consumes entries and
        // "preload" is added later; the option group's dictionary stays as it was.
        AVDictionary *copy = nullptr;
        av_dict_copy(&copy, o->group->format_dict.get(), 0);
        of->muxer_options.reset(copy);
    }

    if (std::strcmp(file_name, "-") == 0) file_name = "pipe:";

    // A forced format no muxer has may be a device.
    if (o->f && !av_guess_format(o->f, nullptr, nullptr)) LoadDevices();
    AVFormatContext *created = nullptr;
    int ret = avformat_alloc_output_context2(&created, nullptr, o->f, file_name);
    if (!created) {
        PrintFileError(file_name, ret < 0 ? ret : AVERROR(ENOMEM));
        RecordFailure(EngineStage::OpenOutput, ret < 0 ? ret : AVERROR(ENOMEM), file_name);
        outputs_fatal_exit();
    }
    // The record takes ownership at once, and oc is only a borrowed pointer from here on.
    of->muxer.reset(created);
    AVFormatContext *oc = created;
    if (o->t != INT64_MAX) oc->duration = o->t;
    oc->interrupt_callback = EngineInterrupt(run);

    // Unlabelled complex graph outputs belong to the first output file.
    for (const auto &graph : run.FilterGraphs) {
        if (!graph) continue;
        for (const auto &output : graph->outputs) {
            // Connecting an output clears its pending_pad, so a second output file finds no
            // unlabelled pads left. Labelled pads wait for a "-map [label]".
            if (!output || !output->pending_pad || output->pending_pad->name) continue;
            // Setting the flag before the selection below keeps a second stream of the same kind
            // from being added, whether chosen automatically or by a map.
            switch (output->media_type) {
            case AVMEDIA_TYPE_VIDEO:
                o->vn = 1;
                break;
            case AVMEDIA_TYPE_AUDIO:
                o->an = 1;
                break;
            case AVMEDIA_TYPE_SUBTITLE:
                o->sn = 1;
                break;
            default:
                break;
            }
            AttachGraphOutput(run, output.get(), o, oc);
        }
    }

    // The feed-server muxer that once took its streams from a running
    // server does not exist in these libraries, so there is no such step.
    if (o->map_count == 0) {
        outputs_select_automatically(run, o, oc, file_name);
    } else {
        outputs_select_by_maps(run, o, oc);
    }

    outputs_add_attachments(run, o, oc);
    outputs_apply_copy_flags(run, o, oc, of->first_stream);

    // The record was appended last, so its index is the list size minus one.
    const int file_number = int(run.OutputFiles.size()) - 1;
    if (oc->nb_streams == 0 && !(oc->oformat->flags & AVFMT_NOSTREAMS)) {
        av_dump_format(oc, file_number, oc->url, 1);
        av_log(nullptr, AV_LOG_ERROR, "Output file #%d does not contain any stream\n", file_number);
        outputs_fatal_exit();
    }

    // Holds borrowed pointers to each stream's own encoder options, to be compared with all codec
    // options given for this file.
    std::vector<const AVDictionary *> taken;
    for (size_t i = size_t(of->first_stream); i < run.OutputStreams.size(); i++)
        taken.push_back(run.OutputStreams[i]->encoder_options.get());
    ReportUnusedCodecOptions(o->group->codec_dict.get(), taken, true, int(run.OutputFiles.size()) - 1, file_name);

    for (size_t i = size_t(of->first_stream); i < run.OutputStreams.size(); i++) {
        OutputStream *ost = run.OutputStreams[i].get();
        ost->needs_encoding = !ost->stream_copy;
        // Copied streams pass their packets through and do not ask for decoding here. A stream fed
        // by a graph has source_stream -1, which must not be used as an index.
        if (ost->needs_encoding && ost->source_stream >= 0)
            run.InputStreams[ost->source_stream]->decode_for |= DECODE_FOR_ENCODER;
    }

    // Such muxers write a numbered series of files and need a pattern like "img%03d.png" in the
    // name.
    if ((oc->oformat->flags & AVFMT_NEEDNUMBER) && !av_filename_number_test(oc->url)) {
        PrintFileError(oc->url, AVERROR(EINVAL));
        outputs_fatal_exit();
    }

    if (!(oc->oformat->flags & AVFMT_NOSTREAMS) && !run.InputStreamsPossible) {
        av_log(nullptr, AV_LOG_ERROR, "No input streams but output needs an input stream\n");
        outputs_fatal_exit();
    }

    // Opening comes after the stream and option checks, so a mistake found there ends the run
    // before an existing file is touched.
    outputs_open_io(run, of, oc, file_name);

    // Both values are given in seconds and stored in microseconds: 0.5 becomes 500000. A preload
    // of zero leaves any "preload" already in the options as it is.
    if (o->muxpreload != 0)
        av_dict_set_int(InOut(of->muxer_options), "preload", int64_t(o->muxpreload * AV_TIME_BASE), 0);
    oc->max_delay = int(o->muxdelay * AV_TIME_BASE);

    ApplyOutputMetadata(run, o, of);
    return 0;
}

// ---------------------------------------------------------------------------
// Overwrite check and whole-file reading
// ---------------------------------------------------------------------------

void CheckOverwrite(EngineRunState &run, const char *file_name)
{
    if (run.Settings.overwrite_outputs) {
        if (run.Settings.never_overwrite) {
            std::fprintf(stderr, "Error, both -y and -n supplied. Exiting.\n");
            outputs_fatal_exit();
        }
        return;
    }

    // Only plain files are asked about; pipes and network targets have nothing to overwrite in
    // this sense. avio_check returns 0 if the file exists, and a negative error otherwise means
    // there is nothing to ask.
    const char *protocol = avio_find_protocol_name(file_name);
    if (!protocol || std::strcmp(protocol, "file") != 0 || avio_check(file_name, 0) != 0) return;

    if (run.Settings.stdin_interaction && !run.Settings.never_overwrite) {
        std::fprintf(stderr, "File '%s' already exists. Overwrite ? [y/N] ", file_name);
        std::fflush(stderr);
        av_log(nullptr, AV_LOG_QUIET, "%s", "");
        const bool console = !run.StdinClosed;
        if (console) RestoreTerminal(); // the answer is typed as a line, with echo
        // Lives until the end of this block, so the program's own SIGINT handling returns once the
        // answer is accepted.
        const DefaultInterrupt question(console);
        if (!ReadYesNo(run)) {
            LogFailure(EngineStage::OpenOutput, AVERROR(EEXIST), file_name, AV_LOG_FATAL, "Not overwriting - exiting");
            outputs_fatal_exit();
        }
        return;
    }

    LogFailure(EngineStage::OpenOutput, AVERROR(EEXIST), file_name, AV_LOG_FATAL, "File '%s' already exists. Exiting.",
               file_name);
    outputs_fatal_exit();
}

// Returns a zero-terminated text that the caller must release with av_free, or null if the file or
// the buffer cannot be opened.
char *ReadWholeFile(const char *file_name)
{
    IOContextPtr pb;
    if (avio_open(InOut(pb), file_name, AVIO_FLAG_READ) < 0) {
        av_log(nullptr, AV_LOG_ERROR, "Error opening file %s.\n", file_name);
        return nullptr;
    }
    AVIOContext *buffer = nullptr;
    if (avio_open_dyn_buf(&buffer) < 0) return nullptr;
    uint8_t chunk[1024];
    int n;
    while ((n = avio_read(pb.get(), chunk, sizeof chunk)) > 0) avio_write(buffer, chunk, n);
    // The terminator lets callers treat the contents as a C string; a zero byte inside the file
    // would end that string early.
    avio_w8(buffer, 0);
    pb.reset();
    uint8_t *text = nullptr;
    // Frees the buffer's context but leaves the bytes themselves to text, which passes on to the
    // caller.
    avio_close_dyn_buf(buffer, &text);
    return reinterpret_cast<char *>(text);
}

// ---------------------------------------------------------------------------
// Option handlers
// ---------------------------------------------------------------------------

int ParseMapOption(EngineRunState &run, FileOptions *o, const char *, const char *arg)
{
    bool negative = false;
    if (*arg == '-') {
        negative = true;
        arg++;
    }
    // The parser cuts the text by writing zeros at ',' and '?', so it works on a copy; arg stays
    // whole for the messages.
    std::unique_ptr<char, libav::FreeMemory> copy(av_strdup(arg));
    if (!copy) return AVERROR(ENOMEM);
    char *map = copy.get();

    int sync_file = -1;
    int sync_stream = 0;
    if (char *sync = std::strchr(map, ',')) {
        *sync = 0;
        // For "0:1,1:a" the map part becomes "0:1", strtol reads file 1 and leaves sync at ":a",
        // and stepping over the colon gives the specifier "a". The first audio stream of file 1 is
        // then the sync stream.
        sync_file = int(std::strtol(sync + 1, &sync, 0));
        if (sync_file < 0 || size_t(sync_file) >= run.InputFiles.size()) {
            av_log(nullptr, AV_LOG_FATAL, "Invalid sync file index: %d.\n", sync_file);
            outputs_fatal_exit();
        }
        if (*sync) sync++;
        const InputFile *file = run.InputFiles[sync_file].get();
        bool found = false;
        for (int i = 0; i < file->stream_count; i++) {
            const int match = avformat_match_stream_specifier(file->demuxer.get(), file->demuxer->streams[i], sync);
            if (match < 0) {
                av_log(file->demuxer.get(), AV_LOG_ERROR, "Invalid stream specifier: %s.\n", sync);
            } else if (match == 1) {
                sync_stream = i;
                found = true;
                break;
            }
        }
        if (!found) {
            av_log(nullptr, AV_LOG_FATAL, "Sync stream specification in map %s does not match any streams.\n", arg);
            outputs_fatal_exit();
        }
    }

    bool matched = false;
    bool allow_unused = false;
    if (map[0] == '[') {
        const char *label = map + 1;
        o->maps = GrowArray(o->maps, &o->map_count, o->map_count + 1);
        StreamMap &entry = o->maps[o->map_count - 1];
        // For "[out]" this stores an allocated "out". Whether a graph has such an output is
        // checked only when the output file is opened.
        entry.graph_label = av_get_token(&label, "]");
        if (!entry.graph_label) {
            av_log(nullptr, AV_LOG_ERROR, "Invalid output link label: %s.\n", map);
            outputs_fatal_exit();
        }
        matched = true;
    } else {
        // A trailing '?' makes the map optional: "0:a?" is read as "0:a", and no match then gives
        // just a verbose message.
        if (char *question = std::strchr(map, '?')) {
            *question = 0;
            allow_unused = true;
        }
        char *rest = nullptr;
        const int file_index = int(std::strtol(map, &rest, 0));
        if (file_index < 0 || size_t(file_index) >= run.InputFiles.size()) {
            av_log(nullptr, AV_LOG_FATAL, "Invalid input file index: %d.\n", file_index);
            outputs_fatal_exit();
        }
        // "0:v:1" splits into file 0 and the specifier "v:1".
        const char *specifier = *rest == ':' ? rest + 1 : rest;
        const InputFile *file = run.InputFiles[file_index].get();
        AVFormatContext *ic = file->demuxer.get();

        if (negative) {
            // Every earlier entry counts as examined, matching or not.
            for (int j = 0; j < o->map_count; j++) {
                StreamMap &entry = o->maps[j];
                matched = true;
                if (entry.graph_label || entry.input_file != file_index) continue;
                const int match = avformat_match_stream_specifier(ic, ic->streams[entry.input_stream], specifier);
                if (match < 0) av_log(ic, AV_LOG_ERROR, "Invalid stream specifier: %s.\n", specifier);
                // A negative map acts only on entries already present, so order counts: "-map 0
                // -map -0:a" takes everything but audio, while "-map -0:a" as the first map has
                // nothing to act on and counts as unmatched.
                if (match > 0) entry.disabled = 1;
            }
        } else {
            for (int i = 0; i < file->stream_count; i++) {
                const int match = avformat_match_stream_specifier(ic, ic->streams[i], specifier);
                if (match < 0) av_log(ic, AV_LOG_ERROR, "Invalid stream specifier: %s.\n", specifier);
                if (match <= 0) continue;
                // One entry is made for each matching stream, so "0:a" on a file with two audio
                // streams adds two. The array may move when it grows, which is why the reference
                // is taken afterwards.
                o->maps = GrowArray(o->maps, &o->map_count, o->map_count + 1);
                StreamMap &entry = o->maps[o->map_count - 1];
                entry.input_file = file_index;
                entry.input_stream = i;
                // Without a sync part the stream is its own sync reference.
                entry.sync_file = sync_file < 0 ? file_index : sync_file;
                entry.sync_stream = sync_file < 0 ? i : sync_stream;
                matched = true;
            }
        }
    }

    if (!matched) {
        if (allow_unused) {
            av_log(nullptr, AV_LOG_VERBOSE, "Stream map '%s' matches no streams; ignoring.\n", arg);
        } else {
            av_log(nullptr, AV_LOG_FATAL,
                   "Stream map '%s' matches no streams.\nTo ignore this, add a trailing '?' to the map.\n", arg);
            outputs_fatal_exit();
        }
    }
    return 0;
}

int ParseMapChannelOption(EngineRunState &run, FileOptions *o, const char *, const char *arg)
{
    o->channel_maps = GrowArray(o->channel_maps, &o->channel_map_count, o->channel_map_count + 1);
    ChannelMap *m = &o->channel_maps[o->channel_map_count - 1];

    // The muted-channel form is tried first: "-1" gives n = 1 and "-1:0.1" gives n = 3. A normal
    // "0.1.2" also gives n = 1 here, but with channel 0, so it goes on to the second scan, which
    // overwrites these fields.
    int n = std::sscanf(arg, "%d:%d.%d", &m->channel, &m->output_file, &m->output_stream);
    if ((n == 1 || n == 3) && m->channel == -1) {
        m->input_file = m->input_stream = -1;
        if (n == 1) m->output_file = m->output_stream = -1;
        return 0;
    }

    // "0.1.2" fills three fields and "0.1.2:0.3" all five; any other count is a syntax error. An
    // output of -1 means that none was named.
    n = std::sscanf(arg, "%d.%d.%d:%d.%d", &m->input_file, &m->input_stream, &m->channel, &m->output_file,
                    &m->output_stream);
    if (n != 3 && n != 5) {
        av_log(nullptr, AV_LOG_FATAL, "Syntax error, mapchan usage: [file.stream.channel|-1][:syncfile:syncstream]\n");
        outputs_fatal_exit();
    }
    if (n != 5) m->output_file = m->output_stream = -1;

    // The file index must be checked before the stream index, and that before the channel, since
    // each step uses the previous value as an index. Input files therefore have to be open when
    // this option is handled.
    if (m->input_file < 0 || size_t(m->input_file) >= run.InputFiles.size()) {
        av_log(nullptr, AV_LOG_FATAL, "mapchan: invalid input file index: %d\n", m->input_file);
        outputs_fatal_exit();
    }
    const InputFile *file = run.InputFiles[m->input_file].get();
    if (m->input_stream < 0 || m->input_stream >= file->stream_count) {
        av_log(nullptr, AV_LOG_FATAL, "mapchan: invalid input file stream index #%d.%d\n", m->input_file,
               m->input_stream);
        outputs_fatal_exit();
    }
    const AVStream *st = run.InputStreams[file->first_stream + m->input_stream]->stream;
    if (st->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) {
        av_log(nullptr, AV_LOG_FATAL, "mapchan: stream #%d.%d is not an audio stream.\n", m->input_file,
               m->input_stream);
        outputs_fatal_exit();
    }
    // Channels count from 0, so a stereo stream accepts 0 and 1.
    if (m->channel < 0 || m->channel >= st->codecpar->ch_layout.nb_channels) {
        av_log(nullptr, AV_LOG_FATAL, "mapchan: invalid audio channel #%d.%d.%d\n", m->input_file, m->input_stream,
               m->channel);
        outputs_fatal_exit();
    }
    return 0;
}

int SdpFileOption(EngineRunState &run, FileOptions *, const char *, const char *arg)
{
    // Keeps its own copy of the name; if the option is given again, the earlier name is freed and
    // the last one holds.
    run.SdpFileName.reset(av_strdup(arg));
    return 0;
}
