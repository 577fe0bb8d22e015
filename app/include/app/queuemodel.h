// The dialog's queue as a model of its own, over Qt Core alone: the inputs
// in the order the user gives them, each with its state and, for a failure,
// the job's failure code (worded through the catalogue in the language
// shown), the summary of a Start, and the queue kept between sessions. The
// dialog shows it through a view; tests drive it without widgets.
#pragma once

#include <memory>
#include <vector>

#include <QAbstractTableModel>
#include <QList>
#include <QMetaType>
#include <QString>
#include <QStringList>

#include "job/failure.h"
#include "job/probe.h"

class QLockFile;
class QSettings;

// One input of the queue.
struct QueueEntry {
    // Done, Failed and Stopped are the finished states, in this order last.
    enum class State {
        Probing,    // its kind is not known yet
        Waiting,    // ready to convert
        Converting, // its job runs
        Done,       // converted
        Failed,     // refused or failed; `reason` says why
        Stopped,    // stopped, or skipped at the replace question
    };
    quint64 id = 0;
    QString path;
    State state = State::Probing;
    int kind = MediaKindUnreadable;        // the probe's verdict once known
    QString baseName;                      // the result's name without extension
    QString resultPath;                    // the written file (Done only)
    QString status;                        // the job's status text (UTF-8 as the job gives it)
    QString reason;                        // shown for a failure
    QString details;                       // "Show details": the reason and the job's log
    JobFailure failure = JobFailure::None; // a failure's code, worded in the language shown
    QString failurePath, failureDetail;    // what it concerns, the system's or the libraries' words
    qint64 bytes = 1;                      // its size, which weighs it in the batch's remaining time
    quint64 run = 0;                       // the Start that took it up last
    bool alone = false;                    // added on its own: a refusal is a notice, not a row
    quint64 replaces = 0;                  // the finished input it takes the place of once accepted

    bool accepted() const { return kind == MediaKindAudio || kind == MediaKindVideo; }
    bool finished() const { return state >= State::Done; }
    // Still to convert: waiting or not probed yet.
    bool pending() const { return state == State::Probing || state == State::Waiting; }
    // What a Start converts (again): pending, or failed or stopped though it
    // can be converted.
    bool unfinished() const { return pending() || ((state == State::Failed || state == State::Stopped) && accepted()); }
    // The result's extension for the kind.
    QString extension() const;
    // A failure by its code: the row shows its words (the status text for a
    // file that holds nothing to convert), the details its words and `log`.
    void fail(JobFailure code, const QString &path, const QString &detail, const QString &log = {},
              const QString &status = {});
    // A failure by its words alone (no code); the status defaults to the
    // kind's failure status.
    void failWith(const QString &reason, const QString &details = {}, const QString &status = {});
    // The words of the failure code in the language shown.
    QString failureWords() const;
};

// How the inputs a Start took up stand.
struct QueueSummary {
    int total = 0; // every input of the run, finished or not
    int converted = 0, failed = 0, stopped = 0;
    QStringList failures; // "NAME：REASON" of each failure, in the queue's order
    quint64 last = 0;     // the finished input last in the queue's order
    int finished() const { return converted + failed + stopped; }
    // "N files: C converted, F failed[, S stopped]" in the language shown.
    QString text() const;
};

Q_DECLARE_METATYPE(QueueSummary)

class QueueModel : public QAbstractTableModel {
    Q_OBJECT

public:
    enum Column { NameColumn, ResultColumn, StateColumn, ActionColumn, ColumnCount };
    enum Role {
        IdRole = Qt::UserRole, // the entry's id (quint64), any column
        StateRole,             // its State as an int
        FailedRole,            // true on a failed row: shown in the failure colour
    };
    // The entries' ids a drag inside the view carries, separated by spaces.
    static const char *const kMimeType;

    explicit QueueModel(QObject *parent = nullptr);
    ~QueueModel() override;

    // The job's status texts in the language shown; other texts unchanged.
    static QString statusText(const std::string &status);

    int size() const { return int(m_entries.size()); }
    bool empty() const { return m_entries.empty(); }
    const std::vector<QueueEntry> &entries() const { return m_entries; }
    const QueueEntry &at(int row) const { return m_entries[size_t(row)]; }
    // The entry with the id, or nullptr when it is gone. A change made
    // through the pointer is shown after entryChanged().
    QueueEntry *entry(quint64 id);
    const QueueEntry *entry(quint64 id) const;
    int indexOf(quint64 id) const;

    // Adds the files that are not in the queue yet (the same path or another
    // name of the same file), in order; they join the Start `run` (0: none).
    // With `freshAfterFinishedAlone`, a lone finished input is history: it
    // goes when more than one file comes, and a lone file takes its place
    // once it is accepted (QueueEntry::replaces). Returns the added ids.
    QList<quint64> addFiles(const QStringList &files, quint64 run, bool freshAfterFinishedAlone);
    // Removes the entries (not `keep`, the one being converted); rows go
    // through the model's remove signals. True when any went.
    bool remove(const QList<quint64> &ids, quint64 keep = 0);
    // Moves the entries, in their order among themselves, before the entry
    // at `row` (the row count or -1: to the end). True when any moved.
    bool move(const QList<quint64> &ids, int row);
    // Tells the view that the entry changed; every entry.
    void entryChanged(quint64 id);
    void allChanged();
    // The converting entry's row reads "converting N%".
    void setProgress(quint64 id, int percent);

    // Entries a Start could convert: accepted, or not probed yet.
    bool anyConvertible() const;
    bool anyDone() const;
    int pendingCount() const;
    int unfinishedCount() const;
    // The Start `run`: its size, its finished inputs, and how far it is
    // (out of `scale`) with `current` at `position` of `highest`, each input
    // weighed by its size.
    int runSize(quint64 run) const;
    int runFinishedCount(quint64 run) const;
    int runProgress(quint64 run, quint64 current, qint64 position, qint64 highest, int scale) const;
    QueueSummary summary(quint64 run) const;

    // The queue kept between sessions. What was under way is saved as
    // waiting; a failure keeps its code (rows saved before failures had
    // codes hold a text, shown as it is). restore() replaces the queue and
    // returns the ids to probe again (the files may have changed).
    void save(QSettings &settings) const;
    QList<quint64> restore(QSettings &settings);
    // The saved queue has one writer: the window that holds this lock (a
    // file beside the settings). Null when another process holds it.
    static std::unique_ptr<QLockFile> claimSavedQueue(const QSettings &settings);

    // QAbstractItemModel
    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;
    Qt::DropActions supportedDragActions() const override;
    Qt::DropActions supportedDropActions() const override;
    QStringList mimeTypes() const override;
    QMimeData *mimeData(const QModelIndexList &indexes) const override;
    // A drop of the view's own rows moves them before `row` (-1: to the end).
    bool dropMimeData(const QMimeData *data, Qt::DropAction action, int row, int column,
                      const QModelIndex &parent) override;

private:
    QString stateText(const QueueEntry &e) const;
    void removeRow(int row);

    std::vector<QueueEntry> m_entries;
    quint64 m_nextId = 1;
    quint64 m_progressId = 0;
    int m_progress = 0;
};
