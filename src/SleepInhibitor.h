#pragma once

#include <juce_core/juce_core.h>

#include <functional>
#include <string>

// Keeps the machine from sleeping (and, where the session may, from acting on
// its lid switch) while the Velmora is being flashed: a device cut off in the
// middle of a download is left in DFU mode. It holds a systemd-logind
// inhibitor lock, taken when it is made and let go when it is destroyed.
// Without a system bus or logind, or when logind says no, the update goes on
// all the same and one line on standard error says the machine may sleep.
class SleepInhibitor final
{
public:
    // Says, in words, that the machine may sleep; by default on standard
    // error, behind the program's name.
    using Note = std::function<void (const std::string& text)>;
    static void NoteOnStandardError (const std::string& text);

    explicit SleepInhibitor (const Note& note = NoteOnStandardError);
    ~SleepInhibitor();

private:
    int lock = -1; // logind lets go of the inhibitor once this is closed

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SleepInhibitor)
};
