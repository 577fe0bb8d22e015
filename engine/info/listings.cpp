// The information listings: what the libraries offer, printed to standard
// output through their current iteration calls.
#include "engine/devices.h"
#include "engine/info.h"
#include "engine/options.h"
#include "engine/run.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>

extern "C" {
#include <libavutil/avstring.h>
#include <libavutil/parseutils.h>
}

namespace {

// Walks the media libraries' registries of formats, codecs, filters, protocols, pixel formats and
// channel layouts and prints them as text tables. Several Show functions are thin wrappers around
// a shared routine whose bool picks the variant: formats or devices, decoders or encoders, sources
// or sinks. The codec tables start from one sorted descriptor list and scan the registered codecs
// for each entry. Iteration state sits in local cursors that start at null, and no table is kept
// between calls. Device entries depend on LoadDevices(), which has to run before the format
// iterators or the Devices() entry points are used.
bool listings_is_device(const AVClass *c)
{
    // Relies on the order of the AVClassCategory values: the video, audio and generic device
    // categories are consecutive, from video output to generic input. A format without a private
    // class counts as no device.
    return c && c->category >= AV_CLASS_CATEGORY_DEVICE_VIDEO_OUTPUT && c->category <= AV_CLASS_CATEGORY_DEVICE_INPUT;
}

// Collects muxers and demuxers in one map so that a name found on both sides becomes a single "DE"
// row. The key is the full name string, so the demuxer "matroska,webm" and the muxer "matroska"
// stay separate rows.
int listings_formats(bool devices_only)
{
    struct Entry {
        const char *long_name = nullptr;
        bool demuxer = false;
        bool muxer = false;
    };
    // Ascending byte order, each name once; a muxer's long name wins over a
    // demuxer's of the same name.
    std::map<std::string, Entry> names;
    // Registers the device formats, so it must precede both iterations. The result is ignored
    // because a failed load only means that the tables lack the devices.
    LoadDevices();
    void *iter = nullptr;
    while (const AVOutputFormat *f = av_muxer_iterate(&iter)) {
        if (devices_only && !listings_is_device(f->priv_class)) continue;
        Entry &e = names[f->name];
        // Tested before the flag is set: among several muxers of one name, the first one's long
        // name stays.
        if (!e.muxer) e.long_name = f->long_name;
        e.muxer = true;
    }
    // The cursor belongs to one registry's iteration and must be null again before another
    // registry is walked.
    iter = nullptr;
    while (const AVInputFormat *f = av_demuxer_iterate(&iter)) {
        if (devices_only && !listings_is_device(f->priv_class)) continue;
        Entry &e = names[f->name];
        // Muxers are all in the map by now, so a demuxer supplies the long name only for a name
        // that nothing has claimed yet.
        if (!e.muxer && !e.demuxer) e.long_name = f->long_name;
        e.demuxer = true;
    }

    std::printf(
        "%s\n"
        " D. = Demuxing supported\n"
        " .E = Muxing supported\n"
        " --\n",
        devices_only ? "Devices:" : "File formats:");
    for (const auto &[name, e] : names) {
        // Leaves out names that sort at or before "000", the empty name among them. "3g2" passes,
        // since '3' sorts after '0'.
        if (name <= "000") continue;
        std::printf(" %s%s %-15s %s\n", e.demuxer ? "D" : " ", e.muxer ? "E" : " ", name.c_str(),
                    e.long_name ? e.long_name : " ");
    }
    return 0;
}

// Codec descriptors sorted by media type, then name.
std::vector<const AVCodecDescriptor *> listings_descriptors()
{
    std::vector<const AVCodecDescriptor *> list;
    try {
        // Passing null yields the first descriptor; the condition advances and tests in one step.
        // The pointers refer to the library's static descriptors, so the list owns nothing.
        for (const AVCodecDescriptor *d = nullptr; (d = avcodec_descriptor_next(d));) list.push_back(d);
    } catch (const std::bad_alloc &) {
        av_log(nullptr, AV_LOG_ERROR, "Out of memory\n");
        ExitEngine(1);
    }
    // Media types compare by enum value, which puts video first, then audio, data, subtitles and
    // attachments. Names compare by byte value, independent of the locale.
    std::sort(list.begin(), list.end(), [](const AVCodecDescriptor *a, const AVCodecDescriptor *b) {
        if (a->type != b->type) return a->type < b->type;
        return std::strcmp(a->name, b->name) < 0;
    });
    return list;
}

// An encoder and a decoder of the same format share one codec id, so the scans below need this
// test besides the id comparison.
bool listings_direction(const AVCodec *c, bool encoder)
{
    return encoder ? av_codec_is_encoder(c) : av_codec_is_decoder(c);
}

// Prints " (decoders: a b )" when some codec of the id is named otherwise.
void listings_codec_names(const AVCodecDescriptor *d, bool encoder)
{
    // Two passes: the first only decides whether the list is worth printing, the second prints
    // every matching codec, including one named like the descriptor. If the sole decoder of "h264"
    // is "h264", nothing appears; with a second one, "h264_v4l2m2m", both are printed.
    bool other_name = false;
    void *iter = nullptr;
    while (const AVCodec *c = av_codec_iterate(&iter))
        if (c->id == d->id && listings_direction(c, encoder) && std::strcmp(c->name, d->name) != 0) other_name = true;
    if (!other_name) return;
    std::printf(" (%s: ", encoder ? "encoders" : "decoders");
    // After the first pass the cursor stands at the end of the registry; without the reset the
    // second pass would print no names.
    iter = nullptr;
    while (const AVCodec *c = av_codec_iterate(&iter))
        if (c->id == d->id && listings_direction(c, encoder)) std::printf("%s ", c->name);
    std::printf(")");
}

// Stops at the first match, as one implementation is enough to set the D or E flag in ShowCodecs.
bool listings_has_codec(AVCodecID id, bool encoder)
{
    void *iter = nullptr;
    while (const AVCodec *c = av_codec_iterate(&iter))
        if (c->id == id && listings_direction(c, encoder)) return true;
    return false;
}

// Prints one row per implementation rather than per codec id. The outer loop over the descriptors
// gives the order (type, then codec name), and the inner scan keeps implementations of one id
// together in registry order.
int listings_codecs_of(bool encoder)
{
    std::printf(
        "%s:\n"
        " V..... = Video\n"
        " A..... = Audio\n"
        " S..... = Subtitle\n"
        " .F.... = Frame-level multithreading\n"
        " ..S... = Slice-level multithreading\n"
        " ...X.. = Codec is experimental\n"
        " ....B. = Supports draw_horiz_band\n"
        " .....D = Supports direct rendering method 1\n"
        " ------\n",
        encoder ? "Encoders" : "Decoders");
    for (const AVCodecDescriptor *d : listings_descriptors()) {
        void *iter = nullptr;
        while (const AVCodec *c = av_codec_iterate(&iter)) {
            if (c->id != d->id || !listings_direction(c, encoder)) continue;
            const int caps = c->capabilities;
            std::printf(" %c%c%c%c%c%c", MediaTypeLetter(c->type), caps & AV_CODEC_CAP_FRAME_THREADS ? 'F' : '.',
                        caps & AV_CODEC_CAP_SLICE_THREADS ? 'S' : '.', caps & AV_CODEC_CAP_EXPERIMENTAL ? 'X' : '.',
                        caps & AV_CODEC_CAP_DRAW_HORIZ_BAND ? 'B' : '.', caps & AV_CODEC_CAP_DR1 ? 'D' : '.');
            std::printf(" %-20s %s", c->name, c->long_name ? c->long_name : "");
            // Names the codec behind an implementation with a name of its own: the encoder
            // "libmp3lame" gets " (codec mp3)".
            if (std::strcmp(c->name, d->name) != 0) std::printf(" (codec %s)", d->name);
            std::printf("\n");
        }
    }
    return 0;
}

// One side of a filter's pad summary: a letter per pad, or N (dynamic) / |.
void listings_pad_summary(std::string &out, const AVFilter *f, bool outputs)
{
    const AVFilterPad *pads = outputs ? f->outputs : f->inputs;
    const unsigned count = avfilter_filter_pad_count(f, outputs);
    // The limit applies to the whole string, which ShowFilters shares between both sides: letters
    // from the inputs and the "->" use up room for the outputs. At 58 characters no further letter
    // is added.
    for (unsigned i = 0; i < count && out.size() < 58; i++) out += MediaTypeLetter(avfilter_pad_get_type(pads, int(i)));
    // The marks apply only when the filter declares no fixed pads on this side. A source with one
    // video output thus reads "|->V", and a filter with fixed pads shows its letters even if the
    // dynamic flag is set.
    if (!count) {
        const int dynamic = outputs ? AVFILTER_FLAG_DYNAMIC_OUTPUTS : AVFILTER_FLAG_DYNAMIC_INPUTS;
        out += f->flags & dynamic ? 'N' : '|';
    }
}

// Parses the argument, then offers each device format of the wanted direction to list_one, which
// filters, queries and prints. A malformed option string returns the library's negative error
// code; a device that cannot be listed only gets a message, and the result stays 0.
int listings_devices(bool sinks, const char *arg)
{
    std::string device;
    DictionaryPtr options;
    // Null and an empty string are treated alike: the hint is printed, and then every device is
    // tried.
    if (arg && *arg) {
        device = arg;
        // Splits at the first comma: "alsa,a=1:b=2" gives the device "alsa" and the options a=1
        // and b=2. The options are copied out before resize() cuts them off. With ",a=1" the
        // device name is empty, so no name filter applies and the options go to every device.
        if (const size_t comma = device.find(','); comma != std::string::npos) {
            const std::string opts = device.substr(comma + 1);
            device.resize(comma);
            // InOut returns the dictionary to its owner at the end of the statement, so entries
            // parsed before an error are still freed on the early return.
            const int ret = av_dict_parse_string(InOut(options), opts.c_str(), "=", ":", 0);
            if (ret < 0) return ret;
        }
    } else {
        std::printf(
            "\nDevice name is not provided.\n"
            "You can pass devicename[,opt1=val1[,opt2=val2...]] as an argument.\n\n");
    }

    const char *what = sinks ? "sinks" : "sources";
    auto list_one = [&](const AVClass *priv, const char *name, auto &&lister) {
        // A format's name can itself be a comma-separated list of aliases; av_match_name accepts
        // any one of them, so "v4l2" finds "video4linux2,v4l2".
        if (!device.empty() && !av_match_name(device.c_str(), name)) return;
        const bool right_kind =
            priv && (sinks ? AV_IS_OUTPUT_DEVICE(priv->category) : AV_IS_INPUT_DEVICE(priv->category));
        if (!right_kind) return; // not a device of this direction (-22): nothing to list
        std::printf("Audo-detected %s for %s:\n", what, name);
        AVDeviceInfoList *list = nullptr;
        // The device may consume or keep some options: hand it a copy.
        AVDictionary *copy = nullptr;
        av_dict_copy(&copy, options.get(), 0);
        const int ret = lister(copy, &list);
        av_dict_free(&copy);
        // ENOSYS means that the device offers no listing at all, which is reported apart from a
        // query that failed.
        if (ret == AVERROR(ENOSYS)) {
            std::printf("Cannot list %s. Not implemented.\n", what);
        } else if (ret < 0) {
            std::printf("Cannot list %s.\n", what);
        } else {
            // The library sets default_device to -1 when there is no default; then no row gets the
            // star.
            for (int i = 0; i < list->nb_devices; i++)
                std::printf("%s %s [%s]\n", list->default_device == i ? "*" : " ", list->devices[i]->device_name,
                            list->devices[i]->device_description);
        }
        // Reached on all three outcomes above, so a list is released whatever the query returned.
        Devices().free_list_devices(&list);
    };

    // The Devices() entry points are null until a load succeeds, so nothing below may run without
    // this check. A failed load is no error for the run, hence 0.
    if (!LoadDevices()) return 0;
    // Device probing logs freely; only errors are of interest here.
    const int saved_level = av_log_get_level();
    av_log_set_level(AV_LOG_ERROR);
    if (!sinks) {
        for (const AVInputFormat *f = nullptr; (f = Devices().input_audio_device_next(f));) {
            if (!std::strcmp(f->name, "lavfi")) continue;
            list_one(f->priv_class, f->name, [f](AVDictionary *o, AVDeviceInfoList **l) {
                return Devices().list_input_sources(f, nullptr, o, l);
            });
        }
        for (const AVInputFormat *f = nullptr; (f = Devices().input_video_device_next(f));)
            list_one(f->priv_class, f->name, [f](AVDictionary *o, AVDeviceInfoList **l) {
                return Devices().list_input_sources(f, nullptr, o, l);
            });
    } else {
        for (const AVOutputFormat *f = nullptr; (f = Devices().output_audio_device_next(f));)
            list_one(f->priv_class, f->name, [f](AVDictionary *o, AVDeviceInfoList **l) {
                return Devices().list_output_sinks(f, nullptr, o, l);
            });
        for (const AVOutputFormat *f = nullptr; (f = Devices().output_video_device_next(f));)
            list_one(f->priv_class, f->name, [f](AVDictionary *o, AVDeviceInfoList **l) {
                return Devices().list_output_sinks(f, nullptr, o, l);
            });
    }
    av_log_set_level(saved_level);
    return 0;
}

} // namespace

