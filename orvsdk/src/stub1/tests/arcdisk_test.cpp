// Disk archives: the range arithmetic, the layout runs, the fit of a
// restore, the free-space name and the texts beside a disk archive.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "archive/arc_records.h"
#include "archive/imgref.h"
#include "archive/na_file.h"
#include "macxio/bio.h"
#include "stub1/arc/arc.h"
#include "stub1/arc/arc_validate.h"
#include "stub1/arc/arcdisk.h"
#include "stub1/disk.h"
#include "stub1/testing/arc_run_kit.h"
#include "stub1/testing/model_fixture.h"
#include "testing/sha256.h"
#include "testing/tools.h"

namespace {

TEST(ArcDiskRanges, Intersection) {
    struct Case {
        uint64_t s1, l1, s2, l2, start, length;
    };
    // In the last row the first range runs past the largest 64-bit value: UINT64_MAX - 4 plus 10
    // wraps to 5. An end worked out by plain addition would lie before its start and lose the
    // one-sector overlap.
    const Case cases[] = {
        {0, 10, 5, 10, 5, 5},    // [0,10) and [5,15)
        {0, 10, 5, 5, 5, 5},     // [0,10) and [5,10)
        {0, 10, 10, 10, 0, 0},   // touching: empty
        {0, 3, 2, 3, 2, 1},      // odd lengths: midpoints alone would miss it
        {2, 3, 0, 3, 2, 1},      // either order
        {0, 100, 40, 2, 40, 2},  // one inside the other
        {40, 2, 0, 100, 40, 2},
        {7, 9, 7, 9, 7, 9},  // equal ranges overlap wholly
        {0, 1, 1, 1, 0, 0},
        {5, 0, 0, 10, 0, 0},  // an empty range overlaps nothing
        {UINT64_MAX - 4, 10, UINT64_MAX - 2, 1, UINT64_MAX - 2, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.s1) + "+" + std::to_string(c.l1) + " / " +
                     std::to_string(c.s2) + "+" + std::to_string(c.l2));
        // 99 is in none of the expected results, so a row that expects 0 and 0 also proves that
        // both outputs are written for an empty overlap.
        uint64_t start = 99;
        uint64_t length = 99;
        GetIntersection(c.s1, c.l1, c.s2, c.l2, &start, &length);
        EXPECT_EQ(start, c.start);
        EXPECT_EQ(length, c.length);
    }
    uint64_t start = 99;
    // With one output pointer null the call does nothing at all: the overlap would start at 5, yet
    // start keeps its 99.
    GetIntersection(0, 10, 5, 10, &start, nullptr);
    EXPECT_EQ(start, 99u);
}

// A partition-table sector with the given slot types and starts.
std::vector<uint8_t> TableSector(std::vector<std::pair<uint8_t, uint32_t>> slots,
                                 bool signature = true) {
    // The table begins at byte 446 with 16 bytes a slot, the type at offset 4 and the first sector
    // at offset 8. There is room for four slots, and a longer list would run into the signature.
    std::vector<uint8_t> s(512, 0);
    for (size_t i = 0; i < slots.size(); ++i) {
        s[446 + 16 * i + 4] = slots[i].first;
        // The field of slot 0 begins at byte 454, which is not a multiple of four, so the value is
        // copied bytewise and not stored through a uint32_t pointer.
        std::memcpy(&s[446 + 16 * i + 8], &slots[i].second, 4);
    }
    if (signature) {
        s[510] = 0x55;
        s[511] = 0xAA;
    }
    return s;
}

TEST(ArcDiskRanges, NextExtendedBootRecord) {
    // Type 0x0F counts as extended just as 0x05 does, and the ordinary 0x07 slot before it is
    // passed over.
    EXPECT_EQ(CDisk::GetNextEPRPosition(0, TableSector({{0x07, 2048}, {0x0F, 40960}}).data()),
              40960u);
    // The last extended slot counts; the base is added.
    EXPECT_EQ(CDisk::GetNextEPRPosition(
                  40960, TableSector({{0x05, 100}, {0x83, 63}, {0x05, 8000}}).data()),
              48960u);
    // The chain ends: no extended slot, or no signature.
    EXPECT_EQ(CDisk::GetNextEPRPosition(40960, TableSector({{0x83, 63}}).data()), 0u);
    // An extended slot is present here, so the missing signature alone ends the chain. Zero can
    // mean "no further record" because sector 0 holds the main table.
    EXPECT_EQ(CDisk::GetNextEPRPosition(0, TableSector({{0x05, 2048}}, false).data()), 0u);
    EXPECT_EQ(CDisk::GetNextEPRPosition(0, nullptr), 0u);
}

// 128 entries of 128 bytes are 16384 bytes. With 512-byte sectors that is 32 sectors: 32 + 2 = 34
// at the front, for the protective MBR and the header, and 32 + 1 = 33 at the back. With 4096-byte
// sectors it is 4, giving 6 and 5, the last run starting at 1000 - 5 = 995.
TEST(ArcDiskRanges, GptLayoutRuns) {
    // 128 entries of 512-byte sectors: 34 sectors at the start, 33 at the end.
    EXPECT_EQ(ArcGptLayoutRuns(512, 128, 1 << 20),
              (std::vector<ArcSectorRun>{{0, 34}, {(1 << 20) - 33, 33}}));
    // 4 KiB sectors: one header and four entry sectors.
    EXPECT_EQ(ArcGptLayoutRuns(4096, 128, 1000), (std::vector<ArcSectorRun>{{0, 6}, {995, 5}}));
    // Both runs together need 34 + 33 = 67 sectors, so a disk of 66 has no room for them and gets
    // no runs.
    EXPECT_TRUE(ArcGptLayoutRuns(512, 128, 66).empty());
    // A sector size of zero gives an empty list and must not be divided by.
    EXPECT_TRUE(ArcGptLayoutRuns(0, 128, 1000).empty());
}

TEST(ArcDiskFit, TwiceLargerDiskDoubles) {
    // The odd last size would show a rounding loss in the doubling. The sum is 4458177 sectors,
    // against a disk of 8916354, which is exactly 200 percent.
    const uint64_t parts[] = {409600, 1048576, 3000001};
    uint64_t sum = 0;
    for (uint64_t p : parts) {
        sum += p;
    }
    const uint32_t p = ArcFitPercent(2 * sum, sum);
    EXPECT_EQ(p, 200u);
    for (uint64_t size : parts) {
        EXPECT_EQ(ArcFitSize(size, p), 2 * size);
    }
    // A disk no larger, or nothing to fit: no fit.
    EXPECT_EQ(ArcFitPercent(sum, sum), 100u);
    // A smaller disk also gives 100, so the percentage does not drop below the archived sizes.
    EXPECT_EQ(ArcFitPercent(sum / 2, sum), 100u);
    EXPECT_EQ(ArcFitPercent(1000, 0), 100u);
    // A large disk does not overflow.
    EXPECT_EQ(ArcFitPercent(uint64_t{1} << 62, uint64_t{1} << 61), 200u);
    // 2^61 times 200 does not fit into 64 bits, though the result after dividing by 100 does. The
    // same holds for the percentage above, where 2^62 times 100 would overflow.
    EXPECT_EQ(ArcFitSize(uint64_t{1} << 61, 200), uint64_t{1} << 62);
    // 999 * 150 / 100 is 1498.5, and the half sector is dropped, so a fitted size is not rounded
    // up.
    EXPECT_EQ(ArcFitSize(999, 150), 1498u);
}

// The folder is kept with either kind of slash. The file name loses its extension, is cut or
// padded with underscores to four characters and has its dots replaced: "a.b.c" becomes "a_b_".
// Then come the disk number, "00" and ".f00".
TEST(ArcDiskNames, FreeSpaceName) {
    EXPECT_EQ(ArcFreeSpaceName("/backups/Data.vbf", 128), "/backups/Data12800.f00");
    EXPECT_EQ(ArcFreeSpaceName("/backups/ab", 128), "/backups/ab__12800.f00");
    EXPECT_EQ(ArcFreeSpaceName("a.b.c.vbf", 129), "a_b_12900.f00");
    // This reads as "Disk", then 130, then "00". The 1 of "Disk1" is the fifth character and falls
    // away.
    EXPECT_EQ(ArcFreeSpaceName("x\\y\\Disk1.vbf", 130), "x\\y\\Disk13000.f00");
    EXPECT_EQ(ArcFreeSpaceName("", 128), "____12800.f00");
}

