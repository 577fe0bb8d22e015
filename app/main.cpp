// The desktop program: opens the Velmora dialog.
#include "app/velmoraapp.h"

int main(int argc, char **argv)
{
    if (const std::optional<int> status = answerWithoutWindow(argc, argv, stdout, stderr))
        return *status;
    CVelmoraApp app(argc, argv);
    return app.run();
}
