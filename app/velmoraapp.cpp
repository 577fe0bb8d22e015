#include "app/velmoraapp.h"

#include <cstdio>

#include <QCommandLineParser>
#include <QTimer>

#include "app/aboutdlg.h"
#include "app/appicon.h"
#include "app/childdialog.h"
#include "app/shellservices.h"
#include "app/velmoradlg.h"

namespace {

// Shows `window`, waits until it has been drawn, saves it to `file` and
// ends the program with 0 (or 1 when the picture cannot be written).
int saveScreenshot(QWidget &window, const QString &file)
{
    window.show();
    int result = 1;
    QTimer::singleShot(500, &window, [&] {
        result = window.grab().save(file, "PNG") ? 0 : 1;
        if (result != 0)
            std::fprintf(stderr, "velmora: cannot write %s\n", qPrintable(file));
        QCoreApplication::quit();
    });
    QCoreApplication::exec();
    return result;
}

} // namespace

CVelmoraApp::CVelmoraApp(int &argc, char **argv)
    : QApplication(argc, argv)
{
    setApplicationName(QStringLiteral("Velmora"));
    setWindowIcon(velmoraIcon());
}

int CVelmoraApp::run()
{
    QCommandLineParser parser;
    QCommandLineOption screenshot(QStringLiteral("screenshot"), QString(), QStringLiteral("file"));
    QCommandLineOption screenshotOf(QStringLiteral("screenshot-of"), QString(), QStringLiteral("window"),
                                    QStringLiteral("main"));
    for (QCommandLineOption *option : {&screenshot, &screenshotOf}) {
        option->setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(*option);
    }
    parser.process(*this);

    QtShellServices shell;
    CVelmoraDlg dialog(shell);
    if (!parser.isSet(screenshot))
        return dialog.exec();

    const QString file = parser.value(screenshot);
    const QString which = parser.value(screenshotOf);
    if (which == QLatin1String("rename")) {
        CChildDialog rename;
        return saveScreenshot(rename, file);
    }
    if (which == QLatin1String("about")) {
        CAboutDlg about;
        return saveScreenshot(about, file);
    }
    return saveScreenshot(dialog, file);
}
