// The query acts of virtual-drive archives through the engine's entry,
// over an archive that orv_vdarc made of a qemu-made VHDX drive of an
// sgdisk disk with a FAT32 and an NTFS partition: the answers against
// sfdisk -d, the volume block against qemu-img convert, and nothing of the
// archive changed by any of them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/api/rwblock.h"
#include "entry/stub1man.h"
#include "entry/stub_entry.h"
#include "orv/acts.h"
#include "stub1/base_obj.h"
#include "stub1/comp.h"
#include "stub1/disk.h"
#include "stub1/part.h"
#include "stub1/vd_arc.h"
#include "stub1/vdarc/vdarccore_index.h"
#include "stub1/vdarc/vdarccore_list.h"
#include "stub1/vdarc/vdarccore_records.h"
#include "stub1/vdarc/vdarcsupp_info.h"
#include "stub1/vdarc/vdarcsupphv.h"
#include "testing/sample_machine.h"
#include "testing/sha256.h"
#include "testing/test_machine.h"
#include "testing/tools.h"

namespace {

using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::RunShellStdout;
using plat::testing::Sha256Of;
using plat::testing::TempDir;

// A build-time macro gives the path, and the tests run the tool through the shell as a process of
// its own, so it shares no engine state with the test.
const std::string kTool = ORV_VDARC_TOOL;

// Copied with memcpy because the fields of these records need not be aligned: the offsets are sums
// such as 40 + 165. The bytes are taken in host order. There is no range check, so at + 4 must lie
// within r; the three helpers after this one carry the same kind of rule.
uint32_t Get32(const std::vector<uint8_t>& r, size_t at) {
    uint32_t v = 0;
    std::memcpy(&v, r.data() + at, 4);
    return v;
}
uint64_t Get64(const std::vector<uint8_t>& r, size_t at) {
    uint64_t v = 0;
    std::memcpy(&v, r.data() + at, 8);
    return v;
}
void Put32(std::vector<uint8_t>& r, size_t at, uint32_t v) {
    std::memcpy(r.data() + at, &v, 4);
}
void Put64(std::vector<uint8_t>& r, size_t at, uint64_t v) {
    std::memcpy(r.data() + at, &v, 8);
}
// strnlen stops at the end of the field, so a field filled to its last byte gives a string of
// `size` characters and not a read into the next field. The whole field must lie within r.
std::string Text(const std::vector<uint8_t>& r, size_t at, size_t size) {
    const char* p = reinterpret_cast<const char*>(r.data() + at);
    return std::string(p, strnlen(p, size));
}

// The record is both question and answer, changed in place. The vector's size is passed as the
// record's length, so a test changes the length the engine sees by sizing the vector.
uint32_t Act(uint32_t code, std::vector<uint8_t>& r) {
    return stubAct(0, code, r.data(), r.size());
}

// The critical-answer questions asked while a test runs.
std::vector<int32_t> g_questions;
// Has the shape of CritAns so that it can stand in for it. It answers 0 and leaves the second
// argument untouched. The list grows until a test clears it, so clear it before each call that is
// to be judged.
int32_t Record(int32_t question, int32_t*) {
    g_questions.push_back(question);
    return 0;
}

// Both values count 512-byte sectors, as sfdisk -d prints them; multiply by 512 before comparing
// with byte sizes.
struct Part {
    uint64_t start;
    uint64_t size;
};

// Each test gets a fresh drive, archive and running engine, so a test may rewrite or rename the
// index without touching the next one. The raw disk, the VHDX made of it and the machine's
// disk0.img hold the same contents, which is what lets answers about one be checked against
// another.
class VdarcQuery : public ::testing::Test {
protected:
    void SetUp() override {
        ORV_REQUIRE_TOOL("qemu-img", "sgdisk", "sfdisk", "mkfs.fat", "mkntfs", "mcopy",
                         "sha256sum");
        // The old folder is saved before the move into the temporary one, since TearDown has to go
        // back there.
        ASSERT_NE(::getcwd(m_old, sizeof m_old), nullptr);
        ASSERT_EQ(::chdir(m_work.path().c_str()), 0);
        // The data path starts at byte 8 and the bytes before it stay zero. 8 + 1032 is the full
        // 1040 of m_params, so a longer path is cut and still terminated.
        std::snprintf(m_params + 8, 1032, "%s", (m_work / "data").c_str());
        ASSERT_EQ(::mkdir((m_work / "arc").c_str(), 0700), 0);
        m_raw = m_work / "disk.raw";
        m_drive = m_work / "arc/hdd-0.vhdx";
        m_index = m_work / "arc/arc.vfi";
        std::string out;
        // 80 MiB GPT: a 40 MiB FAT32 from sector 2048 holding a file, an
        // NTFS to the end.
        ASSERT_EQ(RunShell("cd " + Quote(m_work.path()) +
                               " && truncate -s 80M disk.raw"
                               " && sgdisk -o -n 1:2048:+40M -t 1:0700 -n 2:0:0 -t 2:0700 "
                               "disk.raw >/dev/null"
                               " && truncate -s 40M p1.img && mkfs.fat -F 32 p1.img >/dev/null"
                               " && head -c 300000 /dev/urandom > data.bin"
                               " && mcopy -i p1.img data.bin ::/DATA.BIN"
                               " && dd if=p1.img of=disk.raw bs=512 seek=2048 conv=notrunc "
                               "status=none",
                           &out),
                  0)
            << out;
        // The table is read back instead of assumed: the second partition takes what sgdisk leaves
        // it up to the end of the disk, and the next step needs its exact start and size.
        m_parts = Sfdisk(m_raw);
        ASSERT_EQ(m_parts.size(), 2u);
        // p2.img is made exactly as long as the partition, so dd ends where the partition does,
        // and conv=notrunc keeps the rest of the disk as it is. mkntfs is given the start sector
        // with -p because a plain image file cannot tell it. The convert must come last, as the
        // VHDX takes the disk as it stands at that moment.
        ASSERT_EQ(
            RunShell(
                "cd " + Quote(m_work.path()) + " && truncate -s " +
                    std::to_string(m_parts[1].size * 512) + " p2.img && mkntfs -F -f -q -p " +
                    std::to_string(m_parts[1].start) + " p2.img >/dev/null 2>&1" +
                    " && dd if=p2.img of=disk.raw bs=512 seek=" + std::to_string(m_parts[1].start) +
                    " conv=notrunc status=none && qemu-img convert -O vhdx disk.raw " +
                    Quote(m_drive),
                &out),
            0)
            << out;
        // The archive is made while the machine has no disks; then the
        // machine gets the disk the drive was made of.
        ASSERT_EQ(
            RunShell(Quote(kTool) + " index " + Quote(m_index) + " " + Quote(m_drive) + " 2>&1",
                     &out),
            0)
            << out;
        // The copy goes in as disk0.img before the engine starts; the source test later looks it
        // up as disk number 0.
        ASSERT_EQ(RunShell("cp " + Quote(m_raw) + " " + Quote(m_mac / "disks/disk0.img")), 0);
        ASSERT_EQ(stubInit(kStubInitIgnoreSIP, m_params), 0u);
        // Kept in the fixture and not in the test that swaps the hook, so that TearDown can put it
        // back even when a failed ASSERT leaves that test early.
        m_savedCritAns = CritAns;
    }
    // CritAns and m_writeEnable are global and outlive the fixture, so they are reset here
    // whatever the test did. The working folder is left before the members, and with them the
    // temporary folder, are destroyed.
    void TearDown() override {
        CritAns = m_savedCritAns;
        CBaseObj::m_writeEnable = 0;
        stubDone();
        ASSERT_EQ(::chdir(m_old), 0);
    }

