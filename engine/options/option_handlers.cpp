// Handlers of the option table: aliases that forward to other rows, options
// written into the file's library dictionaries, presets, targets, and the
// global handlers of the video sync method, statistics file and complex
// filter graphs.
#include "common/errortext.h"
#include "engine/logging.h"
#include "engine/stages.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <unistd.h>

extern "C" {
#include <libavutil/avstring.h>
}

namespace {

// "name:X" where X is the first letter of the key ("acodec" -> "codec:a").
std::string WithStreamLetter(const char *name, const char *key)
{
    // Just the first character of the key counts, so "vcodec" with the name "codec" gives
    // "codec:v", whatever follows the "v".
    return std::string(name) + ':' + key[0];
}

// Writes straight into the file's codec dictionary, without going through the option table. Flag 0
// lets a later value replace an earlier one under the same key, so the last option on the command
// line wins.
int StoreCodecOption(FileOptions *o, const char *key, const char *arg)
{
    return av_dict_set(InOut(o->group->codec_dict), key, arg, 0);
}

// The caller's name is set only when the open succeeds, so after a search through several
// candidates it holds the path that was really opened, which PresetOption prints in its messages.
FilePtr OpenPreset(const std::string &name, std::string *opened)
{
    FilePtr f(fopen(name.c_str(), "r"));
    if (f) *opened = name;
    return f;
}

// Finds the option preset ("NAME.preset", then "CODEC-NAME.preset") of type
// 'a', 'v' or 's' in the preset folders, or opens arg itself for type 'f'.
FilePtr FindPresetFile(char type, const char *arg, const char *codec, std::string *opened)
{
    if (type == 'f') return OpenPreset(arg, opened);

    // The first file that opens wins, and both names are tried in one folder before the next
    // folder is looked at. With arg "fast" and codec "libx264", each folder is asked for
    // "fast.preset" and then "libx264-fast.preset"; without a codec the second name is skipped.
    for (std::string folder : PresetFolders("VELMORA_DATADIR", ".velmora")) {
        folder += "/";
        if (FilePtr f = OpenPreset(folder + arg + ".preset", opened)) return f;
        if (codec) {
            if (FilePtr f = OpenPreset(folder + codec + "-" + arg + ".preset", opened)) return f;
        }
    }
    return nullptr;
}

// The frame rate of a demuxer stream as rate * 1000, or 0 when unknown.
int64_t MilliRate(const AVStream *st)
{
    // A zero numerator marks an unset r_frame_rate, in which case the average rate stands in. If
    // that is unset too, the check below yields 0.
    AVRational r = st->r_frame_rate.num ? st->r_frame_rate : st->avg_frame_rate;
    if (r.num <= 0 || r.den <= 0) return 0;
    // The product is widened to 64 bits first, because a large numerator times 1000 would overflow
    // an int. The division truncates, which gives the exact values GuessNormFromInputs compares
    // with: 30000/1001 becomes 29970, 24000/1001 becomes 23976 and 25/1 becomes 25000.
    return static_cast<int64_t>(r.num) * 1000 / r.den;
}

// FILM comes from the "film-" prefix alone; the guess from the inputs yields PAL, NTSC or Unknown.
enum class Norm { PAL, NTSC, FILM, Unknown };

// Goes through the input files in order and stops at the first video stream whose rate is
// recognised; streams with other rates are passed over. A 23976 input counts as NTSC, so
// TargetOption then gives the output 30000/1001 and not the film rate. The result depends on the
// inputs already recorded in the run when the target option is handled.
Norm GuessNormFromInputs(EngineRunState &run)
{
    for (const auto &file : run.InputFiles) {
        if (!file || !file->demuxer) continue;
        const AVFormatContext *fmt = file->demuxer.get();
        for (unsigned j = 0; j < fmt->nb_streams; j++) {
            const AVStream *st = fmt->streams[j];
            if (st->codecpar->codec_type != AVMEDIA_TYPE_VIDEO) continue;
            int64_t rate = MilliRate(st);
            if (rate == 25000) return Norm::PAL;
            if (rate == 29970 || rate == 23976) return Norm::NTSC;
        }
    }
    return Norm::Unknown;
}

// Both complex filter options end here. The description is stored as text and not parsed, so a
// syntax error in the graph does not show up at this point.
int AddComplexGraph(EngineRunState &run, std::string description)
{
    FilterGraph *graph = NewFilterGraphRecord(run);
    graph->description = std::move(description);
    run.InputStreamsPossible = 1;
    return 0;
}

// Reads one line (any length) without its "\n"; false at end of input.
bool ReadLine(FILE *f, std::string *line)
{
    line->clear();
    // An int, not a char: EOF must stay distinct from the byte 0xFF, which may occur in a file.
    int c;
    while ((c = fgetc(f)) != EOF && c != '\n') line->push_back(static_cast<char>(c));
    // A last line without a newline still counts, and an empty line in the middle returns true
    // with an empty string. False therefore means that nothing was left to read.
    return c != EOF || !line->empty();
}

} // namespace

