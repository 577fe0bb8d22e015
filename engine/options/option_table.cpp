// The engine's option table (its global rows write the run's settings)
// and the per-file record FileOptions with its initialisation and release.
#include "engine/info.h"
#include "engine/logging.h"
#include "engine/stages.h"

#include <cfloat>
#include <climits>

namespace {

// Row builders: a FileOptions field, a setting of the run, or a handler.
// The rows read as a table, one option a line.
// clang-format off
#define FIELD_ROW(name, flags, member, help, arg) \
    {name, flags, [](FileOptions *o) -> void * { return &o->member; }, nullptr, nullptr, help, arg}
// Builds a row whose value belongs to the whole run: the lambda returns the member's address
// inside the EngineSettings passed in, so one table can serve separate runs. WriteOptionValue
// casts that address by the value flag alone, so flag and member type have to agree: OPTF_BOOL and
// OPTF_INT write an int32_t, OPTF_INT64 and OPTF_TIME an int64_t, OPTF_FLOAT a float. A mismatch
// compiles, because the address passes through void *. The same rule holds for the FileOptions
// members named in field rows.
#define GLOBAL_ROW(name, flags, member, help, arg) \
    {name, flags, nullptr, [](EngineSettings &s) -> void * { return &s.member; }, nullptr, help, arg}
// Builds a row with no destination address, whose function does the work. WriteOptionValue calls
// it only when no value flag is set, since those branches are tested first; adding OPTF_STRING or
// OPTF_INT here would bypass the handler and write through a missing address. A handler reports
// failure with a negative code. With OPTF_EXIT its argument may be null, and the run ends with
// status 0 once it succeeds. Without OPTF_TAKES_ARG or OPTF_EXIT, the command line gives it the
// text "1".
#define HANDLER_ROW(name, flags, fn, help, arg) {name, flags, nullptr, nullptr, fn, help, arg}

} // namespace

