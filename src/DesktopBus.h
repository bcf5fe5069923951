#pragma once

#include <juce_events/juce_events.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct SdBus;
struct sd_bus;

// What the window tells the desktop over its session bus: a notification
// (org.freedesktop.Notifications) and the progress a dock or task manager
// shows on the app's launcher (com.canonical.Unity.LauncherEntry). The bus
// is the one DBUS_SESSION_BUS_ADDRESS names, as sd-bus reads it, and it is
// served by a thread of its own, started by the first thing to tell: the
// message thread hands its messages over and never waits for the bus. A
// notification's default action, when the person takes it, is told on the
// message thread. With no session bus, or no notification service, nothing
// is shown, and one line (once) says so.
class DesktopBus final : private juce::AsyncUpdater
{
public:
    // Says, in words, that the desktop cannot be told; one line, without
    // its line feed.
    using Note = std::function<void (const std::string& text)>;

    DesktopBus (std::function<void()> defaultActionTaken, Note note);
    // Whatever was handed over is sent before the bus is let go.
    ~DesktopBus() override;

    // Message thread.
    void Notify (const std::string& summary, const std::string& body);
    void ShowProgress (double fraction, bool visible);

private:
    struct Message final
    {
        bool notification = false;
        std::string summary, body;
        double fraction = 0.0;
        bool visible = false;
    };
    void Hand (Message message);
    void Serve();
    void Send (sd_bus* bus, const Message& message);
    bool TakeMessages (std::deque<Message>& taken);
    void Warn (const std::string& why);
    void handleAsyncUpdate() override;

    struct Replies; // what the bus calls back, on the server

    std::function<void()> defaultActionTaken;
    Note note;
    std::mutex mutex;
    std::deque<Message> waiting; // under mutex
    bool stopping = false;       // under mutex
    int wake = -1;               // an eventfd: something was handed over, or the end
    std::thread server;
    const SdBus* sd = nullptr;  // the server's
    std::vector<uint32_t> ours; // the server's: the notifications it sent
    bool warned = false;        // the server's

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (DesktopBus)
};
