#pragma once

// The time a Velmora is given to restart, waited for the way the update has
// always waited: the shell's `sleep`, found through PATH. The simulated
// Velmora's test runs put their own `sleep` first on PATH to answer it.
//
// Where the shell cannot run it (no `sleep` on PATH, as in a minimal
// container or under a broken PATH, or no shell at all), or the `sleep` does
// not say it slept (it fails, or a signal kills it part way), the device
// still needs its time, and the app waits out what is left of it itself. It
// says nothing of it: the shell has already said "not found" on standard
// error, and a `sleep` killed by someone else is theirs to tell.
//
// Not through std::system, which ignores SIGINT in the whole process while
// the command runs and so would drop a Ctrl-C. The shell inherits the
// calling thread's mask: the worker holds the termination signals back, so a
// Ctrl-C sent to the terminal's whole process group reaches the app, which
// quits once the sequence has finished, and not the wait, which must still
// give the device its time.
void WaitForRestart (unsigned seconds);
