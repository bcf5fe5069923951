#include "DesktopBus.h"

#include "ProcessEnd.h"
#include "SdBus.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <deque>
#include <iterator>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <vector>

namespace
{
constexpr const char* kNotifications = "org.freedesktop.Notifications";
constexpr const char* kNotificationsPath = "/org/freedesktop/Notifications";
constexpr const char* kNotifyMethod = "Notify";
constexpr const char* kCapabilitiesMethod = "GetCapabilities";
// What a service that renders markup in a notification's body lists among its capabilities.
constexpr const char* kBodyMarkup = "body-markup";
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
// sd-bus's own default timeout for a reply, which only the bus thread hears.
constexpr uint64_t kDefaultReplyTimeout = 0;
constexpr int kNoTimeout = -1;
constexpr uint64_t kUsPerMs = 1000;
constexpr uint64_t kUsPerS = 1000 * 1000;
constexpr uint64_t kNsPerUs = 1000;
// Once asked to stop, the bus has this long to take what is still to be
// sent: well inside the quit's own wait, so that a bus that takes nothing
// still lets the thread end by itself.
constexpr uint64_t kLetGoMs = DesktopBus::kStopWaitMs / 2;

// The characters body markup reads as its own, and how each is written
// there (the numeric reference for the apostrophe, which HTML-based
// renderers know too).
struct Entity final
{
    char character;
    const char* written;
};
constexpr Entity kEntities[] = {{'&', "&amp;"}, {'<', "&lt;"}, {'>', "&gt;"}, {'"', "&quot;"}, {'\'', "&#39;"}};

std::string Escaped (const std::string& text)
{
    std::string escaped;
    escaped.reserve (text.size());
    for (const char character : text)
    {
        const auto* entity = std::find_if (std::begin (kEntities), std::end (kEntities),
                                           [character] (const Entity& e) { return e.character == character; });
        if (entity != std::end (kEntities))
            escaped += entity->written;
        else
            escaped += character;
    }
    return escaped;
}

// sd-bus's timeouts are on CLOCK_MONOTONIC.
uint64_t NowUs()
{
    timespec monotonic{};
    ::clock_gettime (CLOCK_MONOTONIC, &monotonic);
    return static_cast<uint64_t> (monotonic.tv_sec) * kUsPerS + static_cast<uint64_t> (monotonic.tv_nsec) / kNsPerUs;
}

int MsUntil (uint64_t untilUs, uint64_t nowUs)
{
    return untilUs <= nowUs ? 0 : static_cast<int> ((untilUs - nowUs + kUsPerMs - 1) / kUsPerMs);
}

int PollTimeoutMs (const SdBus& sd, sd_bus* bus)
{
    uint64_t until = 0;
    if (sd.getTimeout (bus, &until) < 0 || until == UINT64_MAX)
        return kNoTimeout;
    return MsUntil (until, NowUs());
}

void Wake (int wake)
{
    const uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write (wake, &one, sizeof (one));
}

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
    if (result >= 0)
        result = sd.append (signal, "sa{sv}", kLauncherUri, 2, "progress", "d", fraction, "progress-visible", "b",
                            static_cast<int> (visible));
    if (result >= 0)
        result = sd.send (bus, signal, nullptr);
    sd.unrefMessage (signal);
    return result;
}

// A service that cannot say what it renders (or is not there at all) is
// taken to render none: it gets plain text, and a Notify call then says
// what is wrong.
bool RendersBodyMarkup (const SdBus& sd, sd_bus_message* reply)
{
    if (sd.messageError (reply) != nullptr || sd.enterContainer (reply, 'a', "s") <= 0)
        return false;
    bool markup = false;
    const char* capability = nullptr;
    while (sd.read (reply, "s", &capability) > 0)
        markup = markup || std::strcmp (capability, kBodyMarkup) == 0;
    return markup;
}
} // namespace

