// The archive directory's rows kept with the backup index files: the flags
// text read by every row version, and a backup index update that rewrites
// the row's flag 6.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "arcdir/arcdir_backup_index.h"
#include "arcdir/arcdir_table.h"
#include "core/api/rwblock.h"
#include "ite/index_file.h"
#include "platform/testing/sha256.h"
#include "platform/testing/tools.h"
#include "stub1/arc/backup_index_block.h"
#include "stub1/copy/copy_index_files.h"

namespace {

using namespace ArchiveDirectory;
namespace bi = StubBackupInfoIndex;

// Each case puts a version and a flags text into an otherwise empty row. GetArchiveInfo returns
// how many values it read, and the nine flags are compared as a string of digits with flag 0
// first.
TEST(ArchiveFlagsText, EveryRowVersionReads) {
    struct Case {
        const char* version;
        const char* text;
        int count;
        const char* flags;  // flags 0 to 8
        unsigned files, level;
    };
    // In the first case 0x14f has bits 0 to 3, 6 and 8 set, which gives 111100101. The brace form
    // reads the file count as decimal, 0012 being 12, while the comma list reads hex, "a" being
    // 10. Flag 6 is 1 unless the text says otherwise: the lists of 6 and 7 values end before it
    // and still show it set, the list of 9 values clears it, and unreadable text or version 9
    // gives 0 values with flag 6 alone.
    const Case cases[] = {
        {"8", "arc{0003,05,0000014f}!", 3, "111100101", 3, 5},
        {"", "arc{0012,00,00000040}", 3, "000000100", 12, 0},
        {"1", "arc{       a,       2, 1, 0, 1, 1}", 6, "101100100", 10, 2},
        {"4", "arc{       1,       0, 0, 0, 0, 0, 1}", 7, "000010100", 1, 0},
        {"6", "arc{       1,       0, 0, 0, 0, 0, 0, 1, 0}", 9, "000001000", 1, 0},
        {"8", "none here", 0, "000000100", 0, 0},
        {"9", "arc{0003,05,0000014f}", 0, "000000100", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.version) + " " + c.text);
        CTableRow row;
        row.field(DBVersion) = c.version;
        row.field(ArchiveFlags) = c.text;
        ARC_INFO info;
        EXPECT_EQ(row.GetArchiveInfo(&info), c.count);
        std::string flags;
        for (uint8_t f : info.flags) {
            // A flag other than 0 or 1 would come out as another character and fail the
            // comparison.
            flags += char('0' + f);
        }
        EXPECT_EQ(flags, c.flags);
        EXPECT_EQ(info.files, c.files);
        EXPECT_EQ(info.level, c.level);
    }
    char out[32];
    // The file count 0x10003 is written as 0003 and the level 0x105 as 05, so higher bits are cut
    // off and the columns keep their width. The result 21 is the text length without the
    // terminator.
    EXPECT_EQ(DescribeFlags(out, sizeof out, 0x10003, 0x105, 0x4f), 21);
    EXPECT_STREQ(out, "arc{0003,05,0000004f}");
    char small[8];
    // Eight bytes take seven characters and the terminator, so the text is cut and still ends
    // properly.
    DescribeFlags(small, sizeof small, 3, 5, 0x4f);
    EXPECT_STREQ(small, "arc{000");
}

// The drop hook is a plain function without a context argument, so what it saw is kept in a static
// list. A test has to clear that list before it counts.
struct Dropped {
    static inline std::vector<std::string> seen;
    static void Note(const ARC_GUID& g, const char* location) {
        // Sixteen hex digits and the terminator.
        char text[17];
        formatGUID(g, text);
        seen.push_back(std::string(text) + " " + location);
    }
};

// An index file of one archive, its block can be incremented.
bool WriteIndex(const std::string& path, uint64_t guid) {
    _STUB_FILE_INFO l;
    // The copy below brings no terminator, so the zeroed structure supplies it. The path has to be
    // shorter than the field.
    std::memset(&l, 0, sizeof l);
    std::memcpy(l.path, path.data(), path.size());
    api::IDeviceRWBlock* device = nullptr;
    api::IIndexFile* index = nullptr;
    if (CopyIndexFiles() == nullptr ||
        CopyIndexFiles()->GetFile(nullptr, nullptr, &l, ICopyIndexFiles::kWrite, &device, &index) !=
            0) {
        return false;
    }
    bool ok;
    {
        // The inner scope ends the block's life before the index it works on is destroyed.
        bi::CBackupIndexBlock b(index);
        // The chain runs in this order and stops at the first step that fails. The merge block is
        // written before Init, and the identifier is set after Init and before Save.
        ok = b.WriteBackupUUID() == 0 && b.CreateMergeBlock(1) == 0 &&
             b.AddMergedArchiveEx("a.vbf", guid, 0, 0) == 0 && b.WriteMergeBlock() == 0 &&
             b.Init() == 0 && b.SetArchiveGuid(uint32_t(guid), uint32_t(guid >> 32)) == 0 &&
             b.Save() == 0;
    }
    index->Destroy();
    device->Destroy();
    return ok;
}

