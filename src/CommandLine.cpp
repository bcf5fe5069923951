#include "CommandLine.h"

#include "ConsoleWriter.h"
#include "DeviceIds.h"
#include "InstallGuide.h"
#include "JsonReport.h"
#include "OrvelleDevices.h"
#include "RestartWait.h"
#include "StandardStreams.h"
#include "Station.h"
#include "TerminationSignals.h"
#include "UnitUpdate.h"
#include "UpdateEnding.h"
#include "UsbSession.h"
#include "Wakeup.h"

#include <csignal>
#include <cstring>
#include <ctime>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

namespace
{
constexpr const char* kUpdate = "--update";
constexpr const char* kSerial = "--serial";
constexpr const char* kList = "--list";
constexpr const char* kHelp = "--help";
constexpr const char* kVersion = "--version";
constexpr const char* kStation = "--station";
constexpr const char* kForce = "--force";
constexpr const char* kCount = "--count";
constexpr const char* kJson = "--json";

int StatusOf (UpdateEnding ending) { return EndingStatus (ending).status; }

void Say (const std::string& text) { Console().Line (std::cerr, "VelmoraUpdater: " + text + "\n"); }

// The guide a permission problem points to: the installed copy, where the
// binary was installed with it; from a build tree, by its title.
std::string GuideName()
{
    const auto installed = InstallGuide::Installed();
    return installed ? installed->string() : "the installation guide";
}

// Throws: ConsoleApplication catches it, prints the text and exits with the status.
void UsageError (const juce::String& what)
{
    juce::ConsoleApplication::fail (
        "VelmoraUpdater: " + what +
            "\nusage: VelmoraUpdater [--update [--serial SERIAL] | --station [--force] "
            "[--count N] | --list] [--json] | --help | --version\nTry 'VelmoraUpdater --help' "
            "for more.",
        StatusOf (UpdateEnding::Usage));
}

// --count's value: a whole number of Velmoras, 1 or more.
unsigned ParseCount (const juce::String& value)
{
    constexpr int kMostDigits = 9; // fits an int, and more units than a bench will see
    if (value.isEmpty() || !value.containsOnly ("0123456789") || value.length() > kMostDigits ||
        value.getIntValue() < 1)
        UsageError ("--count needs a number of Velmoras, 1 or more, not '" + value + "'");
    return static_cast<unsigned> (value.getIntValue());
}

// The options a command takes besides itself.
struct Takes final
{
    bool serial = false;
    bool json = false;
    bool force = false;
    bool count = false;
    // What --serial is told where it is not taken; by default it is an unexpected argument.
    const char* serialRefused = nullptr;
};

struct Arguments final
{
    std::optional<std::string> serial;
    bool json = false;
    bool force = false;
    std::optional<unsigned> count;
};

// The option itself, or it with its value joined: "--count" or "--count=N".
bool IsOption (const juce::String& text, const char* option)
{
    return text == option || text.startsWith (juce::String (option) + "=");
}

// The value of the option at `i`: what follows its "=", or else the next
// argument, which is taken; none when there is no next one.
std::optional<juce::String> OptionValue (const juce::ArgumentList& args, int& i)
{
    const auto text = args[i].text;
    if (text.containsChar ('='))
        return text.fromFirstOccurrenceOf ("=", false, false);
    if (i + 1 >= args.size())
        return std::nullopt;
    return args[++i].text;
}

// Every argument must be `command` itself or an option it takes, each given
// once: --serial with its value ("--serial S" or "--serial=S"), --count with
// its value (the same two ways), --json and --force.
Arguments CheckArguments (const juce::ArgumentList& args, const char* command, const Takes& takes = {})
{
    Arguments given;
    bool commandSeen = false;
    for (int i = 0; i < args.size(); ++i)
    {
        const auto text = args[i].text;
        if (text == command && !commandSeen)
            commandSeen = true;
        else if (takes.force && !given.force && text == kForce)
            given.force = true;
        else if (takes.json && !given.json && text == kJson)
            given.json = true;
        else if (takes.count && !given.count && IsOption (text, kCount))
            given.count = ParseCount (OptionValue (args, i).value_or (juce::String()));
        else if (takes.serial && !given.serial && IsOption (text, kSerial))
        {
            // Apart from its option, a value that looks like another option is a forgotten one.
            const bool joined = text != kSerial;
            const auto value = OptionValue (args, i);
            if (!value || (!joined && value->startsWith ("-")))
                UsageError ("--serial needs the serial number of a Velmora, as --list shows it");
            given.serial = value->toStdString();
        }
        else if (takes.serialRefused != nullptr && IsOption (text, kSerial))
            UsageError (takes.serialRefused);
        else
            UsageError ("unexpected argument '" + text + "'");
    }
    return given;
}

// A Velmora on the bus, as the command line tells one from another.
struct Candidate final
{
    OrvelleDevice read;

