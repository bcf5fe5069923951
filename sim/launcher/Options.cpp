/*
 * Turns the launcher's command line, and the lines sent to its control channel, into requests the
 * bus can carry out. ParseOptions has a Parser walk the arguments once, fill a LauncherOptions and
 * then settle the rules that span several options. Added devices, timed plugs and control lines go
 * through the same Request and Plug helpers, so a device is written alike in all of them. Bad
 * input throws std::invalid_argument with a message for the user, which main() prints and Answer()
 * sends back as an error reply. HelpText joins fixed prose with entries read from the catalog and
 * the fault list.
 */
#include "Options.h"

#include "Catalog.h"
#include "FaultOptions.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string_view>

namespace velmora::sim
{

namespace
{

// Set on the main Velmora and on every catalog Velmora before their own options are read. The help
// text gives the same 300 in its prose, so the two change together.
constexpr unsigned kDefaultReenumerateMs = 300;

// Reads a whole number, decimal or 0x hex: "300" gives 300, "0x0102" gives 258. `option` serves
// only to say in the message where the bad text came from. Ranges, such as ports 1..9, are not
// checked here.
unsigned Unsigned (std::string_view option, std::string_view text)
{
    unsigned value = 0;
    int base = 10;
    // std::from_chars takes no base prefix, so it has to come off first. Only a small x counts:
    // "0X10" is read as decimal 0, stops at the X and is refused below.
    if (text.starts_with ("0x"))
    {
        text.remove_prefix (2);
        base = 16;
    }
    const auto [end, ec] = std::from_chars (text.data(), text.data() + text.size(), value, base);
    // The end check refuses trailing text: "12ms" parses as 12 but stops at the m. A sign fails
    // too, as from_chars takes none for an unsigned type, and a value too big for unsigned comes
    // back as an error in ec rather than wrapped.
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size())
        throw std::invalid_argument (std::string (option) + " wants a number, not '" + std::string (text) + "'");
    return value;
}

// The names --layout accepts. The help text lists them by hand, so a new entry here needs its name
// added there.
const std::map<std::string_view, AppLayout> kLayouts{
    {"standard", AppLayout::Standard},         {"alt-dfu", AppLayout::DfuOnlyInSecondAlt},
    {"two-dfu", AppLayout::TwoDfuInterfaces},  {"renumbered", AppLayout::DfuRenumbered},
    {"unconfigured", AppLayout::Unconfigured}, {"no-interfaces", AppLayout::NoInterfaces}};

// Always returns at least one part, so callers may use front() unchecked: "" gives one empty part,
// "a,,b" gives "a", "" and "b". The parts are views into `text` and must not outlive it.
std::vector<std::string_view> Split (std::string_view text, char separator)
{
    std::vector<std::string_view> parts;
    for (;;)
    {
        const auto at = text.find (separator);
        // With no separator left `at` is npos, and substr (0, npos) takes all that remains: the
        // last part.
        parts.push_back (text.substr (0, at));
        if (at == std::string_view::npos)
            return parts;
        text.remove_prefix (at + 1);
    }
}

// The unit's own changes to a device request: ",NAME" or ",NAME=VALUE".
void ApplyUnitOption (const std::string& option, std::string_view text, DeviceRequest& request)
{
    // Only the first '=' splits, so "fault=NAME=VALUE" gives the name "fault" and the value
    // "NAME=VALUE", which ApplyFault takes apart itself.
    const auto eq = text.find ('=');
    const std::string name (text.substr (0, eq));
    const std::string_view value = eq == std::string_view::npos ? std::string_view{} : text.substr (eq + 1);
    // Kept apart from `value` because "serial" and "serial=" both leave that empty: the first is
    // refused as unknown, the second for its empty serial.
    const bool hasValue = eq != std::string_view::npos;
    // Handled before the Velmora check, so a device of any kind can be locked. "locked=1" does not
    // match here and ends as an unknown unit option.
    if (name == "locked" && !hasValue)
    {
        request.locked = true;
        return;
    }
    // Each name listed here needs its own branch below: the last one is a plain else that takes
    // whatever remains as reenumerate-ms.
    const bool known = name == "serial" || name == "fault" || name == "firmware-version" || name == "reenumerate-ms";
    if (!known || !hasValue)
        throw std::invalid_argument (option + ": unknown unit option '" + std::string (text) + "' (see --help)");
    // request.velmora is empty for kinds that are not Velmoras, so this check must come before the
    // dereference that follows.
    if (!request.velmora)
        throw std::invalid_argument (option + ": " + name + "= is for a Velmora, not for '" + request.kind + "'");
    VelmoraOptions& v = *request.velmora;
    if (name == "serial")
    {
        // The serial becomes a file name in the per-unit record directories, as in
        // DIR/SERIAL.trace, where a '/' would lead into another directory.
        if (value.empty() || value.find ('/') != std::string_view::npos)
            throw std::invalid_argument (option + ": serial= wants a serial without '/', not '" + std::string (value) +
                                         "'");
        v.serial = std::string (value);
    }
    else if (name == "fault")
    {
        // ApplyFault hands back a message when it refuses the fault and nothing when it has
        // applied it to `v`.
        if (const auto error = ApplyFault (value, v))
            throw std::invalid_argument (option + ": " + *error + " (see --help)");
    }
    else if (name == "firmware-version")
    {
        v.firmwareVersion = static_cast<std::uint16_t> (Unsigned (option, value));
    }
    else
    {
        v.reenumerateDelay = std::chrono::milliseconds (Unsigned (option, value));
    }
}

// Reads KIND[@PORT][,UNIT-OPTION]...: "KIND@3,serial=S" gives the kind "KIND", port 3 and one unit
// option. Without an '@' the port keeps the value DeviceRequest starts with.
DeviceRequest Request (const std::string& option, std::string_view text)
{
    const auto parts = Split (text, ',');
    DeviceRequest request;
    const std::string_view head = parts.front();
    const auto at = head.find ('@');
    request.kind = std::string (head.substr (0, at));
    if (at != std::string_view::npos)
        request.port = Unsigned (option, head.substr (at + 1));
    // The device made here is dropped at once; making it only shows whether the catalog knows the
    // kind.
    if (!MakeCatalogDevice (request.kind))
        throw std::invalid_argument (option + ": unknown device kind '" + request.kind + "' (see --help)");
    // The catalog's settings for this kind come first, then the common delay, then the unit
    // options in the order written. Each step overrides the one before, so ",reenumerate-ms=50"
    // wins over the 300 and a repeated serial= leaves the last one.
    request.velmora = CatalogVelmoraOptions (request.kind);
    if (request.velmora)
        request.velmora->reenumerateDelay = std::chrono::milliseconds (kDefaultReenumerateMs);
    // Starts at 1 because part 0 is KIND[@PORT]. A stray comma, as in "KIND,", gives an empty part
    // that is refused as an unknown unit option.
    for (std::size_t i = 1; i < parts.size(); ++i)
        ApplyUnitOption (option, parts[i], request);
    return request;
}

// False for empty text, for which all_of alone would answer true.
bool AllDigits (std::string_view text)
{
    return !text.empty() && std::all_of (text.begin(), text.end(), [] (char c) { return c >= '0' && c <= '9'; });
}

// WHAT of a plug: "main", a port, or a device request.
BusAction Plug (const std::string& option, std::string_view what)
{
    // The order of the tests decides the meaning: "main" is the held-back Velmora, "4" is the
    // device last on port 4, and anything else, "KIND@4" included, is a new device. A catalog kind
    // named "main" or with digits alone could therefore never be plugged in.
    BusAction action;
    if (what == "main")
    {
        action.kind = BusAction::Kind::PlugMain;
    }
    else if (AllDigits (what))
    {
        action.kind = BusAction::Kind::PlugBack;
        action.port = Unsigned (option, what);
    }
    else
    {
        action.kind = BusAction::Kind::PlugNew;
        action.device = Request (option, what);
    }
    return action;
}

BusAction Unplug (const std::string& option, std::string_view port)
{
    BusAction action;
    action.kind = BusAction::Kind::Unplug;
    action.port = Unsigned (option, port);
    return action;
}

// --plug-at MS=WHAT, --unplug-at MS=PORT.
TimedAction Timed (const std::string& option, const std::string& value)
{
    // Splits at the first '=' only, as WHAT may hold more of them: "500=KIND@2,serial=S" is 500 ms
    // and "KIND@2,serial=S".
    const auto eq = value.find ('=');
    if (eq == std::string::npos)
        throw std::invalid_argument (option + " wants MS=..., not '" + value + "'");
    TimedAction timed;
    timed.at = std::chrono::milliseconds (Unsigned (option, std::string_view (value).substr (0, eq)));
    // The view is taken of `value`, which outlives this call. Calling substr on the string itself
    // would make a temporary and leave `what` dangling.
    const std::string_view what = std::string_view (value).substr (eq + 1);
    timed.action = option == "--unplug-at" ? Unplug (option, what) : Plug (option, what);
    // Keeps the option as the user wrote it, for example "--plug-at 500=main".
    timed.option = option + " " + value;
    return timed;
}

// Holds the state of one parse. Run() consumes the arguments and edits `options` in place, so a
// Parser serves for a single Run().
class Parser final
{
public:
    Parser (int argc, char** argv)
        : args (argv + 1, argv + argc)
    {
    }