// One row per option name, closed by a row with a null name, which is where FindOption and
// ReleaseFileOptions stop, so new rows go above it. Names lack the leading dash, which is why
// "-help" has a row: it serves "--help". Two names may share a member, as "c" and "codec" do;
// their values then land in one list in command-line order. "i" is absent because it is a group
// separator. OPTF_FILE_FIELD means one slot per file, while OPTF_PER_STREAM means a SpecValueList
// gaining an element per use.
constexpr OptionSpec OptionTable[] = {
    // information and logging
    HANDLER_ROW("L", OPTF_EXIT, ShowLicence, "show license", nullptr),
    HANDLER_ROW("h", OPTF_EXIT, ShowHelp, "show help", "topic"),
    HANDLER_ROW("?", OPTF_EXIT, ShowHelp, "show help", "topic"),
    HANDLER_ROW("help", OPTF_EXIT, ShowHelp, "show help", "topic"),
    HANDLER_ROW("-help", OPTF_EXIT, ShowHelp, "show help", "topic"),
    HANDLER_ROW("version", OPTF_EXIT, ShowVersion, "show version", nullptr),
    HANDLER_ROW("buildconf", OPTF_EXIT, ShowBuildConfiguration, "show build configuration", nullptr),
    HANDLER_ROW("formats", OPTF_EXIT, ShowFormats, "show available formats", nullptr),
    HANDLER_ROW("devices", OPTF_EXIT, ShowDevices, "show available devices", nullptr),
    HANDLER_ROW("codecs", OPTF_EXIT, ShowCodecs, "show available codecs", nullptr),
    HANDLER_ROW("decoders", OPTF_EXIT, ShowDecoders, "show available decoders", nullptr),
    HANDLER_ROW("encoders", OPTF_EXIT, ShowEncoders, "show available encoders", nullptr),
    HANDLER_ROW("bsfs", OPTF_EXIT, ShowBitstreamFilters, "show available bit stream filters", nullptr),
    HANDLER_ROW("protocols", OPTF_EXIT, ShowProtocols, "show available protocols", nullptr),
    HANDLER_ROW("filters", OPTF_EXIT, ShowFilters, "show available filters", nullptr),
    HANDLER_ROW("pix_fmts", OPTF_EXIT, ShowPixelFormats, "show available pixel formats", nullptr),
    HANDLER_ROW("layouts", OPTF_EXIT, ShowLayouts, "show standard channel layouts", nullptr),
    HANDLER_ROW("sample_fmts", OPTF_EXIT, ShowSampleFormats, "show available audio sample formats", nullptr),
    HANDLER_ROW("colors", OPTF_EXIT, ShowColors, "show available color names", nullptr),
    HANDLER_ROW("loglevel", OPTF_TAKES_ARG, SetLogLevel, "set logging level", "loglevel"),
    HANDLER_ROW("v", OPTF_TAKES_ARG, SetLogLevel, "set logging level", "loglevel"),
    HANDLER_ROW("report", 0, ReportStartOnly, "generate a report", nullptr),
    HANDLER_ROW("max_alloc", OPTF_TAKES_ARG, SetMaxAlloc, "set maximum size of a single allocated block", "bytes"),
    HANDLER_ROW("cpuflags", OPTF_TAKES_ARG | OPTF_ADVANCED, SetCpuFlags, "force specific cpu flags", "flags"),
    GLOBAL_ROW("hide_banner", OPTF_BOOL | OPTF_ADVANCED, BannerHidden, "do not show program banner", "hide_banner"),
    HANDLER_ROW("sources", OPTF_TAKES_ARG | OPTF_EXIT, ShowSources, "list sources of the input device", "device"),
    HANDLER_ROW("sinks", OPTF_TAKES_ARG | OPTF_EXIT, ShowSinks, "list sinks of the output device", "device"),

    // main options
    FIELD_ROW("f", OPTF_INPUT | OPTF_OUTPUT | OPTF_FILE_FIELD | OPTF_TAKES_ARG | OPTF_STRING, f, "force format", "fmt"),
    GLOBAL_ROW("y", OPTF_BOOL, overwrite_outputs, "overwrite output files", nullptr),
    GLOBAL_ROW("n", OPTF_BOOL, never_overwrite, "never overwrite output files", nullptr),
    GLOBAL_ROW("ignore_unknown", OPTF_BOOL, ignore_unknown_streams, "Ignore unknown stream types", nullptr),
    GLOBAL_ROW("copy_unknown", OPTF_BOOL | OPTF_ADVANCED, copy_unknown_streams, "Copy unknown stream types", nullptr),
    FIELD_ROW("c", OPTF_INPUT | OPTF_OUTPUT | OPTF_PER_STREAM | OPTF_TAKES_ARG | OPTF_STRING, c, "codec name", "codec"),
    FIELD_ROW("codec", OPTF_INPUT | OPTF_OUTPUT | OPTF_PER_STREAM | OPTF_TAKES_ARG | OPTF_STRING, c, "codec name", "codec"),
    FIELD_ROW("pre", OPTF_OUTPUT | OPTF_PER_STREAM | OPTF_TAKES_ARG | OPTF_STRING, pre, "preset name", "preset"),
    HANDLER_ROW("map", OPTF_OUTPUT | OPTF_PER_FILE | OPTF_TAKES_ARG | OPTF_ADVANCED, ParseMapOption,
                "set input stream mapping", "[-]input_file_id[:stream_specifier][,sync_file_id[:stream_specifier]]"),
    HANDLER_ROW("map_channel", OPTF_OUTPUT | OPTF_PER_FILE | OPTF_TAKES_ARG | OPTF_ADVANCED, ParseMapChannelOption,
                "map an audio channel from one stream to another", "file.stream.channel[:syncfile.syncstream]"),
    FIELD_ROW("map_metadata", OPTF_OUTPUT | OPTF_PER_STREAM | OPTF_TAKES_ARG | OPTF_STRING, map_metadata, "set metadata information of outfile from infile",
              "outfile[,metadata]:infile[,metadata]"),
    FIELD_ROW("map_chapters", OPTF_OUTPUT | OPTF_FILE_FIELD | OPTF_TAKES_ARG | OPTF_INT | OPTF_ADVANCED, map_chapters, "set chapters mapping", "input_file_index"),
    FIELD_ROW("t", OPTF_INPUT | OPTF_OUTPUT | OPTF_FILE_FIELD | OPTF_TAKES_ARG | OPTF_TIME, t, "record or transcode \"duration\" seconds of audio/video", "duration"),
    FIELD_ROW("to", OPTF_OUTPUT | OPTF_FILE_FIELD | OPTF_TAKES_ARG | OPTF_TIME, to, "record or transcode stop time", "time_stop"),
    FIELD_ROW("fs", OPTF_OUTPUT | OPTF_FILE_FIELD | OPTF_TAKES_ARG | OPTF_INT64, fs, "set the limit file size in bytes", "limit_size"),
    FIELD_ROW("ss", OPTF_INPUT | OPTF_OUTPUT | OPTF_FILE_FIELD | OPTF_TAKES_ARG | OPTF_TIME, ss, "set the start time offset", "time_off"),
    FIELD_ROW("sseof", OPTF_INPUT | OPTF_OUTPUT | OPTF_FILE_FIELD | OPTF_TAKES_ARG | OPTF_TIME, sseof, "set the start time offset relative to EOF", "time_off"),
    FIELD_ROW("seek_timestamp", OPTF_INPUT | OPTF_FILE_FIELD | OPTF_TAKES_ARG | OPTF_INT, seek_timestamp,
              "enable/disable seeking by timestamp with -ss", nullptr),
    FIELD_ROW("accurate_seek", OPTF_INPUT | OPTF_FILE_FIELD | OPTF_BOOL | OPTF_ADVANCED, accurate_seek, "enable/disable accurate seeking with -ss", nullptr),
    FIELD_ROW("itsoffset", OPTF_INPUT | OPTF_FILE_FIELD | OPTF_TAKES_ARG | OPTF_TIME | OPTF_ADVANCED, itsoffset, "set the input ts offset", "time_off"),
    FIELD_ROW("itsscale", OPTF_INPUT | OPTF_PER_STREAM | OPTF_TAKES_ARG | OPTF_DOUBLE | OPTF_ADVANCED, itsscale, "set the input ts scale", "scale"),
    HANDLER_ROW("timestamp", OPTF_OUTPUT | OPTF_PER_FILE | OPTF_TAKES_ARG, RecordingTimestampOption, "set the recording timestamp ('now' to set the current time)",
                "time"),
    FIELD_ROW("metadata", OPTF_OUTPUT | OPTF_PER_STREAM | OPTF_TAKES_ARG | OPTF_STRING, metadata, "add metadata", "string=string"),
    HANDLER_ROW("dframes", OPTF_OUTPUT | OPTF_PER_FILE | OPTF_TAKES_ARG | OPTF_ADVANCED, FramesAliasOption, "set the number of data frames to output", "number"),
    GLOBAL_ROW("benchmark", OPTF_BOOL | OPTF_ADVANCED, do_benchmark, "add timings for benchmarking", nullptr),
    GLOBAL_ROW("benchmark_all", OPTF_BOOL | OPTF_ADVANCED, do_benchmark_all, "add timings for each task", nullptr),
    HANDLER_ROW("progress", OPTF_TAKES_ARG | OPTF_ADVANCED, ProgressOption, "write program-readable progress information", "url"),
    GLOBAL_ROW("stdin", OPTF_BOOL | OPTF_ADVANCED, stdin_interaction, "enable or disable interaction on standard input", nullptr),
    HANDLER_ROW("timelimit", OPTF_TAKES_ARG | OPTF_ADVANCED, TimeLimitUnsupported, "set max runtime in seconds", "limit"),
    GLOBAL_ROW("dump", OPTF_BOOL | OPTF_ADVANCED, dump_packets, "dump each input packet", nullptr),
    GLOBAL_ROW("hex", OPTF_BOOL | OPTF_ADVANCED, dump_payload, "when dumping packets, also dump the payload", nullptr),
    FIELD_ROW("re", OPTF_INPUT | OPTF_FILE_FIELD | OPTF_BOOL | OPTF_ADVANCED, re, "read input at native frame rate", nullptr),
    HANDLER_ROW("target", OPTF_OUTPUT | OPTF_PER_FILE | OPTF_TAKES_ARG, TargetOption,
                "specify target file type (\"vcd\", \"svcd\", \"dvd\", \"dv\" or \"dv50\" "
                "with optional prefixes \"pal-\", \"ntsc-\" or \"film-\")",
                "type"),
    HANDLER_ROW("vsync", OPTF_TAKES_ARG | OPTF_ADVANCED, VideoSyncOption, "video sync method", ""),
    GLOBAL_ROW("frame_drop_threshold", OPTF_TAKES_ARG | OPTF_FLOAT | OPTF_ADVANCED, frame_drop_threshold, "frame drop threshold", ""),
    GLOBAL_ROW("async", OPTF_TAKES_ARG | OPTF_INT | OPTF_ADVANCED, audio_sync_method, "audio sync method", ""),
    GLOBAL_ROW("adrift_threshold", OPTF_TAKES_ARG | OPTF_FLOAT | OPTF_ADVANCED, audio_drift_threshold, "audio drift threshold", "threshold"),
    GLOBAL_ROW("copyts", OPTF_BOOL | OPTF_ADVANCED, copy_ts, "copy timestamps", nullptr),
    GLOBAL_ROW("start_at_zero", OPTF_BOOL | OPTF_ADVANCED, start_at_zero, "shift input timestamps to start at 0 when using copyts",
               nullptr),
    GLOBAL_ROW("copytb", OPTF_TAKES_ARG | OPTF_INT | OPTF_ADVANCED, copy_tb, "copy input stream time base when stream copying", "mode"),
    FIELD_ROW("shortest", OPTF_OUTPUT | OPTF_FILE_FIELD | OPTF_BOOL | OPTF_ADVANCED, shortest, "finish encoding within shortest input", nullptr),
    FIELD_ROW("apad", OPTF_OUTPUT | OPTF_PER_STREAM | OPTF_TAKES_ARG | OPTF_STRING, apad, "audio pad", ""),
    GLOBAL_ROW("dts_delta_threshold", OPTF_TAKES_ARG | OPTF_FLOAT | OPTF_ADVANCED, dts_delta_threshold, "timestamp discontinuity delta threshold",
               "threshold"),
    GLOBAL_ROW("dts_error_threshold", OPTF_TAKES_ARG | OPTF_FLOAT | OPTF_ADVANCED, dts_error_threshold, "timestamp error delta threshold", "threshold"),
    GLOBAL_ROW("xerror", OPTF_BOOL | OPTF_ADVANCED, exit_on_error, "exit on error", "error"),
    FIELD_ROW("copyinkf", OPTF_OUTPUT | OPTF_PER_STREAM | OPTF_BOOL | OPTF_ADVANCED, copyinkf, "copy initial non-keyframes", nullptr),
    FIELD_ROW("copypriorss", OPTF_OUTPUT | OPTF_PER_STREAM | OPTF_TAKES_ARG | OPTF_INT | OPTF_ADVANCED, copypriorss, "copy or discard frames before start time", nullptr),
    FIELD_ROW("frames", OPTF_OUTPUT | OPTF_PER_STREAM | OPTF_TAKES_ARG | OPTF_INT64, frames, "set the number of frames to output", "number"),
    FIELD_ROW("tag", OPTF_INPUT | OPTF_OUTPUT | OPTF_PER_STREAM | OPTF_TAKES_ARG | OPTF_STRING | OPTF_ADVANCED, tag, "force codec tag/fourcc", "fourcc/tag"),
    FIELD_ROW("q", OPTF_OUTPUT | OPTF_PER_STREAM | OPTF_TAKES_ARG | OPTF_DOUBLE | OPTF_ADVANCED, q, "use fixed quality scale (VBR)", "q"),
    HANDLER_ROW("qscale", OPTF_OUTPUT | OPTF_PER_FILE | OPTF_TAKES_ARG | OPTF_ADVANCED, QscaleOption, "use fixed quality scale (VBR)", "q"),
    HANDLER_ROW("profile", OPTF_OUTPUT | OPTF_PER_FILE | OPTF_TAKES_ARG | OPTF_ADVANCED, ProfileOption, "set profile", "profile"),
    FIELD_ROW("filter", OPTF_OUTPUT | OPTF_PER_STREAM | OPTF_TAKES_ARG | OPTF_STRING, filter, "set stream filtergraph", "filter_graph"),
    FIELD_ROW("filter_script", OPTF_OUTPUT | OPTF_PER_STREAM | OPTF_TAKES_ARG | OPTF_STRING, filter_script, "read stream filtergraph description from a file",
              "filename"),
    GLOBAL_ROW("filter_threads", OPTF_TAKES_ARG | OPTF_INT | OPTF_ADVANCED, filter_threads, "set the threads of each simple filtergraph", "count"),
    FIELD_ROW("reinit_filter", OPTF_INPUT | OPTF_PER_STREAM | OPTF_TAKES_ARG | OPTF_INT, reinit_filter, "reinit filtergraph on input parameter changes", ""),
    HANDLER_ROW("filter_complex", OPTF_TAKES_ARG | OPTF_ADVANCED, ComplexFilterOption, "create a complex filtergraph", "graph_description"),
    HANDLER_ROW("lavfi", OPTF_TAKES_ARG | OPTF_ADVANCED, ComplexFilterOption, "create a complex filtergraph", "graph_description"),
    HANDLER_ROW("filter_complex_script", OPTF_TAKES_ARG | OPTF_ADVANCED, ComplexFilterScriptOption,
                "read complex filtergraph description from a file", "filename"),
    GLOBAL_ROW("stats", OPTF_BOOL, print_stats, "print progress report during encoding", nullptr),
    HANDLER_ROW("stats_period", OPTF_TAKES_ARG | OPTF_ADVANCED, StatsPeriodOption,
                "set the period of the status line and the -progress output", "time"),
    HANDLER_ROW("attach", OPTF_OUTPUT | OPTF_PER_FILE | OPTF_TAKES_ARG | OPTF_ADVANCED, AttachOption, "add an attachment to the output file", "filename"),
    FIELD_ROW("dump_attachment", OPTF_INPUT | OPTF_PER_STREAM | OPTF_TAKES_ARG | OPTF_STRING | OPTF_ADVANCED, dump_attachment, "extract an attachment into a file", "filename"),
    GLOBAL_ROW("debug_ts", OPTF_BOOL | OPTF_ADVANCED, debug_ts, "print timestamp debugging info", nullptr),
    GLOBAL_ROW("max_error_rate", OPTF_TAKES_ARG | OPTF_FLOAT, max_error_rate, "maximum error rate",
               "ratio of errors (0.0: no errors, 1.0: 100% errors) above which velmora returns an error instead "
               "of success."),
    FIELD_ROW("discard", OPTF_INPUT | OPTF_PER_STREAM | OPTF_TAKES_ARG | OPTF_STRING, discard, "discard", ""),
    FIELD_ROW("disposition", OPTF_OUTPUT | OPTF_PER_STREAM | OPTF_TAKES_ARG | OPTF_STRING, disposition, "disposition", ""),
    FIELD_ROW("max_muxing_queue_size", OPTF_OUTPUT | OPTF_PER_STREAM | OPTF_TAKES_ARG | OPTF_INT | OPTF_ADVANCED, max_muxing_queue_size,
              "set the most packets of a stream that may wait for its output to be written", "packets"),
    FIELD_ROW("thread_queue_size", OPTF_INPUT | OPTF_FILE_FIELD | OPTF_TAKES_ARG | OPTF_INT | OPTF_ADVANCED, thread_queue_size,
              "set the maximum number of queued packets from the demuxer", nullptr),

    // video options
    HANDLER_ROW("vframes", OPTF_OUTPUT | OPTF_PER_FILE | OPTF_TAKES_ARG | OPTF_VIDEO, FramesAliasOption, "set the number of video frames to output", "number"),
    FIELD_ROW("r", OPTF_INPUT | OPTF_OUTPUT | OPTF_PER_STREAM | OPTF_TAKES_ARG | OPTF_STRING | OPTF_VIDEO, r, "set frame rate (Hz value, fraction or abbreviation)", "rate"),
    FIELD_ROW("s", OPTF_INPUT | OPTF_OUTPUT | OPTF_PER_STREAM | OPTF_TAKES_ARG | OPTF_STRING | OPTF_VIDEO | OPTF_SUBTITLE, s, "set frame size (WxH or abbreviation)", "size"),
    FIELD_ROW("aspect", OPTF_OUTPUT | OPTF_PER_STREAM | OPTF_TAKES_ARG | OPTF_STRING | OPTF_VIDEO, aspect, "set aspect ratio (4:3, 16:9 or 1.3333, 1.7777)", "aspect"),
    FIELD_ROW("pix_fmt", OPTF_INPUT | OPTF_OUTPUT | OPTF_PER_STREAM | OPTF_TAKES_ARG | OPTF_STRING | OPTF_VIDEO | OPTF_ADVANCED, pix_fmt, "set pixel format", "format"),
    GLOBAL_ROW("bits_per_raw_sample", OPTF_TAKES_ARG | OPTF_INT | OPTF_VIDEO, bits_per_raw_sample, "set the number of bits per raw sample",
               "number"),
    GLOBAL_ROW("intra", OPTF_BOOL | OPTF_VIDEO | OPTF_ADVANCED, intra_only, "deprecated use -g 1", nullptr),
    FIELD_ROW("vn", OPTF_INPUT | OPTF_OUTPUT | OPTF_FILE_FIELD | OPTF_BOOL | OPTF_VIDEO, vn, "disable video", nullptr),
    FIELD_ROW("rc_override", OPTF_OUTPUT | OPTF_PER_STREAM | OPTF_TAKES_ARG | OPTF_STRING | OPTF_VIDEO | OPTF_ADVANCED, rc_override, "rate control override for specific intervals", "override"),
    HANDLER_ROW("vcodec", OPTF_INPUT | OPTF_OUTPUT | OPTF_PER_FILE | OPTF_TAKES_ARG | OPTF_VIDEO, CodecAliasOption, "force video codec ('copy' to copy stream)", "codec"),
    HANDLER_ROW("sameq", OPTF_VIDEO | OPTF_ADVANCED, RemovedSameQuantOption, "Removed", nullptr),
    HANDLER_ROW("same_quant", OPTF_VIDEO | OPTF_ADVANCED, RemovedSameQuantOption, "Removed", nullptr),
    HANDLER_ROW("timecode", OPTF_OUTPUT | OPTF_PER_FILE | OPTF_TAKES_ARG | OPTF_VIDEO, TimecodeOption, "set initial TimeCode value.", "hh:mm:ss[:;.]ff"),
    FIELD_ROW("pass", OPTF_OUTPUT | OPTF_PER_STREAM | OPTF_TAKES_ARG | OPTF_INT | OPTF_VIDEO, pass, "select the pass number (1 to 3)", "n"),
    FIELD_ROW("passlogfile", OPTF_OUTPUT | OPTF_PER_STREAM | OPTF_TAKES_ARG | OPTF_STRING | OPTF_VIDEO | OPTF_ADVANCED, passlogfile, "select two pass log file name prefix", "prefix"),
    GLOBAL_ROW("deinterlace", OPTF_BOOL | OPTF_VIDEO | OPTF_ADVANCED, do_deinterlace, "this option is deprecated, use the yadif filter instead",
               nullptr),
    GLOBAL_ROW("psnr", OPTF_BOOL | OPTF_VIDEO | OPTF_ADVANCED, do_psnr, "calculate PSNR of compressed frames", nullptr),
    HANDLER_ROW("vstats", OPTF_VIDEO | OPTF_ADVANCED, VideoStatsOption, "dump video coding statistics to file", nullptr),
    HANDLER_ROW("vstats_file", OPTF_TAKES_ARG | OPTF_VIDEO | OPTF_ADVANCED, VideoStatsFileOption, "dump video coding statistics to file", "file"),
    HANDLER_ROW("vf", OPTF_OUTPUT | OPTF_PER_FILE | OPTF_TAKES_ARG | OPTF_VIDEO, FilterAliasOption, "set video filters", "filter_graph"),
    FIELD_ROW("intra_matrix", OPTF_OUTPUT | OPTF_PER_STREAM | OPTF_TAKES_ARG | OPTF_STRING | OPTF_VIDEO | OPTF_ADVANCED, intra_matrix, "specify intra matrix coeffs", "matrix"),
    FIELD_ROW("inter_matrix", OPTF_OUTPUT | OPTF_PER_STREAM | OPTF_TAKES_ARG | OPTF_STRING | OPTF_VIDEO | OPTF_ADVANCED, inter_matrix, "specify inter matrix coeffs", "matrix"),
    FIELD_ROW("chroma_intra_matrix", OPTF_OUTPUT | OPTF_PER_STREAM | OPTF_TAKES_ARG | OPTF_STRING | OPTF_VIDEO | OPTF_ADVANCED, chroma_intra_matrix, "specify intra matrix coeffs", "matrix"),
    FIELD_ROW("top", OPTF_INPUT | OPTF_OUTPUT | OPTF_PER_STREAM | OPTF_TAKES_ARG | OPTF_INT | OPTF_VIDEO | OPTF_ADVANCED, top, "top=1/bottom=0/auto=-1 field first", ""),
    HANDLER_ROW("vtag", OPTF_INPUT | OPTF_OUTPUT | OPTF_PER_FILE | OPTF_TAKES_ARG | OPTF_VIDEO | OPTF_ADVANCED, StreamLetterAliasOption, "force video tag/fourcc", "fourcc/tag"),
    GLOBAL_ROW("qphist", OPTF_BOOL | OPTF_VIDEO | OPTF_ADVANCED, qp_histogram, "show QP histogram", nullptr),
    FIELD_ROW("force_fps", OPTF_OUTPUT | OPTF_PER_STREAM | OPTF_BOOL | OPTF_VIDEO | OPTF_ADVANCED, force_fps, "force the selected framerate, disable the best supported framerate "
              "selection", nullptr),
    HANDLER_ROW("streamid", OPTF_OUTPUT | OPTF_PER_FILE | OPTF_TAKES_ARG | OPTF_VIDEO | OPTF_ADVANCED, StreamIdOption, "set the value of an outfile streamid", "streamIndex:value"),
    FIELD_ROW("force_key_frames", OPTF_OUTPUT | OPTF_PER_STREAM | OPTF_TAKES_ARG | OPTF_STRING | OPTF_VIDEO | OPTF_ADVANCED, force_key_frames, "force key frames at specified timestamps",
              "timestamps"),
    HANDLER_ROW("ab", OPTF_OUTPUT | OPTF_PER_FILE | OPTF_TAKES_ARG | OPTF_VIDEO, BitrateOption, "audio bitrate (please use -b:a)", "bitrate"),
    HANDLER_ROW("b", OPTF_OUTPUT | OPTF_PER_FILE | OPTF_TAKES_ARG | OPTF_VIDEO, BitrateOption, "video bitrate (please use -b:v)", "bitrate"),
    FIELD_ROW("hwaccel", OPTF_INPUT | OPTF_PER_STREAM | OPTF_TAKES_ARG | OPTF_STRING | OPTF_VIDEO | OPTF_ADVANCED, hwaccel, "use HW accelerated decoding", "hwaccel name"),
    FIELD_ROW("hwaccel_device", OPTF_INPUT | OPTF_PER_STREAM | OPTF_TAKES_ARG | OPTF_STRING | OPTF_VIDEO | OPTF_ADVANCED, hwaccel_device, "select a device for HW acceleration", "devicename"),
    HANDLER_ROW("hwaccels", OPTF_EXIT, ShowHwAccels, "show available HW acceleration methods", nullptr),
    FIELD_ROW("autorotate", OPTF_INPUT | OPTF_PER_STREAM | OPTF_TAKES_ARG | OPTF_BOOL | OPTF_ADVANCED, autorotate, "automatically insert correct rotate filters", nullptr),

    // audio options
    HANDLER_ROW("aframes", OPTF_OUTPUT | OPTF_PER_FILE | OPTF_TAKES_ARG | OPTF_AUDIO, FramesAliasOption, "set the number of audio frames to output", "number"),
    HANDLER_ROW("aq", OPTF_OUTPUT | OPTF_PER_FILE | OPTF_TAKES_ARG | OPTF_AUDIO, AudioQualityOption, "set audio quality (codec-specific)", "quality"),
    FIELD_ROW("ar", OPTF_INPUT | OPTF_OUTPUT | OPTF_PER_STREAM | OPTF_TAKES_ARG | OPTF_INT | OPTF_AUDIO, ar, "set audio sampling rate (in Hz)", "rate"),
    FIELD_ROW("ac", OPTF_INPUT | OPTF_OUTPUT | OPTF_PER_STREAM | OPTF_TAKES_ARG | OPTF_INT | OPTF_AUDIO, ac, "set number of audio channels", "channels"),
    FIELD_ROW("an", OPTF_INPUT | OPTF_OUTPUT | OPTF_FILE_FIELD | OPTF_BOOL | OPTF_AUDIO, an, "disable audio", nullptr),
    HANDLER_ROW("acodec", OPTF_INPUT | OPTF_OUTPUT | OPTF_PER_FILE | OPTF_TAKES_ARG | OPTF_AUDIO, CodecAliasOption, "force audio codec ('copy' to copy stream)", "codec"),
    HANDLER_ROW("atag", OPTF_OUTPUT | OPTF_PER_FILE | OPTF_TAKES_ARG | OPTF_AUDIO | OPTF_ADVANCED, StreamLetterAliasOption, "force audio tag/fourcc", "fourcc/tag"),
    GLOBAL_ROW("vol", OPTF_TAKES_ARG | OPTF_INT | OPTF_AUDIO, audio_volume, "change audio volume (256=normal)", "volume"),
    FIELD_ROW("sample_fmt", OPTF_INPUT | OPTF_OUTPUT | OPTF_PER_STREAM | OPTF_TAKES_ARG | OPTF_STRING | OPTF_AUDIO | OPTF_ADVANCED, sample_fmt, "set sample format", "format"),
    HANDLER_ROW("channel_layout", OPTF_INPUT | OPTF_OUTPUT | OPTF_PER_FILE | OPTF_TAKES_ARG | OPTF_AUDIO | OPTF_ADVANCED, ChannelLayoutOption, "set channel layout", "layout"),
    HANDLER_ROW("af", OPTF_OUTPUT | OPTF_PER_FILE | OPTF_TAKES_ARG | OPTF_AUDIO, FilterAliasOption, "set audio filters", "filter_graph"),
    FIELD_ROW("guess_layout_max", OPTF_INPUT | OPTF_PER_STREAM | OPTF_TAKES_ARG | OPTF_INT | OPTF_AUDIO | OPTF_ADVANCED, guess_layout_max,
              "set the maximum number of channels to try to guess the channel layout", nullptr),

    // subtitle options
    FIELD_ROW("sn", OPTF_INPUT | OPTF_OUTPUT | OPTF_FILE_FIELD | OPTF_BOOL | OPTF_SUBTITLE, sn, "disable subtitle", nullptr),
    HANDLER_ROW("scodec", OPTF_INPUT | OPTF_OUTPUT | OPTF_PER_FILE | OPTF_TAKES_ARG | OPTF_SUBTITLE, CodecAliasOption, "force subtitle codec ('copy' to copy stream)", "codec"),
    HANDLER_ROW("stag", OPTF_OUTPUT | OPTF_PER_FILE | OPTF_TAKES_ARG | OPTF_SUBTITLE | OPTF_ADVANCED, StreamLetterAliasOption, "force subtitle tag/fourcc", "fourcc/tag"),
    FIELD_ROW("fix_sub_duration", OPTF_INPUT | OPTF_PER_STREAM | OPTF_BOOL | OPTF_SUBTITLE | OPTF_ADVANCED, fix_sub_duration, "fix subtitles duration", nullptr),
    FIELD_ROW("canvas_size", OPTF_INPUT | OPTF_PER_STREAM | OPTF_TAKES_ARG | OPTF_STRING | OPTF_SUBTITLE, canvas_size, "set canvas size (WxH or abbreviation)", "size"),

    // grab options
    HANDLER_ROW("vc", OPTF_TAKES_ARG | OPTF_VIDEO | OPTF_ADVANCED, VideoChannelOption, "deprecated, use -channel", "channel"),
    HANDLER_ROW("tvstd", OPTF_TAKES_ARG | OPTF_VIDEO | OPTF_ADVANCED, TvStandardOption, "deprecated, use -standard", "standard"),
    GLOBAL_ROW("isync", OPTF_BOOL | OPTF_ADVANCED, input_sync, "this option is deprecated and does nothing", ""),

    // muxer options
    FIELD_ROW("muxdelay", OPTF_OUTPUT | OPTF_FILE_FIELD | OPTF_TAKES_ARG | OPTF_FLOAT | OPTF_ADVANCED, muxdelay, "set the maximum demux-decode delay", "seconds"),
    FIELD_ROW("muxpreload", OPTF_OUTPUT | OPTF_FILE_FIELD | OPTF_TAKES_ARG | OPTF_FLOAT | OPTF_ADVANCED, muxpreload, "set the initial demux-decode delay", "seconds"),
    GLOBAL_ROW("override_feed", OPTF_OUTPUT | OPTF_BOOL | OPTF_ADVANCED, override_feed, "override the options from the feed server", ""),
    HANDLER_ROW("sdp_file", OPTF_OUTPUT | OPTF_TAKES_ARG | OPTF_ADVANCED, SdpFileOption, "specify a file in which to print sdp information", "file"),

    FIELD_ROW("bsf", OPTF_OUTPUT | OPTF_PER_STREAM | OPTF_TAKES_ARG | OPTF_STRING | OPTF_ADVANCED, bsf, "A comma-separated list of bitstream filters", "bitstream_filters"),
    HANDLER_ROW("absf", OPTF_OUTPUT | OPTF_PER_FILE | OPTF_TAKES_ARG | OPTF_AUDIO | OPTF_ADVANCED, StreamLetterAliasOption, "deprecated", "audio bitstream_filters"),
    HANDLER_ROW("vbsf", OPTF_OUTPUT | OPTF_PER_FILE | OPTF_TAKES_ARG | OPTF_VIDEO | OPTF_ADVANCED, StreamLetterAliasOption, "deprecated", "video bitstream_filters"),

    HANDLER_ROW("apre", OPTF_OUTPUT | OPTF_PER_FILE | OPTF_TAKES_ARG | OPTF_AUDIO | OPTF_ADVANCED, PresetOption, "set the audio options to the indicated preset", "preset"),
    HANDLER_ROW("vpre", OPTF_OUTPUT | OPTF_PER_FILE | OPTF_TAKES_ARG | OPTF_VIDEO | OPTF_ADVANCED, PresetOption, "set the video options to the indicated preset", "preset"),
    HANDLER_ROW("spre", OPTF_OUTPUT | OPTF_PER_FILE | OPTF_TAKES_ARG | OPTF_SUBTITLE | OPTF_ADVANCED, PresetOption, "set the subtitle options to the indicated preset", "preset"),
    HANDLER_ROW("fpre", OPTF_OUTPUT | OPTF_PER_FILE | OPTF_TAKES_ARG | OPTF_ADVANCED, PresetOption, "set options from indicated preset file", "filename"),
    // data codec support
    HANDLER_ROW("dcodec", OPTF_INPUT | OPTF_OUTPUT | OPTF_PER_FILE | OPTF_TAKES_ARG | OPTF_DATA | OPTF_ADVANCED, CodecAliasOption, "force data codec ('copy' to copy stream)", "codec"),
    FIELD_ROW("dn", OPTF_INPUT | OPTF_OUTPUT | OPTF_FILE_FIELD | OPTF_BOOL | OPTF_VIDEO, dn, "disable data", nullptr),

    {nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr},
};
// clang-format on

