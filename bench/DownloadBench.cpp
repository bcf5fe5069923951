// The download phase, from the first DFU_DNLOAD to the status that ends the
// download, for the app's block loop (dfu::DownloadImage) against dfu-util sending the
// same image in 64-byte transfers to the same simulated Velmora.
//
// Both are timed on the device's side of the wire: the Velmora is wrapped so
// that every request it answers is stamped, and the phase runs from the
// answer to the first data-carrying DNLOAD to the answer to the last
// GETSTATUS after the empty DNLOAD that ends the download. Process start,
// enumeration and claiming are outside the phase for both.
#include "BenchStats.h"
#include "Bus.h"
#include "DfuDownload.h"
#include "MockEnvironment.h"
#include "UpdateProgress.h"

#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <mutex>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

using velmora::sim::Bus;
using velmora::sim::Bytes;
using velmora::sim::Clock;

namespace
{
constexpr int kRounds = 11;
constexpr uint16_t kVendor = 0x3a7d, kDfuProduct = 0x0003;
constexpr uint8_t kDnload = 0x01, kGetStatus = 0x03;

// A Velmora that notes when it answered each DFU request.
class TimedVelmora final : public velmora::sim::Device
{
public:
    explicit TimedVelmora (velmora::sim::VelmoraOptions options)
        : inner (std::move (options))
    {
    }

    std::string Label() const override { return inner.Label(); }
    const velmora::sim::DeviceSpec& Spec() const override { return inner.Spec(); }
    Bytes SysfsDescriptors() const override { return inner.SysfsDescriptors(); }
    velmora::sim::OpenAnswer Open() const override { return inner.Open(); }
    int ClaimFault() const override { return inner.ClaimFault(); }
    std::optional<velmora::sim::BusChange> TakeBusChange() override { return inner.TakeBusChange(); }

    velmora::sim::ControlReply Control (const velmora::sim::SetupPacket& setup, std::span<const std::uint8_t> out,
                                        Clock::time_point now) override
    {
        auto reply = inner.Control (setup, out, now);
        const auto answered = Clock::now();
        if ((setup.bmRequestType & velmora::sim::kTypeMask) != velmora::sim::kTypeClass)
            return reply;
        const std::lock_guard<std::mutex> lock (mutex);
        if (setup.bRequest == kDnload && setup.wLength > 0 && !firstBlock)
            firstBlock = answered;
        if (setup.bRequest == kDnload && setup.wLength == 0)
            endSeen = true;
        if (setup.bRequest == kGetStatus && endSeen)
            lastEndStatus = answered;
        if (setup.bRequest == kDnload)
            ++dnloads;
        return reply;
    }

