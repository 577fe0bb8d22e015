// The option model: splitting a command line into a global group and file
// groups, writing option values to their destinations, routing options the
// table does not know to the libraries' option layers, and the parsing
// helpers shared by the handlers and the file setup.
#include "engine/logging.h"
#include "engine/options.h"
#include "engine/run.h"

#include <unistd.h>

#include <cctype>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" {
#include <libavutil/avstring.h>
#include <libavutil/display.h>
#include <libavutil/intreadwrite.h>
#include <libavutil/parseutils.h>
}

// A flags value of 0 turns off the scope check in ApplyOptionGroup, so the global group accepts an
// option whatever its input or output bits say.
const OptionGroupKind GlobalGroupKind = {"global", nullptr, 0};
const OptionGroupKind FileGroupKinds[GROUP_FILE_KINDS] = {
    {"output file", nullptr, OPTF_OUTPUT},
    {"input file", "i", OPTF_INPUT},
};

namespace {

// Every file group's scaler options start with this entry.
void SeedScalerOptions(EngineRunState &run)
{
    av_dict_set(InOut(run.PendingScalerOptions), "flags", "bicubic", 0);
}

// The key is stored as typed, specifier included, because WriteOptionValue later reads the part
// after the colon. Entries only borrow the key and argument strings, so the argument vector must
// outlive the groups.
void AppendEntry(ParseContext *ctx, const OptionSpec *optdef, const char *key, const char *arg)
{
    // A file option waits in pending until its file name arrives; a global one goes straight to
    // the global group, wherever it stands on the line.
    OptionGroup *g = (optdef->flags & OPTF_FILE_SCOPE) ? &ctx->pending : &ctx->global_group;
    g->entries.push_back(OptionEntry{optdef, key, arg});
}

// The file kind whose separator is opt, or -1.
int MatchSeparator(const char *opt)
{
    for (int i = 0; i < GROUP_FILE_KINDS; i++) {
        const char *sep = FileGroupKinds[i].separator;
        // The output kind has no separator and is skipped here; SplitCommandLine recognises it by
        // a bare argument instead.
        if (sep && !strcmp(sep, opt)) return i;
    }
    return -1;
}

// An option of cls counts only when its flags field is set.
const AVOption *FindLibraryOption(const AVClass *cls, const char *name, int search_flags)
{
    // With AV_OPT_SEARCH_FAKE_OBJ the library expects a pointer to a class pointer in place of a
    // real object, hence the address of cls.
    const AVOption *o = av_opt_find(&cls, name, nullptr, 0, search_flags);
    return (o && o->flags) ? o : nullptr;
}

// Flags-type values starting with '+' or '-' add to an earlier value.
int DictStoreFlags(const AVOption *o, const char *arg)
{
    // For example, "-flags +cgop -flags +global_header" is stored as "+cgop+global_header"; a
    // value without a sign gets 0 and replaces the earlier one.
    return (o->type == AV_OPT_TYPE_FLAGS && (arg[0] == '-' || arg[0] == '+')) ? AV_DICT_APPEND : 0;
}

const char *ValueKindName(bool is_duration)
{
    return is_duration ? "duration" : "date";
}

} // namespace

// Grows an av_malloc array to new_count elements and ends the run on failure, so callers need no
// error path. The old pointer may be invalid afterwards: always store the result. Elements are
// moved as raw bytes.
void *GrowArray(void *array, size_t elem_size, int *count, int new_count)
{
    // The zero test comes first because the next one divides by elem_size. With 16-byte elements,
    // counts from 134217727 upwards are refused; a negative count becomes huge in the cast and is
    // refused too.
    if (elem_size == 0 || static_cast<size_t>(new_count) >= INT_MAX / elem_size) {
        av_log(nullptr, AV_LOG_ERROR, "Array too big.\n");
        ExitEngine(1);
    }
    if (*count < new_count) {
        auto *grown = static_cast<uint8_t *>(av_realloc_array(array, new_count, elem_size));
        if (!grown) {
            av_log(nullptr, AV_LOG_ERROR, "Could not alloc buffer.\n");
            ExitEngine(1);
        }
        // Uses the old count, so it must run before the count is updated. Zeroed slots matter:
        // WriteOptionValue frees the previous string of a new slot, which works only because that
        // pointer is null.
        memset(grown + static_cast<size_t>(*count) * elem_size, 0, static_cast<size_t>(new_count - *count) * elem_size);
        *count = new_count;
        return grown;
    }
    return array;
}

// Looks a name up without its stream specifier. It never returns null: an unknown name yields the
// table's closing row, so callers test po->name.
const OptionSpec *FindOption(const char *name)
{
    size_t len = strcspn(name, ":");
    const OptionSpec *po = OptionTable;
    for (; po->name; po++) {
        // Both tests are needed. For "c:v" len is 1, which makes "codec" match as a prefix as
        // well; only the length check leaves "c" as the hit.
        if (!strncmp(name, po->name, len) && strlen(po->name) == len) break;
    }
    return po;
}

