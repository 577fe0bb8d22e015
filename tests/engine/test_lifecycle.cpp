// The engine's run lifecycle: every run starts clean whatever the previous
// one left, ends with the right code and publishes its end.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "engine/logging.h"
#include "engine/stages.h"
#include "support/log_capture.h"
#include "support/media.h"
#include "support/temp_folder.h"
#include "support/watchdog.h"

namespace {

// What the log saw during a run on `run` (debug level and more severe), and
// the run state at the first message (ResetEngineRun has run by then;
// nothing logs before it).
struct ScopedCapture {
    explicit ScopedCapture(const EngineRunState &observed) : run(observed) {}
    const EngineRunState &run;
    std::mutex mutex;
    int messages = 0;
    bool sawEngineDoneRaised = false;
    struct {
        size_t lists = 0;
        uint64_t decoded = 0, errors = 0;
        int32_t dup = 0, drop = 0, signals = 0, received = 0, initDone = 0, stored = 0;
    } first;
    support::LogCapture capture{AV_LOG_DEBUG, [this](int, const char *) { Observe(); }};
    const std::string &text = support::LogCapture::Text();

private:
    void Observe()
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (messages++ == 0) {
            first.lists = run.InputFiles.size() + run.InputStreams.size() + run.OutputFiles.size() +
                          run.OutputStreams.size() + run.FilterGraphs.size();
            first.decoded = run.FramesDecoded;
            first.errors = run.DecodeErrors;
            first.dup = run.DupFrames;
            first.drop = run.DropFrames;
            first.signals = run.SignalCount;
            first.received = run.ReceivedSignal;
            first.initDone = run.TranscodeInitDone;
            first.stored = run.StoredReturnCode;
        }
        // The clean-up logs too, before EngineDone is raised; any message
        // that sees it raised came from inside the run after its end was
        // published.
        if (EngineDone.load()) sawEngineDoneRaised = true;
    }
};

// Leaves the state a failed, interrupted run would have left behind.
void DirtyRunState(EngineRunState &run)
{
    NewInputFileRecord(run);
    NewOutputFileRecord(run);
    run.FramesDecoded = 7;
    run.DecodeErrors = 3;
    run.DupFrames = 2;
    run.DropFrames = 4;
    run.SignalCount = 2;
    run.ReceivedSignal = SIGTERM;
    run.TranscodeInitDone = 1;
    run.StoredReturnCode = 1;
    EngineDone = 1;
    EngineExitCode = 255;
}

bool LooksLikeUsage(const std::string &log)
{
    return log.find("Use -h to get full help") != std::string::npos;
}

} // namespace

TEST(Lifecycle, RunWithProgramNameOnlyEndsWithUsageAndPublishesItsEnd)
{
    EngineRunState run;
    ScopedCapture capture(run);
    EngineDone = 1; // as a previous run leaves it
    EXPECT_EQ(RunEngine(run, {"velmora"}, EngineRunOptions{}).code, 1);
    EXPECT_GT(capture.messages, 0);
    EXPECT_FALSE(capture.sawEngineDoneRaised) << "EngineDone must be 0 while the run goes on";
    EXPECT_TRUE(LooksLikeUsage(capture.text)) << capture.text;
    EXPECT_EQ(EngineDone.load(), 1);
    EXPECT_EQ(EngineExitCode.load(), 1);
    EXPECT_EQ(ProgressTotal.load(), 1);
    EXPECT_EQ(ProgressCurrent.load(), 1);
    EXPECT_EQ(CleanupFinished.load(), 1);
}

