// The X headers and JUCE's X11 layer, which the module keeps out of view
// unless asked; as in XEventPump.cpp, so that nothing else sees Xlib's macros.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1

#include "DisplayLoss.h"

#include "ProcessEnd.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <optional>

namespace
{
// What Xlib ends the process with when its connection is lost.
constexpr int kConnectionLostStatus = 1;

// One window, one handler: Xlib's handler is a plain function.
DisplayLoss::Finish* finishing = nullptr;
XIOErrorHandler juceHandler = nullptr;

[[noreturn]] int OnConnectionLost (::Display*)
{
    std::optional<int> status;
    auto* messages = juce::MessageManager::getInstanceWithoutCreating();
    if (finishing != nullptr && messages != nullptr && messages->isThisTheMessageThread())
        status = (*finishing)();
    // Nothing else may run: the framework's own ending would use the display
    // again, and the static destructors would race the threads still running.
    ProcessEnd::Now (status.value_or (kConnectionLostStatus));
}
} // namespace

DisplayLoss::DisplayLoss (Finish finishFirst)
    : finish (std::move (finishFirst))
{
    auto* windowSystem = juce::XWindowSystem::getInstance();
    if (windowSystem == nullptr || windowSystem->getDisplay() == nullptr)
        return;
    juceHandler = juce::X11Symbols::getInstance()->xSetIOErrorHandler (OnConnectionLost);
    finishing = &finish;
}

DisplayLoss::~DisplayLoss()
{
    if (finishing != &finish)
        return;
    juce::X11Symbols::getInstance()->xSetIOErrorHandler (juceHandler);
    finishing = nullptr;
    juceHandler = nullptr;
}
