#include "Bus.h"
#include "DeviceIds.h"
#include "UpdateThread.h"
#include "UsbTestSupport.h"

#include <cerrno>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>

using velmora::sim::Bus;
using velmora::sim::Bytes;
using velmora::sim::TraceRecord;
using velmora::sim::VelmoraMode;
using velmora::sim::VelmoraOptions;

namespace
{
constexpr uint8_t kOut = 0x21, kIn = 0xa1;
constexpr uint8_t kDnload = 0x01, kGetStatus = 0x03, kIntoDfu = 0xf2, kFromDfu = 0xf3;
constexpr uint16_t kAppModeDfuInterface = 2; // the standard Velmora's layout
constexpr uint16_t kFactoryVersion = 0x0100;
constexpr uint16_t kShippedVersion = 0x0102;

Bytes ShippedImage()
{
    std::ifstream in (VELMORA_IMAGE_FILE, std::ios::binary);
    return {std::istreambuf_iterator<char> (in), {}};
}

struct Outcome
{
    std::string out;                   // standard output, constructor and destructor lines included
    std::string shown;                 // the log view, when the run ended without the completion dialog
    std::vector<TraceRecord> requests; // the class requests the Velmora answered
    Bytes received;
    VelmoraMode mode = VelmoraMode::Application;
    uint16_t version = 0;
    std::vector<std::string> sleeps;
    std::string libusbWarnings;
};

// Runs one update on a bus with one Velmora and the fast `sleep`. A run that
// reaches the completion dialog is ended as a quit ends it, since a test
// process has no desktop to show the dialog on.
Outcome RunUpdate (VelmoraOptions options, bool withVelmora = true)
{
    Outcome o;
    SharedCoutCapture out;
    LibusbWarnings warnings;
    {
        Bus bus;
        auto* velmora = withVelmora ? &bus.AddVelmora (options) : nullptr;
        bus.EnableFastSleep();
        EXPECT_EQ (libusb_init (nullptr), 0);
        juce::TextEditor log;
        log.setMultiLine (true, true);
        {
            UpdateThread update (kOrvelleVendorId, kVelmoraProductId, &log);
            update.startThread();
            const auto ended = [&]
            { return !update.isThreadRunning() || out.Contains ("Device firmware update complete.\n"); };
            for (int waited = 0; !ended() && waited < 60000; waited += 10)
                juce::Thread::sleep (10);
            EXPECT_TRUE (ended()) << "the update did not reach an end within a minute";
            if (update.isThreadRunning())
                juce::MessageManager::getInstance()->stopDispatchLoop();
            else
                PumpUntil ([&] { return !update.isUpdatePending(); }, 5000);
            o.shown = log.getText().toStdString();
        }
        libusb_exit (nullptr);
        if (velmora != nullptr)
        {
            for (auto& r : bus.TraceOf (*velmora))
                if (r.bmRequestType == kOut || r.bmRequestType == kIn)
                    o.requests.push_back (r);
            o.received = bus.ReceivedBy (*velmora);
            o.mode = bus.ModeOf (*velmora);
            o.version = bus.FirmwareVersionOf (*velmora);
        }
        o.sleeps = bus.SleepLog();
    }
    o.out = out.Text();
    o.libusbWarnings = LibusbWarnings::Text();
    return o;
}

std::string Echoed (const std::vector<std::string>& lines)
{
    std::string s = "UpdateThread constructor\n";
    for (const auto& l : lines)
        s += "UpdateThread :" + l;
    return s + "UpdateThread destructor\n";
}

std::string Joined (const std::vector<std::string>& lines)
{
    std::string s;
    for (const auto& l : lines)
        s += l;
    return s;
}

const std::vector<std::string> kIntoDfuLines = {
    "Starting device firmware update\n",
    "Detaching device from application mode.\n",
    "Reset into dfu state command sent.\n",
    "Waiting for device to restart and enter DFU mode...\n",
};

std::vector<std::string> Concat (std::vector<std::string> a, const std::vector<std::string>& b)
{
    a.insert (a.end(), b.begin(), b.end());
    return a;
}

const std::vector<std::string> kClaimedLines =
    Concat (kIntoDfuLines, {
                               "Device discovered. Attempting to claim interface ...\n",
                               "Device interface claimed.\n",
                               "... Downloading image to device\n",
                           });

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
} // namespace