    LauncherOptions Run()
    {
        // Refers into options.velmora, which must hold a value from the start. That is why an
        // absent Velmora is dropped only after the loop: until then later options may still write
        // through `v`.
        VelmoraOptions& v = *options.velmora;
        v.reenumerateDelay = std::chrono::milliseconds (kDefaultReenumerateMs);
        bool absent = false;
        // `at` moves past each option here and past its value in Value(), so each round begins at
        // an option. When an option that sets a single value is repeated, the last one wins.
        while (at < args.size())
        {
            const std::string arg = args[at++];
            if (arg == "--")
            {
                // Everything after "--" belongs to COMMAND and is not looked at, so options meant
                // for COMMAND, even its own --help or "--", reach it as they are.
                options.command.assign (args.begin() + static_cast<long> (at), args.end());
                break;
            }
            // Only sets a flag: the arguments after it are still parsed, and a bad one still
            // throws instead of showing the help.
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
                    options.extras.push_back (Request (arg, kind));
            else if (arg == "--add")
                options.extras.push_back (Request (arg, Value (arg)));
            else if (arg == "--plug-at" || arg == "--unplug-at")
                options.timed.push_back (Timed (arg, Value (arg)));
            else if (arg == "--control")
                options.controlPath = Value (arg);
            else if (arg == "--trace-dir")
                options.traceDir = Value (arg);
            else if (arg == "--received-dir")
                options.receivedDir = Value (arg);
            else if (arg == "--timed-trace-dir")
                options.timedTraceDir = Value (arg);
            else if (arg == "--without-dac-override")
                options.withoutDacOverride = true;
            else
                throw std::invalid_argument ("unknown option '" + arg + "' (see --help)");
        }
        // Checked once all options are read, so --plug-at MS=main may stand before or after
        // --start-in absent.
        const bool plugsMain = std::any_of (options.timed.begin(), options.timed.end(),
                                            [] (const auto& t) { return t.action.kind == BusAction::Kind::PlugMain; });
        if (plugsMain && !absent)
            throw std::invalid_argument ("--plug-at MS=main: the Velmora is on the bus from the start; add "
                                         "--start-in absent to hold it back");
        // An absent Velmora is kept, off the bus, only if something can plug it in later: a timed
        // plug of main, or the control channel. With neither, the next step removes it and the bus
        // gets no main Velmora.
        options.holdVelmora = absent && (plugsMain || !options.controlPath.empty());
        if (absent && !options.holdVelmora)
            options.velmora.reset();
        // Must follow the reset above, so that a Velmora that will never exist does not claim its
        // serial. One that is held back does count.
        if (options.PerUnitRecords())
            CheckSerialsDiffer();
        // --help is the one case where a missing COMMAND is accepted, since main() prints the text
        // and exits without running anything.
        if (options.command.empty() && !options.help)
            throw std::invalid_argument ("no command given: velmora-sim [OPTIONS] -- COMMAND [ARG...]");
        return options;
    }

private:
    // Per-unit records are named by serial.
    void CheckSerialsDiffer() const
    {
        // Compares the main Velmora with those from --add and --extra-devices. Ones plugged in
        // later by --plug-at or the control channel are not looked at here; for those, BusDriver
        // is told by its uniqueSerials flag to refuse a serial the bus knows.
        std::vector<std::string> serials;
        if (options.velmora)
            serials.push_back (options.velmora->serial);
        for (const auto& extra : options.extras)
        {
            if (!extra.velmora)
                continue;
            if (std::find (serials.begin(), serials.end(), extra.velmora->serial) != serials.end())
                throw std::invalid_argument (
                    "--trace-dir, --received-dir, --timed-trace-dir: two Velmoras have serial " +
                    extra.velmora->serial + "; give each its own (,serial=S)");
            serials.push_back (extra.velmora->serial);
        }
    }

