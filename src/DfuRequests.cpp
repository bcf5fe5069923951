/*
 * Turns each DFU step into one blocking libusb control transfer and hands the result straight
 * back, so judging errors and short transfers is left to the caller. Requests without data share
 * one helper, while the block download and the status read build their own transfers. Nothing is
 * kept between calls: the order of requests, the polling and the waits belong to the caller.
 */
#include "DfuRequests.h"

#include <iterator>

namespace dfu
{
namespace
{
// A class request that carries no data: the two mode switches, DFU_CLRSTATUS and DFU_ABORT.
int SendNoDataRequest (libusb_device_handle* handle, uint8_t request, uint32_t interfaceIndex)
{
    // With no data stage, success returns 0, so callers can only test for a negative result.
    return libusb_control_transfer (handle, kRequestTypeOut, request, 0, static_cast<uint16_t> (interfaceIndex),
                                    nullptr, 0, kTransferTimeoutMs);
}
} // namespace

const char* StatusName (uint8_t status)
{
    // Indexed by bStatus, so the order is fixed: 4 gives "errERASE".
    static constexpr const char* names[] = {
        "OK",      "errTARGET", "errFILE",    "errWRITE",      "errERASE",    "errCHECK_ERASED",
        "errPROG", "errVERIFY", "errADDRESS", "errNOTDONE",    "errFIRMWARE", "errVENDOR",
        "errUSBR", "errPOR",    "errUNKNOWN", "errSTALLEDPKT",
    };
    // The byte comes from the device; 16 or more would read past the table.
    return status < std::size (names) ? names[status] : "an unknown status";
}

const char* StateName (uint8_t state)
{
    // Must keep the order of the State enum: 5, kDfuDnloadIdle, gives "dfuDNLOAD-IDLE".
    static constexpr const char* names[] = {
        "appIDLE",        "appDETACH",        "dfuIDLE",     "dfuDNLOAD-SYNC",         "dfuDNBUSY",
        "dfuDNLOAD-IDLE", "dfuMANIFEST-SYNC", "dfuMANIFEST", "dfuMANIFEST-WAIT-RESET", "dfuUPLOAD-IDLE",
        "dfuERROR",
    };
    return state < std::size (names) ? names[state] : "an unknown state";
}

int ResetIntoDfu (libusb_device_handle* handle, uint32_t runTimeInterface)
{
    return SendNoDataRequest (handle, kResetIntoDfu, runTimeInterface);
}

int ResetFromDfu (libusb_device_handle* handle, uint32_t dfuInterface)
{
    return SendNoDataRequest (handle, kResetFromDfu, dfuInterface);
}

int Dnload (libusb_device_handle* handle, uint16_t blockNumber, const uint8_t* data, uint16_t length)
{
    // libusb only reads the data of a host-to-device transfer.
    auto* out = length > 0 ? const_cast<uint8_t*> (data) : nullptr;
    // The block number travels in wValue.
    return libusb_control_transfer (handle, kRequestTypeOut, kDnload, blockNumber, kDfuModeInterface, out, length,
                                    kTransferTimeoutMs);
}

int GetStatus (libusb_device_handle* handle, Status& status)
{
    uint8_t reply[kStatusLength] = {};
    const auto got = libusb_control_transfer (handle, kRequestTypeIn, kGetStatus, 0, kDfuModeInterface, reply,
                                              kStatusLength, kTransferTimeoutMs);
    // On an error or a short reply `status` keeps what the caller had in it, and a fresh Status
    // reads as OK, so the return value must be checked first.
    if (got == kStatusLength)
    {
        status.status = reply[kStatusByte];
        // Lowest byte first: 0x2c 0x01 0x00 gives 44 + 256 = 300 ms.
        status.pollTimeout = std::chrono::milliseconds (reply[kPollTimeoutByte] | reply[kPollTimeoutByte + 1] << 8 |
                                                        reply[kPollTimeoutByte + 2] << 16);
        status.state = reply[kStateByte];
    }
    return got;
}

int ClrStatus (libusb_device_handle* handle) { return SendNoDataRequest (handle, kClrStatus, kDfuModeInterface); }

int Abort (libusb_device_handle* handle) { return SendNoDataRequest (handle, kAbort, kDfuModeInterface); }
} // namespace dfu
