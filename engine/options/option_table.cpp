// The engine's option table, the global settings that global rows write,
// and the per-file record FileOptions with its initialisation and release.
#include "engine/cmdline.h"
#include "engine/stages.h"

#include <cfloat>
#include <climits>

// Global settings. Initialised once when the program is loaded and never
// reset by a run: whatever one run's command line sets stays in force for
// the later runs of the same process.
int hide_banner = 0;
int overwrite_outputs = 0;
int never_overwrite = 0;
int ignore_unknown_streams = 0;
int copy_unknown_streams = 0;
int do_benchmark = 0;
int do_benchmark_all = 0;
int stdin_interaction = 1;
int dump_packets = 0;
int dump_payload = 0;
float frame_drop_threshold = 0;
int audio_sync_method = 0;
float audio_drift_threshold = 0.1f;
int copy_ts = 0;
int start_at_zero = 0;
int copy_tb = -1;
float dts_delta_threshold = 10;
float dts_error_threshold = 3600 * 30;
int exit_on_error = 0;
int print_stats = -1;
int debug_ts = 0;
float max_error_rate = 2.0f / 3;
int bits_per_raw_sample = 0;
int intra_only = 0;
int do_deinterlace = 0;
int do_psnr = 0;
int qp_histogram = 0;
int audio_volume = 256;
int input_sync = 0;
int override_feed = 0;
// Written by handlers; same lifetime.
int VideoSyncMethod = -1;
char *VideoStatsFileName = nullptr;
int InputStreamsPossible = 0;

namespace {

// Row builders: a FileOptions field, a global setting, or a handler.
#define FIELD_ROW(name, flags, member, help, arg) \
    {name, flags, [](FileOptions *o) -> void * { return &o->member; }, nullptr, nullptr, help, arg}
#define GLOBAL_ROW(name, flags, var, help, arg) {name, flags, nullptr, &(var), nullptr, help, arg}
#define HANDLER_ROW(name, flags, fn, help, arg) {name, flags, nullptr, nullptr, fn, help, arg}

} // namespace

