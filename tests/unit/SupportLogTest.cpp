// The support log: what the log view shows, line for line, each line behind
// its time, under the XDG state directory; the newest runs kept; a directory
// that cannot be written costs one line on standard error and nothing else.
#include "SupportLog.h"
#include "MainComponent.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <libusb.h>
#include <sys/utsname.h>
#include <thread>
#include <vector>

namespace
{
// Points XDG_STATE_HOME somewhere of the test's choosing for one test.
class StateHome final
{
public:
    explicit StateHome (const juce::String& path)
        : previous (std::getenv ("XDG_STATE_HOME"))
    {
        ::setenv ("XDG_STATE_HOME", path.toRawUTF8(), 1);
    }
    ~StateHome() { ::setenv ("XDG_STATE_HOME", previous.c_str(), 1); }

private:
    std::string previous;
};

class SupportLogTest : public ::testing::Test
{
protected:
    void SetUp() override { scratch.createDirectory(); }
    void TearDown() override { scratch.deleteRecursively(); }

    juce::File LogDirectory() const { return scratch.getChildFile ("velmora-updater"); }

    juce::Array<juce::File> RunFiles() const
    {
        auto files = LogDirectory().findChildFiles (juce::File::findFiles, false, "*.log");
        files.sort();
        return files;
    }

    juce::File scratch = juce::File::createTempFile ("support-log-test");
};

// "2026-12-17T06:45:01.123" and a zone, "Z" or "+01:00": ISO 8601 to the millisecond.
bool IsTimeStamp (const std::string& text)
{
    const std::string shape = "dddd-dd-ddTdd:dd:dd.ddd";
    if (text.size() < shape.size())
        return false;
    for (size_t i = 0; i < shape.size(); ++i)
        if (shape[i] == 'd' ? !std::isdigit (static_cast<unsigned char> (text[i])) : text[i] != shape[i])
            return false;
    const auto zone = text.substr (shape.size());
    return zone == "Z" || (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':');
}

// The file's lines after its three-line header, each parted from its stamp.
std::vector<std::string> StampedLines (const juce::File& file, std::vector<std::string>& header)
{
    const auto text = file.loadFileAsString();
    juce::StringArray lines;
    lines.addLines (text);
    if (text.endsWith ("\n"))
        lines.remove (lines.size() - 1); // the file's last line ends as every line does
    std::vector<std::string> shown;
    for (int i = 0; i < lines.size(); ++i)
    {
        const auto line = lines[i].toStdString();
        if (i < 3)
        {
            header.push_back (line);
            continue;
        }
        const auto space = line.find (' ');
        EXPECT_TRUE (space != std::string::npos && IsTimeStamp (line.substr (0, space)))
            << "no time stamp on line " << i << ": " << line;
        shown.push_back (space == std::string::npos ? line : line.substr (space + 1));
    }
    return shown;
}

} // namespace

TEST_F (SupportLogTest, HoldsTheViewsLinesInOrderEachStampedBehindAHeader)
{
    const StateHome home (scratch.getFullPathName());
    juce::TextEditor view;
    view.setMultiLine (true);
    juce::File file;
    {
        SupportLog log (view);
        file = log.File();
        view.insertTextAtCaret ("Orvelle Velmora firmware updater started\n");
        PumpMessages();
        // A line the view shows in two parts, and a blank one: the failure
        // line has no line feed, and the next update's first line follows it.
        appendToLog (view, std::string ("Firmware update failed."));
        PumpMessages();
        appendToLog (view, std::string ("Starting device firmware update\n\n"));
        PumpMessages();
        // The last change, not yet announced when the log goes.
        appendToLog (view, std::string ("Could not find/open device\n"));
    }

    ASSERT_TRUE (file.existsAsFile());
    EXPECT_EQ (file.getParentDirectory(), LogDirectory());
    std::vector<std::string> header;
    const auto shown = StampedLines (file, header);
    EXPECT_EQ (shown, (std::vector<std::string>{"Orvelle Velmora firmware updater started",
                                                "Firmware update failed.Starting device firmware update", "",
                                                "Could not find/open device"}));
    utsname kernel{};
    ASSERT_EQ (::uname (&kernel), 0);
    ASSERT_EQ (header.size(), 3u);
    EXPECT_EQ (header[0], "VelmoraUpdater " VELMORA_VERSION);
    const auto* usb = libusb_get_version();
    EXPECT_EQ (header[1], "libusb " + std::to_string (usb->major) + "." + std::to_string (usb->minor) + "." +
                              std::to_string (usb->micro) + "." + std::to_string (usb->nano));
    EXPECT_NE (header[2].find (kernel.release), std::string::npos) << header[2];
}

