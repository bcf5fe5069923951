#include "DfuDownload.h"

#include "DfuRequests.h"

#include <algorithm>
#include <thread>
#include <utility>

namespace dfu
{
namespace
{
using Clock = std::chrono::steady_clock;

std::string WrongState (uint8_t state, uint8_t expected)
{
    // A number DFU 1.1 gives no name is shown as the number it is.
    const std::string found = state <= kDfuError ? StateName (state) : std::to_string (state);
    return "the device went to state " + found + " instead of " + StateName (expected);
}

// Walks the image block by block. Each step returns an empty string when it
// went well, or the reason the download must stop.
class Download final
{
public:
    Download (libusb_device_handle* h, const uint8_t* data, size_t size, std::function<void()> onAcknowledged,
              Start whereItStarts)
        : handle (h)
        , image (data)
        , imageSize (size)
        , acknowledged (std::move (onAcknowledged))
        , start (whereItStarts)
        , deadline (Clock::now() + kDownloadLimit)
    {
    }

    std::string Run()
    {
        if (start == Start::Anywhere)
            if (auto failure = ReturnToIdle(); !failure.empty())
                return "Download failed at its start: " + failure;
        const auto blocks = (imageSize + kFirmwareBlockSize - 1) / kFirmwareBlockSize;
        for (size_t block = 0; block < blocks; ++block)
        {
            const auto offset = block * kFirmwareBlockSize;
            const auto length = std::min<size_t> (kFirmwareBlockSize, imageSize - offset);
            if (auto failure = SendBlock (block, image + offset, length, kDataBlock); !failure.empty())
                return "Download failed at block " + std::to_string (block) + ": " + failure;
        }
        // The end of the download is an empty DNLOAD; DFU 1.1 numbers it 0 here.
        if (auto failure = SendBlock (0, nullptr, 0, kEndOfImage); !failure.empty())
            return "Download failed at its end: " + failure;
        return {};
    }

private:
    // What DFU 1.1 allows the device to answer after a DNLOAD: states it may
    // pass through while it works (the host polls again), and the one state
    // that says the request was done. Anything else, with bStatus OK or not,
    // means the device is not where the download needs it: one that answers
    // dfuIDLE mid-image has dropped what it had, and counting that block as
    // written would end in an update reported good that never was.
    struct Expected final
    {
        State working[2];
        State done;
    };
    static constexpr Expected kDataBlock{{kDfuDnloadSync, kDfuDnBusy}, kDfuDnloadIdle};
    // The device checks and writes the image, then, being manifestation
    // tolerant, is ready again in dfuIDLE.
    static constexpr Expected kEndOfImage{{kDfuManifestSync, kDfuManifest}, kDfuIdle};

    std::string SendBlock (size_t block, const uint8_t* data, size_t length, const Expected& expected)
    {
        if (Clock::now() > deadline)
            return "the download took longer than " + std::to_string (kDownloadLimit.count()) + " s";

        const auto sent = Dnload (handle, static_cast<uint16_t> (block), data, static_cast<uint16_t> (length));
        if (sent < 0)
            return std::string ("DFU_DNLOAD failed with ") + libusb_error_name (sent);
        if (static_cast<size_t> (sent) != length)
            return "DFU_DNLOAD sent " + std::to_string (sent) + " of " + std::to_string (length) + " bytes";
        auto failure = AwaitStatus (expected);
        if (failure.empty() && acknowledged)
            acknowledged();
        return failure;
    }

    // A device already in DFU mode when the update began may still hold an
    // earlier download's state (one cut short, an error it reported):
    // DFU 1.1 takes it back to dfuIDLE with CLRSTATUS from dfuERROR and
    // ABORT from anywhere else.
    std::string ReturnToIdle()
    {
        Status status;
        if (auto failure = ReadStatus (status); !failure.empty())
            return failure;
        if (status.state == kDfuIdle)
            return {};
        const auto sent = status.state == kDfuError ? ClrStatus (handle) : Abort (handle);
        if (sent < 0)
            return std::string (status.state == kDfuError ? "DFU_CLRSTATUS" : "DFU_ABORT") + " failed with " +
                   libusb_error_name (sent);
        if (auto failure = ReadStatus (status); !failure.empty())
            return failure;
        return status.state == kDfuIdle ? std::string() : WrongState (status.state, kDfuIdle);
    }

    std::string ReadStatus (Status& status)
    {
        const auto got = GetStatus (handle, status);
        if (got < 0)
            return std::string ("DFU_GETSTATUS failed with ") + libusb_error_name (got);
        if (got != kStatusLength)
            return "DFU_GETSTATUS returned " + std::to_string (got) + " of " + std::to_string (kStatusLength) +
                   " bytes";
        return {};
    }

    // Reads the status after a DNLOAD, and keeps asking while the device
    // says it is still working on the block (or on writing the image).
    std::string AwaitStatus (const Expected& expected)
    {
        const auto busyUntil = Clock::now() + kBusyLimit;
        for (;;)
        {
            Status status;
            if (auto failure = ReadStatus (status); !failure.empty())
                return failure;
            if (status.status != kStatusOk || status.state == kDfuError)
                return std::string ("the device reports ") + StatusName (status.status) + " in state " +
                       StateName (status.state);

            const auto state = status.state;
            const bool working = std::find (std::begin (expected.working), std::end (expected.working), state) !=
                                 std::end (expected.working);
            if (!working && state != expected.done)
                return WrongState (state, expected.done);
            if (working && Clock::now() + status.pollTimeout > busyUntil)
                return std::string ("the device stayed in state ") + StateName (state) + " for longer than " +
                       std::to_string (kBusyLimit.count()) + " s";
            if (status.pollTimeout.count() > 0)
                std::this_thread::sleep_for (std::min<Clock::duration> (status.pollTimeout, kBusyLimit));
            if (!working)
                return {};
        }
    }

    libusb_device_handle* handle;
    const uint8_t* image;
    size_t imageSize;
    const std::function<void()> acknowledged;
    Start start;
    Clock::time_point deadline;
};
} // namespace

std::string DownloadImage (libusb_device_handle* handle, const uint8_t* image, size_t size,
                           std::function<void()> acknowledged, Start start)
{
    return Download (handle, image, size, std::move (acknowledged), start).Run();
}
} // namespace dfu
