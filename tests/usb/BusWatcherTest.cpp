#include "BusWatcher.h"
#include "Bus.h"
#include "DeviceIds.h"
#include "LibusbWarnings.h"
#include "MainComponent.h"
#include "PlaceLock.h"
#include "RestartWait.h"
#include "SharedCoutCapture.h"
#include "SimulatedUpdate.h"
#include "StartupListing.h"
#include "TestSupport.h"
#include "UpdateSequence.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <thread>

using velmora::sim::Bus;
using velmora::sim::Velmora;

namespace
{
const std::string kVelmoraLine = "Device Product :\"Velmora\", Manufacturer :\"Orvelle\", Serial \"VLM-000123\", "
                                 "vId = 0x3a7d pId = 0x0003 Firmware Version = v01.00\n";
const std::string kDockLine = "Device Product :\"Velmora Dock\", Manufacturer :\"Orvelle\", Serial \"VDK-000045\", "
                              "vId = 0x3a7d pId = 0x0001 Firmware Version = v02.10\n";

// String descriptor requests in a device's trace: what opening and reading it sent.
size_t StringReads (const Bus& bus, const velmora::sim::Device& device)
{
    size_t reads = 0;
    constexpr uint8_t kDeviceToHost = 0x80, kGetDescriptor = 0x06, kStringDescriptor = 0x03;
    for (const auto& record : bus.TraceOf (device))
        reads += record.bmRequestType == kDeviceToHost && record.bRequest == kGetDescriptor &&
                 (record.wValue >> 8) == kStringDescriptor;
    return reads;
}

size_t Entries (const char* folder)
{
    const std::filesystem::directory_iterator entries (folder);
    return static_cast<size_t> (std::distance (begin (entries), end (entries)));
}

// This process's open descriptors: those on the simulated bus's device nodes
// (the simulator keeps one for each appearance; a handle the app leaked would
// be one more), and those on anything but a socket (the simulator's ioctl
// sockets come and go with its nodes, and are left out).
struct Descriptors final
{
    size_t onNodes = 0;
    size_t others = 0;

    static Descriptors Now (const std::string& busRoot)
    {
        Descriptors open;
        for (const auto& entry : std::filesystem::directory_iterator ("/proc/self/fd"))
        {
            std::error_code error;
            const auto target = std::filesystem::read_symlink (entry.path(), error).string();
            if (error || target.starts_with ("socket:"))
                continue;
            (target.starts_with (busRoot) ? open.onNodes : open.others) += 1;
        }
        return open;
    }
};

// Orvelle devices in libusb's list, opened or not.
size_t OrvelleDevicesLibusbLists()
{
    libusb_device** list = nullptr;
    const auto count = libusb_get_device_list (nullptr, &list);
    size_t orvelle = 0;
    for (ssize_t i = 0; i < count; ++i)
    {
        libusb_device_descriptor descriptor{};
        orvelle += libusb_get_device_descriptor (list[i], &descriptor) == 0 && descriptor.idVendor == kOrvelleVendorId;
    }
    libusb_free_device_list (list, 1);
    return orvelle;
}

// What a watcher reported, in order.
struct Reports final
{
    std::vector<BusWatcher::Change> changes;
    BusWatcher::OnChange Recorder()
    {
        return [this] (const BusWatcher::Change& change) { changes.push_back (change); };
    }
    // What left and what arrived, over all the changes in order.
    BusWatcher::Change Together() const
    {
        BusWatcher::Change all;
        for (const auto& change : changes)
        {
            all.left.insert (all.left.end(), change.left.begin(), change.left.end());
            all.arrived.insert (all.arrived.end(), change.arrived.begin(), change.arrived.end());
        }
        return all;
    }
};
} // namespace

// Plugged in again while nothing runs: the log says it left and came back, as
// the listing named it; only the new arrival is read, and the button stays.
TEST (BusWatcherTest, WindowLogsAReplugAndReadsOnlyTheArrival)
{
    SharedCoutCapture out;
    LibusbWarnings warnings;
    {
        Bus bus;
        auto& velmora = bus.AddVelmora();
        MainComponent component;
        auto& log = *FindLog (component);
        const auto listed = log.getText().toStdString();
        const auto readsAtStart = StringReads (bus, velmora);

        bus.Replug (velmora);
        const auto expected = listed + "Disconnected: " + kVelmoraLine + "Connected: " + kVelmoraLine;
        EXPECT_TRUE (PumpUntil ([&] { return log.getText().toStdString() == expected; }))
            << log.getText().toStdString();
        PumpMessages (200);
        EXPECT_EQ (log.getText().toStdString(), expected);
        EXPECT_EQ (StringReads (bus, velmora), 2 * readsAtStart);
        EXPECT_TRUE (FindButton (component)->isEnabled());
    }
    EXPECT_EQ (out.Text(), "UpdateThread constructor\nUpdateThread destructor\n");
    EXPECT_EQ (LibusbWarnings::Text(), "");
}

