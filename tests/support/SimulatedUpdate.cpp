#include "SimulatedUpdate.h"

#include "DeviceIds.h"
#include "TestSupport.h"

#include <libusb.h>
#include <thread>

using velmora::sim::Bus;
using velmora::sim::Velmora;

namespace
{
constexpr auto kPollInterval = std::chrono::milliseconds (10);
// The worker has logged its last line when it ends; its delivery to the view
// is one message away.
constexpr int kDrainLimitMs = 5000;
// The worker's destructor says so before it waits for the sequence.
const std::string kDestructorLine = "UpdateThread destructor\n";

// Leaves the worker as the app's quit would find it at the same point: one
// that has ended has its lines shown and its end told, unless the test
// stopped the message loop.
void LetGo (UpdateThread& worker, const UpdateOutcome& outcome)
{
    if (!worker.isThreadRunning() && !juce::MessageManager::getInstance()->hasStopMessageBeenSent())
        PumpUntil ([&] { return !worker.isUpdatePending() && outcome.timesTold > 0; }, kDrainLimitMs);
}

// With the bus holding the test `sleep`, lets the sleeps go once the
// worker's destructor has begun, whose line this thread waits to see: the
// product has no hook for it, and its standard output is what a person sees.
// Declared before the worker, so that it outlives the worker's destruction.
class ReleaseSleepsOnDestruction final
{
public:
    ReleaseSleepsOnDestruction (Bus& bus, const SharedCoutCapture& out, RestartWaits waits)
    {
        if (waits != RestartWaits::HeldUntilDestroyed)
            return;
        bus.HoldSleeps();
        releaser = std::jthread (
            [&bus, &out] (std::stop_token stop)
            {
                while (!stop.stop_requested() && !out.Contains (kDestructorLine))
                    std::this_thread::sleep_for (kPollInterval);
                bus.ReleaseSleeps();
            });
    }

private:
    std::jthread releaser;
};

void ReadDevice (const Bus& bus, const Velmora& velmora, UpdateOutcome& outcome)
{
    for (auto& r : bus.TraceOf (velmora))
        if (r.bmRequestType == kClassOut || r.bmRequestType == kClassIn)
            outcome.requests.push_back (r);
    outcome.received = bus.ReceivedBy (velmora);
    outcome.mode = bus.ModeOf (velmora);
    outcome.version = bus.FirmwareVersionOf (velmora);
}
} // namespace

UpdateThread::Unit PressedUnit (const velmora::sim::Bus& bus, const velmora::sim::Velmora* velmora)
{
    // The simulated bus is bus 1, its ports 1 to 9; the lowest free is the first taken.
    constexpr uint8_t kSimulatedBus = 1;
    constexpr uint8_t kFirstPort = 1;
    const auto port = velmora != nullptr ? static_cast<uint8_t> (bus.PortOf (*velmora)) : kFirstPort;
    return {DevicePlace{kSimulatedBus, {port}},
            velmora != nullptr ? velmora->Serial() : velmora::sim::VelmoraOptions{}.serial};
}

bool WaitFor (const std::function<bool()>& condition, std::chrono::steady_clock::duration limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition())
    {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for (kPollInterval);
    }
    return true;
}

UpdateOutcome RunUpdate (const VelmoraOnBus& options, const WhileRunning& whileRunning, RestartWaits waits)
{
    UpdateOutcome outcome;
    SharedCoutCapture out;
    LibusbWarnings warnings;
    {
        // libusb learns the bus at libusb_init, and must be gone before it.
        Bus bus;
        auto* velmora = options ? &bus.AddVelmora (*options) : nullptr;
        bus.EnableFastSleep();
        EXPECT_EQ (libusb_init (nullptr), 0);
        juce::TextEditor log;
        log.setMultiLine (true, true); // as in the window: a single-line view drops line feeds
        {
            const ReleaseSleepsOnDestruction release (bus, out, waits);
            UpdateThread worker (kOrvelleVendorId, kVelmoraProductId, &log);
            worker.FollowUnits ({PressedUnit (bus, velmora)});
            const auto start = std::chrono::steady_clock::now();
            worker.StartUpdate (
                [&] (UpdateEnding ending)
                {
                    ++outcome.timesTold;
                    outcome.toldOnMessageThread = juce::MessageManager::getInstance()->isThisTheMessageThread();
                    outcome.toldEnding = ending;
                    outcome.shownWhenTold = log.getText().toStdString();
                });
            RunningUpdate running{worker, out};
            whileRunning (running);
            outcome.took = std::chrono::steady_clock::now() - start;
            outcome.endedByItself = !worker.isThreadRunning();
            outcome.ending = worker.Ending();
            LetGo (worker, outcome);
            outcome.shown = log.getText().toStdString();
        }
        libusb_exit (nullptr);
        if (velmora != nullptr)
            ReadDevice (bus, *velmora, outcome);
        outcome.sleeps = bus.SleepLog();
    }
    outcome.out = out.Text();
    outcome.libusbWarnings = LibusbWarnings::Text();
    return outcome;
}

UpdateOutcome RunUpdate (const VelmoraOnBus& velmora, std::chrono::steady_clock::duration waitAtMost)
{
    return RunUpdate (velmora,
                      [waitAtMost] (RunningUpdate& running)
                      {
                          const auto ended = [&] { return !running.worker.isThreadRunning(); };
                          EXPECT_TRUE (WaitFor (ended, waitAtMost))
                              << "the update reached no end within "
                              << std::chrono::duration_cast<std::chrono::seconds> (waitAtMost).count() << " s";
                      });
}
