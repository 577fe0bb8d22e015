// The engine's entry and the end of a run: per-run reset, clean-up,
// publication of the run's end, termination requests, the keyboard poll,
// the I/O interrupt test and the benchmark points.
#include "common/errortext.h"
#include "engine/info.h"
#include "engine/logging.h"
#include "engine/stages.h"

#include <algorithm>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

// A program's signal handler requests a stop: that must not need a lock.
static_assert(std::atomic<int32_t>::is_always_lock_free);

namespace {

// What a run starts from unless it keeps the settings a run ended with.
std::mutex StartingSettingsMutex;
EngineSettings StartingSettings;
// The settings the last run of the process ended with
// (EngineRunOptions::keep_settings), under StartingSettingsMutex.
EngineSettings LastRunSettings;

// The record of the run whose thread this is (RunEngine's thread), for the
// failures of routines that are not given their run.
thread_local EngineRunState *ThreadRecord = nullptr;

// Whether a run with these arguments may overlap others of its overlap key.
// Only the options a conversion job's runs use are let through: each of
// them changes the run's own record alone. Anything else (a log level, a
// report, help and listings, CPU flags, an allocation limit, an option
// this list does not know) runs alone.
bool MayOverlap(const std::vector<std::string> &args, const EngineRunOptions &options)
{
    if (!options.overlap_key || options.interactive || options.keep_settings) return false;
    // NOLINTNEXTLINE(concurrency-mt-unsafe): nothing in our programs changes the environment.
    if (std::getenv("VELMORA_REPORT")) return false;
    static const char *const kWithValue[] = {"i",   "f",       "c",          "codec",  "acodec",        "vcodec",
                                             "af",  "vf",      "filter",     "r",      "s",             "pix_fmt",
                                             "profile", "preset", "crf",     "b",      "ab",            "ar",
                                             "ac",  "strict",  "threads",    "filter_threads", "map", "x264-params",
                                             "g",   "frames",  "fps_mode",   "vsync",  "map_metadata"};
    static const char *const kAlone[] = {"an", "vn", "sn", "dn", "y", "n", "nostdin", "hide_banner"};
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string &arg = args[i];
        if (arg.size() < 2 || arg[0] != '-') continue; // a file name
        const std::string name = arg.substr(1, arg.find(':') - 1);
        const auto known = [&name](const auto &names) {
            return std::any_of(std::begin(names), std::end(names), [&name](const char *n) { return name == n; });
        };
        if (known(kAlone)) continue;
        if (!known(kWithValue)) return false;
        ++i; // its value, whatever it looks like
    }
    return true;
}

// Which runs go on: one alone, or any number that share one overlap key
// and may overlap. The first in saves the libraries' log settings, the last
// out puts them back, so that overlapping runs never undo each other's.
class RunAdmission {
public:
    void Enter(const void *key, bool shared)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        idle_.wait(lock, [&] { return active_ == 0 || (shared && !alone_ && key == key_); });
        if (active_++ == 0) {
            saved_ = SaveLogSettings();
            key_ = shared ? key : nullptr;
            alone_ = !shared;
        }
    }
    void Leave()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (--active_ == 0) {
                RestoreLogSettings(saved_);
                key_ = nullptr;
                alone_ = false;
            }
        }
        idle_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable idle_;
    int active_ = 0;             // runs going on
    const void *key_ = nullptr;  // their key when they may overlap
    bool alone_ = false;         // the one going on runs alone
    LogSettings saved_;          // the log settings before the first of them
};

RunAdmission Admission;

// A failure's words as one line: no line breaks, no blanks around.
std::string OneLine(std::string text)
{
    for (char &c : text) {
        if (c == '\n' || c == '\r' || c == '\t') c = ' ';
    }
    const size_t begin = text.find_first_not_of(' ');
    if (begin == std::string::npos) return {};
    return text.substr(begin, text.find_last_not_of(' ') - begin + 1);
}

} // namespace

EngineRun::EngineRun() : internals_(std::make_unique<EngineRunInternals>()) {}

EngineRun::~EngineRun() = default;

void EngineRun::RequestStop() noexcept
{
    internals_->stops.fetch_add(1, std::memory_order_relaxed);
}

void EngineRun::RequestStop(int signal) noexcept
{
    internals_->signal.store(signal, std::memory_order_relaxed);
    internals_->stops.fetch_add(1, std::memory_order_relaxed);
}

bool EngineRun::StopRequested() const noexcept
{
    return internals_->stops.load(std::memory_order_relaxed) > 0;
}

EngineProgress EngineRun::Progress() const
{
    std::lock_guard<std::mutex> lock(internals_->mutex);
    return internals_->progress;
}

const EngineFailure &EngineRun::Failure() const
{
    return internals_->failure;
}

EngineRunState::~EngineRunState()
{
    ReleaseEngineRecords(*this);
}

