#pragma once

#include <chrono>
#include <cstdint>
#include <libusb.h>

// The requests the app sends a Velmora, one function each. Every one is a
// single synchronous control transfer on the default endpoint and returns
// what libusb returns: the bytes of its data stage, or a negative libusb
// error code.
namespace dfu
{
// bmRequestType: class requests addressed to an interface.
constexpr uint8_t kRequestTypeOut = 0x21; // host to device
constexpr uint8_t kRequestTypeIn = 0xa1;  // device to host

// bRequest: the Velmora's own two mode switches, the two USB DFU 1.1
// requests that carry the image, and the two that bring a device found in
// DFU mode back to the start of a download.
constexpr uint8_t kResetIntoDfu = 0xf2; // restart in DFU mode
constexpr uint8_t kResetFromDfu = 0xf3; // restart in application mode
constexpr uint8_t kDnload = 0x01;
constexpr uint8_t kGetStatus = 0x03;
constexpr uint8_t kClrStatus = 0x04;
constexpr uint8_t kAbort = 0x06;

// In DFU mode the firmware-upgrade interface is interface 0: DNLOAD and
// GETSTATUS go there, and it is the one the download claims.
constexpr uint16_t kDfuModeInterface = 0;

// No transfer waits longer than this for the device.
constexpr unsigned int kTransferTimeoutMs = 5000;

// The DFU 1.1 status reply: bStatus, bwPollTimeout (24 bits, little-endian),
// bState, iString.
constexpr int kStatusLength = 6;
constexpr int kStatusByte = 0;
constexpr int kPollTimeoutByte = 1;
constexpr int kStateByte = 4;
constexpr uint8_t kStatusOk = 0x00;

// bState values, as DFU 1.1 numbers them.
enum State : uint8_t
{
    kAppIdle = 0,
    kAppDetach = 1,
    kDfuIdle = 2,
    kDfuDnloadSync = 3,
    kDfuDnBusy = 4,
    kDfuDnloadIdle = 5,
    kDfuManifestSync = 6,
    kDfuManifest = 7,
    kDfuManifestWaitReset = 8,
    kDfuUploadIdle = 9,
    kDfuError = 10,
};

struct Status final
{
    uint8_t status = kStatusOk;
    // How long the device asks the host to wait before its next request.
    std::chrono::milliseconds pollTimeout{};
    uint8_t state = kAppIdle;
};

// The names DFU 1.1 gives a bStatus and a bState, as the log shows them.
const char* StatusName (uint8_t status);
const char* StateName (uint8_t state);

// Application mode: wIndex is the position of the device's run-time
// firmware-upgrade interface, which the caller has claimed.
int ResetIntoDfu (libusb_device_handle* handle, uint32_t runTimeInterface);
// DFU mode: wIndex is the interface the device's record names.
int ResetFromDfu (libusb_device_handle* handle, uint32_t dfuInterface);
// One block of the image under its block number, or with no data (length
// 0) the end of the download.
int Dnload (libusb_device_handle* handle, uint16_t blockNumber, const uint8_t* data, uint16_t length);
// Fills `status` when the whole reply arrived, that is when it returns
// kStatusLength.
int GetStatus (libusb_device_handle* handle, Status& status);
// Leave dfuERROR for dfuIDLE, and leave an unfinished transfer for dfuIDLE.
int ClrStatus (libusb_device_handle* handle);
int Abort (libusb_device_handle* handle);
} // namespace dfu