    // A line such as "start= 2048, size= 81920, type=..." gives {2048, 81920}: 6 and 5 are the
    // lengths of "start=" and "size=", and stoull skips the blanks and stops at the comma. The
    // order of the dump is kept, so m_parts[0] is the FAT32 and m_parts[1] the NTFS.
    static std::vector<Part> Sfdisk(const std::string& disk) {
        std::string out;
        EXPECT_EQ(RunShellStdout("sfdisk -d " + Quote(disk), &out), 0);
        std::vector<Part> parts;
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);) {
            const size_t s = line.find("start=");
            const size_t z = line.find("size=");
            // The header lines of the dump, "sector-size: 512" among them, lack the two marks with
            // the equals sign and are passed over.
            if (s != std::string::npos && z != std::string::npos) {
                parts.push_back({std::stoull(line.substr(s + 6)), std::stoull(line.substr(z + 5))});
            }
        }
        return parts;
    }

    // Act 852 over the index file: the archive's key, which the other
    // queries name it by.
    uint64_t Info(std::vector<uint8_t>* out = nullptr) {
        std::vector<uint8_t> r(_GET_VIRTUAL_DRIVES_ARCHIVE_INFO::kSize, 0);
        // The path is copied without its terminator; the zeroed record supplies it. The same place
        // is read back as kOffLocation + 165 in the first test.
        std::memcpy(r.data() + 40 + 165, m_index.data(), m_index.size());
        EXPECT_EQ(Act(852, r), 0u);
        // Handed out even when the act failed, since the check above does not stop a function that
        // returns a value.
        if (out != nullptr) {
            *out = r;
        }
        return Get64(r, _GET_VIRTUAL_DRIVES_ARCHIVE_INFO::kOffGuid);
    }
    // The start shared by the item queries: the archive's key at 0, the disk index at 8, the
    // partition index at 12, the rest zero. `size` must be at least 16. Switches further in are
    // therefore clear until a test sets them.
    static std::vector<uint8_t> Head(size_t size, uint64_t key, uint32_t disk, uint32_t part) {
        std::vector<uint8_t> r(size, 0);
        Put64(r, 0, key);
        Put32(r, 8, disk);
        Put32(r, 12, part);
        return r;
    }
    // The partition index of the archived partition at `start`, or -1.
    int PartAt(uint64_t key, uint64_t start) {
        using D = _GET_VIRTUAL_DRIVES_ARCHIVE_DISK_INFO;
        using P = _GET_VIRTUAL_DRIVES_ARCHIVE_PART_INFO;
        // Disk 0 is the one disk of the archive. Its record gives the number of partitions, which
        // bounds the indices asked below.
        std::vector<uint8_t> d = Head(D::kSize, key, 0, 0);
        EXPECT_EQ(Act(853, d), 0u);
        for (uint32_t j = 0; j < Get32(d, D::kOffPartsNumber); ++j) {
            std::vector<uint8_t> p = Head(P::kSize, key, 0, j);
            EXPECT_EQ(Act(854, p), 0u);
            // A partition record holds a whole _PARTITION_INFO, so a field's place is the sum of
            // two offsets. The index found here is what the other acts take; callers check it for
            // -1 before the cast to uint32_t, which would turn it into 0xFFFFFFFF.
            if (Get64(p, P::kOffPartition + _PARTITION_INFO::kOffNewStart) == start) {
                return int(j);
            }
        }
        return -1;
    }
    // Every file of the archive folder but the lock files, with its hash.
    std::map<std::string, std::string> Folder() {
        std::string out;
        EXPECT_EQ(RunShellStdout("cd " + Quote(m_work / "arc") +
                                     " && find . -type f ! -name '.vdarc-*.lock' | sort",
                                 &out),
                  0);
        std::map<std::string, std::string> files;
        std::istringstream lines(out);
        for (std::string name; std::getline(lines, name);) {
            // find prints "./arc.vfi"; substr(2) drops the "./" for the path, while the map keeps
            // the name as printed.
            files[name] = Sha256Of(m_work / ("arc/" + name.substr(2)));
        }
        return files;
    }

    // Declared before m_work and so destroyed after it. The machine exists from construction on,
    // but gets its disk only late in SetUp.
    plat::testing::TestMachine m_mac;
    TempDir m_work;
    char m_old[4096] = {};
    char m_params[1040] = {};
    std::string m_raw, m_drive, m_index;
    std::vector<Part> m_parts;
    CritAnsProc m_savedCritAns = nullptr;
};

