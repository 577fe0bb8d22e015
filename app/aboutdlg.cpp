/*
 * Builds the whole about box in its constructor: an icon, four labels and an OK button, all
 * children of the dialog, which deletes them. Sizes are computed once from the dialog's font.
 */
#include "app/aboutdlg.h"

#include <QGridLayout>
#include <QLabel>
#include <QPushButton>

#include "app/appicon.h"
#include "app/dialogunits.h"
#include "app/mnemonic.h"

CAboutDlg::CAboutDlg(QWidget *parent)
    : QDialog(parent)
{
    setWindowTitle(tr("关于 Velmora"));
    const DialogUnits du(font());

    auto *icon = new QLabel(this);
    // The smaller side keeps the icon square: with letters averaging 8 pixels wide in a font 16
    // high, min(42, 40) asks for 40.
    icon->setPixmap(velmoraIcon().pixmap(qMin(du.x(21), du.y(20))));
    icon->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // The version is the one the build was made with.
    auto *version = new QLabel(tr("Velmora，版本 %1").arg(QStringLiteral(VELMORA_VERSION)), this);
    version->setObjectName(QStringLiteral("versionLabel"));
    auto *info = new QLabel(tr("一个文件进，一个 MP4 或 M4A 出。"), this);
    // The licence and the site; the link opens in the browser.
    auto *licence = new QLabel(tr("自由软件，按 GNU 通用公共许可证第 3 版或更新版本发布，不提供任何担保。"), this);
    licence->setObjectName(QStringLiteral("licenceLabel"));
    licence->setWordWrap(true);
    const QString site = QStringLiteral(VELMORA_HOMEPAGE);
    // One argument fills both the target and the visible text; escaping keeps an '&' or a quote in
    // the address from breaking the markup.
    auto *link = new QLabel(QStringLiteral("<a href=\"%1\">%1</a>").arg(site.toHtmlEscaped()), this);
    link->setObjectName(QStringLiteral("siteLabel"));
    link->setOpenExternalLinks(true);
    auto *okButton = new QPushButton(this);
    // The Chinese text becomes "确定(&O)"; a translation with its own '&' keeps that letter.
    setTextWithMnemonic(okButton, tr("确定"), 'O');
    okButton->setDefault(true);
    okButton->setMinimumSize(du.x(50), du.y(14));
    connect(okButton, &QPushButton::clicked, this, &CAboutDlg::accept);

    // The icon beside the two lines of text, OK under them on the right.
    auto *layout = new QGridLayout(this);
    layout->setContentsMargins(du.x(14), du.y(14), du.x(7), du.y(7));
    layout->setHorizontalSpacing(du.x(7));
    layout->setVerticalSpacing(du.y(4));
    layout->addWidget(icon, 0, 0, 4, 1);
    layout->addWidget(version, 0, 1);
    layout->addWidget(info, 1, 1);
    layout->addWidget(licence, 2, 1);
    layout->addWidget(link, 3, 1);
    layout->addWidget(okButton, 4, 1, Qt::AlignRight);
    layout->setColumnMinimumWidth(1, du.x(114));
    // The dialog stays at its layout's size hint, so the user cannot resize it.
    layout->setSizeConstraint(QLayout::SetFixedSize);
}
