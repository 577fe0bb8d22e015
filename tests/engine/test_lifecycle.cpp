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
    explicit ScopedCapture(const EngineRunState &observed, const EngineRun *handle = nullptr)
        : run(observed), handle(handle)
    {
    }
    const EngineRunState &run;
    const EngineRun *handle;
    std::mutex mutex;
    int messages = 0;
    bool sawEngineDoneRaised = false;
    struct {
        size_t lists = 0;
        uint64_t decoded = 0, errors = 0;
        int32_t dup = 0, drop = 0, signals = 0, initDone = 0, stored = 0;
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
            first.signals = StopRequests(run);
            first.initDone = run.TranscodeInitDone;
            first.stored = run.StoredReturnCode;
        }
        // The clean-up logs too, before the end is published; any message
        // that sees it came from inside the run after its end.
        if (handle && handle->Progress().done) sawEngineDoneRaised = true;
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
    run.TranscodeInitDone = 1;
    run.StoredReturnCode = 1;
}

bool LooksLikeUsage(const std::string &log)
{
    return log.find("Use -h to get full help") != std::string::npos;
}

} // namespace

TEST(Lifecycle, RunWithProgramNameOnlyEndsWithUsageAndPublishesItsEnd)
{
    EngineRunState run;
    EngineRun handle;
    std::vector<EngineProgress> steps;
    handle.progress_sink = [&steps](const EngineProgress &progress) { steps.push_back(progress); };
    ScopedCapture capture(run, &handle);
    EXPECT_EQ(RunEngine(run, handle, {"velmora"}, EngineRunOptions{}).code, 1);
    EXPECT_GT(capture.messages, 0);
    EXPECT_FALSE(capture.sawEngineDoneRaised) << "the end is published after the run's last line";
    EXPECT_TRUE(LooksLikeUsage(capture.text)) << capture.text;
    const EngineProgress end = handle.Progress();
    EXPECT_TRUE(end.done);
    EXPECT_EQ(end.total, 1);
    EXPECT_EQ(end.current, 1);
    ASSERT_EQ(steps.size(), 1u) << "nothing written: the end is the only step";
    EXPECT_TRUE(steps[0].done);
    EXPECT_EQ(handle.Failure().stage, EngineStage::Options);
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
        EngineRun handle;
        run.Handle = &handle;
        run.FramesDecoded = row.decoded;
        run.DecodeErrors = row.errors;
        run.Settings.max_error_rate = row.rate;
        for (int i = 0; i < row.signals; i++) handle.RequestStop(SIGINT);
        run.StoredReturnCode = row.stored;
        ScopedCapture capture(run);
        int code = -1;
        try {
            FinishEngineRun(run, GetUserTime());
        } catch (const EngineExit &exit) {
            code = EndEngineRun(run, exit.code);
        }
        EXPECT_EQ(code, row.expected);
        EXPECT_TRUE(handle.Progress().done);
        EXPECT_EQ(capture.text.find("Exiting normally, received signal 2.") != std::string::npos, row.signals > 0)
            << capture.text;
    }
}

// A termination request reaches the run it was made to; the next run on
// the same record, with a run object of its own, starts without it.
TEST(Lifecycle, ATerminationRequestBelongsToItsRunOnly)
{
    EngineRunState run;
    EngineRun handle;
    bool signalled = false;
    {
        support::LogCapture capture(AV_LOG_DEBUG, [&](int, const char *) {
            if (signalled) return;
            signalled = true;
            handle.RequestStop(SIGINT);
        });
        EXPECT_EQ(RunEngine(run, handle, {"velmora"}, EngineRunOptions{}).code, 1);
        EXPECT_TRUE(support::LogCapture::Contains("Exiting normally, received signal 2.")) << capture.Text();
    }
    ASSERT_TRUE(signalled);
    EXPECT_TRUE(handle.StopRequested()) << "a request is never lowered";

    EngineRun next;
    ScopedCapture capture(run);
    EXPECT_EQ(RunEngine(run, next, {"velmora"}, EngineRunOptions{}).code, 1);
    EXPECT_EQ(capture.first.signals, 0);
    EXPECT_EQ(capture.text.find("received signal"), std::string::npos) << capture.text;
    EXPECT_FALSE(next.StopRequested());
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
        EngineRun handle;
        run.Handle = &handle;
        for (int i = 0; i < row.signals; i++) handle.RequestStop(SIGINT);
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

// Requests a run's stop at the first log line that shows `marker`, so that
// the request lands at one chosen moment of the run.
struct StopOnMarker {
    EngineRun &run;
    const char *marker = nullptr;
    int markersSeen = 0;
    int markersAfterStop = 0;
    const std::string &text = support::LogCapture::Text();

    void Observe(const char *line)
    {
        if (marker && std::strstr(line, marker)) {
            if (run.StopRequested()) markersAfterStop++;
            markersSeen++;
            run.RequestStop();
        }
    }
};

} // namespace