// Shared by the codec, filter and descriptor tables; unknown types, including
// AVMEDIA_TYPE_UNKNOWN, become '?', so a row keeps its column width.
char MediaTypeLetter(enum AVMediaType type)
{
    switch (type) {
    case AVMEDIA_TYPE_VIDEO:
        return 'V';
    case AVMEDIA_TYPE_AUDIO:
        return 'A';
    case AVMEDIA_TYPE_DATA:
        return 'D';
    case AVMEDIA_TYPE_SUBTITLE:
        return 'S';
    case AVMEDIA_TYPE_ATTACHMENT:
        return 'T';
    default:
        return '?';
    }
}

int ShowFormats(EngineRunState &, FileOptions *, const char *, const char *)
{
    return listings_formats(false);
}

// Same walk as ShowFormats, limited to device classes. When the device library cannot be loaded
// the table may hold only its legend, and the result is still 0.
int ShowDevices(EngineRunState &, FileOptions *, const char *, const char *)
{
    return listings_formats(true);
}

// Prints one row per descriptor, so a codec that the library knows but can neither decode nor
// encode still appears, with dots in the first two columns.
int ShowCodecs(EngineRunState &, FileOptions *, const char *, const char *)
{
    std::printf(
        "Codecs:\n"
        " D..... = Decoding supported\n"
        " .E.... = Encoding supported\n"
        " ..V... = Video codec\n"
        " ..A... = Audio codec\n"
        " ..S... = Subtitle codec\n"
        " ...I.. = Intra frame-only codec\n"
        " ....L. = Lossy compression\n"
        " .....S = Lossless compression\n"
        " -------\n");
    for (const AVCodecDescriptor *d : listings_descriptors()) {
        // Matches the marker anywhere in the descriptor's name. Only this listing filters on it.
        if (std::strstr(d->name, "_deprecated")) continue;
        std::printf(" %c%c%c%c%c%c", listings_has_codec(d->id, false) ? 'D' : '.',
                    listings_has_codec(d->id, true) ? 'E' : '.', MediaTypeLetter(d->type),
                    d->props & AV_CODEC_PROP_INTRA_ONLY ? 'I' : '.', d->props & AV_CODEC_PROP_LOSSY ? 'L' : '.',
                    d->props & AV_CODEC_PROP_LOSSLESS ? 'S' : '.');
        std::printf(" %-20s %s", d->name, d->long_name ? d->long_name : "");
        listings_codec_names(d, false);
        listings_codec_names(d, true);
        std::printf("\n");
    }
    return 0;
}

