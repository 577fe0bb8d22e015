// The dialog's part in the desktop session: the computer stays awake while
// the dialog converts, and a conversion that ends while the window is not
// active is announced by a notification whose click brings the window back.
#pragma once

#include <QObject>

#include "app/desktopbus.h"

class CVelmoraDlg;

class DesktopSession : public QObject {
    Q_OBJECT

public:
    // Follows `dialog`'s conversions; the dialog may go first. Destroying
    // the session gives the lock back.
    explicit DesktopSession(CVelmoraDlg &dialog, const DesktopBusNames &names = {}, QObject *parent = nullptr);

    const SleepInhibitor &inhibitor() const { return m_inhibitor; }

private:
    SleepInhibitor m_inhibitor;
    DesktopNotifier m_notifier;
};
