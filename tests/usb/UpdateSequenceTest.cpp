// Whole updates on a simulated bus: what the worker puts on the wire, and how
// it ends when the person quits at some point of the sequence. The faults are
// in the fault table (tests/faults).
#include "DeviceIds.h"
#include "DfuDownload.h"
#include "OrvelleDevices.h"
#include "SimulatedUpdate.h"
#include "UpdateLines.h"

#include <cerrno>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <thread>

using velmora::sim::Bytes;
using velmora::sim::TraceRecord;
using velmora::sim::VelmoraMode;
using velmora::sim::VelmoraOptions;

namespace
{
constexpr uint16_t kAppModeDfuInterface = 2; // the standard Velmora's layout
constexpr uint8_t kDfuClrStatus = 0x04;
constexpr uint8_t kDfuAbort = 0x06;

Bytes ShippedImage()
{
    std::ifstream in (VELMORA_FIRMWARE_IMAGE, std::ios::binary);
    return {std::istreambuf_iterator<char> (in), {}};
}

void ExpectRequest (const TraceRecord& r, uint8_t type, uint8_t request, uint16_t value, uint16_t index,
                    uint16_t length, int result)
{
    EXPECT_EQ (r.bmRequestType, type);
    EXPECT_EQ (r.bRequest, request);
    EXPECT_EQ (r.wValue, value);
    EXPECT_EQ (r.wIndex, index);
    EXPECT_EQ (r.wLength, length);
    EXPECT_EQ (r.result, result);
}

class UpdateSequenceTest : public OnSimulatedBus<>
{
};
} // namespace

// Where the device's DFU state machine stands before a download that may
// find it anywhere, and the requests that bring it back to dfuIDLE first.
namespace
{
struct StartCase
{
    const char* name;
    std::function<void (libusb_device_handle*)> leaveIt; // what an earlier run left behind
    std::vector<uint8_t> requestsFirst;                  // before the first block
};

void PrintTo (const StartCase& c, std::ostream* os) { *os << c.name; }

void LeaveInError (libusb_device_handle* h)
{
    // A request a DFU-mode Velmora does not know: it stalls, and its state
    // machine goes to dfuERROR.
    libusb_control_transfer (h, kClassOut, kResetIntoDfu, 0, 0, nullptr, 0, 1000);
}

void LeaveMidDownload (libusb_device_handle* h)
{
    uint8_t block[64] = {};
    uint8_t status[6] = {};
    libusb_control_transfer (h, kClassOut, kDfuDnload, 0, 0, block, sizeof (block), 1000);
    libusb_control_transfer (h, kClassIn, kDfuGetStatus, 0, 0, status, sizeof (status), 1000);
}

class DownloadStartTest : public OnSimulatedBus<::testing::TestWithParam<StartCase>>
{
};
} // namespace

TEST_P (DownloadStartTest, DeviceFoundInDfuModeIsBroughtToIdleFirst)
{
    VelmoraOptions options;
    options.startMode = VelmoraMode::Dfu;
    velmora::sim::Bus bus;
    auto& velmora = bus.AddVelmora (options);
    ASSERT_EQ (libusb_init (nullptr), 0);
    std::string failure = "not opened";
    if (auto* h = libusb_open_device_with_vid_pid (nullptr, kOrvelleVendorId, kVelmoraProductId))
    {
        if (libusb_claim_interface (h, 0) == 0)
        {
            GetParam().leaveIt (h);
            const auto earlier = bus.TraceOf (velmora).size();
            const auto image = ShippedImage();
            failure = dfu::DownloadImage (h, image.data(), image.size(), {}, dfu::Start::Anywhere);
            const auto trace = bus.TraceOf (velmora);
            std::vector<uint8_t> first;
            for (auto i = earlier; i < trace.size() && trace[i].bRequest != kDfuDnload; ++i)
                first.push_back (trace[i].bRequest);
            EXPECT_EQ (first, GetParam().requestsFirst);
            libusb_release_interface (h, 0);
        }
        libusb_close (h);
    }
    libusb_exit (nullptr);
    EXPECT_EQ (failure, "");
    EXPECT_TRUE (bus.ReceivedBy (velmora) == ShippedImage()) << "the whole image, from its first block";
}

INSTANTIATE_TEST_SUITE_P (
    Starts, DownloadStartTest,
    ::testing::Values (StartCase{"Idle", [] (libusb_device_handle*) {}, {kDfuGetStatus}},
                       StartCase{"Error", LeaveInError, {kDfuGetStatus, kDfuClrStatus, kDfuGetStatus}},
                       StartCase{"MidDownload", LeaveMidDownload, {kDfuGetStatus, kDfuAbort, kDfuGetStatus}}),
    [] (const auto& info) { return std::string (info.param.name); });

