// Act 769 through the act dispatcher on a disk image with a FAT partition:
// a "*" folder of an xorriso image extracted onto the partition equals
// osirrox's extraction (mtype, fsck.fat); an image on the partition
// extracted to the host; virtual mode and refusals write nothing.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "entry/stub1man.h"
#include "stub1/disk.h"
#include "stub1/testing/model_fixture.h"
#include "testing/sha256.h"
#include "testing/tools.h"

namespace {

namespace fs = std::filesystem;
using plat::testing::Quote;
using plat::testing::ReadFile;
using plat::testing::RunShell;
using plat::testing::WriteFile;

constexpr uint64_t kStart = 2048;
constexpr size_t kRecord = 3404;

std::string Sh(const std::string& command) {
    std::string out;
    EXPECT_EQ(RunShell(command, &out), 0) << command << "\n" << out;
    return out;
}

class IsoAct : public ModelFixtureOn<CStubMan> {
protected:
    void SetUp() override {
        ModelFixtureOn<CStubMan>::SetUp();
        ORV_REQUIRE_TOOL("xorriso", "osirrox", "sfdisk", "mkfs.fat", "mcopy", "mtype", "mdir",
                         "fsck.fat");
        const std::string tree = m_dir / "tree";
        fs::create_directories(tree + "/boot/sub");
        fs::create_directories(tree + "/boot/empty");
        WriteFile(tree + "/boot/a.txt", "a\n");
        Sh("head -c 300000 /dev/urandom > " + Quote(tree + "/boot/sub/b.bin"));
        m_iso = m_dir / "rr.iso";
        Sh("xorriso -as mkisofs -R -o " + Quote(m_iso) + " " + Quote(tree) + " 2>&1");
        m_image = Truncated("disk.img", 40);
        Sh("echo 'start=2048, size=73728, type=6' | sfdisk -q " + Quote(m_image) +
           " && mkfs.fat -F 16 --offset 2048 " + Quote(m_image) + " 36864 >/dev/null");
        // The volume and the disk are granted, as to a run as root.
        CBaseObj::m_lockEnable = 1;
        TestLayers().lockForWrite = [](const char*, int, void** handle) -> uint32_t {
            *handle = nullptr;
            return 0;
        };
        TestLayers().unlock = [](void*) {};
        TestLayers().lockFullDisk = [](uint32_t, int) { return 1; };
        TestLayers().unlockFullDisk = [](uint32_t, int) {};
    }
    CPartition* Partition() {
        CDisk* disk = BuildWithVolumes(m_image);
        if (disk == nullptr) {
            return nullptr;
        }
        return disk->GetPartByStart(kStart);
    }
    std::string Part() const { return Quote(m_image + "@@" + std::to_string(kStart * 512)); }

    // The act's record: each side a partition (or the host) and a path.
    static std::vector<uint8_t> Record(CPartition* imagePart, const std::string& image,
                                       CPartition* targetPart, const std::string& target,
                                       const std::string& wanted, uint32_t hide = 0) {
        std::vector<uint8_t> r(kRecord, 0);
        const uint64_t ih = imagePart != nullptr ? imagePart->GetHandle() : 0;
        const uint64_t th = targetPart != nullptr ? targetPart->GetHandle() : 0;
        std::memcpy(r.data() + 0, &ih, 8);
        std::memcpy(r.data() + 164, image.c_str(), image.size());
        std::memcpy(r.data() + 1188, &th, 8);
        std::memcpy(r.data() + 1352, target.c_str(), target.size());
        std::memcpy(r.data() + 2376, wanted.c_str(), wanted.size());
        std::memcpy(r.data() + 3400, &hide, 4);
        return r;
    }
    uint32_t Act(std::vector<uint8_t>& record, size_t length = kRecord) {
        return m_man->ActBootmanCodes(769, record.data(), length, nullptr);
    }

    std::string m_iso;
    std::string m_image;
};

// The record checks, and virtual mode: answered, nothing written.
TEST_F(IsoAct, RecordChecksAndVirtualMode) {
    CPartition* p = Partition();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(m_man->ActBootmanCodes(769, nullptr, kRecord, nullptr), 0x10060u);
    std::vector<uint8_t> record = Record(nullptr, m_iso, p, "/DEST/x", "/boot/*");
    EXPECT_EQ(Act(record, kRecord - 1), 0x1101Au);
    const std::string before = plat::testing::Sha256Of(m_image);
    CBaseObj::m_writeEnable = 0;
    EXPECT_EQ(Act(record), 0u);
    Forget();
    EXPECT_EQ(plat::testing::Sha256Of(m_image), before);
}

// "/boot/*" onto the partition: the tree osirrox extracts, the empty
// folder too; the volume whole.
TEST_F(IsoAct, FolderOntoPartition) {
    CPartition* p = Partition();
    ASSERT_NE(p, nullptr);
    std::vector<uint8_t> record = Record(nullptr, m_iso, p, "/DEST/x", "/boot/*");
    CBaseObj::m_writeEnable = 1;
    EXPECT_EQ(Act(record), 0u);
    CBaseObj::m_writeEnable = 0;
    Forget();
    const std::string theirs = m_dir / "theirs";
    Sh("osirrox -indev " + Quote(m_iso) + " -extract /boot " + Quote(theirs) + " 2>&1");
    std::string a;
    std::string b;
    RunShell("MTOOLS_SKIP_CHECK=1 mtype -i " + Part() + " ::/DEST/a.txt", &a);
    RunShell("MTOOLS_SKIP_CHECK=1 mtype -i " + Part() + " ::/DEST/sub/b.bin", &b);
    EXPECT_EQ(a, ReadFile(theirs + "/a.txt"));
    EXPECT_TRUE(b == ReadFile(theirs + "/sub/b.bin")) << b.size();
    EXPECT_EQ(RunShell("MTOOLS_SKIP_CHECK=1 mdir -i " + Part() + " ::/DEST/empty >/dev/null"), 0);
    Sh("dd if=" + Quote(m_image) + " of=" + Quote(m_dir / "part.img") +
       " bs=512 skip=2048 status=none && fsck.fat -n " + Quote(m_dir / "part.img"));
}

// The image on the partition, the file to the host; the partition is only
// read. A partition reference that names nothing is an error, and nothing
// is written.
TEST_F(IsoAct, ImageOnPartitionAndUnknownPartition) {
    Sh("MTOOLS_SKIP_CHECK=1 mcopy -i " + Part() + " " + Quote(m_iso) + " ::/RR.ISO");
    const std::string before = plat::testing::Sha256Of(m_image);
    CPartition* p = Partition();
    ASSERT_NE(p, nullptr);
    const std::string out = m_dir / "out/a.txt";
    std::vector<uint8_t> record = Record(p, "/RR.ISO", nullptr, out, "/BOOT/A.TXT");
    CBaseObj::m_writeEnable = 1;
    EXPECT_EQ(Act(record), 0u);
    EXPECT_EQ(ReadFile(out), "a\n");

    std::vector<uint8_t> unknown =
        Record(nullptr, "/RR.ISO", nullptr, m_dir / "u/a.txt", "/boot/a.txt");
    const uint64_t bogus = 0x5A5A5A5A;
    std::memcpy(unknown.data(), &bogus, 8);
    EXPECT_NE(Act(unknown), 0u);
    EXPECT_FALSE(fs::exists(m_dir / "u"));
    CBaseObj::m_writeEnable = 0;
    Forget();
    EXPECT_EQ(plat::testing::Sha256Of(m_image), before);
}

}  // namespace
