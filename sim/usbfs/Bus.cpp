#include "Bus.h"

#include "SleepServer.h"
#include "UeventQueues.h"
#include "UsbfsNode.h"

#include <umockdev.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>
#include <utility>

namespace velmora::sim
{

namespace
{

constexpr unsigned kBusNumber = 1;
constexpr unsigned kFirstDevnum = 2;  // 1 is the root hub's on a real bus
constexpr unsigned kLastDevnum = 127; // USB addresses are 7 bits
constexpr unsigned kLowestPort = 1;
constexpr unsigned kHighestPort = 9; // one digit keeps sysfs names in port order
constexpr const char* kHighSpeed = "480";

std::string Printf (const char* format, unsigned value)
{
    char text[64];
    std::snprintf (text, sizeof text, format, value);
    return text;
}

void WriteSysfsFile (const std::string& dir, const char* name, const Bytes& bytes)
{
    g_mkdir_with_parents (dir.c_str(), 0755);
    const std::string path = dir + "/" + name;
    g_file_set_contents (path.c_str(), reinterpret_cast<const gchar*> (bytes.data()),
                         static_cast<gssize> (bytes.size()), nullptr);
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
        unsigned port = 0;            // the port it is on, held at, or was last on
        std::string sysPath;          // empty while off the bus
        UsbfsNode* current = nullptr; // the node of its present appearance
        unsigned devnum = 0;          // of its present appearance
        bool held = false;            // off the bus, its port kept for it
        bool arriving = false;        // between leaving the hand and being in sysfs, its port kept
        bool plugged = false;         // it has been on the bus
        bool locked = false;          // its nodes belong to nobody, mode 0600
        std::uint64_t lastOn = 0;     // when it last took its port, in the bus's count
    };

    struct Return final
    {
        Slot* slot;
        Clock::time_point due;
        GSource* timer;
    };

    Impl();
    ~Impl();

    Device& Add (std::unique_ptr<Device> device, unsigned port, Presence presence);
    void Enumerate (Slot& slot);
    void Leave (Slot& slot, const UsbfsNode* node, std::optional<std::chrono::milliseconds> returnAfter);
    void Pull (Slot& slot);
    void TakeOffBus (Slot& slot, std::unique_lock<std::mutex>& guard);
    unsigned TakeDevnum();
    void PlugIn (Slot& slot, unsigned port);
    unsigned FreePort (unsigned port, const Slot* except) const;
    bool Takes (const Slot& slot, unsigned port) const;
    bool DueBack (const Slot& slot) const;
    void ScheduleReturn (Slot& slot, Clock::time_point due);
    void OnChange (Slot& slot, UsbfsNode& node, BusChange change);
    void OnSleep (const std::vector<std::string>& args);
    void FastForward (std::chrono::milliseconds horizon);
    void AwaitHostCaughtUp (Clock::time_point deadline) const;
    // Nothing between leaving the bus and being back in sysfs.
    bool SettledLocked() const { return leaving == 0 && returns.empty() && arrivals == 0; }
    void BeginArrival (Slot& slot);
    const Slot& SlotOf (const Device& device) const;
    Slot& SlotOf (const Device& device) { return const_cast<Slot&> (std::as_const (*this).SlotOf (device)); }
    void Replug (Slot& slot);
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
    std::uint64_t portTakings = 0;
    unsigned arrivals = 0; // slots arriving
    bool stopping = false;

    std::unique_ptr<SleepServer> sleepServer;
    std::vector<std::string> sleepLog;
    bool sleepsHeld = false; // test sleeps wait for ReleaseSleeps
    std::optional<std::string> savedPath;
    std::optional<std::string> savedRuntimeDir; // set when there was one
};

namespace
{
constexpr const char* kRuntimeDirVariable = "XDG_RUNTIME_DIR";
constexpr const char* kTestbedVariable = "UMOCKDEV_DIR";
constexpr mode_t kRuntimeDirMode = 0700;
constexpr mode_t kSharedFolderMode = 01777;
} // namespace

Bus::Impl::Impl()
{
    // umockdev's testbed starts its own thread, which reads the environment,
    // and then sets UMOCKDEV_DIR. Setting a name the environment does not
    // have yet grows the environment's array, which may move it under that
    // reader (seen: a crash in getenv on umockdev's thread, one start in
    // about a hundred and fifty). A name already there is replaced in place.
    ::setenv (kTestbedVariable, "", 0);
    testbed = umockdev_testbed_new();
    gchar* dir = umockdev_testbed_get_root_dir (testbed);
    root = dir;
    g_free (dir);
    // Every user of the machine may use the bus, as every user may read
    // sysfs and hear uevents: umockdev's preload in each process makes its
    // uevent socket in the testbed, which is therefore open to all, sticky as
    // /tmp is. Who may open a device is its node's business.
    ::chmod (root.c_str(), kSharedFolderMode);
    // Each bus is a machine of its own: its process has a network namespace
    // of its own, where the app's update locks live (EnsureUmockdevPreload),
    // and a runtime folder of its own, which goes with the testbed.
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
            try
            {
                task();
                done.set_value();
            }
            catch (...)
            {
                done.set_exception (std::current_exception());
            }
        });
    done.get_future().get();
}

