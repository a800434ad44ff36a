// The archive information and tree over real index files: levels, parent
// and child links, the operations each chain member allows with pinning,
// locking and missing members, and the archive's size on disk.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/api/result_codes.h"
#include "stub1/log_file.h"
#include "stub1/part_guids.h"
#include "stub1/testing/dedup_kit.h"
#include "stub1/testing/log_harness.h"
#include "stub1/vd_arc.h"
#include "stub1/vdarc/vdarccore_list.h"
#include "stub1/vdarc/vdarccore_records.h"
#include "stub1/vdarc/vdarcsupp_info.h"
#include "stub1/vdarc/vdarcsupp_sync.h"
#include "testing/tools.h"

using namespace VD_Arc;
using namespace VD_ArcSupp;
using Item = _VIRTUAL_DRIVES_ARCHIVE_TREE_ITEM;
using Info = _GET_VIRTUAL_DRIVES_ARCHIVE_INFO;

namespace {

// Copies at most one byte less than the field holds into a zero-initialised structure, so the path
// ends in a zero byte even when it is cut. A longer path is shortened without an error.
_STUB_FILE_INFO FileAt(const std::string& path) {
    _STUB_FILE_INFO f{};
    std::strncpy(f.path, path.c_str(), sizeof f.path - 1);
    return f;
}

// One member of a chain: its chain number, its parent's and whether it is
// pinned.
struct Member {
    // The chain number is also expected to be the member's position in the list given to
    // MakeChain, because Arc finds a parent through its place in m_arcs.
    uint32_t index;
    uint32_t parent;
    bool pinned;
};

// Fixture that builds archive chains on disk and reads them back through the list. It owns the
// descriptors in m_arcs. The list's entries belong to the list, and each test frees the trees it
// receives.
class VdArcInfo : public LogHarness {
protected:
    // The archive list outlives a single test, so it is emptied here to keep entries from reaching
    // the next one. The fixture's own descriptors go next, and the base class's teardown runs
    // last.
    void TearDown() override {
        VD_Arc_VDArcList_Clear(false, nullptr);
        for (VDArc* a : m_arcs) {
            VD_Arc_FreeVDArc(a);
        }
        LogHarness::TearDown();
    }
    std::string Folder() { return m_env.dir / "Base"; }
    std::string BasePath() { return Folder() + "/Base.vfi"; }
    // Each increment lives in a folder of its own below the base's folder: number 2 gives
    // Base/Inc2/Inc2.vfi. A test can therefore remove one member's file or leave out its folder
    // without touching the others.
    std::string IncPath(uint32_t i) {
        return Folder() + "/Inc" + std::to_string(i) + "/Inc" + std::to_string(i) + ".vfi";
    }

    // Members must be added in chain order starting with 0, since `parent` is used as a position
    // in m_arcs. Arc(2, 1) reads m_arcs[1] and m_arcs[0], so both must exist already. The new
    // descriptor stays owned by m_arcs, and the returned pointer is borrowed.
    VDArc* Arc(uint32_t index, uint32_t parent) {
        VDArc* a = VD_Arc_AllocVDArc(sizeof(VDArc));
        a->version = kVDArcVersion;
        a->vdKind = 4;
        a->chainNumber = index;
        const std::string path = index == 0 ? BasePath() : IncPath(index);
        // The GUID is derived from the chain number, so increment 2 gets 0xA002. The base's 0xA000
        // is the key that the lock and index lookup tests use.
        a->self.guid = 0xA000 + index;
        std::strncpy(a->self.indexPath, path.c_str(), sizeof a->self.indexPath - 1);
        std::snprintf(a->name, sizeof a->name, "Arc%u", index);
        if (index == 0) {
            // A base is its own base and has no parent, which the all-ones chain number expresses.
            // The copy has to come after the GUID and path have been filled in above.
            a->base = a->self;
            a->parentChainNumber = 0xFFFFFFFF;
        } else {
            a->flags = kVDArcIncrement;
            a->parentChainNumber = parent;
            // Parent and base identities are copied by value from descriptors built earlier, so a
            // later change to those would not show up here.
            a->parent = m_arcs[parent]->self;
            a->base = m_arcs[0]->self;
        }
        m_arcs.push_back(a);
        return a;
    }

    // Writes the base's index file with every member's reference, and an
    // index file of each increment in its own folder.
    void MakeChain(const std::vector<Member>& members) {
        // A failing ASSERT in this helper returns from the helper alone. The calling test goes on,
        // which is why Entry and several tests check their pointers again.
        ASSERT_EQ(plat::testing::RunShell("mkdir -p " + plat::testing::Quote(Folder())), 0);
        // All descriptors are built before anything is written, so the loop below can pair
        // members[i] with m_arcs[i].
        for (const Member& m : members) {
            Arc(m.index, m.parent);
        }
        const _STUB_FILE_INFO base = FileAt(BasePath());
        ASSERT_EQ(VD_Arc_WriteVDArc(nullptr, m_arcs[0], &base, nullptr), 0u);
        for (size_t i = 0; i < members.size(); ++i) {
            // The reference of every member, the base included, goes into the base's index file.
            // Their order there is the order in which CheckItems expects the tree items. The
            // base's descriptor was written above, so position 0 adds just its reference.
            VDArcRef ref;
            VD_Arc_MakeVDArcRef(m_arcs[i], members[i].pinned, &ref);
            ASSERT_EQ(VD_Arc_WriteVDArcRef(nullptr, &ref, &base, nullptr), 0u);
            if (i != 0) {
                const std::string p = IncPath(members[i].index);
                // Cutting the path at its last slash gives the folder, for example Base/Inc1 from
                // Base/Inc1/Inc1.vfi. It has to exist before the descriptor can be written into
                // it.
                ASSERT_EQ(plat::testing::RunShell("mkdir -p " +
                                                  plat::testing::Quote(p.substr(0, p.rfind('/')))),
                          0);
                const _STUB_FILE_INFO f = FileAt(p);
                ASSERT_EQ(VD_Arc_WriteVDArc(nullptr, m_arcs[i], &f, nullptr), 0u);
            }
        }
    }

