// The option model of the engine: the split of a command line into groups,
// the option table with the run settings it writes, the per-file options
// and the table's handlers, grouped by the source file that holds them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "engine/libav.h"

// ===========================================================================
// options/option_model.cpp: the option model, the split of a command line
// into groups, writing option values, routing to the libraries' options and
// the parsing helpers shared by the handlers and the file setup
// ===========================================================================

// Flag bits of an option row.
enum : uint32_t {
    OPTF_TAKES_ARG = 0x1,     // consumes the next argument
    OPTF_BOOL = 0x2,          // value kind: 1, or 0 for the "no" prefix form
    OPTF_ADVANCED = 0x4,      // listed only by the long help
    OPTF_STRING = 0x8,        // value kind: owned string copy
    OPTF_VIDEO = 0x10,        // help grouping: video
    OPTF_AUDIO = 0x20,        // help grouping: audio
    OPTF_INT = 0x80,          // value kind: int32
    OPTF_FLOAT = 0x100,       // value kind: float
    OPTF_SUBTITLE = 0x200,    // help grouping: subtitle
    OPTF_INT64 = 0x400,       // value kind: int64
    OPTF_EXIT = 0x800,        // the run ends (0) after the option; the next argument is its optional argument
    OPTF_DATA = 0x1000,       // help grouping: data streams
    OPTF_PER_FILE = 0x2000,   // handler row that belongs to a file group
    OPTF_FILE_FIELD = 0x4000, // destination: scalar field of FileOptions
    OPTF_PER_STREAM = 0x8000, // destination: SpecValueList of FileOptions; key may carry ":specifier"
    OPTF_TIME = 0x10000,      // value kind: duration, int64 microseconds
    OPTF_DOUBLE = 0x20000,    // value kind: double
    OPTF_INPUT = 0x40000,     // may be applied to an input file
    OPTF_OUTPUT = 0x80000,    // may be applied to an output file
};
// Rows with any of these bits go into a file group, all others into the global one.
constexpr uint32_t OPTF_FILE_SCOPE = OPTF_PER_FILE | OPTF_FILE_FIELD | OPTF_PER_STREAM;
// The value kinds; a row with none of them is a handler row.
constexpr uint32_t OPTF_VALUE_KINDS =
    OPTF_BOOL | OPTF_STRING | OPTF_INT | OPTF_FLOAT | OPTF_INT64 | OPTF_TIME | OPTF_DOUBLE;

struct EngineRunState;
struct EngineSettings;
struct FileOptions;
struct OptionGroup;

// A handler row's operation on run. target is the file's FileOptions (null
// for a global row), key the option as written without '-' (with any
// ":specifier"), arg the argument (points into the argument vector or a
// literal). Returns >= 0 on success, a negative AVERROR on failure.
using OptionHandler = int (*)(EngineRunState &run, FileOptions *target, const char *key, const char *arg);

// One row of the option table. Exactly one destination is used, chosen by
// the flags: field (OPTF_FILE_FIELD / OPTF_PER_STREAM), setting (a value
// kind without OPTF_FILE_SCOPE bits), handler (no value kind).
struct OptionSpec {
    const char *name; // without the leading '-'; null ends the table
    uint32_t flags;
    void *(*field)(FileOptions *);      // address of the FileOptions field
    void *(*setting)(EngineSettings &); // address of the run's setting
    OptionHandler handler;
    const char *help;
    const char *arg_name; // may be null
};

// The value of one per-stream occurrence, by the row's value kind.
union SpecValueData {
    char *str;   // OPTF_STRING: owned
    int32_t i;   // OPTF_INT / OPTF_BOOL
    int64_t i64; // OPTF_INT64 / OPTF_TIME
    float f;     // OPTF_FLOAT
    double dbl;  // OPTF_DOUBLE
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
    const char *name;      // "global", "output file", "input file"
    const char *separator; // "i" for inputs, null otherwise
    uint32_t flags;        // 0, OPTF_OUTPUT, OPTF_INPUT
};

