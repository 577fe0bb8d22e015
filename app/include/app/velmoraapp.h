// The application object: sets up the language and the application and
// shows the main dialog modally; when the dialog closes, the program ends.
#pragma once

#include <QApplication>
#include <QStringList>

// The files named on the command line as absolute local paths: relative
// paths against the working folder, file URLs ("Open with" may hand them)
// as their paths.
QStringList inputPathsFromArguments(const QStringList &arguments);

class CVelmoraApp : public QApplication {
    Q_OBJECT

public:
    CVelmoraApp(int &argc, char **argv);

    // Shows the main dialog with the files named on the command line and
    // returns when it closes. Hidden switches for checking the looks:
    // "--screenshot FILE" saves a picture of the shown window and quits;
    // "--screenshot-of main|running|queue|replace|rename|about" picks the
    // window or state, "--screenshot-folder DIR" the output folder.
    int run();

private:
    int runScreenshot(const QString &file, const QString &which, const QString &folder, const QStringList &paths);
};
