// The option table, FileOptions and the handlers of the table.
#include "engine/logging.h"
#include "engine/stages.h"
#include "support/exit_code.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using support::ExitCodeOf;
using support::kNoExit;

using support::LogCapture;

// A missing key comes back as "(none)", since building a std::string from a null pointer is
// undefined; a failed comparison then prints something readable.
std::string DictGet(AVDictionary *d, const char *key)
{
    // With flags 0 the whole key must match and letter case is ignored, so asking for "b" does not
    // find "b:v".
    const AVDictionaryEntry *e = av_dict_get(d, key, nullptr, 0);
    return e ? e->value : "(none)";
}

// "specifier=value" of a string list, in order.
std::vector<std::string> Strings(const SpecValueList &l)
{
    std::vector<std::string> out;
    // Reads value.str, so the list must belong to a string option; Ints is the counterpart for
    // integer options. An option given without a specifier prints as "=25", one for video as
    // "v=h264".
    for (int i = 0; i < l.count; i++) out.push_back(std::string(l.values[i].specifier) + "=" + l.values[i].value.str);
    return out;
}

std::vector<std::string> Ints(const SpecValueList &l)
{
    std::vector<std::string> out;
    for (int i = 0; i < l.count; i++)
        out.push_back(std::string(l.values[i].specifier) + "=" + std::to_string(l.values[i].value.i));
    return out;
}

// Splits "." + args + "out", applies the output group to a FileOptions and
// keeps both until destroyed; on a run record of its own unless given one.
struct OutputGroup {
    // Runs split, init and apply in that order and leaves the two results in split and applied.
    // Failures that come back as return values are left for the test to assert; an EngineExit
    // passes through to the caller.
    explicit OutputGroup(std::vector<std::string> args, EngineRunState *shared = nullptr) : run(shared ? *shared : own)
    {
        storage.push_back(".");
        for (auto &a : args) storage.push_back(a);
        storage.push_back("out");
        // Pointers are taken after storage is complete: a later push_back could move the strings,
        // and short ones keep their characters inside the object, so argv would dangle.
        for (auto &s : storage) argv.push_back(s.data());
        // The terminating null is not part of the count, which comes from storage.size().
        argv.push_back(nullptr);
        split = SplitCommandLine(run, &ctx, static_cast<int>(storage.size()), argv.data());
        // Without exactly one output group nothing is applied: applied stays -1 and o keeps its
        // value-initialized state, which the destructor still hands to ReleaseFileOptions.
        if (split == 0 && ctx.lists[GROUP_OUTPUT].groups.size() == 1) {
            InitFileOptions(&o, &ctx.lists[GROUP_OUTPUT].groups[0]);
            try {
                applied = ApplyOptionGroup(run, &o, o.group);
            } catch (const EngineExit &) {
                // The destructor does not run for a constructor that throws.
                ReleaseFileOptions(&o);
                ReleaseParseContext(run, &ctx);
                // Rethrown so that ExitCodeOf around the construction can report the exit code.
                throw;
            }
        }
    }
    // The options go before the parse context because o.group points into the lists of ctx. The
    // catch block of the constructor keeps the same order.
    ~OutputGroup()
    {
        ReleaseFileOptions(&o);
        ReleaseParseContext(run, &ctx);
    }
    // Dereferences o.group, which is set once the split gave one output group, so assert split or
    // applied before calling it. The dictionary stays owned by the group.
    AVDictionary *codec() const { return o.group->codec_dict.get(); }
    EngineRunState own;
    // Refers to own or to the caller's record; a shared record must outlive this object, because
    // the destructor uses it again.
    EngineRunState &run;
    std::vector<std::string> storage;
    std::vector<char *> argv;
    ParseContext ctx{};
    FileOptions o{};
    // The value -1 means the step was not reached, so a test that expects 0 also fails when the
    // step was skipped.
    int split = -1;
    int applied = -1;
};

} // namespace