extern const OptionGroupKind GlobalGroupKind;
// The file kinds in their fixed order: output first (closed by a non-option
// argument), then input (closed by "-i NAME").
enum { GROUP_OUTPUT = 0, GROUP_INPUT = 1, GROUP_FILE_KINDS = 2 };
extern const OptionGroupKind FileGroupKinds[GROUP_FILE_KINDS];

// The options of the global scope or of one file; arg points into the
// argument vector (null for global).
struct OptionGroup {
    const OptionGroupKind *kind = nullptr;
    const char *arg = nullptr;
    std::vector<OptionEntry> entries;
    DictionaryPtr codec_dict;
    DictionaryPtr format_dict;
    DictionaryPtr resample_dict; // always empty
    DictionaryPtr scaler_dict;   // starts with "flags" = "bicubic"
    DictionaryPtr resampler_dict;
};

// Closed groups of one file kind, in command-line order.
struct OptionGroupList {
    std::vector<OptionGroup> groups;
};

// Result of SplitCommandLine. Create empty ({}); ReleaseParseContext also
// frees the library options collected after the last file.
struct ParseContext {
    OptionGroup global_group;
    std::array<OptionGroupList, GROUP_FILE_KINDS> lists; // indexed by GROUP_OUTPUT / GROUP_INPUT
    OptionGroup pending;                                 // entries since the last closed file
};

// The library options collected until the next file group closes
// (PendingCodecOptions ...) are fields of the run record (engine/run.h).

// The libraries' "option not found" code (AVERROR_OPTION_NOT_FOUND).
constexpr int OPTION_NOT_FOUND = AVERROR_OPTION_NOT_FOUND;

// Splits argv[1..count-1] (argv[count] must be null) into ctx. 0, or
// AVERROR(EINVAL) / OPTION_NOT_FOUND / a library code after an error message.
int SplitCommandLine(EngineRunState &run, ParseContext *ctx, int count, char **vector);
// Closes the pending group as a group of file kind kind_index named arg.
void FinishGroup(EngineRunState &run, ParseContext *ctx, int kind_index, const char *arg);
// Applies the group's entries in order into target (null for the global group).
int ApplyOptionGroup(EngineRunState &run, FileOptions *target, OptionGroup *group);
// Frees the groups, their entries and dictionaries, and the pending dictionaries.
void ReleaseParseContext(EngineRunState &run, ParseContext *ctx);
// The row named name (compared up to its first ':'), or the terminating row.
const OptionSpec *FindOption(const char *name);
// Index of option name in a raw vector, 0 when absent.
int LocateOption(int count, char **vector, const char *name);
// Sets table option name (e.g. "codec:a") on target. <0 on error, else the
// number of arguments the row consumes (0 or 1).
int ApplyNamedOption(EngineRunState &run, FileOptions *target, const char *name, const char *arg);
int WriteOptionValue(EngineRunState &run, FileOptions *target, const OptionSpec *optdef, const char *key,
                     const char *arg);
// Offers name=arg to the codec, format, scaler and resampler option layers;
// what they take lands in the pending dictionaries. 0 when taken.
int RouteLibraryOption(EngineRunState &run, const char *name, const char *arg);
void ReleasePendingDictionaries(EngineRunState &run);

// Parse helpers; the OrExit ones end the run (ExitEngine(1)) on bad input.
// kind: OPTF_INT, OPTF_INT64, OPTF_FLOAT or OPTF_DOUBLE.
double ParseNumberOrExit(const char *context, const char *text, uint32_t kind, double min, double max);
int64_t ParseTimeOrExit(const char *context, const char *text, bool is_duration);
// The last element whose specifier matches st, or null when none does.
const SpecValue *LookupPerStreamValue(const SpecValueList &list, AVFormatContext *fmt, AVStream *st);
// A new dictionary (caller frees with av_dict_free; may be null) with the
// codec options that apply to st.
AVDictionary *FilterCodecOptions(AVDictionary *opts, enum AVCodecID codec_id, AVFormatContext *fmt, AVStream *st,
                                 const AVCodec *codec);
