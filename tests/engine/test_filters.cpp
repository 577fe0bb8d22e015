// Filter graphs and decoding, in-process: graphs built from real command
// lines over the generated media, the frames that decoding pushes through
// them to the sinks, the complex-graph binding errors, and the format
// choices for encoders.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/logging.h"
#include "engine/stages.h"
#include "support/log_capture.h"
#include "support/media.h"

namespace {

// One engine run in-process over a command line (without the program name),
// on a run record of its own: the files are opened (and, with transcode,
// the streams initialised); the records stay for inspection until the
// object goes away.
class EngineRun : public EngineRunState {
public:
    // The arguments are taken by value and moved into storage_. The constructor never throws an
    // engine exit: an opening failure, an initialisation failure and an early end all show up in
    // result and ended, so a test must look at Ok() before it uses the records.
    explicit EngineRun(std::vector<std::string> args, bool transcode = false)
    {
        storage_.push_back("velmora-engine");
        storage_.push_back("-nostdin");
        for (std::string &a : args) storage_.push_back(std::move(a));
        // Pointers are taken only after the last push_back to storage_. Growing the vector moves
        // its strings, and a short string keeps its characters inside the string object, so a
        // pointer taken earlier would dangle.
        for (std::string &s : storage_) vector_.push_back(s.data());
        // The vector ends in a null pointer like a real argv, and the count passed below comes
        // from storage_, so it leaves that entry out.
        vector_.push_back(nullptr);

        // The engine ends a run by throwing EngineExit. If it left the constructor, the destructor
        // would not run and the records opened so far would miss the explicit release there.
        try {
            result = ParseAndOpenFiles(*this, int(storage_.size()), vector_.data());
            // Initialisation runs only on files that opened, and its return value replaces result,
            // so Ok() answers for both steps. Without transcode the run stops with the streams
            // chosen but not initialised, which lets a test build its own graph on them.
            if (result == 0 && transcode) result = TranscodeInit(*this);
        } catch (const EngineExit &exit) {
            // Kept apart from result because an exit may carry code 0, which must not pass for a
            // normal return.
            ended = true;
            result = exit.code;
        }
    }
    // Decoders are closed first, while their input records still exist. The checks cover runs that
    // stopped early or never initialised their streams: a record may be empty, have no context, or
    // have one that was never opened.
    ~EngineRun()
    {
        for (const std::unique_ptr<InputStream> &ist : InputStreams) {
            if (ist && ist->decoder_ctx && avcodec_is_open(ist->decoder_ctx.get()))
                avcodec_close(ist->decoder_ctx.get());
        }
        // The records go before the argument vector they may point into.
        ReleaseEngineRecords(*this);
    }
    EngineRun(const EngineRun &) = delete;
    EngineRun &operator=(const EngineRun &) = delete;

