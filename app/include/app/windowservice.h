// One window per desktop session. The first program takes a well-known name
// on the session bus and receives the files of every later launch ("Open
// with" on a file, a second `velmora FILE...`); a later launch hands its
// files to it and ends. Without a bus, or when the owner does not answer, a
// later launch opens a window of its own.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

class WindowService : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.velmora.Velmora")

public:
    // The name taken on the session bus, and the interface of Open.
    static QString serviceName();

    enum class Claim {
        Owner,      // this program owns the name: later launches hand their files here
        HandedOver, // the running window took the files: this program ends
        Alone,      // no bus, or its owner did not answer: a window of its own
    };
    // Takes the name or, when another program holds it, hands `paths` (absolute
    // paths) to it.
    Claim claim(const QStringList &paths);

public slots:
    // What a later launch calls: `paths` reach the window (pathsReceived,
    // after the call has been answered, so a question the window asks never
    // holds up the caller).
    Q_SCRIPTABLE void Open(const QStringList &paths);

signals:
    void pathsReceived(const QStringList &paths);
};