// A Velmora that arrives in DFU mode is named so below its "Connected:" line;
// its departure is its listing line alone.
TEST (BusWatcherTest, AVelmoraArrivingInDfuModeIsNamedSoBelowItsConnectedLine)
{
    SharedCoutCapture out;
    LibusbWarnings warnings;
    {
        Bus bus;
        bus.AddVelmora ({}, 1);
        MainComponent component;
        auto& log = *FindLog (component);
        const auto listed = log.getText().toStdString();

        velmora::sim::VelmoraOptions inDfuMode;
        inDfuMode.serial = "VLM-000200";
        inDfuMode.startMode = velmora::sim::VelmoraMode::Dfu;
        auto& arrival = bus.AddVelmora (inDfuMode, 2);
        const auto line = "Device Product :\"Velmora\", Manufacturer :\"Orvelle\", Serial \"VLM-000200\", "
                          "vId = 0x3a7d pId = 0x0003 Firmware Version = v01.00\n";
        const auto arrived = listed + "Connected: " + line +
                             "The Velmora at bus 1 port 2 is in firmware-upgrade (DFU) mode, as an update that did "
                             "not finish leaves it: Update Velmora (or --update) repairs it.\n";
        EXPECT_TRUE (PumpUntil ([&] { return log.getText().toStdString() == arrived; })) << log.getText().toStdString();

        bus.Unplug (arrival);
        const auto left = arrived + "Disconnected: " + line;
        EXPECT_TRUE (PumpUntil ([&] { return log.getText().toStdString() == left; })) << log.getText().toStdString();
        PumpMessages (200);
        EXPECT_EQ (log.getText().toStdString(), left);
        EXPECT_TRUE (FindButton (component)->isEnabled());
    }
    EXPECT_EQ (out.Text(), "UpdateThread constructor\nUpdateThread destructor\n");
    EXPECT_EQ (LibusbWarnings::Text(), "");
}

// The app reads the bus on a thread of its own while the framework starts,
// and the window's content takes that read. A unit plugged in after the read
// but before the watcher listened is shown arriving, once; the unit read is
// listed, not shown arriving.
TEST (BusWatcherTest, AUnitPluggedInAfterTheStartupReadIsShownArrivingOnce)
{
    SharedCoutCapture out;
    LibusbWarnings warnings;
    {
        Bus bus;
        bus.AddVelmora();
        StartupListing::Begin();
        // The read takes milliseconds; the dock must come after it.
        std::this_thread::sleep_for (std::chrono::seconds (3));
        bus.AddCatalogDevice ("dock", 2);
        // Its arrival handled with nobody listening, as when it comes while
        // start-up's own transfers handle libusb's events.
        ASSERT_TRUE (PumpUntil ([] { return OrvelleDevicesLibusbLists() == 2; }));
        timeval now{};
        libusb_handle_events_timeout_completed (nullptr, &now, nullptr);
        MainComponent component;
        auto& log = *FindLog (component);
        const auto expected = "Orvelle Velmora firmware updater started\nDetected Orvelle devices:\n" + kVelmoraLine +
                              "\nConnected: " + kDockLine;
        EXPECT_TRUE (PumpUntil ([&] { return log.getText().toStdString() == expected; }))
            << log.getText().toStdString();
        PumpMessages (200);
        EXPECT_EQ (log.getText().toStdString(), expected);
        EXPECT_TRUE (FindButton (component)->isEnabled());
    }
    EXPECT_EQ (out.Text(), "UpdateThread constructor\nUpdateThread destructor\n");
    EXPECT_EQ (LibusbWarnings::Text(), "");
}

