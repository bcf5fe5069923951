// The folder of font links JUCE is pointed at: the faces JUCE would take
// itself from the first family of its list that fontconfig knows, reused
// while fontconfig's fonts stay as they were, and nothing at all when no
// family of the list is known. Each case gets a fontconfig of its own, with a
// font folder of the case's choosing.
#include "FontFolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <linux/capability.h>
#include <map>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace
{
namespace fs = std::filesystem;

const fs::path kDejaVu = "/usr/share/fonts/truetype/dejavu";

class FontFolderTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        root = fs::temp_directory_path() / ("velmora-font-folder-" + std::to_string (::getpid()));
        fs::remove_all (root);
        fs::create_directories (fonts());
        std::ofstream (root / "fonts.conf")
            << "<?xml version=\"1.0\"?>\n<fontconfig>\n  <dir>" << fonts().string() << "</dir>\n  <cachedir>"
            << (root / "fc-cache").string() << "</cachedir>\n</fontconfig>\n";
        ::setenv ("FONTCONFIG_FILE", (root / "fonts.conf").c_str(), 1);
    }
    void TearDown() override
    {
        ::unsetenv ("FONTCONFIG_FILE");
        fs::remove_all (root);
    }

    fs::path fonts() const { return root / "fonts"; }
    fs::path cache() const { return root / "cache"; }

    // The fixture's fonts are the machine's, copied under names of their own:
    // what counts is what a file holds.
    void AddFonts (const std::vector<std::string>& names)
    {
        for (const auto& name : names)
            fs::copy_file (kDejaVu / name, fonts() / ("copy-of-" + name));
    }

    fs::path root;
};

// Where each link of a folder leads, by link name.
std::vector<std::string> Links (const std::string& folder)
{
    std::vector<std::string> links;
    for (const auto& entry : fs::directory_iterator (folder))
        links.push_back (entry.path().filename().string() + " -> " +
                         fs::read_symlink (entry.path()).filename().string());
    std::sort (links.begin(), links.end());
    return links;
}

