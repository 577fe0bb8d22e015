// Filter graphs: simple graphs (one decoded input stream to one encoded
// output stream) and complex graphs (-filter_complex), their binding to
// input and output streams, and their (re)configuration with buffer sources
// in front of every input pad and buffer sinks behind every output pad.
#include "engine/stages.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {

// Text sizes of the graph's descriptions: longer texts are cut.
constexpr size_t kNameSize = 256;    // filter instance names
constexpr size_t kArgsSize = 256;    // scale, audio format and padding arguments
constexpr size_t kOptionsSize = 512; // option strings of the graph
constexpr size_t kAngleSize = 64;    // rotation angle expression
constexpr size_t kPanArgsMax = 8192; // -map_channel pan arguments

// printf into a text of at most limit - 1 bytes (cut like snprintf).
std::string filters_format(size_t limit, const char *format, ...) __attribute__((format(printf, 2, 3)));
// limit counts the terminator, as in snprintf, so the result holds at most limit - 1 characters.
// It must be at least 1.
std::string filters_format(size_t limit, const char *format, ...)
{
    std::string text(limit, '\0');
    va_list args;
    va_start(args, format);
    const int written = vsnprintf(text.data(), limit, format, args);
    va_end(args);
    // vsnprintf returns the length the full text would have had. With a limit of 8 and a
    // 12-character result, 7 characters are kept; a formatting error gives an empty string.
    text.resize(written < 0 ? 0 : std::min(static_cast<size_t>(written), limit - 1));
    return text;
}

// Appends piece to text without letting text grow past limit - 1 bytes.
void filters_append(std::string &text, size_t limit, const std::string &piece)
{
    // Also guards the subtraction below, which is unsigned and would wrap to a huge count if text
    // were already longer than the limit.
    if (text.size() + 1 >= limit) return;
    text.append(piece, 0, limit - 1 - text.size());
}

// "key=value:key=value" of a dictionary, cut at limit - 1 bytes.
std::string filters_join_options(const AVDictionary *dict, size_t limit)
{
    std::string text;
    const AVDictionaryEntry *e = nullptr;
    // An empty key with the ignore-suffix flag matches each entry in turn; passing the previous
    // entry back in continues the walk. A null dictionary yields no entries.
    while ((e = av_dict_get(dict, "", e, AV_DICT_IGNORE_SUFFIX))) {
        filters_append(text, limit, std::string(e->key) + "=" + e->value + ":");
    }
    // Each entry is written with a colon behind it, so the last one is taken off. A text that was
    // cut inside an entry has no such colon and stays as it is.
    if (!text.empty() && text.back() == ':') text.pop_back();
    return text;
}

// The filter kind owning a pad, with ":pad" when the filter has several
// pads on that side.
std::string filters_describe_pad(const AVFilterInOut *pad, bool input)
{
    const AVFilterContext *ctx = pad->filter_ctx;
    const AVFilterPad *pads = input ? ctx->input_pads : ctx->output_pads;
    const unsigned count = input ? ctx->nb_inputs : ctx->nb_outputs;
    std::string name = ctx->filter->name;
    // A filter with a single pad on this side is named clearly enough by its kind. With several,
    // the pad name tells them apart, as in "overlay:main".
    if (count > 1) {
        name += ':';
        const char *pad_name = avfilter_pad_get_name(pads, pad->pad_idx);
        if (pad_name) name += pad_name;
    }
    return name;
}

// Creates a filter of kind `kind` named `name` in last's graph, links it
// behind last/pad and makes it the new last filter with pad 0.
int filters_link_new(AVFilterContext **last, int *pad, const char *kind, const char *name, const char *args)
{
    const AVFilter *filter = avfilter_get_by_name(kind);
    if (!filter) return AVERROR_FILTER_NOT_FOUND;
    AVFilterContext *ctx = nullptr;
    int ret = avfilter_graph_create_filter(&ctx, filter, name, args, nullptr, (*last)->graph);
    // On each failure last and pad keep their old values. A filter that was created but not linked
    // belongs to the graph and is freed with it.
    if (ret < 0) return ret;
    ret = avfilter_link(*last, static_cast<unsigned>(*pad), ctx, 0);
    if (ret < 0) return ret;
    *last = ctx;
    *pad = 0;
    return 0;
}

// The trim offset of input file f: with -copyts its -ss and (unless
// -start_at_zero) the demuxer's start time, else 0.
int64_t filters_input_ts_offset(EngineRunState &run, const InputFile &f)
{
    if (!run.Settings.copy_ts) return 0;
    // A seek to 10 s in a file that starts at 1.4 s gives 11.4 s, the position of the seek target
    // on the file's own timestamps, which -copyts keeps.
    int64_t offset = f.seek_start == AV_NOPTS_VALUE ? 0 : f.seek_start;
    if (!run.Settings.start_at_zero && f.demuxer && f.demuxer->start_time != AV_NOPTS_VALUE) {
        offset = LimitAdd(offset, f.demuxer->start_time);
    }
    return offset;
}

} // namespace

// ---------------------------------------------------------------------------
// Graph records
// ---------------------------------------------------------------------------

FilterGraph *CreateSimpleGraph(EngineRunState &run, InputStream *ist, OutputStream *ost)
{
    // Sets no description, and that absence is what BuildFilterGraph later reads as "simple": it
    // then takes the filter text from the output stream fed by outputs[0].
    FilterGraph *fg = NewFilterGraphRecord(run);
    FilterOutput *output = NewFilterOutputRecord(*fg);
    output->feeds = ost;
    if (ost->stream) output->media_type = ost->stream->codecpar->codec_type;
    // Graph record and streams point at each other, so the output stream can find its sink and the
    // decoder can find the sources it must feed. The graph owns the pad records; the streams hold
    // plain pointers.
    ost->filter_output = output;

    FilterInput *input = NewFilterInputRecord(*fg);
    input->fed_by = ist;
    GrowList(ist->filter_inputs) = input;
    return fg;
}

