#include "StandardStreams.h"

#include "UpdateEnding.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>

namespace
{
constexpr const char* kAppName = "VelmoraUpdater";

struct Record final
{
    std::mutex writing;
    std::atomic<bool> lost{false};
    int error = 0; // the failed write's errno, 0 when none was known; set once, before `lost`
};

Record& RecordOf (const std::ostream& stream)
{
    static Record output, error;
    return &stream == &std::cerr ? error : output;
}

// Under the record's lock. A stream found in a failed state was failed by a
// write that did not come through Write (one of the framework's, say): its
// errno is gone.
void NoteLoss (Record& record, int error)
{
    if (record.lost.load())
        return;
    record.error = error;
    record.lost.store (true);
}

// Flushes what a write that did not come through Write left in the buffer.
void Flush (std::ostream& stream)
{
    auto& record = RecordOf (stream);
    const std::lock_guard<std::mutex> lock (record.writing);
    if (record.lost.load())
        return;
    const bool failedBefore = !stream.good();
    errno = 0;
    stream.flush();
    if (!stream.good())
        NoteLoss (record, failedBefore ? 0 : errno);
}

// As coreutils says it, with the reason where it is known.
std::string WriteError (const std::ostream& stream)
{
    const auto why = StandardStreams::Why (stream);
    return std::string (kAppName) + ": write error" + (why.empty() ? "" : ": " + why) + "\n";
}
} // namespace

void StandardStreams::Begin()
{
    std::signal (SIGPIPE, SIG_IGN);
    std::cerr.tie (nullptr);
}

bool StandardStreams::Write (std::ostream& stream, const std::string& text)
{
    auto& record = RecordOf (stream);
    const std::lock_guard<std::mutex> lock (record.writing);
    if (record.lost.load())
        return false;
    if (!stream.good())
    {
        NoteLoss (record, 0);
        return false;
    }
    errno = 0;
    stream.write (text.data(), static_cast<std::streamsize> (text.size()));
    stream.flush();
    if (stream.good())
        return true;
    NoteLoss (record, errno);
    return false;
}

bool StandardStreams::Lost (const std::ostream& stream) { return RecordOf (stream).lost.load(); }

std::string StandardStreams::Why (const std::ostream& stream)
{
    const int error = Lost (stream) ? RecordOf (stream).error : 0;
    return error != 0 ? std::strerror (error) : "";
}

int StandardStreams::Ended (int status)
{
    Flush (std::cout);
    Flush (std::cerr);
    std::fflush (nullptr);
    const bool outputLost = Lost (std::cout);
    if (!outputLost && !Lost (std::cerr))
        return status;
    // Standard output's loss is the record's, and is named first; where
    // standard error is what failed, standard output may still say so.
    const auto said = WriteError (outputLost ? std::cout : std::cerr);
    if (!Write (std::cerr, said))
        Write (std::cout, said);
    return status != 0 ? status : EndingStatus (UpdateEnding::OutputLost).status;
}
