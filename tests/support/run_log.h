// The logs of the programs a test ran, shown when the test fails: every
// runner of a whole program (support::RunProgram, e2e::RunProcess, the
// desktop test's QProcess) records what its program wrote, and at the end of
// a failed test each recorded run is printed with its command line and how
// it ended. A passing test prints nothing.
#pragma once

#include <string>
#include <vector>

namespace support {

// Keeps `log` (what the program wrote) under `title` (its command line and
// how it ended) until the end of the current test. Thread-safe.
void RecordRunLog(const std::string &title, const std::string &log);

// "prog arg1 'arg 2' ..." for a title.
std::string CommandLineText(const std::string &program, const std::vector<std::string> &args);

} // namespace support
