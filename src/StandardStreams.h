#pragma once

#include <ostream>
#include <string>

// Standard output and standard error, as every mode of the app writes them.
//
// A reader that goes away (a closed pipe, `tee` ended by a Ctrl-C) or a full
// disk must never end or change an update: SIGPIPE is ignored from the start
// of main, and each write is flushed at once and checked there, where its
// bytes leave the process. The first write to a stream that fails is noted
// with its errno, and that stream is written no more, so that nothing is
// retried or waits on it. Once the run has ended, the loss is said once, as
// coreutils says it ("VelmoraUpdater: write error: No space left on device"),
// on standard error, or on standard output where standard error is what
// failed; and the exit status says so (UpdateEnding::OutputLost).
namespace StandardStreams
{
// First thing in main(): SIGPIPE ignored; and standard error no longer
// flushes standard output before each of its writes, as every write to
// either is flushed on its own.
void Begin();

// Writes `text` to `stream` (std::cout or std::cerr) and flushes it. False
// when it did not all leave, now or at an earlier write. Any thread; each
// stream takes one write at a time.
bool Write (std::ostream& stream, const std::string& text);

// Whether a write to `stream` failed; and why, in strerror's words (empty
// where the errno was not known).
bool Lost (const std::ostream& stream);
std::string Why (const std::ostream& stream);

// The run has ended with `status`: what is still buffered goes out, a loss
// is said, once, and the status to exit with is returned. A run that would
// have exited 0 exits with OutputLost's status when its output was lost; any
// other status says more, and stands.
int Ended (int status);
} // namespace StandardStreams
