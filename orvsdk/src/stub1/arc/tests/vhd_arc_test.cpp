// VHD and VHDX images as archives: a disk of primary, extended and logical
// partitions made with sfdisk, mkntfs and mkfs.vfat, turned into images by
// qemu-img and read back through the archive classes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "archive/arc_errors.h"
#include "archive/arc_records.h"
#include "core/api/interface.h"
#include "core/api/result_codes.h"
#include "core/host_file_io.h"
#include "runtime/services.h"
#include "stub1/arc/arc.h"
#include "stub1/arc/backup_index_block.h"
#include "stub1/disk.h"
#include "stub1/part.h"
#include "stub1/testing/model_fixture.h"
#include "stub1/vhd_archive.h"
#include "stub1/wipe_bitmap.h"
#include "testing/tools.h"

namespace {

using plat::testing::Quote;
using plat::testing::RunShell;

constexpr uint64_t kMiB = 1 << 20;

// The disk: p1 FAT, p2 extended with p5 NTFS and p6 FAT, p3 with no file
// system. The archive numbers them 0 (p1), 1 (p2), 2 (p5), 3 (p6), 4 (p3).
struct Layout {
    uint64_t start;  // sectors
    uint64_t size;
    const char* type;
    const char* fs;  // "ntfs", "fat" or ""
};
const Layout kParts[] = {
    {2048, 16384, "6", "fat"},  {18432, 65536, "5", ""},  {20480, 32768, "7", "ntfs"},
    {55296, 26624, "6", "fat"}, {86016, 16384, "83", ""},
};

template <typename T>
T At(const IMGHDR* h, size_t offset) {
    T v;
    std::memcpy(&v, reinterpret_cast<const uint8_t*>(h) + offset, sizeof v);
    return v;
}

uint64_t Desc64(const IMGHDR* h, size_t offset) {
    return At<uint64_t>(h, IMGHDR::kFixedSize + offset);
}

std::string Sha(const std::string& path) {
    std::string out;
    RunShell("sha256sum " + Quote(path) + " | cut -d' ' -f1", &out);
    return out;
}

class VhdArcTest : public ModelFixture {
protected:
    void SetUp() override {
        ModelFixture::SetUp();
        // The image block reads host files through the registry's file
        // service, as the engine start lends it.
        m_registry = static_cast<api::IInterface*>(VOZD_GetInterface(0));
        ASSERT_NE(m_registry, nullptr);
        m_previousFiles = m_registry->QueryInterface(api::kSvcFileIo);
        m_registry->SaveInterface(api::kSvcFileIo, static_cast<api::IFileIo*>(&m_files));
        if (std::string miss =
                plat::testing::MissingTool({"sfdisk", "mkntfs", "ntfscp", "ntfscat", "ntfsfix",
                                            "mkfs.vfat", "mcopy", "qemu-img"});
            !miss.empty()) {
            ORV_TOOL_MISSING("needs " + miss);
        }
        m_raw = m_dir / "disk.raw";
        ASSERT_EQ(Sh("truncate -s " + std::to_string(52 * kMiB) + " " + Quote(m_raw)), 0);
        // sfdisk's own numbers: the logicals are 5 and 6 whatever their place.
        const int numbers[] = {1, 2, 5, 6, 3};
        std::string script = "label: dos\n";
        for (int i : {0, 1, 4, 2, 3}) {
            const Layout& p = kParts[i];
            script += m_raw + std::to_string(numbers[i]) + " : start=" + std::to_string(p.start) +
                      ", size=" + std::to_string(p.size) + ", type=" + p.type + "\n";
        }
        ASSERT_EQ(Sh("printf " + Quote(script) + " | sfdisk -q " + Quote(m_raw)), 0);
        // A file that spans more than one 4096-sector block, and a small one.
        m_big = m_dir / "big.bin";
        m_small = m_dir / "small.txt";
        ASSERT_EQ(Sh("head -c 6000000 /dev/urandom > " + Quote(m_big)), 0);
        ASSERT_EQ(Sh("echo 'a small file' > " + Quote(m_small)), 0);
        for (const Layout& p : kParts) {
            const std::string vol = m_dir / ("vol" + std::to_string(p.start));
            if (std::strcmp(p.fs, "ntfs") == 0) {
                ASSERT_EQ(Sh("truncate -s " + std::to_string(p.size * 512) + " " + Quote(vol) +
                             " && mkntfs -q -F -s 512 -c 4096 -p " + std::to_string(p.start) +
                             " -H 0 -S 0 " + Quote(vol) + " && ntfscp -q " + Quote(vol) + " " +
                             Quote(m_big) + " big.bin && ntfscp -q " + Quote(vol) + " " +
                             Quote(m_small) + " small.txt"),
                          0);
            } else if (std::strcmp(p.fs, "fat") == 0) {
                ASSERT_EQ(Sh("truncate -s " + std::to_string(p.size * 512) + " " + Quote(vol) +
                             " && mkfs.vfat -S 512 -s 4 " + Quote(vol) + " && mcopy -i " +
                             Quote(vol) + " " + Quote(m_small) + " ::SMALL.TXT"),
                          0);
            } else {
                continue;
            }
            ASSERT_EQ(Sh("dd if=" + Quote(vol) + " of=" + Quote(m_raw) +
                         " bs=512 conv=notrunc status=none seek=" + std::to_string(p.start)),
                      0);
        }
        m_vhd = m_dir / "disk.vhd";
        m_vhdx = m_dir / "disk.vhdx";
        ASSERT_EQ(Sh("qemu-img convert -f raw -O vpc -o force_size=on " + Quote(m_raw) + " " +
                     Quote(m_vhd)),
                  0);
        ASSERT_EQ(Sh("qemu-img convert -f raw -O vhdx " + Quote(m_raw) + " " + Quote(m_vhdx)), 0);
    }

