// The B-tree on an in-memory tree file: random inserts and deletes against
// a std::map with the tree's invariants checked after each batch, and the
// rotation, split and collapse cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/byte_order.h"
#include "enginetest/engine_services.h"
#include "vozd/src/hfs/treehfs.h"

namespace {

using VOZD::CBTreeHfs;
using VOZD::HfsCatalogKey;
using VOZD::HfsCatalogRec;
using VOZD::HfsNode;
using VOZD::NodeKey;
using VOZD::Result;

// A tree file in memory; the fork grows by whole clumps.
class MemHost final : public VOZD::IHfsTreeHost {
public:
    // The clump equals one 4096-byte block, the size that TreeBlockShift gives, so each clump the
    // fork grows by is a whole number of blocks.
    explicit MemHost(api::IBaseLog* log) : m_log(log) { fork.clumpSize = 4096; }
    Result TreeReadWrite(CBTreeHfs*, uint64_t offset, void* buffer, uint32_t length,
                         bool write) override {
        // Access past the end fails instead of growing the buffer. Only TreeResize makes room, so
        // the tree must resize before it touches new nodes.
        if (offset + length > bytes.size()) {
            return api::kErrInconsistent;
        }
        if (write) {
            // The count lets a test prove that a run of operations put nothing in the file: it is
            // read before and compared after.
            ++writes;
            std::memcpy(bytes.data() + offset, buffer, length);
        } else {
            std::memcpy(buffer, bytes.data() + offset, length);
        }
        return api::kOk;
    }
    Result TreeResize(CBTreeHfs*, uint64_t size) override {
        // The limit starts at the largest 64-bit value, which leaves growth free. A test lowers it
        // to the current size to make the next growth fail with the same code a format limit
        // gives.
        if (size > limit) {
            return api::kErrFormatLimit;
        }
        if (size > bytes.size()) {
            bytes.resize(size_t(size), 0xEE);  // unzeroed, as a disk would be
        }
        // Both sizes come from the buffer and not from the argument, so a request below the
        // current size changes nothing. 8192 bytes give 2 blocks of 4096.
        fork.logicalSize = bytes.size();
        fork.totalBlocks = uint32_t(bytes.size() >> 12);
        return api::kOk;
    }
    Result TreeFill(CBTreeHfs*, uint64_t offset, uint64_t length) override {
        // There is no range check here, so the range must already lie inside the buffer: a resize
        // has to come before the fill.
        std::memset(bytes.data() + offset, 0, size_t(length));
        return api::kOk;
    }
    // The host serves one tree, so the same fork answers for whatever file ID is asked.
    VOZD::HfsFork* TreeFork(uint32_t) override { return &fork; }
    uint32_t TreeBlockShift() const override { return 12; }
    uint16_t TreeVolumeVersion() const override { return 4; }
    uint32_t TreeTotalBlocks() const override { return 2560; }  // 10 MiB
    uint64_t TreeFreeBlocks() const override { return freeBlocks; }
    api::IBaseLog* TreeLog() const override { return m_log; }

    std::vector<uint8_t> bytes;
    VOZD::HfsFork fork = {};
    uint64_t writes = 0;
    uint64_t limit = ~uint64_t{0};
    // Read at each TreeFreeBlocks call, so a test can make the volume full in the middle of its
    // run by setting it to 0.
    uint64_t freeBlocks = 2000;

private:
    api::IBaseLog* m_log;
};

using Name = std::u16string;
using Key = std::pair<uint32_t, Name>;

// Builds the key in host byte order; the tree stores it big-endian, which is how Check reads it
// back from the node buffers.
HfsCatalogKey MakeKey(uint32_t parent, const Name& name) {
    HfsCatalogKey k = {};
    k.parentID = parent;
    k.nodeName.length = uint16_t(name.size());
    for (size_t i = 0; i < name.size(); ++i) {
        k.nodeName.unicode[i] = name[i];
    }
    // The key length leaves out its own two bytes: 4 for the parent, 2 for the name length and 2
    // per character. A three-letter name gives 12, and the key then takes 14 bytes in the node.
    k.keyLength = uint16_t(6 + 2 * name.size());
    return k;
}

// A folder thread naming `tag` characters, as data of known content.
HfsCatalogRec MakeThread(uint32_t parent, uint32_t tag) {
    // Zeroing the record fixes its unset fields too, so a record read back can be compared byte by
    // byte with a newly built one.
    HfsCatalogRec r = {};
    r.thread.recordType = VOZD::kHfsFolderThread;
    r.thread.parentID = parent;
    // The name has 0 to 40 characters, which makes records of 10 to 90 bytes. Tags 41 apart give
    // the same length but start at different letters: tag 0 and tag 41 are both empty, tag 1 is
    // "B" and tag 42 is "Q".
    const uint32_t n = tag % 41;
    r.thread.nodeName.length = uint16_t(n);
    for (uint32_t i = 0; i < n; ++i) {
        r.thread.nodeName.unicode[i] = uint16_t('A' + (tag + i) % 26);
    }
    return r;
}

uint32_t ThreadSize(const HfsCatalogRec& r) {
    // The fixed part is 10 bytes: type 2, reserved 2, parent 4, name length 2. Tag 12 gives 10 +
    // 24 = 34.
    return 10 + 2 * r.thread.nodeName.length;
}

// Owns a tree with its host and services. The members are declared in the order they depend on
// each other: the host takes the log from the services, and the tree takes both. The destructor
// deletes the tree while the other two still exist.
class TreeFixture {
public:
    // The shift is the base-2 logarithm of the node size. The default 9 gives 512-byte nodes, so a
    // few records already force splits; 12 gives 4096.
    explicit TreeFixture(uint32_t shift = 9)
        : host(svc.log), tree(new (svc.mm) CBTreeHfs(&host, svc.mm, VOZD::kHfsCatalogFileID)) {
        // EXPECT is used because gtest's ASSERT macros cannot return from a constructor. A failed
        // Create is reported, but the test body still runs.
        EXPECT_EQ(tree->Create(shift, 0, 0), api::kOk);
    }
    ~TreeFixture() { delete tree; }

