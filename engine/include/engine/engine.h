// The public face of the transcoding engine: what the front doors (the
// command line, the conversion job, the benchmarks and their tests) use.
// The engine's records, option model and stage routines live in the
// internal headers (internal/engine/: run.h, options.h, logging.h, info.h,
// records.h, stages.h) and are not part of this face.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// One look at a run's progress.
struct EngineProgress {
    int32_t total = 0;       // the scale: 30000 while running, 1 at the end, 0 before
    int32_t current = 0;     // position on that scale
    int64_t position_us = 0; // media time written so far (microseconds), 0 when unknown
    int64_t duration_us = 0; // input duration (microseconds), 0 when unknown
    bool done = false;       // the run has ended
    int64_t frames = 0;      // audio and video packets written to the outputs so far
};

// Where in a run a failure happened.
enum class EngineStage {
    None,
    Options,
    OpenInput,
    ReadInput,
    Decode,
    Filter,
    Encode,
    OpenOutput,
    WriteOutput,
    Internal
};

// The failure of a run, recorded at the place it happened (the first one
// wins); never taken from a log line. Stage None: the run did not fail (or
// only by a stop).
struct EngineFailure {
    EngineStage stage = EngineStage::None;
    int error = 0;      // AVERROR: a negative errno (AVERROR(ENOSPC)...) or a library code; 0 when none
    std::string file;   // the file or URL concerned, empty when none
    std::string detail; // the libraries' or the engine's words, one line, no function-name prefix
};

// The engine's private part of a run (internal/engine/run.h).
struct EngineRunInternals;

// One engine run, owned by its caller; it lives at least until RunEngine
// returns. One EngineRun serves one RunEngine call at a time; it may be run
// again afterwards (each run starts afresh).
class EngineRun {
public:
    EngineRun();
    ~EngineRun();
    EngineRun(const EngineRun &) = delete;
    EngineRun &operator=(const EngineRun &) = delete;

    // Stop request: thread-safe and async-signal-safe (one atomic step). A
    // stop ends the run like a termination request (code 255 once
    // transcoding runs); its output is not finished (the encoders are not
    // drained). A request made before RunEngine starts is kept, and it is
    // never lowered: a run object that was stopped stops every later run on
    // it at once.
    void RequestStop() noexcept;
    // A termination request by `signal` (a program's signal handler): the
    // run ends like after RequestStop, except that what was encoded is
    // finished and the output closed properly, and the end of the run says
    // which signal it received. Each request counts: once the run's set-up
    // is done, a second one also abandons blocking reads and writes.
    void RequestStop(int signal) noexcept;
    bool StopRequested() const noexcept;

    // Called on the run's own thread each time an output frame or packet
    // moved the progress (at least once per written audio/video packet),
    // and once at the end (done=true). It may block: the run waits in it
    // (tests hold a run at a frame this way). A sink that blocks must
    // return soon after StopRequested().
    std::function<void(const EngineProgress &)> progress_sink;
    // Every whole log line of this run, with its level, the libraries' log
    // level applied: what the run's thread and the engine's threads log,
    // and what library threads log while the run goes on. Those threads
    // (decoders' frame threads, the filter graph's workers) carry no mark
    // of their own: a line from a thread that is neither a run's nor routed
    // (ThreadLogRoute) is the running run's, or, while runs of one overlap
    // key run together, the earliest of them. It reaches the log only,
    // never the run's failure.
    // Null: the process log (the host callback).
    std::function<void(int level, const std::string &line)> log_sink;

    // A snapshot of this run's progress, any thread, any time.
    EngineProgress Progress() const;
    // After RunEngine: the recorded failure (stage None when none).
    const EngineFailure &Failure() const;

    // The engine's own part.
    EngineRunInternals &Internals() const { return *internals_; }

private:
    std::unique_ptr<EngineRunInternals> internals_;
};

// The stretch of a video output's frame grid one run encodes: a segment of
// a longer result that other runs encode beside it. The run reads its first
// input from the key frame at or before seek_us, keeps the input's own
// timeline (0 is the input's start, as in a run of the whole input), lets
// the frame-rate step choose a frame for every slot of the grid from there
// on, and encodes only slots first_frame.. (frame_count of them; -1: to the
// end). The encoder's first frame is a key frame; its timestamps are the
// slots' numbers. Trimming after the frame-rate step, and reading a second
// or more before the first slot, gives the slots the same frames a run of
// the whole input gives them.
struct EngineVideoWindow {
    int64_t seek_us = 0;      // where reading starts (output time); 0: the input's start
    int64_t first_frame = 0;  // the first slot encoded
    int64_t frame_count = -1; // slots encoded; -1: up to the end of the input
};

