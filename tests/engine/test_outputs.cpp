// Opening output files: which input streams feed which output streams (and
// how), -map and its errors, the limits of an output, attachments and the
// overwrite check.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "open_files.h"

using media::MediaPath;
using open_files::OpenRun;
using open_files::TempFolder;

namespace {

// -i for every input, then the options, then the output.
std::vector<std::string> Command(const std::vector<std::string> &inputs, std::vector<std::string> options,
                                 const std::string &out)
{
    // Builds the argument list the way the command line is parsed: an option applies to the next
    // file named after it. Input names go through MediaPath, but the output is passed on as given,
    // so callers must hand in a full path.
    std::vector<std::string> args;
    for (const std::string &in : inputs) {
        args.push_back("-i");
        args.push_back(MediaPath(in));
    }
    // Must stay between the last input and the output. Placed before an -i, the same options would
    // be taken as input options, and "-ss" or "-to" would then limit the reading instead of the
    // output.
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(out);
    return args;
}

// Stops at the first name that RequireMedia turns down; an empty list passes. Callers wrap it in
// ASSERT_TRUE so that the test ends before a run is started on a file that is not there.
bool HaveMedia(const std::vector<std::string> &names)
{
    for (const std::string &name : names)
        if (!media::RequireMedia(name)) return false;
    return true;
}

// Opens one input per row through the ready-made video or audio command and compares the resulting
// streams as text. In a layout, "v<0:1=libx264" means a video output stream fed by stream 1 of
// input file 0 and encoded with libx264; "=copy" in later tests stands for a stream passed on
// without encoding. Entries follow the order of the output streams.
TEST(OpenOutput, ProgramVectorsOnEveryKindOfInput)
{
    struct Row {
        const char *input;
        bool video_vector;
        const char *layout;
    };
    const Row rows[] = {
        {media::kVideoAudioMp4, true, "v<0:0=libx264 a<0:1=aac"},
        {media::kVideoAudioMkv, true, "v<0:0=libx264 a<0:1=aac"},
        {media::kVideoOnlyMp4, true, "v<0:0=libx264"},
        {media::kAudio51M4a, false, "a<0:0=aac"},
        {media::kAudioWav, false, "a<0:0=aac"},
        // The cover is a video stream like any other for these muxers: it
        // scores 1, so it is taken when nothing better exists.
        {media::kAudioCoverMp3, false, "v<0:1=libx264 a<0:0=aac"},
        // Stereo beats mono; the M4A muxer takes no subtitles.
        {media::kTwoAudioSubsMkv, false, "a<0:0=aac"},
        // The MP4 muxer names no default subtitle codec: none are taken.
        {media::kTwoAudioSubsMkv, true, "a<0:0=aac"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.input) + (row.video_vector ? " video" : " audio"));
        ASSERT_TRUE(media::RequireMedia(row.input));
        // A new folder for each row, so no output left by an earlier row can trigger the overwrite
        // check.
        TempFolder dir;
        const std::string in = MediaPath(row.input);
        OpenRun run(row.video_vector ? open_files::VideoVector(in, dir / "out.mp4")
                                     : open_files::AudioVector(in, dir / "out.m4a"));
        ASSERT_TRUE(run.Opened()) << run.log;
        EXPECT_EQ(run.Layout(), row.layout);
        ASSERT_EQ(run.OutputFiles.size(), 1u);
        const OutputFile &file = *run.OutputFiles[0];
        // With no limit options given, the three limits keep their "unset" values: the largest
        // integer for duration and size, and AV_NOPTS_VALUE for a start time that was never set.
        EXPECT_EQ(file.duration_limit, INT64_MAX);
        EXPECT_EQ(file.output_start, AV_NOPTS_VALUE);
        EXPECT_EQ(file.size_limit, UINT64_MAX);
        // libavformat counts this delay in microseconds, so 700000 is 0.7 seconds.
        EXPECT_EQ(file.muxer->max_delay, 700000);
        // The muxer libavformat picks for .m4a is registered under the name "ipod".
        EXPECT_STREQ(file.muxer->oformat->name, row.video_vector ? "mp4" : "ipod");
        // The output is open for writing, nothing more.
        EXPECT_NE(file.muxer->pb, nullptr);
        for (const auto &ost : run.OutputStreams) {
            EXPECT_EQ(ost->needs_encoding, 1);
            // source_stream indexes the flat list of streams of all inputs. The lookup is valid
            // here because these outputs all come from an input; an attachment has -1 instead.
            const InputStream &ist = *run.InputStreams[ost->source_stream];
            EXPECT_EQ(ist.discarded, 0);
            // decode_for is a set of flags, so only the encoder bit is tested and other reasons to
            // decode may be set as well.
            EXPECT_TRUE(ist.decode_for & DECODE_FOR_ENCODER);
        }
    }
}

