// velmora-convert's batches through the front door: the processes that
// convert, and what is left when one of them or the batch itself dies.
#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <thread>

#include "cli/convert_run.h"
#include "support/media.h"

namespace fs = std::filesystem;
using namespace cli_test;

namespace {

// While it lives, processes orphaned below this one become its children, so
// it can wait for them (and stop those still there when it goes).
class Subreaper {
public:
    Subreaper() { prctl(PR_SET_CHILD_SUBREAPER, 1); }
    ~Subreaper()
    {
        for (pid_t pid : m_watched)
            if (waitpid(pid, nullptr, WNOHANG) == 0) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        prctl(PR_SET_CHILD_SUBREAPER, 0);
    }
    Subreaper(const Subreaper &) = delete;
    Subreaper &operator=(const Subreaper &) = delete;

    // Waits up to `limit` for `pid` (an orphan by now) to end; false when
    // it is still running then.
    bool awaitEnd(pid_t pid, std::chrono::seconds limit)
    {
        m_watched.push_back(pid);
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            const pid_t got = waitpid(pid, nullptr, WNOHANG);
            if (got == pid || (got < 0 && errno == ECHILD && kill(pid, 0) != 0)) {
                m_watched.pop_back();
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

private:
    std::vector<pid_t> m_watched;
};

} // namespace

// kill -9 of the batch: its converting processes stop at once (instead of
// converting, and with --overwrite replacing targets, for nobody) and leave
// neither a result nor a partial file nor a temporary file.
TEST(ConvertBatch, ConvertingProcessesEndWithTheBatch)
{
    const Folders folders;
    std::vector<std::string> args = {"--jobs", "2", "--overwrite", "--progress", "-d", folders.out};
    for (const char *name : {"a.mkv", "b.mkv", "c.mkv"}) {
        fs::copy_file(Media(media::kLongVideoMkv), folders.work / name);
        args.push_back(folders.work / name);
    }
    ProgramSpec program = folders.Spec(args);
    Subreaper reaper;
    std::vector<int> children;
    program.watch = [&](const ProgramRun &sofar, int pid) {
        // Once both processes are converting.
        if (!children.empty() || sofar.out.find("input=1 percent=") == std::string::npos ||
            sofar.out.find("input=2 percent=") == std::string::npos)
            return;
        children = ChildrenOf(pid);
        kill(pid, SIGKILL);
    };
    const ProgramRun run = RunLimited(program);
    ASSERT_EQ(children.size(), 2u) << run.out;
    EXPECT_EQ(run.signal, SIGKILL);
    const auto killed = std::chrono::steady_clock::now();
    for (int child : children) {
        // A stop acts within a second; the bound is generous for loaded
        // machines and sanitizer builds.
        EXPECT_TRUE(reaper.awaitEnd(child, std::chrono::seconds(15))) << "process " << child << " still runs";
    }
    std::printf("the converting processes ended %.2f s after the batch\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count());
    EXPECT_EQ(Entries(folders.out), std::vector<std::string>{});
    EXPECT_EQ(FilesBelow(folders.temporary), std::vector<std::string>{});
}
