/*
 * Keeps transfer records in the order they were appended and prints them as text. Append returns
 * an index that stays valid, because records are only ever added, and SetResult uses it to replace
 * a result later. One mutex guards the list, and Snapshot copies it so that readers work without
 * the lock.
 */
#include "Trace.h"

#include <cstdio>

namespace velmora::sim
{

std::string FormatTraceLine (const TraceRecord& r)
{
    char line[64];
    std::snprintf (line, sizeof line, "%02x %02x %u %u %u %d", r.bmRequestType, r.bRequest, unsigned{r.wValue},
                   unsigned{r.wIndex}, unsigned{r.wLength}, r.result);
    return line;
}

std::string FormatTimedTraceLine (const TraceRecord& r)
{
    const auto us = std::chrono::duration_cast<std::chrono::microseconds> (r.at.time_since_epoch()).count();
    constexpr long long kUsPerSecond = 1000 * 1000;
    char stamp[32];
    // The fraction is padded to six digits, so 12000345 microseconds print as 12.000345.
    std::snprintf (stamp, sizeof stamp, "%lld.%06lld ", us / kUsPerSecond, us % kUsPerSecond);
    return stamp + FormatTraceLine (r);
}

std::size_t Trace::Append (TraceRecord record)
{
    record.at = std::chrono::steady_clock::now();
    std::lock_guard lock (mutex);
    records.push_back (std::move (record));
    return records.size() - 1;
}

void Trace::SetResult (std::size_t index, int result)
{
    std::lock_guard lock (mutex);
    // An index past the end is ignored.
    if (index < records.size())
        records[index].result = result;
}

std::vector<TraceRecord> Trace::Snapshot() const
{
    std::lock_guard lock (mutex);
    return records;
}

} // namespace velmora::sim
