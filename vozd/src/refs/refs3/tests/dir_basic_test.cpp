// Directories and files of a started volume through the framework's
// objects: create, write, read back, list, and the same after a new start.
#include <gtest/gtest.h>

#include "vozd/src/refs/refs3/refs3_bptree.h"
#include "vozd/src/refs/refs3/tests/dir_kit.h"

namespace {

using refs3_test::DirVolume;
using refs3_test::Name;

// Writes files through the root directory and reads them back, with DirVolume starting the volume
// and closing its tree. The content is compared once on the running volume and again after
// Remount, when the file has to be found and read through newly opened objects.
TEST(DirBasic, FileRoundTripAcrossStart) {
    DirVolume d;
    ASSERT_EQ(d.Create(), api::kOk) << d.v.services.Lines();
    const auto data = refs3_test::Pattern(10000, 1);
    ASSERT_EQ(refs3_test::PutFile(d.root(), u"a.bin", data), api::kOk);
    std::vector<uint8_t> back;
    ASSERT_EQ(refs3_test::GetFile(d.root(), u"a.bin", &back), api::kOk);
    EXPECT_EQ(back, data);
    ASSERT_EQ(d.Remount(), api::kOk) << d.v.services.Lines();
    // Looked up in another letter case than it was created with; the listing below must still give
    // the spelling stored at creation.
    ASSERT_EQ(refs3_test::GetFile(d.root(), u"A.BIN", &back), api::kOk) << d.v.services.Lines();
    EXPECT_EQ(back, data);
    std::vector<refs3_test::Listed> listed;
    ASSERT_EQ(refs3_test::List(d.root(), &listed), api::kOk);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].name, Name(u"a.bin"));
    EXPECT_EQ(listed[0].size, data.size());
}

}  // namespace

namespace {
TEST(DirBasic, EmptyFileReopens) {
    refs3_test::DirVolume d;
    ASSERT_EQ(d.Create(), api::kOk) << d.v.services.Lines();
    // With no data PutFile skips Write and GetFile skips Read, so this covers creation, close and
    // a size of zero.
    ASSERT_EQ(refs3_test::PutFile(d.root(), u"e", {}), api::kOk) << d.v.services.Lines();
    std::vector<uint8_t> back;
    ASSERT_EQ(refs3_test::GetFile(d.root(), u"e", &back), api::kOk) << d.v.services.Lines();
    EXPECT_TRUE(back.empty());
}
}  // namespace
