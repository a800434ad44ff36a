// Files and descriptors on volumes of our formatter: the first mount gives
// the root and metadata directories the default descriptor and makes the
// descriptor stream file, a later mount reads the descriptors back by
// their pairs; files opened through the directories read and write through
// remounts, and a symbolic link's target comes back as the bytes given.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/api/result_codes.h"
#include "enginetest/file_device.h"
#include "enginetest/mounted_volume.h"
#include "platform/testing/tools.h"
#include "vozd/src/refs/refs1_dir.h"
#include "vozd/src/refs/refs1_file.h"
#include "vozd/src/refs/refs1_fs.h"
#include "vozd/src/refs/refs1_record.h"
#include "vozd/src/refs/refs1_security.h"
#include "vozd/src/refs/refs1_trctx.h"
#include "vozd/src/refs/tests/refs1_fs_kit.h"

namespace {

using namespace VOZD;
using plat::testing::TempDir;

constexpr uint64_t kImageBytes = uint64_t{1} << 30;

// The volume object mounted straight over the image.
struct Mounted {
    // The services and the clock stand before mount because its initialiser uses them. Members are
    // built in declaration order and destroyed in reverse, so the volume goes first and they are
    // still there while it does.
    testing_services::EngineServices svc;
    testing_vol::FixedTime clock;
    testing_vol::DriverMount<CFileSystemRefs1, testing_dev::FileDevice> mount;