// Finds an option before the real split and returns its index, or 0 for absent, which is free to
// use because index 0 is the program name.
int LocateOption(int count, char **vector, const char *name)
{
    for (int i = 1; i < count; i++) {
        const char *cur = vector[i];
        if (!cur || *cur != '-') continue;
        cur++;
        const OptionSpec *po = FindOption(cur);
        // Lets "-nostdin" be found under the name "stdin".
        if (!po->name && cur[0] == 'n' && cur[1] == 'o') po = FindOption(cur + 2);
        if ((!po->name && !strcmp(cur, name)) || (po->name && !strcmp(po->name, name))) return i;
        // Steps over the value so that it is not mistaken for an option: in "-loglevel -report"
        // the second word is a value. Names outside the table, such as "-i" or a library option,
        // are assumed to take one too.
        if (!po->name || (po->flags & OPTF_TAKES_ARG)) i++;
    }
    return 0;
}

// Closes the pending options into a new group for one file. The entries and the run's pending
// dictionaries are moved, so each option belongs to the next file named after it and to no later
// one.
void FinishGroup(EngineRunState &run, ParseContext *ctx, int kind_index, const char *arg)
{
    OptionGroup &g = ctx->lists[kind_index].groups.emplace_back();
    g.kind = &FileGroupKinds[kind_index];
    g.arg = arg;
    g.entries = std::move(ctx->pending.entries);
    g.codec_dict = std::move(run.PendingCodecOptions);
    g.format_dict = std::move(run.PendingFormatOptions);
    g.resample_dict = std::move(run.PendingResampleOptions);
    g.scaler_dict = std::move(run.PendingScalerOptions);
    g.resampler_dict = std::move(run.PendingResamplerOptions);
    // Has to follow the moves: seeding earlier would put the entry into the finished group and
    // leave the next file without it.
    SeedScalerOptions(run);

    // A moved-from list has no guaranteed content, so pending is reset explicitly before the next
    // file's options arrive.
    ctx->pending = OptionGroup{};
}