TEST_F (FontFolderTest, LinksTheFacesJuceTakesForRegularAndBoldText)
{
    struct Case
    {
        const char* what;
        std::vector<std::string> installed;
        std::vector<std::string> links;
    };
    const std::vector<Case> cases{
        {"the whole family, with its light, oblique and condensed faces",
         {"DejaVuSans-ExtraLight.ttf", "DejaVuSans-Oblique.ttf", "DejaVuSans-BoldOblique.ttf",
          "DejaVuSansCondensed.ttf", "DejaVuSansCondensed-Bold.ttf", "DejaVuSans-Bold.ttf", "DejaVuSans.ttf"},
         {"bold.ttf -> copy-of-DejaVuSans-Bold.ttf", "regular.ttf -> copy-of-DejaVuSans.ttf"}},
        {"no bold face: bold text takes the regular one, as JUCE does",
         {"DejaVuSans.ttf", "DejaVuSans-Oblique.ttf"},
         {"regular.ttf -> copy-of-DejaVuSans.ttf"}},
        {"other families beside it are left out",
         {"DejaVuSerif.ttf", "DejaVuSansMono.ttf", "DejaVuSans.ttf", "DejaVuSans-Bold.ttf"},
         {"bold.ttf -> copy-of-DejaVuSans-Bold.ttf", "regular.ttf -> copy-of-DejaVuSans.ttf"}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        TearDown();
        SetUp();
        AddFonts (c.installed);
        const auto folder = DrawnFontsFolder (cache().string());
        ASSERT_FALSE (folder.empty());
        EXPECT_EQ (Links (folder), c.links);
    }
}

TEST_F (FontFolderTest, NoFamilyOfJucesListLeavesJuceToScanAsUsual)
{
    AddFonts ({"DejaVuSerif.ttf", "DejaVuSansMono.ttf"});
    EXPECT_EQ (DrawnFontsFolder (cache().string()), "");
    EXPECT_EQ (DrawnFontsFolder (""), "");
}

TEST_F (FontFolderTest, ReusedUntilTheFontsChange)
{
    AddFonts ({"DejaVuSans.ttf"});
    const auto first = DrawnFontsFolder (cache().string());
    ASSERT_FALSE (first.empty());

    // Fontconfig is not asked again: with its configuration gone it would know no font.
    ::setenv ("FONTCONFIG_FILE", (root / "absent.conf").c_str(), 1);
    EXPECT_EQ (DrawnFontsFolder (cache().string()), first);

    // A font added changes its folder's time, and the choice is made again.
    ::setenv ("FONTCONFIG_FILE", (root / "fonts.conf").c_str(), 1);
    AddFonts ({"DejaVuSans-Bold.ttf"});
    const auto second = DrawnFontsFolder (cache().string());
    ASSERT_FALSE (second.empty());
    EXPECT_NE (second, first);
    EXPECT_EQ (Links (second), (std::vector<std::string>{"bold.ttf -> copy-of-DejaVuSans-Bold.ttf",
                                                         "regular.ttf -> copy-of-DejaVuSans.ttf"}));

    // A chosen font removed: the record no longer holds, and nothing is left to choose.
    fs::remove (fonts() / "copy-of-DejaVuSans.ttf");
    fs::remove (fonts() / "copy-of-DejaVuSans-Bold.ttf");
    EXPECT_EQ (DrawnFontsFolder (cache().string()), "");
}

TEST_F (FontFolderTest, APersonsOwnFontPathIsKept)
{
    AddFonts ({"DejaVuSans.ttf"});
    ::setenv ("XDG_CACHE_HOME", cache().c_str(), 1);
    ::setenv ("JUCE_FONT_PATH", "/their/fonts", 1);
    LimitJuceToDrawnFonts();
    EXPECT_STREQ (std::getenv ("JUCE_FONT_PATH"), "/their/fonts");

    ::unsetenv ("JUCE_FONT_PATH");
    LimitJuceToDrawnFonts();
    ASSERT_NE (std::getenv ("JUCE_FONT_PATH"), nullptr);
    EXPECT_EQ (fs::path (std::getenv ("JUCE_FONT_PATH")).parent_path(), cache() / "velmora-updater");
    ::unsetenv ("JUCE_FONT_PATH");
    ::unsetenv ("XDG_CACHE_HOME");
}

} // namespace

// --- What an earlier start left, spoiled ----------------------------------------------------------

bool StartsWith (const std::string& text, const std::string& start)
{
    return text.compare (0, start.size(), start) == 0;
}

// A snapshot of everything below a folder, links not followed: each entry's
// kind, mode, owner, size, time and target.
std::map<std::string, std::string> Snapshot (const fs::path& top)
{
    std::map<std::string, std::string> seen;
    if (!fs::exists (fs::symlink_status (top)))
        return seen;
    for (auto it = fs::recursive_directory_iterator (top, fs::directory_options::none); it != fs::end (it); ++it)
    {
        struct stat info
        {
        };
        ::lstat (it->path().c_str(), &info);
        std::ostringstream line;
        line << std::oct << info.st_mode << std::dec << ' ' << info.st_uid << ' ' << info.st_size << ' '
             << info.st_mtim.tv_sec << '.' << info.st_mtim.tv_nsec;
        if (S_ISLNK (info.st_mode))
            line << " -> " << fs::read_symlink (it->path()).string();
        seen[it->path().string()] = line.str();
    }
    return seen;
}

// A good folder and record made first; each row spoils them, as a crash, a cache cleaner or another
// user might, and starts again.
class SpoiledFontFolderTest : public FontFolderTest
{
public:
    using FontFolderTest::cache;
    using FontFolderTest::root;

    void SetUp() override
    {
        FontFolderTest::SetUp();
        AddFonts ({"DejaVuSans.ttf", "DejaVuSans-Bold.ttf"});
        // Things that are not the app's: each row checks that they stay as they are. Made first, so that
        // the record stays good (it watches the folder fonts.conf is in).
        fs::create_directories (outside() / "fonts");
        fs::copy_file (kDejaVu / "DejaVuSans.ttf", outside() / "fonts" / "a.ttf");
        ::mkfifo ((outside() / "pipe.ttf").c_str(), 0644);
        fs::create_directories (cache());
        std::ofstream (cache() / "someone-else.cache") << "not the app's\n";
        good = DrawnFontsFolder (cache().string());
        ASSERT_FALSE (good.empty());
        goodLinks = Links (good);
        std::ifstream in (stamp());
        goodRecord.assign (std::istreambuf_iterator<char> (in), {});
        ASSERT_FALSE (goodRecord.empty());
        std::ofstream (outside() / "record") << goodRecord;
    }

