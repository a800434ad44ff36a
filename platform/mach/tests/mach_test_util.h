// Small helpers of the Mach tests: ports, plain and complex messages.
#pragma once

#include <dirent.h>

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "mach/mach.h"

namespace plat::mach_test {

// Builds, sends and receives Mach messages for tests and reads back port reference counts and the
// number of open descriptors. Out gathers descriptors and inline bytes in separate lists and joins
// them into one buffer only on sending, so the order of its chained calls across those lists
// doesn't matter. Receive fills an In, whose readers then copy fields out by byte offset from the
// start of the message. Ports and rights are plain names that nothing here releases by itself, so
// each test must drop what it creates or receives.
inline mach_port_t NewPort() {
    mach_port_t p = MACH_PORT_NULL;
    EXPECT_EQ(mach_port_allocate(mach_task_self(), MACH_PORT_RIGHT_RECEIVE, &p), KERN_SUCCESS);
    return p;
}

// Giving up the receive right destroys the port itself, so send rights to it that remain become
// dead names.
inline void DropPort(mach_port_t p) {
    EXPECT_EQ(mach_port_mod_refs(mach_task_self(), p, MACH_PORT_RIGHT_RECEIVE, -1), KERN_SUCCESS);
}

// A failed query yields ~0u, which keeps it apart from a real count of zero.
inline mach_port_urefs_t Refs(mach_port_t name, mach_port_right_t right) {
    mach_port_urefs_t refs = 0;
    if (mach_port_get_refs(mach_task_self(), name, right, &refs) != KERN_SUCCESS) {
        return ~0u;
    }
    return refs;
}

// A message being built: header, then descriptors, then inline bytes.
struct Out {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(sizeof(mach_msg_header_t));
    std::vector<mach_msg_port_descriptor_t> ports;
    std::vector<mach_msg_ool_descriptor_t> regions;
    std::vector<uint8_t> tail;

    Out(mach_port_t dest, mach_msg_type_name_t destDisp, mach_msg_id_t id,
        mach_port_t reply = MACH_PORT_NULL,
        mach_msg_type_name_t replyDisp = MACH_MSG_TYPE_PORT_NONE) {
        mach_msg_header_t h{};
        h.msgh_bits = MACH_MSGH_BITS(destDisp, replyDisp);
        h.msgh_remote_port = dest;
        h.msgh_local_port = reply;
        h.msgh_id = id;
        std::memcpy(bytes.data(), &h, sizeof h);
    }
    Out& Port(mach_port_t name, mach_msg_type_name_t disposition) {
        mach_msg_port_descriptor_t d{};
        d.name = name;
        d.disposition = disposition;
        d.type = MACH_MSG_PORT_DESCRIPTOR;
        ports.push_back(d);
        return *this;
    }
    // Only the address is stored, so the memory must stay mapped until Send. With deallocate set,
    // a successful send also removes it from the sender.
    Out& Region(const void* address, uint32_t size, bool deallocate = false) {
        mach_msg_ool_descriptor_t d{};
        d.address = const_cast<void*>(address);
        d.size = size;
        d.deallocate = deallocate;
        d.copy = MACH_MSG_VIRTUAL_COPY;
        d.type = MACH_MSG_OOL_DESCRIPTOR;
        regions.push_back(d);
        return *this;
    }
    Out& Word(uint32_t value) {
        const size_t at = tail.size();
        tail.resize(at + 4);
        std::memcpy(tail.data() + at, &value, 4);
        return *this;
    }
    // The bytes to send: complex when it has descriptors (ports first).
    std::vector<uint8_t> Build() const {
        std::vector<uint8_t> out = bytes;
        const bool complex = !ports.empty() || !regions.empty();
        if (complex) {
            const uint32_t count = uint32_t(ports.size() + regions.size());
            out.resize(out.size() + 4);
            std::memcpy(out.data() + 24, &count, 4);
            for (const auto& d : ports) {
                const size_t at = out.size();
                out.resize(at + sizeof d);
                std::memcpy(out.data() + at, &d, sizeof d);
            }
            for (const auto& d : regions) {
                const size_t at = out.size();
                out.resize(at + sizeof d);
                std::memcpy(out.data() + at, &d, sizeof d);
            }
            // Taken after the last descriptor is appended, because each resize may move the
            // buffer.
            auto* h = reinterpret_cast<mach_msg_header_t*>(out.data());
            h->msgh_bits |= MACH_MSGH_BITS_COMPLEX;
        }
        out.insert(out.end(), tail.begin(), tail.end());
        return out;
    }
    // Works on a fresh copy, so one Out can be sent repeatedly as long as its rights weren't moved
    // away. The timeout counts only if extra includes MACH_SEND_TIMEOUT.
    mach_msg_return_t Send(mach_msg_option_t extra = 0, mach_msg_timeout_t timeout = 0) const {
        std::vector<uint8_t> out = Build();
        return mach_msg(reinterpret_cast<mach_msg_header_t*>(out.data()), MACH_SEND_MSG | extra,
                        mach_msg_size_t(out.size()), 0, MACH_PORT_NULL, timeout, MACH_PORT_NULL);
    }
};

// A received message in a buffer of its own.
struct In {
    alignas(8) uint8_t buf[4096 + 128];
    // Starts as a failure so that an In never received into can't pass for a success.
    mach_msg_return_t kr = KERN_FAILURE;
    const mach_msg_header_t& H() const { return *reinterpret_cast<const mach_msg_header_t*>(buf); }
    mach_msg_header_t* Hdr() { return reinterpret_cast<mach_msg_header_t*>(buf); }
    // Copies rather than casts, so the offset needs no alignment; it must lie within the received
    // bytes.
    uint32_t U32(size_t at) const {
        uint32_t v;
        std::memcpy(&v, buf + at, 4);
        return v;
    }
    mach_msg_port_descriptor_t PortAt(size_t at) const {
        mach_msg_port_descriptor_t d;
        std::memcpy(&d, buf + at, sizeof d);
        return d;
    }
    mach_msg_ool_descriptor_t RegionAt(size_t at) const {
        mach_msg_ool_descriptor_t d;
        std::memcpy(&d, buf + at, sizeof d);
        return d;
    }
    // msgh_size excludes the trailer, which therefore follows the message: a 28-byte message has
    // it at 28.
    mach_msg_audit_trailer_t Trailer() const {
        mach_msg_audit_trailer_t t;
        std::memcpy(&t, buf + H().msgh_size, sizeof t);
        return t;
    }
};

inline constexpr mach_msg_option_t kAudit = MACH_RCV_TRAILER_TYPE(MACH_MSG_TRAILER_FORMAT_0) |
                                            MACH_RCV_TRAILER_ELEMENTS(MACH_RCV_TRAILER_AUDIT);

// The size must not exceed the buffer in In and has to leave room for the trailer as well as the
// message.
inline mach_msg_return_t Receive(mach_port_t port, In& in, mach_msg_timeout_t timeout = 2000,
                                 mach_msg_size_t size = 4096 + 128, mach_msg_option_t extra = 0) {
    in.kr = mach_msg(in.Hdr(), MACH_RCV_MSG | MACH_RCV_TIMEOUT | kAudit | extra, 0, size, port,
                     timeout, MACH_PORT_NULL);
    return in.kr;
}

inline int OpenFdCount() {
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (dirent* e = ::readdir(d)) {
            // Skips the "." and ".." entries.
            n += e->d_name[0] != '.';
        }
        ::closedir(d);
    }
    return n - 1;  // the directory's own descriptor
}

}  // namespace plat::mach_test