// Sorts the arguments into groups without writing table options to their destinations;
// ApplyOptionGroup does that later. Each argument is tried as a file name, a separator, a table
// option, a library option and finally a negated boolean. Returns 0 or a negative code; after an
// error the groups built so far stay in ctx until ReleaseParseContext.
int SplitCommandLine(EngineRunState &run, ParseContext *ctx, int count, char **vector)
{
    ctx->global_group.kind = &GlobalGroupKind;
    ctx->global_group.arg = "";
    SeedScalerOptions(run);

    av_log(nullptr, AV_LOG_DEBUG, "Splitting the commandline.\n");

    int after_dashdash = -1; // index of the argument right after "--"
    int i = 1;
    while (i < count) {
        const char *opt = vector[i++];
        av_log(nullptr, AV_LOG_DEBUG, "Reading option '%s' ...", opt);

        if (!strcmp(opt, "--")) {
            // i already points past "--". With "--" at index 1 this stores 2; the next round reads
            // index 2 and moves i to 3, so i - 1 equals 2 and that argument is a file name even if
            // it starts with a dash. Later arguments are read normally again.
            after_dashdash = i;
            continue;
        }
        // A lone "-" also counts as an output name.
        if (opt[0] != '-' || !opt[1] || after_dashdash == i - 1) {
            FinishGroup(run, ctx, GROUP_OUTPUT, opt);
            av_log(nullptr, AV_LOG_DEBUG, " matched as %s.\n", FileGroupKinds[GROUP_OUTPUT].name);
            continue;
        }
        opt++;

        // Entries past the end are read as missing, even when the vector
        // lacks its terminating null.
        const char *next = i < count ? vector[i] : nullptr;

        int kind = MatchSeparator(opt);
        if (kind >= 0) {
            if (!next) {
                LogFailure(EngineStage::Options, AVERROR(EINVAL), {}, AV_LOG_ERROR, "Missing argument for option '%s'.",
                           opt);
                return AVERROR(EINVAL);
            }
            i++;
            FinishGroup(run, ctx, kind, next);
            av_log(nullptr, AV_LOG_DEBUG, " matched as %s with argument '%s'.\n", FileGroupKinds[kind].name, next);
            continue;
        }

        const OptionSpec *po = FindOption(opt);
        if (po->name) {
            const char *arg;
            // Tested before OPTF_TAKES_ARG because "sources" and "sinks" carry both flags, and
            // here a missing argument is accepted for them.
            if (po->flags & OPTF_EXIT) {
                arg = next; // optional: taken even when null or an option
                // This may push i beyond count when the option came last; the loop condition copes
                // with that.
                i++;
            } else if (po->flags & OPTF_TAKES_ARG) {
                if (!next) {
                    LogFailure(EngineStage::Options, AVERROR(EINVAL), {}, AV_LOG_ERROR,
                               "Missing argument for option '%s'.", opt);
                    return AVERROR(EINVAL);
                }
                arg = next;
                i++;
            } else {
                // A boolean row parses this text as the number 1; handler rows without an
                // argument, such as "report", receive it as well.
                arg = "1";
            }
            AppendEntry(ctx, po, opt, arg);
            av_log(nullptr, AV_LOG_DEBUG, " matched as option '%s' (%s) with argument '%s'.\n", po->name, po->help,
                   arg ? arg : "(null)");
            continue;
        }

        // Library options need a value, so the last word on the line skips this step and can still
        // match as a negated boolean.
        if (next) {
            int ret = RouteLibraryOption(run, opt, next);
            if (ret >= 0) {
                av_log(nullptr, AV_LOG_DEBUG, " matched as AVOption '%s' with argument '%s'.\n", opt, next);
                i++;
                continue;
            }
            // Only "not found" may fall through to the negated form. Any other code means that a
            // library knew the option but storing or checking its value failed.
            if (ret != OPTION_NOT_FOUND) {
                LogFailure(EngineStage::Options, AVERROR(EINVAL), {}, AV_LOG_ERROR,
                           "Error parsing option '%s' with argument '%s'.", opt, next);
                return ret;
            }
        }

        // Comes last so that a table or library name which itself begins with "no" wins.
        // "-nostdin" is stored as option stdin with "0", and the following argument is not
        // consumed.
        if (opt[0] == 'n' && opt[1] == 'o') {
            po = FindOption(opt + 2);
            if (po->name && (po->flags & OPTF_BOOL)) {
                AppendEntry(ctx, po, opt, "0");
                av_log(nullptr, AV_LOG_DEBUG, " matched as option '%s' (%s) with argument 0.\n", po->name, po->help);
                continue;
            }
        }

        LogFailure(EngineStage::Options, AVERROR_OPTION_NOT_FOUND, {}, AV_LOG_ERROR, "Unrecognized option '%s'.", opt);
        return OPTION_NOT_FOUND;
    }

    // Options after the last file name, as in "-i a.mkv b.mkv -an", belong to no file. This only
    // warns; the split still succeeds. The scaler dictionary is no sign of leftovers, since its
    // seed entry is there in every case.
    if (!ctx->pending.entries.empty() || av_dict_count(run.PendingCodecOptions.get()) ||
        av_dict_count(run.PendingFormatOptions.get()) || av_dict_count(run.PendingResampleOptions.get()))
        av_log(nullptr, AV_LOG_WARNING, "Trailing options were found on the commandline.\n");

    av_log(nullptr, AV_LOG_DEBUG, "Finished splitting the commandline.\n");
    return 0;
}

// Writes a group's entries in command-line order, so a later plain option replaces an earlier one.
// It stops at the first failure, and values already written stay written.
int ApplyOptionGroup(EngineRunState &run, FileOptions *target, OptionGroup *group)
{
    const OptionGroupKind *kind = group->kind ? group->kind : &GlobalGroupKind;
    const char *arg = group->arg ? group->arg : "";
    av_log(nullptr, AV_LOG_DEBUG, "Parsing a group of options: %s %s.\n", kind->name, arg);

    for (const OptionEntry &o : group->entries) {
        // For example, "shortest" carries only the output bit, so placing it before "-i" fails
        // here instead of being silently ignored.
        if (kind->flags && !(kind->flags & o.optdef->flags)) {
            av_log(nullptr, AV_LOG_ERROR,
                   "Option %s (%s) cannot be applied to %s %s -- you are trying to apply an input option to an "
                   "output file or vice versa. Move this option before the file it belongs to.\n",
                   o.key, o.optdef->help, kind->name, arg);
            return AVERROR(EINVAL);
        }
        av_log(nullptr, AV_LOG_DEBUG, "Applying option %s (%s) with argument %s.\n", o.key, o.optdef->help,
               o.arg ? o.arg : "(null)");
        int ret = WriteOptionValue(run, target, o.optdef, o.key, o.arg);
        if (ret < 0) return ret;
    }

    av_log(nullptr, AV_LOG_DEBUG, "Successfully parsed a group of options.\n");
    return 0;
}

// Drops library options that were collected but never moved into a file group.
void ReleasePendingDictionaries(EngineRunState &run)
{
    run.PendingCodecOptions.reset();
    run.PendingFormatOptions.reset();
    run.PendingResampleOptions.reset();
    run.PendingScalerOptions.reset();
    run.PendingResamplerOptions.reset();
}

