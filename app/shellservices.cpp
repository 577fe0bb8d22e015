#include "app/shellservices.h"

#include <QDesktopServices>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QUrl>

#include "app/childdialog.h"

namespace {
const QString kCaption = QStringLiteral("Velmora");
}

QString inputFileFilters()
{
    return QStringLiteral("Video Files (*.mp4 );;Audio Files (*.m4a);;All Files (*)");
}

QString QtShellServices::pickFile(QWidget *parent)
{
    return QFileDialog::getOpenFileName(parent, QString(), QString(), inputFileFilters());
}

FolderPick QtShellServices::pickFolder(QWidget *parent)
{
    // Asking for a URL lets a portal or a remote location come back as what
    // it is instead of a path that does not exist here.
    const QUrl url = QFileDialog::getExistingDirectoryUrl(
        parent, QStringLiteral("请选择需要处理后保存的路径"), QUrl(), QFileDialog::ShowDirsOnly,
        {QStringLiteral("file")});
    if (url.isEmpty())
        return {};
    FolderPick pick;
    const QString path = url.isLocalFile() ? url.toLocalFile() : QString();
    if (path.isEmpty() || !QFileInfo(path).isDir()) {
        pick.outcome = FolderPick::Outcome::NotAFolder;
        return pick;
    }
    pick.outcome = FolderPick::Outcome::Chosen;
    pick.path = path;
    return pick;
}

bool QtShellServices::question(QWidget *parent, const QString &text)
{
    return QMessageBox::question(parent, kCaption, text, QMessageBox::Ok | QMessageBox::Cancel,
                                 QMessageBox::Ok) == QMessageBox::Ok;
}

void QtShellServices::information(QWidget *parent, const QString &text)
{
    QMessageBox::information(parent, kCaption, text, QMessageBox::Ok);
}

std::optional<QString> QtShellServices::askNewName(QWidget *parent)
{
    CChildDialog dialog(parent);
    if (dialog.exec() != QDialog::Accepted)
        return std::nullopt;
    return dialog.newBaseName();
}

void QtShellServices::openFolder(const QString &folder)
{
    // A file URL goes to the desktop's file manager as data, never through a
    // shell command line.
    QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
}
