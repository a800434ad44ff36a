// The ReFS 1.x mount: the boot sector, the superblock copies, the newest
// checkpoint record, the engine start and the volume allocators.
#include <algorithm>
#include <cstring>
#include <new>

#include "vozd/src/refs/refs1_alloc.h"
#include "vozd/src/refs/refs1_bptree_update.h"
#include "vozd/src/refs/refs1_checksum.h"
#include "vozd/src/refs/refs1_fs.h"
#include "vozd/src/refs/refs1_keyrange.h"
#include "vozd/src/refs/refs1_objtable.h"
#include "vozd/src/refs/refs1_page.h"
#include "vozd/src/refs/refs1_rangemap.h"
#include "vozd/src/refs/refs1_root.h"
#include "vozd/src/refs/refs1_schema.h"
#include "vozd/src/refs/refs1_trctx.h"
#include "vozd/src/refs/refs_boot.h"

namespace VOZD {

namespace {

// Written over a copy or record that failed its checks, so its contents cannot be taken for valid
// data later.
constexpr uint8_t kInvalidFill = 0xEF;
// The block of 24 bytes at 0x78 ends at 0x90, exactly where the first root starts; the three
// layout constants have to change together.
constexpr uint32_t kSelfChecksumLength = 24;
// Where an empty record keeps its self-checksum block and its six roots.
constexpr uint32_t kEmptyRecordChecksumOffset = 0x78;
constexpr uint32_t kEmptyRecordFirstRoot = 0x90;
// Root i of an empty record lies at 0x90 + 24 * i, so root 2 is at 0xC0. The first 8 bytes hold
// the page number and the checksum blob follows.
constexpr uint32_t kRootReferenceLength = 24;

// Rounds up for values that are not powers of two: 4096 gives 12 and 5 gives 3. The limit of 31
// keeps the shift within 32 bits and ends the loop for larger values.
uint32_t Log2(uint32_t value) {
    uint32_t shift = 0;
    while ((uint32_t{1} << shift) < value && shift < 31) {
        ++shift;
    }
    return shift;
}

bool PowerOfTwo(uint32_t value) {
    return value != 0 && (value & (value - 1)) == 0;
}

// Copying bytes allows any alignment, which matters for offsets that come from the disk, such as
// the checkpoint array offset of a super block.
template <class T>
T Load(const uint8_t* at) {
    T value;
    std::memcpy(&value, at, sizeof(T));
    return value;
}

template <class T>
void Store(uint8_t* at, T value) {
    std::memcpy(at, &value, sizeof(T));
}

}  // namespace

// Accepts the volume on the primary boot sector alone and takes the geometry from it. The sector
// at the device's end is only traced when the primary is refused, and does not alter the returned
// status.
Result CFileSystemRefs1::InitFromBoot(bool traceAlternative) {
    api::IDeviceRWBlock* device = m_pDevice;
    if (device == nullptr) {
        return REFS_ERROR(m_pLog, api::kErrInvalid, "fsrefs");
    }
    const bool readOnly = device->IsReadOnly();
    const uint32_t sectorSize = device->GetSectorSize();
    const uint64_t deviceBytes = device->GetNumberOfBytes();
    // A sector of at least 512 bytes gives room for the 512-byte reads below, and a device of at
    // least one sector keeps the number of the last sector from wrapping.
    if (sectorSize < 512 || sectorSize > 65536 || deviceBytes < sectorSize) {
        return api::kErrNotRecognised;
    }
    // The check reads up to a device sector of the buffer.
    auto* sector = static_cast<uint8_t*>(m_pMM->Malloc(sectorSize, api::kMallocZero));
    if (sector == nullptr) {
        return REFS_ERROR(m_pLog, api::kErrNoMemory, "fsrefs");
    }
    std::memset(sector, 0, sectorSize);
    const auto* boot = reinterpret_cast<const RefsBoot*>(sector);
    Result status = device->ReadBytes(0, sector, 512, 0);
    // A failed read keeps its own error code, while a sector that was read but failed its check
    // becomes kErrNotRecognised.
    bool accepted = false;
    if (status == api::kOk) {
        boot->Trace(deviceBytes / sectorSize, 0, sectorSize, "", readOnly ? "ro" : "rw", 1, m_pLog);
        accepted = boot->Check(deviceBytes, sectorSize, 1, "Primary Refs1", m_pLog);
        if (!accepted) {
            status = api::kErrNotRecognised;
        }
    }
    if (accepted) {
        const uint32_t bytesPerSector = boot->BytesPerSector;
        // Widened before multiplying, so large field values cannot wrap to the expected cluster
        // size.
        const uint64_t clusterBytes = uint64_t{bytesPerSector} * boot->SectorsPerCluster;
        if (clusterBytes != kRefs1ClusterSize) {
            m_pMM->Free(sector);
            return api::kErrNotRecognised;
        }
        m_majorVersion = boot->MajorVersion;
        m_minorVersion = boot->MinorVersion;
        m_bytesPerSector = bytesPerSector;
        // A sector size that is no power of two has no exact shift; 9, the shift for 512, stands
        // in.
        m_bytesPerSectorShift = PowerOfTwo(bytesPerSector) ? Log2(bytesPerSector) : 9;
        m_serialNumber = boot->SerialNumber;
        m_volumeBytes = boot->SectorsPerVolume * bytesPerSector;
        m_deviceBytes = deviceBytes;
        // When the volume's sectors are larger than the device's, the device length is rounded up
        // to whole volume sectors: 10240 bytes with 4096-byte sectors become 12288.
        if (bytesPerSector > sectorSize) {
            m_deviceBytes = (deviceBytes + bytesPerSector - 1) / bytesPerSector * bytesPerSector;
        }
        // The alternative sector at the device's end is the formatter's and
        // a requested repair's: a mount never writes it.
        m_pageCount = m_volumeBytes >> kRefs1BlockShift;
        NoteDeviceState(device);
        // The boot pointer refers to this buffer, so it is freed only after the last field has
        // been taken.
        m_pMM->Free(sector);
        return PrepareVolumeBuffers();
    }
    if (traceAlternative) {
        const uint64_t last = deviceBytes / sectorSize - 1;
        // Clears what the primary read left behind, so a failed or short read cannot show its
        // bytes again.
        std::memset(sector, 0, sectorSize);
        if (device->ReadBytes(last * sectorSize, sector, 512, 0) == api::kOk) {
            boot->Trace(deviceBytes / sectorSize, last, sectorSize, "", readOnly ? "ro" : "rw", 1,
                        m_pLog);
            boot->Check(deviceBytes, sectorSize, 1, "Alternative Refs1", m_pLog);
        }
    }
    m_pMM->Free(sector);
    return status;
}

// Sets the volume up from the device size alone, without reading a boot sector: 512-byte sectors,
// version 1.1 and the whole sectors of the device. The verified page set is cleared because it
// describes pages read before this call.
Result CFileSystemRefs1::InitFromDevice(api::IDeviceRWBlock* device) {
    if (device == nullptr) {
        return REFS_ERROR(m_pLog, api::kErrInvalid, "fsrefs");
    }
    m_pDevice = device;
    m_verifiedPages.Clear();
    m_bytesPerSector = 512;
    m_bytesPerSectorShift = 9;
    m_majorVersion = 1;
    m_minorVersion = 1;
    m_deviceBytes = device->GetNumberOfBytes();
    m_volumeBytes = m_deviceBytes / 512 * 512;
    m_pageCount = m_volumeBytes >> kRefs1BlockShift;
    NoteDeviceState(device);
    return PrepareVolumeBuffers();
}

void CFileSystemRefs1::NoteDeviceState(api::IDeviceRWBlock* device) {
    // A read-only device is never written: the engine's writes (tree pages,
    // records, mended copies, discards) succeed without reaching it.
    if (device->IsReadOnly()) {
        m_deviceState |= kRefs1DeviceReadOnly;
        m_volumeFlags |= kRefs1WritesSuppressed | kRefs1MountedReadOnly;
    } else {
        // Only the device bit is cleared here; volume flags that are already set stay set.
        m_deviceState &= ~kRefs1DeviceReadOnly;
    }
}

// May run more than once. The old scratch page is freed first, and a failed allocation leaves the
// member null rather than pointing at freed memory.
Result CFileSystemRefs1::PrepareVolumeBuffers() {
    if (m_pageScratch != nullptr) {
        m_pMM->Free(m_pageScratch);
    }
    m_pageScratch = static_cast<uint8_t*>(m_pMM->Malloc(kRefs1BlockSize, api::kMallocZero));
    if (m_pageScratch == nullptr) {
        return REFS_ERROR(m_pLog, api::kErrNoMemory, "fsrefs");
    }
    std::memset(m_pageScratch, 0, kRefs1BlockSize);
    return api::kOk;
}

// Builds an empty record in memory, with root offsets, root pointers and checksum blobs in place.
// The page number set here is provisional: on opening, ReadSuperBlock replaces it with the one
// from the super block. A buffer or range map from an earlier call is kept.
Result CFileSystemRefs1::PrepareCheckpointContext(SmsCheckpointContext1* context) {
    context->Page = kRefs1SuperBlockPage;
    context->Pages = 1;
    context->BufferSize = kRefs1BlockSize;
    if (context->Buffer == nullptr) {
        context->Buffer = static_cast<uint8_t*>(m_pMM->Malloc(kRefs1BlockSize, api::kMallocZero));
        if (context->Buffer == nullptr) {
            return REFS_ERROR(m_pLog, api::kErrNoMemory, "fsrefs");
        }
    }
    uint8_t* record = context->Buffer;
    std::memset(record, 0, kRefs1BlockSize);
    context->Valid = 0;
    context->OnDisk = 0;
    auto* head = reinterpret_cast<SmsCheckpointRecord1*>(record);
    head->RootCount = kRefs1RootCount;
    head->SelfChecksumOffset = kEmptyRecordChecksumOffset;
    head->SelfChecksumLength = kSelfChecksumLength;
    // There may be no operations for the checksum kind; the blobs then stay zeroed.
    const SmsChecksumOps* ops = ChecksumOpsOf(m_checksumKind);
    for (uint32_t i = 0; i < kRefs1RootCount; ++i) {
        const uint32_t offset = kEmptyRecordFirstRoot + i * kRootReferenceLength;
        // The offset in the record and the pointer in the context must name the same place.
        // ReadLatestCheckpoint sets the pointers again once a record from the disk has replaced
        // this one.
        Store<uint32_t>(record + offsetof(SmsCheckpointRecord1, RootOffsets) + 4 * i, offset);
        context->Roots[i] = record + offset;
        if (ops != nullptr) {
            ops->InitChecksumBlob(kRefs1BlockSize,
                                  reinterpret_cast<SmsChecksumBlob*>(record + offset + 8));
        }
    }
    // The three allocator roots start on fixed pages; the other references keep page number 0 at
    // this point.
    Store<uint64_t>(context->Roots[kRefs1RootLargeAllocator], kRefs1LargeAllocatorRootPage);
    Store<uint64_t>(context->Roots[kRefs1RootMediumAllocator], kRefs1MediumAllocatorRootPage);
    Store<uint64_t>(context->Roots[kRefs1RootSmallAllocator], kRefs1SmallAllocatorRootPage);
    // The map is created once. A later call leaves it and its contents alone, although the record
    // itself is rebuilt.
    if (context->RecentlyDeallocated == nullptr) {
        void* memory = m_pMM->Malloc(sizeof(CmsRangeMap1), api::kMallocZero);
        if (memory == nullptr) {
            return REFS_ERROR(m_pLog, api::kErrNoMemory, "fsrefs");
        }
        context->RecentlyDeallocated = new (memory) CmsRangeMap1(m_pMM);
    }
    return api::kOk;
}

// Tests the checksum first, then the page's own position, then the checkpoint array, so the array
// is read only from a page that has passed the earlier tests.
bool CFileSystemRefs1::SuperBlockValid(CmsTrCtx1* ctx, uint8_t* page, uint64_t lcn) {
    const auto* super = reinterpret_cast<const SmsSuperBlock1*>(page);
    const auto* header = reinterpret_cast<const SmsPageHeader1*>(page);
    if (ComputeOrVerifySelfChecksumBlock(ctx, page, kRefs1BlockSize, lcn, super->SelfChecksumOffset,
                                         super->SelfChecksumLength, true) != api::kOk) {
        return false;
    }
    // The page number in the header must match the place it was read from, so an intact copy that
    // belongs to another place is refused.
    if (header->Lcn != lcn || page[0x20] == 0) {
        return false;
    }
    // The array holds two 8-byte page numbers, hence the 16 bytes. The sum is formed in 64 bits so
    // that an offset near the 32-bit limit cannot wrap and pass.
    const uint32_t array = super->CheckpointArrayOffset;
    if (array < offsetof(SmsSuperBlock1, Checkpoints) || super->CheckpointCount != 2 ||
        uint64_t{array} + 16 > kRefs1BlockSize) {
        return false;
    }
    for (uint32_t i = 0; i < 2; ++i) {
        const uint64_t checkpoint = Load<uint64_t>(page + array + 8 * i);
        // The test for fewer than 3 pages stands before the subtraction that would otherwise wrap.
        if (checkpoint < kRefs1SuperBlockPage + 1 || m_pageCount < 3 ||
            checkpoint > m_pageCount - 3) {
            return false;
        }
    }
    return true;
}

// Reads all three copies, takes the one with the highest Generation and passes its two checkpoint
// page numbers to the contexts. One valid copy is enough to go on; the others are rewritten from
// it when they are not all alike and the volume may be written.
Result CFileSystemRefs1::ReadSuperBlock(CmsTrCtx1* ctx) {
    // With at least 64 pages the positions counted back from the end cannot wrap or meet the first
    // copy.
    if (m_pageCount < 64) {
        return REFS_ERROR(m_pLog, api::kNtDiskCorrupt, "fsrefs");
    }
    const uint64_t places[3] = {kRefs1SuperBlockPage, m_pageCount - 2, m_pageCount - 3};
    auto* pages = static_cast<uint8_t*>(m_pMM->Malloc(3 * kRefs1BlockSize, api::kMallocZero));
    if (pages == nullptr) {
        return REFS_ERROR(m_pLog, api::kErrNoMemory, "fsrefs");
    }
    int chosen = -1;
    // Counts the other copies that share the best generation, so 2 means that all three are valid
    // and agree.
    uint32_t ties = 0;
    bool valid[3] = {};
    for (int i = 0; i < 3; ++i) {
        uint8_t* page = pages + i * kRefs1BlockSize;
        uint64_t offset = places[i] << kRefs1BlockShift;
        // A page is validated only after it was read in full; a failed read counts as an invalid
        // copy and does not end the search.
        valid[i] = ReadWriteBytes(offset, kRefs1BlockSize, page, 0) == api::kOk &&
                   SuperBlockValid(ctx, page, places[i]);
        if (!valid[i]) {
            std::memset(page, kInvalidFill, kRefs1BlockSize);
            continue;
        }
        const uint64_t generation = reinterpret_cast<const SmsSuperBlock1*>(page)->Generation;
        if (chosen < 0) {
            chosen = i;
            continue;
        }
        const uint64_t best =
            reinterpret_cast<const SmsSuperBlock1*>(pages + chosen * kRefs1BlockSize)->Generation;
        // A higher generation makes the earlier ties meaningless. Generations 7, 7, 8 end with
        // copy 2 chosen and no ties; 7, 7, 7 end with copy 0 and two ties.
        if (generation > best) {
            chosen = i;
            ties = 0;
        } else if (generation == best) {
            ++ties;
        }
    }
    if (chosen < 0) {
        m_pMM->Free(pages);
        return REFS_ERROR(m_pLog, api::kNtDiskCorrupt, "fsrefs");
    }
    uint8_t* best = pages + chosen * kRefs1BlockSize;
    const auto* super = reinterpret_cast<const SmsSuperBlock1*>(best);
    const uint32_t array = super->CheckpointArrayOffset;
    // ReadLatestCheckpoint reads from these pages, so it has to run after this method.
    m_checkpoints[0].Page = Load<uint64_t>(best + array);
    m_checkpoints[1].Page = Load<uint64_t>(best + array + 8);
    m_superBlockRewrites = 0;
    // Stale copies are mended only on a writable mount.
    if (ties != 2 && !DeviceReadOnly() && !WritesSuppressed()) {
        // Each place needs its own header and checksum, so they are built in a separate page and
        // the chosen copy stays intact as the source for the next one.
        auto* copy = static_cast<uint8_t*>(m_pMM->Malloc(kRefs1BlockSize, api::kMallocZero));
        if (copy == nullptr) {
            m_pMM->Free(pages);
            return REFS_ERROR(m_pLog, api::kErrNoMemory, "fsrefs");
        }
        // Both other places are written, including one that already has the best generation.
        for (int i = 0; i < 3; ++i) {
            if (i == chosen) {
                continue;
            }
            std::memcpy(copy, best, kRefs1BlockSize);
            // The header has to carry the new page number before the checksum is computed. The
            // final false asks for computing instead of verifying.
            FormatPageHeader(reinterpret_cast<SmsPageHeader1*>(copy), places[i], nullptr);
            Result status = ComputeOrVerifySelfChecksumBlock(ctx, copy, kRefs1BlockSize, places[i],
                                                             super->SelfChecksumOffset,
                                                             super->SelfChecksumLength, false);
            uint64_t offset = places[i] << kRefs1BlockShift;
            if (status == api::kOk) {
                status = ReadWriteBytes(offset, kRefs1BlockSize, copy, 1);
            }
            // A copy that cannot be rewritten is only logged. The mount goes on, since the chosen
            // copy has already given what is needed.
            if (status != api::kOk) {
                REFS_ERROR(m_pLog, status, "fsrefs");
            } else {
                ++m_superBlockRewrites;
            }
        }
        m_pMM->Free(copy);
    }
    m_pMM->Free(pages);
    return api::kOk;
}

// Checks every offset and length that ReadLatestCheckpoint later follows without testing again; a
// new field read there needs its bounds tested here.
bool CFileSystemRefs1::CheckpointRecordValid(const uint8_t* record, uint32_t bytes) const {
    if (bytes < sizeof(SmsCheckpointRecord1)) {
        return false;
    }
    const auto* head = reinterpret_cast<const SmsCheckpointRecord1*>(record);
    const uint64_t count = head->RootCount;
    // At least the fixed roots must be present, so subtracting their number later cannot wrap. The
    // upper limit grows with the record size.
    if (count < kRefs1RootCount || count > uint64_t{4096} * (bytes / kRefs1BlockSize)) {
        return false;
    }
    const uint64_t arrayEnd = offsetof(SmsCheckpointRecord1, RootOffsets) + 4 * count;
    // Roots and user data may not reach into the header or the offset array. With six roots this
    // is 96 + 24 = 120, the 0x78 at which an empty record keeps its checksum block.
    const uint64_t least = 96 + 4 * count;
    if (arrayEnd > bytes) {
        return false;
    }
    for (uint64_t i = 0; i < count; ++i) {
        const uint32_t offset =
            Load<uint32_t>(record + offsetof(SmsCheckpointRecord1, RootOffsets) + 4 * i);
        // The 16 bytes cover the page number and the first 8 bytes of the blob. This must be known
        // before the blob is looked at, and it keeps the remaining length passed on below from
        // wrapping.
        if (offset < least || (offset & 7) != 0 || uint64_t{offset} + 16 > bytes) {
            return false;
        }
        const auto* blob = reinterpret_cast<const SmsChecksumBlob*>(record + offset + 8);
        if (CheckChecksumBlob(blob, bytes - offset - 8) != api::kOk) {
            return false;
        }
    }
    const uint64_t dataOffset = head->UserDataOffset;
    const uint64_t dataLength = head->UserDataLength;
    // Comparing with the remaining room avoids adding two values from the disk, whose sum could
    // wrap.
    if (dataOffset > bytes || dataLength > bytes - dataOffset) {
        return false;
    }
    // With no user data the offset does not matter, as long as it lies within the record.
    if (dataOffset < least && dataLength != 0) {
        return false;
    }
    return true;
}

// Loads both records, picks the valid one with the higher Sequence and leaves it in context 0,
// which the rest of the start reads its roots from. Start must have prepared the buffers and
// ReadSuperBlock the page numbers. User data and additional roots are copied into memory of their
// own.
Result CFileSystemRefs1::ReadLatestCheckpoint(CmsTrCtx1* ctx) {
    bool valid[2] = {};
    for (int i = 0; i < 2; ++i) {
        SmsCheckpointContext1& context = m_checkpoints[i];
        if (context.Buffer == nullptr || context.Pages != 1) {
            return REFS_ERROR(m_pLog, api::kErrInvalid, "fsrefs");
        }
        const uint32_t bytes = context.Pages * kRefs1BlockSize;
        uint64_t offset = context.Page << kRefs1BlockShift;
        const Result status = ReadWriteBytes(offset, bytes, context.Buffer, 0);
        // A read error ends the mount. Only a record that was read but failed its checks lets the
        // other one take its place.
        if (status != api::kOk) {
            return REFS_ERROR(m_pLog, status, "fsrefs");
        }
        const auto* head = reinterpret_cast<const SmsCheckpointRecord1*>(context.Buffer);
        valid[i] = ComputeOrVerifySelfChecksumBlock(ctx, context.Buffer, bytes, context.Page,
                                                    head->SelfChecksumOffset,
                                                    head->SelfChecksumLength, true) == api::kOk &&
                   CheckpointRecordValid(context.Buffer, bytes);
        context.OnDisk = valid[i] ? 1 : 0;
        if (!valid[i]) {
            std::memset(context.Buffer, kInvalidFill, bytes);
        }
    }
    int chosen = -1;
    if (valid[0]) {
        chosen = 0;
    }
    if (valid[1]) {
        // The sequences are compared only when record 0 is valid too; otherwise its buffer holds
        // the fill pattern. Equal sequences keep record 0.
        const auto* one = reinterpret_cast<const SmsCheckpointRecord1*>(m_checkpoints[1].Buffer);
        const auto* zero = reinterpret_cast<const SmsCheckpointRecord1*>(m_checkpoints[0].Buffer);
        if (chosen < 0 || one->Sequence > zero->Sequence) {
            chosen = 1;
        }
    }
    if (chosen < 0) {
        return REFS_ERROR(m_pLog, api::kNtDiskCorrupt, "fsrefs");
    }
    // The next checkpoint overwrites the older record.
    m_currentCheckpoint = chosen == 0 ? 1 : 0;
    const uint32_t bytes = kRefs1BlockSize;
    uint8_t* record = m_checkpoints[chosen].Buffer;
    const auto* head = reinterpret_cast<const SmsCheckpointRecord1*>(record);
    // Only reader version 0 is understood here; a record that asks for more is refused before its
    // roots are used.
    if (head->ReaderVersion > 0) {
        return REFS_ERROR(m_pLog, api::kNtUnrecognizedVolume, "fsrefs");
    }
    // The newer record moves into buffer 0, which then no longer mirrors the page of context 0,
    // hence OnDisk is cleared. The page numbers of the two contexts are not exchanged.
    if (chosen == 1) {
        std::memcpy(m_checkpoints[0].Buffer, record, bytes);
        m_checkpoints[0].OnDisk = 0;
        record = m_checkpoints[0].Buffer;
        head = reinterpret_cast<const SmsCheckpointRecord1*>(record);
    }
    // The record from the disk may place its roots elsewhere than the empty one did, so the
    // pointers are taken from its own offsets, relative to buffer 0.
    for (uint32_t i = 0; i < kRefs1RootCount; ++i) {
        const uint32_t offset =
            Load<uint32_t>(record + offsetof(SmsCheckpointRecord1, RootOffsets) + 4 * i);
        m_checkpoints[0].Roots[i] = record + offset;
    }
    m_checkpointSequence = head->Sequence;

    // Releases what an earlier call left; the pointer and the length are reset before an
    // allocation can fail, so they never describe freed memory.
    if (m_userData != nullptr) {
        m_pMM->Free(m_userData);
        m_userData = nullptr;
    }
    m_userDataLength = 0;
    if (head->UserDataLength != 0) {
        m_userData = static_cast<uint8_t*>(m_pMM->Malloc(head->UserDataLength, 0));
        if (m_userData == nullptr) {
            return REFS_ERROR(m_pLog, api::kErrNoMemory, "fsrefs");
        }
        // CheckpointRecordValid has confirmed that offset and length stay within the record.
        std::memcpy(m_userData, record + head->UserDataOffset, head->UserDataLength);
        m_userDataLength = head->UserDataLength;
    }

    if (m_extraRoots != nullptr) {
        m_pMM->Free(m_extraRoots);
        m_extraRoots = nullptr;
    }
    m_extraRootCount = 0;
    m_extraRootsBytes = 0;
    const uint32_t extra = head->RootCount - kRefs1RootCount;
    // The roots vary in size, so a first pass adds up the slots and a second one copies. Both must
    // use ExtraRootSlot, or the copies would run past the allocation.
    uint64_t total = 0;
    for (uint32_t i = 0; i < extra; ++i) {
        const uint32_t offset = Load<uint32_t>(
            record + offsetof(SmsCheckpointRecord1, RootOffsets) + 4 * (kRefs1RootCount + i));
        total += ExtraRootSlot(record + offset);
    }
    if (extra != 0) {
        m_extraRoots = static_cast<uint8_t*>(m_pMM->Malloc(size_t(total), api::kMallocZero));
        if (m_extraRoots == nullptr) {
            return REFS_ERROR(m_pLog, api::kErrNoMemory, "fsrefs");
        }
        std::memset(m_extraRoots, 0, size_t(total));
        uint8_t* slot = m_extraRoots;
        for (uint32_t i = 0; i < extra; ++i) {
            const uint32_t offset = Load<uint32_t>(
                record + offsetof(SmsCheckpointRecord1, RootOffsets) + 4 * (kRefs1RootCount + i));
            const uint8_t* root = record + offset;
            // Only the real bytes are copied; the zeroed memory supplies the padding up to the
            // next slot.
            std::memcpy(slot, root, size_t(ExtraRootBytes(root)));
            slot += ExtraRootSlot(root);
        }
        m_extraRootCount = extra;
        m_extraRootsBytes = uint32_t(total);
    }
    return api::kOk;
}

// The 32-bit word at byte 12 counts the bytes behind the first 16.
uint64_t CFileSystemRefs1::ExtraRootBytes(const uint8_t* root) {
    return 16 + uint64_t{Load<uint32_t>(root + 12)};
}

// Rounds up to a multiple of 32: a root of 24 bytes takes 32 and one of 40 takes 64.
uint64_t CFileSystemRefs1::ExtraRootSlot(const uint8_t* root) {
    return (ExtraRootBytes(root) + 31) & ~uint64_t{31};
}

}  // namespace VOZD

