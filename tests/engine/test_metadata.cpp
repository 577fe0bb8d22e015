// Output metadata and chapters: what an output inherits by default, what the
// metadata options change, and the chapter cut to the output's -ss/-t.
// Checked on the muxer context of outputs opened by the engine's driver.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <regex>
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
std::string &MetadataLog()
{
    // The reference is writable, and Open() uses it to empty the text before each run, so a search
    // of the log finds only messages of the latest Open().
    return support::LogCapture::Text();
}

// A test may call Open() several times on the one run state. It must call ReleaseEngineRecords()
// between two opens, since Open() resets the state; the last set of records is left to TearDown().
// A test that releases at the end of its own loop therefore has the release run once more on an
// already released state.
class MetadataTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id and the test name together keep tests apart that run at the same time in
        // different processes.
        folder_ = fs::temp_directory_path() / ("velmora-metadata-" + std::to_string(getpid()) + "-" +
                                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(folder_);
        capture_.emplace(AV_LOG_INFO);
    }
    void TearDown() override
    {
        // The records go first, while the capture still takes their messages and before the folder
        // holding their output file is deleted.
        ReleaseEngineRecords(run);
        capture_.reset();
        // With an error code passed in, remove_all reports a failure there instead of throwing, so
        // a leftover file cannot fail a test in its teardown.
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }

    // Opens "-y [inputs...] OPTIONS out.mkv"; 0 or the run's exit code.
    int Open(const std::vector<std::string> &inputs, const std::vector<std::string> &options)
    {
        // Both the run state and the log start afresh, so nothing from an earlier row can satisfy
        // a check on this one.
        ResetEngineRun(run, EngineRunOptions{});
        MetadataLog().clear();
        args_ = {"velmora-engine", "-y"};
        for (const std::string &in : inputs) {
            args_.push_back("-i");
            args_.push_back(media::MediaPath(in));
        }
        args_.insert(args_.end(), options.begin(), options.end());
        args_.push_back((folder_ / "out.mkv").string());
        // Pointers are taken only once args_ is complete: a later push_back could move the strings
        // and leave earlier pointers dangling.
        argv_.clear();
        for (std::string &a : args_) argv_.push_back(a.data());
        // The terminating null follows the convention of main(); the count passed below comes from
        // args_ and leaves it out.
        argv_.push_back(nullptr);
        // Failure arrives in two ways: a negative return, mapped to 1, or an EngineExit thrown
        // from deeper down, which brings its own code.
        try {
            return ParseAndOpenFiles(run, static_cast<int>(args_.size()), argv_.data()) < 0 ? 1 : 0;
        } catch (const EngineExit &exit) {
            return exit.code;
        }
    }

    // Use it only after Open() returned 0: at(0) throws when there is no output file. The run
    // keeps ownership of the context.
    AVFormatContext *Muxer() { return run.OutputFiles.at(0)->muxer.get(); }

    static std::string Tag(AVDictionary *dict, const char *key)
    {
        const AVDictionaryEntry *e = av_dict_get(dict, key, nullptr, 0);
        return e ? e->value : "<none>";
    }

    std::string StreamTag(AVMediaType type, const char *key)
    {
        for (unsigned i = 0; i < Muxer()->nb_streams; i++)
            if (Muxer()->streams[i]->codecpar->codec_type == type) return Tag(Muxer()->streams[i]->metadata, key);
        return "<no stream>";
    }

    EngineRunState run;
    fs::path folder_;
    std::optional<support::LogCapture> capture_;

private:
    // Members rather than locals of Open(), because argv_ points into the strings of args_ and
    // both then stay valid after Open() has returned.
    std::vector<std::string> args_;
    std::vector<char *> argv_;
};

