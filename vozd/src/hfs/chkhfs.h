// The HFS+ check's volume object, shared by its passes: the rounds
// (chkhfs.cpp), the volume header, the block claims and the bitmap, the
// extents past the volume, shared and bad blocks, the catalog records and
// threads, the folder hierarchy, the multi-linked files and folders, the
// attributes, and the rebuild of a tree. Each pass fills the findings
// below in a find round and puts them right in the repair round.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/byte_order.h"
#include "vozd/src/fs_helpers.h"
#include "vozd/src/hfs/hfs.h"
#include "vozd/src/hfs/hfs_fs.h"

namespace VOZD::hfscheck {

// A catalog node key in host order. A name of 255 units takes the whole key
// buffer: its last unit is part of the name, not padding.
inline HfsCatalogKey HostCatKey(const uint8_t* diskKey) {
    uint8_t bytes[sizeof(HfsCatalogKey)] = {};
    std::memcpy(bytes, diskKey, std::min<size_t>(base::LoadBe16(diskKey) + 2u, sizeof(bytes)));
    HfsCatalogKey key = {};
    CatKeyToLe(&key, bytes);
    return key;
}

// A catalog record of `size` bytes in host order. The conversion reads as
// far as the record's type (and a thread's name length) says: it reads a
// zero-padded copy, never past the record in its node.
inline HfsCatalogRec HostCatRec(const uint8_t* data, uint16_t size) {
    uint8_t bytes[sizeof(HfsCatalogRec)] = {};
    std::memcpy(bytes, data, std::min<size_t>(size, sizeof(bytes)));
    HfsCatalogRec rec = {};
    CatRecToLe(&rec, bytes, size);
    return rec;
}

inline uint64_t NameHash(uint32_t parent, const uint16_t* name, uint32_t length) {
    uint64_t h = 1469598103934665603ull ^ parent;
    h *= 1099511628211ull;
    for (uint32_t i = 0; i < length; ++i) {
        h = (h ^ name[i]) * 1099511628211ull;
    }
    return (h ^ length) * 1099511628211ull;
}

struct ThreadInfo {
    uint64_t hash = 0;
    uint16_t type = 0;
};

struct RecordInfo {
    uint64_t hash = 0;
    bool folder = false;
};

// A file fork whose extent lies past the volume: the extents from `index`
// on are cut. Indexes from 0x100 on lie in the extents overflow record
// that starts at file block `fileBlock`.
struct BadExtent {
    uint32_t fileId;
    uint8_t forkType;
    uint32_t index;
    uint32_t fileBlock;
};

// An extent that shares blocks with another owner's: where it lies in its
// record and what it covers. Of the owners that share blocks one keeps
// them, each other extent gets a copy.
struct SharedExtent {
    uint32_t fileId;
    uint8_t forkType;
    uint32_t index;
    uint32_t fileBlock;
    uint32_t start = 0;
    uint32_t count = 0;
    // The attribute's name, for an extent of an attribute's fork.
    std::vector<uint16_t> name = {};
};

// A set of 64-bit values by its counts modulo eleven numbers: two sets with
// equal counts are taken as equal, so a set of links and the set of what
// the inodes' chains reach are compared in one pass over each.
struct PrimeBuckets {
    static constexpr uint32_t kModuli[11] = {7, 11, 13, 17, 19, 23, 25, 27, 29, 31, 32};
    uint32_t counts[234] = {};
    void Add(uint64_t value) {
        uint32_t base = 0;
        for (uint32_t m : kModuli) {
            // The last bucket takes the low 32 bits only.
            const uint64_t v = m == 32 ? uint32_t(value) : value;
            ++counts[base + uint32_t(v % m)];
            base += m;
        }
    }
    bool operator==(const PrimeBuckets& other) const {
        return std::memcmp(counts, other.counts, sizeof(counts)) == 0;
    }
};

// A name for messages: ASCII as it stands, anything else as '?'.
inline std::string NameText(const HfsUniStr255& name) {
    std::string out;
    for (uint32_t i = 0; i < std::min<uint32_t>(name.length, 255); ++i) {
        const uint16_t c = name.unicode[i];
        out += c >= 0x20 && c < 0x7F ? char(c) : '?';
    }
    return out;
}

constexpr uint32_t kOverflowIndex = 0x100;
constexpr uint32_t kAttrIndex = 0x200;

class CCheckHfs final : public CFileSystemHfs {
public:
    static CCheckHfs* New(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm,
                          api::ITime* time) {
        return new (mm) CCheckHfs(mm, sm, time);
    }
    void Destroy() override { delete this; }