    // Takes the next argument whatever it looks like: in "--trace -- cmd" the "--" becomes the
    // file name and no longer ends the options.
    std::string Value (const std::string& option)
    {
        if (at >= args.size())
            throw std::invalid_argument (option + " needs a value");
        return args[at++];
    }

    // Returns whether the Velmora is to be absent. "absent" leaves startMode as it was, and a
    // later --start-in app or dfu makes the Velmora present again.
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
    // Index of the next argument not yet read; args.size() once all are used.
    std::size_t at = 0;
    LauncherOptions options;
};

} // namespace

// The Parser skips argv[0], the program's name, so argc must be at least 1.
LauncherOptions ParseOptions (int argc, char** argv) { return Parser (argc, argv).Run(); }

// Uses the same grammar as --add; "plug" is only the name that error messages carry.
DeviceRequest ParseDeviceRequest (std::string_view text) { return Request ("plug", text); }

// Takes one line without regard to extra blanks: "  plug   main " is the same as "plug main". A
// unit option with a blank in its value cannot be sent this way, as the line is cut at blanks.
BusAction ParseControlLine (std::string_view line)
{
    // The braces matter: with parentheses this line would declare a function named `words`.
    std::istringstream words{std::string (line)};
    std::string verb, what, extra;
    // A word that is not there leaves its string empty. `extra` is read only to catch a line that
    // is too long, such as "unplug 3 4", which is then refused.
    words >> verb >> what >> extra;
    if (verb == "plug" && !what.empty() && extra.empty())
        return Plug (verb, what);
    if (verb == "unplug" && !what.empty() && extra.empty())
        return Unplug (verb, what);
    if (verb == "poll-timeout" && !what.empty() && extra.empty())
    {
        BusAction action;
        action.kind = BusAction::Kind::SetPollTimeout;
        action.pollTimeoutMs = Unsigned (verb, what);
        return action;
    }
    // These verbs take no operand; an empty `what` already means that `extra` is empty too.
    if ((verb == "hold-sleeps" || verb == "release-sleeps") && what.empty())
    {
        BusAction action;
        action.kind = verb == "hold-sleeps" ? BusAction::Kind::HoldSleeps : BusAction::Kind::ReleaseSleeps;
        return action;
    }
    throw std::invalid_argument ("unknown command '" + std::string (line) +
                                 "': plug WHAT, unplug PORT, poll-timeout MS, hold-sleeps, release-sleeps");
}

