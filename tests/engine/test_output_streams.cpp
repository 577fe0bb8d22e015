// Output stream configuration: which encoder (or copy) a stream gets, which
// options reach the encoder, what the per-stream options write into the
// encoder context and the record, presets, and the errors that end a run.
// Files are opened through the engine's own file-opening driver on generated
// media; nothing is transcoded.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "engine/logging.h"
#include "engine/stages.h"
#include "support/log_capture.h"
#include "support/media.h"

namespace fs = std::filesystem;

namespace {

// What the fixture's capture collected (information and more severe).
std::string &StreamsLog()
{
    // The reference is writable, so a test can clear the text before a run and then search what
    // that run logged.
    return support::LogCapture::Text();
}

// Opens the inputs and outputs of one command line (without the program
// name) the way a run does, and keeps the records for inspection.
class OutputStreamsTest : public ::testing::Test {
protected:
    // The text is shared beyond this fixture, so it is emptied before the new capture starts;
    // otherwise a search could match a message logged by an earlier test.
    void SetUp() override
    {
        // Process id plus test name keeps test processes running side by side out of each other's
        // folder.
        folder_ = fs::temp_directory_path() / ("velmora-streams-" + std::to_string(getpid()) + "-" +
                                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(folder_);
        StreamsLog().clear();
        capture_.emplace(AV_LOG_INFO);
    }
    // The order matters: records are released while the capture is still active and the folder
    // still exists, then the capture ends, then the folder goes.
    void TearDown() override
    {
        ReleaseEngineRecords(run);
        capture_.reset();
        // With an error code argument remove_all reports a failed deletion there instead of
        // throwing out of TearDown.
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }

    // 0 when every file opened, else the run's exit code.
    int Open(const std::vector<std::string> &args)
    {
        // Each call starts from default run options. A test that opens a second command line first
        // calls ReleaseEngineRecords, because the records of the previous call stay in run for
        // inspection.
        ResetEngineRun(run, EngineRunOptions{});
        // The first word fills the program name slot of argv. Rows of one test reuse the same
        // output name, so -y is passed along with them.
        args_ = {"velmora-engine", "-y"};
        args_.insert(args_.end(), args.begin(), args.end());
        argv_.clear();
        // These pointers lead into the strings of args_, so they are taken once the list is
        // complete. Adding to args_ afterwards could move the strings and leave argv_ dangling.
        for (std::string &a : args_) argv_.push_back(a.data());
        // As in a real argv, a null pointer follows the last word; it is not included in the count
        // passed on.
        argv_.push_back(nullptr);
        try {
            // Failure has two forms: a negative return becomes 1, while an EngineExit carries its
            // own code. Tests therefore compare a single number.
            return ParseAndOpenFiles(run, static_cast<int>(args_.size()), argv_.data()) < 0 ? 1 : 0;
        } catch (const EngineExit &exit) {
            return exit.code;
        }
    }

    // Builds a path inside the test's own folder, so whatever a run creates there disappears in
    // TearDown.
    std::string Out(const char *name) const { return (folder_ / name).string(); }

    // The first output stream of a media type, or null.
    OutputStream *Stream(AVMediaType type)
    {
        // The type is read from the stream's codec parameters rather than from the encoder, so
        // copied streams, which have no encoder, are found too. The returned pointer is borrowed
        // from run and ends with ReleaseEngineRecords.
        for (auto &ost : run.OutputStreams)
            if (ost && ost->stream->codecpar->codec_type == type) return ost.get();
        return nullptr;
    }

    static std::string Option(const OutputStream *ost, const char *key)
    {
        const AVDictionaryEntry *e = av_dict_get(ost->encoder_options.get(), key, nullptr, 0);
        return e ? e->value : "<none>";
    }

    // Open fills this state and the tests read it directly; pointers obtained from Stream refer
    // into it.
    EngineRunState run;
    fs::path folder_;
    // Optional, so that capturing starts and stops at chosen points in SetUp and TearDown instead
    // of following the fixture's lifetime.
    std::optional<support::LogCapture> capture_;

private:
    // Owns the characters that argv_ points to, so both are members and outlive the parsing call.
    std::vector<std::string> args_;
    std::vector<char *> argv_;
};

// Splits "a b c" into words (no quoting needed for these rows).
std::vector<std::string> Words(const std::string &text)
{
    std::vector<std::string> out;
    size_t pos = 0;
    // For "-r 25" the first pass finds the space at 2, stores "-r" and moves to 3; the second
    // finds no space, takes 5 as the end and stores "25". The position then becomes 6, past the
    // size, and the loop stops.
    while (pos < text.size()) {
        size_t end = text.find(' ', pos);
        if (end == std::string::npos) end = text.size();
        // Two spaces in a row give end equal to pos, and the empty word is dropped.
        if (end > pos) out.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return out;
}

// Runs two complete conversion command lines and checks where their options land: in the encoder's
// dictionary, in its context or in the stream record. The codec name h264 has to resolve to the
// libx264 encoder.
TEST_F(OutputStreamsTest, ProgramVectorsConfigureTheirStreams)
{
    ASSERT_TRUE(media::RequireMedia(media::kVideoAudioMkv));
    ASSERT_TRUE(media::RequireMedia(media::kAudioWav));
    ASSERT_NE(avcodec_find_encoder_by_name("libx264"), nullptr) << "no libx264";

    // The video conversion's output options.
    std::vector<std::string> mp4 = {"-i", media::MediaPath(media::kVideoAudioMkv)};
    // Options without a specifier, such as -strict, must reach both streams, while -profile:v must
    // stay off the audio stream. The checks below cover both cases.
    for (auto &w : Words("-acodec aac -strict -2 -vf scale=480:480/a -r 25 -vcodec h264 -profile:v main"))
        mp4.push_back(w);
    mp4.push_back(Out("tmp.mp4"));
    ASSERT_EQ(Open(mp4), 0) << StreamsLog();

    const OutputStream *video = Stream(AVMEDIA_TYPE_VIDEO);
    const OutputStream *audio = Stream(AVMEDIA_TYPE_AUDIO);
    ASSERT_TRUE(video && audio);
    EXPECT_STREQ(video->encoder->name, "libx264");
    EXPECT_EQ(video->stream->codecpar->codec_id, AV_CODEC_ID_H264);
    EXPECT_EQ(Option(video, "strict"), "-2");
    EXPECT_EQ(Option(video, "profile"), "main");
    // av_cmp_q compares values, not fields, so an equal rate such as 50/2 would pass as well.
    EXPECT_EQ(av_cmp_q(video->output_rate, AVRational{25, 1}), 0);
    // The filter text is kept as written; the expression is not evaluated here. In the scale
    // filter "a" is the input's aspect ratio, so a 16:9 source would give a height of 270.
    EXPECT_EQ(video->filter_desc.value_or(""), "scale=480:480/a");
    EXPECT_EQ(video->source_stream, 0);
    // An input stream that feeds an output must not be marked as discarded.
    EXPECT_EQ(run.InputStreams[0]->discarded, 0);

    EXPECT_STREQ(audio->encoder->name, "aac");
    EXPECT_EQ(Option(audio, "strict"), "-2");
    EXPECT_EQ(Option(audio, "profile"), "<none>");
    // No audio filter was requested, so the stream gets the pass-through filter anull.
    EXPECT_EQ(audio->filter_desc.value_or(""), "anull");
    // MP4 wants global headers from its encoders.
    EXPECT_TRUE(audio->encoder_ctx->flags & AV_CODEC_FLAG_GLOBAL_HEADER);

    // The audio conversion's output options.
    std::vector<std::string> m4a = {"-i", media::MediaPath(media::kAudioWav)};
    for (auto &w : Words("-acodec aac -strict -2 -ac 2 -ar 44100 -ab 96000")) m4a.push_back(w);
    m4a.push_back(Out("tmp.m4a"));
    // This ends the records that video and audio point to. The audio pointer is fetched again
    // below; video must not be used after this line.
    ReleaseEngineRecords(run);
    ASSERT_EQ(Open(m4a), 0) << StreamsLog();
    audio = Stream(AVMEDIA_TYPE_AUDIO);
    ASSERT_TRUE(audio);
    EXPECT_EQ(audio->encoder_ctx->ch_layout.nb_channels, 2);
    EXPECT_EQ(audio->encoder_ctx->sample_rate, 44100);
    // The -ab spelling arrives under the encoder's own key "b" and stays text, whereas -ac and -ar
    // are already numbers in the context.
    EXPECT_EQ(Option(audio, "b"), "96000");
    EXPECT_EQ(audio->filter_desc.value_or(""), "anull");
}

// Output options on video_audio.mkv -> out.mkv, checked on the records.
TEST_F(OutputStreamsTest, PerStreamOptionsReachEncoderContextAndRecord)
{
    ASSERT_TRUE(media::RequireMedia(media::kVideoAudioMkv));
    ASSERT_NE(avcodec_find_encoder_by_name("libx264"), nullptr) << "no libx264";

    struct Row {
        const char *options;
        // The lambdas capture nothing, so they convert to plain function pointers. A failed ASSERT
        // inside one returns from that lambda alone, and the loop still releases the row's
        // records.
        void (*check)(const OutputStream *video, const OutputStream *audio);
    };
    const Row rows[] = {
        {"-c:v libx264 -b:v 2M -q:a 2",
         [](const OutputStream *v, const OutputStream *a) {
             // The suffix is not expanded at this stage: the dictionary holds "2M", not 2000000.
             EXPECT_EQ(Option(v, "b"), "2M");
             EXPECT_EQ(Option(a, "b"), "<none>");
             EXPECT_TRUE(a->encoder_ctx->flags & AV_CODEC_FLAG_QSCALE);
             // The quality is scaled by FF_QP2LAMBDA, which is 118, so 2 becomes 236.
             EXPECT_EQ(a->encoder_ctx->global_quality, 236);
             EXPECT_FALSE(v->encoder_ctx->flags & AV_CODEC_FLAG_QSCALE);
         }},
        {"-q:v -1",
         [](const OutputStream *v, const OutputStream *) {
             // A negative quality counts as not given: neither the flag nor the value is set.
             EXPECT_FALSE(v->encoder_ctx->flags & AV_CODEC_FLAG_QSCALE);
             EXPECT_EQ(v->encoder_ctx->global_quality, 0);
         }},
        {"-c copy",
         [](const OutputStream *v, const OutputStream *a) {
             for (const OutputStream *s : {v, a}) {
                 EXPECT_EQ(s->stream_copy, 1);
                 EXPECT_EQ(s->encoder, nullptr);
                 // A copied stream still has a codec context, but one made without a codec. Code
                 // that tests the context alone cannot tell a copy from an encode.
                 ASSERT_TRUE(s->encoder_ctx);
                 EXPECT_EQ(s->encoder_ctx->codec, nullptr);
                 EXPECT_FALSE(s->filter_desc.has_value());
             }
         }},
        {"-max_muxing_queue_size:a 9999",
         [](const OutputStream *v, const OutputStream *a) {
             // The :a specifier leaves the video stream at its default of 128.
             EXPECT_EQ(v->max_muxing_queue_size, 128);
             EXPECT_EQ(a->max_muxing_queue_size, 9999);
         }},
        {"-frames:v 5",
         [](const OutputStream *v, const OutputStream *a) {
             EXPECT_EQ(v->frame_limit, 5);
             // INT64_MAX stands for no frame limit.
             EXPECT_EQ(a->frame_limit, INT64_MAX);
         }},
        {"-aspect 16:9",
         [](const OutputStream *v, const OutputStream *) {
             EXPECT_EQ(av_cmp_q(v->forced_aspect, AVRational{16, 9}), 0);
         }},
        // A tag shorter than four bytes is padded with zero bytes.
        {"-tag:v ab -tag:a 0x31637661",
         [](const OutputStream *v, const OutputStream *a) {
             // MKTAG puts the first character in the lowest byte, so "ab" becomes 0x6261 with the
             // two upper bytes zero.
             EXPECT_EQ(v->stream->codecpar->codec_tag, MKTAG('a', 'b', 0, 0));
             EXPECT_EQ(v->encoder_ctx->codec_tag, MKTAG('a', 'b', 0, 0));
             // A value that is a number is taken as the tag itself. Read from the lowest byte,
             // 0x31637661 is 61 76 63 31, the characters "avc1".
             EXPECT_EQ(a->stream->codecpar->codec_tag, 0x31637661u);
         }},
        {"-tag:v avc1",
         [](const OutputStream *v, const OutputStream *) {
             EXPECT_EQ(v->stream->codecpar->codec_tag, MKTAG('a', 'v', 'c', '1'));
         }},
        {"-disposition:a default+forced",
         [](const OutputStream *v, const OutputStream *a) {
             EXPECT_EQ(a->disposition.value_or(""), "default+forced");
             EXPECT_FALSE(v->disposition.has_value());
         }},
        {"-streamid 1:300",
         [](const OutputStream *v, const OutputStream *a) {
             // The option names stream index 1, so stream 0 keeps the id 0.
             EXPECT_EQ(v->stream->id, 0);
             EXPECT_EQ(a->stream->id, 300);
         }},
        {"-pix_fmt +",
         [](const OutputStream *v, const OutputStream *) {
             // A bare plus sets the exact flag but names no format, so the context keeps
             // AV_PIX_FMT_NONE.
             EXPECT_EQ(v->exact_pix_fmt, 1);
             EXPECT_EQ(v->encoder_ctx->pix_fmt, AV_PIX_FMT_NONE);
         }},
        {"-pix_fmt +yuv420p -s 320x240",
         [](const OutputStream *v, const OutputStream *) {
             // Here the plus is stripped and the rest is looked up as the format name.
             EXPECT_EQ(v->exact_pix_fmt, 1);
             EXPECT_EQ(v->encoder_ctx->pix_fmt, AV_PIX_FMT_YUV420P);
             EXPECT_EQ(v->encoder_ctx->width, 320);
             EXPECT_EQ(v->encoder_ctx->height, 240);
         }},
        {"-rc_override:v 0,100,5/101,200,-50",
         [](const OutputStream *v, const OutputStream *) {
             const AVCodecContext *c = v->encoder_ctx.get();
             // Ranges are separated by slashes, each holding start, end and quality. A positive
             // third number is a fixed quantizer with factor 1. A negative one is a percentage:
             // -50 leaves qscale at 0 and gives a factor of 50/100 = 0.5.
             ASSERT_EQ(c->rc_override_count, 2);
             EXPECT_EQ(c->rc_override[0].start_frame, 0);
             EXPECT_EQ(c->rc_override[0].end_frame, 100);
             EXPECT_EQ(c->rc_override[0].qscale, 5);
             EXPECT_FLOAT_EQ(c->rc_override[0].quality_factor, 1.0f);
             EXPECT_EQ(c->rc_override[1].start_frame, 101);
             EXPECT_EQ(c->rc_override[1].end_frame, 200);
             EXPECT_EQ(c->rc_override[1].qscale, 0);
             EXPECT_FLOAT_EQ(c->rc_override[1].quality_factor, 0.5f);
         }},
        {"-bsf:v h264_mp4toannexb,noise=amount=2,dump_extra -bsf:a aac_adtstoasc",
         [](const OutputStream *v, const OutputStream *a) {
             ASSERT_EQ(v->bsf_chain.size(), 3u);
             EXPECT_STREQ(v->bsf_chain[0]->filter->name, "h264_mp4toannexb");
             EXPECT_STREQ(v->bsf_chain[1]->filter->name, "noise");
             // Arguments are filed under the filter's name and split at the first equals sign, so
             // "noise=amount=2" gives the key "noise" and the value "amount=2". The two filters
             // without arguments add no entry, hence the count of 1.
             const AVDictionaryEntry *e = av_dict_get(v->bsf_arguments.get(), "noise", nullptr, 0);
             ASSERT_TRUE(e);
             EXPECT_STREQ(e->value, "amount=2");
             EXPECT_EQ(av_dict_count(v->bsf_arguments.get()), 1);
             ASSERT_EQ(a->bsf_chain.size(), 1u);
         }},
        {"-intra_matrix:v 1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31,32,33,"
         "34,35,36,37,38,39,40,41,42,43,44,45,46,47,48,49,50,51,52,53,54,55,56,57,58,59,60,61,62,63,64",
         [](const OutputStream *v, const OutputStream *) {
             ASSERT_TRUE(v->encoder_ctx->intra_matrix);
             // The first and last of the 64 coefficients are checked, which shows both the order
             // and the full length. The inter matrix stays null because its option was not given.
             EXPECT_EQ(v->encoder_ctx->intra_matrix[0], 1);
             EXPECT_EQ(v->encoder_ctx->intra_matrix[63], 64);
             EXPECT_EQ(v->encoder_ctx->inter_matrix, nullptr);
         }},
        {"-map_channel -1",
         [](const OutputStream *, const OutputStream *a) { EXPECT_EQ(a->channel_map, std::vector<int32_t>{-1}); }},
        {"-force_key_frames:v 0,1 -apad:a pad_len=10 -top:v 1",
         [](const OutputStream *v, const OutputStream *a) {
             EXPECT_EQ(v->force_key_frames.value_or(""), "0,1");
             EXPECT_EQ(v->top_first, 1);
             EXPECT_EQ(a->apad.value_or(""), "pad_len=10");
             // -1 marks the field order as not set, since -top was given for video.
             EXPECT_EQ(a->top_first, -1);
         }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.options);
        std::vector<std::string> args = {"-i", media::MediaPath(media::kVideoAudioMkv)};
        // The words go between the input and the output name, because options apply to the file
        // that follows them.
        for (auto &w : Words(row.options)) args.push_back(w);
        args.push_back(Out("out.mkv"));
        ASSERT_EQ(Open(args), 0) << StreamsLog();
        const OutputStream *video = Stream(AVMEDIA_TYPE_VIDEO);
        const OutputStream *audio = Stream(AVMEDIA_TYPE_AUDIO);
        ASSERT_TRUE(video && audio);
        row.check(video, audio);
        ReleaseEngineRecords(run);
    }
}

// Each row must end with exit code 1 and leave its message in the log, so a run that fails for a
// different reason is also noticed.
TEST_F(OutputStreamsTest, BadStreamOptionsEndTheRunWithTheirMessage)
{
    ASSERT_TRUE(media::RequireMedia(media::kVideoAudioMkv));
    // The temporary stream closes at the end of this statement, so the text is on disk before a
    // run reads it. "null" is a valid video filter, which leaves the option conflict as the cause
    // of failure.
    std::ofstream(folder_ / "graph.txt") << "null";

    struct Row {
        std::string options;
        std::string message;
    };
    // The path becomes part of an option string that Words splits at spaces, so the temporary
    // folder's path must not contain one.
    const std::string script = (folder_ / "graph.txt").string();
    // Two of the failures depend on numbers. The matrix row has ten values, so parsing stops at
    // index 9, the tenth, where a comma should follow. The value 99999999999 does not fit a 32-bit
    // int.
    const Row rows[] = {
        {"-c:v copy -vf scale=320:-1",
         "Filtergraph 'scale=320:-1' was defined for video output stream 0:0 but codec copy was selected.\n"
         "Filtering and streamcopy cannot be used together.\n"},
        {"-c:a copy -filter_script:a " + script, "Filtergraph script '" + script + "' was defined for audio"},
        {"-filter:v null -filter_script:v " + script, "Both -filter and -filter_script set for output stream #0:0.\n"},
        {"-filter_script:v " + script + ".missing", "Error opening file"},
        {"-intra_matrix:v 1,2,3,4,5,6,7,8,9,10", "Syntax error in matrix \"1,2,3,4,5,6,7,8,9,10\" at coeff 9\n"},
        {"-aspect:v 0:1", "Invalid aspect ratio: 0:1\n"},
        {"-r:v fast", "Invalid framerate value: fast\n"},
        {"-s:v huge", "Invalid frame size: huge.\n"},
        {"-pix_fmt:v nosuchformat", "Unknown pixel format requested: nosuchformat.\n"},
        {"-sample_fmt:a nosuchformat", "Invalid sample format 'nosuchformat'\n"},
        {"-rc_override:v 1,2", "error parsing rc_override\n"},
        {"-rc_override:v 1,2,99999999999", "error parsing rc_override\n"},
        {"-bsf:v nosuchfilter", "Unknown bitstream filter nosuchfilter\n"},
        {"-pre:v nosuchpreset", "Preset nosuchpreset specified for stream 0:0, but could not be opened.\n"},
        {"-max_muxing_queue_size 0", "Invalid -max_muxing_queue_size 0: at least 1 packet.\n"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.options);
        std::vector<std::string> args = {"-i", media::MediaPath(media::kVideoAudioMkv)};
        for (auto &w : Words(row.options)) args.push_back(w);
        args.push_back(Out("out.mkv"));
        // Some rows expect the same message, for example both -rc_override rows, so text left from
        // an earlier row could hide a missing one.
        StreamsLog().clear();
        EXPECT_EQ(Open(args), 1);
        EXPECT_NE(StreamsLog().find(row.message), std::string::npos) << StreamsLog();
        // A run that ended early may have left records behind, so they are released after failures
        // too.
        ReleaseEngineRecords(run);
    }
}

// Environment variables set for one test and put back after it.
class ScopedEnv {
public:
    // The old value is copied before setenv, which may invalidate the pointer getenv returned. The
    // name is kept as a pointer and must outlive the object; string literals do.
    ScopedEnv(const char *name, const std::string &value) : name_(name)
    {
        if (const char *old = getenv(name)) old_ = old;
        setenv(name, value.c_str(), 1);
    }
    // A variable that was set but empty is restored as empty; one that did not exist is removed
    // again.
    ~ScopedEnv()
    {
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    const char *name_;
    std::optional<std::string> old_;
};

TEST_F(OutputStreamsTest, PresetsAddOptionsWithoutOverridingTheCommandLine)
{
    ASSERT_TRUE(media::RequireMedia(media::kVideoAudioMkv));
    ASSERT_NE(avcodec_find_encoder_by_name("libx264"), nullptr) << "no libx264";
    const fs::path presets = folder_ / "presets";
    const fs::path home = folder_ / "home";
    fs::create_directories(presets);
    fs::create_directories(home / ".velmora-encoder");
    // Lines ended the way another system writes them; a comment, a blank line.
    std::ofstream(presets / "libx264-fast.encpreset", std::ios::binary) << "b=1M\r\n# comment\r\n\r\ng=7\r\n";
    // A decoy: if the plain file were chosen over the encoder's own, g would read 99 instead of 7.
    std::ofstream(presets / "fast.encpreset", std::ios::binary) << "g=99\n";
    std::ofstream(home / ".velmora-encoder" / "slow.encpreset", std::ios::binary) << "bf=0";
    // The first line is valid and the second has no equals sign, so the error must come from a
    // later line of the file.
    std::ofstream(presets / "broken.encpreset", std::ios::binary) << "b=1M\nnoequals\n";
    // Both variables are restored when the test body ends, before TearDown deletes the folders
    // they name. Redirecting HOME also keeps the user's own presets out of the result.
    ScopedEnv env("VELMORA_ENCODER_PRESETS", presets.string());
    ScopedEnv homeEnv("HOME", home.string());

    struct Row {
        const char *options;
        int code;
        const char *key;
        // Holds the expected option value when code is 0, otherwise the text to find in the log;
        // key is null in that case.
        const char *value;
    };
    // In the first two rows the preset's b=1M meets -b:v 2M and gives way, while g is absent from
    // the command line and is taken from the preset.
    const Row rows[] = {
        // The encoder's own file wins over the plain one; -b:v stays.
        {"-c:v libx264 -b:v 2M -pre:v fast", 0, "b", "2M"},
        {"-c:v libx264 -b:v 2M -pre:v fast", 0, "g", "7"},
        // Only the home folder has it; the last line has no line end.
        {"-c:v libx264 -pre:v slow", 0, "bf", "0"},
        {"-c:v libx264 -pre:v broken", 1, nullptr, "Invalid line found in the preset file.\n"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.options);
        std::vector<std::string> args = {"-i", media::MediaPath(media::kVideoAudioMkv)};
        for (auto &w : Words(row.options)) args.push_back(w);
        args.push_back(Out("out.mkv"));
        StreamsLog().clear();
        ASSERT_EQ(Open(args), row.code) << StreamsLog();
        if (row.code == 0)
            EXPECT_EQ(Option(Stream(AVMEDIA_TYPE_VIDEO), row.key), row.value);
        else
            EXPECT_NE(StreamsLog().find(row.value), std::string::npos) << StreamsLog();
        ReleaseEngineRecords(run);
    }
}

TEST_F(OutputStreamsTest, TwoPassLogsAreNamedPerStream)
{
    ASSERT_TRUE(media::RequireMedia(media::kVideoAudioMkv));
    ASSERT_NE(avcodec_find_encoder_by_name("libx264"), nullptr);
    ASSERT_NE(avcodec_find_encoder_by_name("mpeg4"), nullptr);
    const std::string prefix = (folder_ / "log").string();

    // libx264 keeps its own statistics: the name goes into its options.
    ASSERT_EQ(Open({"-i", media::MediaPath(media::kVideoAudioMkv), "-c:v", "libx264", "-pass", "1", "-passlogfile",
                    prefix, "-rc_override:v", "0,10,5/11,20,6", Out("out.mkv")}),
              0)
        << StreamsLog();
    OutputStream *video = Stream(AVMEDIA_TYPE_VIDEO);
    // The number in the name matches the two -rc_override ranges given above. The runs below,
    // without that option, get -0.
    EXPECT_EQ(Option(video, "stats"), prefix + "-2.log");
    EXPECT_EQ(Option(video, "flags"), "+pass1");
    EXPECT_TRUE(video->encoder_ctx->flags & AV_CODEC_FLAG_PASS1);
    // No file is opened by the engine for this encoder, in contrast to the mpeg4 runs below.
    EXPECT_FALSE(video->pass_log);
    ReleaseEngineRecords(run);

    // Other encoders: the first pass creates the file; two video streams of
    // one run never share one.
    ASSERT_EQ(Open({"-i", media::MediaPath(media::kVideoAudioMkv), "-map", "0:v", "-map", "0:v", "-c:v", "mpeg4",
                    "-pass", "1", "-passlogfile", prefix, Out("out.mkv")}),
              0)
        << StreamsLog();
    // Mapping the same input video twice gives two outputs, and no audio is added because the maps
    // choose the streams.
    ASSERT_EQ(run.OutputStreams.size(), 2u);
    EXPECT_TRUE(run.OutputStreams[0]->pass_log);
    EXPECT_TRUE(run.OutputStreams[1]->pass_log);
    EXPECT_TRUE(fs::exists(prefix + "-0.log"));
    // The second stream would otherwise have the same name as the first, so its index is appended.
    EXPECT_TRUE(fs::exists(prefix + "-0-1.log"));
    ReleaseEngineRecords(run);

    // The second pass reads the statistics a first pass left.
    ASSERT_EQ(Open({"-i", media::MediaPath(media::kVideoAudioMkv), "-c:v", "mpeg4", "-pass", "2", "-passlogfile",
                    prefix, Out("out.mkv")}),
              0)
        << StreamsLog();
    // This run depends on the -0.log file made by the mpeg4 first pass above, so the two cannot be
    // swapped. No frames were encoded, so the check asks for a buffer, not for its content.
    ASSERT_TRUE(Stream(AVMEDIA_TYPE_VIDEO)->encoder_ctx->stats_in);
    // Nobody frees the statistics buffer before the end of the loop.
    av_freep(&Stream(AVMEDIA_TYPE_VIDEO)->encoder_ctx->stats_in);
    ReleaseEngineRecords(run);

    // No first pass wrote under this prefix, so the log cannot be read and the run ends with 1.
    // TearDown releases what this last call leaves.
    EXPECT_EQ(Open({"-i", media::MediaPath(media::kVideoAudioMkv), "-c:v", "mpeg4", "-pass", "2", "-passlogfile",
                    prefix + "-none", Out("out.mkv")}),
              1);
    EXPECT_NE(StreamsLog().find("Error reading log file '" + prefix + "-none-0.log' for pass-2 encoding\n"),
              std::string::npos)
        << StreamsLog();
}

// Streams that cannot be encoded, built on a muxer by hand (no input needed).
TEST_F(OutputStreamsTest, DataAndUnknownStreamsMustBeCopied)
{
    struct Row {
        const char *name;
        // The stream constructors share this signature, so one loop can drive them; the last
        // argument is the source stream index.
        OutputStream *(*make)(EngineRunState &, FileOptions *, AVFormatContext *, int);
        const char *codec; // -c value, or null
        int code;
        const char *message;
    };
    const Row rows[] = {
        {"data", NewDataStream, nullptr, 1, "Data stream encoding not supported yet (only streamcopy)\n"},
        {"unknown", NewUnknownStream, nullptr, 1, "Unknown stream encoding not supported yet (only streamcopy)\n"},
        {"data copied", NewDataStream, "copy", 0, ""},
        {"unknown copied", NewUnknownStream, "copy", 0, ""},
        {"attachment", NewAttachmentStream, nullptr, 0, ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // This test calls the constructors directly rather than through Open, so it resets the run
        // itself for each row.
        ResetEngineRun(run, EngineRunOptions{});
        StreamsLog().clear();
        // Declared before the options that are given its address, so it outlives them.
        OptionGroup group{};
        FileOptions o;
        InitFileOptions(&o, &group);
        if (row.codec) {
            ASSERT_GE(ApplyNamedOption(run, &o, "c", row.codec), 0);
        }
        // The file record and its muxer are set up before the stream is made, as the constructor
        // works on both the run and the muxer.
        OutputFile *of = NewOutputFileRecord(run);
        AVFormatContext *oc = nullptr;
        ASSERT_GE(avformat_alloc_output_context2(&oc, nullptr, "matroska", nullptr), 0);
        // The record owns the muxer from here on. The plain pointer oc stays usable until
        // ReleaseEngineRecords and must not be freed separately.
        of->muxer.reset(oc);
        int code = 0;
        try {
            row.make(run, &o, oc, -1);
        } catch (const EngineExit &exit) {
            code = exit.code;
        }
        EXPECT_EQ(code, row.code);
        EXPECT_NE(StreamsLog().find(row.message), std::string::npos) << StreamsLog();
        if (code == 0) {
            ASSERT_EQ(run.OutputStreams.size(), 1u);
            // The attachment row reaches this with no -c option, so that constructor selects
            // copying by itself.
            EXPECT_EQ(run.OutputStreams[0]->stream_copy, 1);
            EXPECT_EQ(run.OutputStreams[0]->source_stream, -1);
        }
        if (row.make == NewAttachmentStream) {
            // An attachment has no packets to wait for, so its stream counts as finished from the
            // start.
            EXPECT_EQ(run.OutputStreams[0]->done_flags, DONE_ENCODING);
        }
        // Catching the exit above lets failed rows reach this cleanup as well.
        ReleaseFileOptions(&o);
        ReleaseEngineRecords(run);
    }
}

} // namespace
