/*
 * Compares the bus with the devices known before and hands the difference to the message thread. A
 * wake-up from the follower runs CompareAndPost, which lets Compare build the new list under
 * `comparing`, queues the result in `posted` and triggers the async update. ShowPosted then brings
 * the message thread's own copies up to date and calls the owner. Know has to supply the first
 * list, since wake-ups before it are dropped. Pause sets `paused` for the comparing side and
 * `holding` for the showing side.
 */
#include "BusWatcher.h"

#include "DeviceIds.h"
#include "UsbBus.h"

#include <algorithm>

namespace
{
bool Contains (const std::vector<DevicePlace>& places, const DevicePlace& place)
{
    return std::find (places.begin(), places.end(), place) != places.end();
}

bool SameDevice (const OrvelleDevice& a, const OrvelleDevice& b)
{
    return a.place == b.place && a.address == b.address;
}
} // namespace

BusWatcher::BusWatcher (OnChange changed, Following following)
    : onChange (std::move (changed))
    , follower (std::make_unique<BusFollower> ([this] { CompareAndPost(); }, following))
{
}

BusWatcher::~BusWatcher()
{
    // The follower's thread may still use it until it has stopped.
    follower->Stop();
    // What the follower posted goes with the members, once nothing can post any more.
    cancelPendingUpdate();
}

void BusWatcher::Know (std::vector<OrvelleDevice> devices)
{
    shownKnown = devices;
    const std::lock_guard<std::mutex> lock (comparing);
    for (const auto& device : devices)
        RememberRead (device);
    known = std::move (devices);
    ready = true;
    PollWhileAnyBusy();
}

void BusWatcher::Reconcile() { follower->Wake(); }

void BusWatcher::Pause()
{
    holding = true;
    // A comparison holds this lock until its change is in `posted`. Once the lock is taken here,
    // whatever was under way is queued, and `holding` keeps it there.
    const std::lock_guard<std::mutex> lock (comparing);
    paused = true;
}

void BusWatcher::Resume (const std::vector<DevicePlace>& updated)
{
    holding = false;
    // The async update may have come and gone while `holding` was set, and nothing would trigger
    // it again for these changes, so they are shown here.
    ShowPosted();
    {
        const std::lock_guard<std::mutex> lock (comparing);
        // `paused` stays set until CompareAndPost takes these places. They must be stored before
        // the wake-up below: a comparison that finds `paused` without them returns at once.
        resumeWith = updated;
    }
    follower->Wake();
}

void BusWatcher::PassOver (std::vector<DevicePlace> places)
{
    // A unit taken without being read, at a place no longer passed over, is read now.
    const bool readAny = std::any_of (shownUnread.begin(), shownUnread.end(),
                                      [&places] (const DevicePlace& place) { return !Contains (places, place); });
    {
        const std::lock_guard<std::mutex> lock (passingOver);
        passedOver = std::move (places);
    }
    if (readAny)
        follower->Wake();
}

bool BusWatcher::Unread (const DevicePlace& place) const { return Contains (shownUnread, place); }

// Under `comparing`.
void BusWatcher::RememberRead (const OrvelleDevice& device)
{
    // One record for each place, the newest. It outlives the unit's departure, which is what lets
    // Compare take a unit returning to a passed-over place without opening it.
    std::erase_if (lastRead, [&device] (const OrvelleDevice& read) { return read.place == device.place; });
    lastRead.push_back (device);
}

void BusWatcher::CompareAndPost()
{
    const std::lock_guard<std::mutex> lock (comparing);
    if (!ready || (paused && !resumeWith))
        return;
    const auto quietPlaces = resumeWith.value_or (std::vector<DevicePlace>{});
    paused = false;
    resumeWith.reset();
    auto change = Compare (quietPlaces);
    // A resume's comparison is posted even with nothing to tell: the records
    // of the units it took quietly are new.
    if (change.Empty() && quietPlaces.empty())
        return;
    {
        const std::lock_guard<std::mutex> postedLock (postedMutex);
        posted.push_back (std::move (change));
    }
    // Triggers that come before the message thread gets to run merge into one update, hence a
    // queue of changes instead of a single one.
    triggerAsyncUpdate();
}

