#include "PlaceLock.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>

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
// The NUL that makes an address abstract comes first.
constexpr size_t kNameRoom = sizeof (sockaddr_un::sun_path) - 1;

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
} // namespace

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
    return PlaceLock (State::Taken, std::move (shown), {}, holder.Release());
}

bool PlaceLock::IsHeld (const DevicePlace& place)
{
    const auto name = Name (place);
    if (name.size() > kNameRoom)
        return false;
    const Descriptor probe (::socket (AF_UNIX, kSocketType, 0));
    if (probe.Get() < 0)
        return false;
    const Address address (name);
    if (::connect (probe.Get(), address.Get(), address.length) == 0)
        return true;
    // Refused: no socket of the lock's type has the name. EPERM: one has it,
    // and is connected to another (not a lock of ours, but the name is taken).
    return errno == EPERM;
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
    return *this;
}

PlaceLock::~PlaceLock() { LetGo(); }

// Closing the socket frees its name at once.
void PlaceLock::LetGo()
{
    if (descriptor >= 0)
        ::close (descriptor);
    descriptor = -1;
}
