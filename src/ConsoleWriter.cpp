/*
 * Keeps a block of progress lines at the bottom of the terminal while ordinary text scrolls above
 * it. Line() and Untrack() take the block off, make their change and draw it again; Redraw() does
 * so only when the block would read differently. One mutex covers the units, the count of drawn
 * lines and the open-line flag, so the private helpers expect their caller to hold it.
 */
#include "ConsoleWriter.h"

#include "BinaryData.h"
#include "DfuDownload.h"
#include "StandardStreams.h"

#include <juce_core/juce_core.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sys/ioctl.h>
#include <unistd.h>

namespace
{
// ECMA-48 sequences every terminal emulator takes: up one line, erase it.
constexpr const char* kUpOneLine = "\x1b[1A";
constexpr const char* kEraseLine = "\x1b[2K";

constexpr unsigned kFallbackWidth = 80;
constexpr unsigned kBarWidth = 20;
constexpr int kFullPercent = 100;

bool StandardErrorIsATerminal()
{
    const char* term = std::getenv ("TERM");
    return ::isatty (STDERR_FILENO) == 1 && term != nullptr && *term != '\0' && std::strcmp (term, "dumb") != 0;
}

unsigned TerminalWidth()
{
    winsize size{};
    // The call can succeed and still report zero columns, which gets the fallback too.
    if (::ioctl (STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    return kFallbackWidth;
}

const char* PhaseName (UpdateProgress::Phase phase)
{
    switch (phase)
    {
        case UpdateProgress::Phase::Starting: return "switching to DFU mode";
        case UpdateProgress::Phase::WaitingForDfu: return "waiting for DFU mode";
        case UpdateProgress::Phase::Downloading: return "downloading";
        case UpdateProgress::Phase::WaitingForApp: return "returning to application mode";
        case UpdateProgress::Phase::Verifying: return "checking the version";
    }
    return "";
}
} // namespace

ConsoleWriter::ConsoleWriter()
    : live (StandardErrorIsATerminal())
{
}

ConsoleWriter::~ConsoleWriter()
{
    const std::lock_guard<std::mutex> lock (mutex);
    Clear();
}

bool ConsoleWriter::Line (std::ostream& to, const std::string& text)
{
    const std::lock_guard<std::mutex> lock (mutex);
    Clear();
    const bool written = StandardStreams::Write (to, text);
    // Empty text leaves the flag as it was. After "ab" the flag is set and Draw() does nothing; a
    // following "c\n" clears it and the block comes back.
    if (!text.empty())
        lineOpen = text.back() != '\n';
    Draw();
    return written;
}

void ConsoleWriter::Track (const std::string& name, const UpdateProgress& progress)
{
    const std::lock_guard<std::mutex> lock (mutex);
    Unit unit{name, &progress, {}};
    // Nothing is drawn here: the unit first shows at the next Redraw() or Line().
    unit.display.Restart (progress.NextRun());
    units.push_back (std::move (unit));
}

void ConsoleWriter::Untrack (const UpdateProgress& progress)
{
    const std::lock_guard<std::mutex> lock (mutex);
    Clear();
    units.erase (std::remove_if (units.begin(), units.end(), [&] (const Unit& u) { return u.progress == &progress; }),
                 units.end());
    Draw();
}

void ConsoleWriter::Redraw()
{
    const std::lock_guard<std::mutex> lock (mutex);
    if (!live || lineOpen)
        return;
    // Nothing is written again while the block would read the same.
    const auto width = TerminalWidth();
    std::vector<std::string> now;
    for (auto& unit : units)
        now.push_back (UnitLine (unit, width));
    // The first call after Track() finds one line more than was shown, and so draws.
    if (now == shown && drawn == now.size())
        return;
    Clear();
    Draw();
}

void ConsoleWriter::Clear()
{
    std::string erase;
    // Each drawn line ended with a line feed, so the cursor rests just below the block and ends
    // where its first line began. The count reaches zero, so a second call writes nothing.
    for (; drawn > 0; --drawn)
        erase += std::string (kUpOneLine) + kEraseLine;
    if (!erase.empty())
        StandardStreams::Write (std::cerr, erase);
}

void ConsoleWriter::Draw()
{
    // Returning here leaves drawn at zero, so Clear() sends no control sequences where there is no
    // live terminal.
    if (!live || lineOpen)
        return;
    const auto width = TerminalWidth();
    shown.clear();
    std::string block;
    for (auto& unit : units)
    {
        shown.push_back (UnitLine (unit, width));
        block += shown.back() + "\n";
    }
    drawn = shown.size();
    if (!block.empty())
        StandardStreams::Write (std::cerr, block);
}

std::string ConsoleWriter::UnitLine (Unit& unit, unsigned width) const
{
    const auto snapshot = unit.progress->Read();
    unit.display.Update (snapshot, juce::Time::getMillisecondCounter(),
                         dfu::RequestCount (static_cast<size_t> (BinaryData::velmorafirmware_binSize)));
    const int percent = unit.display.Percent();
    // Rounds down: 37 gives 7 marks and 13 dots, 99 gives 19 marks. The percentage must stay
    // within 0 to 100, as the unsigned subtraction below would wrap.
    const auto filled = static_cast<size_t> (percent) * kBarWidth / kFullPercent;
    std::string line = unit.name + " [" + std::string (filled, '#') + std::string (kBarWidth - filled, '.') + "] " +
                       std::to_string (percent) + "% " + PhaseName (snapshot.phase);
    // One column short of the width: a line that fills it wraps on some terminals.
    if (width > 1 && line.size() > width - 1)
        line.resize (width - 1);
    return line;
}

ConsoleWriter& Console()
{
    // Initialised once even when threads race to the first call; its destructor runs at normal
    // exit.
    static ConsoleWriter writer;
    return writer;
}
