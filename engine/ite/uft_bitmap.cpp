// The cluster bitmap of a file tree: loading it, and taking files in and
// out of it.
#include <algorithm>
#include <cstring>

#include "ite/ite_frame.h"
#include "ite/ufile_tree.h"
#include "vozd/src/fs_ioctl.h"
#include "vozd/src/fs_object.h"

namespace ite {

namespace {
constexpr const char* kUnit = "core/utree";
const char* const kSpecialFiles[] = {"PAGEFILE.SYS", "HIBERFIL.SYS", "SWAPFILE.SYS"};
}  // namespace

// --- CIteBitmap -------------------------------------------------------------

Result CIteBitmap::Init(uint64_t bits, uint32_t blockBytes, const api::bitmap_operations* ops,
                        void* context) {
    Clear();
    if (m_mm == nullptr)
        return api::kErrInvalid;
    auto* b = api::MemNew<api::CSpBitmap>(m_mm, m_mm, m_log);
    if (b == nullptr)
        return api::kErrNoMemory;
    int32_t r = b->Init(bits, blockBytes, ops, context);
    if (r != 0) {
        b->Destroy();
        return r;
    }
    m_bits = b;
    m_size = bits;
    return api::kOk;
}

void CIteBitmap::Clear() {
    if (m_bits != nullptr) {
        m_bits->Destroy();
        m_bits = nullptr;
    }
    m_size = 0;
}

bool CIteBitmap::IsUsed(uint64_t bit) const {
    return m_bits != nullptr && bit < m_size && m_bits->IsUsed(bit, 1);
}

uint64_t CIteBitmap::RunFrom(uint64_t from, bool used) const {
    if (m_bits == nullptr || from >= m_size)
        return 0;
    // GetUsedBit answers the free run, GetFreeBit the used one.
    return used ? m_bits->GetFreeBit(from, m_size - from) : m_bits->GetUsedBit(from, m_size - from);
}

Result CIteBitmap::Mark(uint64_t first, uint64_t count, bool used) {
    if (m_bits == nullptr)
        return api::kErrInvalid;
    if (first >= m_size || count == 0)
        return api::kOk;
    count = std::min(count, m_size - first);
    if (m_change != nullptr) {
        // Each run about to change, before it changes.
        const uint64_t end = first + count;
        uint64_t pos = first;
        while (pos < end) {
            uint64_t same = std::min(RunFrom(pos, used), end - pos);
            pos += same;
            if (pos >= end)
                break;
            uint64_t other = std::min(RunFrom(pos, !used), end - pos);
            m_change(pos, other, used ? 1 : 0, m_changeContext);
            pos += other;
        }
    }
    int32_t r = used ? m_bits->MarkAsUsed(first, count) : m_bits->MarkAsFree(first, count);
    return r;
}

Result CIteBitmap::IncludeRange(uint64_t first, uint64_t count) {
    return Mark(first, count, true);
}

Result CIteBitmap::ExcludeRange(uint64_t first, uint64_t count) {
    return Mark(first, count, false);
}

Result CIteBitmap::GetBytes(void* dst, uint64_t offset, uint64_t count) const {
    if (m_bits == nullptr || dst == nullptr)
        return api::kErrInvalid;
    return m_bits->GetBitmap(dst, offset, count);
}

uint64_t CIteBitmap::FindUsedRange(uint64_t from, uint64_t* start) const {
    if (m_bits == nullptr || from >= m_size) {
        if (start != nullptr)
            *start = m_size;
        return 0;
    }
    const uint64_t at = from + RunFrom(from, false);
    if (start != nullptr)
        *start = at < m_size ? at : m_size;
    if (at >= m_size)
        return 0;
    return RunFrom(at, true);
}

// --- The tree's bitmap ------------------------------------------------------

uint64_t UFileTree::FindUsedClustersRange(uint64_t first, uint64_t* start) {
    if (!bitmap.IsSetUp()) {
        if (start != nullptr)
            *start = totalClusters;
        return 0;
    }
    uint64_t at = 0;
    uint64_t n = bitmap.FindUsedRange(first, &at);
    if (at >= totalClusters) {
        at = totalClusters;
        n = 0;
    } else if (at + n > totalClusters) {
        n = totalClusters - at;
    }
    if (start != nullptr)
        *start = at;
    return n;
}

uint64_t UFileTree::FreeBlockSize(uint64_t cluster, bool backward) const {
    if (cluster >= totalClusters)
        return 0;
    const uint64_t window = cluster % 8 != 0 ? (backward ? cluster % 8 + 1 : 8 - cluster % 8) : 32;
    uint64_t n = 0;
    if (backward) {
        const uint64_t limit = std::min(window, cluster + 1);
        while (n < limit && !bitmap.IsUsed(cluster - n))
            ++n;
    } else {
        const uint64_t limit = std::min(window, totalClusters - cluster);
        while (n < limit && !bitmap.IsUsed(cluster + n))
            ++n;
    }
    return n;
}

Result UFileTree::GetBitmap(uint64_t offset, uint64_t count, void* buffer) {
    if (log != nullptr) {
        log->Trace(0x10, 6, "GetBitmap offset=0x%lx size=0x%lx", static_cast<unsigned long>(offset),
                   static_cast<unsigned long>(count));
    }
    if (buffer == nullptr || !bitmap.IsSetUp())
        return api::kErrInvalid;
    return bitmap.GetBytes(buffer, offset, count);
}

Result UFileTree::IncludeToBitmap(NameNode* node) {
    if (node == nullptr || node->info == nullptr || node->info->IsDir() || node->info->links == 0) {
        return api::kOk;
    }
    return ForEachAllocatedRun(node->info->firstAttr, false, [&](uint32_t lcn, uint32_t len) {
        return bitmap.IncludeRange(lcn, len);
    });
}

Result UFileTree::ExcludeFromBitmap(NameNode* node) {
    if (node == nullptr || node->info == nullptr || node->info->IsDir() || node->info->links == 0) {
        return api::kOk;
    }
    return ForEachAllocatedRun(node->info->firstAttr, false, [&](uint32_t lcn, uint32_t len) {
        return bitmap.ExcludeRange(lcn, len);
    });
}

Result UFileTree::ExcludeDataFromBitmap(SRecordHeader* record) {
    if (!bitmap.IsSetUp() || record == nullptr)
        return api::kOk;
    return ForEachAllocatedRun(
        record, true, [&](uint32_t lcn, uint32_t len) { return bitmap.ExcludeRange(lcn, len); });
}

Result UFileTree::ExcludeNotValidDataFromBitmap(SRecordHeader* record, uint64_t validBytes) {
    if (!bitmap.IsSetUp() || record == nullptr || clusterSize == 0)
        return api::kOk;
    uint64_t keep = (validBytes + clusterSize - 1) / clusterSize;
    return ForEachAllocatedRun(record, true, [&](uint32_t lcn, uint32_t len) {
        if (keep >= len) {
            keep -= len;
            return api::kOk;
        }
        Result r = bitmap.ExcludeRange(uint64_t{lcn} + keep, len - keep);
        keep = 0;
        return r;
    });
}

Result UFileTree::IncludeFilesToBitmap(bool all) {
    if (!bitmap.IsSetUp()) {
        if (Result r = bitmap.Init(totalClusters, 4096, nullptr, nullptr); r != api::kOk) {
            return ReportError(log, r, kUnit, __LINE__);
        }
    }
    Result r = ForEachObject([&](NameNode* node) {
        if (node->info->IsDir() || !(all || (node->info->flags & kObjSelected) != 0)) {
            return api::kOk;
        }
        return IncludeToBitmap(node);
    });
    if (r != api::kOk)
        return r;
    r = ExcludeSpecialFiles();
    BmpType = all ? 1 : 3;
    return r;
}

Result UFileTree::ExcludeFilesFromBitmap(bool all) {
    if (!bitmap.IsSetUp())
        return api::kOk;
    Result r = ForEachObject([&](NameNode* node) {
        if (node->info->IsDir() || !(all || (node->info->flags & kObjSelected) == 0)) {
            return api::kOk;
        }
        return ExcludeFromBitmap(node);
    });
    BmpType = all ? 0 : 3;
    return r;
}

Result UFileTree::ExcludeSpecialFiles() {
    if (log != nullptr)
        log->Trace(0x10, 6, "ExcludeSpecialFiles");
    if (!bitmap.IsSetUp())
        return api::kOk;
    for (const char* name : kSpecialFiles) {
        if (std::strcmp(name, "HIBERFIL.SYS") == 0 && (treeFlags & kTreeKeepHiberfil) != 0) {
            continue;
        }
        NameNode* n = FindNameNode(&rootNode, 1, name, false, false, true);
        if (n != nullptr && n->info != nullptr && (n->info->flags & kObjNoData) == 0) {
            if (Result r = ExcludeFromBitmap(n); r != api::kOk)
                return r;
        }
    }
    uint32_t notValid = 0;
    uint64_t notValidBytes = 0;
    Result r = ForEachObject([&](NameNode* node) {
        SFileInfo* info = node->info;
        if (info->IsDir())
            return api::kOk;
        if ((info->flags & kObjNoData) != 0)
            return ExcludeFromBitmap(node);
        if ((treeFlags & kTreeKeepNotValid) != 0)
            return api::kOk;
        SNodeParsed p(node, info);
        p.ParseFull();
        if (p.dataExt == nullptr || p.validSize == nullptr ||
            p.validSize->validSize == info->size || (info->flags & kObjSpecialCompressed) != 0) {
            return api::kOk;
        }
        if (log != nullptr) {
            log->Trace(0x40, 10, "Call ExcludeNotValidData id=0x%llx size=0x%llx vsize=0x%llx",
                       static_cast<unsigned long long>(info->id),
                       static_cast<unsigned long long>(info->size),
                       static_cast<unsigned long long>(p.validSize->validSize));
            PrintFilePath(node, true, nullptr);
        }
        ++notValid;
        if (info->size > p.validSize->validSize)
            notValidBytes += info->size - p.validSize->validSize;
        return ExcludeNotValidDataFromBitmap(&p.dataExt->hdr, p.validSize->validSize);
    });
    if (log != nullptr) {
        log->Trace(8, 4, "NotvalidSize %d 0x%llx", static_cast<int>(notValid),
                   static_cast<unsigned long long>(notValidBytes));
    }
    return r;
}

int32_t UFileTree::s_RBitmap(void* tree, uint64_t& offset, size_t count, void* buffer) {
    if (tree == nullptr || buffer == nullptr)
        return api::kErrInvalid;
    return static_cast<UFileTree*>(tree)->RBitmap(offset, count, buffer);
}

int32_t UFileTree::s_WBitmap(void*, uint64_t&, size_t, const void*) {
    return api::kErrReadOnly;
}

Result UFileTree::RBitmap(uint64_t offset, size_t count, void* buffer) {
    if (suppliedBitmap != nullptr) {
        const uint64_t clusters = sectorsPerCluster != 0 && totalSectors != 0
                                      ? (totalSectors + sectorsPerCluster - 1) / sectorsPerCluster
                                      : totalClusters;
        const uint64_t have = (clusters + 7) / 8;
        std::memset(buffer, 0, count);
        if (offset < have) {
            std::memcpy(buffer, suppliedBitmap + offset, std::min<uint64_t>(count, have - offset));
        }
        return api::kOk;
    }
    VOZD::CFileSystem* f = bitmapFs != nullptr ? bitmapFs : fs;
    if (f == nullptr)
        return api::kErrInvalid;
    // The answer's first bit is a 32-bit number.
    if (offset * 8 > 0xFFFFFFFFull)
        return api::kErrNotSupported;
    auto* out = static_cast<uint8_t*>(mm->Malloc(count + 8, 1u));
    if (out == nullptr)
        return api::kErrNoMemory;
    uint32_t firstBit = static_cast<uint32_t>(offset * 8);
    size_t got = 0;
    Result r =
        f->IoControl(VOZD::kIoGetVolumeBitmap, &firstBit, sizeof(firstBit), out, count + 8, &got);
    if (r == api::kOk || r == api::kErrMoreData) {
        std::memset(buffer, 0, count);
        if (got > 8)
            std::memcpy(buffer, out + 8, std::min<size_t>(got - 8, count));
        r = api::kOk;
    }
    mm->Free(out);
    return r;
}

Result UFileTree::ReloadBitmap(VOZD::CFileSystem* other, bool excludeDeduped) {
    static const api::bitmap_operations kOps = {&UFileTree::s_RBitmap, &UFileTree::s_WBitmap};
    bitmapFs = other;
    Result r = bitmap.Init(totalClusters, 0x10000, &kOps, this);
    bitmapFs = nullptr;
    if (r != api::kOk)
        return r;
    r = ExcludeSpecialFiles();
    if (r != api::kOk || !excludeDeduped)
        return r;
    return ForEachObject([&](NameNode* node) {
        if ((node->info->flags & kObjDeduped) == 0)
            return api::kOk;
        SNodeParsed p(node, node->info);
        p.ParseFull();
        return p.dataExt != nullptr ? ExcludeDataFromBitmap(&p.dataExt->hdr) : api::kOk;
    });
}

Result UFileTree::SetBitmap(const uint8_t* supplied, uint64_t type, uint64_t clusters,
                            uint64_t bytesPerCluster) {
    if (log != nullptr) {
        log->Trace(8, 4, "SetBitmap fstype=0x%lx ClustersPerVolume=0x%x BytesPerCluster=0x%x",
                   static_cast<unsigned long>(type), static_cast<unsigned>(clusters),
                   static_cast<unsigned>(bytesPerCluster));
    }
    if (supplied == nullptr || clusters > 0xFFFFFFFFull)
        return api::kErrInvalid;
    static const api::bitmap_operations kOps = {&UFileTree::s_RBitmap, &UFileTree::s_WBitmap};
    fsType = type;
    totalClusters = clusters;
    clusterSize = bytesPerCluster;
    sectorsPerCluster = sectorSize != 0 ? clusterSize / sectorSize : 0;
    suppliedBitmap = supplied;
    Result r = bitmap.Init(totalClusters, 0x10000, &kOps, this);
    suppliedBitmap = nullptr;
    return r;
}

}  // namespace ite
