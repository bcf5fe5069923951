#pragma once

#include <csignal>
#include <optional>

// `VelmoraUpdater --station`: updates every Velmora on the bus and each one
// plugged in later, as it arrives, each on a worker of its own, so that the
// units' restart waits overlap. Each unit is followed by its place and its
// serial, as --update --serial follows one.
//
// Once per plug-in: a unit is taken when it arrives at a place, and its own
// restarts during its run belong to that run. Once its run has ended, the
// unit at that place is the same one until the place has been seen empty for
// at least kReplugAbsenceMs: only then is a Velmora there a new plug-in. So a
// failed unit is taken again only after it has been unplugged and plugged in
// again, never in a loop.
//
// Standard error says what happens to each unit, each line behind its serial
// (or its place when it has none); standard output has one tab-separated
// result line per unit that ended: serial, place, version before, version
// after, ending, seconds. It runs until SIGINT, SIGTERM or SIGHUP (the runs
// under way finish, none starts) or until `count` units have ended.
struct StationOptions final
{
    bool force = false;            // flash units that already run the image's version
    std::optional<unsigned> count; // end once this many units have ended
    bool json = false;             // the result lines as JSON Lines (JsonReport.h)
};

// Brings libusb up and down itself. `termination` is blocked in every thread
// and taken here. Returns the exit status.
int RunStation (const StationOptions& options, const sigset_t& termination);
