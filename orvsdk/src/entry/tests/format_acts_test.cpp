// Formatting, defragmenting and the cluster map of partitions of GPT disk
// images, through their acts, judged by the Debian tools: the file systems
// made are whole, the tables stay valid, a cut leaves no table naming a file
// system that is not there, and a refusal writes nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "entry/stub1man.h"
#include "fsprogress/defrag_sinks.h"
#include "orv/acts.h"
#include "runtime/engine_state.h"
#include "stub1/disk.h"
#include "stub1/testing/model_fixture.h"
#include "testing/sample_machine.h"
#include "testing/sha256.h"
#include "testing/tools.h"

namespace {

using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::RunShellStdout;
using F = _FORMAT_PARTITION_INFO;

constexpr uint64_t kPartStart = 2048;
constexpr uint64_t kPartSectors = 98304;  // 48 MiB

std::string Out(const std::string& command) {
    std::string out;
    RunShell(command, &out);
    return out;
}

// What sgdisk says of partition 1's type.
std::string TypeOf(const std::string& image) {
    const std::string line = FieldAfter(Out("sgdisk -i 1 " + Quote(image)), "Partition GUID code:");
    return line.substr(0, line.find(' '));
}

bool TableClean(const std::string& image) {
    return Out("sgdisk -v " + Quote(image)).find("No problems found") != std::string::npos;
}

// Each GPT copy of the image, primary then backup, read on its own: the
// first entry's type (as stored) when its header and array are whole, else
// what is wrong. A cut between the copies' writes leaves them different,
// which sgdisk -v reports though each reader takes a whole copy.
std::vector<std::string> GptCopies(const std::string& dir, const std::string& image) {
    const std::string script = dir + "/gpt_copies.py";
    plat::testing::WriteFile(script,
                             "import os, sys, zlib, struct\n"
                             "f = open(sys.argv[1], 'rb')\n"
                             "def read(at, n):\n"
                             "    f.seek(at)\n"
                             "    return f.read(n)\n"
                             "def copy(lba):\n"
                             "    h = read(lba*512, 512)\n"
                             "    if h[:8] != b'EFI PART': return 'no-header'\n"
                             "    size, crc = struct.unpack_from('<II', h, 12)\n"
                             "    hh = bytearray(h[:size]); hh[16:20] = bytes(4)\n"
                             "    if zlib.crc32(bytes(hh)) != crc: return 'bad-header'\n"
                             "    at, n, esz, acrc = struct.unpack_from('<QIII', h, 72)\n"
                             "    arr = read(at*512, n*esz)\n"
                             "    if zlib.crc32(arr) != acrc: return 'bad-array'\n"
                             "    return arr[:16].hex()\n"
                             "print(copy(1))\n"
                             "print(copy(os.path.getsize(sys.argv[1])//512-1))\n");
    std::string out;
    RunShellStdout("python3 " + Quote(script) + " " + Quote(image), &out);
    std::vector<std::string> copies;
    size_t from = 0;
    for (size_t nl; (nl = out.find('\n', from)) != std::string::npos; from = nl + 1) {
        copies.push_back(out.substr(from, nl - from));
    }
    return copies;
}

constexpr const char* kHfsType = "48465300-0000-11AA-AA11-00306543ECAC";
constexpr const char* kBasicType = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7";
constexpr const char* kHfsStored = "005346480000aa11aa1100306543ecac";
constexpr const char* kBasicStored = "a2a0d0ebe5b9334487c068b6b72699c7";

std::string Part(const std::string& image) {
    return Quote(image) + "@@" + std::to_string(kPartStart * 512);
}

class FormatActs : public ModelFixtureOn<CStubMan> {
protected:
    // A 64 MiB GPT disk with one basic-data partition holding FAT16 with a
    // file, so that a format has something to destroy.
    std::string MakeDisk(const std::string& name) {
        const std::string image = Truncated(name, 64);
        EXPECT_EQ(
            RunShell("sgdisk -o -n 1:" + std::to_string(kPartStart) + ":+" +
                     std::to_string(kPartSectors) + " -t 1:0700 " + Quote(image) + " >/dev/null"),
            0);
        EXPECT_EQ(RunShell("mkfs.fat -F 16 -n OLD --offset " + std::to_string(kPartStart) + " " +
                           Quote(image) + " " + std::to_string(kPartSectors / 2) + " >/dev/null"),
                  0);
        const std::string file = m_dir / "old.bin";
        EXPECT_EQ(RunShell("head -c 300000 /dev/urandom > " + Quote(file) +
                           " && MTOOLS_SKIP_CHECK=1 mcopy -i " + Part(image) + " " + Quote(file) +
                           " ::/OLD.BIN"),
                  0);
        return image;
    }
    CPartition* First(const std::string& image) {
        // The volume and the whole disk are granted, as to a run as root.
        CBaseObj::m_lockEnable = 1;
        TestLayers().lockForWrite = [](const char*, int, void** handle) -> uint32_t {
            *handle = nullptr;
            return 0;
        };
        TestLayers().unlock = [](void*) {};
        TestLayers().lockFullDisk = [](uint32_t, int) { return 1; };
        TestLayers().unlockFullDisk = [](uint32_t, int) {};
        CDisk* disk = BuildWithVolumes(image);
        if (disk == nullptr) {
            return nullptr;
        }
        std::vector<CPartition*> used = Used(disk);
        return used.empty() ? nullptr : used.front();
    }
    static std::unique_ptr<F> FormatRecord(CPartition* part, uint8_t type, const char* label) {
        auto r = std::make_unique<F>();
        std::memset(r->raw, 0, sizeof r->raw);
        r->set_u64(F::kOffPartition, part->GetHandle());
        r->set_u8(F::kOffFsType, type);
        r->SetText(F::kOffVolumeLabel, F::kVolumeLabelSize, label);
        return r;
    }
    uint32_t Format(CPartition* part, uint8_t type, const char* label) {
        auto r = FormatRecord(part, type, label);
        return m_man->FormatPartition(r->raw, sizeof r->raw, nullptr);
    }
};

// Each file system the drivers format, on a GPT disk: the tools read the
// new volume and its label, the table is valid and its type follows the
// file system.
TEST_F(FormatActs, FatNtfsAndHfsOnGpt) {
    ORV_REQUIRE_TOOL("sgdisk", "mkfs.fat", "mcopy", "fsck.fat", "minfo", "ntfsfix", "ntfsinfo",
                     "ntfsls", "fsstat", "fshfsinfo");
    struct Case {
        uint8_t type;
        const char* label;
        const char* check;  // run on the partition extracted to part.img
        const char* expect;
        const char* gptType;
    };
    const std::string basic = kBasicType;
    const Case cases[] = {
        {kFsFat32, "DATA", "fsck.fat -n part.img && MTOOLS_SKIP_CHECK=1 minfo -i part.img ::",
         "FAT32", basic.c_str()},
        {kFsNtfs, "WIN", "ntfsfix -n part.img && ntfsinfo -m part.img && ntfsls part.img",
         "Volume Name: WIN", basic.c_str()},
        {kFsHfs, "Recovery", "fsstat -f hfs part.img && fshfsinfo part.img", "Recovery", kHfsType},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.type));
        const std::string image = MakeDisk("disk.img");
        CPartition* part = First(image);
        ASSERT_NE(part, nullptr);
        CBaseObj::m_writeEnable = 1;
        EXPECT_EQ(Format(part, c.type, c.label), 0u);
        CBaseObj::m_writeEnable = 0;
        EXPECT_EQ(part->GetFSType(), c.type);
        EXPECT_STREQ(part->GetLabel(), c.label);
        Forget();
        EXPECT_TRUE(TableClean(image)) << Out("sgdisk -v " + Quote(image));
        EXPECT_EQ(TypeOf(image), c.gptType);
        const std::string img = m_dir / "part.img";
        ASSERT_EQ(RunShell("dd if=" + Quote(image) + " of=" + Quote(img) +
                           " bs=512 skip=" + std::to_string(kPartStart) +
                           " count=" + std::to_string(kPartSectors) + " status=none"),
                  0);
        std::string out;
        EXPECT_EQ(RunShell("cd " + Quote(m_dir.path()) + " && " + c.check, &out), 0) << out;
        if (c.type == kFsFat32) {
            EXPECT_NE(out.find("FAT32"), std::string::npos) << out;
            EXPECT_NE(out.find("DATA"), std::string::npos) << out;
        } else {
            EXPECT_NE(out.find(c.expect), std::string::npos) << out;
        }
        // The model read the new volume back.
        part = First(image);
        ASSERT_NE(part, nullptr);
        EXPECT_EQ(part->GetFSType(), c.type);
        Forget();
    }
}

