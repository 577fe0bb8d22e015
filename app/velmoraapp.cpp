#include "app/velmoraapp.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>

#include <QAbstractItemView>
#include <QComboBox>
#include <QCommandLineParser>
#include <QDir>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QLockFile>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QSocketNotifier>
#include <QTimer>
#include <QUrl>

#include "app/aboutdlg.h"
#include "app/appicon.h"
#include "app/childdialog.h"
#include "app/desktopsession.h"
#include "app/joblog.h"
#include "app/language.h"
#include "app/queuemodel.h"
#include "app/shellservices.h"
#include "app/stopsignals.h"
#include "app/velmoradlg.h"
#include "app/windowservice.h"
#include "job/job.h"

namespace {

const char *const kHelpText =
    "Usage: velmora [OPTION]... [FILE]...\n"
    "Open Velmora's window to convert media files for phones and web players. A\n"
    "file with video becomes an MP4 (H.264 Main profile, 480 pixels wide or the\n"
    "width chosen under Video size, 25 fps, AAC sound); a file with sound only\n"
    "becomes an M4A (AAC stereo, 44100 Hz, 96 kbit/s), with the index before the\n"
    "media data.\n"
    "\n"
    "Each FILE (a path or a file:// URL) is loaded into the window: one file is\n"
    "picked as the Open button picks it, several files or folders (searched for\n"
    "media files) become a queue. Nothing is converted before Start is pressed.\n"
    "When Velmora's window is open already, the files go to that window (a fresh\n"
    "queue unless it is converting) and this command ends.\n"
    "\n"
    "Options:\n"
    "  -h, --help     show this help and exit\n"
    "      --version  show the version and exit\n"
    "Qt's own options (-platform NAME, -style NAME...) are accepted as well.\n"
    "\n"
    "The log of each conversion is kept in $XDG_STATE_HOME/velmora/logs\n"
    "(~/.local/state/velmora/logs when XDG_STATE_HOME is unset), the newest 20.\n"
    "SIGINT, SIGTERM or SIGHUP stops the running conversion, which removes its\n"
    "temporary and partial files, and then ends the program by that signal.\n"
    "\n"
    "Exit status:\n"
    "  0  the window was closed\n"
    "  1  no window could be opened (no display)\n"
    "  2  wrong options\n"
    "\n"
    "velmora-convert converts without a window. See velmora(1).\n";

// Shows `window`, waits until `ready` holds (checked every 10 ms, at most
// `limitMs`) and the window has been drawn, saves it to `file` and ends the
// program with 0 (or 1 when the state never came or the picture cannot be
// written).
int saveScreenshot(QWidget &window, const QString &file, const std::function<bool()> &ready = {}, int limitMs = 60000,
                   const std::function<QPixmap()> &grab = {})
{
    window.show();
    int result = 1;
    QTimer poll;
    QElapsedTimer clock;
    clock.start();
    QObject::connect(&poll, &QTimer::timeout, &window, [&] {
        const bool now = !ready || ready();
        if (!now && clock.elapsed() < limitMs)
            return;
        poll.stop();
        if (!now)
            std::fprintf(stderr, "velmora: the window never reached the state to capture\n");
        // One more turn of the loop so the last change is drawn.
        QTimer::singleShot(ready ? 50 : 500, &window, [&, now] {
            result = (grab ? grab() : window.grab()).save(file, "PNG") && now ? 0 : 1;
            if (result != 0)
                std::fprintf(stderr, "velmora: cannot write %s\n", qPrintable(file));
            // exit(), not quit(): quit() first asks every window to close,
            // and the dialog refuses while a job runs (it would ask).
            QCoreApplication::exit(result);
        });
    });
    poll.start(10);
    QCoreApplication::exec();
    return result;
}

// Answers the dialog's pickers for a screenshot: the folder given on the
// command line, "keep" for every question.
class ScreenshotShell : public QtShellServices {
public:
    explicit ScreenshotShell(QString folder)
        : m_folder(std::move(folder))
    {
    }
    FolderPick pickFolder(QWidget *, const QString &) override { return {FolderPick::Outcome::Chosen, m_folder}; }
    bool question(QWidget *, const QString &) override { return false; }
    void information(QWidget *, const QString &) override {}
    void failureNotice(QWidget *, const QString &, const QString &) override {}

private:
    QString m_folder;
};

QString stateText(const QAbstractItemView *list, int row)
{
    return list->model()->index(row, QueueModel::StateColumn).data().toString();
}

// Closes the open file pickers without a choice. A native picker (the GTK
// theme's) runs a loop of its own that QCoreApplication::exit() does not end;
// hiding it does.
void closePickers()
{
    for (QWidget *window : QApplication::topLevelWidgets())
        if (auto *picker = qobject_cast<QFileDialog *>(window); picker && picker->isVisible())
            picker->reject();
}

// Saves a picture of the whole screen once the file picker has been shown
// for a while, then closes the picker: the picker may be a window of another
// toolkit (the GTK theme, the portal) that grabbing a Qt widget would miss.
int saveScreenWithPicker(const QString &file, const QString &folder)
{
    int result = 1;
    QTimer::singleShot(3000, QCoreApplication::instance(), [&] {
        QScreen *screen = QGuiApplication::primaryScreen();
        result = screen && screen->grabWindow(0).save(file, "PNG") ? 0 : 1;
        if (result != 0)
            std::fprintf(stderr, "velmora: cannot write %s\n", qPrintable(file));
        closePickers();
    });
    QtShellServices shell;
    shell.pickFiles(nullptr, folder);
    return result;
}

bool isOption(const char *argument, std::initializer_list<const char *> names)
{
    for (const char *name : names)
        if (std::strcmp(argument, name) == 0)
            return true;
    return false;
}

// The platform plugin Qt would load: -platform NAME on the command line,
// else QT_QPA_PLATFORM; empty for Qt's default.
QByteArray platformOf(int argc, char **argv)
{
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--") == 0)
            break;
        if (isOption(argv[i], {"-platform", "--platform"}))
            return argv[i + 1];
    }
    return qgetenv("QT_QPA_PLATFORM");
}

