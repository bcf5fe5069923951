#pragma once

#include "UpdateEnding.h"
#include "UpdateProgress.h"
#include "UpdateSequence.h"

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <thread>

// One unit's update on a thread of its own, for the runs that have no window:
// `--update` and each unit of `--station`. The thread keeps the termination
// signals off itself and off the shell's waits, and holds the sleep inhibitor
// for as long as the sequence runs. When the sequence has ended, the owner is
// told once, on the worker's thread, through `whenEnded`; nothing needs to
// look whether it has.
class UnitUpdate final
{
public:
    UnitUpdate (UpdateSequence::Settings settings, UpdateSequence::Report report, UpdateSequence::Unit unit,
                std::function<void()> whenEnded);
    // Waits for the sequence, without a time limit: it is never cut short.
    ~UnitUpdate();
    UnitUpdate (const UnitUpdate&) = delete;
    UnitUpdate& operator= (const UnitUpdate&) = delete;

    // Where the update is; read from any thread, tracked before Start().
    const UpdateProgress& Progress() const { return progress; }

    void Start();

    // True once the sequence has ended; whenEnded has been called or is
    // being called.
    bool Ended() const { return ended.load(); }

    // Once Ended():
    UpdateEnding Ending() const { return ending; }
    std::optional<uint16_t> VersionAfter() const { return sequence.VersionAfter(); }
    std::optional<std::string> SerialReadLast() const { return sequence.SerialReadLast(); }

private:
    void Run();

    const UpdateSequence::Report report;
    UpdateProgress progress;
    UpdateSequence sequence;
    const UpdateSequence::Unit unit;
    const std::function<void()> whenEnded;
    UpdateEnding ending = UpdateEnding::NoVelmora; // the worker's until `ended`
    std::atomic<bool> ended{false};
    std::thread worker;
};
