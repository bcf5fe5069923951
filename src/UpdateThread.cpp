#include "UpdateThread.h"

#include "BinaryData.h"
#include "DfuDevice.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iomanip>
#include <iostream>
#include <memory>
#include <sstream>
#include <thread>

namespace
{
// Requests, as the Velmora and USB DFU 1.1 define them.
constexpr uint8_t kRequestTypeOut = 0x21; // host to device, class, interface
constexpr uint8_t kRequestTypeIn = 0xa1;  // device to host, class, interface
constexpr uint8_t kResetIntoDfu = 0xf2;   // Velmora: restart in DFU mode
constexpr uint8_t kResetFromDfu = 0xf3;   // Velmora: restart in application mode
constexpr uint8_t kDfuDnload = 0x01;
constexpr uint8_t kDfuGetStatus = 0x03;
constexpr uint16_t kDfuRequestIndex = 0; // DFU-mode interface, for DNLOAD and GETSTATUS
constexpr int kFirmwareBlockSize = 64;
constexpr int kStatusLength = 6;
constexpr int kDfuModeInterface = 0;

// DFU 1.1 status reply: bStatus, bwPollTimeout (24 bits, little-endian), bState, iString.
constexpr int kStatusByte = 0;
constexpr int kPollTimeoutByte = 1;
constexpr int kStateByte = 4;
constexpr uint8_t kStatusOk = 0x00;
enum DfuState : uint8_t
{
    kDfuIdle = 2,
    kDfuDnloadSync = 3,
    kDfuDnBusy = 4,
    kDfuManifestSync = 6,
    kDfuManifest = 7,
    kDfuError = 10,
};

// Time limits. A healthy Velmora answers each request within milliseconds
// and writes its flash well inside kBusyLimit, so none of these is met on a
// good update. They bound a bad one: no single transfer waits longer than
// kTransferTimeoutMs, no block (or the manifestation) stays busy longer than
// kBusyLimit, and no new request is started after kDownloadLimit. The worst
// case of a whole update, the 22 s of fixed waits included, is therefore
//   20 s + 2 s + 5 s (ResetIntoDfu) + 120 s + 5 s + 10 s + 5 s (the request
//   under way at the limit, its busy polls, the end) + 5 s (ResetFromDfu)
// = 172 s, plus the time the person takes to dismiss the dialogs.
constexpr unsigned int kTransferTimeoutMs = 5000;
constexpr auto kBusyLimit = std::chrono::seconds (10);
constexpr auto kDownloadLimit = std::chrono::seconds (120);

using Clock = std::chrono::steady_clock;

const char* DfuStatusName (uint8_t status)
{
    static constexpr const char* names[] = {
        "OK",      "errTARGET", "errFILE",    "errWRITE",      "errERASE",    "errCHECK_ERASED",
        "errPROG", "errVERIFY", "errADDRESS", "errNOTDONE",    "errFIRMWARE", "errVENDOR",
        "errUSBR", "errPOR",    "errUNKNOWN", "errSTALLEDPKT",
    };
    return status < std::size (names) ? names[status] : "an unknown status";
}

const char* DfuStateName (uint8_t state)
{
    static constexpr const char* names[] = {
        "appIDLE",        "appDETACH",        "dfuIDLE",     "dfuDNLOAD-SYNC",         "dfuDNBUSY",
        "dfuDNLOAD-IDLE", "dfuMANIFEST-SYNC", "dfuMANIFEST", "dfuMANIFEST-WAIT-RESET", "dfuUPLOAD-IDLE",
        "dfuERROR",
    };
    return state < std::size (names) ? names[state] : "an unknown state";
}

int SendModeSwitch (libusb_device_handle* handle, uint8_t request, uint32_t interfaceIndex)
{
    return libusb_control_transfer (handle, kRequestTypeOut, request, 0, static_cast<uint16_t> (interfaceIndex),
                                    nullptr, 0, kTransferTimeoutMs);
}

// Walks the image block by block. Each step returns an empty string when it
// went well, or the reason the download must stop.
class Download final
{
public:
    Download (libusb_device_handle* h, const uint8_t* data, size_t size)
        : handle (h)
        , image (data)
        , imageSize (size)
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