    Result Insert(uint32_t parent, const Name& name, uint32_t tag) {
        HfsCatalogKey k = MakeKey(parent, name);
        HfsCatalogRec r = MakeThread(parent, tag);
        // The length passed is that of the used part and not sizeof(r), so records of different
        // tags take different room in a leaf.
        return tree->InsertRecord(&k, parent, &r, ThreadSize(r));
    }
    Result Delete(uint32_t parent, const Name& name) {
        HfsCatalogKey k = MakeKey(parent, name);
        return tree->DeleteRecord(&k, parent, false);
    }

    // Every invariant of the tree against the expected contents.
    void Check(const std::map<Key, uint32_t>& expected) {
        // Flushing first puts pending changes into the host's buffer, so a test may compare the
        // raw bytes of the file once Check has returned.
        ASSERT_EQ(tree->Flush(), api::kOk);
        const auto& h = tree->Header();
        ASSERT_EQ(h.leafRecords, expected.size());
        // Collects the nodes that have a place in the tree. Node 0, the header, is there from the
        // start; the map nodes and then the nodes of each level join it, and the set is compared
        // with the map at the end.
        std::set<uint32_t> reachable = {0};
        // The map chain.
        HfsNode* node = nullptr;
        ASSERT_EQ(tree->GetINode(0, &node, false), api::kOk);
        // A node starts with a 14-byte descriptor: the next node at byte 0, the previous at 4, the
        // kind at 8, the height at 9 and the record count at 10. The header's next link leads to
        // the first map node.
        uint32_t next = base::LoadBe32(node->buffer);
        tree->PutINode(node);
        while (next != 0) {
            reachable.insert(next);
            ASSERT_EQ(tree->GetINode(next, &node, false), api::kOk);
            ASSERT_EQ(int8_t(node->buffer[8]), VOZD::kBTMapNode);
            next = base::LoadBe32(node->buffer);
            tree->PutINode(node);
        }
        if (h.treeDepth == 0) {
            ASSERT_EQ(h.rootNode, 0u);
            ASSERT_TRUE(expected.empty());
        } else {
            // Level by level from the root: each level's sibling chain in
            // order, each index key equal to its child's first key.
            std::vector<uint32_t> level = {h.rootNode};
            // Each pass turns one level into the next: the children named by the index records,
            // taken left to right, become the new level. The pass at height 1 looks at the leaves
            // and collects nothing.
            for (uint32_t height = h.treeDepth; height >= 1; --height) {
                std::vector<uint32_t> children;
                for (size_t i = 0; i < level.size(); ++i) {
                    const uint32_t n = level[i];
                    // The insert fails if the node was met before, whether under two parents,
                    // twice in a level, or as the header or a map node.
                    ASSERT_TRUE(reachable.insert(n).second) << "node " << n << " twice";
                    ASSERT_EQ(tree->GetINode(n, &node, false), api::kOk);
                    ASSERT_EQ(tree->CheckNode(node), api::kOk);
                    EXPECT_EQ(node->buffer[9], height);
                    EXPECT_EQ(int8_t(node->buffer[8]),
                              height == 1 ? VOZD::kBTLeafNode : VOZD::kBTIndexNode);
                    // The sibling links are compared with the order the parents give and not
                    // followed, so a chain that skips a node or ends early is caught. The ends of
                    // a level must link to 0.
                    EXPECT_EQ(base::LoadBe32(node->buffer + 4), i == 0 ? 0 : level[i - 1]);
                    EXPECT_EQ(base::LoadBe32(node->buffer),
                              i + 1 < level.size() ? level[i + 1] : 0);
                    const uint32_t count = base::LoadBe16(node->buffer + 10);
                    EXPECT_GT(count, 0u);
                    for (uint32_t r = 0; height > 1 && r < count; ++r) {
                        NodeKey v;
                        ASSERT_EQ(tree->GetKey(node, r, &v), api::kOk);
                        uint32_t child = 0;
                        ASSERT_EQ(tree->GetChildNodeNum(node, r, &child), api::kOk);
                        HfsNode* c = nullptr;
                        ASSERT_EQ(tree->GetINode(child, &c, false), api::kOk);
                        NodeKey first;
                        ASSERT_EQ(tree->GetKey(c, 0, &first), api::kOk);
                        // The sizes must match before the bytes are compared, since memcmp reads
                        // v.keySize bytes from both keys.
                        ASSERT_EQ(v.keySize, first.keySize);
                        EXPECT_EQ(std::memcmp(v.record, first.record, v.keySize), 0)
                            << "index key of node " << child;
                        tree->PutINode(c);
                        children.push_back(child);
                    }
                    tree->PutINode(node);
                }
                if (height == 1) {
                    EXPECT_EQ(level.front(), h.firstLeafNode);
                    EXPECT_EQ(level.back(), h.lastLeafNode);
                }
                level = children;
            }
            // The leaves in order hold exactly the expected records.
            auto it = expected.begin();
            // This walk follows the leaf links from the header and steps through the model beside
            // it. It relies on std::map and the tree sorting alike, which holds for the lowercase
            // letters and digits the tests insert; mixed case would need another comparison in the
            // model.
            uint32_t leaf = h.firstLeafNode;
            while (leaf != 0) {
                ASSERT_EQ(tree->GetINode(leaf, &node, false), api::kOk);
                const uint32_t count = base::LoadBe16(node->buffer + 10);
                for (uint32_t r = 0; r < count; ++r, ++it) {
                    ASSERT_NE(it, expected.end());
                    NodeKey v;
                    ASSERT_EQ(tree->GetKey(node, r, &v), api::kOk);
                    // In a stored catalog key the parent is at byte 2, after the key length, the
                    // name length at byte 6 and the characters from byte 8.
                    EXPECT_EQ(base::LoadBe32(v.record + 2), it->first.first);
                    const uint32_t len = base::LoadBe16(v.record + 6);
                    Name name;
                    for (uint32_t u = 0; u < len; ++u) {
                        name.push_back(char16_t(base::LoadBe16(v.record + 8 + 2 * u)));
                    }
                    EXPECT_EQ(name, it->first.second);
                    const HfsCatalogRec want = MakeThread(it->first.first, it->second);
                    // Only the length of the data is compared, so records whose tags differ by 41
                    // would pass for each other here. The random test compares contents through
                    // FindRecord.
                    EXPECT_EQ(v.dataSize, ThreadSize(want));
                }
                leaf = base::LoadBe32(node->buffer);
                tree->PutINode(node);
            }
            EXPECT_EQ(it, expected.end());
        }
        // The map holds exactly the reachable nodes.
        std::vector<uint8_t> bits(h.totalNodes, 0);
        ASSERT_EQ(tree->GetINode(0, &node, false), api::kOk);
        // The node number that bit 0 of the current map record stands for. It moves on by the
        // record's full bit count for each node of the chain.
        uint64_t base = 0;
        for (;;) {
            NodeKey v;
            // The header node keeps its part of the map in record 2, after the header record and
            // the user data record; a map node has it in record 0.
            ASSERT_EQ(
                tree->GetKey(node, int8_t(node->buffer[8]) == VOZD::kBTHeaderNode ? 2 : 0, &v),
                api::kOk);
            for (uint32_t i = 0; i < v.size * 8 && base + i < h.totalNodes; ++i) {
                // The highest bit of a byte comes first. Node 10 is in byte 1 at shift 7 - 2 = 5.
                // Bits past totalNodes stand for no node and are not looked at.
                bits[base + i] = (v.record[i / 8] >> (7 - i % 8)) & 1;
            }
            base += v.size * 8;
            next = base::LoadBe32(node->buffer);
            tree->PutINode(node);
            if (next == 0) {
                break;
            }
            ASSERT_EQ(tree->GetINode(next, &node, false), api::kOk);
        }
        uint32_t used = 0;
        for (uint32_t n = 0; n < h.totalNodes; ++n) {
            // Both directions matter: a set bit on an unreachable node is lost space, and a clear
            // bit on a node in use would let it be given out a second time.
            EXPECT_EQ(bits[n] != 0, reachable.count(n) != 0) << "map bit of node " << n;
            used += bits[n];
        }
        EXPECT_EQ(h.freeNodes, h.totalNodes - used);
        ASSERT_EQ(tree->Flush(), api::kOk);
        // Each node taken above was given back with PutINode, so after the flush the cache must be
        // empty. A new early exit or loop in this method has to keep that pairing.
        EXPECT_EQ(tree->CachedNodes(), 0u);
    }