// The option descriptions are plain text that the parser does not read, so an option added to
// Run() or ParseControlLine() needs its lines here as well. Device kinds and faults come from
// their own lists and appear by themselves.
std::string HelpText()
{
    std::string text = R"(usage: velmora-sim [OPTIONS] -- COMMAND [ARG...]

Runs COMMAND on a simulated USB bus that holds an Orvelle Velmora (3a7d:0003),
and exits with COMMAND's status (128+N if a signal N ended it). COMMAND sees
the bus through the real libusb; stdin, stdout, stderr and the environment
(DISPLAY included) pass through, SIGINT, SIGTERM and SIGHUP are passed on.
The bus's files live in /tmp/umockdev.XXXXXX and are removed at exit.

The Velmora:
  --start-in app|dfu|absent  its mode at start, or no Velmora (default app);
                             absent with --control or --plug-at MS=main holds
                             it back off the bus, its port kept free for it,
                             to be plugged in (in application mode) later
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
  --trace-dir DIR   the --trace of every Velmora the bus held (the main one,
                    the added ones, the ones plugged in later), in
                    DIR/SERIAL.trace; DIR is made if missing
  --received-dir DIR  likewise the image each Velmora holds, DIR/SERIAL.bin
  --timed-trace-dir DIR  likewise DIR/SERIAL.timed: each trace line after the
                    moment the request reached the Velmora, "SECONDS ", in
                    seconds of CLOCK_MONOTONIC (time.monotonic() in Python)
                    to the microsecond
                    With any of these, no two Velmoras may share a serial.

Waiting:
  --fast-sleep      puts the test sleep first on COMMAND's PATH: "sleep N"
                    then returns as soon as no device is re-enumerating, and
                    the simulated time it skips brings a late device back that
                    much sooner. Without it COMMAND gets the real sleep.

Other devices:
  --extra-devices   adds every kind below except the Velmora variants and
                    long-strings, overlong-strings, unanswered-strings
  --add KIND[@PORT][,UNIT-OPTION]...
                    adds one device, repeatable; KIND is one of
)";
    // Pads the kind to 22 columns: 10 letters get 12 blanks, 21 or more get one. Without the min,
    // a kind longer than 22 would wrap the unsigned subtraction into a huge count.
    for (const auto& entry : Catalog())
        text += "      " + std::string (entry.kind) +
                std::string (22 - std::min<std::size_t> (21, entry.kind.size()), ' ') +
                std::string (entry.description) + "\n";
    text += R"(  UNIT-OPTION, here and wherever a device is plugged in:
      serial=S              a Velmora's serial
      fault=NAME[=VALUE]    a fault of that Velmora, repeatable (see "Faults")
      firmware-version=V    as for the main Velmora
      reenumerate-ms=N      likewise
      locked                its device node belongs to nobody (65534), mode
                            0600: libusb_open answers ACCESS (-3) to a COMMAND
                            without CAP_DAC_OVERRIDE (--without-dac-override)
  --fault, the timing options, --trace and --received are the main
  Velmora's; another Velmora has the faults its unit options give it, and
  its records in --trace-dir, --received-dir, --timed-trace-dir.

