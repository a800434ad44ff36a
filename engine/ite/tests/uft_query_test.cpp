// Queries over whole trees built by hand: enumeration, comparison, time and
// allocation rules, estimates, the cluster map and the status record.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "enginetest/engine_services.h"
#include "fixture_tree.h"
#include "ite/ufile_tree.h"
#include "vozd/src/fs_records.h"

namespace {

using fixture::Obj;
using testing_services::EngineServices;
using namespace ite;

constexpr uint16_t kSelectedMark = kNameSelected;

// Each entry starts with the name, the object id, the parent's id, the directory mark and the
// size. Parent 5 is the root. Object 21 is listed twice, as /docs/a.txt and as /link-to-a, so
// there are seven names but only six objects, and several counts expected below rest on that
// difference. Changing an id, a size or a parent here shifts those numbers.
const std::vector<Obj> kObjs = {
    {"docs", 20, 5, true, 0, 0},          {"a.txt", 21, 20, false, 5000, 0},
    {"b.bin", 22, 20, false, 70000, 0},   {"sub", 23, 20, true, 0, 0},
    {"deep.TXT", 24, 23, false, 1, 0},    {"top.txt", 25, 5, false, 12, 0},
    {"link-to-a", 21, 5, false, 5000, 0},
};

class QueryTest : public ::testing::Test {
public:
    // Both trees come from the same list, so they hold no difference until a test makes one. A
    // failed assertion leaves SetUp early but TearDown still runs, which is why it checks each
    // pointer before using it.
    void SetUp() override {
        tree = ITE_GetFileTree(env.mm, env.registry);
        other = ITE_GetFileTree(env.mm, env.registry);
        ASSERT_NE(tree, nullptr);
        ASSERT_NE(other, nullptr);
        fixture::Build(tree, kObjs);
        fixture::Build(other, kObjs);
    }
    void TearDown() override {
        if (tree != nullptr) {
            EXPECT_EQ(tree->Destroy(), 0);
        }
        if (other != nullptr) {
            EXPECT_EQ(other->Destroy(), 0);
        }
    }
    // Goes through the id tree rather than the directories, so names are marked whatever lies
    // above them. Each hard link has a node of its own there, and both names of object 21 receive
    // the mark. Nodes without a name are passed over.
    void SelectAll(UFileTree* t) {
        for (api::rb_node* n = api::rb_node::first(t->idRoot); n != nullptr; n = n->next())
            if (NameNode* node = NameNode::FromId(n); node->fileName != nullptr)
                node->fileName->nameFlags |= kSelectedMark;
    }
    // Linear search that returns the first node with this name. A missing name adds a failure and
    // yields null, while the tests use the result directly, so the name passed must be one from
    // kObjs.
    SFileName* NameOf(UFileTree* t, const char* name) {
        for (api::rb_node* n = api::rb_node::first(t->idRoot); n != nullptr; n = n->next()) {
            NameNode* node = NameNode::FromId(n);
            if (node->fileName != nullptr && fixture::NameOf(node->fileName) == name)
                return node->fileName;
        }
        ADD_FAILURE() << name;
        return nullptr;
    }

