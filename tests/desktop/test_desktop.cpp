// The desktop program as the desktop meets it: the notification, the sleep
// lock and "Show in folder" over a real session bus, answered by a stand-in
// of our own (velmora-desktop-double) that records every call, and the real
// program stopped by a signal in the middle of a job.
//
// The program runs itself again under dbus-run-session with a bus of its own
// (tests/desktop/session.conf: no service starts on demand), so a desktop
// session around the test is never touched.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <gtest/gtest.h>

#include "app/desktopbus.h"
#include "app/desktopsession.h"
#include "app/shellservices.h"
#include "app/velmoradlg.h"
#include "app/windowservice.h"
#include "support/hold.h"
#include "support/kill_points.h"
#include "support/media.h"
#include "support/run_log.h"
#include "support/scratch_mount.h"
#include "support/temp_folder.h"

QT_BEGIN_NAMESPACE
inline void PrintTo(const QString &text, std::ostream *out)
{
    *out << '"' << text.toStdString() << '"';
}
QT_END_NAMESPACE

namespace {

const QString kWhy = QStringLiteral("正在转换媒体文件");

// The stand-in for the desktop's services, started for one test and stopped
// with it.
class DesktopDouble {
public:
    explicit DesktopDouble(const QStringList &arguments = {})
    {
        QObject::connect(&m_process, &QProcess::readyReadStandardOutput, [this] { readLines(); });
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(QStringLiteral(VELMORA_DESKTOP_DOUBLE), arguments);
        m_ready = waitFor(QStringLiteral("ready")).has_value();
    }
    ~DesktopDouble()
    {
        m_process.kill();
        m_process.waitForFinished(10000);
    }
    bool ready() const { return m_ready; }

    // The first line after those already taken that starts with `prefix`,
    // waiting up to `ms`; the lines before it are taken too.
    std::optional<QString> waitFor(const QString &prefix, int ms = 20000)
    {
        QElapsedTimer clock;
        clock.start();
        for (;;) {
            while (m_next < m_lines.size()) {
                const QString line = m_lines[m_next++];
                if (line.startsWith(prefix))
                    return line;
            }
            if (clock.elapsed() > ms || m_process.state() == QProcess::NotRunning)
                return std::nullopt;
            QTest::qWait(10);
        }
    }
    // Every line recorded so far.
    QStringList lines()
    {
        QCoreApplication::processEvents();
        return m_lines;
    }
    QStringList lines(const QString &prefix)
    {
        return lines().filter(QRegularExpression(QStringLiteral("^") + QRegularExpression::escape(prefix)));
    }

private:
    void readLines()
    {
        m_partial += m_process.readAllStandardOutput();
        qsizetype end;
        while ((end = m_partial.indexOf('\n')) >= 0) {
            m_lines << QString::fromUtf8(m_partial.left(end));
            m_partial.remove(0, end + 1);
        }
    }

    QProcess m_process;
    QByteArray m_partial;
    QStringList m_lines;
    qsizetype m_next = 0;
    bool m_ready = false;
};

DesktopBusNames testBus()
{
    DesktopBusNames names;
    names.loginOnSessionBus = true;
    return names;
}

// Calls after this one reach the bus after every call made before it: the
// file manager's record of `marker` comes after them.
void barrier(DesktopDouble &desktop, const QString &marker)
{
    showItemInFileManager(
        marker, QCoreApplication::instance(), [] {}, testBus());
    ASSERT_TRUE(desktop.waitFor(QStringLiteral("ShowItems file://") + marker).has_value());
}

// Answers the dialog without windows: a folder for the folder picker, "no"
// to the question after a job; notices are kept so a test can see that none
// came.
class QuietShell : public IShellServices {
public:
    QString folder;
    QStringList notices, questions, opened, failures;

