// APFS B-tree nodes, key orders, trees, object-map lookups and enumerators,
// over an in-memory container whose allocator keeps the checkpoint rules,
// and an image made by mkapfs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "enginetest/engine_services.h"
#include "testing/tools.h"
#include "vozd/src/apfs/apfs_tree.h"
#include "vozd/src/apfs/tests/apfs_test_store.h"

namespace {

using namespace apfs_test;
using plat::testing::Quote;
using plat::testing::ReadFile;
using plat::testing::RunShell;
using plat::testing::TempDir;

constexpr uint32_t kBs = 4096;

// A null pointer gives an empty string, so a missing value and an empty one look alike here;
// RawRecord::hasValue keeps them apart.
std::string Bytes(const uint8_t* p, size_t n) {
    return p != nullptr ? std::string(reinterpret_cast<const char*>(p), n) : std::string();
}
std::string Bytes(const CApfsKey& k) {
    return Bytes(k.Data(), k.Length());
}

std::string Word(uint64_t id, uint8_t type) {
    uint8_t b[8];
    // The first word of a file-system key, packed from id and type and stored little-endian. For
    // inode and extent-reference records it is the whole key.
    Put64(b, KeyWord(id, type));
    return Bytes(b, 8);
}

std::string Location(uint64_t oid, uint64_t xid) {
    return Bytes(CLocationSearchKey(oid, xid));
}

std::string OmapValueBytes(uint64_t block, uint32_t flags = 0, uint32_t size = kBs) {
    uint8_t v[16];
    // Layout of a mapping: flags at 0, size at 4, block number at 8, 16 bytes in all.
    Put32(v, flags);
    Put32(v + 4, size);
    Put64(v + 8, block);
    return Bytes(v, 16);
}

std::string Pattern(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    // A fixed recurrence gives the same bytes for the same seed, so a test can recompute an
    // expected value and need not store it. A shorter pattern is a prefix of a longer one with the
    // same seed.
    uint32_t x = seed * 2654435761u + 7;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        s[i] = char(x >> 16);
    }
    return s;
}

// A directory-record key with a readable name.
CEntrySearchKey Entry(uint64_t parent, uint32_t hash, const std::string& name) {
    // The terminating NUL is part of the stored name and counts in its length: "name" is passed as
    // 5 bytes.
    const std::string withNul = name + '\0';
    return CEntrySearchKey(parent, hash, withNul.data(), uint16_t(withNul.size()));
}

struct Env {
    explicit Env(uint64_t blocks = 8192) : dev(blocks, kBs) {
        // The store points at both the services and the device. It is deleted in the destructor's
        // body, before those members go, and its own destructor flushes to the device.
        store = new (svc.mm) TestStore(svc.mm, svc.log, &dev);
        // The mounted checkpoint is transaction 1 and changes are made as transaction 2, which
        // matches the default `xid` of a NodeSpec.
        store->visibleXid = 1;
        store->writeXid = 2;
    }
    ~Env() { delete store; }

    testing_services::EngineServices svc{false};
    MemoryDevice dev;
    TestStore* store = nullptr;
};

// --- Raw nodes, independent of the classes under test ---------------------------

struct RawRecord {
    std::string key;
    std::string value;
    // False writes kNoOffset in place of a value offset, which differs from a value of length 0.
    bool hasValue = true;
};

// Nothing here is checked for order, size or agreement: the counts in the footer are written as
// given, so a test can describe a broken tree as easily as a sound one.
struct NodeSpec {
    uint64_t block = 0;
    uint64_t oid = 0;  // 0: the block (physical)
    uint64_t xid = 1;
    uint16_t typeFlags = kFlagPhysical;
    uint32_t subtype = kSubtypeExtentRef;
    bool root = false;
    uint16_t level = 0;
    std::vector<RawRecord> records;
    uint64_t footerRecords = 0;
    uint64_t footerNodes = 1;
    uint32_t footerFlags = 0;
};

// Packs the records (keys from the start of the key area, values from the
// end of the value area), with a checksum, into the mounted checkpoint.
void WriteNode(Env& env, const NodeSpec& s) {
    uint8_t* d = env.dev.Block(s.block);
    std::memset(d, 0, kBs);
    uint16_t ks = 0;
    uint16_t vs = 0;
    // The sizes depend on the level as well as the kind of tree; a key size of 0 means records of
    // variable size.
    FixedRecordSize(s.subtype, s.level, &ks, &vs);
    const bool fixed = ks != 0;
    Put64(d + kObjId, s.oid != 0 ? s.oid : s.block);
    Put64(d + kObjXid, s.xid);
    Put16(d + kObjType, s.root ? kTypeBtreeRoot : kTypeBtreeNode);
    Put16(d + kObjTypeFlags, s.typeFlags);
    Put32(d + kObjSubtype, s.subtype);
    Put16(d + kNodeFlags, uint16_t((s.root ? kNodeRoot : 0) | (s.level == 0 ? kNodeLeaf : 0) |
                                   (fixed ? kNodeFixed : 0)));
    Put16(d + kNodeLevel, s.level);
    Put32(d + kNodeCount, uint32_t(s.records.size()));
    // Variable-size tables take 8 bytes per record, rounded up to 64, plus a spare 64: 12 records
    // need 96, rounded to 128, so the table has 192 bytes.
    const uint32_t toc = fixed ? 4 * ((kBs - 56) / (ks + vs + 4))
                               : uint32_t((s.records.size() * 8 + 63) / 64 * 64 + 64);
    Put16(d + kNodeTocLength, uint16_t(toc));
    const size_t keyStart = 56 + toc;
    // Values are addressed backwards from this point. A root gives its last 40 bytes to the
    // footer, so its values end at 4056 and not at 4096.
    const size_t valueEnd = kBs - (s.root ? 40 : 0);
    size_t keys = 0;
    size_t values = 0;
    for (size_t i = 0; i < s.records.size(); ++i) {
        const RawRecord& r = s.records[i];
        std::memcpy(d + keyStart + keys, r.key.data(), r.key.size());
        uint16_t vo = kNoOffset;
        if (r.hasValue) {
            // An offset names the start of a value as a distance back from `valueEnd`. Two values
            // of 20 bytes get offsets 20 and 40, and the second lies in front of the first.
            values += r.value.size();
            vo = uint16_t(values);
            std::memcpy(d + valueEnd - vo, r.value.data(), r.value.size());
        }
        // A fixed-size entry is two offsets, for the key and the value. A variable-size one is
        // four fields: key offset, key length, value offset, value length.
        uint8_t* e = d + 56 + (fixed ? 4 : 8) * i;
        Put16(e, uint16_t(keys));
        if (fixed) {
            Put16(e + 2, vo);
        } else {
            Put16(e + 2, uint16_t(r.key.size()));
            Put16(e + 4, vo);
            Put16(e + 6, uint16_t(r.value.size()));
        }
        keys += r.key.size();
    }
    Put16(d + kNodeFreeOffset, uint16_t(keys));
    // The gap between the last key and the lowest value. Records that do not fit make this
    // subtraction go below zero, so the caller has to keep their total within the node.
    Put16(d + kNodeFreeLength, uint16_t(valueEnd - keyStart - keys - values));
    // The records are packed without holes, so both free lists start empty.
    Put16(d + kNodeKeyFreeHead, kNoOffset);
    Put16(d + kNodeValueFreeHead, kNoOffset);
    if (s.root) {
        uint8_t* f = d + kBs - 40;
        Put32(f + kFooterFlags, s.footerFlags);
        Put32(f + kFooterNodeSize, kBs);
        Put32(f + kFooterKeySize, ks);
        Put32(f + kFooterValueSize, vs);
        Put64(f + kFooterRecords, s.footerRecords);
        Put64(f + kFooterNodes, s.footerNodes);
    }
    // Sums the finished block, then reserves its number. The bytes go straight to the device, so a
    // block that was cached before has to be dropped from the cache by the caller.
    CreateFSum(d, kBs);
    env.store->MarkMounted(s.block);
}

// What an independent reading of a tree finds: its records in order, its
// nodes, and the first rule it saw broken.
struct Walk {
    std::vector<RawRecord> records;
    std::vector<size_t> leafSizes;  // records per leaf, in order
    std::set<uint64_t> blocks;
    std::map<uint64_t, uint64_t> blockOfOid;  // virtual nodes
    uint16_t rootLevel = 0;
    uint64_t footerRecords = 0;
    uint64_t footerNodes = 0;
    std::string error;
};

using Resolver = std::function<uint64_t(uint64_t)>;

void WalkNode(TestStore* store, uint64_t block, uint64_t id, int level, bool root,
              const Resolver& resolve, Walk* w, std::string* firstKey) {
    // Once an error is recorded, the rest of the walk returns at once, so `error` keeps the first
    // broken rule.
    if (!w->error.empty()) {
        return;
    }
    // Peek sees changes that are still in the cache, so the walk shows the tree as it is now.
    const uint8_t* d = store->Peek(block);
    auto fail = [&](const std::string& why) {
        w->error = why + " at block " + std::to_string(block);
    };
    // A block reached a second time means a loop or a node shared by two parents. Recording the
    // block before descending is also what ends the recursion on a loop.
    if (!w->blocks.insert(block).second) {
        return fail("node reached twice");
    }
    const uint16_t flags = Le16(d + kNodeFlags);
    const uint16_t lvl = Le16(d + kNodeLevel);
    const uint32_t count = Le32(d + kNodeCount);
    const uint32_t subtype = ObjectSubtype(d);
    const bool physical = (ObjectTypeFlags(d) & kFlagStorageMask) == kFlagPhysical;
    if (ObjectType(d) != (root ? kTypeBtreeRoot : kTypeBtreeNode) ||
        ((flags & kNodeRoot) != 0) != root) {
        return fail("wrong object type or root flag");
    }
    // The root is called with level -1, which accepts any depth; each child must then be exactly
    // one level lower than its parent.
    if (level >= 0 && lvl != level) {
        return fail("wrong level");
    }
    if (((flags & kNodeLeaf) != 0) != (lvl == 0)) {
        return fail("leaf flag");
    }
    // A physical node names its own block. Other nodes carry the id their parent used, or the root
    // id given to WalkTree.
    if (ObjectId(d) != (physical ? block : id)) {
        return fail("wrong object id");
    }
    if (ObjectXid(d) > store->visibleXid) {
        return fail("transaction id too new");
    }
    // Nodes that lose their last record have to disappear from the tree; just a root may stay
    // empty.
    if (!root && count == 0) {
        return fail("empty non-root node");
    }
    if (!physical) {
        w->blockOfOid[id] = block;
    }
    const bool fixed = (flags & kNodeFixed) != 0;
    uint16_t ks = 0;
    uint16_t vs = 0;
    FixedRecordSize(subtype, lvl, &ks, &vs);
    const size_t keyStart = 56 + Le16(d + kNodeTocLength);
    const size_t valueEnd = kBs - (root ? 40 : 0);
    std::string previous;
    if (lvl == 0) {
        w->leafSizes.push_back(count);
    }
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* e = d + 56 + (fixed ? 4 : 8) * i;
        const uint16_t ko = Le16(e);
        const uint16_t kl = fixed ? ks : Le16(e + 2);
        const uint16_t vo = fixed ? Le16(e + 2) : Le16(e + 4);
        const uint16_t vl = fixed ? vs : Le16(e + 6);
        RawRecord r;
        r.key = Bytes(d + keyStart + ko, kl);
        r.hasValue = vo != kNoOffset;
        if (r.hasValue) {
            r.value = Bytes(d + valueEnd - vo, vl);
        }
        if (i > 0) {
            // The order is chosen by the word of the later key. If the earlier key has another
            // type, the words differ and decide before names or offsets matter. The test for >= 0
            // rejects duplicates as well as wrong order.
            const KeyKind kind = SearchKeyKind(subtype, Le64(d + keyStart + ko), false, nullptr);
            if (CompareKeys(kind, reinterpret_cast<const uint8_t*>(previous.data()),
                            previous.size(), reinterpret_cast<const uint8_t*>(r.key.data()),
                            r.key.size()) >= 0) {
                return fail("keys out of order");
            }
        }
        previous = r.key;
        if (i == 0 && firstKey != nullptr) {
            *firstKey = r.key;
        }
        if (lvl == 0) {
            w->records.push_back(r);
            continue;
        }
        // The value in an index node is the child: a block number in a physical tree, an object id
        // that has to be resolved in a virtual one.
        const uint64_t child = Le64(reinterpret_cast<const uint8_t*>(r.value.data()));
        const uint64_t childBlock = physical ? child : resolve(child);
        if (childBlock == 0) {
            return fail("child without a mapping");
        }
        std::string childFirst;
        WalkNode(store, childBlock, child, lvl - 1, false, resolve, w, &childFirst);
        // Demands an exact match. A lookup can live with a separator below the child's first key,
        // but the walk requires the tree code to bring separators along whenever a first key
        // changes.
        if (w->error.empty() && childFirst != r.key) {
            return fail("separator differs from the child's first key");
        }
    }
    if (root) {
        w->rootLevel = lvl;
        w->footerRecords = Le64(d + kBs - 40 + kFooterRecords);
        w->footerNodes = Le64(d + kBs - 40 + kFooterNodes);
    }
}

