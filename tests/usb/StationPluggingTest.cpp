#include "StationSupport.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>

using namespace station_test;

namespace
{
using Clock = std::chrono::steady_clock;

// Twenty units plugged in one after another on eight ports: a person at the
// bench pulls each unit out once it is updated, and after a moment plugs the
// next one in there. Every unit that is done is pulled out at once, whichever
// port the next unit is due on, so that the moments out overlap.
class Bench final
{
public:
    static constexpr int kUnits = 20;
    static constexpr unsigned kPorts = 8;
    // Long enough out for the next unit there to be a new plug-in.
    static constexpr auto kOut = std::chrono::milliseconds (1300);
    static constexpr auto kLook = std::chrono::milliseconds (20);

    explicit Bench (Bus& b)
        : bus (b)
    {
    }

    void Work()
    {
        for (int n = 0; n < kUnits; ++n)
        {
            if (n >= static_cast<int> (kPorts))
            {
                const auto before = static_cast<size_t> (n) - kPorts;
                while (!pulledAt[before])
                {
                    PullOutThoseDone (n);
                    std::this_thread::sleep_for (kLook);
                }
                std::this_thread::sleep_until (*pulledAt[before] + kOut);
            }
            units.push_back (&bus.AddVelmora (WithSerial (n + 1), PortOf (n)));
            pulledAt.emplace_back();
        }
    }

    std::vector<Velmora*> units;

private:
    static unsigned PortOf (int n) { return 1 + static_cast<unsigned> (n) % kPorts; }

    // Its run has ended once it is back with the image and its updater let go of it.
    bool Done (size_t i) const
    {
        const DevicePlace place{1, {static_cast<uint8_t> (PortOf (static_cast<int> (i)))}};
        return bus.FirmwareVersionOf (*units[i]) == kShippedVersion &&
               PlaceLock::Probe (place).seen == PlaceLock::Seen::Free;
    }

    // Pulls out each unit on the bus that is done and has a unit to come after it.
    void PullOutThoseDone (int next)
    {
        for (int n = next; n < kUnits && n < next + static_cast<int> (kPorts); ++n)
        {
            const auto before = static_cast<size_t> (n) - kPorts;
            if (!pulledAt[before] && Done (before))
            {
                bus.Unplug (*units[before]);
                pulledAt[before] = Clock::now();
            }
        }
    }

    Bus& bus;
    std::vector<std::optional<Clock::time_point>> pulledAt; // by unit
};
} // namespace

// Twenty units plugged in turn on eight ports, each pulled out once it is
// updated: twenty updates, and libusb has nothing left open.
TEST (StationTest, TwentyUnitsPluggedInTurnLeaveNothingOpen)
{
    SharedCoutCapture out;
    LibusbWarnings warnings;
    {
        Bus bus;
        bus.EnableFastSleep();
        Bench bench (bus);
        std::atomic<bool> plugging{true};
        std::thread person (
            [&]
            {
                bench.Work();
                plugging = false;
            });
        sigset_t none;
        sigemptyset (&none);
        EXPECT_EQ (RunStation ({.count = Bench::kUnits}, none), 0);
        person.join();
        EXPECT_FALSE (plugging);
        ASSERT_TRUE (bus.WaitUntilSettled (std::chrono::seconds (10)));
        ExpectOneGoodUpdateEach (bus, bench.units);
    }
    EXPECT_EQ (Lines (out.Text()), static_cast<size_t> (Bench::kUnits)) << out.Text();
    EXPECT_EQ (LibusbWarnings::Text(), "");
}
