// velmora-engine: runs the transcoding engine on its own command line, e.g.
//   velmora-engine -i in.mkv -c:v h264 out.mp4
// The exit status is the run's exit code.
#include <string>
#include <vector>

#include "engine/engine.h"

int main(int argc, char **argv)
{
    // A console run: Ctrl+C ends the run cleanly, the keyboard poll and the
    // overwrite question read this terminal.
    InstallSignalHandlers();
    const std::vector<std::string> args(argv, argv + argc);
    return RunEngine(args, true).code;
}
