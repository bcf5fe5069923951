#pragma once

#include "BusFollower.h"
#include "OrvelleDevices.h"

#include <juce_events/juce_events.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

// The window's follower of the bus: tells its owner, on the message thread,
// which Orvelle devices came and which went. It knows devices by their place
// and their device number, so a unit plugged in again counts as one that
// left and one that arrived.
//
// A BusFollower wakes it; the comparison of a fresh device list with what it
// knew then runs on the follower's thread, off the message thread: arrivals
// are opened and their strings read there, and a unit known as busy is read
// again there once its lock has gone. A device it knows is never sent
// anything again. Repeated or unpaired events change nothing, since only the
// comparison counts. Each change is posted to the message thread with the
// whole known list after it, so that the message thread reads only its own
// copy (Known()).
//
// Made and destroyed on the message thread, while libusb is up.
class BusWatcher final : private juce::AsyncUpdater
{
public:
    struct Change final
    {
        std::vector<OrvelleDevice> left;
        std::vector<OrvelleDevice> arrived;
        // A unit known as busy has been let go of by the other updater:
        // nothing came or went, but the owner may offer it now.
        bool freed = false;
        // Units that were taken without being read, at a place no longer
        // passed over (PassOver): read now, since they stay.
        std::vector<OrvelleDevice> refreshed;
        // Every device known once the change is taken, and the places of
        // those among them taken without being read.
        std::vector<OrvelleDevice> known;
        std::vector<DevicePlace> unread;

        bool Empty() const { return left.empty() && arrived.empty() && !freed && refreshed.empty(); }
    };
    using OnChange = std::function<void (const Change&)>;
    using Following = BusFollower::Following;

    // The device list is read at least this often where there is no
    // hot-plug, and while a known unit is busy: another updater letting go
    // of a unit sends no event.
    static constexpr int kPollIntervalMs = BusFollower::kPollIntervalMs;

    // Starts listening at once, before the caller reads the bus for the
    // first time: nothing that arrives in between is missed. Nothing is
    // compared before Know().
    explicit BusWatcher (OnChange onChange, Following following = Following::HotplugWhereSupported);
    // Stops listening and joins the follower's threads; libusb may exit after it.
    ~BusWatcher() override;

    // What the caller read itself (the start-up listing): known from now on,
    // never reported as having arrived.
    void Know (std::vector<OrvelleDevice> devices);
    // As the message thread has been told it.
    const std::vector<OrvelleDevice>& Known() const { return shownKnown; }

    // Asks for a comparison of the bus with what it knew; the difference, if
    // any, is reported soon after.
    void Reconcile();

    // While an update runs, the bus is neither read nor reported: the unit
    // being updated leaves and comes back as part of it. From the moment
    // Pause returns no device is opened and nothing is told until Resume; a
    // change reported just before it is held back. Pause waits for a
    // comparison under way for kPauseWaitMs at most: one held up by a slow
    // device (string reads that time out) finishes that device's read behind
    // it, opens nothing more, and is dropped, to be made again on resuming.
    // Resuming reports what was held back, then the net change since the
    // pause; the units at `updated` are taken as they are now without a
    // line, and without being opened.
    void Pause();
    void Resume (const std::vector<DevicePlace>& updated);
    // Returns once no read begun before the pause is under way at any of
    // `places`: a caller that opens those units (the update's worker) waits
    // here, on a thread of its own, for the one read Pause may have left
    // running. Call between Pause and Resume.
    void AwaitReadsAt (const std::vector<DevicePlace>& places);

    // The longest Pause keeps the message thread waiting.
    static constexpr std::chrono::milliseconds kPauseWaitMs{100};

    // The places whose device keeps coming and going, which the log passes
    // over for now: a device arriving at one is not opened. It is taken as
    // the device last read there, with the bus's own copies of its
    // descriptor, device number and mode, none of which asks the device
    // anything. Once its place is no longer passed over, a unit so taken is
    // read, and reported as `refreshed`. Replaces the places given before.
    void PassOver (std::vector<DevicePlace> places);
    // Whether the unit at `place`, as the message thread has been told of
    // it, was taken without being read.
    bool Unread (const DevicePlace& place) const;

    bool UsesHotplug() const { return follower->UsesHotplug(); }

private:
    // On the follower's thread.
    void CompareAndPost();
    std::optional<Change> Compare (const std::vector<DevicePlace>& quietPlaces, unsigned pause);
    std::optional<OrvelleDevice> ReadUnlessPaused (libusb_device* device, unsigned pause, bool& dropped);
    bool PausedSince (unsigned pause);
    void PollWhileAnyBusy();
    void RememberRead (const OrvelleDevice& device);

    // On the message thread.
    void handleAsyncUpdate() override;
    void ShowPosted();

    OnChange onChange;
    std::vector<OrvelleDevice> shownKnown; // the message thread's, as is the one below
    std::vector<DevicePlace> shownUnread;

    // Held by each comparison for its whole length, and by Know: the three
    // below are under it. The message thread never waits for it once Know
    // has been called.
    std::mutex comparing;
    std::vector<OrvelleDevice> known;    // the follower thread's
    std::vector<DevicePlace> unread;     // the places in `known` taken without being read
    std::vector<OrvelleDevice> lastRead; // the device last read at each place

    // What the message thread and a comparison tell each other, held only
    // for a few instructions at a time.
    std::mutex stateMutex;
    std::condition_variable stateChanged; // a comparison ended, or a read did
    bool ready = false;                   // under `stateMutex`, as are the ones below: Know has been called
    bool paused = false;                  // from Pause until Resume
    unsigned pauses = 0;                  // the comparisons Pause gave up on: one begun before is dropped
    bool underWay = false;                // a comparison is running
    std::optional<DevicePlace> reading;   // the place a comparison is reading now
    std::vector<DevicePlace> quiet;       // Resume's updated units, until a comparison has taken them

    // Set by the message thread while a comparison may run: not `comparing`,
    // which a comparison holds while it opens devices.
    mutable std::mutex passingOver;
    std::vector<DevicePlace> passedOver; // under `passingOver`

    std::mutex postedMutex;
    std::vector<Change> posted; // under `postedMutex`: not yet shown
    bool holding = false;       // message thread: posted changes wait for Resume

    std::unique_ptr<BusFollower> follower; // last: goes first, and with it every comparison

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (BusWatcher)
};
