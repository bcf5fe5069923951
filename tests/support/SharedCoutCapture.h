/*
 * Stands in as std::cout's buffer and appends what is written to a string under a mutex, so one
 * thread can poll the text while another prints.
 */
#pragma once

#include <iostream>
#include <mutex>
#include <streambuf>
#include <string>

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
    // No put area is set, so single characters arrive here and longer runs in xsputn.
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
    // Declared last because its initialiser installs this buffer, which needs the mutex and text
    // already constructed.
    std::streambuf* previous;
};
