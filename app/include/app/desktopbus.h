// What the dialog asks of the desktop over D-Bus: a notification when a
// conversion ends unseen, keeping the computer awake while converting, and
// showing a result selected in the file manager. Every call is asynchronous
// and quiet: a desktop without the service loses the nicety, never a
// conversion, and shows no error.
#pragma once

#include <functional>

#include <QDBusUnixFileDescriptor>
#include <QObject>
#include <QSet>
#include <QString>

class QDBusConnection;
class QDBusPendingCallWatcher;

// Where the desktop's services are found. The defaults are the desktop's
// own; tests point them at a session bus of their own.
struct DesktopBusNames {
    bool loginOnSessionBus = false; // logind lives on the system bus
    QString login = QStringLiteral("org.freedesktop.login1");
    QString notifications = QStringLiteral("org.freedesktop.Notifications");
    QString fileManager = QStringLiteral("org.freedesktop.FileManager1");
    QString portal = QStringLiteral("org.freedesktop.portal.Desktop");

    // The defaults, with logind looked for on the session bus when
    // VELMORA_LOGIN_BUS is "session" (a test's private bus).
    static DesktopBusNames fromEnvironment();
};

// Keeps the computer from sleeping while held: logind's "sleep" lock (a file
// descriptor that holds the lock until it is closed) and, where logind does
// not answer (a sandbox), the desktop portal's inhibition.
class SleepInhibitor : public QObject {
    Q_OBJECT

public:
    explicit SleepInhibitor(DesktopBusNames names = {}, QObject *parent = nullptr);
    // Gives the lock back.
    ~SleepInhibitor() override;

    // Asks for the lock, saying `why`; returns at once. Asking again while
    // it is held or asked for does nothing.
    void inhibit(const QString &why);
    // Gives the lock back, or drops it as soon as a pending request brings
    // it. Does nothing when none is held or asked for.
    void release();
    // A lock is held now.
    bool held() const;

signals:
    // A lock arrived (true) or was given back (false).
    void heldChanged(bool held);

private:
    void onLoginReply(QDBusPendingCallWatcher *call, const QString &why);
    void askPortal(const QString &why);
    void onPortalReply(QDBusPendingCallWatcher *call);
    void closePortalRequest();

    const DesktopBusNames m_names;
    bool m_wanted = false;          // inhibit() was called and release() not since
    bool m_asking = false;          // a request is under way (logind's, then the portal's)
    QDBusUnixFileDescriptor m_lock; // logind's lock while held
    QString m_portalHandle;         // the portal's request object while held
};

// Desktop notifications (org.freedesktop.Notifications).
class DesktopNotifier : public QObject {
    Q_OBJECT

public:
    explicit DesktopNotifier(DesktopBusNames names = {}, QObject *parent = nullptr);

    // Shows a notification with Velmora's name and icon; returns at once.
    void notify(const QString &summary, const QString &body);

signals:
    // The user clicked one of this notifier's notifications.
    void activated();

private slots:
    void onActionInvoked(uint id, const QString &action);
    void onNotificationClosed(uint id, uint reason);

private:
    const DesktopBusNames m_names;
    QSet<uint> m_shown; // ids of the notifications still shown
};

// Asks the file manager to show `file` selected in its folder
// (org.freedesktop.FileManager1.ShowItems); when no file manager answers,
// calls `fallback` (which opens the folder) on this thread, unless `context`
// is gone by then. Returns at once.
void showItemInFileManager(const QString &file, QObject *context, std::function<void()> fallback,
                           const DesktopBusNames &names = {});
