// The page walker over images built here from the on-disk layouts with the
// engine's own CRC: clean images pass and dump their rows, each kind of
// damage gives its fault line.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/testing/tools.h"
#include "vozd/src/checksum.h"
#include "vozd/src/refs/tests/refs1_kit.h"

namespace {

using plat::testing::Quote;
using plat::testing::RunShellStdout;

constexpr uint32_t kPage = 16384;
constexpr uint64_t kPages = 4096;  // a 64 MiB image
// 1792 in decimal, the form the last test passes to --dump.
constexpr uint64_t kTable = 0x700;

using Page = std::vector<uint8_t>;

void Put64(Page& p, size_t at, uint64_t v) {
    // memcpy allows any offset, aligned or not, and stores the value in the host's byte order.
    // There is no bounds check, so `at` plus the width must stay within the page.
    std::memcpy(p.data() + at, &v, 8);
}
void Put32(Page& p, size_t at, uint32_t v) {
    std::memcpy(p.data() + at, &v, 4);
}
void Put16(Page& p, size_t at, uint16_t v) {
    std::memcpy(p.data() + at, &v, 2);
}

// The page's own number comes first. The "header names another page" case overwrites it to get a
// fault apart from the checksum ones.
void Header(Page& p, uint64_t lcn, uint64_t sequence) {
    Put64(p, 0, lcn);
    Put64(p, 8, sequence);
    Put64(p, 0x20, 1);
}

uint64_t Crc(const Page& p) {
    // The sum covers the whole 16 KiB page, unused bytes included, so any later change to a page
    // makes the references to it stale.
    return VOZD::DoCrc64(p.data(), p.size());
}

// Page number, then a blob of one CRC-64 (the LcnWithChecksum1 layout).
std::vector<uint8_t> Reference(uint64_t lcn, uint64_t crc) {
    std::vector<uint8_t> r(24, 0);
    std::memcpy(r.data(), &lcn, 8);
    r[10] = 2;
    r[11] = 8;
    r[12] = 8;
    std::memcpy(r.data() + 16, &crc, 8);
    return r;
}

void SelfChecksum(Page& p, uint64_t lcn, uint32_t at) {
    // The block lies inside the bytes it sums, so it is zeroed first and filled in afterwards.
    // Call this last, once every other field of the page is set.
    std::memset(p.data() + at, 0, 24);
    const uint64_t crc = Crc(p);
    const std::vector<uint8_t> block = Reference(lcn, crc);
    std::memcpy(p.data() + at, block.data(), 24);
}

struct Entry {
    std::vector<uint8_t> key, value;
    // Stays 0 for rows. Volume sets 0x2 on the last entry of the index node, the one with an empty
    // key.
    uint16_t flags = 0;
};

std::vector<uint8_t> Key64(uint64_t k) {
    std::vector<uint8_t> b(8);
    std::memcpy(b.data(), &k, 8);
    return b;
}

// A node at `at` of `length` bytes: entries from offset 32, slots at the end.
void Node(Page& p, size_t at, uint32_t length, uint8_t level, uint8_t flags,
          const std::vector<Entry>& entries) {
    // Entry offsets count from the start of the node, not of the page. The first 32 bytes are the
    // node header written below.
    uint32_t used = 32;
    std::vector<uint16_t> slots;
    for (const Entry& e : entries) {
        // Key and value areas are rounded up to 8 bytes, so 9 becomes 16 and 8 stays 8. The row
        // with key 1 takes 16 + 8 + 24 = 48 bytes. The length fields keep the unrounded sizes.
        const uint32_t keyArea = (uint32_t(e.key.size()) + 7) & ~7u;
        const uint32_t valueArea = (uint32_t(e.value.size()) + 7) & ~7u;
        const uint32_t total = 16 + keyArea + valueArea;
        const size_t base = at + used;
        Put32(p, base, total);
        Put16(p, base + 4, 16);
        Put16(p, base + 6, uint16_t(e.key.size()));
        Put16(p, base + 8, e.flags);
        Put16(p, base + 10, uint16_t(16 + keyArea));
        Put32(p, base + 12, uint32_t(e.value.size()));
        // An empty vector may return a null data pointer, which memcpy must not be given even for
        // zero bytes.
        if (!e.key.empty()) {
            std::memcpy(p.data() + base + 16, e.key.data(), e.key.size());
        }
        if (!e.value.empty()) {
            std::memcpy(p.data() + base + 16 + keyArea, e.value.data(), e.value.size());
        }
        slots.push_back(uint16_t(used));
        used += total;
    }
    // Slots take 4 bytes each and end flush with the node. Leaf 61 has length 16328 and two slots,
    // so they start at 16320.
    const uint32_t slotOffset = length - 4 * uint32_t(slots.size());
    Put32(p, at + 0, 32);
    Put32(p, at + 4, used);
    // The gap between the entries and the slots: for leaf 61, 16328 - 112 - 8 = 16208. Callers
    // must pass entries that fit, as the subtraction is unsigned and nothing checks it.
    Put32(p, at + 8, length - used - 4 * uint32_t(slots.size()));
    p[at + 12] = level;
    p[at + 13] = flags;
    Put32(p, at + 16, slotOffset);
    Put32(p, at + 20, uint32_t(slots.size()));
    Put32(p, at + 24, length);
    for (size_t i = 0; i < slots.size(); ++i) {
        // Only the low two bytes of a slot are written, and the other two stay zero from the fresh
        // page. Slots follow the order of `entries`, so callers pass them sorted by key.
        Put16(p, at + slotOffset + 4 * i, slots[i]);
    }
}

// A root page whose bucket holds one record with root id 1.
Page RootPage(uint64_t lcn, uint8_t level, const std::vector<Entry>& entries) {
    Page p(kPage, 0);
    Header(p, lcn, 11);
    // Equals the distance from offset 48 to the node: 48 + 40 = 88. ChildPage does the same with 8
    // and a node at 56.
    Put32(p, 48, 40);
    Put16(p, 52, 40);
    Put16(p, 54, 1);
    Put16(p, 56, 1);  // last record of the bucket
    Put16(p, 68, 2);
    Node(p, 88, kPage - 88, level, uint8_t(level != 0 ? 3 : 2), entries);
    return p;
}

Page ChildPage(uint64_t lcn, const std::vector<Entry>& entries) {
    Page p(kPage, 0);
    Header(p, lcn, 11);
    Put32(p, 48, 8);
    Node(p, 56, kPage - 56, 0, 0, entries);
    return p;
}

std::vector<uint8_t> Value(uint8_t seed, size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) {
        // Wraps modulo 256. Seeds 1, 5 and 9 start at 31, 155 and 23, so rows that got mixed up
        // would show in a dump.
        v[i] = uint8_t(seed * 31 + i);
    }
    return v;
}