// Video and audio are chosen separately across all inputs, so one output can draw on two files.
// The first two rows swap the inputs: the video follows the 854x480 file from 1:0 to 0:0, while
// the audio follows the other file from 0:1 to 1:1. In the Matroska row the same file is given
// twice, and both audio and subtitle come from the first copy.
TEST(OpenOutput, AutomaticSelectionPrefersSizeThenChannelsThenTheEarliest)
{
    struct Row {
        std::vector<std::string> inputs;
        const char *out;
        const char *layout;
        // The default lets rows without extra options leave the last field out.
        std::vector<std::string> options = {};
    };
    const Row rows[] = {
        {{media::kVideoAudioMp4, media::kSize854x480}, "out.mp4", "v<1:0=libx264 a<0:1=aac"},
        {{media::kSize854x480, media::kVideoAudioMp4}, "out.mp4", "v<0:0=libx264 a<1:1=aac"},
        // Ties go to the first.
        {{media::kVideoAudioMp4, media::kVideoAudioMkv}, "out.mp4", "v<0:0=libx264 a<0:1=aac"},
        {{media::kAudioWav, media::kAudioMp3}, "out.m4a", "a<0:0=aac"},
        {{media::kAudioMp3, media::kAudioWav}, "out.m4a", "a<0:0=aac"},
        {{media::kAudioWav, media::kAudio51M4a}, "out.m4a", "a<1:0=aac"},
        // A real video stream beats a cover of any size.
        {{media::kAudioCoverMp3, media::kVideoOnlyMp4}, "out.mp4", "v<1:0=libx264 a<0:0=aac"},
        // A muxer that takes video only as attached pictures gets the cover.
        {{media::kVideoOnlyMp4, media::kAudioCoverMp3}, "out.mp3", "v<1:1=png a<1:0=copy", {"-c:a", "copy"}},
        // Matroska takes the first text subtitle (as ASS, encoder "ssa"), and only that one.
        {{media::kTwoAudioSubsMkv, media::kTwoAudioSubsMkv}, "out.mkv", "a<0:0=copy s<0:2=ssa", {"-c:a", "copy"}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.layout);
        ASSERT_TRUE(HaveMedia(row.inputs));
        TempFolder dir;
        OpenRun run(Command(row.inputs, row.options, dir / row.out));
        ASSERT_TRUE(run.Opened()) << run.log;
        EXPECT_EQ(run.Layout(), row.layout);
    }
}

// A -map replaces the automatic choice, and output streams follow the order of the maps: "0:a"
// before "0:v" puts audio first. A map starting with "-" takes streams away again, and -an or -sn
// also filters what was mapped. With "-map 0 -sn" both audio tracks of the subtitle file remain,
// where the automatic choice takes only one.
TEST(OpenOutput, MapsAndDisabledKinds)
{
    ASSERT_TRUE(HaveMedia({media::kVideoAudioMp4, media::kTwoAudioSubsMkv}));
    struct Row {
        const char *input;
        std::vector<std::string> options;
        const char *layout;
    };
    const Row rows[] = {
        {media::kVideoAudioMp4, {"-map", "0"}, "v<0:0=libx264 a<0:1=aac"},
        {media::kVideoAudioMp4, {"-map", "0", "-map", "-0:a"}, "v<0:0=libx264"},
        {media::kVideoAudioMp4, {"-map", "0:a", "-map", "0:v"}, "a<0:1=aac v<0:0=libx264"},
        {media::kVideoAudioMp4, {"-map", "0:v", "-map", "0:s?"}, "v<0:0=libx264"},
        {media::kVideoAudioMp4, {"-map", "0", "-c", "copy"}, "v<0:0=copy a<0:1=copy"},
        {media::kVideoAudioMp4, {"-map", "0", "-an"}, "v<0:0=libx264"},
        {media::kVideoAudioMp4, {"-an"}, "v<0:0=libx264"},
        {media::kVideoAudioMp4, {"-vn"}, "a<0:1=aac"},
        {media::kTwoAudioSubsMkv, {"-map", "0:a:1"}, "a<0:1=aac"},
        {media::kTwoAudioSubsMkv, {"-map", "0:m:language:fra"}, "a<0:1=aac"},
        {media::kTwoAudioSubsMkv, {"-sn"}, "a<0:0=aac"},
        {media::kTwoAudioSubsMkv, {"-map", "0", "-sn", "-c:a", "aac"}, "a<0:0=aac a<0:1=aac"},
    };
    for (const Row &row : rows) {
        // The joined options serve twice: as the trace for a failing row and, below, to find the
        // row with the optional map.
        std::string name;
        for (const std::string &o : row.options) name += o + " ";
        SCOPED_TRACE(name);
        TempFolder dir;
        OpenRun run(Command({row.input}, row.options, dir / "out.mp4"));
        ASSERT_TRUE(run.Opened()) << run.log;
        EXPECT_EQ(run.Layout(), row.layout);
        // The trailing "?" turns a map without matches into a log message. The same map without it
        // ends the run, as the failure rows further down show.
        if (name.find("s?") != std::string::npos) {
            EXPECT_TRUE(run.Logged("Stream map '0:s?' matches no streams; ignoring.")) << run.log;
        }
        // Copied streams are read but not decoded.
        for (const auto &ost : run.OutputStreams) {
            const InputStream &ist = *run.InputStreams[ost->source_stream];
            // Holds as a strict either-or because no row feeds one input stream to both a copied
            // and an encoded output; such a stream would be decoded despite the copy.
            EXPECT_EQ(ist.decode_for != 0, !ost->stream_copy);
        }
    }
}

