// Drives the Velmora dialogs through IShellServices: the pickers, questions
// and the rename dialog are answered from queues, so no modal window opens.
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "app/childdialog.h"
#include "app/progresstarget.h"
#include "app/shellservices.h"
#include "app/velmoradlg.h"
#include "job/job.h"
#include "support/media.h"

namespace fs = std::filesystem;

namespace {

// One QApplication for the whole program, on the offscreen platform so that
// no display is needed.
class QtEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        static int argc = 1;
        static char name[] = "test_app";
        static char *argv[] = {name, nullptr};
        m_app = new QApplication(argc, argv);
    }
    void TearDown() override
    {
        delete m_app;
        m_app = nullptr;
    }

private:
    QApplication *m_app = nullptr;
};
const auto *const kQtEnvironment = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

// Answers every request from a queue; a request with nothing queued fails
// the test (an unexpected box) and gets a "cancel" answer.
class FakeShell : public IShellServices {
public:
    std::deque<QString> files;
    std::deque<FolderPick> folders;
    std::deque<bool> answers;
    std::deque<std::optional<QString>> names;

    QStringList questions; // every question asked, in order
    QStringList notices;   // every information box, in order
    QStringList opened;    // folders handed to the file manager
    int renameDialogs = 0;

    QString pickFile(QWidget *) override { return take(files, QString(), "file pick"); }
    FolderPick pickFolder(QWidget *) override { return take(folders, FolderPick{}, "folder pick"); }
    bool question(QWidget *, const QString &text) override
    {
        questions << text;
        return take(answers, false, "question");
    }
    void information(QWidget *, const QString &text) override { notices << text; }
    std::optional<QString> askNewName(QWidget *) override
    {
        ++renameDialogs;
        return take(names, std::optional<QString>(), "rename dialog");
    }
    void openFolder(const QString &folder) override { opened << folder; }

private:
    template <typename T>
    T take(std::deque<T> &queue, T fallback, const char *what)
    {
        if (queue.empty()) {
            ADD_FAILURE() << "unexpected " << what;
            return fallback;
        }
        T value = queue.front();
        queue.pop_front();
        return value;
    }
};

FolderPick chosen(const QString &path) { return {FolderPick::Outcome::Chosen, path}; }

QString mediaPath(const char *name) { return QString::fromStdString(media::MediaPath(name)); }

template <typename T>
T *child(QWidget &parent, const char *name)
{
    T *widget = parent.findChild<T *>(QString::fromLatin1(name));
    EXPECT_NE(widget, nullptr) << name;
    return widget;
}

struct DialogHandles {
    QLineEdit *input, *output;
    QPushButton *pickFile, *pickFolder, *start;
    QProgressBar *bar;
};

DialogHandles handles(CVelmoraDlg &dialog)
{
    return {child<QLineEdit>(dialog, "inputEdit"),       child<QLineEdit>(dialog, "outputEdit"),
            child<QPushButton>(dialog, "pickFileButton"), child<QPushButton>(dialog, "pickFolderButton"),
            child<QPushButton>(dialog, "startButton"),    child<QProgressBar>(dialog, "progressBar")};
}

// Waits for the completion notice of a started job.
void waitForJob(CVelmoraDlg &dialog)
{
    QSignalSpy finished(&dialog, &CVelmoraDlg::jobFinished);
    if (dialog.jobRunning()) {
        ASSERT_TRUE(finished.wait(120000)) << "the job did not finish";
    }
}

void requireMedia(std::initializer_list<const char *> names)
{
    for (const char *name : names)
        if (!media::RequireMedia(name))
            GTEST_SKIP() << name << " not generated";
}

