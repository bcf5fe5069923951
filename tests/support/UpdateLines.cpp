/*
 * Builds the expected text of an update from lists of log lines: each longer list extends the one
 * before it through Concat, and Echoed or Joined turns a list into one string.
 */
#include "UpdateLines.h"

const std::string kStartLine = "Starting device firmware update\n";
const std::string kFailedLine = "Firmware update failed.";
const std::string kNotFoundLine = "Could not find/open device\n";

const Lines kIntoDfuLines = {
    kStartLine,
    "Detaching device from application mode.\n",
    "Reset into dfu state command sent.\n",
    "Waiting for device to restart and enter DFU mode...\n",
};

// These lists are initialised in order of definition, so this one must stay below kIntoDfuLines,
// or it would read a vector not yet constructed.
const Lines kClaimedLines = Concat (kIntoDfuLines, {
                                                       "Device discovered. Attempting to claim interface ...\n",
                                                       "Device interface claimed.\n",
                                                       "... Downloading image to device\n",
                                                   });

const Lines kDownloadedLines = Concat (kClaimedLines, {
                                                          "... Download complete\n",
                                                          "Reset from dfu state command sent.\n",
                                                          "Returning device to application mode.\n",
                                                      });

// Takes the first list by value, so the constant passed in stays unchanged.
Lines Concat (Lines first, const Lines& then)
{
    first.insert (first.end(), then.begin(), then.end());
    return first;
}

// Adds no line feeds of its own between lines: a list of just kFailedLine ends in "UpdateThread
// :Firmware update failed.UpdateThread destructor\n".
std::string Echoed (const Lines& lines)
{
    std::string s = "UpdateThread constructor\n";
    for (const auto& line : lines)
        s += "UpdateThread :" + line;
    return s + "UpdateThread destructor\n";
}

std::string Joined (const Lines& lines)
{
    std::string s;
    for (const auto& line : lines)
        s += line;
    return s;
}
