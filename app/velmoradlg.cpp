#include "app/velmoradlg.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <QComboBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QDir>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QMessageBox>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QTimer>
#include <QUrl>

#include "app/aboutdlg.h"
#include "app/appicon.h"
#include "app/childdialog.h"
#include "app/dialogunits.h"
#include "app/mediafiles.h"
#include "app/mnemonic.h"
#include "app/progresstarget.h"
#include "app/queuelist.h"
#include "texts/words.h"

namespace {

const char *const kInputFolderKey = "paths/inputFolder";
const char *const kOutputFolderKey = "paths/outputFolder";
const char *const kSizeKey = "output/size";

std::filesystem::path toFsPath(const QString &path)
{
    // encodeName gives the bytes the file system uses for the name; going through them keeps Qt
    // and std::filesystem on the same file, also for names outside ASCII.
    return std::filesystem::path(QFile::encodeName(path).toStdString());
}

// Also a dangling link counts: the job would replace it.
bool pathExists(const QString &path)
{
    std::error_code error;
    // symlink_status looks at the link itself instead of following it. The overload with an
    // error_code does not throw when the lookup fails.
    return std::filesystem::exists(std::filesystem::symlink_status(toFsPath(path), error));
}

// Local files and folders named by a drop.
QStringList localPaths(const QMimeData *data)
{
    QStringList paths;
    if (!data || !data->hasUrls())
        return paths;
    // Other URLs are skipped one by one, so a mixed drop still delivers its local files.
    for (const QUrl &url : data->urls())
        if (url.isLocalFile() && !url.toLocalFile().isEmpty())
            paths << url.toLocalFile();
    return paths;
}

} // namespace

QString CVelmoraDlg::replaceQuestion(const QString &fileName)
{
    return tr("%1已存在。\n要替换它吗？").arg(fileName);
}

CVelmoraDlg::CVelmoraDlg(IShellServices &shell, QSettings *settings, QueueStore store, QWidget *parent)
    : QDialog(parent)
    , m_shell(shell)
    , m_settings(settings)
    , m_keepsQueue(settings && store == QueueStore::Kept)
    , m_queue(new QueueModel(this))
    , m_runner(std::make_unique<QueueRun>(*m_queue, [this](const QString &baseName, const QString &extension,
                                                           bool offerApplyToAll) {
        return chooseTarget(baseName, extension, offerApplyToAll);
    }))
{
    setWindowTitle(QStringLiteral("Velmora"));
    setWindowIcon(velmoraIcon());
    setWindowFlag(Qt::WindowMinimizeButtonHint);
    setAcceptDrops(true);
    const DialogUnits du(font());

    createFields(du);
    QLabel *sizeLabel = createSizeChoice();
    createQueue(du);
    QMenuBar *menuBar = layOut(du, sizeLabel);
    connect(m_pickFileButton, &QPushButton::clicked, this, &CVelmoraDlg::onPickFile);
    connect(m_pickFolderButton, &QPushButton::clicked, this, &CVelmoraDlg::onPickFolder);
    connect(m_startButton, &QPushButton::clicked, this, &CVelmoraDlg::onStartOrStop);
    connect(m_clearButton, &QPushButton::clicked, this, &CVelmoraDlg::clearFinished);
    m_runner->setProgressTarget(m_progressTarget.get());
    m_runner->setJobLog([this] { return m_shell.lastJobLog(); });
    connectRun();
    connect(&m_probes, &ProbeQueue::probed, this, &CVelmoraDlg::onProbed);
    // The view follows the model; the window's state follows a drag, which
    // moves rows in the model directly.
    connect(m_queue, &QAbstractItemModel::rowsMoved, this, &CVelmoraDlg::queueChanged);
    connect(m_queueList, &QueueList::removeRequested, this, &CVelmoraDlg::removeSelected);
    connect(m_queueList, &QueueList::clearFinishedRequested, this, &CVelmoraDlg::clearFinished);
    connect(m_queueList, &QueueList::detailsRequested, this, [this](quint64 id) {
        if (const QueueEntry *e = entry(id))
            showDetails(*e);
    });
    connect(m_queueList, &QueueList::openFolderRequested, this, [this](const QString &folder) {
        if (!m_shell.openFolder(folder))
            m_shell.information(this, tr("无法打开文件夹：\n%1").arg(folder));
    });

    // The places and the size of the last run: the picker opens in the input
    // folder, and the output folder is chosen already when it is still there.
    if (m_settings) {
        m_lastInputFolder = m_settings->value(QLatin1String(kInputFolderKey)).toString();
        const QString folder = m_settings->value(QLatin1String(kOutputFolderKey)).toString();
        if (!folder.isEmpty() && QFileInfo(folder).isDir()) {
            m_dialogFolder = folder;
            m_folderChosen = true;
        }
        const int size = m_sizeBox->findData(m_settings->value(QLatin1String(kSizeKey)).toString());
        if (size >= 0)
            m_sizeBox->setCurrentIndex(size);
        if (m_keepsQueue) {
            for (quint64 id : m_queue->restore(*m_settings))
                m_probes.probe(id, entry(id)->path);
        }
    }
    connect(m_sizeBox, &QComboBox::currentIndexChanged, this, [this] {
        if (m_settings)
            m_settings->setValue(QLatin1String(kSizeKey), m_sizeBox->currentData().toString());
    });
    showPaths();
    setInteractionEnabled(true);
    // Buttons keep room for their whole text, whatever the language.
    resize(layout()->totalSizeHint().expandedTo(QSize(du.x(291), du.y(111) + menuBar->sizeHint().height())));
}

