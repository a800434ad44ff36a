// Partition copies of the disk model onto a second disk image: the option
// checks, the partition step of a disk copy and the data step under it,
// judged by sgdisk, fsck.fat and the files' checksums.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "arc/compress_factory.h"
#include "core/api/result_codes.h"
#include "core/time_manager.h"
#include "crypto/crypt_factory.h"
#include "enginetest/engine_services.h"
#include "fsfile/if_stub.h"
#include "hash/hash_factory.h"
#include "ite/index_file.h"
#include "restart/restart_saver.h"
#include "runtime/services.h"
#include "stub1/copy/copy_core.h"
#include "stub1/copy/copy_flags.h"
#include "stub1/copy/copy_helper.h"
#include "stub1/model_root.h"
#include "stub1/testing/model_fixture.h"
#include "testing/sample_machine.h"
#include "testing/sha256.h"

namespace {

using plat::testing::Quote;
using plat::testing::RunShell;

constexpr uint64_t kStart = 2048;
constexpr uint64_t kFatSectors = 64 * 2048;  // 64 MiB

// The engine's services in a registry the copy finds.
class Services : public IServiceOwner {
public:
    Services() {
        EXPECT_EQ(core::TimeManager::Create(&m_clock), 0);
        m_services.registry->SaveInterface(api::kSvcTime, m_clock);
        // Index files are packed and enciphered.
        api::IInterface* r = m_services.registry;
        EXPECT_EQ(arc::CreateCompressFactory(m_services.log, m_services.mm, &m_compress), 0u);
        EXPECT_EQ(crypto::CreateCryptFactory(m_services.log, m_services.mm, &m_crypt), api::kOk);
        EXPECT_EQ(hash::CreateHashFactory(m_services.log, m_services.mm, &m_hashes), api::kOk);
        r->SaveInterface(api::kSvcCompressFactory, m_compress);
        r->SaveInterface(api::kSvcCryptFactory, m_crypt);
        r->SaveInterface(api::kSvcHashFactory, m_hashes);
        SetServiceOwner(this);
    }
    virtual ~Services() {
        SetServiceOwner(nullptr);
        m_services.registry->SaveInterface(api::kSvcTime, nullptr);
        m_clock->Destroy();
        m_services.registry->SaveInterface(api::kSvcCompressFactory, nullptr);
        m_services.registry->SaveInterface(api::kSvcCryptFactory, nullptr);
        m_services.registry->SaveInterface(api::kSvcHashFactory, nullptr);
        m_hashes->Destroy();
        m_crypt->Destroy();
        m_compress->Destroy();
    }
    api::IInterface* Registry() override { return m_services.registry; }

private:
    testing_services::EngineServices m_services{false};
    api::ITime* m_clock = nullptr;
    api::ICompressFactory* m_compress = nullptr;
    api::ICryptFactory* m_crypt = nullptr;
    api::IHashFactory* m_hashes = nullptr;
};

class CopyModel : public ModelFixture {
protected:
    void SetUp() override {
        ModelFixture::SetUp();
        // The whole disk is claimed while its table is written.
        GrantFullDisk();
        // A resize after the copy runs under the engine's restart record.
        TestLayers().createRestartSaver = &NewOrvRestartSaver;
    }
    void TearDown() override {
        Forget();
        ModelFixture::TearDown();
    }

    // Both images in one partitioning library and one computer; the
    // target's device may have other sectors.
    void BuildBoth(const std::string& source, const std::string& target,
                   uint32_t targetSector = 512) {
        Forget();
        m_devices.clear();
        m_devices.push_back(std::make_unique<ImageDevice>(source, 0));
        m_devices.push_back(std::make_unique<ImageDevice>(target, 1, targetSector));
        api::IDeviceRWBlock* list[] = {m_devices[0].get(), m_devices[1].get()};
        ASSERT_EQ(CreateFDisk(list, 2, m_mm, m_log, &m_fdisk), 0u);
        ASSERT_EQ(BuildComputer(m_fdisk->GetRootItem()->GetChild(), m_man.get(), m_fdisk, false),
                  0u);
        CComputer* comp = m_man->GetComputer();
        m_source = comp->GetDiskByNumber(0);
        m_target = comp->GetDiskByNumber(1);
        ASSERT_NE(m_source, nullptr);
        ASSERT_NE(m_target, nullptr);
        for (CPartition* p : Used(m_source)) {
            p->InitFileSystemData();
        }
    }

    // A GPT disk of 128 MiB with a FAT32 volume holding two files at 2048.
    std::string SourceImage() {
        const std::string image = Truncated("source.img", 128);
        const std::string fat = m_dir / "fat.img";
        const std::string a = m_dir / "a.bin";
        const std::string b = m_dir / "b.txt";
        const int r = RunShell(
            "sgdisk -o -n 1:2048:+64M -t 1:0700 " + Quote(image) +
            " >/dev/null && truncate -s 64M " + Quote(fat) + " && mkfs.fat -F 32 -n SRCVOL " +
            Quote(fat) + " >/dev/null && head -c 3000000 /dev/urandom > " + Quote(a) +
            " && echo hello > " + Quote(b) + " && mmd -i " + Quote(fat) + " ::/dir && mcopy -i " +
            Quote(fat) + " " + Quote(a) + " ::/dir/a.bin && mcopy -i " + Quote(fat) + " " +
            Quote(b) + " ::/b.txt && dd if=" + Quote(fat) + " of=" + Quote(image) +
            " bs=512 seek=2048 conv=notrunc status=none");
        EXPECT_EQ(r, 0);
        return image;
    }

