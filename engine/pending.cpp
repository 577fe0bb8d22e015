// Stages of the engine that are not built yet. Each ends the run plainly
// with a fatal message instead of pretending to work.
#include "engine/engine.h"

void ScanEarlyOptions(int, char **) {}
void ShowBanner(int, char **) {}
void ShowUsage() {}
void CheckOptionTable() {}
void ReleasePendingDictionaries() {}

int ParseAndOpenFiles(int, char **)
{
    av_log(nullptr, AV_LOG_FATAL, "Opening input and output files is not built yet.\n");
    ExitEngine(1);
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
