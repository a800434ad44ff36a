// A block dedup service in memory for the copy engine's tests: the block
// identity is the repository's own (MD5 of the used bytes at bytes 8-23 with
// the CRC-32 over MD5 bytes 4-7 at bytes 12-15), the blocks live in a map.
// Link orv_hash. Used from one thread at a time.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/api/result.h"
#include "core/api/result_codes.h"
#include "hash/crc32.h"
#include "hash/md5.h"
#include "vozd/api/dedup_server.h"

namespace enginetest {

class FakeDedupServer final : public api::IFileBlockDedupServer {
public:
    // Codes of the repository: a block the base lacks, a block that cannot
    // be read back (or does not match its identity).
    static constexpr uint32_t kNotInBase = 0x11154;
    static constexpr uint32_t kCannotLoad = 0x11156;
    // PutBlocks of a service made for reading only, meeting a new block.
    static constexpr api::Result kCannotTake = api::kErrNotFound;

    explicit FakeDedupServer(uint32_t blockSize = 512 * 1024, uint32_t minDedupSize = 4096)
        : m_blockSize(blockSize), m_minDedupSize(minDedupSize) {}

    // The identity of `length512` units of `data`, bits 0-63 of the first
    // word as the caller left them in `place`.
    static api::BlockID Identity(const void* data, uint32_t length512, uint64_t place = 0) {
        api::BlockID id{};
        id.words[0] = place;
        uint8_t md5[16];
        hash::MD5 m;
        m.add(data, uint64_t(length512) * 512);
        m.getHash(md5);
        hash::CRC32 c(hash::CRC32::kCrc32Table);
        c.add(data, uint64_t(length512) * 512);
        uint8_t crc[4];
        c.getHash(crc);
        auto* b = reinterpret_cast<uint8_t*>(&id);
        std::memcpy(b + 8, md5, 4);
        std::memcpy(b + 12, crc, 4);
        std::memcpy(b + 16, md5 + 8, 8);
        return id;
    }

    uint32_t GetBlockSize() override { return m_blockSize; }
    uint32_t GetMinDedupSize() override { return m_minDedupSize; }

    api::Result CalcBlocks(api::BlockID* ids, uint32_t n, const void* data) override {
        if (ids == nullptr || data == nullptr)
            return api::kErrInvalid;
        ++calcCalls;
        return Calc(ids, n, data);
    }

    api::Result PutBlocks(api::BlockID* ids, uint32_t n, const void* data) override {
        if (ids == nullptr || data == nullptr)
            return api::kErrInvalid;
        ++putCalls;
        if (failPutAfter >= 0 && putCalls > uint64_t(failPutAfter))
            return failPutCode;
        api::Result r = Calc(ids, n, data);
        if (r != api::kOk || n == 0)
            return r;
        const auto* p = static_cast<const uint8_t*>(data);
        for (uint32_t i = 0; i < n; ++i) {
            const uint32_t units = ids[i].Length512();
            if (units == 0)
                continue;
            ++processed;
            const std::string key = Key(ids[i]);
            if (m_blocks.count(key) != 0)
                continue;
            ++added;
            if (lookupOnly)
                return kCannotTake;
            m_blocks.emplace(
                key, std::vector<uint8_t>(p + uint64_t(i) * m_blockSize,
                                          p + uint64_t(i) * m_blockSize + uint64_t(units) * 512));
        }
        return api::kOk;
    }

    // Fills each slot with the block's used bytes and zeros after them.
    api::Result GetBlocks(const api::BlockID* ids, uint32_t n, void* out) override {
        if (ids == nullptr || out == nullptr)
            return api::kErrInvalid;
        auto* p = static_cast<uint8_t*>(out);
        for (uint32_t i = 0; i < n; ++i) {
            if (ids[i].Length512() == 0)
                continue;
            ++processed;
            auto it = m_blocks.find(Key(ids[i]));
            if (it == m_blocks.end())
                return kNotInBase;
            uint8_t* slot = p + uint64_t(i) * m_blockSize;
            std::memcpy(slot, it->second.data(), it->second.size());
            std::memset(slot + it->second.size(), 0, m_blockSize - it->second.size());
            const api::BlockID check = Identity(slot, ids[i].Length512(), ids[i].words[0]);
            if (std::memcmp(reinterpret_cast<const uint8_t*>(&check) + 8,
                            reinterpret_cast<const uint8_t*>(&ids[i]) + 8, 16) != 0)
                return kCannotLoad;
            ++read;
        }
        return api::kOk;
    }

    api::Result QueryBlocks(const api::BlockID* ids, uint32_t n) override {
        if (ids == nullptr)
            return api::kErrInvalid;
        ++queryCalls;
        for (uint32_t i = 0; i < n; ++i) {
            if (ids[i].Length512() == 0)
                continue;
            ++processed;
            if (m_blocks.count(Key(ids[i])) == 0)
                return kNotInBase;
            ++read;
        }
        return api::kOk;
    }

    // --- for the tests ---
    size_t BlockCount() const { return m_blocks.size(); }
    bool Holds(const api::BlockID& id) const { return m_blocks.count(Key(id)) != 0; }
    void Forget(const api::BlockID& id) { m_blocks.erase(Key(id)); }
    // Flips a byte of a stored block, so that it no longer matches its id.
    void Spoil(const api::BlockID& id) {
        auto it = m_blocks.find(Key(id));
        if (it != m_blocks.end() && !it->second.empty())
            it->second[0] ^= 0xFF;
    }
    const std::vector<uint8_t>* Data(const api::BlockID& id) const {
        auto it = m_blocks.find(Key(id));
        return it == m_blocks.end() ? nullptr : &it->second;
    }

    bool lookupOnly = false;    // new blocks are refused with kCannotTake
    int64_t failPutAfter = -1;  // PutBlocks calls that succeed before failPutCode
    api::Result failPutCode = api::kErrWrite;
    api::Result failCalc = 0;  // CalcBlocks (and so PutBlocks) answers this
    uint64_t processed = 0, added = 0, read = 0, hashed = 0;
    uint64_t putCalls = 0, calcCalls = 0, queryCalls = 0;

private:
    api::Result Calc(api::BlockID* ids, uint32_t n, const void* data) {
        if (failCalc != 0)
            return failCalc;
        const auto* p = static_cast<const uint8_t*>(data);
        for (uint32_t i = 0; i < n; ++i) {
            const uint32_t units = ids[i].Length512();
            if (units == 0)
                continue;
            ++hashed;
            const api::BlockID h = Identity(p + uint64_t(i) * m_blockSize, units, ids[i].words[0]);
            std::memcpy(reinterpret_cast<uint8_t*>(&ids[i]) + 8,
                        reinterpret_cast<const uint8_t*>(&h) + 8, 16);
        }
        return api::kOk;
    }

    // The identity is all 32 bytes, offset included, as the repository
    // compares them; blocks of equal content at equal place are one.
    static std::string Key(const api::BlockID& id) {
        return std::string(reinterpret_cast<const char*>(&id) + 8, 24) +
               std::string(reinterpret_cast<const char*>(&id), 8);
    }

    uint32_t m_blockSize;
    uint32_t m_minDedupSize;
    std::map<std::string, std::vector<uint8_t>> m_blocks;
};

}  // namespace enginetest
