// The `sleep` that test harnesses put first on PATH. Under a simulated bus
// that asked for it (VELMORA_SIM_SLEEP_SOCKET set) it tells the bus how long
// the caller meant to wait and returns as soon as the bus has settled, so an
// update's "sleep 20" costs only the re-enumeration. Anywhere else it is the
// real sleep.

#include "../usbfs/SleepServer.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace
{

constexpr const char* kRealSleep = "/bin/sleep";

[[noreturn]] void RealSleep (char** argv)
{
    execv (kRealSleep, argv);
    _exit (127);
}

int Connect (const char* path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (std::strlen (path) >= sizeof address.sun_path)
        return -1;
    std::strcpy (address.sun_path, path);
    const int fd = socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect (fd, reinterpret_cast<sockaddr*> (&address), sizeof address) == 0)
        return fd;
    if (fd >= 0)
        close (fd);
    return -1;
}

bool WriteAll (int fd, const std::string& text)
{
    std::size_t done = 0;
    while (done < text.size())
    {
        const ssize_t n = write (fd, text.data() + done, text.size() - done);
        if (n <= 0)
            return false;
        done += static_cast<std::size_t> (n);
    }
    return true;
}

} // namespace

int main (int argc, char** argv)
{
    std::vector<std::string> args (argv + 1, argv + argc);
    const char* socketPath = std::getenv (velmora::sim::kSleepSocketVariable);
    // Options and bad operands are the real sleep's business, and so are its messages.
    if (socketPath == nullptr || velmora::sim::SleepSeconds (args) < 0)
        RealSleep (argv);
    const int fd = Connect (socketPath);
    if (fd < 0)
        RealSleep (argv);
    std::string request;
    for (const auto& arg : args)
        request += arg + " ";
    request += "\n";
    char reply[16];
    const bool answered = WriteAll (fd, request) && read (fd, reply, sizeof reply) > 0;
    close (fd);
    if (!answered)
        RealSleep (argv);
    return EXIT_SUCCESS;
}
