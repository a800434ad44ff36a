// The query acts over an archive act 833 made of disk0 of a simulated Mac
// started from an external disk: each volume read through its volume block
// (act 865) passes its checker (fsck.fat -n, fsstat -f hfs, ntfsfix -n)
// and gives back every manifest file (mtype, icat, ntfscat); the archived
// disk names disk0 as its source (act 867); the drive is left as it was.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/api/rwblock.h"
#include "entry/stub1man.h"
#include "entry/stub_entry.h"
#include "orv/acts.h"
#include "orv_arc_mac_fixture.h"
#include "stub1/comp.h"
#include "stub1/disk.h"
#include "stub1/vdarc/vdarcsupp_info.h"
#include "testing/sample_machine.h"
#include "testing/sha256.h"
#include "testing/tools.h"

namespace {

namespace fs = std::filesystem;
using plat::testing::Quote;
using plat::testing::RunShell;

const std::string kTool = ORV_VDARC_TOOL;

// Copied with memcpy because record offsets need not be aligned for the type. Nothing checks the
// range: at + 4 must lie within the vector. The bytes are taken in host order.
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

// Builds a zeroed request record with the shared opening fields: the key at bytes 0 to 7, the disk
// index at 8 to 11, the partition index at 12 to 15. So size must be at least 16. Head(size, key,
// 0, 2) leaves bytes 8 to 11 zero and puts 2 in the next four.
std::vector<uint8_t> Head(size_t size, uint64_t key, uint32_t disk, uint32_t part) {
    std::vector<uint8_t> r(size, 0);
    std::memcpy(r.data(), &key, 8);
    std::memcpy(r.data() + 8, &disk, 4);
    std::memcpy(r.data() + 12, &part, 4);
    return r;
}

// The record is both request and answer: the act gets the vector's own buffer, so callers read
// results from the same r afterwards.
uint32_t Act(uint32_t code, std::vector<uint8_t>& r) {
    return stubAct(0, code, r.data(), r.size());
}

class VdarcQueryBackup : public orvarctest::SampleMacTest {
protected:
    std::vector<const char*> ExtraTools() const override { return {"qemu-img"}; }

    // Undoes Start in reverse: the engine is shut down while its working directory and SIMMAC_ROOT
    // still stand, and only then are those put back.
    void TearDown() override {
        if (m_started) {
            stubDone();
        }
        // An empty m_old means Start never got as far as getcwd, so there is no directory to
        // return to.
        if (m_old[0] != '\0') {
            EXPECT_EQ(::chdir(m_old), 0);
        }
        if (m_hadRoot) {
            ::setenv("SIMMAC_ROOT", m_savedRoot.c_str(), 1);
        } else {
            ::unsetenv("SIMMAC_ROOT");
        }
    }

    // Act 833 through orv_vdarc; false when the disk copy is not there yet.
    bool Backup() {
        fs::create_directories(Here("arcs"));
        std::string out;
        const int rc = RunTool(
            kTool, "backup disk0 --folder " + Quote(Here("arcs")) + " --name q --format vhdx", &out,
            "", "");
        // Only this code in the output counts as the disk copy not being there yet, and it returns
        // before any expectation is recorded. Any other failure is recorded below as a test
        // failure and returns false too.
        if (rc != 0 && out.find("0x100A4") != std::string::npos) {
            return false;
        }
        EXPECT_EQ(rc, 0) << out;
        const size_t at = out.find("index ");
        if (rc != 0 || at == std::string::npos) {
            ADD_FAILURE() << out;
            return false;
        }
        // Takes the rest of the line after the six characters of "index ". For "index /a/b" and a
        // newline, at is 0 and the newline is at 10, so 10 - 0 - 6 = 4 characters are kept:
        // "/a/b".
        m_index = out.substr(at + 6, out.find('\n', at) - at - 6);
        m_drive = fs::path(m_index).parent_path() / "hdd-0.vhdx";
        return true;
    }

    // The engine of this process on the same machine.
    void Start() {
        // The old value is copied into m_savedRoot before setenv, since the pointer getenv gives
        // may not outlive a change of the variable.
        const char* root = std::getenv("SIMMAC_ROOT");
        m_hadRoot = root != nullptr;
        m_savedRoot = root != nullptr ? root : "";
        ::setenv("SIMMAC_ROOT", m_mac.c_str(), 1);
        ASSERT_NE(::getcwd(m_old, sizeof m_old), nullptr);
        ASSERT_EQ(::chdir(m_dir.path().c_str()), 0);
        // The data folder goes in after the first eight bytes, which stay zero. 1032 is what is
        // left of the 1040, so a longer path is cut and still ends in a zero.
        std::snprintf(m_params + 8, 1032, "%s", Here("data").c_str());
        ASSERT_EQ(stubInit(kStubInitIgnoreSIP, m_params), 0u);
        // Reached only when stubInit returned 0, as the ASSERT above leaves the function
        // otherwise; TearDown then calls stubDone only for an engine that started.
        m_started = true;
    }

