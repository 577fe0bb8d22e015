// The desktop program: opens the Velmora dialog.
#include "app/velmoraapp.h"

int main(int argc, char **argv)
{
    CVelmoraApp app(argc, argv);
    return app.run();
}
