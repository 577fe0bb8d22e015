// The engine's entry and the end of a run: per-run reset, clean-up,
// publication of the run's end, termination requests, the keyboard poll,
// the I/O interrupt test and the benchmark points.
#include "engine/cmdline.h"
#include "engine/stages.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

// The signal handler touches these; they must not need a lock.
static_assert(std::atomic<int32_t>::is_always_lock_free);

std::atomic<int32_t> ProgressTotal{0};
std::atomic<int32_t> ProgressCurrent{0};
std::atomic<int32_t> EngineDone{0};
std::atomic<int32_t> EngineExitCode{0};

EngineRunState CurrentRun;
std::atomic<int32_t> &ReceivedSignal = CurrentRun.ReceivedSignal;
std::atomic<int32_t> &SignalCount = CurrentRun.SignalCount;
std::atomic<int32_t> CleanupFinished{0};
std::atomic<int32_t> StdinClosed{0};

// The cancel flag of the current run (null without one); set by RunEngine
// for the whole run. ResetEngineRun leaves both the pointer and the flag
// alone: only the flag's owner clears it.
static std::atomic<const std::atomic<bool> *> RunCancelFlag{nullptr};
// The current run's EngineRunOptions::pipelined; set by RunEngine.
static std::atomic<bool> RunPipelined{true};

// The snapshot ReadEngineProgress copies; written with the counters.
static std::mutex ProgressMutex;
static EngineProgress ProgressSnapshot;

void ResetEngineRun()
{
    // What an earlier run left (a run that ended before its clean-up was
    // registered) goes in the records' own order, not the lists' destruction
    // order; then the record starts afresh. A request, a failed write or a
    // finished set-up of an earlier run cannot decide how this one ends.
    ReleaseEngineRecords();
    std::destroy_at(&CurrentRun);
    std::construct_at(&CurrentRun);
    PublishEngineProgress(EngineProgress{});
}

void PublishEngineProgress(const EngineProgress &progress)
{
    std::lock_guard<std::mutex> lock(ProgressMutex);
    ProgressSnapshot = progress;
    ProgressTotal.store(progress.total, std::memory_order_relaxed);
    ProgressCurrent.store(progress.current, std::memory_order_relaxed);
    EngineDone.store(progress.done ? 1 : 0, std::memory_order_release); // readers acquire this, then read the rest
}

EngineProgress ReadEngineProgress()
{
    std::lock_guard<std::mutex> lock(ProgressMutex);
    return ProgressSnapshot;
}

bool EngineCancelRequested()
{
    const std::atomic<bool> *cancel = RunCancelFlag.load(std::memory_order_acquire);
    return cancel && cancel->load(std::memory_order_relaxed);
}

bool EnginePipelined()
{
    return RunPipelined.load(std::memory_order_relaxed);
}

void EngineCleanup(int code)
{
    if (do_benchmark) {
        struct rusage usage {};
        getrusage(RUSAGE_SELF, &usage);
        av_log(nullptr, AV_LOG_INFO, "bench: maxrss=%ikB\n", static_cast<int>(usage.ru_maxrss)); // already KiB
    }
    ReleaseEngineRecords();
    CurrentRun.SubtitleOutputBuffer.reset();
    CloseVideoStats();
    // A run that ends before its last progress report would otherwise leave
    // the destination open for good.
    ProgressOutput.reset();
    VideoStatsFileName.reset();
    ReleasePendingDictionaries();
    avformat_network_deinit();

    if (ReceivedSignal) {
        av_log(nullptr, AV_LOG_INFO, "Exiting normally, received signal %d.\n", ReceivedSignal.load());
    } else if (code && TranscodeInitDone) {
        av_log(nullptr, AV_LOG_INFO, "Conversion failed!\n");
    }
    av_log(nullptr, AV_LOG_QUIET, "%s", "");
    CleanupFinished = 1;
}

[[noreturn]] void ExitEngine(int code)
{
    // A fatal condition met inside the clean-up must not start it again.
    static thread_local bool inCleanup = false;
    if (RegisteredCleanup && !inCleanup) {
        struct Guard {
            Guard() { inCleanup = true; }
            ~Guard() { inCleanup = false; }
        } guard;
        RegisteredCleanup(code);
    }
    EngineExitCode.store(code, std::memory_order_relaxed);
    EngineProgress end = ReadEngineProgress();
    end.total = 1;
    end.current = 1;
    end.done = true;
    PublishEngineProgress(end);
    throw EngineExit{code};
}

static void DiscardLog(void *, int, const char *, va_list) {}

[[noreturn]] void OutOfMemory(const char *what)
{
    av_log(nullptr, AV_LOG_FATAL, "Could not allocate %s.\n", what);
    ExitEngine(1);
}

