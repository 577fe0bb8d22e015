// What the dialog tests share: a fake shell that answers the dialog's
// pickers and questions from queues (so no modal window opens), the
// dialog's widgets by name, and waits that run the event loop.
#pragma once

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QByteArray>
#include <QModelIndex>
#include <QRect>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "app/shellservices.h"
#include "support/hold.h"
#include "support/media.h"

class CVelmoraDlg;
class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QTreeView;
class QWidget;

// Readable failure messages for Qt strings.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString &text, std::ostream *out)
{
    *out << '"' << text.toStdString() << '"';
}
QT_END_NAMESPACE

namespace dialog_test {

// Answers every request from a queue; a request with nothing queued fails
// the test (an unexpected box) and gets a "cancel" answer.
class FakeShell : public IShellServices {
public:
    std::deque<QStringList> files;
    std::deque<FolderPick> folders;
    std::deque<bool> answers;
    std::deque<ReplaceAnswer> replaceAnswers;
    std::deque<std::optional<QString>> names;
    bool openSucceeds = true;
    QString jobLog; // what lastJobLog() hands out
    std::function<void()> onReplaceQuestion; // called as each replace question is asked

    QStringList questions;        // every OK/Cancel question asked, in order
    QStringList replaceQuestions; // every replace question, in order
    QList<bool> applyToAllOffered;
    QStringList notices;        // every information box, in order
    QStringList failures;       // every failure notice's text, in order
    QStringList failureDetails; // and its details
    QStringList opened;         // folders handed to the file manager
    QStringList suggestions;    // what the rename dialog was pre-filled with
    QStringList fileStarts;     // where the file picker opened
    QStringList folderStarts;   // where the folder picker opened

    QStringList pickFiles(QWidget *, const QString &start) override;
    FolderPick pickFolder(QWidget *, const QString &start) override;
    bool question(QWidget *, const QString &text) override;
    void information(QWidget *, const QString &text) override;
    ReplaceAnswer askReplace(QWidget *, const QString &text, bool offerApplyToAll) override;
    std::optional<QString> askNewName(QWidget *, const QString &suggestion) override;
    void failureNotice(QWidget *, const QString &text, const QString &details) override;
    QString lastJobLog() override { return jobLog; }
    bool openFolder(const QString &folder) override;

private:
    template <typename T>
    T take(std::deque<T> &queue, T fallback, const char *what)
    {
        if (queue.empty()) {
            ADD_FAILURE() << "unexpected " << what;
            return fallback;
        }
        T value = std::move(queue.front());
        queue.pop_front();
        return value;
    }
};

using Choice = ReplaceAnswer::Choice;

inline FolderPick chosen(const QString &path)
{
    return {FolderPick::Outcome::Chosen, path};
}

QString mediaPath(const char *name);

// A missing fixture fails the test: nothing would be checked without it.
#define REQUIRE_MEDIA(...)                                                                                             \
    for (const char *name_ : {__VA_ARGS__})                                                                            \
    ASSERT_TRUE(media::RequireMedia(name_)) << name_ << " not generated (run the fixture generator)"

// The dialog's widgets.
struct DialogHandles {
    QLineEdit *input, *output;
    QPushButton *pickFile, *pickFolder, *start, *clear;
    QComboBox *size;
    QProgressBar *bar;
    QTreeView *queue;
    QLabel *status;
};
DialogHandles handles(CVelmoraDlg &dialog);

// The queue's columns, and its rows as the view shows them.
enum Column { NameColumn, ResultColumn, StateColumn, ActionColumn };
int rowCount(const QTreeView *list);
QModelIndex cellAt(const QTreeView *list, int row, int column);
QStringList columnTexts(const QTreeView *list, int column);
inline QStringList stateTexts(const QTreeView *list)
{
    return columnTexts(list, StateColumn);
}
// The row's rectangle across its columns, and its button (none: nullptr).
QRect rowRect(const QTreeView *list, int row);
QPushButton *rowButton(const QTreeView *list, int row);
// Selects the rows and only them.
void selectRows(QTreeView *list, const QList<int> &rows);

// Runs the event loop until `condition` holds; false after `limitMs`.
bool waitUntil(const std::function<bool()> &condition, int limitMs = 60000);
// Waits until every file handed to the dialog has been probed.
void waitForProbes(CVelmoraDlg &dialog);
// Picks `files` through the file button and waits for their probes.
void pickFiles(CVelmoraDlg &dialog, FakeShell &shell, const QStringList &files);
// Waits (at most two minutes) for the end of a started run.
void waitForJob(CVelmoraDlg &dialog);

std::string readAll(const QString &path);
void writeFile(const QString &path, const std::string &bytes);

// Drags local files onto `target` and drops them there.
void sendDrop(QWidget &target, const QStringList &paths);

// Holds every job of this process that starts while it lives at a frame
// (the test hold, VELMORA_TEST_HOLD, set for the life of the object): the
// job waits there until released, or until it is stopped. The destructor
// lets a held job go.
class JobHold {
public:
    explicit JobHold(int64_t frame);
    ~JobHold();
    JobHold(const JobHold &) = delete;
    JobHold &operator=(const JobHold &) = delete;

    // Runs the event loop until the dialog's job waits at the frame; false
    // when the job ended first (or the limit passed).
    bool waitHeld(CVelmoraDlg &dialog);
    bool held() const;
    void release();

private:
    const int64_t m_frame;
    support::HoldFolder m_folder;
    QByteArray m_old;
};

// Points TMPDIR (where jobs make their private folders) at a fresh folder
// (or at `folder`) for the life of the object.
class ScratchTmp {
public:
    explicit ScratchTmp(const QString &folder = {});
    ~ScratchTmp();
    bool empty() const;

private:
    QTemporaryDir m_dir;
    QString m_folder;
    QByteArray m_old;
};

// Points HOME and XDG_CONFIG_HOME at a fresh folder for the life of the
// object: the desktop's videos and music folders are home()/Videos and
// home()/Music, there only when a test makes them.
class ScratchHome {
public:
    ScratchHome();
    ~ScratchHome();
    QString path() const { return m_dir.path(); }

private:
    QTemporaryDir m_dir;
    QByteArray m_oldHome, m_oldConfig;
    bool m_hadConfig;
};

} // namespace dialog_test
