// The exFAT checker.
#include "vozd/src/exfat/chkexfat.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "core/api/result_codes.h"
#include "vozd/src/exfat/exfat.h"
#include "vozd/src/fat_time.h"
#include "vozd/src/fs_helpers.h"

namespace VOZD {

namespace {

// The FAT is cached and written back in blocks of this many bytes. With 4-byte entries a block
// holds 1024 of them, and since 4096 is a multiple of 4 no entry straddles two blocks.
constexpr uint32_t kFatBlock = 4096;
// Clusters covered by one zone of the cluster map. A zone is 64 words of 64 bits and exists only
// once a cluster in it has been marked.
constexpr uint32_t kZoneBits = 4096;
// Caps the ranges remembered as wrongly free, and decides when the bitmap phase prints a total in
// place of single ranges.
constexpr uint32_t kMaxListed = 20;
// Compared with <= before a range is added, so the list can reach 0x10000 ranges, which equals
// kMaxOrphans.
constexpr uint32_t kMaxLostRanges = 0xFFFF;
constexpr uint32_t kMaxOrphans = 0x10000;
// Option bits.
constexpr uint64_t kOptNoLostRecovery = 2;
// Turns repairs off even when the caller asked for them. It also lets DoCheck clear the dirty flag
// when no phase found a problem.
constexpr uint64_t kOptNoRepair = 4;

// Bit 0x80 means in use and bit 0x40 means secondary; both have to be set. 0xC0 and 0xC1 pass,
// 0x85 does not, and neither does the freed form 0x40.
bool IsSecondary(uint8_t type) {
    return (type & 0xC0) == 0xC0;
}
// In use, not secondary, and with the 0x20 bit that lets an implementation ignore an entry it does
// not know. FreeSet and the entry check treat these as set heads with a secondary count, as they
// do file entries.
bool IsBenignPrimary(uint8_t type) {
    return type >= 0xA0 && type <= 0xBF;
}

std::string Hex(uint64_t value) {
    char buffer[24];
    U64toAh(value, buffer);
    return buffer;
}

}  // namespace

// ---- name hash index ------------------------------------------------------

bool CHashIndex::Init(uint32_t entries, uint32_t step) {
    // Picks the power of two that covers the number of entries, between 1024 and 32768 buckets:
    // 3000 entries give 12 bits and 4096 buckets. Larger directories get longer buckets but no
    // more of them. The result is never 0, which the shift loop in Bucket depends on to end.
    m_bits = entries <= 1024    ? 10
             : entries <= 2048  ? 11
             : entries <= 4096  ? 12
             : entries <= 8192  ? 13
             : entries <= 16384 ? 14
                                : 15;
    m_step = step;
    // The buckets hold entry indexes of one directory. Emptying them first keeps indexes of the
    // previous directory from being compared against this one.
    m_buckets.clear();
    try {
        m_buckets.resize(size_t{1} << m_bits);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// Folds the 16-bit hash into m_bits by XOR so that the high bits count too. With 10 bits, 0xABCD
// splits into 0x3CD and 0x2A, which gives bucket 0x3E7. Different hashes can share a bucket, so
// callers still have to compare names.
uint32_t CHashIndex::Bucket(uint16_t hash) const {
    uint32_t bucket = 0;
    for (uint32_t v = hash; v != 0; v >>= m_bits)
        bucket ^= v & ((1u << m_bits) - 1);
    return bucket;
}

// Adds first and hands the bucket back afterwards, so the new index is its last element and the
// ones before it are the candidates for a duplicate. On false neither the bucket nor `bucket` has
// changed.
bool CHashIndex::QueryAndAdd(uint16_t hash, uint32_t index, std::vector<uint32_t>** bucket) {
    std::vector<uint32_t>& b = m_buckets[Bucket(hash)];
    try {
        // Grows by the fixed step given to Init instead of the library's own growth, since buckets
        // are expected to stay short while there are many of them.
        if (b.size() == b.capacity())
            b.reserve(b.size() + m_step);
        b.push_back(index);
    } catch (const std::bad_alloc&) {
        return false;
    }
    *bucket = &b;
    return true;
}

// `hash` has to be the one the index was added with, because it selects the bucket that is
// searched. An index that is not there is ignored.
void CHashIndex::Remove(uint16_t hash, uint32_t index) {
    std::vector<uint32_t>& b = m_buckets[Bucket(hash)];
    b.erase(std::remove(b.begin(), b.end(), index), b.end());
}

// ---- checker state --------------------------------------------------------

CCheckExFat::CCheckExFat(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm, api::ITime* time)
    : CFileSystemExFat(mm, sm, time, nullptr) {}

CCheckExFat* CCheckExFat::New(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm,
                              api::ITime* time) {
    return new (mm) CCheckExFat(mm, sm, time);
}

// Text beyond 1023 bytes is cut by vsnprintf, which still terminates it. The finished text goes to
// the sink through "%s", so a percent sign in a file name is not taken as a format.
void CCheckExFat::Msg(const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    m_sink->PutMessage(api::kMsgInfo, "%s", text);
}

bool CCheckExFat::IsBreak(bool clear) {
    return m_sink->IsBreak(clear);
}

std::string CCheckExFat::Utf8(const uint16_t* units, uint32_t count) {
    if (count == 0)
        return std::string();
    // Three bytes per UTF-16 unit are enough: a single unit needs at most three bytes in UTF-8,
    // and a surrogate pair needs four for its two units. The extra byte leaves room for a
    // terminator.
    std::string out(size_t(count) * 3 + 1, '\0');
    uint64_t length = 0;
    if (m_pStrMan->Convert(kNameUtf16, units, count, kNameUtf8, out.data(), out.size(), &length) !=
        api::kOk)
        return std::string("?");
    // The reported length is held to the buffer, and trailing zero bytes are then dropped so that
    // they do not end up inside a path.
    out.resize(std::min<uint64_t>(length, out.size()));
    while (!out.empty() && out.back() == '\0')
        out.pop_back();
    return out;
}

// Clusters are numbered from 2, so the bit index is cluster - 2 and a smaller number would wrap
// around. Cluster 5000 is bit 4998: zone 1, bit 902 within it, word 14, bit 6. A zone that does
// not exist counts as free.
bool CCheckExFat::IsMarked(uint32_t cluster) const {
    const uint32_t bit = cluster - 2;
    const auto it = m_map.find(bit / kZoneBits);
    if (it == m_map.end())
        return false;
    const uint32_t in = bit % kZoneBits;
    return (it->second[in / 64] >> (in % 64) & 1) != 0;
}

// Records that something owns the cluster. The map lives in memory and reaches the disk through
// WriteBitmap; marking twice changes nothing, so callers that look for cross links test IsMarked
// first.
void CCheckExFat::Mark(uint32_t cluster) {
    const uint32_t bit = cluster - 2;
    std::vector<uint64_t>& zone = m_map[bit / kZoneBits];
    if (zone.empty())
        zone.assign(kZoneBits / 64, 0);
    const uint32_t in = bit % kZoneBits;
    zone[in / 64] |= uint64_t{1} << (in % 64);
}

// Does not create a zone for a cluster that was never marked. An emptied zone stays in the map and
// reads as free.
void CCheckExFat::Unmark(uint32_t cluster) {
    const uint32_t bit = cluster - 2;
    const auto it = m_map.find(bit / kZoneBits);
    if (it == m_map.end())
        return;
    const uint32_t in = bit % kZoneBits;
    it->second[in / 64] &= ~(uint64_t{1} << (in % 64));
}

uint64_t CCheckExFat::CountMarked() const {
    uint64_t n = 0;
    for (const auto& [zone, words] : m_map)
        for (uint64_t w : words)
            n += uint64_t(__builtin_popcountll(w));
    return n;
}

// ---- FAT ------------------------------------------------------------------

Result CCheckExFat::GetFat(uint32_t cluster, uint32_t* value) {
    // Reads through a cache of FAT blocks, so later calls see what SetFat changed even when
    // nothing is written. Cluster 5000 sits at byte 20000: block 4, offset 3616. The cluster has
    // to lie inside the FAT, or the length below would wrap; the boot check makes sure the FAT
    // covers every cluster of the heap.
    const uint64_t at = uint64_t(cluster) * 4;
    const uint64_t block = at / kFatBlock;
    auto it = m_fatBlocks.find(block);
    if (it == m_fatBlocks.end()) {
        std::vector<uint8_t> data(kFatBlock, 0);
        const uint64_t fatBytes = uint64_t(m_bs.FatLength) * m_sectorSize;
        // The last block may be shorter than 4096 bytes; its remainder stays zero and is not read
        // from beyond the FAT.
        const uint64_t length = std::min<uint64_t>(kFatBlock, fatBytes - block * kFatBlock);
        const Result r = m_pDevice->ReadBytes(m_activeFatStart + block * kFatBlock, data.data(),
                                              size_t(length), 0);
        if (r != api::kOk)
            return r;
        it = m_fatBlocks.emplace(block, std::move(data)).first;
    }
    std::memcpy(value, &it->second[at % kFatBlock], 4);
    return api::kOk;
}

// Changes the cached block and notes it for FlushFat. This happens in check-only mode too, so that
// the rest of the walk sees the chain as already cut.
Result CCheckExFat::SetFat(uint32_t cluster, uint32_t value) {
    uint32_t old = 0;
    const Result r = GetFat(cluster, &old);
    if (r != api::kOk)
        return r;
    const uint64_t at = uint64_t(cluster) * 4;
    // GetFat above has loaded the block. Without that call the index operator would create an
    // empty vector here and the copy would write outside it.
    std::memcpy(&m_fatBlocks[at / kFatBlock][at % kFatBlock], &value, 4);
    m_fatChanged.insert(at / kFatBlock);
    return api::kOk;
}

// Writes the changed blocks to the active FAT in ascending order. If a write fails, the set of
// changed blocks is kept whole, so a later call writes them all again. In check-only mode the
// changes stay in the cache.
Result CCheckExFat::FlushFat() {
    if (!m_fix)
        return api::kOk;
    const uint64_t fatBytes = uint64_t(m_bs.FatLength) * m_sectorSize;
    std::vector<uint64_t> blocks(m_fatChanged.begin(), m_fatChanged.end());
    std::sort(blocks.begin(), blocks.end());
    for (uint64_t block : blocks) {
        const uint64_t length = std::min<uint64_t>(kFatBlock, fatBytes - block * kFatBlock);
        const Result r = m_pDevice->WriteBytes(m_activeFatStart + block * kFatBlock,
                                               m_fatBlocks[block].data(), size_t(length), 0);
        if (r != api::kOk)
            return r;
    }
    m_fatChanged.clear();
    return api::kOk;
}

// Collects exactly `count` clusters. A link that leaves the volume or returns to a cluster already
// collected is an error, and the list then holds just the part before it. A count of 0 gives an
// empty list.
Result CCheckExFat::LoadChain(uint32_t first, uint32_t count, std::vector<uint32_t>* clusters) {
    clusters->clear();
    std::unordered_set<uint32_t> seen;
    uint32_t c = first;
    while (clusters->size() < count) {
        if (c < 2 || uint64_t(c) >= uint64_t(m_clusterCount) + 2 || !seen.insert(c).second)
            return api::kErrNotRecognised;
        clusters->push_back(c);
        // Leaves before reading the link of the last cluster, so a chain that goes on past `count`
        // is accepted here. Cutting it is the work of ScrubChain.
        if (clusters->size() == count)
            break;
        const Result r = GetFat(c, &c);
        if (r != api::kOk)
            return r;
    }
    return api::kOk;
}

// Writes FAT links for a contiguous run: first 10 and count 3 give 10 -> 11, 11 -> 12 and 12 ->
// end. The cluster map is not touched; the caller marks the run itself.
Result CCheckExFat::MarkContinuesChain(uint32_t first, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        const Result r = SetFat(first + i, i + 1 == count ? kExFatFatEnd : first + i + 1);
        if (r != api::kOk)
            return r;
    }
    return api::kOk;
}

// Frees at most `count` clusters, both in the FAT and in the map. The count matters after a cross
// link: the links beyond it lead into clusters that belong to something else.
Result CCheckExFat::FreeChain(uint32_t first, uint32_t count) {
    uint32_t c = first;
    for (uint32_t i = 0; i < count && IsValidCluster(c); ++i) {
        uint32_t next = 0;
        // The link has to be read before the entry is zeroed, or the rest of the chain could not
        // be found.
        Result r = GetFat(c, &next);
        if (r == api::kOk)
            r = SetFat(c, 0);
        if (r != api::kOk)
            return r;
        Unmark(c);
        c = next;
    }
    return api::kOk;
}

// Free clusters of the cluster map, chained in the FAT and marked.
Result CCheckExFat::AllocChain(uint32_t count, std::vector<uint32_t>* clusters) {
    // Takes the lowest free clusters, which need not be adjacent. What is free comes from the map
    // and not from the bitmap on disk, so the directory walk has to be finished before this is
    // called.
    clusters->clear();
    for (uint32_t c = 2; clusters->size() < count && uint64_t(c) < uint64_t(m_clusterCount) + 2;
         ++c) {
        if (!IsMarked(c))
            clusters->push_back(c);
    }
    // The clusters are collected before anything is changed, so running short leaves the map and
    // the FAT as they were. Callers take kErrFormatLimit to mean that the volume is full.
    if (clusters->size() < count) {
        clusters->clear();
        return api::kErrFormatLimit;
    }
    for (size_t i = 0; i < clusters->size(); ++i) {
        const Result r =
            SetFat((*clusters)[i], i + 1 == clusters->size() ? kExFatFatEnd : (*clusters)[i + 1]);
        if (r != api::kOk)
            return r;
        Mark((*clusters)[i]);
    }
    return api::kOk;
}

// ---- directories ----------------------------------------------------------

Result CCheckExFat::ReadDirectory(Dir* dir) {
    // `clusters` has to be filled in beforehand. Edits still held in `data` are discarded, and the
    // contents are zeroed first, so an entry not read looks like an end entry.
    dir->data.assign(dir->clusters.size() * size_t(m_clusterSize), 0);
    for (size_t i = 0; i < dir->clusters.size(); ++i) {
        const Result r = m_pDevice->ReadBytes(HeapOffset(dir->clusters[i]),
                                              &dir->data[i * m_clusterSize], m_clusterSize, 0);
        if (r != api::kOk)
            return r;
    }
    return api::kOk;
}

// Writes all clusters of the directory, not just the edited ones. `changed` is reset only after
// the last write succeeded.
Result CCheckExFat::WriteDirectory(Dir* dir) {
    if (!m_fix || !dir->changed)
        return api::kOk;
    for (size_t i = 0; i < dir->clusters.size(); ++i) {
        const Result r = m_pDevice->WriteBytes(HeapOffset(dir->clusters[i]),
                                               &dir->data[i * m_clusterSize], m_clusterSize, 0);
        if (r != api::kOk)
            return r;
    }
    dir->changed = false;
    return api::kOk;
}

// Frees a set by clearing the in-use bit: 0x85 becomes 0x05, 0xC0 becomes 0x40 and 0xC1 becomes
// 0x41. The other bytes stay, and the clusters are not released here.
void CCheckExFat::FreeSet(Dir* dir, uint32_t index) {
    exFatDirEntry* e = dir->At(index);
    // The count is worked out while the type is still intact; once the in-use bit is cleared, the
    // type would no longer match a set head.
    const uint32_t count = (e->EntryType == kExFatEntryFile || IsBenignPrimary(e->EntryType))
                               ? e->file.SecondaryCount
                               : 0;
    e->EntryType &= 0x7F;
    for (uint32_t i = 1; i <= count && index + i < dir->Entries(); ++i) {
        exFatDirEntry* s = dir->At(index + i);
        // Stops at the first entry that is not a used secondary, so a count that is too large does
        // not free the neighbouring set.
        if (!IsSecondary(s->EntryType))
            break;
        s->EntryType &= 0x7F;
    }
    dir->changed = true;
}

// Has to follow the last edit of a set, since the checksum covers all its entries. A freed set is
// left alone, and so is one whose count runs past the end of the directory.
void CCheckExFat::FixSetChecksum(Dir* dir, uint32_t index) {
    exFatDirEntry* e = dir->At(index);
    if ((e->EntryType & 0x80) == 0)
        return;
    const uint32_t count = e->file.SecondaryCount + 1u;
    if (index + count > dir->Entries())
        return;
    const uint16_t sum = ExFatSetChecksum(reinterpret_cast<uint8_t*>(e), count * 32);
    if (sum != e->file.SetChecksum) {
        e->file.SetChecksum = sum;
        dir->changed = true;
    }
}

// The name of the file set at `fileIndex` (empty when it has none).
std::string CCheckExFat::SetName(Dir* dir, uint32_t fileIndex, std::vector<uint16_t>* units) {
    // The name ends at the stream's NameLength or at the last usable name entry, whichever comes
    // first. With 15 units per entry, 20 units take 15 from the first and 5 from the second.
    // Callers that compare names use `units`; the returned text is for messages.
    units->clear();
    const exFatDirEntry* file = dir->At(fileIndex);
    const uint32_t secondaries = file->file.SecondaryCount;
    if (fileIndex + 1 >= dir->Entries() || dir->At(fileIndex + 1)->EntryType != kExFatEntryStream)
        return std::string();
    const uint32_t length = dir->At(fileIndex + 1)->stream.NameLength;
    for (uint32_t i = 2; i <= secondaries && units->size() < length; ++i) {
        if (fileIndex + i >= dir->Entries())
            break;
        const exFatDirEntry* n = dir->At(fileIndex + i);
        if (n->EntryType != kExFatEntryName)
            break;
        for (uint32_t k = 0; k < kExFatNameUnitsPerEntry && units->size() < length; ++k)
            units->push_back(n->name.FileName[k]);
    }
    return Utf8(units->data(), uint32_t(units->size()));
}

// Moves from set to set and compares names with Fold on both sides, so case does not matter.
// `start` has to be the head of a set or an entry outside one. Freed entries are passed one at a
// time, and an end entry stops the search.
bool CCheckExFat::FindDirEntry(Dir* dir, uint32_t start, uint32_t end, const uint16_t* name,
                               uint32_t length) {
    std::vector<uint16_t> units;
    for (uint32_t i = start; i < end && i < dir->Entries();) {
        const exFatDirEntry* e = dir->At(i);
        if (e->EntryType == kExFatEntryEnd)
            break;
        if (e->EntryType != kExFatEntryFile) {
            ++i;
            continue;
        }
        SetName(dir, i, &units);
        if (units.size() == length) {
            uint32_t k = 0;
            while (k < length && Fold(units[k]) == Fold(name[k]))
                ++k;
            if (k == length)
                return true;
        }
        i += 1u + e->file.SecondaryCount;
    }
    return false;
}

// Looks for `count` adjacent entries without the in-use bit. End entries have type 0 and count as
// free. With count 3 and entries 7, 8 and 9 free, the run is complete at i = 9 and the index is 7.
Result CCheckExFat::FindFreeEntries(Dir* dir, uint32_t count, uint32_t* index) {
    uint32_t run = 0;
    for (uint32_t i = 0; i < dir->Entries(); ++i) {
        if ((dir->At(i)->EntryType & 0x80) != 0) {
            run = 0;
            continue;
        }
        if (++run == count) {
            *index = i + 1 - count;
            return api::kOk;
        }
    }
    // Grow the directory by a cluster (only the root and directories this
    // checker made are grown, both FAT chains).
    std::vector<uint32_t> added;
    Result r = AllocChain(1, &added);
    if (r != api::kOk)
        return r;
    // AllocChain has already ended the new cluster in the FAT, so linking it behind the old last
    // cluster completes the chain.
    r = SetFat(dir->clusters.back(), added[0]);
    if (r != api::kOk)
        return r;
    dir->clusters.push_back(added[0]);
    const uint32_t old = dir->Entries();
    // The resize can move the data, so entry pointers obtained from At before this call are no
    // longer valid. Callers fetch them again by index.
    dir->data.resize(dir->data.size() + m_clusterSize, 0);
    dir->size += m_clusterSize;
    dir->changed = true;
    // Free entries at the old end are used together with the new ones. If a directory of 128
    // entries has its last two free, the index is 126 and the run crosses into the new cluster.
    uint32_t first = old;
    while (first > 0 && (dir->At(first - 1)->EntryType & 0x80) == 0)
        --first;
    *index = first;
    return api::kOk;
}

// ---- boot region ----------------------------------------------------------

Result CCheckExFat::VerifyAndFixBootRegion(bool* problem) {
    // Reads both copies of the boot region, judges each by itself, and repairs the worse from the
    // better. The values of the sound copy then go into the members that later steps compute with,
    // so this has to run before any cluster is accessed.
    const uint32_t ss = m_sectorSize;
    m_boot.assign(size_t(ss) * kExFatBootSectors * 2, 0);
    Result r = m_pDevice->ReadBytes(0, m_boot.data(), m_boot.size(), 0);
    if (r != api::kOk) {
        Msg("An error %x occurred while examining the boot region.", r);
        return r;
    }
    // A copy counts as sound when the checksum of its first 11 sectors fills all of the twelfth,
    // the second sector ends in 55 AA, and the boot fields pass. A volume that uses its second FAT
    // also has to have two.
    auto sound = [&](const uint8_t* region, uint32_t* sum) {
        *sum = ExFatCheckSumBoot(region, ss * 11);
        for (uint32_t i = 0; i < ss / 4; ++i) {
            uint32_t v;
            std::memcpy(&v, region + ss * 11 + i * 4, 4);
            if (v != *sum)
                return false;
        }
        if (region[ss * 2 - 2] != 0x55 || region[ss * 2 - 1] != 0xAA)
            return false;
        const auto* b = reinterpret_cast<const exFATBoot*>(region);
        if (std::memcmp(b->FileSystemName, "EXFAT   ", 8) != 0 || !exFatCheckBoot(b, nullptr))
            return false;
        return (b->VolumeFlags & kExFatActiveFat) == 0 || b->NumberOfFats == 2;
    };
    uint8_t* main = m_boot.data();
    uint8_t* backup = m_boot.data() + size_t(ss) * kExFatBootSectors;
    uint32_t mainSum = 0, backupSum = 0;
    const bool mainSound = sound(main, &mainSum);
    const bool backupSound = sound(backup, &backupSum);
    if (!mainSound && std::memcmp(main, "RRaAXFAT", 8) == 0 &&
        std::memcmp(main + 484, "rrAa", 4) == 0)
        Msg("ExFAT signature was probably broken by Android FAT32 fsck utilty...");
    const size_t regionBytes = size_t(ss) * kExFatBootSectors;
    // A sound primary wins. A backup that is sound by itself but has another checksum is still
    // overwritten, so both copies end up equal.
    if (mainSound) {
        if (!backupSound || backupSum != mainSum) {
            *problem = true;
            Msg("Updating backup boot from primary boot.");
            if (m_fix) {
                std::memcpy(backup, main, regionBytes);
                r = m_pDevice->WriteBytes(regionBytes, backup, regionBytes, 0);
            }
        }
    } else {
        *problem = true;
        // With neither copy sound there is nothing to repair from, so the check ends without
        // writing.
        if (!backupSound) {
            Msg("This is not an exFAT volume.");
            return api::kErrNotRecognised;
        }
        Msg("Updating primary boot from backup boot.");
        if (m_fix) {
            std::memcpy(main, backup, regionBytes);
            r = m_pDevice->WriteBytes(0, main, regionBytes, 0);
        } else {
            // Check-only: the walk goes on with the sound copy's values.
            main = backup;
        }
    }
    // Covers the repair writes of both branches above; in check-only mode `r` is still the result
    // of the read.
    if (r != api::kOk) {
        Msg("An error %x occurred while examining the boot region.", r);
        return r;
    }
    std::memcpy(&m_bs, main, sizeof(m_bs));
    if (m_bs.FileSystemRevisionMajor != 1) {
        *problem = true;
        Msg("Unsupported revision of exFAT %u.%02u.", m_bs.FileSystemRevisionMajor,
            m_bs.FileSystemRevisionMinor);
        return api::kErrNotRecognised;
    }
    if ((m_bs.VolumeFlags & kExFatActiveFat) != 0 && m_bs.NumberOfFats != 2) {
        *problem = true;
        Msg("nFats must be 2 instead of %u.", m_bs.NumberOfFats);
        return api::kErrNotRecognised;
    }
    // The volume's members come from the sound boot sector.
    SaveBootInMembers(&m_bs);
    SetupBlocks();
    // Clusters are numbered from 2, so the FAT needs two entries more than there are clusters:
    // 1000 clusters need 1002 * 4 = 4008 bytes. GetFat does no range check of its own and rests on
    // this one.
    const uint64_t fatBytes = uint64_t(m_bs.FatLength) << m_bs.BytesPerSectorShift;
    if (fatBytes > 0xFFFFFFFFu || fatBytes < (uint64_t(m_clusterCount) + 2) * 4) {
        *problem = true;
        Msg("The file allocation table (FAT) is corrupted.");
        return api::kErrNotRecognised;
    }
    // Both the stated volume length and the end of the cluster heap have to fit on the device.
    // Otherwise a cluster number that passes the range check could lie beyond its end.
    const uint64_t volumeBytes = m_bs.VolumeLength << m_bs.BytesPerSectorShift;
    const uint64_t heapEnd = (uint64_t(m_bs.ClusterHeapOffset) << m_bs.BytesPerSectorShift) +
                             (uint64_t(m_clusterCount) << m_clusterShift);
    if (volumeBytes > m_pDevice->GetNumberOfBytes() || heapEnd > m_pDevice->GetNumberOfBytes()) {
        *problem = true;
        Msg("The size of exFAT (0x%s) is greater than volume (0x%s).", Hex(volumeBytes).c_str(),
            Hex(m_pDevice->GetNumberOfBytes()).c_str());
        return api::kErrNotRecognised;
    }
    // The second FAT is used only when there are two and the flag selects it. All later FAT reads
    // and writes go to the one chosen here.
    const bool second = m_bs.NumberOfFats == 2 && (m_bs.VolumeFlags & kExFatActiveFat) != 0;
    m_activeFatStart = second ? m_fat2Start : m_fatStart;
    return api::kOk;
}

// ---- root system entries --------------------------------------------------

Result CCheckExFat::ProcessRootDir(Dir* root, bool secondPass, bool* problem) {
    // Runs before and after the root's entries are verified. The state is reset each time, so the
    // second pass reflects just the entries that survived; one freed in between leads to a
    // rebuild. The second pass prints fewer messages and adds up the system bytes.
    m_upcaseLoaded = false;
    m_bitmapLoaded = false;
    m_bitmapsFound = 0;
    const uint32_t active =
        (m_bs.NumberOfFats == 2 && (m_bs.VolumeFlags & kExFatActiveFat) != 0) ? 1 : 0;
    for (uint32_t i = 0; i < root->Entries(); ++i) {
        exFatDirEntry* e = root->At(i);
        if (e->EntryType == kExFatEntryEnd)
            break;
        bool fault = false;
        const uint32_t off = i * 32;
        if (e->EntryType == kExFatEntryBitmap) {
            // Bit 0 tells which FAT a bitmap belongs to, so its value has to be below the number
            // of FATs.
            const uint32_t index = e->bitmap.BitmapFlags & 1;
            if (index >= m_bs.NumberOfFats) {
                Msg("Found upsupported bitmap %u at 0x%x.", index, off);
                fault = true;
            } else if (index == active && m_bitmapLoaded) {
                Msg("Found bitmap entry at 0x%x. Only one active bitmap entry is allowed to be in "
                    "root. First bitmap at 0x%x.",
                    off, m_bitmapOffset);
                fault = true;
            } else if (index == active) {
                const uint64_t need = (e->bitmap.DataLength + m_clusterSize - 1) >> m_clusterShift;
                // The bitmap needs at least one bit per cluster, and it cannot take more clusters
                // than the volume has, which also keeps the 32-bit count passed to LoadChain in
                // range.
                bool ok = m_clusterCount != 0xFFFFFFFF &&
                          e->bitmap.FirstCluster <= uint64_t(m_clusterCount) + 1 &&
                          e->bitmap.DataLength * 8 >= m_clusterCount && need <= m_clusterCount;
                if (ok)
                    ok = LoadChain(e->bitmap.FirstCluster, uint32_t(need), &m_bitmapClusters) ==
                         api::kOk;
                if (!ok) {
                    Msg("Failed to load position of bitmap %u.", active);
                    fault = true;
                } else {
                    m_bitmapLoaded = true;
                    m_bitmapFirst = e->bitmap.FirstCluster;
                    m_bitmapLength = e->bitmap.DataLength;
                    m_bitmapOffset = off;
                    ++m_bitmapsFound;
                }
            } else {
                // The bitmap of the inactive FAT is counted but not loaded, since the comparison
                // uses the active one.
                ++m_bitmapsFound;
            }
        } else if (e->EntryType == kExFatEntryLabel && !secondPass &&
                   e->label.CharacterCount >= 1 && e->label.CharacterCount <= kExFatMaxLabelRead) {
            Msg("Volume label is \"%s\".",
                Utf8(e->label.VolumeLabel, e->label.CharacterCount).c_str());
        } else if (e->EntryType == kExFatEntryUpCase) {
            // The first upcase entry that loads is kept; another one after it is a fault. An entry
            // that failed to load does not block a later one.
            if (m_upcaseLoaded) {
                Msg("Found upcase entry at 0x%x. Only one upcase entry allowed to be in root. "
                    "First upcase at 0x%x.",
                    off, m_upcaseOffset);
                fault = true;
            } else {
                // The table as stored: its checksum, then its runs decoded.
                bool ok = e->upcase.DataLength >= 2 && e->upcase.DataLength <= 0x20000 &&
                          IsValidCluster(e->upcase.FirstCluster);
                std::vector<uint32_t> clusters;
                std::vector<uint8_t> bytes;
                if (ok) {
                    const uint32_t need =
                        uint32_t((e->upcase.DataLength + m_clusterSize - 1) >> m_clusterShift);
                    ok = LoadChain(e->upcase.FirstCluster, need, &clusters) == api::kOk;
                }
                if (ok) {
                    bytes.assign(clusters.size() * size_t(m_clusterSize), 0);
                    for (size_t k = 0; ok && k < clusters.size(); ++k)
                        ok =
                            m_pDevice->ReadBytes(HeapOffset(clusters[k]), &bytes[k * m_clusterSize],
                                                 m_clusterSize, 0) == api::kOk;
                }
                // Taken over the stated length and not over whole clusters, so what follows the
                // table in its last cluster does not matter.
                if (ok)
                    ok = ExFatCheckSum32(bytes.data(), size_t(e->upcase.DataLength)) ==
                         e->upcase.TableChecksum;
                if (ok) {
                    // Starts as the identity, so a character that decoding leaves untouched folds
                    // to itself.
                    std::vector<uint16_t> table(65536);
                    for (uint32_t k = 0; k < 65536; ++k)
                        table[k] = uint16_t(k);
                    bool pending = false;
                    uint32_t position = 0;
                    ok = UnPackUpCase(reinterpret_cast<const uint16_t*>(bytes.data()),
                                      uint32_t(e->upcase.DataLength & ~uint64_t{1}), &pending,
                                      table.data(), &position, nullptr);
                    // Swapped in only after a complete decode, so a damaged table does not replace
                    // the one in use.
                    if (ok)
                        m_upcaseTable.swap(table);
                }
                if (!ok) {
                    Msg("Can't load or parse UpCase file. Upcase entry at off 0x%x.", off);
                    fault = true;
                } else {
                    m_upcaseLoaded = true;
                    m_upcaseOffset = off;
                    m_upcaseLength = e->upcase.DataLength;
                }
            }
        }
        if (fault) {
            *problem = true;
            // Clearing the in-use bit takes the entry out of the second pass as well. In
            // check-only mode the entry stays and the fault is just reported.
            if (m_fix) {
                e->EntryType &= 0x7F;
                root->changed = true;
            }
        }
    }
    if (secondPass) {
        if (m_bitmapLoaded)
            m_info.SystemBytes += m_bitmapLength;
        if (m_upcaseLoaded)
            m_info.SystemBytes += m_upcaseLength;
    }
    // Names cannot be hashed or compared without a table, so the built-in one is decoded for the
    // rest of the check. m_upcaseRebuild makes DoCheck write it to the volume as one of its last
    // steps.
    if (!m_upcaseLoaded) {
        *problem = true;
        if (!secondPass)
            Msg("The upcase file content is incorrect.");
        std::vector<uint16_t> table(65536);
        for (uint32_t k = 0; k < 65536; ++k)
            table[k] = uint16_t(k);
        bool pending = false;
        uint32_t position = 0;
        UnPackUpCase(reinterpret_cast<const uint16_t*>(s_ExFatUpCaseCompressed),
                     uint32_t(kExFatUpCaseCompressedSize), &pending, table.data(), &position,
                     nullptr);
        m_upcaseTable.swap(table);
        m_upcaseRebuild = true;
    }
    // Each FAT has a bitmap of its own, so a volume with two FATs needs two bitmap entries in its
    // root.
    if (m_bitmapsFound != m_bs.NumberOfFats) {
        *problem = true;
        if (!secondPass)
            Msg("Corruption was found while examining the volume bitmap. %u bitmap entries found "
                "instead of %u.",
                m_bitmapsFound, m_bs.NumberOfFats);
    }
    return api::kOk;
}

// ---- chains and allocations -----------------------------------------------

Result CCheckExFat::ScrubChain(uint32_t first, bool stopAtCross, bool isDir,
                               const std::string& path, uint32_t offset, const std::string& name,
                               uint32_t* count, bool* cut, bool* cross, uint32_t limit) {
    *count = 0;
    *cut = false;
    *cross = false;
    // Follows a FAT chain and marks its clusters one by one, so a cluster that is already marked
    // belongs to something found earlier. `count` receives the clusters kept, `cut` tells that the
    // FAT was shortened, and `cross` that the chain ran into another one. If the first cluster is
    // already taken and `stopAtCross` is set, `count` stays 0.
    if (IsMarked(first)) {
        Msg("\"%s\" at off %x (%s): Cross link detected at cluster 0[0x%x].", path.c_str(), offset,
            name.c_str(), first);
        *cross = true;
        if (stopAtCross)
            return api::kOk;
    }
    // The clusters of this chain alone. The map cannot tell them from other owners, and this set
    // is what separates a loop from a cross link.
    std::unordered_set<uint32_t> chain;
    uint32_t current = first;
    Mark(current);
    chain.insert(current);
    uint32_t vcn = 0;
    for (;;) {
        ++*count;
        const std::string kept = Hex(uint64_t(*count) << m_clusterShift);
        // A directory that has reached the size limit may end exactly there; if the chain goes on,
        // it is cut at the current cluster.
        if (isDir && stopAtCross && (uint64_t(*count) << m_clusterShift) >= kExFatMaxDirSize) {
            uint32_t next = 0;
            Result r = GetFat(current, &next);
            if (r != api::kOk)
                return r;
            if (next != kExFatFatEnd) {
                Msg("\"%s\" at off %x (%s): Truncate directory size 0x%s at 256 MB.", path.c_str(),
                    offset, name.c_str(), kept.c_str());
                *cut = true;
                return SetFat(current, kExFatFatEnd);
            }
            return api::kOk;
        }
        uint32_t next = 0;
        Result r = GetFat(current, &next);
        if (r != api::kOk)
            return r;
        if (next == kExFatFatEnd)
            return api::kOk;
        ++vcn;
        if (!IsValidCluster(next)) {
            Msg("\"%s\" at off %x (%s): Cluster %x points to %x. Truncate at 0x%s.", path.c_str(),
                offset, name.c_str(), current, next, kept.c_str());
            *cut = true;
            return SetFat(current, kExFatFatEnd);
        }
        if (next == current) {
            Msg("\"%s\" at off %x (%s): Cluster %x points to itself. Truncate at 0x%s.",
                path.c_str(), offset, name.c_str(), current, kept.c_str());
            *cut = true;
            return SetFat(current, kExFatFatEnd);
        }
        // Has to come before the IsMarked test: the clusters of this chain are marked as well, so
        // a loop would otherwise be reported as a cross link.
        if (chain.count(next) != 0) {
            Msg("\"%s\" at off %x (%s): Cluster %x points to previous. Truncate at 0x%s.",
                path.c_str(), offset, name.c_str(), current, kept.c_str());
            *cut = true;
            return SetFat(current, kExFatFatEnd);
        }
        // The chain already has the clusters its data needs. Those behind the cut stay unmarked,
        // so the bitmap phase finds them as lost unless something else owns them.
        if (*count >= limit) {
            Msg("\"%s\" at off %x (%s): Chain is longer than the data. Truncate at 0x%s.",
                path.c_str(), offset, name.c_str(), kept.c_str());
            *cut = true;
            return SetFat(current, kExFatFatEnd);
        }
        if (IsMarked(next)) {
            Msg("\"%s\" at off %x (%s): Cross link detected at cluster 0x%x[0x%x].", path.c_str(),
                offset, name.c_str(), vcn, next);
            *cross = true;
            // The chain ends at the current cluster; the caller cuts it there.
            return api::kOk;
        }
        Mark(next);
        chain.insert(next);
        current = next;
    }
}

// Shortens an allocation to the clusters in front of a cross link. With 4096-byte clusters and two
// kept, a length of 10000 becomes 8192. `lastKept` matters for FAT chains alone; a contiguous run
// has no links to end.
void CCheckExFat::TruncateCrossLink(Alloc* alloc, uint32_t kept, uint32_t lastKept) {
    if (kept == 0) {
        alloc->first = 0;
        alloc->length = 0;
        alloc->flags &= uint8_t(~kExFatNoFatChain);
    } else {
        if ((alloc->flags & kExFatNoFatChain) == 0)
            SetFat(lastKept, kExFatFatEnd);
        alloc->length = std::min<uint64_t>(alloc->length, uint64_t(kept) << m_clusterShift);
    }
    // The valid length may never be larger than the data length.
    alloc->valid = std::min(alloc->valid, alloc->length);
}

// Makes the allocation consistent and marks the clusters it keeps. The corrections go into `a`;
// with `changed` set the caller has to copy them back into the entry and renew the set checksum.
// Running it twice over the same entry would report a cross link with itself.
Result CCheckExFat::VerifyAndFixAllocation(Dir* dir, uint32_t index, const std::string& name,
                                           Alloc* a, bool isDir, bool* changed) {
    const char* path = dir->path.c_str();
    const uint32_t off = index * 32;
    const char* n = name.c_str();
    // Without this bit the cluster and size fields carry no allocation, so they are emptied. The
    // test for a zero first cluster below then ends the work.
    if ((a->flags & kExFatAllocationPossible) == 0) {
        Msg("\"%s\" at off %x (%s): Stream does not have allocation bit.", path, off, n);
        a->flags |= kExFatAllocationPossible;
        a->first = 0;
        a->length = 0;
        a->valid = 0;
        *changed = true;
    }
    // No first cluster means an empty stream: neither the contiguous flag nor a length may remain.
    if (a->first == 0) {
        if ((a->flags & kExFatNoFatChain) != 0) {
            Msg("\"%s\" at off %x (%s): Stream marked as continues with StartLcn=0.", path, off, n);
            a->flags &= uint8_t(~kExFatNoFatChain);
            *changed = true;
        }
        if (a->length != 0) {
            Msg("\"%s\" at off %x (%s): Truncate stream size 0x%s at 0x%s.", path, off, n,
                Hex(a->length).c_str(), "0");
            a->length = 0;
            a->valid = 0;
            *changed = true;
        }
        return api::kOk;
    }
    if (!IsValidCluster(a->first)) {
        Msg("\"%s\" at off %x (%s): Cluster %x points out of volume. Truncate at 0.", path, off, n,
            a->first);
        a->first = 0;
        a->length = 0;
        a->valid = 0;
        a->flags &= uint8_t(~kExFatNoFatChain);
        *changed = true;
        return api::kOk;
    }
    uint32_t found = 0;
    if ((a->flags & kExFatNoFatChain) != 0) {
        if (a->length == 0) {
            Msg("\"%s\" at off %x (%s): Stream marked as continues but has zero size. Truncate at "
                "0.",
                path, off, n);
            a->first = 0;
            a->valid = 0;
            a->flags &= uint8_t(~kExFatNoFatChain);
            *changed = true;
            return api::kOk;
        }
        if (isDir && a->length > kExFatMaxDirSize) {
            Msg("\"%s\" at off %x (%s): Truncate large directory at 256MB.", path, off, n);
            a->length = kExFatMaxDirSize;
            a->valid = std::min(a->valid, a->length);
            *changed = true;
        }
        // Rounded up to whole clusters: 10000 bytes in 4096-byte clusters need 3.
        const uint64_t need = (a->length + m_clusterSize - 1) >> m_clusterShift;
        const uint64_t end = uint64_t(a->first) + need;
        // Counts in 64 bits, so a run that reaches past the largest 32-bit cluster number does not
        // wrap back to low ones. The second half of the test catches what the cast would hide.
        for (uint64_t c = a->first; c < end; ++c) {
            if (!IsValidCluster(uint32_t(c)) || c > 0xFFFFFFFFu) {
                Msg("\"%s\" at off %x (%s): Cluster %x in range [%x %x) is out of volume.", path,
                    off, n, uint32_t(c), a->first, uint32_t(end));
                // What was found so far is kept; the length test at the end shortens the stream to
                // it.
                break;
            }
            if (IsMarked(uint32_t(c))) {
                Msg("\"%s\" at off %x (%s): Cross link detected at cluster 0x%x[0x%x].", path, off,
                    n, uint32_t(c - a->first), uint32_t(c));
                // The length decides whether the entry changed. With nothing kept the first
                // cluster is reset too, which counts as a change in any case.
                const uint64_t before = a->length;
                TruncateCrossLink(a, found, 0);
                if (a->length != before || found == 0)
                    *changed = true;
                break;
            }
            Mark(uint32_t(c));
            ++found;
        }
    } else {
        const uint64_t need = (a->length + m_clusterSize - 1) >> m_clusterShift;
        if (need == 0) {
            // Clusters but no data: nothing keeps them.
            Msg("\"%s\" at off %x (%s): Stream has clusters but zero size. Truncate at 0.", path,
                off, n);
            a->first = 0;
            a->valid = 0;
            *changed = true;
            return api::kOk;
        }
        // The number of clusters the data needs is the limit, so a longer chain is cut to fit and
        // a shorter one shows up in `found`.
        bool cut = false, cross = false;
        const Result r = ScrubChain(a->first, true, isDir, dir->path, off, name, &found, &cut,
                                    &cross, uint32_t(std::min<uint64_t>(need, 0xFFFFFFFF)));
        if (r != api::kOk)
            return r;
        if (cut)
            *changed = true;
        if (cross) {
            // The chain is sound up to the last cluster kept.
            uint32_t last = a->first;
            // Follows found - 1 links to reach the last cluster that was kept. With nothing kept
            // the loop does not run, and TruncateCrossLink ignores `last`.
            for (uint32_t i = 1; i < found; ++i) {
                const Result g = GetFat(last, &last);
                if (g != api::kOk)
                    return g;
            }
            TruncateCrossLink(a, found, last);
            *changed = true;
        }
    }
    // Fewer clusters than the length claims: with two 4096-byte clusters found, a length of 20000
    // becomes 8192. A cross link has already adjusted the length, so it is not reported again
    // here.
    if ((uint64_t(found) << m_clusterShift) < a->length) {
        Msg("\"%s\" at off %x (%s): Truncate stream size 0x%s at 0x%s.", path, off, n,
            Hex(a->length).c_str(), Hex(uint64_t(found) << m_clusterShift).c_str());
        a->length = uint64_t(found) << m_clusterShift;
        a->valid = std::min(a->valid, a->length);
        if (found == 0) {
            a->first = 0;
            a->flags &= uint8_t(~kExFatNoFatChain);
        }
        *changed = true;
    }
    m_running += found;
    return api::kOk;
}

// ---- entry sets -----------------------------------------------------------

// The allocation of a benign primary or of a secondary other than stream and
// name: flags at byte 4 (primary) or 1 (secondary), FirstCluster at 20,
// DataLength at 24, as the stream has them. Without AllocationPossible the
// entry has no clusters.
Result CCheckExFat::VerifyGenericAllocation(Dir* dir, uint32_t index, bool* changed) {
    uint8_t* raw = &dir->data[index * 32u];
    // The two kinds of entry keep the same flags at different places, so the offset is needed
    // again when the corrected flags are stored.
    const size_t flagsAt = IsSecondary(raw[0]) ? 1 : 4;
    Alloc a;
    a.flags = raw[flagsAt];
    std::memcpy(&a.first, raw + 20, 4);
    std::memcpy(&a.length, raw + 24, 8);
    // These entries have no valid length of their own. Making it equal to the length keeps the
    // shared code from finding a difference.
    a.valid = a.length;
    if ((a.flags & kExFatAllocationPossible) == 0 || a.first == 0)
        return api::kOk;
    // A contiguous run of a benign primary that meets owned clusters is
    // left whole for the second pass, which copies it.
    if (!IsSecondary(raw[0]) && (a.flags & kExFatNoFatChain) != 0 && IsValidCluster(a.first) &&
        a.length != 0) {
        const uint64_t need = (a.length + m_clusterSize - 1) >> m_clusterShift;
        const uint64_t end = uint64_t(a.first) + need;
        uint64_t shared = end;
        for (uint64_t c = a.first; c < end && IsValidCluster(uint32_t(c)); ++c) {
            if (IsMarked(uint32_t(c))) {
                shared = c;
                break;
            }
        }
        // `end` is one past the last cluster and the highest valid number is m_clusterCount + 1,
        // so a run that lies inside the volume has `end` at most m_clusterCount + 2. Runs that
        // leave it take the ordinary path below and are cut there.
        if (shared != end && end <= uint64_t(m_clusterCount) + 2) {
            Msg("\"%s\" at off %x (%s): Cluster %x in range [%x %x) is cross linked.",
                dir->path.c_str(), index * 32, "", uint32_t(shared), a.first, uint32_t(end));
            // Marks the part in front of the first shared cluster, which this entry does own. The
            // length of that part is stored, so the second pass can release it after copying or
            // cut the data back to it.
            for (uint64_t c = a.first; c < shared; ++c)
                Mark(uint32_t(c));
            // The directory's cluster list is saved along with the entry index, because the
            // directory object is gone when the second pass runs and has to be read again.
            m_deferred.push_back(
                {dir->firstCluster, dir->clusters, index, uint32_t(shared - a.first)});
            m_crossLinksLeft = true;
            *changed = true;
            return api::kOk;
        }
    }
    bool fixed = false;
    const Result r = VerifyAndFixAllocation(dir, index, "", &a, false, &fixed);
    if (r != api::kOk || !fixed)
        return r;
    // Stores the corrected fields but not the checksum; VerifyAndFixDirEntry renews that once all
    // secondaries are done.
    raw[flagsAt] = a.flags;
    std::memcpy(raw + 20, &a.first, 4);
    std::memcpy(raw + 24, &a.length, 8);
    dir->changed = true;
    *changed = true;
    return api::kOk;
}

// Checks the name, the hash and the clusters of a file set whose structure VerifyAndFixDirEntry
// has already accepted. With `freed` set nothing has been removed yet; the caller then frees the
// whole set.
Result CCheckExFat::VerifyAndFixStreamDirent(Dir* dir, uint32_t fileIndex, uint32_t streamIndex,
                                             bool* freed, bool* problem) {
    exFatDirEntry* file = dir->At(fileIndex);
    exFatDirEntry* stream = dir->At(streamIndex);
    const char* path = dir->path.c_str();
    const uint32_t off = fileIndex * 32;
    const uint32_t secondaries = file->file.SecondaryCount;
    bool setProblem = false;
    const uint32_t length = stream->stream.NameLength;
    if (length == 0) {
        Msg("\"%s\" at off %x: Stream has empty name.", path, off);
        *freed = true;
        *problem = true;
        return api::kOk;
    }
    // The name, from the name entries after the stream.
    std::vector<uint16_t> name;
    // Rounded up: with 15 units per entry, a name of 20 units needs two entries.
    const uint32_t nameEntries = (length + kExFatNameUnitsPerEntry - 1) / kExFatNameUnitsPerEntry;
    for (uint32_t k = 0; k < nameEntries; ++k) {
        const uint32_t at = streamIndex + 1 + k;
        // Name entry k is secondary number k + 2, since the stream is number 1. A set with two
        // secondaries therefore holds one name entry.
        if (k + 2 > secondaries || at >= dir->Entries() ||
            dir->At(at)->EntryType != kExFatEntryName) {
            Msg("\"%s\" at off %x: Failed to get stream name.", path, off);
            *freed = true;
            *problem = true;
            return api::kOk;
        }
        exFatDirEntry* n = dir->At(at);
        for (uint32_t u = 0; u < kExFatNameUnitsPerEntry && name.size() < length; ++u)
            name.push_back(n->name.FileName[u]);
    }
    std::string utf8 = Utf8(name.data(), length);
    for (uint32_t k = 0; k < nameEntries; ++k) {
        exFatDirEntry* n = dir->At(streamIndex + 1 + k);
        // The two low bits describe an allocation, and a name entry has none.
        if ((n->name.GeneralSecondaryFlags & 3) != 0) {
            Msg("\"%s\" at off %x (%s): One of the name entry has incorrect flags.", path, off,
                utf8.c_str());
            // Cleared rather than freed: a hole in the set would break it.
            n->name.GeneralSecondaryFlags &= uint8_t(~3);
            setProblem = true;
        }
    }
    // Duplicates, by folded compare within the hash bucket.
    uint16_t hash = ExFatNameHash(name.data(), length, m_upcaseTable.data());
    std::vector<uint32_t>* bucket = nullptr;
    // The set joins the index before it is compared, so its own entry sits last in the bucket and
    // the loop below stops short of it.
    if (!m_hash.QueryAndAdd(hash, fileIndex, &bucket))
        return api::kErrNoMemory;
    bool duplicate = false;
    std::vector<uint16_t> other;
    for (size_t b = 0; b + 1 < bucket->size() && !duplicate; ++b) {
        const uint32_t earlier = (*bucket)[b];
        SetName(dir, earlier, &other);
        if (other.size() != length)
            continue;
        // Equal buckets do not mean equal names, so the folded units decide. The set that comes
        // first in the directory keeps its name and the later one is renamed.
        uint32_t k = 0;
        while (k < length && Fold(other[k]) == Fold(name[k]))
            ++k;
        duplicate = k == length;
    }
    bool renamed = false;
    if (duplicate) {
        // Taken out under the old hash; after the renaming it is added again under the new one.
        m_hash.Remove(hash, fileIndex);
        const uint32_t room =
            std::min<uint32_t>(nameEntries * kExFatNameUnitsPerEntry, kExFatMaxName);
        for (uint32_t number = 1; number <= 99999 && !renamed; ++number) {
            uint16_t digits[8];
            const uint32_t nd = ItoW(number, digits, 5);
            // The number has to fit into the name entries the set already has. With one entry of
            // 15 units, a 15-unit name keeps 14 and gets "1"; a 20-unit name has room for 30 and
            // simply grows to 21.
            const uint32_t keep = std::min<uint32_t>(length, room - nd);
            std::vector<uint16_t> candidate(name.begin(), name.begin() + keep);
            candidate.insert(candidate.end(), digits, digits + nd);
            // Searches the whole directory and not just the index, because sets further on have
            // not been added yet and could already use the new name.
            if (FindDirEntry(dir, 0, dir->Entries(), candidate.data(), uint32_t(candidate.size())))
                continue;
            const std::string newName = Utf8(candidate.data(), uint32_t(candidate.size()));
            Msg("\"%s\" at off %x (%s): Duplicate name. Renamed to \"%s\".", path, off,
                utf8.c_str(), newName.c_str());
            for (uint32_t k = 0; k < nameEntries; ++k) {
                exFatDirEntry* n = dir->At(streamIndex + 1 + k);
                for (uint32_t u = 0; u < kExFatNameUnitsPerEntry; ++u) {
                    const uint32_t at = k * kExFatNameUnitsPerEntry + u;
                    n->name.FileName[u] = at < candidate.size() ? candidate[at] : 0;
                }
            }
            // Name entries past the new length stay in the set as its tail
            // units; the set keeps its entry count.
            stream->stream.NameLength = uint8_t(candidate.size());
            name = candidate;
            utf8 = newName;
            hash = ExFatNameHash(name.data(), uint32_t(name.size()), m_upcaseTable.data());
            stream->stream.NameHash = hash;
            if (!m_hash.QueryAndAdd(hash, fileIndex, &bucket))
                return api::kErrNoMemory;
            renamed = true;
        }
        // No number gave an unused name, so the set is dropped instead of leaving two files with
        // one name.
        if (!renamed) {
            *freed = true;
            *problem = true;
            return api::kOk;
        }
        setProblem = true;
    }
    // A renamed set has just received its new hash, so the comparison concerns names that were
    // kept.
    if (!renamed && stream->stream.NameHash != hash) {
        Msg("\"%s\" at off %x (%s): Name hash %04x is not valid.", path, off, utf8.c_str(),
            stream->stream.NameHash);
        stream->stream.NameHash = hash;
        setProblem = true;
    }
    Alloc a;
    a.flags = stream->stream.GeneralSecondaryFlags;
    a.first = stream->stream.FirstCluster;
    a.length = stream->stream.DataLength;
    a.valid = stream->stream.ValidDataLength;
    const bool isDir = (file->file.FileAttributes & kExFatAttrDirectory) != 0;
    bool changed = false;
    const Result r = VerifyAndFixAllocation(dir, fileIndex, utf8, &a, isDir, &changed);
    if (r != api::kOk)
        return r;
    // Catches a valid length that was too large from the start; cutting the allocation keeps the
    // two in step by itself.
    if (a.valid > a.length) {
        Msg("\"%s\" at off %x (%s): Cleaning up minor inconsistencies on the drive.", path, off,
            utf8.c_str());
        a.valid = a.length;
        changed = true;
    }
    if (changed) {
        stream->stream.GeneralSecondaryFlags = a.flags;
        stream->stream.FirstCluster = a.first;
        stream->stream.DataLength = a.length;
        stream->stream.ValidDataLength = a.valid;
        setProblem = true;
    }
    if (setProblem) {
        *problem = true;
        dir->changed = true;
        // After the last edit, since the checksum covers the name, the hash and the allocation
        // fields together.
        FixSetChecksum(dir, fileIndex);
    }
    return api::kOk;
}

// Checks one entry, or a whole set when it heads one, and frees what cannot be repaired. `step`
// tells the walk how far to move on: it stays 1 until the set checksum has been verified and then
// covers the whole set, even if the set is freed later.
Result CCheckExFat::VerifyAndFixDirEntry(Dir* dir, uint32_t index, uint32_t* step, bool* problem) {
    *step = 1;
    exFatDirEntry* e = dir->At(index);
    const uint8_t type = e->EntryType;
    const char* path = dir->path.c_str();
    const uint32_t off = index * 32;
    const bool inRoot = dir == m_rootDir.get();
    if ((type & 0x80) == 0)
        return api::kOk;
    // Freeing is a repair and not a failure, so the result stays kOk and the walk goes on. The
    // entry changes in memory; WriteDirectory decides whether that reaches the disk.
    auto freeIt = [&]() {
        FreeSet(dir, index);
        *problem = true;
        return api::kOk;
    };
    // TexFAT pads the start of a directory with this entry.
    static const uint8_t kPadding[32] = {0xA1};
    // Accepted only on volumes with two FATs, and only in the first cluster of the directory. The
    // same entry further on is freed.
    if (m_bs.NumberOfFats == 2 && std::memcmp(e, kPadding, sizeof(kPadding)) == 0) {
        if (off < m_clusterSize)
            return api::kOk;
        Msg("\"%s\" at off %x: Entry type %x.", path, off, type);
        return freeIt();
    }
    // The secondaries of a sound set are skipped through `step`, so one that arrives here belongs
    // to no set.
    if (IsSecondary(type)) {
        Msg("\"%s\" at off %x: used entry type %x.", path, off, type);
        return freeIt();
    }
    const bool hasSet = type == kExFatEntryFile || IsBenignPrimary(type);
    uint32_t secondaries = 0;
    if (hasSet) {
        secondaries = e->file.SecondaryCount;
        // The bounds test has to come first, because the checksum reads as many entries as the
        // count claims.
        if (index + secondaries >= dir->Entries() ||
            ExFatSetChecksum(reinterpret_cast<uint8_t*>(e), (secondaries + 1) * 32) !=
                e->file.SetChecksum) {
            Msg("\"%s\" at off %x: Entry type %x. Checksum failed.", path, off, type);
            return freeIt();
        }
        *step = secondaries + 1;
    }
    switch (type) {
        case kExFatEntryBitmap:
        case kExFatEntryUpCase: {
            const char* what = type == kExFatEntryBitmap ? "$Bitmap" : "$UpCase";
            if (!inRoot) {
                Msg("\"%s\" at off %x: %s entry not in root.", path, off, what);
                return freeIt();
            }
            const uint32_t first =
                type == kExFatEntryBitmap ? e->bitmap.FirstCluster : e->upcase.FirstCluster;
            const uint64_t length =
                type == kExFatEntryBitmap ? e->bitmap.DataLength : e->upcase.DataLength;
            if (type == kExFatEntryBitmap && (e->bitmap.BitmapFlags & 1) >= m_bs.NumberOfFats)
                return api::kOk;  // reported by the root pass
            if (!IsValidCluster(first)) {
                Msg("\"%s\" at off %x: %s entry. StartLcn 0x%x is not valid.", path, off, what,
                    first);
                return freeIt();
            }
            const uint64_t needed = (length + m_clusterSize - 1) >> m_clusterShift;
            uint32_t count = 0;
            bool cut = false, cross = false;
            // The limit is at least 1, so a stated length of 0 still lets the first cluster be
            // looked at.
            const Result r =
                ScrubChain(first, true, false, dir->path, off, what, &count, &cut, &cross,
                           uint32_t(std::clamp<uint64_t>(needed, 1, 0xFFFFFFFF)));
            if (r != api::kOk)
                return r;
            // The data cannot be shared, so the clusters marked by this chain are released and the
            // entry is freed. `count` keeps the other owner's clusters out of it. The second root
            // pass then misses the entry, and a later phase builds a new one.
            if (cross) {
                Msg("\"%s\" at off %x: %s entry. Requires rebuild.", path, off, what);
                FreeChain(first, count);
                return freeIt();
            }
            if (count < needed) {
                // Too short to hold the data: the entry goes, and so do its
                // clusters.
                FreeChain(first, count);
                return freeIt();
            }
            // The chain was longer than the data and now ends where it should. The entry itself is
            // still correct, so just the problem is noted.
            if (cut)
                *problem = true;
            return api::kOk;
        }
        case kExFatEntryLabel: {
            if (!inRoot) {
                Msg("\"%s\" at off %x: Label entry not in root.", path, off);
                return freeIt();
            }
            if (e->label.CharacterCount > kExFatMaxLabelRead) {
                Msg("\"%s\" at off %x: Label length is too big (%u).", path, off,
                    e->label.CharacterCount);
                return freeIt();
            }
            for (uint32_t k = 0; k < e->label.CharacterCount; ++k) {
                const uint16_t c = e->label.VolumeLabel[k];
                // The limit of 0x80 keeps the cast to char from turning a wide character into one
                // of the listed ones. A zero cannot match the terminator inside strchr, as
                // everything below 0x20 has been caught before.
                if (c < 0x20 ||
                    (c < 0x80 && std::strchr("\"|*+,./:;<=>?[\\]", char(c)) != nullptr)) {
                    Msg("Label contains not valid character 0x%x at pos %u.", c, k);
                    return freeIt();
                }
            }
            return api::kOk;
        }
        case 0x84:
            if (!inRoot) {
                Msg("\"%s\" at off %x: Key entry is not in root.", path, off);
                return freeIt();
            }
            // Read from the entry itself: this type is not treated as a set head, so `secondaries`
            // is 0 here whatever the entry says.
            if (e->file.SecondaryCount != 0) {
                Msg("\"%s\" at off %x: Key entry subentries %u.", path, off,
                    e->file.SecondaryCount);
                return freeIt();
            }
            return api::kOk;
        case 0xA0:
            if (!inRoot) {
                Msg("\"%s\" at off %x: Guid entry is not in root.", path, off);
                return freeIt();
            }
            if (secondaries != 0) {
                Msg("\"%s\" at off %x: Guid entry subentries %u.", path, off, secondaries);
                return freeIt();
            }
            return api::kOk;
        case kExFatEntryFile:
            break;
        default:
            if (IsBenignPrimary(type))
                break;
            Msg("\"%s\" at off %x: Entry type %x.", path, off, type);
            return freeIt();
    }
    if (type == kExFatEntryFile) {
        // A stamp that names no moment is replaced by the check's time: left
        // as it is, every later check would find it again.
        bool stampFixed = false;
        uint8_t nowMs = 0;
        const uint32_t now =
            m_pTime != nullptr ? VOZD2FatTs(uint64_t(m_pTime->Time()), 0, &nowMs) : 0;
        if (!IsValidTimeStamp(e->file.CreateTimestamp, e->file.Create10msIncrement)) {
            Msg("\"%s\" at off %x: Create time %x + %x is not valid.", path, off,
                e->file.CreateTimestamp, e->file.Create10msIncrement);
            e->file.CreateTimestamp = now;
            e->file.Create10msIncrement = nowMs;
            stampFixed = true;
        }
        if (!IsValidTimeStamp(e->file.LastModifiedTimestamp, e->file.LastModified10msIncrement)) {
            Msg("\"%s\" at off %x: Modification time %x + %x is not valid.", path, off,
                e->file.LastModifiedTimestamp, e->file.LastModified10msIncrement);
            e->file.LastModifiedTimestamp = now;
            e->file.LastModified10msIncrement = nowMs;
            stampFixed = true;
        }
        if (!IsValidTimeStamp(e->file.LastAccessedTimestamp, 0)) {
            Msg("\"%s\" at off %x: Last access time %x is not valid.", path, off,
                e->file.LastAccessedTimestamp);
            e->file.LastAccessedTimestamp = now;
            stampFixed = true;
        }
        if (stampFixed) {
            *problem = true;
            dir->changed = true;
            // The set checksum was verified above and covers the stamps, so it has to follow the
            // change.
            FixSetChecksum(dir, index);
        }
        // A file needs at least a stream entry and one name entry.
        if (secondaries <= 1) {
            Msg("\"%s\" at off %x: Too little normal subEntries %u.", path, off, secondaries);
            return freeIt();
        }
    }
    // The secondary entries of the set.
    bool streamSeen = false;
    // Name units still to come, started from the stream's NameLength. With 15 units per entry a
    // length of 20 goes to 5 and then to 0; a third name entry is then an error, and so is a
    // remainder after the last secondary.
    uint32_t outstanding = 0;
    bool setProblem = false;
    std::vector<uint32_t> generic;
    if (IsBenignPrimary(type))
        generic.push_back(index);
    for (uint32_t k = 1; k <= secondaries; ++k) {
        exFatDirEntry* s = dir->At(index + k);
        const uint32_t soff = (index + k) * 32;
        const uint8_t st = s->EntryType;
        if ((st & 0x80) == 0) {
            Msg("\"%s\" at off %x: Stream entry is not used.", path, soff);
            return freeIt();
        }
        if (!IsSecondary(st)) {
            Msg("\"%s\" at off %x: Stream entry type %x.", path, soff, st);
            return freeIt();
        }
        if (st == kExFatEntryName) {
            if (outstanding == 0) {
                Msg("\"%s\" at off %x: Name entry error.", path, soff);
                return freeIt();
            }
            outstanding =
                outstanding > kExFatNameUnitsPerEntry ? outstanding - kExFatNameUnitsPerEntry : 0;
            continue;
        }
        if (st == kExFatEntryStream) {
            if (type != kExFatEntryFile) {
                Msg("\"%s\" at off %x: Stream entry must follow normal entry %x.", path, soff,
                    type);
                return freeIt();
            }
            // The stream has to be the first secondary. A name entry in front of it fails the test
            // above, because no units are expected yet.
            if (streamSeen || k != 1) {
                Msg("\"%s\" at off %x: Name entry must follow stream entry.", path, soff);
                return freeIt();
            }
            streamSeen = true;
            outstanding = s->stream.NameLength;
            continue;
        }
        // Other secondaries (vendor data and allocations): their clusters
        // are checked with the rest of the set below.
        generic.push_back(index + k);
    }
    if (type == kExFatEntryFile && !streamSeen) {
        Msg("\"%s\" at off %x: Stream entry error.", path, off + 32);
        return freeIt();
    }
    if (outstanding > 0 && type == kExFatEntryFile) {
        Msg("\"%s\" at off %x: Failed to get stream name.", path, off);
        return freeIt();
    }
    // Allocations last: their clusters are marked only for a set that stays.
    for (uint32_t at : generic) {
        bool changed = false;
        const Result r = VerifyGenericAllocation(dir, at, &changed);
        if (r != api::kOk)
            return r;
        setProblem = setProblem || changed;
    }
    if (streamSeen) {
        bool freed = false;
        // The stream check reports into `setProblem`, so its corrections and those of the other
        // secondaries lead to one final checksum.
        const Result r = VerifyAndFixStreamDirent(dir, index, index + 1, &freed, &setProblem);
        if (r != api::kOk)
            return r;
        if (freed) {
            Msg("\"%s\" at off %x: Stream entry error.", path, off + 32);
            return freeIt();
        }
    }
    if (setProblem) {
        *problem = true;
        FixSetChecksum(dir, index);
    }
    return api::kOk;
}

// ---- the walk -------------------------------------------------------------

Result CCheckExFat::WalkDirectoryTree(bool* problem) {
    // Visits the directories from an explicit stack, so a deep tree does not use up the call
    // stack. Each is loaded, verified entry by entry and written back if it changed, while the map
    // collects the clusters in use. Later phases treat this map as the truth about ownership, so
    // errors that would leave it incomplete end the check.
    m_sink->NewProgress(0, uint64_t(m_clusterCount), "Verifying files and folders...");
    if (!IsValidCluster(m_rootCluster)) {
        Msg("Invalid root cluster %x.", m_rootCluster);
        return api::kErrNotRecognised;
    }
    uint32_t rootCount = 0;
    bool cut = false, cross = false;
    // The root is the first chain to be marked, so a file or directory that shares clusters with
    // it is the one that loses them.
    Result r = ScrubChain(m_rootCluster, true, true, "/", 0, "$Root", &rootCount, &cut, &cross);
    if (r != api::kOk)
        return r;
    if (cut || cross) {
        Msg("Truncate root direcroty.");
        *problem = true;
    }
    std::vector<std::unique_ptr<Dir>> stack;
    // Kept as a member because it outlives the walk: later phases add the bitmap, upcase and
    // recovery entries to it.
    m_rootDir = std::make_unique<Dir>();
    m_rootDir->path = "/";
    m_rootDir->firstCluster = m_rootCluster;
    m_rootDir->size = uint64_t(rootCount) << m_clusterShift;
    bool first = true;
    while (first || !stack.empty()) {
        // Holds a subdirectory for one round of the loop, so its data is released before the next
        // one is loaded. The root is not held here.
        std::unique_ptr<Dir> owned;
        Dir* dir = nullptr;
        if (first) {
            dir = m_rootDir.get();
            first = false;
        } else {
            owned = std::move(stack.back());
            stack.pop_back();
            dir = owned.get();
        }
        const bool isRoot = dir == m_rootDir.get();
        ++m_info.Directories;
        m_info.DirectoryBytes += dir->size;
        const uint32_t count = uint32_t((dir->size + m_clusterSize - 1) >> m_clusterShift);
        // A contiguous directory has no links in the FAT, so its clusters are counted up from the
        // first one.
        if (dir->contiguous) {
            dir->clusters.resize(count);
            for (uint32_t i = 0; i < count; ++i)
                dir->clusters[i] = dir->firstCluster + i;
        } else if (LoadChain(dir->firstCluster, count, &dir->clusters) != api::kOk) {
            Msg("Can't parse FAT.");
            *problem = true;
            continue;
        }
        if (IsBreak(true))
            return api::kErrCancelled;
        m_sink->StepIt(count);
        if (ReadDirectory(dir) != api::kOk) {
            Msg("Failed to read directory \"%s\".", dir->path.c_str());
            *problem = true;
            continue;
        }
        if (isRoot) {
            bool rootProblem = false;
            // Has to precede the entries, since it loads the upcase table that hashing and
            // comparing names depend on.
            r = ProcessRootDir(dir, false, &rootProblem);
            if (r != api::kOk)
                return r;
            if (rootProblem) {
                *problem = true;
                // In check-only mode a fault among the system entries ends the walk, so files
                // below are not examined.
                if (!m_fix)
                    return api::kOk;
                dir->changed = true;
            }
        }
        // Names have to be unique within one directory only, so the index starts empty for each.
        if (!m_hash.Init(dir->Entries(), 10))
            return api::kErrNoMemory;
        m_running = 0;
        for (uint32_t i = 0; i < dir->Entries();) {
            exFatDirEntry* e = dir->At(i);
            // Type 0 ends the directory, and everything behind it has to be type 0 as well.
            // Otherwise the rest is zeroed, so that old entries do not reappear when this end
            // entry is used for a new file.
            if (e->EntryType == kExFatEntryEnd) {
                uint32_t k = i + 1;
                while (k < dir->Entries() && dir->At(k)->EntryType == kExFatEntryEnd)
                    ++k;
                if (k < dir->Entries()) {
                    Msg("Reset tail [%x %x) of directory \"%s\".", (i + 1) * 32,
                        dir->Entries() * 32, dir->path.c_str());
                    std::memset(&dir->data[(i + 1) * 32u], 0, dir->data.size() - (i + 1) * 32u);
                    dir->changed = true;
                    *problem = true;
                }
                break;
            }
            uint32_t step = 1;
            bool entryProblem = false;
            r = VerifyAndFixDirEntry(dir, i, &step, &entryProblem);
            if (r != api::kOk)
                return r;
            if (entryProblem) {
                *problem = true;
                dir->changed = true;
            }
            // Looked up again after the check: a set that was freed no longer has the file type,
            // so it is neither counted nor descended into.
            e = dir->At(i);
            if (e->EntryType == kExFatEntryFile && i + 1 < dir->Entries() &&
                dir->At(i + 1)->EntryType == kExFatEntryStream) {
                const exFatDirEntry* s = dir->At(i + 1);
                std::vector<uint16_t> units;
                const std::string name = SetName(dir, i, &units);
                if ((e->file.FileAttributes & kExFatAttrDirectory) != 0) {
                    if (s->stream.FirstCluster != 0 && dir->depth + 1 >= kMaxDepth) {
                        // Not descended: a tree this deep is crafted. Its
                        // entries stay; in check mode the walk still ends
                        // with errors left.
                        Msg("Directory \"%s/%s\" is nested too deeply.", dir->path.c_str(),
                            name.c_str());
                        *problem = true;
                        m_tooDeep = true;
                    } else if (s->stream.FirstCluster != 0) {
                        auto sub = std::make_unique<Dir>();
                        // The root's own path is "/", so it is left out here; otherwise its
                        // children would start with two slashes.
                        sub->path = (isRoot ? std::string() : dir->path) + "/" + name;
                        // Paths stay bounded whatever the depth.
                        if (sub->path.size() > kMaxPath)
                            sub->path = "..." + sub->path.substr(sub->path.size() - kMaxPath);
                        sub->firstCluster = s->stream.FirstCluster;
                        sub->size = s->stream.DataLength;
                        sub->contiguous = (s->stream.GeneralSecondaryFlags & kExFatNoFatChain) != 0;
                        sub->depth = dir->depth + 1;
                        stack.push_back(std::move(sub));
                    } else {
                        Msg("Reset %u entries at off %x (%s) in directory \"%s\".",
                            e->file.SecondaryCount + 1u, i * 32, name.c_str(), dir->path.c_str());
                        // A directory without clusters cannot hold entries, so its set is freed.
                        FreeSet(dir, i);
                        *problem = true;
                    }
                } else {
                    ++m_info.Files;
                    m_info.FileBytes += s->stream.DataLength;
                    m_sink->StepIt((s->stream.DataLength + m_clusterSize - 1) >> m_clusterShift);
                }
            }
            // At least 1, so the loop moves on whatever the check stored.
            i += std::max<uint32_t>(step, 1);
        }
        if (isRoot) {
            bool rootProblem = false;
            // The entry check may have freed a bitmap or upcase entry that loaded well at first.
            // This pass notices that and sets the state for the rebuild.
            r = ProcessRootDir(dir, true, &rootProblem);
            if (r != api::kOk)
                return r;
            if (rootProblem) {
                *problem = true;
                if (!m_fix)
                    return api::kOk;
            }
        }
        if (dir->changed && m_fix) {
            // The FAT first: a directory never points at a chain not yet cut.
            r = FlushFat();
            if (r == api::kOk)
                r = WriteDirectory(dir);
            if (r != api::kOk) {
                Msg("Failed to write directory \"%s\".", dir->path.c_str());
                *problem = true;
                return r;
            }
        }
    }
    Msg("File and folder verification is complete.");
    return api::kOk;
}

// ---- bitmap ---------------------------------------------------------------

Result CCheckExFat::WriteBitmap() {
    // Rewrites the whole bitmap from the cluster map. That settles all differences at once,
    // including those the comparison did not list. Nothing happens without a loaded bitmap,
    // because its clusters would be unknown.
    if (!m_fix || !m_bitmapLoaded)
        return api::kOk;
    const uint64_t bytes = (uint64_t(m_clusterCount) + 7) / 8;
    std::vector<uint8_t> buffer(m_clusterSize);
    for (size_t k = 0; k < m_bitmapClusters.size(); ++k) {
        std::fill(buffer.begin(), buffer.end(), 0);
        const uint64_t base = uint64_t(k) * m_clusterSize;
        // The loop ends at the last byte the clusters need, and the buffer was cleared before, so
        // the rest of the last cluster is written as zero.
        for (uint32_t b = 0; b < m_clusterSize && base + b < bytes; ++b) {
            uint8_t v = 0;
            for (uint32_t bit = 0; bit < 8; ++bit) {
                const uint64_t index = (base + b) * 8 + bit;
                // Cluster 12 has index 10 and lands in byte 1, bit 2. Bits beyond the last cluster
                // stay 0.
                if (index < m_clusterCount && IsMarked(uint32_t(index + 2)))
                    v |= uint8_t(1u << bit);
            }
            buffer[b] = v;
        }
        const Result r =
            m_pDevice->WriteBytes(HeapOffset(m_bitmapClusters[k]), buffer.data(), m_clusterSize, 0);
        if (r != api::kOk)
            return r;
    }
    return api::kOk;
}

// A rebuilt system file: `need` free clusters in one run, taken and
// chained, and a free slot of the root for its entry.
Result CCheckExFat::TakeRootRun(uint32_t need, uint32_t* first, uint32_t* slot) {
    *first = 0;
    // Searches from the lowest cluster for `need` unmarked neighbours. On a hit in the middle it
    // resumes behind the used cluster: with need 4, c = 10 and cluster 12 in use, k is 2 and the
    // next start is 13. The bound keeps the last cluster of the run inside the volume.
    for (uint32_t c = 2; c + need <= m_clusterCount + 2 && *first == 0; ++c) {
        uint32_t k = 0;
        while (k < need && !IsMarked(c + k))
            ++k;
        if (k == need)
            *first = c;
        else
            c += k;
    }
    if (*first == 0)
        return api::kErrFormatLimit;
    Result r = FindFreeEntries(m_rootDir.get(), 1, slot);
    if (r != api::kOk)
        return r;
    for (uint32_t k = 0; k < need; ++k)
        Mark(*first + k);
    return MarkContinuesChain(*first, need);
}

// Compares the bitmap on disk with the cluster map of the walk. The map wins: after reporting, the
// whole bitmap is rewritten from it. Clusters that are used on disk but owned by nothing go to
// m_lost, where the recovery finds them.
Result CCheckExFat::VerifyAndFixVolumeBitmap(bool* problem) {
    const uint64_t bytes =
        m_clusterCount >= 0xFFFFFFF9u ? 0x20000000 : (uint64_t(m_clusterCount) + 7) / 8;
    Msg("Verifying volume bitmap (%u kBytes).", uint32_t((bytes + 1023) / 1024));
    if (!m_bitmapLoaded) {
        Msg("Creating volume bitmap.");
        *problem = true;
        if (!m_fix)
            return api::kOk;
        // A new bitmap in a free root slot over a contiguous run.
        const uint32_t need = uint32_t((bytes + m_clusterSize - 1) >> m_clusterShift);
        uint32_t first = 0;
        uint32_t slot = 0;
        Result r = TakeRootRun(need, &first, &slot);
        if (r != api::kOk)
            return r;
        // Fetched after the slot is known, since finding one can enlarge the root and move its
        // data.
        exFatDirEntry* e = m_rootDir->At(slot);
        std::memset(e, 0, sizeof(*e));
        e->EntryType = kExFatEntryBitmap;
        e->bitmap.FirstCluster = first;
        e->bitmap.DataLength = bytes;
        m_rootDir->changed = true;
        // These members have to be set before WriteBitmap, which does nothing without a loaded
        // bitmap and takes its clusters from the list.
        m_bitmapLoaded = true;
        m_bitmapFirst = first;
        m_bitmapLength = bytes;
        m_bitmapClusters.clear();
        for (uint32_t k = 0; k < need; ++k)
            m_bitmapClusters.push_back(first + k);
        r = FlushFat();
        if (r == api::kOk)
            r = WriteBitmap();
        // The root entry is written last, so it does not point at a bitmap that is not on disk
        // yet.
        if (r == api::kOk)
            r = WriteDirectory(m_rootDir.get());
        return r;
    }
    // Compare window by window.
    std::vector<std::pair<uint32_t, uint32_t>> wronglyFree;
    uint64_t wronglyFreeCount = 0;
    bool any = false;
    m_lost.clear();
    // At most 2 MiB are held at a time, which is enough for 16777216 clusters, so memory use does
    // not grow with the volume.
    const uint64_t window = std::min<uint64_t>(bytes, 2u << 20);
    std::vector<uint8_t> disk;
    bool stop = false;
    for (uint64_t at = 0; at < bytes && !stop; at += window) {
        const uint64_t length = std::min(window, bytes - at);
        disk.assign(size_t(length), 0);
        // Gather the window from the bitmap's clusters.
        for (uint64_t done = 0; done < length;) {
            const uint64_t pos = at + done;
            const uint64_t k = pos >> m_clusterShift;
            // Works as a remainder because the cluster size is a power of two. `k` counts the
            // clusters of the bitmap itself, which can be scattered over the volume.
            const uint64_t in = pos & (m_clusterSize - 1);
            const uint64_t part = std::min<uint64_t>(m_clusterSize - in, length - done);
            if (k >= m_bitmapClusters.size())
                break;
            const Result r = m_pDevice->ReadBytes(HeapOffset(m_bitmapClusters[k]) + in,
                                                  &disk[size_t(done)], size_t(part), 0);
            if (r != api::kOk)
                return r;
            done += part;
        }
        for (uint64_t b = 0; b < length && !stop; ++b) {
            for (uint32_t bit = 0; bit < 8; ++bit) {
                const uint64_t index = (at + b) * 8 + bit;
                // The last byte can hold bits that stand for no cluster; they are not compared.
                if (index >= m_clusterCount)
                    break;
                const uint32_t cluster = uint32_t(index + 2);
                const bool onDisk = (disk[size_t(b)] >> bit & 1) != 0;
                const bool used = IsMarked(cluster);
                if (onDisk == used)
                    continue;
                any = true;
                if (used) {
                    ++wronglyFreeCount;
                    // Neighbours join the last range, so clusters 10, 11 and 12 become one range
                    // of three. The ranges are capped, but the count for the summary goes on.
                    if (!wronglyFree.empty() &&
                        wronglyFree.back().first + wronglyFree.back().second == cluster)
                        ++wronglyFree.back().second;
                    else if (wronglyFree.size() < kMaxListed)
                        wronglyFree.emplace_back(cluster, 1);
                } else {
                    // Lost ranges are kept as first cluster and length. When the list is full the
                    // comparison ends early; clusters not listed are still freed when the bitmap
                    // is rewritten, but they are not recovered.
                    if (!m_lost.empty() && m_lost.back().first + m_lost.back().second == cluster)
                        ++m_lost.back().second;
                    else if (m_lost.size() <= kMaxLostRanges)
                        m_lost.emplace_back(cluster, 1);
                    else
                        stop = true;
                }
            }
        }
        if (IsBreak(false))
            return api::kErrCancelled;
    }
    uint64_t lostCount = 0;
    for (const auto& [f, n] : m_lost)
        lostCount += n;
    // Single ranges are listed while there are few. The total replaces them when there are more
    // than 20 lost ranges and more than 40 of both kinds together.
    if (m_lost.size() > kMaxListed && m_lost.size() + wronglyFree.size() > 2 * kMaxListed) {
        Msg("Free 0x%x clusters marked as used.", uint32_t(lostCount));
    } else {
        for (const auto& [f, n] : m_lost) {
            if (n == 1)
                Msg("Free cluster 0x%x marked as used.", f);
            else
                Msg("Free clusters 0x%x - 0x%x marked as used.", f, f + n - 1);
        }
    }
    if (wronglyFree.size() >= kMaxListed && m_lost.size() + wronglyFree.size() > 2 * kMaxListed) {
        Msg("Used 0x%x clusters marked as free.", uint32_t(wronglyFreeCount));
    } else {
        for (const auto& [f, n] : wronglyFree) {
            if (n == 1)
                Msg("Used cluster 0x%x marked as free.", f);
            else
                Msg("Used clusters 0x%x - 0x%x marked as free.", f, f + n - 1);
        }
    }
    if (any) {
        Msg("Correcting volume bitmap.");
        *problem = true;
        if (m_fix) {
            // This also frees the lost clusters on disk. The recovery marks them again and writes
            // the bitmap once more.
            Result r = FlushFat();
            if (r == api::kOk)
                r = WriteBitmap();
            if (r != api::kOk)
                return r;
        }
    }
    return api::kOk;
}

// ---- second pass over deferred cross links --------------------------------

// Copies the clusters of an allocation to new ones chained in the FAT; the
// first cluster of the copy through `first`.
Result CCheckExFat::CopyClusters(uint32_t from, uint32_t count, uint32_t* first) {
    // `count` has to be at least 1, as copy[0] is handed back. Deferred runs are recorded with a
    // nonzero length, which gives that. The source is read as a contiguous run, while the copy may
    // be scattered and is therefore chained.
    std::vector<uint32_t> copy;
    Result r = AllocChain(count, &copy);
    if (r != api::kOk)
        return r;
    std::vector<uint8_t> buffer(m_clusterSize);
    for (uint32_t i = 0; i < count; ++i) {
        r = m_pDevice->ReadBytes(HeapOffset(from + i), buffer.data(), m_clusterSize, 0);
        if (r == api::kOk)
            r = m_pDevice->WriteBytes(HeapOffset(copy[i]), buffer.data(), m_clusterSize, 0);
        if (r != api::kOk)
            return r;
    }
    *first = copy[0];
    return api::kOk;
}

// Gives the entry a copy of its own, so the shared clusters stay with the owner found first. Only
// benign primaries are deferred, which is why the flags are at byte 4.
Result CCheckExFat::FixCrossLink(Dir* dir, const Deferred& d) {
    uint8_t* raw = &dir->data[d.index * 32u];
    uint32_t first = 0;
    uint64_t length = 0;
    std::memcpy(&first, raw + 20, 4);
    std::memcpy(&length, raw + 24, 8);
    const uint32_t count = uint32_t((length + m_clusterSize - 1) >> m_clusterShift);
    uint32_t copy = 0;
    const Result r = CopyClusters(first, count, &copy);
    if (r == api::kErrFormatLimit) {
        Msg("Insufficient disk space to copy cross-linked portion.File being truncated.");
        // Without room for a copy, the part in front of the first shared cluster is kept. With
        // `kept` at 3 and 4096-byte clusters the length becomes at most 12288; with 0 the entry
        // ends up empty.
        const uint64_t kept = uint64_t(d.kept) << m_clusterShift;
        length = std::min(length, kept);
        if (length == 0) {
            first = 0;
            raw[4] &= uint8_t(~kExFatNoFatChain);
        }
    } else if (r != api::kOk) {
        return r;
    } else {
        // The copy is a chain; the old clusters before the shared ones are
        // nobody's now.
        for (uint32_t i = 0; i < d.kept; ++i)
            Unmark(first + i);
        first = copy;
        // The copy is linked through the FAT, so the contiguous flag must go; a reader would
        // otherwise take whatever clusters follow the first one.
        raw[4] &= uint8_t(~kExFatNoFatChain);
        Msg("Cross link resolved by copying.");
    }
    std::memcpy(raw + 20, &first, 4);
    std::memcpy(raw + 24, &length, 8);
    dir->changed = true;
    FixSetChecksum(dir, d.index);
    return api::kOk;
}

Result CCheckExFat::ReWalkDirectoryTree(bool* problem) {
    // Lost clusters are not free: the recovery may still claim them.
    for (const auto& [f, n] : m_lost)
        for (uint32_t k = 0; k < n; ++k)
            Mark(f + k);
    // Runs between marking and unmarking, so a copy cannot be placed on clusters the recovery
    // wants to turn into files. They are unmarked afterwards, whatever the result, and DoCheck
    // then either recovers or frees them.
    const Result r = ReWalkDeferred(problem);
    for (const auto& [f, n] : m_lost)
        for (uint32_t k = 0; k < n; ++k)
            Unmark(f + k);
    return r;
}

Result CCheckExFat::ReWalkDeferred(bool* problem) {
    for (const Deferred& d : m_deferred) {
        *problem = true;
        if (!m_fix)
            continue;
        Dir loaded;
        // For the root the loaded object is used, since later phases edit and write it again;
        // changes to a separate copy would be overwritten.
        Dir* dir = d.dirCluster == m_rootCluster ? m_rootDir.get() : &loaded;
        if (dir == &loaded) {
            loaded.path = "?";
            loaded.firstCluster = d.dirCluster;
            loaded.clusters = d.dirClusters;
            if (ReadDirectory(&loaded) != api::kOk)
                continue;  // skipped, as the walk skips it
        }
        // FAT, bitmap and entry are written in this order, so the entry does not name the copy
        // before its clusters are chained and in use on disk.
        Result r = FixCrossLink(dir, d);
        if (r == api::kOk)
            r = FlushFat();
        if (r == api::kOk)
            r = WriteBitmap();
        if (r == api::kOk)
            r = WriteDirectory(dir);
        if (r != api::kOk)
            return r;
    }
    m_deferred.clear();
    return api::kOk;
}

// ---- lost clusters --------------------------------------------------------

Result CCheckExFat::RecoverLostClusters() {
    if (m_lost.empty())
        return api::kOk;
    Msg("Recovering lost files.");
    if (m_lost.size() > kMaxOrphans) {
        Msg("To many orphans: %u (more than %u).", uint32_t(m_lost.size()), kMaxOrphans);
        m_lost.resize(kMaxOrphans);
    }
    // Marked before anything is allocated, so the clusters for the new directory are not taken
    // from the data to be recovered.
    for (const auto& [f, n] : m_lost)
        for (uint32_t k = 0; k < n; ++k)
            Mark(f + k);
    // Fills a complete file set at `set`: one file entry, one stream entry and the name entries,
    // all adjacent. The names used here have 12 and 9 units, so each set takes 3 entries or 96
    // bytes.
    auto fileSet = [&](exFatDirEntry* set, const uint16_t* name, uint32_t length,
                       uint16_t attributes, uint8_t flags, uint32_t first, uint64_t size) {
        const uint32_t nameEntries =
            (length + kExFatNameUnitsPerEntry - 1) / kExFatNameUnitsPerEntry;
        std::memset(set, 0, 32 * (2 + nameEntries));
        uint8_t ms = 0;
        const uint32_t now = m_pTime != nullptr ? VOZD2FatTs(uint64_t(m_pTime->Time()), 0, &ms) : 0;
        set[0].EntryType = kExFatEntryFile;
        set[0].file.SecondaryCount = uint8_t(1 + nameEntries);
        set[0].file.FileAttributes = attributes;
        set[0].file.CreateTimestamp = now;
        set[0].file.LastModifiedTimestamp = now;
        set[0].file.LastAccessedTimestamp = now;
        set[0].file.Create10msIncrement = ms;
        set[0].file.LastModified10msIncrement = ms;
        set[1].EntryType = kExFatEntryStream;
        set[1].stream.GeneralSecondaryFlags = flags;
        set[1].stream.NameLength = uint8_t(length);
        set[1].stream.NameHash = ExFatNameHash(name, length, m_upcaseTable.data());
        set[1].stream.FirstCluster = first;
        set[1].stream.DataLength = size;
        set[1].stream.ValidDataLength = size;
        for (uint32_t k = 0; k < nameEntries; ++k) {
            set[2 + k].EntryType = kExFatEntryName;
            for (uint32_t u = 0; u < kExFatNameUnitsPerEntry; ++u) {
                const uint32_t at = k * kExFatNameUnitsPerEntry + u;
                set[2 + k].name.FileName[u] = at < length ? name[at] : 0;
            }
        }
        // Computed last, because it covers all fields set above.
        set[0].file.SetChecksum =
            ExFatSetChecksum(reinterpret_cast<uint8_t*>(set), 32 * (2 + nameEntries));
    };
    // A free name found.000 ... found.FFF.
    static const char kHex[] = "0123456789ABCDEF";
    uint16_t dirName[9] = {'f', 'o', 'u', 'n', 'd', '.', '0', '0', '0'};
    bool named = false;
    for (uint32_t n = 0; n < 0x1000 && !named; ++n) {
        // The number is written as three hex digits: n = 0x1A3 gives found.1A3. That allows 4096
        // directories before the names run out.
        dirName[6] = uint16_t(kHex[n >> 8]);
        dirName[7] = uint16_t(kHex[(n >> 4) & 15]);
        dirName[8] = uint16_t(kHex[n & 15]);
        named = !FindDirEntry(m_rootDir.get(), 0, m_rootDir->Entries(), dirName, 9);
    }
    if (!named) {
        Msg("13ae.");
        return api::kOk;
    }
    const uint32_t files = uint32_t(m_lost.size());
    // Three entries of 32 bytes per file: 50 files take 4800 bytes, which is 2 clusters of 4096.
    const uint64_t dirBytes = std::max<uint64_t>(uint64_t(files) * 3 * 32, 1);
    const uint32_t dirClusters = uint32_t((dirBytes + m_clusterSize - 1) >> m_clusterShift);
    std::vector<uint32_t> clusters;
    uint32_t slot = 0;
    Result r = AllocChain(dirClusters, &clusters);
    if (r == api::kOk)
        r = FindFreeEntries(m_rootDir.get(), 3, &slot);
    if (r == api::kErrFormatLimit) {
        Msg("Insufficient disk space to recover lost data.");
        // Takes the lost clusters and those meant for the directory out of the map again and
        // writes the bitmap, so they are free on disk.
        for (const auto& [f, n] : m_lost)
            for (uint32_t k = 0; k < n; ++k)
                Unmark(f + k);
        for (uint32_t c : clusters)
            Unmark(c);
        return WriteBitmap();
    }
    if (r != api::kOk) {
        Msg("An error %x occurred while recovering lost files.", r);
        return r;
    }
    Dir found;
    found.path = "/" + Utf8(dirName, 9);
    found.clusters = clusters;
    found.size = uint64_t(dirClusters) << m_clusterShift;
    // Zeroed, so the entries behind the last file read as the end of the directory.
    found.data.assign(size_t(found.size), 0);
    found.changed = true;
    for (uint32_t i = 0; i < files; ++i) {
        uint16_t fileName[12] = {'f', 'i', 'l', 'e', '0', '0', '0', '0', '.', 'c', 'h', 'k'};
        // Four hex digits from the highest down: i = 0x01A3 gives file01A3.chk. The list holds at
        // most 0x10000 ranges, so the names do not repeat.
        for (uint32_t d = 0; d < 4; ++d)
            fileName[4 + d] = uint16_t(kHex[(i >> (12 - 4 * d)) & 15]);
        // A lost range is contiguous by the way it was collected, so it needs no FAT links. Its
        // real length is unknown, so the file takes whole clusters.
        fileSet(found.At(i * 3), fileName, 12, kExFatAttrArchive,
                kExFatAllocationPossible | kExFatNoFatChain, m_lost[i].first,
                uint64_t(m_lost[i].second) << m_clusterShift);
        ++m_info.Files;
        m_info.FileBytes += uint64_t(m_lost[i].second) << m_clusterShift;
    }
    // The directory is entered without the contiguous flag, because its clusters come from
    // AllocChain and need not be adjacent.
    fileSet(m_rootDir->At(slot), dirName, 9,
            kExFatAttrDirectory | kExFatAttrSystem | kExFatAttrHidden, kExFatAllocationPossible,
            clusters[0], found.size);
    m_rootDir->changed = true;
    ++m_info.Directories;
    m_info.DirectoryBytes += found.size;
    // The FAT and the bitmap first, then the new directory, then its entry.
    r = FlushFat();
    if (r == api::kOk)
        r = WriteBitmap();
    if (r == api::kOk)
        r = WriteDirectory(&found);
    if (r == api::kOk)
        r = WriteDirectory(m_rootDir.get());
    if (r != api::kOk) {
        Msg("An error %x occurred while recovering lost files.", r);
        return r;
    }
    Msg("Recovered %u orphans.", files);
    return api::kOk;
}

// Writes the built-in table as a new system file and adds its entry to the root. The names checked
// earlier were already hashed with this same table, so no hash has to change.
Result CCheckExFat::RebuildUpCase() {
    Msg("Creating file upcase.");
    const uint32_t need =
        uint32_t((kExFatUpCaseCompressedSize + m_clusterSize - 1) >> m_clusterShift);
    uint32_t first = 0;
    uint32_t slot = 0;
    Result r = TakeRootRun(need, &first, &slot);
    if (r != api::kOk)
        return r;
    // Padded with zeros to whole clusters, so the last one does not carry old contents.
    std::vector<uint8_t> data(size_t(need) << m_clusterShift, 0);
    std::memcpy(data.data(), s_ExFatUpCaseCompressed, kExFatUpCaseCompressedSize);
    // Fetched after TakeRootRun, which can enlarge the root and move its entries.
    exFatDirEntry* e = m_rootDir->At(slot);
    std::memset(e, 0, sizeof(*e));
    e->EntryType = kExFatEntryUpCase;
    e->upcase.TableChecksum = kExFatUpCaseChecksum;
    e->upcase.FirstCluster = first;
    e->upcase.DataLength = kExFatUpCaseCompressedSize;
    m_rootDir->changed = true;
    r = FlushFat();
    // One write is enough because the run is contiguous. The table and the bitmap precede the root
    // entry that refers to them.
    if (r == api::kOk)
        r = m_pDevice->WriteBytes(HeapOffset(first), data.data(), data.size(), 0);
    if (r == api::kOk)
        r = WriteBitmap();
    if (r == api::kOk)
        r = WriteDirectory(m_rootDir.get());
    return r;
}

// ---- phases ---------------------------------------------------------------

Result CCheckExFat::DoCheck(api::IMessage* sink, api::IDeviceRWBlock* device,
                            const OptCheck* options) {
    // Runs the phases in a fixed order: boot region, walk, bitmap, deferred cross links, lost
    // clusters, upcase table. Each builds on the one before, above all on the cluster map of the
    // walk.
    m_sink = sink;
    m_pDevice = device;
    m_options = options != nullptr ? options->options : 0;
    m_fix = options != nullptr && options->fix != 0;
    // The value 1 means that nothing has been found yet; if it is still there at the end, it
    // becomes kCheckClean.
    m_status = 1;
    if ((m_options & kOptNoRepair) != 0)
        m_fix = false;
    if (options != nullptr && options->scanBad != 0)
        Msg("Bad blocks recovery is not implemented.");
    // The sector size: the device's unless the boot sector says otherwise.
    m_sectorSize = device->GetSectorSize();
    // Sizes outside 512 to 4096, or not a power of two, are replaced by 512 so that the boot
    // region can be located at all.
    if (m_sectorSize < 512 || m_sectorSize > 4096 || (m_sectorSize & (m_sectorSize - 1)) != 0)
        m_sectorSize = 512;
    {
        exFATBoot head;
        // The volume's own sector size wins, since the place of the backup region depends on it. A
        // failed read is not reported here; the boot check reads the region again and does so.
        if (device->ReadBytes(0, &head, sizeof(head), 0) == api::kOk &&
            exFatCheckBoot(&head, nullptr) && (1u << head.BytesPerSectorShift) != m_sectorSize) {
            Msg("Looks like media sector size (0x%x) does not match exFAT sector size (0x%x).",
                m_sectorSize, 1u << head.BytesPerSectorShift);
            m_sectorSize = 1u << head.BytesPerSectorShift;
        }
    }
    // In check-only mode the first phase with a problem stops the later ones, which would build on
    // damaged data. With repairs on, the check goes on and remembers that something was changed.
    auto afterPhase = [&](bool problem, bool* stop) {
        *stop = false;
        if (!problem)
            return;
        if (!m_fix) {
            m_status = kCheckErrorsLeft;
            *stop = true;
        } else {
            m_status = kCheckRepaired;
        }
    };
    bool problem = false, stop = false;
    Result r = VerifyAndFixBootRegion(&problem);
    if (r != api::kOk)
        return r;
    afterPhase(problem, &stop);
    Msg(m_bs.NumberOfFats == 2 ? "Type of the filesystem is TexFAT."
                               : "Type of the filesystem is exFAT.");
    Msg("Serial number %04X-%04X.", m_bs.VolumeSerialNumber >> 16,
        m_bs.VolumeSerialNumber & 0xFFFF);
    if ((m_bs.VolumeFlags & kExFatVolumeDirty) != 0)
        Msg("Volume is marked as dirty.");
    m_info.TotalClusters = m_clusterCount;
    m_info.BytesPerCluster = m_clusterSize;
    // A stop in check-only mode skips the remaining phases but not the end of this method, so the
    // status and the counts are still filled in.
    if (!stop) {
        problem = false;
        r = WalkDirectoryTree(&problem);
        if (r != api::kOk)
            return r;
        afterPhase(problem, &stop);
        if (m_tooDeep) {
            // Clusters below the undescended directories are owned but not
            // marked: comparing or recovering would hand them out twice.
            m_status = kCheckErrorsLeft;
            stop = true;
        }
    }
    if (!stop) {
        problem = false;
        r = VerifyAndFixVolumeBitmap(&problem);
        if (r != api::kOk)
            return r;
        afterPhase(problem, &stop);
    }
    // Comes after the bitmap phase, which has found the lost clusters; the copies have to avoid
    // them.
    if (!stop && m_crossLinksLeft) {
        problem = false;
        r = ReWalkDirectoryTree(&problem);
        if (r != api::kOk)
            return r;
        afterPhase(problem, &stop);
    }
    if (!stop && m_fix && (m_options & kOptNoLostRecovery) == 0) {
        r = RecoverLostClusters();
        if (r != api::kOk)
            return r;
    } else if (!stop && m_fix && !m_lost.empty()) {
        // Not recovered: the clusters become free.
        r = FlushFat();
        if (r == api::kOk)
            r = WriteBitmap();
        if (r != api::kOk)
            return r;
    }
    m_lost.clear();
    // After the recovery, so lost clusters that were turned into files are marked and the table is
    // not placed on them.
    if (!stop && m_fix && m_upcaseRebuild) {
        r = RebuildUpCase();
        if (r != api::kOk)
            return r;
    }
    if (!stop && m_fix) {
        // Some corrections touch the FAT alone, such as a root chain that was cut. They cause no
        // directory write, so they may still be waiting here.
        r = FlushFat();
        if (r != api::kOk)
            return r;
    }
    // The flag goes after the other repairs have been written, so a check that ends early with an
    // error leaves the volume marked. With repairs switched off by option, it is cleared only when
    // no phase found a problem.
    if ((m_bs.VolumeFlags & kExFatVolumeDirty) != 0 &&
        (m_fix || ((m_options & kOptNoRepair) != 0 && m_status == 1))) {
        m_bs.VolumeFlags &= uint8_t(~kExFatVolumeDirty);
        exFATBoot head;
        // The sector is read again and one field is changed. The exFAT standard leaves VolumeFlags
        // out of the boot checksum, so the checksum sector stays valid.
        r = device->ReadBytes(0, &head, sizeof(head), 0);
        if (r == api::kOk) {
            head.VolumeFlags = m_bs.VolumeFlags;
            r = device->WriteBytes(0, &head, sizeof(head), 0);
        }
        if (r != api::kOk)
            return r;
    }
    if (m_status == 1)
        m_status = kCheckClean;
    m_info.Status = m_status;
    // The count of marked clusters is held to the cluster count, so the subtraction cannot go
    // below zero.
    m_info.FreeClusters = m_clusterCount - std::min<uint64_t>(CountMarked(), m_clusterCount);
    m_info.RecordsChecked = m_info.Files;
    if (m_fix)
        device->Flush(0);
    return api::kOk;
}

// ---- entry point ----------------------------------------------------------

Result CheckExFat(api::IBaseMemoryManager* mm, api::IDeviceRWBlock* device,
                  api::IBaseStringManager* sm, api::ITime* time, api::IMessage* sink,
                  api::IBaseLog* log, const OptCheck* options, CHKDSK_INFO* info) {
    if (mm == nullptr || device == nullptr || sm == nullptr || time == nullptr || sink == nullptr)
        return api::kErrInvalid;
    // Worked out for the log line alone; DoCheck derives its own setting from the same options.
    const bool fix = options != nullptr && options->fix != 0 && (options->options & 4) == 0;
    if (log != nullptr)
        log->Trace(1, 0, "Check exFAT: %s, %sOpts=%zx.", fix ? "fix" : "check",
                   options != nullptr && options->scanBad != 0 ? "bad, " : "",
                   size_t(options != nullptr ? options->options : 0));
    CCheckExFat* checker = CCheckExFat::New(mm, sm, time);
    if (checker == nullptr)
        return api::kErrNoMemory;
    Result r;
    // The containers used throughout the check throw when memory runs out; here that becomes a
    // result code, so no exception reaches the caller.
    try {
        r = checker->DoCheck(sink, device, options);
    } catch (const std::bad_alloc&) {
        r = api::kErrNoMemory;
    }
    // Filled in after a failure too, with whatever was counted up to then, so the result has to be
    // looked at first. The copy must precede Destroy, which ends the checker.
    if (info != nullptr)
        *info = checker->m_info;
    if (log != nullptr)
        log->Trace(1, 0, "Check exFAT => %x,%x", r, checker->m_info.Status);
    checker->Destroy();
    return r;
}

}  // namespace VOZD
