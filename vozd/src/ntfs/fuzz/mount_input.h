// One input of the mount harness, shared by the libFuzzer harness and the
// regression test that replays what it found. The input patches a 2 MiB
// mkntfs volume, which is then mounted (recognise-only, or on to the
// tables) from a device that may be read-only.
//
// Read-only and recognise-only mounts never write. A writable mount may
// write only its own repairs: one boot sector restored from the other,
// $MFTMirr brought up to $MFT, the dirty flag of $Volume, clusters a
// file's runs use claimed in $Bitmap (never one given back), and what a
// replay it reports wrote. A boot
// sector that passes every check this file makes on its own is never made
// worse, sector 0 is only ever replaced by its copy, and a volume the
// mount repaired mounts again. The teardown gives every byte back.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/mem_mgr.h"
#include "vozd/src/ntfs/fuzz/fuzz_volume.h"
#include "vozd/src/ntfs/ntfs.h"
#include "vozd/src/ntfs/ntfs_fs.h"

namespace ntfs_fuzz {

inline uint64_t Le(const uint8_t* p, size_t n) {
    uint64_t v = 0;
    for (size_t i = n; i-- > 0;)
        v = v << 8 | p[i];
    return v;
}

// The boot sector checks of NTFS made here, apart from the driver's: a
// jump, the OEM id, sizes that are powers of two, the FAT fields NTFS
// keeps zero, $MFT and $MFTMirr at distinct clusters inside the volume,
// the volume and its copy inside the device, the end marker.
inline bool BootLooksSound(const uint8_t* b, uint64_t deviceBytes) {
    const bool jump = (b[0] == 0xEB && b[2] == 0x90) || b[0] == 0xE9;
    const uint64_t bps = Le(b + 0x0B, 2), spc = b[0x0D];
    auto pow2 = [](uint64_t v) { return v != 0 && (v & (v - 1)) == 0; };
    if (!jump || std::memcmp(b + 3, "NTFS    ", 8) != 0 || bps < 512 || bps > 4096 || !pow2(bps) ||
        spc > 0x80 || !pow2(spc) || Le(b + 0x1FE, 2) != 0xAA55)
        return false;
    if (Le(b + 0x0E, 2) != 0 || Le(b + 0x10, 5) != 0 || Le(b + 0x16, 2) != 0 ||
        Le(b + 0x20, 4) != 0)
        return false;
    const uint64_t total = Le(b + 0x28, 8), mft = Le(b + 0x30, 8), mirr = Le(b + 0x38, 8);
    if (total == 0 || total > (deviceBytes / bps) - 1 || mft == 0 || mirr == 0 || mft == mirr ||
        mft >= total / spc || mirr >= total / spc)
        return false;
    for (const size_t at : {size_t{0x40}, size_t{0x44}}) {
        const int8_t v = int8_t(b[at]);
        if (v > 0 ? !pow2(uint64_t(v)) : (v > -8 || v < -31))
            return false;
    }
    return true;
}

// The first run of the non-resident $DATA of record `number` as found
// through a boot sector's $MFT cluster or its $MFTMirr cluster (a mount
// takes the first records from either).
inline void FirstDataRuns(const std::vector<uint8_t>& v, const uint8_t* boot, uint32_t number,
                          std::vector<MemoryDevice::Range>* out) {
    const uint64_t cluster = Le(boot + 0x0B, 2) * boot[0x0D];
    const int8_t cpr = int8_t(boot[0x40]);
    const uint64_t record = cpr > 0 ? uint64_t(cpr) * cluster : uint64_t{1} << (-cpr & 31);
    if (cluster == 0 || record < 512 || record > 4096)
        return;
    for (const size_t lcnAt : {size_t{0x30}, size_t{0x38}}) {
        const uint64_t lcn = Le(boot + lcnAt, 8);
        if (lcn > v.size() / cluster)
            continue;
        const uint64_t at = lcn * cluster + number * record;
        if (at + record > v.size())
            continue;
        const uint8_t* r = v.data() + at;
        if (std::memcmp(r, "FILE", 4) != 0)
            continue;
        for (uint64_t a = Le(r + 0x14, 2); a + 0x48 <= record;) {
            const uint64_t type = Le(r + a, 4), length = Le(r + a + 4, 4);
            if (type == 0xFFFFFFFF || length < 16 || a + length > record)
                break;
            if (type == 0x80 && r[a + 8] != 0) {
                const uint64_t pairs = a + Le(r + a + 0x20, 2);
                if (pairs + 1 >= a + length)
                    break;
                const unsigned lb = r[pairs] & 0xF, ob = r[pairs] >> 4;
                if (lb == 0 || ob == 0 || lb > 8 || ob > 8 || pairs + 1 + lb + ob > record)
                    break;
                const uint64_t clusters = Le(r + pairs + 1, lb);
                const uint64_t first = Le(r + pairs + 1 + lb, ob);
                if (clusters < (uint64_t{1} << 40) && first < (uint64_t{1} << 40))
                    out->push_back({first * cluster, clusters * cluster});
                break;
            }
            a += length;
        }
    }
}

// Where record 3 ($Volume, whose dirty flag marks a volume for the check)
// lies by a boot sector's $MFT cluster.
inline void VolumeRecord(const std::vector<uint8_t>& v, const uint8_t* boot,
                         std::vector<MemoryDevice::Range>* out) {
    const uint64_t cluster = Le(boot + 0x0B, 2) * boot[0x0D];
    const int8_t cpr = int8_t(boot[0x40]);
    const uint64_t record = cpr > 0 ? uint64_t(cpr) * cluster : uint64_t{1} << (-cpr & 31);
    const uint64_t mft = Le(boot + 0x30, 8);
    if (cluster != 0 && record >= 512 && record <= 4096 && mft < v.size() / cluster)
        out->push_back({mft * cluster + 3 * record, record});
}

inline bool Inside(const MemoryDevice::Range& w, const std::vector<MemoryDevice::Range>& allowed) {
    for (const auto& a : allowed)
        if (w.offset >= a.offset && w.length <= a.length &&
            w.offset - a.offset <= a.length - w.length)
            return true;
    return false;
}

// Lists a directory, reads the head of each file and goes two levels
// down: the index walks and lookups see the patched volume.
inline void Walk(VOZD::CDir* dir, int depth) {
    if (dir == nullptr)
        return;
    VOZD::CEntryNumerator* cursor = nullptr;
    if (dir->StartFind(&cursor, 0x2) != api::kOk || cursor == nullptr)
        return;
    VOZD::FileInfo info{};
    int entries = 0;
    while (entries++ < 64 && dir->FindNext(cursor, &info) == api::kOk) {
        VOZD::CFSObject* object = nullptr;
        if (dir->Open(info.nameKind, info.name, info.nameLength, &object, nullptr) != api::kOk)
            continue;
        if (object->IsDir()) {
            if (depth < 2)
                Walk(static_cast<VOZD::CDir*>(object), depth + 1);
        } else {
            uint8_t buf[4096];
            size_t done = 0;
            (void)static_cast<VOZD::CFile*>(object)->Read(0, &done, buf, sizeof(buf));
            uint32_t length = 0;
            (void)object->ListStreams(nullptr, 0, &length, nullptr);
        }
        object->Flush(true);
    }
    cursor->Destroy();
}

struct Mounted {
    api::Result result;
    uint64_t status;
};

inline Mounted Mount(MemoryDevice* device, core::TMemMgr* mm, uint64_t flags) {
    VOZD::CFileSystem* fs = VOZD::CreateFsNtfs(mm, nullptr, nullptr, nullptr);
    if (fs == nullptr)
        return {api::kErrNoMemory, 0};
    api::IDeviceRWBlock* devices[1] = {device};
    Mounted m{api::kErrFailed, 0};
    m.result = fs->Init(devices, 1, flags, &m.status);
    if (m.result == api::kOk && (flags & VOZD::kNtfsOptRecognise) == 0)
        Walk(fs->GetRoot(), 0);
    fs->Destroy();
    return m;
}

// The input: one option byte (1 read-only device, 2 past the
// recognise-only point, 4 a device cut by 512 times the high nibble),
// then patches of (3-byte offset into the volume's first 2 MiB, 1-byte
// length, that many bytes). Null when every rule held, else the rule.
inline const char* MountInput(const std::vector<uint8_t>& pristine, core::TMemMgr* mm,
                              const uint8_t* data, size_t size) {
    if (size < 1)
        return nullptr;
    std::vector<uint8_t> bytes = pristine;
    const uint8_t options = data[0];
    size_t pos = 1;
    while (pos + 4 <= size) {
        const uint32_t offset =
            (uint32_t(data[pos]) | uint32_t(data[pos + 1]) << 8 | uint32_t(data[pos + 2]) << 16) %
            uint32_t(bytes.size());
        size_t length = data[pos + 3];
        pos += 4;
        if (length > size - pos)
            length = size - pos;
        if (length > bytes.size() - offset)
            length = bytes.size() - offset;
        std::memcpy(bytes.data() + offset, data + pos, length);
        pos += length;
    }
    if ((options & 4) != 0) {
        // A volume cut short at its end; never below nothing.
        const size_t cut = std::min<size_t>(bytes.size(), 512u * (options >> 4));
        bytes.resize(bytes.size() - cut);
    }
    const bool readOnly = (options & 1) != 0;
    const uint64_t flags = (options & 2) != 0 ? 0 : VOZD::kNtfsOptRecognise;
    const bool writable = !readOnly && flags == 0;
    const std::vector<uint8_t> before = bytes;
    const uint8_t* p0 = before.data();
    const uint8_t* b0 = before.data() + before.size() - 512;
    MemoryDevice device(&bytes, readOnly, writable);
    const Mounted first = Mount(&device, mm, flags);
    api::IMemoryManager::MemStat stat = {};
    mm->GetStat(&stat);
    if (stat.bytesInUse != 0)
        return "the teardown kept memory";
    if (!writable)
        return device.writes != 0 ? "a mount wrote" : nullptr;
    if (device.writes == 0)
        return nullptr;

    const uint8_t* p1 = bytes.data();
    const uint8_t* b1 = bytes.data() + bytes.size() - 512;
    const uint64_t deviceBytes = bytes.size();
    const bool p0Sound = BootLooksSound(p0, deviceBytes);
    const bool b0Sound = BootLooksSound(b0, deviceBytes);
    if (b0Sound && std::memcmp(b1, b0, 512) != 0 && !(p0Sound && std::memcmp(b1, p0, 512) == 0))
        return "a mount made the backup boot sector worse";
    if (std::memcmp(p1, p0, 512) != 0 && !(b0Sound && std::memcmp(p1, b0, 512) == 0))
        return "a mount wrote sector 0 from anything but its sound copy";
    if ((first.status & VOZD::kNtfsResReplayed) == 0) {
        // $Bitmap may only gain the clusters of runs it called free.
        std::vector<MemoryDevice::Range> bitmap;
        for (const uint8_t* boot : {p0, b0})
            FirstDataRuns(before, boot, 6, &bitmap);
        for (const auto& w : device.written)
            if (Inside(w, bitmap))
                for (uint64_t at = w.offset; at < w.offset + w.length; ++at)
                    if ((bytes[at] & before[at]) != before[at])
                        return "a mount freed clusters";
        std::vector<MemoryDevice::Range> allowed = {{0, 512}, {deviceBytes - 512, 512}};
        for (const uint8_t* boot : {p0, b0}) {
            FirstDataRuns(before, boot, 1, &allowed);
            VolumeRecord(before, boot, &allowed);
        }
        allowed.insert(allowed.end(), bitmap.begin(), bitmap.end());
        for (const auto& w : device.written)
            if (!Inside(w, allowed)) {
                std::fprintf(stderr, "write of %llu bytes at %llu\n",
                             static_cast<unsigned long long>(w.length),
                             static_cast<unsigned long long>(w.offset));
                return "a mount wrote outside its repairs";
            }
    }
    if (first.result == api::kOk) {
        MemoryDevice again(&bytes, true, false);
        if (Mount(&again, mm, 0).result != api::kOk)
            return "a volume a mount repaired does not mount again";
        mm->GetStat(&stat);
        if (stat.bytesInUse != 0)
            return "the teardown kept memory";
    }
    return nullptr;
}

}  // namespace ntfs_fuzz