// One new dictionary per stream of fmt (null when fmt has none or on
// failure). Free each with av_dict_free, then the array with av_freep.
AVDictionary **ProbeOptionsPerStream(AVFormatContext *fmt, AVDictionary *codec_opts);
// Reports the codec options given for a file (given, with specifiers) that
// none of its streams took (taken: the streams' option dictionaries): an
// option of the other direction (decoding for an output, encoding for an
// input) ends the run, any other gets a warning.
void ReportUnusedCodecOptions(const AVDictionary *given, const std::vector<const AVDictionary *> &taken, bool output,
                              int file_number, const char *file_name);
// A "-tag" text as a codec tag: a number (any base) or, when characters are
// left over, its first four bytes as a little-endian four-character code. A
// text shorter than four bytes is padded with zero bytes, never read past
// its end.
uint32_t ParseCodecTag(const char *text);
// A new dictionary with every key cut at its first ':' (null for an empty source).
AVDictionary *StripSpecifiers(AVDictionary *dict);
// Grows array (elements of elem_size) to new_count zero-filled elements when
// *count is smaller; ends the run on overflow or allocation failure.
// The array is av_realloc'd: free it with av_freep.
void *GrowArray(void *array, size_t elem_size, int *count, int new_count);
template <class T>
T *GrowArray(T *array, int *count, int new_count)
{
    return static_cast<T *>(GrowArray(static_cast<void *>(array), sizeof(T), count, new_count));
}
// One line of standard input: true when it starts with 'y' or 'Y'.
bool ReadYesNo(EngineRunState &run);
// The folder holding the running program, or "" when /proc/self/exe cannot
// be read.
std::string ProgramFolder();
// The folders searched for preset files, most personal first: the one the
// environment variable names, home_folder inside $HOME, and "presets"
// beside the program; those that cannot be known are left out.
std::vector<std::string> PresetFolders(const char *environment_variable, const char *home_folder);
// Rotation of a video stream in degrees, normalised to about [0, 360).
double StreamRotationAngle(const AVStream *st);

// ===========================================================================
// options/option_table.cpp: the option table, the run settings,
// FileOptions and the handlers of the table
// ===========================================================================

// The table: rows in their fixed order, then a row with a null name.
extern const OptionSpec OptionTable[];
constexpr int OPTION_TABLE_ROWS = 164;

// The table's invariants, checked when the engine is compiled
// (options/option_table.cpp): a per-file handler row applies to inputs,
// outputs or both, and every row carries exactly the destination its flags
// name (a field for file rows, a setting for other value rows, a handler for
// rows without a value kind).
// The compiler cannot compare a function's address with null, so the
// presence of a field or setting accessor or a handler is checked when the
// engine runs (the row builders always give one); everything else at
// compile time.
constexpr bool OptionRowConsistent(const OptionSpec &row)
{
    if ((row.flags & OPTF_PER_FILE) && !(row.flags & (OPTF_INPUT | OPTF_OUTPUT))) return false;
    const bool file = row.flags & (OPTF_FILE_FIELD | OPTF_PER_STREAM);
    const bool value = row.flags & OPTF_VALUE_KINDS;
    if (file) {
        if (!std::is_constant_evaluated() && row.field == nullptr) return false;
        return value && row.setting == nullptr && row.handler == nullptr;
    }
    if (value) {
        if (!std::is_constant_evaluated() && row.setting == nullptr) return false;
        return !(row.flags & OPTF_FILE_SCOPE) && row.field == nullptr && row.handler == nullptr;
    }
    if (!std::is_constant_evaluated() && row.handler == nullptr) return false;
    return row.field == nullptr && row.setting == nullptr;
}
// Every row up to the one with a null name.
constexpr bool OptionRowsConsistent(const OptionSpec *rows)
{
    for (const OptionSpec *row = rows; row->name; row++) {
        if (!OptionRowConsistent(*row)) return false;
    }
    return true;
}

