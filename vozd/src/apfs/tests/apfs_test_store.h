// A container stand-in for the tree tests: blocks in memory (or over an
// image file), a block cache of APFS blocks, a trivial allocator with the
// rules of a checkpoint (blocks used by the mounted checkpoint are never
// handed out; blocks given up are free only after Commit), and a log of
// every block written to the device.
#pragma once

#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/api/result.h"
#include "vozd/src/apfs/apfs_block.h"
#include "vozd/src/apfs/apfs_table.h"
#include "vozd/src/unixfs/unix_superblock.h"

namespace apfs_test {

using VOZD::Result;
using namespace VOZD::apfs;

// Reads and writes are bounds-checked copies in and out of `bytes`. WriteBytes also records which
// blocks it touched, and that record is how the tests prove that copy-on-write left a block alone.
class MemoryDevice final : public api::IDeviceRWBlock {
public:
    // The initialisers use the parameter `blockSize`, not the member of the same name, so it does
    // not matter that `bytes` is initialised first. The vector starts as zeros.
    MemoryDevice(uint64_t blocks, uint32_t blockSize)
        : bytes(blocks * blockSize), blockSize(blockSize) {}

    bool IsReadOnly() const override { return false; }
    uint32_t GetSectorSize() const override { return 512; }
    uint64_t GetNumberOfBytes() const override { return bytes.size(); }
    Result DiscardRange(const uint64_t&, const uint64_t&) override { return api::kOk; }
    Result ReadBytes(const uint64_t& offset, void* buffer, size_t length, uint32_t) override {
        // Comparing the length with what is left after `offset` avoids adding the two, a sum that
        // could wrap around.
        if (buffer == nullptr || offset > bytes.size() || length > bytes.size() - offset) {
            return api::kErrRead;
        }
        std::memcpy(buffer, bytes.data() + offset, length);
        return api::kOk;
    }
    Result WriteBytes(const uint64_t& offset, const void* buffer, size_t length,
                      uint32_t) override {
        if (buffer == nullptr || offset > bytes.size() || length > bytes.size() - offset) {
            return api::kErrWrite;
        }
        // A write that covers part of a block counts for that block. With 4096-byte blocks, 1024
        // bytes at 3584 mark blocks 0 and 1.
        for (uint64_t b = offset / blockSize; b * blockSize < offset + length; ++b) {
            written.insert(b);
        }
        std::memcpy(bytes.data() + offset, buffer, length);
        return api::kOk;
    }
    Result Flush(uint32_t) override { return api::kOk; }
    Result IoControl(size_t, const void*, size_t, void*, size_t, size_t*) override {
        return api::kErrNotSupported;
    }
    Result Close() override { return api::kOk; }
    void Destroy() override {}

    // Direct access for tests: no bounds check, no entry in `written`, and no effect on a copy the
    // block cache already holds.
    uint8_t* Block(uint64_t n) { return bytes.data() + n * blockSize; }

    std::vector<uint8_t> bytes;
    uint32_t blockSize;
    std::set<uint64_t> written;
};

// Blocks move between three states: used by the mounted checkpoint (`m_mountedUsed`), taken in
// this transaction (`taken`), and free. Commit turns one transaction's result into the next one's
// checkpoint.
class TestStore final : public VOZD::CUnixSuperBlock, public IApfsNodeStore {
public:
    TestStore(api::IBaseMemoryManager* mm, api::IBaseLog* log, MemoryDevice* device)
        : CUnixSuperBlock(mm, log), m_device(device) {
        m_pDevice = device;
        SetBlockSize(device->blockSize);
        m_blocks = device->bytes.size() / device->blockSize;
        m_mountedUsed.assign(m_blocks, false);
        // Block 0 counts as used from the start, and the node calls below refuse it as a number.
        m_mountedUsed[0] = true;
    }
    // The last flush goes to the device, so the device has to outlive the store.
    ~TestStore() override { Flush(); }

