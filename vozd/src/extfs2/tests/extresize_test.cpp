// Growing ext volumes made by mke2fs: the size resize2fs reaches, a volume
// e2fsck passes, backups that dumpe2fs reads as current, files unchanged,
// and a cut after any write leaving a volume e2fsck can mend without loss.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/api/result.h"
#include "core/mem_mgr.h"
#include "enginetest/cut_device.h"
#include "enginetest/file_device.h"
#include "testing/tools.h"
#include "vozd/src/extfs2/ext_ondisk.h"
#include "vozd/src/extfs2/extresize.h"

namespace {

using plat::testing::Quote;
using plat::testing::ReadFile;
using plat::testing::RunShell;
using plat::testing::RunShellStdout;
using plat::testing::TempDir;
using VOZD::ExtFS2::CExtResize;
using VOZD::ExtFS2::ExtFitBlocksInGroup;
using VOZD::ExtFS2::ExtGetAvailableExpandBlocks;
using VOZD::ExtFS2::ExtGrowGeometry;
using VOZD::ExtFS2::IExtGrowIo;

// Whole blocks over a block device.
class DevIo : public IExtGrowIo {
public:
    DevIo(api::IDeviceRWBlock* dev, uint32_t bs) : m_dev(dev), m_bs(bs) {}
    api::Result ReadBlocks(uint64_t first, void* buffer, uint64_t count) override {
        return m_dev->ReadBytes(first * m_bs, buffer, size_t(count * m_bs), 0);
    }
    api::Result WriteBlocks(uint64_t first, const void* buffer, uint64_t count) override {
        ++writes;
        return m_dev->WriteBytes(first * m_bs, buffer, size_t(count * m_bs), 0);
    }
    uint64_t DeviceBlocks() const override { return m_dev->GetNumberOfBytes() / m_bs; }
    api::Result Flush() override { return m_dev->Flush(0); }
    int writes = 0;

private:
    api::IDeviceRWBlock* m_dev;
    uint32_t m_bs;
};

std::string Sh(const std::string& cmd, int* rc = nullptr) {
    std::string out;
    const int r = RunShellStdout(cmd, &out);
    if (rc != nullptr)
        *rc = r;
    return out;
}

// The value after "Name:" in dumpe2fs -h output.
uint64_t HeaderValue(const std::string& text, const std::string& name) {
    const size_t at = text.find("\n" + name + ":");
    if (at == std::string::npos)
        return ~uint64_t{0};
    return std::stoull(text.substr(at + name.size() + 2));
}

uint64_t BlockCount(const std::string& img) {
    return HeaderValue("\n" + Sh("dumpe2fs -h " + Quote(img) + " 2>/dev/null"), "Block count");
}

int Fsck(const std::string& img, const std::string& opts = "-fn") {
    std::string out;
    return RunShell("e2fsck " + opts + " " + Quote(img), &out);
}

class ExtResizeTest : public ::testing::Test {
protected:
    void SetUp() override {
        ORV_REQUIRE_TOOL("mke2fs", "e2fsck", "dumpe2fs", "debugfs", "resize2fs");
        m_mm = new core::TMemMgr(nullptr, 0);
        m_src = m_dir / "src";
        ASSERT_EQ(RunShell("mkdir -p " + Quote(m_src + "/sub")), 0);
        // Files of a few sizes, one large enough to span groups.
        const std::vector<std::pair<std::string, size_t>> files = {
            {"small.txt", 100}, {"sub/mid.bin", 70000}, {"big.bin", 3 << 20}, {"empty", 0}};
        uint32_t seed = 1;
        for (const auto& [name, size] : files) {
            std::string data(size, '\0');
            for (char& c : data) {
                seed = seed * 1103515245u + 12345u;
                c = char(seed >> 16);
            }
            ASSERT_TRUE(plat::testing::WriteFile(m_src + "/" + name, data));
            m_names.push_back(name);
        }
    }
    void TearDown() override {
        if (m_mm != nullptr)
            m_mm->Release();
    }

    std::string Make(const std::string& name, const std::string& args, const std::string& size) {
        const std::string img = m_dir / name;
        int rc = 0;
        std::string out;
        rc = RunShell(
            "mke2fs -q -F " + args + " -d " + Quote(m_src) + " " + Quote(img) + " " + size, &out);
        EXPECT_EQ(rc, 0) << out;
        return img;
    }
    // Every file reads back as it was written.
    void ExpectFiles(const std::string& img) {
        for (const std::string& name : m_names) {
            const std::string out = m_dir / "out";
            std::remove(out.c_str());
            RunShell("debugfs -R " + Quote("dump /" + name + " " + out) + " " + Quote(img));
            EXPECT_EQ(ReadFile(out), ReadFile(m_src + "/" + name)) << name;
        }
    }
    // cut: writes let through; lossy: the writes since the last flush are
    // lost at the cut, as a disk cache loses them.
    api::Result Grow(const std::string& img, uint64_t blocks, uint64_t* done, int64_t cut = -1,
                     int* writes = nullptr, bool lossy = false) {
        testing_dev::FileDevice file(img, false);
        EXPECT_TRUE(file.ok());
        testing_dev::CutDevice dev(&file);
        if (cut >= 0)
            dev.allowed = cut;
        dev.dropUnflushed = lossy;
        uint8_t sb[1024];
        EXPECT_EQ(file.ReadBytes(1024, sb, sizeof sb, 0), api::kOk);
        ExtGrowGeometry geo;
        EXPECT_EQ(geo.Load(sb), api::kOk);
        DevIo io(&dev, geo.blockSize);
        CExtResize resize(m_mm, nullptr);
        const api::Result rc =
            resize.Extend(&io, sb, blocks == 0 ? io.DeviceBlocks() : blocks, done);
        if (writes != nullptr)
            *writes = io.writes;
        return rc;
    }

