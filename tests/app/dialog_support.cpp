#include "app/dialog_support.h"

#include <filesystem>
#include <fstream>
#include <thread>

#include <QApplication>
#include <QComboBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTreeView>
#include <QUrl>

#include "app/velmoradlg.h"

namespace fs = std::filesystem;

namespace {

// One QApplication for the whole program, on the offscreen platform so that
// no display is needed.
class QtEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        // QApplication keeps a reference to argc and the argv pointers for its whole life, so all
        // three are static; plain locals would be gone once SetUp returns.
        static int argc = 1;
        static char name[] = "test_app";
        static char *argv[] = {name, nullptr};
        m_app = new QApplication(argc, argv);
    }
    void TearDown() override
    {
        delete m_app;
        m_app = nullptr;
    }

private:
    QApplication *m_app = nullptr;
};
// Registration happens during static initialisation, before the test main runs. GoogleTest owns
// the environment from here on and deletes it itself, so nothing here may do so.
const auto *const kQtEnvironment = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

template <typename T>
T *child(QWidget &parent, const char *name)
{
    T *widget = parent.findChild<T *>(QString::fromLatin1(name));
    EXPECT_NE(widget, nullptr) << name;
    return widget;
}

} // namespace

namespace dialog_test {

QStringList FakeShell::pickFiles(QWidget *, const QString &start)
{
    fileStarts << start;
    return take(files, QStringList(), "file pick");
}

FolderPick FakeShell::pickFolder(QWidget *, const QString &start)
{
    folderStarts << start;
    return take(folders, FolderPick{}, "folder pick");
}

bool FakeShell::question(QWidget *, const QString &text)
{
    questions << text;
    return take(answers, false, "question");
}

void FakeShell::information(QWidget *, const QString &text)
{
    notices << text;
}

// The hook runs before the answer is taken, so a test can inspect the dialog at that moment or
// even queue the answer to this very question.
ReplaceAnswer FakeShell::askReplace(QWidget *, const QString &text, bool offerApplyToAll)
{
    replaceQuestions << text;
    applyToAllOffered << offerApplyToAll;
    if (onReplaceQuestion)
        onReplaceQuestion();
    return take(replaceAnswers, ReplaceAnswer{}, "replace question");
}

std::optional<QString> FakeShell::askNewName(QWidget *, const QString &suggestion)
{
    suggestions << suggestion;
    if (names.empty()) {
        ADD_FAILURE() << "unexpected rename dialog";
        return std::nullopt;
    }
    // The text is taken out by value: copying the optional itself trips a
    // false "may be used uninitialized" of the compiler.
    const bool cancelled = !names.front().has_value();
    const QString name = cancelled ? QString() : *names.front();
    names.pop_front();
    if (cancelled)
        return std::nullopt;
    return name;
}

void FakeShell::failureNotice(QWidget *, const QString &text, const QString &details)
{
    failures << text;
    failureDetails << details;
}

bool FakeShell::openFolder(const QString &folder)
{
    opened << folder;
    return openSucceeds;
}

QString mediaPath(const char *name)
{
    return QString::fromStdString(media::MediaPath(name));
}

DialogHandles handles(CVelmoraDlg &dialog)
{
    return {child<QLineEdit>(dialog, "inputEdit"),        child<QLineEdit>(dialog, "outputEdit"),
            child<QPushButton>(dialog, "pickFileButton"), child<QPushButton>(dialog, "pickFolderButton"),
            child<QPushButton>(dialog, "startButton"),    child<QPushButton>(dialog, "clearFinishedButton"),
            child<QComboBox>(dialog, "sizeBox"),          child<QProgressBar>(dialog, "progressBar"),
            child<QTreeView>(dialog, "queueList"),        child<QLabel>(dialog, "statusLabel")};
}

int rowCount(const QTreeView *list)
{
    return list->model()->rowCount();
}

QModelIndex cellAt(const QTreeView *list, int row, int column)
{
    return list->model()->index(row, column);
}

QStringList columnTexts(const QTreeView *list, int column)
{
    QStringList texts;
    for (int row = 0; row < rowCount(list); ++row)
        texts << cellAt(list, row, column).data().toString();
    return texts;
}

QRect rowRect(const QTreeView *list, int row)
{
    // The union of the first and the last column's cells also covers the columns between them.
    return list->visualRect(cellAt(list, row, NameColumn)) | list->visualRect(cellAt(list, row, ActionColumn));
}

QPushButton *rowButton(const QTreeView *list, int row)
{
    return qobject_cast<QPushButton *>(list->indexWidget(cellAt(list, row, ActionColumn)));
}

void selectRows(QTreeView *list, const QList<int> &rows)
{
    list->clearSelection();
    // Select without Clear adds to the selection, so the rows accumulate; that is why the old
    // selection is cleared first.
    for (int row : rows)
        list->selectionModel()->select(cellAt(list, row, NameColumn),
                                       QItemSelectionModel::Select | QItemSelectionModel::Rows);
}

// The condition is tested before the clock, so one that already holds succeeds without handling
// any event. The one millisecond sleep leaves processor time to the workers being waited for.
bool waitUntil(const std::function<bool()> &condition, int limitMs)
{
    QElapsedTimer clock;
    clock.start();
    while (!condition()) {
        if (clock.elapsed() > limitMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void waitForProbes(CVelmoraDlg &dialog)
{
    EXPECT_TRUE(waitUntil([&] { return !dialog.probing(); })) << "the probes did not end";
}

void pickFiles(CVelmoraDlg &dialog, FakeShell &shell, const QStringList &files)
{
    shell.files.push_back(files);
    dialog.findChild<QPushButton *>(QStringLiteral("pickFileButton"))->click();
    waitForProbes(dialog);
}

void waitForJob(CVelmoraDlg &dialog)
{
    // The spy is connected before the running check, and no events are handled between the two, so
    // the end of the run cannot slip past. With no job running this returns at once.
    QSignalSpy finished(&dialog, &CVelmoraDlg::runFinished);
    if (dialog.jobRunning()) {
        ASSERT_TRUE(finished.wait(120000)) << "the job did not finish";
    }
}

std::string readAll(const QString &path)
{
    std::ifstream in(QFile::encodeName(path).toStdString(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const QString &path, const std::string &bytes)
{
    std::ofstream(QFile::encodeName(path).toStdString(), std::ios::binary) << bytes;
}

// A drop only follows an accepted drag, so the enter event goes first. The assertion leaves this
// helper alone: the calling test carries on without the drop.
void sendDrop(QWidget &target, const QStringList &paths)
{
    QMimeData data;
    QList<QUrl> urls;
    for (const QString &path : paths)
        urls << QUrl::fromLocalFile(path);
    data.setUrls(urls);
    const QPoint where = target.rect().center();
    QDragEnterEvent enter(where, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&target, &enter);
    ASSERT_TRUE(enter.isAccepted()) << "the window refused the drag";
    QDropEvent drop(QPointF(where), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&target, &drop);
}

JobHold::JobHold(int64_t frame)
    : m_frame(frame)
    , m_old(qgetenv("VELMORA_TEST_HOLD"))
{
    // The folder hands out NAME=value; qputenv wants the value alone, so everything up to the
    // first equals sign is cut off.
    const std::string variable = m_folder.Variable({frame});
    const size_t equals = variable.find('=');
    qputenv("VELMORA_TEST_HOLD", QByteArray::fromStdString(variable.substr(equals + 1)));
}

JobHold::~JobHold()
{
    // Held jobs are let go before the variable is restored, so none is left waiting on a hold that
    // no longer exists. A null old value means the variable was not set, and it is removed again.
    m_folder.ReleaseAll();
    if (m_old.isNull())
        qunsetenv("VELMORA_TEST_HOLD");
    else
        qputenv("VELMORA_TEST_HOLD", m_old);
}

bool JobHold::held() const
{
    return !m_folder.HeldAt(m_frame).empty();
}

bool JobHold::waitHeld(CVelmoraDlg &dialog)
{
    // The wait also ends when the job does, which saves sitting out the limit; asking held() once
    // more tells the two endings apart.
    return waitUntil([&] { return held() || !dialog.jobRunning(); },
                     static_cast<int>(std::chrono::milliseconds(support::kHoldLimit).count())) &&
           held();
}

void JobHold::release()
{
    m_folder.ReleaseAll();
}

ScratchTmp::ScratchTmp(const QString &folder)
    : m_folder(folder.isEmpty() ? m_dir.path() : folder)
    , m_old(qgetenv("TMPDIR"))
{
    // m_dir is declared before m_folder in the class, so its path exists by the time m_folder
    // copies it.
    qputenv("TMPDIR", QFile::encodeName(m_folder));
}

ScratchTmp::~ScratchTmp()
{
    if (m_old.isNull())
        qunsetenv("TMPDIR");
    else
        qputenv("TMPDIR", m_old);
}

bool ScratchTmp::empty() const
{
    return fs::is_empty(QFile::encodeName(m_folder).toStdString());
}

ScratchHome::ScratchHome()
    : m_oldHome(qgetenv("HOME"))
    , m_oldConfig(qgetenv("XDG_CONFIG_HOME"))
    , m_hadConfig(qEnvironmentVariableIsSet("XDG_CONFIG_HOME"))
{
    qputenv("HOME", QFile::encodeName(m_dir.path()));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_dir.filePath(QStringLiteral(".config"))));
}

ScratchHome::~ScratchHome()
{
    qputenv("HOME", m_oldHome);
    if (m_hadConfig)
        qputenv("XDG_CONFIG_HOME", m_oldConfig);
    else
        qunsetenv("XDG_CONFIG_HOME");
}

} // namespace dialog_test
