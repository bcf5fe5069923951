#pragma once

// velmora-sim's hands on the bus while COMMAND runs: the devices it adds, and
// the plugs and unplugs asked for by the clock (--plug-at, --unplug-at) and
// by the control channel, one at a time.

#include "Bus.h"
#include "Options.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace velmora::sim
{

class BusDriver final
{
public:
    // `main`: the main Velmora, on the bus or held back; nullptr when there is
    // none. `uniqueSerials`: refuse a Velmora whose serial the bus knows, as
    // per-unit records are named by serial.
    BusDriver (Bus& bus, Velmora* main, bool uniqueSerials);

    // Throw std::exception with a message for the user.
    Device& Add (const DeviceRequest& request);
    // The reply to a control line: "ok port=P devnum=D" for a plug, "ok
    // port=P" for an unplug.
    std::string Do (const BusAction& action);

private:
    std::string Plugged (const Device& device) const;

    std::mutex mutex;
    Bus& bus;
    Velmora* main;
    bool uniqueSerials;
};

// Carries out timed actions on a thread of its own, each at its time from
// Start(); Stop() drops those not yet due.
class Timeline final
{
public:
    Timeline (std::vector<TimedAction> actions, BusDriver& driver);
    ~Timeline();
    Timeline (const Timeline&) = delete;
    Timeline& operator= (const Timeline&) = delete;

    void Start();
    void Stop();

private:
    void Run (std::chrono::steady_clock::time_point start);

    std::vector<TimedAction> actions;
    BusDriver& driver;
    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    std::thread worker;
};

} // namespace velmora::sim
