// Which comings and goings the window's log tells: timelines of arrivals,
// departures and settle checks at one or two places, against what the log
// would be told at each step.
#include "PlaceChurn.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace
{
using Clock = PlaceChurn::Clock;

// Gives a device on bus 1 whose other details are fixed, so two devices built here with the
// default serial differ only in their port. That lets a timeline tell places apart by port alone.
OrvelleDevice DeviceAt (uint8_t port, const char* serial = "VLM-000123")
{
    OrvelleDevice device;
    device.place = {1, {port}};
    device.descriptor.idVendor = 0x3a7d;
    device.descriptor.idProduct = 0x0003;
    device.descriptor.bcdDevice = 0x0100;
    device.product = "Velmora";
    device.serial = serial;
    return device;
}

// One step of a timeline: "<ms><what>[<port>]", at `ms` after its start:
// 'A' a device arrived at the port (1 unless given), 'D' it left, 'S' the
// owner asks Settle, 'N' it asks NextSettle. "40A2": at 40 ms, an arrival at
// port 2.
struct Step final
{
    int ms;
    char what;
    uint8_t port = 1;
};

// Splits the timeline at whitespace and reads each word by position. For "40A2", stoi stops at the
// letter and leaves 2 in `at`, so ms is 40, what is 'A', and the port is read from index 3 as 2. A
// word without leading digits or without a letter throws and fails the test.
std::vector<Step> Steps (const std::string& timeline)
{
    std::vector<Step> steps;
    std::istringstream words (timeline);
    std::string word;
    while (words >> word)
    {
        Step step{};
        size_t at = 0;
        step.ms = std::stoi (word, &at);
        step.what = word.at (at);
        // The length check keeps stoi from an empty string, on which it would throw: "0D" has its
        // letter at index 1 and nothing after it, so the port is 1. The cast wraps above 255, so
        // ports must fit in a byte.
        step.port = at + 1 < word.size() ? static_cast<uint8_t> (std::stoi (word.substr (at + 1))) : 1;
        steps.push_back (step);
    }
    return steps;
}

// What each step tells: "u" the usual line, "F" the flapping line, "-"
// nothing; for 'S' "S<port>:<came>/<went><+ present, 0 empty>" for each
// place settled, followed by "~<seconds>" when the quiet it kept was not the
// usual 10 s, "." for none; for 'N' "@<ms>" or "none".
std::string Transcript (const std::string& timeline)
{
    const auto steps = Steps (timeline);
    // A new object for each call, so no timeline inherits changes or flapping places from the one
    // before.
    PlaceChurn churn;
    // The clock is read once and every step is an offset from it. No step sleeps, so a timeline of
    // 110 s runs at once and limits such as 10279 against 10280 ms are hit exactly.
    const auto start = Clock::now();
    const auto at = [&] (int ms) { return start + std::chrono::milliseconds (ms); };
    std::string said;
    for (const auto& step : steps)
    {
        if (!said.empty())
            said += ' ';
        switch (step.what)
        {
            case 'A':
            case 'D':
            {
                const auto say = churn.Take (DeviceAt (step.port), step.what == 'A', at (step.ms));
                said += say == PlaceChurn::Say::Usual ? "u" : say == PlaceChurn::Say::Flapping ? "F" : "-";
                break;
            }
            case 'S':
            {
                // Settling hands a place over once: in the second timeline the 'S' at 10280
                // reports it, and the 'N' and 'S' at 10300 find nothing left.
                const auto settled = churn.Settle (at (step.ms));
                if (settled.empty())
                    said += '.';
                for (const auto& s : settled)
                    said += "S" + std::to_string (s.device.place.ports.at (0)) + ":" + std::to_string (s.came) + "/" +
                            std::to_string (s.went) + (s.present ? "+" : "0") +
                            (s.quietFor == PlaceChurn::kQuietFor
                                 ? ""
                                 : "~" + std::to_string (
                                             std::chrono::duration_cast<std::chrono::seconds> (s.quietFor).count()));
                break;
            }
            case 'N':
            {
                const auto next = churn.NextSettle();
                // NextSettle gives a point in time or nothing, so `start` is taken off to get the
                // timeline's own milliseconds.
                said += next ? "@" + std::to_string (
                                         std::chrono::duration_cast<std::chrono::milliseconds> (*next - start).count())
                             : std::string ("none");
                break;
            }
            // This failure does not stop the loop. The unknown step adds no text of its own, and
            // the steps after it still run.
            default: ADD_FAILURE() << "no such step: " << step.what;
        }
    }
    return said;
}

struct Timeline final
{
    const char* name;
    const char* steps;
    const char* expected;
};

// A place is named at its sixth change within 10 s, or within 60 s by the slower rule. In the
// second timeline that is 200A; 240D and 280A are then only counted, giving 1/1, and the count
// falls due at 280 + 10000 = 10280 ms. The change that gets the "F" is not in the count, hence 0/0
// when nothing follows it.
TEST (PlaceChurn, TellsEachChangeUntilAPlaceFlapsThenOnlyItsCountOnceQuiet)
{
    // In the expected text the last character of a settled place is its state, not part of the
    // number: "S1:1/10" means came once, went once, now empty. Rows in pairs pin both sides of a
    // limit, such as a sixth change at 60000 ms (named) and at 60001 ms (told as usual). A place
    // stops flapping only when Settle is asked: 15200A comes exactly 10 s after 5200D, with no 'S'
    // at that moment, and is still "-".
    const std::vector<Timeline> timelines = {
        {"two comings and goings within 10 s: each told", "0D 100A 200D 300A 400N 20000S", "u u u u none ."},
        {"the third within 10 s: named once, then nothing until quiet for 10 s",
         "0D 40A 80D 120A 160D 200A 240D 280A 300N 10279S 10280S 10300N 10300S",
         "u u u u u F - - @10280 . S1:1/1+ none ."},
        {"from an empty place: ends empty", "0A 40D 80A 120D 160A 200D 240A 280D 10280S", "u u u u u F - - S1:1/10"},
        {"named and quiet at once: no count", "0D 40A 80D 120A 160D 200A 10200S", "u u u u u F S1:0/0+"},
        {"six changes 10 s apart at the ends: still within 10 s", "0D 2000A 4000D 6000A 8000D 10000A", "u u u u u F"},
        {"six changes just over 10 s apart at the ends: named by the slower rule",
         "0D 2000A 4000D 6000A 8000D 10001A 12001D", "u u u u u F -"},
        {"changes every 5 s keep a flapping place quiet: the count waits for 10 s without one",
         "0D 40A 80D 120A 160D 200A 5200D 10199S 10200S 15200A 20200S 25200D 30200N 35199S 35200S",
         "u u u u u F - . . - . - @35200 . S1:1/20"},
        {"two places, two comings and goings each: each told", "0D 10D2 20A 30A2 40D 50D2 60A 70A2", "u u u u u u u u"},
        {"one place flaps, the other is told as ever", "0D 10A 20D 30A 40D 50A 60D2 70D 80A2 10070S",
         "u u u u u F u - u S1:0/10"},
        {"two places flapping settle each at its own time",
         "0D 10D2 20A 30A2 40D 50D2 60A 70A2 80D 90D2 100A 110A2 3000D2 3100N 10100S 10200N 13000S 13000N",
         "u u u u u u u u u u F F - @10100 S1:0/0+ @13000 S2:0/10 none"},
        {"a reboot every 12 s, 10 s quiet between: named at its third arrival, then quiet for as long as it loops, "
         "counted 60 s after its last change",
         "0D 2000A 12000D 14000A 24000D 26000A 36000D 38000A 48000D 50000A 60000N 60000S 98000S 109999S 110000S",
         "u u u u u F - - - - @110000 . . . S1:2/2+~60"},
        {"a slow churner that stops empty settles a minute on",
         "0D 2000A 12000D 14000A 24000D 26000A 36000D 95999S 96000S", "u u u u u F - . S1:0/10~60"},
        {"six changes 60 s apart at the ends: still within 60 s", "0D 12000A 24000D 36000A 48000D 60000A",
         "u u u u u F"},
        {"six changes just over 60 s apart at the ends: each told", "0D 12000A 24000D 36000A 48000D 60001A 72001D",
         "u u u u u u u"},
        {"named by the quicker rule, it settles after 10 s even when its slower churn goes on",
         "0D 40A 80D 120A 160D 200A 10200S 12000D 14000A 24000D 26000A 36000D 38000A",
         "u u u u u F S1:0/0+ u u u u u F"},
        {"once settled, a place must flap three times afresh to be named again",
         "0D 40A 80D 120A 160D 200A 10200S 10300D 10400A 10500D 10600A 10700D 10800A 10900D",
         "u u u u u F S1:0/0+ u u u u u F -"},
    };
    for (const auto& [name, steps, expected] : timelines)
    {
        SCOPED_TRACE (name);
        // Compares whole transcripts, so a wrong answer at one step shows up beside the right ones
        // around it.
        EXPECT_EQ (Transcript (steps), expected);
    }
}

TEST (PlaceChurn, LinesNameTheDeviceAsTheListingDoesAndCountWhatCameAndWent)
{
    const auto device = DeviceAt (2);
    const auto flapping = PlaceChurn::FlappingLine (device);
    // The tail comes from the device's own Line(), so this test holds the two texts together
    // without fixing the listing's wording.
    EXPECT_EQ (flapping, "Keeps connecting and disconnecting at bus 1 port 2 (the cable or the hub may be at fault): " +
                             device.Line());

    struct Count final
    {
        int came, went;
        const char* expected;
        // The default lets rows leave out the quiet time; only the last row sets it, to show that
        // the seconds in the sentence follow this value.
        PlaceChurn::Clock::duration quietFor = PlaceChurn::kQuietFor;
    };
    // The rows cover each wording: no change at all drops the counts, 1 reads "once", and larger
    // numbers read "N times". Rows with unequal counts, such as 1/2 and 612/611, would fail if
    // came and went were swapped.
    const std::vector<Count> counts = {
        {0, 0, "Since then the device at bus 1 port 2 has stayed as it is for 10 s now.\n"},
        {1, 1, "Since then the device at bus 1 port 2 came once and went once; it has stayed as it is for 10 s now.\n"},
        {1, 2,
         "Since then the device at bus 1 port 2 came once and went 2 times; it has stayed as it is for 10 s now.\n"},
        {612, 611,
         "Since then the device at bus 1 port 2 came 612 times and went 611 times; it has stayed as it is for 10 s "
         "now.\n"},
        {3, 3,
         "Since then the device at bus 1 port 2 came 3 times and went 3 times; it has stayed as it is for 60 s "
         "now.\n",
         PlaceChurn::kSlowQuietFor},
    };
    for (const auto& [came, went, expected, quietFor] : counts)
    {
        SCOPED_TRACE (std::to_string (came) + "/" + std::to_string (went));
        // The values are matched by position, and `came` and `went` share a type, so swapping them
        // would still compile. Presence is true in every row here; the empty state is covered by
        // the timelines above.
        EXPECT_EQ (PlaceChurn::SettledLine ({device, true, came, went, quietFor}), expected);
    }
}
} // namespace
