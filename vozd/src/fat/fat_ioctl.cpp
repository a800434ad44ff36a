// Control codes of a mounted FAT volume.
#include <algorithm>
#include <cstring>
#include <set>

#include "vozd/src/fat/fat_fs.h"
#include "vozd/src/fs_ioctl.h"
#include "vozd/src/fs_type_bits.h"

namespace VOZD {

namespace {

// Answers the control codes of a mounted volume through one switch in IoControl and carries out
// the larger jobs behind it: wiping unused space, breaking up free space and changing a short
// name. Buffer sizes are checked before they are used, and HandleOf turns the handle in a
// per-object request into an open object. Requests and answers are raw bytes at fixed offsets,
// moved by small memcpy helpers, so fields need no alignment. Clusters are numbered from 2 inside
// the volume but from 0 in requests and answers, so 2 is added or taken off at that border.
uint32_t Get32(const void* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

void Put32(void* p, uint32_t v) {
    std::memcpy(p, &v, 4);
}

void Put64(void* p, uint64_t v) {
    std::memcpy(p, &v, 8);
}

}  // namespace

// The open object named by the first 8 bytes of a per-object input; only
// objects of this volume's open tree are taken.
CFSObject* CFileSystemFat::HandleOf(const void* in, size_t inLength) const {
    // Sixteen bytes are required although only the handle is read here, because several of the
    // per-object requests have their own fields from byte 16 on. Callers turn the null result into
    // kErrInvalid.
    if (in == nullptr || inLength < 16) {
        return nullptr;
    }
    void* handle = nullptr;
    std::memcpy(&handle, in, sizeof(handle));
    // The value is an object address handed back by the caller. It is looked up among the open
    // objects before the cast, so nothing is read through it until it is known.
    if (handle == nullptr || !IsOpenObject(handle)) {
        return nullptr;
    }
    return static_cast<CFSObject*>(handle);
}

// The fill's bytes (zeros without one) over free clusters and over the
// tails of files past their size. Every range is tried; the first failure
// is the answer.
Result CFileSystemFat::Wipe(bool freeClusters, bool slack,
                            void (*fill)(unsigned char*, unsigned long)) {
    if (m_readOnly) {
        return api::kErrReadOnly;
    }
    // Chains cut earlier are released first, so that their clusters are
    // wiped as free ones.
    Result first = Flush(false);
    if (first != api::kOk) {
        return first;
    }
    // The buffer holds 8 MiB worth of clusters, and at least one cluster. With 4 KiB clusters
    // (shift 12) that is 0x800000 >> 12 = 2048 clusters per write.
    const uint32_t bufferClusters = std::max<uint32_t>(1, 0x800000 >> m_clusterShift);
    std::vector<uint8_t> zero(size_t(bufferClusters) << m_clusterShift, 0);
    // The callback runs again before every write, so each range gets newly made bytes. Without a
    // callback the buffer keeps the zeros it was created with. The length must not exceed the
    // buffer, which holds for both users: a run is capped at bufferClusters and a tail is shorter
    // than a cluster.
    auto bytes = [&](size_t length) {
        if (fill != nullptr) {
            fill(zero.data(), static_cast<unsigned long>(length));
        }
        return zero.data();
    };
    if (freeClusters) {
        uint32_t runStart = 0, runLength = 0;
        // Writes the collected run of free clusters, if there is one. The run is dropped even when
        // the write fails, so that the scan goes on with the next range, and only the first error
        // is kept.
        auto flushRun = [&]() {
            if (runLength != 0) {
                const size_t length = size_t(runLength) << m_clusterShift;
                const Result r = DeviceWrite(ClusterOffset(runStart), bytes(length), length);
                if (r != api::kOk && first == api::kOk) {
                    first = LogError(r, __LINE__);
                }
            }
            runLength = 0;
        };
        // Cluster numbers start at 2 and m_maxLcn is one past the last. A used cluster ends the
        // current run, and so does a full buffer. The call after the loop writes a run that
        // reaches the end of the volume.
        for (uint32_t c = 2; c < m_maxLcn; ++c) {
            if (IsClusterUsed(c)) {
                flushRun();
                continue;
            }
            if (runLength == 0) {
                runStart = c;
            }
            if (++runLength == bufferClusters) {
                flushRun();
            }
        }
        flushRun();
    }
    if (slack && m_pRoot != nullptr) {
        // Iterative walk; each directory cluster is taken once.
        std::vector<uint32_t> pending{static_cast<CFatDir*>(m_pRoot)->StartCluster()};
        // Start clusters already queued. A directory reached through two entries, or a loop in a
        // damaged tree, would otherwise be walked again and the loop might never end.
        std::set<uint32_t> seen(pending.begin(), pending.end());
        while (!pending.empty()) {
            const uint32_t start = pending.back();
            pending.pop_back();
            CFatDir* dir = static_cast<CFatDir*>(m_pRoot);
            CFatDir* temporary = nullptr;
            // The root is already loaded and is used as it is. Any other directory is loaded into
            // a temporary object from its start cluster alone, and that object has to be destroyed
            // on each way out of this pass.
            if (start != dir->StartCluster()) {
                temporary = CFatDir::New(this);
                if (temporary == nullptr) {
                    return api::kErrNoMemory;
                }
                temporary->m_start = start;
                const Result r = temporary->Load();
                if (r != api::kOk) {
                    temporary->Destroy();
                    if (first == api::kOk) {
                        first = r;
                    }
                    // A directory that cannot be loaded is skipped together with what lies below
                    // it, while the rest of the pending list is still walked.
                    continue;
                }
                dir = temporary;
            }
            FATSearchInfo set;
            // Each step resumes one slot after the short entry of the set just seen, because the
            // short entry is the last slot of a set.
            for (uint32_t from = 0; dir->NextSet(from, &set, false); from = set.shortSlot + 1) {
                const uint32_t cluster = GetStartLcn(set.entry);
                // Bit 0x10 of the attribute byte marks a directory. Its start cluster is queued
                // only when it lies inside the volume and was not seen before; directories have no
                // tail to wipe here.
                if ((set.entry[11] & 0x10) != 0) {
                    if (cluster >= 2 && cluster < m_maxLcn && seen.insert(cluster).second) {
                        pending.push_back(cluster);
                    }
                    continue;
                }
                const uint64_t size = Get32(set.entry + 28);
                // The mask works because a cluster size is a power of two. A size of 10000 with
                // 4096-byte clusters gives tail 1808 and, below, need 3, so 2288 bytes are written
                // from offset 1808 of the third cluster. A tail of 0 means that the file ends on a
                // cluster border and leaves nothing to wipe.
                const uint64_t tail = size & (m_clusterSize - 1);
                if (cluster < 2 || tail == 0) {
                    continue;
                }
                std::vector<FatRun> runs;
                const uint32_t need = uint32_t((size + m_clusterSize - 1) >> m_clusterShift);
                uint32_t last = 0;
                Result r = GetChain(cluster, need, need + 1, &runs, &last);
                // The tail is written only if the runs end exactly at the expected cluster count.
                // With any other length, the last cluster found would not be the one that holds
                // the end of the file, and the write could land on live data.
                if (r == api::kOk && runs.back().vcn + runs.back().length == need) {
                    const size_t length = size_t(m_clusterSize - tail);
                    r = DeviceWrite(ClusterOffset(last) + tail, bytes(length), length);
                }
                if (r != api::kOk && first == api::kOk) {
                    first = r;
                }
            }
            if (temporary != nullptr) {
                temporary->Destroy();
            }
        }
    }
    // The device is flushed even after failed writes, so that the ranges that did succeed reach
    // it. An earlier error takes precedence over the result of this flush.
    const Result f = m_pDevice->Flush(0);
    return first != api::kOk ? first : f;
}

// Breaks free space into short runs. The marks are kept in the cluster
// bitmap only: without the file flag nothing reaches the FAT (a FAT mark
// would look like media damage and stay); with it the clusters between
// the marks go to "$Sieve0" files in the root.
Result CFileSystemFat::Sieve(uint32_t step, bool toFile, uint64_t* changed) {
    *changed = 0;
    if (m_readOnly) {
        return api::kErrReadOnly;
    }
    uint32_t run = 0;
    for (uint32_t c = 2; c < m_maxLcn; ++c) {
        if (toFile) {
            // With files, the counter runs over used and free clusters alike, and each step-th
            // cluster is left as it is while the free ones between are marked. With step 4,
            // clusters 2, 3 and 4 are marked, 5 is left, and 6 starts the next group.
            if (++run == step) {
                run = 0;
                continue;
            }
            if (!IsClusterUsed(c)) {
                MarkCluster(c, true);
                ++*changed;
            }
        } else if (IsClusterUsed(c)) {
            // Without files, only consecutive free clusters count, so a used cluster restarts the
            // counter. In a free stretch from 2 to 9 with step 4, clusters 5 and 9 are marked, and
            // no free run longer than 3 remains.
            run = 0;
        } else if (++run == step) {
            MarkCluster(c, true);
            ++*changed;
            run = 0;
        }
    }
    if (toFile) {
        // The marks reserve the step clusters' neighbours; the files take
        // what is left free.
        uint16_t name[8] = {'$', 'S', 'i', 'e', 'v', 'e', '0', 0};
        auto* root = static_cast<CFatDir*>(m_pRoot);
        while (m_free > 0) {
            CFile* file = nullptr;
            Result r = root->CreateFile(kNameUtf16, name, 7, &file);
            if (r != api::kOk) {
                return LogError(r, __LINE__);
            }
            // The size field of a FAT directory entry has 32 bits, so one file takes less than 4
            // GiB. Below, the size is rounded down to whole clusters: with 4 KiB clusters
            // 0xFFFFFFFF becomes 0xFFFFF000. If more is free than one file can take, another file
            // follows.
            const uint64_t bytes = std::min<uint64_t>(m_free << m_clusterShift, 0xFFFFFFFF);
            const bool more = (m_free << m_clusterShift) > 0xFFFFFFFF;
            r = file->SetSize(bytes & ~uint64_t(m_clusterSize - 1), nullptr, nullptr);
            // The file is closed before either result is looked at, so a failed SetSize does not
            // leave it open. When both calls fail, the error of SetSize is the one returned.
            const Result closed = root->CloseFile(file);
            if (r != api::kOk || closed != api::kOk) {
                return LogError(r != api::kOk ? r : closed, __LINE__);
            }
            if (!more) {
                break;
            }
            // Raises the digit at the end of the name, so that the second file is "$Sieve1".
            ++name[6];
        }
    }
    m_metaWritten = true;
    return Flush(false);
}

// Gives an object a new 8.3 name while its long name stays. The name is converted, checked and
// looked up in the parent before any slot is touched. Then the short entry, the checksums in the
// long-name slots and the copies kept by the open object are changed together. The directory is
// marked dirty but not flushed here.
Result CFileSystemFat::SetShortName(CFSObject* object, uint8_t kind, const void* name,
                                    uint32_t length) {
    auto* parent = static_cast<CFatDir*>(object->GetParent());
    // An object without a parent is the root, which has no directory entry that could carry a
    // name.
    if (parent == nullptr) {
        return api::kErrInvalid;
    }
    const uint32_t position = object->IsFile() ? static_cast<CFatFile*>(object)->Position()
                                               : static_cast<CFatDir*>(object)->EntryPos();
    FATSearchInfo own;
    // The set is read again from the directory and must start exactly where the object says it
    // does. If the two disagree, the slots written below could belong to another file.
    if (!parent->NextSet(position, &own, false) || own.position != position) {
        return LogError(api::kErrInconsistent, __LINE__);
    }
    // A set of one slot has no long name, so its short name is the only one, and replacing it
    // would rename the object.
    if (own.slots < 2) {
        return api::kErrExists;
    }
    // The array is zeroed and larger than the 12 bytes the conversion may fill, so the text stays
    // terminated for the strchr calls below.
    char text[16] = {};
    uint64_t n = 0;
    if (length != 0) {
        const int32_t r = m_pStrMan->Convert(kind, name, length, 0x80 | kNameLocale, text, 12, &n);
        if (r != 0) {
            return Result(r);
        }
    }
    // The 8.3 form must fit and hold no character a short name cannot.
    const char* dot = std::strchr(text, '.');
    // For "README.TXT" n is 10 and the dot is at 6, which gives base 6 and ext 10 - 6 - 1 = 3. An
    // empty name, a name that begins with a dot and one with a second dot are refused.
    const size_t base = dot != nullptr ? size_t(dot - text) : size_t(n);
    const size_t ext = dot != nullptr ? size_t(n) - base - 1 : 0;
    if (n == 0 || base == 0 || base > 8 || ext > 3 ||
        (dot != nullptr && std::strchr(dot + 1, '.') != nullptr)) {
        return api::kErrBadValue;
    }
    for (size_t i = 0; i < n; ++i) {
        const uint8_t c = uint8_t(text[i]);
        // Control characters are tested first, which also keeps a zero byte away from strchr,
        // since strchr would find it as the end of the list. Bytes from 0x80 up pass, as they can
        // be letters of the locale's character set.
        if (c < 0x20 || c == ' ' || std::strchr("\"*+,/:;<=>?[\\]|", c) != nullptr) {
            return api::kErrBadValue;
        }
        if (c >= 'a' && c <= 'z') {
            text[i] = char(c - 32);
        }
    }
    FATSearchInfo found;
    // The name must be unique in the directory. If it already leads to this object's own set, the
    // request counts as done and nothing is written.
    if (parent->Find(kNameLocale, text, uint32_t(n), &found) == api::kOk) {
        return found.position == own.position ? api::kOk : api::kErrExists;
    }
    uint8_t field[11];
    // The entry stores 8 and 3 characters without the dot, padded with spaces, so "README.TXT"
    // becomes "README  TXT".
    std::memset(field, ' ', 11);
    std::memcpy(field, text, base);
    if (dot != nullptr) {
        std::memcpy(field + 8, dot + 1, ext);
    }
    // A first byte of 0xE5 marks a deleted entry, so a name that really begins with it is stored
    // with 0x05. This has to come before the checksum, which covers the bytes as stored.
    if (field[0] == 0xE5) {
        field[0] = 0x05;
    }
    uint8_t sum = 0;
    for (int i = 0; i < 11; ++i) {
        // The sum is rotated right by one bit before each byte is added. After 'A' it is 0x41, and
        // a following space gives 0x80 + 0x20 + 0x20 = 0xC0.
        sum = uint8_t(((sum & 1) << 7) + (sum >> 1) + field[i]);
    }
    std::memcpy(parent->Slot(own.shortSlot), field, 11);
    // Byte 12 holds the flags that show the base or extension in lower case. The new name is
    // stored in upper case, so they are cleared.
    parent->Slot(own.shortSlot)[12] = 0;
    // The long-name slots lie before the short entry, and each carries the checksum in byte 13.
    // With an old value there, readers would take the long name as an orphan and show only the
    // short one.
    for (uint32_t i = own.position; i < own.shortSlot; ++i) {
        parent->Slot(i)[13] = sum;
    }
    // An open file keeps its own copy of the entry, which must match the slot just written.
    // Otherwise the old name could return when that copy is used.
    if (object->IsFile()) {
        std::memcpy(static_cast<CFatFile*>(object)->m_entry, field, 11);
        static_cast<CFatFile*>(object)->m_entry[12] = 0;
    }
    parent->MarkDirty();
    LinkDirty(parent);
    return object->SetAltName(kNameLocale, text, uint32_t(n));
}

Result CFileSystemFat::IoControl(uint64_t code, const void* in, size_t inLength, void* out,
                                 size_t outLength, size_t* returned) {
    size_t local = 0;
    // From here on, done can be written through even when the caller passed no pointer for the
    // returned length.
    size_t* done = returned != nullptr ? returned : &local;
    *done = 0;
    if (m_pLog != nullptr) {
        m_pLog->Trace(16, 0, "CFileSystemFat::IoControl: %zu, [%p, %zx], [%p, %zx]", size_t(code),
                      in, inLength, out, outLength);
    }
    auto needOut = [&](size_t n) { return out != nullptr && outLength >= n; };
    auto needIn = [&](size_t n) { return in != nullptr && inLength >= n; };
    // The number of data clusters, and so the limit for the indexes in requests, which start at 0
    // for cluster 2.
    const uint64_t count = m_maxLcn - 2;
    switch (code) {
        case kIoGetFsType:
            if (!needOut(8)) {
                return api::kErrInvalid;
            }
            Put64(out, GetVozdFsType());
            *done = 8;
            return api::kOk;
        case kIoGetVolumeBitmap: {
            if (!needIn(4) || !needOut(8)) {
                return api::kErrInvalid;
            }
            const uint32_t index = Get32(in);
            if (index > count) {
                return api::kErrInvalid;
            }
            // The start is rounded down to a multiple of 8 so that the answer begins on a whole
            // byte. With count 20 and index 10, first is 8, 12 clusters are reported as left, and
            // (12 + 7) / 8 = 2 bytes are needed.
            const uint32_t first = index & ~7u;
            const uint64_t needed = (count - first + 7) / 8;
            if (outLength == 8) {
                return api::kErrBufferTooSmall;
            }
            const uint64_t given = std::min<uint64_t>(outLength - 8, needed);
            auto* o = static_cast<uint8_t*>(out);
            Put32(o, first);
            Put32(o + 4, uint32_t(count - first));
            // Every bit starts as used and only free clusters are cleared. Bits past the last
            // cluster in the final byte therefore read as used and cannot be taken for free space.
            std::memset(o + 8, 0xFF, size_t(given));
            const uint64_t end = std::min<uint64_t>(first + 8 * given, count);
            for (uint64_t i = first; i < end; ++i) {
                if (!IsClusterUsed(uint32_t(i + 2))) {
                    o[8 + (i - first) / 8] &= uint8_t(~(1u << ((i - first) & 7)));
                }
            }
            *done = size_t(given + 8);
            // A partial bitmap is still valid output. The header states all the clusters left from
            // first, so the caller can tell how much to ask for next.
            return given == needed ? api::kOk : api::kErrMoreData;
        }
        case kIoGetBytesPerVolume:
            if (!needOut(8)) {
                return api::kErrInvalid;
            }
            Put64(out, m_totalSectors << m_sectorShift);
            *done = 8;
            return api::kOk;
        case 13: {
            if (!needOut(8)) {
                return api::kErrInvalid;
            }
            // The cluster index is optional: without input, the answer is the byte offset of the
            // first data cluster.
            const uint32_t index = needIn(4) ? Get32(in) : 0;
            if (index >= count) {
                return api::kErrInvalid;
            }
            Put64(out, m_dataOffset + (uint64_t(index) << m_clusterShift));
            *done = 8;
            return api::kOk;
        }
        case 14: {
            if (!needIn(8) || !needOut(4)) {
                return api::kErrInvalid;
            }
            uint64_t offset;
            std::memcpy(&offset, in, 8);
            const uint64_t sector = offset >> m_sectorShift;
            if (sector >= (uint64_t(1) << 32) || sector < m_firstDataSector) {
                return api::kErrInvalid;
            }
            // The reverse of code 13, turning a byte offset into a cluster index. If data starts
            // at sector 1000 and a cluster has 8 sectors, sector 1020 gives 20 / 8 = 2. Offsets
            // before the data area or behind the last cluster are refused.
            const uint64_t index = (sector - m_firstDataSector) / m_boot.BPB_SecPerClus;
            if (index + 2 >= m_maxLcn) {
                return api::kErrInvalid;
            }
            Put32(out, uint32_t(index));
            *done = 4;
            return api::kOk;
        }
        case kIoGetDirty:
            if (!needOut(4)) {
                return api::kErrInvalid;
            }
            Put32(out, GetState() == kVolumeDirty ? 1 : 0);
            *done = 4;
            return api::kOk;
        case kIoSetDirty:
            return SetVolumeInfo(nullptr, 0, 0, nullptr, kVolumeDirty);
        case kIoClearDirty:
            return SetVolumeInfo(nullptr, 0, 0, nullptr, kVolumeClean);
        case kIoGetVolumeInfo: {
            if (!needOut(sizeof(VOZD_VOLUME_INFO))) {
                return api::kErrInvalid;
            }
            VOZD_VOLUME_INFO info{};
            std::strncpy(info.fsName, GetFsName(), sizeof(info.fsName) - 1);
            char label[32] = {};
            GetVolumeInfo(nullptr, nullptr, nullptr, nullptr, 0, nullptr, kNameUtf8, label,
                          sizeof(label), nullptr, nullptr);
            std::memcpy(info.label, label, 12);
            // At most 11 bytes of the label are kept, and the twelfth becomes the terminator.
            info.label[11] = 0;
            info.serial = base::LoadLe32(GetSerialNum());
            info.lastByteOffset = 0xFFFFFFFF;
            info.limit2 = 0xFFFFFFFF;
            info.maxNameLength = 255;
            info.flags = 6;
            if (m_readOnly || m_pDevice->IsReadOnly()) {
                info.flags |= 0x80000;
            }
            if (GetState() == kVolumeDirty) {
                info.flags |= 0x80000000u;
            }
            std::memcpy(out, &info, sizeof(info));
            *done = sizeof(info);
            return api::kOk;
        }
        case kIoGetBadBlocks: {
            if (!needOut(12)) {
                return api::kErrInvalid;
            }
            auto* o = static_cast<uint8_t*>(out);
            // The answer is a run count of 4 bytes, then 8 bytes per run. The 12 bytes required
            // above hold one run, hence the + 1; a buffer of 28 bytes gives 16 / 8 + 1 = 3 runs.
            const uint64_t capacity = (outLength - 12) / 8 + 1;
            uint32_t runs = 0;
            Put32(o, 0);
            for (uint32_t c = 2; c < m_maxLcn; ++c) {
                uint32_t v = 0;
                Result r = GetFAT(c, &v);
                // An inconsistent FAT entry does not stop the scan, since one damaged entry should
                // not hide the bad clusters after it. Other errors end the request.
                if (r != api::kOk && r != api::kErrInconsistent) {
                    return LogError(r, __LINE__);
                }
                if (v != kFatBad) {
                    continue;
                }
                uint32_t length = 1;
                while (c + length < m_maxLcn && GetFAT(c + length, &v) == api::kOk &&
                       v == kFatBad) {
                    ++length;
                }
                if (runs < capacity) {
                    Put32(o + 4 + runs * 8, c - 2);
                    Put32(o + 8 + runs * 8, length);
                }
                // Runs are counted even when they no longer fit, so with kErrMoreData the caller
                // learns the full number and can size the next buffer.
                ++runs;
                // The loop's own ++c adds the last step. For bad clusters 10 to 12 the run is
                // index 8 with length 3, c becomes 12 and the scan goes on at 13.
                c += length - 1;
            }
            Put32(o, runs);
            *done = 4 + 8 * size_t(std::min<uint64_t>(runs, capacity));
            return runs > capacity ? api::kErrMoreData : api::kOk;
        }
        case kIoSetBadBlocks: {
            if (!needIn(4)) {
                return api::kErrInvalid;
            }
            if (m_readOnly) {
                return api::kErrReadOnly;
            }
            const auto* b = static_cast<const uint8_t*>(in);
            // Limits the count stated in the input to the entries that fit in it.
            const uint64_t listed = std::min<uint64_t>(Get32(b), (inLength - 4) / 8);
            // Marks go only on free clusters (or ones already marked bad): a
            // cluster of a live chain is refused before anything changes.
            for (uint64_t k = 0; k < listed; ++k) {
                const uint32_t first = Get32(b + 4 + k * 8);
                const uint32_t length = Get32(b + 8 + k * 8);
                for (uint64_t i = first; i < uint64_t(first) + length && i < count; ++i) {
                    uint32_t v = 0;
                    const Result r = GetFAT(uint32_t(i + 2), &v);
                    if (r != api::kOk) {
                        return LogError(r, __LINE__);
                    }
                    if (v != kFatFree && v != kFatBad) {
                        return api::kErrInvalid;
                    }
                }
            }
            // The list replaces the old marks instead of adding to them: a bad cluster that is not
            // listed becomes free, and an empty list clears them all. The FAT and the bitmap are
            // changed together in both loops.
            for (uint32_t c = 2; c < m_maxLcn; ++c) {
                uint32_t v = 0;
                if (GetFAT(c, &v) == api::kOk && v == kFatBad) {
                    Result r = SetFAT(c, kFatFree);
                    if (r != api::kOk) {
                        return r;
                    }
                    MarkCluster(c, false);
                }
            }
            for (uint64_t k = 0; k < listed; ++k) {
                const uint32_t first = Get32(b + 4 + k * 8);
                const uint32_t length = Get32(b + 8 + k * 8);
                for (uint64_t i = first; i < uint64_t(first) + length && i < count; ++i) {
                    const Result r = SetFAT(uint32_t(i + 2), kFatBad);
                    if (r != api::kOk) {
                        return r;
                    }
                    MarkCluster(uint32_t(i + 2), true);
                }
            }
            return Flush(false);
        }
        case kIoGetRetrievalPointers: {
            if (!needOut(16)) {
                return api::kErrInvalid;
            }
            CFSObject* object = HandleOf(in, inLength);
            if (object == nullptr || inLength < 32) {
                return api::kErrInvalid;
            }
            const auto* b = static_cast<const uint8_t*>(in);
            if ((b[16] | b[17] << 8) != 0 || Get32(b + 20) != 0) {
                return api::kErrInvalid;
            }
            const uint32_t startVcn = Get32(b + 28);
            std::vector<FatRun> runs;
            Result r;
            if (object->IsFile()) {
                auto* file = static_cast<CFatFile*>(object);
                r = file->LoadRuns();
                runs = file->Runs();
            } else {
                auto* dir = static_cast<CFatDir*>(object);
                r = api::kOk;
                runs = dir->m_runs;
            }
            if (r != api::kOk) {
                return r;
            }
            auto* o = static_cast<uint8_t*>(out);
            Put32(o, 0);
            Put32(o + 4, startVcn);
            *done = 16;
            if (runs.empty()) {
                return api::kOk;
            }
            // The length of the chain in clusters. A start beyond it is invalid, while a start
            // exactly at the end has its own error code.
            const uint32_t total = runs.back().vcn + runs.back().length;
            if (startVcn > total) {
                return api::kErrInvalid;
            }
            if (startVcn == total) {
                return api::kErrInconsistent;
            }
            uint32_t extents = 0;
            for (const FatRun& run : runs) {
                if (run.vcn + run.length <= startVcn) {
                    continue;
                }
                // Only the first reported run can begin before the requested start. With runs of 4
                // clusters at 10 and 2 clusters at 20, a start of 2 gives the pairs (4, 10) and
                // (6, 18): the end of each run in the file, then its place on the volume counted
                // from 0.
                const uint32_t skip = startVcn > run.vcn ? startVcn - run.vcn : 0;
                const size_t at = 8 + size_t(extents) * 8;
                if (at + 8 > outLength) {
                    Put32(o, extents);
                    return api::kErrMoreData;
                }
                Put32(o + at, run.vcn + run.length);
                Put32(o + at + 4, run.lcn + skip - 2);
                ++extents;
                *done = at + 8 < 16 ? 16 : at + 8;
            }
            Put32(o, extents);
            return api::kOk;
        }
        case kIoGetSizes: {
            CFSObject* object = HandleOf(in, inLength);
            if (object == nullptr || !needOut(32)) {
                return api::kErrInvalid;
            }
            uint64_t size = 0, allocated = 0;
            if (object->IsFile()) {
                static_cast<CFatFile*>(object)->GetSize(&size, nullptr, &allocated);
            } else if (object->GetParent() == nullptr) {
                const auto* dir = static_cast<CFatDir*>(object);
                // Among directories only the root reports a size; the others answer zeros. A root
                // without a start cluster has no cluster chain, so its size is also 0.
                size = dir->m_start == 0 ? 0 : dir->GetSizeBytes();
                allocated = size;
            }
            auto* o = static_cast<uint8_t*>(out);
            Put64(o, allocated);
            Put64(o + 8, size);
            Put64(o + 16, size);
            Put64(o + 24, 0);
            *done = 32;
            return api::kOk;
        }
        case kIoGetAttributes: {
            CFSObject* object = HandleOf(in, inLength);
            if (object == nullptr || !needOut(4)) {
                return api::kErrInvalid;
            }
            FileInfo info{};
            uint32_t attributes = 0;
            // The root has no entry to read attributes from and answers 0, as does an object whose
            // information cannot be read.
            if (object->GetParent() != nullptr && object->GetObjectInfo(&info) == api::kOk) {
                attributes = info.attributes2 & 0xFF;
            }
            Put32(out, attributes);
            *done = 4;
            return api::kOk;
        }
        case kIoSetRetrievalPointers: {
            // The record is 8 bytes and 8 per extent; checked in 64 bits so
            // that no count wraps past the input.
            CFSObject* object = HandleOf(in, inLength);
            if (!needIn(28) || object == nullptr || !object->IsFile()) {
                return api::kErrInvalid;
            }
            const auto* b = static_cast<const uint8_t*>(in);
            if ((b[16] | b[17] << 8) != 0 || Get32(b + 20) != 0) {
                return api::kErrInvalid;
            }
            const uint64_t offset = uint64_t(b[18] | b[19] << 8);
            // With the record at offset 32 and 3 extents, the input must have 32 + 8 + 24 = 64
            // bytes.
            if (offset + 8 > inLength || offset + 8 + 8 * uint64_t(Get32(b + offset)) > inLength) {
                return api::kErrInvalid;
            }
            auto* file = static_cast<CFatFile*>(object);
            const uint64_t startVcn = Get32(b + offset + 4);
            // The file is first set to the length at which the extents begin, since SetExtents
            // continues from there.
            Result r = file->SetSize(startVcn << m_clusterShift, nullptr, nullptr);
            if (r == api::kOk) {
                r = file->SetExtents(b + offset, size_t(inLength - offset));
            }
            return r != api::kOk ? LogError(r, __LINE__) : api::kOk;
        }
        case kIoGetFatBoot: {
            if (!needOut(sizeof(VOZD_FILESYSTEM_STATISTICS))) {
                return api::kErrInvalid;
            }
            // The type and version are filled in on a copy, so the volume's own counters stay as
            // they are.
            VOZD_FILESYSTEM_STATISTICS copy = m_stats;
            copy.fsType = uint16_t(GetVozdFsType());
            copy.version = 1;
            std::memcpy(out, &copy, sizeof(copy));
            *done = sizeof(copy);
            return api::kOk;
        }
        case kIoTrimRange: {
            CFSObject* object = HandleOf(in, inLength);
            if (object == nullptr || !needIn(40)) {
                if (m_pLog != nullptr) {
                    void* handle = nullptr;
                    if (in != nullptr && inLength >= sizeof(handle)) {
                        std::memcpy(&handle, in, sizeof(handle));
                    }
                    m_pLog->Trace(16, 0, "Invalid object handle %p", handle);
                }
                return api::kErrInvalid;
            }
            if (!needOut(24)) {
                return api::kErrInvalid;
            }
            const auto* b = static_cast<const uint8_t*>(in);
            uint64_t start, length, minimum;
            std::memcpy(&start, b + 16, 8);
            std::memcpy(&length, b + 24, 8);
            std::memcpy(&minimum, b + 32, 8);
            uint64_t trimmed = 0;
            const Result r = Trim(start, length, minimum, &trimmed);
            // All request fields are read before the answer is cleared, so the caller may use one
            // buffer for both. The answer is filled in even when Trim fails, with the amount it
            // reported up to then.
            std::memset(out, 0, 24);
            Put64(static_cast<uint8_t*>(out) + 8, trimmed);
            *done = 24;
            return r;
        }
        case kIoMoveFile:
            // The input is checked; moving clusters is the defragmenter's,
            // through the objects' MoveFile.
            if (!needIn(48) || HandleOf(in, inLength) == nullptr) {
                return api::kErrInvalid;
            }
            return api::kErrNotSupported;
        case kIoQueryFsExtend:
            if (!needOut(8)) {
                if (m_pLog != nullptr) {
                    m_pLog->Trace(16, 0,
                                  out == nullptr ? "No output buffer"
                                                 : "Output buffer is too small to return any data");
                }
                return api::kErrInvalid;
            }
            return OnQueryFsExtend(out, done);
        case kIoFsExtend: {
            VOZD_FS_EXTEND request;
            if (!ReadRequest(in, inLength, &request)) {
                return api::kErrInvalid;
            }
            return ExtendVolume(request.sink, request.verify != 0, request.newSize, request.saver);
        }
        case kIoQueryFsShrink:
            if (!needOut(8)) {
                if (m_pLog != nullptr) {
                    m_pLog->Trace(16, 0,
                                  out == nullptr ? "No output buffer"
                                                 : "Output buffer is too small to return any data");
                }
                return api::kErrInvalid;
            }
            return OnQueryFsShrink(in, inLength, out, done);
        case kIoFsShrink:
            return OnFsShrink(in, inLength);
        case kIoFsWipe: {
            // Wipe works from the directory entries and the bitmap, so no file may be open, and
            // one live directory at most.
            if (m_liveDirs > 1 || m_liveFiles != 0) {
                api::IMessage* sink = nullptr;
                if (needIn(24)) {
                    std::memcpy(&sink, in, sizeof sink);
                }
                if (sink != nullptr) {
                    sink->PutMessage(1,
                                     "This operation requires no opened files and/or direcrories");
                }
                return api::kErrObjectsOpen;
            }
            // Bit 1 stands for free clusters and bit 0 for file tails. An input shorter than 24
            // bytes means both, with zeros. A fill function in the input is called in this process
            // and must stay valid until Wipe returns.
            uint32_t flags = 3;
            void (*fill)(unsigned char*, unsigned long) = nullptr;
            if (needIn(24)) {
                flags = Get32(static_cast<const uint8_t*>(in) + 8);
                std::memcpy(&fill, static_cast<const uint8_t*>(in) + 16, sizeof fill);
            }
            return Wipe((flags & 2) != 0, (flags & 1) != 0, fill);
        }
        case kIoFsSieve: {
            uint32_t step = 2;
            bool toFile = false;
            if (needIn(16)) {
                step = Get32(static_cast<const uint8_t*>(in) + 8);
                toFile = (Get32(static_cast<const uint8_t*>(in) + 12) & 1) != 0;
            } else if (needIn(8)) {
                step = Get32(in);
            }
            // With a step of 1, every free cluster would be marked in the bitmap and no free space
            // would be left.
            step = std::max<uint32_t>(step, 2);
            uint64_t changed = 0;
            const Result r = Sieve(step, toFile, &changed);
            // The count is optional output: a missing or short buffer does not turn a finished run
            // into an error.
            if (r == api::kOk && needOut(8)) {
                Put64(out, changed);
                *done = 8;
            }
            return r;
        }
        case kIoSetShortName: {
            CFSObject* object = HandleOf(in, inLength);
            if (object == nullptr || !needIn(19)) {
                return api::kErrInvalid;
            }
            if (m_readOnly) {
                return api::kErrReadOnly;
            }
            const auto* b = static_cast<const uint8_t*>(in);
            const uint32_t length = b[16] | b[17] << 8;
            // An 8.3 name has at most 8 + 1 + 3 = 12 characters.
            if (length > 12) {
                return api::kErrNameTooLong;
            }
            // The name starts at byte 19, so 12 characters of 2 bytes need 19 + 24 = 43 bytes of
            // input. The lower limit of 1 still requires a byte per character if the unit size
            // comes back as 0.
            if (19 + uint64_t(length) * std::max<uint32_t>(1, NameUnitSize(b[18])) > inLength) {
                return api::kErrInvalid;
            }
            return SetShortName(object, b[18], b + 19, length);
        }
        default:
            if (m_pLog != nullptr) {
                m_pLog->Trace(16, 0, "CFileSystemFat::IoControl: I/O code %u is not implemented",
                              uint32_t(code));
            }
            return api::kErrNotSupported;
    }
}

}  // namespace VOZD
