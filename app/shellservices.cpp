/*
 * Puts pickers and message boxes in front of the user and hands the answers back as plain values.
 * The modal calls return once the user has answered and run a nested event loop until then, so the
 * caller's state may have changed meanwhile. The replace question is split into building the box,
 * running it and reading it, which lets the screenshot code show the same box without asking.
 * Showing a result file starts with the file manager, falls back to opening the folder, and ends
 * in a notice when that fails too.
 */
#include "app/shellservices.h"

#include <memory>

#include <QCheckBox>
#include <QDesktopServices>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QUrl>

#include "app/childdialog.h"
#include "app/joblog.h"
#include "app/mediafiles.h"
#include "app/mnemonic.h"

namespace {
const QString kCaption = QStringLiteral("Velmora");
}

QStringList QtShellServices::pickFiles(QWidget *parent, const QString &startFolder)
{
    // The media filter lists well over a hundred patterns: the picker shows the
    // filters' names only.
    return QFileDialog::getOpenFileNames(parent, tr("选择要转换的文件"), startFolder,
                                         inputFileFilters().join(QStringLiteral(";;")), nullptr,
                                         QFileDialog::HideNameFilterDetails);
}

FolderPick QtShellServices::pickFolder(QWidget *parent, const QString &startFolder)
{
    // Asking for a URL lets a portal or a remote location come back as what
    // it is instead of a path that does not exist here.
    const QUrl url = QFileDialog::getExistingDirectoryUrl(
        parent, tr("请选择需要处理后保存的路径"), startFolder.isEmpty() ? QUrl() : QUrl::fromLocalFile(startFolder),
        QFileDialog::ShowDirsOnly, {QStringLiteral("file")});
    return folderPickOf(url);
}

// An empty URL means the picker was closed and keeps the default outcome, Cancelled. A remote URL
// has no local path, so it becomes NotAFolder with `path` left empty.
FolderPick folderPickOf(const QUrl &url)
{
    if (url.isEmpty())
        return {};
    FolderPick pick;
    const QString path = url.isLocalFile() ? url.toLocalFile() : QString();
    // A name typed into the picker that does not exist yet is a new
    // folder: Start makes it. Only something other than a folder is wrong.
    const QFileInfo info(path);
    // The existence test comes before isDir() because isDir() is also false for a missing path. So
    // /tmp/new that does not exist yet is Chosen, while an existing regular file of that name is
    // refused.
    if (path.isEmpty() || !info.isAbsolute() || (info.exists() && !info.isDir())) {
        pick.outcome = FolderPick::Outcome::NotAFolder;
        return pick;
    }
    pick.outcome = FolderPick::Outcome::Chosen;
    pick.path = path;
    return pick;
}

// Enter gives OK, the default button; Escape or closing the box counts as Cancel and returns
// false.
bool QtShellServices::question(QWidget *parent, const QString &text)
{
    return QMessageBox::question(parent, kCaption, text, QMessageBox::Ok | QMessageBox::Cancel, QMessageBox::Ok) ==
           QMessageBox::Ok;
}

void QtShellServices::information(QWidget *parent, const QString &text)
{
    QMessageBox::information(parent, kCaption, text, QMessageBox::Ok);
}

// The caller must delete the box when there is no parent. replaceAnswerOf() recognises the buttons
// by the object names set here, not by their translated texts, so both functions have to change
// together.
QMessageBox *createReplaceBox(QWidget *parent, const QString &text, bool offerApplyToAll)
{
    auto *box = new QMessageBox(QMessageBox::Question, kCaption, text, QMessageBox::NoButton, parent);
    QPushButton *replace = box->addButton(QtShellServices::tr("替换"), QMessageBox::AcceptRole);
    QPushButton *rename = box->addButton(QtShellServices::tr("重命名"), QMessageBox::ActionRole);
    QPushButton *cancel = box->addButton(QtShellServices::tr("取消"), QMessageBox::RejectRole);
    replace->setObjectName(QStringLiteral("replaceButton"));
    rename->setObjectName(QStringLiteral("renameButton"));
    cancel->setObjectName(QStringLiteral("cancelButton"));
    // The letters must differ within one box: R belongs to the replace button, so the rename
    // button takes N and the check box A.
    setTextWithMnemonic(replace, replace->text(), 'R');
    setTextWithMnemonic(rename, rename->text(), 'N');
    // Enter on the untouched box renames, so a stray key press does not replace a file.
    box->setDefaultButton(rename);
    box->setEscapeButton(cancel);
    // Without this box->checkBox() stays null, which replaceAnswerOf() reads as not applying to
    // all.
    if (offerApplyToAll) {
        auto *all = new QCheckBox(QtShellServices::tr("对所有已存在的文件执行此操作"), box);
        setTextWithMnemonic(all, all->text(), 'A');
        box->setCheckBox(all);
    }
    return box;
}

// Call this after the box has run. Cancel, or no clicked button at all, leaves `choice` at its
// default. The tick is reported whichever button was pressed, so Cancel with the box ticked still
// returns applyToAll as true.
ReplaceAnswer replaceAnswerOf(const QMessageBox &box)
{
    ReplaceAnswer answer;
    const QAbstractButton *clicked = box.clickedButton();
    const QString name = clicked ? clicked->objectName() : QString();
    if (name == QLatin1String("replaceButton"))
        answer.choice = ReplaceAnswer::Choice::Replace;
    else if (name == QLatin1String("renameButton"))
        answer.choice = ReplaceAnswer::Choice::Rename;
    answer.applyToAll = box.checkBox() && box.checkBox()->isChecked();
    return answer;
}

