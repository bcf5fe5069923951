/*
 * Lets a test look at a bus through libusb in three ways: a snapshot of its devices, an open
 * handle, and a queue of hot-plug events. Libusb owns the context that the other parts work on, so
 * handles and watches must be gone before it is destroyed. A watch handles events on its own
 * thread, where the callback puts each event into a queue under a lock, and the test's thread
 * takes them out in order with a time limit.
 */
#pragma once

// Small libusb helpers for looking at a simulated bus the way an app does.

#include <libusb.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velmora::sim::testing
{

// Plain copies of what libusb reported, so they stay valid after the device list is freed.
struct SeenDevice final
{
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::uint16_t bcdDevice = 0;
    std::uint8_t port = 0;                       // libusb_get_port_number
    std::uint8_t address = 0;                    // the device number
    // When this isn't 0, both vectors below stay empty. Where they are filled, the same position
    // in each stands for the same interface.
    int configResult = 0;                        // libusb_get_active_config_descriptor
    std::vector<std::uint8_t> firstAltProtocols; // per interface position, 0xff when not class FE/01
    std::vector<int> interfaceNumbers;
};

class Libusb final
{
public:
    Libusb() { libusb_init (&context); }
    ~Libusb() { libusb_exit (context); }
    Libusb (const Libusb&) = delete;
    Libusb& operator= (const Libusb&) = delete;

    std::vector<SeenDevice> List() const
    {
        libusb_device** list = nullptr;
        const ssize_t n = libusb_get_device_list (context, &list);
        std::vector<SeenDevice> seen;
        for (ssize_t i = 0; i < n; ++i)
            seen.push_back (Describe (list[i]));
        // The 1 also drops the list's references to its devices, so everything needed has to be
        // copied before. If listing failed, n is negative, the loop is skipped, and the list is
        // still null, which libusb accepts here.
        libusb_free_device_list (list, 1);
        return seen;
    }

    // Opens the first device with these IDs (on that port, unless 0);
    // nullptr when none opens.
    libusb_device_handle* Open (std::uint16_t vid, std::uint16_t pid, int* result = nullptr,
                                std::uint8_t port = 0) const
    {
        libusb_device** list = nullptr;
        const ssize_t n = libusb_get_device_list (context, &list);
        libusb_device_handle* handle = nullptr;
        int r = LIBUSB_ERROR_NOT_FOUND;
        for (ssize_t i = 0; i < n && handle == nullptr; ++i)
        {
            libusb_device_descriptor d{};
            libusb_get_device_descriptor (list[i], &d);
            // A matching device that doesn't open is passed over for the next one. The result is
            // then the last failure, or LIBUSB_ERROR_NOT_FOUND when nothing matched.
            if (d.idVendor == vid && d.idProduct == pid && (port == 0 || libusb_get_port_number (list[i]) == port))
                r = libusb_open (list[i], &handle);
        }
        // An open handle keeps its own reference to the device, so it outlives the list. The
        // caller has to close it with libusb_close.
        libusb_free_device_list (list, 1);
        if (result != nullptr)
            *result = r;
        return handle;
    }

    libusb_context* context = nullptr;

private:
    static SeenDevice Describe (libusb_device* device)
    {
        SeenDevice seen;
        libusb_device_descriptor d{};
        libusb_get_device_descriptor (device, &d);
        seen.vendorId = d.idVendor;
        seen.productId = d.idProduct;
        seen.bcdDevice = d.bcdDevice;
        seen.port = libusb_get_port_number (device);
        seen.address = libusb_get_device_address (device);
        libusb_config_descriptor* config = nullptr;
        seen.configResult = libusb_get_active_config_descriptor (device, &config);
        // There is no configuration to read or free on this path; the descriptor's IDs are kept
        // all the same.
        if (seen.configResult != 0)
            return seen;
        for (int i = 0; i < config->bNumInterfaces; ++i)
        {
            const auto& alt = config->interface[i].altsetting[0];
            // FE/01 is the class of DFU interfaces, and their protocol tells the modes apart: 1 at
            // run time, 2 in DFU mode.
            const bool dfu = alt.bInterfaceClass == 0xfe && alt.bInterfaceSubClass == 0x01;
            seen.firstAltProtocols.push_back (dfu ? alt.bInterfaceProtocol : 0xff);
            seen.interfaceNumbers.push_back (alt.bInterfaceNumber);
        }
        libusb_free_config_descriptor (config);
        return seen;
    }
};

// What libusb's hot-plug callback reported, in order, from an event thread
// of its own, as an app that follows the bus has it.
class HotplugWatch final
{
public:
    struct Event final
    {
        bool arrived = false; // else left
        std::uint16_t vendorId = 0;
        std::uint16_t productId = 0;
        std::uint8_t port = 0;
        std::uint8_t address = 0;
    };

    // `enumerate`: the devices already there are reported as arrivals first.
    explicit HotplugWatch (libusb_context* context_, bool enumerate = false)
        : context (context_)
    {
        const auto flags = enumerate ? LIBUSB_HOTPLUG_ENUMERATE : 0;
        // With the enumerate flag libusb calls OnEvent from inside this call, on the constructor's
        // thread. The queue and its lock are members and already exist by then, and the event
        // thread starts only afterwards.
        registered = libusb_hotplug_register_callback (
            context, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT,
            static_cast<libusb_hotplug_flag> (flags), LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
            LIBUSB_HOTPLUG_MATCH_ANY, &HotplugWatch::OnEvent, this, &callback);
        events = std::thread (
            [this]
            {
                while (!stopping)
                {
                    // Made anew each round. Without bus traffic the call returns after 100 ms at
                    // most, so the loop looks at the stop flag regularly.
                    timeval tick{0, kTickUs};
                    libusb_handle_events_timeout_completed (context, &tick, nullptr);
                }
            });
    }

    ~HotplugWatch()
    {
        // The flag has to be set before the interrupt, or the woken thread could go round once
        // more. The join comes last and before the members are destroyed, as the thread uses them.
        stopping = true;
        if (registered == LIBUSB_SUCCESS)
            libusb_hotplug_deregister_callback (context, callback);
        libusb_interrupt_event_handler (context);
        events.join();
    }

    HotplugWatch (const HotplugWatch&) = delete;
    HotplugWatch& operator= (const HotplugWatch&) = delete;

    bool Registered() const { return registered == LIBUSB_SUCCESS; }

    // The next event not taken yet; nullopt when none came within `timeout`.
    std::optional<Event> Next (std::chrono::milliseconds timeout)
    {
        std::unique_lock guard (lock);
        // The condition is also checked before waiting, so an event that is already queued is
        // returned at once, and a spurious wake-up doesn't count as one.
        if (!changed.wait_for (guard, timeout, [this] { return !pending.empty(); }))
            return std::nullopt;
        const Event event = pending.front();
        pending.pop_front();
        return event;
    }

private:
    static constexpr long kTickUs = 100000;

    static int LIBUSB_CALL OnEvent (libusb_context*, libusb_device* device, libusb_hotplug_event event, void* self)
    {
        // No blocking libusb call here: this runs inside event handling.
        auto* watch = static_cast<HotplugWatch*> (self);
        libusb_device_descriptor d{};
        libusb_get_device_descriptor (device, &d);
        // The device object still answers these calls after an unplug, because libusb serves them
        // from stored values, so a departure carries the same IDs, port and address as the
        // arrival.
        const Event seen{event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED, d.idVendor, d.idProduct,
                         libusb_get_port_number (device), libusb_get_device_address (device)};
        {
            std::lock_guard guard (watch->lock);
            watch->pending.push_back (seen);
        }
        watch->changed.notify_all();
        // 0 keeps the callback registered; 1 would make libusb remove it after this event.
        return 0;
    }

    libusb_context* context;
    libusb_hotplug_callback_handle callback = 0;
    int registered = LIBUSB_ERROR_NOT_SUPPORTED;
    std::atomic<bool> stopping{false};
    std::mutex lock;
    std::condition_variable changed;
    std::deque<Event> pending;
    std::thread events;
};

inline std::string StringOf (libusb_device_handle* handle, std::uint8_t index)
{
    unsigned char text[256] = {};
    const int n = libusb_get_string_descriptor_ascii (handle, index, text, sizeof text);
    // A failure comes back as text such as "error -9", so a comparison in a test shows the code.
    // The returned length sets the size of the string.
    return n < 0 ? "error " + std::to_string (n) : std::string (reinterpret_cast<char*> (text), n);
}

} // namespace velmora::sim::testing
