// The wait the command line and the station sleep in: a word from another
// thread or a termination signal ends it, neither is lost when it comes
// before the wait, and neither is taken twice.

#include "Wakeup.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <thread>
#include <unistd.h>

namespace
{
constexpr auto kLater = std::chrono::milliseconds (50);

sigset_t BlockedUsr1()
{
    sigset_t set;
    sigemptyset (&set);
    sigaddset (&set, SIGUSR1);
    pthread_sigmask (SIG_BLOCK, &set, nullptr);
    return set;
}
} // namespace

TEST (WakeupTest, AWordEndsTheWaitWhetherItCameBeforeOrDuringItAndIsHeardOnce)
{
    Wakeup wakeup (BlockedUsr1());
    // Before the wait: two words are heard by the one wait that follows.
    wakeup.Wake();
    wakeup.Wake();
    auto woken = wakeup.Wait (-1);
    EXPECT_TRUE (woken.woken);
    EXPECT_EQ (woken.signal, 0);
    EXPECT_FALSE (wakeup.Wait (0).woken) << "heard twice";

    // During it, from another thread.
    std::thread other (
        [&]
        {
            std::this_thread::sleep_for (kLater);
            wakeup.Wake();
        });
    woken = wakeup.Wait (-1);
    other.join();
    EXPECT_TRUE (woken.woken);
    EXPECT_EQ (woken.signal, 0);
}

TEST (WakeupTest, ASignalEndsTheWaitWhetherItCameBeforeOrDuringItAndIsTakenOnce)
{
    Wakeup wakeup (BlockedUsr1());
    // Before the wait: pending, and taken by it.
    ASSERT_EQ (::kill (::getpid(), SIGUSR1), 0);
    EXPECT_EQ (wakeup.Wait (-1).signal, SIGUSR1);
    EXPECT_EQ (wakeup.Wait (0).signal, 0) << "taken twice";

    // During it, to the process as a terminal's Ctrl-C sends it.
    std::thread other (
        []
        {
            std::this_thread::sleep_for (kLater);
            ::kill (::getpid(), SIGUSR1);
        });
    const auto woken = wakeup.Wait (-1);
    other.join();
    EXPECT_EQ (woken.signal, SIGUSR1);
    EXPECT_FALSE (woken.woken);
}