    explicit Mounted(const std::string& path, bool readOnly = false)
        : mount(CFileSystemRefs1::Create(svc.mm, svc.strings, &clock, svc.log), path,
                Options(readOnly)) {}
    // Static, so the constructor can call it while the members are still being built. create is
    // off because FormatImage has already made the image; the size is left as the options have it.
    static testing_dev::FileDevice::Options Options(bool readOnly) {
        testing_dev::FileDevice::Options o;
        o.readOnly = readOnly;
        o.create = false;
        return o;
    }
    CFileSystemRefs1* Volume() const { return mount.vol; }
    CmsTrCtx1* Ctx() const { return mount.vol->GetVolumeContext(); }
};

// Widens one byte to one UTF-16 unit and decodes nothing, so it suits ASCII names. The step
// through uint8_t keeps a byte such as 0xC3 at 0x00C3, where a signed char would give 0xFFC3.
std::u16string U16(const char* text) {
    std::u16string out;
    for (const char* p = text; *p != 0; ++p) {
        out.push_back(char16_t(uint8_t(*p)));
    }
    return out;
}

std::vector<uint8_t> Bytes(const RefsSecurityShared* entry) {
    return std::vector<uint8_t>(entry->Descriptor(),
                                entry->Descriptor() + entry->DescriptorLength());
}

const std::vector<uint8_t> kDefault(s_LeSecurityDef, s_LeSecurityDef + kLeSecurityDefLength);

TEST(Refs1FileVolume, DirectoriesCarryTheDefaultDescriptor) {
    TempDir dir;
    const std::string image = dir / "refs.img";
    ASSERT_EQ(refs1_fs_test::FormatImage(image, kImageBytes), api::kOk);
    const uint32_t hash = RefsSecurityHash(s_LeSecurityDef, kLeSecurityDefLength);
    // The same checks run on both mounts with a new Mounted in between, so a descriptor that the
    // first mount had only in memory would fail on the second.
    for (int mount = 0; mount < 2; ++mount) {
        Mounted m(image);
        ASSERT_EQ(m.mount.Mount(), api::kOk) << mount << "\n" << m.svc.Lines();
        CFileSystemRefs1* volume = m.Volume();
        ASSERT_NE(volume->GetSecurityTable(), nullptr) << mount;
        for (CDirRefs1* d : {volume->GetRootDirectory(), volume->GetMetadataDirectory()}) {
            ASSERT_NE(d, nullptr) << mount;
            const CFileReFsRecord1* record = d->Record();
            EXPECT_EQ(record->SecurityHash, hash) << mount;
            EXPECT_EQ(record->SecurityIndex, 1u) << mount;
            CFileReFsRecord1* r = d->Record();
            ASSERT_NE(r->SharedSecurity(), nullptr) << mount;
            EXPECT_EQ(Bytes(r->SharedSecurity()), kDefault) << mount;
        }
        // The stored row is the default descriptor's.
        const uint8_t* value = nullptr;
        CmsRowWithBuffer* buffer = nullptr;
        ASSERT_EQ(volume->RefsSecurityGetDescriptorById(m.Ctx(), {hash, 1}, &value, &buffer),
                  api::kOk)
            << mount;
        // The descriptor starts 12 bytes into the row's value and runs to its end. The bytes are
        // copied here, before the buffer they were found through is given back.
        EXPECT_EQ(std::vector<uint8_t>(value + 12, value + buffer->Row.ValueLength), kDefault);
        volume->FreeSecurityRowBuffer(buffer);
        // The descriptor stream file is in the metadata directory.
        const std::u16string name = U16("Security Descriptor Stream");
        ASSERT_EQ(name.size(), kRefs1SecurityFileNameLength);
        Refs1DirEntry entry{};
        EXPECT_EQ(volume->GetMetadataDirectory()->ReadDirEntryW(
                      m.Ctx(), reinterpret_cast<const uint16_t*>(name.data()),
                      uint32_t(name.size()), nullptr, &entry),
                  api::kOk)
            << mount;
        EXPECT_EQ(entry.Id.High, kRefs1SecurityFileHigh);
        EXPECT_EQ(entry.Id.Low, kRefs1SecurityFileLow);
        m.Ctx()->Commit(false);
    }
}

// A directory naming a descriptor the table does not hold still mounts:
// the descriptor stays unknown and is counted as damage, and nothing
// stands in for it.
TEST(Refs1FileVolume, AnUnknownDescriptorIsDamageNotAnother) {
    TempDir dir;
    const std::string image = dir / "refs.img";
    ASSERT_EQ(refs1_fs_test::FormatImage(image, kImageBytes), api::kOk);
    {
        Mounted m(image);
        ASSERT_EQ(m.mount.Mount(), api::kOk) << m.svc.Lines();
        CFileReFsRecord1* root = m.Volume()->GetRootDirectory()->Record();
        // Only the index changes and the hash stays. The table holds the default descriptor under
        // this hash with index 1, so a lookup that went by the hash alone would find it; the pair
        // with index 9 has no row.
        root->SecurityIndex = 9;
        ASSERT_EQ(root->UpdateStandardInformation(m.Ctx()), api::kOk) << m.svc.Lines();
        // The commit comes before the block ends, so that the mount below reads the changed record
        // from the image.
        ASSERT_EQ(m.Ctx()->Commit(false), api::kOk);
    }
    Mounted m(image);
    ASSERT_EQ(m.mount.Mount(), api::kOk) << m.svc.Lines();
    CFileSystemRefs1* volume = m.Volume();
    CFileReFsRecord1* root = volume->GetRootDirectory()->Record();
    EXPECT_EQ(root->SecurityIndex, 9u);
    EXPECT_EQ(root->SharedSecurity(), nullptr);
    EXPECT_GE(volume->DamageCount(), 1u);
    // Asked again directly, the load gives the error itself, where the mount above still
    // succeeded.
    EXPECT_EQ(volume->RefsLoadSecurityDescriptor(m.Ctx(), root), api::kErrInconsistent);
    EXPECT_EQ(root->SharedSecurity(), nullptr);
    // The metadata directory's own descriptor is read as usual.
    CFileReFsRecord1* metadata = volume->GetMetadataDirectory()->Record();
    ASSERT_NE(metadata->SharedSecurity(), nullptr);
    EXPECT_EQ(Bytes(metadata->SharedSecurity()), kDefault);
    m.Ctx()->Commit(false);
}

TEST(Refs1FileVolume, FilesThroughDirectoriesAndRemounts) {
    TempDir dir;
    const std::string image = dir / "refs.img";
    ASSERT_EQ(refs1_fs_test::FormatImage(image, kImageBytes), api::kOk);
    // 5,000,017 bytes are 76 clusters of 64 KiB and 19,281 bytes more, so the file ends inside a
    // cluster and the exact size has to be kept.
    std::string data(5 * 1000 * 1000 + 17, '\0');
    for (size_t i = 0; i < data.size(); ++i) {
        // i * 31 alone repeats every 256 bytes. The shifted term adds one for each 2048 bytes, so
        // byte 0 is 0 and byte 2048 is 1, and the whole pattern repeats after 512 KiB; blocks put
        // in the wrong order within that distance show up.
        data[i] = char(i * 31 + (i >> 11));
    }
    const std::u16string fileName = U16("data.bin");
    const std::u16string linkName = U16("link");
    const std::string target = "../elsewhere/\xc3\xa9";
    {
        Mounted m(image);
        ASSERT_EQ(m.mount.Mount(), api::kOk) << m.svc.Lines();
        CDir* root = m.Volume()->GetRoot();
        CFile* file = nullptr;
        ASSERT_EQ(root->CreateFile(kNameUtf16, fileName.data(), uint32_t(fileName.size()), &file),
                  api::kOk)
            << m.svc.Lines();
        size_t done = 0;
        ASSERT_EQ(file->Write(0, &done, data.data(), data.size()), api::kOk) << m.svc.Lines();
        EXPECT_EQ(done, data.size());
        ASSERT_EQ(root->CloseFile(file), api::kOk);
        CFSObject* link = nullptr;
        // 0120777 is a symbolic link with mode 0777. The length passed counts the terminating
        // zero, 16 for the 15 bytes of target, yet ReadSymLink below must give 15.
        ASSERT_EQ(root->Create(kNameUtf16, linkName.data(), uint32_t(linkName.size()), 0120777, 0,
                               0, target.c_str(), uint32_t(target.size() + 1), &link),
                  api::kOk)
            << m.svc.Lines();
        if (link != nullptr) {
            link->Flush(true);
        }
    }
    // The second round mounts read-only what the first has mounted writable, so the contents must
    // survive an ordinary mount and also be readable where nothing can be written.
    for (const bool readOnly : {false, true}) {
        Mounted m(image, readOnly);
        ASSERT_EQ(m.mount.Mount(), api::kOk) << readOnly << "\n" << m.svc.Lines();
        CDir* root = m.Volume()->GetRoot();
        CFile* file = nullptr;
        ASSERT_EQ(root->OpenFile(kNameUtf16, fileName.data(), uint32_t(fileName.size()), &file),
                  api::kOk);
        uint64_t size = 0;
        ASSERT_EQ(file->GetSize(&size, nullptr, nullptr), api::kOk);
        EXPECT_EQ(size, data.size());
        std::string back(data.size(), '\0');
        size_t done = 0;
        ASSERT_EQ(file->Read(0, &done, back.data(), back.size()), api::kOk);
        EXPECT_EQ(done, data.size());
        // Compared as a bool because EXPECT_EQ would print both 5 MB strings on a mismatch.
        EXPECT_TRUE(back == data) << readOnly;
        ASSERT_EQ(root->CloseFile(file), api::kOk);
        CFile* linkFile = nullptr;
        ASSERT_EQ(root->OpenFile(kNameUtf16, linkName.data(), uint32_t(linkName.size()), &linkFile),
                  api::kOk);
        char out[64] = {};
        uint32_t length = 0;
        EXPECT_EQ(linkFile->ReadSymLink(out, sizeof(out), &length), api::kOk);
        EXPECT_EQ(std::string(out, length), target) << readOnly;
        ASSERT_EQ(root->CloseFile(linkFile), api::kOk);
        if (readOnly) {
            // A change that could never reach the device is refused, not
            // taken in memory and lost.
            ASSERT_EQ(root->OpenFile(kNameUtf16, fileName.data(), uint32_t(fileName.size()), &file),
                      api::kOk);
            // done still holds 5,000,017 from the read above. The refused write must set it to 0,
            // which is checked after the other two refusals.
            EXPECT_EQ(file->Write(0, &done, "x", 1), api::kErrReadOnly);
            EXPECT_EQ(file->SetSize(1, nullptr, nullptr), api::kErrReadOnly);
            FileInfo info{};
            EXPECT_EQ(file->SetObjectInfo(&info, 0x8), api::kErrReadOnly);
            EXPECT_EQ(done, 0u);
            ASSERT_EQ(root->CloseFile(file), api::kOk);
        }
    }
}

}  // namespace
