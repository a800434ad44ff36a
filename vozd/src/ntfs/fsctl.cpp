// Control codes of a mounted NTFS volume: the dispatcher with its table of
// codes and buffer minimums, the resolution of per-file handles and the
// simple volume queries. Extend and shrink are in ntfs_resize.cpp.
#include <algorithm>
#include <cstring>

#include "vozd/src/fs_ioctl.h"
#include "vozd/src/ntfs/attrib.h"
#include "vozd/src/ntfs/dirntfs.h"
#include "vozd/src/ntfs/frecord.h"
#include "vozd/src/ntfs/ntfs_fs.h"

namespace VOZD {

namespace {

using Handler = Result (CFileSystemNtfs::*)();

// IoControl settles the length checks from this entry before the handler runs, so a handler may
// read its fixed input fields and write its fixed output fields without testing again. Whoever
// moves a field in a handler has to keep the minimum here in step with it.
struct CodeEntry {
    uint64_t code;
    Handler handler;  // null: accepted, served by a later handler
    // When true, the input begins with an object handle, which IoControl turns into the object,
    // record and parent of m_Request. The handle is copied out on the strength of minIn alone, so
    // such an entry needs a minimum of at least a pointer's size; the smallest one in the table is
    // 16.
    bool perFile;
    uint32_t minIn;   // 0: not checked
    uint32_t minOut;  // 0: not checked
};

using V = CFileSystemNtfs;

// The row for kIoReadStream asks for 36 input bytes, which end just where its handler expects the
// attribute name, and for 1 output byte. kIoGetVolumeLcn2Lbo has no input minimum because its
// handler takes a missing cluster number as 0.
constexpr CodeEntry kCodes[] = {
    {kIoGetFsType, &V::OnGetFsType, false, 0, 8},
    {kIoGetVolumeBitmap, &V::OnGetVolumeBitmap, false, 4, 8},
    {kIoGetFsVersion, &V::OnGetFsVersion, false, 0, 4},
    {kIoGetBytesPerVolume, &V::OnGetBytesPerVolume, false, 0, 8},
    {kIoGetVolumeLcn2Lbo, &V::OnGetVolumeLcn2Lbo, false, 0, 8},
    {kIoGetVolumeLbo2Lcn, &V::OnGetVolumeLbo2Lcn, false, 8, 4},
    {kIoGetDirty, &V::OnGetDirty, false, 0, 4},
    {kIoSetDirty, &V::OnSetDirty, false, 0, 0},
    {kIoClearDirty, &V::OnClearDirty, false, 0, 0},
    {kIoGetVolumeInfo, &V::OnGetVolumeInfo, false, 0, 200},
    {kIoGet8Dot3, &V::OnGet8Dot3, false, 0, 4},
    {kIoQueryFsExtend, &V::OnQueryFsExtend, false, 0, 8},
    {kIoFsExtend, &V::OnFsExtend, false, 24, 0},
    {kIoFsResetLog, &V::OnFsResetLog, false, 0, 0},
    {kIoFsWipe, &V::OnFsWipe, false, 0, 0},
    {kIoQueryFsShrink, &V::OnQueryFsShrink, false, 0, 8},
    {kIoFsShrink, &V::OnFsShrink, false, 0, 0},
    {kIoFsMarkUsed, nullptr, false, 16, 0},
    {kIoFsMarkFree, nullptr, false, 16, 0},
    {kIoFsSieve, nullptr, false, 0, 0},
    {kIoGetBadBlocks, &V::OnGetBadBlocks, false, 0, 4},
    {kIoSetBadBlocks, nullptr, false, 4, 0},
    {kIoTrimRange, nullptr, false, 40, 24},
    {kIoGetRetrievalPointers, &V::OnGetRetrievalPointers, true, 32, 16},
    {kIoSetRetrievalPointers, nullptr, true, 28, 0},
    {kIoGetCompression, &V::OnGetCompression, true, 16, 4},
    {kIoSetCompression, &V::OnSetCompression, true, 36, 0},
    {kIoGetSparse, &V::OnGetSparse, true, 16, 4},
    {kIoSetSparse, &V::OnSetSparse, true, 32, 4},
    {kIoGetSecurityDesc, &V::OnGetSecurityDesc, true, 16, 8},
    {kIoSetSecurityDesc, &V::OnSetSecurityDesc, true, 24, 0},
    {kIoMoveFile, nullptr, true, 48, 0},
    {kIoGetTimes, &V::OnGetTimes, true, 16, 32},
    {kIoSetTimes, &V::OnSetTimes, true, 48, 0},
    {kIoIsMetaFile, &V::OnIsMetaFile, true, 16, 4},
    {kIoSetShortName, &V::OnSetShortName, true, 19, 0},
    {kIoGetObjectId, &V::OnGetObjectId, true, 16, 16},
    {kIoSetObjectId, &V::OnSetObjectId, true, 32, 0},
    {kIoDeleteObjectId, &V::OnDeleteObjectId, true, 16, 0},
    {kIoGetSizes, &V::OnGetSizes, true, 16, 32},
    {kIoSetValidData, &V::OnSetValidData, true, 24, 0},
    {kIoSetZeroData, &V::OnSetZeroData, true, 32, 0},
    {kIoGetAttributes, &V::OnGetAttributes, true, 16, 4},
    {kIoGetReparsePoint, &V::OnGetReparsePoint, true, 16, 4},
    {kIoSetAttributes, &V::OnSetAttributes, true, 20, 0},
    {kIoGetStreams, &V::OnGetStreams, true, 16, 48},
    {kIoSetStreams, &V::OnSetStreams, true, 16, 0},
    {kIoReadStream, &V::OnReadStream, true, 36, 1},
    {kIoWriteStream, &V::OnWriteStream, true, 36, 8},
    {kIoCreateStream, &V::OnCreateStream, true, 28, 0},
    {kIoDeleteStream, &V::OnDeleteStream, true, 28, 0},
    {kIoSetStreamSize, &V::OnSetStreamSize, true, 44, 0},
    {kIoGetRawRecord, &V::OnGetRawRecord, true, 16, 12},
    {kIoGetRawRecordNum, &V::OnGetRawRecordNum, false, 4, 12},
    {kIoGetMftZone, &V::OnGetMftZone, false, 0, 8},
    {kIoGetNtfsInfo, &V::OnGetNtfsInfo, false, 0, 100},
    {kIoMftCompact, nullptr, false, 0, 0},
    {kIoGetNtfsEntriesCount, &V::OnGetNtfsEntriesCount, false, 0, 24},
    {kIoMftDefrag, nullptr, false, 0, 0},
    {kIoGetNtfsNames, &V::OnGetNtfsNames, false, 8, 70},
};

// A plain scan that stops at the first match, so a second row with the same code would never be
// reached. Null means that the code has no row at all.
const CodeEntry* FindCode(uint64_t code) {
    for (const CodeEntry& e : kCodes)
        if (e.code == code)
            return &e;
    return nullptr;
}

void Put32(uint8_t* p, uint32_t v) {
    NtfsStore32(p, 0, v);
}
void Put64(uint8_t* p, uint64_t v) {
    NtfsStore64(p, 0, v);
}

}  // namespace

// The request is checked against its table row, stored in m_Request and handed to the handler,
// which takes no arguments and finds everything there. There is one m_Request per volume object,
// so two requests on the same volume must not overlap: the second would replace the buffers under
// the first.
Result CFileSystemNtfs::IoControl(uint64_t code, const void* in, size_t inLength, void* out,
                                  size_t outLength, size_t* returned) {
    api::IBaseLog* log = GetLog();
    size_t local = 0;
    // With a local to point at, handlers can write through m_Request.returned without a null test.
    // The zero stored next is the result for the early exits and for handlers that have no output
    // to report.
    if (returned == nullptr)
        returned = &local;
    *returned = 0;
    const CodeEntry* e = FindCode(code);
    if (e == nullptr) {
        if (log != nullptr)
            log->Trace(2, 0, "CFileSystemNtfs::IoControl(%zu): is not implemented", size_t(code));
        return api::kErrNotSupported;
    }
    if (e->minIn != 0 && (in == nullptr || inLength < e->minIn)) {
        if (log != nullptr)
            log->Trace(16, 6, "CFileSystemNtfs::IoControl(%zu): input buffer 0x%zx is too small",
                       size_t(code), inLength);
        return NTFS_FAIL(log, api::kErrInvalid);
    }
    if (e->minOut != 0) {
        if (out == nullptr) {
            if (log != nullptr)
                log->Trace(16, 6, "CFileSystemNtfs::IoControl(%zu): output buffer required",
                           size_t(code));
            return NTFS_FAIL(log, api::kErrInvalid);
        }
        // A missing output buffer is an invalid call, but a short one gets a code of its own, so
        // that the caller can tell that a larger buffer would help. Asking for kIoGetNtfsInfo with
        // 64 bytes against its 100 ends here.
        if (outLength < e->minOut) {
            if (log != nullptr)
                log->Trace(16, 6,
                           "CFileSystemNtfs::IoControl(%zu): output buffer %zu is too small to "
                           "return any data",
                           size_t(code), outLength);
            return api::kErrBufferTooSmall;
        }
    }
    // The whole request is replaced, with object, record and parent null, so nothing of an earlier
    // per-file call shows through in a volume call. The buffers are borrowed from the caller and
    // hold good only until this call returns.
    m_Request = IoRequest{static_cast<const uint8_t*>(in),
                          inLength,
                          static_cast<uint8_t*>(out),
                          outLength,
                          returned,
                          code,
                          nullptr,
                          nullptr,
                          nullptr};
    if (e->perFile) {
        void* handle = nullptr;
        // Copied byte by byte rather than read through a cast, as the input is a plain buffer that
        // need not be aligned for a pointer.
        std::memcpy(&handle, in, sizeof(handle));
        CDirNtfs* parent = nullptr;
        CFileMFTRecord* rec = CastFsObject(static_cast<CFSObject*>(handle), &parent);
        if (rec == nullptr) {
            if (log != nullptr)
                log->Trace(16, 6, "CFileSystemNtfs::IoControl(%zu): invalid object handle %p",
                           size_t(code), handle);
            return NTFS_FAIL(log, api::kErrInvalid);
        }
        // Per-file handlers use object and record without a null test because both are known to be
        // set here. The parent carries no such promise, which is why OnSetShortName looks for one
        // itself.
        m_Request.object = static_cast<CFSObject*>(handle);
        m_Request.record = rec;
        m_Request.parent = parent;
    }
    // Tested last, so a row without a handler still has its sizes and handle checked: a bad handle
    // gives kErrInvalid, a good one kErrNotSupported.
    if (e->handler == nullptr)
        return api::kErrNotSupported;
    return (this->*(e->handler))();
}

// The handle is taken only when it is one of this volume's open objects:
// a stale or foreign pointer is never dereferenced.
CFileMFTRecord* CFileSystemNtfs::CastFsObject(CFSObject* object, CDirNtfs** parent) {
    // Cleared before any test, so that the failing returns below leave the caller with a null
    // parent and not an old value.
    if (parent != nullptr)
        *parent = nullptr;
    // These lookups have to come before GetType below, the first use of the object itself.
    // Detached objects are kept in a set of their own and are accepted as well.
    if (object == nullptr ||
        (!IsOpenObject(object) && m_DetachedObjects.count(static_cast<const void*>(object)) == 0))
        return nullptr;
    CFileMFTRecord* rec = nullptr;
    CDirNtfs* up = nullptr;
    if (object->GetType() == CFSObject::kDirectory) {
        auto* dir = static_cast<CDirNtfs*>(object);
        rec = dir->Record();
        // The root directory stands as its own parent, so a later flush through m_Request.parent
        // has a directory to work with there too.
        up = dir == GetRoot() ? dir : static_cast<CDirNtfs*>(dir->GetParent());
    } else if (object->GetType() == CFSObject::kFileObject) {
        auto* file = static_cast<CFileNtfs*>(object);
        rec = file->Record();
        up = static_cast<CDirNtfs*>(file->GetParent());
    }
    if (rec == nullptr)
        return nullptr;
    // A record may be known by number while its image is not loaded yet. It is loaded here, on
    // first use, and a failed load is reported like a bad handle.
    if (rec->Image() == nullptr && rec->Init(rec->m_Number) != api::kOk)
        return nullptr;
    if (parent != nullptr)
        *parent = up;
    return rec;
}

Result CFileSystemNtfs::OnGetFsType() {
    if (GetLog() != nullptr)
        GetLog()->Trace(16, 6, "ioctl:OnGetFsType => NTFS");
    Put64(m_Request.out, 2);
    *m_Request.returned = 8;
    return 0;
}

// The output is the first cluster covered (4 bytes), the number of clusters from there to the end
// (4 bytes) and then one bit per cluster, lowest bit first, where 1 means used.
Result CFileSystemNtfs::OnGetVolumeBitmap() {
    uint32_t first = 0;
    std::memcpy(&first, m_Request.in, 4);
    if (GetLog() != nullptr)
        GetLog()->Trace(16, 6, "ioctl:OnGetVolumeBitmap from %x", first);
    if (first > m_TotalClusters)
        return api::kErrInvalid;
    if (m_ClusterBitmap == nullptr)
        return NTFS_FAIL(GetLog(), api::kErrInconsistent);
    // The map starts on a byte boundary, so the first cluster is rounded down to a multiple of 8.
    // Asking from cluster 21 gives base 16, and cluster 21 is then bit 5 of the first byte.
    const uint32_t base = first & ~7u;
    Put32(m_Request.out, base);
    Put32(m_Request.out + 4, m_TotalClusters - base);
    // Rounded up to whole bytes: on a volume of 1003 clusters with base 16, 987 clusters remain
    // and take 124 bytes.
    const uint64_t wanted = (uint64_t{m_TotalClusters - base} + 7) / 8;
    const uint64_t room = m_Request.outLength - 8;
    if (room == 0)
        return api::kErrBufferTooSmall;
    const uint64_t copied = wanted < room ? wanted : room;
    // From the bitmap in memory: its stored form may be behind.
    for (uint64_t i = 0; i < copied; ++i) {
        const uint64_t c = base + 8 * i;
        const uint64_t bits = std::min<uint64_t>(8, m_TotalClusters - c);
        // Bits past the last cluster are preset to used, so nobody takes them for free space. With
        // 1003 clusters the last byte starts at 1000 and holds 3 real bits, so it begins as 0xF8;
        // for a full byte the shift leaves 0.
        uint8_t byte = uint8_t(0xFF << bits);  // padding past the last cluster
        if (m_ClusterBitmap->IsUsed(c, bits)) {
            byte = 0xFF;
        } else if (!m_ClusterBitmap->IsFree(c, bits)) {
            // Only a byte with both used and free clusters gets here; the two range tests above
            // settle the uniform ones in a single call each.
            for (uint64_t b = 0; b < bits; ++b)
                if (m_ClusterBitmap->IsUsed(c + b, 1))
                    byte = uint8_t(byte | (1u << b));
        }
        m_Request.out[8 + i] = byte;
    }
    *m_Request.returned = size_t(copied + 8);
    // On kErrMoreData the bytes already copied are good, and the caller can go on from the base
    // plus 8 times their number.
    return copied == wanted ? api::kOk : api::kErrMoreData;
}

Result CFileSystemNtfs::OnGetFsVersion() {
    if (GetLog() != nullptr)
        GetLog()->Trace(16, 6, "ioctl:OnGetFsVersion => %d.%02d", m_NtfsVersion >> 8,
                        m_NtfsVersion & 0xF);
    // The version keeps its major part above bit 8 and its minor part below: 0x301 is returned as
    // the bytes 3 and 1.
    m_Request.out[0] = uint8_t(m_NtfsVersion >> 8);
    m_Request.out[1] = uint8_t(m_NtfsVersion);
    m_Request.out[2] = uint8_t(m_LogVersion >> 16);
    m_Request.out[3] = uint8_t(m_LogVersion);
    *m_Request.returned = 4;
    return 0;
}

Result CFileSystemNtfs::OnGetBytesPerVolume() {
    if (GetLog() != nullptr)
        GetLog()->Trace(16, 6, "ioctl:OnGetBytesPerVolume => %llx",
                        static_cast<unsigned long long>(m_VolumeBytes));
    Put64(m_Request.out, m_VolumeBytes);
    *m_Request.returned = 8;
    return 0;
}

Result CFileSystemNtfs::OnGetVolumeLcn2Lbo() {
    // The input is optional here. With fewer than 4 bytes the cluster stays 0 and the answer is
    // offset 0.
    uint32_t lcn = 0;
    if (m_Request.in != nullptr && m_Request.inLength >= 4)
        std::memcpy(&lcn, m_Request.in, 4);
    if (lcn > m_TotalClusters)
        return NTFS_FAIL(GetLog(), api::kErrInvalid);
    // Widened before the shift, since the offset can pass 32 bits: cluster 0x200000 with 12
    // cluster bits lies at 0x200000000.
    const uint64_t lbo = uint64_t{lcn} << m_ClusterBits;
    if (GetLog() != nullptr)
        GetLog()->Trace(16, 6, "ioctl:OnGetVolumeLcn2Lbo %x => %llx", lcn,
                        static_cast<unsigned long long>(lbo));
    Put64(m_Request.out, lbo);
    *m_Request.returned = 8;
    return 0;
}

Result CFileSystemNtfs::OnGetVolumeLbo2Lcn() {
    uint64_t lbo = 0;
    std::memcpy(&lbo, m_Request.in, 8);
    if (lbo > m_VolumeBytes)
        return NTFS_FAIL(GetLog(), api::kErrInvalid);
    // The shift rounds down to the cluster that holds the byte: with 12 cluster bits, offset
    // 0x5FFF gives cluster 5.
    const uint32_t lcn = uint32_t(lbo >> m_ClusterBits);
    if (lcn > m_TotalClusters)
        return NTFS_FAIL(GetLog(), api::kErrInvalid);
    if (GetLog() != nullptr)
        GetLog()->Trace(16, 6, "ioctl:OnGetVolumeLbo2Lcn %llx => %x",
                        static_cast<unsigned long long>(lbo), lcn);
    Put32(m_Request.out, lcn);
    *m_Request.returned = 4;
    return 0;
}

Result CFileSystemNtfs::OnGetDirty() {
    const bool dirty = (m_State & kNtfsDirty) != 0;
    if (GetLog() != nullptr)
        GetLog()->Trace(16, 6, "ioctl:OnGetDirty -> %s", dirty ? "yes" : "no");
    Put32(m_Request.out, dirty ? 1 : 0);
    *m_Request.returned = 4;
    return 0;
}

Result CFileSystemNtfs::OnSetDirty() {
    if (GetLog() != nullptr)
        GetLog()->Trace(16, 6, "ioctl:OnSetDirty");
    const Result r = SetVolumeInfo(nullptr, 0, 0, nullptr, kVolumeDirty);
    return r != 0 ? NTFS_FAIL(GetLog(), r) : r;
}

Result CFileSystemNtfs::OnClearDirty() {
    if (GetLog() != nullptr)
        GetLog()->Trace(16, 6, "ioctl:OnClearDirty");
    const Result r = SetVolumeInfo(nullptr, 0, 0, nullptr, kVolumeClean);
    return r != 0 ? NTFS_FAIL(GetLog(), r) : r;
}

Result CFileSystemNtfs::OnGetVolumeInfo() {
    if (GetLog() != nullptr)
        GetLog()->Trace(16, 6, "ioctl:OnGetVolumeInfo");
    uint8_t* o = m_Request.out;
    std::memset(o, 0, 200);
    std::memcpy(o, "NTFS", 4);
    if (m_LabelLength != 0 && m_pStrMan != nullptr) {
        uint64_t length = 0;
        // The label is stored as UTF-16 and goes out as UTF-8 in the 128 bytes from offset 16. A
        // label that is too long keeps what was converted, any other failure leaves the field
        // empty, and byte 143, the last of the field, is forced to zero as a terminator.
        const Result r =
            m_pStrMan->Convert(kNameUtf16, m_Label, m_LabelLength, kNameUtf8, o + 16, 128, &length);
        if (r != 0 && r != api::kErrBufferTooSmall)
            std::memset(o + 16, 0, 128);
        o[143] = 0;
    }
    Put64(o + 144, m_Serial);
    // The last byte offset within the clusters, not their total size: 1000 clusters of 4096 bytes
    // give 4095999.
    Put64(o + 152, (uint64_t{m_TotalClusters} << m_ClusterBits) - 1);
    Put64(o + 160, (uint64_t{1} << (m_ClusterBits + 32)) - 1);
    Put64(o + 168, 0x7FFFFFF8);
    Put32(o + 176, 255);
    uint32_t flags = 0x000700FF;
    if ((m_State & kNtfsReadOnly) != 0)
        flags |= kVolReadOnly;
    if ((m_State & kNtfsLogNotReplayed) != 0)
        flags |= kVolLogNotReplayed;
    if ((m_State & kNtfsDirty) != 0)
        flags |= kVolNotClean;
    Put32(o + 180, flags);
    Put64(o + 184, m_MftBitmap != nullptr ? m_MftBitmap->GetOnes() : 0);
    Put64(o + 192, 0xFFFFFFFF);
    *m_Request.returned = 200;
    return 0;
}

Result CFileSystemNtfs::OnGet8Dot3() {
    if (GetLog() != nullptr)
        GetLog()->Trace(16, 6, "ioctl:OnGet8Dot3");
    Put32(m_Request.out, 0);
    *m_Request.returned = 4;
    return 0;
}

Result CFileSystemNtfs::OnGetBadBlocks() {
    uint32_t count = 0;
    size_t length = 4;
    Result result = api::kOk;
    const RunList* runs = m_BadData != nullptr ? m_BadData->m_Runs : nullptr;
    uint32_t vcn = 0, lcn = 0, n = 0;
    // Holes in the run list are skipped, as they stand for no clusters on the volume. The
    // remaining runs are all counted, even those that no longer fit. With 20 output bytes two
    // pairs are stored after the count; a third raises the count to 3 and turns the result into
    // kErrMoreData.
    for (uint64_t i = 0; runs != nullptr && runs->GetEntry(i, &vcn, &lcn, &n); ++i) {
        if (lcn == kLcnHole)
            continue;
        ++count;
        if (length + 8 <= m_Request.outLength) {
            Put32(m_Request.out + length, lcn);
            Put32(m_Request.out + length + 4, n);
            length += 8;
        } else {
            result = api::kErrMoreData;
        }
    }
    if (GetLog() != nullptr)
        GetLog()->Trace(16, 6, "ioctl:OnGetBadBlocks => %x", count);
    // Written after the loop because the count is complete only then; its 4 bytes were set aside
    // by starting length at 4.
    Put32(m_Request.out, count);
    *m_Request.returned = length;
    return result;
}

Result CFileSystemNtfs::OnGetMftZone() {
    if (GetLog() != nullptr)
        GetLog()->Trace(16, 6, "ioctl:OnGetMftZone");
    const uint64_t first = m_ClusterBitmap != nullptr ? m_ClusterBitmap->GetZoneBit() : 0;
    const uint64_t length = m_ClusterBitmap != nullptr ? m_ClusterBitmap->GetZoneLen() : 0;
    Put32(m_Request.out, uint32_t(first));
    Put32(m_Request.out + 4, uint32_t(length));
    *m_Request.returned = 8;
    return 0;
}

Result CFileSystemNtfs::OnGetNtfsInfo() {
    if (GetLog() != nullptr)
        GetLog()->Trace(16, 6, "ioctl:OnGetNtfsInfo");
    uint8_t* o = m_Request.out;
    // Clears the fields that nothing below fills, such as bytes 32 to 39, so that the caller does
    // not get back stale content of its own buffer.
    std::memset(o, 0, 100);
    Put64(o, m_Serial);
    Put64(o + 8, m_VolumeBytes >> m_SectorBits);
    Put64(o + 16, m_TotalClusters);
    Put64(o + 24, m_ClusterBitmap != nullptr ? m_ClusterBitmap->GetZeros() : 0);
    Put32(o + 40, m_SectorSize);
    Put32(o + 44, m_ClusterSize);
    Put32(o + 48, m_RecordSize);
    // Clusters per record, given only when a record is larger than a cluster. A 4096-byte record
    // on 512-byte clusters gives 8; a 1024-byte record on 4096-byte clusters gives 0.
    Put32(o + 52,
          m_ClusterSize != 0 && m_RecordSize > m_ClusterSize ? m_RecordSize >> m_ClusterBits : 0);
    Put64(o + 56, m_MftData.validSize);
    Put64(o + 64, m_MftLcn);
    Put64(o + 72, m_MftMirrLcn);
    const uint64_t zone = m_ClusterBitmap != nullptr ? m_ClusterBitmap->GetZoneBit() : 0;
    const uint64_t zoneLength = m_ClusterBitmap != nullptr ? m_ClusterBitmap->GetZoneLen() : 0;
    Put64(o + 80, zone);
    // The end is inclusive: a zone at cluster 1000 with a length of 200 ends at 1199.
    Put64(o + 88, zone + zoneLength - 1);
    o[96] = uint8_t(m_NtfsVersion >> 8);
    o[97] = uint8_t(m_NtfsVersion);
    o[98] = uint8_t(m_LogVersion >> 16);
    o[99] = uint8_t(m_LogVersion);
    *m_Request.returned = 100;
    return 0;
}

}  // namespace VOZD