    // A GPT disk of 128 MiB with an NTFS volume holding one file at 2048.
    std::string NtfsSourceImage() {
        const std::string image = Truncated("source.img", 128);
        const std::string ntfs = m_dir / "ntfs.img";
        const std::string a = m_dir / "a.bin";
        const int r = RunShell("sgdisk -o -n 1:2048:+64M -t 1:0700 " + Quote(image) +
                               " >/dev/null && truncate -s 64M " + Quote(ntfs) +
                               " && mkntfs -q -F -f -p 2048 -L SRCNTFS " + Quote(ntfs) +
                               " >/dev/null 2>&1 && head -c 2500000 /dev/urandom > " + Quote(a) +
                               " && ntfscp -f " + Quote(ntfs) + " " + Quote(a) +
                               " a.bin >/dev/null && dd if=" + Quote(ntfs) + " of=" + Quote(image) +
                               " bs=512 seek=2048 conv=notrunc status=none");
        EXPECT_EQ(r, 0);
        return image;
    }

    std::string TargetImage(uint64_t mib = 160) {
        const std::string image = Truncated("target.img", mib);
        EXPECT_EQ(RunShell("sgdisk -o " + Quote(image) + " >/dev/null"), 0);
        return image;
    }

    // The volume at `start` of an image, `sectors` long, into a file.
    std::string Volume(const std::string& image, uint64_t start, uint64_t sectors) {
        const std::string out = m_dir / "volume.img";
        EXPECT_EQ(RunShell("dd if=" + Quote(image) + " of=" + Quote(out) +
                           " bs=512 skip=" + std::to_string(start) +
                           " count=" + std::to_string(sectors) + " status=none"),
                  0);
        return out;
    }

    static std::string FileSums(const std::string& fat) {
        std::string out;
        RunShell(
            "for f in ::/dir/a.bin ::/b.txt; do mtype -i " + Quote(fat) + " $f | sha256sum; done",
            &out);
        return out;
    }

    static bool FsckClean(const std::string& fat) {
        std::string out;
        return RunShell("fsck.fat -n " + Quote(fat), &out) == 0;
    }

    static bool GptClean(const std::string& image) {
        std::string out;
        RunShell("sgdisk -v " + Quote(image), &out);
        return out.find("No problems found") != std::string::npos;
    }

