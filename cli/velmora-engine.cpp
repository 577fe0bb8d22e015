// velmora-engine: runs the transcoding engine on its own command line, e.g.
//   velmora-engine -i in.mkv -c:v h264 out.mp4
// The exit status is the run's exit code.
#include <string>
#include <vector>

#include "common/testhold.h"
#include "engine/engine.h"

int main(int argc, char **argv)
{
    // A console run: Ctrl+C ends the run cleanly, the keyboard poll and the
    // overwrite question read this terminal.
    InstallSignalHandlers();
    const std::vector<std::string> args(argv, argv + argc);
    EngineRun run;
    // The tests of whole programs hold a run at a frame (VELMORA_TEST_HOLD).
    TestHold hold = TestHold::FromEnvironment();
    if (hold.active()) {
        run.progress_sink = [&hold, &run](const EngineProgress &progress) {
            hold.Step(progress.frames, [&run] { return run.StopRequested(); });
        };
    }
    EngineRunOptions options;
    options.interactive = true;
    return RunEngine(run, args, options).code;
}