// A reference of `length` bytes with the three texts and an identifier.
std::vector<uint8_t> Ref(size_t length, const std::string& file, const std::string& index) {
    // The record starts all zero, so the bytes behind the last text stay zero. There is no bounds
    // check: length has to cover the fixed part, the texts and whatever imgRef_SetGUID adds.
    std::vector<uint8_t> r(length, 0);
    auto* ref = reinterpret_cast<imgref_*>(r.data());
    ref->length = uint16_t(length);
    ref->kind = 4;
    size_t at = imgref_::kOffTexts;
    // The first of the three texts is empty, just its terminating zero. The file name follows,
    // then the index name, each with its own zero.
    r[at++] = 0;
    std::memcpy(&r[at], file.c_str(), file.size() + 1);
    at += file.size() + 1;
    std::memcpy(&r[at], index.c_str(), index.size() + 1);
    EXPECT_EQ(imgRef_SetGUID(ref, 0x1122334455667788ull, 1), 1u);
    return r;
}

TEST(ArcDiskNames, ReferenceFileNameReplaced) {
    std::vector<uint8_t> r = Ref(400, "/b/ab", "/b/ab.vfi");
    auto* ref = reinterpret_cast<imgref_*>(r.data());
    // The new name is a string of its own and not a pointer into the record, so the record can be
    // rewritten from it.
    const std::string name = ArcFreeSpaceName(imgRef_GetFileName(ref), 128);
    ASSERT_TRUE(ArcSetRefFileName(ref, name.c_str()));
    // The name grows from 5 to 16 characters. The index name stored behind it and the identifier
    // have to survive that, and the record's total length has to stay 400.
    EXPECT_STREQ(imgRef_GetFileName(ref), "/b/ab__12800.f00");
    EXPECT_STREQ(imgRef_GetIdxFName(ref), "/b/ab.vfi");
    EXPECT_EQ(imgRef_GetGUID(ref), 0x1122334455667788ull);
    EXPECT_EQ(ref->length, 400u);
    // A name that does not fit leaves the record as it was.
    const std::vector<uint8_t> before = r;
    // 300 characters do not fit beside the other contents of the 400-byte record. The whole record
    // is compared, so a half-done change would show.
    EXPECT_FALSE(ArcSetRefFileName(ref, std::string(300, 'x').c_str()));
    EXPECT_EQ(r, before);
}

TEST(ArcDiskTexts, InfoText) {
    // The identifier is printed as two 32-bit halves. The disc number 2 appears twice, at the end
    // of the DiskID line and in the last line, while 128 is the disk the archive was made of.
    const std::vector<uint8_t> t =
        ArcInfoText(0x0123456789abcdefull, 2, 128, "host-of-a-very-long-name", "Fri Jan  1");
    ASSERT_EQ(t.size(), kArcInfoTextSize);
    const std::string text(reinterpret_cast<const char*>(t.data()));
    EXPECT_EQ(text,
              "DiskID: 01234567:89abcdef:2\r\nArchive of the disk #128 \r\n"
              "Computer name: host-of-a-very-long-name\r\nCD creation time:  Fri Jan  1\r\n"
              "CD Disk #2\r\n");
    // The text ends at its first zero, and the rest of the fixed-size block has to be zero as
    // well.
    for (size_t i = text.size(); i < t.size(); ++i) {
        ASSERT_EQ(t[i], 0) << i;
    }
    // The computer name is cut at 51 characters.
    const std::vector<uint8_t> longName = ArcInfoText(0, 1, 0, std::string(80, 'c').c_str(), "t");
    const std::string shown(reinterpret_cast<const char*>(longName.data()));
    // The line end is part of the search, so 50 or 52 characters of the name would both fail.
    EXPECT_NE(shown.find("Computer name: " + std::string(51, 'c') + "\r\n"), std::string::npos);
}

TEST(ArcDiskTexts, DiscVolumesOfADiskArchiveLiveInMemory) {
    // 0x104 is 4 with one more bit set and has to be handled in the same way.
    for (uint32_t code : {4u, 5u, 0x104u}) {
        CNAFile* file = nullptr;
        ASSERT_EQ(DiskArchiveCB(code, nullptr, nullptr, &file, nullptr), 0u) << code;
        ASSERT_NE(file, nullptr);
        const char text[] = "VImg";
        EXPECT_EQ(file->WriteFile(text, 4), 0u);
        EXPECT_EQ(file->GetFileSize(), 4u);
        // The callback hands the file object over, and the caller deletes it.
        delete file;
    }
    // A caller that passes no place for the file still gets success.
    EXPECT_EQ(DiskArchiveCB(4, nullptr, nullptr, nullptr, nullptr), 0u);
}

TEST(ArcDiskTexts, BootSectorKeepsTableAndSignature) {
    std::vector<uint8_t> archived(512, 0xAB);
    std::vector<uint8_t> current(512, 0x11);
    for (size_t i = 440; i < 510; ++i) {
        // Each byte of this range gets its own value, 184 to 253, none equal to the 0xAB of the
        // archived sector, so a copy that is shifted or too long shows up.
        current[i] = uint8_t(i);
    }
    std::vector<uint8_t> out(512);
    ArcMergeBootSector(archived.data(), current.data(), 512, out.data());
    for (size_t i = 0; i < 512; ++i) {
        // Kept from the disk are the four bytes at 440 and the 64 table bytes at 446. The boot
        // code, bytes 444 and 445 and the last two bytes come from the archive.
        const bool kept = (i >= 440 && i < 444) || (i >= 446 && i < 510);
        ASSERT_EQ(out[i], kept ? current[i] : archived[i]) << i;
    }
    // In place over the current sector.
    ArcMergeBootSector(archived.data(), current.data(), 512, current.data());
    EXPECT_EQ(current, out);
}

using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::RunShellStdout;

// What sfdisk reads of an image's tables, the image's own name taken out.
// GPT entry names are not kept by an archive: `withNames` false leaves them
// out.
std::string Dump(const std::string& image, bool withNames = true) {
    std::string out;
    RunShellStdout("sfdisk -d " + Quote(image), &out);
    std::string shown;
    size_t at = 0;
    while (at < out.size()) {
        size_t end = out.find('\n', at);
        // The newline stays with its line. A last line without one runs to the end of the text,
        // which also ends the loop.
        end = end == std::string::npos ? out.size() : end + 1;
        std::string line = out.substr(at, end - at);
        at = end;
        // This line holds the image's own path, which differs between two images with equal
        // tables.
        if (line.rfind("device:", 0) == 0) {
            continue;
        }
        const size_t name = line.find(", name=");
        if (!withNames && name != std::string::npos) {
            // Everything from the name to the end of the line is dropped, and the newline is put
            // back.
            line = line.substr(0, name) + "\n";
        }
        const size_t colon = line.find(" : ");
        if (colon != std::string::npos) {
            // Finds the last character before the partition number, so "/d/disk.img2 : start="
            // becomes "p2 : start=" and two images under different names can be compared.
            const size_t digits = line.find_last_not_of("0123456789", colon - 1);
            line = "p" + line.substr(digits + 1);
        }
        shown += line;
    }
    return shown;
}

// The checksums of the FAT volume's files at that sector, by mtools.
std::string FatFiles(const std::string& image, uint64_t sector) {
    std::string out;
    // Prints each file's name and the SHA-256 of its contents. The volume is reached by its byte
    // offset in the image, not through the partition table, so this works while the tables are
    // damaged. If the volume cannot be listed the result is empty.
    RunShellStdout("for f in $(mdir -b -i " + Quote(image) + "@@" + std::to_string(sector * 512) +
                       " ::/ 2>/dev/null); do echo $f; mtype -i " + Quote(image) + "@@" +
                       std::to_string(sector * 512) + " $f | sha256sum; done",
                   &out);
    return out;
}

// fsck.fat -n of the volume at that sector of the image; its exit code.
int CheckFat(const std::string& dir, const std::string& image, uint64_t sector, uint64_t count) {
    // The volume is copied into a file of its own because fsck.fat is run on a whole file.
    // part.img in that folder is overwritten and removed again.
    const std::string part = dir + "/part.img";
    RunShell("dd if=" + Quote(image) + " of=" + Quote(part) + " bs=512 skip=" +
             std::to_string(sector) + " count=" + std::to_string(count) + " status=none");
    // With -n nothing is repaired, so the result tells how the volume stands; 0 means that no
    // errors were found.
    const int r = RunShell("fsck.fat -n " + Quote(part) + " >/dev/null 2>&1");
    ::unlink(part.c_str());
    return r;
}

