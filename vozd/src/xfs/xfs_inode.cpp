#include "vozd/src/xfs/xfs_inode.h"

#include <algorithm>
#include <cstring>

#include "vozd/src/checksum.h"
#include "vozd/src/unixfs/unix_block.h"
#include "vozd/src/xfs/xfs_super.h"

namespace VOZD {
namespace Xfs {

namespace {

constexpr char kSource[] = "xfs_inode.cpp";
constexpr uint32_t kCoreV2 = 100;
constexpr uint32_t kCoreV3 = 176;
constexpr uint32_t kInodeCrc = 100;
constexpr uint32_t kInodeNumber = 152;
constexpr uint64_t kEpochOffset = 116444736000000000ull;

Result Fail(api::IBaseLog* log, Result code, int line) {
    if (log != nullptr) {
        log->Error(int32_t(code), kSource, uint64_t(line));
    }
    return code;
}

uint64_t FileTime(int32_t seconds) {
    const int64_t t = int64_t(seconds) * 10000000 + int64_t(kEpochOffset);
    return t > 0 ? uint64_t(t) : 0;
}

}  // namespace

XfsExtent DecodeExtent(const uint8_t* record) {
    const uint64_t hi = Be64(record, 0);
    const uint64_t lo = Be64(record, 8);
    XfsExtent e;
    e.unwritten = (hi >> 63) != 0;
    e.offset = (hi & ~(uint64_t{1} << 63)) >> 9;
    e.start = ((hi & 0x1FF) << 43) | (lo >> 21);
    e.count = uint32_t(lo & 0x1FFFFF);
    return e;
}

CXfsInode::CXfsInode(CXfsSuperBlock* super, uint64_t number) : CUnixInode(super, number) {}

CXfsInode::~CXfsInode() {
    m_pMM->Free(m_pRaw);
}

CXfsSuperBlock* CXfsInode::XfsSuper() const {
    return static_cast<CXfsSuperBlock*>(m_pSuper);
}

Result CXfsInode::Init(bool create) {
    api::IBaseLog* log = GetLog();
    CXfsSuperBlock* super = XfsSuper();
    if (super == nullptr || super->Sb() == nullptr) {
        return Fail(log, api::kErrInvalid, __LINE__);
    }
    if (create) {
        return Fail(log, api::kErrNotSupported, __LINE__);
    }
    const uint32_t size = super->InodeSize();
    if (m_pRaw == nullptr) {
        m_pRaw = static_cast<uint8_t*>(m_pMM->Malloc(size, 1));
        if (m_pRaw == nullptr) {
            return Fail(log, api::kErrNoMemory, __LINE__);
        }
    }
    // An inode number must name a slot inside a group's blocks.
    const uint64_t number = Id();
    const uint8_t perBlockLog = super->Sb()[kSbInopbLog];
    if (!super->IsValidLogicalBlock(number >> perBlockLog)) {
        return Fail(log, api::kErrInconsistent, __LINE__);
    }
    uint64_t block = 0;
    uint32_t offset = 0;
    super->GetInodeAddress(number, &block, &offset);
    CUnixSmartBlockPtr ptr;
    Result rc = ptr.Init(super, block);
    if (rc != api::kOk) {
        return Fail(log, rc, __LINE__);
    }
    std::memcpy(m_pRaw, ptr.Data() + offset, size);
    ptr.Close();
    return Check();
}

// Decodes the core and checks that every fork lies inside the inode.
Result CXfsInode::Check() {
    api::IBaseLog* log = GetLog();
    CXfsSuperBlock* super = XfsSuper();
    const uint32_t size = super->InodeSize();
    const uint16_t magic = Be16(m_pRaw, 0);
    if (magic != kInodeMagic) {
        if (log != nullptr) {
            log->Error(int32_t(api::kErrInconsistent), kSource, __LINE__,
                       "Inode 0x%llx has wrong magic 0x%x, expected 0x%x",
                       static_cast<unsigned long long>(Id()), unsigned(magic),
                       unsigned(kInodeMagic));
        }
        return api::kErrInconsistent;
    }
    m_version = m_pRaw[4];
    if (m_version >= 4 || m_version == 0) {
        if (log != nullptr) {
            log->Error(int32_t(api::kErrNotSupported), kSource, __LINE__,
                       "Inode version %d not supported", int(m_version));
        }
        return api::kErrNotSupported;
    }
    const uint32_t core = m_version >= 3 ? kCoreV3 : kCoreV2;
    if (m_version >= 3) {
        // Stored little-endian.
        const uint8_t* c = m_pRaw + kInodeCrc;
        const uint32_t stored =
            uint32_t(c[0]) | uint32_t(c[1]) << 8 | uint32_t(c[2]) << 16 | uint32_t(c[3]) << 24;
        if (stored != CXfsSuperBlock::CalculateCrc32c(m_pRaw, size, kInodeCrc) ||
            Be64(m_pRaw, kInodeNumber) != Id()) {
            return Fail(log, api::kErrInconsistent, __LINE__);
        }
    }
    m_mode = Be16(m_pRaw, 2);
    m_dataFormat = m_pRaw[5];
    m_uid = Be32(m_pRaw, 8);
    m_gid = Be32(m_pRaw, 12);
    m_links = m_version == 1 ? Be16(m_pRaw, 6) : Be32(m_pRaw, 16);
    m_atime = int32_t(Be32(m_pRaw, 32));
    m_mtime = int32_t(Be32(m_pRaw, 40));
    m_ctime = int32_t(Be32(m_pRaw, 48));
    m_size = Be64(m_pRaw, 56);
    m_blocks = Be64(m_pRaw, 64);
    m_dataExtents = Be32(m_pRaw, 76);
    m_attrExtents = Be16(m_pRaw, 80);
    const uint32_t forkOffset = uint32_t(m_pRaw[82]) * 8;
    m_attrFormat = m_pRaw[83];
    m_flags = Be16(m_pRaw, 90);

    const uint32_t literal = size - core;
    if (forkOffset >= literal) {
        return Fail(log, api::kErrInconsistent, __LINE__);
    }
    m_dataFork = core;
    m_dataForkSize = forkOffset != 0 ? forkOffset : literal;
    m_attrFork = forkOffset != 0 ? core + forkOffset : 0;
    m_attrForkSize = forkOffset != 0 ? literal - forkOffset : 0;

    // A fork's records must fit in it.
    auto fits = [](uint8_t format, uint64_t records, uint32_t forkSize) {
        switch (format) {
            case kForkExtents:
                return records * 16 <= forkSize;
            case kForkBtree:
                return forkSize >= 4;
            default:
                return true;
        }
    };
    if (m_dataFormat > kForkUuid || !fits(m_dataFormat, m_dataExtents, m_dataForkSize) ||
        (m_attrForkSize != 0 && !fits(m_attrFormat, m_attrExtents, m_attrForkSize))) {
        return Fail(log, api::kErrInconsistent, __LINE__);
    }
    if (m_dataFormat == kForkLocal && m_size > m_dataForkSize) {
        return Fail(log, api::kErrInconsistent, __LINE__);
    }
    if (m_dataFormat == kForkBtree) {
        const uint16_t level = Be16(m_pRaw + m_dataFork, 0);
        const uint16_t records = Be16(m_pRaw + m_dataFork, 2);
        if (level == 0 || level > 9 || records > (m_dataForkSize - 4) / 16) {
            return Fail(log, api::kErrInconsistent, __LINE__);
        }
    }
    m_refCount = 1;
    return api::kOk;
}

uint64_t CXfsInode::FileBlocks() const {
    const uint64_t bs = m_pSuper->GetBlockSize();
    return m_size / bs + (m_size % bs != 0 ? 1 : 0);
}

Result CXfsInode::LookupList(const uint8_t* records, uint32_t count, uint64_t block, uint64_t end,
                             uint64_t* physical, uint64_t* run, bool* unwritten) const {
    CXfsSuperBlock* super = XfsSuper();
    const uint64_t fileBlocks = end;
    *physical = kUnixHole;
    *run = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const XfsExtent e = DecodeExtent(records + 16 * i);
        if (block < e.offset) {
            // Before the first extent, or in a hole the last one skipped.
            *run = e.offset - block;
            return api::kOk;
        }
        if (block - e.offset < e.count) {
            uint32_t within = 0;
            super->LogicalToPhysicalBlock(e.start, &within);
            if (!super->IsValidLogicalBlock(e.start) ||
                uint64_t(within) + e.count > super->AgBlocks()) {
                return Fail(GetLog(), api::kErrInconsistent, __LINE__);
            }
            *run = e.count - (block - e.offset);
            if (e.unwritten) {
                *unwritten = true;
            } else {
                *physical = super->LogicalToPhysicalBlock(e.start) + (block - e.offset);
            }
            return api::kOk;
        }
        if (i + 1 == count && block < fileBlocks) {
            *run = fileBlocks - block;  // the hole after the last extent
            return api::kOk;
        }
    }
    if (count == 0 && block < fileBlocks) {
        *run = fileBlocks - block;
    }
    return api::kOk;
}

Result CXfsInode::LookupTree(uint64_t block, uint64_t* physical, uint64_t* run,
                             bool* unwritten) const {
    constexpr uint32_t kMagicV4 = 0x424D4150;  // "BMAP"
    constexpr uint32_t kMagicV5 = 0x424D4133;  // "BMA3"
    constexpr uint32_t kHeaderV4 = 24;
    constexpr uint32_t kHeaderV5 = 72;
    constexpr uint32_t kCrc = 64;
    CXfsSuperBlock* super = XfsSuper();
    const bool v5 = super->HasCrc();
    const uint32_t bs = super->GetBlockSize();
    const uint32_t header = v5 ? kHeaderV5 : kHeaderV4;
    const uint32_t blockRecords = (bs - header) / 16;
    *physical = kUnixHole;
    *run = 0;
    // The root: keys, then pointers after the fork's capacity of keys.
    const uint8_t* node = m_pRaw + m_dataFork;
    uint32_t level = Be16(node, 0);
    uint32_t count = Be16(node, 2);
    const uint8_t* keys = node + 4;
    const uint8_t* pointers = node + 4 + size_t((m_dataForkSize - 4) / 16) * 8;
    uint64_t end = FileBlocks();
    CUnixSmartBlockPtr ptr;
    while (true) {
        if (count == 0) {
            return api::kOk;
        }
        if (block < Be64(keys, 0)) {
            *run = Be64(keys, 0) - block;
            return api::kOk;
        }
        uint32_t e = 0;
        while (e + 1 < count && Be64(keys, 8 * (e + 1)) <= block) {
            ++e;
        }
        if (e + 1 < count) {
            end = std::min(end, Be64(keys, 8 * (e + 1)));
        }
        const uint64_t child = Be64(pointers, 8 * e);
        if (!super->IsValidLogicalBlock(child)) {
            return api::kErrInconsistent;
        }
        const uint64_t linear = super->LogicalToPhysicalBlock(child);
        Result rc = ptr.Init(super, linear);
        if (rc != api::kOk) {
            return rc;
        }
        const uint8_t* b = ptr.Data();
        const uint32_t childLevel = Be16(b, 4);
        count = Be16(b, 6);
        // Each step goes one level down, so a crafted tree cannot loop.
        if (Be32(b, 0) != (v5 ? kMagicV5 : kMagicV4) || childLevel + 1 != level ||
            count > blockRecords) {
            return api::kErrInconsistent;
        }
        if (v5) {
            const uint32_t stored = uint32_t(b[kCrc]) | uint32_t(b[kCrc + 1]) << 8 |
                                    uint32_t(b[kCrc + 2]) << 16 | uint32_t(b[kCrc + 3]) << 24;
            if (stored != CXfsSuperBlock::CalculateCrc32c(b, bs, kCrc) || Be64(b, 56) != Id() ||
                Be64(b, 24) != linear * (bs / 512)) {
                return api::kErrInconsistent;
            }
        }
        level = childLevel;
        if (level == 0) {
            return LookupList(b + header, count, block, end, physical, run, unwritten);
        }
        keys = b + header;
        pointers = b + header + size_t(blockRecords) * 8;
    }
}

Result CXfsInode::LoadBlocks(uint64_t first, uint64_t count, uint64_t* physical, uint64_t* length,
                             bool fork, bool allocate, bool* unwritten, uint64_t* base) {
    (void)fork;
    (void)base;
    if (physical == nullptr || count == 0) {
        return Fail(GetLog(), api::kErrInvalid, __LINE__);
    }
    if (allocate) {
        return Fail(GetLog(), api::kErrNotSupported, __LINE__);
    }
    bool newly = false;
    if (unwritten != nullptr) {
        *unwritten = false;
    }
    *physical = kUnixHole;
    uint64_t run = 0;
    switch (m_dataFormat) {
        case kForkExtents: {
            const Result rc = LookupList(m_pRaw + m_dataFork, m_dataExtents, first, FileBlocks(),
                                         physical, &run, &newly);
            if (rc != api::kOk) {
                return rc;
            }
            break;
        }
        case kForkBtree: {
            const Result rc = LookupTree(first, physical, &run, &newly);
            if (rc != api::kOk) {
                return Fail(GetLog(), rc, __LINE__);
            }
            break;
        }
        default:
            *physical = 0;
            break;
    }
    if (length != nullptr) {
        *length = std::min(run, count);
    }
    return api::kOk;
}

Result CXfsInode::ReadWriteData(uint64_t offset, size_t* done, void* buffer, size_t length,
                                bool write, bool fork) {
    (void)fork;
    size_t ignored = 0;
    if (done == nullptr) {
        done = &ignored;
    }
    *done = 0;
    if (write) {
        return Fail(GetLog(), api::kErrNotSupported, __LINE__);
    }
    if (buffer == nullptr) {
        return Fail(GetLog(), api::kErrInvalid, __LINE__);
    }
    if (length == 0) {
        return api::kOk;
    }
    uint8_t* out = static_cast<uint8_t*>(buffer);
    if (m_dataFormat == kForkLocal) {
        if (offset < m_dataForkSize) {
            const size_t n = size_t(std::min<uint64_t>(length, m_dataForkSize - offset));
            std::memcpy(out, m_pRaw + m_dataFork + offset, n);
            *done = n;
        }
        return api::kOk;
    }
    CXfsSuperBlock* super = XfsSuper();
    const uint64_t bs = super->GetBlockSize();
    if (IsSymLink() && super->HasCrc()) {
        return ReadRemoteLink(offset, done, out, length);
    }
    uint64_t position = offset;
    size_t remaining = length;
    while (remaining > 0) {
        const uint64_t fileBlock = position / bs;
        const uint64_t inBlock = position % bs;
        uint64_t linear = kUnixHole;
        uint64_t run = 0;
        bool unwritten = false;
        Result rc = LoadBlocks(fileBlock, (remaining + bs - 1) / bs + 1, &linear, &run, false,
                               false, &unwritten, nullptr);
        if (rc != api::kOk) {
            return Fail(GetLog(), rc, __LINE__);
        }
        if (run == 0) {
            break;
        }
        const size_t n = size_t(std::min<uint64_t>(remaining, run * bs - inBlock));
        if (linear == kUnixHole) {
            std::memset(out, 0, n);
        } else {
            rc = super->ReadBytes(linear * bs + inBlock, out, n);
            if (rc != api::kOk) {
                return Fail(GetLog(), rc, __LINE__);
            }
        }
        if (GetLog() != nullptr) {
            GetLog()->Trace(32, 8,
                            "%s: Vcn = 0x%llx, Lcn = 0x%llx, Len = 0x%x, blk_off = 0x%x, n = 0x%x, "
                            "FirstByte = 0x%x, EstimatedSize = 0x%x %s",
                            "read", static_cast<unsigned long long>(fileBlock),
                            static_cast<unsigned long long>(linear), unsigned(run),
                            unsigned(inBlock), unsigned(n), unsigned(out[0]), unsigned(remaining),
                            "");
        }
        out += n;
        position += n;
        remaining -= n;
        *done += n;
    }
    return api::kOk;
}

// On v5 every block of a remote link starts with a header ("XSLM", the
// payload's offset and length, ...). mkfs.xfs 6.1 writes prototype links
// without it, so a block without the magic is taken whole.
Result CXfsInode::ReadRemoteLink(uint64_t offset, size_t* done, uint8_t* out, size_t length) {
    constexpr uint32_t kLinkMagic = 0x58534C4D;
    constexpr uint64_t kMaxLink = 1024;
    CXfsSuperBlock* super = XfsSuper();
    const uint64_t bs = super->GetBlockSize();
    const uint64_t size = std::min(m_size, kMaxLink);
    uint8_t* block = static_cast<uint8_t*>(m_pMM->Malloc(size_t(bs), 0));
    if (block == nullptr) {
        return Fail(GetLog(), api::kErrNoMemory, __LINE__);
    }
    Result rc = api::kOk;
    uint64_t target = 0;  // bytes of the link gathered so far
    for (uint64_t fileBlock = 0; target < size && length > 0; ++fileBlock) {
        uint64_t linear = kUnixHole;
        uint64_t run = 0;
        bool unwritten = false;
        rc = LoadBlocks(fileBlock, 1, &linear, &run, false, false, &unwritten, nullptr);
        if (rc != api::kOk || run == 0 || linear == kUnixHole) {
            rc = rc != api::kOk ? rc : api::kErrInconsistent;
            Fail(GetLog(), rc, __LINE__);
            break;
        }
        rc = super->ReadBytes(linear * bs, block, size_t(bs));
        if (rc != api::kOk) {
            Fail(GetLog(), rc, __LINE__);
            break;
        }
        const uint8_t* payload = block;
        uint64_t bytes = bs;
        if (Be32(block, 0) == kLinkMagic) {
            payload = block + kSymlinkHeader;
            bytes = std::min<uint64_t>(Be32(block, 8), bs - kSymlinkHeader);
        }
        bytes = std::min(bytes, size - target);
        // The part of this block's payload inside [offset, offset + length).
        if (offset < target + bytes) {
            const uint64_t from = offset > target ? offset - target : 0;
            const size_t n = size_t(std::min<uint64_t>(bytes - from, length));
            std::memcpy(out, payload + from, n);
            out += n;
            length -= n;
            offset += n;
            *done += n;
        }
        target += bytes;
    }
    m_pMM->Free(block);
    return rc;
}

Result CXfsInode::GetObjectInfo(FileInfo* info, bool clearFirst) const {
    if (info == nullptr) {
        return Fail(GetLog(), api::kErrInvalid, __LINE__);
    }
    if (clearFirst) {
        std::memset(info, 0, sizeof(*info));
    }
    info->objectId = Id();
    info->uid = m_uid;
    info->gid = m_gid;
    info->mode = m_mode;
    uint32_t attributes = 0;
    switch (m_mode & kModeTypeMask) {
        case 0x8000:
            attributes = 0;
            break;
        case kModeDir:
            attributes = 0x10;
            break;
        case kModeSymLink:
            attributes = 0x400;
            break;
        case 0xC000:
            attributes = 4;
            break;
        default:
            attributes = 0x80000000;
            break;
    }
    if ((m_mode & 0x92) == 0) {
        attributes |= 1;
    }
    attributes |= 0x8000000;
    if (m_attrForkSize != 0) {
        attributes |= 0x20000000;
    }
    info->attributes = attributes;
    info->attributes2 = m_flags;
    info->creationTime = FileTime(m_atime);
    info->accessTime = FileTime(m_atime);
    info->writeTime = FileTime(m_mtime);
    info->changeTime = FileTime(m_ctime);
    info->dataSize = m_size;
    info->allocatedSize = m_blocks * m_pSuper->GetBlockSize();
    info->links = 1;
    info->driverValue16 = m_version;
    return api::kOk;
}

Result CXfsInode::ListEa(void*, uint32_t, uint32_t* length) {
    if (length != nullptr) {
        *length = 0;
    }
    return Fail(GetLog(), api::kErrNotSupported, __LINE__);
}

Result CXfsInode::GetEa(const char*, uint32_t, void*, uint32_t, uint32_t* length) {
    if (length != nullptr) {
        *length = 0;
    }
    return Fail(GetLog(), api::kErrNotSupported, __LINE__);
}

}  // namespace Xfs
}  // namespace VOZD