// Parses each complex description once to learn its pads, before any real graph exists. Inputs are
// bound to streams at once, while outputs are stored with their label and type until an output
// stream claims them. Graphs without a description are skipped.
int InitComplexGraphs(EngineRunState &run)
{
    for (const std::unique_ptr<FilterGraph> &fg_ptr : run.FilterGraphs) {
        FilterGraph *fg = fg_ptr.get();
        if (!fg || !fg->description) continue;
        // A throw-away graph: only the pads of the description are kept.
        FilterGraphPtr graph(avfilter_graph_alloc());
        if (!graph) return AVERROR(ENOMEM);
        AVFilterInOut *inputs = nullptr, *outputs = nullptr;
        const int ret = avfilter_graph_parse2(graph.get(), fg->description->c_str(), &inputs, &outputs);
        // Wrapped before ret is looked at, so both lists are freed on each way out.
        FilterInOutPtr input_list(inputs), output_list(outputs);
        if (ret < 0) return ret;

        // Reads the pads' filter contexts, which live in the throw-away graph, so the binding must
        // happen before that graph goes out of scope at the end of this round.
        for (AVFilterInOut *cur = inputs; cur; cur = cur->next) BindGraphInput(run, fg, cur);

        // The list is taken apart here, and each node passes to an output record of its own, so
        // the list wrapper has to give up ownership first.
        AVFilterInOut *cur = output_list.release();
        while (cur) {
            AVFilterInOut *next = cur->next;
            // Freeing a node frees everything chained behind it. Without this cut the first record
            // would own the nodes of all the later ones as well; next was saved a line earlier to
            // carry on the walk.
            cur->next = nullptr;
            FilterInOutPtr pad(cur);
            FilterOutput *output = NewFilterOutputRecord(*fg);
            // Must be read before the filter context is cleared below.
            output->media_type = avfilter_pad_get_type(cur->filter_ctx->output_pads, cur->pad_idx);
            // The filter belongs to the throw-away graph: only the label
            // lives on.
            cur->filter_ctx = nullptr;
            output->pending_pad = std::move(pad);
            cur = next;
        }
    }
    return 0;
}

// Chooses the input stream for one open input pad and ties the two together. A labelled pad names
// its file and stream; an unlabelled one takes the first unused stream of the right type. Failing
// to find one ends the run through ExitEngine, so the code after the choice can rely on ist.
void BindGraphInput(EngineRunState &run, FilterGraph *fg, AVFilterInOut *in)
{
    const AVMediaType type = avfilter_pad_get_type(in->filter_ctx->input_pads, in->pad_idx);
    if (type != AVMEDIA_TYPE_VIDEO && type != AVMEDIA_TYPE_AUDIO) {
        av_log(nullptr, AV_LOG_FATAL, "Only video and audio filters supported currently.\n");
        ExitEngine(1);
    }

    InputStream *ist = nullptr;
    if (in->name) {
        char *rest = nullptr;
        // The label "0:a:1" gives file 0 and leaves ":a:1" in rest; after the colon is skipped,
        // the specifier is "a:1". An empty specifier matches any stream, so "0" alone takes the
        // first one of a fitting type.
        const long file_index = std::strtol(in->name, &rest, 0);
        if (file_index < 0 || file_index >= static_cast<long>(run.InputFiles.size())) {
            av_log(nullptr, AV_LOG_FATAL, "Invalid file index %ld in filtergraph description %s.\n", file_index,
                   fg->description ? fg->description->c_str() : "");
            ExitEngine(1);
        }
        const char *specifier = *rest == ':' ? rest + 1 : rest;
        const InputFile &f = *run.InputFiles[file_index];
        AVFormatContext *s = f.demuxer.get();
        // A demuxer can discover further streams while reading. The smaller count keeps the loop
        // to streams that have a record in InputStreams.
        const unsigned count = std::min<unsigned>(s->nb_streams, static_cast<unsigned>(f.stream_count));
        for (unsigned i = 0; i < count; i++) {
            const AVMediaType stream_type = s->streams[i]->codecpar->codec_type;
            // Subtitle streams may feed a video pad, because ConfigureVideoInput gives them a
            // canvas to be drawn on. Other type mismatches are passed over before the specifier is
            // tried.
            if (stream_type != type && !(stream_type == AVMEDIA_TYPE_SUBTITLE && type == AVMEDIA_TYPE_VIDEO)) {
                continue;
            }
            const int match = avformat_match_stream_specifier(s, s->streams[i], specifier);
            if (match < 0) av_log(s, AV_LOG_ERROR, "Invalid stream specifier: %s.\n", specifier);
            // 1 is a match, 0 none and a negative value a malformed specifier, which is logged
            // while the search goes on. The first match wins.
            if (match == 1) {
                ist = run.InputStreams[f.first_stream + i].get();
                break;
            }
        }
        if (!ist) {
            av_log(nullptr, AV_LOG_FATAL, "Stream specifier '%s' in filtergraph description %s matches no streams.\n",
                   specifier, fg->description ? fg->description->c_str() : "");
            ExitEngine(1);
        }
    } else {
        for (const std::unique_ptr<InputStream> &candidate : run.InputStreams) {
            // The discarded flag means that nothing uses the stream yet. As it is cleared below,
            // two unlabelled video pads get two different streams.
            if (candidate && candidate->decoder_ctx && candidate->decoder_ctx->codec_type == type &&
                candidate->discarded) {
                ist = candidate.get();
                break;
            }
        }
        if (!ist) {
            av_log(nullptr, AV_LOG_FATAL, "Cannot find a matching stream for unlabeled input pad %d on filter %s\n",
                   in->pad_idx, in->filter_ctx->name);
            ExitEngine(1);
        }
    }

    ist->discarded = 0;
    // Added to the existing reasons rather than assigned, so a stream that is also decoded for an
    // output of its own keeps that reason.
    ist->decode_for |= DECODE_FOR_FILTER;
    // Lifts the demuxer's own discard setting; otherwise the stream's packets might not be
    // delivered and the pad would starve.
    ist->stream->discard = AVDISCARD_NONE;
    FilterInput *input = NewFilterInputRecord(*fg);
    input->fed_by = ist;
    GrowList(ist->filter_inputs) = input;
}

