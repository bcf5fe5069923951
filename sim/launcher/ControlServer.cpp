/*
 * Accepts connections on a unix socket and gives each its own thread, which cuts the incoming
 * bytes into lines and sends back the handler's reply. Two mutexes share the work: lock guards the
 * lists and the stop flag, serving keeps handler calls from overlapping. A thread that holds
 * serving may take lock, and not the other way round. The destructor sets the flag, ends the
 * acceptor and then joins the workers, so no thread outlives the object.
 */
#include "ControlServer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace velmora::sim
{

namespace
{

constexpr int kBacklog = 8;
constexpr std::size_t kLongestLine = 4096;

bool SendAll (int fd, const std::string& text)
{
    for (std::size_t sent = 0; sent < text.size();)
    {
        const ssize_t n = send (fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += static_cast<std::size_t> (n);
    }
    return true;
}

} // namespace

ControlServer::ControlServer (std::string socketPath, Handler onLine_)
    : path (std::move (socketPath))
    , onLine (std::move (onLine_))
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Equal length is refused too, as strcpy also writes the terminating zero.
    if (path.size() >= sizeof address.sun_path)
        throw std::runtime_error ("--control: socket path too long: " + path);
    std::strcpy (address.sun_path, path.c_str());
    // A socket left by an earlier run is replaced; any other file is kept.
    struct stat st
    {
    };
    if (lstat (path.c_str(), &st) == 0 && S_ISSOCK (st.st_mode))
        unlink (path.c_str());
    listener = socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0 || bind (listener, reinterpret_cast<sockaddr*> (&address), sizeof address) != 0 ||
        listen (listener, kBacklog) != 0)
    {
        // Saved before close(), which may change errno. The destructor does not run when the
        // constructor throws, so the listener is closed here.
        const std::string error = std::strerror (errno);
        if (listener >= 0)
            close (listener);
        throw std::runtime_error ("--control: cannot listen on " + path + ": " + error);
    }
    acceptor = std::thread ([this] { AcceptLoop(); });
}

ControlServer::~ControlServer()
{
    {
        std::lock_guard guard (lock);
        stopping = true;
        // A line being carried out still gets its answer; no more are read.
        for (int connection : connections)
            shutdown (connection, SHUT_RD);
    }
    shutdown (listener, SHUT_RDWR);
    // Joined before the workers, so that the list cannot grow while it is walked below.
    acceptor.join();
    close (listener);
    unlink (path.c_str());
    for (auto& worker : workers)
        worker.join();
}

void ControlServer::AcceptLoop()
{
    for (;;)
    {
        const int connection = accept4 (listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0 && errno == EINTR)
            continue;
        std::lock_guard guard (lock);
        // A connection accepted after the flag was set has missed the destructor's shutdown pass,
        // so its thread could block in read() and hold up the join; it is closed instead.
        if (connection < 0 || stopping)
        {
            if (connection >= 0)
                close (connection);
            return;
        }
        connections.push_back (connection);
        workers.emplace_back ([this, connection] { Serve (connection); });
    }
}

void ControlServer::Serve (int connection)
{
    std::string pending;
    char chunk[256];
    for (;;)
    {
        const auto end = pending.find ('\n');
        if (end == std::string::npos)
        {
            const ssize_t n = read (connection, chunk, sizeof chunk);
            // An unfinished line can reach 4096 bytes plus one chunk of 256 before the connection
            // is dropped. Text left without a newline at end of input is not carried out.
            if (n <= 0 || pending.size() > kLongestLine)
                break;
            pending.append (chunk, static_cast<std::size_t> (n));
            continue;
        }
        std::string line = pending.substr (0, end);
        pending.erase (0, end + 1);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.find_first_not_of (" \t") == std::string::npos)
            continue;
        std::string reply;
        {
            std::lock_guard one (serving);
            {
                std::lock_guard guard (lock);
                // Tested after the wait for serving, so a line queued behind another is not
                // started once shutdown has begun.
                if (stopping)
                    break;
            }
            reply = onLine (line);
        }
        if (!SendAll (connection, reply + "\n"))
            break;
    }
    std::lock_guard guard (lock);
    // Removed under the lock and before the close: the kernel may reuse the number, and the
    // destructor would then shut down an unrelated descriptor.
    std::erase (connections, connection);
    close (connection);
}

} // namespace velmora::sim