TEST (UpdateSequenceTest, GoodUpdatePutsExactlyTheImageOnTheWire)
{
    const auto o = RunUpdate ({});
    const auto image = ShippedImage();
    ASSERT_EQ (image.size(), 62740u);

    ASSERT_EQ (o.requests.size(), 1u + 2 * 982 + 1);
    ExpectRequest (o.requests.front(), kOut, kIntoDfu, 0, kAppModeDfuInterface, 0, 0);
    Bytes sent;
    for (uint16_t block = 0; block <= 981; ++block)
    {
        SCOPED_TRACE ("block " + std::to_string (block));
        const bool end = block == 981;
        const uint16_t length = end ? 0 : block == 980 ? 20 : 64;
        const auto& dnload = o.requests[1 + 2 * block];
        ExpectRequest (dnload, kOut, kDnload, end ? 0 : block, 0, length, length);
        ExpectRequest (o.requests[2 + 2 * block], kIn, kGetStatus, 0, 0, 6, 6);
        sent.insert (sent.end(), dnload.outData.begin(), dnload.outData.end());
    }
    ExpectRequest (o.requests.back(), kOut, kFromDfu, 0, 0, 0, 0);
    EXPECT_TRUE (sent == image) << "the blocks carry the image, in order, and nothing else";
    EXPECT_TRUE (o.received == image);

    EXPECT_EQ (o.mode, VelmoraMode::Application);
    EXPECT_EQ (o.version, kShippedVersion);
    EXPECT_EQ (o.sleeps, (std::vector<std::string>{"20", "2"}));
    EXPECT_EQ (o.out, Echoed (Concat (kClaimedLines, {
                                                         "... Download complete\n",
                                                         "Reset from dfu state command sent.\n",
                                                         "Returning device to application mode.\n",
                                                         "New Firmware Version = v01.02\n",
                                                         "Device firmware update complete.\n",
                                                     })));
    EXPECT_EQ (o.libusbWarnings, "");
}

TEST (UpdateSequenceTest, BusyDeviceIsPolledAndWaitedFor)
{
    VelmoraOptions options;
    options.timing.pollTimeoutMs = 1;
    options.timing.busyPolls = 2;
    options.timing.manifestPolls = 3;
    const auto o = RunUpdate (options);

    size_t dnloads = 0, statuses = 0;
    for (const auto& r : o.requests)
    {
        dnloads += r.bRequest == kDnload;
        statuses += r.bRequest == kGetStatus;
    }
    EXPECT_EQ (dnloads, 982u);
    EXPECT_EQ (statuses, 981u * (2 + 1) + (3 + 1))
        << "each block polled until no longer busy, the end until manifested";
    EXPECT_TRUE (o.received == ShippedImage());
    EXPECT_EQ (o.version, kShippedVersion);
    EXPECT_NE (o.out.find ("New Firmware Version = v01.02\n"), std::string::npos) << o.out;
}

