// The X headers and JUCE's X11 layer, which the module keeps out of view
// unless asked; this file, AttentionHint.cpp and DisplayLoss.cpp alone ask,
// so that nothing else sees Xlib's macros.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1

#include "XEventPump.h"

#include <juce_events/native/juce_linux_EventLoopInternal.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>
#include <dlfcn.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace
{
using AfterFunction = int (*) (::Display*);
using SetAfterFunction = AfterFunction (*) (::Display*, AfterFunction);

// Xlib's after-function is a plain function, one per display: the app has one
// display and one pump.
std::atomic<int> wakeFd{-1};
// Set from the first request after a pump until the next pump, so that a
// burst of requests (a paint is several) marks the descriptor once.
std::atomic<bool> armed{false};
AfterFunction previousAfter = nullptr;
SetAfterFunction setAfter = nullptr; // found once, when the pump is made

int AfterRequest (::Display* display)
{
    const auto fd = wakeFd.load();
    if (fd >= 0 && !armed.exchange (true))
        ::eventfd_write (fd, 1);
    return previousAfter != nullptr ? previousAfter (display) : 0;
}

// JUCE loads libX11 itself, at run time, and lists no XSetAfterFunction: it
// is taken from the library JUCE has already loaded.
SetAfterFunction FindSetAfterFunction()
{
    void* x11 = ::dlopen ("libX11.so.6", RTLD_LAZY | RTLD_NOLOAD);
    if (x11 == nullptr)
        return nullptr;
    auto* found = reinterpret_cast<SetAfterFunction> (::dlsym (x11, "XSetAfterFunction"));
    ::dlclose (x11); // JUCE still holds it
    return found;
}

::Display* OpenDisplay()
{
    auto* windowSystem = juce::XWindowSystem::getInstance();
    return windowSystem != nullptr ? windowSystem->getDisplay() : nullptr;
}

// The display, should JUCE still have one: nothing is opened for the asking.
::Display* DisplayIfOpen()
{
    auto* windowSystem = juce::XWindowSystem::getInstanceWithoutCreating();
    return windowSystem != nullptr ? windowSystem->getDisplay() : nullptr;
}
} // namespace

XEventPump::XEventPump()
{
    auto* display = OpenDisplay();
    setAfter = FindSetAfterFunction();
    if (display == nullptr || setAfter == nullptr)
        return;
    wake = ::eventfd (0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0)
        return;
    juce::LinuxEventLoop::registerFdCallback (wake, [this] (int) { Pump(); });
    wakeFd = wake;
    {
        const juce::XWindowSystemUtilities::ScopedXLock lock;
        previousAfter = setAfter (display, AfterRequest);
    }
    // Whatever was sent before the pump was here goes out on the first pass.
    armed = true;
    ::eventfd_write (wake, 1);
}

XEventPump::~XEventPump()
{
    if (wake < 0)
        return;
    if (auto* display = DisplayIfOpen())
    {
        const juce::XWindowSystemUtilities::ScopedXLock lock;
        setAfter (display, previousAfter);
    }
    wakeFd = -1;
    previousAfter = nullptr;
    juce::LinuxEventLoop::unregisterFdCallback (wake);
    ::close (wake);
}

void XEventPump::Pump()
{
    eventfd_t marks = 0;
    ::eventfd_read (wake, &marks);
    // Requests the events below lead to mark the descriptor again.
    armed = false;

    auto* display = DisplayIfOpen();
    if (display == nullptr)
        return;

    auto* x = juce::X11Symbols::getInstance();
    int queued = 0;
    {
        const juce::XWindowSystemUtilities::ScopedXLock lock;
        // Neither sends a request: the pump does not wake itself.
        x->xFlush (display);
        // What Xlib holds already: no read from the server, no round trip.
        queued = x->xEventsQueued (display, QueuedAlready);
    }
    // The same handler the loop runs when the socket is readable: it takes
    // every queued event, in order, and hands each to its window.
    if (queued > 0)
        juce::LinuxEventLoopInternal::invokeEventLoopCallbackForFd (x->xConnectionNumber (display));
}
