#pragma once

#include "FoundDevice.h"
#include "PlaceLock.h"
#include "UpdateEnding.h"
#include "UpdateProgress.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// The firmware-update worker and its log channel. run() drives the Velmora
// from application mode through firmware-upgrade mode and back; every line it
// reports goes through LogMessage, which echoes it to standard output at once
// and hands it to the message thread, which appends it to the log view.
class UpdateThread final : public juce::Thread, public juce::AsyncUpdater
{
public:
    // Where the worker's lines are echoed, and its two lifetime lines
    // ("UpdateThread constructor" and "... destructor") written. Called on
    // whichever thread logs, the worker's and the owner's.
    struct Echo final
    {
        std::function<void (const std::string& message)> line;
        std::function<void (const std::string& text)> lifetime;
        // What is said beside the lines: the machine may sleep, the unit's
        // place could not be locked. One line, without its line feed.
        std::function<void (const std::string& text)> note;

        // Standard output, as the window's run and --update have it.
        static Echo StandardOutput();
    };

    // With no log view there is no window: the lines go to the echo only,
    // and no dialog is shown.
    UpdateThread (uint16_t vendorId, uint16_t productId, juce::TextEditor* logView, Echo echo = Echo::StandardOutput());
    // Waits, without a time limit, for a running update to reach its end.
    ~UpdateThread() override;

    void run() override;
    void handleAsyncUpdate() override;

    // Callable from any thread; never waits for the message thread.
    void LogMessage (std::string message);

    // Where the running (or last) update is; read from any thread.
    const UpdateProgress& Progress() const { return progress; }

    // Before the worker starts: every lookup of the update takes only the
    // device plugged in there, never another unit with the same IDs.
    void FollowDeviceAt (const DevicePlace& where) { FollowUnits ({{where, std::nullopt}}); }

    // A unit to update, where it is plugged in and the serial it carries.
    struct Unit final
    {
        DevicePlace place;
        std::optional<std::string> serial;
    };
    // Before the worker starts: the units of the next update, one after
    // another, each followed by its place. With more than one, each unit's
    // lines come after a line naming it, and a last line says how many were
    // updated; a unit found at a followed place with another serial fails.
    void FollowUnits (std::vector<Unit> next)
    {
        units = std::move (next);
        place = units.size() == 1 ? std::optional<DevicePlace> (units.front().place) : std::nullopt;
        expectedSerial.reset();
    }

    // Before the worker starts: one unit, which must still carry its serial
    // each time it is found again; its run fails if another unit took its
    // place. SerialReadLast() says what it carried at the end.
    void FollowUnitBySerial (Unit unit)
    {
        FollowUnits ({unit});
        expectedSerial = unit.serial;
    }

    // Starts the worker. From here until the sequence has ended, before any
    // completion dialog, SequenceRunning() is true.
    void StartUpdate();
    bool SequenceRunning() const { return sequenceRunning.load(); }
    // The person asked to quit: the sequence runs to its end, and no
    // completion dialog follows it. Either the worker sees this before it
    // would show the dialog, or the caller sees the sequence has ended.
    void SkipCompletionDialog() { completionDialogWanted = false; }
    // Before the worker starts: a unit whose place cannot be locked at all is
    // left alone, as a run that nobody watches must leave it (the window and
    // --update go on, saying so).
    void RefuseUnitsWithoutLock() { lockRequired = true; }

    // The window's display is gone (message thread, the loop no longer
    // running): the lines the view has not shown yet, and every line logged
    // from here on, go to `write` instead, in order, on the thread that logs
    // them; the sequence runs to its end and no completion dialog is shown.
    void LogWithoutView (std::function<void (const std::string& text)> write);

    // How the last update ended; read once the worker has ended.
    UpdateEnding Ending() const { return ending.load(); }
    // Once the worker has ended: the version the unit came back with, and
    // the serial it carried then, when they were read.
    std::optional<uint16_t> VersionAfter() const { return versionAfter; }
    std::optional<std::string> SerialReadLast() const { return serialReadLast; }

private:
    // The three phases. Each looks the device up afresh and lets it go
    // before the wait that follows, in which the device re-enumerates.
    bool UpdateOne();
    bool UpdateEach();
    std::string UnitHeading (const Unit& unit, size_t number) const;
    std::optional<PlaceLock> LockPlace();
    bool MayUpdateWith (const std::optional<PlaceLock>& lock) const;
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
    void ShowCompletionDialog();
    void ShowQueuedLines();

    std::mutex queueMutex;
    std::deque<std::string> messageQueue;
    juce::TextEditor* logView;
    uint16_t vendorId;
    uint16_t productId;
    UpdateProgress progress;
    bool foundInDfuMode = false;                               // by this run's first lookup; the worker's own
    std::vector<Unit> units;                                   // written before the worker starts
    std::optional<DevicePlace> place;                          // the unit under way
    std::optional<std::string> expectedSerial;                 // its serial, when several are updated
    std::atomic<bool> lineOpen{false};                         // the last line logged has no line feed yet
    std::atomic<UpdateEnding> ending{UpdateEnding::NoVelmora}; // until an update has run
    std::atomic<bool> sequenceRunning{false};
    std::atomic<bool> completionDialogWanted{true};
    bool lockRequired = false;                            // written before the worker starts
    std::function<void (const std::string&)> withoutView; // under queueMutex; set once the display is gone
    std::atomic<bool> viewGone{false};
    Echo echo;
    std::optional<uint16_t> versionAfter;      // the worker's until it has ended
    std::optional<std::string> serialReadLast; // likewise

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (UpdateThread)
};