// RouteLibraryOption writes into the run's pending dictionaries. To get one option into one file,
// those are set aside first, so that they hold nothing but this option's result when they are
// copied to the file's group. Skipping that step would copy every option still pending into this
// file as well.
int RouteLibraryOptionToFile(EngineRunState &run, FileOptions *o, const char *key, const char *arg)
{
    DictionaryPtr saved_codec = std::move(run.PendingCodecOptions);
    DictionaryPtr saved_format = std::move(run.PendingFormatOptions);

    int ret = RouteLibraryOption(run, key, arg);

    // Flag 0 replaces values the file already has, unlike the merge at the end of TargetOption.
    // The copies and the restore below run whether or not the routing succeeded, so the earlier
    // pending options come back on failure too.
    av_dict_copy(InOut(o->group->codec_dict), run.PendingCodecOptions.get(), 0);
    av_dict_copy(InOut(o->group->format_dict), run.PendingFormatOptions.get(), 0);
    run.PendingCodecOptions = std::move(saved_codec);
    run.PendingFormatOptions = std::move(saved_format);
    return ret;
}

// Forwards to the per-stream row of the option table, so the alias and the long form end up in the
// same place: "acodec" is applied as "codec:a".
int CodecAliasOption(EngineRunState &run, FileOptions *o, const char *key, const char *arg)
{
    return ApplyNamedOption(run, o, WithStreamLetter("codec", key).c_str(), arg);
}

// The key's first letter picks the stream type, so a key beginning with "v" is applied as
// "filter:v".
int FilterAliasOption(EngineRunState &run, FileOptions *o, const char *key, const char *arg)
{
    return ApplyNamedOption(run, o, WithStreamLetter("filter", key).c_str(), arg);
}

int FramesAliasOption(EngineRunState &run, FileOptions *o, const char *key, const char *arg)
{
    return ApplyNamedOption(run, o, WithStreamLetter("frames", key).c_str(), arg);
}

int AudioQualityOption(EngineRunState &run, FileOptions *o, const char *, const char *arg)
{
    return ApplyNamedOption(run, o, "q:a", arg);
}

int StreamLetterAliasOption(EngineRunState &run, FileOptions *o, const char *key, const char *arg)
{
    // "vtag" -> "tag:v", "absf" -> "bsf:a"
    std::string name = std::string(key + 1) + ':' + key[0];
    return ApplyNamedOption(run, o, name.c_str(), arg);
}

// The bare name is taken to mean video, with a warning. Other keys keep their stream specifier.
int QscaleOption(EngineRunState &run, FileOptions *o, const char *key, const char *arg)
{
    if (!strcmp(key, "qscale")) {
        av_log(nullptr, AV_LOG_WARNING, "Please use -q:a or -q:v, -qscale is ambiguous\n");
        return ApplyNamedOption(run, o, "q:v", arg);
    }
    // Skips the six characters of "qscale": for "qscale:a" the rest is ":a", which gives "q:a".
    std::string name = std::string("q") + (key + 6);
    return ApplyNamedOption(run, o, name.c_str(), arg);
}

// The old names "ab" and "b" are mapped to "b:a" and "b:v"; a key that already carries a specifier
// is stored unchanged. The value goes into the codec dictionary as text and is not checked here.
int BitrateOption(EngineRunState &, FileOptions *o, const char *key, const char *arg)
{
    if (!strcmp(key, "ab")) {
        StoreCodecOption(o, "b:a", arg);
    } else if (!strcmp(key, "b")) {
        av_log(nullptr, AV_LOG_WARNING, "Please use -b:a or -b:v, -b is ambiguous\n");
        StoreCodecOption(o, "b:v", arg);
    } else {
        StoreCodecOption(o, key, arg);
    }
    return 0;
}

