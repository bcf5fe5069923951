#pragma once

// The record of every control transfer a device was asked to answer, kept so
// tests can check what a host really put on the wire.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace velmora::sim
{

struct TraceRecord final
{
    std::uint8_t bmRequestType = 0;
    std::uint8_t bRequest = 0;
    std::uint16_t wValue = 0;
    std::uint16_t wIndex = 0;
    std::uint16_t wLength = 0;
    // Bytes transferred in the data stage, or the negative errno the transfer
    // ended with (-EPIPE stall, -ENODEV gone, -ENOENT never answered, or the
    // errno the host's kernel refused the submission with).
    int result = 0;
    std::vector<std::uint8_t> outData; // data stage of host-to-device transfers
    // When the device was asked (CLOCK_MONOTONIC, the clock every process on
    // the machine shares): set as the record is appended.
    std::chrono::steady_clock::time_point at{};
};

// "bmRequestType bRequest wValue wIndex wLength result", hex then decimal.
std::string FormatTraceLine (const TraceRecord& record);

// "SECONDS " and the trace line: the moment the device was asked, in seconds
// of CLOCK_MONOTONIC to the microsecond.
std::string FormatTimedTraceLine (const TraceRecord& record);

// Shared between the thread answering transfers and whoever reads the record.
class Trace final
{
public:
    std::size_t Append (TraceRecord record);
    void SetResult (std::size_t index, int result);
    std::vector<TraceRecord> Snapshot() const;

private:
    mutable std::mutex mutex;
    std::vector<TraceRecord> records;
};

} // namespace velmora::sim