// Many plug-ins in a row cost the app no thread and no descriptor. The log
// tells the first two and a half, then names the Velmora once as one that
// keeps connecting and disconnecting; from then on its arrivals are not
// opened at all, while the button still follows each. Once it has stayed for
// the quiet time, it is read once more, and the log counts its comings and
// goings and names it as it is. The simulated bus lives in this process too,
// and keeps what it made for each appearance: that share is measured first,
// with no app running.
TEST (BusWatcherTest, TwoHundredReplugsLeaveThreadsAndDescriptorsAsTheyWere)
{
    SharedCoutCapture out;
    LibusbWarnings warnings;
    {
        Bus bus;
        auto& velmora = bus.AddVelmora();
        const auto Replug = [&]
        {
            bus.Unplug (velmora);
            bus.Plug (velmora);
        };
        constexpr size_t kBusOnlyCycles = 10;
        const auto busOnlyBefore = Descriptors::Now (bus.RootDir());
        for (size_t i = 0; i < kBusOnlyCycles; ++i)
        {
            Replug();
            ASSERT_TRUE (bus.WaitUntilSettled (std::chrono::seconds (10)));
        }
        const auto busNodesPerCycle =
            (Descriptors::Now (bus.RootDir()).onNodes - busOnlyBefore.onNodes) / kBusOnlyCycles;

        const auto readsBefore = StringReads (bus, velmora);
        MainComponent component;
        auto& log = *FindLog (component);
        auto& button = *FindButton (component);
        const auto listed = log.getText().toStdString();
        const auto readsPerArrival = StringReads (bus, velmora) - readsBefore;
        ASSERT_GT (readsPerArrival, 0u);
        // Each half waits for the button, which follows the bus whatever the log says.
        const auto CycleOnce = [&]
        {
            bus.Unplug (velmora);
            if (!PumpUntil ([&] { return !button.isEnabled(); }))
                return false;
            bus.Plug (velmora);
            return PumpUntil ([&] { return button.isEnabled(); });
        };
        ASSERT_TRUE (CycleOnce()); // libusb's and the bus's own first-use costs
        const auto threads = Entries ("/proc/self/task");
        const auto descriptors = Descriptors::Now (bus.RootDir());
        const auto readsBeforeCycles = StringReads (bus, velmora);
        constexpr size_t kCycles = 200;
        for (size_t i = 0; i < kCycles; ++i)
            ASSERT_TRUE (CycleOnce()) << "cycle " << i;
        PumpMessages (200);
        const auto pair = "Disconnected: " + kVelmoraLine + "Connected: " + kVelmoraLine;
        const auto named =
            listed + pair + pair + "Disconnected: " + kVelmoraLine +
            "Keeps connecting and disconnecting at bus 1 port 1 (the cable or the hub may be at fault): " +
            kVelmoraLine;
        EXPECT_EQ (log.getText().toStdString(), named);
        // The two arrivals read after the first cycle: the second, and the
        // third, which named the Velmora.
        EXPECT_EQ (StringReads (bus, velmora), readsBeforeCycles + 2 * readsPerArrival);
        EXPECT_EQ (Entries ("/proc/self/task"), threads);
        // The bus's descriptors for the last replug come and go just after
        // the watcher has seen it: a count taken at that moment can be off by
        // one. A leak stays off.
        constexpr int kSettleMs = 2000;
        const auto expectedOnNodes = descriptors.onNodes + kCycles * busNodesPerCycle;
        PumpUntil ([&] { return Descriptors::Now (bus.RootDir()).onNodes == expectedOnNodes; }, kSettleMs);
        const auto after = Descriptors::Now (bus.RootDir());
        EXPECT_EQ (after.onNodes, expectedOnNodes);
        EXPECT_EQ (after.others, descriptors.others);

        // Quiet now: read once, then counted and named as it is.
        const auto counted = named +
                             "Since then the device at bus 1 port 1 came 198 times and went 198 times; it "
                             "has stayed as it is for 10 s now.\nConnected: " +
                             kVelmoraLine;
        constexpr int kQuietWaitMs = 30000;
        EXPECT_TRUE (PumpUntil ([&] { return log.getText().toStdString() == counted; }, kQuietWaitMs))
            << log.getText().toStdString();
        EXPECT_EQ (StringReads (bus, velmora), readsBeforeCycles + 3 * readsPerArrival);
        EXPECT_TRUE (button.isEnabled());
    }
    EXPECT_EQ (LibusbWarnings::Text(), "");
}

