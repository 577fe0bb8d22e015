// The desktop program's command line: --help and --version answer without a
// display, a missing display is said rather than aborted on, and a wrong
// option is refused.
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

TEST(VelmoraProgram, AnswersWithoutADisplay)
{
    const struct {
        const char *name;
        QStringList arguments;
        bool display;
        int status;
        const char *out, *err; // the start of standard output / a part of standard error
    } rows[] = {
        {"--help", {QStringLiteral("--help")}, false, 0, "Usage: velmora [OPTION]... [FILE]...\n", ""},
        {"-h", {QStringLiteral("-h"), QStringLiteral("clip.mkv")}, false, 0, "Usage: velmora ", ""},
        {"--version", {QStringLiteral("--version")}, false, 0, "velmora " VELMORA_VERSION "\n", ""},
        {"no display", {}, false, 1, "", "no display to open the window on"},
        {"unknown option", {QStringLiteral("--frobnicate")}, true, 2, "", "Try 'velmora --help'"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("DISPLAY"));
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        if (row.display)
            env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        else
            env.remove(QStringLiteral("QT_QPA_PLATFORM"));
        QProcess program;
        program.setProcessEnvironment(env);
        program.start(QStringLiteral(VELMORA_APP_BIN_DIR "/velmora"), row.arguments);
        ASSERT_TRUE(program.waitForFinished(60000));
        EXPECT_EQ(program.exitStatus(), QProcess::NormalExit) << "ended by a signal, not by an answer";
        EXPECT_EQ(program.exitCode(), row.status);
        const QString out = QString::fromUtf8(program.readAllStandardOutput());
        const QString err = QString::fromUtf8(program.readAllStandardError());
        if (*row.out) {
            EXPECT_TRUE(out.startsWith(QString::fromUtf8(row.out))) << out.toStdString();
        } else {
            EXPECT_EQ(out, QString());
        }
        EXPECT_TRUE(err.contains(QString::fromUtf8(row.err))) << err.toStdString();
        if (row.status == 0) {
            EXPECT_EQ(err, QString());
        }
    }
}
