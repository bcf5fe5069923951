#pragma once

#include <csignal>

// What a command-line thread waits on while others work: a termination
// signal, or a word from another thread (a worker whose run has ended, the
// bus follower). Nothing is polled: the wait sleeps in poll() until one of
// them comes, or until the caller's own deadline.
//
// The signals must be blocked in every thread before any is made, so that
// only this wait takes them.
class Wakeup final
{
public:
    explicit Wakeup (const sigset_t& signals);
    ~Wakeup();
    Wakeup (const Wakeup&) = delete;
    Wakeup& operator= (const Wakeup&) = delete;

    // Any thread, any number of times: the next Wait() returns at once.
    void Wake();

    struct Woken final
    {
        int signal = 0;     // the signal taken, 0 for none
        bool woken = false; // Wake() was called since the last wait
    };

    // Until a signal of the set is taken, Wake() has been called since the
    // last wait, or `timeoutMs` have passed (-1: no limit).
    Woken Wait (int timeoutMs);

private:
    Woken TakeWithoutDescriptors (int timeoutMs);

    sigset_t signals;
    int wakeFd = -1;   // an eventfd
    int signalFd = -1; // a signalfd for `signals`
};
