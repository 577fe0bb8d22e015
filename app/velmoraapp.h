// The application object: sets up the application and shows the main
// dialog modally; when the dialog closes, the program ends.
#pragma once

#include <QApplication>

class CVelmoraApp : public QApplication {
    Q_OBJECT

public:
    CVelmoraApp(int &argc, char **argv);

    // Shows the main dialog and returns when it closes. Hidden switches for
    // checking the looks: "--screenshot FILE" saves a picture of the shown
    // window and quits; "--screenshot-of main|rename|about" picks the window.
    int run();
};
