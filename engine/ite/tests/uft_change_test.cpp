// Block-id takeover, change flags, deletions and placeholders between two
// trees of one volume, over trees built in the test.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "enginetest/engine_services.h"
#include "fixture_tree.h"
#include "ite/ufile_tree.h"
#include "vozd/api/dedup_server.h"

namespace {

using testing_services::EngineServices;
using namespace ite;
using fixture::Obj;

// The volume as it was (the old tree) and as it is now.
const std::vector<Obj> kObjs = {
    {"docs", 20, 5, true, 0, 0},      {"a.txt", 21, 20, false, 5000, 0},
    {"sub", 22, 20, true, 0, 0},      {"deep.bin", 23, 22, false, 9000, 0},
    {"top.txt", 24, 5, false, 12, 0},
};

// Builds both trees from one set of engine services and destroys them in the destructor body. The
// members outlive that body, so the services are still there when Destroy runs on each tree.
struct Pair {
    EngineServices env{false};
    UFileTree* now = nullptr;
    UFileTree* old = nullptr;
    Pair(const std::vector<Obj>& nowObjs, const std::vector<Obj>& oldObjs,
         uint64_t nowType = kFsNtfs, uint64_t oldType = kFsNtfs) {
        now = ITE_GetFileTree(env.mm, env.registry);
        old = ITE_GetFileTree(env.mm, env.registry);
        fixture::Build(now, nowObjs, nowType);
        fixture::Build(old, oldObjs, oldType);
    }
    ~Pair() {
        EXPECT_EQ(now->Destroy(), 0);
        EXPECT_EQ(old->Destroy(), 0);
    }
    // Copying is deleted because each copy's destructor would call Destroy on the same two trees.
    Pair(const Pair&) = delete;
    Pair& operator=(const Pair&) = delete;
};

// Gives an object `n` block ids (tags from `tag` on) in records of `perRecord`.
void AddIds(UFileTree* tree, uint64_t id, uint32_t n, uint64_t tag, uint32_t perRecord = 64) {
    // The ids are split into records of at most perRecord. With n = 70 and the default 64, the
    // first round takes k = 64 and the second k = 6, giving two records. With n = 0 nothing is
    // added.
    for (uint32_t at = 0; at < n; at += perRecord) {
        const uint32_t k = std::min(perRecord, n - at);
        auto* rec = reinterpret_cast<FAttrBlockId*>(tree->AllocFAttrBuffer(FATR_BLOCKID, 32 * k));
        // An ASSERT here returns only from this helper. The calling test goes on, with fewer ids
        // than it asked for.
        ASSERT_NE(rec, nullptr);
        rec->count = k;
        for (uint32_t i = 0; i < k; ++i) {
            api::BlockID b{};
            // The first argument advances by 128 per id, the same amount as the second, so
            // consecutive ids describe adjoining places across record borders too.
            b.SetPlace(uint64_t{at + i} * 128, 128);
            // The tag runs on through all records: with tag 100 the second record of 64 starts at
            // 164. IdTags reads this word back, so a lost, repeated or reordered id shows up in
            // the list.
            b.words[1] = tag + at + i;
            // Entry i starts 20 + 32 * i bytes into the record. memcpy is used because that offset
            // promises no particular alignment for a BlockID. IdTags uses the same formula, so the
            // two must change together.
            std::memcpy(reinterpret_cast<uint8_t*>(rec) + 20 + 32 * i, &b, sizeof b);
        }
        tree->GetFInfo(id)->_AddFAttr(&rec->hdr);
    }
}

// The ids of an object, in order.
std::vector<uint64_t> IdTags(UFileTree* tree, uint64_t id) {
    std::vector<uint64_t> tags;
    // Follows the attribute chain in link order, so the result also shows whether the records kept
    // their sequence. The object must exist, as the pointer from GetFInfo is used unchecked. No
    // attributes and no block-id records both give an empty list.
    for (SRecordHeader* r = tree->GetFInfo(id)->firstAttr; r != nullptr; r = r->next) {
        // Objects may carry other attributes as well, such as the runs some tests add, and these
        // are passed over.
        if (r->type != FATR_BLOCKID)
            continue;
        auto* rec = reinterpret_cast<FAttrBlockId*>(r);
        for (uint32_t i = 0; i < rec->count; ++i) {
            api::BlockID b{};
            std::memcpy(&b, reinterpret_cast<uint8_t*>(rec) + 20 + 32 * i, sizeof b);
            tags.push_back(b.words[1]);
        }
    }
    return tags;
}

// Objects of a tree carrying `mask`, by name path.
std::map<std::string, uint16_t> Flagged(UFileTree* tree, uint16_t mask) {
    std::map<std::string, const SFileName*> names;
    fixture::Walk(&tree->rootInfo, "", &names);
    std::map<std::string, uint16_t> out;
    // The root is looked at separately through rootInfo and reported as "/", so a test can tell
    // whether a mark climbed all the way up.
    if ((tree->rootInfo.flags & mask) != 0)
        out["/"] = tree->rootInfo.flags & mask;
    for (const auto& [path, fn] : names) {
        // A name can be without an object, so a null info is skipped. The stored value is only the
        // masked part of the flags, which lets callers compare whole maps without caring about
        // unrelated bits.
        SFileInfo* info = fn->GetInfo();
        if (info != nullptr && (info->flags & mask) != 0)
            out[path] = info->flags & mask;
    }
    return out;
}

// --- CopyBlockIds --------------------------------------------------------------

TEST(CopyBlockIdsTest, UnchangedFilesTakeTheIdsAndLeaveTheBitmap) {
    struct Case {
        const char* name;
        // Run after both trees are fully set up, so a case can undo part of the setup, for
        // instance clear kObjDeduped on the old side.
        std::function<void(SFileInfo* now, SFileInfo* old)> change;
        bool noCompare;
        bool taken;
    };
    const Case cases[] = {
        {"unchanged", [](SFileInfo*, SFileInfo*) {}, false, true},
        {"modification time", [](SFileInfo* n, SFileInfo*) { n->modTime += 1; }, false, false},
        {"creation time", [](SFileInfo* n, SFileInfo*) { n->crtTime += 1; }, false, false},
        {"size", [](SFileInfo* n, SFileInfo*) { n->size += 512; }, false, false},
        // Rewritten in place with its old modification time and size put back.
        {"change time only", [](SFileInfo* n, SFileInfo*) { n->chgTime += 1; }, false, false},
        {"encrypted since", [](SFileInfo* n, SFileInfo*) { n->attr |= kAttrEncrypted; }, false,
         false},
        {"read-only since", [](SFileInfo* n, SFileInfo*) { n->attr |= kAttrReadOnly; }, false,
         true},
        {"excluded from takeover", [](SFileInfo* n, SFileInfo*) { n->flags |= 0x8000; }, false,
         false},
        {"already marked modified", [](SFileInfo* n, SFileInfo*) { n->flags |= 0x40; }, false,
         false},
        {"old side not deduplicated yet has ids",
         [](SFileInfo*, SFileInfo* o) { o->flags &= ~kObjDeduped; }, false, true},
        {"no compare: times and size ignored",
         [](SFileInfo* n, SFileInfo*) {
             n->modTime += 7;
             n->size += 1;
             n->chgTime += 1;
         },
         true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new pair for each case keeps flags, times and ids from leaking into the next one.
        Pair p(kObjs, kObjs);
        // 70 ids make one record of 64 and one of 6, so a takeover that stopped after the first
        // record would fail the comparison with 100 to 169.
        AddIds(p.old, 21, 70, 100);  // two records
        p.old->GetFInfo(21)->flags |= kObjDeduped;
        fixture::AddRuns(p.now, 21, {{100, 2}});
        // The bitmap has to exist before the copy. Its used range 100 to 101 is the same as the
        // run given to file 21, so clearing these bits can be traced to that file's ids being
        // taken.
        ASSERT_EQ(p.now->bitmap.Init(1000, 4096, nullptr, nullptr), api::kOk);
        ASSERT_EQ(p.now->bitmap.IncludeRange(100, 2), api::kOk);
        c.change(p.now->GetFInfo(21), p.old->GetFInfo(21));
        // Read after the change, because one case clears the flag on the old side. In that case
        // the ids are still expected to come over, while the new object must stay without
        // kObjDeduped.
        const uint16_t wasDeduped = p.old->GetFInfo(21)->flags & kObjDeduped;

        ASSERT_EQ(p.now->CopyBlockIds(p.old, c.noCompare), api::kOk);

        // Holds for taken and refused cases alike: no link to the old tree is left behind, and
        // BmpType is 2 even if no file gave up its clusters.
        EXPECT_EQ(p.now->dstTree, nullptr);
        EXPECT_EQ(p.now->BmpType, 2u);
        const SFileInfo* info = p.now->GetFInfo(21);
        if (c.taken) {
            EXPECT_EQ(info->flags & kObjDeduped, wasDeduped);
            std::vector<uint64_t> want;
            for (uint64_t i = 0; i < 70; ++i)
                want.push_back(100 + i);
            EXPECT_EQ(IdTags(p.now, 21), want);
            EXPECT_FALSE(p.now->bitmap.IsUsed(100));
            EXPECT_FALSE(p.now->bitmap.IsUsed(101));
        } else {
            // A refusal has to be complete: no flag, no ids, and the file's cluster still marked
            // as used. Clearing the bit without the ids would leave the data covered by neither.
            EXPECT_EQ(info->flags & kObjDeduped, 0);
            EXPECT_TRUE(IdTags(p.now, 21).empty());
            EXPECT_TRUE(p.now->bitmap.IsUsed(100));
        }
        // Files whose old side has no ids take nothing.
        EXPECT_TRUE(IdTags(p.now, 23).empty());
    }
}

TEST(CopyBlockIdsTest, AFileWithIdsKeepsThemAndTheRecursionPointComesOver) {
    Pair p(kObjs, kObjs);
    // The two sides get tags from different ranges, 100 to 102 and 500 to 501, so both a
    // replacement and a merge of the lists would be visible.
    AddIds(p.old, 21, 3, 100);
    AddIds(p.now, 21, 2, 500);
    p.old->GetFInfo(21)->flags |= kObjDeduped | kObjRecursionPoint;
    ASSERT_EQ(p.now->CopyBlockIds(p.old, false), api::kOk);
    EXPECT_EQ(IdTags(p.now, 21), (std::vector<uint64_t>{500, 501}));
    // The two flags were set on the old side only. They come over although the ids themselves stay
    // the new tree's own.
    EXPECT_NE(p.now->GetFInfo(21)->flags & kObjDeduped, 0);
    EXPECT_NE(p.now->GetFInfo(21)->flags & kObjRecursionPoint, 0);
}

TEST(CopyBlockIdsTest, FatTimesCompareAfterTheBiasBetweenTheTrees) {
    // One hour in ticks of 100 nanoseconds: 3600 seconds times 10,000,000.
    constexpr int64_t kHour = 36000000000;
    struct Case {
        const char* name;
        uint64_t type;
        int64_t shift;  // of the new tree's times
        bool taken;
    };
    // On FAT the stored times follow the bias. The trees are one hour of bias apart, so times
    // moved by that hour mean the same file and equal times mean a different one. On NTFS the
    // outcome is reversed, because the times are compared as they stand.
    const Case cases[] = {
        {"FAT32, times shifted by the bias change", kFsFat32, kHour, true},
        {"FAT32, times equal although the bias changed", kFsFat32, 0, false},
        {"FAT16, shifted", kFsFat16, kHour, true},
        {"NTFS keeps UTC: no shift applies", kFsNtfs, 0, true},
        {"NTFS, shifted times differ", kFsNtfs, kHour, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pair p(kObjs, kObjs, c.type, c.type);
        AddIds(p.old, 21, 1, 100);
        p.now->timeBias = kHour;
        p.old->rootLoaded = true;  // as a tree loaded from an index saved at bias 0
        p.old->fileTimeBias = 0;
        SFileInfo* n = p.now->GetFInfo(21);
        // Creation and modification time move together, since a difference in either one alone
        // already prevents the takeover. The change time is left as it is.
        n->crtTime += static_cast<uint64_t>(c.shift);
        n->modTime += static_cast<uint64_t>(c.shift);
        ASSERT_EQ(p.now->CopyBlockIds(p.old, false), api::kOk);
        EXPECT_EQ(!IdTags(p.now, 21).empty(), c.taken);
    }
}

TEST(CopyBlockIdsTest, FatChangeTimeIsNoChangeTime) {
    Pair p(kObjs, kObjs, kFsFat32, kFsFat32);
    AddIds(p.old, 21, 1, 100);
    // The same kind of change stops the takeover in the NTFS case "change time only". On FAT it
    // must have no effect.
    p.now->GetFInfo(21)->chgTime += 99;
    ASSERT_EQ(p.now->CopyBlockIds(p.old, false), api::kOk);
    EXPECT_FALSE(IdTags(p.now, 21).empty());
}

TEST(CopyBlockIdsTest, SpecialCompressedFilesNeedTheSameAllocation) {
    // Times and sizes are equal in both rounds, so the start of the run, 100 against 100 or 100
    // against 300, is the only thing that can decide the outcome.
    for (bool sameRuns : {true, false}) {
        SCOPED_TRACE(sameRuns ? "same runs" : "moved");
        Pair p(kObjs, kObjs);
        AddIds(p.old, 21, 1, 100);
        fixture::AddRuns(p.now, 21, {{100, 2}});
        fixture::AddRuns(p.old, 21, {{sameRuns ? 100u : 300u, 2}});
        // The flag is set on the new side only, which is enough to make the allocation count.
        p.now->GetFInfo(21)->flags |= kObjSpecialCompressed;
        ASSERT_EQ(p.now->CopyBlockIds(p.old, false), api::kOk);
        EXPECT_EQ(!IdTags(p.now, 21).empty(), sameRuns);
    }
}

TEST(CopyBlockIdsTest, KeepsTheTreesOwnLinkedTree) {
    Pair p(kObjs, kObjs);
    UFileTree* third = ITE_GetFileTree(p.env.mm, p.env.registry);
    // dstTree is occupied before the call. CopyBlockIds must hand this pointer back unchanged,
    // where the earlier test expects null because null was there before.
    p.now->dstTree = third;
    ASSERT_EQ(p.now->CopyBlockIds(p.old, false), api::kOk);
    EXPECT_EQ(p.now->dstTree, third);
    // Cleared before the third tree is destroyed, so that the tree in the pair doesn't keep a
    // pointer to it when its own Destroy runs. The pair doesn't own the third tree, hence the
    // explicit call.
    p.now->dstTree = nullptr;
    third->Destroy();
}

// --- MarkDiffDedupData ------------------------------------------------------------

TEST(MarkDiffDedupDataTest, DedupedFilesThatDifferAreMarkedToRestore) {
    struct Case {
        const char* name;
        std::function<void(SFileInfo* now, SFileInfo* old)> change;
        bool restore;
    };
    // The differences are placed on either side: the size case shrinks the old file, while the
    // time cases move the new one. Not every attribute counts: compression leads to a restore, the
    // archive bit doesn't.
    const Case cases[] = {
        {"same", [](SFileInfo*, SFileInfo*) {}, false},
        {"modification time", [](SFileInfo* n, SFileInfo*) { n->modTime += 1; }, true},
        {"change time", [](SFileInfo* n, SFileInfo*) { n->chgTime += 1; }, true},
        {"size", [](SFileInfo*, SFileInfo* o) { o->size -= 1; }, true},
        {"old side not deduplicated", [](SFileInfo*, SFileInfo* o) { o->flags &= ~kObjDeduped; },
         true},
        {"compressed since", [](SFileInfo* n, SFileInfo*) { n->attr |= kAttrCompressed; }, true},
        {"archive bit only", [](SFileInfo* n, SFileInfo*) { n->attr ^= 0x20; }, false},
        {"gone from the old tree", [](SFileInfo*, SFileInfo* o) { o->id = 999; }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pair p(kObjs, kObjs);
        // Both sides start out deduplicated and equal, so that without a change nothing is marked
        // and each case shows the effect of its single difference.
        p.now->GetFInfo(21)->flags |= kObjDeduped;
        p.old->GetFInfo(21)->flags |= kObjDeduped;
        c.change(p.now->GetFInfo(21), p.old->GetFInfo(21));
        ASSERT_EQ(p.now->MarkDiffDedupData(p.old), api::kOk);
        // Bit 0x100 is the restore mark. File 23 was never flagged as deduplicated, so it must
        // stay without the mark whatever happened to file 21.
        EXPECT_EQ((p.now->GetFInfo(21)->flags & 0x100) != 0, c.restore);
        // Not deduplicated here: never marked.
        EXPECT_EQ(p.now->GetFInfo(23)->flags & 0x100, 0);
        EXPECT_EQ(p.now->dstTree, nullptr);
    }
}

// --- CompareTree ------------------------------------------------------------------

TEST(CompareTreeTest, FlagsOfEachModeForNewAndChangedObjects) {
    struct Case {
        bool onlyNew;
        bool second;
        uint16_t added;
        uint16_t changed;  // 0: not compared
    };
    // The four modes share bit 0x40 and differ in the second bit, for example 0x0440 = 0x0400 |
    // 0x40 for a new file and 0x0840 = 0x0800 | 0x40 for a changed one. With onlyNew a changed
    // file gets no flag at all.
    const Case cases[] = {
        {false, false, 0x0440, 0x0840},
        {true, false, 0x1040, 0},
        {false, true, 0x2040, 0x4040},
        {true, true, 0x8040, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.onlyNew) + std::to_string(c.second));
        std::vector<Obj> now = kObjs;
        now.push_back({"new.txt", 30, 20, false, 10, 0});
        Pair p(now, kObjs);
        // Top.txt is 13 bytes here and 12 in the old tree, so it counts as changed by size alone.
        p.now->GetFInfo(24)->size = 13;
        // The trees are linked first. CompareTree then runs on linked trees and tells new objects
        // from changed ones.
        ASSERT_EQ(p.now->LinkTree(p.old, true, true, false), api::kOk);
        ASSERT_EQ(p.now->CompareTree(p.old, c.onlyNew, c.second, true), api::kOk);
        // The whole flag word is compared, so a stray extra bit fails too. Directory 20 stays at 0
        // although new.txt lies in it: marking parents is no part of CompareTree.
        EXPECT_EQ(p.now->GetFInfo(30)->flags, c.added);
        EXPECT_EQ(p.now->GetFInfo(24)->flags, c.changed);
        EXPECT_EQ(p.now->GetFInfo(21)->flags, 0);
        EXPECT_EQ(p.now->GetFInfo(20)->flags, 0);  // directories are never compared
    }
}

TEST(CompareTreeTest, EqualSizesCompareByDataIdsOrTimes) {
    // Gives an object its data as a resident attribute. The length leaves out the terminating
    // zero. The cases below capture this lambda by reference, so it has to live as long as they
    // do.
    auto resident = [](UFileTree* t, uint64_t id, const char* text) {
        auto* rec = reinterpret_cast<FAttrDataRes*>(
            t->AllocFAttrBuffer(FATR_DATA_RES, static_cast<uint32_t>(std::strlen(text))));
        rec->length = static_cast<uint32_t>(std::strlen(text));
        std::memcpy(rec->data, text, rec->length);
        t->GetFInfo(id)->_AddFAttr(&rec->hdr);
    };
    struct Case {
        const char* name;
        std::function<void(UFileTree* now, UFileTree* old)> setup;
        bool changed;
    };
    const Case cases[] = {
        {"times equal", [](UFileTree*, UFileTree*) {}, false},
        {"modification time", [](UFileTree* n, UFileTree*) { n->GetFInfo(24)->modTime++; }, true},
        {"change time only", [](UFileTree* n, UFileTree*) { n->GetFInfo(24)->chgTime++; }, true},
        {"same resident bytes, other times",
         [&](UFileTree* n, UFileTree* o) {
             // The text is 12 bytes long, the size top.txt has in both trees. Sizes thus agree and
             // the comparison goes on to the data, which outweighs the differing modification
             // time.
             resident(n, 24, "hello world!");
             resident(o, 24, "hello world!");
             n->GetFInfo(24)->modTime++;
         },
         false},
        {"other resident bytes",
         [&](UFileTree* n, UFileTree* o) {
             // One letter differs while size and all times are equal, so the change can only be
             // found in the bytes.
             resident(n, 24, "hello world!");
             resident(o, 24, "hello World!");
         },
         true},
        {"same ids, other times",
         [](UFileTree* n, UFileTree* o) {
             // Ids 7, 8 and 9 lie in a record of two and a record of one on both sides. The
             // comparison has to cross the record border, and equal ids outweigh the times.
             AddIds(n, 24, 3, 7, 2);
             AddIds(o, 24, 3, 7, 2);
             n->GetFInfo(24)->modTime++;
         },
         false},
        {"one id differs",
         [](UFileTree* n, UFileTree* o) {
             // Tags 7, 8, 9 stand against 8, 9, 10: the counts and record layout agree, only the
             // ids themselves differ.
             AddIds(n, 24, 3, 7);
             AddIds(o, 24, 3, 8);
         },
         true},
        {"chains end apart",
         [](UFileTree* n, UFileTree* o) {
             // The first records are identical with 7 and 8, then one chain ends while the other
             // still holds 9. Running out of records on one side must count as a difference.
             AddIds(n, 24, 3, 7, 2);
             AddIds(o, 24, 2, 7, 2);
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pair p(kObjs, kObjs);
        c.setup(p.now, p.old);
        ASSERT_EQ(p.now->LinkTree(p.old, true, true, false), api::kOk);
        ASSERT_EQ(p.now->CompareTree(p.old, false, false, true), api::kOk);
        EXPECT_EQ(p.now->GetFInfo(24)->flags, c.changed ? 0x0840 : 0);
    }
}

// --- MarkModifiedObjects ------------------------------------------------------------

TEST(MarkModifiedObjectsTest, NothingChangedReportsOne) {
    Pair p(kObjs, kObjs);
    p.now->GetFInfo(21)->flags |= 0x40;  // left from an earlier pass
    // Starts at 7, which is neither of the expected answers, so the check also proves that the
    // call wrote the value.
    uint32_t unchanged = 7;
    ASSERT_EQ(p.now->MarkModifiedObjects(p.old, &unchanged, true), api::kOk);
    EXPECT_EQ(unchanged, 1u);
    // Bit 0x40 set by hand above must be gone, which shows that old marks are cleared even if no
    // difference is found. The link on the old tree must be gone too.
    EXPECT_TRUE(Flagged(p.now, 0x40).empty());
    EXPECT_TRUE(Flagged(p.old, 0x40).empty());
    EXPECT_EQ(p.old->dstTree, nullptr);
}

TEST(MarkModifiedObjectsTest, ChangesMarkTheirDirectoriesUpToTheRoot) {
    struct Case {
        const char* name;
        std::vector<Obj> now;
        std::vector<Obj> old;
        std::map<std::string, uint16_t> want;  // objects of the new tree with 0x40
        bool oldRootMarked;
    };
    std::vector<Obj> withGone = kObjs;
    // Object 31 lies in directory 22, two levels below the root, so the marks have to pass through
    // /docs/sub and /docs to reach "/".
    withGone.push_back({"gone.txt", 31, 22, false, 10, 0});
    std::vector<Obj> withNew = kObjs;
    withNew.push_back({"new.txt", 31, 22, false, 10, 0});
    std::vector<Obj> grown = kObjs;
    // Index 3 is deep.bin, which grows from 9000 to 9001 bytes.
    grown[3].size += 1;
    // A deleted file has no object in the new tree, so only the directories that held it are
    // marked there. A new or grown file is marked along with its directories. Only the deletion
    // marks the old tree's root as well.
    const Case cases[] = {
        {"deleted deep down",
         kObjs,
         withGone,
         {{"/", 0x40}, {"/docs", 0x40}, {"/docs/sub", 0x40}},
         true},
        {"new deep down",
         withNew,
         kObjs,
         {{"/", 0x40}, {"/docs", 0x40}, {"/docs/sub", 0x40}, {"/docs/sub/new.txt", 0x40}},
         false},
        {"grown deep down",
         grown,
         kObjs,
         {{"/", 0x40}, {"/docs", 0x40}, {"/docs/sub", 0x40}, {"/docs/sub/deep.bin", 0x40}},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pair p(c.now, c.old);
        uint32_t unchanged = 7;
        ASSERT_EQ(p.now->MarkModifiedObjects(p.old, &unchanged, true), api::kOk);
        EXPECT_EQ(unchanged, 0u);
        EXPECT_EQ(Flagged(p.now, 0x40), c.want);
        EXPECT_EQ((p.old->rootInfo.flags & 0x40) != 0, c.oldRootMarked);
        // The top file is untouched.
        EXPECT_EQ(p.now->GetFInfo(24)->flags & 0x40, 0);
    }
}

TEST(MarkModifiedObjectsTest, AnEarlierPassLeavesNoMarkBehind) {
    std::vector<Obj> withGone = kObjs;
    withGone.push_back({"gone.txt", 31, 22, false, 10, 0});
    Pair p(kObjs, withGone);
    uint32_t unchanged = 7;
    ASSERT_EQ(p.now->MarkModifiedObjects(p.old, &unchanged, true), api::kOk);
    EXPECT_EQ(unchanged, 0u);
    // The deleted name is excluded from the old tree now: nothing is left
    // to report.
    p.old->GetNameNode(31)->fileName->nameFlags |= kNameExcluded;
    // The second pass runs on the same two trees, whose directories still carry 0x40 from the
    // first. An answer of 1 and no marks show that the first result isn't carried over.
    ASSERT_EQ(p.now->MarkModifiedObjects(p.old, &unchanged, true), api::kOk);
    EXPECT_EQ(unchanged, 1u);
    EXPECT_TRUE(Flagged(p.now, 0x40).empty());
}

// --- CopyChangeFlags ------------------------------------------------------------------

TEST(CopyChangeFlagsTest, NewFilesOnTheOtherSideBecomePlaceholders) {
    std::vector<Obj> server = kObjs;
    server.push_back({"new.txt", 40, 22, false, 77, 123456});
    Pair p(kObjs, server);  // now: the tree taking the flags; old: the other
    // The roles are turned round here: the other tree is linked to this one and compared with it,
    // so new.txt is flagged as new over there before the flags are copied back.
    ASSERT_EQ(p.old->LinkTree(p.now, true, true, false), api::kOk);
    ASSERT_EQ(p.old->CompareTree(p.now, false, false, true), api::kOk);
    // A.txt is equal in both trees, so the comparison leaves it unflagged and the changed state is
    // set by hand.
    p.old->GetFInfo(21)->flags |= 0x0840;  // changed there
    uint32_t unchanged = 7;

    ASSERT_EQ(p.now->CopyChangeFlags(p.old, &unchanged), api::kOk);

    EXPECT_EQ(unchanged, 0u);
    std::map<std::string, const SFileName*> names;
    // The placeholder gets a new id, so it is looked up by its path in the finished tree.
    fixture::Walk(&p.now->rootInfo, "", &names);
    ASSERT_EQ(names.count("/docs/sub/new.txt"), 1u);
    const SFileName* fn = names["/docs/sub/new.txt"];
    const SFileInfo* ph = fn->GetInfo();
    ASSERT_NE(ph, nullptr);
    EXPECT_NE(fn->nameFlags & 0x8, 0);
    EXPECT_EQ(ph->links, 0);
    // The id is made from the source id and the modification time: 40 xor 123456 is 123496, or
    // 0x1E268, and with the top four bits set it becomes 0xF00000000001E268. Those bits keep it
    // apart from the small ids of the real objects.
    EXPECT_EQ(ph->id, (uint64_t{40} ^ 123456) | 0xF000000000000000ull);
    EXPECT_EQ(ph->size, 77u);
    EXPECT_EQ(ph->modTime, 123456u);
    EXPECT_EQ(ph->flags, 0x0440);
    // The link runs both ways: the placeholder's node points to id 40, and the other tree's node
    // 40 points to the placeholder's id.
    EXPECT_EQ(fn->owner->linkId, 40u);
    EXPECT_EQ(p.old->GetNameNode(40)->linkId, ph->id);
    // Linked objects take the flags; the parents of both are marked.
    EXPECT_EQ(p.now->GetFInfo(21)->flags, 0x0840);
    // An exact map, so it also shows what must stay unmarked: top.txt and deep.bin are missing
    // from it, since nothing happened to them.
    EXPECT_EQ(Flagged(p.now, 0x40), (std::map<std::string, uint16_t>{{"/", 0x40},
                                                                     {"/docs", 0x40},
                                                                     {"/docs/a.txt", 0x40},
                                                                     {"/docs/sub", 0x40},
                                                                     {"/docs/sub/new.txt", 0x40}}));
}

TEST(CopyChangeFlagsTest, NothingFlaggedThereReportsUnchanged) {
    // No comparison was run on the other tree, so it has no change flags to hand over.
    Pair p(kObjs, kObjs);
    uint32_t unchanged = 7;
    ASSERT_EQ(p.now->CopyChangeFlags(p.old, &unchanged), api::kOk);
    EXPECT_EQ(unchanged, 1u);
    // Every flag bit except kObjSelected must be clear, so the selection state is the only thing
    // allowed to remain.
    EXPECT_TRUE(Flagged(p.now, 0xFFFF & ~kObjSelected).empty());
}

}  // namespace