void Bus::Impl::Post (Task task)
{
    g_main_context_invoke_full (context, G_PRIORITY_DEFAULT, RunTask, new Task (std::move (task)), DeleteTask);
}

bool Bus::Impl::DueBack (const Slot& slot) const
{
    // Bus lock held.
    return std::any_of (returns.begin(), returns.end(), [&] (const Return& r) { return r.slot == &slot; });
}

bool Bus::Impl::Takes (const Slot& slot, unsigned port) const
{
    // Bus lock held.
    return slot.port == port && (slot.held || slot.arriving || slot.current != nullptr || DueBack (slot));
}

void Bus::Impl::BeginArrival (Slot& slot)
{
    // Bus lock held: from here until Enumerate has put it in sysfs, the bus is
    // not settled and the device not present.
    if (!slot.arriving)
        ++arrivals;
    slot.arriving = true;
}

unsigned Bus::Impl::FreePort (unsigned port, const Slot* except) const
{
    // Bus lock held. Port 0: the lowest free one.
    auto taken = [&] (unsigned p)
    {
        return std::any_of (slots.begin(), slots.end(),
                            [&] (const auto& s) { return s.get() != except && Takes (*s, p); });
    };
    if (port == 0)
        for (port = kLowestPort; port <= kHighestPort && taken (port); ++port)
        {
        }
    if (port < kLowestPort || port > kHighestPort || taken (port))
        throw std::invalid_argument ("no free port " + std::to_string (port) + " on the simulated bus");
    return port;
}

Device& Bus::Impl::Add (std::unique_ptr<Device> device, unsigned port, Presence presence)
{
    std::unique_lock guard (lock);
    port = FreePort (port, nullptr);
    auto slot = std::make_unique<Slot>();
    slot->device = std::move (device);
    slot->port = port;
    slot->held = presence == Presence::Held;
    slot->lastOn = ++portTakings;
    if (presence == Presence::Plugged)
        BeginArrival (*slot);
    Slot& added = *slot;
    slots.push_back (std::move (slot));
    guard.unlock();
    if (presence == Presence::Plugged)
        RunOnLoop ([this, &added] { Enumerate (added); });
    return *added.device;
}

unsigned Bus::Impl::TakeDevnum()
{
    // Bus lock held. As the kernel gives them: the next free one after the
    // last one given, wrapping. libusb knows a device by bus and number
    // alone, so a number in use given again would make one device another.
    for (unsigned tried = kFirstDevnum; tried <= kLastDevnum; ++tried)
    {
        const unsigned candidate = nextDevnum;
        nextDevnum = nextDevnum == kLastDevnum ? kFirstDevnum : nextDevnum + 1;
        const bool inUse = std::any_of (slots.begin(), slots.end(),
                                        [candidate] (const auto& slot) { return slot->devnum == candidate; });
        if (!inUse)
            return candidate;
    }
    throw std::runtime_error ("velmora-sim: every device number is in use");
}

void Bus::Impl::Enumerate (Slot& slot)
{
    // On the loop.
    std::unique_lock guard (lock);
    BeginArrival (slot);
    const unsigned devnum = TakeDevnum();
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
    // A number given again: the node of its last holder, long gone, is
    // answered no more, and the new one is answered in its place.
    for (auto& earlier : nodes)
        if (earlier->DevNode() == devNode)
            earlier->Detach (testbed);
    nodes.push_back (std::move (node));
    // Its appearance from here, so that a change the host causes at once is
    // its own; present once it is in sysfs.
    slot.sysPath = "/sys/devices/" + name;
    slot.current = &attached;
    slot.devnum = devnum;
    guard.unlock();

    // One "add" for each appearance, as the kernel sends it, once everything
    // the host reads is there: the node answers and sysfs holds the
    // descriptors before the device is added, and adding sends that "add".
    // (libusb reads sysfs when it handles an event, not when it was sent: a
    // second "add", handled after the device had gone and another appearance
    // had taken its sysfs name, announced that one ahead of its own events.)
    attached.Attach (testbed, slot.locked);
    WriteSysfsFile (root + slot.sysPath, "descriptors", descriptors);
    std::vector<gchar*> attrv, propv;
    for (const auto& a : attrs)
        attrv.push_back (const_cast<gchar*> (a.c_str()));
    for (const auto& p : props)
        propv.push_back (const_cast<gchar*> (p.c_str()));
    attrv.push_back (nullptr);
    propv.push_back (nullptr);
    g_free (umockdev_testbed_add_devicev (testbed, "usb", name.c_str(), nullptr, attrv.data(), propv.data()));
    guard.lock();
    slot.held = false;
    slot.arriving = false;
    --arrivals;
    slot.plugged = true;
    changed.notify_all();
}