TEST(FileOptions, InitialValuesAndSharedCodecField)
{
    // Declared before o and left on the stack: the options hold a pointer to the group.
    OptionGroup group{};
    FileOptions o;
    InitFileOptions(&o, &group);
    EXPECT_EQ(o.group, &group);
    // The time fields start at the ends of the int64 range instead of 0, because 0 is an ordinary
    // start time and could not be told from one that was given.
    EXPECT_EQ(o.ss, INT64_MIN);
    EXPECT_EQ(o.sseof, INT64_MIN);
    EXPECT_EQ(o.t, INT64_MAX);
    EXPECT_EQ(o.to, INT64_MAX);
    // The cast makes the comparison unsigned: 64 set bits are expected, which a signed field shows
    // as -1.
    EXPECT_EQ(static_cast<uint64_t>(o.fs), UINT64_MAX);
    EXPECT_EQ(o.map_chapters, INT_MAX);
    EXPECT_FLOAT_EQ(o.muxdelay, 0.7f);
    EXPECT_EQ(o.accurate_seek, 1);

    EngineRunState run;
    // "c" and "codec" feed the same list, and the text after the colon becomes the specifier. A
    // list option appends an entry per use, whereas a plain one such as "f" holds a single value.
    ASSERT_GE(ApplyNamedOption(run, &o, "c:v", "h264"), 0);
    ASSERT_GE(ApplyNamedOption(run, &o, "codec:a", "aac"), 0);
    ASSERT_GE(ApplyNamedOption(run, &o, "f", "mp4"), 0);
    ASSERT_GE(ApplyNamedOption(run, &o, "f", "matroska"), 0); // replaces
    EXPECT_EQ(Strings(o.c), (std::vector<std::string>{"v=h264", "a=aac"}));
    EXPECT_STREQ(o.f, "matroska");
    ReleaseFileOptions(&o);
    // Release also resets the fields, which is what lets the second call below find nothing left
    // to free.
    EXPECT_EQ(o.c.count, 0);
    EXPECT_EQ(o.f, nullptr);
    ReleaseFileOptions(&o); // safe twice
}

TEST(FileOptions, OwnConversionVectors)
{
    {
        LogCapture log;
        OutputGroup out({"-acodec", "aac", "-strict", "-2", "-vf", "scale=480:-2", "-r", "25", "-vcodec", "h264",
                         "-profile:v", "main", "-pix_fmt", "yuv420p"});
        ASSERT_EQ(out.applied, 0);
        // Entries keep command line order even with other options between them: -acodec comes
        // first, so "a=aac" precedes "v=h264".
        EXPECT_EQ(Strings(out.o.c), (std::vector<std::string>{"a=aac", "v=h264"}));
        EXPECT_EQ(Strings(out.o.r), (std::vector<std::string>{"=25"}));
        EXPECT_EQ(Strings(out.o.filter), (std::vector<std::string>{"v=scale=480:-2"}));
        EXPECT_EQ(Strings(out.o.pix_fmt), (std::vector<std::string>{"=yuv420p"}));
        // Encoder options land in the codec dictionary with their specifier still in the key:
        // "profile:v" stays as written, and "strict", given without one, has none.
        EXPECT_EQ(DictGet(out.codec(), "profile:v"), "main");
        EXPECT_EQ(DictGet(out.codec(), "strict"), "-2");
        EXPECT_EQ(LogCapture::Text(), "");
    }
    {
        LogCapture log;
        OutputGroup out({"-acodec", "aac", "-strict", "-2", "-ac", "2", "-ar", "44100", "-ab", "96000"});
        ASSERT_EQ(out.applied, 0);
        EXPECT_EQ(Ints(out.o.ac), (std::vector<std::string>{"=2"}));
        EXPECT_EQ(Ints(out.o.ar), (std::vector<std::string>{"=44100"}));
        // Unlike -ac and -ar, which fill integer lists, -ab is rewritten to the key "b:a" and kept
        // as text in the codec dictionary.
        EXPECT_EQ(DictGet(out.codec(), "b:a"), "96000");
        EXPECT_EQ(LogCapture::Text(), "");
    }
}

