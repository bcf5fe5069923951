/*
 * Turns device specs into the bytes a USB host reads: device, configuration and string
 * descriptors. Multi-byte fields go out low byte first, as USB requires, and fields are appended
 * strictly in wire order, so moving a line changes the layout. The functions keep no state and
 * build a new buffer from the spec on each call.
 */
#include "Descriptors.h"

#include "UsbWire.h"

namespace velmora::sim
{

namespace
{

// Low byte first: 0x0210 becomes 10 02.
void PutWord (Bytes& out, std::uint16_t value)
{
    out.push_back (static_cast<std::uint8_t> (value & 0xff));
    out.push_back (static_cast<std::uint8_t> (value >> 8));
}

constexpr std::uint8_t kClassFromInterfaces = 0;
constexpr std::uint8_t kSingleConfiguration = 1;
// Bit 7 is reserved and has to be set; the self-powered bit, 0x40, stays clear.
constexpr std::uint8_t kBusPowered = 0x80;
constexpr std::uint8_t kMaxPower100mA = 50; // in 2 mA units
constexpr std::size_t kTotalLengthOffset = 2;

void AppendEndpoint (Bytes& out, const EndpointSpec& ep)
{
    out.push_back (kEndpointDescriptorSize);
    out.push_back (kDescriptorEndpoint);
    out.push_back (ep.address);
    out.push_back (ep.attributes);
    PutWord (out, ep.maxPacketSize);
    out.push_back (ep.interval);
}

// `number` is the interface's own number and need not match its position in the configuration.
void AppendAltSetting (Bytes& out, std::uint8_t number, std::uint8_t alternate, const AltSettingSpec& alt)
{
    out.push_back (kInterfaceDescriptorSize);
    out.push_back (kDescriptorInterface);
    out.push_back (number);
    out.push_back (alternate);
    out.push_back (static_cast<std::uint8_t> (alt.endpoints.size()));
    out.push_back (alt.interfaceClass);
    out.push_back (alt.interfaceSubClass);
    out.push_back (alt.interfaceProtocol);
    out.push_back (alt.iInterface);
    // Class descriptors are copied as they are, so they must already carry their own length and
    // type bytes. They belong between the interface descriptor and its endpoints, where a host
    // looks for them.
    out.insert (out.end(), alt.classDescriptors.begin(), alt.classDescriptors.end());
    for (const auto& ep : alt.endpoints)
        AppendEndpoint (out, ep);
}

} // namespace

// Searches by interface number, not by position, and returns nullptr if none has it. The pointer
// refers into this spec and lasts only as long as its interface list is unchanged.
const InterfaceSpec* DeviceSpec::FindInterface (std::uint8_t number) const
{
    for (const auto& intf : configuration.interfaces)
        if (intf.number == number)
            return &intf;
    return nullptr;
}

Bytes DeviceDescriptorBytes (const DeviceSpec& spec)
{
    Bytes out;
    out.push_back (kDeviceDescriptorSize);
    out.push_back (kDescriptorDevice);
    PutWord (out, kUsb2Bcd);
    out.push_back (kClassFromInterfaces);
    out.push_back (0); // subclass
    out.push_back (0); // protocol
    out.push_back (kMaxPacketSize0);
    PutWord (out, spec.vendorId);
    PutWord (out, spec.productId);
    PutWord (out, spec.bcdDevice);
    out.push_back (spec.iManufacturer);
    out.push_back (spec.iProduct);
    out.push_back (spec.iSerialNumber);
    out.push_back (kSingleConfiguration);
    return out;
}

Bytes ConfigurationDescriptorBytes (const ConfigurationSpec& config)
{
    Bytes out;
    out.push_back (kConfigurationDescriptorSize);
    out.push_back (kDescriptorConfiguration);
    PutWord (out, 0); // wTotalLength, patched below
    out.push_back (static_cast<std::uint8_t> (config.interfaces.size()));
    out.push_back (config.value);
    out.push_back (0); // iConfiguration
    out.push_back (kBusPowered);
    out.push_back (kMaxPower100mA);
    // An alternate setting's number is its position in the list, and settings of one interface
    // share its number. The interface count above therefore counts interfaces, not settings.
    for (const auto& intf : config.interfaces)
        for (std::size_t alt = 0; alt < intf.altSettings.size(); ++alt)
            AppendAltSetting (out, intf.number, static_cast<std::uint8_t> (alt), intf.altSettings[alt]);
    // The total is known only now, and covers the header plus everything appended. One interface
    // with one bare setting gives 9 + 9 = 18, stored as 12 00.
    const auto total = static_cast<std::uint16_t> (out.size());
    out[kTotalLengthOffset] = static_cast<std::uint8_t> (total & 0xff);
    out[kTotalLengthOffset + 1] = static_cast<std::uint8_t> (total >> 8);
    return out;
}

// Device descriptor first, then the configuration with no gap, as Linux lays out the sysfs
// "descriptors" file.
Bytes SysfsDescriptorBytes (const DeviceSpec& spec)
{
    Bytes out = DeviceDescriptorBytes (spec);
    const Bytes config = ConfigurationDescriptorBytes (spec.configuration);
    out.insert (out.end(), config.begin(), config.end());
    return out;
}

std::optional<Bytes> StringDescriptorBytes (const DeviceSpec& spec, std::uint8_t index)
{
    // Index 0 is not a text but the list of languages, here just one, so it is answered even for a
    // device without strings.
    if (index == 0)
    {
        Bytes out{kStringHeaderSize + 2, kDescriptorString};
        PutWord (out, kLangIdEnglishUs);
        return out;
    }
    // A missing index gives nullopt, while an empty string gives a valid descriptor of just the
    // two-byte header. "TK-9" takes 2 + 2 * 4 = 10 bytes.
    const auto it = spec.strings.find (index);
    if (it == spec.strings.end())
        return std::nullopt;
    // The simulated devices only carry ASCII, so UTF-16LE is a zero high byte.
    Bytes out{static_cast<std::uint8_t> (kStringHeaderSize + 2 * it->second.size()), kDescriptorString};
    // The cast to an unsigned byte keeps the high byte zero even where char is signed.
    for (char c : it->second)
        PutWord (out, static_cast<std::uint8_t> (c));
    return out;
}

} // namespace velmora::sim
