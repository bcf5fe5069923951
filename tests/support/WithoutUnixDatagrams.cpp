// without-unix-datagrams COMMAND [ARG...]: runs COMMAND in a sandbox that
// refuses to make unix datagram sockets (socket() fails EAFNOSUPPORT, as for
// a family a sandbox leaves out), through the kernel's own seccomp filter. It
// is how a test meets an updater that can have no lock on a unit's place at
// all: everything else (devices, stream sockets, files) works as before.
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>

namespace
{
#if defined(__x86_64__)
constexpr unsigned kThisArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kThisArch = AUDIT_ARCH_AARCH64;
#else
#error "without-unix-datagrams: name this architecture's AUDIT_ARCH"
#endif
constexpr unsigned kTypeBits = 0xf; // SOCK_CLOEXEC and SOCK_NONBLOCK sit above the type

constexpr unsigned Argument (unsigned n) { return offsetof (seccomp_data, args) + n * sizeof (__u64); }

bool RefuseUnixDatagrams()
{
    sock_filter program[] = {
        BPF_STMT (BPF_LD | BPF_W | BPF_ABS, offsetof (seccomp_data, arch)),
        BPF_JUMP (BPF_JMP | BPF_JEQ | BPF_K, kThisArch, 1, 0),
        BPF_STMT (BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT (BPF_LD | BPF_W | BPF_ABS, offsetof (seccomp_data, nr)),
        BPF_JUMP (BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 0, 5),
        BPF_STMT (BPF_LD | BPF_W | BPF_ABS, Argument (0)),
        BPF_JUMP (BPF_JMP | BPF_JEQ | BPF_K, AF_UNIX, 0, 3),
        BPF_STMT (BPF_LD | BPF_W | BPF_ABS, Argument (1)),
        BPF_STMT (BPF_ALU | BPF_AND | BPF_K, kTypeBits),
        BPF_JUMP (BPF_JMP | BPF_JEQ | BPF_K, SOCK_DGRAM, 1, 0),
        BPF_STMT (BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT (BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EAFNOSUPPORT & SECCOMP_RET_DATA)),
    };
    const sock_fprog filter{static_cast<unsigned short> (sizeof program / sizeof program[0]), program};
    return prctl (PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl (PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}
} // namespace

int main (int argc, char** argv)
{
    if (argc < 2)
    {
        std::fprintf (stderr, "usage: %s COMMAND [ARG...]\n", argv[0]);
        return 2;
    }
    if (!RefuseUnixDatagrams())
    {
        std::perror ("without-unix-datagrams: seccomp");
        return 125;
    }
    execvp (argv[1], argv + 1);
    std::perror (argv[1]);
    return 127;
}
