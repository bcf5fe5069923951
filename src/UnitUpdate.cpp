/*
 * Runs one update sequence on a worker thread and publishes its result through an atomic flag
 * before calling the owner back.
 */
#include "UnitUpdate.h"

#include "SleepInhibitor.h"
#include "TerminationSignals.h"

#include <juce_core/juce_core.h>

// `report` is declared before `sequence`, so `r` is copied before it is moved from, whatever order
// this list has.
UnitUpdate::UnitUpdate (UpdateSequence::Settings settings, UpdateSequence::Report r, UpdateSequence::Unit u,
                        std::function<void()> onEnd)
    : report (r)
    , sequence (std::move (settings), std::move (r), progress)
    , unit (std::move (u))
    , whenEnded (std::move (onEnd))
{
}

UnitUpdate::~UnitUpdate()
{
    // Not joinable if Start() was never called. `whenEnded` must not destroy this object: the
    // worker would join itself.
    if (worker.joinable())
        worker.join();
}

void UnitUpdate::Start()
{
    worker = std::thread ([this] { Run(); });
}

void UnitUpdate::Run()
{
    BlockTerminationSignals();
    progress.Begin (juce::Time::getMillisecondCounter());
    {
        // Held until the sequence has ended, whichever way it ends.
        const SleepInhibitor awake (report.note);
        ending = sequence.Run (unit);
    }
    progress.End (ending == UpdateEnding::Updated ? UpdateProgress::Outcome::Succeeded
                                                  : UpdateProgress::Outcome::Failed);
    // Stored after `ending`, so a thread that sees true can read that plain field without a lock.
    ended = true;
    if (whenEnded)
        whenEnded();
}
