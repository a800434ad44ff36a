/*
 * Recomputes the checksum of a dirty checksummed block before the base class cleans, flushes or
 * destroys it, so that a write by the base finds it matching the data.
 */
#include "vozd/src/apfs/apfs_block.h"

#include "vozd/src/unixfs/unix_superblock.h"

namespace VOZD::apfs {

void CApfsBlock::SetDirty(bool dirty) {
    if (!dirty && m_dirty && m_checksum && m_pData != nullptr) {
        CreateFSum(m_pData, m_size);
    }
    CUnixBlock::SetDirty(dirty);
}

CApfsBlock::~CApfsBlock() {
    if (m_dirty && m_checksum && m_pData != nullptr) {
        CreateFSum(m_pData, m_size);
    }
}

Result CApfsBlock::Flush() {
    if (m_dirty && m_checksum && m_pData != nullptr) {
        CreateFSum(m_pData, m_size);
    }
    return CUnixBlock::Flush();
}

}  // namespace VOZD::apfs
