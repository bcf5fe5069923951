#pragma once

// One firmware update on a simulated bus, in this process: a bus with one
// Velmora (or with none) and the fast `sleep`, libusb's default context
// brought up on it, and one UpdateThread logging to a log view. Everything
// the run leaves behind comes back as one outcome.

#include "Bus.h"
#include "LibusbWarnings.h"
#include "SharedCoutCapture.h"
#include "UpdateThread.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

// Class requests as the device's trace records them.
inline constexpr std::uint8_t kClassOut = 0x21; // host to device, class, interface
inline constexpr std::uint8_t kClassIn = 0xa1;  // device to host, class, interface
inline constexpr std::uint8_t kDfuDnload = 0x01;
inline constexpr std::uint8_t kDfuGetStatus = 0x03;
inline constexpr std::uint8_t kResetIntoDfu = 0xf2;
inline constexpr std::uint8_t kResetFromDfu = 0xf3;

inline constexpr std::uint16_t kFactoryVersion = 0x0100; // what a simulated Velmora runs at first
inline constexpr std::uint16_t kShippedVersion = 0x0102; // what the image the app carries reports

// The good update's last line.
inline const std::string kCompletedLine = "Device firmware update complete.\n";

// A good update on the fast `sleep` takes a second or two; a run still going
// after this is hung.
inline constexpr std::chrono::steady_clock::duration kUpdateWait = std::chrono::seconds (60);

struct UpdateOutcome final
{
    std::string out;   // standard output, the worker's constructor and destructor lines included
    std::string shown; // the log view; complete when the worker ended by itself
    bool endedByItself = false;
    UpdateEnding ending = UpdateEnding::NoVelmora; // as the worker tells it, once it has ended by itself
    // How its end was told to the owner: how often, whether on the message
    // thread, with which ending, and what the view showed then.
    int timesTold = 0;
    bool toldOnMessageThread = false;
    std::optional<UpdateEnding> toldEnding;
    std::string shownWhenTold;
    std::chrono::steady_clock::duration took{}; // from the worker's start until the test let go of it
    // The class requests the Velmora's trace holds: every one sent to it,
    // those that found it gone included.
    std::vector<velmora::sim::TraceRecord> requests;
    velmora::sim::Bytes received;
    velmora::sim::VelmoraMode mode = velmora::sim::VelmoraMode::Application;
    std::uint16_t version = 0;
    std::vector<std::string> sleeps;
    std::string libusbWarnings; // handles left open, devices still referenced

    bool LastRequestWas (std::uint8_t request) const
    {
        return !requests.empty() && requests.back().bRequest == request;
    }
};

// The worker while it runs, as a test sees it.
struct RunningUpdate final
{
    UpdateThread& worker;
    const SharedCoutCapture& out;
};
using WhileRunning = std::function<void (RunningUpdate&)>;

// One Velmora with these options on the bus, or no device at all.
using VelmoraOnBus = std::optional<velmora::sim::VelmoraOptions>;

// How the bus answers the worker's waits for the device to restart.
enum class RestartWaits
{
    Skipped,            // the fast `sleep`: over once the device is back
    HeldUntilDestroyed, // none is over before the worker's destructor has begun; then as Skipped
};

// The unit a press covers on a simulated bus: its place and the serial it
// carries. Where the bus has no Velmora, the place one would have, with the
// simulated Velmora's serial.
UpdateThread::Unit PressedUnit (const velmora::sim::Bus& bus, const velmora::sim::Velmora* velmora);

// Starts the update, then lets `whileRunning` play the person at the app
// until it returns. A worker that has ended by then has its last lines
// drained into the log view and its end told, where the message loop still
// runs; any other is left to its destruction, which waits for the end of the
// sequence.
UpdateOutcome RunUpdate (const VelmoraOnBus& velmora, const WhileRunning& whileRunning,
                         RestartWaits waits = RestartWaits::Skipped);

// Runs the update until the worker ends, for at most `waitAtMost`.
UpdateOutcome RunUpdate (const VelmoraOnBus& velmora, std::chrono::steady_clock::duration waitAtMost = kUpdateWait);

// Polls `condition` from this thread, without pumping messages.
bool WaitFor (const std::function<bool()>& condition, std::chrono::steady_clock::duration limit = kUpdateWait);

// A test on a simulated bus: libusb's accounting is collected from its start,
// and at its end libusb must report nothing left open and nothing still
// referenced.
template <typename Base = ::testing::Test> class OnSimulatedBus : public Base
{
protected:
    void TearDown() override { EXPECT_EQ (LibusbWarnings::Text(), "") << "libusb found handles or devices left open"; }

private:
    LibusbWarnings warnings;
};
