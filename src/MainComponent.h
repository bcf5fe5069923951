#pragma once

#include "BusWatcher.h"
#include "DesktopNotice.h"
#include "LogView.h"
#include "OrvelleDevices.h"
#include "PlaceChurn.h"
#include "ProgressStrip.h"
#include "SupportLog.h"
#include "UpdateEnding.h"
#include "UpdateSequence.h"
#include "UsbSession.h"

#include <functional>
#include <juce_gui_basics/juce_gui_basics.h>
#include <libusb.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class UpdateThread;

// Appends text at the end of the log, wherever the user left the caret or
// selection. Message thread only.
void appendToLog (juce::TextEditor& logView, const juce::String& text);
void appendToLog (juce::TextEditor& logView, const std::string& text);

// The window's content: the read-only log above the one "Update Velmora"
// button. Its construction takes libusb and the Orvelle devices as start-up
// read them (StartupListing), lists the devices and offers the update when a
// Velmora is present. While no update runs it follows the bus: the log says
// which devices came and went, and the button is offered while a Velmora is
// there. When this run's support log cannot be kept, the log says so and
// why in one line: below its first, or, lost during an update, once the
// update has ended. Its destruction lets libusb go once the worker and the
// bus watcher have ended.
class MainComponent final : public juce::Component, public juce::Button::Listener
{
public:
    MainComponent();
    ~MainComponent() override;

    void paint (juce::Graphics&) override;
    void resized() override;
    void buttonClicked (juce::Button*) override;

    // A quit asked for while an update runs: the window stays, live, says it
    // will close, and the app is asked to quit again once the sequence has
    // ended. False when no update runs, and the quit may go ahead now.
    bool QuitWhenUpdateEnds();

    // The window's display is gone: message thread, from where the message
    // loop no longer runs and nothing may be drawn. The support log takes in
    // all the view showed. An update under way runs to its end without the
    // window, its lines still going to the support log in order, with no
    // dialog; then this returns the exit status the command line gives its
    // ending. Nothing when no update runs.
    std::optional<int> FinishUpdateWithoutDisplay();

private:
    void ProbeForVelmora (std::vector<OrvelleDevice> listed);
    void ListOrvelleDevices (std::vector<OrvelleDevice> devices);
    void ShowBusChange (const BusWatcher::Change& change);
    void ShowPlaceChange (const OrvelleDevice& device, bool arrived, PlaceChurn::Clock::time_point now);
    void ShowSettledPlaces();
    void ShowSettled (const PlaceChurn::Settled& settled);
    void ShowAwaitedReads (const BusWatcher::Change& change);
    void FollowChurn();
    void OfferUpdateIfVelmora();
    bool VelmoraToUpdate() const;
    std::vector<UpdateSequence::Unit> ListedUnits() const;
    std::vector<UpdateSequence::Unit> StillListed (std::vector<UpdateSequence::Unit> pressed);
    void StartRun (std::vector<UpdateSequence::Unit> units);
    void AppendOnLineOfItsOwn (const juce::String& line);
    void UpdateEnded (UpdateEnding ending);
    void ShowLogLost (const juce::String& why);
    void ShowLogFull();
    void ShowSupportLogLine (const juce::String& line);
    void ShowWaitingSupportLogLine();

    juce::TextButton updateButton;
    LogView logView;
    SupportLog supportLog{logView}; // before the view shows its first line
    UsbSession usb;                 // start-up's, until everything below that uses libusb has gone
    std::unique_ptr<UpdateThread> updateThread;
    ProgressStrip progressStrip;
    DesktopNotice desktop{*this, progressStrip.Display()};
    LogView::Mark runTextStart = 0; // where the run under way's lines begin in the view
    std::unique_ptr<BusWatcher> busWatcher;
    std::vector<DevicePlace> updating; // the units of the update under way
    bool runUnderWay = false;          // from the press until its end is told
    bool endingShown = false;          // the completion dialog is up
    bool quitWhenUpdateEnds = false;
    juce::String supportLogLine; // what the view says of the support log, waiting for the update under way to end

    // Runs only while a place is passed over for coming and going too often.
    struct ChurnTimer final : juce::Timer
    {
        ChurnTimer() = default;
        std::function<void()> onTime;
        void timerCallback() override { onTime(); }
        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ChurnTimer)
    };
    PlaceChurn placeChurn;
    // Places that have settled with a unit there that was taken without being
    // read: their lines wait for its read.
    std::vector<PlaceChurn::Settled> awaitingRead;
    ChurnTimer churnTimer;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MainComponent)
};
