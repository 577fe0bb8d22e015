#include "app/progresstarget.h"

#include <algorithm>

#include <QMetaObject>
#include <QProgressBar>

DialogProgressTarget::DialogProgressTarget(QProgressBar *bar)
    : m_bar(bar)
{
    m_bar->setRange(0, kScale);
    m_bar->setValue(0);
}

void DialogProgressTarget::setRange(int, int highest)
{
    // The bar always starts at 0; only the top of the range moves.
    m_highest.store(std::clamp(highest, 1, kScale), std::memory_order_relaxed);
    schedule();
}

void DialogProgressTarget::setPos(int position)
{
    m_position.store(position, std::memory_order_relaxed);
    schedule();
}

void DialogProgressTarget::schedule()
{
    if (m_updatePending.exchange(true, std::memory_order_acq_rel))
        return;
    // The bar is the context: should it be gone, Qt drops the call.
    QMetaObject::invokeMethod(m_bar, [this] { apply(); }, Qt::QueuedConnection);
}

void DialogProgressTarget::apply()
{
    // Clear first: a store that comes after this reads schedules anew.
    m_updatePending.store(false, std::memory_order_release);
    const int highest = m_highest.load(std::memory_order_relaxed);
    const int position = std::clamp(m_position.load(std::memory_order_relaxed), 0, highest);
    if (m_bar->maximum() != highest)
        m_bar->setRange(0, highest);
    m_bar->setValue(position);
}

void DialogProgressTarget::reset()
{
    m_highest.store(kScale, std::memory_order_relaxed);
    m_position.store(0, std::memory_order_relaxed);
    apply();
}

void DialogProgressTarget::fill()
{
    m_position.store(m_highest.load(std::memory_order_relaxed), std::memory_order_relaxed);
    apply();
}