const OptionSpec OptionTable[] = {
    // information and logging
    HANDLER_ROW("L", 0x800, ShowLicence, "show license", nullptr),
    HANDLER_ROW("h", 0x800, ShowHelp, "show help", "topic"),
    HANDLER_ROW("?", 0x800, ShowHelp, "show help", "topic"),
    HANDLER_ROW("help", 0x800, ShowHelp, "show help", "topic"),
    HANDLER_ROW("-help", 0x800, ShowHelp, "show help", "topic"),
    HANDLER_ROW("version", 0x800, ShowVersion, "show version", nullptr),
    HANDLER_ROW("buildconf", 0x800, ShowBuildConfiguration, "show build configuration", nullptr),
    HANDLER_ROW("formats", 0x800, ShowFormats, "show available formats", nullptr),
    HANDLER_ROW("devices", 0x800, ShowDevices, "show available devices", nullptr),
    HANDLER_ROW("codecs", 0x800, ShowCodecs, "show available codecs", nullptr),
    HANDLER_ROW("decoders", 0x800, ShowDecoders, "show available decoders", nullptr),
    HANDLER_ROW("encoders", 0x800, ShowEncoders, "show available encoders", nullptr),
    HANDLER_ROW("bsfs", 0x800, ShowBitstreamFilters, "show available bit stream filters", nullptr),
    HANDLER_ROW("protocols", 0x800, ShowProtocols, "show available protocols", nullptr),
    HANDLER_ROW("filters", 0x800, ShowFilters, "show available filters", nullptr),
    HANDLER_ROW("pix_fmts", 0x800, ShowPixelFormats, "show available pixel formats", nullptr),
    HANDLER_ROW("layouts", 0x800, ShowLayouts, "show standard channel layouts", nullptr),
    HANDLER_ROW("sample_fmts", 0x800, ShowSampleFormats, "show available audio sample formats", nullptr),
    HANDLER_ROW("colors", 0x800, ShowColors, "show available color names", nullptr),
    HANDLER_ROW("loglevel", 0x1, SetLogLevel, "set logging level", "loglevel"),
    HANDLER_ROW("v", 0x1, SetLogLevel, "set logging level", "loglevel"),
    HANDLER_ROW("report", 0x0, ReportStartOnly, "generate a report", nullptr),
    HANDLER_ROW("max_alloc", 0x1, SetMaxAlloc, "set maximum size of a single allocated block", "bytes"),
    HANDLER_ROW("cpuflags", 0x5, SetCpuFlags, "force specific cpu flags", "flags"),
    GLOBAL_ROW("hide_banner", 0x6, hide_banner, "do not show program banner", "hide_banner"),
    HANDLER_ROW("sources", 0x801, ShowSources, "list sources of the input device", "device"),
    HANDLER_ROW("sinks", 0x801, ShowSinks, "list sinks of the output device", "device"),

    // main options
    FIELD_ROW("f", 0xC4009, f, "force format", "fmt"),
    GLOBAL_ROW("y", 0x2, overwrite_outputs, "overwrite output files", nullptr),
    GLOBAL_ROW("n", 0x2, never_overwrite, "never overwrite output files", nullptr),
    GLOBAL_ROW("ignore_unknown", 0x2, ignore_unknown_streams, "Ignore unknown stream types", nullptr),
    GLOBAL_ROW("copy_unknown", 0x6, copy_unknown_streams, "Copy unknown stream types", nullptr),
    FIELD_ROW("c", 0xC8009, c, "codec name", "codec"),
    FIELD_ROW("codec", 0xC8009, c, "codec name", "codec"),
    FIELD_ROW("pre", 0x88009, pre, "preset name", "preset"),
    HANDLER_ROW("map", 0x82005, ParseMapOption,
                "set input stream mapping", "[-]input_file_id[:stream_specifier][,sync_file_id[:stream_specifier]]"),
    HANDLER_ROW("map_channel", 0x82005, ParseMapChannelOption,
                "map an audio channel from one stream to another", "file.stream.channel[:syncfile.syncstream]"),
    FIELD_ROW("map_metadata", 0x88009, map_metadata, "set metadata information of outfile from infile",
              "outfile[,metadata]:infile[,metadata]"),
    FIELD_ROW("map_chapters", 0x84085, map_chapters, "set chapters mapping", "input_file_index"),
    FIELD_ROW("t", 0xD4001, t, "record or transcode \"duration\" seconds of audio/video", "duration"),
    FIELD_ROW("to", 0x94001, to, "record or transcode stop time", "time_stop"),
    FIELD_ROW("fs", 0x84401, fs, "set the limit file size in bytes", "limit_size"),
    FIELD_ROW("ss", 0xD4001, ss, "set the start time offset", "time_off"),
    FIELD_ROW("sseof", 0xD4001, sseof, "set the start time offset relative to EOF", "time_off"),
    FIELD_ROW("seek_timestamp", 0x44081, seek_timestamp,
              "enable/disable seeking by timestamp with -ss", nullptr),
    FIELD_ROW("accurate_seek", 0x44006, accurate_seek, "enable/disable accurate seeking with -ss", nullptr),
    FIELD_ROW("itsoffset", 0x54005, itsoffset, "set the input ts offset", "time_off"),
    FIELD_ROW("itsscale", 0x68005, itsscale, "set the input ts scale", "scale"),
    HANDLER_ROW("timestamp", 0x82001, RecordingTimestampOption, "set the recording timestamp ('now' to set the current time)",
                "time"),
    FIELD_ROW("metadata", 0x88009, metadata, "add metadata", "string=string"),
    HANDLER_ROW("dframes", 0x82005, FramesAliasOption, "set the number of data frames to output", "number"),
    GLOBAL_ROW("benchmark", 0x6, do_benchmark, "add timings for benchmarking", nullptr),
    GLOBAL_ROW("benchmark_all", 0x6, do_benchmark_all, "add timings for each task", nullptr),
    HANDLER_ROW("progress", 0x5, ProgressOption, "write program-readable progress information", "url"),
    GLOBAL_ROW("stdin", 0x6, stdin_interaction, "enable or disable interaction on standard input", nullptr),
    HANDLER_ROW("timelimit", 0x5, TimeLimitUnsupported, "set max runtime in seconds", "limit"),
    GLOBAL_ROW("dump", 0x6, dump_packets, "dump each input packet", nullptr),
    GLOBAL_ROW("hex", 0x6, dump_payload, "when dumping packets, also dump the payload", nullptr),
    FIELD_ROW("re", 0x44006, re, "read input at native frame rate", nullptr),
    HANDLER_ROW("target", 0x82001, TargetOption,
                "specify target file type (\"vcd\", \"svcd\", \"dvd\", \"dv\" or \"dv50\" "
                "with optional prefixes \"pal-\", \"ntsc-\" or \"film-\")",
                "type"),
    HANDLER_ROW("vsync", 0x5, VideoSyncOption, "video sync method", ""),
    GLOBAL_ROW("frame_drop_threshold", 0x105, frame_drop_threshold, "frame drop threshold", ""),
    GLOBAL_ROW("async", 0x85, audio_sync_method, "audio sync method", ""),
    GLOBAL_ROW("adrift_threshold", 0x105, audio_drift_threshold, "audio drift threshold", "threshold"),
    GLOBAL_ROW("copyts", 0x6, copy_ts, "copy timestamps", nullptr),
    GLOBAL_ROW("start_at_zero", 0x6, start_at_zero, "shift input timestamps to start at 0 when using copyts",
               nullptr),
    GLOBAL_ROW("copytb", 0x85, copy_tb, "copy input stream time base when stream copying", "mode"),
    FIELD_ROW("shortest", 0x84006, shortest, "finish encoding within shortest input", nullptr),
    FIELD_ROW("apad", 0x88009, apad, "audio pad", ""),
    GLOBAL_ROW("dts_delta_threshold", 0x105, dts_delta_threshold, "timestamp discontinuity delta threshold",
               "threshold"),
    GLOBAL_ROW("dts_error_threshold", 0x105, dts_error_threshold, "timestamp error delta threshold", "threshold"),
    GLOBAL_ROW("xerror", 0x6, exit_on_error, "exit on error", "error"),
    FIELD_ROW("copyinkf", 0x88006, copyinkf, "copy initial non-keyframes", nullptr),
    FIELD_ROW("copypriorss", 0x88085, copypriorss, "copy or discard frames before start time", nullptr),
    FIELD_ROW("frames", 0x88401, frames, "set the number of frames to output", "number"),
    FIELD_ROW("tag", 0xC800D, tag, "force codec tag/fourcc", "fourcc/tag"),
    FIELD_ROW("q", 0xA8005, q, "use fixed quality scale (VBR)", "q"),
    HANDLER_ROW("qscale", 0x82005, QscaleOption, "use fixed quality scale (VBR)", "q"),
    HANDLER_ROW("profile", 0x82005, ProfileOption, "set profile", "profile"),
    FIELD_ROW("filter", 0x88009, filter, "set stream filtergraph", "filter_graph"),
    FIELD_ROW("filter_script", 0x88009, filter_script, "read stream filtergraph description from a file",
              "filename"),
    FIELD_ROW("reinit_filter", 0x48081, reinit_filter, "reinit filtergraph on input parameter changes", ""),
    HANDLER_ROW("filter_complex", 0x5, ComplexFilterOption, "create a complex filtergraph", "graph_description"),
    HANDLER_ROW("lavfi", 0x5, ComplexFilterOption, "create a complex filtergraph", "graph_description"),
    HANDLER_ROW("filter_complex_script", 0x5, ComplexFilterScriptOption,
                "read complex filtergraph description from a file", "filename"),
    GLOBAL_ROW("stats", 0x2, print_stats, "print progress report during encoding", nullptr),
    HANDLER_ROW("attach", 0x82005, AttachOption, "add an attachment to the output file", "filename"),
    FIELD_ROW("dump_attachment", 0x4800D, dump_attachment, "extract an attachment into a file", "filename"),
    GLOBAL_ROW("debug_ts", 0x6, debug_ts, "print timestamp debugging info", nullptr),
    GLOBAL_ROW("max_error_rate", 0x101, max_error_rate, "maximum error rate",
               "ratio of errors (0.0: no errors, 1.0: 100% errors) above which velmora returns an error instead "
               "of success."),
    FIELD_ROW("discard", 0x48009, discard, "discard", ""),
    FIELD_ROW("disposition", 0x88009, disposition, "disposition", ""),
    FIELD_ROW("thread_queue_size", 0x44085, thread_queue_size,
              "set the maximum number of queued packets from the demuxer", nullptr),

    // video options
    HANDLER_ROW("vframes", 0x82011, FramesAliasOption, "set the number of video frames to output", "number"),
    FIELD_ROW("r", 0xC8019, r, "set frame rate (Hz value, fraction or abbreviation)", "rate"),
    FIELD_ROW("s", 0xC8219, s, "set frame size (WxH or abbreviation)", "size"),
    FIELD_ROW("aspect", 0x88019, aspect, "set aspect ratio (4:3, 16:9 or 1.3333, 1.7777)", "aspect"),
    FIELD_ROW("pix_fmt", 0xC801D, pix_fmt, "set pixel format", "format"),
    GLOBAL_ROW("bits_per_raw_sample", 0x91, bits_per_raw_sample, "set the number of bits per raw sample",
               "number"),
    GLOBAL_ROW("intra", 0x16, intra_only, "deprecated use -g 1", nullptr),
    FIELD_ROW("vn", 0xC4012, vn, "disable video", nullptr),
    FIELD_ROW("rc_override", 0x8801D, rc_override, "rate control override for specific intervals", "override"),
    HANDLER_ROW("vcodec", 0xC2011, CodecAliasOption, "force video codec ('copy' to copy stream)", "codec"),
    HANDLER_ROW("sameq", 0x14, RemovedSameQuantOption, "Removed", nullptr),
    HANDLER_ROW("same_quant", 0x14, RemovedSameQuantOption, "Removed", nullptr),
    HANDLER_ROW("timecode", 0x82011, TimecodeOption, "set initial TimeCode value.", "hh:mm:ss[:;.]ff"),
    FIELD_ROW("pass", 0x88091, pass, "select the pass number (1 to 3)", "n"),
    FIELD_ROW("passlogfile", 0x8801D, passlogfile, "select two pass log file name prefix", "prefix"),
    GLOBAL_ROW("deinterlace", 0x16, do_deinterlace, "this option is deprecated, use the yadif filter instead",
               nullptr),
    GLOBAL_ROW("psnr", 0x16, do_psnr, "calculate PSNR of compressed frames", nullptr),
    HANDLER_ROW("vstats", 0x14, VideoStatsOption, "dump video coding statistics to file", nullptr),
    HANDLER_ROW("vstats_file", 0x15, VideoStatsFileOption, "dump video coding statistics to file", "file"),
    HANDLER_ROW("vf", 0x82011, FilterAliasOption, "set video filters", "filter_graph"),
    FIELD_ROW("intra_matrix", 0x8801D, intra_matrix, "specify intra matrix coeffs", "matrix"),
    FIELD_ROW("inter_matrix", 0x8801D, inter_matrix, "specify inter matrix coeffs", "matrix"),
    FIELD_ROW("chroma_intra_matrix", 0x8801D, chroma_intra_matrix, "specify intra matrix coeffs", "matrix"),
    FIELD_ROW("top", 0xC8095, top, "top=1/bottom=0/auto=-1 field first", ""),
    HANDLER_ROW("vtag", 0xC2015, StreamLetterAliasOption, "force video tag/fourcc", "fourcc/tag"),
    GLOBAL_ROW("qphist", 0x16, qp_histogram, "show QP histogram", nullptr),
    FIELD_ROW("force_fps", 0x88016, force_fps, "force the selected framerate, disable the best supported framerate "
              "selection", nullptr),
    HANDLER_ROW("streamid", 0x82015, StreamIdOption, "set the value of an outfile streamid", "streamIndex:value"),
    FIELD_ROW("force_key_frames", 0x8801D, force_key_frames, "force key frames at specified timestamps",
              "timestamps"),
    HANDLER_ROW("ab", 0x82011, BitrateOption, "audio bitrate (please use -b:a)", "bitrate"),
    HANDLER_ROW("b", 0x82011, BitrateOption, "video bitrate (please use -b:v)", "bitrate"),
    FIELD_ROW("hwaccel", 0x4801D, hwaccel, "use HW accelerated decoding", "hwaccel name"),
    FIELD_ROW("hwaccel_device", 0x4801D, hwaccel_device, "select a device for HW acceleration", "devicename"),
    HANDLER_ROW("hwaccels", 0x800, ShowHwAccels, "show available HW acceleration methods", nullptr),
    FIELD_ROW("autorotate", 0x48007, autorotate, "automatically insert correct rotate filters", nullptr),

    // audio options
    HANDLER_ROW("aframes", 0x82021, FramesAliasOption, "set the number of audio frames to output", "number"),
    HANDLER_ROW("aq", 0x82021, AudioQualityOption, "set audio quality (codec-specific)", "quality"),
    FIELD_ROW("ar", 0xC80A1, ar, "set audio sampling rate (in Hz)", "rate"),
    FIELD_ROW("ac", 0xC80A1, ac, "set number of audio channels", "channels"),
    FIELD_ROW("an", 0xC4022, an, "disable audio", nullptr),
    HANDLER_ROW("acodec", 0xC2021, CodecAliasOption, "force audio codec ('copy' to copy stream)", "codec"),
    HANDLER_ROW("atag", 0x82025, StreamLetterAliasOption, "force audio tag/fourcc", "fourcc/tag"),
    GLOBAL_ROW("vol", 0xA1, audio_volume, "change audio volume (256=normal)", "volume"),
    FIELD_ROW("sample_fmt", 0xC802D, sample_fmt, "set sample format", "format"),
    HANDLER_ROW("channel_layout", 0xC2025, ChannelLayoutOption, "set channel layout", "layout"),
    HANDLER_ROW("af", 0x82021, FilterAliasOption, "set audio filters", "filter_graph"),
    FIELD_ROW("guess_layout_max", 0x480A5, guess_layout_max,
              "set the maximum number of channels to try to guess the channel layout", nullptr),

    // subtitle options
    FIELD_ROW("sn", 0xC4202, sn, "disable subtitle", nullptr),
    HANDLER_ROW("scodec", 0xC2201, CodecAliasOption, "force subtitle codec ('copy' to copy stream)", "codec"),
    HANDLER_ROW("stag", 0x82205, StreamLetterAliasOption, "force subtitle tag/fourcc", "fourcc/tag"),
    FIELD_ROW("fix_sub_duration", 0x48206, fix_sub_duration, "fix subtitles duration", nullptr),
    FIELD_ROW("canvas_size", 0x48209, canvas_size, "set canvas size (WxH or abbreviation)", "size"),

    // grab options
    HANDLER_ROW("vc", 0x15, VideoChannelOption, "deprecated, use -channel", "channel"),
    HANDLER_ROW("tvstd", 0x15, TvStandardOption, "deprecated, use -standard", "standard"),
    GLOBAL_ROW("isync", 0x6, input_sync, "this option is deprecated and does nothing", ""),

    // muxer options
    FIELD_ROW("muxdelay", 0x84105, muxdelay, "set the maximum demux-decode delay", "seconds"),
    FIELD_ROW("muxpreload", 0x84105, muxpreload, "set the initial demux-decode delay", "seconds"),
    GLOBAL_ROW("override_feed", 0x80006, override_feed, "override the options from the feed server", ""),
    HANDLER_ROW("sdp_file", 0x80005, SdpFileOption, "specify a file in which to print sdp information", "file"),

    FIELD_ROW("bsf", 0x8800D, bsf, "A comma-separated list of bitstream filters", "bitstream_filters"),
    HANDLER_ROW("absf", 0x82025, StreamLetterAliasOption, "deprecated", "audio bitstream_filters"),
    HANDLER_ROW("vbsf", 0x82015, StreamLetterAliasOption, "deprecated", "video bitstream_filters"),

    HANDLER_ROW("apre", 0x82025, PresetOption, "set the audio options to the indicated preset", "preset"),
    HANDLER_ROW("vpre", 0x82015, PresetOption, "set the video options to the indicated preset", "preset"),
    HANDLER_ROW("spre", 0x82205, PresetOption, "set the subtitle options to the indicated preset", "preset"),
    HANDLER_ROW("fpre", 0x82005, PresetOption, "set options from indicated preset file", "filename"),
    // data codec support
    HANDLER_ROW("dcodec", 0xC3005, CodecAliasOption, "force data codec ('copy' to copy stream)", "codec"),
    FIELD_ROW("dn", 0xC4012, dn, "disable data", nullptr),

    {nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr},
};

