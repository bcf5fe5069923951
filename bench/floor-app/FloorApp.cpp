// The framework's floor for start-up time and memory: a JUCE application
// whose only window is a DocumentWindow, sized, titled and shown the way the
// updater's window is. Run plain, it holds an empty component and never
// draws text. Run with --text, it holds one line in a read-only TextEditor,
// set up as the updater's log view is: the same default font, so the same
// font loading and glyph rendering, and nothing of the updater's own.
#include <juce_gui_basics/juce_gui_basics.h>

class FloorApplication final : public juce::JUCEApplication
{
public:
    const juce::String getApplicationName() override { return "VelmoraFloorApp"; }
    const juce::String getApplicationVersion() override { return "1.0.0"; }
    bool moreThanOneInstanceAllowed() override { return true; }

    void initialise (const juce::String& commandLine) override
    {
        const bool withText = commandLine.trim() == "--text";
        window = std::make_unique<Window> (getApplicationName(), withText);
    }
    void shutdown() override { window = nullptr; }

private:
    class OneLine final : public juce::Component
    {
    public:
        // In the order the updater's component does it: sized, shown, then the line.
        OneLine()
        {
            text.setMultiLine (true, true);
            text.setReadOnly (true);
            text.setCaretVisible (false);
            setSize (800, 600);
            addAndMakeVisible (text);
            text.insertTextAtCaret ("VelmoraFloorApp started\n");
        }
        void resized() override { text.setBounds (getLocalBounds()); }

    private:
        juce::TextEditor text;
    };

    class Window final : public juce::DocumentWindow
    {
    public:
        Window (const juce::String& name, bool withText)
            : DocumentWindow (name,
                              juce::Desktop::getInstance().getDefaultLookAndFeel().findColour (
                                  juce::ResizableWindow::backgroundColourId),
                              DocumentWindow::allButtons)
        {
            auto* content = withText ? new OneLine() : new juce::Component();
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
