#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <libusb.h>
#include <string>

// The block loop: cuts an image into DNLOAD blocks, paces them by the
// device's status replies and bounds the whole in time.
namespace dfu
{
constexpr int kFirmwareBlockSize = 64;

// Time limits. A healthy Velmora answers each request within milliseconds
// and writes its flash well inside kBusyLimit, so none of these is met on a
// good update. They bound a bad one: no single transfer waits longer than
// kTransferTimeoutMs (5 s), no block (or the manifestation) stays busy longer
// than kBusyLimit, no wait a status asks for lasts longer than kBusyLimit,
// and no new request is started after kDownloadLimit. The request under way
// at the limit can still take
//   5 s (its DNLOAD) + 10 s (busy polls, each wait ending inside kBusyLimit)
//   + 5 s (a GETSTATUS sent just before kBusyLimit ran out) + 10 s (the
//   capped wait its last reply asks for) = 30 s,
// so the worst case of a whole update, its 22 s of fixed waits included, is
//   20 s + 2 s + 5 s (ResetIntoDfu) + 120 s + 30 s + 5 s (ResetFromDfu)
// = 182 s, plus the time the person takes to dismiss the dialogs. Bringing
// a device found in DFU mode back to dfuIDLE happens inside kDownloadLimit.
constexpr auto kBusyLimit = std::chrono::seconds (10);
constexpr auto kDownloadLimit = std::chrono::seconds (120);

// Where the device's DFU state machine stands when the download begins:
// in dfuIDLE after a restart into DFU mode, or anywhere when it was already
// in DFU mode before the update asked it to switch.
enum class Start
{
    Idle,
    Anywhere,
};

// Downloads `image` to a device in DFU mode whose interface 0 is claimed:
// every block, then the empty DNLOAD that ends the download, each followed
// by its status, and `acknowledged` called after each of them that the
// device took. Returns an empty string on success, else the log line (with
// no line feed) that says where and why it stopped.
std::string DownloadImage (libusb_device_handle* handle, const uint8_t* image, size_t size,
                           std::function<void()> acknowledged = {}, Start start = Start::Idle);

// How many DNLOADs (each with its status) a download of `size` bytes takes:
// one per block and the one that ends it.
constexpr size_t RequestCount (size_t size) { return (size + kFirmwareBlockSize - 1) / kFirmwareBlockSize + 1; }
} // namespace dfu
