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

// Whether a device added to the bus is plugged in at once, or held at its
// port (which stays free for it) until Plug puts it on the bus.
enum class Presence
{
    Plugged,
    Held,
};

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
    // Port 0 picks the lowest free port, 1..9. A port is taken by a device on
    // the bus, re-enumerating, or held there; a device pulled out or gone for
    // good leaves its port free. May be called while libusb runs: its
    // hot-plug callbacks see the arrival. Throws when the port is taken.
    Velmora& AddVelmora (VelmoraOptions options = {}, unsigned port = 0, Presence presence = Presence::Plugged);
    Device& AddDevice (std::unique_ptr<Device> device, unsigned port = 0, Presence presence = Presence::Plugged);
    Device& AddCatalogDevice (std::string_view kind, unsigned port = 0,
                              Presence presence = Presence::Plugged); // throws on an unknown kind too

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
    // Holds every test sleep from now on until ReleaseSleeps: each is logged
    // at once and then not answered, however long that takes, while devices
    // come and go on the real clock; released, it is answered as above. For a
    // test that must act while the host is in its wait, whatever the load.
    // The Bus's destruction releases them too.
    void HoldSleeps();
    void ReleaseSleeps();

    std::string RootDir() const;
    static std::string FakeSleepDirectory();

    // A person at the bus. Replug pulls the device out, wherever it is (on
    // the bus, or gone and due back), and plugs it in again at its port: it
    // powers up afresh (a Velmora in application mode, see
    // Velmora::PowerCycle), under a new device number. ClearFaults removes the
    // causes of its faults; what it showed when it enumerated (its
    // descriptors, a device node it would not have opened) stays until it
    // enumerates again.
    void Replug (Device& device);
    void ClearFaults (Velmora& velmora);
    // The bwPollTimeout the Velmora's status replies ask for from now on, the
    // download under way included (Velmora::SetPollTimeout).
    void SetPollTimeout (Velmora& velmora, std::uint32_t ms);

    // A person pulls the device out, wherever it is (on the bus, or gone and
    // due back): libusb sees it leave (a "remove" uevent: hot-plug callbacks
    // report LEFT, the device list loses it), every open handle answers
    // NO_DEVICE from then on, and transfers it had not answered end
    // NO_DEVICE. It stays out, its port free for another device. Returns
    // once it is out of sysfs; does nothing to a device already off the bus.
    void Unplug (Device& device);
    // Plugs a device that is off the bus (pulled out, gone for good by a
    // fault, or held) in at `port`, 0 for the port it was last on or held
    // at. It enumerates as a new appearance: a new device number, sysfs name
    // 1-PORT, an "add" uevent for hot-plug callbacks. One that was on the bus
    // before powers up afresh (Device::PowerCycle: a Velmora in application
    // mode); a held one arrives as it was made. Returns once it is in sysfs
    // (libusb sees it a few ms later); throws std::logic_error when the
    // device is on the bus or due back, std::invalid_argument when the port
    // is taken or out of range.
    void Plug (Device& device, unsigned port = 0);

    // Its device node, at this appearance and every later one, belongs to
    // nobody (65534) with mode 0600: a host without CAP_DAC_OVERRIDE gets
    // EACCES opening it, which libusb_open answers with LIBUSB_ERROR_ACCESS.
    // (Not root, the bus cannot give the node away and makes it mode 0
    // instead, which its owner cannot open either.)
    void LockNode (Device& device);

    // Where devices are. PortOf: the port it is on, held at, or was last on.
    // DevnumOf: its device number now, 0 while off the bus or re-enumerating.
    // DeviceOnPort: the device on that port, re-enumerating there or held
    // there; nullptr when the port is free. LastOnPort: the device that was
    // on that port (or held there) most recently, there now or not.
    unsigned PortOf (const Device& device) const;
    unsigned DevnumOf (const Device& device) const;
    Device* DeviceOnPort (unsigned port) const;
    Device* LastOnPort (unsigned port) const;
    // Every device this bus was given, in the order it was given them.
    std::vector<Device*> Devices() const;

    class Impl;

private:
    std::unique_ptr<Impl> impl;
};

} // namespace velmora::sim
