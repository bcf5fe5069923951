#pragma once

// The lines an update logs, for building whole expectations. Standard output
// carries each line behind "UpdateThread :", between the worker's constructor
// and destructor lines; the log view shows the lines as they are.

#include <string>
#include <vector>

using Lines = std::vector<std::string>;

extern const std::string kStartLine;
// Deliberately without a line feed: on standard output the destructor's line
// follows it on the same line.
extern const std::string kFailedLine;
extern const std::string kNotFoundLine;

// The good update's lines up to the wait for DFU mode, up to the start of the
// download, and up to the return to application mode.
extern const Lines kIntoDfuLines;
extern const Lines kClaimedLines;
extern const Lines kDownloadedLines;

Lines Concat (Lines first, const Lines& then);
std::string Echoed (const Lines& lines); // standard output
std::string Joined (const Lines& lines); // the log view
