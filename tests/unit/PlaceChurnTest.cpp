// Which comings and goings the window's log tells: timelines of arrivals,
// departures and settle checks at one or two places, against what the log
// would be told at each step.
#include "PlaceChurn.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
using Clock = PlaceChurn::Clock;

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

// One step of a timeline, at `ms` after its start: 'A' a device arrived at
// `port`, 'D' it left, 'S' the owner asks Settle, 'N' it asks NextSettle.
struct Step final
{
    int ms;
    char what;
    uint8_t port = 1;
};

// What each step tells: "u" the usual line, "F" the flapping line, "-"
// nothing; for 'S' "S<port>:<came>/<went><+ present, 0 empty>" for each
// place settled, "." for none; for 'N' "@<ms>" or "none".
std::string Transcript (const std::vector<Step>& steps)
{
    PlaceChurn churn;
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
                const auto settled = churn.Settle (at (step.ms));
                if (settled.empty())
                    said += '.';
                for (const auto& s : settled)
                    said += "S" + std::to_string (s.device.place.ports.at (0)) + ":" + std::to_string (s.came) + "/" +
                            std::to_string (s.went) + (s.present ? "+" : "0");
                break;
            }
            case 'N':
            {
                const auto next = churn.NextSettle();
                said += next ? "@" + std::to_string (
                                         std::chrono::duration_cast<std::chrono::milliseconds> (*next - start).count())
                             : std::string ("none");
                break;
            }
            default: ADD_FAILURE() << "no such step: " << step.what;
        }
    }
    return said;
}

struct Timeline final
{
    const char* name;
    std::vector<Step> steps;
    const char* expected;
};

TEST (PlaceChurn, TellsEachChangeUntilAPlaceFlapsThenOnlyItsCountOnceQuiet)
{
    const std::vector<Timeline> timelines = {
        {"two comings and goings within 10 s: each told",
         {{0, 'D'}, {100, 'A'}, {200, 'D'}, {300, 'A'}, {400, 'N'}, {20000, 'S'}},
         "u u u u none ."},
        {"the third within 10 s: named once, then nothing until quiet for 10 s",
         {{0, 'D'},
          {40, 'A'},
          {80, 'D'},
          {120, 'A'},
          {160, 'D'},
          {200, 'A'},
          {240, 'D'},
          {280, 'A'},
          {300, 'N'},
          {10279, 'S'},
          {10280, 'S'},
          {10300, 'N'},
          {10300, 'S'}},
         "u u u u u F - - @10280 . S1:1/1+ none ."},
        {"from an empty place: ends empty",
         {{0, 'A'}, {40, 'D'}, {80, 'A'}, {120, 'D'}, {160, 'A'}, {200, 'D'}, {240, 'A'}, {280, 'D'}, {10280, 'S'}},
         "u u u u u F - - S1:1/10"},
        {"named and quiet at once: no count",
         {{0, 'D'}, {40, 'A'}, {80, 'D'}, {120, 'A'}, {160, 'D'}, {200, 'A'}, {10200, 'S'}},
         "u u u u u F S1:0/0+"},
        {"six changes 10 s apart at the ends: still within 10 s",
         {{0, 'D'}, {2000, 'A'}, {4000, 'D'}, {6000, 'A'}, {8000, 'D'}, {10000, 'A'}},
         "u u u u u F"},
        {"six changes just over 10 s apart at the ends: each told",
         {{0, 'D'}, {2000, 'A'}, {4000, 'D'}, {6000, 'A'}, {8000, 'D'}, {10001, 'A'}, {12001, 'D'}},
         "u u u u u u u"},
        {"changes every 5 s keep a flapping place quiet: the count waits for 10 s without one",
         {{0, 'D'},
          {40, 'A'},
          {80, 'D'},
          {120, 'A'},
          {160, 'D'},
          {200, 'A'},
          {5200, 'D'},
          {10199, 'S'},
          {10200, 'S'},
          {15200, 'A'},
          {20200, 'S'},
          {25200, 'D'},
          {30200, 'N'},
          {35199, 'S'},
          {35200, 'S'}},
         "u u u u u F - . . - . - @35200 . S1:1/20"},
        {"two places, two comings and goings each: each told",
         {{0, 'D', 1},
          {10, 'D', 2},
          {20, 'A', 1},
          {30, 'A', 2},
          {40, 'D', 1},
          {50, 'D', 2},
          {60, 'A', 1},
          {70, 'A', 2}},
         "u u u u u u u u"},
        {"one place flaps, the other is told as ever",
         {{0, 'D', 1},
          {10, 'A', 1},
          {20, 'D', 1},
          {30, 'A', 1},
          {40, 'D', 1},
          {50, 'A', 1},
          {60, 'D', 2},
          {70, 'D', 1},
          {80, 'A', 2},
          {10070, 'S'}},
         "u u u u u F u - u S1:0/10"},
        {"two places flapping settle each at its own time",
         {{0, 'D', 1},
          {10, 'D', 2},
          {20, 'A', 1},
          {30, 'A', 2},
          {40, 'D', 1},
          {50, 'D', 2},
          {60, 'A', 1},
          {70, 'A', 2},
          {80, 'D', 1},
          {90, 'D', 2},
          {100, 'A', 1},
          {110, 'A', 2},
          {3000, 'D', 2},
          {3100, 'N'},
          {10100, 'S'},
          {10200, 'N'},
          {13000, 'S'},
          {13000, 'N'}},
         "u u u u u u u u u u F F - @10100 S1:0/0+ @13000 S2:0/10 none"},
        {"once settled, a place must flap three times afresh to be named again",
         {{0, 'D'},
          {40, 'A'},
          {80, 'D'},
          {120, 'A'},
          {160, 'D'},
          {200, 'A'},
          {10200, 'S'},
          {10300, 'D'},
          {10400, 'A'},
          {10500, 'D'},
          {10600, 'A'},
          {10700, 'D'},
          {10800, 'A'},
          {10900, 'D'}},
         "u u u u u F S1:0/0+ u u u u u F -"},
    };
    for (const auto& [name, steps, expected] : timelines)
    {
        SCOPED_TRACE (name);
        EXPECT_EQ (Transcript (steps), expected);
    }
}

TEST (PlaceChurn, LinesNameTheDeviceAsTheListingDoesAndCountWhatCameAndWent)
{
    const auto device = DeviceAt (2);
    const auto flapping = PlaceChurn::FlappingLine (device);
    EXPECT_EQ (flapping, "Keeps connecting and disconnecting at bus 1 port 2 (the cable or the hub may be at fault): " +
                             device.Line());

    struct Count final
    {
        int came, went;
        const char* expected;
    };
    const std::vector<Count> counts = {
        {0, 0, "Since then the device at bus 1 port 2 has stayed as it is for 10 s now.\n"},
        {1, 1, "Since then the device at bus 1 port 2 came once and went once; it has stayed as it is for 10 s now.\n"},
        {1, 2,
         "Since then the device at bus 1 port 2 came once and went 2 times; it has stayed as it is for 10 s now.\n"},
        {612, 611,
         "Since then the device at bus 1 port 2 came 612 times and went 611 times; it has stayed as it is for 10 s "
         "now.\n"},
    };
    for (const auto& [came, went, expected] : counts)
    {
        SCOPED_TRACE (std::to_string (came) + "/" + std::to_string (went));
        EXPECT_EQ (PlaceChurn::SettledLine ({device, true, came, went}), expected);
    }
}
} // namespace
