/*
 * Decides whether a block of bytes is a complete firmware image, testing size, magic, stored
 * length and CRC in that order. The first test that fails returns a default ImageCheck, so the
 * version is read out only once the whole image has passed.
 */
#include "FirmwareImage.h"

#include <algorithm>

namespace velmora::sim
{

namespace
{

constexpr std::uint32_t kCrcPolynomialReflected = 0xedb88320u;
constexpr std::uint32_t kCrcAllOnes = 0xffffffffu;
constexpr int kBitsPerByte = 8;

// Builds the value from its lowest byte up: 34 12 reads as 0x1234. The caller keeps at + width
// inside the span and width at 4 or less.
std::uint32_t ReadLe (std::span<const std::uint8_t> bytes, std::size_t at, std::size_t width)
{
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < width; ++i)
        value |= std::uint32_t{bytes[at + i]} << (kBitsPerByte * i);
    return value;
}

} // namespace

std::uint32_t Crc32 (std::span<const std::uint8_t> bytes)
{
    std::uint32_t crc = kCrcAllOnes;
    for (std::uint8_t b : bytes)
    {
        crc ^= b;
        for (int bit = 0; bit < kBitsPerByte; ++bit)
            crc = (crc >> 1) ^ ((crc & 1u) ? kCrcPolynomialReflected : 0u);
    }
    return crc ^ kCrcAllOnes;
}

ImageCheck CheckImage (std::span<const std::uint8_t> image)
{
    // Must come first: it keeps the fixed-offset reads inside the span and the subtraction for
    // crcAt from wrapping. The smallest image that passes is 12 + 4 = 16 bytes, with an empty
    // body.
    if (image.size() < kImageHeaderSize + kImageCrcSize)
        return {};
    if (!std::equal (std::begin (kImageMagic), std::end (kImageMagic), image.begin()))
        return {};
    if (ReadLe (image, kImageLengthOffset, sizeof (std::uint32_t)) != image.size())
        return {};
    const std::size_t crcAt = image.size() - kImageCrcSize;
    if (ReadLe (image, crcAt, kImageCrcSize) != Crc32 (image.first (crcAt)))
        return {};
    return {true, static_cast<std::uint16_t> (ReadLe (image, kImageVersionOffset, sizeof (std::uint16_t)))};
}

} // namespace velmora::sim
