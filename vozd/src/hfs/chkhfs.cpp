// The HFS+ check: a volume object that opens the header, the journal and the
// three trees itself, walks everything once per round to collect what is
// wrong, and repairs it in one pass when allowed. Without the fix flag the
// object stays read-only from the start, so that nothing, not even a journal
// replay, reaches the device.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "base/byte_order.h"
#include "vozd/src/fs_helpers.h"
#include "vozd/src/hfs/hfs.h"
#include "vozd/src/hfs/hfs_fs.h"

namespace VOZD {

namespace {

constexpr const char kSource[] = "chkhfs";
constexpr uint32_t kRebuildRetries = 3;

// A catalog node key in host order. A name of 255 units takes the whole key
// buffer: its last unit is part of the name, not padding.
HfsCatalogKey HostCatKey(const uint8_t* diskKey) {
    uint8_t bytes[sizeof(HfsCatalogKey)] = {};
    std::memcpy(bytes, diskKey, std::min<size_t>(base::LoadBe16(diskKey) + 2u, sizeof(bytes)));
    HfsCatalogKey key = {};
    CatKeyToLe(&key, bytes);
    return key;
}

// A catalog record of `size` bytes in host order. The conversion reads as
// far as the record's type (and a thread's name length) says: it reads a
// zero-padded copy, never past the record in its node.
HfsCatalogRec HostCatRec(const uint8_t* data, uint16_t size) {
    uint8_t bytes[sizeof(HfsCatalogRec)] = {};
    std::memcpy(bytes, data, std::min<size_t>(size, sizeof(bytes)));
    HfsCatalogRec rec = {};
    CatRecToLe(&rec, bytes, size);
    return rec;
}

uint64_t NameHash(uint32_t parent, const uint16_t* name, uint32_t length) {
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

constexpr uint32_t kOverflowIndex = 0x100;
constexpr uint32_t kAttrIndex = 0x200;

}  // namespace

class CCheckHfs final : public CFileSystemHfs {
public:
    static CCheckHfs* New(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm,
                          api::ITime* time) {
        return new (mm) CCheckHfs(mm, sm, time);
    }
    void Destroy() override { delete this; }

    Result DoCheck(api::IMessage* sink, api::IDeviceRWBlock* device, const OptCheck* options);
    Result FindErrors(uint32_t round, int32_t* count, bool* recheck);
    Result RepairErrors(bool* recheck, int32_t* count);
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
    // Marks a fork's blocks in the computed bitmap; extents past the volume
    // and blocks claimed twice are recorded.
    void MarkExtents(uint32_t fileId, uint8_t forkType, uint32_t firstIndex,
                     const HfsExtent* extents, uint32_t count);
    static Result s_CheckExtRecord(void* context, const uint8_t* key, const uint8_t* data,
                                   uint16_t size, int32_t* status);
    static Result s_CheckAttrRecord(void* context, const uint8_t* key, const uint8_t* data,
                                    uint16_t size, int32_t* status);
    enum class AttrVerdict { kGood, kOrphan, kBadStart };
    // One attribute record against the one before it; keeps the state for
    // the next. Extents records count on the record they continue.
    AttrVerdict TakeAttrRecord(const uint8_t* key, const uint8_t* data, uint16_t size,
                               const HfsExtent** extents);
    void StartAttrWalk() {
        m_lastAttrId = m_lastAttrType = m_lastAttrBlocks = 0;
        m_lastAttrName.clear();
    }
    // Deletes the attribute records that continue nothing and those of an
    // unknown type.
    Result FixOrphanAttr();
    // Compares the counted blocks of the pending attribute fork with its
    // sizes.
    void FinishAttrFork();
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
    void CheckCatTree(int32_t* count);
    void CheckHardLinks(int32_t* count);
    // Directory links: their own flags, the private folder's and the flag
    // every folder above a link carries.
    void CheckDirHardLinks(int32_t* count);
    Result FixDirLinks();
    struct Inode;
    // Walks the chain of an inode's links from its first: every link names
    // the inode and the one before it, and the chain holds every link.
    bool CheckLinkChain(uint32_t number, const Inode& inode);
    // Chains the links of each broken inode anew, in the order their own
    // fields suggest.
    Result RepairHardLinkChains();
    Result LinkChainInOrder(const std::vector<uint32_t>& order);
    // A walk of the folders from the root, through directory links too;
    // an explicit stack, so that a hostile volume neither loops nor takes
    // the call stack.
    void CheckHierarchyLoops(int32_t* count);
    bool CheckBitmap();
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
    Result FixThreads();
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
    // Every extent of the volume that meets a crossed run, in one walk of
    // the header's forks, the catalog, the extents overflow file and the
    // attributes; of each group of extents that share blocks one owner
    // keeps them and the others are listed for a copy.
    Result FindOrigOverlapFiles(int32_t* count);
    Result FixSharedExtents();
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
    uint32_t m_wrongFree = 0;
    uint32_t m_wrongUsed = 0;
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
    };
    std::map<uint32_t, Inode> m_inodes;
    // Per file link: its inode number and its neighbours in the chain.
    struct Link {
        uint32_t number = 0;
        uint32_t prev = 0;
        uint32_t next = 0;
    };
    std::map<uint32_t, Link> m_links;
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
    bool GetDirFirstLink(uint32_t inode, uint32_t* first, bool quiet);
    Result WriteDirFirstLink(uint32_t inode, uint32_t first);
    // The chain of a directory inode's links from its first: the walk and
    // the checks of a file inode's chain, and each link names this inode.
    bool CheckDirLinkChain(uint32_t inode, const DirInode& info,
                           const std::map<uint32_t, const DirLink*>& links);
    Result RepairDirHardLinkChains();
    // Directory links that name no directory inode: they go.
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
    bool m_rebuild[3] = {};
};

Result CCheckHfs::OpenTree(CBTreeHfs** tree, uint32_t id) {
    if (*tree != nullptr) {
        (*tree)->Dtor();
        delete *tree;
        *tree = nullptr;
    }
    *tree = new (m_pMM) CBTreeHfs(this, m_pMM, id);
    if (*tree == nullptr) {
        return api::kErrNoMemory;
    }
    return (*tree)->Init();
}

void CCheckHfs::ResetErrors() {
    for (auto& t : m_tree) {
        t = BTCheckOut();
    }
    m_threads.clear();
    m_records.clear();
    m_valence.clear();
    m_inodes.clear();
    m_links.clear();
    m_badChains.clear();
    m_missingThreads.clear();
    m_badValences.clear();
    m_badLinkCounts.clear();
    m_orphans.clear();
    m_parents.clear();
    m_dirLinks.clear();
    m_lostFolders.clear();
    m_subfolders.clear();
    m_badFolderCounts.clear();
    m_badForkSizes.clear();
    m_badExtents.clear();
    m_shared.clear();
    m_crossed.clear();
    m_kept.clear();
    m_collected.clear();
    m_catAttr.clear();
    m_catSec.clear();
    m_attrOwners.clear();
    m_secOwners.clear();
    StartAttrWalk();
    m_orphanAttr = m_attrCount = m_unrepairable = false;
    m_attrFork = AttrFork();
    m_badAttrForks.clear();
    m_badFlags.clear();
    m_badModes.clear();
    m_illegalNames.clear();
    m_folderFlags.clear();
    m_dirLinkRecs.clear();
    m_dirInodes.clear();
    m_badDirChains.clear();
    m_orphanDirLinks.clear();
    m_ownerFlags.clear();
    m_linkTypes.clear();
    m_dirLinkFolderFix = false;
    m_threadRepair = false;
    m_bitmapDiffers = false;
    m_extraPass = false;
    std::memset(m_rebuild, 0, sizeof(m_rebuild));
    m_maxId = 0;
    m_files = m_folders = m_fileThreads = m_folderThreads = 0;
    m_fileBytes = 0;
    m_headerOk = m_altOk = true;
}

void CCheckHfs::MarkExtents(uint32_t fileId, uint8_t forkType, uint32_t firstIndex,
                            const HfsExtent* extents, uint32_t count) {
    const uint32_t total = m_expected.totalBlocks;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t start = extents[i].startBlock;
        const uint32_t length = extents[i].blockCount;
        if (length == 0) {
            continue;
        }
        if (start >= total || length > total - start) {
            if (!m_extraPass) {
                Say("Invalid extent (file %u, fork %u, [0x%x 0x%x)) is out of the volume.",
                    fileId, forkType, start, start + length);
                m_badExtents.push_back({fileId, forkType, firstIndex + i, m_markFileBlock});
            }
            return;
        }
        bool shared = false;
        const uint32_t from = std::max(start, m_wndFirst);
        const uint32_t to = std::min(start + length, m_wndEnd);
        // The blocks found taken, as runs.
        bool inRun = false;
        uint32_t run = 0;
        for (uint32_t b = from; b < to; ++b) {
            uint8_t& byte = m_blocks[(b - m_wndFirst) / 8];
            const uint8_t bit = uint8_t(0x80u >> ((b - m_wndFirst) % 8));
            if ((byte & bit) != 0) {
                if (!inRun) {
                    run = b;
                    inRun = true;
                }
                shared = true;
            } else {
                byte |= bit;
                ++m_usedBlocks;
                if (inRun) {
                    AddCrossed(run, b);
                    inRun = false;
                }
            }
        }
        if (inRun) {
            AddCrossed(run, to);
        }
        // An extent across two windows is reported in the first; who keeps
        // the blocks is found once every claim is known.
        if (shared && (from == start || !m_extraPass)) {
            Say("Overlapped extent (file %u, fork %u, [0x%x 0x%x)).", fileId, forkType, start,
                start + length);
        }
    }
}

Result CCheckHfs::s_CheckExtRecord(void* context, const uint8_t* key, const uint8_t* data,
                                   uint16_t size, int32_t*) {
    auto* self = static_cast<CCheckHfs*>(context);
    if (size < 64) {
        return api::kOk;
    }
    HfsExtentKey k;
    SwapExtKey(&k, key);
    HfsExtent extents[8];
    SwapExtents(extents, data);
    // The bad-block file's extents are no file data, but their blocks stay
    // allocated: freed, they would be handed out again. A file that claims
    // them shares blocks with it and gets a copy of what can be read.
    self->m_markFileBlock = k.startBlock;
    self->MarkExtents(k.fileID, k.forkType, kOverflowIndex, extents, 8);
    self->m_markFileBlock = 0;
    return api::kOk;
}

// Attribute values too large to lie inline have blocks of their own: a
// fork record and, past eight extents, extents records that follow it with
// the same owner and name.
CCheckHfs::AttrVerdict CCheckHfs::TakeAttrRecord(const uint8_t* key, const uint8_t* data,
                                                 uint16_t size, const HfsExtent** extents) {
    HfsExtent* held = m_attrExtents;
    *extents = nullptr;
    const uint32_t type = size >= 4 ? base::LoadBe32(data) : 0;
    const uint32_t fileId = base::LoadBe32(key + 4);
    const uint32_t start = base::LoadBe32(key + 8);
    const uint32_t nameLength = std::min<uint32_t>(base::LoadBe16(key + 12), 127);
    std::vector<uint16_t> name(nameLength);
    for (uint32_t i = 0; i < nameLength; ++i) {
        name[i] = base::LoadBe16(key + 14 + 2 * i);
    }
    const bool same = fileId == m_lastAttrId && name == m_lastAttrName;
    const bool continues = same && (m_lastAttrType == 0x20 || m_lastAttrType == 0x30);
    AttrVerdict verdict = AttrVerdict::kGood;
    if (type == 0x10 || (type == 0x20 && size >= 88)) {
        if (start != 0) {
            verdict = AttrVerdict::kBadStart;
        } else if (type == 0x20) {
            SwapExtents(held, data + 24);
            *extents = held;
        }
        m_lastAttrBlocks = 0;
    } else if (type == 0x30 && size >= 72 && continues) {
        if (start != m_lastAttrBlocks) {
            verdict = AttrVerdict::kBadStart;
        } else {
            SwapExtents(held, data + 8);
            *extents = held;
        }
    } else {
        verdict = AttrVerdict::kOrphan;
    }
    if (*extents != nullptr) {
        for (uint32_t i = 0; i < 8; ++i) {
            m_lastAttrBlocks += (*extents)[i].blockCount;
        }
    }
    if (verdict == AttrVerdict::kOrphan) {
        // What follows an orphan continues nothing either.
        m_lastAttrType = 0;
    } else {
        m_lastAttrType = type;
    }
    m_lastAttrId = fileId;
    m_lastAttrName = std::move(name);
    return verdict;
}

Result CCheckHfs::s_CheckAttrRecord(void* context, const uint8_t* key, const uint8_t* data,
                                    uint16_t size, int32_t*) {
    auto* self = static_cast<CCheckHfs*>(context);
    const HfsExtent* extents = nullptr;
    const uint32_t fileId = base::LoadBe32(key + 4);
    AttrFork& fork = self->m_attrFork;
    if (!self->m_extraPass && fork.pending) {
        bool same = fork.fileId == fileId && fork.name.size() == base::LoadBe16(key + 12);
        for (size_t i = 0; same && i < fork.name.size(); ++i) {
            same = fork.name[i] == base::LoadBe16(key + 14 + 2 * i);
        }
        if (!same) {
            self->FinishAttrFork();
        }
    }
    const AttrVerdict verdict = self->TakeAttrRecord(key, data, size, &extents);
    if (!self->m_extraPass && verdict == AttrVerdict::kGood && size >= 88 &&
        base::LoadBe32(data) == 0x20) {
        HfsFork f;
        SwapFork(&f, data + 8);
        fork.pending = true;
        fork.fileId = fileId;
        fork.name = self->m_lastAttrName;
        fork.logicalSize = f.logicalSize;
        fork.totalBlocks = f.totalBlocks;
    }
    if (self->m_extraPass) {
        if (extents != nullptr) {
            self->MarkExtents(fileId, 1, kAttrIndex, extents, 8);
        }
        return api::kOk;
    }
    // Only the owners the catalog could name are counted.
    if (fileId >= kHfsFirstUserID || fileId == kHfsRootFolderID) {
        self->m_attrOwners.insert(fileId);
        const uint32_t nameLength = base::LoadBe16(key + 12);
        static const char kSecurity[] = "com.apple.system.Security";
        bool security = nameLength == sizeof(kSecurity) - 1;
        for (uint32_t i = 0; security && i < nameLength; ++i) {
            security = base::LoadBe16(key + 14 + 2 * i) == uint8_t(kSecurity[i]);
        }
        if (security) {
            self->m_secOwners.insert(fileId);
        }
    }
    switch (verdict) {
        case AttrVerdict::kBadStart: {
            // The value's blocks can no longer be told apart: nothing
            // here can put that right.
            const uint32_t type = size >= 4 ? base::LoadBe32(data) : 0;
            self->Say(type == 0x30 ? "Invalid allocation block start 0x%x."
                                   : "Invalid first allocation block start 0x%x.",
                      base::LoadBe32(key + 8));
            self->m_unrepairable = true;
            return api::kOk;
        }
        case AttrVerdict::kOrphan:
            self->Say("Invalid attribute record (overflow extent without original extent).");
            self->m_orphanAttr = true;
            return api::kOk;
        case AttrVerdict::kGood:
            break;
    }
    if (extents != nullptr) {
        // Index 0x200 on: not a catalog fork, never cut or copied here.
        self->MarkExtents(fileId, 1, kAttrIndex, extents, 8);
    }
    return api::kOk;
}

Result CCheckHfs::s_CheckCatRecord(void* context, const uint8_t* key, const uint8_t* data,
                                   uint16_t size, int32_t*) {
    return static_cast<CCheckHfs*>(context)->CheckCatRecord(key, data, size);
}

namespace {

// A name for messages: ASCII as it stands, anything else as '?'.
std::string NameText(const HfsUniStr255& name) {
    std::string out;
    for (uint32_t i = 0; i < std::min<uint32_t>(name.length, 255); ++i) {
        const uint16_t c = name.unicode[i];
        out += c >= 0x20 && c < 0x7F ? char(c) : '?';
    }
    return out;
}

bool IsDotName(const HfsUniStr255& name) {
    return (name.length == 1 || name.length == 2) && name.unicode[0] == '.' &&
           (name.length == 1 || name.unicode[1] == '.');
}

}  // namespace

