#pragma once

// One case of the sweep, in this process: a bus with one Velmora that has the
// case's fault, an update that meets it, what the person does, and a second
// update with a fresh worker on the same bus that must repair the device.
// The process must run under umockdev's preload with JUCE initialised, and
// must hold a LibusbWarnings for its whole life.

#include "FaultKinds.h"

#include <chrono>
#include <string>

enum class Verdict
{
    Held,                    // the second press repaired what the fault left
    Failed,                  // a check did not hold
    UnrecoverableAsExpected, // the fault's row says why no press can repair it, and none did
};

struct CaseResult final
{
    Verdict verdict = Verdict::Failed;
    std::string failures; // one line for each check that did not hold
    std::string log;      // both updates' standard output, and what happened between them
    std::chrono::milliseconds wall{0};
    std::chrono::milliseconds cpu{0}; // of the whole process while the case ran
};

CaseResult RunCase (const SweepCase& sweepCase);
