// A base file on a partition the engine reads itself: a FAT volume made by
// mkfs.fat, the base put there by mcopy, loaded through the library's file
// objects, saved back over itself, and the volume checked by fsck.fat.
#include <filesystem>
#include <optional>

#include "stub1/testing/dedup_kit.h"
#include "stub1/testing/model_fixture.h"

namespace {

using dedup_test::Blocks;
using dedup_test::Env;
using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::RunShellStdout;

const std::string kReader = std::string(ORV_TEST_SRCDIR) + "/dedup/tests/read_dedup_base.py";

class DedupOnPartition : public ModelFixture {};

TEST_F(DedupOnPartition, TheBaseLoadsAndSavesOnTheVolume) {
    ORV_REQUIRE_TOOL("sfdisk", "mkfs.fat", "mcopy", "fsck.fat", "python3");
    std::optional<Env> env;
    env.emplace();
    const uint32_t saved = CBaseObj::m_writeEnable;
    CBaseObj::m_writeEnable = 1;
    // A base made on the host, with its data folder beside it.
    Blocks b(128 * 1024, 4, 61);
    {
        VOZDFileBlockDedupServer s(true, nullptr, nullptr, nullptr);
        ASSERT_EQ(s.OpenBaseFile(true, nullptr), 0u);
        ASSERT_EQ(s.PutBlocks(b.ids.data(), 4, b.bytes.data()), api::kOk);
        ASSERT_EQ(s.SaveBaseFile(false), 0u);
    }
    const std::string image = Truncated("disk.img", 64);
    const std::string fs = m_dir / "fs.img";
    ASSERT_EQ(
        RunShell("printf 'label: dos\\nstart=2048, size=102400, type=c\\n' | sfdisk -q " +
                 Quote(image) + " && mkfs.fat -F 32 -C " + Quote(fs) +
                 " 51200 >/dev/null && mmd -i " + Quote(fs) + " ::/dedup && mcopy -i " + Quote(fs) +
                 " " + Quote(env->base()) + " ::/dedup/base.bin && dd if=" + Quote(fs) +
                 " of=" + Quote(image) + " bs=512 seek=2048 conv=notrunc status=none"),
        0);
    CDisk* disk = BuildWithVolumes(image);
    ASSERT_NE(disk, nullptr);
    CPartition* p = disk->GetFirstNotFreePartition();
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(p->IsVozdRequired(1, 0));

    _STUB_FILE_INFO base = dedup::PlainLocator("/dedup/base.bin");
    base.isVozdPath = 1;
    ASSERT_EQ(m_man->GetObjID(p, &base.partID), 0u);
    _STUB_FILE_INFO data = dedup::PlainLocator(env->data().c_str());
    {
        VOZDFileBlockDedupServer s(true, &base, &data, nullptr);
        ASSERT_EQ(s.OpenBaseFile(true, nullptr), 0u);
        EXPECT_EQ(s.Map().size(), 4u);
        Blocks more(128 * 1024, 2, 62);
        more.ids[0].SetPlace(700, 256);
        more.ids[1].SetPlace(701, 256);
        ASSERT_EQ(s.PutBlocks(more.ids.data(), 2, more.bytes.data()), api::kOk);
        ASSERT_EQ(s.SaveBaseFile(false), 0u);
    }
    m_man->GetComputer()->DeleteEntry(disk);
    Forget();
    CBaseObj::m_writeEnable = saved;
    // The volume as the tools see it: clean, the base replaced, no
    // temporary file left.
    const std::string part = m_dir / "part.img";
    ASSERT_EQ(RunShell("dd if=" + Quote(image) + " of=" + Quote(part) +
                       " bs=512 skip=2048 count=102400 status=none"),
              0);
    std::string out;
    EXPECT_EQ(RunShell("fsck.fat -n " + Quote(part), &out), 0) << out;
    std::string listing;
    ASSERT_EQ(RunShellStdout("mdir -b -i " + Quote(part) + " ::/dedup", &listing), 0);
    EXPECT_EQ(listing, "::/dedup/base.bin\n");
    const std::string copy = m_dir / "back.bin";
    ASSERT_EQ(RunShell("mcopy -i " + Quote(part) + " ::/dedup/base.bin " + Quote(copy)), 0);
    std::string read;
    ASSERT_EQ(RunShellStdout("python3 " + Quote(kReader) + " " + Quote(copy), &read), 0);
    EXPECT_EQ(read.substr(0, read.find('\n')), "version 0x20 count 6");
}

}  // namespace