void CCheckHfs::CheckNameModeFlags(const HfsCatalogKey& key, const HfsCatalogRec& rec) {
    const bool folder = rec.recordType == kHfsFolderRecord;
    const uint32_t id = folder ? rec.folder.folderID : rec.file.fileID;
    const uint16_t flags = folder ? rec.folder.flags : rec.file.flags;
    const HfsBSDInfo& bsd = folder ? rec.folder.bsdInfo : rec.file.bsdInfo;
    if (IsDotName(key.nodeName)) {
        Say("Illegal name %s.", key.nodeName.length == 1 ? "." : "..");
        m_illegalNames.insert(id);
    }
    if (bsd.fileMode != 0) {
        const uint32_t kind = bsd.fileMode & 0xF000u;
        const bool good = folder ? kind == 0x4000
                                 : (kind == 0x1000 || kind == 0x2000 || kind == 0x6000 ||
                                    kind == 0x8000 || kind == 0xA000 || kind == 0xC000);
        if (!good) {
            Say("Invalid bsd permissions %o of \"%s\".", kind, NameText(key.nodeName).c_str());
            m_badModes.insert(id);
        }
    }
    if (folder && m_dirLinkFolderId != 0 && key.parentID == m_dirLinkFolderId) {
        // A directory inode is named after its own identifier.
        const std::string want = "dir_" + std::to_string(id);
        DirInode& inode = m_dirInodes[id];
        inode.stated = bsd.special;
        inode.flags = flags;
        inode.named = NameText(key.nodeName) == want;
        if (!inode.named) {
            Say("Inode %u has bad name \"%s\". Must be \"%s\".", id,
                NameText(key.nodeName).c_str(), want.c_str());
        }
    }
    if (folder) {
        m_folderFlags[id] = flags;
        if (id == m_dirLinkFolderId && m_dirLinkFolderId != 0) {
            if ((bsd.ownerFlags & 2) == 0) {
                Say("Incorrect permissions %x for directory link folder.", bsd.ownerFlags);
                m_dirLinkFolderFix = true;
            }
            if ((bsd.fileMode & 0x200) == 0) {
                Say("Incorrect owner %x for directory link folder.", bsd.fileMode);
                m_dirLinkFolderFix = true;
            }
        }
    } else if ((flags & kHfsHasLinkChain) != 0 && rec.file.fileType == kHfsDirLinkType &&
               rec.file.fileCreator == kHfsDirLinkCreator &&
               (m_fileLinkFolderId == 0 || key.parentID != m_fileLinkFolderId)) {
        m_dirLinkRecs.push_back({id, key.parentID, bsd.ownerFlags, rec.file.finderFlags,
                                 uint32_t(bsd.special), bsd.ownerID, bsd.groupID});
    }
    // A folder is never locked and its thread is not flagged.
    if (folder && (flags & 3) != 0) {
        Say("Catalog flags 0x%x should not have bits kHFSFileLockedMask | kHFSThreadExistsMask.",
            flags);
        m_badFlags[id] = uint16_t(flags & ~3u);
    }
    const uint32_t encoding =
        (folder ? rec.folder.textEncoding : rec.file.textEncoding) % 128;
    m_expected.encodingsBitmap |= uint64_t(1) << (encoding < 48 ? encoding : 0);
    if (id >= kHfsFirstUserID || id == kHfsRootFolderID) {
        if ((flags & kHfsHasAttributes) != 0) {
            m_catAttr.insert(id);
        }
        if ((flags & kHfsHasSecurity) != 0) {
            m_catSec.insert(id);
        }
    }
}

Result CCheckHfs::CheckCatRecord(const uint8_t* diskKey, const uint8_t* data, uint16_t size) {
    if (size < 2) {
        return api::kOk;
    }
    const HfsCatalogKey key = HostCatKey(diskKey);
    const uint32_t parent = key.parentID;
    const uint32_t nameLength = std::min<uint32_t>(key.nodeName.length, 255);
    const uint16_t type = base::LoadBe16(data);
    const uint32_t want = type == kHfsFolderRecord ? 88u : type == kHfsFileRecord ? 248u : size;
    if (size < want || size > sizeof(HfsCatalogRec)) {
        Say("Invalid catalog record size %u (type %u).", size, type);
        return api::kOk;
    }
    const HfsCatalogRec rec = HostCatRec(data, size);
    if (m_extraPass && type != kHfsFileRecord) {
        return api::kOk;
    }
    if (!m_extraPass && (type == kHfsFolderRecord || type == kHfsFileRecord)) {
        CheckNameModeFlags(key, rec);
    }
    switch (type) {
        case kHfsFolderRecord: {
            const uint32_t id = rec.folder.folderID;
            if (id != kHfsRootFolderID) {
                ++m_folders;
                m_parents[id] = parent;
            }
            m_maxId = std::max(m_maxId, id);
            m_records[id] = {NameHash(key.parentID, key.nodeName.unicode, nameLength), true};
            m_valence[id].first = rec.folder.valence;
            ++m_valence[parent].second;
            if (m_vh.signature == kHfsXSignature) {
                auto& own = m_subfolders.emplace(id, std::make_pair(int64_t(-1), 0u)).first->second;
                if ((rec.folder.flags & kHfsHasFolderCount) != 0) {
                    own.first = rec.folder.folderCount;
                }
                m_subfolders.emplace(parent, std::make_pair(int64_t(-1), 0u)).first->second.second++;
            }
            break;
        }
        case kHfsFileRecord: {
            const uint32_t id = rec.file.fileID;
            if (m_extraPass) {
                MarkExtents(id, 0, 0, rec.file.dataFork.extents, 8);
                MarkExtents(id, 0xFF, 0, rec.file.resourceFork.extents, 8);
                break;
            }
            ++m_files;
            m_maxId = std::max(m_maxId, id);
            m_records[id] = {NameHash(key.parentID, key.nodeName.unicode, nameLength), false};
            ++m_valence[parent].second;
            if (id >= kHfsFirstUserID) {
                m_fileBytes += rec.file.dataFork.logicalSize + rec.file.resourceFork.logicalSize;
            }
            MarkExtents(id, 0, 0, rec.file.dataFork.extents, 8);
            MarkExtents(id, 0xFF, 0, rec.file.resourceFork.extents, 8);
            for (const HfsFork* fork : {&rec.file.dataFork, &rec.file.resourceFork}) {
                uint64_t blocks = 0;
                for (const HfsExtent& x : fork->extents) {
                    blocks += x.blockCount;
                }
                // With a free eighth extent nothing lies in the overflow file.
                const bool whole = fork->extents[7].blockCount == 0;
                if ((whole && blocks != fork->totalBlocks) ||
                    fork->logicalSize > (uint64_t(fork->totalBlocks) << m_blockShift)) {
                    Say("Invalid fork size of file %u: %llu bytes in %u blocks, %llu blocks in "
                        "its extents.",
                        id, static_cast<unsigned long long>(fork->logicalSize), fork->totalBlocks,
                        static_cast<unsigned long long>(blocks));
                    m_badForkSizes.insert(id);
                }
            }
            if (rec.file.fileType == kHfsHardLinkType && rec.file.fileCreator == kHfsPlusCreator) {
                ++m_inodes[uint32_t(rec.file.bsdInfo.special)].links;
                m_links[id] = {uint32_t(rec.file.bsdInfo.special), rec.file.bsdInfo.ownerID,
                               rec.file.bsdInfo.groupID};
            }
            if ((rec.file.flags & kHfsHasLinkChain) != 0 && rec.file.fileType == kHfsDirLinkType &&
                rec.file.fileCreator == kHfsDirLinkCreator &&
                (m_fileLinkFolderId == 0 || parent != m_fileLinkFolderId)) {
                m_dirLinks.emplace(parent, uint32_t(rec.file.bsdInfo.special));
            }
            if (key.parentID == m_fileLinkFolderId && m_fileLinkFolderId != 0 &&
                nameLength > 5 && key.nodeName.unicode[0] == 'i' &&
                key.nodeName.unicode[1] == 'N' && key.nodeName.unicode[2] == 'o' &&
                key.nodeName.unicode[3] == 'd' && key.nodeName.unicode[4] == 'e') {
                uint32_t number = 0;
                bool digits = true;
                for (uint32_t i = 5; i < nameLength; ++i) {
                    const uint16_t c = key.nodeName.unicode[i];
                    digits = digits && c >= '0' && c <= '9';
                    number = number * 10 + (c - '0');
                }
                if (digits) {
                    Inode& inode = m_inodes[number];
                    inode.stated = rec.file.bsdInfo.special;
                    inode.id = id;
                    inode.seen = true;
                    inode.first = rec.file.reserved1;
                    inode.chained = (rec.file.flags & kHfsHasLinkChain) != 0 ||
                                    rec.file.reserved1 != 0;
                }
            }
            break;
        }
        case kHfsFolderThread:
        case kHfsFileThread: {
            (type == kHfsFolderThread ? m_folderThreads : m_fileThreads) += 1;
            const uint32_t length = std::min<uint32_t>(rec.thread.nodeName.length, 255);
            m_threads[parent] = {
                NameHash(rec.thread.parentID, rec.thread.nodeName.unicode, length), type};
            break;
        }
        default:
            Say("Invalid catalog record type %u.", type);
            break;
    }
    return api::kOk;
}

void CCheckHfs::CheckCatTree(int32_t* count) {
    // Every file and folder has a thread naming its parent and name.
    for (const auto& [id, info] : m_records) {
        if (id == kHfsRootFolderID) {
            continue;
        }
        auto it = m_threads.find(id);
        const uint16_t type = info.folder ? kHfsFolderThread : kHfsFileThread;
        if (it == m_threads.end()) {
            Say("Missing thread record (id = %u).", id);
            m_missingThreads.insert(id);
            *count = 1;
        } else if (it->second.hash != info.hash || it->second.type != type) {
            Say("Invalid thread record (id = %u).", id);
            m_missingThreads.insert(id);
            *count = 1;
        }
    }
    for (const auto& [id, thread] : m_threads) {
        if (m_records.find(id) == m_records.end()) {
            Say("Thread record without its record (id = %u).", id);
            m_threadRepair = true;
            *count = 1;
        }
    }
    for (const auto& [id, c] : m_subfolders) {
        if (c.first >= 0 && uint32_t(c.first) != c.second) {
            Say("Invalid folder count of folder %u: %u instead of %u.", id, uint32_t(c.first),
                c.second);
            m_badFolderCounts.insert(id);
            *count = 1;
        }
    }
    if (!m_badForkSizes.empty()) {
        *count = 1;
    }
    for (const auto& [id, v] : m_valence) {
        if (m_records.find(id) == m_records.end() || !m_records[id].folder) {
            continue;
        }
        if (v.first != v.second) {
            Say("Invalid valence of folder %u: %u instead of %u.", id, v.first, v.second);
            m_badValences.insert(id);
            *count = 1;
        }
    }
}

void CCheckHfs::CheckHardLinks(int32_t* count) {
    for (const auto& [number, inode] : m_inodes) {
        if (!inode.seen) {
            Say("Hard link to a missing inode %u.", number);
            continue;
        }
        if (inode.links == 0) {
            Say("Orphaned inode %u: no link names it.", number);
            m_orphans.insert(number);
            *count = 1;
            continue;
        }
        if (inode.links != inode.stated) {
            Say("Incorrect number of links of inode %u: %u instead of %u.", number, inode.stated,
                inode.links);
            m_badLinkCounts.insert(number);
            *count = 1;
        }
        if (inode.chained && !CheckLinkChain(number, inode)) {
            if (m_badChains.empty()) {
                Say("Incorrect number of file hard link count.");
            }
            m_badChains.insert(number);
            *count = 1;
        }
    }
}

bool CCheckHfs::CheckLinkChain(uint32_t number, const Inode& inode) {
    std::set<uint32_t> visited;
    uint32_t expectedPrev = 0;
    for (uint32_t at = inode.first; at != 0;) {
        auto it = m_links.find(at);
        if (it == m_links.end() || it->second.number != number) {
            Say("Error getting link=%u for inode=%u.", at, inode.id);
            return false;
        }
        if (it->second.prev != expectedPrev) {
            Say("Incorrect prevLinkID for link=%u for inode=%u (expected=%u, found=%u).", at,
                inode.id, expectedPrev, it->second.prev);
            return false;
        }
        if (!visited.insert(at).second) {
            Say("Duplicate link=%u found in list for inode=%u.", at, inode.id);
            return false;
        }
        expectedPrev = at;
        at = it->second.next;
    }
    if (visited.size() != inode.links) {
        Say("Incorrect linkCount for inode=%u (expected=%u, found=%u).", inode.id,
            uint32_t(visited.size()), inode.stated);
        return false;
    }
    return true;
}

void CCheckHfs::CheckDirHardLinks(int32_t* count) {
    if (m_dirLinkFolderId == 0) {
        if (!m_dirLinkRecs.empty()) {
            Say("Private directory for dirlinks not found.");
            *count = -1;
        }
        return;
    }
    if (m_pSink != nullptr) {
        m_pSink->NewProgress(0, uint32_t(m_dirLinkRecs.size()),
                             "Checking multi-linked directories");
    }
    bool found = m_dirLinkFolderFix;
    for (const DirLink& link : m_dirLinkRecs) {
        if ((link.ownerFlags & 2) == 0) {
            Say("Incorrect owner flags %x of directory link %u.", link.ownerFlags, link.id);
            m_ownerFlags[link.id] = uint8_t(link.ownerFlags | 2);
            found = true;
        }
        if ((link.finderFlags & 0x8000) == 0) {
            Say("Directory link %u is not marked as an alias.", link.id);
            m_linkTypes.insert(link.id);
            found = true;
        }
        // Every folder above the link, the root included, says it has one
        // below; a climb never takes more steps than there are folders.
        uint32_t at = link.parent;
        for (size_t steps = 0; at != 0 && at != m_dirLinkFolderId && steps <= m_parents.size();
             ++steps) {
            auto f = m_folderFlags.find(at);
            if (f == m_folderFlags.end()) {
                m_threadRepair = true;
                break;
            }
            if ((f->second & 0x40) == 0) {
                auto e = m_badFlags.emplace(at, f->second).first;
                if ((e->second & 0x40) == 0) {
                    Say("Folder %u above a directory link lacks flag 0x40.", at);
                    e->second = uint16_t(e->second | 0x40);
                    found = true;
                }
            }
            if (at == kHfsRootFolderID) {
                break;
            }
            auto p = m_parents.find(at);
            at = p == m_parents.end() ? 0 : p->second;
        }
        if (m_pSink != nullptr) {
            m_pSink->StepIt(1);
        }
    }
    // The chains of the directory inodes.
    std::map<uint32_t, const DirLink*> links;
    for (const DirLink& link : m_dirLinkRecs) {
        links[link.id] = &link;
    }
    for (const DirLink& link : m_dirLinkRecs) {
        if (m_dirInodes.count(link.inode) == 0) {
            Say("Directory link %u names no directory inode (%u).", link.id, link.inode);
            m_orphanDirLinks.insert(link.id);
            found = true;
        }
    }
    bool said = false;
    for (const auto& [id, inode] : m_dirInodes) {
        if (!inode.named) {
            *count = -1;
            return;
        }
        if ((inode.flags & kHfsHasLinkChain) == 0) {
            auto e = m_badFlags.emplace(id, inode.flags).first;
            e->second = uint16_t(e->second | kHfsHasLinkChain);
            found = true;
        }
        bool good = true;
        if (inode.stated == 0) {
            Say("LinkCount=0 for dirinode=%u.", id);
            good = false;
        } else {
            good = CheckDirLinkChain(id, inode, links);
        }
        if (!good) {
            if (!said) {
                Say("Incorrect number of directory hard link count.");
                said = true;
            }
            m_badDirChains.insert(id);
            found = true;
        }
    }
    if (found) {
        *count = 1;
    }
}

namespace {

constexpr const char kFirstLinkName[] = "com.apple.system.hfs.firstlink";

void FirstLinkKey(uint32_t inode, HfsAttrKey* key) {
    *key = {};
    key->fileID = inode;
    for (uint32_t i = 0; kFirstLinkName[i] != 0; ++i) {
        key->name[i] = uint16_t(kFirstLinkName[i]);
        key->nameLength = uint16_t(i + 1);
    }
    key->keyLength = uint16_t(12 + 2 * key->nameLength);
}

}  // namespace

bool CCheckHfs::GetDirFirstLink(uint32_t inode, uint32_t* first, bool quiet) {
    *first = 0;
    if (m_pAttributes == nullptr) {
        return true;
    }
    HfsAttrKey key;
    FirstLinkKey(inode, &key);
    alignas(8) uint8_t rec[sizeof(HfsAttrInline)] = {};
    uint32_t got = sizeof(rec);
    HfsFindData path;
    bool hit = false;
    const Result r =
        m_pAttributes->FindEntry(&key, inode, &path, &hit, rec, &got, nullptr, nullptr);
    m_pAttributes->ClearPath(&path);
    if (r != api::kOk || !hit) {
        // No attribute: a chain of no links, which its count tells apart.
        return true;
    }
    uint32_t type = 0;
    uint32_t size = 0;
    std::memcpy(&type, rec, 4);
    std::memcpy(&size, rec + 12, 4);
    const auto say = [&](const char* format, auto... args) {
        if (!quiet) {
            Say(format, args...);
        }
    };
    if (type != 0x10) {
        say("first link EA is not inline for dirinode=%u (found=0x%x).", inode, type);
        return false;
    }
    if (size == 0 || got < 16 || size > got - 16) {
        say("inline data for dirnode(%u) linkid is too big (%u)).", inode, size);
        return false;
    }
    uint64_t value = 0;
    for (uint32_t i = 0; i + 1 < size; ++i) {
        const uint8_t c = rec[16 + i];
        if (c < '0' || c > '9') {
            say("first link EA attrData contains non-digit 0x%x for dirinode=%u.", c, inode);
            return false;
        }
        value = std::min<uint64_t>(value * 10 + (c - '0'), 0x100000000ull);
    }
    if (rec[16 + size - 1] != 0) {
        say("first link EA attrData is not NULL terminated for dirinode=%u.", inode);
        return false;
    }
    if (value < kHfsFirstUserID || value > 0xFFFFFFFFu) {
        say("first link ID=%u is < 16 for dirinode=%u.", uint32_t(value), inode);
        return false;
    }
    *first = uint32_t(value);
    return true;
}

