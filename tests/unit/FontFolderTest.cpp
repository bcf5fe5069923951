// The folder of font links JUCE is pointed at: the faces JUCE would take
// itself from the first family of its list that fontconfig knows, reused
// while fontconfig's fonts stay as they were, and nothing at all when no
// family of the list is known. Each case gets a fontconfig of its own, with a
// font folder of the case's choosing.
#include "FontFolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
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