void CVelmoraDlg::createFields(const DialogUnits &du)
{
    m_inputEdit = new QLineEdit(this);
    m_inputEdit->setObjectName(QStringLiteral("inputEdit"));
    m_outputEdit = new QLineEdit(this);
    m_outputEdit->setObjectName(QStringLiteral("outputEdit"));
    m_inputEdit->setPlaceholderText(tr("请先选择或拖入要转换的媒体文件。"));
    m_outputEdit->setPlaceholderText(tr("请先选择输出目录。"));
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
}

QLabel *CVelmoraDlg::createSizeChoice()
{
    // The picture width of video results; sound-only results ignore it.
    auto *sizeLabel = new QLabel(this);
    setTextWithMnemonic(sizeLabel, tr("视频尺寸："), 'Z');
    m_sizeBox = new QComboBox(this);
    m_sizeBox->setObjectName(QStringLiteral("sizeBox"));
    m_sizeBox->addItem(tr("宽 480 像素"), QString::fromLatin1(VideoSizeName(VideoSize::Width480)));
    m_sizeBox->addItem(tr("宽 720 像素"), QString::fromLatin1(VideoSizeName(VideoSize::Width720)));
    m_sizeBox->addItem(tr("宽 1080 像素"), QString::fromLatin1(VideoSizeName(VideoSize::Width1080)));
    m_sizeBox->addItem(tr("原始尺寸"), QString::fromLatin1(VideoSizeName(VideoSize::Source)));
    m_sizeBox->setToolTip(tr("视频结果的画面宽度，高度按比例。720、1080 和原始尺寸不会把画面放大。"));
    sizeLabel->setBuddy(m_sizeBox);
    m_sizeBox->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    return sizeLabel;
}

