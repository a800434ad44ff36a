#include "vozd/src/unixfs/testfs/toy_fs.h"

#include <fnmatch.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <utility>

#include "vozd/src/fs_ioctl.h"
#include "vozd/src/unixfs/unix_bitmap.h"
#include "vozd/src/unixfs/unix_dir.h"
#include "vozd/src/unixfs/unix_fs.h"
#include "vozd/src/unixfs/unix_inode.h"

namespace toy_fs {

using api::Result;
using VOZD::CUnixBlock;
using VOZD::CUnixSmartBlockPtr;
using VOZD::FileInfo;

namespace {

constexpr char kMagic[8] = {'T', 'O', 'Y', 'I', 'N', 'O', 'D', '1'};
constexpr char kJournalMagic[8] = {'T', 'O', 'Y', 'J', 'R', 'N', 'L', '1'};
constexpr uint32_t kInodesPerBlock = kBlockSize / sizeof(InodeRecord);
constexpr uint32_t kEntriesPerBlock = kBlockSize / sizeof(DirEntry);
constexpr uint32_t kBitsPerBlock = kBlockSize * 8;
constexpr uint64_t kBitmapStart = 2 + kJournalBlocks;

uint8_t EntryType(uint16_t mode) {
    switch (mode & VOZD::kModeTypeMask) {
        case VOZD::kModeDir:
            return 1;
        case VOZD::kModeSymLink:
            return 3;
        default:
            return 2;
    }
}

class ToySuper;
class ToyFs;

// --- Bitmap --------------------------------------------------------------------

class ToyBitmap final : public VOZD::CUnixBitmap {
public:
    ToyBitmap(api::IBaseMemoryManager* mm, ToySuper* super) : CUnixBitmap(mm), m_super(super) {}

    Result Flush() override { return api::kOk; }
    Result FindFree(uint64_t count, uint64_t start, const uint64_t* hint, uint64_t,
                    uint64_t* result) override;
    uint64_t GetFirstFree() const override;
    uint64_t GetZeros() const override;
    uint64_t GetOnes() const override;
    Result GetBitmap(void* buffer, uint64_t offset, uint64_t count) const override {
        return const_cast<ToyBitmap*>(this)->Read(buffer, offset, count);
    }
    VOZD::CUnixSuperBlock* GetSuper() override;
    const VOZD::CUnixSuperBlock* GetSuper() const override;
    uint32_t GetBitsPerWnd() const override { return kBitsPerBlock; }
    Result ReadBlockInternal(void* buffer, uint32_t offset, uint32_t count,
                             uint64_t window) override;
    Result WriteBlockInternal(const void* buffer, uint32_t offset, uint32_t count,
                              uint64_t window) override;
    Result MarkAsFreeInternal(uint64_t first, uint64_t count) override {
        return Set(first, count, false);
    }
    Result MarkAsUsedInternal(uint64_t first, uint64_t count) override {
        return Set(first, count, true);
    }
    bool IsUsedInternal(uint64_t first, uint64_t count) const override {
        return All(first, count, true);
    }
    bool IsFreeInternal(uint64_t first, uint64_t count) const override {
        return All(first, count, false);
    }

    bool Bit(uint64_t n) const;

private:
    Result Set(uint64_t first, uint64_t count, bool used);
    bool All(uint64_t first, uint64_t count, bool used) const;

    ToySuper* m_super;
};

// --- Superblock ------------------------------------------------------------------

class ToyInode;

class ToySuper final : public VOZD::CUnixSuperBlock {
public:
    ToySuper(api::IBaseMemoryManager* mm, api::IBaseLog* log, api::IDeviceRWBlock* device,
             api::IBaseStringManager* sm, api::ITime* time, const SuperRecord& rec, bool ro)
        : CUnixSuperBlock(mm, log), m_rec(rec), m_bitmap(mm, this) {
        m_pDevice = device;
        m_pStrMan = sm;
        m_pTime = time;
        m_readOnly = ro;
        SetBlockSize(kBlockSize);
    }
    ~ToySuper() override {
        if (Flush() != api::kOk) {
            // What the journal did not take must not reach the device out of
            // order: the state on disk stays the last committed one.
            for (VOZD::rb_node* n = VOZD::rb_node::first(m_pBlockCache); n != nullptr;
                 n = n->next()) {
                CUnixBlock::FromCacheNode(n)->SetDirty(false);
            }
        }
        DestroyCachedInodes();
    }

    const void* SuperBlock() const override { return &m_rec; }
    Result Flush() override;
    uint64_t GetFreeBlocksCount() const override { return m_rec.freeBlocks; }
    uint64_t GetBlocksCount() const override { return m_rec.blocksCount; }
    uint64_t GetInodesCount() const override { return m_rec.inodeCount; }
    uint64_t GetFreeInodesCount() const override { return m_rec.inodeCount - m_rec.usedInodes; }
    uint64_t GetUsedInodesCount() const override { return m_rec.usedInodes; }
    Result GetInode(uint64_t number, VOZD::CUnixInode** inode, bool create) override;
    Result UnlinkInode(VOZD::CUnixInode* inode) override;
    Result GetBitmap(void* buffer, uint64_t offset, uint64_t count) override {
        return m_bitmap.Read(buffer, offset, count);
    }
    Result AllocDiskSpace(uint64_t wanted, uint64_t* first, uint64_t* count,
                          uint64_t hint) override;
    Result ReleaseDiskSpace(uint64_t first, uint64_t count, bool discard) override;

