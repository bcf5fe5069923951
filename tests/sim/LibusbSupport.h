#pragma once

// Small libusb helpers for looking at a simulated bus the way an app does.

#include <libusb.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velmora::sim::testing
{

struct SeenDevice final
{
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::uint16_t bcdDevice = 0;
    int configResult = 0;                        // libusb_get_active_config_descriptor
    std::vector<std::uint8_t> firstAltProtocols; // per interface position, 0xff when not class FE/01
    std::vector<int> interfaceNumbers;
};

class Libusb final
{
public:
    Libusb() { libusb_init (&context); }
    ~Libusb() { libusb_exit (context); }
    Libusb (const Libusb&) = delete;
    Libusb& operator= (const Libusb&) = delete;

    std::vector<SeenDevice> List() const
    {
        libusb_device** list = nullptr;
        const ssize_t n = libusb_get_device_list (context, &list);
        std::vector<SeenDevice> seen;
        for (ssize_t i = 0; i < n; ++i)
            seen.push_back (Describe (list[i]));
        libusb_free_device_list (list, 1);
        return seen;
    }

    // Opens the first device with these IDs; nullptr when none opens.
    libusb_device_handle* Open (std::uint16_t vid, std::uint16_t pid, int* result = nullptr) const
    {
        libusb_device** list = nullptr;
        const ssize_t n = libusb_get_device_list (context, &list);
        libusb_device_handle* handle = nullptr;
        int r = LIBUSB_ERROR_NOT_FOUND;
        for (ssize_t i = 0; i < n && handle == nullptr; ++i)
        {
            libusb_device_descriptor d{};
            libusb_get_device_descriptor (list[i], &d);
            if (d.idVendor == vid && d.idProduct == pid)
                r = libusb_open (list[i], &handle);
        }
        libusb_free_device_list (list, 1);
        if (result != nullptr)
            *result = r;
        return handle;
    }

    libusb_context* context = nullptr;

private:
    static SeenDevice Describe (libusb_device* device)
    {
        SeenDevice seen;
        libusb_device_descriptor d{};
        libusb_get_device_descriptor (device, &d);
        seen.vendorId = d.idVendor;
        seen.productId = d.idProduct;
        seen.bcdDevice = d.bcdDevice;
        libusb_config_descriptor* config = nullptr;
        seen.configResult = libusb_get_active_config_descriptor (device, &config);
        if (seen.configResult != 0)
            return seen;
        for (int i = 0; i < config->bNumInterfaces; ++i)
        {
            const auto& alt = config->interface[i].altsetting[0];
            const bool dfu = alt.bInterfaceClass == 0xfe && alt.bInterfaceSubClass == 0x01;
            seen.firstAltProtocols.push_back (dfu ? alt.bInterfaceProtocol : 0xff);
            seen.interfaceNumbers.push_back (alt.bInterfaceNumber);
        }
        libusb_free_config_descriptor (config);
        return seen;
    }
};

inline std::string StringOf (libusb_device_handle* handle, std::uint8_t index)
{
    unsigned char text[256] = {};
    const int n = libusb_get_string_descriptor_ascii (handle, index, text, sizeof text);
    return n < 0 ? "error " + std::to_string (n) : std::string (reinterpret_cast<char*> (text), n);
}

} // namespace velmora::sim::testing