// The part of a map after the comma names the stream to synchronise with; without it a stream is
// its own reference. The input is opened twice so that the two files have separate stream objects
// whose addresses can be compared.
TEST(OpenOutput, SyncStreamOfAMap)
{
    ASSERT_TRUE(HaveMedia({media::kVideoAudioMp4}));
    TempFolder dir;
    OpenRun run(
        Command({media::kVideoAudioMp4, media::kVideoAudioMp4}, {"-map", "0:a,1:v", "-map", "1:v"}, dir / "out.mp4"));
    ASSERT_TRUE(run.Opened()) << run.log;
    ASSERT_EQ(run.OutputStreams.size(), 2u);
    // File 0 holds two streams, at indexes 0 and 1 of the flat list, so stream 0 of file 1 sits at
    // index 2.
    EXPECT_EQ(run.OutputStreams[0]->sync_input, run.InputStreams[2].get()); // file 1, stream 0
    EXPECT_EQ(run.OutputStreams[1]->sync_input, run.InputStreams[2].get()); // itself
}

// Each row must end the run with result 1 and its message in the log. Equal times for -ss and -to
// are refused like reversed ones, since nothing would be left to write. A -map_channel value reads
// file.stream.channel, counted from zero: 0.1.2 asks for a third channel of a stream whose last
// one is 0.1.1, and 0.0.0 points at the video stream.
TEST(OpenOutput, FailuresEndTheRunWithoutCreatingTheFile)
{
    ASSERT_TRUE(HaveMedia({media::kVideoAudioMp4}));
    struct Row {
        std::vector<std::string> options;
        const char *out;
        std::string message;
    };
    const Row rows[] = {
        {{"-map", "0:s"}, "out.mp4", "Stream map '0:s' matches no streams.\nTo ignore this, add a trailing '?'"},
        {{"-map", "1"}, "out.mp4", "Invalid input file index: 1."},
        {{"-map", "0:a,3:v"}, "out.mp4", "Invalid sync file index: 3."},
        {{"-map", "0:a,0:s"}, "out.mp4", "Sync stream specification in map 0:a,0:s does not match any streams."},
        {{"-map", "[out]"}, "out.mp4", "Output with label 'out' does not exist in any defined filter graph"},
        {{"-vn", "-an", "-sn", "-dn"}, "out.mp4", "Output file #0 does not contain any stream"},
        {{"-c:v", "nosuchencoder"}, "out.mp4", "Unknown encoder 'nosuchencoder'"},
        {{"-c:a", "h264"}, "out.mp4", "Invalid encoder type 'h264'"},
        {{"-ss", "30", "-to", "20"}, "out.mp4", "-to value smaller than -ss; aborting."},
        {{"-ss", "20", "-to", "20"}, "out.mp4", "-to value smaller than -ss; aborting."},
        {{"-map_channel", "0.1.2"}, "out.mp4", "mapchan: invalid audio channel #0.1.2"},
        {{"-map_channel", "0.0.0"}, "out.mp4", "mapchan: stream #0.0 is not an audio stream."},
        {{"-map_channel", "1.1.0"}, "out.mp4", "mapchan: invalid input file index: 1"},
        {{"-map_channel", "0.5.0"}, "out.mp4", "mapchan: invalid input file stream index #0.5"},
        {{"-map_channel", "zero"}, "out.mp4", "Syntax error, mapchan usage"},
        {{"-f", "nosuchmuxer"}, "out.mp4", "Requested output format 'nosuchmuxer' is not a suitable output format"},
        {{}, "out.nosuchextension", "Unable to find a suitable output format"},
        {{"-attach", "/nonexistent/font.ttf"}, "out.mkv", "Could not open attachment file /nonexistent/font.ttf."},
        // A decoding-only codec option given for an output.
        {{"-skip_frame", "nokey"}, "out.mp4", "is not an encoding option."},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.message);
        TempFolder dir;
        OpenRun run(Command({media::kVideoAudioMp4}, row.options, dir / row.out));
        EXPECT_TRUE(run.ended);
        EXPECT_EQ(run.result, 1);
        EXPECT_TRUE(run.Logged(row.message)) << run.log;
        // The folder started empty, so a file here could only come from this run. The errors must
        // therefore be found before the output is opened for writing.
        EXPECT_FALSE(std::filesystem::exists(dir / row.out));
    }
}

