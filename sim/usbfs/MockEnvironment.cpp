#include "MockEnvironment.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sched.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace velmora::sim
{

namespace
{
constexpr const char* kPreloadLibrary = "libumockdev-preload.so";
constexpr const char* kReexecMarker = "VELMORA_SIM_UNDER_WRAPPER";

bool WriteFile (const char* path, const std::string& text)
{
    std::ofstream out (path);
    return static_cast<bool> (out << text << std::flush);
}

// Places ("bus 1 port 1") are the same on every simulated bus, and the app's
// update locks are names in the abstract socket namespace, one per network
// namespace: each simulated bus is a machine of its own, so that runs in
// parallel never see each other's locks, while every program on one bus,
// whatever user it runs as, does. Off root, a user namespace of its own (this
// user mapped to itself) lets the process make one.
void NetworkOfItsOwn (const char* program)
{
    if (::unshare (CLONE_NEWNET) == 0)
        return;
    const auto uid = std::to_string (::geteuid());
    const auto gid = std::to_string (::getegid());
    if (::unshare (CLONE_NEWUSER | CLONE_NEWNET) == 0 && WriteFile ("/proc/self/setgroups", "deny") &&
        WriteFile ("/proc/self/uid_map", uid + " " + uid + " 1") &&
        WriteFile ("/proc/self/gid_map", gid + " " + gid + " 1"))
        return;
    std::fprintf (stderr,
                  "%s: no network namespace of its own (%s): runs in parallel may see each other's update locks\n",
                  program, std::strerror (errno));
}
} // namespace

bool InUmockdevPreload()
{
    const char* preload = std::getenv ("LD_PRELOAD");
    return preload != nullptr && std::strstr (preload, kPreloadLibrary) != nullptr;
}

void EnsureUmockdevPreload (int argc, char** argv)
{
    if (InUmockdevPreload())
    {
        unsetenv (kReexecMarker); // so that a command we run may do the same
        NetworkOfItsOwn (argv[0]);
        return;
    }
    if (std::getenv (kReexecMarker) != nullptr)
    {
        std::fprintf (stderr, "%s: umockdev-wrapper did not preload umockdev\n", argv[0]);
        std::exit (EXIT_FAILURE);
    }
    setenv (kReexecMarker, "1", 1);
    // argv[0] may be a bare name found on PATH; /proc/self/exe is this binary.
    char self[4096];
    const ssize_t n = readlink ("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
    {
        std::perror ("readlink /proc/self/exe");
        std::exit (EXIT_FAILURE);
    }
    self[n] = '\0';
    std::vector<char*> args{const_cast<char*> ("umockdev-wrapper"), self};
    for (int i = 1; i < argc; ++i)
        args.push_back (argv[i]);
    args.push_back (nullptr);
    execvp (args[0], args.data());
    std::perror ("umockdev-wrapper");
    std::exit (EXIT_FAILURE);
}

} // namespace velmora::sim