namespace
{
struct FailureCase
{
    const char* name;
    std::function<void (VelmoraOptions&)> fault;
    std::vector<std::string> lines;
    VelmoraMode mode;
    bool resetFromDfuSent;
    bool withVelmora = true;
    uint16_t version = kFactoryVersion;
};

void PrintTo (const FailureCase& c, std::ostream* os) { *os << c.name; }

class UpdateFailureTest : public ::testing::TestWithParam<FailureCase>
{
};

const std::vector<std::string> kFailedInDfuClaim =
    Concat (kIntoDfuLines, {
                               "Device discovered. Attempting to claim interface ...\n",
                               "Error claiming interface 0\n",
                           });

const FailureCase kFailureCases[] = {
    {"no_velmora",
     [] (VelmoraOptions&) {},
     {"Starting device firmware update\n", "Could not find/open device\n"},
     VelmoraMode::Application,
     false,
     false},
    {"claim_busy_in_application_mode",
     [] (VelmoraOptions& o) { o.faults.claimErrnoInApp = EBUSY; },
     {"Starting device firmware update\n", "Error claiming interface 2 -6\n", "Firmware update failed."},
     VelmoraMode::Application,
     false},
    {"never_comes_back_in_dfu_mode", [] (VelmoraOptions& o) { o.faults.staysAwayFromDfu = true; },
     Concat (kIntoDfuLines, {"Could not find/open device\n"}), VelmoraMode::Dfu, false},
    {"cannot_be_opened_in_dfu_mode", [] (VelmoraOptions& o) { o.faults.openDeniedInDfu = true; },
     Concat (kIntoDfuLines, {"Could not find/open device\n"}), VelmoraMode::Dfu, false},
    {"dfu_claim_busy", [] (VelmoraOptions& o) { o.faults.claimErrnoInDfu = EBUSY; },
     Concat (kFailedInDfuClaim, {"Another program or driver has claimed the interface.\n", "Firmware update failed."}),
     VelmoraMode::Dfu, false},
    {"dfu_claim_not_found", [] (VelmoraOptions& o) { o.faults.claimErrnoInDfu = ENOENT; },
     Concat (kFailedInDfuClaim, {"The requested interface does not exist\n", "Firmware update failed."}),
     VelmoraMode::Dfu, false},
    {"dfu_claim_no_device", [] (VelmoraOptions& o) { o.faults.claimErrnoInDfu = ENODEV; },
     Concat (kFailedInDfuClaim, {"The device has been disconnected.\n", "Firmware update failed."}), VelmoraMode::Dfu,
     false},
    {"dfu_claim_other", [] (VelmoraOptions& o) { o.faults.claimErrnoInDfu = EACCES; },
     Concat (kFailedInDfuClaim, {"Unknown error code -99.\n", "Firmware update failed."}), VelmoraMode::Dfu, false},
    {"error_status_mid_download", [] (VelmoraOptions& o) { o.faults.blocks.errorAtBlock = 17; },
     Concat (kClaimedLines, {"Download failed at block 17: the device reports errWRITE in state dfuERROR\n",
                             "Firmware update failed."}),
     VelmoraMode::Application, true},
    {"transfer_never_answered", [] (VelmoraOptions& o) { o.faults.blocks.hangAtBlock = 5; },
     Concat (kClaimedLines,
             {"Download failed at block 5: DFU_DNLOAD failed with LIBUSB_ERROR_TIMEOUT\n", "Firmware update failed."}),
     VelmoraMode::Application, true},
    {"reset_into_dfu_unheeded", [] (VelmoraOptions& o) { o.faults.resetIntoDfuStalls = true; },
     Concat (kIntoDfuLines, {"The device did not restart in DFU mode.\n", "Firmware update failed."}),
     VelmoraMode::Application, false},
    {"reset_from_dfu_unheeded", [] (VelmoraOptions& o) { o.faults.resetFromDfuStalls = true; },
     Concat (kClaimedLines, {"... Download complete\n", "Reset from dfu state command sent.\n",
                             "Returning device to application mode.\n",
                             "The device did not return to application mode.\n", "Firmware update failed."}),
     VelmoraMode::Dfu, true},
    {"never_comes_back_in_application_mode", [] (VelmoraOptions& o) { o.faults.staysAwayFromApp = true; },
     Concat (kClaimedLines,
             {"... Download complete\n", "Reset from dfu state command sent.\n",
              "Returning device to application mode.\n", "Could not find/re-open device after firmware update.\n"}),
     VelmoraMode::Application, true, true, kShippedVersion},
};
} // namespace

TEST_P (UpdateFailureTest, EndsWithTheRightLinesAndNeverReportsSuccess)
{
    const auto& c = GetParam();
    VelmoraOptions options;
    c.fault (options);
    const auto o = RunUpdate (options, c.withVelmora);

    EXPECT_EQ (o.out, Echoed (c.lines));
    EXPECT_EQ (o.shown, Joined (c.lines)) << "the window shows what standard output shows, without the prefix";
    if (c.withVelmora)
    {
        EXPECT_EQ (o.mode, c.mode);
        EXPECT_EQ (o.version, c.version);
        const bool sentFromDfu = !o.requests.empty() && o.requests.back().bRequest == kFromDfu;
        EXPECT_EQ (sentFromDfu, c.resetFromDfuSent);
    }
    EXPECT_EQ (o.libusbWarnings, "");
}

