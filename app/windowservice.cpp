#include "app/windowservice.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>

namespace {

const QString kPath = QStringLiteral("/org/velmora/Velmora");

// Long enough for a busy window to answer, short enough that a hung one does
// not keep the user waiting long for a window of their own.
constexpr int kOpenTimeoutMs = 10000;

} // namespace

QString WindowService::serviceName()
{
    return QStringLiteral("org.velmora.Velmora");
}

WindowService::Claim WindowService::claim(const QStringList &paths)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.interface())
        return Claim::Alone;
    // The object first: a launch that finds the name finds Open behind it.
    if (!bus.registerObject(kPath, this, QDBusConnection::ExportScriptableSlots))
        return Claim::Alone;
    const QDBusReply<QDBusConnectionInterface::RegisterServiceReply> reply = bus.interface()->registerService(
        serviceName(), QDBusConnectionInterface::DontQueueService, QDBusConnectionInterface::DontAllowReplacement);
    if (reply.isValid() && reply.value() == QDBusConnectionInterface::ServiceRegistered)
        return Claim::Owner;
    bus.unregisterObject(kPath);
    QDBusMessage open = QDBusMessage::createMethodCall(serviceName(), kPath, serviceName(), QStringLiteral("Open"));
    open << paths;
    const QDBusMessage answer = bus.call(open, QDBus::Block, kOpenTimeoutMs);
    return answer.type() == QDBusMessage::ReplyMessage ? Claim::HandedOver : Claim::Alone;
}

void WindowService::Open(const QStringList &paths)
{
    QMetaObject::invokeMethod(this, [this, paths] { emit pathsReceived(paths); }, Qt::QueuedConnection);
}
