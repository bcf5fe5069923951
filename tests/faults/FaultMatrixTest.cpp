// Every fault the simulated Velmora can show, at every phase of the update
// where it can strike: application mode, the switch into DFU mode, the
// download's first, second, middle and last data blocks, manifestation, and
// the return to application mode. Each row runs one whole update on its own
// bus and checks how it ends: every line on standard output and in the log
// view, the worker ending by itself within the worst case the update
// promises, where the device is left and whether it was sent back to
// application mode, and nothing left open in libusb.
#include "DesktopNotice.h"
#include "DfuDownload.h"
#include "SimulatedUpdate.h"
#include "UpdateLines.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <optional>

using velmora::sim::VelmoraMode;
using velmora::sim::VelmoraOptions;

namespace
{
// The update's worst case is 182 s with its 22 s of fixed waits; the test
// `sleep` returns as soon as the bus has settled, so those waits are not run.
constexpr auto kWorstCase = std::chrono::seconds (182 - 22);
constexpr unsigned kLastBlock = 980; // 62,740 bytes in 64-byte blocks: 0..980
constexpr unsigned kMiddleBlock = kLastBlock / 2;
constexpr unsigned kStatusBlock = 3; // where the error status rows strike

struct Row
{
    std::string name;
    bool withVelmora = true; // false: nothing at all on the bus
    std::function<void (VelmoraOptions&)> fault = [] (VelmoraOptions&) {};
    Lines lines; // every line the update logs
    // Where the device is left: back in application mode wherever the update
    // still had a handle to send it there with.
    VelmoraMode mode = VelmoraMode::Application;
    bool sentBackFromDfu = false; // ResetFromDfu is the last request sent to the device
    uint16_t version = kFactoryVersion;
    // Set: the worker ends sooner than this, for a fault it must give up on
    // at once rather than wait out.
    std::optional<std::chrono::milliseconds> endsWithin = std::nullopt;
};

void PrintTo (const Row& row, std::ostream* os) { *os << row.name; }

bool Has (const Lines& lines, const std::string& text)
{
    return std::any_of (lines.begin(), lines.end(),
                        [&text] (const std::string& line) { return line.find (text) != std::string::npos; });
}

// How an update that logs these lines has ended, read off the lines as a
// person would read the log; the command line's exit status follows from it.
UpdateEnding EndingOf (const Lines& lines)
{
    if (Has (lines, "Device firmware update complete."))
        return UpdateEnding::Updated;
    if (Has (lines, "Error claiming interface"))
        return UpdateEnding::ClaimRefused;
    if (Has (lines, "Download failed"))
        return UpdateEnding::DownloadFailed;
    if (Has (lines, "Returning device to application mode."))
        return UpdateEnding::NotBackInAppMode;
    if (Has (lines, "Waiting for device to restart and enter DFU mode..."))
        return UpdateEnding::NotBackInDfuMode;
    return UpdateEnding::NoVelmora;
}

// The line an update that logs these lines ended with, as a person reads
// it: the last before "Firmware update failed.", without its line feed.
std::string EndedWith (const Lines& lines)
{
    for (auto line = lines.rbegin(); line != lines.rend(); ++line)
        if (*line != kFailedLine)
            return line->substr (0, line->find ('\n'));
    return {};
}

// Logged once the device is found in DFU mode, before the claim.
const std::string kDiscoveredLine = "Device discovered. Attempting to claim interface ...\n";

Lines AtBlock (unsigned block, const std::string& reason)
{
    return Concat (kClaimedLines,
                   {"Download failed at block " + std::to_string (block) + ": " + reason + "\n", kFailedLine});
}

// How the real libusb reports an errno the kernel answers a claim with, in
// each mode's words.
struct ClaimError
{
    const char* name;
    int kernelErrno;
    const char* libusbCode;
    const char* dfuModeLine;
};

const ClaimError kClaimErrors[] = {
    {"busy", EBUSY, "-6", "Another program or driver has claimed the interface.\n"},
    {"not_found", ENOENT, "-5", "The requested interface does not exist\n"},
    {"no_device", ENODEV, "-4", "The device has been disconnected.\n"},
    // libusb has no name of its own for any other errno.
    {"other_eacces", EACCES, "-99", "Unknown error code -99.\n"},
    {"other_eperm", EPERM, "-99", "Unknown error code -99.\n"},
};

// Interface 2 is the standard layout's DFU run-time interface, the one the
// update claims in application mode.
void AddClaimRows (std::vector<Row>& rows)
{
    for (const auto& e : kClaimErrors)
    {
        const int kernelErrno = e.kernelErrno;
        rows.push_back (
            {.name = std::string ("app_claim_") + e.name,
             .fault = [kernelErrno] (VelmoraOptions& o) { o.faults.claimErrnoInApp = kernelErrno; },
             .lines = {kStartLine, std::string ("Error claiming interface 2 ") + e.libusbCode + "\n", kFailedLine}});
        // Nothing was claimed in DFU mode, so nothing sends the device back.
        rows.push_back ({.name = std::string ("dfu_claim_") + e.name,
                         .fault = [kernelErrno] (VelmoraOptions& o) { o.faults.claimErrnoInDfu = kernelErrno; },
                         .lines = Concat (kIntoDfuLines, {kDiscoveredLine, "Error claiming interface 0\n",
                                                          e.dfuModeLine, kFailedLine}),
                         .mode = VelmoraMode::Dfu});
    }
}

// Each download fault at the first, second, middle and last data block.
void AddBlockRows (std::vector<Row>& rows)
{
    for (const unsigned block : {0u, 1u, kMiddleBlock, kLastBlock})
    {
        const auto at = std::to_string (block);
        rows.push_back ({.name = "error_status_at_block_" + at,
                         .fault = [block] (VelmoraOptions& o) { o.faults.blocks.errorAtBlock = block; },
                         .lines = AtBlock (block, "the device reports errWRITE in state dfuERROR"),
                         .sentBackFromDfu = true});
        // A device that silently started its download again.
        rows.push_back ({.name = "dropped_download_at_block_" + at,
                         .fault = [block] (VelmoraOptions& o) { o.faults.blocks.restartAtBlock = block; },
                         .lines = AtBlock (block, "the device went to state dfuIDLE instead of dfuDNLOAD-IDLE"),
                         .sentBackFromDfu = true});
        rows.push_back ({.name = "never_answered_at_block_" + at,
                         .fault = [block] (VelmoraOptions& o) { o.faults.blocks.hangAtBlock = block; },
                         .lines = AtBlock (block, "DFU_DNLOAD failed with LIBUSB_ERROR_TIMEOUT"),
                         .sentBackFromDfu = true});
        // Gone from the bus, the device is still sent back: the request
        // fails, and the device stays where it was.
        rows.push_back ({.name = "unplugged_at_block_" + at,
                         .fault = [block] (VelmoraOptions& o) { o.faults.blocks.unplugAtBlock = block; },
                         .lines = AtBlock (block, "DFU_DNLOAD failed with LIBUSB_ERROR_NO_DEVICE"),
                         .mode = VelmoraMode::Dfu,
                         .sentBackFromDfu = true});
    }
}

// Every error status a device can report, named in the log.
void AddStatusRows (std::vector<Row>& rows)
{
    const char* statusNames[] = {"errTARGET", "errFILE",   "errWRITE",   "errERASE",   "errCHECK_ERASED",
                                 "errPROG",   "errVERIFY", "errADDRESS", "errNOTDONE", "errFIRMWARE",
                                 "errVENDOR", "errUSBR",   "errPOR",     "errUNKNOWN", "errSTALLEDPKT"};
    for (uint8_t status = 1; status <= 15; ++status)
        rows.push_back ({.name = "error_status_" + std::to_string (status),
                         .fault =
                             [status] (VelmoraOptions& o)
                         {
                             o.faults.blocks.errorAtBlock = kStatusBlock;
                             o.faults.blocks.errorStatus = status;
                         },
                         .lines = AtBlock (kStatusBlock, std::string ("the device reports ") + statusNames[status - 1] +
                                                             " in state dfuERROR"),
                         .sentBackFromDfu = true});
}

// Every state, other than the ones DFU 1.1 allows there, that a device
// answering bStatus OK can report after a data block and after the end of
// the download. The names are the log's; a number beyond DFU 1.1's is shown
// as it is.
struct WrongState
{
    uint8_t state;
    const char* name;
};
constexpr WrongState kNotAfterABlock[] = {{0, "appIDLE"},          {1, "appDETACH"},   {2, "dfuIDLE"},
                                          {6, "dfuMANIFEST-SYNC"}, {7, "dfuMANIFEST"}, {8, "dfuMANIFEST-WAIT-RESET"},
                                          {9, "dfuUPLOAD-IDLE"},   {11, "11"},         {255, "255"}};
constexpr WrongState kNotAtTheEnd[] = {{0, "appIDLE"},        {1, "appDETACH"},
                                       {3, "dfuDNLOAD-SYNC"}, {4, "dfuDNBUSY"},
                                       {5, "dfuDNLOAD-IDLE"}, {8, "dfuMANIFEST-WAIT-RESET"},
                                       {9, "dfuUPLOAD-IDLE"}, {11, "11"}};

void AddStateRows (std::vector<Row>& rows)
{
    for (const auto& wrong : kNotAfterABlock)
    {
        const auto state = wrong.state;
        rows.push_back ({.name = "state_" + std::to_string (state) + "_after_a_block",
                         .fault =
                             [state] (VelmoraOptions& o)
                         {
                             o.faults.blocks.wrongStateAtBlock = kStatusBlock;
                             o.faults.blocks.wrongState = state;
                         },
                         .lines = AtBlock (kStatusBlock, std::string ("the device went to state ") + wrong.name +
                                                             " instead of dfuDNLOAD-IDLE"),
                         .sentBackFromDfu = true});
    }
    for (const auto& wrong : kNotAtTheEnd)
    {
        const auto state = wrong.state;
        rows.push_back ({.name = "state_" + std::to_string (state) + "_at_the_end",
                         .fault = [state] (VelmoraOptions& o) { o.faults.blocks.endState = state; },
                         .lines = Concat (kClaimedLines, {std::string ("Download failed at its end: the device went "
                                                                       "to state ") +
                                                              wrong.name + " instead of dfuIDLE\n",
                                                          kFailedLine}),
                         .sentBackFromDfu = true,
                         // The image arrived whole, so the device starts it all the same.
                         .version = kShippedVersion});
    }
}

// Limits that hold a slow device to the update's worst case.
void AddLimitRows (std::vector<Row>& rows)
{
    using std::chrono::milliseconds;
    // Asked for after every block by a device that is never busy, only slow:
    // the block that would start past the download's limit is never sent.
    constexpr unsigned kSlowBlockMs = 8000;
    const auto firstLateBlock = static_cast<unsigned> (milliseconds (dfu::kDownloadLimit).count() / kSlowBlockMs);
    rows.push_back ({.name = "download_takes_longer_than_its_limit",
                     .fault = [] (VelmoraOptions& o) { o.timing.pollTimeoutMs = kSlowBlockMs; },
                     .lines = AtBlock (firstLateBlock, "the download took longer than 120 s"),
                     .sentBackFromDfu = true});
    // Busy, and asking for a wait the busy limit does not allow: that wait
    // is never slept.
    const milliseconds busyLimit = dfu::kBusyLimit;
    const auto beyondBusyLimit = static_cast<uint32_t> (busyLimit.count() + 1);
    rows.push_back ({.name = "busy_wait_asked_beyond_the_busy_limit",
                     .fault =
                         [beyondBusyLimit] (VelmoraOptions& o)
                     {
                         o.timing.pollTimeoutMs = beyondBusyLimit;
                         o.timing.busyPolls = 1;
                     },
                     .lines = AtBlock (0, "the device stayed in state dfuDNBUSY for longer than 10 s"),
                     .sentBackFromDfu = true,
                     .endsWithin = busyLimit});
}

// Transfers that complete with less than was asked for.
void AddShortTransferRows (std::vector<Row>& rows)
{
    rows.push_back ({.name = "dnload_taken_in_part",
                     .fault = [] (VelmoraOptions& o) { o.faults.blocks.shortDnloadAtBlock = kMiddleBlock; },
                     .lines = AtBlock (kMiddleBlock, "DFU_DNLOAD sent 32 of 64 bytes"),
                     .sentBackFromDfu = true});
    rows.push_back ({.name = "status_reply_cut_short",
                     .fault = [] (VelmoraOptions& o) { o.faults.blocks.shortStatusAtBlock = kMiddleBlock; },
                     .lines = AtBlock (kMiddleBlock, "DFU_GETSTATUS returned 3 of 6 bytes"),
                     .sentBackFromDfu = true});
}

std::vector<Row> Rows()
{
    std::vector<Row> rows = {
        // Application mode.
        {.name = "no_velmora", .withVelmora = false, .lines = {kStartLine, kNotFoundLine}},
        {.name = "app_open_denied",
         .fault = [] (VelmoraOptions& o) { o.faults.openDeniedInApp = true; },
         .lines = {kStartLine, kNotFoundLine}},
        {.name = "app_device_descriptor_unreadable",
         .fault = [] (VelmoraOptions& o) { o.faults.descriptors = velmora::sim::DescriptorFault::DeviceUnreadable; },
         .lines = {kStartLine, kNotFoundLine}},
        // The switch into DFU mode.
        // After the wait the device is found still running its application:
        // nothing is claimed or downloaded there.
        {.name = "reset_into_dfu_stalls",
         .fault = [] (VelmoraOptions& o) { o.faults.resetIntoDfuStalls = true; },
         .lines = Concat (kIntoDfuLines, {"The device did not restart in DFU mode.\n", kFailedLine})},
        {.name = "reset_into_dfu_ignored",
         .fault = [] (VelmoraOptions& o) { o.faults.ignoresResetIntoDfu = true; },
         .lines = Concat (kIntoDfuLines, {"The device did not restart in DFU mode.\n", kFailedLine})},
        {.name = "never_back_in_dfu_mode",
         .fault = [] (VelmoraOptions& o) { o.faults.staysAwayFromDfu = true; },
         .lines = Concat (kIntoDfuLines, {kNotFoundLine}),
         .mode = VelmoraMode::Dfu},
        {.name = "dfu_open_denied",
         .fault = [] (VelmoraOptions& o) { o.faults.openDeniedInDfu = true; },
         .lines = Concat (kIntoDfuLines, {kNotFoundLine}),
         .mode = VelmoraMode::Dfu},
        // A device that never finishes writing a block, or the image.
        {.name = "stays_busy_after_a_block",
         .fault = [] (VelmoraOptions& o) { o.timing.busyPolls = 1000000; },
         .lines = AtBlock (0, "the device stayed in state dfuDNBUSY for longer than 10 s"),
         .sentBackFromDfu = true},
        {.name = "stays_busy_after_the_middle_block",
         .fault = [] (VelmoraOptions& o) { o.faults.blocks.stuckBusyAtBlock = kMiddleBlock; },
         .lines = AtBlock (kMiddleBlock, "the device stayed in state dfuDNBUSY for longer than 10 s"),
         .sentBackFromDfu = true},
        {.name = "manifestation_never_ends",
         .fault = [] (VelmoraOptions& o) { o.timing.manifestPolls = 1000000; },
         .lines = Concat (kClaimedLines,
                          {"Download failed at its end: the device stayed in state dfuMANIFEST for longer than 10 s\n",
                           kFailedLine}),
         .sentBackFromDfu = true,
         // The image arrived whole, so the device starts it all the same.
         .version = kShippedVersion},
        // The return to application mode.
        // The device refuses to leave DFU mode: found there again after the
        // wait, under the same IDs, it is not taken for updated.
        {.name = "reset_from_dfu_stalls",
         .fault = [] (VelmoraOptions& o) { o.faults.resetFromDfuStalls = true; },
         .lines = Concat (kDownloadedLines, {"The device did not return to application mode.\n", kFailedLine}),
         .mode = VelmoraMode::Dfu,
         .sentBackFromDfu = true},
        {.name = "reset_from_dfu_ignored",
         .fault = [] (VelmoraOptions& o) { o.faults.ignoresResetFromDfu = true; },
         .lines = Concat (kDownloadedLines, {"The device did not return to application mode.\n", kFailedLine}),
         .mode = VelmoraMode::Dfu,
         .sentBackFromDfu = true},
        // Every request answered well, and still back on the firmware it had.
        {.name = "image_lost",
         .fault = [] (VelmoraOptions& o) { o.faults.losesImage = true; },
         .lines = Concat (kDownloadedLines, {"New Firmware Version = v01.00\n",
                                             "The device did not take the new firmware.\n", kFailedLine}),
         .sentBackFromDfu = true},
        // Updated, but never seen again to read its version from.
        {.name = "never_back_in_application_mode",
         .fault = [] (VelmoraOptions& o) { o.faults.staysAwayFromApp = true; },
         .lines = Concat (kDownloadedLines, {"Could not find/re-open device after firmware update.\n"}),
         .sentBackFromDfu = true,
         .version = kShippedVersion},
    };
    AddClaimRows (rows);
    AddBlockRows (rows);
    AddStatusRows (rows);
    AddStateRows (rows);
    AddLimitRows (rows);
    AddShortTransferRows (rows);
    // With its configuration unreadable, the lookup names position 0 for the
    // device's firmware-upgrade interface: on the Velmora that is the HID
    // interface the host's driver holds, so the claim fails and the device
    // is sent nothing.
    rows.push_back ({.name = "configuration_unreadable",
                     .fault = [] (VelmoraOptions& o)
                     { o.faults.descriptors = velmora::sim::DescriptorFault::ConfigurationUnreadable; },
                     .lines = {kStartLine, "Error claiming interface 0 -6\n", kFailedLine}});
    return rows;
}

class FaultMatrixTest : public OnSimulatedBus<::testing::TestWithParam<Row>>
{
};
} // namespace

