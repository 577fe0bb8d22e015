// Where the log of this process's jobs goes: the libraries' messages and the
// engine's (the probe's, the run's and the job's own lines).
#pragma once

// Sends every log line from now on to the open file descriptor `fd`; -1
// sends them back to the libraries' default (standard error). Each line is
// written whole, in one write, from whichever thread logs it; the log level
// in force still filters. The caller keeps `fd` open until it routes the log
// elsewhere: once this returns, no line is written to the previous one.
void RouteJobLog(int fd);
