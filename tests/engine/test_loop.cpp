// The scheduling loop's choices, input reading with timestamp checks and
// packet writing with timestamp repair, on records built by hand.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "engine/logging.h"
#include "engine/stages.h"
#include "support/log_capture.h"
#include "support/media.h"

namespace {

// Records of one hand-made run; everything is released at the end.
class LoopTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The capture is opened after the level is changed, and TearDown undoes the two in reverse
        // order.
        saved_level_ = av_log_get_level();
        av_log_set_level(AV_LOG_DEBUG);
        log_.emplace(AV_LOG_TRACE);
    }
    void TearDown() override
    {
        log_.reset();
        av_log_set_level(saved_level_);
        ReleaseEngineRecords(run); // the demuxers go before their I/O contexts
        // With custom I/O the demuxer leaves its context to the caller, so it is freed here. The
        // buffer is taken from the context and not from the pointer first allocated, because the
        // library may have replaced it meanwhile.
        for (AVIOContext *io : custom_io_) {
            av_freep(&io->buffer);
            avio_context_free(&io);
        }
    }

    // Logged text at `level` or more severe that contains `part`.
    bool Logged(const std::string &part, int level = AV_LOG_TRACE) const
    {
        for (const support::LogCapture::Line &line : support::LogCapture::Lines()) {
            // Smaller numbers are more severe, so AV_LOG_WARNING also accepts errors, and the
            // default accepts everything up to trace.
            if (line.level <= level && line.text.find(part) != std::string::npos) return true;
        }
        return false;
    }
    // Gives the level of the first line that contains the text, or -1 if there is none. No row
    // expects -1, so a missing message fails a level comparison too.
    int LevelOf(const std::string &part) const
    {
        for (const support::LogCapture::Line &line : support::LogCapture::Lines()) {
            if (line.text.find(part) != std::string::npos) return line.level;
        }
        return -1;
    }

    // Opens path as the next input file with every stream read (none decoded).
    InputFile *OpenInput(const std::string &path, AVIOContext *io = nullptr)
    {
        // The context is allocated by hand because a custom I/O context has to be in place before
        // the file is opened.
        AVFormatContext *ic = avformat_alloc_context();
        if (io) {
            ic->pb = io;
            ic->flags |= AVFMT_FLAG_CUSTOM_IO;
        }
        // A failed open frees the context itself, while a failure in the next step leaves it open
        // and needs an explicit close.
        if (avformat_open_input(&ic, path.c_str(), nullptr, nullptr) < 0) return nullptr;
        if (avformat_find_stream_info(ic, nullptr) < 0) {
            avformat_close_input(&ic);
            return nullptr;
        }
        // The index is taken before the record is added, as is first_stream below before the
        // streams are, so both name the first new element.
        const int file_number = static_cast<int>(run.InputFiles.size());
        InputFile *f = NewInputFileRecord(run);
        f->demuxer.reset(ic);
        f->first_stream = static_cast<int32_t>(run.InputStreams.size());
        f->stream_count = static_cast<int32_t>(ic->nb_streams);
        // Shifts the file so that it starts at zero: a start time of 1400000 microseconds gives an
        // offset of -1400000. An unknown start time means no shift.
        f->timestamp_offset = ic->start_time == AV_NOPTS_VALUE ? 0 : -ic->start_time;
        f->last_read_dts = AV_NOPTS_VALUE;
        for (unsigned i = 0; i < ic->nb_streams; i++) {
            InputStream *ist = NewInputStreamRecord(run, file_number, ic->streams[i]);
            ist->discarded = 0;
            // The context only carries the stream's parameters; no decoder is opened, as these
            // tests read packets without decoding them.
            ist->decoder_ctx.reset(avcodec_alloc_context3(nullptr));
            avcodec_parameters_to_context(ist->decoder_ctx.get(), ic->streams[i]->codecpar);
            ic->streams[i]->discard = AVDISCARD_DEFAULT;
            // With no prediction yet, the first packet has nothing to be compared with.
            ist->predicted_dts = ist->predicted_pts = AV_NOPTS_VALUE;
        }
        return f;
    }

    // An I/O context over the bytes of path that fails with EIO once
    // fail_at bytes have been read.
    AVIOContext *FailingIo(const std::string &path, int64_t fail_at)
    {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        source_ = bytes.str();
        // The data is cut at fail_at, so reaching its end is the moment of failure. A file shorter
        // than that is kept whole and fails at its own end.
        source_.resize(std::min<size_t>(source_.size(), static_cast<size_t>(fail_at)));
        const int size = 4096;
        // The buffer has to come from av_malloc, since the library may free or replace it.
        auto *buffer = static_cast<unsigned char *>(av_malloc(size));
        // There is no write or seek callback, so the input can only be read forwards. The fixture
        // itself is the opaque pointer and must outlive the context.
        AVIOContext *io = avio_alloc_context(buffer, size, 0, this, &LoopTest::ReadFailing, nullptr, nullptr);
        custom_io_.push_back(io);
        return io;
    }

    static int ReadFailing(void *opaque, uint8_t *buf, int size)
    {
        auto *self = static_cast<LoopTest *>(opaque);
        // Returning EIO instead of AVERROR_EOF is what makes this a read error and not an ordinary
        // end.
        if (self->read_at_ >= self->source_.size()) return AVERROR(EIO);
        // The last read may be short: with 20000 bytes and requests of 4096, the fifth call
        // returns the remaining 3616.
        const size_t n = std::min(static_cast<size_t>(size), self->source_.size() - self->read_at_);
        std::memcpy(buf, self->source_.data() + self->read_at_, n);
        self->read_at_ += n;
        return static_cast<int>(n);
    }

    EngineRunState run;
    std::optional<support::LogCapture> log_;
    // Owned by the fixture and released in TearDown after the demuxers that read through them.
    std::vector<AVIOContext *> custom_io_;
    std::string source_;
    // Shared by all contexts made by FailingIo, so it has to be set back to zero before another
    // one is used.
    size_t read_at_ = 0;
    int saved_level_ = AV_LOG_INFO;
};