    testing_services::EngineServices svc;
    MemHost host;
    CBTreeHfs* tree;
};

Name RandomName(std::mt19937& rng) {
    static const char16_t kAlphabet[] = u"abcdefghijklmnopqrstuvwxyz0123456789";
    // The length is 0 to 30, so empty names occur as well. The 36 below counts the letters and
    // digits and leaves out the literal's closing zero.
    const uint32_t n = rng() % 31;
    Name s;
    for (uint32_t i = 0; i < n; ++i) {
        s.push_back(kAlphabet[rng() % 36]);
    }
    return s;
}

TEST(HfsTree, RandomInsertsAndDeletesKeepEveryInvariant) {
    TreeFixture f;
    std::map<Key, uint32_t> model;
    // The fixed seed repeats the same operations on each run, so the operation number in a failure
    // message is enough to find it again.
    std::mt19937 rng(1234);
    constexpr int kOperations = 200000;
    constexpr int kBatch = 10000;
    uint32_t maxDepth = 0;
    for (int op = 1; op <= kOperations; ++op) {
        // Phases that grow and shrink the tree, so that collapses happen.
        const int phase = (op / 25000) % 2;
        // Operations 1 to 24999 insert about 70 times in 100, the next 25000 about 30 times, and
        // so on in turn. An empty model forces an insert, since the delete branch needs an entry
        // to remove.
        const bool insert = model.empty() || (rng() % 100) < (phase == 0 ? 70u : 30u);
        const uint32_t parent = 16 + rng() % 40;
        if (insert) {
            const Name name = RandomName(rng);
            const uint32_t tag = rng();
            const Key key{parent, name};
            const Result r = f.Insert(parent, name, tag);
            if (model.count(key) != 0) {
                // A refused duplicate must leave the stored record alone, so the model keeps its
                // old tag. The lookups after the loop would show a record that had been replaced.
                ASSERT_EQ(r, api::kErrExists);
            } else {
                ASSERT_EQ(r, api::kOk) << "insert " << op;
                model[key] = tag;
            }
        } else {
            // Takes the first existing key at or after a random one, which spreads the deletes
            // over the tree. Past the last key it wraps to the first.
            auto it = model.lower_bound(Key{parent, RandomName(rng)});
            if (it == model.end()) {
                it = model.begin();
            }
            ASSERT_EQ(f.Delete(it->first.first, it->first.second), api::kOk) << "delete " << op;
            model.erase(it);
            // A missing key is refused.
            if (rng() % 16 == 0) {
                // '~' is not in the alphabet of RandomName, so this name cannot be in the tree.
                ASSERT_EQ(f.Delete(parent, u"~absent~"), api::kErrNotFound);
            }
        }
        // Tracked after every operation because the shrinking phases can leave the tree lower at
        // the end than it once was.
        maxDepth = std::max<uint32_t>(maxDepth, f.tree->Header().treeDepth);
        if (op % kBatch == 0) {
            f.Check(model);
            // A failed ASSERT inside Check returns only from Check. Without this test the loop
            // would go on with a broken tree.
            if (testing::Test::HasFatalFailure()) {
                return;
            }
        }
    }
    EXPECT_GE(maxDepth, 4u);
    // Lookups of what is there find its record.
    uint32_t probes = 0;
    for (const auto& [key, tag] : model) {
        if (probes++ % 97 != 0) {
            continue;
        }
        HfsCatalogKey k = MakeKey(key.first, key.second);
        HfsCatalogRec rec = {};
        uint32_t got = 0;
        ASSERT_EQ(f.tree->FindRecord(&k, key.first, &rec, sizeof(rec), &got, nullptr), api::kOk);
        const HfsCatalogRec want = MakeThread(key.first, tag);
        ASSERT_EQ(got, ThreadSize(want));
        EXPECT_EQ(std::memcmp(&rec, &want, got), 0);
    }
    // Deleting everything empties the tree and frees every node.
    while (!model.empty()) {
        // Removing the lowest key each time takes away the first record of the first leaf, so the
        // index keys above it must be renewed or their nodes removed again and again.
        auto it = model.begin();
        ASSERT_EQ(f.Delete(it->first.first, it->first.second), api::kOk);
        model.erase(it);
    }
    f.Check(model);
    EXPECT_EQ(f.tree->Header().treeDepth, 0u);
    EXPECT_TRUE(f.svc.Logged("Tree 4 is empty"));
}

// Records of 84 bytes with their slots: five fit a 512-byte node.
Name Fixed(uint32_t i) {
    // Names are 'n', five digits and 'x' up to 20 characters, so 7 gives "n00007" and fourteen
    // 'x'. The leading zeros make name order the same as number order. The 84 bytes hold for tag
    // 12: key 48, data 34, slot 2. Five take 420 + 16 = 436 of 512; a sixth would need 520.
    Name s = u"n";
    char digits[8];
    std::snprintf(digits, sizeof(digits), "%05u", i % 100000);
    for (int d = 0; d < 5; ++d) {
        s.push_back(char16_t(digits[d]));
    }
    while (s.size() < 20) {
        s.push_back(u'x');
    }
    return s;
}

uint32_t UsedNodes(const CBTreeHfs* tree) {
    // Counts the header and map nodes too. Free nodes are left out, so a larger file alone does
    // not change the result.
    return tree->Header().totalNodes - tree->Header().freeNodes;
}

TEST(HfsTree, EmptyTreeDuplicatesAndOversizedRecords) {
    TreeFixture f;
    ASSERT_EQ(f.Insert(20, u"a", 0), api::kOk);
    // A reference into the tree, so the expectations further down see the header as it is after
    // each operation.
    const auto& h = f.tree->Header();
    EXPECT_EQ(h.treeDepth, 1u);
    EXPECT_EQ(h.rootNode, h.firstLeafNode);
    EXPECT_EQ(h.rootNode, h.lastLeafNode);
    EXPECT_EQ(h.leafRecords, 1u);
    EXPECT_EQ(f.Insert(20, u"A", 1), api::kErrExists);  // case-insensitive
    HfsCatalogKey k = MakeKey(20, Name(250, u'q'));
    HfsCatalogRec r = MakeThread(20, 40);
    // The key alone takes 2 + 6 + 500 = 508 bytes, more than a 512-byte node has left after its
    // 14-byte descriptor.
    EXPECT_EQ(f.tree->InsertRecord(&k, 20, &r, ThreadSize(r)), api::kErrNameTooLong);
    // A leaf record that fits, but whose key two index records of a
    // 512-byte node could not hold.
    k = MakeKey(20, Name(150, u'q'));
    // The key takes 308 bytes. With 90 of data and a slot the leaf record needs 400 of the 496
    // available, but two index records need 2 * (308 + 4 + 2) = 628.
    EXPECT_EQ(f.tree->InsertRecord(&k, 20, &r, ThreadSize(r)), api::kErrNameTooLong);
    EXPECT_EQ(h.leafRecords, 1u);
    ASSERT_EQ(f.Delete(20, u"a"), api::kOk);
    EXPECT_EQ(h.treeDepth, 0u);
    EXPECT_EQ(h.rootNode, 0u);
    EXPECT_TRUE(f.svc.Logged("Tree 4 is empty"));
    f.Check({});
}

TEST(HfsTree, FullNodeGivesToItsLeftSiblingBeforeSplitting) {
    TreeFixture f;
    std::map<Key, uint32_t> model;
    // Fill two leaves, then empty room in the left one by deletes.
    for (uint32_t i = 0; i < 8; ++i) {
        ASSERT_EQ(f.Insert(20, Fixed(i * 10), 12), api::kOk);
        model[{20, Fixed(i * 10)}] = 12;
    }
    ASSERT_GE(f.tree->Header().treeDepth, 2u);
    const uint32_t first = f.tree->Header().firstLeafNode;
    ASSERT_EQ(f.Delete(20, Fixed(0)), api::kOk);
    ASSERT_EQ(f.Delete(20, Fixed(10)), api::kOk);
    model.erase({20, Fixed(0)});
    model.erase({20, Fixed(10)});
    f.Check(model);
    // Records into the right leaf until it is full: the left one takes
    // records, and no node is added.
    const uint32_t used = UsedNodes(f.tree);
    HfsNode* right = nullptr;
    uint32_t rightNumber = 0;
    {
        HfsNode* leaf = nullptr;
        ASSERT_EQ(f.tree->GetINode(first, &leaf, false), api::kOk);
        rightNumber = base::LoadBe32(leaf->buffer);
        f.tree->PutINode(leaf);
    }
    ASSERT_NE(rightNumber, 0u);
    ASSERT_EQ(f.tree->GetINode(rightNumber, &right, false), api::kOk);
    const uint32_t inRight = base::LoadBe16(right->buffer + 10);
    f.tree->PutINode(right);
    for (uint32_t i = 0; i < 4 - inRight + 1; ++i) {
        // Numbers from 71 sort after 70, the highest key so far, so these records go to the right
        // end of the tree.
        const Name name = Fixed(71 + i);
        ASSERT_EQ(f.Insert(20, name, 12), api::kOk);
        model[{20, name}] = 12;
    }
    EXPECT_EQ(UsedNodes(f.tree), used);
    f.Check(model);
}

TEST(HfsTree, SplitBalancesByBytesAndRootSplitsRaiseTheDepth) {
    TreeFixture f;
    std::map<Key, uint32_t> model;
    uint32_t depth = 0;
    for (uint32_t i = 0; i < 400; ++i) {
        // Descending order: every record lands at index 0 of the first leaf,
        // which has no left sibling, so each full leaf splits.
        const Name name = Fixed(100000 - 1 - i);
        ASSERT_EQ(f.Insert(20, name, 12), api::kOk);
        model[{20, name}] = 12;
        // The full check runs only when the depth changes, at the first insert and just after each
        // split of the root, where links and index keys are rewritten together.
        if (f.tree->Header().treeDepth != depth) {
            depth = f.tree->Header().treeDepth;
            f.Check(model);
        }
    }
    EXPECT_GE(depth, 3u);
    // Each split left the new right node at least as full as the old one.
    uint32_t leaf = f.tree->Header().firstLeafNode;
    HfsNode* node = nullptr;
    ASSERT_EQ(f.tree->GetINode(leaf, &node, false), api::kOk);
    const uint32_t firstCount = base::LoadBe16(node->buffer + 10);
    const uint32_t next = base::LoadBe32(node->buffer);
    f.tree->PutINode(node);
    ASSERT_EQ(f.tree->GetINode(next, &node, false), api::kOk);
    EXPECT_GE(base::LoadBe16(node->buffer + 10), 2u);
    f.tree->PutINode(node);
    EXPECT_GE(firstCount, 1u);
    // Deleting down to one record collapses the levels above.
    while (model.size() > 1) {
        // The lowest record stays and the others go in ascending order. One record still needs a
        // leaf, so the tree ends at depth 1 and not 0.
        auto it = std::next(model.begin());
        ASSERT_EQ(f.Delete(20, it->first.second), api::kOk);
        model.erase(it);
    }
    EXPECT_EQ(f.tree->Header().treeDepth, 1u);
    f.Check(model);
}

TEST(HfsTree, GrowthStopsCleanlyWhenTheFileCannotGrow) {
    TreeFixture f;
    // Create has already sized the file, so the tree can use the free nodes it has but cannot get
    // more.
    f.host.limit = f.host.bytes.size();
    uint32_t i = 0;
    Result r = api::kOk;
    for (; i < 20000 && r == api::kOk; ++i) {
        r = f.Insert(20, Fixed(i), 1);
    }
    EXPECT_EQ(r, api::kErrFormatLimit);
    EXPECT_GT(i, 4u);
    std::map<Key, uint32_t> model;
    // The loop counter also steps past the insert that failed. If Fixed(30) is refused, i ends at
    // 31 and the model gets 0 to 29. The check then shows that the failed insert left no trace.
    for (uint32_t k = 0; k + 1 < i; ++k) {
        model[{20, Fixed(k)}] = 1;
    }
    f.Check(model);
}

// Bytes a node uses: descriptor, records, slots and the free-space slot.
uint32_t UsedBytes(const HfsNode* node, uint32_t nodeSize) {
    const uint32_t n = base::LoadBe16(node->buffer + 10);
    // Slots run back from the end of the node, two bytes each, and slot n holds the offset where
    // free space starts. That offset already covers descriptor and records: five 82-byte records
    // give 424, plus 12 for six slots, 436.
    return 2 * n + 2 + base::LoadBe16(node->buffer + nodeSize - 2 * (n + 1));
}

// Inserts in random order with records of many sizes: whenever a leaf
// splits, the new right node holds at least as many bytes as the node it
// came from, unless one more record would have overflowed it.
TEST(HfsTree, SplitsBalanceByBytes) {
    TreeFixture f;
    std::map<Key, uint32_t> model;
    std::mt19937 rng(99);
    std::set<uint32_t> leaves;
    uint32_t splits = 0;
    for (uint32_t i = 0; i < 1500; ++i) {
        const Name name = RandomName(rng);
        const uint32_t tag = rng();
        if (model.count({20, name}) != 0) {
            continue;
        }
        ASSERT_EQ(f.Insert(20, name, tag), api::kOk);
        model[{20, name}] = tag;
        std::set<uint32_t> now;
        for (uint32_t n = f.tree->Header().firstLeafNode; n != 0;) {
            HfsNode* node = nullptr;
            ASSERT_EQ(f.tree->GetINode(n, &node, false), api::kOk);
            now.insert(n);
            const uint32_t left = base::LoadBe32(node->buffer + 4);
            // A leaf that was not there before this insert, to the right of one that was, is taken
            // as the new half of a split. For this, the set must hold the leaves as they were
            // before the insert.
            if (leaves.count(n) == 0 && leaves.count(left) != 0) {
                HfsNode* from = nullptr;
                ASSERT_EQ(f.tree->GetINode(left, &from, false), api::kOk);
                const uint32_t count = base::LoadBe16(from->buffer + 10);
                NodeKey last;
                ASSERT_EQ(f.tree->GetKey(from, count - 1, &last), api::kOk);
                const uint32_t mine = UsedBytes(node, 512);
                // The second condition allows a lighter right node when the left node's last
                // record and its slot would not have fitted into it.
                EXPECT_TRUE(mine >= UsedBytes(from, 512) || mine + last.size + 2 > 512)
                    << "split of node " << left << " into " << n;
                f.tree->PutINode(from);
                ++splits;
            }
            // The link is read before the node is given back, as the buffer belongs to the tree's
            // cache.
            const uint32_t next = base::LoadBe32(node->buffer);
            f.tree->PutINode(node);
            n = next;
        }
        leaves = now;
    }
    // Keeps the test from passing without having looked at enough splits.
    EXPECT_GT(splits, 20u);
    f.Check(model);
}

// A delete that leaves a leaf far from full changes that leaf and the
// header only: underfull nodes are not merged.
TEST(HfsTree, UnderfullLeavesStayAsTheyAre) {
    TreeFixture f;
    std::map<Key, uint32_t> model;
    for (uint32_t i = 0; i < 40; ++i) {
        ASSERT_EQ(f.Insert(20, Fixed(i * 10), 12), api::kOk);
        model[{20, Fixed(i * 10)}] = 12;
    }
    ASSERT_GE(f.tree->Header().treeDepth, 2u);
    f.Check(model);
    const uint32_t leaf = f.tree->Header().firstLeafNode;
    // Key 0 is left in place on purpose: while the leaf's first key stays the same, the index key
    // above it does too, and the parent node has no reason to change.
    for (uint32_t i : {1u, 2u, 3u}) {
        const std::vector<uint8_t> before = f.host.bytes;
        ASSERT_EQ(f.Delete(20, Fixed(i * 10)), api::kOk);
        model.erase({20, Fixed(i * 10)});
        f.Check(model);
        ASSERT_EQ(f.host.bytes.size(), before.size());
        for (size_t n = 0; n < before.size() / 512; ++n) {
            const bool same =
                std::memcmp(before.data() + 512 * n, f.host.bytes.data() + 512 * n, 512) == 0;
            // The comparison works both ways: the header, whose record count drops, and the leaf
            // must differ, and the other nodes must be the same byte for byte.
            EXPECT_EQ(same, n != 0 && n != leaf) << "node " << n << " after deleting " << i;
        }
    }
    // The leaf keeps its one record and its place.
    EXPECT_EQ(f.tree->Header().firstLeafNode, leaf);
}

// Deletes whose leaf's next first key is much longer: the parent's key
// grows with each, so index nodes rotate and split under a delete.
TEST(HfsTree, DeletesThatLengthenParentKeys) {
    TreeFixture f(12);
    std::map<Key, uint32_t> model;
    auto name = [](uint32_t i, bool long_) {
        char digits[8];
        std::snprintf(digits, sizeof(digits), "k%03u", i);
        Name s(digits, digits + 4);
        if (long_) {
            s += Name(250, u'z');
        }
        return s;
    };
    // Each number gives a short name, "k007", and right after it in order the same with 250 'z'.
    // The keys take 16 and 516 bytes. When a leaf loses a short first key, the key in its parent
    // grows by 500 bytes.
    for (uint32_t i = 0; i < 120; ++i) {
        for (bool long_ : {false, true}) {
            ASSERT_EQ(f.Insert(20, name(i, long_), 0), api::kOk);
            model[{20, name(i, long_)}] = 0;
        }
    }
    f.Check(model);
    const uint32_t depth = f.tree->Header().treeDepth;
    for (uint32_t i = 0; i < 120; ++i) {
        ASSERT_EQ(f.Delete(20, name(i, false)), api::kOk) << i;
        model.erase({20, name(i, false)});
        f.Check(model);
        if (testing::Test::HasFatalFailure()) {
            return;
        }
    }
    // The longer index keys took another level.
    EXPECT_GT(f.tree->Header().treeDepth, depth);
}

TEST(HfsTree, WalkSearchAndPositions) {
    TreeFixture f;
    for (uint32_t i = 0; i < 50; ++i) {
        ASSERT_EQ(f.Insert(20, Fixed(i), i), api::kOk);
    }
    VOZD::HfsFindData path;
    HfsCatalogKey k = MakeKey(20, u"");
    bool found = true;
    // An empty name sorts before the others under its parent, so the search finds nothing but
    // leaves the path at index 0 of the first leaf, where the walk begins.
    ASSERT_EQ(f.tree->FindEntry(&k, 20, &path, &found, nullptr, nullptr, nullptr, nullptr),
              api::kOk);
    EXPECT_FALSE(found);
    EXPECT_EQ(path.entry[1].index, 0);
    HfsCatalogKey out = {};
    uint32_t keyLength = 0;
    HfsCatalogRec rec = {};
    uint32_t got = 0;
    for (uint32_t i = 0; i < 50; ++i) {
        // A step of 0 reads the record the path stands on; 1 moves on first. So the first pass
        // gives record 0 without skipping it.
        ASSERT_EQ(f.tree->IncPos(i == 0 ? 0 : 1, &rec, sizeof(rec), &got, &out, sizeof(out),
                                 &keyLength, &path),
                  api::kOk);
        EXPECT_EQ(Name(reinterpret_cast<char16_t*>(out.nodeName.unicode), out.nodeName.length),
                  Fixed(i));
    }
    const uint64_t last = f.tree->GetPos(&path);
    EXPECT_EQ(f.tree->IncPos(1, &rec, sizeof(rec), &got, &out, sizeof(out), &keyLength, &path),
              api::kErrNotFound);
    // Going back 49 reaches record 0 only if the failed step past the end left the path on record
    // 49.
    ASSERT_EQ(f.tree->IncPos(-49, &rec, sizeof(rec), &got, &out, sizeof(out), &keyLength, &path),
              api::kOk);
    EXPECT_EQ(Name(reinterpret_cast<char16_t*>(out.nodeName.unicode), out.nodeName.length),
              Fixed(0));
    ASSERT_EQ(f.tree->SetPos(last, &rec, sizeof(rec), &got, &out, sizeof(out), &keyLength, &path),
              api::kOk);
    EXPECT_EQ(Name(reinterpret_cast<char16_t*>(out.nodeName.unicode), out.nodeName.length),
              Fixed(49));
    EXPECT_EQ(f.tree->SetPos(5, &rec, sizeof(rec), &got, &out, sizeof(out), &keyLength, &path),
              api::kErrNotFound);  // node 0
    f.tree->ClearPath(&path);
    HfsCatalogKey absent = MakeKey(21, u"x");
    EXPECT_EQ(f.tree->FindRecord(&absent, 21, &rec, sizeof(rec), &got, nullptr), api::kErrNotFound);
}

}  // namespace

