#include "app/velmoradlg.h"

#include <filesystem>
#include <system_error>

#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileInfo>
#include <QGridLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QTimer>
#include <QTreeWidget>
#include <QUrl>

#include "app/aboutdlg.h"
#include "app/appicon.h"
#include "app/childdialog.h"
#include "app/dialogunits.h"
#include "app/joblog.h"
#include "app/mediafiles.h"
#include "app/mnemonic.h"
#include "app/progresstarget.h"
#include "job/probe.h"

namespace {

const char *const kInputFolderKey = "paths/inputFolder";
const char *const kOutputFolderKey = "paths/outputFolder";

enum QueueColumn { NameColumn, StateColumn, ActionColumn };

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

QString extensionFor(int verdict)
{
    return verdict == MediaKindAudio ? QStringLiteral(".m4a") : QStringLiteral(".mp4");
}

// Local files and folders named by a drop.
QStringList localPaths(const QMimeData *data)
{
    QStringList paths;
    if (!data || !data->hasUrls())
        return paths;
    for (const QUrl &url : data->urls())
        if (url.isLocalFile() && !url.toLocalFile().isEmpty())
            paths << url.toLocalFile();
    return paths;
}

} // namespace

QString joinOutputPath(const QString &folder, const QString &fileName)
{
    const std::filesystem::path joined = toFsPath(folder) / toFsPath(fileName);
    return QFile::decodeName(QByteArray::fromStdString(joined.native()));
}

QString CVelmoraDlg::statusText(const std::string &status)
{
    static const struct {
        const char *status;
        const char *text;
    } kTexts[] = {
        {kStatusMp4Done, QT_TR_NOOP("生成mp4文件成功")},       {kStatusMp4Failed, QT_TR_NOOP("生成mp4文件失败")},
        {kStatusM4aDone, QT_TR_NOOP("生成m4a文件成功")},       {kStatusM4aFailed, QT_TR_NOOP("生成m4a文件失败")},
        {kStatusUnrecognised, QT_TR_NOOP("输入文件无法识别")},
    };
    for (const auto &entry : kTexts)
        if (status == entry.status)
            return tr(entry.text);
    return QString::fromStdString(status);
}

QString CVelmoraDlg::replaceQuestion(const QString &fileName)
{
    return tr("%1已存在。\n要替换它吗？").arg(fileName);
}

