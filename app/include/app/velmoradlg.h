// The main dialog: pick the input file (or drop several files or folders for
// a queue) and the output folder, see the output path, start or stop the
// conversion and watch its progress. When a single job ends, a notice tells
// the result and offers to open the output folder; a queue shows each
// input's state in a list.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include <QDialog>
#include <QString>
#include <QStringList>

#include "app/shellservices.h"
#include "job/job.h"

class QLineEdit;
class QProgressBar;
class QPushButton;
class QSettings;
class QTreeWidget;
class DialogProgressTarget;

// `folder` joined with `fileName` by the platform's rules; an empty file
// name leaves the folder with a trailing separator. The dialog shows
// exactly the path the job writes.
QString joinOutputPath(const QString &folder, const QString &fileName);

// How the conversions of one Start ended, for whoever tells the desktop.
struct ConversionOutcome {
    QString summary;      // the single job's status text, or the queue's count of results
    QString detail;       // the result's file name, or why the job failed
    bool stopped = false; // a stop (Stop, closing the window, a signal) ended it
};

class CVelmoraDlg : public QDialog {
    Q_OBJECT

public:
    // `shell` answers pickers and questions; it must outlive the dialog.
    // `settings` keeps the last input and output folders between runs (none
    // are kept without it); it must outlive the dialog too.
    explicit CVelmoraDlg(IShellServices &shell, QSettings *settings = nullptr, QWidget *parent = nullptr);
    // Stops a running job and waits for it.
    ~CVelmoraDlg() override;

    bool jobRunning() const { return m_convertThread != nullptr; }
    // The parameters of the job started last.
    const JobParams &jobParams() const { return m_jobParams; }

    // What a drop or the command line hands over: one file is picked as the
    // Open button picks it; several files, or folders (searched for media
    // files), become the queue. Ignored while a job runs.
    void openPaths(const QStringList &paths);

    // The job's status texts in the language shown; other texts unchanged.
    static QString statusText(const std::string &status);
    // "NAME already exists. Replace it?" in the language shown.
    static QString replaceQuestion(const QString &fileName);

signals:
    // A job began converting (each input of a queue).
    void conversionStarted();
    // The last job of a Start ended (done, failed or stopped), before any
    // notice is shown.
    void conversionEnded(const ConversionOutcome &outcome);
    // A Start has run to its end: the single job's notice has been answered,
    // or the last input of the queue is done (also after a stop or a close).
    void jobFinished();

public slots:
    // Closing while a job runs asks first; stopping waits for the job, which
    // removes its temporary files.
    void reject() override;

protected:
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dropEvent(QDropEvent *event) override;

private slots:
    void onPickFile();
    void onPickFolder();
    void onStartOrStop();
    void onAbout();

private:
    // One input of a queue.
    struct QueueEntry {
        enum class State { Waiting, Converting, Done, Failed, Stopped };
        QString path;
        State state = State::Waiting;
        QString detail; // the reason of a failure
    };

    void pickInputFile(const QString &path);
    void setQueue(const QStringList &files);
    void clearQueue();
    bool queueMode() const { return !m_queue.empty(); }

    // A file accepted (or a queue) and a folder chosen.
    bool picksComplete() const;
    // Disables the pickers while a job runs; Start becomes Stop.
    void setInteractionEnabled(bool enabled);
    void showOutputPath();
    QString outputPath() const;

    // The answer for one existing target: asks (or uses the answer given for
    // all) and renames through the rename dialog. Returns the base name to
    // write with whether to replace, or nothing when the input is skipped.
    struct Target {
        QString baseName;
        bool replace = false;
    };
    std::optional<Target> chooseTarget(const QString &baseName, const QString &extension, bool offerApplyToAll);
    // Asks for names until one is usable; nothing when the user cancels.
    std::optional<QString> askForNewName(const QString &suggestion);

    void runNextQueueEntry();
    void launchJob(const QString &input, const QString &baseName, bool replace);
    void onJobFinished(quint64 serial, const JobResult &result);
    static QString failureText(const JobResult &result);
    void finishRun();
    ConversionOutcome queueOutcome() const;
    void requestStop();
    // Stops the running job and waits for it (closing, destruction).
    void stopAndWait();

    // `detail` completes the shown state of a failure, `why` goes to its tooltip.
    void setEntryState(int index, QueueEntry::State state, const QString &detail = {}, const QString &why = {});
    void showEntryProgress(int percent);

    void rememberFolder(const char *key, const QString &folder);

    IShellServices &m_shell;
    QSettings *const m_settings;

    QLineEdit *m_inputEdit = nullptr;
    QLineEdit *m_outputEdit = nullptr;
    QPushButton *m_pickFileButton = nullptr;
    QPushButton *m_pickFolderButton = nullptr;
    QPushButton *m_startButton = nullptr;
    QProgressBar *m_progressBar = nullptr;
    QTreeWidget *m_queueList = nullptr;
    std::unique_ptr<DialogProgressTarget> m_progressTarget;

    QString m_dialogInputPath;
    QString m_dialogFolder;
    QString m_dialogBaseName;
    QString m_dialogExtension;
    bool m_folderChosen = false;
    bool m_fileAccepted = false;
    QString m_lastInputFolder;

    std::vector<QueueEntry> m_queue;
    std::vector<int> m_pending; // queue entries this Start still converts, in order
    int m_current = -1;         // the queue entry being converted
    std::optional<ReplaceAnswer> m_answerForAll;

    quint64 m_jobSerial = 0; // counts jobs started
    JobParams m_jobParams;
    bool m_stopRequested = false;
    std::unique_ptr<CConvertThread> m_convertThread;
};