TEST_F (UpdateSequenceTest, GoodUpdatePutsExactlyTheImageOnTheWire)
{
    const auto o = RunUpdate (VelmoraOptions{});
    const auto image = ShippedImage();
    ASSERT_EQ (image.size(), 62740u);

    ASSERT_EQ (o.requests.size(), 1u + 2 * 982 + 1);
    ExpectRequest (o.requests.front(), kClassOut, kResetIntoDfu, 0, kAppModeDfuInterface, 0, 0);
    Bytes sent;
    for (uint16_t block = 0; block <= 981; ++block)
    {
        SCOPED_TRACE ("block " + std::to_string (block));
        const bool end = block == 981;
        const uint16_t length = end ? 0 : block == 980 ? 20 : 64;
        const auto& dnload = o.requests[1 + 2 * block];
        ExpectRequest (dnload, kClassOut, kDfuDnload, end ? 0 : block, 0, length, length);
        ExpectRequest (o.requests[2 + 2 * block], kClassIn, kDfuGetStatus, 0, 0, 6, 6);
        sent.insert (sent.end(), dnload.outData.begin(), dnload.outData.end());
    }
    ExpectRequest (o.requests.back(), kClassOut, kResetFromDfu, 0, 0, 0, 0);
    EXPECT_TRUE (sent == image) << "the blocks carry the image, in order, and nothing else";
    EXPECT_TRUE (o.received == image);

    EXPECT_EQ (o.mode, VelmoraMode::Application);
    EXPECT_EQ (o.version, kShippedVersion);
    EXPECT_EQ (o.sleeps, (std::vector<std::string>{"20", "2"}));
    EXPECT_EQ (o.out, Echoed (Concat (kDownloadedLines, {"New Firmware Version = v01.02\n", kCompletedLine})));
    EXPECT_EQ (o.libusbWarnings, "");
}

TEST_F (UpdateSequenceTest, BusyDeviceIsPolledAndWaitedFor)
{
    VelmoraOptions options;
    options.timing.pollTimeoutMs = 1;
    options.timing.busyPolls = 2;
    options.timing.manifestPolls = 3;
    const auto o = RunUpdate (options);

    size_t dnloads = 0, statuses = 0;
    for (const auto& r : o.requests)
    {
        dnloads += r.bRequest == kDfuDnload;
        statuses += r.bRequest == kDfuGetStatus;
    }
    EXPECT_EQ (dnloads, 982u);
    EXPECT_EQ (statuses, 981u * (2 + 1) + (3 + 1))
        << "each block polled until no longer busy, the end until manifested";
    EXPECT_TRUE (o.received == ShippedImage());
    EXPECT_EQ (o.version, kShippedVersion);
    EXPECT_NE (o.out.find ("New Firmware Version = v01.02\n"), std::string::npos) << o.out;
}

// A Velmora already in DFU mode (an earlier update cut short) stalls the
// ResetIntoDfu it does not know, which leaves it in dfuERROR; the download
// clears that first, and the update completes.
TEST_F (UpdateSequenceTest, VelmoraFoundInDfuModeIsUpdated)
{
    VelmoraOptions options;
    options.startMode = VelmoraMode::Dfu;
    const auto o = RunUpdate (options);

    EXPECT_EQ (o.out, Echoed (Concat (kDownloadedLines, {"New Firmware Version = v01.02\n", kCompletedLine})));
    ASSERT_GE (o.requests.size(), 4u);
    EXPECT_EQ (o.requests[0].bRequest, kResetIntoDfu);
    EXPECT_LT (o.requests[0].result, 0) << "a DFU-mode Velmora stalls it";
    ExpectRequest (o.requests[1], kClassIn, kDfuGetStatus, 0, 0, 6, 6);
    ExpectRequest (o.requests[2], kClassOut, kDfuClrStatus, 0, 0, 0, 0);
    ExpectRequest (o.requests[3], kClassIn, kDfuGetStatus, 0, 0, 6, 6);
    EXPECT_TRUE (o.received == ShippedImage());
    EXPECT_EQ (o.mode, VelmoraMode::Application);
    EXPECT_EQ (o.version, kShippedVersion);
}

