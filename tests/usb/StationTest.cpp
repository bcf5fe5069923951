/*
 * Runs the station in-process on a simulated bus that already holds four Velmoras, then checks
 * each unit's recorded requests and the result lines printed to std::cout.
 */
#include "StationSupport.h"

#include <gtest/gtest.h>

using namespace station_test;

// Four units at start, four workers at once: their downloads under way
// together, a result line each, all updated.
TEST (StationTest, FourUnitsAtOnceEachGetTheirOwnUpdate)
{
    SharedCoutCapture out;
    LibusbWarnings warnings;
    {
        // The unit pointers come from this bus, so the checks that use them stay inside its scope.
        Bus bus;
        std::vector<Velmora*> units;
        for (int port = 1; port <= 4; ++port)
            units.push_back (&bus.AddVelmora (WithSerial (port), static_cast<unsigned> (port)));
        bus.EnableFastSleep();
        sigset_t none;
        sigemptyset (&none);
        EXPECT_EQ (RunStation ({.count = 4}, none), 0);
        ASSERT_TRUE (bus.WaitUntilSettled (std::chrono::seconds (10)));
        ExpectOneGoodUpdateEach (bus, units);
        ExpectDownloadsAtOnce (bus, units);
    }
    // Counts newlines, so an extra line fails here even when the four expected ones are found
    // below.
    EXPECT_EQ (Lines (out.Text()), 4u) << out.Text();
    // Port 3, for example, must give serial VLM-300003 at place 1-3.
    for (int port = 1; port <= 4; ++port)
        EXPECT_NE (
            out.Text().find (WithSerial (port).serial + "\t1-" + std::to_string (port) + "\tv01.00\tv01.02\tupdated\t"),
            std::string::npos)
            << out.Text();
    EXPECT_EQ (LibusbWarnings::Text(), "");
}