    // Looks the archive up by path with the refresh argument set, so the index file is read again
    // even if the list knows the archive. The returned entry belongs to the list and must not be
    // freed by the caller.
    VDArcListItem* Entry(const std::string& path) {
        _VIRTUAL_DRIVES_ARCHIVE_SELECTOR s{};
        s.location = FileAt(path);
        uint32_t r = 0;
        VDArcListItem* item = VD_Arc_VDArcList_GetItem(nullptr, nullptr, &s, &r, nullptr, false,
                                                       true, false, false, false);
        EXPECT_NE(item, nullptr) << path << " " << std::hex << r;
        return item;
    }

    // The tree of the archive at `path`, with its information record.
    _GET_VIRTUAL_DRIVES_ARCHIVE_TREE* Tree(const std::string& path, Info* info,
                                           uint32_t expected = 0) {
        VDArcListItem* item = Entry(path);
        if (item == nullptr) {
            return nullptr;
        }
        // Starting from null lets a call that makes no tree come back as null. On success the tree
        // is a heap block that the calling test releases with std::free.
        _GET_VIRTUAL_DRIVES_ARCHIVE_TREE* tree = nullptr;
        VDArcListItem* base = nullptr;
        EXPECT_EQ(VD_ArcSupp_GetVDArcInfo(nullptr, item, info, &base, &tree, nullptr, nullptr),
                  expected);
        return tree;
    }

