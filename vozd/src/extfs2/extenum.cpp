// The search cursor of an ext directory object.
#include "vozd/src/extfs2/extenum.h"

#include <cstring>

#include "vozd/src/extfs2/extdir_format.h"
#include "vozd/src/extfs2/extinode.h"
#include "vozd/src/extfs2/extsuper.h"

namespace VOZD::ExtFS2 {

// Copies the superblock facts into a plain value, so the result does not follow later changes to
// the superblock.
ExtDirVolume DirVolumeOf(const CExtSuperBlock* super) {
    ExtDirVolume v;
    v.blockSize = super->GetBlockSize();
    v.metadataCsum = super->HasMetadataCsum();
    v.dirIndex = super->HasCompat(kCompatDirIndex);
    v.unsignedHash = (super->Sb32(EXT_SB(s_flags)) & 0x2) != 0;
    v.fileType = super->HasIncompat(kIncompatFiletype);
    v.defHashVersion = super->Raw()[EXT_SB(s_def_hash_version)];
    for (int i = 0; i < 4; ++i) {
        v.hashSeed[i] = super->Sb32(EXT_SB(s_hash_seed) + 4 * size_t(i));
    }
    return v;
}

Result CExtFsEntryNumerator::Init(CUnixFileSystem* fs, uint64_t options, CUnixInode* inode,
                                  uint8_t maskKind, const void* mask, uint32_t maskLength) {
    // Cleared before anything can fail, so a cursor set up a second time does not answer Name()
    // with the name decoded for an earlier search.
    m_decodedLength = 0;
    Result rc = CUnixEnumerator::Init(fs, options, inode, maskKind, mask, maskLength);
    if (rc != api::kOk) {
        return rc;
    }
    // The block cursor gets this object as its store and reaches the directory through the block
    // methods below. The base Init has to come first, since m_pSuper is read here.
    rc = m_dir.Attach(DirVolumeOf(static_cast<CExtSuperBlock*>(m_pSuper)), this);
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    m_position = 0;
    if (mask != nullptr && (options & kFindEncryptedNames) != 0 && MaskLength() >= 3) {
        uint8_t bytes[256];
        uint32_t n = 0;
        // Four text characters carry three bytes, so the size is tested before decoding into the
        // fixed buffer: 342 characters give 256 and go on, 343 give 257 and are refused. The
        // decoded length is then held to the limit for directory names.
        if (MaskLength() * 6 / 8 > sizeof(bytes) ||
            base64_decode(Mask(), MaskLength(), bytes, &n) != api::kOk || n == 0 ||
            n > kMaxDirName) {
            return LogError(api::kErrBadValue, __LINE__);
        }
        std::memcpy(m_decoded, bytes, n);
        m_decodedLength = n;
    }
    return api::kOk;
}

bool CExtFsEntryNumerator::Encrypted() const {
    return m_pInode != nullptr && (m_pInode->GetFlags() & kInodeFlagEncrypt) != 0;
}

Result CExtFsEntryNumerator::SetNewEntry(uint64_t id, const char* name, uint32_t length,
                                         uint8_t type) {
    if (length == 0) {
        return LogError(api::kErrNameTooLong, __LINE__);
    }
    // Directory records hold a 32-bit inode number and use 0 for an unused record, so neither 0
    // nor a wider number can be stored.
    if (id == 0 || id > 0xFFFFFFFFu) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    const Result rc = m_dir.Add(name, length, uint32_t(id), type);
    if (rc == api::kOk) {
        m_pInode->SetDirChanged(true);
    }
    return rc;
}

Result CExtFsEntryNumerator::ReadDirBlock(uint64_t index, uint8_t* buffer) {
    return ReadWriteDirBlock(buffer, index, false);
}

Result CExtFsEntryNumerator::WriteDirBlock(uint64_t index, const uint8_t* buffer) {
    return ReadWriteDirBlock(const_cast<uint8_t*>(buffer), index, true);
}

uint64_t CExtFsEntryNumerator::DirBlockCount() const {
    // Only whole blocks count: a size of 10000 with 4096-byte blocks gives 2. The test for a zero
    // block size also keeps the division defined.
    return m_pInode == nullptr || m_blockSize == 0 ? 0 : m_pInode->GetSize(false) / m_blockSize;
}

uint32_t CExtFsEntryNumerator::DirInodeNumber() const {
    return m_pInode == nullptr ? 0 : uint32_t(m_pInode->Id());
}

uint32_t CExtFsEntryNumerator::DirChecksumSeed() const {
    return m_pInode == nullptr ? 0 : static_cast<CExtFsInode*>(m_pInode)->GetChecksumSeed();
}

Result CExtFsEntryNumerator::Barrier() {
    if (m_pSuper == nullptr) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    const Result rc = static_cast<CExtSuperBlock*>(m_pSuper)->FlushInUse();
    return rc != api::kOk ? LogError(rc, __LINE__) : api::kOk;
}

bool CExtFsEntryNumerator::DirIndexed() const {
    return m_pInode != nullptr && (m_pInode->GetFlags() & kInodeFlagIndex) != 0;
}

void CExtFsEntryNumerator::SetDirIndexed() {
    if (m_pInode != nullptr) {
        m_pInode->SetFlags(kInodeFlagIndex);
        m_pInode->SetDirty();
    }
}

}  // namespace VOZD::ExtFS2
