#include "MainComponent.h"

#include "BinaryData.h"
#include "BusWatcher.h"
#include "DeviceIds.h"
#include "DfuDownload.h"
#include "InstallGuide.h"
#include "StartupListing.h"
#include "UpdateThread.h"

#include <algorithm>
#include <chrono>

namespace
{
constexpr int kWidth = 800;
constexpr int kHeight = 600;
constexpr int kButtonStripHeight = 40;

// What the log puts before a device's listing line when it comes or goes.
const std::string kArrived = "Connected: ";
const std::string kLeft = "Disconnected: ";

// What the log says when this run's support log cannot be kept, before its
// folder or file and the reason.
const juce::String kLogLost = "This run's log cannot be saved: ";
// What the log says when this run's support log has reached its limit, before its file.
const juce::String kLogFull = "This run's log has reached its limit of " + juce::String (SupportLog::kFileLimitMiB) +
                              " MiB, and saves no more lines: ";

bool OpenableVelmora (const OrvelleDevice& device) { return device.IsVelmora() && device.Opened(); }

// A Velmora this user may not open is there all the same: the usual cause
// on a new machine is the missing udev rule, and the log says so, naming the
// guide the person has: the installed one, or the source tree's.
std::string PermissionHint (const OrvelleDevice& device)
{
    if (!device.IsVelmora() || device.openResult != LIBUSB_ERROR_ACCESS)
        return {};
    const auto guide = InstallGuide::Installed();
    return "The Velmora at " + device.place.Describe() +
           " is connected, but this user may not open it: install the package's udev rule, then unplug the "
           "Velmora and plug it in again (see " +
           (guide ? guide->string() : "docs/INSTALL.md") + ").\n";
}

// The line a device that came or went is given, one change at a time. Only
// what the listing could name is named again when it goes.
std::string ChangeLine (const OrvelleDevice& device, bool arrived)
{
    const bool named = device.Opened() || device.busy;
    if (arrived)
        return named ? kArrived + device.Line() + device.LockLine() + device.DfuModeLine() : PermissionHint (device);
    return named ? kLeft + device.Line() : std::string();
}
} // namespace

void appendToLog (juce::TextEditor& logView, const juce::String& text)
{
    // Nothing to add leaves the person's caret and selection where they were.
    if (text.isEmpty())
        return;
    logView.moveCaretToEnd();
    logView.insertTextAtCaret (text);
}

void appendToLog (juce::TextEditor& logView, const std::string& text)
{
    appendToLog (logView, juce::String::fromUTF8 (text.data(), static_cast<int> (text.size())));
}

MainComponent::MainComponent()
    : progressStrip (updateButton, dfu::RequestCount (static_cast<size_t> (BinaryData::velmorafirmware_binSize)))
{
    setSize (kWidth, kHeight);
    churnTimer.onTime = [this] { ShowSettledPlaces(); };

    updateButton.setButtonText ("Update Velmora");
    updateButton.addListener (this);
    updateButton.setEnabled (false);

    addAndMakeVisible (logView);
    addAndMakeVisible (updateButton);

    logView.insertTextAtCaret ("Orvelle Velmora firmware updater started\n");
    // A file that could not be made is told here, right below the first line;
    // one lost later in the run, when that happens.
    supportLog.ReportLossTo ([this] (const juce::String& why) { ShowLogLost (why); });
    supportLog.ReportFullTo ([this] { ShowLogFull(); });
    auto bus = StartupListing::Take();
    usb = std::move (bus.usb);
    if (!usb.Up())
    {
        logView.insertTextAtCaret ("Failed to initialise libusb.\n");
        return;
    }
    ProbeForVelmora (std::move (bus.devices));
}

MainComponent::~MainComponent()
{
    updateButton.removeListener (this);
    progressStrip.Stop();
    // The worker is libusb's last user but for the watcher, which goes
    // after it: the worker's transfers may be handling the watcher's events.
    // libusb itself goes after both, with `usb`.
    updateThread = nullptr;
    busWatcher = nullptr;
}