    Result DoCheck(api::IMessage* sink, api::IDeviceRWBlock* device, const OptCheck* options);
    Result FindErrors(uint32_t round, int32_t* count, bool* recheck);
    // The steps of a find round, in order.
    Result SetWindow();
    Result OpenTrees(int32_t* count, bool* goOn);
    void FindPrivateFolders();
    Result WalkTrees(int32_t* count, bool* goOn);
    void CheckAttrOwners(int32_t* count);
    Result CheckBlocks(int32_t* count);
    Result RepairErrors(bool* recheck, int32_t* count);
    // The steps of a repair round.
    Result RebuildTrees(bool* recheck, int32_t* count);
    void TakeCountedValues();
    Result RepairRecords(bool* recheck);
    // The small record fixes, list by list; each list is emptied once its
    // fix is done, so that a second call only meets what came since.
    Result DoMinorRepair();
    void ResetErrors();
    bool CheckVolumeHeader();
    // The eight extents of the extents, catalog and allocation files in
    // the header: neighbours that make one run are minor errors, an extent
    // after an empty one damage.
    void CheckSpecialExtents();

    CHKDSK_INFO m_info = {};

private:
    CCheckHfs(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm, api::ITime* time)
        : CFileSystemHfs(mm, sm, time, nullptr) {}
    ~CCheckHfs() override {
        CloseRoot();
        ResetErrors();
    }