bool hasArgument(int argc, char **argv, const char *name)
{
    for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; ++i)
        if (std::strcmp(argv[i], name) == 0)
            return true;
    return false;
}

} // namespace

std::optional<int> answerWithoutWindow(int argc, char **argv, std::FILE *out, std::FILE *err)
{
    for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
        if (isOption(argv[i], {"-h", "--help", "-help", "--help-all"})) {
            std::fputs(kHelpText, out);
            return 0;
        }
        if (isOption(argv[i], {"--version", "-version"})) {
            std::fprintf(out, "velmora %s\n", VELMORA_VERSION);
            return 0;
        }
    }
    // Qt ends the program with an abort when its platform finds no display;
    // say what is missing instead.
    const QByteArray platform = platformOf(argc, argv);
    const bool x11 = qEnvironmentVariableIsSet("DISPLAY") || hasArgument(argc, argv, "-display");
    const bool wayland = qEnvironmentVariableIsSet("WAYLAND_DISPLAY");
    const bool reachable = platform.isEmpty()               ? x11 || wayland
                           : platform.startsWith("xcb")     ? x11
                           : platform.startsWith("wayland") ? wayland
                                                            : true;
    if (!reachable) {
        std::fprintf(
            err,
            "velmora: no display to open the window on (%s)\n"
            "velmora-convert converts without a window; see velmora-convert --help\n",
            platform.isEmpty()
                ? "DISPLAY and WAYLAND_DISPLAY are unset"
                : qPrintable(QStringLiteral("the platform %1 has no display").arg(QString::fromLocal8Bit(platform))));
        return 1;
    }
    return std::nullopt;
}

QStringList inputPathsFromArguments(const QStringList &arguments)
{
    QStringList paths;
    for (const QString &argument : arguments) {
        const QUrl url(argument);
        paths << (url.isLocalFile() ? url.toLocalFile() : QDir::current().absoluteFilePath(argument));
    }
    return paths;
}

