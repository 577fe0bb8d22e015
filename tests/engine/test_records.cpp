// The engine records: defaults at creation, numbering, the release of a
// run that ended half-way, and the per-run reset.
#include <gtest/gtest.h>

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

#include "engine/logging.h"
#include "engine/stages.h"
#include "support/exit_code.h"
#include "support/log_capture.h"
#include "support/media.h"

namespace {

using support::ExitCodeOf;
using support::kNoExit;

using RecordsLogCapture = support::LogCapture;

class RecordsTest : public ::testing::Test {
protected:
    EngineRunState run;
};

// A stream nobody uses must not be demuxed: its demuxer stream starts at
// discard-all.
TEST_F(RecordsTest, InputStreamRecordDiscardsItsDemuxerStream)
{
    const std::string path = media::MediaPath(media::kVideoAudioMp4);
    ASSERT_TRUE(media::RequireMedia(media::kVideoAudioMp4));

    InputFile *ifile = NewInputFileRecord(run);
    AVFormatContext *fmt = nullptr;
    ASSERT_EQ(avformat_open_input(&fmt, path.c_str(), nullptr, nullptr), 0);
    ifile->demuxer.reset(fmt);
    ASSERT_GE(fmt->nb_streams, 2u);
    for (unsigned i = 0; i < fmt->nb_streams; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(fmt->streams[i]->discard, AVDISCARD_DEFAULT);
        const InputStream *ist = NewInputStreamRecord(run, 0, fmt->streams[i]);
        EXPECT_EQ(ist->stream, fmt->streams[i]);
        EXPECT_EQ(fmt->streams[i]->discard, AVDISCARD_ALL);
    }
}

TEST_F(RecordsTest, OutputFilesAndGraphsNumberTheirRecords)
{
    struct Row {
        int streams; // streams created for this output file
        int expected_first;
    };
    const Row rows[] = {{2, 0}, {3, 2}, {0, 5}, {1, 5}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.expected_first);
        const OutputFile *of = NewOutputFileRecord(run);
        EXPECT_EQ(of->first_stream, row.expected_first);
        for (int i = 0; i < row.streams; i++) NewOutputStreamRecord(run);
    }
    for (int i = 0; i < 3; i++) EXPECT_EQ(NewFilterGraphRecord(run)->graph_index, i);

    FilterGraph *fg = run.FilterGraphs[1].get();
    const FilterInput *in = NewFilterInputRecord(*fg);
    const FilterOutput *out = NewFilterOutputRecord(*fg);
    EXPECT_EQ(in->owner, fg);
    EXPECT_EQ(out->owner, fg);
    EXPECT_EQ(out->feeds, nullptr);
}