// Start and size are in 512-byte sectors; fat is the FAT width handed to mkfs.fat.
struct Volume {
    uint64_t start;
    uint64_t size;
    int fat;
};

class ArcDiskRecreate : public ModelFixture {
protected:
    void SetUp() override {
        ModelFixture::SetUp();
        // The lock hook answers 1 and the unlock hook does nothing, so no real lock is needed for
        // an image file.
        TestLayers().lockFullDisk = [](uint32_t, int) { return 1; };
        TestLayers().unlockFullDisk = [](uint32_t, int) {};
    }

    // A disk image of `mib` MiB with sfdisk's table and a FAT volume of a
    // few files on each of `volumes`.
    std::string MakeDisk(const std::string& name, uint64_t mib, const std::string& table,
                         const std::vector<Volume>& volumes) {
        const std::string image = Truncated(name, mib);
        // The table text holds real newlines, so echo passes it to sfdisk as several lines.
        EXPECT_EQ(RunShell("echo " + Quote(table) + " | sfdisk -q " + Quote(image)), 0);
        int n = 0;
        for (const Volume& v : volumes) {
            EXPECT_EQ(RunShell("mkfs.fat -F " + std::to_string(v.fat) + " --offset " +
                               std::to_string(v.start) + " " + Quote(image) + " " +
                               std::to_string(v.size / 2) + " >/dev/null"),
                      0);
            const std::string at = Quote(image) + "@@" + std::to_string(v.start * 512);
            // n runs on across the volumes, so no two files of a disk share a name or a size:
            // 1000, 78777, 156554 bytes and so on. A restore that mixed up two volumes would
            // therefore show.
            for (int i = 0; i < 3; ++i, ++n) {
                const std::string file = m_dir / ("f" + std::to_string(n));
                EXPECT_EQ(RunShell("head -c " + std::to_string(1000 + 77777 * n) +
                                   " /dev/urandom > " + Quote(file) + " && mcopy -i " + at + " " +
                                   Quote(file) + " ::/F" + std::to_string(n) + ".BIN"),
                          0);
            }
        }
        return image;
    }

    // The whole-disk header a backup of the model writes, read back.
    ArcDiskPlan PlanOf(CDisk* disk, std::vector<CPartition*>* children, bool* free) {
        // Puts together by hand the header that a restore would read: the fixed part, the area
        // that describes the disk, then one reference slot for each child. The sizes of both
        // variable parts are needed before the header is made.
        std::vector<uint8_t> area;
        EXPECT_EQ(ArcDescribeDisk(disk, nullptr, &area, children, free), 0u);
        std::vector<uint8_t> own = OwnRef();
        const auto* ref = reinterpret_cast<const imgref_*>(own.data());
        const uint32_t slot = ArcRefSlotSize(ref);
        std::vector<uint8_t> h =
            ArcMakeDiskHeader(disk, nullptr, 0, kArcKindDisk, uint32_t(area.size()),
                              uint32_t(slot * children->size()));
        EXPECT_FALSE(h.empty());
        std::memcpy(h.data() + IMGHDR::kFixedSize, area.data(), area.size());
        size_t at = IMGHDR::kFixedSize + area.size();
        for (size_t i = 0; i < children->size(); ++i, at += slot) {
            // The slots are filled from the same reference, so the plan gets the right number of
            // children but no distinct file names.
            const std::vector<uint8_t> r = ArcRefSlot(ref, kArcRefPartition);
            std::memcpy(h.data() + at, r.data(), r.size());
        }
        // The count is a single byte in the header, and the reader needs it to know how many slots
        // follow the area.
        reinterpret_cast<IMGHDR*>(h.data())->refCount = uint8_t(children->size());
        ArcDiskPlan plan;
        EXPECT_EQ(ArcReadDiskPlan(h.data(), h.size(), &plan), 0u);
        return plan;
    }

    static std::vector<uint8_t> OwnRef() { return Ref(300, "/b/disk.vbf", "/b/disk.vfi"); }

    // Recreates the plan on a zeroed disk of `mib` MiB; each partition
    // gets the archived one's sectors from `source`.
    uint32_t Recreate(const std::string& source, const std::string& target, uint64_t mib,
                      const ArcDiskPlan& plan, int fit, uint32_t* restored) {
        ::unlink(target.c_str());
        // Truncated takes a bare file name, so the folder is cut off; target has to lie in the
        // fixture's own folder.
        Truncated(target.substr(target.rfind('/') + 1), mib);
        CDisk* disk = Build(target);
        EXPECT_NE(disk, nullptr);
        if (disk == nullptr) {
            return 1;
        }
        CBaseObj::m_writeEnable = 1;
        // Preparing the disk, recreating the partitions and finishing run in this order, each one
        // just when the step before returned 0. The write flag is lowered again on failure as
        // well.
        uint32_t r = ArcPrepareDisk(disk, plan);
        if (r == 0) {
            r = ArcRecreatePartitions(
                disk, plan, fit,
                [&](CPartition* made, const ArcDiskPlan::Entry& e, float, float) {
                    // The smaller of the two sizes is copied, so a larger archived partition
                    // cannot run over the end of the new one.
                    const uint64_t n = std::min(made->GetSize(), e.Size());
                    // notrunc keeps dd from cutting the target image off behind the copied part.
                    // With bs=512 the skip, seek and count values are plain sector numbers.
                    return RunShell("dd if=" + Quote(source) + " of=" + Quote(target) +
                                    " bs=512 conv=notrunc status=none skip=" +
                                    std::to_string(e.Start()) +
                                    " seek=" + std::to_string(made->GetStart()) +
                                    " count=" + std::to_string(n)) == 0
                               ? 0u
                               : 1u;
                },
                restored);
        }
        if (r == 0) {
            r = ArcFinishDisk(disk, plan);
        }
        CBaseObj::m_writeEnable = 0;
        return r;
    }
};

TEST_F(ArcDiskRecreate, MbrWithLogicalPartitions) {
    ORV_REQUIRE_TOOL("sfdisk", "mkfs.fat", "mcopy", "mtype", "fsck.fat");
    const std::vector<Volume> volumes = {
        {2048, 131072, 32}, {135168, 65536, 16}, {202752, 131072, 32}};
    const std::string image =
        MakeDisk("disk.img", 256,
                 "label: dos\nlabel-id: 0x1234abcd\nstart=2048,size=131072,type=c,bootable\n"
                 "start=133120,size=264192,type=5\nstart=135168,size=65536,type=6\n"
                 "start=202752,size=131072,type=b\n",
                 volumes);
    const std::string before = Dump(image);
    std::string files[3];
    for (int i = 0; i < 3; ++i) {
        files[i] = FatFiles(image, volumes[i].start);
        ASSERT_FALSE(files[i].empty());
    }
    CDisk* disk = BuildWithVolumes(image);
    ASSERT_NE(disk, nullptr);
    std::vector<CPartition*> children;
    bool free = false;
    const ArcDiskPlan plan = PlanOf(disk, &children, &free);
    ASSERT_EQ(children.size(), 3u);
    // The extended partition ends at sector 397312 of 524288, so the disk has free space to
    // report.
    EXPECT_TRUE(free);
    // Four entries but three children: the container has an entry and no archive of its own, so
    // its child index is -1 and the volumes behind it number on from there.
    ASSERT_EQ(plan.entries.size(), 4u);  // the extended partition's too
    EXPECT_FALSE(plan.gpt);
    EXPECT_TRUE(plan.entries[1].extended);
    EXPECT_EQ(plan.entries[1].Start(), 133120u);
    EXPECT_EQ(plan.entries[0].child, 0);
    EXPECT_EQ(plan.entries[1].child, -1);
    EXPECT_EQ(plan.entries[3].child, 2);
    EXPECT_EQ(plan.entries[2].Start(), 135168u);
    EXPECT_FALSE(plan.entries[2].Primary());
    EXPECT_EQ(plan.entries[3].Type(), 0x0B);
    Forget();

    const std::string target = m_dir / "target.img";
    uint32_t restored = 0;
    ASSERT_EQ(Recreate(image, target, 256, plan, 0, &restored), 0u);
    EXPECT_EQ(restored, 3u);
    // The comparison takes in the disk signature, the bootable mark and the types along with the
    // places.
    EXPECT_EQ(Dump(target), before);
    for (int i = 0; i < 3; ++i) {
        // The volumes are checked at their original sectors, since a restore without a fit must
        // not move them.
        EXPECT_EQ(CheckFat(m_dir.path(), target, volumes[i].start, volumes[i].size), 0) << i;
        EXPECT_EQ(FatFiles(target, volumes[i].start), files[i]) << i;
    }
}