void SetStartingSettings(const EngineSettings &settings)
{
    std::lock_guard<std::mutex> lock(StartingSettingsMutex);
    StartingSettings = settings;
}

void ResetEngineRun(EngineRunState &run, const EngineRunOptions &options)
{
    // What an earlier run left goes in the records' own order, not the
    // lists' destruction order; then the record starts afresh. A request, a
    // failed write or a finished set-up of an earlier run cannot decide how
    // this one ends, and its settings reach this one only when asked.
    EngineSettings settings;
    {
        std::lock_guard<std::mutex> lock(StartingSettingsMutex);
        settings = options.keep_settings ? LastRunSettings : StartingSettings;
    }
    ReleaseEngineRecords(run);
    std::destroy_at(&run);
    std::construct_at(&run);
    run.Settings = settings;
    run.StdinClosed = options.interactive ? 0 : 1;
    run.Pipelined = options.pipelined;
    run.Windowed = options.windowed;
    run.Window = options.window;
}

void PublishRunProgress(EngineRunState &run, EngineProgress progress)
{
    if (!run.Handle) return;
    EngineRunInternals &internals = run.Handle->Internals();
    std::lock_guard<std::mutex> lock(internals.mutex);
    progress.frames = internals.progress.frames;
    internals.progress = progress;
}

void NoteFrameWritten(EngineRunState &run)
{
    if (!run.Handle) return;
    EngineRunInternals &internals = run.Handle->Internals();
    EngineProgress progress;
    {
        std::lock_guard<std::mutex> lock(internals.mutex);
        internals.progress.frames++;
        progress = internals.progress;
    }
    if (run.Handle->progress_sink) run.Handle->progress_sink(progress);
}

void RecordFailure(EngineRunState &run, EngineStage stage, int error, const std::string &file,
                   const std::string &detail)
{
    if (!run.Handle) return;
    EngineRunInternals &internals = run.Handle->Internals();
    std::lock_guard<std::mutex> lock(internals.mutex);
    if (internals.failure.stage != EngineStage::None) return;
    internals.failure = EngineFailure{stage, error, file, OneLine(detail)};
}

namespace {

std::string LibraryWords(int error)
{
    char text[AV_ERROR_MAX_STRING_SIZE * 2];
    if (av_strerror(error, text, sizeof text) < 0)
        std::snprintf(text, sizeof text, "%s", SystemErrorText(AVUNERROR(error)).c_str());
    return text;
}

} // namespace

void RecordFailure(EngineRunState &run, EngineStage stage, int error, const std::string &file)
{
    RecordFailure(run, stage, error, file, LibraryWords(error));
}

void RecordFailure(EngineStage stage, int error, const std::string &file, const std::string &detail)
{
    if (ThreadRecord) RecordFailure(*ThreadRecord, stage, error, file, detail);
}

void RecordFailure(EngineStage stage, int error, const std::string &file)
{
    if (ThreadRecord) RecordFailure(*ThreadRecord, stage, error, file, LibraryWords(error));
}

void LogFailure(EngineStage stage, int error, const std::string &file, int level, const char *format, ...)
{
    char text[1024];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    av_log(nullptr, level, "%s\n", text);
    RecordFailure(stage, error, file, text);
}

void EngineCleanup(EngineRunState &run, int code)
{
    if (run.Settings.do_benchmark) {
        struct rusage usage {};
        getrusage(RUSAGE_SELF, &usage);
        av_log(nullptr, AV_LOG_INFO, "bench: maxrss=%ikB\n", static_cast<int>(usage.ru_maxrss)); // already KiB
    }
    ReleaseEngineRecords(run);
    run.SubtitleOutputBuffer.reset();
    CloseVideoStats(run);
    // A run that ends before its last progress report would otherwise leave
    // the destination open for good.
    run.ProgressOutput.reset();
    run.VideoStatsFileName.reset();
    ReleasePendingDictionaries(run);
    avformat_network_deinit();

    if (StopSignal(run)) {
        av_log(nullptr, AV_LOG_INFO, "Exiting normally, received signal %d.\n", StopSignal(run));
    } else if (code && run.TranscodeInitDone) {
        av_log(nullptr, AV_LOG_INFO, "Conversion failed!\n");
    }
    av_log(nullptr, AV_LOG_QUIET, "%s", "");
}

[[noreturn]] void ExitEngine(int code)
{
    throw EngineExit{code};
}

