#pragma once

// One appearance of a simulated device on the bus, seen from the host: its
// device node and the usbfs ioctls libusb sends to it. Lives from the moment
// the device arrives until the bus goes away; after the device leaves, the
// node answers as a stale node does (ENODEV, completed URBs still reapable).

#include "Device.h"
#include "HostKernel.h"

#include <umockdev.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

namespace velmora::sim
{

class UsbfsNode final
{
public:
    // Called with the bus lock held, from umockdev's ioctl thread.
    using ChangeHandler = std::function<void (UsbfsNode&, BusChange)>;

    // The bus's clock, which runs ahead of the real one by the time test
    // sleeps skipped. Called with the bus lock held.
    using BusClock = std::function<Clock::time_point()>;

    UsbfsNode (std::mutex& busLock, Device& device, std::string devNode, std::string nodeFile, ChangeHandler onChange,
               BusClock clock);
    ~UsbfsNode();
    UsbfsNode (const UsbfsNode&) = delete;
    UsbfsNode& operator= (const UsbfsNode&) = delete;

    // Creates the node file as the device's open answer wants it, and answers
    // ioctls on it. A locked node belongs to another user with mode 0600, so
    // that only a host with CAP_DAC_OVERRIDE opens it. On the bus's main loop.
    void Attach (UMockdevTestbed* testbed, bool locked = false);
    void Detach (UMockdevTestbed* testbed);
    // Locks the node file now, as Attach does when asked.
    void Lock();

    // The device left the bus. Bus lock held. When it was pulled out, what it
    // had not answered yet ends as the kernel ends it (ESHUTDOWN, which libusb
    // reports as NO_DEVICE); a device that leaves by itself has answered.
    void Disconnect (bool pulled = false);
    bool Connected() const { return connected; }
    Device& GetDevice() const { return device; }
    const std::string& DevNode() const { return devNode; }

private:
    struct Urb final
    {
        UMockdevIoctlClient* client;
        UMockdevIoctlData* data; // the client's struct usbdevfs_urb
        std::size_t traceIndex;
        bool reapable;
    };

    static gboolean OnIoctl (UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self);
    static void OnClientGone (UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self);
    void Handle (UMockdevIoctlClient* client, unsigned long request, UMockdevIoctlData* arg);
    void Submit (UMockdevIoctlClient* client, UMockdevIoctlData* arg);
    void Reap (UMockdevIoctlClient* client, UMockdevIoctlData* arg);
    void Discard (UMockdevIoctlClient* client, UMockdevIoctlData* arg);
    void ClaimOrRelease (UMockdevIoctlClient* client, UMockdevIoctlData* arg, bool claim);
    void SetInterface (UMockdevIoctlClient* client, UMockdevIoctlData* arg);
    void GetDriver (UMockdevIoctlClient* client, UMockdevIoctlData* arg);
    void Capabilities (UMockdevIoctlClient* client, UMockdevIoctlData* arg);
    void SignalReadiness();

    std::mutex& busLock;
    Device& device;
    std::string devNode;
    std::string nodeFile;
    ChangeHandler onChange;
    BusClock clock;
    InterfaceClaims claims;
    std::deque<Urb> urbs;
    UMockdevIoctlBase* handler = nullptr;
    bool detached = false;
    int fifo = -1;
    bool fifoFull = false;
    bool connected = true;
};

} // namespace velmora::sim