int ShowDecoders(EngineRunState &, FileOptions *, const char *, const char *)
{
    return listings_codecs_of(false);
}

int ShowEncoders(EngineRunState &, FileOptions *, const char *, const char *)
{
    return listings_codecs_of(true);
}

int ShowBitstreamFilters(EngineRunState &, FileOptions *, const char *, const char *)
{
    std::printf("Bitstream filters:\n");
    void *iter = nullptr;
    while (const AVBitStreamFilter *bsf = av_bsf_iterate(&iter)) std::printf("%s\n", bsf->name);
    std::printf("\n");
    return 0;
}

// Walks the protocols twice, with 0 selecting inputs and 1 selecting outputs, so a protocol usable
// both ways appears under both headings.
int ShowProtocols(EngineRunState &, FileOptions *, const char *, const char *)
{
    std::printf("Supported file protocols:\nInput:\n");
    void *opaque = nullptr;
    while (const char *name = avio_enum_protocols(&opaque, 0)) std::printf("  %s\n", name);
    std::printf("Output:\n");
    // Back to null, so that the output pass begins at the first protocol.
    opaque = nullptr;
    while (const char *name = avio_enum_protocols(&opaque, 1)) std::printf("  %s\n", name);
    return 0;
}

int ShowFilters(EngineRunState &, FileOptions *, const char *, const char *)
{
    std::printf(
        "Filters:\n"
        "  T.. = Timeline support\n"
        "  .S. = Slice threading\n"
        "  ..C = Command support\n"
        "  A = Audio input/output\n"
        "  V = Video input/output\n"
        "  N = Dynamic number and/or type of input/output\n"
        "  | = Source or sink filter\n");
    void *iter = nullptr;
    // This entry point loads the filter library on its first call. If that fails it returns null,
    // and only the legend is printed.
    while (const AVFilter *f = av_filter_iterate(&iter)) {
        std::string pads;
        // Both calls append to the same string, inputs first: a filter with one video pad on each
        // side gives "V->V".
        listings_pad_summary(pads, f, false);
        pads += "->";
        listings_pad_summary(pads, f, true);
        std::printf(" %c%c%c %-16s %-10s %s\n", f->flags & AVFILTER_FLAG_SUPPORT_TIMELINE ? 'T' : '.',
                    f->flags & AVFILTER_FLAG_SLICE_THREADS ? 'S' : '.', f->process_command ? 'C' : '.', f->name,
                    pads.c_str(), f->description ? f->description : "");
    }
    return 0;
}

