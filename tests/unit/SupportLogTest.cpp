// The support log: what the log view shows, line for line, each line behind
// its time in UTC, under the XDG state directory; the newest runs kept; a
// folder that cannot be used or trusted, or a disk that fills, costs one line
// on standard error and one reason for the window, and leaves no empty file.
#include "SupportLog.h"
#include "MainComponent.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <libusb.h>
#include <optional>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <thread>
#include <unistd.h>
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

bool HasShape (const std::string& text, const std::string& shape)
{
    if (text.size() != shape.size())
        return false;
    for (size_t i = 0; i < shape.size(); ++i)
        if (shape[i] == '#' ? !std::isdigit (static_cast<unsigned char> (text[i])) : text[i] != shape[i])
            return false;
    return true;
}

// "2026-12-17T06:45:01.123Z": ISO 8601 in UTC to the millisecond.
bool IsTimeStamp (const std::string& text) { return HasShape (text, "####-##-##T##:##:##.###Z"); }

// "velmora-updater-", before a run's start time in its file's name.
constexpr size_t kFilePrefixLength = 16;

// Now in UTC, as strftime writes it, to the second.
std::string UtcNow (const char* format)
{
    const auto now = std::time (nullptr);
    std::tm fields{};
    ::gmtime_r (&now, &fields);
    char text[32];
    return std::string (text, std::strftime (text, sizeof (text), format, &fields));
}

// The second a moment written in UTC stands for, read back by the test's own
// means; nullopt when the text is not of `shape` ("#" a digit) or its fields
// do not parse as `fields` does.
std::optional<std::time_t> UtcSecond (const std::string& text, const std::string& shape, const char* fields)
{
    std::tm utc{};
    int milliseconds = 0;
    if (!HasShape (text, shape) || std::sscanf (text.c_str(), fields, &utc.tm_year, &utc.tm_mon, &utc.tm_mday,
                                                &utc.tm_hour, &utc.tm_min, &utc.tm_sec, &milliseconds) != 7)
        return std::nullopt;
    constexpr int kFirstYear = 1900;
    utc.tm_year -= kFirstYear;
    utc.tm_mon -= 1; // from 0
    return ::timegm (&utc);
}

// Every reason the log gives for being lost, as the window would hear it.
struct Losses
{
    std::vector<juce::String> heard;
    SupportLog::LossReport Report()
    {
        return [this] (const juce::String& why) { heard.push_back (why); };
    }
};

using FileStatus = struct stat;

// Runs the code under test with a umask of the test's choosing.
class Umask final
{
public:
    explicit Umask (mode_t mask)
        : previous (::umask (mask))
    {
    }
    ~Umask() { ::umask (previous); }
    Umask (const Umask&) = delete;
    Umask& operator= (const Umask&) = delete;

private:
    mode_t previous;
};

std::string Octal (mode_t mode)
{
    char text[8];
    return std::string (text, size_t (std::snprintf (text, sizeof (text), "%04o", unsigned (mode))));
}

// The permission bits of what stands at `file`, not following a link, in
// octal; "none" when nothing does.
std::string ModeOf (const juce::File& file)
{
    FileStatus status{};
    if (::lstat (file.getFullPathName().toRawUTF8(), &status) != 0)
        return "none";
    return Octal (status.st_mode & 07777);
}

// What a write past the limit of a FileSizeLimit fails with, in words.
juce::String FileTooLarge() { return std::strerror (EFBIG); }

size_t LineCount (const std::string& text) { return static_cast<size_t> (std::count (text.begin(), text.end(), '\n')); }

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

// The lines a view shows, each without its line feed; an open last line too.
std::vector<std::string> ViewLines (const juce::String& text)
{
    juce::StringArray lines;
    lines.addLines (text);
    if (text.endsWith ("\n"))
        lines.remove (lines.size() - 1);
    std::vector<std::string> shown;
    for (const auto& line : lines)
        shown.push_back (line.toStdString());
    return shown;
}

// A line the window shows as the bus changes, numbered so that no two are alike.
std::string ChangeLine (int i)
{
    return "Connected: Device Product :\"Velmora\", Manufacturer :\"Orvelle\", Serial \"VLM-" + std::to_string (i) +
           "\", vId = 0x3a7d pId = 0x0003 Firmware Version = v01.00\n";
}

