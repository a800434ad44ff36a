// The rows of files and directories on a volume of our formatter, read back
// through the record layouts after a remount: the fixed directories'
// standard information and index-root rows, and a file's name row, file-id
// row and data-stream row.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "enginetest/file_device.h"
#include "enginetest/mounted_volume.h"
#include "platform/testing/tools.h"
#include "vozd/src/refs/refs1_dir.h"
#include "vozd/src/refs/refs1_file.h"
#include "vozd/src/refs/refs1_fs.h"
#include "vozd/src/refs/refs1_record.h"
#include "vozd/src/refs/refs1_trctx.h"
#include "vozd/src/refs/tests/record_kit.h"
#include "vozd/src/refs/tests/refs1_fs_kit.h"

namespace {

using namespace VOZD;
using plat::testing::TempDir;
using record_test::RowValue;
using record_test::StoredStdInfo;

constexpr uint64_t kImageBytes = uint64_t{1} << 30;

// A volume mounted from an image file, with the services it runs on. The member order matters:
// mount is built from svc and clock, so they come first, and it is destroyed before them.
struct Mounted {
    testing_services::EngineServices svc;
    testing_vol::FixedTime clock;
    testing_vol::DriverMount<CFileSystemRefs1, testing_dev::FileDevice> mount;

    explicit Mounted(const std::string& path)
        : mount(CFileSystemRefs1::Create(svc.mm, svc.strings, &clock, svc.log), path, Options()) {}
    static testing_dev::FileDevice::Options Options() {
        testing_dev::FileDevice::Options o;
        // FormatImage has already made the image. The device opens that file and must not start a
        // new one.
        o.create = false;
        return o;
    }
    CFileSystemRefs1* Volume() const { return mount.vol; }
    CmsTrCtx1* Ctx() const { return mount.vol->GetVolumeContext(); }
};

// The fixed rows every directory's standard-information table holds.
void ExpectDirectoryRows(CmsTrCtx1* ctx, CFileReFsRecord1* record, uint64_t objectId) {
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->Id(), (SmsBigIdentifier1{objectId, 0}));
    RefsStdInfo1 info{};
    ASSERT_TRUE(StoredStdInfo(ctx, record->FileTable(), &info)) << objectId;
    EXPECT_EQ(info.IdHigh, objectId);
    EXPECT_EQ(info.IdLow, 0u);
    EXPECT_EQ(info.LinkCount, 1) << objectId;
    // Either of the two directory bits is enough here.
    EXPECT_NE(info.Attributes & (kRefs1AttrDirectory | kRefs1AttrDirectoryIndex), 0u) << objectId;
    EXPECT_GE(info.NextFileNumber, 1u) << objectId;
    Result status = api::kOk;
    const std::vector<uint8_t> indexRoot =
        RowValue(ctx, record->FileTable(), CFileReFsRecord1::s_RootAttribute, &status);
    EXPECT_EQ(status, api::kOk) << objectId;
    // The row is compared whole, length included, with what the builder writes, so the formatter
    // and the record code cannot drift apart unnoticed.
    uint8_t expected[kRefs1IndexRootRowLength];
    Refs1BuildIndexRootRow(expected);
    EXPECT_EQ(indexRoot, std::vector<uint8_t>(expected, expected + sizeof(expected))) << objectId;
    ctx->Commit(false);
}