TEST_F(ArcDiskRecreate, GptKeepsIdentifiers) {
    ORV_REQUIRE_TOOL("sfdisk", "mkfs.fat", "mcopy", "mtype", "fsck.fat", "sgdisk");
    const std::vector<Volume> volumes = {{2048, 131072, 32}, {133120, 65536, 16}};
    const std::string image =
        MakeDisk("disk.img", 128,
                 "label: gpt\nlabel-id: 0C2A1F6E-7A42-4E43-9B1B-6D5B0A9F4E11\nfirst-lba: 34\n"
                 "start=2048,size=131072,type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B,"
                 "uuid=1B7A3C55-0D2E-4F8A-9E61-2C4B5A6D7E8F,attrs=\"RequiredPartition\"\n"
                 "start=133120,size=65536,type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7,"
                 "uuid=2C8B4D66-1E3F-4A9B-8F72-3D5C6B7E8F90\n",
                 volumes);
    const std::string before = Dump(image, false);
    CDisk* disk = BuildWithVolumes(image);
    ASSERT_NE(disk, nullptr);
    std::vector<CPartition*> children;
    bool free = false;
    const ArcDiskPlan plan = PlanOf(disk, &children, &free);
    ASSERT_EQ(children.size(), 2u);
    EXPECT_TRUE(plan.gpt);
    Forget();

    const std::string target = m_dir / "target.img";
    uint32_t restored = 0;
    ASSERT_EQ(Recreate(image, target, 128, plan, 0, &restored), 0u);
    EXPECT_EQ(restored, 2u);
    EXPECT_EQ(Dump(target, false), before);
    // sfdisk's dump does not compare the two copies of the table; sgdisk verifies the headers,
    // their checksums and the copy at the disk's end.
    EXPECT_EQ(RunShell("sgdisk -v " + Quote(target) + " | grep -q 'No problems found'"), 0);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(CheckFat(m_dir.path(), target, volumes[i].start, volumes[i].size), 0) << i;
    }
}

// Sector `at` of an image, or writes `bytes` there.
std::vector<uint8_t> SectorOf(const std::string& image, uint64_t at, uint64_t count = 1) {
    std::vector<uint8_t> out(count * 512);
    const int fd = ::open(image.c_str(), O_RDONLY);
    // A short read fails the test here; the bytes not read would be zeros.
    EXPECT_EQ(::pread(fd, out.data(), out.size(), off_t(at * 512)), ssize_t(out.size()));
    ::close(fd);
    return out;
}
void PutSectors(const std::string& image, uint64_t at, const std::vector<uint8_t>& bytes) {
    // The image is opened without O_CREAT or O_TRUNC, so just these bytes of an existing file
    // change.
    const int fd = ::open(image.c_str(), O_WRONLY);
    EXPECT_EQ(::pwrite(fd, bytes.data(), bytes.size(), off_t(at * 512)), ssize_t(bytes.size()));
    ::close(fd);
}

std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) {
        // i * 7 alone repeats every 256 bytes and would make all sectors alike. The i / 511 term
        // shifts each sector against the one before, so data put back at a neighbouring sector
        // does not match.
        v[i] = uint8_t(seed + i * 7 + i / 511);
    }
    return v;
}

class ArcDiskArchive : public ArcDiskRecreate {
protected:
    // Backs the disk of `image` up into `path` as the record asks.
    uint32_t Backup(const std::string& image, uint32_t flags, const std::string& path) {
        CDisk* disk = BuildWithVolumes(image);
        EXPECT_NE(disk, nullptr);
        if (disk == nullptr) {
            return 1;
        }
        // The record is declared before the archive object that is given a pointer to it, so it is
        // destroyed after it.
        const std::vector<uint8_t> rec = arcrun::BackupRecord(path, flags);
        CNewArchive arc(m_man.get());
        EXPECT_EQ(arc.SetBackupInfo(reinterpret_cast<const _BACKUP_INFO*>(rec.data())), 0u);
        // Physical mode: the data of the partitions is read.
        CBaseObj::m_writeEnable = 1;
        const uint32_t r = disk->Vbf_ArcBackupObj(&arc, nullptr, nullptr, 0, 100);
        CBaseObj::m_writeEnable = 0;
        Forget();
        return r;
    }

    // Restores the archive at `path` onto the disk of `image` (writes
    // enabled), the restore record asking for `flags`.
    uint32_t Restore(const std::string& image, const std::string& path, uint32_t flags = 0,
                     int fit = 0, int budget = -1) {
        CDisk* disk = BuildWithVolumes(image);
        EXPECT_NE(disk, nullptr);
        if (disk == nullptr) {
            return 1;
        }
        // The device goes after `budget` writes, as at a power cut.
        Device().writes = 0;
        // The default of -1 sets no limit. Any other value is the number of writes let through
        // before the device fails.
        Device().writeBudget = budget;
        CNewArchive arc(m_man.get());
        EXPECT_EQ(arcrun::CreateOver(&arc, path), 0u);
        arcrun::SetRestoreRecord(&arc, flags, uint16_t(fit));
        CBaseObj::m_writeEnable = 1;
        const uint32_t r = disk->Vbf_ArcRestore(&arc);
        CBaseObj::m_writeEnable = 0;
        // The count is taken before the archive is closed and the model dropped. The tests that
        // cut a restore use it as the upper bound of their cuts.
        m_lastWrites = Device().writes;
        // The limit is lifted here, otherwise later work on the device would fail too.
        Device().writeBudget = -1;
        arc.Close(1);
        Forget();
        return r;
    }

    int m_lastWrites = 0;

    std::string Mbr3(const std::string& name) {
        // The logical volumes take 69632 to 102399 and 104448 to 137215, with the second extended
        // boot record at 102400 in the gap between them. Sectors 137216 to 198655 are free inside
        // the extended partition, and the disk is free from 198656 on.
        return MakeDisk(name, 128,
                        "label: dos\nlabel-id: 0x0badcafe\nstart=2048,size=65536,type=c\n"
                        "start=67584,size=131072,type=5\nstart=69632,size=32768,type=6\n"
                        "start=104448,size=32768,type=e\n",
                        {{2048, 65536, 16}, {69632, 32768, 16}, {104448, 32768, 16}});
    }
};

TEST_F(ArcDiskArchive, MbrArchiveRestoresOnlyTheBootCode) {
    ORV_REQUIRE_TOOL("sfdisk", "mkfs.fat", "mcopy");
    const std::string image = Mbr3("disk.img");
    std::vector<uint8_t> s0 = SectorOf(image, 0);
    const std::vector<uint8_t> code = Pattern(440, 3);
    // sfdisk's own sector is not enough here: the code needs recognisable contents so that its
    // return can be told from what was there before.
    std::copy(code.begin(), code.end(), s0.begin());
    PutSectors(image, 0, s0);
    const std::string path = m_dir / "mbr.vbf";
    ASSERT_EQ(Backup(image, kArcBackupMbr, path), 0u);
    ASSERT_EQ(RunShell("test -s " + Quote(path)), 0);

    // Other boot code, another table and signature on the disk.
    ASSERT_EQ(
        RunShell("printf 'label: dos\\nlabel-id: 0x11112222\\nstart=4096,size=8192,type=83\\n' "
                 "| sfdisk -q " +
                 Quote(image)),
        0);
    std::vector<uint8_t> other = SectorOf(image, 0);
    const std::vector<uint8_t> otherCode = Pattern(440, 99);
    std::copy(otherCode.begin(), otherCode.end(), other.begin());
    PutSectors(image, 0, other);
    // Taken after the new table was written, since it is this table, not the archived one, that
    // has to be there after the restore.
    const std::string tables = Dump(image);
    ASSERT_EQ(Restore(image, path), 0u);
    const std::vector<uint8_t> after = SectorOf(image, 0);
    EXPECT_TRUE(std::equal(code.begin(), code.end(), after.begin()));
    // From byte 440 on the sector has to match the disk as it was just before the restore.
    EXPECT_TRUE(std::equal(other.begin() + 440, other.end(), after.begin() + 440));
    EXPECT_EQ(Dump(image), tables);
}

