#include "RecoveryCase.h"

#include "Bus.h"
#include "DeviceIds.h"
#include "LibusbWarnings.h"
#include "SharedCoutCapture.h"
#include "SimulatedUpdate.h"
#include "UpdateThread.h"

#include <fstream>
#include <iomanip>
#include <iterator>
#include <libusb.h>
#include <sstream>
#include <sys/resource.h>

using velmora::sim::Bus;
using velmora::sim::Bytes;
using velmora::sim::Velmora;
using velmora::sim::VelmoraMode;
using velmora::sim::VelmoraOptions;
using Clock = std::chrono::steady_clock;

namespace
{
// DfuDownload.h derives the update's worst case, 182 s; the test `sleep`
// returns as soon as the bus has settled, so its 22 s of fixed waits are not
// run.
constexpr auto kWorstCase = std::chrono::seconds (182 - 22);
// A device sent back to application mode as the update ended is back
// within its re-enumeration time (300 ms) by the time the person has read
// the log; one that is late is waited for this long where its row says so.
constexpr auto kGlance = std::chrono::seconds (1);
constexpr auto kBackWait = std::chrono::seconds (30);

const Bytes& ShippedImage()
{
    static const Bytes image = []
    {
        std::ifstream in (VELMORA_FIRMWARE_IMAGE, std::ios::binary);
        return Bytes{std::istreambuf_iterator<char> (in), {}};
    }();
    return image;
}

std::chrono::milliseconds CpuTime()
{
    rusage usage{};
    getrusage (RUSAGE_SELF, &usage);
    const auto total = [] (const timeval& t)
    { return std::chrono::seconds (t.tv_sec) + std::chrono::microseconds (t.tv_usec); };
    return std::chrono::duration_cast<std::chrono::milliseconds> (total (usage.ru_utime) + total (usage.ru_stime));
}

template <typename Duration> long long Seconds (Duration d)
{
    return std::chrono::duration_cast<std::chrono::seconds> (d).count();
}

// One press of Update Velmora: libusb up on the bus as the app has it, a
// fresh worker, the update until it ends or reports success.
struct Press final
{
    std::string out;
    bool completed = false;
    bool endedByItself = false;
    Clock::duration took{};
    std::string libusbWarnings;
};

Press PressUpdate (const Bus& bus, const Velmora& velmora, Clock::duration waitAtMost)
{
    Press press;
    const auto warningsBefore = LibusbWarnings::Text().size();
    SharedCoutCapture out;
    if (libusb_init (nullptr) != 0)
    {
        press.out = "libusb_init failed\n";
        return press;
    }
    {
        juce::TextEditor log;
        UpdateThread worker (kOrvelleVendorId, kVelmoraProductId, &log);
        worker.FollowUnits ({PressedUnit (bus, &velmora)});
        const auto start = Clock::now();
        worker.StartUpdate();
        WaitFor ([&] { return !worker.isThreadRunning(); }, waitAtMost);
        press.took = Clock::now() - start;
        press.endedByItself = !worker.isThreadRunning();
        press.completed = out.Contains (kCompletedLine);
    }
    // A device the update sent off to re-enumerate is let back first:
    // umockdev aborts the process when its uevent finds libusb's monitor
    // socket closing under it.
    bus.WaitUntilSettled (kGlance);
    libusb_exit (nullptr);
    press.out = out.Text();
    press.libusbWarnings = LibusbWarnings::Text().substr (warningsBefore);
    return press;
}

std::string DeviceState (const Bus& bus, const Velmora& velmora)
{
    std::ostringstream text;
    text << (bus.Present (velmora) ? "on the bus"
             : bus.Settled()       ? "off the bus"
                                   : "off the bus, due back")
         << ", " << (bus.ModeOf (velmora) == VelmoraMode::Dfu ? "DFU" : "application") << " mode, firmware 0x"
         << std::hex << std::setw (4) << std::setfill ('0') << bus.FirmwareVersionOf (velmora);
    return text.str();
}

// What the person does once the update has failed; returns it in words.
std::string ActAsThePerson (const FaultKind& kind, Bus& bus, Velmora& velmora)
{
    std::string done = "clears the fault's cause";
    bus.ClearFaults (velmora);
    const bool waits = kind.remedy == Remedy::WaitUntilBack;
    const bool back = bus.WaitUntilSettled (waits ? kBackWait : kGlance);
    if (waits)
        done += back ? ", waits until it is back" : ", waits in vain for it to come back";
    if (kind.remedy == Remedy::Replug || !bus.Present (velmora))
    {
        bus.Replug (velmora);
        done += ", plugs it in again";
    }
    return done + ", presses again";
}

void Check (bool held, const std::string& what, std::string& failures)
{
    if (!held)
        failures += what + "\n";
}

std::string FirstPressFailures (const FaultKind& kind, const Press& press)
{
    std::string failures;
    if (kind.firstPress == FirstPress::Fails)
    {
        Check (!press.completed, "the update that met the fault reported success", failures);
        Check (press.endedByItself,
               "the update that met the fault was still running after " + std::to_string (Seconds (press.took)) + " s",
               failures);
        Check (press.took <= kWorstCase,
               "the update that met the fault took " + std::to_string (Seconds (press.took)) +
                   " s, beyond its worst case of " + std::to_string (Seconds (kWorstCase)) + " s",
               failures);
    }
    else
    {
        Check (press.completed, "the update that met the fault did not complete", failures);
    }
    Check (press.libusbWarnings.empty(), "after the update that met the fault libusb found: " + press.libusbWarnings,
           failures);
    return failures;
}

std::string RepairFailures (const Press& press, const Bus& bus, const Velmora& velmora)
{
    std::string failures;
    Check (press.completed, "the second update did not report \"Device firmware update complete.\"", failures);
    Check (bus.Present (velmora) && bus.ModeOf (velmora) == VelmoraMode::Application,
           "the Velmora is not on the bus in application mode after the second update", failures);
    Check (bus.FirmwareVersionOf (velmora) == kShippedVersion, "the Velmora does not run the image's version",
           failures);
    Check (bus.ReceivedBy (velmora) == ShippedImage(), "the Velmora did not receive the image byte for byte", failures);
    return failures;
}

Verdict Judge (const FaultKind& kind, const std::string& firstFailures, const std::string& repairFailures,
               std::string& failures)
{
    failures = firstFailures;
    if (kind.unrecoverable.empty())
        failures += repairFailures;
    else if (repairFailures.empty())
        failures += "the second update repaired the Velmora although its row says: " + kind.unrecoverable + "\n";
    if (!failures.empty())
        return Verdict::Failed;
    return kind.unrecoverable.empty() ? Verdict::Held : Verdict::UnrecoverableAsExpected;
}
} // namespace

