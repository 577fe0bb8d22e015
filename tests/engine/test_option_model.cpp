// The option model: splitting command lines into groups, applying groups,
// number and time parsing, routing to the libraries' option layers and the
// per-stream helpers.
#include "engine/info.h"
#include "engine/stages.h"
#include "support/exit_code.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

extern "C" {
#include <libavutil/display.h>
}

namespace {

using support::ExitCodeOf;
using support::kNoExit;

// Collects engine messages up to info level while alive.
using support::LogCapture;

// An argument vector with the terminating null the split relies on.
struct Argv {
    // The pointers are taken after the strings have reached their final place in args. They point
    // into this object's own strings, so args must not change afterwards and a copied Argv would
    // still refer to the original.
    explicit Argv(std::vector<std::string> a) : args(std::move(a))
    {
        for (auto &s : args) ptrs.push_back(s.data());
        ptrs.push_back(nullptr);
    }
    // The number of real arguments, without the terminating null, as argc would give it.
    int count() const { return static_cast<int>(args.size()); }
    char **data() { return ptrs.data(); }
    std::vector<std::string> args;
    std::vector<char *> ptrs;
};

// "key=arg" for each entry, in order.
std::vector<std::string> Entries(const OptionGroup &g)
{
    std::vector<std::string> out;
    // A null argument is written as "(null)", so an exit option that stands last can be told from
    // one that was given a value.
    for (const OptionEntry &e : g.entries) out.push_back(std::string(e.key) + "=" + (e.arg ? e.arg : "(null)"));
    return out;
}

// Only the full key matches, so asking for "b" does not find "b:v". The tests rely on this to see
// whether a specifier was kept or stripped.
std::string DictGet(AVDictionary *d, const char *key)
{
    const AVDictionaryEntry *e = av_dict_get(d, key, nullptr, 0);
    return e ? e->value : "(none)";
}

// Splits in its constructor and stores the result in ret, which a test must check before it reads
// the groups. Run, arguments and context live in one object, so the destructor can release the
// context while the other two still exist.
struct Split {
    explicit Split(std::vector<std::string> a) : argv(std::move(a))
    {
        ret = SplitCommandLine(run, &ctx, argv.count(), argv.data());
    }
    ~Split() { ReleaseParseContext(run, &ctx); }
    const OptionGroupList &outputs() const { return ctx.lists[GROUP_OUTPUT]; }
    const OptionGroupList &inputs() const { return ctx.lists[GROUP_INPUT]; }
    EngineRunState run;
    Argv argv;
    ParseContext ctx{};
    int ret = 0;
};

using Strings = std::vector<std::string>;

} // namespace

