// Archives on CD/DVD media: the texts and labels each disc gets, the backup
// record renamed for a child's place on the disc, and the session callbacks
// outside a burn.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "orv/acts.h"
#include "stub1/act_records.h"
#include "stub1/arc/arc_cdb.h"
#include "stub1/cdb_session.h"

namespace {

std::string TextOf(const std::vector<uint8_t>& bytes) {
    return std::string(reinterpret_cast<const char*>(bytes.data()),
                       strnlen(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

bool ZerosFrom(const std::vector<uint8_t>& bytes, size_t at) {
    for (size_t i = at; i < bytes.size(); ++i) {
        if (bytes[i] != 0) {
            return false;
        }
    }
    return true;
}

TEST(ArcCdbTexts, PartitionInfoText) {
    struct Case {
        const char* name;
        std::string computer;
        std::string expected;
    };
    const Case cases[] = {
        {"/b/Data.vbf", "mac",
         "DiskId: 01234567:89abcdef:2\r\nArchive of the Partition #1:3 \r\n"
         "Archive file name: /b/Data.vbf \r\nComputer name: mac\r\n"
         "CD creation time:  now\r\nCD Disk #2\r\n"},
        // No name: its line is left out.
        {"", "mac",
         "DiskId: 01234567:89abcdef:2\r\nArchive of the Partition #1:3 \r\n"
         "Computer name: mac\r\nCD creation time:  now\r\nCD Disk #2\r\n"},
        {nullptr, std::string(80, 'c'),
         "DiskId: 01234567:89abcdef:2\r\nArchive of the Partition #1:3 \r\n"
         "Computer name: " +
             std::string(66, 'c') + "\r\nCD creation time:  now\r\nCD Disk #2\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        const std::vector<uint8_t> t =
            ArcPartInfoText(0x0123456789abcdefull, 2, 1, 3, c.name, c.computer.c_str(), "now");
        ASSERT_EQ(t.size(), kArcPartInfoTextSize);
        EXPECT_EQ(TextOf(t), c.expected);
        EXPECT_TRUE(ZerosFrom(t, c.expected.size()));
    }
    // A name longer than the text's room is cut, and the block stays 2048
    // bytes with its last byte a zero.
    const std::string longName(3000, 'n');
    const std::vector<uint8_t> t = ArcPartInfoText(1, 1, 0, 0, longName.c_str(), "m", "t");
    ASSERT_EQ(t.size(), kArcPartInfoTextSize);
    EXPECT_EQ(t.back(), 0);
    EXPECT_NE(TextOf(t).find("CD Disk #1\r\n"), std::string::npos);
}

TEST(ArcCdbTexts, DiscLabels) {
    uint8_t labels[kArcDiscLabelsSize];
    std::memset(labels, 0xEE, sizeof labels);
    ArcDiscLabels(labels, 2, "computer-with-a-long-name", 1, 3, 0x00000001fffffffeull, "Product");
    const char* text = reinterpret_cast<const char*>(labels);
    // The computer name is cut at ten characters.
    EXPECT_STREQ(text, "CD2:computer-w:1:3 ");
    EXPECT_STREQ(text + 32, "00000001:fffffffe:2");
    EXPECT_STREQ(text + 160, "Product");
    EXPECT_STREQ(text + 288, "INFO.TXT");
    // Every byte the texts leave is cleared.
    for (size_t i = 0; i < sizeof labels; ++i) {
        ASSERT_NE(labels[i], 0xEE) << i;
    }
    ArcDiscLabels(labels, 1, "mac", 0, -1, 0, nullptr);
    EXPECT_STREQ(text, "CD1:mac:0 ");
    EXPECT_STREQ(text + 32, "00000000:00000000:1");
    EXPECT_STREQ(text + 160, "");
    // A volume identifier never runs into the volume set identifier.
    ArcDiscLabels(labels, 4000000000u, "abcdefghij", 4000000000u, 4000000000ll, 0, "");
    EXPECT_LT(std::strlen(text), 32u);
    EXPECT_STREQ(text + 32, "00000000:00000000:4000000000");
}

// A record with excludes, writers and a tail behind its name.
std::vector<uint8_t> Record(const std::string& name) {
    std::vector<uint8_t> r(_BACKUP_INFO::kOffArchive, 0);
    r.insert(r.end(), name.begin(), name.end());
    r.push_back(0);
    auto text = [&r](size_t field, const std::string& bytes) {
        rec::StoreLe32(r.data() + field, uint32_t(r.size()));
        rec::StoreLe32(r.data() + field + 4, uint32_t(bytes.size()));
        r.insert(r.end(), bytes.begin(), bytes.end());
    };
    text(_BACKUP_INFO::kOffExcludeOffset, std::string("*.tmp\0*.log\0\0", 13));
    text(_BACKUP_INFO::kOffWritersOffset, std::string("writer\0\0", 8));
    rec::StoreLe32(r.data() + _BACKUP_INFO::kOffLongLabelOffset, uint32_t(r.size()));
    const std::string tail = "TAIL-BYTES";
    r.insert(r.end(), tail.begin(), tail.end());
    rec::StoreLe32(r.data(), uint32_t(r.size()));
    rec::StoreLe32(r.data() + _BACKUP_INFO::kOffCdBurner, 'e');
    return r;
}

std::string Field(const std::vector<uint8_t>& r, size_t offsetField) {
    const uint32_t at = rec::LoadLe32(r.data() + offsetField);
    const uint32_t n = rec::LoadLe32(r.data() + offsetField + 4);
    return std::string(reinterpret_cast<const char*>(r.data()) + at, n);
}

TEST(ArcCdbRecord, RenamedRecordKeepsItsTexts) {
    const std::vector<uint8_t> old = Record("/discs/Disk_0100p.000");
    for (const char* name :
         {"/discs/Disk_0100p.VBF", "/d/x.001", "/a/much/longer/folder/Disk_0100p.00A"}) {
        SCOPED_TRACE(name);
        const std::vector<uint8_t> r = ArcRecordWithName(old.data(), old.size(), name);
        ASSERT_GE(r.size(), size_t(_BACKUP_INFO::kSize));
        EXPECT_EQ(rec::LoadLe32(r.data()), r.size());
        EXPECT_STREQ(reinterpret_cast<const char*>(r.data()) + _BACKUP_INFO::kOffArchive, name);
        EXPECT_EQ(Field(r, _BACKUP_INFO::kOffExcludeOffset),
                  Field(old, _BACKUP_INFO::kOffExcludeOffset));
        EXPECT_EQ(Field(r, _BACKUP_INFO::kOffWritersOffset),
                  Field(old, _BACKUP_INFO::kOffWritersOffset));
        const uint32_t tail = rec::LoadLe32(r.data() + _BACKUP_INFO::kOffLongLabelOffset);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.data()) + tail, 10), "TAIL-BYTES");
        // The fixed part is carried over.
        EXPECT_EQ(rec::LoadLe32(r.data() + _BACKUP_INFO::kOffCdBurner), uint32_t('e'));
    }
    // A name without its zero is not a record to rename.
    std::vector<uint8_t> cut(old.begin(), old.begin() + _BACKUP_INFO::kOffArchive + 5);
    EXPECT_TRUE(ArcRecordWithName(cut.data(), cut.size(), "/x.VBF").empty());
    EXPECT_TRUE(ArcRecordWithName(old.data(), 10, "/x.VBF").empty());
}

// Outside a burn the callbacks add nothing to a disc and read no record
// past its end (events 1 and 2 carry the session's own records, not the
// general callback's).
TEST(ArcCdbCallbacks, OutsideABurn) {
    int other = 0;
    // A partition archive's disc is not formed without its burn.
    EXPECT_EQ(PartArchiveCdbCB(3, &other, nullptr, nullptr), int32_t(0x10060));
    EXPECT_EQ(DiskArchiveCdbCB(3, &other, nullptr, nullptr), 0);
    const CdbBurnerEvent burner{"Product", "Vendor", 0x3};
    CdbDiscEvent disc{4, 349607, "CD-R"};
    for (auto callback : {&PartArchiveCdbCB, &DiskArchiveCdbCB}) {
        EXPECT_EQ(callback(1, &other, const_cast<CdbBurnerEvent*>(&burner), nullptr), 0);
        EXPECT_EQ(callback(2, &other, &disc, nullptr), 0);
        EXPECT_EQ(callback(4, &other, nullptr, nullptr), 0);
        uint8_t labels[kArcDiscLabelsSize] = {};
        EXPECT_EQ(callback(5, &other, labels, nullptr), 0);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(labels), 3), "CD1");
        EXPECT_STREQ(reinterpret_cast<const char*>(labels) + 288, "INFO.TXT");
    }
}

}  // namespace
