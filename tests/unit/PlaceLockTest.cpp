// The place lock, between processes: held against every other process until
// its object goes or its process dies, whoever runs it and whatever its
// environment; a probe that takes nothing; a name of its own for each place;
// nothing another user makes first lets two updaters in; Unsafe only when no
// socket can be made; never kept by a program its holder started. Each case
// runs in a network namespace of its own.
#include "PlaceLock.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <optional>
#include <pwd.h>
#include <sched.h>
#include <spawn.h>
#include <string>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

extern char** environ;

using State = PlaceLock::State;
using Seen = PlaceLock::Seen;

void PrintTo (State state, std::ostream* out)
{
    *out << (state == State::Taken ? "Taken" : state == State::Held ? "Held" : "Unsafe");
}

void PrintTo (Seen seen, std::ostream* out)
{
    *out << (seen == Seen::Free ? "Free" : seen == Seen::Held ? "Held" : "CannotTell");
}

namespace
{
const DevicePlace kPlace{1, {2, 3}};

// A process the test started, killed and reaped however the test ends.
class ChildProcess final
{
public:
    explicit ChildProcess (pid_t started = -1)
        : pid (started)
    {
    }
    ChildProcess (ChildProcess&& other) noexcept
        : pid (std::exchange (other.pid, -1))
    {
    }
    ChildProcess& operator= (ChildProcess&& other) noexcept
    {
        Kill();
        pid = std::exchange (other.pid, -1);
        return *this;
    }
    ~ChildProcess() { Kill(); }

    pid_t Pid() const { return pid; }

    // Reaps it if it has ended, so that its number is never signalled again.
    bool IsRunning()
    {
        if (pid > 0 && ::waitpid (pid, nullptr, WNOHANG) != 0)
            pid = -1;
        return pid > 0;
    }

    void Kill()
    {
        if (pid > 0)
        {
            ::kill (pid, SIGKILL);
            ::waitpid (pid, nullptr, 0);
        }
        pid = -1;
    }

private:
    pid_t pid;
};

// Runs `work` in a forked process and gives its exit status; -1 when it did not exit.
int InAnotherProcess (const std::function<int()>& work)
{
    const auto child = ::fork();
    if (child == 0)
        ::_exit (work());
    int status = 0;
    if (child < 0 || ::waitpid (child, &status, 0) != child || !WIFEXITED (status))
        return -1;
    return WEXITSTATUS (status);
}

State TakeInAnotherProcess (const DevicePlace& place)
{
    return static_cast<State> (
        InAnotherProcess ([&] { return static_cast<int> (PlaceLock::TryTake (place).GetState()); }));
}

Seen SeenAt (const DevicePlace& place) { return PlaceLock::Probe (place).seen; }

Seen ProbeInAnotherProcess (const DevicePlace& place)
{
    return static_cast<Seen> (InAnotherProcess ([&] { return static_cast<int> (SeenAt (place)); }));
}

char ReadByte (int from)
{
    char byte = 0;
    return ::read (from, &byte, 1) == 1 ? byte : '\0';
}

bool WriteByte (int to, char byte) { return ::write (to, &byte, 1) == 1; }

// A process of its own that takes a place and holds it until told to let go
// (it then lives on, holding nothing) or killed.
class OtherHolder final
{
public:
    // `first` runs in the holder's process before it takes the place.
    explicit OtherHolder (
        const DevicePlace& place, const std::function<void()>& first = [] {})
    {
        int toChild[2] = {-1, -1};
        int fromChild[2] = {-1, -1};
        if (::pipe (toChild) != 0 || ::pipe (fromChild) != 0)
            return;
        const auto pid = ::fork();
        if (pid == 0)
            first(), Hold (place, toChild[0], fromChild[1]);
        process = ChildProcess (pid);
        ::close (toChild[0]);
        ::close (fromChild[1]);
        commands = toChild[1];
        replies = fromChild[0];
        holds = ReadByte (replies) == kTaken;
    }
    ~OtherHolder()
    {
        process.Kill();
        ::close (commands);
        ::close (replies);
    }

    bool Holds() const { return holds; }
    pid_t Pid() const { return process.Pid(); }