    // A free inode made in use with the mode.
    Result NewInode(uint16_t mode, ToyInode** out);
    SuperRecord& Rec() { return m_rec; }
    ToyBitmap& Bitmap() { return m_bitmap; }
    uint64_t DataStart() const {
        return m_rec.inodeTableStart + (m_rec.inodeCount + kInodesPerBlock - 1) / kInodesPerBlock;
    }
    uint64_t LastUsed() const;

private:
    SuperRecord m_rec;
    ToyBitmap m_bitmap;
    // Freed since the last Flush: still marked used, so that no new data
    // lands on blocks the state on disk still owns.
    std::vector<std::pair<uint64_t, uint64_t>> m_pending;
};

VOZD::CUnixSuperBlock* ToyBitmap::GetSuper() {
    return m_super;
}
const VOZD::CUnixSuperBlock* ToyBitmap::GetSuper() const {
    return m_super;
}

Result ToyBitmap::ReadBlockInternal(void* buffer, uint32_t offset, uint32_t count,
                                    uint64_t window) {
    if (window >= m_super->Rec().bitmapBlocks) {
        return api::kErrInvalid;
    }
    CUnixSmartBlockPtr block;
    const Result rc = block.Init(m_super, m_super->Rec().bitmapStart + window);
    if (rc != api::kOk) {
        return rc;
    }
    std::memcpy(buffer, block.Data() + offset, count);
    return api::kOk;
}

Result ToyBitmap::WriteBlockInternal(const void* buffer, uint32_t offset, uint32_t count,
                                     uint64_t window) {
    if (window >= m_super->Rec().bitmapBlocks) {
        return api::kErrInvalid;
    }
    CUnixSmartBlockPtr block;
    const Result rc = block.Init(m_super, m_super->Rec().bitmapStart + window);
    if (rc != api::kOk) {
        return rc;
    }
    std::memcpy(block.Data() + offset, buffer, count);
    block.SetDirty(true);
    return api::kOk;
}

bool ToyBitmap::Bit(uint64_t n) const {
    uint8_t byte = 0;
    if (const_cast<ToyBitmap*>(this)->ReadBlockInternal(&byte, uint32_t((n % kBitsPerBlock) / 8), 1,
                                                        n / kBitsPerBlock) != api::kOk) {
        return true;
    }
    return (byte >> (n % 8)) & 1;
}

Result ToyBitmap::Set(uint64_t first, uint64_t count, bool used) {
    for (uint64_t n = first; n < first + count; ++n) {
        CUnixSmartBlockPtr block;
        const Result rc = block.Init(m_super, m_super->Rec().bitmapStart + n / kBitsPerBlock);
        if (rc != api::kOk) {
            return rc;
        }
        uint8_t& byte = block.Data()[(n % kBitsPerBlock) / 8];
        const uint8_t mask = uint8_t(1u << (n % 8));
        byte = used ? uint8_t(byte | mask) : uint8_t(byte & ~mask);
        block.SetDirty(true);
    }
    return api::kOk;
}

bool ToyBitmap::All(uint64_t first, uint64_t count, bool used) const {
    for (uint64_t n = first; n < first + count; ++n) {
        if (Bit(n) != used) {
            return false;
        }
    }
    return true;
}

Result ToyBitmap::FindFree(uint64_t count, uint64_t start, const uint64_t*, uint64_t,
                           uint64_t* result) {
    const uint64_t blocks = m_super->Rec().blocksCount;
    for (uint64_t n = start; n + count <= blocks; ++n) {
        if (IsFreeInternal(n, count)) {
            *result = n;
            return api::kOk;
        }
    }
    return api::kErrFormatLimit;
}

uint64_t ToyBitmap::GetFirstFree() const {
    for (uint64_t n = 0; n < m_super->Rec().blocksCount; ++n) {
        if (!Bit(n)) {
            return n;
        }
    }
    return m_super->Rec().blocksCount;
}

uint64_t ToyBitmap::GetZeros() const {
    return m_super->Rec().blocksCount - GetOnes();
}

uint64_t ToyBitmap::GetOnes() const {
    uint64_t ones = 0;
    for (uint64_t n = 0; n < m_super->Rec().blocksCount; ++n) {
        ones += Bit(n) ? 1 : 0;
    }
    return ones;
}

uint64_t ToySuper::LastUsed() const {
    for (uint64_t n = m_rec.blocksCount; n-- > 0;) {
        if (m_bitmap.Bit(n)) {
            return n;
        }
    }
    return 0;
}

Result ToySuper::AllocDiskSpace(uint64_t wanted, uint64_t* first, uint64_t* count, uint64_t hint) {
    if (wanted == 0 || first == nullptr || count == nullptr) {
        return api::kErrInvalid;
    }
    uint64_t start = hint;
    if (hint < DataStart() || hint >= m_rec.blocksCount || m_bitmap.Bit(hint)) {
        start = m_bitmap.GetFirstFree();
        while (start < m_rec.blocksCount && start < DataStart()) {
            ++start;
        }
        while (start < m_rec.blocksCount && m_bitmap.Bit(start)) {
            ++start;
        }
    }
    if (start >= m_rec.blocksCount) {
        return api::kErrFormatLimit;
    }
    uint64_t n = 0;
    while (n < wanted && start + n < m_rec.blocksCount && !m_bitmap.Bit(start + n)) {
        ++n;
    }
    const Result rc = m_bitmap.MarkAsUsed(start, n);
    if (rc != api::kOk) {
        return rc;
    }
    m_rec.freeBlocks -= n;
    *first = start;
    *count = n;
    return api::kOk;
}

Result ToySuper::ReleaseDiskSpace(uint64_t first, uint64_t count, bool) {
    if (count == 0) {
        return api::kOk;
    }
    if (first < DataStart() || first + count > m_rec.blocksCount) {
        return api::kErrInconsistent;
    }
    m_pending.emplace_back(first, count);
    return api::kOk;
}

Result ToySuper::Flush() {
    if (m_readOnly) {
        return api::kOk;
    }
    Result rc = FlushInodes();
    if (rc != api::kOk) {
        return rc;
    }
    for (const auto& [first, count] : m_pending) {
        rc = m_bitmap.MarkAsFree(first, count);
        if (rc != api::kOk) {
            return rc;
        }
        m_rec.freeBlocks += count;
        for (uint64_t n = first; n < first + count; ++n) {
            DeleteBlockFromCache(n);
        }
    }
    m_pending.clear();
    SuperRecord onDisk{};
    rc = ReadBytes(0, &onDisk, sizeof(onDisk));
    if (rc != api::kOk) {
        return rc;
    }
    const bool superChanged = std::memcmp(&onDisk, &m_rec, sizeof(m_rec)) != 0;
    std::vector<CUnixBlock*> dirty;
    for (VOZD::rb_node* n = VOZD::rb_node::first(m_pBlockCache); n != nullptr; n = n->next()) {
        CUnixBlock* block = CUnixBlock::FromCacheNode(n);
        if (block->IsDirty()) {
            dirty.push_back(block);
        }
    }
    const size_t total = dirty.size() + (superChanged ? 1 : 0);
    if (total == 0) {
        return api::kOk;
    }
    std::vector<uint8_t> superBlock(kBlockSize, 0);
    std::memcpy(superBlock.data(), &m_rec, sizeof(m_rec));
    const bool journal = total <= kJournalBlocks;
    if (journal) {
        std::vector<uint8_t> data(total * kBlockSize);
        JournalHeader header{};
        std::memcpy(header.magic, kJournalMagic, 8);
        header.count = uint32_t(total);
        header.committed = 1;
        size_t i = 0;
        if (superChanged) {
            std::memcpy(data.data(), superBlock.data(), kBlockSize);
            header.homes[i++] = 0;
        }
        for (CUnixBlock* block : dirty) {
            std::memcpy(data.data() + i * kBlockSize, block->Data(), kBlockSize);
            header.homes[i++] = block->Id();
        }
        rc = WriteBytes(2 * kBlockSize, data.data(), data.size());
        if (rc != api::kOk) {
            return rc;
        }
        std::vector<uint8_t> hb(kBlockSize, 0);
        std::memcpy(hb.data(), &header, sizeof(header));
        rc = WriteBytes(kBlockSize, hb.data(), kBlockSize);
        if (rc != api::kOk) {
            return rc;
        }
    }
    rc = CUnixSuperBlock::Flush();
    if (rc == api::kOk && superChanged) {
        rc = WriteBytes(0, superBlock.data(), kBlockSize);
    }
    if (rc == api::kOk && journal) {
        std::vector<uint8_t> hb(kBlockSize, 0);
        rc = WriteBytes(kBlockSize, hb.data(), kBlockSize);
    }
    return rc;
}

// --- Inode -----------------------------------------------------------------------

class ToyInode final : public VOZD::CUnixInode {
public:
    ToyInode(ToySuper* super, uint64_t number, const InodeRecord& rec)
        : CUnixInode(super, number), m_rec(rec) {}

