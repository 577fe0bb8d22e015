// The dialog's job logs: each job's messages (the libraries', the engine's
// and the job's own) go to a file of its own in the state folder instead of
// standard error; only the newest kKeptJobLogs files are kept.
#pragma once

#include <QString>

inline constexpr int kKeptJobLogs = 20;

// $XDG_STATE_HOME/velmora/logs, or ~/.local/state/velmora/logs when
// XDG_STATE_HOME is unset or not an absolute path.
QString jobLogFolder();

// Starts the log of a new job: creates its file (readable by the user only,
// in a folder only the user can enter), removes the oldest files beyond the
// newest kKeptJobLogs, writes a first line naming the program and `input`,
// and routes the log there until endJobLog(). Returns the file's path; empty
// when the file cannot be made, and the messages then go to standard error.
QString beginJobLog(const QString &input);

// Routes the log back to standard error and closes the current job's file.
// Does nothing when no job log is open.
void endJobLog();

// The file of the job begun last, also after it ended: what "Show details"
// opens. Empty before the first job and when its file could not be made.
QString currentJobLogPath();