void Bus::Impl::OnChange (Slot& slot, UsbfsNode& node, BusChange change)
{
    // Bus lock held, on umockdev's ioctl thread: the testbed changes on the loop.
    node.Disconnect();
    ++leaving;
    Post ([this, &slot, &node, change] { Leave (slot, &node, change.returnAfter); });
}

void Bus::Impl::Leave (Slot& slot, const UsbfsNode* node, std::optional<std::chrono::milliseconds> returnAfter)
{
    // On the loop: the device leaves by itself, from the appearance `node`.
    std::unique_lock guard (lock);
    if (slot.current != node)
    {
        // A person pulled it out first (and may have plugged it in again).
        --leaving;
        changed.notify_all();
        return;
    }
    TakeOffBus (slot, guard);
    guard.lock();
    --leaving;
    if (returnAfter && !stopping)
        ScheduleReturn (slot, Clock::now() + *returnAfter);
    changed.notify_all();
}

void Bus::Impl::TakeOffBus (Slot& slot, std::unique_lock<std::mutex>& guard)
{
    // On the loop, bus lock held; returns with it released. The slot is
    // empty from here on; the removal is announced, then leaves sysfs.
    const std::string sysPath = std::exchange (slot.sysPath, {});
    slot.current = nullptr;
    slot.devnum = 0;
    guard.unlock();
    if (!sysPath.empty())
    {
        umockdev_testbed_uevent (testbed, sysPath.c_str(), "remove");
        umockdev_testbed_remove_device (testbed, sysPath.c_str());
    }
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
                                   BeginArrival (*target);
                                   guard.unlock();
                                   Enumerate (*target);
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
    // A device that was just told to leave is on its way out: let it go
    // first; and a held sleep waits for the test to release it.
    changed.wait (guard, [this] { return (leaving == 0 && !sleepsHeld) || stopping; });
    if (stopping)
        return;
    guard.unlock();
    const double seconds = SleepSeconds (args);
    constexpr double kMsPerSecond = 1000;
    if (seconds <= 0)
        return;
    const auto horizon = std::chrono::milliseconds (static_cast<long> (seconds * kMsPerSecond));
    const auto deadline = Clock::now() + horizon;
    RunOnLoop ([this, horizon] { FastForward (horizon); });
    AwaitHostCaughtUp (deadline);
}

void Bus::Impl::AwaitHostCaughtUp (Clock::time_point deadline) const
{
    // The real wait gives every udev monitor on the host all the time it needs
    // to read the removals and arrivals; the short one does too. libusb also
    // reads what is pending when it lists devices, but a monitor need not be
    // libusb's. A monitor that never reads (a stopped process) costs no more
    // than the real wait.
    constexpr auto kRecheck = std::chrono::milliseconds (1);
    while (UeventsUnread (root).value_or (false) && Clock::now() < deadline)
        std::this_thread::sleep_for (kRecheck);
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
        {
            BeginArrival (*r.slot);
            due.push_back (r.slot);
        }
        else
            ScheduleReturn (*r.slot, r.due - horizon);
    }
    guard.unlock();
    for (Slot* slot : due)
        Enumerate (*slot);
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

Velmora& Bus::AddVelmora (VelmoraOptions options, unsigned port, Presence presence)
{
    return static_cast<Velmora&> (AddDevice (std::make_unique<Velmora> (std::move (options)), port, presence));
}

Device& Bus::AddDevice (std::unique_ptr<Device> device, unsigned port, Presence presence)
{
    return impl->Add (std::move (device), port, presence);
}

