// The layout copy between two disks: the target's partition tables become
// the source's (sfdisk and sgdisk read the same partitions), its identity
// follows the source's style, and no byte of partition data changes; the
// refusals write nothing; a device cut after any write leaves the data
// untouched and a second run completes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "fdisk/fdisk_tree.h"
#include "stub1/comp.h"
#include "stub1/disk.h"
#include "stub1/testing/model_fixture.h"
#include "stub1/tests/table_disk.h"
#include "testing/sha256.h"
#include "testing/tools.h"

namespace {

using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::RunShellStdout;

std::vector<uint8_t> FileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    std::vector<uint8_t> bytes(size_t(std::max<std::streamoff>(in.tellg(), 0)));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(bytes.size()));
    return bytes;
}

void PutBytes(const std::string& path, uint64_t offset, const void* data, size_t length) {
    const int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, data, length, off_t(offset)), ssize_t(length));
    ::close(fd);
}

uint32_t Signature(const std::string& image) {
    const std::vector<uint8_t> s = ReadSector(image, 0);
    uint32_t v = 0;
    std::memcpy(&v, s.data() + 440, 4);
    return v;
}

void PutSignature(const std::string& image, uint32_t value) {
    PutBytes(image, 440, &value, 4);
}

// A file of `mib` MiB of seeded noise, so that a zeroed or copied sector
// shows.
void Noise(const std::string& path, uint64_t mib, uint32_t seed) {
    std::vector<uint64_t> words(size_t(mib << 17));
    std::mt19937_64 gen(seed);
    for (auto& w : words) {
        w = gen();
    }
    const auto* bytes = reinterpret_cast<const uint8_t*>(words.data());
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes), std::streamsize(words.size() * 8));
}

// The partition lines each tool reads: sfdisk's of an MBR, sgdisk's of a GPT.
std::string Layout(const std::string& image) {
    std::string gpt;
    RunShellStdout("sgdisk -p " + Quote(image) + " 2>/dev/null | sed -n '/^Number/,$p'", &gpt);
    std::string out;
    for (const std::string& line : DumpLines(image)) {
        out += line + "\n";
    }
    return out + gpt;
}

// The data areas the tools list: [first, last] sectors of each partition
// that sfdisk or sgdisk shows, extended containers left out.
std::vector<std::pair<uint64_t, uint64_t>> DataAreas(const std::string& image) {
    std::vector<std::pair<uint64_t, uint64_t>> areas;
    std::string json;
    RunShellStdout("sfdisk -J " + Quote(image) + " 2>/dev/null", &json);
    const std::regex entry(
        "\"start\":\\s*(\\d+),\\s*\"size\":\\s*(\\d+),\\s*\"type\":\\s*\"([0-9a-fA-F-]+)\"");
    for (std::sregex_iterator i(json.begin(), json.end(), entry), e; i != e; ++i) {
        const std::string type = (*i)[3];
        if (type == "5" || type == "f" || type == "85" || type == "ee") {
            continue;
        }
        const uint64_t start = std::stoull((*i)[1]);
        areas.emplace_back(start, start + std::stoull((*i)[2]) - 1);
    }
    return areas;
}

bool SameBytes(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, uint64_t first,
               uint64_t last) {
    const size_t from = size_t(first * 512);
    const size_t to = size_t((last + 1) * 512);
    return a.size() >= to && b.size() >= to &&
           std::memcmp(a.data() + from, b.data() + from, to - from) == 0;
}

class CopyExtents : public ModelFixture {
protected:
    // Both images under one manager of the library, numbered 0 and 1.
    void Load(const std::string& source, const std::string& target, uint32_t sourceSector = 512) {
        Forget();
        m_devices.clear();
        m_devices.push_back(std::make_unique<ImageDevice>(source, 0, sourceSector));
        m_devices.push_back(std::make_unique<ImageDevice>(target, 1));
        api::IDeviceRWBlock* list[] = {m_devices[0].get(), m_devices[1].get()};
        ASSERT_EQ(CreateFDisk(list, 2, m_mm, m_log, &m_fdisk), 0u);
        ASSERT_EQ(
            BuildComputer(m_fdisk->GetRootItem()->GetChild(), m_man->GetComputer(), m_fdisk, false),
            0u);
        m_source = m_man->GetComputer()->GetDiskByNumber(0);
        m_target = m_man->GetComputer()->GetDiskByNumber(1);
        ASSERT_NE(m_source, nullptr);
        ASSERT_NE(m_target, nullptr);
    }
    uint32_t Copy() {
        CBaseObj::m_writeEnable = 1;
        const uint32_t r = CComputer::CopyDiskExtents(m_source, m_target);
        CBaseObj::m_writeEnable = 0;
        return r;
    }
    std::string Image(const char* name, uint64_t mib, uint32_t seed) {
        const std::string path = m_dir / name;
        Noise(path, mib, seed);
        return path;
    }
    void Make(const std::string& image, const std::string& command) {
        ASSERT_EQ(RunShell(command + " >/dev/null 2>&1"), 0) << command;
        (void)image;
    }