// Reads until the file reports its end; at most `limit` reads.
void ReadToEnd(EngineRunState &run, int file_index, int limit = 10000)
{
    // The limit keeps a file that never reports its end from hanging the test. Return values are
    // ignored because only the end mark decides.
    for (int i = 0; i < limit && !run.InputFiles[file_index]->reached_eof; i++) ProcessInput(run, file_index);
}

} // namespace

TEST(TimestampArithmetic, OverflowLeavesTheValueUnknownOrSaturated)
{
    struct Row {
        int64_t a, b, add, sub, limit_add;
    };
    // AV_NOPTS_VALUE is INT64_MIN, so "unknown" is also the lowest number of the type.
    const int64_t kNone = AV_NOPTS_VALUE;
    // TimestampAdd and TimestampSub give "unknown" if the first value is unknown or the result
    // does not fit. LimitAdd treats its input as a plain number and stops at the ends of the
    // range: INT64_MAX + 1 stays INT64_MAX. In the sixth row the sum is 0, but the difference of
    // -18000000000000000000 is below the range.
    const Row rows[] = {
        {5, 7, 12, -2, 12},
        {kNone, 7, kNone, kNone, INT64_MIN + 7},
        {INT64_MAX, 1, kNone, INT64_MAX - 1, INT64_MAX},
        {INT64_MAX - 1, 1, INT64_MAX, INT64_MAX - 2, INT64_MAX},
        {-INT64_MAX, -1, kNone, -INT64_MAX + 1, INT64_MIN}, // the sum would be the "unknown" value itself
        {-9000000000000000000, 9000000000000000000, 0, kNone, 0},
        {INT64_MAX, INT64_MAX, kNone, 0, INT64_MAX},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::to_string(row.a) + " " + std::to_string(row.b));
        EXPECT_EQ(TimestampAdd(row.a, row.b), row.add);
        EXPECT_EQ(TimestampSub(row.a, row.b), row.sub);
        EXPECT_EQ(LimitAdd(row.a, row.b), row.limit_add);
    }
}