// Every record of the physical object map at `root`: oid -> xid -> value.
std::map<uint64_t, std::map<uint64_t, std::string>> OmapRecords(TestStore* store, uint64_t root) {
    Walk w;
    // No resolver is needed, because a physical tree names its children by block and `resolve` is
    // not called. The id 0 is ignored for the same reason.
    WalkNode(store, root, 0, -1, true, nullptr, &w, nullptr);
    // An EXPECT, since the ASSERT macros cannot be used in a function that returns a value.
    EXPECT_EQ(w.error, "");
    std::map<uint64_t, std::map<uint64_t, std::string>> out;
    for (const RawRecord& r : w.records) {
        const auto* k = reinterpret_cast<const uint8_t*>(r.key.data());
        out[Le64(k)][Le64(k + 8)] = r.value;
    }
    return out;
}

Walk WalkTree(TestStore* store, uint64_t rootBlock, uint64_t rootOid = 0, uint64_t omapRoot = 0) {
    Walk w;
    std::map<uint64_t, std::map<uint64_t, std::string>> omap;
    if (omapRoot != 0) {
        omap = OmapRecords(store, omapRoot);
    }
    const uint64_t visible = store->visibleXid;
    Resolver resolve = [&](uint64_t oid) -> uint64_t {
        const auto it = omap.find(oid);
        if (it == omap.end()) {
            return 0;
        }
        uint64_t block = 0;
        // The inner map runs through transaction ids in rising order, so the last match is the
        // newest visible one. With mappings at 5 and 9 and visible id 7, the one at 5 remains. The
        // result 0 stands for no mapping.
        for (const auto& [xid, value] : it->second) {
            if (xid <= visible) {
                block = Le64(reinterpret_cast<const uint8_t*>(value.data()) + 8);
            }
        }
        return block;
    };
    WalkNode(store, rootBlock, rootOid, -1, true, resolve, &w, nullptr);
    // The record count in the footer is compared just for trees with an index level. The node
    // count is compared for every tree, a lone leaf included.
    if (w.error.empty() && w.rootLevel > 0 && w.footerRecords != w.records.size()) {
        w.error = "footer record count " + std::to_string(w.footerRecords) + " for " +
                  std::to_string(w.records.size()) + " records";
    }
    if (w.error.empty() && w.footerNodes != w.blocks.size()) {
        w.error = "footer node count " + std::to_string(w.footerNodes) + " for " +
                  std::to_string(w.blocks.size()) + " nodes";
    }
    return w;
}

// Every record through an enumerator of the tree.
Result Enumerate(CApfsTree* tree, std::vector<RawRecord>* out) {
    out->clear();
    // This enumerator is obtained from the tree and not destroyed here, unlike those from
    // CreateEnumerator.
    CApfsTreeEnum* e = tree->Enumerator();
    Result rc = e->StartEnum();
    while (rc == api::kOk) {
        ApfsRecord r;
        rc = e->EnumNextPtr(&r);
        if (rc == api::kOk) {
            // Copies key and value out, because the record points into node memory that need not
            // stay as it is.
            out->push_back(RawRecord{Bytes(r.key, r.keyLength), Bytes(r.value, r.valueLength),
                                     r.value != nullptr});
        }
    }
    // Running out of records is the normal end. An empty tree already reports kErrNothing from
    // StartEnum, so it too gives success with an empty list.
    return rc == api::kErrNothing ? api::kOk : rc;
}

// ==== Key orders ==================================================================

TEST(ApfsKeyOrder, EachKindOrdersAsTheFormatDoes) {
    struct Case {
        const char* what;
        KeyKind kind;
        std::string a;
        std::string b;
        int expected;  // sign of a against b
    };
    const std::string id5xattr = Word(5, kRecXattr);
    auto xattr = [](uint64_t id, const std::string& name) {
        const std::string n = name + '\0';
        return Bytes(CSimpleSearchKey(id, kRecXattr, n.data(), uint16_t(n.size())));
    };
    auto drec = [](uint64_t id, uint32_t hash, const std::string& name) {
        return Bytes(Entry(id, hash, name));
    };
    // A key with name length 0 stands for any name with that hash, so it compares equal to a full
    // key, as the two cases with "name length 0" show.
    auto drecHashOnly = [](uint64_t id, uint32_t hash) {
        return Bytes(CEntrySearchKey(id, hash, nullptr, 0));
    };
    // The location cases with ids 0x1000000000000001 and 0x2000000000000000 differ in the top
    // bits, where other keys hold their type; an object-map key has no type there and must compare
    // the whole number.
    const Case cases[] = {
        {"id decides before type", KeyKind::kSimple, Word(5, 9), Word(6, 3), -1},
        {"type after id", KeyKind::kSimple, Word(5, 3), Word(5, 9), -1},
        {"simple keys ignore what follows the word", KeyKind::kSimple, Word(5, 3) + "zz",
         Word(5, 3) + "aa", 0},
        {"xattr names bytewise", KeyKind::kSimpleNames, xattr(5, "a"), xattr(5, "b"), -1},
        {"xattr names unsigned", KeyKind::kSimpleNames, xattr(5, "\xC3"), xattr(5, "z"), 1},
        {"xattr shorter prefix first", KeyKind::kSimpleNames, xattr(5, "ab"), xattr(5, "abc"), -1},
        {"xattr word first", KeyKind::kSimpleNames, xattr(4, "z"), xattr(5, "a"), -1},
        {"xattr equal", KeyKind::kSimpleNames, xattr(5, "com.apple.x"), xattr(5, "com.apple.x"), 0},
        {"location: whole oid, high bits too", KeyKind::kLocation, Location(0x1000000000000001, 1),
         Location(0x2000000000000000, 1), -1},
        {"location: xid after oid", KeyKind::kLocation, Location(7, 9), Location(7, 5), 1},
        {"location: oid before xid", KeyKind::kLocation, Location(6, 9), Location(7, 5), -1},
        {"extent offsets", KeyKind::kExtent, Bytes(CExtentSearchKey(9, 0x1000)),
         Bytes(CExtentSearchKey(9, 0x800)), 1},
        {"extent id first", KeyKind::kExtent, Bytes(CExtentSearchKey(8, 0xFFFF)),
         Bytes(CExtentSearchKey(9, 0)), -1},
        {"sibling ids", KeyKind::kHardlink, Bytes(CHardlinkSearchKey(9, 3)),
         Bytes(CHardlinkSearchKey(9, 40)), -1},
        {"drec hash first", KeyKind::kEntry, drec(2, 0x10, "zzz"), drec(2, 0x11, "aaa"), -1},
        {"drec hash unsigned", KeyKind::kEntry, drec(2, 0x3FFFFF, "a"), drec(2, 1, "a"), 1},
        {"drec equal hashes: names", KeyKind::kEntry, drec(2, 0x10, "abd"), drec(2, 0x10, "abc"),
         1},
        {"drec equal hashes: shorter first", KeyKind::kEntry, drec(2, 0x10, "ab"),
         drec(2, 0x10, "abc"), -1},
        {"drec name length 0 matches the hash", KeyKind::kEntry, drecHashOnly(2, 0x10),
         drec(2, 0x10, "anything"), 0},
        {"drec name length 0, other hash", KeyKind::kEntry, drecHashOnly(2, 0x10),
         drec(2, 0x11, "a"), -1},
        {"drec parent first", KeyKind::kEntry, drec(3, 0, "a"), drec(2, 0x3FFFFF, "z"), 1},
        {"a short damaged key reads as zeros", KeyKind::kExtent, Word(9, 8).substr(0, 8) + "\x01",
         Bytes(CExtentSearchKey(9, 1)), 0},
    };
    for (const Case& c : cases) {
        const int got =
            CompareKeys(c.kind, reinterpret_cast<const uint8_t*>(c.a.data()), c.a.size(),
                        reinterpret_cast<const uint8_t*>(c.b.data()), c.b.size());
        // CompareKeys promises a sign, not a particular number, so the result is reduced to -1, 0
        // or 1 first.
        EXPECT_EQ((got > 0) - (got < 0), c.expected) << c.what;
        // Comparing the other way round catches an order that is not symmetric, which would make a
        // binary search and an insert disagree about a position.
        const int back =
            CompareKeys(c.kind, reinterpret_cast<const uint8_t*>(c.b.data()), c.b.size(),
                        reinterpret_cast<const uint8_t*>(c.a.data()), c.a.size());
        EXPECT_EQ((back > 0) - (back < 0), -c.expected) << c.what << " (reversed)";
    }
    (void)id5xattr;
}

// The `simple` argument overrides the order of the tree and the type: the same object-map key is
// kLocation without it and kSimple with it.
TEST(ApfsKeyOrder, TreeKindAndRecordTypeChooseTheOrder) {
    struct Case {
        uint32_t subtype;
        uint8_t type;
        bool simple;
        KeyKind kind;
    };
    const Case cases[] = {
        {kSubtypeOmap, 0, false, KeyKind::kLocation},
        {kSubtypeOmap, 0, true, KeyKind::kSimple},
        {kSubtypeFreeQueue, 0, false, KeyKind::kSimple},
        {kSubtypeExtentRef, kRecExtent, false, KeyKind::kSimple},
        {kSubtypeFsTree, kRecXattr, false, KeyKind::kSimpleNames},
        {kSubtypeFsTree, kRecSiblingLink, false, KeyKind::kHardlink},
        {kSubtypeFsTree, kRecFileExtent, false, KeyKind::kExtent},
        {kSubtypeFsTree, kRecDirRecord, false, KeyKind::kEntry},
        {kSubtypeFsTree, kRecDirRecord, true, KeyKind::kSimple},
        {kSubtypeFsTree, kRecInode, false, KeyKind::kSimple},
        {kSubtypeFsTree, kRecDstreamId, false, KeyKind::kSimple},
        {kSubtypeFsTree, kRecSiblingMap, false, KeyKind::kSimple},
        {kSubtypeFsTree, kRecDirStats, false, KeyKind::kSimple},
        {12, 0, false, KeyKind::kSimple},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SearchKeyKind(c.subtype, KeyWord(1, c.type), c.simple, nullptr), c.kind)
            << "subtype " << c.subtype << " type " << int(c.type);
    }
    // Unknown kinds are named in the log.
    testing_services::EngineServices svc{false};
    // Kinds without an order of their own still get kSimple, as the table above shows, and the
    // number is logged in hexadecimal: subtype 12 appears as 0xc.
    SearchKeyKind(kSubtypeFsTree, KeyWord(1, kRecDirStats), false, svc.log);
    SearchKeyKind(12, 0, false, svc.log);
    EXPECT_TRUE(svc.Logged("Unknown KeyType=0xa"));
    EXPECT_TRUE(svc.Logged("Unknown ContentType=0xc"));
}

// An oversized key must announce itself through Valid(), since the constructors have no result to
// return.
TEST(ApfsKeyOrder, KeysTooLongForARecordAreNotValid) {
    const std::string name(300, 'n');
    EXPECT_FALSE(CEntrySearchKey(2, 1, name.data(), uint16_t(name.size())).Valid());
    EXPECT_FALSE(CSimpleSearchKey(2, kRecXattr, name.data(), uint16_t(name.size())).Valid());
    EXPECT_FALSE(CApfsKey(name.data(), name.size()).Valid());
    const CEntrySearchKey ok = Entry(2, 0x123456, "name");
    ASSERT_TRUE(ok.Valid());
    // 12 bytes come before the name: the 8-byte word and a 4-byte field. The name adds 5 with its
    // NUL.
    EXPECT_EQ(ok.Length(), 12 + 5);
    EXPECT_EQ(ok.Type(), kRecDirRecord);
    // That field holds the length in its low 10 bits and the hash above them, so a name length of
    // 5 ends up as the low bits of the word.
    EXPECT_EQ(Le32(ok.Data() + kDrecKeyLengthHash), (0x123456u & kDrecHashMask) << 10 | 5u);
}

// ==== One node ====================================================================

class NodeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // With both ids at 2, a node made in this transaction is not newer than what the store
        // shows, so ReInit can check it again.
        m_env.store->visibleXid = 2;
        m_env.store->writeXid = 2;
    }
    // A new variable-size leaf of a file-system tree.
    void NewLeaf(CApfsTable* t, uint32_t subtype = kSubtypeFsTree, bool fixed = false) {
        // File-system nodes are made virtual and get a new object id; the others are made
        // physical.
        ASSERT_EQ(t->Create(subtype == kSubtypeFsTree ? kFlagVirtual : kFlagPhysical, subtype, 0,
                            fixed, 0),
                  api::kOk);
    }
    std::vector<RawRecord> Records(const CApfsTable& t) {
        std::vector<RawRecord> out;
        for (uint32_t i = 0; i < t.Count(); ++i) {
            const uint8_t* k = nullptr;
            const uint8_t* v = nullptr;
            uint16_t kl = 0;
            uint16_t vl = 0;
            EXPECT_TRUE(t.GetItem(i, &k, &kl, &v, &vl));
            out.push_back(RawRecord{Bytes(k, kl), Bytes(v, vl), v != nullptr});
        }
        return out;
    }
    void Add(CApfsTable* t, uint32_t index, const std::string& key, const std::string& value) {
        // AddItem is called after CanAdd has agreed, and it returns no result that would tell of a
        // lack of room. The caller also picks an index that keeps the keys in order.
        ASSERT_TRUE(t->CanAdd(uint16_t(key.size()), uint16_t(value.size())));
        t->AddItem(index, key.data(), uint16_t(key.size()), value.data(), uint16_t(value.size()));
    }

    Env m_env;
};

