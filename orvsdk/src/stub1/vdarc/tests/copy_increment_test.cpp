// An increment copied into a differencing drive over the base: what
// changed on the source reaches the child, the base stays as it was, the
// partitions without a file system are never copied raw, whatever the
// policy.
#include <gtest/gtest.h>

#include "stub1/vdarc/tests/copy_kit.h"

namespace {

using namespace copykit;
using VD_ArcCore::kPartBHandled;
using VD_ArcCore::kPartBSkipped;

// Both tests call VD_ArcCore_BackupRestoreDisks themselves instead of through Backup, which passes
// false as the seventh argument where an increment needs true. m_services is built before SetUp
// and destroyed after TearDown, so the registry holds the services while drives are open.
class CopyIncrement : public CopyModel {
protected:
    Services m_services;
};

// Runs in four steps: back up the source to a base, change one file on the source, copy the
// difference into a child drive, then read both drives with outside tools. The new file must show
// through the child and be absent from the base, whose hash must not move.
TEST_F(CopyIncrement, ChangesReachTheChildOnly) {
    ORV_REQUIRE_TOOL("sgdisk", "mkfs.fat", "mkntfs", "ntfscp", "ntfscat", "ntfsfix", "fsck.fat",
                     "mcopy", "mtype", "qemu-img");
    const std::string src = MakeSource();
    const std::string base = BackedUp(src, "hdd-0.vmdk", kVdVmdk);
    const std::string baseSha = plat::testing::Sha256Of(base);
    // A change on the source after the base.
    ASSERT_EQ(RunShell("printf 'second point\\n' > " + Quote(m_dir / "n.txt") + " && mcopy -i " +
                       Quote(src) + "@@" + std::to_string(kFatStart * 512) + " " +
                       Quote(m_dir / "n.txt") + " ::/N.TXT"),
              0);
    const std::string child = m_dir / "hdd-0-000001.vmdk";
    {
        _STUB_FILE_INFO c{}, p{};
        std::strncpy(c.path, child.c_str(), sizeof c.path - 1);
        std::strncpy(p.path, base.c_str(), sizeof p.path - 1);
        ImageRWBlock* image = nullptr;
        ASSERT_EQ(CreateLocalRWBlockDiff(&c, &p, 0, nullptr, 0, &image), 0u);
        // The child is closed here because OpenDrive below opens the same file again, this time as
        // disk 1.
        image->Destroy();
    }
    // A fresh child holds no data of its own, so disk 1 reads as the base and already shows the
    // base's partitions for the increment to match.
    BuildPair(src, "", OpenDrive(child, 1, false));
    BackupDescs(Disk(0));
    // The log runs on from the base backup, so the checks below look only at the text added after
    // this length.
    const size_t before = LogText().size();
    // The parent's records: where each partition lies in the base.
    std::vector<std::unique_ptr<VD_Arc::_VDArcPart>> records;
    // Each descriptor gets a parent record with the same source handle, which works because the
    // partitions have not moved since the base. The descriptors keep plain pointers, so records
    // must live until the copy returns; moving a unique_ptr into the vector does not move the
    // record itself.
    for (VD_ArcCore::_VDPartBDesc* d : m_partDescs) {
        auto rec = std::make_unique<VD_Arc::_VDArcPart>();
        std::memset(static_cast<void*>(rec.get()), 0, sizeof *rec);
        rec->length = sizeof *rec;
        std::memcpy(rec->source.raw, d->source.raw, sizeof rec->source.raw);
        d->archivePart = rec.get();
        records.push_back(std::move(rec));
    }
    // No answers are set: if the question did come, Answer would count it in asked and return 0.
    Questions q;
    g_questions = &q;
    CDisk* s[1] = {Disk(0)};
    CDisk* t[1] = {Disk(1)};
    CBaseObj::m_writeEnable = 1;
    const uint32_t r = VD_ArcCore::VD_ArcCore_BackupRestoreDisks(
        Computer(), m_task, 1, s, t, true, true, 1, 0, false, false, false, &m_diskDescs,
        &m_partDescs, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 1, nullptr, true);
    CBaseObj::m_writeEnable = 0;
    const std::string text = LogText().substr(before);
    ASSERT_EQ(r, 0u) << text;
    EXPECT_EQ(q.asked, 0) << "an increment never asks for raw processing";
    // The mask compares the low three flag bits and leaves the others free. The FAT partition must
    // be handled and not skipped, while the first raw one must carry both bits even though the raw
    // policy passed above is 1.
    EXPECT_EQ(PartDesc(kFatStart)->flags & 7u, kPartBHandled);
    EXPECT_EQ(PartDesc(kRawAStart)->flags & 7u, kPartBHandled | kPartBSkipped);
    EXPECT_NE(text.find("[PID]: Copy (incremental) mbr volume 1 of disk 0 (1 of 4) ... Ok\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("[PID]: Copy (incremental) mbr volume 3 of disk 0 (3 of 4) ... Skipped "
                        "(Raw process is required)\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("Prepare to copy"), std::string::npos) << "an increment has no fit pass";
    CloseAll();

    EXPECT_EQ(plat::testing::Sha256Of(base), baseSha) << "the base is only read";
    std::string out;
    ASSERT_EQ(RunShellStdout("qemu-img info --backing-chain " + Quote(child) + " 2>&1", &out), 0);
    EXPECT_NE(out.find("hdd-0.vmdk"), std::string::npos) << out;
    const std::string raw = AsRaw(child, "child.raw");
    ExpectVolumesWhole(raw);
    const std::string fat = Extract(raw, kFatStart, kFatSize, "child-fat.img");
    RunShellStdout("mtype -i " + Quote(fat) + " ::/N.TXT", &out);
    EXPECT_EQ(out, "second point\n");
    const std::string oldFat = Extract(AsRaw(base, "base.raw"), kFatStart, kFatSize, "b-fat.img");
    // mtype exits with an error when the file is missing, so a nonzero result is the proof that
    // the base lacks N.TXT.
    EXPECT_NE(RunShell("mtype -i " + Quote(oldFat) + " ::/N.TXT >/dev/null 2>&1"), 0)
        << "the base keeps its point";
}

// Pairs of an increment: a missing source drive is passed over, a missing
// target is refused; a record naming no partition of the child is refused.
TEST_F(CopyIncrement, PairsAndRecords) {
    ORV_REQUIRE_TOOL("sgdisk", "mkfs.fat", "mkntfs", "ntfscp", "mcopy", "qemu-img");
    const std::string src = MakeSource();
    const std::string base = BackedUp(src, "hdd-0.vmdk", kVdVmdk);
    const std::string baseSha = plat::testing::Sha256Of(base);
    // The base itself stands in as the target, opened read-only, since each run below must end
    // without copying anything; the hash at the end confirms it.
    BuildPair(src, "", OpenDrive(base, 1, true));
    BackupDescs(Disk(0));
    auto run = [&](CDisk* source, CDisk* target) {
        CDisk* s[1] = {source};
        CDisk* t[1] = {target};
        CBaseObj::m_writeEnable = 1;
        const uint32_t r = VD_ArcCore::VD_ArcCore_BackupRestoreDisks(
            Computer(), m_task, 1, s, t, true, true, 1, 0, false, false, false, &m_diskDescs,
            &m_partDescs, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 1, nullptr,
            true);
        CBaseObj::m_writeEnable = 0;
        return r;
    };
    EXPECT_EQ(run(nullptr, Disk(1)), api::kEngNothingPassed) << "the pair is passed over";
    EXPECT_EQ(run(Disk(0), nullptr), api::kEngBadParam);
    // No parent record for the partitions: nothing to match in the child.
    EXPECT_EQ(run(Disk(0), Disk(1)), api::kEngBadArchive);
    // One record serves all the descriptors. Its start, 12345, matches none of the partitions,
    // which begin at 2048, 83968, 124928 and 129024.
    VD_Arc::_VDArcPart rec{};
    rec.length = sizeof rec;
    rec.source.set_u64(VD_Arc::_VDPartHandle::kOffStart, 12345);
    for (VD_ArcCore::_VDPartBDesc* d : m_partDescs) {
        d->archivePart = &rec;
    }
    EXPECT_EQ(run(Disk(0), Disk(1)), api::kEngBadArchive) << "no partition there";
    // rec is local to this test while the descriptors belong to the fixture, so the pointers are
    // taken back before rec goes away.
    for (VD_ArcCore::_VDPartBDesc* d : m_partDescs) {
        d->archivePart = nullptr;
    }
    CloseAll();
    EXPECT_EQ(plat::testing::Sha256Of(base), baseSha);
}

}  // namespace
