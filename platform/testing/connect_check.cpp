// plat_connect_check: runs a command and every process it starts with each
// connect(2) shown to this program first, and fails when one goes anywhere
// but 127.0.0.1 or a local socket. The kernel hands the calls over through a
// seccomp listener, so the processes are not traced: the sanitizers' leak
// check, which needs ptrace for itself, keeps working under it.
//
// usage: plat_connect_check [--log FILE] -- COMMAND [ARG...]
// Exit: the command's status when it failed; else 1 when a connect went
// elsewhere (each is listed on stderr and in FILE); else 0. 2 when it cannot
// run.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Goes through syscall(2), as the C library has no wrapper for seccomp. Gives -1 with errno set on
// failure.
int Seccomp(unsigned op, unsigned flags, void* args) {
    return int(::syscall(SYS_seccomp, op, flags, args));
}

// The filter: connect goes to the listener, everything else runs.
int InstallListener() {
    // The last two numbers of a jump are the instructions skipped on a match and on a mismatch.
    // The first jump skips one on a match, over the ALLOW, to load the call number. The second
    // skips none for connect and reaches USER_NOTIF, or one for any other call and reaches the
    // last ALLOW. Adding an instruction means recounting these. The architecture is tested first
    // because call numbers differ between architectures.
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_connect, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
    // Without this the kernel refuses a filter from an unprivileged process. The setting passes on
    // through fork and exec, so set-user-ID programs gain no rights under the command.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        return -1;
    }
    // With NEW_LISTENER a successful call returns the listener's descriptor instead of 0.
    return Seccomp(SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program);
}

// Passes a descriptor as ancillary data. The one ordinary byte is needed, since a stream socket
// does not carry ancillary data alone. The receiver gets a descriptor of its own, so the sender
// may close its copy afterwards.
bool SendFd(int socket, int fd) {
    char byte = 0;
    iovec io{&byte, 1};
    // Aligned because the bytes are used as a cmsghdr, which a plain char array does not
    // guarantee.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &io;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    return ::sendmsg(socket, &msg, 0) == 1;
}

// Returns -1 when the other end closed without sending, as recvmsg then gives 0, or when the
// message carries no descriptor. The caller owns the descriptor it gets.
int ReceiveFd(int socket) {
    char byte = 0;
    iovec io{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &io;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    if (::recvmsg(socket, &msg, 0) != 1) {
        return -1;
    }
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    if (c == nullptr || c->cmsg_type != SCM_RIGHTS) {
        return -1;
    }
    int fd = -1;
    std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
    return fd;
}

// The kernel separates the arguments with NULs, so "ls\0-l\0" becomes "ls -l". The text is empty
// when the process has gone.
std::string CommandLine(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (char& c : text) {
        if (c == '\0') {
            c = ' ';
        }
    }
    while (!text.empty() && text.back() == ' ') {
        text.pop_back();
    }
    return text.size() > 300 ? text.substr(0, 300) + "..." : text;
}

// The address a connect names, and whether it may go there; empty when it
// could not be read.
std::string Judge(const std::vector<unsigned char>& address, bool* allowed) {
    *allowed = false;
    // Also the way out when the read failed, since the caller then passes an empty buffer.
    if (address.size() < sizeof(sa_family_t)) {
        return {};
    }
    sa_family_t family;
    std::memcpy(&family, address.data(), sizeof family);
    char text[INET6_ADDRSTRLEN] = {};
    switch (family) {
        // None of these leaves the machine: AF_UNSPEC undoes a socket's earlier connect, and
        // netlink talks to the kernel.
        case AF_UNIX:
        case AF_UNSPEC:
        case AF_NETLINK:
            *allowed = true;
            return family == AF_UNIX ? "unix" : family == AF_UNSPEC ? "unspec" : "netlink";
        case AF_INET:
            if (address.size() >= sizeof(sockaddr_in)) {
                sockaddr_in in;
                std::memcpy(&in, address.data(), sizeof in);
                ::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
                *allowed = in.sin_addr.s_addr == htonl(INADDR_LOOPBACK);
                return std::string(text) + ":" + std::to_string(ntohs(in.sin_port));
            }
            return "inet (short)";
        // Leaves *allowed false for every IPv6 address, so a connect to ::1 port 80 is listed as
        // "[::1]:80".
        case AF_INET6:
            if (address.size() >= sizeof(sockaddr_in6)) {
                sockaddr_in6 in6;
                std::memcpy(&in6, address.data(), sizeof in6);
                ::inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
                return "[" + std::string(text) + "]:" + std::to_string(ntohs(in6.sin6_port));
            }
            return "inet6 (short)";
        default:
            return "family " + std::to_string(family);
    }
}

}  // namespace

