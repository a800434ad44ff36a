// What the ReFS file-system fuzz harnesses share: the device their volumes
// live on (chunks of its own over a base that is never changed, every
// write and read past the end counted), a fixed clock, and the files put
// into a new volume.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

#include "core/api/rwblock.h"
#include "core/api/time.h"
#include "vozd/src/fs_object.h"
#include "vozd/src/fs_records.h"

namespace refs_fuzz {

// The unit of storage and of copy-on-write. A base chunk must hold exactly this many bytes,
// because reads copy up to a full chunk from it without looking at its size.
inline constexpr uint32_t kChunk = 4096;

using Chunks = std::map<uint64_t, std::vector<uint8_t>>;

// A sparse device: chunks of its own over an optional base that is never
// changed; what neither holds reads as zeros. Every write and discard is
// counted, taken only when writable; a read past the end is counted and
// fails.
class SparseDevice final : public api::IDeviceRWBlock {
public:
    SparseDevice(const Chunks* base, uint64_t bytes, bool writable, uint32_t pageBytes = 16384)
        : m_base(base), m_bytes(bytes), m_writable(writable), m_pageBytes(pageBytes) {}

    bool IsReadOnly() const override { return !m_writable; }
    uint32_t GetSectorSize() const override { return 512; }
    uint64_t GetNumberOfBytes() const override { return m_bytes; }
    // Neither argument is used: an accepted discard leaves the contents alone, so later reads
    // still return the old bytes.
    api::Result DiscardRange(const uint64_t&, const uint64_t&) override {
        ++writes;
        return m_writable ? api::kOk : api::kErrReadOnly;
    }
    api::Result ReadBytes(const uint64_t& offset, void* buffer, size_t length, uint32_t) override {
        // Written as a subtraction because offset + length could wrap around. With 8192 bytes,
        // offset 8000 and length 200 fail since 200 > 192; offset 8192 with length 0 passes.
        if (offset > m_bytes || length > m_bytes - offset) {
            ++pastEnd;
            return api::kErrRead;
        }
        // A null buffer still gets the range check above, then succeeds with nothing copied.
        if (buffer == nullptr) {
            return api::kOk;
        }
        auto* out = static_cast<uint8_t*>(buffer);
        // Each pass stops at a chunk border. Offset 5000, length 8000 gives 3192 bytes from chunk
        // 1 (starting at 904), 4096 from chunk 2 and 712 from chunk 3.
        for (uint64_t at = offset; at < offset + length;) {
            const uint64_t chunk = at / kChunk;
            const uint64_t in = at % kChunk;
            const uint64_t n = std::min<uint64_t>(kChunk - in, offset + length - at);
            const std::vector<uint8_t>* c = Find(chunk);
            if (c != nullptr) {
                std::memcpy(out + (at - offset), c->data() + in, size_t(n));
            } else {
                std::memset(out + (at - offset), 0, size_t(n));
            }
            at += n;
        }
        return api::kOk;
    }
    api::Result WriteBytes(const uint64_t& offset, const void* buffer, size_t length,
                           uint32_t flags) override {
        // Counted before the checks, so an attempt on a read-only device shows up even though it
        // is refused.
        ++writes;
        if (!m_writable) {
            return api::kErrReadOnly;
        }
        if (offset > m_bytes || length > m_bytes - offset) {
            ++pastEnd;
            return api::kErrWrite;
        }
        const auto* in = static_cast<const uint8_t*>(buffer);
        // Either condition means zeros, and `in` is then never dereferenced, so it may be null.
        const bool zero = buffer == nullptr || (flags & api::kRwZero) != 0;
        for (uint64_t at = offset; at < offset + length;) {
            const uint64_t chunk = at / kChunk;
            const uint64_t from = at % kChunk;
            const uint64_t n = std::min<uint64_t>(kChunk - from, offset + length - at);
            // Own brings in the chunk's current bytes first; a write covering part of a chunk
            // would otherwise lose the rest of it.
            std::vector<uint8_t>& c = Own(chunk);
            if (zero) {
                std::memset(c.data() + from, 0, size_t(n));
            } else {
                std::memcpy(c.data() + from, in + (at - offset), size_t(n));
            }
            at += n;
        }
        return api::kOk;
    }
    api::Result Flush(uint32_t) override { return api::kOk; }
    api::Result IoControl(size_t, const void*, size_t, void*, size_t, size_t*) override {
        return api::kErrNotSupported;
    }
    api::Result Close() override { return api::kOk; }
    void Destroy() override {}

    // The bytes of one page, and putting them back (the harness's
    // own patches, not counted as writes).
    std::vector<uint8_t> Page(uint64_t page) {
        // Starts as zeros, and the read's result is dropped: a page past the end comes back all
        // zero and raises pastEnd.
        std::vector<uint8_t> bytes(m_pageBytes);
        ReadBytes(page * m_pageBytes, bytes.data(), m_pageBytes, 0);
        return bytes;
    }
    // Goes straight to Own, so it works on a read-only device too. `bytes` must hold at least
    // m_pageBytes; with 16384-byte pages, page 3 fills chunks 12 to 15.
    void SetPage(uint64_t page, const std::vector<uint8_t>& bytes) {
        for (uint32_t i = 0; i < m_pageBytes / kChunk; ++i) {
            std::vector<uint8_t>& c = Own(page * (m_pageBytes / kChunk) + i);
            std::memcpy(c.data(), bytes.data() + i * kChunk, kChunk);
        }
    }
    void Patch(uint64_t offset, const uint8_t* data, size_t length) {
        for (size_t i = 0; i < length; ++i) {
            Own((offset + i) / kChunk)[(offset + i) % kChunk] = data[i];
        }
    }
    // Every non-zero chunk, base and own together.
    Chunks Flatten() const {
        Chunks all = m_base != nullptr ? *m_base : Chunks();
        for (const auto& [chunk, bytes] : m_own) {
            // Own chunks replace base ones, so a chunk zeroed here is dropped below even if the
            // base has data in it.
            all[chunk] = bytes;
        }
        for (auto it = all.begin(); it != all.end();) {
            const bool empty =
                std::all_of(it->second.begin(), it->second.end(), [](uint8_t b) { return b == 0; });
            it = empty ? all.erase(it) : std::next(it);
        }
        return all;
    }