CVelmoraApp::CVelmoraApp(int &argc, char **argv)
    : QApplication(argc, argv)
{
    setApplicationName(QStringLiteral("Velmora"));
    setOrganizationName(QStringLiteral("Velmora"));
    setWindowIcon(velmoraIcon());
    if (!installTranslations(*this, systemUiLanguage()))
        std::fprintf(stderr, "velmora: some translations could not be loaded\n");
    // A stop signal ends every window's loop; the dialog's destructor then
    // stops its job and waits for it to remove its files.
    if (stopSignalFd() >= 0) {
        m_stopNotifier = std::make_unique<QSocketNotifier>(stopSignalFd(), QSocketNotifier::Read, this);
        connect(m_stopNotifier.get(), &QSocketNotifier::activated, this, [] {
            char bytes[16];
            while (read(stopSignalFd(), bytes, sizeof bytes) > 0) {}
            closePickers();
            QCoreApplication::exit(1);
        });
    }
}

CVelmoraApp::~CVelmoraApp()
{
    endJobLog();
}

int CVelmoraApp::run()
{
    // --help and --version were answered before the window system was
    // touched (answerWithoutWindow); here only the rest is parsed.
    QCommandLineParser parser;
    parser.addPositionalArgument(QStringLiteral("files"), QString(), QStringLiteral("[FILE...]"));
    QCommandLineOption screenshot(QStringLiteral("screenshot"), QString(), QStringLiteral("file"));
    QCommandLineOption screenshotOf(QStringLiteral("screenshot-of"), QString(), QStringLiteral("window"),
                                    QStringLiteral("main"));
    QCommandLineOption screenshotFolder(QStringLiteral("screenshot-folder"), QString(), QStringLiteral("folder"));
    QCommandLineOption start(QStringLiteral("start"));
    for (QCommandLineOption *option : {&screenshot, &screenshotOf, &screenshotFolder, &start}) {
        option->setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(*option);
    }
    if (!parser.parse(arguments())) {
        std::fprintf(stderr, "velmora: %s\nTry 'velmora --help' for more information.\n",
                     qPrintable(parser.errorText()));
        return 2;
    }
    const QStringList paths = inputPathsFromArguments(parser.positionalArguments());

    if (!parser.isSet(screenshot)) {
        // One window per session: a later launch hands its files to the
        // window that runs and ends.
        WindowService service;
        const WindowService::Claim claim = service.claim(paths);
        if (claim == WindowService::Claim::HandedOver)
            return 0;
        const DesktopBusNames names = DesktopBusNames::fromEnvironment();
        QtShellServices shell(names);
        QSettings settings;
        // One writer of the saved queue: the first window (the one that owns
        // the session's name, or without a bus the first one opened); a
        // second one starts empty and leaves the saved queue alone.
        const std::unique_ptr<QLockFile> queueLock = QueueModel::claimSavedQueue(settings);
        const bool ownsQueue = queueLock != nullptr;
        CVelmoraDlg dialog(shell, &settings,
                           ownsQueue ? CVelmoraDlg::QueueStore::Kept : CVelmoraDlg::QueueStore::NotKept);
        DesktopSession desktop(dialog, names);
        connect(&service, &WindowService::pathsReceived, &dialog, [&dialog](const QStringList &handed) {
            dialog.showNormal();
            dialog.raise();
            dialog.activateWindow();
            dialog.openHandedPaths(handed);
        });
        dialog.openHandedPaths(paths);
        // Start is pressed once the inputs are accepted (probing may take a
        // moment).
        QTimer pressStart;
        if (parser.isSet(start)) {
            auto *button = dialog.findChild<QPushButton *>(QStringLiteral("startButton"));
            connect(&pressStart, &QTimer::timeout, &dialog, [&pressStart, button] {
                if (!button || !button->isEnabled())
                    return;
                pressStart.stop();
                button->click();
            });
            pressStart.start(50);
        }
        dialog.exec();
        return receivedStopSignal() ? 1 : 0;
    }
    if (parser.value(screenshotOf) == QLatin1String("picker"))
        return saveScreenWithPicker(parser.value(screenshot), parser.value(screenshotFolder));
    return runScreenshot(parser.value(screenshot), parser.value(screenshotOf), parser.value(screenshotFolder), paths);
}

