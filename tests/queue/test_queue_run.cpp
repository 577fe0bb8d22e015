// A Start of the queue without a window: it converts in the queue's order
// as it stands (a row moved meanwhile counts), waits for a probe, goes on
// past inputs that fail before their job and those skipped at the
// question, and a stop ends it with the rest left for the next Start.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "app/queuemodel.h"
#include "app/queuerun.h"
#include "job/job.h"
#include "queue/queue_support.h"
#include "support/hold.h"
#include "support/media.h"

namespace {

using State = QueueEntry::State;

QString mediaPath(const char *name)
{
    return QString::fromStdString(media::MediaPath(name));
}

// Copies of fixtures under the names given, accepted (their kind known) and
// waiting in `model`.
QList<quint64> queueCopies(QueueModel &model, const QTemporaryDir &dir,
                           const QList<std::pair<const char *, QString>> &files)
{
    // The returned ids are matched with `files` by position, so entry i must belong to the i-th
    // pair. QFile::copy does not overwrite, so each name has to be new in `dir`.
    QStringList paths;
    for (const auto &[fixture, name] : files) {
        EXPECT_TRUE(QFile::copy(mediaPath(fixture), dir.filePath(name))) << name.toStdString();
        paths << dir.filePath(name);
    }
    const QList<quint64> ids = model.addFiles(paths, 0, false);
    for (int i = 0; i < ids.size(); ++i) {
        QueueEntry &e = *model.entry(ids[i]);
        // The suffix alone decides the kind: "a.wav" becomes audio, and a name with another suffix
        // counts as video. Setting kind and state by hand stands in for a probe, so a Start can
        // take the entry at once.
        e.kind = QFileInfo(files[i].second).suffix() == QLatin1String("wav") ? MediaKindAudio : MediaKindVideo;
        e.state = State::Waiting;
    }
    return ids;
}

// Takes what a QSignalSpy recorded, one argument list per emission. The first argument must be the
// input's path; only its file name is kept, so the result does not depend on the temporary folder.
QStringList fileNames(const QList<QList<QVariant>> &signalArguments)
{
    QStringList names;
    for (const QList<QVariant> &arguments : signalArguments) names << QFileInfo(arguments.at(0).toString()).fileName();
    return names;
}

} // namespace