// The volume: superblocks at 30, 4094, 4093 naming checkpoints 40 and 44;
// the object table's root at 50 with the row of table 0x700, whose root at
// 60 is an index node over leaves 61 (keys 1, 5) and 62 (key 9).
struct Volume {
    // Keyed by page number. Tests damage the image by editing these bytes between Build and Write.
    std::map<uint64_t, Page> pages;
    std::map<uint64_t, std::vector<uint8_t>> rows = {
        {1, Value(1, 24)}, {5, Value(5, 8)}, {9, Value(9, 1024)}};
    // The page that the second index entry leads to. Setting it to 50 or 61 and building again
    // makes a page reachable by two paths.
    uint64_t tableChildOf62 = 62;

    // Pages are built from the leaves upwards, because each parent stores the CRC of its finished
    // child: leaves, index root 60, object table 50, then the checkpoints.
    void Build() {
        pages.clear();
        pages[61] = ChildPage(61, {{Key64(1), rows[1]}, {Key64(5), rows[5]}});
        pages[62] = ChildPage(62, {{Key64(9), rows[9]}});
        const uint64_t second = tableChildOf62;
        // The first entry's key, 5, is the highest key in leaf 61, and the keyless entry takes
        // what lies above it. If `second` is 50, that page does not exist yet, so the lookup adds
        // an empty one, which is filled further down.
        pages[60] = RootPage(60, 1,
                             {{Key64(5), Reference(61, Crc(pages[61]))},
                              {{}, Reference(second, Crc(pages[second])), 0x2}});
        std::vector<uint8_t> id(16, 0);
        // The table number fills the second half of the 16-byte id and the first half stays zero,
        // matching the walker's "{0, 0x701}" notation.
        std::memcpy(id.data() + 8, &kTable, 8);
        pages[50] = RootPage(50, 0, {{id, Reference(60, Crc(pages[60]))}});
        // Both checkpoints name the same object table and differ in page and sequence, so 44 is
        // the newer one.
        Checkpoint(40, 10);
        Checkpoint(44, 11);
        for (uint64_t at : {uint64_t{30}, kPages - 2, kPages - 3}) {
            Superblock(at, 1);
        }
    }
    void Checkpoint(uint64_t lcn, uint64_t sequence) {
        Page p(kPage, 0);
        Header(p, lcn, sequence);
        // Place and size of the self-checksum block that SelfChecksum fills at the end.
        Put32(p, 0x38, 0x78);
        Put32(p, 0x3C, 24);
        Put64(p, 0x40, sequence);
        Put32(p, 0x58, 6);
        for (uint32_t i = 0; i < 6; ++i) {
            // Six 24-byte references start at 0x90, directly after the checksum block (0x78 + 24).
            // Their offsets are listed from 0x5C and end at 0x74, short of that block.
            const uint32_t at = 0x90 + 0x18 * i;
            Put32(p, 0x5C + 4 * i, at);
            // Only the first reference leads to a page, so page 50 must be final before this is
            // called. The other five are all zero but for the fixed bytes of Reference.
            const std::vector<uint8_t> r = i == 0 ? Reference(50, Crc(pages[50])) : Reference(0, 0);
            std::memcpy(p.data() + at, r.data(), r.size());
        }
        SelfChecksum(p, lcn, 0x78);
        pages[lcn] = p;
    }
    void Superblock(uint64_t lcn, uint64_t generation) {
        Page p(kPage, 0);
        Header(p, lcn, 11);
        Put64(p, 0x48, generation);
        Put32(p, 0x50, 0xA0);
        Put32(p, 0x54, 2);
        Put32(p, 0x58, 0xB0);
        Put32(p, 0x5C, 24);
        // The checkpoints are named by number only, without a CRC. That is why a checkpoint can be
        // rewritten without touching the superblocks.
        Put64(p, 0xA0, 40);
        Put64(p, 0xA8, 44);
        SelfChecksum(p, lcn, 0xB0);
        pages[lcn] = p;
    }
    void Write(const std::string& path) {
        // Opening with "wb" empties the file, so no page of an earlier image remains.
        FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        for (const auto& [lcn, page] : pages) {
            ASSERT_EQ(std::fseek(f, long(lcn * kPage), SEEK_SET), 0);
            ASSERT_EQ(std::fwrite(page.data(), 1, page.size(), f), page.size());
        }
        // Pages not in the map are left as holes that read as zeros. One byte at the last offset
        // brings the file to its full 64 MiB.
        ASSERT_EQ(std::fseek(f, long(kPages * kPage - 1), SEEK_SET), 0);
        std::fputc(0, f);
        std::fclose(f);
    }
};