    // CUnixSuperBlock
    const void* SuperBlock() const override { return nullptr; }
    uint64_t GetFreeBlocksCount() const override { return 0; }
    uint64_t GetBlocksCount() const override { return m_blocks; }
    uint64_t GetInodesCount() const override { return 0; }
    uint64_t GetFreeInodesCount() const override { return 0; }
    uint64_t GetUsedInodesCount() const override { return 0; }
    Result GetInode(uint64_t, VOZD::CUnixInode**, bool) override { return api::kErrNotSupported; }
    Result UnlinkInode(VOZD::CUnixInode*) override { return api::kErrNotSupported; }
    Result GetBitmap(void*, uint64_t, uint64_t) override { return api::kErrNotSupported; }
    Result AllocDiskSpace(uint64_t, uint64_t*, uint64_t*, uint64_t) override {
        return api::kErrReadOnly;
    }
    Result ReleaseDiskSpace(uint64_t, uint64_t, bool) override { return api::kErrReadOnly; }
    Result CreateCacheBlock(uint64_t number, VOZD::CUnixBlock** block, bool isNew, uint32_t size,
                            uint8_t selector, bool checksum) override {
        *block = nullptr;
        auto* made = new (m_pMM) CApfsBlock(m_pMM);
        if (made == nullptr) {
            return api::kErrNoMemory;
        }
        Result rc = made->Init(this, number, isNew, size, selector, checksum);
        // The checksum is verified just for blocks that come from the device; a new block has no
        // contents to verify yet.
        if (rc == api::kOk && !isNew && checksum && !CheckFSum(made->Data(), made->Size())) {
            rc = api::kErrInconsistent;
        }
        if (rc != api::kOk) {
            // The dirty mark is taken off first, so the rejected block does not count as one that
            // still needs writing.
            made->SetDirty(false);
            made->Destroy();
            return rc;
        }
        *block = made;
        return api::kOk;
    }

    // IApfsNodeStore
    uint32_t NodeSize() const override { return GetBlockSize(); }
    uint64_t VisibleXid() const override { return visibleXid; }
    uint64_t WriteXid() const override { return writeXid; }
    Result GetNodeBlock(uint64_t block, uint8_t volume, bool fsTree,
                        VOZD::CUnixSmartBlockPtr* out) override {
        // The counters are updated before the range check, so refused requests are recorded too.
        ++nodeReads;
        lastVolume = volume;
        lastFsTree = fsTree;
        if (block == 0 || block >= m_blocks) {
            return api::kErrInconsistent;
        }
        return out->Init(this, block, false, 0, VOZD::kUnixOwnDevice, true);
    }
    Result NewNodeBlock(uint8_t volume, uint64_t* block, VOZD::CUnixSmartBlockPtr* out) override {
        if (readOnly) {
            return api::kErrReadOnly;
        }
        for (uint64_t b = firstFree; b < m_blocks; ++b) {
            // A block given up by the checkpoint keeps its `m_mountedUsed` mark until Commit and
            // is passed over here. One that was taken and freed within this transaction has
            // neither mark and can be handed out again at once.
            if (m_mountedUsed[b] || taken.count(b) != 0) {
                continue;
            }
            taken.insert(b);
            volumes[b] = volume;
            // The number may have been in use before. A stale cached copy is dropped so that the
            // new node starts from a new block.
            DeleteBlockFromCache(b);
            const Result rc = out->Init(this, b, true, 0, VOZD::kUnixOwnDevice, true);
            if (rc != api::kOk) {
                return rc;
            }
            *block = b;
            return api::kOk;
        }
        return api::kErrFormatLimit;
    }
    Result FreeNodeBlock(uint8_t volume, uint64_t block) override {
        if (block == 0 || block >= m_blocks) {
            return api::kErrInvalid;
        }
        freedVolumes[block] = volume;
        // erase() tells the two cases apart: 1 means the block was taken in this transaction and
        // is free right away, 0 means it belongs to the mounted checkpoint and stays reserved
        // until Commit.
        if (taken.erase(block) != 0) {
            freedNew.insert(block);
        } else {
            freed.insert(block);
        }
        DeleteBlockFromCache(block);
        return api::kOk;
    }
    Result NewVirtualOid(uint64_t* oid) override {
        *oid = nextOid++;
        return api::kOk;
    }
    Result EphemeralBlock(uint64_t oid, uint16_t type, uint64_t* block) override {
        const auto it = ephemeral.find(oid);
        // Both the id and the type have to match; an object of another type under the same id
        // counts as missing.
        if (it == ephemeral.end() || it->second.first != type) {
            return api::kErrNothing;
        }
        *block = it->second.second;
        return api::kOk;
    }
    api::IBaseLog* Log() const override { return GetLog(); }
    api::IBaseMemoryManager* Memory() const override { return m_pMM; }