TEST(Lifecycle, SecondRunStartsCleanWhateverTheFirstLeft)
{
    EngineRunState run;
    DirtyRunState(run);
    ScopedCapture capture(run);
    EXPECT_EQ(RunEngine(run, {"velmora"}, EngineRunOptions{}).code, 1);
    ASSERT_GT(capture.messages, 0);
    EXPECT_EQ(capture.first.lists, 0u);
    EXPECT_EQ(capture.first.decoded, 0u);
    EXPECT_EQ(capture.first.errors, 0u);
    EXPECT_EQ(capture.first.dup, 0);
    EXPECT_EQ(capture.first.drop, 0);
    EXPECT_EQ(capture.first.signals, 0);
    EXPECT_EQ(capture.first.received, 0);
    EXPECT_EQ(capture.first.initDone, 0);
    EXPECT_EQ(capture.first.stored, 0);
    // An old request or an old set-up must not colour this run's ending.
    EXPECT_EQ(capture.text.find("received signal"), std::string::npos) << capture.text;
    EXPECT_EQ(capture.text.find("Conversion failed!"), std::string::npos) << capture.text;
    EXPECT_TRUE(run.InputFiles.empty() && run.OutputFiles.empty());
}

// The end of a run that got through the transcode loop.
TEST(Lifecycle, EndOfRunCode)
{
    struct Row {
        const char *name;
        uint64_t decoded, errors;
        float rate;
        int signals;
        int32_t stored;
        int expected;
    };
    const float defaultRate = 2.0f / 3.0f;
    const Row rows[] = {
        {"clean run", 100, 0, defaultRate, 0, 0, 0},
        // 300 * (2/3 in single precision) is exactly 200.0f; equality passes.
        {"errors at the rate", 100, 200, defaultRate, 0, 0, 0},
        {"errors above the rate", 100, 201, defaultRate, 0, 0, 69},
        {"rate 0, one error", 1000, 1, 0.0f, 0, 0, 69},
        {"rate 0, no error", 1000, 0, 0.0f, 0, 0, 0},
        {"nothing decoded", 0, 0, defaultRate, 0, 0, 0},
        {"failed packet write", 10, 0, defaultRate, 0, 1, 1},
        {"termination request", 10, 0, defaultRate, 1, 0, 255},
        {"request beats a failed write", 10, 0, defaultRate, 1, 1, 255},
        {"error rate beats a request", 0, 1, defaultRate, 1, 0, 69},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(ErrorRateExceeded(row.decoded, row.errors, row.rate), row.expected == 69);

        EngineRunState run;
        run.FramesDecoded = row.decoded;
        run.DecodeErrors = row.errors;
        run.Settings.max_error_rate = row.rate;
        if (row.signals) {
            // What OnSignal leaves in the running record.
            run.ReceivedSignal = SIGINT;
            run.SignalCount = row.signals;
        }
        run.StoredReturnCode = row.stored;
        ScopedCapture capture(run);
        int code = -1;
        try {
            FinishEngineRun(run, GetUserTime());
        } catch (const EngineExit &exit) {
            code = EndEngineRun(run, exit.code);
        }
        EXPECT_EQ(code, row.expected);
        EXPECT_EQ(EngineExitCode.load(), row.expected);
        EXPECT_EQ(EngineDone.load(), 1);
        EXPECT_EQ(capture.text.find("Exiting normally, received signal 2.") != std::string::npos, row.signals > 0)
            << capture.text;
    }
}

// A termination request reaches the running record; the next run on the
// same record starts without it.
TEST(Lifecycle, SignalCountsIntoTheRunningRecordOnly)
{
    EngineRunState run;
    bool signalled = false;
    {
        support::LogCapture capture(AV_LOG_DEBUG, [&](int, const char *) {
            if (signalled) return;
            signalled = true;
            OnSignal(SIGINT);
        });
        EXPECT_EQ(RunEngine(run, {"velmora"}, EngineRunOptions{}).code, 1);
        EXPECT_TRUE(support::LogCapture::Contains("Exiting normally, received signal 2.")) << capture.Text();
    }
    ASSERT_TRUE(signalled);
    EXPECT_EQ(run.SignalCount.load(), 1);
    EXPECT_EQ(run.ReceivedSignal.load(), SIGINT);

    ScopedCapture capture(run);
    EXPECT_EQ(RunEngine(run, {"velmora"}, EngineRunOptions{}).code, 1);
    EXPECT_EQ(capture.first.signals, 0);
    EXPECT_EQ(capture.text.find("received signal"), std::string::npos) << capture.text;
    EXPECT_EQ(run.SignalCount.load(), 0);
    EXPECT_EQ(run.ReceivedSignal.load(), 0);
}

