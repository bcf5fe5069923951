#include "MockEnvironment.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <vector>

namespace velmora::sim
{

namespace
{
constexpr const char* kPreloadLibrary = "libumockdev-preload.so";
constexpr const char* kReexecMarker = "VELMORA_SIM_UNDER_WRAPPER";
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
