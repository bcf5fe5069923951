#include "UpdateThread.h"

#include "OrvelleDevices.h"
#include "RestartWait.h"
#include "SleepInhibitor.h"
#include "StandardStreams.h"
#include "TerminationSignals.h"

#include <iostream>

namespace
{
uint32_t Now() { return juce::Time::getMillisecondCounter(); }
} // namespace

UpdateThread::Echo UpdateThread::Echo::StandardOutput()
{
    // Each line leaves as it is logged, where a failed write is seen; one
    // that fails changes nothing in the update.
    return {[] (const std::string& message) { StandardStreams::Write (std::cout, "UpdateThread :" + message); },
            [] (const std::string& text) { StandardStreams::Write (std::cout, text); },
            SleepInhibitor::NoteOnStandardError};
}

UpdateThread::UpdateThread (uint16_t vendor, uint16_t product, juce::TextEditor* view, Echo echoTo)
    : juce::Thread ("Firmware update thread")
    , logView (view)
    , sequence ({vendor, product, UpdateSequence::Unlocked::GoOnAndLog, WaitForRestart},
                {[this] (const std::string& message) { LogMessage (message); },
                 [this] (const std::string& text) { echo.note (text); }},
                progress)
    , echo (std::move (echoTo))
{
    jassert (logView != nullptr);
    // Deliberate: the worker's two lifetime lines on standard output frame
    // every update's lines there; readers of that output rely on them.
    echo.lifetime ("UpdateThread constructor\n");
}

UpdateThread::~UpdateThread()
{
    echo.lifetime ("UpdateThread destructor\n");
    stopThread (-1);
    endNotice.cancelPendingUpdate();
    // Lines the worker logged since the last delivery still belong in the
    // view, and with it in the support log, even once quitting has begun and
    // no delivery comes any more.
    cancelPendingUpdate();
    if (juce::MessageManager::getInstance()->isThisTheMessageThread())
        ShowQueuedLines();
}

void UpdateThread::StartUpdate (WhenEnded told)
{
    whenEnded = std::move (told);
    unitsWanted = true;
    startThread();
}

void UpdateThread::LogMessage (std::string message)
{
    echo.line (message);
    if (!message.empty())
        lineOpen = message.back() != '\n';
    {
        const std::lock_guard<std::mutex> lock (queueMutex);
        if (withoutView)
        {
            withoutView (message);
            return;
        }
        messageQueue.push_back (message);
    }
    triggerAsyncUpdate();
}

void UpdateThread::LogWithoutView (std::function<void (const std::string& text)> write)
{
    endNotice.cancelPendingUpdate();
    // Under the lock, so that no line the worker logs meanwhile can pass
    // those still queued.
    const std::lock_guard<std::mutex> lock (queueMutex);
    for (const auto& message : messageQueue)
        write (message);
    messageQueue.clear();
    withoutView = std::move (write);
}

// Only the message loop delivers it, on the message thread: nothing in the
// app calls it, nor handleUpdateNowIfNeeded().
void UpdateThread::handleAsyncUpdate() { ShowQueuedLines(); }

void UpdateThread::ShowQueuedLines()
{
    // Take what is queued and show it with one insert, outside the lock: the
    // worker never waits while the view lays its text out, and a burst costs
    // one layout rather than one per line. Only this thread drains, so the
    // order of the lines is kept.
    std::deque<std::string> drained;
    {
        const std::lock_guard<std::mutex> lock (queueMutex);
        drained.swap (messageQueue);
    }
    std::string text;
    for (const auto& message : drained)
        text += message;
    if (text.empty())
        return;
    logView->moveCaretToEnd();
    logView->insertTextAtCaret (juce::String::fromUTF8 (text.data(), static_cast<int> (text.size())));
}

void UpdateThread::TellEnded()
{
    {
        const std::lock_guard<std::mutex> lock (queueMutex);
        if (withoutView)
            return;
    }
    // The run's last lines first, should their own delivery still be on its way.
    ShowQueuedLines();
    if (whenEnded)
        whenEnded (ending.load());
}

void UpdateThread::run()
{
    BlockTerminationSignals();
    if (beforeFirstUnit)
        beforeFirstUnit();
    progress.Begin (Now());
    bool updated = false;
    {
        // Held until the sequence has ended, whichever way it ends, across
        // every unit of the run.
        const SleepInhibitor awake (echo.note);
        jassert (!units.empty());
        updated = units.size() > 1 ? UpdateEach() : !units.empty() && UpdateOne (units.front());
    }
    if (updated)
        ending = UpdateEnding::Updated;
    progress.End (updated ? UpdateProgress::Outcome::Succeeded : UpdateProgress::Outcome::Failed);
    // Posted after the last line's delivery, so it comes behind it.
    endNotice.triggerAsyncUpdate();
}

bool UpdateThread::UpdateOne (const Unit& unit)
{
    const auto endedAs = sequence.Run (unit);
    if (endedAs != UpdateEnding::Updated)
        ending = endedAs;
    return endedAs == UpdateEnding::Updated;
}

bool UpdateThread::UpdateEach()
{
    size_t updatedUnits = 0, unitsTried = 0;
    std::optional<UpdateEnding> firstFailure;
    for (const auto& unit : units)
    {
        // A person who asked to quit has the unit under way finished, and no other started.
        if (unitsTried > 0 && !unitsWanted)
            break;
        progress.StartUnit (static_cast<unsigned> (unitsTried), Now());
        LogMessage ((lineOpen ? "\n" : "") + UnitHeading (unit, ++unitsTried));
        if (UpdateOne (unit))
            ++updatedUnits;
        else if (!firstFailure)
            firstFailure = ending.load();
    }
    LogMessage ((lineOpen ? "\n" : "") + std::string ("Updated ") + std::to_string (updatedUnits) + " of " +
                std::to_string (units.size()) + " Velmoras.\n");
    if (firstFailure)
        ending = *firstFailure;
    return updatedUnits == units.size();
}

std::string UpdateThread::UnitHeading (const Unit& unit, size_t number) const
{
    return "Velmora " + std::to_string (number) + " of " + std::to_string (units.size()) + ": " +
           SerialName (unit.serial) + " at " + unit.place.Describe() + "\n";
}
