// The binding of an extent tree to the record of a driver inode; apart
// from the tree so that the tree alone needs no inode class.
#include "vozd/src/extfs2/extextent.h"
#include "vozd/src/extfs2/extinode.h"

namespace VOZD::ExtFS2 {

namespace {

// Binds a tree to the record of a driver inode.
class CInodeExtentHost final : public IExtentHost, public UMemBased {
public:
    CInodeExtentHost(api::IBaseMemoryManager* mm, CExtFsInode* inode)
        : UMemBased(mm), m_inode(inode) {}

    CUnixSuperBlock* ExtentSuper() const override { return m_inode->Super(); }
    uint8_t* ExtentRoot() override { return m_inode->Record() + EXT_IN(i_block); }
    void ExtentRootChanged() override { m_inode->SetDirty(true); }
    bool ExtentChecksums() const override { return m_inode->ExtSuper()->HasMetadataCsum(); }
    uint32_t ExtentChecksumSeed() const override { return m_inode->GetChecksumSeed(); }
    bool ExtentDropCached() const override { return m_inode->IsDirectory(); }
    void ExtentBlocksChanged(int64_t blocks) override {
        const uint64_t now = m_inode->GetAllocatedBlocks(false);
        m_inode->SetAllocatedBlocks(blocks < 0 && uint64_t(-blocks) > now ? 0 : now + blocks);
        m_inode->SetDirty(true);
    }
    void ExtentHostRelease() override { delete this; }

private:
    CExtFsInode* m_inode;
};

}  // namespace

Result CExtentTreeNode::OpenInodeTree(CExtFsInode* inode, CExtentTreeNode** root) {
    api::IBaseMemoryManager* mm = inode->GetMemMgr();
    auto* host = new (mm) CInodeExtentHost(mm, inode);
    if (host == nullptr) {
        return api::kErrNoMemory;
    }
    const Result rc = OpenRoot(mm, host, root);
    if (rc != api::kOk) {
        host->ExtentHostRelease();
        return rc;
    }
    (*root)->OwnHost();
    return api::kOk;
}

}  // namespace VOZD::ExtFS2
