// The segmented video encode of a job (segment_runs.h).
#include "segment_runs.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "common/testhold.h"
#include "job/segmented.h"
#include "job/segments.h"
#include "job/threads.h"

namespace fs = std::filesystem;

namespace {

// The serial run's arguments without the options in `drop` (each with its
// value), with `before` inserted before the input and `after` before the
// output: so a segment or the audio run converts as the serial run does.
std::vector<std::string> Derived(const std::vector<std::string> &serial, const std::vector<std::string> &drop,
                                 const std::vector<std::string> &before, const std::vector<std::string> &after)
{
    std::vector<std::string> args;
    for (size_t i = 0; i + 1 < serial.size(); ++i) {
        if (std::find(drop.begin(), drop.end(), serial[i]) != drop.end()) {
            ++i;
            continue;
        }
        if (serial[i] == "-i") args.insert(args.end(), before.begin(), before.end());
        args.push_back(serial[i]);
    }
    args.insert(args.end(), after.begin(), after.end());
    args.push_back(serial.back());
    return args;
}

// The job's progress from several runs: each run's latest, summed, handed
// on one call at a time (a sink that blocks holds every run at its next
// step), and the whole-program test hold on the summed frames; and the
// job's log, one line at a time, never beside a progress call.
class SummedProgress {
public:
    SummedProgress(const JobControl &control, const std::atomic<bool> *stop, size_t runs, int64_t durationUs)
        : control_(control), stop_(stop), latest_(runs), starts_(runs, 0), durationUs_(durationUs),
          hold_(TestHold::FromEnvironment())
    {
    }
    bool wanted() const { return control_.progress || hold_.active(); }
    void SetStart(size_t run, int64_t startUs) { starts_[run] = startUs; }

    void Log(int level, const std::string &line)
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        control_.log(level, line);
    }

    void Step(size_t run, const EngineProgress &progress)
    {
        if (progress.done) return; // the end of a run is no step of the job
        // (Recursive: a sink may log while it is called.)
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        latest_[run] = progress;
        JobProgress sum;
        sum.duration_us = durationUs_;
        for (size_t i = 0; i < latest_.size(); ++i) {
            sum.frames += latest_[i].frames;
            // The audio run (start -1) adds its frames, not its time.
            if (starts_[i] >= 0 && latest_[i].position_us > starts_[i])
                sum.position_us += latest_[i].position_us - starts_[i];
        }
        sum.total = 30000;
        sum.current = durationUs_ > 0 ? int32_t(std::min<int64_t>(30000, sum.position_us * 30000 / durationUs_)) : 0;
        hold_.Step(sum.frames, [this] { return stop_->load(std::memory_order_relaxed); });
        if (control_.progress) control_.progress(sum);
    }

private:
    const JobControl &control_;
    const std::atomic<bool> *stop_;
    std::recursive_mutex mutex_;
    std::vector<EngineProgress> latest_; // under mutex_
    std::vector<int64_t> starts_;
    const int64_t durationUs_;
    TestHold hold_; // under mutex_
};

// The engine runs of a segmented encode: one per segment, then the audio
// run when there is audio.
struct SegmentRuns {
    std::vector<std::vector<std::string>> args;
    std::vector<EngineRunOptions> options;
    std::vector<EncodedSegment> encoded; // the segments' files, in order
    std::string audio;                   // the audio run's file, empty when none
    size_t audioRun = 0;                 // its place (args.size() when none)
    int overlapKey = 0;                  // its address: one key for this job's runs
};

void PlanRuns(SegmentRuns &runs, const std::vector<VideoSegment> &plan, const std::string &input,
              const std::string &temporary, bool audio, VideoSize size, const EncodeThreads &threads)
{
    const fs::path folder = fs::path(temporary).parent_path();
    for (const VideoSegment &segment : plan) {
        const std::string path = (folder / ("segment_" + std::to_string(segment.index) + ".mp4")).string();
        // The serial run's video with this segment's share of threads.
        runs.args.push_back(Derived(JobArgumentVector(MediaKindVideo, input, path, false, size, threads),
                                    {"-acodec", "-strict", "-af"}, {}, {"-an", "-sn", "-dn"}));
        EngineRunOptions options;
        options.overlap_key = &runs.overlapKey;
        options.windowed = true;
        options.window = EngineVideoWindow{segment.seek_us(), segment.first_frame, segment.frame_count};
        runs.options.push_back(options);
        runs.encoded.push_back(EncodedSegment{path, segment.frame_count});
    }
    runs.audioRun = runs.args.size();
    if (!audio) return;
    // Audio beside the segments: the serial run's audio, alone.
    runs.audio = (folder / "audio.mp4").string();
    runs.args.push_back(Derived(JobArgumentVector(MediaKindVideo, input, runs.audio, false, size),
                                {"-vf", "-r", "-vcodec", "-profile:v", "-pix_fmt"}, {}, {"-vn", "-sn", "-dn"}));
    EngineRunOptions options;
    options.overlap_key = &runs.overlapKey;
    runs.options.push_back(options);
}

