#include "DfuDownload.h"

#include "DfuRequests.h"

#include <algorithm>
#include <thread>

namespace dfu
{
namespace
{
using Clock = std::chrono::steady_clock;

// Walks the image block by block. Each step returns an empty string when it
// went well, or the reason the download must stop.
class Download final
{
public:
    Download (libusb_device_handle* h, const uint8_t* data, size_t size, const std::function<void()>& onAcknowledged)
        : handle (h)
        , image (data)
        , imageSize (size)
        , acknowledged (onAcknowledged)
        , deadline (Clock::now() + kDownloadLimit)
    {
    }

    std::string Run()
    {
        const auto blocks = (imageSize + kFirmwareBlockSize - 1) / kFirmwareBlockSize;
        for (size_t block = 0; block < blocks; ++block)
        {
            const auto offset = block * kFirmwareBlockSize;
            const auto length = std::min<size_t> (kFirmwareBlockSize, imageSize - offset);
            if (auto failure = SendBlock (block, image + offset, length); !failure.empty())
                return "Download failed at block " + std::to_string (block) + ": " + failure;
        }
        // The end of the download is an empty DNLOAD; DFU 1.1 numbers it 0 here.
        if (auto failure = SendBlock (0, nullptr, 0); !failure.empty())
            return "Download failed at its end: " + failure;
        return {};
    }

private:
    std::string SendBlock (size_t block, const uint8_t* data, size_t length)
    {
        if (Clock::now() > deadline)
            return "the download took longer than " + std::to_string (kDownloadLimit.count()) + " s";

        const auto sent = Dnload (handle, static_cast<uint16_t> (block), data, static_cast<uint16_t> (length));
        if (sent < 0)
            return std::string ("DFU_DNLOAD failed with ") + libusb_error_name (sent);
        if (static_cast<size_t> (sent) != length)
            return "DFU_DNLOAD sent " + std::to_string (sent) + " of " + std::to_string (length) + " bytes";
        auto failure = AwaitStatus();
        if (failure.empty() && acknowledged)
            acknowledged();
        return failure;
    }

    // Reads the status after a DNLOAD, and keeps asking while the device
    // says it is still busy with the block (or with writing the image).
    std::string AwaitStatus()
    {
        const auto busyUntil = Clock::now() + kBusyLimit;
        for (;;)
        {
            Status status;
            const auto got = GetStatus (handle, status);
            if (got < 0)
                return std::string ("DFU_GETSTATUS failed with ") + libusb_error_name (got);
            if (got != kStatusLength)
                return "DFU_GETSTATUS returned " + std::to_string (got) + " of " + std::to_string (kStatusLength) +
                       " bytes";

            if (status.status != kStatusOk || status.state == kDfuError)
                return std::string ("the device reports ") + StatusName (status.status) + " in state " +
                       StateName (status.state);

            const auto state = status.state;
            const bool busy =
                state == kDfuDnloadSync || state == kDfuDnBusy || state == kDfuManifestSync || state == kDfuManifest;
            if (busy && Clock::now() + status.pollTimeout > busyUntil)
                return std::string ("the device stayed in state ") + StateName (state) + " for longer than " +
                       std::to_string (kBusyLimit.count()) + " s";
            if (status.pollTimeout.count() > 0)
                std::this_thread::sleep_for (std::min<Clock::duration> (status.pollTimeout, kBusyLimit));
            if (!busy)
                return {};
        }
    }

    libusb_device_handle* handle;
    const uint8_t* image;
    size_t imageSize;
    const std::function<void()>& acknowledged;
    Clock::time_point deadline;
};
} // namespace

std::string DownloadImage (libusb_device_handle* handle, const uint8_t* image, size_t size,
                           const std::function<void()>& acknowledged)
{
    return Download (handle, image, size, acknowledged).Run();
}
} // namespace dfu
