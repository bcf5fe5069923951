/*
 * Ties an open USB device to the lifetime of one object. Find wraps the record DfuDevice returns,
 * Claim notes the interface it obtained, and the destructor gives back both. ModeOf reads just the
 * configuration descriptor, so it needs no open handle.
 */
#include "FoundDevice.h"

#include <cstdio>

FoundDevice FoundDevice::Find (uint16_t vendorId, uint16_t productId, const DevicePlace& place)
{
    return FoundDevice (DfuDevice::FindDfuDevice (vendorId, productId, &place));
}

FoundDevice::FoundDevice (DfuDevice* found)
    : record (found)
{
}

FoundDevice::FoundDevice (FoundDevice&& other) noexcept
    : record (other.record)
    , claimedInterface (other.claimedInterface)
{
    // Nulling the pointer makes the other's destructor return early; otherwise the handle would be
    // closed and the record deleted twice.
    other.record = nullptr;
    other.claimedInterface.reset();
}

FoundDevice::~FoundDevice()
{
    if (record == nullptr)
        return;
    // The interface goes while its handle is still open, and the record goes last because the
    // handle is read from it.
    if (claimedInterface)
        libusb_release_interface (record->handle, *claimedInterface);
    libusb_close (record->handle);
    delete record;
}

int FoundDevice::Claim (int interfaceNumber)
{
    const auto result = libusb_claim_interface (record->handle, interfaceNumber);
    if (result == 0)
        claimedInterface = interfaceNumber;
    return result;
}

FoundDevice::Mode FoundDevice::RunningMode() const { return ModeOf (record->device); }

FoundDevice::Mode FoundDevice::ModeOf (libusb_device* device)
{
    libusb_config_descriptor* config = nullptr;
    if (libusb_get_active_config_descriptor (device, &config) != 0 || config == nullptr)
        return Mode::Unknown;
    const auto mode = DfuDevice::HasDfuModeInterface (*config) ? Mode::Dfu : Mode::Application;
    libusb_free_config_descriptor (config);
    return mode;
}

std::string ClaimErrorLine (int code)
{
    switch (code)
    {
        case LIBUSB_ERROR_BUSY: return "Another program or driver has claimed the interface.\n";
        case LIBUSB_ERROR_NOT_FOUND: return "The requested interface does not exist\n";
        case LIBUSB_ERROR_NO_DEVICE: return "The device has been disconnected.\n";
        case LIBUSB_ERROR_ACCESS: return "Access denied.\n";
        default: break;
    }
    // Room to spare: 21 fixed characters, at most 11 for a 32-bit int and the terminator make 33.
    char line[64];
    std::snprintf (line, sizeof (line), "Unknown error code %d.\n", code);
    return line;
}