void CVelmoraDlg::createQueue(const DialogUnits &du)
{
    m_progressBar = new QProgressBar(this);
    m_progressBar->setObjectName(QStringLiteral("progressBar"));
    m_progressBar->setMinimumHeight(du.y(14));
    m_progressTarget = std::make_unique<DialogProgressTarget>(m_progressBar);
    m_progressTarget->onProgress = [this](int position, int highest) { showRunProgress(position, highest); };

    // The queue: shown from two inputs on.
    m_queueList = new QueueList(m_queue, this);
    m_queueList->setObjectName(QStringLiteral("queueList"));
    m_queueList->setMinimumHeight(du.y(60));
    m_queueList->hide();

    m_statusLabel = new QLabel(this);
    m_statusLabel->setObjectName(QStringLiteral("statusLabel"));
    m_statusLabel->setWordWrap(true);
    m_statusLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_statusLabel->hide();
    m_clearButton = new QPushButton(this);
    m_clearButton->setObjectName(QStringLiteral("clearFinishedButton"));
    setTextWithMnemonic(m_clearButton, tr("清除已完成"), 'C');
    m_clearButton->setAutoDefault(false);
    m_clearButton->hide();
}

QMenuBar *CVelmoraDlg::layOut(const DialogUnits &du, QLabel *sizeLabel)
{
    auto *inputLabel = new QLabel(tr("请选择需转码文件"), this);
    auto *outputLabel = new QLabel(tr("请选择转码后文件保存的目录"), this);
    // Each field has its label above it and its button beside it; the size
    // choice sits under them, then the queue, then the bar with Start. Width
    // goes to the fields and the bar; height to the gap above the bar (or to
    // the queue), so Start stays in the bottom corner.
    auto *sizeRow = new QHBoxLayout;
    sizeRow->setSpacing(du.x(4));
    sizeRow->addWidget(sizeLabel);
    sizeRow->addWidget(m_sizeBox);
    sizeRow->addStretch();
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
    layout->setRowMinimumHeight(7, du.y(5));
    layout->addLayout(sizeRow, 8, 0, 1, 2);
    layout->setRowMinimumHeight(9, du.y(5));
    layout->addWidget(m_queueList, 10, 0, 1, 2);
    layout->setRowStretch(10, 1);
    layout->addWidget(m_statusLabel, 11, 0);
    layout->addWidget(m_clearButton, 11, 1, Qt::AlignTop);
    layout->setRowMinimumHeight(12, du.y(5));
    layout->addWidget(m_progressBar, 13, 0);
    layout->addWidget(m_startButton, 13, 1);
    layout->setColumnStretch(0, 1);

    // Tab order follows the layout: input, its button, folder, its button,
    // the size, Start, then the queue and its button.
    setTabOrder(m_inputEdit, m_pickFileButton);
    setTabOrder(m_pickFileButton, m_outputEdit);
    setTabOrder(m_outputEdit, m_pickFolderButton);
    setTabOrder(m_pickFolderButton, m_sizeBox);
    setTabOrder(m_sizeBox, m_startButton);
    setTabOrder(m_startButton, m_queueList);
    setTabOrder(m_queueList, m_clearButton);

    // The help and about entries of the window's menu; F1 is the help.
    auto *menuBar = new QMenuBar(this);
    QAction *help = menuBar->addAction(QString());
    help->setObjectName(QStringLiteral("helpAction"));
    setTextWithMnemonic(help, tr("帮助"), 'H');
    help->setShortcut(QKeySequence::HelpContents);
    help->setShortcutContext(Qt::WindowShortcut);
    connect(help, &QAction::triggered, this, &CVelmoraDlg::onHelp);
    QAction *about = menuBar->addAction(QString());
    setTextWithMnemonic(about, tr("关于 Velmora..."), 'A');
    connect(about, &QAction::triggered, this, &CVelmoraDlg::onAbout);
    layout->setMenuBar(menuBar);
    return menuBar;
}

CVelmoraDlg::~CVelmoraDlg()
{
    m_runner->stopAndWait(false);
    saveQueue();
}

void CVelmoraDlg::setProbeFunction(ProbeQueue::ProbeFunction probe)
{
    m_probes.setProbeFunction(std::move(probe));
}

void CVelmoraDlg::rememberFolder(const char *key, const QString &folder)
{
    if (m_settings && !folder.isEmpty())
        m_settings->setValue(QLatin1String(key), folder);
}

