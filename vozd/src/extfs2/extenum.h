// The search cursor of an ext directory object: the framework's cursor
// state (name, position, block buffer) over the block cursor of
// extdir_cursor.h, which reaches the directory's blocks through the
// directory inode.
#pragma once

#include <cstdint>

#include "vozd/src/extfs2/extdir_cursor.h"
#include "vozd/src/unixfs/unix_dir.h"

namespace VOZD::ExtFS2 {

class CExtFsInode;
class CExtSuperBlock;

// Caller flag: fill entries from the directory record alone.
inline constexpr uint64_t kFindEntryOnly = 8;
// Caller flag: names are given in the encrypted-name text form.
inline constexpr uint64_t kFindEncryptedNames = 0x10000;

// The facts of a mounted volume the block cursor needs.
ExtDirVolume DirVolumeOf(const CExtSuperBlock* super);

class CExtFsEntryNumerator final : public CUnixEnumerator, public IExtDirStore {
public:
    explicit CExtFsEntryNumerator(api::IBaseMemoryManager* mm) : CUnixEnumerator(mm), m_dir(mm) {}

    // CUnixEnumerator. In a directory with ENCRYPT a name of 3 bytes or
    // more is taken as encrypted-name text and decoded.
    Result Init(CUnixFileSystem* fs, uint64_t options, CUnixInode* inode, uint8_t maskKind,
                const void* mask, uint32_t maskLength) override;
    // The hash of hashed directories is the block cursor's.
    uint32_t GetNameHash(const char*, uint32_t) const override { return 0; }
    Result SetNewEntry(uint64_t id, const char* name, uint32_t length, uint8_t type) override;

    // IExtDirStore over the directory inode.
    Result ReadDirBlock(uint64_t index, uint8_t* buffer) override;
    Result WriteDirBlock(uint64_t index, const uint8_t* buffer) override;
    uint64_t DirBlockCount() const override;
    uint32_t DirInodeNumber() const override;
    uint32_t DirChecksumSeed() const override;
    bool DirIndexed() const override;
    void SetDirIndexed() override;
    api::IBaseLog* DirLog() const override { return GetLog(); }

    CExtDirCursor& Blocks() { return m_dir; }
    uint64_t Options() const { return m_options; }
    bool Encrypted() const;
    // The searched name as the directory stores it.
    const char* Name() const { return m_decodedLength != 0 ? m_decoded : Mask(); }
    uint32_t NameLength() const { return m_decodedLength != 0 ? m_decodedLength : MaskLength(); }

protected:
    ~CExtFsEntryNumerator() override = default;

private:
    CExtDirCursor m_dir;
    char m_decoded[256] = {};
    uint32_t m_decodedLength = 0;
};

}  // namespace VOZD::ExtFS2