// Loads the block by path alone, without an open index, and goes through Update, where WriteIndex
// uses Save. The first error is returned and nothing is updated after a failed load.
uint32_t ClearCanIncrement(const std::string& path) {
    _STUB_FILE_INFO l;
    std::memset(&l, 0, sizeof l);
    std::memcpy(l.path, path.data(), path.size());
    bi::CBackupIndexBlock b(nullptr, &l);
    if (uint32_t r = b.Load(nullptr, false); r != 0) {
        return r;
    }
    b.SetCanIncremented(false);
    return b.Update();
}

TEST(BackupIndexRows, UpdateRewritesTheRowFlags) {
    plat::testing::TempDir dir;
    IArchiveTable* table = getArchiveTable();
    ASSERT_NE(table, nullptr);
    SetArchiveListDrop(&Dropped::Note);
    Dropped::seen.clear();
    const uint64_t guid = 0x0000000A0000000Bull;
    // ARC_GUID takes the low half first, so {0xB, 0xA} is the same identifier as the number above
    // and prints as 0000000a0000000b.
    const ARC_GUID id{0xB, 0xA};
    FieldList row;
    row.push_back(CTableField(ArchiveID, id));
    row.push_back(CTableField(Location, "/arc/a.vbf"));
    // The index file of this test lies in the temporary folder and not at this path, so the update
    // has to find the row by its identifier.
    row.push_back(CTableField(IndexLocation, "/arc/a.vfi"));
    row.push_back(CTableField(ArchiveFlags, "arc{0003,05,0000014f}!"));
    ASSERT_EQ(table->insert_(row), 0);
    const std::string path = dir / "a.vfi";
    ASSERT_TRUE(WriteIndex(path, guid));
    // The row starts with 0x14f. Keeping bits 0 to 5 leaves 0x0f, which is the 0000000f expected
    // below.
    ASSERT_EQ(ClearCanIncrement(path), 0u);
    // Walks the rows directly, without a select. A row whose identifier cannot be read is passed
    // over.
    auto flagsOf = [&](const ARC_GUID& g) {
        for (const CTableRow& r : static_cast<CArchiveTable*>(table)->rows()) {
            ARC_GUID have;
            if (r.fieldAsGUID(ArchiveID, have) && have == g) {
                return std::string(r.fieldAsString(ArchiveFlags));
            }
        }
        return std::string("<no row>");
    };
    // Flag 6 cleared, flags 0 to 5, files and level kept, 7 and 8 gone.
    EXPECT_EQ(flagsOf(id), "arc{0003,05,0000000f}");
    // The hook gets the IndexLocation stored in the row, not the path of the file that was
    // updated.
    EXPECT_EQ(Dropped::seen, (std::vector<std::string>{"0000000a0000000b /arc/a.vfi"}));
    EXPECT_FALSE(table->isTransaction_());

    // Already in line: the row stays and nothing leaves the list.
    ASSERT_EQ(ClearCanIncrement(path), 0u);
    EXPECT_EQ(Dropped::seen.size(), 1u);
    EXPECT_FALSE(table->isTransaction_());

    // No row: only the index file changes.
    const std::string other = dir / "b.vfi";
    ASSERT_TRUE(WriteIndex(other, 0x77));
    const size_t rows = static_cast<CArchiveTable*>(table)->rows().size();
    // The two hashes show that the index file did change although no row has the identifier 0x77.
    const std::string sha = plat::testing::Sha256Of(other);
    ASSERT_EQ(ClearCanIncrement(other), 0u);
    EXPECT_NE(plat::testing::Sha256Of(other), sha);
    EXPECT_EQ(static_cast<CArchiveTable*>(table)->rows().size(), rows);
    EXPECT_EQ(flagsOf(ARC_GUID{0x77, 0}), "<no row>");
    EXPECT_EQ(Dropped::seen.size(), 1u);
    // The hook is taken back so that work done after this test does not add to the list.
    SetArchiveListDrop(nullptr);
    doneArchiveTable();
}

}  // namespace