    dedup_test::Env m_env;
    std::vector<VDArc*> m_arcs;
};

// The expected state of one tree item. Its position in the vector is the item's position in the
// tree, and the fields follow the order of the braces in the tests.
struct Expect {
    uint32_t level;
    bool merge;
    bool remove;
    bool increment;
    bool laterPinned;
};

// Compares a tree with one row per item. The null and count checks come first because the loop
// indexes both sequences. They end this helper without ending the test, so tests that read the
// tree afterwards assert it again.
void CheckItems(_GET_VIRTUAL_DRIVES_ARCHIVE_TREE* tree, const std::vector<Expect>& expected) {
    ASSERT_NE(tree, nullptr);
    ASSERT_EQ(tree->count, expected.size());
    for (uint32_t i = 0; i < tree->count; ++i) {
        const Item& it = tree->items[i];
        // The permission bits come from TreeItemAllowed as one mask. Each test below reduces a bit
        // to true or false, so a mismatch is reported with the item's number.
        const uint32_t ops = TreeItemAllowed(it);
        EXPECT_EQ(it.u32(Item::kOffIndex), i);
        EXPECT_EQ(it.u32(Item::kOffPosition), i);
        EXPECT_EQ(it.u32(Item::kOffLevel), expected[i].level) << i;
        EXPECT_EQ((ops & kAllowMerge) != 0, expected[i].merge) << i;
        EXPECT_EQ((ops & kAllowDelete) != 0, expected[i].remove) << i;
        EXPECT_EQ((ops & kAllowIncrement) != 0, expected[i].increment) << i;
        EXPECT_EQ((it.u16(Item::kOffFlags) & kItemLaterPinned) != 0, expected[i].laterPinned) << i;
        // Reachable and restorable are demanded of each item without a column in Expect, so this
        // helper suits chains whose index files are all present. The test with a missing member
        // checks its items by hand.
        EXPECT_NE(ops & kAllowReachable, 0u) << i;
        EXPECT_NE(ops & kAllowRestore, 0u) << i;
    }
}

// In a chain 0-1-2 the base cannot be merged. A new increment may go on the base or on the last
// member, but not on increment 1, which already has a child. With nothing pinned, all three
// members allow delete.
TEST_F(VdArcInfo, StraightChainAllowsMergeOnIncrementsAndDeleteEverywhere) {
    MakeChain({{0, 0, false}, {1, 0, false}, {2, 1, false}});
    Info info;
    // The question is asked about the middle member, yet the tree must list the whole chain. The
    // complete set of references is in the base's index file, so the call has to get from the
    // increment to its base.
    _GET_VIRTUAL_DRIVES_ARCHIVE_TREE* tree = Tree(IncPath(1), &info);
    CheckItems(tree, {{0, false, true, true, false},
                      {1, true, true, false, false},
                      {2, true, true, true, false}});
    ASSERT_NE(tree, nullptr);
    EXPECT_EQ(tree->baseBranches, 1u);
    // The display names are made from the member's place in the chain. The descriptors themselves
    // are named Arc0 and Arc2, so these checks would fail if the stored name were shown instead.
    EXPECT_EQ(std::string(tree->items[0].TextView(Item::kOffDisplayName, 80)), "Base Image");
    EXPECT_EQ(std::string(tree->items[2].TextView(Item::kOffDisplayName, 80)), "Increment 2");
    // Links: the base's child is increment 1, whose child is increment 2.
    EXPECT_EQ(tree->items[0].u32(Item::kOffChildIndex), 1u);
    EXPECT_EQ(tree->items[1].u32(Item::kOffParentPosition), 0u);
    EXPECT_EQ(tree->items[1].u32(Item::kOffChildIndex), 2u);
    // The last member has no child, and all ones marks the absent link. Zero could not serve,
    // because it is the base's position.
    EXPECT_EQ(tree->items[2].u32(Item::kOffChildPosition), 0xFFFFFFFFu);
    // The path text starts 165 bytes into the location block. The same distance is used for the
    // base and parent locations in the information record below.
    EXPECT_EQ(std::string(tree->items[2].TextView(Item::kOffLocation + 165, 1024)), IncPath(2));
    // The count agrees with the delete column above: three items allow it here, and the pinned
    // chain further down gives 0.
    EXPECT_EQ(VD_ArcSupp_GetVDArcTreeDeleteItemsCount(tree), 3u);
    // The base gets no last item although increments follow it, while increment 1 is answered with
    // increment 2. A caller must be ready for null.
    EXPECT_EQ(VD_ArcSupp_GetVDArcTreeChainLastItem(tree, &tree->items[0]), nullptr);
    EXPECT_EQ(VD_ArcSupp_GetVDArcTreeChainLastItem(tree, &tree->items[1]), &tree->items[2]);
    EXPECT_EQ(VD_ArcSupp_GetVDArcTreeItem(tree, 2), &tree->items[2]);
    // The tree has three items, so number 7 matches none of them and yields null.
    EXPECT_EQ(VD_ArcSupp_GetVDArcTreeItem(tree, 7), nullptr);

    // The record: the increment's own place in the chain, its base and
    // parent, and no boot test without a Windows partition.
    EXPECT_EQ(info.u32(Info::kOffMembers), 3u);
    EXPECT_EQ(info.u32(Info::kOffNextChainNumber), 3u);
    EXPECT_EQ(info.u32(Info::kOffLevel), 1u);
    EXPECT_EQ(info.u32(Info::kOffChainNumber), 1u);
    EXPECT_EQ(info.u32(Info::kOffParentChainNumber), 0u);
    EXPECT_EQ(info.u64(Info::kOffBaseGuid), 0xA000u);
    EXPECT_EQ(std::string(info.TextView(Info::kOffBaseLocation + 165, 1024)), BasePath());
    // Base and parent locations are the same here because increment 1 sits directly on the base.
    EXPECT_EQ(std::string(info.TextView(Info::kOffParentLocation + 165, 1024)), BasePath());
    EXPECT_NE(info.u32(Info::kOffFlags) & (1u << 2), 0u) << "an increment";
    // The record keeps its permissions in three single bytes, lowest first. They are joined to one
    // number: bytes 0x01, 0x02 and 0x04 would give 0x040201.
    const uint32_t allowed = uint32_t(info.u8(Info::kOffAllowed)) |
                             uint32_t(info.u8(Info::kOffAllowed + 1)) << 8 |
                             uint32_t(info.u8(Info::kOffAllowed + 2)) << 16;
    // The record must agree with the tree item of the same member except for boot test and
    // conversion. These descriptors carry no disk records, so there is no Windows partition to
    // allow either of them.
    EXPECT_EQ(allowed, TreeItemAllowed(tree->items[1]) & ~(kAllowBootTest | kAllowConvert));
    std::free(tree);
}

// Pinning increment 2 takes delete away from it and from both members before it. The later-pinned
// mark goes to items 0 and 1 but not to the pinned member itself. Merge and increment stay as in
// the chain without a pin.
TEST_F(VdArcInfo, PinnedLastIncrementStopsDeleteDownTheChain) {
    MakeChain({{0, 0, false}, {1, 0, false}, {2, 1, true}});
    Info info;
    _GET_VIRTUAL_DRIVES_ARCHIVE_TREE* tree = Tree(BasePath(), &info);
    CheckItems(tree, {{0, false, false, true, true},
                      {1, true, false, false, true},
                      {2, true, false, true, false}});
    EXPECT_EQ(VD_ArcSupp_GetVDArcTreeDeleteItemsCount(tree), 0u);
    EXPECT_NE(info.u32(Info::kOffFlags) & (1u << 18), 0u) << "a later member is pinned";
    // The record was asked for the base, so its parent number is the all-ones value that Arc
    // stored for a member without a parent.
    EXPECT_EQ(info.u32(Info::kOffParentChainNumber), 0xFFFFFFFFu);
    std::free(tree);
}

// Both increments name the base as parent, so both are on level 1 and both may take a new
// increment. Neither can be merged, unlike increment 1 of the straight chain, which sits on the
// same base without a sibling.
TEST_F(VdArcInfo, TwoBranchesOnTheBase) {
    MakeChain({{0, 0, false}, {1, 0, false}, {2, 0, false}});
    Info info;
    _GET_VIRTUAL_DRIVES_ARCHIVE_TREE* tree = Tree(BasePath(), &info);
    CheckItems(tree, {{0, false, true, true, false},
                      {1, false, true, true, false},
                      {1, false, true, true, false}});
    ASSERT_NE(tree, nullptr);
    EXPECT_EQ(tree->baseBranches, 2u);
    // An item has room for one child index. With increments 1 and 2 both on the base, it must hold
    // 2.
    EXPECT_EQ(tree->items[0].u32(Item::kOffChildIndex), 2u) << "the later one";
    std::free(tree);
}

TEST_F(VdArcInfo, LockedBaseAndMissingMember) {
    MakeChain({{0, 0, false}, {1, 0, false}, {2, 1, false}});
    // Only the index file goes. The member's reference is still in the base's file, so the tree
    // keeps three items and the third becomes the unreachable one.
    ASSERT_EQ(unlink(IncPath(2).c_str()), 0);
    unsigned error = 0;
    // The lock is taken under the base's GUID and path, not under those of an increment, yet the
    // loop below expects the locked flag on each member of the chain.
    const VD_Arc::_VDGuid key = 0xA000;
    ASSERT_TRUE(VD_ArcSuppSync::VD_ArcSuppSync_Lock_UpdateVDArcLockAt(&key, BasePath().c_str(),
                                                                      nullptr, true, false, &error))
        << std::hex << error;
    Info info;
    _GET_VIRTUAL_DRIVES_ARCHIVE_TREE* tree = Tree(BasePath(), &info);
    // The lock is released as soon as the tree has been read and before any assertion on it, so a
    // failing check cannot leave the base locked.
    VD_ArcSuppSync::VD_ArcSuppSync_Lock_UpdateVDArcLockAt(&key, BasePath().c_str(), nullptr, false,
                                                          false, &error);
    ASSERT_NE(tree, nullptr);
    ASSERT_EQ(tree->count, 3u);
    for (uint32_t i = 0; i < 3; ++i) {
        const Item& it = tree->items[i];
        const uint32_t ops = TreeItemAllowed(it);
        EXPECT_NE(it.u16(Item::kOffFlags) & kItemLocked, 0) << i;
        // 0x7C covers bits 2 to 6. Together with pin and label these are the operations a locked
        // chain must refuse, for the reachable members as well as for the missing one.
        EXPECT_EQ(ops & (0x7Cu | kAllowPin | kAllowLabel), 0u) << i;
    }
    // The missing member: not reachable, only bits 0, 3 and 4 may stand,
    // and the lock took 3 and 4.
    EXPECT_EQ(TreeItemAllowed(tree->items[2]), 0u);
    // Restoring increment 1 stays possible under the lock.
    EXPECT_NE(TreeItemAllowed(tree->items[1]) & kAllowRestore, 0u);
    EXPECT_NE(info.u32(Info::kOffFlags) & (1u << 21), 0u) << "locked";
    std::free(tree);

    // Unlocked again, the missing member allows delete and nothing else.
    tree = Tree(BasePath(), &info);
    ASSERT_NE(tree, nullptr);
    // The shift binds tighter than the bitwise or, so the expected mask is kAllowDelete together
    // with bit 4. Equality also rules out every other bit.
    EXPECT_EQ(TreeItemAllowed(tree->items[2]), kAllowDelete | 1u << 4);
    std::free(tree);
}

// An entry made from a selector alone has no descriptor to describe. The call still succeeds: it
// fills in what the selector knows, makes no tree and leaves delete as the permission in the first
// byte.
TEST_F(VdArcInfo, EntryWithoutDescriptorAllowsOnlyDelete) {
    _VIRTUAL_DRIVES_ARCHIVE_SELECTOR s{};
    s.location = FileAt("/nowhere/X.vfi");
    std::memset(s.jobGuid1, 0x42, 16);
    std::strcpy(s.password, "kept");
    VDArcListItem* item = VD_Arc_VDArcList_AddUpdateItem(nullptr, false, nullptr, &s, 0);
    ASSERT_NE(item, nullptr);
    Info info;
    // The order of the two fills matters. The whole record is marked with 0xEE first and its first
    // 2140 bytes are then zeroed, so a byte past that point that is still 0xEE was not written by
    // the call.
    std::memset(info.raw, 0xEE, sizeof info.raw);
    std::memset(info.raw, 0, 2140);
    _GET_VIRTUAL_DRIVES_ARCHIVE_TREE* tree = nullptr;
    EXPECT_EQ(VD_ArcSupp_GetVDArcInfo(nullptr, item, &info, nullptr, &tree, nullptr, nullptr), 0u);
    EXPECT_EQ(tree, nullptr);
    EXPECT_EQ(info.u8(Info::kOffAllowed), kAllowDelete);
    EXPECT_EQ(info.u8(Info::kOffRequest), 0xEE) << "the request words are the caller's";
    EXPECT_EQ(std::string(info.TextView(Info::kOffLocation + 165, 1024)), "/nowhere/X.vfi");
    // The entry's selector was given the password "kept". This byte was zeroed before the call and
    // must still be zero afterwards.
    EXPECT_EQ(info.u8(1883), 0) << "no password handed out";
    // A null entry is answered with an error code and not with an empty record.
    EXPECT_EQ(VD_ArcSupp_GetVDArcInfo(nullptr, nullptr, &info, nullptr, nullptr, nullptr, nullptr),
              api::kEngBadParam);
}

// Files in the index file's folder are matched to a disk by the image name without its ending,
// ignoring case. HDD-0.part2 therefore counts for hdd-0.vhd, while other.vhd does not.
TEST_F(VdArcInfo, ArchiveSizeCountsIndexAndImagesOfEachDisk) {
    ASSERT_EQ(plat::testing::RunShell("mkdir -p " + plat::testing::Quote(Folder())), 0);
    // Two disk records naming hdd-0.vhd and hdd-1.vhd.
    const size_t length = sizeof(VDArc) + 2 * sizeof(_VDArcDisk);
    VDArc* a = VD_Arc_AllocVDArc(length);
    a->version = kVDArcVersion;
    a->vdKind = 4;
    a->diskCount = 2;
    // Disk records follow the fixed header directly. Neither disk has partition records here, so
    // the second one starts exactly one _VDArcDisk after the first, and each record's length is
    // the plain structure size.
    auto* d0 = reinterpret_cast<_VDArcDisk*>(reinterpret_cast<uint8_t*>(a) + sizeof(VDArc));
    auto* d1 = d0 + 1;
    for (auto [d, name] : {std::pair{d0, "hdd-0.vhd"}, std::pair{d1, "hdd-1.vhd"}}) {
        d->length = sizeof(_VDArcDisk);
        std::strcpy(d->imageName, name);
    }
    const std::string index = BasePath();
    // The index file is a hundred letters and no real index. That is enough because the disks are
    // taken from the descriptor passed in and the file contributes just its size.
    ASSERT_TRUE(plat::testing::WriteFile(index, std::string(100, 'i')));
    ASSERT_TRUE(plat::testing::WriteFile(Folder() + "/hdd-0.vhd", std::string(1000, 'a')));
    ASSERT_TRUE(plat::testing::WriteFile(Folder() + "/HDD-0.part2", std::string(10, 'b')));
    ASSERT_TRUE(plat::testing::WriteFile(Folder() + "/hdd-1.vhd", std::string(5000, 'c')));
    ASSERT_TRUE(plat::testing::WriteFile(Folder() + "/other.vhd", std::string(7, 'd')));
    // A folder whose name fits disk 0 must add nothing to the sum.
    ASSERT_EQ(plat::testing::RunShell("mkdir -p " + plat::testing::Quote(Folder() + "/hdd-0.d")),
              0);
    const _STUB_FILE_INFO f = FileAt(index);
    // No disk number means all disks: 100 for the index, 1000 and 10 for disk 0 and 5000 for disk
    // 1, together 6110. The 7 bytes of other.vhd are left out.
    EXPECT_EQ(VD_ArcSupp_GetArcSize(nullptr, a, &f, nullptr), 100u + 1000 + 10 + 5000);
    const uint32_t one = 1;
    // With a disk number the index file is still counted, so disk 1 alone gives 5100. The numbers
    // start at 0, which makes 1 the second record.
    EXPECT_EQ(VD_ArcSupp_GetArcSize(nullptr, a, &f, &one), 100u + 5000);
    const _STUB_FILE_INFO missing = FileAt(Folder() + "/none.vfi");
    // When the index file does not exist the result is 0, even though the images in the same
    // folder are there. A null descriptor also gives 0.
    EXPECT_EQ(VD_ArcSupp_GetArcSize(nullptr, a, &missing, nullptr), 0u);
    EXPECT_EQ(VD_ArcSupp_GetArcSize(nullptr, nullptr, &f, nullptr), 0u);
    // This descriptor was allocated outside Arc and is not in m_arcs, so the test has to free it.
    VD_Arc_FreeVDArc(a);
}

}  // namespace

