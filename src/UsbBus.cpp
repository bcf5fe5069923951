/*
 * Walks the default context's device list, reading each descriptor to match its IDs before the
 * visitor sees the device.
 */
#include "UsbBus.h"

bool UsbBus::Ids::Match (const libusb_device_descriptor& descriptor) const
{
    return descriptor.idVendor == vendorId && (!productId || descriptor.idProduct == *productId);
}

void UsbBus::ForEach (const Ids& ids, const Visit& visit)
{
    libusb_device** list = nullptr;
    if (libusb_get_device_list (nullptr, &list) < 0)
        return;
    for (auto** entry = list; *entry != nullptr; ++entry)
    {
        libusb_device_descriptor descriptor{};
        // A device whose descriptor cannot be read is skipped, and the walk goes on.
        if (libusb_get_device_descriptor (*entry, &descriptor) == 0 && ids.Match (descriptor) &&
            !visit (*entry, descriptor))
            break;
    }
    libusb_free_device_list (list, 1);
}
