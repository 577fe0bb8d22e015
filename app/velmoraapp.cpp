#include "app/velmoraapp.h"

#include <cstdio>
#include <functional>
#include <memory>

#include <QCommandLineParser>
#include <QDir>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QTimer>
#include <QTreeWidget>
#include <QUrl>

#include "app/aboutdlg.h"
#include "app/appicon.h"
#include "app/childdialog.h"
#include "app/language.h"
#include "app/shellservices.h"
#include "app/velmoradlg.h"

namespace {

// Shows `window`, waits until `ready` holds (checked every 10 ms, at most
// `limitMs`) and the window has been drawn, saves it to `file` and ends the
// program with 0 (or 1 when the state never came or the picture cannot be
// written).
int saveScreenshot(QWidget &window, const QString &file, const std::function<bool()> &ready = {}, int limitMs = 60000)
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
            result = window.grab().save(file, "PNG") && now ? 0 : 1;
            if (result != 0)
                std::fprintf(stderr, "velmora: cannot write %s\n", qPrintable(file));
            QCoreApplication::quit();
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
    bool askStopAndClose(QWidget *) override { return true; }

private:
    QString m_folder;
};

QString stateText(QTreeWidget *list, int row)
{
    return row < list->topLevelItemCount() ? list->topLevelItem(row)->text(1) : QString();
}

} // namespace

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
}

int CVelmoraApp::run()
{
    QCommandLineParser parser;
    parser.addPositionalArgument(QStringLiteral("files"), QString(), QStringLiteral("[FILE...]"));
    parser.addHelpOption();
    QCommandLineOption screenshot(QStringLiteral("screenshot"), QString(), QStringLiteral("file"));
    QCommandLineOption screenshotOf(QStringLiteral("screenshot-of"), QString(), QStringLiteral("window"),
                                    QStringLiteral("main"));
    QCommandLineOption screenshotFolder(QStringLiteral("screenshot-folder"), QString(), QStringLiteral("folder"));
    for (QCommandLineOption *option : {&screenshot, &screenshotOf, &screenshotFolder}) {
        option->setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(*option);
    }
    parser.process(*this);
    const QStringList paths = inputPathsFromArguments(parser.positionalArguments());

    if (!parser.isSet(screenshot)) {
        QtShellServices shell;
        QSettings settings;
        CVelmoraDlg dialog(shell, &settings);
        dialog.openPaths(paths);
        return dialog.exec();
    }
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
    auto *queue = dialog.findChild<QTreeWidget *>(QStringLiteral("queueList"));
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
    return saveScreenshot(dialog, file);
}
