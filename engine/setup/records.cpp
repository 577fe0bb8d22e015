// The records of one engine run: the five engine-wide lists, the creation
// helpers that give each record its defaults, and the release of a run.
#include "engine/records.h"
#include "engine/options.h"
#include "engine/run.h"

#include <climits>

void CheckListGrowth(size_t new_count, size_t element_size)
{
    // The same ceiling as the command line's arrays: counts stay valid ints
    // and the byte size of the list fits in 31 bits.
    if (new_count >= size_t(INT_MAX) / element_size) {
        av_log(nullptr, AV_LOG_ERROR, "Array too big.\n");
        ExitEngine(1);
    }
}

void ListGrowthFailed()
{
    av_log(nullptr, AV_LOG_ERROR, "Could not alloc buffer.\n");
    ExitEngine(1);
}

namespace {

// Grows `list` by an empty slot first and fills it afterwards, so that a run
// ended by a failed record allocation leaves a null slot, which the release
// skips. A failed record allocation ends the run without a message.
template <class Record>
Record *records_append(std::vector<std::unique_ptr<Record>> &list)
{
    std::unique_ptr<Record> &slot = GrowList(list);
    bool made = false;
    try {
        slot = std::make_unique<Record>();
        made = true;
    } catch (const std::bad_alloc &) {
    }
    if (!made) ExitEngine(1);
    return slot.get();
}

void records_release_graph(std::unique_ptr<FilterGraph> &fg)
{
    if (!fg) return;
    fg->graph.reset();
    for (auto &in : fg->inputs) in.reset();
    fg->inputs.clear();
    fg->inputs.shrink_to_fit();
    for (auto &out : fg->outputs) out.reset();
    fg->outputs.clear();
    fg->outputs.shrink_to_fit();
    fg->description.reset();
    fg.reset();
}

void records_release_output_stream(std::unique_ptr<OutputStream> &ost)
{
    if (!ost) return;
    for (auto &bsf : ost->bsf_chain) bsf.reset();
    ost->bsf_chain.clear();
    ost->bsf_packets.clear();
    ost->sink_frame.reset();
    ost->previous_frame.reset();
    ost->copy_parser.reset();
    ost->force_key_frames.reset();
    ost->key_frame_expr.reset();
    ost->filter_desc.reset();
    ost->passlogfile.reset();
    ost->channel_map.clear();
    ost->encoder_thread.reset();
    ost->encoder_ctx.reset();
    // Whatever the end of the transcode loop did not release yet (option
    // dictionaries, key frame times, the pass log) goes with the record.
    ost.reset();
}

void records_release_input_stream(std::unique_ptr<InputStream> &ist)
{
    if (!ist) return;
    ist->frame.reset();
    ist->filter_copy.reset();
    ist->decoder_options.reset();
    avsubtitle_free(&ist->held_subtitle.subtitle);
    ist->sub2video_frame.reset();
    ist->filter_inputs.clear();
    ist->hwaccel_device.reset();
    ist->decoder_ctx.reset();
    ist.reset();
}

template <class Record>
void records_free_list(std::vector<std::unique_ptr<Record>> &list)
{
    list.clear();
    list.shrink_to_fit();
}

} // namespace

InputFile *NewInputFileRecord(EngineRunState &run)
{
    return records_append(run.InputFiles);
}

InputStream *NewInputStreamRecord(EngineRunState &run, int32_t file_number, AVStream *stream)
{
    InputStream *ist = records_append(run.InputStreams);
    ist->file_number = file_number;
    ist->stream = stream;
    if (stream) stream->discard = AVDISCARD_ALL;
    return ist;
}

OutputFile *NewOutputFileRecord(EngineRunState &run)
{
    const auto first = int32_t(run.OutputStreams.size());
    OutputFile *of = records_append(run.OutputFiles);
    of->first_stream = first;
    return of;
}

OutputStream *NewOutputStreamRecord(EngineRunState &run)
{
    return records_append(run.OutputStreams);
}

FilterGraph *NewFilterGraphRecord(EngineRunState &run)
{
    const auto index = int32_t(run.FilterGraphs.size());
    FilterGraph *fg = records_append(run.FilterGraphs);
    fg->graph_index = index;
    return fg;
}

FilterInput *NewFilterInputRecord(FilterGraph &graph)
{
    FilterInput *in = records_append(graph.inputs);
    in->owner = &graph;
    return in;
}

FilterOutput *NewFilterOutputRecord(FilterGraph &graph)
{
    FilterOutput *out = records_append(graph.outputs);
    out->owner = &graph;
    return out;
}

void ReleaseEngineRecords(EngineRunState &run)
{
    // The audio lanes use the graphs, the decoders and the encoders: they
    // stop first.
    for (auto &ost : run.OutputStreams) {
        if (ost) ost->audio_lane.reset();
    }
    for (auto &ist : run.InputStreams) {
        if (ist) ist->audio_lane = nullptr;
    }
    for (auto &fg : run.FilterGraphs) records_release_graph(fg);
    records_free_list(run.FilterGraphs);

    // Output files before their streams: the muxer owns the AVStreams the
    // stream records point at, and nothing reads them any more.
    for (auto &of : run.OutputFiles) {
        if (!of) continue;
        of->muxer.reset();
        of->muxer_options.reset();
        of.reset();
    }
    for (auto &ost : run.OutputStreams) records_release_output_stream(ost);

    for (auto &ifile : run.InputFiles) {
        if (!ifile) continue;
        ifile->demuxer.reset();
        ifile.reset();
    }
    for (auto &ist : run.InputStreams) records_release_input_stream(ist);

    records_free_list(run.InputStreams);
    records_free_list(run.InputFiles);
    records_free_list(run.OutputStreams);
    records_free_list(run.OutputFiles);
}
