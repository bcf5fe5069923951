// The X headers and JUCE's X11 layer, which the module keeps out of view
// unless asked; as in XEventPump.cpp, so that nothing else sees Xlib's macros.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1

#include "AttentionHint.h"

namespace
{
// _NET_WM_STATE's actions, and who asks: an application.
constexpr long kRemove = 0;
constexpr long kAdd = 1;
constexpr long kFromApplication = 1;

struct Target final
{
    ::Display* display = nullptr;
    ::Window window = 0;
};

Target TargetOf (juce::Component& window)
{
    auto* windowSystem = juce::XWindowSystem::getInstanceWithoutCreating();
    auto* peer = window.getPeer();
    if (windowSystem == nullptr || windowSystem->getDisplay() == nullptr || peer == nullptr)
        return {};
    return {windowSystem->getDisplay(), reinterpret_cast<::Window> (peer->getNativeHandle())};
}

// The urgency flag as the window's WM_HINTS carry it; whether it was set before.
bool SetUrgency (const Target& target, bool urgent)
{
    auto* x = juce::X11Symbols::getInstance();
    XWMHints* hints = x->xGetWMHints (target.display, target.window);
    if (hints == nullptr && (hints = x->xAllocWMHints()) == nullptr)
        return false;
    const bool was = (hints->flags & XUrgencyHint) != 0;
    if (was != urgent)
    {
        hints->flags = urgent ? (hints->flags | XUrgencyHint) : (hints->flags & ~XUrgencyHint);
        x->xSetWMHints (target.display, target.window, hints);
    }
    x->xFree (hints);
    return was;
}

// A mapped window's state is the window manager's to change: it is asked.
void AskWindowManager (const Target& target, long action)
{
    auto* x = juce::X11Symbols::getInstance();
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.send_event = True;
    event.xclient.window = target.window;
    event.xclient.message_type = x->xInternAtom (target.display, "_NET_WM_STATE", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = action;
    event.xclient.data.l[1] =
        static_cast<long> (x->xInternAtom (target.display, "_NET_WM_STATE_DEMANDS_ATTENTION", False));
    event.xclient.data.l[3] = kFromApplication;
    x->xSendEvent (target.display, x->xRootWindow (target.display, x->xDefaultScreen (target.display)), False,
                   SubstructureRedirectMask | SubstructureNotifyMask, &event);
    x->xFlush (target.display);
}
} // namespace

void AttentionHint::Ask (juce::Component& window)
{
    const auto target = TargetOf (window);
    if (target.display == nullptr)
        return;
    const juce::XWindowSystemUtilities::ScopedXLock lock;
    SetUrgency (target, true);
    AskWindowManager (target, kAdd);
}

void AttentionHint::Clear (juce::Component& window)
{
    const auto target = TargetOf (window);
    if (target.display == nullptr)
        return;
    const juce::XWindowSystemUtilities::ScopedXLock lock;
    if (SetUrgency (target, false))
        AskWindowManager (target, kRemove);
}
