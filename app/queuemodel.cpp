/*
 * Holds the queue of input files as table rows, keeps them between sessions and sums up the
 * progress and outcome of a run. Entries are known by id, since rows shift when others are added,
 * moved or removed; id 0 means no entry. Rows come in through addFiles() or restore(). Code that
 * changes an entry through entry() has to call entryChanged() afterwards, or the views keep
 * showing the old state. Entries with the same run number are counted together by runProgress()
 * and summary().
 */
#include "app/queuemodel.h"

#include <algorithm>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QMimeData>
#include <QSet>
#include <QSettings>

#include "job/job.h"
#include "texts/words.h"

namespace {

const char *const kQueueKey = "queue";

const char *stateName(QueueEntry::State state)
{
    // Indexed by the enum's value, so the order must match QueueEntry::State. The names are also
    // stored in the settings: restore() takes one it doesn't know as an entry to be probed again.
    static const char *const kNames[] = {"probing", "waiting", "converting", "done", "failed", "stopped"};
    return kNames[int(state)];
}

QString fileName(const QString &path)
{
    return QFileInfo(path).fileName();
}

} // namespace

const char *const QueueModel::kMimeType = "application/x-velmora-queue-ids";

QString QueueEntry::extension() const
{
    // Whatever is not audio counts as video here, also an input that has not been probed yet.
    return kind == MediaKindAudio ? QStringLiteral(".m4a") : QStringLiteral(".mp4");
}

QString QueueEntry::failureWords() const
{
    return texts::FailureText(failure, failurePath, failureDetail, [](const char *context, const char *source) {
        return QCoreApplication::translate(context, source);
    });
}

void QueueEntry::fail(JobFailure code, const QString &path, const QString &detail, const QString &log,
                      const QString &status)
{
    // Set here because failureWords() reads them, and again at the end because failWith() clears
    // them. As it clears them before the second copy, path and detail must not refer to this
    // entry's own fields.
    failure = code;
    failurePath = path;
    failureDetail = detail;
    const QString words = failureWords();
    // A file that holds nothing to convert shows the status text, as the
    // single-file notice does; the details say why.
    if (status == QString::fromUtf8(kStatusUnrecognised))
        failWith(QueueModel::statusText(kStatusUnrecognised),
                 log.isEmpty() ? words : words + QStringLiteral("\n\n") + log, status);
    else
        failWith(words, log, status);
    failure = code;
    failurePath = path;
    failureDetail = detail;
}

void QueueEntry::failWith(const QString &words, const QString &more, const QString &statusText)
{
    // This is the form for a failure with a text but no code. With the code cleared, save() stores
    // the reason text instead, and restore() shows it untranslated.
    failure = JobFailure::None;
    failurePath.clear();
    failureDetail.clear();
    state = State::Failed;
    reason = words;
    details = more.isEmpty() ? words : words + QStringLiteral("\n\n") + more;
    // Without a status text the entry's kind decides: audio gets the m4a failure, anything else
    // the mp4 one.
    status = !statusText.isEmpty()    ? statusText
             : kind == MediaKindAudio ? QString::fromUtf8(kStatusM4aFailed)
                                      : QString::fromUtf8(kStatusMp4Failed);
}

QString QueueSummary::text() const
{
    QString words = QCoreApplication::translate("CVelmoraDlg", "%n 个文件：", nullptr, total) +
                    QCoreApplication::translate("CVelmoraDlg", "%1 个完成，%2 个失败").arg(converted).arg(failed);
    if (stopped > 0)
        words += QCoreApplication::translate("CVelmoraDlg", "，%1 个已取消").arg(stopped);
    return words;
}

QueueModel::QueueModel(QObject *parent)
    : QAbstractTableModel(parent)
{
}

QueueModel::~QueueModel() = default;

