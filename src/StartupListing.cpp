#include "StartupListing.h"

#include <mutex>
#include <thread>
#include <utility>

namespace
{
StartupListing::Result ReadBus()
{
    StartupListing::Result result;
    result.usb = UsbSession::Start();
    if (result.usb.Up())
        result.devices = ReadOrvelleDevices();
    return result;
}

// The read begun and not yet taken. Should the window never be built, the
// read is waited for at exit, not abandoned.
struct Pending final
{
    std::mutex mutex;
    std::thread reader;
    StartupListing::Result result;

    ~Pending()
    {
        if (reader.joinable())
            reader.join();
    }
};

Pending pending;
} // namespace

void StartupListing::Begin()
{
    const std::scoped_lock lock (pending.mutex);
    pending.reader = std::thread ([] { pending.result = ReadBus(); });
}

StartupListing::Result StartupListing::Take()
{
    std::thread begun;
    {
        const std::scoped_lock lock (pending.mutex);
        begun = std::move (pending.reader);
    }
    if (!begun.joinable())
        return ReadBus();
    begun.join();
    return std::move (pending.result);
}
