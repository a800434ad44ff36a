// Extended attributes of an XFS inode: listing their names and reading a
// value by name from the attribute fork, in each of its forms (short form
// in the inode, one leaf block, node blocks over leaves, and either of the
// latter when the fork's block map is a B+ tree). Every count, offset and
// length read from disk is checked against its block; nothing is written.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vozd/src/fs_object.h"

namespace VOZD {
namespace Xfs {

class CXfsInode;

// Attribute entry flags on disk.
inline constexpr uint8_t kAttrLocal = 0x1;
inline constexpr uint8_t kAttrRoot = 0x2;
inline constexpr uint8_t kAttrSecure = 0x4;
inline constexpr uint8_t kAttrIncomplete = 0x80;

inline constexpr uint16_t kAttrLeafMagic = 0xFBEE;
inline constexpr uint16_t kAttrLeafMagicV5 = 0x3BEE;
inline constexpr uint16_t kDaNodeMagic = 0xFEBE;
inline constexpr uint16_t kDaNodeMagicV5 = 0x3EBE;
inline constexpr uint32_t kAttrRemoteMagic = 0x5841524D;  // "XARM"
inline constexpr uint32_t kAttrRemoteHeader = 56;
// The largest value XFS stores.
inline constexpr uint32_t kAttrMaxValue = 65536;

// The prefix of a namespace's names ("user.", "trusted.", "security."),
// or null for flags that name none.
const char* AttrPrefix(uint8_t flags, uint32_t* length);

class CXfsAttrEnumerator : public UMemBased {
public:
    CXfsAttrEnumerator(api::IBaseMemoryManager* mm, CXfsInode* inode);
    virtual ~CXfsAttrEnumerator();

    // Starts a listing (no name) or a lookup of `name` ("user.x", ...)
    // into `buffer`.
    virtual Result Init(const char* name, uint32_t nameLength, void* buffer, uint32_t size);
    // Walks the entries: kErrExists when a lookup found its entry.
    virtual Result Enumerate() = 0;
    // Init and Enumerate as ListEa and GetEa want them: a listing gives
    // the bytes of all names (kErrMoreData when they do not fit), a lookup
    // the value's length (kErrMoreData when it does not fit, kErrNotFound
    // without such an attribute).
    Result GetAttributes(const char* name, uint32_t nameLength, void* buffer, uint32_t size,
                         uint32_t* length);

protected:
    // Where an entry's value lies: in the entry, or in attribute blocks.
    struct Value {
        const uint8_t* local;
        uint32_t length;
        uint32_t block;
        bool remote;
    };
    // Hands one entry to the listing or the lookup: kOk to go on, kErrExists
    // when the lookup is done, or a failure.
    Result OnEntry(uint8_t flags, const uint8_t* name, uint32_t nameLength, const Value& value);
    Result GetAttrValue(const Value& value);
    Result ReadRemoteValue(uint32_t block, uint32_t length);
    api::IBaseLog* GetLog() const;
    Result LogError(Result code, int line) const;

    CXfsInode* m_pInode;
    uint64_t m_produced = 0;
    uint8_t* m_pOut = nullptr;
    uint32_t m_outSize = 0;
    const char* m_pName = nullptr;  // the on-disk part of a looked-up name
    uint32_t m_nameLength = 0;
    uint8_t m_namespace = 0;  // the looked-up name's flags
    uint32_t m_hash = 0;
    bool m_listAll = false;
    bool m_overflow = false;
    uint8_t* m_pValue = nullptr;  // a remote value, gathered
    uint32_t m_valueSize = 0;
};

class CSFAttrEnumerator : public CXfsAttrEnumerator {
public:
    using CXfsAttrEnumerator::CXfsAttrEnumerator;
    Result Enumerate() override;
};

// One leaf block. The walk dispatches on each block's magic, so the node
// and tree forms below reuse it for their leaves.
class CLeafAttrEnumerator : public CXfsAttrEnumerator {
public:
    using CXfsAttrEnumerator::CXfsAttrEnumerator;
    Result Enumerate() override;

protected:
    // Blocks one walk may read: a damaged node form that names the same
    // leaves again and again stops there.
    static constexpr uint32_t kMaxVisits = 1u << 16;

    // Walks attribute block `block`, a leaf or a node at most `depth`
    // levels above the leaves.
    Result WalkBlock(uint32_t block, uint32_t depth);
    Result WalkLeaf(const uint8_t* b);
    Result WalkNode(const uint8_t* b, uint32_t depth);
    // Checks a v5 block's checksum, address and owner.
    Result CheckV5(const uint8_t* b, uint64_t linear) const;

    uint32_t m_visits = 0;
};

// Node blocks over leaves: every leaf whose hash range may hold the name.
class CNodeAttrEnumerator : public CLeafAttrEnumerator {
public:
    using CLeafAttrEnumerator::CLeafAttrEnumerator;
};

// The fork's block map is a B+ tree; the blocks are those of a leaf or
// node form.
class CTreeAttrEnumerator : public CNodeAttrEnumerator {
public:
    using CNodeAttrEnumerator::CNodeAttrEnumerator;
};

}  // namespace Xfs
}  // namespace VOZD