    fs::path app() const { return cache() / "velmora-updater"; }
    fs::path stamp() const { return app() / "fonts.stamp"; }
    fs::path outside() const { return root / "outside"; }
    // A folder of the app's form that its record does not name.
    fs::path otherFolder() const { return app() / "fonts-0123456789abcdef"; }

    void Write (const fs::path& file, const std::string& bytes) const
    {
        fs::remove_all (file);
        std::ofstream (file, std::ios::binary) << bytes;
    }

    // The good record with its first line naming another folder.
    std::string RecordNaming (const std::string& folder) const
    {
        return folder + goodRecord.substr (goodRecord.find ('\n'));
    }

    // A folder outside the app's holding links to the good faces, as the app would make them.
    std::string CopyOfGoodFolder (const fs::path& where) const
    {
        fs::create_directories (where);
        for (const auto& entry : fs::directory_iterator (good))
            fs::create_symlink (fs::read_symlink (entry.path()), where / entry.path().filename());
        return where.string();
    }

    // What a failed or killed start leaves, long enough ago that no start can still be writing it;
    // and a record being written by a start this very moment.
    void LeaveLeftovers() const
    {
        Write (app() / "fonts.stamp.99999", goodRecord.substr (0, 10));
        fs::create_directory (app() / ".fonts-Ab12Cd");
        fs::create_symlink (outside() / "fonts" / "a.ttf", app() / ".fonts-Ab12Cd" / "regular.ttf");
        CopyOfGoodFolder (otherFolder());
        // A link folder's name on a link to a folder outside: removed as a link, never followed.
        fs::create_directory_symlink (outside() / "fonts", app() / "fonts-fedcba9876543210");
        const auto past = fs::file_time_type::clock::now() - std::chrono::minutes (5);
        fs::last_write_time (app() / "fonts.stamp.99999", past);
        fs::last_write_time (app() / ".fonts-Ab12Cd", past);
        Write (app() / "fonts.stamp.4242", "being written");
        Write (app() / "notes", "a file of a name the app never gives");
    }

    void ExpectLeftoversGone() const
    {
        for (const char* gone :
             {"fonts.stamp.99999", ".fonts-Ab12Cd", "fonts-0123456789abcdef", "fonts-fedcba9876543210"})
            EXPECT_FALSE (fs::exists (fs::symlink_status (app() / gone))) << gone << " is left";
        for (const char* kept : {"fonts.stamp.4242", "notes"})
            EXPECT_TRUE (fs::exists (app() / kept)) << kept << " was removed";
    }

    void ExpectTheGoodFolder (const std::string& got) const
    {
        ASSERT_EQ (got, good);
        struct stat info
        {
        };
        ASSERT_EQ (::lstat (good.c_str(), &info), 0);
        EXPECT_TRUE (S_ISDIR (info.st_mode));
        EXPECT_EQ (info.st_uid, ::geteuid());
        EXPECT_EQ (info.st_mode & 077, 0u);
        EXPECT_EQ (Links (good), goodLinks);
        // The record is made again, so that the next start needs no fontconfig.
        std::ifstream in (stamp());
        EXPECT_EQ (std::string (std::istreambuf_iterator<char> (in), {}), goodRecord);
    }

    std::string good;
    std::vector<std::string> goodLinks;
    std::string goodRecord;
};

constexpr uid_t kAnotherUser = 12345;