class Refs1Walker : public testing::Test {
public:
    void SetUp() override {
        if (!plat::testing::HaveTool("/usr/bin/python3") ||
            plat::testing::RunShell("/usr/bin/python3 -c 'import crcmod'") != 0) {
            ORV_TOOL_MISSING("python3-crcmod is not installed");
        }
        ASSERT_FALSE(refs1_test::WalkerPath().empty());
    }
    // Exit status and standard output of the walker.
    int Walk(const std::string& args, std::string* out) {
        const std::string image = dir / "refs.img";
        // The image is written anew on each call, so edits made to `volume` since the last one
        // take effect. Standard error is merged in, so fault lines are found on either stream.
        volume.Write(image);
        return RunShellStdout("/usr/bin/python3 " + Quote(refs1_test::WalkerPath()) + " " + args +
                                  " " + Quote(image) + " 2>&1",
                              out);
    }
    plat::testing::TempDir dir;
    Volume volume;
};

TEST_F(Refs1Walker, CleanImageAndDump) {
    volume.Build();
    std::string out;
    EXPECT_EQ(Walk("", &out), 0) << out;
    EXPECT_EQ(out, "");
    EXPECT_EQ(Walk("--dump 0x700", &out), 0) << out;
    std::string expect;
    // The map iterates in key order, the order in which the dump has to list the rows.
    for (const auto& [key, value] : volume.rows) {
        expect += std::to_string(key) + "\t" + refs1_test::Hex(value) + "\n";
    }
    EXPECT_EQ(out, expect);
    EXPECT_EQ(Walk("--dump 0x701", &out), 1);
    EXPECT_NE(out.find("table {0, 0x701} not in the object table"), std::string::npos) << out;
}

