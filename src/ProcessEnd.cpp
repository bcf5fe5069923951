/*
 * An atomic flag, set and never cleared, makes Finish leave through _exit instead of returning,
 * once StandardStreams::Ended has given the final status.
 */
#include "ProcessEnd.h"

#include "StandardStreams.h"

#include <atomic>
#include <unistd.h>

namespace
{
std::atomic<bool> threadLeftRunning{false};
} // namespace

void ProcessEnd::ThreadLeftRunning() { threadLeftRunning = true; }

int ProcessEnd::Finish (int status)
{
    const int ending = StandardStreams::Ended (status);
    if (threadLeftRunning)
        ::_exit (ending);
    return ending;
}

void ProcessEnd::Now (int status) { ::_exit (StandardStreams::Ended (status)); }
