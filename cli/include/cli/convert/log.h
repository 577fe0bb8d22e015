// Where the engine's and the libraries' log goes in velmora-convert: nowhere
// by default, to standard error with -v, appended to a file with --log.
// The program's own messages (errors, progress, summary) always reach
// standard error through Messages().
#pragma once

#include <cstdio>
#include <string>

namespace convert {

// Installs the log callback and points file descriptor 2 at the log too, so
// that what a library writes to standard error directly is logged like the
// rest; the original standard error stays open for Messages(). False (with
// the reason in `error`) when the log file cannot be opened.
bool RouteLog(bool toStandardError, const std::string &file, std::string &error);

// The program's standard error for its own messages (standard error itself
// before RouteLog).
std::FILE *Messages();

} // namespace convert