TEST_F(VdarcQuery, DisksAndPartitionsAreWhatSfdiskShows) {
    using D = _GET_VIRTUAL_DRIVES_ARCHIVE_DISK_INFO;
    using P = _GET_VIRTUAL_DRIVES_ARCHIVE_PART_INFO;
    // The record starts with the archive's own details; the key in it opens the way to the disk,
    // and the disk's count to its partitions. Each later query depends on the one before, hence
    // the ASSERTs between them.
    std::vector<uint8_t> info;
    const uint64_t key = Info(&info);
    ASSERT_NE(key, 0u);
    EXPECT_EQ(Get32(info, _GET_VIRTUAL_DRIVES_ARCHIVE_INFO::kOffDisks), 1u);
    EXPECT_EQ(Text(info, _GET_VIRTUAL_DRIVES_ARCHIVE_INFO::kOffLocation + 165, 1024), m_index);

    std::vector<uint8_t> d = Head(D::kSize, key, 0, 0);
    ASSERT_EQ(Act(853, d), 0u);
    // 80 MiB is 83886080 bytes, which makes 163840 sectors: the full size of the disk, not the sum
    // of its partitions.
    EXPECT_EQ(Get64(d, D::kOffDisk + _DISK_INFO::kOffFullSectors), (80u << 20) / 512);
    // The image beside the index file, and the disk record marked as
    // image-backed with the image's place.
    EXPECT_EQ(Text(d, D::kOffImage + 165, 1024), m_drive);
    EXPECT_NE(d[D::kOffDisk + _DISK_INFO::kOffDiskFlags] & kDiskInfoImageBacked, 0);
    // The location begins with a 4-byte kind, and the file information follows it. That is why the
    // path is read at + 4 + 165 here but at + 165 in the image field.
    EXPECT_EQ(Get32(d, D::kOffDisk + _DISK_INFO::kOffVirtualLocation), kLocatorPath);
    EXPECT_EQ(Text(d, D::kOffDisk + _DISK_INFO::kOffVirtualLocation + 4 + 165, 1024), m_drive);
    EXPECT_EQ(d[D::kOffFlags] & kArcItemMounted, 0) << "nothing is mounted here";

    // Sets of start and size make the comparison independent of the order in which the archive
    // lists its partitions, and show a missing entry as well as one too many.
    std::set<std::pair<uint64_t, uint64_t>> listed;
    std::map<uint64_t, uint8_t> fs;
    const uint32_t parts = Get32(d, D::kOffPartsNumber);
    // At least two and not exactly two, because stretches of free space have entries of their own.
    ASSERT_GE(parts, 2u);
    for (uint32_t j = 0; j < parts; ++j) {
        std::vector<uint8_t> p = Head(P::kSize, key, 0, j);
        ASSERT_EQ(Act(854, p), 0u) << j;
        const uint64_t flags = Get64(p, P::kOffPartition + _PARTITION_INFO::kOffPartFlags);
        // Checked before free space is skipped, so the number must equal the index asked for on
        // those entries too.
        EXPECT_EQ(Get32(p, P::kOffPartition + _PARTITION_INFO::kOffPartNumber), j);
        // Either of the two bits is enough to leave the entry out, as sfdisk prints no line for
        // it.
        if ((flags & 0x42) != 0) {
            continue;  // free space
        }
        const uint64_t start = Get64(p, P::kOffPartition + _PARTITION_INFO::kOffNewStart);
        listed.insert({start, Get64(p, P::kOffPartition + _PARTITION_INFO::kOffSize)});
        fs[start] = p[P::kOffPartition + _PARTITION_INFO::kOffFSType];
    }
    const std::set<std::pair<uint64_t, uint64_t>> shown{{m_parts[0].start, m_parts[0].size},
                                                        {m_parts[1].start, m_parts[1].size}};
    EXPECT_EQ(listed, shown);
    // If a start was not listed, operator[] yields 0 here and does not stop the test; the set
    // comparison above has then already failed.
    EXPECT_EQ(fs[m_parts[0].start], kFsFat32);
    EXPECT_EQ(fs[m_parts[1].start], kFsNtfs);
}

TEST_F(VdarcQuery, TheTreeHoldsTheBaseWithWhatItAllows) {
    using T = _GET_VIRTUAL_DRIVES_ARCHIVE_TREE;
    const uint64_t key = Info();
    // Room for one item behind the header is enough, as the archive has just its base.
    std::vector<uint8_t> r(kArchiveTreeHeaderSize + sizeof(_VIRTUAL_DRIVES_ARCHIVE_TREE_ITEM), 0);
    std::memcpy(r.data() + 40 + 165, m_index.data(), m_index.size());
    ASSERT_EQ(Act(864, r), 0u);
    EXPECT_EQ(Get32(r, offsetof(T, count)), 1u);
    const size_t item = kArchiveTreeHeaderSize;
    EXPECT_EQ(Get64(r, item + _VIRTUAL_DRIVES_ARCHIVE_TREE_ITEM::kOffGuid), key);
    EXPECT_EQ(Get32(r, item + _VIRTUAL_DRIVES_ARCHIVE_TREE_ITEM::kOffLevel), 0u);
    // Reachable, so restore and export are open to the caller.
    const uint32_t allowed =
        uint32_t(r[item + 9136]) | uint32_t(r[item + 9137]) << 8 | uint32_t(r[item + 9138]) << 16;
    // The word was put together from the three bytes at 9136 to 9138, low byte first: 0x05, 0x01,
    // 0x00 would give 0x105. Get32 would have taken in the byte at 9139 as well.
    EXPECT_NE(allowed & VD_ArcSupp::kAllowReachable, 0u);
    EXPECT_NE(allowed & VD_ArcSupp::kAllowRestore, 0u);
}

TEST_F(VdarcQuery, ABasicPartitionIsItsOwnVolumeAndNeedsNoOther) {
    using V = _QUERY_VIRTUAL_DRIVES_ARCHIVE_VOLUME_PARTS;
    using Dep = _QUERY_VIRTUAL_DRIVES_ARCHIVE_PART_DEPENDENCES;
    const uint64_t key = Info();
    const int ntfs = PartAt(key, m_parts[1].start);
    ASSERT_GE(ntfs, 0);
    std::vector<uint8_t> v = Head(V::kSize, key, 0, uint32_t(ntfs));
    ASSERT_EQ(Act(855, v), 0u);
    EXPECT_EQ(Get32(v, V::kOffCount), 1u);
    // An entry is a pair, the disk index and then the partition index 4 bytes on, so the single
    // entry expected is {0, ntfs}.
    EXPECT_EQ(Get32(v, V::kOffEntries), 0u);
    EXPECT_EQ(Get32(v, V::kOffEntries + 4), uint32_t(ntfs));
    // A partition without Windows needs nothing: the record stays as it was.
    std::vector<uint8_t> dep = Head(Dep::kSize, key, 0, uint32_t(ntfs));
    // The act works in place, so a copy from before the call is needed to show that not one byte
    // was written.
    const std::vector<uint8_t> before = dep;
    ASSERT_EQ(Act(856, dep), 0u);
    EXPECT_EQ(dep, before);
}

