// The dialog's job logs: each job's messages in a file of its own in the
// state folder, only the newest kept, readable by the user alone.
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/log.h>
}

#include "app/joblog.h"

namespace {

QByteArray contentOf(const QString &path)
{
    // A file that cannot be opened reads as empty, so the startsWith and contains checks expected
    // to be true fail on it.
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

TEST(JobLog, EachJobItsOwnFileAndOnlyTheNewestKept)
{
    QTemporaryDir state;
    const QByteArray saved = qgetenv("XDG_STATE_HOME");
    // qgetenv gives an empty array both for an unset variable and for an empty one, so this flag
    // decides between restoring and unsetting at the end.
    const bool wasSet = qEnvironmentVariableIsSet("XDG_STATE_HOME");
    qputenv("XDG_STATE_HOME", QFile::encodeName(state.path()));
    const QString folder = state.filePath(QStringLiteral("velmora/logs"));
    EXPECT_EQ(jobLogFolder(), folder);

    QStringList made;
    for (int i = 0; i < kKeptJobLogs + 3; ++i) {
        const QString path = beginJobLog(QStringLiteral("/media/clip %1.mkv").arg(i));
        ASSERT_FALSE(path.isEmpty());
        EXPECT_EQ(currentJobLogPath(), path);
        EXPECT_FALSE(made.contains(path)) << "a file of its own";
        made << path;
        av_log(nullptr, AV_LOG_ERROR, "message of job %d\n", i);
        endJobLog();
    }
    // Logged after endJobLog(), so it must not reach the last job's file, which is read below.
    av_log(nullptr, AV_LOG_ERROR, "message after the last job\n");
    EXPECT_EQ(currentJobLogPath(), made.back()) << "still the last job's after it ended";
    QStringList kept = QDir(folder).entryList(QDir::Files, QDir::Name);
    for (QString &name : kept)
        name = folder + QLatin1Char('/') + name;
    // Names sorted ascending must match creation order: of jobs 0 to 22, mid(3) leaves 3 to 22.
    EXPECT_EQ(kept, made.mid(3)) << "the newest ones";

    const QByteArray last = contentOf(made.back());
    EXPECT_TRUE(last.startsWith("velmora " VELMORA_VERSION ", ")) << last.toStdString();
    // The last index is kKeptJobLogs + 2, so the literal 22 holds only while that constant is 20.
    EXPECT_TRUE(last.contains(": /media/clip 22.mkv\nmessage of job 22\n")) << last.toStdString();
    EXPECT_FALSE(last.contains("job 21")) << "another job's message";
    EXPECT_FALSE(last.contains("after the last job")) << "a message from outside the job";
    EXPECT_EQ(QFileInfo(made.back()).permissions() & (QFile::ReadGroup | QFile::ReadOther), 0);
    // Without the execute bit on the folder, other users cannot reach the files inside.
    EXPECT_EQ(QFileInfo(folder).permissions() & (QFile::ExeGroup | QFile::ExeOther), 0);

    // A folder that cannot be made: no file, and the job goes on.
    qputenv("XDG_STATE_HOME", QFile::encodeName(made.back()));
    // The state path now names a regular file, so no folder can be created beneath it.
    EXPECT_EQ(beginJobLog(QStringLiteral("x")), QString());
    EXPECT_EQ(currentJobLogPath(), QString());
    // Ending must also work when beginJobLog() opened nothing.
    endJobLog();

    if (wasSet)
        qputenv("XDG_STATE_HOME", saved);
    else
        qunsetenv("XDG_STATE_HOME");
}