    TempDir m_dir;
    std::string m_src;
    std::vector<std::string> m_names;
    core::TMemMgr* m_mm = nullptr;
};

// Where dumpe2fs finds each group and its tables, read through the
// superblock at `sb` (0: the primary). Flags and counts are left out: from a
// backup the library reads groups as initialised and recounts them.
std::string Groups(const std::string& img, uint64_t sb, uint32_t bs) {
    std::string cmd = "dumpe2fs ";
    if (sb != 0)
        cmd += "-o superblock=" + std::to_string(sb) + " -o blocksize=" + std::to_string(bs) + " ";
    std::istringstream in(Sh(cmd + Quote(img) + " 2>/dev/null"));
    std::string line, out;
    while (std::getline(in, line)) {
        if (line.rfind("Group ", 0) == 0) {
            out += line.substr(0, line.find(')') + 1) + "\n";
        } else if (line.find("bitmap at ") != std::string::npos ||
                   line.find("Inode table at ") != std::string::npos ||
                   line.find("superblock at ") != std::string::npos) {
            out += line.substr(0, line.find(", csum")) + "\n";
        }
    }
    return out;
}

std::vector<uint64_t> Backups(const std::string& img) {
    std::vector<uint64_t> out;
    const std::string text = Sh("dumpe2fs " + Quote(img) + " 2>/dev/null");
    const std::string key = "Backup superblock at ";
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1))
        out.push_back(std::stoull(text.substr(at + key.size())));
    return out;
}

TEST_F(ExtResizeTest, GrowsByThreeGigabytesAsResize2fsDoes) {
    struct Case {
        const char* what;
        const char* args;
        const char* size;
        uint32_t blockSize;
    };
    const Case cases[] = {{"ext4 default", "-t ext4", "600M", 4096},
                          {"ext4 small", "-t ext4", "64M", 1024},
                          {"ext2 1k blocks", "-t ext2 -b 1024", "64M", 1024},
                          {"ext3", "-t ext3", "600M", 4096},
                          {"no reserved blocks", "-t ext4 -m 0", "64M", 1024}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string img = Make("vol.img", c.args, c.size);
        const std::string peer = m_dir / "peer.img";
        ASSERT_EQ(RunShell("cp --sparse=always " + Quote(img) + " " + Quote(peer)), 0);
        ASSERT_EQ(RunShell("truncate -s +3G " + Quote(img) + " " + Quote(peer)), 0);
        std::string out;
        ASSERT_EQ(RunShell("resize2fs -f " + Quote(peer), &out), 0) << out;
        const uint64_t want = BlockCount(peer);

        uint64_t done = 0;
        ASSERT_EQ(Grow(img, 0, &done), api::kOk);
        EXPECT_EQ(done, want);
        EXPECT_EQ(BlockCount(img), want);
        const auto header = [&](const std::string& image, const char* name) {
            return HeaderValue("\n" + Sh("dumpe2fs -h " + Quote(image) + " 2>/dev/null"), name);
        };
        for (const char* name :
             {"Inode count", "Free blocks", "Free inodes", "Reserved block count",
              "Reserved GDT blocks", "Overhead clusters"}) {
            EXPECT_EQ(header(img, name), header(peer, name)) << name;
        }
        EXPECT_EQ(Fsck(img), 0) << Sh("e2fsck -fn " + Quote(img) + " 2>&1");
        ExpectFiles(img);

        // Every backup superblock and descriptor table tells the new layout.
        const uint32_t bs = c.blockSize;
        const std::string primary = Groups(img, 0, bs);
        ASSERT_FALSE(primary.empty());
        const std::vector<uint64_t> backups = Backups(img);
        EXPECT_GT(backups.size(), 4u);
        for (uint64_t b : backups) {
            const std::string hdr = "\n" + Sh("dumpe2fs -h -o superblock=" + std::to_string(b) +
                                              " -o blocksize=" + std::to_string(bs) + " " +
                                              Quote(img) + " 2>/dev/null");
            EXPECT_EQ(HeaderValue(hdr, "Block count"), want) << "backup at " << b;
            EXPECT_EQ(Groups(img, b, bs), primary) << "backup at " << b;
        }
        std::remove(img.c_str());
        std::remove(peer.c_str());
    }
}