namespace {

// A chain kept in the job history: each member's descriptor by its
// history GUID, and the chain's references with one record per member.
class ChainHistory final : public IVDArcJobHistory {
public:
    // Member i has a history GUID of sixteen bytes 0x70 + i, and the first two bytes are enough to
    // tell them apart: 0x71 0x71 selects arcs[1]. The caller receives a copy to own, so the
    // fixture's descriptor is not freed twice.
    uint32_t ReadVDArc(const uint8_t* guid, VDArc** d, uint64_t* size) override {
        for (size_t i = 0; i < arcs.size(); ++i) {
            if (guid[0] == 0x70 + i && guid[1] == 0x70 + i) {
                *d = VD_Arc_CopyVDArc(arcs[i]);
                *size = 1;
                return 0;
            }
        }
        return kJdbErrNotFound;
    }
    uint32_t ReadVDArcInfo(const uint8_t*, JobArchiveInfo*) override { return kJdbErrNotFound; }
    // Ignores the GUID and returns the whole chain whichever member is asked for. References and
    // history records are appended in step, so position i in both vectors belongs to the same
    // member. refReads counts the calls, which lets the test see whether caching works.
    uint32_t ReadVDArcRefs(const uint8_t*, std::vector<VDArcRef>* refs,
                           std::vector<_STUB_JOB_HISTORY_ITEM>* items) override {
        ++refReads;
        for (size_t i = 0; i < arcs.size(); ++i) {
            VDArcRef ref;
            VD_Arc_MakeVDArcRef(arcs[i], false, &ref);
            refs->push_back(ref);
            _STUB_JOB_HISTORY_ITEM item{};
            std::memset(item.bytes, uint8_t(0x70 + i), 16);
            const uint32_t one = 1;
            // The history record is a raw byte array, so the 32-bit number is placed by copying
            // its bytes.
            std::memcpy(item.bytes + 76, &one, 4);
            items->push_back(item);
        }
        return 0;
    }
    uint32_t ValidateVDArc(const uint8_t*, const _STUB_FILE_INFO*) override { return 0; }
    uint32_t GetJobUnc(const uint8_t*, char*, size_t, _NetCredentials*) override {
        return kJdbErrNotFound;
    }
    // The pointers are borrowed from the fixture's m_arcs. This class does not free them.
    std::vector<VDArc*> arcs;
    int refReads = 0;
};

TEST_F(VdArcInfo, MissingIndexOfChainInJobHistoryIsWrittenAgain) {
    ChainHistory history;
    VD_Arc_SetJobHistory(&history);
    // The elements of a braced list are evaluated from left to right, so the base exists before
    // Arc(1, 0) and Arc(2, 1) look up their parents.
    history.arcs = {Arc(0, 0), Arc(1, 0), Arc(2, 1)};
    // The folders of the base and of increment 1 are there, their index
    // files are not; increment 2's folder is gone.
    ASSERT_EQ(plat::testing::RunShell("mkdir -p " + plat::testing::Quote(Folder() + "/Inc1")), 0);

    _VIRTUAL_DRIVES_ARCHIVE_SELECTOR s{};
    // The selector holds just the history GUID of member 0 and no path. The location checked below
    // must therefore come from the descriptor the history returned.
    std::memset(s.jobGuid1, 0x70, 16);
    uint32_t r = 0;
    VDArcListItem* base = VD_Arc_VDArcList_GetItem(nullptr, nullptr, &s, &r, nullptr, false, true,
                                                   false, false, false);
    ASSERT_NE(base, nullptr) << std::hex << r;
    EXPECT_STREQ(base->selector.location.path, BasePath().c_str());
    VD_Arc_VDArcList_SetItemRefsCache(true);
    Info info;
    _GET_VIRTUAL_DRIVES_ARCHIVE_TREE* tree = nullptr;
    // This call is what writes the missing index files. The folder decides the outcome: base and
    // increment 1 become reachable, while increment 2 has no folder to be written into and stays
    // unreachable.
    EXPECT_EQ(VD_ArcSupp_GetVDArcInfo(nullptr, base, &info, nullptr, &tree, nullptr, nullptr), 0u);
    ASSERT_NE(tree, nullptr);
    ASSERT_EQ(tree->count, 3u);
    EXPECT_NE(TreeItemAllowed(tree->items[0]) & kAllowReachable, 0u);
    EXPECT_NE(TreeItemAllowed(tree->items[1]) & kAllowReachable, 0u);
    EXPECT_EQ(TreeItemAllowed(tree->items[2]) & kAllowReachable, 0u);
    EXPECT_NE(TreeItemAllowed(tree->items[2]) & kAllowDelete, 0u)
        << "a member the history knows may still be deleted";
    // The record of member 1 is filled with 0x71, so its first byte shows that items and history
    // records were matched by member.
    EXPECT_EQ(tree->items[1].raw[Item::kOffJobRecord], 0x71) << "its history record is copied";
    std::free(tree);

    // The rewritten index files hold the history's descriptors.
    for (uint32_t i : {0u, 1u}) {
        const _STUB_FILE_INFO f = FileAt(i == 0 ? BasePath() : IncPath(i));
        VDArc* read = nullptr;
        // Reading the files back proves that they were written with the right contents: GUID
        // 0xA000 for the base and 0xA001 for increment 1. Each descriptor read is a new
        // allocation, freed in the same turn.
        ASSERT_EQ(VD_Arc_ReadUpdateVDArc(nullptr, &read, &f, false, nullptr), 0u) << i;
        EXPECT_EQ(uint64_t(read->self.guid), 0xA000u + i);
        VD_Arc_FreeVDArc(read);
    }
    EXPECT_NE(access(IncPath(2).c_str(), F_OK), 0);

    // With caching on, the references are read once into the base entry.
    EXPECT_TRUE(base->refsCached);
    // Asking again, this time without a tree, must use the references kept in the entry. The
    // counter therefore stays at 1.
    EXPECT_EQ(VD_ArcSupp_GetVDArcInfo(nullptr, base, &info, nullptr, nullptr, nullptr, nullptr),
              0u);
    EXPECT_EQ(history.refReads, 1);
    VD_Arc_VDArcList_SetItemRefsCache(false);
    // Turning caching off also drops what the known entries had already cached.
    EXPECT_FALSE(base->refsCached);
    history.arcs.clear();  // the fixture frees them
    VD_Arc_VDArcList_Clear(false, nullptr);
    // The history object is local to this test, so its registration must be withdrawn before it
    // goes out of scope.
    VD_Arc_SetJobHistory(nullptr);
}

}  // namespace