    // Its PlaceLock is destroyed; the process goes on.
    void LetGo() { holds = !(WriteByte (commands, kLetGo) && ReadByte (replies) == kLetGone); }

    void Kill()
    {
        process.Kill();
        holds = false;
    }

private:
    static constexpr char kTaken = 't';
    static constexpr char kRefused = 'r';
    static constexpr char kLetGo = 'g';
    static constexpr char kLetGone = 'l';

    [[noreturn]] static void Hold (const DevicePlace& place, int commands, int replies)
    {
        std::optional<PlaceLock> lock = PlaceLock::TryTake (place);
        WriteByte (replies, lock->GetState() == State::Taken ? kTaken : kRefused);
        while (ReadByte (commands) == kLetGo)
        {
            lock.reset();
            WriteByte (replies, kLetGone);
        }
        ::_exit (0);
    }

    ChildProcess process;
    int commands = -1;
    int replies = -1;
    bool holds = false;
};

// Another user: a uid no one on the machine has, when this process may take
// one; this user otherwise, to whom the kernel's rule is the same.
constexpr uid_t kOtherUser = 61017;

bool BecomeAnotherUser() { return ::geteuid() != 0 || (::setgid (kOtherUser) == 0 && ::setuid (kOtherUser) == 0); }

bool WriteFile (const char* path, const std::string& text)
{
    std::ofstream out (path);
    return static_cast<bool> (out << text << std::flush);
}

// The locks are the machine's: each test process gets a network namespace of
// its own, and with it an abstract socket namespace of its own, so that cases
// run in parallel (and updaters on this machine) never see each other's.
bool NetworkOfItsOwn()
{
    if (::unshare (CLONE_NEWNET) == 0)
        return true;
    const auto uid = std::to_string (::geteuid());
    const auto gid = std::to_string (::getegid());
    return ::unshare (CLONE_NEWUSER | CLONE_NEWNET) == 0 && WriteFile ("/proc/self/setgroups", "deny") &&
           WriteFile ("/proc/self/uid_map", uid + " " + uid + " 1") &&
           WriteFile ("/proc/self/gid_map", gid + " " + gid + " 1");
}

class PlaceLockTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        if (!NetworkOfItsOwn())
            std::fprintf (stderr, "no network namespace of its own (%s): other runs may hold these places\n",
                          std::strerror (errno));
    }
};

TEST_F (PlaceLockTest, HeldAgainstOtherProcessesUntilItsHolderLetsGoOrDies)
{
    const struct
    {
        const char* how;
        void (OtherHolder::*letGo)();
    } cases[] = {
        {"its object destroyed, its process still running", &OtherHolder::LetGo},
        {"its process killed with SIGKILL", &OtherHolder::Kill},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.how);
        EXPECT_EQ (SeenAt (kPlace), Seen::Free) << "before anyone holds it";
        OtherHolder holder (kPlace);
        ASSERT_TRUE (holder.Holds());
        {
            const auto refused = PlaceLock::TryTake (kPlace);
            EXPECT_EQ (refused.GetState(), State::Held) << refused.Reason();
            EXPECT_FALSE (refused.Reason().empty());
        }
        EXPECT_EQ (SeenAt (kPlace), Seen::Held);

        (holder.*c.letGo)();
        EXPECT_EQ (SeenAt (kPlace), Seen::Free) << "after the holder let go";
        {
            const auto taken = PlaceLock::TryTake (kPlace);
            EXPECT_EQ (taken.GetState(), State::Taken) << taken.Reason();
            // A second window in this process: its probe and its refused take
            // make and close sockets of their own, which must not drop this lock.
            EXPECT_EQ (SeenAt (kPlace), Seen::Held) << "held by this process";
            EXPECT_EQ (PlaceLock::TryTake (kPlace).GetState(), State::Held) << "a second take in this process";
            EXPECT_EQ (TakeInAnotherProcess (kPlace), State::Held) << "while this process holds it";
            EXPECT_EQ (ProbeInAnotherProcess (kPlace), Seen::Held) << "while this process holds it";
        }
        EXPECT_EQ (TakeInAnotherProcess (kPlace), State::Taken) << "after this process let go";
    }
}