std::string readAll(const QString &path)
{
    std::ifstream in(QFile::encodeName(path).toStdString(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const QString &path, const std::string &bytes)
{
    std::ofstream(QFile::encodeName(path).toStdString(), std::ios::binary) << bytes;
}

} // namespace

// ---------------------------------------------------------------------------
// Picking: the output path shown and when Start is enabled.
// ---------------------------------------------------------------------------

TEST(VelmoraDialog, PicksShowOutputPathAndEnableStart)
{
    requireMedia({media::kVideoAudioMp4, media::kAudioWav, media::kGarbageFile});
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString folder = dir.path();
    const QString otherFolder = dir.filePath(QStringLiteral("输出 目录"));
    ASSERT_TRUE(QDir().mkpath(otherFolder));
    const QString video = mediaPath(media::kVideoAudioMp4);
    const QString audio = mediaPath(media::kAudioWav);
    const QString garbage = mediaPath(media::kGarbageFile);
    const QString unicodeVideo = dir.filePath(QStringLiteral("视频 片段.v1.mp4"));
    ASSERT_TRUE(QFile::copy(video, unicodeVideo));

    enum class Step { File, Folder, NotAFolder, CancelFile, CancelFolder };
    struct Row {
        const char *name;
        std::vector<std::pair<Step, QString>> steps;
        QString output;      // text of the output field at the end
        bool startEnabled;
        QStringList notices;
    };
    const QString unrecognised = QStringLiteral("无法识别的媒体文件");
    const QString badFolder = QStringLiteral("无效的目录,请重新选择");
    const std::vector<Row> rows = {
        {"folder before file: folder and separator only", {{Step::Folder, folder}}, folder + "/", false, {}},
        {"file only: no output path yet", {{Step::File, video}}, "", false, {}},
        {"video then folder", {{Step::File, video}, {Step::Folder, folder}}, folder + "/video_audio.mp4", true, {}},
        {"folder then video", {{Step::Folder, folder}, {Step::File, video}}, folder + "/video_audio.mp4", true, {}},
        {"audio only gives m4a", {{Step::Folder, folder}, {Step::File, audio}}, folder + "/audio.m4a", true, {}},
        {"root folder: one separator", {{Step::Folder, "/"}, {Step::File, audio}}, "/audio.m4a", true, {}},
        {"non-ASCII names kept as they are",
         {{Step::File, unicodeVideo}, {Step::Folder, otherFolder}},
         otherFolder + QStringLiteral("/视频 片段.v1.mp4"), true, {}},
        {"refused file", {{Step::Folder, folder}, {Step::File, garbage}}, folder + "/garbage.mp4", false, {unrecognised}},
        {"refused file after an accepted one keeps Start",
         {{Step::Folder, folder}, {Step::File, audio}, {Step::File, garbage}}, folder + "/garbage.mp4", true,
         {unrecognised}},
        {"accepted file after a refused one enables Start",
         {{Step::Folder, folder}, {Step::File, garbage}, {Step::File, audio}}, folder + "/audio.m4a", true,
         {unrecognised}},
        {"folder without a local path clears the folder and disables Start",
         {{Step::File, video}, {Step::Folder, folder}, {Step::NotAFolder, ""}}, "", false, {badFolder}},
        {"a file pick after a refused folder shows no path",
         {{Step::Folder, folder}, {Step::NotAFolder, ""}, {Step::File, video}}, "", false, {badFolder}},
        {"cancelled picks change nothing",
         {{Step::File, video}, {Step::Folder, folder}, {Step::CancelFile, ""}, {Step::CancelFolder, ""}},
         folder + "/video_audio.mp4", true, {}},
    };

    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        FakeShell shell;
        CVelmoraDlg dialog(shell);
        const DialogHandles h = handles(dialog);
        EXPECT_FALSE(h.start->isEnabled()) << "Start must begin disabled";
        QString lastFile;
        for (const auto &[step, value] : row.steps) {
            switch (step) {
            case Step::File:
                shell.files.push_back(value);
                h.pickFile->click();
                lastFile = value;
                break;
            case Step::CancelFile:
                shell.files.push_back(QString());
                h.pickFile->click();
                break;
            case Step::Folder:
                shell.folders.push_back(chosen(value));
                h.pickFolder->click();
                break;
            case Step::NotAFolder:
                shell.folders.push_back({FolderPick::Outcome::NotAFolder, {}});
                h.pickFolder->click();
                break;
            case Step::CancelFolder:
                shell.folders.push_back({});
                h.pickFolder->click();
                break;
            }
        }
        EXPECT_EQ(h.output->text(), row.output);
        EXPECT_EQ(h.input->text(), lastFile);
        EXPECT_EQ(h.start->isEnabled(), row.startEnabled);
        EXPECT_EQ(shell.notices, row.notices);
    }
}

// ---------------------------------------------------------------------------
// Start: replacing, renaming, cancelling.
// ---------------------------------------------------------------------------