    template <class... A>
    void Say(const char* format, A... args) {
        if (m_pSink != nullptr) {
            m_pSink->PutMessage(api::kMsgInfo, format, args...);
        }
    }
    Result OpenTree(CBTreeHfs** tree, uint32_t id);
    // The eight extents of one record of a fork: each is marked in the
    // computed bitmap and counted, up to the first that is out of the
    // volume, empty, at block 0 or after a hole; that one is reported and
    // (file forks) listed for the repair to cut the fork there. `counted`
    // enters as the fork's first block in this record.
    void CheckExtents(const HfsExtent* extents, uint32_t* counted, uint32_t fileId,
                      uint8_t forkType, const HfsCatalogKey* key, uint32_t firstIndex);
    // Set by CheckExtents when it stopped at a bad extent.
    bool m_extentsBad = false;
    // Marks a fork's blocks in the computed bitmap; extents past the volume
    // and blocks claimed twice are recorded.
    void MarkExtents(uint32_t fileId, uint8_t forkType, uint32_t firstIndex,
                     const HfsExtent* extents, uint32_t count);
    static Result s_CheckExtRecord(void* context, const uint8_t* key, const uint8_t* data,
                                   uint16_t size, int32_t* status);
    static Result s_CheckAttrRecord(void* context, const uint8_t* key, const uint8_t* data,
                                    uint16_t size, int32_t* status);
    // One record of the attributes tree in a find pass (fix false): its
    // type and start block against the record before it, its blocks, and
    // its owner. Nothing here is deleted: the orphans go in FixOrphanAttr.
    Result CheckAttrRecord(bool fix, const uint8_t* key, const uint8_t* data, uint16_t size,
                           int32_t* count, bool* deleted);
    enum class AttrVerdict { kGood, kOrphan, kBadStart };
    // One attribute record against the one before it; keeps the state for
    // the next. Extents records count on the record they continue.
    AttrVerdict TakeAttrRecord(const uint8_t* key, const uint8_t* data, uint16_t size,
                               const HfsExtent** extents);
    void StartAttrWalk() {
        m_lastAttrId = m_lastAttrType = m_lastAttrBlocks = 0;
        m_lastAttrName.clear();
        m_attrOwner = 0;
        m_securitySeen = false;
    }
    // Deletes the attribute records that continue nothing and those of an
    // unknown type.
    Result FixOrphanAttr();
    // Compares the counted blocks of the pending attribute fork with its
    // sizes.
    bool CheckLastAttrAllocation();
    // Counts the owner of the attributes just walked, and whether one of
    // them was its security attribute.
    void RecordLastAttrBits();
    Result FixAttrForks();
    // The catalog's has-attributes and has-security flags from what the
    // attributes tree holds; attributes of missing files go.
    Result FixAttrTree();
    // Reads a file or folder record by identifier, lets `change` edit it
    // and writes it back when it says so.
    template <class F>
    Result PatchRecord(uint32_t id, F change);
    Result FixCatalogFlags();
    Result FixModes();
    Result FixIllegalNames();
    // Puts a record, with its thread, under a new key.
    Result ReplaceRecord(const HfsCatalogKey& oldKey, const HfsCatalogKey& newKey,
                         const HfsCatalogRec& rec, uint32_t id);
    static Result s_CheckCatRecord(void* context, const uint8_t* key, const uint8_t* data,
                                   uint16_t size, int32_t* status);
    Result CheckCatRecord(const uint8_t* key, const uint8_t* data, uint16_t size);
    // The name, the BSD mode and the flags of a file or folder record.
    void CheckNameModeFlags(const HfsCatalogKey& key, const HfsCatalogRec& rec);
    // A name's length, and "." or ".." listed for a new name.
    Result CheckCatName(uint32_t nameLength, const uint16_t* name, uint32_t parent, bool thread,
                        uint32_t id, int32_t* count);
    // The kind the mode names against the record's kind.
    Result CheckBSDInfo(const HfsCatalogKey& key, const HfsBSDInfo& bsd, bool folder, uint32_t id);
    // The lengths, identifiers and parents of a thread record.
    void CheckThread(const HfsCatalogKey& key, const HfsCatalogRec& rec, uint16_t size);
    // A file or folder whose thread is missing or names another record.
    bool RegisterMisingThread(const HfsCatalogKey* key, uint32_t id);
    // Valences, and the depth of the hierarchy, from the root down.
    void CheckCatTreeHlp(uint32_t level, uint32_t folder, int32_t* count);
    // HFSX: every folder keeps the count of its subfolders.
    void CheckFolderCount(int32_t* count);
    void CheckCatTree(int32_t* count);
    void CheckHardLinks(int32_t* count);
    // Directory links: their own flags, the private folder's and the flag
    // every folder above a link carries.
    void CheckDirHardLinks(int32_t* count);
    Result FixDirLinks();
    struct Inode;
    // Walks the chain of an inode's links from its first: every link names
    // the inode and the one before it, and the chain holds every link. The
    // links walked go into `buckets`.
    bool InodeCheck(uint32_t number, const Inode& inode, PrimeBuckets* buckets);
    // Chains the links of each broken inode anew, in the order their own
    // fields suggest.
    Result RepairHardLinkChains();
    Result LinkChainInOrder(const std::vector<uint32_t>& order);
    // A walk of the folders from the root, through directory links too;
    // an explicit stack, so that a hostile volume neither loops nor takes
    // the call stack.
    void CheckHierarchyLoops(int32_t* count);
    // The next subfolder or directory link of `folder` after `*at` (the
    // children index); 0 when there is none.
    uint32_t FindNextChildDir(uint32_t folder,
                              std::multimap<uint32_t, uint32_t>::const_iterator* at,
                              const std::multimap<uint32_t, uint32_t>& children) const;
    // The computed bitmap of the window against the disk's; `same` clears
    // on a difference, each run of them named.
    Result CheckBitmap(bool* same);
    // Within the current window [m_wndFirst, m_wndEnd).
    bool Used(uint32_t block) const {
        const uint32_t b = block - m_wndFirst;
        return (m_blocks[b / 8] & (0x80u >> (b % 8))) != 0;
    }
    // Starts the computed bitmap of the window from `first`; the volume's
    // own reserved blocks are marked.
    void StartWindow(uint32_t first);
    void MarkUsed(uint32_t first, uint32_t length);
    // Marks the blocks of every fork again for a later window.
    Result WalkForks();
    // The windows after the first: each compared (and with `fix` written)
    // in turn.
    Result CheckWindows(bool fix, int32_t* count);
    // Keys and records of the listed identifiers, by a second catalog walk.
    Result CollectRecords(const std::set<uint32_t>& ids);
    Result UpdateRecord(const HfsCatalogKey& key, const HfsCatalogRec& rec);
    // Threads rebuilt from their records; a folder that children name but
    // that has no record is made anew in lost+found.
    Result FixMissingThreadRecords();
    Result FixMissingParents();
    // Folders named as parents that have no record: the children's
    // identifiers counted, folders apart.
    void FindMissingParents(int32_t* count);
    // Every thread against the record it names and every record against
    // its thread: stray threads go, wrong ones are made anew.
    Result FixOrphanedFiles();
    Result FixValences();
    Result FixLinkCounts();
    // Where the eight extents of a finding lie: the file's catalog record
    // or one of its extents overflow records.
    struct ExtentHome {
        bool overflow = false;
        uint32_t fileId = 0;
        uint8_t forkType = 0;
        // The packed records want the alignment of their widest field.
        alignas(8) HfsCatalogKey key = {};
        alignas(8) HfsCatalogRec rec = {};
        HfsFork* fork = nullptr;
        alignas(8) HfsExtentKey extKey = {};
        alignas(8) HfsExtent ext[8] = {};
        HfsExtent* extents = nullptr;
    };
    Result LoadExtentHome(uint32_t fileId, uint8_t forkType, uint32_t index, uint32_t fileBlock,
                          ExtentHome* home);
    Result StoreExtentHome(ExtentHome* home);
    Result DeleteOverflowAfter(uint32_t fileId, uint8_t forkType, uint32_t after);
    Result FixBadExtents();
    // Blocks claimed twice, merged into runs [first, end).
    void AddCrossed(uint32_t first, uint32_t end);
    bool Crosses(uint32_t start, uint32_t count) const;
    // The extents of one record that meet a crossed run join `table`, kept
    // by block count, largest first (a new one before the first that is
    // not larger).
    void CheckExtentRecords(uint32_t fileId, const std::vector<uint16_t>& name,
                            const HfsExtent* extents, uint32_t fileBlock, uint8_t forkType,
                            uint32_t firstIndex, std::vector<SharedExtent>* table) const;
    // Every extent of the volume that meets a crossed run, in one walk of
    // the header's forks, the catalog, the extents overflow file and the
    // attributes; of each group of extents that share blocks one owner
    // keeps them and the others are listed for a copy.
    Result FindOrigOverlapFiles(int32_t* count);
    Result FixOverlappingExtents();
    // The root's "DamagedFiles", made when absent.
    Result CreateCorruptFileSymlink();
    // Reads every block of the volume; the unreadable ones that the
    // bad-block file does not list yet join it when fixing (the files in
    // them then get copies of what can be read), else they are errors.
    Result ScanBadBlocks(int32_t* count);
    // Copies blocks for a relocated extent; a block that cannot be read
    // becomes zeros in the copy.
    Result CopyBlocks(uint32_t fileId, uint32_t from, uint32_t to, uint32_t count);
    Result FixBitmap();
    // A folder in the root, created when absent; its identifier.
    Result RootFolder(const char* name, uint32_t* id);
    // The root's "lost+found", made when absent; its identifier is kept
    // for the rest of the repair pass.
    Result OpenLostPlusFound(uint32_t* id);
    void CloseRoot();
    Result FixOrphans();
    // Moves a file or folder record, with its thread, under `target`.
    Result MoveRecord(const HfsCatalogKey& oldKey, const HfsCatalogRec& rec, uint32_t id,
                      uint32_t target);
    Result FixLostFolders();
    Result FixFolderCounts();
    Result FixForkSizes();
    // A new tree file from the valid leaf records of the old one, which
    // stays readable until the new one stands.
    Result RebuildTree(uint32_t index);