TEST(SplitCommandLine, GroupsOfCommandLines)
{
    // Names and entries are parallel: input_entries[i] belongs to input_names[i], and likewise for
    // the outputs. A row with a negative ret is checked for that code alone, so its lists stay
    // empty.
    struct Row {
        const char *name;
        Strings argv;
        int ret;
        Strings global;
        Strings input_names;
        std::vector<Strings> input_entries;
        Strings output_names;
        std::vector<Strings> output_entries;
        Strings pending; // entries left after the last file
    };
    // "-strict -2" shows up in no expected list, because library options go to the group's
    // dictionaries and not to its entries. Its value also shows that an argument may begin with a
    // dash. After "--", "-odd" becomes an output name, while the following "-y" is read as an
    // option again. In the "-version -y" row the "-y" is swallowed as the argument, so no "y=1" is
    // expected.
    const Row rows[] = {
        {"own video vector",
         {".", "-i", "in.mkv", "-acodec", "aac", "-strict", "-2", "-vf", "scale=480:-2", "-r", "25", "-vcodec", "h264",
          "-profile:v", "main", "-pix_fmt", "yuv420p", "tmp.mp4"},
         0,
         {},
         {"in.mkv"},
         {{}},
         {"tmp.mp4"},
         {{"acodec=aac", "vf=scale=480:-2", "r=25", "vcodec=h264", "profile:v=main", "pix_fmt=yuv420p"}},
         {}},
        {"own audio vector",
         {".", "-i", "in.wav", "-acodec", "aac", "-strict", "-2", "-ac", "2", "-ar", "44100", "-ab", "96000",
          "tmp.m4a"},
         0,
         {},
         {"in.wav"},
         {{}},
         {"tmp.m4a"},
         {{"acodec=aac", "ac=2", "ar=44100", "ab=96000"}},
         {}},
        {"nothing after the program name", {"."}, 0, {}, {}, {}, {}, {}, {}},
        {"-- makes the next argument a file name",
         {".", "--", "-odd", "-y", "out"},
         0,
         {"y=1"},
         {},
         {},
         {"-odd", "out"},
         {{}, {}},
         {}},
        {"lone dash is an output", {".", "-an", "-"}, 0, {}, {}, {}, {"-"}, {{"an=1"}}, {}},
        {"negated boolean", {".", "-nostdin", "out"}, 0, {"nostdin=0"}, {}, {}, {"out"}, {{}}, {}},
        {"negated non-boolean", {".", "-noac", "out"}, OPTION_NOT_FOUND, {}, {}, {}, {}, {}, {}},
        {"specifier kept in the key", {".", "-b:v", "1M", "out"}, 0, {}, {}, {}, {"out"}, {{"b:v=1M"}}, {}},
        {"exit option takes the next argument", {".", "-version", "-y"}, 0, {"version=-y"}, {}, {}, {}, {}, {}},
        {"exit option last", {".", "-version"}, 0, {"version=(null)"}, {}, {}, {}, {}, {}},
        {"global option after the output", {".", "-i", "a", "out", "-y"}, 0, {"y=1"}, {"a"}, {{}}, {"out"}, {{}}, {}},
        {"trailing options", {".", "out", "-r", "25"}, 0, {}, {}, {}, {"out"}, {{}}, {"r=25"}},
        {"input options stay with their input",
         {".", "-ss", "1", "-i", "a", "-t", "2", "-i", "b", "out"},
         0,
         {},
         {"a", "b"},
         {{"ss=1"}, {"t=2"}},
         {"out"},
         {{}},
         {}},
        {"separator last", {".", "-i"}, AVERROR(EINVAL), {}, {}, {}, {}, {}, {}},
        {"table option without its argument", {".", "-r"}, AVERROR(EINVAL), {}, {}, {}, {}, {}, {}},
        {"unknown option", {".", "-nosuchoption", "x"}, OPTION_NOT_FOUND, {}, {}, {}, {}, {}, {}},
        {"unknown option last", {".", "-nosuchoption"}, OPTION_NOT_FOUND, {}, {}, {}, {}, {}, {}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // The capture has to exist before the Split, whose constructor already does the logging.
        LogCapture log;
        Split s(row.argv);
        ASSERT_EQ(s.ret, row.ret);
        if (row.ret < 0) continue;
        EXPECT_EQ(Entries(s.ctx.global_group), row.global);
        // The sizes are asserted first because the loop uses the same index for the row's vectors.
        ASSERT_EQ(s.inputs().groups.size(), row.input_names.size());
        for (size_t i = 0; i < s.inputs().groups.size(); i++) {
            EXPECT_EQ(s.inputs().groups[i].arg, row.input_names[i]);
            EXPECT_EQ(Entries(s.inputs().groups[i]), row.input_entries[i]);
            // Each group has the default scaler flags, even if the command line gave it no
            // options.
            EXPECT_EQ(DictGet(s.inputs().groups[i].scaler_dict.get(), "flags"), "bicubic");
        }
        ASSERT_EQ(s.outputs().groups.size(), row.output_names.size());
        for (size_t i = 0; i < s.outputs().groups.size(); i++) {
            EXPECT_EQ(s.outputs().groups[i].arg, row.output_names[i]);
            EXPECT_EQ(Entries(s.outputs().groups[i]), row.output_entries[i]);
            EXPECT_EQ(DictGet(s.outputs().groups[i].scaler_dict.get(), "flags"), "bicubic");
        }
        EXPECT_EQ(Entries(s.ctx.pending), row.pending);
        // The warning must appear exactly when entries are left over, so rows without any also
        // check that it stays away.
        EXPECT_EQ(log.Contains("Trailing options were found on the commandline."), !row.pending.empty());
    }
}

TEST(SplitCommandLine, ErrorMessages)
{
    struct Row {
        Strings argv;
        const char *message;
    };
    // The negated name is reported whole, as "noac" and not "ac". The last row is another kind of
    // failure: the option is known, but its value is refused.
    const Row rows[] = {
        {{".", "-i"}, "Missing argument for option 'i'.\n"},
        {{".", "-r"}, "Missing argument for option 'r'.\n"},
        {{".", "-noac", "out"}, "Unrecognized option 'noac'.\n"},
        {{".", "-sws_flags", "nonsense", "out"}, "Error parsing option 'sws_flags' with argument 'nonsense'.\n"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.argv[1]);
        LogCapture log;
        Split s(row.argv);
        EXPECT_LT(s.ret, 0);
        EXPECT_TRUE(log.Contains(row.message)) << LogCapture::Text();
    }
}

TEST(RouteLibraryOption, LayersAndAppendedFlags)
{
    // All library options stand before "-i", so the input group takes them and the output group
    // should get none. "-flags" and "-g" are given twice to compare appending with replacing.
    Split s({".", "-strict", "-2", "-flags", "+cgop", "-flags", "+global_header", "-fflags", "+genpts", "-g", "10",
             "-g", "12", "-sws_flags", "lanczos", "-i", "in", "out"});
    ASSERT_EQ(s.ret, 0);
    ASSERT_EQ(s.inputs().groups.size(), 1u);
    const OptionGroup &in = s.inputs().groups[0];
    // "strict" is known to both the codec and the format layer.
    EXPECT_EQ(DictGet(in.codec_dict.get(), "strict"), "-2");
    EXPECT_EQ(DictGet(in.format_dict.get(), "strict"), "-2");
    // Flags values starting with '+' accumulate; plain values replace.
    EXPECT_EQ(DictGet(in.codec_dict.get(), "flags"), "+cgop+global_header");
    EXPECT_EQ(DictGet(in.format_dict.get(), "fflags"), "+genpts");
    // "-g 10" comes first and "-g 12" replaces it, as neither value starts with '+'.
    EXPECT_EQ(DictGet(in.codec_dict.get(), "g"), "12");
    EXPECT_EQ(DictGet(in.scaler_dict.get(), "sws_flags"), "lanczos");
    // "-sws_flags" is stored under its own name next to the default "flags" entry, which therefore
    // still reads "bicubic".
    EXPECT_EQ(DictGet(in.scaler_dict.get(), "flags"), "bicubic");
    // The output group starts with fresh dictionaries.
    const OptionGroup &out = s.outputs().groups[0];
    // Closing the input group must not leave its options behind for the next file.
    EXPECT_EQ(av_dict_count(out.codec_dict.get()), 0);
    EXPECT_EQ(DictGet(out.scaler_dict.get(), "flags"), "bicubic");
}

TEST(RouteLibraryOption, StreamLetterPrefixAndUnknown)
{
    // No command line is split here, so the options land in the run's pending dictionaries, where
    // the test can read them directly.
    EngineRunState run;
    // "vb" is found as "b" once the leading stream letter is dropped.
    EXPECT_EQ(RouteLibraryOption(run, "vb", "1M"), 0);
    // The key is stored as it was typed, "vb" and not "b"; the shorter name only serves to find
    // the option.
    EXPECT_EQ(DictGet(run.PendingCodecOptions.get(), "vb"), "1M");
    EXPECT_EQ(RouteLibraryOption(run, "b:v", "2M"), 0);
    EXPECT_EQ(DictGet(run.PendingCodecOptions.get(), "b:v"), "2M");
    EXPECT_EQ(RouteLibraryOption(run, "nosuchthing", "1"), OPTION_NOT_FOUND);
    // Pins the number itself, so a changed constant is noticed. Being negative, it also passes for
    // an error wherever the result is tested with "< 0".
    EXPECT_EQ(OPTION_NOT_FOUND, -1414549496);
    // No file group took over these dictionaries, so the test has to release them.
    ReleasePendingDictionaries(run);
}

TEST(ApplyOptionGroup, FileKindsAndGlobals)
{
    {
        LogCapture log;
        // "-itsoffset" follows the input and so becomes an entry of the output "out". The split
        // accepts that; the mismatch between option and file is only found when the group is
        // applied.
        Split s({".", "-i", "in", "-itsoffset", "1", "out"});
        ASSERT_EQ(s.ret, 0);
        FileOptions o;
        // Ties the options to their group, which is then passed on as o.group.
        InitFileOptions(&o, &s.ctx.lists[GROUP_OUTPUT].groups[0]);
        EXPECT_EQ(ApplyOptionGroup(s.run, &o, o.group), AVERROR(EINVAL));
        EXPECT_TRUE(
            log.Contains("Option itsoffset (set the input ts offset) cannot be applied to output file out "
                         "-- you are trying to apply an input option to an output file or vice versa."))
            << LogCapture::Text();
        ReleaseFileOptions(&o);
    }
    {
        Split s({".", "-i", "in", "out", "-y", "-nostdin"});
        ASSERT_EQ(s.ret, 0);
        // Global options write to the run's settings, so no file options are needed and null is
        // passed. Both stand after the output here, which must make no difference.
        ASSERT_EQ(ApplyOptionGroup(s.run, nullptr, &s.ctx.global_group), 0);
        EXPECT_EQ(s.run.Settings.overwrite_outputs, 1);
        // The "no" form stores 0 in the setting.
        EXPECT_EQ(s.run.Settings.stdin_interaction, 0);
    }
}

TEST(ApplyOptionGroup, ExitOptionEndsTheRunWithZero)
{
    LogCapture log; // the version text is not what is tested here
    // "-version" takes "-y" as its argument, which is why overwrite_outputs must still be 0 at the
    // end.
    Split s({".", "-version", "-y"});
    ASSERT_EQ(s.ret, 0);
    // The call is expected not to return normally; ExitCodeOf() turns the exit into a code that
    // can be compared.
    EXPECT_EQ(ExitCodeOf([&] { ApplyOptionGroup(s.run, nullptr, &s.ctx.global_group); }), 0);
    EXPECT_EQ(s.run.Settings.overwrite_outputs, 0);
}

TEST(WriteOptionValue, NumbersTimesAndTheirErrors)
{
    struct Row {
        const char *option;
        const char *arg;
        int exit_code; // kNoExit: no exit
        const char *message;
    };
    // "2.5" and "nan" are read as numbers and then refused for not being whole, while "2x" is not
    // a number at all. 3000000000 is whole but exceeds the int range. The largest int64,
    // 9223372036854775807, has no exact double, the nearest being 2^63, and is expected to be
    // refused as well. Durations have a syntax and a message of their own.
    const Row rows[] = {
        {"ac", "2", kNoExit, nullptr},
        {"ac", "2.5", 1, "Expected int64 for ac but found 2.5\n"},
        {"ac", "3000000000", 1,
         "The value for ac was 3000000000 which is not within -2147483648.000000 - "
         "2147483647.000000\n"},
        {"ac", "2x", 1, "Expected number for ac but found: 2x\n"},
        {"ac", "nan", 1, "Expected int64 for ac but found nan\n"},
        {"fs", "1e30", 1, "The value for fs was 1e30 which is not within"},
        {"fs", "9223372036854775807", 1, "Expected int64 for fs but found 9223372036854775807\n"},
        {"fs", "1M", kNoExit, nullptr},
        {"t", "abc", 1, "Invalid duration specification for t: abc\n"},
        {"t", "1:02.5", kNoExit, nullptr},
        {"muxdelay", "1e300", kNoExit, nullptr},
        {"muxdelay", "0.5s", 1, "Expected number for muxdelay but found: 0.5s\n"},
        {"itsscale", "0.5", kNoExit, nullptr},
    };
    EngineRunState run;
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.option) + " " + row.arg);
        LogCapture log;
        // Declared before the options that refer to it, so it outlives them in each round.
        OptionGroup group{};
        FileOptions o;
        InitFileOptions(&o, &group);
        // A failed assertion inside the lambda leaves only the lambda; the row goes on and its
        // options are still released.
        int code = ExitCodeOf([&] { ASSERT_GE(ApplyNamedOption(run, &o, row.option, row.arg), 0); });
        EXPECT_EQ(code, row.exit_code);
        if (row.message) {
            EXPECT_TRUE(log.Contains(row.message)) << LogCapture::Text();
        }
        // The stored value is compared only when the option was accepted.
        if (code == kNoExit) {
            if (!strcmp(row.option, "ac")) {
                // Options that may be given per stream keep a list of occurrences, so the value is
                // read from the first element and not from a plain field.
                EXPECT_EQ(o.ac.values[0].value.i, 2);
            }
            if (!strcmp(row.option, "fs")) {
                // The suffix M is decimal: 1000000, not 1048576.
                EXPECT_EQ(o.fs, 1000000);
            }
            if (!strcmp(row.option, "t")) {
                // Times are kept in microseconds: 1:02.5 is 62.5 s, hence 62500000.
                EXPECT_EQ(o.t, 62500000);
            }
            if (!strcmp(row.option, "muxdelay")) {
                // 1e300 is far beyond the range of a float, about 3.4e38, and is expected to end
                // as infinity instead of as an error.
                EXPECT_TRUE(std::isinf(o.muxdelay));
            }
            if (!strcmp(row.option, "itsscale")) {
                EXPECT_EQ(o.itsscale.values[0].value.dbl, 0.5);
            }
        }
        // Also needed after a row that ended in an exit, as o was initialised before the option
        // was applied.
        ReleaseFileOptions(&o);
    }
}

