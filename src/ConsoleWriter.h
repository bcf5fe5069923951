#pragma once

#include "UpdateProgress.h"

#include <mutex>
#include <ostream>
#include <string>
#include <vector>

// The command line's one writer to the terminal. Every line the command line
// writes, to standard output or standard error, goes through it, from any
// thread, and stays whole.
//
// Where standard error is a terminal (and TERM is set and not "dumb"), it
// also keeps a block of progress lines below everything written, one per
// unit under way: its name, a bar, the percentage and the phase, each cut to
// the terminal's width. A line written meanwhile goes above the block, which
// is then drawn again. Anywhere else it writes the lines and nothing more:
// no bar, no control character. It uses no colour.
class ConsoleWriter final
{
public:
    ConsoleWriter();
    ~ConsoleWriter(); // takes the block away

    // `text` usually ends with its line feed; while a line is left open the
    // block stays away, so that nothing is drawn in the middle of it. False
    // when `to` could not take it (StandardStreams).
    bool Line (std::ostream& to, const std::string& text);

    // A unit's progress joins the block from the run its next Begin() makes,
    // and leaves it when untracked. `progress` must outlive its tracking.
    void Track (const std::string& name, const UpdateProgress& progress);
    void Untrack (const UpdateProgress& progress);

    // Draws the block again with the units' progress now; the caller calls
    // it no more than ten times a second.
    void Redraw();
    // How long a caller that waits for something else may sleep before the
    // block is due to be drawn again: -1 (no limit) when there is no block.
    int RedrawWaitMs() const { return live ? kRedrawMs : -1; }

private:
    static constexpr int kRedrawMs = 100; // ten times a second

    struct Unit final
    {
        std::string name;
        const UpdateProgress* progress;
        ProgressDisplay display;
    };

    void Clear();
    void Draw();
    std::string UnitLine (Unit& unit, unsigned width) const;

    const bool live;
    std::mutex mutex;
    std::vector<Unit> units;
    size_t drawn = 0;               // lines of the block on the terminal now
    bool lineOpen = false;          // the last text written did not end its line
    std::vector<std::string> shown; // the block's lines as last drawn
};

// The command line's writer, made on first use.
ConsoleWriter& Console();
