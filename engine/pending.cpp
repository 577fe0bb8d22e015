// Stages of the engine that are not built yet. Each ends the run plainly
// with a fatal message instead of pretending to work.
#include "engine/engine.h"

// Output stream configuration.
#define STREAM_NOT_BUILT_YET(fn)                                                                     \
    OutputStream *fn(FileOptions *, AVFormatContext *, int)                                          \
    {                                                                                                \
        av_log(nullptr, AV_LOG_FATAL, "Output stream configuration is not built yet.\n");            \
        ExitEngine(1);                                                                               \
    }
STREAM_NOT_BUILT_YET(NewVideoStream)
STREAM_NOT_BUILT_YET(NewAudioStream)
STREAM_NOT_BUILT_YET(NewSubtitleStream)
STREAM_NOT_BUILT_YET(NewDataStream)
STREAM_NOT_BUILT_YET(NewAttachmentStream)
STREAM_NOT_BUILT_YET(NewUnknownStream)

OutputStream *NewOutputStream(FileOptions *, AVFormatContext *, enum AVMediaType, int)
{
    av_log(nullptr, AV_LOG_FATAL, "Output stream configuration is not built yet.\n");
    ExitEngine(1);
}

// Output metadata: nothing is copied yet.
int ApplyOutputMetadata(FileOptions *, OutputFile *)
{
    return 0;
}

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

int Transcode()
{
    av_log(nullptr, AV_LOG_FATAL, "Conversion is not built yet.\n");
    ExitEngine(1);
}

// Option handlers whose stage is not built yet.
int ProgressOption(FileOptions *, const char *key, const char *)
{
    av_log(nullptr, AV_LOG_ERROR, "Option '%s' is not supported yet.\n", key);
    return AVERROR(ENOSYS);
}
