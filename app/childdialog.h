// The rename dialog: asks for a new base name for the result when the
// planned output file exists and the user declined to replace it.
#pragma once

#include <QDialog>
#include <QString>

class QLabel;
class QLineEdit;

// Why a typed base name cannot be used, or an empty string when it can.
// A name must stay inside the chosen folder: not empty, not "." or "..",
// without '/' or NUL. Anything else is taken as typed (no trimming).
QString baseNameRefusal(const QString &name);

class CChildDialog : public QDialog {
    Q_OBJECT

public:
    explicit CChildDialog(QWidget *parent = nullptr);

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
