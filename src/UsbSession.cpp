/*
 * Pairs each successful libusb_init with one libusb_exit through a flag that moves with the
 * session.
 */
#include "UsbSession.h"

#include <libusb.h>
#include <utility>

UsbSession UsbSession::Start()
{
    UsbSession session;
    session.up = libusb_init (nullptr) == 0;
    return session;
}

// The source is left down, so its destructor does not call libusb_exit again.
UsbSession::UsbSession (UsbSession&& other) noexcept
    : up (std::exchange (other.up, false))
{
}

UsbSession& UsbSession::operator= (UsbSession&& other) noexcept
{
    if (this != &other)
    {
        End();
        up = std::exchange (other.up, false);
    }
    return *this;
}

UsbSession::~UsbSession() { End(); }

void UsbSession::End()
{
    if (up)
        libusb_exit (nullptr);
    up = false;
}
