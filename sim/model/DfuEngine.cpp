/*
 * Runs the DFU-mode state machine one control request at a time and gathers the downloaded image.
 * Handle() first ends a busy period that has run out, then routes the request. Data blocks pass
 * through Dnload() to AcceptBlock(), which stores the data and sets up what later GETSTATUS
 * requests will report. GetStatus() makes the moves out of the two sync states, so the host has to
 * poll after a block before it sends the next one.
 */
#include "DfuEngine.h"

#include "FirmwareImage.h"

#include <utility>

namespace velmora::sim
{

using namespace dfu;

namespace
{
constexpr unsigned kForever = ~0u; // busy polls no host waits out
} // namespace

DfuEngine::DfuEngine (DfuTiming timing_, BlockFaults faults_, std::uint8_t interfaceNumber_)
    : timing (timing_)
    , faults (faults_)
    , interfaceNumber (interfaceNumber_)
{
}

// Faults that have already fired stay spent, and blockCount needs no reset because the first block
// taken in dfuIDLE zeroes it.
void DfuEngine::Restart()
{
    state = kDfuIdle;
    status = kOk;
    pendingError.reset();
    pendingState.reset();
    busyLeft = manifestLeft = 0;
    shortStatusDue = false;
}

ControlReply DfuEngine::Handle (const SetupPacket& setup, std::span<const std::uint8_t> out, Clock::time_point now)
{
    // Must come before the busy test, or a host that waited long enough would still be stalled.
    FinishBusyPeriod (now);
    const bool busy = state == kDnBusy || state == kManifest;
    if (setup.wIndex != interfaceNumber || busy)
        return StallIntoError();
    if (setup.bmRequestType == kRequestTypeOut)
    {
        switch (setup.bRequest)
        {
            case kRequestDnload: return Dnload (setup, out);
            case kRequestClrStatus: return ToIdleIf (state == kDfuError);
            case kRequestAbort: return ToIdleIf (state == kDfuIdle || state == kDnloadIdle || state == kUploadIdle);
            default: return StallIntoError();
        }
    }
    if (setup.bmRequestType == kRequestTypeIn && setup.bRequest == kRequestGetStatus)
        return GetStatus (now);
    if (setup.bmRequestType == kRequestTypeIn && setup.bRequest == kRequestGetState)
        return state == kDnloadSync || state == kManifestSync || state == kDfuIdle || state == kDnloadIdle ||
                       state == kDfuError
                   ? ControlReply::Ack (Bytes{state})
                   : StallIntoError();
    // UPLOAD included: the functional descriptor does not offer it.
    return StallIntoError();
}

void DfuEngine::FinishBusyPeriod (Clock::time_point now)
{
    // The host is expected to wait bwPollTimeout before it asks again.
    if (now < busyUntil)
        return;
    if (state == kDnBusy)
        state = kDnloadSync;
    else if (state == kManifest)
        state = kManifestSync;
}

// An error already being reported keeps its bStatus: a stray request after errWRITE does not turn
// it into errSTALLEDPKT.
ControlReply DfuEngine::StallIntoError()
{
    if (state != kDfuError)
        status = kErrStalledPkt;
    state = kDfuError;
    return ControlReply::Stall();
}

ControlReply DfuEngine::ToIdleIf (bool allowed)
{
    if (!allowed)
        return StallIntoError();
    state = kDfuIdle;
    status = kOk;
    return ControlReply::Ack();
}

// A zero wLength ends the download and is accepted only in dfuDNLOAD-IDLE, so an empty image
// stalls. The first data block in dfuIDLE discards the previous image.
ControlReply DfuEngine::Dnload (const SetupPacket& setup, std::span<const std::uint8_t> out)
{
    if (setup.wLength == 0)
    {
        if (state != kDnloadIdle)
            return StallIntoError();
        state = kManifestSync;
        manifestLeft = timing.manifestPolls;
        return ControlReply::Ack();
    }
    if (state == kDfuIdle)
    {
        received.clear();
        blockCount = 0;
    }
    else if (state != kDnloadIdle)
    {
        return StallIntoError();
    }
    return AcceptBlock (setup, out);
}

// Disarms the fault as it fires, so the same block number in a later download goes through.
bool DfuEngine::Fires (std::optional<unsigned>& at, unsigned block)
{
    if (!at || *at != block)
        return false;
    at.reset();
    return true;
}

ControlReply DfuEngine::AcceptBlock (const SetupPacket& setup, std::span<const std::uint8_t> out)
{
    // Checked before the faults, so a malformed block neither counts nor uses one up.
    if (setup.wLength > kTransferSize || out.size() != setup.wLength)
        return StallIntoError();
    const unsigned block = blockCount;
    if (Fires (faults.hangAtBlock, block))
        return ControlReply::NoAnswer(); // as if it never arrived: no state change
    // Comes after the hang check: a block that was never answered keeps its number when the host
    // sends it again.
    ++blockCount;
    if (Fires (faults.unplugAtBlock, block))
        return ControlReply::Vanish();
    if (Fires (faults.restartAtBlock, block))
    {
        received.clear();
        blockCount = 0;
        state = kDfuIdle;
        return ControlReply::Ack();
    }
    state = kDnloadSync;
    // The block is acknowledged but its data is not stored; the error shows only in the next
    // GETSTATUS.
    if (Fires (faults.errorAtBlock, block))
    {
        pendingError = faults.errorStatus;
        return ControlReply::Ack();
    }
    if (Fires (faults.wrongStateAtBlock, block))
        pendingState = faults.wrongState;
    // A full block of 64 bytes is stored and reported as 32.
    const bool takesPart = Fires (faults.shortDnloadAtBlock, block);
    const auto taken = takesPart ? out.size() / 2 : out.size();
    received.insert (received.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t> (taken));
    busyLeft = Fires (faults.stuckBusyAtBlock, block) ? kForever : timing.busyPolls;
    shortStatusDue = Fires (faults.shortStatusAtBlock, block);
    return takesPart ? ControlReply::AckPart (taken) : ControlReply::Ack();
}

// Called after the state has moved, so the busy period starts with the reply that announces it.
ControlReply DfuEngine::Reply (Clock::time_point now)
{
    if (state == kDnBusy || state == kManifest)
        busyUntil = now + std::chrono::milliseconds (timing.pollTimeoutMs);
    return ControlReply::Ack (StatusReply (status, timing.pollTimeoutMs, state));
}

// Each busy poll is one round from sync to busy and, once the timeout has passed, back to sync.
// With busyPolls = 2 a block takes three GETSTATUS requests: two answer dfuDNBUSY, the third
// dfuDNLOAD-IDLE. A pending error wins over a pending state, and both win over busy polls.
ControlReply DfuEngine::GetStatus (Clock::time_point now)
{
    if (state == kDnloadSync)
    {
        if (pendingError)
        {
            status = *pendingError;
            pendingError.reset();
            state = kDfuError;
        }
        else if (pendingState)
        {
            state = *pendingState;
            pendingState.reset();
        }
        else if (busyLeft > 0)
        {
            --busyLeft;
            state = kDnBusy;
        }
        else
        {
            state = kDnloadIdle;
        }
    }
    else if (state == kManifestSync)
    {
        if (manifestLeft > 0)
        {
            --manifestLeft;
            state = kManifest;
        }
        else if (faults.endState)
        {
            state = *faults.endState;
        }
        else
        {
            Manifest();
        }
    }
    ControlReply reply = Reply (now);
    // Only the reply is cut; the state has already advanced, though the host cannot read it from
    // these bytes.
    if (std::exchange (shortStatusDue, false))
        reply.data.resize (kShortStatusLength);
    return reply;
}

void DfuEngine::Manifest()
{
    // Manifestation tolerant: after checking the image it is ready for more.
    if (CheckImage (received).intact)
    {
        state = kDfuIdle;
    }
    else
    {
        state = kDfuError;
        status = kErrVerify;
    }
}

} // namespace velmora::sim
