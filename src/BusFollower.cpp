#include "BusFollower.h"

#include "DeviceIds.h"
#include "TerminationSignals.h"

#include <chrono>

namespace
{
// How long the event thread waits in libusb at a time, as libusb's own
// libusb_handle_events does. It is woken sooner to stop: an idle app wakes
// nobody.
constexpr int kEventWaitSeconds = 60;
// How often the stop's interruption is sent again: it goes to whichever
// thread handles libusb's events at that moment, and an update's transfer
// may be that thread.
constexpr auto kInterruptRepeat = std::chrono::milliseconds (100);
} // namespace

BusFollower::BusFollower (OnMaybeChanged changed, Following following)
    : onMaybeChanged (std::move (changed))
{
    if (following == Following::HotplugWhereSupported && libusb_has_capability (LIBUSB_CAP_HAS_HOTPLUG) != 0)
    {
        // No LIBUSB_HOTPLUG_ENUMERATE: the owner reads what is already there.
        const auto events = static_cast<int> (LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT);
        hotplugRegistered =
            libusb_hotplug_register_callback (nullptr, events, 0, kOrvelleVendorId, LIBUSB_HOTPLUG_MATCH_ANY,
                                              LIBUSB_HOTPLUG_MATCH_ANY, &BusFollower::OnHotplug, this,
                                              &hotplugHandle) == LIBUSB_SUCCESS;
    }
    followThread = std::thread ([this] { Follow(); });
    if (hotplugRegistered)
        eventThread = std::thread ([this] { HandleEvents(); });
}

BusFollower::~BusFollower() { Stop(); }

void BusFollower::Stop()
{
    if (!followThread.joinable())
        return;
    // Once deregistered, no thread is in the callback or will enter it.
    if (hotplugRegistered)
        libusb_hotplug_deregister_callback (nullptr, hotplugHandle);
    {
        const std::lock_guard<std::mutex> lock (mutex);
        stopping = true;
    }
    woken.notify_all();
    if (hotplugRegistered)
        StopEventThread();
    followThread.join();
}

void BusFollower::StopEventThread()
{
    std::unique_lock<std::mutex> lock (mutex);
    while (!eventThreadDone)
    {
        lock.unlock();
        // Kept by libusb until a thread handling events takes it, so one sent
        // between two of this thread's waits ends the next.
        libusb_interrupt_event_handler (nullptr);
        lock.lock();
        eventsDone.wait_for (lock, kInterruptRepeat, [this] { return eventThreadDone; });
    }
    lock.unlock();
    eventThread.join();
}

int LIBUSB_CALL BusFollower::OnHotplug (libusb_context*, libusb_device*, libusb_hotplug_event, void* follower)
{
    // Only a wake-up, and the callback stays registered.
    static_cast<BusFollower*> (follower)->Wake();
    return 0;
}

void BusFollower::Wake()
{
    {
        const std::lock_guard<std::mutex> lock (mutex);
        wakePending = true;
    }
    woken.notify_one();
}

void BusFollower::PollAsWell (bool poll)
{
    {
        const std::lock_guard<std::mutex> lock (mutex);
        if (pollAsWell == poll)
            return;
        pollAsWell = poll;
        pollChanged = true;
    }
    woken.notify_one();
}

void BusFollower::HandleEvents()
{
    // A quit never waits for these threads: the signals go to whoever takes them.
    BlockTerminationSignals();
    for (;;)
    {
        {
            const std::lock_guard<std::mutex> lock (mutex);
            if (stopping)
            {
                eventThreadDone = true;
                eventsDone.notify_all();
                return;
            }
        }
        timeval wait{kEventWaitSeconds, 0};
        libusb_handle_events_timeout_completed (nullptr, &wait, nullptr);
    }
}

void BusFollower::Follow()
{
    BlockTerminationSignals();
    const auto interval = std::chrono::milliseconds (kPollIntervalMs);
    std::unique_lock<std::mutex> lock (mutex);
    for (;;)
    {
        const auto wanted = [this] { return stopping || wakePending || pollChanged; };
        const bool polling = !hotplugRegistered || pollAsWell;
        if (polling && !woken.wait_for (lock, interval, wanted))
            wakePending = true; // the interval has passed
        else if (!polling)
            woken.wait (lock, wanted);
        if (stopping)
            return;
        pollChanged = false;
        if (!wakePending)
            continue; // only the interval changed: wait again, as now asked
        wakePending = false;
        lock.unlock();
        onMaybeChanged();
        lock.lock();
    }
}
