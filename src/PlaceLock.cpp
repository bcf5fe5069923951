#include "PlaceLock.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

// Why a name in the abstract socket namespace and not a file: a file lives
// in a folder, and no folder is the same for every user while being safe
// from all of them. Each user's runtime folder is that user's alone, so two
// users, or root through sudo, never met there; a folder in /tmp can be made
// first by another user, and one left by a `sudo -E` run belongs to root. The
// kernel keeps one abstract namespace per network namespace, with no owner
// and no permissions: every updater of the machine binds the same name for a
// place, whoever it runs as, and a bind that finds the name taken fails
// EADDRINUSE. Another user can at worst take a name first, and the unit then
// looks busy, which stops nothing but that one update and sends it nothing.
// An updater in another network namespace (a container, a sandbox given no
// network of the host's) has names of its own and meets none of these.
//
// The names are per socket type (a stream and a datagram socket may each
// have the same one): the lock is the datagram name alone, and its socket is
// shut for reading, so nothing can be sent to it.
//
// Who holds a place: a datagram connect tells nothing of the socket it found,
// but a stream connection carries the credentials of the process that
// listens (SO_PEERCRED), taken by the kernel when the probe connects, with
// nothing asked of the listener. So the holder also listens on the stream
// name, and a thread of its own accepts and closes each connection at once,
// which is all a connection that has told its credentials still needs: left
// queued, they would fill the listener's backlog. Something else that has the
// stream name first leaves the lock as good, and the holder unnamed, or
// named as whatever has that name.
//
// Why the probe connects and reads no listing: a window that shows which
// units are busy must ask without taking anything, or an updater whose take
// came in the moment a window held the name would refuse the unit for
// nothing. A datagram connect finds the bound socket by the very lookup a
// bind makes, binds nothing (no name of its own, no state in the holder) and
// costs the same however many sockets the machine has; /proc/net/unix would
// need parsing text that any user's socket names can shape.

namespace
{
constexpr const char* kNamePrefix = "velmora-updater/";
// How ss and /proc/net/unix show the leading NUL of an abstract name.
constexpr char kShownAbstract = '@';
constexpr const char* kMovedAway = "its lock was moved to another object";
constexpr int kSocketType = SOCK_DGRAM | SOCK_CLOEXEC;
constexpr int kHolderType = SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK;
// Probes come a few a second at most; a flood beyond this is told no holder.
constexpr int kHolderBacklog = 16;
// The NUL that makes an address abstract comes first.
constexpr size_t kNameRoom = sizeof (sockaddr_un::sun_path) - 1;
// What /proc/<pid>/comm holds at most: 15 characters and a line feed.
constexpr size_t kCommandNameRoom = 16;

std::string Says (int error) { return std::strerror (error); }

std::string Name (const DevicePlace& place)
{
    return std::string (kNamePrefix) + "bus-" + std::to_string (place.bus) + "-port-" + place.Ports();
}

// The abstract address of `name`: a NUL, then the name, with no NUL after
// it (the length is part of the name).
struct Address final
{
    sockaddr_un address{};
    socklen_t length = 0;

    explicit Address (const std::string& name)
    {
        address.sun_family = AF_UNIX;
        std::memcpy (address.sun_path + 1, name.data(), name.size());
        length = static_cast<socklen_t> (offsetof (sockaddr_un, sun_path) + 1 + name.size());
    }
    const sockaddr* Get() const { return reinterpret_cast<const sockaddr*> (&address); }
};

// A descriptor closed on every way out of a scope.
class Descriptor final
{
public:
    explicit Descriptor (int opened)
        : fd (opened)
    {
    }
    Descriptor (const Descriptor&) = delete;
    Descriptor& operator= (const Descriptor&) = delete;
    ~Descriptor()
    {
        if (fd >= 0)
            ::close (fd);
    }