Result CCheckHfs::WriteDirFirstLink(uint32_t inode, uint32_t first) {
    if (m_pAttributes == nullptr) {
        Say("No attributes tree for the first link of dir inode %u.", inode);
        return api::kOk;
    }
    HfsAttrKey key;
    FirstLinkKey(inode, &key);
    HfsAttrInline value = {};
    value.recordType = 0x10;
    const int n = std::snprintf(reinterpret_cast<char*>(value.data), 16, "%u", first);
    value.attrSize = uint32_t(n + 1);
    BTReserve reserve;
    Result r = m_pAttributes->ReserveSpace(0x20002, &reserve);
    if (r != api::kOk) {
        return r;
    }
    r = m_pAttributes->DeleteRecord(&key, inode, false);
    if (r == api::kOk || r == api::kErrNotFound) {
        r = m_pAttributes->InsertRecord(&key, inode, &value, 16 + value.attrSize);
    }
    m_pAttributes->EndReserve(&reserve);
    return r;
}

bool CCheckHfs::CheckDirLinkChain(uint32_t inode, const DirInode& info,
                                  const std::map<uint32_t, const DirLink*>& links) {
    uint32_t first = 0;
    if (!GetDirFirstLink(inode, &first, false)) {
        Say("Error getting first link ID for inode=%u.", inode);
        return false;
    }
    std::set<uint32_t> visited;
    uint32_t expectedPrev = 0;
    bool good = true;
    for (uint32_t at = first; at != 0;) {
        auto it = links.find(at);
        if (it == links.end()) {
            Say("Error getting link=%u for inode=%u.", at, inode);
            good = false;
            break;
        }
        const DirLink& link = *it->second;
        if (link.inode != inode) {
            Say("Incorrect dirinode ID for dirlink=%u (expected=%u, found=%u).", at, inode,
                link.inode);
            good = false;
            break;
        }
        if (link.prev != expectedPrev) {
            Say("Incorrect prevLinkID for link=%u for inode=%u (expected=%u, found=%u).", at,
                inode, expectedPrev, link.prev);
            good = false;
            break;
        }
        if (!visited.insert(at).second) {
            Say("Duplicate link=%u found in list for inode=%u.", at, inode);
            good = false;
            break;
        }
        expectedPrev = at;
        at = link.next;
    }
    if (visited.size() != info.stated) {
        Say("Incorrect linkCount for inode=%u (expected=%u, found=%u).", inode,
            uint32_t(visited.size()), info.stated);
        good = false;
    }
    // Every link that names the inode is in its chain.
    const auto naming = uint32_t(std::count_if(links.begin(), links.end(), [&](const auto& l) {
        return l.second->inode == inode;
    }));
    if (good && naming != visited.size()) {
        Say("Dir inode %u is named by %u links, its chain holds %u.", inode, naming,
            uint32_t(visited.size()));
        good = false;
    }
    return good;
}

Result CCheckHfs::FixOrphanDirLinks() {
    Say("Fixing %u orphan errors.", uint32_t(m_orphanDirLinks.size()));
    for (uint32_t id : m_orphanDirLinks) {
        HfsCatalogRec rec;
        HfsCatalogKey key;
        Result r = GetCatalogRecById(id, &rec, &key);
        if (r == api::kErrNotFound) {
            continue;
        }
        if (r != api::kOk) {
            return r;
        }
        if (rec.recordType != kHfsFileRecord || rec.file.fileType != kHfsDirLinkType) {
            continue;
        }
        Say("Deleting orphan record %u.", id);
        HfsCatalogKey threadKey = {};
        threadKey.keyLength = 6;
        threadKey.parentID = id;
        BTReserve reserve;
        r = m_pCatalog->ReserveSpace(0x10001, &reserve);
        if (r == api::kOk) {
            r = m_pCatalog->DeleteRecord(&key, key.parentID, false);
            if (r == api::kOk) {
                const Result d = m_pCatalog->DeleteRecord(&threadKey, id, false);
                r = d == api::kErrNotFound ? api::kOk : d;
            }
            m_pCatalog->EndReserve(&reserve);
        }
        if (r != api::kOk) {
            return r;
        }
    }
    m_orphanDirLinks.clear();
    return api::kOk;
}

// As for file inodes: the links in the order their own fields suggest,
// then the inode's count and its first-link attribute after them.
Result CCheckHfs::RepairDirHardLinkChains() {
    Say("Repairing directories hard links.");
    for (uint32_t inode : m_badDirChains) {
        std::vector<std::pair<uint32_t, uint32_t>> byPrev;
        std::map<uint32_t, const DirLink*> mine;
        for (const DirLink& link : m_dirLinkRecs) {
            if (link.inode == inode) {
                byPrev.emplace_back(link.prev, link.id);
                mine[link.id] = &link;
            }
        }
        if (mine.empty()) {
            // What the folder holds is kept where it can be found.
            Say("Found orphaned inode %x \"%s\".", inode,
                ("dir_" + std::to_string(inode)).c_str());
            m_lostFolders.insert(inode);
            continue;
        }
        std::sort(byPrev.begin(), byPrev.end());
        std::vector<uint32_t> order;
        std::set<uint32_t> placed;
        for (const auto& [prev, id] : byPrev) {
            for (uint32_t at = id; at != 0 && placed.count(at) == 0;) {
                auto it = mine.find(at);
                if (it == mine.end()) {
                    break;
                }
                placed.insert(at);
                order.push_back(at);
                at = it->second->next;
            }
        }
        if (Result r = LinkChainInOrder(order); r != api::kOk) {
            return r;
        }
        const uint32_t links = uint32_t(order.size());
        const bool attributes = m_pAttributes != nullptr;
        Result r = PatchRecord(inode, [&](HfsCatalogRec& rec) {
            if (rec.recordType != kHfsFolderRecord) {
                return false;
            }
            uint16_t flags = uint16_t(rec.folder.flags | kHfsHasLinkChain);
            if (attributes) {
                flags = uint16_t(flags | kHfsHasAttributes);
            }
            if (rec.folder.bsdInfo.special == links && rec.folder.flags == flags) {
                return false;
            }
            if (rec.folder.bsdInfo.special != links) {
                Say("Set link count %u for inode %u instead of %u.", links, inode,
                    rec.folder.bsdInfo.special);
            }
            rec.folder.bsdInfo.special = links;
            rec.folder.flags = flags;
            return true;
        });
        if (r != api::kOk) {
            return r;
        }
        uint32_t old = 0;
        const bool readable = GetDirFirstLink(inode, &old, true) && old != 0;
        if (readable && old == order[0]) {
            continue;
        }
        if (readable) {
            Say("Set first link %u for dir inode %u instead of %u.", order[0], inode, old);
        } else {
            Say("Set first link %u for dir inode %u.", order[0], inode);
        }
        r = WriteDirFirstLink(inode, order[0]);
        if (r != api::kOk) {
            return r;
        }
    }
    m_badDirChains.clear();
    return api::kOk;
}

void CCheckHfs::CheckHierarchyLoops(int32_t* count) {
    constexpr size_t kMaxNesting = 2047;
    if (m_pSink != nullptr) {
        m_pSink->NewProgress(0, m_folders, "Checking catalog hierarchy loops");
    }
    std::multimap<uint32_t, uint32_t> children;
    for (const auto& [id, parent] : m_parents) {
        children.emplace(parent, id);
    }
    for (const auto& [folder, inode] : m_dirLinks) {
        children.emplace(folder, inode);
    }
    using Next = std::multimap<uint32_t, uint32_t>::const_iterator;
    struct Level {
        uint32_t folder;
        Next next;
    };
    std::vector<Level> stack{{kHfsRootFolderID, children.lower_bound(kHfsRootFolderID)}};
    std::set<uint32_t> onStack{kHfsRootFolderID};
    std::set<uint32_t> visited{kHfsRootFolderID};
    while (!stack.empty()) {
        Level& top = stack.back();
        if (top.next == children.end() || top.next->first != top.folder) {
            onStack.erase(top.folder);
            stack.pop_back();
            continue;
        }
        const uint32_t child = top.next->second;
        ++top.next;
        if (onStack.count(child) != 0) {
            // Only a directory link can lead back up the path.
            Say("Directory loop detected.");
            *count = -1;
            return;
        }
        // A directory inode reached through another link is walked once;
        // a link naming no folder leads nowhere here.
        if (!visited.insert(child).second || m_parents.count(child) == 0) {
            continue;
        }
        if (stack.size() >= kMaxNesting) {
            Say("Directory nesting is too big.");
            *count = -1;
            return;
        }
        onStack.insert(child);
        stack.push_back({child, children.lower_bound(child)});
    }
    // What the root did not reach hangs from a missing folder or from a
    // loop of parents; the top of each such chain is moved out of it.
    for (const auto& [id, parent] : m_parents) {
        if (visited.count(id) != 0) {
            continue;
        }
        std::set<uint32_t> chain;
        uint32_t at = id;
        for (;;) {
            chain.insert(at);
            const uint32_t up = m_parents[at];
            if (visited.count(up) != 0) {
                // Below a folder already moved: reached once that is.
                break;
            }
            if (chain.count(up) != 0) {
                Say("Loop in directory hierarchy.");
                Say("Folder %u is in a loop of parents.", up);
                m_lostFolders.insert(up);
                *count = 1;
                break;
            }
            if (m_parents.count(up) == 0) {
                Say("Folder %u is not reachable from the root (parent %u).", at, up);
                m_lostFolders.insert(at);
                *count = 1;
                break;
            }
            at = up;
        }
        visited.insert(chain.begin(), chain.end());
    }
}

bool CCheckHfs::CheckBitmap() {
    uint32_t wrongUsed = 0;
    uint32_t wrongFree = 0;
    // Byte by byte against the bits as stored: windows start on a byte.
    const uint64_t firstByte = m_wndFirst / 8;
    const uint64_t bytes = m_blocks.size();
    std::vector<uint8_t> disk(std::min<uint64_t>(bytes, 65536));
    for (uint64_t done = 0; done < bytes;) {
        const uint64_t n = std::min<uint64_t>(disk.size(), bytes - done);
        if (m_pBitmap->GetBitmap(disk.data(), firstByte + done, n) != 0) {
            // Unreadable bits: compare them one by one.
            for (uint64_t i = 0; i < n; ++i) {
                uint8_t byte = 0;
                for (uint32_t k = 0; k < 8; ++k) {
                    const uint64_t b = (firstByte + done + i) * 8 + k;
                    if (b < m_wndEnd && !m_pBitmap->IsFree(b, 1)) {
                        byte |= uint8_t(0x80u >> k);
                    }
                }
                disk[i] = byte;
            }
        }
        for (uint64_t i = 0; i < n; ++i) {
            uint8_t want = m_blocks[done + i];
            uint8_t have = disk[i];
            const uint64_t firstBit = (firstByte + done + i) * 8;
            if (firstBit + 8 > m_wndEnd) {
                // Bits past the volume's last block are not compared.
                const uint32_t valid = uint32_t(m_wndEnd - firstBit);
                const uint8_t mask = uint8_t(0xFF00u >> valid);
                want &= mask;
                have &= mask;
            }
            if (want != have) {
                wrongFree += uint32_t(__builtin_popcount(unsigned(want & ~have)));
                wrongUsed += uint32_t(__builtin_popcount(unsigned(have & ~want)));
            }
        }
        done += n;
    }
    m_wrongFree += wrongFree;
    m_wrongUsed += wrongUsed;
    m_bitmapDiffers = m_bitmapDiffers || wrongFree != 0 || wrongUsed != 0;
    return wrongFree == 0 && wrongUsed == 0;
}

bool CCheckHfs::CheckVolumeHeader() {
    m_headerOk = true;
    HfsVolumeHeader& e = m_expected;
    const HfsVolumeHeader& a = m_vh;
    uint8_t raw[512];
    HfsVolumeHeader alt = {};
    bool altValid = m_pDevice->ReadBytes(m_deviceSize - 1024, raw, 512, 0) == api::kOk;
    if (altValid) {
        ConvertVolumeHeader(&alt, raw, false);
        altValid = alt.signature == e.signature && alt.blockSize != 0 && alt.blockSize % 512 == 0;
    }
    if (!altValid) {
        char text[24];
        Say("Invalid alternate volume header at 0x%s.", U64toAh((m_deviceSize - 1024) / 512, text));
    }
    if (altValid) {
        e.createDate = alt.createDate;
    }
    if (e.nextAllocation >= e.totalBlocks) {
        e.nextAllocation = 0;
    }
    // Clump sizes: what the alternate header holds when that is good, else
    // a size made from the block size or the file's first extent.
    const uint32_t B = e.blockSize;
    auto volumeClumpGood = [&](uint32_t v) { return v >= 1 && v <= 0x100000 && v % B == 0; };
    for (uint32_t HfsVolumeHeader::*field :
         {&HfsVolumeHeader::rsrcClumpSize, &HfsVolumeHeader::dataClumpSize}) {
        if (!volumeClumpGood(e.*field)) {
            e.*field = altValid && volumeClumpGood(alt.*field) ? alt.*field : 4 * B;
            if (e.*field > 0x100000) {
                e.*field = B;
            }
        }
    }
    const uint64_t quarter = uint64_t(a.totalBlocks / 4) * a.blockSize;
    auto fileClumpGood = [&](uint32_t v) { return v % B == 0 && v <= quarter; };
    for (HfsFork HfsVolumeHeader::*fork : {&HfsVolumeHeader::extentsFile,
                                           &HfsVolumeHeader::catalogFile,
                                           &HfsVolumeHeader::allocationFile}) {
        uint32_t& v = (e.*fork).clumpSize;
        if (!fileClumpGood(v)) {
            v = altValid && fileClumpGood((alt.*fork).clumpSize)
                    ? (alt.*fork).clumpSize
                    : B * (e.*fork).extents[0].blockCount;
        }
    }
    if (e.attributesFile.logicalSize != 0) {
        uint32_t& v = e.attributesFile.clumpSize;
        if (v == 0 || !fileClumpGood(v)) {
            const uint32_t other = alt.attributesFile.clumpSize;
            if (altValid && other != 0 && fileClumpGood(other)) {
                v = other;
            } else if (e.catalogFile.clumpSize == 0 && altValid) {
                v = B * alt.attributesFile.extents[0].blockCount;
            } else {
                v = e.catalogFile.clumpSize;
            }
        }
    }
    auto differ = [&](uint32_t have, uint32_t want, const char* message) {
        if (have != want) {
            Say(message, have, want);
            m_headerOk = false;
        }
    };
    if (m_badValences.empty()) {
        differ(a.fileCount, e.fileCount, "Fix files count: %u => %u.");
        differ(a.folderCount, e.folderCount, "Fix folders count: %u => %u.");
    }
    differ(a.freeBlocks, e.freeBlocks, "Fix Free blocks count: %u => %u.");
    if (a.nextCatalogID < e.nextCatalogID) {
        Say("Fix volume nextCatalogID: 0x%x => 0x%x.", a.nextCatalogID, e.nextCatalogID);
        m_headerOk = false;
    }
    if (a.signature != kHfsPlusSignature && a.signature != kHfsXSignature) {
        Say("Fix volume header signature: %c%c => H+/HX.", a.signature >> 8, a.signature & 0xFF);
        m_headerOk = false;
    }
    if ((a.encodingsBitmap & e.encodingsBitmap) != e.encodingsBitmap) {
        char have[24];
        char want[24];
        Say("Fix volume encodingsBitmap: 0x%s => 0x%s.", U64toAh(a.encodingsBitmap, have),
            U64toAh(e.encodingsBitmap, want));
        m_headerOk = false;
    }
    differ(a.createDate, e.createDate, "Fix volume createDate: 0x%x => 0x%x.");
    differ(a.catalogFile.clumpSize, e.catalogFile.clumpSize, "Fix clump size: %u => %u.");
    differ(a.rsrcClumpSize, e.rsrcClumpSize, "Fix volume rsrcClumpSize: 0x%x => 0x%x.");
    differ(a.dataClumpSize, e.dataClumpSize, "Fix volume dataClumpSize: 0x%x => 0x%x.");
    differ(a.extentsFile.clumpSize, e.extentsFile.clumpSize,
           "Fix volume extentsFile.clumpSize: 0x%x => 0x%x.");
    differ(a.allocationFile.clumpSize, e.allocationFile.clumpSize,
           "Fix volume allocationFile.clumpSize: 0x%x => 0x%x.");
    if (e.attributesFile.logicalSize != 0) {
        differ(a.attributesFile.clumpSize, e.attributesFile.clumpSize,
               "Fix volume attributesFile.clumpSize: 0x%x => 0x%x.");
    }
    differ(a.nextAllocation, e.nextAllocation, "Fix volume nextAllocation: 0x%x => 0x%x.");
    differ(a.totalBlocks, e.totalBlocks, "Fix volume totalBlocks: 0x%x => 0x%x.");
    CheckSpecialExtents();
    m_altOk = altValid;
    if (altValid) {
        auto altDiffer = [&](uint32_t have, uint32_t want, const char* message) {
            if (have != want) {
                Say(message, have, want);
                m_altOk = false;
            }
        };
        altDiffer(alt.signature, e.signature, "Fix alternative volume header: signature %x => %x.");
        altDiffer(alt.version, e.version, "Fix alternative volume header: version %x => %x.");
        altDiffer(alt.blockSize, e.blockSize,
                  "Fix alternative volume header: block size: %x => %x.");
        altDiffer(alt.totalBlocks, e.totalBlocks,
                  "Fix alternative volume header: total blocks %x => %x.");
        static const char* const kForks[5] = {"allocation", "extents", "catalog", "attributes",
                                              "startup"};
        const HfsFork* have[5] = {&alt.allocationFile, &alt.extentsFile, &alt.catalogFile,
                                  &alt.attributesFile, &alt.startupFile};
        const HfsFork* want[5] = {&e.allocationFile, &e.extentsFile, &e.catalogFile,
                                  &e.attributesFile, &e.startupFile};
        for (uint32_t f = 0; f < 5; ++f) {
            const HfsFork& h = *have[f];
            const HfsFork& w = *want[f];
            if (h.logicalSize != w.logicalSize) {
                char x[24];
                char y[24];
                Say("Fix alternative volume header: %s file fork, logicalSize 0x%s => 0x%s.",
                    kForks[f], U64toAh(h.logicalSize, x), U64toAh(w.logicalSize, y));
                m_altOk = false;
            }
            auto forkDiffer = [&](uint32_t x, uint32_t y, const char* message) {
                if (x != y) {
                    Say(message, kForks[f], x, y);
                    m_altOk = false;
                }
            };
            forkDiffer(h.clumpSize, w.clumpSize,
                       "Fix alternative volume header: %s file fork, clumpSize 0x%x => 0x%x.");
            forkDiffer(h.totalBlocks, w.totalBlocks,
                       "Fix alternative volume header: %s file fork, totalBlocks 0x%x => 0x%x.");
            for (uint32_t i = 0; i < 8; ++i) {
                if (h.extents[i].startBlock != w.extents[i].startBlock) {
                    Say("Fix alternative volume header: %s file fork, %u-startBlock 0x%x => 0x%x.",
                        kForks[f], i, h.extents[i].startBlock, w.extents[i].startBlock);
                    m_altOk = false;
                }
                if (h.extents[i].blockCount != w.extents[i].blockCount) {
                    Say("Fix alternative volume header: %s file fork, %u-blockCount 0x%x => 0x%x.",
                        kForks[f], i, h.extents[i].blockCount, w.extents[i].blockCount);
                    m_altOk = false;
                }
            }
        }
    }
    return m_headerOk && m_altOk;
}

