#include "StartupListing.h"

#include <future>
#include <libusb.h>
#include <mutex>
#include <utility>

namespace
{
std::mutex pendingMutex;
std::future<StartupListing::Result> pending;

StartupListing::Result ReadBus()
{
    StartupListing::Result result;
    result.libusbStarted = libusb_init (nullptr) == 0;
    if (result.libusbStarted)
        result.devices = ReadOrvelleDevices();
    return result;
}
} // namespace

void StartupListing::Begin()
{
    const std::scoped_lock lock (pendingMutex);
    pending = std::async (std::launch::async, ReadBus);
}

StartupListing::Result StartupListing::Take()
{
    std::future<Result> begun;
    {
        const std::scoped_lock lock (pendingMutex);
        begun = std::move (pending);
    }
    return begun.valid() ? begun.get() : ReadBus();
}
