// Control codes of a mounted exFAT volume: type, version, geometry, dirty
// state, the allocation bitmap, trim, the sieve, and the extents, sizes,
// times and attributes of one open object.
#include <algorithm>
#include <cstring>

#include "vozd/src/exfat/exfat_fs.h"
#include "vozd/src/fat_time.h"
#include "vozd/src/fs_ioctl.h"
#include "vozd/src/fs_type_bits.h"

namespace VOZD {

namespace {

constexpr const char* kSource = "exfatctl.cpp";
constexpr uint32_t kSieveBatch = 4096;

uint32_t Get32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

uint64_t Get64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

void Put32(uint8_t* p, uint32_t v) {
    std::memcpy(p, &v, 4);
}

void Put64(uint8_t* p, uint64_t v) {
    std::memcpy(p, &v, 8);
}

struct IoRow {
    uint64_t code;
    Result (CFileSystemExFat::*handler)();
    size_t minIn;  // 0: not checked
    size_t minOut;
    bool perObject;
};

constexpr IoRow kRows[] = {
    {kIoGetFsType, &CFileSystemExFat::OnGetFsType, 0, 8, false},
    {kIoGetVolumeBitmap, &CFileSystemExFat::OnGetVolumeBitmap, 4, 8, false},
    {kIoGetFsVersion, &CFileSystemExFat::OnGetFsVersion, 0, 4, false},
    {kIoGetBytesPerVolume, &CFileSystemExFat::OnGetBytesPerVolume, 0, 8, false},
    {kIoGetVolumeLcn2Lbo, &CFileSystemExFat::OnGetVolumeLcn2Lbo, 0, 8, false},
    {kIoGetVolumeLbo2Lcn, &CFileSystemExFat::OnGetVolumeLbo2Lcn, 8, 4, false},
    {kIoGetDirty, &CFileSystemExFat::OnGetDirty, 0, 4, false},
    {kIoSetDirty, &CFileSystemExFat::OnSetDirty, 0, 0, false},
    {kIoClearDirty, &CFileSystemExFat::OnClearDirty, 0, 0, false},
    {kIoGetVolumeInfo, &CFileSystemExFat::OnGetVolumeInfo, 0, 200, false},
    {kIoFsSieve, &CFileSystemExFat::OnFsSieve, 0, 0, false},
    {kIoTrimRange, &CFileSystemExFat::OnTrimRange, 40, 24, false},
    {kIoGetRetrievalPointers, &CFileSystemExFat::OnGetRetrievalPointers, 32, 16, true},
    {kIoGetTimes, &CFileSystemExFat::OnGetTimes, 16, 32, true},
    {kIoSetTimes, &CFileSystemExFat::OnSetTimes, 48, 0, true},
    {kIoGetSizes, &CFileSystemExFat::OnGetSizes, 16, 32, true},
    {kIoSetValidData, &CFileSystemExFat::OnSetValidData, 24, 0, true},
    {kIoGetAttributes, &CFileSystemExFat::OnGetAttributes, 16, 4, true},
    {kIoSetAttributes, &CFileSystemExFat::OnSetAttributes, 20, 0, true},
};

exFatNamePos* NameOf(CFSObject* object) {
    if (object->IsFile()) {
        return &static_cast<CFileExFat*>(object)->Name();
    }
    return &static_cast<CDirExFat*>(object)->Name();
}

}  // namespace

#define EXFAT_REPORT(code) \
    (m_pLog != nullptr ? (m_pLog->Error((code), kSource, uint64_t(__LINE__)), (code)) : (code))

Result CFileSystemExFat::IoControl(uint64_t code, const void* in, size_t inLength, void* out,
                                   size_t outLength, size_t* returned) {
    size_t local = 0;
    if (returned == nullptr) {
        returned = &local;
    }
    *returned = 0;
    const IoRow* row = nullptr;
    for (const IoRow& r : kRows) {
        if (r.code == code) {
            row = &r;
            break;
        }
    }
    if (row == nullptr) {
        if (m_pLog != nullptr) {
            m_pLog->Trace(16, 0, "CFileSystemExFat::IoControl: I/O code %zu is not implemented",
                          size_t(code));
        }
        return api::kErrNotSupported;
    }
    if (row->minIn != 0 && (in == nullptr || inLength < row->minIn)) {
        if (m_pLog != nullptr) {
            m_pLog->Trace(16, 0,
                          "CFileSystemExFat::IoControl(%zu): input buffer 0x%zx is too small",
                          size_t(code), inLength);
        }
        return EXFAT_REPORT(api::kErrInvalid);
    }
    if (row->minOut != 0) {
        if (out == nullptr) {
            if (m_pLog != nullptr) {
                m_pLog->Trace(16, 0, "CFileSystemExFat::IoControl(%zu): output buffer required",
                              size_t(code));
            }
            return EXFAT_REPORT(api::kErrInvalid);
        }
        if (outLength < row->minOut) {
            if (m_pLog != nullptr) {
                m_pLog->Trace(16, 0,
                              "CFileSystemExFat::IoControl(%zu): output buffer %zu is too small to "
                              "return any data",
                              size_t(code), outLength);
            }
            return api::kErrBufferTooSmall;
        }
    }
    m_ioIn = static_cast<const uint8_t*>(in);
    m_ioInLength = in != nullptr ? inLength : 0;
    m_ioOut = static_cast<uint8_t*>(out);
    m_ioOutLength = out != nullptr ? outLength : 0;
    m_ioReturned = returned;
    m_ioCode = code;
    m_ioObject = nullptr;
    if (row->perObject) {
        void* handle = nullptr;
        if (m_ioInLength >= 16) {
            std::memcpy(&handle, in, sizeof(handle));
        }
        // The handle is only compared with the open objects of this volume
        // before it is used.
        if (handle == nullptr || !IsOpenObject(handle)) {
            if (m_pLog != nullptr) {
                m_pLog->Trace(16, 0, "CFileSystemExFat::IoControl(%zu): invalid object handle %p",
                              size_t(code), handle);
            }
            return EXFAT_REPORT(api::kErrInvalid);
        }
        m_ioObject = static_cast<CFSObject*>(handle);
    }
    const Result r = (this->*(row->handler))();
    m_ioIn = nullptr;
    m_ioOut = nullptr;
    m_ioObject = nullptr;
    m_ioReturned = nullptr;
    return r;
}

Result CFileSystemExFat::OnGetFsType() {
    Put64(m_ioOut, kFsExFat);
    *m_ioReturned = 8;
    return api::kOk;
}

Result CFileSystemExFat::OnGetVolumeBitmap() {
    const uint32_t start = Get32(m_ioIn);
    if (start > m_clusterCount) {
        return EXFAT_REPORT(api::kErrInvalid);
    }
    if (m_ioOutLength == 8) {
        return api::kErrBufferTooSmall;
    }
    if (m_bitmap == nullptr) {
        return EXFAT_REPORT(api::kErrNotInitialised);
    }
    const uint32_t first = start & ~uint32_t{7};
    Put32(m_ioOut, first);
    Put32(m_ioOut + 4, m_clusterCount - first);
    const uint64_t total = (uint64_t(m_clusterCount) + 7) / 8 - start / 8;
    const uint64_t bytes = std::min<uint64_t>(total, m_ioOutLength - 8);
    if (bytes != 0) {
        const int32_t r = m_bitmap->GetBitmap(m_ioOut + 8, start / 8, bytes);
        if (r != 0) {
            return EXFAT_REPORT(Result(r));
        }
    }
    *m_ioReturned = size_t(8 + bytes);
    return bytes == total ? api::kOk : api::kErrMoreData;
}

Result CFileSystemExFat::OnGetFsVersion() {
    m_ioOut[0] = m_revisionMajor;
    m_ioOut[1] = m_revisionMinor;
    m_ioOut[2] = 0;
    m_ioOut[3] = 0;
    *m_ioReturned = 4;
    return api::kOk;
}

Result CFileSystemExFat::OnGetBytesPerVolume() {
    Put64(m_ioOut, m_volumeSize);
    *m_ioReturned = 8;
    return api::kOk;
}

Result CFileSystemExFat::OnGetVolumeLcn2Lbo() {
    const uint32_t index = m_ioInLength >= 4 ? Get32(m_ioIn) : 0;
    if (index >= m_clusterCount) {
        return EXFAT_REPORT(api::kErrInvalid);
    }
    Put64(m_ioOut, (uint64_t(m_clusterHeapOffset) << m_bytesPerSectorShift) +
                       (uint64_t(index) << m_clusterShift));
    *m_ioReturned = 8;
    return api::kOk;
}

Result CFileSystemExFat::OnGetVolumeLbo2Lcn() {
    const uint64_t sector = Get64(m_ioIn) >> m_bytesPerSectorShift;
    if (sector < m_clusterHeapOffset) {
        return EXFAT_REPORT(api::kErrInvalid);
    }
    const uint64_t index = (sector - m_clusterHeapOffset) >> m_sectorsPerClusterShift;
    if (index >= m_clusterCount) {
        return EXFAT_REPORT(api::kErrInvalid);
    }
    Put32(m_ioOut, uint32_t(index));
    *m_ioReturned = 4;
    return api::kOk;
}

Result CFileSystemExFat::OnGetDirty() {
    Put32(m_ioOut, (m_volumeFlags & kExFatVolumeDirty) != 0 ? 1 : 0);
    *m_ioReturned = 4;
    return api::kOk;
}

Result CFileSystemExFat::OnSetDirty() {
    if ((m_volumeFlags & kExFatVolumeDirty) != 0) {
        return EXFAT_REPORT(api::kErrInvalid);
    }
    if (IsReadOnly() || (m_pDevice != nullptr && m_pDevice->IsReadOnly())) {
        return api::kErrReadOnly;
    }
    m_volumeFlags |= kExFatVolumeDirty;
    m_state |= kDirty;
    const Result r = UpdateBootFlags();
    return r != api::kOk ? EXFAT_REPORT(r) : api::kOk;
}

Result CFileSystemExFat::OnClearDirty() {
    if ((m_volumeFlags & kExFatVolumeDirty) == 0) {
        return EXFAT_REPORT(api::kErrInvalid);
    }
    if (IsReadOnly() || (m_pDevice != nullptr && m_pDevice->IsReadOnly())) {
        return api::kErrReadOnly;
    }
    m_volumeFlags &= uint8_t(~kExFatVolumeDirty);
    m_state &= ~kDirty;
    const Result r = UpdateBootFlags();
    return r != api::kOk ? EXFAT_REPORT(r) : api::kOk;
}

Result CFileSystemExFat::OnGetVolumeInfo() {
    VOZD_VOLUME_INFO info;
    std::memset(&info, 0, sizeof(info));
    std::memcpy(info.fsName, "exFAT", 5);
    if (m_labelOffset != 0xFFFFFFFF && m_root != nullptr) {
        exFatDirEntry* entry = nullptr;
        uint32_t left = 0;
        const Result r = m_root->GetEntryByOff(m_labelOffset, &entry, &left, nullptr);
        if (r != api::kOk) {
            return EXFAT_REPORT(r);
        }
        const uint32_t units = std::min<uint32_t>(entry->label.CharacterCount, kExFatMaxLabelRead);
        if (entry->EntryType == kExFatEntryLabel && units != 0 && m_pStrMan != nullptr) {
            uint16_t label[kExFatMaxLabelRead];
            std::memcpy(label, entry->label.VolumeLabel, sizeof(label));
            uint64_t n = 0;
            if (m_pStrMan->Convert(kNameUtf16, label, units, kNameUtf8, info.label,
                                   sizeof(info.label) - 1, &n) != 0) {
                n = 0;
            }
            info.label[std::min<uint64_t>(n, sizeof(info.label) - 1)] = 0;
        }
        info.label[sizeof(info.label) - 1] = 0;
    }
    info.serial = m_serial;
    info.lastByteOffset = uint64_t(m_clusterCount) << m_clusterShift;
    info.maxSize32 = 0;
    info.limit2 = 0x7FFFFFF8;
    info.maxNameLength = kExFatMaxName;
    info.flags = kVolCaseSensitive | kVolCasePreserved | kVolUnicodeNames;
    if (IsReadOnly() || (m_pDevice != nullptr && m_pDevice->IsReadOnly())) {
        info.flags |= kVolReadOnly;
    }
    if ((m_volumeFlags & kExFatVolumeDirty) != 0) {
        info.flags |= kVolNotClean;
    }
    std::memcpy(m_ioOut, &info, sizeof(info));
    *m_ioReturned = sizeof(info);
    return api::kOk;
}

void CFileSystemExFat::MaskSieveMarks(uint64_t byteOffset, size_t count, uint8_t* bytes,
                                      bool used) const {
    const uint64_t firstBit = byteOffset * 8;
    const uint64_t endBit = firstBit + uint64_t(count) * 8;
    uint32_t virt = 0, phys = 0, length = 0;
    for (uint64_t i = 0; m_sieveMarks.GetEntry(i, &virt, &phys, &length); ++i) {
        const uint64_t lo = std::max<uint64_t>(virt, firstBit);
        const uint64_t hi = std::min<uint64_t>(uint64_t(virt) + length, endBit);
        for (uint64_t b = lo; b < hi; ++b) {
            const auto bit = uint8_t(1u << (b % 8));
            if (used) {
                bytes[(b - firstBit) / 8] |= bit;
            } else {
                bytes[(b - firstBit) / 8] &= uint8_t(~bit);
            }
        }
    }
}

// Takes every step-th cluster of each free run. With the file flag the
// clusters go to "$Sieve" in the root; without it they are marked used in
// memory only (the on-disk bitmap never gets a bit no file owns).
Result CFileSystemExFat::OnFsSieve() {
    uint32_t step = 2;
    bool toFile = false;
    if (m_ioIn != nullptr && m_ioInLength >= 16) {
        step = Get32(m_ioIn + 8);
        toFile = (Get32(m_ioIn + 12) & 1) != 0;
    } else if (m_ioIn != nullptr && m_ioInLength >= 8) {
        step = Get32(m_ioIn);
    }
    step = std::max<uint32_t>(step, 2);
    if (IsReadOnly() || (m_pDevice != nullptr && m_pDevice->IsReadOnly())) {
        return api::kErrReadOnly;
    }
    if (m_bitmap == nullptr || m_root == nullptr) {
        return EXFAT_REPORT(api::kErrNotInitialised);
    }
    CFileExFat* file = nullptr;
    if (toFile) {
        static const uint16_t kName[6] = {'$', 'S', 'i', 'e', 'v', 'e'};
        CFile* created = nullptr;
        const Result r = m_root->CreateFile(kNameUtf16, kName, 6, &created);
        if (r != api::kOk) {
            return EXFAT_REPORT(r);
        }
        file = static_cast<CFileExFat*>(created);
        file->m_flags |= CFileExFat::kRunsLoaded;
    }
    uint64_t taken = 0;
    uint32_t vcn = 0, batchStart = 0, firstTaken = 0;
    Result result = api::kOk;

    // Closes one batch of the sieve file: its entry, then its chain.
    auto closeBatch = [&]() -> Result {
        if (file == nullptr || vcn == batchStart) {
            return api::kOk;
        }
        exFatBuf *fh = nullptr, *sh = nullptr;
        exFatDirEntry *fe = nullptr, *se = nullptr;
        uint32_t left = 0;
        Result r = file->FetchEntries(&fh, &fe, &left, &sh, &se);
        if (r != api::kOk) {
            return r;
        }
        se->stream.GeneralSecondaryFlags = kExFatAllocationPossible;
        se->stream.FirstCluster = firstTaken;
        se->stream.DataLength = uint64_t(vcn) << m_clusterShift;
        // Nothing was written to these clusters: their old contents stay
        // unreadable through the file.
        se->stream.ValidDataLength = 0;
        file->m_clusters = vcn;
        r = StoreRun(batchStart, vcn, &file->Runs());
        if (r != api::kOk) {
            return EXFAT_REPORT(r);
        }
        r = file->CommitEntries(fh, fe, left, sh);
        if (r != api::kOk) {
            return r;
        }
        r = Flush(false);
        if (r != api::kOk) {
            return EXFAT_REPORT(r);
        }
        // The next batch continues the chain from the last cluster taken.
        uint32_t phys = 0, length = 0;
        file->Runs().LookupEntry(vcn - 1, &phys, &length);
        file->Runs().Truncate(0);
        if (!file->Runs().AddEntry(vcn - 1, phys, 1)) {
            return EXFAT_REPORT(api::kErrNoMemory);
        }
        batchStart = vcn;
        return api::kOk;
    };

    uint8_t chunk[4096];
    uint32_t counter = 0;
    const uint64_t bitmapBytes = (uint64_t(m_clusterCount) + 7) / 8;
    for (uint64_t at = 0; at < bitmapBytes && result == api::kOk; at += sizeof(chunk)) {
        const uint64_t n = std::min<uint64_t>(sizeof(chunk), bitmapBytes - at);
        const int32_t rc = m_bitmap->GetBitmap(chunk, at, n);
        if (rc != 0) {
            result = EXFAT_REPORT(Result(rc));
            break;
        }
        for (uint64_t bit = 0; bit < n * 8 && result == api::kOk; ++bit) {
            const uint64_t index = at * 8 + bit;
            if (index >= m_clusterCount) {
                break;
            }
            if ((chunk[bit / 8] >> (bit % 8)) & 1) {
                counter = 0;
                continue;
            }
            if (++counter < step) {
                continue;
            }
            counter = 0;
            const int32_t mr = m_bitmap->MarkAsUsed(index, 1);
            if (mr != 0) {
                result = EXFAT_REPORT(Result(mr));
                break;
            }
            ++taken;
            if (file == nullptr) {
                if (!m_sieveMarks.AddEntry(uint32_t(index), uint32_t(index), 1)) {
                    m_bitmap->MarkAsFree(index, 1);
                    --taken;
                    result = EXFAT_REPORT(api::kErrNoMemory);
                }
                continue;
            }
            if (vcn == 0) {
                firstTaken = uint32_t(index + 2);
            }
            if (!file->Runs().AddEntry(vcn, uint32_t(index + 2), 1)) {
                m_bitmap->MarkAsFree(index, 1);
                --taken;
                result = EXFAT_REPORT(api::kErrNoMemory);
                break;
            }
            if (++vcn - batchStart == kSieveBatch) {
                result = closeBatch();
            }
        }
    }
    if (file != nullptr) {
        const Result r = closeBatch();
        if (result == api::kOk) {
            result = r;
        }
        file->Flush(true);
    }
    if (result == api::kOk && file != nullptr) {
        const Result r = Flush(false);
        if (r != api::kOk) {
            result = EXFAT_REPORT(r);
        }
    }
    if (result == api::kOk && m_ioOut != nullptr && m_ioOutLength >= 8) {
        Put64(m_ioOut, taken);
        *m_ioReturned = 8;
    }
    if (m_pLog != nullptr) {
        m_pLog->Trace(16, 0, "Sieved %x clusters", uint32_t(taken));
    }
    return result;
}

Result CFileSystemExFat::OnTrimRange() {
    const uint64_t start = Get64(m_ioIn + 16);
    const uint64_t length = Get64(m_ioIn + 24);
    const uint64_t minimumBytes = Get64(m_ioIn + 32);
    if (m_pLog != nullptr) {
        m_pLog->Trace(16, 0, "ioctl:OnTrimRange");
        m_pLog->Trace(16, 0, "Trim: %llx, %llx, %llx", (unsigned long long)start,
                      (unsigned long long)length, (unsigned long long)minimumBytes);
    }
    const uint64_t clusterSize = uint64_t{1} << m_clusterShift;
    const uint64_t base =
        (uint64_t(m_clusterHeapOffset) << m_bytesPerSectorShift) - 2 * clusterSize;
    uint64_t minimum = minimumBytes > ~uint64_t{0} - clusterSize
                           ? (~uint64_t{0} >> m_clusterShift)
                           : (minimumBytes + clusterSize - 1) >> m_clusterShift;
    minimum = std::max<uint64_t>(minimum, 1);
    const uint64_t first = start > base ? (start - base) >> m_clusterShift : 0;
    uint64_t last = 0;
    if (length == ~uint64_t{0}) {
        last = m_clusterCount == 0 ? 0 : uint64_t(m_clusterCount) - 1;
    } else {
        // In 64 bits: start + length may not wrap.
        if (length > ~uint64_t{0} - start) {
            return EXFAT_REPORT(api::kErrInvalid);
        }
        if (start + length <= base) {
            Put64(m_ioOut + 8, 0);
            if (m_pLog != nullptr) {
                m_pLog->Trace(16, 0, "Trim out of range\n");
            }
            return api::kOk;
        }
        last = (start + length - base) >> m_clusterShift;
    }
    if (!(first < last && first < m_clusterCount && last < m_clusterCount)) {
        return EXFAT_REPORT(api::kErrInvalid);
    }
    if (m_bitmap == nullptr) {
        return EXFAT_REPORT(api::kErrNotInitialised);
    }
    m_state &= ~kNoDiscard;
    uint64_t trimmed = 0;
    uint64_t runStart = 0, runLength = 0;
    Result result = api::kOk;
    auto endRun = [&]() {
        if (runLength >= minimum && result == api::kOk) {
            DiscardClusters(uint32_t(runStart + 2), uint32_t(runLength));
            if ((m_state & kNoDiscard) != 0) {
                result = api::kErrNotSupported;
            } else {
                trimmed += runLength;
            }
        }
        runLength = 0;
    };
    uint8_t chunk[4096];
    const uint64_t fromByte = first / 8;
    const uint64_t toByte = last / 8 + 1;
    for (uint64_t at = fromByte; at < toByte && result == api::kOk; at += sizeof(chunk)) {
        const uint64_t n = std::min<uint64_t>(sizeof(chunk), toByte - at);
        const int32_t rc = m_bitmap->GetBitmap(chunk, at, n);
        if (rc != 0) {
            return EXFAT_REPORT(Result(rc));
        }
        for (uint64_t bit = 0; bit < n * 8 && result == api::kOk; ++bit) {
            const uint64_t index = at * 8 + bit;
            if (index < first) {
                continue;
            }
            if (index > last) {
                break;
            }
            const bool used = ((chunk[bit / 8] >> (bit % 8)) & 1) != 0;
            if (used) {
                endRun();
            } else {
                if (runLength == 0) {
                    runStart = index;
                }
                ++runLength;
            }
        }
    }
    endRun();
    Put64(m_ioOut + 8, trimmed << m_clusterShift);
    if (m_pLog != nullptr) {
        m_pLog->Trace(16, 0, "Trim => %x, %llx bytes", uint32_t(result),
                      (unsigned long long)(trimmed << m_clusterShift));
    }
    return result;
}

Result CFileSystemExFat::OnGetRetrievalPointers() {
    CFSObject* object = m_ioObject;
    if (!object->IsFile() && !object->IsDir()) {
        return EXFAT_REPORT(api::kErrInvalid);
    }
    if ((m_ioIn[16] | m_ioIn[17] << 8) != 0 || Get32(m_ioIn + 20) != 0) {
        return EXFAT_REPORT(api::kErrInvalid);
    }
    const uint32_t startVcn = Get32(m_ioIn + 28);
    CRunMapperT<uint32_t>* runs = nullptr;
    if (object->IsFile()) {
        auto* file = static_cast<CFileExFat*>(object);
        runs = &file->Runs();
        if (object->GetParent() != nullptr && (file->m_flags & CFileExFat::kRunsLoaded) == 0) {
            exFatBuf *fh = nullptr, *sh = nullptr;
            exFatDirEntry *fe = nullptr, *se = nullptr;
            uint32_t left = 0;
            Result r = file->FetchEntries(&fh, &fe, &left, &sh, &se);
            if (r == api::kOk) {
                r = file->LoadRunsOnce(se);
            }
            if (r != api::kOk) {
                return EXFAT_REPORT(r);
            }
        }
    } else {
        auto* dir = static_cast<CDirExFat*>(object);
        runs = &dir->m_runs;
        auto* parent = static_cast<CDirExFat*>(object->GetParent());
        if (parent != nullptr && runs->Count() == 0) {
            exFatDirEntry* stream = nullptr;
            uint32_t left = 0;
            Result r =
                parent->GetEntryByOff(uint32_t(dir->Name().pos) + 32, &stream, &left, nullptr);
            if (r == api::kOk) {
                r = dir->ReadDir(stream);
            }
            if (r != api::kOk) {
                return EXFAT_REPORT(r);
            }
        }
    }
    Put32(m_ioOut, 0);
    Put32(m_ioOut + 4, startVcn);
    *m_ioReturned = 16;
    uint32_t phys = 0, length = 0;
    uint64_t index = 0;
    if (!runs->LookupEntry(startVcn, &phys, &length, &index) ||
        phys == CRunMapperT<uint32_t>::kHole) {
        return api::kOk;
    }
    const uint64_t capacity = (m_ioOutLength - 8) / 8;
    uint64_t extents = 0;
    uint64_t next = uint64_t(startVcn) + length;
    Put32(m_ioOut + 8, uint32_t(next));
    Put32(m_ioOut + 12, phys - 2);
    extents = 1;
    uint32_t virt = 0;
    for (uint64_t i = index + 1; runs->GetEntry(i, &virt, &phys, &length); ++i) {
        if (extents == capacity) {
            Put32(m_ioOut, uint32_t(extents));
            return api::kErrMoreData;
        }
        next += length;
        Put32(m_ioOut + 8 + extents * 8, uint32_t(next));
        Put32(m_ioOut + 12 + extents * 8, phys - 2);
        ++extents;
        *m_ioReturned += 8;
    }
    Put32(m_ioOut, uint32_t(extents));
    return api::kOk;
}

// The parent and the file entry's offset of the object of the call.
Result CFileSystemExFat::IoObjectEntry(CDirExFat** parent, uint32_t* offset) {
    CFSObject* object = m_ioObject;
    if ((!object->IsFile() && !object->IsDir()) || object->GetParent() == nullptr) {
        return EXFAT_REPORT(api::kErrInvalid);
    }
    *parent = static_cast<CDirExFat*>(object->GetParent());
    *offset = uint32_t(NameOf(object)->pos);
    return api::kOk;
}

Result CFileSystemExFat::OnGetTimes() {
    CDirExFat* parent = nullptr;
    uint32_t offset = 0;
    Result r = IoObjectEntry(&parent, &offset);
    if (r != api::kOk) {
        return r;
    }
    exFatDirEntry* e = nullptr;
    uint32_t left = 0;
    r = parent->GetEntryByOff(offset, &e, &left, nullptr);
    if (r != api::kOk) {
        return EXFAT_REPORT(r);
    }
    const auto& f = e->file;
    Put64(m_ioOut, FatTs2VOZD(f.CreateTimestamp, f.Create10msIncrement, f.CreateUtcOffset, 0));
    Put64(m_ioOut + 8, FatTs2VOZD(f.LastModifiedTimestamp, f.LastModified10msIncrement,
                                  f.LastModifiedUtcOffset, 0));
    Put64(m_ioOut + 16, 0);
    Put64(m_ioOut + 24, FatTs2VOZD(f.LastAccessedTimestamp, 0, f.LastAccessedUtcOffset, 0));
    *m_ioReturned = 32;
    return api::kOk;
}

Result CFileSystemExFat::OnSetTimes() {
    CDirExFat* parent = nullptr;
    uint32_t offset = 0;
    Result r = IoObjectEntry(&parent, &offset);
    if (r != api::kOk) {
        return r;
    }
    if (IsReadOnly() || (m_pDevice != nullptr && m_pDevice->IsReadOnly())) {
        return api::kErrReadOnly;
    }
    exFatDirEntry* e = nullptr;
    uint32_t left = 0;
    exFatBuf* header = nullptr;
    r = parent->GetEntryByOff(offset, &e, &left, &header);
    if (r != api::kOk) {
        return EXFAT_REPORT(r);
    }
    auto& f = e->file;
    uint8_t ms10 = 0;
    f.CreateTimestamp = VOZD2FatTs(Get64(m_ioIn + 16), 0, &ms10);
    f.Create10msIncrement = ms10;
    f.LastModifiedTimestamp = VOZD2FatTs(Get64(m_ioIn + 24), 0, &ms10);
    f.LastModified10msIncrement = ms10;
    f.LastAccessedTimestamp = VOZD2FatTs(Get64(m_ioIn + 40), 0, nullptr);
    f.CreateUtcOffset = 0x80;
    f.LastModifiedUtcOffset = 0x80;
    f.LastAccessedUtcOffset = 0x80;
    r = parent->CheckSumEntry(header, e, left, offset, false);
    if (r != api::kOk) {
        return EXFAT_REPORT(r);
    }
    eBufSetDirty(header);
    return api::kOk;
}

Result CFileSystemExFat::OnGetSizes() {
    CFSObject* object = m_ioObject;
    if (!object->IsFile() && !object->IsDir()) {
        return EXFAT_REPORT(api::kErrInvalid);
    }
    uint64_t allocated = 0, size = 0, valid = 0;
    if (object->GetParent() != nullptr) {
        auto* parent = static_cast<CDirExFat*>(object->GetParent());
        exFatDirEntry* stream = nullptr;
        uint32_t left = 0;
        const Result r =
            parent->GetEntryByOff(uint32_t(NameOf(object)->pos) + 32, &stream, &left, nullptr);
        if (r != api::kOk) {
            return EXFAT_REPORT(r);
        }
        if (stream->EntryType != kExFatEntryStream) {
            MarkFsError();
            return EXFAT_REPORT(api::kErrInconsistent);
        }
        size = stream->stream.DataLength;
        valid = stream->stream.ValidDataLength;
        const uint64_t mask = (uint64_t{1} << m_clusterShift) - 1;
        allocated = size > ~mask ? ~mask : (size + mask) & ~mask;
    } else {
        if (object != m_root || !object->IsDir()) {
            return EXFAT_REPORT(api::kErrInvalid);
        }
        uint64_t clusters = 0;
        uint32_t length = 0;
        for (uint64_t i = 0; m_root->m_runs.GetEntry(i, nullptr, nullptr, &length); ++i) {
            clusters += length;
        }
        allocated = size = valid = clusters << m_clusterShift;
    }
    Put64(m_ioOut, allocated);
    Put64(m_ioOut + 8, size);
    Put64(m_ioOut + 16, valid);
    Put64(m_ioOut + 24, 0);
    *m_ioReturned = 32;
    return api::kOk;
}

// A larger valid length gets the clusters between the old and the new one
// zeroed before it is stored, so that no stale data becomes readable.
Result CFileSystemExFat::OnSetValidData() {
    CFSObject* object = m_ioObject;
    if (!object->IsFile() || object->GetParent() == nullptr) {
        return EXFAT_REPORT(api::kErrInvalid);
    }
    auto* file = static_cast<CFileExFat*>(object);
    const uint64_t wanted = Get64(m_ioIn + 16);
    exFatBuf *fh = nullptr, *sh = nullptr;
    exFatDirEntry *fe = nullptr, *se = nullptr;
    uint32_t left = 0;
    Result r = file->FetchEntries(&fh, &fe, &left, &sh, &se);
    if (r != api::kOk) {
        return EXFAT_REPORT(r);
    }
    const uint64_t current = se->stream.ValidDataLength;
    if (wanted == current) {
        return api::kOk;
    }
    if (wanted > se->stream.DataLength) {
        return EXFAT_REPORT(api::kErrInvalid);
    }
    if (IsReadOnly() || (m_pDevice != nullptr && m_pDevice->IsReadOnly())) {
        return api::kErrReadOnly;
    }
    if (wanted > current) {
        r = file->LoadRunsOnce(se);
        if (r == api::kOk) {
            r = file->ZeroRange(current, wanted - current);
        }
        if (r != api::kOk) {
            return EXFAT_REPORT(r);
        }
        r = file->FetchEntries(&fh, &fe, &left, &sh, &se);
        if (r != api::kOk) {
            return EXFAT_REPORT(r);
        }
    }
    se->stream.ValidDataLength = wanted;
    if (sh != nullptr) {
        eBufSetDirty(sh);
    }
    r = static_cast<CDirExFat*>(object->GetParent())
            ->CheckSumEntry(fh, fe, left, uint32_t(file->Name().pos), false);
    if (r != api::kOk) {
        return EXFAT_REPORT(r);
    }
    if (fh != nullptr) {
        eBufSetDirty(fh);
    }
    return api::kOk;
}

Result CFileSystemExFat::OnGetAttributes() {
    CFSObject* object = m_ioObject;
    uint32_t attributes = 0;
    if (object->GetParent() != nullptr) {
        CDirExFat* parent = nullptr;
        uint32_t offset = 0;
        Result r = IoObjectEntry(&parent, &offset);
        if (r != api::kOk) {
            return r;
        }
        exFatDirEntry* e = nullptr;
        uint32_t left = 0;
        r = parent->GetEntryByOff(offset, &e, &left, nullptr);
        if (r != api::kOk) {
            return EXFAT_REPORT(r);
        }
        attributes = e->file.FileAttributes;
    } else if (object == m_root) {
        attributes = kExFatAttrDirectory;
    } else {
        return EXFAT_REPORT(api::kErrInvalid);
    }
    Put32(m_ioOut, attributes);
    *m_ioReturned = 4;
    return api::kOk;
}

Result CFileSystemExFat::OnSetAttributes() {
    CDirExFat* parent = nullptr;
    uint32_t offset = 0;
    if (m_ioObject->GetParent() == nullptr) {
        return EXFAT_REPORT(api::kErrInvalid);
    }
    Result r = IoObjectEntry(&parent, &offset);
    if (r != api::kOk) {
        return r;
    }
    auto value = uint16_t(Get32(m_ioIn + 16));
    // The Directory bit follows the object's kind: a file never becomes a
    // directory through its attributes.
    if (m_ioObject->IsDir()) {
        value |= kExFatAttrDirectory;
    } else {
        value &= uint16_t(~kExFatAttrDirectory);
    }
    exFatDirEntry* e = nullptr;
    uint32_t left = 0;
    exFatBuf* header = nullptr;
    r = parent->GetEntryByOff(offset, &e, &left, &header);
    if (r != api::kOk) {
        return EXFAT_REPORT(r);
    }
    if (e->file.FileAttributes == value) {
        return api::kOk;
    }
    if (IsReadOnly() || (m_pDevice != nullptr && m_pDevice->IsReadOnly())) {
        return api::kErrReadOnly;
    }
    e->file.FileAttributes = value;
    r = parent->CheckSumEntry(header, e, left, offset, false);
    return r != api::kOk ? EXFAT_REPORT(r) : api::kOk;
}

#undef EXFAT_REPORT

}  // namespace VOZD