// While it lives, file modes bind this process as they bind any user: root's CAP_DAC_OVERRIDE and
// CAP_DAC_READ_SEARCH are out of its effective set (they stay permitted, and come back after).
class FileModesBind
{
public:
    explicit FileModesBind (bool bind)
    {
        if (!bind || ::syscall (SYS_capget, &header, saved) != 0)
            return;
        __user_cap_data_struct dropped[2] = {saved[0], saved[1]};
        dropped[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        bound = ::syscall (SYS_capset, &header, dropped) == 0;
    }
    ~FileModesBind()
    {
        if (bound)
            ::syscall (SYS_capset, &header, saved);
    }
    FileModesBind (const FileModesBind&) = delete;
    FileModesBind& operator= (const FileModesBind&) = delete;

private:
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved[2]{};
    bool bound = false;
};

TEST_F (SpoiledFontFolderTest, EachSpoiledFormIsMadeAgainOrLeftToJucesOwnScan)
{
    struct Row
    {
        const char* what;
        std::function<void (SpoiledFontFolderTest&)> spoil;
        bool madeAgain = true;  // else: nothing to be had, JUCE scans as usual (or reads the fonts' own folder)
                                // and the app's folder is left alone
        bool needsRoot = false; // another owner takes root's chown
        bool leftovers = true;  // what earlier starts left is put beside the spoiled thing
        bool modesBind = false; // file modes bind the start, root's too (FileModesBind)
        // Not made again, but fontconfig is asked: JUCE reads the chosen files' own folder, not every font.
        bool fontsOwnFolder = false;
    };
    using T = SpoiledFontFolderTest;
    const std::vector<Row> rows{
        // Nothing spoiled: the record is taken as it is, with no fontconfig to ask.
        {"nothing spoiled", [] (T& t) { ::setenv ("FONTCONFIG_FILE", (t.root / "absent.conf").c_str(), 1); }},
        // The record.
        {"record missing", [] (T& t) { fs::remove (t.stamp()); }},
        {"record empty", [] (T& t) { t.Write (t.stamp(), ""); }},
        {"record of random bytes",
         [] (T& t)
         {
             t.Write (t.stamp(), std::string ("\x8f\x01\xfe\n\x7f"
                                              "abc\xc3",
                                              9));
         }},
        {"record with a NUL byte in its folder",
         [] (T& t) { t.Write (t.stamp(), t.goodRecord.substr (0, 5) + '\0' + t.goodRecord.substr (5)); }},
        {"record with a NUL byte in a watched path",
         [] (T& t)
         {
             t.Write (t.stamp(), t.goodRecord.substr (0, t.goodRecord.size() - 10) + '\0' +
                                     t.goodRecord.substr (t.goodRecord.size() - 9));
         }},
        {"record cut short in a line",
         [] (T& t) { t.Write (t.stamp(), t.goodRecord.substr (0, t.goodRecord.size() / 2)); }},
        {"record cut short at a line's end", [] (T& t)
         { t.Write (t.stamp(), t.goodRecord.substr (0, t.goodRecord.rfind ('\n', t.goodRecord.size() - 2) + 1)); }},
        {"record naming /", [] (T& t) { t.Write (t.stamp(), t.RecordNaming ("/")); }},
        {"record naming /usr/share", [] (T& t) { t.Write (t.stamp(), t.RecordNaming ("/usr/share")); }},
        {"record naming a folder of the app's form outside its cache folder", [] (T& t)
         { t.Write (t.stamp(), t.RecordNaming (t.CopyOfGoodFolder (t.outside() / "fonts-0123456789abcdef"))); }},
        {"record naming the app's folder itself",
         [] (T& t) { t.Write (t.stamp(), t.RecordNaming (t.app().string())); }},
        {"record naming the good folder by another path", [] (T& t)
         { t.Write (t.stamp(), t.RecordNaming (t.app().string() + "/./" + fs::path (t.good).filename().string())); }},
        {"record naming a folder of the app's form whose links are not the ones its name stands for",
         [] (T& t) { t.Write (t.stamp(), t.RecordNaming (t.CopyOfGoodFolder (t.app() / "fonts-1111111111111111"))); }},
        {"record naming a folder another user owns",
         [] (T& t)
         {
             const auto folder = t.app() / "fonts-00000000000000ff";
             t.CopyOfGoodFolder (folder);
             ::chown (folder.c_str(), kAnotherUser, kAnotherUser);
             t.Write (t.stamp(), t.RecordNaming (folder.string()));
         },
         true, true},
        {"record a link to a good record outside",
         [] (T& t)
         {
             fs::remove (t.stamp());
             fs::create_symlink (t.outside() / "record", t.stamp());
         }},
        {"record a link to a folder",
         [] (T& t)
         {
             fs::remove (t.stamp());
             fs::create_directory_symlink ("/usr/share", t.stamp());
         }},
        {"record a dangling link",
         [] (T& t)
         {
             fs::remove (t.stamp());
             fs::create_symlink (t.outside() / "no-such-record", t.stamp());
         }},
        {"record a FIFO",
         [] (T& t)
         {
             fs::remove (t.stamp());
             ::mkfifo (t.stamp().c_str(), 0644);
         }},
        {"record a folder",
         [] (T& t)
         {
             fs::remove (t.stamp());
             fs::create_directories (t.stamp() / "inside");
         }},
        {"record owned by another user", [] (T& t) { ::chown (t.stamp().c_str(), kAnotherUser, kAnotherUser); }, true,
         true},
        {"record of mode 0777", [] (T& t) { fs::permissions (t.stamp(), fs::perms::all); }},
        // The link folder the record names.
        {"link folder missing", [] (T& t) { fs::remove_all (t.good); }},
        {"link folder emptied, the record intact",
         [] (T& t)
         {
             for (const auto& e : fs::directory_iterator (t.good))
                 fs::remove (e.path());
         }},
        {"bold link gone", [] (T& t) { fs::remove (fs::path (t.good) / "bold.ttf"); }},
        {"a link to a folder",
         [] (T& t)
         {
             fs::remove (fs::path (t.good) / "regular.ttf");
             fs::create_directory_symlink ("/", fs::path (t.good) / "regular.ttf");
         }},
        {"a dangling link",
         [] (T& t)
         {
             fs::remove (fs::path (t.good) / "bold.ttf");
             fs::create_symlink (t.outside() / "fonts" / "gone.ttf", fs::path (t.good) / "bold.ttf");
         }},
        {"a link to a FIFO",
         [] (T& t)
         {
             fs::remove (fs::path (t.good) / "regular.ttf");
             fs::create_symlink (t.outside() / "pipe.ttf", fs::path (t.good) / "regular.ttf");
         }},
        {"a link to a file JUCE does not read",
         [] (T& t)
         {
             fs::remove (fs::path (t.good) / "regular.ttf");
             fs::create_symlink (t.outside() / "record", fs::path (t.good) / "regular.ttf");
         }},
        {"a relative link",
         [] (T& t)
         {
             const auto link = fs::path (t.good) / "regular.ttf";
             const auto target = fs::read_symlink (link);
             fs::remove (link);
             fs::create_symlink (fs::relative (target, t.good), link);
         }},
        {"a FIFO beside the links", [] (T& t) { ::mkfifo ((fs::path (t.good) / "regular.otf").c_str(), 0644); }},
        {"a third file beside the links", [] (T& t) { t.Write (fs::path (t.good) / "extra.ttf", "x"); }},
        {"a link owned by another user",
         [] (T& t) { ::lchown ((fs::path (t.good) / "bold.ttf").c_str(), kAnotherUser, kAnotherUser); }, true, true},
        {"link folder a link to a good folder outside",
         [] (T& t)
         {
             const auto copy = t.CopyOfGoodFolder (t.outside() / "copy");
             fs::remove_all (t.good);
             fs::create_directory_symlink (copy, t.good);
         }},
        {"link folder a file", [] (T& t) { t.Write (t.good, "x"); }},
        {"link folder of mode 0777", [] (T& t) { fs::permissions (t.good, fs::perms::all); }},
        {"link folder owned by another user", [] (T& t) { ::chown (t.good.c_str(), kAnotherUser, kAnotherUser); }, true,
         true},
        {"record unreadable", [] (T& t) { fs::permissions (t.stamp(), fs::perms::none); }, true, false, true, true},
        {"link folder unreadable", [] (T& t) { fs::permissions (t.good, fs::perms::none); }, true, false, true, true},
        // The app's folder in the cache.
        {"app folder unreadable", [] (T& t) { fs::permissions (t.app(), fs::perms::none); }, true, false, true, true},
        {"app folder unwritable, its record good: used as it is",
         [] (T& t) { fs::permissions (t.app(), fs::perms::owner_read | fs::perms::owner_exec); }, true, false, false,
         true},
        {"app folder a link to a folder outside",
         [] (T& t)
         {
             fs::rename (t.app(), t.outside() / "moved");
             fs::create_directory_symlink (t.outside() / "moved", t.app());
         },
         true, false, false},
        {"app folder a file", [] (T& t) { t.Write (t.app(), "x"); }, true, false, false},
        {"app folder a FIFO",
         [] (T& t)
         {
             fs::remove_all (t.app());
             ::mkfifo (t.app().c_str(), 0644);
         },
         true, false, false},
        {"app folder of mode 0777", [] (T& t) { fs::permissions (t.app(), fs::perms::all); }},
        {"app folder owned by another user", [] (T& t) { ::chown (t.app().c_str(), kAnotherUser, kAnotherUser); },
         false, true, true, false, true},
        // The person's cache folder.
        {"cache folder of mode 0777", [] (T& t) { fs::permissions (t.cache(), fs::perms::all); }, false, false, true,
         false, true},
        {"cache folder owned by another user", [] (T& t) { ::chown (t.cache().c_str(), kAnotherUser, kAnotherUser); },
         false, true, true, false, true},
    };
    const bool root = ::geteuid() == 0;
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.what);
        if (row.needsRoot && !root)
            continue;
        TearDown();
        SetUp();
        ASSERT_EQ (DrawnFontsFolder (cache().string()), good)
            << "a start with nothing spoiled does not reuse the record";
        if (row.madeAgain && row.leftovers)
            LeaveLeftovers();
        row.spoil (*this);
        // What lies outside the app's folder, and the app's folder itself where it is to be left alone.
        auto outsideBefore = Snapshot (outside());
        auto fontsBefore = Snapshot (fonts());
        auto cacheBefore = Snapshot (cache());
        for (auto it = cacheBefore.begin(); row.madeAgain && it != cacheBefore.end();)
            it = StartsWith (it->first, app().string()) ? cacheBefore.erase (it) : std::next (it);

