// The place lock, between processes: held against every other process until
// its object goes or its process dies; a probe that takes nothing; a file of
// its own for each place; its folder made this user's alone, or refused and
// never written through; never kept by a program its holder started. Each
// case runs with an XDG_RUNTIME_DIR of its own.
#include "PlaceLock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

extern char** environ;

using State = PlaceLock::State;

void PrintTo (State state, std::ostream* out)
{
    *out << (state == State::Taken ? "Taken" : state == State::Held ? "Held" : "Unsafe");
}

namespace
{
namespace fs = std::filesystem;

constexpr const char* kRuntimeVariable = "XDG_RUNTIME_DIR";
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

bool ProbeInAnotherProcess (const DevicePlace& place)
{
    return InAnotherProcess ([&] { return PlaceLock::IsHeldElsewhere (place) ? 1 : 0; }) == 1;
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
    explicit OtherHolder (const DevicePlace& place)
    {
        int toChild[2] = {-1, -1};
        int fromChild[2] = {-1, -1};
        if (::pipe (toChild) != 0 || ::pipe (fromChild) != 0)
            return;
        const auto pid = ::fork();
        if (pid == 0)
            Hold (place, toChild[0], fromChild[1]);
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

std::string Contents (const fs::path& file)
{
    std::ifstream in (file, std::ios::binary);
    return {std::istreambuf_iterator<char> (in), std::istreambuf_iterator<char>()};
}

// Every entry under `root`, links not followed, with its kind, mode and what
// it holds or leads to.
std::vector<std::string> Listing (const fs::path& root)
{
    std::vector<std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator (root))
    {
        const auto status = entry.symlink_status();
        auto line = entry.path().lexically_relative (root).string() + " kind " +
                    std::to_string (static_cast<int> (status.type())) + " mode " +
                    std::to_string (static_cast<unsigned> (status.permissions()));
        if (fs::is_symlink (status))
            line += " -> " + fs::read_symlink (entry.path()).string();
        else if (fs::is_regular_file (status))
            line += " holds " + Contents (entry.path());
        entries.push_back (line);
    }
    std::sort (entries.begin(), entries.end());
    return entries;
}

unsigned PermissionsOf (const fs::path& path)
{
    return static_cast<unsigned> (fs::symlink_status (path).permissions());
}

class PlaceLockTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (const char* value = std::getenv (kRuntimeVariable))
            previous = value;
        auto pattern = (fs::temp_directory_path() / "velmora-place-lock-XXXXXX").string();
        ASSERT_NE (::mkdtemp (pattern.data()), nullptr);
        runtime = pattern;
        UseRuntime (runtime.string());
    }
    void TearDown() override
    {
        UseRuntime (previous);
        std::error_code ignored;
        fs::remove_all (runtime, ignored);
    }

    static void UseRuntime (const std::optional<std::string>& value)
    {
        if (value)
            ::setenv (kRuntimeVariable, value->c_str(), 1);
        else
            ::unsetenv (kRuntimeVariable);
    }

    fs::path Folder() const { return runtime / "velmora-updater"; }

    fs::path runtime;
    std::optional<std::string> previous;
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
        EXPECT_FALSE (PlaceLock::IsHeldElsewhere (kPlace)) << "before anyone holds it";
        OtherHolder holder (kPlace);
        ASSERT_TRUE (holder.Holds());
        {
            const auto refused = PlaceLock::TryTake (kPlace);
            EXPECT_EQ (refused.GetState(), State::Held) << refused.Reason();
            EXPECT_FALSE (refused.Reason().empty());
        }
        EXPECT_TRUE (PlaceLock::IsHeldElsewhere (kPlace));