// ---------------------------------------------------------------------------
// The queue
// ---------------------------------------------------------------------------

void CVelmoraDlg::openPaths(const QStringList &paths)
{
    if (paths.isEmpty())
        return;
    const QStringList files = collectInputFiles(paths);
    if (files.isEmpty()) {
        // One file that is not there is refused like any unreadable one.
        m_shell.information(this, paths.size() == 1 && !QFileInfo(paths.front()).isDir() ? tr("无法识别的媒体文件")
                                                                                         : tr("没有找到媒体文件"));
        return;
    }
    addFiles(files);
}

void CVelmoraDlg::openHandedPaths(const QStringList &paths)
{
    if (paths.isEmpty())
        return;
    if (!m_runner->running() && !m_queue->empty()) {
        // What a Start would convert again; finished rows are history.
        const int unfinished = m_queue->unfinishedCount();
        const bool keep =
            unfinished > 0 &&
            m_shell.askKeepUnfinished(
                this, tr("队列里还有 %n 个没有转换完的文件。要把它们留在队列里，和新文件一起转换吗？", nullptr,
                         unfinished));
        QList<quint64> gone;
        for (const QueueEntry &e : m_queue->entries())
            if (!keep || !e.unfinished())
                gone << e.id;
        removeEntries(gone);
    }
    openPaths(paths);
}

void CVelmoraDlg::addFiles(const QStringList &files)
{
    // Files added while a batch runs join it; one input shown on its own
    // that is finished is history otherwise.
    const bool running = m_runner->running();
    const QList<quint64> added = m_queue->addFiles(files, running ? m_runner->run() : 0, !running);
    for (quint64 id : added)
        m_probes.probe(id, entry(id)->path);
    m_lastInputFolder = QFileInfo(files.front()).absolutePath();
    rememberFolder(kInputFolderKey, m_lastInputFolder);
    if (added.isEmpty())
        return;
    if (!m_runner->running()) {
        // A new queue shape: the last run's end is history.
        showStatus(QString());
        m_progressTarget->reset();
    }
    queueChanged();
}

void CVelmoraDlg::onProbed(quint64 id, int kind, int failure, const QString &detail)
{
    QueueEntry *e = entry(id);
    if (!e || e->state != State::Probing)
        return;
    e->kind = kind;
    if (e->accepted()) {
        e->state = State::Waiting;
        if (!m_folderChosen && !m_folderAsked) {
            m_dialogFolder = firstOutputFolder(e->kind, e->path);
            m_folderChosen = !m_dialogFolder.isEmpty();
        }
        const QueueEntry *old = entry(e->replaces);
        if (old && old->finished() && old->id != m_runner->current()) {
            m_queue->remove({e->replaces});
            queueChanged();
        } else {
            entryChanged(id);
        }
    } else if (e->alone) {
        // One file on its own that cannot be converted: a notice, and the
        // queue stays as it was.
        m_queue->remove({id});
        queueChanged();
        m_shell.information(this, tr("无法识别的媒体文件"));
    } else {
        e->fail(JobFailure(failure), e->path, detail, {}, QString::fromUtf8(kStatusUnrecognised));
        entryChanged(id);
    }
    m_runner->entryProbed(id);
}

void CVelmoraDlg::removeEntries(const QList<quint64> &ids)
{
    // The input being converted stays: Stop ends it.
    if (!m_queue->remove(ids, m_runner->current()))
        return;
    queueChanged();
    // The run may have been waiting for a probe of a removed entry.
    m_runner->entriesRemoved();
}

void CVelmoraDlg::removeSelected()
{
    removeEntries(m_queueList->selectedIds());
}