AVPacket *StagePacket(PacketPtr &packet)
{
    if (!packet) {
        packet.reset(av_packet_alloc());
        if (!packet) OutOfMemory("a packet");
    }
    return packet.get();
}

bool ErrorRateExceeded(uint64_t decoded, uint64_t errors, float rate)
{
    const float total = static_cast<float>(decoded + errors);
    const float allowed = total * rate; // kept in single precision on purpose
    return static_cast<float>(errors) > allowed;
}

[[noreturn]] void EngineMain(int count, char **vector)
{
    ResetEngineRun();
    RegisteredCleanup = EngineCleanup;
    setvbuf(stderr, nullptr, _IONBF, 0);
    av_log_set_flags(AV_LOG_SKIP_REPEATED);

    ScanEarlyOptions(count, vector);
    if (count > 1 && std::strcmp(vector[1], "-d") == 0) {
        QuietMode = 1;
        SetEngineLogCallback(DiscardLog);
        count--;
        vector++;
    }

    // Codecs, filters and formats register themselves in this generation.
    avdevice_register_all();
    avformat_network_init();

    ShowBanner(count, vector);
    // A job run leaves the process's own signal disposition alone.
    if (!StdinClosed) InstallSignalHandlers();

    if (ParseAndOpenFiles(count, vector) < 0) ExitEngine(1);

    if (OutputFiles.empty()) {
        if (InputFiles.empty()) {
            ShowUsage();
            av_log(nullptr, AV_LOG_WARNING, "Use -h to get full help or, even better, run 'man %s'\n",
                   EngineProgramName);
        } else {
            av_log(nullptr, AV_LOG_FATAL, "At least one output file must be specified\n");
        }
        ExitEngine(1);
    }
    if (InputFiles.empty()) {
        av_log(nullptr, AV_LOG_FATAL, "At least one input file must be specified\n");
        ExitEngine(1);
    }

    const int64_t t0 = GetUserTime();
    BenchmarkLastTime = static_cast<int32_t>(t0);
    if (Transcode() < 0) ExitEngine(1);
    FinishEngineRun(t0);
}

[[noreturn]] void FinishEngineRun(int64_t startTime)
{
    const int64_t t0 = startTime;
    if (do_benchmark) {
        av_log(nullptr, AV_LOG_INFO, "bench: utime=%0.3fs\n", (GetUserTime() - t0) / 1000000.0);
    }
    av_log(nullptr, AV_LOG_DEBUG, "%llu frames successfully decoded, %llu decoding errors\n",
           static_cast<unsigned long long>(FramesDecoded), static_cast<unsigned long long>(DecodeErrors));
    if (ErrorRateExceeded(FramesDecoded, DecodeErrors, max_error_rate)) ExitEngine(69);
    ExitEngine(SignalCount || EngineCancelRequested() ? 255 : StoredReturnCode);
}

EngineRunResult RunEngine(const std::vector<std::string> &args, const EngineRunOptions &options)
{
    // The engine's state is process-wide: two runs must never overlap.
    static std::mutex runMutex;
    std::lock_guard<std::mutex> lock(runMutex);

    // The records refer to these strings, so they live until the run is over.
    std::vector<std::string> storage = args;
    if (storage.empty()) storage.emplace_back(EngineProgramName);
    std::vector<char *> vector;
    vector.reserve(storage.size() + 1);
    for (std::string &entry : storage) vector.push_back(entry.data());
    vector.push_back(nullptr);

    // The run may change the libraries' log level, flags and callback
    // (-loglevel, -report, -d, the help); the caller gets back what it had.
    const LogSettings callerLog = SaveLogSettings();
    BeginRunErrorCapture();
    StdinClosed = options.interactive ? 0 : 1;
    RunCancelFlag.store(options.cancel, std::memory_order_release);
    RunPipelined.store(options.pipelined, std::memory_order_relaxed);
    EngineRunResult result;
    try {
        EngineMain(static_cast<int>(storage.size()), vector.data());
    } catch (const EngineExit &exit) {
        result.code = exit.code;
    } catch (const std::exception &error) {
        // Still a run that ended: clean up and publish like any failure.
        av_log(nullptr, AV_LOG_FATAL, "Internal error: %s\n", error.what());
        try {
            ExitEngine(1);
        } catch (const EngineExit &exit) {
            result.code = exit.code;
        }
    }
    result.stopped = result.code != 0 && (SignalCount.load() > 0 || EngineCancelRequested());
    RestoreTerminal();
    StdinClosed = 0;
    RunCancelFlag.store(nullptr, std::memory_order_release);
    RunPipelined.store(true, std::memory_order_relaxed);
    result.reason = EndRunErrorCapture();
    RestoreLogSettings(callerLog);
    return result;
}

