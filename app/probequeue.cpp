/*
 * Runs media probes one at a time on a worker thread and reports the results on the owner's
 * thread. probe() appends a request under the mutex, starts the thread on first use and wakes it;
 * run() takes the requests in order and posts a queued call that emits probed(). The mutex guards
 * m_requests, m_quit and m_probe. m_outstanding has no lock, so probe() must be called on the
 * owner's thread.
 */
#include "app/probequeue.h"

#include <QFile>
#include <QMetaObject>

#include "job/job.h"

ProbeQueue::ProbeQueue(QObject *parent)
    : QObject(parent)
    , m_probe([](const std::string &path, const std::atomic<bool> *cancel) { return ProbeMedia(path.c_str(), cancel); })
{
}

ProbeQueue::~ProbeQueue()
{
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_quit = true;
        m_requests.clear();
    }
    // Makes a probe under way give up early. The join has to follow, as run() uses this object's
    // members until it returns.
    m_cancel.store(true, std::memory_order_relaxed);
    m_wake.notify_one();
    if (m_thread.joinable())
        m_thread.join();
}

void ProbeQueue::setProbeFunction(ProbeFunction probe)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_probe = std::move(probe);
}

void ProbeQueue::probe(quint64 id, const QString &path)
{
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_requests.push_back({id, QFile::encodeName(path).toStdString()});
    }
    ++m_outstanding;
    if (!m_thread.joinable())
        m_thread = std::thread([this] { run(); });
    m_wake.notify_one();
}

void ProbeQueue::run()
{
    for (;;) {
        Request request;
        ProbeFunction probe;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_wake.wait(lock, [this] { return m_quit || !m_requests.empty(); });
            if (m_quit)
                return;
            request = std::move(m_requests.front());
            m_requests.pop_front();
            // Copied so that the probe runs without the lock: probe() and setProbeFunction() need
            // not wait for a slow file.
            probe = m_probe;
        }
        const MediaProbe result = probe(request.path, &m_cancel);
        const quint64 id = request.id;
        const int kind = result.kind;
        const JobProblem problem = kind == MediaKindAudio || kind == MediaKindVideo
                                       ? JobProblem{}
                                       : ProbeJobProblem(result, request.path);
        const int failure = int(problem.failure);
        const QString detail = QString::fromStdString(problem.detail);
        // Queued to the owner's thread; dropped by Qt should the queue be gone.
        QMetaObject::invokeMethod(
            this,
            [this, id, kind, failure, detail] {
                --m_outstanding;
                emit probed(id, kind, failure, detail);
                if (m_outstanding == 0)
                    emit idle();
            },
            Qt::QueuedConnection);
    }
}