// Builds the graphs that have none yet and leaves finished ones alone, so calling it again does
// not rebuild them. The first failure stops the loop and is returned.
int ConfigureComplexGraphs(EngineRunState &run)
{
    for (const std::unique_ptr<FilterGraph> &fg : run.FilterGraphs) {
        if (!fg || fg->graph) continue;
        const int ret = ConfigureFilterGraph(run, fg.get());
        if (ret < 0) return ret;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Configuration
// ---------------------------------------------------------------------------

namespace {

// Builds fg's graph from its text: allocate, set graph options, parse, attach a source to each
// open input and a sink to each open output, then let the library check and negotiate formats. It
// serves first configuration and reconfiguration alike, and a failure can leave a partly built
// graph in fg.
int BuildFilterGraph(EngineRunState &run, FilterGraph *fg)
{
    const bool simple = !fg->description;
    OutputStream *simple_ost = simple && !fg->outputs.empty() ? fg->outputs[0]->feeds : nullptr;
    // A simple graph takes its text from the output stream it feeds, so without that stream or its
    // text there is nothing to parse.
    if (simple && (!simple_ost || !simple_ost->filter_desc)) return AVERROR(EINVAL);
    const std::string text = simple ? *simple_ost->filter_desc : *fg->description;

    // Frees the old graph before a new one is allocated, so the two do not exist side by side. The
    // old filters go with it, which leaves the source and sink pointers in the pad records stale
    // until the pad functions below set them again.
    fg->graph.reset();
    fg->graph.reset(avfilter_graph_alloc());
    if (!fg->graph) return AVERROR(ENOMEM);
    AVFilterGraph *graph = fg->graph.get();

    if (simple) {
        const std::string scaler = filters_join_options(simple_ost->scaler_options.get(), kOptionsSize);
        if (!scaler.empty()) {
            // The graph frees this string with the library's own allocator, so it has to come from
            // av_strdup. It applies to scalers that the library inserts by itself to convert
            // formats.
            graph->scale_sws_opts = av_strdup(scaler.c_str());
            if (!graph->scale_sws_opts) return AVERROR(ENOMEM);
        }
        const std::string resampler = filters_join_options(simple_ost->resampler_options.get(), kOptionsSize);
        if (!resampler.empty()) av_opt_set(graph, "aresample_swr_opts", resampler.c_str(), 0);
        // resample_options has no destination in a graph; the -resample
        // group never collects any entries.
        // Its slice threads (the scaler's): "-filter_threads" when given,
        // else the encoder's thread count.
        const AVDictionaryEntry *threads = av_dict_get(simple_ost->encoder_options.get(), "threads", nullptr, 0);
        // A negative setting means the option was not given. The thread count must be in place
        // before parsing, since the graph sets up its threads when its first filter is created.
        if (run.Settings.filter_threads >= 0) {
            av_opt_set_int(graph, "threads", run.Settings.filter_threads, 0);
        } else if (threads) {
            av_opt_set(graph, "threads", threads->value, 0);
        }
    }

    AVFilterInOut *raw_inputs = nullptr, *raw_outputs = nullptr;
    int ret = avfilter_graph_parse2(graph, text.c_str(), &raw_inputs, &raw_outputs);
    // The wrappers own the lists from here on, also when parsing failed; the raw pointers are kept
    // just for walking them.
    FilterInOutPtr inputs(raw_inputs), outputs(raw_outputs);
    if (ret < 0) return ret;

    // A simple graph joins one decoder to one encoder, so the text has to leave exactly one pad
    // open on each side. A source-only text such as "testsrc" has no input and is turned down
    // here.
    if (simple && (!raw_inputs || raw_inputs->next || !raw_outputs || raw_outputs->next)) {
        auto count = [](const AVFilterInOut *list) { return !list ? "0" : list->next ? ">1" : "1"; };
        av_log(nullptr, AV_LOG_ERROR,
               "Simple filtergraph '%s' was expected to have exactly 1 input and 1 output. However, it had %s "
               "input(s) and %s output(s). Please adjust, or use a complex filtergraph (-filter_complex) "
               "instead.\n",
               text.c_str(), count(raw_inputs), count(raw_outputs));
        return AVERROR(EINVAL);
    }

    size_t i = 0;
    for (AVFilterInOut *cur = raw_inputs; cur; cur = cur->next, i++) {
        // A complex graph parses into the pads it had when it was prepared;
        // anything else is a description that changed under us.
        if (i >= fg->inputs.size()) return AVERROR(EINVAL);
        // Pads and records are matched by position. InitComplexGraphs created the records from the
        // same text in the same order, so the i-th open pad belongs to the i-th record.
        ret = ConfigureInputPad(run, fg, fg->inputs[i].get(), cur);
        if (ret < 0) return ret;
    }
    // The pads are linked now and their list entries are no longer needed.
    inputs.reset();

    i = 0;
    for (AVFilterInOut *cur = raw_outputs; cur; cur = cur->next, i++) {
        if (i >= fg->outputs.size()) return AVERROR(EINVAL);
        ret = ConfigureOutputPad(run, fg, fg->outputs[i].get(), cur);
        if (ret < 0) return ret;
    }
    outputs.reset();

    // Checks that each pad is linked and settles formats, sizes and rates between neighbours.
    // Values such as the sinks' formats are valid after this call and not before.
    ret = avfilter_graph_config(graph, nullptr);
    if (ret < 0) return ret;

    // Read by ConfigureAudioInput, which treats the first configuration differently from later
    // ones.
    fg->configured_once = 1;
    for (const std::unique_ptr<FilterOutput> &output : fg->outputs) {
        const OutputStream *ost = output->feeds;
        // Audio encoders without the variable-size capability need frames of exactly frame_size
        // samples. With 1024 there, the sink regroups whatever the filters produce into frames of
        // 1024. This has to follow the configuration above, which sets up the sink's input link.
        if (ost && ost->encoder && ost->encoder_ctx && output->sink && ost->encoder->type == AVMEDIA_TYPE_AUDIO &&
            !(ost->encoder->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE)) {
            av_buffersink_set_frame_size(output->sink, static_cast<unsigned>(ost->encoder_ctx->frame_size));
        }
    }
    return 0;
}

} // namespace

// Wraps BuildFilterGraph so that its many error returns are recorded in one place as failures of
// the filter stage. The code is passed on unchanged.
int ConfigureFilterGraph(EngineRunState &run, FilterGraph *fg)
{
    const int ret = BuildFilterGraph(run, fg);
    if (ret < 0) RecordFailure(run, EngineStage::Filter, ret, {});
    return ret;
}

// Checks that the stream behind the pad can be decoded, then passes on to the video or audio
// version by the type of the pad, not of the stream. That is how a subtitle stream bound to a
// video pad ends up in the video version.
int ConfigureInputPad(EngineRunState &run, FilterGraph *fg, FilterInput *ifilter, AVFilterInOut *in)
{
    ifilter->name = filters_describe_pad(in, true);
    const InputStream *ist = ifilter->fed_by;
    if (!ist->decoder) {
        av_log(nullptr, AV_LOG_ERROR, "No decoder for stream #%d:%d, filtering impossible\n", ist->file_number,
               ist->stream->index);
        return AVERROR_DECODER_NOT_FOUND;
    }
    switch (avfilter_pad_get_type(in->filter_ctx->input_pads, in->pad_idx)) {
    case AVMEDIA_TYPE_VIDEO:
        return ConfigureVideoInput(run, fg, ifilter, in);
    case AVMEDIA_TYPE_AUDIO:
        return ConfigureAudioInput(run, fg, ifilter, in);
    default:
        std::abort(); // BindGraphInput admits video and audio pads only
    }
}

// Counterpart of ConfigureInputPad for the end of the graph. An output that no output stream has
// claimed by now ends the run, because its frames would have nowhere to go.
int ConfigureOutputPad(EngineRunState &run, FilterGraph *fg, FilterOutput *ofilter, AVFilterInOut *out)
{
    ofilter->name = filters_describe_pad(out, false);
    if (!ofilter->feeds) {
        av_log(nullptr, AV_LOG_FATAL, "Filter %s has a unconnected output\n", ofilter->name.c_str());
        ExitEngine(1);
    }
    switch (avfilter_pad_get_type(out->filter_ctx->output_pads, out->pad_idx)) {
    case AVMEDIA_TYPE_VIDEO:
        return ConfigureVideoOutput(run, fg, ofilter, out);
    case AVMEDIA_TYPE_AUDIO:
        return ConfigureAudioOutput(run, fg, ofilter, out);
    default:
        std::abort(); // output streams are created for video and audio pads only
    }
}

// Ends an input's chain: the trim that an accurate -ss and -t ask for,
// then the link into the graph's input pad.
static int TrimAndLinkInput(EngineRunState &run, const InputStream *ist, const InputFile &f, AVFilterContext *last,
                            int pad, const AVFilterInOut *in)
{
    const int64_t offset = filters_input_ts_offset(run, f);
    const std::string trim =
        filters_format(kNameSize, "trim for input stream %d:%d", ist->file_number, ist->stream->index);
    // A start is trimmed just when -ss was given with accurate seeking: the demuxer can land on an
    // earlier keyframe, and the frames before the wanted point are dropped here. Otherwise
    // AV_NOPTS_VALUE asks for no start. The offset is 0 without -copyts.
    const int ret =
        InsertTrim(&last, &pad, f.seek_start == AV_NOPTS_VALUE || !f.accurate_seek ? AV_NOPTS_VALUE : offset,
                   f.read_duration, trim.c_str());
    if (ret < 0) return ret;
    // The open pad may be on any filter of the parsed text, hence its own index rather than pad 0.
    return avfilter_link(last, static_cast<unsigned>(pad), in->filter_ctx, static_cast<unsigned>(in->pad_idx));
}

// Puts a buffer source in front of the pad and chains behind it, in this order, rotation, forced
// frame rate, deinterlacing and trim. last and pad name the open end of the chain; each inserted
// filter moves them on.
int ConfigureVideoInput(EngineRunState &run, FilterGraph *fg, FilterInput *ifilter, AVFilterInOut *in)
{
    InputStream *ist = ifilter->fed_by;
    const InputFile &f = *run.InputFiles[ist->file_number];
    AVCodecContext *dec = ist->decoder_ctx.get();
    if (dec->codec_type == AVMEDIA_TYPE_AUDIO) {
        av_log(nullptr, AV_LOG_ERROR, "Cannot connect video filter to audio input\n");
        return AVERROR(EINVAL);
    }

    const bool forced = ist->forced_rate.num && ist->forced_rate.den;
    // With a forced rate the time base is one frame long: 25/1 gives 1/25. That fits the setpts
    // filter below, which numbers the frames 0, 1, 2 and so on.
    const AVRational tb = forced ? av_inv_q(ist->forced_rate) : ist->stream->time_base;
    const AVRational fr = forced ? ist->forced_rate : av_guess_frame_rate(f.demuxer.get(), ist->stream, nullptr);

    // Has to come before the source arguments are formatted, because it fills in the width, height
    // and pixel format that they are made from.
    if (dec->codec_type == AVMEDIA_TYPE_SUBTITLE) {
        const int ret = PrepareSubtitleCanvas(run, ist);
        if (ret < 0) return ret;
    }

    // The container's aspect ratio wins over the decoder's when it is set. 0/1 is the library's
    // way to say "unknown", and a zero denominator is replaced by it.
    AVRational sar = ist->stream->sample_aspect_ratio.num ? ist->stream->sample_aspect_ratio : dec->sample_aspect_ratio;
    if (!sar.den) sar = AVRational{0, 1};

    // The buffer source takes no scaler flags: the graph's scaler option
    // string (scale_sws_opts) drives every scaler the graph inserts.
    std::string args =
        filters_format(kArgsSize, "video_size=%dx%d:pix_fmt=%d:time_base=%d/%d:pixel_aspect=%d/%d", ist->last_width,
                       ist->last_height, ist->last_pix_fmt, tb.num, tb.den, sar.num, sar.den);
    // The rate is optional for the source and is left out when it could not be guessed.
    if (fr.num && fr.den)
        filters_append(args, kArgsSize, filters_format(kArgsSize, ":frame_rate=%d/%d", fr.num, fr.den));

    const std::string name = filters_format(kNameSize, "graph %d input from stream %d:%d", fg->graph_index,
                                            ist->file_number, ist->stream->index);
    int ret = avfilter_graph_create_filter(&ifilter->source, avfilter_get_by_name("buffer"), name.c_str(), args.c_str(),
                                           nullptr, fg->graph.get());
    if (ret < 0) return ret;
    AVFilterContext *last = ifilter->source;
    int pad = 0;

    if (ist->autorotate) {
        // Angles within one degree of a quarter turn use the exact filters, so 89.5 counts as 90.
        // Two flips make a half turn. Other angles above one degree go through the general rotate
        // filter, and anything smaller is left alone.
        const double theta = StreamRotationAngle(ist->stream);
        if (std::fabs(theta - 90) < 1.0) {
            ret = InsertFilter(&last, &pad, "transpose", "clock");
        } else if (std::fabs(theta - 180) < 1.0) {
            ret = InsertFilter(&last, &pad, "hflip", nullptr);
            if (ret >= 0) ret = InsertFilter(&last, &pad, "vflip", nullptr);
        } else if (std::fabs(theta - 270) < 1.0) {
            ret = InsertFilter(&last, &pad, "transpose", "cclock");
        } else if (std::fabs(theta) > 1.0) {
            // The rotate filter expects radians, and the conversion is left to its own expression
            // parser.
            const std::string angle = filters_format(kAngleSize, "%f*PI/180", theta);
            ret = InsertFilter(&last, &pad, "rotate", angle.c_str());
        }
        if (ret < 0) return ret;
    }

    if (forced) {
        const std::string cfr =
            filters_format(kNameSize, "force CFR for input from stream %d:%d", ist->file_number, ist->stream->index);
        // "N" replaces each timestamp by the frame's number, which discards the original timing
        // and spaces the frames evenly at the forced rate.
        ret = filters_link_new(&last, &pad, "setpts", cfr.c_str(), "N");
        if (ret < 0) return ret;
    }

    if (run.Settings.do_deinterlace) {
        const std::string yadif =
            filters_format(kNameSize, "deinterlace input from stream %d:%d", ist->file_number, ist->stream->index);
        // The empty argument string leaves the deinterlacer at its default mode.
        ret = filters_link_new(&last, &pad, "yadif", yadif.c_str(), "");
        if (ret < 0) return ret;
    }

    return TrimAndLinkInput(run, ist, f, last, pad, in);
}

// Audio counterpart of ConfigureVideoInput: a source described by the decoded format, then
// optional resampling for -async, optional volume for -vol and the trim. Unlike the video version
// it accepts no other stream type.
int ConfigureAudioInput(EngineRunState &run, FilterGraph *fg, FilterInput *ifilter, AVFilterInOut *in)
{
    InputStream *ist = ifilter->fed_by;
    const InputFile &f = *run.InputFiles[ist->file_number];
    AVCodecContext *dec = ist->decoder_ctx.get();
    if (dec->codec_type != AVMEDIA_TYPE_AUDIO) {
        av_log(nullptr, AV_LOG_ERROR, "Cannot connect audio filter to non audio input\n");
        return AVERROR(EINVAL);
    }

    // The parameters of the last decoded frame (those of the stream until
    // one is decoded): these decoders update their context's rate and
    // format only after handing out a frame that changed them.
    const char *format_name = av_get_sample_fmt_name(static_cast<AVSampleFormat>(ist->last_sample_fmt));
    const AVChannelLayout &layout = ist->last_channel_layout.layout;
    // A time base of one over the sample rate makes timestamps count samples: at 48000 Hz, a
    // timestamp of 96000 is 2 s.
    std::string args = filters_format(kArgsSize, "time_base=%d/%d:sample_rate=%d:sample_fmt=%s", 1,
                                      ist->last_sample_rate, ist->last_sample_rate, format_name ? format_name : "none");
    // A layout without known speaker positions cannot be written as a layout name, so the source
    // is told the number of channels alone.
    if (layout.order != AV_CHANNEL_ORDER_UNSPEC) {
        filters_append(args, kArgsSize, ":channel_layout=" + ChannelLayoutText(layout));
    } else {
        filters_append(args, kArgsSize, filters_format(kArgsSize, ":channels=%d", ist->last_channels));
    }

    const std::string name = filters_format(kNameSize, "graph %d input from stream %d:%d", fg->graph_index,
                                            ist->file_number, ist->stream->index);
    int ret = avfilter_graph_create_filter(&ifilter->source, avfilter_get_by_name("abuffer"), name.c_str(),
                                           args.c_str(), nullptr, fg->graph.get());
    if (ret < 0) return ret;
    AVFilterContext *last = ifilter->source;
    int pad = 0;

    // Captures last and pad by reference, so each call extends the chain at its current end.
    auto insert_forwarded = [&](const char *kind, const std::string &filter_args) {
        const std::string forwarded = filters_format(kNameSize, "graph %d %s for input stream %d:%d", fg->graph_index,
                                                     kind, ist->file_number, ist->stream->index);
        return filters_link_new(&last, &pad, kind, forwarded.c_str(), filter_args.c_str());
    };

    if (run.Settings.audio_sync_method > 0) {
        std::string resample = filters_format(kArgsSize, "async=%d", run.Settings.audio_sync_method);
        // Compared in the setting's own single precision, as it was stored.
        if (run.Settings.audio_drift_threshold != 0.1f) {
            filters_append(resample, kArgsSize,
                           filters_format(kArgsSize, ":min_hard_comp=%f", run.Settings.audio_drift_threshold));
        }
        // first_pts=0 makes the resampler fill or cut the start so that audio begins at zero. On a
        // rebuild in the middle of a stream this would insert silence for the time already played,
        // so it is limited to the first configuration.
        if (!fg->configured_once) filters_append(resample, kArgsSize, ":first_pts=0");
        av_log(nullptr, AV_LOG_INFO, "-async is forwarded to lavfi similarly to -af aresample=%s.\n", resample.c_str());
        ret = insert_forwarded("aresample", resample);
        if (ret < 0) return ret;
    }

    // 256 stands for unchanged volume, so a setting of 512 is passed on as 2.000000 and 128 as
    // 0.500000.
    if (run.Settings.audio_volume != 256) {
        av_log(nullptr, AV_LOG_WARNING, "-vol has been deprecated. Use the volume audio filter instead.\n");
        const std::string volume = filters_format(kArgsSize, "%f", run.Settings.audio_volume / 256.0);
        av_log(nullptr, AV_LOG_INFO, "-vol is forwarded to lavfi similarly to -af volume=%s.\n", volume.c_str());
        ret = insert_forwarded("volume", volume);
        if (ret < 0) return ret;
    }

    return TrimAndLinkInput(run, ist, f, last, pad, in);
}

// Creates the sink first, then chains scaling, pixel format and trim behind the graph's open pad,
// and links the end to the sink last. The later steps see the picture as the encoder will get it.
int ConfigureVideoOutput(EngineRunState &run, FilterGraph *fg, FilterOutput *ofilter, AVFilterInOut *out)
{
    OutputStream *ost = ofilter->feeds;
    const OutputFile &of = *run.OutputFiles[ost->file_number];
    AVFilterContext *last = out->filter_ctx;
    int pad = out->pad_idx;

    const std::string name = filters_format(kNameSize, "output stream %d:%d", ost->file_number, ost->stream_index);
    int ret = avfilter_graph_create_filter(&ofilter->sink, avfilter_get_by_name("buffersink"), name.c_str(), nullptr,
                                           nullptr, fg->graph.get());
    if (ret < 0) return ret;

    const AVCodecContext *enc = ost->encoder_ctx.get();
    // One given dimension is enough. The scale filter reads a zero as "same as the input", so 1280
    // and 0 give "1280:0".
    if (enc && (enc->width || enc->height)) {
        std::string args = filters_format(kArgsSize, "%d:%d", enc->width, enc->height);
        const AVDictionaryEntry *e = nullptr;
        // The stream's scaler options are appended as further arguments, for example
        // "1280:720:flags=bicubic". They are given to this scaler directly, as scale_sws_opts is
        // meant for the inserted ones.
        while ((e = av_dict_get(ost->scaler_options.get(), "", e, AV_DICT_IGNORE_SUFFIX))) {
            filters_append(args, kArgsSize, std::string(":") + e->key + "=" + e->value);
        }
        const std::string scaler =
            filters_format(kNameSize, "scaler for output stream %d:%d", ost->file_number, ost->stream_index);
        ret = filters_link_new(&last, &pad, "scale", scaler.c_str(), args.c_str());
        if (ret < 0) return ret;
    }

    // An empty optional means that there is no list to enforce, and then no format filter is
    // inserted.
    if (const std::optional<std::string> formats = AllowedPixelFormats(ost)) {
        const std::string format =
            filters_format(kNameSize, "pixel format for output stream %d:%d", ost->file_number, ost->stream_index);
        ret = filters_link_new(&last, &pad, "format", format.c_str(), formats->c_str());
        if (ret < 0) return ret;
    }

    const std::string trim =
        filters_format(kNameSize, "trim for output stream %d:%d", ost->file_number, ost->stream_index);
    // Applies the output file's own start and length, separate from the limits of the input file
    // that TrimAndLinkInput has already applied.
    ret = InsertTrim(&last, &pad, of.output_start, of.duration_limit, trim.c_str());
    if (ret < 0) return ret;

    return avfilter_link(last, static_cast<unsigned>(pad), ofilter->sink, 0);
}

namespace {

// The most channels the channel-routing filter takes.
constexpr int kPanChannelsMax = 64;

// -ac with a count that has no standard layout: a layout of that many
// channels from the encoder's own list, else (an encoder that takes any
// layout) an unspecified layout of that many channels, filled with the
// input's channels in order and silence after them. An encoder that takes
// neither ends the set-up with a reason, never with another count.
int filters_link_unspecified_layout(AVFilterContext **last, int *pad, OutputStream *ost, int channels)
{
    AVCodecContext *enc = ost->encoder_ctx.get();
    const AVCodec *codec = ost->encoder;
    if (codec && codec->ch_layouts) {
        // The encoder's list ends with an entry of zero channels. The first layout with the right
        // count is copied into the encoder context and no filter is added; the copy's result
        // doubles as the return value.
        for (const AVChannelLayout *layout = codec->ch_layouts; layout->nb_channels; layout++) {
            if (layout->nb_channels == channels) return av_channel_layout_copy(&enc->ch_layout, layout);
        }
        av_log(nullptr, AV_LOG_ERROR,
               "Output stream #%d:%d: %d channels have no standard layout, and the encoder %s takes no layout of "
               "that many channels.\n",
               ost->file_number, ost->stream_index, channels, codec->name);
        return AVERROR(EINVAL);
    }
    // Reached just for encoders without a layout list. The pan filter's limit is checked here so
    // that the user gets a message naming both numbers.
    if (channels > kPanChannelsMax) {
        av_log(nullptr, AV_LOG_ERROR, "Output stream #%d:%d: %d channels are more than the %d that can be routed.\n",
               ost->file_number, ost->stream_index, channels, kPanChannelsMax);
        return AVERROR(EINVAL);
    }
    // Three channels give "3 channels|c0=c0|c1=c1|c2=c2", which routes each input channel to the
    // output channel of the same number.
    std::string args = std::to_string(channels) + " channels";
    for (int i = 0; i < channels; i++) args += filters_format(32, "|c%d=c%d", i, i);
    const std::string name =
        filters_format(kNameSize, "channels for output stream %d:%d", ost->file_number, ost->stream_index);
    return filters_link_new(last, pad, "pan", name.c_str(), args.c_str());
}

} // namespace

// Creates the sink, then adds what is needed between the open pad and it: channel mapping, a
// layout for the encoder, format limits, padding and trim. The encoder's channel layout may be
// changed on the way, so the step that reads the allowed layouts comes after it.
int ConfigureAudioOutput(EngineRunState &run, FilterGraph *fg, FilterOutput *ofilter, AVFilterInOut *out)
{
    OutputStream *ost = ofilter->feeds;
    const OutputFile &of = *run.OutputFiles[ost->file_number];
    AVFilterContext *last = out->filter_ctx;
    int pad = out->pad_idx;

    const std::string name = filters_format(kNameSize, "output stream %d:%d", ost->file_number, ost->stream_index);
    int ret = avfilter_graph_create_filter(&ofilter->sink, avfilter_get_by_name("abuffersink"), name.c_str(), nullptr,
                                           nullptr, fg->graph.get());
    if (ret < 0) return ret;
    // Lets the sink take any number of channels, including layouts without known speaker
    // positions, which it would otherwise refuse.
    ret = av_opt_set_int(ofilter->sink, "all_channel_counts", 1, AV_OPT_SEARCH_CHILDREN);
    if (ret < 0) return ret;

    // Entry i holds the input channel for output channel i. A map of {1, 0} swaps a stereo pair:
    // the default layout for two channels has mask 0x3, so the text becomes "0x3|c0=c1|c1=c0".
    if (!ost->channel_map.empty()) {
        AVChannelLayout mapped{};
        av_channel_layout_default(&mapped, static_cast<int>(ost->channel_map.size()));
        // The mask is valid just for a layout in native order. A count without such a default is
        // written as 0.
        std::string args = filters_format(kArgsSize, "0x%" PRIx64,
                                          mapped.order == AV_CHANNEL_ORDER_NATIVE ? mapped.u.mask : uint64_t{0});
        av_channel_layout_uninit(&mapped);
        for (size_t i = 0; i < ost->channel_map.size(); i++) {
            // -1 leaves the output channel out of the text, and a channel that pan has no rule for
            // is silent.
            if (ost->channel_map[i] == -1) continue;
            filters_append(args, kPanArgsMax, filters_format(64, "|c%zu=c%d", i, ost->channel_map[i]));
        }
        av_log(nullptr, AV_LOG_INFO, "-map_channel is forwarded to lavfi similarly to -af pan=%s.\n", args.c_str());
        ret = filters_link_new(&last, &pad, "pan", "pan", args.c_str());
        if (ret < 0) return ret;
    }

    AVCodecContext *enc = ost->encoder_ctx.get();
    if (enc && enc->ch_layout.nb_channels && enc->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) {
        // Saved first, because the uninit call on the next line resets the layout together with
        // its count.
        const int channels = enc->ch_layout.nb_channels;
        av_channel_layout_uninit(&enc->ch_layout);
        // Picks the usual layout for the count, such as stereo for 2. If the order is still
        // unspecified afterwards, no standard layout exists and the helper above has to find
        // another way.
        av_channel_layout_default(&enc->ch_layout, channels);
        if (enc->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) {
            ret = filters_link_unspecified_layout(&last, &pad, ost, channels);
            if (ret < 0) return ret;
        }
    }

    const std::optional<std::string> formats = AllowedSampleFormats(ost);
    const std::optional<std::string> rates = AllowedSampleRates(ost);
    const std::optional<std::string> layouts = AllowedChannelLayouts(ost);
    // One aformat filter carries whichever of the three limits exist, for example
    // "sample_fmts=fltp:sample_rates=48000:". With none of them the filter is not needed.
    if (formats || rates || layouts) {
        std::string args;
        if (formats) filters_append(args, kArgsSize, "sample_fmts=" + *formats + ":");
        if (rates) filters_append(args, kArgsSize, "sample_rates=" + *rates + ":");
        if (layouts) filters_append(args, kArgsSize, "channel_layouts=" + *layouts + ":");
        const std::string format =
            filters_format(kNameSize, "audio format for output stream %d:%d", ost->file_number, ost->stream_index);
        ret = filters_link_new(&last, &pad, "aformat", format.c_str(), args.c_str());
        if (ret < 0) return ret;
    }

    // By default apad adds silence without end, so something else has to finish the output. That
    // takes -shortest together with a video stream whose end can stop the file; without both, the
    // padding is left out.
    if (ost->apad && of.shortest) {
        bool has_video = false;
        for (unsigned i = 0; i < of.muxer->nb_streams; i++) {
            const OutputStream *other = run.OutputStreams[of.first_stream + i].get();
            if (other && other->stream && other->stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) has_video = true;
        }
        if (has_video) {
            const std::string args = filters_format(kArgsSize, "%s", ost->apad->c_str());
            av_log(nullptr, AV_LOG_INFO, "-apad is forwarded to lavfi similarly to -af apad=%s.\n", args.c_str());
            ret = filters_link_new(&last, &pad, "apad", "apad", args.c_str());
            if (ret < 0) return ret;
        }
    }

    const std::string trim =
        filters_format(kNameSize, "trim for output stream %d:%d", ost->file_number, ost->stream_index);
    // Comes after the padding, so a duration limit also bounds the added silence.
    ret = InsertTrim(&last, &pad, of.output_start, of.duration_limit, trim.c_str());
    if (ret < 0) return ret;

    return avfilter_link(last, static_cast<unsigned>(pad), ofilter->sink, 0);
}

// ---------------------------------------------------------------------------
// Inserted filters
// ---------------------------------------------------------------------------

int InsertTrim(AVFilterContext **last_filter, int *pad_index, int64_t start, int64_t duration, const char *name)
{
    // INT64_MAX means no length limit and AV_NOPTS_VALUE no start. With neither there is nothing
    // to cut, and the chain is left as it is with a success code.
    if (duration == INT64_MAX && start == AV_NOPTS_VALUE) return 0;

    const AVMediaType type = avfilter_pad_get_type((*last_filter)->output_pads, *pad_index);
    // Video and audio have separate trim filters, so the type of the chain's open pad decides.
    // Pads reaching this point are one or the other.
    const char *kind = type == AVMEDIA_TYPE_VIDEO ? "trim" : "atrim";
    const AVFilter *trim = avfilter_get_by_name(kind);
    if (!trim) {
        av_log(nullptr, AV_LOG_ERROR, "%s filter not present, cannot limit recording time.\n", kind);
        return AVERROR_FILTER_NOT_FOUND;
    }
    // Allocated without being initialised, because the options below are set by number on the
    // filter object and have to be there before avfilter_init_str.
    AVFilterContext *ctx = avfilter_graph_alloc_filter((*last_filter)->graph, trim, name);
    if (!ctx) return AVERROR(ENOMEM);

    int ret = 0;
    // These options take integer microseconds, the unit of the arguments, so no time has to be
    // written as text and parsed again. The start is set just if this call succeeded.
    if (duration != INT64_MAX) ret = av_opt_set_int(ctx, "durationi", duration, AV_OPT_SEARCH_CHILDREN);
    if (ret >= 0 && start != AV_NOPTS_VALUE) ret = av_opt_set_int(ctx, "starti", start, AV_OPT_SEARCH_CHILDREN);
    if (ret < 0) {
        av_log(ctx, AV_LOG_ERROR, "Error configuring the %s filter", kind);
        return ret;
    }
    ret = avfilter_init_str(ctx, nullptr);
    if (ret < 0) return ret;
    ret = avfilter_link(*last_filter, static_cast<unsigned>(*pad_index), ctx, 0);
    if (ret < 0) return ret;
    *last_filter = ctx;
    *pad_index = 0;
    return 0;
}

// Short form of filters_link_new that uses the filter's kind as its instance name. The rotation
// steps use it.
int InsertFilter(AVFilterContext **last_filter, int *pad_index, const char *filter_name, const char *args)
{
    return filters_link_new(last_filter, pad_index, filter_name, filter_name, args);
}

// Gives a subtitle stream the size and pixel format of a picture, so that ConfigureVideoInput can
// describe it to a buffer source like any video. The size comes from the decoder, else from the
// file's video streams, else from a default.
int PrepareSubtitleCanvas(EngineRunState &run, InputStream *ist)
{
    AVCodecContext *dec = ist->decoder_ctx.get();
    int w = dec->width, h = dec->height;
    if (!(w && h)) {
        const InputFile &f = *run.InputFiles[ist->file_number];
        AVFormatContext *avf = f.demuxer.get();
        for (unsigned i = 0; i < avf->nb_streams; i++) {
            const AVCodecParameters *par = avf->streams[i]->codecpar;
            if (par->codec_type != AVMEDIA_TYPE_VIDEO) continue;
            // Width and height are maximised separately, so streams of 1920x800 and 1280x1080 give
            // a canvas of 1920x1080 that covers both.
            w = std::max(w, par->width);
            h = std::max(h, par->height);
        }
        // Without usable video dimensions in the file, the canvas is at least 720x576.
        if (!(w && h)) {
            w = std::max(w, 720);
            h = std::max(h, 576);
        }
        av_log(avf, AV_LOG_INFO, "sub2video: using %dx%d canvas\n", w, h);
    }
    // The size is stored twice: the sub2video fields keep the canvas, and last_width and
    // last_height are what the source arguments are built from.
    ist->sub2video_w = ist->last_width = w;
    ist->sub2video_h = ist->last_height = h;
    // Subtitle palettes hold native-endian 0xAARRGGBB words: that is RGB32.
    dec->pix_fmt = AV_PIX_FMT_RGB32;
    ist->last_pix_fmt = AV_PIX_FMT_RGB32;
    // Replaces the frame of an earlier configuration, which is freed by the reset.
    ist->sub2video_frame.reset(av_frame_alloc());
    if (!ist->sub2video_frame) return AVERROR(ENOMEM);
    // Marks that no subtitle picture has been timed on this canvas yet.
    ist->sub2video_last_pts = AV_NOPTS_VALUE;
    return 0;
}
