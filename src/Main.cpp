#include "AttentionHint.h"
#include "CommandLine.h"
#include "DialogLook.h"
#include "DisplayLoss.h"
#include "FontFolder.h"
#include "MainComponent.h"
#include "ProcessEnd.h"
#include "StandardStreams.h"
#include "StartupListing.h"
#include "TerminationSignals.h"
#include "XEventPump.h"

#include <cstdio>
#include <dlfcn.h>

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
        juce::LookAndFeel::setDefaultLookAndFeel (&look);
        mainWindow = std::make_unique<MainWindow> (getApplicationName());
    }

    void shutdown() override
    {
        mainWindow = nullptr;
        juce::LookAndFeel::setDefaultLookAndFeel (nullptr);
    }

    // The close button, a system quit and the termination signals all come
    // here, as often as they come. An update under way is never cut short,
    // and the window stays live until it has ended; then it asks again.
    void systemRequestedQuit() override
    {
        if (mainWindow != nullptr && mainWindow->QuitWhenUpdateEnds())
            return;
        juce::MessageManager::getInstance()->stopDispatchLoop();
    }

    void anotherInstanceStarted (const juce::String&) override {}

    class MainWindow final : public juce::DocumentWindow
    {
    public:
        explicit MainWindow (const juce::String& name)
            : DocumentWindow (name,
                              juce::Desktop::getInstance().getDefaultLookAndFeel().findColour (
                                  juce::ResizableWindow::backgroundColourId),
                              DocumentWindow::allButtons, false)
        {
            setUsingNativeTitleBar (true);
            setContentOwned (new MainComponent(), true);
            setResizable (true, true);
            // The native window is built once, with its title bar, resizer
            // and size all known: built earlier, each of these builds it
            // again, and the person can see a first window replaced by
            // another, or one mapped before its size was set. The window
            // manager then puts its frame where the window is centred, so
            // the frame, not the content, sits in the middle of the screen.
            addToDesktop();
            centreWithSize (getWidth(), getHeight());
            setVisible (true);
        }

        void closeButtonPressed() override { JUCEApplication::getInstance()->systemRequestedQuit(); }

        // The person has come to the window: it asks for attention no more.
        void activeWindowStatusChanged() override
        {
            if (isActiveWindow())
                AttentionHint::Clear (*this);
        }

        bool QuitWhenUpdateEnds()
        {
            auto* content = Content();
            return content != nullptr && content->QuitWhenUpdateEnds();
        }

    private:
        MainComponent* Content() { return dynamic_cast<MainComponent*> (getContentComponent()); }

        std::optional<int> FinishUpdateWithoutDisplay()
        {
            auto* content = Content();
            return content != nullptr ? content->FinishUpdateWithoutDisplay() : std::nullopt;
        }

        // Serves the whole display: the app's dialogs and this window's close too.
        XEventPump xEvents;
        // An update outlives the display: it ends without the window.
        DisplayLoss displayLoss{[this] { return FinishUpdateWithoutDisplay(); }};

        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MainWindow)
    };

private:
    // Every window and dialog of the app draws with it.
    DialogLook look;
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
    // A reader of the app's output that goes away must never end it: in the
    // window as on the command line, an update may be writing.
    StandardStreams::Begin();
    NoteSignalsIgnoredAtStart();
    // With arguments: the command line's update or listing, with no window.
    if (argc > 1)
        return RunCommandLine (argc, argv);
    if (!CanOpenDisplay())
    {
        std::fputs ("VelmoraUpdater: cannot open an X display; start it from a desktop session.\n", stderr);
        return 1;
    }
    LimitJuceToDrawnFonts();
    StartupListing::Begin();
    juce::JUCEApplicationBase::createInstance = &juce_CreateApplication;
    // A thread the window could not stop in time (the desktop's, on a bus
    // that hangs) ends with the process, and no static destructor runs under it.
    return ProcessEnd::Finish (juce::JUCEApplicationBase::main (argc, const_cast<const char**> (argv)));
}
