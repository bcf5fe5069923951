#pragma once

#include "DfuDevice.h"
#include "UpdateEnding.h"
#include "UpdateProgress.h"
#include "UpdateSequence.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// The window's firmware-update worker and its log channel. run() updates
// the units it was given, one after another, each through an UpdateSequence;
// every line it reports goes through LogMessage, which echoes it to standard
// output at once and hands it to the message thread, which appends it to the
// log view. When the run has ended and its last lines are in the view, the
// owner is told once, on the message thread; what follows (a dialog, a quit)
// is the owner's.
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

        // Standard output, as the window's run has it.
        static Echo StandardOutput();
    };

    // `logView` is never null, and outlives the worker.
    UpdateThread (uint16_t vendorId, uint16_t productId, juce::TextEditor* logView, Echo echo = Echo::StandardOutput());
    // Waits, without a time limit, for a running update to reach its end.
    ~UpdateThread() override;

    void run() override;
    void handleAsyncUpdate() override;

    // Callable from any thread; never waits for the message thread.
    void LogMessage (std::string message);

    // Where the running (or last) update is; read from any thread.
    const UpdateProgress& Progress() const { return progress; }

    // A unit to update, where it is plugged in and the serial it carries.
    using Unit = UpdateSequence::Unit;
    // Before the worker starts: the units of the next update, one after
    // another, each followed by its place: every lookup takes only the device
    // plugged in there, never another unit with the same IDs, and a unit
    // found there with another serial is left alone and fails. With more
    // than one, each unit's lines come after a line naming it, and a last
    // line says how many were updated. A run with no unit updates nothing.
    // `first`, when given, runs on the worker before anything is sent: it
    // waits there for whatever else still has the units open.
    void FollowUnits (std::vector<Unit> next, std::function<void()> first = {})
    {
        units = std::move (next);
        beforeFirstUnit = std::move (first);
    }

    // Told on the message thread, once per run, with how it ended.
    using WhenEnded = std::function<void (UpdateEnding ending)>;

    // Starts the worker on the units followed. `whenEnded` is called once
    // the sequence has ended and every line it logged is in the view.
    void StartUpdate (WhenEnded whenEnded = {});
    // The person asked to quit: the unit under way is finished, and no
    // other is started.
    void FinishUnitUnderWayOnly() { unitsWanted = false; }

    // The window's display is gone (message thread, the loop no longer
    // running): the lines the view has not shown yet, and every line logged
    // from here on, go to `write` instead, in order, on the thread that logs
    // them; the sequence runs to its end, and no end is told.
    void LogWithoutView (std::function<void (const std::string& text)> write);

    // How the last update ended; read once the worker has ended.
    UpdateEnding Ending() const { return ending.load(); }

private:
    // Tells the owner of the run's end, behind the run's last lines.
    class EndNotice final : public juce::AsyncUpdater
    {
    public:
        explicit EndNotice (UpdateThread& owner)
            : owner (owner)
        {
        }
        void handleAsyncUpdate() override { owner.TellEnded(); }

    private:
        UpdateThread& owner;
    };

    bool UpdateOne (const Unit& unit);
    bool UpdateEach();
    std::string UnitHeading (const Unit& unit, size_t number) const;
    void ShowQueuedLines();
    void TellEnded();

    std::mutex queueMutex;
    std::deque<std::string> messageQueue;
    juce::TextEditor* logView;
    UpdateProgress progress;
    UpdateSequence sequence;
    std::vector<Unit> units;                                   // written before the worker starts
    std::function<void()> beforeFirstUnit;                     // so is this
    std::atomic<bool> lineOpen{false};                         // the last line logged has no line feed yet
    std::atomic<UpdateEnding> ending{UpdateEnding::NoVelmora}; // until an update has run
    std::atomic<bool> unitsWanted{true};
    std::function<void (const std::string&)> withoutView; // under queueMutex; set once the display is gone
    Echo echo;
    WhenEnded whenEnded; // written before the worker starts; message thread
    EndNotice endNotice{*this};

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (UpdateThread)
};
