// Help and information listings: headings, well-known rows (reference
// lines per library generation in tests/ref/avcodecNN/) and the topics of
// "-h"; the usage of a bare command line through the front door.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/devices.h"
#include "engine/info.h"
#include "engine/logging.h"
#include "engine/stages.h"

namespace {

// What a handler printed on standard output (help lines are logged, and
// the help installs the callback that sends the log there).
std::string HelpOutput(OptionHandler handler, const char *key, const char *arg)
{
    // Text already waiting in stdio's buffer goes to the real output first, so that it does not
    // turn up in the capture.
    std::fflush(stdout);
    testing::internal::CaptureStdout();
    // The handler gets a run state of its own for this one call and null for the file options, so
    // nothing carries over in the state from one listing to the next.
    EngineRunState run;
    const int ret = handler(run, nullptr, key, arg);
    std::fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    // This is an expectation, not an assertion: a failing handler marks the test, and the text is
    // still returned for the caller to compare. A test that wants an error has to call the handler
    // directly.
    EXPECT_EQ(ret, 0) << key;
    return out;
}

// A closing newline adds no empty entry at the end, but blank lines inside the text are kept: "\n
// configuration:\n" gives two entries, "" and the heading. The line counts and indices in the
// tests below rest on this.
std::vector<std::string> HelpLines(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The reference lines of a listing for this library generation; empty when
// this generation has no reference folder.
std::vector<std::string> HelpReferenceLines(const std::string &listing)
{
    // The folder follows the major version of the headers this test was compiled with, not that of
    // the library loaded at run time.
    const std::string path = std::string(VELMORA_SOURCE_DIR) + "/tests/ref/avcodec" +
                             std::to_string(LIBAVCODEC_VERSION_MAJOR) + "/" + listing + ".txt";
    // If the file cannot be opened, the first getline fails and the result is empty; a missing
    // file is therefore no error here.
    std::ifstream in(path);
    std::vector<std::string> lines;
    // Blank lines are dropped because the comparison is by prefix, and an empty prefix would match
    // whatever line comes first.
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(line);
    return lines;
}

// Searching backwards from position 0 can match at position 0 alone, which makes rfind a "starts
// with" test. A reference line may thus be just the stable beginning of a row.
bool HelpHasLineStartingWith(const std::vector<std::string> &lines, const std::string &prefix)
{
    for (const std::string &line : lines)
        if (line.rfind(prefix, 0) == 0) return true;
    return false;
}

// Each listing has to open with its header and contain a row for every reference line. Extra rows,
// longer rows and a different order pass, so a build with more components than the reference does
// not fail.
TEST(HelpListings, HeadersAndWellKnownRows)
{
    LoadDevices();
    struct Row {
        const char *name;
        OptionHandler handler;
        // The output must begin with this text, which may stop short of the full header, as it
        // does for the decoders.
        const char *header;
    };
    const Row rows[] = {
        {"formats", ShowFormats, "File formats:\n D. = Demuxing supported\n .E = Muxing supported\n --\n"},
        {"codecs", ShowCodecs,
         "Codecs:\n D..... = Decoding supported\n .E.... = Encoding supported\n ..V... = Video codec\n"
         " ..A... = Audio codec\n ..S... = Subtitle codec\n ...I.. = Intra frame-only codec\n"
         " ....L. = Lossy compression\n .....S = Lossless compression\n -------\n"},
        {"encoders", ShowEncoders,
         "Encoders:\n V..... = Video\n A..... = Audio\n S..... = Subtitle\n .F.... = Frame-level multithreading\n"
         " ..S... = Slice-level multithreading\n ...X.. = Codec is experimental\n ....B. = Supports draw_horiz_band\n"
         " .....D = Supports direct rendering method 1\n ------\n"},
        {"decoders", ShowDecoders, "Decoders:\n V..... = Video\n"},
        {"bsfs", ShowBitstreamFilters, "Bitstream filters:\n"},
        {"protocols", ShowProtocols, "Supported file protocols:\nInput:\n"},
        {"filters", ShowFilters,
         "Filters:\n  T.. = Timeline support\n  .S. = Slice threading\n  ..C = Command support\n"
         "  A = Audio input/output\n  V = Video input/output\n  N = Dynamic number and/or type of input/output\n"
         "  | = Source or sink filter\n"},
        {"pix_fmts", ShowPixelFormats,
         "Pixel formats:\nI.... = Supported Input  format for conversion\n"
         ".O... = Supported Output format for conversion\n..H.. = Hardware accelerated format\n"
         "...P. = Paletted format\n....B = Bitstream format\nFLAGS NAME            NB_COMPONENTS BITS_PER_PIXEL\n"
         "-----\n"},
        {"layouts", ShowLayouts, "Individual channels:\nNAME           DESCRIPTION\nFL             front left\n"},
        {"colors", ShowColors, "name                             #RRGGBB\n"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // The name serves twice: as the option key passed to the handler and as the reference
        // file's name.
        const std::string out = HelpOutput(row.handler, row.name, nullptr);
        EXPECT_EQ(out.rfind(row.header, 0), 0u) << out.substr(0, 400);
        const std::vector<std::string> lines = HelpLines(out);
        const std::vector<std::string> reference = HelpReferenceLines(row.name);
        for (const std::string &expected : reference) EXPECT_TRUE(HelpHasLineStartingWith(lines, expected)) << expected;
    }
    // The skip comes after the loop, so the headers have been checked even without a reference
    // folder, and a failure recorded there still fails the test. The encoders' file stands for the
    // whole folder.
    if (HelpReferenceLines("encoders").empty())
        GTEST_SKIP() << "no reference lines for libavcodec " << LIBAVCODEC_VERSION_MAJOR;
}

TEST(HelpListings, FormatsAreSortedAndUnique)
{
    const std::vector<std::string> lines = HelpLines(HelpOutput(ShowFormats, "formats", nullptr));
    // The header takes four lines (title, two legend lines, the dashes), so rows begin at index 4;
    // at least one row is required.
    ASSERT_GT(lines.size(), 4u);
    std::string last;
    for (size_t i = 4; i < lines.size(); i++) {
        // The name starts in column 4, after the flags, and ends before the next space. In " DE
        // wav   ..." that space is at 7, so 7 - 4 = 3 characters are taken. Without a space the
        // count is huge and substr stops at the line's end.
        const std::string name = lines[i].substr(4, lines[i].find(' ', 4) - 4);
        // Strictly less, so a name listed twice in a row fails as well as one out of order. The
        // comparison is by bytes.
        EXPECT_LT(last, name) << lines[i];
        last = name;
    }
}

TEST(HelpListings, EveryDeviceIsADevice)
{
    LoadDevices();
    const std::vector<std::string> lines = HelpLines(HelpOutput(ShowDevices, "devices", nullptr));
    // Four header lines are enough: a build without devices passes with no rows to check.
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0], "Devices:");
    for (size_t i = 4; i < lines.size(); i++) {
        SCOPED_TRACE(lines[i]);
        const std::string name = lines[i].substr(4, lines[i].find(' ', 4) - 4);
        const AVInputFormat *in = av_find_input_format(name.c_str());
        const AVOutputFormat *out = av_guess_format(name.c_str(), nullptr, nullptr);
        // A name may belong to an input, an output or both; the input is preferred. The class
        // stays null when neither is found or the one found has no private class, and the
        // assertion then stops the test before the pointer is used.
        const AVClass *c = in ? in->priv_class : out ? out->priv_class : nullptr;
        ASSERT_NE(c, nullptr);
        // The device categories are consecutive values of the enumeration, from video output to
        // input, so the two bounds cover them.
        EXPECT_GE(int(c->category), int(AV_CLASS_CATEGORY_DEVICE_VIDEO_OUTPUT));
        EXPECT_LE(int(c->category), int(AV_CLASS_CATEGORY_DEVICE_INPUT));
    }
}

TEST(HelpListings, SampleFormatsCoverTheLibrarysCount)
{
    const std::vector<std::string> lines = HelpLines(HelpOutput(ShowSampleFormats, "sample_fmts", nullptr));
    // One heading and one row per format. This has to be an assertion, because the loop indexes
    // lines[i + 1] without checking.
    ASSERT_EQ(lines.size(), size_t(AV_SAMPLE_FMT_NB) + 1);
    EXPECT_EQ(lines[0].rfind("name", 0), 0u);
    for (int i = 0; i < AV_SAMPLE_FMT_NB; i++) {
        SCOPED_TRACE(i);
        // Row i + 1 must describe format i, in the order of the enumeration. The added space keeps
        // "s16" from being satisfied by a row for "s16p".
        EXPECT_EQ(lines[i + 1].rfind(std::string(av_get_sample_fmt_name(AVSampleFormat(i))) + " ", 0), 0u)
            << lines[i + 1];
    }
}

TEST(HelpListings, FixedTexts)
{
    // The whole text is compared, so a build that lists an acceleration method fails here.
    EXPECT_EQ(HelpOutput(ShowHwAccels, "hwaccels", nullptr), "Hardware acceleration methods:\n\n");
    const std::string licence = HelpOutput(ShowLicence, "L", nullptr);
    EXPECT_EQ(licence.rfind("velmora-engine is free software;", 0), 0u) << licence;
    EXPECT_NE(licence.find("License along with velmora-engine;"), std::string::npos) << licence;
}

TEST(HelpListings, DeviceSourcesAndSinksArguments)
{
    LoadDevices();
    // A device name that matches nothing lists nothing; options that do not
    // parse are the handler's error.
    EXPECT_EQ(HelpOutput(ShowSources, "sources", "no-such-device"), "");
    EXPECT_EQ(HelpOutput(ShowSinks, "sinks", "no-such-device"), "");
    EngineRunState run;
    // Called directly, since HelpOutput expects a return of 0 and this call has to return a
    // negative error.
    EXPECT_LT(ShowSources(run, nullptr, "sources", "no-such-device,novalue"), 0);
}

TEST(HelpVersion, VersionLinesComeFromTheLibraries)
{
    const std::vector<std::string> lines = HelpLines(HelpOutput(ShowVersion, "version", nullptr));
    // The exact count fixes the positions used below: libavcodec at index 4 and libswresample at
    // index 9, the last.
    ASSERT_EQ(lines.size(), 10u);
    EXPECT_EQ(lines[0],
              std::string("velmora-engine version ") + VELMORA_VERSION + " Copyright (c) the Velmora developers");
    EXPECT_EQ(lines[1].rfind("built with gcc ", 0), 0u);
    EXPECT_EQ(lines[2], std::string("configuration: ") + avutil_configuration());
    char expected[80];
    // The version is packed as major, minor and micro, with eight bits for each of the lower two:
    // 0x010203 is 1.2.3. The left triple of the expected line comes from the headers, the right
    // one from the library in use.
    const unsigned v = avcodec_version();
    std::snprintf(expected, sizeof expected, "libavcodec     %2u.%3u.%3u / %2u.%3u.%3u", LIBAVCODEC_VERSION_MAJOR,
                  LIBAVCODEC_VERSION_MINOR, LIBAVCODEC_VERSION_MICRO, v >> 16, (v >> 8) & 0xFF, v & 0xFF);
    EXPECT_EQ(lines[4], expected);
    EXPECT_EQ(lines[9].rfind("libswresample ", 0), 0u);
}

TEST(HelpVersion, BuildConfigurationOneSwitchPerLine)
{
    const std::vector<std::string> lines = HelpLines(HelpOutput(ShowBuildConfiguration, "buildconf", nullptr));
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "");
    EXPECT_EQ(lines[1], "  configuration:");
    std::string joined;
    for (size_t i = 2; i < lines.size(); i++) {
        EXPECT_EQ(lines[i].rfind("    ", 0), 0u) << lines[i];
        // The search starts at 4 because the indent's last space and the switch's own dashes
        // already form " --" at position 3. A hit from there on means two switches share a line.
        EXPECT_EQ(lines[i].find(" --", 4), std::string::npos) << lines[i];
        // Taking off the indent and joining with single spaces must give back the library's string
        // exactly, so a switch lost, changed or moved by the splitting shows up.
        joined += (i > 2 ? " " : "") + lines[i].substr(4);
    }
    EXPECT_EQ(joined, avutil_configuration());
}