TEST_F (PlaceLockTest, AProbeNeverMakesATakeFail)
{
    // Windows that probe the place over and over while an updater takes it.
    constexpr int kProbers = 3;
    constexpr int kTakes = 3000;
    std::vector<ChildProcess> probers;
    for (int i = 0; i < kProbers; ++i)
    {
        int started[2] = {-1, -1};
        ASSERT_EQ (::pipe (started), 0);
        const auto pid = ::fork();
        if (pid == 0)
        {
            PlaceLock::Probe (kPlace);
            WriteByte (started[1], 'p');
            for (;;)
                PlaceLock::Probe (kPlace);
        }
        probers.emplace_back (pid);
        ::close (started[1]);
        ASSERT_EQ (ReadByte (started[0]), 'p');
        ::close (started[0]);
    }

    int refused = 0;
    for (int i = 0; i < kTakes; ++i)
        if (PlaceLock::TryTake (kPlace).GetState() != State::Taken)
            ++refused;
    for (auto& prober : probers)
        EXPECT_TRUE (prober.IsRunning()) << "a prober ended before the takes did";
    EXPECT_EQ (refused, 0) << "of " << kTakes << " takes while " << kProbers << " other processes probed";
}

TEST_F (PlaceLockTest, EachPlaceHasANameOfItsOwnNamedByThePlaceAlone)
{
    const struct
    {
        DevicePlace place;
        const char* name;
    } cases[] = {
        {{1, {2, 3}}, "@velmora-updater/bus-1-port-2.3"},      {{1, {2}}, "@velmora-updater/bus-1-port-2"},
        {{1, {2, 3, 1}}, "@velmora-updater/bus-1-port-2.3.1"}, {{1, {23}}, "@velmora-updater/bus-1-port-23"},
        {{12, {3}}, "@velmora-updater/bus-12-port-3"},         {{2, {2, 3}}, "@velmora-updater/bus-2-port-2.3"},
        {{1, {}}, "@velmora-updater/bus-1-port-unknown"},
    };
    // All held at once, by this process: places that shared a name would
    // find each other held.
    std::vector<std::optional<PlaceLock>> held;
    for (const auto& c : cases)
    {
        auto lock = PlaceLock::TryTake (c.place);
        EXPECT_EQ (lock.GetState(), State::Taken) << c.name << ": " << lock.Reason();
        EXPECT_EQ (lock.Path(), c.name);
        held.emplace_back (std::move (lock));
    }
    // Letting one go frees that one alone.
    for (size_t i = 0; i < held.size(); ++i)
    {
        held[i].reset();
        for (size_t j = 0; j < held.size(); ++j)
            EXPECT_EQ (TakeInAnotherProcess (cases[j].place), i == j ? State::Taken : State::Held)
                << cases[j].name << ", with " << cases[i].name << " let go";
        held[i] = PlaceLock::TryTake (cases[i].place);
    }
}

// What a process's environment or user is, for the lock: nothing. Two users,
// root through sudo, runs with different runtime folders or none, all meet at
// the one name.
TEST_F (PlaceLockTest, OneLockPerPlaceWhoeverHoldsItAndWhateverItsEnvironmentSays)
{
    const auto runtime = [] (const char* value)
    { return [value] { value ? ::setenv ("XDG_RUNTIME_DIR", value, 1) : ::unsetenv ("XDG_RUNTIME_DIR"); }; };
    const struct
    {
        const char* holder;
        std::function<void()> first;
    } cases[] = {
        {"a holder with a runtime folder of its own", runtime ("/run/user/61017")},
        {"a holder with no runtime folder", runtime (nullptr)},
        {"a holder with a runtime folder that is not there", runtime ("/nonexistent/velmora")},
        {"another user",
         []
         {
             if (!BecomeAnotherUser())
                 ::_exit (1);
         }},
    };
    ::setenv ("XDG_RUNTIME_DIR", "/run/user/0", 1);
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.holder);
        OtherHolder holder (kPlace, c.first);
        ASSERT_TRUE (holder.Holds());
        EXPECT_EQ (PlaceLock::TryTake (kPlace).GetState(), State::Held);
        EXPECT_EQ (SeenAt (kPlace), Seen::Held);
        holder.Kill();
        EXPECT_EQ (PlaceLock::TryTake (kPlace).GetState(), State::Taken);
    }
    ::unsetenv ("XDG_RUNTIME_DIR");
}

