// The file-information map: its dump byte for byte, loads of good and
// damaged dumps, lookups and the cursor.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "fb/fb_fimap.h"
#include "maps_mem_file.h"

namespace FB {
namespace {

using testing::CMemFile;
using Bytes = std::vector<uint8_t>;

// Builds expected dumps from the format's tables.
struct DumpBuilder {
    // Collects the dump. The marker, entry and count methods return the builder itself, so an
    // expected dump can be written as one chain in the order of its bytes.
    Bytes b;
    // Low byte first whatever the machine's own order: 512 becomes 0, 2, 0, 0.
    void u32(uint32_t v) {
        for (int i = 0; i < 4; ++i) {
            b.push_back(uint8_t(v >> (8 * i)));
        }
    }
    void u64(uint64_t v) {
        for (int i = 0; i < 8; ++i) {
            b.push_back(uint8_t(v >> (8 * i)));
        }
    }
    // '+' goes one level down: the entry after it is the first child of the one before, or of the
    // root at the start of a dump.
    DumpBuilder& first() {
        b.push_back('+');
        return *this;
    }
    // '|' stays on the level: the entry after it is the next sibling of the one before.
    DumpBuilder& next() {
        b.push_back('|');
        return *this;
    }
    // '^' climbs n levels, and an entry after it is a sibling there. From depth 3, up(2) leads to
    // depth 1. Without an entry it closes the dump, and n is then the depth of the last entry.
    DumpBuilder& up(uint32_t n) {
        b.push_back('^');
        u32(n);
        return *this;
    }
    // Kind 1 holds only name and offset, kind 2 adds compressed size, attributes and descendants,
    // and kind 3 puts the access control size between the compressed size and the attributes.
    // Without the name's bytes that makes 12, 28 and 32 bytes.
    DumpBuilder& entry(int kind, const std::string& name, uint64_t offset, uint64_t csize = 0,
                       uint32_t acl = 0, uint32_t attributes = 0, uint32_t descendants = 0) {
        u32(uint32_t(name.size()));
        b.insert(b.end(), name.begin(), name.end());
        u64(offset);
        if (kind >= 2) {
            u64(csize);
        }
        if (kind == 3) {
            u32(acl);
        }
        if (kind >= 2) {
            u32(attributes);
            u32(descendants);
        }
        return *this;
    }
    // Ends the dump. The number includes the closing record, so a tree of n entries has n + 1.
    DumpBuilder& count(uint32_t n) {
        u32(n);
        return *this;
    }
};

CSmartPtr<IFIMap> NewMap(int kind) {
    IFIMap* raw = nullptr;
    EXPECT_EQ(CreateFIMap(kind, &raw), 0u);
    CSmartPtr<IFIMap> map;
    map.Attach(raw);
    return map;
}

CSmartPtr<CMemFile> NewFile(const Bytes& bytes = {}) {
    CSmartPtr<CMemFile> file(new CMemFile);
    file->bytes = bytes;
    return file;
}

// Returns whatever reached the file, even when the dump failed part way. Tests of failures
// therefore have to look at size and not at the bytes.
Bytes DumpBytes(IFIMap* map, uint32_t* count = nullptr, uint64_t* size = nullptr) {
    CSmartPtr<CMemFile> file = NewFile();
    uint32_t records = 0;
    const uint64_t n = map->Dump(file.get(), &records);
    if (count) {
        *count = records;
    }
    if (size) {
        *size = n;
    }
    return file->bytes;
}

uint32_t LoadBytes(IFIMap* map, const Bytes& bytes, uint32_t expected, uint32_t* read = nullptr) {
    CSmartPtr<CMemFile> file = NewFile(bytes);
    // Goes in as the number of records the caller expects and comes back as the number read.
    uint32_t count = expected;
    const uint32_t rc = map->Load(file.get(), &count);
    if (read) {
        *read = count;
    }
    return rc;
}

// A text form of a whole tree with every value, for comparing trees.
void Describe(IFIMap* node, const std::string& indent, std::string& out) {
    // getFirst and getNext belong to the class and not to the interface. They are used because,
    // unlike GetNext, they also visit entries without a record.
    auto* impl = dynamic_cast<CFIMap*>(node);
    ASSERT_NE(impl, nullptr);
    String name;
    IFIMap* child = nullptr;
    for (bool more = impl->getFirst(name, child); more; more = impl->getNext(name, child)) {
        out += indent + name + " " + std::to_string(*child->GetOffset()) + " " +
               std::to_string(*child->GetCompressedSize()) + " " +
               std::to_string(*child->GetAclCompressedSize()) + " " +
               std::to_string(*child->GetAttributes()) + " " +
               std::to_string(*child->GetDescendants()) + "\n";
        // One more space per level, so two trees with the same names nested differently give
        // different texts.
        Describe(child, indent + " ", out);
    }
}

// The ASSERT macros return without a value and so need a void function. The recursion above fills
// a reference for that reason, and this overload wraps it for use in comparisons.
std::string Describe(IFIMap* map) {
    std::string out;
    Describe(map, "", out);
    return out;
}

// A tree the way the storage registers paths: one GetItem per component.
void Register(IFIMap* root, const std::vector<std::string>& components, uint64_t offset,
              uint64_t csize, uint32_t acl, uint32_t attributes, uint32_t descendants) {
    CSmartPtr<IFIMap> node(root);
    for (const std::string& c : components) {
        // GetItem creates a missing component with offset 0, so parents need not be registered
        // first. The temporary it returns lives until the end of the statement, by which time node
        // has taken its own reference.
        node = node->GetItem(c).get();
    }
    // Only the last component receives the values; the ones passed through keep what they had.
    node->SetParms(offset, csize, acl, attributes, descendants);
}

// Seven entries on three levels. Folder names carry their slash, one name has bytes above 0x7F,
// and one entry has no record. Only a.txt and deep.bin have an access control size, which is what
// separates kind 3 from kind 2 after a load.
void FillSample(IFIMap* root) {
    Register(root, {"/"}, 1, 0, 0, 0x10, 3);
    Register(root, {"/", "home/"}, 40, 0, 0, 0x10, 2);
    Register(root, {"/", "home/", "a.txt"}, 90, 1234, 20, 0x04, 0);
    Register(root, {"/", "home/", "b/"}, 200, 0, 0, 0x10, 1);
    Register(root, {"/", "home/", "b/", "deep.bin"}, 300, 99999, 20, 0, 2);
    Register(root, {"/", "z\xc3\xa9"}, 500, 7, 0, 0, 0);
    Register(root, {"/", "gone"}, kFIMapNoRecord, 0, 0, 0, 0);
}

TEST(FIMapDump, EmptyRootIsFiveBytesAndLoadsEmpty) {
    for (int kind : {1, 2, 3}) {
        SCOPED_TRACE(kind);
        CSmartPtr<IFIMap> map = NewMap(kind);
        uint32_t count = 0;
        uint64_t size = 0;
        const Bytes bytes = DumpBytes(map.get(), &count, &size);
        // Just the '+' marker and a count of 1: the closing record is counted even when there are
        // no entries. That is 1 + 4 = 5 bytes for all three kinds.
        EXPECT_EQ(bytes, DumpBuilder().first().count(1).b);
        EXPECT_EQ(size, 5u);
        EXPECT_EQ(count, 1u);

        CSmartPtr<IFIMap> loaded = NewMap(kind);
        uint32_t read = 0;
        EXPECT_EQ(LoadBytes(loaded.get(), bytes, 1, &read), 0u);
        EXPECT_EQ(read, 1u);
        EXPECT_EQ(loaded->MapSize(false), 0u);
    }
}

TEST(FIMapDump, TwoChildrenOfKind2) {
    CSmartPtr<IFIMap> map = NewMap(2);
    // The access control size 9 is held in memory but has no place in a kind 2 entry, so it
    // doesn't appear in the expected bytes.
    map->AddItem("A", 17)->SetParms(17, 300, 9, 0x20, 4);
    map->AddItem("B", 18);
    uint32_t count = 0;
    uint64_t size = 0;
    const Bytes bytes = DumpBytes(map.get(), &count, &size);
    const Bytes expected = DumpBuilder()
                               .first()
                               .entry(2, "A", 17, 300, 0, 0x20, 4)
                               .next()
                               .entry(2, "B", 18)
                               .up(1)
                               .count(3)
                               .b;
    EXPECT_EQ(bytes, expected);
    EXPECT_EQ(count, 3u);
    // Each entry takes its marker, 28 fixed bytes and a one-letter name, 30 in all. Two of them,
    // the 5 bytes of '^' with its number and the 4 of the count give 69.
    EXPECT_EQ(size, uint64_t(1 + 28 + 1 + 1 + 28 + 1 + 5 + 4));
    EXPECT_EQ(size, bytes.size());
}

TEST(FIMapDump, ChainThenSiblingOfTheRootChild) {
    CSmartPtr<IFIMap> map = NewMap(1);
    // Walking down creates A and B on the way, with offset 0, and they are dumped like other
    // entries. C stands at depth 3, so reaching D beside A takes a climb of 2.
    map->GetItem("A")->GetItem("B")->GetItem("C")->SetOffset(3);
    map->GetItem("D")->SetOffset(4);
    const Bytes expected = DumpBuilder()
                               .first()
                               .entry(1, "A", 0)
                               .first()
                               .entry(1, "B", 0)
                               .first()
                               .entry(1, "C", 3)
                               .up(2)
                               .entry(1, "D", 4)
                               .up(1)
                               .count(5)
                               .b;
    EXPECT_EQ(DumpBytes(map.get()), expected);
}

TEST(FIMapDump, Kind3EntryCarriesTheAccessControlSize) {
    CSmartPtr<IFIMap> map = NewMap(3);
    // Every byte within a value differs, so a swapped field or a wrong byte order can't go
    // unnoticed. The offset, for one, must start with 08 in the file.
    map->GetItem("f")->SetParms(0x0102030405060708ULL, 0x1112131415161718ULL, 0x21222324,
                                0x31323334, 0x41424344);
    const Bytes expected = DumpBuilder()
                               .first()
                               .entry(3, "f", 0x0102030405060708ULL, 0x1112131415161718ULL,
                                      0x21222324, 0x31323334, 0x41424344)
                               .up(1)
                               .count(2)
                               .b;
    EXPECT_EQ(DumpBytes(map.get()), expected);
}

TEST(FIMapDump, MeasuringMatchesWriting) {
    for (int kind : {1, 2, 3}) {
        SCOPED_TRACE(kind);
        CSmartPtr<IFIMap> map = NewMap(kind);
        FillSample(map.get());
        uint32_t measuredCount = 0;
        // Without a file the dump only measures: it returns the size and record count a real one
        // would have, so a caller can reserve space beforehand.
        const uint64_t measured = map->Dump(nullptr, &measuredCount);
        uint32_t count = 0;
        uint64_t size = 0;
        const Bytes bytes = DumpBytes(map.get(), &count, &size);
        EXPECT_EQ(measured, size);
        EXPECT_EQ(measuredCount, count);
        EXPECT_EQ(size, bytes.size());
        // Seven entries and the final record.
        EXPECT_EQ(count, 8u);
    }
}

TEST(FIMapDump, RoundTripKeepsWhatEachKindStores) {
    struct Case {
        int kind;
        bool sizes;  // compressed size, attributes, descendants
        bool acl;
    };
    // Kind 1 brings back offsets alone, kind 2 all but the access control size, and kind 3
    // everything. Values a kind doesn't store come back as 0.
    for (const Case c : {Case{1, false, false}, Case{2, true, false}, Case{3, true, true}}) {
        SCOPED_TRACE(c.kind);
        CSmartPtr<IFIMap> map = NewMap(c.kind);
        FillSample(map.get());
        uint32_t count = 0;
        const Bytes bytes = DumpBytes(map.get(), &count);

        CSmartPtr<IFIMap> loaded = NewMap(c.kind);
        uint32_t read = 0;
        ASSERT_EQ(LoadBytes(loaded.get(), bytes, count, &read), 0u);
        EXPECT_EQ(read, count);
        // Written again, the loaded tree gives the same bytes.
        EXPECT_EQ(DumpBytes(loaded.get()), bytes);

        CSmartPtr<IFIMap> deep = loaded->FindItem("/")->FindItem("home/")->FindItem("b/");
        ASSERT_TRUE(deep);
        CSmartPtr<IFIMap> file = deep->FindItem("deep.bin");
        ASSERT_TRUE(file);
        EXPECT_EQ(*file->GetOffset(), 300u);
        EXPECT_EQ(*file->GetCompressedSize(), c.sizes ? 99999u : 0u);
        EXPECT_EQ(*file->GetDescendants(), c.sizes ? 2u : 0u);
        EXPECT_EQ(*file->GetAclCompressedSize(), c.acl ? 20u : 0u);
        // The mark for a missing record is an ordinary offset in the file and must survive the
        // trip, or the entry would seem to have a record.
        EXPECT_EQ(*loaded->FindItem("/")->FindItem("gone")->GetOffset(), kFIMapNoRecord);
        if (c.kind == 3) {
            // Loaded nodes are of the root's class; added ones of kind 2.
            EXPECT_NE(dynamic_cast<CFIMap3*>(file.get()), nullptr);
            CSmartPtr<IFIMap> added = loaded->GetItem("new");
            EXPECT_EQ(dynamic_cast<CFIMap3*>(added.get()), nullptr);
            EXPECT_NE(dynamic_cast<CFIMap2*>(added.get()), nullptr);
        }
    }
}

TEST(FIMapDump, Kind2LosesAccessControlSizesKind3KeepsThem) {
    CSmartPtr<IFIMap> source = NewMap(3);
    FillSample(source.get());
    // Describes the tree in memory before any dump, so it contains each value, including those a
    // kind 2 dump would drop.
    const std::string whole = Describe(source.get());
    for (int kind : {2, 3}) {
        SCOPED_TRACE(kind);
        // The root's kind decides the format, whatever the nodes are.
        CSmartPtr<IFIMap> writer = NewMap(kind);
        FillSample(writer.get());
        uint32_t count = 0;
        const Bytes bytes = DumpBytes(writer.get(), &count);
        CSmartPtr<IFIMap> loaded = NewMap(kind);
        ASSERT_EQ(LoadBytes(loaded.get(), bytes, count), 0u);
        EXPECT_EQ(
            *loaded->FindItem("/")->FindItem("home/")->FindItem("a.txt")->GetAclCompressedSize(),
            kind == 3 ? 20u : 0u);
        if (kind == 3) {
            // Holds for kind 3 alone: a kind 2 load has 0 where the source has an access control
            // size of 20.
            EXPECT_EQ(Describe(loaded.get()), whole);
        }
    }
}

// The two failure results tell a caller where writing stopped. A failed record gives size 0 and
// the number of records written before it; a failed final count gives kFIMapDumpFailed with all
// records counted. For the sample's 8 records, k = 3 leaves a count of 2 and k = 9 is the count
// itself.
TEST(FIMapDump, FailedRecordWriteGivesZeroFailedCountAllOnes) {
    CSmartPtr<IFIMap> map = NewMap(3);
    FillSample(map.get());
    uint32_t records = 0;
    map->Dump(nullptr, &records);
    // One write per record, then the count.
    for (int k = 1; k <= int(records) + 1; ++k) {
        SCOPED_TRACE(k);
        CSmartPtr<CMemFile> file = NewFile();
        // Numbered from 1, so k - 1 writes succeed before the failing one.
        file->failWrite = k;
        uint32_t count = 0;
        const uint64_t size = map->Dump(file.get(), &count);
        if (k <= int(records)) {
            EXPECT_EQ(size, 0u);
            EXPECT_EQ(count, uint32_t(k - 1));
        } else {
            EXPECT_EQ(size, kFIMapDumpFailed);
            EXPECT_EQ(count, records);
        }
    }
}

TEST(FIMapDump, NullCountIsAnInvalidPointer) {
    CSmartPtr<IFIMap> map = NewMap(2);
    CSmartPtr<CMemFile> file = NewFile(DumpBuilder().first().count(1).b);
    // Dump has only its size to return, so the error code comes back in that place. It can't be
    // told from a size by its type, and callers must pass a count.
    EXPECT_EQ(map->Dump(nullptr, nullptr), uint64_t(api::kFbInvalidPointer));
    EXPECT_EQ(map->Load(file.get(), nullptr), uint32_t(api::kFbInvalidPointer));
}

TEST(FIMapDump, NamesOfAtMost511Bytes) {
    for (size_t length : {size_t(511), size_t(512)}) {
        SCOPED_TRACE(length);
        CSmartPtr<IFIMap> map = NewMap(3);
        // One child whose name is exactly at the limit or one byte over it.
        map->GetItem(std::string(length, 'n'))->SetOffset(5);
        uint32_t count = 0;
        uint64_t size = 0;
        const Bytes bytes = DumpBytes(map.get(), &count, &size);
        if (length == 511) {
            // Marker, the fixed part of a kind 3 entry, the name, the closing '^' with its number,
            // and the count: 553 bytes.
            EXPECT_EQ(size, 1 + 32 + 511 + 5 + 4u);
            CSmartPtr<IFIMap> loaded = NewMap(3);
            EXPECT_EQ(LoadBytes(loaded.get(), bytes, count), 0u);
            EXPECT_EQ(loaded->MapSize(false), 1u);
        } else {
            // Nothing the readers would refuse is handed out as a whole dump.
            EXPECT_EQ(size, 0u);
            // Measuring refuses the name as well, so a caller learns of it before writing
            // anything.
            EXPECT_EQ(map->Dump(nullptr, &count), 0u);
        }
    }
}

TEST(FIMapLoad, DamagedDumpsAreRefusedAndLeaveTheMapEmpty) {
    // The tree is A with child x, then B beside A. Three entries and the closing record make the
    // count of 4.
    const Bytes good = DumpBuilder()
                           .first()
                           .entry(3, "A", 1)
                           .first()
                           .entry(3, "x", 2)
                           .up(1)
                           .entry(3, "B", 3)
                           .up(1)
                           .count(4)
                           .b;
    // Overwrites bytes in a copy, so the length stays the same and good can serve the next row.
    auto patched = [&](size_t at, std::initializer_list<uint8_t> with) {
        Bytes b = good;
        size_t i = at;
        for (uint8_t v : with) {
            b[i++] = v;
        }
        return b;
    };
    struct Case {
        const char* what;
        Bytes bytes;
        uint32_t expected;
        uint32_t rc;
    };
    // Records of 34 bytes each: "+"A, "+"x; then "^"1 B, the final "^"1.
    const size_t nameLengthAt = 1;
    // Byte 68 is the '^' of the third record. Its number takes bytes 69 to 72 and the length of
    // the name 73 to 76, so the name "B" is at 77, which is third + 5 + 4.
    const size_t third = 2 * 34;
    // Most damage to the structure gives kFbCorrupted. A wrong trailing count, or fewer records
    // than the caller expects, gives kFbUnexpected. Counting back from the end, the count takes 4
    // bytes, the closing number the 4 before it, and the '^' is the ninth from the end.
    const Case cases[] = {
        {"good", good, 4, 0},
        {"unknown marker", patched(0, {'x'}), 4, api::kFbCorrupted},
        {"name length 512", patched(nameLengthAt, {0x00, 0x02, 0, 0}), 4, api::kFbCorrupted},
        {"name length all ones", patched(nameLengthAt, {0xFF, 0xFF, 0xFF, 0xFF}), 4,
         api::kFbCorrupted},
        {"first record closes the root", patched(0, {'|'}), 4, api::kFbCorrupted},
        {"up by zero", patched(third + 1, {0, 0, 0, 0}), 4, api::kFbCorrupted},
        {"up past the root", patched(third + 1, {2, 0, 0, 0}), 4, api::kFbCorrupted},
        {"duplicate name", patched(third + 5 + 4, {'A'}), 4, api::kFbCorrupted},
        {"final record closes too much", patched(good.size() - 8, {2, 0, 0, 0}), 4,
         api::kFbCorrupted},
        {"final record is a sibling", patched(good.size() - 9, {'|'}), 4, api::kFbCorrupted},
        {"trailing count differs", patched(good.size() - 4, {5}), 4, api::kFbUnexpected},
        {"count says fewer", good, 3, api::kFbCorrupted},
        {"count says more", good, 5, api::kFbUnexpected},
        {"count zero", good, 0, api::kFbCorrupted},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CSmartPtr<IFIMap> map = NewMap(3);
        EXPECT_EQ(LoadBytes(map.get(), c.bytes, c.expected), c.rc);
        // MapSize counts direct children, so the good dump gives 2 for A and B and not 3. A
        // refused dump leaves 0: entries read before the damage must not stay behind.
        EXPECT_EQ(map->MapSize(false), c.rc == 0 ? 2u : 0u);
    }
}

TEST(FIMapLoad, EveryCutOfADumpIsRefused) {
    CSmartPtr<IFIMap> source = NewMap(3);
    FillSample(source.get());
    uint32_t count = 0;
    const Bytes bytes = DumpBytes(source.get(), &count);
    // Starts with an empty file and ends one byte short of the whole, so cuts inside the trailing
    // count are tried too. The expected count is the right one throughout, which leaves the
    // missing bytes as the only reason to refuse.
    for (size_t cut = 0; cut < bytes.size(); ++cut) {
        SCOPED_TRACE(cut);
        CSmartPtr<IFIMap> map = NewMap(3);
        EXPECT_NE(LoadBytes(map.get(), Bytes(bytes.begin(), bytes.begin() + cut), count), 0u);
        EXPECT_EQ(map->MapSize(false), 0u);
    }
}

TEST(FIMapLoad, DepthIsBoundedByTheLongestPath) {
    for (uint32_t depth : {kFIMapMaxDepth - 1, kFIMapMaxDepth}) {
        SCOPED_TRACE(depth);
        DumpBuilder b;
        for (uint32_t i = 0; i < depth; ++i) {
            // The name can repeat because each entry is the child of the one before; duplicates
            // are refused only among siblings.
            b.first().entry(2, "d/", i);
        }
        // Closes every level at once, and the closing record is counted on top of the entries.
        b.up(depth).count(depth + 1);
        CSmartPtr<IFIMap> map = NewMap(2);
        EXPECT_EQ(LoadBytes(map.get(), b.b, depth + 1),
                  depth < kFIMapMaxDepth ? 0u : uint32_t(api::kFbCorrupted));
    }
}

TEST(FIMapLoad, MutatedDumpsNeverCrash) {
    CSmartPtr<IFIMap> source = NewMap(3);
    FillSample(source.get());
    uint32_t count = 0;
    const Bytes bytes = DumpBytes(source.get(), &count);
    // A fixed seed makes each run try the same changes, so a failing round can be repeated.
    std::mt19937 random(149);
    int loaded = 0;
    for (int round = 0; round < 3000; ++round) {
        Bytes b = bytes;
        const int flips = 1 + int(random() % 4);
        for (int i = 0; i < flips; ++i) {
            // The new byte may equal the old one or hit the same place twice, so some rounds may
            // stay undamaged and load properly.
            b[random() % b.size()] = uint8_t(random());
        }
        // The dump is of kind 3, so about two rounds in three also read it with the wrong entry
        // layout.
        CSmartPtr<IFIMap> map = NewMap(1 + int(random() % 3));
        // Gives 7, 8 or 9 for the sample's 8 records: one fewer, right, or one more.
        uint32_t expected = count + uint32_t(random() % 3) - 1;
        if (LoadBytes(map.get(), b, expected) == 0) {
            ++loaded;
            // Whatever loads dumps again as a whole.
            uint32_t again = 0;
            // A size of 0 would mean that Load let in something Dump refuses, such as a name that
            // is too long.
            EXPECT_NE(map->Dump(nullptr, &again), 0u);
        }
    }
    // Guards against a Load that accepts whatever it is given, which would pass the rest of this
    // loop.
    EXPECT_LT(loaded, 3000);
}

TEST(FIMapCursor, GetNextSkipsEntriesWithoutRecord) {
    CSmartPtr<IFIMap> map = NewMap(2);
    map->AddItem("a", 10);
    // The entry is a real child with a name; only its offset says that no record exists.
    map->AddItem("b", kFIMapNoRecord);
    map->AddItem("c", 30);
    String name;
    std::vector<std::string> seen;
    map->Reset();
    // The loop ends on an empty pointer, and name is filled in along with each node returned.
    while (CSmartPtr<IFIMap> node = map->GetNext(name)) {
        seen.push_back(name);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "c"}));

