// Act 370 on a simulated Mac with two disks: the record checks, which
// write nothing; virtual mode, which writes nothing; a partition brought up
// to date from its source, checked with mtools and fsck.fat, also after a
// power cut at each write; and disks of different structure, refused
// before anything is written.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "dev/dev.h"
#include "entry/stub1man.h"
#include "entry/stub_entry.h"
#include "orv/acts.h"
#include "stub1/disk.h"
#include "stub1/part.h"
#include "stub_entry_fixture.h"
#include "testing/sha256.h"
#include "testing/tools.h"

namespace {

using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::RunShellStdout;
using plat::testing::Sha256Of;
using Req = _MAKE_INCREMENT_INFO;

constexpr uint16_t kByVolume = 1u << 8;

class IncrementAct : public StubEntry {
protected:
    void SetUp() override {
        StubEntry::SetUp();
        ORV_REQUIRE_TOOL("sgdisk", "mkfs.fat", "mcopy", "mtype", "mdir", "fsck.fat");
    }
    void TearDown() override {
        CBaseObj::m_writeEnable = 0;
        StubEntry::TearDown();
    }
    void Sh(const std::string& command) {
        std::string out;
        ASSERT_EQ(RunShell(command, &out), 0) << command << "\n" << out;
    }
    std::string Image(uint32_t disk) const {
        return m_mac / ("disks/disk" + std::to_string(disk) + ".img");
    }
    // A GPT disk of FAT16 partitions of `mib` MiB each; their first sectors.
    std::vector<uint64_t> MakeDisk(uint32_t n, const std::vector<uint32_t>& mib) {
        std::vector<plat::testing::NewPartition> parts;
        uint32_t total = 2;
        for (uint32_t m : mib) {
            parts.push_back({"0700", m, "DATA"});
            total += m;
        }
        std::string why;
        EXPECT_TRUE(m_mac.AddGptDisk(n, total, parts, &why)) << why;
        std::string out;
        RunShellStdout(
            "sgdisk -p " + Quote(Image(n)) + " | awk '$1 ~ /^[0-9]+$/ && NF >= 3 { print $2 }'",
            &out);
        std::vector<uint64_t> starts;
        for (size_t at = 0; at < out.size();) {
            const size_t end = out.find('\n', at);
            starts.push_back(std::stoull(out.substr(at, end - at)));
            at = end == std::string::npos ? out.size() : end + 1;
        }
        EXPECT_EQ(starts.size(), mib.size());
        for (size_t i = 0; i < starts.size() && i < mib.size(); ++i) {
            Sh("mkfs.fat -F 16 --offset " + std::to_string(starts[i]) + " " + Quote(Image(n)) +
               " " + std::to_string(mib[i] * 1024) + " >/dev/null");
        }
        return starts;
    }
    std::string At(uint32_t disk, uint64_t start) const {
        return Quote(Image(disk) + "@@" + std::to_string(start * 512));
    }
    void Put(uint32_t disk, uint64_t start, const std::string& name, size_t bytes) {
        const std::string file = m_work / name;
        Sh("head -c " + std::to_string(bytes) + " /dev/urandom > " + Quote(file) +
           " && MTOOLS_SKIP_CHECK=1 mcopy -o -i " + At(disk, start) + " " + Quote(file) + " ::/" +
           name);
    }
    std::string Files(uint32_t disk, uint64_t start) const {
        const std::string at = At(disk, start);
        std::string out;
        RunShellStdout("export MTOOLS_SKIP_CHECK=1; for f in $(mdir -b -i " + at +
                           " ::/ 2>/dev/null | sort); do echo $f; mtype -i " + at +
                           " $f | sha256sum; done",
                       &out);
        return out;
    }
    int Fsck(uint32_t disk, uint64_t start, uint32_t mib) {
        const std::string part = m_work / "part.img";
        return RunShell("dd if=" + Quote(Image(disk)) + " of=" + Quote(part) + " bs=512 skip=" +
                        std::to_string(start) + " count=" + std::to_string(mib * 2048) +
                        " status=none && fsck.fat -n " + Quote(part) + " >/dev/null 2>&1");
    }
    CDisk* Disk(uint32_t n) {
        _DISK_HANDLE_INFO h{n, 0};
        if (stubAct(0, orv::kActDiskHandle, &h, sizeof h) != 0 || h.diskHandle == 0) {
            return nullptr;
        }
        CBaseObj* o = CBaseObj::FromHandle(h.diskHandle);
        return CDisk::Valid(o) ? static_cast<CDisk*>(o) : nullptr;
    }
    static void Name(std::vector<uint8_t>& r, size_t at, CBaseObj* o) {
        const uint64_t handle = o->GetHandle();
        std::memcpy(r.data() + at, &handle, 8);
        ObjID_tag id;
        o->GetID(&id);
        std::memcpy(r.data() + at + 8, &id, sizeof id);
    }
    static std::vector<uint8_t> Record(CBaseObj* source, CBaseObj* target, uint16_t flags) {
        std::vector<uint8_t> r(sizeof(Req), 0);
        if (source != nullptr) {
            Name(r, Req::kOffSource, source);
        }
        if (target != nullptr) {
            Name(r, Req::kOffTarget, target);
        }
        std::memcpy(r.data() + Req::kOffIncFlags, &flags, 2);
        return r;
    }
    static uint32_t Count(const std::vector<uint8_t>& r) {
        uint32_t n = 0;
        std::memcpy(&n, r.data() + Req::kOffItemsCopied, 4);
        return n;
    }
    uint32_t Act(std::vector<uint8_t>& r, bool writes, size_t length = 0) {
        CBaseObj::m_writeEnable = writes ? 1 : 0;
        const uint32_t rc =
            CStubMan::m_pMan->MakeIncrement(r.data(), length != 0 ? length : r.size(), nullptr);
        CBaseObj::m_writeEnable = 0;
        return rc;
    }
};

// What the act refuses before it reads the disks, with writes on: each
// refusal leaves both disks as they were.
TEST_F(IncrementAct, RecordChecksWriteNothing) {
    const uint64_t src = MakeDisk(0, {16})[0];
    const uint64_t dst = MakeDisk(1, {16})[0];
    Put(0, src, "A.BIN", 50000);
    const std::string before0 = Sha256Of(Image(0));
    const std::string before1 = Sha256Of(Image(1));
    ASSERT_EQ(stubInit(kStubInitIgnoreSIP, m_params), 0u);
    CPartition* source = Disk(0)->GetPartByStart(src);
    CPartition* target = Disk(1)->GetPartByStart(dst);
    ASSERT_NE(source, nullptr);
    ASSERT_NE(target, nullptr);
    const std::vector<uint8_t> good = Record(source, target, kByVolume);
    EXPECT_EQ(CStubMan::m_pMan->MakeIncrement(nullptr, good.size(), nullptr), 0x10060u);

    auto put32 = [](std::vector<uint8_t>& r, size_t at, uint32_t v) {
        std::memcpy(r.data() + at, &v, 4);
    };
    struct Case {
        const char* what;
        void (*edit)(std::vector<uint8_t>&, decltype(put32)&);
        size_t length;  // 0: the whole record
        uint32_t expected;
    };
    const Case cases[] = {
        {"one byte short", [](std::vector<uint8_t>&, decltype(put32)&) {}, sizeof(Req) - 1,
         0x1101Au},
        {"lists past the end",
         [](std::vector<uint8_t>& r, decltype(put32)& p) {
             p(r, Req::kOffExcludeLength, 0xFFFFFFF0u);
         },
         0, 0x1101Au},
        {"locator inside the fixed part",
         [](std::vector<uint8_t>& r, decltype(put32)& p) {
             r.resize(r.size() + 1855);
             r[Req::kOffIncFlags] |= kIncCopyToVirtual;
             p(r, Req::kOffLocationOffset, 400);
         },
         0, 0x10060u},
        {"locator past the end",
         [](std::vector<uint8_t>& r, decltype(put32)& p) {
             r[Req::kOffIncFlags] |= kIncCopyToVirtual;
             p(r, Req::kOffLocationOffset, 0xFFFFFF00u);
         },
         0, 0x10060u},
        {"locator cut by the record",
         [](std::vector<uint8_t>& r, decltype(put32)& p) {
             r.resize(r.size() + 100);
             r[Req::kOffIncFlags] |= kIncCopyToVirtual;
             p(r, Req::kOffLocationOffset, uint32_t(sizeof(Req)));
         },
         0, 0x10060u},
        {"no source object",
         [](std::vector<uint8_t>& r, decltype(put32)&) {
             std::memset(r.data() + Req::kOffSource, 0, 164);
         },
         0, 0x10060u},
        {"a source handle of nothing",
         [](std::vector<uint8_t>& r, decltype(put32)&) {
             std::memset(r.data() + Req::kOffSource, 0x5A, 164);
         },
         0, 0x10060u},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> r = good;
        c.edit(r, put32);
        EXPECT_EQ(Act(r, true, c.length), c.expected) << c.what;
    }
    // A target that is not there: the lookup's own error.
    std::vector<uint8_t> r = good;
    std::memset(r.data() + Req::kOffTarget, 0x5A, 164);
    EXPECT_NE(Act(r, true), 0u);
    stubDone();
    EXPECT_EQ(Sha256Of(Image(0)), before0);
    EXPECT_EQ(Sha256Of(Image(1)), before1);
}

// A target holding an earlier copy of the source: virtual mode answers
// and writes nothing; the applied act brings the target's files up to the
// source's on a clean volume.
TEST_F(IncrementAct, PartitionBroughtUpToDate) {
    const uint64_t src = MakeDisk(0, {16})[0];
    const uint64_t dst = MakeDisk(1, {16})[0];
    Put(0, src, "A.BIN", 70000);
    Put(0, src, "B.BIN", 400000);
    Sh("dd if=" + Quote(Image(0)) + " of=" + Quote(Image(1)) +
       " bs=512 skip=" + std::to_string(src) + " seek=" + std::to_string(dst) +
       " count=" + std::to_string(16 * 2048) + " conv=notrunc status=none");
    Put(0, src, "B.BIN", 150000);
    Put(0, src, "C.BIN", 90000);
    Sh("MTOOLS_SKIP_CHECK=1 mdel -i " + At(0, src) + " ::/A.BIN");
    const std::string wanted = Files(0, src);
    ASSERT_NE(Files(1, dst), wanted);
    const std::string source0 = Sha256Of(Image(0));
    const std::string before1 = Sha256Of(Image(1));

    ASSERT_EQ(stubInit(kStubInitIgnoreSIP, m_params), 0u);
    CPartition* source = Disk(0)->GetPartByStart(src);
    CPartition* target = Disk(1)->GetPartByStart(dst);
    ASSERT_NE(source, nullptr);
    ASSERT_NE(target, nullptr);
    std::vector<uint8_t> r = Record(source, target, kByVolume);
    EXPECT_EQ(Act(r, false), 0u);
    EXPECT_EQ(Sha256Of(Image(1)), before1) << "virtual mode";
    ASSERT_EQ(Act(r, true), 0u);
    EXPECT_EQ(Count(r), 1u);
    stubDone();
    EXPECT_EQ(Sha256Of(Image(0)), source0) << "the source is only read";
    EXPECT_EQ(Files(1, dst), wanted);
    EXPECT_EQ(Fsck(1, dst, 16), 0);
}

// Disks whose used partitions do not pair up are refused before a pair
// is copied: neither disk changes.
TEST_F(IncrementAct, DisksOfDifferentStructureWriteNothing) {
    const std::vector<uint64_t> src = MakeDisk(0, {16, 16, 16});
    const std::vector<uint64_t> dst = MakeDisk(1, {16, 16});
    for (uint64_t s : src) {
        Put(0, s, "A.BIN", 60000);
    }
    const std::string before0 = Sha256Of(Image(0));
    const std::string before1 = Sha256Of(Image(1));
    ASSERT_EQ(stubInit(kStubInitIgnoreSIP, m_params), 0u);
    std::vector<uint8_t> r = Record(Disk(0), Disk(1), kByVolume);
    EXPECT_EQ(Act(r, true), 0x11038u);
    EXPECT_EQ(Count(r), 0u);
    // A partition source for a disk target is no pair either.
    std::vector<uint8_t> mixed = Record(Disk(0)->GetPartByStart(src[0]), Disk(1), kByVolume);
    EXPECT_EQ(Act(mixed, true), 0x10060u);
    stubDone();
    EXPECT_EQ(Sha256Of(Image(0)), before0);
    EXPECT_EQ(Sha256Of(Image(1)), before1);
}

// The power gone after each write of a partition increment in turn: the
// source never changes, and the next run brings the target up to date on
// a clean volume.
TEST_F(IncrementAct, PowerCutAfterEachWrite) {
    const uint64_t src = MakeDisk(0, {16})[0];
    const uint64_t dst = MakeDisk(1, {16})[0];
    Put(0, src, "A.BIN", 70000);
    Put(0, src, "B.BIN", 400000);
    Sh("dd if=" + Quote(Image(0)) + " of=" + Quote(Image(1)) +
       " bs=512 skip=" + std::to_string(src) + " seek=" + std::to_string(dst) +
       " count=" + std::to_string(16 * 2048) + " conv=notrunc status=none");
    Put(0, src, "B.BIN", 150000);
    Put(0, src, "C.BIN", 90000);
    const std::string wanted = Files(0, src);
    const std::string source0 = Sha256Of(Image(0));
    const std::string pristine = m_work / "pristine.img";
    Sh("cp --sparse=always " + Quote(Image(1)) + " " + Quote(pristine));

    const std::string count = m_work / "writes";
    // One run in a child, the power going after `cut` writes (0: never):
    // 0 when the act succeeded, 2 when it failed, the cut's status.
    auto run = [&](uint64_t cut, uint64_t* writes) -> int {
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (stubInit(kStubInitIgnoreSIP, m_params) != 0) {
                ::_exit(3);
            }
            CPartition* source = Disk(0)->GetPartByStart(src);
            CPartition* target = Disk(1)->GetPartByStart(dst);
            if (source == nullptr || target == nullptr) {
                ::_exit(3);
            }
            std::vector<uint8_t> r = Record(source, target, kByVolume);
            const uint64_t before = plat::DeviceWriteCount();
            if (cut != 0) {
                plat::ArmPowerCut(cut);
            }
            const uint32_t rc = Act(r, true);
            plat::DisarmPowerCut();
            std::ofstream(count) << plat::DeviceWriteCount() - before;
            stubDone();
            ::_exit(rc == 0 ? 0 : 2);
        }
        int status = 0;
        EXPECT_EQ(::waitpid(pid, &status, 0), pid);
        if (writes != nullptr) {
            *writes = 0;
            std::ifstream(count) >> *writes;
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    uint64_t total = 0;
    ASSERT_EQ(run(0, &total), 0);
    ASSERT_GT(total, 1u);
    EXPECT_EQ(Files(1, dst), wanted);
    const uint64_t step = total <= 24 ? 1 : total / 24;
    for (uint64_t k = 1; k < total; k += (k < 4 || k + 4 > total) ? 1 : step) {
        SCOPED_TRACE("power gone after " + std::to_string(k) + " of " + std::to_string(total));
        Sh("cp --sparse=always " + Quote(pristine) + " " + Quote(Image(1)));
        EXPECT_EQ(run(k, nullptr), plat::kPowerCutExitStatus);
        EXPECT_EQ(Sha256Of(Image(0)), source0);
        ASSERT_EQ(run(0, nullptr), 0);
        EXPECT_EQ(Files(1, dst), wanted);
        EXPECT_EQ(Fsck(1, dst, 16), 0);
    }
}
}  // namespace