QString QueueModel::statusText(const std::string &status)
{
    // The table holds source texts that are merely marked for translation. They are translated at
    // each call, so a static table doesn't tie them to the language of the first one.
    static const struct {
        const char *status;
        const char *text;
    } kTexts[] = {
        {kStatusMp4Done, QT_TRANSLATE_NOOP("CVelmoraDlg", "生成mp4文件成功")},
        {kStatusMp4Failed, QT_TRANSLATE_NOOP("CVelmoraDlg", "生成mp4文件失败")},
        {kStatusM4aDone, QT_TRANSLATE_NOOP("CVelmoraDlg", "生成m4a文件成功")},
        {kStatusM4aFailed, QT_TRANSLATE_NOOP("CVelmoraDlg", "生成m4a文件失败")},
        {kStatusUnrecognised, QT_TRANSLATE_NOOP("CVelmoraDlg", "输入文件无法识别")},
    };
    for (const auto &entry : kTexts)
        if (status == entry.status)
            return QCoreApplication::translate("CVelmoraDlg", entry.text);
    // A status outside the table is shown as it came.
    return QString::fromStdString(status);
}

QueueEntry *QueueModel::entry(quint64 id)
{
    // The pointer leads into m_entries and may dangle once an entry is added, removed or moved.
    // Keep the id and look it up again.
    const int index = indexOf(id);
    return index < 0 ? nullptr : &m_entries[size_t(index)];
}

const QueueEntry *QueueModel::entry(quint64 id) const
{
    const int index = indexOf(id);
    return index < 0 ? nullptr : &m_entries[size_t(index)];
}

int QueueModel::indexOf(quint64 id) const
{
    if (id == 0)
        return -1;
    for (size_t i = 0; i < m_entries.size(); ++i)
        if (m_entries[i].id == id)
            return int(i);
    return -1;
}

QList<quint64> QueueModel::addFiles(const QStringList &files, quint64 run, bool freshAfterFinishedAlone)
{
    // Each file once: the same path, or another name of the same file.
    QSet<QString> known;
    auto remember = [&known](const QFileInfo &info) {
        known.insert(info.absoluteFilePath());
        // Empty for a file that does not exist. Storing it would make missing files look like one
        // and the same.
        const QString canonical = info.canonicalFilePath();
        if (!canonical.isEmpty())
            known.insert(canonical);
    };
    auto isKnown = [&known](const QFileInfo &info) {
        const QString canonical = info.canonicalFilePath();
        return known.contains(info.absoluteFilePath()) || (!canonical.isEmpty() && known.contains(canonical));
    };
    // A list holding one finished entry can give way to new files. Several files remove it at
    // once. A single file leaves it in place and notes its id in `replaces`. In both cases its
    // path is not remembered below, so the same file can be added again; otherwise it would be
    // skipped as known.
    quint64 finishedAlone = 0;
    if (freshAfterFinishedAlone && m_entries.size() == 1 && m_entries.front().finished())
        finishedAlone = m_entries.front().id;
    if (finishedAlone && files.size() > 1) {
        removeRow(0);
        finishedAlone = 0;
    }
    if (!finishedAlone)
        for (const QueueEntry &e : m_entries)
            remember(QFileInfo(e.path));
    QList<quint64> added;
    for (const QString &file : files) {
        const QFileInfo info(file);
        if (isKnown(info))
            continue;
        remember(info);
        QueueEntry e;
        e.id = m_nextId++;
        e.path = info.absoluteFilePath();
        e.baseName = info.completeBaseName();
        // At least 1, so that an empty file still has weight in runProgress().
        e.bytes = std::max<qint64>(info.size(), 1);
        // Tells whether the file was handed over by itself, not whether the queue was empty.
        e.alone = files.size() == 1;
        e.replaces = finishedAlone;
        e.run = run;
        beginInsertRows({}, size(), size());
        m_entries.push_back(e);
        endInsertRows();
        added << e.id;
    }
    return added;
}

void QueueModel::removeRow(int row)
{
    // Views adjust their selection and indexes between these two calls, so the erase has to sit
    // between them. The row must exist; callers check it.
    beginRemoveRows({}, row, row);
    m_entries.erase(m_entries.begin() + row);
    endRemoveRows();
}