TEST_F(VdarcQuery, TheSourceOfAnItemIsTheDiskOrPartitionItWasMadeFrom) {
    using S = _GET_VIRTUAL_DRIVES_ARCHIVE_ITEM_SOURCE;
    const uint64_t key = Info();
    // This is the running engine's own disk, with the same contents as the one the drive was made
    // of. The archive's answer has to lead to the very object, which is why handles are compared.
    CDisk* disk0 = CStubMan::m_pMan->GetComputer()->GetDiskByNumber(0);
    ASSERT_NE(disk0, nullptr);
    // The whole-disk value takes the place of a partition index and asks for the source of the
    // disk itself.
    std::vector<uint8_t> s = Head(S::kSize, key, 0, kArchiveItemWholeDisk);
    ASSERT_EQ(Act(867, s), 0u);
    EXPECT_EQ(Get64(s, S::kOffObject), disk0->GetHandle());

    const int fat = PartAt(key, m_parts[0].start);
    ASSERT_GE(fat, 0);
    s = Head(S::kSize, key, 0, uint32_t(fat));
    ASSERT_EQ(Act(867, s), 0u);
    // The live partition is found by its start sector, not by the archive's index, since the two
    // lists need not be numbered alike.
    CPartition* p = disk0->GetPartByStart(m_parts[0].start);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(Get64(s, S::kOffObject), p->GetHandle());
}

TEST_F(VdarcQuery, AVolumeBlockReadsWhatQemuImgConvertGives) {
    using B = _GET_VIRTUAL_DRIVES_ARCHIVE_VOLUME_RWBLOCK;
    ORV_REQUIRE_TOOL("qemu-img", "dd");
    const uint64_t key = Info();
    const std::string raw = m_work / "converted.raw";
    ASSERT_EQ(RunShell("qemu-img convert -O raw " + Quote(m_drive) + " " + Quote(raw)), 0);
    // Counted before the first open, so the checks below see what the opens add, whatever was in
    // the list already.
    const uint32_t drivesBefore = g_VDList->GetNumberOfDrives();
    std::vector<std::vector<uint8_t>> opened;
    for (const Part& part : m_parts) {
        const int j = PartAt(key, part.start);
        ASSERT_GE(j, 0);
        std::vector<uint8_t> b = Head(B::kSize, key, 0, uint32_t(j));
        ASSERT_EQ(Act(865, b), 0u);
        // The answer carries the block as a 64-bit number. The engine runs in this process, so the
        // number can be turned back into a pointer and used directly until act 866 closes it.
        auto* block = reinterpret_cast<api::IDeviceRWBlock*>(uintptr_t(Get64(b, B::kOffBlock)));
        ASSERT_NE(block, nullptr);
        EXPECT_TRUE(block->IsReadOnly()) << "the dispatcher asks for reading only";
        ASSERT_EQ(block->GetNumberOfBytes(), part.size * 512);
        // The whole volume, read through the block, into a file.
        const std::string file = m_work / ("volume" + std::to_string(j));
        {
            // The inner scope closes the stream, which flushes it, before the file is hashed.
            std::ofstream f(file, std::ios::binary);
            std::vector<char> buffer(1 << 20);
            for (uint64_t at = 0; at < part.size * 512; at += buffer.size()) {
                // The last piece is cut to what is left, so no read goes past the end of the
                // volume. The 40 MiB partition takes 40 full reads of 1 MiB.
                const size_t n = size_t(std::min<uint64_t>(buffer.size(), part.size * 512 - at));
                ASSERT_EQ(block->ReadBytes(at, buffer.data(), n, 0), 0u) << at;
                f.write(buffer.data(), std::streamsize(n));
            }
        }
        // The same stretch of the converted disk is hashed: for the first partition it begins at
        // byte 2048 * 512 = 1048576.
        EXPECT_EQ(Sha256Of(file), Sha256Of(raw, part.start * 512, part.size * 512));
        // The answered record is kept because it still has the key and the indices by which act
        // 866 finds what to close.
        opened.push_back(b);
    }
    // Both blocks stand on one private model, which holds the drive open.
    VD_Arc::VDArcListItem* item = VD_Arc::VD_Arc_VDArcList_GetItemBy_VDGuid(key, nullptr, nullptr);
    // The item belongs to the archive list and is looked at again after each close; what comes and
    // goes is the model it points to.
    ASSERT_NE(item, nullptr);
    EXPECT_NE(item->computer, nullptr);
    EXPECT_EQ(item->useCount, 2u);
    // One drive more for two open blocks: the second open joined the model of the first.
    EXPECT_EQ(g_VDList->GetNumberOfDrives(), drivesBefore + 1);
    // The first close keeps the model, the second lets it go with the drive.
    ASSERT_EQ(Act(866, opened[0]), 0u);
    EXPECT_NE(item->computer, nullptr);
    EXPECT_EQ(item->useCount, 1u);
    ASSERT_EQ(Act(866, opened[1]), 0u);
    EXPECT_EQ(item->computer, nullptr);
    EXPECT_EQ(item->useCount, 0u);
    EXPECT_EQ(g_VDList->GetNumberOfDrives(), drivesBefore);
    // Without an open block there is nothing to close.
    EXPECT_EQ(Act(866, opened[1]), 0x10060u);
}

