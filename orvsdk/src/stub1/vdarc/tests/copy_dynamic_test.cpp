// A dynamic disk (an LVM physical volume made by the tree's make-lvm-pv,
// a FAT16 volume in its logical volume) into a virtual drive of the same
// model: the copy engine refuses the layout copy of a dynamic disk between
// disks of one partitioning library, and the refusal comes before any
// write: the source and the drive stay as they were.
#include <gtest/gtest.h>

#include <fstream>

#include "stub1/vdarc/tests/copy_kit.h"

namespace {

using namespace copykit;

class CopyDynamic : public CopyModel {
protected:
    Services m_services;
};

TEST_F(CopyDynamic, AnLvmDiskIsRefusedUnwritten) {
    ORV_REQUIRE_TOOL("python3", "mkfs.fat", "mcopy", "qemu-img");
    const std::string pv = m_dir / "pv.img";
    std::ofstream(m_dir / "layout.json")
        << "{\"vg\": \"vg0\", \"extent_size\": 2048, \"seqno\": 1, \"pvs\": [{\"file\": \"" << pv
        << "\", \"pe_count\": 40}], \"lvs\": [{\"name\": \"lv0\", \"status\": [\"READ\", "
           "\"WRITE\", \"VISIBLE\"], \"segment_count\": 1, \"segments\": [{\"start\": 0, "
           "\"count\": 32, \"type\": \"striped\", \"stripes\": [[\"pv0\", 0]]}]}]}";
    const std::string fat = m_dir / "lv.img";
    ASSERT_EQ(RunShell("python3 " ORV_MAKE_LVM_PV " " + Quote(m_dir / "layout.json") +
                       " && truncate -s 32M " + Quote(fat) + " && mkfs.fat -F 16 " + Quote(fat) +
                       " >/dev/null && printf 'in a volume\\n' > " + Quote(m_dir / "v.txt") +
                       " && mcopy -i " + Quote(fat) + " " + Quote(m_dir / "v.txt") +
                       " ::/V.TXT && dd if=" + Quote(fat) + " of=" + Quote(pv) +
                       " bs=1M seek=1 conv=notrunc status=none"),
              0);
    const std::string pvSha = plat::testing::Sha256Of(pv);
    const std::string vhdx = m_dir / "dyn.vhdx";
    const uint64_t sectors = uint64_t(41) * kMiB;
    BuildPair(pv, "", MakeVhdx(vhdx, sectors, 1));
    ASSERT_TRUE(Disk(0)->IsDynamic());
    ASSERT_TRUE(Disk(0)->IsLvm());
    BackupDescs(Disk(0));
    ASSERT_FALSE(m_partDescs.IsEmpty());
    const std::string driveSha = plat::testing::Sha256Of(AsRaw(vhdx, "before.raw"));
    const uint32_t r = Backup(2);
    const std::string text = LogText();
    EXPECT_EQ(r, api::kEngInternalNotFound) << text;
    EXPECT_NE(text.find("[PID]: Prepare to copy dynamic lvm mbr disk 0 (0 GB) to disk 1 (0 GB) (1 "
                        "of 1) ... Ok\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("!!!Error: Copy layout of dynamic disk 0 to dynamic disk 1 ... Failed "
                        "(Result = 0x10010, "),
              std::string::npos)
        << text;
    for (VD_ArcCore::_VDPartBDesc* d : m_partDescs) {
        EXPECT_EQ(d->flags & VD_ArcCore::kPartBHandled, 0u) << "nothing claimed";
    }
    CloseAll();
    EXPECT_EQ(plat::testing::Sha256Of(pv), pvSha);
    EXPECT_EQ(plat::testing::Sha256Of(AsRaw(vhdx, "after.raw")), driveSha);
}

}  // namespace
