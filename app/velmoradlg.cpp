#include "app/velmoradlg.h"

#include <filesystem>
#include <system_error>

#include <QFile>
#include <QFileInfo>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QProgressBar>
#include <QPushButton>

#include "app/aboutdlg.h"
#include "app/appicon.h"
#include "app/childdialog.h"
#include "app/dialogunits.h"
#include "app/progresstarget.h"
#include "app/shellservices.h"
#include "job/probe.h"

namespace {

std::filesystem::path toFsPath(const QString &path)
{
    return std::filesystem::path(QFile::encodeName(path).toStdString());
}

std::string toJobString(const QString &path)
{
    return QFile::encodeName(path).toStdString();
}

// Also a dangling link counts: the job would replace it.
bool pathExists(const QString &path)
{
    std::error_code error;
    return std::filesystem::exists(std::filesystem::symlink_status(toFsPath(path), error));
}

} // namespace

QString joinOutputPath(const QString &folder, const QString &fileName)
{
    const std::filesystem::path joined = toFsPath(folder) / toFsPath(fileName);
    return QFile::decodeName(QByteArray::fromStdString(joined.native()));
}

CVelmoraDlg::CVelmoraDlg(IShellServices &shell, QWidget *parent)
    : QDialog(parent)
    , m_shell(shell)
{
    setWindowTitle(QStringLiteral("Velmora"));
    setWindowIcon(velmoraIcon());
    setWindowFlag(Qt::WindowMinimizeButtonHint);
    const DialogUnits du(font());

    auto *inputLabel = new QLabel(QStringLiteral("请选择需转码文件"), this);
    auto *outputLabel = new QLabel(QStringLiteral("请选择转码后文件保存的目录"), this);
    m_inputEdit = new QLineEdit(this);
    m_inputEdit->setObjectName(QStringLiteral("inputEdit"));
    m_outputEdit = new QLineEdit(this);
    m_outputEdit->setObjectName(QStringLiteral("outputEdit"));
    for (QLineEdit *edit : {m_inputEdit, m_outputEdit}) {
        edit->setReadOnly(true);
        edit->setMinimumWidth(du.x(205));
    }
    m_startButton = new QPushButton(QStringLiteral("开始处理"), this);
    m_startButton->setObjectName(QStringLiteral("startButton"));
    m_pickFileButton = new QPushButton(QStringLiteral("选择文件"), this);
    m_pickFileButton->setObjectName(QStringLiteral("pickFileButton"));
    m_pickFolderButton = new QPushButton(QStringLiteral("选择目录"), this);
    m_pickFolderButton->setObjectName(QStringLiteral("pickFolderButton"));
    for (QPushButton *button : {m_startButton, m_pickFileButton, m_pickFolderButton}) {
        button->setMinimumSize(du.x(50), du.y(14));
        button->setAutoDefault(false);
    }
    m_progressBar = new QProgressBar(this);
    m_progressBar->setObjectName(QStringLiteral("progressBar"));
    m_progressBar->setTextVisible(false);
    m_progressBar->setMinimumHeight(du.y(14));
    m_progressTarget = std::make_unique<DialogProgressTarget>(m_progressBar);

    // Geometry (dialog units, 291 x 111): labels at y 18 and 52, the fields
    // at x 17, y 31 and 69 (205 wide), the bar at y 90, the buttons at x 234
    // (50 x 14). Width goes to the fields and the bar; height to the gap
    // above the bar, so Start stays in the bottom corner.
    auto *layout = new QGridLayout(this);
    layout->setContentsMargins(du.x(17), du.y(11), du.x(7), du.y(7));
    layout->setHorizontalSpacing(du.x(12));
    layout->setVerticalSpacing(0);
    layout->addWidget(inputLabel, 0, 0, 1, 2);
    layout->setRowMinimumHeight(1, du.y(5));
    layout->addWidget(m_inputEdit, 2, 0);
    layout->addWidget(m_pickFileButton, 2, 1);
    layout->setRowMinimumHeight(3, du.y(7));
    layout->addWidget(outputLabel, 4, 0, 1, 2);
    layout->setRowMinimumHeight(5, du.y(5));
    layout->addWidget(m_outputEdit, 6, 0);
    layout->addWidget(m_pickFolderButton, 6, 1);
    layout->setRowMinimumHeight(7, du.y(7));
    layout->setRowStretch(7, 1);
    layout->addWidget(m_progressBar, 8, 0);
    layout->addWidget(m_startButton, 8, 1);
    layout->setColumnStretch(0, 1);

    // The about entry of the window's menu.
    auto *menuBar = new QMenuBar(this);
    QAction *about = menuBar->addAction(QStringLiteral("&About Velmora..."));
    connect(about, &QAction::triggered, this, &CVelmoraDlg::onAbout);
    layout->setMenuBar(menuBar);

    connect(m_pickFileButton, &QPushButton::clicked, this, &CVelmoraDlg::onPickFile);
    connect(m_pickFolderButton, &QPushButton::clicked, this, &CVelmoraDlg::onPickFolder);
    connect(m_startButton, &QPushButton::clicked, this, &CVelmoraDlg::onStart);

    m_startButton->setEnabled(false);
    resize(layout->totalMinimumSize().expandedTo(
        QSize(du.x(291), du.y(111) + menuBar->sizeHint().height())));
}

