#include "FontFolder.h"

#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace
{
constexpr const char* kJuceFontPathVariable = "JUCE_FONT_PATH";
// JUCE's choice of its default sans-serif family, in its order.
constexpr std::array<const char*, 6> kJuceSansFamilies{"Verdana",         "Bitstream Vera Sans", "Luxi Sans",
                                                       "Liberation Sans", "DejaVu Sans",         "Sans"};
// The only files JUCE's font list reads.
constexpr std::array<std::string_view, 4> kJuceFontExtensions{".ttf", ".pfb", ".pcf", ".otf"};
// The style JUCE asks for when text is bold.
constexpr std::string_view kBoldStyle = "Bold";
constexpr const char* kAppCacheFolder = "velmora-updater";
constexpr const char* kStampName = "fonts.stamp";
constexpr mode_t kPrivateFolderMode = 0700;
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
    return "fonts-" + Hex (hash);
}

std::string Extension (const std::string& file) { return file.substr (file.rfind ('.')); }

bool MakeFolderTree (const std::string& folder)
{
    for (std::size_t slash = folder.find ('/', 1);; slash = folder.find ('/', slash + 1))
    {
        const auto part = folder.substr (0, slash);
        if (::mkdir (part.c_str(), kPrivateFolderMode) != 0 && errno != EEXIST)
            return false;
        if (slash == std::string::npos)
            return true;
    }
}

// Made under a temporary name and renamed into place, so that an app starting
// beside this one sees the folder whole or not at all.
bool MakeLinkFolder (const std::string& base, const std::string& folder, const DrawnFaces& faces)
{
    if (ModifiedNs (folder) >= 0)
        return true;
    std::string made = base + "/.fonts-XXXXXX";
    if (::mkdtemp (made.data()) == nullptr)
        return false;
    const auto regularLink = made + "/regular" + Extension (faces.regular);
    const auto boldLink = made + "/bold" + Extension (faces.bold);
    bool linked = ::symlink (faces.regular.c_str(), regularLink.c_str()) == 0;
    if (linked && faces.bold != faces.regular)
        linked = ::symlink (faces.bold.c_str(), boldLink.c_str()) == 0;
    if (linked && ::rename (made.c_str(), folder.c_str()) == 0)
        return true;
    ::unlink (regularLink.c_str());
    ::unlink (boldLink.c_str());
    ::rmdir (made.c_str());
    return ModifiedNs (folder) >= 0; // another start made it first
}

bool WriteStamp (const std::string& base, const std::string& folder, const std::vector<std::string>& paths)
{
    const auto stamp = base + "/" + kStampName;
    const auto written = stamp + "." + std::to_string (::getpid());
    {
        std::ofstream out (written, std::ios::trunc);
        out << folder << '\n';
        for (const auto& path : paths)
            out << ModifiedNs (path) << ' ' << path << '\n';
        if (!out.flush())
            return false;
    }
    return ::rename (written.c_str(), stamp.c_str()) == 0;
}

// The folder the record names, when nothing it watches has changed.
std::string FolderFromStamp (const std::string& base)
{
    std::ifstream in (base + "/" + kStampName);
    std::string folder, line;
    if (!std::getline (in, folder) || folder.empty() || ModifiedNs (folder) < 0)
        return {};
    while (std::getline (in, line))
    {
        std::istringstream fields (line);
        long long modified = 0;
        std::string path;
        if (!(fields >> modified) || !std::getline (fields >> std::ws, path) || ModifiedNs (path) != modified)
            return {};
    }
    return in.eof() ? folder : std::string{};
}

std::string FolderFromFontconfig (const std::string& base)
{
    const Fontconfig* fc = LoadFontconfig();
    FcConfig* config = fc != nullptr ? fc->FcInitLoadConfigAndFonts() : nullptr;
    if (config == nullptr)
        return {};
    std::string folder;
    if (const auto faces = ChooseFaces (*fc, config))
    {
        const auto candidate = base + "/" + FolderName (*faces);
        if (MakeLinkFolder (base, candidate, *faces) &&
            WriteStamp (base, candidate, WatchedPaths (*fc, config, *faces)))
            folder = candidate;
    }
    fc->FcConfigDestroy (config);
    return folder;
}

std::string UserCacheFolder()
{
    if (const char* cache = std::getenv ("XDG_CACHE_HOME"); cache != nullptr && cache[0] == '/')
        return cache;
    if (const char* home = std::getenv ("HOME"); home != nullptr && home[0] == '/')
        return std::string (home) + "/.cache";
    return {};
}
} // namespace

std::string DrawnFontsFolder (const std::string& cacheFolder)
{
    const auto base = cacheFolder + "/" + kAppCacheFolder;
    if (cacheFolder.empty() || !MakeFolderTree (base))
        return {};
    if (auto folder = FolderFromStamp (base); !folder.empty())
        return folder;
    return FolderFromFontconfig (base);
}

void LimitJuceToDrawnFonts()
{
    if (const char* own = std::getenv (kJuceFontPathVariable); own != nullptr && own[0] != '\0')
        return;
    if (const auto folder = DrawnFontsFolder (UserCacheFolder()); !folder.empty())
        ::setenv (kJuceFontPathVariable, folder.c_str(), 1);
}