CaseResult RunCase (const SweepCase& sweepCase)
{
    CaseResult result;
    const auto start = Clock::now();
    const auto cpuAtStart = CpuTime();
    const FaultKind& kind = *sweepCase.kind;
    {
        // libusb learns the bus at libusb_init, and is gone again before the
        // bus goes.
        Bus bus;
        VelmoraOptions options;
        sweepCase.apply (options);
        auto& velmora = bus.AddVelmora (options);
        bus.EnableFastSleep();

        const Press first = PressUpdate (bus, velmora, kWorstCase);
        std::string firstFailures = FirstPressFailures (kind, first);
        result.log = "-- the update that meets the fault\n" + first.out +
                     "-- the Velmora then: " + DeviceState (bus, velmora) + "\n";
        result.log += "-- the person " + ActAsThePerson (kind, bus, velmora) + "\n";

        const Press second = PressUpdate (bus, velmora, kUpdateWait);
        result.log += second.out + "-- the Velmora then: " + DeviceState (bus, velmora) + "\n";
        Check (second.libusbWarnings.empty(), "after the second update libusb found: " + second.libusbWarnings,
               firstFailures);
        result.verdict = Judge (kind, firstFailures, RepairFailures (second, bus, velmora), result.failures);
    }
    result.wall = std::chrono::duration_cast<std::chrono::milliseconds> (Clock::now() - start);
    result.cpu = CpuTime() - cpuAtStart;
    return result;
}