void MainComponent::ProbeForVelmora (std::vector<OrvelleDevice> listed)
{
    // What the listing shows is known, not an arrival. The watcher listens
    // from here on, and its first reconcile, below, reads the bus afresh:
    // whatever came or went since the listing was read is shown then.
    busWatcher = std::make_unique<BusWatcher> ([this] (const BusWatcher::Change& change) { ShowBusChange (change); });
    ListOrvelleDevices (std::move (listed));
    if (!VelmoraToUpdate())
        logView.insertTextAtCaret ("Could not find/open Velmora device\n");
    for (const auto& device : busWatcher->Known())
        appendToLog (logView, PermissionHint (device));
    OfferUpdateIfVelmora();
    busWatcher->Reconcile();
}

void MainComponent::ListOrvelleDevices (std::vector<OrvelleDevice> devices)
{
    for (const auto& line : OrvelleListing (devices, BusyUnits::Shown, DfuModeLines::Shown))
        appendToLog (logView, line);
    busWatcher->Know (std::move (devices));
}

void MainComponent::ShowBusChange (const BusWatcher::Change& change)
{
    ShowAwaitedReads (change);
    const auto now = PlaceChurn::Clock::now();
    for (const auto& device : change.left)
        ShowPlaceChange (device, false, now);
    for (const auto& device : change.arrived)
        ShowPlaceChange (device, true, now);
    FollowChurn();
    busWatcher->PassOver (placeChurn.PassedOver());
    // The button follows the bus whatever the log says of it.
    OfferUpdateIfVelmora();
}

void MainComponent::ShowPlaceChange (const OrvelleDevice& device, bool arrived, PlaceChurn::Clock::time_point now)
{
    switch (placeChurn.Take (device, arrived, now))
    {
        case PlaceChurn::Say::Usual: appendToLog (logView, ChangeLine (device, arrived)); break;
        case PlaceChurn::Say::Flapping: appendToLog (logView, PlaceChurn::FlappingLine (device)); break;
        case PlaceChurn::Say::Nothing: break;
    }
}

// A place passed over for coming and going too often is told of once it has
// been quiet long enough: how often it came and went, and where it stands.
// The timer runs only while such a place is left, until the next is due.
void MainComponent::ShowSettledPlaces()
{
    // During an update the log is left to the update: the count waits for its end.
    churnTimer.stopTimer();
    if (runUnderWay)
        return;
    const auto now = PlaceChurn::Clock::now();
    for (const auto& settled : placeChurn.Settle (now))
    {
        // A unit the watcher took without opening it is read first: the line
        // names it as it is.
        if (settled.present && busWatcher->Unread (settled.device.place))
            awaitingRead.push_back (settled);
        else
            ShowSettled (settled);
    }
    busWatcher->PassOver (placeChurn.PassedOver());
    if (const auto next = placeChurn.NextSettle())
    {
        const auto due = std::chrono::ceil<std::chrono::milliseconds> (*next - now).count();
        churnTimer.startTimer (static_cast<int> (std::max<decltype (due)> (due, 1)));
    }
}

void MainComponent::ShowSettled (const PlaceChurn::Settled& settled)
{
    appendToLog (logView, PlaceChurn::SettledLine (settled) + ChangeLine (settled.device, settled.present));
}

// A settled place's lines, once its unit has been read; or as it was known,
// should the place change again before the read.
void MainComponent::ShowAwaitedReads (const BusWatcher::Change& change)
{
    for (auto settled = awaitingRead.begin(); settled != awaitingRead.end();)
    {
        const auto& place = settled->device.place;
        if (const auto* read = AtPlace (change.refreshed, place))
            settled->device = *read;
        else if (AtPlace (change.left, place) == nullptr && AtPlace (change.arrived, place) == nullptr)
        {
            ++settled;
            continue;
        }
        ShowSettled (*settled);
        settled = awaitingRead.erase (settled);
    }
}