// The engine's settings: the values the option table's global rows and
// the global handlers write. They belong to one run (EngineRunState::
// Settings): each run starts from the values below unless its caller keeps
// those the previous run ended with (EngineRunOptions::keep_settings), so
// an option given to one job never reaches the next.
struct EngineSettings {
    int BannerHidden = 0;                  // "-hide_banner" (also found by the early scan)
    int overwrite_outputs = 0;             // "-y"
    int never_overwrite = 0;               // "-n"
    int ignore_unknown_streams = 0;        // "-ignore_unknown"
    int copy_unknown_streams = 0;          // "-copy_unknown"
    int do_benchmark = 0;                  // "-benchmark"
    int do_benchmark_all = 0;              // "-benchmark_all"
    int stdin_interaction = 1;             // "-stdin", 1
    int dump_packets = 0;                  // "-dump"
    int dump_payload = 0;                  // "-hex"
    float frame_drop_threshold = 0;        // "-frame_drop_threshold"
    int audio_sync_method = 0;             // "-async"
    float audio_drift_threshold = 0.1f;    // "-adrift_threshold", 0.1
    int copy_ts = 0;                       // "-copyts"
    int start_at_zero = 0;                 // "-start_at_zero"
    int copy_tb = -1;                      // "-copytb", -1
    float dts_delta_threshold = 10;        // "-dts_delta_threshold", 10 s
    float dts_error_threshold = 3600 * 30; // "-dts_error_threshold", 108000 s
    int exit_on_error = 0;                 // "-xerror"
    int print_stats = -1;                  // "-stats", -1 (counts as set)
    int debug_ts = 0;                      // "-debug_ts"
    float max_error_rate = 2.0f / 3;       // "-max_error_rate", 2/3
    int bits_per_raw_sample = 0;           // "-bits_per_raw_sample"
    int intra_only = 0;                    // "-intra"
    int do_deinterlace = 0;                // "-deinterlace"
    int do_psnr = 0;                       // "-psnr"
    int qp_histogram = 0;                  // "-qphist"
    int audio_volume = 256;                // "-vol", 256 = unchanged
    int input_sync = 0;                    // "-isync", no effect
    int override_feed = 0;                 // "-override_feed"
    int VideoSyncMethod = -1;              // "-vsync": -1 auto, 0 passthrough, 1 cfr, 2 vfr, 255 drop
    int64_t stats_period = 500000;         // "-stats_period": microseconds between status lines, 0.5 s
    int filter_threads = -1;               // "-filter_threads": threads of a simple graph; -1 the encoder's "threads"
};
// One "-map" entry.
struct StreamMap {
    int disabled; // set by a later negative map; skipped
    int input_file;
    int input_stream;
    int sync_file;
    int sync_stream;
    char *graph_label; // owned; output label of a complex graph, or null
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

    int64_t ss;    // INT64_MIN: unset
    int64_t sseof; // INT64_MIN: unset
    int seek_timestamp;
    char *f;
    SpecValueList c;       // "-c" and "-codec"
    SpecValueList ac;      // int
    SpecValueList ar;      // int
    SpecValueList r;       // string
    SpecValueList s;       // string
    SpecValueList pix_fmt; // string

    // input only
    int64_t itsoffset;
    int re;
    int accurate_seek; // 1
    int thread_queue_size;
    SpecValueList itsscale; // double
    SpecValueList dump_attachment;
    SpecValueList hwaccel;
    SpecValueList hwaccel_device;
    SpecValueList autorotate; // int

    // output only
    StreamMap *maps;
    int map_count;
    ChannelMap *channel_maps;
    int channel_map_count;
    int metadata_global_set;
    int metadata_streams_set;
    int metadata_chapters_set;
    const char **attachments; // names point into the argument vector
    int attachment_count;
    int map_chapters; // INT_MAX: none chosen

    int64_t t;        // INT64_MAX: no limit
    int64_t to;       // INT64_MAX: no limit
    int64_t fs;       // all bits set: no limit
    float muxpreload; // seconds
    float muxdelay;   // seconds, 0.7
    int shortest;
    int vn, an, sn, dn;
    int *stream_ids;
    int stream_id_count;