// Gives the view lines numbered from `next` on, `count` of them in one go, and
// notes each in `given`.
void GiveLines (juce::TextEditor& view, int& next, int count, std::vector<std::string>& given)
{
    std::string burst;
    for (const int end = next + count; next < end; ++next)
    {
        const auto line = ChangeLine (next);
        burst += line;
        given.push_back (line.substr (0, line.size() - 1));
    }
    appendToLog (view, burst);
}

} // namespace

TEST_F (SupportLogTest, HoldsTheViewsLinesInOrderEachStampedBehindAHeader)
{
    const StateHome home (scratch.getFullPathName());
    // Local time is not UTC here: a name or a stamp in local time shows.
    const TimeZone paris ("Europe/Paris");
    juce::TextEditor view;
    view.setMultiLine (true);
    juce::File file;
    const auto began = UtcNow ("%Y%m%d-%H%M%S");
    const auto stampBegan = UtcNow ("%Y-%m-%dT%H:%M:%S");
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
    const auto ended = UtcNow ("%Y%m%d-%H%M%S");
    const auto stampEnded = UtcNow ("%Y-%m-%dT%H:%M:%S");

    ASSERT_TRUE (file.existsAsFile());
    EXPECT_EQ (file.getParentDirectory(), LogDirectory());
    // Named by the moment the run began, in UTC: "velmora-updater-20261228-052226-191Z.log".
    const auto name = file.getFileName().toStdString();
    ASSERT_TRUE (HasShape (name, "velmora-updater-########-######-###Z.log")) << name;
    const auto startTime = name.substr (16, 15);
    EXPECT_TRUE (began <= startTime && startTime <= ended) << name << " is not between " << began << " and " << ended;
    std::vector<std::string> header;
    const auto shown = StampedLines (file, header);
    for (const auto& line : juce::StringArray::fromLines (file.loadFileAsString()))
        if (IsTimeStamp (line.upToFirstOccurrenceOf (" ", false, false).toStdString()))
        {
            const auto second = line.substring (0, 19).toStdString();
            EXPECT_TRUE (stampBegan <= second && second <= stampEnded) << line << " is not UTC";
        }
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

// The view counts characters, not bytes: text beyond ASCII, shown in parts
// with a line left open between them, comes out of it whole and once.
TEST_F (SupportLogTest, TakesEachPartTheViewShowsOnceWhateverItsCharacters)
{
    const StateHome home (scratch.getFullPathName());
    juce::TextEditor view;
    view.setMultiLine (true);
    auto log = std::make_optional<SupportLog> (view);
    const auto file = log->File();
    for (const char* part :
         {"Caf\xc3\xa9 \xe2\x80\x93 ", "\xe6\x97\xa5\xe6\x9c\xac\n", "\xf0\x9f\x94\x8c plugged\n", "last"})
    {
        appendToLog (view, std::string (part));
        PumpMessages();
    }
    log.reset();
    std::vector<std::string> header;
    EXPECT_EQ (StampedLines (file, header),
               (std::vector<std::string>{"Caf\xc3\xa9 \xe2\x80\x93 \xe6\x97\xa5\xe6\x9c\xac",
                                         "\xf0\x9f\x94\x8c plugged", "last"}));
}

// Under a local time that is not UTC, every moment the file holds is when it
// was written, in UTC, as the test's own clock has it: the name the run began
// at, the stamp on the window's first line and on every line after it, those
// written once the view is gone too.
TEST_F (SupportLogTest, UnderParisTimeEveryMomentWrittenIsTheUtcOfItsWriting)
{
    const StateHome home (scratch.getFullPathName());
    const TimeZone paris ("Europe/Paris");
    // The test's clock and the app's may read a second apart; Paris is an
    // hour or two off UTC.
    constexpr std::time_t kSlackSeconds = 2;
    constexpr long kSecondsPerHour = 3600;
    const auto began = std::time (nullptr);
    std::tm local{};
    ::localtime_r (&began, &local);
    ASSERT_GE (local.tm_gmtoff, kSecondsPerHour) << "the zone is not in force";
    {
        CoutCapture out;
        MainComponent window;
        PumpMessages();
    }
    {
        juce::TextEditor view;
        view.setMultiLine (true);
        SupportLog log (view);
        appendToLog (view, std::string ("Starting device firmware update\n"));
        log.StopFollowingView();
        std::thread ([&] { log.Append ("Detaching device from application mode.\n"); }).join();
    }
    const auto ended = std::time (nullptr);
    const auto expectNow = [&] (std::optional<std::time_t> second, const std::string& text)
    {
        ASSERT_TRUE (second.has_value()) << text << " is no moment in UTC";
        EXPECT_TRUE (began - kSlackSeconds <= *second && *second <= ended + kSlackSeconds)
            << text << " is " << *second - began << " s from the test's start, which took " << ended - began << " s";
    };

    const auto runs = RunFiles();
    ASSERT_EQ (runs.size(), 2);
    for (const auto& run : runs)
    {
        SCOPED_TRACE (run.getFileName());
        const auto name = run.getFileName().toStdString();
        // What may follow it, an attempt's number and the suffix, is another test's.
        const auto startShape = std::string ("########-######-###Z");
        expectNow (
            UtcSecond (name.substr (kFilePrefixLength, startShape.size()), startShape, "%4d%2d%2d-%2d%2d%2d-%3dZ"),
            name);
        juce::StringArray lines;
        lines.addLines (run.loadFileAsString().trimEnd());
        constexpr int kHeaderLines = 3;
        ASSERT_GT (lines.size(), kHeaderLines);
        for (int i = kHeaderLines; i < lines.size(); ++i)
        {
            const auto stamp = lines[i].upToFirstOccurrenceOf (" ", false, false).toStdString();
            expectNow (UtcSecond (stamp, "####-##-##T##:##:##.###Z", "%4d-%2d-%2dT%2d:%2d:%2d.%3dZ"),
                       lines[i].toStdString());
        }
    }
    const auto written = runs[0].loadFileAsString() + runs[1].loadFileAsString();
    EXPECT_TRUE (written.contains (" Orvelle Velmora firmware updater started\n"));
    EXPECT_TRUE (written.contains (" Detaching device from application mode.\n"));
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

// On a machine whose clock is behind the newest name (a dead clock battery,
// say), this run's name sorts before earlier runs': its file is kept all the
// same, beside the newest of the others, and the rest go as ever.
TEST_F (SupportLogTest, KeepsThisRunsFileWhateverTheClockSays)
{
    const StateHome home (scratch.getFullPathName());
    const struct
    {
        const char* earlier; // the runs already there
        int past, future;    // how many are named before now, and after it
    } cases[] = {
        {"as many as are kept, all named in the future", 0, SupportLog::kRunsKept},
        {"more than are kept, all named in the future", 0, SupportLog::kRunsKept + 5},
        {"some named in the past, most in the future", 6, SupportLog::kRunsKept - 3},
        {"one fewer than are kept, all named in the future", 0, SupportLog::kRunsKept - 1},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.earlier);
        LogDirectory().deleteRecursively();
        ASSERT_TRUE (LogDirectory().createDirectory());
        juce::StringArray earlier; // oldest first
        const auto make = [&] (const char* day, int second)
        {
            earlier.add (juce::String ("velmora-updater-") + day + "-0000" + juce::String (second).paddedLeft ('0', 2) +
                         "-000Z.log");
            return LogDirectory().getChildFile (earlier[earlier.size() - 1]).replaceWithText ("old\n");
        };
        for (int run = 0; run < c.past; ++run)
            ASSERT_TRUE (make ("20250101", run));
        for (int run = 0; run < c.future; ++run)
            ASSERT_TRUE (make ("20990101", run));

        juce::TextEditor view;
        juce::File own;
        {
            SupportLog log (view);
            own = log.File();
        }
        EXPECT_TRUE (own.existsAsFile()) << own.getFileName() << " was removed by its own run";
        juce::StringArray expected;
        for (int i = std::max (0, earlier.size() - (SupportLog::kRunsKept - 1)); i < earlier.size(); ++i)
            expected.add (earlier[i]);
        expected.add (own.getFileName());
        juce::StringArray left;
        for (const auto& file : RunFiles())
            left.add (file.getFileName());
        expected.sort (false);
        left.sort (false);
        EXPECT_EQ (left.joinIntoString ("\n"), expected.joinIntoString ("\n"));
    }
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
    Losses losses;
    {
        SupportLog log (view);
        EXPECT_FALSE (log.File().exists());
        // The reason is the owner's to show; the log itself never writes to the view.
        log.ReportLossTo (losses.Report());
        view.insertTextAtCaret ("Orvelle Velmora firmware updater started\n");
        PumpMessages();
        appendToLog (view, std::string ("Starting device firmware update\n"));
        PumpMessages();
    }
    EXPECT_EQ (view.getText(), "Orvelle Velmora firmware updater started\nStarting device firmware update\n");
    const auto said = errors.Text();
    EXPECT_EQ (std::count (said.begin(), said.end(), '\n'), 1) << said;
    EXPECT_NE (said.find ("support log"), std::string::npos) << said;
    const auto folder = plainFile.getChildFile ("state/velmora-updater").getFullPathName();
    EXPECT_EQ (losses.heard, std::vector<juce::String>{folder + ": Not a directory"});
}

TEST_F (SupportLogTest, KeepsRunsAsTheyBeganAcrossLocalAndUtcNames)
{
    const StateHome home (scratch.getFullPathName());
    ASSERT_TRUE (LogDirectory().createDirectory());
    const auto make = [this] (const juce::String& stamp)
    { return LogDirectory().getChildFile ("velmora-updater-" + stamp + ".log").replaceWithText ("old\n"); };
    // Local-time names were all made before the first UTC one, whatever
    // their digits say; a name's second attempt came after its first.
    const juce::StringArray local = {"20201228-070000-000", "20201228-070000-000-1", "20201228-070001-000"};
    for (const auto& stamp : local)
        ASSERT_TRUE (make (stamp));
    ASSERT_TRUE (make ("20201228-050000-000Z") && make ("20201228-050000-000Z-1"));
    for (int second = 1; second < SupportLog::kRunsKept - 1; ++second)
        ASSERT_TRUE (make ("20201228-0500" + juce::String (second).paddedLeft ('0', 2) + "-000Z"));
    // Named as runs are, but no run's file: a link to a file elsewhere, and a folder.
    const auto elsewhere = scratch.getChildFile ("elsewhere.txt");
    ASSERT_TRUE (elsewhere.replaceWithText ("not the app's\n"));
    const auto elsewhereText = elsewhere.loadFileAsString();
    const auto link = LogDirectory().getChildFile ("velmora-updater-20000101-000000-000Z.log");
    ASSERT_EQ (::symlink (elsewhere.getFullPathName().toRawUTF8(), link.getFullPathName().toRawUTF8()), 0);
    const auto folder = LogDirectory().getChildFile ("velmora-updater-20000101-000001-000Z.log");
    ASSERT_TRUE (folder.createDirectory());

    juce::TextEditor view;
    juce::File newest;
    {
        SupportLog log (view);
        newest = log.File();
    }
    juce::StringArray left;
    for (const auto& file : RunFiles())
        left.add (file.getFileName());
    juce::StringArray expected = {"velmora-updater-20201228-050000-000Z-1.log"};
    for (int second = 1; second < SupportLog::kRunsKept - 1; ++second)
        expected.add ("velmora-updater-20201228-0500" + juce::String (second).paddedLeft ('0', 2) + "-000Z.log");
    expected.add (newest.getFileName());
    expected.add (link.getFileName());
    left.sort (false);
    expected.sort (false);
    EXPECT_EQ (left.joinIntoString ("\n"), expected.joinIntoString ("\n"));
    EXPECT_EQ (elsewhere.loadFileAsString(), elsewhereText) << "a link was followed";
    EXPECT_TRUE (folder.isDirectory());
}

// What each spoiled form of the folder costs: no file anywhere, one line on
// standard error, one reason for the window; the spoiled thing left as it was.
TEST_F (SupportLogTest, UsesOnlyARealFolderOfThisUsersThatNoOtherUserMayWrite)
{
    const auto folder = LogDirectory().getFullPathName();
    const auto elsewhere = scratch.getChildFile ("elsewhere");
    const auto linkTo = [this] (const juce::File& target)
    { return ::symlink (target.getFullPathName().toRawUTF8(), LogDirectory().getFullPathName().toRawUTF8()) == 0; };
    const auto folderWith = [this] (mode_t mode)
    { return LogDirectory().createDirectory() && ::chmod (LogDirectory().getFullPathName().toRawUTF8(), mode) == 0; };
    constexpr uid_t kOtherUser = 12345;
    const bool root = ::geteuid() == 0;
    const struct
    {
        const char* form;
        std::function<bool()> spoil; // false: this form cannot be made here
        juce::String why;            // empty: the folder is fit for use
    } cases[] = {
        {"missing", [] { return true; }, {}},
        {"a link to a folder", [&] { return elsewhere.createDirectory() && linkTo (elsewhere); },
         "it is a symbolic link, not a folder"},
        {"a dangling link", [&] { return linkTo (elsewhere); }, "it is a symbolic link, not a folder"},
        {"a FIFO", [&] { return ::mkfifo (folder.toRawUTF8(), 0600) == 0; }, "it is not a folder"},
        {"a plain file", [this] { return LogDirectory().replaceWithText ("x"); }, "it is not a folder"},
        {"mode 0777", [&] { return folderWith (0777); }, "other users may write to it (mode 0777)"},
        {"writable by its group", [&] { return folderWith (0770); }, "other users may write to it (mode 0770)"},
        {"another user's",
         [&] { return folderWith (0700) && ::chown (folder.toRawUTF8(), kOtherUser, ::getegid()) == 0; },
         "it belongs to user " + juce::String (kOtherUser) + ", not to this one (" + juce::String (::geteuid()) + ")"},
        // Root writes wherever it likes.
        {"unwritable", [&] { return !root && folderWith (0500); }, "Permission denied"},
        {"unreadable", [&] { return !root && folderWith (0300); }, "Permission denied"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.form);
        scratch.deleteRecursively();
        ASSERT_TRUE (scratch.createDirectory());
        const StateHome home (scratch.getFullPathName());
        if (!c.spoil())
        {
            std::cout << "[ SKIPPED  ] " << c.form << ": cannot be made by this user\n";
            continue;
        }
        FileStatus before{};
        ::lstat (folder.toRawUTF8(), &before);
        StreamCapture errors (std::cerr);
        Losses losses;
        juce::TextEditor view;
        juce::File made;
        {
            SupportLog log (view);
            log.ReportLossTo (losses.Report());
            made = log.File();
        }
        if (c.why.isEmpty())
        {
            EXPECT_TRUE (made.existsAsFile());
            EXPECT_TRUE (losses.heard.empty());
            EXPECT_EQ (errors.Text(), "");
            FileStatus status{};
            ASSERT_EQ (::lstat (folder.toRawUTF8(), &status), 0);
            EXPECT_EQ (status.st_mode & 07777, 0700u) << "a folder for state is the user's alone";
            continue;
        }
        EXPECT_FALSE (made.exists());
        EXPECT_EQ (losses.heard, std::vector<juce::String>{folder + ": " + c.why});
        EXPECT_EQ (errors.Text(), "VelmoraUpdater: this run has no support log, " + folder + ": " + c.why + "\n");
        // Nothing made beside the spoiled thing, nor inside it, nor where it leads.
        EXPECT_TRUE (elsewhere.findChildFiles (juce::File::findFilesAndDirectories, true).isEmpty());
        FileStatus after{};
        ::lstat (folder.toRawUTF8(), &after);
        EXPECT_EQ (after.st_mode, before.st_mode);
        EXPECT_EQ (after.st_uid, before.st_uid);
        EXPECT_EQ (scratch.findChildFiles (juce::File::findFilesAndDirectories, false).size(),
                   elsewhere.exists() ? 2 : 1);
        if (S_ISDIR (after.st_mode))
        {
            ::chmod (folder.toRawUTF8(), 0700);
            EXPECT_TRUE (LogDirectory().findChildFiles (juce::File::findFilesAndDirectories, true).isEmpty());
        }
    }
}

// The runs' files hold serial numbers: each is the user's alone, and so is
// every folder the app makes for them, whatever umask it was started with. A
// folder the user already has, and that no other user may write to, is used
// as it is, its mode left alone.
TEST_F (SupportLogTest, TheFoldersItMakesAndEveryRunsFileAreTheUsersAloneWhateverTheUmask)
{
    // Where XDG_STATE_HOME points, below the scratch folder, and how much of it stands.
    const auto stateHome = scratch.getChildFile ("state/home");
    const auto folder = stateHome.getChildFile ("velmora-updater");
    const struct
    {
        const char* form;
        bool stateHomeThere;
        int existingMode;             // of the app's folder; -1: not there yet
        std::vector<juce::File> made; // by the app
    } cases[] = {
        {"no state home", false, -1, {scratch.getChildFile ("state"), stateHome, folder}},
        {"a state home without the app's folder", true, -1, {folder}},
        {"the app's folder, the user's alone", true, 0700, {}},
        {"the app's folder, readable by others", true, 0755, {}},
        {"the app's folder, readable by its group", true, 0750, {}},
    };
    for (const mode_t mask : {mode_t (0), mode_t (022)})
        for (const auto& c : cases)
        {
            SCOPED_TRACE (std::string (c.form) + ", umask " + Octal (mask));
            scratch.deleteRecursively();
            ASSERT_TRUE (scratch.createDirectory());
            const StateHome home (stateHome.getFullPathName());
            if (c.stateHomeThere)
            {
                ASSERT_TRUE (stateHome.createDirectory());
            }
            if (c.existingMode >= 0)
            {
                ASSERT_TRUE (folder.createDirectory() &&
                             ::chmod (folder.getFullPathName().toRawUTF8(), mode_t (c.existingMode)) == 0);
            }
            StreamCapture errors (std::cerr);
            juce::TextEditor view;
            view.setMultiLine (true);
            std::vector<juce::File> files;
            {
                const Umask permissive (mask);
                // Two runs at once: the second takes the next free name.
                SupportLog first (view);
                SupportLog second (view);
                files = {first.File(), second.File()};
                view.insertTextAtCaret ("Orvelle Velmora firmware updater started\n");
            }
            EXPECT_EQ (errors.Text(), "");
            for (const auto& made : c.made)
                EXPECT_EQ (ModeOf (made), "0700") << made.getFullPathName();
            if (c.existingMode >= 0)
            {
                EXPECT_EQ (ModeOf (folder), Octal (mode_t (c.existingMode))) << "the user's own folder was changed";
            }
            for (const auto& file : files)
            {
                ASSERT_EQ (file.getParentDirectory(), folder);
                EXPECT_EQ (ModeOf (file), "0600") << file.getFileName();
            }
            EXPECT_NE (files[0], files[1]);
        }
}

// A disk that fills: before the header, part-way through it, and later in the
// run. The reason is heard once; a file that got something keeps it, and one
// that got nothing is not left as the newest run.
TEST_F (SupportLogTest, AFullDiskLeavesNoEmptyFileAndIsToldOnce)
{
    const StateHome home (scratch.getFullPathName());
    constexpr rlim_t kPartOfTheHeader = 10;
    constexpr rlim_t kPartOfALine = 5;
    const struct
    {
        const char* when;
        bool atStart;
        rlim_t bytes; // what the disk takes, from the start or from the header's end
    } cases[] = {
        {"before the header", true, 0},
        {"in the header", true, kPartOfTheHeader},
        {"in the run", false, kPartOfALine},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.when);
        LogDirectory().deleteRecursively();
        StreamCapture errors (std::cerr);
        Losses losses;
        juce::TextEditor view;
        view.setMultiLine (true);
        juce::File file;
        juce::int64 kept = 0;
        {
            std::optional<FileSizeLimit> full;
            if (c.atStart)
                full.emplace (c.bytes);
            SupportLog log (view);
            log.ReportLossTo (losses.Report());
            file = RunFiles().isEmpty() ? juce::File() : RunFiles().getFirst();
            if (!c.atStart)
            {
                kept = file.getSize() + static_cast<juce::int64> (c.bytes);
                full.emplace (static_cast<rlim_t> (kept));
            }
            else
                kept = static_cast<juce::int64> (c.bytes);
            appendToLog (view, std::string ("Starting device firmware update\n"));
            PumpMessages();
            appendToLog (view, std::string ("Detaching device from application mode.\n"));
            PumpMessages();
            EXPECT_EQ (losses.heard.size(), 1u);
        }
        EXPECT_EQ (LineCount (errors.Text()), 1u) << errors.Text();
        const auto runs = RunFiles();
        if (kept == 0)
        {
            EXPECT_TRUE (runs.isEmpty()) << "an empty file stayed: " << runs.getFirst().getFullPathName();
            continue;
        }
        ASSERT_EQ (runs.size(), 1);
        EXPECT_EQ (runs.getFirst().getSize(), kept) << "what the disk took is kept";
        ASSERT_EQ (losses.heard.size(), 1u);
        EXPECT_EQ (losses.heard.front(), runs.getFirst().getFullPathName() + ": " + FileTooLarge());
    }
}

