/*
 * Builds the JSON values for a listed device and for a finished update as trees of juce::var, and
 * writes such a value out as text. DeviceJson and ResultJson share the small helpers below, so
 * places, versions and modes take the same form in both. An empty optional becomes a void var,
 * which is written as null.
 */
#include "JsonReport.h"

#include "FirmwareImageVersion.h"
#include "UtcTime.h"

#include <cmath>

namespace
{
constexpr int kHexDigits = 4;

juce::var Text (const std::optional<std::string>& text)
{
    // The bytes are decoded as UTF-8 explicitly, since juce::String's plain char constructor
    // expects ASCII.
    return text ? juce::var (juce::String::fromUTF8 (text->c_str())) : juce::var();
}

juce::var Version (const std::optional<uint16_t>& bcd)
{
    return bcd ? juce::var (juce::String (VersionText (*bcd))) : juce::var();
}

juce::var Place (const DevicePlace& place)
{
    // DynamicObject is reference-counted: the var made from the pointer on return owns it, so
    // nothing here deletes it.
    auto* object = new juce::DynamicObject();
    object->setProperty ("bus", static_cast<int> (place.bus));
    juce::Array<juce::var> ports;
    for (const auto port : place.ports)
        ports.add (static_cast<int> (port));
    object->setProperty ("ports", ports);
    object->setProperty ("path", juce::String (place.Path()));
    return object;
}

// Numbers, as the kernel gives them: a reader may look the names up itself.
juce::var Holder (const PlaceLock::Holder& holder)
{
    auto* object = new juce::DynamicObject();
    object->setProperty ("pid", static_cast<int> (holder.pid));
    // Widened to 64 bits because a uid is unsigned: 4294967294 would turn into -2 as an int.
    object->setProperty ("uid", static_cast<juce::int64> (holder.uid));
    return object;
}

const char* Mode (FoundDevice::Mode mode)
{
    switch (mode)
    {
        case FoundDevice::Mode::Application: return "application";
        case FoundDevice::Mode::Dfu: return "dfu";
        case FoundDevice::Mode::Unknown: break;
    }
    return "unknown";
}
} // namespace

juce::var DeviceJson (const OrvelleDevice& device)
{
    auto* object = new juce::DynamicObject();
    object->setProperty ("schema", kJsonSchema);
    // toHexString drops leading zeros, so an ID of 0x0a7d gives "a7d" and the padding restores
    // "0a7d".
    object->setProperty ("vendor_id",
                         juce::String::toHexString (device.descriptor.idVendor).paddedLeft ('0', kHexDigits));
    object->setProperty ("product_id",
                         juce::String::toHexString (device.descriptor.idProduct).paddedLeft ('0', kHexDigits));
    object->setProperty ("manufacturer", Text (device.manufacturer));
    object->setProperty ("product", Text (device.product));
    object->setProperty ("serial", Text (device.serial));
    object->setProperty ("version", Version (device.descriptor.bcdDevice));
    object->setProperty ("place", Place (device.place));
    object->setProperty ("mode", Mode (device.mode));
    object->setProperty ("can_open", device.Opened());
    // Null, as for anything else that cannot be told, when its lock could not be checked.
    object->setProperty ("busy", device.lockUnchecked.empty() ? juce::var (device.busy) : juce::var());
    // The key is left out unless the device is busy; null then means busy with an unknown holder.
    if (device.busy)
        object->setProperty ("holder", device.holder ? Holder (*device.holder) : juce::var());
    return object;
}

// Sets the same keys for each result, with or without a unit, so a reader can rely on their
// presence.
juce::var ResultJson (const UnitResult& result)
{
    auto* object = new juce::DynamicObject();
    object->setProperty ("schema", kJsonSchema);
    object->setProperty ("image_version", juce::String (VersionText (kFirmwareImageVersion)));
    object->setProperty ("started", juce::String (Iso8601Utc (result.started)));
    // The serial read at the end wins; failing that, the one known when the unit was chosen, and
    // with neither the field is null.
    const auto serial = result.serialAtEnd ? result.serialAtEnd : result.unit ? result.unit->serial : std::nullopt;
    object->setProperty ("serial", Text (serial));
    object->setProperty ("place", result.unit ? Place (result.unit->place) : juce::var());
    object->setProperty ("mode_before", result.unit ? juce::var (Mode (result.unit->mode)) : juce::var());
    object->setProperty ("version_before", Version (result.versionBefore));
    object->setProperty ("version_after", Version (result.versionAfter));
    object->setProperty ("ending", EndingStatus (result.ending).id);
    object->setProperty ("status", EndingStatus (result.ending).status);
    constexpr double kPerSecond = 1000; // to the millisecond
    // 12.34567 becomes 12345.67, rounds to 12346 and is written as 12.346.
    object->setProperty ("seconds", std::round (result.seconds * kPerSecond) / kPerSecond);
    return object;
}

// Line feeds inside strings are escaped, so the one added here is the only one and marks the end
// of the value.
std::string JsonLine (const juce::var& value) { return juce::JSON::toString (value, true).toStdString() + "\n"; }