void CCheckHfs::CheckSpecialExtents() {
    static const char* const kNames[3] = {"extension extents", "catalog extents",
                                          "allocation extents"};
    HfsFork* forks[3] = {&m_expected.extentsFile, &m_expected.catalogFile,
                         &m_expected.allocationFile};
    for (uint32_t f = 0; f < 3; ++f) {
        HfsFork& fork = *forks[f];
        bool minor = false;
        bool damaged = false;
        bool ended = false;
        uint64_t sum = 0;
        for (uint32_t i = 0; i < 8; ++i) {
            const HfsExtent& x = fork.extents[i];
            if (x.blockCount == 0) {
                ended = true;
                continue;
            }
            if (ended) {
                damaged = true;
            }
            if (i > 0 && !ended &&
                uint64_t(fork.extents[i - 1].startBlock) + fork.extents[i - 1].blockCount ==
                    x.startBlock) {
                minor = true;
            }
            sum += x.blockCount;
        }
        if (damaged) {
            Say("Volume header is damaged (%s).", kNames[f]);
            m_headerOk = false;
            continue;
        }
        if (!minor) {
            continue;
        }
        m_info.Status = kCheckMinorErrors;
        // A file that goes on in the overflow file keeps its extents: the
        // overflow records start at the blocks the header covers.
        if (sum != fork.totalBlocks) {
            continue;
        }
        if (m_fix) {
            Say("Fix volume header minor errors in %s.", kNames[f]);
            HfsExtent packed[8] = {};
            uint32_t n = 0;
            for (const HfsExtent& x : fork.extents) {
                if (x.blockCount == 0) {
                    continue;
                }
                if (n > 0 && uint64_t(packed[n - 1].startBlock) + packed[n - 1].blockCount ==
                                 x.startBlock) {
                    packed[n - 1].blockCount += x.blockCount;
                } else {
                    packed[n++] = x;
                }
            }
            std::memcpy(fork.extents, packed, sizeof(packed));
        } else if ((m_options.options & 1) != 0) {
            Say("Volume header: minor errors in %s.", kNames[f]);
        }
    }
}

void CCheckHfs::StartWindow(uint32_t first) {
    const uint32_t total = m_vh.totalBlocks;
    m_wndFirst = first;
    m_wndEnd = uint32_t(std::min<uint64_t>(total, uint64_t(first) + m_wndBits));
    m_blocks.assign((uint64_t(m_wndEnd - m_wndFirst) + 7) / 8, 0);
    MarkUsed(0, (m_vh.blockSize + 1535) >> m_blockShift);
    MarkUsed(total - m_tailBlocks, m_tailBlocks);
}

void CCheckHfs::MarkUsed(uint32_t first, uint32_t length) {
    const uint32_t from = std::max(first, m_wndFirst);
    const uint32_t to = uint32_t(std::min<uint64_t>(uint64_t(first) + length, m_wndEnd));
    for (uint32_t b = from; b < to; ++b) {
        if (!Used(b)) {
            m_blocks[(b - m_wndFirst) / 8] |= uint8_t(0x80u >> ((b - m_wndFirst) % 8));
            ++m_usedBlocks;
        }
    }
}

Result CCheckHfs::WalkForks() {
    for (uint32_t id : {kHfsExtentsFileID, kHfsCatalogFileID, kHfsAttributesFileID,
                        kHfsAllocationFileID, kHfsStartupFileID}) {
        MarkExtents(id, 0, 0, TreeFork(id)->extents, 8);
    }
    m_extraPass = true;
    BTCheckOut scratch;
    Result r = m_pExtents->Check(nullptr, &scratch, s_CheckExtRecord, this, false);
    if (r == api::kOk) {
        r = m_pCatalog->Check(nullptr, &scratch, s_CheckCatRecord, this, false);
    }
    if (r == api::kOk && m_pAttributes != nullptr) {
        StartAttrWalk();
        r = m_pAttributes->Check(nullptr, &scratch, s_CheckAttrRecord, this, false);
    }
    m_extraPass = false;
    return r;
}

Result CCheckHfs::CheckWindows(bool fix, int32_t* count) {
    const uint32_t total = m_vh.totalBlocks;
    while (m_wndEnd < total) {
        const uint32_t next = m_wndEnd;
        if (m_pSink != nullptr) {
            m_pSink->NewProgress(0, 0, "Check range [%x %x)", next, total);
        }
        StartWindow(next);
        if (!fix) {
            ++m_extraPasses;
        }
        Result r = WalkForks();
        if (r != api::kOk) {
            return r;
        }
        if (fix) {
            r = FixBitmap();
            if (r != api::kOk) {
                return r;
            }
        } else if (!CheckBitmap()) {
            *count = 1;
        }
    }
    return api::kOk;
}

Result CCheckHfs::FindErrors(uint32_t round, int32_t* count, bool* recheck) {
    *count = 0;
    *recheck = true;
    if (round > 0) {
        ResetErrors();
    }
    m_expected = m_vh;
    const uint32_t total = m_vh.totalBlocks;
    m_usedBlocks = 0;
    m_extraPasses = 0;
    m_wrongFree = m_wrongUsed = 0;
    m_wndBits = total;
    if (m_options.memoryLimit != 0) {
        // The window is what the limit holds of the computed bitmap; the
        // allocation file must lie where the header says, as every window
        // is compared against it.
        uint64_t blocks = 0;
        bool gap = false;
        bool valid = true;
        for (const HfsExtent& x : m_vh.allocationFile.extents) {
            valid = valid && !(gap && x.blockCount != 0);
            gap = gap || x.blockCount == 0;
            blocks += x.blockCount;
        }
        const uint64_t need = ((uint64_t(total) + 7) / 8 + m_vh.blockSize - 1) / m_vh.blockSize;
        if (!valid || blocks != need) {
            Say("Can not use memory limit 'cause AllocationFile is not valid.");
            return api::kErrInvalid;
        }
        m_wndBits = uint32_t(std::min<uint64_t>(total, (m_options.memoryLimit * 8) & ~uint64_t{7}));
    }
    StartWindow(0);

    // The special files' own extents, then the trees.
    for (uint32_t id : {kHfsExtentsFileID, kHfsCatalogFileID, kHfsAttributesFileID,
                        kHfsAllocationFileID, kHfsStartupFileID}) {
        MarkExtents(id, 0, 0, TreeFork(id)->extents, 8);
    }
    static const uint32_t kTreeIds[3] = {kHfsExtentsFileID, kHfsCatalogFileID,
                                         kHfsAttributesFileID};
    CBTreeHfs** trees[3] = {&m_pExtents, &m_pCatalog, &m_pAttributes};
    for (uint32_t t = 0; t < 3; ++t) {
        if (kTreeIds[t] == kHfsAttributesFileID && m_vh.attributesFile.logicalSize == 0) {
            continue;
        }
        Result r = OpenTree(trees[t], kTreeIds[t]);
        if (r == api::kErrNoMemory) {
            return r;
        }
        if (r != api::kOk) {
            Say("The %s can not be opened.", (*trees[t])->LongName());
            *count = -1;
            return api::kOk;
        }
        if (kTreeIds[t] == kHfsCatalogFileID) {
            Say(m_pCatalog->Comparator() == CompareCatKeysCaseBin
                    ? "Detected case-sensitive catalog."
                    : "Detected case-insensitive catalog.");
        }
    }
    if (m_pAttributes != nullptr) {
        m_inlineAttrLimit = ((m_pAttributes->Header().nodeSize / 2) & ~1u) - 294;
    }
    if (m_pExtents->Header().treeDepth != 0) {
        m_badRuns.Trim(0);
        Result r = m_pExtents->LoadBadBlocks(&m_badRuns);
        if (r != api::kOk && r != api::kErrNotFound) {
            return r;
        }
    }
    if (round == 0 && m_options.scanBad != 0) {
        Result r = ScanBadBlocks(count);
        if (r != api::kOk) {
            return r;
        }
    }
    // The private folders of the hard links.
    for (int i = 0; i < 2; ++i) {
        HfsCatalogRec rec;
        HfsCatalogKey key = {};
        key.parentID = kHfsRootFolderID;
        if (i == 0) {
            static const char kName[] = "HFS+ Private Data";
            key.nodeName.length = 21;
            for (uint32_t k = 4; k < 21; ++k) {
                key.nodeName.unicode[k] = uint8_t(kName[k - 4]);
            }
        } else {
            static const char kName[] = ".HFS+ Private Directory Data\r";
            key.nodeName.length = 29;
            for (uint32_t k = 0; k < 29; ++k) {
                key.nodeName.unicode[k] = uint8_t(kName[k]);
            }
        }
        key.keyLength = uint16_t(6 + 2 * key.nodeName.length);
        uint32_t got = 0;
        HfsFindData path;
        Result r = m_pCatalog->FindRecord(&key, kHfsRootFolderID, &rec, sizeof(rec), &got, &path);
        m_pCatalog->ClearPath(&path);
        if (r == api::kOk && rec.recordType == kHfsFolderRecord) {
            (i == 0 ? m_fileLinkFolderId : m_dirLinkFolderId) = rec.folder.folderID;
        }
    }

    for (uint32_t t = 0; t < 3; ++t) {
        CBTreeHfs* tree = *trees[t];
        if (tree == nullptr) {
            continue;
        }
        BTRecordCallback callback = t == 0   ? s_CheckExtRecord
                                    : t == 1 ? s_CheckCatRecord
                                             : s_CheckAttrRecord;
        StartAttrWalk();
        Result r = tree->Check(m_pSink, &m_tree[t], callback, this, true);
        if (r != api::kOk) {
            return r;
        }
        if (t == 2) {
            FinishAttrFork();
        }
        if (m_tree[t].rebuild) {
            m_rebuild[t] = true;
            Say("The %s needs to be rebuilt.", tree->LongName());
            *count = 1;
            return api::kOk;
        }
        if (m_tree[t].status < 0 || m_tree[t].status == 2) {
            *count = -1;
            return api::kOk;
        }
        if (m_tree[t].status != 0 || m_tree[t].map || !m_tree[t].unused.empty()) {
            *count = 1;
        }
    }

    if (m_unrepairable) {
        *count = -1;
        return api::kOk;
    }
    if (m_pAttributes != nullptr) {
        if (m_catAttr != m_attrOwners) {
            Say("Incorrect extended attributes count: %x in catalog tree, %x in attributes tree",
                uint32_t(m_catAttr.size()), uint32_t(m_attrOwners.size()));
            m_attrCount = true;
        }
        if (m_catSec != m_secOwners) {
            Say("Incorrect security extended attributes count: %x in catalog tree, %x in "
                "attributes tree",
                uint32_t(m_catSec.size()), uint32_t(m_secOwners.size()));
            m_attrCount = true;
        }
    }
    if (m_orphanAttr || m_attrCount || !m_badAttrForks.empty() || !m_badFlags.empty() ||
        !m_badModes.empty() ||
        !m_illegalNames.empty()) {
        *count = 1;
    }

    // Thread counts, threads, valences and links.
    if (m_folders + 1 != m_folderThreads) {
        Say("Incorrect number of dir thread records. Dirs %u Threads %u.", m_folders + 1,
            m_folderThreads);
        *count = 1;
    }
    if (m_files != m_fileThreads) {
        Say("Incorrect number of file thread records. Files %u Threads %u.", m_files,
            m_fileThreads);
        *count = 1;
    }
    CheckCatTree(count);
    CheckDirHardLinks(count);
    if (*count == -1) {
        return api::kOk;
    }
    CheckHierarchyLoops(count);
    if (*count == -1) {
        return api::kOk;
    }
    if (m_fileLinkFolderId != 0) {
        Say("Checking multi-linked files.");
        CheckHardLinks(count);
    }
    if (!m_badExtents.empty()) {
        *count = 1;
    }

    m_expected.fileCount = m_files;
    m_expected.folderCount = m_folders;
    m_expected.nextCatalogID = std::max(m_vh.nextCatalogID, m_maxId + 1);
    if (!CheckBitmap()) {
        *count = 1;
    }
    if (m_wndEnd < total) {
        Result r = CheckWindows(false, count);
        if (r != api::kOk) {
            return r;
        }
    }
    if (!m_crossed.empty()) {
        Result r = FindOrigOverlapFiles(count);
        if (r != api::kOk) {
            return r;
        }
        if (*count == -1) {
            return api::kOk;
        }
    }
    if (!m_shared.empty()) {
        *count = 1;
    }
    m_expected.freeBlocks = total - m_usedBlocks;
    if (m_wrongFree != 0) {
        Say("Allocation bitmap: %u used blocks are marked free.", m_wrongFree);
    }
    if (m_wrongUsed != 0) {
        Say("Allocation bitmap: %u free blocks are marked used.", m_wrongUsed);
    }
    Say("Checking volume information.");
    if (!CheckVolumeHeader()) {
        *count = 1;
    }
    for (CBTreeHfs* tree : {m_pExtents, m_pCatalog, m_pAttributes}) {
        if (tree != nullptr && tree->IsDirty()) {
            *count = 1;
        }
    }
    *recheck = false;
    return api::kOk;
}

Result CCheckHfs::CollectRecords(const std::set<uint32_t>& ids) {
    m_collected.clear();
    struct Ctx {
        CCheckHfs* self;
        const std::set<uint32_t>* ids;
    } ctx{this, &ids};
    BTCheckOut scratch;
    return m_pCatalog->Check(
        nullptr, &scratch,
        [](void* context, const uint8_t* diskKey, const uint8_t* data, uint16_t size,
           int32_t*) -> Result {
            auto* c = static_cast<Ctx*>(context);
            const uint16_t type = base::LoadBe16(data);
            if ((type != kHfsFolderRecord && type != kHfsFileRecord) ||
                size > sizeof(HfsCatalogRec)) {
                return api::kOk;
            }
            const HfsCatalogRec rec = HostCatRec(data, size);
            const uint32_t id =
                type == kHfsFolderRecord ? rec.folder.folderID : rec.file.fileID;
            if (c->ids->count(id) == 0) {
                return api::kOk;
            }
            c->self->m_collected[id] = {HostCatKey(diskKey), rec};
            return api::kOk;
        },
        &ctx, false);
}

Result CCheckHfs::UpdateRecord(const HfsCatalogKey& key, const HfsCatalogRec& rec) {
    HfsCatalogRec current;
    uint32_t got = 0;
    HfsFindData path;
    path.valid = true;
    Result r = m_pCatalog->FindRecord(&key, key.parentID, &current, sizeof(current), &got, &path);
    if (r == api::kOk) {
        r = m_pCatalog->UpdateKeyAndRecord(nullptr, &rec, &path);
    }
    m_pCatalog->ClearPath(&path);
    return r;
}

