/*
 * Opens systemd's library at run time and fills a table of function pointers, through which
 * callers reach sd-bus. Load does this on its first call and hands every later caller the same
 * answer. The table is all or nothing: a non-null result means that each of its pointers was
 * found.
 */
#include "SdBus.h"

#include <dlfcn.h>

namespace
{
constexpr const char* kSdBusLibrary = "libsystemd.so.0";

// Function is deduced from the field passed in, so the cast follows the header's signature;
// nothing checks that the name belongs to that field.
template <typename Function> bool Resolve (void* library, const char* name, Function& function)
{
    function = reinterpret_cast<Function> (::dlsym (library, name));
    return function != nullptr;
}

bool ResolveAll (void* library, SdBus& bus)
{
    // Stops at the first symbol not found. A field added to SdBus needs its line here, or it stays
    // null while Load still succeeds.
    return Resolve (library, "sd_bus_open_system", bus.openSystem) &&
           Resolve (library, "sd_bus_open_user", bus.openUser) &&
           Resolve (library, "sd_bus_message_new_method_call", bus.newMethodCall) &&
           Resolve (library, "sd_bus_message_new_signal", bus.newSignal) &&
           Resolve (library, "sd_bus_message_append", bus.append) && Resolve (library, "sd_bus_call", bus.call) &&
           Resolve (library, "sd_bus_call_async", bus.callAsync) && Resolve (library, "sd_bus_send", bus.send) &&
           Resolve (library, "sd_bus_match_signal_async", bus.matchSignalAsync) &&
           Resolve (library, "sd_bus_process", bus.process) && Resolve (library, "sd_bus_get_fd", bus.getFd) &&
           Resolve (library, "sd_bus_get_events", bus.getEvents) &&
           Resolve (library, "sd_bus_get_timeout", bus.getTimeout) && Resolve (library, "sd_bus_flush", bus.flush) &&
           Resolve (library, "sd_bus_get_n_queued_write", bus.queuedWrites) &&
           Resolve (library, "sd_bus_is_open", bus.isOpen) && Resolve (library, "sd_bus_is_ready", bus.isReady) &&
           Resolve (library, "sd_bus_message_read", bus.read) &&
           Resolve (library, "sd_bus_message_enter_container", bus.enterContainer) &&
           Resolve (library, "sd_bus_message_get_sender", bus.messageSender) &&
           Resolve (library, "sd_bus_message_get_error", bus.messageError) &&
           Resolve (library, "sd_bus_message_get_errno", bus.messageErrno) &&
           Resolve (library, "sd_bus_message_unref", bus.unrefMessage) &&
           Resolve (library, "sd_bus_error_is_set", bus.errorIsSet) &&
           Resolve (library, "sd_bus_error_has_name", bus.errorHasName) &&
           Resolve (library, "sd_bus_error_free", bus.freeError) &&
           Resolve (library, "sd_bus_flush_close_unref", bus.flushCloseUnref) &&
           Resolve (library, "sd_bus_close_unref", bus.closeUnref);
}
} // namespace

const SdBus* SdBus::Load (std::string& why)
{
    // Concurrent first callers wait for this one initialisation; a failure is kept too, so the
    // load is not tried again.
    static const SdBus* const loaded = []() -> const SdBus*
    {
        void* library = ::dlopen (kSdBusLibrary, RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr)
            return nullptr;
        // Static, as the returned pointer outlives the lambda.
        static SdBus bus;
        return ResolveAll (library, bus) ? &bus : nullptr;
    }();
    // Outside the initialiser, so that each caller that gets null also gets the reason.
    if (loaded == nullptr)
        why = std::string ("no ") + kSdBusLibrary;
    return loaded;
}
