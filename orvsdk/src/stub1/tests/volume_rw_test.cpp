// The volume reader and writer of the archive backup and restore over
// partitions of disk images made by sfdisk, mkntfs/ntfscp and mkfs.fat:
// the used-cluster bitmap against sleuthkit, sector reads against the image,
// writes with their statistics, the NTFS extend against ntfsresize and
// ntfsfix, with the device cut after each of its writes.
#include "stub1/arc/volume_rw.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/api/result_codes.h"
#include "ite/index_file.h"
#include "stub1/arc/arc.h"
#include "stub1/arc/backup_index_block.h"
#include "stub1/copy/copy_index_files.h"
#include "stub1/testing/model_fixture.h"
#include "stub1/tests/volume_images.h"
#include "testing/tools.h"

namespace {

using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::RunShellStdout;
using volume_images::Image;

// A device that only tells its sector size.
class SizedDevice final : public api::IDeviceRWBlock {
public:
    explicit SizedDevice(uint32_t size) : m_size(size) {}
    bool IsReadOnly() const override { return true; }
    uint32_t GetSectorSize() const override { return m_size; }
    uint64_t GetNumberOfBytes() const override { return 0; }
    api::Result DiscardRange(const uint64_t&, const uint64_t&) override { return 0; }
    api::Result ReadBytes(const uint64_t&, void*, size_t, uint32_t) override { return 0; }
    api::Result WriteBytes(const uint64_t&, const void*, size_t, uint32_t) override { return 0; }
    api::Result Flush(uint32_t) override { return 0; }
    api::Result IoControl(size_t, const void*, size_t, void*, size_t, size_t*) override {
        return 0;
    }
    api::Result Close() override { return 0; }
    void Destroy() override {}

private:
    uint32_t m_size;
};

TEST(ToBytes, ShiftOfTheSectorSize) {
    const struct {
        uint32_t size;
        uint8_t shift;
    } cases[] = {{1, 0}, {512, 9}, {4096, 12}, {33554432, 25}, {3, 9}, {0, 9}, {67108864, 9}};
    for (const auto& c : cases) {
        SizedDevice d(c.size);
        const ToBytes t(&d);
        EXPECT_EQ(t.Shift(), c.shift) << c.size;
        EXPECT_EQ(t(3), uint64_t{3} << c.shift) << c.size;
    }
    EXPECT_EQ(ToBytes(nullptr).Shift(), 0);
    EXPECT_EQ(ToBytes(nullptr)(7), 7u);
    const CTimeStat watch;
    EXPECT_LE(watch.get(), 1u);
}

std::string Sha(const std::string& command) {
    std::string out;
    return RunShellStdout(command + " | sha256sum", &out) == 0 ? out.substr(0, 64) : "failed";
}

class VolumeRW : public ModelFixture {
protected:
    CPartition* Volume(const Image& image) {
        CDisk* disk = BuildWithVolumes(image.path);
        if (disk == nullptr || Used(disk).empty()) {
            ADD_FAILURE() << "no partition in " << image.path;
            return nullptr;
        }
        return Used(disk).front();
    }
    std::string Bytes(const Image& image, uint64_t sector, uint64_t count) {
        const std::string all = plat::testing::ReadFile(image.path);
        return all.substr((image.start + sector) * 512, count * 512);
    }
    // The partition alone, for the tools that take a volume.
    std::string Extract(const Image& image) {
        const std::string out = m_dir / "part.fs";
        EXPECT_EQ(RunShell("dd if=" + Quote(image.path) + " of=" + Quote(out) +
                           " bs=512 skip=" + std::to_string(image.start) +
                           " count=" + std::to_string(image.sectors) + " status=none"),
                  0);
        return out;
    }
};

TEST_F(VolumeRW, NtfsBitmapIsSleuthkitsAndReadsAreTheImage) {
    ORV_REQUIRE_TOOL("mkntfs", "ntfscp", "sfdisk", "blkls");
    const Image image = volume_images::Ntfs(m_dir.path());
    CPartition* part = Volume(image);
    ASSERT_NE(part, nullptr);
    CVolumeReader reader;
    EXPECT_EQ(reader.InitVolumeReader(nullptr, 0, nullptr, nullptr, nullptr), api::kEngBadParam);
    ASSERT_EQ(reader.InitVolumeReader(part, 0, nullptr, nullptr, nullptr), 0u);
    EXPECT_EQ(reader.GetSize(), image.sectors * 512);
    EXPECT_EQ(reader.GetSectorSize(), 512u);
    uint64_t head = 1;
    uint8_t* map = nullptr;
    uint64_t bits = 0;
    EXPECT_EQ(reader.GetBitmap(&head, &map, &bits), api::kEngBadParam);

    ASSERT_EQ(reader.InitFileTree(nullptr, 0, 100), 0u);
    ASSERT_EQ(reader.GetBitmap(&head, &map, &bits), 0u);
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(head, 0u);
    EXPECT_EQ(bits, image.sectors / 8);
    const std::set<uint64_t> unallocated = volume_images::Unallocated(image);
    ASSERT_FALSE(unallocated.empty());
    uint64_t mismatches = 0;
    for (uint64_t c = 0; c < bits; ++c) {
        const bool used = (map[c / 8] >> (c % 8)) & 1;
        if (used == (unallocated.count(c) != 0)) {
            ++mismatches;
        }
    }
    EXPECT_EQ(mismatches, 0u);
    // A second request gives a fresh buffer of the same bits.
    std::vector<uint8_t> first(map, map + (bits + 7) / 8);
    ASSERT_EQ(reader.GetBitmap(&head, &map, &bits), 0u);
    EXPECT_EQ(std::vector<uint8_t>(map, map + (bits + 7) / 8), first);
    reader.DestroyFileTree();
    EXPECT_EQ(reader.GetBitmap(&head, &map, &bits), api::kEngBadParam);

    // Reads: the image's bytes; the statistics count them.
    _PROGRESS_RW_STATISTIC stat{};
    std::vector<uint8_t> buf(64 * 512);
    ASSERT_EQ(reader.Read(100, 64, buf.data(), &stat), 0u);
    EXPECT_EQ(std::string(buf.begin(), buf.end()), Bytes(image, 100, 64));
    EXPECT_EQ(stat.bytesRead, 64u * 512);
    EXPECT_GE(stat.readTime, 1u);
    EXPECT_EQ(stat.readRate, stat.bytesRead / stat.readTime);
    const _PROGRESS_RW_STATISTIC before = stat;
    EXPECT_EQ(reader.Read(0, 1, nullptr, &stat), api::kEngBadParam);
    EXPECT_NE(reader.Read(image.sectors - 1, 2, buf.data(), &stat), 0u);
    EXPECT_EQ(std::memcmp(&stat, &before, sizeof stat), 0);
    CVolumeReader empty;
    EXPECT_EQ(empty.Read(0, 1, buf.data(), nullptr), api::kEngBadParam);
    EXPECT_EQ(empty.GetSize(), 0u);
}

TEST_F(VolumeRW, Fat32HeadAndExcludedFiles) {
    ORV_REQUIRE_TOOL("mkfs.fat", "mcopy", "sfdisk", "fsck.fat");
    const Image image = volume_images::Fat32(m_dir.path());
    CPartition* part = Volume(image);
    ASSERT_NE(part, nullptr);
    const std::string sums = Sha("cat " + Quote(image.path));
    // Masks take effect in a run that writes (a model run scans the bitmap
    // only).
    CBaseObj::m_writeEnable = 1;
    uint64_t used[2] = {};
    const char* masks[2] = {nullptr, "/dir/b.bin\0"};
    for (int i = 0; i < 2; ++i) {
        CVolumeReader reader;
        ASSERT_EQ(reader.InitVolumeReader(part, 0, masks[i], nullptr, nullptr), 0u);
        ASSERT_EQ(reader.InitFileTree(nullptr, 0, 100), 0u) << i;
        uint64_t head = 0;
        uint8_t* map = nullptr;
        uint64_t bits = 0;
        ASSERT_EQ(reader.GetBitmap(&head, &map, &bits), 0u);
        // Reserved sectors and the two FATs lie in front of cluster 2.
        EXPECT_GT(head, 32u);
        for (uint64_t c = 0; c < bits; ++c) {
            used[i] += (map[c / 8] >> (c % 8)) & 1;
        }
    }
    // b.bin's 300000 bytes are 586 one-sector clusters the scan leaves out;
    // the volume itself is not changed by that.
    EXPECT_EQ(used[0] - used[1], 586u);
    EXPECT_EQ(Sha("cat " + Quote(image.path)), sums);
}

TEST_F(VolumeRW, WritesReachTheVolumeWithStatistics) {
    ORV_REQUIRE_TOOL("mkfs.fat", "mcopy", "sfdisk");
    const Image image = volume_images::Fat32(m_dir.path());
    CPartition* part = Volume(image);
    ASSERT_NE(part, nullptr);
    CBaseObj::m_writeEnable = 1;
    CVolumeWriter writer;
    EXPECT_EQ(writer.InitVolumeWriter(nullptr), api::kEngBadParam);
    ASSERT_EQ(writer.InitVolumeWriter(part), 0u);
    std::vector<uint8_t> data(16 * 512);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = uint8_t(i * 7 + 3);
    }
    _PROGRESS_RW_STATISTIC stat{};
    stat.secondCounter = 32 * 512;  // to process
    stat.totalBytes = 16 * 512;     // processed, kept by the caller
    uint64_t lastReport = 0;
    ASSERT_EQ(writer.Write(5000, 16, data.data(), &stat, &lastReport, 0, 10, 20), 0u);
    EXPECT_EQ(Bytes(image, 5000, 16), std::string(data.begin(), data.end()));
    EXPECT_EQ(stat.bytesWritten, 16u * 512);
    EXPECT_GE(stat.writeTime, 1u);
    EXPECT_EQ(stat.writeRate, stat.bytesWritten / stat.writeTime);
    EXPECT_NE(lastReport, 0u);
    const _PROGRESS_RW_STATISTIC before = stat;
    EXPECT_EQ(writer.Write(0, 1, nullptr, &stat, &lastReport, 0, 10, 20), api::kEngBadParam);
    EXPECT_EQ(std::memcmp(&stat, &before, sizeof stat), 0);
    // Past the volume's end: refused, the next partition's room untouched.
    EXPECT_NE(writer.Write(image.sectors - 8, 16, data.data(), nullptr, nullptr, 0, 0, 0), 0u);
    EXPECT_NE(Bytes(image, image.sectors - 8, 8), std::string(data.begin(), data.begin() + 4096));
    // ExtendFS leaves every other file system alone.
    const std::string sums = Sha("cat " + Quote(image.path));
    EXPECT_EQ(writer.ExtendFS(), 0u);
    EXPECT_EQ(Sha("cat " + Quote(image.path)), sums);
    CVolumeWriter closed;
    EXPECT_EQ(closed.ExtendFS(), api::kEngBadParam);
    EXPECT_EQ(closed.Write(0, 1, data.data(), nullptr, nullptr, 0, 0, 0), api::kEngBadParam);
}