// Clears the groups and also the run's pending dictionaries, which live outside ctx and may still
// hold entries after a failed split or trailing options.
void ReleaseParseContext(EngineRunState &run, ParseContext *ctx)
{
    *ctx = ParseContext{};
    ReleasePendingDictionaries(run);
}

// Turns text into a number inside min to max, or ends the run. The kind adds a whole-number test
// for the two integer kinds; the others take the value as parsed.
double ParseNumberOrExit(const char *context, const char *text, uint32_t kind, double min, double max)
{
    char *tail = nullptr;
    // av_strtod also understands unit suffixes, so "200k" gives 200000. Whatever it cannot read is
    // left at tail.
    double d = av_strtod(text, &tail);
    if (*tail) {
        LogFailure(EngineStage::Options, AVERROR(EINVAL), {}, AV_LOG_FATAL, "Expected number for %s but found: %s",
                   context, text);
        ExitEngine(1);
    }
    // NaN passes this test, as both comparisons are false for it; the integer kinds catch it
    // below.
    if (d < min || d > max) {
        LogFailure(EngineStage::Options, AVERROR(ERANGE), {}, AV_LOG_FATAL,
                   "The value for %s was %s which is not within %f - %f", context, text, min, max);
        ExitEngine(1);
    }
    // The integrality tests convert to an integer type; a value outside that
    // type (or NaN) is rejected first, as the conversion itself would be
    // undefined.
    if (kind == OPTF_INT64 && !(d >= -9223372036854775808.0 && d < 9223372036854775808.0 &&
                                d == static_cast<double>(static_cast<int64_t>(d)))) {
        LogFailure(EngineStage::Options, AVERROR(EINVAL), {}, AV_LOG_FATAL, "Expected int64 for %s but found %s",
                   context, text);
        ExitEngine(1);
    }
    // "3.5" fails here because converting to int32_t and back gives 3.
    if (kind == OPTF_INT &&
        !(d >= -2147483648.0 && d < 2147483648.0 && d == static_cast<double>(static_cast<int32_t>(d)))) {
        LogFailure(EngineStage::Options, AVERROR(EINVAL), {}, AV_LOG_FATAL, "Expected int for %s but found %s", context,
                   text);
        ExitEngine(1);
    }
    return d;
}

// The result is in microseconds: as a duration, "00:01:30" gives 90000000. With is_duration false
// the text is read as a date and the result counts from the Unix epoch.
int64_t ParseTimeOrExit(const char *context, const char *text, bool is_duration)
{
    int64_t us = 0;
    if (av_parse_time(&us, text, is_duration) < 0) {
        LogFailure(EngineStage::Options, AVERROR(EINVAL), {}, AV_LOG_FATAL, "Invalid %s specification for %s: %s",
                   ValueKindName(is_duration), context, text);
        ExitEngine(1);
    }
    return us;
}

// Finds where an option's value lives, then converts the text by the row's value flag, or calls
// the row's handler if it has none. Bad numbers and times end the run inside the parsers; other
// failures return a negative code.
int WriteOptionValue(EngineRunState &run, FileOptions *target, const OptionSpec *optdef, const char *key,
                     const char *arg)
{
    const uint32_t flags = optdef->flags;
    void *dst = nullptr;
    if (flags & (OPTF_FILE_FIELD | OPTF_PER_STREAM)) {
        // A file row reached without a file (e.g. ApplyNamedOption from a
        // global handler) has nowhere to go.
        if (!target || !optdef->field) return AVERROR(EINVAL);
        dst = optdef->field(target);
    } else if (flags & OPTF_VALUE_KINDS) {
        if (!optdef->setting) return AVERROR(EINVAL);
        dst = optdef->setting(run.Settings);
    }

    if (flags & OPTF_PER_STREAM) {
        auto *list = static_cast<SpecValueList *>(dst);
        // The first colon splits the key, so "c:v:0" gives the specifier "v:0".
        const char *colon = strchr(key, ':');
        // Owned here until the list holds it: growing the list may end the run.
        MemoryPtr<char> specifier(av_strdup(colon ? colon + 1 : ""));
        if (!specifier) return AVERROR(ENOMEM);
        // The array may move, so both pointers into it are taken after this call, using the count
        // that GrowArray has just raised.
        list->values = GrowArray(list->values, &list->count, list->count + 1);
        list->values[list->count - 1].specifier = specifier.release();
        // Pointing dst at the new element lets the branches below serve plain fields and
        // per-stream lists alike.
        dst = &list->values[list->count - 1].value;
    }

    if (flags & OPTF_STRING) {
        // Copying before freeing keeps the old value intact when memory runs out.
        char *copy = av_strdup(arg);
        if (!copy) return AVERROR(ENOMEM);
        auto *slot = static_cast<char **>(dst);
        av_freep(slot);
        *slot = copy;
    } else if (flags & (OPTF_BOOL | OPTF_INT)) {
        *static_cast<int32_t *>(dst) = static_cast<int32_t>(ParseNumberOrExit(key, arg, OPTF_INT64, INT_MIN, INT_MAX));
    } else if (flags & OPTF_INT64) {
        *static_cast<int64_t *>(dst) = static_cast<int64_t>(
            ParseNumberOrExit(key, arg, OPTF_INT64, static_cast<double>(INT64_MIN), static_cast<double>(INT64_MAX)));
    } else if (flags & OPTF_TIME) {
        *static_cast<int64_t *>(dst) = ParseTimeOrExit(key, arg, true);
    } else if (flags & OPTF_FLOAT) {
        double d = ParseNumberOrExit(key, arg, OPTF_FLOAT, -INFINITY, INFINITY);
        // Beyond float's range the conversion is undefined; saturate to infinity.
        if (d > FLT_MAX) d = INFINITY;
        if (d < -FLT_MAX) d = -INFINITY;
        *static_cast<float *>(dst) = static_cast<float>(d);
    } else if (flags & OPTF_DOUBLE) {
        *static_cast<double *>(dst) = ParseNumberOrExit(key, arg, OPTF_DOUBLE, -INFINITY, INFINITY);
    } else if (optdef->handler) {
        int ret = optdef->handler(run, target, key, arg);
        if (ret < 0) {
            char text[64];
            av_strerror(ret, text, sizeof(text));
            LogFailure(EngineStage::Options, ret, {}, AV_LOG_ERROR, "Failed to set value '%s' for option '%s': %s",
                       arg ? arg : "(null)", key, text);
            return ret;
        }
    }

    // Reached only after success: a failing handler has already returned its error, so the run
    // does not end with status 0 in that case.
    if (flags & OPTF_EXIT) ExitEngine(0);
    return 0;
}

