// Devices and services for tests of the volume move: a disk image in
// memory that can lose the writes since its last flush and records reads
// of sectors it already changed, a window onto it with signed offsets, a
// restart saver over a reserved range of the same image, a sink that asks
// to break and answers questions.
#pragma once

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/api/message.h"
#include "core/api/restart_saver.h"
#include "core/api/result.h"
#include "core/api/rwblock.h"
#include "core/api/time.h"

namespace move_test {

// A disk in memory. Writes reach `bytes` at once; what a power loss keeps
// is `bytes` without the writes since the last flush (each write keeps
// what it replaced). At its `crashAt`-th write the disk loses power: that
// write and every later request fail, and `Survivor` tells what is left.
class DiskImage final : public api::IDeviceRWBlock {
public:
    explicit DiskImage(size_t size, uint32_t sectorSize = 512)
        : bytes(size), changed(size / sectorSize), sector(sectorSize) {}

    bool IsReadOnly() const override { return false; }
    uint32_t GetSectorSize() const override { return sector; }
    uint64_t GetNumberOfBytes() const override { return bytes.size(); }
    api::Result DiscardRange(const uint64_t&, const uint64_t&) override { return api::kOk; }
    api::Result ReadBytes(const uint64_t& offset, void* buffer, size_t length,
                          uint32_t flags) override {
        if (crashed)
            return api::kErrRead;
        if (offset > bytes.size() || length > bytes.size() - offset)
            return api::kErrRead;
        if (buffer == nullptr)
            return (flags & api::kRwPrefetch) != 0 ? api::kOk : api::kErrInvalid;
        ++reads;
        // Transfers of a buffer's size should land on a page: the kernel
        // copies into a buffer a few bytes past one far slower.
        if (length >= kLargeRead && reinterpret_cast<uintptr_t>(buffer) % 4096 != 0)
            ++unalignedLargeReads;
        if (recording) {
            for (uint64_t s = offset / sector; s < (offset + length + sector - 1) / sector; ++s) {
                if (s >= watchFirst && s < watchEnd && changed[s] && violations++ == 0)
                    firstViolation = s;
            }
        }
        std::memcpy(buffer, bytes.data() + offset, length);
        return api::kOk;
    }
    api::Result WriteBytes(const uint64_t& offset, const void* buffer, size_t length,
                           uint32_t) override {
        if (crashed)
            return api::kErrWrite;
        if (++writes == crashAt) {
            crashed = true;
            return api::kErrWrite;
        }
        if (buffer == nullptr || offset > bytes.size() || length > bytes.size() - offset)
            return api::kErrWrite;
        const auto* in = static_cast<const uint8_t*>(buffer);
        if (recording) {
            // Only a write that changes a sector can lose what it held.
            for (uint64_t s = offset / sector; s < (offset + length + sector - 1) / sector; ++s) {
                const uint64_t from = std::max<uint64_t>(offset, s * sector);
                const uint64_t to = std::min<uint64_t>(offset + length, (s + 1) * sector);
                if (std::memcmp(bytes.data() + from, in + (from - offset), to - from) != 0)
                    changed[s] = true;
            }
        }
        if (keepUnflushed) {
            // The records are kept for reuse: fresh memory is slow to get.
            if (pendingCount == pending.size())
                pending.emplace_back();
            Write& w = pending[pendingCount++];
            w.offset = offset;
            w.before.resize(length);
            w.after.resize(length);
            std::memcpy(w.before.data(), bytes.data() + offset, length);
            std::memcpy(w.after.data(), in, length);
        }
        std::memcpy(bytes.data() + offset, in, length);
        return api::kOk;
    }
    api::Result Flush(uint32_t) override {
        if (crashed)
            return api::kErrWrite;
        ++flushes;
        pendingCount = 0;
        return api::kOk;
    }
    api::Result IoControl(size_t, const void*, size_t, void*, size_t, size_t*) override {
        return api::kErrNotSupported;
    }
    api::Result Close() override { return api::kOk; }
    void Destroy() override {}