    bool Ok() const { return !ended && result == 0; }
    // An empty text is found in every log, so a table row with the message "" passes this check
    // whatever was logged.
    bool Logged(const std::string &text) const { return log.find(text) != std::string::npos; }

private:
    // What the run logs (information and more severe) for its whole life.
    support::LogCapture capture_{AV_LOG_INFO};

public:
    // These members come after capture_ on purpose. Members are built in declaration order, so the
    // capture already runs when the constructor's body opens the files, and it ends only after the
    // destructor's body has released the records.
    int result = 0;
    bool ended = false;
    // A reference and not a copy: lines logged after construction, for example during DecodeAll,
    // are seen by Logged() too.
    const std::string &log = support::LogCapture::Text();

private:
    // Owns the characters that vector_ points to. Neither may change after construction, because
    // the engine's records may keep pointers into them.
    std::vector<std::string> storage_;
    std::vector<char *> vector_;
};

// Reads every input to its end through the engine's reading and decoding,
// handing what the sinks deliver to the encoders after each packet, as a
// scheduling step does.
void DecodeAll(EngineRun &run)
{
    // An engine exit is turned into ended and result, as in the constructor, so callers check
    // run.ended afterwards. A failed ASSERT in here leaves this function only; the calling test
    // goes on.
    try {
        bool more = true;
        while (more) {
            more = false;
            // Each round gives every unfinished input one ProcessInput call, so several inputs
            // advance side by side. The round in which an input reaches its end still sets more;
            // the loop stops after a round that finds all of them finished.
            for (size_t f = 0; f < run.InputFiles.size(); f++) {
                if (run.InputFiles[f]->reached_eof) continue;
                more = true;
                ProcessInput(run, static_cast<int>(f));
                // Emptying the sinks after each step hands frames on while the graph that made
                // them is still in place, before a later packet can cause a rebuild.
                ASSERT_GE(ReapFilters(run, 0), 0);
            }
        }
        // The final call passes 1 instead of 0 and comes after all inputs have ended, when no
        // further frame can enter the graphs.
        ASSERT_GE(ReapFilters(run, 1), 0);
    } catch (const EngineExit &exit) {
        run.ended = true;
        run.result = exit.code;
    }
}

// Names of the filter kinds of a graph, e.g. "buffer transpose scale ...".
std::string FilterKinds(const FilterGraph &fg)
{
    // Collects filter types, not instance names, each followed by a blank. Searching the result is
    // a substring match, so "trim" also finds the audio filter "atrim".
    std::string kinds;
    for (unsigned i = 0; i < fg.graph->nb_filters; i++) {
        kinds += fg.graph->filters[i]->filter->name;
        kinds += ' ';
    }
    return kinds;
}

// Looks up the instance name, which for filters the engine inserts is a phrase such as "scaler for
// output stream 0:0". The result belongs to the graph, so it must not be used after the graph is
// configured again. Returns null when there is no such filter.
const AVFilterContext *FilterNamed(const FilterGraph &fg, const std::string &name)
{
    for (unsigned i = 0; i < fg.graph->nb_filters; i++) {
        if (name == fg.graph->filters[i]->name) return fg.graph->filters[i];
    }
    return nullptr;
}

std::string Media(const char *name)
{
    return media::MediaPath(name);
}

// ---------------------------------------------------------------------------
// Decoding every kind of input through simple graphs to the sinks
// ---------------------------------------------------------------------------

TEST(Decode, EveryFixtureKindReachesTheEncodersWhole)
{
    struct Row {
        const char *file;
        std::vector<std::string> options; // output options before "-f null -"
        int sink_width, sink_height;      // 0: not checked
    };
    // The sizes are those at the sink, after all filters. For scale=480:480/a on a 160x120
    // picture, a is 160/120, so the height is 480 / (4/3) = 360. The rotated file expects width
    // and height swapped, and audio rows leave both at 0.
    const Row rows[] = {
        {media::kVideoAudioMp4, {}, 160, 120},
        {media::kVideoAudioMkv, {"-vf", "scale=480:480/a"}, 480, 360},
        {media::kRotated90Mp4, {}, 120, 160},
        {media::kTenBitMkv, {}, 160, 120},
        {media::kYuv444Mkv, {}, 160, 120},
        {media::kNonSquarePixelsMp4, {"-vf", "scale=480:480/a"}, 480, 0},
        {media::kFps50Mp4, {}, 160, 120},
        {media::kAudioWav, {}, 0, 0},
        {media::kAudioMp3, {}, 0, 0},
        {media::kAudio51M4a, {}, 0, 0},
        {media::kTwoAudioSubsMkv, {"-map", "0:a"}, 0, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.file);
        ASSERT_TRUE(media::RequireMedia(row.file));
        // The probe supplies the expected frame, sample and channel counts, so the table needs no
        // numbers that depend on how a fixture was generated.
        const media::MediaInfo expected = media::ProbeFile(Media(row.file));
        ASSERT_TRUE(expected.opened);

        std::vector<std::string> args = {"-i", Media(row.file)};
        args.insert(args.end(), row.options.begin(), row.options.end());
        // The null muxer throws its packets away, so the test needs no output file and the
        // counters on the records are what gets compared.
        args.insert(args.end(), {"-f", "null", "-"});
        EngineRun run(args, true);
        ASSERT_TRUE(run.Ok()) << run.log;
        DecodeAll(run);
        ASSERT_FALSE(run.ended) << run.log;

        for (const std::unique_ptr<OutputStream> &ost : run.OutputStreams) {
            ASSERT_NE(ost->filter_output, nullptr);
            // Walks back from the output stream through its graph to the input stream that feeds
            // the first pad. That stream's index selects the matching probe entry, which works
            // because each row opens a single input file.
            const InputStream &ist = *ost->filter_output->owner->inputs[0]->fed_by;
            const media::StreamInfo &source = expected.streams[static_cast<size_t>(ist.stream->index)];
            SCOPED_TRACE(source.codec_type);
            EXPECT_EQ(ist.frames_decoded, static_cast<uint64_t>(source.frames));
            AVFilterContext *sink = ost->filter_output->sink;
            if (source.codec_type == "video") {
                // Equal counts mean the frame-rate handling neither dropped nor repeated a picture
                // overall, on top of the decoder having returned all of them.
                EXPECT_EQ(static_cast<int64_t>(ost->frames_encoded), source.frames);
                if (row.sink_width) {
                    EXPECT_EQ(av_buffersink_get_w(sink), row.sink_width);
                }
                if (row.sink_height) {
                    EXPECT_EQ(av_buffersink_get_h(sink), row.sink_height);
                }
            } else {
                // Audio is compared in samples, since an encoder may take frames of another size
                // than the decoder delivers and the frame counts would then differ without any
                // loss.
                EXPECT_EQ(static_cast<int64_t>(ost->samples_encoded), source.samples);
                EXPECT_EQ(av_buffersink_get_channels(sink), source.channels);
            }
        }
        EXPECT_EQ(run.DecodeErrors, 0u);
    }
}

// Mid-stream changes: an MPEG-TS file whose video changes size and whose
// audio changes rate and channel count halfway.
bool WriteChangingFile(const std::string &path)
{
    // Two encoders per stream write into one file, the second pair taking over after frame 9.
    // Returns false if an encoder is not available or does not open, or if the header or trailer
    // cannot be written. The muxer context belongs to the owner declared just below from then on.
    AVFormatContext *oc = nullptr;
    if (avformat_alloc_output_context2(&oc, nullptr, "mpegts", path.c_str()) < 0) return false;
    OutputFormatPtr muxer(oc);
    const AVCodec *vcodec = avcodec_find_encoder(AV_CODEC_ID_MPEG2VIDEO);
    const AVCodec *acodec = avcodec_find_encoder(AV_CODEC_ID_MP2);
    if (!vcodec || !acodec) return false;
    AVStream *vs = avformat_new_stream(oc, nullptr);
    AVStream *as = avformat_new_stream(oc, nullptr);

    // Returns an empty pointer when the encoder does not open. Without B-frames packets leave in
    // presentation order, and the short group of 5 gives each half key frames of its own.
    auto open_video = [&](int w, int h) {
        CodecContextPtr c(avcodec_alloc_context3(vcodec));
        c->width = w;
        c->height = h;
        c->pix_fmt = AV_PIX_FMT_YUV420P;
        c->time_base = {1, 25};
        c->framerate = {25, 1};
        c->gop_size = 5;
        c->max_b_frames = 0;
        // A local variable inside a conditional expression is not moved implicitly, so the
        // std::move is needed to hand over ownership.
        return avcodec_open2(c.get(), vcodec, nullptr) < 0 ? CodecContextPtr() : std::move(c);
    };
    auto open_audio = [&](int rate, int channels) {
        CodecContextPtr c(avcodec_alloc_context3(acodec));
        c->sample_rate = rate;
        c->sample_fmt = AV_SAMPLE_FMT_S16;
        av_channel_layout_default(&c->ch_layout, channels);
        c->bit_rate = 64000;
        c->time_base = {1, rate};
        return avcodec_open2(c.get(), acodec, nullptr) < 0 ? CodecContextPtr() : std::move(c);
    };
    CodecContextPtr v1 = open_video(160, 120), v2 = open_video(320, 240);
    CodecContextPtr a1 = open_audio(44100, 2), a2 = open_audio(48000, 1);
    if (!v1 || !v2 || !a1 || !a2) return false;
    // The stream parameters come from the first pair of encoders, so the header is written for
    // 160x120 video and 44100 Hz stereo. The second size and sound format turn up only in the
    // packets of the second half.
    avcodec_parameters_from_context(vs->codecpar, v1.get());
    avcodec_parameters_from_context(as->codecpar, a1.get());
    // These time bases are a request. Writing the header may replace them with the muxer's own, so
    // packets must be rescaled with the values the streams hold afterwards.
    vs->time_base = {1, 25};
    as->time_base = {1, 44100};
    if (avio_open(&oc->pb, path.c_str(), AVIO_FLAG_WRITE) < 0) return false;
    if (avformat_write_header(oc, nullptr) < 0) return false;

    PacketPtr pkt(av_packet_alloc());
    // Takes packets until the encoder wants more input or has reached its end. One packet object
    // serves for all of them, because the interleaved write takes over its contents and leaves it
    // blank.
    auto drain = [&](AVCodecContext *c, AVStream *st) {
        while (avcodec_receive_packet(c, pkt.get()) >= 0) {
            av_packet_rescale_ts(pkt.get(), c->time_base, st->time_base);
            pkt->stream_index = st->index;
            av_interleaved_write_frame(oc, pkt.get());
        }
    };
    // Time in microseconds covered by the audio sent so far. It runs on across the change of
    // encoder, so the second half's timestamps continue where the first half's stopped.
    int64_t audio_us = 0;
    // Twenty pictures of 40 ms make 0.8 s, with the change at 0.4 s.
    for (int i = 0; i < 20; i++) {
        AVCodecContext *v = i < 10 ? v1.get() : v2.get();
        FramePtr frame(av_frame_alloc());
        frame->width = v->width;
        frame->height = v->height;
        frame->format = AV_PIX_FMT_YUV420P;
        av_frame_get_buffer(frame.get(), 0);
        // Plane 0 is brightness and gets the level for this index; the two colour planes have half
        // the height in 4:2:0 and the neutral value 128. Whole lines are filled, padding included.
        for (int p = 0; p < 3; p++) {
            std::memset(frame->data[p], p ? 128 : media::FixtureLuma(i),
                        frame->linesize[p] * (p ? v->height / 2 : v->height));
        }
        // Both video encoders count in 1/25 s, so the second one starts at 10 and the stream's
        // time goes on without a step.
        frame->pts = i;
        avcodec_send_frame(v, frame.get());
        // A null frame tells the first encoder that its input is over, so the drain below fetches
        // all it still holds before the second encoder's first packet is written.
        if (i == 9) {
            avcodec_send_frame(v, nullptr);
        }
        drain(v, vs);
        // Audio up to the same time, from the encoder of that half.
        AVCodecContext *a = i < 10 ? a1.get() : a2.get();
        // Audio frames are sent until they cover the end of this picture. An MP2 frame has 1152
        // samples, at 44100 Hz 26122 µs: picture 0 ends at 40000, so two frames go out and
        // audio_us becomes 52244.
        while (audio_us < (i + 1) * 40000) {
            FramePtr samples(av_frame_alloc());
            samples->nb_samples = a->frame_size;
            samples->format = AV_SAMPLE_FMT_S16;
            samples->sample_rate = a->sample_rate;
            av_channel_layout_copy(&samples->ch_layout, &a->ch_layout);
            av_frame_get_buffer(samples.get(), 0);
            std::memset(samples->data[0], 0, samples->linesize[0]);
            // The encoder counts in samples of its own rate. The first half sends 16 frames and
            // ends at 16 * 26122 = 417952 µs, so the first frame at 48000 Hz gets timestamp 20062.
            samples->pts = av_rescale(audio_us, a->sample_rate, 1000000);
            avcodec_send_frame(a, samples.get());
            drain(a, as);
            audio_us += int64_t{a->frame_size} * 1000000 / a->sample_rate;
        }
        // The same hand-over for sound, after the last frame of the first half, so the two
        // encoders' packets never mix.
        if (i == 9) {
            avcodec_send_frame(a, nullptr);
            drain(a, as);
        }
    }
    avcodec_send_frame(v2.get(), nullptr);
    drain(v2.get(), vs);
    avcodec_send_frame(a2.get(), nullptr);
    drain(a2.get(), as);
    return av_write_trailer(oc) >= 0;
}

// The same file runs twice, with graph rebuilding at its default and switched off. Both runs must
// notice the change and encode all pictures at the original width; what tells them apart is the
// scaler that a rebuilt video graph contains.
TEST(Decode, MidStreamChangesRebuildTheGraphs)
{
    // The process id in the name keeps test programs that run at the same time from writing the
    // same file.
    const std::string path =
        (std::filesystem::temp_directory_path() / ("velmora-change-" + std::to_string(getpid()) + ".ts")).string();
    ASSERT_TRUE(WriteChangingFile(path));
    const media::MediaInfo expected = media::ProbeFile(path);
    ASSERT_TRUE(expected.opened);
    struct Row {
        const char *reinit; // -reinit_filter value, or null
        bool rebuilt;       // the video graph was rebuilt (to the encoder's size)
    };
    const Row rows[] = {{nullptr, true}, {"0", false}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.reinit ? row.reinit : "default");
        std::vector<std::string> args;
        // The option stands before -i because it applies to the input that follows it.
        if (row.reinit) args = {"-reinit_filter", row.reinit};
        args.insert(args.end(), {"-i", path, "-f", "null", "-"});
        EngineRun run(args, true);
        ASSERT_TRUE(run.Ok()) << run.log;
        DecodeAll(run);
        ASSERT_FALSE(run.ended) << run.log;
        // Expected in both rows: the change is reported even when the graph is left as it was.
        EXPECT_TRUE(run.Logged("frame changed from size:160x120 fmt:yuv420p to size:320x240 fmt:yuv420p")) << run.log;
        EXPECT_TRUE(run.Logged("ch:1 chl:mono\n")) << run.log;
        EXPECT_FALSE(run.Logged("Error while decoding")) << run.log;
        EXPECT_EQ(run.DecodeErrors, 0u);

        // No frame is lost when a graph is rebuilt; the rebuilt video graph
        // scales back to the size the encoder was opened with.
        const OutputStream &video = *run.OutputStreams[0];
        EXPECT_EQ(static_cast<int64_t>(video.frames_encoded), expected.streams[0].frames);
        // The first graph is built for 160x120 and needs no scaler. Once the encoder is open at
        // that size, a graph rebuilt for 320x240 input must scale down to it, so the filter's
        // presence shows that a rebuild took place.
        EXPECT_EQ(FilterNamed(*video.filter_output->owner, "scaler for output stream 0:0") != nullptr, row.rebuilt);
        EXPECT_EQ(av_buffersink_get_w(video.filter_output->sink), 160);
        // The rebuilt audio graph converts the new input to what the
        // encoder was opened with.
        const OutputStream &audio = *run.OutputStreams[1];
        EXPECT_EQ(run.InputStreams[1]->samples_decoded, static_cast<uint64_t>(expected.streams[1].samples));
        // No exact number here: the second half is converted from 48000 Hz to the encoder's 44100
        // Hz, so the encoded samples do not add up to the decoded ones.
        EXPECT_GT(audio.samples_encoded, 0u);
        AVFilterContext *audio_sink = audio.filter_output->sink;
        EXPECT_EQ(av_buffersink_get_channels(audio_sink), audio.encoder_ctx->ch_layout.nb_channels);
        EXPECT_EQ(av_buffersink_get_sample_rate(audio_sink), audio.encoder_ctx->sample_rate);
    }
    std::filesystem::remove(path);
}

