// Directories and files of a started volume through the framework's
// objects: create, write, read back, list, and the same after a new start.
#include <gtest/gtest.h>

#include "vozd/src/refs/refs3/refs3_bptree.h"
#include "vozd/src/refs/refs3/tests/dir_kit.h"

namespace {

using refs3_test::DirVolume;
using refs3_test::Name;

TEST(DirBasic, FileRoundTripAcrossStart) {
    DirVolume d;
    ASSERT_EQ(d.Create(), api::kOk) << d.v.services.Lines();
    const auto data = refs3_test::Pattern(10000, 1);
    ASSERT_EQ(refs3_test::PutFile(d.root(), u"a.bin", data), api::kOk);
    std::vector<uint8_t> back;
    ASSERT_EQ(refs3_test::GetFile(d.root(), u"a.bin", &back), api::kOk);
    EXPECT_EQ(back, data);
    ASSERT_EQ(d.Remount(), api::kOk) << d.v.services.Lines();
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
    ASSERT_EQ(refs3_test::PutFile(d.root(), u"e", {}), api::kOk) << d.v.services.Lines();
    std::vector<uint8_t> back;
    ASSERT_EQ(refs3_test::GetFile(d.root(), u"e", &back), api::kOk) << d.v.services.Lines();
    EXPECT_TRUE(back.empty());
}
}  // namespace

namespace {

// Volume flushes between the changes and the closes lose nothing: each
// change is written with its tables before a checkpoint can pass it over.
TEST(DirBasic, VolumeFlushesBetweenChangesLoseNothing) {
    DirVolume d;
    ASSERT_EQ(d.Create(), api::kOk) << d.v.services.Lines();
    ASSERT_EQ(d.fs()->Flush(false), api::kOk);
    VOZD::CDir* dir = nullptr;
    ASSERT_EQ(d.root()->CreateDir(VOZD::kNameUtf16, u"d", 1, &dir), api::kOk);
    const auto data = refs3_test::Pattern(30000, 5);
    ASSERT_EQ(refs3_test::PutFile(dir, u"f", data), api::kOk);
    ASSERT_EQ(d.fs()->Flush(false), api::kOk);
    VOZD::CFSObject* object = nullptr;
    ASSERT_EQ(dir->Open(VOZD::kNameUtf16, u"f", 1, &object, nullptr), api::kOk);
    ASSERT_EQ(dir->Rename(VOZD::kNameUtf16, u"f", 1, object, d.root(), u"g", 1), api::kOk);
    ASSERT_EQ(d.fs()->Flush(false), api::kOk);
    object->Flush(true);
    ASSERT_EQ(d.Remount(), api::kOk) << d.v.services.Lines();
    std::vector<refs3_test::Listed> listed;
    ASSERT_EQ(refs3_test::List(d.root(), &listed), api::kOk);
    ASSERT_EQ(listed.size(), 2u);
    std::vector<uint8_t> back;
    ASSERT_EQ(refs3_test::GetFile(d.root(), u"g", &back), api::kOk);
    EXPECT_EQ(back, data);
}

}  // namespace
