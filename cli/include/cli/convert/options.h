// The command line of velmora-convert: what it accepts and its help text.
#pragma once

#include <string>
#include <vector>

namespace convert {

// What happens when a job's target file already exists.
enum class ExistingTarget {
    Refuse,    // the job fails, the file stays (the default)
    Overwrite, // --overwrite: the new result replaces it
    Skip,      // --skip-existing: the file stays and the input counts as done
};

struct Options {
    std::vector<std::string> inputs; // one or more input files
    std::string folder;              // where the results go
    std::string name;                // result name without extension; only with one input
    ExistingTarget existing = ExistingTarget::Refuse;
    int jobs = 1;          // conversions at once (several inputs)
    bool verbose = false;  // the engine's log on standard error
    std::string logFile;   // the engine's log appended to this file
    bool progress = false; // machine-readable progress lines on standard output
    bool help = false;
    bool version = false;
};

struct ParsedOptions {
    Options options;
    std::string error; // why the command line is wrong (usage error); empty when it is fine
};

// Reads argv (argv[0] is the program name). Accepts
//   velmora-convert [OPTION]... INPUT FOLDER [NAME]
//   velmora-convert [OPTION]... -d FOLDER INPUT...
// Options may stand anywhere before "--"; after "--" every word is an operand.
ParsedOptions ParseOptions(int argc, char **argv);

// The result name for an input when none is given: its file name without
// the last extension.
std::string DefaultName(const std::string &input);

// The --help text.
extern const char *const kHelpText;

} // namespace convert
