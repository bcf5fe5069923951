#include "PlaceLock.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

// Why OFD locks and not flock: a window that shows which units are busy must
// ask without taking anything. flock can only be asked by trying to take it,
// even shared, and an updater whose LOCK_EX | LOCK_NB came in the moment a
// window held that shared lock would find the unit "held" and refuse it for
// nothing. F_OFD_GETLK reports a conflicting lock and takes none, and flock
// locks are invisible to it, so the holder takes an OFD write lock. OFD locks
// belong to the open file description, as flock's do, not to the process as
// classic fcntl locks do: closing some other descriptor of the same file (a
// probe's, in the same process) cannot drop them.

namespace
{
// The folder is this user's alone, as XDG_RUNTIME_DIR itself is.
constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;
// Another user who may write to the folder may swap the files in it.
constexpr mode_t kWritableByOthers = S_IWGRP | S_IWOTH;
// Another user who may open a file may hold its lock, and keep every updater off that unit.
constexpr mode_t kOpenableByOthers = S_IRWXG | S_IRWXO;
constexpr mode_t kPermissionBits = 07777;

constexpr const char* kRuntimeVariable = "XDG_RUNTIME_DIR";
constexpr const char* kRuntimeFolderName = "velmora-updater";
constexpr const char* kSharedTemporary = "/tmp";
constexpr const char* kTemporaryFolderPrefix = "velmora-updater-";
constexpr const char* kFileSuffix = ".lock";
constexpr const char* kMovedAway = "its lock was moved to another object";

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// O_NONBLOCK: a FIFO in a file's place must not hang the open.
constexpr int kFileFlags = O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

// A descriptor closed on every way out of a scope.
class Descriptor final
{
public:
    explicit Descriptor (int opened = -1)
        : fd (opened)
    {
    }
    Descriptor (Descriptor&& other) noexcept
        : fd (std::exchange (other.fd, -1))
    {
    }
    Descriptor& operator= (Descriptor&&) = delete;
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

// An opened folder, or why it could not be opened or trusted.
struct Folder final
{
    std::string path;
    Descriptor descriptor;
    std::string problem;
};

enum class Missing
{
    Make,
    Leave,
};

// `stat` alone names the function.
using FileStatus = struct stat;

std::string Says (int error) { return std::strerror (error); }

std::string Octal (mode_t mode)
{
    char text[8];
    std::snprintf (text, sizeof text, "%04o", static_cast<unsigned> (mode & kPermissionBits));
    return text;
}

std::string FileName (const DevicePlace& place)
{
    std::string name = "bus-" + std::to_string (place.bus) + "-port-";
    for (size_t i = 0; i < place.ports.size(); ++i)
        name += (i > 0 ? "." : "") + std::to_string (place.ports[i]);
    return (place.ports.empty() ? name + "unknown" : name) + kFileSuffix;
}

// What an open that refused to follow a link, or to take a non-folder for a folder, found.
std::string WhyNotOpened (int parent, const std::string& name, const std::string& path, int error)
{
    FileStatus found{};
    const bool looked = ::fstatat (parent, name.c_str(), &found, AT_SYMLINK_NOFOLLOW) == 0;
    if (looked && S_ISLNK (found.st_mode))
        return path + " is a symbolic link";
    if (looked && error == ENOTDIR)
        return path + " is not a folder";
    return path + ": " + Says (error);
}

// Why what `descriptor` has open at `path` may not be trusted; empty when it may.
std::string Distrust (int descriptor, const std::string& path, bool isFolder)
{
    FileStatus found{};
    if (::fstat (descriptor, &found) != 0)
        return path + ": " + Says (errno);
    if (isFolder ? !S_ISDIR (found.st_mode) : !S_ISREG (found.st_mode))
        return path + (isFolder ? " is not a folder" : " is not a plain file");
    if (found.st_uid != ::geteuid())
        return path + " belongs to user " + std::to_string (found.st_uid) + ", not to this one (" +
               std::to_string (::geteuid()) + ")";
    if (isFolder && (found.st_mode & kWritableByOthers) != 0)
        return path + " may be written to by other users (mode " + Octal (found.st_mode) + ")";
    if (!isFolder && (found.st_mode & kOpenableByOthers) != 0)
        return path + " may be opened by other users (mode " + Octal (found.st_mode) + ")";
    return {};
}

// $XDG_RUNTIME_DIR/velmora-updater when that is an absolute path, as the XDG
// base directory rules ask; a folder of this user's own under /tmp otherwise.
std::pair<std::string, std::string> FolderPlace()
{
    const char* runtime = std::getenv (kRuntimeVariable);
    if (runtime != nullptr && runtime[0] == '/')
        return {runtime, kRuntimeFolderName};
    return {kSharedTemporary, kTemporaryFolderPrefix + std::to_string (::geteuid())};
}

Folder OpenFolder (Missing missing)
{
    const auto [parentPath, name] = FolderPlace();
    auto path = parentPath + (parentPath.ends_with ('/') ? "" : "/") + name;
    const Descriptor parent (::open (parentPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parent.Get() < 0)
        return {path, Descriptor(), parentPath + ": " + Says (errno)};
    // Made, then opened by name relative to the parent and checked once open:
    // whatever was planted at that name is what gets checked.
    if (missing == Missing::Make && ::mkdirat (parent.Get(), name.c_str(), kFolderMode) != 0 && errno != EEXIST)
        return {path, Descriptor(), "could not make " + path + ": " + Says (errno)};
    Descriptor opened (::openat (parent.Get(), name.c_str(), kFolderFlags));
    if (opened.Get() < 0)
        return {path, Descriptor(), WhyNotOpened (parent.Get(), name, path, errno)};
    auto problem = Distrust (opened.Get(), path, true);
    if (!problem.empty())
        return {path, Descriptor(), problem};
    return {path, std::move (opened), {}};
}

flock WholeFile (short type)
{
    flock whole{};
    whole.l_type = type;
    whole.l_whence = SEEK_SET;
    whole.l_start = 0;
    whole.l_len = 0; // to the end, however long the file grows
    return whole;
}
} // namespace

PlaceLock PlaceLock::TryTake (const DevicePlace& place)
{
    const auto folder = OpenFolder (Missing::Make);
    const auto name = FileName (place);
    auto path = folder.path + "/" + name;
    if (!folder.problem.empty())
        return PlaceLock (State::Unsafe, std::move (path), folder.problem);

    Descriptor file (::openat (folder.descriptor.Get(), name.c_str(), O_RDWR | O_CREAT | kFileFlags, kFileMode));
    if (file.Get() < 0)
        return PlaceLock (State::Unsafe, path, WhyNotOpened (folder.descriptor.Get(), name, path, errno));
    if (auto problem = Distrust (file.Get(), path, false); !problem.empty())
        return PlaceLock (State::Unsafe, std::move (path), std::move (problem));

    auto whole = WholeFile (F_WRLCK);
    if (::fcntl (file.Get(), F_OFD_SETLK, &whole) == 0)
        return PlaceLock (State::Taken, std::move (path), {}, file.Release());
    if (errno == EAGAIN || errno == EACCES)
        return PlaceLock (State::Held, path, "another updater holds " + path);
    return PlaceLock (State::Unsafe, path, "could not lock " + path + ": " + Says (errno));
}

bool PlaceLock::IsHeldElsewhere (const DevicePlace& place)
{
    const auto folder = OpenFolder (Missing::Leave);
    if (!folder.problem.empty())
        return false;
    // A file that is not there yet was never locked.
    const auto name = FileName (place);
    const Descriptor file (::openat (folder.descriptor.Get(), name.c_str(), O_RDONLY | kFileFlags));
    if (file.Get() < 0 || !Distrust (file.Get(), folder.path + "/" + name, false).empty())
        return false;
    auto probe = WholeFile (F_RDLCK);
    return ::fcntl (file.Get(), F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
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

// Closing the only descriptor of its open file description is what releases the lock.
void PlaceLock::LetGo()
{
    if (descriptor >= 0)
        ::close (descriptor);
    descriptor = -1;
}
