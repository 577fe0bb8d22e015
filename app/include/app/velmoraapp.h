// The application object: sets up the language and the application and
// shows the main dialog modally; when the dialog closes, the program ends.
#pragma once

#include <cstdio>
#include <memory>
#include <optional>

#include <QApplication>
#include <QStringList>

class QSocketNotifier;

// What the command line asks before any window exists: "--help" and
// "--version" are printed on `out` (status 0); without a display for Qt's
// platform the reason goes to `err` (status 1). Nothing when the program
// goes on to open its window. Needs no QApplication.
std::optional<int> answerWithoutWindow(int argc, char **argv, std::FILE *out, std::FILE *err);

// The files named on the command line as absolute local paths: relative
// paths against the working folder, file URLs ("Open with" may hand them)
// as their paths.
QStringList inputPathsFromArguments(const QStringList &arguments);

class CVelmoraApp : public QApplication {
    Q_OBJECT

public:
    // Sets up the language and the stop signals' watch (installStopSignals
    // should have run before).
    CVelmoraApp(int &argc, char **argv);
    ~CVelmoraApp() override;

    // Shows the main dialog with the files named on the command line and
    // returns the program's exit status when it closes: 0, 1 when a stop
    // signal closed it, 2 for wrong options. Hidden switches: "--start"
    // presses Start once the window is up (tests stop the real program
    // mid-job with it); for checking the looks, "--screenshot FILE" saves a
    // picture of the shown window and quits, "--screenshot-of WINDOW" picks
    // the window or state (main, running, queue, failed, summary, size,
    // replace, rename, about, picker: the whole screen with the file picker
    // open), and "--screenshot-folder DIR" the output folder (the picker's
    // folder).
    int run();

private:
    int runScreenshot(const QString &file, const QString &which, const QString &folder, const QStringList &paths);

    std::unique_ptr<QSocketNotifier> m_stopNotifier;
};