// Another user who is there first can make a unit look busy, and nothing
// more: never two updaters at one unit, never a take that goes on unlocked.
TEST_F (PlaceLockTest, NothingAnotherUserMakesOrHoldsFirstLetsTwoUpdatersIn)
{
    const auto bound = [] (int type)
    {
        return [type]
        {
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            const std::string name = "velmora-updater/bus-1-port-2.3";
            std::memcpy (address.sun_path + 1, name.data(), name.size());
            const int s = ::socket (AF_UNIX, type, 0);
            return s >= 0 && ::bind (s, reinterpret_cast<const sockaddr*> (&address),
                                     static_cast<socklen_t> (offsetof (sockaddr_un, sun_path) + 1 + name.size())) == 0;
        };
    };
    const auto folder = [] (const std::string& path)
    {
        return [path]
        {
            // Made as another user, open to all, as the old lock folders could be planted.
            ::umask (0);
            return ::mkdir (path.c_str(), 0777) == 0 &&
                   ::close (::open ((path + "/bus-1-port-2.3.lock").c_str(), O_CREAT | O_RDWR, 0666)) == 0;
        };
    };
    const auto tmpFolder = "/tmp/velmora-updater-" + std::to_string (::geteuid());
    const struct
    {
        const char* made;
        std::function<bool()> make;
        State take; // what an updater then finds
    } cases[] = {
        {"the old lock folder under /tmp, with a lock file in it", folder (tmpFolder), State::Taken},
        {"a stream socket with the lock's name", bound (SOCK_STREAM), State::Taken},
        {"a datagram socket with the lock's name", bound (SOCK_DGRAM), State::Held},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.made);
        const bool folderWasThere = ::access (tmpFolder.c_str(), F_OK) == 0;
        int made[2] = {-1, -1};
        ASSERT_EQ (::pipe (made), 0);
        const auto pid = ::fork();
        if (pid == 0)
        {
            WriteByte (made[1], BecomeAnotherUser() && c.make() ? 'm' : 'f');
            ::pause();
            ::_exit (0);
        }
        ChildProcess other (pid);
        ::close (made[1]);
        const bool wasMade = ReadByte (made[0]) == 'm';
        ::close (made[0]);
        // An old folder already there (an older version's) is what this row plants.
        ASSERT_TRUE (wasMade || folderWasThere);

        std::optional<PlaceLock> first = PlaceLock::TryTake (kPlace);
        EXPECT_EQ (first->GetState(), c.take) << first->Reason();
        EXPECT_EQ (SeenAt (kPlace), Seen::Held);
        EXPECT_EQ (TakeInAnotherProcess (kPlace), State::Held) << "a second updater";
        other.Kill();
        if (!folderWasThere)
            std::filesystem::remove_all (tmpFolder);
    }
}

TEST_F (PlaceLockTest, UnsafeOnlyWhenNoSocketCanBeMadeAndThenNoLockIsHeld)
{
    OtherHolder elsewhere (DevicePlace{1, {4}});
    ASSERT_TRUE (elsewhere.Holds());
    // Every descriptor the process may have in use: a socket cannot be made.
    const auto outOfDescriptors = []
    {
        constexpr rlim_t kFewDescriptors = 64;
        const rlimit few{kFewDescriptors, kFewDescriptors};
        if (::setrlimit (RLIMIT_NOFILE, &few) != 0)
            return -1;
        int last = -1;
        for (int fd = ::dup (0); fd >= 0; fd = ::dup (0))
            last = fd;
        return last;
    };
    const auto result = InAnotherProcess (
        [&]
        {
            const int spare = outOfDescriptors();
            if (spare < 0)
                return 10;
            const auto unsafe = PlaceLock::TryTake (kPlace);
            if (unsafe.GetState() != State::Unsafe)
                return 11;
            if (unsafe.Reason().find (std::strerror (EMFILE)) == std::string::npos ||
                unsafe.Reason().find ("@velmora-updater/bus-1-port-2.3") == std::string::npos)
                return 12;
            // It cannot tell, and says so, where something is held as where nothing is.
            if (SeenAt (kPlace) != Seen::CannotTell || SeenAt (DevicePlace{1, {4}}) != Seen::CannotTell)
                return 13;
            if (TakeInAnotherProcess (kPlace) == State::Held)
                return 14; // the failed take held something after all
            ::close (spare);
            return PlaceLock::TryTake (kPlace).GetState() == State::Taken ? 0 : 15;
        });
    EXPECT_EQ (result, 0) << "10: no descriptor limit; 11: not Unsafe; 12: its reason; 13: a probe did not say it "
                             "cannot tell; "
                             "14: it held the place; 15: not taken once a descriptor was free";
}