// The tags of an index file's blocks, the file's own parameters left out.
std::vector<std::pair<uint32_t, std::string>> IndexBlocks(CModelRoot* manager, CPartition* part,
                                                          const std::string& path) {
    std::vector<std::pair<uint32_t, std::string>> out;
    ICopyIndexFiles* files = CopyIndexFiles();
    EXPECT_NE(files, nullptr);
    if (files == nullptr) {
        return out;
    }
    _STUB_FILE_INFO locator{};
    std::memcpy(locator.path, path.data(), path.size());
    api::IDeviceRWBlock* block = nullptr;
    api::IIndexFile* index = nullptr;
    EXPECT_EQ(files->GetFile(manager, part, &locator, ICopyIndexFiles::kRead, &block, &index), 0u);
    if (index == nullptr) {
        return out;
    }
    index->Rewind();
    uint64_t size = 0;
    while (index->FindBlock(ite::kTagAnyBlock, 0, &size) == api::kOk) {
        std::string bytes(1u << 20, '\0');
        uint64_t got = 0;
        if (index->ReadBlock(bytes.data(), bytes.size(), &got) != api::kOk) {
            break;
        }
        bytes.resize(size_t(got));
        uint32_t tag = 0;
        std::memcpy(&tag, bytes.data(), 4);
        if (tag != ite::kTagParams) {
            out.emplace_back(tag, bytes);
        }
    }
    index->Destroy();
    block->Destroy();
    return out;
}

