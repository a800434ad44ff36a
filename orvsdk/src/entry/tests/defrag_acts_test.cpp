// Defragmentation, MFT compaction and the cluster map of partitions of GPT
// disk images, through their acts: the files read back the same, fsck.fat
// finds the volume sound, a cut leaves a sound volume, and the runs a
// volume's driver does not offer are refused with nothing written.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "entry/stub1man.h"
#include "fsprogress/defrag_sinks.h"
#include "orv/acts.h"
#include "runtime/engine_state.h"
#include "stub1/disk.h"
#include "stub1/testing/model_fixture.h"
#include "testing/sha256.h"
#include "testing/tools.h"

namespace {

using plat::testing::Quote;
using plat::testing::RunShell;

// A sector number. Tools that want bytes get it times 512, so the partition begins at byte
// 1048576.
constexpr uint64_t kPartStart = 2048;
constexpr uint64_t kPartSectors = 49152;  // 24 MiB

// Gives a command prefix with a "%s" where the tool's name goes. The "@@" suffix is the mtools
// notation for a byte offset into the image, so the tools work on the partition without extracting
// it.
std::string Part(const std::string& image) {
    return "MTOOLS_SKIP_CHECK=1 %s -i " + Quote(image) + "@@" + std::to_string(kPartStart * 512);
}

std::string Mtool(const std::string& image, const std::string& tool) {
    // The placeholder stands before the image's path, so find meets it first even if the path
    // itself held "%s".
    std::string s = Part(image);
    return s.replace(s.find("%s"), 2, tool);
}

// A host that accepts every report and stops at a bad block.
int32_t Accept(int32_t question, int32_t*) {
    // Question 52 is answered 0 and the others 1; the second argument is left unwritten.
    return question == 52 ? 0 : 1;
}

// Runs the acts against a disk image with the lock layers replaced and a host callback that
// answers by itself. Each helper builds, reads or checks the same partition, at kPartStart for
// kPartSectors.
class DefragActs : public ModelFixtureOn<CStubMan> {
protected:
    void TearDown() override {
        // CritAns is a global, so the value found in SetUp goes back here; otherwise later tests
        // would run with Accept still installed.
        CritAns = m_keptCritAns;
        ModelFixtureOn<CStubMan>::TearDown();
    }
    void SetUp() override {
        ModelFixtureOn<CStubMan>::SetUp();
        // Saved after the base SetUp, so a value that step may install is the one restored.
        m_keptCritAns = CritAns;
        CritAns = &Accept;
        CBaseObj::m_lockEnable = 1;
        TestLayers().lockForWrite = [](const char*, int, void** handle) -> uint32_t {
            *handle = nullptr;
            return 0;
        };
        TestLayers().unlock = [](void*) {};
        TestLayers().lockFullDisk = [](uint32_t, int) { return 1; };
        TestLayers().unlockFullDisk = [](uint32_t, int) {};
    }
    // A 32 MiB GPT disk whose one partition holds FAT16 of 1 KiB clusters
    // with files split around the holes of deleted ones.
    std::string MakeFragmentedFat(const std::string& name) {
        const std::string image = Disk(name);
        // mkfs.fat counts --offset in sectors but the size in 1 KiB blocks, hence kPartSectors / 2
        // = 24576. Two sectors to a cluster make the 1 KiB clusters.
        EXPECT_EQ(
            RunShell("mkfs.fat -F 16 -s 2 -n FRAG --offset " + std::to_string(kPartStart) + " " +
                     Quote(image) + " " + std::to_string(kPartSectors / 2) + " >/dev/null"),
            0);
        const std::string src = m_dir / "src";
        // Starts from an empty directory, so files of an earlier call cannot linger.
        EXPECT_EQ(RunShell("rm -rf " + Quote(src) + " && mkdir -p " + Quote(src)), 0);
        std::string small;
        // 1500 bytes fill two 1 KiB clusters, so the 24 files lay down a row of two-cluster
        // pieces.
        for (int i = 0; i < 24; ++i) {
            const std::string f = src + "/s" + std::to_string(i);
            EXPECT_EQ(RunShell("head -c 1500 /dev/urandom > " + Quote(f)), 0);
            small += " " + Quote(f);
        }
        EXPECT_EQ(
            RunShell(Mtool(image, "mmd") + " ::/dir && " + Mtool(image, "mcopy") + small + " ::/"),
            0);
        // Removing s0, s2 and so on up to s22 opens twelve holes of two clusters, kept apart by
        // the odd files that stay. This has to follow the copying of all 24, or there would be no
        // holes between files.
        std::string gone;
        for (int i = 0; i < 24; i += 2) {
            gone += " ::/s" + std::to_string(i);
        }
        EXPECT_EQ(RunShell(Mtool(image, "mdel") + gone), 0);
        // 20000 bytes need 20 clusters, so a file placed in the two-cluster holes has to be split.
        // They go into a subdirectory, which gives the run a directory with entries to keep right
        // as well.
        for (int i = 0; i < 3; ++i) {
            const std::string f = src + "/b" + std::to_string(i);
            EXPECT_EQ(RunShell("head -c 20000 /dev/urandom > " + Quote(f) + " && " +
                               Mtool(image, "mcopy") + " " + Quote(f) + " ::/dir/"),
                      0);
        }
        return image;
    }
    std::string Disk(const std::string& name) {
        // The partition ends 25 MiB into the 32 MiB image (1 MiB before it and 24 MiB of its own),
        // which leaves room for the backup GPT at the end.
        const std::string image = Truncated(name, 32);
        EXPECT_EQ(
            RunShell("sgdisk -o -n 1:" + std::to_string(kPartStart) + ":+" +
                     std::to_string(kPartSectors) + " -t 1:0700 " + Quote(image) + " >/dev/null"),
            0);
        return image;
    }
    // Each file's SHA-256 as mtools reads it.
    std::map<std::string, std::string> Files(const std::string& image) {
        std::map<std::string, std::string> files;
        const std::string out = m_dir / "out.bin";
        // Two of the small files that survive the deletion, the first and the last, and the three
        // large ones.
        for (const std::string& f :
             {std::string("::/s1"), std::string("::/s23"), std::string("::/dir/b0"),
              std::string("::/dir/b1"), std::string("::/dir/b2")}) {
            // The old output is removed first: mcopy would ask before overwriting it, and a copy
            // that failed would leave the previous file's content to be hashed.
            RunShell("rm -f " + Quote(out) + " && " + Mtool(image, "mcopy") + " " + f + " " +
                     Quote(out));
            files[f] = plat::testing::Sha256Of(out);
        }
        return files;
    }
    bool FsckClean(const std::string& image, std::string* out) {
        // fsck.fat checks a volume from its first byte, so the partition is cut out into part.img.
        // That copy stays behind, and the cut test repairs it in place.
        const std::string img = m_dir / "part.img";
        RunShell("dd if=" + Quote(image) + " of=" + Quote(img) +
                 " bs=1M iflag=skip_bytes,count_bytes skip=" + std::to_string(kPartStart * 512) +
                 " count=" + std::to_string(kPartSectors * 512) + " conv=sparse status=none");
        // With -n nothing is repaired, so only a volume that needs no change gives exit status 0.
        return RunShell("fsck.fat -n " + Quote(img), out) == 0;
    }
    // Builds the model anew from the image and gives its first used partition, or null when there
    // is no disk or no such partition. The tests call it again after Forget rather than keep the
    // old pointer.
    CPartition* First(const std::string& image) {
        CDisk* disk = BuildWithVolumes(image);
        if (disk == nullptr) {
            return nullptr;
        }
        std::vector<CPartition*> used = Used(disk);
        return used.empty() ? nullptr : used.front();
    }
    // The partition is named by its handle, not its pointer, as in the act's record; fields not
    // set here stay zero.
    uint32_t Defrag(CPartition* part, uint32_t flags) {
        _DEFRAGMENT_PARAMS p{};
        p.partitionHandle = part->GetHandle();
        p.defragFlags = flags;
        return m_man->DefragmentPartition(&p, sizeof p, nullptr);
    }
    CritAnsProc m_keptCritAns = nullptr;
    uint32_t Compact(CPartition* part, uint32_t flags) {
        _COMPACT_MFT_PARAMS p{};
        p.partitionHandle = part->GetHandle();
        p.compactFlags = flags;
        return m_man->CompactMFT(&p, sizeof p, nullptr);
    }
};

// The fragmented volume defragmented: the files read back the same, the
// volume is sound, a second run moves nothing; an analysis, a planned run
// and a compaction of FAT write nothing.
TEST_F(DefragActs, FatVolumeDefragmented) {
    ORV_REQUIRE_TOOL("sgdisk", "mkfs.fat", "mcopy", "mdel", "mmd", "fsck.fat");
    const std::string image = MakeFragmentedFat("disk.img");
    const auto files = Files(image);
    const std::string original = plat::testing::Sha256Of(image);
    CPartition* part = First(image);
    ASSERT_NE(part, nullptr);
    ASSERT_TRUE(part->IsFAT());

    // One run that must leave the image as it was, with the result it must give.
    struct NoWrite {
        const char* name;
        int writeEnable;
        uint32_t flags;
        bool compact;
        uint32_t want;
    };
    // The analysis and both MFT rows run with writing enabled, so an unchanged image there is the
    // act's own doing. The planned row is a full defragmentation held back by writeEnable 0 alone.
    // Compacting FAT succeeds with nothing to do, while an MFT-only defragmentation of it is
    // refused.
    const NoWrite quiet[] = {
        {"analysis only", 1, kDefragAnalyzeOnly, false, 0},
        {"planned", 0, 0, false, 0},
        {"compaction of FAT", 1, 3, true, 0},
        {"MFT of FAT", 1, kDefragMftOnly, false, api::kEngBadOpCode},
    };
    for (const NoWrite& q : quiet) {
        SCOPED_TRACE(q.name);
        CBaseObj::m_writeEnable = q.writeEnable;
        EXPECT_EQ(q.compact ? Compact(part, q.flags) : Defrag(part, q.flags), q.want);
        // Writing is enabled just around the act, so hashing and the next row start with it off.
        CBaseObj::m_writeEnable = 0;
        EXPECT_EQ(plat::testing::Sha256Of(image), original);
    }

    CBaseObj::m_writeEnable = 1;
    EXPECT_EQ(Defrag(part, kDefragDirsFirst | kDefragSizeLast), 0u);
    CBaseObj::m_writeEnable = 0;
    Forget();
    const std::string once = plat::testing::Sha256Of(image);
    // Without this the test would also pass for a run that did nothing.
    EXPECT_NE(once, original) << "clusters moved";
    std::string out;
    EXPECT_TRUE(FsckClean(image, &out)) << out;
    EXPECT_EQ(Files(image), files);

    // The second run reads the volume from the image as the first left it, with the same flags;
    // other flags could ask for another order and move clusters again.
    part = First(image);
    ASSERT_NE(part, nullptr);
    CBaseObj::m_writeEnable = 1;
    EXPECT_EQ(Defrag(part, kDefragDirsFirst | kDefragSizeLast), 0u);
    CBaseObj::m_writeEnable = 0;
    Forget();
    EXPECT_EQ(plat::testing::Sha256Of(image), once) << "nothing left to move";
}

// The defragmentation with the device gone after k writes, each k in turn:
// every file reads back the same, and fsck.fat brings the volume back to a
// sound one without touching a file. (The run is not restart-protected: a
// cut can leave clusters copied but not yet freed and, while a directory
// moves, its "." entry naming the old place; both are repairs that lose
// nothing, which the repair below shows.)
TEST_F(DefragActs, FatDefragCutAfterEachWrite) {
    ORV_REQUIRE_TOOL("sgdisk", "mkfs.fat", "mcopy", "mdel", "mmd", "fsck.fat");
    const std::string base = MakeFragmentedFat("base.img");
    const auto files = Files(base);
    const std::string image = m_dir / "cut.img";
    const std::string img = m_dir / "part.img";
    // Negative until the first pass, which runs without a limit, has counted the writes of a whole
    // run.
    int total = -1;
    int notClean = 0;
    // With 5 writes in a whole run, the passes are the counting one, then k = 0 to 4, each cut
    // short, and k = 5, which has budget enough to finish and ends the loop.
    for (int k = 0;; ++k) {
        // Each pass starts from a fresh copy, since the one before has changed the image.
        ASSERT_EQ(RunShell("cp --sparse=always " + Quote(base) + " " + Quote(image)), 0);
        CPartition* part = First(image);
        ASSERT_NE(part, nullptr);
        CBaseObj::m_writeEnable = 1;
        // Cleared after the model is built, so that only writes of the defragmentation count
        // toward total and the budget.
        Device().writes = 0;
        Device().writeBudget = total < 0 ? -1 : k;
        const uint32_t r = Defrag(part, 0);
        const int written = Device().writes;
        // The limit is lifted before anything else runs, so the cut touches the defragmentation
        // alone.
        Device().writeBudget = -1;
        CBaseObj::m_writeEnable = 0;
        Forget();
        if (total < 0) {
            ASSERT_EQ(r, 0u);
            total = written;
            // Guards the test itself: a run of two writes or fewer would leave hardly any place to
            // cut.
            ASSERT_GT(total, 2);
            // The loop's ++k turns this into 0, the first cut.
            k = -1;
            continue;
        }
        SCOPED_TRACE("cut after " + std::to_string(k) + " of " + std::to_string(total));
        // Checked before any repair: the files must be readable in the state the cut left.
        EXPECT_EQ(Files(image), files);
        std::string out;
        if (!FsckClean(image, &out)) {
            ++notClean;
            std::string repair;
            // fsck.fat gives a nonzero status when it has corrected something, so 0 cannot be
            // demanded here. The -n run after it is what shows the repaired volume sound.
            EXPECT_NE(RunShell("fsck.fat -a " + Quote(img), &repair), 8) << repair;
            EXPECT_EQ(RunShell("fsck.fat -n " + Quote(img), &repair), 0) << repair;
            // Files reads through the disk image, so the repaired partition goes back into it.
            // Without notrunc, dd would cut off the image behind the partition, with the backup
            // GPT.
            ASSERT_EQ(RunShell("dd if=" + Quote(img) + " of=" + Quote(image) +
                               " bs=1M oflag=seek_bytes seek=" + std::to_string(kPartStart * 512) +
                               " conv=notrunc status=none"),
                      0);
            EXPECT_EQ(Files(image), files) << "after the repair";
        }
        if (k >= total) {
            EXPECT_EQ(r, 0u);
            EXPECT_TRUE(FsckClean(image, &out)) << out;
            break;
        }
        // A run that lost its device must report it and not claim success.
        EXPECT_NE(r, 0u);
    }
    // The number is for information; a cut that needs a repair is no failure.
    std::printf("defragmentation cuts needing a repair: %d of %d\n", notClean, total);
}

// An NTFS volume whose files lie in the holes of truncated ones: act 519
// runs the NTFS defragmenter (ntfscat reads every file back the same and
// ntfsfix finds the volume sound); the MFT controls are not offered, and
// those runs are refused before anything is written.
TEST_F(DefragActs, NtfsVolumeDefragmented) {
    ORV_REQUIRE_TOOL("sgdisk", "mkntfs", "ntfscp", "ntfstruncate", "ntfscat", "ntfsls", "ntfsfix");
    const std::string image = Disk("ntfs.img");
    const std::string ntfs = m_dir / "volume.img";
    // The volume is made in a file of its own, exactly as long as the partition, and told its
    // later start sector with -p, so the boot sector fits once it is copied in.
    ASSERT_EQ(RunShell("truncate -s " + std::to_string(kPartSectors * 512) + " " + Quote(ntfs) +
                       " && mkntfs -q -F -Q -s 512 -p " + std::to_string(kPartStart) +
                       " -H 255 -S 63 -L WIN " + Quote(ntfs) + " >/dev/null"),
              0)
        << "mkntfs";
    const std::string src = m_dir / "src";
    auto copyIn = [&](const std::string& name, uint64_t bytes) {
        return RunShell("head -c " + std::to_string(bytes) + " /dev/urandom > " + Quote(src) +
                        " && ntfscp -f " + Quote(ntfs) + " " + Quote(src) + " " + name +
                        " >/dev/null");
    };
    // ntfstruncate takes an inode number, so ntfsls -i lists the names with their inodes and awk
    // picks the one wanted.
    auto truncate = [&](const std::string& name, uint64_t size) {
        return RunShell("ntfstruncate -f " + Quote(ntfs) + " $(ntfsls -i -f " + Quote(ntfs) +
                        " | awk '$2==\"" + name + "\"{print $1}') " + std::to_string(size) +
                        " >/dev/null");
    };
    for (int i = 0; i < 8; ++i)
        ASSERT_EQ(copyIn("f" + std::to_string(i), 256 * 1024), 0);
    std::string freeText;
    plat::testing::RunShellStdout(
        "ntfsinfo -m " + Quote(ntfs) + " 2>/dev/null | awk '/Free Clusters/{print $3}'", &freeText);
    const uint64_t freeClusters = std::strtoull(freeText.c_str(), nullptr, 10);
    // Text that could not be read becomes 0 and stops here. The bound also keeps freeClusters -
    // 300 below from wrapping around.
    ASSERT_GT(freeClusters, 1000u);
    // Fills the volume but for about 300 clusters of 4096 bytes: with 4000 free, the file takes
    // 3700, or 15155200 bytes.
    ASSERT_EQ(copyIn("pad", (freeClusters - 300) * 4096), 0);
    // Each 256 KiB file of 64 clusters shrinks to one cluster, which opens four holes of 63.
    for (int i = 0; i < 8; i += 2)
        ASSERT_EQ(truncate("f" + std::to_string(i), 4000), 0);
    // 300 KiB are 75 clusters, more than one of the holes holds, so a file that lands there is
    // split.
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(copyIn("r" + std::to_string(i), 300 * 1024), 0);
    // Emptied only now: earlier, the new files could have been laid in one piece in its space. The
    // room it frees is what the defragmenter has to work with.
    ASSERT_EQ(truncate("pad", 0), 0);
    auto sums = [&](const std::string& volume) {
        std::string all;
        // The four files written last and the four left whole; the truncated ones are not
        // compared.
        for (const char* f : {"r0", "r1", "r2", "r3", "f1", "f3", "f5", "f7"}) {
            std::string one;
            plat::testing::RunShellStdout("ntfscat -f " + Quote(volume) + " " + f + " | sha256sum",
                                          &one);
            all += one;
        }
        return all;
    };
    const std::string files = sums(ntfs);
    ASSERT_EQ(RunShell("dd if=" + Quote(ntfs) + " of=" + Quote(image) +
                       " bs=512 seek=" + std::to_string(kPartStart) + " conv=notrunc status=none"),
              0);
    const std::string before = plat::testing::Sha256Of(image);
    CPartition* part = First(image);
    ASSERT_NE(part, nullptr);
    ASSERT_TRUE(part->IsNTFS());
    // Writing is on for the refused runs too, so the unchanged hash shows the refusal and not a
    // planned run.
    CBaseObj::m_writeEnable = 1;
    EXPECT_EQ(Defrag(part, kDefragMftOnly | kDefragSizeFirst), api::kEngBadOpCode);
    EXPECT_EQ(Compact(part, 3), api::kEngBadOpCode);
    CBaseObj::m_writeEnable = 0;
    EXPECT_EQ(plat::testing::Sha256Of(image), before);
    CBaseObj::m_writeEnable = 1;
    EXPECT_EQ(Defrag(part, kDefragSizeFirst), 0u);
    CBaseObj::m_writeEnable = 0;
    Forget();
    EXPECT_NE(plat::testing::Sha256Of(image), before) << "clusters moved";
    // The ntfs tools read a bare volume, so the partition is copied out again, over the file it
    // was made in.
    ASSERT_EQ(RunShell("dd if=" + Quote(image) + " of=" + Quote(ntfs) +
                       " bs=512 skip=" + std::to_string(kPartStart) +
                       " count=" + std::to_string(kPartSectors) + " status=none"),
              0);
    std::string out;
    EXPECT_EQ(RunShell("ntfsfix -n " + Quote(ntfs), &out), 0) << out;
    EXPECT_EQ(sums(ntfs), files);
}

// The cluster map: a record of exactly the head and the packed cells is
// filled, one byte less answers the size needed; the cells read back
// through the reader the record names.
TEST_F(DefragActs, ClustersMap) {
    ORV_REQUIRE_TOOL("sgdisk", "mkfs.fat", "mcopy", "mdel", "mmd");
    const std::string image = MakeFragmentedFat("disk.img");
    const std::string before = plat::testing::Sha256Of(image);
    CPartition* part = First(image);
    ASSERT_NE(part, nullptr);
    constexpr uint32_t kCells = 1000;
    const size_t need = sizeof(_GET_CLUSTERS_MAP) + ClustersMapBytes(kCells);
    // Pins the size of head and cells together, so a change to the record's layout or the packing
    // shows up here.
    ASSERT_EQ(need, 419u);
    // Eight bytes of 0xEE follow the record proper, to show a write past its end.
    std::vector<uint8_t> record(need + 8, 0xEE);
    auto* map = reinterpret_cast<_GET_CLUSTERS_MAP*>(record.data());
    map->partHandle = part->GetHandle();
    map->elementCount = kCells;
    map->roomLength = need - 1;
    // First the buffer itself is a byte short at 418, then the buffer is long enough but
    // roomLength says 0. Both calls must fail and store 419 in roomLength.
    EXPECT_EQ(m_man->GetVolumeClustersMap(record.data(), need - 1, nullptr),
              api::kEngParamTooSmall);
    EXPECT_EQ(uint64_t(map->roomLength), need);
    map->roomLength = 0;
    EXPECT_EQ(m_man->GetVolumeClustersMap(record.data(), need, nullptr), api::kEngParamTooSmall);
    EXPECT_EQ(uint64_t(map->roomLength), need);
    // Succeeds with no field set again, because the refusal just before left the needed size in
    // roomLength.
    EXPECT_EQ(m_man->GetVolumeClustersMap(record.data(), need, nullptr), 0u);
    EXPECT_EQ(uint64_t(map->elements), kCells);
    EXPECT_EQ(uint64_t(map->mapLength), ClustersMapBytes(kCells) + 24);
    // The record carries the reader's address as a plain value. It is compared with elementState
    // before it is called.
    auto reader = reinterpret_cast<int32_t (*)(const void*, uint64_t)>(map->elementReader);
    ASSERT_EQ(reader, &elementState);
    int counts[8] = {};
    for (uint64_t i = 0; i < kCells; ++i) {
        // The reader gets the address 20 bytes into the record, not its start, and a cell index
        // from 0 to 999.
        const int32_t s = reader(record.data() + 20, i);
        ASSERT_GE(s, 0);
        ASSERT_LT(s, 3);
        ++counts[s];
    }
    EXPECT_GT(counts[1] + counts[2], 0) << "the files' clusters";
    EXPECT_GT(counts[0], 0) << "the free end of the volume";
    EXPECT_EQ(record[need], 0xEE) << "nothing past the record";
    // A partition without a file system has no map.
    Forget();
    EXPECT_EQ(plat::testing::Sha256Of(image), before);
}

}  // namespace