// ---------------------------------------------------------------------------
// Graph construction
// ---------------------------------------------------------------------------

TEST(FilterGraphs, InputAndOutputSideFilters)
{
    struct Row {
        const char *file;
        std::vector<std::string> input_options;
        std::vector<std::string> output_options;
        std::vector<const char *> filters; // instance names that must exist
        const char *absent;                // a kind that must not appear, or null
    };
    // Rows come partly in pairs that show an option taking a filter away: autorotation with and
    // without the transpose, and an input seek with and without the trim. A name in the filters
    // column must match an instance exactly, while absent is searched for among the filter types.
    const Row rows[] = {
        {media::kRotated90Mp4, {}, {"-c:v", "libx264"}, {"transpose", "pixel format for output stream 0:0"}, nullptr},
        {media::kRotated90Mp4, {"-autorotate", "0"}, {}, {}, "transpose"},
        {media::kVideoAudioMp4,
         {"-ss", "0.5"},
         {},
         {"trim for input stream 0:0", "trim for input stream 0:1"},
         nullptr},
        {media::kVideoAudioMp4, {"-ss", "0.5", "-noaccurate_seek"}, {}, {}, "trim"},
        {media::kVideoAudioMp4, {}, {"-t", "1"}, {"trim for output stream 0:0", "trim for output stream 0:1"}, nullptr},
        {media::kVideoAudioMp4, {"-r", "10"}, {}, {"force CFR for input from stream 0:0"}, nullptr},
        {media::kVideoAudioMp4, {}, {"-s", "80x60"}, {"scaler for output stream 0:0"}, nullptr},
        {media::kAudio51M4a,
         {},
         {"-c:a", "aac", "-ac", "2", "-ar", "44100"},
         {"audio format for output stream 0:0"},
         nullptr},
        {media::kAudioWav, {}, {"-map_channel", "0.0.1", "-map_channel", "-1"}, {"pan"}, nullptr},
    };
    for (const Row &row : rows) {
        // Position decides what an option applies to, so the input options go before -i and the
        // output options between the input and the output name.
        std::vector<std::string> args = row.input_options;
        args.insert(args.end(), {"-i", Media(row.file)});
        args.insert(args.end(), row.output_options.begin(), row.output_options.end());
        args.insert(args.end(), {"-f", "null", "-"});
        std::string trace;
        for (const std::string &a : args) trace += a + " ";
        SCOPED_TRACE(trace);
        ASSERT_TRUE(media::RequireMedia(row.file));
        EngineRun run(args, true);
        ASSERT_TRUE(run.Ok()) << run.log;
        // Video and audio have separate simple graphs, so types and names are gathered over all
        // graphs of the run.
        std::string kinds;
        for (const std::unique_ptr<FilterGraph> &fg : run.FilterGraphs) {
            kinds += FilterKinds(*fg);
        }
        for (const char *name : row.filters) {
            bool found = false;
            for (const std::unique_ptr<FilterGraph> &fg : run.FilterGraphs) found = found || FilterNamed(*fg, name);
            EXPECT_TRUE(found) << name << " in " << kinds;
        }
        if (row.absent) {
            EXPECT_EQ(kinds.find(row.absent), std::string::npos) << kinds;
        }
    }
}

