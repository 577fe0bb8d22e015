// The usage text and "-h" with its topics: the option table by section, one
// codec, format or filter, and the libraries' option classes.
#include "engine/devices.h"
#include "engine/info.h"
#include "engine/logging.h"
#include "engine/options.h"

#include <cstring>

namespace {

// Lists the codecs' thread support and supported parameter sets.
void help_print_codec(const AVCodec *c)
{
    // Taken from the codec itself, so the heading is right whichever lookup in help_codec found
    // it.
    const bool encoder = av_codec_is_encoder(c);
    av_log(nullptr, AV_LOG_INFO, "%s %s [%s]:\n", encoder ? "Encoder" : "Decoder", c->name,
           c->long_name ? c->long_name : "");

    // Other codec types, such as subtitles, get no threading line rather than a "no".
    if (c->type == AVMEDIA_TYPE_VIDEO || c->type == AVMEDIA_TYPE_AUDIO) {
        const int threads = c->capabilities & (AV_CODEC_CAP_FRAME_THREADS | AV_CODEC_CAP_SLICE_THREADS);
        // The combined mask is compared first; the later comparisons are for exactly one of the
        // two bits, and anything left over is "no".
        const char *text = threads == (AV_CODEC_CAP_FRAME_THREADS | AV_CODEC_CAP_SLICE_THREADS) ? "frame and slice"
                           : threads == AV_CODEC_CAP_FRAME_THREADS                              ? "frame"
                           : threads == AV_CODEC_CAP_SLICE_THREADS                              ? "slice"
                                                                                                : "no";
        av_log(nullptr, AV_LOG_INFO, "    Threading capabilities: %s\n", text);
    }

    if (c->supported_framerates) {
        av_log(nullptr, AV_LOG_INFO, "    Supported framerates:");
        // The codec's lists carry no length. Each ends with its own marker: a zero numerator here,
        // the NONE value for pixel and sample formats, 0 for sample rates, and a layout without
        // channels. A list pointer may be null, hence the test before each loop.
        for (const AVRational *r = c->supported_framerates; r->num; r++)
            av_log(nullptr, AV_LOG_INFO, " %d/%d", r->num, r->den);
        av_log(nullptr, AV_LOG_INFO, "\n");
    }
    if (c->pix_fmts) {
        av_log(nullptr, AV_LOG_INFO, "    Supported pixel formats:");
        for (const AVPixelFormat *f = c->pix_fmts; *f != AV_PIX_FMT_NONE; f++) {
            const char *name = av_get_pix_fmt_name(*f);
            av_log(nullptr, AV_LOG_INFO, " %s", name ? name : "?");
        }
        av_log(nullptr, AV_LOG_INFO, "\n");
    }
    if (c->supported_samplerates) {
        av_log(nullptr, AV_LOG_INFO, "    Supported sample rates:");
        for (const int *r = c->supported_samplerates; *r; r++) av_log(nullptr, AV_LOG_INFO, " %d", *r);
        av_log(nullptr, AV_LOG_INFO, "\n");
    }
    if (c->sample_fmts) {
        av_log(nullptr, AV_LOG_INFO, "    Supported sample formats:");
        for (const AVSampleFormat *f = c->sample_fmts; *f != AV_SAMPLE_FMT_NONE; f++) {
            const char *name = av_get_sample_fmt_name(*f);
            av_log(nullptr, AV_LOG_INFO, " %s", name ? name : "?");
        }
        av_log(nullptr, AV_LOG_INFO, "\n");
    }
    if (c->ch_layouts) {
        av_log(nullptr, AV_LOG_INFO, "    Supported channel layouts:");
        for (const AVChannelLayout *l = c->ch_layouts; l->nb_channels; l++) {
            char name[128];
            // A negative result means that the layout could not be described, and the buffer's
            // content can't be relied on then, so it is replaced by a question mark.
            if (av_channel_layout_describe(l, name, sizeof name) < 0) std::strcpy(name, "?");
            av_log(nullptr, AV_LOG_INFO, " %s", name);
        }
        av_log(nullptr, AV_LOG_INFO, "\n");
    }
    // An option carrying either flag is listed. Codecs without private options have a null class,
    // which ShowHelpChildren would dereference.
    if (c->priv_class) ShowHelpChildren(c->priv_class, AV_OPT_FLAG_ENCODING_PARAM | AV_OPT_FLAG_DECODING_PARAM);
}

// Tries name first as one particular codec, then as a coding format, for which every encoder or
// decoder is listed. "encoder=libx264" describes that encoder alone, while "encoder=h264" matches
// no encoder's own name and lists those that produce H.264. A null name means that the topic came
// without "=".
void help_codec(const char *name, bool encoder)
{
    if (!name) {
        av_log(nullptr, AV_LOG_ERROR, "No codec name specified.\n");
        return;
    }
    const AVCodec *codec = encoder ? avcodec_find_encoder_by_name(name) : avcodec_find_decoder_by_name(name);
    if (codec) {
        help_print_codec(codec);
        return;
    }
    // Descriptors name formats, not implementations, and exist even for formats that this build
    // can't code. That is what separates an unknown name from a known one without codecs.
    const AVCodecDescriptor *desc = avcodec_descriptor_get_by_name(name);
    if (!desc) {
        av_log(nullptr, AV_LOG_ERROR, "Codec '%s' is not recognized by the media libraries.\n", name);
        return;
    }
    bool printed = false;
    // The iterator must start as null; the library keeps its position in it between calls.
    void *iter = nullptr;
    while (const AVCodec *c = av_codec_iterate(&iter)) {
        // One id is shared by encoders and decoders, so the direction has to be checked as well.
        if (c->id != desc->id || (encoder ? !av_codec_is_encoder(c) : !av_codec_is_decoder(c))) continue;
        help_print_codec(c);
        printed = true;
    }
    if (!printed)
        av_log(nullptr, AV_LOG_ERROR,
               "Codec '%s' is known to the media libraries, but no %s for it are available. The libraries might "
               "need to be rebuilt with additional external libraries.\n",
               name, encoder ? "encoders" : "decoders");
}

void help_default_codec(const char *what, AVCodecID id)
{
    // A muxer may have no default for a media type; nothing is printed for it then.
    if (id == AV_CODEC_ID_NONE) return;
    if (const AVCodecDescriptor *desc = avcodec_descriptor_get(id))
        av_log(nullptr, AV_LOG_INFO, "    Default %s codec: %s.\n", what, desc->name);
}

void help_demuxer(const char *name)
{
    if (!name || !*name) {
        av_log(nullptr, AV_LOG_ERROR, "No demuxer name specified.\n");
        return;
    }
    const AVInputFormat *fmt = av_find_input_format(name);
    // Device formats can be found only once the device library is loaded. It is loaded only after
    // the first lookup fails, so help on an ordinary format doesn't pay for it, and the lookup is
    // then repeated once.
    if (!fmt && LoadDevices()) fmt = av_find_input_format(name);
    if (!fmt) {
        av_log(nullptr, AV_LOG_ERROR, "Unknown format '%s'.\n", name);
        return;
    }
    // Shows the name as it was asked for. A demuxer can answer to several names, so "demuxer=mp4"
    // is headed "mp4" although the format's own name is a comma-separated list.
    av_log(nullptr, AV_LOG_INFO, "Demuxer %s [%s]:\n", name, fmt->long_name ? fmt->long_name : "");
    if (fmt->extensions) av_log(nullptr, AV_LOG_INFO, "    Common extensions: %s.\n", fmt->extensions);
    if (fmt->priv_class) ShowHelpChildren(fmt->priv_class, AV_OPT_FLAG_DECODING_PARAM);
}

void help_muxer(const char *name)
{
    if (!name || !*name) {
        av_log(nullptr, AV_LOG_ERROR, "No muxer name specified.\n");
        return;
    }
    // With no file name and no MIME type given, only the format's short name can match; a file
    // extension that isn't also a format name finds nothing.
    const AVOutputFormat *fmt = av_guess_format(name, nullptr, nullptr);
    // As in help_demuxer, a second try once the device library has been brought in.
    if (!fmt && LoadDevices()) fmt = av_guess_format(name, nullptr, nullptr);
    if (!fmt) {
        av_log(nullptr, AV_LOG_ERROR, "Unknown format '%s'.\n", name);
        return;
    }
    av_log(nullptr, AV_LOG_INFO, "Muxer %s [%s]:\n", name, fmt->long_name ? fmt->long_name : "");
    if (fmt->extensions) av_log(nullptr, AV_LOG_INFO, "    Common extensions: %s.\n", fmt->extensions);
    if (fmt->mime_type) av_log(nullptr, AV_LOG_INFO, "    Mime type: %s.\n", fmt->mime_type);
    help_default_codec("video", fmt->video_codec);
    help_default_codec("audio", fmt->audio_codec);
    help_default_codec("subtitle", fmt->subtitle_codec);
    if (fmt->priv_class) ShowHelpChildren(fmt->priv_class, AV_OPT_FLAG_ENCODING_PARAM);
}

// Lists one side of a filter: the pads it declares, then a note if options can add more. "none" is
// printed only when there are neither declared nor dynamic pads.
void help_pads(const AVFilter *f, bool outputs)
{
    av_log(nullptr, AV_LOG_INFO, outputs ? "    Outputs:\n" : "    Inputs:\n");
    const AVFilterPad *pads = outputs ? f->outputs : f->inputs;
    // The pad array has no end marker, so its length must come from the library. With a count of 0
    // the array is never read.
    const unsigned count = avfilter_filter_pad_count(f, outputs);
    for (unsigned i = 0; i < count; i++) {
        const char *type = av_get_media_type_string(avfilter_pad_get_type(pads, int(i)));
        av_log(nullptr, AV_LOG_INFO, "       #%u: %s (%s)\n", i, avfilter_pad_get_name(pads, int(i)),
               type ? type : "unknown");
    }
    const int dynamic = outputs ? AVFILTER_FLAG_DYNAMIC_OUTPUTS : AVFILTER_FLAG_DYNAMIC_INPUTS;
    // Tested before the count, because a filter whose pads all depend on its options declares none
    // and would otherwise be called a source or a sink.
    if (f->flags & dynamic)
        av_log(nullptr, AV_LOG_INFO, "        dynamic (depending on the options)\n");
    else if (!count)
        av_log(nullptr, AV_LOG_INFO, outputs ? "        none (sink filter)\n" : "        none (source filter)\n");
}

void help_filter(const char *name)
{
    if (!name) {
        av_log(nullptr, AV_LOG_ERROR, "No filter name specified.\n");
        return;
    }
    const AVFilter *f = avfilter_get_by_name(name);
    if (!f) {
        av_log(nullptr, AV_LOG_ERROR, "Unknown filter '%s'.\n", name);
        return;
    }
    av_log(nullptr, AV_LOG_INFO, "Filter %s\n", f->name);
    if (f->description) av_log(nullptr, AV_LOG_INFO, "  %s\n", f->description);
    if (f->flags & AVFILTER_FLAG_SLICE_THREADS) av_log(nullptr, AV_LOG_INFO, "    slice threading supported\n");
    help_pads(f, false);
    help_pads(f, true);
    if (f->priv_class)
        ShowHelpChildren(f->priv_class,
                         AV_OPT_FLAG_VIDEO_PARAM | AV_OPT_FLAG_FILTERING_PARAM | AV_OPT_FLAG_AUDIO_PARAM);
    if (f->flags & AVFILTER_FLAG_SUPPORT_TIMELINE)
        av_log(nullptr, AV_LOG_INFO, "This filter has support for timeline through the 'enable' option.\n");
}

// One block of the option listing. ShowHelp hands the three masks to ShowHelpOptions and skips the
// advanced blocks in the basic help.
struct HelpSection {
    const char *heading;
    // An option needs all the required bits, none of the rejected ones and, unless alternative is
    // 0, at least one of those. A mask of 0 sets no condition.
    uint32_t required, rejected, alternative;
    bool advanced;
};

// Printed in this order. The masks sort the options: one flagged OPTF_VIDEO and OPTF_PER_STREAM is
// rejected by both per-file blocks and shown under "Video options:", and adding OPTF_ADVANCED
// moves it to the advanced video block. A new flag or block needs the other rows' rejected masks
// checked, or options may show up twice or not at all.
constexpr HelpSection HelpSections[] = {
    {"Print help / information / capabilities:", OPTF_EXIT, 0, 0, false},
    {"Global options (affect whole program instead of just one file:", 0,
     OPTF_EXIT | OPTF_ADVANCED | OPTF_PER_FILE | OPTF_FILE_FIELD | OPTF_PER_STREAM, 0, false},
    {"Advanced global options:", OPTF_ADVANCED, OPTF_EXIT | OPTF_PER_FILE | OPTF_FILE_FIELD | OPTF_PER_STREAM, 0, true},
    {"Per-file main options:", 0, OPTF_EXIT | OPTF_ADVANCED | OPTF_VIDEO | OPTF_AUDIO | OPTF_SUBTITLE,
     OPTF_PER_FILE | OPTF_FILE_FIELD | OPTF_PER_STREAM, false},
    {"Advanced per-file options:", OPTF_ADVANCED, OPTF_VIDEO | OPTF_AUDIO | OPTF_SUBTITLE,
     OPTF_PER_FILE | OPTF_FILE_FIELD | OPTF_PER_STREAM, true},
    {"Video options:", OPTF_VIDEO, OPTF_AUDIO | OPTF_ADVANCED, 0, false},
    {"Advanced Video options:", OPTF_VIDEO | OPTF_ADVANCED, OPTF_AUDIO, 0, true},
    {"Audio options:", OPTF_AUDIO, OPTF_VIDEO | OPTF_ADVANCED, 0, false},
    {"Advanced Audio options:", OPTF_AUDIO | OPTF_ADVANCED, OPTF_VIDEO, 0, true},
    {"Subtitle options:", OPTF_SUBTITLE, 0, 0, false},
};

} // namespace

