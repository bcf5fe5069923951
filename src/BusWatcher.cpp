#include "BusWatcher.h"

#include "DeviceIds.h"
#include "TerminationSignals.h"

#include <algorithm>

namespace
{
// How long the event thread waits in libusb before it looks whether it
// should stop, should the interruption at shutdown come between two waits.
constexpr int kEventWaitMs = 500;
constexpr int kMicrosecondsPerMs = 1000;

bool Contains (const std::vector<DevicePlace>& places, const DevicePlace& place)
{
    return std::find (places.begin(), places.end(), place) != places.end();
}

const OrvelleDevice* AtPlace (const std::vector<OrvelleDevice>& devices, const DevicePlace& place)
{
    const auto found = std::find_if (devices.begin(), devices.end(),
                                     [&place] (const OrvelleDevice& device) { return device.place == place; });
    return found == devices.end() ? nullptr : &*found;
}

bool SameDevice (const OrvelleDevice& a, const OrvelleDevice& b)
{
    return a.place == b.place && a.address == b.address;
}
} // namespace

BusWatcher::BusWatcher (OnChange changed, Following following)
    : onChange (std::move (changed))
{
    if (following == Following::HotplugWhereSupported && libusb_has_capability (LIBUSB_CAP_HAS_HOTPLUG) != 0)
    {
        // No LIBUSB_HOTPLUG_ENUMERATE: the caller reads what is already there.
        const auto events = static_cast<int> (LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT);
        hotplugRegistered =
            libusb_hotplug_register_callback (nullptr, events, 0, kOrvelleVendorId, LIBUSB_HOTPLUG_MATCH_ANY,
                                              LIBUSB_HOTPLUG_MATCH_ANY, &BusWatcher::OnHotplug, &wake,
                                              &hotplugHandle) == LIBUSB_SUCCESS;
    }
    if (hotplugRegistered)
        eventThread = std::thread ([this] { HandleEvents(); });
    KeepPolling();
}

BusWatcher::~BusWatcher()
{
    stopTimer();
    if (!hotplugRegistered)
        return;
    libusb_hotplug_deregister_callback (nullptr, hotplugHandle);
    stopping = true;
    libusb_interrupt_event_handler (nullptr);
    eventThread.join();
    // `wake` goes with the members, once nothing can call it any more.
    wake.cancelPendingUpdate();
}

int LIBUSB_CALL BusWatcher::OnHotplug (libusb_context*, libusb_device*, libusb_hotplug_event, void* wake)
{
    // Any thread that handles libusb's events may be here, the update's own
    // transfers included: only post, and keep the callback registered.
    static_cast<Wake*> (wake)->triggerAsyncUpdate();
    return 0;
}

void BusWatcher::HandleEvents()
{
    // A quit never waits for this thread: the signals go to the message thread.
    BlockTerminationSignals();
    while (!stopping)
    {
        timeval wait{0, kEventWaitMs * kMicrosecondsPerMs};
        libusb_handle_events_timeout_completed (nullptr, &wait, nullptr);
    }
}

void BusWatcher::Know (std::vector<OrvelleDevice> devices)
{
    known = std::move (devices);
    KeepPolling();
}

void BusWatcher::KeepPolling()
{
    const bool anyBusy =
        std::any_of (known.begin(), known.end(), [] (const OrvelleDevice& device) { return device.busy; });
    if (!hotplugRegistered || anyBusy)
    {
        if (!isTimerRunning())
            startTimer (kPollIntervalMs);
    }
    else
    {
        stopTimer();
    }
}

void BusWatcher::Reconcile()
{
    if (paused)
        return;
    const auto change = Compare ({});
    if (!change.Empty() && onChange)
        onChange (change);
}

void BusWatcher::Pause() { paused = true; }

void BusWatcher::Resume (const std::vector<DevicePlace>& updated)
{
    paused = false;
    const auto change = Compare (updated);
    if (!change.Empty() && onChange)
        onChange (change);
}

BusWatcher::Change BusWatcher::Compare (const std::vector<DevicePlace>& quietPlaces)
{
    Change change;
    std::vector<OrvelleDevice> now;
    libusb_device** list = nullptr;
    if (libusb_get_device_list (nullptr, &list) < 0)
        return change;
    for (auto** entry = list; *entry != nullptr; ++entry)
    {
        libusb_device_descriptor descriptor{};
        if (libusb_get_device_descriptor (*entry, &descriptor) != 0 || descriptor.idVendor != kOrvelleVendorId)
            continue;
        const auto place = DevicePlace::Of (*entry);
        const auto address = libusb_get_device_address (*entry);
        const auto* before = AtPlace (known, place);
        if (before != nullptr && before->busy && before->address == address)
        {
            // Read again only once its lock has gone; until then it is sent nothing.
            auto read = ReadOrvelleDevice (*entry);
            change.freed = change.freed || (read && !read->busy);
            now.push_back (read ? std::move (*read) : *before);
        }
        else if (before != nullptr && (before->address == address || Contains (quietPlaces, place)))
        {
            now.push_back (*before);
            now.back().address = address;
        }
        else if (auto read = ReadOrvelleDevice (*entry))
        {
            change.arrived.push_back (*read);
            now.push_back (std::move (*read));
        }
    }
    libusb_free_device_list (list, 1);

    for (const auto& device : known)
    {
        if (Contains (quietPlaces, device.place))
            continue;
        const auto* after = AtPlace (now, device.place);
        if (after == nullptr || !SameDevice (*after, device))
            change.left.push_back (device);
    }
    known = std::move (now);
    KeepPolling();
    return change;
}
