/*
 * Tests the in-memory records of a file tree: their sizes, the buffers that hold them, the pool of
 * objects, the two lookup trees and the reading of cluster runs. NameTreeTest builds a name
 * record, a node and an object for each name and links the node into a tree by name and a tree by
 * id, which its tests then search. RunRecords lays attribute records into local buffers, and
 * SNodeParsed follows them from an object's firstAttr. Stores and pools need Init before their
 * first allocation, and an object has to be parsed again after its chain of records changes.
 */
#include "ite/ftree_records.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "enginetest/engine_services.h"

namespace {

using testing_services::EngineServices;
using namespace ite;

TEST(FileTreeRecords, RecordSizesFollowTheTypeTable) {
    struct Case {
        uint16_t type;
        uint32_t payload;
        uint32_t size;
    };
    // The sizes are multiples of 8. For FATR_DATA_RES a payload of 3 still fits in 24 bytes while
    // 4 needs 32, which pins the rounding step. The type 0x1234 gets 16 bytes, and 0x7258 with 9
    // bytes gives 16 + 9 = 25, rounded to 32.
    const Case cases[] = {
        {FATR_DATA_EXT, 0, 32}, {FATR_DIRLIST, 0, 48},  {FATR_DATA_RES, 0, 24},
        {FATR_DATA_RES, 3, 24}, {FATR_DATA_RES, 4, 32}, {FATR_DATA_RES, 5, 32},
        {FATR_TREESTAT, 0, 48}, {FATR_BLOCKID, 0, 40},  {FATR_RESERVED, 0, 16},
        {0x1234, 0, 16},        {0x7258, 9, 32},        {FATR_STM_EXT, 0, 40},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(AttrRecordSize(c.type, c.payload), c.size)
            << std::hex << c.type << " " << c.payload;
    }
    EXPECT_EQ(NameRecordSize(0), 48u);
    EXPECT_EQ(NameRecordSize(8), 56u);
    EXPECT_EQ(NameRecordSize(7), 56u);
}

// Records of 8 to 104 bytes, about 56 MB in all, are spread over many buffers. Each carries its
// own number in its first four bytes, so a record overlapped by a later one would show up in the
// second loop.
TEST(FileTreeRecords, IndexAndPointerRoundTripAMillionRecords) {
    EngineServices env(false);
    SBuffers store;
    store.Init(env.mm, env.log);
    std::vector<void*> records;
    records.reserve(1000000);
    for (uint32_t i = 0; i < 1000000; ++i) {
        void* r = store.AllocBuffer(8 * (1 + i % 13));
        ASSERT_NE(r, nullptr);
        std::memcpy(r, &i, sizeof(i));
        records.push_back(r);
    }
    EXPECT_GT(store.Count(), 100u);
    for (uint32_t i = 0; i < records.size(); ++i) {
        uint64_t index = store.GetIndex(records[i]);
        // The upper 32 bits name the buffer, counted from 1, and the lower bits the place inside
        // it. A valid index is thus above 0xFFFFFFFF, which leaves 0 free to mean no record.
        ASSERT_GT(index, 0xFFFFFFFFull);
        ASSERT_EQ(store.GetPointer(index), records[i]) << i;
        uint32_t back;
        std::memcpy(&back, store.GetPointer(index), sizeof(back));
        ASSERT_EQ(back, i);
    }
    // Pointers outside every record area, and indexes that name nothing.
    uint8_t outside[16];
    EXPECT_EQ(store.GetIndex(outside), 0u);
    EXPECT_EQ(store.GetIndex(nullptr), 0u);
    EXPECT_EQ(store.GetPointer(0), nullptr);
    // The upper half is zero here, so no buffer is named. The next two checks take the buffer
    // number just after the last one, and the first offset behind the record area of buffer 1.
    EXPECT_EQ(store.GetPointer(0x12345), nullptr);
    EXPECT_EQ(store.GetPointer(uint64_t{store.Count() + 1} << 32), nullptr);
    EXPECT_EQ(store.GetPointer((uint64_t{1} << 32) + SBuffers::kRoom), nullptr);
}

TEST(FileTreeRecords, GrowingTheLastRecordOfAFullBufferMovesIt) {
    EngineServices env(false);
    SBuffers store;
    store.Init(env.mm, env.log);
    // Leaves exactly 64 bytes, so the next record fills the buffer to kRoom and cannot grow where
    // it is.
    void* big = store.AllocBuffer(SBuffers::kRoom - 64);
    ASSERT_NE(big, nullptr);
    auto* last = static_cast<uint8_t*>(store.AllocBuffer(64));
    ASSERT_NE(last, nullptr);
    std::memset(last, 0xAB, 64);
    uint8_t* first = store.GetBuffer(0);
    EXPECT_EQ(SBuffers::Header(first)->used, SBuffers::kRoom);
    auto* moved = static_cast<uint8_t*>(store.ReallocBuffer(last, 64, 128));
    ASSERT_NE(moved, nullptr);
    EXPECT_NE(moved, last);
    EXPECT_EQ(store.Count(), 2u);
    EXPECT_EQ(SBuffers::Header(first)->used, SBuffers::kRoom - 64) << "old space given back";
    // The old 64 bytes move along, and the bytes added behind them read as zero.
    EXPECT_EQ(moved[63], 0xAB);
    EXPECT_EQ(moved[64], 0);
    // Growing in place when there is room.
    auto* again = store.ReallocBuffer(moved, 128, 256);
    EXPECT_EQ(again, moved);
    EXPECT_EQ(store.ReallocBuffer(moved, 256, 100), moved) << "no growth";
    // Memory that did not come from the store cannot be grown; the answer is null.
    uint8_t stray[8];
    EXPECT_EQ(store.ReallocBuffer(stray, 8, 16), nullptr);
}

TEST(FileTreeRecords, ObjectPoolFindsByIdAcrossBlocks) {
    EngineServices env(false);
    SFInfoList pool;
    pool.Init(env.mm);
    // Two full blocks and a third with 17 records. The ids are the even numbers from 10 up, so an
    // odd id in that range is known to be absent.
    const uint32_t n = SFInfoList::kPerBlock * 2 + 17;
    for (uint32_t i = 0; i < n; ++i) {
        SFileInfo* r = pool.CreateFInfo(10 + uint64_t{i} * 2);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->links, 1);
    }
    for (uint32_t i = 0; i < n; i += 97) {
        SFileInfo* r = pool.FindFInfo(10 + uint64_t{i} * 2);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->id, 10 + uint64_t{i} * 2);
    }
    // FindFInfo may return a record with a different id, so a caller has to compare the id itself.
    // This line asks for the last record of the partly filled block.
    EXPECT_EQ(pool.FindFInfo(10 + n * 2 - 2)->id, 10 + uint64_t{n} * 2 - 2);
    EXPECT_NE(pool.FindFInfo(11)->id, 11u) << "between two ids: a neighbour";
    // Record kPerBlock opens the second block with id 10 + 2 * kPerBlock. The id one above it is
    // absent, which tests the search right behind a block boundary.
    EXPECT_NE(pool.FindFInfo(10 + SFInfoList::kPerBlock * 2 + 1)->id,
              10u + SFInfoList::kPerBlock * 2 + 1);
}

