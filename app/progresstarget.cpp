/*
 * Shows a job's progress on a progress bar, with an estimate of the time left. setRange() and
 * setPos() only store numbers in atomics and queue an update, so a job may call them from its own
 * thread; apply() runs on the bar's thread and draws the latest values. begin() starts following
 * the job, and end(), fail() or reset() stops it.
 */
#include "app/progresstarget.h"

#include <algorithm>
#include <cmath>

#include <QCoreApplication>
#include <QMetaObject>
#include <QPalette>
#include <QProgressBar>

DialogProgressTarget::DialogProgressTarget(QProgressBar *bar)
    : m_bar(bar)
{
    reset();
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
    // An update already queued will read the newest values, so a burst of calls costs a single
    // redraw and cannot flood the event loop.
    if (m_updatePending.exchange(true, std::memory_order_acq_rel))
        return;
    // The bar is the context: should it be gone, Qt drops the call.
    QMetaObject::invokeMethod(
        m_bar, [this] { apply(); }, Qt::QueuedConnection);
}

// Assumes the rest goes at the average rate so far: 2500 of 10000 done after 30000 ms leaves 30 s
// * 7500 / 2500 = 90 s. Returns -1 while no estimate can be given.
qint64 DialogProgressTarget::remainingSeconds(qint64 elapsedMs, int done, int total)
{
    // Below two seconds or one percent the rate says little yet.
    if (total <= 0 || done <= 0 || elapsedMs < 2000 || done * 100LL < total)
        return -1;
    if (done >= total)
        return 0;
    const double left = double(elapsedMs) * double(total - done) / double(done) / 1000.0;
    return std::llround(left);
}

// Hours appear only when there are some: 125 gives "2:05" and 3725 gives "1:02:05".
QString DialogProgressTarget::formatDuration(qint64 seconds)
{
    const qint64 h = seconds / 3600, m = seconds / 60 % 60, s = seconds % 60;
    if (h > 0)
        return QStringLiteral("%1:%2:%3").arg(h).arg(m, 2, 10, QLatin1Char('0')).arg(s, 2, 10, QLatin1Char('0'));
    return QStringLiteral("%1:%2").arg(m).arg(s, 2, 10, QLatin1Char('0'));
}

void DialogProgressTarget::apply()
{
    // Clear first: a store that comes after this reads schedules anew.
    m_updatePending.store(false, std::memory_order_release);
    // An update queued before the job ended may arrive after end() or fail(); drawing it would
    // overwrite the final text.
    if (!m_following)
        return;
    const int highest = m_highest.load(std::memory_order_relaxed);
    // Range and position are stored separately, so a new range may be read with an old position;
    // clamping keeps the value inside the bar.
    const int position = std::clamp(m_position.load(std::memory_order_relaxed), 0, highest);
    if (m_bar->maximum() != highest)
        m_bar->setRange(0, highest);
    m_bar->setValue(position);
    const qint64 left = remainingSeconds(m_clock.elapsed(), position, highest);
    // QProgressBar puts the percentage in for "%p".
    m_bar->setFormat(
        left < 0 ? QStringLiteral("%p%")
                 : QCoreApplication::translate("DialogProgressTarget", "%p% · 剩余 %1").arg(formatDuration(left)));
    if (onProgress)
        onProgress(position, highest);
}

void DialogProgressTarget::setFailedLook(bool failed)
{
    // The property remembers the current look, so the palette is set only when the look changes.
    if (m_bar->property("failed").toBool() == failed)
        return;
    m_bar->setProperty("failed", failed);
    // Left as it is, an empty palette takes the red away and lets the bar inherit its colours
    // again.
    QPalette palette;
    if (failed) {
        // The bar's chunk and its text: red, readable in light and dark themes.
        palette = m_bar->palette();
        palette.setColor(QPalette::Highlight, QColor(0xc0, 0x1c, 0x28));
        palette.setColor(QPalette::HighlightedText, Qt::white);
    }
    m_bar->setPalette(palette);
}

void DialogProgressTarget::reset()
{
    m_following = false;
    setFailedLook(false);
    m_bar->setRange(0, kScale);
    m_bar->setValue(0);
    m_bar->setTextVisible(false);
}

void DialogProgressTarget::begin()
{
    // The stored values are reset too, or the first update could draw the previous job's position.
    m_highest.store(kScale, std::memory_order_relaxed);
    m_position.store(0, std::memory_order_relaxed);
    m_bar->setRange(0, kScale);
    m_bar->setValue(0);
    m_bar->setFormat(QStringLiteral("%p%"));
    m_bar->setTextVisible(true);
    setFailedLook(false);
    m_clock.start();
    m_following = true;
}

void DialogProgressTarget::end(const QString &text)
{
    m_following = false;
    m_bar->setTextVisible(true);
    // Without a text the bar is filled and shows 100%; with one it stays where it was and shows
    // the text.
    if (text.isEmpty()) {
        m_bar->setValue(m_bar->maximum());
        m_bar->setFormat(QStringLiteral("%p%"));
    } else {
        m_bar->setFormat(text);
    }
}

void DialogProgressTarget::fail(const QString &text)
{
    m_following = false;
    m_bar->setTextVisible(true);
    m_bar->setFormat(text);
    setFailedLook(true);
}