// The window's side: the reason is one line right below the first, or where
// the view stood when the file was lost, and only once.
TEST_F (SupportLogTest, TheWindowSaysOnceWhyItsLogIsNotKept)
{
    const StateHome home (scratch.getFullPathName());
    CoutCapture out;
    StreamCapture errors (std::cerr);
    {
        ASSERT_TRUE (LogDirectory().createDirectory());
        ASSERT_EQ (::chmod (LogDirectory().getFullPathName().toRawUTF8(), 0777), 0);
        MainComponent component;
        EXPECT_EQ (FindLog (component)->getText(), "Orvelle Velmora firmware updater started\n"
                                                   "This run's log cannot be saved: " +
                                                       LogDirectory().getFullPathName() +
                                                       ": other users may write to it (mode 0777)\n"
                                                       "Detected Orvelle devices:\n"
                                                       "\n"
                                                       "Could not find/open Velmora device\n");
    }
    ASSERT_EQ (::chmod (LogDirectory().getFullPathName().toRawUTF8(), 0700), 0);
    {
        MainComponent component;
        auto& view = *FindLog (component);
        PumpMessages();
        const auto before = view.getText();
        const auto file = RunFiles().getLast();
        const FileSizeLimit full (static_cast<rlim_t> (file.getSize()));
        appendToLog (view, std::string ("Connected: Device vId = 0x3a7d pId = 0x0004\n"));
        PumpMessages();
        appendToLog (view, std::string ("Disconnected: Device vId = 0x3a7d pId = 0x0004\n"));
        PumpMessages();
        EXPECT_EQ (view.getText(), before +
                                       "Connected: Device vId = 0x3a7d pId = 0x0004\n"
                                       "This run's log cannot be saved: " +
                                       file.getFullPathName() + ": " + FileTooLarge() +
                                       "\n"
                                       "Disconnected: Device vId = 0x3a7d pId = 0x0004\n");
    }
    EXPECT_EQ (LineCount (errors.Text()), 2u) << "one line for each run:\n" << errors.Text();
    EXPECT_EQ (out.Text(), "");
}

