// Drives the Velmora dialogs through IShellServices: the pickers, questions
// and the rename dialog are answered from queues, so no modal window opens.
// Picking, Start with its questions, a running job, drops and the smaller
// dialogs; the queue's own behaviour is in test_queue.cpp.
#include <cstdio>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QKeySequence>
#include <QMenuBar>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTranslator>
#include <QTreeView>
#include <QUrl>

#include <gtest/gtest.h>

#include "app/aboutdlg.h"
#include "app/childdialog.h"
#include "app/dialog_support.h"
#include "app/language.h"
#include "app/mediafiles.h"
#include "app/mnemonic.h"
#include "app/progresstarget.h"
#include "app/velmoraapp.h"
#include "app/velmoradlg.h"
#include "job/job.h"
#include "job/probe.h"
#include "texts/words.h"

namespace fs = std::filesystem;
using namespace dialog_test;

namespace {

// A wrong name and a wrong widget type both give null here. The failure is recorded but does not
// end the test, so a caller that goes on to use the pointer will crash right after the message
// that names the widget.
template <typename T>
T *child(QWidget &parent, const char *name)
{
    T *widget = parent.findChild<T *>(QString::fromLatin1(name));
    EXPECT_NE(widget, nullptr) << name;
    return widget;
}

} // namespace

// ---------------------------------------------------------------------------
// Picking: the output path shown and when Start is enabled.
// ---------------------------------------------------------------------------

// Picks in every order: the output path shown, when Start is on, and when
// the list of several inputs appears.
TEST(VelmoraDialog, PicksShowOutputPathAndEnableStart)
{
    // The macro asserts, so a fixture that was not generated ends the test here, before any dialog
    // is built.
    REQUIRE_MEDIA(media::kVideoAudioMp4, media::kAudioWav, media::kGarbageFile);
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
    // A symbolic link to the same video: the row that picks one file under two names needs two
    // different paths that lead to one file.
    const QString videoLink = dir.filePath(QStringLiteral("link.mp4"));
    ASSERT_TRUE(QFile::link(video, videoLink));

    // The steps a row can take, each one a click on a picker button with a prepared answer. The
    // two cancel steps and NotAFolder carry no path, so their rows leave the text empty.
    enum class Step { File, Folder, NotAFolder, CancelFile, CancelFolder };
    struct Row {
        const char *name;
        std::vector<std::pair<Step, QString>> steps;
        QString input;  // text of the input field at the end
        QString output; // text of the output field at the end
        bool startEnabled;
        QStringList notices;
        bool list = false; // the list of inputs is shown
    };
    const QString unrecognised = QStringLiteral("无法识别的媒体文件");
    const QString badFolder = QStringLiteral("无效的目录,请重新选择");
    // The output field follows from the folder plus the input's base name and the extension of the
    // result. With the folder chosen, audio.wav gives folder/audio.m4a; without an input only
    // folder/ is shown; with two inputs no single name fits, so it is folder/ again and the input
    // field gives the count. For the root folder the separator is not doubled: /audio.m4a, not
    // //audio.m4a.
    const std::vector<Row> rows = {
        {"folder before file: folder and separator only", {{Step::Folder, folder}}, "", folder + "/", false, {}},
        {"file only: its own folder at first", {{Step::File, video}}, video, video, true, {}},
        {"video then folder",
         {{Step::File, video}, {Step::Folder, folder}},
         video,
         folder + "/video_audio.mp4",
         true,
         {}},
        {"folder then video",
         {{Step::Folder, folder}, {Step::File, video}},
         video,
         folder + "/video_audio.mp4",
         true,
         {}},
        {"audio only gives m4a", {{Step::Folder, folder}, {Step::File, audio}}, audio, folder + "/audio.m4a", true, {}},
        {"root folder: one separator", {{Step::Folder, "/"}, {Step::File, audio}}, audio, "/audio.m4a", true, {}},
        {"non-ASCII names kept as they are",
         {{Step::File, unicodeVideo}, {Step::Folder, otherFolder}},
         unicodeVideo,
         otherFolder + QStringLiteral("/视频 片段.v1.mp4"),
         true,
         {}},
        {"refused file: not queued, Start stays off",
         {{Step::Folder, folder}, {Step::File, garbage}},
         "",
         folder + "/",
         false,
         {unrecognised}},
        {"refused file after an accepted one keeps the accepted one",
         {{Step::Folder, folder}, {Step::File, audio}, {Step::File, garbage}},
         audio,
         folder + "/audio.m4a",
         true,
         {unrecognised}},
        {"accepted file after a refused one enables Start",
         {{Step::Folder, folder}, {Step::File, garbage}, {Step::File, audio}},
         audio,
         folder + "/audio.m4a",
         true,
         {unrecognised}},
        {"a second file joins the first",
         {{Step::File, video}, {Step::File, audio}, {Step::Folder, folder}},
         QStringLiteral("2 个文件"),
         folder + "/",
         true,
         {},
         true},
        {"the same file twice, also by another name, is queued once",
         {{Step::File, video}, {Step::File, video}, {Step::File, videoLink}, {Step::Folder, folder}},
         video,
         folder + "/video_audio.mp4",
         true,
         {}},
        {"folder without a local path clears the folder and disables Start",
         {{Step::File, video}, {Step::Folder, folder}, {Step::NotAFolder, ""}},
         video,
         "",
         false,
         {badFolder}},
        {"a file pick after a refused folder shows no path",
         {{Step::Folder, folder}, {Step::NotAFolder, ""}, {Step::File, video}},
         video,
         "",
         false,
         {badFolder}},
        {"cancelled picks change nothing",
         {{Step::File, video}, {Step::Folder, folder}, {Step::CancelFile, ""}, {Step::CancelFolder, ""}},
         video,
         folder + "/video_audio.mp4",
         true,
         {}},
    };

    const ScratchHome home; // no videos folder: a first input's own folder is chosen
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Each row gets a new shell and a new dialog, so picks, notices and queued answers cannot
        // leak from one row into the next.
        FakeShell shell;
        CVelmoraDlg dialog(shell);
        const DialogHandles h = handles(dialog);
        EXPECT_FALSE(h.start->isEnabled()) << "Start must begin disabled";
        for (const auto &[step, value] : row.steps) {
            switch (step) {
            case Step::File:
                // The helper waits for the probe after each pick. Without that, a later step could
                // run while an earlier file is still undecided, and the result of the row would
                // depend on timing.
                pickFiles(dialog, shell, {value});
                break;
            case Step::CancelFile:
                // An empty list is what a cancelled file picker returns.
                pickFiles(dialog, shell, {});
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
                // A default FolderPick is the cancelled answer. It still has to be queued, since a
                // request that finds its queue empty fails the test.
                shell.folders.push_back({});
                h.pickFolder->click();
                break;
            }
        }
        EXPECT_EQ(h.output->text(), row.output);
        EXPECT_EQ(h.input->text(), row.input);
        EXPECT_EQ(h.start->isEnabled(), row.startEnabled);
        EXPECT_EQ(shell.notices, row.notices);
        // isHidden reports whether the list itself was hidden, which also works in a window that
        // was never shown; isVisible would be false here for each row.
        EXPECT_EQ(h.queue->isHidden(), !row.list);
    }
}

// The picker's answer: a name typed for a folder that is not there yet is
// a folder to make, as velmora-convert takes one; a file or a remote place
// is not a folder.
TEST(FolderPicker, ANewNameIsAFolderToMakeAFileIsNot)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    writeFile(dir.filePath("file"), "x");
    // Only the outcome of the picker is judged here, not whether the folder can be made. That is
    // why file/sub, a name beneath a plain file, still counts as Chosen: the attempt to make it
    // comes with Start, and the failure is reported then.
    const struct {
        const char *name;
        QUrl url;
        FolderPick::Outcome outcome;
    } rows[] = {
        {"cancelled", QUrl(), FolderPick::Outcome::Cancelled},
        {"a folder", QUrl::fromLocalFile(dir.path()), FolderPick::Outcome::Chosen},
        {"a new name", QUrl::fromLocalFile(dir.filePath("new")), FolderPick::Outcome::Chosen},
        {"a new name under a new name", QUrl::fromLocalFile(dir.filePath("new/deeper")), FolderPick::Outcome::Chosen},
        {"a file", QUrl::fromLocalFile(dir.filePath("file")), FolderPick::Outcome::NotAFolder},
        {"under a file", QUrl::fromLocalFile(dir.filePath("file/sub")), FolderPick::Outcome::Chosen},
        {"a remote place", QUrl(QStringLiteral("sftp://host/music")), FolderPick::Outcome::NotAFolder},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const FolderPick pick = folderPickOf(row.url);
        EXPECT_EQ(pick.outcome, row.outcome);
        // The path is filled in for a chosen folder only; for the other outcomes it has to stay
        // empty, so no caller can mistake a file or a remote place for a folder.
        EXPECT_EQ(pick.path, row.outcome == FolderPick::Outcome::Chosen ? row.url.toLocalFile() : QString());
    }
    EXPECT_FALSE(QFileInfo::exists(dir.filePath("new"))) << "picking makes nothing";
}