    // Whether the primary or the backup GPT (header and entries) is whole
    // by its CRCs: sgdisk -v also reports a whole backup as damaged while
    // it differs from the primary, which a cut between the two leaves.
    static bool OneGptWhole(const std::string& image) {
        const std::string script = R"PY(
import struct, sys, zlib
d = open(sys.argv[1], 'rb').read()
def whole(lba):
    h = d[lba * 512:lba * 512 + 92]
    if h[:8] != b'EFI PART':
        return False
    crc = struct.unpack('<I', h[16:20])[0]
    if zlib.crc32(h[:16] + b'\0\0\0\0' + h[20:92]) != crc:
        return False
    at, n, size, ecrc = struct.unpack('<QII', h[72:88]) + struct.unpack('<I', h[88:92])
    return zlib.crc32(d[at * 512:at * 512 + n * size]) == ecrc
sys.exit(0 if whole(1) or whole(len(d) // 512 - 1) else 1)
)PY";
        const std::string path = image + ".py";
        plat::testing::WriteFile(path, script);
        return RunShell("python3 " + Quote(path) + " " + Quote(image)) == 0;
    }

    static std::vector<uint8_t> Request(uint64_t options) {
        std::vector<uint8_t> r(sizeof(_COPY_INFO) + 8, 0);
        SetCopyOptions(reinterpret_cast<_COPY_INFO*>(r.data()), options);
        return r;
    }

    CPartition* SourceFat() {
        std::vector<CPartition*> used = Used(m_source);
        return used.empty() ? nullptr : used[0];
    }

    CPartition* TargetAt(uint64_t start) {
        for (CPartition* p : Used(m_target)) {
            if (p->GetStart() == start) {
                return p;
            }
        }
        return nullptr;
    }

    uint32_t Helper(uint64_t start, uint64_t size, uint64_t options) {
        std::vector<uint8_t> r = Request(options);
        return CopyPartitionHelper(m_man->GetComputer(), m_target, SourceFat(), start, size,
                                   reinterpret_cast<const _COPY_INFO*>(r.data()), r.size(), 1, 0,
                                   100);
    }

    Services m_services;
    CDisk* m_source = nullptr;
    CDisk* m_target = nullptr;
};

// The option checks, each case a request form, a source and a target disk
// of the given sector size: the result and the options left.
TEST_F(CopyModel, FlagChecksReconcileOptionsWithSourceAndTarget) {
    ORV_REQUIRE_TOOL("sgdisk", "mkfs.fat", "mcopy");
    const std::string source = SourceImage();
    using W = CCopyFlagsWrapper;
    struct Case {
        const char* what;
        uint32_t targetSector;
        bool unformatted;  // the source's volume wiped first
        uint64_t options;
        uint64_t start;
        uint32_t result;
        uint64_t left;
    } const cases[] = {
        {"raw across sector sizes", 4096, false, W::kPartRawCopy | W::kDedupCopy, 0,
         kBioErrSectorSize, W::kPartRawCopy},
        {"block copy across sector sizes goes file by file", 4096, false, 0, 0, 0, W::kFileLevel},
        {"keep encryption of a clear volume", 512, false, W::kKeepEncrypted, 0, 0, 0},
        {"raw and file level of a file system", 512, false, W::kPartRawCopy | W::kFileLevel, 0,
         api::kEngOperationDenied, W::kPartRawCopy | W::kFileLevel},
        {"raw and file level of raw data", 512, true, W::kPartRawCopy | W::kFileLevel, 0, 0,
         W::kPartRawCopy | W::kFileLevel},
        {"raw data is copied raw", 512, true, W::kAutoresize, 0, 0, W::kPartRawCopy},
        {"preheat inside the area", 512, false, W::kPreheatCopy, 0x40000000 / 512 * 64, 0,
         W::kPreheatCopy | W::kFileLevel},
        {"preheat past the area", 512, false, W::kPreheatCopy, 0x40000000 / 512 * 64 + 1, 0, 0},
        {"preheat of raw data", 512, true, W::kPreheatCopy, 0, 0, W::kPartRawCopy},
        {"dedup of a file copy", 512, false, W::kDedupCopy | W::kFileLevel, 0, 0, W::kFileLevel},
        {"metadata of a file copy", 512, false, W::kCopyMetadataOnly | W::kFileLevel, 0, 0,
         W::kFileLevel},
        {"metadata of a dedup copy", 512, false, W::kCopyMetadataOnly | W::kDedupCopy, 0, 0,
         W::kDedupCopy},
    };
    // The checks change no disk: a model is built only when the case's
    // disks differ from the last one's.
    auto keyOf = [](const Case& c) { return int(c.targetSector) * 2 + (c.unformatted ? 1 : 0); };
    std::vector<Case> ordered(std::begin(cases), std::end(cases));
    std::stable_sort(ordered.begin(), ordered.end(),
                     [&](const Case& a, const Case& b) { return keyOf(a) < keyOf(b); });
    int built = -1;
    for (const Case& c : ordered) {
        SCOPED_TRACE(c.what);
        const int key = keyOf(c);
        if (key != built) {
            built = key;
            std::string image = m_dir / "case.img";
            ASSERT_EQ(RunShell("cp --sparse=always " + Quote(source) + " " + Quote(image)), 0);
            if (c.unformatted) {
                ASSERT_EQ(RunShell("dd if=/dev/zero of=" + Quote(image) +
                                   " bs=512 seek=2048 count=64 conv=notrunc status=none"),
                          0);
            }
            // A disk of 4096-byte sectors is blank: sgdisk lays tables out
            // for 512.
            std::string target = TargetImage();
            if (c.targetSector != 512) {
                ASSERT_EQ(RunShell("truncate -s 0 " + Quote(target) + " && truncate -s 160M " +
                                   Quote(target)),
                          0);
            }
            BuildBoth(image, target, c.targetSector);
        }
        CPartition* src = SourceFat();
        ASSERT_NE(src, nullptr);
        ASSERT_EQ(src->IsFormatted(), !c.unformatted);
        std::vector<uint8_t> r = Request(c.options);
        auto* info = reinterpret_cast<_COPY_INFO*>(r.data());
        unsigned long long start = c.start;
        EXPECT_EQ(CheckAndCorrectFlags(W(info, nullptr, nullptr), src, m_target, start), c.result);
        EXPECT_EQ(CopyOptions(info), c.left) << std::hex << CopyOptions(info);
    }
}

// The disk-copy form keeps its options in the partition entry; the
// request's metadata bit is read there and never cleared.
TEST_F(CopyModel, FlagChecksOfADiskCopyEntry) {
    ORV_REQUIRE_TOOL("sgdisk", "mkfs.fat", "mcopy");
    std::string image = SourceImage();
    ASSERT_EQ(RunShell("dd if=/dev/zero of=" + Quote(image) +
                       " bs=512 seek=2048 count=64 conv=notrunc status=none"),
              0);
    BuildBoth(image, TargetImage());
    using W = CCopyFlagsWrapper;
    auto request = std::make_unique<ACT_COPY_DISK_IOSTRUCT>();
    request->set_u16(ACT_COPY_DISK_IOSTRUCT::kOffSelectiveOptions, W::kDiskCopyMetadataOnly);
    uint8_t entry[ACT_COPY_DISK_IOSTRUCT::kEntrySize] = {};
    orv::StoreLe<uint16_t>(entry + ACT_COPY_DISK_IOSTRUCT::kEntryPartOptions,
                           W::kEntryPartRawCopy | W::kEntryFileLevel | W::kEntryDedupCopy);
    unsigned long long start = 0;
    EXPECT_EQ(CheckAndCorrectFlags(W(nullptr, entry, request.get()), SourceFat(), m_target, start),
              0u);
    // Raw data: prepared only, no dedup; the metadata bit stays the request's.
    EXPECT_EQ(orv::LoadLe<uint16_t>(entry + ACT_COPY_DISK_IOSTRUCT::kEntryPartOptions),
              W::kEntryPartRawCopy | W::kEntryFileLevel);
    EXPECT_EQ(entry[ACT_COPY_DISK_IOSTRUCT::kEntryPartOptions + 2], W::kEntrySkipRegistryFixups);
    EXPECT_EQ(request->u16(ACT_COPY_DISK_IOSTRUCT::kOffSelectiveOptions), W::kDiskCopyMetadataOnly);
}

// A copy at the source's size onto an empty GPT disk: the table is clean,
// the volume checks clean and holds the same files; the planning pass
// before it changes the model only.
TEST_F(CopyModel, HelperCopiesAVolumeOntoAnEmptyDisk) {
    ORV_REQUIRE_TOOL("sgdisk", "mkfs.fat", "mcopy", "fsck.fat");
    const std::string source = SourceImage();
    const std::string target = TargetImage();
    const std::string sourceSum = plat::testing::Sha256Of(source);
    const std::string targetSum = plat::testing::Sha256Of(target);
    const std::string sums = FileSums(Volume(source, kStart, kFatSectors));

    BuildBoth(source, target);
    CBaseObj::m_writeEnable = 0;
    EXPECT_EQ(Helper(kStart, kFatSectors, 0), 0u);
    ASSERT_NE(TargetAt(kStart), nullptr);
    EXPECT_EQ(plat::testing::Sha256Of(target), targetSum) << "the planning pass wrote";

    BuildBoth(source, target);
    CBaseObj::m_writeEnable = 1;
    EXPECT_EQ(Helper(kStart, kFatSectors, 0), 0u);
    CBaseObj::m_writeEnable = 0;
    CPartition* copy = TargetAt(kStart);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->GetSize(), kFatSectors);
    EXPECT_FALSE(copy->IsLocked());
    EXPECT_FALSE(SourceFat()->IsLocked());
    Forget();
    EXPECT_EQ(plat::testing::Sha256Of(source), sourceSum);
    EXPECT_TRUE(GptClean(target));
    const std::string volume = Volume(target, kStart, kFatSectors);
    EXPECT_TRUE(FsckClean(volume));
    EXPECT_EQ(FileSums(volume), sums);
    std::string types;
    RunShell("sgdisk -i 1 " + Quote(target), &types);
    EXPECT_NE(types.find("EBD0A0A2-B9E5-4433-87C0-68B6B72699C7"), std::string::npos) << types;
}

// With autoresize into room for the source's size, the copy is made at
// that size and grown after: the partition and the volume fill the size
// asked for. A raw copy that cannot hold the source is refused before
// anything is made.
TEST_F(CopyModel, HelperGrowsAfterTheCopyAndRefusesARawCopyThatDoesNotFit) {
    ORV_REQUIRE_TOOL("sgdisk", "mkfs.fat", "mcopy", "fsck.fat", "minfo");
    const std::string source = SourceImage();
    const std::string target = TargetImage();
    const std::string sums = FileSums(Volume(source, kStart, kFatSectors));
    const uint64_t grown = kFatSectors + 32 * 2048;

    BuildBoth(source, target);
    CBaseObj::m_writeEnable = 1;
    EXPECT_EQ(Helper(kStart, grown, CCopyFlagsWrapper::kAutoresize), 0u);
    CBaseObj::m_writeEnable = 0;
    CPartition* copy = TargetAt(kStart);
    ASSERT_NE(copy, nullptr);
    // The resize may align the end onwards.
    const uint64_t size = copy->GetSize();
    EXPECT_GE(size, grown);
    EXPECT_LT(size, grown + 4096);
    Forget();
    EXPECT_TRUE(GptClean(target));
    const std::string volume = Volume(target, kStart, size);
    EXPECT_TRUE(FsckClean(volume));
    EXPECT_EQ(FileSums(volume), sums);
    std::string info;
    RunShell("minfo -i " + Quote(volume) + " | grep -i 'big size'", &info);
    EXPECT_NE(info.find(std::to_string(size) + " sectors"), std::string::npos) << info;

    // Room for less than the source, raw: refused, nothing created.
    const std::string small = Truncated("small.img", 48);
    ASSERT_EQ(RunShell("sgdisk -o " + Quote(small) + " >/dev/null"), 0);
    const std::string smallSum = plat::testing::Sha256Of(small);
    BuildBoth(source, small);
    CBaseObj::m_writeEnable = 1;
    EXPECT_EQ(
        Helper(kStart, 40 * 2048, CCopyFlagsWrapper::kAutoresize | CCopyFlagsWrapper::kPartRawCopy),
        0x11151u);
    CBaseObj::m_writeEnable = 0;
    EXPECT_EQ(TargetAt(kStart), nullptr);
    Forget();
    EXPECT_EQ(plat::testing::Sha256Of(small), smallSum);
}

// A data step that fails (the target refuses writes) leaves no partition:
// the one made for it is deleted and the table written clean again.
TEST_F(CopyModel, HelperDeletesThePartitionOfAFailedCopy) {
    ORV_REQUIRE_TOOL("sgdisk", "mkfs.fat", "mcopy");
    const std::string source = SourceImage();
    const std::string target = TargetImage();
    // Which write is the first into the volume, in a copy that passes.
    const std::string scratch = m_dir / "scratch.img";
    ASSERT_EQ(RunShell("cp --sparse=always " + Quote(target) + " " + Quote(scratch)), 0);
    BuildBoth(source, scratch);
    std::vector<std::string> journal;
    m_devices[1]->journal = &journal;
    CBaseObj::m_writeEnable = 1;
    ASSERT_EQ(Helper(kStart, kFatSectors, 0), 0u);
    CBaseObj::m_writeEnable = 0;
    m_devices[1]->journal = nullptr;
    std::vector<int> data;
    int index = 0;
    for (const std::string& w : journal) {
        if (w[0] != 'W') {
            continue;
        }
        const uint64_t sector = std::stoull(w.substr(1));
        if (sector >= kStart && sector < kStart + kFatSectors) {
            data.push_back(index);
        }
        ++index;
    }
    ASSERT_FALSE(data.empty()) << testing::PrintToString(journal);

    // The first write into the volume whose failure fails the copy (a
    // boot-record fix-up that fails is only logged).
    bool failed = false;
    for (const int k : data) {
        SCOPED_TRACE(k);
        ASSERT_EQ(RunShell("cp --sparse=always " + Quote(target) + " " + Quote(scratch)), 0);
        BuildBoth(source, scratch);
        CBaseObj::m_writeEnable = 1;
        m_devices[1]->failAt = k;
        failed = Helper(kStart, kFatSectors, 0) != 0;
        m_devices[1]->failAt = -1;
        CBaseObj::m_writeEnable = 0;
        if (!failed) {
            continue;
        }
        EXPECT_EQ(TargetAt(kStart), nullptr);
        EXPECT_FALSE(SourceFat()->IsLocked());
        Forget();
        EXPECT_TRUE(GptClean(scratch));
        std::string table;
        RunShell("sgdisk -p " + Quote(scratch) + " | tail -n +10", &table);
        EXPECT_EQ(table.find(" 2048 "), std::string::npos) << table;
        break;
    }
    EXPECT_TRUE(failed);
}

// Preparing only (what a disk copy asks for raw data that it copies as a
// whole): the partition is made and locked but no data is written into it.
TEST_F(CopyModel, HelperPreparesWithoutCopyingWhenAsked) {
    ORV_REQUIRE_TOOL("sgdisk", "mkfs.fat", "mcopy");
    const std::string source = SourceImage();
    const std::string target = TargetImage();
    BuildBoth(source, target);
    CBaseObj::m_writeEnable = 1;
    EXPECT_EQ(Helper(kStart, kFatSectors, CCopyFlagsWrapper::kSkipRegistryFixups), 0u);
    CBaseObj::m_writeEnable = 0;
    ASSERT_NE(TargetAt(kStart), nullptr);
    Forget();
    EXPECT_TRUE(GptClean(target));
    std::string zeros;
    RunShell(
        "dd if=" + Quote(target) + " bs=512 skip=2048 count=8 status=none | tr -d '\\0' | wc -c",
        &zeros);
    EXPECT_EQ(zeros, "0\n");
}

// A file-level copy formats the new partition like the source and copies
// its files into it.
TEST_F(CopyModel, HelperCopiesTheFilesOfAFileLevelCopy) {
    ORV_REQUIRE_TOOL("sgdisk", "mkfs.fat", "mcopy", "fsck.fat");
    const std::string source = SourceImage();
    const std::string pristine = TargetImage();
    const std::string sums = FileSums(Volume(source, kStart, kFatSectors));
    // By files, and as a preheat copy (file level too, by the migration).
    for (const uint64_t options :
         {CCopyFlagsWrapper::kFileLevel, CCopyFlagsWrapper::kPreheatCopy}) {
        SCOPED_TRACE(options);
        const std::string target = m_dir / "files.img";
        ASSERT_EQ(RunShell("cp --sparse=always " + Quote(pristine) + " " + Quote(target)), 0);
        BuildBoth(source, target);
        CBaseObj::m_writeEnable = 1;
        EXPECT_EQ(Helper(kStart, kFatSectors, options), 0u);
        CBaseObj::m_writeEnable = 0;
        ASSERT_NE(TargetAt(kStart), nullptr);
        Forget();
        EXPECT_TRUE(GptClean(target));
        const std::string volume = Volume(target, kStart, kFatSectors);
        EXPECT_TRUE(FsckClean(volume));
        EXPECT_EQ(FileSums(volume), sums);
    }
}

// An NTFS volume copied to another start: the copy checks clean, its file
// is the same, and its boot sector names the new start as hidden sectors.
TEST_F(CopyModel, HelperCopiesNtfsToAnotherStart) {
    ORV_REQUIRE_TOOL("sgdisk", "mkntfs", "ntfscp", "ntfscat", "ntfsfix");
    const std::string source = NtfsSourceImage();
    const std::string target = TargetImage();
    std::string sum;
    RunShell("ntfscat " + Quote(Volume(source, kStart, kFatSectors)) + " a.bin | sha256sum", &sum);
    BuildBoth(source, target);
    constexpr uint64_t kOther = 8192;
    CBaseObj::m_writeEnable = 1;
    EXPECT_EQ(Helper(kOther, kFatSectors, 0), 0u);
    CBaseObj::m_writeEnable = 0;
    ASSERT_NE(TargetAt(kOther), nullptr);
    Forget();
    EXPECT_TRUE(GptClean(target));
    const std::string volume = Volume(target, kOther, kFatSectors);
    std::string out;
    EXPECT_EQ(RunShell("ntfsfix -n " + Quote(volume), &out), 0) << out;
    std::string copied;
    RunShell("ntfscat " + Quote(volume) + " a.bin | sha256sum", &copied);
    EXPECT_EQ(copied, sum);
    std::string hidden;
    RunShell("od -An -tu4 -j28 -N4 " + Quote(volume) + " | tr -d ' \n'", &hidden);
    EXPECT_EQ(hidden, std::to_string(kOther));
}

// A file-level copy whose files cannot be read (a source without a file
// system) keeps the prepared partition, but the copy does not count as a
// whole one: the caller gets the partial-copy code.
TEST_F(CopyModel, HelperReportsAFileLevelCopyThatCopiedNothing) {
    ORV_REQUIRE_TOOL("sgdisk", "mkfs.fat", "mcopy");
    const std::string source = SourceImage();
    ASSERT_EQ(RunShell("dd if=/dev/zero of=" + Quote(source) +
                       " bs=512 seek=2048 count=64 conv=notrunc status=none"),
              0);
    const std::string target = TargetImage();
    BuildBoth(source, target);
    ASSERT_FALSE(SourceFat()->IsFormatted());
    CBaseObj::m_writeEnable = 1;
    EXPECT_EQ(Helper(kStart, kFatSectors, CCopyFlagsWrapper::kFileLevel), api::kEngCopyPartial);
    CBaseObj::m_writeEnable = 0;
    EXPECT_NE(TargetAt(kStart), nullptr);
    EXPECT_FALSE(SourceFat()->IsLocked());
}

// What the data step refuses: no target to copy files into, and the
// legacy hot copy, which this system lacks. Nothing is written.
TEST_F(CopyModel, CoreRefusesWhatItCannotCopy) {
    ORV_REQUIRE_TOOL("sgdisk", "mkfs.fat", "mcopy");
    using W = CCopyFlagsWrapper;
    const std::string source = SourceImage();
    const std::string target = TargetImage();
    const std::string targetSum = plat::testing::Sha256Of(target);
    struct Case {
        const char* what;
        bool withTarget;
        CPartition::hotProcessingModes mode;
        uint64_t options;
        const char* dstDir;
        uint32_t result;
    } const cases[] = {
        {"files into no target", false, CPartition::hpOff, W::kFileLevel, "", 0x1113E},
        {"files into a path, never live", false, CPartition::hpOff,
         W::kFileLevel | (uint64_t{2} << W::kDstLiveFsShift), "/tmp/x", 0x1113E},
        {"files into a path, always live", false, CPartition::hpOff,
         W::kFileLevel | (uint64_t{1} << W::kDstLiveFsShift), "/tmp/x", 0x1202D},
        {"files into a path", false, CPartition::hpOff, W::kFileLevel, "/tmp/x", 0x1113E},
        {"files by the legacy hot copy", true, CPartition::hpOff2, W::kFileLevel, "", 0x11158},
        {"resize by the legacy hot copy", true, CPartition::hpOff2, W::kAutoresize, "", 0x11144},
        {"the legacy hot copy", true, CPartition::hpOff2, 0, "", kBioErrRestartNeeded},
    };
    BuildBoth(source, target);
    CPartition* free = m_target->GetPartByAddress(kStart);
    ASSERT_NE(free, nullptr);
    CPartition* made = nullptr;
    ASSERT_EQ(m_target->CreatePartition1(0x07, kStart, kFatSectors, &made, 0), 0u);
    ASSERT_NE(made, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> r = Request(c.options);
        auto* info = reinterpret_cast<_COPY_INFO*>(r.data());
        info->SetText(_COPY_INFO::kOffDstSubDir, _COPY_INFO::kSubDirSize,
                      std::string_view(c.dstDir));
        CPartition::hotProcessingModes mode = c.mode;
        unsigned long long size = kFatSectors;
        CBaseObj::m_writeEnable = 1;
        EXPECT_EQ(
            CopyPartitionCore(m_man->GetComputer(), SourceFat(), c.withTarget ? made : nullptr,
                              info, mode, size, 0, 0, 0, 0, 100),
            c.result);
        CBaseObj::m_writeEnable = 0;
    }
    Forget();
    EXPECT_EQ(plat::testing::Sha256Of(target), targetSum);
}

// A copy that saves the target's index file: without a signature to store
// it appends a partition block naming the source as where the data came
// from; with one, the signature is stored and found again.
TEST_F(CopyModel, CoreWritesTheTargetIndexFile) {
    ORV_REQUIRE_TOOL("sgdisk", "mkfs.fat", "mcopy");
    const std::string source = SourceImage();
    const std::string target = TargetImage();
    constexpr uint64_t kElsewhere = 8192;
    for (const uint64_t signature : {uint64_t{0}, uint64_t{0x1122334455667788}}) {
        SCOPED_TRACE(signature);
        const std::string path = m_dir / ("index" + std::to_string(signature) + ".vfi");
        const std::string fresh = m_dir / "fresh.img";
        ASSERT_EQ(RunShell("cp --sparse=always " + Quote(target) + " " + Quote(fresh)), 0);
        BuildBoth(source, fresh);
        CPartition* made = nullptr;
        CBaseObj::m_writeEnable = 1;
        ASSERT_EQ(m_target->CreatePartition1(0x07, kElsewhere, kFatSectors, &made, 0), 0u);
        ASSERT_EQ(m_target->Commit(0, 1), 0u);
        std::vector<uint8_t> r = Request(CCopyFlagsWrapper::kSaveDstIndexFile);
        auto* info = reinterpret_cast<_COPY_INFO*>(r.data());
        auto* locator = reinterpret_cast<_STUB_FILE_INFO*>(r.data() + _COPY_INFO::kOffTargetIndex);
        std::snprintf(locator->path, sizeof locator->path, "%s", path.c_str());
        info->set_u64(4059, signature);
        CPartition::hotProcessingModes mode = CPartition::hpOff;
        unsigned long long size = kFatSectors;
        EXPECT_EQ(CopyPartitionCore(m_man->GetComputer(), SourceFat(), made, info, mode, size, 0, 0,
                                    0, 0, 100),
                  0u);
        CBaseObj::m_writeEnable = 0;

        api::IDeviceRWBlock* block = nullptr;
        api::IIndexFile* index = nullptr;
        ASSERT_EQ(
            IF_Stub::IF_GetFile(m_man.get(), nullptr, locator, IF_Stub::IF_READ, &block, &index),
            0u);
        if (signature == 0) {
            IF_Stub::IF_PartLocator from{};
            EXPECT_EQ(IF_Stub::IF_FindPartBlock(index, 0, 0, kElsewhere, &from), 0u);
            const uint64_t start = from.start;
            const uint64_t length = from.length;
            const uint32_t sector = from.sectorSize;
            EXPECT_EQ(start, kStart);
            EXPECT_EQ(length, kFatSectors);
            EXPECT_EQ(sector, 512u);
        } else {
            EXPECT_EQ(IF_Stub::IF_SaveLoadIndexSign(false, index, signature), 0u);
            EXPECT_NE(IF_Stub::IF_SaveLoadIndexSign(false, index, signature + 1), 0u);
        }
        index->Destroy();
        block->Destroy();
    }
}

// The lists in a request's tail are outside input: lengths past the
// record, or a list without its closing empty string, are refused before
// anything is made; well-formed lists are accepted.
TEST_F(CopyModel, HelperRefusesARequestWhoseListsOverrun) {
    ORV_REQUIRE_TOOL("sgdisk", "mkfs.fat", "mcopy");
    const std::string source = SourceImage();
    const std::string target = TargetImage();
    const std::string targetSum = plat::testing::Sha256Of(target);
    struct Case {
        const char* what;
        std::string tail;
        uint32_t lengths[4];  // exclude masks, writers, copy masks, include masks
        bool fits;
    } const cases[] = {
        {"no lists", "", {0, 0, 0, 0}, true},
        {"an exclude list", std::string("*.tmp\0\0", 7), {7, 0, 0, 0}, true},
        {"two lists", std::string("*.tmp\0\0\0", 8), {7, 1, 0, 0}, true},
        {"a length past the record", std::string("*.tmp\0\0", 7), {7, 0, 4096, 0}, false},
        {"a huge length", "", {0xFFFFFFFFu, 0, 0, 0}, false},
        {"no closing empty string", std::string("*.tmp\0", 6), {6, 0, 0, 0}, false},
        {"not ended at all", std::string("*.tmp", 5), {0, 0, 0, 5}, false},
    };
    BuildBoth(source, target);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> r(
            std::max(_COPY_INFO::kOffExcludeMasks + c.tail.size(), sizeof(_COPY_INFO)), 0);
        std::memcpy(r.data() + _COPY_INFO::kOffExcludeMasks, c.tail.data(), c.tail.size());
        auto* info = reinterpret_cast<_COPY_INFO*>(r.data());
        info->set_u32(_COPY_INFO::kOffExcludeLength, c.lengths[0]);
        info->set_u32(_COPY_INFO::kOffWritersLength, c.lengths[1]);
        info->set_u32(_COPY_INFO::kOffCopyMasksLength, c.lengths[2]);
        info->set_u32(8621, c.lengths[3]);
        EXPECT_EQ(CopyRequestListsFit(info, r.size()), c.fits);
        if (!c.fits) {
            CBaseObj::m_writeEnable = 1;
            EXPECT_EQ(CopyPartitionHelper(m_man->GetComputer(), m_target, SourceFat(), kStart,
                                          kFatSectors, info, r.size(), 1, 0, 100),
                      api::kEngBadParam);
            CBaseObj::m_writeEnable = 0;
        }
    }
    EXPECT_EQ(TargetAt(kStart), nullptr);
    Forget();
    EXPECT_EQ(plat::testing::Sha256Of(target), targetSum);
}

