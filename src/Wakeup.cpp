#include "Wakeup.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace
{
// Without its descriptors (none left to the process), the wait still ends
// for a signal and for Wake(), only later: it looks this often.
constexpr long kFallbackTickMs = 100;
constexpr long kNsPerMs = 1000L * 1000;
} // namespace

Wakeup::Wakeup (const sigset_t& set)
    : signals (set)
{
    wakeFd = ::eventfd (0, EFD_CLOEXEC | EFD_NONBLOCK);
    signalFd = ::signalfd (-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
}

Wakeup::~Wakeup()
{
    if (wakeFd >= 0)
        ::close (wakeFd);
    if (signalFd >= 0)
        ::close (signalFd);
}

void Wakeup::Wake()
{
    if (wakeFd < 0)
        return;
    const uint64_t one = 1;
    // A counter already high enough to wake the waiter refuses more; that is all it needs.
    [[maybe_unused]] const auto written = ::write (wakeFd, &one, sizeof (one));
}

Wakeup::Woken Wakeup::Wait (int timeoutMs)
{
    if (wakeFd < 0 || signalFd < 0)
        return TakeWithoutDescriptors (timeoutMs);
    pollfd fds[] = {{signalFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    while (::poll (fds, 2, timeoutMs) < 0 && errno == EINTR)
    {
    }
    Woken woken;
    uint64_t count = 0;
    woken.woken = ::read (wakeFd, &count, sizeof (count)) == static_cast<ssize_t> (sizeof (count));
    signalfd_siginfo info{};
    if (::read (signalFd, &info, sizeof (info)) == static_cast<ssize_t> (sizeof (info)))
        woken.signal = static_cast<int> (info.ssi_signo);
    return woken;
}

Wakeup::Woken Wakeup::TakeWithoutDescriptors (int timeoutMs)
{
    const long tickMs = timeoutMs >= 0 && timeoutMs < kFallbackTickMs ? timeoutMs : kFallbackTickMs;
    const timespec tick{0, tickMs * kNsPerMs};
    Woken woken;
    woken.signal = std::max (0, ::sigtimedwait (&signals, nullptr, &tick));
    // Nothing records a Wake() here: the caller looks at what it waits for after every wait.
    woken.woken = true;
    return woken;
}
