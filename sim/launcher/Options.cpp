#include "Options.h"

#include "Catalog.h"
#include "FaultOptions.h"

#include <charconv>
#include <map>
#include <stdexcept>
#include <string_view>

namespace velmora::sim
{

namespace
{

constexpr unsigned kDefaultReenumerateMs = 300;

unsigned Unsigned (std::string_view option, std::string_view text)
{
    unsigned value = 0;
    int base = 10;
    if (text.starts_with ("0x"))
    {
        text.remove_prefix (2);
        base = 16;
    }
    const auto [end, ec] = std::from_chars (text.data(), text.data() + text.size(), value, base);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size())
        throw std::invalid_argument (std::string (option) + " wants a number, not '" + std::string (text) + "'");
    return value;
}

const std::map<std::string_view, AppLayout> kLayouts{
    {"standard", AppLayout::Standard},         {"alt-dfu", AppLayout::DfuOnlyInSecondAlt},
    {"two-dfu", AppLayout::TwoDfuInterfaces},  {"renumbered", AppLayout::DfuRenumbered},
    {"unconfigured", AppLayout::Unconfigured}, {"no-interfaces", AppLayout::NoInterfaces}};

ExtraDevice ParseExtra (std::string_view text)
{
    ExtraDevice extra;
    const auto at = text.find ('@');
    extra.kind = std::string (text.substr (0, at));
    if (at != std::string_view::npos)
        extra.port = Unsigned ("--add", text.substr (at + 1));
    if (!MakeCatalogDevice (extra.kind))
        throw std::invalid_argument ("--add: unknown device kind '" + extra.kind + "' (see --help)");
    return extra;
}

class Parser final
{
public:
    Parser (int argc, char** argv)
        : args (argv + 1, argv + argc)
    {
    }

    LauncherOptions Run()
    {
        VelmoraOptions& v = *options.velmora;
        v.reenumerateDelay = std::chrono::milliseconds (kDefaultReenumerateMs);
        bool absent = false;
        while (at < args.size())
        {
            const std::string arg = args[at++];
            if (arg == "--")
            {
                options.command.assign (args.begin() + static_cast<long> (at), args.end());
                break;
            }
            if (arg == "--help" || arg == "-h")
                options.help = true;
            else if (arg == "--start-in")
                absent = StartIn (Value (arg), v);
            else if (arg == "--trace")
                options.traceFile = Value (arg);
            else if (arg == "--received")
                options.receivedFile = Value (arg);
            else if (arg == "--sleep-log")
                options.sleepLogFile = Value (arg);
            else if (arg == "--fast-sleep")
                options.fastSleep = true;
            else if (arg == "--fault")
                Fault (Value (arg), v);
            else if (arg == "--reenumerate-ms")
                v.reenumerateDelay = std::chrono::milliseconds (Unsigned (arg, Value (arg)));
            else if (arg == "--poll-timeout-ms")
                v.timing.pollTimeoutMs = Unsigned (arg, Value (arg));
            else if (arg == "--busy-polls")
                v.timing.busyPolls = Unsigned (arg, Value (arg));
            else if (arg == "--manifest-polls")
                v.timing.manifestPolls = Unsigned (arg, Value (arg));
            else if (arg == "--firmware-version")
                v.firmwareVersion = static_cast<std::uint16_t> (Unsigned (arg, Value (arg)));
            else if (arg == "--serial")
                v.serial = Value (arg);
            else if (arg == "--layout")
                v.layout = Layout (Value (arg));
            else if (arg == "--velmora-port")
                options.velmoraPort = Unsigned (arg, Value (arg));
            else if (arg == "--extra-devices")
                for (auto kind : ExtraDeviceKinds())
                    options.extras.push_back ({std::string (kind), 0});
            else if (arg == "--add")
                options.extras.push_back (ParseExtra (Value (arg)));
            else
                throw std::invalid_argument ("unknown option '" + arg + "' (see --help)");
        }
        if (absent)
            options.velmora.reset();
        if (options.command.empty() && !options.help)
            throw std::invalid_argument ("no command given: velmora-sim [OPTIONS] -- COMMAND [ARG...]");
        return options;
    }

private:
    std::string Value (const std::string& option)
    {
        if (at >= args.size())
            throw std::invalid_argument (option + " needs a value");
        return args[at++];
    }