CVelmoraDlg::CVelmoraDlg(IShellServices &shell, QSettings *settings, QWidget *parent)
    : QDialog(parent)
    , m_shell(shell)
    , m_settings(settings)
{
    setWindowTitle(QStringLiteral("Velmora"));
    setWindowIcon(velmoraIcon());
    setWindowFlag(Qt::WindowMinimizeButtonHint);
    setAcceptDrops(true);
    const DialogUnits du(font());

    auto *inputLabel = new QLabel(tr("请选择需转码文件"), this);
    auto *outputLabel = new QLabel(tr("请选择转码后文件保存的目录"), this);
    m_inputEdit = new QLineEdit(this);
    m_inputEdit->setObjectName(QStringLiteral("inputEdit"));
    m_outputEdit = new QLineEdit(this);
    m_outputEdit->setObjectName(QStringLiteral("outputEdit"));
    for (QLineEdit *edit : {m_inputEdit, m_outputEdit}) {
        edit->setReadOnly(true);
        edit->setMinimumWidth(du.x(205));
    }
    m_startButton = new QPushButton(this);
    m_startButton->setObjectName(QStringLiteral("startButton"));
    m_pickFileButton = new QPushButton(this);
    m_pickFileButton->setObjectName(QStringLiteral("pickFileButton"));
    setTextWithMnemonic(m_pickFileButton, tr("选择文件"), 'F');
    m_pickFolderButton = new QPushButton(this);
    m_pickFolderButton->setObjectName(QStringLiteral("pickFolderButton"));
    setTextWithMnemonic(m_pickFolderButton, tr("选择目录"), 'O');
    for (QPushButton *button : {m_startButton, m_pickFileButton, m_pickFolderButton}) {
        button->setMinimumSize(du.x(50), du.y(14));
        // Enter on a focused button presses it; elsewhere it presses Start.
        button->setAutoDefault(true);
    }
    m_startButton->setDefault(true);
    m_progressBar = new QProgressBar(this);
    m_progressBar->setObjectName(QStringLiteral("progressBar"));
    m_progressBar->setMinimumHeight(du.y(14));
    m_progressTarget = std::make_unique<DialogProgressTarget>(m_progressBar);
    m_progressTarget->onPercent = [this](int percent) { showEntryProgress(percent); };

    // The queue: shown only when several inputs were dropped or named.
    m_queueList = new QTreeWidget(this);
    m_queueList->setObjectName(QStringLiteral("queueList"));
    m_queueList->setColumnCount(3);
    m_queueList->setHeaderLabels({tr("文件"), tr("状态"), QString()});
    m_queueList->setRootIsDecorated(false);
    m_queueList->setSelectionMode(QAbstractItemView::NoSelection);
    m_queueList->header()->setStretchLastSection(false);
    m_queueList->header()->setSectionResizeMode(NameColumn, QHeaderView::Stretch);
    m_queueList->header()->setSectionResizeMode(StateColumn, QHeaderView::ResizeToContents);
    m_queueList->header()->setSectionResizeMode(ActionColumn, QHeaderView::ResizeToContents);
    m_queueList->setMinimumHeight(du.y(60));
    m_queueList->hide();

    // Each field has its label above it and its button beside it; the bar
    // sits under them with Start. Width goes to the fields and the bar;
    // height to the gap above the bar (or to the queue), so Start stays in
    // the bottom corner.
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
    layout->addWidget(m_queueList, 8, 0, 1, 2);
    layout->setRowStretch(8, 1);
    layout->setRowMinimumHeight(9, du.y(7));
    layout->addWidget(m_progressBar, 10, 0);
    layout->addWidget(m_startButton, 10, 1);
    layout->setColumnStretch(0, 1);

    // Tab order follows the layout: input, its button, folder, its button,
    // Start, then the queue.
    setTabOrder(m_inputEdit, m_pickFileButton);
    setTabOrder(m_pickFileButton, m_outputEdit);
    setTabOrder(m_outputEdit, m_pickFolderButton);
    setTabOrder(m_pickFolderButton, m_startButton);
    setTabOrder(m_startButton, m_queueList);

    // The about entry of the window's menu.
    auto *menuBar = new QMenuBar(this);
    QAction *about = menuBar->addAction(QString());
    setTextWithMnemonic(about, tr("关于 Velmora..."), 'A');
    connect(about, &QAction::triggered, this, &CVelmoraDlg::onAbout);
    layout->setMenuBar(menuBar);

    connect(m_pickFileButton, &QPushButton::clicked, this, &CVelmoraDlg::onPickFile);
    connect(m_pickFolderButton, &QPushButton::clicked, this, &CVelmoraDlg::onPickFolder);
    connect(m_startButton, &QPushButton::clicked, this, &CVelmoraDlg::onStartOrStop);

    // The places of the last run: the picker opens in the input folder, and
    // the output folder is chosen already when it is still there.
    if (m_settings) {
        m_lastInputFolder = m_settings->value(QLatin1String(kInputFolderKey)).toString();
        const QString folder = m_settings->value(QLatin1String(kOutputFolderKey)).toString();
        if (!folder.isEmpty() && QFileInfo(folder).isDir()) {
            m_dialogFolder = folder;
            m_folderChosen = true;
            showOutputPath();
        }
    }
    setInteractionEnabled(true);
    // Buttons keep room for their whole text, whatever the language.
    resize(layout->totalSizeHint().expandedTo(QSize(du.x(291), du.y(111) + menuBar->sizeHint().height())));
}

CVelmoraDlg::~CVelmoraDlg()
{
    stopAndWait();
}

void CVelmoraDlg::rememberFolder(const char *key, const QString &folder)
{
    if (m_settings && !folder.isEmpty())
        m_settings->setValue(QLatin1String(key), folder);
}