int CVelmoraApp::runScreenshot(const QString &file, const QString &which, const QString &folder,
                               const QStringList &paths)
{
    if (which == QLatin1String("rename")) {
        CChildDialog rename;
        rename.setSuggestion(QStringLiteral("clip (1)"));
        return saveScreenshot(rename, file);
    }
    if (which == QLatin1String("about")) {
        CAboutDlg about;
        return saveScreenshot(about, file);
    }
    if (which == QLatin1String("help")) {
        // The box F1 opens (the shell's information box).
        QMessageBox help(QMessageBox::Information, QStringLiteral("Velmora"), CVelmoraDlg::helpText(), QMessageBox::Ok);
        return saveScreenshot(help, file);
    }
    if (which == QLatin1String("replace")) {
        std::unique_ptr<QMessageBox> box(
            createReplaceBox(nullptr, CVelmoraDlg::replaceQuestion(QStringLiteral("clip.mp4")), true));
        return saveScreenshot(*box, file);
    }

    // The main dialog, without remembered places, with the inputs and
    // the folder of the command line.
    ScreenshotShell shell(folder);
    CVelmoraDlg dialog(shell);
    dialog.openPaths(paths);
    auto *start = dialog.findChild<QPushButton *>(QStringLiteral("startButton"));
    auto *bar = dialog.findChild<QProgressBar *>(QStringLiteral("progressBar"));
    auto *queue = dialog.findChild<QAbstractItemView *>(QStringLiteral("queueList"));
    if (!folder.isEmpty())
        dialog.findChild<QPushButton *>(QStringLiteral("pickFolderButton"))->click();
    if (which == QLatin1String("running")) {
        // A job under way: Stop and a bar that has moved.
        QTimer::singleShot(0, start, &QPushButton::click);
        return saveScreenshot(dialog, file, [&] { return dialog.jobRunning() && bar->value() > 0; });
    }
    if (which == QLatin1String("queue")) {
        // The third input converting: the ones before it are done or failed,
        // the ones after it wait.
        QTimer::singleShot(0, start, &QPushButton::click);
        return saveScreenshot(dialog, file, [&] {
            return dialog.jobRunning() && stateText(queue, 2) != stateText(queue, 3) &&
                   !stateText(queue, 2).endsWith(QLatin1String(" 0%"));
        });
    }
    if (which == QLatin1String("failed") || which == QLatin1String("summary")) {
        // The end of a run: a failure with its reason, or a batch's summary.
        bool ended = false;
        QObject::connect(&dialog, &CVelmoraDlg::runFinished, &dialog, [&] { ended = true; });
        QTimer::singleShot(0, start, [&, start] {
            if (!dialog.probing())
                start->click();
        });
        return saveScreenshot(dialog, file, [&] {
            if (!ended && !dialog.jobRunning() && !dialog.probing() && start->isEnabled())
                start->click();
            return ended;
        });
    }
    if (which == QLatin1String("size")) {
        // The size drop-down open: a window of its own, so the picture is
        // taken from the screen.
        auto *size = dialog.findChild<QComboBox *>(QStringLiteral("sizeBox"));
        size->setCurrentIndex(2);
        bool opened = false;
        return saveScreenshot(
            dialog, file,
            [&] {
                if (dialog.probing() || !dialog.isActiveWindow())
                    return false;
                if (!opened) {
                    size->showPopup();
                    opened = true;
                    return false;
                }
                return size->view()->isVisible();
            },
            60000,
            [&] {
                QRect area = dialog.frameGeometry();
                area = area.united(QRect(size->view()->window()->geometry()));
                return dialog.screen()->grabWindow(0, area.x(), area.y(), area.width(), area.height());
            });
    }
    return saveScreenshot(dialog, file, [&] { return !dialog.probing(); });
}
