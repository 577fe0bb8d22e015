// The transcoding engine: its records, the engine-wide lists and the
// routines of every stage, grouped by the source file that holds them.
//
// Conventions: routines return 0 or a positive value on success and a
// negative library error code (AVERROR) on failure; AVERROR(EAGAIN) and
// AVERROR_EOF are normal flow. Engine times are int64_t microseconds
// (AV_TIME_BASE_Q); AV_NOPTS_VALUE means "no value", INT64_MAX "no limit".
// A fatal condition ends the run through ExitEngine(), which never returns.
#pragma once

#include <array>
#include <atomic>
#include <cstdarg>
#include <ctime>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "engine/libav.h"

// ===========================================================================
// core/lifecycle.cpp: entry, end of a run, signals, small services
// ===========================================================================

// Published end-of-run values, read by the job and the progress relay on
// other threads. ExitEngine stores the counters and EngineExitCode before it
// raises EngineDone (release); readers test EngineDone with acquire.
extern std::atomic<int32_t> ProgressTotal;   // 0 before progress, 30000 while running, 1 at the end
extern std::atomic<int32_t> ProgressCurrent; // position on the ProgressTotal scale
extern std::atomic<int32_t> EngineDone;      // 0 while a run is going, 1 once it ended
extern std::atomic<int32_t> EngineExitCode;  // exit code of the last run

// Thrown by ExitEngine after the clean-up; only RunEngine catches it.
struct EngineExit {
    int code;
};

// Runs one engine run over an argument vector (entry 0 is the program name)
// and returns its exit code. Catches EngineExit; the only entry point the
// front doors and the job use.
int RunEngine(const std::vector<std::string> &args);

// The engine's entry. Never returns: every run ends in ExitEngine.
[[noreturn]] void EngineMain(int count, char **vector);

// Runs the clean-up, publishes the run's end and unwinds to RunEngine.
[[noreturn]] void ExitEngine(int code);

// Runs one engine run like RunEngine. An interactive run (the command-line
// front door) installs the signal handlers and may read standard input; a
// job run (interactive false) never touches standard input or the terminal:
// ReadKey returns -1 and StdinClosed makes answer reads see end of input.
int RunEngine(const std::vector<std::string> &args, bool interactive);

// Per-run state, cleared by ResetEngineRun at the start of every run.
extern int32_t QuietMode;                    // leading "-d": log discarded, no keyboard commands
extern uint64_t FramesDecoded;               // frames decoded successfully in this run
extern uint64_t DecodeErrors;                // failed decoder calls in this run
extern int32_t DupFrames;                    // video frames duplicated by frame-rate control
extern int32_t DropFrames;                   // video frames dropped by frame-rate control
extern AVIOContext *ProgressOutput;          // "-progress" destination; closed by the clean-up
extern uint8_t *SubtitleOutputBuffer;        // encoded-subtitle buffer (av_malloc), freed by the clean-up
extern std::atomic<int32_t> ReceivedSignal;  // number of the last termination request, 0 for none
extern std::atomic<int32_t> SignalCount;     // termination requests of this run
extern std::atomic<int32_t> TranscodeInitDone; // 1 once the transcode set-up finished
extern int32_t StoredReturnCode;             // 1 after a failed packet write
extern int32_t BenchmarkLastTime;            // user CPU time (us, low 32 bits) of the last benchmark point
// 1 at the end of EngineCleanup; kept across runs.
extern std::atomic<int32_t> CleanupFinished;
// 1 during a job run: nothing may read standard input (answers see end of
// input, ReadKey returns -1). Set by RunEngine for the whole run.
extern std::atomic<int32_t> StdinClosed;
// What ExitEngine runs first: EngineCleanup once a run has started.
extern void (*RegisteredCleanup)(int code);

