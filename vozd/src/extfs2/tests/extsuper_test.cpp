// The superblock object and the inodes over images mke2fs makes: the
// volume facts dumpe2fs reports, the mount refusals (which leave the image
// as it was), file data and maps as debugfs reads them, and changes of file
// data that e2fsck finds clean, also when the device is cut after any write.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "vozd/src/checksum.h"
#include "vozd/src/extfs2/ext2bitmap.h"
#include "vozd/src/extfs2/tests/ext_test_util.h"

namespace {

using namespace ext_test;
using VOZD::ExtFS2::CExtFsInode;
using VOZD::ExtFS2::CExtSuperBlock;

#define NEED_TOOLS() ORV_REQUIRE_TOOL("mke2fs", "dumpe2fs", "debugfs", "e2fsck")

std::string UuidText(const uint8_t* u) {
    char text[40];
    std::snprintf(text, sizeof(text),
                  "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", u[0],
                  u[1], u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13],
                  u[14], u[15]);
    return text;
}

// Rewrites the primary superblock through `change`, with a fresh checksum
// on metadata_csum volumes.
template <class Change>
void PatchSuper(const std::string& image, Change change) {
    std::string bytes = ReadFile(image);
    ASSERT_GE(bytes.size(), 2048u);
    auto* sb = reinterpret_cast<uint8_t*>(bytes.data() + 1024);
    change(sb);
    if ((VOZD::ExtFS2::Le32(sb, 0x64) & 0x400) != 0) {
        VOZD::ExtFS2::PutLe32(sb, 0x3FC, VOZD::crc32c(0xFFFFFFFF, sb, 0x3FC));
    }
    ASSERT_TRUE(WriteFile(image, bytes));
}

class ExtFlavourTest : public ::testing::TestWithParam<Flavour> {
protected:
    void SetUp() override {
        NEED_TOOLS();
        m_files = MakeSource(m_tmp / "src");
        m_image = MakeImage(m_tmp, "vol.img", GetParam(), m_tmp / "src");
        ASSERT_FALSE(m_image.empty());
    }

    TempDir m_tmp;
    std::map<std::string, std::string> m_files;
    std::string m_image;
};

// What the mount reads equals what dumpe2fs reports, and a volume mke2fs
// made (checksums included) mounts writable.
TEST_P(ExtFlavourTest, VolumeFactsMatchDumpe2fs) {
    Mounted m(m_image);
    ASSERT_EQ(m.rc, api::kOk) << m.svc.Lines();
    CExtSuperBlock* s = m.super;
    EXPECT_FALSE(s->IsReadOnly(0)) << m.svc.Lines();
    EXPECT_EQ(std::to_string(s->GetBlocksCount()), DumpField(m_image, "Block count"));
    EXPECT_EQ(std::to_string(s->GetFreeBlocksCount()), DumpField(m_image, "Free blocks"));
    EXPECT_EQ(std::to_string(s->GetFreeInodesCount()), DumpField(m_image, "Free inodes"));
    EXPECT_EQ(std::to_string(s->GetInodesCount()), DumpField(m_image, "Inode count"));
    EXPECT_EQ(std::to_string(s->GetBlockSize()), DumpField(m_image, "Block size"));
    EXPECT_EQ(std::to_string(s->GetBlocksPerGroup()), DumpField(m_image, "Blocks per group"));
    EXPECT_EQ(UuidText(s->Raw() + 0x68), DumpField(m_image, "Filesystem UUID"));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(s->Raw() + 0x78)),
              DumpField(m_image, "Filesystem volume name"));
    // Every descriptor checksum the mount checked is also what it computes.
    for (uint32_t g = 0; s->HasGroupChecksums() && g < s->GetGroupCount(); ++g) {
        EXPECT_EQ(VOZD::ExtFS2::Le16(s->GetGroupDesc(g), 0x1E), s->ComputeBGChecksum(g)) << g;
    }
    const std::string name = GetParam().name;
    EXPECT_EQ(s->IsExt4(), name.rfind("ext4", 0) == 0);
    EXPECT_EQ(s->HasJournal(), name != "ext2_1k");
}

