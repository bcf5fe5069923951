#pragma once

// What the station's in-process tests share: Velmoras with serials of their
// own, and the check that each got one whole update and nothing meant for
// another.

#include "Station.h"

#include "PlaceLock.h"
#include "SimulatedUpdate.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace station_test
{
using velmora::sim::Bus;
using velmora::sim::Velmora;
using velmora::sim::VelmoraOptions;

using Request = std::tuple<uint8_t, uint8_t, uint16_t, uint16_t, uint16_t, int, std::vector<uint8_t>>;

// The class requests a unit was sent, with what they carried.
inline std::vector<Request> ClassRequests (const Bus& bus, const Velmora& unit)
{
    std::vector<Request> sent;
    constexpr uint8_t kTypeMask = 0x60, kClass = 0x20;
    for (const auto& r : bus.TraceOf (unit))
        if ((r.bmRequestType & kTypeMask) == kClass)
            sent.emplace_back (r.bmRequestType, r.bRequest, r.wValue, r.wIndex, r.wLength, r.result, r.outData);
    return sent;
}

inline velmora::sim::Bytes ShippedImage()
{
    std::ifstream in (VELMORA_FIRMWARE_IMAGE, std::ios::binary);
    return {std::istreambuf_iterator<char> (in), {}};
}

inline VelmoraOptions WithSerial (int number)
{
    VelmoraOptions options;
    options.serial = "VLM-" + std::to_string (300000 + number);
    return options;
}

inline size_t Lines (const std::string& text)
{
    return static_cast<size_t> (std::count (text.begin(), text.end(), '\n'));
}

// Every unit got one whole update of its own, the same requests as every
// other's, and nothing meant for another: a request that strayed would make
// one unit's trace longer than the rest, or carry another unit's blocks.
inline void ExpectOneGoodUpdateEach (const Bus& bus, const std::vector<Velmora*>& units)
{
    const auto image = ShippedImage();
    const auto first = ClassRequests (bus, *units.front());
    ASSERT_FALSE (first.empty());
    for (const auto* unit : units)
    {
        EXPECT_EQ (bus.FirmwareVersionOf (*unit), kShippedVersion) << unit->Serial();
        EXPECT_EQ (bus.ReceivedBy (*unit), image) << unit->Serial();
        EXPECT_TRUE (ClassRequests (bus, *unit) == first) << unit->Serial() << " was sent other requests";
    }
}

// From a unit's first DNLOAD to its last, as the bus's record timed them.
struct Download final
{
    std::chrono::steady_clock::time_point from, to;
};

inline std::optional<Download> DownloadOf (const Bus& bus, const Velmora& unit)
{
    constexpr uint8_t kClassOut = 0x21, kDnload = 0x01;
    std::optional<Download> span;
    for (const auto& r : bus.TraceOf (unit))
        if (r.bmRequestType == kClassOut && r.bRequest == kDnload)
        {
            if (!span)
                span = Download{r.at, r.at};
            span->to = r.at;
        }
    return span;
}

// The units were downloaded to at once: there was a moment when every one
// of their downloads was under way, the last to begin having begun before
// the first to end had ended. A station that updated one unit after another
// has each download over before the next begins.
inline void ExpectDownloadsAtOnce (const Bus& bus, const std::vector<Velmora*>& units)
{
    using std::chrono::duration;
    std::optional<Download> common;
    std::string spans;
    for (const auto* unit : units)
    {
        const auto download = DownloadOf (bus, *unit);
        ASSERT_TRUE (download) << unit->Serial() << " was sent no DNLOAD";
        const auto at = [] (auto moment)
        { return std::to_string (duration<double> (moment.time_since_epoch()).count()); };
        spans += "\n  " + unit->Serial() + ": " + at (download->from) + " s to " + at (download->to) + " s";
        common =
            common ? Download{std::max (common->from, download->from), std::min (common->to, download->to)} : *download;
    }
    EXPECT_LT (common->from, common->to) << "the downloads were not all under way at one moment:" << spans;
}
} // namespace station_test