TEST_F(VdarcQuery, ClosingAPartitionThatWasNotOpenedKeepsTheOpenBlock) {
    using B = _GET_VIRTUAL_DRIVES_ARCHIVE_VOLUME_RWBLOCK;
    const uint64_t key = Info();
    const int fat = PartAt(key, m_parts[0].start);
    const int ntfs = PartAt(key, m_parts[1].start);
    ASSERT_GE(fat, 0);
    ASSERT_GE(ntfs, 0);
    std::vector<uint8_t> open = Head(B::kSize, key, 0, uint32_t(fat));
    ASSERT_EQ(Act(865, open), 0u);
    auto* block = reinterpret_cast<api::IDeviceRWBlock*>(uintptr_t(Get64(open, B::kOffBlock)));
    std::vector<uint8_t> other = Head(B::kSize, key, 0, uint32_t(ntfs));
    // The refusal must come before the use count is lowered; otherwise this call would use up the
    // one count that belongs to the FAT32 block and take its model away.
    EXPECT_EQ(Act(866, other), 0x10060u);
    // The open block still reads: the model and its drive stayed.
    std::vector<uint8_t> sector(512);
    EXPECT_EQ(block->ReadBytes(0, sector.data(), sector.size(), 0), 0u);
    // The boot sector of a FAT volume ends in 55 AA, so the read is shown to bring real data and
    // not just a result of 0.
    EXPECT_EQ(sector[510], 0x55);
    EXPECT_EQ(sector[511], 0xAA);
    EXPECT_EQ(Act(866, open), 0u);
}

TEST_F(VdarcQuery, AVolumeBlockHoldsTheArchiveLockUntilItIsClosed) {
    using B = _GET_VIRTUAL_DRIVES_ARCHIVE_VOLUME_RWBLOCK;
    const uint64_t key = Info();
    const int fat = PartAt(key, m_parts[0].start);
    ASSERT_GE(fat, 0);
    std::vector<uint8_t> b = Head(B::kSize, key, 0, uint32_t(fat));
    ASSERT_EQ(Act(865, b), 0u);
    std::string out;
    // Another process finds the archive in use while the block is open...
    EXPECT_EQ(RunShell(Quote(kTool) + " check " + Quote(m_index) + " 2>&1", &out), 1) << out;
    // The exit status alone could stand for other failures; the code in the output ties it to the
    // archive being in use.
    EXPECT_NE(out.find("0x1202F"), std::string::npos) << out;
    ASSERT_EQ(Act(866, b), 0u);
    // ...and free once it is closed.
    EXPECT_EQ(RunShell(Quote(kTool) + " check " + Quote(m_index) + " 2>&1", &out), 0) << out;
}

TEST_F(VdarcQuery, UnknownArchivesAndItemsAreRefused) {
    using D = _GET_VIRTUAL_DRIVES_ARCHIVE_DISK_INFO;
    using P = _GET_VIRTUAL_DRIVES_ARCHIVE_PART_INFO;
    using B = _GET_VIRTUAL_DRIVES_ARCHIVE_VOLUME_RWBLOCK;
    const uint64_t key = Info();
    struct Case {
        uint32_t code;
        size_t size;
        uint64_t key;
        uint32_t disk;
        uint32_t part;
    };
    // Each record is long enough for its act, 28 bytes for 855, 856 and 867 as RecordLengths lists
    // them, so a refusal comes from the key or the indices and not from the length.
    const Case cases[] = {
        {853, D::kSize, key + 1, 0, 0},  // a key no archive has
        {853, D::kSize, key, 1, 0},      // one disk only
        {854, P::kSize, key, 0, 99},     // no such partition
        {855, 28, key + 1, 0, 0},
        {856, 28, key, 7, 0},
        {865, B::kSize, key, 0, 99},
        {865, B::kSize, key + 1, 0, 0},
        {867, 28, key, 3, kArchiveItemWholeDisk},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> r = Head(c.size, c.key, c.disk, c.part);
        EXPECT_NE(Act(c.code, r), 0u) << c.code << " disk " << c.disk << " part " << c.part;
    }
    // An index file that is not there.
    std::vector<uint8_t> r(_GET_VIRTUAL_DRIVES_ARCHIVE_INFO::kSize, 0);
    const std::string missing = m_work / "arc/none.vfi";
    std::memcpy(r.data() + 40 + 165, missing.data(), missing.size());
    EXPECT_NE(Act(852, r), 0u);
    // Free space has no volume.
    std::vector<uint8_t> d = Head(D::kSize, key, 0, 0);
    ASSERT_EQ(Act(853, d), 0u);
    for (uint32_t j = 0; j < Get32(d, D::kOffPartsNumber); ++j) {
        std::vector<uint8_t> p = Head(P::kSize, key, 0, j);
        ASSERT_EQ(Act(854, p), 0u);
        if ((Get64(p, P::kOffPartition + _PARTITION_INFO::kOffPartFlags) & 0x42) != 0) {
            std::vector<uint8_t> b = Head(B::kSize, key, 0, j);
            // Index j is valid and act 854 has just answered for it, so this is a refusal of the
            // kind of entry, with a code of its own.
            EXPECT_EQ(Act(865, b), 0x10025u) << j;
        }
    }
}

// The minimum of every query, a null record and one byte short.
TEST_F(VdarcQuery, RecordLengths) {
    const std::pair<uint32_t, size_t> minimums[] = {
        {848, 1372}, {849, 1392},  {852, 9193}, {853, 4973}, {854, 2667}, {855, 28},
        {856, 28},   {864, 11288}, {865, 24},   {866, 24},   {867, 28},
    };
    for (const auto& [code, minimum] : minimums) {
        // The length given is sufficient, so the null pointer alone causes the refusal. It has a
        // different code from a short record: 0x10060 against 0x1101A.
        EXPECT_EQ(stubAct(0, code, nullptr, minimum), 0x10060u) << code;
        // For act 848 this is a record of 1371 bytes. The short vector also means that a read at
        // the full length would leave the memory it owns.
        std::vector<uint8_t> r(minimum - 1, 0);
        EXPECT_EQ(Act(code, r), 0x1101Au) << code;
    }
    std::vector<uint8_t> r(1372, 0);
    EXPECT_EQ(Act(848, r), 0x10093u) << "no machine query on this platform";
}

