#include "SleepInhibitor.h"

#include "SdBus.h"
#include "StandardStreams.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <string>
#include <unistd.h>

namespace
{
constexpr const char* kLogindService = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kLogindManager = "org.freedesktop.login1.Manager";
constexpr const char* kInhibitMethod = "Inhibit";
constexpr const char* kWho = "VelmoraUpdater";
constexpr const char* kWhy = "Updating the Velmora's firmware";
constexpr const char* kMode = "block";

// The lid switch first: logind lets only some sessions hold that one (an
// active local session by default); everyone may keep sleep and idle away.
constexpr const char* kWhatChoices[] = {"sleep:idle:handle-lid-switch", "sleep:idle"};

// A bus that does not answer must not hold the update back for long.
constexpr uint64_t kCallTimeoutUs = 5 * 1000 * 1000;

// The lowest descriptor number the duplicate may take: above the standard three.
constexpr int kLowestDescriptor = 3;

void Warn (const SleepInhibitor::Note& note, const std::string& why)
{
    note ("the computer may go to sleep during the update (" + why + ")");
}

std::string Describe (const SdBus& sd, int result, const sd_bus_error& error)
{
    if (sd.errorIsSet (&error) && error.message != nullptr)
        return error.message;
    return std::strerror (-result);
}

bool IsRefusal (const SdBus& sd, const sd_bus_error& error)
{
    return sd.errorHasName (&error, SD_BUS_ERROR_ACCESS_DENIED) ||
           sd.errorHasName (&error, SD_BUS_ERROR_INTERACTIVE_AUTHORIZATION_REQUIRED);
}

// One Inhibit call; the lock's descriptor (ours to close), or -1 with `error` set.
int Inhibit (const SdBus& sd, sd_bus* bus, const char* what, sd_bus_error& error, int& result)
{
    sd_bus_message* call = nullptr;
    sd_bus_message* reply = nullptr;
    result = sd.newMethodCall (bus, &call, kLogindService, kLogindPath, kLogindManager, kInhibitMethod);
    if (result >= 0)
        result = sd.append (call, "ssss", what, kWho, kWhy, kMode);
    if (result >= 0)
        result = sd.call (bus, call, kCallTimeoutUs, &error, &reply);
    int lock = -1;
    int received = -1;
    if (result >= 0)
        result = sd.read (reply, "h", &received);
    // The reply owns the descriptor it carries; ours is a copy that outlives
    // it and that no child process inherits (the update's waits spawn a shell).
    if (result >= 0 && (lock = ::fcntl (received, F_DUPFD_CLOEXEC, kLowestDescriptor)) < 0)
        result = -errno;
    sd.unrefMessage (reply);
    sd.unrefMessage (call);
    return lock;
}
} // namespace

// One write for the whole line: the worker's note and the desktop bus's can
// come at the same moment, from threads of their own.
void SleepInhibitor::NoteOnStandardError (const std::string& text)
{
    StandardStreams::Write (std::cerr, "VelmoraUpdater: " + text + "\n");
}

SleepInhibitor::SleepInhibitor (const Note& note)
{
    std::string missing;
    const SdBus* sd = SdBus::Load (missing);
    if (sd == nullptr)
    {
        Warn (note, missing);
        return;
    }
    sd_bus* bus = nullptr;
    // The system bus at its standard place, or at DBUS_SYSTEM_BUS_ADDRESS.
    if (const int opened = sd->openSystem (&bus); opened < 0)
    {
        Warn (note, std::string ("no system bus: ") + std::strerror (-opened));
        return;
    }
    std::string failure;
    for (const char* what : kWhatChoices)
    {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        int result = 0;
        lock = Inhibit (*sd, bus, what, error, result);
        const bool refused = lock < 0 && IsRefusal (*sd, error);
        if (lock < 0)
            failure = Describe (*sd, result, error);
        sd->freeError (&error);
        if (!refused)
            break;
    }
    sd->flushCloseUnref (bus);
    if (lock < 0)
        Warn (note, "logind would not hold it off: " + failure);
}

SleepInhibitor::~SleepInhibitor()
{
    if (lock >= 0)
        ::close (lock);
}
