// The reference text "fbarch{…}" of a file-level backup: its exact form,
// reading it back from the forms the archive directory keeps, the buffer
// bound, and the directory row saved to the directory file and read back
// by python3's csv module.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "arcdir/arcdir_table.h"
#include "fb/fb_arch_info.h"
#include "testing/tools.h"

namespace {

using namespace ArchiveDirectory;
using FB::CFileLevelBackupInfoHelper;
using FB::FB_ARCH_INFO;
using plat::testing::Quote;
using plat::testing::RunShellStdout;
using plat::testing::TempDir;

const char kExample[] = "fbarch{00010002,ffffffff,10000000,0000000000012345,/b/x.vfi}";

void FillExample(FB_ARCH_INFO& info) {
    info.parentArchiveType = 2;
    info.passwordType = 1;
    info.compressionLevel = -1;
    info.splitSize = 0x10000000;
    info.totalSize = 0x12345;
    info.parentArchivePath = "/b/x.vfi";
}

// The six values the text carries, for comparing records.
std::string Values(const FB_ARCH_INFO& i) {
    return std::to_string(i.parentArchiveType) + "," + std::to_string(i.passwordType) + "," +
           std::to_string(i.compressionLevel) + "," + std::to_string(i.splitSize) + "," +
           std::to_string(i.totalSize) + "," + i.parentArchivePath;
}

TEST(ArcinfoText, DescribesTheExampleAndReadsItBack) {
    FB_ARCH_INFO info;
    FillExample(info);
    char buffer[CFileLevelBackupInfoHelper::kDirectoryBuffer] = {};
    const size_t n = CFileLevelBackupInfoHelper(&info).Describe(buffer, sizeof buffer);
    EXPECT_STREQ(buffer, kExample);
    EXPECT_EQ(n, 60u);
    EXPECT_EQ(CFileLevelBackupInfoHelper::LengthOfFixedPartDescr(), 51u);

    FB_ARCH_INFO back;
    EXPECT_EQ(CFileLevelBackupInfoHelper(&back).Read(buffer), 4);
    EXPECT_EQ(Values(back), Values(info));
}

TEST(ArcinfoText, ReadsTheFormsTheDirectoryKeeps) {
    const std::string example = kExample;
    const std::string fixed = example.substr(0, 51);
    struct Case {
        const char* what;
        std::string text;
        int count;
        std::string values;  // after reading into a record whose path is "/old"
    } cases[] = {
        {"plain", example, 4, "2,1,-1,268435456,74565,/b/x.vfi"},
        {"prefix", "arc{0001,06,00000000}" + example, 4, "2,1,-1,268435456,74565,/b/x.vfi"},
        {"directory's '!'", example + "!", 4, "2,1,-1,268435456,74565,/b/x.vfi"},
        {"path with a brace", fixed + "/b/{x}.vfi}!", 4, "2,1,-1,268435456,74565,/b/{x}.vfi"},
        {"ends after the first number", "fbarch{00000001,", 1, "1,0,-1,0,0,/old"},
        {"one-character path", fixed + "a}", 4, "2,1,-1,268435456,74565,/old"},
        {"no closing brace", fixed + "/b/x.vfi", 4, "2,1,-1,268435456,74565,/old"},
        {"no marker", "arc{0001,06,00000000}", 0, "7,7,7,7,7,/old"},
        {"no number", "fbarch{zz", 0, "7,7,7,7,7,/old"},
    };
    for (const Case& c : cases) {
        FB_ARCH_INFO info;
        info.parentArchiveType = info.passwordType = 7;
        info.compressionLevel = 7;
        info.splitSize = 7;
        info.totalSize = 7;
        info.parentArchivePath = "/old";
        EXPECT_EQ(CFileLevelBackupInfoHelper(&info).Read(c.text.c_str()), c.count) << c.what;
        EXPECT_EQ(Values(info), c.values) << c.what;
    }
    EXPECT_EQ(CFileLevelBackupInfoHelper(nullptr).Read(kExample), 0);
    FB_ARCH_INFO info;
    EXPECT_EQ(CFileLevelBackupInfoHelper(&info).Read(nullptr), 0);
}

TEST(ArcinfoText, StaysInsideItsBuffer) {
    // 500 bytes hold the 51 fixed characters, 447 path bytes, "}" and the
    // terminator; one more path byte and nothing is written.
    for (size_t pathLength : {447u, 448u, 1023u}) {
        FB_ARCH_INFO info;
        FillExample(info);
        info.parentArchivePath = "/" + std::string(pathLength - 1, 'p');
        char buffer[CFileLevelBackupInfoHelper::kDirectoryBuffer + 16];
        std::memset(buffer, 'Z', sizeof buffer);
        const size_t n = CFileLevelBackupInfoHelper(&info).Describe(
            buffer, CFileLevelBackupInfoHelper::kDirectoryBuffer);
        if (pathLength <= 447) {
            EXPECT_EQ(n, 51 + pathLength + 1);
            EXPECT_EQ(std::strlen(buffer), n);
            FB_ARCH_INFO back;
            CFileLevelBackupInfoHelper(&back).Read(buffer);
            EXPECT_EQ(back.parentArchivePath, info.parentArchivePath);
        } else {
            EXPECT_EQ(n, 0u) << pathLength;
            EXPECT_EQ(buffer[0], '\0') << pathLength;
        }
        for (size_t i = CFileLevelBackupInfoHelper::kDirectoryBuffer; i < sizeof buffer; ++i) {
            ASSERT_EQ(buffer[i], 'Z') << "written past the buffer at " << i;
        }
    }
    FB_ARCH_INFO info;
    FillExample(info);
    char small[8];
    EXPECT_EQ(CFileLevelBackupInfoHelper(&info).Describe(small, sizeof small), 0u);
    EXPECT_EQ(CFileLevelBackupInfoHelper(&info).Describe(nullptr, 500), 0u);
    EXPECT_EQ(CFileLevelBackupInfoHelper(nullptr).Describe(small, sizeof small), 0u);

    // A hand-made text with a path longer than any directory field is not
    // cut into another path.
    const std::string longText =
        std::string(kExample).substr(0, 51) + "/" + std::string(600, 'q') + "}";
    FB_ARCH_INFO back;
    back.parentArchivePath = "/old";
    EXPECT_EQ(CFileLevelBackupInfoHelper(&back).Read(longText.c_str()), 4);
    EXPECT_EQ(back.parentArchivePath, "/old");
}

TEST(ArcinfoText, IdentifiersSplitLowWordFirst) {
    FB_ARCH_INFO info;
    info.archiveId = 0x1122334455667788ull;
    info.parentArchiveId = 0;
    info.baseArchiveId = 0xA0000000Bull;
    const CFileLevelBackupInfoHelper helper(&info);
    ARC_GUID g;
    g.low = g.high = 9;
    EXPECT_TRUE(helper.Guid(g));
    EXPECT_EQ(g.low, 0x55667788u);
    EXPECT_EQ(g.high, 0x11223344u);
    EXPECT_FALSE(helper.ParentGuid(g));
    EXPECT_TRUE(g.isZero());
    EXPECT_TRUE(helper.BaseGuid(g));
    EXPECT_EQ(g.low, 0xBu);
    EXPECT_EQ(g.high, 0xAu);
    ARC_GUID copy;
    EXPECT_TRUE(CFileLevelBackupInfoHelper::getGuid(g, copy));
    EXPECT_EQ(copy, g);
    EXPECT_FALSE(CFileLevelBackupInfoHelper::getGuid(ARC_GUID{}, copy));
    char text[32];
    EXPECT_EQ(helper.UniqueIDString(text, sizeof text), 19u);
    EXPECT_STREQ(text, "{55667788-11223344}");
    EXPECT_EQ(helper.UniqueIDString(text, 10), 0u);
}

TEST(ArcinfoText, ArraysAreOwnedCopies) {
    FB_ARCH_INFO* info = FB::NewFBArchInfo();
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->compressionLevel, -1);
    EXPECT_EQ(info->volumeCount + info->workingSetCount, 0u);
    FB::StringList items = {"/a/", "/b/c"};
    ASSERT_TRUE(info->SetWorkingSet(items));
    ASSERT_TRUE(info->SetVolumes({"/"}));
    items[0] = "changed";
    ASSERT_EQ(info->workingSetCount, 2u);
    EXPECT_STREQ(info->workingSet[0], "/a/");
    EXPECT_STREQ(info->workingSet[1], "/b/c");
    ASSERT_TRUE(info->SetWorkingSet({}));
    EXPECT_EQ(info->workingSet, nullptr);
    EXPECT_EQ(info->volumeCount, 1u);
    FB::FreeFBArchInfo(info);  // the sanitizer checks that the copies go too
    FB::FreeFBArchInfo(nullptr);
}

