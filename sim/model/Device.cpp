/*
 * Answers the standard control requests that simulated devices have in common, working only from
 * the device's current Spec(), so a device that changes shape is described correctly at once.
 * Anything it does not handle is stalled, as real hardware refuses an unsupported request.
 * Descriptors are returned whole, without regard to the length the host asked for.
 */
#include "Device.h"

namespace velmora::sim
{

namespace
{

constexpr std::uint8_t kStatusSelfPoweredOff = 0;
constexpr std::size_t kDeviceStatusSize = 2;
// Even: an odd one would end in half a character.
constexpr std::uint8_t kLongestDescriptor = 0xfe;

ControlReply DescriptorReply (const DeviceSpec& spec, const SetupPacket& setup)
{
    switch (setup.DescriptorType())
    {
        case kDescriptorDevice: return ControlReply::Ack (DeviceDescriptorBytes (spec));
        case kDescriptorConfiguration: return ControlReply::Ack (ConfigurationDescriptorBytes (spec.configuration));
        case kDescriptorString:
        {
            // Tested before the index is looked at, so these two modes cover the language list as
            // well.
            if (spec.stringAnswer == StringAnswer::Stall)
                return ControlReply::Stall();
            if (spec.stringAnswer == StringAnswer::NoAnswer)
                return ControlReply::NoAnswer();
            if (spec.stringAnswer == StringAnswer::Empty && setup.DescriptorIndex() != 0)
                return ControlReply::Ack (Bytes{kStringHeaderSize, kDescriptorString});
            auto bytes = StringDescriptorBytes (spec, setup.DescriptorIndex());
            if (!bytes)
                return ControlReply::Stall();
            // Only the length byte changes; the bytes behind it stay as they are, be they fewer or
            // more than 254.
            if (spec.stringAnswer == StringAnswer::ClaimsLongest && setup.DescriptorIndex() != 0)
                (*bytes)[0] = kLongestDescriptor;
            return ControlReply::Ack (std::move (*bytes));
        }
        default: return ControlReply::Stall();
    }
}

} // namespace

ControlReply Device::StandardControl (const SetupPacket& setup) const
{
    if (setup.Type() != kTypeStandard || !setup.IsIn())
        return ControlReply::Stall();
    const DeviceSpec& spec = Spec();
    switch (setup.bRequest)
    {
        case kRequestGetDescriptor: return DescriptorReply (spec, setup);
        case kRequestGetDeviceStatus: return ControlReply::Ack (Bytes (kDeviceStatusSize, kStatusSelfPoweredOff));
        case kRequestGetConfiguration:
            // Configuration value 0 is USB's way of saying that the device is not configured.
            return ControlReply::Ack (Bytes{spec.configured ? spec.configuration.value : std::uint8_t{0}});
        default: return ControlReply::Stall();
    }
}

} // namespace velmora::sim