// Logs through whatever callback is in force; ShowHelp has already switched to stdout when it
// calls this.
void ShowUsage()
{
    av_log(nullptr, AV_LOG_INFO, "Audio and video conversion engine\n");
    av_log(nullptr, AV_LOG_INFO, "usage: %s [options] [[infile options] -i infile]... {[outfile options] outfile}...\n",
           EngineProgramName);
    av_log(nullptr, AV_LOG_INFO, "\n");
}

// Walks the whole option table once per call and prints the options whose flags pass the three
// masks, in table order.
void ShowHelpOptions(const char *heading, uint32_t required, uint32_t rejected, uint32_t alternative)
{
    // The heading waits for the first match, so a block without options prints no heading, only
    // the closing blank line.
    bool first = true;
    // The table ends with an entry whose name is null.
    for (const OptionSpec *po = OptionTable; po->name; po++) {
        // Compares with the whole mask: for OPTF_VIDEO | OPTF_ADVANCED, an option with just one of
        // the two bits is passed over.
        if ((po->flags & required) != required) continue;
        if (alternative && !(po->flags & alternative)) continue;
        if (po->flags & rejected) continue;
        if (first) {
            av_log(nullptr, AV_LOG_INFO, "%s\n", heading);
            first = false;
        }
        // snprintf cuts a longer text to 63 characters and still terminates it. Beyond 17
        // characters the help text merely starts further right.
        char name_and_arg[64];
        if (po->arg_name)
            std::snprintf(name_and_arg, sizeof name_and_arg, "%s %s", po->name, po->arg_name);
        else
            std::snprintf(name_and_arg, sizeof name_and_arg, "%s", po->name);
        av_log(nullptr, AV_LOG_INFO, "-%-17s  %s\n", name_and_arg, po->help ? po->help : "");
    }
    av_log(nullptr, AV_LOG_INFO, "\n");
}