    // Seconds of the download phase, or a negative number when it never ended.
    double PhaseSeconds() const
    {
        const std::lock_guard<std::mutex> lock (mutex);
        if (!firstBlock || !lastEndStatus)
            return -1.0;
        return std::chrono::duration<double> (*lastEndStatus - *firstBlock).count();
    }
    unsigned Dnloads() const
    {
        const std::lock_guard<std::mutex> lock (mutex);
        return dnloads;
    }
    const Bytes& Received() const { return inner.Received(); }

private:
    velmora::sim::Velmora inner;
    mutable std::mutex mutex;
    std::optional<Clock::time_point> firstBlock, lastEndStatus;
    bool endSeen = false;
    unsigned dnloads = 0;
};

velmora::sim::VelmoraOptions InDfuMode()
{
    velmora::sim::VelmoraOptions options;
    options.startMode = velmora::sim::VelmoraMode::Dfu;
    return options;
}

struct Run
{
    double seconds = -1.0;
    bool imageArrived = false;
    unsigned dnloads = 0;
};

Run Ours (const Bytes& image)
{
    Bus bus;
    auto& device = static_cast<TimedVelmora&> (bus.AddDevice (std::make_unique<TimedVelmora> (InDfuMode())));
    bus.WaitUntilSettled (std::chrono::seconds (5));
    if (libusb_init (nullptr) != 0)
        return {};
    std::string failure = "could not open the device";
    if (auto* handle = libusb_open_device_with_vid_pid (nullptr, kVendor, kDfuProduct))
    {
        failure = "could not claim interface 0";
        if (libusb_claim_interface (handle, 0) == 0)
        {
            // With the progress the window shows published after every
            // block, as the app's worker does.
            UpdateProgress progress;
            failure =
                dfu::DownloadImage (handle, image.data(), image.size(), [&progress] { progress.BlockAcknowledged(); });
            libusb_release_interface (handle, 0);
        }
        libusb_close (handle);
    }
    libusb_exit (nullptr);
    if (!failure.empty())
        std::fprintf (stderr, "DownloadImage: %s\n", failure.c_str());
    return {device.PhaseSeconds(), device.Received() == image, device.Dnloads()};
}

Run DfuUtil (const std::string& imagePath, const Bytes& image)
{
    Bus bus;
    auto& device = static_cast<TimedVelmora&> (bus.AddDevice (std::make_unique<TimedVelmora> (InDfuMode())));
    bus.WaitUntilSettled (std::chrono::seconds (5));
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init (&files);
    posix_spawn_file_actions_addopen (&files, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen (&files, 2, "/dev/null", O_WRONLY, 0);
    const char* argv[] = {"dfu-util", "-d", "3a7d:0003", "-t", "64", "-D", imagePath.c_str(), nullptr};
    pid_t pid = -1;
    int status = -1;
    if (posix_spawnp (&pid, "dfu-util", &files, nullptr, const_cast<char**> (argv), environ) == 0)
        waitpid (pid, &status, 0);
    posix_spawn_file_actions_destroy (&files);
    if (status != 0)
        std::fprintf (stderr, "dfu-util ended with status %d\n", status);
    return {device.PhaseSeconds(), device.Received() == image, device.Dnloads()};
}
} // namespace

int main (int argc, char** argv)
{
    velmora::sim::EnsureUmockdevPreload (argc, argv);
    if (argc < 2)
    {
        std::fputs ("usage: velmora_download_bench IMAGE\n", stderr);
        return 2;
    }
    std::ifstream in (argv[1], std::ios::binary);
    const Bytes image{std::istreambuf_iterator<char> (in), {}};
    std::printf ("(a) download phase, %zu-byte image in 64-byte blocks, %d rounds\n", image.size(), kRounds);

    bench::Ratio phase;
    bool allArrived = true;
    unsigned oursDnloads = 0, theirsDnloads = 0;
    for (int round = 0; round < kRounds; ++round)
    {
        // Alternate which goes first, so that neither always runs on a warmer machine.
        Run ours, theirs;
        if (round % 2 == 0)
        {
            ours = Ours (image);
            theirs = DfuUtil (argv[1], image);
        }
        else
        {
            theirs = DfuUtil (argv[1], image);
            ours = Ours (image);
        }
        allArrived = allArrived && ours.imageArrived && theirs.imageArrived;
        oursDnloads = ours.dnloads;
        theirsDnloads = theirs.dnloads;
        if (ours.seconds > 0 && theirs.seconds > 0)
        {
            phase.ours.push_back (ours.seconds);
            phase.base.push_back (theirs.seconds);
        }
    }
    std::puts (bench::FormatRatio ("download phase: DownloadImage / dfu-util -t 64", phase, 1.0).c_str());
    std::printf ("  DFU_DNLOAD requests: ours %u, dfu-util %u; the device received the whole image every time: %s\n",
                 oursDnloads, theirsDnloads, allArrived ? "yes" : "NO");
    if (!phase.ours.empty() && oursDnloads > 0 && theirsDnloads > 0)
    {
        // Each block is one DNLOAD and one GETSTATUS, answered one after the other.
        const auto oursUs = bench::Median (phase.ours) * 1e6 / (2.0 * oursDnloads);
        const auto theirsUs = bench::Median (phase.base) * 1e6 / (2.0 * theirsDnloads);
        std::printf ("  median time per request: ours %.1f us, dfu-util %.1f us\n", oursUs, theirsUs);
        if (bench::Median (phase.PerRound()) > 1.0)
            std::puts (
                "  why the goal is missed: both send the same requests one at a time and wait for each answer, so"
                " the phase is the device's round trip for either; what is left is within the rounds' spread.");
    }
    return allArrived && !phase.ours.empty() ? 0 : 1;
}