TEST(VelmoraDialog, StartAsksBeforeReplacingAndRenames)
{
    requireMedia({media::kAudioWav});
    const QString replace = QStringLiteral("已存在。\n要替换它吗？");
    struct Row {
        const char *name;
        QStringList existing;                     // base names of files already in the folder
        std::deque<bool> answers;                 // replace questions
        std::deque<std::optional<QString>> names; // rename dialog results
        QStringList questions;                    // replace questions expected
        QStringList notices;                      // refusals expected
        std::optional<QString> jobBaseName;       // nothing: no job started
    };
    const std::vector<Row> rows = {
        {"no existing file: no question", {}, {}, {}, {}, {}, "audio"},
        {"replace OK keeps the name", {"audio"}, {true}, {}, {"audio.m4a" + replace}, {}, "audio"},
        {"rename to a new name", {"audio"}, {false}, {"new name"}, {"audio.m4a" + replace}, {}, "new name"},
        {"a name typed with an extension keeps it", {"audio"}, {false}, {"clip.m4a"}, {"audio.m4a" + replace}, {},
         "clip.m4a"},
        {"refused names are asked again",
         {"audio"},
         {false},
         {"", ".", "..", "a/b", QString::fromUtf8("a\0b", 3), "ok"},
         {"audio.m4a" + replace},
         {"文件名不能为空", "文件名不能是“.”或“..”", "文件名不能是“.”或“..”", "文件名不能包含“/”或空字符",
          "文件名不能包含“/”或空字符"},
         "ok"},
        {"a new name that exists too is asked about again",
         {"audio", "taken"},
         {false, false},
         {"taken", "free"},
         {"audio.m4a" + replace, "taken.m4a" + replace},
         {},
         "free"},
        {"a new name that exists can be replaced", {"audio", "taken"}, {false, true}, {"taken"},
         {"audio.m4a" + replace, "taken.m4a" + replace}, {}, "taken"},
        {"cancel both: nothing starts", {"audio"}, {false}, {std::nullopt}, {"audio.m4a" + replace}, {}, {}},
        {"cancel after a refused name: nothing starts", {"audio"}, {false}, {"a/b", std::nullopt},
         {"audio.m4a" + replace}, {"文件名不能包含“/”或空字符"}, {}},
    };

    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        for (const QString &base : row.existing)
            writeFile(dir.filePath(base + ".m4a"), "old " + base.toStdString());

        FakeShell shell;
        CVelmoraDlg dialog(shell);
        const DialogHandles h = handles(dialog);
        shell.files = {mediaPath(media::kAudioWav)};
        shell.folders = {chosen(dir.path())};
        h.pickFile->click();
        h.pickFolder->click();
        ASSERT_TRUE(h.start->isEnabled());

        shell.answers = row.answers;
        shell.names = row.names;
        h.start->click();

        EXPECT_EQ(dialog.jobRunning(), row.jobBaseName.has_value());
        EXPECT_EQ(shell.questions, row.questions);
        EXPECT_EQ(shell.notices, row.notices);
        if (row.jobBaseName) {
            EXPECT_EQ(dialog.jobParams().OutputBaseName, QFile::encodeName(*row.jobBaseName).toStdString());
            EXPECT_EQ(dialog.jobParams().OutputFolder, QFile::encodeName(dir.path()).toStdString());
            EXPECT_EQ(dialog.jobParams().InputPath, media::MediaPath(media::kAudioWav));
            EXPECT_EQ(h.output->text(), dir.path() + "/" + *row.jobBaseName + ".m4a");
            shell.answers.push_back(false); // the completion notice
            waitForJob(dialog);
        } else {
            EXPECT_EQ(dialog.jobParams().OutputBaseName, "") << "no job was started";
            EXPECT_TRUE(h.start->isEnabled()) << "a cancelled Start can be tried again";
        }
        // Files the user did not agree to replace are untouched.
        for (const QString &base : row.existing) {
            const bool agreed = row.jobBaseName == base;
            if (!agreed) {
                EXPECT_EQ(readAll(dir.filePath(base + ".m4a")), "old " + base.toStdString()) << base.toStdString();
            }
        }
    }
}

// ---------------------------------------------------------------------------
// A running job: the controls, the completion notice, closing.
// ---------------------------------------------------------------------------

