#pragma once

#include "BusFollower.h"
#include "OrvelleDevices.h"

#include <juce_events/juce_events.h>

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
    // being updated leaves and comes back as part of it. Pause returns once
    // no comparison is under way, and a change reported just before it is
    // held back. Resuming reports what was held back, then the net change
    // since the pause; the units at `updated` are taken as they are now
    // without a line, and without being opened.
    void Pause();
    void Resume (const std::vector<DevicePlace>& updated);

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
    Change Compare (const std::vector<DevicePlace>& quietPlaces);
    void PollWhileAnyBusy();
    void RememberRead (const OrvelleDevice& device);

    // On the message thread.
    void handleAsyncUpdate() override;
    void ShowPosted();

    OnChange onChange;
    std::vector<OrvelleDevice> shownKnown; // the message thread's, as is the one below
    std::vector<DevicePlace> shownUnread;

    // Held by each comparison for its whole length; Pause takes it.
    std::mutex comparing;
    bool ready = false;  // under `comparing`, as are the three below: Know has been called
    bool paused = false; // from Pause until the comparison Resume asked for
    std::optional<std::vector<DevicePlace>> resumeWith;
    std::vector<OrvelleDevice> known;    // the follower thread's
    std::vector<DevicePlace> unread;     // the places in `known` taken without being read
    std::vector<OrvelleDevice> lastRead; // the device last read at each place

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