// The same comparison on a timer, where there is no hot-plug: a change is
// seen within the poll interval, and wake-ups with nothing new report nothing.
TEST (BusWatcherTest, PollingSeesAReplugWithinItsIntervalAndNothingElse)
{
    LibusbWarnings warnings;
    {
        Bus bus;
        auto& velmora = bus.AddVelmora ({}, 1);
        bus.AddCatalogDevice ("dock", 2);
        ASSERT_EQ (libusb_init (nullptr), 0);
        {
            Reports reports;
            BusWatcher watcher (reports.Recorder(), BusWatcher::Following::Polling);
            EXPECT_FALSE (watcher.UsesHotplug());
            watcher.Know (ReadOrvelleDevices());
            for (int i = 0; i < 5; ++i)
                watcher.Reconcile();
            PumpMessages (2 * BusWatcher::kPollIntervalMs);
            EXPECT_TRUE (reports.changes.empty());

            bus.Replug (velmora);
            ASSERT_TRUE (bus.WaitUntilSettled (std::chrono::seconds (10)));
            const auto replugged = std::chrono::steady_clock::now();
            ASSERT_TRUE (PumpUntil ([&] { return !reports.changes.empty(); }));
            // The interval, and what a loaded machine adds to a timer's wake-up.
            EXPECT_LT (std::chrono::steady_clock::now() - replugged, std::chrono::seconds (2));
            PumpMessages (2 * BusWatcher::kPollIntervalMs);
            // The follower polls on a thread of its own, which may look between
            // the replug's removal and its arrival.
            ASSERT_LE (reports.changes.size(), 2u);
            const auto change = reports.Together();
            ASSERT_EQ (change.left.size(), 1u);
            ASSERT_EQ (change.arrived.size(), 1u);
            EXPECT_EQ (change.left.front().Line(), kVelmoraLine);
            EXPECT_EQ (change.arrived.front().Line(), kVelmoraLine);
            EXPECT_EQ (change.left.front().place, change.arrived.front().place);
            EXPECT_NE (change.left.front().address, change.arrived.front().address);
        }
        libusb_exit (nullptr);
    }
    EXPECT_EQ (LibusbWarnings::Text(), "");
}

// At a place passed over, an arrival is not opened: it is known as the
// device last read there, with its new device number. Once the place is no
// longer passed over, the unit is read and reported as refreshed; another
// place is read as ever meanwhile.
TEST (BusWatcherTest, AnArrivalAtAPlacePassedOverIsReadOnlyOnceThePlaceIsLeftAlone)
{
    LibusbWarnings warnings;
    {
        Bus bus;
        auto& passed = bus.AddVelmora ({}, 1);
        auto& other = static_cast<Velmora&> (bus.AddCatalogDevice ("velmora", 2));
        ASSERT_EQ (libusb_init (nullptr), 0);
        {
            Reports reports;
            BusWatcher watcher (reports.Recorder());
            watcher.Know (ReadOrvelleDevices());
            const auto Now = [&] (const DevicePlace& place) { return AtPlace (watcher.Known(), place); };
            const auto& known = watcher.Known();
            const auto main = std::find_if (known.begin(), known.end(),
                                            [] (const OrvelleDevice& d) { return d.serial == "VLM-000123"; });
            ASSERT_NE (main, known.end());
            const auto place = main->place;
            const auto address = main->address;
            const auto readsBefore = StringReads (bus, passed);
            const auto otherReadsBefore = StringReads (bus, other);

            watcher.PassOver ({place});
            bus.Replug (passed);
            bus.Replug (other);
            ASSERT_TRUE (PumpUntil ([&] { return Now (place) && Now (place)->address != address; }));
            ASSERT_TRUE (PumpUntil ([&] { return StringReads (bus, other) > otherReadsBefore; }));
            EXPECT_EQ (StringReads (bus, passed), readsBefore);
            EXPECT_TRUE (watcher.Unread (place));
            EXPECT_EQ (Now (place)->serial, std::optional<std::string> ("VLM-000123"));
            EXPECT_EQ (Now (place)->mode, FoundDevice::Mode::Application);
            EXPECT_TRUE (Now (place)->Opened());

            watcher.PassOver ({});
            ASSERT_TRUE (PumpUntil ([&] { return !watcher.Unread (place); }));
            EXPECT_EQ (StringReads (bus, passed) - readsBefore, StringReads (bus, other) - otherReadsBefore);
            ASSERT_FALSE (reports.changes.empty());
            const auto& refreshed = reports.changes.back().refreshed;
            ASSERT_EQ (refreshed.size(), 1u);
            EXPECT_EQ (refreshed.front().place, place);
            EXPECT_EQ (refreshed.front().Line(), kVelmoraLine);
            EXPECT_TRUE (reports.changes.back().left.empty());
            EXPECT_TRUE (reports.changes.back().arrived.empty());
        }
        libusb_exit (nullptr);
    }
    EXPECT_EQ (LibusbWarnings::Text(), "");
}

