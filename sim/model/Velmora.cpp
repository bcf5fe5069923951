/*
 * Simulates a device whose descriptors, answers and faults depend on whether it is in application
 * or DFU mode. Control sorts the requests: standard ones go to StandardControl, class requests to
 * an interface go to AppControl or DfuControl, and the rest stall. Reboot changes the mode and
 * leaves a BusChange for TakeBusChange to hand over. The spec is a derived copy, so Rebuild has to
 * follow a change of mode, layout or firmware version.
 */
#include "Velmora.h"

#include "../../src/DeviceIds.h"
#include "FirmwareImage.h"

namespace velmora::sim
{

using namespace dfu;

namespace
{

// Numbering starts at 1 because USB reserves string index 0 for the list of languages. An index
// added here needs its text in Rebuild.
enum StringIndex : std::uint8_t
{
    kStrManufacturer = 1,
    kStrProduct,
    kStrSerial,
    kStrRunTime,
    kStrControls,
    kStrService,
    kStrBootloader,
    kStrRadio,
};

constexpr std::uint16_t kDetachTimeoutMs = 1000;
// Will-detach tells the host that the device leaves the bus by itself after DFU_DETACH, as
// AppControl does through Reboot. It has no place in the DFU-mode set, where the device has
// already detached.
constexpr std::uint8_t kRunTimeAttributes = kCanDownload | kManifestationTolerant | kWillDetach;
constexpr std::uint8_t kDfuModeAttributes = kCanDownload | kManifestationTolerant;

constexpr std::uint8_t kHidDescriptorType = 0x21;
constexpr std::uint8_t kHidReportDescriptorType = 0x22;
constexpr std::uint8_t kHidReportLength = 34;
constexpr std::uint8_t kInterruptIn1 = 0x81;
constexpr std::uint8_t kInterruptTransfer = 0x03;
constexpr std::uint16_t kHidReportSize = 8;
constexpr std::uint8_t kHidIntervalMs = 10;

AltSettingSpec HidSetting()
{
    // The report length takes the last two bytes, low byte first, so 34 is written as 34, 0. A
    // length above 255 would need the high byte too.
    const Bytes hid{9, kHidDescriptorType, 0x11, 0x01, 0x00, 0x01, kHidReportDescriptorType, kHidReportLength, 0x00};
    return {kClassHid, 0, 0, kStrControls, hid, {{kInterruptIn1, kInterruptTransfer, kHidReportSize, kHidIntervalMs}}};
}

AltSettingSpec VendorSetting() { return {kClassVendorSpecific, 0, 0, kStrService, {}, {}}; }

AltSettingSpec RunTimeSetting (std::uint8_t iInterface)
{
    return {kClassApplicationSpecific,
            kSubClass,
            kProtocolRunTime,
            iInterface,
            FunctionalDescriptor (kRunTimeAttributes, kDetachTimeoutMs, DfuEngine::kTransferSize),
            {}};
}

// The driver name makes InterfaceClaims::Claim answer EBUSY for this interface. The vendor and
// run-time interfaces name none, so they can be claimed.
InterfaceSpec Hid (std::uint8_t number) { return {number, {HidSetting()}, "usbhid"}; }
InterfaceSpec Vendor (std::uint8_t number) { return {number, {VendorSetting()}, ""}; }
InterfaceSpec RunTime (std::uint8_t number, std::uint8_t iInterface = kStrRunTime)
{
    return {number, {RunTimeSetting (iInterface)}, ""};
}

// The place in the list and the interface number are separate: DfuRenumbered has number 3 in
// second place. A number changed here must be changed in RunTimeInterfaceNumber as well, or
// AppControl stalls the requests sent to it.
std::vector<InterfaceSpec> AppInterfaces (AppLayout layout)
{
    switch (layout)
    {
        case AppLayout::Standard:
        case AppLayout::Unconfigured: return {Hid (0), Vendor (1), RunTime (2)};
        case AppLayout::DfuOnlyInSecondAlt: return {{0, {VendorSetting(), RunTimeSetting (kStrRunTime)}, ""}, Hid (1)};
        case AppLayout::TwoDfuInterfaces: return {RunTime (0, kStrRadio), Vendor (1), RunTime (2)};
        case AppLayout::DfuRenumbered: return {Hid (0), RunTime (3)};
        case AppLayout::NoInterfaces: return {};
    }
    return {};
}

// The interface number ResetIntoDfu and DFU_DETACH are honoured on.
std::optional<std::uint16_t> RunTimeInterfaceNumber (AppLayout layout)
{
    switch (layout)
    {
        case AppLayout::Standard:
        // Of the two DFU interfaces only number 2 takes requests; those sent to the radio's
        // interface 0 stall.
        case AppLayout::TwoDfuInterfaces: return 2;
        case AppLayout::DfuOnlyInSecondAlt: return 0;
        case AppLayout::DfuRenumbered: return 3;
        case AppLayout::Unconfigured:
        case AppLayout::NoInterfaces: break;
    }
    return std::nullopt;
}

InterfaceSpec DfuModeInterface (std::uint8_t number)
{
    return {number,
            {{kClassApplicationSpecific,
              kSubClass,
              kProtocolDfuMode,
              kStrBootloader,
              FunctionalDescriptor (kDfuModeAttributes, kDetachTimeoutMs, DfuEngine::kTransferSize),
              {}}},
            ""};
}

} // namespace

// The engine's interface number is worked out from options during construction, so options must
// stay declared ahead of engine in the class.
Velmora::Velmora (VelmoraOptions options_)
    : options (std::move (options_))
    , mode (options.startMode)
    , firmwareVersion (options.firmwareVersion)
    , engine (options.timing, options.faults.blocks, DfuInterfaceNumber())
{
    Rebuild();
}

// Starts from an empty DeviceSpec so that nothing of the previous mode is left over. The layout
// option matters in application mode only; DFU mode returns before it is looked at.
void Velmora::Rebuild()
{
    spec = DeviceSpec{};
    spec.vendorId = kOrvelleVendorId;
    spec.productId = kVelmoraProductId;
    spec.bcdDevice = firmwareVersion;
    spec.iManufacturer = kStrManufacturer;
    spec.iProduct = kStrProduct;
    spec.iSerialNumber = kStrSerial;
    spec.strings = {{kStrManufacturer, "Orvelle"},          {kStrProduct, "Velmora"},
                    {kStrSerial, options.serial},           {kStrRunTime, "Velmora firmware upgrade"},
                    {kStrControls, "Velmora controls"},     {kStrService, "Velmora service"},
                    {kStrBootloader, "Velmora bootloader"}, {kStrRadio, "Velmora radio firmware upgrade"}};
    if (mode == VelmoraMode::Dfu)
    {
        if (options.faults.dfuInterfaceSecond)
            spec.configuration.interfaces = {Vendor (0), DfuModeInterface (DfuInterfaceNumber())};
        else
            spec.configuration.interfaces = {DfuModeInterface (DfuInterfaceNumber())};
        return;
    }
    spec.configuration.interfaces = AppInterfaces (options.layout);
    spec.configured = options.layout != AppLayout::Unconfigured;
}

std::string Velmora::Label() const
{
    return "Velmora " + options.serial + (mode == VelmoraMode::Dfu ? " (DFU mode)" : " (application mode)");
}

Bytes Velmora::SysfsDescriptors() const
{
    Bytes bytes = SysfsDescriptorBytes (spec);
    // The faults spoil a copy, and spec itself stays whole. The first cuts the bytes to 18 / 2 =
    // 9; the second zeroes the byte at 18 + 9 = 27, the length of the first descriptor after the
    // configuration header, and changes nothing when the bytes end there.
    switch (DescriptorFaultNow())
    {
        case DescriptorFault::None: break;
        case DescriptorFault::DeviceUnreadable:
            // Shorter than a device descriptor: the host cannot make sense of it.
            bytes.resize (kDeviceDescriptorSize / 2);
            break;
        case DescriptorFault::ConfigurationUnreadable:
            // A zero-length descriptor right after the configuration header: the
            // device still enumerates, but its configuration cannot be parsed.
            if (bytes.size() > kDeviceDescriptorSize + kConfigurationDescriptorSize)
                bytes[kDeviceDescriptorSize + kConfigurationDescriptorSize] = 0;
            break;
    }
    return bytes;
}

OpenAnswer Velmora::Open() const
{
    const bool denied = mode == VelmoraMode::Dfu ? options.faults.openDeniedInDfu : options.faults.openDeniedInApp;
    return denied ? OpenAnswer::NoNode : OpenAnswer::Opens;
}

int Velmora::ClaimFault() const
{
    return mode == VelmoraMode::Dfu ? options.faults.claimErrnoInDfu : options.faults.claimErrnoInApp;
}

// Hands a change over once: it is cleared as it is taken, so a second call without a new change
// returns nothing.
std::optional<BusChange> Velmora::TakeBusChange()
{
    auto taken = change;
    change.reset();
    return taken;
}

// Gives control requests the same fault that SysfsDescriptors shows, so a host meets it whichever
// way it reads. Requests for other descriptor types, such as strings, are still answered.
bool Velmora::SpoilsDescriptorRequest (const SetupPacket& setup) const
{
    if (setup.bRequest != kRequestGetDescriptor)
        return false;
    const auto fault = DescriptorFaultNow();
    return (fault == DescriptorFault::DeviceUnreadable && setup.DescriptorType() == kDescriptorDevice) ||
           (fault == DescriptorFault::ConfigurationUnreadable && setup.DescriptorType() == kDescriptorConfiguration);
}

ControlReply Velmora::Control (const SetupPacket& setup, std::span<const std::uint8_t> out, Clock::time_point now)
{
    if (setup.Type() == kTypeStandard)
        return SpoilsDescriptorRequest (setup) ? ControlReply::Stall() : StandardControl (setup);
    if (setup.Type() != kTypeClass || setup.Recipient() != kRecipientInterface)
        return ControlReply::Stall();
    return mode == VelmoraMode::Dfu ? DfuControl (setup, out, now) : AppControl (setup);
}

ControlReply Velmora::AppControl (const SetupPacket& setup)
{
    // The whole of wIndex is compared, not just its low byte: in the standard layout 0x0102 is
    // admitted as interface 2 by AdmitControl, yet stalls here. A layout without a run-time
    // interface number stalls everything that gets this far.
    const auto runTime = RunTimeInterfaceNumber (options.layout);
    if (!runTime || setup.wIndex != *runTime)
        return ControlReply::Stall();
    if (setup.bmRequestType == kRequestTypeOut && setup.bRequest == kRequestResetIntoDfu)
    {
        // Tested before the stall fault, so with both set the request is acknowledged and the mode
        // stays.
        if (options.faults.ignoresResetIntoDfu)
            return ControlReply::Ack();
        return options.faults.resetIntoDfuStalls ? ControlReply::Stall() : Reboot (VelmoraMode::Dfu);
    }
    // DFU_DETACH leads to the same reboot but is not subject to the two ResetIntoDfu faults.
    if (setup.bmRequestType == kRequestTypeOut && setup.bRequest == kRequestDetach)
        return Reboot (VelmoraMode::Dfu);
    if (setup.bmRequestType == kRequestTypeIn && setup.bRequest == kRequestGetStatus)
        return ControlReply::Ack (StatusReply (kOk, 0, kAppIdle));
    if (setup.bmRequestType == kRequestTypeIn && setup.bRequest == kRequestGetState)
        return ControlReply::Ack (Bytes{kAppIdle});
    return ControlReply::Stall();
}

ControlReply Velmora::DfuControl (const SetupPacket& setup, std::span<const std::uint8_t> out, Clock::time_point now)
{
    // The device's own request is picked out before the engine sees it. Sent to another interface
    // number, it falls through to the engine like the rest.
    if (setup.bmRequestType == kRequestTypeOut && setup.bRequest == kRequestResetFromDfu &&
        setup.wIndex == DfuInterfaceNumber())
    {
        if (options.faults.ignoresResetFromDfu)
            return ControlReply::Ack();
        return options.faults.resetFromDfuStalls ? ControlReply::Stall() : Reboot (VelmoraMode::Application);
    }
    ControlReply reply = engine.Handle (setup, out, now);
    if (reply.kind == ControlReply::Kind::Vanish)
    {
        unplugged = true;
        // A change without a return time means the device does not come back by itself. The
        // unplugged flag stays set until PowerCycle.
        change = BusChange{std::nullopt};
    }
    return reply;
}

DescriptorFault Velmora::DescriptorFaultNow() const
{
    // In DFU mode this fault outranks the general one, even when that is DeviceUnreadable.
    if (options.faults.dfuConfigurationUnreadable && mode == VelmoraMode::Dfu)
        return DescriptorFault::ConfigurationUnreadable;
    return options.faults.descriptors;
}

std::uint8_t Velmora::DfuInterfaceNumber() const
{
    constexpr std::uint8_t kAfterVendorInterface = 1;
    return options.faults.dfuInterfaceSecond ? kAfterVendorInterface : DfuEngine::kInterfaceNumber;
}

// Works out the delay before the device returns, then switches mode; an empty delay means it stays
// away. A delay set in the faults wins over the general one, so 0 ms returns at once, while an
// unset one falls back to reenumerateDelay, 300 ms by default.
ControlReply Velmora::Reboot (VelmoraMode into)
{
    const auto& f = options.faults;
    std::optional<std::chrono::milliseconds> back;
    if (into == VelmoraMode::Dfu)
    {
        engine.Restart();
        if (!f.staysAwayFromDfu)
            back = f.dfuReturnDelay.value_or (options.reenumerateDelay);
    }
    else
    {
        // The bootloader starts only an image it can verify; else the old firmware runs on.
        if (const ImageCheck image = CheckImage (engine.Received()); image.intact && !f.losesImage)
            firmwareVersion = image.version;
        if (!f.staysAwayFromApp)
            back = f.appReturnDelay.value_or (options.reenumerateDelay);
    }
    // Rebuild reads both mode and firmwareVersion, so it comes after them; otherwise the device
    // would return with its old interfaces or bcdDevice.
    mode = into;
    Rebuild();
    change = BusChange{back};
    return ControlReply::Ack();
}

void Velmora::PowerCycle()
{
    mode = VelmoraMode::Application;
    engine = DfuEngine (options.timing, options.faults.blocks, DfuInterfaceNumber());
    // Drops a change nobody has collected, so that a reboot from before the power cycle cannot
    // take the restarted device off the bus. The firmware version is left as it was.
    change.reset();
    unplugged = false;
    Rebuild();
}

void Velmora::ClearFaults()
{
    // Both are reset before the engine is built, as it is constructed from them. Serial, layout
    // and reenumerateDelay are not faults and keep their values.
    options.faults = {};
    options.timing = {};
    if (mode == VelmoraMode::Application)
        engine = DfuEngine (options.timing, options.faults.blocks, DfuInterfaceNumber());
}

} // namespace velmora::sim
