#include "SupportLog.h"

#include "StandardStreams.h"
#include "UtcTime.h"

#include <libusb.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <iostream>
#include <optional>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <tuple>
#include <unistd.h>
#include <utility>
#include <vector>

namespace
{
const std::string kFilePrefix = "velmora-updater-";
const std::string kFileSuffix = ".log";
// A run's start time in its file's name, "20261228-052226-191", then "Z"
// for UTC. Names from before the Z were in local time.
constexpr const char* kStartTimeShape = "dddddddd-dddddd-ddd";
constexpr char kUtcMark = 'Z';
constexpr int kNameCollisionsTried = 10;

// The XDG base directory rules: directories made for state are the user's alone.
constexpr mode_t kDirectoryMode = 0700;
// The listing holds serial numbers: the file is the user's alone too.
constexpr mode_t kFileMode = 0600;
constexpr mode_t kWritableByOthers = S_IWGRP | S_IWOTH;
constexpr mode_t kPermissionBits = 07777;

constexpr size_t kBytesPerMiB = size_t (1) << 20;
constexpr size_t kFileLimit = SupportLog::kFileLimitMiB * kBytesPerMiB;

// `stat` alone names the function.
using FileStatus = struct stat;

juce::String Words (int error) { return std::strerror (error); }

juce::String Octal (mode_t mode)
{
    char text[8];
    std::snprintf (text, sizeof text, "%04o", static_cast<unsigned> (mode & kPermissionBits));
    return text;
}

bool MakeDirectories (const juce::File& directory)
{
    if (directory.isDirectory())
        return true;
    const auto parent = directory.getParentDirectory();
    if (parent != directory && !MakeDirectories (parent))
        return false;
    return ::mkdir (directory.getFullPathName().toRawUTF8(), kDirectoryMode) == 0 || errno == EEXIST;
}

// What an open that follows no link and takes nothing but a folder found.
juce::String WhyNotOpened (int parent, const juce::String& name, int error)
{
    FileStatus found{};
    const bool looked = ::fstatat (parent, name.toRawUTF8(), &found, AT_SYMLINK_NOFOLLOW) == 0;
    if (looked && S_ISLNK (found.st_mode))
        return "it is a symbolic link, not a folder";
    if (looked && error == ENOTDIR)
        return "it is not a folder";
    return Words (error);
}

// The app's own folder, made when missing, opened without following a link;
// -1 and the reason when it cannot be had. The folders above it are the
// person's own choice (XDG_STATE_HOME, a home on another disk) and are
// followed as they are.
int OpenOwnFolder (const juce::File& folder, juce::String& why)
{
    const auto parentPath = folder.getParentDirectory().getFullPathName();
    if (!MakeDirectories (folder.getParentDirectory()))
    {
        why = Words (errno);
        return -1;
    }
    const int parent = ::open (parentPath.toRawUTF8(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent < 0)
    {
        why = Words (errno);
        return -1;
    }
    const auto name = folder.getFileName();
    int opened = -1;
    if (::mkdirat (parent, name.toRawUTF8(), kDirectoryMode) == 0 || errno == EEXIST)
        opened = ::openat (parent, name.toRawUTF8(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (opened < 0)
        why = WhyNotOpened (parent, name, errno);
    ::close (parent);
    return opened;
}

// Why the open folder may not be trusted with the runs' files; empty when it may.
juce::String Distrust (int folder)
{
    FileStatus status{};
    if (::fstat (folder, &status) != 0)
        return Words (errno);
    if (status.st_uid != ::geteuid())
        return "it belongs to user " + juce::String (status.st_uid) + ", not to this one (" +
               juce::String (::geteuid()) + ")";
    if ((status.st_mode & kWritableByOthers) != 0)
        return "other users may write to it (mode " + Octal (status.st_mode) + ")";
    return {};
}

juce::String StartTimeName (int attempt)
{
    auto name = kFilePrefix + CompactUtc (juce::Time::getCurrentTime());
    if (attempt > 0)
        name += "-" + std::to_string (attempt);
    return name + kFileSuffix;
}

bool HasShape (const std::string& text, const char* shape)
{
    const auto length = std::strlen (shape);
    if (text.size() != length)
        return false;
    for (size_t i = 0; i < length; ++i)
        if (shape[i] == 'd' ? !std::isdigit (static_cast<unsigned char> (text[i])) : text[i] != shape[i])
            return false;
    return true;
}

// Where a run's file stands among the others, oldest first: every local-time
// name was made before the first UTC one, then the start time, then the
// attempt that made the name free.
using RunOrder = std::tuple<bool, std::string, int>;

// Only what this app named: prefix, a start time of the format's shape, "Z"
// (but in names from before UTC), an attempt number after the first, suffix.
std::optional<RunOrder> RunFileOrder (const std::string& name)
{
    const auto stampLength = std::strlen (kStartTimeShape);
    if (name.size() < kFilePrefix.size() + stampLength + kFileSuffix.size() || name.rfind (kFilePrefix, 0) != 0 ||
        name.compare (name.size() - kFileSuffix.size(), kFileSuffix.size(), kFileSuffix) != 0)
        return std::nullopt;
    auto middle = name.substr (kFilePrefix.size(), name.size() - kFilePrefix.size() - kFileSuffix.size());
    const auto stamp = middle.substr (0, stampLength);
    if (!HasShape (stamp, kStartTimeShape))
        return std::nullopt;
    auto rest = middle.substr (stampLength);
    const bool utc = !rest.empty() && rest.front() == kUtcMark;
    if (utc)
        rest.erase (0, 1);
    if (rest.empty())
        return RunOrder{utc, stamp, 0};
    if (!HasShape (rest, "-d"))
        return std::nullopt;
    return RunOrder{utc, stamp, rest[1] - '0'};
}

bool IsPlainFile (int folder, const char* name)
{
    FileStatus status{};
    return ::fstatat (folder, name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG (status.st_mode);
}

// The file's last line, once it has reached its limit, behind its stamp.
std::string LastLine()
{
    return "This run's log stops here: it has reached its limit of " + std::to_string (SupportLog::kFileLimitMiB) +
           " MiB.\n";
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
    const auto folder = Directory();
    if (!OpenFolder (folder) || !OpenFile (folder))
        return;
    Write (Header());
    if (descriptor < 0)
        return;
    RemoveOldRuns();
    view.addListener (this);
}

SupportLog::SupportLog (LogView& logView)
    : SupportLog (static_cast<juce::TextEditor&> (logView))
{
    keptView = &logView;
    keptView->KeptBy (this);
}

SupportLog::~SupportLog()
{
    // Whoever asked for the reason is going too.
    reportLoss = nullptr;
    reportFull = nullptr;
    // The view's last change notification may still be in the queue.
    TakeNewText();
    view.removeListener (this);
    if (keptView != nullptr)
        keptView->KeptBy (nullptr);
    if (descriptor >= 0)
        ::close (descriptor);
    if (folderDescriptor >= 0)
        ::close (folderDescriptor);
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

void SupportLog::ReportLossTo (LossReport report)
{
    if (loss.isNotEmpty())
        report (loss);
    else
        reportLoss = std::move (report);
}

void SupportLog::ReportFullTo (FullReport report)
{
    if (full)
        report();
    else
        reportFull = std::move (report);
}

bool SupportLog::OpenFolder (const juce::File& folder)
{
    juce::String why;
    folderDescriptor = OpenOwnFolder (folder, why);
    if (folderDescriptor >= 0 && (why = Distrust (folderDescriptor)).isNotEmpty())
    {
        ::close (folderDescriptor);
        folderDescriptor = -1;
    }
    if (folderDescriptor >= 0)
        return true;
    GiveUp (folder.getFullPathName(), why);
    return false;
}

bool SupportLog::OpenFile (const juce::File& folder)
{
    for (int attempt = 0; attempt < kNameCollisionsTried; ++attempt)
    {
        const auto name = StartTimeName (attempt);
        file = folder.getChildFile (name);
        descriptor = ::openat (folderDescriptor, name.toRawUTF8(),
                               O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_NOFOLLOW | O_CLOEXEC, kFileMode);
        if (descriptor >= 0)
            return true;
        if (errno != EEXIST)
            break;
    }
    const auto error = errno;
    const auto where = file.getFullPathName();
    file = juce::File();
    GiveUp (where, Words (error));
    return false;
}

void SupportLog::RemoveOldRuns() const
{
    const int listing = ::openat (folderDescriptor, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* entries = listing >= 0 ? ::fdopendir (listing) : nullptr;
    if (entries == nullptr)
    {
        if (listing >= 0)
            ::close (listing);
        return;
    }
    // This run's file is kept whatever its name says: a clock set behind the
    // newest name (a dead clock battery) would make it the oldest. The newest
    // of the others are kept beside it.
    const auto own = file.getFileName().toStdString();
    std::vector<std::pair<RunOrder, std::string>> others;
    while (const auto* entry = ::readdir (entries))
        if (const auto order = RunFileOrder (entry->d_name);
            order && entry->d_name != own && IsPlainFile (folderDescriptor, entry->d_name))
            others.emplace_back (*order, entry->d_name);
    ::closedir (entries);
    std::sort (others.begin(), others.end());
    for (size_t i = 0; i + kRunsKept - 1 < others.size(); ++i)
        ::unlinkat (folderDescriptor, others[i].second.c_str(), 0);
}

void SupportLog::textEditorTextChanged (juce::TextEditor&) { TakeNewText(); }

void SupportLog::TakeNewText()
{
    if (descriptor < 0 || !followingView)
        return;
    // The view grows at its end (what goes from its front, FrontMoved
    // accounts for): what lies past the part already taken is what it has
    // shown since, and only that part is copied out.
    const auto shown = view.getTotalNumChars();
    if (shown <= charactersTaken)
        return;
    const auto fresh = view.getTextInRange ({charactersTaken, shown}).toStdString();
    charactersTaken = shown;
    WriteStamped (fresh);
}

void SupportLog::FrontMoved (int shift) { charactersTaken = std::max (0, charactersTaken + shift); }

LogView::Kept SupportLog::WhereKept() const { return {file, descriptor >= 0}; }

void SupportLog::StopFollowingView()
{
    TakeNewText();
    followingView = false;
    // Nothing can be shown any more, and what would show it no longer runs:
    // a loss from here on has its line on standard error alone.
    reportLoss = nullptr;
    reportFull = nullptr;
    view.removeListener (this);
}

void SupportLog::Append (const std::string& text) { WriteStamped (text); }

void SupportLog::WriteStamped (const std::string& fresh)
{
    if (descriptor < 0)
        return;
    const auto stamp = Iso8601Utc (juce::Time::getCurrentTime()) + " ";
    const bool lineWasOpen = !atLineStart;
    std::string out;
    for (const char c : fresh)
    {
        if (atLineStart)
            out += stamp;
        out += c;
        atLineStart = c == '\n';
    }
    // Room is kept for the last line, and for the line feed that may close
    // an open line before it.
    const auto lastLineRoom = stamp.size() + LastLine().size() + 1;
    if (bytesWritten + out.size() + lastLineRoom <= kFileLimit)
    {
        Write (out);
        return;
    }
    // The whole lines that fit, then the last line.
    const auto room = kFileLimit - std::min (kFileLimit, bytesWritten + lastLineRoom);
    const auto lineFeed = room > 0 ? out.rfind ('\n', room - 1) : std::string::npos;
    const auto kept = lineFeed == std::string::npos ? 0 : lineFeed + 1;
    const bool lineOpen = kept == 0 && lineWasOpen;
    WriteLastLine (out.substr (0, kept) + (lineOpen ? "\n" : ""), stamp);
}

void SupportLog::WriteLastLine (const std::string& stamped, const std::string& stamp)
{
    Write (stamped + stamp + LastLine());
    if (descriptor < 0)
        return;
    ::close (descriptor);
    descriptor = -1;
    full = true;
    atLineStart = true;
    if (auto report = std::exchange (reportFull, nullptr))
        report();
}

void SupportLog::Write (const std::string& bytes)
{
    size_t written = 0;
    while (descriptor >= 0 && written < bytes.size())
    {
        const auto n = ::write (descriptor, bytes.data() + written, bytes.size() - written);
        if (n >= 0)
        {
            written += static_cast<size_t> (n);
            bytesWritten += static_cast<size_t> (n);
        }
        else if (errno != EINTR)
            GiveUp (file.getFullPathName(), Words (errno));
    }
}

void SupportLog::GiveUp (const juce::String& where, const juce::String& why)
{
    StandardStreams::Write (
        std::cerr, ("VelmoraUpdater: this run has no support log, " + where + ": " + why + "\n").toStdString());
    if (descriptor >= 0)
    {
        ::close (descriptor);
        descriptor = -1;
        RemoveFileIfEmpty();
    }
    if (loss.isNotEmpty())
        return;
    loss = where + ": " + why;
    // Taken out first: whatever the report does to the view, it hears the loss once.
    if (auto report = std::exchange (reportLoss, nullptr))
        report (loss);
}

void SupportLog::RemoveFileIfEmpty()
{
    // A file that got part of its text keeps it: it still says something.
    // One that got nothing would only stand as the newest run.
    if (bytesWritten > 0)
        return;
    ::unlinkat (folderDescriptor, file.getFileName().toRawUTF8(), 0);
    file = juce::File();
}
