// The frames that carry a message over a port's socket, for the transport,
// its tests and its fuzzer.
//
// One SOCK_SEQPACKET packet per message: a FrameHead, then the message's
// header and body as sent (port names and region addresses are not
// meaningful there). Descriptors come as SCM_RIGHTS, in order: the reply
// right when replyKind says so, then one socket per port descriptor whose
// name is kNameCarried or kNameCarriedFresh, then one sealed memfd per non-empty out-of-line
// region. The sender's credentials come as SCM_CREDENTIALS.
//
// A send-once reply right to a port of the sender may instead be lent on
// the request's own socket (kReplyLent, with a token the sender chose): the
// answer comes back on that socket with the token in FrameHead::token, and
// the receiver says on it, in a ControlFrame, that it dropped the right
// unused or moved it to a socket of its own (carried in SCM_RIGHTS).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "mach/mach.h"

namespace plat::mach_wire {

inline constexpr uint32_t kMagic = 0x4843414d;  // "MACH"
inline constexpr uint32_t kNoReply = 0;
inline constexpr uint32_t kReplySend = 1;
inline constexpr uint32_t kReplySendOnce = 2;
inline constexpr uint32_t kReplyLent = 3;
// Port descriptor names in a frame: no right, a right in the next
// descriptor (kNameCarriedFresh: on a socket made for this message, which
// the sender no longer holds), a dead right.
inline constexpr mach_port_name_t kNameNone = MACH_PORT_NULL;
inline constexpr mach_port_name_t kNameCarried = 1;
inline constexpr mach_port_name_t kNameCarriedFresh = 2;
inline constexpr mach_port_name_t kNameDead = MACH_PORT_DEAD;
inline constexpr size_t kMaxFds = 64;
inline constexpr size_t kMaxInline = 64 * 1024;

struct FrameHead {
    uint32_t magic;
    uint32_t msgSize;
    uint32_t replyKind;
    // On a request: the token of a lent reply (kReplyLent), else 0. On the
    // way back: the lent right the message is sent to.
    uint32_t token;
};

inline constexpr uint32_t kControlMagic = 0x4c54434d;  // "MCTL"
inline constexpr uint32_t kControlDropped = 1;
inline constexpr uint32_t kControlMoved = 2;

struct ControlFrame {
    uint32_t magic;
    uint32_t op;
    uint32_t token;
    uint32_t zero;
    uint64_t ino;  // kControlMoved: the inode of the other end of the socket sent
};

// Hands one frame to the receive path of the local receive right `port`, as
// a send right from another process with these credentials would. Takes the
// descriptors (closed when the frame is dropped). True when it was queued.
bool FeedFrame(mach_port_t port, const uint8_t* data, size_t size, const int* fds, size_t nfds,
               pid_t pid, uid_t uid, gid_t gid);

// Where the socket of a bootstrap service lives.
std::string ServicePath(const char* name);

}  // namespace plat::mach_wire