    void TearDown() override {
        if (m_registry != nullptr) {
            m_registry->SaveInterface(api::kSvcFileIo, m_previousFiles);
        }
        ModelFixture::TearDown();
    }

    int Sh(const std::string& command) {
        std::string out;
        const int rc = RunShell(command, &out);
        if (rc != 0) {
            ADD_FAILURE() << command << "\n" << out;
        }
        return rc;
    }

    // An archive object over an image file, with a partition number.
    template <typename A>
    std::unique_ptr<A> Make(const std::string& image, int32_t part) {
        std::unique_ptr<imgref_, decltype(&std::free)> ref(CreateEmptyRef(image.c_str()),
                                                           &std::free);
        auto a = std::make_unique<A>();
        EXPECT_EQ(a->Create(nullptr, ref.get(), nullptr, nullptr), 0u);
        a->SetPartNumber(part);
        return a;
    }

    // The starts of sfdisk's entries in the order the archive counts them.
    std::vector<uint64_t> SfdiskStarts() {
        std::string out;
        EXPECT_EQ(RunShell("sfdisk -d " + Quote(m_raw) +
                               " | sed -n 's/.*: start= *\\([0-9]*\\),.*/\\1/p'",
                           &out),
                  0);
        std::vector<uint64_t> starts;
        std::istringstream in(out);
        for (uint64_t s; in >> s;) {
            starts.push_back(s);
        }
        return starts;
    }