// Without the resize inode the descriptor table makes its room as resize2fs
// makes it: the bitmaps and inode tables behind each copy of it move
// (packed by flex_bg in group 0, or each group's own right after its copy).
TEST_F(ExtResizeTest, GrowsWithoutTheResizeInodeAsResize2fsDoes) {
    struct Case {
        const char* what;
        const char* args;
        const char* size;
        const char* grown;
        uint32_t blockSize;
    };
    const Case cases[] = {
        {"ext4 512 MiB to 64 GiB", "-t ext4 -O ^resize_inode", "512M", "64G", 4096},
        {"ext2 1k blocks, tables behind every copy", "-t ext2 -b 1024 -O ^resize_inode", "64M",
         "1G", 1024},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string img = Make("vol.img", c.args, c.size);
        const std::string peer = m_dir / "peer.img";
        ASSERT_EQ(RunShell("cp --sparse=always " + Quote(img) + " " + Quote(peer) +
                           " && truncate -s " + c.grown + " " + Quote(img) + " " + Quote(peer)),
                  0);
        std::string out;
        ASSERT_EQ(RunShell("resize2fs -f " + Quote(peer), &out), 0) << out;
        const uint64_t want = BlockCount(peer);
        uint64_t done = 0;
        ASSERT_EQ(Grow(img, 0, &done), api::kOk);
        EXPECT_EQ(done, want);
        EXPECT_EQ(BlockCount(img), want);
        EXPECT_EQ(Fsck(img), 0) << Sh("e2fsck -fn " + Quote(img) + " 2>&1");
        ExpectFiles(img);
        // The first backups tell the new layout too.
        const std::string primary = Groups(img, 0, c.blockSize);
        const std::vector<uint64_t> backups = Backups(img);
        ASSERT_GT(backups.size(), 3u);
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(Groups(img, backups[i], c.blockSize), primary) << "backup at " << backups[i];
        }
        std::remove(img.c_str());
        std::remove(peer.c_str());
    }

    // File data where a copy of the larger table would go: refused before
    // the first write.
    const std::string fill = m_dir / "fill";
    ASSERT_EQ(RunShell("mkdir -p " + Quote(fill) + " && head -c 14000000 /dev/urandom > " +
                       Quote(fill + "/big.bin")),
              0);
    const std::string img = m_dir / "full.img";
    std::string out;
    ASSERT_EQ(RunShell("mke2fs -q -F -t ext4 -O ^resize_inode -g 4096 -d " + Quote(fill) + " " +
                           Quote(img) + " 64M && truncate -s 1100M " + Quote(img),
                       &out),
              0)
        << out;
    uint64_t done = 0;
    int writes = -1;
    EXPECT_EQ(Grow(img, 0, &done, -1, &writes), api::kErrFormatLimit);
    EXPECT_EQ(writes, 0);
    EXPECT_EQ(Fsck(img), 0);
}

