#include "app/joblog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "common/errortext.h"
#include "job/joblog.h"

namespace {

int g_logFd = -1;
QString g_logPath;

// Creates `path` and the folders above it that are missing, each for the
// user alone (0700), as the XDG base directory rules ask.
bool makePrivateFolder(const QString &path)
{
    const QByteArray bytes = QFile::encodeName(QDir::cleanPath(path));
    for (qsizetype slash = bytes.indexOf('/', 1);; slash = bytes.indexOf('/', slash + 1)) {
        const QByteArray part = slash < 0 ? bytes : bytes.left(slash);
        if (mkdir(part.constData(), S_IRWXU) != 0 && errno != EEXIST)
            return false;
        if (slash < 0)
            break;
    }
    return QFileInfo(path).isDir();
}

void removeOldLogs(const QString &folder)
{
    QDir dir(folder);
    // The names start with the time they were made: oldest first.
    const QStringList logs = dir.entryList({QStringLiteral("job-*.log")}, QDir::Files | QDir::Hidden, QDir::Name);
    for (qsizetype i = 0; i + kKeptJobLogs < logs.size(); ++i)
        dir.remove(logs[i]);
}

} // namespace

QString jobLogFolder()
{
    QString state = qEnvironmentVariable("XDG_STATE_HOME");
    if (state.isEmpty() || !QDir::isAbsolutePath(state))
        state = QDir::homePath() + QStringLiteral("/.local/state");
    return state + QStringLiteral("/velmora/logs");
}

QString beginJobLog(const QString &input)
{
    endJobLog();
    g_logPath.clear();
    const QString folder = jobLogFolder();
    if (!makePrivateFolder(folder)) {
        std::fprintf(stderr, "velmora: cannot make the log folder %s\n", qPrintable(folder));
        return {};
    }
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss-zzz"));
    QString path;
    for (int attempt = 0; attempt < 100 && g_logFd < 0; ++attempt) {
        // The time first, so that names sort by age; the attempt tells apart
        // two jobs of one millisecond.
        path = QStringLiteral("%1/job-%2-%3-%4.log")
                   .arg(folder, stamp)
                   .arg(attempt, 2, 10, QLatin1Char('0'))
                   .arg(getpid());
        g_logFd = open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC,
                       S_IRUSR | S_IWUSR);
        if (g_logFd < 0 && errno != EEXIST)
            break;
    }
    if (g_logFd < 0) {
        std::fprintf(stderr, "velmora: cannot write a job log in %s: %s\n", qPrintable(folder),
                     SystemErrorText(errno).c_str());
        return {};
    }
    removeOldLogs(folder);
    const QByteArray first =
        QStringLiteral("velmora %1, %2: %3\n")
            .arg(QStringLiteral(VELMORA_VERSION), QDateTime::currentDateTime().toString(Qt::ISODate), input)
            .toUtf8();
    // A line that cannot be written (a full disk) leaves the file to what
    // follows; the job's own result says what went wrong.
    [[maybe_unused]] const ssize_t written = write(g_logFd, first.constData(), size_t(first.size()));
    g_logPath = path;
    RouteJobLog(g_logFd);
    return path;
}

void endJobLog()
{
    if (g_logFd < 0)
        return;
    RouteJobLog(-1);
    close(g_logFd);
    g_logFd = -1;
}

QString currentJobLogPath()
{
    return g_logPath;
}