static_assert(OptionRowsConsistent(OptionTable), "an option row breaks the table's invariants");

// The extra 1 is the closing null row. Adding or removing an option therefore fails to compile
// until OPTION_TABLE_ROWS is changed with it.
static_assert(sizeof(OptionTable) / sizeof(OptionTable[0]) == OPTION_TABLE_ROWS + 1,
              "the option table has a fixed number of rows");

// Prepares the record for one file before its options are applied. It overwrites the whole record,
// so calling it after ApplyOptionGroup would discard the values just written, and a record that
// was already filled needs ReleaseFileOptions first. The fields set below are those whose starting
// value is not simply the one FileOptions gives itself. Options then replace them through the
// table's field rows.
void InitFileOptions(FileOptions *o, OptionGroup *group)
{
    *o = FileOptions{};
    // The lowest 64-bit value stands for a start time that was not given, because zero is a time a
    // user can ask for: "-ss 0" stores 0 and stays distinguishable from this.
    o->ss = INT64_MIN;
    // Needs the same marker as ss, since an offset counted from the end of the file is naturally
    // negative: "-sseof -10" stores -10000000, so neither zero nor -1 could mean unset.
    o->sseof = INT64_MIN;
    // Durations are held in microseconds, so "-t 10" replaces this with 10000000. The largest
    // value works as the starting point because a comparison against it finds every real duration
    // shorter.
    o->t = INT64_MAX;
    // Starts at the same maximum as t, but in a field of its own, so that giving one of the two
    // options leaves the other visibly untouched.
    o->to = INT64_MAX;
    // The field is signed, so the stored value reads as -1 there and turns back into the largest
    // unsigned number when converted to uint64_t. A plain comparison as a signed number would see
    // it as smaller than any file size.
    o->fs = static_cast<int64_t>(UINT64_MAX); // all bits set: no limit
    // The option takes an input file index, and negative numbers are accepted by the parser as
    // well, so the marker for "not given" sits at the far upper end, where no real index will be.
    o->map_chapters = INT_MAX;
    // In seconds, as the option's row says; "-muxdelay 0" replaces it, so zero is a real choice
    // and not a request for this default.
    o->muxdelay = 0.7f;
    // On from the start, so the option matters mostly in its negated form: "-noaccurate_seek" is
    // stored with the argument "0" and clears this field.
    o->accurate_seek = 1;
    // Borrowed, not owned: ReleaseFileOptions leaves it alone. The groups made by FinishGroup live
    // in the ParseContext, so this pointer must not be used once ReleaseParseContext has run.
    o->group = group;
}