// Exclude masks reach the copy: a block-level copy leaves the excluded
// file out and keeps the rest, the volume checking clean.
TEST_F(CopyModel, HelperLeavesExcludedFilesOut) {
    ORV_REQUIRE_TOOL("sgdisk", "mkfs.fat", "mcopy", "fsck.fat", "mdir");
    const std::string source = SourceImage();
    const std::string target = TargetImage();
    BuildBoth(source, target);
    ASSERT_TRUE(SourceFat()->IsActionEnable(CPartition::pafFileProcessing));
    const std::string masks("/dir/a.bin\0\0", 12);
    std::vector<uint8_t> r(sizeof(_COPY_INFO) + masks.size(), 0);
    std::memcpy(r.data() + _COPY_INFO::kOffExcludeMasks, masks.data(), masks.size());
    auto* info = reinterpret_cast<_COPY_INFO*>(r.data());
    info->set_u32(_COPY_INFO::kOffExcludeLength, uint32_t(masks.size()));
    CBaseObj::m_writeEnable = 1;
    EXPECT_EQ(CopyPartitionHelper(m_man->GetComputer(), m_target, SourceFat(), kStart, kFatSectors,
                                  info, r.size(), 1, 0, 100),
              0u);
    CBaseObj::m_writeEnable = 0;
    Forget();
    const std::string volume = Volume(target, kStart, kFatSectors);
    EXPECT_TRUE(FsckClean(volume));
    std::string b;
    RunShell("mtype -i " + Quote(volume) + " ::/b.txt", &b);
    EXPECT_EQ(b, "hello\n");
    EXPECT_NE(RunShell("mdir -i " + Quote(volume) + " ::/dir/a.bin"), 0) << "the excluded file";
}