// A cut after the k-th write: the volume is the old or the new one, e2fsck
// mends what is left, and no file changes.
TEST_F(ExtResizeTest, CutAfterAnyWriteIsMendedWithoutLoss) {
    struct Case {
        const char* what;
        const char* args;
        const char* grow;
    };
    const Case cases[] = {{"ext4", "-t ext4", "+100M"}, {"ext2 1k", "-t ext2 -b 1024", "+24M"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string base = Make("base.img", c.args, "16M");
        ASSERT_EQ(RunShell("truncate -s " + std::string(c.grow) + " " + Quote(base)), 0);
        const uint64_t oldCount = BlockCount(base);
        const std::string img = m_dir / "cut.img";
        ASSERT_EQ(RunShell("cp --sparse=always " + Quote(base) + " " + Quote(img)), 0);
        uint64_t done = 0;
        int total = 0;
        ASSERT_EQ(Grow(img, 0, &done, -1, &total), api::kOk);
        const uint64_t newCount = done;
        ASSERT_GT(newCount, oldCount);
        ASSERT_GT(total, 3);
        // Every write of the first and last phases (superblock, bitmaps,
        // resize inode, backups, descriptors, commit), a spread of the
        // zeroing runs between.
        std::vector<int> cuts;
        for (int k = 0; k < total; ++k) {
            if (k < 10 || k >= total - 24 || k % std::max(1, total / 12) == 0)
                cuts.push_back(k);
        }
        for (int k : cuts) {
            SCOPED_TRACE("cut after write " + std::to_string(k));
            ASSERT_EQ(RunShell("cp --sparse=always " + Quote(base) + " " + Quote(img)), 0);
            // Every other cut also loses what the disk cache held.
            EXPECT_NE(Grow(img, 0, &done, k, nullptr, k % 2 == 1), api::kOk);
            const uint64_t count = BlockCount(img);
            EXPECT_TRUE(count == oldCount || count == newCount) << count;
            // The valid bit was cleared by the first write: a checker run
            // is due, and it leaves a clean volume.
            if (k % 2 == 0 && k > 0 && count == oldCount) {
                EXPECT_NE(Sh("dumpe2fs -h " + Quote(img) + " 2>/dev/null").find("not clean"),
                          std::string::npos);
            }
            const int fix = Fsck(img, "-fy");
            EXPECT_LE(fix, 1) << Sh("e2fsck -fn " + Quote(img) + " 2>&1");
            EXPECT_EQ(Fsck(img), 0);
            ExpectFiles(img);
        }
    }
}

// A cut after any write while the table moves what lies behind its copies
// (each group's own bitmaps and inode table on ext2), with files whose
// inodes are in the groups that move: the old or the new volume, mended by
// e2fsck, every file as it was.
TEST_F(ExtResizeTest, CutWhileTheTableMakesRoomIsMendedWithoutLoss) {
    // 16 inodes a group: most of these files take inodes past group 0.
    const std::string src = m_dir / "many";
    ASSERT_EQ(RunShell("mkdir -p " + Quote(src)), 0);
    std::vector<std::string> names;
    for (int i = 0; i < 12; ++i) {
        const std::string name = "f" + std::to_string(i);
        ASSERT_TRUE(
            plat::testing::WriteFile(src + "/" + name, std::string(3000 + i, char('a' + i))));
        names.push_back(name);
    }
    const std::string base = m_dir / "base.img";
    std::string out;
    ASSERT_EQ(RunShell("mke2fs -q -F -t ext2 -b 1024 -O ^resize_inode -N 32 -d " + Quote(src) +
                           " " + Quote(base) + " 16M && truncate -s +1G " + Quote(base),
                       &out),
              0)
        << out;
    const auto expectFiles = [&](const std::string& img) {
        for (const std::string& name : names) {
            const std::string got = m_dir / "out";
            std::remove(got.c_str());
            RunShell("debugfs -R " + Quote("dump /" + name + " " + got) + " " + Quote(img));
            EXPECT_EQ(ReadFile(got), ReadFile(src + "/" + name)) << name;
        }
    };
    const uint64_t oldCount = BlockCount(base);
    const std::string img = m_dir / "cut.img";
    ASSERT_EQ(RunShell("cp --sparse=always " + Quote(base) + " " + Quote(img)), 0);
    uint64_t done = 0;
    int total = 0;
    ASSERT_EQ(Grow(img, 0, &done, -1, &total), api::kOk);
    const uint64_t newCount = done;
    ASSERT_GT(newCount, oldCount);
    EXPECT_EQ(Fsck(img), 0) << Sh("e2fsck -fn " + Quote(img) + " 2>&1");
    expectFiles(img);
    // Group 1 holds inodes of these files, and its inode table moved.
    EXPECT_EQ(
        Sh("dumpe2fs " + Quote(base) + " 2>/dev/null | grep -A4 '^Group 1:' | grep 'Inode table'"),
        "  Inode table at 8197-8200 (+4)\n");
    EXPECT_EQ(Sh("dumpe2fs " + Quote(img) + " 2>/dev/null | grep -A4 '^Group 1:' | grep -c '+4)'"),
              "0\n");
    const std::string stat = Sh("debugfs -R 'stat /f5' " + Quote(base) + " 2>/dev/null");
    ASSERT_EQ(stat.rfind("Inode: ", 0), 0u) << stat;
    EXPECT_GT(std::stoul(stat.substr(7)), 16u) << "an inode of group 1";
    for (int k = 0; k < total; ++k) {
        if (k >= 8 && k < total - 40 && k % std::max(1, total / 10) != 0) {
            continue;  // the zeroing runs of new groups between
        }
        SCOPED_TRACE("cut after write " + std::to_string(k));
        ASSERT_EQ(RunShell("cp --sparse=always " + Quote(base) + " " + Quote(img)), 0);
        EXPECT_NE(Grow(img, 0, &done, k, nullptr, k % 2 == 1), api::kOk);
        const uint64_t count = BlockCount(img);
        EXPECT_TRUE(count == oldCount || count == newCount) << count;
        EXPECT_LE(Fsck(img, "-fy"), 1) << Sh("e2fsck -fn " + Quote(img) + " 2>&1");
        EXPECT_EQ(Fsck(img), 0);
        expectFiles(img);
    }
}

// Refusals leave the image as it was.
TEST_F(ExtResizeTest, RefusalsWriteNothing) {
    const std::string img = Make("vol.img", "-t ext4 -b 4096", "64M");
    ASSERT_EQ(RunShell("truncate -s +64M " + Quote(img)), 0);
    const std::string before = Sh("sha256sum < " + Quote(img));
    struct Case {
        const char* what;
        uint64_t blocks;
        api::Result rc;
    };
    const Case cases[] = {
        {"smaller", 1000, api::kErrNotSupported},
        {"past the device", 2 * 16384 + 1, api::kErrInvalid},
    };
    for (const Case& c : cases) {
        uint64_t done = 0;
        EXPECT_EQ(Grow(img, c.blocks, &done), c.rc) << c.what;
        EXPECT_EQ(Sh("sha256sum < " + Quote(img)), before) << c.what;
    }
    // A journal to replay or recorded errors: the checker comes first.
    const std::string saved = ReadFile(img);
    const auto patched = [&](size_t offset, uint32_t bits) {
        std::string bytes = saved;
        auto* sb = reinterpret_cast<uint8_t*>(bytes.data() + 1024);
        if (offset == 0x3A) {
            VOZD::ExtFS2::PutLe16(sb, offset, uint16_t(VOZD::ExtFS2::Le16(sb, offset) | bits));
        } else {
            VOZD::ExtFS2::PutLe32(sb, offset, VOZD::ExtFS2::Le32(sb, offset) | bits);
        }
        VOZD::ExtFS2::PutLe32(sb, 0x3FC, VOZD::ExtFS2::ExtSuperChecksum(sb));
        EXPECT_TRUE(plat::testing::WriteFile(img, bytes));
        return Sh("sha256sum < " + Quote(img));
    };
    struct Flag {
        const char* what;
        size_t offset;
        uint32_t bits;
        api::Result rc;
    };
    for (const Flag& f :
         {Flag{"needs_recovery", 0x60, VOZD::ExtFS2::kIncompatRecover, api::kErrJournalNotEmpty},
          Flag{"errors", 0x3A, VOZD::ExtFS2::kStateErrors, api::kErrInconsistent}}) {
        const std::string hash = patched(f.offset, f.bits);
        uint64_t got = 0;
        EXPECT_EQ(Grow(img, 0, &got), f.rc) << f.what;
        EXPECT_EQ(Sh("sha256sum < " + Quote(img)), hash) << f.what;
    }
    ASSERT_TRUE(plat::testing::WriteFile(img, saved));

    uint64_t done = 0;
    EXPECT_EQ(Grow(img, 16384, &done), api::kOk);  // the same size
    EXPECT_EQ(done, 16384u);
    EXPECT_EQ(Sh("sha256sum < " + Quote(img)), before);

    // sparse_super2 keeps its backups in fixed groups: no group can be added.
    const std::string ss2 = Make("ss2.img", "-t ext4 -O sparse_super2", "64M");
    ASSERT_EQ(RunShell("truncate -s +512M " + Quote(ss2)), 0);
    const std::string ss2Before = Sh("sha256sum < " + Quote(ss2));
    EXPECT_EQ(Grow(ss2, 0, &done), api::kErrFormatLimit);
    EXPECT_EQ(Sh("sha256sum < " + Quote(ss2)), ss2Before);
}

TEST_F(ExtResizeTest, GrowingInsideTheLastGroupFreesExactlyTheAddedBlocks) {
    // 1k blocks, 8192 per group: 20000 blocks leave a last group of 3615.
    const std::string img = Make("vol.img", "-t ext2 -b 1024", "20000");
    const std::string hdr0 = "\n" + Sh("dumpe2fs -h " + Quote(img) + " 2>/dev/null");
    ASSERT_EQ(RunShell("truncate -s 22000K " + Quote(img)), 0);
    uint64_t done = 0;
    ASSERT_EQ(Grow(img, 0, &done), api::kOk);
    EXPECT_EQ(done, 22000u);
    const std::string hdr1 = "\n" + Sh("dumpe2fs -h " + Quote(img) + " 2>/dev/null");
    EXPECT_EQ(HeaderValue(hdr1, "Free blocks"), HeaderValue(hdr0, "Free blocks") + 2000);
    EXPECT_EQ(HeaderValue(hdr1, "Inode count"), HeaderValue(hdr0, "Inode count"));
    EXPECT_EQ(Fsck(img), 0) << Sh("e2fsck -fn " + Quote(img) + " 2>&1");
    ExpectFiles(img);
}

// With sparse_super2 the backups sit in the groups the superblock names:
// growing inside the last group (which holds the second one) keeps them
// current.
TEST_F(ExtResizeTest, SparseSuper2GrowsInsideItsLastGroup) {
    const std::string img = Make("vol.img", "-t ext4 -O sparse_super2", "60000");
    ASSERT_EQ(RunShell("truncate -s 65000K " + Quote(img)), 0);
    uint64_t done = 0;
    ASSERT_EQ(Grow(img, 0, &done), api::kOk);
    EXPECT_EQ(done, 65000u);
    EXPECT_EQ(Fsck(img), 0) << Sh("e2fsck -fn " + Quote(img) + " 2>&1");
    const std::vector<uint64_t> backups = Backups(img);
    ASSERT_EQ(backups.size(), 2u);
    for (uint64_t b : backups) {
        const std::string hdr = "\n" + Sh("dumpe2fs -h -o superblock=" + std::to_string(b) +
                                          " -o blocksize=1024 " + Quote(img) + " 2>/dev/null");
        EXPECT_EQ(HeaderValue(hdr, "Block count"), 65000u) << "backup at " << b;
    }
    ExpectFiles(img);
}

// The largest size the reserved descriptor blocks allow is reached (the
// reserve used up) and one block more is refused unwritten. (Without the
// resize inode the table grows by moving what follows it: no such limit.)
TEST_F(ExtResizeTest, GrowsToTheLimitTheReservedDescriptorsAllow) {
    struct Case {
        const char* what;
        const char* args;
    };
    for (const Case& c : {Case{"one reserved block", "-t ext2 -b 1024 -E resize=300000"}}) {
        SCOPED_TRACE(c.what);
        const std::string img = Make("vol.img", c.args, "64M");
        uint8_t sb[1024];
        {
            testing_dev::FileDevice file(img, false);
            ASSERT_EQ(file.ReadBytes(1024, sb, sizeof sb, 0), api::kOk);
        }
        uint64_t max = 0;
        ASSERT_EQ(VOZD::ExtFS2::ExtGetAvailableExpandBlocks(sb, true, &max), api::kOk);
        ASSERT_GT(max, 65536u);
        ASSERT_EQ(RunShell("truncate -s " + std::to_string((max + 1) * 1024) + " " + Quote(img)),
                  0);
        const std::string before = Sh("sha256sum < " + Quote(img));
        uint64_t done = 0;
        EXPECT_EQ(Grow(img, max + 1, &done), api::kErrFormatLimit);
        EXPECT_EQ(Sh("sha256sum < " + Quote(img)), before);
        ASSERT_EQ(Grow(img, max, &done), api::kOk);
        EXPECT_EQ(done, max);
        EXPECT_EQ(Fsck(img), 0) << Sh("e2fsck -fn " + Quote(img) + " 2>&1");
        ExpectFiles(img);
        std::remove(img.c_str());
    }
}

// The kernel leaves the superblock's free counts behind the descriptors':
// the grown volume's counts come from the bitmaps and descriptors.
TEST_F(ExtResizeTest, LaggingSuperblockCountsAreRecounted) {
    const std::string img = Make("vol.img", "-t ext4", "64M");
    {
        std::string bytes = ReadFile(img);
        auto* sb = reinterpret_cast<uint8_t*>(bytes.data() + 1024);
        VOZD::ExtFS2::PutLe32(sb, 0x0C, VOZD::ExtFS2::Le32(sb, 0x0C) + 777);
        VOZD::ExtFS2::PutLe32(sb, 0x10, VOZD::ExtFS2::Le32(sb, 0x10) - 55);
        VOZD::ExtFS2::PutLe32(sb, 0x3FC, VOZD::ExtFS2::ExtSuperChecksum(sb));
        ASSERT_TRUE(plat::testing::WriteFile(img, bytes));
    }
    ASSERT_EQ(RunShell("truncate -s 100M " + Quote(img)), 0);
    uint64_t done = 0;
    ASSERT_EQ(Grow(img, 0, &done), api::kOk);
    std::string out;
    EXPECT_EQ(RunShell("e2fsck -fn " + Quote(img), &out), 0) << out;
    EXPECT_EQ(out.find("count wrong"), std::string::npos) << out;
}

TEST_F(ExtResizeTest, TinyLastGroupIsCutBack) {
    const std::string img = Make("vol.img", "-t ext2 -b 1024", "20000");
    uint8_t sb[1024];
    {
        testing_dev::FileDevice file(img, false);
        ASSERT_EQ(file.ReadBytes(1024, sb, sizeof sb, 0), api::kOk);
    }
    ExtGrowGeometry geo;
    ASSERT_EQ(geo.Load(sb), api::kOk);
    // Group 4 (no backup) needs its bitmaps and inode table: with 50 blocks
    // more than that it stays, with fewer it goes.
    const uint64_t meta = geo.itableBlocks + 2;
    const uint64_t groupStart = 1 + 4 * 8192;
    uint64_t fitted = 0;
    ASSERT_EQ(ExtFitBlocksInGroup(geo, groupStart + meta + 50, &fitted), api::kOk);
    EXPECT_EQ(fitted, groupStart);
    ASSERT_EQ(ExtFitBlocksInGroup(geo, groupStart + meta + 51, &fitted), api::kOk);
    EXPECT_EQ(fitted, groupStart + meta + 51);
    // Group 5 holds a backup: its descriptors and reserved blocks count too.
    const uint64_t g5 = 1 + 5 * 8192;
    const uint64_t backup = 1 + geo.descBlocks + geo.reservedGdt;
    ASSERT_EQ(ExtFitBlocksInGroup(geo, g5 + meta + backup + 50, &fitted), api::kOk);
    EXPECT_EQ(fitted, g5);

    // Through the extension: a device 40 blocks into group 4 grows to the
    // end of group 3 only.
    ASSERT_EQ(
        RunShell("truncate -s " + std::to_string((groupStart + 40) * 1024) + " " + Quote(img)), 0);
    uint64_t done = 0;
    ASSERT_EQ(Grow(img, 0, &done), api::kOk);
    EXPECT_EQ(done, groupStart);
    EXPECT_EQ(Fsck(img), 0) << Sh("e2fsck -fn " + Quote(img) + " 2>&1");
}

// Sizes just past a group start, on a flex_bg volume with 1 KiB blocks:
// the last group is kept or dropped as resize2fs keeps or drops it.
TEST_F(ExtResizeTest, LastGroupKeptOrDroppedAsResize2fsDoes) {
    const std::string base = Make("base.img", "-t ext4", "64M");
    for (uint64_t blocks : {uint64_t(16 * 8192 + 1 + 600), uint64_t(16 * 8192 + 1 + 40),
                            uint64_t(17 * 8192 + 1 + 700), uint64_t(25 * 8192 + 1 + 300),
                            uint64_t(25 * 8192 + 1 + 1200)}) {
        SCOPED_TRACE(blocks);
        const std::string img = m_dir / "vol.img";
        const std::string peer = m_dir / "peer.img";
        ASSERT_EQ(RunShell("cp --sparse=always " + Quote(base) + " " + Quote(img)), 0);
        ASSERT_EQ(RunShell("cp --sparse=always " + Quote(base) + " " + Quote(peer)), 0);
        const std::string size = std::to_string(blocks * 1024);
        ASSERT_EQ(RunShell("truncate -s " + size + " " + Quote(img) + " " + Quote(peer)), 0);
        // The size given: from the device alone resize2fs would round it
        // down to whole pages.
        ASSERT_EQ(RunShell("resize2fs -f " + Quote(peer) + " " + std::to_string(blocks) +
                           " >/dev/null 2>&1"),
                  0);
        uint64_t done = 0;
        ASSERT_EQ(Grow(img, blocks, &done), api::kOk);
        EXPECT_EQ(done, BlockCount(peer));
        EXPECT_EQ(Fsck(img), 0) << Sh("e2fsck -fn " + Quote(img) + " 2>&1");
    }
}

// Flex groups of 16 and new groups 18 to 40: group 32 holds the tables of
// groups 32 to 40, each following the previous group's.
TEST_F(ExtResizeTest, NewFlexGroupKeepsItsTablesTogether) {
    const std::string img = Make("vol.img", "-t ext4 -b 4096 -g 8192 -G 16 -N 4096", "589824K");
    uint8_t sb[1024];
    {
        testing_dev::FileDevice file(img, false);
        ASSERT_EQ(file.ReadBytes(1024, sb, sizeof sb, 0), api::kOk);
    }
    ExtGrowGeometry geo;
    ASSERT_EQ(geo.Load(sb), api::kOk);
    ASSERT_EQ(geo.groups, 18u);
    ASSERT_EQ(RunShell("truncate -s " + std::to_string(41ull * 8192 * 4096) + " " + Quote(img)), 0);
    uint64_t done = 0;
    ASSERT_EQ(Grow(img, 0, &done), api::kOk);
    EXPECT_EQ(done, 41u * 8192);
    EXPECT_EQ(Fsck(img), 0) << Sh("e2fsck -fn " + Quote(img) + " 2>&1");

    // "  Block bitmap at B (...)", "  Inode bitmap at I", "  Inode table at T-U".
    const std::string text = Sh("dumpe2fs " + Quote(img) + " 2>/dev/null");
    std::map<uint32_t, std::vector<uint64_t>> at;  // group: bb, ib, it
    for (uint32_t g = 32; g <= 40; ++g) {
        const size_t p = text.find("\nGroup " + std::to_string(g) + ":");
        ASSERT_NE(p, std::string::npos);
        for (const char* key : {"Block bitmap at ", "Inode bitmap at ", "Inode table at "}) {
            const size_t k = text.find(key, p);
            ASSERT_NE(k, std::string::npos);
            at[g].push_back(std::stoull(text.substr(k + std::string(key).size())));
        }
    }
    const uint64_t start32 = 32ull * 8192;
    EXPECT_EQ(at[32][0], start32);  // group 32 has no backup
    EXPECT_EQ(at[32][1], start32 + 9);
    EXPECT_EQ(at[32][2], start32 + 18);
    for (uint32_t g = 33; g <= 40; ++g) {
        EXPECT_EQ(at[g][0], at[g - 1][0] + 1) << g;
        EXPECT_EQ(at[g][1], at[g - 1][1] + 1) << g;
        EXPECT_EQ(at[g][2], at[g - 1][2] + geo.itableBlocks) << g;
    }
    ExpectFiles(img);
}

}  // namespace