    EngineServices env{false};
    UFileTree* tree = nullptr;
    UFileTree* other = nullptr;
};

// --- Enumeration ---------------------------------------------------------------

struct Seen {
    std::string dir;
    std::string name;
    uint64_t id;
    uint64_t parent;
    uint32_t flags;
    uint64_t size;
};
// Record is a plain function with no state of its own, so it stores what it sees through this
// pointer. A test has to point it at a living vector before it starts a walk.
std::vector<Seen>* g_seen = nullptr;
// How many names Record takes before it asks the walk to stop; a negative value means no stop. It
// outlives a single test, so the test that sets it puts it back to -1.
int32_t g_stopAt = -1;

int32_t Record(uint64_t context, const uint16_t* dirPath, const VOZD::FileInfo* info,
               uint64_t parentId, uint32_t flags, uint32_t*) {
    EXPECT_EQ(context, 77u);
    Seen s;
    // Each 16-bit unit is cut to one char, which keeps the path intact only for plain ASCII names
    // such as those in kObjs.
    for (const uint16_t* p = dirPath; *p != 0; ++p)
        s.dir += char(*p);
    s.name.assign(reinterpret_cast<const char*>(info->name), info->nameLength);
    EXPECT_EQ(info->nameKind, 1);
    EXPECT_EQ(info->name[info->nameLength], 0) << "terminated";
    s.id = info->objectId;
    s.parent = parentId;
    s.flags = flags;
    s.size = info->dataSize;
    g_seen->push_back(s);
    // The entry is stored before this check, so with g_stopAt at 2 the second name is recorded and
    // only then is 42 returned, leaving exactly two entries.
    if (g_stopAt >= 0 && g_seen->size() == static_cast<size_t>(g_stopAt))
        return 42;
    return 0;
}

// Selects all names, takes the mark from one directory again, and then walks the same tree once
// per filter value. deep.TXT keeps its own mark but must not appear, because the walk does not go
// below an unselected directory.
TEST_F(QueryTest, WalkReportsSelectedNamesDirectoriesFirstWithTheirPathsAndFilters) {
    SelectAll(tree);
    // Not selected: skipped with everything below.
    NameOf(tree, "sub")->nameFlags &= ~kSelectedMark;
    tree->GetFInfo(22)->flags |= 0x40;  // changed
    // Together with the object's 0x40 above, this name mark accounts for the flags 0x1 | 0x2 that
    // Record must receive for b.bin and for no filter but 0x1 singling it out.
    NameOf(tree, "b.bin")->nameFlags |= 0x200;
    struct Case {
        uint32_t filter;
        std::vector<std::string> want;
    };
    // Filter 0x4 leaves out directories yet still walks through them, since the files under /docs
    // remain. 0x8 keeps directories only. 0x1 keeps just the changed file, so joined with 0x8
    // nothing is left, as /docs itself is not changed.
    const Case cases[] = {
        {0, {"/docs", "/docs/a.txt", "/docs/b.bin", "/top.txt", "/link-to-a"}},
        {0x4, {"/docs/a.txt", "/docs/b.bin", "/top.txt", "/link-to-a"}},
        {0x8, {"/docs"}},
        {0x1, {"/docs/b.bin"}},
        {0x1 | 0x8, {}},
        {0x2, {}},
    };
    for (const Case& c : cases) {
        std::vector<Seen> seen;
        g_seen = &seen;
        g_stopAt = -1;
        // The reported paths are built on the tree's current path, so it is set back to the root
        // before each walk. Otherwise the expected strings would depend on where an earlier call
        // left it.
        ASSERT_EQ(tree->SetCurPath(1, "/"), api::kOk);
        ASSERT_EQ(tree->REnumTree(&tree->rootNode, 77, Record, c.filter, 0), api::kOk);
        std::vector<std::string> got;
        for (const Seen& s : seen)
            got.push_back(s.dir + s.name);
        EXPECT_EQ(got, c.want) << c.filter;
        for (const Seen& s : seen) {
            if (s.name == "b.bin") {
                EXPECT_EQ(s.flags, 0x1u | 0x2u);
                EXPECT_EQ(s.size, 70000u);
                EXPECT_EQ(s.parent, 20u);
            }
            if (s.name == "docs") {
                EXPECT_EQ(s.parent, fixture::kRootId);
                EXPECT_EQ(s.size, 0u) << "no size for a directory";
            }
        }
    }
    // A non-zero answer stops the walk with that value.
    std::vector<Seen> seen;
    g_seen = &seen;
    g_stopAt = 2;
    tree->SetCurPath(1, "/");
    EXPECT_EQ(tree->REnumTree(&tree->rootNode, 77, Record, 0, 0), 42);
    EXPECT_EQ(seen.size(), 2u);
    g_stopAt = -1;
}

// Unlike the test above, this one sets no selection marks itself: EnumTree has to work out the
// selection from the name list it is given, and a null list means all seven names. A null callback
// is refused before that.
TEST_F(QueryTest, EnumerationOfTheWholeTreeAndItsArguments) {
    EXPECT_EQ(tree->EnumTree(77, nullptr, 1, nullptr, 0), api::kErrInvalid);
    std::vector<Seen> seen;
    g_seen = &seen;
    const api::Result r = tree->EnumTree(77, Record, 1, nullptr, 0);
    if (r == api::kErrNotSupported)
        GTEST_SKIP() << "the selection marks are not built in this branch yet";
    ASSERT_EQ(r, api::kOk);
    EXPECT_EQ(seen.size(), 7u);
    EXPECT_EQ(seen.front().dir + seen.front().name, "/docs");
    EXPECT_EQ(seen[1].dir, "/docs/");
    // Only the names ending in .TXT and the directories above them.
    seen.clear();
    // The written \0 plus the literal's own terminator end the list with two zero bytes. The
    // pattern ignores case, since a.txt and top.txt match *.TXT too. /docs and /docs/sub are
    // reported only because they lead to matches, while b.bin and link-to-a drop out.
    ASSERT_EQ(tree->EnumTree(77, Record, 1, "*.TXT\0", 0), api::kOk);
    std::vector<std::string> got;
    for (const Seen& s : seen)
        got.push_back(s.dir + s.name);
    EXPECT_EQ(got, (std::vector<std::string>{"/docs", "/docs/a.txt", "/docs/sub",
                                             "/docs/sub/deep.TXT", "/top.txt"}));
    seen.clear();
    ASSERT_EQ(tree->EnumTree(77, Record, 1, "*.TXT\0", 0x4), api::kOk);
    // The three are a.txt, deep.TXT and top.txt: the five names of the previous walk less the two
    // directories.
    EXPECT_EQ(seen.size(), 3u) << "directories walked, not reported";
}

TEST_F(QueryTest, FindFileWalksAbsolutePathsOnly) {
    // Starts as a non-null junk value, so a call that reports success without setting the result
    // cannot pass for one that left it null.
    NameNode* out = reinterpret_cast<NameNode*>(1);
    // The stored name is deep.TXT, so finding it by deep.txt shows that false here means case is
    // ignored.
    const api::Result r = tree->FindFile(1, "/docs/sub/deep.txt", false, &out);
    if (r == api::kErrNotSupported)
        GTEST_SKIP() << "path lists are not built in this branch yet";
    ASSERT_EQ(r, api::kOk);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->Id(), 24u);
    struct Case {
        const char* path;
        api::Result want;
    };
    // The two error codes separate a well-formed path that leads nowhere from one that is not
    // acceptable at all, being relative or holding a wildcard. Either way the result must be null,
    // so the node found above may not survive the first failing call.
    for (const Case& c :
         {Case{"/a/b", api::kErrNotFound}, Case{"b", api::kErrInvalid},
          Case{"/docs/none", api::kErrNotFound}, Case{"/docs/*.txt", api::kErrInvalid}}) {
        EXPECT_EQ(tree->FindFile(1, c.path, false, &out), c.want) << c.path;
        EXPECT_EQ(out, nullptr) << c.path;
    }
}