static_assert(sizeof(OptionTable) / sizeof(OptionTable[0]) == OPTION_TABLE_ROWS + 1,
              "the option table has a fixed number of rows");

void InitFileOptions(FileOptions *o, OptionGroup *group)
{
    *o = FileOptions{};
    o->ss = INT64_MIN;
    o->sseof = INT64_MIN;
    o->t = INT64_MAX;
    o->to = INT64_MAX;
    o->fs = static_cast<int64_t>(UINT64_MAX); // all bits set: no limit
    o->map_chapters = INT_MAX;
    o->muxdelay = 0.7f;
    o->accurate_seek = 1;
    o->group = group;
}

void ReleaseFileOptions(FileOptions *o)
{
    for (const OptionSpec *po = OptionTable; po->name; po++) {
        if (po->flags & OPTF_PER_STREAM) {
            auto *list = static_cast<SpecValueList *>(po->field(o));
            for (int i = 0; i < list->count; i++) {
                av_freep(&list->values[i].specifier);
                if (po->flags & OPTF_STRING) av_freep(&list->values[i].value.str);
            }
            av_freep(&list->values);
            list->count = 0;
        } else if ((po->flags & OPTF_FILE_FIELD) && (po->flags & OPTF_STRING)) {
            av_freep(static_cast<char **>(po->field(o)));
        }
    }
    for (int i = 0; i < o->map_count; i++) av_freep(&o->maps[i].graph_label);
    av_freep(&o->maps);
    o->map_count = 0;
    av_freep(&o->channel_maps);
    o->channel_map_count = 0;
    av_freep(&o->stream_ids);
    o->stream_id_count = 0;
    av_freep(&o->attachments);
    o->attachment_count = 0;
}
