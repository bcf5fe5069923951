/*
 * Asks the kernel for its unix sockets over a sock_diag netlink socket, and looks for one whose
 * name starts with the testbed's monitor prefix and whose receive queue is not empty. Each call
 * opens its own netlink socket and reads a fresh listing, so no state is kept between calls. A
 * failure to ask or read gives nothing rather than false, so that it is not mistaken for empty
 * queues.
 */
#include "UeventQueues.h"

#include <cstring>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <sys/socket.h>
#include <unistd.h>

namespace velmora::sim
{

namespace
{

constexpr const char* kMonitorPrefix = "/event";
constexpr std::size_t kReplyBufferBytes = 32 * 1024;

class Fd final
{
public:
    explicit Fd (int value)
        : fd (value)
    {
    }
    ~Fd()
    {
        if (fd >= 0)
            close (fd);
    }
    Fd (const Fd&) = delete;
    Fd& operator= (const Fd&) = delete;
    int Get() const { return fd; }

private:
    int fd;
};

bool AskForUnixSockets (int fd)
{
    struct
    {
        nlmsghdr header;
        unix_diag_req request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    message.request.sdiag_family = AF_UNIX;
    // Each bit selects a socket state; with all of them set, no socket is left out for its state.
    message.request.udiag_states = ~0u;
    message.request.udiag_show = UDIAG_SHOW_NAME | UDIAG_SHOW_RQLEN;
    return send (fd, &message, sizeof message, 0) == static_cast<ssize_t> (sizeof message);
}

// Whether this socket is one of the testbed's monitors with a datagram waiting.
bool IsMonitorWithUnread (const nlmsghdr& header, const std::string& prefix)
{
    const auto* socketInfo = static_cast<const unix_diag_msg*> (NLMSG_DATA (&header));
    int left = static_cast<int> (header.nlmsg_len) - static_cast<int> (NLMSG_LENGTH (sizeof *socketInfo));
    std::string name;
    unsigned unread = 0;
    for (auto* attribute = reinterpret_cast<const rtattr*> (socketInfo + 1); RTA_OK (attribute, left);
         attribute = RTA_NEXT (attribute, left))
    {
        if (attribute->rta_type == UNIX_DIAG_NAME)
            name.assign (static_cast<const char*> (RTA_DATA (attribute)), RTA_PAYLOAD (attribute));
        else if (attribute->rta_type == UNIX_DIAG_RQLEN && RTA_PAYLOAD (attribute) >= sizeof (unix_diag_rqlen))
            unread = static_cast<const unix_diag_rqlen*> (RTA_DATA (attribute))->udiag_rqueue;
    }
    // With root /tmp/t the prefix is /tmp/t/event, which matches /tmp/t/event3. A socket listed
    // without a name or a queue length keeps the defaults above and does not match.
    return unread > 0 && name.compare (0, prefix.size(), prefix) == 0;
}

} // namespace

std::optional<bool> UeventsUnread (const std::string& root)
{
    const Fd fd (socket (AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (fd.Get() < 0 || !AskForUnixSockets (fd.Get()))
        return std::nullopt;
    const std::string prefix = root + kMonitorPrefix;
    bool unread = false;
    alignas (nlmsghdr) char buffer[kReplyBufferBytes];
    // The listing can span several datagrams, each with several messages. Only NLMSG_DONE ends it
    // with an answer, so an error after a match still returns nothing.
    for (;;)
    {
        const ssize_t got = recv (fd.Get(), buffer, sizeof buffer, 0);
        if (got <= 0)
            return std::nullopt;
        int left = static_cast<int> (got);
        for (auto* header = reinterpret_cast<nlmsghdr*> (buffer); NLMSG_OK (header, left);
             header = NLMSG_NEXT (header, left))
        {
            if (header->nlmsg_type == NLMSG_DONE)
                return unread;
            if (header->nlmsg_type == NLMSG_ERROR)
                return std::nullopt;
            unread = unread || IsMonitorWithUnread (*header, prefix);
        }
    }
}

} // namespace velmora::sim