// Past its limit the window keeps its last lines, with one above them that
// says where the older ones are, and the file holds every line the view was
// given, once and in order: lines given one at a time, in a burst longer than
// the lines let go at once, in one longer than the view keeps, and a last one
// left open.
TEST_F (SupportLogTest, PastItsLimitTheViewKeepsItsLastLinesAndTheFileEveryOne)
{
    const struct
    {
        const char* run;
        mode_t folderMode;
        bool fileKept;
    } cases[] = {
        {"a run with its file", 0700, true},
        {"a run whose log cannot be saved", 0777, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.run);
        LogDirectory().deleteRecursively();
        ASSERT_TRUE (LogDirectory().createDirectory());
        ASSERT_EQ (::chmod (LogDirectory().getFullPathName().toRawUTF8(), c.folderMode), 0);
        const StateHome home (scratch.getFullPathName());
        CoutCapture out;
        StreamCapture errors (std::cerr);
        std::vector<std::string> given;
        juce::File file;
        juce::String shown;
        {
            MainComponent window;
            auto& view = *FindLog (window);
            PumpMessages();
            given = ViewLines (view.getText());
            if (c.fileKept)
            {
                ASSERT_EQ (RunFiles().size(), 1);
                file = RunFiles().getFirst();
            }
            int next = 0;
            constexpr int kOneAtATime = 5200;
            constexpr int kLongBurst = 1200;
            constexpr int kTakenEvery = 700;
            while (next < kOneAtATime)
            {
                GiveLines (view, next, 1, given);
                if (next % kTakenEvery == 0)
                    PumpMessages (1);
            }
            GiveLines (view, next, kLongBurst, given);
            PumpMessages (1);
            GiveLines (view, next, static_cast<int> (LogView::kLinesShown) + kLongBurst, given);
            GiveLines (view, next, 1, given);
            appendToLog (view, std::string ("Firmware update failed."));
            given.push_back ("Firmware update failed.");
            PumpMessages();
            shown = view.getText();
        }
        const auto lines = ViewLines (shown);
        ASSERT_FALSE (lines.empty());
        EXPECT_EQ (lines.front(), c.fileKept ? "Older lines are no longer shown here; this run's log has them all: " +
                                                   file.getFullPathName().toStdString()
                                             : std::string ("Older lines are gone: this run's log cannot be saved."));
        // The last line is left open: the lines the view keeps are those before it.
        const auto kept = lines.size() - 1;
        EXPECT_LE (kept, LogView::kLinesShown + 1);
        EXPECT_GT (kept, LogView::kLinesShown - LogView::kLinesLetGoAtOnce);
        EXPECT_TRUE (std::equal (lines.begin() + 1, lines.end(), given.end() - static_cast<std::ptrdiff_t> (kept)))
            << "the view's lines are not the last it was given";
        EXPECT_FALSE (shown.contains ("VLM-0\"")) << "the first lines given are still shown";
        if (c.fileKept)
        {
            std::vector<std::string> header;
            EXPECT_EQ (StampedLines (file, header), given);
            EXPECT_EQ (errors.Text(), "");
        }
        else
            EXPECT_TRUE (RunFiles().isEmpty());
        EXPECT_EQ (out.Text(), "");
    }
}

