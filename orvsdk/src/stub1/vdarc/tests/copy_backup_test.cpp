// A disk copied into a virtual drive: the FAT32 and NTFS volumes by their
// file systems (clean under fsck.fat and ntfsfix, the files whole), the
// partitions without a file system by the raw policy, the layout as sfdisk
// shows it, the outcome in the descriptors; the refusals, which write
// nothing; the planning pass, which changes only the model.
#include <gtest/gtest.h>

#include <cstdio>

#include "stub1/vdarc/tests/copy_kit.h"

namespace {

using namespace copykit;
using VD_ArcCore::kPartBHandled;
using VD_ArcCore::kPartBRaw;
using VD_ArcCore::kPartBSkipped;

// The fixture is built anew for each test, so the services live exactly as long as one test's
// model.
class CopyBackup : public CopyModel {
protected:
    Services m_services;
};

TEST_F(CopyBackup, AwareCopyIntoAVhdxDrive) {
    ORV_REQUIRE_TOOL("sgdisk", "sfdisk", "mkfs.fat", "mkntfs", "ntfscp", "ntfscat", "ntfsfix",
                     "fsck.fat", "mcopy", "mtype", "qemu-img");
    const std::string src = MakeSource();
    // Taken before the model opens the source, to be compared once everything is closed again.
    const std::string srcSha = plat::testing::Sha256Of(src);
    const std::string vhdx = m_dir / "hdd-0.vhdx";
    api::IDeviceRWBlock* drive = MakeVhdx(vhdx, uint64_t(kDiskMiB) * kMiB, 1);
    ASSERT_NE(drive, nullptr);
    BuildPair(src, "", drive);
    BackupDescs(Disk(0));
    Questions q;
    q.answers = {3};  // the raw partitions are skipped
    q.mustBeLocked = Used(Disk(0));
    g_questions = &q;
    // Policy 0 asks about each partition that would need raw processing.
    ASSERT_EQ(Backup(0), 0u) << LogText();
    EXPECT_EQ(q.asked, 1) << "the answer covers the second raw partition";
    EXPECT_TRUE(q.allLocked) << "the source is held for the whole copy";
    for (CPartition* p : Used(Disk(0))) {
        EXPECT_FALSE(p->IsLocked()) << "locks are given back";
    }
    EXPECT_EQ(q.buttons, 0xD8000000u);
    // Stops here if no question came, since the next check reads the first text.
    ASSERT_FALSE(q.texts.empty());
    EXPECT_NE(q.texts[0].find("Raw processing is needed for Volume 3 on Disk 0 (Partition ID - 0x"),
              std::string::npos)
        << q.texts[0];

    // The descriptors: the volumes copied with their targets, the raw ones
    // skipped.
    for (uint64_t start : {kFatStart, kNtfsStart}) {
        VD_ArcCore::_VDPartBDesc* d = PartDesc(start);
        ASSERT_NE(d, nullptr);
        // The comparison covers all three low bits, so it also shows that the volume was neither
        // copied raw nor skipped.
        EXPECT_EQ(d->flags & 7u, kPartBHandled) << start;
        // The target start equals the source start: the volumes keep their places on disk 1.
        EXPECT_EQ(d->target.u64(VD_Arc::_VDPartHandle::kOffStart), start);
        EXPECT_EQ(d->target.u32(VD_Arc::_VDPartHandle::kOffDiskIndex), 1u);
    }
    for (uint64_t start : {kRawAStart, kRawBStart}) {
        EXPECT_EQ(PartDesc(start)->flags & 7u, kPartBHandled | kPartBSkipped) << start;
    }
    EXPECT_EQ(m_diskDescs.Get(0)->target.u32(VD_Arc::_VDDiskHandle::kOffDiskNumber), 1u);

    const std::string text = LogText();
    EXPECT_NE(text.find("[PID]: Prepare to copy basic gpt disk 0 (0 GB) to disk 1 (0 GB) (1 of 1) "
                        "... Ok\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("[PID]: Copy basic partition 3 of disk 0 ... Skipped (Raw process is "
                        "required)\n"),
              std::string::npos)
        << text;
    // Skipped partitions do not spoil the disk's result as long as something was copied.
    EXPECT_NE(text.find("[PID]: Copy basic disk 0 to disk 1 (1 of 1) ... Ok\n"), std::string::npos)
        << text;

    // The tools below open the image files themselves, so the model and its drives have to let go
    // of them first.
    CloseAll();
    EXPECT_EQ(plat::testing::Sha256Of(src), srcSha) << "a backup reads its source only";
    std::string out;
    EXPECT_EQ(RunShellStdout("qemu-img check " + Quote(vhdx) + " 2>&1", &out), 0) << out;
    const std::string raw = AsRaw(vhdx, "drive.raw");
    // The copied partitions keep their places; the skipped ones are not there.
    const std::string want = Layout(src);
    const std::string got = Layout(raw);
    // Needed for the next check: with an empty `want` both searches fail, the cut comes out empty
    // as well, and an empty `got` would pass.
    ASSERT_FALSE(want.empty());
    // Keeps the first two lines of the source layout, the FAT32 and NTFS volumes. The inner find
    // ends line one and the outer line two, so "A\nB\nC\nD\n" is cut to "A\nB\n".
    EXPECT_EQ(got, want.substr(0, want.find('\n', want.find('\n') + 1) + 1)) << got;
    ExpectVolumesWhole(raw);
}

// The raw policy and the answers to its question, over the two partitions
// without a file system: what is copied raw is byte for byte the source.
TEST_F(CopyBackup, RawPolicyAndAnswers) {
    ORV_REQUIRE_TOOL("sgdisk", "sfdisk", "mkfs.fat", "mkntfs", "ntfscp", "mcopy", "qemu-img");
    const std::string src = MakeSource();
    struct Case {
        const char* name;
        uint8_t policy;
        std::vector<int32_t> answers;
        int asked;
        bool rawA, rawB;  // copied raw, else skipped
    };
    // Policy 1 copies raw and 2 skips, both without asking; 0 asks. Answers 2 and 3 settle the
    // rest, so one question is enough, while 0 and 1 hold for one partition: {1, 0} asks twice,
    // copies A and skips B.
    const Case cases[] = {
        {"policy raw", 1, {}, 0, true, true},
        {"policy skip", 2, {}, 0, false, false},
        {"ask: no", 0, {0}, 2, false, false},
        {"ask: yes", 0, {1}, 2, true, true},
        {"ask: yes to all", 0, {2}, 1, true, true},
        {"ask: no to all", 0, {3}, 1, false, false},
        {"ask: yes, then no", 0, {1, 0}, 2, true, false},
        {"ask: other answer", 0, {7}, 2, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string vhdx = m_dir / "policy.vhdx";
        // Every case needs a fresh target. After "policy raw" the old image would still hold A's
        // bytes, and "policy skip" would then find them equal to the source.
        std::remove(vhdx.c_str());
        BuildPair(src, "", MakeVhdx(vhdx, uint64_t(kDiskMiB) * kMiB, 1));
        BackupDescs(Disk(0));
        Questions q;
        q.answers = c.answers;
        g_questions = &q;
        const uint32_t r = Backup(c.policy);
        // Cleared before the checks: `q` ends with this round, and a failed ASSERT leaves the
        // function at once.
        g_questions = nullptr;
        EXPECT_EQ(q.asked, c.asked);
        ASSERT_EQ(r, 0u) << LogText();
        if (std::string(c.name) == "ask: other answer") {
            // An answer outside the four leaves the partition to the copy
            // engine's own choice: handled, neither raw nor skipped.
            EXPECT_EQ(PartDesc(kRawAStart)->flags & 7u, kPartBHandled);
            EXPECT_EQ(PartDesc(kRawBStart)->flags & 7u, kPartBHandled);
            CloseAll();
            continue;
        }
        const uint16_t a = PartDesc(kRawAStart)->flags & 7u;
        const uint16_t b = PartDesc(kRawBStart)->flags & 7u;
        EXPECT_EQ(a, c.rawA ? kPartBHandled | kPartBRaw : kPartBHandled | kPartBSkipped);
        EXPECT_EQ(b, c.rawB ? kPartBHandled | kPartBRaw : kPartBHandled | kPartBSkipped);
        CloseAll();
        const std::string dst = AsRaw(vhdx, "policy.raw");
        // One span of twice kRawSize from A's start is meant to take in both raw partitions, which
        // works only while B begins where A ends.
        const std::string from = Extract(src, kRawAStart, 2 * kRawSize, "raw-src.bin");
        const std::string to = Extract(dst, kRawAStart, 2 * kRawSize, "raw-dst.bin");
        const std::string fromA = Extract(src, kRawAStart, kRawSize, "a-src.bin");
        const std::string toA = Extract(dst, kRawAStart, kRawSize, "a-dst.bin");
        // Compares in both directions: a raw copy must match the source and a skipped one must
        // differ from it, so the source's raw partition must not look like an untouched target.
        EXPECT_EQ(plat::testing::Sha256Of(fromA) == plat::testing::Sha256Of(toA), c.rawA);
        // With both copied raw, the long span checks B's bytes too; in the other cases B is judged
        // by its flags.
        if (c.rawA && c.rawB) {
            EXPECT_EQ(plat::testing::Sha256Of(from), plat::testing::Sha256Of(to));
        }
    }
}

// Nothing copied is no backup: every partition excluded, or none at all.
TEST_F(CopyBackup, ABackupThatCopiesNothingFails) {
    ORV_REQUIRE_TOOL("sgdisk", "mkfs.fat", "mkntfs", "ntfscp", "mcopy", "qemu-img");
    const std::string src = MakeSource();
    const std::string vhdx = m_dir / "none.vhdx";
    BuildPair(src, "", MakeVhdx(vhdx, uint64_t(kDiskMiB) * kMiB, 1));
    // Hashes the disk's content and not the VHDX file, whose own bookkeeping may change when it is
    // opened without the disk changing.
    const std::string dstSha = plat::testing::Sha256Of(AsRaw(vhdx, "before.raw"));
    // The starts listed here are the partitions to leave out, in this case all four.
    BackupDescs(Disk(0), {kFatStart, kNtfsStart, kRawAStart, kRawBStart});
    // Policy 1 rules out questions, so the result comes from the exclusions alone.
    EXPECT_EQ(Backup(1), api::kEngNothingPassed);
    const std::string text = LogText();
    EXPECT_NE(text.find("Copy basic partition 1 of disk 0 ... Skipped (Not passed to process)"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("Copy basic disk 0 to disk 1 (1 of 1) ... Skipped (cause no one partition "
                        "is selected)"),
              std::string::npos);
    EXPECT_NE(text.find("!!!Error: No parts are processed during backup, \"orvsdk/src/stub1/vdarc/"
                        "vdarccore_copy\", line "),
              std::string::npos)
        << text;
    // The count passed is 0, so the null entry is not what decides. With a count of 1, a null disk
    // is answered by kEngBadParam, as RefusalsWriteNothing shows.
    CDisk* none[1] = {nullptr};
    // The switch is global to the model, so a direct call sets it before and clears it after.
    CBaseObj::m_writeEnable = 1;
    EXPECT_EQ(VD_ArcCore::VD_ArcCore_BackupRestoreDisks(
                  Computer(), nullptr, 0, none, none, true, false, 1, 0, false, false, false,
                  &m_diskDescs, &m_partDescs, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr,
                  nullptr, 0, nullptr, true),
              api::kEngNothingPassed);
    CBaseObj::m_writeEnable = 0;
    CloseAll();
    EXPECT_EQ(plat::testing::Sha256Of(AsRaw(vhdx, "after.raw")), dstSha);
}

// Refusals before any copy: the arguments, a target smaller than its
// source (by one sector). Nothing is written.
TEST_F(CopyBackup, RefusalsWriteNothing) {
    ORV_REQUIRE_TOOL("sgdisk", "mkfs.fat", "mkntfs", "ntfscp", "mcopy", "qemu-img");
    const std::string src = MakeSource();
    const std::string vhdx = m_dir / "small.vhdx";
    // The size is counted in sectors, so taking off 1 gives the smallest possible shortage and
    // tests the exact limit.
    BuildPair(src, "", MakeVhdx(vhdx, uint64_t(kDiskMiB) * kMiB - 1, 1));
    const std::string dstSha = plat::testing::Sha256Of(AsRaw(vhdx, "before.raw"));
    BackupDescs(Disk(0));
    EXPECT_EQ(Backup(1), 0x11133u);
    const std::string text = LogText();
    // Both sizes print as 0 GB, so the text alone does not show the shortage; the result code
    // does.
    EXPECT_NE(text.find("[PID]: !!!Size of the target disk 1 (0 GB) is less than source disk 0 "
                        "(0 GB) ... Failed (Result = 0x11133, \"orvsdk/src/stub1/vdarc/"
                        "vdarccore_copy\", line "),
              std::string::npos)
        << text;

    CDisk* s[1] = {Disk(0)};
    CDisk* t[1] = {Disk(1)};
    CDisk* none[1] = {nullptr};
    // Holds the long argument list fixed and varies only what the refusals depend on. `withDescs`
    // switches the disk, partition and restore descriptors together.
    auto run = [&](CComputer* comp, CDisk** a, CDisk** b, bool backup, bool increment,
                   bool withDescs) {
        return VD_ArcCore::VD_ArcCore_BackupRestoreDisks(
            comp, nullptr, 1, a, b, backup, increment, 1, 0, false, false, false,
            withDescs ? &m_diskDescs : nullptr, withDescs ? &m_partDescs : nullptr, 0, 0, nullptr,
            nullptr, nullptr, withDescs ? &m_restoreDescs : nullptr, nullptr, nullptr, 0, nullptr,
            true);
    };
    CBaseObj::m_writeEnable = 1;
    // Writes are on for all of these calls, and each breaks one thing in an otherwise usable set,
    // so the code returned belongs to that one argument.
    EXPECT_EQ(run(nullptr, s, t, true, false, true), api::kEngBadComputer);
    EXPECT_EQ(run(Computer(), s, t, false, true, true), api::kEngBadParam) << "increment restore";
    EXPECT_EQ(run(Computer(), s, t, true, false, false), api::kEngBadParam) << "no descriptors";
    EXPECT_EQ(run(Computer(), s, t, false, false, false), api::kEngBadParam);
    EXPECT_EQ(run(Computer(), s, none, true, false, true), api::kEngBadParam) << "no target";
    EXPECT_EQ(run(Computer(), none, t, true, false, true), api::kEngBadParam) << "no source";
    // A computer made outside the model has no stub manager; its disks are fine, and the refusal
    // has its own code.
    CComputer bare;
    EXPECT_EQ(run(&bare, s, t, true, false, true), api::kEngNoStubManager);
    CBaseObj::m_writeEnable = 0;
    CloseAll();
    // One comparison at the end covers the size refusal and all the argument refusals before it.
    EXPECT_EQ(plat::testing::Sha256Of(AsRaw(vhdx, "after.raw")), dstSha);
}

// With writes off only the model changes: the target disk gets the
// partitions in place, nothing is asked, no image changes.
TEST_F(CopyBackup, PlanningChangesOnlyTheModel) {
    ORV_REQUIRE_TOOL("sgdisk", "mkfs.fat", "mkntfs", "ntfscp", "mcopy", "qemu-img");
    const std::string src = MakeSource();
    const std::string vhdx = m_dir / "plan.vhdx";
    const std::string srcSha = plat::testing::Sha256Of(src);
    BuildPair(src, "", MakeVhdx(vhdx, uint64_t(kDiskMiB) * kMiB, 1));
    // Hashes the VHDX file itself, which is stricter than comparing its content: not even the
    // container's bookkeeping may change during planning.
    const std::string dstSha = plat::testing::Sha256Of(vhdx);
    BackupDescs(Disk(0), {kRawAStart, kRawBStart});
    Questions q;
    g_questions = &q;
    // The second argument keeps writes off, and the call must still succeed.
    ASSERT_EQ(Backup(0, false), 0u) << LogText();
    EXPECT_EQ(q.asked, 0);
    std::vector<uint64_t> starts;
    // Read from the model of the target disk, the one place where the plan shows. The vector
    // comparison also fixes the order and rules out extra partitions.
    for (CPartition* p : Used(Disk(1))) {
        starts.push_back(p->GetStart());
    }
    EXPECT_EQ(starts, (std::vector<uint64_t>{kFatStart, kNtfsStart}));
    // The descriptors get their outcome in a planning pass too: handled for the volumes, handled
    // and skipped for the excluded partitions.
    EXPECT_EQ(PartDesc(kFatStart)->flags & 7u, kPartBHandled);
    EXPECT_EQ(PartDesc(kRawAStart)->flags & 7u, kPartBHandled | kPartBSkipped);
    CloseAll();
    EXPECT_EQ(plat::testing::Sha256Of(src), srcSha);
    EXPECT_EQ(plat::testing::Sha256Of(vhdx), dstSha);
}

}  // namespace

namespace {

// Global because the maker is a plain function pointer and has no other place to leave what it was
// given.
std::string g_madeList;
uint64_t FakeMaker(CModelRoot*, const void* data, uint32_t length, uint32_t* result) {
    // Keeps exactly `length` bytes, so zeros inside and at the end of the list survive for the
    // comparison.
    g_madeList.assign(static_cast<const char*>(data), length);
    *result = 0;
    return 77;
}

// An archive folder on a disk being backed up is left out of the copy:
// the disk copy names the mask by a list the engine entry makes; without
// one to make it the backup is refused before it writes.
TEST_F(CopyBackup, TheArchiveFolderIsLeftOut) {
    ORV_REQUIRE_TOOL("sgdisk", "mkfs.fat", "mkntfs", "ntfscp", "mcopy", "qemu-img");
    const std::string src = MakeSource();
    const std::string vhdx = m_dir / "masked.vhdx";
    BuildPair(src, "", MakeVhdx(vhdx, uint64_t(kDiskMiB) * kMiB, 1));
    const std::string before = plat::testing::Sha256Of(AsRaw(vhdx, "before.raw"));
    BackupDescs(Disk(0), {kRawAStart, kRawBStart});
    CDisk* s[1] = {Disk(0)};
    CDisk* t[1] = {Disk(1)};
    // Captures `s` and `t` by reference, so the second call uses the disks put into them after the
    // rebuild. Unlike the direct calls in the other tests, it passes a task and the archive
    // folder.
    auto run = [&]() {
        CBaseObj::m_writeEnable = 1;
        const uint32_t r = VD_ArcCore::VD_ArcCore_BackupRestoreDisks(
            Computer(), m_task, 1, s, t, true, false, 2, 0, false, false, false, &m_diskDescs,
            &m_partDescs, 0, 0, "/archives/monday", nullptr, nullptr, nullptr, nullptr, nullptr, 0,
            nullptr, true);
        CBaseObj::m_writeEnable = 0;
        return r;
    };
    // No maker is set yet, so the mask list cannot be made.
    EXPECT_EQ(run(), api::kEngNotImplemented);
    CloseAll();
    EXPECT_EQ(plat::testing::Sha256Of(AsRaw(vhdx, "after.raw")), before) << "refused unwritten";

    BuildPair(src, "", OpenDrive(vhdx, 1, false));
    BackupDescs(Disk(0), {kRawAStart, kRawBStart});
    // The first model is closed and its disk pointers went with it, so both have to be fetched
    // from the new one.
    s[0] = Disk(0);
    t[0] = Disk(1);
    VD_ArcCore::VD_ArcCore_SetCustomListMaker(&FakeMaker);
    const uint32_t r = run();
    // Taken out before the checks, so a failure cannot leave the maker set for a later test.
    VD_ArcCore::VD_ArcCore_SetCustomListMaker(nullptr);
    EXPECT_EQ(r, 0u) << LogText();
    // The path has 16 characters, and the 18 takes in its closing zero and the one that ends the
    // list.
    EXPECT_EQ(g_madeList, std::string("/archives/monday\0\0", 18));
}

}  // namespace
