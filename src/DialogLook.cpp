#include "DialogLook.h"

juce::AlertWindow* DialogLook::createAlertWindow (const juce::String& title, const juce::String& message,
                                                  const juce::String& button1, const juce::String& button2,
                                                  const juce::String& button3, juce::MessageBoxIconType iconType,
                                                  int numButtons, juce::Component* associatedComponent)
{
    auto* dialog = LookAndFeel_V4::createAlertWindow (title, message, button1, button2, button3, iconType, numButtons,
                                                      associatedComponent);
    // Not yet shown, so nobody sees the window change; events still on their
    // way for the old one find no window to act on.
    dialog->removeFromDesktop();
    dialog->addToDesktop();
    return dialog;
}
