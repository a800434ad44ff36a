// One input of the $LogFile harness, shared by the libFuzzer harness and
// the regression test that replays what it found. The input replaces the
// head of the log of a 2 MiB mkntfs volume (restart pages, record pages,
// or the driver journal's header and block lists), or fills the record
// pages of a dirty log laid around it; the volume is mounted, with or
// without the journal, on a device that may be read-only. The mount must
// not crash, a read-only device must see no write, and the teardown must
// give every byte back.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/mem_mgr.h"
#include "vozd/src/ntfs/fuzz/fuzz_volume.h"
#include "vozd/src/ntfs/ntfs.h"
#include "vozd/src/ntfs/ntfs_fs.h"

namespace ntfs_fuzz {

inline uint64_t LogLoad(const std::vector<uint8_t>& b, size_t at, int n) {
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i)
        v = v << 8 | b.at(at + size_t(i));
    return v;
}

// Where the $DATA header of mkntfs's record 2 lies in the volume.
inline size_t LogData(const std::vector<uint8_t>& b) {
    const uint64_t cluster = LogLoad(b, 0x0B, 2) * LogLoad(b, 0x0D, 1);
    const uint64_t record = LogLoad(b, 0x30, 8) * cluster + 2 * 1024;
    size_t a = size_t(record + LogLoad(b, size_t(record) + 0x14, 2));
    while (LogLoad(b, a, 4) != 0x80)
        a += size_t(LogLoad(b, a + 4, 4));
    return a;
}

// The device offset of $LogFile's first run.
inline uint64_t LogOffset(const std::vector<uint8_t>& b) {
    const size_t a = LogData(b);
    const size_t pairs = a + size_t(LogLoad(b, a + 0x20, 2));
    const int lengthBytes = b.at(pairs) & 0xF, offsetBytes = b.at(pairs) >> 4;
    return LogLoad(b, pairs + 1 + size_t(lengthBytes), offsetBytes) * LogLoad(b, 0x0B, 2) *
           LogLoad(b, 0x0D, 1);
}

inline uint64_t LogSize(const std::vector<uint8_t>& b) {
    return LogLoad(b, LogData(b) + 0x30, 8);
}

inline void LogStore(std::vector<uint8_t>& b, size_t at, uint64_t v, int n) {
    for (int i = 0; i < n; ++i)
        b.at(at + size_t(i)) = uint8_t(v >> (8 * i));
}

// Update sequence number 1 over the 4096-byte page at `at`.
inline void Protect(std::vector<uint8_t>& b, size_t at, size_t usa) {
    LogStore(b, at + usa, 1, 2);
    for (size_t i = 1; i <= 8; ++i) {
        b.at(at + usa + 2 * i) = b.at(at + 512 * i - 2);
        b.at(at + usa + 2 * i + 1) = b.at(at + 512 * i - 1);
        LogStore(b, at + 512 * i - 2, 1, 2);
    }
}

