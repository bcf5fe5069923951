#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

// How far an update has come. The worker publishes where it is (phase, when
// the phase began, blocks acknowledged) in one lock-free word; the window
// reads it whenever it likes and turns it into one value from 0 to 1,
// weighted by the time each phase is expected to take.
class UpdateProgress final
{
public:
    enum class Phase : uint8_t
    {
        Starting,      // finding the device, switching it into DFU mode
        WaitingForDfu, // the 20 s the device has to restart
        Downloading,   // by blocks acknowledged
        WaitingForApp, // the 2 s after the switch back
        Verifying,     // finding it again and reading its version
    };

    enum class Outcome : uint8_t
    {
        Running,
        Succeeded,
        Failed,
    };

    struct Snapshot final
    {
        Phase phase = Phase::Starting;
        Outcome outcome = Outcome::Running;
        uint16_t blocks = 0;
        uint32_t phaseStartMs = 0; // juce::Time::getMillisecondCounter()'s clock
        uint8_t run = 0;           // counts Begin()s, modulo kRuns
        uint8_t unit = 0;          // of an update of several units, the one under way, from 0
    };

    static constexpr uint8_t kRuns = 64;
    // Units past the last one it can tell apart share its place in the run.
    static constexpr uint8_t kLastUnit = 31;

    // Worker side; never waits.
    void Begin (uint32_t nowMs);
    void EnterPhase (Phase phase, uint32_t nowMs);
    void BlockAcknowledged();
    // The next unit of an update of several begins: from its first phase.
    void StartUnit (unsigned unit, uint32_t nowMs);
    void End (Outcome outcome);

    Snapshot Read() const;
    // The run number the next Begin() will publish.
    uint8_t NextRun() const;

    // Expected seconds of each phase: the two waits as the device is given
    // them, the download as a Velmora writing its flash takes it.
    static constexpr double kExpectedSeconds[] = {0.5, 20.0, 10.0, 2.0, 0.5};

    // The value a snapshot stands for at `nowMs`: the phases before it in
    // full, and its own share by elapsed time (or, for the download, by the
    // share of `totalRequests` acknowledged), never past its end.
    static double FractionAt (const Snapshot& snapshot, uint32_t nowMs, size_t totalRequests);

private:
    static uint64_t Pack (const Snapshot&);
    static Snapshot Unpack (uint64_t);
    void Store (const Snapshot&);

    std::atomic<uint64_t> packed{0};
};

// What the button strip shows, from the snapshots it reads: it never goes
// backwards, stays where a failure stopped it, and starts again from 0 at
// the next press.
class ProgressDisplay final
{
public:
    enum class State
    {
        Idle,
        Running,
        Succeeded,
        Failed,
    };

    // A press: back to 0, following the run the worker is about to begin
    // over `units` units, one after another; snapshots of earlier runs are
    // passed over.
    void Restart (uint8_t run, unsigned units = 1);
    void Update (const UpdateProgress::Snapshot& snapshot, uint32_t nowMs, size_t totalRequests);

    double Fraction() const { return fraction; }
    State GetState() const { return state; }
    int Percent() const;

private:
    double fraction = 0.0;
    State state = State::Idle;
    uint8_t expectedRun = 0;
    unsigned units = 1;
};
