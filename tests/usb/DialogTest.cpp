// The update as a person clicks through it, read from the dialogs themselves
// rather than from pictures of them: the app's own MainComponent on a
// simulated bus, its button pressed, each dialog read and dismissed from the
// message loop that the dialog's modal loop runs. The dialogs are windows of
// their own, so this runs on a private X server.
#include "MainComponent.h"
#include "SimulatedUpdate.h"
#include "TestSupport.h"
#include "UpdateLines.h"

#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <vector>

using velmora::sim::Bus;
using velmora::sim::VelmoraOptions;

namespace
{
// What a dialog said, as JUCE holds it.
struct DialogSeen
{
    juce::String title;
    juce::String description; // what assistive technology reads: the title, ". ", the message
    juce::MessageBoxIconType icon = juce::MessageBoxIconType::NoIcon;
    juce::StringArray buttons;
};

// Reads every alert window that becomes modal, then presses its first button.
class DialogReader final : private juce::Timer
{
public:
    DialogReader() { startTimer (kPollMs); }
    ~DialogReader() override { stopTimer(); }

    std::vector<DialogSeen> seen;

private:
    static constexpr int kPollMs = 20;

    void timerCallback() override
    {
        auto* alert = dynamic_cast<juce::AlertWindow*> (juce::Component::getCurrentlyModalComponent());
        // A dialog already pressed stays modal until its press is delivered.
        if (alert == nullptr || alert == pressed.getComponent())
            return;
        DialogSeen dialog{alert->getName(), alert->getDescription(), alert->getAlertType(), {}};
        juce::TextButton* first = nullptr;
        for (auto* child : alert->getChildren())
            if (auto* button = dynamic_cast<juce::TextButton*> (child))
            {
                dialog.buttons.add (button->getButtonText());
                first = first == nullptr ? button : first;
            }
        seen.push_back (dialog);
        pressed = alert;
        if (first != nullptr)
            first->triggerClick();
    }

    juce::Component::SafePointer<juce::AlertWindow> pressed;
};

const juce::String kTitle = "Firmware Update";
const juce::String kWarning =
    "About to start firmware update, do not disconnect usb devices until firmware update is complete";
const juce::String kCompleted = "Firmware update completed";
const std::string kRefusal = "Update already in progress\n";

// Long enough (a few seconds) for a press to land while the download runs.
constexpr uint32_t kSlowBlockMs = 5;
constexpr int kWholeUpdateMs = 60000;

class DialogTest : public OnSimulatedBus<>
{
};

// The newest support log's text, each line's time stamp taken off: what the
// log view showed, if the file holds it line for line.
juce::File NewestSupportLog()
{
    auto runs = juce::File (juce::SystemStats::getEnvironmentVariable ("XDG_STATE_HOME", {}))
                    .getChildFile ("velmora-updater")
                    .findChildFiles (juce::File::findFiles, false, "*.log");
    runs.sort();
    return runs.isEmpty() ? juce::File() : runs.getLast();
}

std::string SupportLogShown()
{
    const auto newest = NewestSupportLog();
    if (!newest.existsAsFile())
        return "(no support log)";
    const auto text = newest.loadFileAsString().toStdString();
    constexpr int kHeaderLines = 3;
    std::string shown;
    size_t start = 0;
    for (int line = 0; start < text.size(); ++line)
    {
        const auto end = text.find ('\n', start);
        const auto next = end == std::string::npos ? text.size() : end + 1;
        const auto stamp = text.find (' ', start);
        if (line >= kHeaderLines)
            shown += stamp < next ? text.substr (stamp + 1, next - stamp - 1) : "(no time stamp)";
        start = next;
    }
    return shown;
}
} // namespace

