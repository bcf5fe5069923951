#include "RestartWait.h"

#include <cerrno>
#include <ctime>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
// True when the shell's `sleep` said it slept: it ran and exited 0. A shell
// that could not run it, a `sleep` that failed or was killed by a signal,
// and an end nobody could collect (SIGCHLD ignored) say nothing of how long
// the device has had.
bool ShellSlept (const std::string& command)
{
    char* const argv[] = {const_cast<char*> ("sh"), const_cast<char*> ("-c"), const_cast<char*> (command.c_str()),
                          nullptr};
    pid_t shell = 0;
    if (::posix_spawn (&shell, "/bin/sh", nullptr, nullptr, argv, environ) != 0)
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
