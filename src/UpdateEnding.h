#pragma once

// How an update, or the command line that asked for one, ended; and the exit
// status each ending gives `VelmoraUpdater --update`. Scripts act on these
// numbers, --help and the manual page list them, and the tests read them
// from here: change one only with care, never reuse one for another meaning.
enum class UpdateEnding
{
    Updated,          // the Velmora runs the version the image carries
    Usage,            // an unknown option or a stray argument: nothing was done
    NoVelmora,        // none found, none with the serial asked for, or it could not be opened
    SeveralVelmoras,  // more than one connected, and no --serial to pick one
    ClaimRefused,     // its firmware-upgrade interface is held by another program or driver
    NotBackInDfuMode, // it did not come back in DFU mode after being sent there
    DownloadFailed,   // the image was not taken; the device was sent back to its firmware
    NotBackInAppMode, // not back in application mode, or back with another version
    Interrupted,      // a termination signal came before the update began
    Busy,             // another updater is updating that unit
    Swapped,          // another unit was found at the place of the one being updated
    UpToDate,         // --station: it already ran the image's version, and was not flashed again
    NotAllUpdated,    // --station: a unit it took was not updated
    NoLock,           // --station: no lock on the unit's place could be had, so it was left alone
    OutputLost,       // what the run wrote could not all be written; the update itself went on as ever
    NoUsb,            // libusb could not be initialised; keep it last
};

// `id` names the ending in --json output and in --station's result lines:
// lower case, words joined by '-', never changed once published.
struct UpdateEndingStatus final
{
    UpdateEnding ending;
    int status;
    const char* id;
    const char* meaning;
};

inline constexpr UpdateEndingStatus kUpdateEndings[] = {
    {UpdateEnding::Updated, 0, "updated", "updated: the Velmora runs the version the image carries"},
    {UpdateEnding::NoUsb, 1, "no-usb", "USB could not be used at all (libusb failed to initialise)"},
    {UpdateEnding::Usage, 2, "usage", "usage error: an unknown option or a stray argument; nothing was done"},
    {UpdateEnding::NoVelmora, 3, "no-velmora",
     "no Velmora found (or none with that serial), or it could not be opened"},
    {UpdateEnding::SeveralVelmoras, 4, "several-velmoras", "more than one Velmora connected: pick one with --serial"},
    {UpdateEnding::ClaimRefused, 5, "claim-refused", "the Velmora's interface is held by another program or driver"},
    {UpdateEnding::NotBackInDfuMode, 6, "not-back-in-dfu-mode", "the Velmora did not come back in DFU mode"},
    {UpdateEnding::DownloadFailed, 7, "download-failed",
     "the download failed; the Velmora was sent back to its firmware"},
    {UpdateEnding::NotBackInAppMode, 8, "not-back-in-app-mode",
     "the Velmora did not come back in application mode, or not with the image's version"},
    {UpdateEnding::Interrupted, 9, "interrupted", "interrupted by a signal before the update began; nothing was sent"},
    {UpdateEnding::Busy, 10, "busy", "another updater is updating that Velmora; nothing was sent to it"},
    {UpdateEnding::Swapped, 11, "swapped", "another Velmora was found where the one being updated was plugged in"},
    {UpdateEnding::UpToDate, 12, "up-to-date",
     "--station: the Velmora already ran the image's version and was not flashed again (--force flashes it)"},
    {UpdateEnding::NotAllUpdated, 13, "not-all-updated", "--station: not every Velmora it took was updated"},
    {UpdateEnding::NoLock, 14, "no-lock",
     "--station: no lock on the Velmora's place could be had (not for another updater); it was left alone"},
    {UpdateEnding::OutputLost, 15, "output-lost",
     "the run's output could not all be written (standard output or standard error is closed or full)"},
};

namespace update_ending_detail
{
constexpr bool EveryEndingHasOneRowAndItsOwnStatus()
{
    constexpr auto count = sizeof (kUpdateEndings) / sizeof (kUpdateEndings[0]);
    for (unsigned e = 0; e < count; ++e)
    {
        int rows = 0;
        for (const auto& entry : kUpdateEndings)
            rows += static_cast<unsigned> (entry.ending) == e;
        for (const auto& other : kUpdateEndings)
            if (&other != &kUpdateEndings[e] && other.status == kUpdateEndings[e].status)
                return false;
        if (rows != 1)
            return false;
    }
    return static_cast<unsigned> (UpdateEnding::NoUsb) + 1 == count;
}
static_assert (EveryEndingHasOneRowAndItsOwnStatus(),
               "each ending needs one row of the table, with a status of its own");
} // namespace update_ending_detail

constexpr const UpdateEndingStatus& EndingStatus (UpdateEnding ending)
{
    for (const auto& entry : kUpdateEndings)
        if (entry.ending == ending)
            return entry;
    return kUpdateEndings[static_cast<unsigned> (ending)]; // not reached: every ending has its row
}
