#pragma once

#include <filesystem>
#include <optional>

// Where the person finds the installation guide, which says how to let this
// user open the Velmora. The package installs docs/INSTALL.md beside the
// binary's own tree, as <prefix>/share/doc/velmora-updater/user-guide.md for
// <prefix>/bin: an installed app names that copy, whatever its prefix. A binary in a build
// tree has none beside it, and its hints name the source tree's
// docs/INSTALL.md, as they always have. Nothing is configured: the running
// executable's place and the file's presence decide.
namespace InstallGuide
{
// The guide installed beside `executable`, when it is there as a file.
std::optional<std::filesystem::path> Beside (const std::filesystem::path& executable);

// The same for the running binary.
std::optional<std::filesystem::path> Installed();
} // namespace InstallGuide