CVelmoraDlg::~CVelmoraDlg()
{
    stopJob();
}

void CVelmoraDlg::setInteractionEnabled(bool enabled)
{
    m_pickFileButton->setEnabled(enabled);
    m_pickFolderButton->setEnabled(enabled);
    if (!enabled)
        m_startButton->setEnabled(false);
}

QString CVelmoraDlg::outputPath() const
{
    return joinOutputPath(m_dialogFolder, m_dialogBaseName + m_dialogExtension);
}

void CVelmoraDlg::showOutputPath()
{
    m_outputEdit->setText(outputPath());
}

void CVelmoraDlg::onPickFile()
{
    const QString path = m_shell.pickFile(this);
    if (path.isEmpty())
        return;
    m_dialogBaseName = QFileInfo(path).completeBaseName();
    m_inputEdit->setText(path);
    m_dialogInputPath = path;

    const int verdict = ProbeMediaKind(toJobString(path).c_str());
    m_fileAccepted = verdict == 1 || verdict == 2;
    if (!m_fileAccepted)
        m_shell.information(this, QStringLiteral("无法识别的媒体文件"));
    m_dialogExtension = verdict == 1 ? QStringLiteral(".m4a") : QStringLiteral(".mp4");
    if (!m_dialogFolder.isEmpty())
        showOutputPath();
    if (m_fileAccepted && m_folderChosen)
        m_startButton->setEnabled(true);
}

void CVelmoraDlg::onPickFolder()
{
    const FolderPick pick = m_shell.pickFolder(this);
    if (pick.outcome == FolderPick::Outcome::Cancelled)
        return;
    if (pick.outcome == FolderPick::Outcome::Chosen) {
        m_folderChosen = true;
        m_dialogFolder = pick.path;
        showOutputPath();
        if (m_fileAccepted)
            m_startButton->setEnabled(true);
        return;
    }
    m_shell.information(this, QStringLiteral("无效的目录,请重新选择"));
    m_folderChosen = false;
    m_dialogFolder.clear();
    // Without a folder the result would land wherever the process happens to
    // run: nothing to show, nothing to start.
    m_outputEdit->clear();
    m_startButton->setEnabled(false);
}

bool CVelmoraDlg::askForNewName()
{
    for (;;) {
        const std::optional<QString> name = m_shell.askNewName(this);
        if (!name)
            return false;
        const QString refusal = baseNameRefusal(*name);
        if (refusal.isEmpty()) {
            m_dialogBaseName = *name;
            showOutputPath();
            return true;
        }
        m_shell.information(this, refusal);
    }
}

void CVelmoraDlg::onStart()
{
    if (jobRunning())
        return;
    m_progressTarget->reset();

    // Every name, also a new one, is checked against an existing file; the
    // file is replaced only when the user said so, and declining both the
    // replacement and the rename cancels Start.
    while (pathExists(outputPath())) {
        const QString question =
            m_dialogBaseName + m_dialogExtension + QStringLiteral("已存在。\n要替换它吗？");
        if (m_shell.question(this, question))
            break;
        if (!askForNewName())
            return;
    }

    m_jobParams.InputPath = toJobString(m_dialogInputPath);
    m_jobParams.OutputFolder = toJobString(m_dialogFolder);
    m_jobParams.OutputBaseName = toJobString(m_dialogBaseName);

    setInteractionEnabled(false);
    m_progressThread = std::make_unique<CProgressThread>(*m_progressTarget);
    m_progressThread->post(MSG_RUN_PROGRESS);
    // Runs on the job worker, which the dialog joins before it goes away.
    // The serial tells a notice of this job from one of a job stopped earlier.
    const quint64 serial = ++m_jobSerial;
    m_convertThread = std::make_unique<CConvertThread>(m_jobParams, [this, serial](const JobResult &result) {
        QMetaObject::invokeMethod(
            this, [this, serial, result] { onJobFinished(serial, result); }, Qt::QueuedConnection);
    });
    m_convertThread->post(MSG_RUN_JOB);
}

void CVelmoraDlg::onJobFinished(quint64 serial, const JobResult &result)
{
    if (!jobRunning() || serial != m_jobSerial)
        return;
    m_convertThread->join();
    m_convertThread.reset();
    m_progressThread.reset(); // stops the relay and joins it
    m_progressTarget->fill();
    setInteractionEnabled(true);
    const QString notice = QString::fromStdString(result.StatusMessage) + QStringLiteral(",是否打开目标文件夹？");
    if (m_shell.question(this, notice))
        m_shell.openFolder(m_dialogFolder);
    emit jobFinished();
}

void CVelmoraDlg::stopJob()
{
    if (!jobRunning())
        return;
    // The job keeps the request whatever stage it is in and ends soon after;
    // joining waits for its clean-up.
    CancelJob();
    m_convertThread->join();
    m_convertThread.reset();
    m_progressThread.reset();
    setInteractionEnabled(true);
}

void CVelmoraDlg::reject()
{
    if (jobRunning()) {
        // The job's own notice, still queued, is stale and stays silent.
        stopJob();
        emit jobFinished();
    }
    QDialog::reject();
}

void CVelmoraDlg::onAbout()
{
    CAboutDlg about(this);
    about.exec();
}