// Applies one option by name without going through the command line. Returns 1 if the option takes
// an argument, 0 if it does not, or a negative code, so a caller can tell whether the argument was
// used.
int ApplyNamedOption(EngineRunState &run, FileOptions *target, const char *name, const char *arg)
{
    const OptionSpec *po = FindOption(name);
    if (!po->name && name[0] == 'n' && name[1] == 'o') {
        po = FindOption(name + 2);
        if (po->name && (po->flags & OPTF_BOOL)) arg = "0";
    } else if (po->flags & OPTF_BOOL) {
        arg = "1";
    }

    if (!po->name) {
        LogFailure(EngineStage::Options, AVERROR_OPTION_NOT_FOUND, {}, AV_LOG_ERROR, "Unrecognized option '%s'", name);
        return AVERROR(EINVAL);
    }
    if ((po->flags & OPTF_TAKES_ARG) && !arg) {
        LogFailure(EngineStage::Options, AVERROR(EINVAL), {}, AV_LOG_ERROR, "Missing argument for option '%s'", name);
        return AVERROR(EINVAL);
    }

    // Passes the name as given, not the row's name, so that a stream specifier survives.
    int ret = WriteOptionValue(run, target, po, name, arg);
    if (ret < 0) return ret;
    return (po->flags & OPTF_TAKES_ARG) ? 1 : 0;
}

