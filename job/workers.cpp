// The job's worker threads: each runs one task, started by one message.
#include "job/job.h"

CWorkerThread::CWorkerThread(int message) : m_message(message) {}

CWorkerThread::~CWorkerThread()
{
    join();
}

void CWorkerThread::post(int message)
{
    if (message != m_message || m_started.exchange(true)) return;
    starting();
    m_thread = std::thread([this] {
        run();
        m_finished = true;
    });
}

void CWorkerThread::join()
{
    if (m_thread.joinable()) m_thread.join();
}

bool CWorkerThread::finished() const
{
    return m_finished;
}

// Each derived destructor joins before its own members go away: the task may
// still be using them.

CConvertThread::CConvertThread(JobParams params, std::function<void(const JobResult &)> finished)
    : CWorkerThread(MSG_RUN_JOB), m_params(std::move(params)), m_finished(std::move(finished))
{
}

CConvertThread::~CConvertThread()
{
    join();
}

// CConvertThread::starting and run live beside the job (job.cpp).

CSubThread::CSubThread(int kind, std::string input, std::string temporary, bool coverArt)
    : CWorkerThread(MSG_RUN_ENGINE), m_kind(kind), m_input(std::move(input)), m_temporary(std::move(temporary)),
      m_coverArt(coverArt)
{
}

CSubThread::~CSubThread()
{
    join();
}

void CSubThread::run()
{
    m_exitCode = RunEngineTask(m_kind, m_input, m_temporary, m_coverArt);
}

CProgressThread::CProgressThread(ProgressBarTarget &target)
    : CWorkerThread(MSG_RUN_PROGRESS), m_target(target), m_jobsAtStart(JobsFinished.load(std::memory_order_acquire))
{
}

CProgressThread::~CProgressThread()
{
    // Once the job has ended the relay is about to send its full bar; only
    // a relay still waiting for a job is cut short.
    if (JobsFinished.load(std::memory_order_acquire) == m_jobsAtStart) stop();
    join();
}

void CProgressThread::stop()
{
    m_stop = true;
}

void CProgressThread::run()
{
    RelayProgress(m_target, m_jobsAtStart, m_stop);
}
