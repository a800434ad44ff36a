// A hive file in memory and the smallest hive the library opens, for the
// tests and benchmarks of the registry and of what is built on it.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/byte_order.h"
#include "reg/hive_format.h"
#include "reg/reg.h"

namespace reg_test {

using Bytes = std::vector<uint8_t>;

inline std::string Str(const Bytes& b) {
    return std::string(b.begin(), b.end());
}
inline Bytes Vec(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// A hive file in memory. Writes (and resizes) after the first `cutAfter`
// fail and change nothing.
class MemFile final : public reg::RegApi {
public:
    MemFile(api::ILog* log, api::IMemoryManager* mm, Bytes data) : bytes(std::move(data)) {
        this->log = log;
        this->mm = mm;
    }
    // Over the log and memory manager of a set of services.
    template <class Services>
    MemFile(Services& s, Bytes data) : MemFile(s.log, s.mm, std::move(data)) {}

    reg::Result Read(uint32_t off, void* buf, uint32_t size) override {
        ++reads;
        if (uint64_t(off) + size > bytes.size()) {
            return api::kErrRead;
        }
        std::memcpy(buf, bytes.data() + off, size);
        return api::kOk;
    }
    reg::Result Write(uint32_t off, const void* buf, uint32_t size) override {
        if (writes >= cutAfter) {
            return api::kErrWrite;
        }
        ++writes;
        if (uint64_t(off) + size > bytes.size()) {
            bytes.resize(size_t(off) + size);
        }
        std::memcpy(bytes.data() + off, buf, size);
        return api::kOk;
    }
    reg::Result SetSize(uint32_t size) override {
        if (writes >= cutAfter) {
            return api::kErrWrite;
        }
        ++writes;
        bytes.resize(size);
        return api::kOk;
    }
    void* handle() { return static_cast<reg::RegApi*>(this); }

    Bytes bytes;
    uint32_t reads = 0;
    uint32_t writes = 0;
    uint32_t cutAfter = UINT32_MAX;
};

inline void FixChecksum(Bytes& h) {
    base::StoreLe32(h.data() + 508, reg::HeaderChecksum(h.data()));
}

// Base block, one bin of 4096 bytes, a root key "ROOT" and one sk.
inline Bytes MinimalHive(uint32_t minor = 3) {
    Bytes f(8192, 0);
    uint8_t* h = f.data();
    std::memcpy(h, "regf", 4);
    base::StoreLe32(h + 4, 1);
    base::StoreLe32(h + 8, 1);
    base::StoreLe32(h + 20, 1);
    base::StoreLe32(h + 24, minor);
    base::StoreLe32(h + 32, 1);
    base::StoreLe32(h + 36, 0x20);
    base::StoreLe32(h + 40, 4096);
    base::StoreLe32(h + 44, 1);
    uint8_t* b = h + 4096;
    std::memcpy(b, "hbin", 4);
    base::StoreLe32(b + 8, 4096);
    base::StoreLe32(b + 28, 4096);
    uint8_t* nk = b + 0x20;
    base::StoreLe32(nk, uint32_t(-88));
    uint8_t* c = nk + 4;
    std::memcpy(c, "nk", 2);
    base::StoreLe16(c + 2, 0x2C);
    base::StoreLe32(c + 28, 0xFFFFFFFF);
    base::StoreLe32(c + 32, 0xFFFFFFFF);
    base::StoreLe32(c + 40, 0xFFFFFFFF);
    base::StoreLe32(c + 44, 0x78);
    base::StoreLe32(c + 48, 0xFFFFFFFF);
    base::StoreLe16(c + 72, 4);
    std::memcpy(c + 76, "ROOT", 4);
    uint8_t* sk = b + 0x78;
    base::StoreLe32(sk, uint32_t(-48));
    std::memcpy(sk + 4, "sk", 2);
    base::StoreLe32(sk + 8, 0x78);
    base::StoreLe32(sk + 12, 0x78);
    base::StoreLe32(sk + 16, 1);
    base::StoreLe32(sk + 20, 20);
    sk[24] = 1;
    sk[27] = 0x80;
    base::StoreLe32(b + 0x78 + 48, 4096 - (0x78 + 48));
    FixChecksum(f);
    return f;
}

}  // namespace reg_test