// A run's stop ends it at whatever moment it is requested, like a
// termination request; the run's output is not finished.
TEST(Lifecycle, AStopEndsTheRunWhereverItIsRequested)
{
    ASSERT_TRUE(media::RequireMedia(media::kVideoAudioMp4));
    struct Row {
        const char *name;
        bool before;        // requested before the run starts
        const char *marker; // else requested at the first log line holding this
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
        EngineRun handle;
        StopOnMarker stopper{handle, row.marker};
        if (row.before) handle.RequestStop();
        support::LogCapture capture(AV_LOG_INFO, [&](int, const char *line) { stopper.Observe(line); });
        support::Watchdog watchdog(std::chrono::seconds(120), [&] { handle.RequestStop(); });
        EngineRunState record;
        const EngineRunResult run =
            RunEngine(record, handle,
                      {"velmora-engine", "-y", "-debug_ts", "-i", media::MediaPath(media::kVideoAudioMp4), "-c:v",
                       "h264", "-c:a", "aac", output},
                      EngineRunOptions{});

        EXPECT_EQ(run.code, row.expected) << stopper.text;
        EXPECT_TRUE(run.stopped) << "the stop ended the run";
        EXPECT_EQ(run.failure.stage, EngineStage::None) << "a stop is no failure: " << run.failure.detail;
        EXPECT_EQ(record.StopReason, row.marker ? LoopStop::Cancelled : LoopStop::Running);
        EXPECT_TRUE(handle.StopRequested()) << "the engine never lowers a stop";
        EXPECT_TRUE(handle.Progress().done);
        if (row.marker) {
            EXPECT_EQ(stopper.markersSeen, 1);
            // The step under way finishes; no further packet is read.
            EXPECT_LE(stopper.markersAfterStop, 0) << stopper.text;
        }
        // The next run on the record, with a run object of its own, is not
        // touched by this one.
        EngineRun next;
        EXPECT_EQ(RunEngine(record, next, {"velmora"}, EngineRunOptions{}).code, 1);
        EXPECT_FALSE(EngineStopRequested(record));
    }
}

TEST(Lifecycle, InterruptCallbackCountsAStopAsOneRequest)
{
    // A run in progress that was stopped: found through a log line of the
    // run, where its run object is installed.
    EngineRun handle;
    handle.RequestStop();
    EngineRunState run;
    int seen[2] = {-1, -1};
    int rowsChecked = 0;
    std::optional<support::LogCapture> capture;
    capture.emplace(AV_LOG_TRACE, [&](int, const char *) {
        if (rowsChecked) return;
        rowsChecked = 1;
        for (int done = 0; done < 2; done++) {
            run.TranscodeInitDone = done;
            seen[done] = InterruptCallback(&run) != 0;
        }
        run.TranscodeInitDone = 0;
        EXPECT_TRUE(EngineCancelRequested(run)) << "a stop without a signal throws the output away";
    });
    RunEngine(run, handle, {"velmora"}, EngineRunOptions{});
    capture.reset();
    ASSERT_EQ(rowsChecked, 1);
    EXPECT_EQ(seen[0], 1) << "during the set-up, one request abandons blocking I/O";
    EXPECT_EQ(seen[1], 0) << "once set up, the output is closed first";
}