struct DesktopBus::Message final
{
    bool notification = false;
    std::string summary, body;
    double fraction = 0.0;
    bool visible = false;
};

struct DesktopBus::Shared final
{
    Shared (Note n, juce::AsyncUpdater& o)
        : note (std::move (n))
        , owner (&o)
    {
    }
    ~Shared()
    {
        if (wake >= 0)
            ::close (wake);
    }
    Shared (const Shared&) = delete;
    Shared& operator= (const Shared&) = delete;

    const Note note;
    int wake = -1; // an eventfd: something was handed over, or the end; made before the thread
    std::mutex mutex;
    std::condition_variable ended;
    std::deque<Message> waiting; // under mutex
    bool stopping = false;       // under mutex
    bool finished = false;       // under mutex: the thread has let the bus go
    // Under mutex: null once the thread is left running without its owner.
    juce::AsyncUpdater* owner;
};

class DesktopBus::Server final
{
public:
    explicit Server (Shared& s)
        : shared (s)
    {
    }

    void Run();

private:
    // A notification a service showed: that service's unique name on the
    // bus, and the id it gave the notification.
    struct Shown final
    {
        std::string service;
        uint32_t id = 0;
    };

    bool Open();
    bool TakeMessages (std::deque<Message>& taken);
    void Send (const Message& message);
    void AskCapabilities (const Message& message);
    void SendNotification (const Message& message, bool markup);
    void Process();
    void Wait();
    void LetGo();
    bool Unsent() const;
    void Warn (const std::string& why);
    void TellDefaultAction();

    static int OnMatchAdded (sd_bus_message* reply, void* self, sd_bus_error*);
    static int OnCapabilities (sd_bus_message* reply, void* self, sd_bus_error*);
    static int OnNotified (sd_bus_message* reply, void* self, sd_bus_error*);
    static int OnActionInvoked (sd_bus_message* signal, void* self, sd_bus_error*);

    Shared& shared;
    const SdBus* sd = nullptr;
    sd_bus* bus = nullptr;
    bool lost = false; // the bus will not pass on what the services say
    bool warned = false;
    std::deque<Message> asking; // notifications whose service is asked what it renders, in the order asked
    std::vector<Shown> shown;
};

DesktopBus::DesktopBus (std::function<void()> taken, Note note)
    : defaultActionTaken (std::move (taken))
    , shared (std::make_shared<Shared> (std::move (note), static_cast<juce::AsyncUpdater&> (*this)))
{
}

DesktopBus::~DesktopBus()
{
    if (server.joinable())
    {
        std::unique_lock<std::mutex> lock (shared->mutex);
        shared->stopping = true;
        Wake (shared->wake);
        if (shared->ended.wait_for (lock, std::chrono::milliseconds (kStopWaitMs), [this] { return shared->finished; }))
        {
            lock.unlock();
            server.join();
        }
        else
        {
            // Held inside the bus library by a bus that does not answer: the
            // thread keeps what it shares, tells nobody anything more, and
            // goes with the process.
            shared->owner = nullptr;
            lock.unlock();
            server.detach();
            ProcessEnd::ThreadLeftRunning();
        }
    }
    cancelPendingUpdate();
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
        const std::lock_guard<std::mutex> lock (shared->mutex);
        shared->waiting.push_back (std::move (message));
    }
    if (!server.joinable())
    {
        shared->wake = ::eventfd (0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (shared->wake < 0)
            return;
        server = std::thread (
            [state = shared]
            {
                Server (*state).Run();
                const std::lock_guard<std::mutex> lock (state->mutex);
                state->finished = true;
                state->ended.notify_all();
            });
    }
    Wake (shared->wake);
}

void DesktopBus::handleAsyncUpdate()
{
    // Calling an empty std::function would throw.
    if (defaultActionTaken)
        defaultActionTaken();
}

