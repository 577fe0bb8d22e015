// The main dialog: pick the input file and the output folder, see the
// output path, start the conversion and watch its progress. When the job
// ends, a notice tells the result and offers to open the output folder.
#pragma once

#include <memory>

#include <QDialog>
#include <QString>

#include "job/job.h"

class QLineEdit;
class QProgressBar;
class QPushButton;
class DialogProgressTarget;
class IShellServices;

// `folder` joined with `fileName` by the platform's rules; an empty file
// name leaves the folder with a trailing separator. The dialog shows
// exactly the path the job writes.
QString joinOutputPath(const QString &folder, const QString &fileName);

class CVelmoraDlg : public QDialog {
    Q_OBJECT

public:
    // `shell` answers pickers and questions; it must outlive the dialog.
    explicit CVelmoraDlg(IShellServices &shell, QWidget *parent = nullptr);
    // Stops a running job and waits for it.
    ~CVelmoraDlg() override;

    bool jobRunning() const { return m_convertThread != nullptr; }
    // The parameters of the job started last.
    const JobParams &jobParams() const { return m_jobParams; }

signals:
    // The completion notice has been answered (or skipped while closing).
    void jobFinished();

public slots:
    // Closing while a job runs asks the engine to stop and waits for the job,
    // which removes its temporary file.
    void reject() override;

private slots:
    void onPickFile();
    void onPickFolder();
    void onStart();
    void onAbout();

private:
    // The completion notice of the job numbered `serial`.
    void onJobFinished(quint64 serial, const JobResult &result);
    // Disables the pickers and Start while a job runs. Enabling again leaves
    // Start off: it comes back with the next successful pick.
    void setInteractionEnabled(bool enabled);
    void showOutputPath();
    QString outputPath() const;
    // Asks for names until one is usable; false when the user cancels.
    bool askForNewName();
    void stopJob();

    IShellServices &m_shell;

    QLineEdit *m_inputEdit = nullptr;
    QLineEdit *m_outputEdit = nullptr;
    QPushButton *m_pickFileButton = nullptr;
    QPushButton *m_pickFolderButton = nullptr;
    QPushButton *m_startButton = nullptr;
    QProgressBar *m_progressBar = nullptr;
    std::unique_ptr<DialogProgressTarget> m_progressTarget;

    QString m_dialogInputPath;
    QString m_dialogFolder;
    QString m_dialogBaseName;
    QString m_dialogExtension;
    bool m_folderChosen = false;
    bool m_fileAccepted = false;

    quint64 m_jobSerial = 0; // counts Starts
    JobParams m_jobParams;
    std::unique_ptr<CProgressThread> m_progressThread;
    std::unique_ptr<CConvertThread> m_convertThread;
};