EngineRunResult RunEngine(const std::vector<std::string> &args)
{
    return RunEngine(args, EngineRunOptions{});
}

EngineRunResult RunEngine(const std::vector<std::string> &args, bool interactive)
{
    EngineRunOptions options;
    options.interactive = interactive;
    return RunEngine(args, options);
}

// ---------------------------------------------------------------------------
// Termination requests
// ---------------------------------------------------------------------------

void OnSignal(int signal)
{
    ReceivedSignal.store(signal, std::memory_order_relaxed);
    const int32_t count = SignalCount.fetch_add(1, std::memory_order_relaxed) + 1;
    if (count > 3) {
        static const char message[] = "Received > 3 system signals, hard exiting\n";
        ssize_t ignored = write(STDERR_FILENO, message, sizeof message - 1);
        (void)ignored;
        _exit(123);
    }
}

void InstallSignalHandlers()
{
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    // Restart interrupted reads: the transcode loop and InterruptCallback
    // act on the request, not a failed system call.
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr); // the terminal went away
    // A closed pipe shows up as a write error of the output, not a death.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
    // Console close events (window closed, log-off) have no Linux
    // counterpart; a closed terminal arrives as SIGHUP above.
}

int InterruptCallback(void *)
{
    const int32_t requests = SignalCount.load(std::memory_order_relaxed) + (EngineCancelRequested() ? 1 : 0);
    return requests > TranscodeInitDone.load(std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------
// Keyboard
// ---------------------------------------------------------------------------

static std::atomic<bool> TerminalRaw{false};
static struct termios SavedTerminal;

void RestoreTerminal()
{
    if (TerminalRaw.exchange(false)) tcsetattr(STDIN_FILENO, TCSANOW, &SavedTerminal);
}

static void MakeTerminalRaw()
{
    static bool exitHookSet = false;
    struct termios mode;
    if (tcgetattr(STDIN_FILENO, &mode) != 0) return;
    SavedTerminal = mode;
    // Keys arrive one at a time and unechoed; ISIG stays so that Ctrl+C
    // still reaches OnSignal.
    mode.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    mode.c_cc[VMIN] = 1;
    mode.c_cc[VTIME] = 0;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &mode) != 0) return;
    TerminalRaw = true;
    if (!exitHookSet) {
        exitHookSet = true;
        std::atexit(RestoreTerminal);
    }
}

int ReadKey()
{
    if (StdinClosed) return -1;
    // Whether standard input is a terminal is settled once per process.
    static const bool isTerminal = isatty(STDIN_FILENO) == 1;
    if (isTerminal && !TerminalRaw) MakeTerminalRaw();

    struct pollfd waiting {
        STDIN_FILENO, POLLIN, 0
    };
    if (poll(&waiting, 1, 0) <= 0 || !(waiting.revents & POLLIN)) return -1;
    unsigned char key;
    if (read(STDIN_FILENO, &key, 1) != 1) return -1;
    return key;
}

// ---------------------------------------------------------------------------
// Benchmark and checks
// ---------------------------------------------------------------------------

int64_t GetUserTime()
{
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<int64_t>(usage.ru_utime.tv_sec) * 1000000 + usage.ru_utime.tv_usec;
}

void UpdateBenchmark(const char *format, ...)
{
    if (!do_benchmark_all) return;
    const int64_t now = GetUserTime();
    if (format) {
        char text[1024];
        va_list arguments;
        va_start(arguments, format);
        vsnprintf(text, sizeof text, format, arguments);
        va_end(arguments);
        // The last point is kept in 32 bits; the difference taken modulo
        // 2^32 stays right across the wrap of the low word.
        const uint32_t elapsed = static_cast<uint32_t>(now) - static_cast<uint32_t>(BenchmarkLastTime);
        av_log(nullptr, AV_LOG_INFO, "bench: %8llu %s \n", static_cast<unsigned long long>(elapsed), text);
    }
    BenchmarkLastTime = static_cast<int32_t>(now);
}

void CheckOptionsConsumed(const AVDictionary *dict)
{
    const AVDictionaryEntry *entry = av_dict_get(dict, "", nullptr, AV_DICT_IGNORE_SUFFIX);
    if (entry) {
        av_log(nullptr, AV_LOG_FATAL, "Option %s not found.\n", entry->key);
        ExitEngine(1);
    }
}

void CloseAllOutputStreams(OutputStream *stream)
{
    for (const std::unique_ptr<OutputStream> &other : OutputStreams) {
        if (other) other->done_flags |= DONE_ENCODING;
    }
    if (stream) stream->done_flags |= DONE_MUXING;
}
