#pragma once

#include <juce_core/juce_core.h>

// JUCE's message loop reads X events only when the X connection's socket
// turns readable. Xlib, though, reads every event that arrives while it waits
// for a reply (a window's attributes, a property, a sync) into a queue of its
// own, and the socket then shows nothing: an Expose, a key press or the window
// manager's close request can sit there until the server happens to send
// something more. Xlib also keeps requests in a buffer until something flushes
// it, and JUCE maps a window without a flush. On a loaded desktop a dialog
// mapped just after it painted then stays showing what lay beneath it, deaf to
// its keys, and a click on the title bar's close button is not taken.
//
// So, whenever the app has sent Xlib a request, the pump runs once the loop
// is back from what it was doing: it sends what Xlib still buffers and hands
// the events Xlib already holds to JUCE's own X event handler, as an X client
// must before it sleeps on the connection. It learns of each request from
// Xlib's after-function, which only marks a descriptor of the loop's readable,
// so a window with nothing to do wakes nobody.
class XEventPump final
{
public:
    // From the moment JUCE has opened the display until the pump goes.
    XEventPump();
    ~XEventPump();

private:
    void Pump();

    int wake = -1;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (XEventPump)
};