// Nodes with names, made from a store, for the tree tests.
class NameTreeTest : public ::testing::Test {
protected:
    NameTreeTest() {
        m_store.Init(m_env.mm, m_env.log);
        m_pool.Init(m_env.mm);
        m_infos.Init(m_env.mm);
    }
    // Joins the three parts of a name and links the node into both trees. The record and the
    // object must be filled in before the linking, because the trees order nodes by them. The
    // object pool is not searched by this fixture, so ids may arrive in descending order.
    NameNode* Add(uint64_t parent, uint64_t id, const char* name, bool dir, uint32_t no) {
        uint32_t len = static_cast<uint32_t>(std::strlen(name));
        auto* fn = static_cast<SFileName*>(m_store.AllocBuffer(NameRecordSize(len)));
        fn->FillSFileName(id, 1, len, name, dir);
        fn->nameNo = no;
        NameNode* node = m_pool.Alloc();
        node->parentId = parent;
        node->fileName = fn;
        node->info = m_infos.CreateFInfo(id);
        node->info->attr = dir ? kAttrDirectory : 0;
        fn->owner = node;
        EXPECT_EQ(NameNode::LinkName(m_env.strings, &m_nameRoot, node), api::kOk);
        EXPECT_EQ(NameNode::LinkNode(&m_idRoot, node), api::kOk);
        return node;
    }
    NameNode* Find(uint64_t parent, const char* name, bool cs, bool wantDir = true,
                   bool wantFile = true) {
        return NameNode::LookupName(m_env.strings, m_nameRoot, parent, 1, name, cs, wantDir,
                                    wantFile);
    }
    // Declared first, so it is destroyed last, after the store and the pools that were given its
    // memory manager.
    EngineServices m_env{false};
    SBuffers m_store;
    CNodePool m_pool;
    SFInfoList m_infos;
    api::rb_node* m_nameRoot = nullptr;
    api::rb_node* m_idRoot = nullptr;
};

