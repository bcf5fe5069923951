// The simulated bus in this process, seen through the real libusb: devices
// as an app finds them, a full update with both re-enumerations, the host's
// timeout path, the test sleep, several buses one after another, devices
// plugged and unplugged under a running libusb, and a node the host may not
// open.

#include "../../src/DeviceIds.h"
#include "Bus.h"
#include "Dfu.h"
#include "FaultOptions.h"
#include "LibusbSupport.h"
#include "MockEnvironment.h"
#include "SimTestSupport.h"
#include "SleepServer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <linux/capability.h>
#include <linux/netlink.h>
#include <set>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace velmora::sim
{
namespace
{

using testing::HotplugWatch;
using testing::Libusb;
using testing::SeenDevice;
using testing::StringOf;
using namespace std::chrono_literals;

constexpr auto kSettle = 10s; // generous: only a broken simulator gets near it
constexpr std::uint8_t kDfuOut = dfu::kRequestTypeOut;
constexpr std::uint8_t kDfuIn = dfu::kRequestTypeIn;
// libusb takes a timeout of 0 as no limit, so a request the device never answers blocks its thread
// until the device goes away. A test that provokes a hang must pass a real timeout or send from a
// second thread.
constexpr unsigned kNoTimeout = 0;
constexpr std::size_t kBlock = DfuEngine::kTransferSize;
constexpr auto kHotplugWait = 5s; // an event comes within ms; 150 ms seen under load

// Returns the first match, and libusb lists the highest port first. The IDs are the same in
// application and DFU mode, so a hit says only that a Velmora is there; callers tell the modes
// apart by firstAltProtocols.
std::optional<SeenDevice> FindVelmora (const Libusb& usb)
{
    for (const auto& d : usb.List())
        if (d.vendorId == kOrvelleVendorId && d.productId == kVelmoraProductId)
            return d;
    return std::nullopt;
}

// Returns what libusb does: the number of bytes moved in the data stage, or a negative
// LIBUSB_ERROR code. The defaults for data and length make a request without a data stage, for
// which success is 0.
int Request (libusb_device_handle* h, std::uint8_t type, std::uint8_t request, std::uint16_t value, std::uint16_t index,
             unsigned char* data = nullptr, std::uint16_t length = 0, unsigned timeout = kNoTimeout)
{
    return libusb_control_transfer (h, type, request, value, index, data, length, timeout);
}

// The update as the app does it, on an open DFU-mode handle.
void Download (libusb_device_handle* h, Bytes image)
{
    // Results are not looked at in this function, so a caller has to judge the outcome from the
    // device's side, as the full-update test does with ReceivedBy.
    unsigned char status[dfu::kStatusReplySize];
    std::uint16_t block = 0;
    // The block number counts up with each chunk, and std::min shortens the last one: an image of
    // two and a half blocks goes out as blocks 0 and 1 in full and block 2 at half length.
    for (std::size_t at = 0; at < image.size(); at += kBlock, ++block)
    {
        const auto length = static_cast<std::uint16_t> (std::min (kBlock, image.size() - at));
        Request (h, kDfuOut, dfu::kRequestDnload, block, 0, image.data() + at, length);
        // DFU wants the status read after each block; until then the device is not ready to take
        // the next one.
        Request (h, kDfuIn, dfu::kRequestGetStatus, 0, 0, status, sizeof status);
    }
    // A download of length zero tells a DFU device that the image is complete, and the status
    // request after it lets the device move on from there.
    Request (h, kDfuOut, dfu::kRequestDnload, 0, 0);
    Request (h, kDfuIn, dfu::kRequestGetStatus, 0, 0, status, sizeof status);
}

TEST (SimulatedBus, LibusbSeesTheVelmoraInApplicationMode)
{
    // Declared before usb, as in the other tests, so that it is destroyed last: the libusb context
    // must close while the simulated bus still stands.
    Bus bus;
    bus.AddVelmora();
    Libusb usb;
    const auto velmora = FindVelmora (usb);
    ASSERT_TRUE (velmora);
    EXPECT_EQ (velmora->bcdDevice, kFactoryFirmwareVersion);
    ASSERT_EQ (velmora->configResult, 0);
    // One entry per interface, taken from its first setting. The run-time DFU protocol comes
    // third, which is why interface 2 is the one claimed and addressed in application mode.
    EXPECT_EQ (velmora->firstAltProtocols, (std::vector<std::uint8_t>{0xff, 0xff, dfu::kProtocolRunTime}));

    libusb_device_handle* h = usb.Open (kOrvelleVendorId, kVelmoraProductId);
    ASSERT_NE (h, nullptr);
    libusb_device_descriptor d{};
    libusb_get_device_descriptor (libusb_get_device (h), &d);
    EXPECT_EQ (StringOf (h, d.iManufacturer), "Orvelle");
    EXPECT_EQ (StringOf (h, d.iProduct), "Velmora");
    EXPECT_EQ (StringOf (h, d.iSerialNumber), "VLM-000123");
    EXPECT_EQ (libusb_claim_interface (h, 0), LIBUSB_ERROR_BUSY) << "HID is held by its driver";
    EXPECT_EQ (libusb_claim_interface (h, 2), 0);
    libusb_release_interface (h, 2);
    libusb_close (h);
}

TEST (SimulatedBus, AFullUpdateReEnumeratesTwiceAndBootsTheNewImage)
{
    Bus bus;
    Velmora& velmora = bus.AddVelmora();
    Libusb usb;
    libusb_device_handle* app = usb.Open (kOrvelleVendorId, kVelmoraProductId);
    ASSERT_NE (app, nullptr);
    ASSERT_EQ (libusb_claim_interface (app, 2), 0);
    EXPECT_EQ (Request (app, kDfuOut, kRequestResetIntoDfu, 0, 2), 0);
    EXPECT_FALSE (bus.Present (velmora)) << "it leaves at once";
    unsigned char status[dfu::kStatusReplySize];
    // The handle is still open although its device has gone, so the request must fail cleanly with
    // this code, and the handle still needs its release and close.
    EXPECT_EQ (Request (app, kDfuIn, dfu::kRequestGetStatus, 0, 2, status, sizeof status), LIBUSB_ERROR_NO_DEVICE);
    libusb_release_interface (app, 2);
    libusb_close (app);

    // The reset only starts the re-enumeration. Without this wait the lookup could run while the
    // device is off the bus and find nothing.
    ASSERT_TRUE (bus.WaitUntilSettled (kSettle));
    const auto inDfu = FindVelmora (usb);
    ASSERT_TRUE (inDfu) << "seen right after the bus settles";
    // In DFU mode there is a single interface, so from here on the claim and the requests use
    // interface 0 instead of 2.
    EXPECT_EQ (inDfu->firstAltProtocols, (std::vector<std::uint8_t>{dfu::kProtocolDfuMode}));

    libusb_device_handle* dfuHandle = usb.Open (kOrvelleVendorId, kVelmoraProductId);
    ASSERT_NE (dfuHandle, nullptr);
    ASSERT_EQ (libusb_claim_interface (dfuHandle, 0), 0);
    const Bytes image = testing::ShippedImage();
    Download (dfuHandle, image);
    // Compares the whole image byte for byte, so a lost, doubled or swapped block shows up here
    // even though Download ignores its results.
    EXPECT_EQ (bus.ReceivedBy (velmora), image);
    EXPECT_EQ (Request (dfuHandle, kDfuOut, kRequestResetFromDfu, 0, 0), 0);
    libusb_close (dfuHandle);

    ASSERT_TRUE (bus.WaitUntilSettled (kSettle));
    const auto back = FindVelmora (usb);
    ASSERT_TRUE (back);
    // The version differs from the factory one checked in the first test, which shows that the new
    // image is running. The high byte is the major part: 0x0102 reads as 01.02.
    EXPECT_EQ (back->bcdDevice, 0x0102);
    EXPECT_EQ (back->firstAltProtocols.size(), 3u);

    const auto trace = bus.TraceOf (velmora);
    // The trace also holds the status requests and both resets, so downloads are picked out by
    // request type and number together.
    const auto dnloads = std::count_if (trace.begin(), trace.end(),
                                        [] (const TraceRecord& r)
                                        { return r.bmRequestType == kDfuOut && r.bRequest == dfu::kRequestDnload; });
    // 981 blocks of image data plus the empty download that closes the transfer.
    EXPECT_EQ (dnloads, 982);
}

TEST (SimulatedBus, AnUnansweredTransferTimesOutAndTheNextOneWorks)
{
    Bus bus;
    VelmoraOptions options;
    options.startMode = VelmoraMode::Dfu;
    // nullopt means that the fault was accepted. It is asserted because with a misspelt fault the
    // device would answer normally and the test would check nothing.
    ASSERT_EQ (ApplyFault ("hang-at-block=0", options), std::nullopt);
    Velmora& velmora = bus.AddVelmora (options);
    Libusb usb;
    libusb_device_handle* h = usb.Open (kOrvelleVendorId, kVelmoraProductId);
    ASSERT_NE (h, nullptr);
    unsigned char block[kBlock] = {};
    constexpr unsigned kShortTimeoutMs = 200;
    EXPECT_EQ (Request (h, kDfuOut, dfu::kRequestDnload, 0, 0, block, kBlock, kShortTimeoutMs), LIBUSB_ERROR_TIMEOUT);
    unsigned char status[dfu::kStatusReplySize];
    // A positive result is the byte count, here a full six-byte DFU status reply. Its byte 4 is
    // the device state, which must be idle again after the abandoned block.
    EXPECT_EQ (Request (h, kDfuIn, dfu::kRequestGetStatus, 0, 0, status, sizeof status), 6);
    EXPECT_EQ (status[4], dfu::kDfuIdle);
    libusb_close (h);
    const auto trace = bus.TraceOf (velmora);
    // Guards the index below: with fewer than two records, size() - 2 would wrap round to a huge
    // number.
    ASSERT_GE (trace.size(), 2u);
    // The last record is the status request, the one before it the hung download. When libusb
    // gives up on a transfer the kernel kills it, and a killed transfer ends with -ENOENT.
    EXPECT_EQ (trace[trace.size() - 2].result, -ENOENT);
}

TEST (SimulatedBus, DevicesAreListedInReversePortOrderAndOddOnesBehave)
{
    Bus bus;
    bus.AddCatalogDevice ("dock", 1);
    bus.AddVelmora ({}, 2);
    bus.AddCatalogDevice ("foreign", 3);
    bus.AddCatalogDevice ("velmora-unconfigured", 4);
    bus.AddCatalogDevice ("unopenable", 5);
    Libusb usb;
    const auto seen = usb.List();
    std::vector<std::uint16_t> products;
    for (const auto& d : seen)
        products.push_back (d.productId);
    // Ports 5 down to 1: unopenable, unconfigured, foreign, Velmora, dock. Three neighbours share
    // product 0x0003, so the order is pinned by the two ends; seen[1] is the device on port 4.
    EXPECT_EQ (products, (std::vector<std::uint16_t>{0x0007, 0x0003, 0x0003, 0x0003, 0x0001}));
    EXPECT_EQ (seen[1].configResult, LIBUSB_ERROR_NOT_FOUND) << "no active configuration";
    int openResult = 0;
    EXPECT_EQ (usb.Open (kOrvelleVendorId, 0x0007, &openResult), nullptr);
    EXPECT_EQ (openResult, LIBUSB_ERROR_IO);
}

TEST (SimulatedBus, FastSleepSkipsSimulatedTimeButKeepsItsOrder)
{
    Bus bus;
    VelmoraOptions options;
    // The value is in milliseconds: after the reset the device stays away for 25 s of simulated
    // time.
    ASSERT_EQ (ApplyFault ("dfu-return-late=25000", options), std::nullopt);
    bus.AddVelmora (options);
    bus.EnableFastSleep();
    Libusb usb;
    libusb_device_handle* h = usb.Open (kOrvelleVendorId, kVelmoraProductId);
    ASSERT_NE (h, nullptr);
    ASSERT_EQ (libusb_claim_interface (h, 2), 0);
    ASSERT_EQ (Request (h, kDfuOut, kRequestResetIntoDfu, 0, 2), 0);
    libusb_close (h);

    // The shell finds sleep through PATH, where the bus has put its own. That one moves simulated
    // time on by 20 s, which leaves 5 of the 25 s to go.
    EXPECT_EQ (std::system ("sleep 20"), 0);
    EXPECT_FALSE (FindVelmora (usb)) << "25 s away outlasts a 20 s sleep";
    EXPECT_FALSE (bus.Settled());
    // 20 + 5 reaches exactly the 25 s at which the device returns. If the two sleeps did not add
    // up, it would still be missing.
    EXPECT_EQ (std::system ("sleep 5"), 0);
    const auto back = FindVelmora (usb);
    ASSERT_TRUE (back) << "and not a 20 s plus a 5 s one";
    EXPECT_EQ (back->firstAltProtocols, (std::vector<std::uint8_t>{dfu::kProtocolDfuMode}));
    EXPECT_EQ (bus.SleepLog(), (std::vector<std::string>{"20", "5"}));
}

// A udev monitor as libusb opens one; umockdev turns it into a socket of the
// testbed's. It reads only when the test says so.
int OpenUeventMonitor()
{
    const int fd = socket (AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT);
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = 1; // the kernel's uevents
    // The comma expression closes the socket and then returns -1, so a failed bind looks to the
    // caller like a failed socket call and leaks nothing. On success the caller owns the
    // descriptor and has to close it.
    if (fd >= 0 && bind (fd, reinterpret_cast<sockaddr*> (&address), sizeof address) != 0)
        return close (fd), -1;
    return fd;
}

void DrainUevents (int monitor)
{
    char uevent[4096];
    // Each recv takes one whole message and drops what does not fit, which does no harm since the
    // contents are not used. With the queue empty, the non-blocking call returns -1 and ends the
    // loop.
    while (recv (monitor, uevent, sizeof uevent, MSG_DONTWAIT) > 0)
    {
    }
}

// Must be well above the few milliseconds an unhindered fast sleep takes and well below kSettle,
// since the test measures between these two bounds.
constexpr auto kMonitorReadsAfter = 400ms;

// Uses the steady clock, so a change of the system time cannot distort it. The figure includes
// starting the shell, so it can run a little over the sleep itself, never under.
std::chrono::milliseconds TimeOf (const char* command)
{
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ (std::system (command), 0) << command;
    return std::chrono::duration_cast<std::chrono::milliseconds> (std::chrono::steady_clock::now() - start);
}

// A short sleep must not wake before the host has read the bus's changes,
// or a sleeper on a busy machine finds the device list from before them;
// and it never takes longer than the real sleep would.
TEST (SimulatedBus, FastSleepEndsOnceEveryMonitorHasReadTheChangesAndNeverAfterTheRealWait)
{
    Bus bus;
    Velmora& velmora = bus.AddVelmora();
    bus.EnableFastSleep();
    const int monitor = OpenUeventMonitor();
    ASSERT_GE (monitor, 0);

    // The replug leaves messages in the monitor's queue, and nothing reads them until after the
    // first sleep.
    bus.Replug (velmora);
    ASSERT_TRUE (bus.WaitUntilSettled (kSettle));
    EXPECT_GE (TimeOf ("sleep 1"), 1s) << "a monitor that never reads costs the real wait";

    // Clears what the first replug left, so that the second sleep waits for the second replug
    // alone.
    DrainUevents (monitor);
    bus.Replug (velmora);
    ASSERT_TRUE (bus.WaitUntilSettled (kSettle));
    // The reading needs its own thread because TimeOf blocks this one until the sleep ends.
    auto reader = std::async (std::launch::async,
                              [monitor]
                              {
                                  std::this_thread::sleep_for (kMonitorReadsAfter);
                                  DrainUevents (monitor);
                              });
    const auto slept = TimeOf ("sleep 20");
    // Both bounds matter: under 400 ms the sleep ignored the unread messages, and at 10 s or more
    // it was heading for its real 20 s.
    EXPECT_GE (slept, kMonitorReadsAfter) << "woke before the monitor read the replug";
    EXPECT_LT (slept, kSettle) << "waited on after it had read it";
    // The thread must be done before the descriptor is closed, or it could read from a closed or
    // reused one.
    reader.get();
    close (monitor);
}

// A held sleep is logged and left unanswered until the test lets it go; then
// it skips the simulated time as any other, and later sleeps are not held.
TEST (SimulatedBus, HeldSleepEndsOnlyOnceReleasedAndThenSkipsAsBefore)
{
    constexpr auto kHeldAtLeast = 300ms; // an unheld sleep is answered within a few ms
    // A future from std::async waits in its destructor for its task. Were these destroyed before
    // the bus, an early return from a failed assertion would wait for a sleep that nobody answers.
    std::future<int> sleep20, sleep2;    // outlive the bus, whose end answers a sleep still held
    Bus bus;
    VelmoraOptions options;
    ASSERT_EQ (ApplyFault ("dfu-return-late=15000", options), std::nullopt);
    bus.AddVelmora (options);
    bus.EnableFastSleep();
    bus.HoldSleeps();
    Libusb usb;
    libusb_device_handle* h = usb.Open (kOrvelleVendorId, kVelmoraProductId);
    ASSERT_NE (h, nullptr);
    ASSERT_EQ (libusb_claim_interface (h, 2), 0);
    ASSERT_EQ (Request (h, kDfuOut, kRequestResetIntoDfu, 0, 2), 0);
    libusb_close (h);

    sleep20 = std::async (std::launch::async, [] { return std::system ("sleep 20"); });
    const auto deadline = std::chrono::steady_clock::now() + kSettle;
    // The deadline turns a sleep that never reaches the log into a failed expectation instead of
    // an endless loop.
    while (bus.SleepLog().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for (1ms);
    EXPECT_EQ (bus.SleepLog(), std::vector<std::string>{"20"}) << "logged while held";
    EXPECT_EQ (sleep20.wait_for (kHeldAtLeast), std::future_status::timeout) << "answered while held";
    bus.ReleaseSleeps();
    EXPECT_EQ (sleep20.get(), 0);
    EXPECT_TRUE (FindVelmora (usb)) << "15 s away is within the 20 s skipped once released";

    sleep2 = std::async (std::launch::async, [] { return std::system ("sleep 2"); });
    EXPECT_EQ (sleep2.wait_for (kSettle), std::future_status::ready) << "held after the release";
    EXPECT_EQ (bus.SleepLog(), (std::vector<std::string>{"20", "2"}));
}

TEST (SimulatedBus, BusesComeAndGoInOneProcessAndTidyUp)
{
    // The second round shows that the first left nothing behind that would stop a new bus in the
    // same process.
    for (int round = 0; round < 2; ++round)
    {
        std::string root;
        {
            Bus bus;
            // Copied because the path is needed after the bus is gone. The end of this inner block
            // destroys usb first and then the bus, and the checks below look at what remains.
            root = bus.RootDir();
            bus.AddVelmora ({}, 3);
            bus.EnableFastSleep();
            Libusb usb;
            ASSERT_TRUE (FindVelmora (usb)) << "round " << round;
        }
        EXPECT_FALSE (std::filesystem::exists (root));
        const char* path = std::getenv ("PATH");
        EXPECT_EQ (std::string (path).find (Bus::FakeSleepDirectory()), std::string::npos);
        EXPECT_EQ (std::getenv (kSleepSocketVariable), nullptr);
    }
}

// The device with these IDs on that port in libusb's list.
std::optional<SeenDevice> FindOnPort (const Libusb& usb, std::uint8_t port)
{
    // The port alone decides the match, so callers that care about the device's kind or mode check
    // the returned entry.
    for (const auto& d : usb.List())
        if (d.port == port)
            return d;
    return std::nullopt;
}

::testing::AssertionResult Reports (HotplugWatch& watch, bool arrived, std::uint8_t port, std::uint16_t productId,
                                    std::uint8_t* address = nullptr)
{
    // Takes one event off the watch, so calls must follow the order of events: a replug needs one
    // call for the departure and another for the arrival.
    const auto event = watch.Next (kHotplugWait);
    if (!event)
        return ::testing::AssertionFailure() << "no hot-plug event within " << kHotplugWait.count() << " s";
    if (event->arrived != arrived || event->port != port || event->vendorId != kOrvelleVendorId ||
        event->productId != productId)
        return ::testing::AssertionFailure() << (event->arrived ? "arrived " : "left ") << "1-" << int{event->port}
                                             << " " << std::hex << event->vendorId << ":" << event->productId;
    // Written only when the event matched; after a failure the caller's variable keeps its old
    // value.
    if (address != nullptr)
        *address = event->address;
    return ::testing::AssertionSuccess();
}

TEST (HotPlug, AnUnplugIsSeenLeavingAndEndsTheTransferInFlight)
{
    Bus bus;
    VelmoraOptions options;
    options.startMode = VelmoraMode::Dfu;
    ASSERT_EQ (ApplyFault ("hang-at-block=0", options), std::nullopt);
    Velmora& velmora = bus.AddVelmora (options, 2);
    bus.AddCatalogDevice ("dock", 1);
    Libusb usb;
    HotplugWatch watch (usb.context);
    ASSERT_TRUE (watch.Registered());
    libusb_device_handle* h = usb.Open (kOrvelleVendorId, kVelmoraProductId);
    ASSERT_NE (h, nullptr);
    unsigned char block[kBlock] = {};
    // Sent without a timeout, so only the unplug can end it. The block is declared before the
    // future and therefore outlives the thread that reads it.
    auto inFlight = std::async (std::launch::async,
                                [h, &block] { return Request (h, kDfuOut, dfu::kRequestDnload, 0, 0, block, kBlock); });
    // The transfer enters the trace while still unanswered. Waiting for that record makes sure the
    // unplug hits a transfer in flight and not one yet to be sent.
    while (bus.TraceOf (velmora).empty())
        std::this_thread::sleep_for (1ms);

    bus.Unplug (velmora);
    ASSERT_EQ (inFlight.wait_for (kSettle), std::future_status::ready) << "the hung transfer never ended";
    EXPECT_EQ (inFlight.get(), LIBUSB_ERROR_NO_DEVICE);
    EXPECT_TRUE (Reports (watch, false, 2, kVelmoraProductId));
    EXPECT_FALSE (FindOnPort (usb, 2)) << "gone from the list";
    EXPECT_TRUE (FindOnPort (usb, 1)) << "the other device stays";
    unsigned char status[dfu::kStatusReplySize];
    EXPECT_EQ (Request (h, kDfuIn, dfu::kRequestGetStatus, 0, 0, status, sizeof status), LIBUSB_ERROR_NO_DEVICE);
    libusb_close (h);
    EXPECT_FALSE (bus.Present (velmora));
    EXPECT_EQ (bus.DeviceOnPort (2), nullptr) << "its port is free";
    // The same record as the loop above waited for, now completed with the kernel's code for a
    // device that has gone.
    EXPECT_EQ (bus.TraceOf (velmora).front().result, -ENODEV);
    EXPECT_FALSE (watch.Next (100ms)) << "and nothing comes back";
}

TEST (HotPlug, APlugIsSeenArrivingAndAReplugTakesANewDeviceNumberOnThePort)
{
    Bus bus;
    bus.AddCatalogDevice ("dock", 1);
    VelmoraOptions options;
    options.startMode = VelmoraMode::Dfu;
    // Held creates the device without plugging it in, so the watch can be registered before its
    // first arrival.
    Velmora& velmora = bus.AddVelmora (options, 4, Presence::Held);
    Libusb usb;
    HotplugWatch watch (usb.context);
    EXPECT_FALSE (FindOnPort (usb, 4)) << "held off the bus";
    EXPECT_THROW (bus.AddCatalogDevice ("charger", 4), std::invalid_argument) << "its port is kept for it";

    bus.Plug (velmora);
    std::uint8_t first = 0;
    ASSERT_TRUE (Reports (watch, true, 4, kVelmoraProductId, &first));
    EXPECT_EQ (first, bus.DevnumOf (velmora));
    const auto listed = FindOnPort (usb, 4);
    ASSERT_TRUE (listed);
    EXPECT_EQ (listed->address, first);
    EXPECT_EQ (listed->firstAltProtocols, (std::vector<std::uint8_t>{dfu::kProtocolDfuMode})) << "as it was made";
    EXPECT_THROW (bus.Plug (velmora), std::logic_error) << "already in";

    bus.Unplug (velmora);
    EXPECT_TRUE (Reports (watch, false, 4, kVelmoraProductId));
    bus.Plug (velmora);
    std::uint8_t second = 0;
    ASSERT_TRUE (Reports (watch, true, 4, kVelmoraProductId, &second));
    EXPECT_NE (second, first);
    // The start mode from the options holds for the first appearance only: this device began in
    // DFU mode, yet after an unplug it comes back in application mode.
    EXPECT_EQ (bus.ModeOf (velmora), VelmoraMode::Application) << "powered up afresh";

    bus.Replug (velmora);
    EXPECT_TRUE (Reports (watch, false, 4, kVelmoraProductId));
    std::uint8_t third = 0;
    ASSERT_TRUE (Reports (watch, true, 4, kVelmoraProductId, &third));
    EXPECT_NE (third, second);
    EXPECT_EQ (FindOnPort (usb, 4)->address, third);

    Device& added = bus.AddCatalogDevice ("charger", 6);
    EXPECT_TRUE (Reports (watch, true, 6, 0x0002)) << "added while libusb runs";
    EXPECT_EQ (bus.LastOnPort (6), &added);
}

// Device numbers are seven bits, given in turn and never one in use: a
// device that comes and goes hundreds of times never takes the number of one
// that stays, which libusb would then take for the same device.
TEST (HotPlug, DeviceNumbersWrapButNeverTakeOneInUse)
{
    Bus bus;
    Velmora& velmora = bus.AddVelmora ({}, 1);
    Device& dock = bus.AddCatalogDevice ("dock", 2);
    Libusb usb;
    const auto stays = bus.DevnumOf (velmora);
    std::set<unsigned> given;
    constexpr int kAppearances = 300; // more than there are numbers
    for (int i = 0; i < kAppearances; ++i)
    {
        bus.Unplug (dock);
        bus.Plug (dock);
        const auto number = bus.DevnumOf (dock);
        ASSERT_NE (number, stays) << "appearance " << i;
        ASSERT_GE (number, 2u);
        ASSERT_LE (number, 127u);
        given.insert (number);
    }
    // Seven bits give 1 to 127. Less number 1 for the root hub and the one the Velmora keeps, 125
    // are left, and 300 appearances go round them more than twice.
    EXPECT_EQ (given.size(), 125u) << "every number but the root hub's and the one in use";
    ASSERT_TRUE (bus.WaitUntilSettled (std::chrono::seconds (10)));
    const auto listed = FindOnPort (usb, 1);
    ASSERT_TRUE (listed);
    EXPECT_EQ (listed->address, stays);
}

// Capabilities belong to a thread: this one loses those that override file
// modes until it is destroyed, the rest of the process keeps them.
class WithoutDacOverride final
{
public:
    WithoutDacOverride()
    {
        // The raw call acts on the calling thread alone. The full set is saved first, so that the
        // destructor can put it back.
        syscall (SYS_capget, &header, saved);
        __user_cap_data_struct reduced[_LINUX_CAPABILITY_U32S_3];
        std::copy (std::begin (saved), std::end (saved), std::begin (reduced));
        // Each set spans two 32-bit words, so a capability needs a word index and a mask: numbers
        // 1 and 2 are both in word 0, with masks 0x2 and 0x4. Only the effective bits are cleared;
        // the permitted ones stay, without which they could not be raised again.
        for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH})
            reduced[CAP_TO_INDEX (cap)].effective &= ~CAP_TO_MASK (cap);
        syscall (SYS_capset, &header, reduced);
    }
    // Has to run on the thread that ran the constructor, since it restores the caller's own set.
    ~WithoutDacOverride() { syscall (SYS_capset, &header, saved); }
    WithoutDacOverride (const WithoutDacOverride&) = delete;
    WithoutDacOverride& operator= (const WithoutDacOverride&) = delete;

private:
    // Process ID 0 means the calling thread; version 3 is the layout with two words per set.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved[_LINUX_CAPABILITY_U32S_3] = {};
};

TEST (NodeAccess, ALockedNodeAnswersAccessToAHostWithoutDacOverride)
{
    Bus bus;
    bus.AddVelmora ({}, 1);
    Device& locked = bus.AddCatalogDevice ("velmora", 2, Presence::Held);
    // Locked while still held, so the node is never open to the host, not even briefly after the
    // plug.
    bus.LockNode (locked);
    bus.Plug (locked);
    Libusb usb;
    // Both devices carry the same IDs, so the port selects which node to open. A handle that does
    // open is closed at once and only the result code is kept.
    auto openResult = [&usb] (std::uint8_t port)
    {
        int result = 0;
        libusb_device_handle* h = usb.Open (kOrvelleVendorId, kVelmoraProductId, &result, port);
        if (h != nullptr)
            libusb_close (h);
        return result;
    };
    {
        WithoutDacOverride host;
        EXPECT_EQ (openResult (2), LIBUSB_ERROR_ACCESS);
        // The control case: the thread without the capabilities can still open an ordinary node,
        // so the refusal above comes from the lock.
        EXPECT_EQ (openResult (1), 0);
    }
    // Only root has the override to regain once host is destroyed; for an ordinary user the node
    // stays shut.
    if (geteuid() == 0)
    {
        EXPECT_EQ (openResult (2), 0) << "the capability, not a broken node, kept it shut";
    }
}

} // namespace
} // namespace velmora::sim

int main (int argc, char** argv)
{
    // A preloaded library takes effect only from the start of a process, so this comes before any
    // other work. It also gets the arguments before InitGoogleTest removes its own flags from
    // them.
    velmora::sim::EnsureUmockdevPreload (argc, argv);
    ::testing::InitGoogleTest (&argc, argv);
    return RUN_ALL_TESTS();
}