// Files, links and holes read as the source holds them; the mapping runs
// are debugfs's block list.
TEST_P(ExtFlavourTest, FilesReadAsTheSourceAndMapAsDebugfs) {
    Mounted m(m_image);
    ASSERT_EQ(m.rc, api::kOk) << m.svc.Lines();
    for (const auto& [path, data] : m_files) {
        const uint64_t ino = InodeOf(m_image, path);
        ASSERT_NE(ino, 0u) << path;
        EXPECT_TRUE(m.Read(ino) == data) << path;
        CExtFsInode* inode = m.Inode(ino);
        ASSERT_NE(inode, nullptr);
        std::vector<uint64_t> mapped;
        const uint64_t blocks =
            (inode->GetSize(false) + m.super->GetBlockSize() - 1) / m.super->GetBlockSize();
        for (uint64_t at = 0; at < blocks;) {
            uint64_t disk = 0, length = 0;
            ASSERT_EQ(
                inode->LoadBlocks(at, blocks - at, &disk, &length, false, false, nullptr, nullptr),
                api::kOk);
            ASSERT_GT(length, 0u);
            for (uint64_t i = 0; disk != VOZD::kUnixHole && i < length; ++i) {
                mapped.push_back(disk + i);
            }
            at += length;
        }
        EXPECT_EQ(mapped, BlocksOf(m_image, path)) << path;
        inode->Release();
    }
    const uint64_t fast = InodeOf(m_image, "/fast_link");
    const uint64_t slow = InodeOf(m_image, "/slow_link");
    EXPECT_EQ(m.Read(fast), "small.txt");
    EXPECT_EQ(m.Read(slow), std::string(90, 'x') + "/target/of/a/slow/link");
    CExtFsInode* link = m.Inode(fast);
    ASSERT_NE(link, nullptr);
    EXPECT_TRUE(link->IsInlineData());
    link->Release();
    link = m.Inode(slow);
    ASSERT_NE(link, nullptr);
    EXPECT_FALSE(link->IsInlineData());
    EXPECT_EQ(BlocksOf(m_image, "/slow_link").size(), 1u);
    link->Release();
}

struct Change {
    const char* path;
    enum Kind { kWrite, kTruncate } kind;
    uint64_t position;  // write position or new size
    size_t length;
    uint32_t seed;
};

// Overwrites across a block edge, a write past the end leaving a hole, a
// write into a hole of a sparse file, truncations to a part block and to 0,
// and a file filled from empty: the blocks and counts stay consistent for
// e2fsck and every file reads as the model says.
const Change kChanges[] = {
    {"/odd.bin", Change::kWrite, 4000, 300, 11},
    {"/small.txt", Change::kWrite, 100000, 5000, 12},
    {"/sparse.bin", Change::kWrite, 2 * 1024 * 1024 + 5, 9000, 13},
    {"/big.bin", Change::kTruncate, 5000, 0, 0},
    {"/dir/sub/b.bin", Change::kTruncate, 0, 0, 0},
    {"/empty", Change::kWrite, 0, 2 * 1024 * 1024 + 77, 14},
    {"/dir/a.txt", Change::kWrite, 0, 300 * 1024, 15},
};

void ApplyChanges(Mounted& m, const std::string& image, std::map<std::string, std::string>* model,
                  bool* failed) {
    *failed = false;
    for (const Change& c : kChanges) {
        const uint64_t ino = InodeOf(image, c.path);
        CExtFsInode* inode = m.Inode(ino);
        if (inode == nullptr) {
            *failed = true;
            return;
        }
        std::string& data = (*model)[c.path];
        Result r;
        if (c.kind == Change::kWrite) {
            std::string bytes = Pattern(c.length, c.seed);
            size_t done = 0;
            r = inode->ReadWriteData(c.position, &done, bytes.data(), bytes.size(), true, false);
            if (data.size() < c.position + c.length) {
                data.resize(c.position + c.length, '\0');
            }
            data.replace(c.position, c.length, bytes);
        } else {
            r = inode->SetSize(c.position, false);
            data.resize(c.position);
        }
        inode->Release();
        if (r != api::kOk) {
            *failed = true;
            return;
        }
    }
}