// An HFS+ volume: the copy checks clean by sleuthkit, holds the same files,
// and gets a serial number of its own (two volumes of one identity would
// be taken for one by the system).
TEST_F(CopyModel, HelperGivesAnHfsCopyItsOwnIdentifier) {
    ORV_REQUIRE_TOOL("sgdisk", "fsstat");
    const std::string vozdfs = plat::testing::Vozdfs();
    const std::string source = Truncated("source.img", 128);
    const std::string file = m_dir / "x.bin";
    ASSERT_EQ(RunShell("sgdisk -o -n 1:2048:+64M -t 1:af00 " + Quote(source) +
                       " >/dev/null && head -c 1500000 /dev/urandom > " + Quote(file) + " && " +
                       vozdfs + " format --offset 1048576 " + Quote(source) +
                       " 64M --serial 0102030405060708 >/dev/null && " + vozdfs +
                       " put --offset 1048576 --length 67108864 " + Quote(source) + " " +
                       Quote(file) + " /x.bin"),
              0);
    const std::string target = TargetImage();
    auto identifier = [](const std::string& volume) {
        std::string out;
        RunShell("fsstat -f hfs " + Quote(volume), &out);
        return FieldAfter(out, "Volume Identifier:");
    };
    auto sums = [&](const std::string& volume) {
        std::string out;
        RunShell(vozdfs + " sums " + Quote(volume), &out);
        return out;
    };
    const std::string before = Volume(source, kStart, kFatSectors);
    const std::string sourceId = identifier(before);
    const std::string sourceSums = sums(before);
    ASSERT_FALSE(sourceId.empty());
    BuildBoth(source, target);
    ASSERT_TRUE(SourceFat()->IsHFS());
    CBaseObj::m_writeEnable = 1;
    EXPECT_EQ(Helper(kStart, kFatSectors, 0), 0u);
    CBaseObj::m_writeEnable = 0;
    Forget();
    EXPECT_TRUE(GptClean(target));
    const std::string volume = Volume(target, kStart, kFatSectors);
    std::string out;
    EXPECT_EQ(RunShell("fsstat -f hfs " + Quote(volume), &out), 0) << out;
    EXPECT_EQ(sums(volume), sourceSums);
    const std::string copyId = identifier(volume);
    EXPECT_FALSE(copyId.empty());
    EXPECT_NE(copyId, sourceId);
}