// Options of one engine run.
struct EngineRunOptions {
    // The command-line front door: standard input and the terminal (its
    // program turns its stop signals into the run's stop itself). A job
    // run (false) never touches standard input or the terminal: no keyboard
    // commands, and questions read end of input.
    bool interactive = false;
    // Video encoders run on threads of their own beside the scheduling
    // loop. false: every encoder on the run's thread (the reference the
    // tests compare the threaded path with).
    bool pipelined = true;
    // The settings that global options write ("-y", "-copyts", "-stats"...)
    // start at their defaults in every run. true: start from those the
    // previous run of the process ended with instead.
    bool keep_settings = false;
    // Runs given the same key may run at the same time, each on its own
    // thread (the segments of one job); any other run waits until they are
    // all over, and they wait for it. Only a run that touches nothing the
    // process shares overlaps: not interactive, not keeping settings, no
    // -report in the environment, and only the options of a conversion
    // (input, codecs, filters, rate, formats, threads; never a log level,
    // a report, help or listings, CPU flags or an allocation limit). Any
    // other run runs alone whatever its key. Null: alone.
    const void *overlap_key = nullptr;
    // When set, the run encodes only this stretch of its video output.
    bool windowed = false;
    EngineVideoWindow window;
};

// How one engine run ended.
struct EngineRunResult {
    // The exit code: 0 success, 1 any error that ended the run, 69 too many
    // decoding errors, 255 ended by a stop request.
    int code = 1;
    // failure.detail, kept for the callers that read it (empty unless the
    // run failed).
    std::string reason;
    // A stop request ended the run (code not 0).
    bool stopped = false;
    // Where and why the run failed (stage None: it did not, or a stop
    // ended it); the same as EngineRun::Failure().
    EngineFailure failure;
    // The longest stretch of one audio or video input stream the run read,
    // from its first time to the end of its last packet, with the gaps that
    // audio and video jumped together closed (microseconds; 0 when none).
    int64_t read_span_us = 0;
};

// Runs one engine run on `run` over an argument vector (entry 0 is the
// program name) and returns how it ended; the only entry point the front
// doors and the job use. Two runs never overlap, except runs that share an
// overlap key (EngineRunOptions::overlap_key): a second waits for the first
// to end. The libraries' log level, flags and callback, the terminal, the
// signal dispositions and the CPU flags are the process's, which is why
// only runs that leave all of them alone may overlap; the rest of a run's
// state is its own (its record, its EngineRun, its thread's log route). What the run logs goes to run.log_sink, or to the callback
// set by SetHostLogCallback (or one the run installs for itself).
EngineRunResult RunEngine(EngineRun &run, const std::vector<std::string> &args, const EngineRunOptions &options);
// The same on a run object of its own (no stop, no sinks).
EngineRunResult RunEngine(const std::vector<std::string> &args, const EngineRunOptions &options);
// A run with default options (not interactive).
EngineRunResult RunEngine(const std::vector<std::string> &args);
// A run with default options, interactive as given.
EngineRunResult RunEngine(const std::vector<std::string> &args, bool interactive);

// Sets the process log: the libraries' log callback for whatever no run and
// no thread route takes (null: the libraries' default). Set it here, not
// with av_log_set_callback: the engine routes the libraries' log (see
// ThreadLogRoute). A callback a run installs for itself (-report, -d, the
// help) serves that run only; every run also puts back the log level and
// flags it found.
void SetHostLogCallback(void (*callback)(void *avcl, int level, const char *fmt, va_list vl));

// Where the calling thread's log goes while this object lives (what the
// thread logs through the libraries, itself or through them): to `sink`, as
// whole lines with their level (the libraries' log level applied), or to the
// process log (the host callback) when sink is null. A thread with a route is
// never taken for a library thread working for an engine run that goes on
// beside it. An engine run on the thread routes to its own log sink for its
// time. Routes nest; the destructor puts back the previous one.
class ThreadLogRoute {
public:
    explicit ThreadLogRoute(std::function<void(int level, const std::string &line)> sink = {});
    ~ThreadLogRoute();
    ThreadLogRoute(const ThreadLogRoute &) = delete;
    ThreadLogRoute &operator=(const ThreadLogRoute &) = delete;

    // The route in force on the calling thread, or null.
    static const ThreadLogRoute *Current();
    const std::function<void(int level, const std::string &line)> &sink() const { return sink_; }

private:
    std::function<void(int level, const std::string &line)> sink_;
    const ThreadLogRoute *previous_;
};