TEST_F(ArcDiskArchive, FirstTrackStopsAtTheFirstPartition) {
    ORV_REQUIRE_TOOL("sfdisk", "mkfs.fat", "mcopy", "mtype", "fsck.fat");
    const std::string image = Mbr3("disk.img");
    // Sectors 1 to 2047 are everything between the table and the first partition at 2048.
    const std::vector<uint8_t> loader = Pattern(2047 * 512, 5);
    PutSectors(image, 1, loader);
    const std::string path = m_dir / "track.vbf";
    ASSERT_EQ(Backup(image, kArcBackupFirstTrack, path), 0u);

    // The loader area lost, and a disk whose first partition starts earlier
    // than the archived area ends.
    const std::string files = FatFiles(image, 2048);
    PutSectors(image, 1, std::vector<uint8_t>(2047 * 512, 0));
    std::vector<uint8_t> table = SectorOf(image, 0);
    ASSERT_EQ(Restore(image, path, kArcBackupFirstTrack), 0u);
    EXPECT_EQ(SectorOf(image, 1, 2047), loader);
    // The table sector is left as it was, although it lies directly in front of the restored area.
    EXPECT_EQ(SectorOf(image, 0), table);
    EXPECT_EQ(FatFiles(image, 2048), files);

    ASSERT_EQ(
        RunShell("printf 'label: dos\\nlabel-id: 0x0badcafe\\nstart=1024,size=66560,type=c\\n' "
                 "| sfdisk -q " +
                 Quote(image)),
        0);
    // With the partition now starting at 1024, sectors 1024 to 2047 of the archived area belong to
    // it. They are saved here to show that the restore leaves them alone.
    const std::vector<uint8_t> partHead = SectorOf(image, 1024, 1024);
    PutSectors(image, 1, std::vector<uint8_t>(1023 * 512, 0));
    ASSERT_EQ(Restore(image, path, kArcBackupFirstTrack), 0u);
    // Of the 2047 archived sectors just the first 1023 come back, which fill sectors 1 to 1023 in
    // front of the partition.
    EXPECT_EQ(SectorOf(image, 1, 1023),
              std::vector<uint8_t>(loader.begin(), loader.begin() + 1023 * 512));
    EXPECT_EQ(SectorOf(image, 1024, 1024), partHead);
}

TEST_F(ArcDiskArchive, LayoutArchivesBringTheTablesBack) {
    ORV_REQUIRE_TOOL("sfdisk", "sgdisk", "mkfs.fat", "mcopy", "mtype");
    struct Case {
        const char* name;
        bool gpt;
    };
    for (const Case c : {Case{"mbr", false}, Case{"gpt", true}}) {
        SCOPED_TRACE(c.name);
        const std::string image =
            c.gpt ? MakeDisk(std::string(c.name) + ".img", 64,
                             "label: gpt\nfirst-lba: 34\nstart=2048,size=32768,type=L\n"
                             "start=34816,size=16384,type=L\n",
                             {{2048, 32768, 16}, {34816, 16384, 12}})
                  : Mbr3(std::string(c.name) + ".img");
        const std::string before = Dump(image);
        const std::string files = FatFiles(image, 2048);
        const std::string path = m_dir / (std::string(c.name) + ".vbf");
        ASSERT_EQ(Backup(image, kArcBackupLayout, path), 0u);
        // Every table sector lost.
        PutSectors(image, 0, std::vector<uint8_t>(34 * 512, 0));
        if (c.gpt) {
            // 64 MiB are 131072 sectors, and the last 33 hold the backup entries and header.
            PutSectors(image, (64 << 11) - 33, std::vector<uint8_t>(33 * 512, 0));
        } else {
            // The two extended boot records, one at the start of the extended partition and one in
            // front of the second logical volume. Without them neither logical volume can be
            // found.
            PutSectors(image, 67584, std::vector<uint8_t>(512, 0));
            PutSectors(image, 102400, std::vector<uint8_t>(512, 0));
        }
        ASSERT_EQ(Restore(image, path), 0u);
        EXPECT_EQ(Dump(image), before);
        // The volume's files were not archived, so equal checksums mean that the restore wrote
        // nothing over them.
        EXPECT_EQ(FatFiles(image, 2048), files);
        if (c.gpt) {
            EXPECT_EQ(RunShell("sgdisk -v " + Quote(image) + " | grep -q 'No problems found'"), 0);
        }
    }
}

TEST_F(ArcDiskArchive, LayoutThatDoesNotFitWritesNothing) {
    ORV_REQUIRE_TOOL("sfdisk", "mkfs.fat", "mcopy");
    const std::string image =
        MakeDisk("big.img", 64, "label: gpt\nstart=2048,size=32768,type=L\n", {{2048, 32768, 16}});
    const std::string path = m_dir / "layout.vbf";
    ASSERT_EQ(Backup(image, kArcBackupLayout, path), 0u);
    // The partition ends at sector 34816 and would fit into the 65536 sectors of this disk. The
    // archived copy of the table near sector 131039 would not.
    const std::string small = Truncated("small.img", 32);
    const std::string sha = plat::testing::Sha256Of(small);
    EXPECT_EQ(Restore(small, path), 0x11009u);
    // The refusal has to come before the first write; a table written at the front and then an
    // error would change the checksum.
    EXPECT_EQ(plat::testing::Sha256Of(small), sha);
}

TEST_F(ArcDiskArchive, WholeDiskBackupWipeRestore) {
    ORV_REQUIRE_TOOL("sfdisk", "mkfs.fat", "mcopy", "mtype", "fsck.fat");
    const std::vector<Volume> volumes = {
        {2048, 65536, 16}, {69632, 32768, 16}, {104448, 32768, 16}};
    // Both ways of backing up are run, without flags and with kArcBackupOneToOne, and both have to
    // give the same tables and files.
    for (const uint32_t flags : {0u, kArcBackupOneToOne}) {
        SCOPED_TRACE(flags);
        const std::string image = Mbr3("disk.img");
        const std::string before = Dump(image);
        std::vector<std::string> files;
        for (const Volume& v : volumes) {
            files.push_back(FatFiles(image, v.start));
        }
        const std::string path = m_dir / "Disk.vbf";
        ASSERT_EQ(Backup(image, flags, path), 0u);
        std::string listing;
        RunShellStdout("ls -l " + Quote(m_dir.path()), &listing);
        const std::string wiped = m_dir / "wiped.img";
        ::unlink(wiped.c_str());
        Truncated("wiped.img", 128);
        // The folder's listing is added to the message so that a failure shows which archive files
        // the backup made.
        ASSERT_EQ(Restore(wiped, path), 0u) << listing;
        EXPECT_EQ(Dump(wiped), before);
        for (size_t i = 0; i < volumes.size(); ++i) {
            EXPECT_EQ(CheckFat(m_dir.path(), wiped, volumes[i].start, volumes[i].size), 0) << i;
            EXPECT_EQ(FatFiles(wiped, volumes[i].start), files[i]) << i;
        }
        // The next pass uses the same names, so its backup and images have to start from a folder
        // without them.
        RunShell("rm -f " + Quote(m_dir.path()) + "/Disk* " + Quote(m_dir.path()) + "/*.img");
    }
}

// A set copied off its discs or moved to another folder: the children
// are found beside the disk archive.
TEST_F(ArcDiskArchive, MovedWholeDiskArchiveRestores) {
    ORV_REQUIRE_TOOL("sfdisk", "mkfs.fat", "mcopy", "mtype", "fsck.fat");
    const std::vector<Volume> volumes = {
        {2048, 65536, 16}, {69632, 32768, 16}, {104448, 32768, 16}};
    const std::string image = Mbr3("disk.img");
    const std::string before = Dump(image);
    std::vector<std::string> files;
    for (const Volume& v : volumes) {
        files.push_back(FatFiles(image, v.start));
    }
    // The backup writes several files that begin with "Disk", so the pattern moves the disk
    // archive together with its children.
    ASSERT_EQ(Backup(image, kArcBackupOneToOne, m_dir / "Disk.vbf"), 0u);
    const std::string moved = m_dir / "moved";
    ASSERT_EQ(RunShell("mkdir " + Quote(moved) + " && mv " + Quote(m_dir.path()) + "/Disk* " +
                       Quote(moved)),
              0);
    Truncated("wiped.img", 128);
    const std::string wiped = m_dir / "wiped.img";
    // The folder the backup was made in no longer holds any of the archives, so a child looked for
    // just at its old path would not be found.
    ASSERT_EQ(Restore(wiped, moved + "/Disk.vbf"), 0u);
    EXPECT_EQ(Dump(wiped), before);
    for (size_t i = 0; i < volumes.size(); ++i) {
        EXPECT_EQ(CheckFat(m_dir.path(), wiped, volumes[i].start, volumes[i].size), 0) << i;
        EXPECT_EQ(FatFiles(wiped, volumes[i].start), files[i]) << i;
    }
}

