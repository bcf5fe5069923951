/*
 * Carries case results between processes as bytes and runs a worker's loop. RunWorker takes one
 * index per line, runs that case and writes the record from EncodeRecord before it reads the next
 * line. DecodeRecord undoes the encoding by the byte counts in the header, so the failures and the
 * log may hold newlines of their own.
 */
#include "SweepProtocol.h"

#include "LibusbWarnings.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <unistd.h>

std::string EncodeRecord (const CaseRecord& record)
{
    const auto& r = record.result;
    std::ostringstream text;
    text << record.index << ' ' << static_cast<int> (r.verdict) << ' ' << r.wall.count() << ' ' << r.cpu.count() << ' '
         << r.failures.size() << ' ' << r.log.size() << '\n'
         << r.failures << r.log;
    return text.str();
}

std::optional<CaseRecord> DecodeRecord (std::string& buffer)
{
    const auto headerEnd = buffer.find ('\n');
    if (headerEnd == std::string::npos)
        return std::nullopt;
    std::istringstream header (buffer.substr (0, headerEnd));
    CaseRecord record;
    int verdict = 0;
    long long wall = 0, cpu = 0;
    std::size_t failuresSize = 0, logSize = 0;
    header >> record.index >> verdict >> wall >> cpu >> failuresSize >> logSize;
    const auto bodyStart = headerEnd + 1;
    // The buffer stays untouched until the whole body is in, so more bytes can be appended and the
    // call repeated. After the header "7 0 12 9 3 5" the body starts at 13, and the record needs
    // 13 + 3 + 5 = 21 bytes.
    if (buffer.size() < bodyStart + failuresSize + logSize)
        return std::nullopt;
    auto& r = record.result;
    r.verdict = static_cast<Verdict> (verdict);
    r.wall = std::chrono::milliseconds (wall);
    r.cpu = std::chrono::milliseconds (cpu);
    r.failures = buffer.substr (bodyStart, failuresSize);
    r.log = buffer.substr (bodyStart + failuresSize, logSize);
    buffer.erase (0, bodyStart + failuresSize + logSize);
    return record;
}

int RunWorker()
{
    // The records go where standard output went; whatever else writes to
    // standard output lands on standard error, the worker's log.
    FILE* records = fdopen (dup (STDOUT_FILENO), "w");
    // Must follow the dup above: afterwards descriptor 1 leads to standard error, and a copy taken
    // then would too.
    dup2 (STDERR_FILENO, STDOUT_FILENO);
    if (records == nullptr)
        return EXIT_FAILURE;
    // JUCE opens ":0.0" when DISPLAY is unset; this keeps the worker off any
    // X server that happens to be up.
    static char noDisplay[] = VELMORA_NO_DISPLAY;
    putenv (noDisplay);
    juce::ScopedJuceInitialiser_GUI juce;
    LibusbWarnings warnings; // before the first case's libusb_init
    const auto& cases = SweepCases();
    for (std::string line; std::getline (std::cin, line);)
    {
        const auto index = static_cast<std::size_t> (std::stoul (line));
        const auto record = EncodeRecord ({index, RunCase (cases.at (index))});
        std::fwrite (record.data(), 1, record.size(), records);
        // Without the flush a record could sit in the stream's buffer while the loop waits for the
        // next index.
        std::fflush (records);
    }
    std::fclose (records);
    return EXIT_SUCCESS;
}