TEST(WriteOptionValue, PerStreamOccurrencesAccumulate)
{
    // The context serves only for matching specifiers. The streams need a media type for that and
    // nothing else; no file is opened.
    AVFormatContext *fmt = nullptr;
    ASSERT_GE(avformat_alloc_output_context2(&fmt, nullptr, "mp4", nullptr), 0);
    AVStream *video = avformat_new_stream(fmt, nullptr);
    AVStream *audio = avformat_new_stream(fmt, nullptr);
    video->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    audio->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;

    EngineRunState run;
    OptionGroup group{};
    FileOptions o;
    InitFileOptions(&o, &group);
    // After these lines the list holds 25 for "v", 30 for "v" and 50 without a specifier, in the
    // order given.
    for (const char *arg : {"25", "30"}) ASSERT_EQ(ApplyNamedOption(run, &o, "r:v", arg), 1);
    ASSERT_EQ(ApplyNamedOption(run, &o, "r", "50"), 1);
    ASSERT_EQ(o.r.count, 3);
    EXPECT_STREQ(o.r.values[0].specifier, "v");
    // A name without a colon gets an empty specifier, not null, and it matches every stream.
    EXPECT_STREQ(o.r.values[2].specifier, "");

    // The last matching occurrence wins.
    EXPECT_STREQ(LookupPerStreamValue(o.r, fmt, video)->value.str, "50");
    // Lowering the count hides the "50" without freeing it, so the lookup must fall back to the
    // later of the two "v" values, and audio matches nothing.
    o.r.count = 2; // only the two "-r:v"
    EXPECT_STREQ(LookupPerStreamValue(o.r, fmt, video)->value.str, "30");
    EXPECT_EQ(LookupPerStreamValue(o.r, fmt, audio), nullptr);
    // The full count is restored so that ReleaseFileOptions() sees all three occurrences.
    o.r.count = 3;

    // A bad specifier is accepted and stored here. It is only parsed when a stream is looked up,
    // and that is where the run ends.
    ASSERT_EQ(ApplyNamedOption(run, &o, "ac:q", "2"), 1);
    {
        LogCapture log;
        EXPECT_EQ(ExitCodeOf([&] { LookupPerStreamValue(o.ac, fmt, audio); }), 1);
        EXPECT_TRUE(log.Contains("Invalid stream specifier: q.\n"));
    }
    ReleaseFileOptions(&o);
    avformat_free_context(fmt);
}