namespace {

// The flags need both the presence bit and a version number. 10 alone and 1 << 16 alone are
// refused, while both together, 65546, allow boot test and conversion.
TEST_F(VdArcInfo, BootTestAndConversionNeedAWindowsPartition) {
    struct Case {
        uint32_t windows;  // the archived partition's Windows version flags
        bool allowed;
    } cases[] = {
        {0, false},
        {10, false},        // no presence bit
        {1u << 16, false},  // no version
        {(1u << 16) | 10, true},
    };
    ASSERT_EQ(plat::testing::RunShell("mkdir -p " + plat::testing::Quote(Folder())), 0);
    for (const Case& c : cases) {
        const size_t length = sizeof(VDArc) + sizeof(_VDArcDisk) + sizeof(_VDArcPart);
        VDArc* a = VD_Arc_AllocVDArc(length);
        a->version = kVDArcVersion;
        a->vdKind = 4;
        // Each case gets a GUID of its own, such as 0xB00A for the flags value 10, so no case can
        // be mistaken for an archive of an earlier turn.
        a->self.guid = 0xB000 + c.windows;
        std::strncpy(a->self.indexPath, BasePath().c_str(), sizeof a->self.indexPath - 1);
        a->base = a->self;
        a->parentChainNumber = 0xFFFFFFFF;
        a->diskCount = 1;
        auto* disk = reinterpret_cast<_VDArcDisk*>(reinterpret_cast<uint8_t*>(a) + sizeof(VDArc));
        // A disk's length includes its partition records, which follow it directly. CheckVDArc
        // below confirms the layout against the total length before anything is written.
        disk->length = sizeof(_VDArcDisk) + sizeof(_VDArcPart);
        disk->partCount = 1;
        std::strcpy(disk->imageName, "hdd-0.vhd");
        auto* part = reinterpret_cast<_VDArcPart*>(disk + 1);
        part->length = sizeof(_VDArcPart);
        part->source.set_u32(_VDPartHandle::kOffWinVersion, c.windows);
        ASSERT_EQ(VD_Arc_CheckVDArc(a, length), 0u);
        // All cases use the same path, so the file of the previous turn is removed first. In the
        // first turn there is none, and the failing unlink is ignored.
        unlink(BasePath().c_str());
        const _STUB_FILE_INFO f = FileAt(BasePath());
        ASSERT_EQ(VD_Arc_WriteVDArc(nullptr, a, &f, nullptr), 0u);
        ASSERT_EQ(VD_Arc_CreateWriteVDArcRef(nullptr, a, &f, false, nullptr), 0u);
        VD_Arc_FreeVDArc(a);
        // Drops the previous case's entry, so the lookup below builds a new one from the file just
        // written.
        VD_Arc_VDArcList_Clear(false, nullptr);

        Info info;
        _GET_VIRTUAL_DRIVES_ARCHIVE_TREE* tree = Tree(BasePath(), &info);
        ASSERT_NE(tree, nullptr);
        // The tree item allows the boot test in all four cases. It is the information record that
        // takes it away when no Windows partition is found.
        EXPECT_NE(TreeItemAllowed(tree->items[0]) & kAllowBootTest, 0u);
        const uint32_t allowed = uint32_t(info.u8(Info::kOffAllowed)) |
                                 uint32_t(info.u8(Info::kOffAllowed + 1)) << 8 |
                                 uint32_t(info.u8(Info::kOffAllowed + 2)) << 16;
        EXPECT_EQ((allowed & kAllowBootTest) != 0, c.allowed) << c.windows;
        EXPECT_EQ((allowed & kAllowConvert) != 0, c.allowed) << c.windows;
        // Incomplete flags are reported as 0 and not passed on: the case with the value 10 must
        // yield 0, the complete one 65546.
        EXPECT_EQ(info.u32(Info::kOffWindowsFlags), c.allowed ? c.windows : 0u);
        EXPECT_EQ(info.u32(Info::kOffDisks), 1u);
        std::free(tree);
    }
}

// The lookup depends on the archive already being in the list, which Entry sees to. The key is the
// first eight bytes of a sixteen-byte selector, and the path returned is borrowed. An unknown key
// or a null selector gives null.
TEST_F(VdArcInfo, IndexInfoOfAKeyComesFromTheList) {
    MakeChain({{0, 0, false}});
    VDArcListItem* item = Entry(BasePath());
    ASSERT_NE(item, nullptr);
    uint8_t selector[16] = {};
    const uint64_t key = 0xA000;
    std::memcpy(selector, &key, sizeof key);
    const _STUB_FILE_INFO* found = VD_ArcSupp_GetVDArcIndexInfo(nullptr, selector);
    ASSERT_NE(found, nullptr);
    EXPECT_STREQ(found->path, BasePath().c_str());
    const uint64_t unknown = 0xDEAD;
    std::memcpy(selector, &unknown, sizeof unknown);
    EXPECT_EQ(VD_ArcSupp_GetVDArcIndexInfo(nullptr, selector), nullptr);
    EXPECT_EQ(VD_ArcSupp_GetVDArcIndexInfo(nullptr, nullptr), nullptr);
}

}  // namespace