TEST_F(NameTreeTest, CaseFoldedLookups) {
    NameNode* readme = Add(1, 10, "Readme", false, 1);
    NameNode* upper = Add(1, 11, "README", false, 2);
    NameNode* other = Add(2, 12, "readme", false, 3);
    NameNode* dir = Add(1, 13, "Docs", true, 4);
    // Names of one parent that differ in case alone share one place in the tree: the first one
    // linked heads a chain, and later ones follow through sameName.
    EXPECT_EQ(readme->sameName, upper);
    EXPECT_EQ(upper->sameName, nullptr);
    struct Case {
        uint64_t parent;
        const char* name;
        bool cs, wantDir, wantFile;
        NameNode* want;
    };
    // Without case sensitivity the head of the chain is returned, so "README" yields the node
    // spelled "Readme". With it the chain is searched for the exact spelling, and "rEADME" finds
    // nothing. The two want flags filter directories and files, and "Readm" shows that a prefix is
    // no match.
    const Case cases[] = {
        {1, "readme", false, true, true, readme},  {1, "README", false, true, true, readme},
        {1, "Readme", true, true, true, readme},   {1, "README", true, true, true, upper},
        {1, "rEADME", true, true, true, nullptr},  {2, "README", true, true, true, other},
        {2, "ReadMe", false, true, true, other},   {1, "docs", false, true, false, dir},
        {1, "DOCS", false, false, true, nullptr},  {1, "readme", false, true, false, nullptr},
        {3, "readme", false, true, true, nullptr}, {1, "Readm", false, true, true, nullptr},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Find(c.parent, c.name, c.cs, c.wantDir, c.wantFile), c.want)
            << c.parent << " " << c.name << " cs=" << c.cs;
    }
}

TEST_F(NameTreeTest, CaseSensitiveLookupOfTheOnlySpellingFindsIt) {
    NameNode* readme = Add(1, 10, "Readme", false, 1);
    EXPECT_EQ(Find(1, "README", true), readme) << "no chain: no exact test";
}

TEST_F(NameTreeTest, IdTreeKeepsTheNamesOfOneObjectTogetherAndRefusesDuplicates) {
    // The ids go in from 1000 down to 501, so the ascending order checked at the end comes from
    // the tree and not from insertion.
    for (uint32_t i = 0; i < 500; ++i) {
        Add(1, 1000 - i, ("f" + std::to_string(i)).c_str(), false, i + 1);
    }
    for (uint64_t id = 501; id <= 1000; id += 37) {
        NameNode* n = NameNode::LookupInode(m_idRoot, id);
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(n->Id(), id);
    }
    EXPECT_EQ(NameNode::LookupInode(m_idRoot, 5), nullptr);
    // A second name of the same object and number is refused.
    NameNode* a = NameNode::LookupInode(m_idRoot, 700);
    // The copy refers to the same object and the same name record, so its id and name number equal
    // those of the linked node.
    NameNode dup = *a;
    EXPECT_EQ(NameNode::LinkNode(&m_idRoot, &dup), api::kErrInvalid);
    // Walking in order gives ascending ids.
    uint64_t prev = 0;
    // Strictly greater holds because each object has one name here; two names of one object would
    // give equal neighbours.
    for (api::rb_node* n = api::rb_node::first(m_idRoot); n != nullptr; n = n->next()) {
        EXPECT_GT(NameNode::FromId(n)->Id(), prev);
        prev = NameNode::FromId(n)->Id();
    }
}

