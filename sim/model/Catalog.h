#pragma once

// The other devices a simulated bus can hold next to the Velmora: the rest of
// Orvelle's range, other vendors, and devices that are awkward to talk to.

#include "Device.h"
#include "Velmora.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::sim
{

// A device with fixed descriptors that answers standard requests only.
class StaticDevice final : public Device
{
public:
    StaticDevice (std::string label, DeviceSpec spec, OpenAnswer open = OpenAnswer::Opens);

    std::string Label() const override { return label; }
    const DeviceSpec& Spec() const override { return spec; }
    OpenAnswer Open() const override { return open; }
    ControlReply Control (const SetupPacket& setup, std::span<const std::uint8_t> out, Clock::time_point now) override;

private:
    std::string label;
    DeviceSpec spec;
    OpenAnswer open;
};

struct CatalogEntry final
{
    std::string_view kind;
    std::string_view description;
    std::unique_ptr<Device> (*make)();
};

const std::vector<CatalogEntry>& Catalog();

// The options the catalog makes a Velmora kind with ("velmora",
// "velmora-dfu", ...); nullopt for a kind that is no Velmora, or unknown.
std::optional<VelmoraOptions> CatalogVelmoraOptions (std::string_view kind);

// nullptr for an unknown kind.
std::unique_ptr<Device> MakeCatalogDevice (std::string_view kind);

// The kinds the "extra devices" preset adds: everything but more Velmoras and
// the long-string devices, which the bus has no ports left for.
std::vector<std::string_view> ExtraDeviceKinds();

} // namespace velmora::sim
