#pragma once

// A simulated USB device as the bus sees it: its current descriptors, how it
// answers control transfers on endpoint 0, and the changes it asks of the bus
// (leaving it, coming back in another shape).

#include "Descriptors.h"
#include "Trace.h"
#include "UsbWire.h"

#include <chrono>
#include <optional>
#include <span>
#include <string>

namespace velmora::sim
{

using Clock = std::chrono::steady_clock;

struct ControlReply final
{
    enum class Kind
    {
        Ack,      // status stage completed; IN transfers carry `data`
        Stall,    // the device stalled endpoint 0
        Vanish,   // the device dropped off the bus while answering
        NoAnswer, // the device never answers; only the host can end it
    };
    Kind kind = Kind::Ack;
    Bytes data;
    // Host-to-device transfers: how much of the data stage the device took,
    // when it took less than all of it.
    std::optional<std::size_t> taken;

    static ControlReply Ack (Bytes in = {}) { return {Kind::Ack, std::move (in), {}}; }
    static ControlReply Stall() { return {Kind::Stall, {}, {}}; }
    static ControlReply Vanish() { return {Kind::Vanish, {}, {}}; }
    static ControlReply NoAnswer() { return {Kind::NoAnswer, {}, {}}; }
    static ControlReply AckPart (std::size_t outTaken) { return {Kind::Ack, {}, outTaken}; }
};

// What the device asks of the bus after answering a transfer.
struct BusChange final
{
    // The device leaves the bus; if set, it comes back after this delay,
    // with whatever descriptors it has by then.
    std::optional<std::chrono::milliseconds> returnAfter;
};

// How the host side can fail to open the device node.
enum class OpenAnswer
{
    Opens,
    NoNode,        // the node is missing: libusb_open answers NO_DEVICE
    NotADeviceNode // the node is no character device: libusb_open answers IO
};

class Device
{
public:
    virtual ~Device() = default;

    virtual std::string Label() const = 0;
    virtual const DeviceSpec& Spec() const = 0;

    // The bytes sysfs shows; differs from Spec() only when a fault spoils them.
    virtual Bytes SysfsDescriptors() const { return SysfsDescriptorBytes (Spec()); }
    virtual OpenAnswer Open() const { return OpenAnswer::Opens; }

    // 0, or the errno the host's claim of an interface fails with beyond
    // what the descriptors already decide.
    virtual int ClaimFault() const { return 0; }

    virtual ControlReply Control (const SetupPacket& setup, std::span<const std::uint8_t> out,
                                  Clock::time_point now) = 0;

    // The change asked for by the last answered transfer, once.
    virtual std::optional<BusChange> TakeBusChange() { return std::nullopt; }

    // Plugged in again after it was pulled off the bus: it starts afresh.
    virtual void PowerCycle() {}

    Trace& GetTrace() { return trace; }
    const Trace& GetTrace() const { return trace; }

protected:
    // The standard requests every simulated device answers the same way.
    ControlReply StandardControl (const SetupPacket& setup) const;

private:
    Trace trace;
};

} // namespace velmora::sim
