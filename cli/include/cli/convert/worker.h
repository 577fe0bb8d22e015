// A worker of a batch: a velmora-convert process (started with --worker by
// the batch) that converts one input after another as the batch hands them
// over, so the libraries are loaded once per worker, not once per input.
//
// The batch talks to its worker over three channels:
//  - standard input: the tasks, each three NUL-terminated fields: the input,
//    the output folder and the result's name without extension. End of file:
//    no more tasks.
//  - standard output: what a single conversion prints with --progress (the
//    progress lines, then its "status=" line, cli/convert/status.h) and,
//    before that status line, its status text for a person as a line
//    "text=TEXT" (none for a skipped input).
//  - standard error: the reasons and, with -v, the engine's log.
//  - file descriptor 3, the control lines: "beat N" about every second while
//    the worker lives (N moves whenever its conversion makes progress), and
//    "done OUTCOME" when a task has ended (converted, skipped, failed,
//    stopped), after everything the task printed.
#pragma once

#include <string>

#include "cli/convert/options.h"
#include "cli/convert/single.h"

namespace convert {

// The file descriptor of the control lines in a worker.
inline constexpr int kWorkerControlFd = 3;
// What starts the line of a status text on a worker's standard output.
inline constexpr const char *kWorkerTextKey = "text=";

// Runs the worker until its tasks end or a stop signal; `options` holds
// what applies to every task (existing targets, log, progress). Returns the
// exit status: 0 after the last task, 130 when stopped. Its temporary
// folder (TMPDIR, made for it by the batch) is removed at the end when
// empty.
int RunWorker(const Options &options);

// The control line's word for an outcome, and back (false for another word).
const char *OutcomeWord(Outcome outcome);
bool ReadOutcomeWord(const std::string &word, Outcome &outcome);

} // namespace convert