bool CVelmoraDlg::picksComplete() const
{
    return m_folderChosen && (queueMode() || m_fileAccepted);
}

void CVelmoraDlg::setInteractionEnabled(bool enabled)
{
    m_pickFileButton->setEnabled(enabled);
    m_pickFolderButton->setEnabled(enabled);
    // While a job runs Start is Stop; afterwards it is on when the picks
    // are complete.
    setTextWithMnemonic(m_startButton, enabled ? tr("开始处理") : tr("停止"), 'S');
    m_startButton->setEnabled(!enabled || picksComplete());
}

QString CVelmoraDlg::outputPath() const
{
    return joinOutputPath(m_dialogFolder, m_dialogBaseName + m_dialogExtension);
}

void CVelmoraDlg::showOutputPath()
{
    m_outputEdit->setText(outputPath());
}

// ---------------------------------------------------------------------------
// Picking
// ---------------------------------------------------------------------------

void CVelmoraDlg::onPickFile()
{
    const QStringList paths = m_shell.pickFiles(this, m_lastInputFolder);
    if (paths.isEmpty())
        return;
    openPaths(paths);
}

void CVelmoraDlg::openPaths(const QStringList &paths)
{
    if (jobRunning() || paths.isEmpty())
        return;
    if (paths.size() == 1 && !QFileInfo(paths.front()).isDir()) {
        pickInputFile(paths.front());
        return;
    }
    const QStringList files = collectInputFiles(paths);
    if (files.isEmpty()) {
        m_shell.information(this, tr("没有找到媒体文件"));
        return;
    }
    setQueue(files);
}

void CVelmoraDlg::pickInputFile(const QString &path)
{
    clearQueue();
    m_progressTarget->reset();
    m_dialogBaseName = QFileInfo(path).completeBaseName();
    m_inputEdit->setText(path);
    m_dialogInputPath = path;
    m_lastInputFolder = QFileInfo(path).absolutePath();
    rememberFolder(kInputFolderKey, m_lastInputFolder);

    const int verdict = ProbeMediaKind(toJobString(path).c_str());
    m_fileAccepted = verdict == MediaKindAudio || verdict == MediaKindVideo;
    if (!m_fileAccepted)
        m_shell.information(this, tr("无法识别的媒体文件"));
    m_dialogExtension = extensionFor(verdict);
    if (!m_dialogFolder.isEmpty())
        showOutputPath();
    // A refused file never disables Start.
    if (picksComplete())
        m_startButton->setEnabled(true);
}

void CVelmoraDlg::setQueue(const QStringList &files)
{
    m_progressTarget->reset();
    m_queue.clear();
    m_queueList->clear();
    for (const QString &file : files) {
        m_queue.push_back({file, QueueEntry::State::Waiting, {}});
        auto *item = new QTreeWidgetItem(m_queueList);
        item->setText(NameColumn, QFileInfo(file).fileName());
        item->setToolTip(NameColumn, file);
        setEntryState(int(m_queue.size()) - 1, QueueEntry::State::Waiting);
    }
    m_queueList->show();
    m_inputEdit->setText(tr("%n 个文件", nullptr, int(files.size())));
    m_lastInputFolder = QFileInfo(files.front()).absolutePath();
    rememberFolder(kInputFolderKey, m_lastInputFolder);
    // Each input keeps its own base name: the field shows the folder.
    m_dialogInputPath.clear();
    m_dialogBaseName.clear();
    m_dialogExtension.clear();
    m_fileAccepted = false;
    if (!m_dialogFolder.isEmpty())
        showOutputPath();
    m_startButton->setEnabled(picksComplete());
}

void CVelmoraDlg::clearQueue()
{
    if (!queueMode())
        return;
    m_queue.clear();
    m_queueList->clear();
    m_queueList->hide();
}