    void Load(std::vector<uint8_t> image) {
        bytes = std::move(image);
        Reset();
    }
    // Starts again from `image` in the memory it has (fresh pages are slow
    // to come by), with no write made and no power cut.
    void Reload(const std::vector<uint8_t>& image) {
        if (bytes.size() == image.size())
            std::memcpy(bytes.data(), image.data(), image.size());
        else
            bytes = image;
        Reset();
    }
    void Reset() {
        pendingCount = 0;
        if (recording || changed.size() != bytes.size() / sector)
            changed.assign(bytes.size() / sector, false);
        crashed = false;
        crashAt = 0;
        writes = reads = flushes = violations = unalignedLargeReads = 0;
    }
    // What a power loss leaves: the bytes as of the last flush, and with a
    // seed a random subset of the writes since then, each whole.
    std::vector<uint8_t> Survivor(uint32_t seed) const {
        std::vector<uint8_t> out = bytes;
        SurvivorInto(seed, &out);
        return out;
    }
    // The same into `out`, which has the disk's size.
    void SurvivorInto(uint32_t seed, std::vector<uint8_t>* into) const {
        std::vector<uint8_t>& out = *into;
        if (out.size() != bytes.size())
            out = bytes;
        else
            std::memcpy(out.data(), bytes.data(), bytes.size());
        for (size_t i = pendingCount; i-- > 0;)
            std::memcpy(out.data() + pending[i].offset, pending[i].before.data(),
                        pending[i].before.size());
        if (seed != 0) {
            std::mt19937 rng(seed);
            for (size_t i = 0; i < pendingCount; ++i) {
                if (rng() & 1)
                    std::memcpy(out.data() + pending[i].offset, pending[i].after.data(),
                                pending[i].after.size());
            }
        }
    }
    // Watches the sectors [first, first + count): the volume's old place.
    void Record(uint64_t first, uint64_t count) {
        recording = true;
        changed.assign(bytes.size() / sector, false);
        watchFirst = first;
        watchEnd = first + count;
        violations = 0;
    }

    struct Write {
        uint64_t offset;
        std::vector<uint8_t> before;
        std::vector<uint8_t> after;
    };
    std::vector<uint8_t> bytes;
    std::vector<Write> pending;
    size_t pendingCount = 0;
    std::vector<bool> changed;
    uint32_t sector;
    bool keepUnflushed = true;
    bool recording = false;
    uint64_t watchFirst = 0, watchEnd = 0;
    bool crashed = false;
    int64_t crashAt = 0;  // 0: never
    int64_t writes = 0, reads = 0, flushes = 0;
    int64_t violations = 0;
    uint64_t firstViolation = 0;
    static constexpr size_t kLargeRead = 64 * 1024;
    int64_t unalignedLargeReads = 0;
};

// `sectors` sectors of `inner` from sector `base` on. Offsets are signed
// (a write before the window's start reaches the sectors before it), as a
// partition seen by a move reaches its old and its new place.
class Window final : public api::IDeviceRWBlock {
public:
    Window(api::IDeviceRWBlock* device, uint64_t baseSector, uint64_t sectors)
        : inner(device), base(baseSector), count(sectors) {}
    bool IsReadOnly() const override { return inner->IsReadOnly(); }
    uint32_t GetSectorSize() const override { return inner->GetSectorSize(); }
    uint64_t GetNumberOfBytes() const override { return count * inner->GetSectorSize(); }
    api::Result DiscardRange(const uint64_t&, const uint64_t&) override { return api::kOk; }
    api::Result ReadBytes(const uint64_t& offset, void* buffer, size_t length,
                          uint32_t flags) override {
        uint64_t at = 0;
        if (!Map(offset, length, &at))
            return api::kErrRead;
        return inner->ReadBytes(at, buffer, length, flags);
    }
    api::Result WriteBytes(const uint64_t& offset, const void* buffer, size_t length,
                           uint32_t flags) override {
        uint64_t at = 0;
        if (!Map(offset, length, &at))
            return api::kErrWrite;
        ++writes;
        return inner->WriteBytes(at, buffer, length, flags);
    }
    api::Result Flush(uint32_t flags) override { return inner->Flush(flags); }
    api::Result IoControl(size_t, const void*, size_t, void*, size_t, size_t*) override {
        return api::kErrNotSupported;
    }
    api::Result Close() override { return api::kOk; }
    void Destroy() override {}

    bool Map(uint64_t offset, size_t length, uint64_t* at) const {
        const int64_t o =
            static_cast<int64_t>(offset) + static_cast<int64_t>(base * inner->GetSectorSize());
        if (o < 0 || static_cast<uint64_t>(o) + length > inner->GetNumberOfBytes())
            return false;
        *at = static_cast<uint64_t>(o);
        return true;
    }

    api::IDeviceRWBlock* inner;
    uint64_t base;
    uint64_t count;
    int64_t writes = 0;
};

// A restart saver over `areaBytes` bytes of `device` from byte `areaStart`:
// its first sector holds the data size, the data area follows. Every write
// goes through the device, so a power loss hits it as it hits the data.
class AreaSaver final : public api::IRestartSaver {
public:
    AreaSaver(api::IDeviceRWBlock* device, uint64_t areaStart, uint64_t areaBytes)
        : dev(device), start(areaStart), bytes(areaBytes) {}

