// Carries the progress relay's range and position from the progress worker
// into the dialog's progress bar.
#pragma once

#include <atomic>

#include "job/job.h"

class QProgressBar;

// The relay calls setRange/setPos on its own thread; they only store the
// values and, when no update is waiting already, post one queued update to
// the bar's thread. So a fast relay never floods the event queue, and the
// bar always ends on the latest values. The range is clamped to 1..30000
// (never an empty range, never a division by a zero total) and the position
// to the range.
class DialogProgressTarget final : public ProgressBarTarget {
public:
    static constexpr int kScale = 30000;

    explicit DialogProgressTarget(QProgressBar *bar);

    void setRange(int lowest, int highest) override;
    void setPos(int position) override;

    // Bar thread only: an empty bar, a full bar.
    void reset();
    void fill();

private:
    void schedule();
    void apply();

    QProgressBar *const m_bar;
    std::atomic<int> m_highest{kScale};
    std::atomic<int> m_position{0};
    std::atomic<bool> m_updatePending{false};
};
