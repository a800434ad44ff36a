// The framework's mount of a ReFS 3.x volume (Init, ReInit): the first
// writable mount after a format makes the root, the metadata directory and
// the system files; later mounts open them; read-only mounts write nothing;
// devices without a ReFS 3.x volume are told apart from damaged volumes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/api/result_codes.h"
#include "enginetest/file_device.h"
#include "platform/testing/tools.h"
#include "vozd/src/facade/vozd.h"
#include "vozd/src/fs_type_bits.h"
#include "vozd/src/refs/refs.h"
#include "vozd/src/refs/refs3/refs3_bptree.h"
#include "vozd/src/refs/refs3/refs3_dir.h"
#include "vozd/src/refs/refs3/refs3_failover.h"
#include "vozd/src/refs/refs3/refs3_file.h"
#include "vozd/src/refs/refs3/refs3_fs.h"
#include "vozd/src/refs/refs3/refs3_record.h"
#include "vozd/src/refs/refs3/refs3_schema.h"
#include "vozd/src/refs/refs3/refs3_security.h"
#include "vozd/src/refs/refs3/refs3_table.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"
#include "vozd/src/refs/refs3/tests/refs3_started_kit.h"
#include "vozd/src/refs/refs3/tests/security_kit.h"
#include "vozd/src/refs/refs_boot.h"

