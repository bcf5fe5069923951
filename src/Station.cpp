#include "Station.h"

#include "BusFollower.h"
#include "ConsoleWriter.h"
#include "DeviceIds.h"
#include "FirmwareImageVersion.h"
#include "JsonReport.h"
#include "OrvelleDevices.h"
#include "PlaceLock.h"
#include "RestartWait.h"
#include "StandardStreams.h"
#include "UnitUpdate.h"
#include "UpdateEnding.h"
#include "UsbBus.h"
#include "UsbSession.h"
#include "Wakeup.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace
{
using Clock = std::chrono::steady_clock;

// How long a place must be seen empty after a unit's run before a Velmora
// there counts as plugged in again. A person's replug takes longer; nothing
// the station sent makes a unit leave once its run has ended.
constexpr auto kReplugAbsence = std::chrono::milliseconds (1000);

// Standard error's lines, behind whom they are about; the workers' lines and
// the station's own come from several threads, and the one writer keeps each
// whole.
class ErrorLines final
{
public:
    void Say (const std::string& who, const std::string& text) { Console().Line (std::cerr, who + ": " + text + "\n"); }
};

// A worker's messages, which may end mid-line ("Firmware update failed."
// before the next unit's heading), as whole lines behind the unit's name.
class UnitLines final
{
public:
    UnitLines (ErrorLines& to, std::string who)
        : out (to)
        , name (std::move (who))
    {
    }

    void Add (const std::string& message)
    {
        const std::lock_guard<std::mutex> lock (mutex);
        pending += message;
        for (auto end = pending.find ('\n'); end != std::string::npos; end = pending.find ('\n'))
        {
            out.Say (name, pending.substr (0, end));
            pending.erase (0, end + 1);
        }
    }

    // A line of its own, whatever the worker's last message left open.
    void Note (const std::string& text) { out.Say (name, text); }

    void Finish()
    {
        const std::lock_guard<std::mutex> lock (mutex);
        if (!pending.empty())
            out.Say (name, pending);
        pending.clear();
    }

private:
    ErrorLines& out;
    const std::string name;
    std::mutex mutex;
    std::string pending;
};

// A version as the log writes it, "v01.02"; "-" when unknown.
std::string Version (std::optional<uint16_t> bcd) { return bcd ? "v" + VersionText (*bcd) : "-"; }

// A unit from its arrival to its result line.
struct UnitRun final
{
    OrvelleDevice arrived;
    std::string name; // its serial, or its place when it has none
    Clock::time_point started;
    juce::Time startTime; // the same moment, on the wall clock
    std::unique_ptr<UnitLines> lines;
    std::unique_ptr<UnitUpdate> worker;
};

// What the station knows of a place it has taken a unit from.
struct Place final
{
    DevicePlace place;
    std::unique_ptr<UnitRun> run; // while its unit's run is under way
    UpdateEnding lastEnding = UpdateEnding::Updated;
    std::optional<Clock::time_point> emptySince;
};

class Station final
{
public:
    Station (const StationOptions& options, const sigset_t& termination)
        : options (options)
        , wakeup (termination)
    {
    }

    int Run()
    {
        errors.Say ("VelmoraUpdater", "station: updating every Velmora on the bus and each one plugged in; "
                                      "SIGINT, SIGTERM or SIGHUP ends it once the updates under way have finished");
        // The first look, at what is on the bus already.
        wakeup.Wake();
        while (!Finished())
        {
            TakeSignal (wakeup.Wait (Console().RedrawWaitMs()).signal);
            // Ended runs first: a place its unit has already left is then
            // seen empty from now on.
            Reap();
            Look();
            Console().Redraw();
        }
        errors.Say ("VelmoraUpdater", "station: " + std::to_string (updated) + " updated, " + std::to_string (skipped) +
                                          " left as they were, " + std::to_string (failed) + " not updated");
        return EndingStatus (failed == 0 ? UpdateEnding::Updated : UpdateEnding::NotAllUpdated).status;
    }

private:
    bool Taking() const { return !stopping && !recordLost && (!options.count || taken < *options.count); }

    bool Finished() const
    {
        const bool running =
            std::any_of (places.begin(), places.end(), [] (const Place& p) { return p.run != nullptr; });
        return !running && !Taking();
    }

    // The first termination signal: no new unit is taken.
    void TakeSignal (int signal)
    {
        if (signal <= 0 || stopping)
            return;
        stopping = true;
        errors.Say ("VelmoraUpdater", std::string ("station: ") + strsignal (signal) +
                                          ": the updates under way finish, and no new one starts");
    }

    Place* Find (const DevicePlace& where)
    {
        const auto found =
            std::find_if (places.begin(), places.end(), [&where] (const Place& p) { return p.place == where; });
        return found == places.end() ? nullptr : &*found;
    }

    // The bus as it is now, on each wake: the units newly plugged in are
    // taken, and the places left empty noted. A place whose run is under way
    // is never opened or asked anything here.
    void Look()
    {
        std::vector<DevicePlace> present;
        UsbBus::ForEach ({kOrvelleVendorId, kVelmoraProductId},
                         [&] (libusb_device* device, const libusb_device_descriptor&)
                         {
                             present.push_back (DevicePlace::Of (device));
                             if (IsNewPlugIn (present.back()) && Taking())
                                 if (auto read = ReadOrvelleDevice (device, ReadScope::VelmoraSerials))
                                     Take (std::move (*read));
                             return true;
                         });
        const auto now = Clock::now();
        for (auto& p : places)
            if (!p.run && !p.emptySince && std::find (present.begin(), present.end(), p.place) == present.end())
                p.emptySince = now;
    }

    // A Velmora at `where` is a new plug-in unless its place is the station's:
    // a run is under way there, or the unit a run ended with has not been
    // away long enough to have been unplugged.
    bool IsNewPlugIn (const DevicePlace& where)
    {
        auto* known = Find (where);
        if (known == nullptr)
            return true;
        if (known->run)
            return false;
        // A unit another updater holds restarts as part of that update.
        if (known->lastEnding == UpdateEnding::Busy && PlaceLock::Probe (where).seen == PlaceLock::Seen::Held)
            known->emptySince.reset();
        const bool replugged = known->emptySince && Clock::now() - *known->emptySince >= kReplugAbsence;
        known->emptySince.reset();
        return replugged;
    }

    void Take (OrvelleDevice device)
    {
        ++taken;
        auto run = std::make_unique<UnitRun>();
        run->name = device.serial ? *device.serial : device.place.Describe();
        run->started = Clock::now();
        run->startTime = juce::Time::getCurrentTime();
        run->arrived = std::move (device);
        const auto& arrived = run->arrived;
        const bool inDfuMode = arrived.mode == FoundDevice::Mode::Dfu;
        errors.Say (run->name,
                    "arrived at " + arrived.place.Describe() + ", " +
                        (inDfuMode ? "in DFU mode" : Version (arrived.descriptor.bcdDevice) + " in application mode"));
        if (const auto ending = Refusal (arrived, run->name))
            return End (std::move (run), *ending);

        run->lines = std::make_unique<UnitLines> (errors, run->name);
        auto* lines = run->lines.get();
        // Nobody watches a station: a unit it cannot lock is one it must not
        // touch. The unit must still carry its serial each time it is found
        // again: another unit may take its place.
        run->worker = std::make_unique<UnitUpdate> (
            UpdateSequence::Settings{kOrvelleVendorId, kVelmoraProductId, UpdateSequence::Unlocked::LeaveAlone,
                                     WaitForRestart},
            UpdateSequence::Report{[lines] (const std::string& message) { lines->Add (message); },
                                   [lines] (const std::string& text) { lines->Note (text); }},
            UpdateSequence::Unit{arrived.place, arrived.serial}, [this] { wakeup.Wake(); });
        Console().Track (run->name, run->worker->Progress());
        run->worker->Start();
        auto* known = Find (arrived.place);
        if (known == nullptr)
            known = &places.emplace_back (Place{arrived.place, nullptr, UpdateEnding::Updated, std::nullopt});
        known->run = std::move (run);
    }

    // Why a unit that arrived is not flashed, if it is not.
    std::optional<UpdateEnding> Refusal (const OrvelleDevice& arrived, const std::string& name)
    {
        if (arrived.busy)
        {
            errors.Say (name, "left alone: " + arrived.WhyNotOpened() + arrived.HolderNote());
            return UpdateEnding::Busy;
        }
        if (!arrived.Opened())
        {
            errors.Say (name, "cannot be opened: " + arrived.WhyNotOpened());
            return UpdateEnding::NoVelmora;
        }
        const bool current =
            arrived.mode == FoundDevice::Mode::Application && arrived.descriptor.bcdDevice == kFirmwareImageVersion;
        if (current && !options.force)
        {
            errors.Say (name, "already runs the image's version; not flashed again (--force flashes it)");
            return UpdateEnding::UpToDate;
        }
        // Nobody watches: it is touched only once the station holds its place's
        // lock, which no other updater then can; without one it is left alone.
        if (!arrived.lockUnchecked.empty())
            errors.Say (name, arrived.WhyUnchecked() + "; it is updated only once its place's lock is taken");
        return std::nullopt;
    }

    void Reap()
    {
        for (auto& p : places)
            if (p.run && p.run->worker && p.run->worker->Ended())
            {
                auto run = std::move (p.run);
                Console().Untrack (run->worker->Progress());
                run->lines->Finish();
                const auto ending = run->worker->Ending();
                End (std::move (run), ending);
            }
    }

    // The unit's result line, and its place kept as the station's until the
    // unit there has been unplugged.
    void End (std::unique_ptr<UnitRun> run, UpdateEnding ending)
    {
        const auto& arrived = run->arrived;
        std::optional<uint16_t> before;
        if (arrived.mode == FoundDevice::Mode::Application)
            before = arrived.descriptor.bcdDevice;
        const auto after = run->worker ? run->worker->VersionAfter() : std::nullopt;
        const auto serialAtEnd = run->worker ? run->worker->SerialReadLast() : std::nullopt;
        const auto serial = serialAtEnd ? serialAtEnd : arrived.serial;
        const double seconds = std::chrono::duration<double> (Clock::now() - run->started).count();

        char took[32];
        std::snprintf (took, sizeof (took), "%.1f", seconds);
        const auto line =
            options.json
                ? JsonLine (ResultJson ({arrived, before, after, serialAtEnd, ending, run->startTime, seconds}))
                : (serial ? *serial : "-") + '\t' + arrived.place.Path() + '\t' + Version (before) + '\t' +
                      Version (after) + '\t' + EndingStatus (ending).id + '\t' + took + '\n';
        const bool recorded = Console().Line (std::cout, line);
        errors.Say (run->name, std::string (EndingStatus (ending).meaning) + " (" + took + " s)");
        if (!recorded)
            RecordLost();
        Count (ending);

        auto* known = Find (arrived.place);
        if (known == nullptr)
            known = &places.emplace_back (Place{arrived.place, nullptr, ending, std::nullopt});
        known->lastEnding = ending;
        known->emptySince.reset();
    }

    // Standard output is the station's record: once a unit's line is lost, no
    // unit is taken whose line could be lost too. Standard error is only its
    // commentary, and a line lost there stops nothing.
    void RecordLost()
    {
        if (recordLost)
            return;
        recordLost = true;
        const auto why = StandardStreams::Why (std::cout);
        errors.Say ("VelmoraUpdater", "station: a result line could not be written" +
                                          (why.empty() ? std::string() : " (" + why + ")") +
                                          ": the updates under way finish, and no new one starts");
    }

    void Count (UpdateEnding ending)
    {
        if (ending == UpdateEnding::Updated)
            ++updated;
        else if (ending == UpdateEnding::UpToDate || ending == UpdateEnding::Busy)
            ++skipped;
        else
            ++failed;
    }

    const StationOptions options;
    Wakeup wakeup; // before the places and the follower: the workers' ends and the bus call it
    // Listens before the first look, so that nothing plugged in meanwhile is
    // missed; goes after the places, whose workers' transfers may be
    // handling its events.
    BusFollower follower{[this] { wakeup.Wake(); }};
    ErrorLines errors;
    std::list<Place> places; // a place's record stays where it is while others are added
    bool stopping = false;
    bool recordLost = false; // a result line could not be written
    unsigned taken = 0, updated = 0, skipped = 0, failed = 0;
};
} // namespace

int RunStation (const StationOptions& options, const sigset_t& termination)
{
    // Declared first, so that libusb goes only once the station has.
    const auto usb = UsbSession::Start();
    if (!usb.Up())
    {
        Console().Line (std::cerr, "VelmoraUpdater: Failed to initialise libusb.\n");
        return EndingStatus (UpdateEnding::NoUsb).status;
    }
    Station station (options, termination);
    return station.Run();
}