TEST_F(NodeTest, InsertRemoveAndUpdateKeepRecordsAndFreeLists) {
    CApfsTable t(m_env.store);
    NewLeaf(&t);
    // 4096 bytes less the 56-byte header and the first 64-byte table leave 3976. There is no
    // footer, because this node is not a root.
    EXPECT_EQ(t.FreeLength(), kBs - 56 - 64);
    EXPECT_EQ(t.Xid(), 2u);
    EXPECT_EQ(t.Oid(), 0x100000u);  // a virtual node gets a new id
    std::vector<std::string> keys;
    for (int i = 0; i < 8; ++i) {
        keys.push_back(Word(100 + i, kRecInode) + std::string(12, char('a' + i)));
        Add(&t, uint32_t(i), keys.back(), Pattern(30, i));
    }
    // Eight entries fill the 64-byte table: the ninth moves the key area.
    const uint16_t before = t.FreeLength();
    const std::string ninth = Word(200, kRecInode) + "x";
    Add(&t, 8, ninth, "v");
    EXPECT_EQ(Le16(t.Data() + kNodeTocLength), 128);
    // The ninth entry costs 64 bytes for the larger table, 9 for the key and 1 for the value. The
    // records checked below must survive the move of the key area.
    EXPECT_EQ(t.FreeLength(), before - 64 - ninth.size() - 1);
    std::vector<RawRecord> r = Records(t);
    ASSERT_EQ(r.size(), 9u);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(r[i].key, keys[i]);
        EXPECT_EQ(r[i].value, Pattern(30, i));
    }
    EXPECT_EQ(r[8].key, ninth);

    // A removed key's piece is reused by a key of its length, in place.
    const uint16_t ko3 = uint16_t(Le16(t.Data() + 56 + 8 * 3));
    t.RemoveItem(3);
    EXPECT_EQ(Le16(t.Data() + kNodeKeyFreeHead), ko3);
    EXPECT_EQ(Le16(t.Data() + kNodeKeyFreeTotal), 20);
    EXPECT_EQ(Le16(t.Data() + kNodeValueFreeTotal), 30);
    const uint16_t freeOffset = Le16(t.Data() + kNodeFreeOffset);
    // 8 + 12 bytes, exactly the size of the free piece. The piece is used up: the list is empty,
    // its total is 0, and the free area between keys and values has not moved.
    const std::string again = Word(103, kRecInode) + std::string(12, 'Z');
    Add(&t, 3, again, Pattern(30, 99));
    EXPECT_EQ(Le16(t.Data() + 56 + 8 * 3), ko3);
    EXPECT_EQ(Le16(t.Data() + kNodeFreeOffset), freeOffset);
    EXPECT_EQ(Le16(t.Data() + kNodeKeyFreeHead), kNoOffset);
    EXPECT_EQ(Le16(t.Data() + kNodeKeyFreeTotal), 0);

    // A shorter key in a longer piece takes its tail; the piece keeps its head.
    t.RemoveItem(3);
    const std::string shorter = Word(103, kRecInode) + "abcd";
    Add(&t, 3, shorter, "");
    // The 12-byte key is put at the end of the 20-byte piece, at ko3 + 8. The first 8 bytes stay
    // on the list, and the piece's length field, 2 bytes into it, is rewritten to 8.
    EXPECT_EQ(Le16(t.Data() + 56 + 8 * 3), ko3 + 8);
    EXPECT_EQ(Le16(t.Data() + kNodeKeyFreeHead), ko3);
    EXPECT_EQ(Le16(t.Data() + 56 + Le16(t.Data() + kNodeTocLength) + ko3 + 2), 8);

    // Values: same length in place, shorter frees the tail, longer moves.
    ASSERT_TRUE(t.UpdateItemData(0, "0123456789", 10));
    EXPECT_EQ(Records(t)[0].value, "0123456789");
    const uint16_t valueTotal = Le16(t.Data() + kNodeValueFreeTotal);
    // 30 bytes are free from the value of the removed record, and 20 more because the new value of
    // record 0 has 10 bytes in place of 30.
    EXPECT_EQ(valueTotal, 30 + 20);
    const std::string big(500, 'B');
    ASSERT_TRUE(t.UpdateItemData(1, big.data(), uint16_t(big.size())));
    EXPECT_EQ(Records(t)[1].value, big);
    // The 500-byte value goes elsewhere, and the 30 bytes it left join the free total.
    EXPECT_EQ(Le16(t.Data() + kNodeValueFreeTotal), valueTotal + 30);
    // A value that fits nowhere is refused and nothing changes.
    const std::vector<uint8_t> whole(kBs, 'W');
    const std::vector<RawRecord> kept = Records(t);
    // 3996 bytes exceed what the node has left even with its holes, so the update must return
    // false with the old value still in place.
    EXPECT_FALSE(t.UpdateItemData(2, whole.data(), uint16_t(kBs - 100)));
    const std::vector<RawRecord> after = Records(t);
    ASSERT_EQ(after.size(), kept.size());
    for (size_t i = 0; i < kept.size(); ++i) {
        EXPECT_EQ(after[i].value, kept[i].value);
    }
    // Keys replaced in place, shorter and longer.
    const std::string renamed = Word(100, kRecInode) + std::string(30, 'R');
    ASSERT_TRUE(t.UpdateItemKey(0, renamed.data(), uint16_t(renamed.size())));
    EXPECT_EQ(Records(t)[0].key, renamed);
    ASSERT_TRUE(t.UpdateItemKey(0, keys[0].data(), 8));
    EXPECT_EQ(Records(t)[0].key, keys[0].substr(0, 8));
    // A record without a value.
    ASSERT_TRUE(t.UpdateItemData(4, nullptr, 0));
    // A null pointer with length 0 removes the value, and the compaction below has to keep that
    // distinct from an empty one.
    EXPECT_FALSE(Records(t)[4].hasValue);

    // Compaction keeps every record and turns all holes into free space.
    const std::vector<RawRecord> beforeDefrag = Records(t);
    ASSERT_EQ(t.Defragment(), api::kOk);
    EXPECT_TRUE(t.IsCompact());
    EXPECT_EQ(Le16(t.Data() + kNodeKeyFreeTotal), 0);
    EXPECT_EQ(Le16(t.Data() + kNodeValueFreeTotal), 0);
    EXPECT_EQ(Le16(t.Data() + kNodeKeyFreeHead), kNoOffset);
    const std::vector<RawRecord> afterDefrag = Records(t);
    ASSERT_EQ(afterDefrag.size(), beforeDefrag.size());
    size_t used = 0;
    for (size_t i = 0; i < afterDefrag.size(); ++i) {
        EXPECT_EQ(afterDefrag[i].key, beforeDefrag[i].key);
        EXPECT_EQ(afterDefrag[i].value, beforeDefrag[i].value);
        EXPECT_EQ(afterDefrag[i].hasValue, beforeDefrag[i].hasValue);
        used += afterDefrag[i].key.size() + afterDefrag[i].value.size();
    }
    // The table stays at 128 bytes, so after compaction the free length is the block less header,
    // table and the bytes in use.
    EXPECT_EQ(t.FreeLength(), kBs - 56 - 128 - used);
    // ReInit checks the node's structure again, which guards against damage that the record
    // comparison would not show.
    EXPECT_EQ(t.ReInit(), api::kOk);
}

TEST_F(NodeTest, PiecesShorterThanAHeaderAreCountedButNotLinked) {
    CApfsTable t(m_env.store);
    NewLeaf(&t);
    Add(&t, 0, Word(1, kRecInode), "abc");
    Add(&t, 1, Word(2, kRecInode), Pattern(40, 1));
    const uint16_t freeBefore = t.FreeLength();
    t.RemoveItem(0);
    // A free piece keeps its next offset and its length in its own first 4 bytes. The 3-byte value
    // has no room for them, so its bytes count in the total while the list stays empty.
    EXPECT_EQ(Le16(t.Data() + kNodeValueFreeTotal), 3);
    EXPECT_EQ(Le16(t.Data() + kNodeValueFreeHead), kNoOffset);
    EXPECT_EQ(Le16(t.Data() + kNodeKeyFreeTotal), 8);
    EXPECT_EQ(t.ReInit(), api::kOk);
    ASSERT_EQ(t.Defragment(), api::kOk);
    EXPECT_EQ(Le16(t.Data() + kNodeValueFreeTotal), 0);
    // Compaction recovers the lost pieces as well: 3 bytes of value and 8 of key.
    EXPECT_EQ(t.FreeLength(), freeBefore + 3 + 8);
}

TEST_F(NodeTest, SearchAnswersForEachFlag) {
    CApfsTable t(m_env.store);
    NewLeaf(&t);
    // Records: (10,3) (10,4 "a") (10,4 "b") (12,3) (12,8 @0x1000)
    const std::string keys[] = {
        Word(10, kRecInode),
        Bytes(CSimpleSearchKey(10, kRecXattr, "a", 2)),
        Bytes(CSimpleSearchKey(10, kRecXattr, "b", 2)),
        Word(12, kRecInode),
        Bytes(CExtentSearchKey(12, 0x1000)),
    };
    for (uint32_t i = 0; i < 5; ++i) {
        Add(&t, i, keys[i], "v");
    }
    struct Case {
        const char* what;
        CApfsKey key;
        uint32_t flags;
        int32_t expected;
    };
    // The results are indexes into the five records above. A floor search looks at the last record
    // not above the key: for inode 11 that is index 2, an attribute of object 10, so it is refused
    // unless kSearchAnyType is given. With kSearchSimple just the first word counts, and the first
    // of the equal records, index 1, is the answer.
    const Case cases[] = {
        {"exact inode", CSimpleSearchKey(12, kRecInode), kSearchExact, 3},
        {"exact missing", CSimpleSearchKey(11, kRecInode), kSearchExact, kPosNone},
        {"exact xattr by name", CSimpleSearchKey(10, kRecXattr, "b", 2), kSearchExact, 2},
        {"exact xattr missing name", CSimpleSearchKey(10, kRecXattr, "c", 2), kSearchExact,
         kPosNone},
        {"first word only", CSimpleSearchKey(10, kRecXattr), kSearchExact | kSearchSimple, 1},
        {"floor same type", CSimpleSearchKey(10, kRecXattr, "bz", 3), kSearchFloor, 2},
        {"floor of another type refused", CSimpleSearchKey(11, kRecInode), kSearchFloor, kPosNone},
        {"floor any type", CSimpleSearchKey(11, kRecInode), kSearchFloor | kSearchAnyType, 2},
        {"floor before everything", CSimpleSearchKey(9, kRecInode), kSearchFloor, kPosBeforeFirst},
        {"below: last strictly below", CSimpleSearchKey(12, kRecInode),
         kSearchBelow | kSearchAnyType, 2},
        {"below: key is the first record", CSimpleSearchKey(10, kRecInode), kSearchBelow,
         kPosFirstEqual},
        {"below: before everything", CSimpleSearchKey(1, kRecInode), kSearchBelow, kPosBeforeFirst},
        {"extent floor", CExtentSearchKey(12, 0x2000), kSearchFloor, 4},
        {"extent floor below its offset", CExtentSearchKey(12, 0x800), kSearchFloor, kPosNone},
        {"past everything, below", CSimpleSearchKey(99, kRecInode), kSearchBelow, 4},
    };
    for (const Case& c : cases) {
        // The negative outcomes differ on purpose: kPosBeforeFirst says that the key lies below
        // the whole node, kPosNone that the record found does not qualify.
        EXPECT_EQ(t.FindDataIndex(c.key, c.flags), c.expected) << c.what;
    }
}

TEST_F(NodeTest, ObjectMapFloorGivesTheNewestMappingNotAbove) {
    CApfsTable t(m_env.store);
    NewLeaf(&t, kSubtypeOmap, true);
    const std::pair<uint64_t, uint64_t> recs[] = {{5, 1}, {7, 3}, {7, 5}, {7, 9}, {8, 1}};
    for (uint32_t i = 0; i < 5; ++i) {
        Add(&t, i, Location(recs[i].first, recs[i].second), OmapValueBytes(100 + i));
    }
    // The search is for object 7 at transaction 7. Index 2 holds (7, 5), index 3 holds (7, 9),
    // which is too new, so the answer is 2.
    EXPECT_EQ(t.FindDataIndex(CLocationSearchKey(7, 7), kSearchFloor), 2);
    EXPECT_EQ(t.FindDataIndex(CLocationSearchKey(7, 9), kSearchFloor), 3);
    EXPECT_EQ(t.FindDataIndex(CLocationSearchKey(7, 100), kSearchFloor), 3);
    // Nothing of 7 at or below 2: the record before is another object's.
    EXPECT_EQ(t.FindDataIndex(CLocationSearchKey(7, 2), kSearchFloor), 0);
    EXPECT_EQ(t.FindDataIndex(CLocationSearchKey(4, 2), kSearchFloor), kPosBeforeFirst);
    // The table of a fixed node is sized for its kind, as mkapfs makes it.
    EXPECT_EQ(Le16(t.Data() + kNodeTocLength), 4 * ((kBs - 56) / 36));
}