    Result ReadWriteData(uint64_t offset, size_t* done, void* buffer, size_t length, bool write,
                         bool fork) override;
    Result LoadBlocks(uint64_t first, uint64_t count, uint64_t* physical, uint64_t* length,
                      bool fork, bool allocate, bool* unwritten, uint64_t* base) override;
    using CUnixInode::LoadBlocks;
    Result GetObjectInfo(FileInfo* info, bool clearFirst) const override;
    Result SetObjectInfo(VOZD::CUnixFileSystem*, const FileInfo* info, uint32_t mask) override {
        if ((mask & VOZD::kSetWriteTime) != 0) {
            m_rec.writeTime = info->writeTime;
            SetDirty();
        }
        return api::kOk;
    }
    uint16_t GetMode() const override { return m_rec.mode; }
    // The flags word can make an inode look compressed, shared or inline,
    // for the map's special answers.
    bool IsCompressed() const override { return (m_rec.flags & kFlagCompressed) != 0; }
    bool IsCloned() const override { return (m_rec.flags & kFlagCloned) != 0; }
    bool IsInlineData() const override { return (m_rec.flags & kFlagInline) != 0; }
    uint64_t GetFlags() const override { return m_rec.flags; }
    void SetFlags(uint64_t flags) override {
        m_rec.flags = uint32_t(flags);
        SetDirty();
    }
    void SetUid(uint32_t uid) override {
        m_rec.uid = uid;
        SetDirty();
    }
    void SetGuid(uint32_t gid) override {
        m_rec.gid = gid;
        SetDirty();
    }
    uint32_t GetLinksCount() const override { return m_rec.links; }
    void IncLinksCount(uint32_t count) override {
        m_rec.links = uint16_t(m_rec.links + count);
        SetDirty();
    }
    void DecLinksCount(uint32_t count) override {
        m_rec.links = uint16_t(m_rec.links > count ? m_rec.links - count : 0);
        SetDirty();
    }
    uint64_t GetAllocatedBlocks(bool fork) const override {
        uint64_t n = 0;
        for (uint32_t i = 0; !fork && i < m_rec.extentCount; ++i) {
            n += m_rec.extents[i].count;
        }
        return n;
    }
    void SetAllocatedBlocks(uint64_t) override {}
    uint64_t GetSize(bool fork) const override { return fork ? 0 : m_rec.size; }
    Result SetSizeValue(uint64_t size) override {
        m_rec.size = size;
        SetDirty();
        return api::kOk;
    }
    Result Flush() override;
    Result Truncate(uint64_t blocks) override;
    Result ListEa(void*, uint32_t, uint32_t* length) override {
        if (length != nullptr) {
            *length = 0;
        }
        return api::kOk;
    }
    Result GetEa(const char*, uint32_t, void*, uint32_t, uint32_t*) override {
        return api::kErrNotFound;
    }
    Result SetEa(const char*, uint32_t, const void*, uint32_t, uint32_t) override {
        return api::kErrNotSupported;
    }

    InodeRecord& Rec() { return m_rec; }
    ToySuper* Toy() const { return static_cast<ToySuper*>(m_pSuper); }

private:
    InodeRecord m_rec;
};

Result ToySuper::GetInode(uint64_t number, VOZD::CUnixInode** inode, bool create) {
    if (inode == nullptr) {
        return api::kErrInvalid;
    }
    *inode = nullptr;
    if (number == 0 || number > m_rec.inodeCount) {
        return api::kErrNotFound;
    }
    if (VOZD::CUnixInode* cached = FindCachedInode(number)) {
        cached->AddRef();
        *inode = cached;
        return api::kOk;
    }
    const uint64_t index = number - 1;
    CUnixSmartBlockPtr block;
    const Result rc = block.Init(this, m_rec.inodeTableStart + index / kInodesPerBlock);
    if (rc != api::kOk) {
        return rc;
    }
    InodeRecord rec;
    std::memcpy(&rec, block.Data() + (index % kInodesPerBlock) * sizeof(InodeRecord), sizeof(rec));
    if (rec.mode == 0 && !create) {
        return api::kErrNotFound;
    }
    if (rec.extentCount > kMaxExtents) {
        return api::kErrInconsistent;
    }
    ToyInode* made = new (m_pMM) ToyInode(this, number, rec);
    if (made == nullptr) {
        return api::kErrNoMemory;
    }
    InsertCachedInode(made);
    *inode = made;
    return api::kOk;
}

Result ToySuper::NewInode(uint16_t mode, ToyInode** out) {
    *out = nullptr;
    for (uint32_t number = 2; number <= m_rec.inodeCount; ++number) {
        if (FindCachedInode(number) != nullptr) {
            continue;
        }
        VOZD::CUnixInode* inode = nullptr;
        const Result rc = GetInode(number, &inode, true);
        if (rc != api::kOk) {
            return rc;
        }
        auto* toy = static_cast<ToyInode*>(inode);
        if (toy->Rec().mode != 0) {
            toy->Release();
            continue;
        }
        std::memset(&toy->Rec(), 0, sizeof(InodeRecord));
        toy->Rec().mode = mode;
        toy->Rec().links = 1;
        toy->Rec().writeTime = m_pTime != nullptr ? m_pTime->Time() : 0;
        toy->SetDirty();
        ++m_rec.usedInodes;
        *out = toy;
        return api::kOk;
    }
    return api::kErrFormatLimit;
}

Result ToySuper::UnlinkInode(VOZD::CUnixInode* inode) {
    auto* toy = static_cast<ToyInode*>(inode);
    const Result rc = toy->Truncate(0);
    if (rc != api::kOk) {
        return rc;
    }
    std::memset(&toy->Rec(), 0, sizeof(InodeRecord));
    toy->SetDirty();
    toy->SetDeleteOnClose(false);
    --m_rec.usedInodes;
    return toy->Flush();
}

Result ToyInode::Flush() {
    if (!IsDirty()) {
        return api::kOk;
    }
    ToySuper* super = Toy();
    const uint64_t index = Id() - 1;
    CUnixSmartBlockPtr block;
    const Result rc = block.Init(super, super->Rec().inodeTableStart + index / kInodesPerBlock);
    if (rc != api::kOk) {
        return rc;
    }
    std::memcpy(block.Data() + (index % kInodesPerBlock) * sizeof(InodeRecord), &m_rec,
                sizeof(m_rec));
    block.SetDirty(true);
    SetDirty(false);
    return api::kOk;
}

Result ToyInode::LoadBlocks(uint64_t first, uint64_t count, uint64_t* physical, uint64_t* length,
                            bool fork, bool allocate, bool* unwritten, uint64_t* base) {
    if (physical == nullptr || length == nullptr || fork) {
        return api::kErrInvalid;
    }
    if (unwritten != nullptr) {
        *unwritten = false;
    }
    uint64_t next = UINT64_MAX;  // the first mapped block after `first`
    ExtentRecord* before = nullptr;
    for (uint32_t i = 0; i < m_rec.extentCount; ++i) {
        ExtentRecord& e = m_rec.extents[i];
        if (first >= e.logical && first < uint64_t(e.logical) + e.count) {
            *physical = e.physical + (first - e.logical);
            *length = std::min<uint64_t>(count, e.logical + e.count - first);
            if (base != nullptr) {
                *base = e.physical;
            }
            return api::kOk;
        }
        if (e.logical > first) {
            next = std::min<uint64_t>(next, e.logical);
        }
        if (uint64_t(e.logical) + e.count == first) {
            before = &e;
        }
    }
    const uint64_t gap = std::min<uint64_t>(count, next - first);
    if (!allocate) {
        *physical = VOZD::kUnixHole;
        *length = gap;
        if (base != nullptr) {
            *base = VOZD::kUnixHole;
        }
        return api::kOk;
    }
    if (first + gap > UINT32_MAX) {
        return api::kErrFormatLimit;
    }
    ToySuper* super = Toy();
    const uint64_t hint = before != nullptr ? uint64_t(before->physical) + before->count : 0;
    uint64_t got = 0;
    uint64_t run = 0;
    Result rc = super->AllocDiskSpace(gap, &got, &run, hint);
    if (rc != api::kOk) {
        return rc;
    }
    if (before != nullptr && uint64_t(before->physical) + before->count == got) {
        before->count += uint32_t(run);
        if (base != nullptr) {
            *base = before->physical;
        }
    } else {
        if (m_rec.extentCount == kMaxExtents) {
            super->Bitmap().MarkAsFree(got, run);
            super->Rec().freeBlocks += run;
            return api::kErrFormatLimit;
        }
        m_rec.extents[m_rec.extentCount++] = {uint32_t(first), uint32_t(got), uint32_t(run)};
        if (base != nullptr) {
            *base = got;
        }
    }
    SetDirty();
    *physical = got;
    *length = run;
    if (unwritten != nullptr) {
        *unwritten = true;
    }
    return api::kOk;
}

Result ToyInode::ReadWriteData(uint64_t offset, size_t* done, void* buffer, size_t length,
                               bool write, bool fork) {
    if (done == nullptr || fork || (buffer == nullptr && length != 0)) {
        return api::kErrInvalid;
    }
    *done = 0;
    ToySuper* super = Toy();
    const bool viaCache = (m_rec.mode & VOZD::kModeTypeMask) == VOZD::kModeDir;
    auto* bytes = static_cast<uint8_t*>(buffer);
    std::vector<uint8_t> scratch(kBlockSize);
    while (*done < length) {
        const uint64_t pos = offset + *done;
        const uint64_t vbn = pos / kBlockSize;
        const uint32_t head = uint32_t(pos % kBlockSize);
        const size_t n = std::min<size_t>(length - *done, kBlockSize - head);
        uint64_t physical = 0;
        uint64_t run = 0;
        bool fresh = false;
        Result rc = LoadBlocks(vbn, 1, &physical, &run, false, write, &fresh, nullptr);
        if (rc != api::kOk) {
            return rc;
        }
        if (!write) {
            if (physical == VOZD::kUnixHole) {
                std::memset(bytes + *done, 0, n);
            } else if (viaCache) {
                CUnixSmartBlockPtr block;
                rc = block.Init(super, physical);
                if (rc != api::kOk) {
                    return rc;
                }
                std::memcpy(bytes + *done, block.Data() + head, n);
            } else {
                rc = super->ReadBytes(physical * kBlockSize + head, bytes + *done, n);
                if (rc != api::kOk) {
                    return rc;
                }
            }
        } else if (viaCache) {
            CUnixSmartBlockPtr block;
            rc = block.Init(super, physical, fresh);
            if (rc != api::kOk) {
                return rc;
            }
            std::memcpy(block.Data() + head, bytes + *done, n);
            block.SetDirty(true);
        } else {
            if (n != kBlockSize) {
                if (fresh) {
                    std::fill(scratch.begin(), scratch.end(), 0);
                } else {
                    rc = super->ReadBytes(physical * kBlockSize, scratch.data(), kBlockSize);
                    if (rc != api::kOk) {
                        return rc;
                    }
                }
                std::memcpy(scratch.data() + head, bytes + *done, n);
                rc = super->WriteBytes(physical * kBlockSize, scratch.data(), kBlockSize);
            } else {
                rc = super->WriteBytes(physical * kBlockSize, bytes + *done, n);
            }
            if (rc != api::kOk) {
                return rc;
            }
        }
        *done += n;
    }
    if (write && offset + length > m_rec.size) {
        m_rec.size = offset + length;
        SetDirty();
    }
    return api::kOk;
}

Result ToyInode::Truncate(uint64_t blocks) {
    ToySuper* super = Toy();
    uint32_t kept = 0;
    for (uint32_t i = 0; i < m_rec.extentCount; ++i) {
        ExtentRecord e = m_rec.extents[i];
        if (e.logical >= blocks) {
            Result rc = super->ReleaseDiskSpace(e.physical, e.count, false);
            if (rc != api::kOk) {
                return rc;
            }
            continue;
        }
        if (uint64_t(e.logical) + e.count > blocks) {
            const uint32_t keep = uint32_t(blocks - e.logical);
            Result rc = super->ReleaseDiskSpace(e.physical + keep, e.count - keep, false);
            if (rc != api::kOk) {
                return rc;
            }
            e.count = keep;
        }
        m_rec.extents[kept++] = e;
    }
    for (uint32_t i = kept; i < kMaxExtents; ++i) {
        m_rec.extents[i] = {};
    }
    m_rec.extentCount = kept;
    if (m_rec.size > blocks * kBlockSize) {
        m_rec.size = blocks * kBlockSize;
    }
    SetDirty();
    return api::kOk;
}

Result ToyInode::GetObjectInfo(FileInfo* info, bool clearFirst) const {
    if (info == nullptr) {
        return api::kErrInvalid;
    }
    if (clearFirst) {
        std::memset(info, 0, sizeof(*info));
    }
    info->objectId = Id();
    info->writeTime = m_rec.writeTime;
    info->changeTime = m_rec.changeTime;
    info->dataSize = m_rec.size;
    info->allocatedSize = GetAllocatedBlocks(false) * kBlockSize;
    info->mode = m_rec.mode;
    info->links = m_rec.links;
    info->uid = m_rec.uid;
    info->gid = m_rec.gid;
    switch (m_rec.mode & VOZD::kModeTypeMask) {
        case VOZD::kModeDir:
            info->attributes = VOZD::kAttrDirectory;
            break;
        case VOZD::kModeSymLink:
            info->attributes = VOZD::kAttrSymLink;
            break;
        default:
            info->attributes = 0;
    }
    return api::kOk;
}

// --- Search cursor -----------------------------------------------------------------

class ToyCursor final : public VOZD::CUnixEnumerator {
public:
    explicit ToyCursor(api::IBaseMemoryManager* mm) : CUnixEnumerator(mm) {}
    uint32_t GetNameHash(const char* name, uint32_t length) const override {
        uint32_t h = 2166136261u;
        for (uint32_t i = 0; i < length; ++i) {
            h = (h ^ uint8_t(name[i])) * 16777619u;
        }
        return h;
    }
    Result SetNewEntry(uint64_t, const char*, uint32_t, uint8_t) override { return api::kOk; }
};

// --- Directory ---------------------------------------------------------------------

class ToyDir final : public VOZD::CUnixDir {
public:
    explicit ToyDir(VOZD::CUnixFileSystem* fs) : CUnixDir(fs) {}
    using CUnixDir::CreateFsObject;
    using CUnixDir::FindNext;