#ifdef VOZDFS_PATH
namespace {

int Vozdfs(const std::string& args, std::string* out = nullptr) {
    std::string sink;
    return RunShellStdout(Quote(VOZDFS_PATH) + " " + args + " 2>/dev/null", out ? out : &sink);
}

// The sum of the groups' free blocks and the header's count, as dumpe2fs
// reads them.
std::pair<uint64_t, uint64_t> FreeCounts(const std::string& img) {
    const std::string text = Sh("dumpe2fs " + Quote(img) + " 2>/dev/null");
    uint64_t sum = 0;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        const size_t at = line.find(" free blocks, ");
        if (line.rfind("  ", 0) == 0 && at != std::string::npos)
            sum += std::stoull(line.substr(2, at - 2));
    }
    return {sum, HeaderValue("\n" + text, "Free blocks")};
}

// Code 30 on the mounted volume: the volume object grows, reloads the new
// layout and keeps allocating from it.
TEST_F(ExtResizeTest, ExtendThroughTheVolumeObject) {
    struct Case {
        const char* what;
        const char* args;
        const char* size;
    };
    const Case cases[] = {{"ext4 default", "-t ext4", "600M"},
                          {"ext2 1k blocks", "-t ext2 -b 1024", "64M"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string img = Make("vol.img", c.args, c.size);
        const std::string peer = m_dir / "peer.img";
        ASSERT_EQ(RunShell("cp --sparse=always " + Quote(img) + " " + Quote(peer)), 0);
        ASSERT_EQ(RunShell("truncate -s +3G " + Quote(peer)), 0);
        ASSERT_EQ(RunShell("resize2fs -f " + Quote(peer) + " >/dev/null 2>&1"), 0);
        const uint64_t want = BlockCount(peer);
        std::remove(peer.c_str());

        const uint64_t bytes = uint64_t(std::stoull(Sh("stat -c %s " + Quote(img)))) + (3ull << 30);
        std::string out;
        ASSERT_EQ(Vozdfs("extend " + Quote(img) + " " + std::to_string(bytes), &out), 0) << out;
        EXPECT_EQ(BlockCount(img), want);
        // Closed cleanly: the valid bit the growth cleared is back.
        const std::string hdr = "\n" + Sh("dumpe2fs -h " + Quote(img) + " 2>/dev/null");
        const size_t st = hdr.find("\nFilesystem state:");
        ASSERT_NE(st, std::string::npos);
        const std::string state = hdr.substr(st + 18, hdr.find('\n', st + 1) - st - 18);
        EXPECT_EQ(state.substr(state.find_first_not_of(' ')), "clean");
        const uint32_t bs = uint32_t(HeaderValue(hdr, "Block size"));
        for (uint64_t b : Backups(img)) {
            const std::string copy = "\n" + Sh("dumpe2fs -h -o superblock=" + std::to_string(b) +
                                               " -o blocksize=" + std::to_string(bs) + " " +
                                               Quote(img) + " 2>/dev/null");
            EXPECT_EQ(HeaderValue(copy, "Block count"), want) << "backup at " << b;
        }
        EXPECT_EQ(Fsck(img), 0) << Sh("e2fsck -fn " + Quote(img) + " 2>&1");
        ExpectFiles(img);

        // Allocations after the growth land in the new groups' counts.
        const std::string host = m_dir / "host.bin";
        ASSERT_TRUE(plat::testing::WriteFile(host, std::string(5 << 20, 'x')));
        ASSERT_EQ(Vozdfs("put " + Quote(img) + " " + Quote(host) + " /added.bin"), 0);
        EXPECT_EQ(Fsck(img), 0) << Sh("e2fsck -fn " + Quote(img) + " 2>&1");
        const auto [sum, header] = FreeCounts(img);
        EXPECT_EQ(sum, header);
        const std::string back = m_dir / "back.bin";
        RunShell("debugfs -R " + Quote("dump /added.bin " + back) + " " + Quote(img));
        EXPECT_EQ(ReadFile(back), ReadFile(host));
        std::remove(img.c_str());
    }
}

// A power cut after the n-th write of code 30: e2fsck mends it, and the
// volume is the old or the new one with its files.
TEST_F(ExtResizeTest, CutExtendThroughTheVolumeObject) {
    const std::string base = Make("base.img", "-t ext4", "16M");
    const uint64_t oldCount = BlockCount(base);
    const uint64_t bytes = uint64_t(std::stoull(Sh("stat -c %s " + Quote(base)))) + (100ull << 20);
    const std::string img = m_dir / "cut.img";
    ASSERT_EQ(RunShell("cp --sparse=always " + Quote(base) + " " + Quote(img)), 0);
    ASSERT_EQ(Vozdfs("extend " + Quote(img) + " " + std::to_string(bytes)), 0);
    const uint64_t newCount = BlockCount(img);
    ASSERT_GT(newCount, oldCount);
    bool finished = false;
    for (int n = 1; n < 400 && !finished; n += n < 12 ? 1 : 5) {
        SCOPED_TRACE("cut after write " + std::to_string(n));
        ASSERT_EQ(RunShell("cp --sparse=always " + Quote(base) + " " + Quote(img)), 0);
        const int rc = Vozdfs("--cut-after " + std::to_string(n) + " extend " + Quote(img) + " " +
                              std::to_string(bytes));
        finished = rc != 99;
        const uint64_t count = BlockCount(img);
        EXPECT_TRUE(count == oldCount || count == newCount) << count;
        EXPECT_LE(Fsck(img, "-fy"), 1);
        EXPECT_EQ(Fsck(img), 0) << Sh("e2fsck -fn " + Quote(img) + " 2>&1");
        ExpectFiles(img);
    }
    EXPECT_TRUE(finished);
}

}  // namespace
#endif