    std::string m_raw, m_vhd, m_vhdx, m_big, m_small;
    api::IInterface* m_registry = nullptr;
    void* m_previousFiles = nullptr;
    core::HostFileIo m_files;
};

// Each number chooses the partition sfdisk shows in that place: primaries,
// the extended one and its logicals counted in disk order; numbers past
// the last are refused. Both image formats read alike.
TEST_F(VhdArcTest, PartitionsAreNumberedInDiskOrder) {
    // sfdisk lists p1, p2 (extended), p3, p5, p6: by disk position p3 comes
    // last.
    std::vector<uint64_t> starts = SfdiskStarts();
    ASSERT_EQ(starts.size(), 5u);
    std::vector<uint64_t> expected;
    for (const Layout& p : kParts) {
        expected.push_back(p.start);
    }
    std::sort(starts.begin(), starts.end());
    std::vector<uint64_t> sortedExpected = expected;
    std::sort(sortedExpected.begin(), sortedExpected.end());
    ASSERT_EQ(starts, sortedExpected);

    for (const std::string& image : {m_vhd, m_vhdx}) {
        for (int32_t n = 0; n < 5; ++n) {
            if (n == 1) {
                continue;  // the extended partition has no volume of its own
            }
            SCOPED_TRACE(image + " partition " + std::to_string(n));
            auto a = Make<CVhdArchive>(image, n);
            ASSERT_EQ(a->Open(0, 0), 0u);
            const IMGHDR* h = a->ReadHeader();
            ASSERT_NE(h, nullptr);
            EXPECT_EQ(+h->kind, +kHdrKindVhdPartition);
            EXPECT_EQ(+h->headerLength, kVhdArcHeaderSize);
            EXPECT_EQ(+h->version, 0x30001u);
            EXPECT_EQ(+h->sectorShift, 9);
            EXPECT_EQ(Desc64(h, VhdArcDescriptor::kOffFirst), kParts[n].start);
            EXPECT_EQ(Desc64(h, VhdArcDescriptor::kOffLength), kParts[n].size);
            EXPECT_EQ(Desc64(h, VhdArcDescriptor::kOffLast), kParts[n].start + kParts[n].size - 1);
            EXPECT_EQ(At<uint8_t>(h, IMGHDR::kFixedSize + VhdArcDescriptor::kOffTypeByte),
                      uint8_t(std::strtoul(kParts[n].type, nullptr, 16)));
            const uint64_t flags = Desc64(h, VhdArcDescriptor::kOffFlags);
            EXPECT_EQ((flags & kVhdArcFlagMounted) != 0, kParts[n].fs[0] != '\0');
            EXPECT_EQ(a->GetVolumeVozd() != nullptr, kParts[n].fs[0] != '\0');
            EXPECT_EQ(a->Close(0), 0u);
            EXPECT_EQ(a->ReadHeader(), nullptr);
        }
        auto missing = Make<CVhdArchive>(image, 5);
        EXPECT_EQ(missing->Open(0, 0), api::kEngBadArchive);
        EXPECT_EQ(missing->GetOpenCount(), 0u);
    }
}

// A partition without a file system opens with no volume: its volume
// fields stay 0 and it has no cluster stream.
TEST_F(VhdArcTest, UnknownFileSystemOpensWithoutVolume) {
    auto a = Make<CVhdArchive>(m_vhd, 4);
    ASSERT_EQ(a->Open(0, 0), 0u);
    const IMGHDR* h = a->ReadHeader();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(Desc64(h, VhdArcDescriptor::kOffFlags) & kVhdArcFlagMounted, 0u);
    EXPECT_EQ(Desc64(h, VhdArcDescriptor::kOffVolumeSectors), 0u);
    EXPECT_EQ(Desc64(h, VhdArcDescriptor::kOffUsedSectors), 0u);
    EXPECT_EQ(At<uint32_t>(h, IMGHDR::kFixedSize + VhdArcDescriptor::kOffSectorsPerCluster), 0u);
    imgblk_ block{};
    std::vector<uint8_t> buffer(kVhdArcBlockSectors * 512);
    EXPECT_EQ(a->SequenceReadBlock(&block, nullptr, buffer.data(), nullptr, nullptr),
              kBioErrInternal);
    EXPECT_EQ(a->GetVolumeVozd(), nullptr);
}

// The stream of used clusters, written at its sectors into an empty
// partition image, is a volume ntfsfix finds clean with the same files:
// every used cluster is in it. A run longer than one block comes in
// blocks of 4096 sectors and a shorter rest, in order.
TEST_F(VhdArcTest, ClusterStreamRebuildsTheVolume) {
    auto a = Make<CVhdArchive>(m_vhdx, 2);
    ASSERT_EQ(a->Open(0, 0), 0u);
    const IMGHDR* h = a->ReadHeader();
    const uint32_t spc =
        At<uint32_t>(h, IMGHDR::kFixedSize + VhdArcDescriptor::kOffSectorsPerCluster);
    ASSERT_EQ(spc, 8u);
    EXPECT_EQ(a->GetClusterShift(), 3u);
    const uint64_t used = Desc64(h, VhdArcDescriptor::kOffUsedSectors);
    const std::string rebuilt = m_dir / "rebuilt.ntfs";
    ASSERT_EQ(Sh("truncate -s " + std::to_string(kParts[2].size * 512) + " " + Quote(rebuilt)), 0);
    std::FILE* out = std::fopen(rebuilt.c_str(), "r+b");
    ASSERT_NE(out, nullptr);
    std::vector<uint8_t> buffer(kVhdArcBlockSectors * 512);
    imgblk_ block{};
    uint64_t clusters = 0;
    uint64_t lastEnd = ~uint64_t{0};
    bool continued = false;
    uint32_t r = 0;
    int blocks = 0;
    _PROGRESS_RW_STATISTIC stat{};
    for (; (r = a->SequenceReadBlock(&block, nullptr, buffer.data(), &stat, nullptr)) == 0;
         ++blocks) {
        ASSERT_EQ(+block.magic, imgblk_::kMagic);
        ASSERT_NE(block.flags & imgblk_::kFlagStart64, 0);
        ASSERT_EQ(+block.sectorsPerUnit, spc);
        ASSERT_GT(+block.units, 0u);
        ASSERT_LE(+block.units, kVhdArcBlockSectors / spc);
        ASSERT_TRUE(lastEnd == ~uint64_t{0} || block.start >= lastEnd) << "blocks go forward";
        if (block.start == lastEnd) {
            continued = true;
        }
        const uint64_t sectors = uint64_t(block.units) * spc;
        lastEnd = block.start + sectors;
        clusters += block.units;
        ASSERT_EQ(std::fseek(out, long(block.start * 512), SEEK_SET), 0);
        ASSERT_EQ(std::fwrite(buffer.data(), 1, sectors * 512, out), sectors * 512);
        ASSERT_LT(blocks, 100000);
    }
    std::fclose(out);
    EXPECT_EQ(r, kNaEndOfArchive);
    EXPECT_EQ(a->SequenceReadBlock(&block, nullptr, buffer.data(), nullptr, nullptr),
              kNaEndOfArchive);
    EXPECT_TRUE(continued) << "the 6 MB file is one run longer than a block";
    // Used clusters and the last one, which holds the second boot sector.
    const uint64_t volume = Desc64(h, VhdArcDescriptor::kOffVolumeSectors);
    ASSERT_LT(volume, kParts[2].size);
    EXPECT_EQ(clusters * spc, used + (kParts[2].size - volume + spc - 1) / spc * spc);
    EXPECT_EQ(stat.bytesRead, clusters * spc * 512);
    EXPECT_EQ(Sh("ntfsfix -n " + Quote(rebuilt)), 0);
    EXPECT_EQ(Sh("ntfscat " + Quote(rebuilt) + " big.bin | cmp - " + Quote(m_big)), 0);
    EXPECT_EQ(Sh("ntfscat " + Quote(rebuilt) + " small.txt | cmp - " + Quote(m_small)), 0);

    // The used-space map of the archive is the stream's.
    ArchiveVolumeSection section;
    ASSERT_EQ(a->GetVolumeSection(&section), 0u);
    EXPECT_EQ(section.flags, kArchiveVolumeHasClusterMap);
    EXPECT_EQ(section.clusterSize, spc);
    IWipeBitmap* bitmap = nullptr;
    ASSERT_EQ(a->CreateWipeBitmap(kWipeBitmapFreeOnly, &bitmap), 0u);
    EXPECT_EQ(bitmap->GetElementsNumber(IWipeBitmap::kStateUsed), used);
    bitmap->Destroy();
    a->Close(1);
}

// Opens nest; the last close releases; an archive that is closed has no
// header, stream or block. The images are only read.
TEST_F(VhdArcTest, OpenCountsAndNeverWrites) {
    const std::string before = Sha(m_vhd);
    auto a = Make<CVhdArchive>(m_vhd, 0);
    imgblk_ block{};
    std::vector<uint8_t> buffer(kVhdArcBlockSectors * 512);
    EXPECT_EQ(a->SequenceReadBlock(&block, nullptr, buffer.data(), nullptr, nullptr),
              kBioErrInternal);
    EXPECT_EQ(a->SequenceReadBlock(&block, nullptr, nullptr, nullptr, nullptr), api::kEngBadParam);
    ASSERT_EQ(a->Open(0, 0), 0u);
    ASSERT_EQ(a->Open(0, 0), 0u);
    EXPECT_EQ(a->Close(0), 1u);
    EXPECT_NE(a->ReadHeader(), nullptr);
    api::IDeviceRWBlock* dev = nullptr;
    ASSERT_EQ(a->CreateVolumeRWBlock(&dev), 0u);
    ASSERT_NE(dev, nullptr);
    EXPECT_TRUE(dev->IsReadOnly());
    EXPECT_EQ(dev->GetNumberOfBytes(), kParts[0].size * 512);
    std::vector<uint8_t> sector(512);
    ASSERT_EQ(dev->ReadBytes(0, sector.data(), 512, 0), 0);
    EXPECT_EQ(sector[510], 0x55);
    EXPECT_NE(dev->WriteBytes(0, sector.data(), 512, 0), 0);
    dev->Destroy();
    uint32_t units = 0;
    ASSERT_EQ(a->SequenceReadBlock(&block, nullptr, buffer.data(), nullptr, &units), 0u);
    EXPECT_EQ(units, +block.units);
    EXPECT_EQ(a->Close(0), 0u);
    EXPECT_EQ(a->Close(0), 0u);
    EXPECT_EQ(a->ReadHeader(), nullptr);
    EXPECT_EQ(Sha(m_vhd), before);

    // Things that are no disk image with partitions.
    const std::string text = m_dir / "not-an-image.vhd";
    ASSERT_EQ(Sh("head -c 1048576 /dev/zero > " + Quote(text)), 0);
    EXPECT_NE(Make<CVhdArchive>(text, 0)->Open(0, 0), 0u);
    EXPECT_NE(Make<CVhdArchive>(m_dir / "missing.vhd", 0)->Open(0, 0), 0u);
    const std::string blank = m_dir / "blank.vhd";
    ASSERT_EQ(Sh("qemu-img create -q -f vpc " + Quote(blank) + " 8M"), 0);
    EXPECT_EQ(Make<CVhdArchive>(blank, 0)->Open(0, 0), api::kEngBadArchive);

    // The log names each step.
    const std::string log = ReadFile(LogPath("arc.log"));
    EXPECT_NE(log.find(">>>New VHDRWBlock archive"), std::string::npos) << log;
    EXPECT_NE(log.find("VHD contains Extended partition 1"), std::string::npos);
    EXPECT_NE(log.find("VHD contains Logical partition 3"), std::string::npos);
    EXPECT_NE(log.find("<<<The VHDRWBlock archive"), std::string::npos);
}

// The complex archive: a header of the whole image, no stream, and a block
// device that refuses transfers instead of answering success over a buffer
// it never filled.
TEST_F(VhdArcTest, ComplexArchiveHasNoData) {
    auto a = Make<CVhdXArchive>(m_vhdx, -1);
    ASSERT_EQ(a->Open(0, 0), 0u);
    const IMGHDR* h = a->ReadHeader();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(+h->kind, +kHdrKindVhdComplex);
    EXPECT_EQ(+h->headerLength, kVhdArcHeaderSize);
    EXPECT_EQ(+h->varLength, kVhdArcDescriptorArea);
    imgblk_ block{};
    std::vector<uint8_t> buffer(4096, 0xA5);
    EXPECT_EQ(a->SequenceReadBlock(&block, nullptr, buffer.data(), nullptr, nullptr),
              kNaEndOfArchive);
    EXPECT_EQ(a->SequenceWriteBlock(&block, buffer.data(), nullptr, nullptr, nullptr),
              api::kEngBadOpCode);
    api::IDeviceRWBlock* dev = nullptr;
    ASSERT_EQ(a->CreateVolumeRWBlock(&dev), 0u);
    EXPECT_EQ(dev->GetNumberOfBytes(), 52 * kMiB);
    EXPECT_EQ(dev->ReadBytes(0, buffer.data(), 512, 0), api::kErrNotSupported);
    EXPECT_EQ(dev->WriteBytes(0, buffer.data(), 512, 0), api::kErrNotSupported);
    EXPECT_EQ(dev->Flush(0), api::kErrNotImplemented);
    EXPECT_EQ(std::count(buffer.begin(), buffer.end(), 0xA5), 4096);
    // The block holds the archive open until it goes.
    EXPECT_EQ(a->Close(0), 1u);
    dev->Destroy();
    EXPECT_EQ(a->GetOpenCount(), 0u);
    ASSERT_EQ(a->Open(0, 0), 0u);
    EXPECT_EQ(a->Close(0), 0u);

    CArcXRWBlock* wrong = new CArcXRWBlock;
    CVhdArchive partition;
    EXPECT_EQ(wrong->InitArcXRWBlock(&partition), api::kEngBadParam);
    EXPECT_EQ(wrong->InitArcXRWBlock(nullptr), api::kEngBadParam);
    wrong->Destroy();

    // A disk with nothing on it still is a disk.
    auto raw = Make<CVhdXArchive>(m_dir / "missing.vhdx", -1);
    EXPECT_NE(raw->Open(0, 0), 0u);
}

// The NTFS partition of the image restored onto a partition of another
// disk through the disk model's partition restore: a clean volume with the
// same files.
TEST_F(VhdArcTest, RestoresOntoAPartition) {
    GTEST_SKIP() << "waits for the partition fill of the disk model (Vbf_ArcFillPartition) to "
                    "take archives other than the engine's own sector archives";
    const std::string target = m_dir / "target.raw";
    ASSERT_EQ(Sh("truncate -s 40M " + Quote(target) +
                 " && printf 'label: dos\\n4096,32768,7\\n' | sfdisk -q " + Quote(target)),
              0);
    CDisk* disk = Build(target);
    ASSERT_NE(disk, nullptr);
    CPartition* part = disk->GetFirstNotFreePartition();
    ASSERT_NE(part, nullptr);
    auto a = Make<CVhdArchive>(m_vhdx, 2);
    _GET_ARCHIVE_INFO info{};
    ASSERT_EQ(a->GetInfo(&info, 0), 0u);
    GrantFullDisk();
    CBaseObj::m_writeEnable = 1;
    const uint32_t rc = part->Vbf_ArcRestore(a.get(), 0, 0, 0, 100);
    CBaseObj::m_writeEnable = 0;
    ASSERT_EQ(rc, 0u);
    a->Close(1);
    Forget();
    const std::string vol = m_dir / "restored.ntfs";
    ASSERT_EQ(Sh("dd if=" + Quote(target) + " of=" + Quote(vol) +
                 " bs=512 skip=4096 count=32768 status=none"),
              0);
    EXPECT_EQ(Sh("ntfsfix -n " + Quote(vol)), 0);
    EXPECT_EQ(Sh("ntfscat " + Quote(vol) + " big.bin | cmp - " + Quote(m_big)), 0);
    EXPECT_EQ(Sh("ntfscat " + Quote(vol) + " small.txt | cmp - " + Quote(m_small)), 0);
}

// An index file whose archive is an image (type 2: one partition of it;
// type 8: the whole image) makes the archive list build an image archive,
// which finds the image beside the index file and the partition by the
// index file's partition number.
TEST_F(VhdArcTest, IndexFileOfAnImageMakesAnImageArchive) {
    struct Case {
        uint32_t type;
        uint32_t kind;
    };
    for (const Case c : {Case{2, kObjVhdArchive}, Case{8, kObjVhdxArchive}}) {
        SCOPED_TRACE(c.type);
        const std::string index = m_dir / ("image" + std::to_string(c.type) + ".vfi");
        const ARCHIV_GUID id = 0x0000456700000123ull + c.type;
        {
            _STUB_FILE_INFO f{};
            std::strncpy(f.path, index.c_str(), sizeof f.path - 1);
            StubBackupInfoIndex::CBackupIndexBlock b(m_man.get(), &f);
            ASSERT_EQ(b.Open(1), 0u);
            ASSERT_EQ(b.WriteBackupUUID(), 0u);
            ASSERT_EQ(b.CreateMergeBlock(1), 0u);
            // The image is named as it was where the backup wrote it.
            ASSERT_EQ(b.AddMergedArchiveEx("/elsewhere/disk.vhdx", id, 0, 3), 0u);
            ASSERT_EQ(b.WriteMergeBlock(), 0u);
            ASSERT_EQ(
                b.InitArchive(uint32_t(id), uint32_t(id >> 32), uint32_t(id), uint32_t(id >> 32),
                              index.c_str(), "/elsewhere/disk.vhdx", c.type),
                0u);
            ASSERT_EQ(b.Save(), 0u);
        }
        std::unique_ptr<imgref_, decltype(&std::free)> ref(
            CreateEmptyRef3(index.c_str(), "", id, 0, nullptr), &std::free);
        ASSERT_NE(ref, nullptr);
        CArcList list(m_man.get());
        CArchive* a = list.GetArcHandle(nullptr, ref.get(), nullptr, nullptr, 1, 0);
        ASSERT_NE(a, nullptr) << std::hex << list.GetLastError();
        EXPECT_EQ(a->GetKind(), c.kind);
        ASSERT_EQ(a->Open(0, 0), 0u);
        const IMGHDR* h = a->ReadHeader();
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(At<uint64_t>(h, 216), id) << "the index file's archive identifier";
        if (c.kind == kObjVhdArchive) {
            // On-disk partition 3: the second logical partition.
            EXPECT_EQ(Desc64(h, VhdArcDescriptor::kOffFirst), kParts[3].start);
        } else {
            EXPECT_EQ(+h->kind, +kHdrKindVhdComplex);
        }
        a->Close(1);
        list.FreeArcsList();
    }
}

}  // namespace