    static bool StartIn (const std::string& mode, VelmoraOptions& v)
    {
        if (mode == "app")
            v.startMode = VelmoraMode::Application;
        else if (mode == "dfu")
            v.startMode = VelmoraMode::Dfu;
        else if (mode != "absent")
            throw std::invalid_argument ("--start-in takes app, dfu or absent, not '" + mode + "'");
        return mode == "absent";
    }

    static void Fault (const std::string& fault, VelmoraOptions& v)
    {
        if (const auto error = ApplyFault (fault, v))
            throw std::invalid_argument ("--fault: " + *error + " (see --help)");
    }

    static AppLayout Layout (const std::string& name)
    {
        const auto it = kLayouts.find (name);
        if (it == kLayouts.end())
            throw std::invalid_argument ("--layout: unknown layout '" + name + "' (see --help)");
        return it->second;
    }

    std::vector<std::string> args;
    std::size_t at = 0;
    LauncherOptions options;
};

} // namespace

LauncherOptions ParseOptions (int argc, char** argv) { return Parser (argc, argv).Run(); }

std::string HelpText()
{
    std::string text = R"(usage: velmora-sim [OPTIONS] -- COMMAND [ARG...]

Runs COMMAND on a simulated USB bus that holds an Orvelle Velmora (3a7d:0003),
and exits with COMMAND's status (128+N if a signal N ended it). COMMAND sees
the bus through the real libusb; stdin, stdout, stderr and the environment
(DISPLAY included) pass through, SIGINT, SIGTERM and SIGHUP are passed on.
The bus's files live in /tmp/umockdev.XXXXXX and are removed at exit.

The Velmora:
  --start-in app|dfu|absent  its mode at start, or no Velmora (default app)
  --reenumerate-ms N         how long it is off the bus when it changes mode
                             (default 300)
  --firmware-version V       bcdDevice it starts with (default 0x0100)
  --serial S                 its serial number (default VLM-000123)
  --layout NAME              its application-mode interfaces: standard (HID 0,
                             vendor 1, DFU run-time 2), alt-dfu, two-dfu,
                             renumbered, unconfigured, no-interfaces
  --poll-timeout-ms N        bwPollTimeout in DFU status replies (default 0)
  --busy-polls N             dfuDNBUSY status replies after each block (0)
  --manifest-polls N         dfuMANIFEST status replies after the last one (0)
  --velmora-port N           its port, 1..9 (default 1); see "Order" below
  --fault NAME[=VALUE]       a fault, repeatable; see "Faults" below

Records, written when COMMAND has ended:
  --trace FILE      one line per control transfer the Velmora was sent:
                    "bmRequestType bRequest wValue wIndex wLength result",
                    the first two in hex, the rest decimal; result is the
                    bytes transferred or the negative errno it ended with
                    (-32 stall, -19 device gone, -2 never answered, -16 or -2
                    refused by the host kernel before reaching the device)
  --received FILE   the image the Velmora holds from its last download
  --sleep-log FILE  appends the arguments of each test sleep, one per line

Waiting:
  --fast-sleep      puts the test sleep first on COMMAND's PATH: "sleep N"
                    then returns as soon as no device is re-enumerating, and
                    the simulated time it skips brings a late device back that
                    much sooner. Without it COMMAND gets the real sleep.

Other devices:
  --extra-devices   adds every kind below except the Velmora variants and
                    long-strings, overlong-strings
  --add KIND[@PORT] adds one device, repeatable
)";
    for (const auto& entry : Catalog())
        text += "      " + std::string (entry.kind) +
                std::string (22 - std::min<std::size_t> (21, entry.kind.size()), ' ') +
                std::string (entry.description) + "\n";
    text += R"(
Order: devices sit on ports 1..9 (sysfs names 1-1 .. 1-9). libusb lists them
highest port first; a device that has just re-enumerated comes first of all.

Faults:
)";
    for (const auto& fault : FaultList())
    {
        std::string name = std::string (fault.name) + (fault.value.empty() ? "" : "=" + std::string (fault.value));
        text += "  " + name + std::string (name.size() < 28 ? 28 - name.size() : 1, ' ') + std::string (fault.effect) +
                "\n";
    }
    text += R"(
  CODE for the claim faults is the libusb result wanted: -4 NO_DEVICE, -5
  NOT_FOUND, -6 BUSY, -99 OTHER; or an errno name/number. Linux libusb turns
  every other errno into -99, so -3 (ACCESS) cannot come out of a claim; -3 is
  accepted and yields -99. Block numbers count data blocks from 0.
)";
    return text;
}

} // namespace velmora::sim
