/*
 * Passes notifications and launcher progress from the message thread to a server thread that holds
 * the bus connection. Hand queues a message under the mutex and writes to an eventfd; Serve wakes
 * from poll, takes the whole queue and sends it in order. In the other direction, a default action
 * taken on a notification listed in ours reaches the callback through the async updater. Once the
 * server runs, sd, ours and warned are used on its thread alone and need no lock, while waiting
 * and stopping are shared under the mutex.
 */
#include "DesktopBus.h"

#include "SdBus.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace
{
constexpr const char* kNotifications = "org.freedesktop.Notifications";
constexpr const char* kNotificationsPath = "/org/freedesktop/Notifications";
constexpr const char* kNotifyMethod = "Notify";
constexpr const char* kActionInvoked = "ActionInvoked";
constexpr const char* kDefaultAction = "default";
constexpr const char* kDefaultActionLabel = "Show";

// The desktop entry the package installs, and the icon it names.
constexpr const char* kDesktopEntry = "com.orvelle.VelmoraUpdater";
constexpr const char* kLauncherUri = "application://com.orvelle.VelmoraUpdater.desktop";
constexpr const char* kIconName = "velmora-updater";
constexpr const char* kAppName = "Velmora Updater";

constexpr const char* kLauncherEntry = "com.canonical.Unity.LauncherEntry";
constexpr const char* kLauncherUpdate = "Update";
// Any path of the app's own: docks go by the signal's interface and URI.
constexpr const char* kLauncherPath = "/com/orvelle/VelmoraUpdater";

// The service's own choice of how long a notification stays up.
constexpr int32_t kServerChoosesExpiry = -1;
// sd-bus's own default timeout for the reply, which nothing waits for.
constexpr uint64_t kDefaultReplyTimeout = 0;
constexpr int kNoTimeout = -1;
constexpr uint64_t kUsPerMs = 1000;
constexpr uint64_t kUsPerS = 1000 * 1000;
constexpr uint64_t kNsPerUs = 1000;

// Turns sd-bus's next deadline, an absolute time in microseconds, into the relative milliseconds
// poll takes: -1 when there is none or it cannot be had, 0 when it has passed.
int PollTimeoutMs (const SdBus& sd, sd_bus* bus)
{
    uint64_t until = 0;
    if (sd.getTimeout (bus, &until) < 0 || until == UINT64_MAX)
        return kNoTimeout;
    // sd-bus's timeouts are on CLOCK_MONOTONIC.
    timespec monotonic{};
    ::clock_gettime (CLOCK_MONOTONIC, &monotonic);
    const auto now =
        static_cast<uint64_t> (monotonic.tv_sec) * kUsPerS + static_cast<uint64_t> (monotonic.tv_nsec) / kNsPerUs;
    // Rounds up, so 1500 us left gives (1500 + 999) / 1000 = 2 ms. Rounding down would wake poll
    // early and make it spin with a timeout of 0 through the last millisecond.
    return until <= now ? 0 : static_cast<int> ((until - now + kUsPerMs - 1) / kUsPerMs);
}
} // namespace

DesktopBus::DesktopBus (std::function<void()> taken, Note n)
    : defaultActionTaken (std::move (taken))
    , note (std::move (n))
{
}

DesktopBus::~DesktopBus()
{
    {
        const std::lock_guard<std::mutex> lock (mutex);
        // Set before the wake below, so the woken server sees it in TakeMessages.
        stopping = true;
    }
    if (server.joinable())
    {
        const uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write (wake, &one, sizeof (one));
        server.join();
    }
    // After the join no bus callback can trigger another update, so this cancels the last one
    // before the members go.
    cancelPendingUpdate();
    if (wake >= 0)
        ::close (wake);
}

void DesktopBus::Notify (const std::string& summary, const std::string& body)
{
    Message message;
    message.notification = true;
    message.summary = summary;
    message.body = body;
    Hand (std::move (message));
}

void DesktopBus::ShowProgress (double fraction, bool visible)
{
    Message message;
    message.fraction = fraction;
    message.visible = visible;
    Hand (std::move (message));
}

void DesktopBus::Hand (Message message)
{
    {
        // Queued before the wake is written; the other way round, the server could use up the
        // wake, find nothing and sleep on with the message waiting.
        const std::lock_guard<std::mutex> lock (mutex);
        waiting.push_back (std::move (message));
    }
    // A thread whose Serve has returned stays joinable until joined, so a server that gave up is
    // not started again.
    if (!server.joinable())
    {
        // If this fails, the message stays queued and the next Hand tries again.
        wake = ::eventfd (0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake < 0)
            return;
        server = std::thread ([this] { Serve(); });
    }
    // The eventfd adds up what is written, so several messages may make a single wake; the server
    // takes them all at once.
    const uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write (wake, &one, sizeof (one));
}

// `taken` must come in empty, since the swap puts its contents into the queue. False means the end
// has come, but the messages taken with it are still to be sent.
bool DesktopBus::TakeMessages (std::deque<Message>& taken)
{
    const std::lock_guard<std::mutex> lock (mutex);
    taken.swap (waiting);
    return !stopping;
}

// Runs on the server thread, and so does note.
void DesktopBus::Warn (const std::string& why)
{
    if (warned)
        return;
    warned = true;
    note ("the desktop is not told how the update goes (" + why + ")");
}