// Offers an option to the codec, format, scaler and resampler layers in turn and stores it in the
// matching pending dictionary. Codec and format may both take it; the scaler and resampler are
// asked only when neither did. FinishGroup later hands the dictionaries to a file.
int RouteLibraryOption(EngineRunState &run, const char *name, const char *arg)
{
    if (!strcmp(name, "debug") || !strcmp(name, "fdebug")) av_log_set_level(AV_LOG_DEBUG);

    char stripped[128];
    // The extra 1 makes room for the terminator: for "b:v" the size is 2 and the copy is "b".
    av_strlcpy(stripped, name, FFMIN(sizeof(stripped), strcspn(name, ":") + 1));

    const int children = AV_OPT_SEARCH_CHILDREN | AV_OPT_SEARCH_FAKE_OBJ;
    bool consumed = false;
    const AVOption *o = FindLibraryOption(avcodec_get_class(), stripped, children);
    // Accepts a media letter in front of a generic codec option, such as "vb" for "b".
    // FilterCodecOptions removes the letter again once the stream type is known. Children are not
    // searched, so codecs' private options do not match this way.
    if (!o && (stripped[0] == 'v' || stripped[0] == 'a' || stripped[0] == 's'))
        o = FindLibraryOption(avcodec_get_class(), stripped + 1, AV_OPT_SEARCH_FAKE_OBJ);
    if (o) {
        // Stores the full name, since the specifier is needed later to choose streams.
        int ret = av_dict_set(InOut(run.PendingCodecOptions), name, arg, DictStoreFlags(o, arg));
        if (ret < 0) return ret;
        consumed = true;
    }

    o = FindLibraryOption(avformat_get_class(), name, children);
    if (o) {
        if (consumed) av_log(nullptr, AV_LOG_VERBOSE, "Routing option %s to both codec and muxer layer\n", name);
        int ret = av_dict_set(InOut(run.PendingFormatOptions), name, arg, DictStoreFlags(o, arg));
        if (ret < 0) return ret;
        consumed = true;
    }

    // The value is tried on a throwaway context first, so a bad one is reported while the command
    // line is read and not when a scaler is set up.
    if (!consumed && (o = FindLibraryOption(sws_get_class(), name, children))) {
        SwsContext *sws = sws_alloc_context();
        int ret = sws ? av_opt_set(sws, name, arg, 0) : AVERROR(ENOMEM);
        sws_freeContext(sws);
        if (ret < 0) {
            av_log(nullptr, AV_LOG_ERROR, "Error setting option %s.\n", name);
            return ret;
        }
        ret = av_dict_set(InOut(run.PendingScalerOptions), name, arg, DictStoreFlags(o, arg));
        if (ret < 0) return ret;
        consumed = true;
    }

    // Same trial as for the scaler; nothing of the temporary context survives except the verdict
    // on the value.
    if (!consumed && (o = FindLibraryOption(swr_get_class(), name, children))) {
        SwrContext *swr = swr_alloc();
        int ret = swr ? av_opt_set(swr, name, arg, 0) : AVERROR(ENOMEM);
        swr_free(&swr);
        if (ret < 0) {
            av_log(nullptr, AV_LOG_ERROR, "Error setting option %s.\n", name);
            return ret;
        }
        ret = av_dict_set(InOut(run.PendingResamplerOptions), name, arg, DictStoreFlags(o, arg));
        if (ret < 0) return ret;
        consumed = true;
    }

    return consumed ? 0 : OPTION_NOT_FOUND;
}

// Picks the last matching entry, so order on the command line decides. "-c copy -c:v libx264"
// encodes video and copies the rest; reversed, "-c copy" wins for video too. Returns null when
// nothing matches. The result points into the list and is invalid once the list grows.
const SpecValue *LookupPerStreamValue(const SpecValueList &list, AVFormatContext *fmt, AVStream *st)
{
    const SpecValue *found = nullptr;
    for (int i = 0; i < list.count; i++) {
        const SpecValue &v = list.values[i];
        int ret = avformat_match_stream_specifier(fmt, st, v.specifier);
        if (ret > 0) {
            found = &v;
        } else if (ret < 0) {
            av_log(fmt, AV_LOG_ERROR, "Invalid stream specifier: %s.\n", v.specifier);
            ExitEngine(1);
        }
    }
    return found;
}

// Builds the options meant for one stream: entries whose specifier does not match are dropped, and
// specifiers and media letters are removed from the keys. The caller owns the returned dictionary,
// which is null when nothing was kept; opts is unchanged.
AVDictionary *FilterCodecOptions(AVDictionary *opts, enum AVCodecID codec_id, AVFormatContext *fmt, AVStream *st,
                                 const AVCodec *codec)
{
    AVDictionary *kept = nullptr;
    const bool output = fmt->oformat != nullptr;
    // An output context wants encoding options and an input context decoding ones; the media bit
    // added below narrows the search further.
    int flags = output ? AV_OPT_FLAG_ENCODING_PARAM : AV_OPT_FLAG_DECODING_PARAM;
    if (!codec) codec = output ? avcodec_find_encoder(codec_id) : avcodec_find_decoder(codec_id);

    char prefix = 0;
    switch (st->codecpar->codec_type) {
    case AVMEDIA_TYPE_VIDEO:
        prefix = 'v';
        flags |= AV_OPT_FLAG_VIDEO_PARAM;
        break;
    case AVMEDIA_TYPE_AUDIO:
        prefix = 'a';
        flags |= AV_OPT_FLAG_AUDIO_PARAM;
        break;
    case AVMEDIA_TYPE_SUBTITLE:
        prefix = 's';
        flags |= AV_OPT_FLAG_SUBTITLE_PARAM;
        break;
    default:
        break;
    }

    const AVClass *cc = avcodec_get_class();
    const AVDictionaryEntry *t = nullptr;
    // An empty key with AV_DICT_IGNORE_SUFFIX matches every entry, and passing t back in moves on
    // to the next one.
    while ((t = av_dict_get(opts, "", t, AV_DICT_IGNORE_SUFFIX))) {
        std::string key = t->key;
        size_t colon = key.find(':');
        if (colon != std::string::npos) {
            int ret = avformat_match_stream_specifier(fmt, st, key.c_str() + colon + 1);
            if (ret < 0) {
                av_log(fmt, AV_LOG_ERROR, "Invalid stream specifier: %s.\n", key.c_str() + colon + 1);
                ExitEngine(1);
            }
            if (ret == 0) continue;
            key.resize(colon);
        }

        const AVClass *priv = codec ? codec->priv_class : nullptr;
        // Keeps a key that the generic codec class or this codec's private class knows. Without a
        // codec there is nothing to judge private options by, so every matching entry is kept.
        if (av_opt_find(&cc, key.c_str(), nullptr, flags, AV_OPT_SEARCH_FAKE_OBJ) || !codec ||
            (priv && av_opt_find(&priv, key.c_str(), nullptr, flags, AV_OPT_SEARCH_FAKE_OBJ))) {
            av_dict_set(&kept, key.c_str(), t->value, 0);
        } else if (prefix && key[0] == prefix &&
                   av_opt_find(&cc, key.c_str() + 1, nullptr, flags, AV_OPT_SEARCH_FAKE_OBJ)) {
            // For a video stream "vb" arrives here and is stored as "b"; on an audio stream the
            // letter differs and the entry is dropped.
            av_dict_set(&kept, key.c_str() + 1, t->value, 0);
        }
    }
    return kept;
}