// A change can only put the next place's quiet further off, or start one:
// a timer already running fires no later than needed, finds nothing due and
// waits again, so that a place changing 25 times a second does not start
// the timer as often.
void MainComponent::FollowChurn()
{
    if (!churnTimer.isTimerRunning())
        ShowSettledPlaces();
}

bool MainComponent::VelmoraToUpdate() const
{
    const auto& known = busWatcher->Known();
    return std::any_of (known.begin(), known.end(), OpenableVelmora);
}

void MainComponent::OfferUpdateIfVelmora()
{
    const bool present = VelmoraToUpdate();
    // Each update looks the device up afresh; nothing stays open meanwhile.
    if (present && updateThread == nullptr)
        updateThread = std::make_unique<UpdateThread> (kOrvelleVendorId, kVelmoraProductId, &logView);
    updateButton.setEnabled (present);
}

bool MainComponent::QuitWhenUpdateEnds()
{
    // The run's end is told on this thread: until then it is under way.
    if (!runUnderWay)
        return false;
    updateThread->FinishUnitUnderWayOnly();
    if (!quitWhenUpdateEnds)
    {
        quitWhenUpdateEnds = true;
        progressStrip.ShowClosing();
    }
    return true;
}

std::optional<int> MainComponent::FinishUpdateWithoutDisplay()
{
    // The process ends without this window's destructors, which would
    // otherwise have the file take in the view's last lines.
    supportLog.StopFollowingView();
    // A run whose end has not been told yet, or whose completion dialog is
    // up, is still this window's to finish.
    if (!runUnderWay && !endingShown)
        return std::nullopt;
    updateThread->LogWithoutView ([this] (const std::string& text) { supportLog.Append (text); });
    // The sequence takes no stop: this waits for its end.
    updateThread->stopThread (-1);
    const auto ending = updateThread->Ending();
    // Its last line on standard output, as after any quit during an update.
    updateThread = nullptr;
    return EndingStatus (ending).status;
}

void MainComponent::ShowLogLost (const juce::String& why) { ShowSupportLogLine (kLogLost + why + "\n"); }

void MainComponent::ShowLogFull() { ShowSupportLogLine (kLogFull + supportLog.File().getFullPathName() + "\n"); }

void MainComponent::ShowSupportLogLine (const juce::String& line)
{
    supportLogLine = line;
    // During an update the log is left to the update, as for the bus's comings and goings.
    if (!runUnderWay)
        ShowWaitingSupportLogLine();
}

void MainComponent::ShowWaitingSupportLogLine()
{
    if (supportLogLine.isEmpty())
        return;
    AppendOnLineOfItsOwn (supportLogLine);
    supportLogLine.clear();
}

void MainComponent::AppendOnLineOfItsOwn (const juce::String& line)
{
    // A failed update leaves its last line open.
    const bool lineOpen = !logView.isEmpty() && !logView.getText().endsWithChar ('\n');
    appendToLog (logView, (lineOpen ? "\n" : "") + line);
}

void MainComponent::UpdateEnded (UpdateEnding ending)
{
    runUnderWay = false;
    // Behind the update's last lines, which are in the view by now.
    ShowWaitingSupportLogLine();
    if (quitWhenUpdateEnds)
    {
        juce::JUCEApplicationBase::getInstance()->systemRequestedQuit();
        return;
    }
    // What came and went meanwhile, but for the units that were updated.
    busWatcher->Resume (updating);
    updating.clear();
    OfferUpdateIfVelmora();
    // The run's own lines first: the settled places' come after them.
    desktop.RunEnded (ending, logView.TextSince (runTextStart).toStdString());
    ShowSettledPlaces();
    if (ending != UpdateEnding::Updated)
        return;
    // Modal: the bus is followed and a quit is taken while it waits.
    endingShown = true;
    juce::AlertWindow::showMessageBox (juce::MessageBoxIconType::InfoIcon, EndNotification::kTitle,
                                       EndNotification::kCompleted, "OK");
    endingShown = false;
}

