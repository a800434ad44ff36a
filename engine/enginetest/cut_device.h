// A device that loses power, over another device or over an image in memory
// the caller keeps: writes from a chosen one on fail (or only that one, as a
// passing device error), a budget of writes can be shared by several devices
// (one cut over a volume and its restart area), and the writes since the last
// flush can be lost at the cut, as a disk's cache loses them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

#include "core/api/rwblock.h"

namespace testing_dev {

class CutDevice : public api::IDeviceRWBlock {
public:
    // Over another device; its size, controls and discards pass through.
    explicit CutDevice(api::IDeviceRWBlock* inner) : m_inner(inner) {}
    // Over bytes in memory the caller keeps; they give the device its size.
    explicit CutDevice(std::vector<uint8_t>* image) : m_image(image) {}
    CutDevice(const CutDevice&) = delete;
    CutDevice& operator=(const CutDevice&) = delete;

    bool IsReadOnly() const override {
        return readOnly || (m_inner != nullptr && m_inner->IsReadOnly());
    }
    uint32_t GetSectorSize() const override {
        return m_inner != nullptr ? m_inner->GetSectorSize() : 512;
    }
    uint64_t GetNumberOfBytes() const override {
        return m_inner != nullptr ? m_inner->GetNumberOfBytes() : m_image->size();
    }
    api::Result DiscardRange(const uint64_t& offset, const uint64_t& length) override {
        return m_inner != nullptr ? m_inner->DiscardRange(offset, length) : api::kErrNotSupported;
    }
    api::Result ReadBytes(const uint64_t& offset, void* buffer, size_t length,
                          uint32_t flags) override {
        if (m_pending.empty()) {
            return Fetch(offset, buffer, length, flags);
        }
        if (buffer == nullptr || offset > GetNumberOfBytes() ||
            length > GetNumberOfBytes() - offset) {
            return api::kErrRead;
        }
        auto* out = static_cast<uint8_t*>(buffer);
        for (uint64_t at = offset; at < offset + length;) {
            const uint64_t page = at / kPage;
            const size_t within = size_t(at % kPage);
            const size_t n = size_t(std::min<uint64_t>(kPage - within, offset + length - at));
            const auto it = m_pending.find(page);
            if (it != m_pending.end()) {
                std::memcpy(out + (at - offset), it->second.data() + within, n);
            } else if (const api::Result r = Fetch(at, out + (at - offset), n, flags);
                       r != api::kOk) {
                return r;
            }
            at += n;
        }
        return api::kOk;
    }
    api::Result WriteBytes(const uint64_t& offset, const void* buffer, size_t length,
                           uint32_t flags) override {
        if (readOnly) {
            return api::kErrReadOnly;
        }
        const int64_t number = writes++;
        if (shared != nullptr ? *shared <= 0 : once ? number == allowed : number >= allowed) {
            ++refused;
            return error;
        }
        if (shared != nullptr) {
            --*shared;
        }
        spans.emplace_back(offset, length);
        const api::Result r =
            dropUnflushed ? Hold(offset, buffer, length) : Land(offset, buffer, length, flags);
        if (r == api::kOk) {
            ++accepted;
        }
        return r;
    }
    api::Result Flush(uint32_t flags) override {
        if (Cut() && (cutFlushes || dropUnflushed)) {
            return api::kErrWrite;
        }
        for (const auto& [page, bytes] : m_pending) {
            const api::Result r = Land(page * kPage, bytes.data(), bytes.size(), 0);
            if (r != api::kOk) {
                return r;
            }
        }
        m_pending.clear();
        const api::Result r = m_inner != nullptr ? m_inner->Flush(flags) : api::kOk;
        if (r == api::kOk) {
            ++flushes;
        }
        return r;
    }
    api::Result IoControl(size_t code, const void* in, size_t inLength, void* out, size_t outLength,
                          size_t* returned) override {
        if (m_inner != nullptr) {
            return m_inner->IoControl(code, in, inLength, out, outLength, returned);
        }
        if (returned != nullptr) {
            *returned = 0;
        }
        return api::kErrNotSupported;
    }
    api::Result Close() override { return m_inner != nullptr ? m_inner->Close() : api::kOk; }
    // The caller owns the device and what it is over.
    void Destroy() override {}

    // True once a write was refused for the cut.
    bool Cut() const { return refused > 0; }

    // Writes that land before the cut; with `once` only the write numbered
    // `allowed` (from 0) fails.
    int64_t allowed = INT64_MAX;
    bool once = false;
    // A budget of writes spent by every device that shares it, in place of
    // `allowed`.
    int64_t* shared = nullptr;
    // What a refused write returns.
    api::Result error = api::kErrWrite;
    // Writes wait in the device's cache until a flush and are lost at the
    // cut: a flush after it fails.
    bool dropUnflushed = false;
    // A flush after the cut fails, cache or not.
    bool cutFlushes = false;
    // Every write refused with kErrReadOnly, and not counted.
    bool readOnly = false;

    int64_t writes = 0;                              // every write asked for
    int64_t accepted = 0;                            // writes that landed (or wait in the cache)
    int64_t refused = 0;                             // writes refused for the cut
    int64_t flushes = 0;                             // flushes that completed
    std::vector<std::pair<uint64_t, size_t>> spans;  // offset, length of each write let through

private:
    static constexpr uint64_t kPage = 4096;

    api::Result Fetch(uint64_t offset, void* buffer, size_t length, uint32_t flags) {
        if (m_inner != nullptr) {
            return m_inner->ReadBytes(offset, buffer, length, flags);
        }
        if (buffer == nullptr || offset > m_image->size() || length > m_image->size() - offset) {
            return api::kErrRead;
        }
        std::memcpy(buffer, m_image->data() + offset, length);
        return api::kOk;
    }
    api::Result Land(uint64_t offset, const void* buffer, size_t length, uint32_t flags) {
        if (m_inner != nullptr) {
            return m_inner->WriteBytes(offset, buffer, length, flags);
        }
        if (buffer == nullptr || offset > m_image->size() || length > m_image->size() - offset) {
            return api::kErrWrite;
        }
        std::memcpy(m_image->data() + offset, buffer, length);
        return api::kOk;
    }
    // Keeps a write in whole pages of the cache.
    api::Result Hold(uint64_t offset, const void* buffer, size_t length) {
        const uint64_t size = GetNumberOfBytes();
        if (buffer == nullptr || offset > size || length > size - offset) {
            return api::kErrWrite;
        }
        const auto* in = static_cast<const uint8_t*>(buffer);
        for (uint64_t at = offset; at < offset + length;) {
            const uint64_t page = at / kPage;
            const size_t within = size_t(at % kPage);
            const size_t n = size_t(std::min<uint64_t>(kPage - within, offset + length - at));
            auto it = m_pending.find(page);
            if (it == m_pending.end()) {
                std::vector<uint8_t> bytes(size_t(std::min<uint64_t>(kPage, size - page * kPage)));
                const api::Result r = Fetch(page * kPage, bytes.data(), bytes.size(), 0);
                if (r != api::kOk) {
                    return api::kErrWrite;
                }
                it = m_pending.emplace(page, std::move(bytes)).first;
            }
            std::memcpy(it->second.data() + within, in + (at - offset), n);
            at += n;
        }
        return api::kOk;
    }

    api::IDeviceRWBlock* m_inner = nullptr;
    std::vector<uint8_t>* m_image = nullptr;
    // Pages written since the last flush, while they may still be lost.
    std::map<uint64_t, std::vector<uint8_t>> m_pending;
};

}  // namespace testing_dev