TEST(QueueRun, ConvertsInTheQueuesOrderPastWhatFailsOrIsSkipped)
{
    ASSERT_TRUE(media::RequireMedia(media::kAudioWav));
    QTemporaryDir in, out;
    ASSERT_TRUE(in.isValid() && out.isValid());
    QueueModel model;
    // Later lines address entries by index: 0 probing, 1 a, 2 gone, 3 skipped, 4 b, 5 c. These ids
    // stay with their entries when rows move.
    const QList<quint64> ids = queueCopies(model, in,
                                           {{media::kAudioWav, "probing.wav"},
                                            {media::kAudioWav, "a.wav"},
                                            {media::kAudioWav, "gone.wav"},
                                            {media::kAudioWav, "skipped.wav"},
                                            {media::kAudioWav, "b.wav"},
                                            {media::kAudioWav, "c.wav"}});
    // Puts the first entry back to probing, so that the Start finds its first input not ready and
    // has to wait.
    model.entry(ids[0])->state = State::Probing;
    // Removed only after it was queued: the entry exists, but its file is missing when its turn
    // comes.
    ASSERT_TRUE(QFile::remove(in.filePath("gone.wav")));
    QStringList asked;
    QList<bool> offered;
    // Stands in for the question about the output name. It records what it was asked, declines
    // "skipped" with nullopt and answers the others with a changed name, so "a" becomes "a_x".
    QueueRun run(model, [&](const QString &baseName, const QString &extension, bool offerApplyToAll) {
        asked << baseName + extension;
        offered << offerApplyToAll;
        return baseName == QLatin1String("skipped") ? std::nullopt
                                                    : std::optional<QueueRun::Target>({baseName + "_x", false});
    });
    // The spies are attached before start(), since signals emitted inside that call would
    // otherwise be missed.
    QSignalSpy started(&run, &QueueRun::jobStarted);
    QSignalSpy succeeded(&run, &QueueRun::jobSucceeded);
    QSignalSpy finished(&run, &QueueRun::runFinished);
    // While a.wav converts, c.wav is moved before b.wav.
    QObject::connect(&run, &QueueRun::jobStarted, &run, [&](const QString &input) {
        if (QFileInfo(input).fileName() == QLatin1String("a.wav")) model.move({ids[5]}, model.indexOf(ids[4]));
    });

    run.start(out.path(), VideoSize::Width480);
    EXPECT_TRUE(run.running());
    EXPECT_TRUE(started.isEmpty()) << "the first input is still being probed";
    EXPECT_EQ(model.runSize(run.run()), 6);
    // The state has to be set before entryProbed(), which is what lets the waiting run go on.
    model.entry(ids[0])->state = State::Waiting;
    run.entryProbed(ids[0]);
    // Spins the event loop for at most two minutes. An ASSERT, because the checks below read the
    // first recorded runFinished.
    ASSERT_TRUE(finished.wait(120000));

    EXPECT_FALSE(run.running());
    // Neither gone.wav nor skipped.wav appears: no job was started for them. c.wav precedes b.wav
    // because of the move made while a.wav converted.
    EXPECT_EQ(fileNames(started), (QStringList{"probing.wav", "a.wav", "c.wav", "b.wav"}));
    EXPECT_EQ(started.at(1).at(1).toString(), out.filePath("a_x.m4a")) << "the name the question chose";
    EXPECT_EQ(fileNames(succeeded), fileNames(started));
    EXPECT_EQ(asked, (QStringList{"probing.m4a", "a.m4a", "skipped.m4a", "c.m4a", "b.m4a"}))
        << "an input that fails before its job is not asked about";
    EXPECT_EQ(offered, (QList<bool>{true, true, true, true, true}));
    const QueueEntry &gone = *model.entry(ids[2]);
    EXPECT_EQ(gone.state, State::Failed);
    EXPECT_EQ(gone.failure, JobFailure::InputNotFound);
    EXPECT_EQ(model.entry(ids[3])->state, State::Stopped) << "skipped at the question";
    EXPECT_EQ(model.entry(ids[1])->resultPath, out.filePath("a_x.m4a"));
    EXPECT_EQ(model.entry(ids[1])->baseName, QStringLiteral("a_x"));
    ASSERT_EQ(finished.count(), 1);
    const auto summary = finished.front().at(0).value<QueueSummary>();
    // All six inputs count, also those that never got a job: 4 converted + 1 failed + 1 stopped.
    EXPECT_EQ(summary.total, 6);
    EXPECT_EQ(summary.converted, 4);
    EXPECT_EQ(summary.failed, 1);
    EXPECT_EQ(summary.stopped, 1);
    // Sorted by name, so b_x comes before c_x although c was converted first.
    EXPECT_EQ(QDir(out.path()).entryList(QDir::Files, QDir::Name),
              (QStringList{"a_x.m4a", "b_x.m4a", "c_x.m4a", "probing_x.m4a"}));

    // The only input of a Start declined at the question: the Start is
    // cancelled, the input waits as it did.
    QueueModel single;
    const quint64 alone = queueCopies(single, in, {{media::kAudioWav, "alone.wav"}}).front();
    QueueRun cancelled(single, [](const QString &, const QString &, bool offerApplyToAll) {
        // With a single input there is nothing else to apply an answer to; the six-input run above
        // was offered it each time.
        EXPECT_FALSE(offerApplyToAll);
        return std::optional<QueueRun::Target>();
    });
    QSignalSpy cancelledEnd(&cancelled, &QueueRun::runFinished);
    cancelled.start(out.path(), VideoSize::Width480);
    // No wait is needed: the declined Start emits runFinished before start() returns.
    ASSERT_EQ(cancelledEnd.count(), 1);
    EXPECT_EQ(cancelledEnd.front().at(0).value<QueueSummary>().finished(), 0);
    EXPECT_EQ(single.entry(alone)->state, State::Waiting);
    // Run number 0 marks an entry that belongs to no Start.
    EXPECT_EQ(single.entry(alone)->run, 0u);
}