TEST(FindOption, NameUpToTheFirstColon)
{
    struct Row {
        const char *name;
        const char *row;
    };
    // Only the part before the first colon is compared, and it has to match a whole name: "pro"
    // does not find "profile". "i" is not in the table, as it is a group separator and not an
    // ordinary option. The "-help" row has its dash as part of the name.
    const Row rows[] = {{"profile:v", "profile"}, {"b:v", "b"},     {"c:a", "c"},  {"codec", "codec"},
                        {"-help", "-help"},       {"pro", nullptr}, {"", nullptr}, {"i", nullptr}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // The result is never null in these rows: without a match it is the table's closing row,
        // whose name is null.
        const OptionSpec *po = FindOption(row.name);
        if (row.row)
            EXPECT_STREQ(po->name, row.row);
        else
            EXPECT_EQ(po->name, nullptr);
    }
}

TEST(LocateOption, SkipsArgumentsOfOptions)
{
    struct Row {
        Strings argv;
        const char *name;
        int index;
    };
    // The result is the option's position in argv. 0 is the place of the program name and so can
    // mean "not found". A "no" form is found under its positive name, and a name missing from the
    // table is still found when it is searched for itself.
    const Row rows[] = {
        {{".", "-i", "x", "-loglevel", "debug"}, "loglevel", 3},
        {{".", "-nohide_banner"}, "hide_banner", 1},
        {{".", "-r", "-loglevel", "out"}, "loglevel", 0},      // "-loglevel" is the argument of -r
        {{".", "-unknownopt", "-report", "out"}, "report", 0}, // unknown options are assumed to take one
        {{".", "-unknownopt", "x"}, "unknownopt", 1},
        {{".", "out"}, "report", 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.argv[1]);
        Argv argv(row.argv);
        EXPECT_EQ(LocateOption(argv.count(), argv.data(), row.name), row.index);
    }
}