// The display is gone: what the view showed, announced or not, is in the
// file, and the lines it would have shown follow it there as they come, from
// the worker's thread; what the view does from then on is not followed.
TEST_F (SupportLogTest, OnceTheViewIsGoneTheLinesItWouldHaveShownFollowWhatItShowed)
{
    const StateHome home (scratch.getFullPathName());
    juce::TextEditor view;
    view.setMultiLine (true);
    juce::File file;
    {
        SupportLog log (view);
        file = log.File();
        view.insertTextAtCaret ("Orvelle Velmora firmware updater started\n");
        PumpMessages();
        // Shown, its change not yet announced when the display goes.
        appendToLog (view, std::string ("Starting device firmware update\n... Downloading"));

        log.StopFollowingView();
        std::thread (
            [&]
            {
                log.Append (" image to device\n");
                log.Append ("Firmware update failed.");
                log.Append ("Device firmware update complete.\n");
            })
            .join();
        appendToLog (view, std::string ("drawn nowhere\n"));
        PumpMessages();
    }

    std::vector<std::string> header;
    EXPECT_EQ (StampedLines (file, header),
               (std::vector<std::string>{"Orvelle Velmora firmware updater started", "Starting device firmware update",
                                         "... Downloading image to device",
                                         "Firmware update failed.Device firmware update complete."}));
}

TEST_F (SupportLogTest, KeepsTheNewestRunsAndNothingItDidNotWrite)
{
    const StateHome home (scratch.getFullPathName());
    ASSERT_TRUE (LogDirectory().createDirectory());
    // Twenty earlier runs, oldest first, and files that are not runs of the app.
    for (int run = 0; run < SupportLog::kRunsKept; ++run)
        ASSERT_TRUE (LogDirectory()
                         .getChildFile (juce::String ("velmora-updater-20250101-0000") +
                                        juce::String (run).paddedLeft ('0', 2) + "-000.log")
                         .replaceWithText ("old\n"));
    const auto notes = LogDirectory().getChildFile ("notes.log");
    const auto lookalike = LogDirectory().getChildFile ("velmora-updater-mine.log");
    ASSERT_TRUE (notes.replaceWithText ("mine\n") && lookalike.replaceWithText ("mine\n"));

    juce::TextEditor view;
    juce::File newest;
    {
        SupportLog log (view);
        newest = log.File();
    }
    const auto files = RunFiles();
    EXPECT_FALSE (LogDirectory().getChildFile ("velmora-updater-20250101-000000-000.log").exists())
        << "the oldest run stays";
    EXPECT_TRUE (LogDirectory().getChildFile ("velmora-updater-20250101-000001-000.log").exists());
    EXPECT_TRUE (newest.existsAsFile());
    EXPECT_TRUE (notes.existsAsFile() && lookalike.existsAsFile()) << "a file the app did not name was removed";
    EXPECT_EQ (files.size(), SupportLog::kRunsKept + 2);
}

TEST_F (SupportLogTest, UnwritableDirectoryCostsOneLineOnStderrAndLeavesTheViewAlone)
{
    // A directory below a plain file cannot be made, not even by root.
    const auto plainFile = scratch.getChildFile ("not-a-directory");
    ASSERT_TRUE (plainFile.replaceWithText ("x"));
    const StateHome home (plainFile.getChildFile ("state").getFullPathName());
    StreamCapture errors (std::cerr);
    juce::TextEditor view;
    view.setMultiLine (true);
    {
        SupportLog log (view);
        EXPECT_FALSE (log.File().exists());
        view.insertTextAtCaret ("Orvelle Velmora firmware updater started\n");
        PumpMessages();
        appendToLog (view, std::string ("Starting device firmware update\n"));
        PumpMessages();
    }
    EXPECT_EQ (view.getText(), "Orvelle Velmora firmware updater started\nStarting device firmware update\n");
    const auto said = errors.Text();
    EXPECT_EQ (std::count (said.begin(), said.end(), '\n'), 1) << said;
    EXPECT_NE (said.find ("support log"), std::string::npos) << said;
}

TEST (SupportLogDirectoryTest, FollowsXdgStateHomeOnlyWhenItIsAbsolute)
{
    const auto home = juce::File::getSpecialLocation (juce::File::userHomeDirectory);
    const struct
    {
        const char* stateHome;
        juce::File expected;
    } cases[] = {
        {"/var/tmp/state", juce::File ("/var/tmp/state/velmora-updater")},
        {"", home.getChildFile (".local/state/velmora-updater")},
        {"relative/state", home.getChildFile (".local/state/velmora-updater")},
    };
    for (const auto& c : cases)
    {
        const StateHome state (c.stateHome);
        EXPECT_EQ (SupportLog::Directory(), c.expected) << "XDG_STATE_HOME=" << c.stateHome;
    }
}