        (holder.*c.letGo)();
        EXPECT_FALSE (PlaceLock::IsHeldElsewhere (kPlace)) << "after the holder let go";
        {
            const auto taken = PlaceLock::TryTake (kPlace);
            EXPECT_EQ (taken.GetState(), State::Taken) << taken.Reason();
            // A second window in this process: its probe and its refused take
            // open and close the same file, which must not drop this lock.
            EXPECT_TRUE (PlaceLock::IsHeldElsewhere (kPlace)) << "held by this process";
            EXPECT_EQ (PlaceLock::TryTake (kPlace).GetState(), State::Held) << "a second take in this process";
            EXPECT_EQ (TakeInAnotherProcess (kPlace), State::Held) << "while this process holds it";
            EXPECT_TRUE (ProbeInAnotherProcess (kPlace)) << "while this process holds it";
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
            PlaceLock::IsHeldElsewhere (kPlace);
            WriteByte (started[1], 'p');
            for (;;)
                PlaceLock::IsHeldElsewhere (kPlace);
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

TEST_F (PlaceLockTest, EachPlaceHasAFileOfItsOwnNamedByThePlaceAlone)
{
    const struct
    {
        DevicePlace place;
        const char* name;
    } cases[] = {
        {{1, {2, 3}}, "bus-1-port-2.3.lock"},      {{1, {2}}, "bus-1-port-2.lock"},
        {{1, {2, 3, 1}}, "bus-1-port-2.3.1.lock"}, {{1, {23}}, "bus-1-port-23.lock"},
        {{12, {3}}, "bus-12-port-3.lock"},         {{2, {2, 3}}, "bus-2-port-2.3.lock"},
        {{1, {}}, "bus-1-port-unknown.lock"},
    };
    // All held at once, by this process: places that shared a file would
    // find each other held.
    std::vector<std::optional<PlaceLock>> held;
    for (const auto& c : cases)
    {
        auto lock = PlaceLock::TryTake (c.place);
        EXPECT_EQ (lock.GetState(), State::Taken) << c.name << ": " << lock.Reason();
        EXPECT_EQ (fs::path (lock.Path()), Folder() / c.name);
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

TEST_F (PlaceLockTest, LivesInTheRuntimeFolderElseInAFolderOfThisUsersOwnUnderTmp)
{
    const fs::path shared = "/tmp/velmora-updater-" + std::to_string (::geteuid());
    const bool sharedWasThere = fs::exists (fs::symlink_status (shared));
    // The folder every run on this machine shares: a place no other process uses.
    const auto pid = static_cast<unsigned> (::getpid());
    const DevicePlace place{
        1, {static_cast<uint8_t> (pid >> 16), static_cast<uint8_t> (pid >> 8), static_cast<uint8_t> (pid)}};
    const struct
    {
        const char* what;
        std::optional<std::string> runtimeDirectory;
        fs::path folder;
    } cases[] = {
        {"an absolute XDG_RUNTIME_DIR", runtime.string(), Folder()},
        {"no XDG_RUNTIME_DIR", std::nullopt, shared},
        {"an empty XDG_RUNTIME_DIR", "", shared},
        {"a relative XDG_RUNTIME_DIR", "run/user", shared},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        UseRuntime (c.runtimeDirectory);
        std::string path;
        {
            const auto lock = PlaceLock::TryTake (place);
            ASSERT_EQ (lock.GetState(), State::Taken) << lock.Reason();
            path = lock.Path();
            EXPECT_EQ (fs::path (path).parent_path(), c.folder);
            EXPECT_TRUE (fs::is_directory (fs::symlink_status (c.folder)));
            if (c.folder != shared || !sharedWasThere)
            {
                EXPECT_EQ (PermissionsOf (c.folder), 0700u);
            }
            EXPECT_TRUE (fs::is_regular_file (fs::symlink_status (path)));
            EXPECT_EQ (PermissionsOf (path), 0600u);
            EXPECT_EQ (TakeInAnotherProcess (place), State::Held);
        }
        if (c.folder == shared)
            fs::remove (path);
    }
    std::error_code notEmpty;
    if (!sharedWasThere)
        fs::remove (shared, notEmpty); // only if no other run has a file there
}

TEST_F (PlaceLockTest, AFolderOrFileThatCannotBeTrustedIsRefusedAndNothingIsWrittenThroughIt)
{
    const auto lockFile = Folder() / "bus-1-port-2.3.lock";
    const auto ourFolder = [this]
    { fs::create_directory (Folder()), fs::permissions (Folder(), fs::perms::owner_all); };
    const auto ourFile = [] (const fs::path& path) { std::ofstream (path) << "mine\n"; };
    const struct
    {
        const char* what;
        std::function<void()> plant;
        fs::path blamed;
    } cases[] = {
        {"a link to a folder of ours where the folder should be",
         [&] { fs::create_directory (runtime / "decoy"), fs::create_directory_symlink (runtime / "decoy", Folder()); },
         Folder()},
        {"a dangling link where the folder should be",
         [&] { fs::create_directory_symlink (runtime / "nowhere", Folder()); }, Folder()},
        {"a plain file where the folder should be", [&] { ourFile (Folder()); }, Folder()},
        {"a folder other users may write to", [&] { ourFolder(), fs::permissions (Folder(), fs::perms::all); },
         Folder()},
        {"no XDG_RUNTIME_DIR folder at all", [&] { UseRuntime ((runtime / "gone").string()); }, runtime / "gone"},
        {"a link to a file of ours where the lock file should be",
         [&] { ourFolder(), ourFile (runtime / "decoy.txt"), fs::create_symlink (runtime / "decoy.txt", lockFile); },
         lockFile},
        {"a dangling link where the lock file should be",
         [&] { ourFolder(), fs::create_symlink (runtime / "nowhere.txt", lockFile); }, lockFile},
        {"a FIFO where the lock file should be", [&] { ourFolder(), ::mkfifo (lockFile.c_str(), 0600); }, lockFile},
        {"a lock file other users may open",
         [&]
         {
             ourFolder(), ourFile (lockFile);
             fs::permissions (lockFile, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                            fs::perms::others_read);
         },
         lockFile},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        for (const auto& entry : fs::directory_iterator (runtime))
            fs::remove_all (entry.path());
        UseRuntime (runtime.string());
        c.plant();
        const auto before = Listing (runtime);

        const auto refused = PlaceLock::TryTake (kPlace);
        EXPECT_EQ (refused.GetState(), State::Unsafe);
        EXPECT_NE (refused.Reason().find (c.blamed.string()), std::string::npos) << refused.Reason();
        EXPECT_EQ (Listing (runtime), before);
        EXPECT_FALSE (PlaceLock::IsHeldElsewhere (kPlace));
    }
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
    EXPECT_FALSE (PlaceLock::IsHeldElsewhere (kPlace));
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
} // namespace
