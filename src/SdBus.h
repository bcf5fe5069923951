#pragma once

#include <systemd/sd-bus.h>

#include <string>

// The sd-bus calls the app makes, from systemd's library once it is loaded.
// systemd's library, with what it pulls in, is most of what the app maps
// beyond JUCE, and only an update needs it: it is loaded then, not at start,
// once for the sleep inhibitor's system bus and the desktop's session bus.
struct SdBus final
{
    decltype (&sd_bus_open_system) openSystem = nullptr;
    decltype (&sd_bus_open_user) openUser = nullptr;
    decltype (&sd_bus_message_new_method_call) newMethodCall = nullptr;
    decltype (&sd_bus_message_new_signal) newSignal = nullptr;
    decltype (&sd_bus_message_append) append = nullptr;
    decltype (&sd_bus_call) call = nullptr;
    decltype (&sd_bus_call_async) callAsync = nullptr;
    decltype (&sd_bus_send) send = nullptr;
    decltype (&sd_bus_match_signal_async) matchSignalAsync = nullptr;
    decltype (&sd_bus_process) process = nullptr;
    decltype (&sd_bus_get_fd) getFd = nullptr;
    decltype (&sd_bus_get_events) getEvents = nullptr;
    decltype (&sd_bus_get_timeout) getTimeout = nullptr;
    decltype (&sd_bus_flush) flush = nullptr;
    decltype (&sd_bus_get_n_queued_write) queuedWrites = nullptr;
    decltype (&sd_bus_is_open) isOpen = nullptr;
    decltype (&sd_bus_is_ready) isReady = nullptr;
    decltype (&sd_bus_message_read) read = nullptr;
    decltype (&sd_bus_message_enter_container) enterContainer = nullptr;
    decltype (&sd_bus_message_get_sender) messageSender = nullptr;
    decltype (&sd_bus_message_get_error) messageError = nullptr;
    decltype (&sd_bus_message_get_errno) messageErrno = nullptr;
    decltype (&sd_bus_message_unref) unrefMessage = nullptr;
    decltype (&sd_bus_error_is_set) errorIsSet = nullptr;
    decltype (&sd_bus_error_has_name) errorHasName = nullptr;
    decltype (&sd_bus_error_free) freeError = nullptr;
    decltype (&sd_bus_flush_close_unref) flushCloseUnref = nullptr;
    decltype (&sd_bus_close_unref) closeUnref = nullptr;

    // Loaded once and kept: the library stays mapped for the app's life, as
    // a linked one would. Any thread. Null, with `why` set, when it cannot
    // be had.
    static const SdBus* Load (std::string& why);
};
