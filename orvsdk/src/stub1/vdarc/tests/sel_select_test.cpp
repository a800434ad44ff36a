// The backup selection over a model of two sfdisk-made disks: which
// partitions a request selects, in which order and with which flags, the
// refusals, and the backup onto a selected partition.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/api/result_codes.h"
#include "stub1/vdarc/tests/sel_kit.h"
#include "stub1/vdarc/vdarcsupp_select.h"
#include "zodure/layout_ini.h"

namespace {

using namespace VD_ArcCore;
using VD_ArcSupp::SelectList;

constexpr uint16_t kExclude = 1u << 0;
constexpr uint16_t kFileLevel = 1u << 1;
constexpr uint16_t kLiveNeverItem = 2u << 2;
constexpr uint16_t kAllDrives = 1u << 8;
constexpr uint16_t kNeedsRaw = 1u << 9;

class SelectTest : public SelModel {
protected:
    void SetUp() override {
        SelModel::SetUp();
        if (!plat::testing::HaveTool("sfdisk")) {
            ORV_TOOL_MISSING("sfdisk is not installed");
        }
        ASSERT_NE(Disk(0), nullptr);
        ASSERT_NE(Disk(1), nullptr);
        ASSERT_NE(At(0, 36864), nullptr);
    }

    // "disk:start" of each entry, then its implicit and file-level bits.
    static std::string Show(const SelectList& list) {
        std::string s;
        for (const _VDPartSelect* e : list) {
            s += std::to_string(e->partition->GetDiskNumber()) + ":" +
                 std::to_string(e->partition->GetStart());
            s += (e->flags & kSelImplicit) ? "i" : "e";
            if (e->flags & kSelFileLevel) {
                s += "f";
            }
            s += " ";
        }
        return s;
    }
};

TEST_F(SelectTest, RequestsSelectTheirPartitionsInModelOrder) {
    struct Case {
        const char* name;
        std::function<void(BackupRequest&)> items;
        uint32_t result;
        const char* selected;
    };
    const std::vector<Case> cases = {
        {"a disk: its used partitions, logicals too, implicit",
         [&](BackupRequest& r) { r.Add(Disk(0), 0); }, 0, "0:2048i 0:18432i 0:36864i 0:47104i "},
        {"a disk less an excluded partition",
         [&](BackupRequest& r) {
             r.Add(Disk(0), 0);
             r.Add(At(0, 18432), kExclude);
         },
         0, "0:2048i 0:36864i 0:47104i "},
        {"an excluded extended partition excludes its logicals",
         [&](BackupRequest& r) {
             r.Add(Extended(), kExclude);
             r.Add(Disk(0), 0);
         },
         0, "0:2048i 0:18432i "},
        {"an extended partition: its logicals", [&](BackupRequest& r) { r.Add(Extended(), 0); }, 0,
         "0:36864i 0:47104i "},
        {"item order does not decide the output order",
         [&](BackupRequest& r) {
             r.Add(Disk(1), 0);
             r.Add(At(0, 47104), 0);
             r.Add(At(0, 2048), 0);
         },
         0, "0:2048e 0:47104e 1:2048i "},
        {"all internal drives", [&](BackupRequest& r) { r.Add(nullptr, kAllDrives); }, 0,
         "0:2048i 0:18432i 0:36864i 0:47104i 1:2048i "},
        {"a disk as exclusion is refused",
         [&](BackupRequest& r) {
             r.Add(Disk(0), 0);
             r.Add(Disk(1), kExclude);
         },
         api::kEngExcludeWholeDisk, ""},
        {"all drives cannot be an exclusion",
         [&](BackupRequest& r) { r.Add(nullptr, kAllDrives | kExclude); }, api::kEngBadParam, ""},
        {"an object that is not there", [&](BackupRequest& r) { r.Add(nullptr, 0); },
         api::kEngBackupSourceNotFound, ""},
        {"a missing exclusion is passed over",
         [&](BackupRequest& r) {
             r.Add(nullptr, kExclude);
             r.Add(Disk(1), 0);
         },
         0, "1:2048i "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BackupRequest r;
        c.items(r);
        SelectList out;
        const uint32_t got = VD_ArcSupp::VD_ArcSupp_CreateBackupPartSelectList(
            m_man.get(), r.Record(), r.Length(), &out, false, false, false, nullptr);
        EXPECT_EQ(got, c.result);
        EXPECT_EQ(Show(out), c.selected);
    }
}

TEST_F(SelectTest, ExplicitItemTakesOverTheEntryOfItsDiskButNotTheReverse) {
    // Raw processing needs no file system, so the file-level item is a
    // partition that is copied sector by sector only when asked to be.
    BackupRequest first;
    first.Add(Disk(0), 0);
    _BACKUP_TO_VIRTUAL_DRIVES_ITEM& item = first.Add(At(0, 18432), 0);
    item.excludeMasks = 77;
    item.hashMasks = 99;
    item.itemFlags = uint16_t(2u << 6);  // hash policy "all"
    SelectList out;
    ASSERT_EQ(VD_ArcSupp::VD_ArcSupp_CreateBackupPartSelectList(
                  m_man.get(), first.Record(), first.Length(), &out, false, false, false, nullptr),
              0u);
    EXPECT_EQ(Show(out), "0:2048i 0:18432e 0:36864i 0:47104i ");
    const _VDPartSelect* e = VD_ArcSupp::VD_ArcSupp_GetPartSelect(&out, At(0, 18432), nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(Val(e->excludeMasks), 77u);
    EXPECT_EQ(Val(e->lastList), 99u);
    EXPECT_EQ((e->flags & kSelHashMask) >> kSelHashShift, 2u);

    // The explicit entry first: the disk's implicit add leaves it alone.
    BackupRequest second;
    _BACKUP_TO_VIRTUAL_DRIVES_ITEM& early = second.Add(At(0, 18432), 0);
    early.excludeMasks = 5;
    second.Add(Disk(0), 0).excludeMasks = 6;
    SelectList again;
    ASSERT_EQ(
        VD_ArcSupp::VD_ArcSupp_CreateBackupPartSelectList(
            m_man.get(), second.Record(), second.Length(), &again, false, false, false, nullptr),
        0u);
    e = VD_ArcSupp::VD_ArcSupp_GetPartSelect(&again, At(0, 18432), nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_FALSE(e->flags & kSelImplicit);
    EXPECT_EQ(Val(e->excludeMasks), 5u);
    EXPECT_EQ(Val(VD_ArcSupp::VD_ArcSupp_GetPartSelect(&again, At(0, 2048), nullptr)->excludeMasks),
              6u);
}

TEST_F(SelectTest, AddAndRemoveKeepTheirRules) {
    SelectList list;
    VD_ArcSupp::PartSelectValues v;
    v.fileLevel = true;
    v.needsRaw = true;
    v.livePolicy = 1;
    v.customFsType = 7;
    v.fileMasks = 42;
    CPartition* p = At(0, 2048);
    // Raw processing leaves no file-level bits, bytes or masks.
    ASSERT_EQ(VD_ArcSupp::VD_ArcSupp_AddRemovePartSelectInternal(&list, p, true, false, nullptr,
                                                                 nullptr, v),
              0u);
    const _VDPartSelect* e = list.Get(0);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->flags & 0x08FEu, 0u);
    EXPECT_TRUE(e->flags & kSelNeedsRaw);
    EXPECT_EQ(Val(e->customFsType), 0xFF);
    EXPECT_EQ(Val(e->fileMasks), 0u);

    // Without raw the file-level options are kept.
    v.needsRaw = false;
    CPartition* q = At(0, 18432);
    ASSERT_EQ(VD_ArcSupp::VD_ArcSupp_AddRemovePartSelectInternal(&list, q, true, false, nullptr,
                                                                 nullptr, v),
              0u);
    e = list.Get(1);
    EXPECT_EQ(e->flags & (kSelFileLevel | kSelLiveMask | kSelCustomFs),
              kSelFileLevel | (1u << kSelLiveShift) | kSelCustomFs);
    EXPECT_EQ(Val(e->customFsType), 7);
    EXPECT_EQ(Val(e->fileMasks), 42u);

    // An implicit removal leaves an explicit entry; an explicit one takes it.
    EXPECT_EQ(VD_ArcSupp::VD_ArcSupp_AddRemovePartSelectInternal(&list, q, false, true, nullptr,
                                                                 nullptr, v),
              0u);
    EXPECT_EQ(list.GetCount(), 2u);
    EXPECT_EQ(VD_ArcSupp::VD_ArcSupp_AddRemovePartSelectInternal(&list, q, false, false, nullptr,
                                                                 nullptr, v),
              0u);
    EXPECT_EQ(list.GetCount(), 1u);
    EXPECT_EQ(VD_ArcSupp::VD_ArcSupp_GetPartSelect(&list, q, nullptr), nullptr);
    // Free space is never selected.
    CPartition* free = nullptr;
    for (CPartition* x = Disk(1)->GetFirstPartitionEx(); x; x = Disk(1)->GetNextPartitionEx(x)) {
        free = x->IsFreeSpace() ? x : free;
    }
    if (free != nullptr) {
        EXPECT_EQ(VD_ArcSupp::VD_ArcSupp_AddRemovePartSelect(true, &list, free, true, false,
                                                             nullptr, nullptr, false, v),
                  0u);
        EXPECT_EQ(list.GetCount(), 1u);
    }
}

TEST_F(SelectTest, RecordShorterThanItsItemCountIsRefused) {
    BackupRequest r(2);
    r.Add(Disk(0), 0);
    r.SetCount(1000);
    SelectList out;
    EXPECT_EQ(VD_ArcSupp::VD_ArcSupp_CreateBackupPartSelectList(m_man.get(), r.Record(), r.Length(),
                                                                &out, false, false, false, nullptr),
              api::kEngParamTooSmall);
    EXPECT_EQ(out.GetCount(), 0u);
}

TEST_F(SelectTest, FailedBuildLeavesTheOutputAsItWas) {
    BackupRequest good;
    good.Add(Disk(1), 0);
    SelectList out;
    ASSERT_EQ(VD_ArcSupp::VD_ArcSupp_CreateBackupPartSelectList(
                  m_man.get(), good.Record(), good.Length(), &out, false, false, false, nullptr),
              0u);
    BackupRequest bad;
    bad.Add(Disk(0), 0);
    bad.Add(nullptr, 0);
    EXPECT_EQ(VD_ArcSupp::VD_ArcSupp_CreateBackupPartSelectList(
                  m_man.get(), bad.Record(), bad.Length(), &out, false, false, false, nullptr),
              api::kEngBackupSourceNotFound);
    EXPECT_EQ(Show(out), "1:2048i ");
}

TEST_F(SelectTest, SkipRawDropsRawEntries) {
    BackupRequest r;
    r.Add(At(0, 2048), kNeedsRaw);
    r.Add(At(0, 18432), 0);
    SelectList out;
    ASSERT_EQ(VD_ArcSupp::VD_ArcSupp_CreateBackupPartSelectList(m_man.get(), r.Record(), r.Length(),
                                                                &out, false, false, true, nullptr),
              0u);
    EXPECT_EQ(VD_ArcSupp::VD_ArcSupp_GetPartSelect(&out, At(0, 2048), nullptr), nullptr);
    for (const _VDPartSelect* e : out) {
        EXPECT_FALSE(e->flags & kSelNeedsRaw);
        EXPECT_FALSE(e->partition->IsProcessOneToOne(true));
    }
    SelectList all;
    ASSERT_EQ(VD_ArcSupp::VD_ArcSupp_CreateBackupPartSelectList(m_man.get(), r.Record(), r.Length(),
                                                                &all, false, false, false, nullptr),
              0u);
    EXPECT_EQ(all.GetCount(), 2u);
}

TEST_F(SelectTest, FileLevelNeedsALiveFileSystemOrItsOwnSupport) {
    // No live file system is mounted here, and an unformatted partition
    // allows no file-level backup of its own.
    BackupRequest r;
    r.Add(At(0, 18432), kFileLevel | kLiveNeverItem);
    SelectList out;
    EXPECT_EQ(VD_ArcSupp::VD_ArcSupp_CreateBackupPartSelectList(m_man.get(), r.Record(), r.Length(),
                                                                &out, false, false, false, nullptr),
              api::kEngFileLevelInvalid);
}

TEST_F(SelectTest, DisksOfASelectionInOrderOfFirstAppearance) {
    BackupRequest r;
    r.Add(Disk(1), 0);
    r.Add(Disk(0), 0);
    SelectList out;
    ASSERT_EQ(VD_ArcSupp::VD_ArcSupp_CreateBackupPartSelectList(m_man.get(), r.Record(), r.Length(),
                                                                &out, false, false, false, nullptr),
              0u);
    CDisk** disks = nullptr;
    ASSERT_EQ(VD_ArcSupp::VD_ArcSupp_GetPartSelectDisksList(&out, 0, &disks, nullptr), 2u);
    EXPECT_EQ(disks[0], Disk(0));
    EXPECT_EQ(disks[1], Disk(1));
    delete[] disks;
    SelectList empty;
    EXPECT_EQ(VD_ArcSupp::VD_ArcSupp_GetPartSelectDisksList(&empty, 0, &disks, nullptr), 0u);
    EXPECT_EQ(disks, nullptr);
}

TEST_F(SelectTest, BackupOntoASelectedPartitionIsRefused) {
    BackupRequest r;
    r.Add(Disk(0), 0);
    r.Add(At(0, 18432), kExclude);
    SelectList out;
    ASSERT_EQ(VD_ArcSupp::VD_ArcSupp_CreateBackupPartSelectList(m_man.get(), r.Record(), r.Length(),
                                                                &out, false, false, false, nullptr),
              0u);
    struct Case {
        const char* name;
        CPartition* holder;
        uint32_t result;
    };
    const Case cases[] = {
        {"folder on a selected partition", At(0, 36864), api::kEngBackupToItself},
        {"folder on the excluded partition of the same disk", At(0, 18432), 0},
        {"folder on another disk", At(1, 2048), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        _STUB_FILE_INFO folder{};
        folder.isVozdPath = 1;
        folder.partID = IdOf(c.holder);
        std::strcpy(folder.path, "/backups");
        bool onItself = false;
        EXPECT_EQ(VD_ArcSupp::VD_ArcSupp_CheckBackupToItself(m_man.get(), &folder, &out, 0,
                                                             &onItself, false),
                  c.result);
        EXPECT_EQ(onItself, c.result != 0);
    }
}

TEST(SelectOptions, HotProcessingOption) {
    t_Layout__ saved = *CModelRoot::GetLayout();
    struct Case {
        uint64_t hot;
        uint64_t vss;
        uint8_t option;
    };
    // 0 never, 4 optional, 6 always; snapshots are not offered here.
    const Case cases[] = {{4, 0, 0}, {4, 1, 5}, {0, 1, 0}, {6, 1, 5}, {5, 1, 5}};
    for (const Case& c : cases) {
        SetLayoutKeyValue(CModelRoot::GetLayout(), 6, c.hot);
        SetLayoutKeyValue(CModelRoot::GetLayout(), 3, c.vss);
        EXPECT_EQ(VD_ArcSupp::VD_ArcSupp_GetHpOptions(false), c.option) << c.hot << " " << c.vss;
    }
    *CModelRoot::GetLayout() = saved;
}

TEST_F(SelectTest, SystemStatePathRunMustEndInsideTheRecord) {
    std::vector<uint8_t> r(2845 + 32, 0);
    const uint32_t count = 2;
    std::memcpy(&r[2841], &count, 4);
    std::memcpy(&r[2845], "/no/such/mount\0/other\0", 23);
    PtrsList<CPartition> objects;
    // Paths that name no mounted partition are passed over.
    EXPECT_EQ(VD_ArcSupp::VD_ArcSupp_GetBackupVssPartList(m_man.get(), r.data(), r.size(), &objects,
                                                          nullptr),
              0u);
    EXPECT_EQ(objects.GetCount(), 0u);
    // A run without its closing empty text.
    std::memset(&r[2845], 'x', 32);
    EXPECT_EQ(VD_ArcSupp::VD_ArcSupp_GetBackupVssPartList(m_man.get(), r.data(), r.size(), &objects,
                                                          nullptr),
              api::kEngParamTooSmall);
}

}  // namespace
