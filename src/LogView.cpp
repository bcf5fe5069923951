#include "LogView.h"

#include <algorithm>
#include <utility>

namespace
{
// The line that stands where older lines were let go, by where they are kept.
const juce::String kLetGo = "Older lines are no longer shown here; this run's log has them ";
const juce::String kAllKept = "all: ";
const juce::String kKeptUntilStopped = "up to where it stopped: ";
const juce::String kNoneKept = "Older lines are gone: this run's log cannot be saved.";
} // namespace

LogView::LogView()
{
    setMultiLine (true, true);
    setReadOnly (true);
    setCaretVisible (false);
}

void LogView::insertTextAtCaret (const juce::String& text)
{
    // Nothing to add leaves the person's caret and selection where they were.
    if (text.isEmpty())
        return;
    // Line breaks as the editor keeps them, so that lines are counted in its characters.
    const auto added = text.replace ("\r\n", "\n");
    moveCaretToEnd();
    juce::TextEditor::insertTextAtCaret (added);
    CountLines (added);
    // What the keeper adds to the view while lines go waits for the next time.
    if (lines.size() > kLinesShown && !lettingGo)
        LetGoOldest();
}

void LogView::KeptBy (Keeper* newKeeper) { keeper = newKeeper; }

LogView::Mark LogView::End() const { return charactersLetGo + getTotalNumChars() - frontLength; }

juce::String LogView::TextSince (Mark mark) const
{
    const auto start = frontLength + std::max<Mark> (0, mark - charactersLetGo);
    return getTextInRange ({static_cast<int> (std::min<Mark> (start, getTotalNumChars())), getTotalNumChars()});
}

void LogView::CountLines (const juce::String& added)
{
    for (auto c = added.getCharPointer(); !c.isEmpty();)
    {
        ++openLine;
        if (c.getAndAdvance() == '\n')
            lines.push_back (std::exchange (openLine, 0));
    }
}

void LogView::LetGoOldest()
{
    const juce::ScopedValueSetter<bool> once (lettingGo, true);
    const auto going = lines.size() - (kLinesShown - kLinesLetGoAtOnce);
    int end = frontLength;
    for (size_t i = 0; i < going; ++i)
        end += lines[i];
    lines.erase (lines.begin(), lines.begin() + static_cast<std::ptrdiff_t> (going));
    // Whatever it adds comes at the end, behind what goes.
    if (keeper != nullptr)
        keeper->TakeAllShown();
    // The let-go line says where the lines are now: it is written again only
    // when that has changed, since every edit at the front lays out all that
    // follows it. The view is left at its end, as after every line.
    const auto letGo = LetGoLine() + "\n";
    const bool unchanged = frontLength > 0 && getTextInRange ({0, frontLength}) == letGo;
    setHighlightedRegion ({unchanged ? frontLength : 0, end});
    juce::TextEditor::insertTextAtCaret (unchanged ? juce::String() : letGo);
    moveCaretToEnd();
    charactersLetGo += end - frontLength;
    frontLength = letGo.length();
    if (keeper != nullptr)
        keeper->FrontMoved (frontLength - end);
}

juce::String LogView::LetGoLine() const
{
    const auto kept = keeper != nullptr ? keeper->WhereKept() : Kept{};
    if (kept.file == juce::File())
        return kNoneKept;
    return kLetGo + (kept.everyLine ? kAllKept : kKeptUntilStopped) + kept.file.getFullPathName();
}