    QStringList pickFiles(QWidget *, const QString &) override
    {
        ADD_FAILURE() << "unexpected file picker";
        return {};
    }
    FolderPick pickFolder(QWidget *, const QString &) override { return {FolderPick::Outcome::Chosen, folder}; }
    bool question(QWidget *, const QString &text) override
    {
        questions << text;
        return false;
    }
    void information(QWidget *, const QString &text) override { notices << text; }
    ReplaceAnswer askReplace(QWidget *, const QString &text, bool) override
    {
        ADD_FAILURE() << "unexpected replace question: " << text.toStdString();
        return {};
    }
    std::optional<QString> askNewName(QWidget *, const QString &) override
    {
        ADD_FAILURE() << "unexpected rename dialog";
        return std::nullopt;
    }
    void failureNotice(QWidget *, const QString &text, const QString &) override { failures << text; }
    bool openFolder(const QString &path) override
    {
        opened << path;
        return true;
    }
};

// The real services with the folder opener recorded instead of started.
class RecordingShell : public QtShellServices {
public:
    using QtShellServices::QtShellServices;
    QStringList opened, notices;
    bool openFolder(const QString &folder) override
    {
        opened << folder;
        return true;
    }
    void information(QWidget *, const QString &text) override { notices << text; }
};

QString mediaPath(const char *name)
{
    return QString::fromStdString(media::MediaPath(name));
}

} // namespace

// ---------------------------------------------------------------------------
// The sleep lock and the notification, through the dialog's conversions.
// ---------------------------------------------------------------------------

TEST(DesktopSession, SleepIsHeldWhileConvertingAndGivenBackOnEveryEnd)
{
    ASSERT_TRUE(media::RequireMedia(media::kAudioWav));
    ASSERT_TRUE(media::RequireMedia(media::kVideoAudioMkv));
    enum class End { Finish, Fail, Stop, Close };
    const struct {
        const char *name;
        const char *input;
        End end;
        bool services;
        QString notification; // "SUMMARY|BODY" recorded, empty: none
    } rows[] = {
        {"converted", media::kAudioWav, End::Finish, true, QStringLiteral("生成m4a文件成功|audio.m4a")},
        {"failed", media::kAudioWav, End::Fail, true, QStringLiteral("生成m4a文件失败|")},
        {"stopped", media::kVideoAudioMkv, End::Stop, true, QString()},
        {"window closed", media::kVideoAudioMkv, End::Close, true, QString()},
        {"no desktop services", media::kAudioWav, End::Finish, false, QString()},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        std::optional<DesktopDouble> desktop;
        if (row.services) {
            desktop.emplace();
            ASSERT_TRUE(desktop->ready());
        }
        QTemporaryDir out;
        const QString results = out.filePath(QStringLiteral("results"));
        ASSERT_TRUE(QDir().mkpath(results));
        QuietShell shell;
        shell.folder = results;
        auto dialog = std::make_unique<CVelmoraDlg>(shell);
        DesktopSession session(*dialog, testBus());
        QSignalSpy finished(dialog.get(), &CVelmoraDlg::runFinished);
        dialog->openPaths({mediaPath(row.input)});
        dialog->findChild<QPushButton *>(QStringLiteral("pickFolderButton"))->click();

        // A job that must still run when the test acts waits at its first
        // frame (the test hold, in this process) until then.
        const bool holds = row.end != End::Finish;
        const support::HoldFolder hold;
        if (holds) {
            const std::string variable = hold.Variable({1});
            qputenv("VELMORA_TEST_HOLD", QByteArray::fromStdString(variable.substr(variable.find('=') + 1)));
        }
        const auto unset = qScopeGuard([&] {
            qunsetenv("VELMORA_TEST_HOLD");
            hold.ReleaseAll();
        });
        dialog->findChild<QPushButton *>(QStringLiteral("startButton"))->click();
        ASSERT_TRUE(dialog->jobRunning());
        if (holds) {
            QTRY_VERIFY_WITH_TIMEOUT(!hold.HeldAt(1).empty() || !dialog->jobRunning(), 120000);
            ASSERT_FALSE(hold.HeldAt(1).empty()) << "the job ended before its first frame";
        }
        // An output folder that goes away after the job began fails it.
        if (row.end == End::Fail) {
            ASSERT_TRUE(QDir().rename(results, out.filePath(QStringLiteral("gone"))));
            hold.ReleaseAll();
        }
        if (row.services) {
            const std::optional<QString> lock = desktop->waitFor(QStringLiteral("Inhibit "));
            ASSERT_TRUE(lock.has_value());
            EXPECT_EQ(*lock, QStringLiteral("Inhibit sleep|Velmora|%1|block").arg(kWhy));
        }
        switch (row.end) {
        case End::Finish:
        case End::Fail:
            break;
        case End::Stop:
            QTRY_VERIFY_WITH_TIMEOUT(session.inhibitor().held(), 20000);
            dialog->findChild<QPushButton *>(QStringLiteral("startButton"))->click();
            break;
        case End::Close:
            QTRY_VERIFY_WITH_TIMEOUT(session.inhibitor().held(), 20000);
            dialog->reject(); // Escape or the window's close button
            {
                auto *box = dialog->findChild<QMessageBox *>(QStringLiteral("stopQuestion"));
                ASSERT_NE(box, nullptr);
                box->findChild<QPushButton *>(QStringLiteral("stopButton"))->click();
            }
            break;
        }
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 60000);
        EXPECT_FALSE(dialog->jobRunning());
        QTRY_VERIFY_WITH_TIMEOUT(!session.inhibitor().held(), 20000);
        EXPECT_EQ(shell.notices, QStringList()) << "no error box";

        if (!row.services)
            continue;
        EXPECT_TRUE(desktop->waitFor(QStringLiteral("InhibitReleased")).has_value());
        // Every notification was sent before the barrier's call.
        barrier(*desktop, out.filePath(QStringLiteral("barrier")));
        const QStringList notes = desktop->lines(QStringLiteral("Notify "));
        if (row.notification.isEmpty()) {
            EXPECT_EQ(notes, QStringList());
            continue;
        }
        ASSERT_EQ(notes.size(), 1);
        EXPECT_TRUE(notes[0].startsWith(QStringLiteral("Notify ") + row.notification)) << notes[0].toStdString();
        EXPECT_TRUE(notes[0].endsWith(QStringLiteral("|org.velmora.Velmora|org.velmora.Velmora")))
            << notes[0].toStdString();
    }
}

