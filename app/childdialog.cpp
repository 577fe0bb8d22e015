/*
 * Asks for another base name and takes it only when it can serve as a file name. OK runs accept,
 * which passes the text to baseNameRefusal: a refusal appears under the field and the dialog stays
 * open, otherwise the name is stored and the dialog closes. freeBaseName works without the dialog
 * and looks for an unused numbered name on disk.
 */
#include "app/childdialog.h"

#include <filesystem>
#include <system_error>

#include <QCoreApplication>
#include <QFile>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/dialogunits.h"
#include "app/mnemonic.h"
#include "job/job.h"

QString baseNameRefusal(const QString &name)
{
    // IsValidBaseName alone decides, on the encoded bytes; the tests below only pick the message,
    // so a refusal they don't recognise gets the last one.
    if (IsValidBaseName(QFile::encodeName(name).toStdString()))
        return {};
    if (name.isEmpty())
        return CChildDialog::tr("文件名不能为空");
    if (name == QLatin1String(".") || name == QLatin1String(".."))
        return CChildDialog::tr("文件名不能是“.”或“..”");
    return CChildDialog::tr("文件名不能包含“/”或空字符");
}

QString freeBaseName(const QString &folder, const QString &baseName, const QString &extension)
{
    const std::filesystem::path dir(QFile::encodeName(folder).toStdString());
    for (int number = 1;; ++number) {
        QString candidate = QStringLiteral("%1 (%2)").arg(baseName).arg(number);
        std::error_code error;
        // With "clip (1).mp4" present and "clip (2).mp4" absent, the second round returns "clip
        // (2)", without the extension. The extension is appended as given, so it must bring its
        // own dot. The error_code overload keeps a failed lookup from throwing.
        const auto status =
            std::filesystem::symlink_status(dir / QFile::encodeName(candidate + extension).toStdString(), error);
        if (!std::filesystem::exists(status))
            return candidate;
    }
}

CChildDialog::CChildDialog(QWidget *parent)
    : QDialog(parent)
{
    setWindowTitle(tr("重命名"));
    const DialogUnits du(font());

    auto *label = new QLabel(tr("请输入新的文件名（不含扩展名）"), this);
    m_nameEdit = new QLineEdit(this);
    m_nameEdit->setObjectName(QStringLiteral("nameEdit"));
    m_nameEdit->setMinimumWidth(du.x(110));
    // A style that needs more than 14 units for its frame and text gets its own height, so the
    // text isn't cut off.
    m_nameEdit->setFixedHeight(qMax(du.y(14), m_nameEdit->sizeHint().height()));
    label->setBuddy(m_nameEdit);

    m_refusalLabel = new QLabel(this);
    m_refusalLabel->setObjectName(QStringLiteral("refusalLabel"));
    m_refusalLabel->setStyleSheet(QStringLiteral("color: #b00020;"));
    m_refusalLabel->hide();

    auto *okButton = new QPushButton(this);
    setTextWithMnemonic(okButton, tr("确定"), 'O');
    okButton->setObjectName(QStringLiteral("okButton"));
    okButton->setDefault(true);
    auto *cancelButton = new QPushButton(this);
    setTextWithMnemonic(cancelButton, tr("取消"), 'C');
    cancelButton->setObjectName(QStringLiteral("cancelButton"));
    for (QPushButton *button : {okButton, cancelButton})
        button->setMinimumSize(du.x(50), du.y(14));
    connect(okButton, &QPushButton::clicked, this, &CChildDialog::accept);
    connect(cancelButton, &QPushButton::clicked, this, &CChildDialog::reject);
    // textEdited fires for the user's typing but not for setText, so filling in a suggestion
    // leaves a shown refusal alone.
    connect(m_nameEdit, &QLineEdit::textEdited, m_refusalLabel, &QLabel::hide);

    // Geometry (dialog units, 309 x 58): label at 71,14; edit at 71,29,
    // 110 wide; OK and Cancel at 198,37 and 252,37, 50 x 14.
    auto *nameColumn = new QVBoxLayout;
    nameColumn->setSpacing(0);
    nameColumn->addWidget(label);
    nameColumn->addSpacing(du.y(7));
    nameColumn->addWidget(m_nameEdit);
    nameColumn->addWidget(m_refusalLabel);
    nameColumn->addStretch();

    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(du.x(4));
    buttons->addWidget(okButton);
    buttons->addWidget(cancelButton);
    auto *buttonColumn = new QVBoxLayout;
    buttonColumn->addStretch();
    buttonColumn->addLayout(buttons);

    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(du.x(71), du.y(14), du.x(7), du.y(7));
    // While the edit sets the column's width, 71 + 110 + 17 puts OK at 198, 198 + 50 + 4 puts
    // Cancel at 252, and 252 + 50 + 7 gives the full 309.
    layout->setSpacing(du.x(17));
    layout->addLayout(nameColumn, 1);
    layout->addLayout(buttonColumn);
    layout->setSizeConstraint(QLayout::SetFixedSize);
}

void CChildDialog::setSuggestion(const QString &name)
{
    m_nameEdit->setText(name);
    m_nameEdit->selectAll();
}

void CChildDialog::accept()
{
    const QString name = m_nameEdit->text();
    const QString refusal = baseNameRefusal(name);
    if (!refusal.isEmpty()) {
        m_refusalLabel->setText(refusal);
        m_refusalLabel->show();
        m_nameEdit->setFocus();
        return;
    }
    // Stored before the base call, which emits accepted, so slots connected to that signal already
    // read the new name.
    m_newBaseName = name;
    QDialog::accept();
}
