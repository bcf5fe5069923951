#include "FaultKinds.h"

#include "Dfu.h"

#include <algorithm>
#include <cerrno>
#include <chrono>

using velmora::sim::DescriptorFault;
using velmora::sim::VelmoraMode;
using velmora::sim::VelmoraOptions;

namespace
{
constexpr unsigned kLastBlock = 980; // 62,740 bytes in 64-byte blocks: 0..980
constexpr unsigned kMiddleBlock = kLastBlock / 2;
// The sample's blocks through the middle, besides the edge blocks 0, 1, 979
// and 980.
constexpr unsigned kSampleStride = 327;

// Longer than any count of polls a download can get through within its
// time limits.
constexpr unsigned kForever = 1000000;
// A device that stays busy asks the host to wait this long between polls,
// so that a case spends its 10 s of busy limit mostly asleep rather than
// polling: 5 ms took a case with a stuck block from 11 s of CPU to 4 s, for
// 5 ms more wall time at every block before it.
constexpr std::uint32_t kBusyPollTimeoutMs = 5;

// The update waits 20 s for DFU mode and 2 s for application mode; a device
// that comes back later than that is late by this much.
constexpr auto kDfuWait = std::chrono::seconds (20);
constexpr auto kAppWait = std::chrono::seconds (2);
constexpr auto kLateBy = std::chrono::seconds (3);

using BlockFault = std::function<void (VelmoraOptions&, unsigned block)>;

bool SampledBlock (unsigned block) { return block <= 1 || block >= kLastBlock - 1 || block % kSampleStride == 0; }

std::vector<Strike> AtEveryBlock (const BlockFault& fault)
{
    std::vector<Strike> strikes;
    for (unsigned block = 0; block <= kLastBlock; ++block)
        strikes.push_back ({"block_" + std::to_string (block), [fault, block] (VelmoraOptions& o) { fault (o, block); },
                            SampledBlock (block)});
    return strikes;
}

std::vector<Strike> Once (const Fault& fault) { return {{"", fault}}; }

// Every error status a device can report, at the first, middle and last
// block; the sample takes them at the first.
std::vector<Strike> EveryStatus()
{
    std::vector<Strike> strikes;
    for (const unsigned block : {0u, kMiddleBlock, kLastBlock})
        for (std::uint8_t status = velmora::sim::dfu::kOk + 1; status <= velmora::sim::dfu::kErrStalledPkt; ++status)
            strikes.push_back ({"status_" + std::to_string (status) + "_at_block_" + std::to_string (block),
                                [block, status] (VelmoraOptions& o)
                                {
                                    o.faults.blocks.errorAtBlock = block;
                                    o.faults.blocks.errorStatus = status;
                                },
                                block == 0});
    return strikes;
}

// Every state but those DFU 1.1 allows there (after a data block:
// dfuDNLOAD-SYNC, dfuDNBUSY, dfuDNLOAD-IDLE; at the end: dfuIDLE), with two
// numbers DFU 1.1 does not name.
constexpr std::uint8_t kUnnamedState = 11;
constexpr std::uint8_t kLargestState = 255;
std::vector<std::uint8_t> StatesBut (std::initializer_list<std::uint8_t> allowed)
{
    std::vector<std::uint8_t> states;
    for (std::uint8_t s = velmora::sim::dfu::kAppIdle; s <= kUnnamedState; ++s)
        if (std::find (allowed.begin(), allowed.end(), s) == allowed.end())
            states.push_back (s);
    states.push_back (kLargestState);
    return states;
}

// dfuIDLE, as a device that dropped what it had would answer, at every
// block; every other wrong state at the first, middle and last block, the
// sample taking them at the first.
std::vector<Strike> WrongStateAtBlocks()
{
    using namespace velmora::sim::dfu;
    auto strikes = AtEveryBlock (
        [] (VelmoraOptions& o, unsigned block)
        {
            o.faults.blocks.wrongStateAtBlock = block;
            o.faults.blocks.wrongState = kDfuIdle;
        });
    for (const unsigned block : {0u, kMiddleBlock, kLastBlock})
        for (const auto state : StatesBut ({kDnloadSync, kDnBusy, kDnloadIdle, kDfuIdle}))
            strikes.push_back ({"state_" + std::to_string (state) + "_at_block_" + std::to_string (block),
                                [block, state] (VelmoraOptions& o)
                                {
                                    o.faults.blocks.wrongStateAtBlock = block;
                                    o.faults.blocks.wrongState = state;
                                },
                                block == 0});
    return strikes;
}

// The sample takes one state of each way the download meets them: a state
// of application mode, one of the download, one that keeps the host polling,
// the one a device that wants a reset gives, dfuERROR with bStatus OK, and
// a number DFU 1.1 does not name.
std::vector<Strike> WrongStateAtTheEnd()
{
    using namespace velmora::sim::dfu;
    constexpr std::uint8_t kSampled[] = {kAppIdle, kDnBusy, kManifest, kManifestWaitReset, kDfuError, kLargestState};
    std::vector<Strike> strikes;
    for (const auto state : StatesBut ({kDfuIdle}))
        strikes.push_back ({"state_" + std::to_string (state),
                            [state] (VelmoraOptions& o)
                            {
                                o.faults.blocks.endState = state;
                                // dfuMANIFEST-SYNC and dfuMANIFEST keep the host polling.
                                o.timing.pollTimeoutMs = kBusyPollTimeoutMs;
                            },
                            std::find (std::begin (kSampled), std::end (kSampled), state) != std::end (kSampled)});
    return strikes;
}

// The errnos a refused claim can carry, as the fault table lists them.
struct ClaimErrno
{
    const char* name;
    int value;
};
constexpr ClaimErrno kClaimErrnos[] = {
    {"EBUSY", EBUSY}, {"ENOENT", ENOENT}, {"ENODEV", ENODEV}, {"EACCES", EACCES}, {"EPERM", EPERM}};

std::vector<Strike> EveryClaimErrno()
{
    std::vector<Strike> strikes;
    for (const auto& e : kClaimErrnos)
    {
        const int value = e.value;
        strikes.push_back (
            {std::string ("app_") + e.name, [value] (VelmoraOptions& o) { o.faults.claimErrnoInApp = value; }});
        strikes.push_back (
            {std::string ("dfu_") + e.name, [value] (VelmoraOptions& o) { o.faults.claimErrnoInDfu = value; }});
    }
    return strikes;
}

std::vector<FaultKind> MakeKinds()
{
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    return {
        // Application mode.
        // The node's permissions are set when the device enumerates: once they
        // are fixed, the person plugs it in again.
        {.name = "open_denied",
         .strikes = {{"app", [] (VelmoraOptions& o) { o.faults.openDeniedInApp = true; }},
                     {"dfu", [] (VelmoraOptions& o) { o.faults.openDeniedInDfu = true; }}},
         .remedy = Remedy::Replug},
        {.name = "claim_fails", .strikes = EveryClaimErrno()},
        // Enumeration failed: the host does not see the device, and the
        // person plugs it in again.
        {.name = "descriptors_unreadable",
         .strikes = {{"device", [] (VelmoraOptions& o) { o.faults.descriptors = DescriptorFault::DeviceUnreadable; }},
                     {"config",
                      [] (VelmoraOptions& o) { o.faults.descriptors = DescriptorFault::ConfigurationUnreadable; }}},
         .remedy = Remedy::Replug},
        // Brought to dfuIDLE first, it takes the image at the first press.
        {.name = "found_in_dfu_mode",
         .strikes = Once ([] (VelmoraOptions& o) { o.startMode = VelmoraMode::Dfu; }),
         .firstPress = FirstPress::Completes},
        // Its DFU-mode configuration unreadable, the mode is unknown and the
        // download goes ahead.
        {.name = "dfu_configuration_unreadable",
         .strikes = Once ([] (VelmoraOptions& o) { o.faults.dfuConfigurationUnreadable = true; }),
         .firstPress = FirstPress::Completes},
        // The switch into DFU mode.
        {.name = "reset_into_dfu_stalls",
         .strikes = Once ([] (VelmoraOptions& o) { o.faults.resetIntoDfuStalls = true; })},
        {.name = "reset_into_dfu_ignored",
         .strikes = Once ([] (VelmoraOptions& o) { o.faults.ignoresResetIntoDfu = true; })},
        {.name = "no_dfu_return", .strikes = Once ([] (VelmoraOptions& o) { o.faults.staysAwayFromDfu = true; })},
        {.name = "dfu_return_late",
         .strikes = Once ([] (VelmoraOptions& o)
                          { o.faults.dfuReturnDelay = duration_cast<milliseconds> (kDfuWait + kLateBy); })},
        {.name = "dfu_return_late_waited_for",
         .strikes = Once ([] (VelmoraOptions& o)
                          { o.faults.dfuReturnDelay = duration_cast<milliseconds> (kDfuWait + kLateBy); }),
         .remedy = Remedy::WaitUntilBack},
        // The download.
        {.name = "error_at_block",
         .strikes = AtEveryBlock ([] (VelmoraOptions& o, unsigned block) { o.faults.blocks.errorAtBlock = block; })},
        {.name = "error_status", .strikes = EveryStatus()},
        {.name = "unplugged_at_block",
         .strikes = AtEveryBlock ([] (VelmoraOptions& o, unsigned block) { o.faults.blocks.unplugAtBlock = block; })},
        {.name = "download_dropped_at_block",
         .strikes = AtEveryBlock ([] (VelmoraOptions& o, unsigned block) { o.faults.blocks.restartAtBlock = block; })},
        {.name = "wrong_state_at_block", .strikes = WrongStateAtBlocks()},
        {.name = "stuck_busy_at_block",
         .strikes = AtEveryBlock (
             [] (VelmoraOptions& o, unsigned block)
             {
                 o.faults.blocks.stuckBusyAtBlock = block;
                 o.timing.pollTimeoutMs = kBusyPollTimeoutMs;
             })},
        {.name = "never_answered_at_block",
         .strikes = AtEveryBlock ([] (VelmoraOptions& o, unsigned block) { o.faults.blocks.hangAtBlock = block; })},
        {.name = "short_dnload_at_block",
         .strikes =
             AtEveryBlock ([] (VelmoraOptions& o, unsigned block) { o.faults.blocks.shortDnloadAtBlock = block; })},
        {.name = "short_status_at_block",
         .strikes =
             AtEveryBlock ([] (VelmoraOptions& o, unsigned block) { o.faults.blocks.shortStatusAtBlock = block; })},
        {.name = "busy_beyond_the_limit",
         .strikes = Once (
             [] (VelmoraOptions& o)
             {
                 o.timing.busyPolls = kForever;
                 o.timing.pollTimeoutMs = kBusyPollTimeoutMs;
             })},
        {.name = "manifestation_never_ends",
         .strikes = Once (
             [] (VelmoraOptions& o)
             {
                 o.timing.manifestPolls = kForever;
                 o.timing.pollTimeoutMs = kBusyPollTimeoutMs;
             })},
        {.name = "wrong_state_at_the_end", .strikes = WrongStateAtTheEnd()},
        // The return to application mode.
        {.name = "reset_from_dfu_stalls",
         .strikes = Once ([] (VelmoraOptions& o) { o.faults.resetFromDfuStalls = true; })},
        {.name = "reset_from_dfu_ignored",
         .strikes = Once ([] (VelmoraOptions& o) { o.faults.ignoresResetFromDfu = true; })},
        {.name = "image_lost", .strikes = Once ([] (VelmoraOptions& o) { o.faults.losesImage = true; })},
        {.name = "no_app_return", .strikes = Once ([] (VelmoraOptions& o) { o.faults.staysAwayFromApp = true; })},
        {.name = "app_return_late",
         .strikes = Once ([] (VelmoraOptions& o)
                          { o.faults.appReturnDelay = duration_cast<milliseconds> (kAppWait + kLateBy); })},
        {.name = "app_return_late_waited_for",
         .strikes = Once ([] (VelmoraOptions& o)
                          { o.faults.appReturnDelay = duration_cast<milliseconds> (kAppWait + kLateBy); }),
         .remedy = Remedy::WaitUntilBack},
    };
}

std::vector<SweepCase> MakeCases()
{
    std::vector<SweepCase> cases;
    const auto& kinds = FaultKinds();
    std::size_t most = 0;
    for (const auto& kind : kinds)
        most = std::max (most, kind.strikes.size());
    // Round by round, one strike of each kind.
    for (std::size_t i = 0; i < most; ++i)
        for (const auto& kind : kinds)
            if (i < kind.strikes.size())
            {
                const auto& strike = kind.strikes[i];
                cases.push_back ({strike.label.empty() ? kind.name : kind.name + ":" + strike.label, &kind,
                                  strike.apply, strike.sampled, i});
            }
    return cases;
}
} // namespace

const std::vector<FaultKind>& FaultKinds()
{
    static const std::vector<FaultKind> kinds = MakeKinds();
    return kinds;
}

const std::vector<SweepCase>& SweepCases()
{
    static const std::vector<SweepCase> cases = MakeCases();
    return cases;
}
