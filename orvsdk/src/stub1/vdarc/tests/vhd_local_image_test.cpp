// The local image block in the process: pending images (kept first
// sector, writes dropped while planning and refused with writes on, the
// file made by Commit), capacities and limits, and the control codes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "arc/compress_factory.h"
#include "core/api/interface.h"
#include "core/host_file_io.h"
#include "core/log_channel.h"
#include "core/mem_mgr.h"
#include "core/registry.h"
#include "hash/hash_factory.h"
#include "runtime/services.h"
#include "stub1/base_obj.h"
#include "stub1/testing/vd_archive_kit.h"
#include "stub1/vhd/local_image.h"
#include "testing/tools.h"

namespace {

using Basic = _VIRTUAL_DRIVE_BASIC_INFO;

// True for whatever stat can reach, directories included. Any stat failure counts as absent, not
// only a missing file.
bool Exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// The services an image block takes from the registry, over host files.
class ImageServices final : public IServiceOwner {
public:
    // The memory manager comes first because the registry and both factories are created with it.
    // The object is published as service owner last, when the registry is already filled.
    ImageServices() {
        m_log = new core::TLog("vhd_local_image_test", 0);
        m_mm = new core::TMemMgr(static_cast<api::IBaseLog*>(nullptr), 0);
        m_registry = api::UInterface::Create(m_mm);
        m_registry->SaveInterface(api::kSvcMemoryManager, static_cast<api::IMemoryManager*>(m_mm));
        m_registry->SaveInterface(api::kSvcLog, static_cast<api::ILog*>(m_log));
        m_registry->SaveInterface(api::kSvcFileIo, static_cast<api::IFileIo*>(&m_files));
        auto* mm = static_cast<api::IMemoryManager*>(m_mm);
        // A factory that cannot be made is left out of the registry and its pointer stays null,
        // which the destructor tests before destroying it.
        if (arc::CreateCompressFactory(m_log, mm, &m_compress) == 0) {
            m_registry->SaveInterface(api::kSvcCompressFactory, m_compress);
        }
        if (hash::CreateHashFactory(m_log, mm, &m_hashes) == api::kOk) {
            m_registry->SaveInterface(api::kSvcHashFactory, m_hashes);
        }
        SetServiceOwner(this);
    }
    // Teardown mirrors the setup. The owner is withdrawn first so that nothing looks up a registry
    // about to go, then the registry goes before the services it names, and the memory manager and
    // log are released after the factories that were given them. m_files is a member and outlives
    // this body.
    ~ImageServices() {
        SetServiceOwner(nullptr);
        m_registry->Destroy();
        if (m_compress != nullptr) {
            m_compress->Destroy();
        }
        if (m_hashes != nullptr) {
            m_hashes->Destroy();
        }
        m_mm->Release();
        m_log->Release();
    }
    api::IInterface* Registry() override { return m_registry; }

private:
    core::TLog* m_log;
    core::TMemMgr* m_mm;
    api::UInterface* m_registry;
    api::ICompressFactory* m_compress = nullptr;
    api::IHashFactory* m_hashes = nullptr;
    core::HostFileIo m_files;
};

class LocalImage : public ::testing::Test {
protected:
    // Planning and m_writeEnable are state outside the fixture. A failed ASSERT leaves a test
    // early, but TearDown still runs, so the next test does not inherit a planning or
    // write-enabled process.
    void TearDown() override {
        SetLocalImagePlanning(false);
        CBaseObj::m_writeEnable = 0;
    }
    // The structure starts zeroed and one byte less than the field is copied, so the path is
    // always terminated. A longer path would be cut without notice.
    static _STUB_FILE_INFO File(const std::string& path) {
        _STUB_FILE_INFO f{};
        std::strncpy(f.path, path.c_str(), sizeof f.path - 1);
        return f;
    }
    static Basic Info(uint32_t type, uint32_t attributes = 0) {
        Basic b{};
        b.set_u32(Basic::kOffVendor, type);
        b.set_u32(Basic::kOffAttributes, attributes);
        return b;
    }

