// One conversion job inside this process, as velmora-convert runs it for a
// single input (and as each process of a batch runs its own input).
#pragma once

#include <functional>
#include <string>

#include "job/job.h"

#include "cli/convert/options.h"

namespace convert {

enum class Outcome { Converted, Skipped, Failed, Stopped };

// SIGINT, SIGTERM and SIGHUP stop the running job (a thread of ConvertOne
// turns the signal into the job's stop) and are remembered (StopSignal); a
// signal that was ignored when the program started stays ignored. SIGPIPE is ignored. Called first thing in main,
// before anything is written.
void InstallStopHandlers();
// The signal that asked for a stop, or 0.
int StopSignal();

// Settles the first form's INPUT FOLDER [NAME] before anything is made:
// a folder as INPUT is a mistake (--tree converts what is below one);
// FOLDER naming a result file ("M/song.m4a": a last part with the result's
// extension, and no folder of that name) stands for FOLDER "M" and NAME
// "song.m4a"; a NAME with the extension of the input's result is taken
// without it ("song.m4a" gives song.m4a), and one with the other kind's
// extension is a mistake. False with the reason in `error` (a usage error).
bool SettleSingle(Options &options, std::string &error);

// Converts `input` into options.folder under `name` (empty: the input's file
// name without its extension). Prints the job's status text and, on success,
// the result's path on standard output; the reason of a failure on standard
// error; progress as the options ask (a live line when standard error is a
// terminal, machine lines with --progress). `observe`, when given, sees each
// of the job's progress steps on the job's thread.
Outcome ConvertOne(const Options &options, const std::string &input, const std::string &name,
                   const std::function<void(const JobProgress &)> &observe = {});

} // namespace convert
