// The queue model without widgets: its order (each file once, moves and
// drops of its own rows), the remove signals a view redraws by, the states
// as the rows word them, the summary of a Start, and the queue kept between
// sessions with its one writer.
#include <memory>

#include <QCoreApplication>
#include <QFile>
#include <QLockFile>
#include <QMimeData>
#include <QPersistentModelIndex>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTranslator>

#include <gtest/gtest.h>

#include "app/queuemodel.h"
#include "job/job.h"
#include "queue/queue_support.h"
#include "texts/words.h"

namespace {

using State = QueueEntry::State;

// The English catalogue for the life of the object.
class English {
public:
    English()
    {
        EXPECT_TRUE(m_translator.load(texts::TranslationFile(QStringLiteral("en"))));
        QCoreApplication::installTranslator(&m_translator);
    }
    ~English() { QCoreApplication::removeTranslator(&m_translator); }

private:
    QTranslator m_translator;
};

// Files (of a few bytes: the model never reads them) in a folder of their own.
class Files {
public:
    QString make(const QString &name)
    {
        QFile file(m_dir.filePath(name));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("bytes");
        return file.fileName();
    }
    QString path(const QString &name) const { return m_dir.filePath(name); }

private:
    QTemporaryDir m_dir;
};

QStringList names(const QueueModel &model)
{
    QStringList shown;
    for (int row = 0; row < model.rowCount(); ++row)
        shown << model.index(row, QueueModel::NameColumn).data().toString();
    return shown;
}

QString cell(const QueueModel &model, int row, int column, int role = Qt::DisplayRole)
{
    return model.index(row, column).data(role).toString();
}

// A model holding a.wav, b.wav... (accepted audio, waiting).
QList<quint64> fill(QueueModel &model, Files &files, const QStringList &fileNames)
{
    QStringList paths;
    for (const QString &name : fileNames) paths << files.make(name);
    const QList<quint64> ids = model.addFiles(paths, 0, true);
    for (quint64 id : ids) {
        model.entry(id)->kind = MediaKindAudio;
        model.entry(id)->state = State::Waiting;
    }
    return ids;
}

} // namespace

// Each file once: the same path, or another name of the same file; a lone
// finished file gives way to what comes next.
TEST(QueueModel, TakesEachFileOnce)
{
    Files files;
    QueueModel model;
    const QString a = files.make("a.wav"), b = files.make("b.mp3");
    ASSERT_TRUE(QFile::link(a, files.path("link to a.wav")));
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    EXPECT_EQ(model.addFiles({a, b, a}, 7, true).size(), 2);
    EXPECT_EQ(model.addFiles({files.path("link to a.wav"), files.path("sub/../b.mp3")}, 0, true).size(), 0);
    EXPECT_EQ(names(model), (QStringList{"a.wav", "b.mp3"}));
    EXPECT_EQ(inserted.count(), 2);
    EXPECT_EQ(model.at(0).run, 7u) << "files added while a Start runs join it";
    EXPECT_EQ(cell(model, 1, QueueModel::NameColumn, Qt::ToolTipRole), b);
    EXPECT_FALSE(model.at(0).alone);

    // One finished file on its own: a single file takes its place once
    // accepted (it says which it replaces), several start afresh.
    QueueModel single;
    const quint64 first = single.addFiles({a}, 0, true).front();
    EXPECT_TRUE(single.at(0).alone);
    single.entry(first)->state = State::Done;
    const quint64 next = single.addFiles({a}, 0, true).value(0);
    ASSERT_NE(next, 0u) << "the finished file again is a new input";
    EXPECT_EQ(single.entry(next)->replaces, first);
    single.remove({next});
    EXPECT_EQ(single.addFiles({a, b}, 0, true).size(), 2);
    EXPECT_EQ(names(single), (QStringList{"a.wav", "b.mp3"}));
}

