#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <string>

// A file per run of the app that holds what its log view shows, each line
// behind the time it appeared, for a person to attach to a request for help.
// It lives under $XDG_STATE_HOME/velmora-updater/ (by default
// ~/.local/state/velmora-updater/), starts with the app's, libusb's and the
// kernel's versions, and only the newest kRunsKept files are kept.
//
// It follows the view rather than the worker: the view's own change
// notifications (on the message thread) bring the text in, so writing it
// never holds the worker up. A file that cannot be written costs one line on
// standard error, and the run goes on without it.
class SupportLog final : private juce::TextEditor::Listener
{
public:
    static constexpr int kRunsKept = 20;

    explicit SupportLog (juce::TextEditor& view);
    // Takes in whatever the view shows that the file does not hold yet.
    ~SupportLog() override;

    // Where the files go: $XDG_STATE_HOME when it is an absolute path, as the
    // XDG base directory rules ask, and ~/.local/state otherwise.
    static juce::File Directory();

    // This run's file; a non-existent file when it could not be made.
    const juce::File& File() const { return file; }

    // The view shows nothing more (its display is gone). Message thread:
    // takes in what the view shows that the file does not hold yet, and
    // follows the view no longer.
    void StopFollowingView();
    // After that, the text the view would have shown, as it comes; from one
    // thread at a time.
    void Append (const std::string& text);

private:
    void textEditorTextChanged (juce::TextEditor&) override;
    void TakeNewText();
    void WriteStamped (const std::string& text);
    bool Open (const juce::File& directory);
    void RemoveOldRuns (const juce::File& directory) const;
    void Write (const std::string& bytes);
    void GiveUp (const juce::String& what, int error);

    juce::TextEditor& view;
    juce::File file;
    int descriptor = -1;
    int charactersTaken = 0; // of the view's text, already in the file
    bool followingView = true;
    bool atLineStart = true;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SupportLog)
};