TEST_F(MetadataTest, OptionsDecideWhatTheOutputInherits)
{
    ASSERT_TRUE(media::RequireMedia(media::kChaptersMkv));
    ASSERT_TRUE(media::RequireMedia(media::kVideoAudioMkv));

    // The last field is compared only when chapters is not 0, so the row without chapters can
    // leave it empty.
    struct Row {
        std::vector<std::string> inputs;
        std::vector<std::string> options;
        std::string title, videoLanguage, audioLanguage;
        unsigned chapters;
        std::string firstChapterTitle;
    };
    const std::vector<std::string> chapters = {media::kChaptersMkv};
    const Row rows[] = {
        // Everything is inherited by default.
        {chapters, {"-c", "copy"}, "Velmora chapters", "fra", "eng", 3, "One"},
        // Encoded streams keep their language too.
        {chapters, {}, "Velmora chapters", "fra", "eng", 3, "One"},
        // -map_metadata -1: nothing of the input's, chapters without titles.
        {chapters, {"-c", "copy", "-map_metadata", "-1"}, "<none>", "<none>", "<none>", 3, "<none>"},
        {chapters, {"-c", "copy", "-metadata", "title=x"}, "x", "fra", "eng", 3, "One"},
        {chapters, {"-c", "copy", "-metadata:s:a", "language="}, "Velmora chapters", "fra", "<none>", 3, "One"},
        {chapters, {"-c", "copy", "-metadata:c:1", "title=Deux"}, "Velmora chapters", "fra", "eng", 3, "One"},
        {chapters, {"-c", "copy", "-map_chapters", "-1"}, "Velmora chapters", "fra", "eng", 0, ""},
        // The video stream's tags go to the audio stream; the automatic
        // stream copy is off, so the video stream gets none.
        {chapters, {"-c", "copy", "-map_metadata:s:a", "0:s:v"}, "Velmora chapters", "<none>", "fra", 3, "One"},
        // Global metadata comes from the first input, chapters from the
        // first input that has some.
        {{media::kVideoAudioMkv, media::kChaptersMkv}, {"-c", "copy"}, "<none>", "<none>", "<none>", 3, "One"},
        {{media::kVideoAudioMkv, media::kChaptersMkv},
         {"-c", "copy", "-map_metadata", "1"},
         "Velmora chapters",
         "<none>",
         "<none>",
         3,
         "One"},
    };
    for (const Row &row : rows) {
        // The joined options serve both as the label of a failure and as the text searched for
        // "Deux" below.
        std::string trace;
        for (const auto &o : row.options) trace += o + " ";
        SCOPED_TRACE(trace + "(inputs: " + std::to_string(row.inputs.size()) + ")");
        ASSERT_EQ(Open(row.inputs, row.options), 0) << MetadataLog();
        EXPECT_EQ(Tag(Muxer()->metadata, "title"), row.title);
        EXPECT_EQ(StreamTag(AVMEDIA_TYPE_VIDEO, "language"), row.videoLanguage);
        EXPECT_EQ(StreamTag(AVMEDIA_TYPE_AUDIO, "language"), row.audioLanguage);
        // An assertion, because the lines below index the chapter array and a wrong count could
        // take them past its end.
        ASSERT_EQ(Muxer()->nb_chapters, row.chapters);
        if (row.chapters) {
            EXPECT_EQ(Tag(Muxer()->chapters[0]->metadata, "title"), row.firstChapterTitle);
        }
        // Chapter indexes count from 0, so "-metadata:c:1" renames the second chapter while the
        // first is still expected to be "One". Only the row with that option has "Deux" in its
        // trace.
        if (trace.find("Deux") != std::string::npos) {
            EXPECT_EQ(Tag(Muxer()->chapters[1]->metadata, "title"), "Deux");
        }
        ReleaseEngineRecords(run);
    }
}

TEST_F(MetadataTest, RotateEntryMarksTheStream)
{
    ASSERT_TRUE(media::RequireMedia(media::kChaptersMkv));
    // Only the video is copied here, so the entry is tested with an audio stream that is not under
    // "-c copy".
    ASSERT_EQ(Open({media::kChaptersMkv}, {"-c:v", "copy", "-metadata:s:v", "rotate=90"}), 0) << MetadataLog();
    EXPECT_EQ(StreamTag(AVMEDIA_TYPE_VIDEO, "rotate"), "90");
    // The specifier s:v limits the entry to video: the flag has to be set on output stream 0 and
    // stay clear on stream 1.
    EXPECT_EQ(run.OutputStreams.at(0)->rotation_overridden, 1);
    EXPECT_EQ(run.OutputStreams.at(1)->rotation_overridden, 0);
}

