// Moments written for people and programs to read back, --json's `started`
// and the support log's names and stamps, are UTC with the Z, whatever time
// zone the process runs in.
#include "UtcTime.h"
#include "JsonReport.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

namespace
{
const struct
{
    juce::int64 ms; // since 1970 began, in UTC
    const char* iso;
    const char* compact;
} kMoments[] = {
    // Winter in Paris (+01:00), and summer (+02:00) an hour and a half
    // before its midnight in UTC: the date itself differs there.
    {1798435346191, "2026-12-28T05:22:26.191Z", "20261228-052226-191Z"},
    {1782948600007, "2026-07-01T23:30:00.007Z", "20260701-233000-007Z"},
    {-500, "1969-12-31T23:59:59.500Z", "19691231-235959-500Z"},
};
} // namespace

TEST (UtcTimeTest, MomentsAreWrittenInUtcWhateverTheTimeZone)
{
    for (const char* zone : {"Europe/Paris", "America/St_Johns", "UTC"})
    {
        const TimeZone tz (zone);
        for (const auto& m : kMoments)
        {
            const juce::Time moment (m.ms);
            EXPECT_EQ (Iso8601Utc (moment), m.iso) << zone;
            EXPECT_EQ (CompactUtc (moment), m.compact) << zone;
        }
    }
}

TEST (UtcTimeTest, JsonStartedIsUtcWithAZUnderParisTime)
{
    const TimeZone paris ("Europe/Paris");
    UnitResult result;
    result.started = juce::Time (kMoments[0].ms);
    // The zone is in force: local time, as JUCE writes it, is not UTC here.
    ASSERT_TRUE (result.started.toISO8601 (true).endsWith ("+01:00")) << result.started.toISO8601 (true);
    EXPECT_EQ (ResultJson (result)["started"].toString(), kMoments[0].iso);
}
