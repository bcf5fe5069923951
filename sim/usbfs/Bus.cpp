#include "Bus.h"

#include "SleepServer.h"
#include "UsbfsNode.h"

#include <umockdev.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

namespace velmora::sim
{

namespace
{

constexpr unsigned kBusNumber = 1;
constexpr unsigned kFirstDevnum = 2; // 1 is the root hub's on a real bus
constexpr unsigned kLowestPort = 1;
constexpr unsigned kHighestPort = 9; // one digit keeps sysfs names in port order
constexpr const char* kHighSpeed = "480";

std::string Printf (const char* format, unsigned value)
{
    char text[64];
    std::snprintf (text, sizeof text, format, value);
    return text;
}

using Task = std::function<void()>;

gboolean RunTask (gpointer task)
{
    (*static_cast<Task*> (task))();
    return G_SOURCE_REMOVE;
}

void DeleteTask (gpointer task) { delete static_cast<Task*> (task); }

} // namespace

class Bus::Impl final
{
public:
    struct Slot final
    {
        std::unique_ptr<Device> device;
        unsigned port = 0;
        std::string sysPath;          // empty while off the bus
        UsbfsNode* current = nullptr; // the node of its present appearance
    };

    struct Return final
    {
        Slot* slot;
        Clock::time_point due;
        GSource* timer;
    };

    Impl();
    ~Impl();

    Device& Add (std::unique_ptr<Device> device, unsigned port);
    void Plug (Slot& slot);
    void Unplug (Slot& slot, std::optional<std::chrono::milliseconds> returnAfter);
    void ScheduleReturn (Slot& slot, Clock::time_point due);
    void OnChange (Slot& slot, UsbfsNode& node, BusChange change);
    void OnSleep (const std::vector<std::string>& args);
    void FastForward (std::chrono::milliseconds horizon);
    bool SettledLocked() const { return leaving == 0 && returns.empty(); }
    const Slot& SlotOf (const Device& device) const;
    void Replug (Slot& slot, Velmora& velmora);
    void CancelReturn (Slot& slot);

    void RunOnLoop (Task task);
    void Post (Task task);

    UMockdevTestbed* testbed = nullptr;
    std::string root;
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    std::thread loopThread;

    mutable std::mutex lock; // the device models, their nodes, and what is pending
    mutable std::condition_variable changed;
    std::vector<std::unique_ptr<Slot>> slots;
    std::vector<std::unique_ptr<UsbfsNode>> nodes;
    std::vector<Return> returns;
    unsigned leaving = 0;
    std::chrono::milliseconds skipped{0}; // simulated time that test sleeps skipped
    unsigned nextDevnum = kFirstDevnum;
    bool stopping = false;