TEST(Lifecycle, InterruptCallbackNeedsOneMoreRequestOnceSetUp)
{
    struct Row {
        int32_t signals, initDone, expected;
    };
    const Row rows[] = {{0, 0, 0}, {1, 0, 1}, {1, 1, 0}, {2, 1, 1}};
    for (const Row &row : rows) {
        SCOPED_TRACE(testing::Message() << row.signals << " requests, set-up done " << row.initDone);
        EngineRunState run;
        run.SignalCount = row.signals;
        run.TranscodeInitDone = row.initDone;
        EXPECT_EQ(InterruptCallback(&run) != 0, row.expected != 0);
        const AVIOInterruptCB cb = EngineInterrupt(run);
        EXPECT_EQ(cb.callback(cb.opaque) != 0, row.expected != 0);
        EXPECT_EQ(InterruptCallback(nullptr), 0) << "no run: nothing to interrupt";
    }
}

TEST(Lifecycle, LeadingDashDSilencesTheRun)
{
    EngineRunState run;
    ScopedCapture capture(run);
    // "-d" takes the program name's place; nothing else on the line.
    EXPECT_EQ(RunEngine(run, {"velmora", "-d"}, EngineRunOptions{}).code, 1);
    EXPECT_EQ(run.QuietMode, 1);
    EXPECT_EQ(capture.messages, 0) << capture.text;
}

TEST(Lifecycle, ReadKeyNeverReadsStandardInputInAJobRun)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], "q", 1), 1);
    const int savedStdin = dup(STDIN_FILENO);
    ASSERT_GE(savedStdin, 0);
    ASSERT_EQ(dup2(fds[0], STDIN_FILENO), STDIN_FILENO);

    EngineRunState run;
    run.StdinClosed = 1;
    const int inJob = ReadKey(run);
    run.StdinClosed = 0;
    const int inConsole = ReadKey(run);
    const int drained = ReadKey(run);

    dup2(savedStdin, STDIN_FILENO);
    close(savedStdin);
    close(fds[0]);
    close(fds[1]);
    EXPECT_EQ(inJob, -1);
    EXPECT_EQ(inConsole, 'q');
    EXPECT_EQ(drained, -1) << "an empty pipe must not block or invent a key";
}

namespace {

// Raises a run's cancel flag at the first log line that shows `marker`, so
// that the flag lands at one chosen moment of the run.
struct CancelOnMarker {
    std::atomic<bool> flag{false};
    const char *marker = nullptr;
    int markersSeen = 0;
    int markersAfterCancel = 0;
    const std::string &text = support::LogCapture::Text();

    void Observe(const char *line)
    {
        if (marker && std::strstr(line, marker)) {
            if (flag) markersAfterCancel++;
            markersSeen++;
            flag = true;
        }
    }
};

} // namespace