// With the window in front the dialog's own notice is enough.
TEST(DesktopSession, NoNotificationWhileTheWindowIsActive)
{
    ASSERT_TRUE(media::RequireMedia(media::kAudioWav));
    DesktopDouble desktop;
    ASSERT_TRUE(desktop.ready());
    QTemporaryDir out;
    QuietShell shell;
    shell.folder = out.path();
    CVelmoraDlg dialog(shell);
    DesktopSession session(dialog, testBus());
    QSignalSpy finished(&dialog, &CVelmoraDlg::runFinished);
    dialog.show();
    dialog.activateWindow();
    if (!QTest::qWaitForWindowActive(&dialog))
        GTEST_SKIP() << "the platform does not activate windows";
    dialog.openPaths({mediaPath(media::kAudioWav)});
    dialog.findChild<QPushButton *>(QStringLiteral("pickFolderButton"))->click();
    dialog.findChild<QPushButton *>(QStringLiteral("startButton"))->click();
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 60000);
    barrier(desktop, out.filePath(QStringLiteral("barrier")));
    EXPECT_EQ(desktop.lines(QStringLiteral("Notify ")), QStringList());
    EXPECT_EQ(shell.questions.size(), 1) << "the dialog's own notice";
}

TEST(DesktopNotifier, AClickOnTheNotificationIsReported)
{
    DesktopDouble desktop({QStringLiteral("--click")});
    ASSERT_TRUE(desktop.ready());
    DesktopNotifier notifier(testBus());
    QSignalSpy activated(&notifier, &DesktopNotifier::activated);
    notifier.notify(QStringLiteral("done"), QStringLiteral("clip.mp4"));
    EXPECT_TRUE(desktop.waitFor(QStringLiteral("Notify done|clip.mp4|org.velmora.Velmora|org.velmora.Velmora")));
    QTRY_COMPARE_WITH_TIMEOUT(activated.size(), 1, 20000);
}

