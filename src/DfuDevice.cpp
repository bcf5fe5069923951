#include "DfuDevice.h"

#include "UsbBus.h"

namespace
{
// USB allows seven tiers of hubs below the root: at most seven port numbers.
constexpr int kMaxPortDepth = 7;

// Opens the device and records what the update needs of it; null when it
// can't be opened.
DfuDevice* Open (libusb_device* device, const libusb_device_descriptor& descriptor)
{
    auto* record = new DfuDevice();
    record->device = device;
    record->descriptor = descriptor;
    if (libusb_open (device, &record->handle) != 0)
    {
        delete record;
        return nullptr;
    }
    libusb_config_descriptor* config = nullptr;
    if (libusb_get_active_config_descriptor (device, &config) == 0 && config != nullptr)
    {
        record->dfuInterface = DfuDevice::FindDfuInterface (*config);
        libusb_free_config_descriptor (config);
    }
    return record;
}

// Calls `visit` with the position and first alternate setting of every
// interface whose first alternate setting carries the DFU class pair: only
// that setting names what the interface is.
template <typename Visit> void ForEachDfuInterface (const libusb_config_descriptor& config, Visit visit)
{
    for (uint32_t i = 0; i < config.bNumInterfaces; ++i)
    {
        const auto& iface = config.interface[i];
        if (iface.num_altsetting < 1 || iface.altsetting == nullptr)
            continue;
        const auto& alt = iface.altsetting[0];
        if (alt.bInterfaceClass == DfuDevice::kDfuInterfaceClass &&
            alt.bInterfaceSubClass == DfuDevice::kDfuInterfaceSubClass)
            visit (i, alt);
    }
}
} // namespace

DevicePlace DevicePlace::Of (libusb_device* device)
{
    DevicePlace place;
    place.bus = libusb_get_bus_number (device);
    uint8_t ports[kMaxPortDepth] = {};
    const auto depth = libusb_get_port_numbers (device, ports, kMaxPortDepth);
    if (depth > 0)
        place.ports.assign (ports, ports + depth);
    return place;
}

std::string DevicePlace::Ports() const
{
    if (ports.empty())
        return "unknown";
    std::string text;
    for (size_t i = 0; i < ports.size(); ++i)
        text += (i > 0 ? "." : "") + std::to_string (ports[i]);
    return text;
}

std::string DevicePlace::Describe() const { return "bus " + std::to_string (bus) + " port " + Ports(); }

std::string DevicePlace::Path() const { return std::to_string (bus) + "-" + Ports(); }

DfuDevice* DfuDevice::FindDfuDevice (unsigned short vendorId, unsigned short productId, const DevicePlace* place)
{
    DfuDevice* record = nullptr;
    // Only the first match is tried: one that can't be opened ends the lookup.
    UsbBus::ForEach ({vendorId, productId},
                     [&] (libusb_device* device, const libusb_device_descriptor& descriptor)
                     {
                         if (place != nullptr && DevicePlace::Of (device) != *place)
                             return true;
                         record = Open (device, descriptor);
                         return false;
                     });
    return record;
}

uint32_t DfuDevice::FindDfuInterface (const libusb_config_descriptor& config)
{
    uint32_t found = 0;
    // No early end: the last qualifying interface wins.
    ForEachDfuInterface (config,
                         [&found] (uint32_t position, const libusb_interface_descriptor&) { found = position; });
    return found;
}

bool DfuDevice::HasDfuModeInterface (const libusb_config_descriptor& config)
{
    bool dfuMode = false;
    ForEachDfuInterface (config, [&dfuMode] (uint32_t, const libusb_interface_descriptor& alt)
                         { dfuMode = dfuMode || alt.bInterfaceProtocol == kDfuModeProtocol; });
    return dfuMode;
}
