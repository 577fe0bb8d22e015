// Dialog units: the dialogs' geometry is given in units of the dialog font
// (a quarter of its average character width horizontally, an eighth of its
// height vertically), so it grows and shrinks with the font the desktop uses.
#pragma once

#include <QFont>
#include <QFontMetricsF>
#include <QString>

class DialogUnits {
public:
    explicit DialogUnits(const QFont &font)
    {
        const QFontMetricsF metrics(font);
        // The average advance of the Latin letters: four units wide.
        const QString letters = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
        m_baseX = metrics.horizontalAdvance(letters) / letters.size();
        m_baseY = metrics.height();
    }

    int x(int units) const { return qRound(units * m_baseX / 4.0); }
    int y(int units) const { return qRound(units * m_baseY / 8.0); }

private:
    qreal m_baseX = 0;
    qreal m_baseY = 0;
};