TEST_F(MetadataTest, CreationTimeEntries)
{
    ASSERT_TRUE(media::RequireMedia(media::kChaptersMkv));
    ASSERT_EQ(Open({media::kChaptersMkv}, {"-c", "copy", "-metadata", "creation_time=now"}), 0) << MetadataLog();
    // The clock value cannot be known in advance, so only its shape is checked. regex_match has to
    // cover the whole value, which also rules out a literal "now" being stored.
    EXPECT_TRUE(
        std::regex_match(Tag(Muxer()->metadata, "creation_time"), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")))
        << Tag(Muxer()->metadata, "creation_time");
    ReleaseEngineRecords(run);

    // -timestamp becomes a creation_time entry, set after the automatic
    // copy that drops the input's own creation_time.
    ASSERT_EQ(Open({media::kChaptersMkv}, {"-c", "copy", "-timestamp", "2020-01-02T03:04:05Z"}), 0) << MetadataLog();
    // The option ended in "Z" and the entry ends in "+0000": the time is parsed and printed again,
    // not copied as text.
    EXPECT_EQ(Tag(Muxer()->metadata, "creation_time"), "2020-01-02T03:04:05+0000");
    EXPECT_NE(MetadataLog().find("timestamp is deprecated"), std::string::npos);
}

TEST_F(MetadataTest, BadMetadataOptionsEndTheRun)
{
    ASSERT_TRUE(media::RequireMedia(media::kChaptersMkv));
    struct Row {
        std::vector<std::string> options;
        const char *message;
    };
    // The input has three chapters, 0 to 2, and is the only file, index 0, so the indexes 3, 5 and
    // 7 are all out of range. Messages are searched for verbatim, down to the two spaces in "match
    // any".
    const Row rows[] = {
        {{"-metadata", "novalue"}, "No '=' character in metadata string novalue.\n"},
        {{"-metadata:c:5", "title=x"}, "Invalid chapter index 5 in metadata specifier.\n"},
        {{"-metadata:p", "title=x"}, "Invalid metadata specifier p.\n"},
        {{"-metadata:x", "title=x"}, "Invalid metadata type x.\n"},
        {{"-metadata:sa", "title=x"}, "Invalid metadata specifier a.\n"},
        {{"-map_metadata", "5"}, "Invalid input file index 5 while processing metadata maps\n"},
        {{"-map_metadata", "0:c:7"}, "Invalid chapter index 7 while processing metadata maps.\n"},
        {{"-map_metadata", "0:s:d"}, "Stream specifier d does not match  any streams.\n"},
        {{"-map_chapters", "3"}, "Invalid input file index 3 in chapter mapping.\n"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.options[0] + " " + row.options[1]);
        std::vector<std::string> options = {"-c", "copy"};
        options.insert(options.end(), row.options.begin(), row.options.end());
        // A plain expectation, so that one wrong row does not keep the remaining rows from
        // running.
        EXPECT_EQ(Open({media::kChaptersMkv}, options), 1);
        EXPECT_NE(MetadataLog().find(row.message), std::string::npos) << MetadataLog();
        // Opening may have got as far as creating records before it failed, so they are released
        // here as after a success.
        ReleaseEngineRecords(run);
    }
}

// The whole way to a written file: stream copy, so no encoder is needed.
TEST_F(MetadataTest, WrittenFileCarriesMetadataAndCutChapters)
{
    ASSERT_TRUE(media::RequireMedia(media::kChaptersMkv));
    const std::string out = (folder_ / "written.mkv").string();
    // RunEngine() is used instead of the fixture's run, so the result is read back from the file.
    // Standing after the input, -ss belongs to the output, and 1.5 s falls inside the second
    // chapter: one chapter is dropped and one is kept in part.
    ASSERT_EQ(RunEngine({"velmora-engine", "-y", "-i", media::MediaPath(media::kChaptersMkv), "-c", "copy", "-ss",
                         "1.5", "-metadata", "title=Written", out},
                        false)
                  .code,
              0);
    const media::MediaInfo info = media::ProbeFile(out, false);
    ASSERT_TRUE(info.opened) << info.error;
    EXPECT_EQ(info.title, "Written");
    // 0-1 s lies before the cut; 1-2 s and 2-3 s remain.
    EXPECT_EQ(info.chapters, 2);
    // Both streams must be present before the next lines dereference them.
    ASSERT_TRUE(info.First("video") && info.First("audio"));
    EXPECT_EQ(info.First("video")->language, "fra");
    EXPECT_EQ(info.First("audio")->language, "eng");
}

// The chapter cut on records built by hand: one input chapter of 10-20 s and
// one of 20-30 s (time base 1/1000).
TEST(MetadataChapters, ChaptersFollowTheOutputStartAndLength)
{
    struct Row {
        const char *name;
        int64_t outputStart, durationLimit, timestampOffset; // microseconds
        std::vector<std::pair<int64_t, int64_t>> expected;   // milliseconds
    };
    // With "-ss 15 -t 3" the output covers 15-18 s of the input. The chapter of 10-20 s is clipped
    // to that and shifted by 15 s, giving 0-3 s; the one starting at 20 s lies past the end and is
    // dropped. With "-t 12" there is no shift, so 10-20 s is only cut to 10-12 s.
    const Row rows[] = {
        {"whole", AV_NOPTS_VALUE, INT64_MAX, 0, {{10000, 20000}, {20000, 30000}}},
        {"-ss 15", 15000000, INT64_MAX, 0, {{0, 5000}, {5000, 15000}}},
        {"-ss 15 -t 3", 15000000, 3000000, 0, {{0, 3000}}},
        {"-ss 25", 25000000, INT64_MAX, 0, {{0, 5000}}},
        {"-t 12", AV_NOPTS_VALUE, 12000000, 0, {{10000, 12000}}},
        {"-t 5", AV_NOPTS_VALUE, 5000000, 0, {}},
        // An input offset by -10 s: its chapters move 10 s earlier.
        {"offset -10", AV_NOPTS_VALUE, INT64_MAX, -10000000, {{0, 10000}, {10000, 20000}}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        InputFile input;
        input.demuxer.reset(avformat_alloc_context());
        input.timestamp_offset = row.timestampOffset;
        AVFormatContext *is = input.demuxer.get();
        // The array, the chapters and their tags come from the av_ allocators because libavformat
        // frees them as part of the context.
        is->chapters = static_cast<AVChapter **>(av_calloc(2, sizeof(AVChapter *)));
        for (int i = 0; i < 2; i++) {
            auto *ch = static_cast<AVChapter *>(av_mallocz(sizeof(AVChapter)));
            ch->id = i;
            ch->time_base = AVRational{1, 1000};
            // Chapter 0 becomes 10000-20000 and chapter 1 becomes 20000-30000, so the two touch
            // without a gap.
            ch->start = 10000 + 10000 * i;
            ch->end = ch->start + 10000;
            av_dict_set(&ch->metadata, "title", i ? "Two" : "One", 0);
            is->chapters[is->nb_chapters++] = ch;
        }
        OutputFile output;
        AVFormatContext *oc = nullptr;
        ASSERT_GE(avformat_alloc_output_context2(&oc, nullptr, "matroska", nullptr), 0);
        // The output owns the context from here on; oc stays as a plain pointer for the checks
        // below.
        output.muxer.reset(oc);
        output.output_start = row.outputStart;
        output.duration_limit = row.durationLimit;

        // The last argument, 0, leaves the chapter metadata out: the input chapters have titles,
        // yet the copies are checked to have no dictionary at all.
        ASSERT_EQ(CopyChapters(&input, &output, 0), 0);
        std::vector<std::pair<int64_t, int64_t>> got;
        for (unsigned i = 0; i < oc->nb_chapters; i++) {
            got.emplace_back(oc->chapters[i]->start, oc->chapters[i]->end);
            EXPECT_EQ(oc->chapters[i]->metadata, nullptr);
        }
        // Comparing the whole list also catches an extra, missing or misplaced chapter.
        EXPECT_EQ(got, row.expected);
    }
}

} // namespace