// logind first, the portal where logind does not answer; a lock that
// arrives after it was given up is given back at once.
TEST(SleepInhibitor, LogindOrThePortalAndLateLocksGivenBack)
{
    const QStringList noLogin{QStringLiteral("--without"), QStringLiteral("org.freedesktop.login1")};
    const QString logind = QStringLiteral("Inhibit sleep|Velmora|why|block");
    const QString portal = QStringLiteral("PortalInhibit 4|why");
    const struct {
        const char *name;
        QStringList without;
        bool releaseAtOnce;
        QStringList calls; // what the services saw, in order
        QString again;     // the lock taken when asked again
    } rows[] = {
        {"logind", {}, false, {logind, QStringLiteral("InhibitReleased")}, logind},
        // The request was on its way: the lock that comes back is closed.
        {"logind, released before it answered", {}, true, {logind, QStringLiteral("InhibitReleased")}, logind},
        {"portal", noLogin, false, {portal, QStringLiteral("PortalReleased")}, portal},
        // Released before logind's refusal came back: the portal is never asked.
        {"portal, released before logind answered", noLogin, true, {}, portal},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        DesktopDouble desktop(row.without);
        ASSERT_TRUE(desktop.ready());
        SleepInhibitor inhibitor(testBus());
        QSignalSpy changes(&inhibitor, &SleepInhibitor::heldChanged);
        inhibitor.inhibit(QStringLiteral("why"));
        inhibitor.inhibit(QStringLiteral("asked twice"));
        if (!row.releaseAtOnce)
            QTRY_VERIFY_WITH_TIMEOUT(inhibitor.held(), 20000);
        inhibitor.release();
        EXPECT_FALSE(inhibitor.held());
        for (const QString &call : row.calls)
            EXPECT_EQ(desktop.waitFor(QString()), call);
        EXPECT_EQ(changes.size(), row.releaseAtOnce ? 0 : 2);

        inhibitor.inhibit(QStringLiteral("why"));
        QTRY_VERIFY_WITH_TIMEOUT(inhibitor.held(), 20000);
        EXPECT_EQ(desktop.waitFor(QString()), row.again);
        EXPECT_EQ(desktop.lines().size(), 1 + row.calls.size() + 1) << "ready, the calls, the new lock";
    }
}

TEST(SleepInhibitor, NothingAnswersNothingHeld)
{
    DesktopDouble desktop({QStringLiteral("--without"), QStringLiteral("org.freedesktop.login1"),
                           QStringLiteral("--without"), QStringLiteral("org.freedesktop.portal.Desktop")});
    ASSERT_TRUE(desktop.ready());
    SleepInhibitor inhibitor(testBus());
    QSignalSpy changes(&inhibitor, &SleepInhibitor::heldChanged);
    inhibitor.inhibit(QStringLiteral("why"));
    QTest::qWait(500);
    EXPECT_FALSE(inhibitor.held());
    inhibitor.release();
    EXPECT_EQ(changes.size(), 0);
}

// ---------------------------------------------------------------------------
// Show in folder
// ---------------------------------------------------------------------------