TEST(CodecOptions, FilterPerStreamAndStripSpecifiers)
{
    AVFormatContext *fmt = nullptr;
    // As above, the context is only there to give the two streams a type for the specifiers to
    // match.
    ASSERT_GE(avformat_alloc_output_context2(&fmt, nullptr, "mp4", nullptr), 0);
    AVStream *video = avformat_new_stream(fmt, nullptr);
    AVStream *audio = avformat_new_stream(fmt, nullptr);
    video->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    audio->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;

    // The mix covers a key for each stream type, one without a specifier, one with a leading
    // stream letter and one that no codec knows.
    AVDictionary *opts = nullptr;
    av_dict_set(&opts, "b:v", "1M", 0);
    av_dict_set(&opts, "b:a", "96k", 0);
    av_dict_set(&opts, "profile:v", "main", 0);
    av_dict_set(&opts, "strict", "-2", 0);
    av_dict_set(&opts, "acutoff", "15000", 0);  // audio prefix + "cutoff"
    av_dict_set(&opts, "nosuchoption", "1", 0); // dropped when a codec is known

    const AVCodec *aac = avcodec_find_encoder(AV_CODEC_ID_AAC);
    ASSERT_NE(aac, nullptr);
    // For the audio stream "b:a" becomes "b" and "acutoff" becomes "cutoff", while the keys marked
    // ":v" are left out. The caller owns the returned dictionary and frees it.
    AVDictionary *a = FilterCodecOptions(opts, AV_CODEC_ID_AAC, fmt, audio, aac);
    EXPECT_EQ(DictGet(a, "b"), "96k");
    EXPECT_EQ(DictGet(a, "cutoff"), "15000");
    EXPECT_EQ(DictGet(a, "strict"), "-2");
    EXPECT_EQ(DictGet(a, "profile"), "(none)");
    EXPECT_EQ(DictGet(a, "nosuchoption"), "(none)");
    av_dict_free(&a);

    // The same source filtered for video, this time without a codec. "acutoff" must be gone under
    // both names, since its prefix belongs to audio.
    AVDictionary *v = FilterCodecOptions(opts, AV_CODEC_ID_MPEG4, fmt, video, nullptr);
    EXPECT_EQ(DictGet(v, "b"), "1M");
    EXPECT_EQ(DictGet(v, "profile"), "main");
    EXPECT_EQ(DictGet(v, "cutoff"), "(none)");
    EXPECT_EQ(DictGet(v, "acutoff"), "(none)");
    av_dict_free(&v);

    AVDictionary *bad = nullptr;
    av_dict_set(&bad, "b:zz", "1", 0);
    {
        LogCapture log;
        // An unreadable specifier ends the run; the key is not quietly skipped.
        EXPECT_EQ(ExitCodeOf([&] { FilterCodecOptions(bad, AV_CODEC_ID_AAC, fmt, audio, aac); }), 1);
        EXPECT_TRUE(log.Contains("Invalid stream specifier: zz.\n"));
    }
    av_dict_free(&bad);

    // Works without a stream, so "b:v" and "b:a" both become "b" and the later one wins.
    AVDictionary *stripped = StripSpecifiers(opts);
    EXPECT_EQ(DictGet(stripped, "b"), "96k"); // "b:a" comes after "b:v"
    EXPECT_EQ(DictGet(stripped, "profile"), "main");
    EXPECT_EQ(DictGet(opts, "b:v"), "1M"); // source unchanged
    av_dict_free(&stripped);
    EXPECT_EQ(StripSpecifiers(nullptr), nullptr);

    // Returns an array with one dictionary per stream. The dictionaries are freed before the array
    // that holds their pointers, and while fmt still exists to give the number of streams.
    AVDictionary **per_stream = ProbeOptionsPerStream(fmt, opts);
    ASSERT_NE(per_stream, nullptr);
    for (unsigned i = 0; i < fmt->nb_streams; i++) av_dict_free(&per_stream[i]);
    av_freep(&per_stream);

    av_dict_free(&opts);
    avformat_free_context(fmt);
}

