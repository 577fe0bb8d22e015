// Where the tests of whole programs kill a conversion with SIGKILL (the OOM
// killer, a lost node, a crash), which leaves it no clean-up at all: held
// mid-write at a hold of the program's (support/hold.h), on a file system
// of the test's own (ScratchMount).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/scratch_mount.h"

namespace support {

struct KillPoint {
    ScratchMount::Kind kind; // the file system of the output and temporary folders
    const char *hold;        // the hold's variable: VELMORA_TEST_HOLD while the engine writes its
                             // temporary result, VELMORA_TEST_HOLD_COPY while the result is copied
                             // into the output folder
    int64_t at;              // the hold's count at which it is killed

    // Whether it is killed while the result is copied into the output folder.
    bool publishing() const;
    // Whether the kill leaves a hidden partial file beside the target: only
    // a copy into a file system without anonymous files has to name it.
    bool leavesNamedPartial() const;
    // "tmpfs, converting", for a test's trace.
    std::string name() const;
    // The value of the hold's variable for a program whose holds go to
    // `folder` ("50:FOLDER"), and the whole environment entry.
    std::string value(const std::string &folder) const;
    std::string variable(const std::string &folder) const;
};

// Every point: converting and publishing, each on a tmpfs and on a file
// system without anonymous files.
const std::vector<KillPoint> &KillPoints();

} // namespace support
