// One cached metadata block and the counted reference to it.
#include "vozd/src/unixfs/unix_block.h"

#include <cstring>

#include "core/api/result.h"
#include "vozd/src/unixfs/unix_superblock.h"

namespace VOZD {

namespace {

// Loads, writes back and counts the references to one cached block. Init fills the buffer through
// the superblock, or starts a new block dirty, and gives the caller the first reference. Release
// drops references and, with the last one, passes the block to the superblock's ReleaseBlock.
// Changes are written by Flush, which Dtor and the destructor also use before they free the
// buffer. CUnixSmartBlockPtr gets its block from the superblock's GetBlock and gives the reference
// back in Close.
constexpr const char kSource[] = "voz/vozd/src/unixfs/unixblock";

// Returns the code it was given, so a caller can log and return in one statement; with a null log
// the code is just passed on.
Result LogErr(api::IBaseLog* log, Result code, int line) {
    if (log != nullptr) {
        log->Error(int32_t(code), kSource, uint64_t(line));
    }
    return code;
}

}  // namespace

// The two list nodes start linked to themselves, so Unlink also works on a block that was put in
// no list.
CUnixBlock::CUnixBlock(api::IBaseMemoryManager* mm) : UMemBased(mm) {
    m_driverNode.InitSelf();
    m_driverNode.owner = this;
    m_releasedNode.InitSelf();
    m_releasedNode.owner = this;
    m_cacheNode.set_detached();
    m_cacheNode.owner = this;
}

// After a successful Dtor nothing is left to do here: the block is clean, both nodes are unlinked
// and m_pData is null. The cache node is not touched, so it must be out of the tree before the
// block goes.
CUnixBlock::~CUnixBlock() {
    if (m_dirty) {
        // Nothing can keep the data past this point: the failure is logged.
        Flush();
    }
    m_driverNode.Unlink();
    m_releasedNode.Unlink();
    if (m_pData != nullptr) {
        m_pMM->Free(m_pData);
        m_pData = nullptr;
    }
}

void CUnixBlock::Destroy() const {
    delete const_cast<CUnixBlock*>(this);
}

api::IBaseLog* CUnixBlock::GetLog() const {
    return m_pSuper != nullptr ? m_pSuper->GetLog() : nullptr;
}

Result CUnixBlock::Init(CUnixSuperBlock* super, uint64_t number, bool isNew, uint32_t size,
                        uint8_t selector, bool checksum) {
    if (super == nullptr) {
        return api::kErrInvalid;
    }
    m_pSuper = super;
    m_cacheNode.key = number;
    m_selector = selector;
    m_checksum = checksum;
    if (size == 0) {
        size = super->GetBlockSize();
    }
    if (size == 0) {
        return LogErr(GetLog(), api::kErrInvalid, __LINE__);
    }
    if (m_pData == nullptr || isNew) {
        if (m_pData != nullptr && m_size == size) {
            m_pMM->Memset(m_pData, 0, size);
        } else {
            m_pMM->Free(m_pData);
            m_pData = static_cast<uint8_t*>(m_pMM->Malloc(size, 1));
            if (m_pData == nullptr) {
                m_size = 0;
                return LogErr(GetLog(), api::kErrNoMemory, __LINE__);
            }
        }
    }
    m_size = size;
    if (!isNew) {
        const uint8_t shift = super->GetBlockShift();
        // The shift below must not lose high bits. With a shift of 12 the largest number accepted
        // is 2^52 - 1.
        if (number > (UINT64_MAX >> shift)) {
            return LogErr(GetLog(), api::kErrInvalid, __LINE__);
        }
        const Result rc = super->ReadBytes(number << shift, m_pData, size, selector, true);
        if (rc != api::kOk) {
            return LogErr(GetLog(), rc, __LINE__);
        }
    }
    // Reached only when the data is in place, so a failed Init takes no reference.
    m_dirty = isNew;
    ++m_refCount;
    return api::kOk;
}

Result CUnixBlock::Flush() {
    if (!m_dirty) {
        return api::kOk;
    }
    api::IBaseLog* log = GetLog();
    if (log != nullptr) {
        log->Trace(32, 8, "Flush Block %llx", static_cast<unsigned long long>(Id()));
    }
    Result rc;
    if (m_size == m_pSuper->GetBlockSize()) {
        rc = m_pSuper->WriteBlocks(Id(), m_pData, 1);
    } else {
        // A block of its own size covers only the start of its block.
        rc = m_pSuper->WriteBytes(Id() << m_pSuper->GetBlockShift(), m_pData, m_size);
    }
    if (rc != api::kOk) {
        return LogErr(log, rc, __LINE__);
    }
    m_dirty = false;
    return api::kOk;
}

Result CUnixBlock::Release() {
    // Without this check one release too many would wrap the 16-bit count from 0 to 65535.
    if (m_refCount == 0) {
        return LogErr(GetLog(), api::kErrInvalid, __LINE__);
    }
    if (--m_refCount != 0) {
        return api::kOk;
    }
    const Result rc = m_pSuper->ReleaseBlock(this);
    if (rc != api::kOk) {
        return LogErr(GetLog(), rc, __LINE__);
    }
    return api::kOk;
}

Result CUnixBlock::Dtor() {
    const Result rc = Flush();
    // The block keeps its buffer and stays dirty, so the caller can try the write again.
    if (rc != api::kOk) {
        return rc;
    }
    m_driverNode.Unlink();
    m_releasedNode.Unlink();
    m_pMM->Free(m_pData);
    m_pData = nullptr;
    return api::kOk;
}

// --- CUnixSmartBlockPtr ------------------------------------------------------

Result CUnixSmartBlockPtr::Init(CUnixSuperBlock* super, uint64_t number, bool isNew, uint32_t size,
                                uint8_t selector, bool checksum) {
    // The old block is let go before the arguments are checked, so after a failure the pointer is
    // empty and does not still hold the old block.
    const Result released = Close();
    if (super == nullptr || number == 0) {
        return LogErr(super != nullptr ? super->GetLog() : nullptr, api::kErrInvalid, __LINE__);
    }
    if (released != api::kOk) {
        return LogErr(super->GetLog(), released, __LINE__);
    }
    CUnixBlock* block = nullptr;
    const Result rc = super->GetBlock(number, &block, isNew, size, selector, checksum);
    if (rc != api::kOk) {
        return LogErr(super->GetLog(), rc, __LINE__);
    }
    m_pBlock = block;
    return api::kOk;
}

Result CUnixSmartBlockPtr::Close() {
    if (m_pBlock == nullptr) {
        return api::kOk;
    }
    CUnixBlock* block = m_pBlock;
    // Cleared before Release, so that a second Close, or the destructor, does not drop the same
    // reference twice even when Release fails.
    m_pBlock = nullptr;
    return block->Release();
}

void CUnixSmartBlockPtr::SetDirty(bool dirty) {
    if (m_pBlock != nullptr) {
        m_pBlock->SetDirty(dirty);
    }
}

Result CUnixSmartBlockPtr::Flush() {
    return m_pBlock != nullptr ? m_pBlock->Flush() : api::kOk;
}

}  // namespace VOZD