void CVelmoraDlg::onPickFolder()
{
    const FolderPick pick = m_shell.pickFolder(this, m_dialogFolder);
    if (pick.outcome == FolderPick::Outcome::Cancelled)
        return;
    m_progressTarget->reset();
    if (pick.outcome == FolderPick::Outcome::Chosen) {
        m_folderChosen = true;
        m_dialogFolder = pick.path;
        rememberFolder(kOutputFolderKey, pick.path);
        showOutputPath();
        if (picksComplete())
            m_startButton->setEnabled(true);
        return;
    }
    m_shell.information(this, tr("无效的目录,请重新选择"));
    m_folderChosen = false;
    m_dialogFolder.clear();
    // Without a folder the result would land wherever the process happens to
    // run: nothing to show, nothing to start.
    m_outputEdit->clear();
    m_startButton->setEnabled(false);
}

void CVelmoraDlg::dragEnterEvent(QDragEnterEvent *event)
{
    if (!jobRunning() && !localPaths(event->mimeData()).isEmpty())
        event->acceptProposedAction();
}

void CVelmoraDlg::dropEvent(QDropEvent *event)
{
    const QStringList paths = localPaths(event->mimeData());
    if (jobRunning() || paths.isEmpty())
        return;
    event->acceptProposedAction();
    openPaths(paths);
}

// ---------------------------------------------------------------------------
// Existing targets
// ---------------------------------------------------------------------------

std::optional<QString> CVelmoraDlg::askForNewName(const QString &suggestion)
{
    for (;;) {
        const std::optional<QString> name = m_shell.askNewName(this, suggestion);
        if (!name)
            return std::nullopt;
        const QString refusal = baseNameRefusal(*name);
        if (refusal.isEmpty())
            return name;
        m_shell.information(this, refusal);
    }
}

std::optional<CVelmoraDlg::Target> CVelmoraDlg::chooseTarget(const QString &baseName, const QString &extension,
                                                             bool offerApplyToAll)
{
    // Every name, also a new one, is checked against an existing file; the
    // file is replaced only when the user said so.
    Target target{baseName, false};
    while (pathExists(joinOutputPath(m_dialogFolder, target.baseName + extension))) {
        ReplaceAnswer answer;
        if (m_answerForAll) {
            answer = *m_answerForAll;
        } else {
            answer = m_shell.askReplace(this, replaceQuestion(target.baseName + extension), offerApplyToAll);
            if (answer.applyToAll)
                m_answerForAll = answer;
        }
        switch (answer.choice) {
        case ReplaceAnswer::Choice::Replace:
            target.replace = true;
            return target;
        case ReplaceAnswer::Choice::Cancel:
            return std::nullopt;
        case ReplaceAnswer::Choice::Rename:
            if (m_answerForAll) {
                target.baseName = freeBaseName(m_dialogFolder, target.baseName, extension);
                break;
            }
            if (std::optional<QString> name = askForNewName(freeBaseName(m_dialogFolder, target.baseName, extension)))
                target.baseName = *name;
            else
                return std::nullopt;
            break;
        }
    }
    return target;
}

// ---------------------------------------------------------------------------
// Start, stop and the end of a job
// ---------------------------------------------------------------------------

void CVelmoraDlg::onStartOrStop()
{
    if (jobRunning()) {
        requestStop();
        return;
    }
    if (!m_startButton->isEnabled())
        return;
    m_answerForAll.reset();
    m_stopRequested = false;
    m_progressTarget->reset();

    if (queueMode()) {
        // Inputs not converted yet; when all are done, all of them again.
        m_pending.clear();
        for (int i = 0; i < int(m_queue.size()); ++i)
            if (m_queue[i].state != QueueEntry::State::Done)
                m_pending.push_back(i);
        if (m_pending.empty())
            for (int i = 0; i < int(m_queue.size()); ++i)
                m_pending.push_back(i);
        for (int index : m_pending)
            setEntryState(index, QueueEntry::State::Waiting);
        runNextQueueEntry();
        return;
    }

    // Declining both the replacement and the rename cancels Start.
    const std::optional<Target> target = chooseTarget(m_dialogBaseName, m_dialogExtension, false);
    if (!target)
        return;
    m_dialogBaseName = target->baseName;
    showOutputPath();
    launchJob(m_dialogInputPath, m_dialogBaseName, target->replace);
}

