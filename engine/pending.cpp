// Stages of the engine that are not built yet. Each ends the run plainly
// with a fatal message instead of pretending to work.
#include "engine/engine.h"

// Complex filter graphs: a run without any has nothing to prepare.
int InitComplexGraphs()
{
    if (FilterGraphs.empty()) return 0;
    av_log(nullptr, AV_LOG_FATAL, "Complex filter graphs are not built yet.\n");
    ExitEngine(1);
}

int ConfigureComplexGraphs()
{
    return InitComplexGraphs();
}

FilterGraph *CreateSimpleGraph(InputStream *, OutputStream *)
{
    av_log(nullptr, AV_LOG_FATAL, "Filter graphs are not built yet.\n");
    ExitEngine(1);
}

int ConfigureFilterGraph(FilterGraph *)
{
    av_log(nullptr, AV_LOG_FATAL, "Filter graphs are not built yet.\n");
    ExitEngine(1);
}

// Decoding: a packet of a stream that is only copied goes straight to
// stream copy; anything to decode ends the run.
int ProcessInputPacket(InputStream *ist, const AVPacket *pkt)
{
    if (ist->decode_for) {
        av_log(nullptr, AV_LOG_FATAL, "Decoding is not built yet.\n");
        ExitEngine(1);
    }
    if (!pkt) return 0;
    if (pkt->dts != AV_NOPTS_VALUE) {
        ist->current_dts = ist->current_pts = av_rescale_q(pkt->dts, ist->stream->time_base, AV_TIME_BASE_Q);
    }
    for (const std::unique_ptr<OutputStream> &ost : OutputStreams) {
        if (ost->needs_encoding || ost->done_flags || ost->source_stream < 0 ||
            InputStreams[ost->source_stream].get() != ist) {
            continue;
        }
        DoStreamCopy(ist, ost.get(), pkt);
    }
    return 0;
}

void Sub2VideoHeartbeat(InputStream *, int64_t) {}