void MainComponent::paint (juce::Graphics& g)
{
    g.fillAll (getLookAndFeel().findColour (juce::ResizableWindow::backgroundColourId));
}

void MainComponent::resized()
{
    const auto width = getWidth();
    const auto height = getHeight();
    const auto strip = std::min (kButtonStripHeight, height);
    updateButton.setBounds (0, height - strip, width, strip);
    logView.setBounds (0, 0, width, height - strip);
}

void MainComponent::buttonClicked (juce::Button* button)
{
    // Without a Velmora there is no worker, and the button stays disabled.
    if (button != &updateButton || updateThread == nullptr)
        return;

    if (runUnderWay || updateThread->isThreadRunning())
    {
        appendToLog (logView, juce::String ("Update already in progress\n"));
        return;
    }

    // The press covers the Velmoras listed as it is pressed, and no other:
    // one that leaves while the warning is up is not updated, and nothing
    // that arrives meanwhile takes its turn. Units that arrive wait for the
    // next press.
    auto pressed = ListedUnits();
    if (pressed.empty())
        return;
    juce::AlertWindow::showMessageBox (
        juce::MessageBoxIconType::WarningIcon, "Firmware Update",
        "About to start firmware update, do not disconnect usb devices until firmware update is complete", "Begin");
    // Closing the app while the warning was up ends the dialog too; the
    // person meant to quit, not to start flashing the device.
    if (juce::MessageManager::getInstance()->hasStopMessageBeenSent())
        return;
    // Where the dialog stood, the window must not keep showing it.
    getTopLevelComponent()->repaint();
    // Each unit is followed by its place through both of its restarts; the
    // watcher stays quiet meanwhile and never opens them. Pause keeps this
    // thread a moment at most: a read of a slow device that it leaves running
    // finishes behind it, and the worker waits for it before sending
    // anything, should it be one of these units.
    busWatcher->Pause();
    auto units = StillListed (std::move (pressed));
    if (units.empty())
    {
        busWatcher->Resume ({});
        OfferUpdateIfVelmora();
        return;
    }
    StartRun (std::move (units));
}

std::vector<UpdateSequence::Unit> MainComponent::ListedUnits() const
{
    std::vector<UpdateSequence::Unit> units;
    for (const auto& device : busWatcher->Known())
        if (OpenableVelmora (device))
            units.push_back ({device.place, device.serial});
    return units;
}

// Of the units a press covered, those the log still lists once its warning
// has been dismissed. Whatever the sequence then finds at a unit's place must
// carry the unit's serial, or it is left alone too.
std::vector<UpdateSequence::Unit> MainComponent::StillListed (std::vector<UpdateSequence::Unit> pressed)
{
    const auto listed = ListedUnits();
    std::vector<UpdateSequence::Unit> still;
    for (auto& unit : pressed)
    {
        if (std::find (listed.begin(), listed.end(), unit) != listed.end())
            still.push_back (std::move (unit));
        else
            AppendOnLineOfItsOwn ("The Velmora with " + SerialName (unit.serial) + " at " + unit.place.Describe() +
                                  " left before the update began: nothing was sent to it.\n");
    }
    return still;
}

void MainComponent::StartRun (std::vector<UpdateSequence::Unit> units)
{
    updating.clear();
    for (const auto& unit : units)
        updating.push_back (unit.place);
    updateThread->FollowUnits (std::move (units),
                               [watcher = busWatcher.get(), places = updating] { watcher->AwaitReadsAt (places); });
    progressStrip.Start (updateThread->Progress(), static_cast<unsigned> (updating.size()));
    runUnderWay = true;
    runTextStart = logView.End();
    desktop.RunStarted();
    updateThread->StartUpdate ([this] (UpdateEnding ending) { UpdateEnded (ending); });
}
