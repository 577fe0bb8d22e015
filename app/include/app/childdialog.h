// The rename dialog: asks for a new base name for the result when the
// planned output file already exists and the user chose to rename.
#pragma once

#include <QDialog>
#include <QString>

class QLabel;
class QLineEdit;

// Why a typed base name cannot be used, or an empty string when it can.
// A name must stay inside the chosen folder: not empty, not "." or "..",
// without '/' or NUL. Anything else is taken as typed (no trimming).
QString baseNameRefusal(const QString &name);

// The first of "base (1)", "base (2)", ... for which no file
// folder/name+extension exists (a dangling link counts as existing).
QString freeBaseName(const QString &folder, const QString &baseName, const QString &extension);

class CChildDialog : public QDialog {
    Q_OBJECT

public:
    explicit CChildDialog(QWidget *parent = nullptr);

    // Fills the field with `name`, selected so typing replaces it.
    void setSuggestion(const QString &name);
    // The accepted name; empty unless the dialog ended with OK.
    QString newBaseName() const { return m_newBaseName; }

public slots:
    // Takes the typed name, or keeps the dialog open and says why not.
    void accept() override;

private:
    QLineEdit *m_nameEdit = nullptr;
    QLabel *m_refusalLabel = nullptr;
    QString m_newBaseName;
};
