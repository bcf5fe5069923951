/*
 * Filters libusb's log through a global callback into one string that all instances share, with a
 * mutex guarding both that string and the count of holders.
 */
#include "LibusbWarnings.h"

#include <libusb.h>
#include <mutex>

namespace
{
std::mutex collectedMutex;
std::string collected;
int holders = 0; // guarded by collectedMutex

void Collect (libusb_context*, enum libusb_log_level, const char* line)
{
    const std::string text (line);
    if (text.find ("left some devices open") == std::string::npos &&
        text.find ("still referenced") == std::string::npos)
        return;
    const std::lock_guard<std::mutex> lock (collectedMutex);
    collected += text;
}
} // namespace

LibusbWarnings::LibusbWarnings()
{
    const std::lock_guard<std::mutex> lock (collectedMutex);
    // A second holder finds 1 here and leaves the callback as it is.
    if (holders++ > 0)
        return;
    libusb_set_option (nullptr, LIBUSB_OPTION_LOG_LEVEL, LIBUSB_LOG_LEVEL_WARNING);
    libusb_set_log_cb (nullptr, &Collect, LIBUSB_LOG_CB_GLOBAL);
}

LibusbWarnings::~LibusbWarnings()
{
    const std::lock_guard<std::mutex> lock (collectedMutex);
    // The collected text is not cleared, so a later first holder appends to it.
    if (--holders == 0)
        libusb_set_log_cb (nullptr, nullptr, LIBUSB_LOG_CB_GLOBAL);
}

std::string LibusbWarnings::Text()
{
    const std::lock_guard<std::mutex> lock (collectedMutex);
    return collected;
}
