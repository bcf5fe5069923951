#pragma once

#include "OrvelleDevices.h"
#include "UsbSession.h"

#include <vector>

// The bus as the window first shows it, read while the framework starts.
//
// Bringing libusb up and opening each Orvelle device for its strings is the
// window's own share of its start-up, and needs nothing of the framework's.
// So main() begins it on a thread of its own, and the window's content takes
// the result when it builds its log, before the window is shown. The bus
// watcher is registered after that read and reconciles once against a fresh
// list, so a device that came or went meanwhile is still seen.
namespace StartupListing
{
struct Result final
{
    UsbSession usb; // up when libusb came up: whoever takes the result owns it
    std::vector<OrvelleDevice> devices;
};

// Starts the read. Called once, before the framework's threads exist, with
// no environment variable set after it.
void Begin();

// The read begun by Begin(), waited for; a second call, or one without
// Begin(), reads the bus now, on the caller's thread.
Result Take();
} // namespace StartupListing