void CCheckHfs::CloseRoot() {
    CloseAll();
    if (m_pRoot != nullptr) {
        m_pRoot->Destroy();
        m_pRoot = nullptr;
    }
}

Result CCheckHfs::RootFolder(const char* name, uint32_t* id) {
    Result r = api::kOk;
    if (m_pRoot == nullptr) {
        r = OpenCatRoot();
        if (r != api::kOk) {
            return r;
        }
    }
    const uint32_t length = uint32_t(std::strlen(name));
    CDir* dir = nullptr;
    r = m_pRoot->OpenDir(kNameUtf8, name, length, &dir);
    if (r == api::kErrNotFound) {
        r = m_pRoot->CreateDir(kNameUtf8, name, length, &dir);
    }
    if (r != api::kOk) {
        return r;
    }
    *id = static_cast<CDirHfs*>(dir)->FolderId();
    dir->Destroy();
    return api::kOk;
}

// An inode that nothing links to keeps its data: it moves, with its name,
// into lost+found.
Result CCheckHfs::FixOrphans() {
    uint32_t lostFound = 0;
    Result r = RootFolder("lost+found", &lostFound);
    if (r != api::kOk) {
        Say("Failed to create lost+found directory.");
        return r;
    }
    std::set<uint32_t> ids;
    for (uint32_t number : m_orphans) {
        ids.insert(m_inodes[number].id);
    }
    r = CollectRecords(ids);
    for (uint32_t number : m_orphans) {
        const uint32_t id = m_inodes[number].id;
        auto it = m_collected.find(id);
        if (r != api::kOk) {
            break;
        }
        if (it == m_collected.end()) {
            continue;
        }
        r = MoveRecord(it->second.first, it->second.second, id, lostFound);
        if (r == api::kOk) {
            Say("Orphaned inode %u is moved to /lost+found.", number);
        }
    }
    return r;
}

Result CCheckHfs::MoveRecord(const HfsCatalogKey& oldKey, const HfsCatalogRec& rec, uint32_t id,
                             uint32_t target) {
    HfsCatalogKey newKey = oldKey;
    newKey.parentID = target;
    return ReplaceRecord(oldKey, newKey, rec, id);
}

Result CCheckHfs::ReplaceRecord(const HfsCatalogKey& oldKey, const HfsCatalogKey& newKey,
                                const HfsCatalogRec& rec, uint32_t id) {
    const bool folder = rec.recordType == kHfsFolderRecord;
    HfsCatalogKey threadKey = {};
    threadKey.keyLength = 6;
    threadKey.parentID = id;
    HfsCatalogThread thread = {};
    thread.recordType = folder ? kHfsFolderThread : kHfsFileThread;
    thread.parentID = newKey.parentID;
    thread.nodeName = newKey.nodeName;
    const uint32_t nameLength = std::min<uint16_t>(newKey.nodeName.length, 255);
    BTReserve reserve;
    Result r = m_pCatalog->ReserveSpace(0x20002, &reserve);
    if (r != api::kOk) {
        return r;
    }
    r = m_pCatalog->InsertRecord(&newKey, newKey.parentID, &rec,
                                 folder ? sizeof(HfsCatalogFolder) : sizeof(HfsCatalogFile));
    if (r == api::kOk) {
        r = m_pCatalog->DeleteRecord(&oldKey, oldKey.parentID, false);
    }
    if (r == api::kOk) {
        const Result d = m_pCatalog->DeleteRecord(&threadKey, id, false);
        r = d == api::kErrNotFound ? api::kOk : d;
    }
    if (r == api::kOk) {
        r = m_pCatalog->InsertRecord(&threadKey, id, &thread, 10 + 2 * nameLength);
    }
    m_pCatalog->EndReserve(&reserve);
    return r;
}

// A folder the root does not reach keeps what it holds: it moves, with its
// name, into lost+found; the counts follow in the recheck.
Result CCheckHfs::FixLostFolders() {
    uint32_t lostFound = 0;
    Result r = RootFolder("lost+found", &lostFound);
    if (r != api::kOk) {
        Say("Failed to create lost+found directory.");
        return r;
    }
    r = CollectRecords(m_lostFolders);
    for (uint32_t id : m_lostFolders) {
        auto it = m_collected.find(id);
        if (r != api::kOk) {
            break;
        }
        if (it == m_collected.end()) {
            continue;
        }
        r = MoveRecord(it->second.first, it->second.second, id, lostFound);
        if (r == api::kOk) {
            Say("Folder %u is moved to /lost+found.", id);
        }
    }
    return r;
}

Result CCheckHfs::FixThreads() {
    Result r = CollectRecords(m_missingThreads);
    if (r != api::kOk) {
        return r;
    }
    for (uint32_t id : m_missingThreads) {
        auto it = m_collected.find(id);
        if (it == m_collected.end()) {
            continue;
        }
        const HfsCatalogKey& key = it->second.first;
        HfsCatalogThread thread = {};
        thread.recordType =
            it->second.second.recordType == kHfsFolderRecord ? kHfsFolderThread : kHfsFileThread;
        thread.parentID = key.parentID;
        thread.nodeName = key.nodeName;
        HfsCatalogKey threadKey = {};
        threadKey.keyLength = 6;
        threadKey.parentID = id;
        BTReserve reserve;
        r = m_pCatalog->ReserveSpace(0x10001, &reserve);
        if (r != api::kOk) {
            return r;
        }
        Result d = m_pCatalog->DeleteRecord(&threadKey, id, false);
        if (d != api::kOk && d != api::kErrNotFound) {
            m_pCatalog->EndReserve(&reserve);
            return d;
        }
        r = m_pCatalog->InsertRecord(&threadKey, id, &thread,
                                     10 + 2 * uint32_t(std::min<uint16_t>(key.nodeName.length, 255)));
        m_pCatalog->EndReserve(&reserve);
        if (r != api::kOk) {
            return r;
        }
        Say("Thread record of %u is rebuilt.", id);
    }
    return api::kOk;
}

Result CCheckHfs::FixValences() {
    Result r = CollectRecords(m_badValences);
    for (uint32_t id : m_badValences) {
        auto it = m_collected.find(id);
        if (r != api::kOk || it == m_collected.end()) {
            break;
        }
        HfsCatalogRec rec = it->second.second;
        rec.folder.valence = m_valence[id].second;
        r = UpdateRecord(it->second.first, rec);
    }
    if (r == api::kOk && !m_badValences.empty()) {
        Say(m_badValences.size() == 1 ? "Fixing valence error." : "Fixing %u valence errors.",
            uint32_t(m_badValences.size()));
    }
    return r;
}

Result CCheckHfs::FixFolderCounts() {
    Result r = CollectRecords(m_badFolderCounts);
    for (uint32_t id : m_badFolderCounts) {
        auto it = m_collected.find(id);
        if (r != api::kOk || it == m_collected.end()) {
            break;
        }
        HfsCatalogRec rec = it->second.second;
        rec.folder.folderCount = m_subfolders[id].second;
        r = UpdateRecord(it->second.first, rec);
    }
    if (r == api::kOk) {
        Say("Fixing %u folder counts.", uint32_t(m_badFolderCounts.size()));
    }
    return r;
}

// A fork whose extents all lie in its record holds what they cover; its
// size never passes its blocks.
Result CCheckHfs::FixForkSizes() {
    Result r = CollectRecords(m_badForkSizes);
    for (uint32_t id : m_badForkSizes) {
        auto it = m_collected.find(id);
        if (r != api::kOk) {
            break;
        }
        if (it == m_collected.end()) {
            continue;
        }
        HfsCatalogRec rec = it->second.second;
        for (HfsFork* fork : {&rec.file.dataFork, &rec.file.resourceFork}) {
            uint32_t blocks = 0;
            for (const HfsExtent& x : fork->extents) {
                blocks += x.blockCount;
            }
            if (fork->extents[7].blockCount == 0) {
                fork->totalBlocks = blocks;
            }
            const uint64_t logical = fork->logicalSize;
            fork->logicalSize = std::min(logical, uint64_t(fork->totalBlocks) << m_blockShift);
        }
        r = UpdateRecord(it->second.first, rec);
        if (r == api::kOk) {
            Say("Fork sizes of file %u are set from its extents.", id);
        }
    }
    return r;
}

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
    if ((rec.recordType != kHfsFolderRecord && rec.recordType != kHfsFileRecord) ||
        !change(rec)) {
        return api::kOk;
    }
    return UpdateRecord(key, rec);
}

Result CCheckHfs::FixCatalogFlags() {
    Say("Fixing %u file flag errors.", uint32_t(m_badFlags.size()));
    for (const auto& [id, flags] : m_badFlags) {
        const uint16_t want = flags;
        Result r = PatchRecord(id, [&](HfsCatalogRec& rec) {
            uint16_t& have =
                rec.recordType == kHfsFolderRecord ? rec.folder.flags : rec.file.flags;
            if (have == want) {
                return false;
            }
            have = want;
            return true;
        });
        if (r != api::kOk) {
            return r;
        }
    }
    m_badFlags.clear();
    return api::kOk;
}

// A mode that names the wrong kind gets the kind of its record and keeps
// its permissions: readers take a file without a kind for no regular file.
Result CCheckHfs::FixModes() {
    Say("Fixing %u bsd info errors.", uint32_t(m_badModes.size()));
    for (uint32_t id : m_badModes) {
        Result r = PatchRecord(id, [](HfsCatalogRec& rec) {
            const bool folder = rec.recordType == kHfsFolderRecord;
            HfsBSDInfo& bsd = folder ? rec.folder.bsdInfo : rec.file.bsdInfo;
            const bool symlink = !folder && rec.file.fileType == kHfsSymLinkType &&
                                 rec.file.fileCreator == kHfsSymLinkCreator;
            const uint16_t kind = folder ? 0x4000 : symlink ? 0xA000 : 0x8000;
            const uint16_t mode = uint16_t(kind | (bsd.fileMode & 0x0FFF));
            if (bsd.fileMode == mode) {
                return false;
            }
            bsd.fileMode = mode;
            return true;
        });
        if (r != api::kOk) {
            return r;
        }
    }
    m_badModes.clear();
    return api::kOk;
}

// "." becomes "dot" and ".." "dotdot", with one more character when that
// name is taken.
Result CCheckHfs::FixIllegalNames() {
    Say("Fixing %u illegal name errors.", uint32_t(m_illegalNames.size()));
    for (uint32_t id : m_illegalNames) {
        HfsCatalogRec rec;
        HfsCatalogKey oldKey;
        Result r = GetCatalogRecById(id, &rec, &oldKey);
        if (r == api::kErrNotFound) {
            continue;
        }
        if (r != api::kOk) {
            return r;
        }
        if ((rec.recordType != kHfsFolderRecord && rec.recordType != kHfsFileRecord) ||
            !IsDotName(oldKey.nodeName)) {
            continue;
        }
        const char* stem = oldKey.nodeName.length == 1 ? "dot" : "dotdot";
        HfsCatalogKey newKey = {};
        newKey.parentID = oldKey.parentID;
        const uint32_t stemLength = uint32_t(std::strlen(stem));
        for (uint32_t i = 0; i < stemLength; ++i) {
            newKey.nodeName.unicode[i] = uint8_t(stem[i]);
        }
        bool free = false;
        for (uint32_t extra = 0; !free && extra <= 1u + ('|' - '0'); ++extra) {
            newKey.nodeName.length = uint16_t(stemLength + (extra == 0 ? 0 : 1));
            if (extra != 0) {
                newKey.nodeName.unicode[stemLength] = uint16_t('0' + extra - 1);
            }
            newKey.keyLength = uint16_t(6 + 2 * newKey.nodeName.length);
            HfsCatalogRec other;
            uint32_t got = 0;
            HfsFindData path;
            const Result f =
                m_pCatalog->FindRecord(&newKey, newKey.parentID, &other, sizeof(other), &got, &path);
            m_pCatalog->ClearPath(&path);
            if (f == api::kErrNotFound) {
                free = true;
            } else if (f != api::kOk) {
                return f;
            }
        }
        if (!free) {
            Say("Too many dot names.");
            return api::kErrNotSupported;
        }
        r = ReplaceRecord(oldKey, newKey, rec, id);
        if (r != api::kOk) {
            Say("Failed to repair name.");
            return r;
        }
        Say("Illegal name of %u is replaced by \"%s\".", id, NameText(newKey.nodeName).c_str());
    }
    m_illegalNames.clear();
    return api::kOk;
}

void CCheckHfs::FinishAttrFork() {
    AttrFork& fork = m_attrFork;
    if (!fork.pending) {
        return;
    }
    fork.pending = false;
    fork.counted = m_lastAttrBlocks;
    if (fork.counted != fork.totalBlocks ||
        fork.logicalSize > (uint64_t(fork.counted) << m_blockShift)) {
        Say("Incorrect size of an attribute of file %u: %llu bytes in %u blocks, %u blocks in "
            "its extents.",
            fork.fileId, static_cast<unsigned long long>(fork.logicalSize), fork.totalBlocks,
            fork.counted);
        m_badAttrForks.push_back(fork);
    }
}

// The fork of an attribute holds what its extents cover; its size never
// passes its blocks.
Result CCheckHfs::FixAttrForks() {
    Say("Fixing %u attribute allocation errors.", uint32_t(m_badAttrForks.size()));
    for (const AttrFork& bad : m_badAttrForks) {
        alignas(8) HfsAttrKey key = {};
        key.fileID = bad.fileId;
        key.nameLength = uint16_t(std::min<size_t>(bad.name.size(), 127));
        std::copy(bad.name.begin(), bad.name.begin() + key.nameLength, key.name);
        key.keyLength = uint16_t(12 + 2 * key.nameLength);
        alignas(8) uint8_t rec[sizeof(HfsAttrForkRec)] = {};
        uint32_t got = 0;
        HfsFindData path;
        path.valid = true;
        Result r = m_pAttributes->FindRecord(&key, bad.fileId, rec, sizeof(rec), &got, &path);
        auto* fork = reinterpret_cast<HfsAttrForkRec*>(rec);
        if (r == api::kOk && got >= sizeof(HfsAttrForkRec) && fork->recordType == 0x20) {
            fork->fork.totalBlocks = bad.counted;
            const uint64_t logical = fork->fork.logicalSize;
            fork->fork.logicalSize = std::min(logical, uint64_t(bad.counted) << m_blockShift);
            r = m_pAttributes->UpdateKeyAndRecord(nullptr, rec, &path);
        }
        m_pAttributes->ClearPath(&path);
        if (r != api::kOk && r != api::kErrNotFound) {
            return r;
        }
    }
    m_badAttrForks.clear();
    return api::kOk;
}

Result CCheckHfs::FixOrphanAttr() {
    if (m_pSink != nullptr) {
        m_pSink->NewProgress(0, m_pAttributes->Header().leafRecords,
                             "Fixing orphan attribute tree");
    }
    // The keys first, by a walk of their own; then the deletions, which
    // would move the walk's ground.
    std::vector<HfsAttrKey> orphans;
    StartAttrWalk();
    BTCheckOut scratch;
    struct Ctx {
        CCheckHfs* self;
        std::vector<HfsAttrKey>* orphans;
    } ctx{this, &orphans};
    Result r = m_pAttributes->Check(
        nullptr, &scratch,
        [](void* context, const uint8_t* key, const uint8_t* data, uint16_t size,
           int32_t*) -> Result {
            auto* c = static_cast<Ctx*>(context);
            const HfsExtent* extents = nullptr;
            if (c->self->TakeAttrRecord(key, data, size, &extents) == AttrVerdict::kOrphan) {
                uint8_t raw[sizeof(HfsAttrKey)] = {};
                std::memcpy(raw, key, std::min<uint32_t>(base::LoadBe16(key) + 2u, sizeof(raw)));
                HfsAttrKey host = {};
                AtrKeyToLe(&host, raw);
                c->orphans->push_back(host);
            }
            return api::kOk;
        },
        &ctx, false);
    StartAttrWalk();
    for (size_t i = 0; r == api::kOk && i < orphans.size(); ++i) {
        BTReserve reserve;
        r = m_pAttributes->ReserveSpace(0x10001, &reserve);
        if (r != api::kOk) {
            break;
        }
        r = m_pAttributes->DeleteRecord(&orphans[i], orphans[i].fileID, false);
        m_pAttributes->EndReserve(&reserve);
        if (r == api::kErrNotFound) {
            r = api::kOk;
        }
    }
    if (r == api::kOk && !orphans.empty()) {
        Say("%u orphan attribute records are deleted.", uint32_t(orphans.size()));
    }
    return r;
}