// A dirty log whose record pages carry the input: sound restart pages
// name the NTFS client in use, its restart record at the first record's
// place, and every page header claims the records up to the log's end, so
// the input's bytes are read as record headers, client data and tables.
inline void DirtyLog(std::vector<uint8_t>& b, uint64_t logAt, uint64_t logSize, const uint8_t* data,
                     size_t n, uint64_t lastOffset = 0, unsigned tails = 0) {
    constexpr size_t kPage = 4096, kFirst = 4 * kPage, kData = 0x40;
    uint32_t bits = 0;
    while ((logSize >> bits) != 0)
        ++bits;
    const uint32_t seqBits = 67 - bits;
    auto lsn = [&](uint64_t offset) { return (uint64_t{1} << (64 - seqBits)) + offset / 8; };
    const size_t pages = std::min<size_t>((n + kPage - kData - 1) / (kPage - kData), 15);
    uint64_t last = lsn(kFirst + (pages == 0 ? 0 : pages - 1) * kPage + kPage - 8);
    // The input may name where its last record starts: the walk then ends
    // there and the records go on to the analysis and the replay.
    if (lastOffset >= kFirst + kData && lastOffset < kFirst + pages * kPage)
        last = lsn(lastOffset & ~uint64_t{7});
    size_t used = 0;
    for (size_t i = 0; i < pages; ++i) {
        const size_t at = size_t(logAt) + kFirst + i * kPage;
        std::memset(&b[at], 0, kPage);
        std::memcpy(&b[at], "RCRD", 4);
        LogStore(b, at + 0x04, 0x28, 2);
        LogStore(b, at + 0x06, 9, 2);
        LogStore(b, at + 0x08, last, 8);
        LogStore(b, at + 0x10, 1, 4);
        LogStore(b, at + 0x14, 1, 2);
        LogStore(b, at + 0x16, 1, 2);
        LogStore(b, at + 0x20, last, 8);
        const size_t take = std::min(n - used, kPage - kData);
        std::memcpy(&b[at + kData], data + used, take);
        used += take;
        Protect(b, at, 0x28);
    }
    // The last page may live only in tail copies (bit 0 the first copy,
    // bit 1 the second), its regular place never written.
    if (tails != 0 && pages != 0) {
        const size_t target = kFirst + (pages - 1) * kPage;
        for (size_t copy = 0; copy < 2; ++copy) {
            if ((tails & (1u << copy)) == 0)
                continue;
            const size_t at = size_t(logAt) + kFirst - (copy + 1) * kPage;
            std::memcpy(&b[at], &b[size_t(logAt) + target], kPage);
            LogStore(b, at + 0x08, target, 8);
        }
        std::memset(&b[size_t(logAt) + target], 0xFF, kPage);
    }
    for (size_t copy = 0; copy < 2; ++copy) {
        const size_t at = size_t(logAt) + copy * kPage;
        std::memset(&b[at], 0, kPage);
        std::memcpy(&b[at], "RSTR", 4);
        LogStore(b, at + 0x04, 0x1E, 2);
        LogStore(b, at + 0x06, 9, 2);
        LogStore(b, at + 0x10, kPage, 4);
        LogStore(b, at + 0x14, kPage, 4);
        LogStore(b, at + 0x18, 0x30, 2);
        LogStore(b, at + 0x1A, 1, 2);
        LogStore(b, at + 0x1C, 1, 2);
        const size_t ra = at + 0x30;
        LogStore(b, ra + 0x00, last, 8);
        LogStore(b, ra + 0x08, 1, 2);
        LogStore(b, ra + 0x0A, 0xFFFF, 2);
        LogStore(b, ra + 0x0C, 0, 2);
        LogStore(b, ra + 0x10, seqBits, 4);
        LogStore(b, ra + 0x14, 0xE0, 2);
        LogStore(b, ra + 0x16, 0x40, 2);
        LogStore(b, ra + 0x18, logSize, 8);
        LogStore(b, ra + 0x24, 0x30, 2);
        LogStore(b, ra + 0x26, 0x40, 2);
        const size_t client = ra + 0x40;
        LogStore(b, client + 0x00, lsn(kFirst + kData), 8);
        LogStore(b, client + 0x08, lsn(kFirst + kData), 8);
        LogStore(b, client + 0x10, 0xFFFF, 2);
        LogStore(b, client + 0x12, 0xFFFF, 2);
        LogStore(b, client + 0x1C, 8, 4);
        for (size_t i = 0; i < 4; ++i)
            LogStore(b, client + 0x20 + 2 * i, uint8_t("NTFS"[i]), 2);
        Protect(b, at, 0x1E);
    }
}

// The input: one option byte (1 read-only device, 2 the journal option, 4
// the bytes are the record pages of a dirty log, 8 with 4: four bytes
// first give the log offset of the last record, 0x10 and 0x20 with 4: the
// last record page lives only in the first or second tail copy), then the
// bytes that replace the log's head.
// Null when every rule held, else the rule.
inline const char* LogInput(const std::vector<uint8_t>& pristine, core::TMemMgr* mm,
                            const uint8_t* data, size_t size) {
    const uint64_t logAt = LogOffset(pristine);
    if (size < 1)
        return nullptr;
    std::vector<uint8_t> bytes = pristine;
    const uint8_t options = data[0];
    const uint64_t logSize = LogSize(pristine);
    const size_t n = std::min<size_t>(size - 1, 0x10000);
    if ((options & 0xC) == 0xC && logSize >= 0x40000 && n >= 4)
        DirtyLog(bytes, logAt, logSize, data + 5, n - 4,
                 uint64_t{data[1]} | uint64_t{data[2]} << 8 | uint64_t{data[3]} << 16 |
                     uint64_t{data[4]} << 24,
                 (options >> 4) & 3u);
    else if ((options & 4) != 0 && logSize >= 0x40000)
        DirtyLog(bytes, logAt, logSize, data + 1, n, 0, (options >> 4) & 3u);
    else
        std::memcpy(bytes.data() + logAt, data + 1, n);
    MemoryDevice device(&bytes, (options & 1) != 0, (options & 1) == 0);
    VOZD::CFileSystem* fs = VOZD::CreateFsNtfs(mm, nullptr, nullptr, nullptr);
    if (fs == nullptr)
        return "out of memory";
    api::IDeviceRWBlock* devices[1] = {&device};
    uint64_t status = 0;
    const uint64_t flags = (options & 2) != 0 ? VOZD::kNtfsOptJournal : 0;
    (void)fs->Init(devices, 1, flags, &status);
    fs->Destroy();
    if ((options & 1) != 0 && device.writes != 0)
        return "a read-only device was written";
    api::IMemoryManager::MemStat stat = {};
    mm->GetStat(&stat);
    if (stat.bytesInUse != 0)
        return "the teardown kept memory";
    return nullptr;
}

}  // namespace ntfs_fuzz