TEST(GrowArray, GrowsZeroFilledAndStopsAtTheLimit)
{
    int count = 0;
    // The element type must be spelled out because it cannot be deduced from a null pointer.
    int *a = GrowArray<int>(nullptr, &count, 3);
    ASSERT_EQ(count, 3);
    EXPECT_EQ(a[0] + a[1] + a[2], 0);
    a[2] = 7;
    // Asking for 2 elements when there are 3 returns the same array and leaves the count alone.
    EXPECT_EQ(GrowArray(a, &count, 2), a); // never shrinks
    EXPECT_EQ(count, 3);
    av_freep(&a);

    LogCapture log;
    int n = 0;
    // INT_MAX / 8 is 268435455 elements of 8 bytes, or 2147483640 bytes. That would still fit an
    // int, yet the request must already be refused.
    EXPECT_EQ(ExitCodeOf([&] { GrowArray<int64_t>(nullptr, &n, INT_MAX / 8); }), 1);
    EXPECT_TRUE(log.Contains("Array too big.\n"));
    // A refused request leaves the caller's count as it was.
    EXPECT_EQ(n, 0);
}

TEST(StreamRotationAngle, TagsAndDisplayMatrix)
{
    struct Row {
        const char *rotate; // null: a display matrix instead (the angle is minus what the library reads from it)
        double angle;
        bool odd;
    };
    // Whole turns are taken off: -90 becomes 270 and 720 becomes 0. An angle just short of a full
    // turn comes out slightly negative, as with 359.5 and -0.5, and is not reported as odd,
    // whereas 45 is. Text that is no number and an infinite value both give 0.
    const Row rows[] = {
        {"90", 90, false}, {"-90", 270, false}, {"359.5", -0.5, false}, {"720", 0, false},
        {"abc", 0, false}, {"45", 45, true},    {"inf", 0, false},      {nullptr, 90, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.rotate ? row.rotate : "display matrix");
        // Each row gets a new context, so no tag or matrix is left from the row before.
        AVFormatContext *fmt = avformat_alloc_context();
        AVStream *st = avformat_new_stream(fmt, nullptr);
        if (row.rotate) {
            av_dict_set(&st->metadata, "rotate", row.rotate, 0);
        } else {
            // A display matrix is nine 32-bit integers, hence 36 bytes.
            auto *m = reinterpret_cast<int32_t *>(av_stream_new_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, 36));
            ASSERT_NE(m, nullptr);
            av_display_rotation_set(m, 90);
        }
        LogCapture log;
        EXPECT_NEAR(StreamRotationAngle(st), row.angle, 1e-9);
        EXPECT_EQ(log.Contains("Odd rotation angle.\n"), row.odd);
        avformat_free_context(fmt);
    }
}

