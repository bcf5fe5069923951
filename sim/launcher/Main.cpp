// velmora-sim: runs a command on a simulated USB bus holding the Velmora.

#include "Bus.h"
#include "MockEnvironment.h"
#include "Options.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <spawn.h>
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

void WriteTrace (const std::string& path, const std::vector<TraceRecord>& trace)
{
    std::ofstream out (path, std::ios::trunc);
    for (const auto& record : trace)
        out << FormatTraceLine (record) << '\n';
}

void WriteBytes (const std::string& path, const Bytes& bytes)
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

int Run (const LauncherOptions& options, const sigset_t& childMask)
{
    Bus bus;
    Velmora* velmora = options.velmora ? &bus.AddVelmora (*options.velmora, options.velmoraPort) : nullptr;
    for (const auto& extra : options.extras)
        bus.AddCatalogDevice (extra.kind, extra.port);
    if (options.fastSleep)
        bus.EnableFastSleep();
    const pid_t child = Spawn (options.command, childMask);
    const int status = child < 0 ? kCannotRun : Supervise (child);
    if (!options.traceFile.empty())
        WriteTrace (options.traceFile, velmora ? bus.TraceOf (*velmora) : std::vector<TraceRecord>{});
    if (!options.receivedFile.empty())
        WriteBytes (options.receivedFile, velmora ? bus.ReceivedBy (*velmora) : Bytes{});
    if (!options.sleepLogFile.empty())
        AppendLines (options.sleepLogFile, bus.SleepLog());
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