Result CCheckHfs::FixAttrTree() {
    if (m_pSink != nullptr) {
        m_pSink->NewProgress(0, uint32_t(m_attrOwners.size()), "Fixing attribute tree (step 1)");
    }
    for (uint32_t id : m_attrOwners) {
        const uint16_t want = uint16_t(kHfsHasAttributes |
                                       (m_secOwners.count(id) != 0 ? kHfsHasSecurity : 0));
        HfsCatalogRec rec;
        HfsCatalogKey key;
        Result r = GetCatalogRecById(id, &rec, &key);
        if (r == api::kErrNotFound) {
            // The owner is gone: so are its attributes, blocks and all.
            r = DeleteAllExtAttr(id, nullptr);
            if (r != api::kOk) {
                return r;
            }
            Say("Attributes of the missing file %u are deleted.", id);
            continue;
        }
        if (r != api::kOk) {
            return r;
        }
        if (rec.recordType != kHfsFolderRecord && rec.recordType != kHfsFileRecord) {
            continue;
        }
        uint16_t& flags = rec.recordType == kHfsFolderRecord ? rec.folder.flags : rec.file.flags;
        if ((flags & want) != want) {
            flags |= want;
            r = UpdateRecord(key, rec);
            if (r != api::kOk) {
                return r;
            }
        }
    }
    if (m_pSink != nullptr) {
        m_pSink->NewProgress(0, uint32_t(m_catAttr.size() + m_catSec.size()),
                             "Fixing attribute tree (step 2)");
    }
    std::set<uint32_t> flagged = m_catAttr;
    flagged.insert(m_catSec.begin(), m_catSec.end());
    for (uint32_t id : flagged) {
        uint16_t drop = 0;
        if (m_attrOwners.count(id) == 0) {
            drop |= kHfsHasAttributes;
        }
        if (m_secOwners.count(id) == 0) {
            drop |= kHfsHasSecurity;
        }
        if (drop == 0) {
            continue;
        }
        Result r = PatchRecord(id, [&](HfsCatalogRec& rec) {
            uint16_t& flags =
                rec.recordType == kHfsFolderRecord ? rec.folder.flags : rec.file.flags;
            if ((flags & drop) == 0) {
                return false;
            }
            flags = uint16_t(flags & ~drop);
            return true;
        });
        if (r != api::kOk) {
            return r;
        }
    }
    return api::kOk;
}

// Makes the prev/next links of the file inodes `order` name one chain in
// that order.
Result CCheckHfs::LinkChainInOrder(const std::vector<uint32_t>& order) {
    for (size_t i = 0; i < order.size(); ++i) {
        const uint32_t prev = i == 0 ? 0 : order[i - 1];
        const uint32_t next = i + 1 == order.size() ? 0 : order[i + 1];
        Result r = PatchRecord(order[i], [&](HfsCatalogRec& rec) {
            HfsBSDInfo& bsd = rec.file.bsdInfo;
            if (rec.recordType != kHfsFileRecord ||
                (bsd.ownerID == prev && bsd.groupID == next &&
                 (rec.file.flags & kHfsHasLinkChain) != 0)) {
                return false;
            }
            if (bsd.ownerID != prev) {
                Say("Set prev link %u for inode %u instead of %u.", prev, order[i],
                    bsd.ownerID);
            }
            if (bsd.groupID != next) {
                Say("Set next link %u for inode %u instead of %u.", next, order[i],
                    bsd.groupID);
            }
            bsd.ownerID = prev;
            bsd.groupID = next;
            rec.file.flags |= kHfsHasLinkChain;
            return true;
        });
        if (r != api::kOk) {
            return r;
        }
    }
    return api::kOk;
}

Result CCheckHfs::RepairHardLinkChains() {
    if (m_fileLinkFolderId == 0) {
        Say("Private directory for filelinks not found.  Stopping repairs.");
        return api::kErrNotFound;
    }
    Say("Repairing files hard links.");
    for (uint32_t number : m_badChains) {
        // By the previous link each names, then along the next links from
        // each start: what is left of the old chain keeps its order.
        std::vector<std::pair<uint32_t, uint32_t>> byPrev;
        for (const auto& [id, link] : m_links) {
            if (link.number == number) {
                byPrev.emplace_back(link.prev, id);
            }
        }
        std::sort(byPrev.begin(), byPrev.end());
        std::vector<uint32_t> order;
        std::set<uint32_t> placed;
        for (const auto& [prev, id] : byPrev) {
            for (uint32_t at = id; at != 0 && placed.count(at) == 0;) {
                auto it = m_links.find(at);
                if (it == m_links.end() || it->second.number != number) {
                    break;
                }
                placed.insert(at);
                order.push_back(at);
                at = it->second.next;
            }
        }
        if (Result r = LinkChainInOrder(order); r != api::kOk) {
            return r;
        }
        const Inode& inode = m_inodes[number];
        const uint32_t first = order.empty() ? 0 : order[0];
        const uint32_t links = uint32_t(order.size());
        Result r = PatchRecord(inode.id, [&](HfsCatalogRec& rec) {
            if (rec.recordType != kHfsFileRecord ||
                (rec.file.reserved1 == first && rec.file.bsdInfo.special == links)) {
                return false;
            }
            if (rec.file.reserved1 != first) {
                Say("Set first link %u for inode %u instead of %u.", first, inode.id,
                    rec.file.reserved1);
            }
            if (rec.file.bsdInfo.special != links) {
                Say("Set link count %u for inode %u instead of %u.", links, inode.id,
                    rec.file.bsdInfo.special);
            }
            rec.file.reserved1 = first;
            rec.file.bsdInfo.special = links;
            return true;
        });
        if (r != api::kOk) {
            return r;
        }
        // The chain's length is the link count now.
        m_badLinkCounts.erase(number);
    }
    m_badChains.clear();
    return api::kOk;
}

Result CCheckHfs::FixDirLinks() {
    if (!m_ownerFlags.empty()) {
        Say("Fixing %u bsd flag errors.", uint32_t(m_ownerFlags.size()));
    }
    for (const auto& [id, flags] : m_ownerFlags) {
        const uint8_t want = flags;
        Result r = PatchRecord(id, [&](HfsCatalogRec& rec) {
            if (rec.recordType != kHfsFileRecord || rec.file.bsdInfo.ownerFlags == want) {
                return false;
            }
            rec.file.bsdInfo.ownerFlags = want;
            return true;
        });
        if (r != api::kOk) {
            return r;
        }
    }
    m_ownerFlags.clear();
    if (!m_linkTypes.empty()) {
        Say("Fixing %u hard link errors.", uint32_t(m_linkTypes.size()));
    }
    for (uint32_t id : m_linkTypes) {
        Result r = PatchRecord(id, [](HfsCatalogRec& rec) {
            if (rec.recordType != kHfsFileRecord) {
                return false;
            }
            rec.file.fileType = kHfsDirLinkType;
            rec.file.fileCreator = kHfsDirLinkCreator;
            rec.file.finderFlags |= 0x8000;
            return true;
        });
        if (r != api::kOk) {
            return r;
        }
    }
    m_linkTypes.clear();
    if (m_dirLinkFolderFix && m_dirLinkFolderId != 0) {
        Result r = PatchRecord(m_dirLinkFolderId, [](HfsCatalogRec& rec) {
            if (rec.recordType != kHfsFolderRecord) {
                return false;
            }
            rec.folder.bsdInfo.ownerFlags |= 2;
            rec.folder.bsdInfo.fileMode |= 0x200;
            return true;
        });
        if (r != api::kOk) {
            return r;
        }
        m_dirLinkFolderFix = false;
    }
    return api::kOk;
}

Result CCheckHfs::FixLinkCounts() {
    std::set<uint32_t> ids;
    for (uint32_t number : m_badLinkCounts) {
        ids.insert(m_inodes[number].id);
    }
    Result r = CollectRecords(ids);
    for (uint32_t number : m_badLinkCounts) {
        auto it = m_collected.find(m_inodes[number].id);
        if (r != api::kOk || it == m_collected.end()) {
            break;
        }
        HfsCatalogRec rec = it->second.second;
        const uint32_t links = m_inodes[number].links;
        if (links == 0) {
            // Nothing names the inode: it stays, counted as one link, so
            // that its data is kept for whoever looks into the folder.
            rec.file.bsdInfo.special = 1;
        } else {
            rec.file.bsdInfo.special = links;
        }
        r = UpdateRecord(it->second.first, rec);
        if (r == api::kOk) {
            Say("Link count of inode %u is set to %u.", number, rec.file.bsdInfo.special);
        }
    }
    return r;
}

Result CCheckHfs::LoadExtentHome(uint32_t fileId, uint8_t forkType, uint32_t index,
                                 uint32_t fileBlock, ExtentHome* home) {
    home->overflow = index >= kOverflowIndex;
    home->fileId = fileId;
    home->forkType = forkType;
    Result r = GetCatalogRecById(fileId, &home->rec, &home->key);
    if (r != api::kOk) {
        return r;
    }
    if (home->rec.recordType != kHfsFileRecord) {
        return api::kErrNotFound;
    }
    home->fork = forkType == 0 ? &home->rec.file.dataFork : &home->rec.file.resourceFork;
    if (!home->overflow) {
        home->extents = home->fork->extents;
        return api::kOk;
    }
    home->extKey = {10, forkType, 0, fileId, fileBlock};
    uint32_t got = 0;
    HfsFindData path;
    r = m_pExtents->FindRecord(&home->extKey, fileId, home->ext, sizeof(home->ext), &got, &path);
    m_pExtents->ClearPath(&path);
    home->extents = home->ext;
    return r;
}

Result CCheckHfs::StoreExtentHome(ExtentHome* home) {
    if (!home->overflow) {
        return UpdateRecord(home->key, home->rec);
    }
    HfsExtent current[8];
    uint32_t got = 0;
    HfsFindData path;
    path.valid = true;
    Result r = m_pExtents->FindRecord(&home->extKey, home->fileId, current, sizeof(current), &got,
                                      &path);
    if (r == api::kOk) {
        r = m_pExtents->UpdateKeyAndRecord(nullptr, home->ext, &path);
    }
    m_pExtents->ClearPath(&path);
    return r;
}

// Deletes the overflow records of a fork from file block `after` on.
Result CCheckHfs::DeleteOverflowAfter(uint32_t fileId, uint8_t forkType, uint32_t after) {
    if (m_pExtents->Header().treeDepth == 0) {
        return api::kOk;
    }
    for (;;) {
        HfsExtentKey key = {10, forkType, 0, fileId, after};
        HfsExtentKey found = {};
        uint32_t keyLength = sizeof(found);
        HfsExtent extents[8];
        uint32_t got = sizeof(extents);
        HfsFindData path;
        bool hit = false;
        Result r = m_pExtents->FindEntry(&key, fileId, &path, &hit, extents, &got, &found,
                                         &keyLength);
        if (r == api::kOk && !hit) {
            got = sizeof(extents);
            r = m_pExtents->IncPos(0, extents, sizeof(extents), &got, &found, sizeof(found),
                                   &keyLength, &path);
        }
        m_pExtents->ClearPath(&path);
        if (r == api::kErrNotFound ||
            (r == api::kOk && (found.fileID != fileId || found.forkType != forkType))) {
            return api::kOk;
        }
        if (r != api::kOk) {
            return r;
        }
        BTReserve reserve;
        r = m_pExtents->ReserveSpace(0x10001, &reserve);
        if (r == api::kOk) {
            r = m_pExtents->DeleteRecord(&found, fileId, false);
            m_pExtents->EndReserve(&reserve);
        }
        if (r != api::kOk) {
            return r;
        }
    }
}

// The fork ends before its first extent past the volume: what lies after
// it, in its record and in later overflow records, goes, and the fork's
// sizes follow. The blocks that nothing names any more are freed by the
// recheck's bitmap repair.
Result CCheckHfs::FixBadExtents() {
    for (const auto& b : m_badExtents) {
        if (b.index >= kAttrIndex) {
            continue;
        }
        ExtentHome home;
        Result r = LoadExtentHome(b.fileId, b.forkType, b.index, b.fileBlock, &home);
        if (r == api::kErrNotFound) {
            continue;
        }
        if (r != api::kOk) {
            return r;
        }
        const uint32_t first = b.index % kOverflowIndex;
        uint32_t blocks = home.overflow ? b.fileBlock : 0;
        for (uint32_t i = 0; i < 8; ++i) {
            if (i >= first) {
                home.extents[i] = {};
            }
            blocks += home.extents[i].blockCount;
        }
        if (home.overflow && first == 0) {
            // An empty overflow record is no record: it goes with the rest.
            r = DeleteOverflowAfter(b.fileId, b.forkType, b.fileBlock);
        } else {
            r = StoreExtentHome(&home);
            if (r == api::kOk) {
                r = DeleteOverflowAfter(b.fileId, b.forkType, home.overflow ? b.fileBlock + 1 : 0);
            }
        }
        if (r != api::kOk) {
            return r;
        }
        home.fork->totalBlocks = blocks;
        const uint64_t logical = home.fork->logicalSize;
        home.fork->logicalSize = std::min(logical, uint64_t(blocks) << m_blockShift);
        r = UpdateRecord(home.key, home.rec);
        if (r != api::kOk) {
            return r;
        }
        Say("Extents of file %u past the volume are cut.", b.fileId);
    }
    return api::kOk;
}

void CCheckHfs::AddCrossed(uint32_t first, uint32_t end) {
    if (first >= end) {
        return;
    }
    auto it = m_crossed.upper_bound(first);
    if (it != m_crossed.begin()) {
        auto before = std::prev(it);
        if (before->second >= first) {
            first = before->first;
            end = std::max(end, before->second);
            it = m_crossed.erase(before);
        }
    }
    while (it != m_crossed.end() && it->first <= end) {
        end = std::max(end, it->second);
        it = m_crossed.erase(it);
    }
    m_crossed[first] = end;
}

bool CCheckHfs::Crosses(uint32_t start, uint32_t count) const {
    const uint64_t end = uint64_t(start) + count;
    auto it = m_crossed.upper_bound(start);
    if (it != m_crossed.begin() && std::prev(it)->second > start) {
        return true;
    }
    return it != m_crossed.end() && it->first < end;
}

namespace {

// A tree walk's record callback as a closure.
struct RecordVisit {
    std::function<void(const uint8_t* key, const uint8_t* data, uint16_t size)> visit;
    static Result Thunk(void* context, const uint8_t* key, const uint8_t* data, uint16_t size,
                        int32_t*) {
        static_cast<RecordVisit*>(context)->visit(key, data, size);
        return api::kOk;
    }
};

}  // namespace

// The order of a walk says nothing of who owned the blocks first: every
// claim is gathered before one is chosen. The volume's own structures come
// first; of the files, the one made first (the lower identifier): a block
// cannot have gone to a later file while an earlier one held it, unless
// the allocation was broken, so the later claim is the damaged one.
Result CCheckHfs::FindOrigOverlapFiles(int32_t* count) {
    std::vector<SharedExtent> claims;
    std::vector<uint16_t> name;
    auto take = [&](uint32_t fileId, uint8_t forkType, uint32_t base, uint32_t fileBlock,
                    const HfsExtent* x) {
        for (uint32_t i = 0; i < 8; ++i) {
            if (x[i].blockCount != 0 && Crosses(x[i].startBlock, x[i].blockCount)) {
                claims.push_back({fileId, forkType, base + i, fileBlock, x[i].startBlock,
                                  x[i].blockCount,
                                  base == kAttrIndex ? name : std::vector<uint16_t>()});
            }
        }
    };
    // What the volume keeps for itself, under identifier 0: the boot
    // blocks with the header, and the alternate header's blocks.
    HfsExtent reserved[8] = {};
    reserved[0] = {0, (m_vh.blockSize + 1535) >> m_blockShift};
    reserved[1] = {m_vh.totalBlocks - m_tailBlocks, m_tailBlocks};
    take(0, 0, 0, 0, reserved);
    for (uint32_t id : {kHfsAllocationFileID, kHfsExtentsFileID, kHfsCatalogFileID,
                        kHfsAttributesFileID, kHfsStartupFileID}) {
        take(id, 0, 0, 0, TreeFork(id)->extents);
    }
    BTCheckOut scratch;
    RecordVisit catalog{[&](const uint8_t*, const uint8_t* data, uint16_t size) {
        if (size < 248 || size > sizeof(HfsCatalogRec) || base::LoadBe16(data) != kHfsFileRecord) {
            return;
        }
        const HfsCatalogRec rec = HostCatRec(data, size);
        take(rec.file.fileID, 0, 0, 0, rec.file.dataFork.extents);
        take(rec.file.fileID, 0xFF, 0, 0, rec.file.resourceFork.extents);
    }};
    Result r = m_pCatalog->Check(nullptr, &scratch, RecordVisit::Thunk, &catalog, false);
    RecordVisit overflow{[&](const uint8_t* key, const uint8_t* data, uint16_t size) {
        if (size < 64) {
            return;
        }
        HfsExtentKey k;
        SwapExtKey(&k, key);
        HfsExtent x[8];
        SwapExtents(x, data);
        take(k.fileID, k.forkType, kOverflowIndex, k.startBlock, x);
    }};
    if (r == api::kOk) {
        r = m_pExtents->Check(nullptr, &scratch, RecordVisit::Thunk, &overflow, false);
    }
    RecordVisit attributes{[&](const uint8_t* key, const uint8_t* data, uint16_t size) {
        const uint32_t type = size >= 4 ? base::LoadBe32(data) : 0;
        HfsExtent x[8];
        if (type == 0x20 && size >= 88) {
            SwapExtents(x, data + 24);
        } else if (type == 0x30 && size >= 72) {
            SwapExtents(x, data + 8);
        } else {
            return;
        }
        name.assign(std::min<uint32_t>(base::LoadBe16(key + 12), 127), 0);
        for (size_t i = 0; i < name.size(); ++i) {
            name[i] = base::LoadBe16(key + 14 + 2 * i);
        }
        take(base::LoadBe32(key + 4), 1, kAttrIndex, base::LoadBe32(key + 8), x);
    }};
    if (r == api::kOk && m_pAttributes != nullptr) {
        r = m_pAttributes->Check(nullptr, &scratch, RecordVisit::Thunk, &attributes, false);
    }
    m_crossed.clear();
    if (r != api::kOk) {
        return r;
    }
    // Groups of extents that share blocks, one by one.
    auto rank = [](const SharedExtent& e) {
        return std::make_tuple(e.fileId >= kHfsFirstUserID, e.fileId, e.forkType, e.fileBlock,
                               e.index);
    };
    // Extents that meet form one group: by start, each group ends where
    // the next extent starts past every end so far.
    std::vector<size_t> byStart(claims.size());
    for (size_t k = 0; k < claims.size(); ++k) {
        byStart[k] = k;
    }
    std::stable_sort(byStart.begin(), byStart.end(), [&](size_t a, size_t b) {
        return claims[a].start < claims[b].start;
    });
    for (size_t at = 0; at < byStart.size();) {
        std::vector<size_t> group{byStart[at]};
        uint64_t end = uint64_t(claims[byStart[at]].start) + claims[byStart[at]].count;
        for (++at; at < byStart.size() && claims[byStart[at]].start < end; ++at) {
            group.push_back(byStart[at]);
            end = std::max(end, uint64_t(claims[byStart[at]].start) + claims[byStart[at]].count);
        }
        if (group.size() < 2) {
            continue;
        }
        size_t keeper = group[0];
        for (size_t k : group) {
            if (rank(claims[k]) < rank(claims[keeper])) {
                keeper = k;
            }
        }
        const SharedExtent& keep = claims[keeper];
        Say("Blocks [0x%x 0x%x) stay with file %u.", keep.start, keep.start + keep.count,
            keep.fileId);
        m_kept.push_back(keep);
        for (size_t k : group) {
            if (k == keeper) {
                continue;
            }
            const SharedExtent& other = claims[k];
            if (other.fileId < kHfsFirstUserID) {
                // Two of the volume's own structures in one place: nothing
                // here can tell which is right.
                Say("Blocks [0x%x 0x%x) of file %u are shared with file %u.", other.start,
                    other.start + other.count, other.fileId, keep.fileId);
                *count = -1;
                m_kept.push_back(other);
                continue;
            }
            m_shared.push_back(other);
        }
    }
    std::stable_sort(m_shared.begin(), m_shared.end(),
                     [](const SharedExtent& a, const SharedExtent& b) {
                         return a.count > b.count;
                     });
    return api::kOk;
}