TEST(ShowInFolder, TheFileManagerSelectsTheResultOrTheFolderOpens)
{
    QTemporaryDir out;
    const QString file = out.filePath(QStringLiteral("holiday 1.mp4"));
    const QString uri = QStringLiteral("file://") + QString::fromLatin1(QUrl::toPercentEncoding(file, "/"));
    const struct {
        const char *name;
        bool fileManager;
        QString file;
        QStringList shown, opened;
    } rows[] = {
        {"file manager", true, file, {QStringLiteral("ShowItems ") + uri}, {}},
        {"no file manager", false, file, {}, {out.path()}},
        {"no result to select", true, QString(), {}, {out.path()}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        QStringList without;
        if (!row.fileManager)
            without << QStringLiteral("--without") << QStringLiteral("org.freedesktop.FileManager1");
        DesktopDouble desktop(without);
        ASSERT_TRUE(desktop.ready());
        RecordingShell shell(testBus());
        QWidget window;
        shell.showInFolder(&window, out.path(), row.file);
        if (!row.opened.isEmpty())
            QTRY_COMPARE_WITH_TIMEOUT(shell.opened, row.opened, 20000);
        if (!row.shown.isEmpty()) {
            EXPECT_EQ(desktop.waitFor(QStringLiteral("ShowItems ")), row.shown.front());
        }
        QTest::qWait(100);
        EXPECT_EQ(shell.opened, row.opened);
        EXPECT_EQ(desktop.lines(QStringLiteral("ShowItems ")), row.shown);
        EXPECT_EQ(shell.notices, QStringList());
    }
}

// ---------------------------------------------------------------------------
// The real program
// ---------------------------------------------------------------------------

namespace {

const QString kProgram = QStringLiteral(VELMORA_APP_BIN_DIR "/velmora");

// The program's environment: its own settings, state and temporary
// folders, the offscreen platform, logind looked for on the test's bus.
QProcessEnvironment programEnvironment(const QTemporaryDir &home)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home.path());
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("XDG_STATE_HOME"), home.filePath(QStringLiteral("state")));
    env.insert(QStringLiteral("TMPDIR"), home.filePath(QStringLiteral("tmp")));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.path());
    env.insert(QStringLiteral("VELMORA_LOGIN_BUS"), QStringLiteral("session"));
    env.insert(QStringLiteral("LANG"), QStringLiteral("C.UTF-8"));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    QDir().mkpath(home.filePath(QStringLiteral("tmp")));
    return env;
}

QStringList entriesOf(const QString &folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

// True when `pid` ignores `signal` (from /proc).
bool ignores(qint64 pid, int signal)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return false;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("SigIgn:"))
            return (line.mid(7).trimmed().toULongLong(nullptr, 16) >> (signal - 1)) & 1;
    return false;
}

// A job's private folder under `tmp` holds a file with data in it.
bool writing(const QString &tmp)
{
    for (const QString &job : entriesOf(tmp))
        for (const QFileInfo &file : QDir(tmp + QLatin1Char('/') + job).entryInfoList(QDir::Files))
            if (file.size() > 0)
                return true;
    return false;
}


// The paths of the queue a window saved under `home`, in its order.
QStringList savedQueue(const QTemporaryDir &home)
{
    QSettings settings(home.filePath(QStringLiteral("config/Velmora/Velmora.conf")), QSettings::IniFormat);
    QStringList paths;
    const int count = settings.beginReadArray(QStringLiteral("queue"));
    for (int i = 0; i < count; ++i) {
        settings.setArrayIndex(i);
        paths << settings.value(QStringLiteral("path")).toString();
    }
    settings.endArray();
    return paths;
}

// Ends `program` by SIGTERM (the window's way out without a question) and
// waits for it; a program that does not end is killed.
void endProgram(QProcess &program)
{
    if (program.state() == QProcess::NotRunning)
        return;
    program.terminate();
    if (!program.waitForFinished(60000)) {
        program.kill();
        program.waitForFinished(10000);
    }
}

} // namespace

