#pragma once

#include "LogView.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <string>

// A file per run of the app that holds what its log view shows, each line
// behind the time it appeared, for a person to attach to a request for help.
// It lives under $XDG_STATE_HOME/velmora-updater/ (by default
// ~/.local/state/velmora-updater/), is named by the time the run began,
// starts with the app's, libusb's and the kernel's versions, and only
// kRunsKept files are kept: this run's, whatever the clock says, and the
// newest of the others. Names and stamps are UTC, so that the files sort as
// the runs began across a change of summer time.
//
// It follows the view rather than the worker: the view's own change
// notifications (on the message thread) bring the text in, so writing it
// never holds the worker up.
//
// The folder is read back (its oldest runs are removed), so it is used only
// when it is a real folder of this user's that no other user may write to,
// and nothing in it is ever followed: it is opened without following a link,
// and everything in it is reached through that one open folder. A file that
// cannot be kept costs one line on standard error and a reason for whoever
// asked for one (the window shows it); the run goes on without it, and a
// file that got nothing at all is not left behind as the newest run.
//
// A file holds kFileLimitMiB mebibytes at most: the line that would take it
// past that gives way to a last one that says it stops there, and nothing
// more is written to it.
class SupportLog final : private juce::TextEditor::Listener, private LogView::Keeper
{
public:
    static constexpr int kRunsKept = 20;
    // A device left restarting every few seconds adds some 4 MiB of lines a
    // day: 8 MiB keep two days of it, and far more than any update needs,
    // while the runs kept take 160 MiB at the most.
    static constexpr size_t kFileLimitMiB = 8;

    // Why this run's file cannot be kept, as "<where>: <why>".
    using LossReport = std::function<void (const juce::String& where)>;

    explicit SupportLog (juce::TextEditor& view);
    // Keeps what the view lets go, too.
    explicit SupportLog (LogView& view);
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
    // `report` hears once why the file cannot be kept: at once when it is
    // already lost, or later, when a write fails. It may add to the view. It
    // is not called from the destructor, whose owner is going.
    void ReportLossTo (LossReport report);
    // `report` hears once that the file has reached its limit and takes
    // nothing more; as for a loss, it may add to the view.
    using FullReport = std::function<void()>;
    void ReportFullTo (FullReport report);

private:
    void textEditorTextChanged (juce::TextEditor&) override;
    void TakeAllShown() override { TakeNewText(); }
    void FrontMoved (int shift) override;
    LogView::Kept WhereKept() const override;
    void TakeNewText();
    void WriteStamped (const std::string& text);
    void WriteLastLine (const std::string& stamped, const std::string& stamp);
    bool OpenFolder (const juce::File& folder);
    bool OpenFile (const juce::File& folder);
    void RemoveOldRuns() const;
    void Write (const std::string& bytes);
    void GiveUp (const juce::String& where, const juce::String& why);
    void RemoveFileIfEmpty();

    juce::TextEditor& view;
    LogView* keptView = nullptr; // the view whose lines let go this log keeps
    juce::File file;
    int folderDescriptor = -1;
    int descriptor = -1;
    size_t bytesWritten = 0;
    int charactersTaken = 0; // of the view's text, already in the file
    bool followingView = true;
    bool atLineStart = true;
    bool full = false; // the file has reached its limit
    juce::String loss; // "<where>: <why>" once the file is lost
    LossReport reportLoss;
    FullReport reportFull;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SupportLog)
};
