#include "DfuDevice.h"

#include <cstring>

namespace
{
libusb_device* FindInList (libusb_device** list, unsigned short vendorId, unsigned short productId)
{
    for (auto** entry = list; *entry != nullptr; ++entry)
    {
        libusb_device_descriptor d{};
        if (libusb_get_device_descriptor (*entry, &d) != 0)
            continue;
        if (d.idVendor == vendorId && d.idProduct == productId)
            return *entry;
    }
    return nullptr;
}
} // namespace

DfuDevice* DfuDevice::FindDfuDevice (unsigned short vendorId, unsigned short productId)
{
    libusb_device** list = nullptr;
    if (libusb_get_device_list (nullptr, &list) < 0)
        return nullptr;

    auto* match = FindInList (list, vendorId, productId);
    if (match == nullptr)
    {
        libusb_free_device_list (list, 1);
        return nullptr;
    }

    auto* record = new DfuDevice();
    record->device = match;
    const auto opened = libusb_open (match, &record->handle);
    // The open handle holds its own reference, so the device outlives the list.
    libusb_free_device_list (list, 1);
    if (opened != 0)
    {
        delete record;
        return nullptr;
    }

    if (libusb_get_device_descriptor (record->device, &record->descriptor) != 0)
        std::memset (&record->descriptor, 0, sizeof (record->descriptor));

    libusb_config_descriptor* config = nullptr;
    if (libusb_get_active_config_descriptor (record->device, &config) == 0 && config != nullptr)
    {
        record->dfuInterface = FindDfuInterface (*config);
        libusb_free_config_descriptor (config);
    }
    return record;
}

uint32_t DfuDevice::FindDfuInterface (const libusb_config_descriptor& config)
{
    uint32_t found = 0;
    for (uint32_t i = 0; i < config.bNumInterfaces; ++i)
    {
        const auto& iface = config.interface[i];
        // Only the first alternate setting names what the interface is.
        if (iface.num_altsetting < 1 || iface.altsetting == nullptr)
            continue;
        const auto& alt = iface.altsetting[0];
        if (alt.bInterfaceClass == kDfuInterfaceClass && alt.bInterfaceSubClass == kDfuInterfaceSubClass)
            found = i; // no break: the last qualifying interface wins
    }
    return found;
}

bool DfuDevice::HasDfuModeInterface (const libusb_config_descriptor& config)
{
    for (uint32_t i = 0; i < config.bNumInterfaces; ++i)
    {
        const auto& iface = config.interface[i];
        if (iface.num_altsetting < 1 || iface.altsetting == nullptr)
            continue;
        const auto& alt = iface.altsetting[0];
        if (alt.bInterfaceClass == kDfuInterfaceClass && alt.bInterfaceSubClass == kDfuInterfaceSubClass &&
            alt.bInterfaceProtocol == kDfuModeProtocol)
            return true;
    }
    return false;
}