TEST(FileTreeRecords, NameRecordsMarkAndFixBadCharacters) {
    EngineServices env(false);
    alignas(8) uint8_t buf[128] = {};
    auto* fn = reinterpret_cast<SFileName*>(buf);
    fn->FillSFileName(7, 1, 5, "a*b:c", true);
    EXPECT_EQ(fn->nameFlags, kNameDir | kNameBadChars);
    EXPECT_EQ(fn->ownerId, 7u);
    char fixed[16];
    EXPECT_STREQ(static_cast<const char*>(fn->GetFixedName(true, fixed, sizeof(fixed))), "a#b#c");
    EXPECT_STREQ(static_cast<const char*>(fn->GetFixedName(false, fixed, sizeof(fixed))), "a*b:c");
    // Three bytes leave room for two characters and the terminator, so the name is cut short but
    // still terminated.
    EXPECT_STREQ(static_cast<const char*>(fn->GetFixedName(true, fixed, 3)), "a#");
    // 0x203C has the low byte 0x3C, which is '<'. It must come back unchanged, so a character has
    // to be judged as a whole unit and not byte by byte.
    const uint16_t wide[] = {'x', 0x203C, '?', 0};
    fn->FillSFileName(7, 2, 3, wide, false);
    EXPECT_EQ(fn->nameFlags, kNameUtf16 | kNameBadChars);
    uint16_t wfixed[8];
    auto* w = static_cast<const uint16_t*>(fn->GetFixedName(true, wfixed, sizeof(wfixed)));
    EXPECT_EQ(w[0], 'x');
    EXPECT_EQ(w[1], 0x203C);
    EXPECT_EQ(w[2], '#');
    EXPECT_EQ(w[3], 0);
    // A two-byte UTF-8 character, a letter and a lone lead byte: none is marked as bad. The record
    // is reused, so this also shows that the earlier flags are cleared.
    fn->FillSFileName(7, 1, 4, "\xC3\xA9t\xC3", false);
    EXPECT_EQ(fn->nameFlags, 0);
    const uint16_t h[] = {'a', 0};
    // The hash starts at 5381 and for each unit multiplies by 33 and then XORs the unit in: 5381 *
    // 33 = 177573, and with 'a' (0x61) the result is 177604.
    EXPECT_EQ(CalcNameHash(h), (5381u * 33u) ^ 'a');
}

// A data record with the given runs, in a local buffer.
struct RunRecords {
    alignas(8) uint8_t first[256] = {};
    alignas(8) uint8_t second[256] = {};
    // Writes one record at the given buffer and leaves hdr.next alone, so a fresh zeroed buffer
    // ends the chain. The runs must fit in the 256 bytes together with the header, and this object
    // must outlive whatever parses its records.
    FAttrDataExt* Make(uint8_t* at, uint16_t type, std::vector<SClusterRun> runs) {
        auto* r = reinterpret_cast<FAttrDataExt*>(at);
        r->hdr.type = type;
        r->hdr.size = AttrRecordSize(type, 8 * static_cast<uint32_t>(runs.size()));
        r->map.count = static_cast<uint32_t>(runs.size());
        std::memcpy(r->map.runs, runs.data(), 8 * runs.size());
        return r;
    }
};

