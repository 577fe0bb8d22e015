// A long run of conversion jobs in one process, as a dialog left open all day
// would run them: 100 jobs that alternate a success, an engine failure, an
// input no demuxer recognises and a stop at a random frame (seeded; the
// seed is printed and VELMORA_STRESS_SEED replays it). Each job runs the way
// the dialog runs it, on a CConvertThread with its progress relay.
//
// After the last job: the live heap is within a few MiB of what it was after
// the tenth (measured as the sanitizer's count of live allocated bytes under
// the address sanitizer, as mallinfo2's in-use bytes otherwise), no job's
// temporary folder is left, and as many file descriptors are open as before
// the first job. The jobs get a temporary folder of their own (TMPDIR) so
// that other programs' folders do not count. VELMORA_STRESS_JOBS sets another number of jobs (at least
// 12; the ThreadSanitizer run uses fewer).
#include "engine/run.h" // starting settings that make a run fail
#include "job/job.h"
#include "support/media.h"
#include "support/temp_folder.h"
#include "support/watchdog.h"

#include <gtest/gtest.h>

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>

// Under the address or thread sanitizer malloc is the sanitizer's own and
// mallinfo2 knows nothing of it; its allocator statistics count instead.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VELMORA_SANITIZER_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VELMORA_SANITIZER_HEAP 1
#endif
#endif
#ifdef VELMORA_SANITIZER_HEAP
// From sanitizer/allocator_interface.h, which not every compiler installs.
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#endif

namespace fs = std::filesystem;

