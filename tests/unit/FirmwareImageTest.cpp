#include "BinaryData.h"
#include "FirmwareImageVersion.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <unistd.h>

namespace
{
std::string ReadFile (const std::string& path)
{
    std::ifstream in (path, std::ios::binary);
    return {std::istreambuf_iterator<char> (in), {}};
}
} // namespace

TEST (FirmwareImageTest, EmbedsExactlyTheImageFile)
{
    const auto file = ReadFile (VELMORA_FIRMWARE_IMAGE);
    ASSERT_EQ (file.size(), 62740u);
    ASSERT_EQ (BinaryData::velmorafirmware_binSize, 62740);
    EXPECT_EQ (std::string (BinaryData::velmorafirmware_bin, BinaryData::velmorafirmware_binSize), file);
}

// The update counts as done only when the device reports the version the
// image carries: the constant must be the one in the image's header.
TEST (FirmwareImageTest, VersionConstantIsTheImagesOwn)
{
    constexpr size_t kVersionOffset = 4; // after the magic "OVFW", little-endian
    const auto file = ReadFile (VELMORA_FIRMWARE_IMAGE);
    ASSERT_GT (file.size(), kVersionOffset + 1);
    ASSERT_EQ (file.substr (0, 4), "OVFW");
    const auto version = static_cast<uint16_t> (static_cast<uint8_t> (file[kVersionOffset]) |
                                                static_cast<uint8_t> (file[kVersionOffset + 1]) << 8);
    EXPECT_EQ (kFirmwareImageVersion, version);
}

TEST (FirmwareImageTest, ScriptReproducesTheCommittedImage)
{
    char dir[] = "/tmp/velmora-image-XXXXXX";
    ASSERT_NE (mkdtemp (dir), nullptr);
    const std::string out = std::string (dir) + "/image.bin";
    // Built up in place: GCC 12 warns falsely (array-bounds) on a chain of
    // temporaries here once the headers come precompiled.
    std::string command = "python3 '";
    command += VELMORA_IMAGE_SCRIPT;
    command += "' '" + out + "'";
    ASSERT_EQ (std::system (command.c_str()), 0);
    EXPECT_EQ (ReadFile (out), ReadFile (VELMORA_FIRMWARE_IMAGE));
    std::remove (out.c_str());
    rmdir (dir);
}