        std::string got;
        {
            const FileModesBind binding (row.modesBind);
            got = DrawnFontsFolder (cache().string());
        }

        if (row.madeAgain)
        {
            ExpectTheGoodFolder (got);
            if (row.leftovers)
                ExpectLeftoversGone();
            auto cacheAfter = Snapshot (cache());
            for (auto it = cacheAfter.begin(); it != cacheAfter.end();)
                it = StartsWith (it->first, app().string()) ? cacheAfter.erase (it) : std::next (it);
            EXPECT_EQ (cacheAfter, cacheBefore);
        }
        else
        {
            EXPECT_EQ (got, row.fontsOwnFolder ? fonts().string() : "");
            EXPECT_EQ (Snapshot (cache()), cacheBefore);
        }
        EXPECT_EQ (Snapshot (outside()), outsideBefore);
        EXPECT_EQ (Snapshot (fonts()), fontsBefore);
    }
}

// A tmpfs of its own on the cache folder, filled up. In a mount namespace of the test's own, so that
// nothing of it outlives the test process; skipped where mounts are not allowed.
class FontFolderFullDiskTest : public FontFolderTest
{
protected:
    void SetUp() override
    {
        FontFolderTest::SetUp();
        fs::create_directories (cache());
        if (::unshare (CLONE_NEWNS) != 0 || ::mount (nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount ("tmpfs", cache().c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0)
            GTEST_SKIP() << "no mount of a tmpfs here: " << std::strerror (errno);
        mounted = true;
        std::ofstream fill (cache() / "filler", std::ios::binary);
        const std::string block (4096, 'x');
        while (fill.write (block.data(), block.size()) && fill.flush())
        {
        }
    }
    void TearDown() override
    {
        if (mounted)
            ::umount2 (cache().c_str(), MNT_DETACH);
        FontFolderTest::TearDown();
    }

    // Everything the app's folder holds, by name.
    std::vector<std::string> AppFolder() const
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator (cache() / "velmora-updater"))
            names.push_back (entry.path().filename().string());
        std::sort (names.begin(), names.end());
        return names;
    }