BusWatcher::Change BusWatcher::Compare (const std::vector<DevicePlace>& quietPlaces)
{
    Change change;
    std::vector<OrvelleDevice> now;
    std::vector<DevicePlace> nowUnread;
    const auto passing = [this]
    {
        const std::lock_guard<std::mutex> lock (passingOver);
        return passedOver;
    }();
    UsbBus::ForEach ({kOrvelleVendorId, std::nullopt},
                     [&] (libusb_device* device, const libusb_device_descriptor& descriptor)
                     {
                         const auto place = DevicePlace::Of (device);
                         const auto address = libusb_get_device_address (device);
                         const auto* before = AtPlace (known, place);
                         if (before != nullptr && before->busy && before->address == address)
                         {
                             // Read again only once its lock has gone; until then it is sent nothing.
                             auto read = ReadOrvelleDevice (device);
                             change.freed = change.freed || (read && !read->busy);
                             if (read)
                                 RememberRead (*read);
                             // A read that gives nothing keeps the old record, still busy: the
                             // unit is not reported as left, and polling goes on.
                             now.push_back (read ? std::move (*read) : *before);
                         }
                         else if (before != nullptr && (before->address == address || Contains (quietPlaces, place)))
                         {
                             now.push_back (*before);
                             // For a unit updated during the pause the number may have changed,
                             // say from 7 to 9. With 9 stored, the next comparison finds the same
                             // device.
                             now.back().address = address;
                             // An updated unit comes back with another version, and in
                             // another mode should its update have failed: both are
                             // taken from libusb's copies of its descriptors, which asks
                             // the unit nothing. Its strings are its own still.
                             if (Contains (quietPlaces, place))
                             {
                                 now.back().descriptor = descriptor;
                                 now.back().mode = FoundDevice::ModeOf (device);
                             }
                             else if (Contains (unread, place) && Contains (passing, place))
                                 nowUnread.push_back (place);
                             else if (Contains (unread, place))
                             {
                                 // It has stayed: what the log says of it now is read from it.
                                 if (auto read = ReadOrvelleDevice (device))
                                     now.back() = std::move (*read);
                                 // If the read gave nothing, the record it was taken with stands.
                                 // The place is left out of `nowUnread` either way, so this is
                                 // done once.
                                 RememberRead (now.back());
                                 change.refreshed.push_back (now.back());
                             }
                         }
                         else if (const auto* last = Contains (passing, place) ? AtPlace (lastRead, place) : nullptr)
                         {
                             auto taken = *last;
                             taken.address = address;
                             taken.descriptor = descriptor;
                             taken.mode = FoundDevice::ModeOf (device);
                             change.arrived.push_back (taken);
                             now.push_back (std::move (taken));
                             nowUnread.push_back (place);
                         }
                         else if (auto read = ReadOrvelleDevice (device))
                         {
                             RememberRead (*read);
                             change.arrived.push_back (*read);
                             now.push_back (std::move (*read));
                         }
                         return true;
                     });

    for (const auto& device : known)
    {
        // An updated unit that did not come back drops out of `known` without being reported as
        // left.
        if (Contains (quietPlaces, device.place))
            continue;
        const auto* after = AtPlace (now, device.place);
        // Say a unit is plugged in again at the same place and its number goes from 7 to 9: the
        // place matches but the number does not, so the old record goes to `left`, beside the new
        // one in `arrived`.
        if (after == nullptr || !SameDevice (*after, device))
            change.left.push_back (device);
    }
    known = std::move (now);
    unread = std::move (nowUnread);
    change.known = known;
    change.unread = unread;
    PollWhileAnyBusy();
    return change;
}

// Under `comparing`.
void BusWatcher::PollWhileAnyBusy()
{
    follower->PollAsWell (
        std::any_of (known.begin(), known.end(), [] (const OrvelleDevice& device) { return device.busy; }));
}

void BusWatcher::handleAsyncUpdate()
{
    if (!holding)
        ShowPosted();
}

void BusWatcher::ShowPosted()
{
    std::vector<Change> changes;
    {
        const std::lock_guard<std::mutex> lock (postedMutex);
        // Taken out in one go, so that `onChange` runs without the lock and the follower's thread
        // can post meanwhile.
        changes.swap (posted);
    }
    for (const auto& change : changes)
    {
        // Set before the callback, so that Known() and Unread() agree with the change it is given.
        // An empty change still brings its new records.
        shownKnown = change.known;
        shownUnread = change.unread;
        if (onChange && !change.Empty())
            onChange (change);
    }
}
