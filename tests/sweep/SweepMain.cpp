// The recoverability sweep: every fault the simulated Velmora can show, at
// every point where it can strike, each met by one update and followed by
// what a person does and a second press that must repair the device.
//
//   velmora_sweep [--sample] [--only TEXT] [--part K/N] [--workers N] [--report FILE] [--every-row] [--list]
//
// The cases run in worker processes of this same program (`--worker`), each
// under umockdev's preload, one case after another with a bus of its own.
#include "MockEnvironment.h"
#include "SweepDriver.h"
#include "SweepProtocol.h"
#include "TestSupport.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sched.h>
#include <string>

namespace
{
// Most of a case is spent waiting, on the simulated device or on a timeout,
// so more workers than cores keep the cores busy: three for each core this
// process may run on. Measured on the sample: 2 cores were busy with 6 (113 s;
// 3 took 254 s, 9 took 109 s); 11 loaded cores took 80 s with 6, 52 s with
// 12, 42 s with 18, where the longest cases (22 s of the device's own limits)
// and the other tests' share of the cores set the pace. Past twelve each
// worker (a bus, libusb and JUCE of its own; more under ASan) buys less.
constexpr unsigned kWorkersPerCore = 3;
constexpr unsigned kFewestWorkers = 6;
constexpr unsigned kMostWorkers = 12;

unsigned DefaultWorkers()
{
    cpu_set_t usable;
    CPU_ZERO (&usable);
    const int cores = sched_getaffinity (0, sizeof usable, &usable) == 0 ? CPU_COUNT (&usable) : 1;
    return std::clamp (kWorkersPerCore * static_cast<unsigned> (cores), kFewestWorkers, kMostWorkers);
}

int Usage (const char* program)
{
    std::cerr << "usage: " << program
              << " [--sample] [--only TEXT] [--part K/N] [--workers N] [--report FILE] [--every-row] [--list]\n";
    return EXIT_FAILURE;
}
} // namespace

int main (int argc, char** argv)
{
    if (argc == 2 && std::strcmp (argv[1], "--worker") == 0)
    {
        velmora::sim::EnsureUmockdevPreload (argc, argv);
        const PrivateTestEnvironment environment;
        return RunWorker();
    }
    SweepOptions options{.workers = DefaultWorkers(), .report = "sweep-report.txt"};
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--sample")
            options.sample = true;
        else if (arg == "--every-row")
            options.everyRow = true;
        else if (arg == "--list")
            options.list = true;
        else if (arg == "--only" && hasValue)
            options.only = argv[++i];
        else if (arg == "--workers" && hasValue)
            options.workers = static_cast<unsigned> (std::strtoul (argv[++i], nullptr, 10));
        else if (arg == "--part" && hasValue)
            std::sscanf (argv[++i], "%u/%u", &options.part, &options.parts);
        else if (arg == "--report" && hasValue)
            options.report = argv[++i];
        else
            return Usage (argv[0]);
    }
    if (options.workers == 0 || options.parts == 0 || options.part == 0 || options.part > options.parts)
        return Usage (argv[0]);
    return RunSweep (options);
}