TEST_F (DialogTest, WarningRefusalAndCompletionSayExactlyWhatTheyShould)
{
    SharedCoutCapture out;
    std::vector<DialogSeen> seen;
    std::string shown;
    {
        Bus bus;
        VelmoraOptions options;
        options.timing.pollTimeoutMs = kSlowBlockMs;
        bus.AddVelmora (options);
        bus.EnableFastSleep();
        MainComponent component;
        auto* log = FindLog (component);
        auto* button = FindButton (component);
        ASSERT_TRUE (button->isEnabled());
        const auto showing = [log] (const std::string& text)
        { return log->getText().toStdString().find (text) != std::string::npos; };

        DialogReader reader;
        button->triggerClick();
        ASSERT_TRUE (PumpUntil ([&] { return showing ("... Downloading image to device\n"); }, kWholeUpdateMs));
        EXPECT_EQ (reader.seen.size(), 1u) << "the warning, and nothing else, came before the update";

        button->triggerClick();
        ASSERT_TRUE (PumpUntil ([&] { return showing (kRefusal); }));
        ASSERT_TRUE (PumpUntil ([&] { return reader.seen.size() == 2; }, kWholeUpdateMs)) << "no completion dialog";
        seen = reader.seen;
        shown = log->getText().toStdString();
    }

    ASSERT_EQ (seen.size(), 2u);
    const auto& warning = seen[0];
    EXPECT_EQ (warning.title, kTitle);
    EXPECT_EQ (warning.description, kTitle + ". " + kWarning);
    EXPECT_EQ (warning.icon, juce::MessageBoxIconType::WarningIcon);
    EXPECT_EQ (warning.buttons.joinIntoString ("|"), "Begin");
    const auto& completion = seen[1];
    EXPECT_EQ (completion.title, kTitle);
    EXPECT_EQ (completion.description, kTitle + ". " + kCompleted);
    EXPECT_EQ (completion.icon, juce::MessageBoxIconType::InfoIcon);
    EXPECT_EQ (completion.buttons.joinIntoString ("|"), "OK");

    // The refusal lands between the download's start and its end, in the log
    // view only.
    const Lines after = {"... Download complete\n", "Reset from dfu state command sent.\n",
                         "Returning device to application mode.\n", "New Firmware Version = v01.02\n", kCompletedLine};
    EXPECT_EQ (shown, "Orvelle Velmora firmware updater started\n"
                      "Detected Orvelle devices:\n"
                      "Device Product :\"Velmora\", Manufacturer :\"Orvelle\", Serial \"VLM-000123\", "
                      "vId = 0x3a7d pId = 0x0003 Firmware Version = v01.00\n"
                      "\n" +
                          Joined (kClaimedLines) + kRefusal + Joined (after));
    EXPECT_EQ (out.Text(), Echoed (Concat (kClaimedLines, after)));
    EXPECT_EQ (SupportLogShown(), shown) << "the support log differs from what the log view showed";
}

TEST_F (DialogTest, FailedUpdateEndsTheSupportLogAsTheLogViewEnds)
{
    SharedCoutCapture out;
    std::string shown;
    {
        Bus bus;
        VelmoraOptions options;
        options.faults.losesImage = true;
        bus.AddVelmora (options);
        bus.EnableFastSleep();
        MainComponent component;
        auto* log = FindLog (component);
        DialogReader reader;
        FindButton (component)->triggerClick();
        // The failure line has no line feed: the file's last line ends where the view's does.
        ASSERT_TRUE (PumpUntil ([log] { return log->getText().endsWith ("Firmware update failed."); }, kWholeUpdateMs));
        EXPECT_EQ (reader.seen.size(), 1u) << "only the warning: a failed update has no completion dialog";
        shown = log->getText().toStdString();
    }
    EXPECT_NE (shown.find ("The device did not take the new firmware.\n"), std::string::npos) << shown;
    EXPECT_EQ (SupportLogShown(), shown) << "the support log differs from what the log view showed";
}

TEST_F (DialogTest, ALogLostMidUpdateIsToldOnceTheUpdateHasEnded)
{
    SharedCoutCapture out;
    StreamCapture errors (std::cerr);
    std::string shown;
    juce::String file;
    {
        Bus bus;
        VelmoraOptions options;
        options.faults.losesImage = true;
        options.timing.pollTimeoutMs = kSlowBlockMs;
        bus.AddVelmora (options);
        bus.EnableFastSleep();
        MainComponent component;
        auto* log = FindLog (component);
        DialogReader reader;
        FindButton (component)->triggerClick();
        ASSERT_TRUE (PumpUntil ([log] { return log->getText().contains ("... Downloading image to device\n"); },
                                kWholeUpdateMs));
        PumpMessages();
        file = NewestSupportLog().getFullPathName();
        {
            // The disk fills: the update's next line is the first the file cannot take.
            const FileSizeLimit full (static_cast<rlim_t> (NewestSupportLog().getSize()));
            ASSERT_TRUE (
                PumpUntil ([log] { return log->getText().contains ("... Download complete\n"); }, kWholeUpdateMs));
            PumpMessages();
        }
        ASSERT_TRUE (PumpUntil ([log] { return log->getText().contains ("cannot be saved"); }, kWholeUpdateMs));
        PumpMessages();
        shown = log->getText().toStdString();
    }
    // The update's lines keep their order; the reason follows its last one, on a line of its own.
    const auto lost = "This run's log cannot be saved: " + file.toStdString() + ": " + std::strerror (EFBIG) + "\n";
    const auto end = "The device did not take the new firmware.\nFirmware update failed.\n" + lost;
    ASSERT_GE (shown.size(), end.size()) << shown;
    EXPECT_EQ (shown.substr (shown.size() - end.size()), end) << shown;
    EXPECT_EQ (shown.find ("cannot be saved"), shown.rfind ("cannot be saved")) << "told more than once";
    const auto said = errors.Text();
    EXPECT_EQ (said.find ("no support log"), said.rfind ("no support log")) << said;
    EXPECT_NE (said.find ("no support log, " + file.toStdString() + ": "), std::string::npos) << said;
}