namespace {

TEST(HfsTree, ClumpSizesByVolumeSize) {
    // Block, node and volume sizes are in bytes, and the last field is the clump expected, also in
    // bytes. The 100 MiB row expects 1/128 of the volume, 800 KiB. For 1 MiB that share would be 8
    // KiB, below the least of 8 * 4096 = 32 KiB.
    struct Case {
        uint32_t block;
        uint32_t node;
        uint64_t volume;
        uint32_t tree;
        uint32_t clump;
    } cases[] = {
        {4096, 8192, 10ull << 30, VOZD::kHfsCatalogFileID, 11u << 20},
        {4096, 4096, 100ull << 20, VOZD::kHfsCatalogFileID, 800u << 10},
        {4096, 4096, 1ull << 30, VOZD::kHfsExtentsFileID, 4u << 20},
        {4096, 8192, 20ull << 30, VOZD::kHfsAttributesFileID, 64u << 20},
        {4096, 8192, 100ull << 40, VOZD::kHfsCatalogFileID, 512u << 20},
        {512, 4096, 1ull << 20, VOZD::kHfsCatalogFileID, 32u << 10},  // 8 nodes at least
    };
    for (const Case& c : cases) {
        EXPECT_EQ(VOZD::GetHfsClumpSize(c.block, c.node, c.volume, c.tree), c.clump) << c.volume;
    }
}

TEST(HfsTree, ReservationsGrowTheFileOnlyWhenShort) {
    TreeFixture f;
    for (uint32_t i = 0; i < 40; ++i) {
        ASSERT_EQ(f.Insert(20, Fixed(i), 1), api::kOk);
    }
    const uint32_t total = f.tree->Header().totalNodes;
    VOZD::BTReserve reserve;
    ASSERT_EQ(f.tree->ReserveSpace(2, &reserve), api::kOk);
    EXPECT_EQ(f.tree->Header().totalNodes, total);
    EXPECT_TRUE(reserve.owner);
    EXPECT_GT(f.tree->ReservedNodes(), 0u);
    // A nested reservation adds to the owner's.
    VOZD::BTReserve nested;
    const uint32_t before = f.tree->ReservedNodes();
    ASSERT_EQ(f.tree->ReserveSpace(1, &nested), api::kOk);
    EXPECT_FALSE(nested.owner);
    EXPECT_GT(f.tree->ReservedNodes(), before);
    // Ending the inner reservation must not release what the outer one still holds; only the
    // owner's end brings the count to 0.
    f.tree->EndReserve(&nested);
    EXPECT_GT(f.tree->ReservedNodes(), 0u);
    f.tree->EndReserve(&reserve);
    EXPECT_EQ(f.tree->ReservedNodes(), 0u);
    // More than the free nodes: the file grows.
    VOZD::BTReserve big;
    ASSERT_EQ(f.tree->ReserveSpace(f.tree->Header().freeNodes + 100, &big), api::kOk);
    EXPECT_GT(f.tree->Header().totalNodes, total);
    EXPECT_GE(f.tree->Header().freeNodes, f.tree->ReservedNodes());
    f.tree->EndReserve(&big);
    // No room on the volume: insertions are refused, removals go on.
    f.host.freeBlocks = 0;
    VOZD::BTReserve none;
    EXPECT_EQ(f.tree->ReserveSpace(f.tree->Header().freeNodes + 100, &none), api::kErrFormatLimit);
    // The upper 16 bits of the count stand for removals and the lower ones for insertions, so the
    // same number passes here with no free block on the volume.
    EXPECT_EQ(f.tree->ReserveSpace((f.tree->Header().freeNodes + 100) << 16, &none), api::kOk);
    f.tree->EndReserve(&none);
}

}  // namespace

