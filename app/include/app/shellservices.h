// The desktop services the dialog needs: pickers, message boxes, the rename
// dialog, opening a folder and showing a result in it. The dialog reaches
// them only through IShellServices, so tests can answer them without modal
// windows.
#pragma once

#include <optional>

#include <QCoreApplication>
#include <QString>
#include <QStringList>

#include "app/desktopbus.h"

class QWidget;

// Result of the folder picker.
struct FolderPick {
    enum class Outcome {
        Cancelled, // the user closed the picker: nothing changes
        Chosen,    // `path` is a local folder
        NotAFolder // the user chose something without a local folder path
    };
    Outcome outcome = Outcome::Cancelled;
    QString path; // set for Chosen only
};

class QUrl;
// What the picker's answer `url` is: nothing (Cancelled), a local folder,
// or one not made yet (Chosen: a name typed into the picker), or something
// else (NotAFolder: a file, a remote place).
FolderPick folderPickOf(const QUrl &url);

// Answer to "the target exists": replace it, choose another name, or leave
// this input alone. `applyToAll` is only ever set when it was offered.
struct ReplaceAnswer {
    enum class Choice { Replace, Rename, Cancel };
    Choice choice = Choice::Cancel;
    bool applyToAll = false;
};

class IShellServices {
public:
    virtual ~IShellServices() = default;

    // The chosen input files (one or several), empty when cancelled. The
    // picker opens in `startFolder` when it is not empty.
    virtual QStringList pickFiles(QWidget *parent, const QString &startFolder) = 0;
    virtual FolderPick pickFolder(QWidget *parent, const QString &startFolder) = 0;
    // OK/Cancel question; true for OK.
    virtual bool question(QWidget *parent, const QString &text) = 0;
    // A notice with an OK button only.
    virtual void information(QWidget *parent, const QString &text) = 0;
    // Replace / Rename (the default) / Cancel, with an "apply to all" box
    // when `offerApplyToAll`.
    virtual ReplaceAnswer askReplace(QWidget *parent, const QString &text, bool offerApplyToAll) = 0;
    // The rename dialog, its field pre-filled with `suggestion`: the typed
    // base name on OK, nothing on Cancel.
    virtual std::optional<QString> askNewName(QWidget *parent, const QString &suggestion) = 0;
    // A failure: `text` with OK, and "Show details" revealing `details`.
    virtual void failureNotice(QWidget *parent, const QString &text, const QString &details) = 0;
    // The log of the job that ended last, for "Show details"; empty when no
    // log is kept.
    virtual QString lastJobLog() { return {}; }
    // Shows the folder in the desktop's file manager; false when nothing
    // could open it.
    virtual bool openFolder(const QString &folder) = 0;
    // The question after a conversion: true for "Open Folder", false for
    // "Close". By default the OK/Cancel question.
    virtual bool askOpenFolder(QWidget *parent, const QString &text) { return question(parent, text); }
    // Whether the rows left from before stay in the queue beside new files
    // (true) or a fresh queue starts (false).
    virtual bool askKeepUnfinished(QWidget *parent, const QString &text) { return question(parent, text); }
    // Shows `file` selected in the file manager, or `folder` opened where
    // the file manager cannot select it (or `file` is empty); tells the user
    // when nothing could open the folder. By default: openFolder(folder).
    virtual void showInFolder(QWidget *parent, const QString &folder, const QString &file);
};

// The real services: QFileDialog, QMessageBox, CChildDialog, the file
// manager over D-Bus and QDesktopServices.
class QtShellServices : public IShellServices {
    Q_DECLARE_TR_FUNCTIONS(QtShellServices)

public:
    explicit QtShellServices(DesktopBusNames names = {})
        : m_names(std::move(names))
    {
    }

    QStringList pickFiles(QWidget *parent, const QString &startFolder) override;
    FolderPick pickFolder(QWidget *parent, const QString &startFolder) override;
    bool question(QWidget *parent, const QString &text) override;
    void information(QWidget *parent, const QString &text) override;
    ReplaceAnswer askReplace(QWidget *parent, const QString &text, bool offerApplyToAll) override;
    std::optional<QString> askNewName(QWidget *parent, const QString &suggestion) override;
    void failureNotice(QWidget *parent, const QString &text, const QString &details) override;
    // The end of the file currentJobLogPath() names (its path first).
    QString lastJobLog() override;
    bool openFolder(const QString &folder) override;
    bool askOpenFolder(QWidget *parent, const QString &text) override;
    // "Keep Them" or "New Queue" (the default).
    bool askKeepUnfinished(QWidget *parent, const QString &text) override;
    // Asks the file manager to select `file` (org.freedesktop.FileManager1)
    // and returns at once; opens the folder when no file manager answers.
    void showInFolder(QWidget *parent, const QString &folder, const QString &file) override;

private:
    const DesktopBusNames m_names;
};

// The replace question as a message box, not shown: Replace, Rename (the
// default) and Cancel (Escape), the "apply to all" box when offered. The
// screenshots and the tests look at it.
class QMessageBox;
QMessageBox *createReplaceBox(QWidget *parent, const QString &text, bool offerApplyToAll);
ReplaceAnswer replaceAnswerOf(const QMessageBox &box);