// Runs one short command line per row through OutputGroup and compares the return value, the
// stored options and the log. A new alias or handler needs just another row.
TEST(FileOptions, HandlerRows)
{
    struct Row {
        std::vector<std::string> args;
        int applied;
        std::function<void(const OutputGroup &)> check;
        const char *message; // expected in the log (null: none)
    };
    // Rows that fail carry a null check. In the last row the norm prefix "pal-" is taken off
    // first, which is why the message names "xvcd" and not "pal-xvcd".
    const Row rows[] = {
        {{"-b", "1M"},
         0,
         [](const OutputGroup &f) { EXPECT_EQ(DictGet(f.codec(), "b:v"), "1M"); },
         "Please use -b:a or -b:v, -b is ambiguous\n"},
        {{"-b:a", "128k"}, 0, [](const OutputGroup &f) { EXPECT_EQ(DictGet(f.codec(), "b:a"), "128k"); }, nullptr},
        {{"-profile", "high"},
         0,
         [](const OutputGroup &f) { EXPECT_EQ(DictGet(f.codec(), "profile:v"), "high"); },
         "Please use -profile:a or -profile:v, -profile is ambiguous\n"},
        {{"-qscale", "3"},
         0,
         [](const OutputGroup &f) {
             // A failed ASSERT returns from the lambda, so it guards the indexing below it but
             // does not stop the row loop.
             ASSERT_EQ(f.o.q.count, 1);
             // Without a specifier the handler warns and falls back to video, hence "v".
             EXPECT_STREQ(f.o.q.values[0].specifier, "v");
             EXPECT_EQ(f.o.q.values[0].value.dbl, 3.0);
         },
         "Please use -q:a or -q:v, -qscale is ambiguous\n"},
        {{"-qscale:a", "2", "-aq", "4"},
         0,
         [](const OutputGroup &f) {
             // -qscale:a and -aq both append to q, so the second value is 4.0 at index 1.
             ASSERT_EQ(f.o.q.count, 2);
             EXPECT_STREQ(f.o.q.values[0].specifier, "a");
             EXPECT_EQ(f.o.q.values[1].value.dbl, 4.0);
         },
         nullptr},
        {{"-vtag", "avc1", "-absf", "aac_adtstoasc", "-af", "volume=2", "-vframes", "10"},
         0,
         [](const OutputGroup &f) {
             EXPECT_EQ(Strings(f.o.tag), (std::vector<std::string>{"v=avc1"}));
             EXPECT_EQ(Strings(f.o.bsf), (std::vector<std::string>{"a=aac_adtstoasc"}));
             EXPECT_EQ(Strings(f.o.filter), (std::vector<std::string>{"a=volume=2"}));
             ASSERT_EQ(f.o.frames.count, 1);
             EXPECT_EQ(f.o.frames.values[0].value.i64, 10);
         },
         nullptr},
        {{"-timecode", "01:00:00:00"},
         0,
         [](const OutputGroup &f) {
             // The timecode is stored twice: as metadata under specifier "g", where the value
             // itself is "key=value" text, and as gop_timecode for the encoder.
             EXPECT_EQ(Strings(f.o.metadata), (std::vector<std::string>{"g=timecode=01:00:00:00"}));
             EXPECT_EQ(DictGet(f.codec(), "gop_timecode"), "01:00:00:00");
         },
         nullptr},
        {{"-channel_layout:a", "stereo"},
         0,
         [](const OutputGroup &f) {
             // The name is turned into a channel mask: stereo is front left 1 plus front right 2,
             // so 3. The channel count also goes to ac under the same specifier.
             EXPECT_EQ(DictGet(f.codec(), "channel_layout:a"), "3");
             EXPECT_EQ(Ints(f.o.ac), (std::vector<std::string>{"a=2"}));
         },
         nullptr},
        {{"-channel_layout", "quad"},
         0,
         [](const OutputGroup &f) {
             // Quad sets bits 1, 2, 16 and 32, which add up to 51; four set bits give the 4
             // channels in ac.
             EXPECT_EQ(DictGet(f.codec(), "channel_layout"), "51");
             EXPECT_EQ(Ints(f.o.ac), (std::vector<std::string>{"=4"}));
         },
         nullptr},
        {{"-channel_layout", "nonsense"}, AVERROR(EINVAL), nullptr, "Unknown channel layout: nonsense\n"},
        {{"-streamid", "1:77", "-attach", "cover.png"},
         0,
         [](const OutputGroup &f) {
             // In "1:77" the index is 1, so the array grows to two entries and the skipped index 0
             // is filled with 0.
             ASSERT_EQ(f.o.stream_id_count, 2);
             EXPECT_EQ(f.o.stream_ids[0], 0);
             EXPECT_EQ(f.o.stream_ids[1], 77);
             ASSERT_EQ(f.o.attachment_count, 1);
             EXPECT_STREQ(f.o.attachments[0], "cover.png");
         },
         nullptr},
        {{"-timestamp", "2020-01-02T03:04:05Z"},
         0,
         [](const OutputGroup &f) {
             EXPECT_EQ(Strings(f.o.metadata), (std::vector<std::string>{"=creation_time=2020-01-02T03:04:05+0000"}));
         },
         "timestamp is deprecated, set the 'creation_time' metadata tag instead.\n"},
        {{"-target", "pal-xvcd"}, AVERROR(EINVAL), nullptr, "Unknown target: xvcd\n"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.args[0]);
        // Opened before OutputGroup so that messages from its constructor are caught.
        LogCapture log;
        OutputGroup out(row.args);
        ASSERT_EQ(out.split, 0);
        EXPECT_EQ(out.applied, row.applied);
        if (row.check) row.check(out);
        if (row.message) {
            // The message must appear exactly once; a row with a null message demands an empty log
            // instead.
            EXPECT_EQ(log.Count(row.message), 1) << LogCapture::Text();
        } else {
            EXPECT_EQ(LogCapture::Text(), "");
        }
    }
}

