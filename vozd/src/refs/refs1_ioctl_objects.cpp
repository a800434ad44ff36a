// The control codes that reach into the tree: a file's extents (51) and the
// free-space sieve with its optional file (38); the label conversion; and
// the metadata bitmap of an unmounted volume, completed by a sweep over the
// tables whose pages the survey's own walk does not read.
#include <algorithm>
#include <cstring>

#include "vozd/src/fs_ioctl.h"
#include "vozd/src/fs_records.h"
#include "vozd/src/refs/refs.h"
#include "vozd/src/refs/refs1_alloc.h"
#include "vozd/src/refs/refs1_bptree.h"
#include "vozd/src/refs/refs1_cursor.h"
#include "vozd/src/refs/refs1_dir.h"
#include "vozd/src/refs/refs1_fs.h"
#include "vozd/src/refs/refs1_ioctl_internal.h"
#include "vozd/src/refs/refs1_objtable.h"
#include "vozd/src/refs/refs1_record.h"
#include "vozd/src/refs/refs1_stream.h"
#include "vozd/src/refs/refs1_table.h"
#include "vozd/src/refs/refs1_trctx.h"

namespace VOZD {

namespace {

using refs1_ioctl::Get16;
using refs1_ioctl::Get32;
using refs1_ioctl::Put32;
using refs1_ioctl::Put64;

constexpr char16_t kSieveName[] = u"$Sieve";
constexpr uint32_t kSieveNameUnits = 6;
constexpr uint64_t kSieveLeastRun = 2;

const uint16_t* SieveName() {
    return reinterpret_cast<const uint16_t*>(kSieveName);
}

// Rows a sweep reads of one table at most: a damaged table that leads an
// enumeration in a circle still ends.
constexpr uint64_t kSweepMostRows = uint64_t{1} << 24;

// Reads every row of a table, and with them every page of it. The walk
// starts at the smallest key of the table's kind: zero bytes of the first
// length its key rule takes.
Result ReadAllRows(CmsTrCtx1* ctx, api::IBaseMemoryManager* mm, CmsTable1* table) {
    if (table == nullptr) {
        return api::kOk;
    }
    static const uint8_t kZeros[32] = {};
    Result status = api::kNtInvalidParameter;
    for (uint32_t length : {4u, 8u, 16u, 24u, 32u}) {
        CmsMatchAllCursor1 cursor(mm);
        CmsRowWithBuffer row(mm);
        const CmsRow first(kZeros, length, nullptr, 0);
        cursor.ReInit(table, &first);
        uint32_t flags = kRefs1EnumForward;
        uint64_t rows = 0;
        for (; rows < kSweepMostRows; ++rows) {
            status = table->Enumerate(ctx, &cursor, flags, &row, 0);
            flags = kRefs1EnumForward | kRefs1EnumStep;
            if (status != api::kOk) {
                break;
            }
        }
        cursor.ReInit(nullptr, nullptr);
        // Only a start key the table does not take is tried again longer.
        if (status != api::kNtInvalidParameter || rows != 0) {
            break;
        }
    }
    return status == api::kNtNoMoreMatches || status == api::kNtNotFound ? api::kOk : status;
}

// A table and its own allocator's table.
Result ReadTableAndAllocator(CmsTrCtx1* ctx, api::IBaseMemoryManager* mm, CmsBPlusTable1* table) {
    if (table == nullptr) {
        return api::kOk;
    }
    Result status = ReadAllRows(ctx, mm, table);
    CmsAllocator* allocator = table->Allocator();
    if (status == api::kOk && allocator != nullptr && allocator->AllocatorTable() != table) {
        status = ReadAllRows(ctx, mm, allocator->AllocatorTable());
    }
    return status;
}

struct SweepFrame {
    CDirRefs1* Dir;
    CEntryNumerator* Numerator;
};

}  // namespace

namespace refs1_ioctl {

void LabelToUtf8(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm, const uint16_t* label,
                 uint32_t units, char* out, size_t size) {
    std::memset(out, 0, size);
    if (mm == nullptr || sm == nullptr || label == nullptr || units == 0 || size == 0) {
        return;
    }
    uint64_t needed = 0;
    const int32_t probe = sm->Convert(kNameUtf16, label, units, kNameUtf8, nullptr, 0, &needed);
    if ((probe != 0 && Result(probe) != api::kErrBufferTooSmall) || needed == 0) {
        return;
    }
    auto* whole = static_cast<char*>(mm->Malloc(size_t(needed) + 1, api::kMallocZero));
    if (whole == nullptr) {
        return;
    }
    uint64_t made = 0;
    if (sm->Convert(kNameUtf16, label, units, kNameUtf8, whole, needed + 1, &made) == 0) {
        size_t take = size_t(std::min<uint64_t>(made, size - 1));
        // Never half a character: back off over continuation bytes.
        if (take < made) {
            while (take > 0 && (uint8_t(whole[take]) & 0xC0) == 0x80) {
                --take;
            }
        }
        std::memcpy(out, whole, take);
    }
    mm->Free(whole);
}

}  // namespace refs1_ioctl

Result CFileSystemRefs1::OnFsSieve() {
    if (m_pLog != nullptr) {
        m_pLog->Trace(16, 6, "ioctl:OnFsSieve");
    }
    uint64_t minimum = kSieveLeastRun;
    bool wantFile = false;
    if (m_ioIn != nullptr && m_ioInLength >= 16) {
        minimum = Get32(m_ioIn + 8);
        wantFile = (m_ioIn[12] & 0x1) != 0;
    } else if (m_ioIn != nullptr && m_ioInLength >= refs1_ioctl::kSieveInputBytes) {
        minimum = Get32(m_ioIn);
    }
    minimum = std::max(minimum, kSieveLeastRun);
    if (m_mediumAllocator == nullptr || m_trctx == nullptr) {
        return refs1_ioctl::Refuse(m_pLog, api::kErrInvalid, __LINE__);
    }

    CDirRefs1* root = GetRootDirectory();
    CFile* file = nullptr;
    if (wantFile) {
        if (root == nullptr) {
            return refs1_ioctl::Refuse(m_pLog, api::kErrInvalid, __LINE__);
        }
        const Result made = root->CreateFile(kNameUtf16, SieveName(), kSieveNameUnits, &file);
        if (made != api::kOk) {
            return REFS_ERROR(m_pLog, made, refs1_ioctl::kSource);
        }
    }

    CmsTrCtx1* ctx = m_trctx;
    uint64_t count = 0;
    Result status = m_mediumAllocator->SieveFreeBlocks(ctx, file, minimum, &count);
    if (status == api::kOk) {
        status = ctx->Commit(false);
    } else {
        ctx->Abort();
    }
    ctx->Release();
    if (status != api::kOk) {
        REFS_ERROR(m_pLog, status, refs1_ioctl::kSource);
    }
    if (m_ioOut != nullptr && m_ioOutLength >= 8) {
        Put64(m_ioOut, count);
    }
    if (file != nullptr) {
        // The file only stood for the sieve's output: it goes again, so a
        // survey leaves no trace in the root directory.
        Result closed = root->CloseFile(file);
        if (closed == api::kOk) {
            closed = root->Unlink(kNameUtf16, SieveName(), kSieveNameUnits, nullptr);
        }
        if (closed != api::kOk) {
            REFS_ERROR(m_pLog, closed, refs1_ioctl::kSource);
            if (status == api::kOk) {
                status = closed;
            }
        }
    }
    if (m_pLog != nullptr) {
        m_pLog->Trace(8, 4, "Sieved %llx clusters", static_cast<unsigned long long>(count));
    }
    return status;
}

Result CFileSystemRefs1::OnGetRetrievalPointers() {
    const size_t trailing = Get16(m_ioIn + 16);
    if (m_ioInLength < refs1_ioctl::kRetrievalFixedBytes + trailing) {
        return refs1_ioctl::Refuse(m_pLog, api::kErrInvalid, __LINE__);
    }
    if (Get32(m_ioIn + 20) != 0) {
        // A named stream: this volume has none.
        return refs1_ioctl::Refuse(m_pLog, api::kErrNotSupported, __LINE__,
                                   refs1_ioctl::kCodeUnsupported);
    }
    if (m_ioObject->IsDir()) {
        return refs1_ioctl::Refuse(m_pLog, api::kErrNotSupported, __LINE__,
                                   refs1_ioctl::kCodeUnsupported);
    }
    CmsStream1* stream = m_ioRecord->FirstStream();
    if (stream == nullptr || m_trctx == nullptr) {
        return refs1_ioctl::Refuse(m_pLog, api::kErrInvalid, __LINE__);
    }
    const uint64_t startCluster = Get32(m_ioIn + 28);

    Put32(m_ioOut, 0);
    Put32(m_ioOut + 4, uint32_t(startCluster));
    *m_ioReturned = sizeof(RETRIEVAL_POINTERS_BUFFER);
    const uint64_t blocks = (stream->FileSize() + kRefs1BlockSize - 1) >> kRefs1BlockShift;
    uint64_t vcn = startCluster * kRefs1BlocksPerCluster;
    if (vcn >= blocks) {
        return api::kOk;
    }

    const uint64_t most = (m_ioOutLength - sizeof(RETRIEVAL_POINTERS_BUFFER)) / 8 + 1;
    uint64_t count = 0;
    CmsTrCtx1* ctx = m_trctx;
    Result status = api::kOk;
    while (vcn < blocks) {
        RANGE run{};
        status = stream->LookupAllocation(ctx, vcn, &run, nullptr);
        if (status != api::kOk) {
            REFS_ERROR(m_pLog, status, refs1_ioctl::kSource);
            break;
        }
        if (run.Length == 0 || run.Start == kRefs1HoleLcn) {
            status = refs1_ioctl::Refuse(m_pLog, api::kErrInvalid, __LINE__);
            break;
        }
        if (count == most) {
            status = api::kErrMoreData;
            break;
        }
        const uint64_t next = vcn + run.Length;
        // Extents are counted in clusters: a run must begin on a cluster
        // boundary of the file and of the volume, and end on one unless it
        // holds the file's last block. Any other run cannot be told in
        // clusters without naming blocks that are not the file's.
        if (next < vcn || vcn % kRefs1BlocksPerCluster != 0 ||
            run.Start % kRefs1BlocksPerCluster != 0 ||
            (next < blocks && next % kRefs1BlocksPerCluster != 0)) {
            status = refs1_ioctl::Refuse(m_pLog, api::kErrNotSupported, __LINE__,
                                         refs1_ioctl::kCodeUnsupported);
            break;
        }
        const uint64_t nextCluster = (next + kRefs1BlocksPerCluster - 1) / kRefs1BlocksPerCluster;
        const uint64_t lcnCluster = run.Start / kRefs1BlocksPerCluster;
        // The record's fields are 32 bits wide: a cluster number past them
        // is not cut short into another cluster's.
        if (nextCluster > UINT32_MAX || lcnCluster > UINT32_MAX) {
            status = refs1_ioctl::Refuse(m_pLog, api::kErrNotSupported, __LINE__,
                                         refs1_ioctl::kCodeUnsupported);
            break;
        }
        if (count == 0) {
            Put32(m_ioOut + 4, uint32_t(vcn / kRefs1BlocksPerCluster));
        } else {
            *m_ioReturned += 8;
        }
        uint8_t* extent = m_ioOut + 8 + 8 * count;
        Put32(extent, uint32_t(nextCluster));
        Put32(extent + 4, uint32_t(lcnCluster));
        ++count;
        Put32(m_ioOut, uint32_t(count));
        vcn = next;
    }
    if (status == api::kOk || status == api::kErrMoreData) {
        const Result committed = ctx->Commit(false);
        if (committed != api::kOk) {
            status = REFS_ERROR(m_pLog, committed, refs1_ioctl::kSource);
        }
    } else {
        ctx->Abort();
    }
    ctx->Release();
    if (status != api::kOk && status != api::kErrMoreData) {
        // No part of a refused answer is to be taken for extents.
        Put32(m_ioOut, 0);
        *m_ioReturned = 0;
    }
    return status;
}

Result CFileSystemRefs1::SweepSurveyTables(uint8_t* bitmap) {
    CDirRefs1* root = GetRootDirectory();
    if (bitmap == nullptr || root == nullptr || m_trctx == nullptr) {
        return REFS_ERROR(m_pLog, api::kErrInvalid, refs1_ioctl::kSource);
    }
    CmsTrCtx1* ctx = m_trctx;
    SetVolumeMetaBitmap(bitmap);
    Result status = api::kOk;
    // The system tables, and the volume allocators' own tables.
    CmsBPlusTable1* system[] = {
        m_objectTable != nullptr ? m_objectTable->Table() : nullptr,
        m_objectTable != nullptr ? m_objectTable->ParentChildTable() : nullptr,
        m_volumeInfoTable,
        m_securityTable,
        m_largeAllocator != nullptr ? m_largeAllocator->AllocatorTable() : nullptr,
        m_mediumAllocator != nullptr ? m_mediumAllocator->AllocatorTable() : nullptr,
        m_smallAllocator != nullptr ? m_smallAllocator->AllocatorTable() : nullptr,
    };
    for (CmsBPlusTable1* table : system) {
        if (status == api::kOk) {
            status = ReadTableAndAllocator(ctx, m_pMM, table);
        }
    }

    // The directories, without recursion.
    auto* stack = static_cast<SweepFrame*>(
        m_pMM->Malloc(sizeof(SweepFrame) * kRefs1MaxTreeDepth, api::kMallocZero));
    uint32_t capacity = 64;
    auto* visited = static_cast<uint64_t*>(m_pMM->Malloc(sizeof(uint64_t) * capacity, 0));
    uint32_t depth = 0;
    uint32_t seen = 0;
    FileInfo* info = static_cast<FileInfo*>(m_pMM->Malloc(sizeof(FileInfo), api::kMallocZero));
    if (stack == nullptr || visited == nullptr || info == nullptr) {
        status = api::kErrNoMemory;
    }
    auto enter = [&](CDirRefs1* dir) -> Result {
        Result r = ReadTableAndAllocator(ctx, m_pMM, dir->Table());
        if (r == api::kOk) {
            r = ctx->Commit(false);
        } else {
            ctx->Abort();
        }
        ctx->Release();
        CEntryNumerator* numerator = nullptr;
        if (r == api::kOk) {
            r = dir->StartFind(&numerator, 0);
        }
        if (r == api::kOk) {
            stack[depth++] = SweepFrame{dir, numerator};
        }
        return r;
    };
    if (status == api::kOk) {
        status = ctx->Commit(false);
    } else {
        ctx->Abort();
    }
    ctx->Release();
    if (status == api::kOk) {
        visited[seen++] = root->GetObjectID();
        status = enter(root);
    }
    while (status == api::kOk && depth != 0) {
        SweepFrame& frame = stack[depth - 1];
        status = frame.Dir->FindNext(frame.Numerator, info);
        if (status == api::kErrNotFound) {
            frame.Numerator->Destroy();
            --depth;
            if (depth != 0) {
                stack[depth - 1].Dir->CloseDir(frame.Dir);
            }
            status = api::kOk;
            continue;
        }
        if (status != api::kOk || (info->attributes & kAttrDirectory) == 0) {
            continue;
        }
        bool known = false;
        for (uint32_t i = 0; i < seen && !known; ++i) {
            known = visited[i] == info->objectId;
        }
        // A directory reached twice or a tree deeper than any this driver
        // makes is damage the walk of the survey reports; here it is only
        // not entered again.
        if (known || depth >= kRefs1MaxTreeDepth) {
            continue;
        }
        if (seen == capacity) {
            auto* grown = static_cast<uint64_t*>(m_pMM->Malloc(sizeof(uint64_t) * capacity * 2, 0));
            if (grown == nullptr) {
                status = api::kErrNoMemory;
                break;
            }
            std::memcpy(grown, visited, sizeof(uint64_t) * capacity);
            m_pMM->Free(visited);
            visited = grown;
            capacity *= 2;
        }
        visited[seen++] = info->objectId;
        CDir* child = nullptr;
        status = frame.Dir->OpenDir(info->nameKind, info->name, info->nameLength, &child);
        if (status == api::kOk) {
            status = enter(static_cast<CDirRefs1*>(child));
            if (status != api::kOk) {
                frame.Dir->CloseDir(child);
            }
        }
    }
    // Whatever ended the walk, every search and directory it opened goes.
    while (depth != 0) {
        --depth;
        stack[depth].Numerator->Destroy();
        if (depth != 0) {
            stack[depth - 1].Dir->CloseDir(stack[depth].Dir);
        }
    }
    SetVolumeMetaBitmap(nullptr);
    m_pMM->Free(stack);
    m_pMM->Free(visited);
    m_pMM->Free(info);
    if (status != api::kOk) {
        return REFS_ERROR(m_pLog, status, refs1_ioctl::kSource);
    }
    return api::kOk;
}

Result RefsGetVolumeMetaBitmap(api::IBaseMemoryManager* mm, api::IDeviceRWBlock* device,
                               api::IMessage* sink, uint8_t** bitmap, uint64_t* bits,
                               uint32_t* shift, uint64_t* outside) {
    if (bitmap == nullptr) {
        return api::kErrInvalid;
    }
    *bitmap = nullptr;
    if (mm == nullptr || device == nullptr) {
        return api::kErrInvalid;
    }
    CFileSystemRefs1* volume = CFileSystemRefs1::Create(mm, nullptr, nullptr, nullptr);
    if (volume == nullptr) {
        return api::kErrNoMemory;
    }
    // The survey writes nothing, whatever the device allows.
    volume->SetVolumeFlags(kRefs1WritesSuppressed);
    Result status = volume->GetVolumeMetaBitmap(device, sink, bitmap, bits, shift, outside);
    if (status == api::kOk && *bitmap != nullptr) {
        status = volume->SweepSurveyTables(*bitmap);
        if (outside != nullptr) {
            *outside = volume->GetReadsOutsideVolume();
        }
    }
    if (status == api::kOk && *bitmap != nullptr && bits != nullptr) {
        // The boot sector and its copy at the device's end are read before
        // the survey's reads are marked; a copy of the metadata needs them.
        const uint64_t count = *bits;
        const uint64_t bytes = device->GetNumberOfBytes();
        for (uint64_t block : {uint64_t{0}, bytes >= 512 ? (bytes - 512) >> kRefs1BlockShift : 0}) {
            if (block < count) {
                (*bitmap)[block / 8] = uint8_t((*bitmap)[block / 8] | (1u << (block % 8)));
            }
        }
    }
    volume->Destroy();
    if (status != api::kOk && *bitmap != nullptr) {
        mm->Free(*bitmap);
        *bitmap = nullptr;
    }
    return CFileSystemRefs1::BoundaryStatus(status);
}

}  // namespace VOZD
