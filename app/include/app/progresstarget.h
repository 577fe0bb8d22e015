// Carries the progress relay's range and position from the progress worker
// into the dialog's progress bar, with the percentage and, once it can be
// estimated, the time left.
#pragma once

#include <atomic>
#include <functional>

#include <QElapsedTimer>
#include <QString>

#include "job/job.h"

class QProgressBar;

// The relay calls setRange/setPos on its own thread; they only store the
// values and, when no update is waiting already, post one queued update to
// the bar's thread. So a fast relay never floods the event queue, and the
// bar always ends on the latest values. The range is clamped to 1..30000
// (never an empty range, never a division by a zero total) and the position
// to the range. Values that arrive while no job runs (before begin(), after
// end()) leave the bar alone.
class DialogProgressTarget final : public ProgressBarTarget {
public:
    static constexpr int kScale = 30000;

    explicit DialogProgressTarget(QProgressBar *bar);

    void setRange(int lowest, int highest) override;
    void setPos(int position) override;

    // Bar thread only. reset: an empty bar without text (a new pick). begin:
    // an empty bar that shows "0%" and follows the relay (a job starts).
    // end: stop following the relay and show `text` over the bar as it stands,
    // or, with an empty text, a full bar at 100%. fail: stop following and
    // show `text` over the bar where it stopped, in the failure colour (the
    // bar's "failed" property is true until the next reset or begin).
    void reset();
    void begin();
    void end(const QString &text = {});
    void fail(const QString &text);

    // Called on the bar's thread after each update with the position on a
    // scale of 0..highest.
    std::function<void(int position, int highest)> onProgress;

    // "1:05", "1:02:03": the time left as the bar shows it.
    static QString formatDuration(qint64 seconds);
    // The seconds left after `elapsedMs` for `done` of `total`, or -1 while
    // no estimate can be made (too early, too little done).
    static qint64 remainingSeconds(qint64 elapsedMs, int done, int total);

private:
    void schedule();
    void apply();
    void setFailedLook(bool failed);

    QProgressBar *const m_bar;
    std::atomic<int> m_highest{kScale};
    std::atomic<int> m_position{0};
    std::atomic<bool> m_updatePending{false};
    bool m_following = false; // bar thread only
    QElapsedTimer m_clock;    // bar thread only
};