void DesktopBus::Server::Run()
{
    if (!Open())
        return;
    std::deque<Message> taken;
    while (!lost)
    {
        const bool serving = TakeMessages (taken);
        for (const auto& message : taken)
            Send (message);
        taken.clear();
        Process();
        if (!serving)
        {
            LetGo();
            break;
        }
        Wait();
    }
    sd->closeUnref (bus);
}

bool DesktopBus::Server::Open()
{
    std::string why;
    sd = SdBus::Load (why);
    if (sd == nullptr)
    {
        Warn (why);
        return false;
    }
    if (const int opened = sd->openUser (&bus); opened < 0)
    {
        Warn (std::string ("no session bus: ") + std::strerror (-opened));
        return false;
    }
    // Floating: the match lasts as long as the connection. Not waited for:
    // the bus's answer comes to OnMatchAdded. It names no sender, since the
    // service's unique name is known only once it has answered a Notify:
    // OnActionInvoked looks at each signal's sender itself.
    if (const int matched = sd->matchSignalAsync (bus, nullptr, nullptr, kNotificationsPath, kNotifications,
                                                  kActionInvoked, &OnActionInvoked, &OnMatchAdded, this);
        matched < 0)
    {
        bus = sd->closeUnref (bus);
        Warn (std::string ("no session bus: ") + std::strerror (-matched));
        return false;
    }
    return true;
}

bool DesktopBus::Server::TakeMessages (std::deque<Message>& taken)
{
    const std::lock_guard<std::mutex> lock (shared.mutex);
    taken.swap (shared.waiting);
    return !shared.stopping;
}

void DesktopBus::Server::Send (const Message& message)
{
    if (message.notification)
        return AskCapabilities (message);
    if (const int sent = SendProgress (*sd, bus, message.fraction, message.visible); sent < 0)
        Warn (std::strerror (-sent));
}

void DesktopBus::Server::AskCapabilities (const Message& message)
{
    sd_bus_message* call = nullptr;
    int result =
        sd->newMethodCall (bus, &call, kNotifications, kNotificationsPath, kNotifications, kCapabilitiesMethod);
    // The answer, or the bus's word that no service answers, comes to OnCapabilities.
    if (result >= 0)
        result = sd->callAsync (bus, nullptr, call, &OnCapabilities, this, kDefaultReplyTimeout);
    sd->unrefMessage (call);
    if (result < 0)
        return Warn (std::strerror (-result));
    asking.push_back (message);
}

void DesktopBus::Server::SendNotification (const Message& message, bool markup)
{
    const auto body = markup ? Escaped (message.body) : message.body;
    sd_bus_message* call = nullptr;
    int result = sd->newMethodCall (bus, &call, kNotifications, kNotificationsPath, kNotifications, kNotifyMethod);
    if (result >= 0)
        result = sd->append (call, "susssasa{sv}i", kAppName, uint32_t{0}, kIconName, message.summary.c_str(),
                             body.c_str(), 2, kDefaultAction, kDefaultActionLabel, 1, "desktop-entry", "s",
                             kDesktopEntry, kServerChoosesExpiry);
    // The reply, or the bus's word that no service answers, comes to OnNotified.
    if (result >= 0)
        result = sd->callAsync (bus, nullptr, call, &OnNotified, this, kDefaultReplyTimeout);
    sd->unrefMessage (call);
    if (result < 0)
        Warn (std::strerror (-result));
}

void DesktopBus::Server::Process()
{
    // Everything the bus has for now; a connection that has failed has nothing more.
    while (sd->process (bus, nullptr) > 0)
    {
    }
}

void DesktopBus::Server::Wait()
{
    pollfd watched[] = {{shared.wake, POLLIN, 0}, {sd->getFd (bus), static_cast<short> (sd->getEvents (bus)), 0}};
    if (::poll (watched, 2, PollTimeoutMs (*sd, bus)) < 0 && errno != EINTR)
    {
        lost = true;
        return;
    }
    uint64_t count = 0;
    [[maybe_unused]] const auto drained = ::read (shared.wake, &count, sizeof (count));
}

