// Runs a command that starts a window app through velmora_exec_stamp, and
// reports, for the stamped process, the time from its start to the moment
// the top-level window that stays was mapped, and its peak resident memory
// once it has settled. A JUCE window can be mapped and then replaced by
// another when its native window is built again; the person waits for the
// one that stays, so that is the one timed, and the number of maps is told. Then it quits the app with SIGINT, as a
// desktop would, and kills whatever is left of the command once a grace period has passed: an app that ignores the
// quit, or one whose window never came, must not keep the caller's pipe open and hang the benchmark.
//
// The map is taken from the X server's own MapNotify event, not by polling,
// so the figure carries no polling interval. On a bare X server (no window
// manager) top-level windows are the root's children, whose MapNotify the
// root's SubstructureNotify selection delivers.
//
//   velmora_window_watch STAMP-FILE SETTLE-MS TIMEOUT-MS -- COMMAND...
// prints "startup_s=<seconds> vmhwm_kb=<kB> maps=<n>" on success.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <string>
#include <sys/select.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
// A JUCE app quits within a fraction of a second of SIGINT; a launcher
// removes its testbed within one more.
constexpr int kQuitGraceMs = 10000;
constexpr int kCleanupGraceMs = 5000;

long long NowNs()
{
    timespec now{};
    clock_gettime (CLOCK_MONOTONIC, &now);
    return static_cast<long long> (now.tv_sec) * 1000000000LL + now.tv_nsec;
}

bool ReadStamp (const char* path, long long& startNs, pid_t& pid)
{
    std::ifstream in (path);
    long long start = 0;
    int p = 0;
    if (!(in >> start >> p))
        return false;
    startNs = start;
    pid = p;
    return true;
}

// JUCE maps a first window and replaces it at once, so a window seen mapped
// may be gone by the time its properties are read. Xlib's default handler
// would end this process over that, leaving the command running and the
// caller's pipe open; a window that is gone simply has no pid.
int IgnoreXError (Display*, XErrorEvent*) { return 0; }

long WindowPid (Display* display, Window window)
{
    const Atom pidAtom = XInternAtom (display, "_NET_WM_PID", True);
    if (pidAtom == None)
        return -1;
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    long pid = -1;
    if (XGetWindowProperty (display, window, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after,
                            &data) == Success &&
        data != nullptr && items == 1 && format == 32)
        pid = static_cast<long> (*reinterpret_cast<unsigned long*> (data));
    if (data != nullptr)
        XFree (data);
    return pid;
}

long PeakResidentKb (pid_t pid)
{
    std::ifstream status ("/proc/" + std::to_string (pid) + "/status");
    std::string key;
    while (status >> key)
    {
        if (key == "VmHWM:")
        {
            long kb = -1;
            status >> kb;
            return kb;
        }
        status.ignore (4096, '\n');
    }
    return -1;
}

// Waits for the child to exit, up to a limit; true when it did.
bool WaitFor (pid_t child, int timeoutMs)
{
    const auto end = NowNs() + static_cast<long long> (timeoutMs) * 1000000LL;
    while (NowNs() < end)
    {
        int status = 0;
        const auto r = waitpid (child, &status, WNOHANG);
        if (r == child || (r < 0 && errno == ECHILD))
            return true;
        usleep (10000);
    }
    return false;
}
} // namespace

int main (int argc, char** argv)
{
    if (argc < 6 || std::strcmp (argv[4], "--") != 0)
    {
        std::fputs ("usage: velmora_window_watch STAMP-FILE SETTLE-MS TIMEOUT-MS -- COMMAND...\n", stderr);
        return 2;
    }
    const char* stampPath = argv[1];
    const int settleMs = std::atoi (argv[2]);
    const int timeoutMs = std::atoi (argv[3]);
    std::remove (stampPath);

    Display* display = XOpenDisplay (nullptr);
    if (display == nullptr)
    {
        std::fputs ("velmora_window_watch: no X display\n", stderr);
        return 2;
    }
    XSetErrorHandler (IgnoreXError);
    const Window root = DefaultRootWindow (display);
    XSelectInput (display, root, SubstructureNotifyMask);
    XSync (display, False);

    const pid_t child = fork();
    if (child == 0)
    {
        // A group of its own, so that the launcher, the app and anything they
        // start can be killed together.
        setpgid (0, 0);
        close (ConnectionNumber (display));
        execvp (argv[5], argv + 5);
        std::perror ("velmora_window_watch: exec");
        _exit (127);
    }
    setpgid (child, child);

    const auto deadline = NowNs() + static_cast<long long> (timeoutMs) * 1000000LL;
    long long startNs = -1, settledNs = -1;
    pid_t appPid = -1;
    std::map<Window, long long> mapped; // the app's top-level windows on screen, with their map time
    int maps = 0;
    const int fd = ConnectionNumber (display);
    // Until the first map, then for the settle time after it.
    while (NowNs() < (settledNs < 0 ? deadline : settledNs))
    {
        if (XPending (display) == 0)
        {
            fd_set readable;
            FD_ZERO (&readable);
            FD_SET (fd, &readable);
            timeval wait{0, 20000};
            select (fd + 1, &readable, nullptr, nullptr, &wait);
            continue;
        }
        XEvent event;
        XNextEvent (display, &event);
        const auto at = NowNs();
        if (event.type == UnmapNotify)
            mapped.erase (event.xunmap.window);
        else if (event.type == DestroyNotify)
            mapped.erase (event.xdestroywindow.window);
        if (event.type != MapNotify)
            continue;
        if (appPid < 0 && !ReadStamp (stampPath, startNs, appPid))
            continue;
        if (WindowPid (display, event.xmap.window) != appPid)
            continue;
        mapped[event.xmap.window] = at;
        ++maps;
        if (settledNs < 0)
            settledNs = at + static_cast<long long> (settleMs) * 1000000LL;
    }

    long long mappedNs = -1;
    for (const auto& [window, at] : mapped)
        mappedNs = std::max (mappedNs, at);
    int rc = 0;
    if (mappedNs < 0)
    {
        std::fputs ("velmora_window_watch: no window of the stamped process was mapped in time, or none stayed\n",
                    stderr);
        rc = 1;
    }
    else
    {
        std::printf ("startup_s=%.6f vmhwm_kb=%ld maps=%d\n", static_cast<double> (mappedNs - startNs) / 1e9,
                     PeakResidentKb (appPid), maps);
        std::fflush (stdout);
    }
    // With no window there may still be an app, started and stuck before it.
    if (appPid < 0)
        ReadStamp (stampPath, startNs, appPid);
    kill (appPid > 0 ? appPid : child, SIGINT);
    if (!WaitFor (child, kQuitGraceMs))
    {
        std::fputs ("velmora_window_watch: the command did not end after SIGINT; killing it\n", stderr);
        // The app first, so that the launcher still cleans up after it.
        if (appPid > 0)
            kill (appPid, SIGKILL);
        if (!WaitFor (child, kCleanupGraceMs))
        {
            kill (-child, SIGKILL);
            waitpid (child, nullptr, 0);
        }
        rc = 1;
    }
    XCloseDisplay (display);
    return rc;
}
