/*
 * Splits a moment into UTC calendar fields and milliseconds, then formats the two separately and
 * joins them, since strftime knows no milliseconds.
 */
#include "UtcTime.h"

#include <cstdio>
#include <ctime>

namespace
{
constexpr juce::int64 kMsPerSecond = 1000;

struct Broken final
{
    std::tm fields{};
    int milliseconds = 0;
};

Broken InUtc (juce::Time moment)
{
    const auto ms = moment.toMilliseconds();
    // Rounded down, so that a moment before 1970 keeps its milliseconds positive.
    auto seconds = ms / kMsPerSecond;
    auto rest = ms % kMsPerSecond;
    // Division truncates toward zero: -1 ms gives 0 s and -1 ms, which becomes -1 s and 999 ms,
    // the last millisecond of 1969.
    if (rest < 0)
    {
        --seconds;
        rest += kMsPerSecond;
    }
    Broken broken;
    const auto whole = static_cast<std::time_t> (seconds);
    ::gmtime_r (&whole, &broken.fields);
    broken.milliseconds = static_cast<int> (rest);
    return broken;
}

std::string Format (juce::Time moment, const char* fields, const char* milliseconds)
{
    const auto utc = InUtc (moment);
    char start[32];
    // A result of 0 means the text did not fit and the buffer's contents are unspecified, so the
    // string takes its length from here.
    const auto length = std::strftime (start, sizeof (start), fields, &utc.fields);
    char end[16];
    std::snprintf (end, sizeof (end), milliseconds, utc.milliseconds);
    return std::string (start, length) + end;
}
} // namespace

std::string Iso8601Utc (juce::Time moment) { return Format (moment, "%Y-%m-%dT%H:%M:%S", ".%03dZ"); }

std::string CompactUtc (juce::Time moment) { return Format (moment, "%Y%m%d-%H%M%S", "-%03dZ"); }
