#pragma once

// Answers the test `sleep`: a unix socket that takes one line with the
// arguments `sleep` was given, hands them to the bus, and replies once the
// bus says the wait is over.

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velmora::sim
{

inline constexpr const char* kSleepSocketVariable = "VELMORA_SIM_SLEEP_SOCKET";
inline constexpr const char* kSleepReply = "awake\n";

// Seconds that coreutils' sleep would wait for these arguments (sums them,
// honours the s/m/h/d suffixes); negative when they do not parse.
double SleepSeconds (const std::vector<std::string>& args);

class SleepServer final
{
public:
    using Handler = std::function<void (const std::vector<std::string>& args)>;

    SleepServer (std::string socketPath, Handler onSleep);
    ~SleepServer();
    SleepServer (const SleepServer&) = delete;
    SleepServer& operator= (const SleepServer&) = delete;

    const std::string& SocketPath() const { return path; }

private:
    void AcceptLoop();
    void Answer (int connection);

    std::string path;
    Handler onSleep;
    int listener = -1;
    std::atomic<bool> stopping{false};
    std::mutex workersLock;
    std::vector<std::thread> workers;
    std::thread acceptor;
};

} // namespace velmora::sim