TEST(HelpTopics, TopicsPrintTheirBlocks)
{
    struct Row {
        const char *topic;
        // These may stand anywhere in the output and in any order; where one text must directly
        // follow another, the two are a single string.
        std::vector<std::string> present;
        // Texts that would show that a block of another topic was printed too.
        std::vector<std::string> absent;
    };
    const std::string usage =
        "Audio and video conversion engine\n"
        "usage: velmora-engine [options] [[infile options] -i infile]... "
        "{[outfile options] outfile}...\n\n";
    const std::string getting_help = "Getting help:\n    -h      -- print basic options\n";
    const Row rows[] = {
        {nullptr,
         {usage, getting_help, "See man velmora-engine for detailed description of the options.\n",
          "Print help / information / capabilities:\n-L ",
          "\nGlobal options (affect whole program instead of just one file:\n", "\nPer-file main options:\n",
          "\nVideo options:\n", "\nAudio options:\n"},
         {"Advanced global options:", "Advanced Video options:", "AVCodecContext AVOptions:", "Unknown help option"}},
        {"long",
         {usage, "\nAdvanced global options:\n", "\nAdvanced per-file options:\n", "\nAdvanced Video options:\n",
          "\nAdvanced Audio options:\n"},
         {"AVCodecContext AVOptions:"}},
        {"xyz", {"Unknown help option 'xyz'.\n" + usage, getting_help}, {"Advanced global options:"}},
        {"decoder", {"No codec name specified.\n"}, {"usage:"}},
        {"encoder=aac",
         {"Encoder aac [AAC (Advanced Audio Coding)]:\n", "    Supported sample formats: fltp\n"},
         {"usage:"}},
        {"decoder=h264",
         {"Decoder h264 [H.264 / AVC / MPEG-4 AVC / MPEG-4 part 10]:\n    Threading capabilities: "},
         {}},
        {"encoder=no-such-codec", {"Codec 'no-such-codec' is not recognized by the media libraries.\n"}, {"usage:"}},
        {"encoder=012v", {"Codec '012v' is known to the media libraries, but no encoders for it are available."}, {}},
        {"muxer=mp4",
         {"Muxer mp4 [MP4 (MPEG-4 Part 14)]:\n    Common extensions: mp4.\n    Mime type: video/mp4.\n",
          "    Default audio codec: aac.\n"},
         {}},
        {"demuxer=wav", {"Demuxer wav [WAV / WAVE (Waveform Audio)]:\n"}, {"Mime type"}},
        {"muxer=no-such-format", {"Unknown format 'no-such-format'.\n"}, {}},
        {"filter=scale",
         {"Filter scale\n  Scale the input video size and/or convert the image format.\n    Inputs:\n"
          "       #0: default (video)\n    Outputs:\n       #0: default (video)\n"},
         {}},
        {"filter=abuffersink", {"    Outputs:\n        none (sink filter)\n"}, {}},
        {"filter=amix", {"    Inputs:\n        dynamic (depending on the options)\n"}, {}},
        {"filter=acrusher", {"This filter has support for timeline through the 'enable' option.\n"}, {}},
        {"filter", {"No filter name specified.\n"}, {}},
        {"filter=no-such-filter", {"Unknown filter 'no-such-filter'.\n"}, {}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.topic ? row.topic : "(none)");
        // Unknown topics, codecs, formats and filters go through here as well, so they too must
        // return 0 and report the problem in their text.
        const std::string out = HelpOutput(ShowHelp, "h", row.topic);
        for (const std::string &text : row.present)
            EXPECT_NE(out.find(text), std::string::npos) << text << "\n---\n" << out.substr(0, 2000);
        for (const std::string &text : row.absent) EXPECT_EQ(out.find(text), std::string::npos) << text;
    }
}