Result CCheckHfs::ScanBadBlocks(int32_t* count) {
    t_BadBlock* list = nullptr;
    const uint32_t total = m_vh.totalBlocks;
    Result r = VerifyBytes(0, uint64_t(total) << m_blockShift, m_pDevice, m_pMM, m_pSink,
                           "volume", &list);
    if (r != api::kOk) {
        return r;
    }
    // The boot blocks and the header are no blocks a file could lose.
    const uint32_t head = (m_vh.blockSize + 1535) >> m_blockShift;
    const uint64_t block = uint64_t(1) << m_blockShift;
    std::vector<HfsExtent> fresh;
    uint32_t blocks = 0;
    for (const t_BadBlock* b = list; b != nullptr && b->length != 0; ++b) {
        const uint64_t end = std::min<uint64_t>((b->offset + b->length + block - 1) >> m_blockShift,
                                                total);
        for (uint64_t k = b->offset >> m_blockShift; k < end; ++k) {
            if (k < head || IsBlockBad(uint32_t(k), 1, nullptr)) {
                continue;
            }
            if (!fresh.empty() &&
                uint64_t(fresh.back().startBlock) + fresh.back().blockCount == k) {
                ++fresh.back().blockCount;
            } else {
                fresh.push_back({uint32_t(k), 1});
            }
            ++blocks;
        }
    }
    if (list != nullptr) {
        m_pMM->Free(list);
    }
    if (fresh.empty()) {
        return api::kOk;
    }
    for (const HfsExtent& x : fresh) {
        Say("Unreadable blocks [0x%x 0x%x) are not in the bad-block file.", x.startBlock,
            x.startBlock + x.blockCount);
    }
    *count = 1;
    if (!m_fix) {
        return api::kOk;
    }
    // The bad-block file's records are written anew: what they held, then
    // what the scan found.
    std::vector<HfsExtent> all;
    if (m_pExtents->Header().treeDepth != 0) {
        HfsExtentKey key = {10, 0, 0, kHfsBadBlockFileID, 0};
        HfsExtentKey found = {};
        uint32_t keyLength = sizeof(found);
        HfsExtent x[8];
        uint32_t got = sizeof(x);
        HfsFindData path;
        bool hit = false;
        r = m_pExtents->FindEntry(&key, kHfsBadBlockFileID, &path, &hit, x, &got, &found,
                                  &keyLength);
        if (r == api::kOk && !hit) {
            got = sizeof(x);
            r = m_pExtents->IncPos(0, x, sizeof(x), &got, &found, sizeof(found), &keyLength,
                                   &path);
        }
        while (r == api::kOk && found.fileID == kHfsBadBlockFileID && found.forkType == 0) {
            for (const HfsExtent& e : x) {
                if (e.blockCount != 0) {
                    all.push_back(e);
                }
            }
            got = sizeof(x);
            keyLength = sizeof(found);
            r = m_pExtents->IncPos(0, x, sizeof(x), &got, &found, sizeof(found), &keyLength,
                                   &path);
        }
        m_pExtents->ClearPath(&path);
        if (r != api::kOk && r != api::kErrNotFound) {
            return r;
        }
    }
    all.insert(all.end(), fresh.begin(), fresh.end());
    r = StartTransaction();
    if (r != api::kOk) {
        return r;
    }
    r = DeleteOverflowAfter(kHfsBadBlockFileID, 0, 0);
    uint32_t vbn = 0;
    for (size_t i = 0; r == api::kOk && i < all.size(); i += 8) {
        HfsExtent extents[8] = {};
        const uint32_t first = vbn;
        for (size_t k = 0; k < 8 && i + k < all.size(); ++k) {
            extents[k] = all[i + k];
            vbn += extents[k].blockCount;
        }
        HfsExtentKey key = {10, 0, 0, kHfsBadBlockFileID, first};
        BTReserve reserve;
        r = m_pExtents->ReserveSpace(0x10001, &reserve);
        if (r == api::kOk) {
            r = m_pExtents->InsertRecord(&key, kHfsBadBlockFileID, extents, sizeof(extents));
            m_pExtents->EndReserve(&reserve);
        }
    }
    r = FinishTransaction(r);
    if (r != api::kOk) {
        return r;
    }
    Say("%u unreadable blocks are added to the bad-block file.", blocks);
    m_badRuns.Trim(0);
    return m_pExtents->LoadBadBlocks(&m_badRuns);
}

Result CCheckHfs::CopyBlocks(uint32_t fileId, uint32_t from, uint32_t to, uint32_t count) {
    const uint32_t chunk = 256;
    std::vector<uint8_t> buffer(size_t(chunk) << m_blockShift);
    const uint64_t block = uint64_t(1) << m_blockShift;
    for (uint32_t done = 0; done < count; done += chunk) {
        const uint32_t n = std::min(chunk, count - done);
        const uint64_t bytes = uint64_t(n) << m_blockShift;
        Result r = DoIo(uint64_t(from + done) << m_blockShift, bytes, buffer.data(), 0);
        if (r != api::kOk) {
            // Block by block: what cannot be read is lost, the rest is kept.
            for (uint32_t k = 0; k < n; ++k) {
                uint8_t* at = buffer.data() + (uint64_t(k) << m_blockShift);
                if (DoIo(uint64_t(from + done + k) << m_blockShift, block, at, 0) != api::kOk) {
                    Say("Block 0x%x of file %u can not be read: zeros are written in its place.",
                        from + done + k, fileId);
                    std::memset(at, 0, size_t(block));
                }
            }
        }
        r = DoIo(uint64_t(to + done) << m_blockShift, bytes, buffer.data(), 1);
        if (r != api::kOk) {
            return r;
        }
    }
    return api::kOk;
}

// Each extent that is not its group's keeper gets blocks of its own with a
// copy of what it shared; its old blocks that no kept extent holds are
// freed once every copy is made.
Result CCheckHfs::FixSharedExtents() {
    Say("Fixing %u overlapping extents.", uint32_t(m_shared.size()));
    std::vector<SharedExtent> moved;
    std::vector<SharedExtent> stay = m_kept;
    bool noSpace = false;
    // New blocks in one piece, then the shared data copied into them; the
    // copy lands before the record names it.
    auto relocate = [&](const SharedExtent& s, HfsExtent* extent, bool* done) -> Result {
        *done = false;
        uint32_t lbn = 0;
        uint32_t length = 0;
        Result r = LookForFreeSpace(0, extent->blockCount, &lbn, &length, 0x40000000);
        if (r != api::kOk || length < extent->blockCount) {
            noSpace = true;
            return api::kOk;
        }
        if (m_pBitmap->MarkAsUsed(lbn, extent->blockCount) != 0) {
            return api::kErrInvalid;
        }
        r = CopyBlocks(s.fileId, extent->startBlock, lbn, extent->blockCount);
        if (r != api::kOk) {
            // Nothing owns the new place yet.
            (void)m_pBitmap->MarkAsFree(lbn, extent->blockCount);
            return r;
        }
        Say("File %u gets its own copy of blocks [0x%x 0x%x).", s.fileId, extent->startBlock,
            extent->startBlock + extent->blockCount);
        extent->startBlock = lbn;
        *done = true;
        return api::kOk;
    };
    for (const auto& s : m_shared) {
        if (s.index >= kAttrIndex) {
            if (m_pAttributes == nullptr) {
                stay.push_back(s);
                continue;
            }
            alignas(8) HfsAttrKey key = {};
            key.fileID = s.fileId;
            key.startBlock = s.fileBlock;
            key.nameLength = uint16_t(s.name.size());
            std::copy(s.name.begin(), s.name.end(), key.name);
            key.keyLength = uint16_t(12 + 2 * key.nameLength);
            alignas(8) uint8_t rec[sizeof(HfsAttrForkRec)] = {};
            uint32_t got = 0;
            HfsFindData path;
            path.valid = true;
            Result r = m_pAttributes->FindRecord(&key, s.fileId, rec, sizeof(rec), &got, &path);
            uint32_t type = 0;
            std::memcpy(&type, rec, 4);
            HfsExtent* extents = nullptr;
            if (r == api::kOk && type == 0x20 && got >= sizeof(HfsAttrForkRec)) {
                extents = reinterpret_cast<HfsAttrForkRec*>(rec)->fork.extents;
            } else if (r == api::kOk && type == 0x30 && got >= sizeof(HfsAttrExtentsRec)) {
                extents = reinterpret_cast<HfsAttrExtentsRec*>(rec)->extents;
            }
            HfsExtent* extent = extents == nullptr ? nullptr : &extents[s.index % kOverflowIndex];
            bool done = false;
            if (extent != nullptr && extent->startBlock == s.start &&
                extent->blockCount == s.count) {
                r = relocate(s, extent, &done);
                if (r == api::kOk && done) {
                    r = m_pAttributes->UpdateKeyAndRecord(nullptr, rec, &path);
                }
            }
            m_pAttributes->ClearPath(&path);
            if (r != api::kOk && r != api::kErrNotFound) {
                return r;
            }
            (done ? moved : stay).push_back(s);
            continue;
        }
        ExtentHome home;
        Result r = LoadExtentHome(s.fileId, s.forkType, s.index, s.fileBlock, &home);
        if (r == api::kErrNotFound) {
            stay.push_back(s);
            continue;
        }
        if (r != api::kOk) {
            return r;
        }
        HfsExtent& extent = home.extents[s.index % kOverflowIndex];
        if (extent.startBlock != s.start || extent.blockCount != s.count) {
            stay.push_back(s);
            continue;
        }
        bool done = false;
        r = relocate(s, &extent, &done);
        if (r != api::kOk) {
            return r;
        }
        if (!done) {
            stay.push_back(s);
            continue;
        }
        r = StoreExtentHome(&home);
        if (r != api::kOk) {
            return r;
        }
        moved.push_back(s);
    }
    if (noSpace) {
        Say("No free space for new extents.");
    }
    for (const SharedExtent& m : moved) {
        for (uint32_t b = m.start; b < m.start + m.count; ++b) {
            const bool held = std::any_of(stay.begin(), stay.end(), [&](const SharedExtent& k) {
                return b >= k.start && b - k.start < k.count;
            });
            if (!held && !m_pBitmap->IsFree(b, 1) && m_pBitmap->MarkAsFree(b, 1) != 0) {
                return api::kErrInvalid;
            }
        }
    }
    return api::kOk;
}

Result CCheckHfs::FixBitmap() {
    const uint32_t total = m_wndEnd;
    for (uint32_t b = m_wndFirst; b < total;) {
        const bool want = Used(b);
        uint32_t e = b + 1;
        while (e < total && Used(e) == want) {
            ++e;
        }
        int32_t r = want ? m_pBitmap->MarkAsUsed(b, e - b) : m_pBitmap->MarkAsFree(b, e - b);
        if (r != 0) {
            return Result(r);
        }
        b = e;
    }
    return api::kOk;
}

Result CCheckHfs::RebuildTree(uint32_t index) {
    CBTreeHfs** slot = index == 0 ? &m_pExtents : index == 1 ? &m_pCatalog : &m_pAttributes;
    CBTreeHfs* old = *slot;
    const uint32_t id = old->Id();
    HfsFork* fork = TreeFork(id);
    if (fork->logicalSize == 0) {
        return api::kErrInvalid;
    }
    const BTHeaderMem header = old->Header();
    if (m_pSink != nullptr) {
        m_pSink->NewProgress(0, header.totalNodes, "Rebuilding %s (%u nodes)", old->LongName(),
                             header.totalNodes);
    }
    // The old file as it stands; a file that goes on in the overflow file
    // would leave overflow records behind and is not rebuilt here.
    const HfsFork oldFork = *fork;
    uint32_t inHeader = 0;
    for (const HfsExtent& x : oldFork.extents) {
        inHeader += x.blockCount;
    }
    HfsRuns oldRuns(m_pMM, HfsRuns::kNoLimit);
    Result r = inHeader == oldFork.totalBlocks ? api::kOk : api::kErrNotSupported;
    for (uint32_t vbn = 0; r == api::kOk && vbn < oldFork.totalBlocks;) {
        uint32_t lbn = 0;
        uint32_t length = 0;
        r = LoadRuns(&oldRuns, &oldFork, 0, id, vbn, &lbn, &length);
        vbn += length;
    }
    std::vector<uint8_t> map;
    const bool haveMap = r == api::kOk && old->MapBits(&map) == api::kOk;
    old->Dtor();
    // The old blocks stay taken while the new file is allocated.
    for (uint64_t i = 0; r == api::kOk && i < oldRuns.Count(); ++i) {
        uint32_t vbn = 0;
        uint32_t lbn = 0;
        uint32_t length = 0;
        if (oldRuns.GetEntry(i, &vbn, &lbn, &length) && lbn != HfsRuns::kHole &&
            m_pBitmap->MarkAsUsed(lbn, length) != 0) {
            r = api::kErrInvalid;
        }
    }
    CBTreeHfs* fresh = nullptr;
    if (r == api::kOk) {
        *fork = {};
        fork->clumpSize = oldFork.clumpSize;
        SetHeaderChanged(id == kHfsExtentsFileID   ? kHdrExtentsFork
                         : id == kHfsCatalogFileID ? kHdrCatalogFork
                                                   : kHdrAttributesFork);
        fresh = new (m_pMM) CBTreeHfs(this, m_pMM, id);
        r = fresh == nullptr ? api::kErrNoMemory
                             : fresh->Create(old->NodeShift(), header.keyCompareType,
                                             oldFork.logicalSize);
    }
    std::vector<uint8_t> node(header.nodeSize);
    alignas(8) uint8_t hostKey[600];
    alignas(8) uint8_t hostRec[600];
    uint8_t diskKey[600];
    uint8_t diskRec[600];
    uint32_t duplicates = 0;
    for (uint32_t n = 1; r == api::kOk && n < header.totalNodes; ++n) {
        if (m_pSink != nullptr) {
            m_pSink->StepIt(1);
            if (m_pSink->IsBreak(false)) {
                r = api::kErrCancelled;
                break;
            }
        }
        // Only nodes the map holds: a free node may keep records of files
        // long deleted, which must not come back.
        if (haveMap && (n / 8 >= map.size() || (map[n / 8] & (0x80u >> (n % 8))) == 0)) {
            continue;
        }
        uint64_t done = 0;
        r = ReadWrite(&oldRuns, &oldFork, 0, id, uint64_t(n) << old->NodeShift(), node.data(),
                      header.nodeSize, &done, 0);
        if (r != api::kOk) {
            break;
        }
        if (int8_t(node[8]) != kBTLeafNode || node[9] != 1) {
            continue;
        }
        const uint32_t records = base::LoadBe16(&node[10]);
        const uint32_t table = header.nodeSize - 2 * (records + 1);
        if (14 + 2 * (records + 1) > header.nodeSize) {
            continue;
        }
        for (uint32_t i = 0; r == api::kOk && i < records; ++i) {
            const uint32_t start = base::LoadBe16(&node[header.nodeSize - 2 * (i + 1)]);
            const uint32_t end = base::LoadBe16(&node[header.nodeSize - 2 * (i + 2)]);
            if (start < 14 || end > table || start + 2 > end) {
                r = api::kErrInconsistent;
                break;
            }
            const uint32_t keySize = base::LoadBe16(&node[start]) + 2u;
            const uint32_t keyArea = (keySize + 1) & ~1u;
            if (keySize > uint32_t(header.maxKeyLength) + 2 || start + keyArea > end ||
                keySize > sizeof(diskKey)) {
                r = api::kErrInconsistent;
                break;
            }
            const uint32_t dataSize = end - start - keyArea;
            const uint8_t* data = &node[start + keyArea];
            bool valid = dataSize <= sizeof(diskRec);
            if (id == kHfsExtentsFileID) {
                valid = valid && dataSize == 64;
            } else if (id == kHfsCatalogFileID && valid) {
                const uint16_t type = dataSize >= 2 ? base::LoadBe16(data) : 0;
                valid = (type == kHfsFolderRecord && dataSize == 88) ||
                        (type == kHfsFileRecord && dataSize == 248) ||
                        ((type == kHfsFolderThread || type == kHfsFileThread) && dataSize >= 10 &&
                         dataSize <= 520);
            }
            if (!valid) {
                r = api::kErrInconsistent;
                break;
            }
            std::memset(diskKey, 0, sizeof(diskKey));
            std::memset(diskRec, 0, sizeof(diskRec));
            std::memset(hostKey, 0, sizeof(hostKey));
            std::memset(hostRec, 0, sizeof(hostRec));
            std::memcpy(diskKey, &node[start], keySize);
            std::memcpy(diskRec, data, dataSize);
            fresh->Convert().keyToHost(hostKey, diskKey);
            fresh->Convert().recToHost(hostRec, diskRec, dataSize);
            const uint32_t keyId = id == kHfsCatalogFileID ? base::LoadBe32(diskKey + 2)
                                                            : base::LoadBe32(diskKey + 4);
            r = fresh->InsertRecord(hostKey, keyId, hostRec, dataSize);
            if (r == api::kErrExists) {
                ++duplicates;
                r = api::kOk;
            }
        }
        if (r == api::kOk && fresh->CachedNodes() > 100) {
            r = fresh->Flush();
        }
    }
    if (r == api::kOk) {
        r = fresh->Flush();
    }
    if (r != api::kOk) {
        Say("Failed to rebuild tree.");
        if (fresh != nullptr) {
            fresh->Dtor();
            delete fresh;
        }
        *fork = oldFork;
        return r == api::kErrJournalTooBig || r == api::kErrCancelled || r == api::kErrNoMemory
                   ? r
                   : api::kErrNotSupported;
    }
    if (duplicates != 0) {
        Say("%u records of the %s were found twice and taken once.", duplicates, old->LongName());
    }
    for (uint64_t i = 0; r == api::kOk && i < oldRuns.Count(); ++i) {
        uint32_t vbn = 0;
        uint32_t lbn = 0;
        uint32_t length = 0;
        if (oldRuns.GetEntry(i, &vbn, &lbn, &length) && lbn != HfsRuns::kHole) {
            r = FreeBlocks(lbn, length);
        }
    }
    delete old;
    *slot = fresh;
    return r;
}