TEST(FilterGraphs, ArgumentsOfInsertedFilters)
{
    ASSERT_TRUE(media::RequireMedia(media::kAudioWav));
    // -map_channel: stereo layout, channel 0 from input channel 1, channel 1 silent.
    EngineRun run({"-i", Media(media::kAudioWav), "-map_channel", "0.0.1", "-map_channel", "-1", "-f", "null", "-"},
                  true);
    ASSERT_TRUE(run.Ok()) << run.log;
    // 0x3 is the channel mask of front left and front right. The second mapping, -1, adds no term
    // to the string, which is why nothing follows c0=c1.
    EXPECT_TRUE(run.Logged("-map_channel is forwarded to lavfi similarly to -af pan=0x3|c0=c1.\n")) << run.log;

    // The audio format of the converter's own audio output.
    EngineRun m4a({"-i", Media(media::kAudioWav), "-c:a", "aac", "-ac", "2", "-ar", "44100", "-f", "null", "-"}, true);
    ASSERT_TRUE(m4a.Ok()) << m4a.log;
    AVFilterContext *sink = m4a.OutputStreams[0]->filter_output->sink;
    EXPECT_EQ(av_buffersink_get_format(sink), AV_SAMPLE_FMT_FLTP);
    EXPECT_EQ(av_buffersink_get_sample_rate(sink), 44100);
    EXPECT_EQ(av_buffersink_get_channels(sink), 2);
}