TEST_F(ArcDiskArchive, WholeGptDiskBackupWipeRestore) {
    ORV_REQUIRE_TOOL("sfdisk", "sgdisk", "mkfs.fat", "mcopy", "mtype", "fsck.fat");
    const std::vector<Volume> volumes = {{2048, 65536, 16}, {67584, 32768, 16}};
    const std::string image =
        MakeDisk("disk.img", 64,
                 "label: gpt\nlabel-id: 5E1D3A00-1111-4222-8333-944455556666\nfirst-lba: 34\n"
                 "start=2048,size=65536,type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B,"
                 "uuid=6A1D3A00-1111-4222-8333-944455556666\n"
                 "start=67584,size=32768,type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7,"
                 "uuid=7B1D3A00-1111-4222-8333-944455556666\n",
                 volumes);
    // The names are left out on both sides, as the archive does not keep them.
    const std::string before = Dump(image, false);
    std::vector<std::string> files;
    for (const Volume& v : volumes) {
        files.push_back(FatFiles(image, v.start));
    }
    const std::string path = m_dir / "Gpt.vbf";
    ASSERT_EQ(Backup(image, 0, path), 0u);
    const std::string wiped = m_dir / "wiped.img";
    Truncated("wiped.img", 64);
    ASSERT_EQ(Restore(wiped, path), 0u);
    EXPECT_EQ(Dump(wiped, false), before);
    EXPECT_EQ(RunShell("sgdisk -v " + Quote(wiped) + " | grep -q 'No problems found'"), 0);
    // The protective MBR's boot code came back from the archive.
    const std::vector<uint8_t> code = SectorOf(image, 0);
    EXPECT_TRUE(std::equal(code.begin(), code.begin() + 440, SectorOf(wiped, 0).begin()));
    for (size_t i = 0; i < volumes.size(); ++i) {
        EXPECT_EQ(CheckFat(m_dir.path(), wiped, volumes[i].start, volumes[i].size), 0) << i;
        EXPECT_EQ(FatFiles(wiped, volumes[i].start), files[i]) << i;
    }
}

// The partitions of sfdisk's dump: start and size of each.
std::vector<std::pair<uint64_t, uint64_t>> Extents(const std::string& image) {
    std::string out;
    // Lines without a start and size, such as the label, print nothing. An extended partition has
    // both, so it appears in the list between the primary and the logical ones.
    RunShellStdout("sfdisk -d " + Quote(image) +
                       " | sed -n 's/.*start= *\\([0-9]*\\), size= *\\([0-9]*\\).*/\\1 \\2/p'",
                   &out);
    std::vector<std::pair<uint64_t, uint64_t>> list;
    std::istringstream in(out);
    uint64_t a = 0;
    uint64_t b = 0;
    while (in >> a >> b) {
        list.emplace_back(a, b);
    }
    return list;
}

TEST_F(ArcDiskArchive, FitOntoATwiceLargerDiskDoublesThePartitions) {
    ORV_REQUIRE_TOOL("sfdisk", "mkfs.fat", "mcopy", "mtype", "fsck.fat");
    // The partitions fill the disk: on a twice larger one each doubles.
    const std::string image =
        MakeDisk("disk.img", 128,
                 "label: dos\nstart=2048,size=86016,type=6\nstart=88064,size=174080,type=6\n",
                 {{2048, 86016, 16}, {88064, 174080, 16}});
    std::vector<std::string> files = {FatFiles(image, 2048), FatFiles(image, 88064)};
    const std::string path = m_dir / "Fit.vbf";
    ASSERT_EQ(Backup(image, 0, path), 0u);
    const std::string big = m_dir / "big.img";
    Truncated("big.img", 256);
    // The last argument asks for the fit, and the flags stay 0.
    ASSERT_EQ(Restore(big, path, 0, 1), 0u);
    const auto parts = Extents(big);
    ASSERT_EQ(parts.size(), 2u);
    const uint64_t archived[] = {86016, 174080};
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        // Twice the size, give or take the alignment of its ends.
        EXPECT_GE(parts[i].second + 4096, 2 * archived[i]);
        // The slack is in sectors: 4096 are 2 MiB. For the first partition, doubled to 172032, the
        // size may lie between 167936 and 177848; the extra hundredth leaves room for rounding of
        // the percentage.
        EXPECT_LE(parts[i].second, 2 * archived[i] + 2 * archived[i] / 100 + 4096);
        EXPECT_EQ(CheckFat(m_dir.path(), big, parts[i].first, parts[i].second), 0);
        EXPECT_EQ(FatFiles(big, parts[i].first), files[i]);
    }
    // Growing the first partition has to push the second one along, so they must not overlap.
    EXPECT_GE(parts[1].first, parts[0].first + parts[0].second);
    // Logical partitions are spread too, inside an extended partition to
    // the disk's end.
    const std::string logical =
        MakeDisk("logical.img", 128,
                 "label: dos\nstart=2048,size=86016,type=6\nstart=88064,size=174080,type=5\n"
                 "start=90112,size=172032,type=6\n",
                 {{2048, 86016, 16}, {90112, 172032, 16}});
    const std::string logicalFiles = FatFiles(logical, 90112);
    const std::string logicalPath = m_dir / "Log.vbf";
    ASSERT_EQ(Backup(logical, 0, logicalPath), 0u);
    ::unlink(big.c_str());
    Truncated("big.img", 256);
    ASSERT_EQ(Restore(big, logicalPath, 0, 1), 0u);
    const auto spread = Extents(big);
    // Entry 1 is the extended partition and entry 2 the logical one inside it.
    ASSERT_EQ(spread.size(), 3u);
    EXPECT_GE(spread[2].second + 4096, 2 * 172032u);
    // 256 MiB are 524288 sectors, and the extended partition has to reach exactly that end.
    EXPECT_EQ(spread[1].first + spread[1].second, uint64_t{256} << 11);
    EXPECT_EQ(CheckFat(m_dir.path(), big, spread[2].first, spread[2].second), 0);
    EXPECT_EQ(FatFiles(big, spread[2].first), logicalFiles);
    // Primary, then logical partitions with free space behind them: all
    // grow by the same share, the last one cut at the disk's end.
    const std::string three = Mbr3("three.img");
    const std::string threeFiles = FatFiles(three, 104448);
    const std::string threePath = m_dir / "Three.vbf";
    ASSERT_EQ(Backup(three, 0, threePath), 0u);
    ::unlink(big.c_str());
    Truncated("big.img", 256);
    ASSERT_EQ(Restore(big, threePath, 0, 1), 0u);
    const auto grown = Extents(big);
    ASSERT_EQ(grown.size(), 4u);
    EXPECT_EQ(CheckFat(m_dir.path(), big, grown[3].first, grown[3].second), 0);
    EXPECT_EQ(FatFiles(big, grown[3].first), threeFiles);
    // No fit onto a disk of the same size: the archived places.
    const std::string same = m_dir / "same.img";
    Truncated("same.img", 128);
    // The fit is asked for again, but a disk no larger than the archived one leaves nothing to
    // spread.
    ASSERT_EQ(Restore(same, path, 0, 1), 0u);
    EXPECT_EQ(Extents(same), Extents(image));
}