// In DFU mode the download claims interface 0 and sends its DNLOADs and
// status reads there, while the request back to application mode goes to the
// firmware-upgrade interface the lookup found. On a device that has it at
// interface 1, behind an interface 0 of its own, the first DNLOAD reaches the
// wrong interface and is stalled; the device is still sent back, to the right one.
TEST_F (UpdateSequenceTest, InDfuModeDownloadGoesToInterfaceZeroAndResetToTheFoundInterface)
{
    constexpr uint16_t kFoundDfuInterface = 1;
    VelmoraOptions options;
    options.faults.dfuInterfaceSecond = true;
    const auto o = RunUpdate (options);

    ASSERT_EQ (o.requests.size(), 3u);
    ExpectRequest (o.requests[0], kClassOut, kResetIntoDfu, 0, kAppModeDfuInterface, 0, 0);
    ExpectRequest (o.requests[1], kClassOut, kDfuDnload, 0, 0, 64, -EPIPE);
    ExpectRequest (o.requests[2], kClassOut, kResetFromDfu, 0, kFoundDfuInterface, 0, 0);
    const Lines lines =
        Concat (kClaimedLines, {"Download failed at block 0: DFU_DNLOAD failed with LIBUSB_ERROR_PIPE\n", kFailedLine});
    EXPECT_EQ (o.out, Echoed (lines));
    EXPECT_EQ (o.shown, Joined (lines));
    EXPECT_EQ (o.mode, VelmoraMode::Application);
    EXPECT_EQ (o.version, kFactoryVersion);
    EXPECT_EQ (o.libusbWarnings, "");
}

// A DFU-mode configuration that cannot be read leaves the running mode
// unknown: the device is not known to be still in application mode, so the
// download goes ahead on interface 0 and the update ends as a good one does.
TEST_F (UpdateSequenceTest, UnreadableDfuModeConfigurationStillUpdates)
{
    VelmoraOptions options;
    options.faults.dfuConfigurationUnreadable = true;
    const auto o = RunUpdate (options);
    EXPECT_EQ (o.out, Echoed (Concat (kDownloadedLines, {"New Firmware Version = v01.02\n", kCompletedLine})));
    EXPECT_TRUE (o.received == ShippedImage());
    ASSERT_FALSE (o.requests.empty());
    ExpectRequest (o.requests.back(), kClassOut, kResetFromDfu, 0, 0, 0, 0);
    EXPECT_EQ (o.mode, VelmoraMode::Application);
    EXPECT_EQ (o.version, kShippedVersion);
    EXPECT_EQ (o.libusbWarnings, "");
}

namespace
{
class UpdateLifecycleTest : public OnSimulatedBus<>
{
};
} // namespace

// The quit lands while the worker waits for the device to restart: the bus
// holds that wait until the destructor has begun, as the real 20 s wait
// outlasts a quit on any machine. The fast `sleep` alone lets the worker
// through it within a few ms, before this thread has seen it start.
TEST_F (UpdateLifecycleTest, DestroyingTheWorkerWaitsForTheSequenceToEnd)
{
    const auto o = RunUpdate (
        VelmoraOptions{},
        [] (RunningUpdate& running)
        {
            const auto waiting = [&]
            { return running.out.Contains ("Waiting for device to restart and enter DFU mode...\n"); };
            ASSERT_TRUE (WaitFor (waiting));
        },
        RestartWaits::HeldUntilDestroyed);
    EXPECT_EQ (o.version, kShippedVersion) << "the update ran to its end";
    const auto destructor = o.out.find ("UpdateThread destructor\n");
    ASSERT_NE (destructor, std::string::npos);
    EXPECT_LT (destructor, o.out.find ("Device discovered.")) << o.out;
    EXPECT_LT (destructor, o.out.find (kCompletedLine)) << o.out;
}

namespace
{
class RunEndTest : public OnSimulatedBus<>
{
};

const std::string kEndsCompleted = "UpdateThread :" + kCompletedLine + "UpdateThread destructor\n";
} // namespace

// The owner hears of the run's end once, on the message thread, when the view
// already shows every line the run logged, a good run's and a failed one's.
TEST_F (RunEndTest, IsToldOnceOnTheMessageThreadBehindTheLastLine)
{
    for (const bool losesImage : {false, true})
    {
        SCOPED_TRACE (losesImage ? "the image is lost" : "a good update");
        VelmoraOptions options;
        options.faults.losesImage = losesImage;
        const auto o = RunUpdate (options);
        EXPECT_EQ (o.timesTold, 1);
        EXPECT_TRUE (o.toldOnMessageThread);
        EXPECT_EQ (o.toldEnding, losesImage ? UpdateEnding::NotBackInAppMode : UpdateEnding::Updated);
        EXPECT_TRUE (o.shown.ends_with (losesImage ? kFailedLine : kCompletedLine)) << o.shown;
        EXPECT_EQ (o.shownWhenTold, o.shown);
    }
}

// A quit that has stopped the message loop: the worker still ends by itself,
// its sequence whole, and tells nobody.
TEST_F (RunEndTest, WithTheMessageLoopStoppedTheWorkerEndsByItselfAndTellsNobody)
{
    const auto o = RunUpdate (VelmoraOptions{},
                              [] (RunningUpdate& running)
                              {
                                  juce::MessageManager::getInstance()->stopDispatchLoop();
                                  EXPECT_TRUE (WaitFor ([&] { return !running.worker.isThreadRunning(); }));
                              });
    EXPECT_EQ (o.timesTold, 0);
    EXPECT_TRUE (o.out.ends_with (kEndsCompleted)) << o.out;
}