// Opens the file without initialising the streams, so the rotation can be changed before any graph
// exists. Each row then builds and configures the simple graph by hand and looks for the helper
// filters by instance name.
TEST(FilterGraphs, RotationFilterByAngle)
{
    ASSERT_TRUE(media::RequireMedia(media::kVideoOnlyMp4));
    struct Row {
        const char *rotate; // stream metadata "rotate"
        const char *kinds;  // helper filters expected between source and graph
    };
    // 90 and 270 both give a transpose and the test does not compare their directions. An angle as
    // small as half a degree adds no filter at all.
    const Row rows[] = {
        {"90", "transpose "}, {"180", "hflip vflip "}, {"270", "transpose "}, {"45", "rotate "}, {"0.5", ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.rotate);
        EngineRun run({"-i", Media(media::kVideoOnlyMp4), "-f", "null", "-"});
        ASSERT_TRUE(run.Ok()) << run.log;
        InputStream *ist = run.InputStreams[0].get();
        av_dict_set(&ist->stream->metadata, "rotate", row.rotate, 0);
        FilterGraph *fg = CreateSimpleGraph(run, ist, run.OutputStreams[0].get());
        ASSERT_GE(ConfigureFilterGraph(run, fg), 0) << run.log;
        std::string helpers;
        // The string is put together in this list's order, not the graph's, so the expected text
        // must follow the same order.
        for (const char *kind : {"transpose", "hflip", "vflip", "rotate"}) {
            if (FilterNamed(*fg, kind)) helpers += std::string(kind) + " ";
        }
        EXPECT_EQ(helpers, row.kinds);
        if (std::string(row.rotate) == "45") {
            uint8_t *angle = nullptr;
            // The option sits in the filter's private data, hence the search through child
            // objects. It comes back as newly allocated text that has to be freed here, and the
            // cast is needed because FilterNamed returns a const pointer.
            ASSERT_GE(av_opt_get(const_cast<AVFilterContext *>(FilterNamed(*fg, "rotate")), "angle",
                                 AV_OPT_SEARCH_CHILDREN, &angle),
                      0);
            EXPECT_STREQ(reinterpret_cast<char *>(angle), "45.000000*PI/180");
            av_free(angle);
        }
    }
}

// The run itself opens without error, because a simple graph is not configured while files are
// opened. The split with its two open outputs is refused when ConfigureFilterGraph parses the
// description.
TEST(FilterGraphs, SimpleGraphMustHaveOneInputAndOneOutput)
{
    ASSERT_TRUE(media::RequireMedia(media::kVideoOnlyMp4));
    EngineRun run({"-i", Media(media::kVideoOnlyMp4), "-vf", "split[a][b]", "-f", "null", "-"});
    ASSERT_TRUE(run.Ok()) << run.log;
    FilterGraph *fg = CreateSimpleGraph(run, run.InputStreams[0].get(), run.OutputStreams[0].get());
    EXPECT_EQ(ConfigureFilterGraph(run, fg), AVERROR(EINVAL));
    EXPECT_TRUE(
        run.Logged("Simple filtergraph 'split[a][b]' was expected to have exactly 1 input and 1 output. "
                   "However, it had 1 input(s) and >1 output(s)."))
        << run.log;
}