// A format like another partition: the second partition takes the first's
// file system, label and serial number.
TEST_F(FormatActs, FormatLikeAnotherPartition) {
    ORV_REQUIRE_TOOL("sgdisk", "mkfs.fat", "fsck.fat", "minfo");
    const std::string image = Truncated("two.img", 64);
    ASSERT_EQ(RunShell("sgdisk -o -n 1:2048:+24M -t 1:0700 -n 2:0:+24M -t 2:0700 " + Quote(image) +
                       " >/dev/null && mkfs.fat -F 16 -i 1234ABCD -n MODEL " + "--offset 2048 " +
                       Quote(image) + " 24576 >/dev/null"),
              0);
    CDisk* disk = BuildWithVolumes(image);
    ASSERT_NE(disk, nullptr);
    std::vector<CPartition*> used = Used(disk);
    ASSERT_EQ(used.size(), 2u);
    ASSERT_TRUE(used[0]->IsFAT());
    ASSERT_FALSE(used[1]->IsFormatted());
    const uint64_t second = used[1]->GetStart();
    CBaseObj::m_lockEnable = 1;
    TestLayers().lockForWrite = [](const char*, int, void** handle) -> uint32_t {
        *handle = nullptr;
        return 0;
    };
    TestLayers().unlock = [](void*) {};
    TestLayers().lockFullDisk = [](uint32_t, int) { return 1; };
    TestLayers().unlockFullDisk = [](uint32_t, int) {};
    CBaseObj::m_writeEnable = 1;
    EXPECT_EQ(used[1]->FormatAsPart(used[0], 255), 0u);
    EXPECT_EQ(used[1]->FormatAsPart(nullptr, 255), api::kEngBadParam);
    CBaseObj::m_writeEnable = 0;
    Forget();
    std::string out;
    const std::string part2 = m_dir / "part2.img";
    ASSERT_EQ(RunShell("dd if=" + Quote(image) + " of=" + Quote(part2) +
                       " bs=512 skip=" + std::to_string(second) + " count=49152 status=none"),
              0);
    EXPECT_EQ(RunShell("fsck.fat -n " + Quote(part2), &out), 0) << out;
    EXPECT_EQ(RunShell("MTOOLS_SKIP_CHECK=1 minfo -i " + Quote(part2) + " ::", &out), 0) << out;
    EXPECT_NE(out.find("serial number: 1234ABCD"), std::string::npos) << out;
    EXPECT_TRUE(TableClean(image)) << Out("sgdisk -v " + Quote(image));
}