TEST_F(VolumeRW, IndexFileOfTheBackupRecord) {
    ORV_REQUIRE_TOOL("mkntfs", "ntfscp", "sfdisk");
    const Image image = volume_images::Ntfs(m_dir.path());
    CPartition* part = Volume(image);
    ASSERT_NE(part, nullptr);
    CBaseObj::m_writeEnable = 1;
    const std::string indexPath = m_dir / "backup.vfi";
    auto record = std::make_unique<_BACKUP_INFO>();
    record->set_u32(_BACKUP_INFO::kOffRecordLength, _BACKUP_INFO::kSize);
    record->set_u8(_BACKUP_INFO::kOffBackupFlags2, 0x08);  // an index file is wanted
    std::memcpy(record->raw + _BACKUP_INFO::kOffTargetIndex + offsetof(_STUB_FILE_INFO, path),
                indexPath.data(), indexPath.size());
    const std::string archivePath = m_dir / "backup.vbf";
    std::vector<uint8_t> ref(imgref_::kOffTexts + archivePath.size() + 3 + 64, 0);
    ref[0] = uint8_t(ref.size());
    ref[1] = uint8_t(ref.size() >> 8);
    std::memcpy(ref.data() + imgref_::kOffTexts + 1, archivePath.data(), archivePath.size());

    CNewArchive archive(m_man.get());
    archive.SetArchiveRef(reinterpret_cast<const imgref_*>(ref.data()));
    CVolumeReader noRecord;
    ASSERT_EQ(noRecord.InitVolumeReader(part, 0, nullptr, nullptr, nullptr), 0u);
    EXPECT_EQ(noRecord.InitFileTree(&archive, 0, 100), api::kEngBadArchive);
    EXPECT_EQ(noRecord.SaveIndexFile(&archive), api::kEngBadArchive);

    ASSERT_EQ(archive.SetBackupInfo(record.get()), 0u);
    archive.SetImageGUID(0x1122334455667788ull);
    CVolumeReader reader;
    ASSERT_EQ(reader.InitVolumeReader(part, 0, nullptr, nullptr, nullptr), 0u);
    ASSERT_EQ(reader.InitFileTree(&archive, 0, 100), 0u);
    ASSERT_EQ(reader.SaveIndexFile(nullptr), 0u);
    std::set<uint32_t> tags;
    bool guidInMerge = false;
    for (const auto& [tag, bytes] : IndexBlocks(m_man.get(), part, indexPath)) {
        tags.insert(tag);
        if (tag == StubBackupInfoIndex::kTagMerge) {
            const uint64_t guid = 0x1122334455667788ull;
            guidInMerge = bytes.find(std::string(reinterpret_cast<const char*>(&guid), 8)) !=
                          std::string::npos;
        }
    }
    EXPECT_TRUE(tags.count(StubBackupInfoIndex::kTagUid)) << "no UID: block";
    EXPECT_TRUE(tags.count(StubBackupInfoIndex::kTagMerge)) << "no MRG: block";
    EXPECT_TRUE(tags.count(StubBackupInfoIndex::kTagInfo)) << "no BKP: block";
    EXPECT_TRUE(tags.count(0x3A747250)) << "no Prt: block";
    EXPECT_TRUE(guidInMerge);

    // No index file asked for: nothing written, no failure.
    ::unlink(indexPath.c_str());
    record->set_u8(_BACKUP_INFO::kOffBackupFlags2, 0);
    ASSERT_EQ(archive.SetBackupInfo(record.get()), 0u);
    EXPECT_EQ(reader.SaveIndexFile(nullptr), 0u);
    EXPECT_NE(::access(indexPath.c_str(), F_OK), 0);
    // An archive behind FTP cannot have one beside it.
    record->set_u8(_BACKUP_INFO::kOffBackupFlags2, 0x08);
    ASSERT_EQ(archive.SetBackupInfo(record.get()), 0u);
    const std::string ftp = "ftp://user:secret@host/backup.vbf";
    std::memset(ref.data() + imgref_::kOffTexts, 0, ref.size() - imgref_::kOffTexts);
    std::memcpy(ref.data() + imgref_::kOffTexts + 1, ftp.data(), ftp.size());
    archive.SetArchiveRef(reinterpret_cast<const imgref_*>(ref.data()));
    EXPECT_EQ(reader.SaveIndexFile(nullptr), api::kEngNotImplemented);
    EXPECT_NE(::access(indexPath.c_str(), F_OK), 0);
}

