#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

// The window manager's sign that a window wants the person: the ICCCM
// urgency hint in the window's WM_HINTS, and _NET_WM_STATE_DEMANDS_ATTENTION
// asked of the window manager. Message thread; a window with no native
// window yet, or no X display, is left alone.
namespace AttentionHint
{
void Ask (juce::Component& window);
// Only a window that asked has anything to take back.
void Clear (juce::Component& window);
} // namespace AttentionHint
