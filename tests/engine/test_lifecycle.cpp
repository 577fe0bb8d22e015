// The engine's run lifecycle: every run starts clean whatever the previous
// one left, ends with the right code and publishes its end.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "engine/cmdline.h"
#include "engine/stages.h"

namespace {

// What the log saw during a run, and the run state at the first message
// (ResetEngineRun has run by then; nothing logs before it).
struct LogCapture {
    std::mutex mutex;
    std::string text;
    int messages = 0;
    bool sawEngineDoneRaised = false;
    struct {
        size_t lists = 0;
        uint64_t decoded = 0, errors = 0;
        int32_t dup = 0, drop = 0, signals = 0, received = 0, initDone = 0, stored = 0;
    } first;
};
LogCapture *Capture = nullptr;

void CaptureLog(void *, int level, const char *format, va_list arguments)
{
    if (!Capture || level > AV_LOG_DEBUG) return;
    char line[2048];
    vsnprintf(line, sizeof line, format, arguments);
    std::lock_guard<std::mutex> lock(Capture->mutex);
    if (Capture->messages++ == 0) {
        Capture->first.lists = InputFiles.size() + InputStreams.size() + OutputFiles.size() + OutputStreams.size() +
                               FilterGraphs.size();
        Capture->first.decoded = FramesDecoded;
        Capture->first.errors = DecodeErrors;
        Capture->first.dup = DupFrames;
        Capture->first.drop = DropFrames;
        Capture->first.signals = SignalCount;
        Capture->first.received = ReceivedSignal;
        Capture->first.initDone = TranscodeInitDone;
        Capture->first.stored = StoredReturnCode;
    }
    // The clean-up logs too, before EngineDone is raised; any message that
    // sees it raised came from inside the run after its end was published.
    if (EngineDone.load()) Capture->sawEngineDoneRaised = true;
    Capture->text += line;
}

// Installs the capture for one scope and puts the default log back after.
struct ScopedCapture : LogCapture {
    ScopedCapture()
    {
        Capture = this;
        av_log_set_callback(CaptureLog);
    }
    ~ScopedCapture()
    {
        av_log_set_callback(av_log_default_callback);
        Capture = nullptr;
    }
};

// Leaves the state a failed, interrupted run would have left behind.
void DirtyRunState()
{
    NewInputFileRecord();
    NewOutputFileRecord();
    FramesDecoded = 7;
    DecodeErrors = 3;
    DupFrames = 2;
    DropFrames = 4;
    SignalCount = 2;
    ReceivedSignal = SIGTERM;
    TranscodeInitDone = 1;
    StoredReturnCode = 1;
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
    ScopedCapture capture;
    EngineDone = 1; // as a previous run leaves it
    EXPECT_EQ(RunEngine({"velmora"}, false), 1);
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
    DirtyRunState();
    ScopedCapture capture;
    EXPECT_EQ(RunEngine({"velmora"}, false), 1);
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
    EXPECT_TRUE(InputFiles.empty() && OutputFiles.empty());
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
    const float savedRate = max_error_rate;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(ErrorRateExceeded(row.decoded, row.errors, row.rate), row.expected == 69);

        RunEngine({"velmora"}, false); // registers the clean-up like any run
        ResetEngineRun();
        FramesDecoded = row.decoded;
        DecodeErrors = row.errors;
        max_error_rate = row.rate;
        for (int i = 0; i < row.signals; i++) OnSignal(SIGINT);
        StoredReturnCode = row.stored;
        ScopedCapture capture;
        int code = -1;
        try {
            FinishEngineRun(GetUserTime());
        } catch (const EngineExit &exit) {
            code = exit.code;
        }
        EXPECT_EQ(code, row.expected);
        EXPECT_EQ(EngineExitCode.load(), row.expected);
        EXPECT_EQ(EngineDone.load(), 1);
        EXPECT_EQ(capture.text.find("Exiting normally, received signal 2.") != std::string::npos, row.signals > 0)
            << capture.text;
    }
    max_error_rate = savedRate;

    // The run after an interrupted one starts clean.
    ResetEngineRun();
    OnSignal(SIGINT);
    try {
        FinishEngineRun(GetUserTime());
    } catch (const EngineExit &) {
    }
    EXPECT_EQ(EngineExitCode.load(), 255);
    EXPECT_EQ(RunEngine({"velmora"}, false), 1);
    EXPECT_EQ(SignalCount.load(), 0);
    EXPECT_EQ(ReceivedSignal.load(), 0);
}

TEST(Lifecycle, InterruptCallbackNeedsOneMoreRequestOnceSetUp)
{
    struct Row {
        int32_t signals, initDone, expected;
    };
    const Row rows[] = {{0, 0, 0}, {1, 0, 1}, {1, 1, 0}, {2, 1, 1}};
    for (const Row &row : rows) {
        SCOPED_TRACE(testing::Message() << row.signals << " requests, set-up done " << row.initDone);
        SignalCount = row.signals;
        TranscodeInitDone = row.initDone;
        EXPECT_EQ(InterruptCallback(nullptr) != 0, row.expected != 0);
        const AVIOInterruptCB cb = EngineInterrupt();
        EXPECT_EQ(cb.callback(cb.opaque) != 0, row.expected != 0);
    }
    SignalCount = 0;
    TranscodeInitDone = 0;
}

TEST(Lifecycle, LeadingDashDSilencesTheRun)
{
    ScopedCapture capture;
    // "-d" takes the program name's place; nothing else on the line.
    EXPECT_EQ(RunEngine({"velmora", "-d"}, false), 1);
    EXPECT_EQ(QuietMode, 1);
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

    StdinClosed = 1;
    const int inJob = ReadKey();
    StdinClosed = 0;
    const int inConsole = ReadKey();
    const int drained = ReadKey();

    dup2(savedStdin, STDIN_FILENO);
    close(savedStdin);
    close(fds[0]);
    close(fds[1]);
    EXPECT_EQ(inJob, -1);
    EXPECT_EQ(inConsole, 'q');
    EXPECT_EQ(drained, -1) << "an empty pipe must not block or invent a key";
}