int ProfileOption(EngineRunState &, FileOptions *o, const char *key, const char *arg)
{
    if (!strcmp(key, "profile")) {
        av_log(nullptr, AV_LOG_WARNING, "Please use -profile:a or -profile:v, -profile is ambiguous\n");
        StoreCodecOption(o, "profile:v", arg);
    } else {
        StoreCodecOption(o, key, arg);
    }
    return 0;
}

int TimecodeOption(EngineRunState &run, FileOptions *o, const char *, const char *arg)
{
    std::string tc = std::string("timecode=") + arg;
    // The timecode is wanted in two places: as global metadata of the file and as a codec option.
    // The second is set only if the first was accepted.
    if (ApplyNamedOption(run, o, "metadata:g", tc.c_str()) >= 0) StoreCodecOption(o, "gop_timecode", arg);
    return 0;
}

// Turns a layout name into two options: the numeric channel mask under the given key, and the
// matching channel count under "ac". For "stereo" the mask is 3 and the count 2.
int ChannelLayoutOption(EngineRunState &run, FileOptions *o, const char *key, const char *arg)
{
    AVChannelLayout layout{};
    int ret = av_channel_layout_from_string(&layout, arg);
    // A bare channel count ("2", "6c") names the default layout of that count.
    if (ret >= 0 && layout.order == AV_CHANNEL_ORDER_UNSPEC) av_channel_layout_default(&layout, layout.nb_channels);
    // Only a native-order layout can be written as a mask, so custom and ambisonic layouts are
    // refused along with names that do not parse.
    if (ret < 0 || layout.order != AV_CHANNEL_ORDER_NATIVE || !layout.u.mask) {
        av_channel_layout_uninit(&layout);
        av_log(nullptr, AV_LOG_ERROR, "Unknown channel layout: %s\n", arg);
        return AVERROR(EINVAL);
    }
    char mask[32];
    snprintf(mask, sizeof(mask), "%llu", static_cast<unsigned long long>(layout.u.mask));
    // Must be read before the uninit below, which clears the structure.
    const int channels = layout.nb_channels;
    av_channel_layout_uninit(&layout);

    ret = RouteLibraryOptionToFile(run, o, key, mask);
    if (ret < 0) return ret;

    char count[16];
    snprintf(count, sizeof(count), "%d", channels);
    // The count has to reach the same streams as the mask, so any specifier is carried over: a key
    // ending in ":a:1" leads to "ac:a:1".
    const char *colon = strchr(key, ':');
    std::string name = std::string("ac") + (colon ? colon : "");
    return ApplyNamedOption(run, o, name.c_str(), count);
}

int PresetOption(EngineRunState &run, FileOptions *o, const char *key, const char *arg)
{
    const char type = key[0];
    const char *codec = nullptr;
    // A one-letter string to compare with whole specifiers: a codec given for "v" matches, one
    // given for "v:0" does not. The loop runs to the end, so the last match is used.
    const char letter[2] = {type, 0};
    for (int i = 0; i < o->c.count; i++) {
        if (!strcmp(o->c.values[i].specifier, letter)) codec = o->c.values[i].value.str;
    }

    std::string filename;
    FilePtr f = FindPresetFile(type, arg, codec, &filename);
    if (!f) {
        if (!strncmp(arg, "libx264-lossless", strlen("libx264-lossless")))
            av_log(nullptr, AV_LOG_FATAL, "Please use -preset <speed> -qp 0\n");
        else
            av_log(nullptr, AV_LOG_FATAL, "File for preset '%s' not found\n", arg);
        ExitEngine(1);
    }

    std::string line;
    while (ReadLine(f.get(), &line)) {
        // Preset files written on other systems end their lines with "\r\n".
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;

        size_t eq = line.find('=');
        // Both sides of the "=" must be present: "x", "=x" and "x=" all end the run. The split is
        // at the first "=", so in "a=b=c" the value is "b=c".
        if (eq == std::string::npos || eq == 0 || eq + 1 == line.size()) {
            av_log(nullptr, AV_LOG_FATAL, "%s: Invalid syntax: '%s'\n", filename.c_str(), line.c_str());
            ExitEngine(1);
        }
        std::string k = line.substr(0, eq);
        std::string v = line.substr(eq + 1);
        av_log(nullptr, AV_LOG_DEBUG, "preset[%s]: set '%s' = '%s'\n", filename.c_str(), k.c_str(), v.c_str());

        // Codec choices belong to the option table, not to the library dictionaries, so they take
        // the path of the command line aliases. Other keys are routed as library options into this
        // file alone, and one that is refused ends the run.
        if (k == "acodec" || k == "vcodec" || k == "scodec" || k == "dcodec") {
            ApplyNamedOption(run, o, WithStreamLetter("codec", k.c_str()).c_str(), v.c_str());
        } else if (RouteLibraryOptionToFile(run, o, k.c_str(), v.c_str()) < 0) {
            av_log(nullptr, AV_LOG_FATAL, "%s: Invalid option or argument: '%s', parsed as '%s' = '%s'\n",
                   filename.c_str(), line.c_str(), k.c_str(), v.c_str());
            ExitEngine(1);
        }
    }
    return 0;
}

