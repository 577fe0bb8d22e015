// velmora-convert INPUT FOLDER [NAME]: one conversion job exactly as the
// dialog runs it, without a window. Prints the status text; exit status 0 on
// success, 1 on failure, 2 on a usage error. NAME defaults to the input's
// file name without its last extension.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "engine/engine.h"
#include "job/job.h"

namespace {

// No bar to draw: the engine prints its own status line on standard error.
class SilentProgress : public ProgressBarTarget {
public:
    void setRange(int, int) override {}
    void setPos(int) override {}
};

bool IsSuccess(const std::string &status)
{
    return status == kStatusMp4Done || status == kStatusM4aDone;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3 || argc > 4) {
        std::fprintf(stderr, "usage: %s INPUT FOLDER [NAME]\n", argc > 0 ? argv[0] : "velmora-convert");
        return 2;
    }
    // Ctrl+C stops the engine run; the job then cleans up its temporary files.
    InstallSignalHandlers();

    InputPath = ToAnsiPath(argv[1]);
    OutputFolder = ToAnsiPath(argv[2]);
    OutputBaseName = argc == 4 ? ToAnsiPath(argv[3]) : std::filesystem::path(InputPath).stem().string();

    SilentProgress bar;
    {
        CProgressThread progress(bar);
        progress.post(MSG_RUN_PROGRESS);
        CConvertThread job;
        job.post(MSG_RUN_JOB);
        job.join();
    }
    std::printf("%s\n", StatusMessage.c_str());
    return IsSuccess(StatusMessage) ? 0 : 1;
}
