/*
 * Holds the DFU numbers that go over the wire and declares the two functions that pack them into
 * bytes; the engine and the fault options share them, so a changed value changes the protocol.
 */
#pragma once

// Device Firmware Upgrade 1.1 as the Velmora speaks it.

#include "Descriptors.h"

#include <cstdint>

namespace velmora::sim::dfu
{

inline constexpr std::uint8_t kSubClass = 0x01;
inline constexpr std::uint8_t kProtocolRunTime = 0x01;
inline constexpr std::uint8_t kProtocolDfuMode = 0x02;

inline constexpr std::uint8_t kRequestDetach = 0x00;
inline constexpr std::uint8_t kRequestDnload = 0x01;
inline constexpr std::uint8_t kRequestUpload = 0x02;
inline constexpr std::uint8_t kRequestGetStatus = 0x03;
inline constexpr std::uint8_t kRequestClrStatus = 0x04;
inline constexpr std::uint8_t kRequestGetState = 0x05;
inline constexpr std::uint8_t kRequestAbort = 0x06;

// DfuEngine::Handle() compares the whole bmRequestType with these two, so another type or
// recipient stalls.
inline constexpr std::uint8_t kRequestTypeOut = 0x21; // class, interface, host to device
inline constexpr std::uint8_t kRequestTypeIn = 0xa1;  // class, interface, device to host

// Unscoped and one byte wide, so a state goes into a reply without a cast. The engine keeps its
// state as a plain uint8_t, since a fault may set a value outside this list.
enum State : std::uint8_t
{
    kAppIdle = 0,
    kAppDetach = 1,
    kDfuIdle = 2,
    kDnloadSync = 3,
    kDnBusy = 4,
    kDnloadIdle = 5,
    kManifestSync = 6,
    kManifest = 7,
    kManifestWaitReset = 8,
    kUploadIdle = 9,
    kDfuError = 10,
};

// The error-status fault accepts 1 up to kErrStalledPkt, so that one has to stay the highest.
enum Status : std::uint8_t
{
    kOk = 0x00,
    kErrTarget = 0x01,
    kErrFile = 0x02,
    kErrWrite = 0x03,
    kErrErase = 0x04,
    kErrCheckErased = 0x05,
    kErrProg = 0x06,
    kErrVerify = 0x07,
    kErrAddress = 0x08,
    kErrNotDone = 0x09,
    kErrFirmware = 0x0a,
    kErrVendor = 0x0b,
    kErrUsbReset = 0x0c,
    kErrPowerOnReset = 0x0d,
    kErrUnknown = 0x0e,
    kErrStalledPkt = 0x0f,
};

// Matches what StatusReply() packs: 1 + 3 + 1 + 1 bytes.
inline constexpr std::size_t kStatusReplySize = 6;
inline constexpr std::size_t kStateReplySize = 1;

// bmAttributes of the functional descriptor
inline constexpr std::uint8_t kCanDownload = 0x01;
inline constexpr std::uint8_t kCanUpload = 0x02;
inline constexpr std::uint8_t kManifestationTolerant = 0x04;
inline constexpr std::uint8_t kWillDetach = 0x08;

inline constexpr std::uint8_t kFunctionalDescriptorType = 0x21;
// Sent as the descriptor's own first byte, so it must equal the number of bytes
// FunctionalDescriptor() lists.
inline constexpr std::uint8_t kFunctionalDescriptorSize = 9;
inline constexpr std::uint16_t kVersion11 = 0x0110;

// A transferSize above DfuEngine::kTransferSize would invite blocks that the engine stalls.
Bytes FunctionalDescriptor (std::uint8_t attributes, std::uint16_t detachTimeoutMs, std::uint16_t transferSize);

// GETSTATUS reply: bStatus, bwPollTimeout (24-bit LE), bState, iString.
Bytes StatusReply (std::uint8_t status, std::uint32_t pollTimeoutMs, std::uint8_t state);

} // namespace velmora::sim::dfu