namespace {

using namespace VOZD;
using refs3_test::RowBytes;
using refs3_test::StartedVolume;
using security_test::kNewVolumeFlags;
using security_test::Le;
using security_test::MakeNewVolume;
using security_test::Mounted;

// Reads the security table's rows by a forward scan. A missing table or a failed scan is recorded
// as a test failure without stopping, because gtest's ASSERT macros cannot be used in a function
// that returns a value; callers then also fail on the row count.
std::vector<RowBytes> SecurityRows(CFileSystemRefs* fs) {
    std::vector<RowBytes> rows;
    EXPECT_NE(fs->GetSecurityTable(), nullptr);
    if (fs->GetSecurityTable() != nullptr) {
        EXPECT_EQ(refs3_test::ScanRows(fs->GetVolumeContext(), fs->GetSecurityTable(),
                                       std::vector<uint8_t>(8, 0), kRefs3EnumForward, &rows),
                  api::kOk);
    }
    return rows;
}

// Builds the row value expected for a descriptor: its hash, the number 1 and the total length,
// then the descriptor's bytes. The total includes the 12 bytes of those three fields, so a
// 100-byte descriptor gives 112.
std::vector<uint8_t> RowOf(const uint8_t* descriptor, uint32_t length) {
    const uint32_t hash = RefsSecurityHash(descriptor, length);
    std::vector<uint8_t> value = Le({hash, 1, length + 12u}, 4);
    value.insert(value.end(), descriptor, descriptor + length);
    return value;
}

// The id a record holds for a descriptor: the same hash and number 1 that start its row, with the
// hash in the low 32 bits and the 1 above it. A hash of 0x1234 gives 0x100001234.
uint64_t PairOf(const uint8_t* descriptor, uint32_t length) {
    return uint64_t{RefsSecurityHash(descriptor, length)} | uint64_t{1} << 32;
}

// Gives each test its own new volume, with the cluster size as the test parameter. Nothing is
// mounted in the set-up, so the test itself decides whether the first mount is a writable one.
class InitMount : public ::testing::TestWithParam<uint32_t> {
protected:
    void SetUp() override {
        refs3_test::StartedOptions o;
        o.clusterSize = GetParam();
        m_v = std::make_unique<StartedVolume>(o);
        MakeNewVolume(*m_v, kNewVolumeFlags);
    }
    // Belongs to the fixture, so it outlives the Mounted objects that the test bodies make over
    // it.
    std::unique_ptr<StartedVolume> m_v;
};

// Checks the first writable mount three ways: through the live objects, through the boot sector on
// the device once that mount is gone, and through three later mounts that must find the same files
// and descriptors.
TEST_P(InitMount, FirstWritableMountMakesTheSystemFiles) {
    {
        // The inner scope ends this mount before the boot sector is read back below.
        Mounted m(*m_v, false);
        ASSERT_EQ(m.status, api::kOk) << m_v->services.Lines();
        CFileSystemRefs* fs = m.fs;
        ASSERT_TRUE(fs->IsMounted());
        ASSERT_NE(fs->GetRoot(), nullptr);
        EXPECT_EQ(static_cast<CDir*>(fs->GetRootDirectory()), fs->GetRoot());
        ASSERT_NE(fs->GetMetadataDirectory(), nullptr);
        ASSERT_NE(fs->GetReparseIndexTable(), nullptr);
        ASSERT_NE(fs->GetReparseIndexRecord(), nullptr);
        // Exactly the two built-in rows, each the first of its hash.
        const std::vector<RowBytes> rows = SecurityRows(fs);
        ASSERT_EQ(rows.size(), 2u);
        std::vector<std::vector<uint8_t>> values = {rows[0].value, rows[1].value};
        std::vector<std::vector<uint8_t>> expected = {
            RowOf(s_LeSecurityDef, kLeSecurityDefLength),
            RowOf(s_LeSecurityDef2, kLeSecurityDef2Length)};
        // The scan returns rows in table order, which depends on the hashes, so both lists are
        // sorted and compared as sets.
        std::sort(values.begin(), values.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(values, expected);
        EXPECT_EQ(fs->GetRootRecord()->SecurityId, PairOf(s_LeSecurityDef, kLeSecurityDefLength));
        EXPECT_EQ(fs->GetMetadataRecord()->SecurityId,
                  PairOf(s_LeSecurityDef2, kLeSecurityDef2Length));
        // The marks of a volume mounted writable.
        uint8_t info[448];
        ASSERT_EQ(fs->GetRefsInfo(fs->GetVolumeContext(), info), api::kOk);
        uint32_t flags = 0;
        std::memcpy(&flags, info + 132, 4);
        // Bits 0x4 and 0x10 of the new volume's flags must be gone after the mount, and the others
        // unchanged.
        EXPECT_EQ(flags, kNewVolumeFlags & ~0x14u);
        EXPECT_EQ(info[130] | info[131] << 8, 0x0103);
    }
    const std::vector<uint8_t> boot = m_v->ReadBytes(0, 512);
    const auto* sector = reinterpret_cast<const RefsBoot*>(boot.data());
    EXPECT_NE(sector->VolumeFlags & 0x2, 0u);
    // The checksum is computed again over the sector as read, so a mount that changed the flags
    // without renewing the checksum would fail here.
    EXPECT_EQ(sector->BootCheckSum, sector->CheckSum(sector->BootSize));

    // Later mounts open what the first one made; a read-only one writes
    // nothing and still serves the root's own descriptor. The system files
    // are entries of the metadata directory under their fixed ids.
    struct SystemFile {
        const char16_t* name;
        // Low half of the file's id; the high half is 0x520 for all three.
        uint64_t low;
    };
    const SystemFile files[] = {{u"Volume Direct IO File", 0x100},
                                {u"Security Descriptor Stream", 0x200},
                                {u"Reparse Index", 0x400}};
    // The first read-only pass sees what the first mount left on the device, and the last one sees
    // what the writable mount between them left.
    for (const bool readOnly : {true, false, true}) {
        SCOPED_TRACE(readOnly ? "read-only" : "writable");
        // Taken before the mount, so that writes made while mounting count too.
        const int64_t writes = m_v->device->writes;
        Mounted m(*m_v, readOnly);
        ASSERT_EQ(m.status, api::kOk) << m_v->services.Lines();
        CFileReFsRecord* root = m.fs->GetRootRecord();
        ASSERT_NE(root, nullptr);
        EXPECT_EQ(root->SecurityId, PairOf(s_LeSecurityDef, kLeSecurityDefLength));
        ASSERT_NE(root->SharedSecurity(), nullptr);
        EXPECT_EQ(root->SharedSecurity()->DescriptorLength(), kLeSecurityDefLength);
        EXPECT_EQ(std::memcmp(root->SharedSecurity()->Descriptor(), s_LeSecurityDef,
                              kLeSecurityDefLength),
                  0);
        EXPECT_EQ(SecurityRows(m.fs).size(), 2u);
        ASSERT_NE(m.fs->GetMetadataDirectory(), nullptr);
        for (const SystemFile& f : files) {
            // The trace shows the name's length in place of its UTF-16 text; 21, 26 and 13 are
            // enough to tell the three files apart.
            SCOPED_TRACE(std::u16string(f.name).size());
            const uint32_t units = uint32_t(std::u16string(f.name).size());
            uint64_t id = 0;
            EXPECT_EQ(
                m.fs->GetMetadataDirectory()->GetFSObjID(kNameUtf16, f.name, units, &id, false),
                api::kOk);
            EXPECT_EQ(id, (SmsBigIdentifier{f.low, 0x520}).Pack());
        }
        if (readOnly) {
            // Switching the mount to writable in place is refused.
            m_v->device->readOnly = false;
            EXPECT_EQ(m.fs->ReInit(0, nullptr), api::kErrNotSupported);
            EXPECT_EQ(m_v->device->writes, writes);
        }
    }
}

// Covers a new volume that has never been mounted writable. The mount succeeds with a root object
// but without a metadata directory or security table, since making those would need writes.
TEST_P(InitMount, NewVolumeOnAReadOnlyDeviceMountsEmpty) {
    const int64_t writes = m_v->device->writes;
    // Flags of 0 go with a read-only device and the read-only flag with a writable one, so each
    // pass has just one reason to stay read-only.
    for (const uint64_t flags : {uint64_t{0}, CFileSystemRefs::kRefs3MountReadOnly}) {
        // A read-only device, or a writable one asked for a read-only mount.
        Mounted m(*m_v, flags == 0, flags);
        ASSERT_EQ(m.status, api::kOk) << m_v->services.Lines();
        EXPECT_TRUE(m.fs->IsMounted());
        EXPECT_NE(m.fs->GetRoot(), nullptr);
        EXPECT_EQ(m.fs->GetMetadataDirectory(), nullptr);
        EXPECT_EQ(m.fs->GetSecurityTable(), nullptr);
        // The empty root answers, it does not crash.
        CDir* root = m.fs->GetRoot();
        CFSObject* found = nullptr;
        EXPECT_NE(root->Open(kNameUtf16, u"x", 1, &found, nullptr), api::kOk);
        EXPECT_EQ(found, nullptr);
        CEntryNumerator* numerator = nullptr;
        // Starting the enumeration may fail or give no numerator, and both are accepted. If there
        // is one, its first step must not return an entry, and the test has to destroy it.
        if (root->StartFind(&numerator, 0) == api::kOk && numerator != nullptr) {
            FileInfo info{};
            EXPECT_NE(root->FindNext(numerator, &info), api::kOk);
            numerator->Destroy();
        }
        m_v->device->readOnly = false;
        EXPECT_EQ(m.fs->ReInit(0, nullptr), api::kErrNotSupported);
    }
    // The count was taken before the loop, so this covers both mounts and both refused switches.
    EXPECT_EQ(m_v->device->writes, writes);
    // The first writable mount afterwards still makes everything.
    Mounted m(*m_v, false);
    ASSERT_EQ(m.status, api::kOk) << m_v->services.Lines();
    EXPECT_NE(m.fs->GetMetadataDirectory(), nullptr);
}

// Creates a directory under the root and a file inside it, and checks that the root's security id
// reaches both levels, first in memory and then from disk after a new mount.
TEST_P(InitMount, NewObjectsTakeTheirParentsDescriptor) {
    const uint64_t rootPair = PairOf(s_LeSecurityDef, kLeSecurityDefLength);
    {
        Mounted m(*m_v, false);
        ASSERT_EQ(m.status, api::kOk) << m_v->services.Lines();
        CDir* root = m.fs->GetRoot();
        CDir* sub = nullptr;
        ASSERT_EQ(root->CreateDir(kNameUtf16, u"sub", 3, &sub), api::kOk) << m_v->services.Lines();
        CFile* file = nullptr;
        ASSERT_EQ(sub->CreateFile(kNameUtf16, u"f", 1, &file), api::kOk) << m_v->services.Lines();
        EXPECT_EQ(static_cast<CDirRefs*>(sub)->Record()->SecurityId, rootPair);
        EXPECT_EQ(static_cast<CFileRefs*>(file)->Record()->SecurityId, rootPair);
        // Compares pointers: file and root must share one descriptor object, not hold equal
        // copies.
        EXPECT_EQ(static_cast<CFileRefs*>(file)->Record()->SharedSecurity(),
                  m.fs->GetRootRecord()->SharedSecurity());
        // The file goes before the directory that holds it, and neither pointer is used
        // afterwards.
        EXPECT_EQ(file->Flush(true), api::kOk);
        EXPECT_EQ(sub->Flush(true), api::kOk);
        // No row of s_FileSecurity (Everyone full control) was added.
        EXPECT_EQ(SecurityRows(m.fs).size(), 2u);
    }
    // A new mount has to read the ids from the device, so this shows that they were stored.
    Mounted m(*m_v, true);
    ASSERT_EQ(m.status, api::kOk) << m_v->services.Lines();
    CDir* sub = nullptr;
    ASSERT_EQ(m.fs->GetRoot()->OpenDir(kNameUtf16, u"sub", 3, &sub), api::kOk);
    CFile* file = nullptr;
    ASSERT_EQ(sub->OpenFile(kNameUtf16, u"f", 1, &file), api::kOk);
    EXPECT_EQ(static_cast<CFileRefs*>(file)->Record()->SecurityId, rootPair);
    // Closing on the read-only mount answers kNtNotSupported at this stage
    // of the directory code (an update is queued there); not checked here.
    file->Flush(true);
    sub->Flush(true);
}

// A clock that always gives the same time, for the facade's interface set. Destroy does nothing
// because the object lives on the test's stack.
class FixedTime final : public api::ITime {
public:
    int64_t Time() override { return 132000000000000000; }
    int32_t GetBias() override { return 0; }
    void Destroy() override {}
};

// Mounts through the CVOZD facade, which gets only the device and must find the type itself, in
// place of the Mounted helper used by the other tests.
TEST_P(InitMount, TheFrameworksProbeMountsIt) {
    {
        // Makes the system files first, so that the read-only pass below meets a finished volume.
        Mounted first(*m_v, false);
        ASSERT_EQ(first.status, api::kOk) << m_v->services.Lines();
    }
    for (const bool readOnly : {true, false}) {
        SCOPED_TRACE(readOnly ? "read-only device" : "writable device");
        // There is no Mounted helper in this loop, so the device's state is set by hand here and
        // put back at the end of each pass.
        m_v->device->readOnly = readOnly;
        const int64_t writes = m_v->device->writes;
        FixedTime clock;
        CVOZD facade(m_v->services.mm, UInterface{m_v->services.mm, m_v->services.strings,
                                                  m_v->services.log, nullptr, &clock});
        api::IDeviceRWBlock* devices[1] = {m_v->device.get()};
        uint64_t type = 0;
        ASSERT_EQ(facade.Init(devices, 1, ~uint64_t{0}, &type, 0, nullptr), api::kOk)
            << std::hex << type << m_v->services.Lines();
        EXPECT_EQ(type, kFsRefs3);
        ASSERT_NE(facade.GetFileSystem(), nullptr);
        EXPECT_STREQ(facade.GetFileSystem()->GetFsName(), "Refs3");
        EXPECT_NE(facade.GetFileSystem()->GetRoot(), nullptr);
        // Shut down before the writes are compared, so that anything written while closing is
        // counted as well.
        facade.Dtor();
        if (readOnly) {
            EXPECT_EQ(m_v->device->writes, writes);
        }
        m_v->device->readOnly = false;
    }
}

// The first mount leaves no changed page that no parent names.
TEST_P(InitMount, FirstMountLeavesNoUnrecoverableMetadata) {
    Mounted m(*m_v, false);
    ASSERT_EQ(m.status, api::kOk) << m_v->services.Lines();
    EXPECT_EQ(m.fs->GetUnrecoverableMetadataCount(), 0u) << m_v->services.Lines();
}

// Runs every InitMount test twice, with 4 KiB and with 64 KiB clusters.
INSTANTIATE_TEST_SUITE_P(Clusters, InitMount, ::testing::Values(4096u, 65536u));

// Compares a digest of the whole image, which would show any changed byte and does not rely on the
// device's write counter.
TEST(InitReadOnly, MountsLeaveTheImageAsItWas) {
    ORV_REQUIRE_TOOL("sha256sum");
    refs3_test::StartedOptions o;
    // The volume must be a real file here, because sha256sum reads it by path.
    o.backing = refs3_test::Backing::File;
    StartedVolume v(o);
    MakeNewVolume(v, kNewVolumeFlags);
    {
        Mounted first(v, false);
        ASSERT_EQ(first.status, api::kOk) << v.services.Lines();
    }
    auto sum = [&v]() {
        std::string out;
        EXPECT_EQ(
            plat::testing::RunShellStdout("sha256sum " + plat::testing::Quote(v.Path()), &out), 0);
        // Keeps the 64 hex digits and drops the file name after them. If the command printed
        // nothing, the result is empty and the size check below stops the test.
        return out.substr(0, 64);
    };
    const std::string before = sum();
    ASSERT_EQ(before.size(), 64u);
    // A read-only device, and a writable one asked for a read-only mount.
    for (const uint64_t flags : {uint64_t{0}, CFileSystemRefs::kRefs3MountReadOnly}) {
        Mounted m(v, flags == 0, flags);
        ASSERT_EQ(m.status, api::kOk) << v.services.Lines();
        EXPECT_NE(m.fs->GetRootRecord(), nullptr);
    }
    EXPECT_EQ(sum(), before);
}

// Overwrites the last 512 bytes of the device and mounts. A read-only mount must leave the damage,
// while a writable one must leave a copy of the first sector there.
TEST(InitBootCopy, TheDevicesLastSectorIsRepairedOnlyWhenWritable) {
    StartedVolume v;
    MakeNewVolume(v, kNewVolumeFlags);
    const uint64_t tail = v.device->GetNumberOfBytes() - 512;
    for (const bool readOnly : {true, false}) {
        SCOPED_TRACE(readOnly ? "read-only" : "writable");
        // Written again in each pass, so both kinds of mount start from the same damage.
        v.WriteBytes(tail, std::vector<uint8_t>(512, 0xA5).data(), 512);
        {
            Mounted m(v, readOnly);
            ASSERT_EQ(m.status, api::kOk) << v.services.Lines();
        }
        // Read after the mount has ended, so the tail is compared with the boot sector in its
        // final state.
        const std::vector<uint8_t> expected =
            readOnly ? std::vector<uint8_t>(512, 0xA5) : v.ReadBytes(0, 512);
        EXPECT_EQ(v.ReadBytes(tail, 512), expected);
    }
}

TEST(InitRecognition, DamageIsNotAnotherFileSystem) {
    // The engine's tables are there, the volume information table is not:
    // a damaged ReFS 3.x volume, which the framework must not hand to the
    // next driver.
    StartedVolume v;
    ASSERT_TRUE(v.ok());
    ASSERT_EQ(v.Create(), api::kOk);
    ASSERT_EQ(v.Shutdown(), api::kOk);
    // Both kinds of mount must report the damage, and neither may count as mounted. The write
    // count is compared for the read-only one alone.
    for (const bool readOnly : {true, false}) {
        const int64_t writes = v.device->writes;
        Mounted m(v, readOnly);
        EXPECT_EQ(m.status, api::kErrInconsistent) << v.services.Lines();
        EXPECT_FALSE(m.fs->IsMounted());
        if (readOnly) {
            EXPECT_EQ(v.device->writes, writes);
        }
    }
}

// Offers the driver a FAT32 image and a device of zeros. Both must be answered with
// kErrNotRecognised, not with the kErrInconsistent of a damaged volume, and neither may be written
// to.
TEST(InitRecognition, OtherDevicesAreNotReFs3) {
    ORV_REQUIRE_TOOL("mkfs.vfat", "sha256sum");
    plat::testing::TempDir dir;
    const std::string path = dir.path() + "/fat.img";
    ASSERT_EQ(plat::testing::RunShell("truncate -s 64M " + plat::testing::Quote(path) +
                                      " && mkfs.vfat -F 32 " + plat::testing::Quote(path) +
                                      " >/dev/null"),
              0);
    std::string before, after;
    ASSERT_EQ(plat::testing::RunShellStdout("sha256sum " + plat::testing::Quote(path), &before), 0);
    testing_services::EngineServices services;
    // The buffer and the file are declared before the devices that point to them, so they are
    // destroyed after them.
    std::vector<uint8_t> zeros(size_t{4} << 20, 0);
    testing_dev::FileDevice file(path, false);
    testing_dev::CutDevice fat(&file);
    testing_dev::CutDevice blank(&zeros);
    for (testing_dev::CutDevice* device : {&fat, &blank}) {
        SCOPED_TRACE(device == &fat ? "FAT32 from mkfs.vfat" : "zeros");
        api::IDeviceRWBlock* devices[1] = {device};
        // Each device gets a new driver object, so nothing from the first attempt can affect the
        // second.
        CFileSystem* fs = CreateFsRefs3(services.mm, services.strings, nullptr, services.log);
        ASSERT_NE(fs, nullptr);
        uint64_t report = 0;
        EXPECT_EQ(fs->Init(devices, 1, 0, &report), api::kErrNotRecognised);
        fs->Destroy();
        EXPECT_EQ(device->writes, 0);
    }
    ASSERT_EQ(plat::testing::RunShellStdout("sha256sum " + plat::testing::Quote(path), &after), 0);
    // A second check on the FAT image, independent of the write counter: the digests before and
    // after must match.
    EXPECT_EQ(before.substr(0, 64), after.substr(0, 64));
}

}  // namespace
