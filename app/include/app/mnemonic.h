// Keyboard access for buttons, labels and menu entries. A text that marks
// its own letter with '&' (the translations do) keeps that letter; one that
// marks none (the Chinese texts) gets the letter in brackets at its end, the
// way Chinese applications write it: "开始处理(&S)", "关于 Velmora(&A)...",
// "视频尺寸(&Z)：".
#pragma once

#include <QKeySequence>
#include <QString>

// `text` with `key` as its mnemonic when it has none, placed before a
// trailing ellipsis or colon.
inline QString withMnemonic(const QString &text, char key)
{
    if (!QKeySequence::mnemonic(text).isEmpty())
        return text;
    qsizetype end = text.size();
    for (const QString &tail : {QStringLiteral("..."), QStringLiteral("…"), QStringLiteral("："), QStringLiteral(":")})
        if (text.endsWith(tail)) {
            end -= tail.size();
            break;
        }
    return text.left(end) + QStringLiteral("(&") + QLatin1Char(key) + QLatin1Char(')') + text.mid(end);
}

// Sets `text` with `key` as its mnemonic when it has none.
template <typename Widget>
void setTextWithMnemonic(Widget *widget, const QString &text, char key)
{
    widget->setText(withMnemonic(text, key));
}