// On an MBR disk the type byte follows the new file system.
TEST_F(FormatActs, MbrTypeFollowsTheFileSystem) {
    ORV_REQUIRE_TOOL("sfdisk", "ntfsfix", "fsck.fat");
    const std::string image = Truncated("mbr.img", 64);
    ASSERT_EQ(RunShell("printf 'label: dos\\nstart=2048, size=" + std::to_string(kPartSectors) +
                       ", type=83\\n' | sfdisk -q " + Quote(image)),
              0);
    struct Case {
        uint8_t type;
        const char* id;
        const char* check;
    };
    const Case cases[] = {
        {kFsNtfs, "7", "ntfsfix -n part.img"},
        {kFsFat32, "b", "fsck.fat -n part.img"},  // ends below cylinder 1024
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.type));
        CPartition* part = First(image);
        ASSERT_NE(part, nullptr);
        CBaseObj::m_writeEnable = 1;
        EXPECT_EQ(Format(part, c.type, "MBR"), 0u);
        CBaseObj::m_writeEnable = 0;
        Forget();
        std::string id;
        RunShellStdout("sfdisk --part-type " + Quote(image) + " 1", &id);
        EXPECT_EQ(id.substr(id.find_first_not_of(' ')), std::string(c.id) + "\n");
        ASSERT_EQ(RunShell("dd if=" + Quote(image) + " of=" + Quote(m_dir / "part.img") +
                           " bs=512 skip=" + std::to_string(kPartStart) +
                           " count=" + std::to_string(kPartSectors) + " status=none"),
                  0);
        std::string out;
        EXPECT_EQ(RunShell("cd " + Quote(m_dir.path()) + " && " + c.check, &out), 0) << out;
    }
}

