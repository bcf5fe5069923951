#pragma once

// velmora-sim's control channel: a unix socket that takes one command a
// line, from any number of connections, and answers each with one line once
// the bus has done it.

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velmora::sim
{

class ControlServer final
{
public:
    // Called for each line, one line at a time; returns the reply, without
    // its newline.
    using Handler = std::function<std::string (const std::string& line)>;

    ControlServer (std::string socketPath, Handler onLine); // throws when it cannot listen
    // Answers the line it is carrying out, reads no more, removes the socket.
    ~ControlServer();
    ControlServer (const ControlServer&) = delete;
    ControlServer& operator= (const ControlServer&) = delete;

private:
    void AcceptLoop();
    void Serve (int connection);

    std::string path;
    Handler onLine;
    int listener = -1;
    std::mutex lock;    // connections, workers, stopping
    std::mutex serving; // one line at a time, whatever connection it came on
    bool stopping = false;
    std::vector<int> connections;
    std::vector<std::thread> workers;
    std::thread acceptor;
};

} // namespace velmora::sim