// Each cut of a whole-disk restore leaves every archived volume either
// whole, with the archive's files, or no file system fsck.fat accepts; the
// old volumes that were there never come back as they were.
TEST_F(ArcDiskArchive, WholeDiskRestoreCutAtEachWrite) {
    ORV_REQUIRE_TOOL("sfdisk", "mkfs.fat", "mcopy", "mtype", "fsck.fat");
    struct Case {
        const char* name;
        bool gpt;
        uint32_t flags;
        int fit;
    };
    const std::string gptTable =
        "label: gpt\nfirst-lba: 34\nstart=2048,size=65536,type=L\n"
        "start=69632,size=32768,type=L\nstart=104448,size=32768,type=L\n";
    const std::vector<Volume> volumes = {
        {2048, 65536, 16}, {69632, 32768, 16}, {104448, 32768, 16}};
    // File-system aware and sector by sector (its free space filled too),
    // MBR with logical partitions and GPT, and a fit onto a larger disk.
    for (const Case c : {Case{"mbr", false, 0, 0}, Case{"mbr raw", false, kArcBackupOneToOne, 0},
                         Case{"gpt", true, 0, 0}, Case{"mbr fit", false, 0, 1}}) {
        SCOPED_TRACE(c.name);
        RunShell("rm -f " + Quote(m_dir.path()) + "/Disk*");
        const std::string image =
            c.gpt ? MakeDisk("disk.img", 128, gptTable, volumes) : Mbr3("disk.img");
        std::vector<std::string> files;
        for (const Volume& v : volumes) {
            files.push_back(FatFiles(image, v.start));
        }
        const std::string path = m_dir / "Disk.vbf";
        ASSERT_EQ(Backup(image, c.flags, path), 0u);
        // The target holds other volumes at the same places.
        const uint64_t mib = c.fit ? 256 : 128;
        // The volumes have the same places, file names and sizes, but their contents are fresh
        // random bytes. The checksums therefore tell an old volume from a restored one.
        const std::string old = c.gpt ? MakeDisk("old.img", mib, gptTable, volumes)
                                      : MakeDisk("old.img", mib,
                                                 "label: dos\nstart=2048,size=65536,type=c\n"
                                                 "start=67584,size=131072,type=5\n"
                                                 "start=69632,size=32768,type=6\n"
                                                 "start=104448,size=32768,type=e\n",
                                                 volumes);
        const std::string target = m_dir / "target.img";
        ASSERT_EQ(RunShell("cp --sparse=always " + Quote(old) + " " + Quote(target)), 0);
        // An uncut run comes first. It gives the number of writes, the finished table and the
        // files at each place, against which the cut runs are measured.
        ASSERT_EQ(Restore(target, path, 0, c.fit), 0u);
        const int total = m_lastWrites;
        ASSERT_GT(total, 0);
        const std::string done = Dump(target);
        // The files of the archive, by the place each volume got.
        std::map<uint64_t, std::string> restored;
        const auto places = Extents(target);
        for (const auto& [start, size] : places) {
            // The extended partition is in the list too but holds no file system of its own, so it
            // drops out here and three volumes remain.
            if (CheckFat(m_dir.path(), target, start, size) == 0) {
                restored[start] = FatFiles(target, start);
            }
        }
        ASSERT_EQ(restored.size(), volumes.size());
        for (size_t i = 0; i < volumes.size(); ++i) {
            // The map is ordered by start sector, as volumes is, so the nth entry of one belongs
            // to the nth of the other even when a fit has moved the starts.
            EXPECT_EQ(std::next(restored.begin(), long(i))->second, files[i]) << i;
        }
        const int step = std::max(1, total / 30);
        // The first ten cuts are taken one by one, later ones in steps of a thirtieth of all
        // writes. With 300 writes that is 0 to 9, then 10, 20 and so on to 290.
        for (int k = 0; k < total; k += (k < 10 ? 1 : step)) {
            SCOPED_TRACE("cut after " + std::to_string(k) + " of " + std::to_string(total));
            ASSERT_EQ(RunShell("cp --sparse=always " + Quote(old) + " " + Quote(target)), 0);
            // k is below the number of writes a full restore needs, so each of these runs must
            // report a failure.
            EXPECT_NE(Restore(target, path, 0, c.fit, k), 0u);
            // Until the first table write the old disk stands as it was.
            // After it, every volume the table names is either restored,
            // with the archive's files, or no volume fsck.fat accepts.
            const std::string tables = Dump(target);
            // The old table was made without the archived label-id, so its dump differs from the
            // archive's even where the partitions have the same places.
            if (tables == Dump(old)) {
                continue;
            }
            for (const auto& [start, size] : Extents(target)) {
                // A volume that fsck.fat rejects is an allowed outcome: nobody can take it for a
                // good one.
                if (CheckFat(m_dir.path(), target, start, size) != 0) {
                    continue;
                }
                // An accepted volume has to be at a place where the uncut restore also put one,
                // and its files have to be the archive's.
                ASSERT_EQ(restored.count(start), 1u) << tables;
                EXPECT_EQ(FatFiles(target, start), restored[start]) << start;
            }
            // Run again, the restore completes.
            if (k % 7 == 0) {
                // This runs on the disk as the cut left it, without a new copy of the old image,
                // so it has to cope with half-written tables.
                ASSERT_EQ(Restore(target, path, 0, c.fit), 0u);
                EXPECT_EQ(Dump(target), done);
                for (const auto& [start, fileList] : restored) {
                    EXPECT_EQ(FatFiles(target, start), fileList) << start;
                }
            }
        }
    }
}

// The single-purpose restores cut at each write: run again they complete,
// and no partition's data is touched.
TEST_F(ArcDiskArchive, LayoutAndBootRestoresCutAtEachWrite) {
    ORV_REQUIRE_TOOL("sfdisk", "mkfs.fat", "mcopy", "mtype");
    const std::string image = Mbr3("disk.img");
    // The first track gets a pattern so that its loss and its return can be seen.
    PutSectors(image, 1, Pattern(2047 * 512, 9));
    const std::string before = Dump(image);
    const std::string files = FatFiles(image, 69632);
    struct Case {
        uint32_t kind;
        const char* name;
    };
    for (const Case c : {Case{kArcBackupLayout, "layout"}, Case{kArcBackupFirstTrack, "track"},
                         Case{kArcBackupMbr, "mbr"}}) {
        SCOPED_TRACE(c.name);
        const std::string path = m_dir / (std::string(c.name) + ".vbf");
        ASSERT_EQ(Backup(image, c.kind, path), 0u);
        const std::string damaged = m_dir / "damaged.img";
        ASSERT_EQ(RunShell("cp --sparse=always " + Quote(image) + " " + Quote(damaged)), 0);
        std::vector<uint8_t> s0 = SectorOf(damaged, 0);
        // Just the boot code is cleared; the table in the same sector stays, so the first
        // partition and the extended one are still described.
        std::fill(s0.begin(), s0.begin() + 440, 0);
        PutSectors(damaged, 0, s0);
        PutSectors(damaged, 1, std::vector<uint8_t>(2047 * 512, 0));
        if (c.kind == kArcBackupLayout) {
            PutSectors(damaged, 67584, std::vector<uint8_t>(512, 0));
            PutSectors(damaged, 102400, std::vector<uint8_t>(512, 0));
        }
        const std::string target = m_dir / "target.img";
        ASSERT_EQ(RunShell("cp --sparse=always " + Quote(damaged) + " " + Quote(target)), 0);
        // The uncut restore gives the number of writes and the checksum that a repeated restore
        // has to reach.
        ASSERT_EQ(Restore(target, path, c.kind), 0u);
        const int total = m_lastWrites;
        const std::string restored = plat::testing::Sha256Of(target);
        // These restores write little, so each single write is cut, with no steps left out.
        for (int k = 0; k < total; ++k) {
            SCOPED_TRACE(k);
            ASSERT_EQ(RunShell("cp --sparse=always " + Quote(damaged) + " " + Quote(target)), 0);
            EXPECT_NE(Restore(target, path, c.kind, 0, k), 0u);
            // The files of the first logical volume are read by sector, which works even when its
            // boot record has not been brought back.
            EXPECT_EQ(FatFiles(target, 69632), files);
            ASSERT_EQ(Restore(target, path, c.kind), 0u);
            // The checksum covers the whole image, so a cut followed by a second run must leave no
            // trace anywhere.
            EXPECT_EQ(plat::testing::Sha256Of(target), restored);
        }
        EXPECT_EQ(Dump(target), before);
    }
}