TEST_F(Refs1Walker, FaultLines) {
    struct Case {
        const char* name;
        // A plain function pointer is enough, as the lambdas capture nothing and get the volume as
        // an argument.
        void (*damage)(Volume&);
        const char* fault;
    };
    const Case cases[] = {
        {"child byte changed", [](Volume& v) { v.pages[62][9000] ^= 1; },
         "child page 62: checksum mismatch"},
        {"superblock copy", [](Volume& v) { v.pages[kPages - 2][0x300] ^= 1; },
         "superblock 1 at page 4094: self-checksum mismatch"},
        {"newest checkpoint", [](Volume& v) { v.pages[44][0x2000] = 7; },
         "checkpoint at page 44: self-checksum mismatch"},
        {"page in two trees",
         [](Volume& v) {
             v.tableChildOf62 = 50;
             v.Build();
         },
         "page 50 is in two trees"},
        {"page twice in a tree",
         [](Volume& v) {
             v.tableChildOf62 = 61;
             v.Build();
         },
         "page 61 is reached twice"},
        {"slot outside the entries",
         [](Volume& v) {
             Page& p = v.pages[61];
             // The first of the two slots: node start 56 plus slot offset 16320. The entries of
             // leaf 61 end at 112, so 9000 points far beyond them.
             Put16(p, 56 + kPage - 56 - 8, 9000);
             // The new CRC is carried up through pages 60 and 50 to both checkpoints. Without this
             // the walker would meet a checksum mismatch instead of the bad slot.
             const std::vector<uint8_t> r = Reference(61, Crc(p));
             // Node start 88, first entry at 32, its 16-byte header and 8-byte key lead to the
             // reference. In page 50 the key is the 16-byte id, hence 16 as the last term there.
             std::memcpy(v.pages[60].data() + 88 + 32 + 16 + 8, r.data(), r.size());
             Page& root = v.pages[60];
             const std::vector<uint8_t> top = Reference(60, Crc(root));
             std::memcpy(v.pages[50].data() + 88 + 32 + 16 + 16, top.data(), top.size());
             v.Checkpoint(40, 10);
             v.Checkpoint(44, 11);
         },
         "slot 0 points at 9000"},
        {"header names another page",
         [](Volume& v) {
             Put64(v.pages[61], 0, 77);
             v.pages[62] = v.pages[62];
             const std::vector<uint8_t> r = Reference(61, Crc(v.pages[61]));
             std::memcpy(v.pages[60].data() + 88 + 32 + 16 + 8, r.data(), r.size());
             const std::vector<uint8_t> top = Reference(60, Crc(v.pages[60]));
             std::memcpy(v.pages[50].data() + 88 + 32 + 16 + 16, top.data(), top.size());
             v.Checkpoint(40, 10);
             v.Checkpoint(44, 11);
         },
         "child page 61: header names page 77"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Build does not reset tableChildOf62, so a new Volume is needed to keep one case from
        // leaking into the next.
        volume = Volume();
        volume.Build();
        c.damage(volume);
        std::string out;
        EXPECT_EQ(Walk("", &out), 1) << out;
        EXPECT_NE(out.find(c.fault), std::string::npos) << out;
    }
}

TEST_F(Refs1Walker, OlderCheckpointStillReadsTheRows) {
    // A torn newest record: the older one names the same trees, so the rows
    // are still there, and the damaged record is reported.
    volume.Build();
    // Checkpoint writes nothing this far into the page, but the self-checksum covers all of it, so
    // this one byte is enough to spoil the record.
    volume.pages[44][0x2000] = 7;
    std::string out;
    // The status is still 1 although the rows are printed, because the damaged checkpoint counts
    // as a fault.
    EXPECT_EQ(Walk("--dump 1792", &out), 1);
    EXPECT_NE(out.find("9\t" + refs1_test::Hex(volume.rows[9])), std::string::npos) << out;
}

}  // namespace