TEST(HelpTopics, FullHelpAddsTheLibrariesOptions)
{
    const std::string out = HelpOutput(ShowHelp, "h", "full");
    for (const char *text : {"\nAdvanced global options:\n", "AVCodecContext AVOptions:", "AVFormatContext AVOptions:",
                             "SWScaler AVOptions:", "SWResampler AVOptions:", "AVFilter AVOptions:"})
        EXPECT_NE(out.find(text), std::string::npos) << text;
}

TEST(HelpTopics, SectionWithoutRowsPrintsOnlyItsBlankLine)
{
    EXPECT_EQ(HelpOutput(
                  [](EngineRunState &, FileOptions *, const char *, const char *) {
                      // ShowHelp is bypassed here, so the callback that sends the log to standard
                      // output has to be installed by hand for the capture to see the line.
                      av_log_set_callback(StdoutLogCallback);
                      // OPTF_VIDEO is in both masks, and the expected output is a lone newline:
                      // the heading is left out along with the rows.
                      ShowHelpOptions("Nothing here:", OPTF_VIDEO | OPTF_AUDIO, OPTF_VIDEO, 0);
                      return 0;
                  },
                  "h", nullptr),
              "\n");
}

// Runs the engine's front door and returns its exit status and output.
int HelpRunEngine(const std::string &arguments, std::string &output)
{
    // The arguments are appended as they are and split by the shell, so they must begin with a
    // space. The pipe carries standard output alone, hence the redirection that adds the error
    // output.
    const std::string command = std::string(VELMORA_BIN_DIR) + "/velmora-engine" + arguments + " 2>&1";
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe) return -1;
    char buffer[4096];
    output.clear();
    // Reading goes on until the end of the output before the pipe is closed, so that the engine is
    // not cut off while it still has text to write.
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
    const int status = pclose(pipe);
    // pclose gives a wait status, not the exit code, so the code has to be extracted. A process
    // that did not end by exiting yields -1, the same as a pipe that could not be opened.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(HelpFrontDoor, BareCommandLineShowsUsage)
{
    std::string out;
    // With no input or output named, the usage is shown but the run counts as failed: exit status
    // 1, where the information options below give 0.
    EXPECT_EQ(HelpRunEngine(" -hide_banner", out), 1);
    EXPECT_EQ(out.rfind("Audio and video conversion engine\nusage: velmora-engine [options]", 0), 0u) << out;
    // The page the hint names is the engine's own, as the usage line above it.
    EXPECT_NE(out.find("\nUse -h to get full help or, even better, run 'man velmora-engine'\n"), std::string::npos)
        << out;
}

TEST(HelpFrontDoor, InformationOptionsExitWithZero)
{
    struct Row {
        const char *arguments;
        const char *expected_start;
    };
    // The version row goes without -hide_banner, so its own line has to come first even then.
    const Row rows[] = {
        {" -hide_banner -h", "Audio and video conversion engine\n"},
        {" -version", "velmora-engine version "},
        {" -hide_banner -encoders", "Encoders:\n"},
        {" -hide_banner -sample_fmts", "name   depth\n"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.arguments);
        std::string out;
        EXPECT_EQ(HelpRunEngine(row.arguments, out), 0);
        EXPECT_EQ(out.rfind(row.expected_start, 0), 0u) << out.substr(0, 300);
    }
}

} // namespace
