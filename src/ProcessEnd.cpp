#include "ProcessEnd.h"

#include <atomic>
#include <cstdio>
#include <iostream>
#include <unistd.h>

namespace
{
std::atomic<bool> threadLeftRunning{false};
} // namespace

void ProcessEnd::ThreadLeftRunning() { threadLeftRunning = true; }

int ProcessEnd::Finish (int status)
{
    if (threadLeftRunning)
        Now (status);
    return status;
}

void ProcessEnd::Now (int status)
{
    std::cout.flush();
    std::cerr.flush();
    std::fflush (nullptr);
    ::_exit (status);
}
