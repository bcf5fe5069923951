// velmora-sim from the command line, with dfu-util and a small libusb probe
// as its clients: what they see, what the records hold, every fault, devices
// plugged and unplugged on the clock and on request, several Velmoras each
// with its own records and faults, a node only privilege opens, and how the
// launcher treats its command.

#include "Catalog.h"
#include "FaultOptions.h"
#include "SimTestSupport.h"

#include <gtest/gtest.h>

#include <ostream>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace velmora::sim
{
namespace
{

namespace fs = std::filesystem;

// The build supplies these paths as macros. The tests join them unquoted into shell command lines,
// so none of them may hold a space or a character the shell treats specially.
const std::string kSim = VELMORA_SIM_EXE;
const std::string kProbe = USB_PROBE;
const std::string kImage = VELMORA_FIRMWARE_IMAGE;

// Both output streams of a command in one string, and its exit status. A status of -1 means the
// shell did not exit normally, so it can't be confused with a status a command returns.
struct Result
{
    int status = -1;
    std::string output;
};

// Runs a command line through popen's shell and blocks until it ends. The appended "2>&1" belongs
// to the last command of the line, after any redirection already there: with "... >seen" both
// streams go to the file and output stays empty.
Result Shell (const std::string& command)
{
    Result result;
    FILE* pipe = popen ((command + " 2>&1").c_str(), "r");
    char chunk[4096];
    // Reads until every writer has closed the pipe, before pclose, so a command with much to say
    // is neither cut off nor left blocked on a full pipe. The explicit length keeps zero bytes.
    for (std::size_t n; (n = fread (chunk, 1, sizeof chunk, pipe)) > 0;)
        result.output.append (chunk, n);
    // pclose returns a wait status, not an exit code: "exit 7" only becomes 7 after WEXITSTATUS,
    // which means something only when WIFEXITED holds.
    const int status = pclose (pipe);
    result.status = WIFEXITED (status) ? WEXITSTATUS (status) : -1;
    return result;
}

// A file that doesn't exist reads as an empty string, not as an error. The polling loops below
// rely on that while they wait for another process to write.
std::string ReadText (const fs::path& path)
{
    std::ifstream in (path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A final newline adds no empty line: "20\n2\n" gives two entries and an empty text gives none, so
// comparisons with a whole vector also fix the number of lines.
std::vector<std::string> Lines (const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in (text);
    for (std::string line; std::getline (in, line);)
        lines.push_back (line);
    return lines;
}

// A directory for one test, removed with all its contents when the test leaves its scope, also
// after a failed ASSERT. Tests declare it first so that it outlives whatever still uses its files.
class ScratchDir final
{
public:
    ScratchDir()
    {
        // mkdtemp writes the unique name over the X's in place, so this has to be a writable array
        // and not a pointer to a literal.
        char name[] = "/tmp/velmora-sim-test.XXXXXX";
        path = mkdtemp (name);
    }
    ~ScratchDir() { fs::remove_all (path); }
    fs::path operator/ (const std::string& name) const { return path / name; }

private:
    fs::path path;
};

// One run of dfu-util -l: the launcher's options and the text its output must contain. An empty
// expected text reverses the check, and the Velmora's IDs must then appear nowhere.
struct ListCase
{
    const char* name;
    const char* options;
    const char* expected;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// struct. Without it a failing case would be shown as raw bytes.
void PrintTo (const ListCase& c, std::ostream* os) { *os << c.name; }

class DfuUtilList : public ::testing::TestWithParam<ListCase>
{
};

TEST_P (DfuUtilList, FindsTheVelmoraInItsMode)
{
    const Result r = Shell (kSim + " " + GetParam().options + " -- dfu-util -l");
    EXPECT_EQ (r.status, 0) << r.output;
    // Tests the first character, so "" takes the else branch. Searching for an empty string would
    // succeed on whatever dfu-util printed.
    if (*GetParam().expected)
    {
        EXPECT_NE (r.output.find (GetParam().expected), std::string::npos) << r.output;
    }
    else
    {
        EXPECT_EQ (r.output.find ("[3a7d:0003]"), std::string::npos) << r.output;
    }
}

// The interface number tells the modes apart as well as the wording does: the Velmora offers DFU
// on interface 2 in app mode and on interface 0 in DFU mode. The lambda turns each name into a
// test name, so names must be unique and hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P (
    Modes, DfuUtilList,
    ::testing::Values (ListCase{"App", "", "Found Runtime: [3a7d:0003] ver=0100, devnum=2, cfg=1, intf=2"},
                       ListCase{"Dfu", "--start-in dfu", "Found DFU: [3a7d:0003] ver=0100, devnum=2, cfg=1, intf=0"},
                       ListCase{"Absent", "--start-in absent", ""},
                       ListCase{"ForeignDfuDeviceToo", "--extra-devices", "Found Runtime: [6a11:0003]"}),
    [] (const auto& info) { return std::string (info.param.name); });

// Compares the download from two sides: the bytes the simulated device stored, and the sizes of
// the transfers in its trace.
TEST (DfuUtilDownload, TheDeviceReceivesTheImageByteForByteAndTracesIt)
{
    ScratchDir dir;
    const Result r = Shell (kSim + " --start-in dfu --received " + (dir / "received").string() + " --trace " +
                            (dir / "trace").string() + " -- dfu-util -d 3a7d:0003 -D " + kImage);
    ASSERT_EQ (r.status, 0) << r.output;
    EXPECT_EQ (testing::ReadFile (dir / "received"), testing::ShippedImage());

    // A trace line is request type and request in hex, then value, index, length and result in
    // decimal. The result is the number of bytes moved or a negative errno: "21 01 5 0 64 64" is
    // block 5 taken whole, and -32 in the last place would be a stall.
    const std::regex format (R"(^([0-9a-f]{2}) ([0-9a-f]{2}) (\d+) (\d+) (\d+) (-?\d+)$)");
    long downloaded = 0;
    bool sawStringRead = false;
    for (const auto& line : Lines (ReadText (dir / "trace")))
    {
        std::smatch m;
        ASSERT_TRUE (std::regex_match (line, m, format)) << line;
        // 80 06 is the standard GET_DESCRIPTOR request to the device. One such line anywhere in
        // the trace is enough, hence the |=.
        sawStringRead |= m[1] == "80" && m[2] == "06";
        // 21 01 is DFU's download request. The zero-length one that ends a download passes as
        // well, since 0 equals 0, and adds nothing to the sum.
        if (m[1] == "21" && m[2] == "01")
        {
            EXPECT_EQ (m[5], m[6]) << "every block accepted whole: " << line;
            downloaded += std::stol (m[6]);
        }
    }
    // The exact total of all download blocks. It depends on the length of the shipped image, so an
    // image of another length needs another number here.
    EXPECT_EQ (downloaded, 62740);
    EXPECT_TRUE (sawStringRead);
}

// One full update seen from the client: app to DFU, download, and back to app with the image's
// version. The whole output is compared, so an additional, missing or reordered line fails.
TEST (Probe, SeesTheVelmoraLeaveAndComeBackInEachModeAndBootTheImage)
{
    ScratchDir dir;
    const Result r =
        Shell (kSim + " --fast-sleep --sleep-log " + (dir / "sleeps").string() + " -- " + kProbe + " update " + kImage);
    ASSERT_EQ (r.status, 0) << r.output;
    EXPECT_EQ (Lines (r.output), (std::vector<std::string>{"reset 0", "mode dfu", "claim 0", "failed transfers 0",
                                                           "reset 0", "mode app", "version 0102"}));
    // The log holds the durations the probe asked to sleep, which --fast-sleep keeps from costing
    // real time: 20 after the switch to DFU, then 2 after the switch back. The late-return faults
    // below are chosen around these two waits.
    EXPECT_EQ (ReadText (dir / "sleeps"), "20\n2\n");
}

// One fault given on the command line, the probe command that meets it, and what must show. The
// expected lines are looked up one by one, so their order isn't checked and further output is
// allowed.
struct FaultCase
{
    const char* name;
    const char* options;
    const char* probe;
    // Each entry has to equal a whole line, except that a leading '!' means no line may contain
    // the text after it.
    std::vector<const char*> expected; // lines of the probe's output
    // Left empty, the trace isn't looked at. It is set where the probe's output alone would not
    // show which request failed, or how.
    const char* traceLine = "";        // a line the trace must hold
};

void PrintTo (const FaultCase& c, std::ostream* os) { *os << c.name; }

class CommandLineFault : public ::testing::TestWithParam<FaultCase>
{
};

TEST_P (CommandLineFault, ShowsThroughLibusb)
{
    ScratchDir dir;
    std::string probe = GetParam().probe;
    // Only "update" takes an image. Its path comes from the build, so the table can't hold it as a
    // literal and it is added here.
    if (probe == "update")
        probe += " " + kImage;
    const Result r = Shell (kSim + " --fast-sleep --trace " + (dir / "trace").string() + " " + GetParam().options +
                            " -- " + kProbe + " " + probe);
    const auto lines = Lines (r.output);
    for (const char* expected : GetParam().expected)
    {
        // "!3a7d:0003" skips the mark and searches each line for "3a7d:0003". A substring search
        // is stricter here than a whole-line match, as it also catches the IDs inside a longer
        // line.
        if (*expected == '!')
        {
            for (const auto& line : lines)
                EXPECT_EQ (line.find (expected + 1), std::string::npos) << r.output;
        }
        else
        {
            EXPECT_NE (std::find (lines.begin(), lines.end(), expected), lines.end()) << expected << " in\n"
                                                                                      << r.output;
        }
    }
    if (*GetParam().traceLine)
    {
        const auto trace = Lines (ReadText (dir / "trace"));
        EXPECT_NE (std::find (trace.begin(), trace.end(), GetParam().traceLine), trace.end()) << GetParam().traceLine;
    }
}

// The probe prints libusb codes, while the trace ends in an errno: a stall is -9 in one and -32 in
// the other. A claim fault takes a libusb code or an errno name, so ENODEV comes out as -4; -3
// comes out as -99 because libusb's claim on Linux reports errors it has no own case for as
// "other". Late returns are in milliseconds: 25000 misses the probe's 20 s wait, 15000 falls
// within it, and 3000 misses the 2 s wait for the app.
INSTANTIATE_TEST_SUITE_P (
    Faults, CommandLineFault,
    ::testing::Values (
        FaultCase{"OpenDenied", "--fault open-denied", "open", {"open -4"}},
        FaultCase{"OpenDeniedInDfuOnly", "--fault open-denied=dfu", "open", {"open 0"}},
        FaultCase{"OpenDeniedInDfu", "--start-in dfu --fault open-denied=dfu", "open", {"open -4"}},
        FaultCase{"ClaimBusyInApp", "--fault claim-fails-app=-6", "claim 2", {"claim -6"}},
        FaultCase{"ClaimAccessBecomesOther", "--fault claim-fails-app=-3", "claim 2", {"claim -99"}},
        FaultCase{"ClaimNoDeviceByName", "--fault claim-fails-app=ENODEV", "claim 2", {"claim -4"}},
        FaultCase{"ClaimNotFoundInDfu", "--start-in dfu --fault claim-fails-dfu=-5", "claim 0", {"claim -5"}},
        FaultCase{"ResetIntoDfuStalls",
                  "--fault reset-into-dfu-stalls",
                  "switch",
                  {"reset -9", "mode app"},
                  "21 f2 0 2 0 -32"},
        FaultCase{"NoDfuReturn", "--fault no-dfu-return", "switch", {"reset 0", "mode absent"}},
        FaultCase{"DfuReturnAfterTheWait", "--fault dfu-return-late=25000", "switch", {"mode absent"}},
        FaultCase{"DfuReturnWithinTheWait", "--fault dfu-return-late=15000", "switch", {"mode dfu"}},
        FaultCase{"NoAppReturn", "--start-in dfu --fault no-app-return", "switch", {"reset 0", "mode absent"}},
        FaultCase{"AppReturnAfterTheWait", "--start-in dfu --fault app-return-late=3000", "switch", {"mode absent"}},
        FaultCase{"ResetFromDfuStalls",
                  "--start-in dfu --fault reset-from-dfu-stalls",
                  "switch",
                  {"mode dfu"},
                  "21 f3 0 0 0 -32"},
        FaultCase{"ErrorAtBlock", "--fault error-at-block=5", "update", {"mode app", "version 0100"}, "a1 03 0 0 6 6"},
        FaultCase{"HangAtBlock",
                  "--fault hang-at-block=5",
                  "update",
                  {"failed transfers 1", "version 0100"},
                  "21 01 5 0 64 -2"},
        FaultCase{"UnplugAtBlock", "--fault unplug-at-block=5", "update", {"open -5"}, "21 01 6 0 64 -19"},
        FaultCase{"DeviceDescriptorUnreadable", "--fault descriptors-unreadable=device", "list", {"!3a7d:0003"}},
        FaultCase{"ConfigDescriptorUnreadable",
                  "--fault descriptors-unreadable=config",
                  "list",
                  {"3a7d:0003 bcd=0100 config=-1 dfu="}},
        FaultCase{"BusyPolls",
                  "--start-in dfu --busy-polls 1 --poll-timeout-ms 40",
                  "busy",
                  {"state 4 poll 40", "state 5 poll 40"}},
        FaultCase{"PollTimeoutAsFault", "--start-in dfu --fault poll-timeout=40", "busy", {"state 5 poll 40"}}),
    [] (const auto& info) { return std::string (info.param.name); });

// A launcher command line and the exit status it must give. What it prints is not checked.
struct StatusCase
{
    const char* name;
    const char* command;
    int status;
};

void PrintTo (const StatusCase& c, std::ostream* os) { *os << c.name; }

class LauncherStatus : public ::testing::TestWithParam<StatusCase>
{
};

TEST_P (LauncherStatus, IsTheCommandsStatus)
{
    EXPECT_EQ (Shell (kSim + " " + GetParam().command).status, GetParam().status);
}

// A command's own status passes through, a signal becomes 128 plus its number (SIGTERM: 143), and
// a command that can't be found gives 127. Status 2 is for a command line the launcher refuses;
// those cases run "true", which would give 0, so a 2 can't have come from the command. The single
// quotes leave $$ to the inner sh, which then kills itself and not the outer shell.
INSTANTIATE_TEST_SUITE_P (Commands, LauncherStatus,
                          ::testing::Values (StatusCase{"Exit", "-- sh -c 'exit 7'", 7},
                                             StatusCase{"KilledBySignal", "-- sh -c 'kill -TERM $$'", 128 + SIGTERM},
                                             StatusCase{"NotFound", "-- no-such-command-for-velmora-sim", 127},
                                             StatusCase{"UnknownFault", "--fault no-such-fault -- true", 2},
                                             StatusCase{"NoCommand", "--start-in dfu", 2},
                                             StatusCase{"PlugMainNotHeldBack", "--plug-at 100=main -- true", 2},
                                             StatusCase{"UnplugAtWantsAPort", "--unplug-at 100=dock -- true", 2},
                                             StatusCase{"SerialIsForAVelmora", "--add dock,serial=X -- true", 2},
                                             StatusCase{"UnknownUnitOption", "--add velmora,colour=red -- true", 2},
                                             StatusCase{"UnitFaultUnknown", "--add velmora,fault=no-such -- true", 2},
                                             StatusCase{"UnitRecordsWantDistinctSerials",
                                                        "--trace-dir /tmp --add velmora --add velmora -- true", 2}),
                          [] (const auto& info) { return std::string (info.param.name); });

// The pipe feeds the launcher's stdin, and a pipeline's status is that of its last command, here
// the launcher. As Shell collects stderr too, the exact match also proves that the launcher adds
// no output of its own.
TEST (Launcher, PassesStdinAndStdoutThrough)
{
    const Result r = Shell ("echo through | " + kSim + " -- cat");
    EXPECT_EQ (r.status, 0);
    EXPECT_EQ (r.output, "through\n");
}

// Starts the launcher with fork and not with Shell, because the signal has to go to the launcher's
// own process ID.
TEST (Launcher, PassesSigtermOnAndRemovesItsTestbed)
{
    ScratchDir dir;
    const fs::path marker = dir / "testbed";
    // No outer shell is involved, so $UMOCKDEV_DIR is expanded by the sh that runs inside the
    // testbed. exec puts sleep in the place of that sh, so the signal passed on reaches the
    // sleeping process itself and no child is left behind.
    const std::string script = "echo $UMOCKDEV_DIR > " + marker.string() + "; exec /bin/sleep 60";
    const pid_t pid = fork();
    if (pid == 0)
    {
        execl (kSim.c_str(), kSim.c_str(), "--", "sh", "-c", script.c_str(), static_cast<char*> (nullptr));
        // Reached only when execl fails. _exit skips destructors and exit handlers, which in this
        // copy of the test process would act on things the parent still uses.
        _exit (127);
    }
    // Waits for content and not just for the file, since the shell creates the file before echo
    // writes to it. 200 rounds of 50 ms make 10 s at most.
    for (int i = 0; i < 200 && ReadText (marker).empty(); ++i)
        std::this_thread::sleep_for (std::chrono::milliseconds (50));
    // If the marker never got its line, at() throws and the test fails here, before a signal is
    // sent.
    const std::string testbed = Lines (ReadText (marker)).at (0);
    ASSERT_TRUE (fs::exists (testbed));
    kill (pid, SIGTERM);
    int status = 0;
    // Returns only once the launcher has ended, so the check that the testbed is gone can't run
    // ahead of its removal.
    waitpid (pid, &status, 0);
    // The launcher must exit by itself with 143 and not die of the signal, since a launcher killed
    // outright could not have removed the testbed.
    EXPECT_TRUE (WIFEXITED (status));
    EXPECT_EQ (WEXITSTATUS (status), 128 + SIGTERM);
    EXPECT_FALSE (fs::exists (testbed));
}

TEST (FakeSleep, IsTheRealSleepAwayFromABus)
{
    // Takes the socket variable out of the environment, so the result doesn't depend on where the
    // tests themselves are run.
    const std::string sleep = "env -u VELMORA_SIM_SLEEP_SOCKET " + std::string (FAKE_SLEEP);
    EXPECT_NE (Shell (sleep + " --version").output.find ("coreutils"), std::string::npos);
    EXPECT_EQ (Shell (sleep + " 0.01").status, 0);
    EXPECT_NE (Shell (sleep + " not-a-duration").status, 0);
    // "command -v" prints what the command's PATH finds for sleep: the replacement with
    // --fast-sleep, and something else without it. The quotes keep the lookup inside the simulated
    // run.
    const Result onBus = Shell (kSim + " --fast-sleep -- sh -c 'command -v sleep'");
    EXPECT_EQ (onBus.output, std::string (FAKE_SLEEP) + "\n");
    const Result without = Shell (kSim + " -- sh -c 'command -v sleep'");
    EXPECT_NE (without.output, std::string (FAKE_SLEEP) + "\n");
}

// Goes through the program's own lists, so a fault or device kind added there without a help entry
// fails this test.
TEST (Launcher, HelpNamesEveryFaultAndDeviceKind)
{
    const Result help = Shell (kSim + " --help");
    EXPECT_EQ (help.status, 0);
    for (const auto& fault : FaultList())
        EXPECT_NE (help.output.find ("  " + std::string (fault.name)), std::string::npos) << fault.name;
    // The spaces on both sides keep a kind from being counted as found when it is only a part of a
    // longer word.
    for (const auto& entry : Catalog())
        EXPECT_NE (help.output.find (" " + std::string (entry.kind) + " "), std::string::npos) << entry.kind;
}

// Waits (10 s at most) for a file to appear.
bool Appears (const fs::path& path)
{
    for (int i = 0; i < 200 && !fs::exists (path); ++i)
        std::this_thread::sleep_for (std::chrono::milliseconds (50));
    // Looks once more after the last sleep, so a file that appeared during it still counts.
    return fs::exists (path);
}

// One connection to velmora-sim's control socket: a line out, a line back.
class ControlClient final
{
public:
    // Connects at once and doesn't retry, so the launcher must already be listening. A failure
    // leaves fd at -1, and a test has to check Connected before it calls Ask.
    explicit ControlClient (const fs::path& path)
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The address was zeroed and one byte is left out of the copy, so the path always ends in
        // a zero; a path too long for sun_path would be cut.
        std::strncpy (address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        // SOCK_CLOEXEC keeps commands started later from inheriting the connection and holding it
        // open after this object closes it.
        fd = socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (connect (fd, reinterpret_cast<sockaddr*> (&address), sizeof address) != 0)
        {
            close (fd);
            fd = -1;
        }
    }
    ~ControlClient()
    {
        if (fd >= 0)
            close (fd);
    }
    // The object owns its descriptor; a copy would close the same number a second time.
    ControlClient (const ControlClient&) = delete;
    ControlClient& operator= (const ControlClient&) = delete;

    bool Connected() const { return fd >= 0; }

    // Sends one line and blocks until the answer's newline arrives. If the other side closes
    // first, what came so far is returned, which may be an empty string.
    std::string Ask (const std::string& line)
    {
        const std::string request = line + "\n";
        if (write (fd, request.data(), request.size()) != static_cast<ssize_t> (request.size()))
            return "(not sent)";
        std::string answer;
        char c = 0;
        // Reads single bytes so that nothing after the newline is taken from the socket and lost
        // to the next call.
        while (read (fd, &c, 1) == 1 && c != '\n')
            answer.push_back (c);
        return answer;
    }

private:
    int fd = -1;
};

// The times are milliseconds: a dock on port 3 at 1000, gone at 1300, back at 1500, then the main
// Velmora at 1700. "--plug-at 1500=3" names only the port and brings back what was there. The dock
// is device 2 and then 3, and the Velmora gets 4, as numbers are not reused.
TEST (BusChanges, PlugsAndUnplugsHappenAtTheirTimesAndAReplugTakesANewDeviceNumber)
{
    ScratchDir dir;
    const Result r =
        Shell (kSim + " --start-in absent --fast-sleep --trace " + (dir / "trace").string() +
               " --plug-at 1000=dock@3 --unplug-at 1300=3 --plug-at 1500=3 --plug-at 1700=main -- sh -c '" + kProbe +
               " list; " + kProbe + " watch 4 && " + kProbe + " switch'");
    EXPECT_EQ (r.status, 0) << r.output;
    // The first probe lists an empty bus and prints nothing, so the output begins with the
    // watcher's four events. The switch runs only after these, once the Velmora is there.
    EXPECT_EQ (Lines (r.output),
               (std::vector<std::string>{"arrived 1-3 devnum=2 3a7d:0001", "left 1-3 devnum=2 3a7d:0001",
                                         "arrived 1-3 devnum=3 3a7d:0001", "arrived 1-1 devnum=4 3a7d:0003", "reset 0",
                                         "mode dfu"}))
        << "nothing on the bus at first, then the changes in their order";
    // 21 f2 is the request that sends the Velmora into DFU mode, and the final 0 says it was
    // accepted.
    const auto trace = Lines (ReadText (dir / "trace"));
    EXPECT_NE (std::find (trace.begin(), trace.end(), "21 f2 0 2 0 0"), trace.end())
        << "the Velmora plugged in late keeps its record";
}

// Waits (10 s at most) until a file holds that line.
bool Holds (const fs::path& path, const std::string& line)
{
    for (int i = 0; i < 200; ++i)
    {
        // Reads the file anew each round because another process is still adding to it. Comparing
        // whole lines keeps a half-written one from matching.
        const auto lines = Lines (ReadText (path));
        if (std::find (lines.begin(), lines.end(), line) != lines.end())
            return true;
        std::this_thread::sleep_for (std::chrono::milliseconds (50));
    }
    return false;
}

// Requests go over the socket while a probe watches the same bus from a process of its own. Each
// request is checked by its answer and, where the bus changes, by what the probe reports.
TEST (BusChanges, TheControlChannelAnswersEachLineOnceTheBusHasChanged)
{
    ScratchDir dir;
    const fs::path socket = dir / "control";
    const fs::path watching = dir / "watching";
    const fs::path seen = dir / "seen";
    // Shell blocks until the launcher ends, so it needs a thread of its own. The lambda holds the
    // paths by reference; the future is declared after them, and its destructor waits for the run,
    // so they stay alive even when an ASSERT leaves early.
    auto run = std::async (std::launch::async,
                           [&]
                           {
                               return Shell (kSim + " --start-in absent --control " + socket.string() +
                                             " --trace-dir " + (dir / "units").string() + " -- " + kProbe +
                                             " watch 4 " + watching.string() + " >" + seen.string());
                           });
    // The first plug may only be sent once the probe is watching, or its arrival could go unseen
    // and the watch for four events would not finish.
    ASSERT_TRUE (Appears (watching)) << "the probe never watched";
    ControlClient control (socket);
    ASSERT_TRUE (control.Connected());
    struct Exchange
    {
        std::string line;
        std::string answer;
        std::string event = ""; // what the probe sees of it, awaited before the next line
    };
    // Refused requests must leave the bus as it was: after the dock is turned away, the next
    // device still gets number 3. Commands are matched with their arguments, so "hold-sleeps now"
    // is unknown although "hold-sleeps" is not.
    const Exchange exchanges[] = {
        {"plug velmora@3,serial=VLM-000777", "ok port=3 devnum=2", "arrived 1-3 devnum=2 3a7d:0003"},
        {"plug dock@1", "error no free port 1 on the simulated bus"}, // held for the main Velmora
        {"unplug 3", "ok port=3", "left 1-3 devnum=2 3a7d:0003"},
        {"unplug 3", "error no device on port 3"},
        {"frob 3", "error unknown command 'frob 3': plug WHAT, unplug PORT, poll-timeout MS, hold-sleeps, "
                   "release-sleeps"},
        {"hold-sleeps now", "error unknown command 'hold-sleeps now': plug WHAT, unplug PORT, poll-timeout MS, "
                            "hold-sleeps, release-sleeps"},
        {"poll-timeout soon", "error poll-timeout wants a number, not 'soon'"},
        {"poll-timeout 5", "ok"},
        {"hold-sleeps", "ok"},
        {"release-sleeps", "ok"},
        {"plug 3", "ok port=3 devnum=3", "arrived 1-3 devnum=3 3a7d:0003"},
        {"plug main", "ok port=1 devnum=4", "arrived 1-1 devnum=4 3a7d:0003"},
    };
    for (const auto& e : exchanges)
    {
        EXPECT_EQ (control.Ask (e.line), e.answer) << e.line;
        if (!e.event.empty())
        {
            // The answer says that the bus has changed, not that the probe has noticed. Waiting
            // for its line keeps one event from running into the next.
            EXPECT_TRUE (Holds (seen, e.event)) << e.event;
        }
    }
    // The fourth event ends the probe's watch, and with it the launcher, so this returns without a
    // request to stop.
    const Result r = run.get();
    EXPECT_EQ (r.status, 0) << r.output;
    EXPECT_EQ (Lines (ReadText (seen)).size(), 4u) << "nothing else";
    EXPECT_TRUE (fs::exists (dir / "units" / "VLM-000777.trace")) << "a unit plugged in on request has its records";
    EXPECT_TRUE (fs::exists (dir / "units" / "VLM-000123.trace"));
    EXPECT_FALSE (fs::exists (socket)) << "removed at exit";
}

// Keeps only the class requests to an interface, 21 (out) and a1 (in), in their order. Descriptor
// reads are dropped because their number depends on how libusb and the probe look for devices, not
// on the update.
std::vector<std::string> ClassRequests (const fs::path& trace)
{
    std::vector<std::string> requests;
    for (const auto& line : Lines (ReadText (trace)))
        if (line.starts_with ("21 ") || line.starts_with ("a1 "))
            requests.push_back (line);
    return requests;
}

// The class requests of the probe's update of an image of `blocks` blocks,
// each accepted whole; `failing`: the device rejects that block, and the
// probe goes on sending the rest, which it stalls.
std::vector<std::string> UpdateRequests (std::size_t blocks, std::optional<std::size_t> failing = std::nullopt)
{
    std::vector<std::string> requests{"21 f2 0 2 0 0"};
    for (std::size_t b = 0; b < blocks; ++b)
    {
        // Strictly greater: the rejected block is still transferred whole, and the device stalls
        // from the next one on. With 8 blocks and failing = 5, blocks 0 to 5 end in 64 while 6 and
        // 7 end in -32.
        const bool stalls = failing && b > *failing;
        requests.push_back ("21 01 " + std::to_string (b) + " 0 64 " + (stalls ? "-32" : "64"));
        // A status request follows every block, stalled or not, and always brings its 6 bytes: the
        // error is in their content, which the trace doesn't show.
        requests.push_back ("a1 03 0 0 6 6");
    }
    // The zero-length download that ends the image. After a rejected block it stalls like the
    // blocks before it.
    requests.push_back (failing ? "21 01 0 0 0 -32" : "21 01 0 0 0 0");
    requests.push_back ("a1 03 0 0 6 6");
    requests.push_back ("21 f3 0 0 0 0");
    return requests;
}

// Updates three Velmoras in turn with one image, and only the one on port 2 has a fault. A record
// or fault shared between units would show up in a neighbour's trace, image or version.
TEST (Units, EachVelmoraKeepsItsOwnTraceImageAndFaults)
{
    ScratchDir dir;
    constexpr std::size_t kBlocks = 8;
    constexpr std::uint16_t kNewVersion = 0x0105;
    const Bytes image = testing::SmallImage (kNewVersion, kBlocks * 64);
    {
        std::ofstream out (dir / "image", std::ios::binary);
        out.write (reinterpret_cast<const char*> (image.data()), static_cast<std::streamsize> (image.size()));
    }
    const fs::path units = dir / "units";
    // The main Velmora is on port 1 and takes the plain options, while each --add carries its own.
    // Only the first '=' in "fault=error-at-block=5" separates name and value. The inner sh
    // expands $p, and the ';' lets the loop go on to the next port whatever an update returns.
    const Result r = Shell (kSim + " --fast-sleep --reenumerate-ms 20 --trace " + (dir / "main").string() +
                            " --trace-dir " + units.string() + " --received-dir " + units.string() +
                            " --add velmora@2,serial=VLM-000130,fault=error-at-block=5,reenumerate-ms=20" +
                            " --add velmora@3,serial=VLM-000131,reenumerate-ms=20 -- sh -c 'for p in 1 2 3; do " +
                            kProbe + " --port $p update " + (dir / "image").string() + "; done'");
    ASSERT_EQ (r.status, 0) << r.output;
    const auto versions = Lines (r.output);
    EXPECT_EQ (std::count (versions.begin(), versions.end(), "version 0105"), 2) << r.output;
    EXPECT_EQ (std::count (versions.begin(), versions.end(), "version 0100"), 1) << "the faulty one keeps its firmware";

    EXPECT_EQ (ClassRequests (units / "VLM-000123.trace"), UpdateRequests (kBlocks));
    EXPECT_EQ (ClassRequests (units / "VLM-000130.trace"), UpdateRequests (kBlocks, 5));
    EXPECT_EQ (ClassRequests (units / "VLM-000131.trace"), UpdateRequests (kBlocks));
    EXPECT_EQ (testing::ReadFile (units / "VLM-000123.bin"), image);
    // Block 5 was transferred but rejected, so only blocks 0 to 4 are stored: 5 * 64 = 320 of the
    // image's 512 bytes.
    EXPECT_EQ (testing::ReadFile (units / "VLM-000130.bin"), Bytes (image.begin(), image.begin() + 5 * 64));
    EXPECT_EQ (testing::ReadFile (units / "VLM-000131.bin"), image);
    EXPECT_EQ (ReadText (dir / "main"), ReadText (units / "VLM-000123.trace")) << "--trace is the main Velmora's";
}

// A timed trace line: CLOCK_MONOTONIC seconds, then the trace line.
std::pair<double, std::string> TimedLine (const std::string& line)
{
    // Splits at the first space only, as the trace line has spaces of its own: "12.5 21 01 0 0 64
    // 64" gives 12.5 and "21 01 0 0 64 64".
    const auto space = line.find (' ');
    return {std::stod (line.substr (0, space)), line.substr (space + 1)};
}

// steady_clock reads CLOCK_MONOTONIC on Linux, the clock of the stamps, so times taken in this
// process can be compared with those the launcher wrote.
double MonotonicSeconds()
{
    return std::chrono::duration<double> (std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Two units updated one after the other: each timed record is its trace line
// by line, stamped in order, within the run, and the second unit's class
// requests all come after the first's (the probe reads every unit's strings
// as it looks for its own).
TEST (Units, TheTimedTraceStampsEachRequestWhenTheUnitWasAsked)
{
    ScratchDir dir;
    constexpr std::size_t kBlocks = 4;
    const Bytes image = testing::SmallImage (0x0105, kBlocks * 64);
    {
        std::ofstream out (dir / "image", std::ios::binary);
        out.write (reinterpret_cast<const char*> (image.data()), static_cast<std::streamsize> (image.size()));
    }
    const fs::path units = dir / "units";
    const double before = MonotonicSeconds();
    const Result r =
        Shell (kSim + " --fast-sleep --reenumerate-ms 20 --trace-dir " + units.string() + " --timed-trace-dir " +
               units.string() + " --add velmora@2,serial=VLM-000130,reenumerate-ms=20 -- sh -c 'for p in 1 2; do " +
               kProbe + " --port $p update " + (dir / "image").string() + "; done'");
    const double after = MonotonicSeconds();
    ASSERT_EQ (r.status, 0) << r.output;
    // Filled in the order of the serials below, which is also the order of the updates: index 0 is
    // the unit on port 1, index 1 the one on port 2.
    std::vector<double> firsts, lasts;
    for (const std::string serial : {"VLM-000123", "VLM-000130"})
    {
        const auto plain = Lines (ReadText (units / (serial + ".trace")));
        const auto timed = Lines (ReadText (units / (serial + ".timed")));
        // Has to stop the test on a mismatch, because the loop below indexes both vectors with the
        // same i.
        ASSERT_EQ (timed.size(), plain.size()) << serial;
        ASSERT_FALSE (timed.empty()) << serial;
        // Starting from the time before the launch makes the first stamp's lower bound part of the
        // same check. Equal stamps are allowed, as two requests can fall on one clock reading.
        double previous = before;
        for (std::size_t i = 0; i < timed.size(); ++i)
        {
            const auto [at, line] = TimedLine (timed[i]);
            EXPECT_EQ (line, plain[i]) << serial << " line " << i;
            EXPECT_GE (at, previous) << serial << " line " << i << " is stamped before the one above it";
            EXPECT_LE (at, after) << serial << " line " << i << " is stamped after the run";
            previous = at;
        }
        // The times of the class requests alone. With all lines counted the ranges of the two
        // units would overlap, since both are read while the probe looks for its port.
        std::vector<double> sent;
        for (const auto& line : timed)
            if (const auto [at, request] = TimedLine (line); request.starts_with ("21 ") || request.starts_with ("a1 "))
                sent.push_back (at);
        ASSERT_FALSE (sent.empty()) << serial;
        firsts.push_back (sent.front());
        lasts.push_back (sent.back());
    }
    EXPECT_LT (lasts[0], firsts[1]) << "the port-2 unit was updated after the port-1 unit";
}

// -3 is libusb's access error. The unlocked Velmora on port 1 opens in both runs, which shows that
// the refusal concerns the one node and not the bus.
TEST (Permissions, ALockedNodeAnswersAccessToACommandWithoutDacOverride)
{
    const std::string bus = " --add velmora@2,locked -- sh -c '" + kProbe + " open-all'";
    const Result without = Shell (kSim + " --without-dac-override" + bus);
    EXPECT_EQ (without.status, 0) << without.output;
    EXPECT_EQ (Lines (without.output),
               (std::vector<std::string>{"1-2 devnum=3 3a7d:0003 open=-3", "1-1 devnum=2 3a7d:0003 open=0"}));
    // Only root can have the capability to begin with. For another user the locked node would stay
    // shut in this run too, so there would be nothing to compare.
    if (geteuid() == 0)
    {
        const Result privileged = Shell (kSim + bus);
        EXPECT_EQ (Lines (privileged.output),
                   (std::vector<std::string>{"1-2 devnum=3 3a7d:0003 open=0", "1-1 devnum=2 3a7d:0003 open=0"}))
            << "root with CAP_DAC_OVERRIDE opens it: the capability kept it shut";
    }
}

} // namespace
} // namespace velmora::sim
