#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <deque>

// The window's log: read-only, word-wrapped text that only ever grows at its
// end. It shows the last kLinesShown lines at most: past them, the oldest
// kLinesLetGoAtOnce go, and one line stands in their place that says where
// the whole run is kept. What follows the view's text by its position (the
// support log, its keeper) takes what it has not taken yet before they go,
// and hears how far the rest moved; a place in the text taken with End()
// holds however many lines go after it. Message thread only.
class LogView final : public juce::TextEditor
{
public:
    // A person reads hours of the log in the window, not days: 5,000 lines
    // are about four hours of a device that restarts every few seconds, a
    // few megabytes of the view's memory (each word it shows is an object of
    // its own). The whole run is in its support log.
    static constexpr size_t kLinesShown = 5000;
    // Taking text from the front lays the whole view out again, so lines go a
    // tenth of the limit at a time: spread over the appends that follow, that
    // costs a fraction of what one of them does.
    static constexpr size_t kLinesLetGoAtOnce = 500;

    // Where the lines the view lets go are kept.
    struct Kept
    {
        juce::File file;        // none when the run has no file
        bool everyLine = false; // the file still takes every line shown
    };

    class Keeper
    {
    public:
        virtual ~Keeper() = default;
        // Lines are about to go: whatever of the view's text the keeper has
        // not taken yet, it takes now. It may add to the view.
        virtual void TakeAllShown() = 0;
        // They went: what stood at `index` now stands at `index + shift`.
        virtual void FrontMoved (int shift) = 0;
        virtual Kept WhereKept() const = 0;
    };

    LogView();

    // Adds `text` at the end, wherever the caret or the selection is.
    void insertTextAtCaret (const juce::String& text) override;

    // Who keeps the lines let go: one keeper at most, which takes itself off
    // (with nullptr) before it goes.
    void KeptBy (Keeper* keeper);

    // A place in the log's text: the end, now.
    using Mark = juce::int64;
    Mark End() const;
    // The text from `mark` to the end, but for what has gone since.
    juce::String TextSince (Mark mark) const;

private:
    void CountLines (const juce::String& added);
    void LetGoOldest();
    juce::String LetGoLine() const;

    Keeper* keeper = nullptr;
    std::deque<int> lines;           // the characters of each line shown, its line feed included
    int openLine = 0;                // the characters of the last line, while it has no line feed
    int frontLength = 0;             // the let-go line's characters, once lines have gone
    juce::int64 charactersLetGo = 0; // of the log's own text, so far
    bool lettingGo = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (LogView)
};