    // Test control.
    // Blocks used by the mounted checkpoint (written outside the trees).
    void MarkMounted(uint64_t block) { m_mountedUsed[block] = true; }
    bool Mounted(uint64_t block) const { return m_mountedUsed[block]; }
    // Ends the transaction: everything reaches the device, the blocks taken
    // are the checkpoint's, those given up are free; the next one starts.
    Result Commit() {
        // The flush comes first, and if it fails the sets and transaction ids stay as they were.
        const Result rc = Flush();
        if (rc != api::kOk) {
            return rc;
        }
        for (uint64_t b : freed) {
            m_mountedUsed[b] = false;
        }
        for (uint64_t b : taken) {
            m_mountedUsed[b] = true;
        }
        freed.clear();
        freedNew.clear();
        taken.clear();
        // From here on `written` describes the next transaction alone. The ids step together:
        // visible 2 and write 2 become visible 2 and write 3.
        m_device->written.clear();
        visibleXid = writeXid;
        ++writeXid;
        return api::kOk;
    }
    // Bytes of a block as they are now (the cache's copy when it has one).
    const uint8_t* Peek(uint64_t block) const {
        // A changed node may exist in the cache alone, so the cached copy wins over the device.
        // Fetch the pointer again after any change to the trees.
        VOZD::CUnixBlock* cached = FindCachedBlock(block);
        return cached != nullptr ? cached->Data() : m_device->Block(block);
    }

    uint64_t visibleXid = 2;
    uint64_t writeXid = 2;
    uint64_t nextOid = 0x100000;
    bool readOnly = false;
    uint64_t firstFree = 16;      // first block handed out
    std::set<uint64_t> taken;     // taken in this transaction
    std::set<uint64_t> freed;     // given up, used by the mounted checkpoint
    // A block handed out again stays listed here until Commit, so the set says what was given up,
    // not what is free now.
    std::set<uint64_t> freedNew;  // given up, taken in this transaction
    std::map<uint64_t, uint8_t> volumes;
    std::map<uint64_t, uint8_t> freedVolumes;
    std::map<uint64_t, std::pair<uint16_t, uint64_t>> ephemeral;  // oid -> (type, block)
    int nodeReads = 0;
    uint8_t lastVolume = 0;
    bool lastFsTree = false;

private:
    MemoryDevice* m_device;
    uint64_t m_blocks = 0;
    std::vector<bool> m_mountedUsed;
};

// Writes an empty root node at `block` straight to the device, as the
// mounted checkpoint `xid` holds it.
inline void WriteEmptyRoot(MemoryDevice* dev, TestStore* store, uint64_t block, uint32_t subtype,
                           uint16_t typeFlags, uint64_t oid, uint64_t xid, uint32_t footerFlags) {
    uint8_t* d = dev->Block(block);
    const uint32_t size = dev->blockSize;
    std::memset(d, 0, size);
    // A physical object's id is its block number, so `oid` is used just for the other storage
    // kinds.
    Put64(d + kObjId, typeFlags == kFlagPhysical ? block : oid);
    Put64(d + kObjXid, xid);
    Put16(d + kObjType, kTypeBtreeRoot);
    Put16(d + kObjTypeFlags, typeFlags);
    Put32(d + kObjSubtype, subtype);
    uint16_t ks = 0;
    uint16_t vs = 0;
    FixedRecordSize(subtype, 0, &ks, &vs);
    const bool fixed = ks != 0;
    Put16(d + kNodeFlags, uint16_t(kNodeRoot | kNodeLeaf | (fixed ? kNodeFixed : 0)));
    // A fixed-size table has a slot for every record that could fit. In a 4096-byte block with
    // 16-byte keys and values that is 4040 / 36 = 112 slots of 4 bytes, 448 in all. Other kinds
    // start with 128 bytes.
    const uint32_t toc = fixed ? 4 * ((size - 56) / (ks + vs + 4)) : 128;
    Put16(d + kNodeTocLength, uint16_t(toc));
    // What remains after the 56-byte header, the table and the 40-byte footer: 4096 - 56 - 128 -
    // 40 = 3872 for a variable-size root.
    Put16(d + kNodeFreeLength, uint16_t(size - 56 - toc - 40));
    Put16(d + kNodeKeyFreeHead, kNoOffset);
    Put16(d + kNodeValueFreeHead, kNoOffset);
    uint8_t* f = d + size - 40;
    Put32(f + kFooterFlags, footerFlags);
    Put32(f + kFooterNodeSize, size);
    Put32(f + kFooterKeySize, ks);
    Put32(f + kFooterValueSize, vs);
    // The tree has one node, this root; the record count stays 0 from the memset.
    Put64(f + kFooterNodes, 1);
    // The checksum goes in after the last field. Marking the block afterwards keeps the allocator
    // from handing it out.
    CreateFSum(d, size);
    store->MarkMounted(block);
}

}  // namespace apfs_test