TEST_F(NodeTest, SplitMovesTheUpperRecords) {
    CApfsTable a(m_env.store);
    CApfsTable b(m_env.store);
    NewLeaf(&a);
    NewLeaf(&b);
    for (uint32_t i = 0; i < 20; ++i) {
        Add(&a, i, Word(i + 1, kRecInode), Pattern(100, i));
    }
    a.RemoveItem(5);  // a hole before the cut
    // 19 records are left after the removal. Those from index 10 on move, so 10 stay and 9 go.
    ASSERT_EQ(a.MoveRecords(10, &b), api::kOk);
    ASSERT_EQ(a.Count(), 10u);
    ASSERT_EQ(b.Count(), 9u);
    // The removed record had id 6, so from there on ids run two ahead of indexes: index 10 is id
    // 12 and index 9 is id 11.
    EXPECT_EQ(Records(b)[0].key, Word(12, kRecInode));
    EXPECT_EQ(Records(b)[8].value, Pattern(100, 19));
    EXPECT_EQ(Records(a)[9].key, Word(11, kRecInode));
    // The source is left without holes, neither from the record removed earlier nor from those
    // that moved.
    EXPECT_EQ(Le16(a.Data() + kNodeKeyFreeTotal), 0);
    EXPECT_EQ(a.ReInit(), api::kOk);
    EXPECT_EQ(b.ReInit(), api::kOk);
}

// ==== Damaged nodes ===============================================================

// A two-level physical tree: root (level 1) at block 20 with leaves at 21
// and 22, written straight to the device.
class DamageTest : public ::testing::Test {
public:
    // Public, because the damage functions below reach the members through a DamageTest pointer,
    // which protected access would not allow. CraftedNodesAreRefused calls this again before each
    // case.
    void SetUp() override {
        env.store->visibleXid = 1;
        env.store->writeXid = 2;
        for (uint64_t b = 20; b < 23; ++b) {
            // WriteNode writes to the device behind the cache, so copies from an earlier case have
            // to be dropped or the new bytes would not be seen.
            env.store->DeleteBlockFromCache(b);
        }
        root = leaf1 = leaf2 = NodeSpec{};
        leaf1.block = 21;
        leaf2.block = 22;
        for (uint64_t i = 0; i < 6; ++i) {
            // Leaf 21 holds ids 10 to 15 and leaf 22 holds 30 to 35. The gap from 16 to 29 gives
            // the tests keys that lie inside the tree but are missing.
            leaf1.records.push_back({Word(10 + i, kRecExtent), Pattern(20, uint32_t(i))});
            leaf2.records.push_back({Word(30 + i, kRecExtent), Pattern(20, uint32_t(i + 10))});
        }
        root.block = 20;
        root.root = true;
        root.level = 1;
        root.records = {{Word(10, kRecExtent), Block8(21)}, {Word(30, kRecExtent), Block8(22)}};
        root.footerRecords = 12;
        root.footerNodes = 3;
        // Without this flag the tree code refuses to change the tree, as
        // TreesThatWantAlignedRecordsAreNotChanged shows.
        root.footerFlags = kTreeKvNonAligned;
    }
    static std::string Block8(uint64_t b) {
        uint8_t v[8];
        Put64(v, b);
        return Bytes(v, 8);
    }
    void WriteAll() {
        WriteNode(env, root);
        WriteNode(env, leaf1);
        WriteNode(env, leaf2);
    }
    // Opening and reading everything: the first failure.
    Result OpenAndRead() {
        CApfsTree tree(env.store);
        Result rc = tree.Init(20, kContainerIndex, false, nullptr, false);
        if (rc != api::kOk) {
            return rc;
        }
        std::vector<RawRecord> all;
        rc = Enumerate(&tree, &all);
        if (rc != api::kOk) {
            return rc;
        }
        ApfsRecord r;
        return tree.GetData(CSimpleSearchKey(33, kRecExtent), kSearchExact, &r);
    }
    // Makes the checksum fit the damaged bytes. Without it every case would fail on the checksum
    // and the check under test would not be reached.
    void Resum(uint64_t block) { CreateFSum(env.dev.Block(block), kBs); }

    Env env;
    NodeSpec root, leaf1, leaf2;
};

TEST_F(DamageTest, TheUndamagedTreeReads) {
    WriteAll();
    CApfsTree tree(env.store);
    ASSERT_EQ(tree.Init(20, kContainerIndex, false, nullptr, false), api::kOk);
    EXPECT_EQ(tree.Count(), 12u);
    EXPECT_EQ(tree.NodeCount(), 3u);
    std::vector<RawRecord> all;
    ASSERT_EQ(Enumerate(&tree, &all), api::kOk);
    ASSERT_EQ(all.size(), 12u);
    EXPECT_EQ(all[11].key, Word(35, kRecExtent));
    ApfsRecord r;
    ASSERT_EQ(tree.GetData(CSimpleSearchKey(33, kRecExtent), kSearchExact, &r), api::kOk);
    // Id 33 is the fourth record of the second leaf, and that leaf's patterns start at seed 10.
    EXPECT_EQ(Bytes(r.value, r.valueLength), Pattern(20, 13));
    // Id 20 falls between the leaves and leads to the first one, where it is missing. Id 1 lies
    // below the whole tree.
    EXPECT_EQ(tree.GetData(CSimpleSearchKey(20, kRecExtent), kSearchExact, &r), api::kErrNothing);
    EXPECT_EQ(tree.GetData(CSimpleSearchKey(1, kRecExtent), kSearchExact, &r), api::kErrNothing);
    ASSERT_EQ(tree.GetItem(5, &r), api::kOk);
    EXPECT_EQ(Bytes(r.key, r.keyLength), Word(15, kRecExtent));
    // Items are numbered within the first leaf: 5 is its last record, and 6 is not carried on into
    // the next leaf.
    EXPECT_EQ(tree.GetItem(6, &r), api::kErrNotSupported);  // past the first leaf
    bool exists = false;
    ASSERT_EQ(tree.IsKeyExists(31, kRecExtent, &exists), api::kOk);
    EXPECT_TRUE(exists);
    // The type is part of the key, so the same id with another type does not exist.
    ASSERT_EQ(tree.IsKeyExists(31, kRecInode, &exists), api::kOk);
    EXPECT_FALSE(exists);
}

TEST_F(DamageTest, CraftedNodesAreRefused) {
    struct Case {
        const char* what;
        std::function<void(DamageTest*)> damage;
        Result expected;
    };
    const Case cases[] = {
        {"bad checksum", [](DamageTest* t) { t->env.dev.Block(22)[100] ^= 1; },
         api::kErrInconsistent},
        {"count past the table",
         [](DamageTest* t) {
             Put32(t->env.dev.Block(21) + kNodeCount, 9);  // table of 64 bytes: 8 entries
             t->Resum(21);
         },
         api::kErrInconsistent},
        {"huge count",
         [](DamageTest* t) {
             Put32(t->env.dev.Block(21) + kNodeCount, 0xFFFFFFFF);
             t->Resum(21);
         },
         api::kErrInconsistent},
        {"key offset past the key area",
         [](DamageTest* t) {
             // Changes the key offset of the third entry; at 4000 the key would lie outside the
             // node's key area.
             Put16(t->env.dev.Block(22) + 56 + 8 * 2, 4000);
             t->Resum(22);
         },
         api::kErrInconsistent},
        {"value offset past the block",
         [](DamageTest* t) {
             // Changes the value offset in the fourth entry. Counted back from the end of the
             // block, 0xF000 would point in front of the block's memory.
             Put16(t->env.dev.Block(22) + 56 + 8 * 3 + 4, 0xF000);
             t->Resum(22);
         },
         api::kErrInconsistent},
        {"value length past its offset",
         [](DamageTest* t) {
             // The first value starts 20 bytes before the end of the block, so a length of 200
             // would run 180 bytes past it.
             Put16(t->env.dev.Block(22) + 56 + 8 * 0 + 6, 200);
             t->Resum(22);
         },
         api::kErrInconsistent},
        {"value area over the table",
         [](DamageTest* t) {
             // 4000 free bytes do not fit into 4096 together with the header, the table and the
             // keys.
             Put16(t->env.dev.Block(21) + kNodeFreeLength, 4000);
             t->Resum(21);
         },
         api::kErrInconsistent},
        {"table past the block",
         [](DamageTest* t) {
             Put16(t->env.dev.Block(21) + kNodeTocLength, 0xFF00);
             t->Resum(21);
         },
         api::kErrInconsistent},
        {"key free list in a loop",
         [](DamageTest* t) {
             uint8_t* d = t->env.dev.Block(21);
             // A 10-byte piece at the start of the key area naming itself.
             Put16(d + kNodeKeyFreeHead, 0);
             Put16(d + kNodeKeyFreeTotal, 0x40);
             Put16(d + 56 + 64 + 0, 0);
             Put16(d + 56 + 64 + 2, 10);
             t->Resum(21);
         },
         api::kErrInconsistent},
        {"value free piece past the area",
         [](DamageTest* t) {
             uint8_t* d = t->env.dev.Block(22);
             // The values of this leaf take 120 bytes, so an offset of 0x900 lies far outside the
             // value area.
             Put16(d + kNodeValueFreeHead, 0x900);
             Put16(d + kNodeValueFreeTotal, 16);
             t->Resum(22);
         },
         api::kErrInconsistent},
        {"child one level too low",
         [](DamageTest* t) {
             // The root now claims level 2 while its children are leaves. A reader that trusted
             // the depth would take their records for child pointers.
             t->root.level = 2;
             WriteNode(t->env, t->root);
         },
         api::kErrInconsistent},
        {"child pointing at the root (a loop)",
         [](DamageTest* t) {
             // The second child is the root itself, which would send a descent round for ever if
             // types and levels were not compared on the way down.
             t->root.records[1].value = Block8(20);
             WriteNode(t->env, t->root);
         },
         api::kErrInconsistent},
        {"tree deeper than the driver reads",
         [](DamageTest* t) {
             t->root.level = 40;
             WriteNode(t->env, t->root);
         },
         api::kErrInconsistent},
        {"physical id differs from its block",
         [](DamageTest* t) {
             // A physical node must carry its own block number, which catches a block that belongs
             // somewhere else.
             Put64(t->env.dev.Block(22) + kObjId, 99);
             t->Resum(22);
         },
         api::kErrInconsistent},
        {"transaction newer than the checkpoint",
         [](DamageTest* t) {
             // The checkpoint shows transaction 1, so a node of transaction 5 cannot belong to it.
             Put64(t->env.dev.Block(21) + kObjXid, 5);
             t->Resum(21);
         },
         api::kErrInconsistent},
        {"unknown node flag",
         [](DamageTest* t) {
             uint8_t* d = t->env.dev.Block(22);
             // An unknown flag may mean a feature and not damage, so the result expected here is
             // kErrNotSupported.
             Put16(d + kNodeFlags, uint16_t(Le16(d + kNodeFlags) | 8));
             t->Resum(22);
         },
         api::kErrNotSupported},
        {"root with a node's type",
         [](DamageTest* t) {
             Put16(t->env.dev.Block(20) + kObjType, kTypeBtreeNode);
             t->Resum(20);
         },
         api::kErrInconsistent},
        {"leaf flag on an index node",
         [](DamageTest* t) {
             uint8_t* d = t->env.dev.Block(20);
             Put16(d + kNodeFlags, uint16_t(Le16(d + kNodeFlags) | kNodeLeaf));
             t->Resum(20);
         },
         api::kErrInconsistent},
        {"index value shorter than a child id",
         [](DamageTest* t) {
             // Cuts the value length in the root's second entry to 4, while a child pointer needs
             // 8 bytes.
             Put16(t->env.dev.Block(20) + 56 + 8 + 6, 4);
             t->Resum(20);
         },
         api::kErrInconsistent},
        {"child of another tree kind",
         [](DamageTest* t) {
             Put32(t->env.dev.Block(22) + kObjSubtype, kSubtypeOmap);
             t->Resum(22);
         },
         api::kErrInconsistent},
        {"key shorter than its first word",
         [](DamageTest* t) {
             // Every key is at least its 8-byte word; a length of 4 would make a comparison read
             // into the next key.
             Put16(t->env.dev.Block(22) + 56 + 8 * 1 + 2, 4);
             t->Resum(22);
         },
         api::kErrInconsistent},
    };
    for (const Case& c : cases) {
        // Resets the specs, which some cases change, and drops cached blocks, so that each case
        // starts from the undamaged tree.
        SetUp();
        WriteAll();
        c.damage(this);
        EXPECT_EQ(OpenAndRead(), c.expected) << c.what;
    }
}

