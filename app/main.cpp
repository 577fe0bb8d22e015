// The desktop program: opens the Velmora dialog.
#include "app/stopsignals.h"
#include "app/velmoraapp.h"

int main(int argc, char **argv)
{
    // First of all: from here on a stop signal stops a job cleanly.
    installStopSignals();
    if (const std::optional<int> status = answerWithoutWindow(argc, argv, stdout, stderr))
        return *status;
    int status = 0;
    {
        CVelmoraApp app(argc, argv);
        status = app.run();
    }
    // Whoever sent the signal sees the program end by it, once the job's
    // files are gone.
    endByReceivedSignal();
    return status;
}