    SpecValueList metadata;
    SpecValueList frames; // int64
    SpecValueList bsf;
    SpecValueList tag;
    SpecValueList sample_fmt;
    SpecValueList q; // double
    SpecValueList force_key_frames;
    SpecValueList force_fps; // int
    SpecValueList aspect;
    SpecValueList rc_override;
    SpecValueList intra_matrix;
    SpecValueList inter_matrix;
    SpecValueList chroma_intra_matrix;
    SpecValueList top; // int
    SpecValueList map_metadata;
    SpecValueList pre;
    SpecValueList copyinkf;    // int
    SpecValueList copypriorss; // int
    SpecValueList filter;
    SpecValueList filter_script;
    SpecValueList reinit_filter;    // int
    SpecValueList fix_sub_duration; // int
    SpecValueList canvas_size;
    SpecValueList pass; // int
    SpecValueList passlogfile;
    SpecValueList guess_layout_max; // int
    SpecValueList apad;
    SpecValueList discard;
    SpecValueList disposition;
    SpecValueList max_muxing_queue_size; // int
};

// Sets every field to its initial value and group to the file's group.
void InitFileOptions(FileOptions *o, OptionGroup *group);
// Frees what o owns; o is left empty (safe to call twice).
void ReleaseFileOptions(FileOptions *o);
// Like RouteLibraryOption, but codec and format options land in o->group.
int RouteLibraryOptionToFile(EngineRunState &run, FileOptions *o, const char *key, const char *arg);

// Handlers of the table (options/option_handlers.cpp), form of OptionHandler.
// File handlers (target = the file's FileOptions):
int CodecAliasOption(EngineRunState &run, FileOptions *o, const char *key,
                     const char *arg); // acodec vcodec scodec dcodec
int FilterAliasOption(EngineRunState &run, FileOptions *o, const char *key, const char *arg); // vf af
int FramesAliasOption(EngineRunState &run, FileOptions *o, const char *key, const char *arg); // vframes aframes dframes
int AudioQualityOption(EngineRunState &run, FileOptions *o, const char *key, const char *arg); // aq
int StreamLetterAliasOption(EngineRunState &run, FileOptions *o, const char *key,
                            const char *arg); // vtag atag stag absf vbsf
int QscaleOption(EngineRunState &run, FileOptions *o, const char *key, const char *arg);
int BitrateOption(EngineRunState &run, FileOptions *o, const char *key, const char *arg); // b ab
int ProfileOption(EngineRunState &run, FileOptions *o, const char *key, const char *arg);
int TimecodeOption(EngineRunState &run, FileOptions *o, const char *key, const char *arg);
int ChannelLayoutOption(EngineRunState &run, FileOptions *o, const char *key, const char *arg);
int PresetOption(EngineRunState &run, FileOptions *o, const char *key, const char *arg); // apre vpre spre fpre
int TargetOption(EngineRunState &run, FileOptions *o, const char *key, const char *arg);
int AttachOption(EngineRunState &run, FileOptions *o, const char *key, const char *arg);   // names are not copied
int StreamIdOption(EngineRunState &run, FileOptions *o, const char *key, const char *arg); // "index:value"
int RecordingTimestampOption(EngineRunState &run, FileOptions *o, const char *key, const char *arg); // timestamp
// Global handlers (target is null):
int RemovedSameQuantOption(EngineRunState &run, FileOptions *o, const char *key, const char *arg); // sameq same_quant
int VideoChannelOption(EngineRunState &run, FileOptions *o, const char *key, const char *arg);     // vc
int TvStandardOption(EngineRunState &run, FileOptions *o, const char *key, const char *arg);       // tvstd
int VideoSyncOption(EngineRunState &run, FileOptions *o, const char *key, const char *arg);        // vsync
int StatsPeriodOption(EngineRunState &run, FileOptions *o, const char *key, const char *arg);      // stats_period
int VideoStatsOption(EngineRunState &run, FileOptions *o, const char *key, const char *arg);       // vstats
int VideoStatsFileOption(EngineRunState &run, FileOptions *o, const char *key, const char *arg);   // vstats_file
int ComplexFilterOption(EngineRunState &run, FileOptions *o, const char *key, const char *arg); // filter_complex lavfi
int ComplexFilterScriptOption(EngineRunState &run, FileOptions *o, const char *key,
                              const char *arg); // filter_complex_script