TEST_F(DamageTest, ANodeWhoseFreePieceLiesOverARecordIsNotChanged) {
    WriteAll();
    // Leaf 22's value free list names the bytes of its second value.
    uint8_t* d = env.dev.Block(22);
    // The value offset of the second entry. The lines below write a free piece of 8 bytes with no
    // successor over the start of that value, so one range is both free and in use.
    const uint16_t vo = Le16(d + 56 + 8 + 4);
    Put16(d + kNodeValueFreeHead, vo);
    Put16(d + kNodeValueFreeTotal, 8);
    Put16(d + kBs - vo, kNoOffset);
    Put16(d + kBs - vo + 2, 8);
    Resum(22);
    env.store->visibleXid = env.store->writeXid = 2;
    CApfsTree tree(env.store);
    ASSERT_EQ(tree.Init(20, kContainerIndex, false, nullptr, false), api::kOk);
    ApfsRecord r;
    // Reading works, since the entries themselves are in order. An insert that took room from the
    // free list would overwrite the live value.
    ASSERT_EQ(tree.GetData(CSimpleSearchKey(31, kRecExtent), kSearchExact, &r), api::kOk);
    const std::string before = Bytes(env.dev.Block(22), kBs);
    const std::string v(20, 'n');
    // Key 40 belongs in the damaged leaf. The refusal must come before anything changes: the block
    // on the device stays the same and no block is given up.
    EXPECT_EQ(tree.AddLeafItem(CSimpleSearchKey(40, kRecExtent), v.data(), 20),
              api::kErrInconsistent);
    EXPECT_EQ(env.store->Flush(), api::kOk);
    EXPECT_EQ(Bytes(env.dev.Block(22), kBs), before);
    EXPECT_TRUE(env.store->freed.empty());
}

TEST_F(DamageTest, TreesThatWantAlignedRecordsAreNotChanged) {
    root.footerFlags = 0;
    WriteAll();
    env.store->visibleXid = env.store->writeXid = 2;
    CApfsTree tree(env.store);
    ASSERT_EQ(tree.Init(20, kContainerIndex, false, nullptr, false), api::kOk);
    const std::string v(20, 'n');
    EXPECT_EQ(tree.AddLeafItem(CSimpleSearchKey(40, kRecExtent), v.data(), 20),
              api::kErrNotSupported);
    // The refusal comes before copy-on-write has taken a block.
    EXPECT_TRUE(env.store->taken.empty());
}

// ==== Whole trees =================================================================

// Models keep keys in the trees' order (8-byte keys of the extent-reference
// tree order as file-system inode keys do).
struct KeyLess {
    bool operator()(const std::string& a, const std::string& b) const {
        const auto* x = reinterpret_cast<const uint8_t*>(a.data());
        const auto* y = reinterpret_cast<const uint8_t*>(b.data());
        // The order is picked from the first key's word. Two keys of different types are already
        // decided by their words, so the choice does not matter for them.
        return CompareKeys(SearchKeyKind(kSubtypeFsTree, Le64(x), false, nullptr), x, a.size(), y,
                           b.size()) < 0;
    }
};

// A physical tree (the extent-reference kind: 8-byte keys) and a virtual
// file-system tree behind a physical object map, with models of both.
class TreeTest : public ::testing::Test {
protected:
    // These blocks lie below TestStore::firstFree and are marked as mounted when written, so the
    // allocator does not hand them out.
    static constexpr uint64_t kPhysRoot = 8;
    static constexpr uint64_t kOmapRoot = 9;
    static constexpr uint64_t kFsRoot = 10;
    static constexpr uint64_t kFsOid = 1026;

    void SetUp() override {
        store()->visibleXid = 1;
        store()->writeXid = 2;
        WriteEmptyRoot(&m_env.dev, store(), kPhysRoot, kSubtypeExtentRef, kFlagPhysical, 0, 1,
                       0x50);
        WriteEmptyRoot(&m_env.dev, store(), kFsRoot, kSubtypeFsTree, kFlagVirtual, kFsOid, 1, 0x40);
        // The mounted checkpoint maps the file-system root.
        NodeSpec omapNode;
        // The file-system tree is found through this map alone, so it must hold the root's mapping
        // before Begin opens the trees.
        omapNode.block = kOmapRoot;
        omapNode.subtype = kSubtypeOmap;
        omapNode.root = true;
        omapNode.records = {{Location(kFsOid, 1), OmapValueBytes(kFsRoot)}};
        omapNode.footerRecords = 1;
        WriteNode(m_env, omapNode);
        Begin();
    }
    void TearDown() override { Close(); }

    TestStore* store() { return m_env.store; }
    // Opens the trees from where their roots are now.
    void Begin() {
        // Raised to the write id so that nodes made in this transaction can be read back.
        store()->visibleXid = store()->writeXid;
        m_phys = new (m_env.svc.mm) CApfsTree(store());
        ASSERT_EQ(m_phys->Init(m_physRoot, kContainerIndex, false, nullptr, false), api::kOk);
        m_omap = new (m_env.svc.mm) CApfsTree(store());
        ASSERT_EQ(m_omap->Init(m_omapRoot, 0, false, nullptr, false), api::kOk);
        m_fs = new (m_env.svc.mm) CApfsTree(store());
        // The object map has to be open first: the virtual tree finds its root, and later its
        // other nodes, through it.
        ASSERT_EQ(m_fs->InitVirtual(kFsOid, 0, m_omap, true), api::kOk);
    }
    void Close() {
        if (m_phys != nullptr) {
            // Copy-on-write moves these roots, so their places are saved before the trees go. The
            // file-system root needs no such field, because its id stays the same and the map
            // knows its block.
            m_physRoot = m_phys->RootBlock();
            m_omapRoot = m_omap->RootBlock();
        }
        // The file-system tree refers to the map and is deleted before it. The pointers are
        // cleared so that a second call, such as the one from TearDown, does nothing.
        delete m_fs;
        delete m_omap;
        delete m_phys;
        m_fs = m_omap = m_phys = nullptr;
    }
    // Ends the transaction and opens the trees again in the next one.
    void CommitAndReopen() {
        // The trees are closed before Commit and opened afresh. The ids go from visible 2 and
        // write 2 to 2 and 3 in Commit, then to 3 and 3 in Begin.
        Close();
        ASSERT_EQ(store()->Commit(), api::kOk);
        Begin();
    }

    void CheckPhys() {
        store()->Flush();
        // WalkNode reads raw bytes and not the tree classes, so a mistake the classes make in both
        // writing and reading still shows.
        const Walk w = WalkTree(store(), m_phys->RootBlock());
        ASSERT_EQ(w.error, "");
        ASSERT_EQ(w.records.size(), m_physModel.size());
        size_t i = 0;
        for (const auto& [k, v] : m_physModel) {
            EXPECT_EQ(w.records[i].key, k) << i;
            EXPECT_EQ(w.records[i].value, v) << i;
            ++i;
        }
        // The driver's own counters are held against the model and the walk as well, since they
        // are kept apart from the records.
        EXPECT_EQ(m_phys->Count(), m_physModel.size());
        EXPECT_EQ(m_phys->NodeCount(), w.blocks.size());
    }
    void CheckFs() {
        store()->Flush();
        // The walk resolves nodes through the map's current root, which moves when mappings
        // change.
        const Walk w = WalkTree(store(), m_fs->RootBlock(), kFsOid, m_omap->RootBlock());
        ASSERT_EQ(w.error, "");
        ASSERT_EQ(w.records.size(), m_fsModel.size());
        size_t i = 0;
        for (const auto& [k, v] : m_fsModel) {
            EXPECT_EQ(w.records[i].key, k) << i;
            EXPECT_EQ(w.records[i].value, v) << i;
            ++i;
        }
        EXPECT_EQ(m_fs->Count(), m_fsModel.size());
    }

    Result PhysAdd(uint64_t id, const std::string& value) {
        const Result rc = m_phys->AddLeafItem(CSimpleSearchKey(id, kRecExtent), value.data(),
                                              uint16_t(value.size()));
        // The model follows just when the tree reports success, so after a refusal the next check
        // also proves that nothing was changed. The other helpers do the same.
        if (rc == api::kOk) {
            m_physModel[Word(id, kRecExtent)] = value;
        }
        return rc;
    }
    Result PhysRemove(uint64_t id) {
        const Result rc = m_phys->RemoveLeafItem(CSimpleSearchKey(id, kRecExtent));
        if (rc == api::kOk) {
            m_physModel.erase(Word(id, kRecExtent));
        }
        return rc;
    }
    Result FsAdd(const CApfsKey& key, const std::string& value) {
        const Result rc = m_fs->AddLeafItem(key, value.data(), uint16_t(value.size()));
        if (rc == api::kOk) {
            m_fsModel[Bytes(key)] = value;
        }
        return rc;
    }
    Result FsRemove(const CApfsKey& key) {
        const Result rc = m_fs->RemoveLeafItem(key);
        if (rc == api::kOk) {
            m_fsModel.erase(Bytes(key));
        }
        return rc;
    }

    Env m_env;
    uint64_t m_physRoot = kPhysRoot;
    uint64_t m_omapRoot = kOmapRoot;
    CApfsTree* m_phys = nullptr;
    CApfsTree* m_omap = nullptr;
    CApfsTree* m_fs = nullptr;
    std::map<std::string, std::string, KeyLess> m_physModel;
    std::map<std::string, std::string, KeyLess> m_fsModel;
};

TEST_F(TreeTest, GrowsToThreeLevelsAndShrinksBackToAnEmptyLeaf) {
    // Values of 300 bytes: a dozen records per leaf, 3 levels by 2000.
    std::vector<uint64_t> ids;
    for (uint64_t i = 0; i < 2200; ++i) {
        ids.push_back(1000 + i * 3);
    }
    // A fixed seed keeps the order the same from run to run, so a failure can be repeated.
    std::shuffle(ids.begin(), ids.end(), std::mt19937(7));
    for (uint64_t id : ids) {
        ASSERT_EQ(PhysAdd(id, Pattern(300, uint32_t(id))), api::kOk) << id;
    }
    // Levels count from the leaves, so root level 2 means three levels.
    EXPECT_EQ(m_phys->RootLevel(), 2);
    CheckPhys();
    EXPECT_TRUE(m_env.svc.Logged("Increase tree depth"));
    // Every record is found, and a duplicate is refused.
    for (uint64_t id : ids) {
        ApfsRecord r;
        ASSERT_EQ(m_phys->GetData(CSimpleSearchKey(id, kRecExtent), kSearchExact, &r), api::kOk);
        ASSERT_EQ(Bytes(r.value, r.valueLength), Pattern(300, uint32_t(id)));
    }
    // The duplicate is refused, and the helper leaves the old value in the model for CheckPhys to
    // compare.
    EXPECT_EQ(PhysAdd(ids[5], "again"), api::kErrFailed);
    // A key below everything reaches the first leaf, separators follow.
    ASSERT_EQ(PhysAdd(1, "first"), api::kOk);
    CheckPhys();
    CommitAndReopen();
    CheckPhys();

    // Removal frees every emptied node; the last record leaves an empty leaf.
    const uint64_t nodesBefore = m_phys->NodeCount();
    std::shuffle(ids.begin(), ids.end(), std::mt19937(8));
    for (size_t i = 0; i < ids.size(); ++i) {
        ASSERT_EQ(PhysRemove(ids[i]), api::kOk) << ids[i];
        if (i % 500 == 0) {
            CheckPhys();
        }
    }
    EXPECT_EQ(PhysRemove(ids[0]), api::kErrNothing);
    ASSERT_EQ(PhysRemove(1), api::kOk);
    EXPECT_EQ(m_phys->RootLevel(), 0);
    EXPECT_EQ(m_phys->Count(), 0u);
    EXPECT_EQ(m_phys->NodeCount(), 1u);
    CheckPhys();
    // Every node of the committed tree but the root was given up, and the
    // nodes made and dropped again in this transaction went back at once.
    EXPECT_EQ(store()->freed.size(), nodesBefore);
    EXPECT_EQ(store()->taken.size(), 1u);
    std::vector<RawRecord> all;
    EXPECT_EQ(Enumerate(m_phys, &all), api::kOk);
    EXPECT_TRUE(all.empty());
}

TEST_F(TreeTest, RandomChangesAgreeWithAModelOverManyTransactions) {
    std::mt19937 rng(11);
    for (int round = 0; round < 12; ++round) {
        for (int op = 0; op < 400; ++op) {
            const uint64_t id = rng() % 3000;
            const int what = int(rng() % 10);
            // Asked before the operation, since the model tells which result is right: adding an
            // existing key fails, removing or updating a missing one finds nothing.
            const bool present = m_physModel.count(Word(id, kRecExtent)) != 0;
            // Six in ten operations add, two remove and two update. Values may be empty, and
            // updates may be longer than inserts, so records also outgrow their leaf.
            if (what < 6) {
                const Result rc = PhysAdd(id, Pattern(rng() % 400, uint32_t(rng())));
                ASSERT_EQ(rc, present ? api::kErrFailed : api::kOk);
            } else if (what < 8) {
                ASSERT_EQ(PhysRemove(id), present ? api::kOk : api::kErrNothing);
            } else {
                const std::string v = Pattern(rng() % 900, uint32_t(rng()));
                const Result rc = m_phys->UpdateLeafItemData(CSimpleSearchKey(id, kRecExtent),
                                                             v.data(), uint16_t(v.size()));
                ASSERT_EQ(rc, present ? api::kOk : api::kErrNothing);
                // There is no helper for updates, so the model is changed by hand, and just when
                // the record was there.
                if (present) {
                    m_physModel[Word(id, kRecExtent)] = v;
                }
            }
        }
        CheckPhys();
        CommitAndReopen();
    }
    CheckPhys();
}