// Forks a child that puts itself under the filter, sends the listener back over a socket pair,
// waits for a go-ahead byte and becomes the command. The parent answers the notifications until
// the child ends, then writes the report and picks the exit status.
int main(int argc, char** argv) {
    std::string log;
    int first = 1;
    while (first < argc && std::strcmp(argv[first], "--") != 0) {
        if (std::strcmp(argv[first], "--log") == 0 && first + 1 < argc) {
            log = argv[first + 1];
            first += 2;
        } else if (std::strcmp(argv[first], "--help") == 0 || std::strcmp(argv[first], "-h") == 0) {
            std::printf("usage: plat_connect_check [--log FILE] -- COMMAND [ARG...]\n");
            return 0;
        } else {
            std::fprintf(stderr, "plat_connect_check: %s: not an option\n", argv[first]);
            return 2;
        }
    }
    // Catches both a missing "--", where first equals argc, and a "--" with nothing after it.
    if (first + 1 >= argc) {
        std::fprintf(stderr, "usage: plat_connect_check [--log FILE] -- COMMAND [ARG...]\n");
        return 2;
    }
    // The null that ends argv also ends this list, as execvp requires.
    char** command = argv + first + 1;

    int channel[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0) {
        std::perror("plat_connect_check: socketpair");
        return 2;
    }
    const pid_t child = ::fork();
    if (child < 0) {
        std::perror("plat_connect_check: fork");
        return 2;
    }
    if (child == 0) {
        ::close(channel[0]);
        // Installed in the child only: the parent, which has to answer, stays outside the filter,
        // while all that the command starts inherits it.
        const int listener = InstallListener();
        if (listener < 0 || !SendFd(channel[1], listener)) {
            std::fprintf(stderr, "plat_connect_check: cannot install the listener: %s\n",
                         std::strerror(errno));
            _exit(2);
        }
        ::close(listener);
        // Holds the command back until the parent has the listener. If the parent gives up first,
        // the channel closes, read returns 0 and the child leaves.
        char go = 0;
        if (::read(channel[1], &go, 1) != 1) {
            _exit(2);
        }
        ::close(channel[1]);
        ::execvp(command[0], command);
        std::fprintf(stderr, "plat_connect_check: %s: %s\n", command[0], std::strerror(errno));
        _exit(127);
    }
    ::close(channel[1]);
    // The parent's copy of the child's end is closed by now, so a child that dies before sending
    // shows up as end of file rather than a wait without end.
    const int listener = ReceiveFd(channel[0]);
    if (listener < 0) {
        int status = 0;
        ::waitpid(child, &status, 0);
        return 2;
    }
    const char go = 1;
    if (::write(channel[0], &go, 1) != 1) {
        return 2;
    }
    ::close(channel[0]);

    // The running kernel's structures may be larger than those of the headers it was built with,
    // so each buffer takes the larger size.
    seccomp_notif_sizes sizes{};
    if (Seccomp(SECCOMP_GET_NOTIF_SIZES, 0, &sizes) != 0) {
        std::perror("plat_connect_check: notification sizes");
        return 2;
    }
    std::vector<unsigned char> requestBuffer(
        std::max<size_t>(sizes.seccomp_notif, sizeof(seccomp_notif)));
    std::vector<unsigned char> replyBuffer(
        std::max<size_t>(sizes.seccomp_notif_resp, sizeof(seccomp_notif_resp)));
    auto* request = reinterpret_cast<seccomp_notif*>(requestBuffer.data());
    auto* reply = reinterpret_cast<seccomp_notif_resp*>(replyBuffer.data());

    std::vector<std::string> forbidden;
    unsigned long seen = 0;
    int status = 0;
    bool running = true;
    while (running) {
        // The timeout lets the loop notice the child's end even when no connect arrives and a
        // surviving descendant keeps the listener from hanging up.
        pollfd p{listener, POLLIN, 0};
        const int ready = ::poll(&p, 1, 200);
        if (ready > 0 && (p.revents & POLLIN)) {
            // The kernel rejects a receive buffer that is not zeroed.
            std::memset(requestBuffer.data(), 0, requestBuffer.size());
            if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, request) == 0) {
                // Arguments 1 and 2 of connect are the address pointer and its length. The length
                // is the caller's claim, so it is capped: 16 reads 16 bytes, 4096 reads 128.
                const auto length = size_t(request->data.args[2]);
                std::vector<unsigned char> address(std::min<size_t>(length, 128));
                iovec local{address.data(), address.size()};
                // The pointer is valid only in the other process, so the bytes are fetched with
                // process_vm_readv.
                iovec remote{reinterpret_cast<void*>(request->data.args[1]), address.size()};
                const ssize_t got =
                    ::process_vm_readv(pid_t(request->pid), &local, 1, &remote, 1, 0);
                address.resize(got > 0 ? size_t(got) : 0);
                // The process may have gone since the kernel queued the call.
                const bool valid =
                    ::ioctl(listener, SECCOMP_IOCTL_NOTIF_ID_VALID, &request->id) == 0;
                std::memset(replyBuffer.data(), 0, replyBuffer.size());
                reply->id = request->id;
                // Lets the kernel carry out the call, so a connect elsewhere is recorded, not
                // stopped. This flag requires the reply's error and val to be zero, which the
                // memset sees to.
                reply->flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
                // Tested after the read: an id still valid then shows that the memory came from
                // the process that made the call, not from a later one with the same pid.
                if (valid) {
                    ++seen;
                    bool allowed = false;
                    const std::string where = Judge(address, &allowed);
                    if (!allowed) {
                        forbidden.push_back("connect to " + (where.empty() ? "?" : where) + " by " +
                                            std::to_string(request->pid) + ": " +
                                            CommandLine(pid_t(request->pid)));
                    }
                }
                ::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, reply);
            }
        } else if (ready > 0 && (p.revents & (POLLHUP | POLLERR))) {
            // Every process under the filter is gone.
            running = ::waitpid(child, &status, WNOHANG) == 0;
            // The listener can hang up a moment before the child can be reaped; the blocking wait
            // then collects its status.
            if (running) {
                ::waitpid(child, &status, 0);
                running = false;
            }
        }
        // Tests running first, because a child already reaped cannot be waited for again.
        if (running && ::waitpid(child, &status, WNOHANG) == child) {
            running = false;
        }
    }
    ::close(listener);

    // When the file cannot be opened, out is null and the list still goes to stderr.
    FILE* out = log.empty() ? nullptr : std::fopen(log.c_str(), "w");
    for (const std::string& line : forbidden) {
        std::fprintf(stderr, "plat_connect_check: %s\n", line.c_str());
        if (out) {
            std::fprintf(out, "%s\n", line.c_str());
        }
    }
    if (out) {
        std::fprintf(out, "%lu connects seen, %zu elsewhere\n", seen, forbidden.size());
        std::fclose(out);
    }
    // A command killed by a signal gives 128 plus its number, as in a shell: SIGKILL, 9, gives
    // 137.
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // The command's own failure comes first; connects elsewhere then show only in the lists.
    if (code != 0) {
        return code;
    }
    return forbidden.empty() ? 0 : 1;
}