void CVelmoraDlg::runNextQueueEntry()
{
    while (!m_pending.empty() && !m_stopRequested) {
        const int index = m_pending.front();
        m_pending.erase(m_pending.begin());
        const QueueEntry &entry = m_queue[index];
        const int verdict = ProbeMediaKind(toJobString(entry.path).c_str());
        if (verdict != MediaKindAudio && verdict != MediaKindVideo) {
            setEntryState(index, QueueEntry::State::Failed, statusText(kStatusUnrecognised));
            continue;
        }
        const std::optional<Target> target =
            chooseTarget(QFileInfo(entry.path).completeBaseName(), extensionFor(verdict), true);
        if (!target) {
            setEntryState(index, QueueEntry::State::Stopped);
            continue;
        }
        m_current = index;
        setEntryState(index, QueueEntry::State::Converting);
        launchJob(entry.path, target->baseName, target->replace);
        return;
    }
    // Inputs a stop left behind wait for the next Start.
    m_pending.clear();
    m_current = -1;
    finishRun();
}

void CVelmoraDlg::launchJob(const QString &input, const QString &baseName, bool replace)
{
    beginJobLog(input);
    m_jobParams.InputPath = toJobString(input);
    m_jobParams.OutputFolder = toJobString(m_dialogFolder);
    m_jobParams.OutputBaseName = toJobString(baseName);
    // A target that appears after the question is left alone.
    m_jobParams.ReplaceExisting = replace;

    m_progressTarget->begin();
    // Runs on the job worker, which the dialog joins before it goes away.
    // The serial tells a notice of this job from one of a job stopped earlier.
    const quint64 serial = ++m_jobSerial;
    m_convertThread = std::make_unique<CConvertThread>(
        m_jobParams,
        [this, serial](const JobResult &result) {
            QMetaObject::invokeMethod(
                this, [this, serial, result] { onJobFinished(serial, result); }, Qt::QueuedConnection);
        },
        m_progressTarget.get());
    setInteractionEnabled(false);
    emit conversionStarted();
}

void CVelmoraDlg::requestStop()
{
    if (!jobRunning())
        return;
    // The job keeps the request whatever stage it is in and ends soon after
    // with its result; the finish notice arrives as for any job.
    m_stopRequested = true;
    CancelJob();
}

// The reason shown for a failed input. The job words its reasons in
// English: under a translation they are shown as they are, with the Chinese
// texts the status text stands in for them (the reason goes to the tooltip).
QString CVelmoraDlg::failureText(const JobResult &result)
{
    const bool translated = tr("已取消") != QStringLiteral("已取消");
    return result.Reason.empty() || !translated ? statusText(result.StatusMessage)
                                                : QString::fromStdString(result.Reason);
}

void CVelmoraDlg::onJobFinished(quint64 serial, const JobResult &result)
{
    if (!jobRunning() || serial != m_jobSerial)
        return;
    m_convertThread->join();
    m_convertThread.reset();
    endJobLog();

    const bool cancelled = result.Cancelled;
    m_progressTarget->end(cancelled ? tr("已取消") : QString());

    if (queueMode()) {
        if (m_current >= 0) {
            if (result.Succeeded())
                setEntryState(m_current, QueueEntry::State::Done);
            else if (cancelled)
                setEntryState(m_current, QueueEntry::State::Stopped);
            else
                setEntryState(m_current, QueueEntry::State::Failed, failureText(result),
                              QString::fromStdString(result.Reason));
        }
        m_current = -1;
        if (!m_stopRequested) {
            runNextQueueEntry();
            return;
        }
        m_pending.clear();
        finishRun();
        return;
    }

    setInteractionEnabled(true);
    const QString finalPath = QFile::decodeName(QByteArray::fromStdString(result.FinalPath));
    emit conversionEnded({statusText(result.StatusMessage),
                          result.Succeeded() ? QFileInfo(finalPath).fileName() : failureText(result), cancelled});
    if (!cancelled) {
        const QString notice = tr("%1,是否打开目标文件夹？").arg(statusText(result.StatusMessage));
        if (m_shell.askOpenFolder(this, notice))
            m_shell.showInFolder(this, m_dialogFolder, finalPath);
    }
    emit jobFinished();
}

