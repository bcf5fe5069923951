#pragma once

#include <juce_core/juce_core.h>

#include <functional>
#include <optional>

// When the connection to the X server is lost (a server that crashed, a
// session that ended its display before it signalled its apps), Xlib calls
// its I/O error handler and, once that returns, ends the process with
// exit(1), whatever the worker is doing, and runs the static destructors
// while the app's other threads (the bus's, the desktop's) still run. JUCE's
// handler only stops the message loop. This one, put in after JUCE's, first
// has what must not be cut short finished, and the process then ends with
// the status that gives, or with Xlib's 1 when there was nothing to finish,
// through ProcessEnd: the buffered output goes out, nothing else runs.
class DisplayLoss final
{
public:
    // Called on the message thread once the display is gone, with the
    // message loop no longer running and the display not to be used again:
    // finishes what must not be cut short and returns the exit status, or
    // nothing when there is nothing to finish. The process ends as soon as
    // it returns.
    using Finish = std::function<std::optional<int>()>;

    // Message thread; opens JUCE's X connection if need be, and so has
    // JUCE's handler in place first.
    explicit DisplayLoss (Finish finishFirst);
    // JUCE's handler is Xlib's again.
    ~DisplayLoss();

private:
    Finish finish;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (DisplayLoss)
};
