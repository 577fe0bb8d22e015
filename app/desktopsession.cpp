#include "app/desktopsession.h"

#include <QPointer>

#include "app/velmoradlg.h"

DesktopSession::DesktopSession(CVelmoraDlg &dialog, const DesktopBusNames &names, QObject *parent)
    : QObject(parent)
    , m_inhibitor(names)
    , m_notifier(names)
{
    QPointer<CVelmoraDlg> window(&dialog);
    // Taken when a job starts, not at Start: the replace question may be
    // open for long before anything converts.
    connect(&dialog, &CVelmoraDlg::jobStarted, this, [this] { m_inhibitor.inhibit(tr("正在转换媒体文件")); });
    connect(&dialog, &CVelmoraDlg::conversionEnded, this, [this, window](const ConversionOutcome &outcome) {
        m_inhibitor.release();
        // A stop was asked for where the user is looking; an active window
        // shows its own notice.
        if (!outcome.stopped && window && !window->isActiveWindow())
            m_notifier.notify(outcome.summary, outcome.detail);
    });
    connect(&m_notifier, &DesktopNotifier::activated, this, [window] {
        if (!window)
            return;
        window->showNormal();
        window->raise();
        window->activateWindow();
    });
}