// A folder picked by a new name is made when Start is pressed, and the
// result lands in it; one that cannot be made fails its inputs with the
// job's reason, and makes nothing.
TEST(VelmoraDialog, StartMakesAFolderPickedByANewName)
{
    REQUIRE_MEDIA(media::kAudioWav);
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    writeFile(dir.filePath("file"), "x");
    // Two cases in one loop. new/deeper needs two levels made at once and succeeds; file/sub can
    // never exist because its parent is a plain file, so the run has to fail.
    for (const char *name : {"new/deeper", "file/sub"}) {
        SCOPED_TRACE(name);
        const bool makeable = name == std::string("new/deeper");
        const QString folder = dir.filePath(QString::fromLatin1(name));
        FakeShell shell;
        CVelmoraDlg dialog(shell);
        const DialogHandles h = handles(dialog);
        pickFiles(dialog, shell, {mediaPath(media::kAudioWav)});
        shell.folders = {chosen(folder)};
        h.pickFolder->click();
        EXPECT_EQ(h.output->text(), folder + "/audio.m4a");
        ASSERT_TRUE(h.start->isEnabled());
        EXPECT_FALSE(QFileInfo::exists(folder)) << "made before Start";
        // The spy is set up before the click because a run that fails early may end inside it. In
        // that case wait() would look for a second signal and time out, so the count is checked
        // first.
        QSignalSpy finished(&dialog, &CVelmoraDlg::runFinished);
        // Only a success asks whether to open the folder. The failing case queues no answer, so a
        // completion question there would itself fail the test.
        if (makeable)
            shell.answers.push_back(false); // the completion notice
        h.start->click();
        ASSERT_TRUE(finished.count() > 0 || finished.wait(120000)) << "the run did not end";
        EXPECT_EQ(QFileInfo::exists(folder + "/audio.m4a"), makeable);
        EXPECT_EQ(QFileInfo(folder).isDir(), makeable);
        if (!makeable) {
            // The size is asserted because front() on an empty list is undefined behaviour.
            ASSERT_EQ(shell.failures.size(), 1);
            EXPECT_TRUE(shell.failures.front().contains(folder)) << shell.failures.front().toStdString();
        }
    }
}

