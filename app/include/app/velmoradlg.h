// The main dialog: a queue of inputs (picked, dropped or named on the
// command line), the output folder and the picture size, Start and Stop, and
// the progress of the running job. One input looks like a single conversion:
// its path and its result's path in the two fields, a notice at the end.
// Several show their list, which the user shapes (remove, reorder, clear
// what is done) also while a job runs; a batch ends with a summary.
#pragma once

#include <memory>
#include <optional>

#include <QDialog>
#include <QPointer>
#include <QString>
#include <QStringList>

#include "app/probequeue.h"
#include "app/queuemodel.h"
#include "app/queuerun.h"
#include "app/shellservices.h"
#include "job/job.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QMenuBar;
class QMessageBox;
class QProgressBar;
class QPushButton;
class QSettings;
class DialogProgressTarget;
class DialogUnits;
class QueueList;

// How the conversions of one Start ended, for whoever tells the desktop.
struct ConversionOutcome {
    QString summary;      // the single job's status text, or the batch's summary
    QString detail;       // the result's file name or why the job failed; the batch's failures
    bool stopped = false; // a stop (Stop, closing the window, a signal) ended it
};

class CVelmoraDlg : public QDialog {
    Q_OBJECT

public:
    // `shell` answers pickers and questions; it must outlive the dialog.
    // `settings` keeps the last input and output folders, the picture size
    // and the queue between runs (nothing is kept without it); it must
    // outlive the dialog too. The queue is kept in `settings` only by the
    // window that owns it (one per session: QueueStore::Kept); another
    // window keeps the folders and the size but neither reads nor writes it.
    enum class QueueStore { Kept, NotKept };
    explicit CVelmoraDlg(IShellServices &shell, QSettings *settings = nullptr, QueueStore store = QueueStore::Kept,
                         QWidget *parent = nullptr);
    // Stops a running job and waits for it; keeps the queue.
    ~CVelmoraDlg() override;

    // A Start is under way: a job runs, or the next one is about to start.
    bool jobRunning() const { return m_runner->running(); }
    // Files handed to the probe whose verdict has not arrived yet.
    bool probing() const { return m_probes.outstanding() > 0; }
    // The parameters of the job started last.
    const JobParams &jobParams() const { return m_runner->jobParams(); }

    // What a pick, a drop or the command line hands over: files and folders
    // (searched for media files) join the queue, each file once. Also while
    // a job runs: the running batch takes them up.
    void openPaths(const QStringList &paths);
    // What the command line or a later launch hands over. A window that is
    // not converting starts a fresh queue with them; rows that are still to
    // do stay only when the user asks for it. While a Start runs they join
    // it, as openPaths() does.
    void openHandedPaths(const QStringList &paths);

    // Replaces the probe of the files added to the queue (tests slow it down).
    void setProbeFunction(ProbeQueue::ProbeFunction probe);

    // The job's status texts in the language shown; other texts unchanged.
    static QString statusText(const std::string &status) { return QueueModel::statusText(status); }
    // "NAME already exists. Replace it?" in the language shown.
    static QString replaceQuestion(const QString &fileName);
    // The short help F1 and the Help entry show, in the language shown.
    static QString helpText();

signals:
    // A Start begins converting.
    void runStarted();
    // One input's job starts, writing `target`.
    void jobStarted(const QString &input, const QString &target);
    // One input's job ended: its result is `result`; or it failed for
    // `reason` (shown as is); or it was stopped.
    void jobSucceeded(const QString &input, const QString &result);
    void jobFailed(const QString &input, const QString &reason);
    void jobStopped(const QString &input);
    // A Start has run to its end (every input it took up is done, failed or
    // stopped), before its notice is shown. `summary` is the text the
    // window shows for it.
    void runFinished(int converted, int failed, int stopped, const QString &summary);
    // The same moment, worded for a notification.
    void conversionEnded(const ConversionOutcome &outcome);

public slots:
    // Closing while a job runs asks first (the question closes itself when
    // the work ends); stopping waits for the job, which removes its
    // temporary files.
    void reject() override;

protected:
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dropEvent(QDropEvent *event) override;

private slots:
    void onPickFile();
    void onPickFolder();
    void onStartOrStop();
    void onHelp();
    void onAbout();
    void onProbed(quint64 id, int kind, int failure, const QString &detail);
    void removeSelected();
    void clearFinished();

private:
    using State = QueueEntry::State;

