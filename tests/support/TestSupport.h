#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <sstream>
#include <string>
#include <sys/resource.h>

// What the app asks of the desktop stays inside a test process: the support
// log each MainComponent keeps goes to a scratch directory, never among the
// person's real ones, and no update takes a sleep inhibitor from the
// machine's own logind.
class PrivateTestEnvironment final
{
public:
    PrivateTestEnvironment()
    {
        stateHome.createDirectory();
        ::setenv ("XDG_STATE_HOME", stateHome.getFullPathName().toRawUTF8(), 1);
        ::setenv ("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/velmora-test/system_bus_socket", 1);
    }
    ~PrivateTestEnvironment() { stateHome.deleteRecursively(); }

private:
    juce::File stateHome = juce::File::createTempFile ("velmora-state");
};

// Captures what the code under test writes to a standard stream, std::cout
// unless told otherwise.
class StreamCapture final
{
public:
    explicit StreamCapture (std::ostream& target = std::cout)
        : stream (target)
        , previous (target.rdbuf (captured.rdbuf()))
    {
    }
    ~StreamCapture() { stream.rdbuf (previous); }
    std::string Text() const { return captured.str(); }

private:
    std::ostream& stream;
    std::ostringstream captured;
    std::streambuf* previous;
};
using CoutCapture = StreamCapture;

// A disk that is full from a given size on, for the files this process
// writes: a write past the limit fails with EFBIG (its signal ignored), one
// that crosses it is cut short, as on a disk that fills up.
class FileSizeLimit final
{
public:
    explicit FileSizeLimit (rlim_t bytes)
        : previousSignal (std::signal (SIGXFSZ, SIG_IGN))
    {
        ::getrlimit (RLIMIT_FSIZE, &previous);
        rlimit limit = previous;
        limit.rlim_cur = bytes;
        ::setrlimit (RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit()
    {
        ::setrlimit (RLIMIT_FSIZE, &previous);
        std::signal (SIGXFSZ, previousSignal);
    }
    FileSizeLimit (const FileSizeLimit&) = delete;
    FileSizeLimit& operator= (const FileSizeLimit&) = delete;

private:
    void (*previousSignal) (int);
    rlimit previous{};
};

// Runs the code under test in a time zone of the test's choosing.
class TimeZone final
{
public:
    explicit TimeZone (const char* zone)
        : wasSet (std::getenv ("TZ") != nullptr)
        , previous (wasSet ? std::getenv ("TZ") : "")
    {
        ::setenv ("TZ", zone, 1);
        ::tzset();
    }
    ~TimeZone()
    {
        if (wasSet)
            ::setenv ("TZ", previous.c_str(), 1);
        else
            ::unsetenv ("TZ");
        ::tzset();
    }
    TimeZone (const TimeZone&) = delete;
    TimeZone& operator= (const TimeZone&) = delete;

private:
    bool wasSet;
    std::string previous;
};

// Runs the message loop for a while so that posted messages are delivered.
inline void PumpMessages (int milliseconds = 50)
{
    juce::MessageManager::getInstance()->runDispatchLoopUntil (milliseconds);
}

template <typename Condition> bool PumpUntil (Condition condition, int timeoutMs = 20000)
{
    const auto end = juce::Time::getMillisecondCounter() + static_cast<juce::uint32> (timeoutMs);
    while (!condition())
    {
        if (juce::Time::getMillisecondCounter() > end)
            return false;
        PumpMessages (10);
    }
    return true;
}

inline juce::TextEditor* FindLog (juce::Component& parent)
{
    for (auto* child : parent.getChildren())
        if (auto* editor = dynamic_cast<juce::TextEditor*> (child))
            return editor;
    return nullptr;
}

inline juce::Button* FindButton (juce::Component& parent)
{
    for (auto* child : parent.getChildren())
        if (auto* button = dynamic_cast<juce::Button*> (child))
            return button;
    return nullptr;
}