int ShowPixelFormats(EngineRunState &, FileOptions *, const char *, const char *)
{
    std::printf(
        "Pixel formats:\n"
        "I.... = Supported Input  format for conversion\n"
        ".O... = Supported Output format for conversion\n"
        "..H.. = Hardware accelerated format\n"
        "...P. = Paletted format\n"
        "....B = Bitstream format\n"
        "FLAGS NAME            NB_COMPONENTS BITS_PER_PIXEL\n"
        "-----\n");
    for (const AVPixFmtDescriptor *d = nullptr; (d = av_pix_fmt_desc_next(d));) {
        // The conversion checks take the format's enum value, which the descriptor does not hold
        // itself.
        const AVPixelFormat id = av_pix_fmt_desc_get_id(d);
        // Bits per pixel is an average over the subsampled planes: yuv420p has 3 components and 12
        // bits, 8 for luma and 2 for each chroma plane.
        std::printf("%c%c%c%c%c %-16s       %d            %2d\n", sws_isSupportedInput(id) ? 'I' : '.',
                    sws_isSupportedOutput(id) ? 'O' : '.', d->flags & AV_PIX_FMT_FLAG_HWACCEL ? 'H' : '.',
                    d->flags & AV_PIX_FMT_FLAG_PAL ? 'P' : '.', d->flags & AV_PIX_FMT_FLAG_BITSTREAM ? 'B' : '.',
                    d->name, d->nb_components, av_get_bits_per_pixel(d));
    }
    return 0;
}