namespace {

constexpr int kDefaultJobs = 100;
constexpr int64_t kHeapSlack = 4 << 20; // bytes the live heap may grow between job 10 and job 100

// Bytes the program has allocated and not freed.
int64_t LiveHeapBytes(const char **how)
{
#ifdef VELMORA_SANITIZER_HEAP
    *how = "live heap (the sanitizer allocator's allocated bytes)";
    return int64_t(__sanitizer_get_current_allocated_bytes());
#else
    *how = "live heap (mallinfo2 uordblks + hblkhd)";
    const struct mallinfo2 info = mallinfo2();
    return int64_t(info.uordblks + info.hblkhd);
#endif
}

// The pipes to the sanitizer's symbolizer, a child process the sanitizer
// starts the first time it names a code address (also for a report it
// then suppresses); they belong to the sanitizer, not to the jobs.
std::set<std::string> SymbolizerPipes()
{
    std::set<std::string> pipes;
    std::error_code error;
    const std::string self = std::to_string(getpid());
    for (const auto &process : fs::directory_iterator("/proc", error)) {
        std::ifstream statFile(process.path() / "stat");
        std::string pid, name, state, parent;
        if (!(statFile >> pid >> name >> state >> parent) || parent != self) continue;
        if (name.find("symbolizer") == std::string::npos && name.find("addr2line") == std::string::npos) continue;
        std::error_code fdError;
        for (const auto &fd : fs::directory_iterator(process.path() / "fd", fdError)) {
            const fs::path target = fs::read_symlink(fd.path(), fdError);
            if (!fdError && target.string().rfind("pipe:", 0) == 0) pipes.insert(target.string());
        }
    }
    return pipes;
}

// The open file descriptors, each with what it refers to.
std::set<std::string> OpenDescriptors()
{
    const std::set<std::string> sanitizerPipes = SymbolizerPipes();
    std::set<std::string> open;
    std::error_code error;
    for (const auto &entry : fs::directory_iterator("/proc/self/fd", error)) {
        const fs::path target = fs::read_symlink(entry.path(), error);
        if (!error && sanitizerPipes.count(target.string())) continue;
        open.insert(entry.path().filename().string() + " -> " + (error ? std::string("?") : target.string()));
    }
    return open;
}

// What is left in a folder.
std::set<std::string> Entries(const std::string &folder)
{
    std::set<std::string> found;
    std::error_code error;
    for (const auto &entry : fs::directory_iterator(folder, error)) found.insert(entry.path().filename().string());
    return found;
}

class Bar : public ProgressBarTarget {
public:
    void setRange(int, int) override {}
    void setPos(int) override {}
};

enum class Kind { Success, Failure, Unrecognised, Stop };

const char *Name(Kind kind)
{
    switch (kind) {
    case Kind::Success:
        return "success";
    case Kind::Failure:
        return "engine failure";
    case Kind::Unrecognised:
        return "unrecognised input";
    case Kind::Stop:
        return "stop";
    }
    return "?";
}

// The stop of every job of the run: the time limit's.
std::stop_source TimeLimit;

// Runs one job as the dialog does; with `stopAtFrame` >= 0, the job is
// stopped from its own progress step once it has written that many frames
// (an owner's stop in the middle of the engine run).
JobResult RunLikeTheDialog(const JobParams &params, int stopAtFrame)
{
    Bar bar;
    std::atomic<CConvertThread *> running{nullptr};
    JobControl control;
    control.stop = TimeLimit.get_token();
    if (stopAtFrame >= 0) {
        control.progress = [&running, stopAtFrame](const JobProgress &progress) {
            // Until the constructor has returned, the next step stops it.
            if (progress.frames >= stopAtFrame)
                if (CConvertThread *job = running.load()) job->requestStop();
        };
    }
    CConvertThread job(params, {}, &bar, control);
    running = &job;
    job.join();
    return job.result();
}

TEST(Stress, HundredJobsInOneProcess)
{
    const char *inputs[] = {media::kVideoAudioMp4, media::kAudioWav, media::kGarbageFile, media::kEmptyFile};
    for (const char *name : inputs) ASSERT_TRUE(media::RequireMedia(name));

    const char *jobsText = std::getenv("VELMORA_STRESS_JOBS");
    const int jobs = jobsText ? std::max(12, std::atoi(jobsText)) : kDefaultJobs;
    const char *seedText = std::getenv("VELMORA_STRESS_SEED");
    const unsigned seed = seedText ? unsigned(std::strtoul(seedText, nullptr, 0)) : std::random_device{}();
    std::printf("stress seed %u (VELMORA_STRESS_SEED=%u replays it)\n", seed, seed);
    std::mt19937 random(seed);

    support::TempFolder out("stress");
    support::TempFolder temporary("stress-tmp");
    const char *savedTmpdir = std::getenv("TMPDIR");
    const std::string restoreTmpdir = savedTmpdir ? savedTmpdir : "";
    setenv("TMPDIR", temporary.path().c_str(), 1);
    const std::set<std::string> descriptorsBefore = OpenDescriptors();
    const char *how = "";
    int64_t heapAfterTenth = 0;
    EngineSettings failing;
    failing.max_error_rate = -1.0f;

    // The whole run's time limit: a hang stops the job and fails the test.
    support::Watchdog watchdog(std::chrono::seconds(900), [] { TimeLimit.request_stop(); });
    for (int i = 0; i < jobs && !watchdog.expired(); i++) {
        const Kind kind = Kind(i % 4);
        JobParams params;
        params.OutputFolder = out.path();
        params.OutputBaseName = "result";
        int stopAtFrame = -1;
        switch (kind) {
        case Kind::Success:
        case Kind::Stop:
            params.InputPath = media::MediaPath(i % 8 < 4 ? media::kVideoAudioMp4 : media::kAudioWav);
            // Both inputs write more frames than that.
            if (kind == Kind::Stop) stopAtFrame = std::uniform_int_distribution<int>(0, 40)(random);
            break;
        case Kind::Failure:
            // Every run exceeds a negative error rate: the engine ends with 69.
            params.InputPath = media::MediaPath(media::kVideoAudioMp4);
            SetStartingSettings(failing);
            break;
        case Kind::Unrecognised:
            params.InputPath = media::MediaPath(i % 8 < 4 ? media::kGarbageFile : media::kEmptyFile);
            break;
        }
        const JobResult result = RunLikeTheDialog(params, stopAtFrame);
        SetStartingSettings(EngineSettings{});
        SCOPED_TRACE("job " + std::to_string(i + 1) + " (" + Name(kind) + ", " + params.InputPath + ")");
        switch (kind) {
        case Kind::Success:
            EXPECT_TRUE(result.Succeeded()) << result.Reason;
            EXPECT_TRUE(fs::exists(result.FinalPath));
            break;
        case Kind::Failure:
            EXPECT_FALSE(result.Succeeded());
            EXPECT_FALSE(result.Cancelled);
            EXPECT_NE(result.Reason.find("exit code 69"), std::string::npos) << result.Reason;
            break;
        case Kind::Unrecognised:
            EXPECT_EQ(result.StatusMessage, kStatusUnrecognised);
            break;
        case Kind::Stop:
            EXPECT_TRUE(result.Cancelled) << result.Reason;
            EXPECT_FALSE(result.Succeeded());
            EXPECT_EQ(result.FinalPath, "");
            break;
        }
        EXPECT_EQ(Entries(temporary.path()), std::set<std::string>{}) << "a temporary folder was left";
        if (i == 9) heapAfterTenth = LiveHeapBytes(&how);
    }
    const int64_t heapAfterLast = LiveHeapBytes(&how);
    const std::set<std::string> descriptorsAfter = OpenDescriptors();
    if (savedTmpdir) {
        setenv("TMPDIR", restoreTmpdir.c_str(), 1);
    } else {
        unsetenv("TMPDIR");
    }
    std::printf("%s: %.2f MiB after job 10, %.2f MiB after job %d (%+.2f MiB)\n", how, heapAfterTenth / 1048576.0,
                heapAfterLast / 1048576.0, jobs, (heapAfterLast - heapAfterTenth) / 1048576.0);
    std::printf("file descriptors: %zu before the first job, %zu after the last\n", descriptorsBefore.size(),
                descriptorsAfter.size());
    EXPECT_LE(heapAfterLast - heapAfterTenth, kHeapSlack);
    EXPECT_EQ(descriptorsAfter, descriptorsBefore);
    EXPECT_EQ(Entries(temporary.path()), std::set<std::string>{});
}

} // namespace
