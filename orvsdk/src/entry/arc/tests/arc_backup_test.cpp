// Act 274 and its neighbours on the sample Mac (FAT32 EFI, HFS+ Macintosh
// HD, NTFS BOOTCAMP): the record checks, the split and FAT32
// rules, the refusal to back up into the source, increments and their
// base, the replace question, the size prediction and the size lines.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/api/result_codes.h"
#include "entry/arc/arc_backup.h"
#include "entry/arc/arc_handles.h"
#include "entry/stub1man.h"
#include "entry/stub_action.h"
#include "entry/stub_entry.h"
#include "orv/acts.h"
#include "runtime/engine_state.h"
#include "stub1/act_records.h"
#include "stub1/arc/arc.h"
#include "stub1/arc/arc_names.h"
#include "stub1/arc/arcdisk.h"
#include "stub1/comp.h"
#include "stub1/disk.h"
#include "stub1/part.h"
#include "stub1/testing/arc_run_kit.h"
#include "testing/sample_machine.h"
#include "testing/sha256.h"
#include "testing/tools.h"
#include "zodure/zodure.h"

namespace {

using B = _BACKUP_INFO;

// The questions asked and the answer given to each.
std::vector<std::string> g_asked;
int32_t g_answer = 1;
// Only question 273 brings a _CRIT_MESSAGE, so the parameter is read as one for that question
// alone. Other questions get the same answer but leave no trace in g_asked.
int32_t Answer(int32_t question, int32_t* parameter) {
    if (question == 273 && parameter != nullptr) {
        g_asked.emplace_back(reinterpret_cast<_CRIT_MESSAGE*>(parameter)->text);
    }
    return g_answer;
}

// The engine started on the shared sample Mac (its disks are only read
// here), writing archives into a folder of the test's own.
class ArcBackupAct : public ::testing::Test {
protected:
    // The order matters: the simulated machine's root must be in the environment, and the test's
    // own folder must be current, before the engine starts. Relative archive names and files the
    // engine drops in its working folder then stay inside m_work.
    void SetUp() override {
        for (const char* t : plat::testing::SampleMacTools()) {
            ORV_REQUIRE_TOOL(t);
        }
        std::string why;
        const std::string& root = plat::testing::SharedSampleMac(&why);
        ASSERT_FALSE(root.empty()) << why;
        m_image = root + "/disks/disk0.img";
        ASSERT_EQ(::setenv("SIMMAC_ROOT", root.c_str(), 1), 0);
        ASSERT_NE(::getcwd(m_old, sizeof m_old), nullptr);
        ASSERT_EQ(::chdir(m_work.path().c_str()), 0);
        // The data folder's path starts 8 bytes into the parameters, and 1032 is what remains of
        // the 1040. The first 8 bytes stay zero.
        std::snprintf(m_params + 8, 1032, "%s", (m_work / "data").c_str());
        ASSERT_EQ(stubInit(kStubInitIgnoreSIP, m_params), 0u);
        g_asked.clear();
        // The answer and the list of questions are globals, so they are reset for each test;
        // otherwise a test that declines would make the next one decline too.
        g_answer = 1;
        CStubMan::SetCritAns(reinterpret_cast<void*>(&Answer));
        CBaseObj::m_writeEnable = 0;
    }
    // The callback is withdrawn and the engine stopped while the test's folder is still current.
    // The process leaves that folder before the m_work member is destroyed.
    void TearDown() override {
        CBaseObj::m_writeEnable = 0;
        CStubMan::SetCritAns(nullptr);
        stubDone();
        ASSERT_EQ(::chdir(m_old), 0);
    }
    CStubMan* Man() { return CStubMan::m_pMan; }
    CDisk* Disk() { return Man()->GetComputer()->GetDiskByNumber(0); }
    // The partition with that slice number (1 EFI, 2 macOS, 3 BOOTCAMP).
    CPartition* Part(unsigned slice) {
        // A null disk simply yields a null partition. Tests that use the result without an
        // assertion rely on the sample Mac having the slice.
        CDisk* d = Disk();
        for (CPartition* p = d != nullptr ? d->GetFirstNotFreePartitionEx() : nullptr; p != nullptr;
             p = d->GetNextNotFreePartitionEx(p)) {
            // Extended partitions are passed over, so a slice number can only match a partition
            // that is not a container for others.
            if (!p->IsExtended() && p->GetLinuxNumber() == slice) {
                return p;
            }
        }
        return nullptr;
    }
    std::vector<uint8_t> Record(CBaseObj* source, const std::string& name, uint32_t flags = 0) {
        std::vector<uint8_t> r = arcrun::BackupRecord(name, flags);
        // The source goes in as a live handle, so the record is good only while the engine that
        // issued the handle is running.
        rec::StoreLe64(r.data() + B::kOffSourceHandle, source->GetHandle());
        return r;
    }
    uint32_t Backup(std::vector<uint8_t>* r, bool writes) {
        // Writing is on for just this one call, so a later direct call cannot write by accident.
        // The record is passed in place, and the planning tests read back what the engine changed
        // in it.
        CBaseObj::m_writeEnable = writes ? 1 : 0;
        const uint32_t result = Man()->Vbf_ArcBackup(r->data(), r->size(), nullptr, nullptr);
        CBaseObj::m_writeEnable = 0;
        return result;
    }
    // The record made an increment on the archive at `base`.
    static void OnBase(std::vector<uint8_t>* r, const std::string& base) {
        // The path is appended behind the record and found by its offset. A record of 1200 bytes
        // and a path of 10 characters give offset 1200 and a new size of 1211. The length field
        // must grow with it, or the path would lie past the record's stated end.
        const uint32_t at = uint32_t(r->size());
        r->insert(r->end(), base.begin(), base.end());
        r->push_back(0);
        rec::StoreLe32(r->data() + B::kOffBackupFlags,
                       rec::LoadLe32(r->data() + B::kOffBackupFlags) | kBackupIncremental);
        rec::StoreLe32(r->data() + B::kOffBaseArchivePathOffset, at);
        rec::StoreLe32(r->data() + B::kOffRecordLength, uint32_t(r->size()));
    }
    const std::string& Image() const { return m_image; }
    std::vector<std::string> WorkFiles() {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(m_work.path())) {
            const std::string n = e.path().filename().string();
            // The data folder set up for the engine and layout.ini are no output of a backup, so
            // an empty list means that no archive, companion or staging folder was left. The names
            // come in directory order, which is not fixed.
            if (n != "data" && n != "layout.ini") {
                names.push_back(n);
            }
        }
        return names;
    }
    std::string Here(const std::string& name) { return m_work / name; }