TEST_F(VdarcQuery, NoQueryChangesTheArchive) {
    const auto before = Folder();
    // The index file and the one drive; the lock files are not counted.
    ASSERT_EQ(before.size(), 2u);
    const uint64_t key = Info();
    std::vector<uint8_t> tree(11288, 0);
    std::memcpy(tree.data() + 40 + 165, m_index.data(), m_index.size());
    ASSERT_EQ(Act(864, tree), 0u);
    for (uint32_t j = 0; j < 4; ++j) {
        for (uint32_t code : {853u, 854u, 855u, 856u, 867u}) {
            std::vector<uint8_t> r = Head(code == 853 ? 4973 : code == 854 ? 2667 : 28, key, 0, j);
            // The result is not looked at, since j may name free space or nothing at all. Refused
            // queries have to leave the folder alone just like answered ones.
            Act(code, r);
            // When act 856 reports a count at 16, the address of an allocated list follows at 20
            // and the caller has to free it. The pointer is copied out because 20 is not a
            // multiple of 8; 20 + 8 also makes up the 28 bytes of the record.
            if (code == 856 && Get32(r, 16) != 0) {
                void* p = nullptr;
                std::memcpy(&p, r.data() + 20, sizeof p);
                std::free(p);
            }
        }
        std::vector<uint8_t> b = Head(24, key, 0, j);
        // Free space and unknown indices are refused here and have no block to write to or to
        // close.
        if (Act(865, b) == 0) {
            auto* block = reinterpret_cast<api::IDeviceRWBlock*>(uintptr_t(Get64(b, 16)));
            // A write through the block the dispatcher gives is refused.
            std::vector<uint8_t> zero(512, 0);
            EXPECT_NE(block->WriteBytes(0, zero.data(), zero.size(), 0), 0u);
            // Closed in each round, so that neither the archive's lock nor its model is carried
            // into the next one.
            EXPECT_EQ(Act(866, b), 0u);
        }
    }
    EXPECT_EQ(Folder(), before);
}

// Act 852 asks where the index file went, when the file of its name is no
// index, only when the engine writes: in a step of virtual mode a query
// only looks.
TEST_F(VdarcQuery, TheIndexFileIsLookedForOnlyWithWritesOn) {
    // The real index stays in the same folder under another name, and 4096 bytes of filler take
    // its place: the path exists, but what it holds is no index.
    ASSERT_EQ(std::rename(m_index.c_str(), (m_index + ".away").c_str()), 0);
    ASSERT_TRUE(plat::testing::WriteFile(m_index, std::string(4096, 'x')));
    CritAns = &Record;
    for (const uint32_t writes : {0u, 1u}) {
        g_questions.clear();
        // Set by hand for each round; with 0 the act must fail without asking, with 1 it asks
        // first.
        CBaseObj::m_writeEnable = writes;
        std::vector<uint8_t> r(_GET_VIRTUAL_DRIVES_ARCHIVE_INFO::kSize, 0);
        std::memcpy(r.data() + 40 + 165, m_index.data(), m_index.size());
        // 0 at 2144 asks for the repair.
        EXPECT_NE(Act(852, r), 0u);
        // With writes on, question 285 is expected once and no other. Record answers it with 0 and
        // names no file, so the act fails in that round too.
        EXPECT_EQ(g_questions, writes != 0 ? std::vector<int32_t>{285} : std::vector<int32_t>{})
            << "writes " << writes;
        // With the word set, never.
        g_questions.clear();
        Put32(r, 2144, 1);
        EXPECT_NE(Act(852, r), 0u);
        EXPECT_TRUE(g_questions.empty()) << "writes " << writes;
    }
    CBaseObj::m_writeEnable = 0;
    CritAns = m_savedCritAns;
}

// The archive's index file rewritten with an exclusion mask list and an
// excluded-writer list in the descriptor and three mask lists in the
// partition at `start`.
void AddMaskLists(const std::string& index, uint64_t start, const std::string& masks,
                  const std::string& writers, const std::string (&lists)[3]) {
    _STUB_FILE_INFO file{};
    std::memcpy(file.path, index.data(), index.size());
    VD_Arc::VDArc* arc = nullptr;
    // The index comes back as one flat block, header, disks and partitions in a row, whose total
    // size is in arc->length. That is what allows lists to be spliced in by byte offsets.
    ASSERT_EQ(VD_Arc::VD_Arc_ReadUpdateVDArc(CStubMan::m_pMan, &arc, &file, false, nullptr), 0u);
    const auto* bytes = reinterpret_cast<const uint8_t*>(arc);
    std::vector<uint8_t> in(bytes, bytes + arc->length);
    // The splice below puts the new lists directly behind the header, which is right only if none
    // are there yet. The check on partLength guards the same condition for the partition.
    ASSERT_EQ(uint32_t(arc->excludeMasksLength + arc->excludeWritersLength), 0u);
    uint32_t r = 0;
    const VD_Arc::_VDArcDisk* disk = VD_Arc::VD_Arc_GetVDArcDisk(arc, 0, &r, false);
    ASSERT_NE(disk, nullptr);
    const VD_Arc::_VDArcPart* part = nullptr;
    for (uint32_t j = 0; j < VD_Arc::VD_Arc_GetVDArcDiskPartsNumber(disk); ++j) {
        const VD_Arc::_VDArcPart* p = VD_Arc::VD_Arc_GetVDArcPart(disk, j, &r, false);
        if (p != nullptr && p->source.u64(VD_Arc::_VDPartHandle::kOffStart) == start) {
            part = p;
        }
    }
    ASSERT_NE(part, nullptr);
    const uint32_t partLength = part->length;
    ASSERT_EQ(partLength, sizeof(VD_Arc::_VDArcPart)) << "no lists yet";
    // Offsets are taken while the block is alive; after VD_Arc_FreeVDArc the disk and part
    // pointers must not be used any more.
    const size_t diskAt = reinterpret_cast<const uint8_t*>(disk) - bytes;
    const size_t partAt = reinterpret_cast<const uint8_t*>(part) - bytes;
    VD_Arc::VD_Arc_FreeVDArc(arc);
    const std::string partLists = lists[0] + lists[1] + lists[2];
    // The new order is header, masks, writers, everything up to the end of the partition's fixed
    // part, its three lists, then the rest. With the caller's lists of 14, 10, 3, 4 and 5 bytes
    // the file grows by 36.
    std::vector<uint8_t> out(in.begin(), in.begin() + sizeof(VD_Arc::VDArc));
    out.insert(out.end(), masks.begin(), masks.end());
    out.insert(out.end(), writers.begin(), writers.end());
    out.insert(out.end(), in.begin() + sizeof(VD_Arc::VDArc),
               in.begin() + partAt + sizeof(VD_Arc::_VDArcPart));
    out.insert(out.end(), partLists.begin(), partLists.end());
    out.insert(out.end(), in.begin() + partAt + sizeof(VD_Arc::_VDArcPart), in.end());
    // Disk and partition both lie behind the descriptor's lists but before the partition's own, so
    // they move by 14 + 10 = 24 and not by the full 36.
    const size_t shift = masks.size() + writers.size();
    auto* a = VD_Arc::VD_Arc_AllocVDArc(out.size());
    ASSERT_NE(a, nullptr);
    std::memcpy(a, out.data(), out.size());
    a->length = uint32_t(out.size());
    a->excludeMasksLength = uint32_t(masks.size());
    a->excludeWritersLength = uint32_t(writers.size());
    // A disk's length takes in its partitions, so it grows by the partition's lists, 12 bytes
    // here, together with the partition's own length and the total. If one of the three were left
    // as it was, the walk by lengths would miss what follows.
    auto* d = reinterpret_cast<VD_Arc::_VDArcDisk*>(reinterpret_cast<uint8_t*>(a) + diskAt + shift);
    d->length += uint32_t(partLists.size());
    auto* p = reinterpret_cast<VD_Arc::_VDArcPart*>(reinterpret_cast<uint8_t*>(a) + partAt + shift);
    p->length += uint32_t(partLists.size());
    p->masks1Length = uint32_t(lists[0].size());
    p->masks2Length = uint32_t(lists[1].size());
    p->masks3Length = uint32_t(lists[2].size());
    // The rebuilt block is checked before it is written, so a mistake in the splice shows here and
    // not in a later query.
    EXPECT_EQ(VD_Arc::VD_Arc_CheckVDArc(a, out.size()), 0u);
    EXPECT_EQ(VD_Arc::VD_Arc_WriteNewIndexFile(CStubMan::m_pMan, a, &file, false, false, nullptr),
              0u);
    VD_Arc::VD_Arc_FreeVDArc(a);
}