void CVelmoraDlg::clearFinished()
{
    QList<quint64> ids;
    for (const QueueEntry &e : m_queue->entries())
        if (e.state == State::Done)
            ids << e.id;
    removeEntries(ids);
    // The last run's bar and summary went with its results; a failure left
    // keeps its row, and its reason there.
    if (!m_runner->running() && !ids.empty()) {
        m_progressTarget->reset();
        showStatus(QString());
    }
}

void CVelmoraDlg::queueChanged()
{
    showPaths();
    setInteractionEnabled(!m_runner->running());
    scheduleSave();
    // Rows added, removed or finished change "file 3 of 7".
    if (m_runner->current())
        showRunProgress(m_lastPosition, m_lastHighest);
}

void CVelmoraDlg::entryChanged(quint64 id)
{
    m_queue->entryChanged(id);
    showPaths();
    setInteractionEnabled(!m_runner->running());
    scheduleSave();
    if (m_runner->current())
        showRunProgress(m_lastPosition, m_lastHighest);
}

void CVelmoraDlg::scheduleSave()
{
    // Many changes in a row (a folder's files probed one by one) are saved
    // once; closing the window saves at once.
    if (!m_keepsQueue || m_saveScheduled)
        return;
    m_saveScheduled = true;
    QTimer::singleShot(500, this, [this] {
        m_saveScheduled = false;
        saveQueue();
    });
}

// ---------------------------------------------------------------------------
// The window's state
// ---------------------------------------------------------------------------

QString CVelmoraDlg::startHint() const
{
    if (!m_queue->anyConvertible())
        return tr("请先选择或拖入要转换的媒体文件。");
    if (!m_folderChosen)
        return tr("请先选择输出目录。");
    return {};
}

bool CVelmoraDlg::canStart() const
{
    return m_folderChosen && m_queue->anyConvertible();
}

void CVelmoraDlg::setInteractionEnabled(bool enabled)
{
    // Files can be added while a job runs; the folder and the size belong
    // to the run.
    m_pickFolderButton->setEnabled(enabled);
    m_sizeBox->setEnabled(enabled);
    // While a job runs Start is Stop; afterwards it is on when an input can
    // be converted into a chosen folder.
    setTextWithMnemonic(m_startButton, enabled ? tr("开始处理") : tr("停止"), enabled ? 'S' : 'T');
    m_startButton->setEnabled(!enabled || canStart());
    // A greyed Start says why.
    m_startButton->setToolTip(enabled ? startHint() : QString());
    m_clearButton->setEnabled(m_queue->anyDone());
}