int ShowLayouts(EngineRunState &, FileOptions *, const char *, const char *)
{
    std::printf(
        "Individual channels:\n"
        "NAME           DESCRIPTION\n");
    // Tries the channel ids 0 to 62 by number. The enum has gaps: id 18, for example, comes back
    // as "USR18" and is dropped by the comparison below.
    for (int i = 0; i < 63; i++) {
        char name[32], description[128], unnamed[32];
        if (av_channel_name(name, sizeof name, AVChannel(i)) < 0) continue;
        // Channels without a name of their own come back as "USR<n>".
        std::snprintf(unnamed, sizeof unnamed, "USR%d", i);
        if (!std::strcmp(name, unnamed)) continue;
        // A failed lookup leaves an empty description, so the channel is still listed by its name.
        if (av_channel_description(description, sizeof description, AVChannel(i)) < 0) description[0] = '\0';
        std::printf("%-14s %s\n", name, description);
    }
    std::printf(
        "\nStandard channel layouts:\n"
        "NAME           DECOMPOSITION\n");
    void *iter = nullptr;
    while (const AVChannelLayout *layout = av_channel_layout_standard(&iter)) {
        char name[128];
        if (av_channel_layout_describe(layout, name, sizeof name) < 0) continue;
        std::printf("%-14s ", name);
        // Spells the layout out in channel order, joined by '+' from the second channel on: stereo
        // becomes "FL+FR". A channel whose name cannot be fetched shows as "?" and keeps its
        // place.
        for (int i = 0; i < layout->nb_channels; i++) {
            char channel[32];
            if (av_channel_name(channel, sizeof channel, av_channel_layout_channel_from_index(layout, i)) < 0)
                std::strcpy(channel, "?");
            std::printf("%s%s", i ? "+" : "", channel);
        }
        std::printf("\n");
    }
    return 0;
}

