#include "app/desktopbus.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QUrl>
#include <QVariantMap>

namespace {

const QString kAppName = QStringLiteral("Velmora");
const QString kAppId = QStringLiteral("org.velmora.Velmora");

// Long enough for a service the bus starts on demand, short enough that a
// hung one does not hold a fallback for long.
constexpr int kCallTimeoutMs = 10000;

// The portal's inhibit flag for suspending.
constexpr uint kPortalSuspend = 4;

QDBusConnection loginBus(const DesktopBusNames &names)
{
    return names.loginOnSessionBus ? QDBusConnection::sessionBus() : QDBusConnection::systemBus();
}

// Calls `message` on `bus` and hands the finished call to `done` on this
// thread; the watcher is deleted after it.
void callAsync(const QDBusConnection &bus, const QDBusMessage &message, QObject *context,
               std::function<void(QDBusPendingCallWatcher *)> done)
{
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(message, kCallTimeoutMs), context);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, context, [watcher, done = std::move(done)] {
        done(watcher);
        watcher->deleteLater();
    });
}

} // namespace

DesktopBusNames DesktopBusNames::fromEnvironment()
{
    DesktopBusNames names;
    names.loginOnSessionBus = qgetenv("VELMORA_LOGIN_BUS") == "session";
    return names;
}

// ---------------------------------------------------------------------------
// SleepInhibitor
// ---------------------------------------------------------------------------

SleepInhibitor::SleepInhibitor(DesktopBusNames names, QObject *parent)
    : QObject(parent)
    , m_names(std::move(names))
{
}

SleepInhibitor::~SleepInhibitor()
{
    release();
}

bool SleepInhibitor::held() const
{
    return m_lock.isValid() || !m_portalHandle.isEmpty();
}

void SleepInhibitor::inhibit(const QString &why)
{
    m_wanted = true;
    if (held() || m_asking)
        return;
    m_asking = true;
    // A "block" lock on sleep: logind refuses to suspend while it is held,
    // and releases it by itself when the descriptor closes (also when the
    // program dies).
    QDBusMessage message =
        QDBusMessage::createMethodCall(m_names.login, QStringLiteral("/org/freedesktop/login1"),
                                       QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("Inhibit"));
    message << QStringLiteral("sleep") << kAppName << why << QStringLiteral("block");
    callAsync(loginBus(m_names), message, this,
              [this, why](QDBusPendingCallWatcher *call) { onLoginReply(call, why); });
}

void SleepInhibitor::onLoginReply(QDBusPendingCallWatcher *call, const QString &why)
{
    const QDBusPendingReply<QDBusUnixFileDescriptor> reply = *call;
    if (reply.isError() || !reply.value().isValid()) {
        if (m_wanted)
            askPortal(why);
        else
            m_asking = false;
        return;
    }
    m_asking = false;
    if (!m_wanted)
        return; // released meanwhile: the reply's descriptor closes here
    m_lock = reply.value();
    emit heldChanged(true);
}

void SleepInhibitor::askPortal(const QString &why)
{
    QDBusMessage message =
        QDBusMessage::createMethodCall(m_names.portal, QStringLiteral("/org/freedesktop/portal/desktop"),
                                       QStringLiteral("org.freedesktop.portal.Inhibit"), QStringLiteral("Inhibit"));
    message << QString() << kPortalSuspend << QVariantMap{{QStringLiteral("reason"), why}};
    callAsync(QDBusConnection::sessionBus(), message, this,
              [this](QDBusPendingCallWatcher *call) { onPortalReply(call); });
}

void SleepInhibitor::onPortalReply(QDBusPendingCallWatcher *call)
{
    m_asking = false;
    const QDBusPendingReply<QDBusObjectPath> reply = *call;
    if (reply.isError())
        return; // nobody keeps the computer awake: converting goes on all the same
    m_portalHandle = reply.value().path();
    if (!m_wanted) {
        closePortalRequest();
        return;
    }
    emit heldChanged(true);
}

void SleepInhibitor::closePortalRequest()
{
    const QDBusMessage close = QDBusMessage::createMethodCall(
        m_names.portal, m_portalHandle, QStringLiteral("org.freedesktop.portal.Request"), QStringLiteral("Close"));
    QDBusConnection::sessionBus().send(close);
    m_portalHandle.clear();
}

void SleepInhibitor::release()
{
    // A request under way is given back when it answers (see the replies).
    m_wanted = false;
    if (!held())
        return;
    m_lock = QDBusUnixFileDescriptor(); // closing our copy ends logind's lock
    if (!m_portalHandle.isEmpty())
        closePortalRequest();
    emit heldChanged(false);
}

// ---------------------------------------------------------------------------
// DesktopNotifier
// ---------------------------------------------------------------------------

namespace {
const QString kNotificationsPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kNotificationsInterface = QStringLiteral("org.freedesktop.Notifications");
} // namespace

DesktopNotifier::DesktopNotifier(DesktopBusNames names, QObject *parent)
    : QObject(parent)
    , m_names(std::move(names))
{
    // From any sender: naming the service would make Qt ask the bus for its
    // owner, a call that blocks the window. A bus has one notification
    // server, and only the ids it gave us count.
    QDBusConnection bus = QDBusConnection::sessionBus();
    bus.connect(QString(), kNotificationsPath, kNotificationsInterface, QStringLiteral("ActionInvoked"), this,
                SLOT(onActionInvoked(uint, QString)));
    bus.connect(QString(), kNotificationsPath, kNotificationsInterface, QStringLiteral("NotificationClosed"), this,
                SLOT(onNotificationClosed(uint, uint)));
}

void DesktopNotifier::notify(const QString &summary, const QString &body)
{
    QDBusMessage message = QDBusMessage::createMethodCall(m_names.notifications, kNotificationsPath,
                                                          kNotificationsInterface, QStringLiteral("Notify"));
    // The "default" action is what a click on the notification does.
    const QStringList actions{QStringLiteral("default"), QString()};
    const QVariantMap hints{{QStringLiteral("desktop-entry"), kAppId}};
    message << kAppName << uint(0) << kAppId << summary << body << actions << hints << int(-1);
    callAsync(QDBusConnection::sessionBus(), message, this, [this](QDBusPendingCallWatcher *call) {
        const QDBusPendingReply<uint> reply = *call;
        if (!reply.isError())
            m_shown.insert(reply.value());
    });
}

void DesktopNotifier::onActionInvoked(uint id, const QString &action)
{
    if (m_shown.contains(id) && action == QLatin1String("default"))
        emit activated();
}

void DesktopNotifier::onNotificationClosed(uint id, uint)
{
    m_shown.remove(id);
}

// ---------------------------------------------------------------------------
// Show in folder
// ---------------------------------------------------------------------------

void showItemInFileManager(const QString &file, QObject *context, std::function<void()> fallback,
                           const DesktopBusNames &names)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        fallback();
        return;
    }
    QDBusMessage message =
        QDBusMessage::createMethodCall(names.fileManager, QStringLiteral("/org/freedesktop/FileManager1"),
                                       QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    message << QStringList{QUrl::fromLocalFile(file).toString(QUrl::FullyEncoded)} << QString();
    callAsync(bus, message, context, [fallback = std::move(fallback)](QDBusPendingCallWatcher *call) {
        if (call->isError())
            fallback();
    });
}
