#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

// The app's look: JUCE's own, except in how a dialog's native window is made.
//
// JUCE builds a dialog on the desktop and then lays it out, resizing its
// native window at each step (the message alone, then with its button). The
// window manager carries out each resize as a request of its own; when it
// lags, JUCE can read the dialog's size between two of them and take that
// size as the dialog's own, and on its first paint JUCE asks for it again.
// The dialog then stays at a half-built size, its button cut off. Made anew
// once the layout is done, the native window is only ever asked for the size
// the dialog is shown at.
class DialogLook final : public juce::LookAndFeel_V4
{
public:
    DialogLook() = default;

    juce::AlertWindow* createAlertWindow (const juce::String& title, const juce::String& message,
                                          const juce::String& button1, const juce::String& button2,
                                          const juce::String& button3, juce::MessageBoxIconType iconType,
                                          int numButtons, juce::Component* associatedComponent) override;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (DialogLook)
};