bool QueueModel::remove(const QList<quint64> &ids, quint64 keep)
{
    bool removed = false;
    for (quint64 id : ids) {
        // Looked up for each id, because every removal shifts the rows behind it. Unknown ids are
        // skipped, and so is `keep`, even when it is among the ids.
        const int row = indexOf(id);
        if (row < 0 || id == keep)
            continue;
        removeRow(row);
        removed = true;
    }
    return removed;
}

bool QueueModel::move(const QList<quint64> &ids, int row)
{
    // The moved entries keep their order among themselves and go before the
    // entry that stood at `row`.
    const quint64 before = row >= 0 && row < size() ? m_entries[size_t(row)].id : 0;
    QList<quint64> moving;
    // Collected in list order, whatever the order of the ids. With A B C D, moving D and A to row
    // 2 gives B A C D after the first step and B A D C after the second.
    for (const QueueEntry &e : m_entries)
        if (ids.contains(e.id) && e.id != before)
            moving << e.id;
    bool moved = false;
    for (quint64 id : moving) {
        // Both positions are looked up anew, as the step before may have shifted them. Without a
        // target, size() means behind the last row.
        const int from = indexOf(id);
        const int at = before ? indexOf(before) : size();
        // Already in its place: right before the target, behind the ones
        // moved before it.
        if (from + 1 == at)
            continue;
        // Qt counts the destination before the row is taken out, the insert below after it: moving
        // row 0 before row 2 passes 2 here but inserts at 1. Qt refuses a move to the row's own
        // place, hence the check above.
        beginMoveRows({}, from, from, {}, at);
        QueueEntry e = std::move(m_entries[size_t(from)]);
        m_entries.erase(m_entries.begin() + from);
        m_entries.insert(m_entries.begin() + (from < at ? at - 1 : at), std::move(e));
        endMoveRows();
        moved = true;
    }
    return moved;
}

void QueueModel::entryChanged(quint64 id)
{
    const int row = indexOf(id);
    if (row >= 0)
        emit dataChanged(index(row, 0), index(row, ColumnCount - 1));
}

void QueueModel::allChanged()
{
    // An empty queue has no last row to make an index from.
    if (!m_entries.empty())
        emit dataChanged(index(0, 0), index(size() - 1, ColumnCount - 1));
}

void QueueModel::setProgress(quint64 id, int percent)
{
    // There is one progress value for the whole model. stateText() shows 0% for a converting entry
    // with another id.
    m_progressId = id;
    m_progress = percent;
    const int row = indexOf(id);
    // Names a single cell and role, so that frequent progress steps don't refresh the whole row.
    if (row >= 0)
        emit dataChanged(index(row, StateColumn), index(row, StateColumn), {Qt::DisplayRole});
}

bool QueueModel::anyConvertible() const
{
    // An entry still being probed counts, as it may turn out to be convertible.
    return std::any_of(m_entries.begin(), m_entries.end(),
                       [](const QueueEntry &e) { return e.accepted() || e.state == QueueEntry::State::Probing; });
}

bool QueueModel::anyDone() const
{
    return std::any_of(m_entries.begin(), m_entries.end(),
                       [](const QueueEntry &e) { return e.state == QueueEntry::State::Done; });
}

int QueueModel::pendingCount() const
{
    return int(std::count_if(m_entries.begin(), m_entries.end(), [](const QueueEntry &e) { return e.pending(); }));
}

int QueueModel::unfinishedCount() const
{
    return int(std::count_if(m_entries.begin(), m_entries.end(), [](const QueueEntry &e) { return e.unfinished(); }));
}

int QueueModel::runSize(quint64 run) const
{
    return int(std::count_if(m_entries.begin(), m_entries.end(), [run](const QueueEntry &e) { return e.run == run; }));
}

int QueueModel::runFinishedCount(quint64 run) const
{
    return int(std::count_if(m_entries.begin(), m_entries.end(),
                             [run](const QueueEntry &e) { return e.run == run && e.finished(); }));
}