// Prints a class's own options and then, depth first, those of every class below it. The class
// must not be null, so callers passing a priv_class test it first. An option is listed if it has
// at least one of the bits in flags.
void ShowHelpChildren(const AVClass *option_class, int flags)
{
    // A class may exist only to lead to its children; without options of its own it gets no block,
    // but the children are still visited.
    if (option_class->option) {
        // av_opt_show2 wants an object whose first member points at the class.
        const AVClass *holder = option_class;
        av_opt_show2(&holder, nullptr, flags, 0);
        av_log(nullptr, AV_LOG_INFO, "\n");
    }
    // Each level of the recursion needs an iterator of its own, starting at null.
    void *iter = nullptr;
    while (const AVClass *child = av_opt_child_class_iterate(option_class, &iter)) ShowHelpChildren(child, flags);
}

// Splits the argument into a topic and an optional parameter. The decoder, encoder, demuxer, muxer
// and filter topics answer and return; anything else falls through to the general option listing.
// The result is 0 even when a name was not found, as the helpers only log that.
int ShowHelp(EngineRunState &, FileOptions *, const char *, const char *arg)
{
    // Must come before any helper runs, since they all write with av_log.
    SetEngineLogCallback(StdoutLogCallback);

    std::string topic = arg ? arg : "";
    // Stays null when there is no "=", which the helpers report as a missing name. "filter=" gives
    // an empty string instead, which help_filter looks up like any other name.
    const char *parameter = nullptr;
    // Holds the characters that parameter points to, so it is declared out here to outlive the
    // block that fills it and must not change afterwards.
    std::string parameter_text;
    // Splits at the first "=" only: "filter=scale" becomes "filter" and "scale", and a later "="
    // stays in the parameter. The parameter is copied before the topic is cut short, because the
    // cut removes it.
    if (const size_t eq = topic.find('='); eq != std::string::npos) {
        parameter_text = topic.substr(eq + 1);
        parameter = parameter_text.c_str();
        topic.resize(eq);
    }

    if (topic == "decoder" || topic == "encoder") {
        help_codec(parameter, topic == "encoder");
        return 0;
    }
    if (topic == "demuxer") {
        help_demuxer(parameter);
        return 0;
    }
    if (topic == "muxer") {
        help_muxer(parameter);
        return 0;
    }
    if (topic == "filter") {
        help_filter(parameter);
        return 0;
    }

    const bool full = topic == "full";
    // "full" includes everything that "long" shows.
    const bool advanced = full || topic == "long";
    // Not fatal: the message is followed by the basic help. An empty topic is a plain -h and gets
    // no message.
    if (!topic.empty() && !advanced) av_log(nullptr, AV_LOG_ERROR, "Unknown help option '%s'.\n", topic.c_str());

    ShowUsage();
    av_log(nullptr, AV_LOG_INFO,
           "Getting help:\n"
           "    -h      -- print basic options\n"
           "    -h long -- print more options\n"
           "    -h full -- print all options (including all format and codec specific options, very long)\n"
           "    See man %s for detailed description of the options.\n"
           "\n",
           EngineProgramName);

    // The basic help prints six of the ten blocks; "long" and "full" print them all.
    for (const HelpSection &s : HelpSections)
        if (advanced || !s.advanced) ShowHelpOptions(s.heading, s.required, s.rejected, s.alternative);
    av_log(nullptr, AV_LOG_INFO, "\n");

    // Starting from the libraries' top classes, the recursion reaches the private options of the
    // individual codecs, formats and filters, which is what makes this listing so long.
    if (full) {
        const int codec_flags = AV_OPT_FLAG_ENCODING_PARAM | AV_OPT_FLAG_DECODING_PARAM;
        ShowHelpChildren(avcodec_get_class(), codec_flags);
        ShowHelpChildren(avformat_get_class(), codec_flags);
        ShowHelpChildren(sws_get_class(), codec_flags);
        // The mask differs because it has to share a bit with the flags the options carry, and the
        // resampler's are marked as audio parameters, not as encoding or decoding ones.
        ShowHelpChildren(swr_get_class(), AV_OPT_FLAG_AUDIO_PARAM);
        ShowHelpChildren(avfilter_get_class(),
                         AV_OPT_FLAG_VIDEO_PARAM | AV_OPT_FLAG_AUDIO_PARAM | AV_OPT_FLAG_FILTERING_PARAM);
    }
    return 0;
}
