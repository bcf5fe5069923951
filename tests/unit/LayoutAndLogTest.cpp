#include "MainComponent.h"
#include "TestSupport.h"

#include <cerrno>
#include <iostream>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace
{
// Uses up every file descriptor the process may open, so that libusb_init,
// which needs a few of its own, fails as it would on an exhausted system.
class FileDescriptorsExhausted final
{
public:
    FileDescriptorsExhausted()
    {
        getrlimit (RLIMIT_NOFILE, &saved);
        rlimit low = saved;
        low.rlim_cur = kLowLimit;
        setrlimit (RLIMIT_NOFILE, &low);
        for (int fd; (fd = ::open ("/dev/null", O_RDONLY)) >= 0;)
            held.push_back (fd);
    }
    ~FileDescriptorsExhausted()
    {
        for (const int fd : held)
            ::close (fd);
        setrlimit (RLIMIT_NOFILE, &saved);
    }

private:
    static constexpr rlim_t kLowLimit = 256;
    rlimit saved{};
    std::vector<int> held;
};

struct LayoutCase
{
    int width, height;
    juce::Rectangle<int> button, log;
};
} // namespace

TEST (MainComponentTest, StartsWithEmptyBusAndKeepsTheButtonDisabled)
{
    CoutCapture out;
    MainComponent component;
    auto* log = FindLog (component);
    auto* button = FindButton (component);
    ASSERT_NE (log, nullptr);
    ASSERT_NE (button, nullptr);
    EXPECT_EQ (log->getText(), "Orvelle Velmora firmware updater started\n"
                               "Detected Orvelle devices:\n"
                               "\n"
                               "Could not find/open Velmora device\n");
    EXPECT_FALSE (button->isEnabled());
    EXPECT_EQ (button->getButtonText(), "Update Velmora");
    EXPECT_TRUE (log->isReadOnly());
    EXPECT_TRUE (log->isMultiLine());
    EXPECT_EQ (component.getWidth(), 800);
    EXPECT_EQ (component.getHeight(), 600);

    // Without a Velmora a click starts nothing and says nothing.
    component.buttonClicked (button);
    PumpMessages();
    EXPECT_TRUE (log->getText().endsWith ("Could not find/open Velmora device\n"));
    EXPECT_EQ (out.Text(), "");
}

TEST (MainComponentTest, ReportsLibusbFailureAndListsNothing)
{
    CoutCapture out;
    // UBSan checks a vptr it has not seen before by writing the object to a
    // pipe of its own, and with no descriptor left it calls the object
    // invalid. A component built first shows it every type involved, and
    // standard error, where the lost support log is noted, its stream.
    std::make_unique<MainComponent>().reset();
    ASSERT_TRUE (std::cerr.good());
    std::unique_ptr<MainComponent> component;
    {
        FileDescriptorsExhausted exhausted;
        component = std::make_unique<MainComponent>();
    }
    // With no descriptor left, this run's support log cannot be made either,
    // and the window says so below its first line.
    EXPECT_EQ (FindLog (*component)->getText(), "Orvelle Velmora firmware updater started\n"
                                                "This run's log cannot be saved: " +
                                                    SupportLog::Directory().getFullPathName() + ": " +
                                                    juce::String (std::strerror (EMFILE)) +
                                                    "\n"
                                                    "Failed to initialise libusb.\n");
    EXPECT_FALSE (FindButton (*component)->isEnabled());
    component = nullptr;
    EXPECT_EQ (out.Text(), "");
}

TEST (MainComponentTest, LaysOutLogAboveAFullWidthButtonStrip)
{
    const LayoutCase cases[] = {
        {800, 600, {0, 560, 800, 40}, {0, 0, 800, 560}},
        {800, 40, {0, 0, 800, 40}, {0, 0, 800, 0}},
        {800, 30, {0, 0, 800, 30}, {0, 0, 800, 0}},
        {321, 41, {0, 1, 321, 40}, {0, 0, 321, 1}},
    };
    MainComponent component;
    for (const auto& c : cases)
    {
        component.setSize (c.width, c.height);
        SCOPED_TRACE (juce::String (c.width) + "x" + juce::String (c.height));
        EXPECT_EQ (FindButton (component)->getBounds(), c.button);
        EXPECT_EQ (FindLog (component)->getBounds(), c.log);
    }
}

TEST (AppendToLogTest, AppendsAtTheEndWhateverTheUserSelected)
{
    MainComponent component;
    auto& log = *FindLog (component);
    const auto before = log.getText();

    log.setCaretPosition (3);
    appendToLog (log, juce::String ("first\n"));
    log.setHighlightedRegion ({5, 12});
    appendToLog (log, std::string ("second\n"));

    EXPECT_EQ (log.getText(), before + "first\nsecond\n");
    EXPECT_TRUE (log.getHighlightedRegion().isEmpty());
}

// A place taken at the end of the log finds the text that came after it,
// however many lines go from the front meanwhile, less any of that text that
// went too: what the desktop is told of a run.
TEST (LogViewTest, APlaceTakenAtTheEndFindsWhatCameAfterItWhateverGoesFromTheFront)
{
    LogView view;
    view.setSize (800, 560);
    int next = 0;
    const auto give = [&] (int count)
    {
        std::string text;
        for (const int end = next + count; next < end; ++next)
        {
            const auto line = "Line " + std::to_string (next) + "\n";
            appendToLog (view, line);
            text += line;
        }
        return text;
    };
    constexpr int kShortRun = 20;
    give (static_cast<int> (LogView::kLinesShown) - kShortRun / 2);
    const auto shortRunStart = view.End();
    const auto shortRun = give (kShortRun);
    ASSERT_TRUE (view.getText().startsWith ("Older lines are gone: this run's log cannot be saved.\n"))
        << "no lines went during the run";
    EXPECT_EQ (view.TextSince (shortRunStart).toStdString(), shortRun);

    // A run longer than the view keeps: what is still shown of it, the line
    // that stands for the rest left out.
    const auto longRunStart = view.End();
    give (static_cast<int> (LogView::kLinesShown) + kShortRun);
    const auto shown = view.getText();
    EXPECT_EQ (view.TextSince (longRunStart), shown.fromFirstOccurrenceOf ("\n", false, false));
    EXPECT_TRUE (view.TextSince (longRunStart).startsWith ("Line ")) << view.TextSince (longRunStart).substring (0, 80);
}
