// Control code 32: what deleted data may leave on an NTFS volume is
// overwritten: the free clusters and the MFT zone, the unused tails of the
// files' records and last clusters, the free MFT records; short names are
// removed on request.
#include <algorithm>
#include <cstring>

#include "vozd/src/fs_helpers.h"
#include "vozd/src/fs_ioctl.h"
#include "vozd/src/ntfs/dirntfs.h"
#include "vozd/src/ntfs/frecord.h"
#include "vozd/src/ntfs/ntfs_fs.h"
#include "vozd/src/ntfs/ondisk.h"

namespace VOZD {

namespace {

constexpr uint64_t kWipeBufferBytes = 0x800000;
constexpr uint8_t kWipeTailsAndRecords = 1;
constexpr uint8_t kWipeFreeClusters = 2;
constexpr uint8_t kWipeShortNames = 4;

using FillFn = void (*)(unsigned char*, unsigned long);

struct WipeRequest {
    api::IMessage* sink = nullptr;
    uint8_t flags = kWipeTailsAndRecords | kWipeFreeClusters;
    FillFn fill = nullptr;
};

// A free record as it should read: its header as the volume wrote it (the
// sequence number stays, so that stale references still see a reuse), no
// attributes and nothing after the end marker. False when the old image is
// no usable record header: a plain one is made then.
void EmptyRecord(const uint8_t* old, bool oldUsable, uint32_t size, uint32_t number, uint8_t* out) {
    std::memset(out, 0, size);
    const uint32_t strides = size / ntfs_msh::kStride;
    uint16_t usaOffset = ntfs_rec::kUsa;
    uint16_t attrOffset = uint16_t((2 * strides + 51) & ~7u);
    uint16_t sequence = 0;
    if (oldUsable) {
        usaOffset = NtfsLoad16(old, ntfs_rec::kUsaOffset);
        attrOffset = NtfsLoad16(old, ntfs_rec::kAttrOffset);
        sequence = NtfsLoad16(old, ntfs_rec::kSequence);
        NtfsStore64(out, ntfs_rec::kLsn, NtfsLoad64(old, ntfs_rec::kLsn));
    }
    NtfsStore32(out, ntfs_rec::kSignature, kNtfsSigFile);
    NtfsStore16(out, ntfs_rec::kUsaOffset, usaOffset);
    NtfsStore16(out, ntfs_rec::kUsaCount, uint16_t(strides + 1));
    NtfsStore16(out, ntfs_rec::kSequence, sequence);
    NtfsStore16(out, ntfs_rec::kAttrOffset, attrOffset);
    NtfsStore32(out, ntfs_rec::kBytesInUse, attrOffset + 8u);
    NtfsStore32(out, ntfs_rec::kBytesAllocated, size);
    if (usaOffset >= 48) {
        NtfsStore32(out, ntfs_rec::kRecordNumber, number);
    }
    NtfsStore32(out, attrOffset, kNtfsEndMarker);
    if (oldUsable) {
        // The update sequence number the volume last wrote.
        NtfsStore16(out, usaOffset, NtfsLoad16(old, usaOffset));
    }
}

// Whether a read record image has a header an empty record can keep.
bool UsableHeader(const uint8_t* image, uint32_t size) {
    if (NtfsLoad32(image, ntfs_rec::kSignature) != kNtfsSigFile) {
        return false;
    }
    const uint32_t strides = size / ntfs_msh::kStride;
    const uint16_t usaOffset = NtfsLoad16(image, ntfs_rec::kUsaOffset);
    const uint16_t usaCount = NtfsLoad16(image, ntfs_rec::kUsaCount);
    const uint16_t attrOffset = NtfsLoad16(image, ntfs_rec::kAttrOffset);
    return usaOffset >= ntfs_rec::kMinUsaOffset && (usaOffset & 1) == 0 &&
           usaCount == strides + 1 && attrOffset % 8 == 0 &&
           attrOffset >= usaOffset + 2u * usaCount && attrOffset + 8u <= size;
}

}  // namespace

Result CFileSystemNtfs::WipeClusters(api::IMessage* sink, uint64_t first, uint64_t count,
                                     uint8_t* buffer, uint32_t bufferClusters, FillFn fill) {
    while (count != 0) {
        const uint64_t n = std::min<uint64_t>(count, bufferClusters);
        if (sink != nullptr) {
            sink->StepIt(n);
            if (sink->IsBreak(false)) {
                return api::kErrCancelled;
            }
        }
        const uint64_t bytes = n << m_ClusterBits;
        if (fill != nullptr) {
            fill(buffer, static_cast<unsigned long>(bytes));
        }
        const Result r = ReadWriteBytes(first << m_ClusterBits, bytes, buffer, RW_WRITE);
        if (r != api::kOk && sink != nullptr) {
            char a[32];
            char b[32];
            sink->PutMessage(api::kMsgInfo, "Can't wipe range [0x%s-0x%s), Error 0x%x.",
                             U64toAh(first, a), U64toAh(first + n, b), unsigned(r));
        }
        first += n;
        count -= n;
    }
    return api::kOk;
}

Result CFileSystemNtfs::OnFsWipe() {
    api::IBaseLog* log = GetLog();
    if (log != nullptr) {
        log->Trace(16, 6, "ioctl:OnFsWipe");
    }
    const uint64_t freeAtStart = m_ClusterBitmap != nullptr ? m_ClusterBitmap->GetZeros() : 0;
    WipeRequest req;
    if (m_Request.in != nullptr && m_Request.inLength >= 24) {
        std::memcpy(&req.sink, m_Request.in, sizeof req.sink);
        req.flags = m_Request.in[8];
        std::memcpy(&req.fill, m_Request.in + 16, sizeof req.fill);
    }
    VOZD_FS_WIPE_STAT* stat = nullptr;
    if (m_Request.out != nullptr && m_Request.outLength >= sizeof(VOZD_FS_WIPE_STAT)) {
        stat = reinterpret_cast<VOZD_FS_WIPE_STAT*>(m_Request.out);
        std::memset(stat, 0, sizeof *stat);
        *m_Request.returned = sizeof *stat;
    }
    api::IMessage* sink = req.sink;
    if (m_OpenDirs > 1 || m_OpenFiles != 0 || m_OpenEnums != 0) {
        if (sink != nullptr) {
            sink->PutMessage(api::kMsgInfo,
                             "This operation requires no opened files and/or direcrories.");
        }
        return api::kErrCancelled;
    }
    if (m_ClusterBitmap == nullptr || m_MftBitmap == nullptr || m_MftRecord == nullptr) {
        return NTFS_FAIL(log, api::kErrInconsistent);
    }
    const uint32_t bufferClusters =
        uint32_t((kWipeBufferBytes + m_ClusterSize - 1) >> m_ClusterBits);
    auto* buffer =
        static_cast<uint8_t*>(Memory()->Malloc(size_t(bufferClusters) << m_ClusterBits, 1));
    if (buffer == nullptr) {
        return NTFS_FAIL(log, api::kErrNoMemory);
    }
    struct FreeOnExit {
        api::IBaseMemoryManager* mm;
        uint8_t* p;
        ~FreeOnExit() { mm->Free(p); }
    } freeBuffer{Memory(), buffer};
    const uint32_t records = std::min<uint32_t>(m_UsedRecords, uint32_t(m_MftBitmap->m_nBits));
    char hex[32];
    Result r = api::kOk;

    // Loads record i as a base file record with its attribute list; null
    // for free, unreadable and extension records.
    auto loadBase = [&](uint32_t i, bool report) -> CFileMFTRecord* {
        Result e = api::kOk;
        CAutoFileMFTRecord rec(LoadRecord(this, i, &e));
        if (rec.Get() == nullptr || !rec->InUse() || rec->BaseReference().number != 0) {
            return nullptr;
        }
        if (rec->LoadAttributeList() != api::kOk) {
            if (report && sink != nullptr) {
                sink->PutMessage(api::kMsgInfo,
                                 "File 0x%s is not wiped due to initialization error.",
                                 U64toAh(i, hex));
            }
            return nullptr;
        }
        return rec.Detach();
    };

    if (req.flags & kWipeShortNames) {
        if (sink != nullptr) {
            sink->NewProgress(0, records > 16 ? records - 16 : 0, "Removing short names...");
        }
        for (uint32_t i = 16; i < records; ++i) {
            if (sink != nullptr) {
                sink->StepIt(1);
                if (sink->IsBreak(false)) {
                    return api::kErrCancelled;
                }
            }
            if (!m_MftBitmap->IsUsed(i, 1)) {
                continue;
            }
            CAutoFileMFTRecord rec(loadBase(i, false));
            if (rec.Get() == nullptr) {
                continue;
            }
            if (rec->RemoveShortName(sink, stat) != api::kOk && sink != nullptr) {
                sink->PutMessage(api::kMsgInfo, "Short name of file 0x%s is not removed.",
                                 U64toAh(i, hex));
            }
            (void)rec->Flush(nullptr, false);
        }
    }

    if ((req.flags & kWipeFreeClusters) && freeAtStart != 0) {
        if (sink != nullptr) {
            sink->NewProgress(0, freeAtStart, "Clearing free clusters ...");
        }
        uint64_t runStart = 0;
        uint64_t runLength = 0;
        auto flushRun = [&]() -> Result {
            const Result e = runLength != 0 ? WipeClusters(sink, runStart, runLength, buffer,
                                                           bufferClusters, req.fill)
                                            : api::kOk;
            runLength = 0;
            return e;
        };
        for (uint64_t c = 0; r == api::kOk && c < m_TotalClusters; ++c) {
            if (m_ClusterBitmap->IsUsed(c, 1)) {
                r = flushRun();
                continue;
            }
            if (runLength == 0) {
                runStart = c;
            }
            if (++runLength == bufferClusters) {
                r = flushRun();
            }
        }
        if (r == api::kOk) {
            r = flushRun();
        }
        const uint64_t zone = m_ClusterBitmap->GetZoneLen();
        if (r == api::kOk && zone != 0) {
            r = WipeClusters(sink, m_ClusterBitmap->GetZoneBit(), zone, buffer, bufferClusters,
                             req.fill);
        }
        if (r != api::kOk) {
            return r;
        }
        if (stat != nullptr) {
            stat->reserved = freeAtStart;
        }
    }

    if (req.flags & kWipeTailsAndRecords) {
        if (sink != nullptr) {
            sink->NewProgress(0, records, "Wiping files and directories tails...");
        }
        auto* image = static_cast<uint8_t*>(Memory()->Malloc(2 * size_t(m_RecordSize), 1));
        if (image == nullptr) {
            return NTFS_FAIL(log, api::kErrNoMemory);
        }
        struct FreeImage {
            api::IBaseMemoryManager* mm;
            uint8_t* p;
            ~FreeImage() { mm->Free(p); }
        } freeImage{Memory(), image};
        uint8_t* empty = image + m_RecordSize;
        for (uint32_t i = 0; i < records; ++i) {
            if (sink != nullptr) {
                sink->StepIt(1);
                if (sink->IsBreak(false)) {
                    return api::kErrCancelled;
                }
            }
            if (i > 15 && !m_MftBitmap->IsUsed(i, 1)) {
                // A free record keeps nothing of the file that had it.
                bool damaged = false;
                const Result read = ReadWriteRecord(i, image, RW_READ, &damaged);
                const bool usable = read == api::kOk && UsableHeader(image, m_RecordSize);
                EmptyRecord(image, usable, m_RecordSize, i, empty);
                if (usable && std::memcmp(image, empty, m_RecordSize) == 0) {
                    continue;
                }
                const Result w = ReadWriteRecord(i, empty, RW_WRITE, nullptr);
                if (w != api::kOk && sink != nullptr) {
                    sink->PutMessage(api::kMsgInfo, "Some of the tails of file 0x%s are not wiped.",
                                     U64toAh(i, hex));
                }
                continue;
            }
            CAutoFileMFTRecord held;
            CFileMFTRecord* rec = nullptr;
            if (i == 0) {
                rec = m_MftRecord;
            } else {
                held.Reset(loadBase(i, true));
                rec = held.Get();
            }
            if (rec == nullptr) {
                continue;
            }
            const Result t =
                rec->WipeTails(sink, buffer, bufferClusters << m_ClusterBits, req.fill, stat);
            if (t == api::kErrCancelled) {
                return t;
            }
            if (t != api::kOk && sink != nullptr) {
                sink->PutMessage(api::kMsgInfo, "Some of the tails of file 0x%s are not wiped.",
                                 U64toAh(i, hex));
            }
        }
    }
    return Flush(false);
}

}  // namespace VOZD
