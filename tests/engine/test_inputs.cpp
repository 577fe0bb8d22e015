// Opening input files: what the records say after the driver ran, the
// timestamp and seek settings, per-stream input options, and the failures
// that end a run.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "open_files.h"

using media::MediaPath;
using open_files::OpenRun;
using open_files::TempFolder;

namespace {

// Input options in front of "-i FILE", an audio-only output behind it.
std::vector<std::string> WithInputOptions(std::vector<std::string> options, const std::string &in,
                                          const std::string &out)
{
    // The vector arrives by value, so the row that passed it keeps its own copy unchanged.
    // {"-r:v", "10"} becomes -r:v 10 -i IN OUT; an option placed behind the input's name would
    // apply to the output instead.
    options.push_back("-i");
    options.push_back(in);
    options.push_back(out);
    return options;
}

TEST(OpenInput, EveryStreamStartsDiscardedAndOnlySelectedOnesAreTaken)
{
    // An ASSERT leaves the test at once, while an EXPECT lets it go on. The checks that later
    // lines index into or dereference are therefore ASSERTs, such as the stream count before
    // InputStreams[2].
    ASSERT_TRUE(media::RequireMedia(media::kTwoAudioSubsMkv));
    TempFolder dir;
    OpenRun run(open_files::AudioVector(MediaPath(media::kTwoAudioSubsMkv), dir / "out.m4a"));
    ASSERT_TRUE(run.Opened()) << run.log;
    ASSERT_EQ(run.InputFiles.size(), 1u);
    ASSERT_EQ(run.InputStreams.size(), 3u);
    const InputFile &file = *run.InputFiles[0];
    EXPECT_EQ(file.first_stream, 0);
    EXPECT_EQ(file.stream_count, 3);
    // AV_NOPTS_VALUE means no seek was asked for, which differs from 0, a seek to the very start.
    // INT64_MAX below likewise stands for reading without a limit.
    EXPECT_EQ(file.seek_start, AV_NOPTS_VALUE);
    EXPECT_EQ(file.read_duration, INT64_MAX);
    // No -ss: the offset only takes away the demuxer's start time.
    const int64_t start = file.demuxer->start_time == AV_NOPTS_VALUE ? 0 : file.demuxer->start_time;
    // A demuxer start time of 23000 us gives an offset of -23000, which moves the first timestamp
    // to 0.
    EXPECT_EQ(file.timestamp_offset, -start);
    // The stereo stream is encoded; the mono one and the subtitles stay discarded.
    EXPECT_EQ(run.InputStreams[0]->discarded, 0);
    // decode_for is a bit mask. Masking it first checks the encoder bit alone, so other bits may
    // be set without failing the test.
    EXPECT_EQ(run.InputStreams[0]->decode_for & DECODE_FOR_ENCODER, DECODE_FOR_ENCODER);
    EXPECT_EQ(run.InputStreams[1]->discarded, 1);
    // AVDISCARD_ALL on the AVStream is what makes libavformat drop the packets; the record's own
    // discarded flag must agree with it.
    EXPECT_EQ(run.InputStreams[1]->stream->discard, AVDISCARD_ALL);
    EXPECT_EQ(run.InputStreams[2]->discarded, 1);
    // The loop covers the discarded streams too: a decoder and its context are set up for each
    // input stream, whether or not an output takes it.
    for (const auto &ist : run.InputStreams) {
        EXPECT_NE(ist->decoder, nullptr);
        EXPECT_NE(ist->decoder_ctx, nullptr);
        EXPECT_EQ(ist->timestamp_scale, 1.0);
    }
}

TEST(OpenInput, SeekAndTimestampSettings)
{
    ASSERT_TRUE(media::RequireMedia(media::kVideoAudioMp4));
    const std::string in = MediaPath(media::kVideoAudioMp4);
    // One command line and the values it must leave in the InputFile record. All times are in
    // microseconds, so "-ss 0.5" is expected as 500000.
    struct Row {
        const char *name;
        std::vector<std::string> options;
        int64_t seek_start; // AV_NOPTS_VALUE: none; INT64_MIN + 1: duration - 1 s
        int64_t read_duration;
        int64_t input_offset;
        // timestamp_offset = input_offset - (base + start time * start_weight)
        int64_t base;
        // 1 when the demuxer's start time is subtracted, 0 when the timestamps keep it, as with
        // -copyts alone or with -seek_timestamp.
        int start_weight;
    };
    // AV_NOPTS_VALUE is INT64_MIN itself, so the marker sits one above it to stay distinct from
    // "no seek". The real value depends on the file's duration, which is known only after opening.
    constexpr int64_t kFromEnd = INT64_MIN + 1;
    const Row rows[] = {
        {"none", {}, AV_NOPTS_VALUE, INT64_MAX, 0, 0, 1},
        {"ss and t", {"-ss", "0.5", "-t", "1"}, 500000, 1000000, 0, 500000, 1},
        {"itsoffset", {"-itsoffset", "1"}, AV_NOPTS_VALUE, INT64_MAX, 1000000, 0, 1},
        {"sseof", {"-sseof", "-1"}, kFromEnd, INT64_MAX, 0, -1, 1},
        {"seek_timestamp", {"-seek_timestamp", "1", "-ss", "0.2"}, 200000, INT64_MAX, 0, 200000, 0},
        {"copyts", {"-copyts", "-itsoffset", "2", "-ss", "0.5"}, 500000, INT64_MAX, 2000000, 0, 0},
        {"copyts start_at_zero",
         {"-copyts", "-start_at_zero", "-itsoffset", "2"},
         AV_NOPTS_VALUE,
         INT64_MAX,
         2000000,
         0,
         1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // A new folder for each row keeps one row from finding an output file that another row
        // left behind.
        TempFolder dir;
        // Global options go first; they are harmless before the input options.
        OpenRun run(WithInputOptions(row.options, in, dir / "out.m4a"));
        ASSERT_TRUE(run.Opened()) << run.log;
        const InputFile &file = *run.InputFiles[0];
        const int64_t start = file.demuxer->start_time == AV_NOPTS_VALUE ? 0 : file.demuxer->start_time;
        if (row.seek_start == kFromEnd) {
            // With -sseof -1 the seek lands one second before the end: a 2000000 us file gives
            // 1000000. A file of one second or less would leave no positive position to check,
            // hence the guard.
            ASSERT_GT(file.demuxer->duration, 1000000);
            EXPECT_EQ(file.seek_start, file.demuxer->duration - 1000000);
            EXPECT_EQ(file.timestamp_offset, -(file.seek_start + start));
        } else {
            EXPECT_EQ(file.seek_start, row.seek_start);
            // With -ss 0.5 and a start time of 0 this expects 0 - (500000 + 0) = -500000. With
            // -copyts and -itsoffset 2 both base and weight are 0, so the 2000000 stays whole.
            EXPECT_EQ(file.timestamp_offset, row.input_offset - (row.base + start * row.start_weight));
        }
        EXPECT_EQ(file.read_duration, row.read_duration);
        EXPECT_EQ(file.input_offset, row.input_offset);
    }
}

TEST(OpenInput, PerStreamOptions)
{
    ASSERT_TRUE(media::RequireMedia(media::kVideoAudioMp4));
    TempFolder dir;
    // Options with a specifier, such as :a or :v, reach only streams of that type; those without
    // one apply to each stream they fit. The checks below read both streams to catch a value
    // landing on the wrong one.
    OpenRun run(WithInputOptions(
        {"-itsscale:a", "2", "-autorotate", "0", "-discard:v", "nokey", "-r:v", "10", "-guess_layout_max", "1"},
        MediaPath(media::kVideoAudioMp4), dir / "out.m4a"));
    ASSERT_TRUE(run.Opened()) << run.log;
    ASSERT_EQ(run.InputStreams.size(), 2u);
    const InputStream &video = *run.InputStreams[0];
    const InputStream &audio = *run.InputStreams[1];
    // The video keeps the default scale because -itsscale:a names the audio alone.
    EXPECT_EQ(video.timestamp_scale, 1.0);
    EXPECT_EQ(audio.timestamp_scale, 2.0);
    EXPECT_EQ(video.autorotate, 0);
    EXPECT_EQ(video.requested_discard, AVDISCARD_NONKEY);
    EXPECT_EQ(audio.requested_discard, AVDISCARD_NONE);
    // av_cmp_q compares rationals by value and returns 0 when they are equal, so 10/1 and 20/2
    // would both pass.
    EXPECT_EQ(av_cmp_q(video.forced_rate, AVRational{10, 1}), 0);
    // No option sets the size, channel count or sample rate; the expected values are those of the
    // clip itself.
    EXPECT_EQ(video.last_width, 160);
    EXPECT_EQ(video.last_height, 120);
    EXPECT_EQ(audio.guess_layout_max, 1);
    EXPECT_EQ(audio.last_channels, 2);
    EXPECT_EQ(audio.last_sample_rate, 44100);
}

TEST(OpenInput, MissingLayoutIsGuessedFromTheChannelCount)
{
    ASSERT_TRUE(media::RequireMedia(media::kAudioWav));
    TempFolder dir;
    OpenRun run(open_files::AudioVector(MediaPath(media::kAudioWav), dir / "out.m4a"));
    ASSERT_TRUE(run.Opened()) << run.log;
    const InputStream &audio = *run.InputStreams[0];
    AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
    // The message is due only when the demuxer reports a channel count without a layout. If the
    // file already names its layout nothing is guessed, yet the two comparisons below must hold
    // either way.
    if (run.InputStreams[0]->stream->codecpar->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) {
        EXPECT_TRUE(run.Logged("Guessed Channel Layout for  Input Stream #0.0 : stereo")) << run.log;
    }
    // av_channel_layout_compare returns 0 for equal, 1 for different and a negative value on
    // error, so testing for 0 rejects both other results.
    EXPECT_EQ(av_channel_layout_compare(&audio.last_channel_layout.layout, &stereo), 0);
    EXPECT_EQ(av_channel_layout_compare(&audio.decoder_ctx->ch_layout, &stereo), 0);
}

TEST(OpenInput, FailuresEndTheRun)
{
    ASSERT_TRUE(media::RequireMedia(media::kVideoAudioMp4));
    ASSERT_TRUE(media::RequireMedia(media::kGarbageFile));
    const std::string in = MediaPath(media::kVideoAudioMp4);
    struct Row {
        std::vector<std::string> options;
        std::string input;
        std::string message;
    };
    // "copy" fails because it is no decoder's name. "aac" does name a decoder, but an audio one,
    // so the lookup succeeds and the type check rejects it. "-g" is known to libavcodec, but only
    // for encoding.
    const Row rows[] = {
        {{}, "/nonexistent/missing.mkv", "/nonexistent/missing.mkv: No such file or directory"},
        {{}, MediaPath(media::kGarbageFile), MediaPath(media::kGarbageFile) + ": Invalid data found"},
        {{"-f", "nosuchformat"}, in, "Unknown input format: 'nosuchformat'"},
        {{"-c:v", "copy"}, in, "Unknown decoder 'copy'"},
        {{"-c:v", "nosuchdecoder"}, in, "Unknown decoder 'nosuchdecoder'"},
        {{"-c:v", "aac"}, in, "Invalid decoder type 'aac'"},
        // The mp4 demuxer has no "sample_rate" option.
        {{"-ar", "22050"}, in, "Option sample_rate not found."},
        {{"-discard", "sometimes"}, in, "Error parsing discard sometimes."},
        {{"-hwaccel", "magic"}, in, "Unrecognized hwaccel: magic."},
        {{"-r", "fast"}, in, "Error parsing framerate fast."},
        {{"-g", "10"}, in, "is not a decoding option."},
        {{"-itsscale:x", "2"}, in, "Invalid stream specifier: x."},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.message);
        TempFolder dir;
        OpenRun run(WithInputOptions(row.options, row.input, dir / "out.m4a"));
        EXPECT_TRUE(run.ended);
        EXPECT_EQ(run.result, 1);
        EXPECT_TRUE(run.Logged(row.message)) << run.log;
        // A bad input has to stop the run before the output file is created.
        EXPECT_FALSE(std::filesystem::exists(dir / "out.m4a"));
    }
}

TEST(OpenInput, OnlyAPlainTypeLetterForcesTheDemuxerCodec)
{
    ASSERT_TRUE(media::RequireMedia(media::kVideoAudioMp4));
    struct Row {
        std::vector<std::string> options;
        // AV_CODEC_ID_NONE leaves the codec choice to the demuxer's own detection.
        AVCodecID forced_video; // the demuxer's forced video codec id
    };
    const Row rows[] = {
        {{}, AV_CODEC_ID_NONE},
        {{"-c:v", "h264"}, AV_CODEC_ID_H264},
        // Chooses the decoder for the stream, but forces nothing on the demuxer.
        {{"-c:v:0", "h264"}, AV_CODEC_ID_NONE},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.options.empty() ? "none" : row.options[0]);
        TempFolder dir;
        OpenRun run(WithInputOptions(row.options, MediaPath(media::kVideoAudioMp4), dir / "out.m4a"));
        ASSERT_TRUE(run.Opened()) << run.log;
        EXPECT_EQ(run.InputFiles[0]->demuxer->video_codec_id, row.forced_video);
        ASSERT_NE(run.InputStreams[0]->decoder, nullptr);
        // The decoder is h264 in all three rows, since the clip's video is H.264 anyway. Only
        // video_codec_id above tells a forced codec from a detected one.
        EXPECT_STREQ(run.InputStreams[0]->decoder->name, "h264");
    }
}

