#pragma once

#include "DfuDevice.h"
#include "FoundDevice.h"
#include "PlaceLock.h"

#include <libusb.h>
#include <optional>
#include <string>
#include <vector>

// What the app knows of one Orvelle device on the bus, read through one
// open-read-close: its descriptor, its strings, its place and its mode. The
// window's listing, its lines for devices that come and go, --list and the
// command line's choice of unit are all made from these.
struct OrvelleDevice final
{
    DevicePlace place;
    uint8_t address = 0; // the bus's device number: a device plugged in again gets a new one
    libusb_device_descriptor descriptor{};
    int openResult = 0; // libusb_open's result; the strings are read only when it is 0
    bool busy = false;  // another updater holds its place: it was not opened at all
    // Who holds a busy unit's place, where the kernel says.
    std::optional<PlaceLock::Holder> holder;
    // Why whether another updater holds its place could not be told (empty
    // when it could): it was read as a free one is, and the lock its update
    // takes decides whether that update goes on.
    std::string lockUnchecked;
    std::optional<std::string> product, manufacturer, serial;
    FoundDevice::Mode mode = FoundDevice::Mode::Unknown;

    bool Opened() const { return !busy && openResult == 0; }
    bool IsVelmora() const;
    // The listing's line for it; for a busy unit, what can be told without
    // opening it, and that it is busy.
    std::string Line() const;
    // Why it was not opened, in words.
    std::string WhyNotOpened() const;
    // For a busy unit whose holder the kernel named, what follows a line
    // that says it is left alone: "; it is held by process ..."; empty
    // otherwise.
    std::string HolderNote() const;
    // "whether another updater is updating it cannot be checked (why)", for
    // a unit whose lock could not be checked; empty otherwise.
    std::string WhyUnchecked() const;
    // The line the window puts below the listing line of a unit whose lock
    // a person may ask about: who holds a busy one, or that it could not be
    // checked and what an update of it then does. Empty for every other.
    std::string LockLine() const;
    // The line that follows the listing line of a Velmora found in
    // firmware-upgrade mode: how it came to be there and what repairs it.
    // Empty for every other device, and for a unit not opened (a busy one is
    // in that mode because another updater is updating it).
    std::string DfuModeLine() const;
};

// Which devices a read opens, and what it asks them. Each string is a
// request on the wire: the command line's choice of unit sends nothing to
// any device but the Velmoras, and asks them only for their serial numbers.
enum class ReadScope
{
    Listing,        // every Orvelle device, all three strings
    VelmoraSerials, // Velmoras only, their serial numbers only
};

// The device, when the scope takes it, opened, read and closed again.
std::optional<OrvelleDevice> ReadOrvelleDevice (libusb_device* device, ReadScope scope = ReadScope::Listing);

// Every device on the bus the scope takes, in libusb's list order. libusb
// must be up.
std::vector<OrvelleDevice> ReadOrvelleDevices (ReadScope scope = ReadScope::Listing);

// The device at `place` among `devices`, or null.
const OrvelleDevice* AtPlace (const std::vector<OrvelleDevice>& devices, const DevicePlace& place);

// The listing as the log shows it: its heading, a line for each device that
// could be opened (and, when asked, for each unit another updater has, each
// listed unit's LockLine, and after a Velmora in firmware-upgrade mode its
// DfuModeLine), and a blank line.
enum class BusyUnits
{
    LeftOut,
    Shown,
};
enum class DfuModeLines
{
    LeftOut,
    Shown,
};
std::vector<std::string> OrvelleListing (const std::vector<OrvelleDevice>& devices,
                                         BusyUnits busyUnits = BusyUnits::LeftOut,
                                         DfuModeLines dfuModeLines = DfuModeLines::LeftOut);

// A device's serial number as its listing line shows it; none when it has no
// serial string or the read fails.
std::optional<std::string> ReadSerialNumber (libusb_device_handle* handle, const libusb_device_descriptor& descriptor);

// bcdDevice as the app writes a version everywhere: "01.02".
std::string VersionText (uint16_t bcd);

// A Velmora named by its serial number, as the log and the command line
// name one: `serial "X"`, or `no serial number`.
std::string SerialName (const std::optional<std::string>& serial);

// One line of the device listing. A null string pointer leaves its item out.
std::string FormatDeviceLine (const libusb_device_descriptor& descriptor, const char* product, const char* manufacturer,
                              const char* serialNumber);