TEST(FileOptions, TargetPalDvdKeepsEarlierValues)
{
    {
        OutputGroup out({"-target", "pal-dvd"});
        ASSERT_EQ(out.applied, 0);
        // One -target fills size, rate, codecs, format and dictionaries together.
        EXPECT_EQ(Strings(out.o.s), (std::vector<std::string>{"=720x576"}));
        EXPECT_EQ(Strings(out.o.r), (std::vector<std::string>{"=25"}));
        EXPECT_EQ(Strings(out.o.c), (std::vector<std::string>{"v=mpeg2video", "a=ac3"}));
        EXPECT_STREQ(out.o.f, "dvd");
        EXPECT_EQ(DictGet(out.codec(), "b:v"), "6000000");
        EXPECT_EQ(DictGet(out.codec(), "g"), "15");
        // The mux rate is a muxer option, so it sits in the format dictionary, which codec() does
        // not reach.
        EXPECT_EQ(DictGet(out.o.group->format_dict.get(), "muxrate"), "10080000");
    }
    {
        OutputGroup out({"-b:v", "4M", "-target", "pal-dvd"});
        ASSERT_EQ(out.applied, 0);
        // The bit rate given before -target survives; the target's own 6000000 fills in just where
        // the key is still absent.
        EXPECT_EQ(DictGet(out.codec(), "b:v"), "4M");
    }
}

// With no "pal-" or "ntsc-" prefix, -target derives the norm from the frame rate of an opened
// input: 30000/1001 gives NTSC sizes and 25 gives PAL. If no rate decides it, the run ends with
// code 1.
TEST(FileOptions, TargetNormFromTheOpenedInputs)
{
    struct Row {
        AVRational rate; // {0, 0}: no input at all
        int exit_code;
        const char *size;
        const char *fps;
        const char *message;
    };
    const Row rows[] = {
        {{30000, 1001}, kNoExit, "352x240", "30000/1001", "Assuming NTSC for target.\n"},
        {{25, 1}, kNoExit, "352x288", "25", "Assuming PAL for target.\n"},
        {{0, 1}, 1, nullptr, nullptr, "Could not determine norm (PAL/NTSC/NTSC-Film) for target.\n"},
        {{0, 0}, 1, nullptr, nullptr, "or set a framerate with \"-r xxx\".\n"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.rate.num);
        EngineRunState run; // the inputs the norm is guessed from
        // A zero denominator is the row's mark for no input. {0, 1} differs from it: an input
        // exists, but its video stream has no usable rate.
        if (row.rate.den) {
            auto file = std::make_unique<InputFile>();
            file->demuxer.reset(avformat_alloc_context());
            AVStream *st = avformat_new_stream(file->demuxer.get(), nullptr);
            st->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
            st->r_frame_rate = row.rate;
            // The run record takes over the file, which in turn owns the demuxer and its stream.
            run.InputFiles.push_back(std::move(file));
        }
        LogCapture log;
        int code = ExitCodeOf([&] {
            // On the failing rows the constructor throws here, so the lines below do not run and
            // the null size and fps are not added to a string.
            OutputGroup out({"-target", "vcd"}, &run);
            ASSERT_EQ(out.applied, 0);
            EXPECT_EQ(Strings(out.o.s), (std::vector<std::string>{std::string("=") + row.size}));
            EXPECT_EQ(Strings(out.o.r), (std::vector<std::string>{std::string("=") + row.fps}));
            EXPECT_FLOAT_EQ(out.o.muxpreload, 0.44f);
        });
        EXPECT_EQ(code, row.exit_code);
        EXPECT_TRUE(log.Contains(row.message)) << LogCapture::Text();
    }
}

