#pragma once

#include "DeviceIds.h"

#include <cstdint>
#include <libusb.h>
#include <string>
#include <vector>

// Where a device is plugged in: its bus and the ports from the root hub down.
// A Velmora keeps its place when it restarts in the other mode, so an update
// that must not touch any other unit follows it by its place.
struct DevicePlace final
{
    uint8_t bus = 0;
    std::vector<uint8_t> ports;

    static DevicePlace Of (libusb_device* device);
    bool operator== (const DevicePlace&) const = default;
    std::string Ports() const;    // "2.3": the ports, from the root hub down; "unknown" without them
    std::string Describe() const; // "bus 1 port 2.3"
    std::string Path() const;     // "1-2.3", as sysfs names the place; "1-unknown" without ports
};

// One found and opened USB device, with the position of its firmware-upgrade
// interface. Made only by FindDfuDevice; the app holds each one in a
// FoundDevice, which releases it.
struct DfuDevice final
{
    // USB DFU class pair that marks a firmware-upgrade interface, in either
    // its run-time or its DFU-mode form.
    static constexpr uint8_t kDfuInterfaceClass = 0xfe;
    static constexpr uint8_t kDfuInterfaceSubClass = 0x01;
    // The protocol of that interface while the device runs its DFU-mode firmware.
    static constexpr uint8_t kDfuModeProtocol = 0x02;

    // Finds the first device in libusb's list with both IDs (and, given a
    // place, plugged in there) and opens it. Returns null when there is none,
    // or when that first one can't be opened.
    static DfuDevice* FindDfuDevice (unsigned short vendorId, unsigned short productId,
                                     const DevicePlace* place = nullptr);

    // Position, in the configuration's interface list, of the last interface
    // whose first alternate setting carries the DFU class pair; 0 when none.
    static uint32_t FindDfuInterface (const libusb_config_descriptor& config);

    // Whether the configuration is that of a device in DFU mode.
    static bool HasDfuModeInterface (const libusb_config_descriptor& config);

    uint32_t dfuInterface = 0;
    libusb_device* device = nullptr; // borrowed: valid while `handle` is open
    libusb_device_descriptor descriptor{};
    libusb_device_handle* handle = nullptr;
};