// A run that ends while an output is being opened leaves half-filled
// records and grown-but-empty slots; the release must take them all without
// touching null fields (ASan and LSan check the rest).
TEST_F(RecordsTest, ReleaseTakesHalfFilledRecordsAndEmptySlots)
{
    FilterGraph *fg = NewFilterGraphRecord(run);
    fg->description = "[0:a]anull[out]";
    fg->graph.reset(avfilter_graph_alloc());
    FilterInput *in = NewFilterInputRecord(*fg);
    in->name = "anull";
    FilterOutput *out = NewFilterOutputRecord(*fg);
    out->pending_pad.reset(avfilter_inout_alloc());
    out->pending_pad->name = av_strdup("out");
    NewFilterGraphRecord(run); // a simple graph never configured

    InputStream *ist = NewInputStreamRecord(run, 0, nullptr);
    ist->frame.reset(av_frame_alloc());
    ist->decoder_ctx.reset(avcodec_alloc_context3(nullptr));
    ASSERT_GE(av_dict_set(InOut(ist->decoder_options), "threads", "auto", 0), 0);
    ist->hwaccel_device = "none";
    ist->filter_inputs.push_back(in);
    ASSERT_EQ(ist->last_channel_layout.Assign(AVChannelLayout AV_CHANNEL_LAYOUT_STEREO), 0);
    in->fed_by = ist;
    NewInputFileRecord(run); // demuxer never opened

    OutputFile *of = NewOutputFileRecord(run);
    AVFormatContext *mux = nullptr;
    ASSERT_GE(avformat_alloc_output_context2(&mux, nullptr, "mp4", "never-opened.mp4"), 0);
    of->muxer.reset(mux); // its I/O was never opened: pb stays null
    ASSERT_GE(av_dict_set(InOut(of->muxer_options), "preload", "500000", 0), 0);

    OutputStream *ost = NewOutputStreamRecord(run);
    ost->stream = avformat_new_stream(mux, nullptr);
    ost->encoder_ctx.reset(avcodec_alloc_context3(nullptr));
    ost->sink_frame.reset(av_frame_alloc());
    ost->filter_desc = "anull";
    ost->channel_map = {0, -1};
    ost->key_frame_times = {0, 1000};
    ASSERT_GE(av_dict_set(InOut(ost->encoder_options), "b", "96000", 0), 0);
    ost->filter_output = out;
    out->feeds = ost;
    const AVBitStreamFilter *null_bsf = av_bsf_get_by_name("null");
    ASSERT_NE(null_bsf, nullptr);
    for (int i = 0; i < 2; i++) {
        AVBSFContext *bsf = nullptr;
        ASSERT_EQ(av_bsf_alloc(null_bsf, &bsf), 0);
        ost->bsf_chain.emplace_back(bsf);
    }

    // The run ended right after growing the lists: the new slots are empty.
    GrowList(run.OutputStreams);
    GrowList(run.InputStreams);
    GrowList(run.OutputFiles);

    ReleaseEngineRecords(run);
    EXPECT_TRUE(run.FilterGraphs.empty());
    EXPECT_TRUE(run.InputFiles.empty());
    EXPECT_TRUE(run.InputStreams.empty());
    EXPECT_TRUE(run.OutputFiles.empty());
    EXPECT_TRUE(run.OutputStreams.empty());

    ReleaseEngineRecords(run); // a second release finds nothing to do
}

// The per-run reset must leave only the new run's records, even when the
// earlier run never reached its clean-up.
TEST_F(RecordsTest, SecondRunSeesOnlyItsOwnRecords)
{
    NewInputStreamRecord(run, 0, nullptr)->frame.reset(av_frame_alloc());
    NewInputFileRecord(run);
    NewOutputFileRecord(run);
    NewOutputStreamRecord(run);
    NewFilterGraphRecord(run);
    run.InputStreamsPossible = 1;

    ResetEngineRun(run, EngineRunOptions{});
    EXPECT_EQ(run.InputStreamsPossible, 0);

    NewOutputStreamRecord(run);
    const OutputFile *of = NewOutputFileRecord(run);
    EXPECT_EQ(run.InputStreams.size(), 0u);
    EXPECT_EQ(run.InputFiles.size(), 0u);
    EXPECT_EQ(run.FilterGraphs.size(), 0u);
    EXPECT_EQ(run.OutputStreams.size(), 1u);
    EXPECT_EQ(of->first_stream, 1);
    EXPECT_EQ(NewFilterGraphRecord(run)->graph_index, 0);
}

TEST(RecordsGrowth, ListsStopBelowTheArrayLimit)
{
    struct Row {
        size_t new_count;
        size_t element_size;
        int expected_code; // kNoExit: the list may grow
    };
    const Row rows[] = {
        {size_t(INT_MAX) / 4 - 1, 4, kNoExit}, {size_t(INT_MAX) / 4, 4, 1},       {size_t(INT_MAX) / 8 - 1, 8, kNoExit},
        {size_t(INT_MAX) / 8, 8, 1},           {size_t(INT_MAX) / 8 + 100, 8, 1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.new_count);
        RecordsLogCapture log;
        EXPECT_EQ(ExitCodeOf([&] { CheckListGrowth(row.new_count, row.element_size); }), row.expected_code);
        EXPECT_EQ(RecordsLogCapture::Text(), row.expected_code == 1 ? "Array too big.\n" : "");
    }
}

} // namespace
