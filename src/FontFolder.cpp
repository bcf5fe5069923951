#include "FontFolder.h"

#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <optional>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>
#include <utility>
#include <vector>

namespace
{
constexpr const char* kJuceFontPathVariable = "JUCE_FONT_PATH";
constexpr char kFontPathSeparator = ';';
// JUCE splits JUCE_FONT_PATH at each of these: a folder whose path holds one
// reaches JUCE as pieces of a path, none of them the folder.
constexpr std::string_view kFontPathBreaks = ";,";
// JUCE's choice of its default sans-serif family, in its order.
constexpr std::array<const char*, 6> kJuceSansFamilies{"Verdana",         "Bitstream Vera Sans", "Luxi Sans",
                                                       "Liberation Sans", "DejaVu Sans",         "Sans"};
// The only files JUCE's font list reads.
constexpr std::array<std::string_view, 4> kJuceFontExtensions{".ttf", ".pfb", ".pcf", ".otf"};
// The style JUCE asks for when text is bold.
constexpr std::string_view kBoldStyle = "Bold";
constexpr const char* kAppCacheFolder = "velmora-updater";
// What the app keeps in its cache folder, by the names it gives them.
constexpr const char* kStampName = "fonts.stamp";
constexpr std::string_view kTempStampPrefix = "fonts.stamp."; // then the writing process's id
constexpr std::string_view kLinkFolderPrefix = "fonts-";      // then kHashDigits of FolderName's hash
constexpr std::size_t kHashDigits = 16;
constexpr std::string_view kTempFolderPrefix = ".fonts-"; // then mkdtemp's letters
constexpr std::size_t kMkdtempSuffix = 6;
constexpr std::string_view kRegularLink = "regular"; // then the font file's extension
constexpr std::string_view kBoldLink = "bold";
constexpr std::string_view kStampEnd = "end"; // the record's last line
// A record lists a few dozen paths; anything much longer is not one.
constexpr off_t kStampMaxBytes = 64 * 1024;
constexpr mode_t kPrivateFolderMode = 0700;
constexpr mode_t kStampMode = 0600;
constexpr mode_t kOthersMayWrite = S_IWGRP | S_IWOTH;
// Seconds after which a temporary name no start can still be writing.
constexpr std::time_t kLeftoverAge = 10;
// The app's folders hold links only; a folder found inside one is removed if it holds no folder itself.
constexpr int kRemoveDepth = 2;
// Making the app's folder: once when missing or replaced, once to open what was made.
constexpr int kMakeAttempts = 3;
// 64-bit FNV-1a, for a folder name that follows from what the folder holds.
constexpr std::uint64_t kFnvOffset = 14695981039346656037ull;
constexpr std::uint64_t kFnvPrime = 1099511628211ull;

// fontconfig is asked only when the fonts changed since the last start, so
// it is loaded then, and a start that finds its record as it was maps none of
// it.
constexpr const char* kFontconfigLibrary = "libfontconfig.so.1";

// The fontconfig calls made here, by their own names.
#define VELMORA_FONTCONFIG_CALLS(CALL)                                                                                 \
    CALL (FcInitLoadConfigAndFonts)                                                                                    \
    CALL (FcConfigDestroy)                                                                                             \
    CALL (FcConfigGetConfigFiles)                                                                                      \
    CALL (FcConfigGetConfigDirs)                                                                                       \
    CALL (FcConfigGetFontDirs)                                                                                         \
    CALL (FcFontList)                                                                                                  \
    CALL (FcFontSetDestroy)                                                                                            \
    CALL (FcObjectSetBuild)                                                                                            \
    CALL (FcObjectSetDestroy)                                                                                          \
    CALL (FcPatternCreate)                                                                                             \
    CALL (FcPatternAddString)                                                                                          \
    CALL (FcPatternAddBool)                                                                                            \
    CALL (FcPatternDestroy)                                                                                            \
    CALL (FcPatternGetString)                                                                                          \
    CALL (FcPatternGetInteger)                                                                                         \
    CALL (FcStrListNext)                                                                                               \
    CALL (FcStrListDone)

struct Fontconfig
{
#define VELMORA_FONTCONFIG_MEMBER(name) decltype (&::name) name = nullptr;
    VELMORA_FONTCONFIG_CALLS (VELMORA_FONTCONFIG_MEMBER)
#undef VELMORA_FONTCONFIG_MEMBER
};

// Loaded once and kept for the app's life; null when it cannot be had.
const Fontconfig* LoadFontconfig()
{
    static const Fontconfig* const loaded = []() -> const Fontconfig*
    {
        void* library = ::dlopen (kFontconfigLibrary, RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr)
            return nullptr;
        static Fontconfig fc;
        bool resolved = true;
#define VELMORA_FONTCONFIG_RESOLVE(name)                                                                               \
    fc.name = reinterpret_cast<decltype (fc.name)> (::dlsym (library, #name));                                         \
    resolved = resolved && fc.name != nullptr;
        VELMORA_FONTCONFIG_CALLS (VELMORA_FONTCONFIG_RESOLVE)
#undef VELMORA_FONTCONFIG_RESOLVE
        return resolved ? &fc : nullptr;
    }();
    return loaded;
}

struct Face
{
    std::string file;
    std::string style;
    int index = 0;
};

struct DrawnFaces
{
    std::string regular;
    std::string bold;
};

bool EqualsIgnoreCase (std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal (a.begin(), a.end(), b.begin(),
                                               [] (char x, char y) {
                                                   return std::tolower (static_cast<unsigned char> (x)) ==
                                                          std::tolower (static_cast<unsigned char> (y));
                                               });
}

bool ContainsIgnoreCase (std::string_view text, std::string_view part)
{
    for (std::size_t at = 0; at + part.size() <= text.size(); ++at)
        if (EqualsIgnoreCase (text.substr (at, part.size()), part))
            return true;
    return false;
}

bool IsJuceFontFile (std::string_view file)
{
    return std::any_of (kJuceFontExtensions.begin(), kJuceFontExtensions.end(),
                        [file] (std::string_view extension)
                        {
                            return file.size() > extension.size() &&
                                   EqualsIgnoreCase (file.substr (file.size() - extension.size()), extension);
                        });
}

// JUCE ranks a family's faces so: its regular text takes the first face, its
// bold text the first whose style is "Bold" (or the first face, lacking one).
int StyleRank (const std::string& style)
{
    if (style == "Regular")
        return 0;
    if (style == "Roman")
        return 1;
    if (style == "Book")
        return 2;
    if (ContainsIgnoreCase (style, "Bold"))
        return 3;
    if (ContainsIgnoreCase (style, "Italic"))
        return 4;
    return 5;
}

bool RanksBefore (const Face& a, const Face& b)
{
    const auto key = [] (const Face& f) { return std::make_tuple (StyleRank (f.style), f.style, f.index, f.file); };
    return key (a) < key (b);
}

std::string FirstString (const Fontconfig& fc, FcPattern* pattern, const char* object)
{
    FcChar8* value = nullptr;
    if (fc.FcPatternGetString (pattern, object, 0, &value) != FcResultMatch || value == nullptr)
        return {};
    return reinterpret_cast<const char*> (value);
}

// The scalable faces fontconfig knows whose family is exactly `family`, in
// files JUCE reads.
std::vector<Face> FamilyFaces (const Fontconfig& fc, FcConfig* config, const char* family)
{
    std::vector<Face> faces;
    FcPattern* pattern = fc.FcPatternCreate();
    fc.FcPatternAddString (pattern, FC_FAMILY, reinterpret_cast<const FcChar8*> (family));
    fc.FcPatternAddBool (pattern, FC_SCALABLE, FcTrue);
    FcObjectSet* objects = fc.FcObjectSetBuild (FC_FAMILY, FC_STYLE, FC_FILE, FC_INDEX, nullptr);
    if (FcFontSet* found = fc.FcFontList (config, pattern, objects))
    {
        for (int i = 0; i < found->nfont; ++i)
        {
            Face face{FirstString (fc, found->fonts[i], FC_FILE), FirstString (fc, found->fonts[i], FC_STYLE)};
            fc.FcPatternGetInteger (found->fonts[i], FC_INDEX, 0, &face.index);
            if (FirstString (fc, found->fonts[i], FC_FAMILY) == family && IsJuceFontFile (face.file))
                faces.push_back (face);
        }
        fc.FcFontSetDestroy (found);
    }
    fc.FcObjectSetDestroy (objects);
    fc.FcPatternDestroy (pattern);
    return faces;
}

std::optional<DrawnFaces> ChooseFaces (const Fontconfig& fc, FcConfig* config)
{
    for (const char* family : kJuceSansFamilies)
    {
        auto faces = FamilyFaces (fc, config, family);
        if (faces.empty())
            continue;
        std::sort (faces.begin(), faces.end(), RanksBefore);
        const auto bold =
            std::find_if (faces.begin(), faces.end(), [] (const Face& f) { return f.style == kBoldStyle; });
        return DrawnFaces{faces.front().file, bold != faces.end() ? bold->file : faces.front().file};
    }
    return std::nullopt;
}

// A path's modification time, or -1 when it is not there: the record a later
// start compares.
long long ModifiedNs (const std::string& path)
{
    struct stat info
    {
    };
    if (::stat (path.c_str(), &info) != 0)
        return -1;
    return static_cast<long long> (info.st_mtim.tv_sec) * 1000000000LL + info.st_mtim.tv_nsec;
}

void AddPaths (const Fontconfig& fc, FcStrList* list, std::vector<std::string>& paths)
{
    if (list == nullptr)
        return;
    while (FcChar8* path = fc.FcStrListNext (list))
        paths.emplace_back (reinterpret_cast<const char*> (path));
    fc.FcStrListDone (list);
}

// What the choice depends on: fontconfig's configuration files and every font
// folder it reads (adding or removing a font changes its folder's time), and
// the chosen files themselves.
std::vector<std::string> WatchedPaths (const Fontconfig& fc, FcConfig* config, const DrawnFaces& faces)
{
    std::vector<std::string> paths;
    AddPaths (fc, fc.FcConfigGetConfigFiles (config), paths);
    // A configuration file added beside the others changes their folder's time.
    for (std::size_t i = 0, files = paths.size(); i < files; ++i)
        paths.push_back (paths[i].substr (0, paths[i].rfind ('/')));
    AddPaths (fc, fc.FcConfigGetConfigDirs (config), paths);
    AddPaths (fc, fc.FcConfigGetFontDirs (config), paths);
    paths.push_back (faces.regular);
    paths.push_back (faces.bold);
    std::sort (paths.begin(), paths.end());
    paths.erase (std::unique (paths.begin(), paths.end()), paths.end());
    return paths;
}

std::string Hex (std::uint64_t value)
{
    char text[17];
    std::snprintf (text, sizeof text, "%016llx", static_cast<unsigned long long> (value));
    return text;
}

std::string FolderName (const DrawnFaces& faces)
{
    std::uint64_t hash = kFnvOffset;
    for (char c : faces.regular + '\n' + faces.bold)
    {
        hash ^= static_cast<unsigned char> (c);
        hash *= kFnvPrime;
    }
    return std::string (kLinkFolderPrefix) + Hex (hash);
}

std::string Extension (const std::string& file) { return file.substr (file.rfind ('.')); }

bool JuceSplits (std::string_view path) { return path.find_first_of (kFontPathBreaks) != std::string_view::npos; }

std::string ParentOf (const std::string& path)
{
    const auto slash = path.rfind ('/');
    return slash == std::string::npos ? std::string{} : path.substr (0, slash);
}

bool StartsWith (std::string_view text, std::string_view start) { return text.substr (0, start.size()) == start; }

bool IsDigit (char c) { return c >= '0' && c <= '9'; }
bool IsLowerHexDigit (char c) { return IsDigit (c) || (c >= 'a' && c <= 'f'); }
bool IsLetterOrDigit (char c) { return IsDigit (c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool AllOf (std::string_view text, bool (*isAllowed) (char))
{
    return std::all_of (text.begin(), text.end(), isAllowed);
}

// The names the app gives what it keeps in its cache folder: nothing else there is ever removed.
bool IsLinkFolderName (std::string_view name)
{
    return StartsWith (name, kLinkFolderPrefix) && name.size() == kLinkFolderPrefix.size() + kHashDigits &&
           AllOf (name.substr (kLinkFolderPrefix.size()), IsLowerHexDigit);
}

bool IsTempFolderName (std::string_view name)
{
    return StartsWith (name, kTempFolderPrefix) && name.size() == kTempFolderPrefix.size() + kMkdtempSuffix &&
           AllOf (name.substr (kTempFolderPrefix.size()), IsLetterOrDigit);
}

bool IsTempStampName (std::string_view name)
{
    return StartsWith (name, kTempStampPrefix) && name.size() > kTempStampPrefix.size() &&
           AllOf (name.substr (kTempStampPrefix.size()), IsDigit);
}

// A descriptor closed when it goes.
struct Descriptor
{
    explicit Descriptor (int opened)
        : fd (opened)
    {
    }
    Descriptor (Descriptor&& other) noexcept
        : fd (std::exchange (other.fd, -1))
    {
    }
    Descriptor& operator= (Descriptor&& other) noexcept
    {
        std::swap (fd, other.fd);
        return *this;
    }
    Descriptor (const Descriptor&) = delete;
    Descriptor& operator= (const Descriptor&) = delete;
    ~Descriptor()
    {
        if (fd >= 0)
            ::close (fd);
    }
    int Release() { return std::exchange (fd, -1); }

    int fd;
};

// The link folder this app draws from, held for the process's life: a shared
// lock on it tells every other start that it is in use, so none removes it
// from under a window that still opens faces from it (JUCE opens a face's
// file when a dialog first draws in it, long after start-up).
int& HeldLinkFolder()
{
    static int held = -1;
    return held;
}

void LetGoOfLinkFolder()
{
    if (int& held = HeldLinkFolder(); held >= 0)
        ::close (std::exchange (held, -1));
}

// True unless another start holds the folder the other way. Where the file
// system has no such locks, nothing can be known and the folder counts as free.
bool Lock (int folder, int how) { return ::flock (folder, how | LOCK_NB) == 0 || errno != EWOULDBLOCK; }

bool IsOwnPrivate (const struct stat& info)
{
    return info.st_uid == ::geteuid() && (info.st_mode & kOthersMayWrite) == 0;
}

// Something of the app's, by name, inside a folder of the app's: a file or a
// link is unlinked (a link is never followed), a folder emptied the same way
// and removed, unless a running app holds it (see HeldLinkFolder). A folder
// inside is only taken `depth` levels down; the app never makes any.
bool RemoveEntry (int parent, const char* name, int depth = kRemoveDepth)
{
    struct stat info
    {
    };
    if (::fstatat (parent, name, &info, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT;
    if (!S_ISDIR (info.st_mode))
        return ::unlinkat (parent, name, 0) == 0 || errno == ENOENT;
    if (depth == 0)
        return false;
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    Descriptor folder (::openat (parent, name, kFlags));
    // A folder of this user's that cannot be read is given its mode back to be emptied.
    if (folder.fd < 0 && errno == EACCES && info.st_uid == ::geteuid() &&
        ::fchmodat (parent, name, kPrivateFolderMode, 0) == 0)
        folder = Descriptor (::openat (parent, name, kFlags));
    if (folder.fd < 0 || (depth == kRemoveDepth && !Lock (folder.fd, LOCK_EX)))
        return false;
    if (DIR* entries = ::fdopendir (::dup (folder.fd)))
    {
        std::vector<std::string> names;
        while (const dirent* entry = ::readdir (entries))
            if (std::string_view (entry->d_name) != "." && std::string_view (entry->d_name) != "..")
                names.emplace_back (entry->d_name);
        ::closedir (entries);
        for (const auto& inside : names)
            RemoveEntry (folder.fd, inside.c_str(), depth - 1);
    }
    return ::unlinkat (parent, name, AT_REMOVEDIR) == 0 || errno == ENOENT;
}

// The person's cache folder, made as the XDG rules ask (private) when it is
// missing below a folder that is there. It is used only when no other user may
// change what it holds: a folder of this user's or root's that others cannot
// write to, or whose sticky bit keeps them from renaming or removing what is
// not theirs, as /tmp's does. A link to such a folder is as good as the folder.
bool IsTrustedCacheFolder (const std::string& cache)
{
    struct stat info
    {
    };
    if (::stat (cache.c_str(), &info) != 0 &&
        (errno != ENOENT || (::mkdir (cache.c_str(), kPrivateFolderMode) != 0 && errno != EEXIST) ||
         ::stat (cache.c_str(), &info) != 0))
        return false;
    return S_ISDIR (info.st_mode) && (info.st_uid == ::geteuid() || info.st_uid == 0) &&
           ((info.st_mode & kOthersMayWrite) == 0 || (info.st_mode & S_ISVTX) != 0);
}

// The app's own folder in the cache, opened: made when missing; where a link,
// a file or a FIFO has its name, that is removed (never followed) and the
// folder made; a folder of this user's that others may write to gets its
// private mode back. Another user's folder is left alone, and -1 returned.
int OpenAppFolder (const std::string& base)
{
    for (int attempt = 0; attempt < kMakeAttempts; ++attempt)
    {
        Descriptor folder (::open (base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat info
        {
        };
        if (folder.fd >= 0)
            return ::fstat (folder.fd, &info) == 0 && info.st_uid == ::geteuid() &&
                           ((info.st_mode & kOthersMayWrite) == 0 || ::fchmod (folder.fd, kPrivateFolderMode) == 0)
                       ? folder.Release()
                       : -1;
        if (errno == ENOENT)
        {
            if (::mkdir (base.c_str(), kPrivateFolderMode) != 0 && errno != EEXIST)
                return -1;
        }
        else if (errno == EACCES)
        {
            // The app's folder that this user cannot open gets its private mode back.
            if (::lstat (base.c_str(), &info) != 0 || !S_ISDIR (info.st_mode) || info.st_uid != ::geteuid() ||
                ::chmod (base.c_str(), kPrivateFolderMode) != 0)
                return -1;
        }
        else if ((errno != ELOOP && errno != ENOTDIR) || ::unlink (base.c_str()) != 0)
            return -1;
    }
    return -1;
}

// Where a link the app made leads, when it is one: a link of this user's whose
// name is `role` with its target's extension, to a readable regular file of a
// kind JUCE reads, by its absolute path. Empty otherwise.
std::string LinkTarget (int folder, const char* name, std::string_view role)
{
    struct stat info
    {
    };
    if (::fstatat (folder, name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK (info.st_mode) ||
        info.st_uid != ::geteuid())
        return {};
    std::array<char, PATH_MAX> text{};
    const auto length = ::readlinkat (folder, name, text.data(), text.size());
    if (length <= 0 || static_cast<std::size_t> (length) >= text.size())
        return {};
    std::string target (text.data(), static_cast<std::size_t> (length));
    if (target[0] != '/' || target.find ('\0') != std::string::npos || !IsJuceFontFile (target) ||
        name != std::string (role) + Extension (target))
        return {};
    return ::stat (target.c_str(), &info) == 0 && S_ISREG (info.st_mode) && ::access (target.c_str(), R_OK) == 0
               ? target
               : std::string{};
}

// The faces a link folder leads to, when it is exactly what the app makes: a
// private folder of this user's (not a link) named for its faces, holding a
// regular link and, when bold text has a face of its own, a bold one, and
// nothing else. The folder is held (see HeldLinkFolder) before it is looked
// into, so that what was found stays so.
std::optional<DrawnFaces> ReadLinkFolder (int base, const std::string& name)
{
    Descriptor folder (::openat (base, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat info
    {
    };
    if (folder.fd < 0 || ::fstat (folder.fd, &info) != 0 || !IsOwnPrivate (info) || !Lock (folder.fd, LOCK_SH))
        return std::nullopt;
    DIR* entries = ::fdopendir (::dup (folder.fd));
    if (entries == nullptr)
        return std::nullopt;
    DrawnFaces faces;
    bool whole = true;
    while (const dirent* entry = ::readdir (entries))
    {
        const std::string_view entryName (entry->d_name);
        if (entryName == "." || entryName == "..")
            continue;
        const bool regular = StartsWith (entryName, kRegularLink);
        auto& face = regular ? faces.regular : faces.bold;
        whole = whole && face.empty() && (regular || StartsWith (entryName, kBoldLink));
        if (whole)
            face = LinkTarget (folder.fd, entry->d_name, regular ? kRegularLink : kBoldLink);
        whole = whole && !face.empty();
    }
    ::closedir (entries);
    if (faces.bold.empty())
        faces.bold = faces.regular;
    if (!whole || faces.regular.empty() || FolderName (faces) != name)
        return std::nullopt;
    LetGoOfLinkFolder();
    HeldLinkFolder() = folder.Release();
    return faces;
}

bool SameFaces (const std::optional<DrawnFaces>& a, const DrawnFaces& b)
{
    return a && a->regular == b.regular && a->bold == b.bold;
}

// Made under a temporary name and renamed into place, so that an app starting
// beside this one sees the folder whole or not at all. Something else under
// its name (a folder spoiled since it was made, say) is removed first.
bool MakeLinkFolder (int base, const std::string& basePath, const std::string& name, const DrawnFaces& faces)
{
    if (SameFaces (ReadLinkFolder (base, name), faces))
        return true;
    LetGoOfLinkFolder();
    if (!RemoveEntry (base, name.c_str()))
        return false;
    std::string made = basePath + "/" + std::string (kTempFolderPrefix) + "XXXXXX";
    if (::mkdtemp (made.data()) == nullptr)
        return false;
    const auto madeName = made.substr (basePath.size() + 1);
    Descriptor folder (::openat (base, madeName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    bool linked = folder.fd >= 0 && Lock (folder.fd, LOCK_SH);
    const auto regularLink = std::string (kRegularLink) + Extension (faces.regular);
    const auto boldLink = std::string (kBoldLink) + Extension (faces.bold);
    linked = linked && ::symlinkat (faces.regular.c_str(), folder.fd, regularLink.c_str()) == 0;
    if (linked && faces.bold != faces.regular)
        linked = ::symlinkat (faces.bold.c_str(), folder.fd, boldLink.c_str()) == 0;
    if (linked && ::renameat (base, madeName.c_str(), base, name.c_str()) == 0)
    {
        LetGoOfLinkFolder();
        HeldLinkFolder() = folder.Release();
        return true;
    }
    folder = Descriptor (-1);
    RemoveEntry (base, madeName.c_str());
    if (SameFaces (ReadLinkFolder (base, name), faces)) // another start made it first
        return true;
    LetGoOfLinkFolder();
    return false;
}

bool WriteAll (int file, std::string_view text)
{
    while (!text.empty())
    {
        const auto written = ::write (file, text.data(), text.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        text.remove_prefix (static_cast<std::size_t> (written));
    }
    return true;
}

// The record: the folder, each watched path behind its time, and an end line,
// so that a record cut short anywhere reads as no record. Written whole under
// a name of this process's and renamed into place; on any failure (a full
// disk) nothing of it is left.
bool WriteStamp (int base, const std::string& folder, const std::vector<std::string>& paths)
{
    std::string text = folder + '\n';
    for (const auto& path : paths)
        text += std::to_string (ModifiedNs (path)) + ' ' + path + '\n';
    text += std::string (kStampEnd) + '\n';
    const auto written = std::string (kTempStampPrefix) + std::to_string (::getpid());
    ::unlinkat (base, written.c_str(), 0);
    const int file = ::openat (base, written.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kStampMode);
    if (file < 0)
        return false;
    const bool whole = WriteAll (file, text);
    if (::close (file) == 0 && whole && ::renameat (base, written.c_str(), base, kStampName) == 0)
        return true;
    ::unlinkat (base, written.c_str(), 0);
    return false;
}

// The record's bytes, when it is a plain file of this user's of a record's
// size. Opened without following a link and without waiting on a FIFO.
std::optional<std::string> ReadStampFile (int base)
{
    Descriptor file (::openat (base, kStampName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat info
    {
    };
    if (file.fd < 0 || ::fstat (file.fd, &info) != 0 || !S_ISREG (info.st_mode) || info.st_uid != ::geteuid() ||
        info.st_size > kStampMaxBytes)
        return std::nullopt;
    std::string text (static_cast<std::size_t> (info.st_size), '\0');
    std::size_t taken = 0;
    while (taken < text.size())
    {
        const auto got = ::read (file.fd, text.data() + taken, text.size() - taken);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return std::nullopt;
        taken += static_cast<std::size_t> (got);
    }
    return text;
}

// One watched line, "<time> <absolute path>", when the path's time is still the one recorded.
bool IsUnchanged (std::string_view line, std::vector<std::string>& watched)
{
    const auto space = line.find (' ');
    if (space == std::string_view::npos || space == 0 || space + 1 >= line.size() || line[space + 1] != '/')
        return false;
    const std::string time (line.substr (0, space));
    char* end = nullptr;
    errno = 0;
    const long long modified = std::strtoll (time.c_str(), &end, 10);
    if (errno != 0 || end != time.c_str() + time.size())
        return false;
    watched.emplace_back (line.substr (space + 1));
    return ModifiedNs (watched.back()) == modified;
}

// The name of the link folder the record names, when nothing it watches has
// changed and the folder is the app's own, whole, for faces the record
// watches. Anything else, whatever the record holds, counts as no record:
// it can never point JUCE anywhere but at a folder of the app's.
std::string NameFromStamp (int base, const std::string& basePath)
{
    const auto text = ReadStampFile (base);
    if (!text || text->find ('\0') != std::string::npos || text->size() < kStampEnd.size() + 2 ||
        std::string_view (*text).substr (text->size() - kStampEnd.size() - 2) != "\n" + std::string (kStampEnd) + "\n")
        return {};
    std::string_view rest (*text);
    rest.remove_suffix (kStampEnd.size() + 1);
    const auto firstEnd = rest.find ('\n');
    const auto folder = rest.substr (0, firstEnd);
    const auto name = std::string (folder.substr (std::min (folder.size(), basePath.size() + 1)));
    if (folder != basePath + "/" + name || !IsLinkFolderName (name))
        return {};
    std::vector<std::string> watched;
    for (rest.remove_prefix (firstEnd + 1); !rest.empty();)
    {
        const auto lineEnd = rest.find ('\n');
        if (!IsUnchanged (rest.substr (0, lineEnd), watched))
            return {};
        rest.remove_prefix (lineEnd + 1);
    }
    const auto faces = ReadLinkFolder (base, name);
    const auto isWatched = [&watched] (const std::string& path)
    { return std::find (watched.begin(), watched.end(), path) != watched.end(); };
    if (!faces || !isWatched (faces->regular) || !isWatched (faces->bold))
    {
        LetGoOfLinkFolder();
        return {};
    }
    return name;
}

// Where no link folder can be kept (a full disk, a cache folder that cannot
// be made), JUCE is still spared most of its scan: it is pointed at the font
// folders that hold the chosen files, which its own scan reads anyway. It
// takes the same faces there, since the chosen ones rank first among any of
// their family's faces. Only folders fontconfig reads fonts from qualify, so
// that an odd file name can never have JUCE walk anything larger; empty when
// either is not one of them. A folder whose path JUCE would split gives way
// to the nearest folder above it whose path it reads whole, which JUCE walks
// down into: still one fontconfig reads, and still holding the chosen files.
std::string FoldersOfFaces (const Fontconfig& fc, FcConfig* config, const DrawnFaces& faces)
{
    std::vector<std::string> fontFolders;
    AddPaths (fc, fc.FcConfigGetFontDirs (config), fontFolders);
    const auto folderOf = [&] (const std::string& file)
    {
        auto folder = ParentOf (file);
        while (JuceSplits (folder) && folder.size() > 1)
            folder = ParentOf (folder);
        const bool known = std::find (fontFolders.begin(), fontFolders.end(), folder) != fontFolders.end();
        return known && folder.size() > 1 && !JuceSplits (folder) ? folder : std::string{};
    };
    const auto regular = folderOf (faces.regular);
    const auto bold = folderOf (faces.bold);
    if (regular.empty() || bold.empty())
        return {};
    // One inside the other is read through the outer one.
    if (bold == regular || StartsWith (bold, regular + "/"))
        return regular;
    if (StartsWith (regular, bold + "/"))
        return bold;
    return regular + kFontPathSeparator + bold;
}

// fontconfig's choice: a link folder made in the app's folder, named by what
// it holds (its name), or, when none can be made, the folders JUCE is to read
// instead (`instead`; also when `base` is not open).
std::string NameFromFontconfig (int base, const std::string& basePath, std::string& instead)
{
    const Fontconfig* fc = LoadFontconfig();
    FcConfig* config = fc != nullptr ? fc->FcInitLoadConfigAndFonts() : nullptr;
    if (config == nullptr)
        return {};
    std::string name;
    if (const auto faces = ChooseFaces (*fc, config))
    {
        const auto candidate = FolderName (*faces);
        // Without a record (a full disk, say) the folder still serves this start.
        if (base >= 0 && MakeLinkFolder (base, basePath, candidate, *faces))
        {
            WriteStamp (base, basePath + "/" + candidate, WatchedPaths (*fc, config, *faces));
            name = candidate;
        }
        else
            instead = FoldersOfFaces (*fc, config, *faces);
    }
    fc->FcConfigDestroy (config);
    return name;
}

bool IsOld (int base, const char* name)
{
    struct stat info
    {
    };
    if (::fstatat (base, name, &info, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    const auto age = std::time (nullptr) - info.st_mtim.tv_sec;
    return age >= kLeftoverAge || age <= -kLeftoverAge;
}

// What earlier starts left in the app's folder: the record's and the link
// folder's temporary names that a start failed or was killed before it
// renamed, and the link folders no record names and no running app holds.
// Another start may be writing a temporary name this very moment; it renames
// it within milliseconds, so only names older than kLeftoverAge are taken.
// Only names of the app's own patterns are ever removed.
void RemoveLeftovers (int base, const std::string& inUse)
{
    DIR* entries = ::fdopendir (::dup (base));
    if (entries == nullptr)
        return;
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir (entries))
        names.emplace_back (entry->d_name);
    ::closedir (entries);
    for (const auto& name : names)
    {
        const bool leftover = ((IsTempStampName (name) || IsTempFolderName (name)) && IsOld (base, name.c_str())) ||
                              (IsLinkFolderName (name) && name != inUse);
        if (leftover)
            RemoveEntry (base, name.c_str());
    }
}

std::string UserCacheFolder()
{
    if (const char* cache = std::getenv ("XDG_CACHE_HOME"); cache != nullptr && cache[0] == '/')
        return cache;
    if (const char* home = std::getenv ("HOME"); home != nullptr && home[0] == '/')
        return std::string (home) + "/.cache";
    return {};
}

std::string UserRuntimeFolder()
{
    const char* runtime = std::getenv ("XDG_RUNTIME_DIR");
    return runtime != nullptr ? runtime : "";
}

// The runtime folder, as the session made it: a real folder of this user's
// alone, already there (it is never made here). The system makes it, under
// a folder only root may write to, so no other user can have made it first.
bool IsOwnRuntimeFolder (const std::string& runtime)
{
    struct stat info
    {
    };
    return !runtime.empty() && runtime[0] == '/' && ::stat (runtime.c_str(), &info) == 0 && S_ISDIR (info.st_mode) &&
           IsOwnPrivate (info);
}

// The folder the app's own folder goes in: the cache folder, unless JUCE
// would split its path, and then the runtime folder, which is this user's
// own and checked as the cache is; its links are made again once a session,
// where the cache's last until the fonts change. Empty where neither serves:
// a cache folder another user may change is never read or written.
std::string LinkFolderHome (const std::string& cacheFolder, const std::string& runtimeFolder)
{
    if (!JuceSplits (cacheFolder))
        return !cacheFolder.empty() && cacheFolder[0] == '/' && IsTrustedCacheFolder (cacheFolder) ? cacheFolder
                                                                                                   : std::string{};
    return !JuceSplits (runtimeFolder) && IsOwnRuntimeFolder (runtimeFolder) ? runtimeFolder : std::string{};
}
} // namespace

std::string DrawnFontsFolder (const std::string& cacheFolder, const std::string& runtimeFolder)
{
    LetGoOfLinkFolder();
    const auto home = LinkFolderHome (cacheFolder, runtimeFolder);
    const auto base = home + "/" + kAppCacheFolder;
    const Descriptor appFolder (!home.empty() ? OpenAppFolder (base) : -1);
    std::string instead;
    if (appFolder.fd < 0)
    {
        NameFromFontconfig (appFolder.fd, base, instead);
        return instead;
    }
    auto name = NameFromStamp (appFolder.fd, base);
    if (name.empty())
    {
        RemoveEntry (appFolder.fd, kStampName);
        name = NameFromFontconfig (appFolder.fd, base, instead);
    }
    RemoveLeftovers (appFolder.fd, name);
    return name.empty() ? instead : base + "/" + name;
}

void LimitJuceToDrawnFonts()
{
    if (const char* own = std::getenv (kJuceFontPathVariable); own != nullptr && own[0] != '\0')
        return;
    if (const auto folder = DrawnFontsFolder (UserCacheFolder(), UserRuntimeFolder()); !folder.empty())
        ::setenv (kJuceFontPathVariable, folder.c_str(), 1);
}

std::vector<std::string> JuceSansSerifFamilies() { return {kJuceSansFamilies.begin(), kJuceSansFamilies.end()}; }

int JuceStyleRank (const std::string& style) { return StyleRank (style); }