    const DevicePlace& Place() const { return read.place; }
    std::string Describe() const
    {
        return SerialName (read.serial) + " at " + read.place.Describe() +
               (read.Opened() ? "" : " (" + read.WhyNotOpened() + ")");
    }
};

std::vector<Candidate> ConnectedVelmoras()
{
    std::vector<Candidate> found;
    for (auto& velmora : ReadOrvelleDevices (ReadScope::VelmoraSerials))
        found.push_back ({std::move (velmora)});
    return found;
}

// The one Velmora to update, or how the choice ended.
std::optional<Candidate> Choose (const std::optional<std::string>& serial, UpdateEnding& refusal)
{
    const auto connected = ConnectedVelmoras();
    std::vector<Candidate> picked;
    for (const auto& candidate : connected)
        if (!serial || candidate.read.serial == serial)
            picked.push_back (candidate);

    refusal = UpdateEnding::NoVelmora;
    if (picked.empty())
    {
        Say (serial ? "no Velmora with " + SerialName (serial) + " is connected"
                    : "Could not find/open Velmora device");
        for (const auto& candidate : connected)
            Say ("  connected: Velmora with " + candidate.Describe());
        return std::nullopt;
    }
    if (picked.size() > 1)
    {
        refusal = UpdateEnding::SeveralVelmoras;
        Say (std::to_string (picked.size()) + " Velmoras are connected; pick one with --serial:");
        for (const auto& candidate : picked)
            Say ("  Velmora with " + candidate.Describe());
        return std::nullopt;
    }
    const auto& chosen = picked.front().read;
    if (chosen.busy)
    {
        refusal = UpdateEnding::Busy;
        Say ("the Velmora at " + chosen.place.Describe() + " is left alone: " + chosen.WhyNotOpened() +
             chosen.HolderNote());
        return std::nullopt;
    }
    // As with no lock to be had at all, a person may still update it: the
    // lock its update takes refuses it if another updater holds it.
    if (!chosen.lockUnchecked.empty())
        Say ("the Velmora at " + chosen.place.Describe() + ": " + chosen.WhyUnchecked() +
             "; it is updated unless its lock is found held");
    if (!chosen.Opened())
    {
        Say ("the Velmora at " + chosen.place.Describe() + " cannot be opened: " + chosen.WhyNotOpened() +
             (chosen.openResult == LIBUSB_ERROR_ACCESS ? "; see " + GuideName() : ""));
        return std::nullopt;
    }
    return picked.front();
}

bool SignalPending (const sigset_t& signals)
{
    sigset_t pending;
    sigpending (&pending);
    for (int s = 1; s < NSIG; ++s)
        if (sigismember (&signals, s) == 1 && sigismember (&pending, s) == 1)
            return true;
    return false;
}

// What an update left to report.
struct UpdateRun final
{
    UpdateEnding ending = UpdateEnding::NoVelmora;
    std::optional<uint16_t> versionAfter;
    std::optional<std::string> serialAtEnd;
};

// The update, on a worker of its own as in the window. A termination signal
// now is acknowledged but not obeyed: the sequence always runs to its end,
// and the exit status then says how it ended. With --json the worker's lines
// go to standard error, which leaves standard output to the one object.
UpdateRun RunUpdate (const Candidate& chosen, const sigset_t& termination, bool json)
{
    Say ("updating the Velmora with " + chosen.Describe());
    // The same bytes as ever, through the one writer that may keep a
    // progress line below them: the window's update frames its lines on
    // standard output with its worker's two lifetime lines, and so does this.
    auto& lines = json ? std::cerr : std::cout;
    Wakeup wakeup (termination);
    Console().Line (lines, "UpdateThread constructor\n");
    UpdateRun run;
    {
        UnitUpdate update ({kOrvelleVendorId, kVelmoraProductId, UpdateSequence::Unlocked::GoOnAndNote, WaitForRestart},
                           {[&lines] (const std::string& message)
                            { Console().Line (lines, "UpdateThread :" + message); },
                            [] (const std::string& text) { Say (text); }},
                           {chosen.Place(), chosen.read.serial}, [&wakeup] { wakeup.Wake(); });
        Console().Track (chosen.read.serial ? *chosen.read.serial : chosen.Place().Describe(), update.Progress());
        update.Start();
        bool acknowledged = false;
        while (!update.Ended())
        {
            Console().Redraw();
            // Only a progress bar to draw needs a tick; the end wakes the wait.
            const auto woken = wakeup.Wait (Console().RedrawWaitMs());
            if (woken.signal > 0 && !acknowledged)
            {
                Say (std::string (strsignal (woken.signal)) + ": the update runs to its end first, so that the Velmora "
                                                              "is not left half written");
                acknowledged = true;
            }
        }
        Console().Untrack (update.Progress());
        run = {update.Ending(), update.VersionAfter(), update.SerialReadLast()};
    }
    Console().Line (lines, "UpdateThread destructor\n");
    return run;
}

// Runs `command` with libusb up for its length; without libusb, says so and
// gives that ending's status.
template <typename Command> int WithUsb (Command command)
{
    const auto usb = UsbSession::Start();
    if (!usb.Up())
    {
        Say ("Failed to initialise libusb.");
        return StatusOf (UpdateEnding::NoUsb);
    }
    return command();
}

int Update (const juce::ArgumentList& args)
{
    const auto given = CheckArguments (args, kUpdate, {.serial = true, .json = true});
    UnitResult result;
    result.started = juce::Time::getCurrentTime();
    const auto startedAt = juce::Time::getMillisecondCounterHiRes();
    // Held from here on: before the update begins a signal ends the run at
    // once, with its own status; once it has begun, only at its end.
    const auto termination = TerminationSignalSet();
    pthread_sigmask (SIG_BLOCK, &termination, nullptr);
    const int status = WithUsb (
        [&]
        {
            UpdateEnding ending = UpdateEnding::NoVelmora;
            if (const auto chosen = Choose (given.serial, ending))
            {
                result.unit = chosen->read;
                if (chosen->read.mode == FoundDevice::Mode::Application)
                    result.versionBefore = chosen->read.descriptor.bcdDevice;
                if (SignalPending (termination))
                    ending = UpdateEnding::Interrupted;
                else
                {
                    const auto run = RunUpdate (*chosen, termination, given.json);
                    ending = run.ending;
                    result.versionAfter = run.versionAfter;
                    result.serialAtEnd = run.serialAtEnd;
                }
            }
            Say (EndingStatus (ending).meaning);
            return StatusOf (ending);
        });
    if (given.json)
    {
        constexpr double kMsPerSecond = 1000;
        for (const auto& entry : kUpdateEndings)
            if (entry.status == status)
                result.ending = entry.ending;
        result.seconds = (juce::Time::getMillisecondCounterHiRes() - startedAt) / kMsPerSecond;
        Console().Line (std::cout, JsonLine (ResultJson (result)));
    }
    return status;
}

int Station (const juce::ArgumentList& args)
{
    // --serial does not go with it, since it takes every Velmora.
    const auto given = CheckArguments (
        args, kStation,
        {.json = true,
         .force = true,
         .count = true,
         .serialRefused = "--serial does not go with --station, which updates every Velmora plugged in"});
    const StationOptions options{given.force, given.count, given.json};
    const auto termination = TerminationSignalSet();
    pthread_sigmask (SIG_BLOCK, &termination, nullptr);
    return RunStation (options, termination);
}

int List (const juce::ArgumentList& args)
{
    const auto given = CheckArguments (args, kList, {.json = true});
    return WithUsb (
        [&given]
        {
            const auto devices = ReadOrvelleDevices();
            if (given.json)
            {
                // Every device, those this user may not open included: can_open says which.
                juce::Array<juce::var> all;
                for (const auto& device : devices)
                    all.add (DeviceJson (device));
                Console().Line (std::cout, JsonLine (all));
                return 0;
            }
            for (const auto& line : OrvelleListing (devices))
                Console().Line (std::cout, line);
            // Kept off standard output, which scripts read, but named; so is
            // what the window says after a Velmora in firmware-upgrade mode.
            for (const auto& device : devices)
            {
                if (!device.Opened())
                    Say ("not listed: " + device.Line().substr (0, device.Line().size() - 1) + " at " +
                         device.place.Describe() + ", " + device.WhyNotOpened() + device.HolderNote());
                else if (!device.lockUnchecked.empty())
                    Say ("the Velmora at " + device.place.Describe() + " is listed, but " + device.WhyUnchecked());
                if (const auto dfuMode = device.DfuModeLine(); device.Opened() && !dfuMode.empty())
                    Say (dfuMode.substr (0, dfuMode.size() - 1));
            }
            return 0;
        });
}

// The window's limits it names are LogView::kLinesShown, SupportLog::kFileLimitMiB
// and SupportLog::kRunsKept, which the command line does not include.
std::string HelpText()
{
    std::string text =
        R"help(Usage: VelmoraUpdater [--update [--serial SERIAL] | --station [--force] [--count N] | --list] [--json]
Update the firmware of an Orvelle Velmora connected over USB.

Without options it opens its window: the log of the Orvelle devices found and
the Update Velmora button. The window's log shows its last 5,000 lines; each
run's whole log is kept in a file of its own, 8 MiB at most, under
$XDG_STATE_HOME/velmora-updater/ (~/.local/state/velmora-updater/), the newest
20 runs' files kept. With an option it runs without a window and needs no
display, for scripts and benches; standard output then carries exactly what
the window's update writes there, and everything else goes to standard error.

A reader that goes away (a closed pipe) or a full disk never stops or changes
an update, in the window as here. Once the run has ended, a write that failed
is said on standard error (on standard output when standard error is what
failed), and a run that would have exited 0 exits 15.

Options:
  --update           switch the Velmora into DFU mode, download the firmware
                     image built into the app, switch it back and check the
                     version it runs; no dialogs are shown
  --serial SERIAL    with --update: the Velmora with this serial number (as
                     --list shows it), needed when more than one is connected;
                     the update then follows that unit by the port it is
                     plugged into and sends nothing to any other
  --station          update every Velmora on the bus and each one plugged in
                     later, as it arrives, several at once, until SIGINT,
                     SIGTERM or SIGHUP (the updates under way then finish and
                     no new one starts); see "The station" below
  --force            with --station: flash a Velmora that already runs the
                     image's version too
  --count N          with --station: end once N Velmoras have ended, one left
                     as it was counting as ended
  --list             print the Orvelle devices connected, as the window lists
                     them, and exit
  --json             with --list, --update or --station: write for programs
                     to read instead (see "JSON" below)
  --help             print this help and exit
  --version          print the version and exit

Whichever Velmora --update takes, each time it looks the unit up again it
checks that the one at its port still carries the serial number it had; a
unit plugged in there meanwhile is sent nothing, and the run ends as swapped.

SIGINT, SIGTERM and SIGHUP during an update let it run to its end (a Velmora
cut off mid-update is left in DFU mode); the exit status then says how it
ended. Before the update has begun they end the run at once.

The station:
  Each Velmora is taken once per plug-in and followed by the port it is
  plugged into and its serial number; its own restarts are part of its
  update. Once its update has ended, the Velmora there is taken again only
  after that port has been empty for at least a second: unplug it and plug
  it in again to update it again. A Velmora another updater is updating is
  left alone, and so is one whose lock the station cannot take. Standard
  error says what happens to each Velmora, each line
  behind its serial number (its port when it has none). Standard output has
  one line for each Velmora that ended, as it ends, with six fields
  separated by tabs:
    serial   its serial number, "-" when it has none
    place    bus and ports as sysfs names them, e.g. 1-2 or 1-2.3
    before   the version it ran when it arrived, e.g. v01.00; "-" when it
             arrived in DFU mode
    after    the version it came back with, "-" when it did not come back
    ending   how it ended: an id from the table below
    seconds  how long it took, e.g. 24.3
  It exits 0 when every Velmora it took was updated or left as it was
  (including when none came), 13 otherwise. Once a result line cannot be
  written, it says so, takes no new Velmora, lets the updates under way
  finish, and exits 15 instead of 0.

JSON:
  --list --json      one array, an object for each Orvelle device, those
                     this user may not open included, with the fields schema,
                     vendor_id, product_id, manufacturer, product, serial,
                     version, place, mode, can_open, busy; a busy one also
                     has holder, {"pid": N, "uid": N} of the process that
                     holds it (null when the kernel does not say)
  --update --json    one object once it has ended, on every exit but a usage
                     error; the update's lines then go to standard error
  --station --json   one object per line (JSON Lines) for each Velmora that
                     ended, in place of the tab-separated line
  Each of the last two has the fields schema, image_version, started, serial
  (as read once the Velmora was back, when it was), place, mode_before,
  version_before, version_after, ending, status, seconds.
  schema is 1: a change that an older reader would misread gets a new one.
  IDs are four lower-case hex digits ("3a7d"); versions read "01.02"; place
  is {"bus": 1, "ports": [2, 3], "path": "1-2.3"}; mode is "application",
  "dfu" or "unknown"; a string the device did not give, an unknown version,
  a unit that was never chosen and busy where it cannot be checked are null; ending is an id from the table
  below and status its exit status; started is when the run began, in ISO
  8601 UTC with milliseconds; seconds is to the millisecond.

Exit status, with the ending's id in brackets:
)help";
    for (const auto& entry : kUpdateEndings)
        text += "  " + std::to_string (entry.status) + "  " + entry.meaning + " [" + entry.id + "]\n";
    text += R"help(
Examples:
  Update every Velmora plugged in, one after another:

