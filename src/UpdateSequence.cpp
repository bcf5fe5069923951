#include "UpdateSequence.h"

#include "BinaryData.h"
#include "DfuDownload.h"
#include "DfuRequests.h"
#include "FirmwareImageVersion.h"
#include "OrvelleDevices.h"

#include <juce_core/juce_core.h>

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

// The clock UpdateProgress's readers use.
uint32_t Now() { return juce::Time::getMillisecondCounter(); }
} // namespace

UpdateSequence::UpdateSequence (Settings s, Report r, UpdateProgress& p)
    : settings (std::move (s))
    , report (std::move (r))
    , progress (p)
{
}

UpdateEnding UpdateSequence::Run (const Unit& next)
{
    unit = next;
    foundInDfuMode = false;
    ending = UpdateEnding::NoVelmora;
    versionAfter.reset();
    serialReadLast.reset();
    Say ("Starting device firmware update\n");
    {
        // Held for the whole sequence: every other updater leaves the unit alone.
        const auto lock = LockPlace();
        const auto state = lock.GetState();
        const bool mayUpdate = state == PlaceLock::State::Taken ||
                               (state == PlaceLock::State::Unsafe && settings.unlocked != Unlocked::LeaveAlone);
        if (mayUpdate && RunPhases())
            ending = UpdateEnding::Updated;
    }
    return ending;
}

bool UpdateSequence::RunPhases() { return EnterDfuMode() && FlashInDfuMode() && ReportNewVersion(); }

PlaceLock UpdateSequence::LockPlace()
{
    const auto& place = unit.place;
    auto lock = PlaceLock::TryTake (place);
    if (lock.GetState() == PlaceLock::State::Held)
    {
        Say ("Another updater is updating the Velmora at " + place.Describe() + ".\n");
        Say (kUpdateFailed);
        Fail (UpdateEnding::Busy);
        if (const auto holder = PlaceLock::Probe (place).holder)
            report.note ("the Velmora at " + place.Describe() + " is held by " + holder->Describe());
    }
    else if (lock.GetState() == PlaceLock::State::Unsafe && settings.unlocked == Unlocked::LeaveAlone)
    {
        Say ("No lock on the place of the Velmora at " + place.Describe() + " can be had (" + lock.Reason() +
             "); it is left alone.\n");
        Say (kUpdateFailed);
        Fail (UpdateEnding::NoLock);
    }
    // With no lock to be had, a person at the unit may still update it.
    else if (lock.GetState() == PlaceLock::State::Unsafe)
    {
        report.note ("updating without a lock on the unit's place: " + lock.Reason());
        if (settings.unlocked == Unlocked::GoOnAndLog)
            Say ("Updating the Velmora at " + place.Describe() + " without a lock on its place (" + lock.Reason() +
                 "): another updater would not see this update.\n");
    }
    return lock;
}

bool UpdateSequence::EnterDfuMode()
{
    if (!SendIntoDfuMode())
        return false;
    Say ("Waiting for device to restart and enter DFU mode...\n");
    progress.EnterPhase (UpdateProgress::Phase::WaitingForDfu, Now());
    settings.waitForRestart (kDfuRestartSeconds);
    return true;
}

FoundDevice UpdateSequence::FindDevice() const
{
    return FoundDevice::Find (settings.vendorId, settings.productId, unit.place);
}

// Any unit may be plugged in where this one was while nobody looked (while
// a warning was up, while the unit restarted): each lookup reads the serial
// of the device at the place before anything is sent to it.
bool UpdateSequence::FailIfSwapped (const FoundDevice& device)
{
    const auto serial = ReadSerialNumber (device->handle, device->descriptor);
    serialReadLast = serial;
    if (serial == unit.serial)
        return false;
    Say ("The Velmora at " + unit.place.Describe() + " now has " + SerialName (serial) + ", not " +
         SerialName (unit.serial) + ": another unit took its place.\n");
    Say (kUpdateFailed);
    Fail (UpdateEnding::Swapped);
    return true;
}

bool UpdateSequence::Fail (UpdateEnding endsAs)
{
    ending = endsAs;
    return false;
}