TEST_P(ExtFlavourTest, DataChangesLeaveE2fsckClean) {
    std::map<std::string, std::string> model = m_files;
    {
        Mounted m(m_image);
        ASSERT_EQ(m.rc, api::kOk) << m.svc.Lines();
        bool failed = false;
        ApplyChanges(m, m_image, &model, &failed);
        ASSERT_FALSE(failed) << m.svc.Lines();
        // Before the flush the volume is marked in use on disk.
        std::string onDisk = ReadFile(m_image);
        EXPECT_EQ(
            VOZD::ExtFS2::Le16(reinterpret_cast<const uint8_t*>(onDisk.data()) + 1024, 0x3A) & 1,
            0);
        ASSERT_EQ(m.super->Flush(), api::kOk) << m.svc.Lines();
        onDisk = ReadFile(m_image);
        EXPECT_EQ(
            VOZD::ExtFS2::Le16(reinterpret_cast<const uint8_t*>(onDisk.data()) + 1024, 0x3A) & 1,
            1);
    }
    std::string out;
    EXPECT_EQ(Fsck(m_image, &out), 0) << out;
    for (const auto& [path, data] : model) {
        if (path.find("link") != std::string::npos) {
            continue;
        }
        EXPECT_TRUE(CatOf(m_image, path) == data) << path;
    }
    // The free counts dumpe2fs reads are the mount's after its changes.
    Mounted again(m_image);
    ASSERT_EQ(again.rc, api::kOk);
    EXPECT_EQ(std::to_string(again.super->GetFreeBlocksCount()), DumpField(m_image, "Free blocks"));
}

// A cut after any write of the changes: e2fsck -fy repairs what the cut
// left (no errors remain), and the files the changes never touched keep
// their data.
TEST_P(ExtFlavourTest, CutAfterAnyWriteIsRepairedAndUntouchedFilesKeepTheirData) {
    const std::string pristine = ReadFile(m_image);
    int64_t total = 0;
    {
        Mounted m(m_image);
        ASSERT_EQ(m.rc, api::kOk);
        std::map<std::string, std::string> model = m_files;
        bool failed = false;
        ApplyChanges(m, m_image, &model, &failed);
        ASSERT_FALSE(failed);
        ASSERT_EQ(m.super->Flush(), api::kOk);
        total = m.cut.accepted;
    }
    ASSERT_GT(total, 3);
    const std::vector<std::string> untouched = {"/block.bin", "/dir/sub/deeper/c.bin",
                                                "/small.txt"};
    // Every write early on, then a spread over the rest.
    for (int64_t k = 0; k < total; k += (k < 12 ? 1 : std::max<int64_t>(1, total / 10))) {
        ASSERT_TRUE(WriteFile(m_image, pristine));
        {
            Mounted m(m_image, false, true, 133000000000000000, k);
            ASSERT_EQ(m.rc, api::kOk);
            std::map<std::string, std::string> model = m_files;
            bool failed = false;
            ApplyChanges(m, m_image, &model, &failed);
            const int64_t refused = m.cut.refused;
            const Result flushed = m.super->Flush();
            // A write-back the cut stopped is reported, never success.
            if (m.cut.refused > refused) {
                EXPECT_NE(flushed, api::kOk) << "cut after " << k;
            }
        }
        std::string out;
        const int fixed = RunShell("e2fsck -fy " + Quote(m_image) + " 2>&1", &out);
        EXPECT_TRUE(fixed == 0 || fixed == 1) << "cut after " << k << ": " << out;
        EXPECT_EQ(Fsck(m_image, &out), 0) << "cut after " << k << ": " << out;
        for (const std::string& path : untouched) {
            if (path == "/small.txt") {
                continue;  // changed by the sweep
            }
            EXPECT_TRUE(CatOf(m_image, path) == m_files[path]) << "cut after " << k << " " << path;
        }
    }
}

