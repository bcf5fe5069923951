#pragma once

#include "DfuDevice.h"
#include "FoundDevice.h"
#include "PlaceLock.h"
#include "UpdateEnding.h"
#include "UpdateProgress.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

// One Velmora's firmware update, from application mode through
// firmware-upgrade mode and back: it finds the unit, sends it into DFU mode,
// waits for its restart, downloads the image built into the app, sends it
// back, waits again and reads the version it came back with. Every line it
// says goes to its report; how far it has come, to its progress.
//
// It knows no window and no thread: whoever runs it (the window's
// UpdateThread, the command line, the station) runs it on a thread of its
// own and decides what follows its end. The unit's place lock is taken
// inside it, since what the sequence says when the place is held or cannot
// be locked is part of its lines; the sleep inhibitor is the runner's, which
// holds one across all the units of a run.
class UpdateSequence final
{
public:
    // Where its words go, from the thread that runs it.
    struct Report final
    {
        // A log message, usually one line; a failure leaves its line open.
        std::function<void (const std::string& message)> line;
        // One line beside the log (standard error), without its line feed.
        std::function<void (const std::string& text)> note;
    };

    // What to do with a unit whose place cannot be locked at all.
    enum class Unlocked
    {
        GoOnAndLog,  // a person is watching the log: it says so there, and on the note
        GoOnAndNote, // the note says so
        LeaveAlone,  // nobody watches: the unit is not touched
    };

    struct Settings final
    {
        uint16_t vendorId = 0;
        uint16_t productId = 0;
        Unlocked unlocked = Unlocked::GoOnAndLog;
        // The time the device is given to restart, in seconds.
        std::function<void (unsigned seconds)> waitForRestart;
    };

    // The unit to follow: every lookup takes only the device at `place`, the
    // place its lock covers, and the device found there must still carry
    // `serial` (none, for a unit that has none), or another unit took its
    // place and is left alone.
    struct Unit final
    {
        DevicePlace place;
        std::optional<std::string> serial;

        bool operator== (const Unit&) const = default;
    };

    UpdateSequence (Settings settings, Report report, UpdateProgress& progress);

    UpdateEnding Run (const Unit& unit);

    // After Run: the version the unit came back with, and the serial it
    // carried when last looked at, when they were read.
    std::optional<uint16_t> VersionAfter() const { return versionAfter; }
    std::optional<std::string> SerialReadLast() const { return serialReadLast; }

private:
    bool RunPhases();
    PlaceLock LockPlace();
    bool EnterDfuMode();
    bool SendIntoDfuMode();
    bool FlashInDfuMode();
    bool DownloadInDfuMode();
    bool ReportNewVersion();

    FoundDevice FindDevice() const;
    bool FailIfSwapped (const FoundDevice& device);
    bool FailIfStillIn (FoundDevice::Mode wrongMode, const FoundDevice& device, const char* line, UpdateEnding endsAs);
    bool Fail (UpdateEnding endsAs);
    void FailInApplicationMode (const FoundDevice& device, int claimResult);
    void FailInDfuMode (int claimResult);
    void Say (const std::string& message) { report.line (message); }

    const Settings settings;
    const Report report;
    UpdateProgress& progress;
    Unit unit;
    bool foundInDfuMode = false; // by this run's first lookup
    UpdateEnding ending = UpdateEnding::NoVelmora;
    std::optional<uint16_t> versionAfter;
    std::optional<std::string> serialReadLast;
};
