// A tiny libusb client for the simulator's own tests: each command does one
// thing an app does and prints what libusb answered, one line per fact.
//
//   usb-probe list                      every device: vid:pid bcd config dfu-protocols
//   usb-probe open                      libusb_open result for the Velmora
//   usb-probe claim IFACE               claim result
//   usb-probe control TYPE REQ VALUE INDEX     a no-data request (hex TYPE/REQ)
//   usb-probe switch                    ResetIntoDfu or ResetFromDfu as the mode
//                                       wants, "sleep 20"/"sleep 2", then the mode
//   usb-probe busy                      one DNLOAD, then GETSTATUS honouring
//                                       bwPollTimeout until not busy
//   usb-probe update IMAGE              the whole update, transfers bounded to 1 s
//   usb-probe open-all                  libusb_open result for every device:
//                                       1-PORT devnum=N vid:pid open=R
//   usb-probe watch N [READY]           hot-plug events, the devices already there
//                                       first, until N came (10 s at most):
//                                       arrived|left 1-PORT devnum=N vid:pid;
//                                       makes the file READY once it watches
//
// `usb-probe --port P COMMAND ...` picks the Velmora on port P, as the whole
// update's re-enumerations keep it there; otherwise the first one listed.

#include "../../src/DeviceIds.h"
#include "LibusbSupport.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace
{

using velmora::sim::testing::Libusb;
using velmora::sim::testing::SeenDevice;

// Request types: class request to an interface, host to device. kIn is the same with the direction
// bit 0x80 set.
constexpr std::uint8_t kOut = 0x21;
constexpr std::uint8_t kIn = 0xa1;
constexpr std::uint8_t kResetIntoDfu = 0xf2;
constexpr std::uint8_t kResetFromDfu = 0xf3;
constexpr std::uint8_t kDnload = 0x01;
constexpr std::uint8_t kGetStatus = 0x03;
constexpr std::uint8_t kDfuModeProtocol = 0x02;
constexpr std::uint8_t kDnBusy = 4;
// Timeout for each control transfer. libusb takes 0 as no limit, so a device that stops answering
// would otherwise block the probe for good.
constexpr unsigned kBoundedMs = 1000;
constexpr std::size_t kBlock = 64;
constexpr int kStatusSize = 6;
constexpr auto kLongestWatch = std::chrono::seconds (10);

// 0 means any port, which is free for this use because USB ports count from 1.
std::uint8_t onlyPort = 0; // --port: the Velmora on that port only

// The ids are the same in both modes, so a match says nothing about the mode; ModeOf looks at the
// interfaces for that.
bool IsVelmora (const SeenDevice& d)
{
    return d.vendorId == kOrvelleVendorId && d.productId == kVelmoraProductId && (onlyPort == 0 || d.port == onlyPort);
}

// DFU mode means exactly one interface whose first setting has protocol 2; any other layout counts
// as the application. The first match in the list decides, and the list is read anew on each call.
const char* ModeOf (const Libusb& usb)
{
    for (const auto& d : usb.List())
        if (IsVelmora (d))
            return d.firstAltProtocols.size() == 1 && d.firstAltProtocols[0] == kDfuModeProtocol ? "dfu" : "app";
    return "absent";
}

int List (const Libusb& usb)
{
    for (const auto& d : usb.List())
    {
        std::printf ("%04x:%04x bcd=%04x config=%d dfu=", d.vendorId, d.productId, d.bcdDevice, d.configResult);
        // One mark per interface without separators, so protocols 0xff, 0xff, 1 print as --1.
        for (auto p : d.firstAltProtocols)
            std::printf ("%s", p == 0xff ? "-" : std::to_string (p).c_str());
        std::printf ("\n");
    }
    return 0;
}

// On failure the result is already printed here, so callers just return. On success the caller
// owns the handle and has to close it.
libusb_device_handle* OpenVelmora (const Libusb& usb)
{
    int result = 0;
    libusb_device_handle* h = usb.Open (kOrvelleVendorId, kVelmoraProductId, &result, onlyPort);
    if (h == nullptr)
        std::printf ("open %d\n", result);
    return h;
}

int Switch (const Libusb& usb)
{
    // Read before the reset, because it picks the interface, the request and the waiting time, and
    // the device is in the other mode afterwards.
    const bool inDfu = std::string (ModeOf (usb)) == "dfu";
    libusb_device_handle* h = OpenVelmora (usb);
    if (h == nullptr)
        return 1;
    const int iface = inDfu ? 0 : 2;
    libusb_claim_interface (h, iface);
    const int r =
        libusb_control_transfer (h, kOut, inDfu ? kResetFromDfu : kResetIntoDfu, 0, iface, nullptr, 0, kBoundedMs);
    std::printf ("reset %d\n", r);
    // Closed before the wait, since the handle belongs to a device that is about to leave the bus;
    // after its return it has to be opened again.
    libusb_close (h);
    // Output to a pipe is buffered, so without this the line would not reach a reader until after
    // the long sleep.
    std::fflush (stdout);
    if (std::system (inDfu ? "sleep 2" : "sleep 20") != 0)
        return 1;
    // A failed reset does not change the return value; it shows in the printed lines, and Update
    // asks for the mode again for that reason.
    std::printf ("mode %s\n", ModeOf (usb));
    return 0;
}

int Busy (const Libusb& usb)
{
    libusb_device_handle* h = OpenVelmora (usb);
    if (h == nullptr)
        return 1;
    libusb_claim_interface (h, 0);
    unsigned char block[kBlock] = {};
    libusb_control_transfer (h, kOut, kDnload, 0, 0, block, sizeof block, kBoundedMs);
    // Zeroed so that a first GETSTATUS that fails reads as state 0 and ends the loop.
    unsigned char status[kStatusSize] = {};
    do
    {
        libusb_control_transfer (h, kIn, kGetStatus, 0, 0, status, sizeof status, kBoundedMs);
        // A 24-bit number of milliseconds, low byte first: 0x45, 0x23, 0x01 give 0x012345.
        const unsigned poll = status[1] | (status[2] << 8) | (status[3] << 16);
        std::printf ("state %u poll %u\n", status[4], poll);
        std::fflush (stdout);
        // Waits as long as the device asked before the next poll; 20 ms becomes "sleep 0.020000".
        std::system (("sleep " + std::to_string (poll / 1000.0)).c_str());
    } while (status[4] == kDnBusy);
    libusb_close (h);
    return 0;
}

// Keeps going after a failed transfer and counts it, so the output shows how many were lost
// instead of only the first. Each block needs its GETSTATUS before the next one is sent.
void Download (libusb_device_handle* h, std::vector<unsigned char>& image)
{
    unsigned char status[kStatusSize];
    int failed = 0;
    std::uint16_t block = 0;
    for (std::size_t at = 0; at < image.size(); at += kBlock, ++block)
    {
        const auto length = static_cast<std::uint16_t> (std::min (kBlock, image.size() - at));
        // libusb returns the byte count or a negative code, so the comparison adds 1 for an error
        // and 0 otherwise.
        failed += libusb_control_transfer (h, kOut, kDnload, block, 0, image.data() + at, length, kBoundedMs) < 0;
        failed += libusb_control_transfer (h, kIn, kGetStatus, 0, 0, status, sizeof status, kBoundedMs) < 0;
    }
    // The empty DNLOAD ends the download, and the GETSTATUS after it lets the device check the
    // image. This closing pair is not part of the count.
    libusb_control_transfer (h, kOut, kDnload, 0, 0, nullptr, 0, kBoundedMs);
    libusb_control_transfer (h, kIn, kGetStatus, 0, 0, status, sizeof status, kBoundedMs);
    std::printf ("failed transfers %d\n", failed);
}

int Update (const Libusb& usb, const char* path)
{
    std::ifstream in (path, std::ios::binary);
    std::vector<unsigned char> image (std::istreambuf_iterator<char> (in), {});
    // Switch toggles the mode, so the update has to start in the application. From DFU mode it
    // would go the other way, and the check ends the run.
    if (Switch (usb) != 0 || std::string (ModeOf (usb)) != "dfu")
        return 1;
    libusb_device_handle* h = OpenVelmora (usb);
    if (h == nullptr)
        return 1;
    std::printf ("claim %d\n", libusb_claim_interface (h, 0));
    Download (h, image);
    // The second Switch opens a handle of its own, finds DFU mode and sends ResetFromDfu.
    libusb_close (h);
    if (Switch (usb) != 0)
        return 1;
    for (const auto& d : usb.List())
        if (IsVelmora (d))
            std::printf ("version %04x\n", d.bcdDevice);
    return 0;
}

int OpenAll (const Libusb& usb)
{
    libusb_device** list = nullptr;
    const ssize_t n = libusb_get_device_list (usb.context, &list);
    // On an error n is negative and the loop does not run.
    for (ssize_t i = 0; i < n; ++i)
    {
        libusb_device_descriptor d{};
        libusb_get_device_descriptor (list[i], &d);
        libusb_device_handle* h = nullptr;
        const int r = libusb_open (list[i], &h);
        // Prints failures as well as successes; a device that can't be opened does not keep the
        // later ones from being tried.
        std::printf ("1-%u devnum=%u %04x:%04x open=%d\n", libusb_get_port_number (list[i]),
                     libusb_get_device_address (list[i]), d.idVendor, d.idProduct, r);
        if (h != nullptr)
            libusb_close (h);
    }
    // The 1 also drops the list's reference to each device, so nothing in the list may be used
    // after this.
    libusb_free_device_list (list, 1);
    return 0;
}

int Watch (const Libusb& usb, int count, const char* ready)
{
    velmora::sim::testing::HotplugWatch watch (usb.context, true);
    if (!watch.Registered())
        return 1;
    // Creates an empty file and closes it at once. It comes after the registration, so a script
    // that waits for the file can plug devices without losing an event.
    if (ready != nullptr)
        std::ofstream{ready};
    // One deadline for all events together, not one for each.
    const auto end = std::chrono::steady_clock::now() + kLongestWatch;
    for (int seen = 0; seen < count; ++seen)
    {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds> (end - std::chrono::steady_clock::now());
        // Once the deadline has passed the remaining time is negative; it is raised to 0 so that
        // the call gets a valid wait.
        const auto event = watch.Next (std::max (left, std::chrono::milliseconds (0)));
        if (!event)
            return 1;
        std::printf ("%s 1-%u devnum=%u %04x:%04x\n", event->arrived ? "arrived" : "left", event->port, event->address,
                     event->vendorId, event->productId);
        // Each event is sent out at once, so a reader can follow along while the watch is still
        // running.
        std::fflush (stdout);
    }
    return 0;
}

} // namespace

