#pragma once

// The part of a host's USB stack that stands between a program and the device:
// who holds which interface, which requests never reach the device, and what a
// control transfer finally ended with. Modelled on Linux usbfs, which is what
// libusb talks to.

#include "Device.h"

#include <cstdint>
#include <set>
#include <span>
#include <utility>

namespace velmora::sim
{

// Identifies one open file handle on a device node.
using HandleId = std::uintptr_t;

// Claims are kept per handle but do not exclude each other: umockdev tells of
// a closed handle only some time after the close, and a handle opened right
// after it must not find the interface still taken.
class InterfaceClaims final
{
public:
    // 0 or the errno usbfs answers a claim with.
    int Claim (const Device& device, HandleId handle, std::uint8_t number);
    int Release (HandleId handle, std::uint8_t number);
    void ReleaseAll (HandleId handle);
    void Clear() { claims.clear(); }

    // usbfs claims the interface a class or standard request is addressed to
    // on the sender's behalf, and refuses the request when it cannot.
    int AdmitControl (const Device& device, HandleId handle, const SetupPacket& setup);

private:
    std::set<std::pair<std::uint8_t, HandleId>> claims;
};

struct ControlOutcome final
{
    ControlReply::Kind kind = ControlReply::Kind::Ack;
    int submitErrno = 0; // non-zero: refused before reaching the device
    Bytes inData;        // already cut to wLength
    int result = 0;      // what the trace records
    std::size_t traceIndex = 0;
};

// One control transfer from submission to its end, recorded in the trace.
ControlOutcome RunControlTransfer (Device& device, InterfaceClaims& claims, HandleId handle, const SetupPacket& setup,
                                   std::span<const std::uint8_t> outData, Clock::time_point now);

} // namespace velmora::sim
