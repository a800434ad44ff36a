// The plain exports over a simulated Mac: a partition's volume block reads
// what dd reads of the partition; archive blocks wait for the archive acts;
// the Backup Haven query and removal, and acts 333 and 334.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/api/result_codes.h"
#include "core/api/rwblock.h"
#include "dev/dev.h"
#include "entry/stub1man.h"
#include "entry/stub_entry.h"
#include "orv/acts.h"
#include "runtime/engine_state.h"
#include "stub1/comp.h"
#include "stub1/disk.h"
#include "stub1/engine_services.h"
#include "stub1/part.h"
#include "stub_entry_fixture.h"
#include "testing/sha256.h"

namespace {

using plat::testing::Quote;

// The model marks its Backup Haven partition; the test marks one itself.
struct HavenAccess : CPartition {
    static void Mark(CPartition* part) {
        uint32_t CPartition::*member = &HavenAccess::m_backupHaven;
        part->*member = 1;
    }
};

int32_t g_callerAsked = 0;
int32_t CallerAnswers(int32_t, int32_t*) {
    ++g_callerAsked;
    return 0;
}

class Haven : public StubEntry {
protected:
    std::string Image() { return m_mac / "disks/disk0.img"; }
    std::string Tool(const std::string& cmd) {
        std::string out;
        EXPECT_EQ(plat::testing::RunShellStdout(cmd, &out), 0) << cmd << "\n" << out;
        return out;
    }
    // fsck.fat finds nothing to mend in the FAT volume at sector 2048.
    bool FatClean(uint64_t sectors) {
        const std::string part = m_mac / "part.img";
        std::string out;
        const int r = plat::testing::RunShellStdout(
            "dd if=" + Quote(Image()) + " of=" + Quote(part) + " bs=512 skip=2048 count=" +
                std::to_string(sectors) + " status=none && fsck.fat -n " + Quote(part) + " 2>&1",
            &out);
        EXPECT_EQ(r, 0) << out;
        return r == 0;
    }
    CDisk* Disk() { return static_cast<CDisk*>(CStubMan::m_pMan->GetComputer()->GetHead()); }
    std::string Dd(uint64_t sector, uint64_t count) {
        return Tool("dd if=" + Quote(Image()) + " bs=512 skip=" + std::to_string(sector) +
                    " count=" + std::to_string(count) + " status=none | od -An -tx1 -v");
    }
    static std::string Hex(const std::vector<uint8_t>& bytes) {
        std::string out;
        char hex[4];
        for (size_t i = 0; i < bytes.size(); ++i) {
            std::snprintf(hex, sizeof hex, "%02x", bytes[i]);
            out += hex;
        }
        return out;
    }
    // The size of the partition sfdisk lists at `start` (0: none) and the
    // number of partitions it lists.
    static uint64_t SizeAt(const std::string& dump, uint64_t start, int* count) {
        uint64_t found = 0;
        *count = 0;
        for (size_t at = dump.find("start="); at != std::string::npos;
             at = dump.find("start=", at + 1)) {
            ++*count;
            unsigned long long first = 0, size = 0;
            if (std::sscanf(dump.c_str() + at, "start= %llu, size= %llu", &first, &size) == 2 &&
                first == start) {
                found = size;
            }
        }
        return found;
    }
    static std::string Digits(const std::string& od) {
        std::string out;
        for (char c : od) {
            if (std::isxdigit(static_cast<unsigned char>(c))) {
                out += c;
            }
        }
        return out;
    }
};

TEST_F(Haven, VolumeBlockReadsWhatDdReads) {
    ASSERT_TRUE(AddDisk()) << m_why;
    ASSERT_EQ(stubInit(kStubInitIgnoreSIP, m_params), 0u);
    CDisk* disk = Disk();
    std::vector<CPartition*> parts = disk->GetUsedPartitions();
    ASSERT_EQ(parts.size(), 3u);
    CPartition* bc = parts[2];
    const uint64_t start = bc->GetStart();
    stubDone();
    Tool("head -c 8192 /dev/urandom | dd of=" + Quote(Image()) +
         " bs=512 seek=" + std::to_string(start) + " conv=notrunc status=none");
    const std::string before = plat::testing::Sha256Of(Image());
    const std::string dd = Digits(Dd(start, 16));
    ASSERT_EQ(dd.size(), 2u * 8192);

    ASSERT_EQ(stubInit(kStubInitIgnoreSIP, m_params), 0u);
    disk = Disk();
    bc = disk->GetUsedPartitions()[2];
    _RW_BLOCK_REQUEST byAddress{};
    byAddress.lookupKind = kRwBlockByAddress;
    byAddress.diskOrLetter = disk->GetDiskNumber();
    byAddress.volumeOrAddress = uint32_t(start + 5);
    byAddress.accessMode = 1;
    _RW_BLOCK_REQUEST byVolume = byAddress;
    byVolume.lookupKind = kRwBlockByVolume;
    byVolume.volumeOrAddress = disk->GetVolumeNumber(bc);
    for (const _RW_BLOCK_REQUEST& req : {byAddress, byVolume}) {
        SCOPED_TRACE(req.lookupKind);
        _RW_BLOCK_REQUEST copy = req;
        api::IDeviceRWBlock* block = GetRWBlock(&copy);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(block->GetNumberOfBytes(), bc->GetSize() * 512);
        EXPECT_EQ(bc->GetHeldVolumeRWBlock(), block);
        std::vector<uint8_t> bytes(8192);
        EXPECT_EQ(block->ReadBytes(0, bytes.data(), bytes.size(), 0), 0u);
        EXPECT_EQ(Hex(bytes), dd);
        // A block no partition holds is ignored; its own is taken back.
        int other = 0;
        ReleaseRWBlock(reinterpret_cast<api::IDeviceRWBlock*>(&other));
        ReleaseRWBlock(nullptr);
        EXPECT_EQ(bc->GetVolumeRWBlockRefsNumber(), 1u);
        ReleaseRWBlock(block);
        EXPECT_EQ(bc->GetVolumeRWBlockRefsNumber(), 0u);
        EXPECT_EQ(bc->GetHeldVolumeRWBlock(), nullptr);
    }
    // Requests that name nothing.
    _RW_BLOCK_REQUEST bad = byAddress;
    bad.lookupKind = 3;
    EXPECT_EQ(GetRWBlock(&bad), nullptr);
    bad = byAddress;
    bad.diskOrLetter = 77;
    EXPECT_EQ(GetRWBlock(&bad), nullptr);
    bad = byVolume;
    bad.volumeOrAddress = 40;
    EXPECT_EQ(GetRWBlock(&bad), nullptr);
    EXPECT_EQ(GetRWBlock(nullptr), nullptr);
    // No archive acts yet: no archive block, with or without a partition.
    uint64_t archive = 99;
    EXPECT_EQ(GetArcRWBlock(&archive, 0x1122334455667788ull, "/tmp/none.arc", "pw", 0, 40, 1),
              nullptr);
    EXPECT_EQ(archive, 0u);
    EXPECT_EQ(GetArcRWBlock(nullptr, 0, "/tmp/none.arc", nullptr, 0, 0, 0), nullptr);
    EXPECT_EQ(GetArcRWBlock(&archive, 0, nullptr, nullptr, 0, 0, 0), nullptr);
    ReleaseArcRWBlock(nullptr, 0);
    stubDone();
    // Without an engine nothing is handed out.
    _RW_BLOCK_REQUEST copy = byAddress;
    EXPECT_EQ(GetRWBlock(&copy), nullptr);
    EXPECT_EQ(plat::testing::Sha256Of(Image()), before);
}

// Acts 333 and 334 on a computer with and without a Backup Haven.
TEST_F(Haven, ActsFindAndRemoveTheHaven) {
    ORV_REQUIRE_TOOL("sgdisk", "sfdisk", "mkfs.fat", "fsck.fat");
    ASSERT_TRUE(AddDisk()) << m_why;
    // A FAT data partition, right after it the Backup Haven, then the rest.
    Tool("sgdisk -Z " + Quote(Image()) +
         " >/dev/null 2>&1; printf '2048,16384,6\\n18432,8192,7\\n' | sfdisk -q " + Quote(Image()) +
         " >/dev/null && mkfs.fat -F 16 -s 1 --offset 2048 " + Quote(Image()) +
         " 8192 >/dev/null 2>&1");
    const std::string before = plat::testing::Sha256Of(Image());
    ASSERT_EQ(stubInit(kStubInitIgnoreSIP, m_params), 0u);
    uint32_t word = 7;
    EXPECT_EQ(stubAct(0, 333, &word, 3), api::kEngParamTooSmall);
    EXPECT_EQ(stubAct(0, 333, &word, 4), 0u);
    EXPECT_EQ(word, 0u);
    word = 1;
    for (uint32_t write : {0u, 1u}) {
        CBaseObj::m_writeEnable = write;
        EXPECT_EQ(stubAct(0, 334, &word, 4), 0u) << "nothing to remove";
    }
    CBaseObj::m_writeEnable = 0;
    std::vector<CPartition*> parts = Disk()->GetUsedPartitions();
    ASSERT_EQ(parts.size(), 2u);
    HavenAccess::Mark(parts[1]);
    EXPECT_EQ(stubAct(0, 333, &word, 4), 0u);
    EXPECT_EQ(word, 1u);
    word = 1;
    EXPECT_EQ(stubAct(0, 334, &word, 4), 0u) << "the apply does the work";
    EXPECT_EQ(Disk()->GetUsedPartitions().size(), 2u);
    CBaseObj::m_writeEnable = 1;
    const uint32_t r = stubAct(0, 334, &word, 4);
    CBaseObj::m_writeEnable = 0;
    stubDone();
    if (r == api::kEngNotImplemented) {
        // The partition delete is not built: nothing was changed.
        EXPECT_EQ(plat::testing::Sha256Of(Image()), before);
        GTEST_SKIP() << "act 145 answers 0x100A4";
    }
    EXPECT_EQ(r, 0u);
    const std::string dump = Tool("sfdisk -d " + Quote(Image()));
    int count = 0;
    const uint64_t size = SizeAt(dump, 2048, &count);
    EXPECT_EQ(count, 1) << dump;
    EXPECT_GT(size, 16384u) << dump;
    // Up to the next 1 MiB boundary: the grown end is aligned into the free
    // space behind the freed block.
    EXPECT_LE(size, 24576u + 2048) << dump;
    EXPECT_TRUE(FatClean(size));
}

// A cut after any write of the removal leaves a table sfdisk accepts: the
// old layout, the haven gone, or the data partition grown over it.
TEST_F(Haven, RemovalSurvivesAPowerCut) {
    ORV_REQUIRE_TOOL("sfdisk", "mkfs.fat", "fsck.fat");
    ASSERT_TRUE(AddDisk()) << m_why;
    const std::string fresh = m_mac / "fresh.img";
    Tool("sgdisk -Z " + Quote(Image()) +
         " >/dev/null 2>&1; printf '2048,16384,6\\n18432,8192,7\\n' | sfdisk -q " + Quote(Image()) +
         " >/dev/null && mkfs.fat -F 16 -s 1 --offset 2048 " + Quote(Image()) +
         " 8192 >/dev/null 2>&1 && cp " + Quote(Image()) + " " + Quote(fresh));
    bool done = false;
    for (uint64_t k = 0; k < 64 && !done; ++k) {
        SCOPED_TRACE(k);
        Tool("cp " + Quote(fresh) + " " + Quote(Image()));
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (stubInit(kStubInitIgnoreSIP, m_params) != 0) {
                ::_exit(3);
            }
            HavenAccess::Mark(Disk()->GetUsedPartitions()[1]);
            plat::ArmPowerCut(k);
            CBaseObj::m_writeEnable = 1;
            uint32_t word = 1;
            const uint32_t r = stubAct(0, 334, &word, 4);
            plat::DisarmPowerCut();
            CBaseObj::m_writeEnable = 0;
            stubDone();
            ::_exit(r == api::kEngNotImplemented ? 2 : (r == 0 ? 0 : 1));
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        const int code = WEXITSTATUS(status);
        if (code == 2) {
            GTEST_SKIP() << "act 145 answers 0x100A4";
        }
        ASSERT_TRUE(code == 0 || code == plat::kPowerCutExitStatus) << code;
        done = code == 0;
        const std::string dump = Tool("sfdisk -d " + Quote(Image()));
        int count = 0;
        const uint64_t size = SizeAt(dump, 2048, &count);
        int dummy = 0;
        const bool old = count == 2 && size == 16384 && SizeAt(dump, 18432, &dummy) == 8192;
        const bool gone = count == 1 && size == 16384;
        const bool grown = count == 1 && size > 16384 && size <= 24576 + 2048;
        EXPECT_TRUE(old || gone || grown) << dump;
        EXPECT_TRUE(FatClean(size)) << dump;
        if (done) {
            EXPECT_TRUE(grown) << dump;
        }
    }
    EXPECT_TRUE(done);
}

// The exported pair start and stop the engine themselves; with one running
// they refuse, and the caller's answers survive the removal.
TEST_F(Haven, ExportsStartTheirOwnEngine) {
    ASSERT_TRUE(AddDisk()) << m_why;
    const std::string before = plat::testing::Sha256Of(Image());
    ASSERT_EQ(stubInit(kStubInitIgnoreSIP, m_params), 0u);
    CStubMan* running = CStubMan::m_pMan;
    EXPECT_EQ(BH_IsExists(), 0u);
    EXPECT_EQ(BH_Remove(1), 0x11000u);
    EXPECT_EQ(CStubMan::m_pMan, running) << "the running engine is left alone";
    stubDone();

    EXPECT_EQ(BH_IsExists(), 0u);
    EXPECT_EQ(CStubMan::m_pMan, nullptr);
    CStubMan::SetCritAns(reinterpret_cast<void*>(&CallerAnswers));
    EXPECT_EQ(BH_Remove(1), 0u) << "no haven: nothing to do, the step applied";
    EXPECT_EQ(CStubMan::m_pMan, nullptr);
    EXPECT_EQ(ExternCritAns, &CallerAnswers);
    CStubMan::SetCritAns(nullptr);
    EXPECT_EQ(OurBHCritAns(1, nullptr), 1);
    EXPECT_EQ(OurBHCritAns(276, nullptr), 0);
    EXPECT_EQ(OurBHCritAns(3, nullptr), 0);
    EXPECT_EQ(plat::testing::Sha256Of(Image()), before);
}

}  // namespace