// Limits are stored in microseconds, and an end time is turned into a duration: "-ss 1 -to 3"
// gives 3 - 1 = 2 seconds, or 2000000, with the start kept as 1000000. When -t and -to are both
// given, -t wins, so the first row yields 10000000 and not 20000000.
TEST(OpenOutput, TimeAndSizeLimits)
{
    ASSERT_TRUE(HaveMedia({media::kVideoAudioMp4}));
    struct Row {
        std::vector<std::string> options;
        int64_t duration_limit;
        int64_t output_start;
        uint64_t size_limit;
        bool warned; // "-t and -to cannot be used together"
    };
    const Row rows[] = {
        {{"-t", "10", "-to", "20"}, 10000000, AV_NOPTS_VALUE, UINT64_MAX, true},
        {{"-to", "2"}, 2000000, AV_NOPTS_VALUE, UINT64_MAX, false},
        {{"-ss", "1", "-to", "3"}, 2000000, 1000000, UINT64_MAX, false},
        {{"-t", "1.5", "-fs", "100000"}, 1500000, AV_NOPTS_VALUE, 100000, false},
    };
    for (const Row &row : rows) {
        // Reads two options without a check, so a row needs at least two entries.
        SCOPED_TRACE(row.options[0] + " " + row.options[1]);
        TempFolder dir;
        OpenRun run(Command({media::kVideoAudioMp4}, row.options, dir / "out.mp4"));
        ASSERT_TRUE(run.Opened()) << run.log;
        const OutputFile &file = *run.OutputFiles[0];
        EXPECT_EQ(file.duration_limit, row.duration_limit);
        EXPECT_EQ(file.output_start, row.output_start);
        EXPECT_EQ(file.size_limit, row.size_limit);
        // The limit is also handed to the muxer context, in the same unit.
        EXPECT_EQ(file.muxer->duration, row.duration_limit);
        // Compares in both directions: the warning must appear in the first row and stay out of
        // the others.
        EXPECT_EQ(run.Logged("-t and -to cannot be used together; using -t."), row.warned);
    }
}

// An option that no stream takes up is only reported; the output still opens. The message is
// checked in two pieces, leaving the text between them uncompared.
TEST(OpenOutput, UnusedEncoderOptionIsReported)
{
    ASSERT_TRUE(HaveMedia({media::kAudioWav}));
    TempFolder dir;
    // A video option for an output without video.
    OpenRun run(Command({media::kAudioWav}, {"-g", "50"}, dir / "out.m4a"));
    ASSERT_TRUE(run.Opened()) << run.log;
    EXPECT_TRUE(run.Logged("Codec AVOption g (set the group of picture (GOP) size) specified for output file #0"))
        << run.log;
    EXPECT_TRUE(run.Logged("has not been used for any stream")) << run.log;
}

