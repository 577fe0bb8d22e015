// The desktop program's stop requests: SIGINT, SIGTERM and SIGHUP (logout,
// shutdown, a closed terminal) wake the program's event loop, which closes
// the window; the dialog stops its job, and the program ends once the job
// has removed its files.
#pragma once

// Installs the handlers; call first in main, before anything is written. A
// signal that was ignored when the program started stays ignored (nohup).
// The handler only notes the signal and writes a byte to a pipe
// (async-signal-safe). False when the pipe cannot be made:
// the signals then keep their default action.
bool installStopSignals();

// The pipe's read end, readable once a stop signal arrived; -1 before
// installStopSignals() succeeded.
int stopSignalFd();

// The first stop signal received, 0 while none came.
int receivedStopSignal();

// Ends the program by the signal received, with its default action, so that
// whoever started it sees how it ended. Returns only when none was received.
void endByReceivedSignal();
