// A Start of the queue, over Qt Core: the entries it takes up are converted
// one after another, each by a CConvertThread, in the queue's order as it
// stands (rows moved or added meanwhile count), past failures, to the end
// or to a stop. The window answers its one question (what to do about an
// existing result) and shows what it signals.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QElapsedTimer>
#include <QObject>
#include <QString>

#include "app/queuemodel.h"
#include "job/job.h"

// `folder` joined with `fileName` by the platform's rules; an empty file
// name leaves the folder with a trailing separator. The dialog shows
// exactly the path the job writes.
QString joinOutputPath(const QString &folder, const QString &fileName);

class QueueRun : public QObject {
    Q_OBJECT

public:
    // What to write for an input whose result exists: the base name, and
    // whether to replace the file of that name.
    struct Target {
        QString baseName;
        bool replace = false;
    };
    // Asked for each input before its job (`offerApplyToAll` when the Start
    // has more than one): the target, or nothing to skip the input. It may
    // run the event loop (a question): the queue may change meanwhile.
    using TargetChoice =
        std::function<std::optional<Target>(const QString &baseName, const QString &extension, bool offerApplyToAll)>;

    QueueRun(QueueModel &queue, TargetChoice chooseTarget, QObject *parent = nullptr);
    // Stops a running job and waits for it, without signals.
    ~QueueRun() override;

    // The relay of each job feeds `progress` (it must outlive the run);
    // `jobLog` gives the log of the job that ended, for a failure's details.
    void setProgressTarget(ProgressBarTarget *progress) { m_progress = progress; }
    void setJobLog(std::function<QString()> jobLog) { m_jobLog = std::move(jobLog); }

    // A Start is under way: a job runs, or the next one is about to start.
    bool running() const { return m_running; }
    // Counts Starts: the `run` of the entries the last one took up.
    quint64 run() const { return m_run; }
    // The entry being converted, 0 when none.
    quint64 current() const { return m_current; }
    // The last Start was stopped (Stop, closing the window, a signal).
    bool stopRequested() const { return m_stopRequested; }
    qint64 elapsedMs() const { return m_clock.elapsed(); }
    // The parameters of the job started last.
    const JobParams &jobParams() const { return m_jobParams; }

    // Takes up what is not converted yet (when everything is, everything
    // again; inputs that cannot be converted count as failed) and converts
    // it into `folder` in pictures of `size`.
    void start(const QString &folder, VideoSize size);
    // Asks the running job to stop; the run ends once it has.
    void requestStop();
    // Stops the running job and waits for it; with `announce` the run ends
    // as after a Stop (with its signals), else quietly.
    void stopAndWait(bool announce);
    // The probe of the entry arrived, or entries went: a run that waits for
    // one of them goes on.
    void entryProbed(quint64 id);
    void entriesRemoved();

signals:
    void runStarted();
    // The entry `id` is about to be converted (its row reads so): its job
    // starts right after, and then jobStarted() tells what it writes.
    void jobStarting(quint64 id);
    void jobStarted(const QString &input, const QString &target);
    // One input's job ended: its result is `result`; or it failed for
    // `reason`; or it was stopped.
    void jobSucceeded(const QString &input, const QString &result);
    void jobFailed(const QString &input, const QString &reason);
    void jobStopped(const QString &input);
    // An entry's state changed: failed before its job, converting, ended,
    // skipped.
    void entryChanged(quint64 id);
    // The Start has ended: every input it took up is finished, or a stop
    // ended it. `summary` counts them all (also those a stop left waiting,
    // which go back to waiting for the next Start).
    void runFinished(const QueueSummary &summary);

private:
    void runNext();
    // The input fails before its job for what the job would refuse: a
    // missing input, its own result, a folder or a name the job cannot use.
    bool refusedBeforeJob(QueueEntry &e);
    void launchJob(QueueEntry &e, const Target &target);
    void onJobFinished(quint64 serial, const JobResult &result);
    void finishRun();

    QueueModel &m_queue;
    const TargetChoice m_chooseTarget;
    ProgressBarTarget *m_progress = nullptr;
    std::function<QString()> m_jobLog;

    QString m_folder;
    VideoSize m_size = VideoSize::Width480;
    quint64 m_run = 0;
    bool m_running = false;
    bool m_stopRequested = false;
    quint64 m_current = 0;
    quint64 m_awaitingProbe = 0; // the run waits for this entry's probe
    QElapsedTimer m_clock;
    quint64 m_jobSerial = 0; // counts jobs started
    JobParams m_jobParams;
    std::unique_ptr<CConvertThread> m_convertThread;
};