    std::unique_ptr<SleepServer> sleepServer;
    std::vector<std::string> sleepLog;
    std::optional<std::string> savedPath;
    std::optional<std::string> savedRuntimeDir; // set when there was one
};

namespace
{
constexpr const char* kRuntimeDirVariable = "XDG_RUNTIME_DIR";
constexpr mode_t kRuntimeDirMode = 0700;
} // namespace

Bus::Impl::Impl()
{
    testbed = umockdev_testbed_new();
    gchar* dir = umockdev_testbed_get_root_dir (testbed);
    root = dir;
    g_free (dir);
    // Places ("bus 1 port 1") are the same on every simulated bus, and what
    // the app keeps per place (its update locks) goes in the runtime folder:
    // each bus is a machine of its own, with a runtime folder of its own, so
    // that buses in parallel runs never see each other's locks. The testbed
    // goes with it.
    if (const char* runtime = std::getenv (kRuntimeDirVariable))
        savedRuntimeDir = runtime;
    const auto runtimeDir = root + "/runtime";
    if (::mkdir (runtimeDir.c_str(), kRuntimeDirMode) == 0)
        setenv (kRuntimeDirVariable, runtimeDir.c_str(), 1);
    context = g_main_context_new();
    loop = g_main_loop_new (context, FALSE);
    std::promise<void> running;
    loopThread = std::thread (
        [this, &running]
        {
            g_main_context_push_thread_default (context);
            Post ([&running] { running.set_value(); });
            g_main_loop_run (loop);
            g_main_context_pop_thread_default (context);
        });
    running.get_future().wait();
}

Bus::Impl::~Impl()
{
    {
        std::lock_guard guard (lock);
        stopping = true;
    }
    changed.notify_all();
    sleepServer.reset();
    RunOnLoop (
        [this]
        {
            for (auto& r : returns)
                g_source_destroy (r.timer), g_source_unref (r.timer);
            returns.clear();
            for (auto& slot : slots)
                if (!slot->sysPath.empty())
                    umockdev_testbed_remove_device (testbed, slot->sysPath.c_str());
            for (auto& node : nodes)
                node->Detach (testbed);
            g_main_loop_quit (loop);
        });
    loopThread.join();
    nodes.clear();
    g_main_loop_unref (loop);
    g_main_context_unref (context);
    g_object_unref (testbed); // removes the testbed directory
    if (savedPath)
        setenv ("PATH", savedPath->c_str(), 1);
    if (savedPath)
        unsetenv (kSleepSocketVariable);
    if (savedRuntimeDir)
        setenv (kRuntimeDirVariable, savedRuntimeDir->c_str(), 1);
    else
        unsetenv (kRuntimeDirVariable);
}

void Bus::Impl::RunOnLoop (Task task)
{
    if (std::this_thread::get_id() == loopThread.get_id())
        return task();
    std::promise<void> done;
    Post (
        [&]
        {
            task();
            done.set_value();
        });
    done.get_future().wait();
}

void Bus::Impl::Post (Task task)
{
    g_main_context_invoke_full (context, G_PRIORITY_DEFAULT, RunTask, new Task (std::move (task)), DeleteTask);
}

Device& Bus::Impl::Add (std::unique_ptr<Device> device, unsigned port)
{
    std::unique_lock guard (lock);
    auto taken = [&] (unsigned p)
    { return std::any_of (slots.begin(), slots.end(), [p] (const auto& s) { return s->port == p; }); };
    if (port == 0)
        for (port = kLowestPort; port <= kHighestPort && taken (port); ++port)
        {
        }
    if (port < kLowestPort || port > kHighestPort || taken (port))
        throw std::invalid_argument ("no free port " + std::to_string (port) + " on the simulated bus");
    auto slot = std::make_unique<Slot>();
    slot->device = std::move (device);
    slot->port = port;
    Slot& added = *slot;
    slots.push_back (std::move (slot));
    guard.unlock();
    RunOnLoop ([this, &added] { Plug (added); });
    return *added.device;
}

void Bus::Impl::Plug (Slot& slot)
{
    std::unique_lock guard (lock);
    const unsigned devnum = nextDevnum++;
    const Device& device = *slot.device;
    const DeviceSpec& spec = device.Spec();
    Bytes descriptors = device.SysfsDescriptors();
    const std::string devNode = Printf ("/dev/bus/usb/001/%03u", devnum);
    const std::string name = Printf ("1-%u", slot.port);
    const std::string configValue = spec.configured ? Printf ("%u\n", spec.configuration.value) : "";
    const std::string attrs[] = {"busnum",
                                 Printf ("%u\n", kBusNumber),
                                 "devnum",
                                 Printf ("%u\n", devnum),
                                 "speed",
                                 std::string (kHighSpeed) + "\n",
                                 "idVendor",
                                 Printf ("%04x\n", spec.vendorId),
                                 "idProduct",
                                 Printf ("%04x\n", spec.productId),
                                 "bcdDevice",
                                 Printf ("%04x\n", spec.bcdDevice),
                                 "bConfigurationValue",
                                 configValue,
                                 "bNumConfigurations",
                                 "1\n"};
    const std::string props[] = {
        "DEVTYPE", "usb_device",           "DEVNAME", devNode, "BUSNUM", Printf ("%03u", kBusNumber),
        "DEVNUM",  Printf ("%03u", devnum)};
    auto node = std::make_unique<UsbfsNode> (
        lock, *slot.device, devNode, root + devNode,
        [this, &slot] (UsbfsNode& n, BusChange c) { OnChange (slot, n, c); },
        [this] { return Clock::now() + skipped; });
    UsbfsNode& attached = *node;
    nodes.push_back (std::move (node));
    guard.unlock();

    std::vector<gchar*> attrv, propv;
    for (const auto& a : attrs)
        attrv.push_back (const_cast<gchar*> (a.c_str()));
    for (const auto& p : props)
        propv.push_back (const_cast<gchar*> (p.c_str()));
    attrv.push_back (nullptr);
    propv.push_back (nullptr);
    gchar* sysPath = umockdev_testbed_add_devicev (testbed, "usb", name.c_str(), nullptr, attrv.data(), propv.data());
    umockdev_testbed_set_attribute_binary (testbed, sysPath, "descriptors", descriptors.data(),
                                           static_cast<gint> (descriptors.size()));
    attached.Attach (testbed);
    // Adding synthesised an "add" before the descriptors and node existed; a
    // host that looked too early looks again on this one.
    umockdev_testbed_uevent (testbed, sysPath, "add");
    guard.lock();
    slot.sysPath = sysPath;
    slot.current = &attached;
    g_free (sysPath);
    changed.notify_all();
}

void Bus::Impl::OnChange (Slot& slot, UsbfsNode& node, BusChange change)
{
    // Bus lock held, on umockdev's ioctl thread: the testbed changes on the loop.
    node.Disconnect();
    ++leaving;
    Post ([this, &slot, change] { Unplug (slot, change.returnAfter); });
}

void Bus::Impl::Unplug (Slot& slot, std::optional<std::chrono::milliseconds> returnAfter)
{
    std::unique_lock guard (lock);
    const std::string sysPath = slot.sysPath;
    slot.sysPath.clear();
    slot.current = nullptr;
    guard.unlock();
    if (!sysPath.empty())
    {
        umockdev_testbed_uevent (testbed, sysPath.c_str(), "remove");
        umockdev_testbed_remove_device (testbed, sysPath.c_str());
    }
    guard.lock();
    --leaving;
    if (returnAfter && !stopping)
        ScheduleReturn (slot, Clock::now() + *returnAfter);
    changed.notify_all();
}

void Bus::Impl::ScheduleReturn (Slot& slot, Clock::time_point due)
{
    // Bus lock held, on the loop.
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds> (due - Clock::now());
    GSource* timer = g_timeout_source_new (static_cast<guint> (std::max<long> (0, wait.count())));
    Slot* target = &slot;
    g_source_set_callback (timer, RunTask,
                           new Task (
                               [this, target]
                               {
                                   std::unique_lock guard (lock);
                                   const auto it = std::find_if (returns.begin(), returns.end(),
                                                                 [&] (const Return& r) { return r.slot == target; });
                                   if (it == returns.end())
                                       return;
                                   g_source_unref (it->timer);
                                   returns.erase (it);
                                   guard.unlock();
                                   Plug (*target);
                               }),
                           DeleteTask);
    g_source_attach (timer, context);
    returns.push_back ({&slot, due, timer});
}

void Bus::Impl::OnSleep (const std::vector<std::string>& args)
{
    std::string line;
    for (const auto& a : args)
        line += (line.empty() ? "" : " ") + a;
    std::unique_lock guard (lock);
    sleepLog.push_back (line);
    // A device that was just told to leave is on its way out: let it go first.
    changed.wait (guard, [this] { return leaving == 0 || stopping; });
    if (stopping)
        return;
    guard.unlock();
    const double seconds = SleepSeconds (args);
    constexpr double kMsPerSecond = 1000;
    if (seconds > 0)
        RunOnLoop ([this, seconds]
                   { FastForward (std::chrono::milliseconds (static_cast<long> (seconds * kMsPerSecond))); });
}

void Bus::Impl::FastForward (std::chrono::milliseconds horizon)
{
    // On the loop. The sleeping host skips `horizon` of simulated time: what
    // was due within it happens now, the rest comes that much sooner.
    std::unique_lock guard (lock);
    skipped += horizon;
    const auto now = Clock::now();
    std::vector<Return> pending;
    pending.swap (returns);
    std::vector<Slot*> due;
    for (auto& r : pending)
    {
        g_source_destroy (r.timer);
        g_source_unref (r.timer);
        if (r.due <= now + horizon)
            due.push_back (r.slot);
        else
            ScheduleReturn (*r.slot, r.due - horizon);
    }
    guard.unlock();
    for (Slot* slot : due)
        Plug (*slot);
}

const Bus::Impl::Slot& Bus::Impl::SlotOf (const Device& device) const
{
    for (const auto& slot : slots)
        if (slot->device.get() == &device)
            return *slot;
    throw std::invalid_argument ("device is not on this bus");
}

Bus::Bus()
    : impl (std::make_unique<Impl>())
{
}
Bus::~Bus() = default;

Velmora& Bus::AddVelmora (VelmoraOptions options, unsigned port)
{
    return static_cast<Velmora&> (AddDevice (std::make_unique<Velmora> (std::move (options)), port));
}

Device& Bus::AddDevice (std::unique_ptr<Device> device, unsigned port) { return impl->Add (std::move (device), port); }

Device& Bus::AddCatalogDevice (std::string_view kind, unsigned port)
{
    auto device = MakeCatalogDevice (kind);
    if (!device)
        throw std::invalid_argument ("unknown simulated device kind: " + std::string (kind));
    return AddDevice (std::move (device), port);
}

bool Bus::Settled() const
{
    std::lock_guard guard (impl->lock);
    return impl->SettledLocked();
}

bool Bus::WaitUntilSettled (std::chrono::milliseconds timeout) const
{
    std::unique_lock guard (impl->lock);
    return impl->changed.wait_for (guard, timeout, [this] { return impl->SettledLocked(); });
}

bool Bus::Present (const Device& device) const
{
    std::lock_guard guard (impl->lock);
    const auto& slot = impl->SlotOf (device);
    return slot.current != nullptr && slot.current->Connected();
}

std::vector<TraceRecord> Bus::TraceOf (const Device& device) const { return device.GetTrace().Snapshot(); }

Bytes Bus::ReceivedBy (const Velmora& velmora) const
{
    std::lock_guard guard (impl->lock);
    return velmora.Received();
}

VelmoraMode Bus::ModeOf (const Velmora& velmora) const
{
    std::lock_guard guard (impl->lock);
    return velmora.Mode();
}

std::uint16_t Bus::FirmwareVersionOf (const Velmora& velmora) const
{
    std::lock_guard guard (impl->lock);
    return velmora.FirmwareVersion();
}

void Bus::EnableFastSleep()
{
    if (impl->sleepServer)
        return;
    impl->sleepServer = std::make_unique<SleepServer> (impl->root + "/velmora-sleep.sock",
                                                       [this] (const auto& args) { impl->OnSleep (args); });
    const char* path = std::getenv ("PATH");
    impl->savedPath = path != nullptr ? path : "/usr/bin:/bin";
    const std::string fastPath = FakeSleepDirectory() + ":" + *impl->savedPath;
    setenv ("PATH", fastPath.c_str(), 1);
    setenv (kSleepSocketVariable, impl->sleepServer->SocketPath().c_str(), 1);
}

std::vector<std::string> Bus::SleepLog() const
{
    std::lock_guard guard (impl->lock);
    return impl->sleepLog;
}

std::string Bus::RootDir() const { return impl->root; }

std::string Bus::FakeSleepDirectory() { return VELMORA_FAKE_SLEEP_DIR; }

void Bus::Replug (Velmora& velmora)
{
    auto& slot = const_cast<Impl::Slot&> (impl->SlotOf (velmora));
    {
        // A device on its way out is let go first, so that its departure
        // cannot take the new appearance with it.
        std::unique_lock guard (impl->lock);
        impl->changed.wait (guard, [this] { return impl->leaving == 0; });
    }
    impl->RunOnLoop ([this, &slot, &velmora] { impl->Replug (slot, velmora); });
}

void Bus::ClearFaults (Velmora& velmora)
{
    std::lock_guard guard (impl->lock);
    velmora.ClearFaults();
}

void Bus::Impl::Replug (Slot& slot, Velmora& velmora)
{
    // On the loop.
    std::unique_lock guard (lock);
    CancelReturn (slot);
    if (slot.current != nullptr)
        slot.current->Disconnect();
    const std::string sysPath = std::exchange (slot.sysPath, {});
    slot.current = nullptr;
    velmora.PowerCycle();
    guard.unlock();
    if (!sysPath.empty())
    {
        umockdev_testbed_uevent (testbed, sysPath.c_str(), "remove");
        umockdev_testbed_remove_device (testbed, sysPath.c_str());
    }
    Plug (slot);
}

void Bus::Impl::CancelReturn (Slot& slot)
{
    // Bus lock held, on the loop.
    const auto it = std::find_if (returns.begin(), returns.end(), [&] (const Return& r) { return r.slot == &slot; });
    if (it == returns.end())
        return;
    g_source_destroy (it->timer);
    g_source_unref (it->timer);
    returns.erase (it);
}

} // namespace velmora::sim