    // Declared before m_dir, so the services are up before the directory is made and go down after
    // it is removed. Each test gets its own pair, since the fixture is built anew for every test.
    ImageServices m_services;
    plat::testing::TempDir m_dir;
};

TEST_F(LocalImage, PendingImageUntilCommit) {
    // Planning has to be on before the create call, because that call decides here whether a file
    // is made or only a pending image.
    SetLocalImagePlanning(true);
    const std::string path = m_dir / "new.vhd";
    const _STUB_FILE_INFO file = File(path);
    const Basic info = Info(kVdVhd);
    ImageRWBlock* block = nullptr;
    ASSERT_EQ(CreateLocalRWBlock(&file, 65536, 512, &info, nullptr, 0, &block), 0u);
    EXPECT_FALSE(Exists(path)) << "nothing is made while planning";
    EXPECT_EQ(block->GetNumberOfBytes(), 65536u * 512);
    EXPECT_EQ(block->GetTotalFileSize(), 0u);
    EXPECT_EQ(block->GetNumberOfFiles(), 0u);
    // Two sectors are read: the signature sits in sector 0, and byte 1000 lies in sector 1. The
    // 0xEE fill shows that its zero came from the read.
    std::vector<uint8_t> first(1024, 0xEE);
    ASSERT_EQ(block->ReadBytes(0, first.data(), first.size()), 0u);
    uint32_t signature = 0;
    std::memcpy(&signature, first.data() + 440, 4);
    EXPECT_NE(signature, 0u) << "a drawn disk signature";
    EXPECT_EQ(first[1000], 0);
    // The plan writes into nothing; with writes on a write would be lost,
    // so it is refused.
    std::vector<uint8_t> data(512, 0x5A);
    EXPECT_EQ(block->WriteBytes(4096, data.data(), data.size()), 0u);
    // Only this switch differs between the two writes: the same call returns success with it off
    // and 0x1005A with it on.
    CBaseObj::m_writeEnable = 1;
    EXPECT_EQ(block->WriteBytes(4096, data.data(), data.size()), 0x1005Au);
    CBaseObj::m_writeEnable = 0;
    // Control code 514 answers zeros while pending; 4096 with a short
    // output writes nothing.
    std::vector<uint8_t> out(64, 0xEE);
    size_t returned = 0;
    EXPECT_EQ(block->IoControl(514, nullptr, 0, out.data(), out.size(), &returned), 0u);
    EXPECT_EQ(out, std::vector<uint8_t>(64, 0));
    std::fill(out.begin(), out.end(), 0xEE);
    // Even with an output of only 43 bytes the call returns 0, so the return code alone does not
    // tell a caller that the buffer was filled. The fresh 0xEE fill makes the untouched buffer
    // visible.
    EXPECT_EQ(block->IoControl(4096, nullptr, 0, out.data(), 43, &returned), 0u);
    EXPECT_EQ(out[0], 0xEE);
    uint8_t a[16] = {};
    uint8_t b[16] = {};
    ASSERT_EQ(block->IoControl(512, nullptr, 0, a, sizeof a, &returned), 0u);
    ASSERT_EQ(block->IoControl(512, nullptr, 0, b, sizeof b, &returned), 0u);
    EXPECT_NE(std::memcmp(a, b, 16), 0) << "a new identifier each time";
    EXPECT_EQ(block->IoControl(512, nullptr, 0, nullptr, 16, &returned), 0x10060u);

    ASSERT_EQ(block->Commit(), 0u);
    EXPECT_TRUE(Exists(path));
    EXPECT_EQ(block->Commit(), 0u) << "a second commit does nothing";
    // Planning is still on and m_writeEnable is 0 again. What makes this write last is the commit,
    // since the block now has a file behind it.
    ASSERT_EQ(block->WriteBytes(4096, data.data(), data.size()), 0u);
    ASSERT_EQ(block->Close(), 0u);
    block->Destroy();

    ImageRWBlock* again = nullptr;
    ASSERT_EQ(OpenLocalRWBlock(&file, kVdOpenReadOnly, 0, nullptr, 0, &again), 0u);
    std::vector<uint8_t> back(512);
    ASSERT_EQ(again->ReadBytes(0, back.data(), back.size()), 0u);
    // The signature drawn while the image was pending must be the one on disk, so Commit has to
    // store the kept sector and not draw a new one.
    EXPECT_EQ(std::memcmp(back.data() + 440, &signature, 4), 0) << "sector 0 was written";
    ASSERT_EQ(again->ReadBytes(4096, back.data(), back.size()), 0u);
    EXPECT_EQ(back, data);
    Basic got{};
    again->GetInfo(&got);
    EXPECT_EQ(got.u32(Basic::kOffVendor), uint32_t(kVdVhd));
    // The image was created with attributes 0, so this bit was added on the way and not passed in
    // by the test.
    EXPECT_NE(got.u32(Basic::kOffAttributes) & 0x200, 0u);
    EXPECT_NE(again->WriteBytes(0, back.data(), back.size()), 0u) << "opened read-only";
    again->Destroy();
}

TEST_F(LocalImage, WriteOnceKindsKeepAZeroFirstSector) {
    SetLocalImagePlanning(true);
    const _STUB_FILE_INFO file = File(m_dir / "new.vmdk");
    const Basic info = Info(kVdVmdk, 0x10);
    ImageRWBlock* block = nullptr;
    ASSERT_EQ(CreateLocalRWBlock(&file, 65536, 512, &info, nullptr, 0, &block), 0u);
    std::vector<uint8_t> first(512, 0xEE);
    // Unlike the plain VHD above, this image gets no drawn signature. The 0xEE fill ensures the
    // zeros are read ones.
    ASSERT_EQ(block->ReadBytes(0, first.data(), first.size()), 0u);
    EXPECT_EQ(first, std::vector<uint8_t>(512, 0));
    Basic got{};
    block->GetInfo(&got);
    // Only 0x10 was passed in, so the block reports a bit of its own in addition.
    EXPECT_NE(got.u32(Basic::kOffAttributes) & 0x4, 0u);
    block->Destroy();
    // The block was destroyed without a Commit, and a pending image then leaves nothing on disk.
    EXPECT_FALSE(Exists(m_dir / "new.vmdk"));
}

// Planning is not switched on here, so a create call that got through would make the file at once.
// That gives the checks for a missing file their meaning.
TEST_F(LocalImage, RefusalsMakeNothing) {
    const std::string path = m_dir / "x.vhdx";
    const _STUB_FILE_INFO file = File(path);
    ImageRWBlock* block = nullptr;
    const Basic partial = Info(kVdPartial);
    EXPECT_EQ(CreateLocalRWBlock(&file, 65536, 512, &partial, nullptr, 0, &block), 0x10060u);
    // The record leaves its sector size field at zero, which stands for 512, as the last checks of
    // CapacitiesAndLimits show. Asking for 4096 with it is a mismatch.
    const Basic vhdx = Info(kVdVhdx);
    EXPECT_EQ(CreateLocalRWBlock(&file, 65536, 4096, &vhdx, nullptr, 0, &block), 0x10060u)
        << "a sector size the record does not give";
    EXPECT_EQ(CreateLocalRWBlock(&file, 0, 512, &vhdx, nullptr, 0, &block), 0x10060u);
    std::string longPassword(300, 'p');
    EXPECT_EQ(CreateLocalRWBlock(&file, 65536, 512, &vhdx, longPassword.c_str(),
                                 longPassword.size(), &block),
              0x10060u);
    // One variable is passed to all the refused calls, so null here covers each of them: none left
    // a block behind that would have to be destroyed.
    EXPECT_EQ(block, nullptr);
    EXPECT_FALSE(Exists(path));
    const _STUB_FILE_INFO missing = File(m_dir / "missing.vhd");
    EXPECT_NE(OpenLocalRWBlock(&missing, 0, 0, nullptr, 0, &block), 0u);
    // The child's own path is fine, but its parent does not exist. The failure must not leave a
    // child file without a parent.
    EXPECT_NE(CreateLocalRWBlockDiff(&file, &missing, 0, nullptr, 0, &block), 0u);
    EXPECT_EQ(block, nullptr);
    EXPECT_FALSE(Exists(path));
}

TEST_F(LocalImage, CapacitiesAndLimits) {
    const Basic flat = Info(kVdFlat);
    uint64_t capacity = 0;
    uint64_t extended = 0;
    // A partition of T sectors on 1 MiB alignment, with a GPT's backup.
    ASSERT_EQ(GetLocalRWBlockCapacity(&flat, 1000000, 0, 1, 0, &capacity, &extended), 0u);
    // The sum is 1002082 sectors. The next multiple of 2048 is 490 * 2048 = 1003520, so the
    // capacity is at least that.
    EXPECT_GE(capacity, 2048u + 1000000 + 34);
    EXPECT_EQ(capacity % 2048, 0u);
    EXPECT_EQ(extended, 0u);
    ASSERT_EQ(GetLocalRWBlockCapacity(&flat, 300000, 100000, 1, 2, &capacity, &extended), 0u);
    // The two logical partitions add 2048 sectors each: 100000 + 4096 = 104096. The 300000
    // includes the 100000, so the disk needs at least 2048 + 200000 + 104096 + 34 = 306178
    // sectors.
    EXPECT_EQ(extended, 100000u + 2 * 2048);
    EXPECT_GE(capacity, 2048u + 200000 + extended + 34);
    // A VHD is a whole number of its cylinders.
    const Basic vhd = Info(kVdVhd);
    ASSERT_EQ(GetLocalRWBlockCapacity(&vhd, 1000000, 0, 1, 0, &capacity, &extended), 0u);
    // Only the lower bound is checked, not a multiple of 2048, because the size follows the
    // cylinders here.
    EXPECT_GE(capacity, 2048u + 1000000 + 34);
    // The logical part, 20, cannot exceed the total of 10 that contains it.
    EXPECT_EQ(GetLocalRWBlockCapacity(&vhd, 10, 20, 1, 0, &capacity, &extended), 0x10060u);
    EXPECT_EQ(GetLocalRWBlockCapacity(nullptr, 10, 0, 1, 0, &capacity, &extended), 0x10060u);

    uint64_t low = 0;
    uint64_t high = 0;
    for (uint32_t type : {kVdFlat, kVdVmdk, kVdVhd, kVdVhdx, kVdVvhd}) {
        EXPECT_EQ(GetLocalRWBlockLimits(type, &low, &high), 0u) << type;
        EXPECT_GT(high, low) << type;
    }
    EXPECT_EQ(GetLocalRWBlockLimits(kVdPartial, &low, &high), 0x10060u);
    EXPECT_EQ(GetLocalRWBlockLimits(9, &low, &high), 0x10060u);

    Basic vhdx = Info(kVdVhdx);
    EXPECT_EQ(GetLocalRWBlockSectorSize(&vhdx), 512u);
    // Offset 60 of the record holds the sector size. Zero, as Info leaves it, gives 512, and a set
    // value is returned as it is.
    vhdx.set_u32(60, 4096);
    EXPECT_EQ(GetLocalRWBlockSectorSize(&vhdx), 4096u);
    EXPECT_STREQ(g_Vendors[3].name, "Microsoft Virtual image (VHD)");
}

// The block check reads every block of a vvhd image; other formats have
// none.
TEST_F(LocalImage, BlockCheckOfVvhd) {
    const _STUB_FILE_INFO file = File(m_dir / "a.vvhd");
    Basic info = Info(kVdVvhd);
    info.set_u64(104, ~uint64_t{0});
    ImageRWBlock* block = nullptr;
    ASSERT_EQ(CreateLocalRWBlock(&file, 16384, 512, &info, nullptr, 0, &block), 0u);
    std::vector<uint8_t> data(65536, 0x3C);
    // The data covers 128 sectors from sector 2048, inside the 16384 of the image, so the check
    // finds at least one stretch with content besides the empty ones.
    ASSERT_EQ(block->WriteBytes(1 << 20, data.data(), data.size()), 0u);
    ASSERT_EQ(block->Close(), 0u);
    block->Destroy();
    // The image is closed and opened again, so the check works from what reached the file.
    // Read-only access is enough for it.
    ASSERT_EQ(OpenLocalRWBlock(&file, kVdOpenReadOnly, 0, nullptr, 0, &block), 0u);
    EXPECT_EQ(block->Check(nullptr), 0u);
    block->Destroy();
    const _STUB_FILE_INFO vhd = File(m_dir / "a.vhd");
    const Basic vhdInfo = Info(kVdVhd);
    ASSERT_EQ(CreateLocalRWBlock(&vhd, 16384, 512, &vhdInfo, nullptr, 0, &block), 0u);
    EXPECT_EQ(block->Check(nullptr), 0x100A4u);
    block->Destroy();
}

// A VMDK child over its parent: the chain reads the parent where the child
// holds nothing, an open of one level the child alone; the parent path.
TEST_F(LocalImage, ChainLevels) {
    const std::string parentPath = m_dir / "parent.vmdk";
    const _STUB_FILE_INFO parent = File(parentPath);
    const Basic info = Info(kVdVmdk);
    ImageRWBlock* block = nullptr;
    ASSERT_EQ(CreateLocalRWBlock(&parent, 65536, 512, &info, nullptr, 0, &block), 0u);
    std::vector<uint8_t> data(4096, 0x61);
    ASSERT_EQ(block->WriteBytes(1 << 20, data.data(), data.size()), 0u);
    // The parent is closed and destroyed before the child is made over it.
    ASSERT_EQ(block->Close(), 0u);
    block->Destroy();
    const _STUB_FILE_INFO child = File(m_dir / "child.vmdk");
    ASSERT_EQ(CreateLocalRWBlockDiff(&child, &parent, 0, nullptr, 0, &block), 0u);
    // Nothing is ever written to the child. Whatever data later shows up at 1 MiB must come from
    // the parent.
    block->Destroy();

    std::vector<uint8_t> back(4096);
    // The third argument is the number of levels to open: 0 takes the whole chain, and 1 stops at
    // the child.
    ASSERT_EQ(OpenLocalRWBlock(&child, kVdOpenReadOnly, 0, nullptr, 0, &block), 0u);
    ASSERT_EQ(block->ReadBytes(1 << 20, back.data(), back.size()), 0u);
    EXPECT_EQ(back, data) << "the parent's sectors through the chain";
    EXPECT_EQ(block->GetNumberOfParentPaths(), 0u) << "the bottom image names none";
    block->Destroy();

    ASSERT_EQ(OpenLocalRWBlock(&child, kVdOpenReadOnly, 1, nullptr, 0, &block), 0u);
    ASSERT_EQ(block->ReadBytes(1 << 20, back.data(), back.size()), 0u);
    EXPECT_EQ(back, std::vector<uint8_t>(4096, 0)) << "one level: the child alone";
    // Its bottom is the child, which names the parent.
    const size_t length = block->GetParentPath(0, nullptr, 0);
    ASSERT_GT(length, 4u);
    std::string full(length + 1, '\x7f');
    EXPECT_EQ(block->GetParentPath(0, full.data(), full.size()), length);
    EXPECT_EQ(full[length], '\0');
    EXPECT_NE(full.find("parent.vmdk"), std::string::npos) << full;
    std::string shorter(4, '\x7f');
    // The return value is the full length even when only 4 bytes fit. A caller has to compare it
    // with the buffer size before treating the result as a terminated string.
    EXPECT_EQ(block->GetParentPath(0, shorter.data(), shorter.size()), length);
    EXPECT_EQ(shorter, full.substr(0, 4)) << "no terminator in a short buffer";
    block->Destroy();

    // Without its parent the chain does not open.
    ASSERT_EQ(std::rename(parentPath.c_str(), (m_dir / "moved.vmdk").c_str()), 0);
    EXPECT_EQ(OpenLocalRWBlock(&child, kVdOpenReadOnly, 0, nullptr, 0, &block), 0x12020u);
    EXPECT_EQ(block, nullptr);
}

// A child over a sector archive on a share: its ".ref" link names the
// archive without the share's user and password.
TEST_F(LocalImage, LinkFileKeepsNoCredentials) {
    // The partition archive has 2048 sectors of 0x42 and starts at sector 63 of the disk. The disk
    // archive of 16384 sectors refers to it by name, so both lie in the same directory.
    ASSERT_EQ(vdkit::WriteArchive(m_dir / "p0.vbf", vdkit::PartitionHeader(63, 2048, 0, 0x101),
                                  std::vector<uint8_t>(2048 * 512, 0x42)),
              0u);
    ASSERT_EQ(vdkit::WriteArchive(m_dir / "disk.vbf", vdkit::DiskHeader(16384, 0x200),
                                  std::vector<uint8_t>(512, 0), {"p0.vbf"}),
              0u);
    // "//" and a path: a share by its form, a host path to this system.
    _STUB_FILE_INFO parent = File("/" + (m_dir / "disk.vbf"));
    parent.netCredentials.kind = kNetCredentialsSmb;
    // Both words must be absent from the temporary path as well, because the link file is searched
    // as plain text for them.
    std::strcpy(parent.netCredentials.smb.smbUser, "alice");
    std::strcpy(parent.netCredentials.smb.smbPassword, "hunter2secret");
    const std::string child = m_dir / "child.vhd";
    const _STUB_FILE_INFO file = File(child);
    ImageRWBlock* block = nullptr;
    ASSERT_EQ(CreateLocalRWBlockDiff(&file, &parent, 0, nullptr, 0, &block), 0u);
    std::vector<uint8_t> sector(512);
    // Byte 63 * 512 is the partition's first sector. The new child holds nothing there, so 0x42
    // has come through the disk archive from p0.vbf.
    ASSERT_EQ(block->ReadBytes(63 * 512, sector.data(), sector.size()), 0u);
    EXPECT_EQ(sector, std::vector<uint8_t>(512, 0x42));
    block->Destroy();
    ASSERT_TRUE(Exists(child + ".ref"));
    const std::string link = plat::testing::ReadFile(child + ".ref");
    EXPECT_EQ(link.find("hunter2secret"), std::string::npos) << link;
    EXPECT_EQ(link.find("alice"), std::string::npos) << link;
    // Guards the two searches above, which an empty link file would also pass: the link has to
    // name the archive.
    EXPECT_NE(link.find("disk.vbf"), std::string::npos) << link;
}

}  // namespace