// The first start: no folder remembered, the first input picks one (the
// desktop's videos or music folder, else the input's own folder), and a
// greyed Start says what is missing.
TEST(VelmoraDialog, AFirstStartPicksAFolderAndAGreyedStartSaysWhy)
{
    REQUIRE_MEDIA(media::kVideoAudioMp4, media::kAudioWav);
    // A null input adds nothing, a null folder expects no folder to be chosen, and the equals sign
    // stands for the folder of the input. The made column is a comma-separated list, so
    // Videos,Music creates both. An empty hint means that Start is enabled and needs no
    // explanation.
    const struct {
        const char *name;
        const char *input;    // none: nothing added
        const char *made;     // folders made under the home folder
        bool readOnlyInput;   // the input lies in a folder nobody may write
        const char *folder;   // the folder chosen, under the home folder ("=": the input's); none: no folder
        const char *hint;     // Start's tooltip
    } rows[] = {
        {"nothing added", nullptr, "", false, nullptr, "请先选择或拖入要转换的媒体文件。"},
        {"a video, the videos folder", media::kVideoAudioMp4, "Videos,Music", false, "Videos", ""},
        {"a sound, the music folder", media::kAudioWav, "Videos,Music", false, "Music", ""},
        {"no videos folder: the input's own", media::kVideoAudioMp4, "Music", false, "=", ""},
        {"nowhere to write", media::kVideoAudioMp4, "", true, nullptr, "请先选择输出目录。"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // Each row starts from an empty home folder; otherwise the Videos folder made for one row
        // would still be there for the row that expects none.
        const ScratchHome home;
        for (const QString &made : QString::fromLatin1(row.made).split(QLatin1Char(','), Qt::SkipEmptyParts))
            ASSERT_TRUE(QDir(home.path()).mkpath(made));
        const QString inputs = home.path() + QStringLiteral("/inputs");
        ASSERT_TRUE(QDir().mkpath(inputs));
        FakeShell shell;
        CVelmoraDlg dialog(shell);
        const DialogHandles h = handles(dialog);
        QString input;
        if (row.input) {
            input = inputs + QLatin1Char('/') + QString::fromLatin1(row.input);
            // The fixture is copied because the row decides what the folder around the input looks
            // like, including its permissions.
            ASSERT_TRUE(QFile::copy(mediaPath(row.input), input));
            if (row.readOnlyInput) {
                // Read and execute without write: the input can still be listed and opened, but no
                // result can be placed beside it.
                ASSERT_TRUE(QFile::setPermissions(inputs, QFile::ReadOwner | QFile::ExeOwner));
                // Permission bits do not stop a user such as root from writing, and then the
                // situation this row needs cannot be made. The row is left out with a printed line
                // instead of failing.
                if (QFileInfo(inputs).isWritable()) {
                    std::printf("row \"%s\" left out: a read-only folder stays writable for this user\n", row.name);
                    continue;
                }
            }
            dialog.openPaths({input});
            waitForProbes(dialog);
        }
        const QString folder = !row.folder                  ? QString()
                               : QLatin1String(row.folder) == "=" ? inputs
                                                                 : home.path() + QLatin1Char('/') + row.folder;
        if (folder.isEmpty()) {
            EXPECT_EQ(h.output->text(), QString());
        } else {
            // The separator belongs to the prefix: without it a neighbouring folder whose name
            // merely begins with Videos would pass as well.
            EXPECT_TRUE(h.output->text().startsWith(folder + QLatin1Char('/'))) << h.output->text().toStdString();
        }
        EXPECT_EQ(h.start->isEnabled(), !folder.isEmpty());
        EXPECT_EQ(h.start->toolTip(), QString::fromUtf8(row.hint));
        // Write permission comes back before the row ends, because the temporary home folder can
        // only be removed if the entries of its subfolders can be deleted.
        QFile::setPermissions(inputs, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
}

// ---------------------------------------------------------------------------
// Start: replacing, renaming, cancelling.
// ---------------------------------------------------------------------------

TEST(VelmoraDialog, StartAsksBeforeReplacingAndRenames)
{
    // The test follows one input, audio.wav, whose result is audio.m4a, through the questions that
    // Start asks when that name is taken. Each row scripts the answers in advance and then
    // compares the questions, suggestions and notices that were recorded, in order. The rows that
    // cancel must leave the dialog ready for another try.
    REQUIRE_MEDIA(media::kAudioWav);
    const QString replace = QStringLiteral("已存在。\n要替换它吗？");
    struct Row {
        const char *name;
        QStringList existing;                     // base names of files already in the folder
        std::deque<ReplaceAnswer> answers;        // replace questions
        std::deque<std::optional<QString>> names; // rename dialog results
        QStringList questions;                    // replace questions expected
        QStringList suggestions;                  // what the rename dialog offered
        QStringList notices;                      // refusals expected
        std::optional<QString> jobBaseName;       // nothing: no job started
    };
    // The second member is the apply-to-all tick, which stays off throughout: there is only one
    // file.
    const ReplaceAnswer replaceIt{Choice::Replace, false}, renameIt{Choice::Rename, false},
        cancelIt{Choice::Cancel, false};
    // In the refused-names row six names are typed and five are turned down, so there are five
    // notices but six suggestions, with audio (1) offered again each time. The null character
    // needs fromUtf8 with an explicit length of 3, since a plain literal would end at the a. In
    // the rows that type taken, the new name is checked like the first one, and the next
    // suggestion is built from it: taken (1).
    const std::vector<Row> rows = {
        {"no existing file: no question", {}, {}, {}, {}, {}, {}, "audio"},
        {"replace keeps the name", {"audio"}, {replaceIt}, {}, {"audio.m4a" + replace}, {}, {}, "audio"},
        {"rename offers a free name",
         {"audio"},
         {renameIt},
         {"audio (1)"},
         {"audio.m4a" + replace},
         {"audio (1)"},
         {},
         "audio (1)"},
        {"the offered name skips taken ones",
         {"audio", "audio (1)", "audio (2)"},
         {renameIt},
         {"mine"},
         {"audio.m4a" + replace},
         {"audio (3)"},
         {},
         "mine"},
        {"a name typed with an extension keeps it",
         {"audio"},
         {renameIt},
         {"clip.m4a"},
         {"audio.m4a" + replace},
         {"audio (1)"},
         {},
         "clip.m4a"},
        {"refused names are asked again",
         {"audio"},
         {renameIt},
         {"", ".", "..", "a/b", QString::fromUtf8("a\0b", 3), "ok"},
         {"audio.m4a" + replace},
         {"audio (1)", "audio (1)", "audio (1)", "audio (1)", "audio (1)", "audio (1)"},
         {"文件名不能为空", "文件名不能是“.”或“..”", "文件名不能是“.”或“..”", "文件名不能包含“/”或空字符",
          "文件名不能包含“/”或空字符"},
         "ok"},
        {"a new name that exists too is asked about again",
         {"audio", "taken"},
         {renameIt, renameIt},
         {"taken", "free"},
         {"audio.m4a" + replace, "taken.m4a" + replace},
         {"audio (1)", "taken (1)"},
         {},
         "free"},
        {"a new name that exists can be replaced",
         {"audio", "taken"},
         {renameIt, replaceIt},
         {"taken"},
         {"audio.m4a" + replace, "taken.m4a" + replace},
         {"audio (1)"},
         {},
         "taken"},
        {"cancel the question: nothing starts", {"audio"}, {cancelIt}, {}, {"audio.m4a" + replace}, {}, {}, {}},
        {"cancel the rename: nothing starts",
         {"audio"},
         {renameIt},
         {std::nullopt},
         {"audio.m4a" + replace},
         {"audio (1)"},
         {},
         {}},
        {"cancel after a refused name: nothing starts",
         {"audio"},
         {renameIt},
         {"a/b", std::nullopt},
         {"audio.m4a" + replace},
         {"audio (1)", "audio (1)"},
         {"文件名不能包含“/”或空字符"},
         {}},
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
        // Both answers are queued before the clicks, and the folder is picked without waiting for
        // the file's probe, so the two may overlap. Start is only looked at once the probe is
        // over.
        shell.files = {{mediaPath(media::kAudioWav)}};
        shell.folders = {chosen(dir.path())};
        h.pickFile->click();
        h.pickFolder->click();
        waitForProbes(dialog);
        ASSERT_TRUE(h.start->isEnabled());

        shell.replaceAnswers = row.answers;
        shell.names = row.names;
        // The fake shell answers at once, so by the time click() returns all questions have been
        // asked and the job has either started or been given up.
        h.start->click();

        EXPECT_EQ(dialog.jobRunning(), row.jobBaseName.has_value());
        EXPECT_EQ(shell.replaceQuestions, row.questions);
        EXPECT_EQ(shell.suggestions, row.suggestions);
        EXPECT_EQ(shell.notices, row.notices);
        for (bool offered : shell.applyToAllOffered)
            EXPECT_FALSE(offered) << "one file has nothing to apply to all";
        if (row.jobBaseName) {
            EXPECT_EQ(dialog.jobParams().OutputBaseName, QFile::encodeName(*row.jobBaseName).toStdString());
            EXPECT_EQ(dialog.jobParams().OutputFolder, QFile::encodeName(dir.path()).toStdString());
            EXPECT_EQ(dialog.jobParams().InputPath, media::MediaPath(media::kAudioWav));
            // Replacing is allowed only if the last answer was Replace. Rename followed by Replace
            // gives true, for the name typed in between; Rename followed by Rename gives false,
            // since the final name was free. An empty answer list is checked first because back()
            // must not be called on it.
            EXPECT_EQ(dialog.jobParams().ReplaceExisting,
                      !row.answers.empty() && row.answers.back().choice == Choice::Replace);
            // The extension is added even if the typed name already has one: the row that types
            // clip.m4a expects clip.m4a.m4a.
            EXPECT_EQ(h.output->text(), dir.path() + "/" + *row.jobBaseName + ".m4a");
            // Queued before the event loop runs again, because the completion question is asked
            // while waitForJob is pumping events.
            shell.answers.push_back(false); // the completion notice
            waitForJob(dialog);
        } else {
            EXPECT_EQ(dialog.jobParams().OutputBaseName, "") << "no job was started";
            EXPECT_TRUE(h.start->isEnabled()) << "a cancelled Start can be tried again";
        }
        // Files the user did not agree to replace are untouched.
        for (const QString &base : row.existing) {
            // An empty jobBaseName equals no base name, so after a cancelled Start each existing
            // file must still hold its old text. In the row that renames to taken and replaces it,
            // only taken.m4a may change and audio.m4a is still compared.
            const bool agreed = row.jobBaseName == base;
            if (!agreed) {
                EXPECT_EQ(readAll(dir.filePath(base + ".m4a")), "old " + base.toStdString()) << base.toStdString();
            }
        }
    }
}

TEST(FreeBaseName, SkipsEveryTakenName)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    struct Row {
        const char *name;
        QStringList existing;
        QString extension;
        QString expected;
    };
    const std::vector<Row> rows = {
        {"nothing taken", {}, ".mp4", "clip (1)"},
        {"first two taken", {"clip (1).mp4", "clip (2).mp4"}, ".mp4", "clip (3)"},
        {"other extension does not count", {"clip (1).m4a"}, ".mp4", "clip (1)"},
        {"a dangling link counts", {"@clip (1).mp4"}, ".mp4", "clip (2)"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // A folder of its own for each row, made inside the outer one; the six X characters are
        // replaced with a unique suffix.
        QTemporaryDir folder(dir.filePath("rowXXXXXX"));
        for (const QString &name : row.existing) {
            // A leading @ marks a name to be made as a symbolic link whose target does not exist.
            // A check that follows links would report such a name as free, although an entry with
            // that name is already in the folder.
            if (name.startsWith('@'))
                fs::create_symlink("/nonexistent/target",
                                   QFile::encodeName(folder.filePath(name.mid(1))).toStdString());
            else
                writeFile(folder.filePath(name), "x");
        }
        EXPECT_EQ(freeBaseName(folder.path(), "clip", row.extension), row.expected);
    }
}

// ---------------------------------------------------------------------------
// A running job: Stop, the completion notice, closing.
// ---------------------------------------------------------------------------

TEST(VelmoraDialog, JobTurnsStartIntoStopAndEndsWithNotice)
{
    // The rows differ only in the answer to the completion question and in whether the file
    // manager can open the folder. The run itself must look the same in each of them, from the
    // locked controls at the start to the filled bar at the end.
    REQUIRE_MEDIA(media::kAudioWav);
    struct Row {
        const char *name;
        bool openFolder;
        bool openSucceeds;
        QStringList notices;
    };
    const std::vector<Row> rows = {
        {"open the folder", true, true, {}},
        {"leave it", false, true, {}},
        {"a folder nothing can open is named", true, false, {QStringLiteral("无法打开文件夹：\n")}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        FakeShell shell;
        shell.openSucceeds = row.openSucceeds;
        CVelmoraDlg dialog(shell);
        const DialogHandles h = handles(dialog);
        shell.files = {{mediaPath(media::kAudioWav)}};
        shell.folders = {chosen(dir.path())};
        h.pickFile->click();
        h.pickFolder->click();
        waitForProbes(dialog);
        shell.answers.push_back(row.openFolder); // the completion notice
        EXPECT_EQ(h.start->text(), QStringLiteral("开始处理(&S)"));
        h.start->click();

        // The notice arrives as a queued call: until the loop runs, the job
        // is on, the folder and the size are fixed, files can still be added
        // and Start reads Stop.
        ASSERT_TRUE(dialog.jobRunning());
        // Nothing between the click and these checks runs the event loop, so even a job that
        // finishes very quickly cannot change the window before it has been examined.
        EXPECT_TRUE(h.pickFile->isEnabled());
        EXPECT_FALSE(h.pickFolder->isEnabled());
        EXPECT_FALSE(h.size->isEnabled());
        EXPECT_TRUE(h.start->isEnabled());
        EXPECT_EQ(h.start->text(), QStringLiteral("停止(&T)"));
        EXPECT_TRUE(h.bar->isTextVisible()) << "the bar shows its percentage";
        EXPECT_EQ(dialog.windowTitle(), QStringLiteral("0% - Velmora"));
        h.pickFolder->click(); // disabled: the shell would fail on an unexpected pick

        waitForJob(dialog);
        EXPECT_FALSE(dialog.jobRunning());
        EXPECT_EQ(shell.questions, QStringList{QStringLiteral("生成m4a文件成功,是否打开目标文件夹？")});
        // The folder is handed over whenever the user agreed, also in the row where opening it
        // fails: the attempt is recorded first and its failure shows up as a notice.
        EXPECT_EQ(shell.opened, row.openFolder ? QStringList{dir.path()} : QStringList{});
        QStringList notices = row.notices;
        // The table holds only the fixed part of the message, because the temporary folder's path
        // is not known until the row runs; it is appended here.
        if (!notices.isEmpty())
            notices.back() += dir.path();
        EXPECT_EQ(shell.notices, notices);
        EXPECT_TRUE(shell.failures.isEmpty());
        EXPECT_TRUE(h.pickFolder->isEnabled());
        EXPECT_TRUE(h.size->isEnabled());
        EXPECT_TRUE(h.start->isEnabled()) << "the picks are complete: Start comes back";
        EXPECT_EQ(h.start->text(), QStringLiteral("开始处理(&S)"));
        EXPECT_EQ(h.bar->value(), h.bar->maximum()) << "a success fills the bar";
        EXPECT_FALSE(h.bar->property("failed").toBool());
        EXPECT_TRUE(h.status->isHidden()) << "one input needs no summary";
        EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Velmora"));
        EXPECT_EQ(h.output->text(), dir.path() + "/audio.m4a");

        // A new pick empties the bar.
        shell.folders = {chosen(dir.path())};
        // The same folder is picked again, so what empties the bar is the pick itself and not a
        // change of path.
        h.pickFolder->click();
        EXPECT_EQ(h.bar->value(), 0);
        EXPECT_FALSE(h.bar->isTextVisible());
    }
}

// Stop at several moments of a job: nothing is written, no temporary folder
// is left, an existing target stays as it was. The moments after the start
// are held (the job waits at a frame until the Stop), so the stop certainly
// comes while the engine runs.
TEST(VelmoraDialog, StopLeavesNothingBehind)
{
    REQUIRE_MEDIA(media::kVideoAudioMp4);
    enum class Moment { BeforeTheLoop, AtTheFirstFrame, MidWay };
    struct Row {
        const char *name;
        Moment moment;
        bool existingTarget;
    };
    // The first row never waits for the hold: its Stop is clicked straight after Start, with no
    // events handled in between. The last row adds an old result, to show that a stop during a
    // replacement leaves the old bytes in place.
    const std::vector<Row> rows = {
        {"stop before the job got going", Moment::BeforeTheLoop, false},
        {"stop at the first frame written", Moment::AtTheFirstFrame, false},
        {"stop at the twentieth frame", Moment::MidWay, false},
        {"stop while replacing a target", Moment::MidWay, true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        // Its folder outside the job's TMPDIR.
        JobHold hold(row.moment == Moment::AtTheFirstFrame ? 1 : 20);
        // The check further down expects TMPDIR to be empty, and anything lying there counts. The
        // hold therefore has to make its own folder before the variable is pointed at this one.
        ScratchTmp scratch;
        const QString target = dir.filePath("video_audio.mp4");
        if (row.existingTarget)
            writeFile(target, "old result");

        FakeShell shell;
        CVelmoraDlg dialog(shell);
        const DialogHandles h = handles(dialog);
        shell.files = {{mediaPath(media::kVideoAudioMp4)}};
        shell.folders = {chosen(dir.path())};
        h.pickFile->click();
        h.pickFolder->click();
        waitForProbes(dialog);
        if (row.existingTarget)
            shell.replaceAnswers.push_back({Choice::Replace, false});
        QSignalSpy finished(&dialog, &CVelmoraDlg::runFinished);
        h.start->click();
        ASSERT_TRUE(dialog.jobRunning());
        if (row.moment != Moment::BeforeTheLoop) {
            // waitHeld also returns when the job ends early. Without this assertion such a run
            // would go unnoticed, and the next click would start a new job instead of stopping
            // one.
            ASSERT_TRUE(hold.waitHeld(dialog)) << "the job ended before it could be stopped";
        }
        h.start->click(); // Stop
        // Stop only asks the job to end. wait() succeeds only for a signal that arrives while it
        // waits, so this also expects the end to be reported through the event loop and not from
        // within the click.
        ASSERT_TRUE(finished.wait(60000)) << "the stopped job did not end";

        EXPECT_TRUE(shell.questions.isEmpty()) << "a stop needs no notice";
        EXPECT_EQ(h.bar->text(), QStringLiteral("已取消"));
        EXPECT_EQ(h.start->text(), QStringLiteral("开始处理(&S)"));
        EXPECT_TRUE(h.start->isEnabled());
        EXPECT_TRUE(scratch.empty()) << "temporary files left";
        if (row.existingTarget) {
            EXPECT_EQ(readAll(target), "old result");
        } else {
            EXPECT_FALSE(QFileInfo::exists(target)) << "a stopped job wrote its result";
        }
        // Hidden files are listed too, so a partial result under a name that begins with a dot
        // would be counted. One file is right where an old target was placed, none otherwise.
        EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size(), row.existingTarget ? 1 : 0)
            << "partial files left beside the target";
    }
}

// Closing while a job runs asks without blocking the window: "keep
// converting" changes nothing, "stop and close" ends the job before the
// window goes, and a question the user left open closes itself when the
// job ends.
TEST(VelmoraDialog, ClosingDuringJobAsksFirst)
{
    REQUIRE_MEDIA(media::kSizePortrait1080x1920, media::kAudioWav);
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // The first job is held at its first frame, so it certainly runs until
    // the stop (the hold's folder outside the jobs' TMPDIR).
    auto hold = std::make_unique<JobHold>(1);
    ScratchTmp scratch;
    // Looks the box up by object name and gives null when no such question is there, so each
    // caller asserts before using it.
    auto stopQuestion = [](CVelmoraDlg &dialog) { return dialog.findChild<QMessageBox *>("stopQuestion"); };

    FakeShell shell;
    {
        CVelmoraDlg dialog(shell);
        const DialogHandles h = handles(dialog);
        QSignalSpy finished(&dialog, &CVelmoraDlg::runFinished);
        pickFiles(dialog, shell, {mediaPath(media::kSizePortrait1080x1920)});
        shell.folders = {chosen(dir.path())};
        h.pickFolder->click();
        dialog.show();
        h.start->click();
        // From here on the job stands still until it is stopped or released, so the steps below
        // cannot lose a race against its end.
        ASSERT_TRUE(hold->waitHeld(dialog));

        // "Keep converting": the window stays and so does the job.
        EXPECT_FALSE(dialog.close());
        // QPointer turns null when the box is deleted, so the later checks never touch a dead
        // widget.
        QPointer<QMessageBox> box = stopQuestion(dialog);
        ASSERT_NE(box, nullptr);
        EXPECT_TRUE(box->isVisible());
        EXPECT_FALSE(dialog.close()) << "a second close keeps the one question";
        EXPECT_EQ(dialog.findChildren<QMessageBox *>().size(), 1);
        box->findChild<QPushButton *>("keepButton")->click();
        EXPECT_TRUE(dialog.isVisible());
        EXPECT_TRUE(dialog.jobRunning());
        EXPECT_EQ(finished.count(), 0);

        // "Stop and close": the job ends before the window goes.
        dialog.reject();
        // The second attempt goes through reject(), the call behind the Escape key, and has to
        // lead to the same question as closing the window.
        box = stopQuestion(dialog);
        ASSERT_NE(box, nullptr);
        box->findChild<QPushButton *>("stopButton")->click();
        // No events are handled between the click and these checks, so the button's handler must
        // itself have waited for the job to end and then closed the window. A handler that only
        // requested the stop would still show a running job here.
        EXPECT_FALSE(dialog.jobRunning());
        EXPECT_FALSE(dialog.isVisible());
        EXPECT_EQ(finished.count(), 1);
        // A message queued by the worker can still be waiting for this dialog. Delivering it while
        // the dialog exists shows that it is ignored: a question asked now would find no answer
        // queued and fail the test.
        QCoreApplication::processEvents(); // the job's own notice, now stale
    }
    EXPECT_TRUE(shell.questions.isEmpty()) << "no notice after closing";
    EXPECT_TRUE(scratch.empty()) << "temporary files left";
    EXPECT_FALSE(QFileInfo::exists(dir.filePath("size_1080x1920.mp4"))) << "the stopped job wrote its result";
    // The next job has to end by itself, so the hold and its environment variable must go before
    // that job starts. This is why the hold sits in a unique_ptr and not in a plain local.
    hold.reset();

    // Left open, the question goes when the job ends; the window stays and
    // tells the result.
    {
        QTemporaryDir out;
        ASSERT_TRUE(out.isValid());
        CVelmoraDlg dialog(shell);
        const DialogHandles h = handles(dialog);
        pickFiles(dialog, shell, {mediaPath(media::kAudioWav)});
        shell.folders = {chosen(out.path())};
        h.pickFolder->click();
        dialog.show();
        h.start->click();
        ASSERT_TRUE(dialog.jobRunning());
        EXPECT_FALSE(dialog.close());
        QPointer<QMessageBox> box = stopQuestion(dialog);
        ASSERT_NE(box, nullptr);
        // Assigned after close() but before the loop runs. Both the end of the job and the
        // completion question arrive inside waitForJob.
        shell.answers = {false}; // the completion notice
        waitForJob(dialog);
        // The box may have been deleted or merely hidden; either counts as gone.
        EXPECT_TRUE(box.isNull() || !box->isVisible()) << "the question outlived the job";
        EXPECT_TRUE(dialog.isVisible());
        // The shell is the one from the first half. Its list of questions was still empty after
        // the stop, so exactly one entry is expected now.
        EXPECT_EQ(shell.questions, QStringList{QStringLiteral("生成m4a文件成功,是否打开目标文件夹？")});
        EXPECT_TRUE(QFileInfo::exists(out.filePath("audio.m4a")));
    }
}

// The whole road: the bar reaches its end and the notice reports success.
TEST(VelmoraDialog, ConvertsVideoToMp4)
{
    REQUIRE_MEDIA(media::kVideoAudioMp4);
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    FakeShell shell;
    CVelmoraDlg dialog(shell);
    const DialogHandles h = handles(dialog);
    shell.files = {{mediaPath(media::kVideoAudioMp4)}};
    shell.folders = {chosen(dir.path())};
    shell.answers = {true};
    h.pickFile->click();
    h.pickFolder->click();
    waitForProbes(dialog);
    h.start->click();
    waitForJob(dialog);
    // The size is asserted first, because front() below needs an element.
    ASSERT_EQ(shell.questions.size(), 1);

    EXPECT_EQ(shell.questions.front(), QStringLiteral("生成mp4文件成功,是否打开目标文件夹？"));
    EXPECT_EQ(shell.opened, QStringList{dir.path()});
    EXPECT_EQ(h.bar->value(), h.bar->maximum());
    EXPECT_EQ(h.bar->text(), QStringLiteral("100%"));
    // The result is opened and read back, since the notice and the full bar only show what the
    // dialog believes. A file that cannot be opened ends the test before its streams are looked
    // at.
    const media::MediaInfo info =
        media::ProbeFile(QFile::encodeName(dir.filePath("video_audio.mp4")).toStdString(), false);
    ASSERT_TRUE(info.opened) << info.error;
    ASSERT_NE(info.First("video"), nullptr);
    EXPECT_EQ(info.First("video")->width, 480);
}

// ---------------------------------------------------------------------------
// Drops, the command line and the queue.
// ---------------------------------------------------------------------------

TEST(VelmoraDialog, DropOfOneFilePicksItLikeTheOpenButton)
{
    REQUIRE_MEDIA(media::kAudioWav, media::kGarbageFile);
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    struct Row {
        const char *name;
        QString file;
        QString input;
        QString output;
        bool startEnabled;
        QStringList notices;
    };
    // A file that does not exist gets the same notice as one that cannot be recognised, and
    // neither is queued: the input stays empty and the output shows the folder alone.
    const std::vector<Row> rows = {
        {"audio file", mediaPath(media::kAudioWav), mediaPath(media::kAudioWav), dir.path() + "/audio.m4a", true, {}},
        {"unrecognised file",
         mediaPath(media::kGarbageFile),
         "",
         dir.path() + "/",
         false,
         {QStringLiteral("无法识别的媒体文件")}},
        {"a file that is not there",
         dir.filePath("gone.mp4"),
         "",
         dir.path() + "/",
         false,
         {QStringLiteral("无法识别的媒体文件")}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Both ways in share one set of expectations, so a dropped file and one named on the
        // command line cannot drift apart. Each way gets its own dialog, otherwise the second
        // would meet a file that is already queued.
        for (bool drop : {true, false}) {
            SCOPED_TRACE(drop ? "dropped" : "named on the command line");
            FakeShell shell;
            CVelmoraDlg dialog(shell);
            const DialogHandles h = handles(dialog);
            // The folder is chosen first, so a refused file leaves a known output text, the folder
            // with its separator, and Start depends on the input alone.
            shell.folders = {chosen(dir.path())};
            h.pickFolder->click();
            if (drop)
                sendDrop(dialog, {row.file});
            else
                dialog.openPaths({row.file});
            waitForProbes(dialog);
            EXPECT_EQ(h.input->text(), row.input);
            EXPECT_EQ(h.output->text(), row.output);
            EXPECT_EQ(h.start->isEnabled(), row.startEnabled);
            EXPECT_EQ(shell.notices, row.notices);
            EXPECT_TRUE(h.queue->isHidden());
        }
    }
}

// `velmora FILE...`: what the command line names reaches openPaths as paths.
TEST(CommandLine, NamesBecomeAbsoluteLocalPaths)
{
    const QString cwd = QDir::currentPath();
    struct Row {
        QString argument;
        QString path;
    };
    const std::vector<Row> rows = {
        {"/media/clip.mkv", "/media/clip.mkv"},
        {"clip.mkv", cwd + "/clip.mkv"},
        {"sub/dir", cwd + "/sub/dir"},
        {"file:///media/My%20Clip.mkv", "/media/My Clip.mkv"},
        {QStringLiteral("/媒体/片段 1.mp4"), QStringLiteral("/媒体/片段 1.mp4")},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.argument.toStdString());
        EXPECT_EQ(inputPathsFromArguments({row.argument}), QStringList{row.path});
    }
}

// ---------------------------------------------------------------------------
// Remembered places, keyboard, about box.
// ---------------------------------------------------------------------------

TEST(VelmoraDialog, RemembersFoldersAcrossInstances)
{
    REQUIRE_MEDIA(media::kAudioWav);
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString output = dir.filePath("out");
    ASSERT_TRUE(QDir().mkpath(output));
    const QString ini = dir.filePath("settings.ini");
    const QString inputFolder = QFileInfo(mediaPath(media::kAudioWav)).absolutePath();
    {
        // Each block stands for one run of the program. The settings object is declared before the
        // dialog, so it is destroyed after it and can still take what the dialog saves; its own
        // destructor then writes the file that the next block opens.
        QSettings settings(ini, QSettings::IniFormat);
        FakeShell shell;
        CVelmoraDlg dialog(shell, &settings);
        const DialogHandles h = handles(dialog);
        EXPECT_TRUE(h.output->text().isEmpty()) << "nothing remembered yet";
        shell.files = {{mediaPath(media::kAudioWav)}};
        shell.folders = {chosen(output)};
        h.pickFile->click();
        h.pickFolder->click();
        waitForProbes(dialog);
        // One request was made, and it carried an empty start folder, because no input had been
        // remembered at that point.
        EXPECT_EQ(shell.fileStarts, QStringList{QString()});
    }
    {
        QSettings settings(ini, QSettings::IniFormat);
        FakeShell shell;
        CVelmoraDlg dialog(shell, &settings);
        const DialogHandles h = handles(dialog);
        // The input was queued in the previous block and comes back from the settings, so its
        // probe has to end before the output name and Start are settled.
        waitForProbes(dialog);
        EXPECT_EQ(h.output->text(), output + "/audio.m4a") << "the output folder is chosen already";
        EXPECT_TRUE(h.start->isEnabled()) << "the queue and the remembered folder are enough";
        // One empty answer, meaning a cancelled picker, as opposed to an empty queue, which would
        // fail the test. Only the folder in which the picker opened is of interest.
        shell.files = {{}};
        h.pickFile->click();
        EXPECT_EQ(shell.fileStarts, QStringList{inputFolder}) << "the picker opens where the last input was";
        shell.folders = {{}};
        h.pickFolder->click();
        EXPECT_EQ(shell.folderStarts, QStringList{output});
    }
    // A remembered folder that is gone is not offered.
    ASSERT_TRUE(QDir(output).removeRecursively());
    {
        QSettings settings(ini, QSettings::IniFormat);
        FakeShell shell;
        CVelmoraDlg dialog(shell, &settings);
        // The folder was deleted between the blocks. Nothing is shown, although the settings still
        // come from the run that chose it.
        EXPECT_TRUE(handles(dialog).output->text().isEmpty());
    }
}

// Covers three things: which buttons react to Enter, the order in which Tab visits the controls,
// and whether a key press really reaches the file picker. The window has to be shown and active
// for this, because an inactive window delivers neither focus nor shortcuts reliably.
TEST(VelmoraDialog, KeyboardReachesEveryButton)
{
    REQUIRE_MEDIA(media::kAudioWav);
    FakeShell shell;
    CVelmoraDlg dialog(shell);
    const DialogHandles h = handles(dialog);
    dialog.show();
    dialog.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));
    EXPECT_TRUE(h.start->isDefault());
    EXPECT_FALSE(h.clear->autoDefault()) << "Enter in the list must not clear it";
    for (QPushButton *button : {h.pickFile, h.pickFolder, h.start}) {
        SCOPED_TRACE(button->objectName().toStdString());
        EXPECT_TRUE(button->autoDefault()) << "Enter presses the focused button";
        EXPECT_FALSE(button->shortcut().isEmpty()) << "every button has a key";
    }
    const std::vector<QWidget *> order = {h.input, h.pickFile, h.output, h.pickFolder, h.size, h.start};
    // The focus chain holds each widget of the window, including labels that Tab never stops at.
    // The inner loop steps over those, and what it finds must be the next control in the expected
    // order. The bound i + 1 avoids the wrap-around after the last control.
    for (size_t i = 0; i + 1 < order.size(); ++i) {
        QWidget *next = order[i]->nextInFocusChain();
        while (next && !(next->focusPolicy() & Qt::TabFocus))
            next = next->nextInFocusChain();
        EXPECT_EQ(next, order[i + 1]) << "after " << order[i]->objectName().toStdString();
    }

    // Enter on the focused file button opens the picker.
    shell.files = {{mediaPath(media::kAudioWav)}};
    // Return acts on the focused button here, so the focus has to move away from wherever the
    // dialog first put it.
    h.pickFile->setFocus();
    QTest::keyClick(h.pickFile, Qt::Key_Return);
    EXPECT_TRUE(shell.files.empty()) << "Enter did not press the button";
    // The path is shown as soon as the file is picked; no probe has been waited for at this point.
    EXPECT_EQ(h.input->text(), mediaPath(media::kAudioWav));
    // Its key does the same.
    shell.files = {{}};
    // The key is read from the button, not written out, so the test still holds if a translation
    // moves it to another letter.
    QTest::keySequence(&dialog, h.pickFile->shortcut());
    // A key presses the button as a click seen on the screen: a moment later.
    EXPECT_TRUE(waitUntil([&] { return shell.files.empty(); }, 2000)) << "the button's key did not press it";
}

// The version of the build, the licence and the site.
TEST(AboutBox, ShowsTheBuildVersionTheLicenceAndTheSite)
{
    CAboutDlg about;
    auto *version = child<QLabel>(about, "versionLabel");
    // Compared with the macro the build defines, so the box cannot show a number of its own that
    // falls behind.
    EXPECT_TRUE(version->text().contains(QStringLiteral(VELMORA_VERSION)));
    EXPECT_TRUE(child<QLabel>(about, "licenceLabel")->text().contains(QStringLiteral("GNU")));
    auto *site = child<QLabel>(about, "siteLabel");
    EXPECT_TRUE(site->text().contains(QStringLiteral("<a href=\"https://"))) << site->text().toStdString();
    EXPECT_TRUE(site->openExternalLinks());
    // Dialog is the title Qt Designer gives a new form, so finding it would mean that no real
    // title was set.
    EXPECT_NE(about.windowTitle(), QStringLiteral("Dialog"));
    EXPECT_FALSE(about.windowTitle().isEmpty());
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
    // A slash would lead out of the folder and a null character would cut the name short; a single
    // dot and two dots name folders. The rest is accepted exactly as typed: three dots are an
    // ordinary name, a backslash is an ordinary character on this platform, and the spaces around
    // padded are not trimmed.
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
        EXPECT_NE(dialog.windowTitle(), QStringLiteral("Dialog"));
        auto *edit = child<QLineEdit>(dialog, "nameEdit");
        auto *refusal = child<QLabel>(dialog, "refusalLabel");
        dialog.setSuggestion(QStringLiteral("clip (1)"));
        EXPECT_EQ(edit->text(), QStringLiteral("clip (1)"));
        // The suggestion is selected as a whole, so the first key typed replaces it instead of
        // adding to it.
        EXPECT_EQ(edit->selectedText(), QStringLiteral("clip (1)")) << "typing replaces the suggestion";
        edit->setText(row.typed);
        child<QPushButton>(dialog, "okButton")->click();
        if (row.refusal.isEmpty()) {
            EXPECT_EQ(dialog.result(), QDialog::Accepted);
            EXPECT_EQ(dialog.newBaseName(), row.typed);
        } else {
            // A refused name leaves the dialog unfinished: the result is not Accepted, the reason
            // is in the label, and newBaseName() stays empty, so a caller cannot pick up a bad
            // name by mistake.
            EXPECT_NE(dialog.result(), QDialog::Accepted);
            EXPECT_EQ(refusal->text(), row.refusal);
            EXPECT_TRUE(dialog.newBaseName().isEmpty());
        }
    }
}

// Builds the real box that the fake shell otherwise replaces. It is never run as a modal window:
// clicking a button is enough for replaceAnswerOf to read the choice back.
TEST(ReplaceQuestion, OffersReplaceRenameCancelWithRenameAsDefault)
{
    struct Row {
        const char *button;
        bool offerAll;
        bool checkAll;
        Choice choice;
    };
    // The first three rows have no tick box at all, and their answer must still say that nothing
    // applies to all. The last two have one, ticked and unticked, so the flag is seen to follow
    // the box and not the mere offer.
    const std::vector<Row> rows = {
        {"replaceButton", false, false, Choice::Replace}, {"renameButton", false, false, Choice::Rename},
        {"cancelButton", false, false, Choice::Cancel},   {"replaceButton", true, true, Choice::Replace},
        {"renameButton", true, false, Choice::Rename},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.button);
        std::unique_ptr<QMessageBox> box(createReplaceBox(nullptr, QStringLiteral("x"), row.offerAll));
        QStringList texts;
        for (const char *name : {"replaceButton", "renameButton", "cancelButton"})
            texts << box->findChild<QPushButton *>(name)->text();
        EXPECT_EQ(texts, (QStringList{"替换(&R)", "重命名(&N)", "取消"}));
        // Enter therefore leads to a new name and Escape gives up; neither of the two keys can
        // overwrite the existing file.
        EXPECT_EQ(box->defaultButton()->objectName(), QStringLiteral("renameButton"));
        EXPECT_EQ(box->escapeButton()->objectName(), QStringLiteral("cancelButton"));
        // Asserted because the next step uses the box's tick without checking for null.
        ASSERT_EQ(box->checkBox() != nullptr, row.offerAll);
        if (row.checkAll)
            box->checkBox()->setChecked(true);
        box->findChild<QPushButton *>(row.button)->click();
        const ReplaceAnswer answer = replaceAnswerOf(*box);
        EXPECT_EQ(answer.choice, row.choice);
        EXPECT_EQ(answer.applyToAll, row.checkAll);
    }
}