// The format with the device gone after k writes, each k in turn: one GPT
// copy at least stays whole, a whole copy names HFS+ only over a whole HFS+
// volume, and nothing outside the partition changes. (The old volume is
// given up once the format begins: the format discards it first.)
TEST_F(FormatActs, HfsFormatCutAfterEachWrite) {
    ORV_REQUIRE_TOOL("sgdisk", "mkfs.fat", "mcopy", "fsstat", "fshfsinfo", "python3");
    const std::string base = MakeDisk("base.img");
    const std::string image = m_dir / "cut.img";
    const uint64_t tail = (kPartStart + kPartSectors + 1) * 512;
    int total = -1;
    for (int k = 0;; ++k) {
        ASSERT_EQ(RunShell("cp --sparse=always " + Quote(base) + " " + Quote(image)), 0);
        CPartition* part = First(image);
        ASSERT_NE(part, nullptr);
        CBaseObj::m_writeEnable = 1;
        Device().writes = 0;
        Device().writeBudget = total < 0 ? -1 : k;
        const uint32_t r = Format(part, kFsHfs, "Recovery");
        const int written = Device().writes;
        Device().writeBudget = -1;
        CBaseObj::m_writeEnable = 0;
        Forget();
        if (total < 0) {
            ASSERT_EQ(r, 0u);
            total = written;
            ASSERT_GT(total, 2);
            k = -1;
            continue;
        }
        SCOPED_TRACE("cut after " + std::to_string(k) + " of " + std::to_string(total));
        if (k < total) {
            EXPECT_NE(r, 0u);
        }
        // One copy at least is whole; every whole copy names the old type,
        // or HFS+ over a whole HFS+ volume.
        const std::vector<std::string> copies = GptCopies(m_dir.path(), image);
        ASSERT_EQ(copies.size(), 2u);
        bool whole = false;
        bool namesHfs = false;
        for (const std::string& c : copies) {
            if (c == kHfsStored || c == kBasicStored) {
                whole = true;
                namesHfs = namesHfs || c == kHfsStored;
            } else {
                EXPECT_TRUE(c == "bad-array" || c == "bad-header") << c;
            }
        }
        EXPECT_TRUE(whole) << copies[0] << " " << copies[1];
        if (copies[0] == copies[1]) {
            EXPECT_TRUE(TableClean(image)) << Out("sgdisk -v " + Quote(image));
        }
        const std::string type = TypeOf(image);
        EXPECT_TRUE(type == kHfsType || type == kBasicType) << type;
        if (namesHfs || type == kHfsType) {
            const std::string img = m_dir / "part.img";
            ASSERT_EQ(RunShell("dd if=" + Quote(image) + " of=" + Quote(img) +
                               " bs=1M iflag=skip_bytes,count_bytes skip=" +
                               std::to_string(kPartStart * 512) + " count=" +
                               std::to_string(kPartSectors * 512) + " conv=sparse status=none"),
                      0);
            std::string out;
            EXPECT_EQ(RunShell("fsstat -f hfs " + Quote(img) + " && fshfsinfo " + Quote(img), &out),
                      0)
                << out;
            EXPECT_NE(out.find("Recovery"), std::string::npos) << out;
        }
        // The protective MBR and the primary table's sectors may be
        // rewritten by the commit; the partition's neighbours never.
        // Compared byte for byte with the base, which no run changes.
        std::string differ;
        EXPECT_EQ(RunShell("cmp -i " + std::to_string(34 * 512) + " -n " +
                               std::to_string((kPartStart - 34) * 512) + " " + Quote(base) + " " +
                               Quote(image),
                           &differ),
                  0)
            << differ;
        const uint64_t end = (64ull << 20) - 33 * 512;
        EXPECT_EQ(
            RunShell("cmp -i " + std::to_string(tail - 512) + " -n " +
                         std::to_string(end - tail + 512) + " " + Quote(base) + " " + Quote(image),
                     &differ),
            0)
            << differ;
        if (k >= total) {
            EXPECT_EQ(r, 0u);
            break;
        }
    }
}

