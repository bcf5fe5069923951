#pragma once

#include <string>

// libusb's own accounting: at libusb_exit it warns of handles left open and
// of devices still referenced. Only those warnings are kept; the errors that
// the simulated faults provoke are expected. Collecting starts with the first
// instance, which must exist before the code under test initialises the
// default context, and stops with the last, so a test and the update it runs
// may each hold one.
class LibusbWarnings final
{
public:
    LibusbWarnings();
    ~LibusbWarnings();
    LibusbWarnings (const LibusbWarnings&) = delete;
    LibusbWarnings& operator= (const LibusbWarnings&) = delete;

    // Everything kept since the process started.
    static std::string Text();
};