        uint8_t buffer[kFirmwareBlockSize] = {};
        std::copy (data, data + length, buffer);
        const auto sent = libusb_control_transfer (handle, kRequestTypeOut, kDfuDnload, static_cast<uint16_t> (block),
                                                   kDfuRequestIndex, length > 0 ? buffer : nullptr,
                                                   static_cast<uint16_t> (length), kTransferTimeoutMs);
        if (sent < 0)
            return std::string ("DFU_DNLOAD failed with ") + libusb_error_name (sent);
        if (static_cast<size_t> (sent) != length)
            return "DFU_DNLOAD sent " + std::to_string (sent) + " of " + std::to_string (length) + " bytes";
        return AwaitStatus();
    }

    // Reads the status after a DNLOAD, and keeps asking while the device
    // says it is still busy with the block (or with writing the image).
    std::string AwaitStatus()
    {
        const auto busyUntil = Clock::now() + kBusyLimit;
        for (;;)
        {
            uint8_t status[kStatusLength] = {};
            const auto got = libusb_control_transfer (handle, kRequestTypeIn, kDfuGetStatus, 0, kDfuRequestIndex,
                                                      status, kStatusLength, kTransferTimeoutMs);
            if (got < 0)
                return std::string ("DFU_GETSTATUS failed with ") + libusb_error_name (got);
            if (got != kStatusLength)
                return "DFU_GETSTATUS returned " + std::to_string (got) + " of " + std::to_string (kStatusLength) +
                       " bytes";

            const auto state = status[kStateByte];
            if (status[kStatusByte] != kStatusOk || state == kDfuError)
                return std::string ("the device reports ") + DfuStatusName (status[kStatusByte]) + " in state " +
                       DfuStateName (state);

            // The device asks for this much time before it takes the next request.
            const auto pollTimeout = std::chrono::milliseconds (
                status[kPollTimeoutByte] | status[kPollTimeoutByte + 1] << 8 | status[kPollTimeoutByte + 2] << 16);
            const bool busy =
                state == kDfuDnloadSync || state == kDfuDnBusy || state == kDfuManifestSync || state == kDfuManifest;
            if (busy && Clock::now() + pollTimeout > busyUntil)
                return std::string ("the device stayed in state ") + DfuStateName (state) + " for longer than " +
                       std::to_string (kBusyLimit.count()) + " s";
            if (pollTimeout.count() > 0)
                std::this_thread::sleep_for (std::min<Clock::duration> (pollTimeout, kBusyLimit));
            if (!busy)
                return {};
        }
    }

    libusb_device_handle* handle;
    const uint8_t* image;
    size_t imageSize;
    Clock::time_point deadline;
};

// Releases what the sequence holds on a record: the claimed interface, if
// any, then the handle, then the record itself.
void Release (DfuDevice* device, int claimedInterface)
{
    if (claimedInterface >= 0)
        libusb_release_interface (device->handle, claimedInterface);
    libusb_close (device->handle);
    delete device;
}

constexpr int kNoInterface = -1;

// Which firmware the device runs, from its interfaces: in DFU mode the
// firmware-upgrade interface carries the DFU-mode protocol. Unknown when the
// configuration can't be read; the update then goes on as it would anyway.
using Mode = UpdateThread::Mode;

Mode ModeOf (libusb_device* device)
{
    libusb_config_descriptor* config = nullptr;
    if (libusb_get_active_config_descriptor (device, &config) != 0 || config == nullptr)
        return Mode::Unknown;
    const auto mode = DfuDevice::HasDfuModeInterface (*config) ? Mode::Dfu : Mode::Application;
    libusb_free_config_descriptor (config);
    return mode;
}

