// The inputs of a batch and where each one's result goes, decided before
// anything is converted: the inputs given, those listed in a file and those
// found in folders; each input once; the name of each result, with clashes
// settled the same way whatever order the inputs came in; the slice of one
// machine.
#pragma once

#include <string>
#include <vector>

#include "cli/convert/options.h"
#include "job/failure.h"

namespace convert {

// An input's kind before the job probes it.
inline constexpr int kKindNotProbed = -2;

struct PlannedInput {
    std::string input;         // the path as given, listed, or found below a folder given
    std::string folder;        // where its result goes: FOLDER, or below it with --tree
    std::string name;          // the result's name without extension
    std::string problem;       // why it is not converted (decided here); empty when it is
    JobFailure failure = JobFailure::None; // the problem's code where the job has one (a folder given)
    std::string token; // the problem's reason token for --progress when the job has no code ("name-taken"...)
    int kind = kKindNotProbed; // the probe's verdict when the names needed it (a MediaKind)
    bool unsearchable = false; // not an input but a folder that could not be searched (see problem)
};

// Makes `folder` with its parents when it is missing. False with the reason
// in `error` when it cannot, or when something else has that name.
bool MakeFolder(const std::string &folder, std::string &error);

// Reads the list of a --from option: one path a line (empty lines skipped),
// or NUL-separated with `nul`; "-" reads standard input. False with the
// reason in `error` when it cannot be read.
bool ReadInputList(const std::string &file, bool nul, std::vector<std::string> &paths, std::string &error);

// Decides the batch of `options` (the inputs given and listed, the output
// folder, --tree, --root, --rename, --shard). FOLDER must exist already: the
// search of folders leaves it out. In the order given, each input once (the
// same file given again, also through ".." or a link, is dropped), a folder
// given with --tree replaced by the media files below it (sorted). The names
// depend only on the inputs, never on what the output folder holds, so a
// resumed run (--skip-existing) gives every input the name of the first run:
//  - two inputs whose results would have one path (the same name and kind
//    of result in one folder) are ranked by their absolute paths; the first
//    keeps the name, each later one gets "NAME (1)", "NAME (2)"... (the first
//    number no other input claims) with --rename, else a problem naming both;
//  - with --shard K/N only the inputs at positions K, K+N, K+2N... of the
//    list sorted by absolute path are kept.
// False with the reason in `error` when the list cannot be read.
bool PlanBatch(const Options &options, std::vector<PlannedInput> &plan, std::string &error);

} // namespace convert