// Configuring a second time must replace the libavfilter graph but keep the engine's own records,
// since streams hold pointers to them.
TEST(FilterGraphs, ReconfigurationKeepsTheRecords)
{
    ASSERT_TRUE(media::RequireMedia(media::kVideoOnlyMp4));
    EngineRun run({"-i", Media(media::kVideoOnlyMp4), "-f", "null", "-"});
    ASSERT_TRUE(run.Ok()) << run.log;
    FilterGraph *fg = CreateSimpleGraph(run, run.InputStreams[0].get(), run.OutputStreams[0].get());
    ASSERT_GE(ConfigureFilterGraph(run, fg), 0);
    EXPECT_EQ(av_buffersink_get_w(fg->outputs[0]->sink), 160);
    const FilterInput *input = fg->inputs[0].get();
    // Configuring takes the source size from these fields, so setting them stands in for a decoded
    // frame of a new size. With no encoder size to keep, the sink follows from 160 to 320.
    run.InputStreams[0]->last_width = 320;
    run.InputStreams[0]->last_height = 240;
    ASSERT_GE(ConfigureFilterGraph(run, fg), 0);
    EXPECT_EQ(fg->inputs[0].get(), input);
    EXPECT_EQ(fg->graph_index, 0);
    EXPECT_NE(fg->graph.get(), nullptr);
    EXPECT_EQ(av_buffersink_get_w(fg->outputs[0]->sink), 320);
}

// ---------------------------------------------------------------------------
// Complex graphs
// ---------------------------------------------------------------------------

TEST(ComplexGraphs, BindingAndItsErrors)
{
    ASSERT_TRUE(media::RequireMedia(media::kVideoAudioMp4));
    ASSERT_TRUE(media::RequireMedia(media::kAudioWav));
    const std::string av = Media(media::kVideoAudioMp4);
    const std::string wav = Media(media::kAudioWav);
    struct Row {
        std::vector<std::string> args;
        bool ok;
        const char *message; // logged text (for failures: the fatal line)
    };
    // Failures fall into three groups: an input label that names no file or no stream of the
    // filter's media type, a graph output left without a stream, and a -map label that is unknown
    // or already used. Rows with an empty message check the outcome alone.
    const Row rows[] = {
        {{"-i", av, "-filter_complex", "[0:v]null", "-f", "null", "-"}, true, ""},
        {{"-i", av, "-filter_complex", "[1:a]anull", "-f", "null", "-"},
         false,
         "Invalid file index 1 in filtergraph description [1:a]anull.\n"},
        {{"-i", av, "-filter_complex", "[0:a]null", "-f", "null", "-"},
         false,
         "Stream specifier 'a' in filtergraph description [0:a]null matches no streams.\n"},
        {{"-i", wav, "-filter_complex", "null", "-f", "null", "-"},
         false,
         "Cannot find a matching stream for unlabeled input pad 0 on filter Parsed_null_0\n"},
        {{"-i", av, "-filter_complex", "[0:v]split[a][b]", "-map", "[a]", "-f", "null", "-"},
         false,
         "Filter split:output1 has a unconnected output\n"},
        {{"-i", av, "-filter_complex", "[0:v]split[a][b]", "-map", "[a]", "-map", "[a]", "-f", "null", "-"}, false, ""},
        {{"-i", av, "-filter_complex", "[0:v]null[x]", "-map", "[y]", "-f", "null", "-"}, false, ""},
        {{"-i", av, "-filter_complex", "[0:v]split[a][b]", "-map", "[a]", "-map", "[b]", "-f", "null", "-"}, true, ""},
    };
    for (const Row &row : rows) {
        std::string trace;
        for (const std::string &a : row.args) trace += a + " ";
        SCOPED_TRACE(trace);
        // Binding takes place while the files are opened, so no initialisation is needed to see
        // its errors or its results.
        EngineRun run(row.args);
        EXPECT_EQ(run.Ok(), row.ok) << run.log;
        EXPECT_TRUE(run.Logged(row.message)) << run.log;
        if (!row.ok) continue;
        // Every graph output feeds a video stream of file 0; input 0:0 is
        // decoded for the graph.
        EXPECT_NE(run.InputStreams[0]->decode_for & DECODE_FOR_FILTER, 0);
        EXPECT_EQ(run.InputStreams[0]->discarded, 0);
        int fed = 0;
        for (const std::unique_ptr<OutputStream> &ost : run.OutputStreams) {
            // Streams that no complex graph feeds have no filter output at this stage and are
            // passed over.
            if (!ost->filter_output) continue;
            fed++;
            EXPECT_EQ(ost->file_number, 0);
            EXPECT_EQ(ost->stream->codecpar->codec_type, AVMEDIA_TYPE_VIDEO);
            EXPECT_NE(ost->filter_output->sink, nullptr);
        }
        // Each output pad has exactly one stream: one for the null graph and two for the split.
        EXPECT_EQ(fed, static_cast<int>(run.FilterGraphs[0]->outputs.size()));
    }
}

