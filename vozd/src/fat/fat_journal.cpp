// The held writes of a FAT layout change and their restart record.
//
// Record, at the start of the saver's data area (little-endian):
//   0  "FatRI" and a zero byte    8  u64 device bytes   16 u32 sector size
//   20 u32 runs                   24 u64 payload bytes  32 u32 payload CRC-32C
//   40 u64 where the payload lies on the device, 0 in the area
//   60 u32 CRC-32C of bytes 0-59
// The payload follows one sector later in the area, or lies in free space
// of the device the record names: per run u64 first sector, u32 sectors,
// u32 0, then the sectors.
#include "vozd/src/fat/fat_journal.h"

#include <algorithm>
#include <cstring>

#include "base/crc32.h"
#include "vozd/src/fat/fat_fs.h"

namespace VOZD {

namespace {

// Holds back writes to protected sectors while a FAT layout is being changed, then puts them on
// the device in one step that can be finished after an interruption. The caller names ranges with
// Protect; writes there stay in memory, reads see them, and all other writes go straight to the
// device. Commit packs the held sectors into a payload, stores it with a checksummed record,
// writes the sectors home and clears the record. FatRestartResize finds such a record later and
// repeats the writes from it. Both paths share WritePayload and Release, so they follow the same
// order.
constexpr const char* kSource = "voz/vozd/src/fat/fatjournal";
constexpr size_t kRecordBytes = 64;

template <class T>
void Put(uint8_t* at, T v) {
    std::memcpy(at, &v, sizeof(v));
}

template <class T>
T Get(const uint8_t* at) {
    T v;
    std::memcpy(&v, at, sizeof(v));
    return v;
}

Result Fail(api::IBaseLog* log, Result code, int line) {
    return FatFail(log, code, kSource, line);
}

// Encode and Decode must use the same offsets. A changed layout would make records already stored
// unreadable or, worse, misread.
struct Record {
    uint64_t deviceBytes = 0;
    uint32_t sectorSize = 0;
    uint32_t runs = 0;
    uint64_t payloadBytes = 0;
    uint32_t payloadCrc = 0;
    uint64_t payloadOffset = 0;