// A job's cancel flag ends the run at whatever moment it is raised, like a
// termination request, and the engine never clears it.
TEST(Lifecycle, CancelFlagEndsTheRunWhereverItIsRaised)
{
    ASSERT_TRUE(media::RequireMedia(media::kVideoAudioMp4));
    struct Row {
        const char *name;
        bool before;        // raised before the run starts
        const char *marker; // else raised at the first log line holding this
        int expected;
    };
    const Row rows[] = {
        // Opening the input is interrupted: a failed set-up.
        {"before the run", true, nullptr, 1},
        // Inside the scheduling loop: the loop stops, the run ends with 255.
        {"during transcoding", false, "demuxer -> ist_index:", 255},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        support::TempFolder folder("cancel");
        const std::string output = folder / "out.mp4";
        CancelOnMarker canceller;
        canceller.marker = row.marker;
        canceller.flag = row.before;
        support::LogCapture capture(AV_LOG_INFO, [&](int, const char *line) { canceller.Observe(line); });
        EngineRunOptions options;
        options.cancel = &canceller.flag;
        support::Watchdog watchdog(std::chrono::seconds(120), [&] { canceller.flag = true; });
        EngineRunState record;
        const EngineRunResult run =
            RunEngine(record,
                      {"velmora-engine", "-y", "-debug_ts", "-i", media::MediaPath(media::kVideoAudioMp4), "-c:v",
                       "h264", "-c:a", "aac", output},
                      options);

        EXPECT_EQ(run.code, row.expected) << canceller.text;
        EXPECT_TRUE(run.stopped) << "the stop ended the run";
        EXPECT_EQ(record.StopReason, row.marker ? LoopStop::Cancelled : LoopStop::Running);
        EXPECT_TRUE(canceller.flag.load()) << "the engine must never clear a job's flag";
        EXPECT_EQ(EngineExitCode.load(), row.expected);
        EXPECT_TRUE(ReadEngineProgress().done);
        if (row.marker) {
            EXPECT_EQ(canceller.markersSeen, 1);
            // The step under way finishes; no further packet is read.
            EXPECT_LE(canceller.markersAfterCancel, 0) << canceller.text;
        }
        // The next run on the record, without a flag, is not touched by this one.
        EXPECT_EQ(RunEngine(record, {"velmora"}, EngineRunOptions{}).code, 1);
        EXPECT_FALSE(EngineCancelRequested(record));
    }
}

TEST(Lifecycle, ResetEngineRunLeavesTheCancelFlagAlone)
{
    std::atomic<bool> flag{true};
    EngineRunOptions options;
    options.cancel = &flag;
    // A run that ends before any file opens: the reset ran, the flag stays.
    EngineRunState run;
    EXPECT_EQ(RunEngine(run, {"velmora"}, options).code, 1);
    EXPECT_TRUE(flag.load());
    EXPECT_FALSE(EngineCancelRequested(run)) << "the flag belongs to one run only";
}

TEST(Lifecycle, InterruptCallbackCountsARaisedCancelFlagAsOneRequest)
{
    // A run in progress with a raised flag: found through a log line of the
    // run, where the flag is installed.
    std::atomic<bool> flag{true};
    EngineRunState run;
    int seen[4][2];
    int rowsChecked = 0;
    std::optional<support::LogCapture> capture;
    capture.emplace(AV_LOG_TRACE, [&](int, const char *) {
        if (rowsChecked) return;
        rowsChecked = 1;
        const int32_t cases[4][2] = {{0, 0}, {0, 1}, {1, 1}, {1, 0}}; // signals, set-up done
        for (int i = 0; i < 4; i++) {
            run.SignalCount = cases[i][0];
            run.TranscodeInitDone = cases[i][1];
            seen[i][0] = InterruptCallback(&run) != 0;
            seen[i][1] = EngineCancelRequested(run);
        }
        run.SignalCount = 0;
        run.TranscodeInitDone = 0;
    });
    EngineRunOptions options;
    options.cancel = &flag;
    RunEngine(run, {"velmora"}, options);
    capture.reset();
    ASSERT_EQ(rowsChecked, 1);
    const int expected[4] = {1, 0, 1, 1};
    for (int i = 0; i < 4; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(seen[i][0], expected[i]);
        EXPECT_EQ(seen[i][1], 1);
    }
}

TEST(Lifecycle, ProgressSnapshotFollowsTheRun)
{
    ASSERT_TRUE(media::RequireMedia(media::kVideoAudioMp4));
    support::TempFolder folder("progress");
    PublishEngineProgress(EngineProgress{30000, 5, 7, 9, false});
    EngineProgress seen = ReadEngineProgress();
    EXPECT_EQ(seen.total, 30000);
    EXPECT_EQ(seen.current, 5);
    EXPECT_EQ(seen.position_us, 7);
    EXPECT_EQ(seen.duration_us, 9);
    EXPECT_FALSE(seen.done);
    EXPECT_EQ(EngineDone.load(), 0);

    std::atomic<bool> timedOut{false};
    EngineRunOptions options;
    options.cancel = &timedOut;
    {
        support::Watchdog watchdog(std::chrono::seconds(120), [&] { timedOut = true; });
        ASSERT_EQ(RunEngine({"velmora-engine", "-y", "-i", media::MediaPath(media::kVideoAudioMp4), "-c", "copy",
                             folder / "copy.mp4"},
                            options)
                      .code,
                  0);
    }
    seen = ReadEngineProgress();
    EXPECT_TRUE(seen.done);
    EXPECT_EQ(seen.total, 1);
    EXPECT_EQ(seen.current, 1);
    // The 2 s clip: its duration and a position near its end.
    EXPECT_NEAR(seen.duration_us, 2000000, 100000);
    EXPECT_GT(seen.position_us, 1500000);
    EXPECT_LE(seen.position_us, seen.duration_us);
}