// Settles the norm first, from the prefix or else from the inputs, and only then looks at the
// type. A target without a prefix therefore ends the run when no input has a recognised rate, even
// if the type itself is unknown.
int TargetOption(EngineRunState &run, FileOptions *o, const char *, const char *arg)
{
    Norm norm = Norm::Unknown;
    const char *type = arg;
    if (!strncmp(arg, "pal-", 4)) {
        norm = Norm::PAL;
        type += 4;
    } else if (!strncmp(arg, "ntsc-", 5)) {
        norm = Norm::NTSC;
        type += 5;
    } else if (!strncmp(arg, "film-", 5)) {
        norm = Norm::FILM;
        type += 5;
    } else {
        norm = GuessNormFromInputs(run);
        if (norm != Norm::Unknown)
            av_log(nullptr, AV_LOG_INFO, "Assuming %s for target.\n", norm == Norm::PAL ? "PAL" : "NTSC");
    }
    if (norm == Norm::Unknown) {
        av_log(nullptr, AV_LOG_FATAL, "Could not determine norm (PAL/NTSC/NTSC-Film) for target.\n");
        av_log(nullptr, AV_LOG_FATAL, "Please prefix target with \"pal-\", \"ntsc-\" or \"film-\",\n");
        av_log(nullptr, AV_LOG_FATAL, "or set a framerate with \"-r xxx\".\n");
        ExitEngine(1);
    }

    const bool pal = norm == Norm::PAL;
    const char *rate = pal ? "25" : norm == Norm::NTSC ? "30000/1001" : "24000/1001";
    const char *gop = pal ? "15" : "18";
    // Two routes for the values: file() applies an option to this output at once, while pending()
    // puts it in the run's pending dictionaries, from where it reaches the file through the merge
    // at the end.
    auto file = [&run, o](const char *name, const char *value) { ApplyNamedOption(run, o, name, value); };
    auto pending = [&run](const char *name, const char *value) { RouteLibraryOption(run, name, value); };

    if (!strcmp(type, "vcd")) {
        file("codec:v", "mpeg1video");
        file("codec:a", "mp2");
        file("f", "vcd");
        file("s", pal ? "352x288" : "352x240");
        file("r", rate);
        pending("g", gop);
        pending("b:v", "1150000");
        pending("maxrate:v", "1150000");
        pending("minrate:v", "1150000");
        pending("bufsize:v", "327680");
        pending("b:a", "224000");
        file("ar", "44100");
        file("ac", "2");
        pending("packetsize", "2324");
        pending("muxrate", "1411200");
        // Set directly in the record, not through an option, so it replaces a value stored there
        // earlier.
        o->muxpreload = 0.44f;
    } else if (!strcmp(type, "svcd")) {
        file("codec:v", "mpeg2video");
        file("codec:a", "mp2");
        file("f", "svcd");
        file("s", pal ? "480x576" : "480x480");
        file("r", rate);
        file("pix_fmt", "yuv420p");
        pending("g", gop);
        pending("b:v", "2040000");
        pending("maxrate:v", "2516000");
        pending("minrate:v", "0");
        pending("bufsize:v", "1835008");
        pending("scan_offset", "1");
        pending("b:a", "224000");
        file("ar", "44100");
        pending("packetsize", "2324");
    } else if (!strcmp(type, "dvd")) {
        file("codec:v", "mpeg2video");
        file("codec:a", "ac3");
        file("f", "dvd");
        file("s", pal ? "720x576" : "720x480");
        file("r", rate);
        file("pix_fmt", "yuv420p");
        pending("g", gop);
        pending("b:v", "6000000");
        pending("maxrate:v", "9000000");
        pending("minrate:v", "0");
        pending("bufsize:v", "1835008");
        pending("packetsize", "2048");
        pending("muxrate", "10080000");
        pending("b:a", "448000");
        // Compares two letters only, so it must stay below the "dvd" branch, which it would
        // otherwise swallow.
        file("ar", "48000");
    } else if (!strncmp(type, "dv", 2)) {
        file("f", "dv");
        file("s", pal ? "720x576" : "720x480");
        // "dv50" gets yuv422p under every norm. Otherwise PAL gets yuv420p, and NTSC and film get
        // yuv411p.
        file("pix_fmt", !strncmp(type, "dv50", 4) ? "yuv422p" : pal ? "yuv420p" : "yuv411p");
        file("r", rate);
        file("ar", "48000");
        file("ac", "2");
    } else {
        av_log(nullptr, AV_LOG_ERROR, "Unknown target: %s\n", type);
        return AVERROR(EINVAL);
    }

    // Values given before the output name win over the target's.
    av_dict_copy(InOut(o->group->codec_dict), run.PendingCodecOptions.get(), AV_DICT_DONT_OVERWRITE);
    av_dict_copy(InOut(o->group->format_dict), run.PendingFormatOptions.get(), AV_DICT_DONT_OVERWRITE);
    return 0;
}