    void Encode(uint8_t* out) const {
        // The unused bytes are zeroed first because the checksum covers them too. The checksum
        // itself is computed last, over the finished 60 bytes.
        std::memset(out, 0, kRecordBytes);
        std::memcpy(out, "FatRI", 6);
        Put<uint64_t>(out + 8, deviceBytes);
        Put<uint32_t>(out + 16, sectorSize);
        Put<uint32_t>(out + 20, runs);
        Put<uint64_t>(out + 24, payloadBytes);
        Put<uint32_t>(out + 32, payloadCrc);
        Put<uint64_t>(out + 40, payloadOffset);
        Put<uint32_t>(out + 60, base::Crc32c(0, out, 60));
    }
    bool Decode(const uint8_t* in) {
        // Six bytes are compared so that the zero after the signature counts as well. On failure
        // the fields keep their old values and must not be used.
        if (std::memcmp(in, "FatRI", 6) != 0 || Get<uint32_t>(in + 60) != base::Crc32c(0, in, 60)) {
            return false;
        }
        deviceBytes = Get<uint64_t>(in + 8);
        sectorSize = Get<uint32_t>(in + 16);
        runs = Get<uint32_t>(in + 20);
        payloadBytes = Get<uint64_t>(in + 24);
        payloadCrc = Get<uint32_t>(in + 32);
        payloadOffset = Get<uint64_t>(in + 40);
        return true;
    }
};

// Writes the payload's runs home: every run but those that hold sector 0,
// then a flush, then sector 0's run and a flush.
Result WritePayload(api::IDeviceRWBlock* device, const std::vector<uint8_t>& payload,
                    uint32_t sectorSize, uint32_t runs, api::IBaseLog* log) {
    // Both passes walk all the runs and differ only in which ones they write. The boot sector lies
    // in sector 0, so it changes only once the rest of the new layout has been flushed. The writes
    // are the same each time, so the whole payload can be repeated after a stop.
    for (int pass = 0; pass < 2; ++pass) {
        size_t at = 0;
        for (uint32_t i = 0; i < runs; ++i) {
            if (at + 16 > payload.size()) {
                return Fail(log, api::kErrBadData, __LINE__);
            }
            const uint64_t first = Get<uint64_t>(payload.data() + at);
            const uint64_t count = Get<uint32_t>(payload.data() + at + 8);
            const uint64_t bytes = count * sectorSize;
            at += 16;
            // The check above ensures that at is not beyond the payload here, so the subtraction
            // cannot wrap. A run that claims more sectors than the payload holds is refused before
            // it is written.
            if (bytes > payload.size() - at) {
                return Fail(log, api::kErrBadData, __LINE__);
            }
            if ((first == 0) == (pass == 1)) {
                const Result r =
                    device->WriteBytes(first * sectorSize, payload.data() + at, size_t(bytes), 0);
                if (r != api::kOk) {
                    return Fail(log, r, __LINE__);
                }
            }
            at += size_t(bytes);
        }
        const Result r = device->Flush(0);
        if (r != api::kOk) {
            return Fail(log, r, __LINE__);
        }
    }
    return api::kOk;
}

// Overwrites the record with zeros before giving up the area, so that a later restart does not
// replay a finished or abandoned change. The area is freed and the saver stopped even if that
// write fails, and the write's result is returned.
Result Release(api::IRestartSaver* saver, uint32_t sectorSize) {
    std::vector<uint8_t> zero(sectorSize, 0);
    const Result r = saver->WriteData(0, zero.size(), zero.data());
    saver->FreeData();
    saver->Stop();
    return r;
}

}  // namespace

// Held data is kept in units of at least 512 bytes, even if the device reports a smaller sector
// size.
CFatJournal::CFatJournal(api::IDeviceRWBlock* device, api::IBaseLog* log)
    : CRWBlockA(device), m_log(log), m_sector(std::max<uint32_t>(512, device->GetSectorSize())) {}

void CFatJournal::Protect(uint64_t offset, uint64_t length) {
    if (length == 0) {
        return;
    }
    // The range is widened to whole sectors. Offset 1000 with length 100 and 512-byte sectors
    // gives first 1 and end 3, so sectors 1 and 2 are protected; end is exclusive.
    uint64_t first = offset / m_sector;
    uint64_t end = (offset + length + m_sector - 1) / m_sector;
    // Merge with the ranges it touches.
    auto it = m_protected.upper_bound(first);
    if (it != m_protected.begin()) {
        auto before = std::prev(it);
        // Ranges that only touch are joined too: [1, 3) and [3, 5) become [1, 5). This keeps the
        // map free of overlaps, which Protected relies on when it looks at a single range.
        if (before->second >= first) {
            first = before->first;
            end = std::max(end, before->second);
            it = m_protected.erase(before);
        }
    }
    while (it != m_protected.end() && it->first <= end) {
        end = std::max(end, it->second);
        it = m_protected.erase(it);
    }
    m_protected[first] = end;
}

bool CFatJournal::Protected(uint64_t sector) const {
    // The only range that can hold the sector is the last one that starts at or before it, which
    // is the one ahead of upper_bound.
    auto it = m_protected.upper_bound(sector);
    if (it == m_protected.begin()) {
        return false;
    }
    --it;
    return sector < it->second;
}

Result CFatJournal::ReadBytes(const uint64_t& offset, void* buffer, size_t length, uint32_t flags) {
    Result r = m_pInner->ReadBytes(offset, buffer, length, flags);
    if (r != api::kOk || buffer == nullptr || m_held.empty() || length == 0) {
        return r;
    }
    auto* out = static_cast<uint8_t*>(buffer);
    const uint64_t end = offset + length;
    // Held sectors are laid over the device's data, so callers read back what they wrote. With
    // sector 2 held, a read of 100 bytes at 1000 takes 76 bytes from the held copy and puts them
    // at offset 24 of the buffer.
    auto it = m_held.lower_bound(offset / m_sector);
    for (; it != m_held.end() && it->first * m_sector < end; ++it) {
        const uint64_t at = it->first * m_sector;
        const uint64_t from = std::max(at, offset);
        const uint64_t to = std::min(at + m_sector, end);
        std::memcpy(out + (from - offset), it->second.data() + (from - at), size_t(to - from));
    }
    return api::kOk;
}

Result CFatJournal::WriteBytes(const uint64_t& offset, const void* buffer, size_t length,
                               uint32_t flags) {
    if (length == 0) {
        return api::kOk;
    }
    const uint64_t end = offset + length;
    const auto* in = static_cast<const uint8_t*>(buffer);
    uint64_t pos = offset;
    while (pos < end) {
        const uint64_t sector = pos / m_sector;
        // The stretch of sectors that are all held or all passed through.
        const bool held = Protected(sector);
        // With sectors 1 and 2 protected, a write of 2048 bytes at 0 splits into 512 bytes passed
        // through, 1024 held and 512 passed through.
        uint64_t stop = (sector + 1) * m_sector;
        while (stop < end && Protected(stop / m_sector) == held) {
            stop += m_sector;
        }
        stop = std::min(stop, end);
        if (!held) {
            const Result r = m_pInner->WriteBytes(
                pos, in != nullptr ? in + (pos - offset) : nullptr, size_t(stop - pos), flags);
            if (r != api::kOk) {
                return r;
            }
            pos = stop;
            continue;
        }
        for (uint64_t s = sector; s * m_sector < stop; ++s) {
            // A sector that is already held is changed in place. Reading it from the device again
            // would lose the earlier held writes.
            auto found = m_held.find(s);
            if (found == m_held.end()) {
                std::vector<uint8_t> bytes(m_sector, 0);
                const uint64_t at = s * m_sector;
                // A partial sector keeps what lies around the write.
                if (at < pos || at + m_sector > stop) {
                    const Result r = m_pInner->ReadBytes(at, bytes.data(), bytes.size(), 0);
                    if (r != api::kOk) {
                        return r;
                    }
                }
                // The sector joins the map only after its read succeeded, so a failed read leaves
                // no sector of zeros to be written home later.
                found = m_held.emplace(s, std::move(bytes)).first;
            }
            const uint64_t at = s * m_sector;
            const uint64_t from = std::max(at, pos);
            const uint64_t to = std::min(at + m_sector, stop);
            // A missing buffer or the zero flag means a write of zeros, and these are held like
            // any other data.
            if (in != nullptr && (flags & api::kRwZero) == 0) {
                std::memcpy(found->second.data() + (from - at), in + (from - offset),
                            size_t(to - from));
            } else {
                std::memset(found->second.data() + (from - at), 0, size_t(to - from));
            }
        }
        pos = stop;
    }
    return api::kOk;
}

Result CFatJournal::BuildPayload(std::vector<uint8_t>* payload, uint32_t* runs) const {
    payload->clear();
    *runs = 0;
    // A held sector that says what the device already holds (a FAT sector
    // written back whole for one changed entry) need not be replayed.
    std::vector<uint64_t> changed;
    changed.reserve(m_held.size());
    std::vector<uint8_t> home(m_sector, 0);
    for (const auto& [sector, bytes] : m_held) {
        // The comparison needs the device's own content, so it reads through m_pInner. The
        // journal's ReadBytes would return the held bytes, and no sector would look changed.
        const Result r = m_pInner->ReadBytes(sector * m_sector, home.data(), home.size(), 0);
        if (r != api::kOk) {
            return Fail(m_log, r, __LINE__);
        }
        if (home != bytes) {
            changed.push_back(sector);
        }
    }
    // At most a run per sector: grown sector by sector, it was copied again
    // and again.
    payload->reserve(changed.size() * (size_t(m_sector) + 16));
    for (size_t i = 0; i < changed.size();) {
        const uint64_t first = changed[i];
        uint64_t count = 0;
        const size_t head = payload->size();
        payload->resize(head + 16, 0);
        // The map is sorted, so neighbouring sectors follow each other and can be joined into runs
        // of up to 65536. Changed sectors 0, 1, 2 and 8 give two runs and, with 512-byte sectors,
        // a payload of 2 * 16 + 4 * 512 = 2080 bytes.
        while (i < changed.size() && changed[i] == first + count && count < 0x10000) {
            const std::vector<uint8_t>& bytes = m_held.at(changed[i]);
            payload->insert(payload->end(), bytes.begin(), bytes.end());
            ++count;
            ++i;
        }
        // The run's header is filled in once its length is known. It is found by offset, as a
        // pointer taken earlier would not survive a reallocation.
        Put<uint64_t>(payload->data() + head, first);
        Put<uint32_t>(payload->data() + head + 8, uint32_t(count));
        ++*runs;
    }
    return api::kOk;
}

Result CFatJournal::Commit(api::IRestartSaver* saver) {
    // The data written straight through are home before anything refers
    // to them.
    Result r = m_pInner->Flush(0);
    if (r != api::kOk) {
        return Fail(m_log, r, __LINE__);
    }
    if (saver == nullptr) {
        if (m_log != nullptr) {
            m_log->Trace(2, 0, "No restart saver: the layout change is written unprotected");
        }
        std::vector<uint8_t> payload;
        uint32_t runs = 0;
        r = BuildPayload(&payload, &runs);
        if (r == api::kOk) {
            r = WritePayload(m_pInner, payload, m_sector, runs, m_log);
        }
        // Without a saver, the held sectors are dropped whether or not the writes succeeded.
        m_held.clear();
        return r;
    }
    std::vector<uint8_t> payload;
    uint32_t runs = 0;
    r = BuildPayload(&payload, &runs);
    if (r != api::kOk) {
        return r;
    }
    // Nothing held differs from the device, so no record is needed.
    if (payload.empty()) {
        m_held.clear();
        return api::kOk;
    }
    // The record has a whole sector to itself in front of the payload. With 512-byte sectors and
    // 2080 bytes of payload, 2592 bytes are needed.
    uint64_t need = uint64_t(m_sector) + payload.size();
    uint64_t space = 0;
    r = saver->QueryDataSpace(&space);
    // Too large for the area: the payload goes to the spill, the record
    // alone to the area.
    const bool spill =
        r == api::kOk && space < need && m_spillLength >= payload.size() && space >= kRecordBytes;
    if (spill) {
        need = std::min<uint64_t>(space, m_sector);
    }
    if (r == api::kOk && space < need) {
        r = api::kErrRestartAreaSmall;
    }
    if (r != api::kOk) {
        return Fail(m_log, r, __LINE__);
    }
    if (r = saver->Start(); r != api::kOk) {
        return Fail(m_log, r, __LINE__);
    }
    uint64_t got = 0;
    r = saver->AllocData(need);
    if (r == api::kOk) {
        r = saver->GetDataSize(&got);
    }
    if (r == api::kOk && got < need) {
        r = api::kErrRestartAreaSmall;
    }
    std::vector<uint8_t> header(size_t(std::min<uint64_t>(need, m_sector)), 0);
    // No record until the payload is whole: a stale one goes first.
    if (r == api::kOk) {
        r = saver->WriteData(0, header.size(), header.data());
    }
    if (r == api::kOk) {
        r = spill ? m_pInner->WriteBytes(m_spillOffset, payload.data(), payload.size(), 0)
                  : saver->WriteData(m_sector, payload.size(), payload.data());
    }
    if (r == api::kOk) {
        // The payload is flushed before the record that vouches for it is written. Otherwise a
        // stop between the two could leave a valid record for a payload that never arrived.
        r = m_pInner->Flush(0);
    }
    Record record;
    record.deviceBytes = m_pInner->GetNumberOfBytes();
    record.sectorSize = m_sector;
    record.runs = runs;
    record.payloadBytes = payload.size();
    record.payloadCrc = base::Crc32c(0, payload.data(), payload.size());
    // Zero stands for a payload in the saver's area, so a spill must not begin at byte 0 of the
    // device.
    record.payloadOffset = spill ? m_spillOffset : 0;
    record.Encode(header.data());
    if (r == api::kOk) {
        r = saver->WriteData(0, header.size(), header.data());
    }
    if (r == api::kOk) {
        // The record must be on the device before the first sector goes home, because from then on
        // it is the only way to finish a half-written layout.
        r = m_pInner->Flush(0);
    }
    if (r != api::kOk) {
        // The old volume is whole: nothing held reached it.
        Release(saver, uint32_t(header.size()));
        return Fail(m_log, r, __LINE__);
    }
    if (m_log != nullptr) {
        m_log->Trace(8, 4, "Restart record: 0x%x runs, 0x%llx bytes", runs,
                     static_cast<unsigned long long>(payload.size()));
    }
    // From here the record finishes the change whatever happens.
    r = WritePayload(m_pInner, payload, m_sector, runs, m_log);
    // The saver is neither released nor stopped here. The record and payload stay in place so that
    // FatRestartResize can repeat all the writes.
    if (r != api::kOk) {
        if (m_log != nullptr) {
            m_log->Trace(2, 0, "Layout change stopped: the restart record is kept");
        }
        return r;
    }
    m_held.clear();
    // The record is cleared only after WritePayload has flushed the new layout.
    r = Release(saver, uint32_t(header.size()));
    const Result f = m_pInner->Flush(0);
    return r != api::kOk ? Fail(m_log, r, __LINE__) : f;
}

Result FatRestartResize(api::IRestartSaver* saver, api::IDeviceRWBlock* device,
                        api::IBaseLog* log) {
    if (saver == nullptr || device == nullptr) {
        return Fail(log, api::kErrInvalid, __LINE__);
    }
    uint64_t size = 0;
    Result r = saver->GetDataSize(&size);
    if (r != api::kOk) {
        return Fail(log, r, __LINE__);
    }
    // An area too small for a record means that no change was pending, which is a different answer
    // from a damaged record.
    if (size < kRecordBytes) {
        return api::kErrNoRestartRecord;
    }
    uint8_t head[kRecordBytes] = {};
    if (r = saver->ReadData(0, sizeof(head), head); r != api::kOk) {
        return Fail(log, r, __LINE__);
    }
    Record record;
    if (!record.Decode(head)) {
        // Never made whole: the old volume was not touched.
        if (std::all_of(head, head + sizeof(head), [](uint8_t b) { return b == 0; }) ||
            std::memcmp(head, "FatRI", 6) != 0) {
            return api::kErrNoRestartRecord;
        }
        // The signature is there but the checksum does not match, so this is reported as damage
        // and not as a missing record.
        return Fail(log, api::kErrBadData, __LINE__);
    }
    const uint64_t deviceBytes = device->GetNumberOfBytes();
    const bool spilt = record.payloadOffset != 0;
    // The record must belong to a device of this exact size, and the payload must lie fully inside
    // its area or the device. The limits are compared by subtraction so that large values cannot
    // wrap: an area of 2592 bytes with 512-byte sectors allows 2080 bytes of payload.
    if (record.deviceBytes != deviceBytes || record.sectorSize < 512 ||
        (!spilt && (size < record.sectorSize || record.payloadBytes > size - record.sectorSize)) ||
        (spilt && (record.payloadOffset > deviceBytes ||
                   record.payloadBytes > deviceBytes - record.payloadOffset))) {
        return Fail(log, api::kErrBadData, __LINE__);
    }
    std::vector<uint8_t> payload(size_t(record.payloadBytes), 0);
    r = spilt ? device->ReadBytes(record.payloadOffset, payload.data(), payload.size(), 0)
              : saver->ReadData(record.sectorSize, payload.size(), payload.data());
    if (r != api::kOk) {
        return Fail(log, r, __LINE__);
    }
    // The whole payload is verified before the first write, so a damaged one changes nothing on
    // the volume.
    if (base::Crc32c(0, payload.data(), payload.size()) != record.payloadCrc) {
        return Fail(log, api::kErrBadData, __LINE__);
    }
    if (log != nullptr) {
        log->Trace(8, 4, "Finishing a FAT layout change: 0x%x runs", record.runs);
    }
    r = WritePayload(device, payload, record.sectorSize, record.runs, log);
    // After a failed write the record is kept, and the next restart can begin again from the first
    // run.
    if (r != api::kOk) {
        return r;
    }
    if (saver->Start() == api::kOk) {
        r = Release(saver, uint32_t(std::min<uint64_t>(size, record.sectorSize)));
    }
    return r;
}

}  // namespace VOZD
