#pragma once

// Whether every process on the testbed has read the uevents sent to it.
// umockdev hands each udev monitor (libusb's among them) a datagram socket
// named <root>/event<N>; a datagram still queued there is a bus change that
// process has not seen yet, so its device list is still the old one.

#include <optional>
#include <string>

namespace velmora::sim
{

// True while some monitor socket under `root` holds an unread uevent, false
// once none does; nothing when the kernel's socket listing cannot be read.
std::optional<bool> UeventsUnread (const std::string& root);

} // namespace velmora::sim
