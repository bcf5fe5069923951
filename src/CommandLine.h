#pragma once

// VelmoraUpdater with arguments, for scripts and benches: the same update as
// the window's, or the window's device listing, with no window and no
// display. Standard output carries exactly what the window's run writes
// there; whatever else is said goes to standard error. Returns the exit
// status (UpdateEnding.h).
int RunCommandLine (int argc, char* argv[]);
