#pragma once

// What the sweep's driver and its worker processes say to each other. The
// driver writes a case's index (into SweepCases()) as one line to a worker's
// standard input; the worker answers on its standard output with one record:
// a header line "INDEX VERDICT WALL_MS CPU_MS FAILURES_BYTES LOG_BYTES",
// then the failures and the log, byte for byte.

#include "RecoveryCase.h"

#include <cstddef>
#include <optional>
#include <string>

struct CaseRecord final
{
    std::size_t index = 0;
    CaseResult result;
};

std::string EncodeRecord (const CaseRecord& record);

// Takes one whole record off the front of `buffer`, if it holds one.
std::optional<CaseRecord> DecodeRecord (std::string& buffer);

// Runs the cases the driver sends until its standard input ends.
int RunWorker();