    // Asks act 852 for the key that the other acts take; an empty index stands for the one Backup
    // stored.
    uint64_t Key(const std::string& index = "") {
        const std::string& path = index.empty() ? m_index : index;
        std::vector<uint8_t> r(_GET_VIRTUAL_DRIVES_ARCHIVE_INFO::kSize, 0);
        std::memcpy(r.data() + 40 + 165, path.data(), path.size());
        EXPECT_EQ(Act(852, r), 0u);
        return Get64(r, _GET_VIRTUAL_DRIVES_ARCHIVE_INFO::kOffGuid);
    }

    // Walks the partitions act 853 counts on disk 0 and asks act 854 for each. Returns the index
    // of the one whose new start equals start, in sectors, or -1 when none does.
    int PartAt(uint64_t key, uint64_t start) {
        using D = _GET_VIRTUAL_DRIVES_ARCHIVE_DISK_INFO;
        using P = _GET_VIRTUAL_DRIVES_ARCHIVE_PART_INFO;
        std::vector<uint8_t> d = Head(D::kSize, key, 0, 0);
        EXPECT_EQ(Act(853, d), 0u);
        for (uint32_t j = 0; j < Get32(d, D::kOffPartsNumber); ++j) {
            std::vector<uint8_t> p = Head(P::kSize, key, 0, j);
            EXPECT_EQ(Act(854, p), 0u);
            if (Get64(p, P::kOffPartition + _PARTITION_INFO::kOffNewStart) == start) {
                return int(j);
            }
        }
        return -1;
    }

    // Every volume of the archive's disk read through act 865 into a file
    // of disk0's size, where the volume lies on disk0.
    std::string ReadVolumes(uint64_t key, const std::string& disk0) {
        // Removed first so that truncate makes a file of zeros; nothing from an earlier call can
        // then pass for volume data.
        const std::string read = Here("read.img");
        EXPECT_EQ(RunShell("rm -f " + Quote(read) + " && truncate -s " +
                           std::to_string(orvarctest::SizeOf(disk0)) + " " + Quote(read)),
                  0);
        for (const char* bsd : {"disk0s1", "disk0s2", "disk0s3"}) {
            SCOPED_TRACE(bsd);
            using B = _GET_VIRTUAL_DRIVES_ARCHIVE_VOLUME_RWBLOCK;
            const orvarctest::Volume& v = m_volumes.at(bsd);
            const int j = PartAt(key, v.start);
            EXPECT_GE(j, 0);
            std::vector<uint8_t> b = Head(B::kSize, key, 0, uint32_t(j));
            EXPECT_EQ(Act(865, b), 0u);
            auto* block = reinterpret_cast<api::IDeviceRWBlock*>(uintptr_t(Get64(b, B::kOffBlock)));
            if (block == nullptr) {
                ADD_FAILURE() << "no block";
                continue;
            }
            EXPECT_EQ(block->GetNumberOfBytes(), v.size * 512);
            // Opened for reading as well as writing because output alone would empty the file and
            // lose the volumes already copied.
            std::fstream out(read, std::ios::in | std::ios::out | std::ios::binary);
            out.seekp(std::streamoff(v.start * 512));
            std::vector<char> buffer(4 << 20);
            for (uint64_t at = 0; at < v.size * 512; at += buffer.size()) {
                // The last piece is cut to what remains: a 10 MiB volume is read as 4, 4 and 2
                // MiB.
                const size_t n = size_t(std::min<uint64_t>(buffer.size(), v.size * 512 - at));
                if (block->ReadBytes(at, buffer.data(), n, 0) != 0) {
                    ADD_FAILURE() << "read at " << at;
                    break;
                }
                out.write(buffer.data(), std::streamsize(n));
            }
            out.close();
            // Given the same record act 865 filled, block pointer included, and only after the
            // last read through the block.
            EXPECT_EQ(Act(866, b), 0u);
        }
        return read;
    }

    // Each volume of `image` is clean and keeps its manifest files.
    void ExpectVolumes(const std::string& image) {
        const std::string disk0 = m_disk0;
        // The checks below take no image path, so m_disk0 is pointed at the image for their
        // duration. EXPECT does not leave the function, so a failed check still gets to the line
        // that restores it.
        m_disk0 = image;
        for (const char* bsd : {"disk0s1", "disk0s2", "disk0s3"}) {
            SCOPED_TRACE(bsd);
            std::string out;
            EXPECT_TRUE(CheckerClean(bsd, &out)) << out;
            const std::vector<std::string> bad = FilesDiffering(bsd);
            // The message is evaluated only on failure, so front() is not called on an empty list.
            EXPECT_TRUE(bad.empty()) << bad.size() << " files differ, the first " << bad.front();
        }
        m_disk0 = disk0;
    }