namespace VOZD {

// Opens an existing volume when guid is null and creates a new one otherwise. A second call after
// success does nothing.
Result CFileSystemRefs1::Start(CmsTrCtx1* ctx, const uint8_t* guid, uint64_t reserve1,
                               uint64_t reserve2) {
    if (m_started != 0) {
        return api::kOk;
    }
    // Both contexts need their buffers before the engine starts, since ReadLatestCheckpoint
    // refuses a context without one.
    for (auto& context : m_checkpoints) {
        const Result status = PrepareCheckpointContext(&context);
        if (status != api::kOk) {
            return status;
        }
    }
    if (m_reservedPools == nullptr) {
        return REFS_ERROR(m_pLog, api::kErrNoMemory, "fsrefs");
    }
    Result status = m_reservedPools->InitializePool(kRefs1DirtyEntryPool, kRefs1DirtyEntryPoolCount,
                                                    kRefs1DirtyEntryPoolSize);
    if (status != api::kOk) {
        return REFS_ERROR(m_pLog, status, "fsrefs");
    }
    // Rounds the page count down to a multiple of 4096, so 10000 pages become 8192. It has to
    // happen before StartEngine because ReadSuperBlock counts the last two super block copies back
    // from this number.
    m_pageCount &= ~uint64_t{4095};
    const bool open = guid == nullptr;
    status = StartEngine(ctx, guid, reserve1, reserve2);
    if (status != api::kOk) {
        // The open transaction is given up before the engine is shut down, and the caller receives
        // the first error, not the result of the cleanup.
        REFS_ERROR(m_pLog, status, "fsrefs");
        AbortContext(ctx);
        Shutdown(ctx, 2, nullptr, 0);
        return status;
    }
    (void)open;
    m_openObjectLimit = 5;
    m_needsStart = 0;
    // Set last, so a failed start can be tried again.
    m_started = 1;
    return api::kOk;
}

// Brings the parts up in a fixed order: super block and checkpoint, schema table, allocators, a
// commit, then the object and parent-child tables, and the second schema phase at the end. Each
// failure returns at once and leaves the cleanup to Start.
Result CFileSystemRefs1::StartEngine(CmsTrCtx1* ctx, const uint8_t* guid, uint64_t reserve1,
                                     uint64_t reserve2) {
    const bool open = guid == nullptr;
    Result status = api::kOk;
    if (!open) {
        status = CreateSuperBlock(ctx, guid);
    } else {
        status = ReadSuperBlock(ctx);
        if (status == api::kOk) {
            status = ReadLatestCheckpoint(ctx);
        }
    }
    if (status != api::kOk) {
        return status;
    }
    // Context 0 holds the record in use in both cases; on opening, ReadLatestCheckpoint has moved
    // the newest one there.
    SmsCheckpointContext1& roots = m_checkpoints[0];
    // Neither table is an engine object of its own memory: placed by hand.
    void* memory = m_pMM->Malloc(sizeof(CmsSchemaTable1), api::kMallocZero);
    if (memory == nullptr) {
        return REFS_ERROR(m_pLog, api::kErrNoMemory, "fsrefs");
    }
    // Stored in the member before initialization can fail, so the object stays reachable for the
    // cleanup.
    m_schemaTable = new (memory) CmsSchemaTable1(m_pMM, this);
    status = m_schemaTable->InitializePhase1(
        ctx, open, reinterpret_cast<LcnWithChecksum1*>(roots.Roots[kRefs1RootSchemaTable]));
    if (status != api::kOk) {
        return status;
    }
    status = InitializeVolumeAllocator(ctx, open);
    if (status != api::kOk) {
        return status;
    }
    // Commits what the schema table and the allocators have done before reservations are set up or
    // further tables are built on them.
    status = CommitContext(ctx);
    if (status != api::kOk) {
        return status;
    }
    if (!open) {
        status = SetupGlobalReservations(reserve1, reserve2, false);
        if (status != api::kOk) {
            return status;
        }
    }
    memory = m_pMM->Malloc(sizeof(CmsObjectTable1), api::kMallocZero);
    if (memory == nullptr) {
        return REFS_ERROR(m_pLog, api::kErrNoMemory, "fsrefs");
    }
    m_objectTable = new (memory) CmsObjectTable1(m_pMM, this);
    status = m_objectTable->InitializeTable(
        ctx, open, reinterpret_cast<LcnWithChecksum1*>(roots.Roots[kRefs1RootObjectTable]));
    if (status != api::kOk) {
        return status;
    }
    status = m_objectTable->InitializeParentChildTable(
        ctx, open, reinterpret_cast<LcnWithChecksum1*>(roots.Roots[kRefs1RootParentChild]));
    if (status != api::kOk) {
        return status;
    }
    // The second phase waits until the object and parent-child tables exist.
    return m_schemaTable->InitializePhase2(
        ctx, reinterpret_cast<LcnWithChecksum1*>(roots.Roots[kRefs1RootSchemaTable]));
}

// Wraps the root reference of context 0 in a container, builds the allocator on it and stores it
// through Target. The parent must already be filled in by the caller.
Result CFileSystemRefs1::CreateOneAllocator(SmsAllocatorParameters1* parameters) {
    CmsCowRootContainer* container = nullptr;
    const auto* root =
        reinterpret_cast<const LcnWithChecksum1*>(m_checkpoints[0].Roots[parameters->Root]);
    Result status = CmsCowRootContainer::Create(this, root, 0, 1, &container);
    // A success without a container is treated as lack of memory, so an error status is returned
    // in either case.
    if (status != api::kOk || container == nullptr) {
        return REFS_ERROR(m_pLog, status != api::kOk ? status : api::kErrNoMemory, "fsrefs");
    }
    auto* allocator = new (m_pMM) CmsAllocator(
        container, parameters->GranularityShift, parameters->Parent, parameters->ReleaseThreshold,
        parameters->Unread, parameters->MinimumRunShift, true);
    // The allocator holds its own reference on the container.
    container->Release();
    // Tested only after the container was released, so a failed allocation does not leave that
    // reference behind.
    if (allocator == nullptr) {
        return REFS_ERROR(m_pLog, api::kErrNoMemory, "fsrefs");
    }
    *parameters->Target = allocator;
    return api::kOk;
}

namespace {

struct SystemRange {
    uint64_t Start;
    uint64_t Length;
};

// Extends a range to whole units on both sides. Start 5 and length 4 with unit 4 cover pages 5 to
// 8 and become start 4, length 8.
RANGE Widen(uint64_t start, uint64_t length, uint64_t unit) {
    const uint64_t first = start / unit * unit;
    const uint64_t end = (start + length + unit - 1) / unit * unit;
    return RANGE{first, end - first};
}

}  // namespace

// Sets and clears the context flags around the real work. The steps return early in many places,
// so clearing here makes sure that no flag outlives the call.
Result CFileSystemRefs1::InitializeVolumeAllocator(CmsTrCtx1* ctx, bool openExisting) {
    if (!openExisting) {
        SetContextFlags(ctx, kRefs1CtxNoTreeReservation);
    }
    Result status = InitializeVolumeAllocatorSteps(ctx, openExisting);
    ClearContextFlags(ctx, kRefs1CtxNoUndo | kRefs1CtxNoRootPush);
    if (!openExisting) {
        ClearContextFlags(ctx, kRefs1CtxNoTreeReservation);
    }
    return status;
}

// Creates the three allocators and initializes them. For a new volume it then reserves the system
// pages, registers the large regions and gives the small allocator its first space.
Result CFileSystemRefs1::InitializeVolumeAllocatorSteps(CmsTrCtx1* ctx, bool openExisting) {
    SmsAllocatorParameters1 parameters[3] = {
        {kRefs1RootLargeAllocator, 0, 0xE, 0xE, 12, 0, 0, 2, nullptr, &m_largeAllocator},
        {kRefs1RootMediumAllocator, 0, 0xD, 0xD, 2, 10, 0, 2, nullptr, &m_mediumAllocator},
        {kRefs1RootSmallAllocator, 0, 0xC, 0xC, 0, 10, 12, 2, nullptr, &m_smallAllocator},
    };
    // Runs from large to small because each allocator takes the one before it as its parent. One
    // that already exists is kept and still serves as parent for the next.
    for (uint32_t i = 0; i < 3; ++i) {
        if (*parameters[i].Target != nullptr) {
            continue;
        }
        parameters[i].Parent = i == 0 ? nullptr : *parameters[i - 1].Target;
        const Result status = CreateOneAllocator(&parameters[i]);
        if (status != api::kOk) {
            return status;
        }
    }
    // A second loop is needed because Init takes the small allocator for all three, and that one
    // is created last.
    for (const auto& p : parameters) {
        SmsBigIdentifier1 identifier{};
        identifier.High = p.IdentifierHigh;
        identifier.Low = p.IdentifierLow;
        const Result status = (*p.Target)->Init(ctx, nullptr, m_smallAllocator, p.ObjectId,
                                                &identifier, openExisting);
        if (status != api::kOk) {
            return REFS_ERROR(m_pLog, status, "fsrefs");
        }
    }
    // Everything below lays out a new volume and would disturb the regions of an existing one.
    if (openExisting) {
        return api::kOk;
    }

    SetContextFlags(ctx, kRefs1CtxNoRootPush);
    const uint64_t pages = m_pageCount;
    // Covers the first 40 pages, the group of four around each checkpoint page and the last group.
    // Page 30 lies in the group that starts at 28. The last group contains the super block copies
    // at pages - 2 and pages - 3.
    const SystemRange system[4] = {
        {0, 40},
        {m_checkpoints[0].Page / 4 * 4, 4},
        {m_checkpoints[1].Page / 4 * 4, 4},
        {(pages - 4) / 4 * 4, 4},
    };
    for (const SystemRange& range : system) {
        RANGE below{range.Start, range.Length};
        struct Level {
            CmsAllocator* allocator;
            uint64_t unit;
            uint64_t owner;
        } levels[3] = {{m_smallAllocator, 4, 0xC},
                       {m_mediumAllocator, 0x1000, 0xD},
                       {m_largeAllocator, 0x100000, 0xE}};
        // Works upwards: each level gets a region around the range below it, marks that range as
        // allocated, and passes its region on. For pages 0 to 39 the small region is those 40
        // pages, the medium one spans 0x1000 pages and the large one 0x100000.
        for (const Level& level : levels) {
            RANGE region = Widen(below.Start, below.Length, level.unit);
            // The last region of a volume may be cut off at its end; one that is still longer than
            // a unit after the cut is refused.
            if (region.Start + region.Length > pages) {
                region.Length = pages - region.Start;
                if (region.Length > level.unit) {
                    return REFS_ERROR(m_pLog, api::kNtInvalidParameter, "fsrefs");
                }
            }
            Result status =
                level.allocator->CreateRegion(ctx, region, level.owner, kRefs1RegionFree);
            // Several system ranges can widen to the same region, so one that already exists is
            // expected.
            if (status != api::kOk && status != api::kNtObjectNameCollision) {
                return REFS_ERROR(m_pLog, status, "fsrefs");
            }
            // The region must exist before pages in it can be marked. Only the range from below is
            // marked, and the rest of the region stays free.
            status = level.allocator->MarkLcnsAllocated(ctx, below);
            if (status != api::kOk) {
                return REFS_ERROR(m_pLog, status, "fsrefs");
            }
            below = region;
        }
    }
    ClearContextFlags(ctx, kRefs1CtxNoRootPush);

    // Registers the remaining large regions; those made for the system ranges collide and are
    // passed over. A volume of 0x280000 pages has three, the last of 0x80000 pages.
    for (uint64_t start = 0; start < pages; start += 0x100000) {
        const RANGE region{start, std::min<uint64_t>(0x100000, pages - start)};
        const Result status = m_largeAllocator->CreateRegion(ctx, region, 0xE, kRefs1RegionFree);
        if (status != api::kOk && status != api::kNtObjectNameCollision) {
            return REFS_ERROR(m_pLog, status, "fsrefs");
        }
    }

    const uint64_t unit = m_mediumAllocator->Granularity();
    // A thousandth of the volume plus 12 pages, rounded up to whole units. With 1048576 pages that
    // is 1060 before rounding, and a unit of 1024 would make it 2048.
    const uint64_t wanted = (pages / 1000 + 12 + unit - 1) / unit * unit;
    // An allocation may return less than was asked for, so the loop goes on with the remainder
    // until the wanted amount is reached.
    for (uint64_t done = 0; done < wanted;) {
        RANGE got{};
        Result status = m_mediumAllocator->AllocateLcns(ctx, &got, RANGE{0, wanted - done}, 0xC,
                                                        false, nullptr, m_smallAllocator);
        if (status != api::kOk) {
            return REFS_ERROR(m_pLog, status, "fsrefs");
        }
        // A success with no pages would otherwise repeat the loop without progress.
        if (got.Length == 0) {
            return REFS_ERROR(m_pLog, api::kNtDiskFull, "fsrefs");
        }
        for (uint64_t at = 0; at < got.Length; at += unit) {
            // The last piece may be shorter than a unit when the allocation is no multiple of it.
            const RANGE region{got.Start + at, std::min<uint64_t>(unit, got.Length - at)};
            status = m_smallAllocator->CreateRegion(ctx, region, 0xC, kRefs1RegionFree);
            // A collision is an error here, unlike above, because the pages have only just been
            // allocated.
            if (status != api::kOk) {
                return REFS_ERROR(m_pLog, status, "fsrefs");
            }
        }
        // Each round is committed before the next allocation begins.
        status = CommitContext(ctx);
        if (status != api::kOk) {
            return REFS_ERROR(m_pLog, status, "fsrefs");
        }
        done += got.Length;
    }
    return api::kOk;
}

}  // namespace VOZD
