#include "OrvelleDevices.h"

#include "DeviceIds.h"
#include "PlaceLock.h"
#include "UsbBus.h"

#include <algorithm>
#include <cstdio>
#include <iomanip>
#include <sstream>
#include <unistd.h>

namespace
{
// libusb reads string descriptors into our buffer and NUL-terminates them;
// one byte stays free for that terminator.
constexpr int kStringBufferSize = 256;
constexpr int kStringReadLimit = kStringBufferSize - 1;

// A device's strings are its own to choose: a line feed or other control
// character in one could make the log show lines the app never wrote.
// libusb has already turned non-ASCII bytes into '?'; control characters go
// the same way. Quotation marks and commas stay as the device sent them.
std::string Printable (const char* text)
{
    std::string out (text);
    // The cast matters where char is signed: a byte of 0x80 or more would otherwise compare as
    // negative, fall below 0x20 and be replaced too.
    for (auto& c : out)
        if (static_cast<unsigned char> (c) < 0x20 || c == 0x7f)
            c = '?';
    return out;
}

// The device's string at `index`; none when the device has no such string,
// the read fails or the string is empty.
std::optional<std::string> ReadString (libusb_device_handle* handle, uint8_t index)
{
    // In USB descriptors index 0 means the device has no such string, so no request is sent for
    // it.
    if (index == 0)
        return std::nullopt;
    unsigned char buffer[kStringBufferSize] = {};
    // A negative result is a libusb error and 0 is an empty string; both become "none", so callers
    // never see an empty serial number.
    if (libusb_get_string_descriptor_ascii (handle, index, buffer, kStringReadLimit) <= 0)
        return std::nullopt;
    return Printable (reinterpret_cast<const char*> (buffer));
}

// The pointer reaches into the optional's own string, so it is good only while that optional lives
// unchanged.
const char* OrNull (const std::optional<std::string>& text) { return text ? text->c_str() : nullptr; }

// The strings, in the order the listing has always asked for them.
void ReadStrings (libusb_device_handle* handle, OrvelleDevice& read, ReadScope scope)
{
    // With VelmoraSerials, product and manufacturer stay empty and their requests are never sent.
    if (scope == ReadScope::Listing)
    {
        read.product = ReadString (handle, read.descriptor.iProduct);
        read.manufacturer = ReadString (handle, read.descriptor.iManufacturer);
    }
    read.serial = ReadString (handle, read.descriptor.iSerialNumber);
}
} // namespace

bool OrvelleDevice::IsVelmora() const
{
    return descriptor.idVendor == kOrvelleVendorId && descriptor.idProduct == kVelmoraProductId;
}

std::string OrvelleDevice::Line() const
{
    if (!busy)
        return FormatDeviceLine (descriptor, OrNull (product), OrNull (manufacturer), OrNull (serial));
    auto line = FormatDeviceLine (descriptor, nullptr, nullptr, nullptr);
    // FormatDeviceLine ends its line with a line feed; inserting at size() - 1 puts the note just
    // before it, so the result is still one line.
    line.insert (line.size() - 1, ", busy: another updater is updating it");
    return line;
}

std::string OrvelleDevice::WhyNotOpened() const
{
    // Busy has to be tested first: a busy unit was never opened, so its openResult is still the
    // initial 0, which would read as success.
    if (busy)
        return "another updater is updating it";
    if (openResult == LIBUSB_ERROR_ACCESS)
        return "this user may not open it (LIBUSB_ERROR_ACCESS)";
    return std::string ("libusb_open answered ") + libusb_error_name (openResult) + " (" +
           libusb_strerror (openResult) + ")";
}

std::string OrvelleDevice::HolderNote() const
{
    return busy && holder ? "; it is held by " + holder->Describe() : std::string();
}

std::string OrvelleDevice::WhyUnchecked() const
{
    return lockUnchecked.empty() ? std::string()
                                 : "whether another updater is updating it cannot be checked (" + lockUnchecked + ")";
}

std::string OrvelleDevice::LockLine() const
{
    if (busy && holder)
        return "The Velmora at " + place.Describe() + " is held by " + holder->Describe() + ".\n";
    if (lockUnchecked.empty())
        return {};
    return "Whether another updater is updating the Velmora at " + place.Describe() + " cannot be checked (" +
           lockUnchecked +
           "): it is offered all the same, and an update leaves it alone if another updater holds "
           "its place.\n";
}

std::string OrvelleDevice::DfuModeLine() const
{
    // The mode is known even for a unit that was not opened, so mode alone is not enough: a busy
    // unit in DFU mode is in the middle of someone's update and needs no repair.
    if (!IsVelmora() || !Opened() || mode != FoundDevice::Mode::Dfu)
        return {};
    return "The Velmora at " + place.Describe() +
           " is in firmware-upgrade (DFU) mode, as an update that did not finish leaves it: Update Velmora (or "
           "--update) repairs it.\n";
}