    plat::testing::TempDir m_work;
    std::string m_image;
    char m_old[4096] = {};
    char m_params[1040] = {};
};

TEST_F(ArcBackupAct, RecordChecksOfBothActs) {
    // One valid record serves the table below, so each case differs from a good call only in the
    // pointer, the length or the length field.
    std::vector<uint8_t> r = Record(Part(3), Here("a.vbf"));
    struct Case {
        const char* what;
        void* record;
        size_t length;
        uint32_t lengthField;
        uint32_t expected;
    };
    const Case cases[] = {
        {"null record", nullptr, r.size(), uint32_t(r.size()), api::kEngBadParam},
        {"below the fixed part", r.data(), sizeof(B) - 1, uint32_t(sizeof(B) - 1),
         api::kEngParamTooSmall},
        {"length field past the buffer", r.data(), r.size(), uint32_t(r.size() + 1),
         api::kEngBadParam},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The field is stored through r even for the null case, since the cases share this buffer
        // and would otherwise inherit the value of the one before.
        rec::StoreLe32(r.data(), c.lengthField);
        EXPECT_EQ(Man()->Vbf_ArcBackup(c.record, c.length, nullptr, nullptr), c.expected);
        EXPECT_EQ(Man()->Vbf_ArcPredictArchiveSize(c.record, c.length), c.expected);
    }
    // An archive name that runs past the record is refused, not read on.
    std::vector<uint8_t> cut = Record(Part(3), Here("a.vbf"));
    // Filling from the name to the end of the record leaves no terminating zero inside it, so a
    // reader that trusted the string would run out of the buffer.
    std::memset(cut.data() + B::kOffArchive, 'x', cut.size() - B::kOffArchive);
    EXPECT_EQ(Backup(&cut, false), api::kEngBadParam);
    // A source handle that names nothing.
    std::vector<uint8_t> none = Record(Part(3), Here("a.vbf"));
    // The two acts differ here: for a source handle that names nothing, the backup says the object
    // is not valid, while the prediction calls it a bad parameter.
    rec::StoreLe64(none.data() + B::kOffSourceHandle, 0x123456789ull);
    EXPECT_EQ(Backup(&none, false), api::kEngObjNotValid);
    EXPECT_EQ(Man()->Vbf_ArcPredictArchiveSize(none.data(), none.size()), api::kEngBadParam);
    EXPECT_TRUE(WorkFiles().empty());
}