    Result FindNext(VOZD::CEntryNumerator* numerator, FileInfo* info,
                    VOZD::CUnixInode** inode) override;
    Result FindDirEntry(uint8_t kind, const void* name, uint32_t length, FileInfo* info,
                        VOZD::CUnixInode** inode) override;
    Result CreateFsObject(const FileInfo&, VOZD::CUnixDir** out) const override {
        *out = new (m_pMM) ToyDir(m_pVolume);
        return *out != nullptr ? api::kOk : api::kErrNoMemory;
    }
    Result InitEnumerator(uint64_t options, VOZD::CUnixEnumerator** out,
                          VOZD::CUnixInode* inode) const override {
        auto* cursor = new (m_pMM) ToyCursor(m_pMM);
        *out = cursor;
        if (cursor == nullptr) {
            return api::kErrNoMemory;
        }
        return cursor->Init(m_pVolume, options, inode != nullptr ? inode : m_pInode, 0, nullptr, 0);
    }
    Result UnlinkInternal(VOZD::CUnixInode* inode, VOZD::CFSObject* open,
                          FileInfo info) const override;
    Result Create(uint8_t kind, const void* name, uint32_t length, uint16_t mode, uint32_t,
                  uint32_t, const void* data, uint32_t dataLength,
                  VOZD::CFSObject** inout) override;
    Result Rename(uint8_t kind, const void* oldName, uint32_t oldLength, VOZD::CFSObject* open,
                  VOZD::CDir* newDir, const void* newName, uint32_t newLength) override;