TEST_F(TreeTest, CopyOnWriteNeverWritesABlockOfTheMountedCheckpoint) {
    // The physical ids are even, 0 to 1198, and the file-system ids run from 100 to 699, which
    // leaves odd ids and 99 free for the changes below.
    for (uint64_t id = 0; id < 600; ++id) {
        ASSERT_EQ(PhysAdd(id * 2, Pattern(200, uint32_t(id))), api::kOk);
        ASSERT_EQ(FsAdd(CSimpleSearchKey(100 + id, kRecInode), Pattern(150, uint32_t(id))),
                  api::kOk);
    }
    // Makes the trees part of the checkpoint and clears the list of written blocks, so what
    // follows is measured from here.
    CommitAndReopen();
    store()->Flush();
    const Walk physBefore = WalkTree(store(), m_phys->RootBlock());
    const Walk fsBefore = WalkTree(store(), m_fs->RootBlock(), kFsOid, m_omap->RootBlock());
    const Walk omapBefore = WalkTree(store(), m_omap->RootBlock());
    ASSERT_EQ(physBefore.error, "");
    ASSERT_EQ(fsBefore.error, "");
    ASSERT_GE(physBefore.rootLevel, 1);
    ASSERT_GE(fsBefore.rootLevel, 1);
    EXPECT_FALSE(m_phys->IsChanged());
    const uint64_t oldPhysRoot = m_phys->RootBlock();
    const uint64_t oldFsRootBlock = m_fs->RootBlock();

    // A few changes in one transaction.
    ASSERT_EQ(PhysAdd(301, "new"), api::kOk);
    ASSERT_EQ(PhysRemove(1000), api::kOk);
    // 99 sorts below all other keys, so this insert also has to change separators on the way up to
    // the root.
    ASSERT_EQ(FsAdd(CSimpleSearchKey(99, kRecInode), "below all"), api::kOk);
    ASSERT_EQ(FsRemove(CSimpleSearchKey(400, kRecInode)), api::kOk);
    const std::string v(60, 'u');
    ASSERT_EQ(m_fs->UpdateLeafItemData(CSimpleSearchKey(650, kRecInode), v.data(), 60), api::kOk);
    m_fsModel[Word(650, kRecInode)] = v;
    EXPECT_TRUE(m_phys->IsChanged());
    EXPECT_TRUE(m_fs->IsChanged());
    ASSERT_EQ(store()->Flush(), api::kOk);

    // Nothing the mounted checkpoint holds was written.
    for (uint64_t b : m_env.dev.written) {
        // A block of the old trees on this list would mean that a power cut could damage the
        // checkpoint. The last check is stricter still: a written block has to be one that this
        // transaction took.
        EXPECT_EQ(physBefore.blocks.count(b), 0u) << b;
        EXPECT_EQ(fsBefore.blocks.count(b), 0u) << b;
        EXPECT_EQ(omapBefore.blocks.count(b), 0u) << b;
        EXPECT_TRUE(store()->taken.count(b) != 0) << b;
    }
    EXPECT_FALSE(m_env.dev.written.empty());
    // The physical root moved; the virtual root kept its id.
    EXPECT_NE(m_phys->RootBlock(), oldPhysRoot);
    EXPECT_NE(m_fs->RootBlock(), oldFsRootBlock);
    EXPECT_EQ(m_fs->RootOid(), kFsOid);
    // Exactly the replaced nodes were given up.
    const Walk physAfter = WalkTree(store(), m_phys->RootBlock());
    const Walk fsAfter = WalkTree(store(), m_fs->RootBlock(), kFsOid, m_omap->RootBlock());
    const Walk omapAfter = WalkTree(store(), m_omap->RootBlock());
    ASSERT_EQ(physAfter.error, "");
    ASSERT_EQ(fsAfter.error, "");
    ASSERT_EQ(omapAfter.error, "");
    // Collects the blocks that the old trees used and none of the new ones uses. Equality with
    // `freed` proves both directions: no replaced node is forgotten, and no node still in use is
    // given up.
    std::set<uint64_t> replaced;
    for (const Walk* w : {&physBefore, &fsBefore, &omapBefore}) {
        for (uint64_t b : w->blocks) {
            if (physAfter.blocks.count(b) == 0 && fsAfter.blocks.count(b) == 0 &&
                omapAfter.blocks.count(b) == 0) {
                replaced.insert(b);
            }
        }
    }
    EXPECT_EQ(store()->freed, replaced);
    EXPECT_FALSE(replaced.empty());
    // Each moved file-system node has one visible mapping, of this
    // transaction, to its new block; the old mapping is gone.
    const auto mappings = OmapRecords(store(), m_omap->RootBlock());
    for (const auto& [oid, block] : fsAfter.blockOfOid) {
        const auto& byXid = mappings.at(oid);
        // One mapping per node: the entry of the old transaction was removed when the node moved,
        // not kept beside the new one.
        ASSERT_EQ(byXid.size(), 1u) << oid;
        const uint64_t xid = byXid.begin()->first;
        // A node that stayed where it was keeps a mapping from an earlier transaction. One that
        // moved or is new must have this transaction's id in its mapping and in its header.
        if (fsBefore.blockOfOid.count(oid) != 0 && fsBefore.blockOfOid.at(oid) == block) {
            EXPECT_LT(xid, store()->writeXid);
        } else {
            EXPECT_EQ(xid, store()->writeXid) << oid;
            EXPECT_EQ(ObjectXid(store()->Peek(block)), store()->writeXid);
        }
        OmapValue value;
        ASSERT_EQ(m_omap->GetActualLocation(oid, nullptr, &value), api::kOk);
        EXPECT_EQ(value.block, block);
        EXPECT_EQ(value.size, kBs);
        EXPECT_EQ(value.flags, 0u);
    }
    // No mapping is left over for a node that no longer exists.
    EXPECT_EQ(mappings.size(), fsAfter.blockOfOid.size());
    CheckPhys();
    CheckFs();
    CommitAndReopen();
    CheckPhys();
    CheckFs();
    // A second change to a node of this transaction is made in place.
    ASSERT_EQ(PhysAdd(303, "one"), api::kOk);
    const uint64_t root = m_phys->RootBlock();
    const size_t takenAfterFirst = store()->taken.size();
    // Key 305 lands close to 303, in nodes already copied, so neither the root's block nor the
    // number of blocks taken changes.
    ASSERT_EQ(PhysAdd(305, "two"), api::kOk);
    EXPECT_EQ(m_phys->RootBlock(), root);
    EXPECT_EQ(store()->taken.size(), takenAfterFirst);
    CheckPhys();
}

TEST_F(TreeTest, AVirtualTreeGrowsAndShrinksThroughItsObjectMap) {
    std::mt19937 rng(3);
    std::vector<std::string> names;
    for (int i = 0; i < 1500; ++i) {
        names.push_back("file-" + std::to_string(rng() % 100000) + "-" + std::to_string(i));
        // Hashes collide often, so that names decide the order.
        ASSERT_EQ(FsAdd(Entry(2, rng() % 64, names.back()), Pattern(18, i)), api::kOk);
        if (i % 300 == 299) {
            CheckFs();
            CommitAndReopen();
        }
    }
    CheckFs();
    EXPECT_GE(m_fs->RootLevel(), 1);
    // The object map holds one mapping per node.
    EXPECT_EQ(m_omap->Count(), m_fs->NodeCount());
    // Lookup of one name by hash and name.
    const auto& anyKey = *std::next(m_fsModel.begin(), 700);
    ApfsRecord r;
    // The key is rebuilt from its raw bytes, hash and name included, so the search must get past
    // other names with the same hash.
    ASSERT_EQ(m_fs->GetData(CApfsKey(anyKey.first.data(), anyKey.first.size()), kSearchExact, &r),
              api::kOk);
    EXPECT_EQ(Bytes(r.value, r.valueLength), anyKey.second);

    std::vector<std::string> keys;
    for (const auto& kv : m_fsModel) {
        keys.push_back(kv.first);
    }
    // Removal in random order empties leaves all over the tree and not from one end.
    std::shuffle(keys.begin(), keys.end(), rng);
    for (size_t i = 0; i < keys.size(); ++i) {
        ASSERT_EQ(FsRemove(CApfsKey(keys[i].data(), keys[i].size())), api::kOk) << i;
        if (i % 400 == 0) {
            CheckFs();
        }
    }
    CheckFs();
    EXPECT_EQ(m_fs->NodeCount(), 1u);
    EXPECT_EQ(m_omap->Count(), 1u);  // the root's mapping alone
    CommitAndReopen();
    CheckFs();
}

TEST_F(TreeTest, KeysAndValuesAreReplaced) {
    for (uint64_t id = 0; id < 300; ++id) {
        ASSERT_EQ(PhysAdd(10 + id * 10, Pattern(100, uint32_t(id))), api::kOk);
    }
    CommitAndReopen();
    // A value too long for its leaf moves the record (and may split).
    for (uint64_t id = 0; id < 300; id += 7) {
        const std::string v = Pattern(1500, uint32_t(id + 1000));
        ASSERT_EQ(m_phys->UpdateLeafItemData(CSimpleSearchKey(10 + id * 10, kRecExtent), v.data(),
                                             uint16_t(v.size())),
                  api::kOk);
        m_physModel[Word(10 + id * 10, kRecExtent)] = v;
    }
    CheckPhys();
    // The root's footer keeps the length of the longest value, which must follow updates as well
    // as inserts.
    EXPECT_EQ(Le32(store()->Peek(m_phys->RootBlock()) + kBs - 40 + kFooterLongestValue), 1500u);
    // A key moves to another place in the order.
    ASSERT_EQ(m_phys->UpdateLeafItemKey(CSimpleSearchKey(20, kRecExtent),
                                        CSimpleSearchKey(5, kRecExtent)),
              api::kOk);
    m_physModel[Word(5, kRecExtent)] = m_physModel[Word(20, kRecExtent)];
    m_physModel.erase(Word(20, kRecExtent));
    // Onto a key that exists: refused, nothing lost.
    EXPECT_EQ(m_phys->UpdateLeafItemKey(CSimpleSearchKey(30, kRecExtent),
                                        CSimpleSearchKey(40, kRecExtent)),
              api::kErrFailed);
    EXPECT_EQ(m_phys->UpdateLeafItemKey(CSimpleSearchKey(31, kRecExtent),
                                        CSimpleSearchKey(32, kRecExtent)),
              api::kErrNothing);
    CheckPhys();
    // A record too big for any node is refused before anything changes.
    const std::string huge(kBs, 'h');
    // A value of a whole block cannot fit beside the node's header, so it is refused as
    // unsupported, a different result from that for a duplicate.
    EXPECT_EQ(PhysAdd(7, huge), api::kErrNotSupported);
    CheckPhys();
}

TEST_F(TreeTest, BigRecordsSplitAroundTheOneBeingInserted) {
    // Inline values near a third of a node: a record landing between two
    // full halves gets a node of its own.
    for (uint64_t id = 0; id < 40; ++id) {
        // The sizes cycle through 1300, 1600 and 1900 bytes, so leaves hold two or three records
        // and split at uneven places.
        ASSERT_EQ(PhysAdd(id * 10, Pattern(1300 + (id % 3) * 300, uint32_t(id))), api::kOk);
        CheckPhys();
    }
    for (uint64_t id = 0; id < 40; ++id) {
        // Each new key falls between two old ones. The tree is checked after every insert, which
        // pins a failure to the one that caused it.
        ASSERT_EQ(PhysAdd(id * 10 + 5, Pattern(1900, uint32_t(id + 100))), api::kOk);
        CheckPhys();
    }
}