int EndEngineRun(EngineRunState &run, int code)
{
    try {
        EngineCleanup(run, code);
    } catch (const EngineExit &inner) {
        // A fatal condition met inside the clean-up ends it there.
        code = inner.code;
    }
    RemoveFailedOutputs(run, code, EngineStopRequested(run));
    {
        std::lock_guard<std::mutex> lock(StartingSettingsMutex);
        LastRunSettings = run.Settings;
    }
    if (!run.Handle) return code;
    EngineProgress end = run.Handle->Progress();
    end.total = 1;
    end.current = 1;
    end.done = true;
    PublishRunProgress(run, end);
    if (run.Handle->progress_sink) run.Handle->progress_sink(run.Handle->Progress());
    return code;
}

static void DiscardLog(void *, int, const char *, va_list) {}

[[noreturn]] void OutOfMemory(const char *what)
{
    LogFailure(EngineStage::Internal, AVERROR(ENOMEM), {}, AV_LOG_FATAL, "Could not allocate %s.", what);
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

[[noreturn]] void EngineMain(EngineRunState &run, int count, char **vector)
{
    // Once: a stream's buffering is set before anything is written to it.
    static std::once_flag unbuffered;
    std::call_once(unbuffered, [] { setvbuf(stderr, nullptr, _IONBF, 0); });
    // Overlapping runs all want the same flags; a run alone may change them.
    if (av_log_get_flags() != AV_LOG_SKIP_REPEATED) av_log_set_flags(AV_LOG_SKIP_REPEATED);

    ScanEarlyOptions(run, count, vector);
    if (count > 1 && std::strcmp(vector[1], "-d") == 0) {
        run.QuietMode = 1;
        SetEngineLogCallback(DiscardLog);
        count--;
        vector++;
    }

    // Codecs, filters and formats need no registration. Devices do, and are
    // loaded when a run first asks for one (engine/devices.h).
    avformat_network_init();

    ShowBanner(run, count, vector);

    if (ParseAndOpenFiles(run, count, vector) < 0) ExitEngine(1);

    if (run.OutputFiles.empty()) {
        RecordFailure(run, EngineStage::Options, AVERROR(EINVAL), {}, "At least one output file must be specified");
        if (run.InputFiles.empty()) {
            ShowUsage();
            av_log(nullptr, AV_LOG_WARNING, "Use -h to get full help or, even better, run 'man %s'\n",
                   EngineProgramName);
        } else {
            av_log(nullptr, AV_LOG_FATAL, "At least one output file must be specified\n");
        }
        ExitEngine(1);
    }
    if (run.InputFiles.empty()) {
        LogFailure(EngineStage::Options, AVERROR(EINVAL), {}, AV_LOG_FATAL,
                   "At least one input file must be specified");
        ExitEngine(1);
    }

    const int64_t t0 = GetUserTime();
    run.BenchmarkLastTime = static_cast<int32_t>(t0);
    if (Transcode(run) < 0) ExitEngine(1);
    FinishEngineRun(run, t0);
}

[[noreturn]] void FinishEngineRun(EngineRunState &run, int64_t startTime)
{
    const int64_t t0 = startTime;
    if (run.Settings.do_benchmark) {
        av_log(nullptr, AV_LOG_INFO, "bench: utime=%0.3fs\n", (GetUserTime() - t0) / 1000000.0);
    }
    av_log(nullptr, AV_LOG_DEBUG, "%llu frames successfully decoded, %llu decoding errors\n",
           static_cast<unsigned long long>(run.FramesDecoded), static_cast<unsigned long long>(run.DecodeErrors));
    if (ErrorRateExceeded(run.FramesDecoded, run.DecodeErrors, run.Settings.max_error_rate)) {
        const int error = run.FirstDecodeError ? run.FirstDecodeError : AVERROR_INVALIDDATA;
        RecordFailure(run, EngineStage::Decode, error, run.FirstDecodeErrorFile);
        ExitEngine(69);
    }
    ExitEngine(EngineStopRequested(run) ? 255 : run.StoredReturnCode);
}

EngineRunResult RunEngine(EngineRunState &run, EngineRun &handle, const std::vector<std::string> &args,
                          const EngineRunOptions &options)
{
    // The libraries' log settings, the terminal and the signal handlers are
    // the process's: only runs that leave them alone overlap, and only with
    // runs of the same key (the segments of one job).
    struct Admitted {
        Admitted(const std::vector<std::string> &args, const EngineRunOptions &options)
        {
            Admission.Enter(options.overlap_key, MayOverlap(args, options));
        }
        ~Admitted() { Admission.Leave(); }
        Admitted(const Admitted &) = delete;
        Admitted &operator=(const Admitted &) = delete;
    } const admitted(args, options);

    // The records refer to these strings, so they live until the run is over.
    std::vector<std::string> storage = args;
    if (storage.empty()) storage.emplace_back(EngineProgramName);
    std::vector<char *> vector;
    vector.reserve(storage.size() + 1);
    for (std::string &entry : storage) vector.push_back(entry.data());
    vector.push_back(nullptr);

    // The run may change the libraries' log level, flags and callback
    // (-loglevel, -report, -d, the help); the caller gets back what it had
    // (RunAdmission, when the last run going on leaves).
    EngineRunInternals &internals = handle.Internals();
    {
        std::lock_guard<std::mutex> hold(internals.mutex);
        internals.progress = EngineProgress{};
        internals.failure = EngineFailure{};
    }
    internals.log.sink = handle.log_sink;
    BeginRunLog(internals.log);
    const LogThreadOfRun mark(&internals.log);
    ResetEngineRun(run, options);
    struct RecordOfThread {
        explicit RecordOfThread(EngineRunState *record) { ThreadRecord = record; }
        ~RecordOfThread() { ThreadRecord = nullptr; }
        RecordOfThread(const RecordOfThread &) = delete;
        RecordOfThread &operator=(const RecordOfThread &) = delete;
    } const recordOfThread(&run);
    run.Handle = &handle;
    EngineRunResult result;
    try {
        EngineMain(run, static_cast<int>(storage.size()), vector.data());
    } catch (const EngineExit &exit) {
        result.code = exit.code;
    } catch (const std::exception &error) {
        // Still a run that ended: clean up and publish like any failure.
        LogFailure(EngineStage::Internal, AVERROR_BUG, {}, AV_LOG_FATAL, "Internal error: %s", error.what());
    }
    result.read_span_us = run.ReadSpan;
    result.code = EndEngineRun(run, result.code);
    result.stopped = result.code != 0 && EngineStopRequested(run);
    run.Handle = nullptr; // the caller's run object may be gone once its run returns
    RestoreTerminal();
    const std::string firstError = EndRunLog(internals.log);
    {
        std::lock_guard<std::mutex> hold(internals.mutex);
        if (result.code == 0 || result.stopped) {
            internals.failure = EngineFailure{};
        } else if (internals.failure.stage == EngineStage::None) {
            // A failure no stage recorded: the first error line of the
            // run's own threads is all there is to say.
            internals.failure = EngineFailure{EngineStage::Internal, 0, {}, OneLine(firstError)};
        }
        result.failure = internals.failure;
    }
    result.reason = result.failure.detail;
    return result;
}

EngineRunResult RunEngine(EngineRunState &run, const std::vector<std::string> &args, const EngineRunOptions &options)
{
    EngineRun handle;
    return RunEngine(run, handle, args, options);
}

EngineRunResult RunEngine(EngineRun &handle, const std::vector<std::string> &args, const EngineRunOptions &options)
{
    // The record is large; it lives as long as the run.
    const std::unique_ptr<EngineRunState> run = std::make_unique<EngineRunState>();
    return RunEngine(*run, handle, args, options);
}

EngineRunResult RunEngine(const std::vector<std::string> &args, const EngineRunOptions &options)
{
    EngineRun handle;
    return RunEngine(handle, args, options);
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
// Blocking I/O
// ---------------------------------------------------------------------------

int InterruptCallback(void *opaque)
{
    if (!opaque) return 0;
    const EngineRunState &run = *static_cast<const EngineRunState *>(opaque);
    return StopRequests(run) > run.TranscodeInitDone.load(std::memory_order_relaxed);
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
    // still reaches the program's signal handler.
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

int ReadKey(EngineRunState &run)
{
    if (run.StdinClosed) return -1;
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

void UpdateBenchmark(EngineRunState &run, const char *format, ...)
{
    if (!run.Settings.do_benchmark_all) return;
    const int64_t now = GetUserTime();
    if (format) {
        char text[1024];
        va_list arguments;
        va_start(arguments, format);
        vsnprintf(text, sizeof text, format, arguments);
        va_end(arguments);
        // The last point is kept in 32 bits; the difference taken modulo
        // 2^32 stays right across the wrap of the low word.
        const uint32_t elapsed = static_cast<uint32_t>(now) - static_cast<uint32_t>(run.BenchmarkLastTime);
        av_log(nullptr, AV_LOG_INFO, "bench: %8llu %s \n", static_cast<unsigned long long>(elapsed), text);
    }
    run.BenchmarkLastTime = static_cast<int32_t>(now);
}

void CheckOptionsConsumed(const AVDictionary *dict)
{
    const AVDictionaryEntry *entry = av_dict_get(dict, "", nullptr, AV_DICT_IGNORE_SUFFIX);
    if (entry) {
        LogFailure(EngineStage::Options, AVERROR_OPTION_NOT_FOUND, {}, AV_LOG_FATAL, "Option %s not found.",
                   entry->key);
        ExitEngine(1);
    }
}

void CloseAllOutputStreams(EngineRunState &run, OutputStream *stream)
{
    for (const std::unique_ptr<OutputStream> &other : run.OutputStreams) {
        if (other) other->done_flags |= DONE_ENCODING;
    }
    if (stream) stream->done_flags |= DONE_MUXING;
}
