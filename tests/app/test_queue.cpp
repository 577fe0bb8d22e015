// The dialog's queue: files join it from picks, drops and folders (each
// once), the user removes, reorders and clears rows, also while a batch
// runs; the batch goes on past failures, shows where it is and ends with a
// summary; the queue outlives the window; Escape and slow probes never cost
// the user work.
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <QComboBox>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QHeaderView>
#include <QImage>
#include <QScreen>
#include <QScrollBar>
#include <QTreeView>

#include <gtest/gtest.h>

#include "app/dialog_support.h"
#include "app/velmoradlg.h"
#include "job/job.h"
#include "job/probe.h"

using namespace dialog_test;

namespace {

// Copies of one fixture under the names given, in a folder of their own.
class Inputs {
public:
    Inputs(const char *fixture, const QStringList &names)
    {
        EXPECT_TRUE(m_dir.isValid());
        for (const QString &name : names) {
            EXPECT_TRUE(QFile::copy(mediaPath(fixture), m_dir.filePath(name))) << name.toStdString();
            m_paths << m_dir.filePath(name);
        }
    }
    const QStringList &paths() const { return m_paths; }
    QString operator[](int i) const { return m_paths.at(i); }
    QString add(const char *fixture, const QString &name)
    {
        EXPECT_TRUE(QFile::copy(mediaPath(fixture), m_dir.filePath(name)));
        return m_dir.filePath(name);
    }

private:
    QTemporaryDir m_dir;
    QStringList m_paths;
};

quint64 idOf(const QTreeView *list, int row)
{
    return cellAt(list, row, NameColumn).data(Qt::UserRole).toULongLong();
}

// Drags the rows `rows` of the list and drops them on the upper half of the
// row `before` (the row count: below the last row).
void dragRows(QTreeView *list, const QList<int> &rows, int before)
{
    QByteArray ids;
    for (int row : rows)
        ids += QByteArray::number(idOf(list, row)) + ' ';
    QMimeData data;
    data.setData(QStringLiteral("application/x-velmora-queue-ids"), ids.trimmed());
    list->doItemsLayout();
    QPoint where;
    if (before < rowCount(list)) {
        where = rowRect(list, before).topLeft() + QPoint(4, 1);
    } else {
        const QRect last = rowRect(list, before - 1);
        where = last.bottomLeft() - QPoint(-4, 1);
    }
    QDragEnterEvent enter(where, Qt::MoveAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(list->viewport(), &enter);
    QDragMoveEvent move(where, Qt::MoveAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(list->viewport(), &move);
    QDropEvent drop(QPointF(where), Qt::MoveAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(list->viewport(), &drop);
    ASSERT_TRUE(drop.isAccepted()) << "the list refused its own rows";
}

// Opens the row's context menu and triggers its entry `action`.
void contextMenuAction(CVelmoraDlg &dialog, QTreeView *list, int row, const char *action)
{
    list->doItemsLayout();
    const QPoint where = rowRect(list, row).center();
    bool triggered = false;
    QTimer::singleShot(0, &dialog, [&] {
        auto *menu = dialog.findChild<QMenu *>(QStringLiteral("queueMenu"));
        ASSERT_NE(menu, nullptr);
        auto *entry = menu->findChild<QAction *>(QString::fromLatin1(action));
        ASSERT_NE(entry, nullptr) << action;
        EXPECT_TRUE(entry->isEnabled()) << action;
        entry->trigger();
        triggered = true;
        menu->close();
    });
    emit list->customContextMenuRequested(where);
    EXPECT_TRUE(triggered) << "the menu did not open";
}

QStringList names(const QTreeView *list)
{
    return columnTexts(list, NameColumn);
}

} // namespace

TEST(Queue, DropOfAFolderQueuesItsMediaFilesOnce)
{
    REQUIRE_MEDIA(media::kAudioWav, media::kAudioMp3, media::kVideoAudioMkv);
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString drop = dir.filePath("drop");
    ASSERT_TRUE(QDir().mkpath(drop + "/inner/deeper"));
    ASSERT_TRUE(QFile::copy(mediaPath(media::kAudioWav), drop + "/b.wav"));
    ASSERT_TRUE(QFile::copy(mediaPath(media::kAudioMp3), drop + "/inner/a.MP3"));
    ASSERT_TRUE(QFile::copy(mediaPath(media::kVideoAudioMkv), drop + "/inner/deeper/c.mkv"));
    writeFile(drop + "/notes.txt", "not media");

    const ScratchHome home;
    FakeShell shell;
    CVelmoraDlg dialog(shell);
    const DialogHandles h = handles(dialog);
    sendDrop(dialog, {drop});
    waitForProbes(dialog);
    ASSERT_FALSE(h.queue->isHidden());
    EXPECT_EQ(names(h.queue), (QStringList{"b.wav", "a.MP3", "c.mkv"}));
    EXPECT_EQ(columnTexts(h.queue, ResultColumn), (QStringList{"b.m4a", "a.m4a", "c.mp4"}));
    EXPECT_EQ(stateTexts(h.queue), (QStringList{"等待", "等待", "等待"}));
    EXPECT_EQ(h.input->text(), QStringLiteral("3 个文件"));
    EXPECT_EQ(h.output->text(), drop + "/") << "the first input's own folder at first";
    shell.folders = {chosen(dir.path())};
    h.pickFolder->click();
    EXPECT_TRUE(h.start->isEnabled());
    EXPECT_EQ(h.output->text(), dir.path() + "/");

    // The same folder again, and one of its files picked: nothing new.
    sendDrop(dialog, {drop});
    pickFiles(dialog, shell, {drop + "/inner/a.MP3"});
    EXPECT_EQ(names(h.queue), (QStringList{"b.wav", "a.MP3", "c.mkv"}));

    // A folder without media files leaves the dialog as it was.
    const QString empty = dir.filePath("empty");
    ASSERT_TRUE(QDir().mkpath(empty));
    writeFile(empty + "/readme.txt", "text");
    sendDrop(dialog, {empty});
    EXPECT_EQ(shell.notices, QStringList{QStringLiteral("没有找到媒体文件")});
    EXPECT_EQ(rowCount(h.queue), 3);
}

// A batch with a file no demuxer reads: the others are converted, the
// failed row says why and offers its details, and the batch ends with a
// summary that names what failed.
TEST(Queue, GoesOnPastAFailedInputAndSumsUp)
{
    REQUIRE_MEDIA(media::kAudioWav, media::kGarbageFile, media::kAudioCoverMp3);
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    FakeShell shell;
    CVelmoraDlg dialog(shell);
    const DialogHandles h = handles(dialog);
    dialog.openPaths({mediaPath(media::kAudioWav), mediaPath(media::kGarbageFile), mediaPath(media::kAudioCoverMp3)});
    waitForProbes(dialog);
    EXPECT_EQ(stateTexts(h.queue), (QStringList{"等待", QStringLiteral("失败：输入文件无法识别"), "等待"}))
        << "a file no demuxer reads is marked at once";
    shell.folders = {chosen(dir.path())};
    h.pickFolder->click();
    QSignalSpy finished(&dialog, &CVelmoraDlg::runFinished);
    shell.answers = {false}; // the summary
    h.start->click();
    EXPECT_EQ(h.start->text(), QStringLiteral("停止(&T)"));
    waitForJob(dialog);

    EXPECT_EQ(stateTexts(h.queue), (QStringList{"完成", QStringLiteral("失败：输入文件无法识别"), "完成"}));
    EXPECT_EQ(columnTexts(h.queue, ResultColumn), (QStringList{"audio.m4a", "", "audio_cover.m4a"}));
    const QString summary = QStringLiteral("3 个文件：2 个完成，1 个失败");
    ASSERT_EQ(finished.count(), 1);
    EXPECT_EQ(finished.front().at(3).toString(), summary);
    EXPECT_EQ(h.status->text(), summary);
    EXPECT_FALSE(h.status->isHidden());
    EXPECT_EQ(shell.questions,
              QStringList{summary +
                          QStringLiteral("\n\n失败的文件：\ngarbage.mp4：输入文件无法识别\n\n是否打开目标文件夹？")});
    EXPECT_TRUE(QFileInfo::exists(dir.filePath("audio.m4a")));
    EXPECT_FALSE(QFileInfo::exists(dir.filePath("garbage.mp4")));
    EXPECT_TRUE(QFileInfo::exists(dir.filePath("audio_cover.m4a"))) << "each input keeps its own base name";
    EXPECT_TRUE(h.start->isEnabled());
    EXPECT_EQ(h.start->text(), QStringLiteral("开始处理(&S)"));

    // A finished input offers its folder, a failed one its details.
    QPushButton *openDone = rowButton(h.queue, 0);
    QPushButton *details = rowButton(h.queue, 1);
    ASSERT_NE(openDone, nullptr);
    ASSERT_NE(details, nullptr);
    EXPECT_EQ(details->text(), QStringLiteral("显示详细信息"));
    openDone->click();
    EXPECT_EQ(shell.opened, QStringList{dir.path()});
    details->click();
    ASSERT_EQ(shell.failures.size(), 1);
    EXPECT_EQ(shell.failures.front(), QStringLiteral("garbage.mp4：输入文件无法识别"));
    EXPECT_TRUE(shell.failureDetails.front().startsWith(QStringLiteral("输入文件无法识别\n\n")))
        << "the details add the libraries' words: " << shell.failureDetails.front().toStdString();

    // Clear finished takes the converted rows away and keeps the failed one.
    h.clear->click();
    waitForProbes(dialog);
    EXPECT_EQ(names(h.queue), QStringList{"garbage.mp4"});
    EXPECT_FALSE(h.start->isEnabled()) << "nothing left that can be converted";
}

TEST(Queue, AsksAboutEachExistingTargetOrAppliesToAll)
{
    REQUIRE_MEDIA(media::kAudioWav, media::kAudioMp3, media::kAudioCoverMp3);
    struct Row {
        const char *name;
        std::deque<ReplaceAnswer> answers;
        std::deque<std::optional<QString>> names;
        int questions;
        QStringList states;
        QStringList written; // files with new content afterwards
    };
    const std::vector<Row> rows = {
        {"replace all", {{Choice::Replace, true}}, {}, 1, {"完成", "完成", "完成"}, {"audio.m4a", "audio.m4a"}},
        {"rename all to free names",
         {{Choice::Rename, true}},
         {},
         1,
         {"完成", "完成", "完成"},
         {"audio (1).m4a", "audio (2).m4a"}},
        {"skip all", {{Choice::Cancel, true}}, {}, 1, {"已取消", "已取消", "完成"}, {}},
        {"one by one",
         {{Choice::Cancel, false}, {Choice::Rename, false}},
         {"second"},
         2,
         {"已取消", "完成", "完成"},
         {"second.m4a"}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        QTemporaryDir dir, inputs;
        ASSERT_TRUE(dir.isValid() && inputs.isValid());
        // Two inputs with the same base name and one with its own.
        ASSERT_TRUE(QDir().mkpath(inputs.filePath("second")));
        const QString first = inputs.filePath("audio.wav");
        const QString second = inputs.filePath("second/audio.mp3");
        ASSERT_TRUE(QFile::copy(mediaPath(media::kAudioWav), first));
        ASSERT_TRUE(QFile::copy(mediaPath(media::kAudioMp3), second));
        writeFile(dir.filePath("audio.m4a"), "old");

        FakeShell shell;
        CVelmoraDlg dialog(shell);
        const DialogHandles h = handles(dialog);
        dialog.openPaths({first, second, mediaPath(media::kAudioCoverMp3)});
        waitForProbes(dialog);
        shell.folders = {chosen(dir.path())};
        h.pickFolder->click();
        shell.replaceAnswers = row.answers;
        shell.names = row.names;
        shell.answers = {false}; // the summary
        h.start->click();
        waitForJob(dialog);

        EXPECT_EQ(shell.replaceQuestions.size(), row.questions);
        for (bool offered : shell.applyToAllOffered)
            EXPECT_TRUE(offered);
        EXPECT_EQ(stateTexts(h.queue), row.states);
        if (row.written.isEmpty() || !row.written.contains("audio.m4a")) {
            EXPECT_EQ(readAll(dir.filePath("audio.m4a")), "old");
        }
        for (const QString &name : row.written) {
            SCOPED_TRACE(name.toStdString());
            EXPECT_TRUE(media::ProbeFile(QFile::encodeName(dir.filePath(name)).toStdString(), false).opened);
        }
        // The rows name what was written, renamed or not.
        if (row.written.contains("second.m4a")) {
            EXPECT_EQ(columnTexts(h.queue, ResultColumn).at(1), QStringLiteral("second.m4a"));
        }
    }
}

TEST(Queue, StopEndsTheBatchAndLeavesTheRestWaiting)
{
    REQUIRE_MEDIA(media::kSizePortrait1080x1920, media::kAudioWav);
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    auto hold = std::make_unique<JobHold>(2); // its folder outside the jobs' TMPDIR
    ScratchTmp scratch;
    FakeShell shell;
    CVelmoraDlg dialog(shell);
    const DialogHandles h = handles(dialog);
    dialog.openPaths({mediaPath(media::kSizePortrait1080x1920), mediaPath(media::kAudioWav)});
    waitForProbes(dialog);
    shell.folders = {chosen(dir.path())};
    h.pickFolder->click();
    QSignalSpy finished(&dialog, &CVelmoraDlg::runFinished);
    // The first job is held mid-way: the stop certainly finds it running.
    h.start->click();
    ASSERT_TRUE(hold->waitHeld(dialog)) << "the first job ended before it could be stopped";
    h.start->click();
    ASSERT_TRUE(finished.wait(60000));
    hold.reset();
    EXPECT_EQ(stateTexts(h.queue), (QStringList{"已取消", "等待"}));
    EXPECT_TRUE(shell.questions.isEmpty()) << "a stop needs no summary box";
    EXPECT_EQ(h.status->text(), QStringLiteral("2 个文件：0 个完成，0 个失败，1 个已取消"));
    EXPECT_TRUE(scratch.empty());
    EXPECT_TRUE(QDir(dir.path()).isEmpty(QDir::Files | QDir::Hidden));

    // The next Start takes up what is not done.
    shell.answers = {false};
    h.start->click();
    waitForJob(dialog);
    EXPECT_EQ(stateTexts(h.queue), (QStringList{"完成", "完成"}));
    EXPECT_EQ(h.status->text(), QStringLiteral("2 个文件：2 个完成，0 个失败"));
}

// Rows go by Delete and by the context menu, move by dragging, and what is
// converted is cleared; the batch follows the order the list shows.
TEST(Queue, RowsAreRemovedReorderedAndCleared)
{
    REQUIRE_MEDIA(media::kAudioWav);
    Inputs in(media::kAudioWav, {"a.wav", "b.wav", "c.wav", "d.wav", "e.wav"});
    QTemporaryDir out;
    ASSERT_TRUE(out.isValid());
    FakeShell shell;
    CVelmoraDlg dialog(shell);
    const DialogHandles h = handles(dialog);
    dialog.show();
    dialog.openPaths(in.paths());
    waitForProbes(dialog);
    shell.folders = {chosen(out.path())};
    h.pickFolder->click();

    // Delete on the selected rows.
    h.queue->setFocus();
    selectRows(h.queue, {1, 3});
    QTest::keyClick(h.queue, Qt::Key_Delete);
    EXPECT_EQ(names(h.queue), (QStringList{"a.wav", "c.wav", "e.wav"}));
    // The context menu's "remove".
    contextMenuAction(dialog, h.queue, 1, "removeAction");
    EXPECT_EQ(names(h.queue), (QStringList{"a.wav", "e.wav"}));
    // A dragged row goes where it is dropped.
    pickFiles(dialog, shell, {in[1]});
    EXPECT_EQ(names(h.queue), (QStringList{"a.wav", "e.wav", "b.wav"}));
    dragRows(h.queue, {2}, 0);
    EXPECT_EQ(names(h.queue), (QStringList{"b.wav", "a.wav", "e.wav"}));
    dragRows(h.queue, {0, 1}, 3);
    EXPECT_EQ(names(h.queue), (QStringList{"e.wav", "b.wav", "a.wav"}));
    EXPECT_EQ(columnTexts(h.queue, ResultColumn), (QStringList{"e.m4a", "b.m4a", "a.m4a"}));

    QStringList started;
    QObject::connect(&dialog, &CVelmoraDlg::jobStarted, &dialog,
                     [&](const QString &input, const QString &) { started << QFileInfo(input).fileName(); });
    shell.answers = {false};
    h.start->click();
    waitForJob(dialog);
    EXPECT_EQ(started, (QStringList{"e.wav", "b.wav", "a.wav"}));
    EXPECT_EQ(QDir(out.path()).entryList(QDir::Files, QDir::Name), (QStringList{"a.m4a", "b.m4a", "e.m4a"}));

    // Clear finished, from the menu: nothing is left, the window is as new.
    contextMenuAction(dialog, h.queue, 0, "clearFinishedAction");
    EXPECT_EQ(rowCount(h.queue), 0);
    EXPECT_TRUE(h.queue->isHidden());
    EXPECT_TRUE(h.input->text().isEmpty());
    EXPECT_FALSE(h.start->isEnabled());
}

// A failed row's reason stays readable: in a narrow window it is elided
// with the whole reason in its tooltip and "Show details" in view, and
// Clear Finished keeps the failure's row (the last run's bar and summary go).
TEST(Queue, AFailuresReasonStaysInViewAlsoAfterClearFinished)
{
    REQUIRE_MEDIA(media::kAudioWav, media::kGarbageFile);
    Inputs in(media::kAudioWav, {"a.wav"});
    const QString broken = in.add(media::kGarbageFile, QStringLiteral("a file whose name is rather long.mp4"));
    QTemporaryDir out;
    ASSERT_TRUE(out.isValid());
    FakeShell shell;
    CVelmoraDlg dialog(shell);
    const DialogHandles h = handles(dialog);
    dialog.show();
    dialog.openPaths({in[0], broken});
    waitForProbes(dialog);
    shell.folders = {chosen(out.path())};
    h.pickFolder->click();
    shell.answers = {false};
    h.start->click();
    waitForJob(dialog);
    ASSERT_EQ(stateTexts(h.queue).at(1), QStringLiteral("失败：输入文件无法识别"));
    EXPECT_FALSE(h.status->isHidden()) << "the summary";

    for (const bool cleared : {false, true}) {
        SCOPED_TRACE(cleared ? "after Clear Finished" : "after the run");
        if (cleared) {
            h.clear->click();
            EXPECT_EQ(names(h.queue), (QStringList{QFileInfo(broken).fileName()}));
            EXPECT_TRUE(h.status->isHidden()) << h.status->text().toStdString();
            EXPECT_EQ(h.bar->value(), 0);
            EXPECT_FALSE(h.start->isEnabled());
            EXPECT_FALSE(h.start->toolTip().isEmpty()) << "a greyed Start says why";
        }
        ASSERT_FALSE(h.queue->isHidden());
        dialog.resize(360, dialog.height());
        QTRY_COMPARE(dialog.width(), dialog.minimumSizeHint().width() > 360 ? dialog.minimumSizeHint().width() : 360);
        const int failed = rowCount(h.queue) - 1;
        EXPECT_TRUE(cellAt(h.queue, failed, StateColumn)
                        .data(Qt::ToolTipRole)
                        .toString()
                        .contains(QStringLiteral("输入文件无法识别")));
        const QRect details =
            rowRect(h.queue, failed).intersected(h.queue->visualRect(cellAt(h.queue, failed, ActionColumn)));
        EXPECT_FALSE(details.isEmpty());
        EXPECT_LE(details.right(), h.queue->viewport()->width()) << "\"Show details\" out of sight";
        EXPECT_EQ(h.queue->horizontalScrollBar()->maximum(), 0) << "the list scrolls sideways";
    }
}

// Files added while a batch runs join it where the user puts them; the
// window says which file of how many runs, the title carries the progress,
// and the list keeps the running row in view.
TEST(Queue, FilesAddedWhileRunningJoinTheBatch)
{
    REQUIRE_MEDIA(media::kSizePortrait1080x1920, media::kAudioWav, media::kAudioMp3, media::kGarbageFile);
    QTemporaryDir out;
    ASSERT_TRUE(out.isValid());
    // Rows no job takes up, ahead of the inputs, so the running rows sit
    // below the list's visible part unless the list follows them.
    QStringList refused;
    Inputs garbage(media::kGarbageFile, {});
    for (int i = 0; i < 30; ++i)
        refused << garbage.add(media::kGarbageFile, QStringLiteral("broken%1.mp4").arg(i, 2, 10, QLatin1Char('0')));
    FakeShell shell;
    CVelmoraDlg dialog(shell);
    const DialogHandles h = handles(dialog);
    dialog.resize(dialog.sizeHint());
    dialog.show();
    dialog.openPaths(refused + QStringList{mediaPath(media::kSizePortrait1080x1920), mediaPath(media::kAudioWav)});
    waitForProbes(dialog);
    shell.folders = {chosen(out.path())};
    h.pickFolder->click();

    QStringList started, statuses, titles;
    bool rowInView = true;
    QObject::connect(&dialog, &CVelmoraDlg::jobStarted, &dialog, [&](const QString &input, const QString &) {
        started << QFileInfo(input).fileName();
        const int row = int(names(h.queue).indexOf(QFileInfo(input).fileName()));
        rowInView = rowInView && row >= 0 && h.queue->viewport()->rect().intersects(rowRect(h.queue, row));
    });
    shell.answers = {false};
    h.start->click();
    ASSERT_TRUE(dialog.jobRunning());
    statuses << h.status->text();
    titles << dialog.windowTitle();
    // While the first one runs: another file joins, and is dragged before
    // the waiting one.
    dialog.openPaths({garbage.add(media::kAudioMp3, QStringLiteral("song.mp3"))});
    ASSERT_TRUE(waitUntil([&] { return !dialog.probing() || !dialog.jobRunning(); }));
    ASSERT_TRUE(dialog.jobRunning()) << "the first job ended before the test could add a file";
    statuses << h.status->text();
    const int last = rowCount(h.queue) - 1;
    EXPECT_EQ(names(h.queue).at(last), QStringLiteral("song.mp3"));
    dragRows(h.queue, {last}, last - 1);
    waitForJob(dialog);

    EXPECT_EQ(started, (QStringList{"size_1080x1920.mp4", "song.mp3", "audio.wav"}));
    EXPECT_TRUE(rowInView) << "the list did not follow the running row";
    // The refused rows count as failed inputs of the batch.
    EXPECT_EQ(statuses.at(0), QStringLiteral("第 31 个，共 32 个"));
    EXPECT_TRUE(statuses.at(1).startsWith(QStringLiteral("第 31 个，共 33 个"))) << statuses.at(1).toStdString();
    EXPECT_TRUE(titles.at(0).endsWith(QStringLiteral("(31/32) - Velmora"))) << titles.at(0).toStdString();
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Velmora"));
    EXPECT_EQ(h.status->text(), QStringLiteral("33 个文件：3 个完成，30 个失败"));
    EXPECT_EQ(QDir(out.path()).entryList(QDir::Files, QDir::Name),
              (QStringList{"audio.m4a", "size_1080x1920.mp4", "song.m4a"}));
}

// What the window shows after a Delete is what it would draw afresh: no
// row left over below the removed ones, no row shown twice, and each row's
// button beside its own row.
TEST(Queue, RowsBelowARemovedRowAreRedrawn)
{
    REQUIRE_MEDIA(media::kAudioWav, media::kGarbageFile);
    Inputs in(media::kAudioWav, {"a.wav", "b.wav"});
    const QString broken = in.add(media::kGarbageFile, QStringLiteral("broken.mp4"));
    const QString broken2 = in.add(media::kGarbageFile, QStringLiteral("broken2.mp4"));
    FakeShell shell;
    CVelmoraDlg dialog(shell);
    const DialogHandles h = handles(dialog);
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    dialog.openPaths({in[0], broken, in[1], broken2});
    waitForProbes(dialog);
    const auto settle = [] {
        for (int i = 0; i < 5; ++i)
            QCoreApplication::processEvents();
    };
    for (const QList<int> &removed : {QList<int>{0}, QList<int>{1}, QList<int>{0}}) {
        SCOPED_TRACE(names(h.queue).join(' ').toStdString());
        settle();
        selectRows(h.queue, removed);
        h.queue->setFocus();
        QTest::keyClick(h.queue, Qt::Key_Delete);
        settle();
        const int rows = rowCount(h.queue);
        // The rows the view lays out, top to bottom, are the queue's.
        for (int row = 0; row < rows; ++row) {
            const QRect rect = rowRect(h.queue, row);
            EXPECT_EQ(h.queue->indexAt(rect.center()).row(), row);
            if (QWidget *button = rowButton(h.queue, row)) {
                EXPECT_TRUE(button->isVisible());
                EXPECT_EQ(button->geometry().center().y(), rect.center().y()) << "row " << row;
            }
        }
        if (rows > 0) {
            const QRect last = rowRect(h.queue, rows - 1);
            EXPECT_FALSE(h.queue->indexAt(QPoint(last.center().x(), last.bottom() + 2)).isValid());
        }
        // Buttons of removed rows are gone from the screen.
        int shown = 0;
        for (const QPushButton *button : h.queue->viewport()->findChildren<QPushButton *>())
            shown += button->isVisible();
        int failed = 0;
        for (int row = 0; row < rows; ++row)
            failed += rowButton(h.queue, row) != nullptr;
        EXPECT_EQ(shown, failed);
        // The pixels on the screen (the window's backing store) become those
        // of a fresh drawing once the queued repaints are done.
        const auto image = [](const QPixmap &pixmap) { return pixmap.toImage().convertToFormat(QImage::Format_RGB32); };
        EXPECT_TRUE(waitUntil(
            [&] { return image(dialog.screen()->grabWindow(dialog.winId())) == image(dialog.grab()); }, 10000))
            << "stale pixels on the screen";
    }
}

// The queue, its order and states, the folder and the size outlive the
// window; what was under way is looked at again.
TEST(Queue, SurvivesClosingTheWindow)
{
    REQUIRE_MEDIA(media::kAudioWav, media::kGarbageFile);
    Inputs in(media::kAudioWav, {"a.wav", "b.wav", "c.wav"});
    const QString broken = in.add(media::kGarbageFile, QStringLiteral("broken.mp4"));
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString ini = dir.filePath("settings.ini");
    {
        QSettings settings(ini, QSettings::IniFormat);
        FakeShell shell;
        CVelmoraDlg dialog(shell, &settings);
        const DialogHandles h = handles(dialog);
        dialog.show();
        EXPECT_EQ(h.size->currentData().toString(), QStringLiteral("480")) << "the default size";
        dialog.openPaths(in.paths() + QStringList{broken});
        waitForProbes(dialog);
        dragRows(h.queue, {2}, 0);
        EXPECT_EQ(names(h.queue), (QStringList{"c.wav", "a.wav", "b.wav", "broken.mp4"}));
        shell.folders = {chosen(dir.path())};
        h.pickFolder->click();
        h.size->setCurrentIndex(h.size->findData(QStringLiteral("720")));
        // c is converted; the others wait.
        selectRows(h.queue, {1, 2});
        QTest::keyClick(h.queue, Qt::Key_Delete);
        EXPECT_EQ(names(h.queue), (QStringList{"c.wav", "broken.mp4"}));
        shell.answers = {false};
        h.start->click();
        waitForJob(dialog);
        EXPECT_EQ(dialog.jobParams().Size, VideoSize::Width720);
        pickFiles(dialog, shell, {in[0], in[1]});
        EXPECT_EQ(names(h.queue), (QStringList{"c.wav", "broken.mp4", "a.wav", "b.wav"}));
    }
    QSettings settings(ini, QSettings::IniFormat);
    FakeShell shell;
    CVelmoraDlg dialog(shell, &settings);
    const DialogHandles h = handles(dialog);
    waitForProbes(dialog);
    EXPECT_EQ(names(h.queue), (QStringList{"c.wav", "broken.mp4", "a.wav", "b.wav"}));
    EXPECT_EQ(stateTexts(h.queue),
              (QStringList{"完成", QStringLiteral("失败：输入文件无法识别"), QStringLiteral("等待"), "等待"}));
    EXPECT_EQ(columnTexts(h.queue, ResultColumn), (QStringList{"c.m4a", "", "a.m4a", "b.m4a"}));
    EXPECT_EQ(h.size->currentData().toString(), QStringLiteral("720"));
    EXPECT_TRUE(h.start->isEnabled());

    // A waiting input that is gone by now is found out at Start.
    ASSERT_TRUE(QFile::remove(in[1]));
    shell.answers = {false};
    h.start->click();
    waitForJob(dialog);
    EXPECT_EQ(stateTexts(h.queue), (QStringList{"完成", QStringLiteral("失败：输入文件无法识别"), "完成",
                                                QStringLiteral("失败：找不到输入文件。")}));
}

// The replace question of a batch's next file is asked over an empty bar,
// not over the full bar of the file before.
TEST(Queue, NoFullBarUnderTheNextFilesQuestion)
{
    REQUIRE_MEDIA(media::kAudioWav);
    Inputs in(media::kAudioWav, {"a.wav", "b.wav"});
    QTemporaryDir out;
    ASSERT_TRUE(out.isValid());
    writeFile(out.filePath("b.m4a"), "an older result");
    FakeShell shell;
    CVelmoraDlg dialog(shell);
    const DialogHandles h = handles(dialog);
    dialog.show();
    dialog.openPaths(in.paths());
    waitForProbes(dialog);
    shell.folders = {chosen(out.path())};
    h.pickFolder->click();
    QList<int> bars;
    shell.onReplaceQuestion = [&] { bars << h.bar->value(); };
    shell.replaceAnswers = {ReplaceAnswer{ReplaceAnswer::Choice::Replace, false}};
    shell.answers = {false};
    h.start->click();
    waitForJob(dialog);
    ASSERT_EQ(shell.replaceQuestions.size(), 1);
    EXPECT_EQ(bars, (QList<int>{0}));
    EXPECT_EQ(stateTexts(h.queue), (QStringList{"完成", "完成"}));
}

// The notice at a batch's end looks like its outcome, and a minimised
// window shows none (the desktop's notification tells instead).
TEST(Queue, TheEndNoticeFollowsTheOutcomeAndSparesAMinimisedWindow)
{
    REQUIRE_MEDIA(media::kAudioWav);
    const struct {
        const char *name;
        bool inputsGone; // removed after they were accepted: every job fails
        bool minimised;
        int questions, failures, notices;
    } rows[] = {
        {"converted: the folder is offered", false, false, 1, 0, 0},
        {"every file failed: a failure notice", true, false, 0, 1, 0},
        {"minimised: no notice", false, true, 0, 0, 0},
        {"minimised, every file failed: no notice", true, true, 0, 0, 0},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        Inputs in(media::kAudioWav, {"a.wav", "b.wav"});
        QTemporaryDir out;
        ASSERT_TRUE(out.isValid());
        FakeShell shell;
        CVelmoraDlg dialog(shell);
        const DialogHandles h = handles(dialog);
        dialog.show();
        dialog.openPaths(in.paths());
        waitForProbes(dialog);
        shell.folders = {chosen(out.path())};
        h.pickFolder->click();
        if (row.inputsGone) {
            for (const QString &input : in.paths()) {
                ASSERT_TRUE(QFile::remove(input));
            }
        }
        if (row.minimised)
            dialog.showMinimized();
        shell.answers = {false};
        h.start->click();
        waitForJob(dialog);
        EXPECT_EQ(shell.questions.size(), row.questions);
        EXPECT_EQ(shell.failures.size(), row.failures);
        EXPECT_EQ(shell.notices.size(), row.notices);
    }
}

// Escape and the close button never throw work away without asking; a
// kept queue loses nothing, so closing asks nothing.
TEST(Queue, EscapeAsksWhileWorkIsLeft)
{
    REQUIRE_MEDIA(media::kAudioWav, media::kSizePortrait1080x1920);
    Inputs in(media::kAudioWav, {"a.wav", "b.wav"});
    QTemporaryDir out;
    ASSERT_TRUE(out.isValid());
    struct Row {
        const char *name;
        QStringList files;
        std::deque<bool> answers;
        int questions;
        bool closes;
        bool kept = false; // the window keeps the queue in its settings
    };
    const std::vector<Row> rows = {
        {"nothing loaded: closes", {}, {}, 0, true},
        {"a waiting queue, keep it open", in.paths(), {false}, 1, false},
        {"a waiting queue, close anyway", in.paths(), {true}, 1, true},
        {"a waiting queue that is kept: no question", in.paths(), {}, 0, true, true},
    };
    // Escape and the window's close button alike.
    for (const bool escape : {true, false})
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        SCOPED_TRACE(escape ? "Escape" : "the close button");
        QTemporaryDir settingsDir;
        QSettings settings(settingsDir.filePath("settings.ini"), QSettings::IniFormat);
        FakeShell shell;
        CVelmoraDlg dialog(shell, row.kept ? &settings : nullptr);
        dialog.show();
        if (!row.files.isEmpty()) {
            dialog.openPaths(row.files);
            waitForProbes(dialog);
        }
        shell.answers = row.answers;
        if (escape)
            QTest::keyClick(&dialog, Qt::Key_Escape);
        else
            dialog.close();
        EXPECT_EQ(shell.questions.size(), row.questions);
        if (row.questions) {
            EXPECT_EQ(shell.questions.front(), QStringLiteral("还有 2 个文件等待转换。要关闭窗口吗？"));
        }
        EXPECT_EQ(dialog.isVisible(), !row.closes);
    }

    // A running job: the stop question, and the window stays until it is
    // answered.
    FakeShell shell;
    CVelmoraDlg dialog(shell);
    const DialogHandles h = handles(dialog);
    dialog.show();
    pickFiles(dialog, shell, {mediaPath(media::kSizePortrait1080x1920)});
    shell.folders = {chosen(out.path())};
    h.pickFolder->click();
    JobHold hold(1); // the job runs until the stop
    h.start->click();
    ASSERT_TRUE(hold.waitHeld(dialog));
    QTest::keyClick(&dialog, Qt::Key_Escape);
    auto *box = dialog.findChild<QMessageBox *>(QStringLiteral("stopQuestion"));
    ASSERT_NE(box, nullptr);
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_TRUE(dialog.jobRunning());
    box->findChild<QPushButton *>(QStringLiteral("stopButton"))->click();
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_FALSE(dialog.jobRunning());
}

// A probe that takes its time runs beside the window: the event loop turns,
// the window answers, and the verdict arrives when it is ready. Closing the
// window meanwhile abandons the probe.
TEST(Queue, SlowProbeKeepsTheWindowAlive)
{
    REQUIRE_MEDIA(media::kAudioWav);
    QTemporaryDir out;
    ASSERT_TRUE(out.isValid());
    std::atomic<bool> release{false}, started{false}, cancelSeen{false};
    auto slowProbe = [&](const std::string &path, const std::atomic<bool> *cancel) {
        started = true;
        // Until the test lets it go, or the queue goes.
        while (!release && !cancel->load())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (cancel->load())
            cancelSeen = true;
        return ProbeMedia(path.c_str(), cancel);
    };
    {
        FakeShell shell;
        CVelmoraDlg dialog(shell);
        const DialogHandles h = handles(dialog);
        dialog.setProbeFunction(slowProbe);
        shell.files = {{mediaPath(media::kAudioWav)}};
        h.pickFile->click();
        EXPECT_TRUE(dialog.probing());
        int ticks = 0;
        QTimer timer;
        QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
        timer.start(5);
        EXPECT_TRUE(waitUntil([&] { return ticks >= 20; }, 10000)) << "the event loop stood still";
        EXPECT_TRUE(dialog.probing());
        // The window answers meanwhile.
        shell.folders = {chosen(out.path())};
        h.pickFolder->click();
        EXPECT_EQ(h.output->text(), out.path() + "/audio.mp4") << "the kind is not known yet";
        release = true;
        waitForProbes(dialog);
        EXPECT_EQ(h.output->text(), out.path() + "/audio.m4a");
        EXPECT_TRUE(h.start->isEnabled());
    }
    release = false;
    started = false;
    {
        FakeShell shell;
        CVelmoraDlg dialog(shell);
        dialog.setProbeFunction(slowProbe);
        dialog.openPaths({mediaPath(media::kAudioWav)});
        ASSERT_TRUE(dialog.probing());
        ASSERT_TRUE(waitUntil([&] { return started.load(); }, 10000)) << "the probe did not start";
    }
    EXPECT_TRUE(cancelSeen) << "closing the window did not abandon the probe";
}

// Files handed over (the command line, "Open with" while the window is open)
// start a fresh queue; rows left to do from before stay only when the user
// keeps them, and a finished queue is never asked about. A window that does
// not own the saved queue neither shows nor overwrites it.
TEST(Queue, HandedFilesStartAFreshQueueUnlessTheUserKeepsTheRest)
{
    REQUIRE_MEDIA(media::kAudioWav);
    Inputs in(media::kAudioWav, {"a.wav", "b.wav", "c.wav", "d.wav"});
    const struct {
        const char *name;
        QStringList saved; // a.wav done, b.wav failed, c.wav waiting: the states of the rows saved
        std::optional<bool> keep; // the answer to the question; none: no question
        CVelmoraDlg::QueueStore store;
        QStringList shown;
    } rows[] = {
        {"unfinished rows, a fresh queue", {"done", "failed", "waiting"}, false, CVelmoraDlg::QueueStore::Kept,
         {"d.wav"}},
        {"unfinished rows kept", {"done", "failed", "waiting"}, true, CVelmoraDlg::QueueStore::Kept,
         {"b.wav", "c.wav", "d.wav"}},
        {"a finished queue", {"done", "done", "done"}, std::nullopt, CVelmoraDlg::QueueStore::Kept, {"d.wav"}},
        {"a second window", {"done", "failed", "waiting"}, std::nullopt, CVelmoraDlg::QueueStore::NotKept,
         {"d.wav"}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        const QString ini = dir.filePath("settings.ini");
        {
            QSettings settings(ini, QSettings::IniFormat);
            settings.beginWriteArray(QStringLiteral("queue"), int(row.saved.size()));
            for (int i = 0; i < row.saved.size(); ++i) {
                settings.setArrayIndex(i);
                settings.setValue(QStringLiteral("path"), in[i]);
                settings.setValue(QStringLiteral("state"), row.saved[i]);
                settings.setValue(QStringLiteral("kind"), int(MediaKindAudio));
                settings.setValue(QStringLiteral("result"), dir.filePath(QStringLiteral("out.m4a")));
            }
            settings.endArray();
        }
        {
            QSettings settings(ini, QSettings::IniFormat);
            FakeShell shell;
            CVelmoraDlg dialog(shell, &settings, row.store);
            const DialogHandles h = handles(dialog);
            if (row.keep)
                shell.answers = {*row.keep};
            dialog.openHandedPaths({in[3]});
            waitForProbes(dialog);
            EXPECT_EQ(shell.questions.size(), row.keep ? 1 : 0) << shell.questions.join(QLatin1Char('\n')).toStdString();
            EXPECT_EQ(names(h.queue), row.shown);
        }
        QSettings settings(ini, QSettings::IniFormat);
        const int saved = settings.beginReadArray(QStringLiteral("queue"));
        settings.endArray();
        EXPECT_EQ(saved, row.store == CVelmoraDlg::QueueStore::Kept ? row.shown.size() : row.saved.size())
            << "the saved queue";
    }
}