TEST(ReadYesNo, FirstCharacterOfEachLine)
{
    // An array and not a pointer to a literal, because mkstemp() writes the final name over the X
    // characters.
    char name[] = "/tmp/velmora-yesno-XXXXXX";
    int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    const char text[] = "Yes please\nno\ny";
    // The terminating zero is not written, so the file really ends with "y" and no line end.
    ASSERT_EQ(write(fd, text, sizeof(text) - 1), static_cast<ssize_t>(sizeof(text) - 1));
    close(fd);
    // The answers are read from the C stream stdin, so the file is put in its place.
    ASSERT_NE(freopen(name, "r", stdin), nullptr);
    EngineRunState run;
    run.StdinClosed = 0; // a console run reads the answers
    // The capital letter counts as a yes, and the rest of the line has to be consumed: otherwise
    // the next call would see "e" instead of the "n" of "no".
    EXPECT_TRUE(ReadYesNo(run));
    EXPECT_FALSE(ReadYesNo(run));
    run.StdinClosed = 1; // a job run never reads standard input
    // Must return false without reading. The call after it still finds the "y", which shows that
    // nothing was consumed here.
    EXPECT_FALSE(ReadYesNo(run));
    run.StdinClosed = 0;
    EXPECT_TRUE(ReadYesNo(run));  // "y" without a line end
    EXPECT_FALSE(ReadYesNo(run)); // end of input
    unlink(name);
}

