#include "RestartWait.h"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
// The app ignores SIGPIPE for its own writes; the shell and what it runs
// get the default back, as every program expects to start with it. The
// termination signals stay blocked, as the caller has them.
class ShellAttributes final
{
public:
    ShellAttributes()
    {
        made = ::posix_spawnattr_init (&attributes) == 0;
        sigset_t defaults;
        sigemptyset (&defaults);
        sigaddset (&defaults, SIGPIPE);
        if (made && ::posix_spawnattr_setsigdefault (&attributes, &defaults) == 0)
            ::posix_spawnattr_setflags (&attributes, POSIX_SPAWN_SETSIGDEF);
    }
    ~ShellAttributes()
    {
        if (made)
            ::posix_spawnattr_destroy (&attributes);
    }
    ShellAttributes (const ShellAttributes&) = delete;
    ShellAttributes& operator= (const ShellAttributes&) = delete;

    const posix_spawnattr_t* Get() const { return made ? &attributes : nullptr; }

private:
    posix_spawnattr_t attributes{};
    bool made = false;
};

// True when the shell's `sleep` said it slept: it ran and exited 0. A shell
// that could not run it, a `sleep` that failed or was killed by a signal,
// and an end nobody could collect (SIGCHLD ignored) say nothing of how long
// the device has had.
bool ShellSlept (const std::string& command)
{
    char* const argv[] = {const_cast<char*> ("sh"), const_cast<char*> ("-c"), const_cast<char*> (command.c_str()),
                          nullptr};
    const ShellAttributes attributes;
    pid_t shell = 0;
    if (::posix_spawn (&shell, "/bin/sh", nullptr, attributes.Get(), argv, environ) != 0)
        return false;
    int status = 0;
    int waited = 0;
    while ((waited = ::waitpid (shell, &status, 0)) < 0 && errno == EINTR)
    {
    }
    return waited == shell && WIFEXITED (status) && WEXITSTATUS (status) == 0;
}

timespec Now()
{
    timespec now{};
    ::clock_gettime (CLOCK_MONOTONIC, &now);
    return now;
}

// To the deadline, however many signals are handled on the way.
void SleepUntil (const timespec& deadline)
{
    while (::clock_nanosleep (CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR)
    {
    }
}
} // namespace

void WaitForRestart (unsigned seconds)
{
    // The device's time runs from here, whatever the shell made of it.
    auto deadline = Now();
    deadline.tv_sec += static_cast<time_t> (seconds);
    // However the shell ended, the deadline is kept: past it already, this
    // returns at once.
    if (!ShellSlept ("sleep " + std::to_string (seconds)))
        SleepUntil (deadline);
}