    QueueEntry *entry(quint64 id) { return m_queue->entry(id); }
    void addFiles(const QStringList &files);
    void removeEntries(const QList<quint64> &ids);
    // After rows came, went or moved (the view follows the model), or after
    // one entry changed (its row is drawn anew): the window's state, and the
    // queue is saved soon.
    void queueChanged();
    void entryChanged(quint64 id);
    void scheduleSave();

    // Start is on when a folder is chosen and an input can be converted.
    bool canStart() const;
    // Why Start is off (what is missing); empty when it can start.
    QString startHint() const;
    // Disables what must not change while a job runs; Start becomes Stop.
    // The constructor's steps: the path fields and their buttons, the size
    // choice (its label returned), the queue with the bar and the status
    // line, then the layout with its labels and the menu (returned).
    void createFields(const DialogUnits &du);
    QLabel *createSizeChoice();
    void createQueue(const DialogUnits &du);
    QMenuBar *layOut(const DialogUnits &du, QLabel *sizeLabel);
    void setInteractionEnabled(bool enabled);
    void showPaths();

    // The answer for one existing target: asks (or uses the answer given for
    // all) and renames through the rename dialog. Returns the base name to
    // write with whether to replace, or nothing when the input is skipped.
    using Target = QueueRun::Target;
    std::optional<Target> chooseTarget(const QString &baseName, const QString &extension, bool offerApplyToAll);
    // Asks for names until one is usable; nothing when the user cancels.
    std::optional<QString> askForNewName(const QString &suggestion);

    // The run (a QueueRun) is shown: its signals, and its end with the
    // summary, the status line and the notice.
    void connectRun();
    void onRunFinished(const QueueSummary &run);
    void showRunProgress(int position, int highest);
    // The line under the list: where a batch is, its summary, a failure's
    // reason (in the failure colour). Empty: hidden.
    void showStatus(const QString &text, bool failure = false);
    void closeStopQuestion();
    // The question after a conversion; "Open Folder" shows `file` selected
    // in the output folder (the folder alone when `file` is empty).
    void offerFolder(const QString &text, const QString &file);
    void showDetails(const QueueEntry &entry);

    void rememberFolder(const char *key, const QString &folder);
    void saveQueue();

    IShellServices &m_shell;
    QSettings *const m_settings;
    const bool m_keepsQueue;

    QLineEdit *m_inputEdit = nullptr;
    QLineEdit *m_outputEdit = nullptr;
    QPushButton *m_pickFileButton = nullptr;
    QPushButton *m_pickFolderButton = nullptr;
    QComboBox *m_sizeBox = nullptr;
    QPushButton *m_startButton = nullptr;
    QProgressBar *m_progressBar = nullptr;
    QueueList *m_queueList = nullptr;
    QLabel *m_statusLabel = nullptr;
    QPushButton *m_clearButton = nullptr;
    QPointer<QMessageBox> m_stopQuestion;
    std::unique_ptr<DialogProgressTarget> m_progressTarget;

    QString m_dialogFolder;
    bool m_folderChosen = false;
    bool m_folderAsked = false; // the user answered the folder picker: no folder is chosen for them
    QString m_lastInputFolder;

    QueueModel *m_queue = nullptr;
    ProbeQueue m_probes;

    std::unique_ptr<QueueRun> m_runner; // before the queue goes, its run has gone
    int m_lastPosition = 0; // the running job's last progress
    int m_lastHighest = 1;
    std::optional<ReplaceAnswer> m_answerForAll;

    bool m_saveScheduled = false;
};
