// Runs a program as a child process with its standard output and error
// captured apart, under a time limit, for the tests of whole programs.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace support {

struct ProgramRun {
    int code = -1;         // exit status; -1 when it did not exit normally
    int signal = 0;        // the signal that ended it, or 0
    bool timedOut = false; // killed at the time limit
    std::string out, err;  // everything it wrote on standard output / error

    std::vector<std::string> outLines() const;
    std::vector<std::string> errLines() const;
};

struct ProgramSpec {
    std::vector<std::string> argv; // argv[0] is the program's path
    // "NAME=value" entries added to (or replacing in) this process's
    // environment; a bare "NAME" removes NAME from it.
    std::vector<std::string> environment;
    std::chrono::seconds limit{120};     // killed (SIGKILL) after this
    std::string stdinPath = "/dev/null"; // the file its standard input reads
    // The child runs without root's power to read and write any file
    // (CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH), so file modes apply to it.
    bool withoutFileOverride = false;
    // Standard error is a terminal (a pseudo-terminal of `columns` columns)
    // instead of a pipe; `err` gets what the terminal received.
    bool errOnTerminal = false;
    int columns = 80;
    // Called whenever the child has written something, and every few
    // milliseconds while it runs (so that it can watch a held program), with
    // what it has written so far and its pid; may send it signals.
    std::function<void(const ProgramRun &sofar, int pid)> watch;
    // Called once right after the child is started, with its pid (it may
    // wait for a state of the child and send it signals).
    std::function<void(int pid)> started;
    // Signals the child starts with ignored, as nohup or a shell's
    // background job leave them.
    std::vector<int> ignoredSignals;
};

ProgramRun RunProgram(const ProgramSpec &program);

// The pids of the direct children of `pid` (from /proc), oldest first.
std::vector<int> ChildrenOf(int pid);

// The lines of text (the last line needs no newline).
std::vector<std::string> SplitLines(const std::string &text);

} // namespace support