// A metadata-only copy: the tree is whole and checks clean, exclusions
// are not applied, and the files' data stays behind.
TEST_F(CopyModel, HelperCopiesOnlyTheMetadataWhenAsked) {
    ORV_REQUIRE_TOOL("sgdisk", "mkfs.fat", "mcopy", "fsck.fat", "mdir");
    const std::string source = SourceImage();
    const std::string target = TargetImage();
    const std::string before = Volume(source, kStart, kFatSectors);
    std::string names;
    RunShell("mdir -/ -b -i " + Quote(before) + " ::/", &names);
    ASSERT_NE(names.find("a.bin"), std::string::npos) << names;
    const std::string sums = FileSums(before);
    BuildBoth(source, target);
    const std::string masks("/dir/a.bin\0\0", 12);
    std::vector<uint8_t> r(sizeof(_COPY_INFO) + masks.size(), 0);
    std::memcpy(r.data() + _COPY_INFO::kOffExcludeMasks, masks.data(), masks.size());
    auto* info = reinterpret_cast<_COPY_INFO*>(r.data());
    info->set_u32(_COPY_INFO::kOffExcludeLength, uint32_t(masks.size()));
    SetCopyOptions(info, CCopyFlagsWrapper::kCopyMetadataOnly);
    CBaseObj::m_writeEnable = 1;
    EXPECT_EQ(CopyPartitionHelper(m_man->GetComputer(), m_target, SourceFat(), kStart, kFatSectors,
                                  info, r.size(), 1, 0, 100),
              0u);
    CBaseObj::m_writeEnable = 0;
    Forget();
    const std::string volume = Volume(target, kStart, kFatSectors);
    EXPECT_TRUE(FsckClean(volume));
    std::string copied;
    RunShell("mdir -/ -b -i " + Quote(volume) + " ::/", &copied);
    EXPECT_EQ(copied, names);
    EXPECT_NE(FileSums(volume), sums);
}