// Returns one dictionary per stream, in stream order. The caller frees each dictionary and then
// the array. Null means either no streams or a failed allocation.
AVDictionary **ProbeOptionsPerStream(AVFormatContext *fmt, AVDictionary *codec_opts)
{
    if (!fmt->nb_streams) return nullptr;
    AVDictionary **opts = nullptr;
    // NOLINTNEXTLINE(bugprone-sizeof-expression): the elements are pointers; sizeof(*opts) is one.
    if (fmt->nb_streams < 0x1FFFFFFF) opts = static_cast<AVDictionary **>(av_calloc(fmt->nb_streams, sizeof(*opts)));
    if (!opts) {
        av_log(nullptr, AV_LOG_ERROR, "Could not alloc memory for stream options.\n");
        return nullptr;
    }
    for (unsigned i = 0; i < fmt->nb_streams; i++)
        opts[i] = FilterCodecOptions(codec_opts, fmt->streams[i]->codecpar->codec_id, fmt, fmt->streams[i], nullptr);
    return opts;
}

// Entries that differ only in specifier collapse into one, the last value winning: "b:v" and "b:a"
// leave a single "b". The caller owns the result.
AVDictionary *StripSpecifiers(AVDictionary *dict)
{
    AVDictionary *out = nullptr;
    const AVDictionaryEntry *t = nullptr;
    while ((t = av_dict_get(dict, "", t, AV_DICT_IGNORE_SUFFIX))) {
        std::string key(t->key, strcspn(t->key, ":"));
        av_dict_set(&out, key.c_str(), t->value, 0);
    }
    return out;
}

bool ReadYesNo(EngineRunState &run)
{
    // A job run has no one to answer: behave as if input ended at once.
    if (run.StdinClosed) return false;
    int c = fgetc(stdin);
    // Only the first character decides. The rest of the line is read away so that it cannot answer
    // the next question.
    const bool yes = toupper(c) == 'Y';
    while (c != '\n' && c != EOF) c = fgetc(stdin);
    return yes;
}

// Removes every option some stream took from those given, then reports what is left. An option for
// the wrong direction ends the run; one that merely went unused gets a warning.
void ReportUnusedCodecOptions(const AVDictionary *given, const std::vector<const AVDictionary *> &taken, bool output,
                              int file_number, const char *file_name)
{
    // The const_cast is sound because StripSpecifiers only reads its argument. Specifiers must go
    // first, as the dictionaries in taken have keys without them.
    DictionaryPtr unused(StripSpecifiers(const_cast<AVDictionary *>(given)));
    for (const AVDictionary *streamOptions : taken) {
        const AVDictionaryEntry *used = nullptr;
        while ((used = av_dict_get(streamOptions, "", used, AV_DICT_IGNORE_SUFFIX)))
            av_dict_set(InOut(unused), used->key, nullptr, 0);
    }
    const char *direction = output ? "output" : "input";
    const char *coder = output ? "encoder" : "decoder";
    const int needed = output ? AV_OPT_FLAG_ENCODING_PARAM : AV_OPT_FLAG_DECODING_PARAM;
    const AVClass *codec_class = avcodec_get_class();
    const AVClass *format_class = avformat_get_class();
    const AVDictionaryEntry *left = nullptr;
    while ((left = av_dict_get(unused.get(), "", left, AV_DICT_IGNORE_SUFFIX))) {
        const AVOption *option =
            av_opt_find(&codec_class, left->key, nullptr, 0, AV_OPT_SEARCH_CHILDREN | AV_OPT_SEARCH_FAKE_OBJ);
        const AVOption *format_option =
            av_opt_find(&format_class, left->key, nullptr, 0, AV_OPT_SEARCH_CHILDREN | AV_OPT_SEARCH_FAKE_OBJ);
        // Names unknown to the codec layer are not judged here, and a name the format layer shares
        // may have been meant for the container.
        if (!option || format_option) continue;
        const char *help = option->help ? option->help : "";
        if (!(option->flags & needed)) {
            av_log(nullptr, AV_LOG_ERROR, "Codec AVOption %s (%s) specified for %s file #%d (%s) is not %s option.\n",
                   left->key, help, direction, file_number, file_name, output ? "an encoding" : "a decoding");
            ExitEngine(1);
        }
        // Timecodes are read by the muxer's stream setup, not an encoder.
        if (output && std::strcmp(left->key, "gop_timecode") == 0) continue;
        av_log(nullptr, AV_LOG_WARNING,
               "Codec AVOption %s (%s) specified for %s file #%d (%s) has not been used for any stream. The most "
               "likely reason is either wrong type (e.g. a video option with no video streams) or that it is a "
               "private option of some %s which was not actually used for any stream.\n",
               left->key, help, direction, file_number, file_name, coder);
    }
}

