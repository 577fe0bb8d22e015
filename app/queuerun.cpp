#include "app/queuerun.h"

#include <algorithm>
#include <filesystem>

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>

#include "app/joblog.h"
#include "job/files.h"

namespace {

using State = QueueEntry::State;

std::filesystem::path toFsPath(const QString &path)
{
    return std::filesystem::path(QFile::encodeName(path).toStdString());
}

std::string toJobString(const QString &path)
{
    return QFile::encodeName(path).toStdString();
}

QString fromJobString(const std::string &path)
{
    return QFile::decodeName(QByteArray::fromStdString(path));
}

} // namespace

QString joinOutputPath(const QString &folder, const QString &fileName)
{
    const std::filesystem::path joined = toFsPath(folder) / toFsPath(fileName);
    return QFile::decodeName(QByteArray::fromStdString(joined.native()));
}

QueueRun::QueueRun(QueueModel &queue, TargetChoice chooseTarget, QObject *parent)
    : QObject(parent)
    , m_queue(queue)
    , m_chooseTarget(std::move(chooseTarget))
{
}

QueueRun::~QueueRun()
{
    stopAndWait(false);
}

void QueueRun::start(const QString &folder, VideoSize size)
{
    if (m_running)
        return;
    m_folder = folder;
    m_size = size;
    m_stopRequested = false;
    // What is not converted yet; when everything is, everything again.
    ++m_run;
    auto takeUp = [this](bool done) {
        bool any = false;
        for (const QueueEntry &entry : m_queue.entries()) {
            QueueEntry &e = *m_queue.entry(entry.id);
            if (!(done ? e.state == State::Done : e.unfinished()))
                continue;
            if (e.state != State::Probing)
                e.state = State::Waiting;
            e.reason.clear();
            e.details.clear();
            e.run = m_run;
            any = true;
        }
        return any;
    };
    if (!takeUp(false))
        takeUp(true);
    // Inputs that cannot be converted count as failed in the summary.
    for (const QueueEntry &e : m_queue.entries())
        if (e.state == State::Failed && !e.accepted())
            m_queue.entry(e.id)->run = m_run;
    m_running = true;
    m_clock.start();
    m_queue.allChanged();
    emit runStarted();
    runNext();
}

void QueueRun::entryProbed(quint64 id)
{
    if (m_running && m_awaitingProbe && m_awaitingProbe == id) {
        m_awaitingProbe = 0;
        runNext();
    }
}

void QueueRun::entriesRemoved()
{
    if (m_running && m_awaitingProbe && !m_queue.entry(m_awaitingProbe)) {
        m_awaitingProbe = 0;
        runNext();
    }
}

bool QueueRun::refusedBeforeJob(QueueEntry &e)
{
    const QString target = joinOutputPath(m_folder, e.baseName + e.extension());
    if (!QFileInfo::exists(e.path)) {
        e.fail(JobFailure::InputNotFound, e.path, {});
        return true;
    }
    // Never ask whether to replace the input with its own result.
    if (SameFile(toJobString(e.path), toJobString(target))) {
        e.fail(JobFailure::OutputIsInput, target, {});
        return true;
    }
    // A folder the job could not write in, or a name it would refuse, is
    // said now rather than after a replace question.
    JobParams params;
    params.InputPath = toJobString(e.path);
    params.OutputFolder = toJobString(m_folder);
    params.OutputBaseName = toJobString(e.baseName);
    const JobProblem problem = CheckJobTarget(params, e.kind);
    if (!problem)
        return false;
    e.fail(problem.failure, fromJobString(problem.path), QString::fromStdString(problem.detail));
    return true;
}

void QueueRun::runNext()
{
    for (;;) {
        if (m_stopRequested) {
            finishRun();
            return;
        }
        // The list's order as it stands now: rows moved or added meanwhile
        // count.
        const auto &entries = m_queue.entries();
        const auto found = std::find_if(entries.begin(), entries.end(),
                                        [this](const QueueEntry &e) { return e.run == m_run && e.pending(); });
        if (found == entries.end()) {
            finishRun();
            return;
        }
        const quint64 id = found->id;
        if (found->state == State::Probing) {
            m_awaitingProbe = id;
            return;
        }
        if (refusedBeforeJob(*m_queue.entry(id))) {
            emit entryChanged(id);
            continue;
        }
        const bool single = m_queue.runSize(m_run) == 1;
        const std::optional<Target> chosen = m_chooseTarget(found->baseName, found->extension(), !single);
        // The questions run the event loop: look the entry up again.
        QueueEntry *e = m_queue.entry(id);
        if (!e)
            continue;
        if (!chosen) {
            // Declining both the replacement and the rename of the only
            // input cancels the Start; in a batch it skips the input.
            if (single)
                e->run = 0;
            else
                e->state = State::Stopped;
            emit entryChanged(id);
            continue;
        }
        e->baseName = chosen->baseName;
        launchJob(*e, *chosen);
        return;
    }
}