constexpr uint64_t kSmallSectors = 60000;

// An NTFS of fewer sectors than its partition, as a restore onto a larger
// partition leaves it.
Image SmallNtfs(const std::string& dir, uint64_t fsSectors) {
    Image image{dir + "/small.img", volume_images::kStart, 120831};
    const std::string fs = dir + "/small.fs";
    EXPECT_TRUE(volume_images::Partitioned(image, 64, "7"));
    EXPECT_EQ(RunShell("truncate -s " + std::to_string(fsSectors * 512) + " " + Quote(fs) +
                       " && mkntfs -q -F -Q -c 4096 -p 2048 -H 255 -S 63 " + Quote(fs) +
                       " && head -c 300000 /dev/urandom > " + Quote(dir + "/f.bin") +
                       " && ntfscp -q " + Quote(fs) + " " + Quote(dir + "/f.bin") + " f.bin"),
              0);
    EXPECT_TRUE(volume_images::Splice(fs, image));
    return image;
}

// The volume size ntfsresize reads, in bytes; 0 when it refuses.
uint64_t NtfsBytes(const std::string& fs) {
    std::string out;
    if (RunShellStdout("ntfsresize -f --info " + Quote(fs) + " 2>&1", &out) != 0) {
        return 0;
    }
    const std::string key = "Current volume size: ";
    const size_t at = out.find(key);
    return at == std::string::npos ? 0 : std::stoull(out.substr(at + key.size()));
}

