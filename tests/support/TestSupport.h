#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>

// The app keeps a support log for every MainComponent made: a test process
// keeps its own in a scratch directory, never among the person's real ones.
class ScratchStateHome final
{
public:
    ScratchStateHome()
    {
        directory.createDirectory();
        ::setenv ("XDG_STATE_HOME", directory.getFullPathName().toRawUTF8(), 1);
    }
    ~ScratchStateHome() { directory.deleteRecursively(); }

private:
    juce::File directory = juce::File::createTempFile ("velmora-state");
};

// Captures what the code under test writes to std::cout.
class CoutCapture final
{
public:
    CoutCapture()
        : previous (std::cout.rdbuf (captured.rdbuf()))
    {
    }
    ~CoutCapture() { std::cout.rdbuf (previous); }
    std::string Text() const { return captured.str(); }

private:
    std::ostringstream captured;
    std::streambuf* previous;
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