// Several units in one run: each followed by its place, each after a line
// naming it, a failure on one not stopping the next, and a unit found at a
// followed place with another serial never downloaded to.
namespace
{
// The lines come from another file's statics: built when a test runs.
Lines UpdatedLines() { return Concat (kDownloadedLines, {"New Firmware Version = v01.02\n", kCompletedLine}); }

// Another unit found where the second was listed is sent nothing at all.
Lines SwappedBeforeItsTurnLines()
{
    return {kStartLine,
            "The Velmora at bus 1 port 1 now has serial \"VLM-000124\", not serial \"VLM-000999\": another unit "
            "took its place.\n",
            kFailedLine};
}

struct SeveralCase
{
    const char* name;
    const char* secondSerialExpected; // what the run is told the second unit carries
    Lines (*secondLines)();
    const char* summary;
    UpdateEnding ending;
    uint16_t secondVersion;
};

void PrintTo (const SeveralCase& c, std::ostream* os) { *os << c.name; }

const SeveralCase kSeveralCases[] = {
    {"both_updated", "VLM-000124", UpdatedLines, "Updated 2 of 2 Velmoras.\n", UpdateEnding::Updated, kShippedVersion},
    {"second_swapped_is_sent_nothing", "VLM-000999", SwappedBeforeItsTurnLines, "\nUpdated 1 of 2 Velmoras.\n",
     UpdateEnding::Swapped, kFactoryVersion},
};

class SeveralUnitsTest : public ::testing::TestWithParam<SeveralCase>
{
};
} // namespace

TEST_P (SeveralUnitsTest, EachUnitInTurnByItsPlace)
{
    const auto& c = GetParam();
    SharedCoutCapture out;
    LibusbWarnings warnings;
    {
        velmora::sim::Bus bus;
        auto& first = bus.AddVelmora ({}, 2);
        auto& second = static_cast<velmora::sim::Velmora&> (bus.AddCatalogDevice ("velmora", 1));
        bus.EnableFastSleep();
        ASSERT_EQ (libusb_init (nullptr), 0);
        {
            juce::TextEditor log;
            UpdateThread worker (kOrvelleVendorId, kVelmoraProductId, &log);
            std::vector<UpdateThread::Unit> units;
            // libusb lists the highest port first: the first unit, then the second.
            for (const auto& velmora : ReadOrvelleDevices (ReadScope::VelmoraSerials))
                units.push_back ({velmora.place, velmora.serial});
            ASSERT_EQ (units.size(), 2u);
            units[1].serial = c.secondSerialExpected;
            worker.FollowUnits (units);
            worker.StartUpdate();
            const auto deadline = std::chrono::steady_clock::now() + 2 * kUpdateWait;
            while (worker.isThreadRunning() && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for (std::chrono::milliseconds (20));
            ASSERT_FALSE (worker.isThreadRunning());
            EXPECT_EQ (worker.Ending(), c.ending);
        }
        ASSERT_TRUE (bus.WaitUntilSettled (std::chrono::seconds (10)));
        EXPECT_EQ (bus.FirmwareVersionOf (first), kShippedVersion);
        EXPECT_EQ (bus.FirmwareVersionOf (second), c.secondVersion);
        if (c.ending == UpdateEnding::Swapped)
        {
            const auto trace = bus.TraceOf (second);
            EXPECT_TRUE (std::none_of (trace.begin(), trace.end(),
                                       [] (const velmora::sim::TraceRecord& r)
                                       { return r.bmRequestType == kClassOut || r.bmRequestType == kClassIn; }))
                << "the unit found in the second's place was sent a class request";
        }
        libusb_exit (nullptr);
    }
    const Lines firstHeading = {"Velmora 1 of 2: serial \"VLM-000123\" at bus 1 port 2\n"};
    const Lines secondHeading = {std::string ("Velmora 2 of 2: serial \"") + c.secondSerialExpected +
                                 "\" at bus 1 port 1\n"};
    EXPECT_EQ (out.Text(),
               Echoed (Concat (Concat (Concat (firstHeading, UpdatedLines()), Concat (secondHeading, c.secondLines())),
                               {c.summary})));
    EXPECT_EQ (LibusbWarnings::Text(), "");
}

INSTANTIATE_TEST_SUITE_P (Several, SeveralUnitsTest, ::testing::ValuesIn (kSeveralCases),
                          [] (const auto& info) { return std::string (info.param.name); });
