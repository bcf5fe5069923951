#pragma once

// libusb's default context, up for as long as its owner holds it. The window,
// the command line and the station each bring libusb up and let it go
// through one of these, and nothing else in the app calls libusb_init or
// libusb_exit. Whatever uses libusb under it must be gone before it goes.
class UsbSession final
{
public:
    // Holds nothing.
    UsbSession() = default;
    // Brings libusb up; Up() says whether it came.
    static UsbSession Start();

    UsbSession (UsbSession&& other) noexcept;
    UsbSession& operator= (UsbSession&& other) noexcept; // lets go of its own first
    UsbSession (const UsbSession&) = delete;
    UsbSession& operator= (const UsbSession&) = delete;
    ~UsbSession(); // lets libusb go, when it came up

    bool Up() const { return up; }

private:
    void End();

    bool up = false;
};
