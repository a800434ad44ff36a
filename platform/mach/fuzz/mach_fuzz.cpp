// libFuzzer over the frames a port's socket delivers: whatever the bytes,
// the receive path must refuse or queue them without a fault, and a queued
// message must receive and destroy cleanly. The first byte chooses whether
// a sealed region rides along and whether the frame's head is made right
// (so that the fuzzer reaches the message checks) or taken from the input.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "mach/mach.h"
#include "mach/mach_wire.h"

using namespace plat;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static mach_port_t port = [] {
        mach_port_t p = MACH_PORT_NULL;
        mach_port_allocate(mach_task_self(), MACH_PORT_RIGHT_RECEIVE, &p);
        return p;
    }();
    if (size == 0) {
        return 0;
    }
    std::vector<int> fds;
    if (data[0] & 1) {
        const int fd = ::memfd_create("fuzz", MFD_CLOEXEC | MFD_ALLOW_SEALING);
        if (fd >= 0 && ::ftruncate(fd, 4096) == 0) {
            ::fcntl(fd, F_ADD_SEALS, F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE);
            fds.push_back(fd);
        }
    }
    std::vector<uint8_t> frame;
    if (data[0] & 2) {
        const mach_wire::FrameHead head{mach_wire::kMagic, uint32_t(size - 1), 0, 0};
        frame.resize(sizeof head);
        std::memcpy(frame.data(), &head, sizeof head);
    }
    frame.insert(frame.end(), data + 1, data + size);
    mach_wire::FeedFrame(port, frame.data(), frame.size(), fds.data(), fds.size(), ::getpid(),
                         ::geteuid(), ::getegid());
    alignas(8) static uint8_t buf[mach_wire::kMaxInline + 256];
    auto* h = reinterpret_cast<mach_msg_header_t*>(buf);
    while (mach_msg(
               h,
               MACH_RCV_MSG | MACH_RCV_TIMEOUT | MACH_RCV_TRAILER_ELEMENTS(MACH_RCV_TRAILER_AUDIT),
               0, sizeof buf, port, 0, MACH_PORT_NULL) == MACH_MSG_SUCCESS) {
        mach_msg_destroy(h);
    }
    return 0;
}
