#pragma once

// Faults and timing of the Velmora, as named on a command line:
// NAME or NAME=VALUE.

#include "Velmora.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::sim
{

struct FaultHelp final
{
    std::string_view name;
    std::string_view value; // empty: takes none
    std::string_view effect;
};

const std::vector<FaultHelp>& FaultList();

// Applies one fault to the options; returns an error message when it is
// unknown or its value does not fit.
std::optional<std::string> ApplyFault (std::string_view fault, VelmoraOptions& options);

// The errno that makes the real libusb report a given claim error code, for
// a libusb code (-4, -5, -6, -99, ...), a positive errno or an errno name.
std::optional<int> ClaimErrnoFor (std::string_view value);

} // namespace velmora::sim