Device& Bus::AddCatalogDevice (std::string_view kind, unsigned port, Presence presence)
{
    auto device = MakeCatalogDevice (kind);
    if (!device)
        throw std::invalid_argument ("unknown simulated device kind: " + std::string (kind));
    return AddDevice (std::move (device), port, presence);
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
    return slot.current != nullptr && slot.current->Connected() && !slot.arriving;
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

void Bus::HoldSleeps()
{
    std::lock_guard guard (impl->lock);
    impl->sleepsHeld = true;
}

void Bus::ReleaseSleeps()
{
    {
        std::lock_guard guard (impl->lock);
        impl->sleepsHeld = false;
    }
    impl->changed.notify_all();
}

std::string Bus::RootDir() const { return impl->root; }

std::string Bus::FakeSleepDirectory() { return VELMORA_FAKE_SLEEP_DIR; }

void Bus::Replug (Device& device)
{
    auto& slot = impl->SlotOf (device);
    {
        // A device on its way out is let go first.
        std::unique_lock guard (impl->lock);
        impl->changed.wait (guard, [this] { return impl->leaving == 0; });
    }
    impl->RunOnLoop ([this, &slot] { impl->Replug (slot); });
}

void Bus::ClearFaults (Velmora& velmora)
{
    std::lock_guard guard (impl->lock);
    velmora.ClearFaults();
}

void Bus::SetPollTimeout (Velmora& velmora, std::uint32_t ms)
{
    std::lock_guard guard (impl->lock);
    velmora.SetPollTimeout (ms);
}

void Bus::Unplug (Device& device)
{
    auto& slot = impl->SlotOf (device);
    impl->RunOnLoop ([this, &slot] { impl->Pull (slot); });
}

void Bus::Plug (Device& device, unsigned port)
{
    auto& slot = impl->SlotOf (device);
    impl->RunOnLoop ([this, &slot, port] { impl->PlugIn (slot, port); });
}

void Bus::LockNode (Device& device)
{
    std::lock_guard guard (impl->lock);
    auto& slot = impl->SlotOf (device);
    slot.locked = true;
    if (slot.current != nullptr)
        slot.current->Lock();
}

unsigned Bus::PortOf (const Device& device) const
{
    std::lock_guard guard (impl->lock);
    return impl->SlotOf (device).port;
}

unsigned Bus::DevnumOf (const Device& device) const
{
    std::lock_guard guard (impl->lock);
    const auto& slot = impl->SlotOf (device);
    return slot.current != nullptr && slot.current->Connected() && !slot.arriving ? slot.devnum : 0;
}

Device* Bus::DeviceOnPort (unsigned port) const
{
    std::lock_guard guard (impl->lock);
    for (const auto& slot : impl->slots)
        if (impl->Takes (*slot, port))
            return slot->device.get();
    return nullptr;
}

Device* Bus::LastOnPort (unsigned port) const
{
    std::lock_guard guard (impl->lock);
    const Impl::Slot* last = nullptr;
    for (const auto& slot : impl->slots)
        if (slot->port == port && (last == nullptr || slot->lastOn > last->lastOn))
            last = slot.get();
    return last != nullptr ? last->device.get() : nullptr;
}

std::vector<Device*> Bus::Devices() const
{
    std::lock_guard guard (impl->lock);
    std::vector<Device*> devices;
    for (const auto& slot : impl->slots)
        devices.push_back (slot->device.get());
    return devices;
}

void Bus::Impl::Pull (Slot& slot)
{
    // On the loop.
    std::unique_lock guard (lock);
    CancelReturn (slot);
    slot.held = false;
    if (slot.current != nullptr)
        slot.current->Disconnect (true);
    TakeOffBus (slot, guard);
    changed.notify_all();
}

void Bus::Impl::PlugIn (Slot& slot, unsigned port)
{
    // On the loop.
    std::unique_lock guard (lock);
    if (slot.current != nullptr || DueBack (slot))
        throw std::logic_error (slot.device->Label() + " is on the bus already");
    slot.port = FreePort (port == 0 ? slot.port : port, &slot);
    slot.held = false;
    BeginArrival (slot);
    slot.lastOn = ++portTakings;
    if (slot.plugged)
        slot.device->PowerCycle();
    guard.unlock();
    Enumerate (slot);
}

void Bus::Impl::Replug (Slot& slot)
{
    // On the loop.
    std::unique_lock guard (lock);
    FreePort (slot.port, &slot); // throws when another device took it meanwhile
    CancelReturn (slot);
    if (slot.current != nullptr)
        slot.current->Disconnect (true);
    const std::string sysPath = std::exchange (slot.sysPath, {});
    slot.current = nullptr;
    slot.devnum = 0;
    slot.held = false;
    BeginArrival (slot);
    slot.lastOn = ++portTakings;
    slot.device->PowerCycle();
    guard.unlock();
    if (!sysPath.empty())
    {
        umockdev_testbed_uevent (testbed, sysPath.c_str(), "remove");
        umockdev_testbed_remove_device (testbed, sysPath.c_str());
    }
    Enumerate (slot);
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