    VelmoraUpdater --list | grep 'vId = 0x3a7d pId = 0x0003' |
      sed -n 's/.* Serial "\([^"]*\)".*/\1/p' |
      while read -r serial; do
        VelmoraUpdater --update --serial "$serial" </dev/null ||
          echo "$serial: not updated (exit status $?)" >&2
      done

  Update each Velmora as it is plugged in, several at once, until Ctrl-C,
  keeping a record of every one in a file:

    VelmoraUpdater --station >>velmora-updates.tsv
)help";
    return text;
}
} // namespace

int RunCommandLine (int argc, char* argv[])
{
    int status = 0;
    const auto running = [&status] (int (*command) (const juce::ArgumentList&))
    { return [&status, command] (const juce::ArgumentList& args) { status = command (args); }; };
    const auto help = [] (const juce::ArgumentList& args)
    {
        CheckArguments (args, kHelp);
        Console().Line (std::cout, HelpText());
        return 0;
    };
    const auto version = [] (const juce::ArgumentList& args)
    {
        CheckArguments (args, kVersion);
        Console().Line (std::cout, "VelmoraUpdater " VELMORA_VERSION "\n");
        return 0;
    };

    juce::ConsoleApplication app;
    app.addCommand ({kUpdate, "--update [--serial SERIAL]", "Updates the Velmora", {}, running (Update)});
    app.addCommand (
        {kStation, "--station [--force] [--count N]", "Updates every Velmora plugged in", {}, running (Station)});
    app.addCommand ({kList, kList, "Lists the Orvelle devices", {}, running (List)});
    app.addCommand ({kHelp, kHelp, "Prints the help", {}, running (help)});
    app.addCommand ({kVersion, kVersion, "Prints the version", {}, running (version)});
    // Anything else is a usage error, and nothing is done.
    app.addDefaultCommand ({{},
                            {},
                            {},
                            {},
                            [] (const juce::ArgumentList& args)
                            {
                                if (args.containsOption (kForce) || args.containsOption (kCount))
                                    UsageError ("--force and --count go with --station");
                                if (args.containsOption (kJson))
                                    UsageError ("--json goes with --list, --update or --station");
                                UsageError ("unexpected argument '" + args[0].text + "'");
                            }});
    const int failed = app.findAndRunCommand (juce::ArgumentList (argc, argv));
    // A record that could not all be written is no success, as in coreutils.
    return StandardStreams::Ended (failed != 0 ? failed : status);
}