TEST_F(VdarcQuery, MaskListsAreReturnedWhenAskedAndOnlyThen) {
    using I = _GET_VIRTUAL_DRIVES_ARCHIVE_INFO;
    using P = _GET_VIRTUAL_DRIVES_ARCHIVE_PART_INFO;
    // The lengths are given because the lists hold zeros inside, at which the plain constructor
    // would stop. The 14 takes in the literal's own closing zero as well.
    const std::string masks("*.tmp\0*.bak\0\0", 14);
    const std::string writers("Writer A\0\0", 10);
    const std::string lists[3] = {std::string("a\0\0", 3), std::string("bb\0\0", 4),
                                  std::string("ccc\0\0", 5)};
    AddMaskLists(m_index, m_parts[0].start, masks, writers, lists);
    const size_t both = masks.size() + writers.size();

    // Act 852: the lengths always, the lists behind the record when asked.
    std::vector<uint8_t> r(I::kSize + both + 8, 0xEE);
    // The record proper is cleared while the 32 bytes behind it stay 0xEE, so anything written
    // there without being asked for shows up.
    std::fill(r.begin(), r.begin() + I::kSize, 0);
    std::memcpy(r.data() + 40 + 165, m_index.data(), m_index.size());
    ASSERT_EQ(Act(852, r), 0u);
    EXPECT_EQ(Get32(r, I::kOffExcludeMasksLength), masks.size());
    EXPECT_EQ(Get32(r, I::kOffExcludeWritersLength), writers.size());
    EXPECT_EQ(std::vector<uint8_t>(r.begin() + I::kSize, r.end()),
              std::vector<uint8_t>(both + 8, 0xEE))
        << "the switch at 2140 is clear";
    // The same record is sent again with the switch set; the path and the other fields are still
    // in it.
    Put32(r, I::kOffRequest, 1);
    ASSERT_EQ(Act(852, r), 0u);
    EXPECT_EQ(std::string(r.begin() + I::kSize, r.begin() + I::kSize + both), masks + writers);
    // Room for the first list only.
    r.resize(I::kSize + masks.size());
    EXPECT_EQ(Act(852, r), 0x1101Au);
    EXPECT_EQ(std::string(r.begin() + I::kSize, r.end()), masks);
    const uint64_t key = Get64(r, I::kOffGuid);

    const int fat = PartAt(key, m_parts[0].start);
    ASSERT_GE(fat, 0);
    const std::string all = lists[0] + lists[1] + lists[2];
    // `first` asks for lists one and two together and `third` for list three. `room` is the space
    // behind the record, and `returned` is what must stand at its start.
    struct Case {
        uint32_t first, third;
        size_t room;
        uint32_t result;
        std::string returned;
    };
    // The lists take 3, 4 and 5 bytes, 12 in all. With room for 11, the first two fill 7 and the
    // third does not fit in the 4 left; with room for 3, only the first goes in. Asked for alone,
    // list three stands at the very start, with no gap for the others.
    const Case cases[] = {
        {0, 0, all.size(), 0, ""},
        {1, 0, all.size(), 0, lists[0] + lists[1]},
        {0, 1, all.size(), 0, lists[2]},
        {1, 1, all.size(), 0, all},
        {1, 1, all.size() - 1, 0x1101A, lists[0] + lists[1]},
        {1, 0, lists[0].size(), 0x1101A, lists[0]},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> p = Head(P::kSize + c.room, key, 0, uint32_t(fat));
        Put32(p, P::kOffReturnLists12, c.first);
        Put32(p, P::kOffReturnList3, c.third);
        EXPECT_EQ(Act(854, p), c.result) << c.first << c.third << " room " << c.room;
        // The lengths are expected in each case, refusals included, so a caller can learn from
        // them how much room to bring.
        EXPECT_EQ(Get32(p, P::kOffList1Length), lists[0].size());
        EXPECT_EQ(Get32(p, P::kOffList2Length), lists[1].size());
        EXPECT_EQ(Get32(p, P::kOffList3Length), lists[2].size());
        const std::string got(p.begin() + P::kSize, p.end());
        EXPECT_EQ(got.substr(0, c.returned.size()), c.returned) << c.first << c.third;
        // The rest must still be zero: a list that does not fit is left out whole, not copied in
        // part.
        EXPECT_EQ(got.substr(c.returned.size()), std::string(got.size() - c.returned.size(), '\0'))
            << c.first << c.third;
    }
}