// Applies the row's values one after another to the same run. Names match in any letter case. Once
// a name has set the method, a later value that is not a name changes nothing: "cfr" then "2"
// stays 1, and "vfr" then "x" stays 2 without an error. A number outside the range ends the run
// and leaves -1.
TEST(GlobalHandlers, VideoSyncMethod)
{
    struct Row {
        std::vector<const char *> args;
        int method;
        int exit_code;
    };
    const Row rows[] = {
        {{"cfr", "2"}, 1, kNoExit}, {{"DROP"}, 255, kNoExit}, {{"passthrough"}, 0, kNoExit},
        {{"2"}, 2, kNoExit},        {{"3"}, -1, 1},           {{"vfr", "x"}, 2, kNoExit},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.args[0]);
        EngineRunState run;
        LogCapture log;
        int code = ExitCodeOf([&] {
            // Global options write to the run record, hence the null FileOptions. The return value
            // 1 says that the argument was consumed.
            for (const char *a : row.args) ASSERT_EQ(ApplyNamedOption(run, nullptr, "vsync", a), 1);
        });
        EXPECT_EQ(code, row.exit_code);
        EXPECT_EQ(run.Settings.VideoSyncMethod, row.method);
        if (code == 1) {
            EXPECT_TRUE(log.Contains("The value for vsync was 3 which is not within"));
        }
    }
}

TEST(GlobalHandlers, RemovedOption)
{
    EngineRunState run;
    LogCapture log;
    // Two messages result: the handler explains the removal, and the code that applies options
    // then reports the failed value.
    EXPECT_EQ(ApplyNamedOption(run, nullptr, "same_quant", "1"), AVERROR(EINVAL));
    EXPECT_TRUE(
        log.Contains("Option 'same_quant' was removed. If you are looking for an option to preserve the "
                     "quality (which is not what -same_quant was for), use -qscale 0"));
    EXPECT_TRUE(log.Contains("Failed to set value '1' for option 'same_quant': Invalid argument\n"))
        << LogCapture::Text();
}

TEST(GlobalHandlers, StatsFileAndComplexGraphs)
{
    EngineRunState run;
    ASSERT_EQ(ApplyNamedOption(run, nullptr, "vstats_file", "stats.log"), 1);
    EXPECT_STREQ(run.VideoStatsFileName.get(), "stats.log");
    // This option takes no argument, so 0 is returned; it replaces the name set above with one
    // built from the time of day.
    ASSERT_EQ(ApplyNamedOption(run, nullptr, "vstats", nullptr), 0);
    ASSERT_NE(run.VideoStatsFileName, nullptr);
    EXPECT_EQ(strncmp(run.VideoStatsFileName.get(), "vstats_", 7), 0);
    // The time itself is unpredictable, so prefix and length are compared: 7 + 6 + 4 = 17
    // characters.
    EXPECT_EQ(strlen(run.VideoStatsFileName.get()), strlen("vstats_HHMMSS.log"));

    ASSERT_EQ(ApplyNamedOption(run, nullptr, "filter_complex", "[0:v]scale=2:2[out]"), 1);
    ASSERT_EQ(ApplyNamedOption(run, nullptr, "lavfi", "anullsrc"), 1);
    ASSERT_EQ(run.FilterGraphs.size(), 2u);
    // Both spellings append to one list, and graph_index is the position in it.
    EXPECT_EQ(run.FilterGraphs[1]->graph_index, 1);
    EXPECT_EQ(run.FilterGraphs[0]->description, "[0:v]scale=2:2[out]");
    EXPECT_EQ(run.InputStreamsPossible, 1);

    LogCapture log;
    EXPECT_EQ(ApplyNamedOption(run, nullptr, "filter_complex_script", "/nonexistent/graph.txt"), AVERROR(EINVAL));
    EXPECT_TRUE(log.Contains("Error opening file /nonexistent/graph.txt.\n"));
    // A script that cannot be read must not leave a half-made graph behind.
    EXPECT_EQ(run.FilterGraphs.size(), 2u);
}

