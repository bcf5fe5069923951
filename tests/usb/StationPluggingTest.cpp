#include "StationSupport.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>

using namespace station_test;

// Twenty units plugged in one after another on eight ports, each pulled out
// once it is updated: twenty updates, and libusb has nothing left open.
TEST (StationTest, TwentyUnitsPluggedInTurnLeaveNothingOpen)
{
    constexpr int kUnits = 20;
    constexpr unsigned kPorts = 8;
    SharedCoutCapture out;
    LibusbWarnings warnings;
    {
        Bus bus;
        bus.EnableFastSleep();
        std::vector<Velmora*> units;
        std::atomic<bool> plugging{true};
        std::thread person (
            [&]
            {
                for (int n = 0; n < kUnits; ++n)
                {
                    const auto port = 1 + static_cast<unsigned> (n) % kPorts;
                    if (n >= static_cast<int> (kPorts))
                    {
                        auto& before = *units[static_cast<size_t> (n) - kPorts];
                        // Its run has ended once it is back with the image and its updater let go of it.
                        const DevicePlace place{1, {static_cast<uint8_t> (port)}};
                        while (bus.FirmwareVersionOf (before) != kShippedVersion || PlaceLock::IsHeldElsewhere (place))
                            std::this_thread::sleep_for (std::chrono::milliseconds (20));
                        bus.Unplug (before);
                        // Long enough out for the next unit there to be a new plug-in.
                        std::this_thread::sleep_for (std::chrono::milliseconds (1300));
                    }
                    units.push_back (&bus.AddVelmora (WithSerial (n + 1), port));
                }
                plugging = false;
            });
        sigset_t none;
        sigemptyset (&none);
        EXPECT_EQ (RunStation ({.count = kUnits}, none), 0);
        person.join();
        EXPECT_FALSE (plugging);
        ASSERT_TRUE (bus.WaitUntilSettled (std::chrono::seconds (10)));
        ExpectOneGoodUpdateEach (bus, units);
    }
    EXPECT_EQ (Lines (out.Text()), static_cast<size_t> (kUnits)) << out.Text();
    EXPECT_EQ (LibusbWarnings::Text(), "");
}
