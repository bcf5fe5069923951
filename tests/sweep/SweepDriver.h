#pragma once

#include <string>

struct SweepOptions final
{
    bool sample = false;   // the sample `make check` runs, rather than every case
    std::string only = {}; // when set, only the cases whose names hold it
    // Part `part` of `parts`: every parts-th strike of each kind, so that a
    // sweep too long for one sitting can be run in several.
    unsigned part = 1, parts = 1;
    unsigned workers = 0;
    std::string report;    // where the failing rows go
    bool list = false;     // names the chosen cases instead of running them
    bool everyRow = false; // the report holds the rows that held too, with their logs
};

// Runs the chosen cases on `workers` worker processes of this program and
// writes the report; returns the exit status: 0 when every case held.
int RunSweep (const SweepOptions& options);
