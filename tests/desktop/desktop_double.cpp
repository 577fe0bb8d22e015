// A stand-in for the desktop's services on a test's own session bus: it owns
// the names of the notification server, the file manager, logind and the
// desktop portal, answers their calls as they do and prints one line per
// call on standard output, so a test sees what the program asked for.
//   velmora-desktop-double [--without NAME]... [--click]
// prints "ready" once it owns its names. --without leaves a name unowned (no
// such service); --click answers each notification with a click ("default"
// action). Lines:
//   Notify SUMMARY|BODY|ICON|DESKTOP-ENTRY
//   ShowItems URI...
//   Inhibit WHAT|WHO|WHY|MODE        InhibitReleased (the lock's descriptor closed)
//   PortalInhibit FLAGS|REASON       PortalReleased (the request closed)
#include <unistd.h>

#include <cstdio>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusObjectPath>
#include <QDBusUnixFileDescriptor>
#include <QObject>
#include <QSocketNotifier>
#include <QStringList>
#include <QTimer>
#include <QVariantMap>

namespace {

void record(const QString &line)
{
    std::printf("%s\n", qPrintable(line));
    std::fflush(stdout);
}

class Notifications : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public:
    bool click = false;

public slots:
    uint Notify(const QString &, uint, const QString &icon, const QString &summary, const QString &body,
                const QStringList &, const QVariantMap &hints, int)
    {
        record(QStringLiteral("Notify %1|%2|%3|%4")
                   .arg(summary, body, icon, hints.value(QStringLiteral("desktop-entry")).toString()));
        const uint id = ++m_last;
        if (click)
            QTimer::singleShot(0, this, [this, id] { emit ActionInvoked(id, QStringLiteral("default")); });
        return id;
    }
    QStringList GetCapabilities() { return {QStringLiteral("actions"), QStringLiteral("body")}; }

signals:
    void ActionInvoked(uint id, const QString &action);
    void NotificationClosed(uint id, uint reason);

private:
    uint m_last = 0;
};

class FileManager : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")

public slots:
    void ShowItems(const QStringList &uris, const QString &) { record(QStringLiteral("ShowItems ") + uris.join(' ')); }
};

// logind's lock: the caller gets the write end of a pipe; when every copy of
// it is closed the read end sees the end of the file.
class Login : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")

public slots:
    QDBusUnixFileDescriptor Inhibit(const QString &what, const QString &who, const QString &why, const QString &mode)
    {
        record(QStringLiteral("Inhibit %1|%2|%3|%4").arg(what, who, why, mode));
        int ends[2];
        if (pipe(ends) != 0)
            return {};
        auto *watch = new QSocketNotifier(ends[0], QSocketNotifier::Read, this);
        connect(watch, &QSocketNotifier::activated, this, [watch, fd = ends[0]] {
            char byte;
            if (read(fd, &byte, 1) > 0)
                return;
            record(QStringLiteral("InhibitReleased"));
            watch->setEnabled(false);
            close(fd);
            watch->deleteLater();
        });
        // The reply keeps a copy of the write end until it is sent.
        QDBusUnixFileDescriptor lock(ends[1]);
        close(ends[1]);
        return lock;
    }
};

class PortalRequest : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Request")

public slots:
    void Close()
    {
        record(QStringLiteral("PortalReleased"));
        QDBusConnection::sessionBus().unregisterObject(objectName());
        deleteLater();
    }
};

class Portal : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Inhibit")

public slots:
    QDBusObjectPath Inhibit(const QString &, uint flags, const QVariantMap &options)
    {
        record(
            QStringLiteral("PortalInhibit %1|%2").arg(flags).arg(options.value(QStringLiteral("reason")).toString()));
        auto *request = new PortalRequest;
        request->setObjectName(QStringLiteral("/org/freedesktop/portal/desktop/request/%1").arg(++m_last));
        QDBusConnection::sessionBus().registerObject(request->objectName(), request, QDBusConnection::ExportAllSlots);
        return QDBusObjectPath(request->objectName());
    }

private:
    int m_last = 0;
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QStringList without;
    bool click = false;
    const QStringList arguments = app.arguments();
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        if (arguments[i] == QLatin1String("--without") && i + 1 < arguments.size())
            without << arguments[++i];
        else if (arguments[i] == QLatin1String("--click"))
            click = true;
        else {
            std::fprintf(stderr, "usage: velmora-desktop-double [--without NAME]... [--click]\n");
            return 2;
        }
    }
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        std::fprintf(stderr, "velmora-desktop-double: no session bus\n");
        return 1;
    }
    Notifications notifications;
    notifications.click = click;
    FileManager fileManager;
    Login login;
    Portal portal;
    const struct {
        const char *name, *path;
        QObject *object;
        QDBusConnection::RegisterOptions options;
    } services[] = {
        {"org.freedesktop.Notifications", "/org/freedesktop/Notifications", &notifications,
         QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals},
        {"org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", &fileManager,
         QDBusConnection::ExportAllSlots},
        {"org.freedesktop.login1", "/org/freedesktop/login1", &login, QDBusConnection::ExportAllSlots},
        {"org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", &portal, QDBusConnection::ExportAllSlots},
    };
    for (const auto &service : services) {
        if (without.contains(QLatin1String(service.name)))
            continue;
        if (!bus.registerObject(QLatin1String(service.path), service.object, service.options) ||
            !bus.registerService(QLatin1String(service.name))) {
            std::fprintf(stderr, "velmora-desktop-double: cannot own %s\n", service.name);
            return 1;
        }
    }
    record(QStringLiteral("ready"));
    return app.exec();
}

#include "desktop_double.moc"
