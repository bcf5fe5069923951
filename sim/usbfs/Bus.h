#pragma once

// A simulated USB bus in the calling process: a umockdev testbed holding
// simulated devices, answering usbfs for them, and moving them on and off
// the bus as they ask. The real libusb in this process, and in any child
// process, sees them as USB devices.
//
// The process must run under umockdev's preload (see MockEnvironment.h), and
// libusb must be initialised after the Bus is built and exited before it is
// destroyed: libusb learns the bus at libusb_init and follows it by uevents.

#include "Catalog.h"
#include "Device.h"
#include "Velmora.h"

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::sim
{

class Bus final
{
public:
    Bus();
    ~Bus();
    Bus (const Bus&) = delete;
    Bus& operator= (const Bus&) = delete;

    // Ports name the sysfs entries "1-<port>". libusb lists devices in the
    // reverse order of those names at start (so the highest port first), and a
    // device that comes back after a mode change ahead of all others.
    // Port 0 picks the lowest free port, 1..9.
    Velmora& AddVelmora (VelmoraOptions options = {}, unsigned port = 0);
    Device& AddDevice (std::unique_ptr<Device> device, unsigned port = 0);
    Device& AddCatalogDevice (std::string_view kind, unsigned port = 0); // throws on an unknown kind

    // No device is between leaving the bus and coming back.
    bool Settled() const;
    bool WaitUntilSettled (std::chrono::milliseconds timeout) const;
    // Whether the device is on the bus now (false while it re-enumerates, or
    // after it was unplugged).
    bool Present (const Device& device) const;

    // Snapshots taken under the bus lock.
    std::vector<TraceRecord> TraceOf (const Device& device) const;
    Bytes ReceivedBy (const Velmora& velmora) const;
    VelmoraMode ModeOf (const Velmora& velmora) const;
    std::uint16_t FirmwareVersionOf (const Velmora& velmora) const;

    // Puts the test `sleep` first on PATH in this process (and so in every
    // command run by system()), and answers it: each sleep is logged and
    // returns once the bus has settled, skipping the simulated time it asks
    // for. Undone when the Bus goes away.
    void EnableFastSleep();
    std::vector<std::string> SleepLog() const;

    std::string RootDir() const;
    static std::string FakeSleepDirectory();

    // A person at the bus. Replug pulls the Velmora out, wherever it is (on
    // the bus, or gone and due back), and plugs it in again: it powers up in
    // application mode (see Velmora::PowerCycle). ClearFaults removes the
    // causes of its faults; what it showed when it enumerated (its
    // descriptors, a device node it would not have opened) stays until it
    // enumerates again.
    void Replug (Velmora& velmora);
    void ClearFaults (Velmora& velmora);

    class Impl;

private:
    std::unique_ptr<Impl> impl;
};

} // namespace velmora::sim
