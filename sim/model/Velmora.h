#pragma once

// The Orvelle Velmora: an application-mode device with a DFU run-time
// interface, that reboots into a DFU-mode device on request and back into
// whatever firmware it was given.

#include "Device.h"
#include "DfuEngine.h"

#include <chrono>
#include <optional>
#include <string>

namespace velmora::sim
{

enum class VelmoraMode
{
    Application,
    Dfu
};

// Application-mode interface layouts, for hosts that must find the DFU
// interface among others.
enum class AppLayout
{
    Standard,           // HID 0, vendor 1, DFU run-time 2
    DfuOnlyInSecondAlt, // interface 0 offers DFU run-time in alternate setting 1 only
    TwoDfuInterfaces,   // DFU run-time class at positions 0 and 2
    DfuRenumbered,      // DFU run-time at position 1, bInterfaceNumber 3
    Unconfigured,       // no active configuration
    NoInterfaces,       // a configuration without interfaces
};

enum class DescriptorFault
{
    None,
    DeviceUnreadable,
    ConfigurationUnreadable
};

// Device-specific requests, sent class/interface like the DFU ones.
inline constexpr std::uint8_t kRequestResetIntoDfu = 0xf2;
inline constexpr std::uint8_t kRequestResetFromDfu = 0xf3;

inline constexpr std::uint16_t kFactoryFirmwareVersion = 0x0100;

struct VelmoraFaults final
{
    bool openDeniedInApp = false;
    bool openDeniedInDfu = false;
    int claimErrnoInApp = 0; // errno every interface claim answers in that mode
    int claimErrnoInDfu = 0;
    bool staysAwayFromDfu = false; // leaves for DFU mode and never comes back
    std::optional<std::chrono::milliseconds> dfuReturnDelay;
    bool staysAwayFromApp = false;
    std::optional<std::chrono::milliseconds> appReturnDelay;
    bool resetIntoDfuStalls = false;
    bool resetFromDfuStalls = false;
    bool ignoresResetIntoDfu = false; // acknowledges ResetIntoDfu and stays in application mode
    bool ignoresResetFromDfu = false; // acknowledges ResetFromDfu and stays in DFU mode
    bool losesImage = false;          // takes every block well, then restarts the firmware it had
    DescriptorFault descriptors = DescriptorFault::None;
    BlockFaults blocks;
    // DFU mode: a vendor-specific interface 0 first, the firmware-upgrade
    // interface after it as interface 1, and the DFU requests answered there.
    bool dfuInterfaceSecond = false;
    // As descriptors = ConfigurationUnreadable, in DFU mode only.
    bool dfuConfigurationUnreadable = false;
};

struct VelmoraOptions final
{
    std::string serial = "VLM-000123";
    VelmoraMode startMode = VelmoraMode::Application;
    std::uint16_t firmwareVersion = kFactoryFirmwareVersion;
    AppLayout layout = AppLayout::Standard;
    std::chrono::milliseconds reenumerateDelay{300};
    DfuTiming timing;
    VelmoraFaults faults;
};

class Velmora final : public Device
{
public:
    explicit Velmora (VelmoraOptions options);

    std::string Label() const override;
    const DeviceSpec& Spec() const override { return spec; }
    Bytes SysfsDescriptors() const override;
    OpenAnswer Open() const override;
    int ClaimFault() const override;
    ControlReply Control (const SetupPacket& setup, std::span<const std::uint8_t> out, Clock::time_point now) override;
    std::optional<BusChange> TakeBusChange() override;

    const std::string& Serial() const { return options.serial; }
    VelmoraMode Mode() const { return mode; }
    std::uint16_t FirmwareVersion() const { return firmwareVersion; }
    const Bytes& Received() const { return engine.Received(); }
    bool Unplugged() const { return unplugged; }

    // What a person does to a Velmora. A power cycle (pulled off the bus and
    // plugged in again) starts it afresh in application mode, running the
    // firmware it ran before, with a new DFU engine built from the faults and
    // timing it has then. Clearing its faults, a slow timing included, stands
    // for removing their causes: the other program that held its interface
    // closed, the permission given, the glitch gone. Cleared in application
    // mode, its DFU engine is built anew at once; in DFU mode the engine goes
    // on in the state the fault left it in until the next power cycle.
    void PowerCycle() override;
    void ClearFaults();
    // A flash that writes faster or slower from now on: the bwPollTimeout its
    // status replies ask for, in the DFU session under way and after it.
    void SetPollTimeout (std::uint32_t ms)
    {
        options.timing.pollTimeoutMs = ms;
        engine.SetPollTimeout (ms);
    }

private:
    ControlReply AppControl (const SetupPacket& setup);
    ControlReply DfuControl (const SetupPacket& setup, std::span<const std::uint8_t> out, Clock::time_point now);
    ControlReply Reboot (VelmoraMode into);
    bool SpoilsDescriptorRequest (const SetupPacket& setup) const;
    std::uint8_t DfuInterfaceNumber() const;
    DescriptorFault DescriptorFaultNow() const;
    void Rebuild();

    VelmoraOptions options;
    VelmoraMode mode;
    std::uint16_t firmwareVersion;
    DfuEngine engine;
    DeviceSpec spec;
    std::optional<BusChange> change;
    bool unplugged = false;
};

} // namespace velmora::sim
