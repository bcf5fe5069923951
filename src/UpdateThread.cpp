#include "UpdateThread.h"

#include "BinaryData.h"
#include "DfuDownload.h"
#include "DfuRequests.h"
#include "FirmwareImageVersion.h"
#include "FoundDevice.h"
#include "OrvelleDevices.h"
#include "PlaceLock.h"
#include "RestartWait.h"
#include "SleepInhibitor.h"
#include "TerminationSignals.h"

#include <iostream>
#include <memory>
#include <sstream>

namespace
{
// Deliberately without a line feed, as the log has always ended a failed
// update: on standard output the next line (the destructor's, or a retry's
// first) follows it on the same line, and whoever reads that output, people
// and scripts alike, expects exactly that.
const std::string kUpdateFailed = "Firmware update failed.";

// What the device is given to restart: into DFU mode, and back into its
// application.
constexpr unsigned kDfuRestartSeconds = 20;
constexpr unsigned kAppRestartSeconds = 2;

uint32_t Now() { return juce::Time::getMillisecondCounter(); }
} // namespace

UpdateThread::Echo UpdateThread::Echo::StandardOutput()
{
    return {[] (const std::string& message) { std::cout << "UpdateThread :" << message; },
            [] (const std::string& text) { std::cout << text; }, SleepInhibitor::NoteOnStandardError};
}

UpdateThread::UpdateThread (uint16_t vendor, uint16_t product, juce::TextEditor* view, Echo echoTo)
    : juce::Thread ("Firmware update thread")
    , logView (view)
    , vendorId (vendor)
    , productId (product)
    , echo (std::move (echoTo))
{
    // Deliberate: the worker's two lifetime lines on standard output frame
    // every update's lines there; readers of that output rely on them.
    echo.lifetime ("UpdateThread constructor\n");
}

UpdateThread::~UpdateThread()
{
    echo.lifetime ("UpdateThread destructor\n");
    stopThread (-1);
    // Lines the worker logged since the last delivery still belong in the
    // view, and with it in the support log, even once quitting has begun and
    // no delivery comes any more.
    cancelPendingUpdate();
    if (logView != nullptr && juce::MessageManager::getInstance()->isThisTheMessageThread())
        ShowQueuedLines();
}

void UpdateThread::StartUpdate()
{
    sequenceRunning = true;
    startThread();
}

void UpdateThread::LogMessage (std::string message)
{
    echo.line (message);
    if (!message.empty())
        lineOpen = message.back() != '\n';
    if (logView == nullptr)
        return;
    {
        const std::lock_guard<std::mutex> lock (queueMutex);
        if (withoutView)
        {
            withoutView (message);
            return;
        }
        messageQueue.push_back (message);
    }
    triggerAsyncUpdate();
}

void UpdateThread::LogWithoutView (std::function<void (const std::string& text)> write)
{
    viewGone = true;
    // Under the lock, so that no line the worker logs meanwhile can pass
    // those still queued.
    const std::lock_guard<std::mutex> lock (queueMutex);
    for (const auto& message : messageQueue)
        write (message);
    messageQueue.clear();
    withoutView = std::move (write);
}

// Only the message loop delivers it, on the message thread: nothing in the
// app calls it, nor handleUpdateNowIfNeeded().
void UpdateThread::handleAsyncUpdate() { ShowQueuedLines(); }

