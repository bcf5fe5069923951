#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdint>
#include <deque>
#include <libusb.h>
#include <mutex>
#include <string>

struct DfuDevice;

// The firmware-update worker and its log channel. run() drives the Velmora
// from application mode through firmware-upgrade mode and back; every line it
// reports goes through LogMessage, which echoes it to standard output at once
// and hands it to the message thread, which appends it to the log view.
class UpdateThread final : public juce::Thread, public juce::AsyncUpdater
{
public:
    UpdateThread (uint16_t vendorId, uint16_t productId, juce::TextEditor* logView);
    // Waits, without a time limit, for a running update to reach its end.
    ~UpdateThread() override;

    void run() override;
    void handleAsyncUpdate() override;

    // Callable from any thread; never waits for the message thread.
    void LogMessage (std::string message);

    // The line that explains why claiming the interface in DFU mode failed.
    static std::string ClaimErrorLine (int libusbCode);

    // Downloads an image to a device in DFU mode whose interface 0 is
    // claimed. Returns an empty string on success, else why it stopped.
    static std::string DownloadImage (libusb_device_handle* handle, const uint8_t* image, size_t size);

    // Which firmware a device runs, as far as its configuration tells.
    enum class Mode
    {
        Application,
        Dfu,
        Unknown,
    };

private:
    bool EnterDfuMode();
    bool FlashInDfuMode();
    void ReportNewVersion();
    bool FailIfStillIn (Mode wrongMode, DfuDevice* device, const char* line);
    void FailInApplicationMode (DfuDevice* device, int claimResult);
    void FailInDfuMode (DfuDevice* device, int claimResult);
    void ShowCompletionDialog();

    std::mutex queueMutex;
    std::deque<std::string> messageQueue;
    juce::TextEditor* logView;
    uint16_t vendorId;
    uint16_t productId;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (UpdateThread)
};
