#pragma once

#include <condition_variable>
#include <functional>
#include <libusb.h>
#include <mutex>
#include <thread>

// Follows the Orvelle devices' comings and goings on the bus, for an owner
// that knows what it wants to compare: the window's BusWatcher, the station.
// It tells its owner "the bus may have changed" on a thread of its own; the
// owner reads the bus there (UsbBus) and may open what arrived.
//
// libusb's hot-plug events wake it where libusb supports them. Their callback
// may run on any thread that handles libusb's events, the update's own
// transfers included, and must not open or transfer: it only wakes the
// follower's thread. Where there is no hot-plug, and for as long as the owner
// asks for it (a change that sends no event, such as another updater letting
// go of a unit), it wakes every kPollIntervalMs as well.
//
// Needs no message loop. Made and stopped while libusb is up.
class BusFollower final
{
public:
    enum class Following
    {
        HotplugWhereSupported,
        Polling,
    };

    static constexpr int kPollIntervalMs = 500;

    using OnMaybeChanged = std::function<void()>;

    // Listens at once: an event before the owner's first read of the bus is
    // not lost, it only wakes the owner. No wake-up comes for what is
    // already on the bus.
    explicit BusFollower (OnMaybeChanged onMaybeChanged, Following following = Following::HotplugWhereSupported);
    // Stops listening and joins its threads: the owner's callback has
    // returned for the last time, and libusb may exit. Once is enough.
    void Stop();
    ~BusFollower(); // stops

    BusFollower (const BusFollower&) = delete;
    BusFollower& operator= (const BusFollower&) = delete;

    // Wakes the owner as soon as it can; any thread. Wakes that come before
    // the owner's thread takes them are one; one during the owner's callback
    // brings one more callback after it.
    void Wake();

    // Whether to wake every kPollIntervalMs even where there is hot-plug.
    void PollAsWell (bool poll);

    bool UsesHotplug() const { return hotplugRegistered; }

private:
    static int LIBUSB_CALL OnHotplug (libusb_context*, libusb_device*, libusb_hotplug_event, void* follower);
    void HandleEvents();
    void StopEventThread();
    void Follow();

    const OnMaybeChanged onMaybeChanged;
    bool hotplugRegistered = false;
    libusb_hotplug_callback_handle hotplugHandle{};

    std::mutex mutex;
    std::condition_variable woken;
    bool wakePending = false; // under `mutex`, as are the three below
    bool pollAsWell = false;
    bool pollChanged = false;
    bool eventThreadDone = false;
    std::condition_variable eventsDone;
    bool stopping = false;

    std::thread eventThread;  // libusb's events, where there is hot-plug
    std::thread followThread; // the owner's callbacks
};
