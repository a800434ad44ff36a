// The directory's rows of archives as the archive object keeps them:
// recorded on validation, one row per archive, dropped on deletion.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arcdir/arcdir_table.h"
#include "stub1/arc/arc.h"
#include "stub1/arc/arc_validate.h"
#include "stub1/testing/arc_info_kit.h"
#include "testing/tools.h"

namespace {

using namespace ArchiveDirectory;
using plat::testing::TempDir;

// Splits the 64-bit identifier into low and high halves, runs one select on the shared table and
// counts by walking the selection. The selection stays on the table after the return, and RowOf
// and the first validation test read their row from it, so no other select may come in between.
int RowsOf(ARCHIV_GUID guid) {
    IsArcGUID byId(ARC_GUID{uint32_t(guid), uint32_t(guid >> 32)});
    PredicateList predicates;
    predicates.push_back(&byId);
    getArchiveTable()->select_(predicates);
    int n = 0;
    for (auto it = getArchiveTable()->selection().begin();
         it != getArchiveTable()->selection().end(); ++it) {
        ++n;
    }
    return n;
}

TEST(ArchiveRows, LentToTheArchiveObject) {
    EXPECT_NE(ArchiveRows(), nullptr);
}

TEST(ArchiveRows, ValidatedTwiceOneRowDeletedNone) {
    TempDir tmp;
    const std::string path = tmp / "a.vbf";
    const auto made = arcinfo::MakeArchive(path, arcinfo::Spec{});
    auto a = arcinfo::ArchiveOf(path);
    // Both calls must succeed, and the second one has to find the row the first one recorded. If
    // it added another, the count below would be 2.
    ASSERT_EQ(a->ValidateArchive(), 0u);
    ASSERT_EQ(a->ValidateArchive(), 0u);
    EXPECT_EQ(RowsOf(made.guid), 1);
    // This is the selection RowsOf has just left behind. The check that it is not empty comes
    // before the dereference.
    const auto& rows = getArchiveTable()->selection();
    ASSERT_NE(rows.begin(), rows.end());
    const CTableRow* row = *rows.begin();
    EXPECT_STREQ(row->fieldAsString(Location), path.c_str());

    EXPECT_EQ(a->DeleteArchive(0), 0u);
    EXPECT_EQ(RowsOf(made.guid), 0);
    doneArchiveTable();
}

// The row of an archive as the table holds it, or null.
const CTableRow* RowOf(ARCHIV_GUID guid) {
    // Two rows give null just as none does, so a duplicate also fails the null checks of the
    // callers.
    if (RowsOf(guid) != 1) {
        return nullptr;
    }
    // The pointer leads to a row of the table itself and not to a copy, so it is good for as long
    // as that row stays.
    return *getArchiveTable()->selection().begin();
}

TEST(ArchiveRows, ChildrenOfADiskArchiveNameTheirParent) {
    TempDir tmp;
    CArcList list(nullptr);
    arcinfo::Spec spec;
    spec.kind = 3;
    // The variable part starts with 21778 zero bytes and then takes one block of 23726 bytes per
    // child, 69230 bytes for the two. Blocks and references are added in the same loop pass, so
    // they stay in the same order.
    spec.var.assign(21778, 0);
    std::vector<ARCHIV_GUID> children;
    for (const char* name : {"p1.vbf", "p2.vbf"}) {
        std::vector<uint8_t> d(23726, 0);
        d[1088] = 1;  // primary
        spec.var.insert(spec.var.end(), d.begin(), d.end());
        children.push_back(arcinfo::MakeArchive(tmp / name, arcinfo::Spec{}).guid);
        spec.refs.push_back(arcinfo::RefTo(tmp / name, 6));
    }
    const auto disk = arcinfo::MakeArchive(tmp / "disk.vbf", spec);
    auto a = arcinfo::ArchiveOf(tmp / "disk.vbf");
    // Validation runs for the disk archive alone. The children's rows checked below therefore come
    // from this one call.
    ASSERT_EQ(a->ValidateArchive(), 0u);
    ASSERT_NE(RowOf(disk.guid), nullptr);
    for (ARCHIV_GUID child : children) {
        const CTableRow* row = RowOf(child);
        ASSERT_NE(row, nullptr);
        ARC_GUID parent;
        ASSERT_TRUE(row->fieldAsGUID(ParentID, parent));
        EXPECT_EQ(parent.low, uint32_t(disk.guid));
        EXPECT_EQ(parent.high, uint32_t(disk.guid >> 32));
        EXPECT_EQ(row->fieldAsInt(ParentType), 1);
    }
    EXPECT_FALSE(getArchiveTable()->isTransaction_());
    doneArchiveTable();
}

}  // namespace