TEST(Refs1RecordFormat, RowsOfAFormattedVolumeReadBack) {
    TempDir dir;
    const std::string image = dir / "refs.img";
    ASSERT_EQ(refs1_fs_test::FormatImage(image, kImageBytes), api::kOk);
    // Ten UTF-16 units, two of them outside ASCII. In UTF-8 the name would take 12 bytes, so a
    // mix-up of units and bytes shows in the length checks.
    const std::u16string name = u"r\u00e9sum\u00e9.txt";
    const std::string data(100000, 'q');
    // Declared outside the block, as the packed id is the one thing carried over from the first
    // mount to the second.
    uint64_t packed = 0;
    {
        // The block ends the first mount before the second opens the same image, so all that is
        // checked later was really written to the file.
        Mounted m(image);
        ASSERT_EQ(m.mount.Mount(), api::kOk) << m.svc.Lines();
        CFileSystemRefs1* volume = m.Volume();
        ExpectDirectoryRows(m.Ctx(), volume->GetRootDirectory()->Record(), kRefs1RootDirectory);
        ExpectDirectoryRows(m.Ctx(), volume->GetMetadataDirectory()->Record(),
                            kRefs1MetadataDirectory);
        CFile* file = nullptr;
        ASSERT_EQ(
            volume->GetRoot()->CreateFile(kNameUtf16, name.data(), uint32_t(name.size()), &file),
            api::kOk)
            << m.svc.Lines();
        size_t done = 0;
        ASSERT_EQ(file->Write(0, &done, data.data(), data.size()), api::kOk);
        packed = file->GetObjectID();
        ASSERT_EQ(volume->GetRoot()->CloseFile(file), api::kOk);
    }
    Mounted m(image);
    ASSERT_EQ(m.mount.Mount(), api::kOk) << m.svc.Lines();
    CFileReFsRecord1* root = m.Volume()->GetRootDirectory()->Record();
    SmsBigIdentifier1 id{};
    // Splits the packed id again into the directory's id and the file's number. The file was made
    // in the root, so High must be the root's id.
    ASSERT_EQ(id.UnPack(packed), api::kOk);
    EXPECT_EQ(id.High, kRefs1RootDirectory);

    // The name row: the file's table root record, its standard information
    // at byte 40.
    RefsNameKey1* key =
        Refs1MakeNameKey(m.svc.mm, kRefs1NameFile, reinterpret_cast<const uint16_t*>(name.data()),
                         uint32_t(name.size()));
    ASSERT_NE(key, nullptr);
    Result status = api::kOk;
    const std::vector<uint8_t> row = RowValue(m.Ctx(), root->DirectoryTable(), key->Key(), &status);
    ASSERT_EQ(status, api::kOk);
    RefsStdInfo1 info{};
    ASSERT_TRUE(Refs1ParseFileRow(row.data(), uint32_t(row.size()), &info));
    EXPECT_EQ(info.IdHigh, id.High);
    EXPECT_EQ(info.IdLow, id.Low);
    EXPECT_EQ(info.FileSize, data.size());
    // 100000 bytes need two clusters of 65536, which is 131072.
    EXPECT_EQ(info.AllocatedSize, 2u * 65536);
    EXPECT_EQ(info.LinkCount, 1);
    EXPECT_NE(info.Attributes & kRefs1AttrArchive, 0u);
    EXPECT_EQ(info.Attributes & kRefs1AttrDirectory, 0u);
    // The row was copied out by RowValue, so neither it nor info depends on the key any longer.
    Refs1FreeNameKey(m.svc.mm, key);

    // The file-id row names the file here, by the same name.
    SmsLookupStack1* stack = nullptr;
    ASSERT_EQ(m.Ctx()->PopLookupStack(&stack), api::kOk);
    CmsRow found;
    // The stack keeps the lookup's pins, and found is only compared while they are held.
    ASSERT_EQ(root->RefsFindFileId(m.Ctx(), id, stack, &found), api::kOk);
    Refs1FileIdView view{};
    ASSERT_TRUE(Refs1ParseFileIdRow(found.Value, found.ValueLength, &view));
    EXPECT_EQ(view.Kind, kRefs1FileIdHere);
    // An ASSERT, since the memcmp below reads name.size() * 2 bytes from the row and needs the
    // lengths to agree.
    ASSERT_EQ(view.Units, name.size());
    EXPECT_EQ(std::memcmp(view.Name, name.data(), name.size() * 2), 0);
    // Done after the last use of found and view. The pins go first, then the stack returns to the
    // context, then the commit.
    root->DirectoryTable()->UnpinInIndex(m.Ctx(), stack, api::kOk);
    m.Ctx()->PushLookupStack(stack);
    m.Ctx()->Commit(false);

    // Open again through the directory: the record's view and its stream.
    CFile* file = nullptr;
    ASSERT_EQ(
        m.Volume()->GetRoot()->OpenFile(kNameUtf16, name.data(), uint32_t(name.size()), &file),
        api::kOk);
    // The framework hands out a CFile. On this volume it is a CFileRefs1, which gives access to
    // the record beneath.
    CFileReFsRecord1* record = static_cast<CFileRefs1*>(file)->Record();
    ASSERT_NE(record->FirstStream(), nullptr);
    EXPECT_EQ(record->FileSize, data.size());
    const std::vector<uint8_t> stream =
        RowValue(m.Ctx(), record->FileTable(), CFileReFsRecord1::s_DataStream, &status);
    EXPECT_EQ(status, api::kOk);
    // Guards the index below; the row must reach at least four bytes past offset 40.
    ASSERT_GE(stream.size(), 44u);
    EXPECT_EQ(stream[40], 1);
    m.Ctx()->Commit(false);
    // The file is closed while the volume is still mounted, before m goes out of scope.
    ASSERT_EQ(m.Volume()->GetRoot()->CloseFile(file), api::kOk);
}

}  // namespace