int QueueModel::runProgress(quint64 run, quint64 current, qint64 position, qint64 highest, int scale) const
{
    // Guards the division below against a total of zero.
    highest = std::max<qint64>(highest, 1);
    qint64 all = 0, done = 0;
    for (const QueueEntry &e : m_entries) {
        if (e.run != run)
            continue;
        // Files weigh by size. With 300 bytes finished, a current file of 100 bytes at position 50
        // of 100 and a scale of 1000, done is 350 of 400 and the result 875. A run without entries
        // gives 0.
        all += e.bytes;
        if (e.finished())
            done += e.bytes;
        else if (e.id == current)
            done += e.bytes * position / highest;
    }
    return all > 0 ? int(done * scale / all) : 0;
}

QueueSummary QueueModel::summary(quint64 run) const
{
    QueueSummary s;
    for (const QueueEntry &e : m_entries) {
        if (e.run != run)
            continue;
        // Counts entries that are still to do as well, so the total can exceed converted, failed
        // and stopped together.
        ++s.total;
        if (e.state == QueueEntry::State::Done)
            ++s.converted;
        else if (e.state == QueueEntry::State::Failed)
            ++s.failed,
                s.failures << QCoreApplication::translate("CVelmoraDlg", "%1：%2").arg(fileName(e.path), e.reason);
        else if (e.state == QueueEntry::State::Stopped)
            ++s.stopped;
        else
            continue;
        // The last ended entry in list order, which need not be the one that ended last. Entries
        // still to do have left through the `continue` above.
        s.last = e.id;
    }
    return s;
}

// ---------------------------------------------------------------------------
// The queue between sessions
// ---------------------------------------------------------------------------

void QueueModel::save(QSettings &settings) const
{
    // Old keys have to go first. An index that held a failure code and now holds a plain reason
    // would keep the old code, and restore() would prefer it.
    settings.remove(QLatin1String(kQueueKey));
    settings.beginWriteArray(QLatin1String(kQueueKey), size());
    for (int i = 0; i < size(); ++i) {
        const QueueEntry &e = at(i);
        settings.setArrayIndex(i);
        settings.setValue(QStringLiteral("path"), e.path);
        settings.setValue(QStringLiteral("baseName"), e.baseName);
        // What was under way when the window closed is still to do.
        QueueEntry::State state = e.state;
        if (state == QueueEntry::State::Converting || state == QueueEntry::State::Probing)
            state = QueueEntry::State::Waiting;
        settings.setValue(QStringLiteral("state"), QString::fromLatin1(stateName(state)));
        settings.setValue(QStringLiteral("kind"), e.kind);
        settings.setValue(QStringLiteral("result"), e.resultPath);
        // A failure keeps its code, so that it shows in the language of the
        // window that opens it; a text only where there is no code.
        if (e.failure != JobFailure::None) {
            settings.setValue(QStringLiteral("failure"), QString::fromLatin1(JobFailureToken(e.failure)));
            settings.setValue(QStringLiteral("failurePath"), e.failurePath);
            settings.setValue(QStringLiteral("failureDetail"), e.failureDetail);
        } else {
            settings.setValue(QStringLiteral("reason"), e.reason);
        }
        settings.setValue(QStringLiteral("status"), e.status);
    }
    settings.endArray();
}

