#pragma once

#include "OrvelleDevices.h"

#include <juce_events/juce_events.h>

#include <atomic>
#include <functional>
#include <libusb.h>
#include <thread>
#include <vector>

// Follows the Orvelle devices on the bus and tells its owner, on the message
// thread, which came and which went. It knows devices by their place and
// their device number, so a unit plugged in again counts as one that left and
// one that arrived.
//
// libusb's hot-plug events only wake it: the message thread then compares a
// fresh device list with what it knew, which is also all that the polling
// used where hot-plug is not supported does. Repeated or unpaired events
// change nothing, since only that comparison counts. Only arrivals are
// opened and read; a device it knows is never sent anything again.
//
// Made and destroyed on the message thread, while libusb is up.
class BusWatcher final : private juce::Timer
{
public:
    struct Change final
    {
        std::vector<OrvelleDevice> left;
        std::vector<OrvelleDevice> arrived;
        // A unit known as busy has been let go of by the other updater:
        // nothing came or went, but the owner may offer it now.
        bool freed = false;

        bool Empty() const { return left.empty() && arrived.empty() && !freed; }
    };
    using OnChange = std::function<void (const Change&)>;

    enum class Following
    {
        HotplugWhereSupported,
        Polling,
    };

    // The device list is read at least this often where there is no
    // hot-plug, and while a known unit is busy: another updater letting go
    // of a unit sends no event.
    static constexpr int kPollIntervalMs = 500;

    // Starts listening at once, before the caller reads the bus for the
    // first time: nothing that arrives in between is missed.
    explicit BusWatcher (OnChange onChange, Following following = Following::HotplugWhereSupported);
    // Stops listening and joins the event thread; libusb may exit after it.
    ~BusWatcher() override;

    // What the caller read itself (the start-up listing): known from now on,
    // never reported as having arrived.
    void Know (std::vector<OrvelleDevice> devices);
    const std::vector<OrvelleDevice>& Known() const { return known; }

    // Compares the bus with what it knew and reports the difference, if any.
    void Reconcile();

    // While an update runs, the bus is neither read nor reported: the unit
    // being updated leaves and comes back as part of it. Resuming reports
    // the net change since the pause; the units at `updated` are taken as
    // they are now without a line, and without being opened.
    void Pause();
    void Resume (const std::vector<DevicePlace>& updated);

    bool UsesHotplug() const { return hotplugRegistered; }

private:
    // Hands libusb's events to the message thread; never touches libusb.
    class Wake final : public juce::AsyncUpdater
    {
    public:
        explicit Wake (BusWatcher& owner)
            : owner (owner)
        {
        }
        void handleAsyncUpdate() override { owner.Reconcile(); }

    private:
        BusWatcher& owner;
    };

    static int LIBUSB_CALL OnHotplug (libusb_context*, libusb_device*, libusb_hotplug_event, void* wake);
    void timerCallback() override { Reconcile(); }
    void HandleEvents();
    Change Compare (const std::vector<DevicePlace>& quietPlaces);
    void KeepPolling();

    OnChange onChange;
    std::vector<OrvelleDevice> known;
    bool paused = false;
    Wake wake{*this};
    bool hotplugRegistered = false;
    libusb_hotplug_callback_handle hotplugHandle{};
    std::atomic<bool> stopping{false};
    std::thread eventThread;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (BusWatcher)
};