namespace
{
// Prefers the bus's own words. Otherwise `result` must be a negative errno, which is turned
// positive for strerror.
std::string Described (const SdBus& sd, const sd_bus_error* error, int result)
{
    if (error != nullptr && sd.errorIsSet (error) && error->message != nullptr)
        return error->message;
    return std::strerror (-result);
}

// Sent as the signal the docks listen for: the whole run's share done, and
// whether the launcher shows it at all.
int SendProgress (const SdBus& sd, sd_bus* bus, double fraction, bool visible)
{
    sd_bus_message* signal = nullptr;
    int result = sd.newSignal (bus, &signal, kLauncherPath, kLauncherEntry, kLauncherUpdate);
    // The URI, then 2 dictionary entries, each a key, its variant's type and its value. The
    // compiler does not check these against the signature, so count, types and order must be kept
    // in step by hand; "b" takes an int, hence the cast.
    if (result >= 0)
        result = sd.append (signal, "sa{sv}", kLauncherUri, 2, "progress", "d", fraction, "progress-visible", "b",
                            static_cast<int> (visible));
    if (result >= 0)
        result = sd.send (bus, signal, nullptr);
    sd.unrefMessage (signal);
    return result;
}
} // namespace

struct DesktopBus::Replies final
{
    static int OnNotified (sd_bus_message* reply, void* self, sd_bus_error*);
    static int OnActionInvoked (sd_bus_message* signal, void* self, sd_bus_error*);
};

int DesktopBus::Replies::OnNotified (sd_bus_message* reply, void* self, sd_bus_error*)
{
    auto& owner = *static_cast<DesktopBus*> (self);
    const auto& sd = *owner.sd;
    if (const sd_bus_error* error = sd.messageError (reply))
    {
        owner.Warn (Described (sd, error, -EIO));
        return 0;
    }
    uint32_t id = 0;
    // Kept so that OnActionInvoked can tell this object's notifications from those of other
    // programs.
    if (sd.read (reply, "u", &id) >= 0)
        owner.ours.push_back (id);
    return 0;
}

int DesktopBus::Replies::OnActionInvoked (sd_bus_message* signal, void* self, sd_bus_error*)
{
    auto& owner = *static_cast<DesktopBus*> (self);
    uint32_t id = 0;
    const char* action = nullptr;
    if (owner.sd->read (signal, "us", &id, &action) < 0 || action == nullptr)
        return 0;
    // The match names no sender and no id, so actions on other programs' notifications may arrive
    // too. Triggers that come before the message thread has run are merged into one callback.
    const bool ours = std::find (owner.ours.begin(), owner.ours.end(), id) != owner.ours.end();
    if (ours && std::strcmp (action, kDefaultAction) == 0)
        owner.triggerAsyncUpdate();
    return 0;
}

void DesktopBus::handleAsyncUpdate()
{
    // Calling an empty std::function would throw.
    if (defaultActionTaken)
        defaultActionTaken();
}

void DesktopBus::Serve()
{
    std::string why;
    sd = SdBus::Load (why);
    sd_bus* bus = nullptr;
    if (sd == nullptr)
        return Warn (why);
    if (const int opened = sd->openUser (&bus); opened < 0)
        return Warn (std::string ("no session bus: ") + std::strerror (-opened));
    // Floating: the match lasts as long as the connection.
    if (const int matched = sd->matchSignal (bus, nullptr, nullptr, kNotificationsPath, kNotifications, kActionInvoked,
                                             &Replies::OnActionInvoked, this);
        matched < 0)
    {
        sd->flushCloseUnref (bus);
        return Warn (std::string ("no session bus: ") + std::strerror (-matched));
    }
    std::deque<Message> taken;
    // The end is noticed together with the last messages, and the loop breaks after sending them,
    // not before.
    for (bool serving = true; serving;)
    {
        serving = TakeMessages (taken);
        for (const auto& message : taken)
            Send (bus, message);
        taken.clear();
        // Runs until nothing is left: a message sd-bus has already read into its own queue would
        // not make poll return.
        while (sd->process (bus, nullptr) > 0)
        {
        }
        if (!serving)
            break;
        // Events and timeout are asked for on each pass, as they change with what sd-bus has still
        // to write or wait for.
        pollfd watched[] = {{wake, POLLIN, 0}, {sd->getFd (bus), static_cast<short> (sd->getEvents (bus)), 0}};
        if (::poll (watched, 2, PollTimeoutMs (*sd, bus)) < 0 && errno != EINTR)
            break;
        // Puts the counter back to 0, or poll would return at once from then on. The eventfd does
        // not block, so the read also returns when it was the bus that woke poll.
        uint64_t count = 0;
        [[maybe_unused]] const auto drained = ::read (wake, &count, sizeof (count));
    }
    // Flushes before closing, so messages sent just before the end still go out.
    sd->flushCloseUnref (bus);
}

void DesktopBus::Send (sd_bus* bus, const Message& message)
{
    if (!message.notification)
    {
        if (const int sent = SendProgress (*sd, bus, message.fraction, message.visible); sent < 0)
            Warn (std::strerror (-sent));
        return;
    }
    sd_bus_message* call = nullptr;
    int result = sd->newMethodCall (bus, &call, kNotifications, kNotificationsPath, kNotifications, kNotifyMethod);
    // The 0 asks for a new notification rather than replacing one. The 2 counts strings, the
    // action's key and its label, and the 1 counts hints; both must match the arguments after
    // them.
    if (result >= 0)
        result = sd->append (call, "susssasa{sv}i", kAppName, uint32_t{0}, kIconName, message.summary.c_str(),
                             message.body.c_str(), 2, kDefaultAction, kDefaultActionLabel, 1, "desktop-entry", "s",
                             kDesktopEntry, kServerChoosesExpiry);
    // The reply, or the bus's word that no service answers, comes to OnNotified.
    if (result >= 0)
        result = sd->callAsync (bus, nullptr, call, &Replies::OnNotified, this, kDefaultReplyTimeout);
    sd->unrefMessage (call);
    if (result < 0)
        Warn (std::strerror (-result));
}
