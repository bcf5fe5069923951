// The X headers and JUCE's X11 layer, which the module keeps out of view
// unless asked; this file and DisplayLoss.cpp alone ask, so that nothing else
// sees Xlib's macros.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1

#include "XEventPump.h"

#include <juce_events/native/juce_linux_EventLoopInternal.h>

XEventPump::XEventPump (juce::Component& window)
    : frames (&window, &XEventPump::DispatchQueuedEvents)
{
}

void XEventPump::DispatchQueuedEvents()
{
    auto* windowSystem = juce::XWindowSystem::getInstanceWithoutCreating();
    auto* display = windowSystem != nullptr ? windowSystem->getDisplay() : nullptr;
    if (display == nullptr)
        return;

    auto* x = juce::X11Symbols::getInstance();
    int queued = 0;
    {
        const juce::XWindowSystemUtilities::ScopedXLock lock;
        // Requests Xlib still holds go out too: JUCE maps a window without a
        // flush, and the server cannot answer a map it never received, so a
        // loop that sleeps on the socket then waits for nothing.
        x->xFlush (display);
        // What Xlib holds already: no read from the server, no round trip.
        queued = x->xEventsQueued (display, QueuedAlready);
    }
    // The same handler the loop runs when the socket is readable: it takes
    // every queued event, in order, and hands each to its window.
    if (queued > 0)
        juce::LinuxEventLoopInternal::invokeEventLoopCallbackForFd (x->xConnectionNumber (display));
}
