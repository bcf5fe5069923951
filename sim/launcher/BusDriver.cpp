/*
 * Turns bus requests into calls on the Bus and runs scheduled ones on a worker thread. The control
 * channel and Timeline both end up in BusDriver::Do, where the mutex keeps their changes from
 * overlapping. A request that cannot be met comes out as an exception, which Timeline prints
 * before going on to its next action. Bus and driver are held by reference, so each must outlive
 * the object that uses it.
 */
#include "BusDriver.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace velmora::sim
{

BusDriver::BusDriver (Bus& bus_, Velmora* main_, bool uniqueSerials_)
    : bus (bus_)
    , main (main_)
    , uniqueSerials (uniqueSerials_)
{
}

Device& BusDriver::Add (const DeviceRequest& request)
{
    // Held from the serial check to the last bus call, so that no other request can slip in a
    // device with the same serial in between.
    std::lock_guard guard (mutex);
    if (uniqueSerials && request.velmora)
        for (Device* known : bus.Devices())
            if (const auto* v = dynamic_cast<const Velmora*> (known); v && v->Serial() == request.velmora->serial)
                throw std::invalid_argument ("the bus had a Velmora with serial " + v->Serial() +
                                             " already; with per-unit records (--trace-dir, --received-dir, "
                                             "--timed-trace-dir) each needs its own "
                                             "(,serial=S)");
    // A locked device is held until its node is locked, so that no host finds it open.
    const Presence presence = request.locked ? Presence::Held : Presence::Plugged;
    Device& device = request.velmora ? bus.AddVelmora (*request.velmora, request.port, presence)
                                     : bus.AddCatalogDevice (request.kind, request.port, presence);
    if (request.locked)
    {
        bus.LockNode (device);
        bus.Plug (device);
    }
    return device;
}

std::string BusDriver::Do (const BusAction& action)
{
    using enum BusAction::Kind;
    // Add locks the mutex itself and std::mutex is not recursive, so a new device is dealt with
    // before the lock below; locking first would deadlock.
    if (action.kind == PlugNew)
        return Plugged (Add (action.device));
    std::lock_guard guard (mutex);
    const std::string port = std::to_string (action.port);
    switch (action.kind)
    {
        case PlugBack:
        {
            // Asks for the last occupant, not the present one, so that a device pulled out earlier
            // can be found again.
            Device* device = bus.LastOnPort (action.port);
            if (device == nullptr)
                throw std::invalid_argument ("no device was ever on port " + port);
            bus.Plug (*device, action.port);
            return Plugged (*device);
        }
        case PlugMain:
            if (main == nullptr)
                throw std::invalid_argument ("there is no main Velmora to plug in");
            bus.Plug (*main);
            return Plugged (*main);
        case Unplug:
        {
            Device* device = bus.DeviceOnPort (action.port);
            if (device == nullptr)
                throw std::invalid_argument ("no device on port " + port);
            bus.Unplug (*device);
            return "ok port=" + port;
        }
        case SetPollTimeout:
            if (main == nullptr)
                throw std::invalid_argument ("there is no main Velmora to change");
            bus.SetPollTimeout (*main, action.pollTimeoutMs);
            return "ok";
        case HoldSleeps: bus.HoldSleeps(); return "ok";
        case ReleaseSleeps: bus.ReleaseSleeps(); return "ok";
        case PlugNew: break;
    }
    return {};
}

std::string BusDriver::Plugged (const Device& device) const
{
    return "ok port=" + std::to_string (bus.PortOf (device)) + " devnum=" + std::to_string (bus.DevnumOf (device));
}

Timeline::Timeline (std::vector<TimedAction> actions_, BusDriver& driver_)
    : actions (std::move (actions_))
    , driver (driver_)
{
    // Stable, so actions due at the same moment keep their given order: an unplug at 500 followed
    // by a plug at 500 still runs as unplug, then plug.
    std::stable_sort (actions.begin(), actions.end(), [] (const auto& a, const auto& b) { return a.at < b.at; });
}

Timeline::~Timeline() { Stop(); }

void Timeline::Start()
{
    // The clock is read before the thread exists, so a slow thread start does not shift the
    // schedule.
    if (!actions.empty())
        worker = std::thread ([this, start = std::chrono::steady_clock::now()] { Run (start); });
}

void Timeline::Stop()
{
    {
        // Set under the mutex, or Run could test the flag, miss the notify and sleep on until its
        // next action is due.
        std::lock_guard guard (mutex);
        stopping = true;
    }
    wake.notify_all();
    // Not joinable when there were no actions or when Stop() has already run, as when the
    // destructor follows an explicit call.
    if (worker.joinable())
        worker.join();
}

void Timeline::Run (std::chrono::steady_clock::time_point start)
{
    for (const auto& timed : actions)
    {
        {
            std::unique_lock guard (mutex);
            // True means stopping, false means the action is due. The lock is dropped before the
            // action runs, so Stop() can set the flag meanwhile and then waits in join().
            if (wake.wait_until (guard, start + timed.at, [this] { return stopping; }))
                return;
        }
        try
        {
            driver.Do (timed.action);
        }
        catch (const std::exception& e)
        {
            std::fprintf (stderr, "velmora-sim: %s: %s\n", timed.option.c_str(), e.what());
        }
    }
}

} // namespace velmora::sim