// Planning checks and normalises the record and writes nothing.
TEST_F(ArcBackupAct, PlannedBackupNormalisesTheSplitSizeAndWritesNothing) {
    const std::string before = plat::testing::Sha256Of(Image());
    struct Case {
        uint32_t split, expected;
        bool noSplitFlag;
    };
    // A split of 0 means none was asked for: it becomes 0xFFFFFFFF and sets kBackupNoSplitGiven.
    // Sizes of 1 and 5 are raised to the least one of 8, while 8 and 100 stay as they are, all
    // without the flag.
    for (const Case c : {Case{0, 0xFFFFFFFF, true}, Case{1, 8, false}, Case{5, 8, false},
                         Case{8, 8, false}, Case{100, 100, false}}) {
        SCOPED_TRACE(c.split);
        std::vector<uint8_t> r = Record(Part(3), Here("plan.vbf"));
        rec::StoreLe32(r.data() + B::kOffSplitSize, c.split);
        ASSERT_EQ(Backup(&r, false), 0u);
        EXPECT_EQ(rec::LoadLe32(r.data() + B::kOffSplitSize), c.expected);
        EXPECT_EQ((rec::LoadLe32(r.data() + B::kOffBackupFlags) & kBackupNoSplitGiven) != 0,
                  c.noSplitFlag);
        // The source is named by identifier for the replay.
        EXPECT_EQ(rec::LoadLe32(r.data() + B::kOffSourceId), kObjBasicVolume);
    }
    EXPECT_TRUE(WorkFiles().empty());
    // Comparing the hash of the whole disk image shows that planning left the source as it was,
    // not merely that no archive appeared.
    EXPECT_EQ(plat::testing::Sha256Of(Image()), before);
    EXPECT_TRUE(g_asked.empty());
}