// A run that outgrows its file: the file ends within its limit, with the
// whole lines that fitted and a last line that says it stops there; the
// window says so once, at the end of what it showed then, and the older
// lines it lets go from then on are the file's up to where it stopped.
TEST_F (SupportLogTest, AFileStopsAtItsLimitWithALastLineAndTheWindowSaysSo)
{
    const StateHome home (scratch.getFullPathName());
    CoutCapture out;
    StreamCapture errors (std::cerr);
    constexpr juce::int64 kLimit = juce::int64 (SupportLog::kFileLimitMiB) << 20;
    // Far more than a stamped line and the last line together.
    constexpr juce::int64 kLessThanTwoLines = 1024;
    constexpr int kBurst = 2000;
    std::vector<std::string> given;
    juce::File file;
    juce::int64 sizeWhenFull = 0;
    {
        MainComponent window;
        auto& view = *FindLog (window);
        PumpMessages();
        given = ViewLines (view.getText());
        ASSERT_EQ (RunFiles().size(), 1);
        file = RunFiles().getFirst();
        const auto fullLine =
            "This run's log has reached its limit of 8 MiB, and saves no more lines: " + file.getFullPathName();
        int next = 0;
        // Lines until the file is full, and no more than fill it twice over:
        // each takes over a hundred bytes there, its stamp with it.
        constexpr juce::int64 kMoreLinesThanFit = kLimit / 100;
        while (!view.getText().contains (fullLine) && next < kMoreLinesThanFit)
        {
            GiveLines (view, next, kBurst, given);
            PumpMessages (1);
        }
        const auto lines = ViewLines (view.getText());
        ASSERT_EQ (lines.back(), fullLine.toStdString());
        EXPECT_EQ (std::count (lines.begin(), lines.end(), fullLine.toStdString()), 1);
        sizeWhenFull = file.getSize();
        // As many lines again as the view keeps, and more: its front goes again.
        GiveLines (view, next, static_cast<int> (LogView::kLinesShown) + kBurst, given);
        PumpMessages();
        EXPECT_EQ (ViewLines (view.getText()).front(),
                   "Older lines are no longer shown here; this run's log has them up to where it stopped: " +
                       file.getFullPathName().toStdString());
    }
    EXPECT_EQ (file.getSize(), sizeWhenFull) << "the file took more after its last line";
    EXPECT_LE (file.getSize(), kLimit);
    EXPECT_GT (file.getSize(), kLimit - kLessThanTwoLines) << "the file stopped short of its limit";
    EXPECT_TRUE (file.loadFileAsString().endsWith ("\n"));
    std::vector<std::string> header;
    auto lines = StampedLines (file, header);
    ASSERT_FALSE (lines.empty());
    EXPECT_EQ (lines.back(), "This run's log stops here: it has reached its limit of 8 MiB.");
    lines.pop_back();
    ASSERT_LT (lines.size(), given.size());
    EXPECT_TRUE (std::equal (lines.begin(), lines.end(), given.begin()))
        << "the file's lines are not the first the view was given";
    EXPECT_EQ (errors.Text(), "");
    EXPECT_EQ (out.Text(), "");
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
