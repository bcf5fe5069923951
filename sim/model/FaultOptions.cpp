/*
 * Turns command-line fault texts into settings in VelmoraOptions. ApplyFault() splits NAME=VALUE,
 * finds the name in the table from Rules() and runs that entry's setter, which parses the value
 * and reports whether it fits. The small factories such as Flag() and Block() build setters from a
 * pointer to the member they fill, so a new fault of a known kind needs just one table entry.
 * FaultList() takes its help from the same table, which keeps help and parsing in step.
 */
#include "FaultOptions.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <functional>

namespace velmora::sim
{

namespace
{

// Spelled out here for the codes that ClaimErrnoFor() translates; they have to equal libusb's own
// values.
constexpr int kLibusbErrorIo = -1;
constexpr int kLibusbErrorAccess = -3;
constexpr int kLibusbErrorNoDevice = -4;
constexpr int kLibusbErrorNotFound = -5;
constexpr int kLibusbErrorBusy = -6;
constexpr int kLibusbErrorOther = -99;

// Reads a whole number in decimal, or in hexadecimal after "0x": "0x10" gives 16, while "010"
// gives 10.
std::optional<long> Number (std::string_view text)
{
    long value = 0;
    int base = 10;
    if (text.starts_with ("0x"))
    {
        text.remove_prefix (2);
        base = 16;
    }
    const auto [end, ec] = std::from_chars (text.data(), text.data() + text.size(), value, base);
    // from_chars stops at the first character it cannot use, so the end check is what refuses
    // "12ms".
    if (ec != std::errc{} || end != text.data() + text.size() || text.empty())
        return std::nullopt;
    return value;
}

// Empty text fails in Number(), so setters built on this require a value.
std::optional<unsigned> Count (std::string_view text)
{
    const auto n = Number (text);
    if (!n || *n < 0)
        return std::nullopt;
    return static_cast<unsigned> (*n);
}

using Apply = std::function<bool (std::string_view value, VelmoraOptions&)>;

// Keeps a fault's help next to the code that applies it.
struct FaultRule final
{
    FaultHelp help;
    Apply apply;
};

// For faults that are switched on by name alone; a value after the name is refused.
Apply Flag (bool VelmoraFaults::*member)
{
    return [member] (std::string_view value, VelmoraOptions& o)
    {
        o.faults.*member = true;
        return value.empty();
    };
}

Apply Delay (std::optional<std::chrono::milliseconds> VelmoraFaults::*member)
{
    return [member] (std::string_view value, VelmoraOptions& o)
    {
        const auto ms = Count (value);
        if (ms)
            o.faults.*member = std::chrono::milliseconds (*ms);
        return ms.has_value();
    };
}

// Each block fault holds one block number, so repeating it moves the fault: error-at-block=2 and
// then error-at-block=5 leaves only block 5.
Apply Block (std::optional<unsigned> BlockFaults::*member)
{
    return [member] (std::string_view value, VelmoraOptions& o)
    {
        const auto n = Count (value);
        if (n)
            o.faults.blocks.*member = *n;
        return n.has_value();
    };
}

Apply Claim (int VelmoraFaults::*member)
{
    return [member] (std::string_view value, VelmoraOptions& o)
    {
        // Without a value this is libusb's BUSY code, which becomes EBUSY.
        const auto e = ClaimErrnoFor (value.empty() ? "-6" : value);
        if (e)
            o.faults.*member = *e;
        return e.has_value();
    };
}

// The auto parameter makes this a template, so it takes members of different integer types, such
// as pollTimeoutMs and busyPolls.
Apply Timing (auto DfuTiming::*member)
{
    return [member] (std::string_view value, VelmoraOptions& o)
    {
        const auto n = Count (value);
        if (n)
            o.timing.*member = *n;
        return n.has_value();
    };
}

// Both modes are assigned on every call, so a later use replaces an earlier one: app followed by
// dfu leaves only DFU mode denied.
bool OpenDenied (std::string_view value, VelmoraOptions& o)
{
    const bool both = value.empty() || value == "both";
    o.faults.openDeniedInApp = both || value == "app";
    o.faults.openDeniedInDfu = both || value == "dfu";
    return both || value == "app" || value == "dfu";
}

bool Descriptors (std::string_view value, VelmoraOptions& o)
{
    if (value == "device")
        o.faults.descriptors = DescriptorFault::DeviceUnreadable;
    else if (value == "config")
        o.faults.descriptors = DescriptorFault::ConfigurationUnreadable;
    else
        return false;
    return true;
}

// Sets only the code to report; nothing fails until error-at-block names a block. Zero is refused
// because it would report OK together with dfuERROR, and 16 because it lies past the last status.
bool ErrorStatus (std::string_view value, VelmoraOptions& o)
{
    const auto n = Count (value);
    constexpr unsigned kLastStatus = dfu::kErrStalledPkt;
    if (!n || *n == dfu::kOk || *n > kLastStatus)
        return false;
    o.faults.blocks.errorStatus = static_cast<std::uint8_t> (*n);
    return true;
}

// Accepts values beyond the known states on purpose, so a host can be shown a state such as 200;
// 256 no longer fits the reply's single byte.
std::optional<std::uint8_t> StateValue (std::string_view value)
{
    const auto n = Count (value);
    constexpr unsigned kLargestByte = 0xff;
    if (!n || *n > kLargestByte)
        return std::nullopt;
    return static_cast<std::uint8_t> (*n);
}

// Only picks the state; wrong-state-at-block decides when it is reported.
bool WrongState (std::string_view value, VelmoraOptions& o)
{
    const auto state = StateValue (value);
    if (state)
        o.faults.blocks.wrongState = *state;
    return state.has_value();
}

// Arms the fault by itself, since endState is optional and needs no block number.
bool EndState (std::string_view value, VelmoraOptions& o)
{
    const auto state = StateValue (value);
    if (state)
        o.faults.blocks.endState = *state;
    return state.has_value();
}

// Names must be unique, because ApplyFault() takes the first match. The help texts repeat defaults
// that are set elsewhere, such as errorStatus and wrongState in BlockFaults, so the two have to
// change together.
const std::vector<FaultRule>& Rules()
{
    static const std::vector<FaultRule> rules{
        {{"open-denied", "app|dfu|both", "libusb_open fails (NO_DEVICE) in that mode; default both"}, OpenDenied},
        {{"claim-fails-app", "CODE", "interface claims fail in application mode; CODE as below, default -6"},
         Claim (&VelmoraFaults::claimErrnoInApp)},
        {{"claim-fails-dfu", "CODE", "interface claims fail in DFU mode; CODE as below, default -6"},
         Claim (&VelmoraFaults::claimErrnoInDfu)},
        {{"no-dfu-return", "", "leaves for DFU mode and never comes back"}, Flag (&VelmoraFaults::staysAwayFromDfu)},
        {{"dfu-return-late", "MS", "comes back in DFU mode MS ms after leaving"},
         Delay (&VelmoraFaults::dfuReturnDelay)},
        {{"no-app-return", "", "leaves for application mode and never comes back"},
         Flag (&VelmoraFaults::staysAwayFromApp)},
        {{"app-return-late", "MS", "comes back in application mode MS ms after leaving"},
         Delay (&VelmoraFaults::appReturnDelay)},
        {{"unplug-at-block", "N", "unplugged when data block N (from 0) arrives"}, Block (&BlockFaults::unplugAtBlock)},
        {{"error-at-block", "N", "rejects data block N; the next GETSTATUS reports error-status, dfuERROR"},
         Block (&BlockFaults::errorAtBlock)},
        {{"error-status", "S", "bStatus for error-at-block, 1..15; default 3 (errWRITE)"}, ErrorStatus},
        {{"hang-at-block", "N", "never answers the DFU_DNLOAD of data block N"}, Block (&BlockFaults::hangAtBlock)},
        {{"reset-into-dfu-stalls", "", "stalls ResetIntoDfu (0xF2) and stays in application mode"},
         Flag (&VelmoraFaults::resetIntoDfuStalls)},
        {{"reset-from-dfu-stalls", "", "stalls ResetFromDfu (0xF3) and stays in DFU mode"},
         Flag (&VelmoraFaults::resetFromDfuStalls)},
        {{"descriptors-unreadable", "device|config",
          "device: too short to enumerate, libusb skips the device; config: the active configuration "
          "descriptor cannot be parsed"},
         Descriptors},
        {{"poll-timeout", "MS", "bwPollTimeout of every DFU status reply"}, Timing (&DfuTiming::pollTimeoutMs)},
        {{"busy-polls", "N", "GETSTATUS answers dfuDNBUSY N times after each block"}, Timing (&DfuTiming::busyPolls)},
        {{"manifest-polls", "N", "GETSTATUS answers dfuMANIFEST N times after the last block"},
         Timing (&DfuTiming::manifestPolls)},
        {{"restart-at-block", "N", "drops the download so far at data block N and answers dfuIDLE"},
         Block (&BlockFaults::restartAtBlock)},
        {{"stuck-busy-at-block", "N", "GETSTATUS answers dfuDNBUSY for good after data block N"},
         Block (&BlockFaults::stuckBusyAtBlock)},
        {{"wrong-state-at-block", "N", "the status after data block N reports wrong-state, with bStatus OK"},
         Block (&BlockFaults::wrongStateAtBlock)},
        {{"wrong-state", "S", "the state for wrong-state-at-block, 0..255; default 2 (dfuIDLE)"}, WrongState},
        {{"end-state", "S", "after the final empty DNLOAD, GETSTATUS reports state S (0..255) with bStatus OK"},
         EndState},
        {{"loses-image", "", "takes the whole image well, then restarts the firmware it had"},
         Flag (&VelmoraFaults::losesImage)},
        {{"ignores-reset-into-dfu", "", "acknowledges ResetIntoDfu (0xF2) and stays in application mode"},
         Flag (&VelmoraFaults::ignoresResetIntoDfu)},
        {{"ignores-reset-from-dfu", "", "acknowledges ResetFromDfu (0xF3) and stays in DFU mode"},
         Flag (&VelmoraFaults::ignoresResetFromDfu)},
        {{"short-dnload-at-block", "N", "takes half of the data of data block N's DNLOAD, and says so"},
         Block (&BlockFaults::shortDnloadAtBlock)},
        {{"short-status-at-block", "N", "the GETSTATUS after data block N answers 3 of its 6 bytes"},
         Block (&BlockFaults::shortStatusAtBlock)},
        {{"dfu-interface-second", "",
          "DFU mode: a vendor-specific interface 0 comes first, the firmware-upgrade interface is interface 1"},
         Flag (&VelmoraFaults::dfuInterfaceSecond)},
        {{"dfu-config-unreadable", "", "as descriptors-unreadable=config, in DFU mode only"},
         Flag (&VelmoraFaults::dfuConfigurationUnreadable)},
    };
    return rules;
}

struct NamedErrno final
{
    std::string_view name;
    int value;
};

// Taken from the platform's own macros, so the numbers follow the system this is built on.
constexpr NamedErrno kErrnoNames[] = {{"ENODEV", ENODEV}, {"ENOENT", ENOENT}, {"EBUSY", EBUSY},   {"EACCES", EACCES},
                                      {"EPERM", EPERM},   {"EIO", EIO},       {"EINVAL", EINVAL}, {"EPROTO", EPROTO}};

} // namespace

// Built once from Rules(), in table order. The copied string_views stay valid because they point
// at string literals.
const std::vector<FaultHelp>& FaultList()
{
    static const std::vector<FaultHelp> list = []
    {
        std::vector<FaultHelp> out;
        for (const auto& rule : Rules())
            out.push_back (rule.help);
        return out;
    }();
    return list;
}

std::optional<std::string> ApplyFault (std::string_view fault, VelmoraOptions& options)
{
    // Only the first '=' separates, so a further one would belong to the value.
    const auto eq = fault.find ('=');
    const std::string_view name = fault.substr (0, eq);
    // A missing '=' and a trailing one both give an empty value: "open-denied" and "open-denied="
    // mean the same.
    const std::string_view value = eq == std::string_view::npos ? std::string_view{} : fault.substr (eq + 1);
    const auto& rules = Rules();
    const auto rule = std::find_if (rules.begin(), rules.end(), [&] (const auto& r) { return r.help.name == name; });
    if (rule == rules.end())
        return "unknown fault '" + std::string (name) + "'";
    if (!rule->apply (value, options))
        return "fault '" + std::string (name) + "' does not take the value '" + std::string (value) + "'";
    return std::nullopt;
}

// Tries the names first, then a number whose sign tells its kind: "EBUSY" and "-6" both give
// EBUSY, while a positive number is already an errno and passes through.
std::optional<int> ClaimErrnoFor (std::string_view value)
{
    for (const auto& named : kErrnoNames)
        if (named.name == value)
            return named.value;
    const auto n = Number (value);
    // Zero is refused because a claim fault of 0 means that the claim succeeds.
    if (!n || *n == 0)
        return std::nullopt;
    if (*n > 0)
        return static_cast<int> (*n);
    switch (*n)
    {
        case kLibusbErrorNoDevice: return ENODEV;
        case kLibusbErrorNotFound: return ENOENT;
        case kLibusbErrorBusy: return EBUSY;
        case kLibusbErrorAccess: // Linux libusb turns this one into OTHER too
            return EACCES;
        case kLibusbErrorIo:
        // Two codes share one errno, so -1 and -99 have the same effect. A negative code not
        // listed here, such as -2, is refused.
        case kLibusbErrorOther: return EIO;
        default: return std::nullopt;
    }
}

} // namespace velmora::sim