TEST_P (FaultMatrixTest, EndsWithExactlyTheRightLinesWithinTheBound)
{
    const auto& row = GetParam();
    VelmoraOnBus velmora;
    if (row.withVelmora)
        row.fault (velmora.emplace());
    const auto o = RunUpdate (velmora, kWorstCase);

    EXPECT_TRUE (o.endedByItself) << "the worker was still running after "
                                  << std::chrono::duration_cast<std::chrono::seconds> (o.took).count() << " s";
    EXPECT_LE (o.took, kWorstCase);
    if (row.endsWithin)
    {
        EXPECT_LT (o.took, *row.endsWithin) << "the worker waited for what it should have given up on at once";
    }
    EXPECT_EQ (o.out, Echoed (row.lines));
    EXPECT_EQ (o.shown, Joined (row.lines)) << "the window shows what standard output shows, without the prefix";
    EXPECT_EQ (static_cast<int> (o.ending), static_cast<int> (EndingOf (row.lines)))
        << "the worker tells another ending than its log does";
    // A notification of the run's end says what the dialog would, or the failure's own line.
    EXPECT_EQ (EndNotification::For (o.ending, o.shown).body,
               o.ending == UpdateEnding::Updated ? EndNotification::kCompleted : EndedWith (row.lines));
    if (velmora)
    {
        EXPECT_EQ (o.mode, row.mode);
        EXPECT_EQ (o.version, row.version);
        EXPECT_EQ (o.LastRequestWas (kResetFromDfu), row.sentBackFromDfu);
    }
    EXPECT_EQ (o.libusbWarnings, "") << "libusb found handles or devices left open";
}

INSTANTIATE_TEST_SUITE_P (Faults, FaultMatrixTest, ::testing::ValuesIn (Rows()),
                          [] (const auto& info) { return info.param.name; });
