// The partition increment in the model: the blocks of the new image's index
// read back byte for byte (the "UID:" identity, the merge entry with its
// archive path, the partition block at the target's start, the information
// block), the previous index without a matching partition block refused
// before any write, a target signature in place of the blocks, and the
// refusals and the partial answer of a partition without file system.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "archive/na_lib.h"
#include "core/api/result_codes.h"
#include "ite/index_file.h"
#include "runtime/services.h"
#include "stub1/arc/backup_index_block.h"
#include "stub1/comp.h"
#include "stub1/copy/copy_index_files.h"
#include "stub1/disk.h"
#include "stub1/testing/model_fixture.h"
#include "testing/sha256.h"
#include "testing/tools.h"

namespace {

using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::RunShellStdout;
namespace bi = StubBackupInfoIndex;
using Req = _MAKE_INCREMENT_INFO;

constexpr uint16_t kCopyToVirtual = 0x1;
constexpr uint16_t kLoadSrcIndexFile = 0x4;
constexpr uint16_t kSaveDstIndexFile = 0x8;
constexpr uint16_t kVolumeMethod = 0x100;
constexpr size_t kLocatorAt = sizeof(Req);
constexpr uint64_t kParentGuid = 0x1122334455667788ull;

uint32_t U32(const std::vector<uint8_t>& b, size_t at) {
    uint32_t v = 0;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

uint64_t U64(const std::vector<uint8_t>& b, size_t at) {
    uint64_t v = 0;
    std::memcpy(&v, b.data() + at, 8);
    return v;
}

std::string TextAt(const std::vector<uint8_t>& b, size_t at) {
    return std::string(reinterpret_cast<const char*>(b.data() + at),
                       strnlen(reinterpret_cast<const char*>(b.data() + at), b.size() - at));
}

bool Exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

class CopyIncrement : public ModelFixture {
protected:
    void SetUp() override {
        ModelFixture::SetUp();
        m_record.assign(sizeof(Req) + 1855 + 16, 0);
    }
    Req* Request() { return reinterpret_cast<Req*>(m_record.data()); }

    // A FAT partition with two files and a target disk holding its raw copy
    // at another start; `formatted` false leaves noise in the source.
    void MakeImages(bool formatted = true) {
        const std::string s = Quote(m_dir / "source.img");
        const std::string t = Quote(m_dir / "target.img");
        ASSERT_EQ(RunShell("truncate -s 40M " + s + " " + t), 0);
        ASSERT_EQ(RunShell("printf 'label: dos\\n2048,65536,6\\n' | sfdisk -q " + s), 0);
        ASSERT_EQ(RunShell("printf 'label: dos\\n4096,65536,6\\n' | sfdisk -q " + t), 0);
        if (formatted) {
            ASSERT_EQ(RunShell("mkfs.fat -F 16 --offset 2048 " + s + " 32768 >/dev/null"), 0);
            ASSERT_EQ(RunShell("echo hello > " + Quote(m_dir / "a.txt") + " && mcopy -i " + s +
                               "@@1M " + Quote(m_dir / "a.txt") + " ::/"),
                      0);
        } else {
            ASSERT_EQ(RunShell("head -c 32M /dev/urandom | dd of=" + s +
                               " bs=512 seek=2048 conv=notrunc status=none"),
                      0);
        }
        ASSERT_EQ(RunShell("dd if=" + s + " of=" + t +
                           " bs=512 skip=2048 seek=4096 count=65536 conv=notrunc status=none"),
                  0);
    }
    void Load() {
        Forget();
        m_devices.clear();
        m_devices.push_back(std::make_unique<ImageDevice>(m_dir / "source.img", 0));
        m_devices.push_back(std::make_unique<ImageDevice>(m_dir / "target.img", 1));
        api::IDeviceRWBlock* list[] = {m_devices[0].get(), m_devices[1].get()};
        ASSERT_EQ(CreateFDisk(list, 2, m_mm, m_log, &m_fdisk), 0u);
        CComputer* comp = m_man->GetComputer();
        ASSERT_EQ(BuildComputer(m_fdisk->GetRootItem()->GetChild(), comp, m_fdisk, false), 0u);
        m_source = comp->GetDiskByNumber(0)->GetFirstNotFreePartition();
        m_target = comp->GetDiskByNumber(1)->GetFirstNotFreePartition();
        ASSERT_NE(m_source, nullptr);
        ASSERT_NE(m_target, nullptr);
        m_source->InitFileSystemData();
        m_target->InitFileSystemData();
    }
    void PutPath(size_t locator, const std::string& path) {
        std::memcpy(m_record.data() + locator + offsetof(_STUB_FILE_INFO, path), path.data(),
                    path.size());
    }
    uint32_t Run(uint16_t flags, uint32_t writeEnable = 1) {
        Request()->set_u16(Req::kOffIncFlags, flags);
        Request()->set_u64(6098, kParentGuid);
        CBaseObj::m_writeEnable = writeEnable;
        const uint32_t r = m_man->GetComputer()->CopyPartitionIncrement(Request(), m_source,
                                                                        m_target, nullptr, 0, 100);
        CBaseObj::m_writeEnable = 0;
        return r;
    }
    // Every block of an index file: its tag and its bytes.
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> Blocks(const std::string& path) {
        std::vector<std::pair<uint32_t, std::vector<uint8_t>>> out;
        ICopyIndexFiles* files = CopyIndexFiles();
        EXPECT_NE(files, nullptr);
        if (files == nullptr) {
            return out;
        }
        _STUB_FILE_INFO locator{};
        std::memcpy(locator.path, path.data(), path.size());
        api::IDeviceRWBlock* block = nullptr;
        api::IIndexFile* index = nullptr;
        EXPECT_EQ(
            files->GetFile(m_man.get(), m_target, &locator, ICopyIndexFiles::kRead, &block, &index),
            0u);
        if (index == nullptr) {
            return out;
        }
        index->Rewind();
        uint64_t size = 0;
        // Room for the largest block written here (the 16 KiB information
        // block); blocks are stored packed, so the stored size says little.
        while (index->FindBlock(ite::kTagAnyBlock, 0, &size) == api::kOk) {
            std::vector<uint8_t> bytes(64u << 10);
            uint64_t got = 0;
            if (index->ReadBlock(bytes.data(), bytes.size(), &got) != api::kOk) {
                break;
            }
            bytes.resize(size_t(got));
            if (U32(bytes, 0) != ite::kTagParams) {  // the file's own parameters
                out.emplace_back(U32(bytes, 0), bytes);
            }
        }
        index->Destroy();
        block->Destroy();
        return out;
    }
    // An index file of the test's own: one partition block per entry of
    // {version, start}.
    void MakePreviousIndex(const std::string& path,
                           const std::vector<std::pair<uint32_t, uint64_t>>& parts) {
        ICopyIndexFiles* files = CopyIndexFiles();
        ASSERT_NE(files, nullptr);
        _STUB_FILE_INFO locator{};
        std::memcpy(locator.path, path.data(), path.size());
        api::IDeviceRWBlock* block = nullptr;
        api::IIndexFile* index = nullptr;
        ASSERT_EQ(files->GetFile(m_man.get(), m_target, &locator, ICopyIndexFiles::kWrite, &block,
                                 &index),
                  0u);
        for (auto [version, start] : parts) {
            std::vector<uint8_t> b(5270, 0);
            const uint32_t head[] = {0x3A747250, 5270, 1, 5238, 5238, 0};
            std::memcpy(b.data(), head, sizeof head);
            std::memcpy(b.data() + 32, &version, 4);
            std::memcpy(b.data() + 330, &start, 8);
            EXPECT_EQ(index->AppendBlock(b.data(), b.size(), false, nullptr), api::kOk);
        }
        index->Flush();
        index->Destroy();
        block->Flush(0);
        block->Destroy();
    }

    std::vector<uint8_t> m_record;
    CPartition* m_source = nullptr;
    CPartition* m_target = nullptr;
};

TEST_F(CopyIncrement, IndexBlocksOfTheNewImage) {
    ORV_REQUIRE_TOOL("sfdisk", "mkfs.fat", "mcopy");
    struct Case {
        const char* name;
        uint32_t locatorKind;  // 0: not a copy to a virtual drive
        const char* indexName;
        const char* archivePath;
    };
    const Case cases[] = {
        {"plain", 0, "new.vfi", ""},
        {"virtual drive, file locator", 1, "new.vfi", "/archives/disk.vhd"},
        {"virtual drive, other locator", 2, "new.vfi", "new.vhd"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MakeImages();
        Load();
        m_record.assign(m_record.size(), 0);
        const std::string index = m_dir / c.indexName;
        ::unlink(index.c_str());
        PutPath(Req::kOffTargetIndex, index);
        uint16_t flags = kSaveDstIndexFile | kVolumeMethod;
        std::string wantedPath = c.archivePath;
        if (c.locatorKind != 0) {
            flags |= kCopyToVirtual;
            Request()->set_u32(Req::kOffLocationOffset, uint32_t(kLocatorAt));
            std::memcpy(m_record.data() + kLocatorAt, &c.locatorKind, 4);
            if (c.locatorKind == 1) {
                std::memcpy(m_record.data() + kLocatorAt + _VIRTUAL_DRIVE_LOCATOR::kOffFilePath,
                            c.archivePath, std::strlen(c.archivePath));
            } else {
                wantedPath = index.substr(0, index.size() - 3) + "vhd";
            }
        }
        ASSERT_EQ(Run(flags), 0u);

        const auto blocks = Blocks(index);
        ASSERT_GE(blocks.size(), 4u);
        EXPECT_EQ(blocks[0].first, bi::kTagUid);
        EXPECT_EQ(blocks[1].first, bi::kTagMerge);
        EXPECT_EQ(blocks[2].first, 0x3A747250u);  // "Prt:"
        EXPECT_EQ(blocks[3].first, bi::kTagInfo);
        const auto& uid = blocks[0].second;
        ASSERT_GE(uid.size(), 48u);
        EXPECT_EQ(std::memcmp(uid.data() + 32, bi::g_BackupV1Guid, 16), 0);

        const auto& merge = blocks[1].second;
        ASSERT_GE(merge.size(), 40u + 280);
        EXPECT_EQ(U32(merge, 32), bi::kMergeVersion);
        EXPECT_EQ(U32(merge, 36), 1u);
        const uint64_t archive = U64(merge, 40);
        EXPECT_NE(archive, 0u);
        EXPECT_EQ(U64(merge, 48), kParentGuid);
        EXPECT_EQ(TextAt(merge, 56), wantedPath);
        EXPECT_EQ(U32(merge, 40 + 276), m_target->GetPartNumber());

        EXPECT_EQ(U64(blocks[2].second, 330), 4096u);

        const auto& info = blocks[3].second;
        ASSERT_GE(info.size(), bi::kInfoBlockSize);
        EXPECT_EQ(U32(info, 32), bi::kSuperVersion);
        EXPECT_EQ(U64(info, 36), archive);
        EXPECT_EQ(U64(info, 52), 0u);  // no image GUID on these disks
        EXPECT_EQ(U32(info, 70), bi::kArcPartitionIncrement);
        EXPECT_EQ(TextAt(info, 150 + U32(info, 106)), index);
        EXPECT_EQ(TextAt(info, 150 + U32(info, 102)), wantedPath);
        EXPECT_EQ(U32(info, 16380), 0x2D2D2D3Cu);
        Forget();
        m_devices.clear();
    }
}

// The previous index names no partition block of this target: refused
// before the target or the new index is written.
TEST_F(CopyIncrement, PreviousIndexWithoutItsPartition) {
    ORV_REQUIRE_TOOL("sfdisk", "mkfs.fat", "mcopy");
    struct Case {
        const char* name;
        std::vector<std::pair<uint32_t, uint64_t>> parts;
        uint32_t result;
    };
    const Case cases[] = {
        {"no partition block", {}, 0x11035},
        {"only an older version", {{0x20100101, 4096}}, 0x11037},
        {"another start", {{0x20110201, 8192}}, 0x11035},
        {"an older one and another start", {{0x20100101, 4096}, {0x20110201, 8192}}, 0x11037},
    };
    MakeImages();
    const std::string sha = plat::testing::Sha256Of(m_dir / "target.img");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Load();
        m_record.assign(m_record.size(), 0);
        const std::string previous = m_dir / "previous.vfi";
        const std::string next = m_dir / "next.vfi";
        ::unlink(previous.c_str());
        MakePreviousIndex(previous, c.parts);
        PutPath(Req::kOffSourceIndex, previous);
        PutPath(Req::kOffTargetIndex, next);
        EXPECT_EQ(Run(kLoadSrcIndexFile | kSaveDstIndexFile | kVolumeMethod), c.result);
        EXPECT_EQ(m_devices[1]->writes, 0);
        EXPECT_FALSE(Exists(next));
        Forget();
        m_devices.clear();
        EXPECT_EQ(plat::testing::Sha256Of(m_dir / "target.img"), sha);
    }
}

TEST_F(CopyIncrement, TargetSignatureReplacesTheBlocks) {
    ORV_REQUIRE_TOOL("sfdisk", "mkfs.fat", "mcopy");
    MakeImages();
    Load();
    const std::string index = m_dir / "signed.vfi";
    PutPath(Req::kOffTargetIndex, index);
    Request()->set_u64(4038, 0xABCDEF0123456789ull);
    ASSERT_EQ(Run(kSaveDstIndexFile | kVolumeMethod), 0u);
    bool signature = false;
    for (const auto& [tag, bytes] : Blocks(index)) {
        EXPECT_NE(tag, bi::kTagUid);
        EXPECT_NE(tag, bi::kTagMerge);
        EXPECT_NE(tag, bi::kTagInfo);
        EXPECT_NE(tag, 0x3A747250u);
        if (tag == 0x3A676953) {  // "Sig:"
            signature = U64(bytes, 164) == 0xABCDEF0123456789ull;
        }
    }
    EXPECT_TRUE(signature);
}

// Refusals and the planning pass write nothing; a partition without a file
// system has no increment, which is not a success.
TEST_F(CopyIncrement, RefusalsAndRawPartition) {
    ORV_REQUIRE_TOOL("sfdisk", "mkfs.fat", "mcopy");
    MakeImages();
    Load();
    const std::string sha = plat::testing::Sha256Of(m_dir / "target.img");
    const std::string index = m_dir / "none.vfi";
    PutPath(Req::kOffTargetIndex, index);
    CPartition* target = m_target;
    m_target = m_source;
    EXPECT_EQ(Run(kSaveDstIndexFile), 0x11122u);
    m_target = target;
    EXPECT_EQ(Run(kSaveDstIndexFile | kVolumeMethod, 0), 0u);
    // A locator inside the exclusion lists.
    Request()->set_u32(Req::kOffLocationOffset, 6000);
    EXPECT_EQ(Run(kSaveDstIndexFile | kVolumeMethod | kCopyToVirtual), 0x10060u);
    EXPECT_EQ(m_devices[1]->writes, 0);
    Forget();
    m_devices.clear();
    EXPECT_EQ(plat::testing::Sha256Of(m_dir / "target.img"), sha);
    ::unlink(index.c_str());

    MakeImages(false);
    Load();
    m_record.assign(m_record.size(), 0);
    PutPath(Req::kOffTargetIndex, index);
    EXPECT_EQ(Run(kSaveDstIndexFile | kVolumeMethod), api::kEngCopyPartial);
}

// The merge block of an existing index is read, extended and written back
// in place: one "UID:" and one "MRG:" block with both entries remain.
TEST_F(CopyIncrement, MergeBlockUpdatedInPlace) {
    ORV_REQUIRE_TOOL("sfdisk", "mkfs.fat", "mcopy");
    MakeImages();
    Load();
    ICopyIndexFiles* files = CopyIndexFiles();
    ASSERT_NE(files, nullptr);
    const std::string path = m_dir / "chain.vfi";
    _STUB_FILE_INFO locator{};
    std::memcpy(locator.path, path.data(), path.size());
    const ARCHIV_GUID first = 0x0102030405060708ull;
    const ARCHIV_GUID second = 0x1112131415161718ull;
    for (uint32_t mode : {ICopyIndexFiles::kWrite, 2u}) {
        api::IDeviceRWBlock* block = nullptr;
        api::IIndexFile* index = nullptr;
        ASSERT_EQ(files->GetFile(m_man.get(), m_target, &locator, mode, &block, &index), 0u);
        {
            bi::CBackupIndexBlock b(index);
            EXPECT_EQ(b.CheckBackupUUID(), mode == 2 ? 0u : 0x12023u);
            EXPECT_EQ(b.WriteBackupUUID(), 0u);
            EXPECT_EQ(b.CreateMergeBlock(1), 0u);
            ARCHIV_GUID last = 0;
            if (mode == 2) {
                EXPECT_EQ(b.GetMergedNumber(), 0);
                EXPECT_EQ(b.GetArchiveGuid(last), 0u);
                EXPECT_EQ(last, first);
            } else {
                EXPECT_EQ(b.GetArchiveGuid(last), 0x20025u);
            }
            EXPECT_EQ(b.AddMergedArchiveEx(mode == 2 ? "second" : "first",
                                           mode == 2 ? second : first, mode == 2 ? first : 0, 1),
                      0u);
            EXPECT_EQ(b.WriteMergeBlock(), 0u);
        }
        index->Flush();
        index->Destroy();
        block->Flush(0);
        block->Destroy();
    }
    int uids = 0, merges = 0;
    for (const auto& [tag, bytes] : Blocks(path)) {
        uids += tag == bi::kTagUid;
        if (tag == bi::kTagMerge) {
            ++merges;
            ASSERT_GE(bytes.size(), 40u + 2 * 280);
            EXPECT_EQ(U32(bytes, 36), 2u);
            EXPECT_EQ(U64(bytes, 40), first);
            EXPECT_EQ(TextAt(bytes, 56), "first");
            EXPECT_EQ(U64(bytes, 320), second);
            EXPECT_EQ(U64(bytes, 328), first);
            EXPECT_EQ(TextAt(bytes, 336), "second");
        }
    }
    EXPECT_EQ(uids, 1);
    EXPECT_EQ(merges, 1);
}

// The hash comparison: the changed file reaches the target, and the
// service that names blocks is in the registry only while the engine runs.
TEST_F(CopyIncrement, HashMethodLendsItsBlockService) {
    ORV_REQUIRE_TOOL("sfdisk", "mkfs.fat", "mcopy", "mtype");
    MakeImages();
    const std::string s = Quote(m_dir / "source.img") + "@@1M";
    ASSERT_EQ(RunShell("head -c 200000 /dev/urandom > " + Quote(m_dir / "n.bin") + " && mcopy -i " +
                       s + " " + Quote(m_dir / "n.bin") + " ::/"),
              0);
    Load();
    const std::string index = m_dir / "hash.vfi";
    PutPath(Req::kOffTargetIndex, index);
    constexpr uint16_t kHashMethod = 0x300;
    ASSERT_EQ(Run(kSaveDstIndexFile | kHashMethod), 0u);
    auto* services = static_cast<api::IInterface*>(VOZD_GetInterface(0));
    ASSERT_NE(services, nullptr);
    EXPECT_EQ(services->QueryInterface(api::kSvcDedupServer), nullptr);
    Forget();
    m_devices.clear();
    std::string want, got;
    ASSERT_EQ(RunShellStdout("mtype -i " + s + " ::/n.bin | sha256sum", &want), 0);
    ASSERT_EQ(RunShellStdout(
                  "mtype -i " + Quote(m_dir / "target.img") + "@@2M ::/n.bin | sha256sum", &got),
              0);
    EXPECT_EQ(got, want);
}

TEST(BackupIndexBlock, NewArchiveIdentifiers) {
    ARCHIV_GUID a = 0, b = 0;
    ASSERT_EQ(naGetNewGUID(&a), 1u);
    ASSERT_EQ(naGetNewGUID(&b), 1u);
    EXPECT_NE(a, 0u);
    EXPECT_NE(a, b);
    EXPECT_EQ(naGetNewGUID(nullptr), 0u);
}

TEST(BackupIndexBlock, MergeBlockSizesAndLimits) {
    const std::pair<uint32_t, size_t> sizes[] = {
        {0, 16336}, {56, 16336}, {57, 32720}, {200, 65488}};
    for (auto [expected, size] : sizes) {
        EXPECT_EQ(bi::MergeBlockSize(expected), size) << expected;
    }
    bi::CBackupIndexBlock b(nullptr);
    EXPECT_EQ(b.AddMergedArchiveEx("x", 1, 0, 0), 0x1001Au);
    ASSERT_EQ(b.CreateMergeBlock(1), 0u);
    EXPECT_EQ(b.AddMergedArchiveEx(std::string(260, 'p').c_str(), 1, 0, 0), 0x10060u);
    EXPECT_EQ(b.AddMergedArchiveEx(std::string(259, 'p').c_str(), 1, 0, 0), 0u);
    for (int i = 1; i < 58; ++i) {
        ASSERT_EQ(b.AddMergedArchiveEx("x", ARCHIV_GUID(i + 1), 0, 0), 0u) << i;
    }
    EXPECT_EQ(b.AddMergedArchiveEx("x", 99, 0, 0), 0x12027u);
    EXPECT_EQ(b.GetMergedNumber(), 57);
    EXPECT_EQ(b.WriteMergeBlock(), 0x10023u);
    EXPECT_EQ(b.Save(), 0x10023u);
    EXPECT_EQ(b.SetArchivePath("x"), 0x10022u);  // no information block yet
    ASSERT_EQ(b.Init(), 0u);
    // Texts fill the heap and no further.
    const std::string text(1000, 't');
    int stored = 0;
    while (b.SetArchivePath(text.c_str()) == 0) {
        ++stored;
    }
    EXPECT_EQ(stored, 16229 / 1001);
}

}  // namespace
