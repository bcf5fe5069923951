// The restart wait always gives the device its time: the shell's `sleep`
// when it says it slept, the app's own wait to the same deadline when the
// shell cannot run it or the `sleep` fails or is killed, and a wait that
// signals handled on the way do not cut short. The shell starts as any
// program expects to, with SIGPIPE's default action, which the app itself
// does without.
#include "RestartWait.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <optional>
#include <pthread.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>

namespace
{
using Clock = std::chrono::steady_clock;

constexpr unsigned kWaitSeconds = 1;
constexpr auto kSignalEvery = std::chrono::milliseconds (50);

// PATH holds only a folder of the test's making, with or without a `sleep`.
class OnlyOnPath final
{
public:
    explicit OnlyOnPath (const juce::File& folder)
        : previous (std::getenv ("PATH") != nullptr ? std::getenv ("PATH") : "")
    {
        ::setenv ("PATH", folder.getFullPathName().toRawUTF8(), 1);
    }
    ~OnlyOnPath() { ::setenv ("PATH", previous.c_str(), 1); }
    OnlyOnPath (const OnlyOnPath&) = delete;
    OnlyOnPath& operator= (const OnlyOnPath&) = delete;

private:
    std::string previous;
};

// Interrupts the thread that made it, over and over, with a signal whose
// handler does nothing: each one ends a sleep that does not look again.
class SignalStorm final
{
public:
    SignalStorm()
    {
        struct sigaction action
        {
        };
        action.sa_handler = [] (int) {};
        ::sigemptyset (&action.sa_mask);
        action.sa_flags = 0; // no SA_RESTART
        ::sigaction (SIGUSR1, &action, &previous);
        sender = std::thread (
            [this, target = ::pthread_self()]
            {
                while (!stop)
                {
                    std::this_thread::sleep_for (kSignalEvery);
                    ::pthread_kill (target, SIGUSR1);
                }
            });
    }
    ~SignalStorm()
    {
        stop = true;
        sender.join();
        ::sigaction (SIGUSR1, &previous, nullptr);
    }
    SignalStorm (const SignalStorm&) = delete;
    SignalStorm& operator= (const SignalStorm&) = delete;

private:
    struct sigaction previous
    {
    };
    std::atomic<bool> stop{false};
    std::thread sender;
};

bool WriteSleep (const juce::File& folder, const char* script, int mode)
{
    const auto sleep = folder.getChildFile ("sleep");
    return sleep.replaceWithText (script, false, false, "\n") &&
           ::chmod (sleep.getFullPathName().toRawUTF8(), mode) == 0;
}
} // namespace

TEST (RestartWaitTest, WaitsItselfWhenTheShellCannotRunSleep)
{
    const auto folder = juce::File::createTempFile ("restart-wait");
    const struct
    {
        const char* path;
        std::function<bool()> make;
        bool storm;
        bool appWaits; // false: the shell's `sleep` answered
    } cases[] = {
        {"no sleep on PATH", [] { return true; }, false, true},
        {"no sleep, signals all through the wait", [] { return true; }, true, true},
        {"a sleep that may not be run", [&] { return WriteSleep (folder, "#!/bin/sh\nexit 0\n", 0600); }, false, true},
        // Whoever kills it, or whatever it fails of, the device has not had its time.
        {"a sleep killed by a signal", [&] { return WriteSleep (folder, "#!/bin/sh\nkill -KILL $$\n", 0700); }, false,
         true},
        {"a sleep killed part way through",
         [&] { return WriteSleep (folder, "#!/bin/sh\n/bin/sleep 0.3\nkill -TERM $$\n", 0700); }, false, true},
        {"a sleep that fails", [&] { return WriteSleep (folder, "#!/bin/sh\nexit 1\n", 0700); }, false, true},
        // As the simulator's fast sleep does: it answers at once.
        {"a sleep that answers at once", [&] { return WriteSleep (folder, "#!/bin/sh\nexit 0\n", 0700); }, false,
         false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.path);
        folder.deleteRecursively();
        ASSERT_TRUE (folder.createDirectory() && c.make());
        const OnlyOnPath path (folder);
        std::optional<SignalStorm> storm;
        if (c.storm)
            storm.emplace();
        const auto began = Clock::now();
        WaitForRestart (kWaitSeconds);
        const auto waited = std::chrono::duration<double> (Clock::now() - began).count();
        storm.reset();
        if (c.appWaits)
        {
            EXPECT_GE (waited, kWaitSeconds) << "the device was not given its time";
            EXPECT_LT (waited, 2 * kWaitSeconds) << "the device was given its time twice";
        }
        else
            EXPECT_LT (waited, kWaitSeconds) << "the app waited although the shell's sleep had answered";
    }
    folder.deleteRecursively();
}

TEST (RestartWaitTest, TheShellHasTheDefaultActionForBrokenPipes)
{
    const auto folder = juce::File::createTempFile ("restart-wait");
    const auto seen = folder.getChildFile ("ignored");
    // The signals a process ignores, in /proc's hexadecimal mask.
    const auto script =
        "#!/bin/sh\n/bin/grep '^SigIgn:' /proc/$$/status >'" + seen.getFullPathName().toStdString() + "'\n";
    ASSERT_TRUE (folder.createDirectory() && WriteSleep (folder, script.c_str(), 0700));
    // As the app has it from the start of main.
    const auto previous = std::signal (SIGPIPE, SIG_IGN);
    {
        const OnlyOnPath path (folder);
        WaitForRestart (kWaitSeconds);
    }
    std::signal (SIGPIPE, previous);
    std::istringstream line (seen.loadFileAsString().fromFirstOccurrenceOf (":", false, false).trim().toStdString());
    unsigned long long ignored = 0;
    ASSERT_TRUE (line >> std::hex >> ignored) << "the sleep left no mask: " << seen.loadFileAsString();
    EXPECT_EQ (ignored & (1ULL << (SIGPIPE - 1)), 0U) << "the sleep was started with SIGPIPE ignored";
    folder.deleteRecursively();
}
