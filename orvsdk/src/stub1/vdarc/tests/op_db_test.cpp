// The directory rows of virtual-drive archives over an in-memory table.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>

#include "stub1/vdarc/vdarcsupp_db.h"

using namespace VD_ArcSupp;

namespace {

// Registers, updates and removes archive rows through the VD_ArcSupp_ArchiveDB calls and reads the
// resulting columns back. A map keyed by archive id stands in for the directory, so the calls
// write into memory that the tests inspect cell by cell. The fixture installs that map before a
// test and takes it out afterwards, and a builder supplies a one-disk archive whose disk and part
// ids are offsets from its own. An insert list and a commit counter show what reached the table
// besides the rows.
class MemoryDirectory final : public IVDArcDirectory {
public:
    using Row = std::map<int, std::string>;

    bool Exists(uint64_t id) override { return rows.count(id) != 0; }
    void Insert(const VDArcDbFields& fields) override {
        Row row;
        for (const auto& [i, t] : fields) {
            row[i] = t;
        }
        // The key is parsed from the row's own hexadecimal text, so GuidText and this line must
        // stay inverses. Fields without kColArchiveID leave an empty text here, and std::stoull
        // throws on that.
        const uint64_t id = std::stoull(row[kColArchiveID], nullptr, 16);
        rows[id] = row;
        inserts.push_back(id);
    }
    void Update(uint64_t id, const VDArcDbFields& fields) override {
        auto it = rows.find(id);
        if (it == rows.end()) {
            return;
        }
        for (const auto& [i, t] : fields) {
            it->second[i] = t;
        }
    }
    bool Remove(uint64_t id) override { return rows.erase(id) != 0; }
    std::vector<RowPlace> Places() override {
        std::vector<RowPlace> out;
        for (auto& [id, row] : rows) {
            // operator[] adds an empty column to the stored row when it is missing, so after this
            // call count() no longer tells whether these two columns were ever written.
            out.push_back({id, row[kColIndexLocation], row[kColHostAddress]});
        }
        return out;
    }
    bool Commit() override {
        ++commits;
        return true;
    }
    VDArcDbFields DiskSource(const _DISK_INFO*) override { return {{kColSourceID, "disk-src"}}; }
    VDArcDbFields PartSource(_PARTITION_INFO*) override { return {{kColSourceID, "part-src"}}; }
    std::string DescribeFlags(uint32_t count, uint32_t level, uint32_t flags) override {
        char t[64];
        // Keeps count, level and flag word readable in one text: 2, 0 and 0x60 give
        // arc{0002,00,00000060}. Only the low 16 bits of the count are shown.
        std::snprintf(t, sizeof t, "arc{%04u,%02u,%08x}", count & 0xFFFF, level, flags);
        return t;
    }
    std::string GuidText(uint64_t id) override {
        // Sixteen hex digits, high half first, and the terminator: 0xABCDEF0123 becomes
        // 000000abcdef0123.
        char t[17];
        std::snprintf(t, sizeof t, "%08x%08x", uint32_t(id >> 32), uint32_t(id));
        return t;
    }

