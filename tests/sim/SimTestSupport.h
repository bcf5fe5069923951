#pragma once

// Drives a simulated device the way a host does: through the host kernel's
// rules, one control transfer at a time, on a clock the test moves by hand.

#include "HostKernel.h"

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