TEST(Lifecycle, ProgressSnapshotFollowsTheRun)
{
    ASSERT_TRUE(media::RequireMedia(media::kVideoAudioMp4));
    support::TempFolder folder("progress");
    EngineRun handle;
    EXPECT_EQ(handle.Progress().total, 0) << "nothing before the run";
    int64_t steps = 0;
    bool rising = true;
    handle.progress_sink = [&](const EngineProgress &progress) {
        if (!progress.done) rising = rising && progress.frames == steps + 1;
        steps++;
    };
    {
        support::Watchdog watchdog(std::chrono::seconds(120), [&] { handle.RequestStop(); });
        ASSERT_EQ(RunEngine(handle,
                            {"velmora-engine", "-y", "-i", media::MediaPath(media::kVideoAudioMp4), "-c", "copy",
                             folder / "copy.mp4"},
                            EngineRunOptions{})
                      .code,
                  0);
    }
    const EngineProgress seen = handle.Progress();
    EXPECT_TRUE(seen.done);
    EXPECT_EQ(seen.total, 1);
    EXPECT_EQ(seen.current, 1);
    // The 2 s clip: its duration and a position near its end.
    EXPECT_NEAR(seen.duration_us, 2000000, 100000);
    EXPECT_GT(seen.position_us, 1500000);
    EXPECT_LE(seen.position_us, seen.duration_us);
    // One step per packet written, and the end.
    EXPECT_TRUE(rising);
    EXPECT_GT(seen.frames, 50);
    EXPECT_EQ(steps, seen.frames + 1);
}

// Two engine runs in a row in one process, in every order of success and
// failure: the second behaves exactly as it does after any other run (exit
// code, reason, output file, decoded frames, closing line), and each run
// hands back the log level it found. A run's failure is recorded where it
// happened (stage, file, the libraries' or the engine's words), also when
// its log goes nowhere, and the log still shows it.
TEST(Lifecycle, TwoRunsInARowCannotSeeEachOther)
{
    ASSERT_TRUE(media::RequireMedia(media::kAudioWav)) << media::kAudioWav << " not generated";
    const std::string wav = media::MediaPath(media::kAudioWav);
    struct Kind {
        const char *name;
        int code;
        bool writes;
        EngineStage stage;
        const char *file;   // the end of the failure's file (empty: none)
        const char *reason; // part of the failure's detail (empty: none)
        std::vector<std::string> (*args)(const std::string &in, const support::TempFolder &dir, const std::string &out);
    };
    const Kind kinds[] = {
        {"converts", 0, true, EngineStage::None, "", "",
         [](const std::string &in, const support::TempFolder &dir, const std::string &out) -> std::vector<std::string> {
             return {"velmora", "-i", in, "-progress", dir / "progress.txt", "-c:a", "aac", out};
         }},
        {"converts quietly", 0, true, EngineStage::None, "", "",
         [](const std::string &in, const support::TempFolder &, const std::string &out) -> std::vector<std::string> {
             return {"velmora", "-loglevel", "quiet", "-i", in, "-c:a", "aac", out};
         }},
        {"missing input", 1, false, EngineStage::OpenInput, "/missing.wav", "No such file or directory",
         [](const std::string &, const support::TempFolder &dir, const std::string &out) -> std::vector<std::string> {
             return {"velmora", "-i", dir / "missing.wav", out};
         }},
        {"missing input, quietly", 1, false, EngineStage::OpenInput, "/missing.wav", "No such file or directory",
         [](const std::string &, const support::TempFolder &dir, const std::string &out) -> std::vector<std::string> {
             return {"velmora", "-loglevel", "quiet", "-i", dir / "missing.wav", out};
         }},
        {"output cannot be opened", 1, false, EngineStage::OpenOutput, "/no-such-folder/out.m4a",
         "No such file or directory",
         [](const std::string &in, const support::TempFolder &dir, const std::string &) -> std::vector<std::string> {
             return {"velmora", "-i", in, "-c:a", "aac", dir / "no-such-folder/out.m4a"};
         }},
        {"unknown option", 1, false, EngineStage::Options, "", "Unrecognized option 'no-such-option'",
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
                EngineRun handle;
                EngineRunResult result;
                {
                    support::Watchdog watchdog(std::chrono::seconds(120), [&] { handle.RequestStop(); });
                    result = RunEngine(run, handle, kind->args(wav, dir, out), EngineRunOptions{});
                }
                EXPECT_EQ(result.code, kind->code) << capture.text;
                EXPECT_FALSE(result.stopped);
                const std::string reason = kind->reason, file = kind->file;
                EXPECT_EQ(result.failure.stage, kind->stage) << result.failure.detail;
                EXPECT_NE(result.failure.detail.find(reason), std::string::npos) << result.failure.detail;
                EXPECT_EQ(result.failure.detail.empty(), reason.empty()) << result.failure.detail;
                EXPECT_TRUE(result.failure.file.ends_with(file)) << result.failure.file;
                EXPECT_EQ(result.failure.error < 0, kind->code != 0);
                EXPECT_EQ(result.reason, result.failure.detail);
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