    std::map<uint64_t, Row> rows;
    std::vector<uint64_t> inserts;
    int commits = 0;
};

// From id 0x500 the disk gets 0x600 and the six parts 0x701 to 0x706, so the ids of two archives
// in one test must lie far enough apart for these not to meet.
VDArcDbArchive Base(uint64_t id, const std::string& index = "/b/arc/arc.vfi") {
    VDArcDbArchive a;
    a.guid = id;
    a.containerType = 8;
    a.created = 1700000000;
    a.label = "weekly";
    a.indexPath = index;
    a.size = 123456789012ULL;
    a.diskRecords = 1;
    VDArcDbDisk d;
    d.guid = id + 0x100;
    d.imagePath = "/b/arc/hdd-0.vhdx";
    d.size = 4096;
    auto part = [&](uint64_t n, uint32_t flags, bool first = true) {
        VDArcDbPart p;
        p.guid = id + 0x200 + n;
        p.infoFlags = flags;
        p.firstOfVolume = first;
        return p;
    };
    // Bit 1 marks the extended partition and bit 6 the free space, which get no row. Parts 5 and 6
    // carry bit 10 as members of one volume, and the one with firstOfVolume set gets its row. That
    // leaves parts 1, 3 and 5.
    d.parts = {part(1, 0),       part(2, 1u << 1),        part(3, 0),
               part(4, 1u << 6), part(5, 1u << 10, true), part(6, 1u << 10, false)};
    a.disks.push_back(d);
    return a;
}

class ArcDirectoryRows : public ::testing::Test {
protected:
    void SetUp() override { VD_ArcSupp_ArchiveDB_SetDirectory(&m_dir); }
    // The installed pointer would outlive m_dir, which dies with the fixture, so it has to be
    // cleared here.
    void TearDown() override { VD_ArcSupp_ArchiveDB_SetDirectory(nullptr); }
    // at() throws for a missing row, but operator[] creates a missing column and returns an empty
    // text. Use count() to tell an empty column from one never written.
    std::string Col(uint64_t id, int col) { return m_dir.rows.at(id)[col]; }
    MemoryDirectory m_dir;
};

TEST_F(ArcDirectoryRows, ABaseArchiveGetsItsTreeWithFlagWord0x60) {
    const VDArcDbArchive a = Base(0x1122334455667788ULL);
    ASSERT_TRUE(VD_ArcSupp_ArchiveDB_AddVDArcRows(a, false, false, false));
    // The archive, its disk, and the volumes: no extended, no free space,
    // one row for the volume of two members.
    const uint64_t id = a.guid;
    EXPECT_EQ(m_dir.rows.size(), 5u);
    for (uint64_t part : {id + 0x201, id + 0x203, id + 0x205}) {
        ASSERT_TRUE(m_dir.Exists(part)) << std::hex << part;
        EXPECT_EQ(Col(part, kColArchiveType), "9");
        EXPECT_EQ(Col(part, kColParentType), "8");
        // A part hangs below its disk, 0x1122334455667788 + 0x100, and not below the archive; its
        // parent type 8 is the type in that disk's row.
        EXPECT_EQ(Col(part, kColParentID), "1122334455667888");
        EXPECT_EQ(Col(part, kColLocation), "/b/arc/hdd-0.vhdx");
        EXPECT_EQ(Col(part, kColSize), "4096");
        EXPECT_EQ(Col(part, kColArchiveFlags), "arc{0001,00,00000060}");
        EXPECT_EQ(Col(part, kColSourceID), "part-src");
        EXPECT_EQ(Col(part, kColHostAddress), "");
    }
    EXPECT_EQ(Col(id, kColArchiveType), "6");
    EXPECT_EQ(Col(id, kColArchiveID), "1122334455667788");
    EXPECT_EQ(Col(id, kColLocation), "/b/arc/arc.vfi");
    EXPECT_EQ(Col(id, kColIndexLocation), "/b/arc/arc.vfi");
    EXPECT_EQ(Col(id, kColSize), "123456789012");
    EXPECT_EQ(Col(id, kColCreated), "1700000000");
    EXPECT_EQ(Col(id, kColLongComment), "weekly");
    // The first number is one more than diskRecords, here 1 + 1; disk and part rows carry 1.
    EXPECT_EQ(Col(id, kColArchiveFlags), "arc{0002,00,00000060}");
    EXPECT_EQ(m_dir.rows.at(id).count(kColHostAddress), 0u) << "no host, no column";
    EXPECT_EQ(m_dir.rows.at(id).count(kColBaseArchiveID), 0u);
    const uint64_t disk = id + 0x100;
    EXPECT_EQ(Col(disk, kColArchiveType), "8");
    EXPECT_EQ(Col(disk, kColParentType), "6");
    EXPECT_EQ(Col(disk, kColParentID), "1122334455667788");
    EXPECT_EQ(Col(disk, kColArchiveFlags), "arc{0001,00,00000060}");
    EXPECT_EQ(Col(disk, kColSourceID), "disk-src");
    EXPECT_EQ(m_dir.commits, 1);
}

TEST_F(ArcDirectoryRows, FlagWordsOfIncrementsPinsPasswordsAndRawParts) {
    VDArcDbArchive inc = Base(0x500);
    inc.archiveFlags = kArcFlagIncrement;
    inc.parentGuid = 0xABCDEF0123ULL;
    ASSERT_TRUE(VD_ArcSupp_ArchiveDB_AddVDArcRows(inc, false, true, false));
    EXPECT_EQ(Col(0x500, kColBaseArchiveID), "000000abcdef0123");
    // This is the 0x60 of a plain base plus 0x101 from the increment flag and the pin argument
    // together; the part row gets the same word.
    EXPECT_EQ(Col(0x500, kColArchiveFlags), "arc{0002,00,00000161}");
    EXPECT_EQ(Col(0x701, kColArchiveFlags), "arc{0001,00,00000161}");

    VDArcDbArchive v = Base(0x900, "/c/v/v.vfi");
    v.containerType = 7;
    // The 3 comes out as the level, the middle number of the flag texts.
    v.vvhdOptions = 3 | (1u << 8);
    // A raw part inside the extended partition (no row) still marks its
    // disk and archive; masks mark the part's own row.
    v.disks[0].parts[1].infoFlags |= 1u << 9;
    v.disks[0].parts[0].masks = true;
    v.disks[0].parts[0].fileLevel = true;
    ASSERT_TRUE(VD_ArcSupp_ArchiveDB_AddVDArcRows(v, false, false, false));
    // A plain part of this archive gets 0x66. The masked, file-level part adds 0x90 and reaches
    // 0xf6. Archive and disk add 0x08 for the raw part and 0x10 for the masks and reach 0x7e, so
    // the 0x80 stays on the part's own row.
    EXPECT_EQ(Col(0x900, kColArchiveFlags), "arc{0002,03,0000007e}");
    EXPECT_EQ(Col(0xA00, kColArchiveFlags), "arc{0001,03,0000007e}");
    EXPECT_EQ(Col(0xB01, kColArchiveFlags), "arc{0001,03,000000f6}");
    EXPECT_EQ(Col(0xB03, kColArchiveFlags), "arc{0001,03,00000066}");
}

TEST_F(ArcDirectoryRows, RegisteringAgainUpdatesAndANewArchiveTakesThePlace) {
    VDArcDbArchive a = Base(0x10);
    ASSERT_TRUE(VD_ArcSupp_ArchiveDB_AddVDArcRows(a, false, false, false));
    VDArcDbArchive other = Base(0x5000, "/other/o/o.vfi");
    ASSERT_TRUE(VD_ArcSupp_ArchiveDB_AddVDArcRows(other, false, false, false));
    const size_t rows = m_dir.rows.size();
    const size_t inserts = m_dir.inserts.size();

    a.label = "renamed";
    // With true as the second argument only rows that exist are refreshed. 0x211 is part 1 of
    // archive 0x10, so the label reaches the parts as well.
    ASSERT_TRUE(VD_ArcSupp_ArchiveDB_AddVDArcRows(a, true, false, false));
    EXPECT_EQ(m_dir.rows.size(), rows);
    EXPECT_EQ(m_dir.inserts.size(), inserts) << "a registered archive is updated, not inserted";
    EXPECT_EQ(Col(0x10, kColLongComment), "renamed");
    EXPECT_EQ(Col(0x211, kColLongComment), "renamed");

    // Another archive written at the same place (any case) replaces it.
    VDArcDbArchive b = Base(0x20000, "/B/ARC/arc.VFI");
    // The match on the index path takes out the whole old tree: archive 0x10, disk 0x110 and its
    // parts such as 0x211.
    ASSERT_TRUE(VD_ArcSupp_ArchiveDB_AddVDArcRows(b, false, false, false));
    EXPECT_FALSE(m_dir.Exists(0x10));
    EXPECT_FALSE(m_dir.Exists(0x110));
    EXPECT_FALSE(m_dir.Exists(0x211));
    EXPECT_TRUE(m_dir.Exists(0x20000));
    EXPECT_TRUE(m_dir.Exists(0x5000)) << "rows of other places stay";
}

TEST_F(ArcDirectoryRows, WhatIsNotRegistered) {
    VDArcDbArchive jdb = Base(0x30);
    jdb.archiveFlags = kArcFlagJobDatabase;
    EXPECT_FALSE(VD_ArcSupp_ArchiveDB_AddVDArcRows(jdb, false, false, false));
    EXPECT_FALSE(VD_ArcSupp_ArchiveDB_AddVDArcRows(Base(0x40), true, false, false))
        << "update only";
    EXPECT_TRUE(m_dir.rows.empty());

    VDArcDbArchive a = Base(0x50);
    ASSERT_TRUE(VD_ArcSupp_ArchiveDB_AddVDArcRows(a, false, false, false));
    a.label = "replayed";
    EXPECT_FALSE(VD_ArcSupp_ArchiveDB_AddVDArcRows(a, false, false, true));
    EXPECT_EQ(Col(0x50, kColLongComment), "weekly") << "a replay leaves the rows alone";

    VD_ArcSupp_ArchiveDB_SetDirectory(nullptr);
    EXPECT_FALSE(VD_ArcSupp_ArchiveDB_AddVDArcRows(Base(0x60), false, false, false));
    char* list = nullptr;
    EXPECT_FALSE(VD_ArcSupp_ArchiveDB_GetVDArcPaths(&list));
}

TEST_F(ArcDirectoryRows, AHyperVArchiveHasOnlyItsOwnRow) {
    VDArcDbArchive h = Base(0x70);
    h.archiveFlags = kArcFlagHyperV;
    // The count becomes 3 + 1 = 4 from this number, although h.disks holds a single disk. The
    // exclusions add 0x10 to the usual 0x60.
    h.diskRecords = 3;
    h.exclusions = true;
    h.hostPath = "vozd://hard0/primary1";
    ASSERT_TRUE(VD_ArcSupp_ArchiveDB_AddVDArcRows(h, false, false, false));
    EXPECT_EQ(m_dir.rows.size(), 1u);
    EXPECT_EQ(Col(0x70, kColArchiveType), "10");
    EXPECT_EQ(Col(0x70, kColHostAddress), "vozd://hard0/primary1");
    EXPECT_EQ(Col(0x70, kColArchiveFlags), "arc{0004,00,00000070}");
}

TEST_F(ArcDirectoryRows, RemovalByIdentifierAndByArchive) {
    const int before = m_dir.commits;
    EXPECT_FALSE(VD_ArcSupp_ArchiveDB_RemoveVDArcRows(uint64_t(0x99)));
    EXPECT_EQ(m_dir.commits, before) << "nothing to remove commits nothing";
    VDArcDbArchive a = Base(0x80);
    ASSERT_TRUE(VD_ArcSupp_ArchiveDB_AddVDArcRows(a, false, false, false));
    ASSERT_TRUE(VD_ArcSupp_ArchiveDB_AddVDArcRows(Base(0x8000, "/x/y/y.vfi"), false, false, false));
    EXPECT_TRUE(VD_ArcSupp_ArchiveDB_RemoveVDArcRows(a));
    EXPECT_EQ(m_dir.rows.size(), 5u) << "the other archive's rows stay";
    EXPECT_FALSE(VD_ArcSupp_ArchiveDB_RemoveVDArcRows(a));
}

TEST_F(ArcDirectoryRows, FoldersOfRegisteredArchives) {
    // A folder counts when the file in it bears its name and has an extension: other.vfi in x,
    // noext, and files with no folder or only the root drop out. The second entry repeats the
    // first in another case and is merged into it.
    const char* places[] = {
        "/b/arc1/arc1.vfi", "/B/ARC1/Arc1.vfi", "/b/x/other.vfi",         "/b/noext/noext",
        "arc2.vfi",         "/arc3.vfi",        "\\\\srv\\s\\a4\\a4.vhd", ""};
    uint64_t id = 1;
    for (const char* p : places) {
        // Rows go straight into the map, past Insert. The ids fix the order in which Places
        // returns them, so the lower-case spelling of arc1 comes first.
        m_dir.rows[id][kColIndexLocation] = p;
        m_dir.rows[id][kColArchiveID] = std::to_string(id);
        ++id;
    }
    char* list = nullptr;
    ASSERT_TRUE(VD_ArcSupp_ArchiveDB_GetVDArcPaths(&list));
    // Each folder once, then the empty text that ends the list.
    const std::string expected("/b/arc1\0\\\\srv\\s\\a4\0\0", 20);
    // The length is given because the text holds NULs: /b/arc1 takes 8 bytes with its terminator,
    // the share path 11 and the closing empty text 1, together 20.
    const std::string got(list, expected.size());
    // The list belongs to the caller and is freed with delete[].
    delete[] list;
    EXPECT_EQ(got, expected);
}

}  // namespace
