// Every fault the simulated Velmora can show, at every phase of the update
// where it can strike: application mode, the switch into DFU mode, the
// download's first, second, middle and last data blocks, manifestation, and
// the return to application mode. Each row runs one whole update on its own
// bus and checks how it ends: the log's last lines, no success reported, the
// worker ending by itself within the worst case the update promises, the
// device sent back to application mode where it can be, and nothing left
// open in libusb.
#include "../usb/UsbTestSupport.h"
#include "Bus.h"
#include "DeviceIds.h"
#include "UpdateThread.h"

#include <cerrno>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>

using velmora::sim::Bus;
using velmora::sim::VelmoraMode;
using velmora::sim::VelmoraOptions;

namespace
{
// The update's worst case is 172 s with its 22 s of fixed waits; the test
// `sleep` returns as soon as the bus has settled, so those waits are not run.
constexpr auto kWorstCase = std::chrono::seconds (172 - 22);
constexpr unsigned kLastBlock = 980; // 62,740 bytes in 64-byte blocks: 0..980
constexpr unsigned kMiddleBlock = kLastBlock / 2;

struct Row
{
    std::string name;
    std::function<void (VelmoraOptions&)> fault;
    std::vector<std::string> lastLines; // the log ends with these
    // Where the device is left: back in application mode wherever the update
    // still had a handle to send it there with.
    VelmoraMode mode;
    bool withVelmora = true;
};

void PrintTo (const Row& row, std::ostream* os) { *os << row.name; }

const std::string kFailed = "Firmware update failed.";
const std::string kNotFound = "Could not find/open device\n";

std::vector<std::string> ClaimInDfu (const char* reason) { return {"Error claiming interface 0\n", reason, kFailed}; }

std::vector<std::string> AtBlock (unsigned block, const std::string& reason)
{
    return {"Download failed at block " + std::to_string (block) + ": " + reason + "\n", kFailed};
}

template <typename Field, typename Value> std::function<void (VelmoraOptions&)> Set (Field field, Value value)
{
    return [=] (VelmoraOptions& o) { o.*field = value; };
}

std::vector<Row> Rows()
{
    std::vector<Row> rows = {
        // Application mode.
        {"no_velmora",
         [] (VelmoraOptions&) {},
         {"Starting device firmware update\n", kNotFound},
         VelmoraMode::Application,
         false},
        {"app_open_denied",
         [] (VelmoraOptions& o) { o.faults.openDeniedInApp = true; },
         {kNotFound},
         VelmoraMode::Application},
        {"app_device_descriptor_unreadable",
         [] (VelmoraOptions& o) { o.faults.descriptors = velmora::sim::DescriptorFault::DeviceUnreadable; },
         {kNotFound},
         VelmoraMode::Application},
        {"app_claim_busy",
         [] (VelmoraOptions& o) { o.faults.claimErrnoInApp = EBUSY; },
         {"Error claiming interface 2 -6\n", kFailed},
         VelmoraMode::Application},
        {"app_claim_not_found",
         [] (VelmoraOptions& o) { o.faults.claimErrnoInApp = ENOENT; },
         {"Error claiming interface 2 -5\n", kFailed},
         VelmoraMode::Application},
        {"app_claim_no_device",
         [] (VelmoraOptions& o) { o.faults.claimErrnoInApp = ENODEV; },
         {"Error claiming interface 2 -4\n", kFailed},
         VelmoraMode::Application},
        {"app_claim_other",
         [] (VelmoraOptions& o) { o.faults.claimErrnoInApp = EACCES; },
         {"Error claiming interface 2 -99\n", kFailed},
         VelmoraMode::Application},
        // The switch into DFU mode.
        // After the wait the device is found still running its application:
        // nothing is claimed or downloaded there.
        {"reset_into_dfu_stalls",
         [] (VelmoraOptions& o) { o.faults.resetIntoDfuStalls = true; },
         {"Waiting for device to restart and enter DFU mode...\n", "The device did not restart in DFU mode.\n",
          kFailed},
         VelmoraMode::Application},
        {"never_back_in_dfu_mode",
         [] (VelmoraOptions& o) { o.faults.staysAwayFromDfu = true; },
         {"Waiting for device to restart and enter DFU mode...\n", kNotFound},
         VelmoraMode::Dfu},
        {"dfu_open_denied",
         [] (VelmoraOptions& o) { o.faults.openDeniedInDfu = true; },
         {"Waiting for device to restart and enter DFU mode...\n", kNotFound},
         VelmoraMode::Dfu},
        {"dfu_claim_busy", [] (VelmoraOptions& o) { o.faults.claimErrnoInDfu = EBUSY; },
         ClaimInDfu ("Another program or driver has claimed the interface.\n"), VelmoraMode::Dfu},
        {"dfu_claim_not_found", [] (VelmoraOptions& o) { o.faults.claimErrnoInDfu = ENOENT; },
         ClaimInDfu ("The requested interface does not exist\n"), VelmoraMode::Dfu},
        {"dfu_claim_no_device", [] (VelmoraOptions& o) { o.faults.claimErrnoInDfu = ENODEV; },
         ClaimInDfu ("The device has been disconnected.\n"), VelmoraMode::Dfu},
        {"dfu_claim_other", [] (VelmoraOptions& o) { o.faults.claimErrnoInDfu = EPERM; },
         ClaimInDfu ("Unknown error code -99.\n"), VelmoraMode::Dfu},
        // A device that never finishes writing a block, or the image.
        {"stays_busy_after_a_block", [] (VelmoraOptions& o) { o.timing.busyPolls = 1000000; },
         AtBlock (0, "the device stayed in state dfuDNBUSY for longer than 10 s"), VelmoraMode::Application},
        {"manifestation_never_ends",
         [] (VelmoraOptions& o) { o.timing.manifestPolls = 1000000; },
         {"Download failed at its end: the device stayed in state dfuMANIFEST for longer than 10 s\n", kFailed},
         VelmoraMode::Application},
        // The return to application mode.
        {"never_back_in_application_mode",
         [] (VelmoraOptions& o) { o.faults.staysAwayFromApp = true; },
         {"Returning device to application mode.\n", "Could not find/re-open device after firmware update.\n"},
         VelmoraMode::Application},
    };

    // Each download fault at the first, second, middle and last data block.
    for (const unsigned block : {0u, 1u, kMiddleBlock, kLastBlock})
    {
        const auto at = std::to_string (block);
        rows.push_back ({"error_status_at_block_" + at,
                         [block] (VelmoraOptions& o) { o.faults.blocks.errorAtBlock = block; },
                         AtBlock (block, "the device reports errWRITE in state dfuERROR"), VelmoraMode::Application});
        rows.push_back ({"never_answered_at_block_" + at,
                         [block] (VelmoraOptions& o) { o.faults.blocks.hangAtBlock = block; },
                         AtBlock (block, "DFU_DNLOAD failed with LIBUSB_ERROR_TIMEOUT"), VelmoraMode::Application});
        rows.push_back ({"unplugged_at_block_" + at,
                         [block] (VelmoraOptions& o) { o.faults.blocks.unplugAtBlock = block; },
                         AtBlock (block, "DFU_DNLOAD failed with LIBUSB_ERROR_NO_DEVICE"), VelmoraMode::Dfu});
    }
    // Every error status a device can report, named in the log.
    const char* statusNames[] = {"errTARGET", "errFILE",   "errWRITE",   "errERASE",   "errCHECK_ERASED",
                                 "errPROG",   "errVERIFY", "errADDRESS", "errNOTDONE", "errFIRMWARE",
                                 "errVENDOR", "errUSBR",   "errPOR",     "errUNKNOWN", "errSTALLEDPKT"};
    for (uint8_t status = 1; status <= 15; ++status)
        rows.push_back (
            {"error_status_" + std::to_string (status),
             [status] (VelmoraOptions& o)
             {
                 o.faults.blocks.errorAtBlock = 3;
                 o.faults.blocks.errorStatus = status;
             },
             AtBlock (3, std::string ("the device reports ") + statusNames[status - 1] + " in state dfuERROR"),
             VelmoraMode::Application});
    // The device refuses to leave DFU mode: found there again after the
    // wait, under the same IDs, it is not taken for updated.
    rows.push_back (
        {"reset_from_dfu_stalls",
         [] (VelmoraOptions& o) { o.faults.resetFromDfuStalls = true; },
         {"Returning device to application mode.\n", "The device did not return to application mode.\n", kFailed},
         VelmoraMode::Dfu});
    return rows;
}

class FaultMatrixTest : public ::testing::TestWithParam<Row>
{
};

std::string Joined (const std::vector<std::string>& lines)
{
    std::string s;
    for (const auto& l : lines)
        s += l;
    return s;
}
} // namespace

