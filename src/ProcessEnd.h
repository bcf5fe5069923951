#pragma once

// How the window's process ends when threads of its own still run. A normal
// end (exit, a return from main) runs the static destructors and the
// libraries' exit handlers while such a thread goes on using what they tear
// down; this end runs none of them. What the app has buffered for standard
// output and standard error goes out first, and a loss of it is said
// (StandardStreams::Ended); the support log writes each line as it comes,
// and needs nothing more.
namespace ProcessEnd
{
// A thread that would not stop in time was left to run: the process must
// now end through Now(). Any thread.
void ThreadLeftRunning();

// What main() returns: `status` as StandardStreams::Ended gives it back,
// unless a thread was left running, when the process ends here with it.
int Finish (int status);

// Ends the process with `status` (as StandardStreams::Ended gives it back)
// at once, once standard output and standard error have been flushed.
[[noreturn]] void Now (int status);
} // namespace ProcessEnd
