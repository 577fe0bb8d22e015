// What the queue's tests share: readable Qt strings in failure messages.
// The program's QCoreApplication is set up in queue_support.cpp.
#pragma once

#include <ostream>

#include <QString>

QT_BEGIN_NAMESPACE
inline void PrintTo(const QString &text, std::ostream *out)
{
    *out << '"' << text.toStdString() << '"';
}
QT_END_NAMESPACE
