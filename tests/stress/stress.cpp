// A long run of conversion jobs in one process, as a dialog left open all day
// would run them: 100 jobs that alternate a success, an engine failure, an
// input no demuxer recognises and a stop at a random moment (seeded; the
// seed is printed and VELMORA_STRESS_SEED replays it). Each job runs the way
// the dialog runs it, on a CConvertThread with a CProgressThread relaying.
//
// After the last job: the live heap is within a few MiB of what it was after
// the tenth (measured as the sanitizer's count of live allocated bytes under
// the address sanitizer, as mallinfo2's in-use bytes otherwise), no job's
// temporary folder is left, and as many file descriptors are open as before
// the first job.
#include "engine/options.h"
#include "job/job.h"
#include "support/media.h"
#include "support/temp_folder.h"
#include "support/watchdog.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
#define VELMORA_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELMORA_ASAN 1
#endif
#endif
#ifdef VELMORA_ASAN
// The address sanitizer's allocator statistics (sanitizer/allocator_interface.h,
// which not every compiler installs).
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#endif

namespace fs = std::filesystem;

namespace {

constexpr int kJobs = 100;
constexpr int64_t kHeapSlack = 4 << 20; // bytes the live heap may grow between job 10 and job 100

// Bytes the program has allocated and not freed.
int64_t LiveHeapBytes(const char **how)
{
#ifdef VELMORA_ASAN
    *how = "live heap (address sanitizer's allocated bytes)";
    return int64_t(__sanitizer_get_current_allocated_bytes());
#else
    *how = "live heap (mallinfo2 uordblks + hblkhd)";
    const struct mallinfo2 info = mallinfo2();
    return int64_t(info.uordblks + info.hblkhd);
#endif
}

size_t OpenDescriptors()
{
    size_t count = 0;
    for ([[maybe_unused]] const auto &entry : fs::directory_iterator("/proc/self/fd")) count++;
    return count;
}

// The jobs' private folders ("velmora-XXXXXX") in the temporary folder.
std::set<std::string> JobFolders(const std::string &ours)
{
    std::set<std::string> found;
    std::error_code error;
    const fs::path base = fs::temp_directory_path(error);
    for (const auto &entry : fs::directory_iterator(error ? fs::path("/tmp") : base, error)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("velmora-", 0) == 0 && name.size() == 14 && entry.path().string() != ours)
            found.insert(entry.path().string());
    }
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
    case Kind::Success: return "success";
    case Kind::Failure: return "engine failure";
    case Kind::Unrecognised: return "unrecognised input";
    case Kind::Stop: return "stop";
    }
    return "?";
}

JobResult RunLikeTheDialog(const JobParams &params, int stopAfterMs)
{
    Bar bar;
    CProgressThread relay(bar);
    relay.post(MSG_RUN_PROGRESS);
    CConvertThread job(params);
    job.post(MSG_RUN_JOB);
    if (stopAfterMs >= 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(stopAfterMs));
        CancelJob();
    }
    job.join();
    relay.join();
    return job.result();
}

TEST(Stress, HundredJobsInOneProcess)
{
    const char *inputs[] = {media::kVideoAudioMp4, media::kAudioWav, media::kGarbageFile, media::kEmptyFile};
    for (const char *name : inputs) ASSERT_TRUE(media::RequireMedia(name));

    const char *seedText = std::getenv("VELMORA_STRESS_SEED");
    const unsigned seed = seedText ? unsigned(std::strtoul(seedText, nullptr, 0)) : std::random_device{}();
    std::printf("stress seed %u (VELMORA_STRESS_SEED=%u replays it)\n", seed, seed);
    std::mt19937 random(seed);

    support::TempFolder out("stress");
    const std::set<std::string> foldersBefore = JobFolders(out.path());
    const size_t descriptorsBefore = OpenDescriptors();
    const char *how = "";
    int64_t heapAfterTenth = 0;
    const float savedErrorRate = max_error_rate;

    // The whole run's time limit: a hang stops the job and fails the test.
    support::Watchdog watchdog(std::chrono::seconds(900), [] { CancelJob(); });
    for (int i = 0; i < kJobs && !watchdog.expired(); i++) {
        const Kind kind = Kind(i % 4);
        JobParams params;
        params.OutputFolder = out.path();
        params.OutputBaseName = "result";
        int stopAfterMs = -1;
        switch (kind) {
        case Kind::Success:
        case Kind::Stop:
            params.InputPath = media::MediaPath(i % 8 < 4 ? media::kVideoAudioMp4 : media::kAudioWav);
            if (kind == Kind::Stop) stopAfterMs = std::uniform_int_distribution<int>(0, 1500)(random);
            break;
        case Kind::Failure:
            // Every run exceeds a negative error rate: the engine ends with 69.
            params.InputPath = media::MediaPath(media::kVideoAudioMp4);
            max_error_rate = -1.0f;
            break;
        case Kind::Unrecognised:
            params.InputPath = media::MediaPath(i % 8 < 4 ? media::kGarbageFile : media::kEmptyFile);
            break;
        }
        const JobResult result = RunLikeTheDialog(params, stopAfterMs);
        max_error_rate = savedErrorRate;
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
            // Either stopped, or the stop came after the result was in place.
            EXPECT_NE(result.Cancelled, result.Succeeded()) << result.Reason;
            if (result.Cancelled) EXPECT_EQ(result.FinalPath, "");
            std::printf("job %d: stop after %d ms: %s\n", i + 1, stopAfterMs,
                        result.Cancelled ? "stopped" : "already done");
            break;
        }
        EXPECT_EQ(JobFolders(out.path()), foldersBefore) << "a temporary folder was left";
        if (i == 9) heapAfterTenth = LiveHeapBytes(&how);
    }
    const int64_t heapAfterLast = LiveHeapBytes(&how);
    const size_t descriptorsAfter = OpenDescriptors();
    std::printf("%s: %.2f MiB after job 10, %.2f MiB after job %d (%+.2f MiB)\n", how, heapAfterTenth / 1048576.0,
                heapAfterLast / 1048576.0, kJobs, (heapAfterLast - heapAfterTenth) / 1048576.0);
    std::printf("file descriptors: %zu before the first job, %zu after the last\n", descriptorsBefore,
                descriptorsAfter);
    EXPECT_LE(heapAfterLast - heapAfterTenth, kHeapSlack);
    EXPECT_EQ(descriptorsAfter, descriptorsBefore);
    EXPECT_EQ(JobFolders(out.path()), foldersBefore);
}

} // namespace