// While paused, nothing is read; resuming reports the net change, leaving the
// updated units out, and never opens them.
TEST (BusWatcherTest, ResumingReportsTheNetChangeButNotTheUpdatedUnits)
{
    LibusbWarnings warnings;
    {
        Bus bus;
        auto& updated = bus.AddVelmora ({}, 1);
        auto& other = bus.AddCatalogDevice ("velmora", 2);
        ASSERT_EQ (libusb_init (nullptr), 0);
        {
            Reports reports;
            BusWatcher watcher (reports.Recorder());
            watcher.Know (ReadOrvelleDevices());
            const auto& known = watcher.Known();
            const auto main = std::find_if (known.begin(), known.end(),
                                            [] (const OrvelleDevice& d) { return d.serial == "VLM-000123"; });
            ASSERT_NE (main, known.end());
            const auto updatedPlace = main->place;
            const auto readsBefore = StringReads (bus, updated);
            watcher.Pause();
            bus.Replug (updated);
            bus.Replug (static_cast<Velmora&> (other));
            ASSERT_TRUE (bus.WaitUntilSettled (std::chrono::seconds (10)));
            PumpMessages (500);
            EXPECT_TRUE (reports.changes.empty());

            watcher.Resume ({updatedPlace});
            ASSERT_TRUE (PumpUntil ([&] { return !reports.changes.empty(); }));
            ASSERT_EQ (reports.changes.size(), 1u);
            const auto& change = reports.changes.front();
            ASSERT_EQ (change.left.size(), 1u);
            ASSERT_EQ (change.arrived.size(), 1u);
            EXPECT_NE (change.left.front().place, updatedPlace);
            EXPECT_EQ (change.arrived.front().place, change.left.front().place);
            EXPECT_EQ (StringReads (bus, updated), readsBefore);
            PumpMessages (500);
            EXPECT_EQ (reports.changes.size(), 1u);
        }
        libusb_exit (nullptr);
    }
    EXPECT_EQ (LibusbWarnings::Text(), "");
}

// A unit updated while the watcher was paused is taken quietly, but as it is
// now: its new version and its mode, from libusb's copies of its descriptors,
// so that its later lines name the firmware it runs. It is asked nothing.
TEST (BusWatcherTest, ResumingTakesAnUpdatedUnitsNewVersionWithoutAskingIt)
{
    LibusbWarnings warnings;
    {
        Bus bus;
        auto& velmora = bus.AddVelmora();
        bus.EnableFastSleep();
        ASSERT_EQ (libusb_init (nullptr), 0);
        {
            Reports reports;
            BusWatcher watcher (reports.Recorder());
            watcher.Know (ReadOrvelleDevices());
            ASSERT_EQ (watcher.Known().size(), 1u);
            const auto place = watcher.Known().front().place;
            const auto serial = watcher.Known().front().serial;
            EXPECT_EQ (watcher.Known().front().descriptor.bcdDevice, kFactoryVersion);
            watcher.Pause();
            UpdateProgress progress;
            UpdateSequence sequence (
                {kOrvelleVendorId, kVelmoraProductId, UpdateSequence::Unlocked::GoOnAndNote, WaitForRestart},
                {[] (const std::string&) {}, [] (const std::string&) {}}, progress);
            ASSERT_EQ (sequence.Run ({place, serial}), UpdateEnding::Updated);
            ASSERT_TRUE (bus.WaitUntilSettled (std::chrono::seconds (10)));
            const auto readsBefore = StringReads (bus, velmora);

            watcher.Resume ({place});
            ASSERT_TRUE (PumpUntil ([&] { return watcher.Known().front().descriptor.bcdDevice == kShippedVersion; }))
                << "the updated unit is still known by its old version";
            EXPECT_EQ (watcher.Known().front().mode, FoundDevice::Mode::Application);
            EXPECT_EQ (watcher.Known().front().serial, std::optional<std::string> ("VLM-000123"));
            EXPECT_EQ (StringReads (bus, velmora), readsBefore);
            PumpMessages (500);
            EXPECT_TRUE (reports.changes.empty()) << "the updated unit was reported as a change";
        }
        libusb_exit (nullptr);
    }
    EXPECT_EQ (LibusbWarnings::Text(), "");
}