// orv_vdarc info shows what act 864 gives of each member: pinned and label.
TEST_F(VdarcQuery, TheToolShowsEachMembersPinAndLabel) {
    std::string out;
    ASSERT_EQ(RunShell(Quote(kTool) + " info " + Quote(m_index) + " 2>&1", &out), 0) << out;
    EXPECT_NE(out.find("\ntree 0 index 0 level 0 flags 0x0 allowed 0x"), std::string::npos) << out;
    EXPECT_NE(out.find(" pinned 0 label \n"), std::string::npos) << out;
    // The base's reference pinned and labelled as the chain acts do it.
    _STUB_FILE_INFO file{};
    std::memcpy(file.path, m_index.data(), m_index.size());
    VD_Arc::VDArcRef ref{};
    ASSERT_EQ(VD_Arc::VD_Arc_ReadUpdateVDArcRef(CStubMan::m_pMan, &ref, 0, &file, false, nullptr),
              0u);
    // Or-ed in so that other flags of the reference are kept. The tool showed flags 0x0 before and
    // shows 0x8 afterwards.
    ref.flags |= VD_Arc::kVDRefPinned;
    const char label[] = "before the update";
    // The label is an array, so sizeof counts its terminator: 18 bytes for 17 characters.
    std::memcpy(ref.label, label, sizeof label);
    // The fifth argument is what turns the call from reading the reference, as above, into writing
    // it back.
    ASSERT_EQ(VD_Arc::VD_Arc_ReadUpdateVDArcRef(CStubMan::m_pMan, &ref, 0, &file, true, nullptr),
              0u);
    ASSERT_EQ(RunShell(Quote(kTool) + " info " + Quote(m_index) + " 2>&1", &out), 0) << out;
    EXPECT_NE(out.find(" flags 0x8 allowed 0x"), std::string::npos) << out;
    EXPECT_NE(out.find(" pinned 1 label before the update\n"), std::string::npos) << out;
}

// A machine list of a machine and two snapshots in a line.
std::vector<uint8_t> Snapshots(uint32_t listAt) {
    using S = _QUERY_HV_MACHINE_SNAPSHOTS;
    // The list lies inside the record at listAt, so the space between kOffEntries and listAt is
    // all the answer can use. Callers choose listAt to set how many entries fit.
    std::vector<uint8_t> r(listAt + kHvMachineListHead + 3 * S::kEntrySize, 0);
    Put32(r, S::kOffMachineList, listAt);
    r[0] = 0xA1;  // the machine's GUID
    Put32(r, listAt, 3);
    for (uint32_t i = 0; i < 3; ++i) {
        const size_t at = listAt + kHvMachineListHead + i * S::kEntrySize;
        Put32(r, at + _HV_MACHINE_ITEM_INFO::kOffInTree, 1);
        r[at + _HV_MACHINE_ITEM_INFO::kOffId] = uint8_t(0xA1 + i);
        if (i > 0) {
            // Entry 1 gets parent 0xA1 and entry 2 gets 0xA2, each the id of the entry before it.
            // Entry 0 keeps a zero parent and is the root.
            r[at + _HV_MACHINE_ITEM_INFO::kOffParentId] = uint8_t(0xA0 + i);
        }
        Put64(r, at + _HV_MACHINE_ITEM_INFO::kOffCreated, 10 + i);
    }
    return r;
}

TEST_F(VdarcQuery, SnapshotsAnswerInTreeOrderWhenThereIsRoom) {
    using S = _QUERY_HV_MACHINE_SNAPSHOTS;
    // Room for two entries before the list: the count, then the refusal.
    std::vector<uint8_t> r = Snapshots(S::kOffEntries + 2 * S::kEntrySize);
    // Taken from the entries to the end of the record, so it covers the free space and the list
    // behind it.
    const std::vector<uint8_t> list(r.begin() + S::kOffEntries, r.end());
    EXPECT_EQ(Act(849, r), 0x1101Au);
    // The count is filled in although the act refuses, so the caller can size the next record by
    // it.
    EXPECT_EQ(Get32(r, S::kOffCount), 3u);
    EXPECT_EQ(std::vector<uint8_t>(r.begin() + S::kOffEntries, r.end()), list)
        << "nothing copied without room";

    r = Snapshots(S::kOffEntries + 3 * S::kEntrySize);
    ASSERT_EQ(Act(849, r), 0u);
    ASSERT_EQ(Get32(r, S::kOffCount), 3u);
    for (uint32_t i = 0; i < 3; ++i) {
        const size_t at = S::kOffEntries + i * S::kEntrySize;
        EXPECT_EQ(r[at + _HV_MACHINE_ITEM_INFO::kOffId], 0xA1 + i);
        // The depth is worked out by the act, as the list leaves it at zero: 0 for the machine,
        // then 1 and 2 down the line.
        EXPECT_EQ(Get32(r, at + _HV_MACHINE_ITEM_INFO::kOffDepth), i);
    }
    // A list the record does not hold whole is refused before it is read.
    r = Snapshots(S::kOffEntries + 3 * S::kEntrySize);
    // The count now says four entries, while the record ends after the third.
    Put32(r, S::kOffEntries + 3 * S::kEntrySize, 4);
    EXPECT_EQ(Act(849, r), 0x1101Au);
    // Two bytes before the end, not even the list's 4-byte count fits.
    Put32(r, S::kOffMachineList, uint32_t(r.size()) - 2);
    EXPECT_EQ(Act(849, r), 0x1101Au);
    // Place 0 means that no list was given, which has the code of a bad argument and not that of a
    // short record.
    Put32(r, S::kOffMachineList, 0);
    EXPECT_EQ(Act(849, r), 0x10060u);
}

}  // namespace
