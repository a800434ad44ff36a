// The attribute members of the driver inode, over the attribute code; apart
// from it so that the attribute code alone needs no inode class.
#include "vozd/src/extfs2/extea.h"
#include "vozd/src/extfs2/extinode.h"

namespace VOZD::ExtFS2 {

namespace {

// Gives the attribute code its view of an inode by passing each call on to the inode. It borrows
// the pointer and keeps no other state, so one can be built on the stack for a single operation
// and dropped after it.
class CInodeEaHost final : public IEaHost {
public:
    explicit CInodeEaHost(CExtFsInode* inode) : m_inode(inode) {}

    CUnixSuperBlock* EaSuper() const override { return m_inode->Super(); }
    uint8_t* EaRecord() override { return m_inode->Record(); }
    uint32_t EaRecordSize() const override { return m_inode->RecordSize(); }
    bool EaDynamicRev() const override {
        // Revision level 0 is the old static revision; anything higher counts as dynamic.
        return m_inode->ExtSuper()->Sb32(EXT_SB(s_rev_level)) != 0;
    }
    uint64_t EaBlock() const override { return m_inode->GetFileAcl(); }
    void EaSetBlock(uint64_t block) override { m_inode->SetFileAcl(block); }
    void EaInodeChanged() override { m_inode->SetDirty(true); }
    bool EaChecksums() const override { return m_inode->ExtSuper()->HasMetadataCsum(); }
    uint32_t EaChecksumSeed() const override { return m_inode->ExtSuper()->GetChecksumSeed(); }
    uint64_t EaGoal() const override { return m_inode->GetBlockGoal(); }
    void EaSetGoal(uint64_t goal) override { m_inode->SetBlockGoal(goal); }
    void EaBlocksChanged(int64_t blocks) override {
        const uint64_t now = m_inode->GetAllocatedBlocks(false);
        // The count is unsigned, so releasing more than is counted ends at 0 instead of wrapping:
        // with now = 3, blocks = -5 gives 0, while blocks = -2 gives 1 through modular addition.
        m_inode->SetAllocatedBlocks(blocks < 0 && uint64_t(-blocks) > now ? 0 : now + blocks);
    }
    uint64_t EaInodeNumber() const override { return m_inode->Id(); }

private:
    CExtFsInode* m_inode;
};

}  // namespace

Result SetInodeEa(CExtFsInode* inode, const char* name, uint32_t length, const void* value,
                  uint32_t size, uint32_t flags, bool inodeOnly) {
    CInodeEaHost host(inode);
    // The host must outlive the CExtEa that points to it. Here the CExtEa is a temporary, gone at
    // the end of the statement, while the host lasts until the function returns.
    return CExtEa(inode->GetMemMgr(), &host).SetEa(name, length, value, size, flags, inodeOnly);
}

Result CExtFsInode::ListEa(void* buffer, uint32_t size, uint32_t* length) {
    CInodeEaHost host(this);
    return CExtEa(GetMemMgr(), &host).ListEa(buffer, size, length);
}

Result CExtFsInode::GetEa(const char* name, uint32_t nameLength, void* buffer, uint32_t size,
                          uint32_t* length) {
    CInodeEaHost host(this);
    return CExtEa(GetMemMgr(), &host).GetEa(name, nameLength, buffer, size, length);
}

Result CExtFsInode::SetEa(const char* name, uint32_t nameLength, const void* value,
                          uint32_t valueLength, uint32_t flags) {
    return SetInodeEa(this, name, nameLength, value, valueLength, flags, false);
}

}  // namespace VOZD::ExtFS2