// Termination signals are the message thread's, which turns them into a quit
// that waits for the update. Blocked here, they are blocked in the shell
// commands this thread runs too, so a Ctrl-C in the terminal cannot kill the
// `sleep` and cut short the device's time to restart.
void KeepTerminationSignalsOff()
{
    sigset_t signals;
    sigemptyset (&signals);
    for (const int signalNumber : {SIGINT, SIGTERM, SIGHUP})
        sigaddset (&signals, signalNumber);
    pthread_sigmask (SIG_BLOCK, &signals, nullptr);
}
} // namespace

UpdateThread::UpdateThread (uint16_t vendor, uint16_t product, juce::TextEditor* view)
    : juce::Thread ("Firmware update thread")
    , logView (view)
    , vendorId (vendor)
    , productId (product)
{
    std::cout << "UpdateThread constructor\n";
}

UpdateThread::~UpdateThread()
{
    std::cout << "UpdateThread destructor\n";
    stopThread (-1);
}

void UpdateThread::LogMessage (std::string message)
{
    std::cout << "UpdateThread :" << message;
    {
        const std::lock_guard<std::mutex> lock (queueMutex);
        messageQueue.push_back (message);
    }
    triggerAsyncUpdate();
}

void UpdateThread::handleAsyncUpdate()
{
    if (!juce::MessageManager::getInstance()->isThisTheMessageThread())
    {
        triggerAsyncUpdate();
        return;
    }
    // Take what is queued and show it with one insert, outside the lock: the
    // worker never waits while the view lays its text out, and a burst costs
    // one layout rather than one per line. Only this thread drains, so the
    // order of the lines is kept.
    std::deque<std::string> drained;
    {
        const std::lock_guard<std::mutex> lock (queueMutex);
        drained.swap (messageQueue);
    }
    std::string text;
    for (const auto& message : drained)
        text += message;
    if (text.empty())
        return;
    logView->moveCaretToEnd();
    logView->insertTextAtCaret (juce::String::fromUTF8 (text.data(), static_cast<int> (text.size())));
}

std::string UpdateThread::ClaimErrorLine (int code)
{
    switch (code)
    {
        case LIBUSB_ERROR_BUSY: return "Another program or driver has claimed the interface.\n";
        case LIBUSB_ERROR_NOT_FOUND: return "The requested interface does not exist\n";
        case LIBUSB_ERROR_NO_DEVICE: return "The device has been disconnected.\n";
        case LIBUSB_ERROR_ACCESS: return "Access denied.\n";
        default: break;
    }
    char line[64];
    std::snprintf (line, sizeof (line), "Unknown error code %d.\n", code);
    return line;
}

std::string UpdateThread::DownloadImage (libusb_device_handle* handle, const uint8_t* image, size_t size)
{
    return Download (handle, image, size).Run();
}

void UpdateThread::run()
{
    KeepTerminationSignalsOff();
    LogMessage ("Starting device firmware update\n");
    if (EnterDfuMode() && FlashInDfuMode())
        ReportNewVersion();
}

bool UpdateThread::EnterDfuMode()
{
    auto* device = DfuDevice::FindDfuDevice (vendorId, productId);
    if (device == nullptr)
    {
        LogMessage ("Could not find/open device\n");
        return false;
    }
    const auto claimed = libusb_claim_interface (device->handle, static_cast<int> (device->dfuInterface));
    if (claimed < 0)
    {
        FailInApplicationMode (device, claimed);
        return false;
    }
    LogMessage ("Detaching device from application mode.\n");
    SendModeSwitch (device->handle, kResetIntoDfu, device->dfuInterface);
    LogMessage ("Reset into dfu state command sent.\n");
    Release (device, static_cast<int> (device->dfuInterface));

    LogMessage ("Waiting for device to restart and enter DFU mode...\n");
    std::system ("sleep 20");
    return true;
}