INSTANTIATE_TEST_SUITE_P (Faults, UpdateFailureTest, ::testing::ValuesIn (kFailureCases),
                          [] (const auto& info) { return std::string (info.param.name); });

TEST (UpdateLifecycleTest, DestroyingTheWorkerWaitsForTheSequenceToEnd)
{
    SharedCoutCapture out;
    {
        Bus bus;
        VelmoraOptions options;
        // Long enough for the quit below to land while the worker waits.
        options.faults.dfuReturnDelay = std::chrono::milliseconds (1500);
        auto& velmora = bus.AddVelmora (options);
        bus.EnableFastSleep();
        ASSERT_EQ (libusb_init (nullptr), 0);
        juce::TextEditor log;
        {
            UpdateThread update (kOrvelleVendorId, kVelmoraProductId, &log);
            update.startThread();
            while (!out.Contains ("Waiting for device to restart and enter DFU mode...\n"))
                juce::Thread::sleep (1);
        }
        libusb_exit (nullptr);
        EXPECT_EQ (bus.FirmwareVersionOf (velmora), kShippedVersion) << "the update ran to its end";
    }
    const auto text = out.Text();
    const auto destructor = text.find ("UpdateThread destructor\n");
    ASSERT_NE (destructor, std::string::npos);
    EXPECT_LT (destructor, text.find ("Device discovered.")) << text;
    EXPECT_LT (destructor, text.find ("Device firmware update complete.\n")) << text;
}

namespace
{
// Starts an update on a bus with one good Velmora; `whileRunning` then plays
// the person quitting at some point; returns what reached standard output.
std::string QuitDuringGoodUpdate (const std::function<void (UpdateThread&, SharedCoutCapture&)>& whileRunning)
{
    SharedCoutCapture out;
    {
        Bus bus;
        bus.AddVelmora();
        bus.EnableFastSleep();
        EXPECT_EQ (libusb_init (nullptr), 0);
        juce::TextEditor log;
        {
            UpdateThread update (kOrvelleVendorId, kVelmoraProductId, &log);
            update.startThread();
            whileRunning (update, out);
        } // returns only once the worker has ended
        libusb_exit (nullptr);
    }
    return out.Text();
}

bool WaitFor (const std::function<bool()>& condition)
{
    for (int waited = 0; waited < 60000; waited += 10)
    {
        if (condition())
            return true;
        juce::Thread::sleep (10);
    }
    return false;
}
} // namespace

TEST (CompletionDialogTest, QuitWhileItsRequestIsQueuedEndsTheWait)
{
    const auto out = QuitDuringGoodUpdate (
        [] (UpdateThread& update, SharedCoutCapture& out)
        {
            ASSERT_TRUE (WaitFor ([&] { return out.Contains ("Device firmware update complete.\n"); }));
            juce::Thread::sleep (300);
            EXPECT_TRUE (update.isThreadRunning()) << "the worker waits for the dialog it asked for";
            // The request stays queued: a stopped message loop delivers nothing.
            juce::MessageManager::getInstance()->stopDispatchLoop();
        });
    EXPECT_TRUE (out.ends_with ("UpdateThread :Device firmware update complete.\nUpdateThread destructor\n")) << out;
}

TEST (CompletionDialogTest, RequestMadeAfterQuittingBeganIsRefused)
{
    const auto out = QuitDuringGoodUpdate (
        [] (UpdateThread& update, SharedCoutCapture&)
        {
            juce::MessageManager::getInstance()->stopDispatchLoop();
            // With no dialog to wait for, the worker ends by itself.
            EXPECT_TRUE (WaitFor ([&] { return !update.isThreadRunning(); }));
        });
    EXPECT_TRUE (out.ends_with ("UpdateThread :Device firmware update complete.\nUpdateThread destructor\n")) << out;
}
