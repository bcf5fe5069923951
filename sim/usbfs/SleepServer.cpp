/*
 * Each connection gets a thread of its own, which reads one line, passes its words to the handler
 * and writes the reply once the handler returns, so the handler's blocking is the wait itself. The
 * constructor has the socket listening before it starts the accepting thread. The destructor ends
 * that thread first and then joins the connection threads, so it waits for handlers still running.
 */
#include "SleepServer.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace velmora::sim
{

namespace
{

constexpr double kSecondsPerMinute = 60;
constexpr double kSecondsPerHour = 3600;
constexpr double kSecondsPerDay = 86400;
constexpr int kBacklog = 8;
constexpr mode_t kEveryone = 0666;
constexpr std::size_t kMaxRequest = 4096;

double UnitOf (const char* suffix)
{
    if (*suffix == '\0' || std::strcmp (suffix, "s") == 0)
        return 1;
    if (std::strcmp (suffix, "m") == 0)
        return kSecondsPerMinute;
    if (std::strcmp (suffix, "h") == 0)
        return kSecondsPerHour;
    if (std::strcmp (suffix, "d") == 0)
        return kSecondsPerDay;
    return -1;
}

std::vector<std::string> ReadArguments (int connection)
{
    std::string request;
    char chunk[256];
    // The limit is tested before each read, so a request can pass it by up to 255 bytes: 4095 held
    // plus a full chunk makes 4351.
    while (request.find ('\n') == std::string::npos && request.size() < kMaxRequest)
    {
        const ssize_t n = read (connection, chunk, sizeof chunk);
        if (n <= 0)
            break;
        request.append (chunk, static_cast<std::size_t> (n));
    }
    std::istringstream words (request.substr (0, request.find ('\n')));
    std::vector<std::string> args;
    for (std::string word; words >> word;)
        args.push_back (word);
    return args;
}

} // namespace

double SleepSeconds (const std::vector<std::string>& args)
{
    // The arguments "1m" and "30" give 60 + 30 = 90. One bad argument, such as "5x" or "-1", makes
    // the whole result -1, whatever the sum so far.
    double total = 0;
    for (const auto& arg : args)
    {
        char* end = nullptr;
        const double value = std::strtod (arg.c_str(), &end);
        const double unit = UnitOf (end);
        if (end == arg.c_str() || unit < 0 || value < 0 || std::isnan (value))
            return -1;
        total += value * unit;
    }
    return args.empty() ? -1 : total;
}

SleepServer::SleepServer (std::string socketPath, Handler onSleep_)
    : path (std::move (socketPath))
    , onSleep (std::move (onSleep_))
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
        throw std::runtime_error ("sleep socket path too long: " + path);
    std::strcpy (address.sun_path, path.c_str());
    listener = socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A socket file left at this path would make bind fail with EADDRINUSE.
    unlink (path.c_str());
    if (listener < 0 || bind (listener, reinterpret_cast<sockaddr*> (&address), sizeof address) != 0 ||
        listen (listener, kBacklog) != 0)
        throw std::runtime_error ("cannot listen on " + path + ": " + std::strerror (errno));
    // The test sleep of every user's program on the bus asks here.
    chmod (path.c_str(), kEveryone);
    // Started last, since a throw with this thread running would destroy a joinable std::thread
    // and terminate the program.
    acceptor = std::thread ([this] { AcceptLoop(); });
}

SleepServer::~SleepServer()
{
    // The shutdown makes a blocked accept4 fail, which ends the loop. The descriptor is closed
    // only after the join, so its number cannot be reused while the acceptor may still use it.
    // With the acceptor gone, nothing adds to workers during the joins.
    stopping = true;
    shutdown (listener, SHUT_RDWR);
    acceptor.join();
    close (listener);
    unlink (path.c_str());
    std::lock_guard lock (workersLock);
    for (auto& worker : workers)
        worker.join();
}

void SleepServer::AcceptLoop()
{
    while (!stopping)
    {
        const int connection = accept4 (listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0)
        {
            if (errno == EINTR)
                continue;
            return;
        }
        std::lock_guard lock (workersLock);
        workers.emplace_back ([this, connection] { Answer (connection); });
    }
}

void SleepServer::Answer (int connection)
{
    onSleep (ReadArguments (connection));
    const ssize_t sent = write (connection, kSleepReply, std::strlen (kSleepReply));
    (void)sent; // a sleep that went away no longer needs waking
    close (connection);
}

} // namespace velmora::sim
