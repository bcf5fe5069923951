#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

// JUCE's message loop reads X events only when the X connection's socket
// turns readable. Xlib, though, reads every event that arrives while it waits
// for a reply (a window's attributes, a property, a sync) into a queue of its
// own, and the socket then shows nothing: an Expose, a key press or the window
// manager's close request can sit there until the server happens to send
// something more. On a loaded desktop a dialog mapped just after it painted
// then stays showing what lay beneath it, deaf to its keys, and a click on
// the title bar's close button is not taken. Once a frame, this sends the
// requests Xlib still buffers and hands the events it already holds to JUCE's
// own X event handler, as an X client must before it sleeps on the connection.
class XEventPump final
{
public:
    // The pump runs on the frames of `window`'s native window, from the
    // moment it is put on the desktop.
    explicit XEventPump (juce::Component& window);

private:
    static void DispatchQueuedEvents();

    juce::VBlankAttachment frames;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (XEventPump)
};
