#pragma once

#include <juce_events/juce_events.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>

// What the window tells the desktop over its session bus: a notification
// (org.freedesktop.Notifications) and the progress a dock or task manager
// shows on the app's launcher (com.canonical.Unity.LauncherEntry). The bus
// is the one DBUS_SESSION_BUS_ADDRESS names, as sd-bus reads it, and it is
// served by a thread of its own, started by the first thing to tell: the
// message thread hands its messages over and never waits for the bus, but
// for a second at most when the app quits. A notification's default action,
// when the person takes it on the notification the service showed, is told
// on the message thread. With no session bus, or no notification service,
// nothing is shown, and one line (once) says so.
//
// A notification's body is the app's own line with a device's serial in it:
// for a service that renders markup in bodies it is sent escaped, so that it
// shows as it reads in the log; for any other it is sent as it is.
class DesktopBus final : private juce::AsyncUpdater
{
public:
    // Says, in words, that the desktop cannot be told; one line, without
    // its line feed.
    using Note = std::function<void (const std::string& text)>;

    // How long a quit waits for the bus thread. A bus that holds it longer
    // (a session bus that hangs) is left to the process's end, which then
    // runs nothing that could race it (ProcessEnd).
    static constexpr int kStopWaitMs = 1000;

    DesktopBus (std::function<void()> defaultActionTaken, Note note);
    // Whatever was handed over is sent before the bus is let go, as far as
    // the bus takes it in time.
    ~DesktopBus() override;

    // Message thread.
    void Notify (const std::string& summary, const std::string& body);
    void ShowProgress (double fraction, bool visible);

private:
    struct Message;
    struct Shared; // what the message thread and the bus thread share; outlives this when the thread is left
    class Server;  // the bus thread's own: the connection and what came of it

    void Hand (Message message);
    void handleAsyncUpdate() override;

    std::function<void()> defaultActionTaken;
    std::shared_ptr<Shared> shared;
    std::thread server;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (DesktopBus)
};