QList<quint64> QueueModel::restore(QSettings &settings)
{
    // A reset makes views drop the indexes they hold, since the whole content is replaced. The
    // returned ids are for the caller to probe; nothing here starts that.
    beginResetModel();
    m_entries.clear();
    QList<quint64> toProbe;
    const int count = settings.beginReadArray(QLatin1String(kQueueKey));
    for (int i = 0; i < count; ++i) {
        settings.setArrayIndex(i);
        QueueEntry e;
        e.path = settings.value(QStringLiteral("path")).toString();
        if (e.path.isEmpty())
            continue;
        // Ids are not saved: a restored entry gets a new one from the same counter as added files.
        e.id = m_nextId++;
        e.baseName = settings.value(QStringLiteral("baseName")).toString();
        // The name comes from a settings file and is checked again. If it doesn't pass, the
        // input's own name without its last extension takes its place.
        if (!IsValidBaseName(QFile::encodeName(e.baseName).toStdString()))
            e.baseName = QFileInfo(e.path).completeBaseName();
        // Measured again, as the size is not saved; a missing file gives 0 and counts as 1.
        e.bytes = std::max<qint64>(QFileInfo(e.path).size(), 1);
        const QString state = settings.value(QStringLiteral("state")).toString();
        e.kind = settings.value(QStringLiteral("kind"), int(MediaKindUnreadable)).toInt();
        e.resultPath = settings.value(QStringLiteral("result")).toString();
        e.reason = settings.value(QStringLiteral("reason")).toString();
        // The fuller details are not saved, so the reason stands in for them. Where a failure code
        // was saved, fail() below rebuilds both.
        e.details = e.reason;
        e.status = settings.value(QStringLiteral("status")).toString();
        // Queues saved before failures had codes hold a text: shown as it is.
        JobFailure failure = JobFailure::None;
        if (ParseJobFailureToken(settings.value(QStringLiteral("failure")).toString().toStdString(), &failure))
            e.fail(failure, settings.value(QStringLiteral("failurePath")).toString(),
                   settings.value(QStringLiteral("failureDetail")).toString(), {}, e.status);
        // Has to follow fail(), which sets the state to Failed itself. "waiting", an unknown name
        // and "done" without a result path end up as Probing. An entry that was converting when
        // saved comes back this way too, as save() wrote it as "waiting".
        if (state == QLatin1String("done") && !e.resultPath.isEmpty())
            e.state = QueueEntry::State::Done;
        else if (state == QLatin1String("failed"))
            e.state = QueueEntry::State::Failed;
        else if (state == QLatin1String("stopped"))
            e.state = QueueEntry::State::Stopped;
        else
            e.state = QueueEntry::State::Probing;
        // What is still to do is looked at again: the file may have changed.
        if (e.state == QueueEntry::State::Probing) {
            e.kind = MediaKindUnreadable;
            toProbe << e.id;
        }
        m_entries.push_back(e);
    }
    settings.endArray();
    endResetModel();
    return toProbe;
}

std::unique_ptr<QLockFile> QueueModel::claimSavedQueue(const QSettings &settings)
{
    const QString folder = QFileInfo(settings.fileName()).absolutePath();
    // A lock file can't be created in a folder that doesn't exist yet.
    QDir().mkpath(folder);
    auto lock = std::make_unique<QLockFile>(folder + QStringLiteral("/queue.lock"));
    // Doesn't wait: null means that the lock is held elsewhere or that the file could not be made.
    // The claim lasts as long as the returned object, whose destructor releases it, so the caller
    // has to keep it.
    if (!lock->tryLock(0))
        return nullptr;
    return lock;
}

// ---------------------------------------------------------------------------
// The model's rows
// ---------------------------------------------------------------------------

int QueueModel::rowCount(const QModelIndex &parent) const
{
    // A valid parent is a cell, and cells have no children; the table is flat.
    return parent.isValid() ? 0 : size();
}

int QueueModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : ColumnCount;
}

QString QueueModel::stateText(const QueueEntry &e) const
{
    switch (e.state) {
    case QueueEntry::State::Probing:
        return QCoreApplication::translate("CVelmoraDlg", "正在检查");
    case QueueEntry::State::Waiting:
        return QCoreApplication::translate("CVelmoraDlg", "等待");
    case QueueEntry::State::Converting:
        return QCoreApplication::translate("CVelmoraDlg", "正在转换 %1%").arg(e.id == m_progressId ? m_progress : 0);
    case QueueEntry::State::Done:
        return QCoreApplication::translate("CVelmoraDlg", "完成");
    case QueueEntry::State::Failed:
        return QCoreApplication::translate("CVelmoraDlg", "失败：%1").arg(e.reason);
    case QueueEntry::State::Stopped:
        return QCoreApplication::translate("CVelmoraDlg", "已取消");
    }
    return {};
}

