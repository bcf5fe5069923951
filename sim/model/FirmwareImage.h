#pragma once

// The Velmora firmware image: "OVFW", version, reserved, total length, body,
// CRC-32 of everything before the CRC. All little-endian.

#include <cstdint>
#include <span>

namespace velmora::sim
{

inline constexpr std::uint8_t kImageMagic[4] = {'O', 'V', 'F', 'W'};
inline constexpr std::size_t kImageVersionOffset = 4;
inline constexpr std::size_t kImageLengthOffset = 8;
inline constexpr std::size_t kImageHeaderSize = 12;
inline constexpr std::size_t kImageCrcSize = 4;

std::uint32_t Crc32 (std::span<const std::uint8_t> bytes);

struct ImageCheck final
{
    bool intact = false;
    std::uint16_t version = 0; // meaningful only when intact
};

ImageCheck CheckImage (std::span<const std::uint8_t> image);

} // namespace velmora::sim