bool UpdateThread::FlashInDfuMode()
{
    auto* device = DfuDevice::FindDfuDevice (vendorId, productId);
    if (device == nullptr)
    {
        LogMessage ("Could not find/open device\n");
        return false;
    }
    // A device whose ResetIntoDfu went unheeded is still running its old
    // firmware, under the same IDs: nothing must be downloaded to it.
    if (FailIfStillIn (Mode::Application, device, "The device did not restart in DFU mode.\n"))
        return false;
    LogMessage ("Device discovered. Attempting to claim interface ...\n");
    const auto claimed = libusb_claim_interface (device->handle, kDfuModeInterface);
    if (claimed != 0)
    {
        FailInDfuMode (device, claimed);
        return false;
    }
    LogMessage ("Device interface claimed.\n");
    LogMessage ("... Downloading image to device\n");
    const auto failure =
        DownloadImage (device->handle, reinterpret_cast<const uint8_t*> (BinaryData::velmorafirmware_bin),
                       static_cast<size_t> (BinaryData::velmorafirmware_binSize));
    if (failure.empty())
        LogMessage ("... Download complete\n");
    else
    {
        LogMessage (failure + "\n");
        LogMessage ("Firmware update failed.");
    }

    // Whatever happened, the device goes back to the firmware it can run.
    SendModeSwitch (device->handle, kResetFromDfu, device->dfuInterface);
    if (failure.empty())
    {
        LogMessage ("Reset from dfu state command sent.\n");
        LogMessage ("Returning device to application mode.\n");
    }
    Release (device, kDfuModeInterface);
    if (!failure.empty())
        return false;

    std::system ("sleep 2");
    return true;
}

void UpdateThread::ReportNewVersion()
{
    auto* device = DfuDevice::FindDfuDevice (vendorId, productId);
    if (device == nullptr)
    {
        LogMessage ("Could not find/re-open device after firmware update.\n");
        return;
    }
    // Still in DFU mode means the new firmware is not running, whatever the
    // device's descriptor says.
    if (FailIfStillIn (Mode::Dfu, device, "The device did not return to application mode.\n"))
        return;
    libusb_device_descriptor descriptor{};
    const bool read = libusb_get_device_descriptor (device->device, &descriptor) == 0;
    const unsigned major = read ? descriptor.bcdDevice >> 8 : 0;
    const unsigned minor = read ? descriptor.bcdDevice & 0xff : 0;

    std::ostringstream line;
    line << "New Firmware Version = v" << std::hex << std::setw (2) << std::setfill ('0') << major << "." << std::hex
         << std::setw (2) << std::setfill ('0') << minor << "\n";
    LogMessage (line.str());
    LogMessage ("Device firmware update complete.\n");
    Release (device, kNoInterface);

    ShowCompletionDialog();
}

bool UpdateThread::FailIfStillIn (Mode wrongMode, DfuDevice* device, const char* line)
{
    if (ModeOf (device->device) != wrongMode)
        return false;
    LogMessage (line);
    LogMessage ("Firmware update failed.");
    Release (device, kNoInterface);
    return true;
}

void UpdateThread::FailInApplicationMode (DfuDevice* device, int claimResult)
{
    std::ostringstream line;
    line << "Error claiming interface " << device->dfuInterface << " " << claimResult << "\n";
    LogMessage (line.str());
    LogMessage ("Firmware update failed.");
    Release (device, kNoInterface);
}

void UpdateThread::FailInDfuMode (DfuDevice* device, int claimResult)
{
    LogMessage ("Error claiming interface 0\n");
    LogMessage (ClaimErrorLine (claimResult));
    LogMessage ("Firmware update failed.");
    // Nothing was claimed, so there is nothing to send the device back with.
    Release (device, kNoInterface);
}

void UpdateThread::ShowCompletionDialog()
{
    // The dialog runs on the message thread while this thread waits for it.
    // A quit ends its modal loop; a request posted once quitting has begun is
    // refused or never delivered, and then the owner's stopThread() is what
    // tells us to stop waiting.
    auto dismissed = std::make_shared<juce::WaitableEvent>();
    const bool posted = juce::MessageManager::callAsync (
        [dismissed]
        {
            juce::AlertWindow::showMessageBox (juce::MessageBoxIconType::InfoIcon, "Firmware Update",
                                               "Firmware update completed", "OK");
            dismissed->signal();
        });
    constexpr int kQuitCheckIntervalMs = 50;
    while (posted && !dismissed->wait (kQuitCheckIntervalMs))
        if (threadShouldExit())
            return;
}