    bool IsRunning() override { return running; }
    uint32_t Start() override {
        if (failStart)
            return api::kErrFailed;
        running = true;
        ++starts;
        return 0;
    }
    uint32_t Stop() override {
        running = false;
        ++stops;
        return 0;
    }
    uint32_t QueryDataSpace(uint64_t* out) override {
        *out = spaceOverride != 0 ? spaceOverride : bytes - Sector();
        return 0;
    }
    uint32_t AllocData(const uint64_t& size) override {
        uint64_t space = 0;
        QueryDataSpace(&space);
        if (size > space)
            return 0;  // as the real saver: no area large enough, and no error
        return PutSize(shortAlloc ? size / 2 : size);
    }
    uint32_t FreeData() override {
        ++frees;
        return PutSize(0);
    }
    uint32_t GetDataSize(uint64_t* out) override {
        uint8_t head[16] = {};
        if (api::Result r = dev->ReadBytes(start, head, sizeof(head), 0); r != api::kOk)
            return r;
        uint64_t size = 0;
        if (std::memcmp(head, "AREASAVE", 8) == 0)
            std::memcpy(&size, head + 8, 8);
        *out = size;
        return 0;
    }
    uint32_t ReadData(const uint64_t& offset, size_t length, void* buffer) override {
        uint64_t size = 0;
        GetDataSize(&size);
        if (buffer == nullptr || offset + length > size)
            return api::kErrInvalid;
        return dev->ReadBytes(start + Sector() + offset, buffer, length, 0);
    }
    uint32_t WriteData(const uint64_t& offset, size_t length, const void* buffer) override {
        uint64_t size = 0;
        GetDataSize(&size);
        if (buffer == nullptr || offset + length > size)
            return api::kErrInvalid;
        return dev->WriteBytes(start + Sector() + offset, buffer, length, 0);
    }
    uint32_t ReadCounter(uint8_t* out) override {
        *out = 0;
        return 0;
    }
    uint32_t WriteCounter(uint8_t) override { return 0; }

    // Puts `size` straight into the header, as a record left behind.
    uint32_t PutSize(uint64_t size) {
        std::vector<uint8_t> head(Sector(), 0);
        std::memcpy(head.data(), "AREASAVE", 8);
        std::memcpy(head.data() + 8, &size, 8);
        return dev->WriteBytes(start, head.data(), head.size(), 0);
    }
    uint32_t Sector() const { return dev->GetSectorSize(); }

    api::IDeviceRWBlock* dev;
    uint64_t start;
    uint64_t bytes;
    bool running = false;
    bool failStart = false;
    bool shortAlloc = false;
    uint64_t spaceOverride = 0;
    int starts = 0, stops = 0, frees = 0;
};

// A sink that asks to break after `breakAfter` progress steps and answers
// every question with `answer`.
class QuestionSink final : public api::IMessage {
public:
    int32_t OpenBar(const char*, ...) override {
        ++bars;
        return 0;
    }
    int32_t CloseBar() override { return 0; }
    int32_t NewProgress(uint32_t, const uint64_t&, const char*, ...) override { return 0; }
    uint64_t GetMax() override { return 0; }
    int32_t SetPos(const uint64_t&) override {
        ++steps;
        return 0;
    }
    uint64_t GetPos() override { return 0; }
    int32_t StepIt(const uint64_t&) override {
        ++steps;
        return 0;
    }
    uint32_t GetPercent() override { return 0; }
    int32_t SetDataRate(const uint64_t&, uint32_t, uint32_t) override { return 0; }
    int32_t PutMessage(uint32_t, const char*, ...) override { return 0; }
    int32_t MessageBox(uint32_t, const char* format, ...) override {
        va_list args;
        va_start(args, format);
        char text[512];
        std::vsnprintf(text, sizeof text, format, args);
        va_end(args);
        questions.emplace_back(text);
        return answer;
    }
    int32_t SyncRequest(uint32_t, void*) override { return 0; }
    bool IsBreak(bool) override { return breakAfter >= 0 && steps >= breakAfter; }
    void Destroy() override {}

    int breakAfter = -1;
    int steps = 0;
    int bars = 0;
    int32_t answer = 7;
    std::vector<std::string> questions;
};

class FixedTime final : public api::ITime {
public:
    int64_t Time() override { return 132000000000000000; }
    int32_t GetBias() override { return 0; }
    void Destroy() override {}
};

}  // namespace move_test
