#pragma once

#include <csignal>

// Termination signals (SIGTERM, SIGHUP, SIGINT: a desktop logging out, a
// `kill`, a Ctrl-C) become the system's quit request, so that none of them
// ever cuts a download short: the quit then waits for the update to reach
// its end, as closing the window does.

// Message thread, once at start-up: a signal's handler only writes to a
// pipe, and the message loop turns that into systemRequestedQuit(). Until
// that loop runs, no update can exist and nothing would read the pipe: a
// signal then ends the process at once, by its default action. A signal
// ignored from the start (nohup, a background job) stays ignored.
void RouteTerminationSignalsToQuit();

// First thing in main(), before the framework installs handlers of its own:
// notes which of the signals the process was started with ignored.
void NoteSignalsIgnoredAtStart();

// On the update thread: keeps the signals off it, and off the shell commands
// it runs, which inherit its mask, so a Ctrl-C in the terminal cannot kill
// the `sleep` and cut short the device's time to restart.
void BlockTerminationSignals();

// The three signals, for a caller that waits for them itself.
sigset_t TerminationSignalSet();
