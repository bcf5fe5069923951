/*
 * Carries a control transfer through the host's side: RunControlTransfer first asks
 * InterfaceClaims to admit the request, then lets the device answer, cuts the answer to the
 * requested length and turns it into a byte count or a negative errno. Refused requests are traced
 * too, though the device never sees them.
 */
#include "HostKernel.h"

#include <algorithm>
#include <cerrno>

namespace velmora::sim
{

int InterfaceClaims::Claim (const Device& device, HandleId handle, std::uint8_t number)
{
    const DeviceSpec& spec = device.Spec();
    const InterfaceSpec* intf = spec.configured ? spec.FindInterface (number) : nullptr;
    if (intf == nullptr)
        return ENOENT;
    // A claim already held answers 0 before the driver and fault checks, so a fault that appears
    // later does not upset a handle that has its interface.
    if (claims.contains ({number, handle}))
        return 0;
    if (!intf->kernelDriver.empty())
        return EBUSY;
    if (const int fault = device.ClaimFault())
        return fault;
    claims.insert ({number, handle});
    return 0;
}

int InterfaceClaims::Release (HandleId handle, std::uint8_t number)
{
    return claims.erase ({number, handle}) == 1 ? 0 : EINVAL;
}

void InterfaceClaims::ReleaseAll (HandleId handle)
{
    std::erase_if (claims, [handle] (const auto& entry) { return entry.second == handle; });
}

int InterfaceClaims::AdmitControl (const Device& device, HandleId handle, const SetupPacket& setup)
{
    // Vendor requests and requests to the device itself pass unchecked.
    if (setup.Type() == kTypeVendor || setup.Recipient() != kRecipientInterface)
        return 0;
    // The interface number is the low byte of wIndex: 0x0102 asks for interface 2.
    constexpr std::uint16_t kInterfaceNumberMask = 0xff;
    return Claim (device, handle, static_cast<std::uint8_t> (setup.wIndex & kInterfaceNumberMask));
}

namespace
{

int ResultOf (const ControlReply& reply, const SetupPacket& setup, std::size_t inSize)
{
    switch (reply.kind)
    {
        case ControlReply::Kind::Ack:
            // Counts the data stage: for IN the bytes left after the cut to wLength, for OUT what
            // the device says it took, or the full wLength when it says nothing.
            return static_cast<int> (setup.IsIn() ? inSize : reply.taken.value_or (setup.wLength));
        case ControlReply::Kind::Stall: return -EPIPE;
        case ControlReply::Kind::Vanish: return -ENODEV;
        case ControlReply::Kind::NoAnswer: break;
    }
    return -ENOENT; // stays so unless the host reaps an answer, which never comes
}

TraceRecord RecordOf (const SetupPacket& setup, std::span<const std::uint8_t> outData)
{
    TraceRecord r{setup.bmRequestType, setup.bRequest, setup.wValue, setup.wIndex, setup.wLength, 0, {}};
    if (!setup.IsIn())
        r.outData.assign (outData.begin(), outData.end());
    return r;
}

} // namespace

ControlOutcome RunControlTransfer (Device& device, InterfaceClaims& claims, HandleId handle, const SetupPacket& setup,
                                   std::span<const std::uint8_t> outData, Clock::time_point now)
{
    ControlOutcome outcome;
    TraceRecord record = RecordOf (setup, outData);
    outcome.submitErrno = claims.AdmitControl (device, handle, setup);
    if (outcome.submitErrno != 0)
    {
        // Claim answers with positive errnos, while the trace holds negative ones. The outcome's
        // kind keeps its default Ack here, so submitErrno has to be looked at first.
        record.result = -outcome.submitErrno;
        outcome.result = record.result;
        outcome.traceIndex = device.GetTrace().Append (std::move (record));
        return outcome;
    }
    ControlReply reply = device.Control (setup, outData, now);
    outcome.kind = reply.kind;
    if (setup.IsIn() && reply.kind == ControlReply::Kind::Ack)
    {
        // Cuts a long reply without padding a short one: 18 bytes asked for with wLength 8 become
        // 8, but with wLength 64 stay 18. It has to precede ResultOf, which is given the cut size.
        reply.data.resize (std::min<std::size_t> (reply.data.size(), setup.wLength));
        outcome.inData = std::move (reply.data);
    }
    record.result = ResultOf (reply, setup, outcome.inData.size());
    outcome.result = record.result;
    outcome.traceIndex = device.GetTrace().Append (std::move (record));
    return outcome;
}

} // namespace velmora::sim