    api::IMessage* m_pSink = nullptr;
    OptCheck m_options = {};
    bool m_fix = false;
    bool m_jnlNotReplayed = false;
    HfsVolumeHeader m_expected = {};
    bool m_headerOk = true;
    bool m_altOk = true;
    // The blocks found in use, most significant bit first as on disk.
    std::vector<uint8_t> m_blocks;
    uint32_t m_usedBlocks = 0;
    uint32_t m_wndFirst = 0;
    uint32_t m_wndEnd = 0;
    uint32_t m_wndBits = 0;
    uint32_t m_extraPasses = 0;
    bool m_extraPass = false;
    bool m_bitmapDiffers = false;
    BTCheckOut m_tree[3];
    uint32_t m_maxId = 0;
    uint32_t m_files = 0;
    uint32_t m_folders = 0;
    uint32_t m_fileThreads = 0;
    uint32_t m_folderThreads = 0;
    uint64_t m_fileBytes = 0;
    std::map<uint32_t, ThreadInfo> m_threads;
    std::map<uint32_t, RecordInfo> m_records;
    // Per folder: the valence it states and the children counted.
    std::map<uint32_t, std::pair<uint32_t, uint32_t>> m_valence;
    // Per inode number: the link count stated (0 until its inode is seen)
    // and the links counted; the inode's own identifier.
    struct Inode {
        uint32_t stated = 0;
        uint32_t links = 0;
        uint32_t id = 0;
        bool seen = false;
        // The first link the inode names, and whether it keeps a chain.
        uint32_t first = 0;
        bool chained = false;
        uint16_t flags = 0;
    };
    std::map<uint32_t, Inode> m_inodes;
    // Per file link: its inode number and its neighbours in the chain.
    struct Link {
        uint32_t number = 0;
        uint32_t prev = 0;
        uint32_t next = 0;
        uint16_t flags = 0;
    };
    std::map<uint32_t, Link> m_links;
    // The links of the newer kind, as the catalog holds them and as the
    // chains of their inodes reach them.
    PrimeBuckets m_fileLinkBuckets;
    uint32_t m_fileLinks = 0;
    uint32_t m_linksWalked = 0;
    // Inode numbers whose chain of links is broken.
    std::set<uint32_t> m_badChains;
    // Found this round, for the repair pass.
    std::set<uint32_t> m_missingThreads;
    std::set<uint32_t> m_badValences;
    std::set<uint32_t> m_badLinkCounts;
    // Inode numbers that no link names.
    std::set<uint32_t> m_orphans;
    // Per folder other than the root: the parent its key names.
    std::map<uint32_t, uint32_t> m_parents;
    // Per folder: the directory inodes its directory links name.
    std::multimap<uint32_t, uint32_t> m_dirLinks;
    // Folders the root does not reach, each the top of what hangs below it:
    // they go to lost+found.
    std::set<uint32_t> m_lostFolders;
    // Per folder that keeps a count of its subfolders: the count stated
    // (flagged folders only) and the subfolders counted.
    std::map<uint32_t, std::pair<int64_t, uint32_t>> m_subfolders;
    std::set<uint32_t> m_badFolderCounts;
    // Folders whose valence the walk from the root checked.
    std::set<uint32_t> m_reached;
    // Files whose fork sizes disagree with their extents.
    std::set<uint32_t> m_badForkSizes;
    std::vector<BadExtent> m_badExtents;
    // The first file block of the overflow record being marked.
    uint32_t m_markFileBlock = 0;
    std::vector<SharedExtent> m_shared;
    std::map<uint32_t, uint32_t> m_crossed;
    // The extents that stay where they are in the groups that shared
    // blocks; a block of a copied extent that none of them holds is freed.
    std::vector<SharedExtent> m_kept;
    // Owners of extended attributes, as the catalog's flags name them and
    // as the attributes tree holds them; the security attribute apart.
    std::set<uint32_t> m_catAttr;
    std::set<uint32_t> m_catSec;
    std::set<uint32_t> m_attrOwners;
    std::set<uint32_t> m_secOwners;
    // The attribute record last seen, for its extents records.
    uint32_t m_lastAttrId = 0;
    uint32_t m_lastAttrType = 0;
    uint32_t m_lastAttrBlocks = 0;
    std::vector<uint16_t> m_lastAttrName;
    // The owner of the attributes being walked, and whether one of them is
    // its security attribute.
    uint32_t m_attrOwner = 0;
    bool m_securitySeen = false;
    // The extents of the attribute record last taken, host order.
    HfsExtent m_attrExtents[8] = {};
    // The fork of the attribute last seen, until its blocks are counted.
    struct AttrFork {
        bool pending = false;
        uint32_t fileId = 0;
        std::vector<uint16_t> name;
        uint64_t logicalSize = 0;
        uint32_t totalBlocks = 0;
        uint32_t counted = 0;
    };
    AttrFork m_attrFork;
    // Attribute forks whose sizes disagree with their extents.
    std::vector<AttrFork> m_badAttrForks;
    bool m_orphanAttr = false;
    bool m_attrCount = false;
    // A record no repair here can put right.
    bool m_unrepairable = false;
    // Per file or folder: the catalog flags it must have.
    std::map<uint32_t, uint16_t> m_badFlags;
    // Files and folders whose BSD mode names the wrong kind.
    std::set<uint32_t> m_badModes;
    // Files and folders named "." or "..".
    std::set<uint32_t> m_illegalNames;
    // Per folder: its catalog flags, for the climb from directory links.
    std::map<uint32_t, uint16_t> m_folderFlags;
    struct DirLink {
        uint32_t id;
        uint32_t parent;
        uint8_t ownerFlags;
        uint16_t finderFlags;
        // The directory inode it names and its neighbours in the chain.
        uint32_t inode = 0;
        uint32_t prev = 0;
        uint32_t next = 0;
    };
    std::vector<DirLink> m_dirLinkRecs;
    // Per directory inode (a folder of the directory links' private
    // folder): the link count it states, its flags, and whether it bears
    // the name its identifier gives.
    struct DirInode {
        uint32_t stated = 0;
        uint16_t flags = 0;
        bool named = true;
    };
    std::map<uint32_t, DirInode> m_dirInodes;
    // Directory inodes whose chain of links (or first-link attribute) is
    // broken.
    std::set<uint32_t> m_badDirChains;
    // The first link a directory inode's attribute names: false when the
    // attribute is missing or damaged (said why).
    bool GetFirstLinkId(uint32_t inode, uint32_t* first, bool quiet);
    Result WriteDirFirstLink(uint32_t inode, uint32_t first);
    // The chain of a directory inode's links from its first: the walk and
    // the checks of a file inode's chain, and each link names this inode.
    bool InodeCheck(uint32_t inode, const DirInode& info,
                    const std::map<uint32_t, const DirLink*>& links);
    Result RepairDirHardLinkChains();
    // Directory links that name no directory inode, and file links that
    // name no file inode: they go.
    std::set<uint32_t> m_orphanDirLinks;
    Result FixOrphanDirLinks();
    // Per directory link: the owner flags it must have.
    std::map<uint32_t, uint8_t> m_ownerFlags;
    // Directory links whose Finder type, creator or alias bit is wrong.
    std::set<uint32_t> m_linkTypes;
    // The private folder of the directory links lacks its flags or mode.
    bool m_dirLinkFolderFix = false;
    // Keys and records collected for the repairs.
    std::map<uint32_t, std::pair<HfsCatalogKey, HfsCatalogRec>> m_collected;
    bool m_threadRepair = false;
    // A minor repair moved or cut records: a recheck follows.
    bool m_minorRecheck = false;
    // Per folder that children name but that has no record: its file and
    // folder children.
    std::map<uint32_t, std::pair<uint32_t, uint32_t>> m_missingParents;
    uint32_t m_lostFoundId = 0;
    // Where relocated extents go next; kept across rounds.
    uint32_t m_relocHint = 0;
    bool m_rebuild[3] = {};
};

template <class F>
Result CCheckHfs::PatchRecord(uint32_t id, F change) {
    HfsCatalogRec rec;
    HfsCatalogKey key;
    Result r = GetCatalogRecById(id, &rec, &key);
    if (r == api::kErrNotFound) {
        // Gone meanwhile: the recheck sees what is left.
        return api::kOk;
    }
    if (r != api::kOk) {
        return r;
    }
    if ((rec.recordType != kHfsFolderRecord && rec.recordType != kHfsFileRecord) || !change(rec)) {
        return api::kOk;
    }
    return UpdateRecord(key, rec);
}

}  // namespace VOZD::hfscheck