// Refusals of the four acts write nothing: every record's length rule, the
// Backup Haven type that is not built, a FAT label FAT cannot hold, a stale
// handle, an unknown file-system code.
TEST_F(FormatActs, RefusalsWriteNothing) {
    ORV_REQUIRE_TOOL("sgdisk", "mkfs.fat", "mcopy");
    const std::string image = MakeDisk("disk.img");
    const std::string before = plat::testing::Sha256Of(image);
    CPartition* part = First(image);
    ASSERT_NE(part, nullptr);
    CBaseObj::m_writeEnable = 1;
    using Act = uint32_t (CStubMan::*)(void*, size_t, _STUBACTION*);
    struct Sized {
        Act act;
        size_t size;
    };
    const Sized sized[] = {
        {&CStubMan::FormatPartition, sizeof(F)},
        {&CStubMan::DefragmentPartition, sizeof(_DEFRAGMENT_PARAMS)},
        {&CStubMan::CompactMFT, sizeof(_COMPACT_MFT_PARAMS)},
        {&CStubMan::GetVolumeClustersMap, sizeof(_GET_CLUSTERS_MAP)},
    };
    std::vector<uint8_t> buffer(sizeof(F), 0);
    CStubMan& man = *m_man;
    for (const Sized& s : sized) {
        SCOPED_TRACE(s.size);
        EXPECT_EQ((man.*s.act)(nullptr, s.size, nullptr), api::kEngBadParam);
        EXPECT_EQ((man.*s.act)(buffer.data(), s.size - 1, nullptr), api::kEngParamTooSmall);
        EXPECT_EQ((man.*s.act)(buffer.data(), 0, nullptr), api::kEngParamTooSmall);
    }
    // A record naming nothing live.
    EXPECT_EQ(man.GetVolumeClustersMap(buffer.data(), sizeof(_GET_CLUSTERS_MAP), nullptr),
              api::kEngPartNotValid);
    EXPECT_NE(man.FormatPartition(buffer.data(), sizeof(F), nullptr), 0u);
    struct Case {
        uint8_t type;
        const char* label;
        uint32_t want;
    };
    const Case cases[] = {
        {kFsBackupHaven, "BH", api::kEngNotImplemented},
        {kFsFat32, "A.B", 0x1002C},
        {kFsFat16, "X:Y", 0x1002C},
        {200, "", api::kEngBadParam},  // no formatter of that code
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.type));
        EXPECT_EQ(Format(part, c.type, c.label), c.want);
    }
    CBaseObj::m_writeEnable = 0;
    Forget();
    EXPECT_EQ(plat::testing::Sha256Of(image), before);
}

// A planned format changes only the model: the minimum size follows the
// file system and the image is untouched.
TEST_F(FormatActs, VirtualFormatChangesOnlyTheModel) {
    ORV_REQUIRE_TOOL("sgdisk", "mkfs.fat", "mcopy");
    const std::string image = MakeDisk("disk.img");
    const std::string before = plat::testing::Sha256Of(image);
    CPartition* part = First(image);
    ASSERT_NE(part, nullptr);
    CBaseObj::m_writeEnable = 0;
    ASSERT_EQ(part->Format(nullptr, 0, 0, 0, 0), api::kEngBadParam);
    // The planned act asks before it formats a formatted volume: declined,
    // nothing changes; accepted, the model takes the new file system.
    const CritAnsProc kept = CritAns;
    static int32_t asked = 0;
    asked = 0;
    CritAns = [](int32_t question, int32_t* word) -> int32_t {
        asked = question == 1 && word != nullptr ? *word : -1;
        return 0;
    };
    EXPECT_EQ(Format(part, kFsNtfs, "ASKED"), 0x10091u);
    EXPECT_EQ(asked, 0x10000);
    EXPECT_EQ(part->GetFSType(), kFsFat16);
    CritAns = [](int32_t, int32_t*) -> int32_t { return 1; };
    EXPECT_EQ(Format(part, kFsNtfs, "ASKED"), 0u);
    CritAns = kept;
    EXPECT_EQ(part->GetFSType(), kFsNtfs);
    EXPECT_STREQ(part->GetLabel(), "ASKED");
    auto info = PartRecord(part);
    info->set_u8(_PARTITION_INFO::kOffFSType, kFsNtfs);
    info->SetText(_PARTITION_INFO::kOffVolumeLabel, _PARTITION_INFO::kVolumeLabelSize, "PLAN");
    EXPECT_EQ(part->Format(info.get(), 0, 0, 0, 0), 0u);
    EXPECT_EQ(part->GetFSType(), kFsNtfs);
    EXPECT_STREQ(part->GetLabel(), "PLAN");
    EXPECT_EQ(part->GetInfoPtr()->u64(_PARTITION_INFO::kOffMinSize), kPartSectors / 10);
    info->set_u8(_PARTITION_INFO::kOffFSType, kFsFat32);
    EXPECT_EQ(part->Format(info.get(), 0, 0, 0, 0), 0u);
    EXPECT_EQ(part->GetInfoPtr()->u64(_PARTITION_INFO::kOffMinSize), kPartSectors / 100);
    Forget();
    EXPECT_EQ(plat::testing::Sha256Of(image), before);
}

}  // namespace
