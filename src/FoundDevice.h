#pragma once

#include "DfuDevice.h"

#include <cstdint>
#include <optional>
#include <string>

// Owns a record that DfuDevice::FindDfuDevice made, for the length of a
// scope: when the owner goes, the interface it claimed is released, the
// handle closed and the record deleted, whichever way the scope is left.
class FoundDevice final
{
public:
    // Which firmware a device runs, as far as its configuration tells.
    enum class Mode
    {
        Application,
        Dfu,
        Unknown,
    };

    // The device with both IDs plugged in at `place`, opened; empty when
    // there is none or when it can't be opened. An update only ever looks at
    // the place it holds the lock of, never at whichever unit comes first.
    static FoundDevice Find (uint16_t vendorId, uint16_t productId, const DevicePlace& place);

    FoundDevice (FoundDevice&& other) noexcept;
    FoundDevice& operator= (FoundDevice&&) = delete;
    FoundDevice (const FoundDevice&) = delete;
    FoundDevice& operator= (const FoundDevice&) = delete;
    ~FoundDevice();

    explicit operator bool() const { return record != nullptr; }
    DfuDevice* operator->() const { return record; }

    // Claims an interface; libusb's result. What was claimed is released
    // with the rest.
    int Claim (int interfaceNumber);

    // From the device's interfaces: in DFU mode the firmware-upgrade
    // interface carries the DFU-mode protocol. Unknown when the
    // configuration can't be read.
    Mode RunningMode() const;

    // The same, for a device on the list that nobody has opened: the
    // configuration descriptor is libusb's cached copy.
    static Mode ModeOf (libusb_device* device);

private:
    explicit FoundDevice (DfuDevice* found);

    DfuDevice* record;
    std::optional<int> claimedInterface;
};

// The log line that explains why claiming the interface in DFU mode failed.
std::string ClaimErrorLine (int libusbCode);
