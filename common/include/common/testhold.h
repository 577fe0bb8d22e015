// A hold for the tests of whole programs: a test stops a program at a chosen
// point of its run and lets it go again, instead of hoping that a conversion
// still runs after a sleep.
//
// The environment variable names counts, in rising order, and a folder:
// COUNTS:FOLDER, for example "25,50:/tmp/hold".
// - VELMORA_TEST_HOLD counts the audio and video frames an engine run has
//   written: velmora-engine's run and every job's run (velmora-convert, its
//   batch workers, the velmora dialog program).
// - VELMORA_TEST_HOLD_COPY counts the blocks a file copy has written (the
//   fast-start rewrite of velmora-faststart and of a job's publishing).
// When the progress first reaches a count, the program writes
// FOLDER/held.PID holding that count and waits, inside its progress step,
// until the file is removed (the test releases it) or the run is stopped
// (the stop then ends the run as usual, and the file goes). Unset, empty or
// malformed: no hold, nothing changes. Read when a run or copy starts; a
// batch's worker processes inherit it.
//
// Nothing in a normal run sets it: it is a test seam, not an option, and
// not part of any program's --help.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

class TestHold {
public:
    static constexpr const char *kFrames = "VELMORA_TEST_HOLD";
    static constexpr const char *kCopiedBlocks = "VELMORA_TEST_HOLD_COPY";

    // The hold that `variable` asks for, or an inactive one.
    static TestHold FromEnvironment(const char *variable = kFrames)
    {
        // NOLINTNEXTLINE(concurrency-mt-unsafe): read at a run's start; nothing sets it meanwhile.
        const char *value = std::getenv(variable);
        return value ? TestHold(value) : TestHold();
    }

    TestHold() = default;
    explicit TestHold(const std::string &setting)
    {
        const size_t colon = setting.find(':');
        if (colon == std::string::npos || colon + 1 >= setting.size()) return;
        std::vector<int64_t> counts;
        int64_t count = -1;
        for (size_t i = 0; i <= colon; i++) {
            const char c = setting[i];
            if (c >= '0' && c <= '9') {
                count = (count < 0 ? 0 : count * 10) + (c - '0');
                if (count > (int64_t(1) << 50)) return;
            } else if ((c == ',' || c == ':') && count >= 0 && (counts.empty() || count > counts.back())) {
                counts.push_back(count);
                count = -1;
            } else {
                return; // malformed: no hold at all
            }
        }
        m_counts = std::move(counts);
        m_folder = setting.substr(colon + 1);
    }

    bool active() const { return m_next < m_counts.size(); }

    // One progress step: `count` so far. Waits at the first step that reaches
    // the next count, until released or `stopped()`. Call it from one thread.
    void Step(int64_t count, const std::function<bool()> &stopped)
    {
        if (!active() || count < m_counts[m_next]) return;
        const int64_t at = m_counts[m_next++];
        const std::string held = m_folder + "/held." + std::to_string(getpid());
        if (!Announce(held, at)) return;
        const timespec pause{0, 2L * 1000 * 1000};
        while (access(held.c_str(), F_OK) == 0) {
            if (stopped && stopped()) {
                unlink(held.c_str());
                return;
            }
            nanosleep(&pause, nullptr);
        }
    }

private:
    // Writes the file whole under a temporary name, then gives it its name,
    // so that a test that sees it can read the count.
    static bool Announce(const std::string &held, int64_t at)
    {
        const std::string part = held + ".part";
        const int fd = open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) return false;
        const std::string text = std::to_string(at) + "\n";
        const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        close(fd);
        if (!written || rename(part.c_str(), held.c_str()) != 0) {
            unlink(part.c_str());
            return false;
        }
        return true;
    }

    std::vector<int64_t> m_counts;
    size_t m_next = 0;
    std::string m_folder;
};