// Owners take all 32 bits, in both halves of the record; e2fsck and debugfs
// read them back.
TEST_P(ExtFlavourTest, OwnersAreThirtyTwoBits) {
    const uint64_t ino = InodeOf(m_image, "/odd.bin");
    {
        Mounted m(m_image);
        ASSERT_EQ(m.rc, api::kOk);
        CExtFsInode* inode = m.Inode(ino);
        ASSERT_NE(inode, nullptr);
        VOZD::FileInfo info{};
        inode->GetObjectInfo(&info, true);
        info.uid = 70000;
        info.gid = 123456789;
        ASSERT_EQ(inode->SetObjectInfo(nullptr, &info, 0x200), api::kOk);
        VOZD::FileInfo back{};
        inode->GetObjectInfo(&back, true);
        EXPECT_EQ(back.uid, 70000u);
        EXPECT_EQ(back.gid, 123456789u);
        inode->Release();
        ASSERT_EQ(m.super->Flush(), api::kOk);
    }
    const std::string stat = Debugfs(m_image, "stat /odd.bin");
    EXPECT_NE(stat.find("User: 70000"), std::string::npos) << stat;
    EXPECT_NE(stat.find("Group: 123456789"), std::string::npos) << stat;
    std::string out;
    EXPECT_EQ(Fsck(m_image, &out), 0) << out;
}

