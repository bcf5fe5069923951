#pragma once

#include "OrvelleDevices.h"
#include "UpdateEnding.h"

#include <juce_core/juce_core.h>

#include <optional>
#include <string>

// What --json writes, for programs to read: the field names and their forms
// are the interface, and `kJsonSchema` counts its versions. A change that
// would make an older reader misread a field gets a new schema number; a new
// field does not.
//
// How values are written:
// - vendor_id, product_id: four lower-case hex digits, "3a7d";
// - versions: "01.02", the two BCD bytes of bcdDevice; null when unknown;
// - place: {"bus": 1, "ports": [2, 3], "path": "1-2.3"}, path as sysfs
//   names it;
// - mode: "application", "dfu" or "unknown";
// - strings the device did not give: null;
// - ending: the id of UpdateEnding's table; status: its exit status;
// - started: when the run began, ISO 8601 in UTC with milliseconds.
inline constexpr int kJsonSchema = 1;

// One device, as --list --json gives each.
juce::var DeviceJson (const OrvelleDevice& device);

// How one unit's update ended, as --update --json and --station --json give
// it. `unit` is empty when no Velmora was chosen.
struct UnitResult final
{
    std::optional<OrvelleDevice> unit;
    std::optional<uint16_t> versionBefore;
    std::optional<uint16_t> versionAfter;
    std::optional<std::string> serialAtEnd; // as read once the unit was back, when it was
    UpdateEnding ending = UpdateEnding::NoVelmora;
    juce::Time started;
    double seconds = 0;
};
juce::var ResultJson (const UnitResult& result);

// The value on one line, with its line feed.
std::string JsonLine (const juce::var& value);
