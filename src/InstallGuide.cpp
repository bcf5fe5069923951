#include "InstallGuide.h"

#include <system_error>

namespace
{
// The guide's place from the binary's folder. cmake/Packaging.cmake installs
// it there, and reads this line to refuse to configure a tree where the two
// would differ.
constexpr const char* kGuideFromBinDir = "../share/doc/velmora-updater/user-guide.md";

// The kernel's name for the running binary, with every link resolved: a
// link to the binary elsewhere still finds the tree it was installed into.
constexpr const char* kRunningExecutable = "/proc/self/exe";
} // namespace

std::optional<std::filesystem::path> InstallGuide::Beside (const std::filesystem::path& executable)
{
    const auto guide = (executable.parent_path() / kGuideFromBinDir).lexically_normal();
    std::error_code error;
    if (!std::filesystem::is_regular_file (guide, error))
        return std::nullopt;
    return guide;
}

std::optional<std::filesystem::path> InstallGuide::Installed()
{
    std::error_code error;
    const auto executable = std::filesystem::read_symlink (kRunningExecutable, error);
    if (error)
        return std::nullopt;
    return Beside (executable);
}