// The entries are collected in command line order: "0.1.1" adds channel 1 of the audio stream, and
// "-1" adds a silent channel, stored as -1. Dropping the video with -vn leaves the audio as the
// only output stream, at index 0.
TEST(OpenOutput, ChannelMapEntriesReachTheStream)
{
    ASSERT_TRUE(HaveMedia({media::kVideoAudioMp4}));
    TempFolder dir;
    OpenRun run(
        Command({media::kVideoAudioMp4}, {"-map_channel", "0.1.1", "-map_channel", "-1", "-vn"}, dir / "out.m4a"));
    ASSERT_TRUE(run.Opened()) << run.log;
    ASSERT_EQ(run.OutputStreams.size(), 1u);
    EXPECT_EQ(run.OutputStreams[0]->channel_map, (std::vector<int32_t>{1, -1}));
}

TEST(OpenOutput, AttachmentBecomesACopiedStreamNamedAfterTheFile)
{
    ASSERT_TRUE(HaveMedia({media::kVideoAudioMp4}));
    TempFolder dir;
    const std::string font = dir / "notes.txt";
    // The temporary stream is destroyed at the end of this statement, which writes the text to
    // disk before the run opens the file.
    std::ofstream(font) << "attached text";
    OpenRun run(Command({media::kVideoAudioMp4}, {"-attach", font, "-c", "copy"}, dir / "out.mkv"));
    ASSERT_TRUE(run.Opened()) << run.log;
    ASSERT_EQ(run.OutputStreams.size(), 3u);
    // Attachments come after the streams taken from the inputs: video and audio are 0 and 1, so
    // this one is 2.
    const OutputStream &attachment = *run.OutputStreams[2];
    EXPECT_EQ(attachment.stream->codecpar->codec_type, AVMEDIA_TYPE_ATTACHMENT);
    EXPECT_EQ(attachment.stream_copy, 1);
    // No input stream feeds an attachment, so code that looks up the source must check for -1
    // before indexing InputStreams.
    EXPECT_EQ(attachment.source_stream, -1);
    EXPECT_EQ(attachment.needs_encoding, 0);
    EXPECT_STREQ(attachment.attachment_path, font.c_str());
    // The file's bytes are carried as the stream's extradata. The string is built with the stored
    // size because extradata is plain bytes, not terminated text.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(attachment.stream->codecpar->extradata),
                          attachment.stream->codecpar->extradata_size),
              "attached text");
    const AVDictionaryEntry *name = av_dict_get(attachment.stream->metadata, "filename", nullptr, 0);
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name->value, "notes.txt");
}

// Without an option the user is asked, and an unanswered question counts as a no. With -n or
// -nostdin no question is put and the run ends at once, both with the same message. Only -y lets
// the run go on.
TEST(OpenOutput, ExistingOutputIsReplacedOnlyWhenAllowed)
{
    ASSERT_TRUE(HaveMedia({media::kAudioWav}));
    struct Row {
        std::vector<std::string> options;
        bool opened;
        const char *message;
    };
    const Row rows[] = {
        // A job run: the question sees end of input at once.
        {{}, false, "Not overwriting - exiting"},
        {{"-n"}, false, "already exists. Exiting."},
        {{"-nostdin"}, false, "already exists. Exiting."},
        {{"-y"}, true, nullptr},
    };
    for (const Row &row : rows) {
        // The first row has no options, so options[0] may only be read after the empty check.
        SCOPED_TRACE(row.options.empty() ? "none" : row.options[0]);
        TempFolder dir;
        const std::string out = dir / "out.m4a";
        std::ofstream(out) << "precious";
        OpenRun run(Command({media::kAudioWav}, row.options, out));
        EXPECT_EQ(run.Opened(), row.opened) << run.log;
        if (row.message) {
            EXPECT_TRUE(run.Logged(row.message)) << run.log;
        }
        // A refused run must leave the old content untouched. The -y row is left out, since
        // opening the output for writing replaces that content.
        if (!row.opened) {
            EXPECT_EQ(support::ReadWholeFile(out), "precious");
        }
    }
}

// The result is a terminated string that the caller owns and has to free, here through FreeMemory.
// A file that cannot be opened gives a null pointer.
TEST(OpenOutput, ReadWholeFile)
{
    TempFolder dir;
    const std::string path = dir / "text";
    // The different ending makes a lost or misplaced last chunk show up: the text is 3003
    // characters long, and only the last three are not "x".
    std::string content(3000, 'x'); // several chunks
    content += "end";
    std::ofstream(path) << content;
    std::unique_ptr<char, libav::FreeMemory> text(ReadWholeFile(path.c_str()));
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text.get()), content);
    EXPECT_EQ(ReadWholeFile((dir / "missing").c_str()), nullptr);
}

} // namespace
