#pragma once

#include "../unit/TestSupport.h"

#include <libusb.h>
#include <mutex>
#include <streambuf>
#include <string>
#include <vector>

// Captures std::cout while another thread may be writing to it.
class SharedCoutCapture final : private std::streambuf
{
public:
    SharedCoutCapture()
        : previous (std::cout.rdbuf (this))
    {
    }
    ~SharedCoutCapture() override { std::cout.rdbuf (previous); }

    std::string Text() const
    {
        const std::lock_guard<std::mutex> lock (mutex);
        return text;
    }
    bool Contains (const std::string& part) const { return Text().find (part) != std::string::npos; }

private:
    int_type overflow (int_type c) override
    {
        if (c != traits_type::eof())
        {
            const std::lock_guard<std::mutex> lock (mutex);
            text.push_back (static_cast<char> (c));
        }
        return c;
    }
    std::streamsize xsputn (const char* s, std::streamsize n) override
    {
        const std::lock_guard<std::mutex> lock (mutex);
        text.append (s, static_cast<size_t> (n));
        return n;
    }

    mutable std::mutex mutex;
    std::string text;
    std::streambuf* previous;
};

// libusb's own accounting: at libusb_exit it warns of handles left open and
// of devices still referenced. Only those warnings are kept; the errors that
// the simulated faults provoke are expected. Installed before the code under
// test initialises the default context.
class LibusbWarnings final
{
public:
    LibusbWarnings()
    {
        libusb_set_option (nullptr, LIBUSB_OPTION_LOG_LEVEL, LIBUSB_LOG_LEVEL_WARNING);
        libusb_set_log_cb (nullptr, &LibusbWarnings::Collect, LIBUSB_LOG_CB_GLOBAL);
    }
    ~LibusbWarnings() { libusb_set_log_cb (nullptr, nullptr, LIBUSB_LOG_CB_GLOBAL); }

    static std::string Text()
    {
        const std::lock_guard<std::mutex> lock (Mutex());
        return Collected();
    }

private:
    static void Collect (libusb_context*, enum libusb_log_level, const char* line)
    {
        const std::string text (line);
        if (text.find ("left some devices open") == std::string::npos &&
            text.find ("still referenced") == std::string::npos)
            return;
        const std::lock_guard<std::mutex> lock (Mutex());
        Collected() += text;
    }
    static std::mutex& Mutex()
    {
        static std::mutex m;
        return m;
    }
    static std::string& Collected()
    {
        static std::string s;
        return s;
    }
};
