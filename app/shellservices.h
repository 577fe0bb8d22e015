// The desktop services the dialog needs: pickers, message boxes, the rename
// dialog and opening a folder. The dialog reaches them only through
// IShellServices, so tests can answer them without modal windows.
#pragma once

#include <optional>

#include <QString>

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

class IShellServices {
public:
    virtual ~IShellServices() = default;

    // The input file's full path, or an empty string when cancelled.
    virtual QString pickFile(QWidget *parent) = 0;
    virtual FolderPick pickFolder(QWidget *parent) = 0;
    // OK/Cancel question; true for OK.
    virtual bool question(QWidget *parent, const QString &text) = 0;
    // A notice with an OK button only.
    virtual void information(QWidget *parent, const QString &text) = 0;
    // The rename dialog: the typed base name on OK, nothing on Cancel.
    virtual std::optional<QString> askNewName(QWidget *parent) = 0;
    // Shows the folder in the desktop's file manager.
    virtual void openFolder(const QString &folder) = 0;
};

// The real services: QFileDialog, QMessageBox, CChildDialog, QDesktopServices.
class QtShellServices : public IShellServices {
public:
    QString pickFile(QWidget *parent) override;
    FolderPick pickFolder(QWidget *parent) override;
    bool question(QWidget *parent, const QString &text) override;
    void information(QWidget *parent, const QString &text) override;
    std::optional<QString> askNewName(QWidget *parent) override;
    void openFolder(const QString &folder) override;
};

// The open-file dialog's filters. "All Files" matches every name, with or
// without a dot.
QString inputFileFilters();