int main (int argc, char** argv)
{
    std::vector<std::string> args (argv + 1, argv + argc);
    // --port is recognised only in front of the command. Both words are then removed, so args[0]
    // is the command either way.
    if (args.size() >= 2 && args[0] == "--port")
    {
        onlyPort = static_cast<std::uint8_t> (std::stoi (args[1]));
        args.erase (args.begin(), args.begin() + 2);
    }
    // Exit code 2 means wrong usage, 1 that the device or a step failed.
    if (args.empty())
        return 2;
    Libusb usb;
    const std::string& command = args[0];
    if (command == "list")
        return List (usb);
    if (command == "switch")
        return Switch (usb);
    if (command == "busy")
        return Busy (usb);
    if (command == "update" && args.size() == 2)
        return Update (usb, args[1].c_str());
    if (command == "open-all")
        return OpenAll (usb);
    if (command == "watch" && (args.size() == 2 || args.size() == 3))
        return Watch (usb, std::stoi (args[1]), args.size() == 3 ? args[2].c_str() : nullptr);
    // The commands above open devices themselves or need none opened; the ones from here on share
    // this handle.
    libusb_device_handle* h = OpenVelmora (usb);
    if (command == "open")
    {
        // A failed open has already been printed by OpenVelmora, so there is one line in both
        // cases, and the exit code stays 0 because the failure is a valid answer.
        if (h != nullptr)
            std::printf ("open 0\n");
        return 0;
    }
    if (h == nullptr)
        return 1;
    // A claim lasts only as long as its handle, so each run shows the answer for a fresh one. For
    // control, type and request are read as hexadecimal, value and index as decimal: "21 f2 0 2"
    // is ResetIntoDfu on interface 2.
    if (command == "claim" && args.size() == 2)
        std::printf ("claim %d\n", libusb_claim_interface (h, std::stoi (args[1])));
    else if (command == "control" && args.size() == 5)
        std::printf ("result %d\n", libusb_control_transfer (
                                        h, static_cast<std::uint8_t> (std::stoi (args[1], nullptr, 16)),
                                        static_cast<std::uint8_t> (std::stoi (args[2], nullptr, 16)),
                                        static_cast<std::uint16_t> (std::stoi (args[3])),
                                        static_cast<std::uint16_t> (std::stoi (args[4])), nullptr, 0, kBoundedMs));
    else
        return 2;
    libusb_close (h);
    return 0;
}
