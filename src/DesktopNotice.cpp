/*
 * Shows a run's progress on the launcher and, if the window is not active at the end, sends a
 * notification. RunStarted shows 0 percent and starts a timer, whose ticks offer the current
 * percentage to ShowOnLauncher; LauncherPacing turns down repeats and values that come too soon.
 * RunEnded puts the closing value in pending, and ticks offer it until it is accepted, which also
 * stops the timer. For a failure, the notification's text is picked out of the run's own output by
 * Sections and FailureLine.
 */
#include "DesktopNotice.h"

#include "AttentionHint.h"
#include "SleepInhibitor.h"

#include <sstream>
#include <vector>

namespace
{
constexpr int kWholePercent = 100;

// How the run's lines read where the notification needs them.
const std::string kFailedLine = "Firmware update failed.";
const std::string kHeadingStart = "Velmora ";
const std::string kHeadingOf = " of ";
const std::string kHeadingNameStart = ": ";
const std::string kHeadingNameEnd = " at ";
const std::string kTotalStart = "Updated ";
const std::string kTotalEnd = " Velmoras.";
const std::string kSerialStart = "serial \"";

// Searching backwards from position 0 can match nowhere but at the start.
bool StartsWith (const std::string& text, const std::string& start) { return text.rfind (start, 0) == 0; }

bool EndsWith (const std::string& text, const std::string& end)
{
    return text.size() >= end.size() && text.compare (text.size() - end.size(), end.size(), end) == 0;
}

// "Velmora 2 of 3: serial "VLM-000124" at bus 1 port 2": the unit's name,
// its serial alone when it has one; nothing for any other line.
std::optional<std::string> HeadingName (const std::string& line)
{
    const auto nameStart = line.find (kHeadingNameStart);
    // The last " at " is taken, so a name that contains one itself stays whole.
    const auto nameEnd = line.rfind (kHeadingNameEnd);
    // A missing " of " gives npos, the largest value, and so fails the same comparison as one
    // found after the colon.
    if (!StartsWith (line, kHeadingStart) || line.find (kHeadingOf) > nameStart || nameStart == std::string::npos ||
        nameEnd == std::string::npos || nameEnd < nameStart)
        return std::nullopt;
    // In the example above the colon is at 14 and " at " at 35, so 35 - 14 - 2 = 19 characters are
    // taken from 16. Dropping the 8 of the serial's opening and the closing quote leaves the 10 of
    // VLM-000124.
    auto name = line.substr (nameStart + kHeadingNameStart.size(), nameEnd - nameStart - kHeadingNameStart.size());
    if (StartsWith (name, kSerialStart) && EndsWith (name, "\""))
        name = name.substr (kSerialStart.size(), name.size() - kSerialStart.size() - 1);
    return name;
}

bool IsTotal (const std::string& line) { return StartsWith (line, kTotalStart) && EndsWith (line, kTotalEnd); }

// One unit's lines, behind the name its heading gave it.
struct Section final
{
    // Empty for lines that come before any heading.
    std::optional<std::string> name;
    std::vector<std::string> lines;
    bool failed = false;
};

std::vector<Section> Sections (const std::string& runText)
{
    // Begins with one unnamed section, so back() is valid even for empty text or text without
    // headings.
    std::vector<Section> sections (1);
    std::istringstream lines (runText);
    for (std::string line; std::getline (lines, line);)
    {
        if (auto name = HeadingName (line))
            sections.push_back ({std::move (name), {}, false});
        else if (line == kFailedLine)
            sections.back().failed = true;
        else if (!line.empty() && !IsTotal (line) && !sections.back().failed)
            sections.back().lines.push_back (line);
    }
    return sections;
}

// The failure's own line: the last its unit said before it failed.
std::string FailureLine (const std::string& runText)
{
    const auto sections = Sections (runText);
    // The first failed unit is reported; if none is marked as failed, the last section stands in.
    const Section* failed = &sections.back();
    for (const auto& section : sections)
        if (section.failed)
        {
            failed = &section;
            break;
        }
    // A unit that failed without a line of its own gets the general sentence.
    const auto line = failed->lines.empty() ? kFailedLine : failed->lines.back();
    return failed->name ? *failed->name + ": " + line : line;
}
} // namespace

EndNotification EndNotification::For (UpdateEnding ending, const std::string& runText)
{
    return {kTitle, ending == UpdateEnding::Updated ? kCompleted : FailureLine (runText)};
}

bool LauncherPacing::Due (Shown now, uint32_t nowMs)
{
    if (last == now)
        return false;
    if (lastSentMs && nowMs - *lastSentMs < kMinimumGapMs)
        return false;
    // Recorded on acceptance alone, so a value turned down for coming too soon can be offered
    // again.
    last = now;
    lastSentMs = nowMs;
    return true;
}

DesktopNotice::DesktopNotice (juce::Component& c, const ProgressDisplay& display)
    : content (c)
    , shown (display)
    , bus ([this] { RaiseWindow(); }, SleepInhibitor::NoteOnStandardError)
{
}

DesktopNotice::~DesktopNotice()
{
    stopTimer();
    // The app goes: its launcher shows no progress of a run it left.
    if (onLauncher)
        bus.ShowProgress (shown.Fraction(), false);
}

void DesktopNotice::RunStarted()
{
    pacing.Restart();
    // An end still waiting from the run before would otherwise go out on a tick, hide the new
    // run's progress and stop its timer.
    pending.reset();
    onLauncher = true;
    ShowOnLauncher ({0, true});
    startTimerHz (kPollHz);
}

void DesktopNotice::RunEnded (UpdateEnding ending, const std::string& runText)
{
    // Success closes at 100 percent, anything else where the display stood.
    pending = LauncherPacing::Shown{ending == UpdateEnding::Updated ? kWholePercent : shown.Percent(), false};
    // Tries at once; if the pacing refuses, the timer is still running and tries again.
    timerCallback();
    if (WindowActive())
        return;
    const auto notification = EndNotification::For (ending, runText);
    bus.Notify (notification.summary, notification.body);
    if (auto* window = content.getTopLevelComponent())
        AttentionHint::Ask (*window);
}

void DesktopNotice::timerCallback()
{
    if (pending)
    {
        // The end waits for its slot, as any other value does.
        ShowOnLauncher (*pending);
        return;
    }
    // Until the display is running, the 0 percent from RunStarted stands.
    if (shown.GetState() == ProgressDisplay::State::Running)
        ShowOnLauncher ({shown.Percent(), true});
}

void DesktopNotice::ShowOnLauncher (LauncherPacing::Shown value)
{
    if (!pacing.Due (value, juce::Time::getMillisecondCounter()))
        return;
    bus.ShowProgress (static_cast<double> (value.percent) / kWholePercent, value.visible);
    if (value.visible)
        return;
    // An invisible value is the run's last, so the timer has no more to do. `value` is a copy and
    // outlives the reset of pending.
    pending.reset();
    onLauncher = false;
    stopTimer();
}

bool DesktopNotice::WindowActive() const
{
    // Without a window of its own (a test's content), nothing is told.
    const auto* window = dynamic_cast<const juce::TopLevelWindow*> (content.getTopLevelComponent());
    return window == nullptr || window->isActiveWindow();
}

void DesktopNotice::RaiseWindow()
{
    // Reached from the notification's action on the message thread, where components may be
    // touched.
    if (auto* window = content.getTopLevelComponent(); window != nullptr && window->isOnDesktop())
        window->toFront (true);
}