    CDisk* m_source = nullptr;
    CDisk* m_target = nullptr;
};

std::string SfdiskOf(const std::string& image, const std::string& script) {
    return "printf '" + script + "' | sfdisk --no-reread " + Quote(image);
}

const char* kLogicalScript =
    "label: dos\\nlabel-id: 0x0badcafe\\n2048,6144,7\\n8192,20480,5\\n10240,4096,83\\n"
    "16384,4096,83\\n";
const char* kOwnMbrScript = "label: dos\\nlabel-id: 0x12345678\\n4096,8192,c\\n14336,8192,83\\n";

// The source's layout on the target, the target's identity as the source's
// style asks, and every data byte of both layouts' partitions unchanged.
TEST_F(CopyExtents, LayoutCopiedDataKept) {
    ORV_REQUIRE_TOOL("sfdisk", "sgdisk");
    struct Case {
        const char* name;
        bool gpt;
        bool hybrid;
        bool targetZeroSignature;
    };
    const Case cases[] = {
        {"MBR with logical partitions", false, false, false},
        {"MBR onto a target without signature", false, false, true},
        {"GPT", true, false, false},
        {"GPT with a hybrid MBR", true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string source = Image("source.img", 16, 1);
        const std::string target = Image("target.img", 16, 2);
        if (c.gpt) {
            Make(source, "sgdisk -n 1:2048:+4M -t 1:ef00 -n 2:0:+4M -t 2:af00 -n 3:0:0 -t 3:0700 " +
                             Quote(source));
            if (c.hybrid) {
                Make(source, "sgdisk -h 2:3 " + Quote(source));
            }
            PutSignature(source, 0x51515151);
        } else {
            Make(source, SfdiskOf(source, kLogicalScript));
        }
        Make(target, SfdiskOf(target, kOwnMbrScript));
        if (c.targetZeroSignature) {
            PutSignature(target, 0);
        }
        const std::string sourceSha = plat::testing::Sha256Of(source);
        const std::vector<uint8_t> before = FileBytes(target);
        // The partitions the copied layout describes.
        const auto areas = DataAreas(source);
        ASSERT_GE(areas.size(), 3u);
        const std::string wanted = Layout(source);
        const uint32_t sourceSignature = Signature(source);

        Load(source, target);
        if (c.hybrid) {
            ASSERT_TRUE(m_source->DiskRetained);
        }
        ASSERT_EQ(Copy(), 0u);
        Forget();
        m_devices.clear();

        EXPECT_EQ(Layout(target), wanted);
        EXPECT_EQ(plat::testing::Sha256Of(source), sourceSha);
        const std::vector<uint8_t> after = FileBytes(target);
        for (auto [first, last] : areas) {
            EXPECT_TRUE(SameBytes(before, after, first, last)) << first << "-" << last;
        }
        const uint32_t signature = Signature(target);
        if (c.gpt && !c.hybrid) {
            EXPECT_EQ(signature, sourceSignature);
            std::string check;
            RunShell("sgdisk -v " + Quote(target), &check);
            EXPECT_NE(check.find("No problems found"), std::string::npos) << check;
        } else if (c.targetZeroSignature) {
            EXPECT_NE(signature, 0u);
            EXPECT_NE(signature, sourceSignature);
        } else {
            EXPECT_EQ(signature, 0x12345678u);
        }
    }
}

// Onto a larger disk the tables lie where the source has them: the same
// partitions, the rest of the disk untouched.
TEST_F(CopyExtents, OntoLargerDisk) {
    ORV_REQUIRE_TOOL("sgdisk");
    const std::string source = Image("source.img", 16, 3);
    const std::string target = Image("target.img", 24, 4);
    Make(source, "sgdisk -n 1:2048:+4M -n 2:0:0 " + Quote(source));
    const std::vector<uint8_t> before = FileBytes(target);
    Load(source, target);
    ASSERT_EQ(Copy(), 0u);
    Forget();
    m_devices.clear();
    std::string parts;
    RunShellStdout("sgdisk -p " + Quote(target) + " 2>/dev/null | sed -n '/^Number/,$p'", &parts);
    std::string wanted;
    RunShellStdout("sgdisk -p " + Quote(source) + " | sed -n '/^Number/,$p'", &wanted);
    EXPECT_EQ(parts, wanted);
    // Past the source's end nothing was written.
    const std::vector<uint8_t> after = FileBytes(target);
    EXPECT_TRUE(SameBytes(before, after, 16 * 2048, 24 * 2048 - 1));
}

// Refused before any write, in physical and in virtual mode alike; in
// virtual mode an acceptable pair answers 0 and writes nothing either.
TEST_F(CopyExtents, RefusalsWriteNothing) {
    ORV_REQUIRE_TOOL("sgdisk");
    struct Case {
        const char* name;
        uint64_t targetMib;
        uint32_t sourceSector;
        bool same;
        uint32_t writeEnable;
        uint32_t result;
    };
    const Case cases[] = {
        {"same disk", 8, 512, true, 1, 0x11009},
        {"smaller target", 4, 512, false, 1, 0x11133},
        {"sector sizes differ", 8, 4096, false, 1, 0x10051},
        {"smaller target, virtual", 4, 512, false, 0, 0x11133},
        {"sector sizes differ, virtual", 8, 4096, false, 0, 0x10051},
        {"virtual", 8, 512, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string source = Image("source.img", 8, 5);
        const std::string target = Image("target.img", c.targetMib, 6);
        if (c.sourceSector == 512) {
            Make(source, "sgdisk -n 1:2048:+4M " + Quote(source));
        } else {
            // The tools here write 512-byte tables only: an empty disk.
            Make(source, "truncate -s 0 " + Quote(source) + " && truncate -s 8M " + Quote(source));
        }
        Make(target, "sgdisk -n 1:4096:+1M " + Quote(target));
        const std::string sha[2] = {plat::testing::Sha256Of(source),
                                    plat::testing::Sha256Of(target)};
        Load(source, target, c.sourceSector);
        CBaseObj::m_writeEnable = c.writeEnable;
        EXPECT_EQ(CComputer::CopyDiskExtents(m_source, c.same ? m_source : m_target), c.result);
        CBaseObj::m_writeEnable = 0;
        EXPECT_EQ(m_devices[0]->writes + m_devices[1]->writes, 0);
        Forget();
        m_devices.clear();
        EXPECT_EQ(plat::testing::Sha256Of(source), sha[0]);
        EXPECT_EQ(plat::testing::Sha256Of(target), sha[1]);
    }
    EXPECT_EQ(CComputer::CopyDiskExtents(nullptr, nullptr), 0x10060u);
}

// The target's device goes after k writes, for every k: the source and all
// partition data stay as they were, the tools still read the target, and a
// second run gives the source's layout.
TEST_F(CopyExtents, CutAfterEachWrite) {
    ORV_REQUIRE_TOOL("sfdisk", "sgdisk");
    const std::string base[2] = {m_dir / "source.base", m_dir / "target.base"};
    Noise(base[0], 16, 7);
    Noise(base[1], 16, 8);
    Make(base[0], SfdiskOf(base[0], kLogicalScript));
    Make(base[1], "sgdisk -n 1:2048:+4M -t 1:ef00 -n 2:0:+4M -n 3:0:0 " + Quote(base[1]));
    const std::string source = m_dir / "source.img";
    const std::string target = m_dir / "target.img";
    ASSERT_EQ(RunShell("cp " + Quote(base[0]) + " " + Quote(source)), 0);
    const std::string sourceSha = plat::testing::Sha256Of(source);
    const std::vector<uint8_t> before = FileBytes(base[1]);
    const auto areas = DataAreas(source);
    const std::string wanted = Layout(source);

    int total = -1;
    for (int k = 0; k < 200 && total < 0; ++k) {
        SCOPED_TRACE(k);
        ASSERT_EQ(RunShell("cp " + Quote(base[1]) + " " + Quote(target)), 0);
        Load(source, target);
        m_devices[1]->writeBudget = k;
        const uint32_t r = Copy();
        const int written = m_devices[1]->writes;
        Forget();
        m_devices.clear();
        if (r == 0) {
            total = written;
        } else {
            EXPECT_EQ(written, k);
        }
        EXPECT_EQ(plat::testing::Sha256Of(source), sourceSha);
        const std::vector<uint8_t> after = FileBytes(target);
        for (auto [first, last] : areas) {
            EXPECT_TRUE(SameBytes(before, after, first, last)) << first << "-" << last;
        }
        // Readable: the tools end normally whatever they find.
        EXPECT_LT(RunShell("sgdisk -p " + Quote(target) + " >/dev/null 2>&1"), 128);
        EXPECT_LT(RunShell("sfdisk -d " + Quote(target) + " >/dev/null 2>&1"), 128);
        if (r != 0) {
            Load(source, target);
            ASSERT_EQ(Copy(), 0u);
            Forget();
            m_devices.clear();
            EXPECT_EQ(Layout(target), wanted);
        }
    }
    EXPECT_GT(total, 1);
    EXPECT_EQ(Layout(target), wanted);
}

// A library of the test's own naming the ranges, so that the sector rules
// show: unaligned ranges covered to their last byte, ranges longer than the
// transfer buffer in several chunks, list order, the list fetched in two
// calls.
class ListedExtents final : public fdisk::IFDiskManager {
public:
    explicit ListedExtents(std::vector<fdisk::FDISK_EXTENT> ranges) : m_ranges(std::move(ranges)) {}
    uint32_t AddRef() override { return 1; }
    uint32_t Release() override { return 1; }
    uint32_t GetRef() override { return 1; }
    api::Result Refresh() override { return api::kOk; }
    fdisk::IFDiskItem* GetRootItem() override { return nullptr; }
    uint32_t GetFDiskVersion() override { return 1; }
    api::IDeviceRWBlock* GetDiskRW(uint32_t) override { return nullptr; }
    api::Result GetDiskInfo(uint32_t, api::DISK_INFORMATION*) override {
        return api::kErrNotSupported;
    }
    api::Result GetFDiskExtents(uint32_t, fdisk::FDISK_EXTENTS* out, uint64_t size) override {
        ++calls;
        out->Count = uint32_t(m_ranges.size());
        if (size < 8 + m_ranges.size() * sizeof(fdisk::FDISK_EXTENT)) {
            return api::kErrMoreData;
        }
        std::memcpy(out->Extent, m_ranges.data(), m_ranges.size() * sizeof(fdisk::FDISK_EXTENT));
        return api::kOk;
    }
    int calls = 0;

private:
    std::vector<fdisk::FDISK_EXTENT> m_ranges;
};

class ListedDisk : public TableDisk {
public:
    ListedDisk(uint64_t sectors, fdisk::IFDiskManager* manager, bool dynamic = false)
        : TableDisk(sectors, 255, 63) {
        m_pFDiskManager = manager;
        m_dynamic = dynamic ? 1 : 0;
    }
};

TEST_F(CopyExtents, SectorRulesOfTheRanges) {
    const std::string source = Image("source.img", 16, 9);
    const std::string target = Image("target.img", 16, 10);
    ListedExtents sourceRanges({{0, 512},
                                {1000, 100},           // sectors 1 and 2
                                {4u << 20, 5u << 20},  // three chunks
                                {(15u << 20) + 7, 1}});
    ListedExtents targetRanges({{512 * 40, 512 * 3}, {(12u << 20), 4096}});
    ImageDevice sourceDevice(source, 0), targetDevice(target, 1);
    std::vector<std::string> journal;
    targetDevice.journal = &journal;
    ListedDisk sourceDisk(32768, &sourceRanges), targetDisk(32768, &targetRanges);
    sourceDisk.SetBlock(&sourceDevice);
    targetDisk.SetBlock(&targetDevice);

    std::vector<uint8_t> expected = FileBytes(target);
    const std::vector<uint8_t> from = FileBytes(source);
    const uint32_t ownSignature = Signature(target);
    std::memset(expected.data() + 512 * 40, 0, 512 * 3);
    std::memset(expected.data() + (12u << 20), 0, 4096);
    auto copy = [&](uint64_t first, uint64_t count) {
        std::memcpy(expected.data() + first * 512, from.data() + first * 512, count * 512);
    };
    copy(0, 3);
    copy(8192, 10240);
    copy(30720 + 0, 1);
    // An MBR source: the target keeps its own signature.
    std::memcpy(expected.data() + 440, &ownSignature, 4);

    CBaseObj::m_writeEnable = 1;
    EXPECT_EQ(CComputer::CopyDiskExtents(&sourceDisk, &targetDisk), 0u);
    CBaseObj::m_writeEnable = 0;
    EXPECT_EQ(FileBytes(target), expected);
    EXPECT_EQ(sourceRanges.calls, 2);
    EXPECT_EQ(targetRanges.calls, 2);
    // Blanked last range first, copied in list order.
    const std::vector<std::string> order = {"W24576", "W40",    "W0",     "W1", "W8192",
                                            "W12288", "W16384", "W30720", "W0"};
    EXPECT_EQ(journal, order);

    // One manager over a dynamic source and its target: refused.
    ListedDisk dynamic(32768, &targetRanges, true);
    dynamic.SetBlock(&sourceDevice);
    CBaseObj::m_writeEnable = 1;
    const std::vector<uint8_t> kept = FileBytes(target);
    EXPECT_EQ(CComputer::CopyDiskExtents(&dynamic, &targetDisk), 0x10010u);
    CBaseObj::m_writeEnable = 0;
    EXPECT_EQ(FileBytes(target), kept);
}

// A VMFS disk's layout: with the target under another manager the copied
// metadata is read back and written again through the library, and the
// target takes the source's identity; under the source's own manager the
// copy is refused before the target is blanked.
TEST_F(CopyExtents, VmfsSource) {
    ORV_REQUIRE_TOOL("python3", "sgdisk");
    const std::string scripts = std::string(ORV_TEST_SRCDIR) + "/../../../scripts/";
    const uint64_t extent = 280ull << 20;
    const std::string source = m_dir / "vmfs.img";
    const std::string e0 = m_dir / "e0.img";
    ASSERT_EQ(RunShell("cd " + Quote(m_dir.path()) + " && python3 " + Quote(scripts + "make-vmfs") +
                       " --version 5 --label store1 --extent-size " + std::to_string(extent) +
                       " e0.img >/dev/null"),
              0);
    ASSERT_EQ(RunShell("truncate -s " + std::to_string(extent + (3 << 20)) + " " + Quote(source) +
                       " && sgdisk -o -n 1:2048:" + std::to_string(2048 + extent / 512 - 1) +
                       " -t 1:fb00 " + Quote(source) + " >/dev/null && dd if=" + Quote(e0) +
                       " of=" + Quote(source) + " bs=1M seek=1 conv=sparse,notrunc status=none"),
              0);
    const std::string target = m_dir / "target.img";
    ASSERT_EQ(RunShell("truncate -s " + std::to_string(extent + (4 << 20)) + " " + Quote(target) +
                       " && sgdisk -n 1:2048:+8M " + Quote(target) + " >/dev/null"),
              0);
    const std::string sourceSha = plat::testing::SparseSha256Of(source);
    const std::string targetSha = plat::testing::SparseSha256Of(target);

    // One manager over both disks.
    Load(source, target);
    ASSERT_TRUE(m_source->IsDynamic() && m_source->IsVmfs());
    EXPECT_EQ(Copy(), 0x10010u);
    Forget();
    m_devices.clear();
    EXPECT_EQ(plat::testing::SparseSha256Of(target), targetSha);

    // A manager each.
    m_devices.push_back(std::make_unique<ImageDevice>(source, 0));
    m_devices.push_back(std::make_unique<ImageDevice>(target, 1));
    api::IDeviceRWBlock* first[] = {m_devices[0].get()};
    api::IDeviceRWBlock* second[] = {m_devices[1].get()};
    fdisk::IFDiskManager* other = nullptr;
    ASSERT_EQ(CreateFDisk(first, 1, m_mm, m_log, &m_fdisk), 0u);
    ASSERT_EQ(CreateFDisk(second, 1, m_mm, m_log, &other), 0u);
    CComputer* comp = m_man->GetComputer();
    ASSERT_EQ(BuildComputer(m_fdisk->GetRootItem()->GetChild(), comp, m_fdisk, false), 0u);
    ASSERT_EQ(BuildComputer(other->GetRootItem()->GetChild(), comp, other, false), 0u);
    m_source = comp->GetDiskByNumber(0);
    m_target = comp->GetDiskByNumber(1);
    ASSERT_TRUE(m_source != nullptr && m_target != nullptr);
    EXPECT_EQ(Copy(), 0u);
    Forget();
    m_devices.clear();
    other->Release();

    std::string wanted, got;
    RunShellStdout("sgdisk -p " + Quote(source) + " | sed -n '/^Number/,$p'", &wanted);
    RunShellStdout("sgdisk -p " + Quote(target) + " 2>/dev/null | sed -n '/^Number/,$p'", &got);
    EXPECT_EQ(got, wanted);
    EXPECT_EQ(Signature(target), Signature(source));
    EXPECT_EQ(plat::testing::SparseSha256Of(source), sourceSha);
}

}  // namespace
