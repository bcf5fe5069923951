/*
 * Sorts changes at each place into ones to tell, one to name and ones to count. Take drops stale
 * entries, finds or makes the place's record and tests its recent changes; once the place is
 * passed over, further changes only raise its counts and restart its quiet time. Settle hands
 * those counts out and ends the passing over.
 */
#include "PlaceChurn.h"

#include <algorithm>

namespace
{
std::string Times (int n) { return n == 1 ? "once" : std::to_string (n) + " times"; }

std::string Seconds (PlaceChurn::Clock::duration d)
{
    return std::to_string (std::chrono::duration_cast<std::chrono::seconds> (d).count()) + " s";
}
} // namespace

PlaceChurn::Place& PlaceChurn::At (const DevicePlace& where)
{
    const auto found = std::find_if (places.begin(), places.end(), [&] (const Place& p) { return p.where == where; });
    if (found != places.end())
        return *found;
    // The reference returned is good only until places next grows or is erased from, so Take calls
    // Forget before this.
    places.push_back ({});
    places.back().where = where;
    return places.back();
}

// A place with nothing recent and nothing held is no longer followed: what
// is kept stays as small as the bus's recent changes.
void PlaceChurn::Forget (Clock::time_point now)
{
    // Entries are in time order, oldest at the front. One exactly kSlowWithin old stays, as Churns
    // still counts it.
    for (auto& place : places)
        while (!place.recent.empty() && now - place.recent.front().first > kSlowWithin)
            place.recent.pop_front();
    places.erase (std::remove_if (places.begin(), places.end(),
                                  [] (const Place& p) { return p.recent.empty() && !p.passedOver; }),
                  places.end());
}

PlaceChurn::Say PlaceChurn::Take (const OrvelleDevice& device, bool arrived, Clock::time_point now)
{
    Forget (now);
    auto& place = At (device.place);
    place.lastChange = now;
    place.since.device = device;
    place.since.present = arrived;
    if (place.passedOver)
    {
        // The changes that got the place named are not counted: after three arrivals and three
        // departures, the next arrival makes came 1.
        ++(arrived ? place.since.came : place.since.went);
        return Say::Nothing;
    }
    place.recent.emplace_back (now, arrived);
    // The quicker rule first: a place that meets it settles sooner.
    if (Churns (place, now, kWithin))
        place.since.quietFor = kQuietFor;
    else if (Churns (place, now, kSlowWithin))
        place.since.quietFor = kSlowQuietFor;
    else
        return Say::Usual;
    place.passedOver = true;
    // From here passedOver alone keeps the record from being erased by Forget.
    place.recent.clear();
    return Say::Flapping;
}

// Whether the place's device arrived kTimes times and left kTimes times within `within` of `now`.
bool PlaceChurn::Churns (const Place& place, Clock::time_point now, Clock::duration within)
{
    // At least six changes are needed: alternating ones at 0, 2, 4, 6, 8 and 10 s meet kWithin at
    // the sixth, as the limit is inclusive.
    long arrivals = 0, departures = 0;
    for (const auto& [when, arrived] : place.recent)
        if (now - when <= within)
            ++(arrived ? arrivals : departures);
    return arrivals >= kTimes && departures >= kTimes;
}

std::vector<PlaceChurn::Settled> PlaceChurn::Settle (Clock::time_point now)
{
    std::vector<Settled> settled;
    for (auto& place : places)
        if (place.passedOver && now - place.lastChange >= place.since.quietFor)
        {
            settled.push_back (place.since);
            place.passedOver = false;
            place.since = {};
        }
    // A place just settled has no recent changes, so this drops its record.
    Forget (now);
    return settled;
}

std::optional<PlaceChurn::Clock::time_point> PlaceChurn::NextSettle() const
{
    std::optional<Clock::time_point> next;
    // Settle compares with >=, so a call at exactly the time found here settles that place.
    for (const auto& place : places)
        if (place.passedOver && (!next || place.lastChange + place.since.quietFor < *next))
            next = place.lastChange + place.since.quietFor;
    return next;
}

std::vector<DevicePlace> PlaceChurn::PassedOver() const
{
    std::vector<DevicePlace> passed;
    for (const auto& place : places)
        if (place.passedOver)
            passed.push_back (place.where);
    return passed;
}

std::string PlaceChurn::FlappingLine (const OrvelleDevice& device)
{
    return "Keeps connecting and disconnecting at " + device.place.Describe() +
           " (the cable or the hub may be at fault): " + device.Line();
}

std::string PlaceChurn::SettledLine (const Settled& settled)
{
    const auto where = settled.device.place.Describe();
    const auto stayed = "has stayed as it is for " + Seconds (settled.quietFor) + " now.\n";
    // Both are 0 when the change that named the place was its last.
    if (settled.came == 0 && settled.went == 0)
        return "Since then the device at " + where + " " + stayed;
    return "Since then the device at " + where + " came " + Times (settled.came) + " and went " + Times (settled.went) +
           "; it " + stayed;
}
