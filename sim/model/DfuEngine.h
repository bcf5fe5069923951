#pragma once

// The DFU-mode side of the Velmora: the DFU 1.1 state machine behind its one
// interface, and the image it collects from DFU_DNLOAD blocks.

#include "Device.h"
#include "Dfu.h"

#include <chrono>
#include <cstdint>
#include <optional>

namespace velmora::sim
{

struct DfuTiming final
{
    std::uint32_t pollTimeoutMs = 0; // bwPollTimeout in every status reply
    unsigned busyPolls = 0;          // GETSTATUS answers of dfuDNBUSY after each block
    unsigned manifestPolls = 0;      // GETSTATUS answers of dfuMANIFEST after the last one
};

// Faults keyed by the data block they hit, counting the blocks of a download
// from 0 in the order received. Each fires once per engine.
struct BlockFaults final
{
    std::optional<unsigned> errorAtBlock; // reject the block; GETSTATUS reports errorStatus
    std::uint8_t errorStatus = dfu::kErrWrite;
    std::optional<unsigned> hangAtBlock;   // never answer that DFU_DNLOAD
    std::optional<unsigned> unplugAtBlock; // drop off the bus on it
    // Silently drop everything received so far on that block and answer
    // dfuIDLE, as a device that restarted its download would.
    std::optional<unsigned> restartAtBlock;
    std::optional<unsigned> stuckBusyAtBlock; // that block stays dfuDNBUSY for good
    // The status after that block reports wrongState, with bStatus OK.
    std::optional<unsigned> wrongStateAtBlock;
    std::uint8_t wrongState = dfu::kDfuIdle;
    // The state the status after the final empty DNLOAD reports instead of
    // going through manifestation to dfuIDLE; bStatus stays OK.
    std::optional<std::uint8_t> endState;
    // Take only part of that block's data, and say so.
    std::optional<unsigned> shortDnloadAtBlock;
    // Answer the status read after that block with fewer than its 6 bytes.
    std::optional<unsigned> shortStatusAtBlock;
};

class DfuEngine final
{
public:
    static constexpr std::uint16_t kTransferSize = 64;
    static constexpr std::uint8_t kInterfaceNumber = 0;
    // What a cut-short status reply still carries: bStatus and part of bwPollTimeout.
    static constexpr std::size_t kShortStatusLength = 3;

    // Answers the requests addressed to `interfaceNumber`; any other is out of place.
    DfuEngine (DfuTiming timing, BlockFaults faults, std::uint8_t interfaceNumber = kInterfaceNumber);

    ControlReply Handle (const SetupPacket& setup, std::span<const std::uint8_t> out, Clock::time_point now);

    // Back to dfuIDLE, as after a reboot into DFU mode; the last image stays.
    void Restart();
    // The bwPollTimeout of every status reply from now on.
    void SetPollTimeout (std::uint32_t ms) { timing.pollTimeoutMs = ms; }

    const Bytes& Received() const { return received; }
    std::uint8_t State() const { return state; }
    std::uint8_t Status() const { return status; }

private:
    ControlReply Dnload (const SetupPacket& setup, std::span<const std::uint8_t> out);
    ControlReply AcceptBlock (const SetupPacket& setup, std::span<const std::uint8_t> out);
    ControlReply GetStatus (Clock::time_point now);
    void Manifest();
    ControlReply Reply (Clock::time_point now);
    ControlReply StallIntoError();
    ControlReply ToIdleIf (bool allowed);
    void FinishBusyPeriod (Clock::time_point now);
    bool Fires (std::optional<unsigned>& at, unsigned block);

    DfuTiming timing;
    BlockFaults faults;
    std::uint8_t state = dfu::kDfuIdle;
    std::uint8_t status = dfu::kOk;
    std::optional<std::uint8_t> pendingError;
    std::optional<std::uint8_t> pendingState;
    Bytes received;
    unsigned blockCount = 0;
    unsigned busyLeft = 0;
    unsigned manifestLeft = 0;
    Clock::time_point busyUntil{};
    std::uint8_t interfaceNumber;
    bool shortStatusDue = false;
};

} // namespace velmora::sim