    bool mounted = false;
};

TEST_F (FontFolderFullDiskTest, NoHalfRecordAndNoTemporaryNameIsLeft)
{
    // Short links fit in their inodes: the folder is made, the record cannot be, and the folder serves.
    AddFonts ({"DejaVuSans.ttf", "DejaVuSans-Bold.ttf"});
    const auto folder = DrawnFontsFolder (cache().string());
    ASSERT_FALSE (folder.empty());
    EXPECT_EQ (Links (folder), (std::vector<std::string>{"bold.ttf -> copy-of-DejaVuSans-Bold.ttf",
                                                         "regular.ttf -> copy-of-DejaVuSans.ttf"}));
    EXPECT_EQ (AppFolder(), std::vector<std::string>{fs::path (folder).filename().string()});

    // A link too long for its inode needs a block, which a full disk does not have: no folder, nothing
    // left of one, and JUCE reads the font's own folder rather than every font.
    fs::remove_all (fonts());
    const auto deep = fonts() / std::string (150, 'd');
    fs::create_directories (deep);
    fs::copy_file (kDejaVu / "DejaVuSans.ttf", deep / "DejaVuSans.ttf");
    EXPECT_EQ (DrawnFontsFolder (cache().string()), deep.string());
    EXPECT_EQ (AppFolder(), std::vector<std::string>{});
}