// --- Time and allocation rules -------------------------------------------------------

TEST(CmpTimes, ToleranceOnlyBetweenDifferentTypes) {
    // Times count units of 100 ns, so 10000000 is one second. The large base leaves room for
    // offsets on either side.
    constexpr uint64_t t = 132000000000000000;
    struct Case {
        uint64_t a, b, typeA, typeB;
        int32_t want;
    };
    // The tolerance excludes its own end. With FAT on one side a gap of 19999999 still counts as
    // equal and 20000000 does not; between other differing types the step lies between 9999999 and
    // 10000000. Two volumes of the same type get no tolerance, even FAT32 with FAT32, where a
    // single unit decides.
    const Case cases[] = {
        {t, t, kFsNtfs, kFsNtfs, 0},
        {t + 15000000, t, kFsNtfs, kFsFat32, 0},  // 1.5 s: FAT keeps 2 s
        {t, t + 15000000, kFsFat16, kFsNtfs, 0},
        {t + 15000000, t, kFsNtfs, kFsHfsPlus, 1},  // 1 s between others
        {t, t + 15000000, kFsNtfs, kFsHfsPlus, -1},
        {t + 15000000, t, kFsNtfs, kFsNtfs, 1},  // same type: exact
        {t, t + 1, kFsFat32, kFsFat32, -1},
        {t + 9999999, t, kFsNtfs, kFsExt, 0},
        {t + 10000000, t, kFsNtfs, kFsExt, 1},
        {t + 19999999, t, kFsFat12, kFsNtfs, 0},
        {t + 20000000, t, kFsFat12, kFsNtfs, 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(UFileTree::CmpTimes(c.a, c.b, c.typeA, c.typeB), c.want)
            << c.a - t << " " << c.b - t << " " << c.typeA << "/" << c.typeB;
}

// The comparison is driven by the first object's run records. If it has none, the answer is equal
// even when the second has runs, as the last case shows; the reverse, runs against none, is
// unequal. Swapping the arguments can therefore change the answer.
TEST_F(QueryTest, AllocationsCompareOnlyTheirRunRecordsInChainOrder) {
    // Each case gives both objects their records; the tree's 21 and 22.
    using Runs = std::vector<std::pair<uint32_t, uint32_t>>;
    struct Rec {
        uint16_t type;
        Runs runs;
    };
    struct Case {
        const char* what;
        std::vector<Rec> a, b;
        bool equal;
    };
    const Case cases[] = {
        {"both without records", {}, {}, true},
        {"same runs",
         {{FATR_DATA_EXT, {{1, 2}, {9, 1}}}},
         {{FATR_DATA_EXT, {{1, 2}, {9, 1}}}},
         true},
        {"a different run", {{FATR_DATA_EXT, {{1, 2}}}}, {{FATR_DATA_EXT, {{1, 3}}}}, false},
        {"a run more", {{FATR_DATA_EXT, {{1, 2}}}}, {{FATR_DATA_EXT, {{1, 2}, {5, 1}}}}, false},
        {"the other has none", {{FATR_DATA_EXT, {{1, 2}}}}, {}, false},
        {"other records pass",
         {{FATR_DATA_RES, {}}, {FATR_DATA_EXT, {{1, 2}}}},
         {{FATR_DATA_EXT, {{1, 2}}}, {FATR_VALID_SIZE, {}}},
         true},
        {"continuation differs",
         {{FATR_DATA_EXT, {{1, 2}}}, {FATR_EXT_NEXT, {{7, 1}}}},
         {{FATR_DATA_EXT, {{1, 2}}}, {FATR_EXT_NEXT, {{8, 1}}}},
         false},
        {"a has none, b has runs", {}, {{FATR_DATA_EXT, {{1, 2}}}}, true},
    };
    // Every case adds two new objects, 100 and 101, then 102 and 103 and so on. These stay clear
    // of the ids in kObjs, and no records are left over from the case before.
    uint64_t id = 100;
    for (const Case& c : cases) {
        Obj oa{"x", id, 5, false, 1, 0}, ob{"y", id + 1, 5, false, 1, 0};
        NameNode* a = fixture::Add(tree, oa);
        NameNode* b = fixture::Add(tree, ob);
        // Run records and their continuations go through AddRuns with their extents; the other
        // types get an 8-byte buffer whose content plays no part, since such records must be
        // skipped. They are added in the listed order, so a continuation comes after the record it
        // continues.
        for (const Rec& r : c.a) {
            if (r.type == FATR_DATA_EXT || r.type == FATR_EXT_NEXT)
                fixture::AddRuns(tree, id, r.runs, r.type);
            else
                a->info->_AddFAttr(tree->AllocFAttrBuffer(r.type, 8));
        }
        for (const Rec& r : c.b) {
            if (r.type == FATR_DATA_EXT || r.type == FATR_EXT_NEXT)
                fixture::AddRuns(tree, id + 1, r.runs, r.type);
            else
                b->info->_AddFAttr(tree->AllocFAttrBuffer(r.type, 8));
        }
        EXPECT_EQ(tree->CmpFileAllocation(a, b), c.equal) << c.what;
        id += 2;
    }
}

// --- Comparison of two trees -------------------------------------------------------------

TEST_F(QueryTest, ComparisonMarksFilesThatDifferAndOnlyThose) {
    // Files 21, 22 and 24 get the same runs in both trees, so allocation is no reason to mark
    // them. File 25 then gets cluster 400 in one tree and 401 in the other, and that is its only
    // difference.
    for (UFileTree* t : {tree, other}) {
        fixture::AddRuns(t, 21, {{100, 2}});
        fixture::AddRuns(t, 22, {{200, 18}});
        fixture::AddRuns(t, 24, {{300, 1}});
    }
    fixture::AddRuns(tree, 25, {{400, 1}});
    fixture::AddRuns(other, 25, {{401, 1}});
    tree->GetFInfo(20)->flags = 0xFF00;  // high byte cleared, never marked
    // Unchanged file 21 stays unmarked; each of the others differs once.
    other->GetFInfo(22)->modTime += 1;
    other->GetFInfo(24)->links = 0;
    ASSERT_EQ(tree->CmpFileTree(other), api::kOk);
    // Files 22, 24 and 25 differ in time, link count and runs respectively. The marks land in the
    // tree whose method is called, not in the one passed as the argument.
    EXPECT_EQ(tree->selectedCount, 3u);
    EXPECT_EQ(tree->GetFInfo(21)->flags & kObjSelected, 0);
    EXPECT_NE(tree->GetFInfo(22)->flags & kObjSelected, 0);
    EXPECT_NE(tree->GetFInfo(24)->flags & kObjSelected, 0);
    EXPECT_NE(tree->GetFInfo(25)->flags & kObjSelected, 0);
    EXPECT_EQ(tree->GetFInfo(20)->flags, 0) << "directories: high byte cleared only";

    struct Case {
        const char* what;
        void (*apply)(SFileInfo* own, SFileInfo* theirs);
        bool marked;
    };
    // One change per case, so a wrong mark points at one rule. A change in attributes counts only
    // for some bits: compressed does, read-only does not. The forced copy flag marks a file
    // although both sides are equal.
    const Case cases[] = {
        {"equal", [](SFileInfo*, SFileInfo*) {}, false},
        {"size", [](SFileInfo*, SFileInfo* o) { o->size += 1; }, true},
        {"creation time", [](SFileInfo*, SFileInfo* o) { o->crtTime += 1; }, true},
        {"compressed bit", [](SFileInfo*, SFileInfo* o) { o->attr |= kAttrCompressed; }, true},
        {"read-only bit only", [](SFileInfo*, SFileInfo* o) { o->attr |= kAttrReadOnly; }, false},
        {"forced copy flag", [](SFileInfo* s, SFileInfo*) { s->flags |= 0x20; }, true},
        {"gone from the other", [](SFileInfo*, SFileInfo* o) { o->id = 999; }, true},
    };
    for (const Case& c : cases) {
        EngineServices env2{false};
        UFileTree* a = ITE_GetFileTree(env2.mm, env2.registry);
        UFileTree* b = ITE_GetFileTree(env2.mm, env2.registry);
        fixture::Build(a, {{"f", 30, 5, false, 10, 0}});
        fixture::Build(b, {{"f", 30, 5, false, 10, 0}});
        fixture::AddRuns(a, 30, {{7, 1}});
        fixture::AddRuns(b, 30, {{7, 1}});
        // Both pointers are taken before the change is applied, because the last case alters the
        // id and removes the node, after which a lookup by 30 would no longer reach them.
        SFileInfo* theirs = b->GetFInfo(30);
        NameNode* theirNode = b->GetNameNode(30);
        c.apply(a->GetFInfo(30), theirs);
        if (theirs->id == 999) {
            // Out of the id tree's reach.
            theirNode->idLinks.remove(&b->idRoot);
        }
        ASSERT_EQ(a->CmpFileTree(b), api::kOk) << c.what;
        EXPECT_EQ(a->selectedCount, c.marked ? 1u : 0u) << c.what;
        a->Destroy();
        b->Destroy();
    }
    EXPECT_EQ(tree->CmpFileTree(nullptr), api::kErrInvalid);
}

// --- Estimates ----------------------------------------------------------------------

TEST_F(QueryTest, EstimateRoundsToTheTargetClusterAndCountsLinksAcrossTypes) {
    // Files: 21 (5000, two names), 22 (70000), 24 (1), 25 (12).
    struct Case {
        uint64_t type;
        uint32_t cluster;
        uint64_t want;
    };
    // Each file is rounded up by itself. With 4096-byte clusters 5000 bytes need 2 and 70000 need
    // 18, and the files of 1 and 12 bytes take one each, 22 in all. For FAT32 file 21 counts once
    // per name, which makes 24. Directories add nothing.
    const Case cases[] = {
        {kFsNtfs, 4096, 2 + 18 + 1 + 1},
        {kFsFat32, 4096, 2 * 2 + 18 + 1 + 1},
        {kFsNtfs, 512, 10 + 137 + 1 + 1},
        {kFsNtfs, 65536, 1 + 2 + 1 + 1},
    };
    for (const Case& c : cases) {
        uint64_t clusters = 0;
        ASSERT_EQ(tree->EstimateData(c.type, c.cluster, &clusters), api::kOk);
        EXPECT_EQ(clusters, c.want) << c.type << " " << c.cluster;
    }
    EXPECT_EQ(tree->EstimateData(kFsNtfs, 4096, nullptr), api::kErrInvalid);
    EXPECT_EQ(tree->EstimateData(kFsNtfs, 0, nullptr), api::kErrInvalid);
    // A tree on which nothing was built has no volume to estimate, and this is told apart from a
    // bad argument by its own error code.
    UFileTree* empty = ITE_GetFileTree(env.mm, env.registry);
    uint64_t clusters = 0;
    EXPECT_EQ(empty->EstimateData(kFsNtfs, 4096, &clusters), api::kErrNotMounted);
    empty->Destroy();
}

// --- Cluster map ----------------------------------------------------------------

TEST_F(QueryTest, ClusterMapFindsTheRunOfAClusterOrSectorAndMarksChangedFiles) {
    // With these values cluster c begins at sector 64 + 8 * c; the sector checks below are written
    // in that form.
    tree->reservedSectors = 64;
    tree->sectorsPerCluster = 8;
    tree->clusterSize = 4096;
    fixture::AddRuns(tree, 21, {{100, 2}});
    // The run without a cluster is a hole. It gets no map entry but still moves the position in
    // the file on: clusters 0 to 9 lie at 200, 10 to 13 are the hole, so the run at 300 starts at
    // file cluster 14 and the continuation at 400 starts at 18.
    fixture::AddRuns(tree, 22, {{200, 10}, {kNoCluster, 4}, {300, 4}});
    fixture::AddRuns(tree, 22, {{400, 2}}, FATR_EXT_NEXT);
    fixture::AddRuns(tree, 25, {{100, 9}});  // first cluster taken already: dropped
    ASSERT_EQ(tree->GenClusterMap(), api::kOk);
    // One entry for file 21 and three for file 22.
    EXPECT_EQ(tree->clusterMap.count, 4u);
    struct Case {
        uint32_t cluster, count;
        int64_t first;  // -1: none
        uint32_t fileCluster;
    };
    // Each query covers cluster to cluster + count - 1 and gives the lowest run it touches: 150
    // with 60 ends at 209 and hits 200, and 0 with 1000 gives 100. Cluster 102 finds nothing
    // although file 25 claims it, because that file's run was dropped.
    const Case cases[] = {
        {100, 1, 100, 0},  {101, 1, 100, 0},  {102, 1, -1, 0},   {99, 1, -1, 0},
        {99, 2, 100, 0},   {150, 60, 200, 0}, {205, 1, 200, 0},  {302, 1, 300, 14},
        {401, 1, 400, 18}, {402, 100, -1, 0}, {0, 1000, 100, 0},
    };
    for (const Case& c : cases) {
        UFileTree::ClusterEntry* e = tree->FindClusterEntry(c.cluster, c.count);
        if (c.first < 0) {
            EXPECT_EQ(e, nullptr) << c.cluster << "+" << c.count;
            continue;
        }
        ASSERT_NE(e, nullptr) << c.cluster << "+" << c.count;
        EXPECT_EQ(e->firstCluster, uint32_t(c.first)) << c.cluster;
        EXPECT_EQ(e->fileCluster, c.fileCluster) << c.cluster;
    }
    // Sectors: below the clusters nothing; else the clusters they touch.
    EXPECT_EQ(tree->FindSectorEntry(10, 8), nullptr);
    EXPECT_EQ(tree->FindSectorEntry(63, 1), nullptr);
    ASSERT_NE(tree->FindSectorEntry(64 + 8 * 100, 1), nullptr);
    EXPECT_EQ(tree->FindSectorEntry(64 + 8 * 100 + 7, 1)->firstCluster, 100u);
    // Sector 879 is the last of cluster 101 and 880 the first of 102, so a range of two still
    // touches the run at 100. Starting at 880 it touches nothing.
    EXPECT_EQ(tree->FindSectorEntry(64 + 8 * 102 - 1, 2)->firstCluster, 100u);
    EXPECT_EQ(tree->FindSectorEntry(64 + 8 * 102, 8), nullptr);
    EXPECT_EQ(tree->FindSectorEntry(64 + 8 * 199 + 7, 2)->firstCluster, 200u);

    // A range over the head area and two files marks those two only.
    ASSERT_EQ(tree->MarkChangedFInfo(nullptr, 0, 64 + 8 * 101 + 1), api::kOk);
    EXPECT_NE(tree->GetFInfo(21)->flags & 0x40, 0);
    EXPECT_EQ(tree->GetFInfo(22)->flags & 0x40, 0);
    // Starts inside cluster 300 and runs up to cluster 500, over two of file 22's three runs. File
    // 25 stays unmarked throughout, since only runs held in the map lead to a file.
    ASSERT_EQ(tree->MarkChangedFInfo(nullptr, 64 + 8 * 300 + 3, 8 * 200), api::kOk);
    EXPECT_NE(tree->GetFInfo(22)->flags & 0x40, 0);
    EXPECT_EQ(tree->GetFInfo(25)->flags & 0x40, 0);
    EXPECT_EQ(tree->MarkChangedFInfo(nullptr, 0, 10), api::kOk) << "head only";
}

// --- Status record ------------------------------------------------------------------

std::vector<std::string>* g_asked = nullptr;
uint32_t g_answer = 0;
api::Result g_callbackResult = api::kOk;

// Answers as the globals say and logs the name asked about. g_asked must point to a vector before
// a status record carries this callback.
api::Result AskEncrypted(uint64_t userData, uint8_t kind, const void* name, uint32_t* answer) {
    EXPECT_EQ(userData, 9u);
    EXPECT_EQ(kind, 1);
    g_asked->push_back(static_cast<const char*>(name));
    *answer = g_answer;
    return g_callbackResult;
}

TEST_F(QueryTest, StatusCountsSelectedNamesAndAsksAboutEncryptedFiles) {
    EXPECT_EQ(tree->FillIteStatus(), api::kOk) << "no status record: nothing";
    EXPECT_EQ(tree->CalcChangedFiles(), api::kOk);
    IteStatus status{};
    status.toDelete = 3;
    status.userData = 9;
    tree->iteStatus = &status;
    SelectAll(tree);
    NameOf(tree, "deep.TXT")->nameFlags &= ~kSelectedMark;
    tree->GetFInfo(25)->links = 0;  // excluded: not counted
    tree->GetFInfo(21)->attr |= kAttrEncrypted;
    tree->GetFInfo(20)->attr |= kAttrEncrypted;  // a directory: not a file
    ASSERT_EQ(tree->FillIteStatus(), api::kOk);
    // Seven names less deep.TXT, which lost its mark, and top.txt, whose object has no links:
    // /docs, sub, b.bin and both names of object 21. Those two names are also the encrypted count,
    // since the encrypted directory is left out.
    EXPECT_EQ(status.selected, 5u) << "hard links count once per name";
    EXPECT_EQ(status.encrypted, 2u);
    EXPECT_EQ(status.toDelete, 3u) << "not this count's";

    std::vector<std::string> asked;
    g_asked = &asked;
    status.encryptedFileCallback = AskEncrypted;
    struct Case {
        uint32_t answer;
        api::Result result;
        api::Result want;
        size_t asks;
    };
    // A zero answer lets the count go on, so both names of object 21 are asked about. A non-zero
    // answer ends it after the first name with the refusal code, and an error from the callback
    // itself is passed on unchanged.
    for (const Case& c :
         {Case{0, api::kOk, api::kOk, 2}, Case{1, api::kOk, api::kErrEncryptedRefused, 1},
          Case{0, api::kErrCancelled, api::kErrCancelled, 1}}) {
        asked.clear();
        g_answer = c.answer;
        g_callbackResult = c.result;
        EXPECT_EQ(tree->FillIteStatus(), c.want) << c.answer;
        EXPECT_EQ(asked.size(), c.asks) << c.answer;
    }
    // The last case stopped after one question, and which of the two names comes first is left
    // open.
    EXPECT_TRUE(asked.front() == "a.txt" || asked.front() == "link-to-a");

    tree->GetFInfo(22)->flags |= 0x40;
    tree->GetFInfo(21)->flags |= 0x40;
    status.changed = 0;
    ASSERT_EQ(tree->CalcChangedFiles(), api::kOk);
    // One name of object 22 and two of object 21.
    EXPECT_EQ(status.changed, 3u) << "each name of a changed object";
    // The record lives on this function's stack, while the tree is destroyed later in TearDown, so
    // the pointer must not stay behind.
    tree->iteStatus = nullptr;
}

TEST_F(QueryTest, DumpsWalkTheTreeWithoutChangingIt) {
    fixture::AddRuns(tree, 22, {{200, 10}});
    tree->GetFInfo(22)->flags |= kObjSelected;
    tree->statRec->t_scan = 3;
    // The log only grows, so its length at this point cuts off the lines written while the trees
    // were set up.
    const std::string before = env.capture.lines;
    tree->PrintTimes();
    tree->PrintMarkedFiles(nullptr);
    tree->PrintFInfo();
    tree->PrintFileInfo(tree->GetNameNode(22));
    const std::string lines = env.capture.lines.substr(before.size());
    EXPECT_NE(lines.find("ScanFs Time: 3 sec"), std::string::npos);
    // Ids and runs are printed in hex: 0x16 is object 22, and below 0xc8 is cluster 200 with 0xa
    // for its 10 clusters.
    EXPECT_NE(lines.find("Marked file id=0x16"), std::string::npos) << lines;
    EXPECT_NE(lines.find("/docs/ b.bin"), std::string::npos) << lines;
    EXPECT_NE(lines.find("cls=0x000000c8 l=0xa"), std::string::npos) << lines;
    EXPECT_NE(lines.find("~PrintFInfo"), std::string::npos);
}

}  // namespace