// The volume size the boot sector says, in bytes.
uint64_t BootSectorBytes(const std::string& fs) {
    const std::string boot = plat::testing::ReadFile(fs).substr(0, 512);
    uint64_t sectors = 0;
    if (boot.size() == 512) {
        std::memcpy(&sectors, boot.data() + 0x28, 8);
    }
    return sectors * 512;
}

TEST_F(VolumeRW, ExtendFsGrowsASmallerNtfsToItsVolume) {
    ORV_REQUIRE_TOOL("mkntfs", "ntfscp", "sfdisk", "ntfsresize", "ntfsfix", "ntfscat");
    const Image image = SmallNtfs(m_dir.path(), 60000);
    const std::string want = Sha("cat " + Quote(m_dir / "f.bin"));
    ASSERT_LT(NtfsBytes(Extract(image)), image.sectors * 512 - 4096);
    CPartition* part = Volume(image);
    ASSERT_NE(part, nullptr);
    CBaseObj::m_writeEnable = 1;
    {
        CVolumeWriter writer;
        ASSERT_EQ(writer.InitVolumeWriter(part), 0u);
        ASSERT_EQ(writer.ExtendFS(), 0u);
    }
    Forget();
    const std::string fs = Extract(image);
    const uint64_t grown = NtfsBytes(fs);
    EXPECT_GT(grown, image.sectors * 512 - 4096);
    EXPECT_LE(grown, image.sectors * 512);
    EXPECT_EQ(RunShell("ntfsfix -n " + Quote(fs) + " >/dev/null"), 0);
    EXPECT_EQ(Sha("ntfscat " + Quote(fs) + " f.bin"), want);

    // Once it fills its volume there is nothing to do.
    const std::string sums = Sha("cat " + Quote(image.path));
    part = Volume(image);
    ASSERT_NE(part, nullptr);
    CVolumeWriter again;
    ASSERT_EQ(again.InitVolumeWriter(part), 0u);
    EXPECT_EQ(again.ExtendFS(), 0u);
    EXPECT_EQ(Sha("cat " + Quote(image.path)), sums);
}

