#pragma once

#include "FoundDevice.h"
#include "UpdateProgress.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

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

    // Where the running (or last) update is; read from any thread.
    const UpdateProgress& Progress() const { return progress; }

private:
    // The three phases. Each looks the device up afresh and lets it go
    // before the wait that follows, in which the device re-enumerates.
    bool EnterDfuMode();
    bool SendIntoDfuMode();
    bool FlashInDfuMode();
    bool DownloadInDfuMode();
    bool ReportNewVersion();

    bool FailIfStillIn (FoundDevice::Mode wrongMode, const FoundDevice& device, const char* line);
    void FailInApplicationMode (const FoundDevice& device, int claimResult);
    void FailInDfuMode (int claimResult);
    void ShowCompletionDialog();

    std::mutex queueMutex;
    std::deque<std::string> messageQueue;
    juce::TextEditor* logView;
    uint16_t vendorId;
    uint16_t productId;
    UpdateProgress progress;
    bool foundInDfuMode = false; // by this run's first lookup; the worker's own

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (UpdateThread)
};
