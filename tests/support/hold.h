// Holding a run at a chosen frame, so that a test stops a run that is
// certainly under way, or looks at its progress at a known point, whatever
// the speed of the machine:
//
// - FrameGate, in the test's own process: called from a run's progress sink
//   (EngineRun::progress_sink, JobControl::progress) it blocks the run the
//   first time the frames written reach a count, until the test releases it
//   or the run is stopped.
// - HoldFolder, for a whole program: the VELMORA_TEST_HOLD seam of the front
//   doors (common/testhold.h). The program announces each hold with a file
//   held.PID in the folder and waits until the test removes it.
//
// The waits for a hold are bounded only so that a hang fails the test
// instead of stalling it: nothing depends on how long a run takes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "support/temp_folder.h"

namespace support {

// How long a test waits for a run to reach its hold before it fails.
inline constexpr std::chrono::seconds kHoldLimit{180};

class FrameGate {
public:
    // Holds at the first step whose frames reach `at` (0: the first step).
    explicit FrameGate(int64_t at) : m_at(at) {}

    // One progress step of the held run: frames written so far; `stopped`
    // says whether the run was asked to stop (the gate then lets it go).
    void Step(int64_t frames, const std::function<bool()> &stopped = {});

    // Waits until the run waits in the gate; false when it ended without
    // getting there (`ended` true) or the limit passed.
    bool WaitHeld(const std::function<bool()> &ended = {}, std::chrono::seconds limit = kHoldLimit);
    // Lets the held run go on (also before it got there: then it never waits).
    void Release();

    bool held() const;
    int64_t framesAtHold() const; // the frames of the step that was held (-1 before)
    int64_t lastFrames() const;   // the frames of the latest step
    int steps() const;            // every step seen

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    const int64_t m_at;
    bool m_held = false, m_released = false;
    int64_t m_heldFrames = -1, m_lastFrames = -1;
    int m_steps = 0;
};

class HoldFolder {
public:
    // "VELMORA_TEST_HOLD=COUNTS:FOLDER" for the program's environment, with
    // the counts (output frames; copied blocks for velmora-faststart).
    std::string Variable(const std::vector<int64_t> &counts) const;

    // Waits until `processes` programs wait at count `at` (their held.PID
    // files hold it); their pids, sorted, or empty when the limit passed.
    // `ended` (if given) ends the wait early when it says the program ended.
    std::vector<int> WaitHeld(size_t processes, int64_t at, const std::function<bool()> &ended = {},
                              std::chrono::seconds limit = kHoldLimit) const;
    // Lets process `pid` go on; every held process without an argument.
    void Release(int pid) const;
    void ReleaseAll() const;
    // The pids of the processes waiting now; of those waiting at count `at`.
    std::vector<int> Held() const;
    std::vector<int> HeldAt(int64_t at) const;

    const std::string &path() const { return m_folder.path(); }

private:
    TempFolder m_folder{"hold"};
};

} // namespace support