// Reads a tag as a number or as four characters. "0x31637661" and "avc1" give the same result, as
// the characters are packed with the first in the lowest byte.
uint32_t ParseCodecTag(const char *text)
{
    char *tail = nullptr;
    uint32_t tag = static_cast<uint32_t>(std::strtol(text, &tail, 0));
    if (*tail) {
        unsigned char bytes[4] = {0, 0, 0, 0};
        // Longer text is cut to four bytes, and shorter text keeps the zero padding.
        std::memcpy(bytes, text, strnlen(text, 4));
        tag = AV_RL32(bytes);
    }
    return tag;
}

std::string ProgramFolder()
{
    char path[4096];
    // readlink adds no terminator, so the string below is built from the returned length.
    const ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (n <= 0) return {};
    std::string folder(path, static_cast<size_t>(n));
    const size_t slash = folder.rfind('/');
    return slash == std::string::npos ? std::string() : folder.substr(0, slash);
}

// Lists the folders in a fixed order: the one named by the variable, the one under HOME, then
// "presets" beside the program. Unset variables add nothing, and no folder is checked for
// existence.
std::vector<std::string> PresetFolders(const char *environment_variable, const char *home_folder)
{
    std::vector<std::string> folders;
    // Nothing in our programs changes the environment, so reading it is safe on
    // any thread (tests/source/check-clang-tidy.sh holds us to that).
    // NOLINTNEXTLINE(concurrency-mt-unsafe): the environment is read-only, see above.
    if (const char *named = getenv(environment_variable)) folders.emplace_back(named);
    // NOLINTNEXTLINE(concurrency-mt-unsafe): the environment is read-only, see above.
    if (const char *home = getenv("HOME")) folders.push_back(std::string(home) + "/" + home_folder);
    const std::string program = ProgramFolder();
    if (!program.empty()) folders.push_back(program + "/presets");
    return folders;
}

// Returns the stream's rotation in degrees, from at least -0.9 to below 359.1. The "rotate" tag
// comes first; the display matrix is consulted only when the tag gives no nonzero angle.
double StreamRotationAngle(const AVStream *st)
{
    double angle = 0;
    const AVDictionaryEntry *tag = av_dict_get(st->metadata, "rotate", nullptr, 0);
    if (tag && *tag->value && strcmp(tag->value, "0") != 0) {
        char *tail = nullptr;
        angle = av_strtod(tag->value, &tail);
        // Trailing characters make the whole tag invalid, which lets the matrix decide.
        if (*tail) angle = 0;
    }
    if (angle == 0) {
        const uint8_t *matrix = av_stream_get_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, nullptr);
        if (matrix) angle = -av_display_rotation_get(reinterpret_cast<const int32_t *>(matrix));
    }
    // A degenerate matrix or a tag like "inf" gives no usable angle; callers
    // turn the angle into filters and integer steps, so treat it as none.
    if (!std::isfinite(angle)) angle = 0;

    // Brings the angle into one turn, the small offset making values just under 360 count as
    // nearly 0. -90 becomes 270, and 359.5 becomes -0.5 instead of staying close to a full turn.
    angle -= 360 * floor(angle / 360 + 0.0025);
    // Up to two degrees off a multiple of 90 passes quietly; 45 is 45 away from the nearest one
    // and warns. The angle is returned unchanged either way.
    if (fabs(angle - 90 * round(angle / 90)) > 2) {
        av_log(nullptr, AV_LOG_WARNING,
               "Odd rotation angle.\n"
               "If you want to help, upload a sample of this file and contact the Velmora developers' "
               "mailing list.\n");
    }
    return angle;
}