// Two engine runs in a row in one process, in every order of success and
// failure: the second behaves exactly as it does after any other run (exit
// code, reason, output file, decoded frames, closing line), and each run
// hands back the log level it found. A run's reason is its first fatal or
// error line, also when its log goes nowhere, and the log still shows it.
TEST(Lifecycle, TwoRunsInARowCannotSeeEachOther)
{
    ASSERT_TRUE(media::RequireMedia(media::kAudioWav)) << media::kAudioWav << " not generated";
    const std::string wav = media::MediaPath(media::kAudioWav);
    struct Kind {
        const char *name;
        int code;
        bool writes;
        const char *reason; // part of the run's reason (empty: none)
        std::vector<std::string> (*args)(const std::string &in, const support::TempFolder &dir, const std::string &out);
    };
    const Kind kinds[] = {
        {"converts", 0, true, "",
         [](const std::string &in, const support::TempFolder &dir, const std::string &out) -> std::vector<std::string> {
             return {"velmora", "-i", in, "-progress", dir / "progress.txt", "-c:a", "aac", out};
         }},
        {"converts quietly", 0, true, "",
         [](const std::string &in, const support::TempFolder &, const std::string &out) -> std::vector<std::string> {
             return {"velmora", "-loglevel", "quiet", "-i", in, "-c:a", "aac", out};
         }},
        {"missing input", 1, false, "missing.wav: No such file or directory",
         [](const std::string &, const support::TempFolder &dir, const std::string &out) -> std::vector<std::string> {
             return {"velmora", "-i", dir / "missing.wav", out};
         }},
        {"missing input, quietly", 1, false, "missing.wav: No such file or directory",
         [](const std::string &, const support::TempFolder &dir, const std::string &out) -> std::vector<std::string> {
             return {"velmora", "-loglevel", "quiet", "-i", dir / "missing.wav", out};
         }},
        {"output cannot be opened", 1, false, "out.m4a: No such file or directory",
         [](const std::string &in, const support::TempFolder &dir, const std::string &) -> std::vector<std::string> {
             return {"velmora", "-i", in, "-c:a", "aac", dir / "no-such-folder/out.m4a"};
         }},
        {"unknown option", 1, false, "'no-such-option'",
         [](const std::string &in, const support::TempFolder &, const std::string &out) -> std::vector<std::string> {
             return {"velmora", "-i", in, "-no-such-option", "1", out};
         }},
    };
    uint64_t decodedByConversion = 0;
    EngineRunState run; // one record for every run, as the process's own
    for (const Kind &first : kinds) {
        for (const Kind &second : kinds) {
            SCOPED_TRACE(std::string(first.name) + ", then " + second.name);
            const int level = av_log_get_level();
            for (const Kind *kind : {&first, &second}) {
                SCOPED_TRACE(kind->name);
                support::TempFolder dir;
                const std::string out = dir / "out.m4a";
                ScopedCapture capture(run);
                std::atomic<bool> cancel{false};
                EngineRunResult result;
                {
                    support::Watchdog watchdog(std::chrono::seconds(120), [&] { cancel = true; });
                    result = RunEngine(run, kind->args(wav, dir, out), EngineRunOptions{false, &cancel});
                }
                EXPECT_EQ(result.code, kind->code) << capture.text;
                EXPECT_FALSE(result.stopped);
                const std::string reason = kind->reason;
                EXPECT_NE(result.reason.find(reason), std::string::npos) << result.reason;
                EXPECT_EQ(result.reason.empty(), reason.empty()) << result.reason;
                if (!reason.empty() && std::string(kind->name).find("quietly") == std::string::npos) {
                    EXPECT_NE(capture.text.find(result.reason + "\n"), std::string::npos) << capture.text;
                }
                EXPECT_EQ(std::filesystem::exists(out), kind->writes);
                EXPECT_EQ(av_log_get_level(), level);
                EXPECT_EQ(capture.text.find("received signal"), std::string::npos) << capture.text;
                if (kind->writes) {
                    EXPECT_EQ(media::ProbeFile(out).First("audio") != nullptr, true);
                    if (!decodedByConversion) decodedByConversion = run.FramesDecoded;
                    EXPECT_EQ(run.FramesDecoded, decodedByConversion);
                    EXPECT_EQ(run.DecodeErrors, 0u);
                }
            }
        }
    }
    EXPECT_GT(decodedByConversion, 0u);
}

