#include "SupportLog.h"

#include <libusb.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace
{
constexpr const char* kFilePrefix = "velmora-updater-";
constexpr const char* kFileSuffix = ".log";
// What a run's start time looks like in its file's name: fixed width, so that
// the names sort as the runs began.
constexpr const char* kStartTimeFormat = "%Y%m%d-%H%M%S";
constexpr int kNameCollisionsTried = 10;

// The XDG base directory rules: directories made for state are the user's alone.
constexpr mode_t kDirectoryMode = 0700;
// The listing holds serial numbers: the file is the user's alone too.
constexpr mode_t kFileMode = 0600;

bool MakeDirectories (const juce::File& directory)
{
    if (directory.isDirectory())
        return true;
    const auto parent = directory.getParentDirectory();
    if (parent != directory && !MakeDirectories (parent))
        return false;
    return ::mkdir (directory.getFullPathName().toRawUTF8(), kDirectoryMode) == 0 || errno == EEXIST;
}

juce::String StartTimeName (int attempt)
{
    const auto now = juce::Time::getCurrentTime();
    auto name =
        kFilePrefix + now.formatted (kStartTimeFormat) + "-" + juce::String (now.getMilliseconds()).paddedLeft ('0', 3);
    if (attempt > 0)
        name << "-" << attempt;
    return name + kFileSuffix;
}

// Only what this app named: prefix, a start time of the format's shape, suffix.
bool IsRunFile (const juce::String& name)
{
    if (!name.startsWith (kFilePrefix) || !name.endsWith (kFileSuffix))
        return false;
    const auto middle =
        name.fromFirstOccurrenceOf (kFilePrefix, false, false).upToLastOccurrenceOf (kFileSuffix, false, false);
    return middle.length() >= 19 && middle.containsOnly ("0123456789-");
}

std::string Header()
{
    const auto* usb = libusb_get_version();
    utsname kernel{};
    const bool known = ::uname (&kernel) == 0;
    std::string header = std::string ("VelmoraUpdater ") + VELMORA_VERSION + "\n";
    header += "libusb " + std::to_string (usb->major) + "." + std::to_string (usb->minor) + "." +
              std::to_string (usb->micro) + "." + std::to_string (usb->nano) + "\n";
    header += known ? std::string ("Kernel ") + kernel.sysname + " " + kernel.release + " " + kernel.machine + "\n"
                    : std::string ("Kernel unknown\n");
    return header;
}
} // namespace

SupportLog::SupportLog (juce::TextEditor& logView)
    : view (logView)
{
    const auto directory = Directory();
    if (!Open (directory))
        return;
    RemoveOldRuns (directory);
    Write (Header());
    view.addListener (this);
}

SupportLog::~SupportLog()
{
    // The view's last change notification may still be in the queue.
    TakeNewText();
    view.removeListener (this);
    if (descriptor >= 0)
        ::close (descriptor);
}

juce::File SupportLog::Directory()
{
    const auto stateHome = juce::SystemStats::getEnvironmentVariable ("XDG_STATE_HOME", {});
    const auto base =
        juce::File::isAbsolutePath (stateHome)
            ? juce::File (stateHome)
            : juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile (".local/state");
    return base.getChildFile ("velmora-updater");
}

bool SupportLog::Open (const juce::File& directory)
{
    if (!MakeDirectories (directory))
    {
        GiveUp (directory.getFullPathName(), errno);
        return false;
    }
    for (int attempt = 0; attempt < kNameCollisionsTried; ++attempt)
    {
        file = directory.getChildFile (StartTimeName (attempt));
        descriptor =
            ::open (file.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, kFileMode);
        if (descriptor >= 0)
            return true;
        if (errno != EEXIST)
            break;
    }
    GiveUp (file.getFullPathName(), errno);
    file = juce::File();
    return false;
}

void SupportLog::RemoveOldRuns (const juce::File& directory) const
{
    juce::StringArray runs;
    for (const auto& entry : juce::RangedDirectoryIterator (
             directory, false, juce::String (kFilePrefix) + "*" + kFileSuffix, juce::File::findFiles))
        if (IsRunFile (entry.getFile().getFileName()))
            runs.add (entry.getFile().getFileName());
    runs.sort (false);
    for (int i = 0; i < runs.size() - kRunsKept; ++i)
        directory.getChildFile (runs[i]).deleteFile();
}

void SupportLog::textEditorTextChanged (juce::TextEditor&) { TakeNewText(); }

void SupportLog::TakeNewText()
{
    if (descriptor < 0 || !followingView)
        return;
    // The view only ever grows at its end: what lies past the part already
    // taken is what it has shown since.
    const auto text = view.getText();
    if (text.length() <= charactersTaken)
        return;
    const auto fresh = text.substring (charactersTaken).toStdString();
    charactersTaken = text.length();
    WriteStamped (fresh);
}

void SupportLog::StopFollowingView()
{
    TakeNewText();
    followingView = false;
    view.removeListener (this);
}

void SupportLog::Append (const std::string& text) { WriteStamped (text); }

void SupportLog::WriteStamped (const std::string& fresh)
{
    const auto stamp = juce::Time::getCurrentTime().toISO8601 (true).toStdString() + " ";
    std::string out;
    for (const char c : fresh)
    {
        if (atLineStart)
            out += stamp;
        out += c;
        atLineStart = c == '\n';
    }
    Write (out);
}

void SupportLog::Write (const std::string& bytes)
{
    size_t written = 0;
    while (descriptor >= 0 && written < bytes.size())
    {
        const auto n = ::write (descriptor, bytes.data() + written, bytes.size() - written);
        if (n >= 0)
            written += static_cast<size_t> (n);
        else if (errno != EINTR)
            GiveUp (file.getFullPathName(), errno);
    }
}

void SupportLog::GiveUp (const juce::String& where, int error)
{
    std::cerr << "VelmoraUpdater: this run has no support log, " << where << ": " << std::strerror (error) << "\n";
    if (descriptor >= 0)
        ::close (descriptor);
    descriptor = -1;
}
