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

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

namespace
{
// Most of a case that waits out a timeout is spent asleep, so more workers
// than cores keep the cores busy; on 2 cores this many was the fastest.
constexpr unsigned kDefaultWorkers = 6;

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
    SweepOptions options{.workers = kDefaultWorkers, .report = "sweep-report.txt"};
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
