// velmora-sim: runs a command on a simulated USB bus holding the Velmora.

#include "Bus.h"
#include "BusDriver.h"
#include "ControlServer.h"
#include "MockEnvironment.h"
#include "Options.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <linux/capability.h>
#include <memory>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace velmora::sim
{

namespace
{

constexpr int kUsageError = 2;
constexpr int kCannotRun = 127;
constexpr int kSignalExitBase = 128;
constexpr int kForwarded[] = {SIGINT, SIGTERM, SIGHUP};

sigset_t Watched()
{
    sigset_t set;
    sigemptyset (&set);
    for (int sig : kForwarded)
        sigaddset (&set, sig);
    sigaddset (&set, SIGCHLD);
    return set;
}

pid_t Spawn (const std::vector<std::string>& command, const sigset_t& childMask)
{
    std::vector<char*> argv;
    for (const auto& arg : command)
        argv.push_back (const_cast<char*> (arg.c_str()));
    argv.push_back (nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init (&attr);
    posix_spawnattr_setsigmask (&attr, &childMask);
    sigset_t defaults = Watched();
    posix_spawnattr_setsigdefault (&attr, &defaults);
    posix_spawnattr_setflags (&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t child = -1;
    const int error = posix_spawnp (&child, argv[0], nullptr, &attr, argv.data(), environ);
    posix_spawnattr_destroy (&attr);
    if (error != 0)
    {
        std::fprintf (stderr, "velmora-sim: cannot run %s: %s\n", argv[0], std::strerror (error));
        return -1;
    }
    return child;
}

// Drops CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH for good: from the bounding
// and ambient sets, which decide what an exec gives back (root regains its
// bounding and inheritable sets at exec), and from the present sets. System
// calls only, as it runs between fork and exec. Returns 0 or the errno.
int DropDacCapabilities()
{
    constexpr int kDropped[] = {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH};
    for (int cap : kDropped)
    {
        prctl (PR_CAP_AMBIENT, PR_CAP_AMBIENT_LOWER, cap, 0, 0);
        // Without CAP_SETPCAP the bounding set stays, which only matters to root.
        if (prctl (PR_CAPBSET_READ, cap, 0, 0, 0) == 1 && prctl (PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && geteuid() == 0)
            return errno;
    }
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall (SYS_capget, &header, data) != 0)
        return errno;
    for (int cap : kDropped)
    {
        auto& word = data[CAP_TO_INDEX (cap)];
        word.effective &= ~CAP_TO_MASK (cap);
        word.permitted &= ~CAP_TO_MASK (cap);
        word.inheritable &= ~CAP_TO_MASK (cap);
    }
    return syscall (SYS_capset, &header, data) == 0 ? 0 : errno;
}

// As Spawn, with the capabilities that override file modes dropped first.
pid_t SpawnWithoutDacOverride (const std::vector<std::string>& command, const sigset_t& childMask)
{
    std::vector<char*> argv;
    for (const auto& arg : command)
        argv.push_back (const_cast<char*> (arg.c_str()));
    argv.push_back (nullptr);
    struct Failure
    {
        int error = 0;
        bool dropping = false;
    };
    int report[2];
    if (pipe2 (report, O_CLOEXEC) != 0)
    {
        std::perror ("velmora-sim: pipe");
        return -1;
    }
    const pid_t child = fork();
    if (child == 0)
    {
        struct sigaction defaults
        {
        };
        defaults.sa_handler = SIG_DFL;
        const sigset_t watched = Watched();
        for (int sig = 1; sig < NSIG; ++sig)
            if (sigismember (&watched, sig) == 1)
                sigaction (sig, &defaults, nullptr);
        sigprocmask (SIG_SETMASK, &childMask, nullptr);
        Failure failure{DropDacCapabilities(), true};
        if (failure.error == 0)
        {
            execvp (argv[0], argv.data());
            failure = {errno, false};
        }
        const ssize_t sent = write (report[1], &failure, sizeof failure);
        (void)sent;
        _exit (kCannotRun);
    }
    close (report[1]);
    Failure failure;
    const ssize_t n = child < 0 ? 0 : read (report[0], &failure, sizeof failure); // nothing once it has exec'ed
    close (report[0]);
    if (child < 0 || n == sizeof failure)
    {
        const int error = child < 0 ? errno : failure.error;
        std::fprintf (stderr, "velmora-sim: cannot %s %s: %s\n",
                      failure.dropping ? "drop CAP_DAC_OVERRIDE to run" : "run", argv[0], std::strerror (error));
        if (child > 0)
            waitpid (child, nullptr, 0);
        return -1;
    }
    return child;
}

// Waits for the child, passing on the signals someone sent to us. Signals the
// terminal sent went to the child's process group as well, so those are not
// sent twice.
int Supervise (pid_t child)
{
    const sigset_t set = Watched();
    for (;;)
    {
        siginfo_t info{};
        if (sigwaitinfo (&set, &info) < 0)
            continue;
        if (info.si_signo != SIGCHLD)
        {
            if (info.si_code <= 0) // SI_USER, SI_QUEUE, SI_TKILL: from a process
                kill (child, info.si_signo);
            continue;
        }
        int status = 0;
        if (waitpid (child, &status, WNOHANG) != child)
            continue;
        if (WIFEXITED (status))
            return WEXITSTATUS (status);
        if (WIFSIGNALED (status))
            return kSignalExitBase + WTERMSIG (status);
    }
}

void WriteTrace (const std::filesystem::path& path, const std::vector<TraceRecord>& trace)
{
    std::ofstream out (path, std::ios::trunc);
    for (const auto& record : trace)
        out << FormatTraceLine (record) << '\n';
}

void WriteTimedTrace (const std::filesystem::path& path, const std::vector<TraceRecord>& trace)
{
    std::ofstream out (path, std::ios::trunc);
    for (const auto& record : trace)
        out << FormatTimedTraceLine (record) << '\n';
}

void WriteBytes (const std::filesystem::path& path, const Bytes& bytes)
{
    std::ofstream out (path, std::ios::binary | std::ios::trunc);
    out.write (reinterpret_cast<const char*> (bytes.data()), static_cast<std::streamsize> (bytes.size()));
}

void AppendLines (const std::string& path, const std::vector<std::string>& lines)
{
    std::ofstream out (path, std::ios::app);
    for (const auto& line : lines)
        out << line << '\n';
}

// The records of every Velmora the bus held, named by serial.
void WriteUnitRecords (const LauncherOptions& options, const Bus& bus)
{
    namespace fs = std::filesystem;
    for (const Device* device : bus.Devices())
    {
        const auto* velmora = dynamic_cast<const Velmora*> (device);
        if (velmora == nullptr)
            continue;
        if (!options.traceDir.empty())
            WriteTrace (fs::path (options.traceDir) / (velmora->Serial() + ".trace"), bus.TraceOf (*velmora));
        if (!options.receivedDir.empty())
            WriteBytes (fs::path (options.receivedDir) / (velmora->Serial() + ".bin"), bus.ReceivedBy (*velmora));
        if (!options.timedTraceDir.empty())
            WriteTimedTrace (fs::path (options.timedTraceDir) / (velmora->Serial() + ".timed"), bus.TraceOf (*velmora));
    }
}

std::string Answer (BusDriver& driver, const std::string& line)
{
    try
    {
        return driver.Do (ParseControlLine (line));
    }
    catch (const std::exception& e)
    {
        return std::string ("error ") + e.what();
    }
}

int Run (const LauncherOptions& options, const sigset_t& childMask)
{
    for (const auto& dir : {options.traceDir, options.receivedDir, options.timedTraceDir})
        if (!dir.empty())
            std::filesystem::create_directories (dir);
    Bus bus;
    Velmora* velmora = options.velmora ? &bus.AddVelmora (*options.velmora, options.velmoraPort,
                                                          options.holdVelmora ? Presence::Held : Presence::Plugged)
                                       : nullptr;
    BusDriver driver (bus, velmora, options.PerUnitRecords());
    for (const auto& extra : options.extras)
        driver.Add (extra);
    if (options.fastSleep)
        bus.EnableFastSleep();
    std::unique_ptr<ControlServer> control;
    if (!options.controlPath.empty())
        control = std::make_unique<ControlServer> (options.controlPath, [&driver] (const std::string& line)
                                                   { return Answer (driver, line); });
    Timeline timeline (options.timed, driver);
    const pid_t child = options.withoutDacOverride ? SpawnWithoutDacOverride (options.command, childMask)
                                                   : Spawn (options.command, childMask);
    if (child >= 0)
        timeline.Start();
    const int status = child < 0 ? kCannotRun : Supervise (child);
    // Nothing changes on the bus once COMMAND is gone.
    timeline.Stop();
    control.reset();
    if (!options.traceFile.empty())
        WriteTrace (options.traceFile, velmora ? bus.TraceOf (*velmora) : std::vector<TraceRecord>{});
    if (!options.receivedFile.empty())
        WriteBytes (options.receivedFile, velmora ? bus.ReceivedBy (*velmora) : Bytes{});
    if (!options.sleepLogFile.empty())
        AppendLines (options.sleepLogFile, bus.SleepLog());
    WriteUnitRecords (options, bus);
    return status;
}

} // namespace

} // namespace velmora::sim

int main (int argc, char** argv)
{
    using namespace velmora::sim;
    LauncherOptions options;
    try
    {
        options = ParseOptions (argc, argv);
    }
    catch (const std::exception& e)
    {
        std::cerr << "velmora-sim: " << e.what() << '\n';
        return kUsageError;
    }
    if (options.help)
    {
        std::cout << HelpText();
        return 0;
    }
    EnsureUmockdevPreload (argc, argv);
    // A background job of a non-interactive shell starts with SIGINT ignored,
    // and an ignored signal is dropped even while blocked: take the default
    // action back so that sigwaitinfo() sees it and passes it on.
    for (int sig : kForwarded)
        signal (sig, SIG_DFL);
    // Blocked before any thread starts, so that only sigwaitinfo() sees them.
    sigset_t childMask;
    const sigset_t watched = Watched();
    pthread_sigmask (SIG_BLOCK, &watched, &childMask);
    try
    {
        return Run (options, childMask);
    }
    catch (const std::exception& e)
    {
        std::cerr << "velmora-sim: " << e.what() << '\n';
        return kCannotRun;
    }
}
