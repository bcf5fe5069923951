/*
 * Packs a worker's position in an update into one 64-bit atomic and turns what a reader takes from
 * it into a fraction for display. The worker calls Begin, then the phase, block and unit calls,
 * then End; after Begin, each rereads the word, changes its own fields and stores the whole again.
 * A display polls Read and passes the snapshot to Update, which ignores it unless its run number
 * is the one given to Restart.
 */
#include "UpdateProgress.h"

#include <algorithm>
#include <iterator>
#include <numeric>

namespace
{
constexpr int kBlocksShift = 32;
constexpr int kPhaseShift = 48;
constexpr int kUnitShift = 51;
constexpr int kOutcomeShift = 56;
constexpr int kRunShift = 58;
constexpr uint64_t kTwoBits = 0x3;
constexpr uint64_t kThreeBits = 0x7;
constexpr uint64_t kFiveBits = 0x1f;
constexpr uint64_t kHalfWord = 0xffff;
constexpr uint64_t kWord = 0xffffffff;
} // namespace

// Outcome and run go in unmasked: an outcome is at most 2, and NextRun keeps run below 64, so
// neither spills out of its bits.
uint64_t UpdateProgress::Pack (const Snapshot& s)
{
    return uint64_t (s.phaseStartMs) | uint64_t (s.blocks) << kBlocksShift |
           (uint64_t (s.phase) & kThreeBits) << kPhaseShift | (uint64_t (s.unit) & kFiveBits) << kUnitShift |
           uint64_t (s.outcome) << kOutcomeShift | uint64_t (s.run) << kRunShift;
}

UpdateProgress::Snapshot UpdateProgress::Unpack (uint64_t word)
{
    Snapshot s;
    s.phaseStartMs = static_cast<uint32_t> (word & kWord);
    s.blocks = static_cast<uint16_t> (word >> kBlocksShift & kHalfWord);
    s.phase = static_cast<Phase> (word >> kPhaseShift & kThreeBits);
    s.unit = static_cast<uint8_t> (word >> kUnitShift & kFiveBits);
    s.outcome = static_cast<Outcome> (word >> kOutcomeShift & kTwoBits);
    s.run = static_cast<uint8_t> (word >> kRunShift);
    return s;
}

void UpdateProgress::Store (const Snapshot& s) { packed.store (Pack (s), std::memory_order_release); }

UpdateProgress::Snapshot UpdateProgress::Read() const { return Unpack (packed.load (std::memory_order_acquire)); }

// Wraps from 63 to 0, to fit the six bits left at the top of the word. Ask before Begin, since
// afterwards it names the following run.
uint8_t UpdateProgress::NextRun() const { return static_cast<uint8_t> ((Read().run + 1) % kRuns); }

void UpdateProgress::Begin (uint32_t nowMs) { Store ({Phase::Starting, Outcome::Running, 0, nowMs, NextRun()}); }

void UpdateProgress::EnterPhase (Phase phase, uint32_t nowMs)
{
    auto s = Read();
    s.phase = phase;
    s.phaseStartMs = nowMs;
    Store (s);
}

void UpdateProgress::BlockAcknowledged()
{
    // Only the worker writes, so reading and storing again loses nothing.
    auto s = Read();
    // Stops at 65535; wrapping to 0 would make the download look barely begun.
    if (s.blocks < kHalfWord)
        ++s.blocks;
    Store (s);
}

void UpdateProgress::StartUnit (unsigned unit, uint32_t nowMs)
{
    auto s = Read();
    s.phase = Phase::Starting;
    s.phaseStartMs = nowMs;
    s.blocks = 0;
    // Clamped before packing, as the five-bit mask alone would turn unit 32 into unit 0.
    s.unit = static_cast<uint8_t> (std::min<unsigned> (unit, kLastUnit));
    Store (s);
}

void UpdateProgress::End (Outcome outcome)
{
    auto s = Read();
    s.outcome = outcome;
    Store (s);
}

// With 50 of 100 blocks acknowledged, the download gives (20.5 + 0.5 * 10) / 33, about 0.77. A
// phase that overruns its expected time holds at its end.
double UpdateProgress::FractionAt (const Snapshot& s, uint32_t nowMs, size_t totalRequests)
{
    constexpr auto kPhases = std::size (kExpectedSeconds);
    const auto index = std::min<size_t> (static_cast<size_t> (s.phase), kPhases - 1);
    const double total = std::accumulate (std::begin (kExpectedSeconds), std::end (kExpectedSeconds), 0.0);
    const double before = std::accumulate (kExpectedSeconds, kExpectedSeconds + index, 0.0);

    double share = 0.0;
    if (s.phase == Phase::Downloading)
        share = totalRequests > 0 ? double (s.blocks) / double (totalRequests) : 0.0;
    else // unsigned difference: right across the counter's wrap
        share = double (nowMs - s.phaseStartMs) / 1000.0 / kExpectedSeconds[index];
    return (before + std::clamp (share, 0.0, 1.0) * kExpectedSeconds[index]) / total;
}

void ProgressDisplay::Restart (uint8_t run, unsigned unitCount)
{
    fraction = 0.0;
    state = State::Running;
    expectedRun = run;
    // At least 1, because Update divides by it.
    units = std::max (1u, unitCount);
}

void ProgressDisplay::Update (const UpdateProgress::Snapshot& snapshot, uint32_t nowMs, size_t totalRequests)
{
    if (state != State::Running || snapshot.run != expectedRun)
        return;
    switch (snapshot.outcome)
    {
        case UpdateProgress::Outcome::Succeeded:
            fraction = 1.0;
            state = State::Succeeded;
            return;
        case UpdateProgress::Outcome::Failed:
            // Where it stopped, as last shown.
            state = State::Failed;
            return;
        case UpdateProgress::Outcome::Running: break;
    }
    // Each unit has its equal share of the strip, in turn.
    const double unitShare = (snapshot.unit + UpdateProgress::FractionAt (snapshot, nowMs, totalRequests)) / units;
    // Halfway through the second of three units gives (1 + 0.5) / 3 = 0.5. The larger value wins,
    // so a later snapshot that works out lower leaves the strip where it was.
    fraction = std::max (fraction, std::min (unitShare, 1.0));
}

// Truncates, so 0.999 shows as 99.
int ProgressDisplay::Percent() const { return static_cast<int> (fraction * 100.0); }