TEST(FileTreeRecords, Vcn2LcnWalksRunsAndContinuations) {
    RunRecords rr;
    SFileInfo info{};
    FAttrDataExt* ext = rr.Make(rr.first, FATR_DATA_EXT, {{100, 4}, {kNoCluster, 2}});
    info.firstAttr = &ext->hdr;
    SNodeParsed p(&info);
    p.ParseFull();
    struct Case {
        uint32_t vcn, lcn, length;
    };
    // Clusters 0 to 3 lie at 100 to 103, and 4 and 5 are a hole. The length counts what is left of
    // the run: cluster 2 gives 102 with 2 left. Past the end at 6 the length is kNoCluster less
    // the distance, so cluster 9 gives kNoCluster - 3.
    const Case alone[] = {{5, kNoCluster, 1}, {3, 103, 1},
                          {0, 100, 4},        {6, kNoCluster, kNoCluster},
                          {2, 102, 2},        {9, kNoCluster, kNoCluster - 3}};
    for (const Case& c : alone) {
        uint32_t lcn = 0, len = 0;
        EXPECT_EQ(p.Vcn2Lcn(c.vcn, &lcn, &len), api::kOk);
        EXPECT_EQ(lcn, c.lcn) << c.vcn;
        EXPECT_EQ(len, c.length) << c.vcn;
    }
    // The continuation carries on where the first record stops, at cluster 6, so cluster 7 maps to
    // 500 + 1 with 9 left. The object is parsed anew because its chain has changed.
    FAttrDataExt* next = rr.Make(rr.second, FATR_EXT_NEXT, {{500, 10}});
    ext->hdr.next = &next->hdr;
    SNodeParsed q(&info);
    q.ParseFull();
    const Case chained[] = {
        {7, 501, 9}, {15, 509, 1}, {1, 101, 3}, {16, kNoCluster, kNoCluster}, {6, 500, 10}};
    for (const Case& c : chained) {
        uint32_t lcn = 0, len = 0;
        q.Vcn2Lcn(c.vcn, &lcn, &len);
        EXPECT_EQ(lcn, c.lcn) << c.vcn;
        EXPECT_EQ(len, c.length) << c.vcn;
    }
    // An object without records, not even parsed, answers as one hole of unlimited length.
    SFileInfo none{};
    SNodeParsed r(&none);
    uint32_t lcn = 0, len = 0;
    r.Vcn2Lcn(0, &lcn, &len);
    EXPECT_EQ(lcn, kNoCluster);
    EXPECT_EQ(len, kNoCluster);
}

TEST(FileTreeRecords, ValidSizeAndClusters) {
    RunRecords rr;
    SFileInfo info{};
    info.size = 8192;
    // Without a valid-size record the file size is the answer.
    EXPECT_EQ(SNodeParsed(&info).ValidSize(), 8192u);
    FAttrDataExt* ext = rr.Make(rr.first, FATR_DATA_EXT, {{10, 2}});
    alignas(8) FAttrValidSize vs{};
    vs.hdr.type = FATR_VALID_SIZE;
    vs.hdr.size = 24;
    vs.validSize = 4097;
    // The valid-size record stands before the data record, so tail has to follow next to the end
    // and the data must be found in second place.
    info.firstAttr = &vs.hdr;
    vs.hdr.next = &ext->hdr;
    SNodeParsed p(&info);
    p.ParseFull();
    EXPECT_EQ(p.tail, &ext->hdr);
    EXPECT_EQ(p.ValidSize(), 4097u);
    // 4097 bytes are one byte more than a cluster of 4096, so the count rounds up to 2.
    EXPECT_EQ(p.ValidClusters(4096), 2u);
    EXPECT_EQ(GetAttrClusterMap(&vs.hdr), nullptr);
    EXPECT_EQ(GetAttrClusterMap(&ext->hdr), &ext->map);
}

TEST(FileTreeRecords, MultistringEmpty) {
    const uint16_t w0[] = {0}, w1[] = {'a', 0};
    // A null text and a first argument of 0 both count as empty, the latter even with "a" behind
    // it. With 3 the answer is not empty even for an empty string.
    EXPECT_TRUE(IsMultistringEmpty(1, nullptr));
    EXPECT_TRUE(IsMultistringEmpty(0, "a"));
    EXPECT_TRUE(IsMultistringEmpty(8, ""));
    EXPECT_FALSE(IsMultistringEmpty(16, "a"));
    EXPECT_TRUE(IsMultistringEmpty(2, w0));
    EXPECT_FALSE(IsMultistringEmpty(4, w1));
    EXPECT_FALSE(IsMultistringEmpty(3, ""));
}

}  // namespace
