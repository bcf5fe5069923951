#pragma once

// The shape of a simulated device as a host sees it through its descriptors,
// and the byte layout those descriptors take on the wire and in sysfs.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velmora::sim
{

using Bytes = std::vector<std::uint8_t>;

struct EndpointSpec final
{
    std::uint8_t address = 0;
    std::uint8_t attributes = 0;
    std::uint16_t maxPacketSize = 0;
    std::uint8_t interval = 0;
};

struct AltSettingSpec final
{
    std::uint8_t interfaceClass = 0;
    std::uint8_t interfaceSubClass = 0;
    std::uint8_t interfaceProtocol = 0;
    std::uint8_t iInterface = 0;
    Bytes classDescriptors; // follows the interface descriptor, e.g. the DFU functional one
    std::vector<EndpointSpec> endpoints;
};

struct InterfaceSpec final
{
    std::uint8_t number = 0;
    std::vector<AltSettingSpec> altSettings; // index = bAlternateSetting
    std::string kernelDriver;                // non-empty: a host driver holds it
};

struct ConfigurationSpec final
{
    std::uint8_t value = 1; // bConfigurationValue
    std::vector<InterfaceSpec> interfaces;
};

// How the device answers GET_DESCRIPTOR(string) requests.
enum class StringAnswer
{
    Normal,
    Stall,
    // Never answered: each read lasts as long as the host waits for it.
    NoAnswer,
    Empty,
    // bLength says 254, as long as a descriptor of whole characters can be
    // (126 of them), whatever the string's length, and the whole string
    // follows: short strings claim more than they carry, long ones carry more
    // than the claim (and than the host asks for).
    ClaimsLongest
};

struct DeviceSpec final
{
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::uint16_t bcdDevice = 0;
    std::uint8_t iManufacturer = 0;
    std::uint8_t iProduct = 0;
    std::uint8_t iSerialNumber = 0;
    std::map<std::uint8_t, std::string> strings;
    StringAnswer stringAnswer = StringAnswer::Normal;
    ConfigurationSpec configuration;
    bool configured = true; // false: the host has no active configuration for it

    const InterfaceSpec* FindInterface (std::uint8_t number) const;
};

Bytes DeviceDescriptorBytes (const DeviceSpec& spec);
Bytes ConfigurationDescriptorBytes (const ConfigurationSpec& config);

// What sysfs exposes as "descriptors": device descriptor, then configuration.
Bytes SysfsDescriptorBytes (const DeviceSpec& spec);

// String descriptor for an index (0 = language list); nullopt when the device
// has no such string.
std::optional<Bytes> StringDescriptorBytes (const DeviceSpec& spec, std::uint8_t index);

} // namespace velmora::sim
