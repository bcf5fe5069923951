#pragma once

#include "DfuDevice.h"
#include "OrvelleDevices.h"

#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <vector>

// Which of the bus's comings and goings the window's log tells one by one.
// A place where a device arrived and left kTimes times within kWithin (a bad
// cable, a failing hub), or kTimes times within kSlowWithin (a device caught
// in a reboot loop), is named once, as a device that keeps connecting and
// disconnecting; from then on nothing is told of that place until it has
// stayed as it is, present or empty, for as long as the rule that named it
// looks back: kQuietFor for the first, kSlowQuietFor for the second. Then one
// line says how often it came and went meanwhile, and the usual line says
// where it now stands. A device that comes and goes less often is told as
// ever, each time.
//
// A slow churner is quiet for several seconds between its reboots: were it
// to settle after kQuietFor it would be named, counted and named again every
// minute. The quiet it must keep is longer than any gap between the changes
// that named it, so it settles only once its loop has stopped.
//
// Pure logic: the caller passes the time in, and asks Settle() at
// NextSettle(), which is there only while a place is being passed over, so
// that nothing need tick while the bus is calm.
class PlaceChurn final
{
public:
    using Clock = std::chrono::steady_clock;

    static constexpr int kTimes = 3;
    static constexpr Clock::duration kWithin = std::chrono::seconds (10);
    static constexpr Clock::duration kQuietFor = std::chrono::seconds (10);
    static constexpr Clock::duration kSlowWithin = std::chrono::seconds (60);
    static constexpr Clock::duration kSlowQuietFor = kSlowWithin;

    enum class Say
    {
        Usual,    // the change's own line, as ever
        Flapping, // FlappingLine in its place: the place is passed over from now on
        Nothing,  // the place is being passed over
    };

    // A device that arrived at its place (or left it) at `now`, in the order
    // the bus showed them; `now` never goes back.
    Say Take (const OrvelleDevice& device, bool arrived, Clock::time_point now);

    // A place passed over that has stayed as it is for its quiet time.
    struct Settled final
    {
        OrvelleDevice device; // the one there now, or the last one that was
        bool present = false;
        int came = 0; // since it was named as flapping
        int went = 0;
        Clock::duration quietFor = kQuietFor; // what the rule that named it asks
    };
    // The places that have been quiet long enough by `now`, each told once;
    // each is followed afresh from then on.
    std::vector<Settled> Settle (Clock::time_point now);
    // When the next place passed over will have been quiet long enough;
    // nothing while no place is passed over.
    std::optional<Clock::time_point> NextSettle() const;
    // The places being passed over now.
    std::vector<DevicePlace> PassedOver() const;

    static std::string FlappingLine (const OrvelleDevice& device);
    static std::string SettledLine (const Settled& settled);

private:
    struct Place final
    {
        DevicePlace where;
        std::deque<std::pair<Clock::time_point, bool>> recent; // within kSlowWithin: when, and whether it arrived
        bool passedOver = false;
        Clock::time_point lastChange{};
        Settled since;
    };

    Place& At (const DevicePlace& where);
    void Forget (Clock::time_point now);
    static bool Churns (const Place& place, Clock::time_point now, Clock::duration within);

    std::vector<Place> places;
};