ReplaceAnswer QtShellServices::askReplace(QWidget *parent, const QString &text, bool offerApplyToAll)
{
    std::unique_ptr<QMessageBox> box(createReplaceBox(parent, text, offerApplyToAll));
    box->exec();
    return replaceAnswerOf(*box);
}

// Nothing is returned only when the dialog was not accepted; an accepted name is passed on as the
// dialog gives it.
std::optional<QString> QtShellServices::askNewName(QWidget *parent, const QString &suggestion)
{
    CChildDialog dialog(parent);
    dialog.setSuggestion(suggestion);
    if (dialog.exec() != QDialog::Accepted)
        return std::nullopt;
    return dialog.newBaseName();
}

void QtShellServices::failureNotice(QWidget *parent, const QString &text, const QString &details)
{
    // The details (the job's log) stay folded away behind Qt's own "Show
    // Details..." button.
    QMessageBox box(QMessageBox::Warning, kCaption, text, QMessageBox::Ok, parent);
    // With empty details Qt adds no such button and the box shows just the text.
    box.setDetailedText(details);
    box.exec();
}

// Returns the log's path, a blank line and the log's end, or an empty string when there is no log
// or it cannot be opened.
QString QtShellServices::lastJobLog()
{
    const QString path = currentJobLogPath();
    QFile file(path);
    if (path.isEmpty() || !file.open(QIODevice::ReadOnly))
        return {};
    // The end of the log says why; a long log is cut at a line start.
    constexpr qint64 kShown = qint64(16) * 1024;
    // A log of 20000 bytes is read from offset 3616, which leaves the last 16384.
    if (file.size() > kShown)
        file.seek(file.size() - kShown);
    QByteArray text = file.readAll();
    // The cut may fall inside a line or a UTF-8 character; dropping everything through the first
    // newline removes that fragment. Without a newline indexOf() gives -1, so 0 bytes are removed.
    if (file.size() > kShown)
        text.remove(0, text.indexOf('\n') + 1);
    return path + QStringLiteral("\n\n") + QString::fromUtf8(text);
}

bool QtShellServices::askOpenFolder(QWidget *parent, const QString &text)
{
    QMessageBox box(QMessageBox::Question, kCaption, text, QMessageBox::NoButton, parent);
    QPushButton *open = box.addButton(tr("打开文件夹"), QMessageBox::AcceptRole);
    QPushButton *close = box.addButton(tr("关闭"), QMessageBox::RejectRole);
    open->setObjectName(QStringLiteral("openFolderButton"));
    close->setObjectName(QStringLiteral("closeButton"));
    setTextWithMnemonic(open, open->text(), 'O');
    setTextWithMnemonic(close, close->text(), 'C');
    box.setDefaultButton(open);
    box.setEscapeButton(close);
    box.exec();
    // Escape and closing the box report the close button, so they return false.
    return box.clickedButton() == open;
}

bool QtShellServices::askKeepUnfinished(QWidget *parent, const QString &text)
{
    QMessageBox box(QMessageBox::Question, kCaption, text, QMessageBox::NoButton, parent);
    QPushButton *keep = box.addButton(tr("保留"), QMessageBox::AcceptRole);
    QPushButton *fresh = box.addButton(tr("新建队列"), QMessageBox::RejectRole);
    keep->setObjectName(QStringLiteral("keepButton"));
    fresh->setObjectName(QStringLiteral("newQueueButton"));
    setTextWithMnemonic(keep, keep->text(), 'K');
    setTextWithMnemonic(fresh, fresh->text(), 'N');
    // Enter and Escape both start a new queue; keeping the old one takes a deliberate choice of
    // the other button.
    box.setDefaultButton(fresh);
    box.setEscapeButton(fresh);
    box.exec();
    return box.clickedButton() == keep;
}

// The fallback for a whole folder, which ignores the file name. openFolder() is virtual, so a
// derived shell's own version is used. The translation context is spelled out and must match the
// one in the catalogues for the message to be translated.
void IShellServices::showInFolder(QWidget *parent, const QString &folder, const QString &)
{
    if (!openFolder(folder))
        information(parent, QCoreApplication::translate("CVelmoraDlg", "无法打开文件夹：\n%1").arg(folder));
}

void QtShellServices::showInFolder(QWidget *parent, const QString &folder, const QString &file)
{
    if (file.isEmpty()) {
        IShellServices::showInFolder(parent, folder, file);
        return;
    }
    // The answer comes later: the fallback is dropped with the window it
    // would speak to.
    QPointer<QWidget> window(parent);
    // Without a parent the application object stands in as the context for the late answer.
    QObject *context = parent ? static_cast<QObject *>(parent) : QCoreApplication::instance();
    // The callback runs after this method may have returned, so it holds a copy of the folder. It
    // also holds `this`, so the shell must outlive the context; CVelmoraApp::run() creates the
    // shell before the dialog and thus destroys it after.
    showItemInFileManager(
        file, context, [this, window, folder] { IShellServices::showInFolder(window, folder, QString()); }, m_names);
}

bool QtShellServices::openFolder(const QString &folder)
{
    // A file URL goes to the desktop's file manager as data, never through a
    // shell command line.
    return QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
}
