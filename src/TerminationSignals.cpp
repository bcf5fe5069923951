#include "TerminationSignals.h"

// juce_events brings juce::LinuxEventLoop on this platform.
#include <juce_events/juce_events.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <iterator>
#include <pthread.h>
#include <unistd.h>

namespace
{
constexpr int kTerminationSignals[] = {SIGTERM, SIGHUP, SIGINT};

int signalPipe[2] = {-1, -1};

// Nothing reads the pipe until the message loop runs, and until then no
// update can exist: a signal that comes earlier (a start held up for
// minutes, say, by a font folder that never ends) ends the process at once.
// Read by the handler, so it must be lock-free.
std::atomic<bool> loopRunning{false};
static_assert (std::atomic<bool>::is_always_lock_free);

// Which of them the process was started with ignored, noted before the
// framework puts its own handlers in.
bool ignoredAtStart[std::size (kTerminationSignals)] = {};

bool IsIgnored (int signalNumber)
{
    struct sigaction current
    {
    };
    return ::sigaction (signalNumber, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

// The signal's own default action: it stays blocked in its handler, and
// takes the process once the handler has returned.
void EndBySignal (int signalNumber)
{
    ::signal (signalNumber, SIG_DFL);
    ::raise (signalNumber);
}

void OnTerminationSignal (int signalNumber)
{
    if (!loopRunning.load (std::memory_order_relaxed))
    {
        EndBySignal (signalNumber);
        return;
    }
    // The signal may land between a call and the check of its errno.
    const int interrupted = errno;
    const char byte = 0;
    [[maybe_unused]] const auto written = ::write (signalPipe[1], &byte, 1);
    errno = interrupted;
}

void QuitOnSignalPipe (int fd)
{
    char drained[16];
    while (::read (fd, drained, sizeof (drained)) > 0)
    {
    }
    if (auto* app = juce::JUCEApplicationBase::getInstance())
        app->systemRequestedQuit();
}
} // namespace

void RouteTerminationSignalsToQuit()
{
    if (::pipe2 (signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    juce::LinuxEventLoop::registerFdCallback (signalPipe[0], QuitOnSignalPipe);

    struct sigaction action
    {
    };
    action.sa_handler = OnTerminationSignal;
    sigemptyset (&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (size_t i = 0; i < std::size (kTerminationSignals); ++i)
    {
        const int signalNumber = kTerminationSignals[i];
        // The framework handles SIGINT itself by the time the app starts:
        // one ignored from the start is put back to ignored.
        if (ignoredAtStart[i])
            ::signal (signalNumber, SIG_IGN);
        else if (!IsIgnored (signalNumber))
            ::sigaction (signalNumber, &action, nullptr);
    }
    // Delivered once the loop dispatches what was posted before it ran: from
    // then on a signal's quit request is served.
    juce::MessageManager::callAsync ([] { loopRunning.store (true, std::memory_order_relaxed); });
}

void NoteSignalsIgnoredAtStart()
{
    for (size_t i = 0; i < std::size (kTerminationSignals); ++i)
        ignoredAtStart[i] = IsIgnored (kTerminationSignals[i]);
}

sigset_t TerminationSignalSet()
{
    sigset_t signals;
    sigemptyset (&signals);
    for (const int signalNumber : kTerminationSignals)
        sigaddset (&signals, signalNumber);
    return signals;
}

void BlockTerminationSignals()
{
    const auto signals = TerminationSignalSet();
    pthread_sigmask (SIG_BLOCK, &signals, nullptr);
}
