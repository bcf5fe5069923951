#pragma once

#include <string>
#include <vector>

// Before its first text layout, JUCE opens every font file under the
// desktop's font folders to build its list of faces, though the app draws one
// family in two weights. This points JUCE at a folder of the app's own that
// holds links to just those files: the family JUCE itself would pick (the
// first of its sans-serif list that fontconfig knows) and, within it, the
// faces JUCE would take for regular and for bold text. So the pixels are the
// ones JUCE draws anyway.
//
// The folder lives in the user's cache. A record beside it of the font and
// configuration folders fontconfig read, with their times, lets later starts
// skip fontconfig until the desktop's fonts change. JUCE splits the variable
// at semicolons and commas, so a cache folder whose path holds either would
// hand JUCE pieces of a path and no fonts at all: the folder and its record
// then live in the user's runtime folder instead, when it is this user's own.
//
// What it finds there is checked before JUCE is pointed at it, since anyone
// or anything (a crash, a cache cleaner, another user) may have changed it:
// the record counts only when it names the app's own link folder, directly in
// the app's cache folder and by the name the app gives it, and that folder is
// a private one of this user's holding exactly the app's links, each to a
// readable font file. Anything else is discarded and made again as on a first
// start. A cache folder that another user may change is not used at all.
// Temporary names that a failed or killed start left, and link folders that
// no record names and no running app draws from, are removed.
//
// It sets JUCE_FONT_PATH, so it runs first in main(), before any thread
// exists; the processes the app starts inherit the variable. A JUCE_FONT_PATH
// the person set is left as it is. Where no link folder can be kept (a full
// disk, no cache folder, or one another user may change; a cache folder whose
// path JUCE would split, with no runtime folder to use instead), JUCE is
// pointed at the font folders that hold the chosen files instead, or at the
// nearest folders above them whose paths JUCE reads whole. With no family of
// JUCE's list known to fontconfig, or no such folder, JUCE scans as it always
// has.
void LimitJuceToDrawnFonts();

// What the folder copies of JUCE's private Linux font code, so that it picks
// the faces JUCE would: its sans-serif families in its order of preference,
// and its ranking of a family's faces by style, lowest first. JUCE's own
// sources are checked against them.
std::vector<std::string> JuceSansSerifFamilies();
int JuceStyleRank (const std::string& style);

// The folder of links for a cache folder (XDG_CACHE_HOME's role), made or
// reused there, or in the runtime folder (XDG_RUNTIME_DIR's) where JUCE
// would split the cache folder's path; or, when none can be kept, the font
// folders holding the chosen files, separated by semicolons; empty when JUCE
// must scan as usual. Whatever it gives, JUCE splits into whole folders.
std::string DrawnFontsFolder (const std::string& cacheFolder, const std::string& runtimeFolder = {});
