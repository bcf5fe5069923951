#include "MainComponent.h"
// juce_events brings juce::LinuxEventLoop on this platform.
#include <csignal>
#include <cstdio>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

namespace
{
// Termination signals become the system's quit request, so that a desktop
// logging out, a `kill` or a Ctrl-C never cuts a download short: the quit
// then waits for the update to reach its end, as closing the window does.
// The handler only writes to a pipe; the message thread does the rest.
int signalPipe[2] = {-1, -1};

void OnTerminationSignal (int)
{
    const char byte = 0;
    [[maybe_unused]] const auto written = ::write (signalPipe[1], &byte, 1);
}

void RouteTerminationSignalsToQuit()
{
    if (::pipe2 (signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    juce::LinuxEventLoop::registerFdCallback (signalPipe[0],
                                              [] (int fd)
                                              {
                                                  char drained[16];
                                                  while (::read (fd, drained, sizeof (drained)) > 0)
                                                  {
                                                  }
                                                  if (auto* app = juce::JUCEApplicationBase::getInstance())
                                                      app->systemRequestedQuit();
                                              });

    struct sigaction action
    {
    };
    action.sa_handler = OnTerminationSignal;
    sigemptyset (&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signalNumber : {SIGTERM, SIGHUP, SIGINT})
    {
        // A signal ignored from the start (nohup, a background job) stays ignored.
        struct sigaction inherited
        {
        };
        if (::sigaction (signalNumber, nullptr, &inherited) == 0 && inherited.sa_handler == SIG_IGN)
            continue;
        ::sigaction (signalNumber, &action, nullptr);
    }
}
} // namespace

class NewProjectApplication final : public juce::JUCEApplication
{
public:
    NewProjectApplication() = default;

    const juce::String getApplicationName() override { return "VelmoraUpdater"; }
    const juce::String getApplicationVersion() override { return "1.0.0"; }
    bool moreThanOneInstanceAllowed() override { return true; }

    void initialise (const juce::String&) override
    {
        RouteTerminationSignalsToQuit();
        mainWindow = std::make_unique<MainWindow> (getApplicationName());
    }

    void shutdown() override { mainWindow = nullptr; }

    void systemRequestedQuit() override { juce::MessageManager::getInstance()->stopDispatchLoop(); }

    void anotherInstanceStarted (const juce::String&) override {}

    class MainWindow final : public juce::DocumentWindow
    {
    public:
        explicit MainWindow (const juce::String& name)
            : DocumentWindow (name,
                              juce::Desktop::getInstance().getDefaultLookAndFeel().findColour (
                                  juce::ResizableWindow::backgroundColourId),
                              DocumentWindow::allButtons)
        {
            setUsingNativeTitleBar (true);
            setContentOwned (new MainComponent(), true);
            setResizable (true, true);
            centreWithSize (getWidth(), getHeight());
            setVisible (true);
        }

        void closeButtonPressed() override { JUCEApplication::getInstance()->systemRequestedQuit(); }

    private:
        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MainWindow)
    };

private:
    std::unique_ptr<MainWindow> mainWindow;
};

JUCE_CREATE_APPLICATION_DEFINE (NewProjectApplication)

namespace
{
// JUCE loads Xlib at run time and crashes when no display can be opened, so
// find that out first, the same way, and say so in words.
bool CanOpenDisplay()
{
    void* xlib = ::dlopen ("libX11.so.6", RTLD_LAZY | RTLD_LOCAL);
    if (xlib == nullptr)
        return false;
    using OpenDisplay = void* (*)(const char*);
    using CloseDisplay = int (*) (void*);
    auto* open = reinterpret_cast<OpenDisplay> (::dlsym (xlib, "XOpenDisplay"));
    auto* close = reinterpret_cast<CloseDisplay> (::dlsym (xlib, "XCloseDisplay"));
    void* display = open != nullptr && close != nullptr ? open (nullptr) : nullptr;
    if (display != nullptr)
        close (display);
    // Xlib stays loaded: JUCE is about to load it again.
    return display != nullptr;
}
} // namespace

extern "C" int main (int argc, char* argv[])
{
    if (!CanOpenDisplay())
    {
        std::fputs ("VelmoraUpdater: cannot open an X display; start it from a desktop session.\n", stderr);
        return 1;
    }
    juce::JUCEApplicationBase::createInstance = &juce_CreateApplication;
    return juce::JUCEApplicationBase::main (argc, const_cast<const char**> (argv));
}