// Through the dispatcher in a step: the act is queued and writes nothing;
// applied, the replay writes the archive, which checks whole.
TEST_F(ArcBackupAct, PlannedStepAppliedWritesTheArchive) {
    const std::string before = plat::testing::Sha256Of(Image());
    const std::string path = Here("step.vbf");
    void* out = nullptr;
    // A step is a manager with a computer of its own. The partition has to be looked up through
    // the step, not with Part(), which would return an object of the main manager.
    ASSERT_EQ(Man()->OpenStep(&out), 0u);
    auto* step = static_cast<CStubMan*>(out);
    CDisk* disk = step->GetComputer()->GetDiskByNumber(0);
    ASSERT_NE(disk, nullptr);
    CPartition* efi = disk->GetFirstNotFreePartitionEx();
    while (efi != nullptr && efi->GetLinuxNumber() != 1) {
        efi = disk->GetNextNotFreePartitionEx(efi);
    }
    ASSERT_NE(efi, nullptr);
    std::vector<uint8_t> r = Record(efi, path);
    CBaseObj::m_writeEnable = 0;
    ASSERT_EQ(step->ActCodes(274, r.data(), r.size()), 0u);
    // With writing off, the act lands in the step's action list, and the two checks after that
    // confirm that neither the folder nor the source has changed yet.
    ASSERT_NE(step->GetActionList(), nullptr);
    EXPECT_EQ(step->GetActionList()->actCode, 274);
    EXPECT_TRUE(WorkFiles().empty());
    EXPECT_EQ(plat::testing::Sha256Of(Image()), before);

    // Code 262 applies what the step has queued. The write flag is put back to 0 afterwards, so
    // the rest of the test does not depend on what the replay leaves in it.
    ASSERT_EQ(step->ActCodes(262, nullptr, 0), 0u);
    CBaseObj::m_writeEnable = 0;
    ASSERT_TRUE(std::filesystem::exists(path));
    // The result is read back through a fresh archive object, so the checks rest on what is in the
    // file and not on state kept from the backup.
    CNewArchive written(Man());
    ASSERT_EQ(arcrun::CreateOver(&written, path), 0u);
    ASSERT_EQ(written.Open(0, 0), 0u);
    EXPECT_TRUE(written.IsArcPart());
    EXPECT_EQ(written.CheckIntegrity(), 0u);
    // The identifier is kept for the end of the test, where the increment's header must name it as
    // its base. It must not be 0, or that comparison would prove nothing.
    const uint64_t guid = written.GetImageGUID();
    EXPECT_NE(guid, 0u);
    written.Close(1);

    // An increment on it queued in the next step: the copy names its
    // objects by identifier and the base by its path; applied, it writes.
    ASSERT_EQ(Man()->OpenStep(&out), 0u);
    // The disk and partition are looked up again because the new step has its own objects;
    // pointers from the applied step must not be carried over.
    step = static_cast<CStubMan*>(out);
    disk = step->GetComputer()->GetDiskByNumber(0);
    efi = disk->GetFirstNotFreePartitionEx();
    while (efi != nullptr && efi->GetLinuxNumber() != 1) {
        efi = disk->GetNextNotFreePartitionEx(efi);
    }
    ASSERT_NE(efi, nullptr);
    const std::string inc = Here("step-inc.vbf");
    std::vector<uint8_t> i = Record(efi, inc);
    OnBase(&i, path);
    CBaseObj::m_writeEnable = 0;
    ASSERT_EQ(step->ActCodes(274, i.data(), i.size()), 0u);
    const _STUBACTION* queued = step->GetActionList();
    ASSERT_NE(queued, nullptr);
    // These are the parameters as queued, not the test's own record. Both handles are 0 in them,
    // since a handle need not name the same object when the action is replayed.
    const uint8_t* c = queued->params;
    EXPECT_EQ(rec::LoadLe64(c + B::kOffSourceHandle), 0u);
    EXPECT_EQ(rec::LoadLe64(c + B::kOffBaseArchive), 0u);
    const uint32_t at = rec::LoadLe32(c + B::kOffBaseArchivePathOffset);
    // The offset is tested against the queued length before it is used, so a bad one fails the
    // test instead of reading outside the copy.
    ASSERT_LT(at, queued->paramsLength);
    EXPECT_STREQ(reinterpret_cast<const char*>(c + at), path.c_str());
    EXPECT_FALSE(std::filesystem::exists(inc));
    ASSERT_EQ(step->ActCodes(262, nullptr, 0), 0u);
    CBaseObj::m_writeEnable = 0;
    CNewArchive increment(Man());
    ASSERT_EQ(arcrun::CreateOver(&increment, inc), 0u);
    ASSERT_EQ(increment.Open(0, 0), 0u);
    ASSERT_NE(increment.GetHeader(), nullptr);
    // The link between the two files is the identifier in the header: the increment carries that
    // of the full archive read earlier.
    EXPECT_EQ(uint64_t(increment.GetHeader()->baseGuid), guid);
    increment.Close(1);
    EXPECT_EQ(plat::testing::Sha256Of(Image()), before) << "a backup only reads its source";
}

// An archive going onto the FAT32 EFI volume is split at the largest file
// FAT32 holds: planned, the caller is asked first and may decline.
TEST_F(ArcBackupAct, Fat32TargetSplitsTheArchive) {
    CPartition* efi = Part(1);
    // The expectations below hold only for a FAT32 target, so the sample disk's layout is
    // confirmed first.
    ASSERT_TRUE(efi->IsFAT32());
    struct Case {
        uint32_t split;
        int32_t answer;
        uint32_t result, splitAfter;
        size_t asked;
    };
    // A split of 0 or 5000 is too much for the volume and becomes 4095 when the caller agrees;
    // 4095 is the count of whole MiB in the 0xFFFFFE00 bytes a FAT32 file may have. Declining
    // aborts, with the field already turned from 0 to 0xFFFFFFFF. A split of 100 fits, so nothing
    // is asked and the answer of 0 has no effect.
    for (const Case c : {Case{0, 1, 0, 4095, 1}, Case{0, 0, kBioErrAborted, 0xFFFFFFFF, 1},
                         Case{5000, 1, 0, 4095, 1}, Case{100, 0, 0, 100, 0}}) {
        SCOPED_TRACE(c.split);
        g_asked.clear();
        g_answer = c.answer;
        std::vector<uint8_t> r = Record(Part(3), "/big.vbf");
        // The archive's partition is given by handle, so the name beside it is a path on that
        // volume and not one on the host.
        rec::StoreLe64(r.data() + B::kOffArchivePartitionHandle, efi->GetHandle());
        rec::StoreLe32(r.data() + B::kOffSplitSize, c.split);
        EXPECT_EQ(Backup(&r, false), c.result);
        EXPECT_EQ(rec::LoadLe32(r.data() + B::kOffSplitSize), c.splitAfter);
        ASSERT_EQ(g_asked.size(), c.asked);
        if (c.asked != 0) {
            EXPECT_EQ(g_asked[0], getMessage(47));
        }
    }
}