    // The slot of a name, or of the first free slot (name null); the
    // number of slots when there is none.
    Result FindSlot(const std::string* name, uint64_t* slot, DirEntry* entry) const;
    Result WriteSlot(uint64_t slot, const DirEntry& entry);
    Result AddEntry(const std::string& name, uint32_t inode, uint8_t type);

private:
    Result Utf8(uint8_t kind, const void* name, uint32_t length, std::string* out) const;
    Result FillInfo(const DirEntry& entry, FileInfo* info, VOZD::CUnixInode** inode) const;
};

Result ToyDir::Utf8(uint8_t kind, const void* name, uint32_t length, std::string* out) const {
    const uint32_t unit = VOZD::NameUnitSize(kind);
    if (unit == 0) {
        return api::kErrBadNameKind;
    }
    if (name == nullptr || length == 0) {
        return api::kErrNameTooLong;
    }
    if (unit == 1) {
        out->assign(static_cast<const char*>(name), length);
    } else {
        char buffer[4 * kMaxName + 4];
        uint64_t got = 0;
        api::IBaseStringManager* sm = m_pVolume->GetStringManager();
        if (sm == nullptr || length > kMaxName ||
            sm->Convert(kind, name, length, VOZD::kNameUtf8, buffer, sizeof(buffer), &got) != 0) {
            return api::kErrNameTooLong;
        }
        out->assign(buffer, size_t(got));
    }
    if (out->size() > kMaxName) {
        return api::kErrNameTooLong;
    }
    return api::kOk;
}

Result ToyDir::FindSlot(const std::string* name, uint64_t* slot, DirEntry* entry) const {
    const uint64_t slots = m_pInode->GetSize(false) / sizeof(DirEntry);
    std::vector<uint8_t> block(kBlockSize);
    for (uint64_t s = 0; s < slots; ++s) {
        if (s % kEntriesPerBlock == 0) {
            size_t done = 0;
            const Result rc = m_pInode->ReadWriteData(s * sizeof(DirEntry), &done, block.data(),
                                                      kBlockSize, false, false);
            if (rc != api::kOk) {
                return rc;
            }
        }
        DirEntry e;
        std::memcpy(&e, block.data() + (s % kEntriesPerBlock) * sizeof(DirEntry), sizeof(e));
        const bool hit = name == nullptr ? e.inode == 0
                                         : (e.inode != 0 && e.nameLength == name->size() &&
                                            std::memcmp(e.name, name->data(), name->size()) == 0);
        if (hit) {
            *slot = s;
            if (entry != nullptr) {
                *entry = e;
            }
            return api::kOk;
        }
    }
    *slot = slots;
    return api::kErrNotFound;
}

Result ToyDir::WriteSlot(uint64_t slot, const DirEntry& entry) {
    size_t done = 0;
    const Result rc = m_pInode->ReadWriteData(
        slot * sizeof(DirEntry), &done, const_cast<DirEntry*>(&entry), sizeof(entry), true, false);
    if (rc == api::kOk) {
        m_pInode->SetDirChanged(true);
    }
    return rc;
}

Result ToyDir::AddEntry(const std::string& name, uint32_t inode, uint8_t type) {
    uint64_t slot = 0;
    Result rc = FindSlot(nullptr, &slot, nullptr);
    if (rc != api::kOk && rc != api::kErrNotFound) {
        return rc;
    }
    DirEntry e{};
    e.inode = inode;
    e.nameLength = uint8_t(name.size());
    e.type = type;
    std::memcpy(e.name, name.data(), name.size());
    if (rc == api::kErrNotFound && slot % kEntriesPerBlock == 0) {
        // A new directory block: the rest of it are free slots.
        std::vector<uint8_t> empty(kBlockSize, 0);
        std::memcpy(empty.data(), &e, sizeof(e));
        size_t done = 0;
        rc = m_pInode->ReadWriteData(slot * sizeof(DirEntry), &done, empty.data(), kBlockSize, true,
                                     false);
        m_pInode->SetDirChanged(true);
        return rc;
    }
    return WriteSlot(slot, e);
}

Result ToyDir::FillInfo(const DirEntry& e, FileInfo* info, VOZD::CUnixInode** out) const {
    VOZD::CUnixInode* inode = nullptr;
    Result rc = m_pVolume->GetSuper()->GetInode(e.inode, &inode, false);
    if (rc != api::kOk) {
        return api::kErrInconsistent;
    }
    if (info != nullptr) {
        inode->GetObjectInfo(info, true);
        info->nameKind = VOZD::kNameUtf8;
        info->nameLength = e.nameLength;
        std::memcpy(info->name, e.name, e.nameLength);
    }
    if (out != nullptr) {
        *out = inode;
    } else {
        inode->Release();
    }
    return api::kOk;
}

Result ToyDir::FindDirEntry(uint8_t kind, const void* name, uint32_t length, FileInfo* info,
                            VOZD::CUnixInode** inode) {
    if (inode != nullptr) {
        *inode = nullptr;
    }
    std::string utf8;
    Result rc = Utf8(kind, name, length, &utf8);
    if (rc != api::kOk) {
        return rc;
    }
    uint64_t slot = 0;
    DirEntry e;
    rc = FindSlot(&utf8, &slot, &e);
    if (rc != api::kOk) {
        return rc;
    }
    return FillInfo(e, info, inode);
}

Result ToyDir::FindNext(VOZD::CEntryNumerator* numerator, FileInfo* info,
                        VOZD::CUnixInode** inode) {
    if (numerator == nullptr) {
        return api::kErrInvalid;
    }
    auto* cursor = static_cast<ToyCursor*>(numerator);
    VOZD::CUnixInode* dir = cursor->DirInode();
    const uint64_t slots = dir->GetSize(false) / sizeof(DirEntry);
    for (uint64_t s = cursor->GetPosition(); s < slots; ++s) {
        DirEntry e;
        size_t done = 0;
        const Result rc =
            dir->ReadWriteData(s * sizeof(DirEntry), &done, &e, sizeof(e), false, false);
        if (rc != api::kOk) {
            return rc;
        }
        if (e.inode == 0) {
            continue;
        }
        if (!cursor->MatchAll()) {
            const std::string mask(cursor->Mask(), cursor->MaskLength());
            const std::string entry(e.name, e.nameLength);
            if (fnmatch(mask.c_str(), entry.c_str(), 0) != 0) {
                continue;
            }
        }
        cursor->SetPosition(s + 1);
        return FillInfo(e, info, inode);
    }
    cursor->SetPosition(slots);
    return api::kErrNotFound;
}

Result ToyDir::UnlinkInternal(VOZD::CUnixInode*, VOZD::CFSObject*, FileInfo info) const {
    auto* self = const_cast<ToyDir*>(this);
    const std::string name(reinterpret_cast<const char*>(info.name), info.nameLength);
    uint64_t slot = 0;
    Result rc = FindSlot(&name, &slot, nullptr);
    if (rc != api::kOk) {
        return rc;
    }
    return self->WriteSlot(slot, DirEntry{});
}

Result ToyDir::Create(uint8_t kind, const void* name, uint32_t length, uint16_t mode, uint32_t,
                      uint32_t, const void* data, uint32_t dataLength, VOZD::CFSObject** inout) {
    if (ReadOnly()) {
        return api::kErrReadOnly;
    }
    std::string utf8;
    Result rc = Utf8(kind, name, length, &utf8);
    if (rc != api::kOk) {
        return rc;
    }
    if (utf8 == "." || utf8 == ".." || utf8.find('/') != std::string::npos ||
        utf8.find('\0') != std::string::npos) {
        return api::kErrBadValue;
    }
    uint64_t slot = 0;
    rc = FindSlot(&utf8, &slot, nullptr);
    if (rc == api::kOk) {
        return api::kErrExists;
    }
    if (rc != api::kErrNotFound) {
        return rc;
    }
    ToySuper* super = static_cast<ToySuper*>(m_pVolume->GetSuper());
    const bool link = (mode & VOZD::kModeTypeMask) == VOZD::kModeSymLink;
    if (link && data == nullptr) {
        // A hard link to the object the caller holds.
        VOZD::CFSObject* target = inout != nullptr ? *inout : nullptr;
        if (target == nullptr || !m_pVolume->IsOpenObject(target)) {
            return api::kErrInvalid;
        }
        if (!target->IsFile()) {
            return api::kErrWrongKind;
        }
        VOZD::CUnixInode* inode = static_cast<VOZD::CUnixFile*>(target)->GetInode();
        if (inode->GetLinksCount() >= 0xFFFF) {
            return api::kErrFormatLimit;
        }
        rc = AddEntry(utf8, uint32_t(inode->Id()), EntryType(inode->GetMode()));
        if (rc != api::kOk) {
            return rc;
        }
        inode->IncLinksCount(1);
        m_pInode->SetDirty();
        return api::kOk;
    }
    ToyInode* inode = nullptr;
    rc = super->NewInode(mode, &inode);
    if (rc != api::kOk) {
        return rc;
    }
    if ((mode & VOZD::kModeTypeMask) == VOZD::kModeDir) {
        DirEntry dots[2] = {};
        dots[0] = {uint32_t(inode->Id()), 1, 1, 0, {'.'}};
        dots[1] = {uint32_t(m_pInode->Id()), 2, 1, 0, {'.', '.'}};
        std::vector<uint8_t> first(kBlockSize, 0);
        std::memcpy(first.data(), dots, sizeof(dots));
        size_t done = 0;
        rc = inode->ReadWriteData(0, &done, first.data(), kBlockSize, true, false);
    } else if (link) {
        size_t done = 0;
        rc = inode->ReadWriteData(0, &done, const_cast<void*>(data), dataLength, true, false);
    }
    if (rc == api::kOk) {
        rc = AddEntry(utf8, uint32_t(inode->Id()), EntryType(mode));
    }
    if (rc != api::kOk) {
        inode->DecLinksCount(1);
        super->UnlinkInode(inode);
        inode->Release();
        return rc;
    }
    m_pInode->SetDirty();
    if (inout == nullptr) {
        inode->Release();
        return api::kOk;
    }
    FileInfo* info = static_cast<FileInfo*>(m_pMM->Malloc(sizeof(FileInfo), 1));
    if (info == nullptr) {
        inode->Release();
        return api::kErrNoMemory;
    }
    inode->GetObjectInfo(info, true);
    info->nameKind = VOZD::kNameUtf8;
    info->nameLength = uint16_t(utf8.size());
    std::memcpy(info->name, utf8.data(), utf8.size());
    rc = OpenEx(*info, (mode & VOZD::kModeTypeMask) == VOZD::kModeDir, inode, inout);
    m_pMM->Free(info);
    return rc;
}

Result ToyDir::Rename(uint8_t kind, const void* oldName, uint32_t oldLength, VOZD::CFSObject* open,
                      VOZD::CDir* newDir, const void* newName, uint32_t newLength) {
    if (ReadOnly()) {
        return api::kErrReadOnly;
    }
    if (newDir == nullptr || !m_pVolume->IsOpenObject(newDir)) {
        return api::kErrInvalid;
    }
    auto* target = static_cast<ToyDir*>(newDir);
    std::string from;
    std::string to;
    Result rc = Utf8(kind, oldName, oldLength, &from);
    if (rc == api::kOk) {
        rc = Utf8(kind, newName, newLength, &to);
    }
    if (rc != api::kOk) {
        return rc;
    }
    if (from == "." || from == ".." || to == "." || to == ".." ||
        to.find('/') != std::string::npos) {
        return api::kErrBadValue;
    }
    uint64_t slot = 0;
    DirEntry e;
    rc = FindSlot(&from, &slot, &e);
    if (rc != api::kOk) {
        return rc;
    }
    uint64_t other = 0;
    if (target->FindSlot(&to, &other, nullptr) == api::kOk) {
        return api::kErrExists;
    }
    if (e.type == 1) {
        // A directory cannot move below itself.
        for (const VOZD::CDir* d = target; d != nullptr; d = d->GetParent()) {
            if (d->GetObjectID() == e.inode) {
                return api::kErrInvalid;
            }
        }
    }
    DirEntry moved = e;
    moved.nameLength = uint8_t(to.size());
    std::memset(moved.name, 0, sizeof(moved.name));
    std::memcpy(moved.name, to.data(), to.size());
    if (target == this) {
        rc = WriteSlot(slot, moved);
    } else {
        rc = target->AddEntry(to, moved.inode, moved.type);
        if (rc == api::kOk) {
            rc = WriteSlot(slot, DirEntry{});
        }
        if (rc == api::kOk && e.type == 1) {
            VOZD::CUnixInode* inode = nullptr;
            rc = m_pVolume->GetSuper()->GetInode(e.inode, &inode, false);
            if (rc == api::kOk) {
                DirEntry up{uint32_t(target->GetObjectID()), 2, 1, 0, {'.', '.'}};
                size_t done = 0;
                rc = inode->ReadWriteData(sizeof(DirEntry), &done, &up, sizeof(up), true, false);
                inode->Release();
            }
        }
        target->GetInode()->SetDirty();
    }
    m_pInode->SetDirty();
    if (rc == api::kOk && open != nullptr) {
        rc = open->SetName(kind, newName, newLength);
    }
    return rc;
}

// --- Volume ------------------------------------------------------------------------

class ToyFs final : public VOZD::CUnixFileSystem {
public:
    ToyFs(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm, api::ITime* time,
          api::IBaseLog* log)
        : CUnixFileSystem(mm, sm, time, log) {}
    ~ToyFs() override { Dtor(); }