// "Open with" while the window is open, or a second `velmora FILE...`: the
// second launch hands its files to the first window over the session bus and
// ends with 0; one program remains, and its queue (the one saved) holds the
// files.
TEST(VelmoraProgram, ASecondLaunchHandsItsFilesToTheFirstWindow)
{
    ASSERT_TRUE(media::RequireMedia(media::kAudioWav));
    ASSERT_TRUE(media::RequireMedia(media::kVideoAudioMp4));
    QTemporaryDir home;
    QDBusConnectionInterface *bus = QDBusConnection::sessionBus().interface();
    ASSERT_NE(bus, nullptr);
    const QString name = WindowService::serviceName();
    ASSERT_FALSE(bus->isServiceRegistered(name).value()) << "another window holds the test bus's name";

    QProcess first;
    first.setProcessEnvironment(programEnvironment(home));
    first.setProcessChannelMode(QProcess::ForwardedChannels);
    first.start(kProgram, {});
    ASSERT_TRUE(first.waitForStarted());
    const auto endFirst = qScopeGuard([&] { endProgram(first); });
    QTRY_VERIFY_WITH_TIMEOUT(bus->isServiceRegistered(name).value() || first.state() == QProcess::NotRunning, 60000);
    ASSERT_EQ(first.state(), QProcess::Running);
    EXPECT_EQ(qint64(bus->servicePid(name).value()), first.processId());

    const QStringList handed{mediaPath(media::kAudioWav), mediaPath(media::kVideoAudioMp4)};
    QProcess second;
    second.setProcessEnvironment(programEnvironment(home));
    second.setProcessChannelMode(QProcess::ForwardedChannels);
    second.start(kProgram, handed);
    const auto endSecond = qScopeGuard([&] { endProgram(second); });
    ASSERT_TRUE(second.waitForFinished(60000)) << "the second launch opened a window of its own";
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_EQ(first.state(), QProcess::Running);
    EXPECT_EQ(qint64(bus->servicePid(name).value()), first.processId());

    // The first window took them up: its queue (saved soon after a change,
    // and when it ends) holds them.
    QTRY_COMPARE_WITH_TIMEOUT(savedQueue(home), handed, 60000);
    endProgram(first);
    EXPECT_EQ(savedQueue(home), handed);
    QTRY_VERIFY_WITH_TIMEOUT(!bus->isServiceRegistered(name).value(), 10000);
}