std::optional<OrvelleDevice> ReadOrvelleDevice (libusb_device* device, ReadScope scope)
{
    OrvelleDevice read;
    if (libusb_get_device_descriptor (device, &read.descriptor) != 0 || read.descriptor.idVendor != kOrvelleVendorId)
        return std::nullopt;
    if (scope == ReadScope::VelmoraSerials && !read.IsVelmora())
        return std::nullopt;
    read.place = DevicePlace::Of (device);
    read.address = libusb_get_device_address (device);
    read.mode = FoundDevice::ModeOf (device);
    // A unit another updater is updating is sent nothing at all. One whose
    // lock cannot be checked is read as a free one is: a person may still
    // update it, and the lock the update takes has the last word.
    if (read.IsVelmora())
    {
        auto probed = PlaceLock::Probe (read.place);
        read.busy = probed.seen == PlaceLock::Seen::Held;
        // A lock this very process holds is its own: there is no one else to name.
        if (probed.holder && probed.holder->pid != ::getpid())
            read.holder = probed.holder;
        if (probed.seen == PlaceLock::Seen::CannotTell)
            read.lockUnchecked = std::move (probed.reason);
    }
    if (read.busy)
        return read;

    libusb_device_handle* handle = nullptr;
    read.openResult = libusb_open (device, &handle);
    if (read.openResult != 0)
        return read;
    ReadStrings (handle, read, scope);
    libusb_close (handle);
    return read;
}

std::vector<OrvelleDevice> ReadOrvelleDevices (ReadScope scope)
{
    std::vector<OrvelleDevice> devices;
    UsbBus::ForEach ({kOrvelleVendorId, std::nullopt},
                     [&] (libusb_device* device, const libusb_device_descriptor&)
                     {
                         if (auto read = ReadOrvelleDevice (device, scope))
                             devices.push_back (std::move (*read));
                         return true;
                     });
    return devices;
}

std::vector<std::string> OrvelleListing (const std::vector<OrvelleDevice>& devices, BusyUnits busyUnits,
                                         DfuModeLines dfuModeLines)
{
    std::vector<std::string> lines{"Detected Orvelle devices:\n"};
    for (const auto& device : devices)
    {
        const bool listed = device.Opened() || (device.busy && busyUnits == BusyUnits::Shown);
        if (listed)
            lines.push_back (device.Line());
        if (listed && busyUnits == BusyUnits::Shown && !device.LockLine().empty())
            lines.push_back (device.LockLine());
        if (dfuModeLines == DfuModeLines::Shown && !device.DfuModeLine().empty())
            lines.push_back (device.DfuModeLine());
    }
    lines.push_back ("\n");
    return lines;
}

std::optional<std::string> ReadSerialNumber (libusb_device_handle* handle, const libusb_device_descriptor& descriptor)
{
    return ReadString (handle, descriptor.iSerialNumber);
}

std::string FormatDeviceLine (const libusb_device_descriptor& d, const char* product, const char* manufacturer,
                              const char* serialNumber)
{
    std::ostringstream line;
    line << "Device ";
    // Strings from ReadString are Printable already, but callers may pass in others; a second pass
    // changes nothing, since '?' is itself printable.
    if (product != nullptr)
        line << "Product :\"" << Printable (product) << "\", ";
    if (manufacturer != nullptr)
        line << "Manufacturer :\"" << Printable (manufacturer) << "\", ";
    if (serialNumber != nullptr)
        line << "Serial \"" << Printable (serialNumber) << "\", ";

    // setw lasts for one output only, so it is set for each value; with the fill, 0x2b at width 4
    // comes out as 002b.
    const auto hex = [&line] (unsigned value, int width) -> std::ostream&
    { return line << std::hex << std::nouppercase << std::setw (width) << std::setfill ('0') << value; };
    line << "vId = 0x";
    hex (d.idVendor, 4) << " pId = 0x";
    hex (d.idProduct, 4) << " Firmware Version = v" << VersionText (d.bcdDevice) << "\n";
    return line.str();
}

std::string VersionText (uint16_t bcd)
{
    // Each byte prints as exactly two hex digits, so the text is always five characters and a NUL:
    // 0x0102 gives "01.02" and 0x1a05 gives "1a.05".
    char text[8];
    std::snprintf (text, sizeof (text), "%02x.%02x", bcd >> 8, bcd & 0xff);
    return text;
}

std::string SerialName (const std::optional<std::string>& serial)
{
    return serial ? "serial \"" + *serial + "\"" : std::string ("no serial number");
}

const OrvelleDevice* AtPlace (const std::vector<OrvelleDevice>& devices, const DevicePlace& place)
{
    const auto found = std::find_if (devices.begin(), devices.end(),
                                     [&place] (const OrvelleDevice& device) { return device.place == place; });
    // Points into the caller's vector: it must not be used once that vector is changed or gone.
    return found == devices.end() ? nullptr : &*found;
}
