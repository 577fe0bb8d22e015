// Keyboard access for buttons and menu entries whose text may carry no
// mnemonic: the Chinese texts are shown exactly as written, so their key is
// Alt plus a fixed letter; a translation that marks its own letter with '&'
// keeps that letter.
#pragma once

#include <QAbstractButton>
#include <QAction>
#include <QKeySequence>
#include <QString>

// Sets `text` and, when it has no '&' mnemonic, Alt+`key` as the shortcut.
template <typename Widget>
void setTextWithMnemonic(Widget *widget, const QString &text, char key)
{
    widget->setText(text);
    if (QKeySequence::mnemonic(text).isEmpty())
        widget->setShortcut(QKeySequence(Qt::ALT | Qt::Key(Qt::Key_A + (key - 'A'))));
}
