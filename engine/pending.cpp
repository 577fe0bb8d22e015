// Stages of the engine that are not built yet. Each ends the run plainly
// with a fatal message instead of pretending to work.
#include "engine/engine.h"

void CheckOptionTable() {}
void ReleasePendingDictionaries() {}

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

void PrintFileError(const char *file_name, int err)
{
    char text[128];
    av_strerror(err, text, sizeof text);
    av_log(nullptr, AV_LOG_ERROR, "%s: %s\n", file_name, text);
}

int Transcode()
{
    av_log(nullptr, AV_LOG_FATAL, "Conversion is not built yet.\n");
    ExitEngine(1);
}

int do_benchmark = 0;
int do_benchmark_all = 0;
float max_error_rate = 2.0f / 3.0f;
int stdin_interaction = 1;
