#pragma once

// velmora-sim's command line, and the bus actions that it, the clock and the
// control channel ask for.

#include "Velmora.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::sim
{

// A device as --add, --plug-at and the control channel's "plug" name it:
// KIND[@PORT][,serial=S][,fault=NAME[=VALUE]]...[,firmware-version=V]
// [,reenumerate-ms=N][,locked].
struct DeviceRequest final
{
    std::string kind;
    unsigned port = 0; // 0: next free
    // For a Velmora kind: the catalog's options with the unit's own changes.
    std::optional<VelmoraOptions> velmora;
    bool locked = false; // its node belongs to nobody, mode 0600
};

// One change to the bus, as --plug-at, --unplug-at or a control line asks it.
struct BusAction final
{
    enum class Kind
    {
        PlugNew,        // a new device, `device`
        PlugBack,       // the device last on `port`, plugged in there again
        PlugMain,       // the main Velmora, held back by --start-in absent
        Unplug,         // the device on `port`
        SetPollTimeout, // the main Velmora's bwPollTimeout from now on, `pollTimeoutMs`
        HoldSleeps,     // test sleeps from now on wait for ReleaseSleeps (Bus::HoldSleeps)
        ReleaseSleeps,
    };
    Kind kind = Kind::PlugNew;
    DeviceRequest device;
    unsigned port = 0;
    unsigned pollTimeoutMs = 0;
};

struct TimedAction final
{
    std::chrono::milliseconds at{0}; // from COMMAND's start
    BusAction action;
    std::string option; // as given, for messages
};

struct LauncherOptions final
{
    std::optional<VelmoraOptions> velmora = VelmoraOptions{}; // nullopt: no Velmora on the bus
    // --start-in absent, with a way to plug it in later: the main Velmora is
    // held back at its port, which stays free for it.
    bool holdVelmora = false;
    unsigned velmoraPort = 1;
    std::vector<DeviceRequest> extras;
    std::vector<TimedAction> timed;
    std::string controlPath;
    std::string traceFile;
    std::string receivedFile;
    std::string traceDir;
    std::string receivedDir;
    std::string timedTraceDir;
    std::string sleepLogFile;
    bool fastSleep = false;
    bool withoutDacOverride = false;
    bool help = false;
    std::vector<std::string> command;

    // Records kept for every Velmora, named by serial.
    bool PerUnitRecords() const { return !traceDir.empty() || !receivedDir.empty() || !timedTraceDir.empty(); }
};

// Throw std::invalid_argument with a message for the user.
LauncherOptions ParseOptions (int argc, char** argv);
DeviceRequest ParseDeviceRequest (std::string_view text);
// "plug WHAT" or "unplug PORT", WHAT being "main", a port or a device request;
// "poll-timeout MS", "hold-sleeps", "release-sleeps".
BusAction ParseControlLine (std::string_view line);

std::string HelpText();

} // namespace velmora::sim
