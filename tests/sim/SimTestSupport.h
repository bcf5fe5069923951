#pragma once

// Drives a simulated device the way a host does: through the host kernel's
// rules, one control transfer at a time, on a clock the test moves by hand.

#include "FirmwareImage.h"
#include "HostKernel.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>

namespace velmora::sim::testing
{

inline Bytes ReadFile (const std::string& path)
{
    std::ifstream in (path, std::ios::binary);
    return Bytes (std::istreambuf_iterator<char> (in), {});
}

inline Bytes ShippedImage() { return ReadFile (VELMORA_FIRMWARE_IMAGE); }

// An intact image of `size` bytes that boots as `version`: a whole update in
// a few transfers, for tests about something else than the download itself.
inline Bytes SmallImage (std::uint16_t version, std::size_t size)
{
    constexpr std::uint8_t kFiller = 0x5a;
    constexpr int kBitsPerByte = 8;
    Bytes image (size, kFiller);
    auto put = [&image] (std::size_t at, std::uint32_t value, std::size_t width)
    {
        for (std::size_t i = 0; i < width; ++i)
            image[at + i] = static_cast<std::uint8_t> (value >> (kBitsPerByte * i));
    };
    std::copy (std::begin (kImageMagic), std::end (kImageMagic), image.begin());
    put (kImageVersionOffset, version, sizeof version);
    put (kImageLengthOffset, static_cast<std::uint32_t> (size), sizeof (std::uint32_t));
    const std::size_t crcAt = size - kImageCrcSize;
    put (crcAt, Crc32 (std::span (image).first (crcAt)), kImageCrcSize);
    return image;
}

class Host final
{
public:
    explicit Host (Device& device_)
        : device (device_)
    {
    }

    ControlOutcome Out (std::uint8_t type, std::uint8_t request, std::uint16_t value, std::uint16_t index,
                        const Bytes& data = {})
    {
        const SetupPacket setup{type, request, value, index, static_cast<std::uint16_t> (data.size())};
        return RunControlTransfer (device, claims, handle, setup, data, now);
    }

    ControlOutcome In (std::uint8_t type, std::uint8_t request, std::uint16_t value, std::uint16_t index,
                       std::uint16_t length)
    {
        return RunControlTransfer (device, claims, handle, {type, request, value, index, length}, {}, now);
    }

    int Claim (std::uint8_t number) { return claims.Claim (device, handle, number); }
    void Wait (std::chrono::milliseconds ms) { now += ms; }

    Device& device;
    InterfaceClaims claims;
    HandleId handle = 1;
    Clock::time_point now = Clock::time_point{} + std::chrono::hours (1);
};

} // namespace velmora::sim::testing