void CVelmoraDlg::showPaths()
{
    // One input: its path and its result's path. Several: how many, and the
    // folder their results go to.
    const bool single = m_queue->size() == 1;
    if (single)
        m_inputEdit->setText(m_queue->at(0).path);
    else if (m_queue->empty())
        m_inputEdit->clear();
    else
        m_inputEdit->setText(tr("%n 个文件", nullptr, m_queue->size()));
    if (!m_folderChosen) {
        m_outputEdit->clear();
    } else if (single) {
        const QueueEntry &e = m_queue->at(0);
        m_outputEdit->setText(e.state == State::Done ? e.resultPath
                                                     : joinOutputPath(m_dialogFolder, e.baseName + e.extension()));
    } else {
        m_outputEdit->setText(joinOutputPath(m_dialogFolder, QString()));
    }
    // A failure of a batch keeps its row (its reason, "Show details") also
    // when it is the last one left.
    const bool list =
        m_queue->size() > 1 || (single && m_queue->at(0).state == State::Failed && !m_queue->at(0).alone);
    m_queueList->setVisible(list);
    m_clearButton->setVisible(list);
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

void CVelmoraDlg::onPickFolder()
{
    const FolderPick pick = m_shell.pickFolder(this, m_dialogFolder);
    if (pick.outcome == FolderPick::Outcome::Cancelled)
        return;
    m_folderAsked = true;
    m_progressTarget->reset();
    if (pick.outcome == FolderPick::Outcome::Chosen) {
        m_folderChosen = true;
        m_dialogFolder = pick.path;
        rememberFolder(kOutputFolderKey, pick.path);
    } else {
        m_shell.information(this, tr("无效的目录,请重新选择"));
        // Without a folder the result would land wherever the process
        // happens to run: nothing to show, nothing to start.
        m_folderChosen = false;
        m_dialogFolder.clear();
    }
    showPaths();
    setInteractionEnabled(true);
}

void CVelmoraDlg::dragEnterEvent(QDragEnterEvent *event)
{
    // Without an accepted enter event Qt delivers no drop, so a drag that names no local file is
    // turned away here already.
    if (!localPaths(event->mimeData()).isEmpty())
        event->acceptProposedAction();
}

void CVelmoraDlg::dropEvent(QDropEvent *event)
{
    const QStringList paths = localPaths(event->mimeData());
    if (paths.isEmpty())
        return;
    event->acceptProposedAction();
    openPaths(paths);
}

// ---------------------------------------------------------------------------
// Existing targets
// ---------------------------------------------------------------------------

std::optional<QString> CVelmoraDlg::askForNewName(const QString &suggestion)
{
    // Repeats until a name passes or the user cancels. baseNameRefusal returns the reason to show,
    // or an empty text for a usable name; each round offers the original suggestion again.
    for (;;) {
        std::optional<QString> name = m_shell.askNewName(this, suggestion);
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
            // The bar under the question is not the last job's full one.
            m_progressTarget->reset();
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
    if (m_runner->running()) {
        m_runner->requestStop();
        return;
    }
    if (!canStart())
        return;
    // A folder picked by a new name is made now, as velmora-convert makes
    // a missing output folder; when it cannot be, each input fails with
    // the job's own reason for the folder.
    QDir().mkpath(m_dialogFolder);
    m_answerForAll.reset();
    m_progressTarget->reset();
    showStatus(QString());
    VideoSize size = VideoSize::Width480;
    ParseVideoSize(m_sizeBox->currentData().toString().toStdString(), &size);
    m_runner->start(m_dialogFolder, size);
}

void CVelmoraDlg::connectRun()
{
    connect(m_runner.get(), &QueueRun::runStarted, this, [this] {
        setInteractionEnabled(false);
        emit runStarted();
    });
    connect(m_runner.get(), &QueueRun::entryChanged, this, &CVelmoraDlg::entryChanged);
    connect(m_runner.get(), &QueueRun::jobStarting, this, [this](quint64 id) {
        m_queueList->scrollTo(m_queue->index(m_queue->indexOf(id), 0));
        m_progressTarget->begin();
    });
    connect(m_runner.get(), &QueueRun::jobStarted, this, [this](const QString &input, const QString &target) {
        showRunProgress(0, DialogProgressTarget::kScale);
        emit jobStarted(input, target);
    });
    connect(m_runner.get(), &QueueRun::jobSucceeded, this, [this](const QString &input, const QString &result) {
        m_progressTarget->end();
        emit jobSucceeded(input, result);
    });
    connect(m_runner.get(), &QueueRun::jobStopped, this, [this](const QString &input) {
        m_progressTarget->end(tr("已取消"));
        emit jobStopped(input);
    });
    connect(m_runner.get(), &QueueRun::jobFailed, this, [this](const QString &input, const QString &reason) {
        m_progressTarget->fail(tr("失败"));
        emit jobFailed(input, reason);
    });
    connect(m_runner.get(), &QueueRun::runFinished, this, &CVelmoraDlg::onRunFinished);
}

void CVelmoraDlg::onRunFinished(const QueueSummary &run)
{
    closeStopQuestion();
    setWindowTitle(QStringLiteral("Velmora"));
    const bool stopped = m_runner->stopRequested();
    const int converted = run.converted, failed = run.failed, total = run.total;
    const QStringList &failures = run.failures;
    const QueueEntry *lastEntry = m_queue->entry(run.last);
    const State lastState = lastEntry ? lastEntry->state : State::Waiting;
    const QString lastStatus = lastEntry ? statusText(lastEntry->status.toStdString()) : QString();
    const QString lastReason = lastEntry ? lastEntry->reason : QString();
    const QString lastDetails = lastEntry ? lastEntry->details : QString();
    const QString lastResult = lastEntry ? lastEntry->resultPath : QString();
    const int finished = run.finished();
    const bool single = finished == 1 && total == 1;
    const QString summary = run.text();
    QString status;
    if (single && failed) {
        status = tr("%1：%2").arg(lastStatus, lastReason);
        // Also when it failed before its job could start.
        m_progressTarget->fail(tr("失败"));
    } else if (!single && finished > 0)
        status = summary;
    showStatus(status, failed > 0);
    queueChanged();
    emit runFinished(converted, failed, run.stopped, summary);
    if (single)
        emit conversionEnded({lastStatus, failed ? lastReason : QFileInfo(lastResult).fileName(), stopped});
    else
        emit conversionEnded({summary, failures.join(QLatin1Char('\n')), stopped});

    // A stop needs no notice; nor does a Start the user cancelled at once,
    // nor a minimised window (the desktop's notification tells).
    if (finished == 0 || stopped || isMinimized())
        return;
    if (single) {
        if (lastState == State::Done)
            offerFolder(tr("%1,是否打开目标文件夹？").arg(lastStatus), lastResult);
        else if (lastState == State::Failed)
            m_shell.failureNotice(this, status, lastDetails);
        return;
    }
    QString text = summary;
    if (!failures.isEmpty())
        text += QStringLiteral("\n\n") + tr("失败的文件：") + QLatin1Char('\n') + failures.join(QLatin1Char('\n'));
    // The notice's look follows the outcome: every file failed is a failure.
    if (converted > 0)
        offerFolder(tr("%1\n\n是否打开目标文件夹？").arg(text), QString());
    else if (failed > 0)
        m_shell.failureNotice(this, text, QString());
    else
        m_shell.information(this, text);
}

void CVelmoraDlg::showStatus(const QString &text, bool failure)
{
    // Progress updates come here often, and the layout work below is skipped when neither text nor
    // colour changes. A style sheet is set for failures only, so its presence tells which colour
    // is shown.
    if (text == m_statusLabel->text() && failure == !m_statusLabel->styleSheet().isEmpty())
        return;
    m_statusLabel->setText(text);
    m_statusLabel->setStyleSheet(failure ? QStringLiteral("color: #c01c28;") : QString());
    m_statusLabel->setVisible(!text.isEmpty());
    // A reason that wraps onto more lines gets the room it needs.
    layout()->activate();
    // The window only grows: at a height of 300 a need of 340 makes it 340, while a need of 280
    // leaves it alone.
    const int needed = layout()->totalHeightForWidth(width());
    if (needed > height())
        resize(width(), needed);
}

void CVelmoraDlg::offerFolder(const QString &text, const QString &file)
{
    if (m_shell.askOpenFolder(this, text))
        m_shell.showInFolder(this, m_dialogFolder, file);
}

void CVelmoraDlg::showRunProgress(int position, int highest)
{
    if (!m_runner->running())
        return;
    m_lastPosition = position;
    m_lastHighest = std::max(highest, 1);
    const int percent = int(qint64(position) * 100 / std::max(highest, 1));
    const quint64 run = m_runner->run();
    m_queue->setProgress(m_runner->current(), percent);
    const int total = m_queue->runSize(run);
    if (total <= 1) {
        setWindowTitle(QStringLiteral("%1% - Velmora").arg(percent));
        return;
    }
    // The whole batch: finished inputs and the running one's share, each
    // input weighed by its size.
    const int scale = DialogProgressTarget::kScale;
    const int batch = m_queue->runProgress(run, m_runner->current(), position, highest, scale);
    const qint64 left = DialogProgressTarget::remainingSeconds(m_runner->elapsedMs(), batch, scale);
    const int current = std::min(m_queue->runFinishedCount(run) + 1, total);
    QString text = tr("第 %1 个，共 %2 个").arg(current).arg(total);
    if (left >= 0)
        text += tr(" · 全部剩余 %1").arg(DialogProgressTarget::formatDuration(left));
    showStatus(text);
    setWindowTitle(QStringLiteral("%1% (%2/%3) - Velmora").arg(batch * 100 / scale).arg(current).arg(total));
}

void CVelmoraDlg::closeStopQuestion()
{
    if (m_stopQuestion)
        m_stopQuestion->done(QMessageBox::Cancel);
}

void CVelmoraDlg::reject()
{
    // Escape and the window's close button (through closeEvent) come here,
    // and ask alike. Waiting inputs of a kept queue are there next time;
    // those of a window that keeps none would be lost.
    if (!m_runner->running()) {
        const int waiting = m_queue->pendingCount();
        if (!m_keepsQueue && waiting > 0 &&
            !m_shell.question(this, tr("还有 %n 个文件等待转换。要关闭窗口吗？", nullptr, waiting)))
            return;
        saveQueue();
        QDialog::reject();
        return;
    }
    if (m_stopQuestion) {
        m_stopQuestion->raise();
        return;
    }
    // Asked without blocking: the question closes itself when the work ends.
    auto *box = new QMessageBox(QMessageBox::Warning, QStringLiteral("Velmora"),
                                tr("正在转换。要停止转换并关闭窗口吗？"), QMessageBox::NoButton, this);
    box->setObjectName(QStringLiteral("stopQuestion"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    QPushButton *stop = box->addButton(tr("停止并关闭"), QMessageBox::DestructiveRole);
    QPushButton *keep = box->addButton(tr("继续转换"), QMessageBox::RejectRole);
    stop->setObjectName(QStringLiteral("stopButton"));
    keep->setObjectName(QStringLiteral("keepButton"));
    setTextWithMnemonic(stop, stop->text(), 'S');
    setTextWithMnemonic(keep, keep->text(), 'K');
    box->setDefaultButton(keep);
    box->setEscapeButton(keep);
    connect(box, &QMessageBox::finished, this, [this, box, stop] {
        m_stopQuestion = nullptr;
        if (box->clickedButton() != stop || !m_runner->running())
            return;
        m_runner->stopAndWait(true);
        saveQueue();
        QDialog::reject();
    });
    m_stopQuestion = box;
    box->open();
}

QString CVelmoraDlg::helpText()
{
    return tr("把视频转换为 MP4，把音频转换为 M4A。\n\n"
              "1. 点“选择文件”或把文件拖进窗口，加入要转换的文件。\n"
              "2. 点“选择目录”，选好结果保存的目录。\n"
              "3. 点“开始处理”。转换中同一个按钮可以停止。\n\n"
              "在列表中按 Delete 移除选中的文件，右键可打开结果所在的文件夹或查看失败原因。\n"
              "批量转换请用命令行程序 velmora-convert（man velmora-convert）。");
}

void CVelmoraDlg::onHelp()
{
    m_shell.information(this, helpText());
}

void CVelmoraDlg::onAbout()
{
    CAboutDlg about(this);
    about.exec();
}

// ---------------------------------------------------------------------------
// The queue list
// ---------------------------------------------------------------------------

void CVelmoraDlg::showDetails(const QueueEntry &e)
{
    m_shell.failureNotice(this, tr("%1：%2").arg(QFileInfo(e.path).fileName(), e.reason), e.details);
}

// ---------------------------------------------------------------------------
// The queue between sessions
// ---------------------------------------------------------------------------

void CVelmoraDlg::saveQueue()
{
    if (m_keepsQueue)
        m_queue->save(*m_settings);
}

#include "velmoradlg.moc"