// SIGTERM (logout, shutdown), SIGINT and SIGHUP in the middle of a job: the
// job stops and removes its files, the lock on sleep is given back, and the
// program ends by the signal. A SIGHUP ignored by whoever started the
// program (nohup) stays ignored.
TEST(VelmoraProgram, AStopSignalMidJobLeavesNothingBehind)
{
    ASSERT_TRUE(media::RequireMedia(media::kLongVideoMkv));
    const struct {
        const char *name;
        int signal;
        bool hangupIgnored;
    } rows[] = {
        {"SIGTERM", SIGTERM, false},
        {"SIGINT", SIGINT, false},
        {"SIGHUP", SIGHUP, false},
        {"SIGHUP ignored, then SIGTERM", SIGTERM, true},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        DesktopDouble desktop;
        ASSERT_TRUE(desktop.ready());
        QTemporaryDir home;
        const QString out = home.filePath(QStringLiteral("out"));
        QDir().mkpath(out);
        {
            QSettings settings(home.filePath(QStringLiteral("config/Velmora/Velmora.conf")), QSettings::IniFormat);
            settings.setValue(QStringLiteral("paths/outputFolder"), out);
        }
        QProcess program;
        // The job waits at its 50th frame (the test hold) until the signal
        // ends it: the signal certainly comes mid-job.
        const support::HoldFolder hold;
        QProcessEnvironment environment = programEnvironment(home);
        const std::string variable = hold.Variable({50});
        environment.insert(QStringLiteral("VELMORA_TEST_HOLD"),
                           QString::fromStdString(variable.substr(variable.find('=') + 1)));
        program.setProcessEnvironment(environment);
        program.setProcessChannelMode(QProcess::ForwardedOutputChannel);
        // The stop signals as a terminal gives them, whatever this test
        // inherited; then the row's own ignore.
        const bool hangupIgnored = row.hangupIgnored;
        program.setChildProcessModifier([hangupIgnored] {
            for (int stop : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
                signal(stop, SIG_DFL);
            if (hangupIgnored)
                signal(SIGHUP, SIG_IGN);
        });
        program.start(kProgram, {QStringLiteral("--start"), mediaPath(media::kLongVideoMkv)});
        ASSERT_TRUE(program.waitForStarted());
        const QString logFolder = home.filePath(QStringLiteral("state/velmora/logs"));
        const auto recordLog = qScopeGuard([&] {
            std::string jobLog;
            for (const QString &name : QDir(logFolder).entryList(QDir::Files))
                jobLog +=
                    support::ReadWholeFile(QFile::encodeName(logFolder + QLatin1Char('/') + name).toStdString());
            support::RecordRunLog("velmora --start (" + std::string(row.name) + ")",
                                  "standard error:\n" + program.readAllStandardError().toStdString() +
                                      "\nthe job's log:\n" + jobLog);
        });

        // Mid-job: the lock is taken and the engine has written its output
        // up to the hold.
        EXPECT_TRUE(desktop.waitFor(QStringLiteral("Inhibit sleep|Velmora|")).has_value());
        const QString tmp = home.filePath(QStringLiteral("tmp"));
        QTRY_VERIFY_WITH_TIMEOUT(!hold.HeldAt(50).empty() || program.state() == QProcess::NotRunning, 120000);
        ASSERT_FALSE(hold.HeldAt(50).empty()) << "the job ended before its 50th frame";
        EXPECT_TRUE(writing(tmp));
        if (row.hangupIgnored) {
            // An ignored signal is dropped when it is sent.
            kill(pid_t(program.processId()), SIGHUP);
            EXPECT_TRUE(ignores(program.processId(), SIGHUP)) << "the SIGHUP it was started with is not ignored";
            EXPECT_FALSE(hold.HeldAt(50).empty()) << "an ignored SIGHUP ended the job";
        }
        kill(pid_t(program.processId()), row.signal);
        ASSERT_TRUE(program.waitForFinished(60000)) << "still running a minute after the signal";
        EXPECT_EQ(program.exitStatus(), QProcess::CrashExit);
        EXPECT_EQ(program.exitCode(), row.signal) << "ended by the signal it got";
        EXPECT_EQ(entriesOf(tmp), QStringList()) << "the job's temporary folder";
        EXPECT_EQ(entriesOf(out), QStringList()) << "no partial file, no result";
        EXPECT_TRUE(desktop.waitFor(QStringLiteral("InhibitReleased")).has_value());
        // The job's log went to its file, not to standard error.
        const QString err = QString::fromUtf8(program.readAllStandardError());
        EXPECT_FALSE(err.contains(QStringLiteral("Stream mapping"))) << err.toStdString();
        const QStringList logs = QDir(home.filePath(QStringLiteral("state/velmora/logs"))).entryList(QDir::Files);
        ASSERT_EQ(logs.size(), 1);
        QFile log(home.filePath(QStringLiteral("state/velmora/logs/")) + logs[0]);
        ASSERT_TRUE(log.open(QIODevice::ReadOnly));
        EXPECT_TRUE(log.readAll().contains("Input #0"));
    }
}

// The program killed with SIGKILL in the middle of its job, while the
// engine writes its temporary result or while the result is copied into the
// output folder, leaves its private folder in TMPDIR (and, where the output
// folder's file system has no anonymous files, a hidden partial file beside
// the target). The program's next job in the same folders removes them:
// nothing but its result is left.
TEST(VelmoraProgram, AKilledJobLeavesNothingAfterTheNextJob)
{
    ASSERT_TRUE(media::RequireMedia(media::kLongVideoMkv));
    ASSERT_TRUE(media::RequireMedia(media::kAudioWav));
    for (const support::KillPoint &point : support::KillPoints()) {
        SCOPED_TRACE(point.name());
        DesktopDouble desktop;
        ASSERT_TRUE(desktop.ready());
        QTemporaryDir home;
        const support::ScratchMount mounted(QFile::encodeName(home.filePath(QStringLiteral("fs"))).toStdString(),
                                            point.kind);
        if (!mounted.ok())
            GTEST_SKIP() << mounted.why();
        const QString out = home.filePath(QStringLiteral("fs/out")), tmp = home.filePath(QStringLiteral("fs/tmp"));
        QDir().mkpath(out);
        QDir().mkpath(tmp);
        {
            QSettings settings(home.filePath(QStringLiteral("config/Velmora/Velmora.conf")), QSettings::IniFormat);
            settings.setValue(QStringLiteral("paths/outputFolder"), out);
        }
        QProcessEnvironment environment = programEnvironment(home);
        environment.insert(QStringLiteral("TMPDIR"), tmp);
        QString errors;
        const auto recordLog = qScopeGuard([&] { support::RecordRunLog("velmora --start", errors.toStdString()); });

        const support::HoldFolder hold;
        QProcess killed;
        QProcessEnvironment held = environment;
        held.insert(QString::fromLatin1(point.hold), QString::fromStdString(point.value(hold.path())));
        killed.setProcessEnvironment(held);
        killed.start(kProgram, {QStringLiteral("--start"), mediaPath(media::kLongVideoMkv)});
        ASSERT_TRUE(killed.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(!hold.HeldAt(point.at).empty() || killed.state() == QProcess::NotRunning, 120000);
        ASSERT_FALSE(hold.HeldAt(point.at).empty()) << "the job ended before its hold";
        const QStringList tmpHeld = entriesOf(tmp), outHeld = entriesOf(out);
        ASSERT_TRUE(desktop.waitFor(QStringLiteral("Inhibit sleep|Velmora|")).has_value());
        kill(pid_t(killed.processId()), SIGKILL);
        ASSERT_TRUE(killed.waitForFinished(60000));
        // Its lock on sleep went with its descriptors.
        ASSERT_TRUE(desktop.waitFor(QStringLiteral("InhibitReleased")).has_value());
        errors += QString::fromUtf8(killed.readAllStandardError());
        ASSERT_EQ(tmpHeld.size(), 1) << "the job's private folder";
        const bool named = point.leavesNamedPartial();
        EXPECT_EQ(outHeld.size(), named ? 1 : 0) << "a partial file only where it needs a name";
        EXPECT_EQ(entriesOf(tmp), tmpHeld) << "what the kill left";
        EXPECT_EQ(entriesOf(out), outHeld) << "what the kill left";

        // The next launch runs its one job: the queue the killed one saved
        // (its interrupted row would run again) is dropped.
        QSettings(home.filePath(QStringLiteral("config/Velmora/Velmora.conf")), QSettings::IniFormat)
            .remove(QStringLiteral("queue"));
        QProcess next;
        next.setProcessEnvironment(environment);
        next.start(kProgram, {QStringLiteral("--start"), mediaPath(media::kAudioWav)});
        ASSERT_TRUE(next.waitForStarted());
        // The job gives the lock on sleep back once it has ended, its own
        // temporary folder removed.
        EXPECT_TRUE(desktop.waitFor(QStringLiteral("Inhibit sleep|Velmora|"), 120000).has_value());
        EXPECT_TRUE(desktop.waitFor(QStringLiteral("InhibitReleased"), 120000).has_value());
        const QStringList result{QStringLiteral("audio.m4a")};
        kill(pid_t(next.processId()), SIGTERM);
        if (!next.waitForFinished(60000)) {
            next.kill();
            next.waitForFinished(10000);
        }
        errors += QString::fromUtf8(next.readAllStandardError());
        EXPECT_EQ(entriesOf(out), result);
        EXPECT_EQ(entriesOf(tmp), QStringList());
    }
}

// ---------------------------------------------------------------------------

int main(int argc, char **argv)
{
    // A session bus of the program's own, once: the run under it carries the
    // marker. Listing the tests needs none.
    const bool listing = std::any_of(
        argv + 1, argv + argc, [](const char *argument) { return std::strcmp(argument, "--gtest_list_tests") == 0; });
    if (!listing && !qEnvironmentVariableIsSet("VELMORA_TEST_OWN_BUS")) {
        setenv("VELMORA_TEST_OWN_BUS", "1", 1);
        std::vector<char *> command{const_cast<char *>("dbus-run-session"),
                                    const_cast<char *>("--config-file=" VELMORA_TEST_BUS_CONFIG),
                                    const_cast<char *>("--")};
        for (int i = 0; i < argc; ++i)
            command.push_back(argv[i]);
        command.push_back(nullptr);
        execvp(command[0], command.data());
        std::perror("test_desktop: dbus-run-session (scripts/install-deps installs it)");
        return 1;
    }
    ::testing::InitGoogleTest(&argc, argv);
    if (listing)
        return RUN_ALL_TESTS();
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    if (!QDBusConnection::sessionBus().isConnected()) {
        std::fprintf(stderr, "test_desktop: no session bus under dbus-run-session\n");
        return 1;
    }
    return RUN_ALL_TESTS();
}