// The device taking no write after the k-th: the volume is the old NTFS or
// the grown one, each whole, with the file's data.
TEST_F(VolumeRW, ExtendFsCutAfterEachWrite) {
    ORV_REQUIRE_TOOL("mkntfs", "ntfscp", "sfdisk", "ntfsresize", "ntfsfix", "ntfscat");
    const Image pristine = SmallNtfs(m_dir.path(), kSmallSectors);
    const std::string want = Sha("cat " + Quote(m_dir / "f.bin"));
    const std::string copy = m_dir / "pristine.img";
    ASSERT_EQ(RunShell("cp " + Quote(pristine.path) + " " + Quote(copy)), 0);
    const uint64_t small = NtfsBytes(Extract(pristine));
    CBaseObj::m_writeEnable = 1;
    for (int64_t k = 0;; ++k) {
        ASSERT_EQ(RunShell("cp " + Quote(copy) + " " + Quote(pristine.path)), 0);
        CPartition* part = Volume(pristine);
        ASSERT_NE(part, nullptr);
        Device().writes = 0;
        Device().writeBudget = int(k);
        uint32_t rc = 0;
        {
            CVolumeWriter writer;
            ASSERT_EQ(writer.InitVolumeWriter(part), 0u);
            rc = writer.ExtendFS();
        }
        const bool cut = Device().writes >= int(k) || rc != 0;
        Device().writeBudget = -1;
        Forget();
        std::string fs = Extract(pristine);
        const uint64_t bytes = NtfsBytes(fs);
        // Right after a cut ntfs-3g may find clusters marked that no file
        // owns yet (ntfsresize refuses such a volume): the size is the old
        // one or the new one, never another.
        EXPECT_TRUE(bytes == 0 || bytes == small || bytes > pristine.sectors * 512 - 4096)
            << "cut after " << k << ": " << bytes;
        if (bytes == small || (bytes == 0 && BootSectorBytes(fs) <= kSmallSectors * 512)) {
            // The old volume keeps its boot sector's copy where mkntfs put
            // it, at the end of its own room.
            ASSERT_EQ(
                RunShell("truncate -s " + std::to_string(kSmallSectors * 512) + " " + Quote(fs)),
                0);
        }
        EXPECT_EQ(RunShell("ntfsfix -n " + Quote(fs) + " >/dev/null"), 0) << "cut after " << k;
        EXPECT_EQ(Sha("ntfscat " + Quote(fs) + " f.bin"), want) << "cut after " << k;
        if (cut) {
            // The restore run again: its extend's mount replays what the
            // cut left, and the volume ends grown and consistent. (A mount
            // without the journal refuses the volume until then.)
            CDisk* disk = Build(pristine.path);
            ASSERT_TRUE(disk != nullptr && !Used(disk).empty());
            part = Used(disk).front();
            {
                CVolumeWriter writer;
                ASSERT_EQ(writer.InitVolumeWriter(part), 0u);
                EXPECT_EQ(writer.ExtendFS(), 0u) << "cut after " << k;
            }
            Forget();
            fs = Extract(pristine);
            EXPECT_GT(NtfsBytes(fs), pristine.sectors * 512 - 4096) << "again after cut " << k;
            EXPECT_EQ(RunShell("ntfsfix -n " + Quote(fs) + " >/dev/null"), 0) << "again " << k;
            EXPECT_EQ(Sha("ntfscat " + Quote(fs) + " f.bin"), want) << "again " << k;
        }
        if (!cut) {
            EXPECT_EQ(rc, 0u);
            break;
        }
        ASSERT_LT(k, 200) << "the extend never ends";
    }
}

}  // namespace
