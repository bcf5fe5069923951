// What a hostile or broken device controls, fed to the code that reads it:
// the device descriptor's fields, the interface layout of its configuration
// and the contents of its strings, through FormatDeviceLine
// and DfuDevice::FindDfuInterface.
//
// The input is read as a device would present itself through libusb:
//   18 bytes  device descriptor fields, little-endian, in descriptor order
//    1 byte   which strings the device answers (bit 0 product, 1 manufacturer, 2 serial)
//    1 byte   bNumInterfaces
//   per interface: 1 byte alternate settings (1..8), then per setting
//                  4 bytes bInterfaceNumber, bAlternateSetting, class, subclass
//   the rest  the strings' contents, split at 0xff bytes
// Missing bytes read as zero. libusb hands strings over as ASCII, a '?' for
// every character outside it, at most 126 characters (a 255-byte string
// descriptor), cut at a NUL; they are built the same way here.
//
// Besides crashes and undefined behaviour (ASan, UBSan), each run checks the
// results against what they must be for any input. A device's strings go into
// the log as they are, except that control bytes (below 0x20, and 0x7f) show
// as '?': a serial holding a newline must not forge a second log line.
#include "DfuDevice.h"
#include "OrvelleDevices.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace
{
class Input
{
public:
    Input (const uint8_t* d, size_t s)
        : data (d)
        , size (s)
    {
    }
    uint8_t Byte() { return at < size ? data[at++] : 0; }
    uint16_t Word()
    {
        const uint16_t low = Byte();
        return static_cast<uint16_t> (low | Byte() << 8);
    }
    bool Empty() const { return at >= size; }

private:
    const uint8_t* data;
    size_t size;
    size_t at = 0;
};

[[noreturn]] void Fail (const char* what, const std::string& detail)
{
    std::fprintf (stderr, "velmora fuzz: %s\n%s\n", what, detail.c_str());
    std::abort();
}

libusb_device_descriptor ReadDeviceDescriptor (Input& in)
{
    libusb_device_descriptor d{};
    d.bLength = in.Byte();
    d.bDescriptorType = in.Byte();
    d.bcdUSB = in.Word();
    d.bDeviceClass = in.Byte();
    d.bDeviceSubClass = in.Byte();
    d.bDeviceProtocol = in.Byte();
    d.bMaxPacketSize0 = in.Byte();
    d.idVendor = in.Word();
    d.idProduct = in.Word();
    d.bcdDevice = in.Word();
    d.iManufacturer = in.Byte();
    d.iProduct = in.Byte();
    d.iSerialNumber = in.Byte();
    d.bNumConfigurations = in.Byte();
    return d;
}

// A parsed configuration as libusb presents it: every count matches the
// array beside it, and every interface has at least one setting.
struct Configuration
{
    std::vector<std::vector<libusb_interface_descriptor>> settings;
    std::vector<libusb_interface> interfaces;
    libusb_config_descriptor config{};
};

void ReadConfiguration (Input& in, Configuration& c)
{
    const auto count = in.Byte();
    c.settings.resize (count);
    for (auto& alts : c.settings)
    {
        alts.resize (1 + in.Byte() % 8);
        for (auto& alt : alts)
        {
            alt.bLength = LIBUSB_DT_INTERFACE_SIZE;
            alt.bDescriptorType = LIBUSB_DT_INTERFACE;
            alt.bInterfaceNumber = in.Byte();
            alt.bAlternateSetting = in.Byte();
            alt.bInterfaceClass = in.Byte();
            alt.bInterfaceSubClass = in.Byte();
        }
    }
    c.interfaces.resize (count);
    for (size_t i = 0; i < count; ++i)
    {
        c.interfaces[i].altsetting = c.settings[i].data();
        c.interfaces[i].num_altsetting = static_cast<int> (c.settings[i].size());
    }
    c.config.bLength = LIBUSB_DT_CONFIG_SIZE;
    c.config.bDescriptorType = LIBUSB_DT_CONFIG;
    c.config.bNumInterfaces = count;
    c.config.interface = count > 0 ? c.interfaces.data() : nullptr;
}

std::string ReadString (Input& in)
{
    constexpr size_t kLongest = 126;
    std::string s;
    while (!in.Empty())
    {
        const auto b = in.Byte();
        if (b == 0xff)
            break;
        if (s.size() < kLongest)
            s.push_back (b & 0x80 ? '?' : static_cast<char> (b));
    }
    return s.substr (0, s.find ('\0'));
}

std::string Hex (unsigned value, int width)
{
    char text[16];
    std::snprintf (text, sizeof (text), "%0*x", width, value);
    return text;
}

// What the listing shows of a device's string: quotes and commas as they
// are, every control byte as '?'.
std::string Shown (const std::string& s)
{
    std::string shown = s;
    for (auto& c : shown)
        if (static_cast<unsigned char> (c) < 0x20 || c == 0x7f)
            c = '?';
    return shown;
}

void CheckDeviceLine (const libusb_device_descriptor& d, const std::optional<std::string> (&strings)[3])
{
    const char* product = strings[0] ? strings[0]->c_str() : nullptr;
    const char* manufacturer = strings[1] ? strings[1]->c_str() : nullptr;
    const char* serial = strings[2] ? strings[2]->c_str() : nullptr;
    const auto line = FormatDeviceLine (d, product, manufacturer, serial);

    std::string expected = "Device ";
    if (product)
        expected += "Product :\"" + Shown (product) + "\", ";
    if (manufacturer)
        expected += "Manufacturer :\"" + Shown (manufacturer) + "\", ";
    if (serial)
        expected += "Serial \"" + Shown (serial) + "\", ";
    expected += "vId = 0x" + Hex (d.idVendor, 4) + " pId = 0x" + Hex (d.idProduct, 4) + " Firmware Version = v" +
                Hex (d.bcdDevice >> 8u, 2) + "." + Hex (d.bcdDevice & 0xffu, 2) + "\n";
    // The plainer message first, for the fault that matters most in a log.
    if (line.find_first_of ("\n\r") != line.size() - 1)
        Fail ("a device's strings break its listing into more than one line", line);
    if (line != expected)
        Fail ("device line differs from its format", "got:      " + line + "expected: " + expected);
}

void CheckDfuInterface (const Configuration& c)
{
    uint32_t expected = 0;
    for (size_t i = 0; i < c.settings.size(); ++i)
        if (c.settings[i][0].bInterfaceClass == DfuDevice::kDfuInterfaceClass &&
            c.settings[i][0].bInterfaceSubClass == DfuDevice::kDfuInterfaceSubClass)
            expected = static_cast<uint32_t> (i);
    const auto found = DfuDevice::FindDfuInterface (c.config);
    if (found != expected)
        Fail ("FindDfuInterface picked the wrong interface", "got " + std::to_string (found) + ", expected " +
                                                                 std::to_string (expected) + " of " +
                                                                 std::to_string (c.settings.size()));
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    Input in (data, size);
    const auto descriptor = ReadDeviceDescriptor (in);
    const auto answered = in.Byte();
    Configuration configuration;
    ReadConfiguration (in, configuration);
    std::optional<std::string> strings[3];
    for (int i = 0; i < 3; ++i)
    {
        auto s = ReadString (in);
        // libusb reports an empty string as a failed read, which the listing leaves out.
        if ((answered >> i & 1) != 0 && !s.empty())
            strings[i] = std::move (s);
    }
    CheckDeviceLine (descriptor, strings);
    CheckDfuInterface (configuration);
    return 0;
}