TEST_F(ArcBackupAct, NoBackupIntoWhatIsBackedUp) {
    CPartition* efi = Part(1);
    CPartition* ntfs = Part(3);
    ASSERT_NE(efi, nullptr);
    ASSERT_NE(ntfs, nullptr);
    struct Case {
        const char* what;
        CBaseObj* source;
        CPartition* target;
        uint32_t flags;
        uint32_t expected;
    };
    // A disk refuses a target on one of its own partitions, yet the same pair passes when only its
    // MBR or layout is saved. Burning passes even with source and target alike, and without a
    // target partition there is nothing to compare.
    const Case cases[] = {
        {"partition into itself", efi, efi, 0, api::kEngBackupToItself},
        {"partition into another", ntfs, efi, 0, 0},
        {"disk into its partition", Disk(), efi, 0, api::kEngBackupToItself},
        {"MBR of the disk into its partition", Disk(), efi, kArcBackupMbr, 0},
        {"layout of the disk into its partition", Disk(), efi, kArcBackupLayout, 0},
        {"burn", efi, efi, kArcBackupBurn, 0},
        {"no target partition", efi, nullptr, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> r = Record(c.source, "img.vbf", c.flags);
        if (c.target != nullptr) {
            rec::StoreLe64(r.data() + B::kOffArchivePartitionHandle, c.target->GetHandle());
        }
        // The check is called directly with the record, so the table exercises the rule itself,
        // free of the other refusals a backup could meet first.
        EXPECT_EQ(Man()->Vbf_ArcCheckBackupToItself(reinterpret_cast<const B*>(r.data()), 0),
                  c.expected);
    }
    // Through the act, before anything is written.
    std::vector<uint8_t> r = Record(efi, "img.vbf");
    rec::StoreLe64(r.data() + B::kOffArchivePartitionHandle, efi->GetHandle());
    // Writing is off in this call, so the refusal already comes at planning and not just when the
    // backup runs.
    EXPECT_EQ(Backup(&r, false), api::kEngBackupToItself);
}

// A written backup, an increment on it, and the bases an increment refuses.
TEST_F(ArcBackupAct, IncrementsAndTheirBase) {
    const std::string full = Here("efi.vbf");
    std::vector<uint8_t> r = Record(Part(1), full);
    // This one is written for real: the increments below need a base archive that can be opened
    // from disk.
    ASSERT_EQ(Backup(&r, true), 0u);
    ASSERT_TRUE(std::filesystem::exists(full));

    std::vector<uint8_t> disk = Record(Disk(), Here("disk.vbf"));
    // The base is a sound archive of a partition, but the source is the whole disk, and that
    // pairing is refused.
    OnBase(&disk, full);
    EXPECT_EQ(Backup(&disk, false), api::kEngBaseNotPartitionImage);

    std::vector<uint8_t> inc = Record(Part(1), Here("efi-inc.vbf"));
    OnBase(&inc, full);
    // This increment must be on disk too, as the next case offers it as a base.
    ASSERT_EQ(Backup(&inc, true), 0u);
    ASSERT_TRUE(std::filesystem::exists(Here("efi-inc.vbf")));

    std::vector<uint8_t> second = Record(Part(1), Here("efi-inc2.vbf"));
    OnBase(&second, Here("efi-inc.vbf"));
    // Increments go one level deep: an archive that is itself an increment cannot carry another.
    EXPECT_EQ(Backup(&second, false), api::kEngBaseIsIncrement);
    // A base path that runs past the record is not read.
    std::vector<uint8_t> past = Record(Part(1), Here("efi-inc3.vbf"));
    OnBase(&past, full);
    // The offset is moved ten bytes past the end of the record while the length field stays right,
    // so the offset test alone has to catch it.
    rec::StoreLe32(past.data() + B::kOffBaseArchivePathOffset, uint32_t(past.size() + 10));
    EXPECT_EQ(Backup(&past, false), api::kEngBadParam);
    EXPECT_FALSE(std::filesystem::exists(Here("efi-inc2.vbf")));
    EXPECT_FALSE(std::filesystem::exists(Here("efi-inc3.vbf")));
}

// Planning a replace asks first; a written replace keeps the old archive
// until the new one is whole, and one that fails leaves it as it was.
TEST_F(ArcBackupAct, ReplaceAsksWhenPlannedAndKeepsTheOldArchiveUntilTheNewIsWhole) {
    const std::string path = Here("efi.vbf");
    std::vector<uint8_t> first = Record(Part(1), path);
    ASSERT_EQ(Backup(&first, true), 0u);
    const std::string old = plat::testing::Sha256Of(path);

    // A caller has the archive open: planning over its name leaves it so.
    imgref_* ref = CreateEmptyRef3("", path.c_str(), ARCHIV_GUID{}, 0, nullptr);
    // Opening through the engine's list gives the archive a handle, as it would have for a real
    // caller. The reference is needed just for this call and is released right after it, before
    // the result is tested.
    CArchive* open = CStubMan::m_pArcList->GetArcHandle(nullptr, ref, nullptr, nullptr, 1, 0);
    std::free(ref);
    ASSERT_NE(open, nullptr);
    const uint64_t handle = open->GetHandle();

    g_answer = 0;
    std::vector<uint8_t> r = Record(Part(1), path, kBackupReplace);
    // Declining ends the plan with an abort and leaves the old file's hash unchanged.
    EXPECT_EQ(Backup(&r, false), kBioErrAborted);
    ASSERT_EQ(g_asked.size(), 1u);
    EXPECT_EQ(g_asked[0], getMessage(1203));
    EXPECT_EQ(plat::testing::Sha256Of(path), old);

    g_answer = 1;
    g_asked.clear();
    // The record is built anew for each attempt, because a call may normalise the one it was given
    // and the next attempt would start from changed values.
    r = Record(Part(1), path, kBackupReplace);
    EXPECT_EQ(Backup(&r, false), 0u);
    EXPECT_EQ(g_asked.size(), 1u);
    EXPECT_EQ(plat::testing::Sha256Of(path), old);
    // The handle must still lead to the very same object, which shows that planning a replace
    // neither closed nor reopened the caller's archive.
    EXPECT_EQ(ArcFromHandle(handle), open);

    // A written backup that fails (its source is the target's own
    // partition) leaves the old archive and no staging folder.
    r = Record(Part(1), path, kBackupReplace);
    rec::StoreLe64(r.data() + B::kOffArchivePartitionHandle, Part(1)->GetHandle());
    // The exact code is left open here; what counts is that a failed write keeps the old archive
    // byte for byte.
    EXPECT_NE(Backup(&r, true), 0u);
    EXPECT_EQ(plat::testing::Sha256Of(path), old);

    r = Record(Part(1), path, kBackupReplace);
    rec::StoreLe32(r.data() + B::kOffCompressionLevel, 0);
    ASSERT_EQ(Backup(&r, true), 0u);
    EXPECT_NE(plat::testing::Sha256Of(path), old);
    std::vector<std::string> left = WorkFiles();
    // Sorting makes the comparison independent of directory order. As the whole list is compared,
    // a staging folder left by the failed run or by the successful one would show up here.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"efi.vbf", "efi.vfm"}));
}

TEST_F(ArcBackupAct, ReplacingAnEncipheredArchiveAsksTheOtherQuestion) {
    const std::string path = Here("secret.vbf");
    std::vector<uint8_t> first = Record(Part(1), path);
    // Only the first archive gets a password. The replacing record has none, so the different
    // question must come from the archive already at the path.
    std::memcpy(first.data() + B::kOffPassword, "pass", 4);
    ASSERT_EQ(Backup(&first, true), 0u);
    g_answer = 0;
    std::vector<uint8_t> r = Record(Part(1), path, kBackupReplace);
    EXPECT_EQ(Backup(&r, false), kBioErrAborted);
    ASSERT_EQ(g_asked.size(), 1u);
    // Message 1204 takes the place of the 1203 asked for a plain archive, and declining aborts in
    // the same way.
    EXPECT_EQ(g_asked[0], getMessage(1204));
}

TEST_F(ArcBackupAct, PredictionWritesTheSize) {
    std::vector<uint8_t> r = Record(Part(3), "x.vbf");
    ASSERT_EQ(Man()->Vbf_ArcPredictArchiveSize(r.data(), r.size()), 0u);
    const uint64_t predicted = rec::LoadLe64(r.data() + kBackupOffObjectSize);
    EXPECT_GT(predicted, 0u);
    // GetSize counts sectors of 512 bytes, so the bound is the partition's full size: the
    // prediction has to come out below a plain copy of it.
    EXPECT_LT(predicted, Part(3)->GetSize() * 512);
    for (const uint32_t only : {kArcBackupMbr, kArcBackupFirstTrack, kArcBackupLayout}) {
        std::vector<uint8_t> d = Record(Disk(), "x.vbf", only);
        ASSERT_EQ(Man()->Vbf_ArcPredictArchiveSize(d.data(), d.size()), 0u);
        // Each of the three partial disk backups is predicted at the same fixed 0x200000 bytes,
        // which is 2 MiB, whatever the size of the disk.
        EXPECT_EQ(rec::LoadLe64(d.data() + kBackupOffObjectSize), 0x200000u);
    }
    // A base handle that is no open archive.
    rec::StoreLe64(r.data() + B::kOffBaseArchive, Part(1)->GetHandle());
    EXPECT_EQ(Man()->Vbf_ArcPredictArchiveSize(r.data(), r.size()), api::kEngBadParam);
    EXPECT_TRUE(WorkFiles().empty());
}

TEST_F(ArcBackupAct, LargestFileByFileSystem) {
    // FAT32 gives 0xFFFFFE00, which is 4 GiB less one sector of 512 bytes. With no partition to
    // ask, the answer is 0xFFFFFFFF while the engine runs.
    EXPECT_EQ(stub1GetMaxFileSizeBytes(Part(1), nullptr), 0xFFFFFE00u);
    EXPECT_EQ(stub1GetMaxFileSizeBytes(nullptr, nullptr), 0xFFFFFFFFu);
    // NTFS holds files far beyond 4 GiB.
    EXPECT_EQ(stub1GetMaxFileSizeBytes(Part(3), nullptr), ~uint64_t{0});
    // Once the engine is stopped, the same question with no partition answers without a limit.
    // TearDown stops the engine again, so stubDone has to bear a second call.
    stubDone();
    EXPECT_EQ(stub1GetMaxFileSizeBytes(nullptr, nullptr), ~uint64_t{0});
}

TEST(ArcBackupSizeLines, TextsAndDiscs) {
    constexpr uint64_t kMiB = 1 << 20;
    struct Case {
        uint64_t bytes;
        const char* text;
        uint32_t unit;
    };
    // The cases sit at the edges between units: 1023 MiB stays a whole number in unit 861, 1024
    // MiB turns into 1.0 in unit 862, and 1024 times 1024 MiB into 1.0 in unit 863. One MiB below
    // that last edge gives 1023.9 and is not rounded up to 1024.0.
    for (const Case c :
         {Case{0, "0", 861}, Case{1023 * kMiB, "1023", 861}, Case{1024 * kMiB, "1.0", 862},
          Case{1536 * kMiB, "1.4", 862}, Case{(1024 * 1024 - 1) * kMiB, "1023.9", 862},
          Case{1024 * 1024 * kMiB, "1.0", 863}, Case{(1024 + 512) * 1024 * kMiB, "1.4", 863}}) {
        SCOPED_TRACE(c.bytes);
        char text[32];
        uint32_t unit = 0;
        ArcBackupSizeText(c.bytes, text, sizeof text, &unit);
        EXPECT_STREQ(text, c.text);
        EXPECT_EQ(unit, c.unit);
    }
    // Needing two CDs for 700 MiB means the room counted per CD is less than that, while a single
    // DVD or BD is enough.
    const ArcBackupDiscs d = ArcBackupDiscsNeeded(700 * kMiB);
    EXPECT_EQ(d.cd, 2u);
    EXPECT_EQ(d.dvd, 1u);
    EXPECT_EQ(d.bd, 1u);
}

}  // namespace