// A unit another updater is updating is listed as busy, sent nothing at all,
// and not offered; once that updater lets go of it, it is offered without a
// line of its own.
TEST (BusWatcherTest, AUnitAnotherUpdaterHoldsIsShownBusyAndLeftAloneUntilLetGo)
{
    SharedCoutCapture out;
    LibusbWarnings warnings;
    {
        Bus bus;
        auto& velmora = bus.AddVelmora ({}, 1);
        auto held = std::make_optional (PlaceLock::TryTake ({1, {1}}));
        ASSERT_EQ (held->GetState(), PlaceLock::State::Taken) << held->Reason();
        MainComponent component;
        const std::string listed = "Orvelle Velmora firmware updater started\n"
                                   "Detected Orvelle devices:\n"
                                   "Device vId = 0x3a7d pId = 0x0003 Firmware Version = v01.00, busy: another "
                                   "updater is updating it\n"
                                   "\n"
                                   "Could not find/open Velmora device\n";
        auto& log = *FindLog (component);
        EXPECT_EQ (log.getText().toStdString(), listed);
        auto& button = *FindButton (component);
        EXPECT_FALSE (button.isEnabled());
        PumpMessages (3 * BusWatcher::kPollIntervalMs);
        EXPECT_FALSE (button.isEnabled());
        EXPECT_TRUE (bus.TraceOf (velmora).empty());

        held.reset();
        EXPECT_TRUE (PumpUntil ([&] { return button.isEnabled(); }));
        EXPECT_EQ (log.getText().toStdString(), listed);
        EXPECT_GT (StringReads (bus, velmora), 0u);
    }
    EXPECT_EQ (out.Text(), "UpdateThread constructor\nUpdateThread destructor\n");
    EXPECT_EQ (LibusbWarnings::Text(), "");
}

namespace
{
// Waits on the test's own thread, the message thread, without running its
// loop: whatever happens meanwhile happens on other threads.
template <typename Condition> bool WaitWithoutMessages (Condition condition)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds (20);
    while (!condition())
    {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for (std::chrono::milliseconds (5));
    }
    return true;
}

// libusb gives up on a string descriptor read 1000 ms after sending it; the
// simulator sees it a little after it was sent.
constexpr std::chrono::milliseconds kUnansweredReadLasts{900};

bool Arrived (const BusWatcher::Change& change, const std::string& line)
{
    return std::any_of (change.arrived.begin(), change.arrived.end(),
                        [&line] (const OrvelleDevice& device) { return device.Line() == line; });
}

// Brings libusb up on the bus as it is, runs `body` with a watcher that knows
// what is on it, and lets libusb go again, however `body` ended.
template <typename Body>
void Watching (Body body, BusWatcher::Following following = BusWatcher::Following::HotplugWhereSupported)
{
    ASSERT_EQ (libusb_init (nullptr), 0);
    {
        Reports reports;
        BusWatcher watcher (reports.Recorder(), following);
        watcher.Know (ReadOrvelleDevices());
        body (watcher, reports);
    }
    libusb_exit (nullptr);
}
} // namespace

// An arrival is opened and its strings read while the message thread is busy
// elsewhere, with hot-plug and with polling alike; the message thread is told
// only when it runs, and its known list then holds the arrival.
TEST (BusWatcherTest, AnArrivalIsReadWhileTheMessageThreadDoesSomethingElse)
{
    LibusbWarnings warnings;
    for (const auto following : {BusWatcher::Following::HotplugWhereSupported, BusWatcher::Following::Polling})
    {
        Bus bus;
        bus.AddVelmora ({}, 1);
        Watching (
            [&] (BusWatcher& watcher, Reports& reports)
            {
                auto& dock = bus.AddCatalogDevice ("dock", 2);
                EXPECT_TRUE (WaitWithoutMessages ([&] { return StringReads (bus, dock) > 0; }));
                EXPECT_TRUE (reports.changes.empty());
                ASSERT_TRUE (PumpUntil ([&] { return !reports.changes.empty(); }));
                ASSERT_EQ (reports.changes.size(), 1u);
                EXPECT_TRUE (Arrived (reports.changes.front(), kDockLine));
                EXPECT_EQ (watcher.Known().size(), 2u);
            },
            following);
    }
    EXPECT_EQ (LibusbWarnings::Text(), "");
}