TEST_F(TreeTest, ARecordThatFitsBesideNeitherHalfGetsANodeOfItsOwn) {
    // Two records fill a leaf; a big one between them fits with neither.
    ASSERT_EQ(PhysAdd(5, "small"), api::kOk);  // the root stays an index node
    for (uint64_t id = 100; id < 110; ++id) {
        // Two such records take 3816 bytes with their keys, which leaves little of the 4040 that
        // follow a leaf's header.
        ASSERT_EQ(PhysAdd(id * 10, Pattern(1900, uint32_t(id))), api::kOk);
    }
    CheckPhys();
    store()->Flush();
    const Walk w = WalkTree(store(), m_phys->RootBlock());
    uint64_t between = 0;
    size_t first = 0;
    // `first` is the position in `records` where the current leaf begins, carried along by adding
    // up the leaf sizes. The keys are 10 apart, so the first key plus 5 falls between the leaf's
    // two records.
    for (size_t n : w.leafSizes) {
        if (n == 2 && w.records[first].value.size() == 1900) {
            const auto* a = reinterpret_cast<const uint8_t*>(w.records[first].key.data());
            between = KeyWordId(Le64(a)) + 5;
            break;
        }
        first += n;
    }
    // Guards the test itself: without such a leaf the insert below would not reach the case it is
    // meant for.
    ASSERT_NE(between, 0u) << "no full leaf of two records";
    const uint64_t nodes = m_phys->NodeCount();
    ASSERT_EQ(PhysAdd(between, Pattern(3500, 1)), api::kOk);
    CheckPhys();
    // 3500 and 1900 bytes do not fit together, so one leaf becomes three: the old lower and upper
    // records and the new one between them, two nodes more than before.
    EXPECT_EQ(m_phys->NodeCount(), nodes + 2);
    CommitAndReopen();
    CheckPhys();
}

TEST_F(TreeTest, LongerSeparatorsThatNoLongerFitAreReinserted) {
    // Extended-attribute keys of very different lengths: a leaf's first
    // key replaced by a longer one overflows its parent.
    std::mt19937 rng(5);
    std::vector<std::string> keys;
    for (int i = 0; i < 900; ++i) {
        char prefix[12];  // room for any int
        std::snprintf(prefix, sizeof(prefix), "%05d", i);
        // The five digits decide the order and the run of x the length, so neighbouring keys can
        // differ by more than 200 bytes while insertion still goes upwards.
        const std::string name = std::string(prefix) + std::string(rng() % 240, 'x') + '\0';
        const CSimpleSearchKey key(5, kRecXattr, name.data(), uint16_t(name.size()));
        ASSERT_EQ(FsAdd(key, Pattern(40 + rng() % 200, i)), api::kOk);
        keys.push_back(Bytes(key));
    }
    CheckFs();
    CommitAndReopen();
    std::shuffle(keys.begin(), keys.end(), rng);
    for (size_t i = 0; i < keys.size(); ++i) {
        // When a leaf loses its first record, its separator becomes the next key, which may be
        // much longer. An index node that has no room for it must split or place the entry anew.
        ASSERT_EQ(FsRemove(CApfsKey(keys[i].data(), keys[i].size())), api::kOk) << i;
        if (i % 50 == 0) {
            CheckFs();
        }
        // Committing on the way makes later removals start again from nodes that have to be copied
        // first.
        if (i % 200 == 199) {
            CommitAndReopen();
        }
    }
    CheckFs();
    EXPECT_EQ(m_fs->NodeCount(), 1u);
}

// ==== Object-map lookups ==========================================================

TEST_F(TreeTest, ObjectMapLookupTakesTheNewestMappingTheCheckpointSees) {
    const uint64_t x = 5000;
    // Neighbours on both sides, and enough records for an index level.
    for (uint64_t oid = 4000; oid < 4300; ++oid) {
        ASSERT_EQ(m_omap->AddLeafItem(CLocationSearchKey(oid, 3), OmapValueBytes(oid).data(), 16),
                  api::kOk);
    }
    ASSERT_EQ(m_omap->AddLeafItem(CLocationSearchKey(x, 5), OmapValueBytes(55).data(), 16),
              api::kOk);
    ASSERT_EQ(m_omap->AddLeafItem(CLocationSearchKey(x, 9), OmapValueBytes(99).data(), 16),
              api::kOk);
    ASSERT_EQ(m_omap->AddLeafItem(CLocationSearchKey(x + 1, 3), OmapValueBytes(13).data(), 16),
              api::kOk);
    ASSERT_GE(m_omap->RootLevel(), 1);
    CommitAndReopen();
    struct Case {
        uint64_t visible;
        uint64_t oid;
        Result rc;
        uint64_t xid;
        uint64_t block;
    };
    // Object x has mappings at 5 and 9. At 7 the one at 5 counts, at 9 and 10 the one at 9, and at
    // 4 there is none. For 3999 and x + 2 the nearest lower record belongs to another object and
    // must not be returned.
    const Case cases[] = {
        {7, x, api::kOk, 5, 55},
        {10, x, api::kOk, 9, 99},
        {9, x, api::kOk, 9, 99},
        {4, x, api::kErrNothing, 0, 0},
        {10, x + 2, api::kErrNothing, 0, 0},
        {2, x + 1, api::kErrNothing, 0, 0},
        {3, x + 1, api::kOk, 3, 13},
        {10, 3999, api::kErrNothing, 0, 0},
    };
    for (const Case& c : cases) {
        store()->visibleXid = c.visible;
        OmapKey key;
        OmapValue value;
        // A marker that shows whether a failed lookup wrote to its output.
        value.block = 0xDEAD;
        EXPECT_EQ(m_omap->GetActualLocation(c.oid, &key, &value), c.rc)
            << c.oid << " at " << c.visible;
        if (c.rc == api::kOk) {
            EXPECT_EQ(key.xid, c.xid);
            EXPECT_EQ(value.block, c.block);
        } else {
            EXPECT_EQ(value.block, 0xDEADu) << "outputs untouched";
        }
    }
    // Put back after the cases, which moved it below the id of the nodes in use.
    store()->visibleXid = store()->writeXid;
    // A tree behind an object map has no lookup of its own.
    EXPECT_EQ(m_fs->GetActualLocation(x, nullptr, nullptr), api::kErrNotSupported);
}

TEST_F(DamageTest, ObjectMapLookupLooksBeforeALeafWhoseSeparatorIsLow) {
    // Leaf 2's separator (X, 6) is below its first record (X, 9): the
    // mapping at 5 sits in leaf 1 for a lookup at 7.
    const uint64_t x = 700;
    NodeSpec a, b, r;
    a.block = 31;
    b.block = 32;
    r.block = 30;
    a.subtype = b.subtype = r.subtype = kSubtypeOmap;
    a.records = {{Location(x - 1, 1), OmapValueBytes(11)}, {Location(x, 5), OmapValueBytes(55)}};
    b.records = {{Location(x, 9), OmapValueBytes(99)}, {Location(x + 1, 1), OmapValueBytes(77)}};
    r.root = true;
    r.level = 1;
    // Descending with (x, 7) picks the second child, since (x, 6) is not above it. That leaf
    // starts at (x, 9), so the lookup has to step back to the leaf before it.
    r.records = {{Location(x - 1, 1), Block8(31)}, {Location(x, 6), Block8(32)}};
    r.footerRecords = 4;
    r.footerNodes = 3;
    WriteNode(env, a);
    WriteNode(env, b);
    WriteNode(env, r);
    env.store->visibleXid = 7;
    CApfsTree omap(env.store);
    ASSERT_EQ(omap.Init(30, kContainerIndex, false, nullptr, false), api::kOk);
    OmapKey key;
    OmapValue value;
    ASSERT_EQ(omap.GetActualLocation(x, &key, &value), api::kOk);
    EXPECT_EQ(key.xid, 5u);
    EXPECT_EQ(value.block, 55u);
    // At 9 the first record of the second leaf is visible and the lookup stays there.
    env.store->visibleXid = 9;
    ASSERT_EQ(omap.GetActualLocation(x, &key, &value), api::kOk);
    EXPECT_EQ(value.block, 99u);
}

TEST_F(DamageTest, ObjectMapTreesAreOpenedFromTheirObject) {
    WriteAll();
    // An object map object at block 40 whose tree is at 20... of the wrong
    // kind for an object map, and a block of another type.
    uint8_t* o = env.dev.Block(40);
    std::memset(o, 0, kBs);
    Put64(o + kObjId, 40);
    Put64(o + kObjXid, 1);
    Put16(o + kObjType, kTypeOmap);
    Put16(o + kObjTypeFlags, kFlagPhysical);
    // The 8 bytes at offset 48 name the block of the map's tree.
    Put64(o + 48, 20);
    CreateFSum(o, kBs);
    CApfsTree tree(env.store);
    // With the third argument true, block 40 is taken as the object that points to a tree and not
    // as the root itself. Init follows the pointer to block 20 and keeps the object reachable
    // through OmapHeader.
    ASSERT_EQ(tree.Init(40, kContainerIndex, true, nullptr, false), api::kOk);
    EXPECT_EQ(tree.RootBlock(), 20u);
    ASSERT_NE(tree.OmapHeader(), nullptr);
    EXPECT_EQ(Le64(tree.OmapHeader() + 48), 20u);
    Put16(o + kObjType, kTypeFs);
    CreateFSum(o, kBs);
    // The header was changed on the device alone; with the old copy still in the cache, the second
    // Init would see the right type.
    env.store->DeleteBlockFromCache(40);
    CApfsTree wrong(env.store);
    EXPECT_EQ(wrong.Init(40, kContainerIndex, true, nullptr, false), api::kErrInconsistent);
    EXPECT_TRUE(env.svc.Logged("Wrong tree block header (incorrect type)"));
}

// ==== Enumerators =================================================================

TEST_F(TreeTest, AnEnumeratorRestoredAfterAChangeReturnsItsLastRecordAgain) {
    ASSERT_EQ(PhysAdd(20, "A"), api::kOk);
    ASSERT_EQ(PhysAdd(30, "B"), api::kOk);
    ASSERT_EQ(PhysAdd(40, "C"), api::kOk);
    CApfsTreeEnum* e = m_phys->Enumerator();
    ASSERT_EQ(e->StartEnum(), api::kOk);
    ApfsRecord r;
    ASSERT_EQ(e->EnumNextPtr(&r), api::kOk);
    EXPECT_EQ(Bytes(r.value, r.valueLength), "A");
    ASSERT_EQ(e->EnumNextPtr(&r), api::kOk);
    EXPECT_EQ(Bytes(r.value, r.valueLength), "B");
    ASSERT_EQ(PhysAdd(10, "before A"), api::kOk);
    // Any change to the tree makes the enumerator's place invalid. It finds the place again by its
    // last key, so it gives B once more and then goes on with C. Callers must therefore accept one
    // record twice after a change.
    EXPECT_FALSE(e->IsValid());
    ASSERT_EQ(e->EnumNextPtr(&r), api::kOk);
    EXPECT_EQ(Bytes(r.value, r.valueLength), "B");
    ASSERT_EQ(e->EnumNextPtr(&r), api::kOk);
    EXPECT_EQ(Bytes(r.value, r.valueLength), "C");
    // Invalidated at the end of its leaf: the last record again, then the end.
    ASSERT_EQ(PhysAdd(5, "x"), api::kOk);
    ASSERT_EQ(e->EnumNextPtr(&r), api::kOk);
    EXPECT_EQ(Bytes(r.value, r.valueLength), "C");
    EXPECT_EQ(e->EnumNextPtr(&r), api::kErrNothing);
    // The end is stable: asking again gives the same answer.
    EXPECT_EQ(e->EnumNextPtr(&r), api::kErrNothing);
}

TEST_F(TreeTest, SeveralEnumeratorsWalkWhileTheTreeSplitsAndShrinks) {
    for (uint64_t id = 0; id < 400; ++id) {
        ASSERT_EQ(PhysAdd(id * 4, Pattern(120, uint32_t(id))), api::kOk);
    }
    CommitAndReopen();
    CApfsTreeEnum* a = nullptr;
    CApfsTreeEnum* b = nullptr;
    ASSERT_EQ(m_phys->CreateEnumerator(&a), api::kOk);
    // Enumerators from CreateEnumerator belong to the caller. The guard destroys them even when an
    // ASSERT leaves the test early, and before TearDown closes the tree.
    struct Gone {
        CApfsTreeEnum* e;
        ~Gone() { e->Destroy(); }
    } goneA{a};
    ASSERT_EQ(m_phys->CreateEnumerator(&b), api::kOk);
    Gone goneB{b};
    ASSERT_EQ(a->StartEnum(), api::kOk);
    // The second cursor starts in the middle, at id 800, which is the 201st of the 400 records.
    ASSERT_EQ(b->StartEnumByKey(KeyWord(800, kRecExtent), kSearchAbove), api::kOk);
    std::vector<std::string> seenA;
    std::vector<std::string> seenB;
    std::set<std::string> removed;
    std::set<std::string> added;
    Result ra = api::kOk;
    Result rb = api::kOk;
    // Runs until both cursors have ended. Each takes one step and then the tree may change, so
    // they keep having to find their places again.
    for (int step = 0; ra == api::kOk || rb == api::kOk; ++step) {
        ApfsRecord r;
        if (ra == api::kOk && (ra = a->EnumNextPtr(&r)) == api::kOk) {
            seenA.push_back(Bytes(r.key, r.keyLength));
        }
        if (rb == api::kOk && (rb = b->EnumNextPtrByKey(&r)) == api::kOk) {
            seenB.push_back(Bytes(r.key, r.keyLength));
        }
        // Inserts that split leaves ahead and behind, removals ahead.
        if (step % 3 == 0) {
            // The ids added run through 1 to 1600. Some hit an existing key and are refused, which
            // is fine here.
            const uint64_t id = 1 + uint64_t(step) * 13 % 1600;
            if (PhysAdd(id, Pattern(600, uint32_t(step))) == api::kOk) {
                added.insert(Word(id, kRecExtent));
            }
        }
        if (step % 5 == 0) {
            // Multiples of 36 below 1600 and their remainders are multiples of 4, so removals hit
            // the original ids.
            const uint64_t id = (uint64_t(step) * 36) % 1600;
            if (PhysRemove(id) == api::kOk) {
                removed.insert(Word(id, kRecExtent));
            }
        }
    }
    EXPECT_EQ(ra, api::kErrNothing);
    EXPECT_EQ(rb, api::kErrNothing);
    CheckPhys();
    // Each cursor went forward; after a change it may return records it
    // returned before (the last one, or the one before a removed one), never
    // one it passed over.
    for (const auto* seen : {&seenA, &seenB}) {
        std::set<uint64_t> returned;
        uint64_t highest = 0;
        for (const std::string& k : *seen) {
            const uint64_t id = KeyWordId(Le64(reinterpret_cast<const uint8_t*>(k.data())));
            // Going back is allowed just to an id that was returned before. An id below the
            // highest that is new would mean that the cursor had passed it over the first time.
            ASSERT_TRUE(id >= highest || returned.count(id) != 0) << id;
            highest = std::max(highest, id);
            returned.insert(id);
        }
    }
    std::set<std::string> setA(seenA.begin(), seenA.end());
    std::set<std::string> setB(seenB.begin(), seenB.end());
    for (uint64_t id = 0; id < 400; ++id) {
        const std::string k = Word(id * 4, kRecExtent);
        // A removed record may or may not have been reached before it went, so nothing is asked of
        // it.
        if (removed.count(k) != 0) {
            continue;
        }
        // A record that was there throughout must be seen, by the first cursor in any case and by
        // the second from 800 on. The sets have already folded repeats together.
        EXPECT_EQ(setA.count(k), 1u) << id * 4;
        EXPECT_EQ(setB.count(k), id * 4 >= 800 ? 1u : 0u) << id * 4;
    }
}