void UpdateThread::ShowQueuedLines()
{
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

void UpdateThread::run()
{
    BlockTerminationSignals();
    progress.Begin (Now());
    bool updated = false;
    {
        // Held until the sequence has ended, whichever way it ends; the
        // machine may sleep again while the completion dialog waits.
        const SleepInhibitor awake (echo.note);
        updated = units.size() > 1 ? UpdateEach() : UpdateOne();
    }
    if (updated)
        ending = UpdateEnding::Updated;
    progress.End (updated ? UpdateProgress::Outcome::Succeeded : UpdateProgress::Outcome::Failed);
    sequenceRunning = false;
    // Without a window, or once its display is gone, there is nobody to
    // dismiss a dialog, and a person who asked to quit wants none.
    if (updated && logView != nullptr && completionDialogWanted && !viewGone)
        ShowCompletionDialog();
}

bool UpdateThread::UpdateOne()
{
    LogMessage ("Starting device firmware update\n");
    // Held for the whole sequence: every other updater leaves the unit alone.
    const auto lock = LockPlace();
    if (!MayUpdateWith (lock))
        return false;
    return EnterDfuMode() && FlashInDfuMode() && ReportNewVersion();
}

bool UpdateThread::UpdateEach()
{
    size_t updatedUnits = 0, unitsTried = 0;
    std::optional<UpdateEnding> firstFailure;
    for (const auto& unit : units)
    {
        // A person who asked to quit has the unit under way finished, and no other started.
        if (unitsTried > 0 && !completionDialogWanted)
            break;
        place = unit.place;
        expectedSerial = unit.serial;
        progress.StartUnit (static_cast<unsigned> (unitsTried), Now());
        LogMessage ((lineOpen ? "\n" : "") + UnitHeading (unit, ++unitsTried));
        if (UpdateOne())
            ++updatedUnits;
        else if (!firstFailure)
            firstFailure = ending.load();
    }
    LogMessage ((lineOpen ? "\n" : "") + std::string ("Updated ") + std::to_string (updatedUnits) + " of " +
                std::to_string (units.size()) + " Velmoras.\n");
    if (firstFailure)
        ending = *firstFailure;
    return updatedUnits == units.size();
}

std::string UpdateThread::UnitHeading (const Unit& unit, size_t number) const
{
    return "Velmora " + std::to_string (number) + " of " + std::to_string (units.size()) + ": " +
           SerialName (unit.serial) + " at " + unit.place.Describe() + "\n";
}

std::optional<PlaceLock> UpdateThread::LockPlace()
{
    // A lookup that follows no place takes whichever unit comes first, and
    // there is no place to lock.
    if (!place)
        return std::nullopt;
    auto lock = PlaceLock::TryTake (*place);
    if (lock.GetState() == PlaceLock::State::Held)
    {
        LogMessage ("Another updater is updating the Velmora at " + place->Describe() + ".\n");
        LogMessage (kUpdateFailed);
        Fail (UpdateEnding::Busy);
    }
    else if (lock.GetState() == PlaceLock::State::Unsafe && lockRequired)
    {
        LogMessage ("No lock on the place of the Velmora at " + place->Describe() + " can be had (" + lock.Reason() +
                    "); it is left alone.\n");
        LogMessage (kUpdateFailed);
        Fail (UpdateEnding::NoLock);
    }
    // With no lock to be had, a person at the unit may still update it.
    else if (lock.GetState() == PlaceLock::State::Unsafe)
    {
        echo.note ("updating without a lock on the unit's place: " + lock.Reason());
        if (logView != nullptr)
            LogMessage ("Updating the Velmora at " + place->Describe() + " without a lock on its place (" +
                        lock.Reason() + "): another updater would not see this update.\n");
    }
    return lock;
}

bool UpdateThread::MayUpdateWith (const std::optional<PlaceLock>& lock) const
{
    if (!lock)
        return true;
    const auto state = lock->GetState();
    return state == PlaceLock::State::Taken || (state == PlaceLock::State::Unsafe && !lockRequired);
}

bool UpdateThread::EnterDfuMode()
{
    if (!SendIntoDfuMode())
        return false;
    LogMessage ("Waiting for device to restart and enter DFU mode...\n");
    progress.EnterPhase (UpdateProgress::Phase::WaitingForDfu, Now());
    WaitForRestart (kDfuRestartSeconds);
    return true;
}

FoundDevice UpdateThread::FindDevice() const
{
    return FoundDevice::Find (vendorId, productId, place ? &*place : nullptr);
}

bool UpdateThread::FailIfSwapped (const FoundDevice& device)
{
    // Only with several units on the bus can another one take this one's
    // place; with one, no request is added.
    if (!expectedSerial)
        return false;
    const auto serial = ReadSerialNumber (device->handle, device->descriptor);
    serialReadLast = serial;
    if (serial == expectedSerial)
        return false;
    LogMessage ("The Velmora at " + place->Describe() + " now has " + SerialName (serial) + ", not " +
                SerialName (expectedSerial) + ": another unit took its place.\n");
    LogMessage (kUpdateFailed);
    Fail (UpdateEnding::Swapped);
    return true;
}

bool UpdateThread::Fail (UpdateEnding endsAs)
{
    ending = endsAs;
    return false;
}

bool UpdateThread::SendIntoDfuMode()
{
    auto device = FindDevice();
    if (!device)
    {
        LogMessage ("Could not find/open device\n");
        return Fail (UpdateEnding::NoVelmora);
    }
    // A Velmora can already be in DFU mode, left there by an update that
    // was cut short; its download then starts from wherever that one left it.
    foundInDfuMode = device.RunningMode() == FoundDevice::Mode::Dfu;
    const auto claimed = device.Claim (static_cast<int> (device->dfuInterface));
    if (claimed < 0)
    {
        FailInApplicationMode (device, claimed);
        return Fail (UpdateEnding::ClaimRefused);
    }
    LogMessage ("Detaching device from application mode.\n");
    dfu::ResetIntoDfu (device->handle, device->dfuInterface);
    LogMessage ("Reset into dfu state command sent.\n");
    return true;
}

bool UpdateThread::FlashInDfuMode()
{
    if (!DownloadInDfuMode())
        return false;
    progress.EnterPhase (UpdateProgress::Phase::WaitingForApp, Now());
    WaitForRestart (kAppRestartSeconds);
    return true;
}

bool UpdateThread::DownloadInDfuMode()
{
    auto device = FindDevice();
    if (!device)
    {
        LogMessage ("Could not find/open device\n");
        return Fail (UpdateEnding::NotBackInDfuMode);
    }
    // A device whose ResetIntoDfu went unheeded is still running its old
    // firmware, under the same IDs: nothing must be downloaded to it.
    if (FailIfStillIn (FoundDevice::Mode::Application, device, "The device did not restart in DFU mode.\n",
                       UpdateEnding::NotBackInDfuMode) ||
        FailIfSwapped (device))
        return false;
    LogMessage ("Device discovered. Attempting to claim interface ...\n");
    const auto claimed = device.Claim (dfu::kDfuModeInterface);
    if (claimed != 0)
    {
        FailInDfuMode (claimed);
        return Fail (UpdateEnding::ClaimRefused);
    }
    LogMessage ("Device interface claimed.\n");
    LogMessage ("... Downloading image to device\n");
    progress.EnterPhase (UpdateProgress::Phase::Downloading, Now());
    const auto failure = dfu::DownloadImage (
        device->handle, reinterpret_cast<const uint8_t*> (BinaryData::velmorafirmware_bin),
        static_cast<size_t> (BinaryData::velmorafirmware_binSize), [this] { progress.BlockAcknowledged(); },
        foundInDfuMode ? dfu::Start::Anywhere : dfu::Start::Idle);
    if (failure.empty())
        LogMessage ("... Download complete\n");
    else
    {
        LogMessage (failure + "\n");
        LogMessage (kUpdateFailed);
    }

    // Whatever happened, the device goes back to the firmware it can run.
    dfu::ResetFromDfu (device->handle, device->dfuInterface);
    if (!failure.empty())
        return Fail (UpdateEnding::DownloadFailed);
    LogMessage ("Reset from dfu state command sent.\n");
    LogMessage ("Returning device to application mode.\n");
    return true;
}

bool UpdateThread::ReportNewVersion()
{
    progress.EnterPhase (UpdateProgress::Phase::Verifying, Now());
    auto device = FindDevice();
    if (!device)
    {
        LogMessage ("Could not find/re-open device after firmware update.\n");
        return Fail (UpdateEnding::NotBackInAppMode);
    }
    // Still in DFU mode means the new firmware is not running, whatever the
    // device's descriptor says.
    if (FailIfStillIn (FoundDevice::Mode::Dfu, device, "The device did not return to application mode.\n",
                       UpdateEnding::NotBackInAppMode) ||
        FailIfSwapped (device))
        return false;
    libusb_device_descriptor descriptor{};
    const bool read = libusb_get_device_descriptor (device->device, &descriptor) == 0;
    if (read)
        versionAfter = descriptor.bcdDevice;
    // A descriptor that could not be read shows as v00.00, as it always has.
    LogMessage ("New Firmware Version = v" + VersionText (read ? descriptor.bcdDevice : 0) + "\n");
    // A device that lost the image on the way restarts the firmware it had,
    // however well it answered the download.
    if (!read || descriptor.bcdDevice != kFirmwareImageVersion)
    {
        LogMessage ("The device did not take the new firmware.\n");
        LogMessage (kUpdateFailed);
        return Fail (UpdateEnding::NotBackInAppMode);
    }
    LogMessage ("Device firmware update complete.\n");
    return true;
}

bool UpdateThread::FailIfStillIn (FoundDevice::Mode wrongMode, const FoundDevice& device, const char* line,
                                  UpdateEnding endsAs)
{
    if (device.RunningMode() != wrongMode)
        return false;
    LogMessage (line);
    LogMessage (kUpdateFailed);
    Fail (endsAs);
    return true;
}

void UpdateThread::FailInApplicationMode (const FoundDevice& device, int claimResult)
{
    std::ostringstream line;
    line << "Error claiming interface " << device->dfuInterface << " " << claimResult << "\n";
    LogMessage (line.str());
    LogMessage (kUpdateFailed);
}

void UpdateThread::FailInDfuMode (int claimResult)
{
    LogMessage ("Error claiming interface 0\n");
    LogMessage (ClaimErrorLine (claimResult));
    // Nothing was claimed, so there is nothing to send the device back with.
    LogMessage (kUpdateFailed);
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