    void Destroy() override { delete this; }
    const char* GetFsName() const override { return "TOYFS"; }
    uint64_t GetFsType() const override { return kToyType; }
    void GetFsVersion(uint8_t* major, uint8_t* minor) const override {
        *major = 1;
        *minor = 0;
    }
    uint8_t* GetVolumeSerial(uint32_t* length) const override {
        *length = 8;
        return Toy()->Rec().serial;
    }
    char* GetVolumeName(uint32_t* length) const override {
        *length = uint32_t(strnlen(Toy()->Rec().label, sizeof(SuperRecord::label)));
        return Toy()->Rec().label;
    }
    bool IsFsDirty() const override { return Toy()->Rec().dirty != 0; }
    void SetFsDirty(bool dirty) const override { Toy()->Rec().dirty = dirty ? 1 : 0; }
    uint64_t GetMaxFileSize() const override { return uint64_t(UINT32_MAX) * kBlockSize; }
    uint32_t GetMaxFileNameLen() const override { return kMaxName; }
    uint32_t GetMaxVolumeNameLen() const override { return sizeof(SuperRecord::label) - 1; }
    Result InitFS(uint64_t* status) override;

protected:
    Result OnQueryFsExtend() override;
    Result OnFsExtend() override;
    Result OnQueryFsShrink() override;
    Result OnFsShrink() override;
    Result OnGetBadBlocks() override {
        std::memset(m_ioOut, 0, 4);
        *m_ioReturned = 4;
        return api::kOk;
    }

private:
    ToySuper* Toy() const { return static_cast<ToySuper*>(m_pSuper); }
    uint64_t MaxBlocks() const {
        return std::min<uint64_t>(m_pDevice->GetNumberOfBytes() / kBlockSize,
                                  uint64_t(Toy()->Rec().bitmapBlocks) * kBitsPerBlock);
    }
    Result Resize(uint64_t blocks);
};

// Copies a committed journal home and clears it.
Result Replay(api::IDeviceRWBlock* device) {
    std::vector<uint8_t> hb(kBlockSize);
    Result rc = device->ReadBytes(kBlockSize, hb.data(), kBlockSize, 0);
    if (rc != api::kOk) {
        return rc;
    }
    JournalHeader header;
    std::memcpy(&header, hb.data(), sizeof(header));
    if (std::memcmp(header.magic, kJournalMagic, 8) != 0 || header.committed != 1) {
        return api::kOk;
    }
    if (header.count > kJournalBlocks) {
        return api::kErrInconsistent;
    }
    std::vector<uint8_t> block(kBlockSize);
    for (uint32_t i = 0; i < header.count; ++i) {
        rc = device->ReadBytes(uint64_t(2 + i) * kBlockSize, block.data(), kBlockSize, 0);
        if (rc == api::kOk) {
            rc = device->WriteBytes(header.homes[i] * kBlockSize, block.data(), kBlockSize, 0);
        }
        if (rc != api::kOk) {
            return rc;
        }
    }
    std::fill(hb.begin(), hb.end(), 0);
    return device->WriteBytes(kBlockSize, hb.data(), kBlockSize, 0);
}

Result ToyFs::InitFS(uint64_t*) {
    SuperRecord rec;
    Result rc = m_pDevice->ReadBytes(0, &rec, sizeof(rec), 0);
    if (rc != api::kOk) {
        return rc;
    }
    if (std::memcmp(rec.magic, kMagic, 8) != 0 || rec.blockSize != kBlockSize ||
        rec.bitmapStart != kBitmapStart || rec.bitmapBlocks == 0 ||
        rec.blocksCount > uint64_t(rec.bitmapBlocks) * kBitsPerBlock || rec.inodeCount == 0 ||
        rec.freeBlocks > rec.blocksCount) {
        return api::kErrNotRecognised;
    }
    const bool ro = m_pDevice->IsReadOnly();
    if (!ro) {
        rc = Replay(m_pDevice);
        if (rc != api::kOk) {
            return rc;
        }
        rc = m_pDevice->ReadBytes(0, &rec, sizeof(rec), 0);
        if (rc != api::kOk) {
            return rc;
        }
    }
    delete m_pSuper;
    m_pSuper = new (m_pMM) ToySuper(m_pMM, m_pLog, m_pDevice, m_pStrMan, m_pTime, rec, ro);
    if (m_pSuper == nullptr) {
        return api::kErrNoMemory;
    }
    ToyDir* root = new (m_pMM) ToyDir(this);
    if (root == nullptr) {
        return api::kErrNoMemory;
    }
    rc = root->Init(1, nullptr, nullptr, VOZD::kNameUtf8, nullptr, 0);
    if (rc != api::kOk) {
        root->Destroy();
        return rc;
    }
    SetRoot(root);
    SetCurrentDir(root);
    return api::kOk;
}

Result ToyFs::OnQueryFsShrink() {
    const uint64_t limit = std::max(Toy()->LastUsed() + 1, Toy()->DataStart()) * kBlockSize;
    std::memcpy(m_ioOut, &limit, 8);
    *m_ioReturned = 8;
    return api::kOk;
}

Result ToyFs::OnQueryFsExtend() {
    const uint64_t limit = MaxBlocks() * kBlockSize;
    std::memcpy(m_ioOut, &limit, 8);
    *m_ioReturned = 8;
    return api::kOk;
}

Result ToyFs::Resize(uint64_t blocks) {
    SuperRecord& rec = Toy()->Rec();
    if (blocks >= rec.blocksCount) {
        rec.freeBlocks += blocks - rec.blocksCount;
    } else {
        rec.freeBlocks -= rec.blocksCount - blocks;
    }
    rec.blocksCount = blocks;
    return Flush(false);
}

Result ToyFs::OnFsExtend() {
    if (IsReadOnly(0)) {
        return api::kErrReadOnly;
    }
    VOZD::VOZD_FS_EXTEND request;
    if (!VOZD::ReadRequest(m_ioIn, m_ioInLength, &request)) {
        return api::kErrInvalid;
    }
    const uint64_t blocks = request.newSize / kBlockSize;
    if (blocks < GetBlocksCount() || blocks > MaxBlocks()) {
        return api::kErrInvalid;
    }
    return Resize(blocks);
}

Result ToyFs::OnFsShrink() {
    if (IsReadOnly(0)) {
        return api::kErrReadOnly;
    }
    VOZD::VOZD_FS_SHRINK request;
    if (!VOZD::ReadRequest(m_ioIn, m_ioInLength, &request)) {
        return api::kErrInvalid;
    }
    const uint64_t blocks = request.newSize / kBlockSize;
    if (blocks > GetBlocksCount()) {
        return api::kErrInvalid;
    }
    // Pending frees count as used until they are written.
    if (blocks < std::max(Toy()->LastUsed() + 1, Toy()->DataStart())) {
        return api::kErrNoRoom;
    }
    return Resize(blocks);
}

void SetBit(std::vector<uint8_t>& bits, uint64_t n) {
    bits[n / 8] = uint8_t(bits[n / 8] | (1u << (n % 8)));
}

}  // namespace

VOZD::CFileSystem* CreateToyFs(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm,
                               api::ITime* time, api::IBaseLog* log) {
    return new (mm) ToyFs(mm, sm, time, log);
}

Result Format(api::IDeviceRWBlock* device, uint64_t blocks, uint32_t inodes, const char* label) {
    if (device == nullptr || inodes < 2) {
        return api::kErrInvalid;
    }
    if (blocks == 0) {
        blocks = device->GetNumberOfBytes() / kBlockSize;
    }
    const uint64_t tableBlocks = (inodes + kInodesPerBlock - 1) / kInodesPerBlock;
    const uint64_t tableStart = kBitmapStart + 1;
    const uint64_t rootBlock = tableStart + tableBlocks;
    if (blocks <= rootBlock || blocks > kBitsPerBlock ||
        blocks * kBlockSize > device->GetNumberOfBytes()) {
        return api::kErrFormatLimit;
    }
    std::vector<uint8_t> image((rootBlock + 1) * kBlockSize, 0);
    SuperRecord rec{};
    std::memcpy(rec.magic, kMagic, 8);
    rec.blockSize = kBlockSize;
    rec.inodeCount = inodes;
    rec.blocksCount = blocks;
    rec.freeBlocks = blocks - (rootBlock + 1);
    rec.bitmapStart = kBitmapStart;
    rec.bitmapBlocks = 1;
    rec.journalBlocks = kJournalBlocks;
    rec.inodeTableStart = tableStart;
    rec.usedInodes = 1;
    for (int i = 0; i < 8; ++i) {
        rec.serial[i] = uint8_t(0xA0 + i);
    }
    std::strncpy(rec.label, label != nullptr ? label : "", sizeof(rec.label) - 1);
    std::memcpy(image.data(), &rec, sizeof(rec));
    std::vector<uint8_t> bits(kBlockSize, 0);
    for (uint64_t n = 0; n <= rootBlock; ++n) {
        SetBit(bits, n);
    }
    std::memcpy(image.data() + kBitmapStart * kBlockSize, bits.data(), kBlockSize);
    InodeRecord root{};
    root.mode = 0x41ED;
    root.links = 1;
    root.size = kBlockSize;
    root.extentCount = 1;
    root.extents[0] = {0, uint32_t(rootBlock), 1};
    std::memcpy(image.data() + tableStart * kBlockSize, &root, sizeof(root));
    DirEntry dots[2] = {{1, 1, 1, 0, {'.'}}, {1, 2, 1, 0, {'.', '.'}}};
    std::memcpy(image.data() + rootBlock * kBlockSize, dots, sizeof(dots));
    return device->WriteBytes(0, image.data(), image.size(), 0);
}

// --- Reading an image --------------------------------------------------------------

Image::Image(std::vector<uint8_t> raw) : bytes(std::move(raw)) {
    JournalHeader header{};
    if (bytes.size() >= 2 * kBlockSize) {
        std::memcpy(&header, Block(1), sizeof(header));
    }
    if (std::memcmp(header.magic, kJournalMagic, 8) == 0 && header.committed == 1 &&
        header.count <= kJournalBlocks) {
        for (uint32_t i = 0; i < header.count; ++i) {
            std::memcpy(bytes.data() + header.homes[i] * kBlockSize, Block(2 + i), kBlockSize);
        }
    }
    std::memcpy(&super, bytes.data(), sizeof(super));
}

bool Image::BitSet(uint64_t block) const {
    const uint8_t* bitmap = Block(super.bitmapStart);
    return (bitmap[block / 8] >> (block % 8)) & 1;
}

InodeRecord Image::Inode(uint32_t number) const {
    InodeRecord rec;
    std::memcpy(&rec, Block(super.inodeTableStart) + size_t(number - 1) * sizeof(InodeRecord),
                sizeof(rec));
    return rec;
}

std::string Image::Data(uint32_t number) const {
    const InodeRecord rec = Inode(number);
    std::string out(rec.size, '\0');
    for (uint32_t i = 0; i < rec.extentCount && i < kMaxExtents; ++i) {
        const ExtentRecord& e = rec.extents[i];
        for (uint32_t b = 0; b < e.count; ++b) {
            const uint64_t at = uint64_t(e.logical + b) * kBlockSize;
            if (at >= rec.size) {
                break;
            }
            const size_t n = size_t(std::min<uint64_t>(kBlockSize, rec.size - at));
            std::memcpy(out.data() + at, Block(e.physical + b), n);
        }
    }
    return out;
}

std::vector<DirEntry> Image::Entries(uint32_t dir) const {
    const std::string data = Data(dir);
    std::vector<DirEntry> out;
    for (size_t at = 0; at + sizeof(DirEntry) <= data.size(); at += sizeof(DirEntry)) {
        DirEntry e;
        std::memcpy(&e, data.data() + at, sizeof(e));
        if (e.inode != 0) {
            out.push_back(e);
        }
    }
    return out;
}

std::string Check(const Image& image) {
    const SuperRecord& s = image.super;
    if (std::memcmp(s.magic, kMagic, 8) != 0) {
        return "no superblock";
    }
    const uint64_t dataStart =
        s.inodeTableStart + (s.inodeCount + kInodesPerBlock - 1) / kInodesPerBlock;
    std::vector<uint32_t> owner(s.blocksCount, 0);
    for (uint64_t n = 0; n < dataStart; ++n) {
        owner[n] = UINT32_MAX;
    }
    uint32_t used = 0;
    for (uint32_t i = 1; i <= s.inodeCount; ++i) {
        const InodeRecord rec = image.Inode(i);
        if (rec.mode == 0) {
            continue;
        }
        ++used;
        if (rec.extentCount > kMaxExtents) {
            return "inode " + std::to_string(i) + ": extent count";
        }
        uint64_t mapped = 0;
        for (uint32_t x = 0; x < rec.extentCount; ++x) {
            const ExtentRecord& e = rec.extents[x];
            for (uint64_t b = e.physical; b < uint64_t(e.physical) + e.count; ++b) {
                if (b >= s.blocksCount) {
                    return "inode " + std::to_string(i) + ": block beyond the volume";
                }
                if (owner[b] != 0) {
                    return "block " + std::to_string(b) + " owned twice";
                }
                owner[b] = i;
            }
            mapped = std::max<uint64_t>(mapped, uint64_t(e.logical) + e.count);
        }
        if ((rec.size + kBlockSize - 1) / kBlockSize > mapped &&
            (rec.mode & VOZD::kModeTypeMask) != VOZD::kModeRegular) {
            return "inode " + std::to_string(i) + ": size beyond its blocks";
        }
    }
    uint64_t free = 0;
    for (uint64_t b = 0; b < s.blocksCount; ++b) {
        const bool bit = image.BitSet(b);
        if (bit != (owner[b] != 0)) {
            return "block " + std::to_string(b) +
                   (bit ? " marked used, owned by none" : " owned but marked free");
        }
        free += bit ? 0 : 1;
    }
    if (free != s.freeBlocks) {
        return "free count " + std::to_string(s.freeBlocks) + ", bitmap " + std::to_string(free);
    }
    if (used != s.usedInodes) {
        return "used inodes " + std::to_string(s.usedInodes) + ", table " + std::to_string(used);
    }
    // Links: every name but "." and ".." counts; every used inode is named.
    std::map<uint32_t, uint32_t> names;
    std::set<uint32_t> seen;
    std::vector<uint32_t> todo{1};
    names[1] = 1;
    while (!todo.empty()) {
        const uint32_t dir = todo.back();
        todo.pop_back();
        if (!seen.insert(dir).second) {
            return "directory " + std::to_string(dir) + " reached twice";
        }
        for (const DirEntry& e : image.Entries(dir)) {
            const std::string name(e.name, e.nameLength);
            if (e.inode == 0 || e.inode > s.inodeCount || image.Inode(e.inode).mode == 0) {
                return "entry " + name + " names a free inode";
            }
            if (name == "." || name == "..") {
                continue;
            }
            ++names[e.inode];
            if ((image.Inode(e.inode).mode & VOZD::kModeTypeMask) == VOZD::kModeDir) {
                todo.push_back(e.inode);
            }
        }
    }
    for (uint32_t i = 1; i <= s.inodeCount; ++i) {
        const InodeRecord rec = image.Inode(i);
        if (rec.mode != 0 && rec.links != names[i]) {
            return "inode " + std::to_string(i) + ": links " + std::to_string(rec.links) +
                   ", names " + std::to_string(names[i]);
        }
    }
    return {};
}

Result ToyGetVolumeMetaBitmap(api::IBaseMemoryManager* mm, api::IDeviceRWBlock* device,
                              api::IMessage*, uint8_t** bitmap, uint64_t* bits,
                              uint32_t* clusterPower, uint64_t* count) {
    if (mm == nullptr || device == nullptr || bitmap == nullptr || bits == nullptr ||
        clusterPower == nullptr || count == nullptr) {
        return api::kErrInvalid;
    }
    *bitmap = nullptr;
    std::vector<uint8_t> raw(device->GetNumberOfBytes());
    Result rc = device->ReadBytes(0, raw.data(), raw.size(), 0);
    if (rc != api::kOk) {
        return rc;
    }
    const Image image(std::move(raw));
    const SuperRecord& s = image.super;
    if (std::memcmp(s.magic, kMagic, 8) != 0 || s.blocksCount * kBlockSize > image.bytes.size()) {
        return api::kErrNotRecognised;
    }
    auto* out = static_cast<uint8_t*>(mm->Malloc(size_t((s.blocksCount + 7) / 8), 1));
    if (out == nullptr) {
        return api::kErrNoMemory;
    }
    uint64_t set = 0;
    auto mark = [&](uint64_t n) {
        if (n < s.blocksCount && ((out[n / 8] >> (n % 8)) & 1) == 0) {
            out[n / 8] = uint8_t(out[n / 8] | (1u << (n % 8)));
            ++set;
        }
    };
    const uint64_t dataStart =
        s.inodeTableStart + (s.inodeCount + kInodesPerBlock - 1) / kInodesPerBlock;
    for (uint64_t n = 0; n < dataStart; ++n) {
        mark(n);
    }
    for (uint32_t i = 1; i <= s.inodeCount; ++i) {
        const InodeRecord rec = image.Inode(i);
        if ((rec.mode & VOZD::kModeTypeMask) != VOZD::kModeDir || rec.extentCount > kMaxExtents) {
            continue;
        }
        for (uint32_t x = 0; x < rec.extentCount; ++x) {
            for (uint32_t b = 0; b < rec.extents[x].count; ++b) {
                mark(uint64_t(rec.extents[x].physical) + b);
            }
        }
    }
    *bitmap = out;
    *bits = s.blocksCount;
    *clusterPower = 10;
    *count = set;
    return api::kOk;
}

}  // namespace toy_fs