// The null filter accepts video only, so the subtitle stream has to be turned into pictures first.
// It also leaves the size alone, which is why the sink shows the 720x576 of the canvas.
TEST(ComplexGraphs, SubtitlesFeedAVideoPadThroughACanvas)
{
    ASSERT_TRUE(media::RequireMedia(media::kSubtitleOnlyMkv));
    EngineRun run({"-i", Media(media::kSubtitleOnlyMkv), "-filter_complex", "[0:s]null", "-f", "null", "-"}, true);
    ASSERT_TRUE(run.Ok()) << run.log;
    EXPECT_TRUE(run.Logged("sub2video: using 720x576 canvas\n")) << run.log;
    AVFilterContext *sink = run.OutputStreams[0]->filter_output->sink;
    EXPECT_EQ(av_buffersink_get_w(sink), 720);
    EXPECT_EQ(av_buffersink_get_h(sink), 576);
    DecodeAll(run);
    ASSERT_FALSE(run.ended) << run.log;
    // Text subtitles draw nothing, but every one refreshes the canvas.
    EXPECT_GT(run.OutputStreams[0]->frames_encoded, 0u);
    EXPECT_TRUE(run.Logged("sub2video: non-bitmap subtitle")) << run.log;
}

// ---------------------------------------------------------------------------
// Format choices
// ---------------------------------------------------------------------------

TEST(FormatChoice, PixelFormat)
{
    const AVCodec *mjpeg = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
    const AVCodec *png = avcodec_find_encoder(AV_CODEC_ID_PNG);
    ASSERT_TRUE(mjpeg && png);
    struct Row {
        const AVCodec *codec;
        int strict;
        AVPixelFormat wanted;
        AVPixelFormat chosen;
        bool warned;
    };
    // A null codec offers no list to compare with, so the wanted format stands. The warning is
    // expected in just those rows where the choice differs from the wish. For PNG, BGRA becomes
    // RGBA and keeps its alpha channel, while YUV without alpha becomes RGB24.
    const Row rows[] = {
        {nullptr, 0, AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUV420P, false},
        {mjpeg, 0, AV_PIX_FMT_YUVJ420P, AV_PIX_FMT_YUVJ420P, false},
        {mjpeg, FF_COMPLIANCE_UNOFFICIAL, AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUV420P, false},
        // At the normal level the JPEG encoder refuses limited-range YUV
        // when it opens: the full-range format is chosen instead.
        {mjpeg, 0, AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUVJ420P, true},
        {mjpeg, 0, AV_PIX_FMT_YUV444P, AV_PIX_FMT_YUVJ444P, true},
        {png, 0, AV_PIX_FMT_RGB24, AV_PIX_FMT_RGB24, false},
        {png, 0, AV_PIX_FMT_BGRA, AV_PIX_FMT_RGBA, true},
        {png, 0, AV_PIX_FMT_YUV420P, AV_PIX_FMT_RGB24, true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.codec ? row.codec->name : "none") + " " +
                     (av_get_pix_fmt_name(row.wanted) ? av_get_pix_fmt_name(row.wanted) : "none"));
        CodecContextPtr ctx(avcodec_alloc_context3(row.codec));
        ctx->strict_std_compliance = row.strict;
        std::string log;
        AVPixelFormat chosen;
        {
            // The inner block ends the capture before the checks run, so the text has to be copied
            // out while it is still active.
            support::LogCapture capture;
            chosen = ChoosePixelFormat(ctx.get(), row.codec, row.wanted);
            log = support::LogCapture::Text();
        }
        EXPECT_EQ(chosen, row.chosen) << av_get_pix_fmt_name(chosen);
        EXPECT_EQ(log.find("Incompatible pixel format") != std::string::npos, row.warned) << log;
    }
}

TEST(FormatChoice, SampleFormat)
{
    const AVCodec *aac = avcodec_find_encoder(AV_CODEC_ID_AAC);
    const AVCodec *flac_encoder = avcodec_find_encoder(AV_CODEC_ID_FLAC);
    ASSERT_TRUE(aac && flac_encoder);
    // No encoder of these libraries declares itself lossless; the check
    // is about the declaration, so a copy of the FLAC encoder carries it.
    AVCodec lossless_flac = *flac_encoder;
    lossless_flac.capabilities |= AV_CODEC_CAP_LOSSLESS;
    const AVCodec *flac = &lossless_flac;
    struct Row {
        const AVCodec *codec;
        AVSampleFormat current;
        AVSampleFormat chosen;
        const char *message; // logged text, "" for none
    };
    // A format the encoder supports is kept in silence, and a missing one is filled in without a
    // message. Going from float to 16-bit integers loses precision and draws the lossless warning.
    const Row rows[] = {
        {aac, AV_SAMPLE_FMT_FLTP, AV_SAMPLE_FMT_FLTP, ""},
        {aac, AV_SAMPLE_FMT_S16, AV_SAMPLE_FMT_FLTP,
         "Incompatible sample format 's16' for codec 'aac', auto-selecting format 'fltp'\n"},
        {flac, AV_SAMPLE_FMT_S16, AV_SAMPLE_FMT_S16, ""},
        {flac, AV_SAMPLE_FMT_FLT, AV_SAMPLE_FMT_S16, "Conversion will not be lossless.\n"},
        {flac, AV_SAMPLE_FMT_U8, AV_SAMPLE_FMT_S16, "auto-selecting format 's16'"},
        {flac, AV_SAMPLE_FMT_NONE, AV_SAMPLE_FMT_S16, ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.codec->name) + " " +
                     (av_get_sample_fmt_name(row.current) ? av_get_sample_fmt_name(row.current) : "none"));
        // The codec under test goes to ChooseSampleFormat as an argument, so the context can be a
        // plain one. This also keeps the altered FLAC copy, a local variable, away from
        // libavcodec.
        CodecContextPtr ctx(avcodec_alloc_context3(nullptr));
        ctx->sample_fmt = row.current;
        std::string log;
        {
            support::LogCapture capture;
            ChooseSampleFormat(ctx.get(), row.codec);
            log = support::LogCapture::Text();
        }
        EXPECT_EQ(ctx->sample_fmt, row.chosen);
        if (*row.message) {
            EXPECT_NE(log.find(row.message), std::string::npos) << log;
        } else {
            // An empty message demands an empty log, a stricter test than finding an empty text
            // would be.
            EXPECT_EQ(log, "");
        }
        // u8 into 16 bits loses nothing.
        if (row.current == AV_SAMPLE_FMT_U8) {
            EXPECT_EQ(log.find("lossless"), std::string::npos) << log;
        }
    }
}

