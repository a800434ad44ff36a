// The shrinker of an HFS+ volume: lives for one reclaim pass of control
// code 34.
#pragma once

#include <cstdint>
#include <vector>

#include "vozd/src/hfs/hfs_fs.h"

namespace VOZD {

class CShrinkHfs {
public:
    CShrinkHfs(CFileSystemHfs* fs, api::IMessage* sink, bool verbose);
    ~CShrinkHfs();
    CShrinkHfs(const CShrinkHfs&) = delete;
    CShrinkHfs& operator=(const CShrinkHfs&) = delete;

    // Checks the volume, then moves everything from the allocation limit on
    // below it.
    Result DoShrink();
    // The used blocks between the allocation limit and the tail; fails when
    // a block is owned twice or the bitmap disagrees with the owners.
    Result CheckFs(uint32_t* used);
    Result CheckFork(const HfsFork* fork, uint8_t forkType, uint32_t id);
    Result CheckExtents(const HfsExtent* extents, uint64_t* covered);
    Result ReclaimSpecial(uint32_t id);
    Result ReclaimUser(const HfsCatalogKey& key, const HfsCatalogRec& rec);
    Result ReclaimFork(uint32_t id, uint8_t forkType, HfsFork* fork, const char* name,
                       bool* changed);
    Result ReclaimJournal();
    Result ReclaimAttributes();
    Result CopyBlocks(uint32_t id, uint32_t from, uint32_t to, uint32_t count);

    uint32_t Commits() const { return m_commits; }
    uint32_t Moved() const { return m_moved; }

private:
    // A visitor's answer that ends a catalog walk early.
    static constexpr Result kStopWalk = Result(1);

    Result Fail(Result code, int line) const;
    Result MarkChecked(uint32_t first, uint32_t count);
    Result AllowUnsafe();
    Result Commit(Result r);
    // Ends the open batch of user files: their copies reach the device,
    // then the one transaction that points every record at them.
    Result CommitBatch(Result r);
    bool IsJournalFile(uint32_t id) const;
    Result ReadJournalRecord(const char* name, HfsCatalogRec* rec, HfsCatalogKey* key);
    Result WriteRecord(const HfsCatalogKey& key, const HfsCatalogRec& rec);
    Result ReopenJournal();
    Result MoveJournalInfo();
    Result MoveJournalArea();
    // An attribute record that holds extents: fork data, or the extents
    // past its first eight.
    union AttrExtentsRec {
        uint32_t type;
        HfsAttrForkRec fork;
        HfsAttrExtentsRec more;
    };
    // Visits the leaf records of `tree` in key order with their key and
    // length (the record in `rec`); each step searches again from the last
    // key, so the visit may change the tree.
    template <class Key, class IdOf, class Visit>
    Result WalkLeaves(CBTreeHfs* tree, Key key, IdOf idOf, void* rec, uint32_t recSize,
                      Visit visit);
    template <class Visit>
    Result WalkCatalog(Visit visit);
    // Visits the attribute records that hold extents.
    template <class Visit>
    Result WalkAttrExtents(Visit visit);

    CFileSystemHfs* m_pFs;
    api::IBaseMemoryManager* m_pMM;
    api::IMessage* m_pSink;
    bool m_verbose;
    bool m_unsafe = false;
    uint8_t* m_pBuffer = nullptr;
    uint32_t m_bufferSize = 0;
    uint32_t m_moved = 0;
    uint32_t m_checked = 0;
    uint32_t m_commits = 0;
    // User files moved under one transaction, bounded by what the journal
    // holds.
    bool m_batchOpen = false;
    uint32_t m_batchFiles = 0;
    uint32_t m_batchLimit = 1;
    uint64_t m_copied = 0;
    std::vector<uint8_t> m_check;  // owned blocks, most significant bit first
};

}  // namespace VOZD
