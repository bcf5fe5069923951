/*
 * Packs the DFU functional descriptor and the GETSTATUS reply byte by byte, low byte first,
 * whatever the host's own byte order.
 */
#include "Dfu.h"

namespace velmora::sim::dfu
{

namespace
{
constexpr int kBitsPerByte = 8;
constexpr std::uint32_t kByteMask = 0xff;
} // namespace

Bytes FunctionalDescriptor (std::uint8_t attributes, std::uint16_t detachTimeoutMs, std::uint16_t transferSize)
{
    auto lo = [] (std::uint16_t v) { return static_cast<std::uint8_t> (v & kByteMask); };
    auto hi = [] (std::uint16_t v) { return static_cast<std::uint8_t> (v >> kBitsPerByte); };
    // A transferSize of 64 goes out as 0x40, 0x00 and kVersion11 as 0x10, 0x01.
    return Bytes{kFunctionalDescriptorSize, kFunctionalDescriptorType, attributes,
                 lo (detachTimeoutMs),      hi (detachTimeoutMs),      lo (transferSize),
                 hi (transferSize),         lo (kVersion11),           hi (kVersion11)};
}

Bytes StatusReply (std::uint8_t status, std::uint32_t pollTimeoutMs, std::uint8_t state)
{
    constexpr std::uint8_t kNoStatusString = 0;
    // Byte n of the timeout: 300 ms (0x12c) becomes 0x2c, 0x01, 0x00. Bits above the 24th are
    // dropped.
    auto byte = [&] (int n) { return static_cast<std::uint8_t> ((pollTimeoutMs >> (n * kBitsPerByte)) & kByteMask); };
    return Bytes{status, byte (0), byte (1), byte (2), state, kNoStatusString};
}

} // namespace velmora::sim::dfu