TEST_F(TreeTest, EnumerationByKeyStopsAfterItsObject) {
    // Records of inode 5: its inode, two extended attributes, an extent;
    // inode 6 after it.
    ASSERT_EQ(FsAdd(CSimpleSearchKey(5, kRecInode), "inode"), api::kOk);
    ASSERT_EQ(FsAdd(CSimpleSearchKey(5, kRecXattr, "b", 2), "xb"), api::kOk);
    // Inserted after "b", so the expected list shows the order of the tree and not that of
    // insertion.
    ASSERT_EQ(FsAdd(CSimpleSearchKey(5, kRecXattr, "a", 2), "xa"), api::kOk);
    ASSERT_EQ(FsAdd(CExtentSearchKey(5, 0), "ext"), api::kOk);
    ASSERT_EQ(FsAdd(CSimpleSearchKey(6, kRecXattr, "a", 2), "other"), api::kOk);
    CApfsTreeEnum* e = m_fs->Enumerator();
    // An exact start with a key that is just the word stands on the first attribute, and
    // EnumNextPtrByKey ends when the type or object changes; the extent of inode 5 is not
    // returned.
    ASSERT_EQ(e->StartEnumByKey(KeyWord(5, kRecXattr), kSearchExact), api::kOk);
    std::vector<std::string> got;
    ApfsRecord r;
    Result rc;
    while ((rc = e->EnumNextPtrByKey(&r)) == api::kOk) {
        got.push_back(Bytes(r.value, r.valueLength));
    }
    EXPECT_EQ(rc, api::kErrNothing);
    EXPECT_EQ(got, (std::vector<std::string>{"xa", "xb"}));
    // Every record of the object, of any type.
    ASSERT_EQ(e->StartEnumByKey(KeyWord(5, 0), kSearchAbove | kSearchAnyType), api::kOk);
    got.clear();
    while (e->EnumNextPtr(&r) == api::kOk && KeyWordId(Le64(r.key)) <= 5) {
        got.push_back(Bytes(r.value, r.valueLength));
    }
    EXPECT_EQ(got, (std::vector<std::string>{"inode", "xa", "xb", "ext"}));
    // Nothing of an object without records.
    ASSERT_EQ(e->StartEnumByKey(KeyWord(4, kRecXattr), kSearchExact), api::kOk);
    EXPECT_EQ(e->EnumNextPtrByKey(&r), api::kErrNothing);
    // An enumerator outliving its tree is cut loose.
    CApfsTreeEnum* orphan = nullptr;
    ASSERT_EQ(m_fs->CreateEnumerator(&orphan), api::kOk);
    ASSERT_EQ(orphan->StartEnum(), api::kOk);
    // Deletes the tree while the enumerator still exists. The enumerator must notice that its tree
    // is gone, answer kErrInvalid, and still be destroyed by its owner.
    Close();
    EXPECT_EQ(orphan->EnumNextPtr(&r), api::kErrInvalid);
    EXPECT_EQ(orphan->Tree(), nullptr);
    orphan->Destroy();
    Begin();
}

// ==== Free queues =================================================================

TEST_F(DamageTest, FreeQueueTreesAreReadButNeverChanged) {
    // An ephemeral root at 50 with one ephemeral leaf, oid 0x400 at 51.
    NodeSpec leaf, rootq;
    leaf.block = 51;
    leaf.oid = 0x400;
    leaf.typeFlags = kFlagEphemeral;
    leaf.subtype = kSubtypeFreeQueue;
    for (uint64_t i = 0; i < 5; ++i) {
        uint8_t k[16];
        // Queue keys are two plain numbers, the transaction id and then the block, without a type
        // in the word.
        Put64(k, 3);            // transaction id
        Put64(k + 8, 100 + i);  // block
        leaf.records.push_back({Bytes(k, 16), Block8(1)});
    }
    rootq.block = 50;
    rootq.oid = 0x401;
    rootq.typeFlags = kFlagEphemeral;
    rootq.subtype = kSubtypeFreeQueue;
    rootq.root = true;
    rootq.level = 1;
    rootq.records = {{leaf.records[0].key, Block8(0x400)}};
    rootq.footerRecords = 5;
    rootq.footerNodes = 2;
    WriteNode(env, leaf);
    WriteNode(env, rootq);
    // The root names its child by id 0x400. The store turns that into block 51, provided the type
    // matches too.
    env.store->ephemeral[0x400] = {kTypeBtreeNode, 51};
    CApfsTree q(env.store);
    ASSERT_EQ(q.Init(50, 0, false, nullptr, false), api::kOk);
    std::vector<RawRecord> all;
    ASSERT_EQ(Enumerate(&q, &all), api::kOk);
    ASSERT_EQ(all.size(), 5u);
    EXPECT_EQ(Le64(reinterpret_cast<const uint8_t*>(all[4].key.data()) + 8), 104u);
    uint8_t k[16] = {};
    Put64(k, 4);
    const uint8_t v[8] = {};
    // Both kinds of change are refused, and the list of written blocks shows that nothing reached
    // the device.
    EXPECT_EQ(q.AddLeafItem(CApfsKey(k, 16), v, 8), api::kErrNotSupported);
    EXPECT_EQ(q.RemoveLeafItem(CApfsKey(all[0].key.data(), 16)), api::kErrNotSupported);
    EXPECT_TRUE(env.dev.written.empty());
    // An ephemeral child missing from the checkpoint map.
    env.store->ephemeral.clear();
    CApfsTree lost(env.store);
    // Opening reads the root alone, so the missing child is noticed when the enumeration goes down
    // to it.
    ASSERT_EQ(lost.Init(50, 0, false, nullptr, false), api::kOk);
    EXPECT_NE(Enumerate(&lost, &all), api::kOk);
}

// ==== An image made by mkapfs ======================================================

TEST(ApfsTreeImage, MkapfsContainerReadsThroughTheTrees) {
    ORV_REQUIRE_TOOL("mkapfs");
    TempDir tmp;
    const std::string image = tmp / "x.img";
    std::string out;
    ASSERT_EQ(
        RunShell("truncate -s 256M " + Quote(image) + " && mkapfs -L X " + Quote(image) + " 2>&1",
                 &out),
        0)
        << out;
    const std::string bytes = ReadFile(image);
    ASSERT_EQ(bytes.size(), 256u << 20);
    testing_services::EngineServices svc{false};
    // The image is copied into memory and opened there, 65536 blocks of 4096 bytes, so the file
    // itself is not touched.
    MemoryDevice dev(bytes.size() / kBs, kBs);
    std::memcpy(dev.bytes.data(), bytes.data(), bytes.size());
    TestStore* store = new (svc.mm) TestStore(svc.mm, svc.log, &dev);
    const uint8_t* nx = dev.Block(0);
    ASSERT_EQ(Le32(nx + 32), 0x4253584Eu);  // "NXSB"
    store->visibleXid = ObjectXid(nx);
    store->writeXid = ObjectXid(nx) + 1;
    // Makes NewNodeBlock refuse, so copy-on-write cannot start.
    store->readOnly = true;
    {
        // The inner scope destroys the trees before the store is flushed and deleted below.
        CApfsTree container(store);
        // The superblock field at offset 160 gives the block of the container's object map. The
        // map leads to the volume superblock, whose fields at 128, 136 and 144 give the volume's
        // map, its file tree by object id, and its extent-reference tree by block.
        ASSERT_EQ(container.Init(Le64(nx + 160), kContainerIndex, true, nullptr, false), api::kOk);
        ASSERT_EQ(container.Count(), 1u);
        std::vector<RawRecord> maps;
        ASSERT_EQ(Enumerate(&container, &maps), api::kOk);
        ASSERT_EQ(maps.size(), 1u);
        const uint64_t volumeOid = Le64(nx + 184);
        // The map's one record must be for the volume that the superblock lists, so that the
        // lookup below finds it.
        EXPECT_EQ(Le64(reinterpret_cast<const uint8_t*>(maps[0].key.data())), volumeOid);
        OmapValue where;
        ASSERT_EQ(container.GetActualLocation(volumeOid, nullptr, &where), api::kOk);
        EXPECT_EQ(where.size, kBs);
        const uint8_t* vsb = dev.Block(where.block);
        ASSERT_EQ(Le32(vsb + 32), 0x42535041u);  // "APSB"

        CApfsTree volumeMap(store);
        ASSERT_EQ(volumeMap.Init(Le64(vsb + 128), 0, true, nullptr, false), api::kOk);
        CApfsTree files(store);
        ASSERT_EQ(files.InitVirtual(Le64(vsb + 136), 0, &volumeMap, true), api::kOk);
        // Shows that the store was told it was reading a file-system node, which the argument
        // `true` of InitVirtual asks for.
        EXPECT_TRUE(store->lastFsTree);
        std::vector<RawRecord> recs;
        ASSERT_EQ(Enumerate(&files, &recs), api::kOk);
        std::vector<std::string> names;
        std::set<uint64_t> inodes;
        for (const RawRecord& r : recs) {
            const auto* k = reinterpret_cast<const uint8_t*>(r.key.data());
            const uint64_t word = Le64(k);
            if (KeyWordType(word) == kRecDirRecord) {
                // The length in the key counts the NUL, so the name is one byte shorter.
                const size_t n = Le32(k + kDrecKeyLengthHash) & kDrecLengthMask;
                names.push_back(std::string(r.key.data() + kDrecKeyName, n - 1));
                EXPECT_EQ(KeyWordId(word), 1u);
            } else if (KeyWordType(word) == kRecInode) {
                inodes.insert(KeyWordId(word));
            }
        }
        // Directory records come in the order of their hashes, so the names are sorted before the
        // comparison.
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"private-dir", "root"}));
        EXPECT_EQ(inodes, (std::set<uint64_t>{2, 3}));
        // The directory records are found by their keys.
        for (const RawRecord& r : recs) {
            ApfsRecord found;
            // Goes through all records, not just directory ones: each key read by the enumeration
            // must lead the search back to a record.
            EXPECT_EQ(files.GetData(CApfsKey(r.key.data(), r.key.size()), kSearchExact, &found),
                      api::kOk);
        }
        bool exists = false;
        ASSERT_EQ(files.IsKeyExists(2, kRecInode, &exists), api::kOk);
        EXPECT_TRUE(exists);
        // The extent-reference tree is empty.
        CApfsTree extents(store);
        ASSERT_EQ(extents.Init(Le64(vsb + 144), 0, false, nullptr, false), api::kOk);
        EXPECT_EQ(extents.Count(), 0u);
        // An empty tree answers kErrNothing as soon as the enumeration starts.
        EXPECT_EQ(extents.Enumerator()->StartEnum(), api::kErrNothing);
        // Read only: a change is refused and nothing reaches the image.
        const std::string v = "x";
        // The exact failure is left open; what counts is that the change fails and, after the
        // flush below, that no block was written.
        EXPECT_NE(files.AddLeafItem(CSimpleSearchKey(99, kRecInode), v.data(), 1), api::kOk);
    }
    EXPECT_EQ(store->Flush(), api::kOk);
    EXPECT_TRUE(dev.written.empty());
    delete store;
}

}  // namespace
