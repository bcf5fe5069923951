#pragma once

#include <functional>
#include <libusb.h>
#include <optional>

// The one walk over libusb's device list. The listing, the update's lookups,
// the window's follower and the station all read the bus through it, each
// taking the devices whose IDs it wants.
namespace UsbBus
{
// The devices a walk takes: a vendor's, and of those only one product's
// when one is named.
struct Ids final
{
    uint16_t vendorId = 0;
    std::optional<uint16_t> productId;

    bool Match (const libusb_device_descriptor& descriptor) const;
};

// Calls `visit` with each device in libusb's list that `ids` take, in the
// list's order, for as long as it returns true. The device is only valid
// during the call: one opened there outlives the list, since an open handle
// holds its own reference. libusb must be up; a list that cannot be read is
// an empty bus.
using Visit = std::function<bool (libusb_device*, const libusb_device_descriptor&)>;
void ForEach (const Ids& ids, const Visit& visit);
} // namespace UsbBus
