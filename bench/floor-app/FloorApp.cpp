// The framework's floor for start-up time and memory: a JUCE application
// whose only window is a DocumentWindow holding an empty component, sized,
// titled and shown the way the updater's window is.
#include <juce_gui_basics/juce_gui_basics.h>

class FloorApplication final : public juce::JUCEApplication
{
public:
    const juce::String getApplicationName() override { return "VelmoraFloorApp"; }
    const juce::String getApplicationVersion() override { return "1.0.0"; }
    bool moreThanOneInstanceAllowed() override { return true; }

    void initialise (const juce::String&) override { window = std::make_unique<Window> (getApplicationName()); }
    void shutdown() override { window = nullptr; }

private:
    class Window final : public juce::DocumentWindow
    {
    public:
        explicit Window (const juce::String& name)
            : DocumentWindow (name,
                              juce::Desktop::getInstance().getDefaultLookAndFeel().findColour (
                                  juce::ResizableWindow::backgroundColourId),
                              DocumentWindow::allButtons)
        {
            auto* content = new juce::Component();
            content->setSize (800, 600);
            setUsingNativeTitleBar (true);
            setContentOwned (content, true);
            setResizable (true, true);
            centreWithSize (getWidth(), getHeight());
            setVisible (true);
        }
        void closeButtonPressed() override { JUCEApplication::getInstance()->systemRequestedQuit(); }
    };

    std::unique_ptr<Window> window;
};

START_JUCE_APPLICATION (FloorApplication)
