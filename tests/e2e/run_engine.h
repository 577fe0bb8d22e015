// Runs the engine's front door (velmora-engine) as a child process and
// reads packets of the files it writes, for the end-to-end tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/hold.h"
#include "support/temp_folder.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace e2e {

struct RunResult {
    int code = -1;          // exit status; -1 when the child did not exit normally
    std::string log;        // everything it wrote on standard error (and standard output when merged)
    bool timed_out = false; // the child was killed at its time limit
    bool held = false;      // with ProcessOptions::hold: the child reached the hold
};

// How long one front-door run may take before it counts as hung and is
// killed (seconds; the sanitizer build on a loaded machine is slow).
inline constexpr int kRunTimeLimitSeconds = 120;

struct ProcessOptions {
    std::string cwd = ".";     // working folder of the child
    std::string keys;          // written to its standard input (else /dev/null); the pipe stays open until it ends
    bool merge_stdout = false; // standard output into the log too (else /dev/null)
    int time_limit_s = kRunTimeLimitSeconds;
    // The test hold: the child's run waits when it has written `hold_at`
    // frames (VELMORA_TEST_HOLD). There the keys are written (and the child
    // let go once its console poll, every 100 ms, has had time to read
    // them) and the signal sent (the child let go once it was delivered).
    // Without a hold the keys are written at the start.
    const support::HoldFolder *hold = nullptr;
    int64_t hold_at = 0;
    int signal = 0; // sent to the child at the hold
};

// Runs program with args (without the program name). A child still running
// at its time limit is killed: code -1, timed_out set, a note in the log.
RunResult RunProcess(const std::string &program, const std::vector<std::string> &args,
                     const ProcessOptions &options = {});

// Runs velmora-engine with args (without the program name) in folder cwd.
// Standard input is /dev/null, or a pipe that receives keys when keys is
// not empty (and stays open until the child ends). Time-limited like
// RunProcess.
RunResult RunEngineProcess(const std::vector<std::string> &args, const std::string &cwd, const std::string &keys = "");

// Runs velmora-convert with args (INPUT FOLDER [NAME]) in folder cwd, with
// standard input closed; the log holds standard output and standard error.
RunResult RunConvertProcess(const std::vector<std::string> &args, const std::string &cwd = ".");

// A new empty folder under the system's temporary folder, removed by the
// destructor.
using TempFolder = support::TempFolder;

// One demuxed packet; times in microseconds (AV_NOPTS_VALUE when unset).
struct PacketInfo {
    int64_t pts = AV_NOPTS_VALUE;
    int64_t dts = AV_NOPTS_VALUE;
    int size = 0;
    bool key = false;
};

struct StreamPackets {
    AVMediaType type = AVMEDIA_TYPE_UNKNOWN;
    std::string codec;
    std::vector<PacketInfo> packets;
};

// Every packet of every stream of path, in file order per stream. Empty
// when the file cannot be opened.
std::vector<StreamPackets> ReadPackets(const std::string &path);

// The first stream of a type, or null.
const StreamPackets *FirstOfType(const std::vector<StreamPackets> &streams, AVMediaType type);

// Writes a Matroska or MPEG-TS file (by the name's extension) with the
// video stream of source, keeping packets [first, last) and moving the
// timestamps of packet i >= shift_from by shift_us microseconds. Returns
// false when it cannot.
bool WriteVideoCut(const std::string &source, const std::string &target, int first, int last, int shift_from,
                   int64_t shift_us);

} // namespace e2e

namespace e2e {

// Writes a Matroska file with one MJPEG video stream whose picture size
// changes mid-stream: `each` frames of 160x120, then `each` of 320x240
// (25 fps). Returns false when the encoder or muxer is missing.
bool WriteSizeChangingVideo(const std::string &target, int each);

} // namespace e2e