// Checks how the relay's raw numbers are fitted to the bar. The total is kept between 1 and 30000
// and the position between 0 and that total. A total of -5 with position 3 becomes a range of 1
// with value 1; 40000 of 50000 becomes 30000 of 30000; position -7 becomes 0. A total of zero must
// not reach the bar, since QProgressBar shows a range of 0 to 0 as a busy indicator.
TEST(ProgressBar, RelayValuesAreClampedAndNeverDivideByZero)
{
    struct Row {
        const char *name;
        int highest, position;
        int barMaximum, barValue;
    };
    const std::vector<Row> rows = {
        {"engine scale", 30000, 12345, 30000, 12345},          {"end of run: both 1", 1, 1, 1, 1},
        {"zero total is no empty range", 0, 0, 1, 0},          {"negative total", -5, 3, 1, 1},
        {"total above the scale", 50000, 40000, 30000, 30000}, {"negative position", 30000, -7, 30000, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        QProgressBar bar;
        DialogProgressTarget target(&bar);
        target.begin();
        // The relay calls from its own thread, many times over.
        std::thread relay([&] {
            // The repetition gives the calls from this thread plenty of chances to go wrong; since
            // each round sends the same pair, the expected end state does not depend on timing.
            for (int i = 0; i < 1000; ++i) {
                target.setRange(0, row.highest);
                target.setPos(row.position);
            }
        });
        // After the join no further calls can come. Handling events then delivers what the target
        // queued for the thread that owns the bar, and only after that are its values settled.
        relay.join();
        QCoreApplication::processEvents();
        EXPECT_EQ(bar.minimum(), 0);
        EXPECT_EQ(bar.maximum(), row.barMaximum);
        EXPECT_EQ(bar.value(), row.barValue);
        // end() fills the bar whatever the last position was, even in the row that stood at 0.
        target.end();
        EXPECT_EQ(bar.value(), bar.maximum());
        // After the end, late relay values leave the bar alone.
        target.setPos(0);
        QCoreApplication::processEvents();
        EXPECT_EQ(bar.value(), bar.maximum());
        // reset() is the way back from the ended state: it empties the bar and hides the
        // percentage text.
        target.reset();
        EXPECT_EQ(bar.value(), 0);
        EXPECT_FALSE(bar.isTextVisible());
    }
}

// The estimate assumes a steady pace: time left is the elapsed time multiplied by the remaining
// share and divided by the finished share. After 120000 ms with 3000 of 30000 done, 120000 * 27000
// / 3000 is 1080000 ms, which is 1080 seconds, shown as 18:00.
TEST(ProgressBar, RemainingTimeOnceItCanBeEstimated)
{
    struct Row {
        const char *name;
        qint64 elapsedMs;
        int done, total;
        qint64 left; // -1: not shown yet
        QString shown;
    };
    // Early values are too unsteady to show. At 1500 ms there is no estimate even at half way, and
    // 299 of 30000 is just below one percent, while 30 of 3000 is exactly one percent and counts:
    // 100000 * 2970 / 30 ms is 9900 seconds, or 2:45:00. With no total there is nothing to divide
    // by, so the answer is -1 as well.
    const std::vector<Row> rows = {
        {"nothing done yet", 10000, 0, 30000, -1, ""},
        {"too early", 1500, 15000, 30000, -1, ""},
        {"below one percent", 60000, 299, 30000, -1, ""},
        {"half way after 10 s", 10000, 15000, 30000, 10, "0:10"},
        {"a tenth after 2 min", 120000, 3000, 30000, 1080, "18:00"},
        {"hours", 100000, 30, 3000, 9900, "2:45:00"},
        {"done", 5000, 30000, 30000, 0, "0:00"},
        {"no total", 5000, 10, 0, -1, ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const qint64 left = DialogProgressTarget::remainingSeconds(row.elapsedMs, row.done, row.total);
        EXPECT_EQ(left, row.left);
        // -1 means that no time is shown, so it is never passed to the formatter.
        if (left >= 0) {
            EXPECT_EQ(DialogProgressTarget::formatDuration(left), row.shown);
        }
    }
}

// ---------------------------------------------------------------------------
// Language: one at a time, Qt's own texts included.
// ---------------------------------------------------------------------------

namespace {

// Installs the translations of `language` for the life of the object.
class TranslationScope {
public:
    // installTranslations does not hand back the translators it adds, so the ones already there
    // are noted first. Whatever the destructor finds beyond that list belongs to this object. This
    // relies on the new translators being children of the application.
    explicit TranslationScope(const QString &language)
    {
        m_before = qApp->findChildren<QTranslator *>();
        m_loaded = installTranslations(*qApp, language);
    }
    ~TranslationScope()
    {
        // Only translators added during this object's life are removed and deleted. The default
        // locale goes back to C, not to the one found at the start, so an outer scope's locale
        // would not survive a nested scope.
        for (QTranslator *translator : qApp->findChildren<QTranslator *>()) {
            if (m_before.contains(translator))
                continue;
            QCoreApplication::removeTranslator(translator);
            delete translator;
        }
        QLocale::setDefault(QLocale::c());
    }
    // False when the translations could not be installed. The tests assert it, because otherwise
    // they would compare the texts of the wrong language.
    bool loaded() const { return m_loaded; }

private:
    QList<QTranslator *> m_before;
    bool m_loaded = false;
};

} // namespace

// The variables are consulted in the order gettext uses: the LANGUAGE list, then LC_ALL,
// LC_MESSAGES and LANG. In the list fr:zh_CN there is no French, so the second entry is taken,
// although LANG=de_DE alone would give English. Under the C locale the LANGUAGE list is not read.
// C, POSIX and an empty environment end up with Chinese, the language the source texts are written
// in.
TEST(Language, ChosenFromTheLocale)
{
    struct Row {
        const char *name;
        std::map<std::string, QString> env;
        QString language;
    };
    const std::vector<Row> rows = {
        {"English", {{"LANG", "en_US.UTF-8"}}, "en"},
        {"German has no translation yet: English", {{"LANG", "de_DE.UTF-8"}}, "en"},
        {"Chinese", {{"LANG", "zh_CN.UTF-8"}}, "zh_CN"},
        {"Chinese of Taiwan: the Chinese texts", {{"LANG", "zh_TW.UTF-8"}}, "zh_CN"},
        {"C locale", {{"LANG", "C.UTF-8"}}, "zh_CN"},
        {"POSIX", {{"LANG", "POSIX"}}, "zh_CN"},
        {"nothing set", {}, "zh_CN"},
        {"LC_ALL wins over LANG", {{"LANG", "zh_CN.UTF-8"}, {"LC_ALL", "en_GB.UTF-8"}}, "en"},
        {"LC_MESSAGES wins over LANG", {{"LANG", "en_US.UTF-8"}, {"LC_MESSAGES", "zh_CN.UTF-8"}}, "zh_CN"},
        {"LANGUAGE list first", {{"LANG", "de_DE.UTF-8"}, {"LANGUAGE", "fr:zh_CN"}}, "zh_CN"},
        {"LANGUAGE ignored under C", {{"LANG", "C"}, {"LANGUAGE", "en_US"}}, "zh_CN"},
        {"modifier and codeset", {{"LANG", "en_IE.ISO-8859-15@euro"}}, "en"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // The lookup is passed in as a function, so the rows need not touch the real environment
        // of the process. A missing variable comes back as a null string.
        const QString language = chooseUiLanguage([&](const char *name) {
            const auto it = row.env.find(name);
            return it == row.env.end() ? QString() : it->second;
        });
        EXPECT_EQ(language, row.language);
    }
}

// The dialog and the boxes are created after the translations are installed, since they take their
// texts when they are built. The rows sample one text from each source: the window, the replace
// box, the job's status words, the rename dialog and Qt's own buttons.
TEST(Language, EveryTextFollowsTheLanguage)
{
    struct Row {
        const char *language;
        QString start, stop, replace, ok, status, title;
    };
    const std::vector<Row> rows = {
        {"zh_CN", "开始处理(&S)", "停止", "替换(&R)", "确定", "生成mp4文件成功", "重命名"},
        {"en", "&Start", "S&top", "&Replace", "OK", "MP4 file created", "Rename"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.language);
        TranslationScope scope(row.language);
        ASSERT_TRUE(scope.loaded());
        FakeShell shell;
        CVelmoraDlg dialog(shell);
        EXPECT_EQ(handles(dialog).start->text(), row.start);
        // The button reads Stop only while a job runs, so the text is looked up directly. The
        // Chinese source text carries no key mark, unlike the English one, S&top.
        EXPECT_EQ(QCoreApplication::translate("CVelmoraDlg", "停止"), row.stop);
        std::unique_ptr<QMessageBox> box(createReplaceBox(nullptr, QStringLiteral("x"), false));
        EXPECT_EQ(box->findChild<QPushButton *>("replaceButton")->text(), row.replace);
        EXPECT_EQ(CVelmoraDlg::statusText(kStatusMp4Done), row.status);
        EXPECT_EQ(CChildDialog().windowTitle(), row.title);
        // Qt's own buttons speak the same language.
        QMessageBox standard(QMessageBox::Question, "t", "x", QMessageBox::Ok | QMessageBox::Cancel);
        const QString ok = standard.button(QMessageBox::Ok)->text();
        // Only containment is asked for, because a standard button's text may carry a mnemonic
        // mark around the word.
        EXPECT_TRUE(ok.contains(row.ok)) << ok.toStdString();
        // Every status text of the job has a text in this language.
        for (const char *status :
             {kStatusMp4Done, kStatusMp4Failed, kStatusM4aDone, kStatusM4aFailed, kStatusUnrecognised}) {
            // The status strings are the Chinese texts themselves. In Chinese the text must
            // therefore come back unchanged, while in English getting the same text back would
            // mean that a translation is missing.
            const QString text = CVelmoraDlg::statusText(status);
            EXPECT_EQ(text == QString::fromUtf8(status), row.language == std::string("zh_CN")) << status;
        }
    }
}

// Each control of the window has a mnemonic of its own (Start and Stop, on
// one button, included; "Video size" no longer takes Start's S), in both
// languages; the Chinese texts carry it as Chinese applications write it.
TEST(Language, EveryControlHasItsOwnMnemonic)
{
    // Accepts a text that ends in a bracketed capital such as (&S), optionally followed by three
    // dots or a full-width colon. 开始处理(&S) matches; &Start does not.
    const QRegularExpression chineseStyle(QStringLiteral("\\(&[A-Z]\\)(\\.\\.\\.|：)?$"));
    for (const char *language : {"zh_CN", "en"}) {
        SCOPED_TRACE(language);
        TranslationScope scope(language);
        ASSERT_TRUE(scope.loaded());
        FakeShell shell;
        CVelmoraDlg dialog(shell);
        QStringList texts;
        for (const QPushButton *button : dialog.findChildren<QPushButton *>())
            texts << button->text();
        // A label takes a key only on behalf of its buddy, the control it names, so plain labels
        // are left out and may have no mnemonic.
        for (const QLabel *label : dialog.findChildren<QLabel *>())
            if (label->buddy())
                texts << label->text();
        for (const QMenuBar *menu : dialog.findChildren<QMenuBar *>())
            for (const QAction *action : menu->actions())
                texts << action->text();
        // Stop never shows in an idle window, so its text is added by hand. In Chinese the key is
        // appended, giving 停止(&T), the text the running-job test finds on the button.
        texts << withMnemonic(QCoreApplication::translate("CVelmoraDlg", "停止"), 'T');
        std::map<QString, QString> owners;
        for (const QString &text : texts) {
            SCOPED_TRACE(text.toStdString());
            const QString key = QKeySequence::mnemonic(text).toString();
            ASSERT_FALSE(key.isEmpty()) << "no mnemonic";
            // emplace keeps the first owner of a key and reports a second one as not fresh, so the
            // message can name both texts that want the same key.
            const auto [it, fresh] = owners.emplace(key.toUpper(), text);
            EXPECT_TRUE(fresh) << "shares " << key.toStdString() << " with " << it->second.toStdString();
            if (language == std::string("zh_CN")) {
                EXPECT_TRUE(chineseStyle.match(text).hasMatch());
            }
        }
        // Guards against a pass that proves nothing: if the searches above found no controls,
        // there would be no clash to report either.
        EXPECT_GE(owners.size(), 7u) << "file, folder, size, clear, Start, Stop, About";
    }
}

// F1 and the Help entry show the short help, in the language shown: how
// the window is used, and where the command line's manual is.
TEST(Language, F1AndTheHelpEntryShowTheShortHelp)
{
    // Matches a single character of the main block of Chinese characters; finding one anywhere is
    // enough to call the text Chinese.
    const QRegularExpression chinese(QStringLiteral("[\\x{4e00}-\\x{9fff}]"));
    for (const char *language : {"zh_CN", "en"}) {
        SCOPED_TRACE(language);
        TranslationScope scope(language);
        ASSERT_TRUE(scope.loaded());
        const bool zh = language == std::string("zh_CN");
        FakeShell shell;
        CVelmoraDlg dialog(shell);
        dialog.show();
        dialog.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));
        // The key goes to the window itself, so F1 has to work without any particular control
        // having the focus.
        QTest::keyClick(&dialog, Qt::Key_F1);
        ASSERT_EQ(shell.notices.size(), 1) << "F1 shows no help";
        const QString help = shell.notices.front();
        EXPECT_EQ(help, CVelmoraDlg::helpText());
        EXPECT_TRUE(help.contains(QStringLiteral("man velmora-convert"))) << help.toStdString();
        EXPECT_EQ(help.contains(chinese), zh) << help.toStdString();
        // It names the buttons by the texts they show.
        const QString file = child<QPushButton>(dialog, "pickFileButton")->text().remove(QLatin1Char('&'));
        // The help names the button without its key. In Chinese the key follows the word in
        // brackets, so once the mark is gone everything from the bracket on is dropped, as 停止(T)
        // becomes 停止. In English the letter is part of the word, so removing the mark is enough.
        EXPECT_TRUE(help.contains(zh ? file.left(file.indexOf(QLatin1Char('('))) : file)) << file.toStdString();

        auto *entry = child<QAction>(dialog, "helpAction");
        EXPECT_EQ(entry->shortcut(), QKeySequence(QKeySequence::HelpContents));
        entry->trigger();
        // Two identical entries: the one from F1 and the one from the menu action, which proves
        // that both lead to the same text.
        EXPECT_EQ(shell.notices, QStringList(2, help));
    }
}

// Every failure code of the job has its words in both languages, from the
// one catalogue: English words that are a translation, Chinese words with
// no English sentence in them.
TEST(Language, EveryFailureCodeIsWordedInBothLanguages)
{
    // Two Latin words of at least two letters in a row count as English, so disk full would match.
    // A single program name, the test path /p and the detail d do not, which leaves the Chinese
    // texts free to contain those.
    const QRegularExpression englishSentence(QStringLiteral("[A-Za-z]{2,}[ ,.;:]+[A-Za-z]{2,}"));
    const QRegularExpression chinese(QStringLiteral("[\\x{4e00}-\\x{9fff}]"));
    // The lookup uses whatever translators are installed when it is called. The same function
    // therefore gives Chinese outside a TranslationScope and English inside one.
    const auto translate = [](const char *context, const char *source) {
        return QCoreApplication::translate(context, source);
    };
    std::map<std::string, QString> words;
    // The loop counts from the value after None up to EngineError and casts each number, so it
    // needs the codes to be consecutive. A new code is covered only if its value lies before
    // EngineError.
    for (int code = int(JobFailure::None) + 1; code <= int(JobFailure::EngineError); ++code) {
        const JobFailure failure = JobFailure(code);
        SCOPED_TRACE(JobFailureToken(failure));
        JobFailure parsed = JobFailure::None;
        // The token is the form in which a code is stored, so turning it into text and back must
        // give the same code.
        ASSERT_TRUE(ParseJobFailureToken(JobFailureToken(failure), &parsed));
        EXPECT_EQ(parsed, failure);
        // With and without the path and the detail.
        for (const QString &path : {QString(), QStringLiteral("/p")}) {
            for (const QString &detail : {QString(), QStringLiteral("d")}) {
                const QString zh = texts::FailureText(failure, path, detail, translate);
                EXPECT_FALSE(zh.isEmpty());
                EXPECT_FALSE(zh.contains(englishSentence)) << zh.toStdString();
                EXPECT_FALSE(zh.contains(QLatin1Char('%'))) << zh.toStdString();
                {
                    // The inner block ends the English scope before the next combination starts;
                    // if it lasted longer, the next text taken as Chinese would come out in
                    // English.
                    TranslationScope scope(QStringLiteral("en"));
                    ASSERT_TRUE(scope.loaded());
                    const QString en = texts::FailureText(failure, path, detail, translate);
                    EXPECT_FALSE(en.contains(chinese)) << en.toStdString();
                    EXPECT_FALSE(en.contains(QLatin1Char('%'))) << en.toStdString();
                    EXPECT_NE(en, zh);
                }
            }
        }
        // Taken outside the English scope and without path or detail, so the comparison below is
        // made on the bare Chinese wording of each code.
        words[JobFailureToken(failure)] = texts::FailureText(failure, {}, {}, translate);
    }
    // Two codes never read alike.
    std::set<QString> distinct;
    for (const auto &[token, text] : words) distinct.insert(text);
    // A set drops duplicates: if two codes had the same words, it would be smaller than the map,
    // which has one entry per token.
    EXPECT_EQ(distinct.size(), words.size());
}

// A saved queue keeps a failure's code, not its words: the row shows in
// the language of the window that opens it. A queue saved with words (before
// codes) shows them as they are.
TEST(Language, ASavedFailureShowsInTheLanguageOfTheWindow)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString ini = dir.filePath(QStringLiteral("settings.ini"));
    const QString folder = dir.filePath(QStringLiteral("out"));
    {
        // The saved queue is written by hand in the layout the dialog reads. Row 0 has a failure
        // code and the path that goes with it; row 1 has only ready-made words under reason.
        // Closing the block destroys the settings object, which writes the file before the first
        // window opens it.
        QSettings settings(ini, QSettings::IniFormat);
        settings.beginWriteArray(QStringLiteral("queue"), 2);
        settings.setArrayIndex(0);
        settings.setValue(QStringLiteral("path"), dir.filePath(QStringLiteral("a.wav")));
        settings.setValue(QStringLiteral("state"), QStringLiteral("failed"));
        settings.setValue(QStringLiteral("failure"), QStringLiteral("disk-full"));
        settings.setValue(QStringLiteral("failurePath"), folder);
        settings.setArrayIndex(1);
        settings.setValue(QStringLiteral("path"), dir.filePath(QStringLiteral("b.wav")));
        settings.setValue(QStringLiteral("state"), QStringLiteral("failed"));
        settings.setValue(QStringLiteral("reason"), QStringLiteral("an older reason"));
        settings.endArray();
    }
    struct Row {
        const char *language;
        QString diskFull, old;
    };
    // The first row is worded anew in each language from disk-full and the folder. In the second
    // only the prefix changes, from 失败 to Failed, while the stored words stay as they were.
    const std::vector<Row> rows = {
        {"zh_CN", QStringLiteral("失败：输出文件夹“%1”所在的磁盘已满。").arg(folder),
         QStringLiteral("失败：an older reason")},
        {"en", QStringLiteral("Failed: The disk of the output folder “%1” is full.").arg(folder),
         QStringLiteral("Failed: an older reason")},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.language);
        TranslationScope scope(QString::fromLatin1(row.language));
        ASSERT_TRUE(scope.loaded());
        // Both passes open the same file, so the English window reads what the Chinese one left
        // behind. If the first had saved its words in place of the code, the second would show
        // Chinese text.
        QSettings settings(ini, QSettings::IniFormat);
        FakeShell shell;
        CVelmoraDlg dialog(shell, &settings);
        waitForProbes(dialog);
        EXPECT_EQ(stateTexts(handles(dialog).queue), (QStringList{row.diskFull, row.old}));
    }
    // Saved again, the row still holds the code.
    QSettings settings(ini, QSettings::IniFormat);
    // Reads the file once both windows are closed. Inside the array the keys are relative to the
    // chosen index, so contains() asks about row 0 only and not about the older row, which does
    // have a reason.
    settings.beginReadArray(QStringLiteral("queue"));
    settings.setArrayIndex(0);
    EXPECT_EQ(settings.value(QStringLiteral("failure")).toString(), QStringLiteral("disk-full"));
    EXPECT_FALSE(settings.contains(QStringLiteral("reason")));
    settings.endArray();
}