Result CCheckHfs::RepairErrors(bool* recheck, int32_t* count) {
    *recheck = false;
    *count = 0;
    if (m_rebuild[0] || m_rebuild[1] || m_rebuild[2]) {
        // A transaction that grows past the journal starts again, a few
        // times; then the volume is not repairable here.
        for (uint32_t attempt = 0;; ++attempt) {
            Result r = StartTransaction();
            if (r != api::kOk) {
                return r;
            }
            for (uint32_t t : {1u, 0u, 2u}) {
                if (r == api::kOk && m_rebuild[t]) {
                    r = RebuildTree(t);
                }
            }
            if (r == api::kOk) {
                r = FinishTransaction(api::kOk);
                if (r != api::kOk) {
                    return r;
                }
                *recheck = true;
                return api::kOk;
            }
            AbortTransaction();
            if (r == api::kErrJournalTooBig && attempt + 1 < kRebuildRetries) {
                // Reopen what the abort left behind.
                for (uint32_t t : {1u, 0u, 2u}) {
                    CBTreeHfs** slot = t == 0 ? &m_pExtents : t == 1 ? &m_pCatalog : &m_pAttributes;
                    if (*slot != nullptr) {
                        const Result o = OpenTree(slot, (*slot)->Id());
                        if (o != api::kOk) {
                            return o;
                        }
                    }
                }
                continue;
            }
            if (r == api::kErrNotSupported || r == api::kErrJournalTooBig) {
                *count = -1;
                return api::kOk;
            }
            return r;
        }
    }
    Result r = StartTransaction();
    if (r != api::kOk) {
        return r;
    }
    // The counted values first: the repairs that add folders count on.
    m_vh.fileCount = m_expected.fileCount;
    m_vh.folderCount = m_expected.folderCount;
    m_vh.nextCatalogID = m_expected.nextCatalogID;
    m_vh.nextAllocation = m_expected.nextAllocation;
    m_vh.createDate = m_expected.createDate;
    m_vh.encodingsBitmap |= m_expected.encodingsBitmap;
    m_vh.rsrcClumpSize = m_expected.rsrcClumpSize;
    m_vh.dataClumpSize = m_expected.dataClumpSize;
    m_vh.extentsFile.clumpSize = m_expected.extentsFile.clumpSize;
    m_vh.catalogFile.clumpSize = m_expected.catalogFile.clumpSize;
    m_vh.allocationFile.clumpSize = m_expected.allocationFile.clumpSize;
    m_vh.attributesFile.clumpSize = m_expected.attributesFile.clumpSize;
    std::memcpy(m_vh.extentsFile.extents, m_expected.extentsFile.extents,
                sizeof(m_vh.extentsFile.extents));
    std::memcpy(m_vh.catalogFile.extents, m_expected.catalogFile.extents,
                sizeof(m_vh.catalogFile.extents));
    std::memcpy(m_vh.allocationFile.extents, m_expected.allocationFile.extents,
                sizeof(m_vh.allocationFile.extents));
    // The bitmap first, while it still is what the find pass computed:
    // the repairs after it allocate through it.
    if (m_bitmapDiffers) {
        const std::vector<SharedExtent> shared = m_shared;
        if (m_wndBits < m_vh.totalBlocks) {
            StartWindow(0);
            r = WalkForks();
            if (r == api::kOk) {
                r = FixBitmap();
            }
            if (r == api::kOk) {
                int32_t unused = 0;
                r = CheckWindows(true, &unused);
            }
        } else {
            r = FixBitmap();
        }
        // The walk again named what the find pass named.
        m_shared = shared;
        m_crossed.clear();
    }
    CBTreeHfs* trees[3] = {m_pExtents, m_pCatalog, m_pAttributes};
    for (uint32_t t = 0; t < 3 && r == api::kOk; ++t) {
        if (trees[t] != nullptr && m_tree[t].map) {
            r = trees[t]->RepairMap(m_tree[t].nodeBits, m_pSink);
        }
    }
    for (uint32_t t = 0; t < 3 && r == api::kOk; ++t) {
        if (trees[t] != nullptr && !m_tree[t].unused.empty()) {
            r = trees[t]->EraseUnused(m_tree[t].unused, m_pSink);
        }
    }
    // The record repairs, in the order they depend on each other; those
    // that move or rename records ask for a second check pass.
    // A flag repair clears its flag first; the test is made when its turn
    // comes, after the repairs before it.
    struct Repair {
        std::function<bool()> pending;
        bool recheck;
        Result (CCheckHfs::*fix)();
        bool* clears = nullptr;
    };
    const bool attributes = m_pAttributes != nullptr;
    const Repair repairs[] = {
        {[&] { return !m_badValences.empty(); }, false, &CCheckHfs::FixValences},
        {[&] { return !m_badChains.empty(); }, false, &CCheckHfs::RepairHardLinkChains},
        {[&] { return !m_badDirChains.empty(); }, true, &CCheckHfs::RepairDirHardLinkChains},
        {[&] { return !m_orphanDirLinks.empty(); }, true, &CCheckHfs::FixOrphanDirLinks},
        {[&] { return !m_badLinkCounts.empty(); }, false, &CCheckHfs::FixLinkCounts},
        {[&] { return !m_badFolderCounts.empty(); }, false, &CCheckHfs::FixFolderCounts},
        {[&] { return !m_orphans.empty(); }, true, &CCheckHfs::FixOrphans},
        {[&] { return !m_lostFolders.empty(); }, true, &CCheckHfs::FixLostFolders},
        {[&] { return !m_missingThreads.empty(); }, true, &CCheckHfs::FixThreads},
        {[&] { return !m_badExtents.empty(); }, true, &CCheckHfs::FixBadExtents},
        {[&] { return !m_badForkSizes.empty(); }, true, &CCheckHfs::FixForkSizes},
        {[&] { return !m_badFlags.empty(); }, false, &CCheckHfs::FixCatalogFlags},
        {[] { return true; }, false, &CCheckHfs::FixDirLinks},
        {[&] { return !m_badModes.empty(); }, false, &CCheckHfs::FixModes},
        {[&] { return !m_illegalNames.empty(); }, true, &CCheckHfs::FixIllegalNames},
        {[&] { return attributes && !m_badAttrForks.empty(); }, true, &CCheckHfs::FixAttrForks},
        {[&] { return attributes && m_orphanAttr; }, true, &CCheckHfs::FixOrphanAttr,
         &m_orphanAttr},
        {[&] { return attributes && m_attrCount; }, true, &CCheckHfs::FixAttrTree, &m_attrCount},
    };
    for (const Repair& repair : repairs) {
        if (r != api::kOk) {
            break;
        }
        if (repair.pending()) {
            *recheck = *recheck || repair.recheck;
            if (repair.clears != nullptr) {
                *repair.clears = false;
            }
            r = (this->*repair.fix)();
        }
    }
    if (r == api::kOk && !m_shared.empty()) {
        *recheck = true;
        r = FixSharedExtents();
        // The files that shared blocks are named for the user's attention.
        uint32_t damaged = 0;
        if (r == api::kOk) {
            r = RootFolder("DamagedFiles", &damaged);
        }
    }
    if (r == api::kOk && m_threadRepair) {
        *recheck = true;
    }
    CloseRoot();
    if (r != api::kOk) {
        AbortTransaction();
        return r;
    }
    m_expected.attributes |= kHfsVolUnmounted | 0x80000000u;
    // The changes above moved blocks and records: the counted values stand
    // unless a recheck follows.
    m_expected.freeBlocks = uint32_t(m_pBitmap->GetZeros());
    m_vh.freeBlocks = m_expected.freeBlocks;
    m_vh.attributes |= kHfsVolUnmounted;
    SetHeaderChanged(kHdrPrimary | kHdrAlternate);
    return EndTransaction();
}

Result CCheckHfs::DoCheck(api::IMessage* sink, api::IDeviceRWBlock* device,
                          const OptCheck* options) {
    m_pSink = sink;
    m_info.Status = kCheckNotSupported;
    m_options = *options;
    m_fix = options->fix != 0 && (options->options & 4) == 0;
    if (m_options.memoryLimit != 0 && m_options.memoryLimit < 8192) {
        m_options.memoryLimit = 8192;
    }
    api::IDeviceRWBlock* devices[1] = {device};
    SetDevices(devices, 1, 0);
    m_volumeFlags |= 0x80000001u;
    // Without the fix flag nothing is written, not even a replay.
    m_readOnly = !m_fix || device->IsReadOnly();
    uint64_t status = 0;
    Result r = ReadVolumeHeaderAndJournal(true, &status);
    if (r != api::kOk) {
        if (r == api::kErrNotRecognised) {
            Say("This is not an HFS+ volume.");
        }
        return api::kErrNotRecognised;
    }
    m_pMM->Free(m_pBlock);
    m_pBlock = static_cast<uint8_t*>(m_pMM->Malloc(m_vh.blockSize, api::kMallocZero));
    if (m_pBlock == nullptr) {
        return api::kErrNoMemory;
    }
    if ((status & kHfsResultJournalReplayed) != 0) {
        Say("Journal is replayed.");
    } else if ((status & kHfsResultJournalKept) != 0) {
        m_jnlNotReplayed = true;
        Say("Journal is not replayed 'cause read-only.");
    }
    Say("Type of the filesystem is HFS+.");
    const bool dirty = (m_vh.attributes & kHfsVolUnmounted) == 0;
    if (dirty) {
        Say("Volume is marked as dirty.");
    }
    Say("Serial number %08X-%08X.", uint32_t(m_vh.volumeId >> 32), uint32_t(m_vh.volumeId));
    m_info.JournalBytes = m_jnl.hdr.size;
    r = LoadBitmap(true);
    if (r != api::kOk) {
        return r;
    }

    int32_t count = 0;
    uint32_t repaired = 0;
    for (uint32_t round = 0;; ++round) {
        m_mounted = false;
        bool recheck = true;
        r = FindErrors(round, &count, &recheck);
        if (r != api::kOk) {
            return r;
        }
        if (round > 2 || count == 0 || count == -1 || !m_fix) {
            break;
        }
        r = RepairErrors(&recheck, &count);
        if (r != api::kOk) {
            return r;
        }
        if (count == -1) {
            break;
        }
        m_mounted = true;
        r = Flush(false);
        if (r != api::kOk) {
            return r;
        }
        ++repaired;
        // A second round proves the repair; it finds nothing when it took.
        Say("Rechecking volume.");
    }
    m_info.TotalClusters = m_vh.totalBlocks;
    m_info.BytesPerCluster = m_vh.blockSize;
    m_info.RecordsChecked = m_vh.fileCount;
    m_info.Files = m_vh.fileCount;
    m_info.Directories = m_vh.folderCount;
    m_info.FreeClusters = m_pBitmap->GetZeros();
    m_info.DirectoryBytes = m_vh.catalogFile.logicalSize;
    m_info.FileBytes = m_fileBytes;
    // The summary has no field of its own for the extra window passes: the
    // u64 the other checks leave 0 carries them.
    m_info.value8 = m_extraPasses;
    if (m_extraPasses != 0) {
        Say("Used %u additional passes to verify the bitmap with memory limit %llu bytes.",
            m_extraPasses, static_cast<unsigned long long>(m_options.memoryLimit));
    }
    if (count != 0) {
        m_info.Files = m_info.RecordsChecked = m_expected.fileCount;
        m_info.Directories = m_expected.folderCount;
        m_info.Status = kCheckErrorsLeft;
        // The volume's name, as the root's opening reads it.
        char name[1024] = {};
        if (m_pCatalog == nullptr || OpenCatRoot() != api::kOk ||
            GetLabel(kNameUtf8, name, sizeof(name)) != api::kOk) {
            name[0] = 0;
        }
        CloseRoot();
        if (count == -1) {
            Say("The volume \"%s\" can't be repaired.", name);
        } else if (repaired != 0) {
            Say("The volume \"%s\"can't be repaired after %u attempts.", name, repaired);
        }
    } else {
        if ((m_vh.attributes & kHfsVolUnmounted) == 0) {
            if (m_fix) {
                m_vh.attributes |= kHfsVolUnmounted;
                SetHeaderChanged(kHdrAttributes);
                m_mounted = true;
                r = Flush(false);
                if (r != api::kOk) {
                    return r;
                }
            }
        }
        if (repaired != 0) {
            m_info.Status = kCheckRepaired;
        } else if (m_info.Status == kCheckNotSupported) {
            m_info.Status = m_jnlNotReplayed && !m_fix ? kCheckLogNotReplayed : kCheckClean;
        }
    }
    for (uint64_t i = 0; i < m_badRuns.Count(); ++i) {
        uint32_t vbn = 0;
        uint32_t lbn = 0;
        uint32_t length = 0;
        if (m_badRuns.GetEntry(i, &vbn, &lbn, &length) && lbn != HfsRuns::kHole) {
            m_info.BadClusters += length;
            ++m_info.BadFragments;
        }
    }
    m_mounted = false;
    return api::kOk;
}

Result CheckHfs(api::IBaseMemoryManager* mm, api::IDeviceRWBlock* device,
                api::IBaseStringManager* sm, api::ITime* time, api::IMessage* sink,
                api::IBaseLog*, const OptCheck* options, CHKDSK_INFO* info) {
    const OptCheck none = {};
    if (options == nullptr) {
        options = &none;
    }
    CCheckHfs* check = CCheckHfs::New(mm, sm, time);
    if (check == nullptr) {
        return api::kErrNoMemory;
    }
    Result r = check->DoCheck(sink, device, options);
    if (info != nullptr) {
        *info = check->m_info;
        if (r != api::kOk) {
            info->Status = kCheckErrorsLeft;
        }
    }
    check->Destroy();
    return r;
}

}  // namespace VOZD
