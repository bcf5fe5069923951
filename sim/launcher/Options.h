#pragma once

// velmora-sim's command line.

#include "Velmora.h"

#include <optional>
#include <string>
#include <vector>

namespace velmora::sim
{

struct ExtraDevice final
{
    std::string kind;
    unsigned port = 0; // 0: next free
};

struct LauncherOptions final
{
    std::optional<VelmoraOptions> velmora = VelmoraOptions{}; // nullopt: no Velmora on the bus
    unsigned velmoraPort = 1;
    std::vector<ExtraDevice> extras;
    std::string traceFile;
    std::string receivedFile;
    std::string sleepLogFile;
    bool fastSleep = false;
    bool help = false;
    std::vector<std::string> command;
};

// Throws std::invalid_argument with a message for the user.
LauncherOptions ParseOptions (int argc, char** argv);

std::string HelpText();

} // namespace velmora::sim
