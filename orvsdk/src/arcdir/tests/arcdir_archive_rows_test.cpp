// The directory's rows of archives as the archive object keeps them:
// recorded on validation, one row per archive, dropped on deletion.
#include <gtest/gtest.h>

#include <string>

#include "arcdir/arcdir_table.h"
#include "stub1/arc/arc.h"
#include "stub1/arc/arc_validate.h"
#include "stub1/testing/arc_info_kit.h"
#include "testing/tools.h"

namespace {

using namespace ArchiveDirectory;
using plat::testing::TempDir;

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
    ASSERT_EQ(a->ValidateArchive(), 0u);
    ASSERT_EQ(a->ValidateArchive(), 0u);
    EXPECT_EQ(RowsOf(made.guid), 1);
    const auto& rows = getArchiveTable()->selection();
    ASSERT_NE(rows.begin(), rows.end());
    const CTableRow* row = *rows.begin();
    EXPECT_STREQ(row->fieldAsString(Location), path.c_str());

    EXPECT_EQ(a->DeleteArchive(0), 0u);
    EXPECT_EQ(RowsOf(made.guid), 0);
    doneArchiveTable();
}

}  // namespace