namespace {

TEST_F(VdArcInfo, HyperVArchiveShowsItsMachine) {
    MakeChain({{0, 0, false}});
    // The base becomes a machine archive with its record beside the
    // descriptor.
    auto* hv = static_cast<VD_ArcHv::VDArcHv*>(std::calloc(1, sizeof(VD_ArcHv::VDArcHv)));
    hv->length = sizeof *hv;
    hv->version = VD_ArcHv::kVDArcHvVersion;
    hv->dataOffset = 1;
    std::strcpy(hv->name, "Web server");
    hv->words[0] = 5;
    hv->words[1] = 6;
    hv->words[2] = 7;
    hv->created = 86400 * 365;
    const _STUB_FILE_INFO f = FileAt(BasePath());
    ASSERT_EQ(VD_ArcHv::VD_ArcHv_WriteVDArcHv(nullptr, hv, &f, nullptr), 0u);
    std::free(hv);
    VDArcListItem* item = Entry(BasePath());
    ASSERT_NE(item, nullptr);
    // The flag is set on the list's descriptor in memory, because the index file was written
    // without it. It has to be set after Entry, which reads that file.
    item->descriptor->flags |= kVDArcHyperV;

    Info info;
    VD_ArcHv::VDArcHv* machine = nullptr;
    ASSERT_EQ(VD_ArcSupp_GetVDArcInfo(nullptr, item, &info, nullptr, nullptr, &machine, nullptr),
              0u);
    ASSERT_NE(machine, nullptr);
    EXPECT_STREQ(machine->name, "Web server");
    // The machine record handed out belongs to the caller. The checks that follow read the
    // information record, which holds its own copies and does not depend on this one.
    VD_ArcHv::VD_ArcHv_FreeVDArcHv(machine);
    EXPECT_EQ(std::string(info.TextView(Info::kOffMachineName, 260)), "Web server");
    // Eight bytes on from the first 32-bit word is the third one, words[2], which was set to 7.
    EXPECT_EQ(info.u32(Info::kOffMachineWords + 8), 7u);
    EXPECT_EQ(info.u64(Info::kOffMachineTime), 86400u * 365);
    // Just the length of the formatted time is checked, not its text.
    EXPECT_EQ(info.TextView(Info::kOffMachineTimeText, 20).size(), 19u);
    EXPECT_NE(info.u32(Info::kOffFlags) & (1u << 9), 0u) << "a Hyper-V machine archive";
}

}  // namespace