TEST_F (PlaceLockTest, AProgramStartedWhileHeldDoesNotKeepThePlace)
{
    ChildProcess sleeper;
    {
        const auto lock = PlaceLock::TryTake (kPlace);
        ASSERT_EQ (lock.GetState(), State::Taken) << lock.Reason();
        // As the app starts `sleep` while its update holds the lock.
        pid_t pid = -1;
        char* const argv[] = {const_cast<char*> ("sleep"), const_cast<char*> ("30"), nullptr};
        ASSERT_EQ (::posix_spawnp (&pid, "sleep", nullptr, nullptr, argv, environ), 0);
        sleeper = ChildProcess (pid);
    }
    ASSERT_TRUE (sleeper.IsRunning()) << "the program ended before it could be asked";
    EXPECT_EQ (TakeInAnotherProcess (kPlace), State::Taken) << "the program kept the lock";
    EXPECT_EQ (SeenAt (kPlace), Seen::Free);
}

TEST_F (PlaceLockTest, AMovedLockIsHeldByItsNewOwnerAlone)
{
    const DevicePlace other{1, {4}};
    std::optional<PlaceLock> first = PlaceLock::TryTake (kPlace);
    ASSERT_EQ (first->GetState(), State::Taken) << first->Reason();
    auto second = std::move (*first);
    first.reset();
    EXPECT_EQ (TakeInAnotherProcess (kPlace), State::Held) << "the moved-from object let go";

    auto third = PlaceLock::TryTake (other);
    ASSERT_EQ (third.GetState(), State::Taken) << third.Reason();
    third = std::move (second);
    EXPECT_EQ (TakeInAnotherProcess (other), State::Taken) << "the lock assigned over was kept";
    EXPECT_EQ (TakeInAnotherProcess (kPlace), State::Held) << "the lock assigned was let go";
    {
        const auto last = std::move (third);
    }
    EXPECT_EQ (TakeInAnotherProcess (kPlace), State::Taken);
}
// Where a probe runs, as a test arranges it.
enum class ProbedFrom
{
    AnotherProcess,  // a process of the test's, as a second window is
    RefusedConnect,  // one whose connect() a sandbox refuses (EACCES, by seccomp, at the kernel's entry)
    OwnPidNamespace, // one in a PID namespace of its own, which cannot see the holder's pid
};

#if defined(__x86_64__)
constexpr unsigned kThisArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kThisArch = AUDIT_ARCH_AARCH64;
#endif