bool UpdateSequence::SendIntoDfuMode()
{
    auto device = FindDevice();
    if (!device)
    {
        Say ("Could not find/open device\n");
        return Fail (UpdateEnding::NoVelmora);
    }
    if (FailIfSwapped (device))
        return false;
    // A Velmora can already be in DFU mode, left there by an update that
    // was cut short; its download then starts from wherever that one left it.
    foundInDfuMode = device.RunningMode() == FoundDevice::Mode::Dfu;
    const auto claimed = device.Claim (static_cast<int> (device->dfuInterface));
    if (claimed < 0)
    {
        FailInApplicationMode (device, claimed);
        return Fail (UpdateEnding::ClaimRefused);
    }
    Say ("Detaching device from application mode.\n");
    dfu::ResetIntoDfu (device->handle, device->dfuInterface);
    Say ("Reset into dfu state command sent.\n");
    return true;
}

bool UpdateSequence::FlashInDfuMode()
{
    if (!DownloadInDfuMode())
        return false;
    progress.EnterPhase (UpdateProgress::Phase::WaitingForApp, Now());
    settings.waitForRestart (kAppRestartSeconds);
    return true;
}

bool UpdateSequence::DownloadInDfuMode()
{
    auto device = FindDevice();
    if (!device)
    {
        Say ("Could not find/open device\n");
        return Fail (UpdateEnding::NotBackInDfuMode);
    }
    // A device whose ResetIntoDfu went unheeded is still running its old
    // firmware, under the same IDs: nothing must be downloaded to it.
    if (FailIfStillIn (FoundDevice::Mode::Application, device, "The device did not restart in DFU mode.\n",
                       UpdateEnding::NotBackInDfuMode) ||
        FailIfSwapped (device))
        return false;
    Say ("Device discovered. Attempting to claim interface ...\n");
    const auto claimed = device.Claim (dfu::kDfuModeInterface);
    if (claimed != 0)
    {
        FailInDfuMode (claimed);
        return Fail (UpdateEnding::ClaimRefused);
    }
    Say ("Device interface claimed.\n");
    Say ("... Downloading image to device\n");
    progress.EnterPhase (UpdateProgress::Phase::Downloading, Now());
    const auto failure = dfu::DownloadImage (
        device->handle, reinterpret_cast<const uint8_t*> (BinaryData::velmorafirmware_bin),
        static_cast<size_t> (BinaryData::velmorafirmware_binSize), [this] { progress.BlockAcknowledged(); },
        foundInDfuMode ? dfu::Start::Anywhere : dfu::Start::Idle);
    if (failure.empty())
        Say ("... Download complete\n");
    else
    {
        Say (failure + "\n");
        Say (kUpdateFailed);
    }

    // Whatever happened, the device goes back to the firmware it can run.
    dfu::ResetFromDfu (device->handle, device->dfuInterface);
    if (!failure.empty())
        return Fail (UpdateEnding::DownloadFailed);
    Say ("Reset from dfu state command sent.\n");
    Say ("Returning device to application mode.\n");
    return true;
}

bool UpdateSequence::ReportNewVersion()
{
    progress.EnterPhase (UpdateProgress::Phase::Verifying, Now());
    auto device = FindDevice();
    if (!device)
    {
        Say ("Could not find/re-open device after firmware update.\n");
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
    Say ("New Firmware Version = v" + VersionText (read ? descriptor.bcdDevice : 0) + "\n");
    // A device that lost the image on the way restarts the firmware it had,
    // however well it answered the download.
    if (!read || descriptor.bcdDevice != kFirmwareImageVersion)
    {
        Say ("The device did not take the new firmware.\n");
        Say (kUpdateFailed);
        return Fail (UpdateEnding::NotBackInAppMode);
    }
    Say ("Device firmware update complete.\n");
    return true;
}

bool UpdateSequence::FailIfStillIn (FoundDevice::Mode wrongMode, const FoundDevice& device, const char* line,
                                    UpdateEnding endsAs)
{
    if (device.RunningMode() != wrongMode)
        return false;
    Say (line);
    Say (kUpdateFailed);
    Fail (endsAs);
    return true;
}

void UpdateSequence::FailInApplicationMode (const FoundDevice& device, int claimResult)
{
    std::ostringstream line;
    line << "Error claiming interface " << device->dfuInterface << " " << claimResult << "\n";
    Say (line.str());
    Say (kUpdateFailed);
}

void UpdateSequence::FailInDfuMode (int claimResult)
{
    Say ("Error claiming interface 0\n");
    Say (ClaimErrorLine (claimResult));
    // Nothing was claimed, so there is nothing to send the device back with.
    Say (kUpdateFailed);
}
