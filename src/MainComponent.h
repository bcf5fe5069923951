#pragma once

#include "ProgressStrip.h"
#include "SupportLog.h"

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
// button. Its construction brings libusb up, lists the Orvelle devices and
// offers the update when a Velmora is present; its destruction waits for a
// running update and only then lets libusb go.
class MainComponent final : public juce::Component, public juce::Button::Listener
{
public:
    MainComponent();
    ~MainComponent() override;

    void paint (juce::Graphics&) override;
    void resized() override;
    void buttonClicked (juce::Button*) override;

    void ListOrvelleDevices();

    // The listing as the log shows it: its heading, a line for each Orvelle
    // device that can be opened, and a blank line. libusb must be up.
    static std::vector<std::string> OrvelleListing();

    // A device's serial number as its listing line shows it; none when it has
    // no serial string or the read fails.
    static std::optional<std::string> ReadSerialNumber (libusb_device_handle* handle,
                                                        const libusb_device_descriptor& descriptor);

    // One line of the device listing. A null string pointer leaves its item out.
    static std::string FormatDeviceLine (const libusb_device_descriptor& descriptor, const char* product,
                                         const char* manufacturer, const char* serialNumber);

private:
    void ProbeForVelmora();

    juce::TextButton updateButton;
    juce::TextEditor logView;
    SupportLog supportLog{logView}; // before the view shows its first line
    std::unique_ptr<UpdateThread> updateThread;
    ProgressStrip progressStrip;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MainComponent)
};