TEST(OpenInput, UnusedDecoderOptionIsOnlyAWarning)
{
    ASSERT_TRUE(media::RequireMedia(media::kAudioWav));
    TempFolder dir;
    // A video decoding option for a file without video.
    OpenRun run(WithInputOptions({"-skip_loop_filter", "all"}, MediaPath(media::kAudioWav), dir / "out.m4a"));
    ASSERT_TRUE(run.Opened()) << run.log;
    EXPECT_TRUE(run.Logged("Codec AVOption skip_loop_filter")) << run.log;
    EXPECT_TRUE(run.Logged("has not been used for any stream")) << run.log;
}

TEST(OpenInput, EncoderNameResolvesThroughTheDescriptor)
{
    // With true the search is for encoders. No encoder is called "h264", so the name is taken as a
    // codec descriptor's and the encoder for that codec id is returned. This needs a libavcodec
    // built with libx264.
    const AVCodec *codec = FindCodecByName("h264", AVMEDIA_TYPE_VIDEO, true);
    ASSERT_NE(codec, nullptr);
    EXPECT_STREQ(codec->name, "libx264");
    EXPECT_STREQ(FindCodecByName("aac", AVMEDIA_TYPE_AUDIO, true)->name, "aac");
}

// Attachment dumps write into the working directory: run them in a folder
// of their own.
class DumpAttachmentTest : public ::testing::Test {
protected:
    // The old working directory must be saved before the change, or TearDown would have nothing
    // correct to return to. The stream comes last because it is created inside the context.
    void SetUp() override
    {
        previous_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_.path());
        context_.reset(avformat_alloc_context());
        stream_ = avformat_new_stream(context_.get(), nullptr);
        stream_->codecpar->codec_type = AVMEDIA_TYPE_ATTACHMENT;
    }
    // TearDown runs before the fixture's members are destroyed, so the process has left the folder
    // by the time dir_ goes away.
    void TearDown() override { std::filesystem::current_path(previous_); }
    void SetExtradata(const std::string &bytes)
    {
        AVCodecParameters *par = stream_->codecpar;
        // libavcodec expects zeroed padding behind extradata, and the buffer must come from the
        // av_malloc family because libav frees it with the stream. extradata_size leaves the
        // padding out: "abc" is stored with size 3.
        par->extradata = static_cast<uint8_t *>(av_mallocz(bytes.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        memcpy(par->extradata, bytes.data(), bytes.size());
        par->extradata_size = int(bytes.size());
    }
    static std::string Read(const std::string &path)
    {
        std::ifstream in(path, std::ios::binary);
        // A file that cannot be opened reads as an empty string, so a missing file fails the
        // comparison with the expected bytes.
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    EngineRunState run; // a job run's: standard input counts as closed
    TempFolder dir_;
    std::filesystem::path previous_;
    InputFormatPtr context_;
    // Belongs to context_ and is freed with it.
    AVStream *stream_ = nullptr;
};

TEST_F(DumpAttachmentTest, NameFromTheStreamNeverChoosesTheFolder)
{
    SetExtradata("font bytes");
    struct Row {
        const char *tag;
        const char *written; // null: the run ends without a name
    };
    // Only the last path component may survive: "../../escape.ttf" becomes "escape.ttf". In
    // "sub/.." that component is "..", and in "folder/" it is empty, so neither leaves a usable
    // file name.
    const Row rows[] = {
        {"plain.ttf", "plain.ttf"},
        {"../../escape.ttf", "escape.ttf"},
        {"/etc/absolute.ttf", "absolute.ttf"},
        {"sub/..", nullptr},
        {"folder/", nullptr},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.tag);
        // Flags of 0 replace an existing "filename" entry, so each row sees its own tag only.
        av_dict_set(&stream_->metadata, "filename", row.tag, 0);
        bool ended = false;
        // DumpAttachment ends a run by throwing EngineExit. Catching it here turns the ending into
        // a result and lets the remaining rows run.
        try {
            DumpAttachment(run, stream_, "");
        } catch (const EngineExit &) {
            ended = true;
        }
        if (row.written) {
            EXPECT_FALSE(ended);
            EXPECT_EQ(Read(dir_ / row.written), "font bytes");
        } else {
            EXPECT_TRUE(ended);
        }
    }
    // Nothing was written outside the folder.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(dir_.path()).parent_path() / "escape.ttf"));
    // Three rows write a file and two end without one. The count includes subfolders, so a "sub"
    // or "folder" directory left behind would also fail it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()), {}), 3);
}

TEST_F(DumpAttachmentTest, ExplicitNameAndMissingExtradata)
{
    // This call has to come before SetExtradata, while the new stream still has no extradata.
    DumpAttachment(run, stream_, "empty.bin"); // no extradata: only a warning
    EXPECT_FALSE(std::filesystem::exists(dir_ / "empty.bin"));
    SetExtradata("abc");
    // The relative name resolves against the working directory, which SetUp pointed at dir_.
    DumpAttachment(run, stream_, "named.bin");
    EXPECT_EQ(Read(dir_ / "named.bin"), "abc");
}

} // namespace