// Gives each test a preset folder of its own, named by process id and test name so that parallel
// runs do not collide.
class PresetFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir =
            std::filesystem::temp_directory_path() / ("velmora-presets-" + std::to_string(getpid()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir);
        setenv("VELMORA_DATADIR", dir.c_str(), 1);
        // This folder is not created, so presets in the real home of whoever runs the tests cannot
        // influence the result.
        setenv("HOME", (dir / "home").c_str(), 1);
    }
    void TearDown() override
    {
        unsetenv("VELMORA_DATADIR");
        std::filesystem::remove_all(dir);
    }
    void Write(const std::string &name, const std::string &text)
    {
        // Binary mode keeps "\r\n" as written, and the temporary stream closes at the end of the
        // statement, so the file is complete before it is read.
        std::ofstream(dir / name, std::ios::binary) << text;
    }
    std::filesystem::path dir;
};

// No x.preset exists, so the name is built from the audio codec: "aac" and "x" give aac-x.preset.
// Comment and blank lines are skipped, carriage returns are dropped, vcodec goes to the codec
// list, and the other keys enter the codec dictionary.
TEST_F(PresetFiles, FoundByCodecNameWithWindowsLineEnds)
{
    Write("aac-x.preset", "# comment\r\n\r\nb=96k\r\nvcodec=libx264\r\nvb=1M\r\n");
    for (const char *codec_option : {"-c:a", "-acodec"}) {
        SCOPED_TRACE(codec_option);
        LogCapture log;
        OutputGroup out({codec_option, "aac", "-apre", "x"});
        ASSERT_EQ(out.applied, 0) << LogCapture::Text();
        EXPECT_EQ(DictGet(out.codec(), "b"), "96k");
        EXPECT_EQ(DictGet(out.codec(), "vb"), "1M");
        EXPECT_EQ(Strings(out.o.c), (std::vector<std::string>{"a=aac", "v=libx264"}));
    }
}

TEST_F(PresetFiles, PlainNameBeforeCodecNameAndFilePresets)
{
    Write("x.preset", "g=7\n");
    Write("aac-x.preset", "g=9\n");
    Write("own.txt", "maxrate=2M");
    // For -apre the plain x.preset is found before aac-x.preset, so g is 7 and not 9. -fpre takes
    // a path instead of a name, and its file has no final line end.
    OutputGroup out({"-c:a", "aac", "-apre", "x", "-fpre", (dir / "own.txt").string()});
    ASSERT_EQ(out.applied, 0);
    EXPECT_EQ(DictGet(out.codec(), "g"), "7");
    EXPECT_EQ(DictGet(out.codec(), "maxrate"), "2M");
}

TEST_F(PresetFiles, FailuresEndTheRun)
{
    Write("bad-key.preset", "nosuchkey=1\n");
    Write("bad-syntax.preset", "justtext\n");
    struct Row {
        std::vector<std::string> args;
        std::string message;
    };
    // The lossless row needs no file, since the name alone brings the hint. bad-key parses as key
    // and value but the key is unknown, while bad-syntax has no "=" at all.
    const Row rows[] = {
        {{"-fpre", "/nonexistent/file"}, "File for preset '/nonexistent/file' not found\n"},
        {{"-vpre", "libx264-lossless_fast"}, "Please use -preset <speed> -qp 0\n"},
        {{"-vpre", "bad-key"},
         (dir / "bad-key.preset").string() +
             ": Invalid option or argument: 'nosuchkey=1', parsed as 'nosuchkey' = '1'\n"},
        {{"-vpre", "bad-syntax"}, (dir / "bad-syntax.preset").string() + ": Invalid syntax: 'justtext'\n"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.args[1]);
        LogCapture log;
        // The exception leaves the OutputGroup constructor, whose catch block does the cleanup,
        // and ExitCodeOf turns it into the code.
        EXPECT_EQ(ExitCodeOf([&] { OutputGroup out(row.args); }), 1);
        EXPECT_TRUE(log.Contains(row.message)) << LogCapture::Text();
    }
}