int ShowSampleFormats(EngineRunState &, FileOptions *, const char *, const char *)
{
    // Starts at -1 on purpose: for a negative format av_get_sample_fmt_string returns the column
    // heading, so the first line printed is the table's header.
    for (int i = -1; i < AV_SAMPLE_FMT_NB; i++) {
        char line[128];
        std::printf("%s\n", av_get_sample_fmt_string(line, sizeof line, AVSampleFormat(i)));
    }
    return 0;
}

int ShowColors(EngineRunState &, FileOptions *, const char *, const char *)
{
    std::printf("%-32s #RRGGBB\n", "name");
    const uint8_t *rgb = nullptr;
    // Colours are fetched by index until the name comes back null. The call also points rgb at the
    // colour's bytes, so they are read only after a name was returned: 255, 0, 0 prints as
    // #ff0000.
    for (int i = 0; const char *name = av_get_known_color_name(i, &rgb); i++)
        std::printf("%-32s #%02x%02x%02x\n", name, rgb[0], rgb[1], rgb[2]);
    return 0;
}

int ShowHwAccels(EngineRunState &, FileOptions *, const char *, const char *)
{
    std::printf("Hardware acceleration methods:\n\n");
    return 0;
}

// Passes the argument on, unlike the plain listings, and can return a negative error code when its
// option string does not parse.
int ShowSources(EngineRunState &, FileOptions *, const char *, const char *arg)
{
    return listings_devices(false, arg);
}

int ShowSinks(EngineRunState &, FileOptions *, const char *, const char *arg)
{
    return listings_devices(true, arg);
}