    // The others see it.
    EXPECT_TRUE(map->FindItem("b"));
    auto* impl = dynamic_cast<CFIMap*>(map.get());
    IFIMap* node = nullptr;
    seen.clear();
    for (bool more = impl->getFirst(name, node); more; more = impl->getNext(name, node)) {
        seen.push_back(name);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c"}));
    uint32_t count = 0;
    map->Dump(nullptr, &count);
    // Three entries and the closing record: the one without a record is written too.
    EXPECT_EQ(count, 4u);

    // A new node's cursor stands at its first child, whenever that came.
    CSmartPtr<IFIMap> fresh = NewMap(2);
    fresh->AddItem("m", 1);
    EXPECT_TRUE(fresh->GetNext(name));
    EXPECT_EQ(name, "m");
    EXPECT_FALSE(fresh->GetNext(name));
    // Added after the cursor had run out. The next call still finds it, so reaching the end must
    // not make the cursor stay there until a Reset.
    fresh->AddItem("z", 2);
    EXPECT_TRUE(fresh->GetNext(name));
    EXPECT_EQ(name, "z");
}

TEST(FIMapItems, AddGetFindAndOrder) {
    CSmartPtr<IFIMap> map = NewMap(3);
    CSmartPtr<IFIMap> first = map->AddItem("x", 5);
    // A second AddItem under the same name still returns a usable node with offset 6, but the tree
    // keeps the first with 5. Values set on the returned node would then be lost to lookups,
    // whereas GetItem returns the child in the tree.
    CSmartPtr<IFIMap> again = map->AddItem("x", 6);
    // The existing child stays; the new node is not in the tree.
    EXPECT_NE(first.get(), again.get());
    EXPECT_EQ(map->FindItem("x").get(), first.get());
    EXPECT_EQ(*map->FindItem("x")->GetOffset(), 5u);
    EXPECT_EQ(map->GetItem("x").get(), first.get());
    EXPECT_EQ(map->MapSize(true), 1u);
    CSmartPtr<IFIMap> made = map->GetItem("y");
    // GetItem has no offset to give a node it creates, so a new one starts at 0.
    EXPECT_EQ(*made->GetOffset(), 0u);
    EXPECT_EQ(map->MapSize(false), 2u);
    // Names are compared with regard to case, and FindItem, unlike GetItem, doesn't create what it
    // can't find.
    EXPECT_FALSE(map->FindItem("X"));

    // Plain byte order: upper case, then a name before its longer forms,
    // bytes above 0x7F last.
    CSmartPtr<IFIMap> order = NewMap(1);
    for (const char* n : {"b", "a/", "\xc3\xa9", "a", "B"}) {
        order->AddItem(n, 1);
    }
    String name;
    std::vector<std::string> seen;
    while (order->GetNext(name)) {
        seen.push_back(name);
    }
    // The order is also that of a dump. 'B' is 0x42 and 'a' 0x61; "\xc3" comes last only if bytes
    // are compared as unsigned, since as signed ones it would be negative and come first.
    EXPECT_EQ(seen, (std::vector<std::string>{"B", "a", "a/", "b", "\xc3\xa9"}));
}

TEST(FIMapItems, Kind1KeepsNoAccessControlSize) {
    CSmartPtr<IFIMap> map = NewMap(1);
    CSmartPtr<IFIMap> node = map->GetItem("f");
    node->SetParms(1, 2, 3, 4, 5);
    node->SetAclCompressedSize(9);
    // Neither way of setting the value has an effect on a kind 1 node, and the getter still
    // returns a pointer that can be read. The compressed size is kept in memory, though a kind 1
    // dump doesn't write it.
    EXPECT_EQ(*node->GetAclCompressedSize(), 0u);
    EXPECT_EQ(*node->GetCompressedSize(), 2u);
    CSmartPtr<IFIMap> map2 = NewMap(2);
    CSmartPtr<IFIMap> node2 = map2->GetItem("f");
    node2->SetParms(1, 2, 3, 4, 5);
    EXPECT_EQ(*node2->GetAclCompressedSize(), 3u);
}

TEST(FIMapItems, QueryInterfaceAnswersOnlyTheMap) {
    CSmartPtr<IFIMap> map = NewMap(3);
    // A value other than null, so the check after the refused query shows that the call cleared
    // it.
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(map->QueryInterface(IID_IFIMap, &out), 0u);
    EXPECT_EQ(out, static_cast<void*>(map.get()));
    // Gives back the reference added by the successful query.
    static_cast<IFIMap*>(out)->Release();
    EXPECT_EQ(map->QueryInterface(IID_IFile, &out), uint32_t(api::kFbNotSupported));
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(map->QueryInterface(IID_IFIMap, nullptr), uint32_t(api::kFbInvalidPointer));
    IFIMap* none = reinterpret_cast<IFIMap*>(1);
    // Kinds run from 1 to 3. A refused kind also clears the output, so the caller isn't left with
    // a stale pointer.
    EXPECT_EQ(CreateFIMap(4, &none), uint32_t(api::kFbInvalidArg));
    EXPECT_EQ(none, nullptr);
}

TEST(FIMapPath, FindItemByPathWalksComponents) {
    CSmartPtr<IFIMap> map = NewMap(3);
    FillSample(map.get());
    struct Case {
        const char* path;
        uint64_t offset;  // 0: not found
    };
    // Each component is looked for below the node found before it. A folder is stored as "b/" but
    // also found as "b", and backslashes separate like slashes. "/home/a.txt/more" fails because
    // a.txt has no children, and a path must start at the root.
    const Case cases[] = {
        {"/home/a.txt", 90},
        {"/home/b/deep.bin", 300},
        // A folder is found by its name without the separator.
        {"/home/b", 200},
        {"/home/b/", 200},
        {"/home", 40},
        {"/", 1},
        {"\\home\\a.txt", 90},
        {"/home/missing", 0},
        {"/home/a.txt/more", 0},
        {"", 0},
        {"relative/a.txt", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        CSmartPtr<IFIMap> node = map->FindItemByPath(c.path);
        // Zero can stand for "not found" because no entry of the sample has that offset.
        if (c.offset == 0) {
            EXPECT_FALSE(node);
        } else {
            ASSERT_TRUE(node);
            EXPECT_EQ(*node->GetOffset(), c.offset);
        }
    }
}

}  // namespace
}  // namespace FB