    int Get() const { return fd; }
    int Release() { return std::exchange (fd, -1); }

private:
    int fd;
};

// Who listens on the stream name at `address`, as the kernel tells it; none
// when nothing listens, or the connection cannot be made at once.
std::optional<PlaceLock::Holder> ListenerOf (const Address& address)
{
    const Descriptor probe (::socket (AF_UNIX, kHolderType, 0));
    ucred credentials{};
    socklen_t length = sizeof (credentials);
    if (probe.Get() < 0 || ::connect (probe.Get(), address.Get(), address.length) != 0 ||
        ::getsockopt (probe.Get(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
        return std::nullopt;
    return PlaceLock::Holder{credentials.pid, credentials.uid};
}

// The process's name as the kernel keeps it; the process chose it, so it is
// shown only as printable characters. Empty when it cannot be read.
std::string CommandName (pid_t pid)
{
    std::ifstream comm ("/proc/" + std::to_string (pid) + "/comm");
    std::string name;
    if (!std::getline (comm, name))
        return {};
    name.resize (std::min (name.size(), kCommandNameRoom));
    for (auto& c : name)
        if (static_cast<unsigned char> (c) < 0x20 || static_cast<unsigned char> (c) >= 0x7f)
            c = '?';
    return name;
}

std::string UserName (uid_t uid)
{
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> room (static_cast<size_t> (std::max (::sysconf (_SC_GETPW_R_SIZE_MAX), 1024L)));
    if (::getpwuid_r (uid, &entry, room.data(), room.size(), &found) != 0 || found == nullptr)
        return {};
    return entry.pw_name;
}
} // namespace

// Accepts and closes every connection to the holder's stream name, on a
// thread of its own, until it goes.
class PlaceLock::Answerer final
{
public:
    // Takes `listening`, a listening socket; null when no thread can be had.
    static std::unique_ptr<Answerer> Start (int listening)
    {
        Descriptor listener (listening);
        Descriptor stop (::eventfd (0, EFD_CLOEXEC));
        if (listener.Get() < 0 || stop.Get() < 0)
            return nullptr;
        return std::unique_ptr<Answerer> (new Answerer (listener.Release(), stop.Release()));
    }

    ~Answerer()
    {
        const std::uint64_t one = 1;
        while (::write (stopEvent, &one, sizeof (one)) < 0 && errno == EINTR)
        {
        }
        if (thread.joinable())
            thread.join();
        ::close (stopEvent);
        ::close (listener);
    }

    Answerer (const Answerer&) = delete;
    Answerer& operator= (const Answerer&) = delete;

private:
    Answerer (int listening, int stop)
        : listener (listening)
        , stopEvent (stop)
    {
        // Every signal blocked on it: the process's own threads take them.
        sigset_t all, before;
        sigfillset (&all);
        pthread_sigmask (SIG_SETMASK, &all, &before);
        try
        {
            thread = std::thread ([this] { Answer(); });
        }
        catch (const std::system_error&)
        {
        }
        pthread_sigmask (SIG_SETMASK, &before, nullptr);
    }

    void Answer() const
    {
        std::array<pollfd, 2> watched{{{listener, POLLIN, 0}, {stopEvent, POLLIN, 0}}};
        for (;;)
        {
            if (::poll (watched.data(), watched.size(), -1) < 0 && errno != EINTR)
                return;
            if (watched[1].revents != 0)
                return;
            if ((watched[0].revents & POLLIN) != 0)
                if (const int connection = ::accept4 (listener, nullptr, nullptr, SOCK_CLOEXEC); connection >= 0)
                    ::close (connection);
        }
    }

    const int listener;
    const int stopEvent;
    std::thread thread;
};

std::string PlaceLock::Holder::Describe() const
{
    const auto command = pid > 0 ? CommandName (pid) : std::string();
    const auto user = UserName (uid);
    std::string text = pid > 0 ? "process " + std::to_string (pid) : "a process outside this PID namespace,";
    if (!command.empty())
        text += " (" + command + ")";
    text += " of ";
    text += user.empty() ? "uid " + std::to_string (uid) : "user " + user + ", uid " + std::to_string (uid);
    return text;
}

PlaceLock PlaceLock::TryTake (const DevicePlace& place)
{
    const auto name = Name (place);
    auto shown = kShownAbstract + name;
    if (name.size() > kNameRoom)
        return PlaceLock (State::Unsafe, shown, shown + " is too long for a socket's name");
    Descriptor holder (::socket (AF_UNIX, kSocketType, 0));
    if (holder.Get() < 0)
        return PlaceLock (State::Unsafe, shown, "could not make a socket to hold " + shown + ": " + Says (errno));
    const Address address (name);
    if (::bind (holder.Get(), address.Get(), address.length) != 0)
    {
        if (errno == EADDRINUSE)
            return PlaceLock (State::Held, shown, "another updater holds " + shown);
        return PlaceLock (State::Unsafe, shown, "could not bind " + shown + ": " + Says (errno));
    }
    ::shutdown (holder.Get(), SHUT_RD);
    PlaceLock taken (State::Taken, std::move (shown), {}, holder.Release());
    // Without its stream name the lock holds as well; only its holder goes unnamed.
    Descriptor listener (::socket (AF_UNIX, kHolderType, 0));
    if (listener.Get() >= 0 && ::bind (listener.Get(), address.Get(), address.length) == 0 &&
        ::listen (listener.Get(), kHolderBacklog) == 0)
        taken.answerer = Answerer::Start (listener.Release());
    return taken;
}

PlaceLock::Probed PlaceLock::Probe (const DevicePlace& place)
{
    const auto name = Name (place);
    const auto shown = kShownAbstract + name;
    if (name.size() > kNameRoom)
        return {Seen::CannotTell, std::nullopt, shown + " is too long for a socket's name"};
    const Descriptor probe (::socket (AF_UNIX, kSocketType, 0));
    if (probe.Get() < 0)
        return {Seen::CannotTell, std::nullopt, "could not make a socket to probe " + shown + ": " + Says (errno)};
    const Address address (name);
    // EPERM: a socket has the name and is connected to another (not a lock of
    // ours, but the name is taken), or a sandbox's rule that holds between
    // sockets refused the one it found. Either way the name is taken.
    if (::connect (probe.Get(), address.Get(), address.length) == 0 || errno == EPERM)
        return {Seen::Held, ListenerOf (address), {}};
    // Refused: no socket of the lock's type has the name.
    if (errno == ECONNREFUSED)
        return {};
    // Anything else (a sandbox that forbids the connect, say) says nothing of the name.
    return {Seen::CannotTell, std::nullopt, "could not probe " + shown + ": " + Says (errno)};
}

PlaceLock::PlaceLock (State taken, std::string lockPath, std::string why, int lockDescriptor)
    : state (taken)
    , path (std::move (lockPath))
    , reason (std::move (why))
    , descriptor (lockDescriptor)
{
}

PlaceLock::PlaceLock (PlaceLock&& other) noexcept
    : state (other.state)
    , path (std::move (other.path))
    , reason (std::move (other.reason))
    , descriptor (std::exchange (other.descriptor, -1))
    , answerer (std::move (other.answerer))
{
    other.state = State::Unsafe;
    other.reason = kMovedAway;
}

PlaceLock& PlaceLock::operator= (PlaceLock&& other) noexcept
{
    if (this == &other)
        return *this;
    LetGo();
    state = std::exchange (other.state, State::Unsafe);
    path = std::move (other.path);
    reason = std::exchange (other.reason, kMovedAway);
    descriptor = std::exchange (other.descriptor, -1);
    answerer = std::move (other.answerer);
    return *this;
}

PlaceLock::~PlaceLock() { LetGo(); }

// Closing the socket frees its name at once; the stream name goes after it.
void PlaceLock::LetGo()
{
    if (descriptor >= 0)
        ::close (descriptor);
    descriptor = -1;
    answerer.reset();
}