Order: devices sit on ports 1..9 (sysfs names 1-1 .. 1-9). libusb lists them
highest port first; a device that has just re-enumerated comes first of all.
Each appearance on the bus takes the next device number, so a device plugged
in again has a new one on the same port.

Plugging and unplugging while COMMAND runs (libusb's hot-plug callbacks see
each change a few ms later):
  --plug-at MS=WHAT     plugs WHAT in MS ms after COMMAND starts, repeatable:
      KIND[@PORT][,UNIT-OPTION]...  a new device, as --add takes it
      PORT                          the device last on PORT, again (it powers
                                    up afresh: a Velmora in application mode)
      main                          the Velmora --start-in absent held back
  --unplug-at MS=PORT   pulls the device on PORT out MS ms after COMMAND starts:
                        open handles answer NO_DEVICE, its port is free
  --control PATH        listens on a unix socket at PATH for lines
                        "plug WHAT" and "unplug PORT", and answers each once
                        it is done: "ok port=P devnum=D", "ok port=P", or
                        "error MESSAGE"; also "poll-timeout MS" (the main
                        Velmora's bwPollTimeout from then on, the download
                        under way included), "hold-sleeps" (every test sleep
                        from then on waits, logged, for "release-sleeps"),
                        each answered "ok"

Permissions:
  --without-dac-override  runs COMMAND without CAP_DAC_OVERRIDE and
                        CAP_DAC_READ_SEARCH (dropped from its bounding,
                        inheritable and ambient sets), so that file modes
                        bind it even as root: the node of a locked device
                        cannot be opened

Faults:
)";
    for (const auto& fault : FaultList())
    {
        std::string name = std::string (fault.name) + (fault.value.empty() ? "" : "=" + std::string (fault.value));
        // Same idea with 28 columns for "NAME=VALUE": 20 characters get 8 blanks, 28 or more get a
        // single one.
        text += "  " + name + std::string (name.size() < 28 ? 28 - name.size() : 1, ' ') + std::string (fault.effect) +
                "\n";
    }
    // The line break right after the opening parenthesis is part of the text and sets this note
    // apart from the fault list.
    text += R"(
  CODE for the claim faults is the libusb result wanted: -4 NO_DEVICE, -5
  NOT_FOUND, -6 BUSY, -99 OTHER; or an errno name/number. Linux libusb turns
  every other errno into -99, so -3 (ACCESS) cannot come out of a claim; -3 is
  accepted and yields -99. Block numbers count data blocks from 0.
)";
    return text;
}

} // namespace velmora::sim