namespace {

// The bad-block file's extents come from the extents tree keyed by volume
// block: bad extents map to themselves, everything else to the hole mark.
TEST(HfsTree, BadBlocksLoadFromTheExtentsTree) {
    testing_services::EngineServices svc;
    MemHost host(svc.log);
    CBTreeHfs* tree = new (svc.mm) CBTreeHfs(&host, svc.mm, VOZD::kHfsExtentsFileID);
    ASSERT_EQ(tree->Create(9, 0, 0), api::kOk);
    api::CRunMapperT<uint32_t> runs(svc.mm, api::CRunMapperT<uint32_t>::kNoLimit);
    EXPECT_EQ(tree->LoadBadBlocks(&runs), api::kOk);
    EXPECT_EQ(runs.Count(), 0u);
    auto put = [&](uint32_t file, uint32_t startBlock, std::vector<VOZD::HfsExtent> extents) {
        // The key length 10 covers fork type, padding, file ID and start block (1 + 1 + 4 + 4).
        // The record is always 8 extents, with the unused ones left zero.
        VOZD::HfsExtentKey key{10, 0, 0, file, startBlock};
        VOZD::HfsExtent record[8] = {};
        for (size_t i = 0; i < extents.size(); ++i) {
            record[i] = extents[i];
        }
        return tree->InsertRecord(&key, file, record, sizeof(record));
    };
    ASSERT_EQ(put(4, 0, {{1, 1}}), api::kOk);
    ASSERT_EQ(put(5, 0, {{100, 2}, {200, 1}}), api::kOk);
    // The start block 3 follows from the record before it, whose extents hold 2 + 1 blocks. Files
    // 4 and 6 lie on both sides of file 5, so a load that starts too early or runs on too far
    // would show their blocks.
    ASSERT_EQ(put(5, 3, {{300, 4}}), api::kOk);
    ASSERT_EQ(put(6, 0, {{400, 9}}), api::kOk);
    EXPECT_EQ(put(5, 3, {{1, 1}}), api::kErrExists);
    ASSERT_EQ(tree->LoadBadBlocks(&runs), api::kOk);
    // The numbering is from 0 over both records, so this is the third extent: 300 is 0x12c, and
    // the end 304, 0x130, is not part of it.
    EXPECT_TRUE(svc.Logged("Bad block 2: [0x12c 0x130)"));
    uint32_t phys = 0;
    uint32_t length = 0;
    ASSERT_TRUE(runs.LookupEntry(101, &phys, &length));
    EXPECT_EQ(phys, 101u);
    // The run covers blocks 100 and 101, so from 101 one block is left.
    EXPECT_EQ(length, 1u);
    ASSERT_TRUE(runs.LookupEntry(150, &phys, &length));
    EXPECT_EQ(phys, api::CRunMapperT<uint32_t>::kHole);
    ASSERT_TRUE(runs.LookupEntry(303, &phys, &length));
    EXPECT_EQ(phys, 303u);
    ASSERT_TRUE(runs.LookupEntry(400, &phys, &length));
    EXPECT_EQ(phys, api::CRunMapperT<uint32_t>::kHole);  // file 6 is no bad block
    delete tree;
}

}  // namespace

namespace {

TEST(HfsTree, RestoreThrowsAwayWhatWasNotWritten) {
    TreeFixture f;
    std::map<Key, uint32_t> model;
    for (uint32_t i = 0; i < 60; ++i) {
        ASSERT_EQ(f.Insert(20, Fixed(i), 3), api::kOk);
        model[{20, Fixed(i)}] = 3;
    }
    ASSERT_EQ(f.tree->Flush(), api::kOk);
    // Taken after the flush, so the count covers the 60 records that must survive.
    const uint64_t writes = f.host.writes;
    for (uint32_t i = 60; i < 200; ++i) {
        ASSERT_EQ(f.Insert(20, Fixed(i), 3), api::kOk);
    }
    for (uint32_t i = 0; i < 30; ++i) {
        ASSERT_EQ(f.Delete(20, Fixed(i)), api::kOk);
    }
    ASSERT_EQ(f.tree->RestoreModifiedNodes(), api::kOk);
    // Neither the inserts and deletes nor the restore itself may have written to the host. The
    // model was left as it was at the flush, so the check below proves that the tree is back at
    // that state.
    EXPECT_EQ(f.host.writes, writes);
    EXPECT_FALSE(f.tree->IsDirty());
    f.Check(model);
}

}  // namespace