// A global option given to one run ("-y") is not in force in the next run
// of the process, which finds its output taken and stops; a caller that asks
// to keep the settings gets the old ones.
TEST(Lifecycle, GlobalOptionsOfOneRunDoNotReachTheNext)
{
    ASSERT_TRUE(media::RequireMedia(media::kAudioWav));
    const std::string wav = media::MediaPath(media::kAudioWav);
    support::TempFolder dir;
    const std::string out = dir / "out.m4a";
    std::ofstream(out) << "taken";
    support::LogCapture capture(AV_LOG_ERROR);
    ASSERT_EQ(RunEngine({"velmora", "-y", "-i", wav, "-c:a", "aac", out}).code, 0) << capture.Text();
    ASSERT_EQ(std::filesystem::file_size(out) > 5, true);

    std::ofstream(out) << "taken";
    support::LogCapture::Clear();
    EXPECT_EQ(RunEngine({"velmora", "-i", wav, "-c:a", "aac", out}).code, 1);
    EXPECT_TRUE(support::LogCapture::Contains("Not overwriting - exiting")) << support::LogCapture::Text();
    EXPECT_EQ(support::ReadWholeFile(out), "taken");

    ASSERT_EQ(RunEngine({"velmora", "-y", "-i", wav, "-c:a", "aac", dir / "first.m4a"}).code, 0);
    EngineRunOptions keep;
    keep.keep_settings = true;
    EXPECT_EQ(RunEngine({"velmora", "-i", wav, "-c:a", "aac", out}, keep).code, 0) << support::LogCapture::Text();
    EXPECT_NE(support::ReadWholeFile(out), "taken");
}

// The scheduling loop ends for one named reason, kept in the run record.
TEST(Lifecycle, TheLoopNamesWhyItStopped)
{
    ASSERT_TRUE(media::RequireMedia(media::kVideoAudioMp4));
    const std::string in = media::MediaPath(media::kVideoAudioMp4);
    struct Row {
        const char *name;
        std::vector<std::string> options; // between the input and the output
        LoopStop expected;
    };
    const Row rows[] = {
        // A copied stream is finished when its input ends, so the loop then
        // finds no output that needs data.
        {"every stream finished at its input's end", {"-c", "copy"}, LoopStop::OutputsDone},
        {"the only stream reached its frame limit",
         {"-map", "0:v", "-c", "copy", "-frames:v", "3"},
         LoopStop::OutputsDone},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        support::TempFolder dir;
        std::vector<std::string> args{"velmora", "-i", in};
        args.insert(args.end(), row.options.begin(), row.options.end());
        args.push_back(dir / "out.mkv");
        EngineRunState run;
        support::LogCapture capture(AV_LOG_ERROR);
        EXPECT_EQ(RunEngine(run, args, EngineRunOptions{}).code, 0) << support::LogCapture::Text();
        EXPECT_EQ(run.StopReason, row.expected);
    }
}