// Frees what applying options allocated in one file's record. The option table drives the first
// part, so a new per-stream or string field row is covered without a change here; the arrays
// filled by handlers have no field row and are listed by hand below, so a new one of those must be
// added. Freed pointers become null and counts become 0, which makes a second call harmless. Plain
// numbers keep their values, so use InitFileOptions before reusing the record.
void ReleaseFileOptions(FileOptions *o)
{
    // Visits every row, including global and handler rows. Those have a null field function, so it
    // may be called only after the flag tests inside the loop have passed.
    for (const OptionSpec *po = OptionTable; po->name; po++) {
        if (po->flags & OPTF_PER_STREAM) {
            // The accessor returns an untyped address; OPTF_PER_STREAM is what promises that a
            // SpecValueList lies there, the same promise WriteOptionValue relies on when it
            // appends.
            auto *list = static_cast<SpecValueList *>(po->field(o));
            for (int i = 0; i < list->count; i++) {
                // Every element owns its specifier, a copy made by WriteOptionValue even for an
                // option given without a colon, so this is freed whatever the value's type.
                av_freep(&list->values[i].specifier);
                // The value is shared storage for several types, and only a string row keeps a
                // pointer in it. Without the flag test, a number such as the 2 from "-ac 2" would
                // be passed on as an address to free.
                if (po->flags & OPTF_STRING) av_freep(&list->values[i].value.str);
            }
            // Comes after the loop, because the elements hold the only pointers to their strings.
            av_freep(&list->values);
            // Required by rows that share a list: "c" and "codec" both lead to the same one. The
            // first visit frees it and sets the count to 0, so the second finds no elements and a
            // null array. With the old count left in place, the second visit would read through
            // that null pointer.
            list->count = 0;
        } else if ((po->flags & OPTF_FILE_FIELD) && (po->flags & OPTF_STRING)) {
            // Covers single strings such as the one set by "-f", which WriteOptionValue
            // duplicated. Other single fields are numbers stored inside the record and need no
            // freeing.
            av_freep(static_cast<char **>(po->field(o)));
        }
    }
    // The labels are separate allocations reachable only through the map entries, so they go
    // before the array. av_freep accepts null, so an entry without a label needs no test.
    for (int i = 0; i < o->map_count; i++) av_freep(&o->maps[i].graph_label);
    av_freep(&o->maps);
    // Array and count are cleared as a pair here and below. GrowArray trusts the count it is
    // given: with a stale count of 3 and a null array, growing to 4 would zero only the last
    // element and leave the first three uninitialised.
    o->map_count = 0;
    // Unlike the stream maps, these entries get no cleanup of their own; freeing the array is the
    // whole release.
    av_freep(&o->channel_maps);
    o->channel_map_count = 0;
    // Freed as one block, with no loop over its entries.
    av_freep(&o->stream_ids);
    o->stream_id_count = 0;
    // Only the array itself is released; nothing its entries may refer to is freed here, so a
    // handler must not store memory in them that it expects this function to reclaim.
    av_freep(&o->attachments);
    o->attachment_count = 0;
}
