// Runs the engine's front door (velmora-engine) as a child process and
// reads packets of the files it writes, for the end-to-end tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/temp_folder.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace e2e {

struct RunResult {
    int code = -1;    // exit status; -1 when the child did not exit normally
    std::string log;  // everything it wrote on standard error
};

// Runs velmora-engine with args (without the program name) in folder cwd.
// Standard input is /dev/null, or a pipe that receives keys after
// keys_delay_ms milliseconds when keys is not empty (and stays open until
// the child ends).
RunResult RunEngineProcess(const std::vector<std::string> &args, const std::string &cwd,
                           const std::string &keys = "", int keys_delay_ms = 0);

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
