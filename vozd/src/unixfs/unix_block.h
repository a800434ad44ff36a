// One cached metadata block of a Unix-like volume, and the counted
// reference through which driver code holds it. Blocks live in their
// superblock's cache, keyed by block number; a block nobody references
// waits in the superblock's released-block list until it is evicted.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/api/log.h"
#include "vozd/src/containers.h"
#include "vozd/src/fs_object.h"

namespace VOZD {

class CUnixBlock;
class CUnixSuperBlock;

// The selector of a block read from the superblock's own device.
inline constexpr uint8_t kUnixOwnDevice = 255;

// Doubly linked list node; a detached node is linked to itself.
struct UnixListNode {
    UnixListNode* next;
    UnixListNode* prev;
    CUnixBlock* owner;  // null in a list head

    void InitSelf() {
        next = this;
        prev = this;
    }
    bool Empty() const { return next == this; }
    void Unlink() {
        prev->next = next;
        next->prev = prev;
        InitSelf();
    }
    void InsertHead(UnixListNode* head) {
        next = head->next;
        prev = head;
        head->next->prev = this;
        head->next = this;
    }
};

// A block's node in the cache tree, with the key the tree is ordered by.
struct UnixCacheNode : rb_node {
    uint64_t key;
    CUnixBlock* owner;
};

class CUnixBlock : public UMemBased {
public:
    explicit CUnixBlock(api::IBaseMemoryManager* mm);

    virtual uint64_t Id() const { return m_cacheNode.key; }
    virtual void Destroy() const;
    // Writes the block when dirty; it is clean only once the write succeeded.
    virtual Result Flush();
    virtual void SetDirty(bool dirty) { m_dirty = dirty; }
    // Writes a dirty block (a failure is only logged), then releases it.
    virtual ~CUnixBlock();

    // Size 0 is the superblock's block size. A block that is not new is read
    // through the superblock; a new one is zero-filled and dirty.
    Result Init(CUnixSuperBlock* super, uint64_t number, bool isNew, uint32_t size,
                uint8_t selector, bool checksum);
    // Drops one reference; at 0 the block goes to the released-block list.
    Result Release();
    // As the destructor, but a failed write is returned and nothing released.
    Result Dtor();

    bool IsDirty() const { return m_dirty; }
    uint8_t* Data() const { return m_pData; }
    uint32_t Size() const { return m_size; }
    uint16_t RefCount() const { return m_refCount; }
    uint8_t Selector() const { return m_selector; }
    bool Checksum() const { return m_checksum; }
    CUnixSuperBlock* Super() const { return m_pSuper; }
    api::IBaseLog* GetLog() const;

    static CUnixBlock* FromCacheNode(rb_node* node) {
        return node != nullptr ? static_cast<UnixCacheNode*>(node)->owner : nullptr;
    }

protected:
    friend class CUnixSuperBlock;

    uint8_t* m_pData = nullptr;
    bool m_dirty = false;
    uint8_t m_selector = kUnixOwnDevice;
    uint16_t m_refCount = 0;
    CUnixSuperBlock* m_pSuper = nullptr;
    bool m_checksum = false;
    uint32_t m_size = 0;
    UnixListNode m_driverNode;    // for the driver's own lists
    UnixListNode m_releasedNode;  // in the superblock's released-block list
    UnixCacheNode m_cacheNode;    // in the superblock's block cache
};

// Holds one reference of a cached block (never of block 0).
class CUnixSmartBlockPtr {
public:
    CUnixSmartBlockPtr() = default;
    ~CUnixSmartBlockPtr() { Close(); }
    CUnixSmartBlockPtr(const CUnixSmartBlockPtr&) = delete;
    CUnixSmartBlockPtr& operator=(const CUnixSmartBlockPtr&) = delete;

    // Releases the block held so far, then takes the one asked for.
    Result Init(CUnixSuperBlock* super, uint64_t number, bool isNew = false, uint32_t size = 0,
                uint8_t selector = kUnixOwnDevice, bool checksum = false);
    // Releases the block; the release's error (an eviction's write) is returned.
    Result Close();

    void SetDirty(bool dirty = true);
    bool IsDirty() const { return m_pBlock != nullptr && m_pBlock->IsDirty(); }
    Result Flush();

    CUnixBlock* Get() const { return m_pBlock; }
    CUnixBlock* operator->() const { return m_pBlock; }
    uint8_t* Data() const { return m_pBlock != nullptr ? m_pBlock->Data() : nullptr; }
    explicit operator bool() const { return m_pBlock != nullptr; }

private:
    CUnixBlock* m_pBlock = nullptr;
};

}  // namespace VOZD