    std::string m_index, m_drive;
    bool m_started = false;
    bool m_hadRoot = false;
    std::string m_savedRoot;
    char m_old[4096] = {};
    char m_params[1040] = {};
};

TEST_F(VdarcQueryBackup, EachVolumeReadThroughItsBlockIsCleanAndKeepsItsFiles) {
    if (!Backup()) {
        GTEST_SKIP() << "waits for VD_ArcCore_BackupRestoreDisks (the disk copy)";
    }
    // Hashed before the engine starts, so that a write during startup counts as well as one made
    // by a query.
    const std::string before = plat::testing::Sha256Of(m_drive);
    const std::string disk0 = m_disk0;
    Start();
    const uint64_t key = Key();
    ASSERT_NE(key, 0u);
    const std::string read = ReadVolumes(key, disk0);
    ExpectVolumes(read);
    EXPECT_EQ(plat::testing::Sha256Of(m_drive), before) << "a query wrote to the drive";
}

TEST_F(VdarcQueryBackup, TheArchivedDiskNamesDisk0AsItsSource) {
    if (!Backup()) {
        GTEST_SKIP() << "waits for VD_ArcCore_BackupRestoreDisks (the disk copy)";
    }
    Start();
    const uint64_t key = Key();
    using S = _GET_VIRTUAL_DRIVES_ARCHIVE_ITEM_SOURCE;
    // The partition field holds kArchiveItemWholeDisk instead of an index, so the source asked for
    // is the disk's.
    std::vector<uint8_t> s = Head(S::kSize, key, 0, kArchiveItemWholeDisk);
    ASSERT_EQ(Act(867, s), 0u);
    CDisk* disk0 = CStubMan::m_pMan->GetComputer()->GetDiskByNumber(0);
    ASSERT_NE(disk0, nullptr);
    EXPECT_EQ(Get64(s, S::kOffObject), disk0->GetHandle());
    // Its layout as sfdisk shows disk0's: a partition per volume.
    using D = _GET_VIRTUAL_DRIVES_ARCHIVE_DISK_INFO;
    std::vector<uint8_t> d = Head(D::kSize, key, 0, 0);
    ASSERT_EQ(Act(853, d), 0u);
    EXPECT_EQ(Get64(d, D::kOffDisk + _DISK_INFO::kOffFullSectors) * 512,
              orvarctest::SizeOf(m_disk0));
    for (const auto& [bsd, v] : m_volumes) {
        EXPECT_GE(PartAt(key, v.start), 0) << bsd;
    }
}

TEST_F(VdarcQueryBackup, AnIncrementsTreeAndVolumesReadThroughItsParent) {
    if (!Backup()) {
        GTEST_SKIP() << "waits for VD_ArcCore_BackupRestoreDisks (the disk copy)";
    }
    std::string out;
    // Made by the tool before Start, so the engine of this process first opens the archive when
    // both members exist.
    ASSERT_EQ(RunTool(kTool, "increment " + Quote(m_index), &out, "", ""), 0) << out;
    const size_t at = out.find("index ");
    ASSERT_NE(at, std::string::npos) << out;
    const std::string increment = out.substr(at + 6, out.find('\n', at) - at - 6);
    Start();
    const uint64_t base = Key();
    const uint64_t key = Key(increment);
    ASSERT_NE(key, base);

    // The base's tree: both members; a record with room for one gets the
    // counts only, so that the caller can size a second call.
    using T = _GET_VIRTUAL_DRIVES_ARCHIVE_TREE;
    using Item = _VIRTUAL_DRIVES_ARCHIVE_TREE_ITEM;
    std::vector<uint8_t> tree(kArchiveTreeHeaderSize + sizeof(Item), 0);
    std::memcpy(tree.data() + 40 + 165, m_index.data(), m_index.size());
    EXPECT_EQ(Act(864, tree), 0x1101Au);
    EXPECT_EQ(Get32(tree, offsetof(T, count)), 2u);
    EXPECT_EQ(Get64(tree, kArchiveTreeHeaderSize + Item::kOffGuid), 0u) << "no item without room";
    // resize keeps the bytes already there, so the index path written for the first call serves
    // the second; the added item starts as zeros.
    tree.resize(kArchiveTreeHeaderSize + 2 * sizeof(Item));
    ASSERT_EQ(Act(864, tree), 0u);
    EXPECT_EQ(Get64(tree, kArchiveTreeHeaderSize + Item::kOffGuid), base);
    EXPECT_EQ(Get64(tree, kArchiveTreeHeaderSize + sizeof(Item) + Item::kOffGuid), key);
    EXPECT_EQ(Get32(tree, kArchiveTreeHeaderSize + sizeof(Item) + Item::kOffLevel), 1u);

    // The increment's disk lies in its own folder; its volumes read
    // through the differencing drive over the base's.
    using D = _GET_VIRTUAL_DRIVES_ARCHIVE_DISK_INFO;
    std::vector<uint8_t> d = Head(D::kSize, key, 0, 0);
    ASSERT_EQ(Act(853, d), 0u);
    // The string is read up to its first zero byte, starting 165 bytes into the image field.
    const std::string image(reinterpret_cast<const char*>(d.data()) + D::kOffImage + 165);
    EXPECT_EQ(fs::path(image).parent_path(), fs::path(increment).parent_path()) << image;
    // The test changes nothing on disk0 between backup and increment, so the increment has to give
    // back the same manifest files.
    ExpectVolumes(ReadVolumes(key, m_disk0));
}

}  // namespace
