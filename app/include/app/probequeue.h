// Probes media files one after another on a thread of its own, so a slow or
// hanging file never freezes the window. Results come back on the owner's
// thread as queued signals, in the order the files were handed in.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <QObject>
#include <QString>

#include "job/probe.h"

class ProbeQueue : public QObject {
    Q_OBJECT

public:
    // What probes one file: ProbeMedia unless a test slows or replaces it.
    // Called on the probing thread; `cancel` is raised when the queue goes.
    using ProbeFunction = std::function<MediaProbe(const std::string &path, const std::atomic<bool> *cancel)>;

    explicit ProbeQueue(QObject *parent = nullptr);
    // Abandons the file being probed (its probe is interrupted) and the ones
    // waiting, and joins the thread. No signal comes after this.
    ~ProbeQueue() override;

    void setProbeFunction(ProbeFunction probe);

    // Queues `path`; probed() names it by `id` once it is done.
    void probe(quint64 id, const QString &path);
    // Files handed in whose result has not been delivered yet.
    int outstanding() const { return m_outstanding; }

signals:
    // `kind` is a MediaKind; `failure` (a JobFailure) and `detail` (the
    // libraries' or the system's words) say why a file gives nothing to
    // convert.
    void probed(quint64 id, int kind, int failure, const QString &detail);
    // The last outstanding result has been delivered.
    void idle();

private:
    struct Request {
        quint64 id;
        std::string path;
    };
    void run();

    ProbeFunction m_probe;
    int m_outstanding = 0; // owner's thread only

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Request> m_requests; // guarded by m_mutex
    bool m_quit = false;            // guarded by m_mutex
    std::atomic<bool> m_cancel{false};
    std::thread m_thread; // started with the first request
};