// The row of a backup: its columns, the directory file a save writes, read
// by python3's csv module, and the reference text read back from the row.
TEST(ArcinfoText, DirectoryRowReadsBack) {
    ORV_REQUIRE_TOOL("/usr/bin/python3");
    FB_ARCH_INFO info;
    FillExample(info);
    info.archiveId = 0x0000000100000002ull;
    info.parentArchiveId = 0x0000000300000004ull;
    info.hostPart = "";
    info.location = "/backups/FL000000000000000000/archive.vfi";
    info.comment = "nightly, \"home\"";
    info.dataSize = 123456789;
    info.creationTime = FB::DateFromUnixTime(1700000000);
    info.parentArchivePath = "ftp://user:secret@host/b/x.vfi";

    FieldList fields;
    fields << info;
    CArchiveTable table;
    TempDir tmp;
    table.setLocation(("file://" + tmp.path() + "/").c_str());
    table.setName("arcdir");
    ASSERT_EQ(table.insert_(fields), 0);
    ASSERT_EQ(table.save(), 0);

    std::string out;
    ASSERT_EQ(RunShellStdout("/usr/bin/python3 -c " +
                                 Quote("import csv,sys\n"
                                       "rows=list(csv.DictReader(open(sys.argv[1],newline='')))\n"
                                       "r=rows[0]\n"
                                       "for k in ('ArchiveID','Location','ArchiveType',"
                                       "'BaseArchiveID','Created','LongComment','Size',"
                                       "'ArchiveFlags'):\n"
                                       "  print(k+'='+r[k])\n"
                                       "print(len(rows))\n") +
                                 " " + Quote(tmp / "arcdir"),
                             &out),
              0);
    EXPECT_EQ(out,
              "ArchiveID=0000000100000002\n"
              "Location=/backups/FL000000000000000000/archive.vfi\n"
              "ArchiveType=7\n"
              "BaseArchiveID=0000000300000004\n"
              "Created=1700000000\n"
              "LongComment=nightly, \"home\"\n"
              "Size=123456789\n"
              "ArchiveFlags=fbarch{00010002,ffffffff,10000000,0000000000012345,"
              "ftp://host/b/x.vfi}!\n"
              "1\n");
    EXPECT_EQ(out.find("secret"), std::string::npos);

    // Read back through the directory, as a later listing does.
    CArchiveTable again;
    again.setLocation(table.location());
    again.setName("arcdir");
    ASSERT_EQ(again.load(), 0);
    ASSERT_EQ(again.rows().size(), 1u);
    const CTableRow& row = *again.rows().begin();
    EXPECT_TRUE(row.IsFBImage());
    FB_ARCH_INFO back;
    EXPECT_EQ(row.GetFileLevelBackupInfo(&back), 4);
    EXPECT_EQ(back.parentArchivePath, "ftp://host/b/x.vfi");
    EXPECT_EQ(back.totalSize, 0x12345u);
    EXPECT_EQ(back.compressionLevel, -1);

    // No parent type: no parent identifier in the row.
    FB_ARCH_INFO base;
    base.archiveId = 5;
    base.parentArchiveId = 6;
    FieldList baseFields;
    baseFields << base;
    for (const CTableField& f : baseFields) {
        EXPECT_NE(f.idx(), BaseArchiveID);
    }
}

}  // namespace