int RemovedSameQuantOption(EngineRunState &, FileOptions *, const char *key, const char *)
{
    av_log(nullptr, AV_LOG_ERROR,
           "Option '%s' was removed. If you are looking for an option to preserve the quality (which is not what "
           "-%s was for), use -qscale 0 or an equivalent quality factor option.\n",
           key, key);
    return AVERROR(EINVAL);
}

// The file record is not used: the value lands in the run's pending options under the name
// "channel".
int VideoChannelOption(EngineRunState &run, FileOptions *, const char *, const char *arg)
{
    av_log(nullptr, AV_LOG_WARNING, "This option is deprecated, use -channel.\n");
    return RouteLibraryOption(run, "channel", arg);
}

int TvStandardOption(EngineRunState &run, FileOptions *, const char *, const char *arg)
{
    av_log(nullptr, AV_LOG_WARNING, "This option is deprecated, use -standard.\n");
    return RouteLibraryOption(run, "standard", arg);
}

// Names are matched without regard to case and replace an earlier choice. A number is parsed only
// while the method is still -1 and must lie between -1 and 2, so 255 is reachable through "drop"
// alone.
int VideoSyncOption(EngineRunState &run, FileOptions *, const char *, const char *arg)
{
    if (!av_strcasecmp(arg, "cfr"))
        run.Settings.VideoSyncMethod = 1;
    else if (!av_strcasecmp(arg, "vfr"))
        run.Settings.VideoSyncMethod = 2;
    else if (!av_strcasecmp(arg, "passthrough"))
        run.Settings.VideoSyncMethod = 0;
    else if (!av_strcasecmp(arg, "drop"))
        run.Settings.VideoSyncMethod = 255;
    else if (run.Settings.VideoSyncMethod == -1)
        run.Settings.VideoSyncMethod = static_cast<int>(ParseNumberOrExit("vsync", arg, OPTF_INT, -1, 2));
    return 0;
}

int StatsPeriodOption(EngineRunState &run, FileOptions *, const char *key, const char *arg)
{
    const int64_t period = ParseTimeOrExit(key, arg, true);
    // Checked before the setting is written, so a refused value leaves the previous period in
    // force.
    if (period <= 0) {
        av_log(nullptr, AV_LOG_ERROR, "Invalid -stats_period %s: the period must be longer than 0.\n", arg);
        return AVERROR(EINVAL);
    }
    run.Settings.stats_period = period;
    return 0;
}