void CVelmoraDlg::finishRun()
{
    setInteractionEnabled(true);
    emit conversionEnded(queueOutcome());
    emit jobFinished();
}

ConversionOutcome CVelmoraDlg::queueOutcome() const
{
    int done = 0, failed = 0;
    QString lastFailure;
    for (const QueueEntry &entry : m_queue) {
        if (entry.state == QueueEntry::State::Done)
            ++done;
        if (entry.state == QueueEntry::State::Failed) {
            ++failed;
            lastFailure = QFileInfo(entry.path).fileName() + QStringLiteral(": ") + entry.detail;
        }
    }
    return {tr("%1 个文件已转换，%2 个失败").arg(done).arg(failed), lastFailure, m_stopRequested};
}

void CVelmoraDlg::stopAndWait()
{
    if (!jobRunning())
        return;
    // The job ends soon after the request; joining waits for its clean-up.
    m_stopRequested = true;
    CancelJob();
    m_convertThread->join();
    m_convertThread.reset();
    endJobLog();
    m_progressTarget->end(tr("已取消"));
    if (m_current >= 0)
        setEntryState(m_current, QueueEntry::State::Stopped);
    m_current = -1;
    m_pending.clear();
    setInteractionEnabled(true);
    emit conversionEnded({tr("已取消"), QString(), true});
}

void CVelmoraDlg::reject()
{
    // Escape and the window's close button (through closeEvent) come here.
    if (jobRunning()) {
        if (!m_shell.askStopAndClose(this))
            return;
        stopAndWait();
        emit jobFinished();
    }
    QDialog::reject();
}

void CVelmoraDlg::onAbout()
{
    CAboutDlg about(this);
    about.exec();
}

// ---------------------------------------------------------------------------
// The queue list
// ---------------------------------------------------------------------------

void CVelmoraDlg::setEntryState(int index, QueueEntry::State state, const QString &detail, const QString &why)
{
    QueueEntry &entry = m_queue[index];
    entry.state = state;
    entry.detail = detail;
    QTreeWidgetItem *item = m_queueList->topLevelItem(index);
    QString text;
    switch (state) {
    case QueueEntry::State::Waiting:
        text = tr("等待");
        break;
    case QueueEntry::State::Converting:
        text = tr("正在转换 %1%").arg(0);
        break;
    case QueueEntry::State::Done:
        text = tr("完成");
        break;
    case QueueEntry::State::Failed:
        text = tr("失败：%1").arg(detail);
        break;
    case QueueEntry::State::Stopped:
        text = tr("已取消");
        break;
    }
    item->setText(StateColumn, text);
    item->setToolTip(StateColumn, why.isEmpty() ? text : text + QLatin1Char('\n') + why);
    m_queueList->removeItemWidget(item, ActionColumn);
    if (state == QueueEntry::State::Done) {
        auto *open = new QPushButton(tr("打开文件夹"), m_queueList);
        open->setObjectName(QStringLiteral("openFolderButton"));
        open->setAutoDefault(false);
        open->setFlat(true);
        open->setMaximumHeight(m_queueList->fontMetrics().height() + 2);
        open->setStyleSheet(QStringLiteral("QPushButton { text-decoration: underline; color: palette(link); }"));
        const QString folder = m_dialogFolder;
        connect(open, &QPushButton::clicked, this, [this, folder] {
            if (!m_shell.openFolder(folder))
                m_shell.information(this, tr("无法打开文件夹：\n%1").arg(folder));
        });
        m_queueList->setItemWidget(item, ActionColumn, open);
    }
}

void CVelmoraDlg::showEntryProgress(int percent)
{
    if (m_current < 0 || !queueMode())
        return;
    m_queueList->topLevelItem(m_current)->setText(StateColumn, tr("正在转换 %1%").arg(percent));
}