namespace {

// One partition of an archived disk as the dependency search reads it.
struct PartSpec {
    uint64_t flags;
    uint32_t windows;
    uint8_t mbrType;
    // Null means the partition has no type GUID. DiskWith then leaves that field at zero, as the
    // MBR cases need.
    const gpt_type::Bytes* type;
    uint64_t start;
};

// Builds one disk record with its partitions in a single zeroed block, the layout the search
// walks. With three partitions the block is one _VDArcDisk plus three _VDArcPart long. Pointers
// into it last as long as the returned vector does.
std::vector<uint8_t> DiskWith(uint16_t diskFlags, const std::vector<PartSpec>& parts) {
    std::vector<uint8_t> buffer(sizeof(_VDArcDisk) + parts.size() * sizeof(_VDArcPart));
    auto* disk = reinterpret_cast<_VDArcDisk*>(buffer.data());
    disk->length = uint32_t(buffer.size());
    disk->partCount = uint32_t(parts.size());
    disk->source.set_u16(_VDDiskHandle::kOffFlags, diskFlags);
    auto* p = reinterpret_cast<_VDArcPart*>(disk + 1);
    for (const PartSpec& s : parts) {
        p->length = sizeof(_VDArcPart);
        p->source.set_u64(_VDPartHandle::kOffFlags, s.flags);
        p->source.set_u32(_VDPartHandle::kOffWinVersion, s.windows);
        p->source.set_u8(_VDPartHandle::kOffMbrType, s.mbrType);
        p->source.set_u64(_VDPartHandle::kOffStart, s.start);
        if (s.type != nullptr) {
            std::memcpy(p->source.raw + _VDPartHandle::kOffPartTypeGuid, *s.type, 16);
        }
        ++p;
    }
    return buffer;
}

// Windows on an MBR disk depends on the active partition when that holds boot files. On a GPT disk
// it depends on the EFI, reserved and recovery partitions. This test needs no list or files, so it
// runs without the fixture.
TEST(VdArcDependences, BootRecoveryEfiAndReservedPartitionsOfWindows) {
    constexpr uint32_t kWin = 1u << 16;
    // The boot-files bit is separate from the version number, so the value for an active Windows
    // 10 partition is 65536 + 256 + 10 = 65802. A row without this bit expects no dependency.
    constexpr uint32_t kBootFiles = 1u << 8;
    const uint64_t active = kPartFlagPrimary | kPartFlagBootable;
    struct Case {
        const char* name;
        uint16_t diskFlags;
        std::vector<PartSpec> parts;
        // The selected partition is a position counted from 0. In most MBR rows position 1 is
        // Windows and position 0 the active partition. The last row selects 5 of a single
        // partition and expects an error.
        uint32_t selected;
        uint32_t result;
        // Pairs of kind and partition position. On MBR disks both the boot and the recovery
        // partition have kind 1, and the recovery partition is listed for version 11 but not for
        // version 10. In the GPT rows 3 stands for recovery, 4 for EFI and 5 for reserved.
        std::vector<std::pair<uint8_t, uint32_t>> expected;
    } cases[] = {
        {"mbr windows 10",
         0,
         {{active, kWin | kBootFiles | 10, 7, nullptr, 2048},
          {kPartFlagPrimary, kWin | 10, 7, nullptr, 4096}},
         1,
         0,
         {{1, 0}}},
        {"mbr windows 11 with recovery",
         0,
         {{active, kWin | kBootFiles | 11, 7, nullptr, 2048},
          {kPartFlagPrimary, kWin | 11, 7, nullptr, 4096},
          {kPartFlagPrimary, 0, 0x27, nullptr, 8192}},
         1,
         0,
         {{1, 0}, {1, 2}}},
        {"mbr windows 10 keeps no recovery",
         0,
         {{active, kWin | kBootFiles | 10, 7, nullptr, 2048},
          {kPartFlagPrimary, kWin | 10, 7, nullptr, 4096},
          {kPartFlagPrimary, 0, 0x27, nullptr, 8192}},
         1,
         0,
         {{1, 0}}},
        {"mbr boot partition without boot files",
         0,
         {{active, kWin | 10, 7, nullptr, 2048}, {kPartFlagPrimary, kWin | 10, 7, nullptr, 4096}},
         1,
         0,
         {}},
        {"mbr windows vista",
         0,
         {{active, kWin | kBootFiles | 6, 7, nullptr, 2048},
          {kPartFlagPrimary, kWin | 6, 7, nullptr, 4096}},
         1,
         0,
         {}},
        {"mbr without an active partition",
         0,
         {{kPartFlagPrimary, kWin | kBootFiles | 10, 7, nullptr, 2048},
          {kPartFlagPrimary, kWin | 10, 7, nullptr, 4096}},
         1,
         0,
         {}},
        {"gpt windows 10",
         kVDDiskGpt,
         {{0, 0, 0, &gpt_type::kWinRecovery, 2048},
          {0, kBootFiles, 0, &gpt_type::kEfi, 4096},
          {0, 0, 0, &gpt_type::kMsReserved, 8192},
          {0, kWin | 10, 0, &gpt_type::kBasicData, 16384}},
         3,
         0,
         {{3, 0}, {4, 1}, {5, 2}}},
        {"gpt windows 11, the EFI partition first",
         kVDDiskGpt,
         {{0, kBootFiles, 0, &gpt_type::kEfi, 100},
          {0, 0, 0, &gpt_type::kMsReserved, 200},
          {0, kWin | 11, 0, &gpt_type::kBasicData, 300},
          {0, 0, 0, &gpt_type::kWinRecovery, 900},
          {0, 0, 0, &gpt_type::kWinRecovery, 950}},
         2,
         0,
         {{4, 0}, {3, 3}, {5, 1}, {3, 4}}},
        {"volume-manager disk",
         kVDDiskDynamic,
         {{active, kWin | kBootFiles | 10, 7, nullptr, 2048},
          {kPartFlagPrimary, kWin | 10, 7, nullptr, 4096}},
         1,
         0,
         {}},
        {"no such partition",
         0,
         {{active, kWin | kBootFiles | 10, 7, nullptr, 2048}},
         5,
         api::kEngPartNotFound,
         {}},
    };
    for (const Case& c : cases) {
        // The buffer is kept in a variable because the disk pointer passed below points into it.
        std::vector<uint8_t> buffer = DiskWith(c.diskFlags, c.parts);
        _VDArcItemSelector sel;
        sel.diskIndex = 2;
        sel.partIndex = c.selected;
        // Reset for each case, so a call that finds nothing or fails leaves null and not the list
        // of the previous case.
        _VIRTUAL_DRIVES_PART_DEPENDENCES_ITEM* deps = nullptr;
        EXPECT_EQ(VD_ArcSupp_GetVDArcPartDepParts(
                      reinterpret_cast<const _VDArcDisk*>(buffer.data()), &sel, &deps),
                  c.result)
            << c.name;
        std::vector<std::pair<uint8_t, uint32_t>> got;
        // The list has no count and ends at an item of kind 0. It may also be null, so the pointer
        // is tested before the first item is read.
        for (size_t i = 0; deps != nullptr && deps[i].kind != 0; ++i) {
            // The disk number comes from the selector and is copied to each dependency. 2 is used
            // so that a field left at 0 would be noticed.
            EXPECT_EQ(uint32_t(deps[i].disk), 2u) << c.name;
            got.push_back({deps[i].kind, uint32_t(deps[i].partition)});
        }
        // Vectors compare in order, so the sequence of the dependencies is checked along with
        // their contents.
        EXPECT_EQ(got, c.expected) << c.name;
        // No dependencies means a null pointer and not a list holding just the end mark.
        EXPECT_EQ(deps == nullptr, c.expected.empty()) << c.name;
        std::free(deps);
    }
}

}  // namespace