void QueueRun::launchJob(QueueEntry &e, const Target &target)
{
    beginJobLog(e.path);
    m_jobParams = JobParams();
    m_jobParams.InputPath = toJobString(e.path);
    m_jobParams.OutputFolder = toJobString(m_folder);
    m_jobParams.OutputBaseName = toJobString(target.baseName);
    // A target that appears after the question is left alone.
    m_jobParams.ReplaceExisting = target.replace;
    m_jobParams.Size = m_size;

    const quint64 id = e.id;
    m_current = id;
    e.state = State::Converting;
    emit entryChanged(id);
    emit jobStarting(id);
    // Runs on the job worker, which the run joins before it goes away. The
    // serial tells a notice of this job from one of a job stopped earlier.
    const quint64 serial = ++m_jobSerial;
    m_convertThread = std::make_unique<CConvertThread>(
        m_jobParams,
        [this, serial](const JobResult &result) {
            QMetaObject::invokeMethod(
                this, [this, serial, result] { onJobFinished(serial, result); }, Qt::QueuedConnection);
        },
        m_progress);
    if (const QueueEntry *started = m_queue.entry(id))
        emit jobStarted(started->path, joinOutputPath(m_folder, target.baseName + started->extension()));
}

void QueueRun::requestStop()
{
    if (!m_running)
        return;
    m_stopRequested = true;
    if (!m_convertThread) {
        // Waiting for a probe: nothing to stop but the run.
        finishRun();
        return;
    }
    // The job keeps the request whatever stage it is in and ends soon after
    // with its result; the finish notice arrives as for any job.
    m_convertThread->requestStop();
}

void QueueRun::onJobFinished(quint64 serial, const JobResult &result)
{
    if (!m_convertThread || serial != m_jobSerial)
        return;
    m_convertThread->join();
    m_convertThread.reset();
    endJobLog();

    const quint64 id = m_current;
    QueueEntry *e = m_queue.entry(id);
    m_current = 0;
    const QString input = e ? e->path : fromJobString(m_jobParams.InputPath);
    QueueEntry worded; // the failure's words, also for an entry removed meanwhile
    if (result.Succeeded()) {
        if (e) {
            e->state = State::Done;
            e->resultPath = fromJobString(result.FinalPath);
        }
    } else if (result.Cancelled) {
        if (e)
            e->state = State::Stopped;
    } else {
        worded.failure = result.Failure == JobFailure::None ? JobFailure::EngineError : result.Failure;
        worded.failurePath = fromJobString(result.FailurePath);
        worded.failureDetail = QString::fromStdString(result.FailureDetail);
        if (e)
            e->fail(worded.failure, worded.failurePath, worded.failureDetail, m_jobLog ? m_jobLog() : QString());
    }
    if (e) {
        e->status = QString::fromUtf8(result.StatusMessage.c_str());
        emit entryChanged(id);
    }
    if (result.Succeeded())
        emit jobSucceeded(input, fromJobString(result.FinalPath));
    else if (result.Cancelled)
        emit jobStopped(input);
    else
        emit jobFailed(input, worded.failureWords());
    runNext();
}

void QueueRun::stopAndWait(bool announce)
{
    if (!m_running)
        return;
    m_stopRequested = true;
    if (m_convertThread) {
        // The job ends soon after the request; joining waits for its clean-up.
        m_convertThread->requestStop();
        m_convertThread->join();
        m_convertThread.reset();
        endJobLog();
        if (QueueEntry *e = m_queue.entry(m_current)) {
            e->state = State::Stopped;
            m_queue.entryChanged(e->id);
            if (announce)
                emit jobStopped(e->path);
        }
    }
    m_current = 0;
    if (announce) {
        finishRun();
        return;
    }
    m_running = false;
    m_awaitingProbe = 0;
    for (const QueueEntry &e : m_queue.entries())
        if (e.run == m_run && e.pending())
            m_queue.entry(e.id)->run = 0;
}

void QueueRun::finishRun()
{
    m_running = false;
    m_current = 0;
    m_awaitingProbe = 0;
    const QueueSummary summary = m_queue.summary(m_run);
    // Inputs a stop left behind wait for the next Start.
    for (const QueueEntry &e : m_queue.entries())
        if (e.run == m_run && e.pending())
            m_queue.entry(e.id)->run = 0;
    emit runFinished(summary);
}