TEST_P (FaultMatrixTest, EndsInTheRightWordsWithinTheBoundWithNothingLeftOpen)
{
    const auto& row = GetParam();
    SharedCoutCapture out;
    LibusbWarnings warnings;
    std::string shown;
    VelmoraMode mode = VelmoraMode::Application;
    bool endedByItself = false;
    std::chrono::steady_clock::duration took{};
    {
        Bus bus;
        VelmoraOptions options;
        row.fault (options);
        auto* velmora = row.withVelmora ? &bus.AddVelmora (options) : nullptr;
        bus.EnableFastSleep();
        ASSERT_EQ (libusb_init (nullptr), 0);
        juce::TextEditor log;
        log.setMultiLine (true, true);
        {
            UpdateThread update (kOrvelleVendorId, kVelmoraProductId, &log);
            const auto start = std::chrono::steady_clock::now();
            update.startThread();
            // A failed update ends by itself; one that reached the completion
            // dialog would wait for a person, and is ended as a quit ends it.
            while (update.isThreadRunning() && std::chrono::steady_clock::now() - start < kWorstCase &&
                   !out.Contains ("Device firmware update complete.\n"))
                juce::Thread::sleep (10);
            took = std::chrono::steady_clock::now() - start;
            endedByItself = !update.isThreadRunning();
            if (endedByItself)
                PumpMessages();
            else
                juce::MessageManager::getInstance()->stopDispatchLoop();
            shown = log.getText().toStdString();
        }
        libusb_exit (nullptr);
        if (velmora != nullptr)
            mode = bus.ModeOf (*velmora);
    }

    const auto expected = Joined (row.lastLines);
    EXPECT_TRUE (endedByItself) << "the worker was still running after "
                                << std::chrono::duration_cast<std::chrono::seconds> (took).count() << " s";
    EXPECT_LE (took, kWorstCase);
    ASSERT_GE (shown.size(), expected.size()) << shown;
    EXPECT_EQ (shown.substr (shown.size() - expected.size()), expected) << "whole log:\n" << shown;
    EXPECT_EQ (out.Text().find ("Device firmware update complete."), std::string::npos) << out.Text();
    EXPECT_EQ (out.Text().find ("New Firmware Version"), std::string::npos) << out.Text();
    if (row.withVelmora)
    {
        EXPECT_EQ (mode, row.mode);
    }
    EXPECT_EQ (LibusbWarnings::Text(), "") << "libusb found handles or devices left open";
}

INSTANTIATE_TEST_SUITE_P (Faults, FaultMatrixTest, ::testing::ValuesIn (Rows()),
                          [] (const auto& info) { return std::string (info.param.name); });