INSTANTIATE_TEST_SUITE_P(Flavours, ExtFlavourTest, ::testing::ValuesIn(kFlavours),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Mount refusals --------------------------------------------------------------------

struct Refusal {
    const char* name;
    const char* mkfs;      // mke2fs options
    uint32_t setIncompat;  // bits patched into s_feature_incompat
    uint32_t setRoCompat;  // into s_feature_ro_compat
    int patch;             // 1 bad magic, 2 revision 0, 3 not Linux, 4 bad desc_size
    Result result;
    uint64_t flags;  // mount flags that must be set
    bool readOnly;   // mounted, read-only
};

const Refusal kRefusals[] = {
    {"meta_bg", "-t ext2 -b 1024", 0x10, 0, 0, api::kErrNotRecognised, 0x100010, false},
    {"csum_seed_largedir", "-t ext2 -b 1024", 0x6000, 0, 0, api::kErrNotRecognised, 0x102000,
     false},
    {"compression", "-t ext2", 0x1, 0, 0, api::kErrNotRecognised, 0x100001, false},
    {"inline_data", "-t ext4 -O inline_data", 0, 0, 0, api::kErrNotRecognised, 0x1100000, false},
    {"bigalloc", "-t ext4 -O bigalloc -C 16384", 0, 0, 0, api::kErrNotRecognised, 0x900000, false},
    {"bad_magic", "-t ext2", 0, 0, 1, api::kErrNotRecognised, 0, false},
    {"revision_0", "-t ext2", 0, 0, 2, api::kErrNotRecognised, 0, false},
    {"not_linux", "-t ext2", 0, 0, 3, api::kErrNotRecognised, 0, false},
    {"desc_size_0", "-t ext4", 0, 0, 4, api::kErrNotRecognised, 0, false},
    {"block_size_128k", "-t ext2", 0, 0, 5, api::kErrNotRecognised, 0, false},
    {"no_inodes_per_group", "-t ext2", 0, 0, 6, api::kErrNotRecognised, 0, false},
    {"blocks_per_group_odd", "-t ext2", 0, 0, 7, api::kErrInconsistent, 0, false},
    {"inode_count_off", "-t ext2", 0, 0, 8, api::kErrNotRecognised, 0, false},
    {"first_data_block_past_end", "-t ext2", 0, 0, 9, api::kErrNotRecognised, 0, false},
    {"inode_table_past_end", "-t ext2 -b 1024", 0, 0, 10, api::kErrNotRecognised, 0, false},
    {"quota", "-t ext4 -O quota", 0, 0, 0, api::kOk, 0x200000, true},
    {"project", "-t ext4 -I 256 -O quota,project", 0, 0, 0, api::kOk, 0x200000, true},
    {"unknown_ro", "-t ext2", 0, 0x8000, 0, api::kOk, 0x200000, true},
};

class ExtRefusalTest : public ::testing::TestWithParam<Refusal> {};

// Each refusal leaves the image byte for byte as it was, and a read-only
// mount writes nothing either, even when closed.
TEST_P(ExtRefusalTest, RefusedOrReadOnlyAndNothingWritten) {
    NEED_TOOLS();
    const Refusal& r = GetParam();
    TempDir tmp;
    const std::string image = MakeImage(tmp, "vol.img", Flavour{"x", r.mkfs, 32u << 20}, "");
    ASSERT_FALSE(image.empty());
    PatchSuper(image, [&](uint8_t* sb) {
        using VOZD::ExtFS2::Le32;
        using VOZD::ExtFS2::PutLe16;
        using VOZD::ExtFS2::PutLe32;
        PutLe32(sb, 0x60, Le32(sb, 0x60) | r.setIncompat);
        PutLe32(sb, 0x64, Le32(sb, 0x64) | r.setRoCompat);
        if (r.patch == 1) {
            PutLe16(sb, 0x38, 0xEF54);
        } else if (r.patch == 2) {
            PutLe32(sb, 0x4C, 0);
        } else if (r.patch == 3) {
            PutLe32(sb, 0x48, 3);
        } else if (r.patch == 4) {
            PutLe16(sb, 0xFE, 0);
        } else if (r.patch == 5) {
            PutLe32(sb, 0x18, 7);
            PutLe32(sb, 0x1C, 7);
        } else if (r.patch == 6) {
            PutLe32(sb, 0x28, 0);
        } else if (r.patch == 7) {
            PutLe32(sb, 0x20, Le32(sb, 0x20) - 4);
            PutLe32(sb, 0x24, Le32(sb, 0x20));
        } else if (r.patch == 8) {
            PutLe32(sb, 0x00, Le32(sb, 0x00) + 8);
        } else if (r.patch == 9) {
            PutLe32(sb, 0x14, Le32(sb, 0x04));
        }
    });
    if (r.patch == 10) {
        // Group 0's descriptor sits in block 2 of a 1 KiB volume.
        std::string bytes = ReadFile(image);
        VOZD::ExtFS2::PutLe32(reinterpret_cast<uint8_t*>(bytes.data()), 2048 + 8, 0xFFFFFF);
        ASSERT_TRUE(WriteFile(image, bytes));
    }
    const std::string before = Sha256(ReadFile(image));
    {
        Mounted m(image);
        EXPECT_EQ(m.rc, r.result) << m.svc.Lines();
        EXPECT_EQ(m.flags & r.flags, r.flags) << std::hex << m.flags;
        if (m.rc == api::kOk) {
            EXPECT_EQ(m.super->IsReadOnly(0), r.readOnly);
            uint64_t first = 0, count = 0;
            EXPECT_NE(m.super->AllocDiskSpace(1, &first, &count, 0), api::kOk);
        }
    }
    EXPECT_EQ(Sha256(ReadFile(image)), before);
}

INSTANTIATE_TEST_SUITE_P(Cases, ExtRefusalTest, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

// A volume that needs recovery, mounted without replay, stays as it is and
// read-only: its blocks are older than what the log holds. With replay, the
// (empty) log is taken and the flag goes.
TEST(ExtJournalMount, NeedsRecoveryWithoutReplayMountsReadOnly) {
    NEED_TOOLS();
    TempDir tmp;
    const std::string image = MakeImage(tmp, "vol.img", kFlavours[0], "");
    ASSERT_FALSE(image.empty());
    {
        // A clean journal without leave to replay: mounted as it is.
        Mounted m(image, false, false);
        ASSERT_EQ(m.rc, api::kOk) << m.svc.Lines();
        EXPECT_FALSE(m.super->IsReadOnly(0));
        EXPECT_EQ(m.flags & 0x400000, 0u);
    }
    PatchSuper(image, [](uint8_t* sb) {
        VOZD::ExtFS2::PutLe32(sb, 0x60, VOZD::ExtFS2::Le32(sb, 0x60) | 0x4);
    });
    const std::string before = Sha256(ReadFile(image));
    {
        Mounted m(image, false, false);
        ASSERT_EQ(m.rc, api::kOk) << m.svc.Lines();
        EXPECT_TRUE(m.super->IsReadOnly(0));
        EXPECT_NE(m.flags & 0x400000, 0u);
    }
    EXPECT_EQ(Sha256(ReadFile(image)), before);
    {
        Mounted m(image, false, true);
        ASSERT_EQ(m.rc, api::kOk) << m.svc.Lines();
        EXPECT_FALSE(m.super->IsReadOnly(0)) << m.svc.Lines();
        EXPECT_FALSE(m.super->HasIncompat(0x4));
    }
    std::string out;
    EXPECT_EQ(Fsck(image, &out), 0) << out;
}

// A transaction debugfs left in the log: with replay the mount writes it
// home and clears the flag (e2fsck finds nothing left); without replay the
// volume stays as it was, read-only, showing the old data.
TEST(ExtJournalMount, PendingTransactionIsReplayedAtMount) {
    NEED_TOOLS();
    TempDir tmp;
    const std::string src = tmp / "src";
    RunShell("mkdir -p " + Quote(src));
    WriteFile(src + "/f", std::string(4096, 'a'));
    WriteFile(src + "/g", Pattern(10000, 3));
    const std::string image =
        MakeImage(tmp, "vol.img", Flavour{"x", "-t ext4 -b 4096", 64u << 20}, src);
    ASSERT_FALSE(image.empty());
    const std::vector<uint64_t> blocks = BlocksOf(image, "/f");
    ASSERT_EQ(blocks.size(), 1u);
    WriteFile(tmp / "blk", std::string(4096, 'B'));
    ASSERT_EQ(
        RunShell("printf 'jo\\njw -b " + std::to_string(blocks[0]) + " " + Quote(tmp / "blk") +
                 "\\njc\\n' | debugfs -w -f - " + Quote(image) + " >/dev/null 2>&1"),
        0);
    ASSERT_NE(DumpField(image, "Filesystem features").find("needs_recovery"), std::string::npos);
    const uint64_t f = InodeOf(image, "/f");
    const uint64_t g = InodeOf(image, "/g");
    const std::string before = Sha256(ReadFile(image));
    {
        Mounted m(image, false, false);
        ASSERT_EQ(m.rc, api::kOk) << m.svc.Lines();
        EXPECT_TRUE(m.super->IsReadOnly(0));
        EXPECT_NE(m.flags & 0x400000, 0u);
        EXPECT_EQ(m.Read(f), std::string(4096, 'a'));
    }
    EXPECT_EQ(Sha256(ReadFile(image)), before);
    {
        Mounted m(image);
        ASSERT_EQ(m.rc, api::kOk) << m.svc.Lines();
        EXPECT_FALSE(m.super->IsReadOnly(0));
        EXPECT_EQ(m.Read(f), std::string(4096, 'B'));
        EXPECT_EQ(m.Read(g), Pattern(10000, 3));
    }
    EXPECT_EQ(DumpField(image, "Filesystem features").find("needs_recovery"), std::string::npos);
    std::string out;
    EXPECT_EQ(Fsck(image, &out), 0) << out;
    EXPECT_EQ(CatOf(image, "/f"), std::string(4096, 'B'));
}

// A block map that points past the volume is refused when read, never
// followed, and nothing is written for it.
TEST(ExtDamage, MapPointingPastTheVolumeIsRefused) {
    NEED_TOOLS();
    TempDir tmp;
    const std::string src = tmp / "src";
    RunShell("mkdir -p " + Quote(src));
    WriteFile(src + "/f", Pattern(20000, 5));
    for (const char* options : {"-t ext2 -b 1024", "-t ext4"}) {
        const std::string image = MakeImage(tmp, "vol.img", Flavour{"x", options, 16u << 20}, src);
        ASSERT_FALSE(image.empty());
        const bool extents = std::string(options) == "-t ext4";
        // ext2: the first direct pointer; ext4: the first extent's start.
        const std::string field = extents ? "block[4] 0x7FFFFFF0" : "block[0] 0x7FFFFFF0";
        ASSERT_EQ(RunShell("debugfs -w -R " + Quote("sif /f " + field) + " " + Quote(image) +
                           " >/dev/null 2>&1"),
                  0);
        const uint64_t ino = InodeOf(image, "/f");
        const std::string before = Sha256(ReadFile(image));
        {
            Mounted m(image);
            ASSERT_EQ(m.rc, api::kOk);
            CExtFsInode* inode = m.Inode(ino);
            ASSERT_NE(inode, nullptr);
            std::string data(20000, '\0');
            size_t done = 0;
            EXPECT_NE(inode->ReadWriteData(0, &done, data.data(), data.size(), false, false),
                      api::kOk)
                << options;
            inode->Release();
        }
        EXPECT_EQ(Sha256(ReadFile(image)), before) << options;
    }
}

// A damaged map naming an inode table block: truncating the file never
// gives that block back to be handed out again.
TEST(ExtDamage, TruncationNeverFreesTables) {
    NEED_TOOLS();
    TempDir tmp;
    const std::string src = tmp / "src";
    RunShell("mkdir -p " + Quote(src));
    WriteFile(src + "/f", Pattern(3000, 6));
    const std::string image =
        MakeImage(tmp, "vol.img", Flavour{"x", "-t ext2 -b 1024", 16u << 20}, src);
    ASSERT_FALSE(image.empty());
    const std::vector<uint64_t> table = Numbers(Debugfs(image, "imap <2>"));
    ASSERT_GE(table.size(), 3u);  // "Inode 2 is part of block group 0 located at block N, ..."
    const uint64_t tableBlock = table[2];
    ASSERT_EQ(RunShell("debugfs -w -R " + Quote("sif /f block[1] " + std::to_string(tableBlock)) +
                       " " + Quote(image) + " >/dev/null 2>&1"),
              0);
    const uint64_t ino = InodeOf(image, "/f");
    {
        Mounted m(image);
        ASSERT_EQ(m.rc, api::kOk);
        CExtFsInode* inode = m.Inode(ino);
        ASSERT_NE(inode, nullptr);
        EXPECT_NE(inode->SetSize(0, false), api::kOk);
        inode->Release();
        uint64_t first = 0, count = 0;
        // Whatever is handed out now, it is not the table.
        while (m.super->AllocDiskSpace(1024, &first, &count, 0) == api::kOk) {
            EXPECT_FALSE(tableBlock >= first && tableBlock < first + count);
        }
        m.super->SetReadOnly(true);
    }
    EXPECT_NE(Debugfs(image, "testb " + std::to_string(tableBlock)).find("marked in use"),
              std::string::npos);
}

// A block bitmap that calls an inode table free: the allocation is
// refused rather than put over the table.
TEST(ExtDamage, AllocationNeverLandsOnTables) {
    NEED_TOOLS();
    TempDir tmp;
    const std::string image =
        MakeImage(tmp, "vol.img", Flavour{"x", "-t ext2 -b 1024", 16u << 20}, "");
    ASSERT_FALSE(image.empty());
    const std::vector<uint64_t> table = Numbers(Debugfs(image, "imap <2>"));
    ASSERT_GE(table.size(), 3u);
    ASSERT_EQ(RunShell("debugfs -w -R " + Quote("freeb " + std::to_string(table[2]) + " 4") + " " +
                       Quote(image) + " >/dev/null 2>&1"),
              0);
    Mounted m(image);
    ASSERT_EQ(m.rc, api::kOk);
    uint64_t first = 0, count = 0;
    EXPECT_EQ(m.super->AllocDiskSpace(4, &first, &count, table[2]), api::kErrInconsistent);
    m.super->SetReadOnly(true);
}

// --- Superblock details ---------------------------------------------------------------------

// A request longer than a group gets at most a group; the blocks come back
// free; the inode numbers handed out start after the reserved ones.
TEST(ExtSuperBlock, AllocationStaysInAGroupAndInodesSkipReserved) {
    NEED_TOOLS();
    TempDir tmp;
    const std::string image = MakeImage(tmp, "vol.img", kFlavours[2], "");
    ASSERT_FALSE(image.empty());
    const std::string before = ReadFile(image);
    Mounted m(image);
    ASSERT_EQ(m.rc, api::kOk);
    const uint64_t freeBefore = m.super->GetFreeBlocksCount();
    uint64_t first = 0, count = 0;
    ASSERT_EQ(m.super->AllocDiskSpace(3 * m.super->GetBlocksPerGroup(), &first, &count, 0),
              api::kOk);
    EXPECT_GT(count, 0u);
    EXPECT_LE(count, m.super->GetBlocksPerGroup());
    EXPECT_EQ(m.super->GetFreeBlocksCount(), freeBefore - count);
    ASSERT_EQ(m.super->ReleaseDiskSpace(first, count, true), api::kOk);
    EXPECT_EQ(m.super->GetFreeBlocksCount(), freeBefore);
    // Metadata of group 0 is never released.
    EXPECT_NE(m.super->ReleaseDiskSpace(1, 1, false), api::kOk);
    uint64_t ino = 0;
    ASSERT_EQ(m.super->GetFirstFreeInode(&ino), api::kOk);
    EXPECT_GE(ino, 11u);
    ASSERT_EQ(m.super->ReleaseInodeNumber(ino), api::kOk);
}

// s_wtime is 0 when the clock stands before 1970; a size of 2^32 or more
// turns large_file on; a time before 1970 is stored as 0.
TEST(ExtSuperBlock, TimesBefore1970AndLargeFile) {
    NEED_TOOLS();
    TempDir tmp;
    const std::string image =
        MakeImage(tmp, "vol.img", Flavour{"x", "-t ext2 -b 1024 -O ^large_file", 16u << 20}, "");
    ASSERT_FALSE(image.empty());
    const uint64_t ino = 2;
    {
        Mounted m(image, false, true, 1000);  // the year 1601
        ASSERT_EQ(m.rc, api::kOk);
        ASSERT_FALSE(m.super->HasRoCompat(0x2));
        CExtFsInode* root = m.Inode(ino);
        ASSERT_NE(root, nullptr);
        VOZD::FileInfo info{};
        info.writeTime = 1000;
        ASSERT_EQ(root->SetObjectInfo(nullptr, &info, VOZD::kSetWriteTime), api::kOk);
        EXPECT_EQ(VOZD::ExtFS2::Le32(root->Record(), 0x10), 0u);
        root->Release();
        m.super->SetDirty(true);
        ASSERT_EQ(m.super->Flush(), api::kOk);
        EXPECT_EQ(VOZD::ExtFS2::Le32(m.super->Raw(), 0x30), 0u);
    }
    Mounted m(image);
    ASSERT_EQ(m.rc, api::kOk);
    CExtFsInode* inode = nullptr;
    {
        VOZD::CUnixInode* raw = nullptr;
        uint64_t number = 0;
        ASSERT_EQ(m.super->GetFirstFreeInode(&number), api::kOk);
        ASSERT_EQ(m.super->GetInode(number, &raw, true), api::kOk);
        inode = static_cast<CExtFsInode*>(raw);
    }
    ASSERT_EQ(inode->SetSizeValue(uint64_t{1} << 32), api::kOk);
    EXPECT_TRUE(m.super->HasRoCompat(0x2));
    // Not written: the inode was only an experiment.
    inode->SetDirty(false);
    inode->Release();
    m.super->SetReadOnly(true);
}

}  // namespace
