/*
 * Turns the eight raw bytes of a setup packet into host-order fields, and splits bmRequestType and
 * wValue further through small accessors. The accessors compare or return masked bits in place,
 * unshifted, so their results are to be compared with the constants here.
 */
#pragma once

// Values that travel on the wire between a USB host and the simulated devices:
// standard requests and descriptors, and the setup packet that carries them.

#include <cstdint>
#include <span>

namespace velmora::sim
{

inline constexpr std::size_t kSetupPacketSize = 8;

// bmRequestType fields
inline constexpr std::uint8_t kDirectionMask = 0x80;
inline constexpr std::uint8_t kDirectionIn = 0x80;
inline constexpr std::uint8_t kTypeMask = 0x60;
inline constexpr std::uint8_t kTypeStandard = 0x00;
inline constexpr std::uint8_t kTypeClass = 0x20;
inline constexpr std::uint8_t kTypeVendor = 0x40;
// The three masks cover bmRequestType without overlap: 0xa1 is 0x80 | 0x20 | 0x01, an IN class
// request to an interface.
inline constexpr std::uint8_t kRecipientMask = 0x1f;
inline constexpr std::uint8_t kRecipientDevice = 0x00;
inline constexpr std::uint8_t kRecipientInterface = 0x01;

// Standard requests
inline constexpr std::uint8_t kRequestGetDeviceStatus = 0x00;
inline constexpr std::uint8_t kRequestGetDescriptor = 0x06;
inline constexpr std::uint8_t kRequestGetConfiguration = 0x08;
inline constexpr std::uint8_t kRequestGetInterface = 0x0a;

// Descriptor types and sizes
inline constexpr std::uint8_t kDescriptorDevice = 0x01;
inline constexpr std::uint8_t kDescriptorConfiguration = 0x02;
inline constexpr std::uint8_t kDescriptorString = 0x03;
inline constexpr std::uint8_t kDescriptorInterface = 0x04;
inline constexpr std::uint8_t kDescriptorEndpoint = 0x05;
// These sizes include the length and type bytes that begin a descriptor; a string's header is just
// those two bytes, with its text after them.
inline constexpr std::uint8_t kDeviceDescriptorSize = 18;
inline constexpr std::uint8_t kConfigurationDescriptorSize = 9;
inline constexpr std::uint8_t kInterfaceDescriptorSize = 9;
inline constexpr std::uint8_t kEndpointDescriptorSize = 7;
inline constexpr std::uint8_t kStringHeaderSize = 2;

inline constexpr std::uint16_t kLangIdEnglishUs = 0x0409;
// Binary-coded decimal: 0x0200 stands for USB 2.00.
inline constexpr std::uint16_t kUsb2Bcd = 0x0200;
inline constexpr std::uint8_t kMaxPacketSize0 = 64;

// Interface classes the simulated devices use
inline constexpr std::uint8_t kClassHid = 0x03;
inline constexpr std::uint8_t kClassApplicationSpecific = 0xfe;
inline constexpr std::uint8_t kClassVendorSpecific = 0xff;

struct SetupPacket final
{
    std::uint8_t bmRequestType = 0;
    std::uint8_t bRequest = 0;
    std::uint16_t wValue = 0;
    std::uint16_t wIndex = 0;
    std::uint16_t wLength = 0;

    static SetupPacket Parse (std::span<const std::uint8_t, kSetupPacketSize> bytes);
    bool IsIn() const { return (bmRequestType & kDirectionMask) == kDirectionIn; }
    std::uint8_t Type() const { return bmRequestType & kTypeMask; }
    std::uint8_t Recipient() const { return bmRequestType & kRecipientMask; }
    // Meaningful for descriptor requests only, where wValue holds the type in its high byte and
    // the index in its low one: 0x0302 is string 2.
    std::uint8_t DescriptorType() const { return static_cast<std::uint8_t> (wValue >> 8); }
    std::uint8_t DescriptorIndex() const { return static_cast<std::uint8_t> (wValue & 0xff); }
};

// Multi-byte fields arrive low byte first. The bytes 80 06 00 01 00 00 12 00 give wValue 0x0100
// and wLength 18: a request for the device descriptor. The braced list follows the order of the
// struct's fields, so the two must change together.
inline SetupPacket SetupPacket::Parse (std::span<const std::uint8_t, kSetupPacketSize> b)
{
    auto word = [&] (std::size_t at) { return static_cast<std::uint16_t> (b[at] | (b[at + 1] << 8)); };
    return SetupPacket{b[0], b[1], word (2), word (4), word (6)};
}

} // namespace velmora::sim
