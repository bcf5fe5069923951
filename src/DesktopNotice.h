#pragma once

#include "DesktopBus.h"
#include "UpdateEnding.h"
#include "UpdateProgress.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdint>
#include <optional>
#include <string>

// What a notification at a run's end says: the completion dialog's title,
// and one line: the dialog's message, or the line the failure ended with,
// behind the unit's name when the run covered several. `runText` is what
// the log view showed of the run, from its first line to its last.
struct EndNotification final
{
    std::string summary;
    std::string body;

    // The completion dialog's title and message.
    static constexpr const char* kTitle = "Firmware Update";
    static constexpr const char* kCompleted = "Firmware update completed";

    static EndNotification For (UpdateEnding ending, const std::string& runText);
};

// When the launcher's progress is sent: on a change of the whole percent
// or of whether it shows, and never sooner than kMinimumGapMs after the
// last one sent, whichever run that was for.
class LauncherPacing final
{
public:
    // At most 4 a second, with room for the delays a listener on the bus
    // sees between two signals sent exactly 250 ms apart.
    static constexpr uint32_t kMinimumGapMs = 300;

    struct Shown final
    {
        int percent = 0;
        bool visible = false;
        bool operator== (const Shown&) const = default;
    };

    // A new run: its first value is a change, whatever the last run showed.
    void Restart() { last.reset(); }
    // True when `now` is to be sent at `nowMs`, which is then the last sent.
    bool Due (Shown now, uint32_t nowMs);

private:
    std::optional<Shown> last;
    std::optional<uint32_t> lastSentMs;
};

// Tells the desktop about the window's runs: the launcher's progress while
// one goes on, from what the progress strip shows; at its end, when the
// window is not the active one, a notification whose default action raises
// the window, and the window manager's urgency hint on the window.
class DesktopNotice final : private juce::Timer
{
public:
    // `content` is in the window; `shown` is what its progress strip shows.
    DesktopNotice (juce::Component& content, const ProgressDisplay& shown);
    // A run's progress still on the launcher is taken off.
    ~DesktopNotice() override;

    // Message thread.
    void RunStarted();
    void RunEnded (UpdateEnding ending, const std::string& runText);

    static constexpr int kPollHz = 20;

private:
    void timerCallback() override;
    void ShowOnLauncher (LauncherPacing::Shown shown);
    bool WindowActive() const;
    void RaiseWindow();

    juce::Component& content;
    const ProgressDisplay& shown;
    LauncherPacing pacing;
    std::optional<LauncherPacing::Shown> pending; // waits for its slot
    bool onLauncher = false;
    DesktopBus bus;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (DesktopNotice)
};