// Pause, called at any moment after an arrival, returns with no comparison
// under way: nothing is read from then until Resume, and nothing is told.
// The arrival is told once, held back or found on resuming.
TEST (BusWatcherTest, PauseReturnsWithNoComparisonUnderWayAndNothingIsReadUntilResume)
{
    LibusbWarnings warnings;
    {
        Bus bus;
        bus.AddVelmora ({}, 1);
        Watching (
            [&] (BusWatcher& watcher, Reports& reports)
            {
                // From at once to well into the arrival's reads.
                const int delaysUs[] = {0, 300, 1000, 2000, 3000, 5000};
                unsigned port = 2;
                for (const auto delayUs : delaysUs)
                {
                    SCOPED_TRACE ("Pause " + std::to_string (delayUs) + " us after the arrival");
                    velmora::sim::VelmoraOptions options;
                    options.serial = "VLM-00060" + std::to_string (port);
                    const auto line = "Device Product :\"Velmora\", Manufacturer :\"Orvelle\", Serial \"" +
                                      options.serial + "\", vId = 0x3a7d pId = 0x0003 Firmware Version = v01.00\n";
                    const auto told = reports.changes.size();
                    auto& unit = bus.AddVelmora (options, port++);
                    std::this_thread::sleep_for (std::chrono::microseconds (delayUs));
                    watcher.Pause();
                    const auto reads = StringReads (bus, unit);
                    std::this_thread::sleep_for (std::chrono::milliseconds (100));
                    PumpMessages (200);
                    EXPECT_EQ (StringReads (bus, unit), reads);
                    EXPECT_EQ (reports.changes.size(), told);

                    watcher.Resume ({});
                    ASSERT_TRUE (PumpUntil ([&] { return reports.changes.size() > told; }));
                    PumpMessages (100);
                    ASSERT_EQ (reports.changes.size(), told + 1);
                    EXPECT_TRUE (Arrived (reports.changes.back(), line));
                }
            });
    }
    EXPECT_EQ (LibusbWarnings::Text(), "");
}

// A comparison held up by a device whose string reads are never answered
// (each lasts libusb's whole timeout) keeps Pause waiting a moment at most:
// that device's read finishes behind it, nothing else is opened and nothing
// is told until Resume, which tells each arrival once. A caller that opens
// units waits, on a thread of its own, for a read still under way at their
// places, and only there.
TEST (BusWatcherTest, PauseWaitsAMomentAtMostForAComparisonHeldUpByASlowDevice)
{
    LibusbWarnings warnings;
    {
        Bus bus;
        bus.AddVelmora ({}, 1);
        Watching (
            [&] (BusWatcher& watcher, Reports& reports)
            {
                // The slow one arrives last, at the higher port: libusb lists it first.
                auto& dock = bus.AddCatalogDevice ("dock", 2);
                auto& slow = bus.AddCatalogDevice ("unanswered-strings", 3);
                const DevicePlace slowPlace{1, {3}};
                const std::string slowLine = "Device vId = 0x3a7d pId = 0x000a Firmware Version = v01.00\n";
                // Its first read has timed out: two more to go, a second or so each.
                ASSERT_TRUE (WaitWithoutMessages ([&] { return bus.TraceOf (slow).size() == 1; }));

                const auto asked = std::chrono::steady_clock::now();
                watcher.Pause();
                const auto paused = std::chrono::steady_clock::now() - asked;
                // The wait's bound, and what a loaded machine adds to it; far less than the reads left.
                EXPECT_LT (paused, std::chrono::milliseconds (700))
                    << std::chrono::duration_cast<std::chrono::milliseconds> (paused).count() << " ms";
                const auto dockReads = StringReads (bus, dock);
                const auto told = reports.changes.size();

                // Units elsewhere are not kept waiting for it; its own place is.
                watcher.AwaitReadsAt ({{1, {1}}});
                EXPECT_LT (bus.TraceOf (slow).size(), 3u) << "the slow device's read had ended";
                watcher.AwaitReadsAt ({slowPlace});
                // Its last string read ends when libusb gives up on it, a second after asking.
                const auto trace = bus.TraceOf (slow);
                ASSERT_EQ (trace.size(), 3u) << "its read was still under way";
                EXPECT_GE (std::chrono::steady_clock::now() - trace.back().at, kUnansweredReadLasts)
                    << "the wait ended before the read did";

                PumpMessages (500);
                EXPECT_EQ (bus.TraceOf (slow).size(), 3u);
                EXPECT_EQ (StringReads (bus, dock), dockReads) << "a device was opened after the pause";
                EXPECT_EQ (reports.changes.size(), told) << "a change was told while paused";

                watcher.Resume ({});
                ASSERT_TRUE (PumpUntil ([&] { return watcher.Known().size() == 3; }, 20000));
                PumpMessages (200);
                const auto all = reports.Together();
                EXPECT_EQ (std::count_if (all.arrived.begin(), all.arrived.end(),
                                          [&] (const OrvelleDevice& d) { return d.Line() == slowLine; }),
                           1);
                EXPECT_EQ (std::count_if (all.arrived.begin(), all.arrived.end(),
                                          [&] (const OrvelleDevice& d) { return d.Line() == kDockLine; }),
                           1);
                EXPECT_TRUE (all.left.empty());
            });
    }
    EXPECT_EQ (LibusbWarnings::Text(), "");
}

