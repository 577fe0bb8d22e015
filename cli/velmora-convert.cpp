// velmora-convert INPUT FOLDER [NAME]: one conversion job exactly as the
// dialog runs it, without a window. Prints the status text; exit status 0 on
// success, 1 on failure, 2 on a usage error. NAME defaults to the input's
// file name without its last extension.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "job/job.h"

namespace {

// No bar to draw: the engine prints its own status line on standard error.
class SilentProgress : public ProgressBarTarget {
public:
    void setRange(int, int) override {}
    void setPos(int) override {}
};

constexpr const char *kHelp =
    "Usage: velmora-convert INPUT FOLDER [NAME]\n"
    "Convert one media file for phones and web players, without a window: a file with\n"
    "video becomes FOLDER/NAME.mp4 (H.264, 480 pixels wide, 25 fps, AAC), a file with\n"
    "sound only becomes FOLDER/NAME.m4a (AAC stereo, 44100 Hz, 96 kbit/s). NAME\n"
    "defaults to INPUT's file name without its extension. The status text is printed.\n"
    "\n"
    "Options:\n"
    "  -h, --help     show this help and exit\n"
    "      --version  show the version and exit\n"
    "\n"
    "Exit status:\n"
    "  0  the file was converted\n"
    "  1  the conversion failed\n"
    "  2  wrong arguments\n"
    "\n"
    "Examples:\n"
    "  velmora-convert holiday.mkv ~/Videos\n";

void OnStopSignal(int)
{
    CancelJob();
}

// Ctrl+C, a termination request or a closed terminal stop the job, which
// then removes its temporary files and leaves an existing target alone. A
// closed pipe shows up as a write error, not a death. (glibc's signal()
// keeps the handler installed and restarts interrupted reads.)
void InstallStopHandlers()
{
    std::signal(SIGINT, OnStopSignal);
    std::signal(SIGTERM, OnStopSignal);
    std::signal(SIGHUP, OnStopSignal);
    std::signal(SIGPIPE, SIG_IGN);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(kHelp, stdout);
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("velmora-convert %s\n", VELMORA_VERSION);
        return 0;
    }
    if (argc < 3 || argc > 4) {
        std::fprintf(stderr, "usage: %s INPUT FOLDER [NAME]\n", argc > 0 ? argv[0] : "velmora-convert");
        return 2;
    }
    JobParams params;
    params.InputPath = argv[1];
    params.OutputFolder = argv[2];
    params.OutputBaseName = argc == 4 ? argv[3] : std::filesystem::path(params.InputPath).stem().string();

    SilentProgress bar;
    JobResult result;
    {
        CProgressThread progress(bar);
        progress.post(MSG_RUN_PROGRESS);
        CConvertThread job(params);
        // The post clears the stop flag: a signal from here on stops this job.
        job.post(MSG_RUN_JOB);
        InstallStopHandlers();
        job.join();
        result = job.result();
    }
    std::printf("%s\n", result.StatusMessage.c_str());
    return result.Succeeded() ? 0 : 1;
}