void DesktopBus::Server::LetGo()
{
    // sd_bus_flush would wait as long as the bus takes, which for one that
    // hangs is its whole authentication timeout.
    const auto deadline = NowUs() + kLetGoMs * kUsPerMs;
    for (auto now = NowUs(); Unsent() && now < deadline; now = NowUs())
    {
        const int fd = sd->getFd (bus);
        const int events = sd->getEvents (bus);
        if (fd < 0 || events < 0)
            return;
        const int left = MsUntil (deadline, now);
        const int timeout = PollTimeoutMs (*sd, bus);
        pollfd watched{fd, static_cast<short> (events), 0};
        if (::poll (&watched, 1, timeout == kNoTimeout ? left : std::min (timeout, left)) < 0 && errno != EINTR)
            return;
        Process();
    }
}

bool DesktopBus::Server::Unsent() const
{
    if (sd->isOpen (bus) <= 0)
        return false;
    // Until the bus has greeted the connection, everything sent waits behind the greeting.
    uint64_t queued = 0;
    return sd->isReady (bus) <= 0 || (sd->queuedWrites (bus, &queued) >= 0 && queued > 0);
}

void DesktopBus::Server::Warn (const std::string& why)
{
    if (warned)
        return;
    warned = true;
    {
        const std::lock_guard<std::mutex> lock (shared.mutex);
        // The app went without waiting for this thread: nobody is there to tell.
        if (shared.owner == nullptr)
            return;
    }
    shared.note ("the desktop is not told how the update goes (" + why + ")");
}

void DesktopBus::Server::TellDefaultAction()
{
    const std::lock_guard<std::mutex> lock (shared.mutex);
    if (shared.owner != nullptr)
        shared.owner->triggerAsyncUpdate();
}

int DesktopBus::Server::OnMatchAdded (sd_bus_message* reply, void* self, sd_bus_error*)
{
    auto& server = *static_cast<Server*> (self);
    if (server.sd->messageError (reply) == nullptr)
        return 0;
    // Nothing a service says would be heard: as good as no bus.
    server.lost = true;
    server.Warn (std::string ("no session bus: ") + std::strerror (server.sd->messageErrno (reply)));
    return 0;
}

int DesktopBus::Server::OnCapabilities (sd_bus_message* reply, void* self, sd_bus_error*)
{
    auto& server = *static_cast<Server*> (self);
    if (server.asking.empty())
        return 0;
    const auto message = std::move (server.asking.front());
    server.asking.pop_front();
    server.SendNotification (message, RendersBodyMarkup (*server.sd, reply));
    return 0;
}

int DesktopBus::Server::OnNotified (sd_bus_message* reply, void* self, sd_bus_error*)
{
    auto& server = *static_cast<Server*> (self);
    const auto& sd = *server.sd;
    if (const sd_bus_error* error = sd.messageError (reply))
    {
        server.Warn (Described (sd, error, -EIO));
        return 0;
    }
    uint32_t id = 0;
    const char* service = sd.messageSender (reply);
    if (service != nullptr && sd.read (reply, "u", &id) >= 0)
        server.shown.push_back ({service, id});
    return 0;
}

int DesktopBus::Server::OnActionInvoked (sd_bus_message* signal, void* self, sd_bus_error*)
{
    auto& server = *static_cast<Server*> (self);
    // Any connection on the bus may send this signal: only the service that
    // showed the notification speaks for the person who clicked it.
    const char* sender = server.sd->messageSender (signal);
    uint32_t id = 0;
    const char* action = nullptr;
    if (sender == nullptr || server.sd->read (signal, "us", &id, &action) < 0 || action == nullptr)
        return 0;
    const bool ours = std::any_of (server.shown.begin(), server.shown.end(),
                                   [&] (const Shown& s) { return s.id == id && s.service == sender; });
    if (ours && std::strcmp (action, kDefaultAction) == 0)
        server.TellDefaultAction();
    return 0;
}
