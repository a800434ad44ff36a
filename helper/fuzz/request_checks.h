// What the request fuzzer checks, shared with the replay of its findings:
// the input is a received message (a 16-bit length, then that many bytes of
// header, body and trailer, at most 132) followed by a pool that stands for
// the task's memory. Each out-of-line descriptor's address is taken as an
// offset into the pool and its size cut to what the pool holds, as the
// kernel guarantees a received region exists. The decoder must then give a
// typed request of its id's shape, -303, -304 or a drop, and read nothing
// outside the message and the regions (ASan watches that).
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "helper/request_shapes.h"
#include "mcom/machrs.h"

namespace helper_fuzz {

struct Outcome {
    MachRS::Decoded decoded;
    const char* failed = nullptr;  // the broken rule, or null
};

inline Outcome CheckRequest(const uint8_t* data, size_t size) {
    Outcome out;
    if (size < 2) {
        return out;
    }
    size_t length = size_t(data[0]) | (size_t(data[1]) << 8);
    length = std::min<size_t>({length, size - 2, 132});
    // Exact-sized copies, so that any read past either is caught.
    std::unique_ptr<uint8_t[]> message(new uint8_t[length ? length : 1]);
    std::memcpy(message.get(), data + 2, length);
    const size_t poolSize = size - 2 - length;
    std::unique_ptr<uint8_t[]> pool(new uint8_t[poolSize ? poolSize : 1]);
    std::memcpy(pool.get(), data + 2 + length, poolSize);

    for (size_t at = 28; at + 16 <= length; at += 4) {
        if (message[at + 11] != plat::MACH_MSG_OOL_DESCRIPTOR) {
            continue;
        }
        uint64_t offset = 0;
        uint32_t bytes = 0;
        std::memcpy(&offset, &message[at], 8);
        std::memcpy(&bytes, &message[at + 12], 4);
        offset = poolSize ? offset % (poolSize + 1) : 0;
        bytes = uint32_t(std::min<uint64_t>(bytes, poolSize - offset));
        uint8_t* address = bytes ? pool.get() + offset : nullptr;
        if (offset == 0 && (message[at] & 1)) {
            address = nullptr;  // a region that is not there
        }
        std::memcpy(&message[at], &address, 8);
        std::memcpy(&message[at + 12], &bytes, 4);
    }

    out.decoded = MachRS::DecodeRequest(message.get(), length, requestShapes());
    const MachRS::Decoded& d = out.decoded;
    int32_t id = 0;
    if (length >= 24) {
        std::memcpy(&id, &message[20], 4);
    }
    switch (d.kind) {
        case MachRS::Decoded::kDrop:
            break;
        case MachRS::Decoded::kNoSenders:
            if (id != plat::MACH_NOTIFY_NO_SENDERS) {
                out.failed = "a no-senders notice of another id";
            }
            break;
        case MachRS::Decoded::kReply:
            if (d.code != plat::MIG_BAD_ID && d.code != plat::MIG_BAD_ARGUMENTS) {
                out.failed = "a reply code other than -303 and -304";
            }
            break;
        case MachRS::Decoded::kRequest: {
            const MachRS::MessageShape* shape = nullptr;
            for (const auto& s : requestShapes()) {
                if (s.id == d.request.id) {
                    shape = &s;
                }
            }
            if (!shape || d.request.id != id) {
                out.failed = "a request of no known id";
                break;
            }
            if (d.request.bytes.size() != shape->size) {
                out.failed = "a request of another size than its shape";
                break;
            }
            size_t texts = 0;
            size_t ports = 0;
            for (const auto& want : shape->descriptors) {
                if (want.kind == MachRS::DescriptorShape::kText) {
                    if (texts >= d.request.texts.size() ||
                        d.request.texts[texts].size() > want.maxLength ||
                        d.request.texts[texts].find('\0') != std::string::npos) {
                        out.failed = "a text out of its bounds";
                        break;
                    }
                    ++texts;
                } else {
                    ++ports;
                }
            }
            if (!out.failed &&
                (texts != d.request.texts.size() || ports != d.request.ports.size())) {
                out.failed = "descriptors unlike the shape";
            }
            break;
        }
    }
    return out;
}

}  // namespace helper_fuzz