// Every connect() of this process answered EACCES from here on, as a
// sandbox that forbids the name answers it.
bool RefuseConnects()
{
    sock_filter program[] = {
        BPF_STMT (BPF_LD | BPF_W | BPF_ABS, offsetof (seccomp_data, arch)),
        BPF_JUMP (BPF_JMP | BPF_JEQ | BPF_K, kThisArch, 1, 0),
        BPF_STMT (BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT (BPF_LD | BPF_W | BPF_ABS, offsetof (seccomp_data, nr)),
        BPF_JUMP (BPF_JMP | BPF_JEQ | BPF_K, __NR_connect, 0, 1),
        BPF_STMT (BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EACCES & SECCOMP_RET_DATA)),
        BPF_STMT (BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    const sock_fprog filter{static_cast<unsigned short> (sizeof program / sizeof program[0]), program};
    return ::prctl (PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::prctl (PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

// What a probe found, and the holder's words, as a line a process can hand back.
std::string Said (const PlaceLock::Probed& probed)
{
    return std::to_string (static_cast<int> (probed.seen)) + " " +
           (probed.holder ? std::to_string (probed.holder->pid) + " " + std::to_string (probed.holder->uid) + " " +
                                probed.holder->Describe()
                          : std::string ("-")) +
           "|" + probed.reason;
}

// Runs `work` in a forked process and gives the text it wrote; empty when it did not write.
std::string TextFromAnotherProcess (const std::function<std::string()>& work)
{
    int fds[2] = {-1, -1};
    if (::pipe (fds) != 0)
        return {};
    const auto pid = ::fork();
    if (pid == 0)
    {
        const auto text = work();
        const auto written = ::write (fds[1], text.data(), text.size());
        ::_exit (written == static_cast<ssize_t> (text.size()) ? 0 : 1);
    }
    ::close (fds[1]);
    std::string text;
    char buffer[512];
    for (ssize_t got; (got = ::read (fds[0], buffer, sizeof buffer)) > 0;)
        text.append (buffer, static_cast<size_t> (got));
    ::close (fds[0]);
    ::waitpid (pid, nullptr, 0);
    return text;
}

std::string ProbeFrom (ProbedFrom from, const DevicePlace& place)
{
    return TextFromAnotherProcess (
        [&]() -> std::string
        {
            if (from == ProbedFrom::RefusedConnect && !RefuseConnects())
                return "no seccomp";
            if (from != ProbedFrom::OwnPidNamespace)
                return Said (PlaceLock::Probe (place));
            if (::unshare (CLONE_NEWPID) != 0)
                return "no PID namespace";
            // The first process of the new namespace.
            return TextFromAnotherProcess ([&] { return Said (PlaceLock::Probe (place)); });
        });
}

// A probe tells a place no one holds, one another updater holds, and one it
// cannot tell about apart; for a held one it names the holder as the kernel
// knows it, by its pid (none from a PID namespace that cannot see it), its
// name, shown only as printable characters, and its uid. A probe the sandbox
// refuses cannot tell, whatever is held; the take, which binds, still finds
// the place held.
TEST_F (PlaceLockTest, AProbeTellsFreeHeldAndCannotTellApartAndNamesTheHolder)
{
    const auto named = [] { ::prctl (PR_SET_NAME, "holder\x01name", 0, 0, 0); };
    const auto namedOtherUser = [named]
    {
        named();
        if (!BecomeAnotherUser())
            ::_exit (1);
    };
    const auto ownUid = std::to_string (::geteuid());
    const auto otherUid = std::to_string (::geteuid() == 0 ? kOtherUser : ::geteuid());
    const auto ownUser = std::string (::getpwuid (::geteuid()) ? ::getpwuid (::geteuid())->pw_name : "");
    const struct
    {
        const char* what;
        std::optional<std::function<void()>> holder; // runs in the holder before it takes the place
        ProbedFrom from;
        Seen seen;
        const char* holderPid; // "pid" for the holder's, or the number
        std::string uid;
        std::string describe; // with "<pid>" for the holder's pid
    } rows[] = {
        {"nothing holds it", std::nullopt, ProbedFrom::AnotherProcess, Seen::Free, nullptr, "", ""},
        {"another process holds it", named, ProbedFrom::AnotherProcess, Seen::Held, "pid", ownUid,
         "process <pid> (holder?name) of user " + ownUser + ", uid " + ownUid},
        {"another user's process holds it", namedOtherUser, ProbedFrom::AnotherProcess, Seen::Held, "pid", otherUid,
         "process <pid> (holder?name) of " +
             (::geteuid() == 0 ? "uid " + otherUid : "user " + ownUser + ", uid " + ownUid)},
        {"probed from a PID namespace of its own", named, ProbedFrom::OwnPidNamespace, Seen::Held, "0", ownUid,
         "a process outside this PID namespace, of user " + ownUser + ", uid " + ownUid},
        {"held, the probe's connect refused", named, ProbedFrom::RefusedConnect, Seen::CannotTell, nullptr, "", ""},
        {"free, the probe's connect refused", std::nullopt, ProbedFrom::RefusedConnect, Seen::CannotTell, nullptr, "",
         ""},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.what);
        std::optional<OtherHolder> holder;
        if (row.holder)
        {
            holder.emplace (kPlace, *row.holder);
            ASSERT_TRUE (holder->Holds());
        }
        const auto said = ProbeFrom (row.from, kPlace);
        ASSERT_NE (said, "no PID namespace") << "no PID namespace of its own here";
        ASSERT_NE (said, "no seccomp");
        const auto pid = holder ? std::to_string (holder->Pid()) : "";
        auto describe = row.describe;
        if (const auto at = describe.find ("<pid>"); at != std::string::npos)
            describe.replace (at, 5, pid);
        std::string expected = std::to_string (static_cast<int> (row.seen)) + " ";
        expected += row.holderPid
                        ? (std::string (row.holderPid) == "pid" ? pid : row.holderPid) + " " + row.uid + " " + describe
                        : "-";
        const auto reasonAt = said.find ('|');
        EXPECT_EQ (said.substr (0, reasonAt), expected);
        if (row.seen == Seen::CannotTell)
        {
            EXPECT_NE (said.find ("@velmora-updater/bus-1-port-2.3: " + std::string (std::strerror (EACCES))),
                       std::string::npos)
                << said;
            // The take binds, which the sandbox does not refuse: it still tells a held place.
            const auto took = InAnotherProcess (
                [] { return RefuseConnects() ? static_cast<int> (PlaceLock::TryTake (kPlace).GetState()) : -2; });
            EXPECT_EQ (took, static_cast<int> (holder ? State::Held : State::Taken));
        }
        else
            EXPECT_EQ (said.substr (reasonAt), "|") << "a reason for a probe that could tell";
    }
}

// The holder answers every connection to its stream name: probes many times
// its queue's length, as fast as they come, still leave it named (a
// connection left queued would fill the queue for good, and no probe after
// it would learn anything); and a stream name something else had first
// leaves the lock held, its holder unnamed.
TEST_F (PlaceLockTest, ProbesNeverStopLearningTheHolderAndAStreamNameTakenFirstLeavesItUnnamed)
{
    {
        OtherHolder holder (kPlace);
        ASSERT_TRUE (holder.Holds());
        constexpr int kProbes = 500;
        int held = 0;
        for (int i = 0; i < kProbes; ++i)
            held += SeenAt (kPlace) == Seen::Held;
        EXPECT_EQ (held, kProbes);
        // The holder may lag behind a burst; it catches up.
        const auto named = [&]
        {
            const auto probed = PlaceLock::Probe (kPlace);
            return probed.holder && probed.holder->pid == holder.Pid();
        };
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds (10);
        while (!named() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for (std::chrono::milliseconds (10));
        EXPECT_TRUE (named()) << "after " << kProbes << " probes";
    }

    // A stream socket of the lock's name, bound and listening, in a process that is no updater.
    int bound[2] = {-1, -1};
    ASSERT_EQ (::pipe (bound), 0);
    const auto pid = ::fork();
    if (pid == 0)
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string name = "velmora-updater/bus-1-port-2.3";
        std::memcpy (address.sun_path + 1, name.data(), name.size());
        const int s = ::socket (AF_UNIX, SOCK_STREAM, 0);
        const bool listening =
            s >= 0 && ::bind (s, reinterpret_cast<const sockaddr*> (&address),
                              static_cast<socklen_t> (offsetof (sockaddr_un, sun_path) + 1 + name.size())) == 0;
        WriteByte (bound[1], listening ? 'b' : 'f');
        ::pause();
        ::_exit (0);
    }
    ChildProcess squatter (pid);
    ::close (bound[1]);
    ASSERT_EQ (ReadByte (bound[0]), 'b');
    ::close (bound[0]);
    const auto lock = PlaceLock::TryTake (kPlace);
    ASSERT_EQ (lock.GetState(), State::Taken) << lock.Reason();
    const auto probed = ProbeFrom (ProbedFrom::AnotherProcess, kPlace);
    EXPECT_EQ (probed, std::to_string (static_cast<int> (Seen::Held)) + " -|");
}
} // namespace