// A change found just before the pause is not told while paused; resuming
// tells it first, then what changed meanwhile.
TEST (BusWatcherTest, AChangeFoundBeforeThePauseIsToldOnResumingBeforeTheResumesOwn)
{
    LibusbWarnings warnings;
    {
        Bus bus;
        bus.AddVelmora ({}, 1);
        auto& dock = bus.AddCatalogDevice ("dock", 2);
        Watching (
            [&] (BusWatcher& watcher, Reports& reports)
            {
                auto& second = bus.AddCatalogDevice ("dock", 3);
                ASSERT_TRUE (WaitWithoutMessages ([&] { return StringReads (bus, second) > 0; }));
                watcher.Pause();
                bus.Unplug (dock);
                ASSERT_TRUE (bus.WaitUntilSettled (std::chrono::seconds (10)));
                PumpMessages (300);
                EXPECT_TRUE (reports.changes.empty());

                watcher.Resume ({});
                ASSERT_TRUE (PumpUntil ([&] { return reports.changes.size() >= 2; }));
                PumpMessages (100);
                ASSERT_EQ (reports.changes.size(), 2u);
                EXPECT_TRUE (Arrived (reports.changes[0], kDockLine));
                EXPECT_TRUE (reports.changes[0].left.empty());
                ASSERT_EQ (reports.changes[1].left.size(), 1u);
                EXPECT_EQ (reports.changes[1].left.front().place, (DevicePlace{1, {2}}));
                EXPECT_EQ (watcher.Known().size(), 2u);
            });
    }
    EXPECT_EQ (LibusbWarnings::Text(), "");
}

// Another thread's synchronous transfers handle libusb's events as often as
// the follower's own event thread does, and so run its hot-plug callback:
// an arrival still reaches the watcher, and the transfers go on unharmed.
TEST (BusWatcherTest, AnArrivalWhileAnotherThreadTransfersStillReachesTheWatcher)
{
    LibusbWarnings warnings;
    {
        Bus bus;
        bus.AddCatalogDevice ("dock", 2);
        Watching (
            [&] (BusWatcher&, Reports& reports)
            {
                constexpr uint16_t kDockProductId = 0x0001;
                auto* handle = libusb_open_device_with_vid_pid (nullptr, kOrvelleVendorId, kDockProductId);
                ASSERT_NE (handle, nullptr);
                std::atomic<bool> stop{false};
                std::atomic<int> good{0}, bad{0};
                std::thread transfers (
                    [&]
                    {
                        while (!stop)
                        {
                            unsigned char languages[4] = {};
                            const auto got = libusb_get_string_descriptor (handle, 0, 0, languages, sizeof (languages));
                            (got > 0 ? good : bad) += 1;
                        }
                    });
                bus.AddVelmora ({}, 1);
                const bool told = PumpUntil ([&] { return !reports.changes.empty(); });
                stop = true;
                transfers.join();
                libusb_close (handle);
                ASSERT_TRUE (told);
                EXPECT_TRUE (Arrived (reports.changes.front(), kVelmoraLine));
                EXPECT_GT (good.load(), 0);
                EXPECT_EQ (bad.load(), 0);
            });
    }
    EXPECT_EQ (LibusbWarnings::Text(), "");
}