TEST(VelmoraDialog, JobLocksControlsAndEndsWithNotice)
{
    requireMedia({media::kVideoAudioMp4});
    // Inputs that fail whatever the engine can do: a file that vanished after
    // it was picked, and an output that would overwrite the input itself.
    struct Row {
        const char *name;
        bool removeInput;
        bool openFolder;
        QString notice;
    };
    const std::vector<Row> rows = {
        {"input vanished after the pick", true, true, QStringLiteral("输入文件无法识别,是否打开目标文件夹？")},
        {"output is the input itself", false, false, QStringLiteral("生成mp4文件失败,是否打开目标文件夹？")},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        const QString input = dir.filePath("clip.mp4");
        ASSERT_TRUE(QFile::copy(mediaPath(media::kVideoAudioMp4), input));
        const std::string original = readAll(input);

        FakeShell shell;
        CVelmoraDlg dialog(shell);
        const DialogHandles h = handles(dialog);
        shell.files = {input};
        shell.folders = {chosen(dir.path())};
        h.pickFile->click();
        h.pickFolder->click();
        if (row.removeInput)
            ASSERT_TRUE(QFile::remove(input));
        else
            shell.answers.push_back(true); // "replace" the input
        shell.answers.push_back(row.openFolder); // the completion notice
        h.start->click();

        // The notice arrives as a queued call: until the loop runs, the job
        // is on and nothing can be picked or started.
        ASSERT_TRUE(dialog.jobRunning());
        EXPECT_FALSE(h.pickFile->isEnabled());
        EXPECT_FALSE(h.pickFolder->isEnabled());
        EXPECT_FALSE(h.start->isEnabled());
        h.start->click();
        h.pickFile->click(); // disabled: the shell would fail on an unexpected pick

        waitForJob(dialog);
        EXPECT_FALSE(dialog.jobRunning());
        ASSERT_FALSE(shell.questions.isEmpty());
        EXPECT_EQ(shell.questions.back(), row.notice);
        EXPECT_EQ(shell.opened, row.openFolder ? QStringList{dir.path()} : QStringList{});
        EXPECT_TRUE(h.pickFile->isEnabled());
        EXPECT_TRUE(h.pickFolder->isEnabled());
        EXPECT_FALSE(h.start->isEnabled()) << "Start comes back with the next pick";
        EXPECT_EQ(h.bar->value(), h.bar->maximum()) << "the notice fills the bar";
        if (!row.removeInput) {
            EXPECT_EQ(readAll(input), original) << "the input must survive";
        }

        shell.folders = {chosen(dir.path())};
        h.pickFolder->click();
        EXPECT_TRUE(h.start->isEnabled()) << "a new pick enables Start again";
    }
}

TEST(VelmoraDialog, ClosingDuringJobStopsItAndLeavesNothing)
{
    requireMedia({media::kVideoAudioMp4});
    QTemporaryDir dir, scratch;
    ASSERT_TRUE(dir.isValid() && scratch.isValid());
    // The job's private temporary directory goes under TMPDIR.
    const QByteArray oldTmp = qgetenv("TMPDIR");
    qputenv("TMPDIR", scratch.path().toLocal8Bit());

    FakeShell shell;
    {
        CVelmoraDlg dialog(shell);
        const DialogHandles h = handles(dialog);
        QSignalSpy finished(&dialog, &CVelmoraDlg::jobFinished);
        shell.files = {mediaPath(media::kVideoAudioMp4)};
        shell.folders = {chosen(dir.path())};
        h.pickFile->click();
        h.pickFolder->click();
        h.start->click();
        ASSERT_TRUE(dialog.jobRunning());
        dialog.reject();
        EXPECT_FALSE(dialog.jobRunning());
        EXPECT_TRUE(h.pickFile->isEnabled());
        EXPECT_EQ(finished.count(), 1);
        QCoreApplication::processEvents(); // the job's own notice, now stale
    }
    if (oldTmp.isNull())
        qunsetenv("TMPDIR");
    else
        qputenv("TMPDIR", oldTmp);

    EXPECT_TRUE(shell.questions.isEmpty()) << "no notice after closing";
    EXPECT_TRUE(fs::is_empty(QFile::encodeName(scratch.path()).toStdString())) << "temporary files left";
    // The stop reaches the job whatever stage it is in: nothing was written.
    const fs::path target = QFile::encodeName(dir.filePath("video_audio.mp4")).toStdString();
    EXPECT_FALSE(fs::exists(target));
    EXPECT_TRUE(fs::is_empty(QFile::encodeName(dir.path()).toStdString())) << "partial files left";
}