// Runs `runs`, `atOnce` segments at a time beside the audio run (started
// first: it is the longest single piece of work), and gives their results
// and the first run that failed (runs.args.size() when none did). A failure
// or the job's stop ends every run.
size_t RunAll(const SegmentRuns &runs, size_t atOnce, SummedProgress &progress, const JobControl &control,
              const std::atomic<bool> *stop, std::vector<EngineRunResult> &results)
{
    const size_t count = runs.args.size();
    std::function<void(int, const std::string &)> log;
    if (control.log) log = [&progress](int level, const std::string &line) { progress.Log(level, line); };
    // Every run object exists before any starts, so a stop or a failure
    // reaches the ones not started yet as well (they then end at once).
    std::vector<std::unique_ptr<EngineRun>> engines;
    for (size_t i = 0; i < count; ++i) engines.push_back(std::make_unique<EngineRun>());
    const auto stopAll = [&engines] {
        for (const std::unique_ptr<EngineRun> &engine : engines) engine->RequestStop();
    };
    const std::stop_callback onStop(control.stop, stopAll);
    if (stop->load()) stopAll();

    results.assign(count, EngineRunResult{});
    std::mutex failureLock;
    size_t failed = count; // under failureLock
    const auto runOne = [&](size_t i) {
        EngineRun &engine = *engines[i];
        engine.log_sink = log;
        if (progress.wanted())
            engine.progress_sink = [&progress, i](const EngineProgress &step) { progress.Step(i, step); };
        results[i] = RunEngine(engine, runs.args[i], runs.options[i]);
        if (results[i].code != 0 && !results[i].stopped) {
            std::lock_guard<std::mutex> lock(failureLock);
            if (failed == count) {
                failed = i;
                stopAll(); // one failure fails the job: the others need not go on
            }
        }
    };
    const bool audio = runs.audioRun < count;
    std::atomic<size_t> next{0};
    const auto worker = [&] {
        const ThreadLogRoute route(log);
        for (size_t taken; (taken = next.fetch_add(1)) < count;)
            runOne(!audio ? taken : taken == 0 ? runs.audioRun : taken - 1);
    };
    {
        std::vector<std::jthread> workers;
        for (size_t i = 0; i < atOnce + (audio ? 1 : 0); ++i) workers.emplace_back(worker);
    }
    return failed;
}

} // namespace

SegmentedVideo EncodeVideoInSegments(const std::string &input, const std::string &temporary, const MediaProbe &probe,
                                     const JobParams &params, const JobControl &control, const std::atomic<bool> *stop)
{
    SegmentedVideo outcome;
    if (params.SegmentFrames < 0) return outcome;
    const unsigned cores = params.Cores ? params.Cores : UsableCores();
    const auto durationUs = int64_t(probe.duration * 1e6);
    const std::vector<VideoSegment> plan =
        PlanVideoSegments(durationUs, cores, params.SegmentFrames > 0 ? params.SegmentFrames : 0);
    if (plan.size() < 2) return outcome;
    const SegmentableInput look = InspectForSegments(input, plan.back().start_us());
    if (!look.segmentable) {
        av_log(nullptr, AV_LOG_VERBOSE, "One serial run: %s.\n", look.why.c_str());
        return outcome;
    }

    // As many segments at once as there are cores, each on its share; the
    // audio run is light beside them.
    const size_t atOnce = std::min<size_t>(plan.size(), std::max(1u, cores));
    const unsigned share = std::max(1u, cores / unsigned(atOnce));
    const auto [width, height] = VideoPictureSize(params.Size, look.width, look.height);
    const EncodeThreads threads = ChooseEncodeThreads(width, height, share);

    SegmentRuns runs;
    PlanRuns(runs, plan, input, temporary, probe.audio, params.Size, threads);
    SummedProgress progress(control, stop, runs.args.size(), durationUs);
    for (size_t i = 0; i < plan.size(); ++i) progress.SetStart(i, plan[i].start_us());
    if (probe.audio) progress.SetStart(runs.audioRun, -1);
    std::vector<EngineRunResult> results;
    const size_t failed = RunAll(runs, atOnce, progress, control, stop, results);

    outcome.segments = int(plan.size());
    const auto removeParts = [&runs] {
        std::error_code ignored;
        for (const EncodedSegment &segment : runs.encoded) fs::remove(segment.path, ignored);
        if (!runs.audio.empty()) fs::remove(runs.audio, ignored);
    };
    if (failed < results.size() || stop->load()) {
        outcome.done = true;
        outcome.run = failed < results.size() ? results[failed] : results[0];
        if (failed == results.size()) outcome.run.stopped = true;
        removeParts();
        return outcome;
    }
    outcome.read_span_us = plan.back().seek_us() + results[plan.size() - 1].read_span_us;
    if (probe.audio) outcome.read_span_us = std::max(outcome.read_span_us, results[runs.audioRun].read_span_us);
    outcome.run = results[0];

    std::error_code error;
    const std::string base = fs::path(temporary).parent_path().parent_path().string();
    JoinOutcome joined = JoinVideoSegments(runs.encoded, runs.audio, temporary, base, stop);
    removeParts();
    if (joined.mismatch) {
        av_log(nullptr, AV_LOG_WARNING, "The segments do not join (%s); one serial run instead.\n",
               joined.problem.reason.c_str());
        fs::remove(temporary, error);
        return SegmentedVideo{};
    }
    outcome.done = true;
    outcome.problem = std::move(joined.problem);
    return outcome;
}