// The user's order: moved rows keep their order among themselves and go
// before the row they are dropped on; a drag of the model's own rows does
// the same through the mime data it made.
TEST(QueueModel, MovesRowsWhereTheyAreDropped)
{
    const struct {
        const char *name;
        QList<int> rows; // moved
        int before;      // -1: to the end
        QStringList order;
    } cases[] = {
        {"last to the top", {4}, 0, {"e", "a", "b", "c", "d"}},
        {"first to the end", {0}, -1, {"b", "c", "d", "e", "a"}},
        {"two apart, before the third", {0, 3}, 2, {"b", "a", "d", "c", "e"}},
        {"a row onto itself", {2}, 2, {"a", "b", "c", "d", "e"}},
        {"a row before its neighbour below", {1}, 3, {"a", "c", "b", "d", "e"}},
        {"a block to the end", {1, 2}, 5, {"a", "d", "e", "b", "c"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (const bool drop : {false, true}) {
            SCOPED_TRACE(drop ? "dropped" : "moved");
            Files files;
            QueueModel model;
            const QList<quint64> ids = fill(model, files, {"a", "b", "c", "d", "e"});
            QList<quint64> moved;
            QModelIndexList indexes;
            for (int row : c.rows) {
                moved << ids[row];
                // Every column of a selected row, as a view hands them over.
                for (int column = 0; column < QueueModel::ColumnCount; ++column) indexes << model.index(row, column);
            }
            const QPersistentModelIndex tracked = model.index(c.rows.front(), QueueModel::StateColumn);
            if (drop) {
                std::unique_ptr<QMimeData> data(model.mimeData(indexes));
                ASSERT_TRUE(model.dropMimeData(data.get(), Qt::MoveAction, c.before, 0, {}));
            } else {
                model.move(moved, c.before);
            }
            EXPECT_EQ(names(model), c.order);
            EXPECT_EQ(tracked.data(QueueModel::IdRole).toULongLong(), moved.front())
                << "an index on a moved row follows it";
        }
    }
    QueueModel model;
    QMimeData foreign;
    foreign.setText(QStringLiteral("1 2"));
    EXPECT_FALSE(model.dropMimeData(&foreign, Qt::MoveAction, 0, 0, {}));
}

// Rows go through the remove signals, one range per removed row, so that a
// view redraws what lies below; the entry being converted stays.
TEST(QueueModel, RemovesRowsThroughTheRemoveSignals)
{
    Files files;
    QueueModel model;
    const QList<quint64> ids = fill(model, files, {"a", "b", "c", "d", "e"});
    QSignalSpy aboutToRemove(&model, &QAbstractItemModel::rowsAboutToBeRemoved);
    QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
    QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
    const QPersistentModelIndex below = model.index(4, QueueModel::ActionColumn);
    const QPersistentModelIndex gone = model.index(3, QueueModel::ActionColumn);

    EXPECT_TRUE(model.remove({ids[1], ids[3], ids[2]}, ids[2]));
    EXPECT_EQ(names(model), (QStringList{"a", "c", "e"}));
    ASSERT_EQ(removed.count(), 2);
    EXPECT_EQ(aboutToRemove.count(), 2);
    EXPECT_EQ(reset.count(), 0);
    EXPECT_EQ(removed.at(0).at(1).toInt(), 1);
    EXPECT_EQ(removed.at(0).at(2).toInt(), 1);
    EXPECT_EQ(removed.at(1).at(1).toInt(), 2) << "d stood at row 2 once b was gone";
    EXPECT_FALSE(gone.isValid());
    EXPECT_EQ(below.row(), 2) << "the row below moved up with its index";
    EXPECT_EQ(below.data(QueueModel::IdRole).toULongLong(), ids[4]);

    EXPECT_FALSE(model.remove({ids[1], 12345}));
    EXPECT_EQ(removed.count(), 2);
}

// What each row says for each state, in the language shown; a failure is
// worded from its code, its tooltip holds the details, and its row is
// marked for the failure colour.
TEST(QueueModel, RowsWordTheirStates)
{
    Files files;
    QueueModel model;
    const quint64 id = fill(model, files, {"song.wav"}).front();
    QueueEntry &e = *model.entry(id);
    const struct {
        const char *name;
        State state;
        const char *chinese, *english;
        const char *result;
    } cases[] = {
        {"probing", State::Probing, "正在检查", "Checking", "song.m4a"},
        {"waiting", State::Waiting, "等待", "Waiting", "song.m4a"},
        {"converting", State::Converting, "正在转换 42%", "Converting 42%", "song.m4a"},
        {"done", State::Done, "完成", "Done", "written.m4a"},
        {"stopped", State::Stopped, "已取消", "Cancelled", "song.m4a"},
    };
    model.setProgress(id, 42);
    e.resultPath = files.path("written.m4a");
    for (const bool english : {false, true}) {
        const std::unique_ptr<English> catalogue(english ? new English : nullptr);
        for (const auto &c : cases) {
            SCOPED_TRACE(c.name);
            e.state = c.state;
            EXPECT_EQ(cell(model, 0, QueueModel::StateColumn), QString::fromUtf8(english ? c.english : c.chinese));
            EXPECT_EQ(cell(model, 0, QueueModel::ResultColumn), QString::fromUtf8(c.result));
            EXPECT_FALSE(model.index(0, 0).data(QueueModel::FailedRole).toBool());
        }
    }

    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    e.fail(JobFailure::InputNotFound, e.path, {}, QStringLiteral("the job's log"));
    model.entryChanged(id);
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(e.state, State::Failed);
    EXPECT_EQ(e.status, QString::fromUtf8(kStatusM4aFailed)) << "the kind's failure status";
    EXPECT_EQ(cell(model, 0, QueueModel::StateColumn), QStringLiteral("失败：找不到输入文件。"));
    EXPECT_EQ(cell(model, 0, QueueModel::StateColumn, Qt::ToolTipRole),
              QStringLiteral("失败：找不到输入文件。\n找不到输入文件。\n\nthe job's log"));
    EXPECT_TRUE(model.index(0, QueueModel::ActionColumn).data(QueueModel::FailedRole).toBool());
    {
        const English catalogue;
        EXPECT_EQ(e.failureWords(), QStringLiteral("The input was not found."));
        e.fail(e.failure, e.failurePath, {}, {}, QString::fromUtf8(kStatusUnrecognised));
        EXPECT_EQ(cell(model, 0, QueueModel::StateColumn), QStringLiteral("Failed: Input file not recognised"))
            << "a file with nothing to convert shows the status text";
        EXPECT_EQ(e.details, QStringLiteral("Input file not recognised\n\nThe input was not found."));
    }
    EXPECT_EQ(e.failure, JobFailure::InputNotFound) << "the code stays for the language of the next reader";
}

// A Start's summary counts its own inputs only; its progress weighs each
// input by its size.
TEST(QueueModel, SumsUpAStart)
{
    Files files;
    QueueModel model;
    const QList<quint64> ids = fill(model, files, {"a.wav", "b.wav", "c.wav", "d.wav", "e.wav"});
    const State states[] = {State::Done, State::Failed, State::Stopped, State::Waiting, State::Done};
    const qint64 bytes[] = {100, 100, 100, 700, 1000};
    for (int i = 0; i < 5; ++i) {
        QueueEntry &e = *model.entry(ids[i]);
        e.state = states[i];
        e.bytes = bytes[i];
        e.run = i < 4 ? 2 : 1; // e belongs to an earlier Start
    }
    model.entry(ids[1])->failWith(QStringLiteral("no room"));

    const QueueSummary summary = model.summary(2);
    EXPECT_EQ(summary.total, 4);
    EXPECT_EQ(summary.converted, 1);
    EXPECT_EQ(summary.failed, 1);
    EXPECT_EQ(summary.stopped, 1);
    EXPECT_EQ(summary.last, ids[2]) << "the last finished input in the queue's order";
    EXPECT_EQ(summary.failures, QStringList{QStringLiteral("b.wav：no room")});
    EXPECT_EQ(summary.text(), QStringLiteral("4 个文件：1 个完成，1 个失败，1 个已取消"));
    {
        const English catalogue;
        EXPECT_EQ(summary.text(), QStringLiteral("4 files: 1 converted, 1 failed, 1 stopped"));
        QueueSummary one;
        one.total = one.converted = 1;
        EXPECT_EQ(one.text(), QStringLiteral("1 file: 1 converted, 0 failed"));
    }
    EXPECT_EQ(model.runSize(2), 4);
    EXPECT_EQ(model.runFinishedCount(2), 3);
    // Three finished inputs of 100 bytes, and half of the 700 of d.
    EXPECT_EQ(model.runProgress(2, ids[3], 50, 100, 1000), (300 + 350) * 1000 / 1000);
    EXPECT_EQ(model.runProgress(2, 0, 50, 100, 1000), 300);
    EXPECT_EQ(model.pendingCount(), 1);
    EXPECT_EQ(model.unfinishedCount(), 3) << "waiting, and failed or stopped though convertible";
    EXPECT_TRUE(model.anyDone());
}

// The saved queue: order, states, results, names and failure codes come
// back (what was under way is probed again); rows saved with a text in
// place of a code show the text; a failure's code is worded in the
// language of the window that reads it.
TEST(QueueModel, KeepsTheQueueBetweenSessions)
{
    Files files;
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QSettings settings(dir.filePath("settings.ini"), QSettings::IniFormat);
    {
        QueueModel model;
        const QList<quint64> ids = fill(model, files, {"a.wav", "b.wav", "c.wav", "d.wav", "e.wav"});
        model.move({ids[4]}, 0);
        model.entry(ids[0])->state = State::Done;
        model.entry(ids[0])->resultPath = files.path("a.m4a");
        model.entry(ids[1])->fail(JobFailure::InputNotFound, files.path("b.wav"), {});
        model.entry(ids[2])->state = State::Converting;
        model.entry(ids[3])->state = State::Stopped;
        model.entry(ids[4])->baseName = QStringLiteral("renamed");
        model.save(settings);
    }
    // A row of an older version: its failure is a text.
    settings.beginWriteArray(QStringLiteral("queue"));
    settings.setArrayIndex(5);
    settings.setValue(QStringLiteral("path"), files.make("old.wav"));
    settings.setValue(QStringLiteral("state"), QStringLiteral("failed"));
    settings.setValue(QStringLiteral("kind"), int(MediaKindAudio));
    settings.setValue(QStringLiteral("reason"), QStringLiteral("磁盘已满"));
    settings.setValue(QStringLiteral("baseName"), QStringLiteral("a/b"));
    settings.endArray();

    const English catalogue;
    QueueModel model;
    QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
    const QList<quint64> toProbe = model.restore(settings);
    EXPECT_EQ(reset.count(), 1);
    EXPECT_EQ(names(model), (QStringList{"e.wav", "a.wav", "b.wav", "c.wav", "d.wav", "old.wav"}));
    QStringList states;
    for (int row = 0; row < model.size(); ++row) states << cell(model, row, QueueModel::StateColumn);
    EXPECT_EQ(states, (QStringList{"Checking", "Done", "Failed: The input was not found.", "Checking", "Cancelled",
                                   QStringLiteral("Failed: 磁盘已满")}));
    ASSERT_EQ(toProbe.size(), 2);
    EXPECT_EQ(toProbe, (QList<quint64>{model.at(0).id, model.at(3).id}));
    EXPECT_EQ(model.at(0).kind, MediaKindUnreadable) << "what is still to do is probed again";
    EXPECT_EQ(model.at(0).baseName, QStringLiteral("renamed"));
    EXPECT_EQ(model.at(5).baseName, QStringLiteral("old")) << "a name that cannot be used gives way to the file's";
    EXPECT_EQ(cell(model, 1, QueueModel::ResultColumn, Qt::ToolTipRole), files.path("a.m4a"));
    EXPECT_EQ(model.at(2).failure, JobFailure::InputNotFound);
    EXPECT_EQ(model.at(2).failurePath, files.path("b.wav"));
    EXPECT_EQ(model.at(5).failure, JobFailure::None);
}

// One writer of the saved queue: the lock beside the settings is held by
// the first claim until it lets go.
TEST(QueueModel, TheSavedQueueHasOneWriter)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QSettings settings(dir.filePath("new folder/settings.ini"), QSettings::IniFormat);
    std::unique_ptr<QLockFile> first = QueueModel::claimSavedQueue(settings);
    ASSERT_NE(first, nullptr) << "the settings' folder is made for the lock";
    EXPECT_TRUE(QFile::exists(dir.filePath("new folder/queue.lock")));
    EXPECT_EQ(QueueModel::claimSavedQueue(settings), nullptr);
    first.reset();
    EXPECT_NE(QueueModel::claimSavedQueue(settings), nullptr);
}
