// The command line of velmora-convert: what it accepts and its help text.
#pragma once

#include <string>
#include <vector>

#include "job/job.h"

namespace convert {

// What happens when a job's target file already exists.
enum class ExistingTarget {
    Refuse,    // the job fails, the file stays (the default)
    Overwrite, // --overwrite: the new result replaces it
    Skip,      // --skip-existing: the file stays and the input counts as done
};

struct Options {
    std::vector<std::string> inputs; // the inputs given as operands (files; folders with --tree)
    std::string folder;              // where the results go
    std::string name;                // result name without extension; only with one input
    bool folderForm = false;         // -d FOLDER INPUT...: a batch (the inputs may be many, listed or found)
    std::string fromFile;            // --from: a file listing more inputs ("-": standard input)
    bool nulSeparated = false;       // --null: that list (and --print-inputs's) is NUL-separated
    bool tree = false;               // --tree: results mirror their inputs' folders below `folder`
    std::string root;                // --root: the folder that --tree mirrors (default: the inputs' common one)
    bool rename = false;             // --rename: a result whose name another input takes gets "NAME (n)"
    int shardIndex = 0;              // --shard K/N: only the K-th (0-based) of N slices of the inputs
    int shardCount = 1;
    bool printInputs = false; // --print-inputs: list the batch's inputs instead of converting them
    int stall = 600;          // --stall: seconds without progress after which a batch ends a conversion; 0 never
    bool worker = false;      // --worker: a batch's worker process (cli/convert/worker.h), no operands
    unsigned cores = 0;       // --cores (a worker's only): the processors each job may use; 0: all it may run on
    ExistingTarget existing = ExistingTarget::Refuse;
    int jobs = 1;          // conversions at once (several inputs)
    bool verbose = false;  // the engine's log on standard error
    std::string logFile;   // the engine's log appended to this file
    bool progress = false; // machine-readable progress lines on standard output
    bool help = false;
    bool version = false;

    // --size: the picture width of video results.
    VideoSize size = VideoSize::Width480;
};

struct ParsedOptions {
    Options options;
    std::string error; // why the command line is wrong (usage error); empty when it is fine
};

// Reads argv (argv[0] is the program name). Accepts
//   velmora-convert [OPTION]... INPUT FOLDER [NAME]
//   velmora-convert [OPTION]... -d FOLDER [INPUT]...   (inputs given or listed with --from)
// Options may stand anywhere before "--"; after "--" every word is an operand.
ParsedOptions ParseOptions(int argc, char **argv);

// The result name for an input when none is given: its file name without
// the last extension.
std::string DefaultName(const std::string &input);

// The --help text.
extern const char *const kHelpText;

} // namespace convert