    uint64_t writes = 0;
    uint64_t pastEnd = 0;

private:
    // Own chunks are looked up first, so they hide the base. Null means neither has the chunk,
    // which readers treat as zeros.
    const std::vector<uint8_t>* Find(uint64_t chunk) const {
        auto own = m_own.find(chunk);
        if (own != m_own.end()) {
            return &own->second;
        }
        if (m_base != nullptr) {
            auto base = m_base->find(chunk);
            if (base != m_base->end()) {
                return &base->second;
            }
        }
        return nullptr;
    }
    std::vector<uint8_t>& Own(uint64_t chunk) {
        auto it = m_own.find(chunk);
        if (it != m_own.end()) {
            return it->second;
        }
        // No own chunk exists at this point, so Find can only return the base's; it is copied,
        // which keeps the base unchanged.
        const std::vector<uint8_t>* base = Find(chunk);
        return m_own.emplace(chunk, base != nullptr ? *base : std::vector<uint8_t>(kChunk))
            .first->second;
    }

    // Not owned: the base must outlive the device.
    const Chunks* m_base;
    Chunks m_own;
    uint64_t m_bytes;
    bool m_writable;
    uint32_t m_pageBytes;
};

class FixedClock final : public api::ITime {
public:
    // The same value on every call, so times taken from this clock cannot make two runs differ.
    int64_t Time() override { return 133000000000000000; }
    int32_t GetBias() override { return 0; }
    void Destroy() override {}
};

inline void Utf16(const char* text, std::vector<uint16_t>* out) {
    out->clear();
    for (const char* p = text; *p != 0; ++p) {
        // The cast through uint8_t prevents sign extension where char is signed: byte 0xE9 becomes
        // 0x00E9, not 0xFFE9. No terminator is added; callers pass the size.
        out->push_back(uint16_t(uint8_t(*p)));
    }
}

// Files put into the new volume: a folder with files, one of them large
// enough for runs of several blocks.
inline api::Result FillVolume(VOZD::FsFactory create, api::IBaseMemoryManager* mm,
                              api::IBaseStringManager* sm, api::ITime* time,
                              api::IDeviceRWBlock* device, uint32_t* files) {
    using namespace VOZD;
    CFileSystem* fs = create(mm, sm, time, nullptr);
    if (fs == nullptr) {
        return api::kErrNoMemory;
    }
    api::IDeviceRWBlock* devices[1] = {device};
    uint64_t status = 0;
    api::Result r = fs->Init(devices, 1, 0, &status);
    CDir* root = r == api::kOk ? fs->GetRoot() : nullptr;
    // Turns a missing root into an error, so root can be used wherever r is still kOk.
    if (r == api::kOk && root == nullptr) {
        r = api::kErrInconsistent;
    }
    CDir* dir = nullptr;
    std::vector<uint16_t> name;
    if (r == api::kOk) {
        Utf16("folder", &name);
        r = root->CreateDir(kNameUtf16, name.data(), uint32_t(name.size()), &dir);
    }
    const struct {
        const char* name;
        size_t bytes;
        bool inFolder;
    } kFiles[] = {{"a.txt", 6, false}, {"big.bin", 100000, true}, {"c.txt", 1, true}};
    std::vector<uint8_t> data(100000);
    for (size_t i = 0; i < data.size(); ++i) {
        // The shifted term keeps 256-byte stretches from being identical: i = 0 gives 0, while i =
        // 256 gives 3328 + 1, which is 1 in a byte.
        data[i] = uint8_t(i * 13 + (i >> 8));
    }
    for (const auto& f : kFiles) {
        if (r != api::kOk) {
            break;
        }
        CDir* parent = f.inFolder ? dir : root;
        CFile* file = nullptr;
        Utf16(f.name, &name);
        r = parent->CreateFile(kNameUtf16, name.data(), uint32_t(name.size()), &file);
        if (r == api::kOk) {
            size_t done = 0;
            r = file->Write(0, &done, data.data(), f.bytes);
            // Closed even when the write failed; the write's error is then the one kept.
            const api::Result closed = parent->CloseFile(file);
            if (r == api::kOk) {
                r = closed;
            }
            if (r == api::kOk) {
                // Added to the caller's value, which is not reset here. Full success adds 3, as
                // the folder is not counted.
                ++*files;
            }
        }
    }
    // Runs after a failure too, so an opened folder is closed before the volume is destroyed.
    if (dir != nullptr) {
        const api::Result closed = root->CloseDir(dir);
        if (r == api::kOk) {
            r = closed;
        }
    }
    if (r == api::kOk) {
        r = fs->Flush(true);
    }
    // Reached on every path once the volume exists, including a failed Init.
    fs->Destroy();
    return r;
}

}  // namespace refs_fuzz
