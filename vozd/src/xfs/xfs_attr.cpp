/*
 * Lists the extended attribute names of an inode or fetches one value by its full name.
 * GetAttributes resets the state through Init, lets the subclass's Enumerate walk the fork and
 * turns the outcome into the caller's result code and length. The walkers check the disk layout
 * and pass entries to OnEntry, which appends names to the buffer for a listing, or compares the
 * name and copies the value for a lookup. kErrExists travels back up the walk as the sign that a
 * lookup succeeded. Output position, hash and value buffer are members, so one enumerator serves
 * one call at a time.
 */
#include "vozd/src/xfs/xfs_attr.h"

#include <algorithm>
#include <cstring>

#include "vozd/src/xfs/xfs_hash.h"
#include "vozd/src/xfs/xfs_inode.h"
#include "vozd/src/xfs/xfs_super.h"

namespace VOZD {
namespace Xfs {

namespace {

constexpr char kSource[] = "xfs_attr.cpp";
constexpr uint8_t kNamespaceMask = kAttrRoot | kAttrSecure;
// Zero is the flag value of "user.", so an unknown prefix needs a value that masked flags cannot
// reach: the mask leaves at most 6.
constexpr uint8_t kNoNamespace = 0xFF;
// Node levels above the leaves an attribute fork can have.
constexpr uint32_t kMaxNodeDepth = 5;

uint32_t Le32At(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

struct Namespace {
    const char* prefix;
    uint32_t length;
    uint8_t flags;
};

constexpr Namespace kNamespaces[] = {
    {"user.", 5, 0},
    {"trusted.", 8, kAttrRoot},
    {"security.", 9, kAttrSecure},
};

}  // namespace

// Flags with both the root and the secure bit match no row: the result is null with length 0, and
// OnEntry then leaves such an entry out.
const char* AttrPrefix(uint8_t flags, uint32_t* length) {
    for (const Namespace& n : kNamespaces) {
        if ((flags & kNamespaceMask) == n.flags) {
            *length = n.length;
            return n.prefix;
        }
    }
    *length = 0;
    return nullptr;
}

// The inode is borrowed: the destructor frees the value buffer and leaves the inode alone, so the
// inode has to outlive the enumerator.
CXfsAttrEnumerator::CXfsAttrEnumerator(api::IBaseMemoryManager* mm, CXfsInode* inode)
    : UMemBased(mm), m_pInode(inode) {}

CXfsAttrEnumerator::~CXfsAttrEnumerator() {
    m_pMM->Free(m_pValue);
}

api::IBaseLog* CXfsAttrEnumerator::GetLog() const {
    return m_pInode->GetLog();
}

Result CXfsAttrEnumerator::LogError(Result code, int line) const {
    if (api::IBaseLog* log = GetLog()) {
        log->Error(int32_t(code), kSource, uint64_t(line));
    }
    return code;
}

Result CXfsAttrEnumerator::Init(const char* name, uint32_t nameLength, void* buffer,
                                uint32_t size) {
    m_produced = 0;
    m_pOut = static_cast<uint8_t*>(buffer);
    m_outSize = buffer != nullptr ? size : 0;
    m_overflow = false;
    m_listAll = name == nullptr;
    m_pName = nullptr;
    m_nameLength = 0;
    m_namespace = kNoNamespace;
    m_hash = 0;
    if (m_listAll) {
        return api::kOk;
    }
    const char* dot = static_cast<const char*>(std::memchr(name, '.', nameLength));
    // A dot and at least one character after it are required. "user." has length 5 and a prefix of
    // 5, so it is refused, while "user.x" leaves a name of length 1.
    if (dot == nullptr || uint32_t(dot - name) + 1 >= nameLength) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    const uint32_t prefixLength = uint32_t(dot - name) + 1;
    for (const Namespace& n : kNamespaces) {
        if (n.length == prefixLength && std::memcmp(n.prefix, name, prefixLength) == 0) {
            // Without a match kNoNamespace stays in place. That is no error here: GetAttributes
            // turns it into kErrNotFound without walking the fork.
            m_namespace = n.flags;
        }
    }
    m_pName = dot + 1;
    m_nameLength = nameLength - prefixLength;
    // The disk keeps names without their prefix, so the hash covers what follows the dot. m_pName
    // points into the caller's string, which must stay valid until the walk ends.
    m_hash = NameHash(m_pName, m_nameLength);
    return api::kOk;
}

Result CXfsAttrEnumerator::GetAttributes(const char* name, uint32_t nameLength, void* buffer,
                                         uint32_t size, uint32_t* length) {
    if (length != nullptr) {
        *length = 0;
    }
    Result rc = Init(name, nameLength, buffer, size);
    if (rc != api::kOk) {
        return rc;
    }
    // A name of no namespace the volume has cannot be found.
    rc = !m_listAll && m_namespace == kNoNamespace ? api::kOk : Enumerate();
    // The walk's codes are turned round here: kErrExists means found, while a lookup that ran to
    // the end with kOk found nothing. An overflowed listing is kErrMoreData if there is a buffer;
    // with none, overflow is expected and the size goes back with kOk.
    if (rc == api::kErrExists) {
        rc = api::kOk;
    } else if (rc == api::kOk && !m_listAll) {
        rc = api::kErrNotFound;
    } else if (rc == api::kOk && m_overflow && m_pOut != nullptr) {
        rc = api::kErrMoreData;
    }
    if (length != nullptr && (rc == api::kOk || rc == api::kErrMoreData)) {
        *length = uint32_t(std::min<uint64_t>(m_produced, UINT32_MAX));
    }
    return rc;
}

Result CXfsAttrEnumerator::OnEntry(uint8_t flags, const uint8_t* name, uint32_t nameLength,
                                   const Value& value) {
    // A half-made entry (a set interrupted by a crash) is not there yet.
    if ((flags & kAttrIncomplete) != 0) {
        return api::kOk;
    }
    uint32_t prefixLength = 0;
    const char* prefix = AttrPrefix(flags, &prefixLength);
    if (prefix == nullptr) {
        return api::kOk;
    }
    if (m_listAll) {
        // "user." and "x" need 5 + 1 + 1 = 7 bytes, the last for the terminating zero.
        const uint64_t need = uint64_t(prefixLength) + nameLength + 1;
        if (m_pOut != nullptr && m_produced + need <= m_outSize) {
            uint8_t* at = m_pOut + m_produced;
            std::memcpy(at, prefix, prefixLength);
            std::memcpy(at + prefixLength, name, nameLength);
            at[prefixLength + nameLength] = 0;
        } else {
            m_overflow = true;
        }
        // The total grows even when the entry did not fit, so it ends as the size a complete
        // listing needs. It also keeps later, shorter names out once one was dropped, so the
        // buffer holds whole names without gaps.
        m_produced += need;
        return api::kOk;
    }
    if ((flags & kNamespaceMask) != m_namespace || nameLength != m_nameLength ||
        std::memcmp(name, m_pName, nameLength) != 0) {
        return api::kOk;
    }
    const Result rc = GetAttrValue(value);
    return rc == api::kOk ? api::kErrExists : rc;
}

Result CXfsAttrEnumerator::GetAttrValue(const Value& value) {
    // Set before the size checks, so that a size query and a too small buffer still report the
    // value's length.
    m_produced = value.length;
    if (m_pOut == nullptr) {
        return api::kOk;  // the caller asked for the size only
    }
    if (value.length > m_outSize) {
        if (api::IBaseLog* log = GetLog()) {
            log->Trace(2, 0, "GetEa: input buffer size %zx is too little, required %zx",
                       size_t(m_outSize), size_t(value.length));
        }
        return api::kErrMoreData;
    }
    if (!value.remote) {
        if (value.length != 0) {
            std::memcpy(m_pOut, value.local, value.length);
        }
        return api::kOk;
    }
    const Result rc = ReadRemoteValue(value.block, value.length);
    if (rc != api::kOk) {
        return rc;
    }
    if (value.length != 0) {
        std::memcpy(m_pOut, m_pValue, value.length);
    }
    return api::kOk;
}

// A remote value fills consecutive attribute blocks; on v5 each block
// starts with a header naming its owner, the value bytes it holds and
// where they go.
Result CXfsAttrEnumerator::ReadRemoteValue(uint32_t block, uint32_t length) {
    CXfsSuperBlock* super = m_pInode->XfsSuper();
    const uint32_t bs = super->GetBlockSize();
    const bool v5 = super->HasCrc();
    // On v5 a 4096-byte block holds 4096 - 56 = 4040 value bytes. A value of 10000 bytes then
    // takes (10000 + 4039) / 4040 = 3 blocks.
    const uint32_t room = v5 ? bs - kAttrRemoteHeader : bs;
    if (length > kAttrMaxValue) {
        return LogError(api::kErrInconsistent, __LINE__);
    }
    const uint32_t blocks = (length + room - 1) / room;
    m_pMM->Free(m_pValue);
    m_valueSize = 0;
    // The extra byte keeps the request above zero for an empty value, which has no blocks.
    m_pValue = static_cast<uint8_t*>(m_pMM->Malloc(size_t(blocks) * bs + 1, 1));
    if (m_pValue == nullptr) {
        return LogError(api::kErrNoMemory, __LINE__);
    }
    m_valueSize = blocks * bs;
    uint8_t* raw = static_cast<uint8_t*>(m_pMM->Malloc(size_t(blocks) * bs + 1, 1));
    if (raw == nullptr) {
        return LogError(api::kErrNoMemory, __LINE__);
    }
    Result rc = api::kOk;
    uint32_t gathered = 0;
    for (uint32_t i = 0; i < blocks && rc == api::kOk;) {
        uint32_t got = 0;
        uint64_t linear = 0;
        rc = m_pInode->ReadAttrBlocks(uint64_t(block) + i, raw + size_t(i) * bs, blocks - i, &got,
                                      &linear);
        if (rc != api::kOk) {
            LogError(rc, __LINE__);
            break;
        }
        for (uint32_t k = 0; k < got; ++k, ++i) {
            const uint8_t* b = raw + size_t(i) * bs;
            if (!v5) {
                const uint32_t n = std::min(room, length - gathered);
                std::memcpy(m_pValue + gathered, b, n);
                gathered += n;
                continue;
            }
            const uint32_t n = Be32(b, 8);
            // The header has to continue exactly where the last block ended, carry 1 to room bytes
            // and no more than are still missing, and name this inode. The address is kept in
            // 512-byte units: with 4096-byte blocks, block linear + k is expected as 8 times that
            // number.
            if (Be32(b, 0) != kAttrRemoteMagic || Be32(b, 4) != gathered || n == 0 || n > room ||
                n > length - gathered || Be64(b, 32) != m_pInode->Id() ||
                Be64(b, 40) != (linear + k) * (bs / 512) ||
                Le32At(b + 12) != CXfsSuperBlock::CalculateCrc32c(b, bs, 12)) {
                rc = LogError(api::kErrInconsistent, __LINE__);
                break;
            }
            std::memcpy(m_pValue + gathered, b + kAttrRemoteHeader, n);
            gathered += n;
        }
    }
    m_pMM->Free(raw);
    // A v5 header may announce less than a full block of data, so the blocks can run out before
    // the value is complete.
    if (rc == api::kOk && gathered != length) {
        rc = LogError(api::kErrInconsistent, __LINE__);
    }
    return rc;
}

Result CSFAttrEnumerator::Enumerate() {
    const uint8_t* fork = m_pInode->AttrFork();
    const uint32_t forkSize = m_pInode->GetAttrForkSize();
    if (fork == nullptr || forkSize < 4) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    const uint32_t total = Be16(fork, 0);
    const uint32_t count = fork[2];
    if (total < 4 || total > forkSize) {
        return LogError(api::kErrInconsistent, __LINE__);
    }
    uint32_t pos = 4;
    for (uint32_t i = 0; i < count; ++i) {
        if (pos + 3 > total) {
            return LogError(api::kErrInconsistent, __LINE__);
        }
        const uint32_t nameLength = fork[pos];
        const uint32_t valueLength = fork[pos + 1];
        const uint8_t flags = fork[pos + 2];
        // An entry is 3 + name + value bytes: a 1-byte name with a 4-byte value at 4 takes 8
        // bytes, so the next starts at 12. The check comes before OnEntry gets pointers into the
        // fork.
        if (pos + 3 + nameLength + valueLength > total) {
            return LogError(api::kErrInconsistent, __LINE__);
        }
        const uint8_t* name = fork + pos + 3;
        const Value value{name + nameLength, valueLength, 0, false};
        const Result rc = OnEntry(flags, name, nameLength, value);
        if (rc != api::kOk) {
            return rc;
        }
        pos += 3 + nameLength + valueLength;
    }
    return api::kOk;
}

Result CLeafAttrEnumerator::Enumerate() {
    m_visits = 0;
    return WalkBlock(0, kMaxNodeDepth);
}

Result CLeafAttrEnumerator::CheckV5(const uint8_t* b, uint64_t linear) const {
    const uint32_t bs = m_pInode->XfsSuper()->GetBlockSize();
    if (Le32At(b + 12) != CXfsSuperBlock::CalculateCrc32c(b, bs, 12) ||
        Be64(b, 16) != linear * (bs / 512) || Be64(b, 48) != m_pInode->Id()) {
        return LogError(api::kErrInconsistent, __LINE__);
    }
    return api::kOk;
}

Result CLeafAttrEnumerator::WalkBlock(uint32_t block, uint32_t depth) {
    const uint32_t bs = m_pInode->XfsSuper()->GetBlockSize();
    const bool v5 = m_pInode->XfsSuper()->HasCrc();
    if (++m_visits > kMaxVisits) {
        return LogError(api::kErrInconsistent, __LINE__);
    }
    // The block is held while its children are walked, so each level needs a buffer of its own; a
    // shared one would be overwritten in the middle of WalkNode's loop. With 5 node levels at
    // most, no more than six blocks are held.
    uint8_t* b = static_cast<uint8_t*>(m_pMM->Malloc(bs, 1));
    if (b == nullptr) {
        return LogError(api::kErrNoMemory, __LINE__);
    }
    uint32_t got = 0;
    uint64_t linear = 0;
    Result rc = m_pInode->ReadAttrBlocks(block, b, 1, &got, &linear);
    if (rc != api::kOk) {
        LogError(rc, __LINE__);
    } else {
        const uint16_t magic = Be16(b, 8);
        // The magic must fit the volume's version, since header sizes and field offsets are chosen
        // by v5 alone.
        const bool leaf = magic == (v5 ? kAttrLeafMagicV5 : kAttrLeafMagic);
        const bool node = magic == (v5 ? kDaNodeMagicV5 : kDaNodeMagic);
        if (!leaf && !node) {
            rc = LogError(api::kErrInconsistent, __LINE__);
        } else if (v5) {
            rc = CheckV5(b, linear);
        }
        if (rc == api::kOk) {
            rc = leaf ? WalkLeaf(b) : WalkNode(b, depth);
        }
    }
    m_pMM->Free(b);
    return rc;
}

Result CLeafAttrEnumerator::WalkLeaf(const uint8_t* b) {
    const uint32_t bs = m_pInode->XfsSuper()->GetBlockSize();
    const bool v5 = m_pInode->XfsSuper()->HasCrc();
    const uint32_t header = v5 ? 80 : 32;
    const uint32_t count = Be16(b, v5 ? 56 : 12);
    if (count > (bs - header) / 8) {
        return LogError(api::kErrInconsistent, __LINE__);
    }
    const uint32_t firstName = header + count * 8;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* entry = b + header + 8 * i;
        const uint32_t hash = Be32(entry, 0);
        const uint32_t at = Be16(entry, 4);
        const uint8_t flags = entry[6];
        // Names lie after the entry table and inside the block.
        if (at < firstName || at >= bs) {
            return LogError(api::kErrInconsistent, __LINE__);
        }
        const uint8_t* record = b + at;
        Value value{};
        const uint8_t* name = nullptr;
        uint32_t nameLength = 0;
        // A local record is value length (2 bytes), name length (1), name, value; a remote one is
        // start block (4), value length (4), name length (1), name. The fixed part is checked
        // first because the lengths for the second check are read from it.
        if ((flags & kAttrLocal) != 0) {
            if (at + 3 > bs) {
                return LogError(api::kErrInconsistent, __LINE__);
            }
            value.length = Be16(record, 0);
            nameLength = record[2];
            name = record + 3;
            if (uint64_t(at) + 3 + nameLength + value.length > bs) {
                return LogError(api::kErrInconsistent, __LINE__);
            }
            value.local = name + nameLength;
        } else {
            if (at + 9 > bs) {
                return LogError(api::kErrInconsistent, __LINE__);
            }
            value.remote = true;
            value.block = Be32(record, 0);
            value.length = Be32(record, 4);
            nameLength = record[8];
            name = record + 9;
            if (uint64_t(at) + 9 + nameLength > bs) {
                return LogError(api::kErrInconsistent, __LINE__);
            }
        }
        // A lookup compares whole names, but only those of its hash.
        if (!m_listAll && hash != m_hash) {
            // The record was checked before this skip, so damage in an entry of another hash still
            // fails the lookup.
            continue;
        }
        const Result rc = OnEntry(flags, name, nameLength, value);
        if (rc != api::kOk) {
            return rc;
        }
    }
    return api::kOk;
}

Result CLeafAttrEnumerator::WalkNode(const uint8_t* b, uint32_t depth) {
    const uint32_t bs = m_pInode->XfsSuper()->GetBlockSize();
    const bool v5 = m_pInode->XfsSuper()->HasCrc();
    const uint32_t header = v5 ? 64 : 16;
    const uint32_t count = Be16(b, v5 ? 56 : 12);
    const uint32_t level = Be16(b, v5 ? 58 : 14);
    // Each step goes one level down, so a damaged fork cannot loop.
    if (level == 0 || level > depth || count > (bs - header) / 8) {
        return LogError(api::kErrInconsistent, __LINE__);
    }
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t hash = Be32(b, header + 8 * i);
        const uint32_t child = Be32(b, header + 8 * i + 4);
        // A child holds the hashes up to its entry's: a lookup walks those
        // that may hold its hash, entries of one hash may span children.
        if (!m_listAll && hash < m_hash) {
            continue;
        }
        // level - 1 is the highest level the child may have, so below a level 1 node just a leaf
        // passes.
        const Result rc = WalkBlock(child, level - 1);
        if (rc != api::kOk) {
            return rc;
        }
        // Take children with hashes 10, 20, 20 and 30 and a lookup of 20: the first is skipped,
        // the two of 20 are walked and the one of 30 as well, since it may begin with more entries
        // of 20. Then the loop stops.
        if (!m_listAll && hash > m_hash) {
            break;
        }
    }
    return api::kOk;
}

}  // namespace Xfs
}  // namespace VOZD