// The font files JUCE would find with JUCE_FONT_PATH as `path`: split at
// semicolons and commas as JUCE splits it, each piece walked down into, links
// followed, by the names of the files they lead to.
std::vector<std::string> WhatJuceReads (const std::string& path)
{
    std::vector<std::string> found;
    std::istringstream pieces (path);
    for (std::string part; std::getline (pieces, part, ';');)
    {
        std::istringstream parts (part);
        for (std::string folder; std::getline (parts, folder, ',');)
        {
            std::error_code error;
            if (folder.empty() || folder[0] != '/' || !fs::is_directory (folder, error))
                continue;
            const auto options = fs::directory_options::follow_directory_symlink;
            for (auto it = fs::recursive_directory_iterator (folder, options); it != fs::end (it); ++it)
                if (it->path().extension() == ".ttf")
                    found.push_back (fs::canonical (it->path()).filename().string());
        }
    }
    std::sort (found.begin(), found.end());
    return found;
}

// JUCE splits JUCE_FONT_PATH at ';' and ','. Whatever the app hands it reads
// as whole folders holding the faces the app draws with: a link folder in
// the runtime folder when the cache folder's path would be split, else the
// fonts' own folders (or the nearest ones above them JUCE reads whole), else
// nothing, and JUCE scans as usual. The splittable cache folder is never made.
TEST_F (FontFolderTest, AFontPathJuceWouldSplitIsNeverHandedToIt)
{
    enum class Reads
    {
        RuntimeLinks, // a link folder in the runtime folder
        FontsFolder,  // `readsFolder`, the fonts' own folder or one above it
        AsUsual,      // JUCE_FONT_PATH left unset
    };
    struct Row
    {
        const char* what;
        const char* cache;   // below the case's folder
        const char* runtime; // below the case's folder, made private; null for no XDG_RUNTIME_DIR
        std::function<void (const fs::path& runtime)> spoilRuntime;
        const char* fontDir;     // fontconfig's font folder, below the case's folder
        const char* fontsIn;     // where in it the files are
        const char* readsFolder; // for FontsFolder: below the case's folder
        Reads reads;
        bool needsRoot = false;
    };
    const auto none = [] (const fs::path&) {};
    const std::vector<Row> rows{
        {"a semicolon in the cache folder's path", "cache;1", "runtime", none, "fonts", "", "", Reads::RuntimeLinks},
        {"a comma in the cache folder's path", "ca,che", "runtime", none, "fonts", "", "", Reads::RuntimeLinks},
        {"both, and no runtime folder", "ca,che;2", nullptr, none, "fonts", "", "fonts", Reads::FontsFolder},
        {"a runtime folder whose path JUCE would split too", "cache;3", "run;time", none, "fonts", "", "fonts",
         Reads::FontsFolder},
        {"a runtime folder that is not there", "cache;4", "runtime", [] (const fs::path& r) { fs::remove_all (r); },
         "fonts", "", "fonts", Reads::FontsFolder},
        {"a runtime folder other users may write to", "cache;5", "runtime",
         [] (const fs::path& r) { fs::permissions (r, fs::perms::all); }, "fonts", "", "fonts", Reads::FontsFolder},
        {"a runtime folder of another user's", "cache;6", "runtime",
         [] (const fs::path& r) { ::chown (r.c_str(), kAnotherUser, kAnotherUser); }, "fonts", "", "fonts",
         Reads::FontsFolder, true},
        {"a runtime folder that is a file", "cache;7", "runtime",
         [] (const fs::path& r)
         {
             fs::remove_all (r);
             std::ofstream (r) << "x";
         },
         "fonts", "", "fonts", Reads::FontsFolder},
        {"the fonts' own folder splittable too: the font folder above it", "cache;8", nullptr, none, "fonts", "dej;avu",
         "fonts", Reads::FontsFolder},
        {"every folder fontconfig reads splittable: JUCE scans as usual", "cache;9", nullptr, none, "fo,nts", "dej;avu",
         "", Reads::AsUsual},
    };
    const std::vector<std::string> faces{"copy-of-DejaVuSans-Bold.ttf", "copy-of-DejaVuSans.ttf"};
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.what);
        if (row.needsRoot && ::geteuid() != 0)
            continue;
        TearDown();
        SetUp();
        const auto fontDir = root / row.fontDir;
        const auto filesIn = fontDir / row.fontsIn;
        fs::create_directories (filesIn);
        for (const char* name : {"DejaVuSans.ttf", "DejaVuSans-Bold.ttf"})
            fs::copy_file (kDejaVu / name, filesIn / ("copy-of-" + std::string (name)));
        std::ofstream (root / "fonts.conf")
            << "<?xml version=\"1.0\"?>\n<fontconfig>\n  <dir>" << fontDir.string() << "</dir>\n  <cachedir>"
            << (root / "fc-cache").string() << "</cachedir>\n</fontconfig>\n";
        const auto cache = root / row.cache;
        ::setenv ("XDG_CACHE_HOME", cache.c_str(), 1);
        ::unsetenv ("XDG_RUNTIME_DIR");
        const auto runtime = row.runtime ? root / row.runtime : fs::path();
        if (row.runtime)
        {
            fs::create_directories (runtime);
            fs::permissions (runtime, fs::perms::owner_all);
            row.spoilRuntime (runtime);
            ::setenv ("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        }
        ::unsetenv ("JUCE_FONT_PATH");

        LimitJuceToDrawnFonts();
        const char* given = std::getenv ("JUCE_FONT_PATH");
        const std::string path = given ? given : "";
        ::unsetenv ("JUCE_FONT_PATH");
        ::unsetenv ("XDG_CACHE_HOME");
        ::unsetenv ("XDG_RUNTIME_DIR");

        EXPECT_FALSE (fs::exists (fs::symlink_status (cache))) << "the cache folder JUCE would split was made";
        switch (row.reads)
        {
            case Reads::RuntimeLinks:
                EXPECT_EQ (fs::path (path).parent_path(), runtime / "velmora-updater") << path;
                EXPECT_EQ (Links (path), (std::vector<std::string>{"bold.ttf -> copy-of-DejaVuSans-Bold.ttf",
                                                                   "regular.ttf -> copy-of-DejaVuSans.ttf"}));
                break;
            case Reads::FontsFolder: EXPECT_EQ (path, (root / row.readsFolder).string()); break;
            case Reads::AsUsual: EXPECT_EQ (given, nullptr) << path; break;
        }
        if (row.reads != Reads::AsUsual)
        {
            EXPECT_EQ (WhatJuceReads (path), faces) << "JUCE_FONT_PATH=" << path;
        }
    }
}
