// The X headers and JUCE's X11 layer, which the module keeps out of view
// unless asked; as in XEventPump.cpp, so that nothing else sees Xlib's macros.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1

#include "DisplayLoss.h"

#include "StandardStreams.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <unistd.h>

namespace
{
// One window, one handler: Xlib's handler is a plain function.
DisplayLoss::Finish* finishing = nullptr;
XIOErrorHandler juceHandler = nullptr;

int OnConnectionLost (::Display* display)
{
    auto* messages = juce::MessageManager::getInstanceWithoutCreating();
    if (finishing != nullptr && messages != nullptr && messages->isThisTheMessageThread())
    {
        if (const auto status = (*finishing)())
        {
            // Nothing else may run: the framework's own ending would use the
            // display again, and the threads still running would race the
            // process's exit. Only what is buffered goes out first, and a
            // loss of it is said.
            ::_exit (StandardStreams::Ended (*status));
        }
    }
    // Xlib ends the process once this returns.
    return juceHandler != nullptr ? juceHandler (display) : 0;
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