QVariant QueueModel::data(const QModelIndex &index, int role) const
{
    // Turns away indexes out of range or of another model before at() uses the row.
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const QueueEntry &e = at(index.row());
    const bool done = e.state == QueueEntry::State::Done;
    switch (role) {
    case IdRole:
        return e.id;
    case StateRole:
        return int(e.state);
    case FailedRole:
        return e.state == QueueEntry::State::Failed;
    case Qt::DisplayRole:
    case Qt::ToolTipRole:
        break;
    default:
        return {};
    }
    const bool tip = role == Qt::ToolTipRole;
    switch (index.column()) {
    case NameColumn:
        return tip ? e.path : fileName(e.path);
    case ResultColumn:
        if (done)
            return tip ? e.resultPath : fileName(e.resultPath);
        // Before the conversion an accepted entry shows the name it is to get, such as "clip.mp4"
        // for base name "clip". A finished one shows the name from its actual result path.
        return e.accepted() ? e.baseName + e.extension() : QString();
    case StateColumn: {
        // A long reason is elided in the row; the tooltip holds it whole.
        const QString text = stateText(e);
        // Without a log the details equal the reason, which the text holds already, so they are
        // not repeated.
        if (tip && e.state == QueueEntry::State::Failed && e.details != e.reason)
            return text + QLatin1Char('\n') + e.details;
        return text;
    }
    default:
        return {};
    }
}

QVariant QueueModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return {};
    switch (section) {
    case NameColumn:
        return QCoreApplication::translate("CVelmoraDlg", "文件");
    case ResultColumn:
        return QCoreApplication::translate("CVelmoraDlg", "结果");
    case StateColumn:
        return QCoreApplication::translate("CVelmoraDlg", "状态");
    default:
        return QString();
    }
}

Qt::ItemFlags QueueModel::flags(const QModelIndex &index) const
{
    // Drops are accepted between rows, which Qt asks about with an invalid index, and not onto a
    // row.
    if (!index.isValid())
        return Qt::ItemIsDropEnabled;
    return Qt::ItemIsSelectable | Qt::ItemIsEnabled | Qt::ItemIsDragEnabled;
}

Qt::DropActions QueueModel::supportedDragActions() const
{
    return Qt::MoveAction;
}

Qt::DropActions QueueModel::supportedDropActions() const
{
    return Qt::MoveAction;
}

QStringList QueueModel::mimeTypes() const
{
    return {QString::fromLatin1(kMimeType)};
}

QMimeData *QueueModel::mimeData(const QModelIndexList &indexes) const
{
    QList<quint64> seen;
    QByteArray ids;
    // A view passes one index per selected cell, so a row turns up several times; its id is
    // written once. Entries 3 and 5 become "3 5", which dropMimeData() splits again.
    for (const QModelIndex &index : indexes) {
        const quint64 id = index.data(IdRole).toULongLong();
        if (!index.isValid() || seen.contains(id))
            continue;
        seen << id;
        ids += QByteArray::number(id) + ' ';
    }
    auto *data = new QMimeData;
    data->setData(QString::fromLatin1(kMimeType), ids.trimmed());
    return data;
}

bool QueueModel::dropMimeData(const QMimeData *data, Qt::DropAction, int row, int, const QModelIndex &)
{
    if (!data || !data->hasFormat(QString::fromLatin1(kMimeType)))
        return false;
    QList<quint64> ids;
    for (const QByteArray &id : data->data(QString::fromLatin1(kMimeType)).split(' '))
        if (!id.isEmpty())
            ids << id.toULongLong();
    // The drop action and the parent play no part: the ids are moved within this model. A row of
    // -1 appends. The result is true even if the entries stood in their place already.
    move(ids, row);
    return true;
}
