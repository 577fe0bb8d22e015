// Several inputs: each converted by a process of its own (this program
// with the single-input form), up to options.jobs at once.
#pragma once

#include "cli/convert/options.h"

namespace convert {

// Runs the batch and prints its summary line. Returns the exit status:
// 0 when every input was converted or skipped, 1 when one failed, 130 when a
// stop signal ended it (the running jobs are stopped, none is started).
int ConvertBatch(const Options &options);

} // namespace convert