// The whole road: the bar reaches its end and the notice reports success.
TEST(VelmoraDialog, ConvertsVideoToMp4)
{
    requireMedia({media::kVideoAudioMp4});
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    FakeShell shell;
    CVelmoraDlg dialog(shell);
    const DialogHandles h = handles(dialog);
    shell.files = {mediaPath(media::kVideoAudioMp4)};
    shell.folders = {chosen(dir.path())};
    shell.answers = {true};
    h.pickFile->click();
    h.pickFolder->click();
    h.start->click();
    waitForJob(dialog);
    ASSERT_EQ(shell.questions.size(), 1);

    EXPECT_EQ(shell.questions.front(), QStringLiteral("生成mp4文件成功,是否打开目标文件夹？"));
    EXPECT_EQ(shell.opened, QStringList{dir.path()});
    EXPECT_EQ(h.bar->value(), h.bar->maximum());
    const media::MediaInfo info = media::ProbeFile(QFile::encodeName(dir.filePath("video_audio.mp4")).toStdString(), false);
    ASSERT_TRUE(info.opened) << info.error;
    ASSERT_NE(info.First("video"), nullptr);
    EXPECT_EQ(info.First("video")->width, 480);
}

// ---------------------------------------------------------------------------
// The rename dialog and the progress bar.
// ---------------------------------------------------------------------------

TEST(RenameDialog, RefusesNamesThatLeaveTheFolder)
{
    struct Row {
        QString typed;
        QString refusal; // empty: accepted as typed
    };
    const std::vector<Row> rows = {
        {"", "文件名不能为空"},
        {".", "文件名不能是“.”或“..”"},
        {"..", "文件名不能是“.”或“..”"},
        {"a/b", "文件名不能包含“/”或空字符"},
        {"/", "文件名不能包含“/”或空字符"},
        {QString::fromUtf8("a\0b", 3), "文件名不能包含“/”或空字符"},
        {" padded ", ""},
        {"...", ""},
        {".hidden", ""},
        {"clip.mp4", ""},
        {"a\\b", ""},
        {QStringLiteral("新文件"), ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.typed.toStdString());
        CChildDialog dialog;
        auto *edit = child<QLineEdit>(dialog, "nameEdit");
        auto *refusal = child<QLabel>(dialog, "refusalLabel");
        edit->setText(row.typed);
        child<QPushButton>(dialog, "okButton")->click();
        if (row.refusal.isEmpty()) {
            EXPECT_EQ(dialog.result(), QDialog::Accepted);
            EXPECT_EQ(dialog.newBaseName(), row.typed);
        } else {
            EXPECT_NE(dialog.result(), QDialog::Accepted);
            EXPECT_EQ(refusal->text(), row.refusal);
            EXPECT_TRUE(dialog.newBaseName().isEmpty());
        }
    }
}

TEST(ProgressBar, RelayValuesAreClampedAndNeverDivideByZero)
{
    struct Row {
        const char *name;
        int highest, position;
        int barMaximum, barValue;
    };
    const std::vector<Row> rows = {
        {"engine scale", 30000, 12345, 30000, 12345},
        {"end of run: both 1", 1, 1, 1, 1},
        {"zero total is no empty range", 0, 0, 1, 0},
        {"negative total", -5, 3, 1, 1},
        {"total above the scale", 50000, 40000, 30000, 30000},
        {"negative position", 30000, -7, 30000, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        QProgressBar bar;
        DialogProgressTarget target(&bar);
        // The relay calls from its own thread, many times over.
        std::thread relay([&] {
            for (int i = 0; i < 1000; ++i) {
                target.setRange(0, row.highest);
                target.setPos(row.position);
            }
        });
        relay.join();
        QCoreApplication::processEvents();
        EXPECT_EQ(bar.minimum(), 0);
        EXPECT_EQ(bar.maximum(), row.barMaximum);
        EXPECT_EQ(bar.value(), row.barValue);
        target.fill();
        EXPECT_EQ(bar.value(), bar.maximum());
        target.reset();
        EXPECT_EQ(bar.value(), 0);
    }
}
