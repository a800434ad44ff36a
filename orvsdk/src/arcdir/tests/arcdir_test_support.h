// What the archive directory's tests share: no list of the directory may
// outlive a test.
#pragma once

#include <gtest/gtest.h>

#include "arcdir/arcdir_table.h"

namespace arcdir_test {

using namespace ArchiveDirectory;

inline void ExpectNoListsAlive() {
    EXPECT_EQ(list<CTableField>::lists_alive(), 0u);
    EXPECT_EQ(list<CTableField>::pools_allocated(), 0u);
    EXPECT_EQ(list<CTableRow>::lists_alive(), 0u);
    EXPECT_EQ(list<CTableRow>::pools_allocated(), 0u);
    EXPECT_EQ(list<CTableRow*>::lists_alive(), 0u);
    EXPECT_EQ(list<IPredicat*>::lists_alive(), 0u);
    EXPECT_EQ(list<ARC_GUID>::lists_alive(), 0u);
    EXPECT_EQ(list<ICallback*>::lists_alive(), 0u);
}

class ListsFixture : public ::testing::Test {
protected:
    void TearDown() override { ExpectNoListsAlive(); }
};

inline ARC_GUID Guid(uint32_t high, uint32_t low) {
    ARC_GUID g;
    g.high = high;
    g.low = low;
    return g;
}

// The fields of a valid row.
inline FieldList Row(const ARC_GUID& id, const char* location, int type = 2) {
    FieldList f;
    f << CTableField(ArchiveID, id) << CTableField(Location, location)
      << CTableField(ArchiveType, type);
    return f;
}

}  // namespace arcdir_test
