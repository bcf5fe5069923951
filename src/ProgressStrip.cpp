#include "ProgressStrip.h"

#include <algorithm>
#include <clocale>
#include <cmath>
#include <cstring>
#include <langinfo.h>

namespace
{
// WCAG's contrast ratio for large text: the button's text over the fill.
constexpr float kMinimumContrast = 3.0f;
constexpr float kBlendStep = 0.1f;
constexpr float kFailureHue = 0.0f; // red

float Luminance (juce::Colour c)
{
    const auto linear = [] (float v) { return v <= 0.03928f ? v / 12.92f : std::pow ((v + 0.055f) / 1.055f, 2.4f); };
    return 0.2126f * linear (c.getFloatRed()) + 0.7152f * linear (c.getFloatGreen()) +
           0.0722f * linear (c.getFloatBlue());
}

float Contrast (juce::Colour a, juce::Colour b)
{
    const auto la = Luminance (a), lb = Luminance (b);
    return (std::max (la, lb) + 0.05f) / (std::min (la, lb) + 0.05f);
}

// Xlib can hand the window manager an en dash only where the desktop's
// character set has one. The desktop's character set is taken up the first
// time a title needs more than the app's name, on the message thread, as
// JUCE's own key handling does: loading it, and Xlib's tables for it, costs
// a quarter of a megabyte that a window left idle never needs.
//
// The process's own LC_CTYPE, not a locale object of this thread's: Xlib
// converts the title JUCE hands it for the locale setlocale() names, and in
// the C locale it drops the dash. The call changes LC_CTYPE alone, once, from
// the C locale, whose data glibc never frees: a thread that reads it meanwhile
// finds the one or the other, and nothing the app writes depends on LC_CTYPE.
bool DesktopCharacterSetIsUtf8()
{
    static const bool utf8 = []
    {
        std::setlocale (LC_CTYPE, "");
        return std::strcmp (nl_langinfo (CODESET), "UTF-8") == 0;
    }();
    return utf8;
}

juce::String TitleSeparator()
{
    return DesktopCharacterSetIsUtf8() ? juce::String::fromUTF8 (" \xe2\x80\x93 ") : juce::String (" - ");
}

// `accent` moved towards the button's own colour until the text reads over it.
juce::Colour Readable (juce::Colour accent, juce::Colour base, juce::Colour text)
{
    auto fill = accent;
    for (float t = kBlendStep; Contrast (fill, text) < kMinimumContrast && t <= 1.0f; t += kBlendStep)
        fill = accent.interpolatedWith (base, t);
    return fill;
}
} // namespace

// The app's own colour scheme, with the fill drawn over the button's usual
// background and under its text.
class ProgressStrip::Look final : public juce::LookAndFeel_V4
{
public:
    Look()
    {
        if (auto* app = dynamic_cast<juce::LookAndFeel_V4*> (&getDefaultLookAndFeel()))
            setColourScheme (app->getCurrentColourScheme());
    }

    void drawButtonBackground (juce::Graphics& g, juce::Button& b, const juce::Colour& background, bool highlighted,
                               bool down) override
    {
        LookAndFeel_V4::drawButtonBackground (g, b, background, highlighted, down);
        if (fraction <= 0.0 || state == ProgressDisplay::State::Idle)
            return;
        const auto bounds = b.getLocalBounds().toFloat().reduced (kInset);
        const auto filled = bounds.withWidth (static_cast<float> (bounds.getWidth() * fraction));
        g.setColour (FillColour (b));
        g.fillRoundedRectangle (filled, kCornerSize);
    }

    juce::Colour FillColour (juce::Button& b)
    {
        using UI = ColourScheme::UIColour;
        const auto& scheme = getCurrentColourScheme();
        // The scheme's accent is whichever of its fills carries colour.
        const auto fillA = scheme.getUIColour (UI::defaultFill), fillB = scheme.getUIColour (UI::highlightedFill);
        auto accent = fillA.getSaturation() >= fillB.getSaturation() ? fillA : fillB;
        if (state == ProgressDisplay::State::Failed)
            accent = juce::Colour::fromHSV (kFailureHue, std::max (accent.getSaturation(), kFailureSaturation),
                                            accent.getBrightness(), 1.0f);
        return Readable (accent, b.findColour (juce::TextButton::buttonColourId),
                         b.findColour (juce::TextButton::textColourOffId));
    }

    double fraction = 0.0;
    ProgressDisplay::State state = ProgressDisplay::State::Idle;

private:
    static constexpr float kInset = 1.5f;
    static constexpr float kCornerSize = 5.0f;
    static constexpr float kFailureSaturation = 0.6f;
};

ProgressStrip::ProgressStrip (juce::TextButton& b, size_t requests)
    : button (b)
    , totalRequests (requests)
    , look (std::make_unique<Look>())
{
    button.setLookAndFeel (look.get());
}

ProgressStrip::~ProgressStrip()
{
    stopTimer();
    button.setLookAndFeel (nullptr);
}

void ProgressStrip::Start (const UpdateProgress& p, unsigned units)
{
    progress = &p;
    display.Restart (p.NextRun(), units);
    if (auto* window = dynamic_cast<juce::DocumentWindow*> (button.getTopLevelComponent()))
        plainTitle = window->getName();
    shownWidth = shownPercent = -1;
    shownState = ProgressDisplay::State::Idle;
    Refresh();
    startTimerHz (kRefreshHz);
}

void ProgressStrip::Stop()
{
    stopTimer();
    progress = nullptr;
}

void ProgressStrip::ShowClosing()
{
    closing = true;
    shownPercent = -1;
    ShowInTitle();
}

void ProgressStrip::timerCallback() { Refresh(); }

void ProgressStrip::Refresh()
{
    if (progress == nullptr)
        return;
    display.Update (progress->Read(), juce::Time::getMillisecondCounter(), totalRequests);
    look->fraction = display.Fraction();
    look->state = display.GetState();

    // Repaint only when the fill has grown by a pixel, or changed colour.
    const auto width = static_cast<int> (button.getWidth() * display.Fraction());
    if (width != shownWidth || display.GetState() != shownState)
    {
        shownWidth = width;
        shownState = display.GetState();
        button.repaint();
    }
    ShowInTitle();
    if (display.GetState() != ProgressDisplay::State::Running)
        stopTimer();
}

void ProgressStrip::ShowInTitle()
{
    auto* window = dynamic_cast<juce::DocumentWindow*> (button.getTopLevelComponent());
    if (window == nullptr)
        return;
    const bool running = display.GetState() == ProgressDisplay::State::Running;
    const auto percent = running ? display.Percent() : -1;
    if (percent == shownPercent)
        return;
    shownPercent = percent;
    if (!running)
        window->setName (plainTitle);
    else
        window->setName (plainTitle + TitleSeparator() + juce::String (percent) + "%" +
                         (closing ? TitleSeparator() + "closes when the update has finished" : juce::String()));
}
