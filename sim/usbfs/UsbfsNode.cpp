/*
 * Plays the kernel's side of a usbfs node: a FIFO stands at the node's path, and umockdev passes
 * the ioctls made on it to the handler here. A submitted control transfer runs against the device
 * at once and, unless refused, is queued as an URB that the host reaps once it is marked reapable.
 * The FIFO's fill level is what the host polls, and it is brought in line with the queue after an
 * ioctl, a client's exit or a pull. The umockdev callbacks take the bus lock themselves, while
 * Disconnect expects it held.
 */
#include "UsbfsNode.h"

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmora::sim
{

namespace
{

// What the simulated usbfs offers: enough for libusb's control path, and
// reaping after a disconnect, which is how the node behaves once stale.
constexpr std::uint32_t kCapabilities =
    USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
constexpr long kUsbSpeedHigh = 3; // enum usb_device_speed
// The node's FIFO holds one page: filling or draining it is then one write
// or one read, not the sixteen of a pipe's default 64 KiB, at every transfer.
constexpr std::size_t kPipeChunk = 4096;
constexpr int kPipeSize = static_cast<int> (kPipeChunk);
// Who owns a locked node: nobody, so that root without CAP_DAC_OVERRIDE
// cannot open it.
constexpr uid_t kNobody = 65534;
constexpr mode_t kOwnerOnly = 0600;
// A node that is not locked opens for every user of the machine, as the
// package's udev rule lets the seat's user open it; so does the socket
// through which umockdev's preload, in any user's process, reaches it.
constexpr mode_t kEveryone = 0666;

// The client's address serves as its id in the claims. It is unique only while the client lives,
// so OnClientGone has to release the claims before another client can get the same address.
HandleId IdOf (UMockdevIoctlClient* client) { return reinterpret_cast<HandleId> (client); }

void Complete (UMockdevIoctlClient* client, int error)
{
    umockdev_ioctl_client_complete (client, error == 0 ? 0 : -1, error);
}

// Resolves the ioctl argument as a struct of type T; nullptr on failure.
template <typename T> UMockdevIoctlData* Resolve (UMockdevIoctlData* arg)
{
    // The caller owns the reference returned and has to unref it on each path, also after
    // Complete.
    GError* error = nullptr;
    UMockdevIoctlData* data = umockdev_ioctl_data_resolve (arg, 0, sizeof (T), &error);
    if (error != nullptr)
        g_error_free (error);
    return data;
}

template <typename T> T* As (UMockdevIoctlData* data) { return reinterpret_cast<T*> (data->data); }

void LockFile (const std::string& file)
{
    // Off root the bus cannot give the node away: with no permissions at all
    // its owner, without CAP_DAC_OVERRIDE, cannot open it either.
    if (chown (file.c_str(), kNobody, kNobody) == 0)
        chmod (file.c_str(), kOwnerOnly);
    else
        chmod (file.c_str(), 0);
}

void FillOrDrain (int fd, bool fill)
{
    // A full pipe polls as not writable, which is what libusb waits for on a
    // usbfs node; an empty one polls writable. So an idle handle sleeps.
    static const char chunk[kPipeChunk] = {};
    char sink[kPipeChunk];
    // Both loops end when the call fails with EAGAIN, so fd has to be non-blocking; otherwise the
    // write after the pipe is full would hang. With a 4096-byte pipe the first write fills it and
    // the second fails.
    if (fill)
    {
        while (write (fd, chunk, sizeof chunk) > 0)
        {
        }
    }
    else
    {
        while (read (fd, sink, sizeof sink) > 0)
        {
        }
    }
}

} // namespace

UsbfsNode::UsbfsNode (std::mutex& busLock_, Device& device_, std::string devNode_, std::string nodeFile_,
                      ChangeHandler onChange_, BusClock clock_)
    : busLock (busLock_)
    , device (device_)
    , devNode (std::move (devNode_))
    , nodeFile (std::move (nodeFile_))
    , onChange (std::move (onChange_))
    , clock (std::move (clock_))
{
}

UsbfsNode::~UsbfsNode()
{
    // A queued URB holds one reference to its data and one to its client; those not reaped are
    // released here.
    for (auto& urb : urbs)
    {
        g_object_unref (urb.data);
        g_object_unref (urb.client);
    }
    if (handler != nullptr)
        g_object_unref (handler);
    if (fifo >= 0)
        close (fifo);
}

void UsbfsNode::Attach (UMockdevTestbed* testbed, bool locked)
{
    gchar* dir = g_path_get_dirname (nodeFile.c_str());
    g_mkdir_with_parents (dir, 0755);
    g_free (dir);
    // A file left at this path by an earlier node would make mkfifo or mkdir fail with EEXIST.
    unlink (nodeFile.c_str());
    switch (device.Open())
    {
        case OpenAnswer::NoNode: return;
        case OpenAnswer::NotADeviceNode:
            mkdir (nodeFile.c_str(), 0755);
            if (locked)
                LockFile (nodeFile);
            return;
        case OpenAnswer::Opens: break;
    }
    mkfifo (nodeFile.c_str(), kEveryone);
    // Opened before the file is locked, since without CAP_DAC_OVERRIDE the open would fail
    // afterwards. O_RDWR lets one descriptor both fill and drain the pipe, with no need for a peer
    // at the other end.
    fifo = open (nodeFile.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    fcntl (fifo, F_SETPIPE_SZ, kPipeSize); // where it cannot shrink, it keeps working, at more syscalls
    if (locked)
        LockFile (nodeFile);
    else
        chmod (nodeFile.c_str(), kEveryone);
    FillOrDrain (fifo, true);
    fifoFull = true;
    handler = umockdev_ioctl_base_new();
    g_signal_connect (handler, "handle-ioctl", G_CALLBACK (OnIoctl), this);
    g_signal_connect (handler, "client-vanished", G_CALLBACK (OnClientGone), this);
    GError* error = nullptr;
    if (!umockdev_testbed_attach_ioctl (testbed, devNode.c_str(), handler, &error))
    {
        g_warning ("velmora-sim: cannot answer %s: %s", devNode.c_str(), error->message);
        g_error_free (error);
        return;
    }
    gchar* root = umockdev_testbed_get_root_dir (testbed);
    chmod ((std::string (root) + "/ioctl" + devNode).c_str(), kEveryone);
    g_free (root);
}

// Ends only the ioctls; the FIFO, the queued URBs and the handler's reference last until the
// destructor.
void UsbfsNode::Detach (UMockdevTestbed* testbed)
{
    // Once: a node whose number was given again is detached before its
    // successor is attached at the same path.
    if (handler != nullptr && !detached)
        umockdev_testbed_detach_ioctl (testbed, devNode.c_str(), nullptr);
    detached = true;
}

void UsbfsNode::Lock()
{
    struct stat st
    {
    };
    if (lstat (nodeFile.c_str(), &st) == 0)
        LockFile (nodeFile);
}

void UsbfsNode::Disconnect (bool pulled)
{
    connected = false;
    claims.Clear();
    if (!pulled)
        return;
    // URBs already reapable keep their results. Pending ones become reapable with -ESHUTDOWN,
    // while the trace records -ENODEV for them.
    for (auto& urb : urbs)
    {
        if (urb.reapable)
            continue;
        auto* pending = As<usbdevfs_urb> (urb.data);
        pending->status = -ESHUTDOWN;
        pending->actual_length = 0;
        urb.reapable = true;
        device.GetTrace().SetResult (urb.traceIndex, -ENODEV);
    }
    // Wakes a host asleep in poll, which would send no ioctl of its own to bring this about.
    SignalReadiness();
}

gboolean UsbfsNode::OnIoctl (UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self)
{
    auto* node = static_cast<UsbfsNode*> (self);
    // The lock covers the whole request and readiness is updated once after it, so the single
    // handlers change the queue without touching the FIFO.
    std::lock_guard lock (node->busLock);
    node->Handle (client, umockdev_ioctl_client_get_request (client), umockdev_ioctl_client_get_arg (client));
    node->SignalReadiness();
    return TRUE;
}

void UsbfsNode::OnClientGone (UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self)
{
    auto* node = static_cast<UsbfsNode*> (self);
    std::lock_guard lock (node->busLock);
    node->claims.ReleaseAll (IdOf (client));
    // The predicate also drops the references of the URBs it removes. A reapable one left behind
    // could no longer be reaped and would keep the node polling as writable.
    std::erase_if (node->urbs,
                   [client] (Urb& urb)
                   {
                       if (urb.client != client)
                           return false;
                       g_object_unref (urb.data);
                       g_object_unref (urb.client);
                       return true;
                   });
    node->SignalReadiness();
}

void UsbfsNode::Handle (UMockdevIoctlClient* client, unsigned long request, UMockdevIoctlData* arg)
{
    // Reaping goes on after a disconnect, as in the kernel; nothing else does.
    if (request == USBDEVFS_REAPURBNDELAY || request == USBDEVFS_REAPURB)
        return Reap (client, arg);
    // Submit tests for the disconnect itself, because it records the refused transfer first.
    if (request == USBDEVFS_SUBMITURB)
        return Submit (client, arg);
    if (!connected)
        return Complete (client, ENODEV);
    switch (request)
    {
        case USBDEVFS_DISCARDURB: return Discard (client, arg);
        case USBDEVFS_GET_CAPABILITIES: return Capabilities (client, arg);
        case USBDEVFS_CLAIMINTERFACE: return ClaimOrRelease (client, arg, true);
        case USBDEVFS_RELEASEINTERFACE: return ClaimOrRelease (client, arg, false);
        case USBDEVFS_SETINTERFACE: return SetInterface (client, arg);
        case USBDEVFS_GETDRIVER: return GetDriver (client, arg);
        case USBDEVFS_IOCTL: // driver (dis)connect: no driver to act on here
            return Complete (client, ENODATA);
        case USBDEVFS_GET_SPEED: return umockdev_ioctl_client_complete (client, kUsbSpeedHigh, 0);
        case USBDEVFS_RESET:
        case USBDEVFS_CLEAR_HALT:
        case USBDEVFS_RESETEP:
        case USBDEVFS_SETCONFIGURATION: return Complete (client, 0);
        default:
            // DISCONNECT_CLAIM among them: libusb then claims the plain way.
            return Complete (client, ENOTTY);
    }
}

void UsbfsNode::Capabilities (UMockdevIoctlClient* client, UMockdevIoctlData* arg)
{
    UMockdevIoctlData* caps = Resolve<std::uint32_t> (arg);
    if (caps == nullptr)
        return Complete (client, EFAULT);
    *As<std::uint32_t> (caps) = kCapabilities;
    Complete (client, 0);
    g_object_unref (caps);
}

void UsbfsNode::ClaimOrRelease (UMockdevIoctlClient* client, UMockdevIoctlData* arg, bool claim)
{
    UMockdevIoctlData* number = Resolve<unsigned int> (arg);
    if (number == nullptr)
        return Complete (client, EFAULT);
    const auto n = static_cast<std::uint8_t> (*As<unsigned int> (number));
    Complete (client, claim ? claims.Claim (device, IdOf (client), n) : claims.Release (IdOf (client), n));
    g_object_unref (number);
}

void UsbfsNode::SetInterface (UMockdevIoctlClient* client, UMockdevIoctlData* arg)
{
    UMockdevIoctlData* data = Resolve<usbdevfs_setinterface> (arg);
    if (data == nullptr)
        return Complete (client, EFAULT);
    const auto* request = As<usbdevfs_setinterface> (data);
    const auto n = static_cast<std::uint8_t> (request->interface);
    // The claim goes first: FindInterface can return null, and the next line relies on Claim
    // having refused a number the spec lacks. With two alternate settings, 0 and 1 pass and 2
    // gives EINVAL.
    int error = claims.Claim (device, IdOf (client), n);
    if (error == 0 && request->altsetting >= device.Spec().FindInterface (n)->altSettings.size())
        error = EINVAL;
    Complete (client, error);
    g_object_unref (data);
}

void UsbfsNode::GetDriver (UMockdevIoctlClient* client, UMockdevIoctlData* arg)
{
    UMockdevIoctlData* data = Resolve<usbdevfs_getdriver> (arg);
    if (data == nullptr)
        return Complete (client, EFAULT);
    auto* request = As<usbdevfs_getdriver> (data);
    const InterfaceSpec* intf = device.Spec().FindInterface (static_cast<std::uint8_t> (request->interface));
    if (intf == nullptr || intf->kernelDriver.empty())
    {
        Complete (client, ENODATA);
    }
    else
    {
        std::strncpy (request->driver, intf->kernelDriver.c_str(), sizeof request->driver - 1);
        Complete (client, 0);
    }
    g_object_unref (data);
}

void UsbfsNode::Submit (UMockdevIoctlClient* client, UMockdevIoctlData* arg)
{
    UMockdevIoctlData* urbData = Resolve<usbdevfs_urb> (arg);
    if (urbData == nullptr)
        return Complete (client, EFAULT);
    auto* urb = As<usbdevfs_urb> (urbData);
    GError* error = nullptr;
    // The buffer's pointer lies inside the URB, so it is resolved from there in a second step.
    // Other transfer types, and buffers too short for a setup packet, skip this and end in EINVAL
    // with error still null.
    UMockdevIoctlData* buffer =
        urb->type == USBDEVFS_URB_TYPE_CONTROL && urb->buffer_length >= static_cast<int> (kSetupPacketSize)
            ? umockdev_ioctl_data_resolve (urbData, offsetof (usbdevfs_urb, buffer), urb->buffer_length, &error)
            : nullptr;
    if (buffer == nullptr)
    {
        if (error != nullptr)
            g_error_free (error);
        g_object_unref (urbData);
        return Complete (client, EINVAL);
    }
    const std::span<const std::uint8_t, kSetupPacketSize> setupBytes (buffer->data, kSetupPacketSize);
    const SetupPacket setup = SetupPacket::Parse (setupBytes);
    std::uint8_t* stage = buffer->data + kSetupPacketSize;
    // Cannot wrap, since shorter buffers were refused above. A 26-byte buffer less the 8-byte
    // setup packet leaves 18, so an OUT transfer with wLength 64 passes on 18 bytes and an IN
    // transfer none.
    const std::size_t room = static_cast<std::size_t> (urb->buffer_length) - kSetupPacketSize;
    const std::span<const std::uint8_t> out (stage, setup.IsIn() ? 0 : std::min<std::size_t> (setup.wLength, room));

    if (!connected)
    {
        // Kept in the trace: a host that goes on sending to a vanished device is worth seeing.
        TraceRecord gone{setup.bmRequestType, setup.bRequest, setup.wValue, setup.wIndex, setup.wLength, -ENODEV, {}};
        gone.outData.assign (out.begin(), out.end());
        device.GetTrace().Append (std::move (gone));
        g_object_unref (buffer);
        g_object_unref (urbData);
        return Complete (client, ENODEV);
    }
    const ControlOutcome outcome = RunControlTransfer (device, claims, IdOf (client), setup, out, clock());
    if (outcome.submitErrno != 0)
    {
        g_object_unref (buffer);
        g_object_unref (urbData);
        return Complete (client, outcome.submitErrno);
    }
    std::memcpy (stage, outcome.inData.data(), std::min (room, outcome.inData.size()));
    // A result of 18 becomes actual_length 18 with status 0, and -EPIPE becomes length 0 with
    // status -EPIPE. The submit itself succeeds either way; the host learns the result on reaping.
    urb->actual_length = outcome.result > 0 ? outcome.result : 0;
    urb->status = outcome.result < 0 ? outcome.result : 0;
    // With no answer the URB stays pending until the host discards it, its client goes or the
    // device is pulled.
    const bool answered = outcome.kind != ControlReply::Kind::NoAnswer;
    // The queue takes over the reference to urbData, so it is not released here, and adds one to
    // the client. It is filled before onChange runs, so a handler that disconnects the node finds
    // this URB in it.
    urbs.push_back ({static_cast<UMockdevIoctlClient*> (g_object_ref (client)), urbData, outcome.traceIndex, answered});
    g_object_unref (buffer);
    if (auto change = device.TakeBusChange())
        onChange (*this, *change);
    Complete (client, 0);
}

void UsbfsNode::Reap (UMockdevIoctlClient* client, UMockdevIoctlData* arg)
{
    // Takes the client's oldest reapable URB and passes over pending ones: with A pending and B
    // done, B comes back first.
    const auto it =
        std::find_if (urbs.begin(), urbs.end(), [client] (const Urb& u) { return u.client == client && u.reapable; });
    if (it == urbs.end())
        return Complete (client, connected ? EAGAIN : ENODEV);
    UMockdevIoctlData* slot = Resolve<void*> (arg);
    if (slot == nullptr)
        return Complete (client, EFAULT);
    // Hands back the address of the URB the host submitted, by which libusb finds its transfer.
    // The URB leaves the queue only past this point, so a failed resolve above keeps it for the
    // next reap.
    umockdev_ioctl_data_set_ptr (slot, 0, it->data);
    Complete (client, 0);
    g_object_unref (slot);
    g_object_unref (it->data);
    g_object_unref (it->client);
    urbs.erase (it);
}

void UsbfsNode::Discard (UMockdevIoctlClient* client, UMockdevIoctlData* arg)
{
    // Here arg carries the URB's address as a plain value, not a struct to resolve. It is matched
    // against the address each queued URB came from.
    gulong address = 0;
    std::memcpy (&address, arg->data, std::min<std::size_t> (sizeof address, static_cast<std::size_t> (arg->data_len)));
    const auto it = std::find_if (urbs.begin(), urbs.end(),
                                  [&] (const Urb& u) { return u.client == client && u.data->client_addr == address; });
    if (it == urbs.end() || it->reapable)
        return Complete (client, EINVAL);
    auto* urb = As<usbdevfs_urb> (it->data);
    urb->status = -ENOENT;
    urb->actual_length = 0;
    // A discarded URB stays queued and is reaped like a finished one, with -ENOENT as its status.
    it->reapable = true;
    device.GetTrace().SetResult (it->traceIndex, -ENOENT);
    Complete (client, 0);
}

void UsbfsNode::SignalReadiness()
{
    if (fifo < 0)
        return;
    // One FIFO serves all clients, so a single reapable URB makes the node writable for each of
    // them. While connected, a client with none of its own gets EAGAIN from Reap.
    const bool waiting = std::any_of (urbs.begin(), urbs.end(), [] (const Urb& u) { return u.reapable; });
    // fifoFull mirrors the pipe, which has to be full exactly when nothing waits. If that already
    // holds, no syscall is needed.
    if (waiting == !fifoFull)
        return;
    FillOrDrain (fifo, !waiting);
    fifoFull = !waiting;
}

} // namespace velmora::sim