// Clears the per-run state and the engine-wide lists; frees nothing.
void ResetEngineRun();
// Frees everything the run holds, in the records' order, and prints the
// closing line ("Exiting normally, received signal %d." / "Conversion failed!").
void EngineCleanup(int code);
// Signal handler for SIGINT, SIGTERM and SIGHUP: touches atomics only; more
// than three requests end the process at once with 123.
void OnSignal(int signal);
// Installs OnSignal (sigaction, SIGINT/SIGTERM/SIGHUP) and ignores SIGPIPE.
// Console close events have no counterpart on Linux.
void InstallSignalHandlers();
// Next byte waiting on standard input (0..255) or -1, never blocking. A
// terminal is put into raw mode on first use and restored at the end of the
// run and at process exit.
int ReadKey();
// Restores the terminal mode ReadKey changed (no-op when unchanged).
void RestoreTerminal();
// AVIOInterruptCB callback (opaque unused): non-zero when blocking I/O
// should be abandoned (SignalCount > TranscodeInitDone). Never throws.
int InterruptCallback(void *opaque);
// The interrupt callback record to hand to every file the engine opens.
inline AVIOInterruptCB EngineInterrupt() { return AVIOInterruptCB{InterruptCallback, nullptr}; }
// With -benchmark_all: logs "bench: %8llu %s \n" with the user time since the
// last point (format may be null: only moves the point).
void UpdateBenchmark(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Ends the run (fatal "Option %s not found.") when dict still holds an entry.
void CheckOptionsConsumed(const AVDictionary *dict);
// Marks every output stream DONE_ENCODING and `stream` also DONE_MUXING
// (after a failed packet write on it).
struct OutputStream;
void CloseAllOutputStreams(OutputStream *stream);
// User-mode CPU time of the process in microseconds.
int64_t GetUserTime();
// The end of a run that got through the transcode loop (started at user
// time startTime): benchmark line, error-rate test (69), then 255 after a
// termination request, else StoredReturnCode. Ends in ExitEngine.
[[noreturn]] void FinishEngineRun(int64_t startTime);
// The error-rate test of the end of a run, in 32-bit float: true when
// errors > (decoded + errors) * rate. Equality passes.
bool ErrorRateExceeded(uint64_t decoded, uint64_t errors, float rate);

// ===========================================================================
// cmdline/options_model.cpp: the option model, the split of a command line
// into groups, writing option values, routing to the libraries' options and
// the parsing helpers shared by the handlers and the file setup
// ===========================================================================

// Flag bits of an option row. Bit 0x40 is unused.
enum : uint32_t {
    OPTF_TAKES_ARG = 0x1,      // consumes the next argument
    OPTF_BOOL = 0x2,           // value kind: 1, or 0 for the "no" prefix form
    OPTF_ADVANCED = 0x4,       // listed only by the long help
    OPTF_STRING = 0x8,         // value kind: owned string copy
    OPTF_VIDEO = 0x10,         // help grouping: video
    OPTF_AUDIO = 0x20,         // help grouping: audio
    OPTF_INT = 0x80,           // value kind: int32
    OPTF_FLOAT = 0x100,        // value kind: float
    OPTF_SUBTITLE = 0x200,     // help grouping: subtitle
    OPTF_INT64 = 0x400,        // value kind: int64
    OPTF_EXIT = 0x800,         // the run ends (0) after the option; the next argument is its optional argument
    OPTF_DATA = 0x1000,        // help grouping: data streams
    OPTF_PER_FILE = 0x2000,    // handler row that belongs to a file group
    OPTF_FILE_FIELD = 0x4000,  // destination: scalar field of FileOptions
    OPTF_PER_STREAM = 0x8000,  // destination: SpecValueList of FileOptions; key may carry ":specifier"
    OPTF_TIME = 0x10000,       // value kind: duration, int64 microseconds
    OPTF_DOUBLE = 0x20000,     // value kind: double
    OPTF_INPUT = 0x40000,      // may be applied to an input file
    OPTF_OUTPUT = 0x80000,     // may be applied to an output file
};
// Rows with any of these bits go into a file group, all others into the global one.
constexpr uint32_t OPTF_FILE_SCOPE = OPTF_PER_FILE | OPTF_FILE_FIELD | OPTF_PER_STREAM;
// The value kinds; a row with none of them is a handler row.
constexpr uint32_t OPTF_VALUE_KINDS =
    OPTF_BOOL | OPTF_STRING | OPTF_INT | OPTF_FLOAT | OPTF_INT64 | OPTF_TIME | OPTF_DOUBLE;

struct FileOptions;
struct OptionGroup;

// A handler row's operation. target is the file's FileOptions (null for a
// global row), key the option as written without '-' (with any ":specifier"),
// arg the argument (points into the argument vector or a literal).
// Returns >= 0 on success, a negative AVERROR on failure.
using OptionHandler = int (*)(FileOptions *target, const char *key, const char *arg);

// One row of the option table. Exactly one destination is used, chosen by
// the flags: field (OPTF_FILE_FIELD / OPTF_PER_STREAM), global (a value kind
// without OPTF_FILE_SCOPE bits), handler (no value kind).
struct OptionSpec {
    const char *name;                 // without the leading '-'; null ends the table
    uint32_t flags;
    void *(*field)(FileOptions *);    // address of the FileOptions field
    void *global;                     // address of the global setting
    OptionHandler handler;
    const char *help;
    const char *arg_name;             // may be null
};

// The value of one per-stream occurrence, by the row's value kind.
union SpecValueData {
    char *str;      // OPTF_STRING: owned
    int32_t i;      // OPTF_INT / OPTF_BOOL
    int64_t i64;    // OPTF_INT64 / OPTF_TIME
    float f;        // OPTF_FLOAT
    double dbl;     // OPTF_DOUBLE
};

// One occurrence of a per-stream option: specifier is the owned text after
// the key's first ':' ("" when none).
struct SpecValue {
    char *specifier;
    SpecValueData value;
};

// A per-stream field: counted array grown by GrowArray, one element per
// occurrence (never replaced), freed by ReleaseFileOptions.
struct SpecValueList {
    SpecValue *values;
    int count;
};

// One recognised option occurrence. key and arg point into the argument
// vector or to literals; the entry owns neither. arg is "1"/"0" for bool
// rows and may be null for OPTF_EXIT rows.
struct OptionEntry {
    const OptionSpec *optdef;
    const char *key;
    const char *arg;
};

struct OptionGroupKind {
    const char *name;       // "global", "output file", "input file"
    const char *separator;  // "i" for inputs, null otherwise
    uint32_t flags;         // 0, OPTF_OUTPUT, OPTF_INPUT
};

extern const OptionGroupKind GlobalGroupKind;
// The file kinds in their fixed order: output first (closed by a non-option
// argument), then input (closed by "-i NAME").
enum { GROUP_OUTPUT = 0, GROUP_INPUT = 1, GROUP_FILE_KINDS = 2 };
extern const OptionGroupKind FileGroupKinds[GROUP_FILE_KINDS];

// The options of the global scope or of one file. The dictionaries are owned
// by the group; arg points into the argument vector ("" for global).
struct OptionGroup {
    const OptionGroupKind *kind;
    const char *arg;
    OptionEntry *entries;
    int entry_count;
    AVDictionary *codec_dict;
    AVDictionary *format_dict;
    AVDictionary *resample_dict;   // always empty
    AVDictionary *scaler_dict;     // starts with "flags" = "bicubic"
    AVDictionary *resampler_dict;
};

// Closed groups of one file kind, in command-line order.
struct OptionGroupList {
    const OptionGroupKind *kind;
    OptionGroup *groups;
    int count;
};

// Result of SplitCommandLine. Create zero-filled ({}), release with
// ReleaseParseContext.
struct ParseContext {
    OptionGroup global_group;
    OptionGroupList lists[GROUP_FILE_KINDS];  // indexed by GROUP_OUTPUT / GROUP_INPUT
    OptionGroup pending;                      // entries since the last closed file
};

// Engine-wide library options collected until the next file group closes.
// Emptied by every closed group; ReleasePendingDictionaries frees them.
extern AVDictionary *PendingCodecOptions;
extern AVDictionary *PendingFormatOptions;
extern AVDictionary *PendingResampleOptions;
extern AVDictionary *PendingScalerOptions;
extern AVDictionary *PendingResamplerOptions;

// The libraries' "option not found" code (AVERROR_OPTION_NOT_FOUND).
constexpr int OPTION_NOT_FOUND = AVERROR_OPTION_NOT_FOUND;

// Splits argv[1..count-1] (argv[count] must be null) into ctx. 0, or
// AVERROR(EINVAL) / OPTION_NOT_FOUND / a library code after an error message.
int SplitCommandLine(ParseContext *ctx, int count, char **vector);
// Closes the pending group as a group of file kind kind_index named arg.
void FinishGroup(ParseContext *ctx, int kind_index, const char *arg);
// Applies the group's entries in order into target (null for the global group).
int ApplyOptionGroup(FileOptions *target, OptionGroup *group);
// Frees the groups, their entries and dictionaries, and the pending dictionaries.
void ReleaseParseContext(ParseContext *ctx);
// The row named name (compared up to its first ':'), or the terminating row.
const OptionSpec *FindOption(const char *name);
// Index of option name in a raw vector, 0 when absent.
int LocateOption(int count, char **vector, const char *name);
// Sets table option name (e.g. "codec:a") on target. <0 on error, else the
// number of arguments the row consumes (0 or 1).
int ApplyNamedOption(FileOptions *target, const char *name, const char *arg);
int WriteOptionValue(FileOptions *target, const OptionSpec *optdef, const char *key, const char *arg);
// Offers name=arg to the codec, format, scaler and resampler option layers;
// what they take lands in the pending dictionaries. 0 when taken.
int RouteLibraryOption(const char *name, const char *arg);
void ReleasePendingDictionaries();

// Parse helpers; the OrExit ones end the run (ExitEngine(1)) on bad input.
// kind: OPTF_INT, OPTF_INT64, OPTF_FLOAT or OPTF_DOUBLE.
double ParseNumberOrExit(const char *context, const char *text, uint32_t kind, double min, double max);
int64_t ParseTimeOrExit(const char *context, const char *text, bool is_duration);
// The last element whose specifier matches st, or null when none does.
const SpecValue *LookupPerStreamValue(const SpecValueList &list, AVFormatContext *fmt, AVStream *st);
// A new dictionary (caller frees with av_dict_free; may be null) with the
// codec options that apply to st.
AVDictionary *FilterCodecOptions(AVDictionary *opts, enum AVCodecID codec_id, AVFormatContext *fmt,
                                 AVStream *st, const AVCodec *codec);
// One new dictionary per stream of fmt (null when fmt has none or on
// failure). Free each with av_dict_free, then the array with av_freep.
AVDictionary **ProbeOptionsPerStream(AVFormatContext *fmt, AVDictionary *codec_opts);
// A new dictionary with every key cut at its first ':' (null for an empty source).
AVDictionary *StripSpecifiers(AVDictionary *dict);
// Grows array (elements of elem_size) to new_count zero-filled elements when
// *count is smaller; ends the run on overflow or allocation failure.
// The array is av_realloc'd: free it with av_freep.
void *GrowArray(void *array, size_t elem_size, int *count, int new_count);
template <class T> T *GrowArray(T *array, int *count, int new_count)
{
    return static_cast<T *>(GrowArray(static_cast<void *>(array), sizeof(T), count, new_count));
}
// One line of standard input: true when it starts with 'y' or 'Y'.
bool ReadYesNo();
// Rotation of a video stream in degrees, normalised to about [0, 360).
double StreamRotationAngle(const AVStream *st);
// Verifies the table invariants; a violation aborts the process.
void CheckOptionTable();
// The same check over any table (ended by a null name).
void CheckOptionRows(const OptionSpec *rows);

// ===========================================================================
// cmdline/logging.cpp: log levels, the early scan, the log callbacks and the
// small global handlers (-loglevel, -max_alloc, -cpuflags, -timelimit)
// ===========================================================================

// The engine's own name, as shown by the banner, the usage line, the help
// and the report file (its "%p").
inline constexpr char EngineProgramName[] = "velmora-engine";

// The names accepted by "-loglevel"/"-v", in listing order.
struct LogLevelName {
    const char *name;
    int level; // AV_LOG_* value
};
inline constexpr LogLevelName LogLevelNames[] = {
    {"quiet", AV_LOG_QUIET}, {"panic", AV_LOG_PANIC},     {"fatal", AV_LOG_FATAL},
    {"error", AV_LOG_ERROR}, {"warning", AV_LOG_WARNING}, {"info", AV_LOG_INFO},
    {"verbose", AV_LOG_VERBOSE}, {"debug", AV_LOG_DEBUG}, {"trace", AV_LOG_TRACE},
};

// The "-hide_banner" setting, initially 0; kept for the whole process.
extern int BannerHidden;

// Settles the log level, the report file and the banner switch from the raw
// vector (argv[count] is null) before anything else is parsed. Ends the run
// on an invalid "-loglevel"/"-v" or report level.
void ScanEarlyOptions(int count, char **vector);

// Handlers of the option table (target is unused: global rows). Each returns
// 0 or a negative AVERROR; the *OrExit behaviour is noted.
// "-loglevel"/"-v": "[repeat+]NAME|NUMBER" or "repeat"; ends the run (1) on
// an invalid level after listing the names.
int SetLogLevel(FileOptions *target, const char *key, const char *arg);
// "-max_alloc": decimal byte count; ends the run (1) on anything else.
int SetMaxAlloc(FileOptions *target, const char *key, const char *arg);
// "-cpuflags": applied on top of the current flags; a parse error is returned.
int SetCpuFlags(FileOptions *target, const char *key, const char *arg);
// "-timelimit": warns that it is not supported; sets nothing.
int TimeLimitUnsupported(FileOptions *target, const char *key, const char *arg);

// Logs "NAME: TEXT" at error level for a failed file operation; err is an
// AVERROR (library codes and negated errno values both work).
void PrintFileError(const char *file_name, int err);

// Log callbacks for av_log_set_callback. A callback once installed stays
// for the rest of the process.
// Writes every message to standard output, unfiltered and without prefix
// (help, version and build configuration output).
void StdoutLogCallback(void *avcl, int level, const char *fmt, va_list vl);
// The libraries' default output, plus a copy of each line into ReportFile.
void ReportLogCallback(void *avcl, int level, const char *fmt, va_list vl);

// ===========================================================================
// cmdline/report.cpp: the report file ("-report", "VELMORA_REPORT")
// ===========================================================================

// Process-wide; opened at most once and never closed (later runs keep
// writing to it). Written only under the report lock.
extern std::FILE *ReportFile;
extern int ReportLevel; // lines at this level or more severe are copied, 48 (debug)

// Opens the report file once per process. settings: "key=value" pairs
// separated by ':' (keys "file", "level"), or null. 0, or a negative AVERROR
// after an error message; ends the run (1) on an invalid "level".
int OpenReportFile(const char *settings);
// Expands a report name template: "%p" the program name, "%t" the local
// time as YYYYMMDD-HHMMSS, "%%" '%'; '%' with any other character is dropped
// and a trailing '%' ends the name. The result is bounded by PATH_MAX:
// AVERROR(ENAMETOOLONG) when it would not fit (out is then incomplete).
int ExpandReportTemplate(std::string &out, const char *name_template, const struct tm &local_time);
// "-report": opens the report with default settings when the early scan did not.
int ReportStartOnly(FileOptions *target, const char *key, const char *arg);
// Appends argument in the report's command-line quoting to out.
void QuoteReportArgument(std::string &out, const char *argument);
// Writes "Command line:\n" and the quoted vector to the open report (no-op
// without one).
void WriteReportCommandLine(int count, char **vector);

// ===========================================================================
// cmdline/banner.cpp: banner, -version, -buildconf, -L
// ===========================================================================

// PrintLibraryInfo flags.
enum : int {
    LIBINFO_INDENT = 1,  // indent each line by two spaces
    LIBINFO_VERSION = 2, // one version line per library
    LIBINFO_CONFIG = 4,  // warn about libraries whose configuration differs
};

// The configuration text the engine compares the libraries' against. The
// libraries are shared system libraries, not built with the engine, so this
// is libavutil's configuration as loaded: the check finds mixed builds.
const char *EngineConfiguration();
// Prints the banner at info level unless "-hide_banner" or "-version" is in
// the vector or the banner was hidden before.
void ShowBanner(int count, char **vector);
void PrintLibraryInfo(int flags);
int ShowVersion(FileOptions *target, const char *key, const char *arg);
int ShowBuildConfiguration(FileOptions *target, const char *key, const char *arg);
int ShowLicence(FileOptions *target, const char *key, const char *arg);

// ===========================================================================
// cmdline/help.cpp: usage and "-h" with its topics
// ===========================================================================

// The short usage text (info level).
void ShowUsage();
// "-h"/"-?"/"-help"/"--help": topics "long", "full", "decoder=NAME",
// "encoder=NAME", "demuxer=NAME", "muxer=NAME", "filter=NAME".
int ShowHelp(FileOptions *target, const char *key, const char *arg);
// Lists the table rows that carry every `required` flag, none of the
// `rejected` ones and, when `alternative` is not 0, at least one of those.
void ShowHelpOptions(const char *heading, uint32_t required, uint32_t rejected, uint32_t alternative);
// The libraries' options of a class and, depth first, of its child classes.
void ShowHelpChildren(const AVClass *option_class, int flags);

// ===========================================================================
// cmdline/listings.cpp: the information listings (standard output)
// ===========================================================================

int ShowFormats(FileOptions *target, const char *key, const char *arg);
int ShowDevices(FileOptions *target, const char *key, const char *arg);
int ShowCodecs(FileOptions *target, const char *key, const char *arg);
int ShowDecoders(FileOptions *target, const char *key, const char *arg);
int ShowEncoders(FileOptions *target, const char *key, const char *arg);
int ShowBitstreamFilters(FileOptions *target, const char *key, const char *arg);
int ShowProtocols(FileOptions *target, const char *key, const char *arg);
int ShowFilters(FileOptions *target, const char *key, const char *arg);
int ShowPixelFormats(FileOptions *target, const char *key, const char *arg);
int ShowLayouts(FileOptions *target, const char *key, const char *arg);
int ShowSampleFormats(FileOptions *target, const char *key, const char *arg);
int ShowColors(FileOptions *target, const char *key, const char *arg);
int ShowHwAccels(FileOptions *target, const char *key, const char *arg);
// arg: "DEVICE[,key=value[:key=value...]]" or null for every device.
int ShowSources(FileOptions *target, const char *key, const char *arg);
int ShowSinks(FileOptions *target, const char *key, const char *arg);
// The type letter of the listings: V, A, D, S, T or '?'.
char MediaTypeLetter(enum AVMediaType type);

// ===========================================================================
// options/option_table.cpp: the option table, the global settings,
// FileOptions and the handlers of the table
// ===========================================================================

// The table: rows in their fixed order, then a row with a null name.
extern const OptionSpec OptionTable[];
constexpr int OPTION_TABLE_ROWS = 161;

// Global settings written by global rows. They are initialised once when the
// program is loaded and deliberately NOT reset between engine runs: a value
// set by one run's command line stays in force for later runs.
extern int hide_banner;            // "-hide_banner"
extern int overwrite_outputs;      // "-y"
extern int never_overwrite;        // "-n"
extern int ignore_unknown_streams; // "-ignore_unknown"
extern int copy_unknown_streams;   // "-copy_unknown"
extern int do_benchmark;           // "-benchmark"
extern int do_benchmark_all;       // "-benchmark_all"
extern int stdin_interaction;      // "-stdin", 1
extern int dump_packets;           // "-dump"
extern int dump_payload;           // "-hex"
extern float frame_drop_threshold; // "-frame_drop_threshold"
extern int audio_sync_method;      // "-async"
extern float audio_drift_threshold; // "-adrift_threshold", 0.1
extern int copy_ts;                // "-copyts"
extern int start_at_zero;          // "-start_at_zero"
extern int copy_tb;                // "-copytb", -1
extern float dts_delta_threshold;  // "-dts_delta_threshold", 10 s
extern float dts_error_threshold;  // "-dts_error_threshold", 108000 s
extern int exit_on_error;          // "-xerror"
extern int print_stats;            // "-stats", -1 (counts as set)
extern int debug_ts;               // "-debug_ts"
extern float max_error_rate;       // "-max_error_rate", 2/3
extern int bits_per_raw_sample;    // "-bits_per_raw_sample"
extern int intra_only;             // "-intra"
extern int do_deinterlace;         // "-deinterlace"
extern int do_psnr;                // "-psnr"
extern int qp_histogram;           // "-qphist"
extern int audio_volume;           // "-vol", 256 = unchanged
extern int input_sync;             // "-isync", no effect
extern int override_feed;          // "-override_feed"
// Settings written by handlers (same lifetime as above).
extern int VideoSyncMethod;         // "-vsync": -1 auto, 0 passthrough, 1 cfr, 2 vfr, 255 drop
extern char *VideoStatsFileName;    // "-vstats" / "-vstats_file"; owned, null when unset
extern int InputStreamsPossible;    // set to 1 by complex graphs and input setup

// One "-map" entry.
struct StreamMap {
    int disabled;        // set by a later negative map; skipped
    int input_file;
    int input_stream;
    int sync_file;
    int sync_stream;
    char *graph_label;   // owned; output label of a complex graph, or null
};

// One "-map_channel" entry (-1 fields: silent channel / any file or stream).
struct ChannelMap {
    int input_file;
    int input_stream;
    int channel;
    int output_file;
    int output_stream;
};

// Per-file options, filled from one file's OptionGroup while that file is
// opened. Fields are named after the option that fills them. Strings and
// lists are owned (ReleaseFileOptions); group and attachment names are not.
struct FileOptions {
    OptionGroup *group;

    int64_t ss;                 // INT64_MIN: unset
    int64_t sseof;              // INT64_MIN: unset
    int seek_timestamp;
    char *f;
    SpecValueList c;            // "-c" and "-codec"
    SpecValueList ac;           // int
    SpecValueList ar;           // int
    SpecValueList r;            // string
    SpecValueList s;            // string
    SpecValueList pix_fmt;      // string

    // input only
    int64_t itsoffset;
    int re;
    int accurate_seek;          // 1
    int thread_queue_size;
    SpecValueList itsscale;     // double
    SpecValueList dump_attachment;
    SpecValueList hwaccel;
    SpecValueList hwaccel_device;
    SpecValueList autorotate;   // int

    // output only
    StreamMap *maps;
    int map_count;
    ChannelMap *channel_maps;
    int channel_map_count;
    int metadata_global_set;
    int metadata_streams_set;
    int metadata_chapters_set;
    const char **attachments;   // names point into the argument vector
    int attachment_count;
    int map_chapters;           // INT_MAX: none chosen

    int64_t t;                  // INT64_MAX: no limit
    int64_t to;                 // INT64_MAX: no limit
    int64_t fs;                 // all bits set: no limit
    float muxpreload;           // seconds
    float muxdelay;             // seconds, 0.7
    int shortest;
    int vn, an, sn, dn;
    int *stream_ids;
    int stream_id_count;

    SpecValueList metadata;
    SpecValueList frames;       // int64
    SpecValueList bsf;
    SpecValueList tag;
    SpecValueList sample_fmt;
    SpecValueList q;            // double
    SpecValueList force_key_frames;
    SpecValueList force_fps;    // int
    SpecValueList aspect;
    SpecValueList rc_override;
    SpecValueList intra_matrix;
    SpecValueList inter_matrix;
    SpecValueList chroma_intra_matrix;
    SpecValueList top;          // int
    SpecValueList map_metadata;
    SpecValueList pre;
    SpecValueList copyinkf;     // int
    SpecValueList copypriorss;  // int
    SpecValueList filter;
    SpecValueList filter_script;
    SpecValueList reinit_filter; // int
    SpecValueList fix_sub_duration; // int
    SpecValueList canvas_size;
    SpecValueList pass;         // int
    SpecValueList passlogfile;
    SpecValueList guess_layout_max; // int
    SpecValueList apad;
    SpecValueList discard;
    SpecValueList disposition;
};

// Sets every field to its initial value and group to the file's group.
void InitFileOptions(FileOptions *o, OptionGroup *group);
// Frees what o owns; o is left empty (safe to call twice).
void ReleaseFileOptions(FileOptions *o);
// Like RouteLibraryOption, but codec and format options land in o->group.
int RouteLibraryOptionToFile(FileOptions *o, const char *key, const char *arg);

// Handlers of the table (options/option_handlers.cpp), form of OptionHandler.
// File handlers (target = the file's FileOptions):
int CodecAliasOption(FileOptions *o, const char *key, const char *arg);        // acodec vcodec scodec dcodec
int FilterAliasOption(FileOptions *o, const char *key, const char *arg);       // vf af
int FramesAliasOption(FileOptions *o, const char *key, const char *arg);       // vframes aframes dframes
int AudioQualityOption(FileOptions *o, const char *key, const char *arg);      // aq
int StreamLetterAliasOption(FileOptions *o, const char *key, const char *arg); // vtag atag stag absf vbsf
int QscaleOption(FileOptions *o, const char *key, const char *arg);
int BitrateOption(FileOptions *o, const char *key, const char *arg);           // b ab
int ProfileOption(FileOptions *o, const char *key, const char *arg);
int TimecodeOption(FileOptions *o, const char *key, const char *arg);
int ChannelLayoutOption(FileOptions *o, const char *key, const char *arg);
int PresetOption(FileOptions *o, const char *key, const char *arg);            // apre vpre spre fpre
int TargetOption(FileOptions *o, const char *key, const char *arg);
int AttachOption(FileOptions *o, const char *key, const char *arg);            // names are not copied
int StreamIdOption(FileOptions *o, const char *key, const char *arg);          // "index:value"
int RecordingTimestampOption(FileOptions *o, const char *key, const char *arg); // timestamp
// Global handlers (target is null):
int RemovedSameQuantOption(FileOptions *o, const char *key, const char *arg);  // sameq same_quant
int VideoChannelOption(FileOptions *o, const char *key, const char *arg);      // vc
int TvStandardOption(FileOptions *o, const char *key, const char *arg);        // tvstd
int VideoSyncOption(FileOptions *o, const char *key, const char *arg);         // vsync
int VideoStatsOption(FileOptions *o, const char *key, const char *arg);        // vstats
int VideoStatsFileOption(FileOptions *o, const char *key, const char *arg);    // vstats_file
int ComplexFilterOption(FileOptions *o, const char *key, const char *arg);     // filter_complex lavfi
int ComplexFilterScriptOption(FileOptions *o, const char *key, const char *arg); // filter_complex_script

// ===========================================================================
// setup/records.cpp: the records of one run and the engine-wide lists
// ===========================================================================
//
// Every record starts with the defaults below (fields without one start at
// zero or null). Handles that a record owns are the aliases of libav.h and
// are released with the record; raw pointers and indices only refer to
// objects owned elsewhere. Times are int64_t microseconds (AV_TIME_BASE_Q)
// unless a field names another time base. "No value" is AV_NOPTS_VALUE,
// "no limit" INT64_MAX (UINT64_MAX for byte sizes). Owned texts are
// std::optional<std::string>: nullopt is "not given". Lists inside records
// are vectors: their size() is the count.
//
// All records are created, read and released on the engine thread only.

struct InputStream;
struct OutputStream;
struct FilterGraph;
struct FilterInput;
struct FilterOutput;

// One opened input file.
struct InputFile {
    InputFormatPtr demuxer;             // opened demuxer context
    int32_t reached_eof = 0;            // reading returned end of file
    int32_t would_block = 0;            // last read said "try again later"
    int32_t first_stream = 0;           // input stream number of the file's first stream
    int64_t input_offset = 0;           // -itsoffset
    int64_t timestamp_offset = 0;       // added to every timestamp read from the file
    int64_t last_read_dts = 0;          // dts of the last packet read
    int64_t seek_start = AV_NOPTS_VALUE; // -ss (after -sseof), or no value
    int64_t read_duration = INT64_MAX;  // -t for this input, or no limit
    int32_t stream_count = 0;           // demuxer streams at open; later ones are ignored
    int32_t reported_streams = 0;       // late-appearing streams already reported
    int32_t native_rate = 0;            // -re
    int32_t accurate_seek = 1;          // -accurate_seek
};

// A subtitle held back by -fix_sub_duration. Owns the subtitle's rects.
struct HeldSubtitle {
    int32_t has_output = 0;
    int32_t result = 0;
    AVSubtitle subtitle{};

    HeldSubtitle() = default;
    HeldSubtitle(const HeldSubtitle &) = delete;
    HeldSubtitle &operator=(const HeldSubtitle &) = delete;
    ~HeldSubtitle() { avsubtitle_free(&subtitle); }
};

// One stream of an input file; InputStreams[first_stream + s] is stream s of
// its file.
struct InputStream {
    int32_t file_number = 0;            // index of the owning file in InputFiles
    AVStream *stream = nullptr;         // the demuxer's stream (owned by the demuxer)
    int32_t discarded = 1;              // 1 while no output uses the stream (packets dropped)
    int32_t requested_discard = AVDISCARD_NONE; // -discard; applied once the stream is used
    int32_t decode_for = 0;             // bit set of DecodeFor values
    CodecContextPtr decoder_ctx;        // decoder context with the stream's parameters
    const AVCodec *decoder = nullptr;   // chosen decoder, null when none exists
    FramePtr frame;                     // decoder output, allocated on first use
    FramePtr filter_copy;               // one decoded frame handed to several filter inputs
    int64_t wallclock_start = 0;        // av_gettime_relative() when reading started (-re)
    int64_t predicted_dts = 0;          // dts expected for the next packet
    int64_t current_dts = 0;            // dts of the packet being processed
    int64_t predicted_pts = 0;          // pts expected for the next frame
    int64_t current_pts = 0;            // pts of the current frame
    int32_t wrap_corrected = 0;         // timestamp wrap correction applied once
    int64_t audio_rescale_last = AV_NOPTS_VALUE; // av_rescale_delta state, filter time base
    double timestamp_scale = 1.0;       // -itsscale
    int32_t seen_first_ts = 0;
    int32_t multi_frame_warned = 0;
    DictionaryPtr decoder_options;      // consumed when the decoder is opened
    AVRational forced_rate{0, 0};       // -r for this input, 0/0 when none
    int32_t top_first = -1;             // -top: 1 top first, 0 bottom first, -1 automatic
    int32_t guess_layout_max = INT32_MAX; // guess a missing layout up to this many channels
    int32_t autorotate = 1;
    // Video and audio parameters the filter graphs were last configured with.
    int32_t last_height = 0;
    int32_t last_width = 0;
    int32_t last_pix_fmt = 0;           // AVPixelFormat
    int32_t last_sample_fmt = 0;        // AVSampleFormat
    int32_t last_sample_rate = 0;
    int32_t last_channels = 0;
    // The 5.1 libraries describe layouts with AVChannelLayout (orders other
    // than a native mask exist), so the last layout is kept whole, not as a
    // 64-bit mask; compare it with av_channel_layout_compare.
    ChannelLayout last_channel_layout;
    int32_t fix_sub_duration = 0;
    HeldSubtitle held_subtitle;
    int64_t sub2video_last_pts = 0;     // stream time base: last canvas pushed
    int64_t sub2video_end_pts = 0;      // stream time base: end of the current subtitle
    FramePtr sub2video_frame;           // canvas for subtitle-to-video
    int32_t sub2video_w = 0;
    int32_t sub2video_h = 0;
    std::vector<FilterInput *> filter_inputs; // graph inputs fed by this stream (owned by their graphs)
    int32_t reinit_filter = -1;         // non-zero: rebuild the graphs on a video format change
    int32_t hwaccel_choice = 0;         // -hwaccel: 0 none, 1 automatic
    std::optional<std::string> hwaccel_device; // -hwaccel_device
    uint64_t bytes_read = 0;
    uint64_t packets_read = 0;
    uint64_t frames_decoded = 0;
    uint64_t samples_decoded = 0;
};

// InputStream::decode_for bits.
enum DecodeFor : int32_t {
    DECODE_FOR_ENCODER = 1, // feeds an encoded output stream directly
    DECODE_FOR_FILTER = 2,  // feeds a filter graph input
};

// One output file being written; its streams are OutputStreams[first_stream ..
// first_stream + muxer->nb_streams).
struct OutputFile {
    OutputFormatPtr muxer;              // muxer context; frees its own AVIOContext
    DictionaryPtr muxer_options;        // format options for the I/O open and the header
    int32_t first_stream = 0;           // OutputStreams.size() when the file was created
    int64_t duration_limit = INT64_MAX; // -t, or -to minus -ss, or no limit
    int64_t output_start = AV_NOPTS_VALUE; // -ss for this output, or no value
    uint64_t size_limit = UINT64_MAX;   // -fs in bytes, or no limit
    int32_t shortest = 0;               // -shortest
};

// OutputStream::done_flags bits.
enum OutputDone : int32_t {
    DONE_ENCODING = 1, // no more frames go to the encoder
    DONE_MUXING = 2,   // no more packets go to the muxer
};

// One stream of an output file.
struct OutputStream {
    int32_t file_number = 0;            // index of the owning file in OutputFiles
    int32_t stream_index = 0;           // index of the stream inside its file
    int32_t source_stream = -1;         // input stream number feeding it; -1: graph output or attachment
    AVStream *stream = nullptr;         // the muxer's stream (owned by the muxer)
    int32_t needs_encoding = 0;         // 1 unless stream_copy
    int32_t frame_count = 0;            // frames (or packets) sent on towards the muxer
    InputStream *sync_input = nullptr;  // stream whose timing drives sync decisions
    int64_t next_out_pts = 0;           // encoder time base: pts of the next output frame
    int64_t last_muxed_dts = AV_NOPTS_VALUE; // muxer stream time base: last dts muxed
    // The -bsf chain in order; each filter's output feeds the next.
    std::vector<BsfPtr> bsf_chain;
    CodecContextPtr encoder_ctx;
    const AVCodec *encoder = nullptr;   // null for stream copy
    int64_t frame_limit = INT64_MAX;    // -frames, or no limit
    FramePtr sink_frame;                // frame pulled from the graph's sink
    FramePtr previous_frame;            // previous video frame, kept for duplication
    int32_t previous_dropped = 0;
    std::array<int32_t, 3> dup_history{}; // recent counts of frames to emit
    AVRational output_rate{0, 0};       // -r for this output, 0/0 when none
    int32_t force_fps = 0;
    int32_t top_first = -1;             // -top for this output
    int32_t rotation_overridden = 0;    // a "rotate" metadata entry was set by -metadata
    AVRational forced_aspect{0, 0};     // -aspect, 0/0 when none
    std::vector<int64_t> key_frame_times; // encoder time base, ascending
    int32_t next_key_frame = 0;         // index into key_frame_times
    std::optional<std::string> force_key_frames;
    ExprPtr key_frame_expr;             // parsed "expr:" form
    std::array<double, 5> key_frame_expr_values{};
    std::vector<int32_t> channel_map;   // input channel per output channel, -1 silent
    std::optional<std::string> passlogfile; // two-pass log prefix
    FilePtr pass_log;                   // open first-pass statistics file
    FilterOutput *filter_output = nullptr; // graph output feeding it (owned by its graph)
    std::optional<std::string> filter_desc; // simple graph text ("null"/"anull" when none given)
    // Owned copies: the file's options they come from are released once the
    // output is open, and later stages still ask whether a filter was given.
    std::optional<std::string> filter_text;        // -filter value
    std::optional<std::string> filter_script_path; // -filter_script path
    DictionaryPtr encoder_options;
    DictionaryPtr scaler_options;
    DictionaryPtr resampler_options;
    DictionaryPtr resample_options;
    DictionaryPtr bsf_arguments;        // argument text per bitstream filter name
    std::optional<std::string> apad;
    int32_t done_flags = 0;             // bit set of OutputDone values
    int32_t blocked = 0;                // inputs unavailable in this scheduling round
    int32_t stream_copy = 0;
    const char *attachment_path = nullptr; // attachment file name (owned by the file's options)
    int32_t copyinkf = 0;
    int32_t copypriorss = -1;
    std::optional<std::string> disposition;
    int32_t exact_pix_fmt = 0;          // -pix_fmt began with "+"
    ParserPtr copy_parser;              // parser used while stream copying
    uint64_t bytes_written = 0;
    uint64_t packets_muxed = 0;
    uint64_t frames_encoded = 0;
    uint64_t samples_encoded = 0;
    int32_t last_quality = 0;
    int32_t last_pict_type = 0;
    std::array<int64_t, 4> error_sums{};
};

// One input pad of a graph, fed by an input stream.
struct FilterInput {
    AVFilterContext *source = nullptr;  // buffer source (owned by owner->graph)
    InputStream *fed_by = nullptr;
    FilterGraph *owner = nullptr;
    std::string name;                   // filter name, plus ":pad" when it has several inputs
};

// One output pad of a graph, feeding an output stream.
struct FilterOutput {
    AVFilterContext *sink = nullptr;    // buffer sink (owned by owner->graph)
    OutputStream *feeds = nullptr;      // null until an output stream is attached
    FilterGraph *owner = nullptr;
    std::string name;
    FilterInOutPtr pending_pad;         // complex graph: the unconnected pad (next == nullptr)
    int32_t media_type = AVMEDIA_TYPE_UNKNOWN; // AVMediaType of the pad
};

// One filter graph: simple (one input stream to one output stream) or complex.
struct FilterGraph {
    int32_t graph_index = 0;            // position in FilterGraphs at creation
    std::optional<std::string> description; // complex graph text; nullopt: simple graph
    FilterGraphPtr graph;               // null until configured; replaced on reconfiguration
    int32_t configured_once = 0;
    std::vector<std::unique_ptr<FilterInput>> inputs;
    std::vector<std::unique_ptr<FilterOutput>> outputs;
};

// The engine-wide lists of one run. They own their records, in creation
// order; a slot may be null when a run ended between growing a list and
// filling the slot.
extern std::vector<std::unique_ptr<InputFile>> InputFiles;
extern std::vector<std::unique_ptr<InputStream>> InputStreams;
extern std::vector<std::unique_ptr<OutputFile>> OutputFiles;
extern std::vector<std::unique_ptr<OutputStream>> OutputStreams;
extern std::vector<std::unique_ptr<FilterGraph>> FilterGraphs;

// InputStreamsPossible (options/option_table.cpp) is per-run state of the
// records: ResetEngineRecords clears it, so an earlier run's input cannot
// let a later run open an output that needs streams it does not have.

// Ends the run (error "Array too big.\n", or "Could not alloc buffer.\n")
// when a list of elements of `element_size` bytes cannot grow to `new_count`.
void CheckListGrowth(size_t new_count, size_t element_size);
[[noreturn]] void ListGrowthFailed();

// Appends one value-initialised element to any engine list and returns it;
// ends the run like GrowArray when the list cannot grow.
template <class T>
T &GrowList(std::vector<T> &list)
{
    CheckListGrowth(list.size() + 1, sizeof(T));
    bool grown = false;
    try {
        list.emplace_back();
        grown = true;
    } catch (const std::bad_alloc &) {
    }
    if (!grown) ListGrowthFailed();
    return list.back();
}

// Append a record with its defaults to its list and return it (owned by the
// list). A failed allocation ends the run with 1.
InputFile *NewInputFileRecord();
// Sets file_number and stream; the stream starts discarded, and so does its
// demuxer stream (AVDISCARD_ALL) until an output or a graph takes it.
InputStream *NewInputStreamRecord(int32_t file_number, AVStream *stream);
OutputFile *NewOutputFileRecord();   // first_stream = OutputStreams.size()
OutputStream *NewOutputStreamRecord();
FilterGraph *NewFilterGraphRecord(); // graph_index = its position
FilterInput *NewFilterInputRecord(FilterGraph &graph);   // appended to graph.inputs, owner set
FilterOutput *NewFilterOutputRecord(FilterGraph &graph); // appended to graph.outputs, owner set

// Frees every record of the run in the fixed order: filter graphs (each
// graph's library graph, inputs, outputs, description), output files (I/O
// closed when the muxer writes a file), output streams (bitstream filters in
// chain order first), input files, input streams; then empties the lists.
// Null slots and half-filled records are fine; safe to call twice.
// The engine clean-up runs it; the subtitle buffer and the -vstats file are
// the clean-up's own.
void ReleaseEngineRecords();

// Per-run reset: empties the five lists (releasing anything an earlier run
// left, in the same order) and clears InputStreamsPossible.
void ResetEngineRecords();

// ===========================================================================
// setup/inputs.cpp: the file-opening driver and the opening of input files
// ===========================================================================

// Splits the vector, applies the global options, opens every input, prepares
// the complex graphs, opens every output and configures the complex graphs.
// 0, or a negative AVERROR after a fatal message ending in its text; most
// failures end the run directly (ExitEngine(1)).
int ParseAndOpenFiles(int count, char **vector);
// Opens one file from its FileOptions and name: 0, or ends the run itself.
using OpenFileRoutine = int (*)(FileOptions *o, const char *file_name);
// Opens the groups of one kind in command-line order with a fresh
// FileOptions each. kind is "input" or "output" (for messages). 0, or the
// first negative code after an error message.
int OpenFileGroups(OptionGroupList *list, const char *kind, OpenFileRoutine open);
// Opens, probes and seeks one input and appends its InputFile and
// InputStreams. 0; every failure ends the run. An input named "-",
// "pipe:..." or "/dev/stdin" switches stdin_interaction off for good.
int OpenInputFile(FileOptions *o, const char *file_name);
// One InputStream per stream of ic (file number InputFiles.size()); each
// starts discarded until an output or a graph takes it.
void AddInputStreams(FileOptions *o, AVFormatContext *ic);
// The "-codec" decoder that applies to st (its id is written into st's
// codec parameters), else the libraries' decoder for st's codec id, or null.
const AVCodec *ChooseDecoder(FileOptions *o, AVFormatContext *ic, AVStream *st);
// The encoder or decoder called name, or the one for the codec descriptor
// of that name ("h264" finds a software H.264 encoder, libx264). Ends the run
// on an unknown name ("Unknown encoder 'x'") or a media type other than type.
const AVCodec *FindCodecByName(const char *name, enum AVMediaType type, bool encoder);
// Writes st's extradata to file_name, or, when file_name is empty, to the
// base name of st's "filename" tag in the working directory (a folder part
// of the tag is dropped). Asks before overwriting; failures end the run.
void DumpAttachment(AVStream *st, const char *file_name);

// ===========================================================================
// setup/outputs.cpp: the opening of output files, stream selection, the
// overwrite check and the handlers of -map, -map_channel and -sdp_file
// ===========================================================================

// "-sdp_file": the SDP destination, owned (av_free); null when not given.
// Like the other handler-written settings it outlives a run.
extern char *SdpFileName;

// Creates the muxer and the file's streams (automatically or by -map),
// attachments, checks and opens the output I/O, and applies metadata.
// Appends one OutputFile. 0; every failure ends the run.
int OpenOutputFile(FileOptions *o, const char *file_name);
// Returns when file_name may be written; ends the run (1) when it exists
// and may not be replaced (-n, no -stdin, a declined question, or end of
// input on a job run). The question goes straight to standard error.
void CheckOverwrite(const char *file_name);
// The whole file as a new zero-terminated text (free with av_free), or null
// after the error "Error opening file %s.".
char *ReadWholeFile(const char *file_name);
// Creates the output stream of muxer oc fed by a complex graph output, and
// uses up the output's pending pad. Ends the run on stream copy or a simple
// filter given for the same stream.
void AttachGraphOutput(FilterOutput *output, FileOptions *o, AVFormatContext *oc);
// Handlers of the table (target, key, argument): "map" and "map_channel"
// append to o's lists (needing the inputs open), "sdp_file" sets SdpFileName.
int ParseMapOption(FileOptions *o, const char *key, const char *arg);
int ParseMapChannelOption(FileOptions *o, const char *key, const char *arg);
int SdpFileOption(FileOptions *o, const char *key, const char *arg);

// ===========================================================================
// setup/output_streams.cpp: output stream configuration
// ===========================================================================

// The stream constructors. Each adds a muxer stream to oc and appends its
// OutputStream (file number OutputFiles.size() - 1), configured from the
// options in o that match the new stream: encoder or stream copy, encoder
// options (codec options of o's group, then -pre preset lines that never
// overwrite them), limits, bitstream filters, tag, quality, and the type's
// own settings. source is the feeding input stream's number, or -1 (graph
// output, attachment); a source is marked used (no longer discarded).
// Never null: every failure ends the run.
OutputStream *NewOutputStream(FileOptions *o, AVFormatContext *oc, enum AVMediaType type, int source);
// Video: -r, -aspect, -s, -pix_fmt ("+" = exact), matrices, -rc_override,
// -pass/-passlogfile, -force_key_frames, -force_fps, -top; filter_desc is
// -filter, the -filter_script file or "null".
OutputStream *NewVideoStream(FileOptions *o, AVFormatContext *oc, int source);
// Audio: -ac (a channel count with unspecified order in ch_layout),
// -sample_fmt, -ar, -apad, -map_channel entries; filter_desc is -filter, the
// -filter_script file or "anull".
OutputStream *NewAudioStream(FileOptions *o, AVFormatContext *oc, int source);
OutputStream *NewSubtitleStream(FileOptions *o, AVFormatContext *oc, int source);
// Data and unknown streams can only be copied; anything else ends the run.
OutputStream *NewDataStream(FileOptions *o, AVFormatContext *oc, int source);
OutputStream *NewUnknownStream(FileOptions *o, AVFormatContext *oc, int source);
// Copied, and finished from the start (DONE_ENCODING): it carries no packets.
OutputStream *NewAttachmentStream(FileOptions *o, AVFormatContext *oc, int source);
// Sets ost->encoder and the muxer stream's codec id from -codec ("copy" sets
// stream_copy; none: the muxer's default codec for the type and its encoder,
// null when the libraries have none).
void ChooseEncoder(FileOptions *o, AVFormatContext *oc, OutputStream *ost);
// Opens the first preset file that exists, into *s (close with avio_closep):
// in $VELMORA_ENCODER_PRESETS, $HOME/.velmora-encoder, then
// BuiltinEncoderPresetFolder(), first "ENCODER-PRESET.encpreset" (when
// encoder_name is not null), then "PRESET.encpreset". 0, or a negative code.
int FindPresetFile(const char *preset_name, const char *encoder_name, AVIOContext **s);
// The program's own preset folder: the executable's folder + "/presets"
// ("" when the executable's path cannot be read).
std::string BuiltinEncoderPresetFolder();
// The next line of s up to a line feed, a zero byte or the end of the file,
// without the line feed and without a carriage return before it.
std::string ReadPresetLine(AVIOContext *s);
// 64 comma-separated coefficients of text into destination; ends the run
// ("Syntax error in matrix ...") when there are fewer.
void ParseMatrix(uint16_t *destination, const char *text);

// ===========================================================================
// setup/metadata.cpp: output metadata and chapters
// ===========================================================================

// A metadata specifier: "g" (global, also the empty text), "s[:STREAMSPEC]",
// "c[:INDEX]" or "p[:INDEX]".
struct MetadataSpecifier {
    char type = 'g';
    int index = 0;                  // chapter or program index ('c', 'p')
    const char *stream_spec = "";   // points into the parsed text ('s')
};
// Ends the run on an unknown type or an "s" not followed by ":".
MetadataSpecifier ParseMetadataSpecifier(const char *text);
// One -map_metadata entry: copies (without overwriting) the input's
// dictionary named by input_spec into the output's named by output_spec,
// and records in o which kinds the user took over. demuxer null (a negative
// input) only switches the automatic copies off. 0; bad indices end the run.
int CopyMetadata(const char *output_spec, const char *input_spec, AVFormatContext *oc, AVFormatContext *demuxer,
                 FileOptions *o);
// Appends input's chapters to output's muxer, shifted by the output's -ss
// (less the input's timestamp offset) and cut to its -t; with
// copy_metadata their metadata too. 0, or AVERROR(ENOMEM) (the output then
// keeps only the chapters it had).
int CopyChapters(InputFile *input, OutputFile *output, int copy_metadata);
// The last step of opening output file of: -map_metadata, chapters
// (-map_chapters, automatic by default), the automatic global and stream
// metadata, then -metadata entries. 0; every failure ends the run.
int ApplyOutputMetadata(FileOptions *o, OutputFile *of);

// ===========================================================================
// core/init.cpp: transcode initialisation
// ===========================================================================

// Runs once per run before the loop: derives every output stream's codec
// parameters (copy: from the source; encoding: from its configured filter
// graph), opens the encoders then the decoders, sets up the bitstream
// filters, discards unused programs, writes the headers, prints the format
// dumps, the stream mapping and SDP, and raises TranscodeInitDone. 0, or a
// negative AVERROR after one error line; some failures end the run.
int TranscodeInit();
// Opens ost's encoder (or applies its options to a copy) and fills the
// muxer stream's codec parameters and time base; error (error_size bytes)
// receives the text for the report. >= 0 on success.
int InitOutputStream(OutputStream *ost, char *error, size_t error_size);
// Opens the decoder of InputStreams[ist_index] when it is decoded, and
// unsets its predicted timestamps. 0, or a negative code with error filled.
int InitInputStream(int ist_index, char *error, size_t error_size);
// Writes the muxer stream's "encoder" tag unless one exists.
void SetEncoderTag(OutputFile *of, OutputStream *ost);
// Parses "-force_key_frames" times ("5,1,chapters-0.5") into
// ost->key_frame_times (avctx time base, ascending). Ends the run on a bad entry.
void ParseForcedKeyFrames(const char *kf, OutputStream *ost, AVCodecContext *avctx);
// Writes the SDP of all "rtp" outputs to SdpFileName or standard output.
void PrintSdp();
// Decoder get_format callback: the first software format offered.
enum AVPixelFormat ChooseSoftwarePixelFormat(AVCodecContext *s, const enum AVPixelFormat *formats);

// ===========================================================================
// core/loop.cpp: the scheduling loop and input reading
// ===========================================================================

// The transcode loop: TranscodeInit, steps until no output needs data (or
// "q", a signal, a failed write, a step error), then drains decoders,
// encoders and bitstream filters and writes the trailers. 0 once the loop
// ran (a failed trailer or read error sets StoredReturnCode), else the
// initialisation's negative code.
int Transcode();
// One step: 0 (progress or nothing to do now), AVERROR_EOF (no input left)
// or another negative code.
int TranscodeStep();
// The unfinished output stream with the smallest muxed DTS (first in list
// order on ties); null when none, or when that one is blocked.
OutputStream *ChooseOutputStream();
// 1 while an output stream still needs data. Closes every stream of a file
// one of whose streams reached its -frames limit.
int NeedOutput();
// Pulls from graph; *best_ist receives the input to read next (or null).
int TranscodeFromFilter(FilterGraph *graph, InputStream **best_ist);
// Reads and dispatches one packet of InputFiles[file_index] with its
// timestamps corrected. 0, AVERROR(EAGAIN) (waiting, or end of input
// reached) or a negative code. A read error other than end of input is
// logged and ends that input; it fails the run (StoredReturnCode 1) unless
// the data was merely cut off or invalid.
int ProcessInput(int file_index);
// av_read_frame, or AVERROR(EAGAIN) while -re says the file is ahead.
int GetInputPacket(InputFile *f, AVPacket *pkt);
// Clears would_block of every input file and blocked of every output stream.
void ResetEagain();
// Marks ost DONE_ENCODING and applies -shortest to its file's limit.
void CloseOutputStream(OutputStream *ost);
// Marks ost (and with -shortest every stream of its file) finished.
void FinishOutputStream(OutputStream *ost);
// Warns once per stream index about a stream that appeared after opening.
void ReportNewStream(int file_index, AVPacket *pkt);
// Console keys (q + - s h c C d D ?); AVERROR_EXIT on "q" or a signal, else 0.
int CheckKeyboard(int64_t cur_time);

// ===========================================================================
// core/mux.cpp: packet writing and stream copy
// ===========================================================================

// 1 once a packet failed to be written in this run: later writes do
// nothing and the loop stops. The first failure wins.
extern int32_t MuxWriteFailed;
// Clears MuxWriteFailed (TranscodeInit does this for each run).
void ResetMuxState();
// Writes one packet of ost to muxer s: -frames limit, quality statistics,
// bitstream filters, timestamp repair, interleaved write. pkt is in the
// muxer stream's time base; its contents are always consumed (unreferenced),
// the AVPacket itself stays the caller's.
void WriteFrame(AVFormatContext *s, AVPacket *pkt, OutputStream *ost);
// Sends the end of stream through ost's bitstream filters and writes what
// they still hold.
void FlushBitstreamFilters(OutputStream *ost);
// Copies input packet pkt (not consumed) of ist to ost without decoding.
void DoStreamCopy(InputStream *ist, OutputStream *ost, const AVPacket *pkt);
// Overflow-checked timestamp arithmetic: AV_NOPTS_VALUE in gives
// AV_NOPTS_VALUE out, and so does a result that does not fit.
int64_t TimestampAdd(int64_t a, int64_t b);
int64_t TimestampSub(int64_t a, int64_t b);
// limit + offset, saturated to INT64_MIN..INT64_MAX (limits and bounds).
int64_t LimitAdd(int64_t limit, int64_t offset);
// Timestamp texts of the -debug_ts lines: "%lld" or "NOPTS"; the time as
// "%.6g" seconds of ts in time base tb, or "NOPTS".
std::string TsText(int64_t ts);
std::string TimeText(int64_t ts, AVRational tb);

// ===========================================================================
// filters/filtergraph.cpp: simple and complex filter graphs, their binding
// to streams and their (re)configuration
// ===========================================================================

// A new simple graph record from ist to ost (not configured yet): one
// FilterInput appended to ist->filter_inputs, one FilterOutput that
// ost->filter_output points to. Never null: a failure ends the run.
FilterGraph *CreateSimpleGraph(InputStream *ist, OutputStream *ost);
// For every complex graph: parses its description in a throw-away graph,
// binds each input pad to an input stream (BindGraphInput) and appends one
// FilterOutput per output pad with the pad as pending_pad (only its label is
// kept; filter_ctx is null). 0, or the first negative code.
int InitComplexGraphs();
// Binds input pad `in` of complex graph fg to an input stream: a label
// "FILE[:SPEC]" names the file and a stream specifier, no label takes the
// first unused stream of the pad's type. The stream is marked decoded for
// a filter. Bad labels and unmatched pads end the run.
void BindGraphInput(FilterGraph *fg, AVFilterInOut *in);
// Configures every graph that has no library graph yet (complex graphs
// once all outputs exist). 0, or the first negative code.
int ConfigureComplexGraphs();
// (Re)builds fg's library graph from its text (the output stream's
// filter_desc for a simple graph), with a buffer source per input pad and
// a buffer sink per output pad and the helper filters between; replaces
// every source, sink and pad name. 0 or a negative code; the previous
// library graph is gone either way.
int ConfigureFilterGraph(FilterGraph *fg);
// Name the pad's FilterInput/FilterOutput and build its source or sink side.
int ConfigureInputPad(FilterGraph *fg, FilterInput *ifilter, AVFilterInOut *in);
int ConfigureOutputPad(FilterGraph *fg, FilterOutput *ofilter, AVFilterInOut *out);
int ConfigureVideoInput(FilterGraph *fg, FilterInput *ifilter, AVFilterInOut *in);
int ConfigureAudioInput(FilterGraph *fg, FilterInput *ifilter, AVFilterInOut *in);
int ConfigureVideoOutput(FilterGraph *fg, FilterOutput *ofilter, AVFilterInOut *out);
int ConfigureAudioOutput(FilterGraph *fg, FilterOutput *ofilter, AVFilterInOut *out);
// Link a "trim"/"atrim" filter (start and duration in microseconds; no
// value / INT64_MAX: none) or a filter of kind filter_name behind
// *last_filter's pad *pad_index; the new filter becomes *last_filter with
// pad 0. InsertTrim inserts nothing without start and duration.
int InsertTrim(AVFilterContext **last_filter, int *pad_index, int64_t start, int64_t duration, const char *name);
int InsertFilter(AVFilterContext **last_filter, int *pad_index, const char *filter_name, const char *args);
// Sizes and allocates the sub2video canvas of a subtitle stream that feeds
// a video pad (RGB32). 0 or AVERROR(ENOMEM).
int PrepareSubtitleCanvas(InputStream *ist);
// The format of codec's list (MJPEG/LJPEG lists widened at unofficial
// compliance) that is target or, failing that, the best substitute (with a
// warning). target when codec is null or has no list.
AVPixelFormat ChoosePixelFormat(AVCodecContext *enc_ctx, const AVCodec *codec, AVPixelFormat target);
// Replaces enc_ctx->sample_fmt by codec's first format when codec does not
// support it (warning; an error line when a lossless encoder loses precision).
void ChooseSampleFormat(AVCodecContext *enc_ctx, const AVCodec *codec);
// The output side's format constraints as filter option values ("a|b|c"),
// or nullopt for none: the encoder context's own value first, else the
// encoder's supported list. AllowedPixelFormats also applies an encoder
// option "strict" to the context and, for "-pix_fmt +FMT", switches the
// graph's automatic conversions off.
std::optional<std::string> AllowedPixelFormats(OutputStream *ost);
std::optional<std::string> AllowedSampleFormats(OutputStream *ost);
std::optional<std::string> AllowedSampleRates(OutputStream *ost);
std::optional<std::string> AllowedChannelLayouts(OutputStream *ost);

// ===========================================================================
// core/decode.cpp: decoding and filter feeding
// ===========================================================================

// Decodes one packet of ist (pkt not consumed; null drains the decoder, one
// frame per call) and pushes the frames into ist's filter inputs, or, for a
// stream that is only copied, advances its predictions and hands pkt to
// stream copy. Returns 1 when the last decoder call produced output, 0
// otherwise (a drain call returning 0 sent the end of stream to the
// filters), -1 for a media type that cannot be decoded.
int ProcessInputPacket(InputStream *ist, const AVPacket *pkt);
// One decoder call each. pkt with data: sent, then one frame taken; an
// empty pkt: drain requested, then one frame taken; null: one more frame of
// what was sent. Return the bytes consumed (whole packets, or 0 when the
// packet must be offered again) or a negative code; *got_output is 1 when
// a frame (subtitle) came out. Audio and video frames go to the filters;
// subtitles to sub2video and the subtitle encoders.
int DecodeAudio(InputStream *ist, AVPacket *pkt, int *got_output);
int DecodeVideo(InputStream *ist, AVPacket *pkt, int *got_output);
int DecodeSubtitles(InputStream *ist, AVPacket *pkt, int *got_output);
// 1 when ist's decoder context has (or now has, guessed from the channel
// count up to guess_layout_max) a channel layout, else 0.
int GuessInputChannelLayout(InputStream *ist);
// 1 when ost is fed by ist, not finished, and ist's current_pts has reached
// the output file's -ss.
int CheckOutputConstraints(InputStream *ist, OutputStream *ost);
// Sub2video: the canvas of a subtitle stream that feeds video filters.
// Times are in the subtitle stream's time base. Update redraws the canvas
// from sub (null: cleared) and pushes it; Heartbeat re-sends the canvases of
// ist's file when filters wait for them (pts in ist's time base); Flush
// clears the canvas and ends the stream's filter inputs.
void Sub2VideoUpdate(InputStream *ist, const AVSubtitle *sub);
void Sub2VideoHeartbeat(InputStream *ist, int64_t pts);
void Sub2VideoFlush(InputStream *ist);
// Clears the canvas to transparent at its size. 0 or a negative code.
int Sub2VideoBlankFrame(InputStream *ist);
// Draws bitmap rectangle r onto an RGB32 canvas of w x h; other kinds and
// rectangles that do not fit are skipped with a warning.
void Sub2VideoCopyRect(uint8_t *dst, int dst_linesize, int w, int h, const AVSubtitleRect *r);
// Stamps the canvas with pts and pushes it (kept) into ist's filter inputs.
void Sub2VideoPush(InputStream *ist, int64_t pts);

// ===========================================================================
// core/encode.cpp: encoding and frame-rate control
// ===========================================================================

// Pulls every frame the graphs' buffer sinks hold (never making them filter)
// into the encoders; with flush set, a video sink at its end repeats its
// last frame as frame-rate control asks. 0, or AVERROR(ENOMEM).
int ReapFilters(int flush);
// Encodes one video frame of ost for muxer s as often as frame-rate control
// decides (0: dropped). next_picture is in the encoder time base (pts
// rewritten per copy; it stays the caller's), or null at the end of the
// stream; sync_ipts is its exact time in encoder time-base units. Counts
// DupFrames and DropFrames.
void DoVideoOut(AVFormatContext *s, OutputStream *ost, AVFrame *next_picture, double sync_ipts);
// Encodes one audio frame of ost (pts in the encoder time base, 1/sample
// rate; a missing pts continues the stream). The frame stays the caller's.
void DoAudioOut(AVFormatContext *s, OutputStream *ost, AVFrame *frame);
// Encodes one decoded subtitle of ist for ost and writes it to muxer s (two
// packets for DVB subtitles: show, then clear); sub stays the caller's.
void DoSubtitleOut(AVFormatContext *s, OutputStream *ost, InputStream *ist, AVSubtitle *sub);
// Drains every audio and video encoder and writes what they still hold.
void FlushEncoders();
// 0 (and the stream is closed) when ost's next_out_pts has reached its
// file's -t limit, else 1.
int CheckRecordingTime(OutputStream *ost);

// ===========================================================================
// core/progress.cpp: shared progress, status line, statistics
// ===========================================================================

// Time (av_gettime_relative, microseconds) of the last periodic status
// line; -1 until the first one. Kept for the whole process.
extern int64_t LastReportTime;
// How often each rounded quantiser 0..51 was seen (-qphist); kept for the process.
extern int32_t QpHistogram[52];
// The "-vstats" file: opened on the first statistics line, closed by the
// clean-up (CloseVideoStats); null when not open.
extern std::FILE *VstatsFile;
// Sets ProgressTotal to 30000 and ProgressCurrent to the position of the
// input stream a step is about to read.
void UpdateSharedProgress(const InputStream *ist);
// The position of ist on the 0..30000 scale: decoded frames over the
// declared frame count, else decoded samples over the declared whole
// seconds times the sample rate, else the stream's time (current_dts) over
// its duration (or its file's). previous is returned when none is known.
int32_t SharedProgressPosition(const InputStream *ist, int32_t previous);
// The status line (at most every 500 ms; always for the last report) and
// the "-progress" block; the last report also prints the final statistics
// and closes ProgressOutput. Times are av_gettime_relative microseconds.
void ReportProgress(int is_last_report, int64_t timer_start, int64_t cur_time);
// Sizes per stream kind, muxing overhead, per-stream counts (verbose) and
// the warning about an empty output. total_size: the first output's bytes.
void PrintFinalStats(int64_t total_size);
// One "-vstats" line for a packet of frame_size bytes just written for ost;
// opens VideoStatsFileName on first use (ends the run when it cannot).
void WriteVideoStats(OutputStream *ost, int frame_size);
// Closes the "-vstats" file (the engine clean-up calls it).
void CloseVideoStats();
// Opens the "-progress" destination ("-" is standard output) as
// ProgressOutput. 0, or the library's error after an error line.
int OpenProgressOutput(const char *option, const char *arg);
// The table's handler of "-progress" (calls OpenProgressOutput).
int ProgressOption(FileOptions *o, const char *key, const char *arg);