namespace {

TEST_F(VdArcInfo, TreeIsLoggedItemByItem) {
    MakeChain({{0, 0, false}, {1, 0, true}});
    VDArcListItem* item = Entry(BasePath());
    ASSERT_NE(item, nullptr);
    _GET_VIRTUAL_DRIVES_ARCHIVE_TREE* tree = nullptr;
    {
        // The inner block ends the log object's life before the file is read. The flush ahead of
        // that puts the text on disk.
        CLogFile log("tree.log", 0, 0, 1);
        // The information record may be null when just the tree is wanted. The log passed last
        // receives the listing.
        ASSERT_EQ(VD_ArcSupp_GetVDArcInfo(nullptr, item, nullptr, nullptr, &tree, nullptr, &log),
                  0u);
        log.Flush(nullptr, 1);
    }
    std::free(tree);
    std::string text = Normalise(ReadFile(LogPath("tree.log")));
    // Replaces the test's temporary folder until no occurrence is left, so the expected text does
    // not depend on where the test runs. The loop ends because the replacement does not contain
    // the folder's name.
    for (size_t at; (at = text.find(Folder())) != std::string::npos;) {
        text.replace(at, Folder().size(), "<DIR>");
    }
    // The whole text is compared, blank lines included. Links that do not exist are left out: the
    // base has child lines but no parent lines, the increment the reverse.
    EXPECT_EQ(text,
              "\n"
              "[PID]: Items number     : 2\n"
              "\n"
              "[PID]: Item is increment : 0\n"
              "[PID]: Item is file-level: 0\n"
              "[PID]: Item is pinned    : 0\n"
              "[PID]: Item is deduped   : 0\n"
              "[PID]: Item is meta-only : 0\n"
              "[PID]: Item is locked    : 0\n"
              "[PID]: Item is encrypted : 0\n"
              "[PID]: Item level        : 0\n"
              "[PID]: Item index        : 0\n"
              "[PID]: Item path         : '<DIR>/Base.vfi'\n"
              "[PID]: Item child index  : 1\n"
              "[PID]: Item child path   : '<DIR>/Inc1/Inc1.vfi'\n"
              "\n"
              "[PID]: Item is increment : 1\n"
              "[PID]: Item is file-level: 0\n"
              "[PID]: Item is pinned    : 1\n"
              "[PID]: Item is deduped   : 0\n"
              "[PID]: Item is meta-only : 0\n"
              "[PID]: Item is locked    : 0\n"
              "[PID]: Item is encrypted : 0\n"
              "[PID]: Item level        : 1\n"
              "[PID]: Item index        : 1\n"
              "[PID]: Item path         : '<DIR>/Inc1/Inc1.vfi'\n"
              "[PID]: Item parent index : 0\n"
              "[PID]: Item parent path  : '<DIR>/Base.vfi'\n"
              "\n");
}

}  // namespace