// The power cut before each write of the copy, and of a copy grown after
// it: the source never changes and one of the target's GPT copies stays
// whole; the run that is not cut gives a clean copy.
TEST_F(CopyModel, HelperCutAtEachWrite) {
    ORV_REQUIRE_TOOL("sgdisk", "mkfs.fat", "mcopy", "fsck.fat");
    const std::string source = SourceImage();
    const std::string pristine = TargetImage();
    const std::string sourceSum = plat::testing::Sha256Of(source);
    const std::string target = m_dir / "cut.img";
    struct Case {
        const char* what;
        uint64_t size;
        uint64_t options;
    } const cases[] = {
        {"at the source's size", kFatSectors, 0},
        {"grown after the copy", kFatSectors + 16 * 2048, CCopyFlagsWrapper::kAutoresize},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int cuts = 0;
        bool finished = false;
        // Every write of the table and the first data; then sampled, ever
        // more thinly, up to the end.
        for (int k = 0; k < 100000 && !finished; k += k < 16 ? 1 : k / 3) {
            ASSERT_EQ(RunShell("cp --sparse=always " + Quote(pristine) + " " + Quote(target)), 0);
            const pid_t pid = fork();
            if (pid == 0) {
                BuildBoth(source, target);
                CBaseObj::m_writeEnable = 1;
                m_devices[1]->writes = 0;
                m_devices[1]->cutAt = k;
                ::_exit(Helper(kStart, c.size, c.options) == 0 ? 0 : 1);
            }
            int status = 0;
            waitpid(pid, &status, 0);
            ASSERT_TRUE(WIFEXITED(status));
            const int code = WEXITSTATUS(status);
            ASSERT_TRUE(code == 0 || code == ImageDevice::kCutExitStatus) << "k=" << k;
            finished = code == 0;
            cuts += code == 0 ? 0 : 1;
            EXPECT_EQ(plat::testing::Sha256Of(source), sourceSum) << "k=" << k;
            std::string out;
            EXPECT_EQ(RunShell("sgdisk -p " + Quote(target), &out), 0) << "k=" << k << out;
            EXPECT_TRUE(OneGptWhole(target)) << "k=" << k;
        }
        EXPECT_TRUE(finished);
        EXPECT_GT(cuts, 2);
        RecordProperty(std::string("cuts ") + c.what, cuts);
        std::string last;
        RunShell(
            "sgdisk -i 1 " + Quote(target) + " | sed -n 's/^Last sector: \\([0-9]*\\).*/\\1/p'",
            &last);
        ASSERT_FALSE(last.empty());
        const uint64_t size = std::stoull(last) - kStart + 1;
        EXPECT_GE(size, c.size);
        EXPECT_TRUE(FsckClean(Volume(target, kStart, size)));
    }
}

}  // namespace
