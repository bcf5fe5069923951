#include "InstallGuide.h"

#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <unistd.h>

namespace fs = std::filesystem;

namespace
{
// A tree of the guide's neighbourhood, made afresh for each case and gone after it.
class Tree final
{
public:
    // The process id keeps test processes running side by side apart. Clearing the folder first
    // removes what an earlier process with the same id may have left after a crash.
    Tree()
        : root (fs::temp_directory_path() / ("velmora-install-guide-" + std::to_string (::getpid())))
    {
        fs::remove_all (root);
        fs::create_directories (root);
    }
    ~Tree() { fs::remove_all (root); }
    // A copy would share the root, and whichever object went first would delete the folder under
    // the other.
    Tree (const Tree&) = delete;
    Tree& operator= (const Tree&) = delete;

    fs::path File (const fs::path& relative) const
    {
        const auto path = root / relative;
        fs::create_directories (path.parent_path());
        // The temporary stream closes at the end of this statement, so the text is written out
        // before the path is returned.
        std::ofstream (path) << "# Installing VelmoraUpdater\n";
        return path;
    }

    const fs::path root;
};

constexpr const char* kInstalledBinary = "usr/bin/VelmoraUpdater";
constexpr const char* kInstalledGuide = "usr/share/doc/velmora-updater/user-guide.md";

struct GuideCase
{
    const char* name;
    const char* executable;                 // in the tree
    std::function<void (const Tree&)> make; // the rest of the tree
    // Empty means Beside must find nothing.
    std::optional<const char*> named;       // what Beside names, in the tree
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in GuideCase's namespace.
void PrintTo (const GuideCase& c, std::ostream* os) { *os << c.name; }

class InstallGuideTest : public ::testing::TestWithParam<GuideCase>
{
};

// The prefix is the folder above bin: opt/velmora/bin leads to opt/velmora/share, while
// usr/local/bin must not fall back to the guide under usr/share. A directory with the guide's name
// shows that mere existence is not enough.
const GuideCase kGuideCases[] = {
    {"installed_with_the_package", kInstalledBinary, [] (const Tree& t) { t.File (kInstalledGuide); }, kInstalledGuide},
    {"another_prefix", "opt/velmora/bin/VelmoraUpdater",
     [] (const Tree& t) { t.File ("opt/velmora/share/doc/velmora-updater/user-guide.md"); },
     "opt/velmora/share/doc/velmora-updater/user-guide.md"},
    {"guide_left_out_of_the_install", kInstalledBinary, [] (const Tree&) {}, std::nullopt},
    {"a_folder_in_its_place", kInstalledBinary,
     [] (const Tree& t) { fs::create_directories (t.root / kInstalledGuide); }, std::nullopt},
    {"another_prefixs_guide_does_not_count", "usr/local/bin/VelmoraUpdater",
     [] (const Tree& t) { t.File (kInstalledGuide); }, std::nullopt},
    {"build_tree", "build/src/VelmoraUpdater_artefacts/RelWithDebInfo/VelmoraUpdater",
     [] (const Tree& t) { t.File ("docs/INSTALL.md"); }, std::nullopt},
};
} // namespace

TEST_P (InstallGuideTest, NamesTheGuideInstalledBesideTheBinaryOnlyWhenItIsThere)
{
    const auto& c = GetParam();
    const Tree tree;
    tree.File (c.executable);
    c.make (tree);
    const auto named = InstallGuide::Beside (tree.root / c.executable);
    // The message after the second check reads *named only if that check fails, which is when
    // named holds a path.
    if (c.named)
        EXPECT_EQ (named, tree.root / *c.named);
    else
        EXPECT_EQ (named, std::nullopt) << *named;
}

// The case name becomes part of the test's name, so it must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P (Trees, InstallGuideTest, ::testing::ValuesIn (kGuideCases),
                          [] (const auto& info) { return std::string (info.param.name); });

// The running test binary sits in a build tree, which holds no installed guide.
TEST (InstallGuideRunningTest, ABuildTreesBinaryHasNoInstalledGuide)
{
    EXPECT_EQ (InstallGuide::Installed(), std::nullopt);
}