// The functions return the allowed values as text, joined by "|" where there are several, and an
// empty optional when nothing limits the choice. The streams here are bare records outside any
// run.
TEST(FormatChoice, AllowedFormatsOfAnOutputStream)
{
    const AVCodec *aac = avcodec_find_encoder(AV_CODEC_ID_AAC);
    ASSERT_NE(aac, nullptr);
    OutputStream ost;
    ost.encoder = aac;
    ost.encoder_ctx.reset(avcodec_alloc_context3(aac));
    // Nothing set: the encoder's lists.
    EXPECT_EQ(AllowedSampleFormats(&ost), std::optional<std::string>("fltp"));
    const std::optional<std::string> rates = AllowedSampleRates(&ost);
    ASSERT_TRUE(rates);
    // rfind with position 0 is a test for a prefix: it pins the order of the first rates and
    // leaves the rest of the encoder's list open.
    EXPECT_EQ(rates->rfind("96000|88200|64000|48000|44100", 0), 0u) << *rates;
    // Set on the context: that value alone.
    ost.encoder_ctx->sample_rate = 44100;
    av_channel_layout_default(&ost.encoder_ctx->ch_layout, 2);
    EXPECT_EQ(AllowedSampleRates(&ost), std::optional<std::string>("44100"));
    // The layout is given as its channel mask in hexadecimal; 0x3 stands for stereo.
    EXPECT_EQ(AllowedChannelLayouts(&ost), std::optional<std::string>("0x3"));
    // No encoder list and nothing set: no constraint.
    OutputStream bare;
    bare.encoder_ctx.reset(avcodec_alloc_context3(nullptr));
    EXPECT_FALSE(AllowedSampleFormats(&bare));
    EXPECT_FALSE(AllowedSampleRates(&bare));
    EXPECT_FALSE(AllowedChannelLayouts(&bare));
    EXPECT_FALSE(AllowedPixelFormats(&bare));
}

// ---------------------------------------------------------------------------
// Sub2video drawing
// ---------------------------------------------------------------------------

TEST(Sub2Video, RectanglesAreDrawnOrSkipped)
{
    constexpr int kW = 8, kH = 4;
    struct Row {
        int x, y, w, h;
        bool drawn;
    };
    // On the 8x4 canvas the second rectangle ends exactly at the corner (6 + 2 = 8, 2 + 2 = 4) and
    // still counts as inside. The third reaches column 9 and the fourth row 5. In the last one, x
    // + w does not fit into a 32-bit int.
    const Row rows[] = {
        {0, 0, 8, 4, true},  {6, 2, 2, 2, true},   {7, 0, 2, 1, false},
        {0, 3, 1, 2, false}, {-1, 0, 1, 1, false}, {INT32_MAX, 0, 1, 1, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::to_string(row.x) + "," + std::to_string(row.y) + " " + std::to_string(row.w) + "x" +
                     std::to_string(row.h));
        std::vector<uint32_t> canvas(kW * kH, 0);
        // Every pixel has index 1, so whatever is drawn takes the palette's second entry and can
        // be told from the zeroed canvas. The source lines are 16 bytes apart, wider than any
        // rectangle in the table.
        std::vector<uint8_t> indices(16 * 16, 1);
        uint32_t palette[256] = {0, 0xff112233u};
        AVSubtitleRect rect{};
        rect.type = SUBTITLE_BITMAP;
        rect.x = row.x;
        rect.y = row.y;
        rect.w = row.w;
        rect.h = row.h;
        // For bitmap subtitles data[0] holds the palette indices and data[1] the palette of 32-bit
        // colours.
        rect.data[0] = indices.data();
        rect.linesize[0] = 16;
        rect.data[1] = reinterpret_cast<uint8_t *>(palette);
        std::string log;
        {
            support::LogCapture capture;
            // The second argument is the length of a canvas line in bytes: 8 pixels of 4 bytes
            // make 32.
            Sub2VideoCopyRect(reinterpret_cast<uint8_t *>(canvas.data()), kW * 4, kW, kH, &rect);
            log = support::LogCapture::Text();
        }
        int painted = 0;
        for (uint32_t px : canvas) painted += px == 0xff112233u;
        // A rectangle that sticks out is left out as a whole, not clipped, so the expected count
        // is the full area or zero.
        EXPECT_EQ(painted, row.drawn ? row.w * row.h : 0);
        EXPECT_EQ(log.find("overflowing") != std::string::npos, !row.drawn) << log;
    }
}

} // namespace
