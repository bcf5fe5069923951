/*
 * Makes the devices that can sit on the bus beside the main Velmora, each looked up by its kind
 * name. Two tables, both built on first use, drive this: one gives the options of the Velmora
 * kinds, the other pairs every kind with a description and a function that makes a new device on
 * each call. A Velmora kind goes through both, its catalog entry fetching its options from the
 * first table, so its name must be spelled alike in the two. The remaining kinds become
 * fixed-descriptor devices, whose specs start from one plain baseline that small helpers then
 * alter.
 */
#include "Catalog.h"

#include "../../src/DeviceIds.h"
#include "Dfu.h"

#include <algorithm>

namespace velmora::sim
{

namespace
{

// 0x0003 is missing from this run because it is the Velmora's own product ID, which the foreign
// keypad reports too. Each ID is repeated as text in its catalog description, so the two have to
// change together.
constexpr std::uint16_t kDockProductId = 0x0001;
constexpr std::uint16_t kChargerProductId = 0x0002;
constexpr std::uint16_t kNamelessProductId = 0x0004;
constexpr std::uint16_t kStallingProductId = 0x0005;
constexpr std::uint16_t kBlankProductId = 0x0006;
constexpr std::uint16_t kHubProductId = 0x0007;
constexpr std::uint16_t kLongNamesProductId = 0x0008;
constexpr std::uint16_t kOverlongNamesProductId = 0x0009;
constexpr std::uint16_t kUnansweredProductId = 0x000a;
// Each of its reads lasts the host's whole timeout: a start that reads it
// waits seconds, so it is only ever added by name.
constexpr std::string_view kUnansweredStrings = "unanswered-strings";
// The most characters a string descriptor carries: its one-byte bLength
// covers a two-byte header and two bytes a character.
constexpr std::size_t kLongestString = (0xfe - 2) / 2;
// More than any string descriptor, and than the 256 bytes a host reads one into.
constexpr std::size_t kOverlongString = 300;
// Not Orvelle, but sharing the Velmora's product ID and carrying a DFU
// run-time interface: only the vendor ID tells them apart.
constexpr std::uint16_t kTessaroVendorId = 0x6a11;

// Numbering starts at 1 because index 0 is taken: in a device descriptor it means "no string", and
// in a string request it asks for the language list.
constexpr std::uint8_t kStrManufacturer = 1;
constexpr std::uint8_t kStrProduct = 2;
constexpr std::uint8_t kStrSerial = 3;
// These two are only advertised, in the keypad's functional descriptor. The keypad acts on
// neither, since it stalls DFU's class requests.
constexpr std::uint16_t kDetachTimeoutMs = 1000;
constexpr std::uint16_t kTransferSize = 64;

// Baseline for the fixed devices: three strings and one vendor-specific interface, number 0, with
// a single alternate setting, no endpoints and no host driver. What is not set here keeps
// DeviceSpec's defaults, so strings are answered normally and the device is configured, with
// configuration value 1. `bcd` is binary-coded decimal: 0x0210 reads as v2.10.
DeviceSpec Named (std::uint16_t vid, std::uint16_t pid, std::uint16_t bcd, std::string maker, std::string product,
                  std::string serial)
{
    DeviceSpec spec;
    spec.vendorId = vid;
    spec.productId = pid;
    spec.bcdDevice = bcd;
    spec.iManufacturer = kStrManufacturer;
    spec.iProduct = kStrProduct;
    spec.iSerialNumber = kStrSerial;
    spec.strings = {{kStrManufacturer, maker}, {kStrProduct, product}, {kStrSerial, serial}};
    spec.configuration.interfaces = {{0, {{kClassVendorSpecific, 0, 0, 0, {}, {}}}, ""}};
    return spec;
}

DeviceSpec Orvelle (std::uint16_t pid, std::uint16_t bcd, std::string product, std::string serial)
{
    return Named (kOrvelleVendorId, pid, bcd, "Orvelle", std::move (product), std::move (serial));
}

DeviceSpec Tessaro()
{
    DeviceSpec spec = Named (kTessaroVendorId, kVelmoraProductId, 0x0100, "Tessaro", "Tessaro Keypad", "TK-9");
    // Replaces the baseline's vendor-specific interface instead of adding to it, so the DFU
    // run-time setting is the only one the keypad has.
    spec.configuration.interfaces = {
        {0,
         {{kClassApplicationSpecific,
           dfu::kSubClass,
           dfu::kProtocolRunTime,
           0,
           dfu::FunctionalDescriptor (dfu::kCanDownload | dfu::kWillDetach, kDetachTimeoutMs, kTransferSize),
           {}}},
         ""}};
    return spec;
}

// Changes how string reads are answered and leaves the strings themselves in the spec, so a name
// given to a stalling or empty kind never reaches a host through its string descriptors.
DeviceSpec WithStrings (DeviceSpec spec, StringAnswer answer)
{
    spec.stringAnswer = answer;
    return spec;
}

DeviceSpec Nameless()
{
    DeviceSpec spec = Orvelle (kNamelessProductId, 0x0001, "", "");
    // Zero indices tell a host that there is nothing to ask for. The map is cleared as well, so a
    // host that asks for index 1 regardless gets a stall and not an empty string.
    spec.iManufacturer = spec.iProduct = spec.iSerialNumber = 0;
    spec.strings.clear();
    return spec;
}

// `stem`, then the digits 0-9 over and over, to `length` characters: every
// position of a long string tells where a cut fell.
std::string Spelled (std::string stem, std::size_t length)
{
    // The digit follows the position in the whole string, not the distance from the stem: "VLS-"
    // fills positions 0 to 3, so its digits begin with 4, and at 126 characters the last one,
    // position 125, is 5.
    for (std::size_t i = stem.size(); i < length; ++i)
        stem.push_back (static_cast<char> ('0' + i % 10));
    // Matters only for a stem longer than `length`: the loop adds nothing then, and this cuts the
    // stem down.
    stem.resize (length);
    return stem;
}

VelmoraOptions Variant (std::string serial, AppLayout layout, VelmoraMode mode = VelmoraMode::Application)
{
    VelmoraOptions options;
    options.serial = std::move (serial);
    options.layout = layout;
    options.startMode = mode;
    return options;
}

struct VelmoraKind final
{
    std::string_view kind;
    VelmoraOptions (*options)();
};

// The Velmoras of the catalog, by the options they are made with.
const std::vector<VelmoraKind>& VelmoraKinds()
{
    using enum AppLayout;
    // No two kinds share a serial. Per-unit records are named by serial, so kinds with the same
    // one could not be told apart there.
    static const std::vector<VelmoraKind> kinds{
        {"velmora", [] { return Variant ("VLM-000124", Standard); }},
        {"velmora-dfu", [] { return Variant ("VLM-000125", Standard, VelmoraMode::Dfu); }},
        {"velmora-alt-dfu", [] { return Variant ("VLM-000201", DfuOnlyInSecondAlt); }},
        {"velmora-two-dfu", [] { return Variant ("VLM-000202", TwoDfuInterfaces); }},
        {"velmora-renumbered", [] { return Variant ("VLM-000203", DfuRenumbered); }},
        {"velmora-unconfigured", [] { return Variant ("VLM-000204", Unconfigured); }},
        {"velmora-no-interfaces", [] { return Variant ("VLM-000205", NoInterfaces); }},
    };
    return kinds;
}

std::unique_ptr<Device> MakeVelmora (std::string_view kind)
{
    // `kind` must be in VelmoraKinds(): the optional is dereferenced unchecked, which is undefined
    // behaviour when it is empty. A new Velmora entry in Catalog() therefore needs its row there
    // too.
    return std::make_unique<Velmora> (*CatalogVelmoraOptions (kind));
}

std::unique_ptr<Device> Fixed (std::string label, DeviceSpec spec, OpenAnswer open = OpenAnswer::Opens)
{
    return std::make_unique<StaticDevice> (std::move (label), std::move (spec), open);
}

} // namespace

StaticDevice::StaticDevice (std::string label_, DeviceSpec spec_, OpenAnswer open_)
    : label (std::move (label_))
    , spec (std::move (spec_))
    , open (open_)
{
}

ControlReply StaticDevice::Control (const SetupPacket& setup, std::span<const std::uint8_t>, Clock::time_point)
{
    // The data stage and the time play no part, so the same setup packet gets the same reply
    // however often it is sent.
    return StandardControl (setup);
}

const std::vector<CatalogEntry>& Catalog()
{
    using enum AppLayout;
    // `make` runs only when a device is asked for, so listing the kinds and descriptions builds
    // none.
    static const std::vector<CatalogEntry> entries{
        {"dock", "Orvelle 3a7d:0001 \"Velmora Dock\", v2.10",
         [] { return Fixed ("Velmora Dock", Orvelle (kDockProductId, 0x0210, "Velmora Dock", "VDK-000045")); }},
        {"charger", "Orvelle 3a7d:0002 \"Velmora Charger\", v1.05",
         []
         { return Fixed ("Velmora Charger", Orvelle (kChargerProductId, 0x0105, "Velmora Charger", "VCH-000311")); }},
        {"foreign", "Tessaro 6a11:0003 \"Tessaro Keypad\": another vendor, same product ID, DFU run-time",
         [] { return Fixed ("Tessaro Keypad", Tessaro()); }},
        {"no-strings", "Orvelle 3a7d:0004 with string index 0 for maker, product and serial",
         [] { return Fixed ("nameless Orvelle device", Nameless()); }},
        {"stalling-strings", "Orvelle 3a7d:0005 whose string reads all stall",
         []
         {
             // The language list at index 0 stalls as well, so a host cannot even learn which
             // language to ask in.
             return Fixed (
                 "Orvelle device with stalling strings",
                 WithStrings (Orvelle (kStallingProductId, 0x0100, "Velmora Remote", "VRM-1"), StringAnswer::Stall));
         }},
        {kUnansweredStrings, "Orvelle 3a7d:000a whose string reads are never answered: each times out",
         []
         {
             return Fixed ("Orvelle device with unanswered strings",
                           WithStrings (Orvelle (kUnansweredProductId, 0x0100, "Velmora Beacon", "VBC-1"),
                                        StringAnswer::NoAnswer));
         }},
        {"empty-strings", "Orvelle 3a7d:0006 whose strings are all empty",
         []
         {
             // Index 0 still returns the language list; the three strings come back as a bare
             // two-byte header.
             return Fixed (
                 "Orvelle device with empty strings",
                 WithStrings (Orvelle (kBlankProductId, 0x0100, "Velmora Stand", "VST-1"), StringAnswer::Empty));
         }},
        {"unopenable", "Orvelle 3a7d:0007 \"Velmora Hub\" that cannot be opened (libusb_open: IO error)",
         []
         {
             // Only opening fails. The descriptors sysfs shows stay intact, so a host can still
             // list the device and read its IDs.
             return Fixed ("Velmora Hub", Orvelle (kHubProductId, 0x0300, "Velmora Hub", "VHB-000002"),
                           OpenAnswer::NotADeviceNode);
         }},
        {"velmora", "a second Velmora, serial VLM-000124, in application mode", [] { return MakeVelmora ("velmora"); }},
        {"velmora-dfu", "a second Velmora, serial VLM-000125, in DFU mode", [] { return MakeVelmora ("velmora-dfu"); }},
        {"velmora-alt-dfu", "Velmora whose DFU run-time setting is only alternate setting 1 of interface 0",
         [] { return MakeVelmora ("velmora-alt-dfu"); }},
        {"velmora-two-dfu", "Velmora with DFU run-time interfaces at positions 0 and 2",
         [] { return MakeVelmora ("velmora-two-dfu"); }},
        {"velmora-renumbered", "Velmora whose DFU run-time interface is at position 1 with bInterfaceNumber 3",
         [] { return MakeVelmora ("velmora-renumbered"); }},
        {"velmora-unconfigured", "Velmora with no active configuration",
         [] { return MakeVelmora ("velmora-unconfigured"); }},
        {"velmora-no-interfaces", "Velmora whose configuration has no interfaces",
         [] { return MakeVelmora ("velmora-no-interfaces"); }},
        {"long-strings", "Orvelle 3a7d:0008 whose three strings are each as long as a descriptor carries",
         []
         {
             // 126 characters each, which with the header makes 2 + 126 * 2 = 254 bytes.
             return Fixed ("Orvelle device with long strings",
                           Named (kOrvelleVendorId, kLongNamesProductId, 0x0100, Spelled ("Orvelle ", kLongestString),
                                  Spelled ("Velmora Stand ", kLongestString), Spelled ("VLS-", kLongestString)));
         }},
        {"overlong-strings",
         "Orvelle 3a7d:0009 whose string descriptors all claim 126 characters: a 300-character product "
         "carries more, the short maker and serial less",
         []
         {
             // All three claim 254 bytes. The product really has 2 + 300 * 2 = 602, while
             // "Orvelle" has 16 and "VOL-1" has 12.
             return Fixed ("Orvelle device with overlong strings",
                           WithStrings (Orvelle (kOverlongNamesProductId, 0x0100,
                                                 Spelled ("Velmora Overlong ", kOverlongString), "VOL-1"),
                                        StringAnswer::ClaimsLongest));
         }},
    };
    return entries;
}

std::optional<VelmoraOptions> CatalogVelmoraOptions (std::string_view kind)
{
    const auto& kinds = VelmoraKinds();
    const auto it = std::find_if (kinds.begin(), kinds.end(), [&] (const auto& k) { return k.kind == kind; });
    if (it == kinds.end())
        return std::nullopt;
    // Built anew on each call, so a caller can apply a unit's own changes without touching the
    // catalog.
    return it->options();
}

std::unique_ptr<Device> MakeCatalogDevice (std::string_view kind)
{
    const auto& entries = Catalog();
    // A Velmora made here has its kind's options unchanged; one with changes has to start from
    // CatalogVelmoraOptions instead.
    const auto it = std::find_if (entries.begin(), entries.end(), [&] (const auto& e) { return e.kind == kind; });
    return it == entries.end() ? nullptr : it->make();
}

std::vector<std::string_view> ExtraDeviceKinds()
{
    std::vector<std::string_view> kinds;
    // Selection goes by name, and the suffix test catches both "long-strings" and
    // "overlong-strings". Seven kinds remain, in catalog order, from "dock" to "unopenable". A new
    // kind joins the preset, and takes up a port, unless its name matches one of these tests.
    for (const auto& entry : Catalog())
        if (!entry.kind.starts_with ("velmora") && !entry.kind.ends_with ("long-strings") &&
            entry.kind != kUnansweredStrings)
            kinds.push_back (entry.kind);
    return kinds;
}

} // namespace velmora::sim