int VideoStatsOption(EngineRunState &run, FileOptions *, const char *, const char *)
{
    time_t now = time(nullptr);
    struct tm local;
    if (now == static_cast<time_t>(-1) || !localtime_r(&now, &local)) {
        av_log(nullptr, AV_LOG_FATAL, "Unable to get current time: %s\n", SystemErrorText(errno).c_str());
        ExitEngine(1);
    }
    // The name holds the local time of day but no date: at 14:05:09 it is "vstats_140509.log".
    char *name = av_asprintf("vstats_%02d%02d%02d.log", local.tm_hour, local.tm_min, local.tm_sec);
    if (!name) return AVERROR(ENOMEM);
    // The run takes over the new string and releases the previous name, so the last of the two
    // statistics file options decides.
    run.VideoStatsFileName.reset(name);
    return 0;
}

int VideoStatsFileOption(EngineRunState &run, FileOptions *, const char *, const char *arg)
{
    char *name = av_strdup(arg);
    if (!name) return AVERROR(ENOMEM);
    run.VideoStatsFileName.reset(name);
    return 0;
}

int ComplexFilterOption(EngineRunState &run, FileOptions *, const char *, const char *arg)
{
    return AddComplexGraph(run, arg);
}

int ComplexFilterScriptOption(EngineRunState &run, FileOptions *, const char *, const char *arg)
{
    char *text = ReadWholeFile(arg);
    if (!text) return AVERROR(EINVAL);
    // The text is copied so that the buffer can go back to av_free before the graph record is
    // made.
    std::string description(text);
    av_free(text);
    return AddComplexGraph(run, std::move(description));
}

int AttachOption(EngineRunState &, FileOptions *o, const char *, const char *arg)
{
    // The count is passed by address and raised by the call, which is why the new slot is count -
    // 1 afterwards: with two entries before, the count becomes 3 and slot 2 is written.
    o->attachments = GrowArray(o->attachments, &o->attachment_count, o->attachment_count + 1);
    o->attachments[o->attachment_count - 1] = arg;
    return 0;
}

int StreamIdOption(EngineRunState &, FileOptions *o, const char *key, const char *arg)
{
    const char *colon = strchr(arg, ':');
    if (!colon) {
        av_log(nullptr, AV_LOG_FATAL, "Invalid value '%s' for option '%s', required syntax is 'index:value'\n", arg,
               key);
        ExitEngine(1);
    }
    std::string index_text(arg, static_cast<size_t>(colon - arg));
    // The upper bound of 1023 also limits how far a single option can make the array grow. For
    // "3:256" the array is asked to hold 4 entries and slot 3 gets 256.
    const int index = static_cast<int>(ParseNumberOrExit(key, index_text.c_str(), OPTF_INT, 0, 1023));
    const int value = static_cast<int>(ParseNumberOrExit(key, colon + 1, OPTF_INT, 0, INT_MAX));
    o->stream_ids = GrowArray(o->stream_ids, &o->stream_id_count, index + 1);
    o->stream_ids[index] = value;
    return 0;
}

int RecordingTimestampOption(EngineRunState &run, FileOptions *o, const char *key, const char *arg)
{
    // Here the argument is a date and the result is microseconds since the epoch, whereas
    // -stats_period passes true to read a duration.
    const int64_t us = ParseTimeOrExit(key, arg, false);
    const time_t seconds = static_cast<time_t>(us / 1000000);
    struct tm utc;
    char text[128];
    // The buffer is built as a complete "key=value" pair, the form the metadata option takes.
    // Fractions of a second were dropped by the division, so 1500000 gives 1970-01-01T00:00:01, in
    // UTC.
    if (!gmtime_r(&seconds, &utc) || !strftime(text, sizeof(text), "creation_time=%Y-%m-%dT%H:%M:%S%z", &utc))
        return -1;
    ApplyNamedOption(run, o, "metadata", text);
    av_log(nullptr, AV_LOG_WARNING, "%s is deprecated, set the 'creation_time' metadata tag instead.\n", key);
    return 0;
}
