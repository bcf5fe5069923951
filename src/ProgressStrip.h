#pragma once

#include "UpdateProgress.h"

#include <juce_gui_basics/juce_gui_basics.h>

// Shows an update's progress in the button strip and in the window's title,
// without touching the button's text, bounds or behaviour: a look-and-feel
// draws a fill behind the button's text, growing with the value, and a
// timer on the message thread reads the worker's progress at most
// kRefreshHz times a second.
class ProgressStrip final : private juce::Timer
{
public:
    ProgressStrip (juce::TextButton& button, size_t totalRequests);
    ~ProgressStrip() override;

    // A press that starts an update: from 0, following `progress` until the
    // update ends. Message thread only.
    void Start (const UpdateProgress& progress, unsigned units = 1);
    void Stop();
    // The person asked to quit: the title says so beside the percentage
    // until the update has ended.
    void ShowClosing();

    const ProgressDisplay& Display() const { return display; }

    static constexpr int kRefreshHz = 20;

private:
    class Look;

    void timerCallback() override;
    void Refresh();
    void ShowInTitle();

    juce::TextButton& button;
    size_t totalRequests;
    std::unique_ptr<Look> look;
    const UpdateProgress* progress = nullptr;
    ProgressDisplay display;
    int shownWidth = -1;
    ProgressDisplay::State shownState = ProgressDisplay::State::Idle;
    int shownPercent = -1;
    bool closing = false;
    juce::String plainTitle;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ProgressStrip)
};