// The output stream that lags furthest behind is served; ties go to the
// earlier stream; a finished one is never chosen; a blocked winner means
// nothing can be served now.
TEST_F(LoopTest, ChooseOutputStream)
{
    AVFormatContext *muxer = nullptr;
    ASSERT_GE(avformat_alloc_output_context2(&muxer, nullptr, "null", nullptr), 0);
    OutputFile *of = NewOutputFileRecord(run);
    // The file record takes ownership of the muxer; the raw pointer is kept only for adding
    // streams.
    of->muxer.reset(muxer);
    const AVRational bases[] = {{1, 1000}, {1, 48000}};
    OutputStream *streams[2];
    for (int i = 0; i < 2; i++) {
        streams[i] = NewOutputStreamRecord(run);
        streams[i]->stream = avformat_new_stream(muxer, nullptr);
        streams[i]->stream->time_base = bases[i];
        streams[i]->stream_index = i;
    }
    struct Side {
        int64_t dts; // muxer time base; kUnwritten: nothing muxed yet
        int done, blocked;
    };
    // One above AV_NOPTS_VALUE, so that a row can tell "no packet yet" from "a packet without a
    // DTS".
    const int64_t kUnwritten = INT64_MIN + 1;
    struct Row {
        const char *name;
        Side a, b;
        int expected; // index, -1 for none
    };
    // Times are compared across time bases: 1000 at 1/1000 and 48000 at 1/48000 are both one
    // second, a tie that goes to the first. A DTS of -960 at 1/48000 is -20 ms and comes before a
    // stream with nothing written. Any nonzero done value counts as finished.
    const Row rows[] = {
        {"nothing written yet", {kUnwritten, 0, 0}, {kUnwritten, 0, 0}, 0},
        {"equal times in different time bases", {1000, 0, 0}, {48000, 0, 0}, 0},
        {"second lags", {2000, 0, 0}, {48000, 0, 0}, 1},
        {"first not written, second at 0", {kUnwritten, 0, 0}, {0, 0, 0}, 0},
        {"second before zero", {kUnwritten, 0, 0}, {-960, 0, 0}, 1},
        {"lagging stream finished", {2000, 0, 0}, {48000, 1, 0}, 0},
        {"all finished", {2000, 2, 0}, {48000, 3, 0}, -1},
        {"lagging stream blocked", {2000, 0, 0}, {48000, 0, 1}, -1},
        {"leading stream blocked", {2000, 0, 1}, {48000, 0, 0}, 1},
        {"last packet had no DTS", {AV_NOPTS_VALUE, 0, 0}, {0, 0, 0}, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const Side sides[2] = {row.a, row.b};
        for (int i = 0; i < 2; i++) {
            // The same two streams serve all rows, so every field that takes part in the choice is
            // set again each time.
            streams[i]->packets_muxed = sides[i].dts == kUnwritten ? 0 : 1;
            streams[i]->last_muxed_dts = sides[i].dts == kUnwritten ? AV_NOPTS_VALUE : sides[i].dts;
            streams[i]->done_flags = sides[i].done;
            streams[i]->blocked = sides[i].blocked;
        }
        // A blocked winner gives a null pointer and not the other stream, even when that one could
        // be served.
        EXPECT_EQ(ChooseOutputStream(run), row.expected < 0 ? nullptr : streams[row.expected]);
    }
}

// A read error that is not the end of input fails the run once the outputs
// are done; a cut-off file only ends early.
TEST_F(LoopTest, ReadErrorFailsTheRunButATruncatedFileDoesNot)
{
    ASSERT_TRUE(media::RequireMedia(media::kVideoAudioMkv));
    ASSERT_TRUE(media::RequireMedia(media::kTruncatedMkv));
    struct Row {
        const char *name;
        bool failing_io;
        std::string file;
        int expected_code;
    };
    const Row rows[] = {
        {"I/O error half way", true, media::MediaPath(media::kVideoAudioMkv), 1},
        {"truncated file", false, media::MediaPath(media::kTruncatedMkv), 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Both rows share one run, so the code stored by the first would otherwise be seen by the
        // second.
        run.StoredReturnCode = 0;
        read_at_ = 0;
        AVIOContext *io = row.failing_io ? FailingIo(row.file, 20000) : nullptr;
        const int file_index = static_cast<int>(run.InputFiles.size());
        InputFile *f = OpenInput(row.file, io);
        ASSERT_TRUE(f);
        ReadToEnd(run, file_index);
        // The end mark is set after an error as well as after a normal end; only the stored return
        // code tells them apart.
        EXPECT_EQ(f->reached_eof, 1);
        // Packets arrived before the end, so the failure happened during reading and not while
        // opening.
        EXPECT_GT(run.InputStreams[f->first_stream]->packets_read, 0u);
        EXPECT_EQ(run.StoredReturnCode, row.expected_code);
    }
    // The log is not cleared between the rows, so the first row's error can still be found here.
    EXPECT_TRUE(Logged("Input/output error", AV_LOG_ERROR));
}

// Per-stream timestamp checks against the predicted DTS: a format without
// discontinuities drops a DTS far off the prediction, a small difference
// passes untouched.
TEST_F(LoopTest, DtsFarFromPredictionIsDropped)
{
    ASSERT_TRUE(media::RequireMedia(media::kVideoOnlyMp4));
    struct Row {
        const char *name;
        int64_t behind_us; // prediction this far before the packet's DTS
        bool dropped;
    };
    // The two distances lie on either side of the tolerated difference: 200000 seconds is more
    // than two days, 100 seconds is ordinary drift.
    const Row rows[] = {
        {"200000 s off", INT64_C(200000) * AV_TIME_BASE, true},
        {"100 s off", INT64_C(100) * AV_TIME_BASE, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Without this, the warning of the first row would be found again in the second.
        support::LogCapture::Clear();
        const int file_index = static_cast<int>(run.InputFiles.size());
        InputFile *f = OpenInput(media::MediaPath(media::kVideoOnlyMp4));
        ASSERT_TRUE(f);
        InputStream *ist = run.InputStreams[f->first_stream].get();
        // The first read gives a real DTS from which a prediction can be built.
        ASSERT_EQ(ProcessInput(run, file_index), 0);
        const int64_t first_dts = f->last_read_dts;
        // The prediction is in microseconds, like the row's distance. Moving it back makes the
        // next packet appear that far ahead.
        ist->predicted_dts = first_dts - row.behind_us;
        ASSERT_EQ(ProcessInput(run, file_index), 0);
        EXPECT_EQ(Logged("invalid dropping", AV_LOG_WARNING), row.dropped);
        // A dropped DTS does not move the last DTS read.
        EXPECT_EQ(f->last_read_dts == first_dts, row.dropped);
    }
}

// Timestamp repair before muxing.
TEST_F(LoopTest, WriteFrameRepairsTimestamps)
{
    struct In {
        int64_t dts, pts;
    };
    struct Row {
        const char *name;
        AVMediaType type;
        bool encoded;
        bool non_strict;
        int64_t last_dts; // AV_NOPTS_VALUE: first packet
        int64_t frame_limit;
        std::vector<In> in;
        std::vector<std::pair<int64_t, int64_t>> out; // dts, pts
        const char *message;                          // expected text, or null
        int level;                                    // its level
    };
    // In the first row the middle one of PTS 8, DTS 10 and last DTS + 1 = 9 becomes both
    // timestamps; without a last DTS the PTS is used. Otherwise a DTS must be at least the last
    // one plus 1: 999 after 1002 becomes 1003, and the PTS is raised only if it is lower. For
    // audio a plain repeat is logged at debug level, a larger step back as a warning; for video a
    // repeat is already a warning.
    const Row rows[] = {
        {"DTS after PTS",
         AVMEDIA_TYPE_VIDEO,
         true,
         false,
         8,
         INT64_MAX,
         {{10, 8}},
         {{9, 9}},
         "Invalid DTS: 10 PTS: 8",
         AV_LOG_WARNING},
        {"DTS after PTS, first packet",
         AVMEDIA_TYPE_VIDEO,
         true,
         false,
         AV_NOPTS_VALUE,
         INT64_MAX,
         {{10, 8}},
         {{8, 8}},
         "Invalid DTS",
         AV_LOG_WARNING},
        {"audio repeats a DTS",
         AVMEDIA_TYPE_AUDIO,
         false,
         false,
         1000,
         INT64_MAX,
         {{1000, 1000}},
         {{1001, 1001}},
         "Non-monotonous DTS",
         AV_LOG_DEBUG},
        {"audio goes back 3",
         AVMEDIA_TYPE_AUDIO,
         false,
         false,
         1002,
         INT64_MAX,
         {{999, 999}},
         {{1003, 1003}},
         "Non-monotonous DTS",
         AV_LOG_WARNING},
        {"video repeats a DTS",
         AVMEDIA_TYPE_VIDEO,
         true,
         false,
         1000,
         INT64_MAX,
         {{1000, 1002}},
         {{1001, 1002}},
         "changing to 1001",
         AV_LOG_WARNING},
        {"non-strict muxer keeps an equal DTS",
         AVMEDIA_TYPE_AUDIO,
         false,
         true,
         1000,
         INT64_MAX,
         {{1000, 1000}},
         {{1000, 1000}},
         nullptr,
         0},
        {"packet limit on audio",
         AVMEDIA_TYPE_AUDIO,
         false,
         false,
         AV_NOPTS_VALUE,
         2,
         {{0, 0}, {10, 10}, {20, 20}},
         {{0, 0}, {10, 10}},
         nullptr,
         0},
        {"encoded video is not limited here",
         AVMEDIA_TYPE_VIDEO,
         true,
         false,
         AV_NOPTS_VALUE,
         1,
         {{0, 0}, {10, 10}},
         {{0, 0}, {10, 10}},
         nullptr,
         0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        support::LogCapture::Clear();
        // framecrc prints every packet's dts and pts as it arrives; a copy of
        // its description with the non-strict flag cleared checks strictly.
        AVOutputFormat format = *av_guess_format("framecrc", nullptr, nullptr);
        // The flag is set or cleared explicitly, so the result does not depend on what the muxer's
        // own description says.
        if (row.non_strict) {
            format.flags |= AVFMT_TS_NONSTRICT;
        } else {
            format.flags &= ~AVFMT_TS_NONSTRICT;
        }
        AVFormatContext *muxer = nullptr;
        ASSERT_GE(avformat_alloc_output_context2(&muxer, &format, nullptr, nullptr), 0);
        OutputFile *of = NewOutputFileRecord(run);
        of->muxer.reset(muxer);
        OutputStream *ost = NewOutputStreamRecord(run);
        // The record was just added, so its index is the size minus one.
        ost->file_number = static_cast<int32_t>(run.OutputFiles.size()) - 1;
        ost->stream = avformat_new_stream(muxer, nullptr);
        AVCodecParameters *par = ost->stream->codecpar;
        par->codec_type = row.type;
        if (row.type == AVMEDIA_TYPE_AUDIO) {
            par->codec_id = AV_CODEC_ID_PCM_S16LE;
            par->sample_rate = 1000;
            av_channel_layout_default(&par->ch_layout, 1);
        } else {
            par->codec_id = AV_CODEC_ID_RAWVIDEO;
            par->width = par->height = 2;
            par->format = AV_PIX_FMT_GRAY8;
        }
        // One tick is one millisecond and, for the audio rows, also one sample.
        ost->stream->time_base = AVRational{1, 1000};
        ost->needs_encoding = row.encoded;
        ost->frame_limit = row.frame_limit;
        // Output goes to memory and must be open before the header is written.
        ASSERT_GE(avio_open_dyn_buf(&muxer->pb), 0);
        ASSERT_GE(avformat_write_header(muxer, nullptr), 0);
        // Stands for an earlier packet without writing one, so the output holds only the packets
        // of the row.
        ost->last_muxed_dts = row.last_dts;

        AVPacket *pkt = av_packet_alloc();
        for (const In &in : row.in) {
            ASSERT_GE(av_new_packet(pkt, 4), 0);
            // av_new_packet leaves the payload uninitialised.
            std::memset(pkt->data, 0, 4);
            pkt->dts = in.dts;
            pkt->pts = in.pts;
            WriteFrame(run, muxer, pkt, ost);
            // This holds for the packet beyond the limit too, and it is what allows one AVPacket
            // to be filled again on each pass.
            EXPECT_EQ(pkt->buf, nullptr) << "the packet's contents are consumed";
        }
        av_packet_free(&pkt);
        // The muxer may hold packets back for interleaving; the trailer flushes them, so it has to
        // come before the buffer is closed.
        ASSERT_GE(av_write_trailer(muxer), 0);
        uint8_t *text = nullptr;
        const int size = avio_close_dyn_buf(muxer->pb, &text);
        // Closing the buffer has freed the I/O context, so the muxer must not keep a pointer to it
        // when it is released.
        muxer->pb = nullptr;
        std::istringstream crc(std::string(reinterpret_cast<char *>(text), size));
        av_free(text);
        of->muxer.reset(); // before `format` goes out of scope

        std::vector<std::pair<int64_t, int64_t>> written;
        for (std::string line; std::getline(crc, line);) {
            // Lines starting with '#' belong to the header and describe streams, not packets.
            if (line.empty() || line[0] == '#') continue;
            long long stream, dts, pts;
            if (std::sscanf(line.c_str(), "%lld, %lld, %lld", &stream, &dts, &pts) == 3) written.push_back({dts, pts});
        }
        EXPECT_EQ(written, row.out);
        if (row.message) {
            EXPECT_EQ(LevelOf(row.message), row.level);
        } else {
            // Only warnings and worse are ruled out, so debug lines that mention a DTS are
            // allowed.
            EXPECT_FALSE(Logged("DTS", AV_LOG_WARNING));
        }
    }
}

// The first failed write ends every stream and later writes do nothing.
TEST_F(LoopTest, FirstWriteFailureIsSticky)
{
    // Two streams are needed to see that a failure on one also ends the other.
    AVFormatContext *muxer = nullptr;
    ASSERT_GE(avformat_alloc_output_context2(&muxer, nullptr, "framecrc", nullptr), 0);
    OutputFile *of = NewOutputFileRecord(run);
    of->muxer.reset(muxer);
    OutputStream *streams[2];
    for (int i = 0; i < 2; i++) {
        streams[i] = NewOutputStreamRecord(run);
        streams[i]->stream = avformat_new_stream(muxer, nullptr);
        streams[i]->stream_index = i;
        AVCodecParameters *par = streams[i]->stream->codecpar;
        par->codec_type = AVMEDIA_TYPE_AUDIO;
        par->codec_id = AV_CODEC_ID_PCM_S16LE;
        par->sample_rate = 1000;
        av_channel_layout_default(&par->ch_layout, 1);
        streams[i]->stream->time_base = AVRational{1, 1000};
    }
    ASSERT_GE(avio_open_dyn_buf(&muxer->pb), 0);
    ASSERT_GE(avformat_write_header(muxer, nullptr), 0);

    AVPacket *pkt = av_packet_alloc();
    ASSERT_GE(av_new_packet(pkt, 4), 0);
    pkt->dts = pkt->pts = 0;
    // A packet whose stream the muxer does not have makes the write fail.
    streams[1]->stream_index = 7;
    WriteFrame(run, muxer, pkt, streams[1]);
    EXPECT_EQ(run.MuxWriteFailed, 1);
    EXPECT_EQ(run.StoredReturnCode, 1);
    // The healthy stream is only told to stop encoding, while the one whose write failed is also
    // closed for muxing.
    EXPECT_EQ(streams[0]->done_flags, DONE_ENCODING);
    EXPECT_EQ(streams[1]->done_flags, DONE_ENCODING | DONE_MUXING);
    EXPECT_TRUE(Logged("av_interleaved_write_frame(): ", AV_LOG_ERROR));

    // The packet was emptied by the failed write, so it can be filled again.
    ASSERT_GE(av_new_packet(pkt, 4), 0);
    pkt->dts = pkt->pts = 10;
    WriteFrame(run, muxer, pkt, streams[0]);
    // The count stays at zero although this stream never failed itself. The packet is still
    // consumed, so callers need no separate cleanup after a failure.
    EXPECT_EQ(streams[0]->packets_muxed, 0u);
    EXPECT_EQ(pkt->buf, nullptr);
    av_packet_free(&pkt);
    uint8_t *text = nullptr;
    avio_close_dyn_buf(muxer->pb, &text);
    // Cleared before TearDown releases the muxer, because its I/O context no longer exists.
    muxer->pb = nullptr;
    av_free(text);
}
