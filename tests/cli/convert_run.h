// velmora-convert as the batch tests run it: the program, its fixtures, the
// folders of one run and what a run left behind.
#pragma once

#include <string>
#include <vector>

#include "support/run_program.h"
#include "support/temp_folder.h"

namespace cli_test {

using support::ChildrenOf;
using support::ProgramRun;
using support::ProgramSpec;
using support::RunProgram;

// The velmora-convert of this build.
std::string ConvertProgram();

// A generated test file; a missing one fails the test.
std::string Media(const char *name);

// velmora-convert with `args`, its sanitizer runtime kept from adding lines
// to standard error, in the C locale (English status texts).
ProgramSpec ConvertSpec(const std::vector<std::string> &args);

// Sets the environment variable of `entry` ("NAME=value") for `program`,
// replacing what the program's environment said of it.
void SetVariable(ProgramSpec &program, const std::string &entry);

// Runs it; a run that had to be killed at its time limit fails the test.
ProgramRun RunLimited(const ProgramSpec &program);

// A work folder with an output folder and a private temporary folder (the
// program's TMPDIR), both empty.
struct Folders {
    support::TempFolder work{"cli"};
    const std::string out = work / "out";
    const std::string temporary = work / "tmp";
    Folders();
    // velmora-convert with `args`, its temporary files in `temporary`.
    ProgramSpec Command(const std::vector<std::string> &args) const;
};

// The names in a folder, sorted (empty when it cannot be read).
std::vector<std::string> Entries(const std::string &folder);

// Every file (not folder) under `folder`, as paths relative to it, sorted.
std::vector<std::string> FilesBelow(const std::string &folder);

// A result that plays: it opens, has a stream of `type` ("video", "audio"),
// and its index stands in front of the media data.
void ExpectResult(const std::string &path, const char *type);

// One --progress line: "[input=K ]percent=P speed=S elapsed=E eta=R".
struct ProgressLine {
    int input = 0; // 0 without "input=K "
    double percent = 0, speed = 0, elapsed = 0, eta = 0;
};
// Reads one strictly (the numbers as the program prints them); false for
// any other line.
bool ReadProgressLine(const std::string &line, ProgressLine &p);

} // namespace cli_test