// A sector-by-sector backup keeps the disk's free space in its own archive;
// the restore writes it back, and a break ends that fill as a failure.
TEST_F(ArcDiskArchive, FreeSpaceComesBackAndABreakFailsTheFill) {
    ORV_REQUIRE_TOOL("sfdisk", "mkfs.fat", "mcopy", "mtype");
    const std::string image = Mbr3("disk.img");
    // Free behind the last partition, and a gap inside the extended one.
    const std::vector<uint8_t> tail = Pattern(64 * 512, 17);
    // Sector 200000 lies behind the extended partition, which ends at 198656, so these 64 sectors
    // belong to no volume.
    PutSectors(image, 200000, tail);
    const std::string path = m_dir / "Raw.vbf";
    ASSERT_EQ(Backup(image, kArcBackupOneToOne, path), 0u);
    // The name follows from "Raw.vbf" and disk 128: three letters padded to "Raw_", then "12800"
    // and the extension.
    ASSERT_EQ(RunShell("test -s " + Quote(m_dir / "Raw_12800.f00")), 0);

    const std::string wiped = m_dir / "wiped.img";
    Truncated("wiped.img", 128);
    ASSERT_EQ(Restore(wiped, path), 0u);
    // The target began as zeros, so the pattern can have come just from the free-space archive.
    EXPECT_EQ(SectorOf(wiped, 200000, 64), tail);
    EXPECT_EQ(Dump(wiped), Dump(image));

    // The free-space archive alone, with a break pending.
    PutSectors(wiped, 200000, std::vector<uint8_t>(64 * 512, 0));
    CDisk* disk = BuildWithVolumes(wiped);
    ASSERT_NE(disk, nullptr);
    imgref_* ref =
        CreateEmptyRef3("", (m_dir / "Raw_12800.f00").c_str(), ARCHIV_GUID{}, 0, nullptr);
    CNewArchive free(m_man.get());
    ASSERT_EQ(free.Create(nullptr, ref, nullptr, nullptr), 0u);
    // The archive object above is named free and hides the library function, so the call has to be
    // qualified.
    std::free(ref);
    ASSERT_EQ(free.Open(1, 1), 0u);
    CBaseObj::m_writeEnable = 1;
    BrkEnable();
    // The break is pending before the fill starts, so the fill has to notice it and return
    // 0x10091, the cancellation code.
    SetBreak();
    EXPECT_EQ(disk->Vbf_ArcFillDisk(&free, 0, 100), 0x10091u);
    // The pending break is cleared, or the second fill would end in the same way.
    BrkClear();
    BrkDisable();
    // The archive is read in sequence, so it is set back to its start before the fill is run a
    // second time.
    ASSERT_EQ(free.ResetSequenceReadWrite(), 0u);
    EXPECT_EQ(disk->Vbf_ArcFillDisk(&free, 0, 100), 0u);
    CBaseObj::m_writeEnable = 0;
    free.Close(1);
    Forget();
    EXPECT_EQ(SectorOf(wiped, 200000, 64), tail);
}

// Damaged archives are refused with nothing written: a missing child, a
// child of another kind, and every cut of the disk archive's header.
TEST_F(ArcDiskArchive, DamagedArchivesWriteNothing) {
    ORV_REQUIRE_TOOL("sfdisk", "mkfs.fat", "mcopy");
    const std::string image = Mbr3("disk.img");
    const std::string path = m_dir / "Disk.vbf";
    ASSERT_EQ(Backup(image, 0, path), 0u);
    const std::string target = m_dir / "target.img";
    // The target is a copy of the source with its volumes in place, so that a restore that began
    // to wipe or write before checking its children would alter the checksum.
    ASSERT_EQ(RunShell("cp --sparse=always " + Quote(image) + " " + Quote(target)), 0);
    const std::string sha = plat::testing::Sha256Of(target);

    const std::string child = m_dir / "Disk_0001l.000";
    ASSERT_EQ(RunShell("mv " + Quote(child) + " " + Quote(child + ".away")), 0);
    EXPECT_NE(Restore(target, path), 0u);
    EXPECT_EQ(plat::testing::Sha256Of(target), sha);
    // The disk archive itself in the child's place.
    ASSERT_EQ(RunShell("cp " + Quote(path) + " " + Quote(child)), 0);
    // The file exists and is a valid archive, so what fails here is its kind and not its absence.
    EXPECT_NE(Restore(target, path), 0u);
    EXPECT_EQ(plat::testing::Sha256Of(target), sha);
    ASSERT_EQ(RunShell("mv " + Quote(child + ".away") + " " + Quote(child)), 0);

    // The header cut anywhere, or its areas damaged, reads as no plan.
    CNewArchive arc(m_man.get());
    ASSERT_EQ(arcrun::CreateOver(&arc, path), 0u);
    ASSERT_EQ(arc.Open(1, 1), 0u);
    const auto* h = reinterpret_cast<const uint8_t*>(arc.GetHeader());
    // The header belongs to the archive object, so it is copied before the archive is closed.
    std::vector<uint8_t> header(h, h + arc.GetHeader()->headerLength);
    arc.Close(1);
    ArcDiskPlan plan;
    ASSERT_EQ(ArcReadDiskPlan(header.data(), header.size(), &plan), 0u);
    // Four entries against three references, since the extended partition has no archive.
    EXPECT_EQ(plan.entries.size(), 4u);
    EXPECT_EQ(plan.refs.size(), 3u);
    // The cuts start with no bytes at all and stay shorter than the header, so none of them is the
    // whole.
    for (size_t n = 0; n < header.size(); n += 97) {
        std::vector<uint8_t> cut(header.begin(), header.begin() + n);
        EXPECT_NE(ArcReadDiskPlan(cut.data(), cut.size(), &plan), 0u) << n;
    }
    std::vector<uint8_t> bad = header;
    // The length is just below 2^32. Added to the fixed size in 32 bits it would wrap to a small
    // number and seem to fit.
    reinterpret_cast<IMGHDR*>(bad.data())->varLength = 0xFFFFFFF0;
    EXPECT_NE(ArcReadDiskPlan(bad.data(), bad.size(), &plan), 0u);
    bad = header;
    // 200 references would need far more slots than the three the header has room for.
    reinterpret_cast<IMGHDR*>(bad.data())->refCount = 200;
    EXPECT_NE(ArcReadDiskPlan(bad.data(), bad.size(), &plan), 0u);
}

// The directory rows of a disk backup: the disk archive's own, the free
// space's and every child's with the disk archive as parent, in one
// committed transaction; a failed backup commits nothing.
struct FakeRows final : IArchiveRows {
    struct Row {
        uint64_t guid;
        uint64_t parent;
        uint32_t type;
    };
    // Kept in order of arrival, because the test looks at which row was recorded last.
    std::vector<Row> recorded;
    std::vector<Row> parents;
    int begun = 0;
    int committed = 0;
    int rolledBack = 0;
    void* BeginRows() override {
        ++begun;
        return this;
    }
    void EndRows(void*, bool commit) override { ++(commit ? committed : rolledBack); }
    uint32_t RecordArchive(CArchive*, CPartition*, ARCHIV_GUID guid, ARCHIV_GUID parent,
                           uint32_t type) override {
        // Each call is stored, with no merging by identifier, so an archive recorded twice would
        // show up twice.
        recorded.push_back({uint64_t(guid), uint64_t(parent), type});
        return 0;
    }
    uint32_t SetRowParent(ARCHIV_GUID child, ARCHIV_GUID parent, uint32_t type) override {
        parents.push_back({uint64_t(child), uint64_t(parent), type});
        return 0;
    }
    uint32_t DeleteRows(ARCHIV_GUID) override { return 0; }
};

TEST_F(ArcDiskArchive, DirectoryRowsOfADiskBackup) {
    ORV_REQUIRE_TOOL("sfdisk", "mkfs.fat", "mcopy");
    const std::string image = Mbr3("disk.img");
    FakeRows rows;
    SetArchiveRows(&rows);
    const std::string path = m_dir / "Rows.vbf";
    // The sector-by-sector mode is used because it also makes the free-space archive, whose row is
    // counted at the end.
    const uint32_t r = Backup(image, kArcBackupOneToOne, path);
    // The hook is removed before the assertions, since a failing one leaves the test and rows is a
    // local.
    SetArchiveRows(nullptr);
    ASSERT_EQ(r, 0u);
    EXPECT_GE(rows.begun, 1);
    EXPECT_GE(rows.committed, 1);
    EXPECT_EQ(rows.rolledBack, 0);
    ASSERT_FALSE(rows.recorded.empty());
    // The disk archive is recorded last and has no parent.
    const FakeRows::Row disk = rows.recorded.back();
    EXPECT_NE(disk.guid, 0u);
    EXPECT_EQ(disk.parent, 0u);
    // The three children get their parent through SetRowParent, after the disk archive's
    // identifier is known to the backup.
    ASSERT_EQ(rows.parents.size(), 3u);
    for (const FakeRows::Row& p : rows.parents) {
        EXPECT_EQ(p.parent, disk.guid);
        EXPECT_EQ(p.type, kRowParentDisk);
        EXPECT_NE(p.guid, disk.guid);
    }
    size_t free = 0;
    for (const FakeRows::Row& row : rows.recorded) {
        // Counts rows recorded with the disk archive as parent from the start. The children are
        // not among them, since their link arrives by the separate call.
        free += row.parent == disk.guid ? 1 : 0;
    }
    EXPECT_EQ(free, 1u);  // the free-space archive's row
}

}  // namespace