// A stop while a job runs (held at a frame, so it certainly runs) ends the
// Start: the job's input is stopped, the rest waits and is taken up by the
// next Start, which converts what is not done.
TEST(QueueRun, AStopEndsTheRunAndTheNextStartTakesUpTheRest)
{
    ASSERT_TRUE(media::RequireMedia(media::kSizePortrait1080x1920));
    ASSERT_TRUE(media::RequireMedia(media::kAudioWav));
    QTemporaryDir in, out;
    ASSERT_TRUE(in.isValid() && out.isValid());
    QueueModel model;
    const QList<quint64> ids =
        queueCopies(model, in, {{media::kSizePortrait1080x1920, "video.mp4"}, {media::kAudioWav, "sound.wav"}});
    QueueRun run(model, [](const QString &baseName, const QString &, bool) {
        return std::optional<QueueRun::Target>({baseName, false});
    });
    QSignalSpy stopped(&run, &QueueRun::jobStopped);
    QSignalSpy finished(&run, &QueueRun::runFinished);
    {
        const support::HoldFolder hold;
        // The text has the form NAME=value; the part after the first '=' is what qputenv needs.
        const std::string variable = hold.Variable({2});
        qputenv("VELMORA_TEST_HOLD", QByteArray::fromStdString(variable.substr(variable.find('=') + 1)));
        run.start(out.path(), VideoSize::Width480);
        const bool held = !hold.WaitHeld(1, 2).empty();
        // Cleared as soon as the job is held, and before the ASSERT, so that neither the second
        // Start below nor a later test is held, even if this check fails.
        qunsetenv("VELMORA_TEST_HOLD");
        ASSERT_TRUE(held) << "the job did not reach its hold";
        EXPECT_EQ(run.current(), ids[0]);
        EXPECT_EQ(model.entry(ids[0])->state, State::Converting);
        run.requestStop();
        EXPECT_TRUE(run.running()) << "the run ends once the job has";
        // The stop is requested while the job is still held, so the job cannot finish first; only
        // the release lets it go on and end.
        hold.ReleaseAll();
        ASSERT_TRUE(finished.wait(120000));
    }
    EXPECT_TRUE(run.stopRequested());
    EXPECT_EQ(fileNames(stopped), QStringList{"video.mp4"});
    EXPECT_EQ(model.entry(ids[0])->state, State::Stopped);
    EXPECT_EQ(model.entry(ids[1])->state, State::Waiting);
    EXPECT_EQ(model.entry(ids[1])->run, 0u) << "left for the next Start";
    const auto summary = finished.front().at(0).value<QueueSummary>();
    // The input that was never reached still counts in the total, so total is 2 while stopped is
    // 1.
    EXPECT_EQ(summary.total, 2);
    EXPECT_EQ(summary.stopped, 1);
    // Hidden files are included, so a partial output under a hidden name would be noticed too.
    EXPECT_TRUE(QDir(out.path()).isEmpty(QDir::Files | QDir::Hidden));

    run.start(out.path(), VideoSize::Width480);
    // wait() needs a new emission; the runFinished already recorded from the first Start does not
    // satisfy it.
    ASSERT_TRUE(finished.wait(120000));
    // The request outlives the run it ended, as checked above, and is cleared by the next start().
    EXPECT_FALSE(run.stopRequested());
    // A stopped entry is taken up again like a waiting one, so the video is converted from its
    // queue entry without being added anew.
    EXPECT_EQ(model.entry(ids[0])->state, State::Done);
    EXPECT_EQ(model.entry(ids[1])->state, State::Done);
    EXPECT_EQ(QDir(out.path()).entryList(QDir::Files, QDir::Name), (QStringList{"sound.m4a", "video.mp4"}));
}
