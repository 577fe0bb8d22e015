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

bool IsSuccess(const std::string &status)
{
    return status == kStatusMp4Done || status == kStatusM4aDone;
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
