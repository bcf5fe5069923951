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
    {
        const std::lock_guard<std::mutex> state (stateMutex);
        ready = true;
    }
    PollWhileAnyBusy();
}

void BusWatcher::Reconcile() { follower->Wake(); }

void BusWatcher::Pause()
{
    holding = true;
    std::unique_lock<std::mutex> state (stateMutex);
    paused = true;
    // A comparison reading a quick device ends well within the wait, and what
    // it found is posted and held back as before. One held up by a slow
    // device is given up on: it finishes that device's read behind the
    // pause, opens nothing more, and is dropped.
    if (!stateChanged.wait_for (state, kPauseWaitMs, [this] { return !underWay; }))
        ++pauses;
}

void BusWatcher::Resume (const std::vector<DevicePlace>& updated)
{
    holding = false;
    ShowPosted();
    {
        const std::lock_guard<std::mutex> state (stateMutex);
        paused = false;
        for (const auto& place : updated)
            if (!Contains (quiet, place))
                quiet.push_back (place);
    }
    follower->Wake();
}

void BusWatcher::AwaitReadsAt (const std::vector<DevicePlace>& places)
{
    std::unique_lock<std::mutex> state (stateMutex);
    stateChanged.wait (state, [&] { return !reading || !Contains (places, *reading); });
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
    std::vector<DevicePlace> quietPlaces;
    unsigned pause = 0;
    {
        const std::lock_guard<std::mutex> state (stateMutex);
        if (!ready || paused)
            return;
        quietPlaces = quiet;
        pause = pauses;
        underWay = true;
    }
    auto change = Compare (quietPlaces, pause);
    const std::lock_guard<std::mutex> state (stateMutex);
    underWay = false;
    stateChanged.notify_all();
    // Paused meanwhile: what it found is dropped whole, and found again on resuming.
    if (!change || pauses != pause)
        return;
    known = change->known;
    unread = change->unread;
    PollWhileAnyBusy();
    std::erase_if (quiet, [&quietPlaces] (const DevicePlace& place) { return Contains (quietPlaces, place); });
    // A resume's comparison is posted even with nothing to tell: the records
    // of the units it took quietly are new.
    if (change->Empty() && quietPlaces.empty())
        return;
    {
        const std::lock_guard<std::mutex> postedLock (postedMutex);
        posted.push_back (std::move (*change));
    }
    triggerAsyncUpdate();
}

bool BusWatcher::PausedSince (unsigned pause)
{
    const std::lock_guard<std::mutex> state (stateMutex);
    return pauses != pause;
}

// The device opened and read, unless a pause has come since the comparison
// began: then nothing is opened, and `dropped` says so.
std::optional<OrvelleDevice> BusWatcher::ReadUnlessPaused (libusb_device* device, unsigned pause, bool& dropped)
{
    {
        const std::lock_guard<std::mutex> state (stateMutex);
        dropped = dropped || pauses != pause;
        if (dropped)
            return std::nullopt;
        reading = DevicePlace::Of (device);
    }
    auto read = ReadOrvelleDevice (device);
    const std::lock_guard<std::mutex> state (stateMutex);
    reading.reset();
    stateChanged.notify_all();
    return read;
}

// What the bus holds now against what was known, or nothing when a pause
// came while it was being read. It changes only the record of what was last
// read at each place: the caller takes the rest, and only if no pause came.
std::optional<BusWatcher::Change> BusWatcher::Compare (const std::vector<DevicePlace>& quietPlaces, unsigned pause)
{
    Change change;
    bool dropped = false;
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
                             auto read = ReadUnlessPaused (device, pause, dropped);
                             change.freed = change.freed || (read && !read->busy);
                             if (read)
                                 RememberRead (*read);
                             now.push_back (read ? std::move (*read) : *before);
                         }
                         else if (before != nullptr && (before->address == address || Contains (quietPlaces, place)))
                         {
                             now.push_back (*before);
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
                                 if (auto read = ReadUnlessPaused (device, pause, dropped))
                                     now.back() = std::move (*read);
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
                         else if (auto read = ReadUnlessPaused (device, pause, dropped))
                         {
                             RememberRead (*read);
                             change.arrived.push_back (*read);
                             now.push_back (std::move (*read));
                         }
                         return !dropped;
                     });
    if (dropped || PausedSince (pause))
        return std::nullopt;

    for (const auto& device : known)
    {
        if (Contains (quietPlaces, device.place))
            continue;
        const auto* after = AtPlace (now, device.place);
        if (after == nullptr || !SameDevice (*after, device))
            change.left.push_back (device);
    }
    change.known = std::move (now);
    change.unread = std::move (nowUnread);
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
