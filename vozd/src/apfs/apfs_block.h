// Cached APFS metadata blocks and what the B-trees need of the container
// they live in.
#pragma once

#include <cstdint>

#include "core/api/result.h"
#include "vozd/src/apfs/apfs_object.h"
#include "vozd/src/unixfs/unix_block.h"

namespace VOZD::apfs {

using Result = api::Result;

// A cached block whose checksum, when it holds an object, is renewed
// whenever the block goes clean (written alone or copied into a run).
class CApfsBlock : public CUnixBlock {
public:
    explicit CApfsBlock(api::IBaseMemoryManager* mm) : CUnixBlock(mm) {}
    // The base's destructor writes a dirty block without this class's rule.
    ~CApfsBlock() override;
    void SetDirty(bool dirty) override;
    Result Flush() override;
};

// The container as its trees see it. Writes are copy-on-write: every change
// goes to blocks free in the mounted checkpoint, stamped with the id of the
// transaction being built; blocks given up are free only in the new
// checkpoint.
class IApfsNodeStore {
public:
    virtual uint32_t NodeSize() const = 0;
    // Newest transaction whose objects may be read: the mounted checkpoint's,
    // or the one being built on a writable mount.
    virtual uint64_t VisibleXid() const = 0;
    // The id new and copied objects carry (mounted id + 1).
    virtual uint64_t WriteXid() const = 0;
    // A node through the block cache, its checksum verified; the nodes of a
    // file-system tree through the key of their volume.
    virtual Result GetNodeBlock(uint64_t block, uint8_t volume, bool fsTree,
                                CUnixSmartBlockPtr* out) = 0;
    // Takes a block free in the mounted checkpoint and not yet taken by this
    // transaction (within the volume's quota; kContainerIndex for the
    // container) and gives a zeroed dirty cached block over it.
    virtual Result NewNodeBlock(uint8_t volume, uint64_t* block, CUnixSmartBlockPtr* out) = 0;
    // The block becomes free in the new checkpoint.
    virtual Result FreeNodeBlock(uint8_t volume, uint64_t block) = 0;
    // A fresh virtual object id (the container's next object id).
    virtual Result NewVirtualOid(uint64_t* oid) = 0;
    // The block of an ephemeral object of the checkpoint map.
    virtual Result EphemeralBlock(uint64_t oid, uint16_t type, uint64_t* block) = 0;
    // The log of the driver ("vozd.apfs"), may be null.
    virtual api::IBaseLog* Log() const = 0;
    virtual api::IBaseMemoryManager* Memory() const = 0;

protected:
    ~IApfsNodeStore() = default;
};

}  // namespace VOZD::apfs