// The table's invariants hold for the real table when the engine compiles;
// here each kind of broken row is shown to fail the same check.
TEST(OptionTable, BrokenRowsFailTheTableCheck)
{
    // These return the address of one member of the object they are given. The rows combine them
    // with a handler to produce one destination, two or none.
    const auto field = [](FileOptions *o) -> void * { return &o->re; };
    const auto setting = [](EngineSettings &s) -> void * { return &s.copy_ts; };
    struct Row {
        const char *what;
        // In the initialisers below, the third, fourth and fifth values are the field, the setting
        // and the handler.
        OptionSpec row_spec;
        bool consistent;
    };
    // The consistent rows have exactly one destination, and it fits their flags. A file field also
    // needs its value kind, and a per-file handler has to name input or output.
    const Row rows[] = {
        {"handler row", {"x", OPTF_TAKES_ARG, nullptr, nullptr, ShowHelp, "x", nullptr}, true},
        {"setting row", {"x", OPTF_BOOL, nullptr, setting, nullptr, "x", nullptr}, true},
        {"field row", {"x", OPTF_FILE_FIELD | OPTF_BOOL | OPTF_INPUT, field, nullptr, nullptr, "x", nullptr}, true},
        {"per-file handler without a file kind",
         {"x", OPTF_PER_FILE | OPTF_TAKES_ARG, nullptr, nullptr, ShowHelp, "x", nullptr},
         false},
        {"field row without its field",
         {"x", OPTF_FILE_FIELD | OPTF_BOOL | OPTF_INPUT, nullptr, nullptr, nullptr, "x", nullptr},
         false},
        {"field row without a value kind",
         {"x", OPTF_FILE_FIELD | OPTF_INPUT, field, nullptr, nullptr, "x", nullptr},
         false},
        {"value row without its setting", {"x", OPTF_INT, nullptr, nullptr, nullptr, "x", nullptr}, false},
        {"handler row without its handler", {"x", OPTF_TAKES_ARG, nullptr, nullptr, nullptr, "x", nullptr}, false},
        {"two destinations", {"x", OPTF_BOOL, nullptr, setting, ShowHelp, "x", nullptr}, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(OptionRowConsistent(row.row_spec), row.consistent);
        // A table ends with a row whose name is null. The row under test is checked alone and as a
        // table of one, and both answers must agree.
        const OptionSpec table[] = {row.row_spec, {nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr}};
        EXPECT_EQ(OptionRowsConsistent(table), row.consistent);
    }
    // The same check on the real table, this time at run time.
    EXPECT_TRUE(OptionRowsConsistent(OptionTable));
}

// What the flags of a row decide, option by option: the files it may be
// applied to and whether its "no" form exists (bool rows only).
TEST(OptionTable, FlagsDecideWhereAnOptionAppliesAndItsNoForm)
{
    struct Row {
        const char *name;
        const char *arg; // null: the option takes none
        bool input;      // may be applied to an input file
        bool output;     // may be applied to an output file
        bool no_form;    // "-noNAME" is accepted
    };
    // Each row is tried in both positions. For "itsoffset" these are ". -itsoffset 1 -i in out",
    // where it belongs to the input, and ". -i in -itsoffset 1 out", where it belongs to the
    // output.
    const Row rows[] = {
        {"re", nullptr, true, false, true},       {"accurate_seek", nullptr, true, false, true},
        {"itsoffset", "1", true, false, false},   {"discard", "none", true, false, false},
        {"ss", "1", true, true, false},           {"t", "1", true, true, false},
        {"c", "copy", true, true, false},         {"vn", nullptr, true, true, true},
        {"to", "1", false, true, false},          {"map_chapters", "0", false, true, false},
        {"shortest", nullptr, false, true, true}, {"metadata", "a=b", false, true, false},
        {"frames", "3", false, true, false},      {"copyinkf", nullptr, false, true, true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const std::string option = std::string("-") + row.name;
        std::vector<std::string> as_input{".", option}, as_output{".", "-i", "in", option};
        if (row.arg) {
            as_input.push_back(row.arg);
            as_output.push_back(row.arg);
        }
        as_input.insert(as_input.end(), {"-i", "in", "out"});
        as_output.push_back("out");

        LogCapture log;
        Split in(as_input);
        // The split succeeds for either position; it is applying the group that shows whether the
        // option fits the kind of file.
        ASSERT_EQ(in.ret, 0);
        FileOptions o;
        InitFileOptions(&o, &in.ctx.lists[GROUP_INPUT].groups[0]);
        EXPECT_EQ(ApplyOptionGroup(in.run, &o, o.group) == 0, row.input) << LogCapture::Text();
        ReleaseFileOptions(&o);

        Split out(as_output);
        ASSERT_EQ(out.ret, 0);
        // The same object is used again, which is why it was released just before.
        InitFileOptions(&o, &out.ctx.lists[GROUP_OUTPUT].groups[0]);
        EXPECT_EQ(ApplyOptionGroup(out.run, &o, o.group) == 0, row.output) << LogCapture::Text();
        ReleaseFileOptions(&o);

        // No argument is added, as only bool rows have a "no" form. For the others the split
        // itself must fail, so nothing needs to be applied.
        Split no({".", std::string("-no") + row.name, "-i", "in", "out"});
        EXPECT_EQ(no.ret == 0, row.no_form);
    }
}

// Rows without a file scope are global: wherever they stand, they apply to
// the whole run and never to the file that follows.
TEST(OptionTable, GlobalRowsLandInTheGlobalGroup)
{
    for (const char *name : {"-y", "-n", "-stats", "-copyts", "-xerror", "-benchmark"}) {
        SCOPED_TRACE(name);
        // The option stands directly before "out", where a file option would become part of the
        // output group.
        Split s({".", "-i", "in", name, "out"});
        ASSERT_EQ(s.ret, 0);
        // Skipping one character drops the dash, as keys are stored without it: "-y" gives "y=1".
        EXPECT_EQ(Entries(s.ctx.global_group), Strings{std::string(name + 1) + "=1"});
        // The option must not be recorded a second time with the output.
        EXPECT_EQ(s.ctx.lists[GROUP_OUTPUT].groups[0].entries.size(), 0u);
    }
}
