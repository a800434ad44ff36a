// Volume state: the boot sector's figures and checksum, the serial, the
// label and the dirty flag of $Volume, and the check made before the first
// write of a mount.
#include <algorithm>
#include <cstring>
#include <new>

#include "vozd/src/ntfs/attrib.h"
#include "vozd/src/ntfs/bitmap_attr.h"
#include "vozd/src/ntfs/dirntfs.h"
#include "vozd/src/ntfs/frecord.h"
#include "vozd/src/ntfs/ntfs_fs.h"
#include "vozd/src/ntfs/ondisk.h"
#include "vozd/src/ntfs/record.h"
#include "vozd/src/ntfs/secure.h"
#include "vozd/src/unicode_string.h"

namespace VOZD {

namespace {

constexpr uint32_t kBootBytes = 512;
constexpr uint32_t kBootChecksum = 0x50;
constexpr uint32_t kBootTotalSectors = 0x28;
constexpr uint32_t kBootMftLcn = 0x30;
constexpr uint32_t kBootMirrorLcn = 0x38;
constexpr uint32_t kBootSerial = 0x48;

uint32_t BootChecksum(const uint8_t* boot) {
    uint32_t sum = 0;
    for (uint32_t i = 0; i < kBootChecksum; i += 4)
        sum += NtfsLoad32(boot, i);
    return sum;
}

bool IsByteKind(uint8_t kind) {
    return kind == 1 || kind == 8 || kind == 16;
}

}  // namespace

// ---------------------------------------------------------------------------
// Boot sector

bool CFileSystemNtfs::PostUpdateBoot(uint8_t* boot) {
    bool changed = false;
    auto put = [&](uint32_t at, uint64_t value) {
        if (NtfsLoad64(boot, at) != value) {
            NtfsStore64(boot, at, value);
            changed = true;
        }
    };
    put(kBootTotalSectors, m_VolumeBytes >> m_SectorBits);
    uint32_t lcn = 0;
    CAttribute* mft = m_MftRecord != nullptr ? m_MftRecord->m_DataAttr : nullptr;
    if (mft != nullptr && mft->GetFirstLcn(&lcn))
        put(kBootMftLcn, lcn);
    if (m_MirrorData != nullptr && m_MirrorData->GetFirstLcn(&lcn))
        put(kBootMirrorLcn, lcn);
    return changed;
}

// Where the copy of `boot` goes; kErrInvalid when its sector lies past the
// device's end (nothing is written then).
Result CFileSystemNtfs::BackupPlace(const uint8_t* boot, uint64_t* at) {
    *at = BackupBootAt(boot);
    const uint64_t end = GetDevice() != nullptr ? GetDevice()->GetNumberOfBytes() : 0;
    if (*at < kBootBytes || *at > end || end - *at < kBootBytes)
        return NTFS_FAIL(GetLog(), api::kErrInvalid);
    return 0;
}

Result CFileSystemNtfs::WriteBoot(uint8_t* boot) {
    NtfsStore32(boot, kBootChecksum, BootChecksum(boot));
    // The backup goes first: until sector 0 is written the volume keeps
    // what it had (a resize writes the backup at the new end).
    uint64_t at = 0;
    Result r = BackupPlace(boot, &at);
    if (r != 0)
        return r;
    r = ReadWriteBytes(at, kBootBytes, boot, RW_WRITE);
    if (r == 0)
        r = KeepEndCopy(boot);
    if (r == 0 && GetDevice() != nullptr)
        r = GetDevice()->Flush(0);
    if (r == 0)
        r = ReadWriteBytes(0, kBootBytes, boot, RW_WRITE);
    if (r != 0)
        return NTFS_FAIL(GetLog(), r);
    return 0;
}

Result CFileSystemNtfs::WriteResizedBoot(uint8_t* boot) {
    NtfsStore32(boot, kBootChecksum, BootChecksum(boot));
    uint64_t at = 0;
    Result r = BackupPlace(boot, &at);
    if (r != 0)
        return r;
    const bool journal = m_JournalActive;
    m_JournalActive = false;
    r = ReadWriteBytes(at, kBootBytes, boot, RW_WRITE);
    m_JournalActive = journal;
    if (r == 0 && GetDevice() != nullptr)
        r = GetDevice()->Flush(0);
    if (r == 0)
        r = ReadWriteBytes(0, kBootBytes, boot, RW_WRITE);
    if (r != 0)
        return NTFS_FAIL(GetLog(), r);
    return 0;
}

Result CFileSystemNtfs::UpdateBoot(const uint64_t* serial) {
    uint8_t boot[kBootBytes];
    Result r = ReadWriteBytes(0, kBootBytes, boot, RW_READ);
    if (r != 0)
        return NTFS_FAIL(GetLog(), r);
    bool changed = PostUpdateBoot(boot);
    if (serial != nullptr && NtfsLoad64(boot, kBootSerial) != *serial) {
        NtfsStore64(boot, kBootSerial, *serial);
        changed = true;
    }
    if (!changed && BootChecksum(boot) == NtfsLoad32(boot, kBootChecksum))
        return 0;
    return WriteBoot(boot);
}

// ---------------------------------------------------------------------------
// Writability

Result CFileSystemNtfs::CheckWritable() {
    api::IBaseLog* log = GetLog();
    if ((m_State & kNtfsReadOnly) != 0 || (m_State & kNtfsMounted) == 0)
        return NTFS_FAIL(log, api::kErrReadOnly);
    if (m_HiberChecked == 0) {
        m_HiberChecked = 1;
        m_Hibernated = IsHibernated() ? 1 : 0;
        if (m_Hibernated != 0 && log != nullptr)
            log->Trace(16, 6,
                       "Windows is hibernated or was shut down with fast startup: the volume "
                       "stays read-only (shut Windows down fully, without fast startup)");
    }
    if (m_Hibernated != 0)
        return NTFS_FAIL(log, api::kErrReadOnly);
    return 0;
}

// The root's hiberfil.sys beginning "hibr" or "HIBR" holds a hibernated
// or fast-started Windows whose view of the volume must not be changed.
bool CFileSystemNtfs::IsHibernated() {
    auto* root = static_cast<CDirNtfs*>(GetRoot());
    if (root == nullptr)
        return false;
    static const char kName[] = "hiberfil.sys";
    uint16_t name[sizeof(kName) - 1];
    for (size_t i = 0; i < sizeof(name) / 2; ++i)
        name[i] = uint16_t(kName[i]);
    uint8_t* entry = nullptr;
    CFileMFTRecord* rec = nullptr;
    if (root->ReadDirEntryW(name, sizeof(name) / 2, false, &entry, &rec) != 0 || rec == nullptr)
        return false;
    CAutoFileMFTRecord hold(rec);
    uint8_t head[4] = {};
    uint64_t got = 0;
    if (rec->ReadEx(kAttrData, nullptr, 0, nullptr, 0, head, sizeof(head), &got) != 0 ||
        got != sizeof(head))
        return false;
    return std::memcmp(head, "hibr", 4) == 0 || std::memcmp(head, "HIBR", 4) == 0;
}

// ---------------------------------------------------------------------------
// Volume information

Result CFileSystemNtfs::GetVolumeInfo(uint64_t* freeClusters, uint64_t* totalClusters,
                                      uint32_t* bytesPerCluster, void* serial, uint32_t serialSize,
                                      uint32_t* serialLength, uint8_t labelKind, void* label,
                                      uint32_t labelSize, VolumeState* state,
                                      uint32_t* bytesPerSector) {
    if (bytesPerSector != nullptr)
        *bytesPerSector = m_SectorSize;
    if (bytesPerCluster != nullptr)
        *bytesPerCluster = m_ClusterSize;
    if (totalClusters != nullptr)
        *totalClusters = m_TotalClusters;
    if (freeClusters != nullptr)
        *freeClusters = m_ClusterBitmap != nullptr ? m_ClusterBitmap->GetZeros() : 0;
    if (serial != nullptr) {
        if (serialSize < 8)
            return NTFS_FAIL(GetLog(), api::kErrBufferTooSmall);
        NtfsStore64(static_cast<uint8_t*>(serial), 0, m_Serial);
        if (serialLength != nullptr)
            *serialLength = 8;
    }
    const bool dirty = (m_State & kNtfsDirty) != 0;
    if (state != nullptr)
        *state = dirty ? kVolumeDirty : kVolumeClean;
    if (label != nullptr && labelSize != 0) {
        if (IsByteKind(labelKind)) {
            auto* out = static_cast<uint8_t*>(label);
            std::memset(out, 0, labelSize);
            if (m_LabelLength != 0 && m_pStrMan != nullptr) {
                uint64_t length = 0;
                const Result r = m_pStrMan->Convert(kNameUtf16, m_Label, m_LabelLength, labelKind,
                                                    out, labelSize, &length);
                if (r != 0 && r != api::kErrBufferTooSmall)
                    return NTFS_FAIL(GetLog(), r);
            }
            out[labelSize - 1] = 0;
        } else if (labelSize >= 2) {
            auto* out = static_cast<uint16_t*>(label);
            const uint32_t room = labelSize / 2 - 1;
            const uint32_t n = m_LabelLength < room ? m_LabelLength : room;
            if (n != 0)
                std::memcpy(out, m_Label, 2 * size_t(n));
            out[n] = 0;
        }
    }
    if (GetLog() != nullptr) {
        if (freeClusters != nullptr)
            GetLog()->Trace(8, 4, "GetVolumeInfo: Free = %x, State = %s", unsigned(*freeClusters),
                            dirty ? "dirty" : "clean");
        else
            GetLog()->Trace(8, 4, "GetVolumeInfo: State = %s", dirty ? "dirty" : "clean");
    }
    return 0;
}

// Puts a label (or none) and the dirty flag into $Volume's record and
// writes it when anything changed. The label stored is cut to $AttrDef's
// limit; *stored tells its length.
Result CFileSystemNtfs::UpdateVolume(const uint16_t* label, uint32_t length, bool setLabel,
                                     VolumeState state, uint32_t* stored, bool* changed) {
    *changed = false;
    if (m_VolumeRecord == nullptr || m_VolumeRecord->m_Buffer == nullptr)
        return NTFS_FAIL(GetLog(), api::kErrInconsistent);
    static const uint16_t kNone[1] = {0};
    const uint16_t* name = !setLabel ? nullptr : label != nullptr ? label : kNone;
    return m_VolumeRecord->UpdateVolume(name, length, state, changed, stored);
}

Result CFileSystemNtfs::SetVolumeInfo(const void* serial, uint32_t serialLength, uint8_t labelKind,
                                      const void* label, VolumeState state) {
    api::IBaseLog* log = GetLog();
    if (log != nullptr)
        log->Trace(8, 4, "SetVolumeInfo: %s, %s, %s", serial != nullptr ? "serial" : "",
                   label != nullptr ? "label" : "",
                   state == kVolumeDirty   ? "dirty"
                   : state == kVolumeClean ? "clean"
                                           : "");
    if (serial != nullptr && serialLength < 8)
        return NTFS_FAIL(log, api::kErrInvalid);
    Result r = CheckWritable();
    if (r != 0)
        return r;
    StartTransaction();
    if (serial != nullptr) {
        const uint64_t value = NtfsLoad64(static_cast<const uint8_t*>(serial), 0);
        r = UpdateBoot(&value);
        if (r == 0)
            m_Serial = value;
    }
    CUnicodeString text(GetMemMgr());
    const bool setLabel = label != nullptr;
    if (r == 0 && setLabel) {
        const bool empty = IsByteKind(labelKind) ? *static_cast<const uint8_t*>(label) == 0
                           : (labelKind == 2 || labelKind == 4)
                               ? *static_cast<const uint16_t*>(label) == 0
                               : true;
        if (!empty) {
            uint32_t units = 0;
            if (IsByteKind(labelKind))
                units = uint32_t(std::strlen(static_cast<const char*>(label)));
            else
                while (units < 1024 && static_cast<const uint16_t*>(label)[units] != 0)
                    ++units;
            r = text.Init(labelKind, label, units, m_pStrMan, true);
        }
    }
    if (r == 0 && (setLabel || state != kVolumeUnchanged) && m_VolumeRecord != nullptr) {
        uint32_t stored = 0;
        bool changed = false;
        r = UpdateVolume(text.Buffer(), text.Length(), setLabel, state, &stored, &changed);
        if (r == 0 && setLabel) {
            uint16_t* copy = nullptr;
            if (stored != 0) {
                copy = static_cast<uint16_t*>(GetMemMgr()->Malloc(2 * (size_t(stored) + 1), 1));
                if (copy != nullptr)
                    std::memcpy(copy, text.Buffer(), 2 * size_t(stored));
            }
            GetMemMgr()->Free(m_Label);
            m_Label = copy;
            m_LabelLength = copy != nullptr ? uint16_t(stored) : 0;
        }
        if (r == 0 && state == kVolumeDirty)
            m_State |= kNtfsDirty | kNtfsDirtyOnDisk;
        else if (r == 0 && state == kVolumeClean)
            m_State &= ~(kNtfsDirty | kNtfsDirtyOnDisk);
        if (r == 0)
            r = UpdateMFTCopy();
    }
    const Result end = EndTransaction();
    if (r == 0)
        r = end;
    return r;
}

// ---------------------------------------------------------------------------
// $LogFile

Result CFileSystemNtfs::ResetLog(CFileMFTRecord* logRecord) {
    api::IBaseLog* log = GetLog();
    if (log != nullptr)
        log->Trace(8, 4, "Reseting $LogFile");
    Result r = CheckWritable();
    if (r != 0)
        return r;
    CAutoFileMFTRecord own(logRecord == nullptr ? CreateFileMFTRecord(2) : nullptr);
    CFileMFTRecord* rec = logRecord != nullptr ? logRecord : own.Get();
    if (rec == nullptr)
        return NTFS_FAIL(log, api::kErrNoMemory);
    if (rec->m_Buffer == nullptr && (r = rec->Init(2)) != 0)
        return NTFS_FAIL(log, r);
    CAttribute* data = nullptr;
    r = rec->LoadAttributeEx(&data, kAttrData, nullptr, 0, nullptr, false, 0, 0);
    if (r != 0)
        return NTFS_FAIL(log, r);
    if (data->IsResident())
        return NTFS_FAIL(log, api::kErrInconsistent);
    const uint64_t size = data->GetDataSize();
    constexpr uint64_t kStep = 0x100000;
    const uint64_t bufferBytes = size < kStep ? size : kStep;
    if (bufferBytes == 0)
        return 0;
    uint8_t* ones = static_cast<uint8_t*>(GetMemMgr()->Malloc(bufferBytes, 0));
    if (ones == nullptr)
        return NTFS_FAIL(log, api::kErrNoMemory);
    std::memset(ones, 0xFF, bufferBytes);
    // The head goes last: a cut before it leaves the old head, whose
    // state still describes the file.
    for (uint64_t at = kStep; at < size && r == 0; at += kStep) {
        const uint64_t n = size - at < kStep ? size - at : kStep;
        r = data->ReadWriteRaw(at, ones, n, true);
    }
    if (r == 0 && GetDevice() != nullptr && size > kStep)
        r = GetDevice()->Flush(0);
    if (r == 0)
        r = data->ReadWriteRaw(0, ones, bufferBytes, true);
    GetMemMgr()->Free(ones);
    if (r != 0)
        return NTFS_FAIL(log, r);
    return 0;
}

// ---------------------------------------------------------------------------
// Dirty state and flush

// Damage found while reading only marks the volume in memory: a pure read
// writes nothing. The mark reaches $Volume before the next flush writes
// anything else (WriteDirtyFlag).
void CFileSystemNtfs::MarkVolumeDirty() {
    if ((m_State & kNtfsDirty) == 0 && GetLog() != nullptr)
        GetLog()->Trace(16, 6, "Volume marked dirty");
    m_State |= kNtfsDirty;
}

Result CFileSystemNtfs::WriteDirtyFlag() {
    if ((m_State & kNtfsDirty) == 0 || (m_State & kNtfsDirtyOnDisk) != 0 ||
        m_VolumeRecord == nullptr)
        return 0;
    Result r = CheckWritable();
    if (r != 0)
        return r;
    if (GetLog() != nullptr)
        GetLog()->Trace(2, 0, "Mark volume as dirty due to NTFS errors");
    uint32_t stored = 0;
    bool changed = false;
    r = UpdateVolume(nullptr, 0, false, kVolumeDirty, &stored, &changed);
    if (r != 0)
        return NTFS_FAIL(GetLog(), r);
    m_State |= kNtfsDirtyOnDisk;
    if (changed && GetDevice() != nullptr)
        (void)GetDevice()->Flush(0x1000);
    if ((m_State & kNtfsMirrorStale) != 0) {
        r = UpdateMFTCopy();
        if (r != 0)
            return r;
        if (GetDevice() != nullptr)
            (void)GetDevice()->Flush(0x1000);
    }
    return 0;
}

void CFileSystemNtfs::QueueDirtyRecord(CFileMFTRecord* file) {
    m_RecordsModified = true;
    if (!file->m_DirtyLink.Empty())
        return;
    if (file->m_Index != nullptr)
        m_DirtyRecords.InsertBefore(&file->m_DirtyLink);
    else
        m_DirtyRecords.InsertAfter(&file->m_DirtyLink);
}

Result CFileSystemNtfs::FlushDirtyRecords() {
    if (++m_FlushPass == 0)
        ++m_FlushPass;
    const uint32_t pass = m_FlushPass;
    m_RecordsModified = false;
    Result first = 0;
    for (;;) {
        // A write may queue other files (the parents of changed names):
        // the walk starts over and skips what this pass already wrote.
        CFileMFTRecord* rec = nullptr;
        for (DListNode* n = m_DirtyRecords.next; n != &m_DirtyRecords; n = n->next) {
            auto* f = static_cast<CFileMFTRecord*>(n->owner);
            if (f->m_FlushPass != pass) {
                rec = f;
                break;
            }
        }
        if (rec == nullptr)
            break;
        rec->m_FlushPass = pass;
        ++rec->m_RefCount;
        const Result r = rec->Flush(nullptr, rec->m_RefCount == 1);
        if (r != 0 && first == 0)
            first = r;
        rec->Release();
    }
    return first;
}

// A run list of the memory manager; null when memory runs out.
static CRunMapperT<uint32_t>* NewPending(api::IBaseMemoryManager* mm) {
    void* p = mm->Malloc(sizeof(CRunMapperT<uint32_t>), 1);
    return p != nullptr ? new (p) CRunMapperT<uint32_t>(mm, CRunMapperT<uint32_t>::kNoLimit)
                        : nullptr;
}

static void DeletePending(api::IBaseMemoryManager* mm, CRunMapperT<uint32_t>*& list) {
    if (list == nullptr)
        return;
    list->~CRunMapperT<uint32_t>();
    mm->Free(list);
    list = nullptr;
}

void CFileSystemNtfs::ReleaseClusters(uint32_t first, uint32_t count) {
    if (count == 0 || m_ClusterBitmap == nullptr)
        return;
    if (m_PendingFrees == nullptr)
        m_PendingFrees = NewPending(GetMemMgr());
    if (m_PendingFrees == nullptr || !m_PendingFrees->AddEntry(first, first, count)) {
        // Without memory to wait, the clusters are freed at once.
        (void)m_ClusterBitmap->MarkAsFree(first, count);
        if (uint64_t{first} + count == m_NextClusterHint)
            m_NextClusterHint = first;
    }
}

void CFileSystemNtfs::ApplyReleasedClusters() {
    CRunMapperT<uint32_t>* pending = m_PendingFrees;
    if (pending == nullptr || m_ClusterBitmap == nullptr)
        return;
    m_PendingFrees = nullptr;
    const bool discard = (m_State & kNtfsNoDiscard) == 0;
    if (discard && m_PendingDiscards == nullptr)
        m_PendingDiscards = NewPending(GetMemMgr());
    uint32_t v = 0, lcn = 0, n = 0;
    for (uint64_t i = 0; pending->GetEntry(i, &v, &lcn, &n); ++i) {
        uint64_t pos = v;
        const uint64_t end = std::min<uint64_t>(uint64_t{v} + n, m_TotalClusters);
        while (pos < end) {
            if (!m_ClusterBitmap->IsUsed(pos, 1)) {
                ++pos;
                continue;
            }
            uint64_t e = pos + 1;
            while (e < end && m_ClusterBitmap->IsUsed(e, 1))
                ++e;
            (void)m_ClusterBitmap->MarkAsFree(pos, e - pos);
            if (e == m_NextClusterHint)
                m_NextClusterHint = uint32_t(pos);
            if (m_PendingDiscards != nullptr)
                (void)m_PendingDiscards->AddEntry(uint32_t(pos), uint32_t(pos), uint32_t(e - pos));
            pos = e;
        }
    }
    DeletePending(GetMemMgr(), pending);
}

void CFileSystemNtfs::DropPendingClusters() {
    DeletePending(GetMemMgr(), m_PendingFrees);
    DeletePending(GetMemMgr(), m_PendingDiscards);
}

void CFileSystemNtfs::IssueDiscards() {
    CRunMapperT<uint32_t>* pending = m_PendingDiscards;
    if (pending == nullptr)
        return;
    m_PendingDiscards = nullptr;
    uint32_t v = 0, lcn = 0, n = 0;
    for (uint64_t i = 0; pending->GetEntry(i, &v, &lcn, &n); ++i) {
        // Only what is still free: a cluster taken again holds new data.
        uint64_t pos = v;
        const uint64_t end = uint64_t{v} + n;
        while (m_ClusterBitmap != nullptr && pos < end && pos < m_TotalClusters) {
            if (!m_ClusterBitmap->IsFree(pos, 1)) {
                ++pos;
                continue;
            }
            uint64_t e = pos + 1;
            while (e < end && e < m_TotalClusters && m_ClusterBitmap->IsFree(e, 1))
                ++e;
            DiscardClusters(uint32_t(pos), uint32_t(e - pos));
            pos = e;
        }
    }
    DeletePending(GetMemMgr(), pending);
}

// Writes $MFT's $DATA and $BITMAP headers into record 0 and the record.
static Result WriteMftAttributes(CFileSystemNtfs* vol) {
    CFileMFTRecord* mft = vol->m_MftRecord;
    if (mft == nullptr)
        return 0;
    Result r = 0;
    if (mft->m_DataAttr != nullptr)
        r = mft->m_DataAttr->UpdateInFile(mft);
    if (r == 0 && vol->m_MftBitmapData != nullptr)
        r = vol->m_MftBitmapData->UpdateInFile(mft);
    if (r == 0)
        r = mft->Flush(nullptr, false);
    return r;
}

Result CFileSystemNtfs::WriteAllocations() {
    api::IBaseLog* log = GetLog();
    Result w = 0;
    if (m_ClusterBitmap != nullptr && m_ClusterBitmap->IsDirty() && m_BitmapData != nullptr) {
        const int32_t e = m_ClusterBitmap->Write(&NtfsRwBitmap, m_BitmapData);
        if (e != 0)
            w = NTFS_FAIL(log, Result(e));
    }
    if (m_MftBitmap != nullptr && m_MftBitmap->IsDirty() && m_MftBitmapData != nullptr) {
        const int32_t e = m_MftBitmap->Write(&NtfsRwBitmap, m_MftBitmapData);
        if (e != 0 && w == 0)
            w = NTFS_FAIL(log, Result(e));
    }
    return w;
}

Result CFileSystemNtfs::FlushFlags(bool keepCaches) {
    api::IBaseLog* log = GetLog();
    if ((m_State & kNtfsFlushing) != 0) {
        if (log != nullptr)
            log->Trace(16, 6, "Recursive flush!");
        return 0;
    }
    m_State |= kNtfsFlushing;
    auto mftChanged = [&] {
        return (m_MftRecord != nullptr && m_MftRecord->m_DataAttr != nullptr &&
                m_MftRecord->m_DataAttr->IsDirty()) ||
               (m_MftBitmapData != nullptr && m_MftBitmapData->IsDirty());
    };
    const bool writes = (m_ClusterBitmap != nullptr && m_ClusterBitmap->IsDirty()) ||
                        (m_MftBitmap != nullptr && m_MftBitmap->IsDirty()) ||
                        (m_State & kNtfsMirrorStale) != 0 || !m_DirtyRecords.Empty() ||
                        m_PendingFrees != nullptr || mftChanged();
    Result r = writes ? CheckWritable() : 0;
    if (r == 0 && writes)
        r = WriteDirtyFlag();
    if (r != 0) {
        m_State &= ~kNtfsFlushing;
        return r;
    }
    auto keep = [&](Result step) {
        if (step != 0 && r == 0)
            r = step;
    };
    // The bitmaps go first: a cut after them leaves clusters and records
    // taken that no record uses yet, never a record using what the bitmap
    // calls free. What the files gave back is freed only after their
    // records are written, so the second write of the bitmaps releases it.
    r = WriteAllocations();
    if (r != 0) {
        // Records written over a bitmap that did not reach the disk would
        // use clusters it calls free: they wait for the next flush.
        m_State &= ~kNtfsFlushing;
        return r;
    }
    // Every further step runs, also after a failure; the first failure is
    // the answer and what failed stays marked for the next flush.
    keep(FlushDirtyRecords());
    if (GetRoot() != nullptr) {
        CFileMFTRecord* root = static_cast<CDirNtfs*>(GetRoot())->Record();
        if (root != nullptr && root->IsDirtyEx())
            keep(root->Flush(nullptr, false));
    }
    keep(FlushStores());
    if (mftChanged()) {
        const Result w = WriteMftAttributes(this);
        if (w != 0)
            keep(NTFS_FAIL(log, w));
    }
    // Under the journal the records that dropped them become durable with
    // the next journal flush: the volume's Flush frees them in the same one,
    // and nothing allocates between the two.
    if (r == 0 && (!m_JournalActive || m_FreesDue))
        ApplyReleasedClusters();
    keep(WriteAllocations());
    if ((m_State & kNtfsMirrorStale) != 0) {
        // The mirror copies what record I/O wrote, whatever else failed.
        if (log != nullptr)
            log->Trace(16, 6, "CFileSystemNtfs::Flush: flush causes MFTCopy updating");
        keep(UpdateMFTCopy());
    }
    if (r == 0 && !keepCaches) {
        FreeCompression();
        m_FrameCache.frame = -1;
    }
    m_State &= ~kNtfsFlushing;
    return r;
}

// The stores' indexes and records; a store that fails stays changed for
// the next flush, the others are still written.
Result CFileSystemNtfs::FlushStores() {
    Result first = 0;
    auto keep = [&](Result r) {
        if (r != 0 && first == 0)
            first = r;
    };
    if (m_ObjIds != nullptr && m_ObjIds->m_Record != nullptr)
        keep(m_ObjIds->Flush());
    if (m_Security != nullptr && m_Security->m_Record != nullptr)
        keep(m_Security->Flush());
    if (m_Reparse != nullptr && m_Reparse->m_Record != nullptr)
        keep(m_Reparse->Flush());
    return first;
}

Result CFileSystemNtfs::Flush(bool) {
    if ((m_State & kNtfsMounted) == 0 || (m_State & kNtfsReadOnly) != 0)
        return 0;
    api::IBaseLog* log = GetLog();
    StartTransaction();
    Result r = CFileSystem::Flush(false);
    // The volume's own write-out runs also after a failed object flush:
    // what did not fail still reaches the disk, the first error is kept.
    m_FreesDue = true;
    const Result flags = FlushFlags(false);
    m_FreesDue = false;
    if (r == 0)
        r = flags;
    const Result end = EndTransaction();
    if (r == 0)
        r = end;
    if (r == 0 && m_JournalActive)
        r = JnlFlush();
    if (r != 0)
        return NTFS_FAIL(log, r);
    if (GetDevice() != nullptr) {
        r = GetDevice()->Flush(0);
        if (r != 0)
            return NTFS_FAIL(log, r);
    }
    // Inside an open transaction the frees are not committed yet: what
    // they held must survive a cut until they are.
    if (m_TxDepth == 0)
        IssueDiscards();
    return 0;
}

}  // namespace VOZD
