// Restore scenarios and targets over a model of two sfdisk-made disks: the
// scenario table, the target lists of disk and partition restores, the
// refusal of a restore over the archive's own place, the wipe of a
// target's credentials, and the private model of a copy.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "core/api/result_codes.h"
#include "fdisk/fdisk.h"
#include "stub1/vdarc/tests/sel_kit.h"
#include "stub1/vdarc/vdarccore_desc.h"
#include "stub1/vdarc/vdarcsupp_restore.h"

namespace {

using namespace VD_ArcCore;
using VD_ArcSupp::SelectList;

// A restore request of act 835.
struct RestoreRequest {
    RestoreRequest(uint8_t mode, uint32_t items, uint32_t targets)
        : bytes(_RESTORE_FROM_VIRTUAL_DRIVES_INFO::TargetsAt(items) +
                    targets * sizeof(_RESTORE_FROM_VIRTUAL_DRIVES_TARGET),
                0) {
        bytes[_RESTORE_FROM_VIRTUAL_DRIVES_INFO::kOffRestoreMode] = mode;
        std::memcpy(bytes.data() + _RESTORE_FROM_VIRTUAL_DRIVES_INFO::kOffTargetsNumber, &targets,
                    4);
        std::memcpy(bytes.data() + _RESTORE_FROM_VIRTUAL_DRIVES_INFO::kOffItemsNumber, &items, 4);
        m_items = items;
    }
    _VIRTUAL_DRIVES_ARCHIVE_ITEM* Item(uint32_t i) {
        return reinterpret_cast<_VIRTUAL_DRIVES_ARCHIVE_ITEM*>(
            bytes.data() + _RESTORE_FROM_VIRTUAL_DRIVES_INFO::kOffItems +
            i * sizeof(_VIRTUAL_DRIVES_ARCHIVE_ITEM));
    }
    _RESTORE_FROM_VIRTUAL_DRIVES_TARGET* Target(uint32_t i) {
        return reinterpret_cast<_RESTORE_FROM_VIRTUAL_DRIVES_TARGET*>(
            bytes.data() + _RESTORE_FROM_VIRTUAL_DRIVES_INFO::TargetsAt(m_items) +
            i * sizeof(_RESTORE_FROM_VIRTUAL_DRIVES_TARGET));
    }
    // Target i names `obj` (null: an object that is not there).
    void Names(uint32_t i, CBaseObj* obj) {
        ObjID_tag id{};
        if (obj != nullptr) {
            EXPECT_EQ(obj->GetID(&id), 0u);
        } else {
            id.kind = 6;
            id.diskNumber = 200;
            id.mbrSignature = 0x0BADF00D;
        }
        std::memcpy(&Target(i)->object.id, &id, sizeof id);
    }
    const _RESTORE_FROM_VIRTUAL_DRIVES_INFO* Record() const {
        return reinterpret_cast<const _RESTORE_FROM_VIRTUAL_DRIVES_INFO*>(bytes.data());
    }
    std::vector<uint8_t> bytes;
    uint32_t m_items;
};

class RestoreTest : public SelModel {
protected:
    void SetUp() override {
        SelModel::SetUp();
        if (!plat::testing::HaveTool("sfdisk")) {
            ORV_TOOL_MISSING("sfdisk is not installed");
        }
        ASSERT_NE(Disk(1), nullptr);
    }
    // A selection of the given partitions, as the archive selection makes.
    void Select(SelectList* list, std::initializer_list<CPartition*> parts) {
        VD_ArcSupp::PartSelectValues v;
        for (CPartition* p : parts) {
            ASSERT_EQ(VD_ArcSupp::VD_ArcSupp_AddRemovePartSelectInternal(list, p, true, true,
                                                                         nullptr, nullptr, v),
                      0u);
        }
    }
};

TEST_F(RestoreTest, ScenarioFitsItsMode) {
    struct Case {
        const char* name;
        uint8_t mode;
        std::vector<CPartition*> selected;
        std::vector<CBaseObj*> targets;
        const char* folder;
        uint32_t result;
    };
    CPartition* p0 = At(0, 2048);
    CPartition* q0 = At(0, 18432);
    CPartition* p1 = At(1, 2048);
    const std::vector<Case> cases = {
        {"disks: one disk selected, one target disk", 1, {p0, q0}, {Disk(1)}, "", 0},
        {"disks: two disks selected, one target", 1, {p0, p1}, {Disk(1)}, "", api::kEngObjNotValid},
        {"disks: nothing selected", 1, {}, {}, "", api::kEngObjNotValid},
        {"disks: a partition as target disk", 1, {p0}, {p1}, "", kBioErrUnsuitable},
        {"as is: no targets", 2, {p0, p1}, {}, "", 0},
        {"as is: a target given", 2, {p0}, {Disk(0)}, "", api::kEngObjNotValid},
        {"partition: one entry, one valid partition", 3, {p0}, {p1}, "", 0},
        {"partition: two entries", 3, {p0, q0}, {p1}, "", api::kEngObjNotValid},
        {"partition: one entry, two targets", 3, {p0}, {p1, q0}, "", api::kEngObjNotValid},
        {"partition: target gone, folder given", 3, {p0}, {nullptr}, "/restore/here", 0},
        {"partition: a disk is no partition", 3, {p0}, {Disk(1)}, "", api::kEngPartNotValid},
        {"unknown mode", 9, {p0}, {}, "", api::kEngBadParam},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RestoreRequest r(c.mode, 1, uint32_t(c.targets.size()));
        for (uint32_t i = 0; i < c.targets.size(); ++i) {
            r.Names(i, c.targets[i]);
            std::strcpy(r.Target(i)->FileLevelDstDir, c.folder);
        }
        SelectList sel;
        for (CPartition* p : c.selected) {
            Select(&sel, {p});
        }
        EXPECT_EQ(VD_ArcSupp::VD_ArcSupp_CheckRestoreScenario(
                      m_man.get(), r.Record(), r.bytes.size(), &sel, nullptr, nullptr),
                  c.result);
    }
    // A partition target that is gone, without a folder, is refused.
    RestoreRequest gone(3, 1, 1);
    gone.Names(0, nullptr);
    SelectList one;
    Select(&one, {p0});
    EXPECT_NE(VD_ArcSupp::VD_ArcSupp_CheckRestoreScenario(
                  m_man.get(), gone.Record(), gone.bytes.size(), &one, nullptr, nullptr),
              0u);
}

TEST_F(RestoreTest, CountsBeyondTheRecordAreRefused) {
    RestoreRequest r(1, 1, 1);
    uint32_t many = 100000;
    std::memcpy(r.bytes.data() + _RESTORE_FROM_VIRTUAL_DRIVES_INFO::kOffTargetsNumber, &many, 4);
    SelectList sel;
    TargetList targets;
    EXPECT_EQ(VD_ArcSupp::VD_ArcSupp_CheckRestoreScenario(m_man.get(), r.Record(), r.bytes.size(),
                                                          &sel, nullptr, nullptr),
              api::kEngParamTooSmall);
    EXPECT_EQ(VD_ArcSupp::VD_ArcSupp_CreateRestoreTargetObjList(m_man.get(), r.Record(),
                                                                r.bytes.size(), nullptr, &targets,
                                                                true, false, nullptr, nullptr),
              api::kEngParamTooSmall);
    EXPECT_EQ(targets.GetCount(), 0u);
    RestoreRequest items(1, 3, 0);
    many = 0xFFFFFFFF;
    std::memcpy(items.bytes.data() + _RESTORE_FROM_VIRTUAL_DRIVES_INFO::kOffItemsNumber, &many, 4);
    EXPECT_EQ(VD_ArcSupp::VD_ArcSupp_CheckRestoreScenario(
                  m_man.get(), items.Record(), items.bytes.size(), &sel, nullptr, nullptr),
              api::kEngParamTooSmall);
}

TEST_F(RestoreTest, TargetListsOfDiskAndPartitionRestores) {
    // Disks: one target per disk with its options.
    RestoreRequest disks(1, 1, 2);
    disks.Names(0, Disk(1));
    disks.Target(0)->targetFlags = 0x5;
    disks.Target(0)->NewSize = 4096;
    disks.Names(1, Disk(0));
    TargetList list;
    ASSERT_EQ(VD_ArcSupp::VD_ArcSupp_CreateRestoreTargetObjList(m_man.get(), disks.Record(),
                                                                disks.bytes.size(), nullptr, &list,
                                                                true, false, nullptr, nullptr),
              0u);
    ASSERT_EQ(list.GetCount(), 2u);
    EXPECT_EQ(list.Get(0)->target, Disk(1));
    EXPECT_EQ(Val(list.Get(0)->flags), kTargetResize | kTargetKeepIdentity);
    EXPECT_EQ(Val(list.Get(0)->newSize), 4096u);
    EXPECT_EQ(list.Get(1)->target, Disk(0));

    // Disks without targets.
    RestoreRequest none(1, 1, 0);
    TargetList empty;
    EXPECT_EQ(VD_ArcSupp::VD_ArcSupp_CreateRestoreTargetObjList(m_man.get(), none.Record(),
                                                                none.bytes.size(), nullptr, &empty,
                                                                true, false, nullptr, nullptr),
              api::kEngNothingPassed);

    struct Case {
        const char* name;
        CBaseObj* target;
        const char* folder;
        uint32_t items;
        uint32_t result;
        bool added;
    };
    const Case cases[] = {
        {"a partition", At(0, 18432), "", 1, 0, true},
        {"an extended partition", Extended(), "", 1, api::kEngExtendedNotValid, false},
        {"two archive items", At(0, 18432), "", 2, api::kEngObjNotValid, false},
        {"gone, with a folder", nullptr, "C:\\restore\\here", 1, 0, true},
        {"gone, without a folder", nullptr, "", 1, api::kEngPartNotValid, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RestoreRequest r(3, c.items, 1);
        r.Names(0, c.target);
        std::strcpy(r.Target(0)->FileLevelDstDir, c.folder);
        r.Target(0)->credentials.kind = kNetCredentialsSmb;
        std::strcpy(r.Target(0)->credentials.smb.smbUser, "backup");
        std::strcpy(r.Target(0)->credentials.smb.smbPassword, "s3cret");
        TargetList out;
        EXPECT_EQ(VD_ArcSupp::VD_ArcSupp_CreateRestoreTargetObjList(m_man.get(), r.Record(),
                                                                    r.bytes.size(), nullptr, &out,
                                                                    true, false, nullptr, nullptr),
                  c.result);
        ASSERT_EQ(out.GetCount(), c.added ? 1u : 0u);
        if (c.added) {
            EXPECT_EQ(out.Get(0)->target, c.target);
            // A folder-only target keeps its path as given.
            EXPECT_STREQ(out.Get(0)->path, c.folder);
            EXPECT_STREQ(out.Get(0)->credentials.smb.smbPassword, "s3cret");
        }
    }
}

TEST_F(RestoreTest, TargetPathTakesTheLibraryFormWithAnObject) {
    TargetList list;
    ASSERT_EQ(VD_ArcCoreRestore_AddTarget(m_man.get(), &list, At(0, 2048), true, false, false, 0, 0,
                                          "C:\\restore\\docs", nullptr),
              0u);
    ASSERT_EQ(VD_ArcCoreRestore_AddTarget(m_man.get(), &list, nullptr, false, true, false, 7, 9,
                                          "C:\\restore\\docs", nullptr),
              0u);
    EXPECT_STREQ(list.Get(0)->path, "/restore/docs");
    EXPECT_EQ(Val(list.Get(0)->flags), kTargetResize);
    EXPECT_STREQ(list.Get(1)->path, "C:\\restore\\docs");
    EXPECT_EQ(Val(list.Get(1)->flags), kTargetNoKeepLayout);
    EXPECT_EQ(Val(list.Get(1)->newStart), 7u);
    EXPECT_EQ(list.Get(1)->credentials.kind, 0);
}

TEST(RestoreTargetRecord, CredentialsAreWipedBeforeTheMemoryIsReleased) {
    alignas(_VDTargetRDesc) unsigned char room[sizeof(_VDTargetRDesc)];
    auto* t = new (room) _VDTargetRDesc();
    t->credentials.kind = kNetCredentialsSmb;
    std::strcpy(t->credentials.smb.smbPassword, "s3cret");
    std::strcpy(t->path, "/restore");
    t->~_VDTargetRDesc();
    for (unsigned char c : room) {
        ASSERT_EQ(c, 0);
    }
}

TEST_F(RestoreTest, RestoreOverTheArchiveItselfIsRefused) {
    CPartition* holder = At(0, 18432);
    struct Case {
        const char* name;
        CBaseObj* target;
        uint32_t disks;  // the disks-to-itself answer
        uint32_t parts;  // the partitions-to-itself answer
    };
    const Case cases[] = {
        {"the disk holding the archive", Disk(0), api::kEngRestoreToItself, 0},
        {"another disk", Disk(1), 0, 0},
        {"the partition holding the archive", holder, api::kEngRestoreToItself,
         api::kEngRestoreToItself},
        {"another partition of its disk", At(0, 2048), 0, 0},
    };
    SelectList sel;
    Select(&sel, {At(1, 2048)});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TargetList targets;
        ASSERT_EQ(VD_ArcCoreRestore_AddTarget(m_man.get(), &targets, c.target, false, false, false,
                                              0, 0, nullptr, nullptr),
                  0u);
        EXPECT_EQ(VD_ArcSupp::VD_ArcSupp_CheckRestoreDisksToItself(m_man.get(), holder, &targets),
                  c.disks);
        EXPECT_EQ(
            VD_ArcSupp::VD_ArcSupp_CheckRestorePartsToItself(m_man.get(), holder, &sel, &targets),
            c.parts);
        // Without the archive's partition both checks pass.
        EXPECT_EQ(
            VD_ArcSupp::VD_ArcSupp_CheckRestorePartsToItself(m_man.get(), nullptr, &sel, &targets),
            0u);
    }
}

TEST_F(RestoreTest, ArchivedDiskIsFoundByItsIdentity) {
    ObjID_tag id = IdOf(Disk(1));
    CDisk* found = nullptr;
    EXPECT_EQ(VD_ArcSupp::VD_ArcSupp_GetVDArcPartDefDisk(m_man->GetComputer(), &id, nullptr, &found,
                                                         true),
              0u);
    EXPECT_EQ(found, Disk(1));
    // Another signature: strict finds nothing; a loose match lands on the
    // disk of that number, which holds data, and is refused.
    id.mbrSignature ^= 0x5A5A5A5A;
    EXPECT_EQ(VD_ArcSupp::VD_ArcSupp_GetVDArcPartDefDisk(m_man->GetComputer(), &id, nullptr, &found,
                                                         true),
              api::kEngTargetDiskNotFound);
    EXPECT_EQ(VD_ArcSupp::VD_ArcSupp_GetVDArcPartDefDisk(m_man->GetComputer(), &id, nullptr, &found,
                                                         false),
              api::kEngTargetDiskNotFound);
    EXPECT_EQ(found, nullptr);
    EXPECT_EQ(VD_ArcSupp::VD_ArcSupp_GetVDArcPartDefDisk(nullptr, &id, nullptr, &found, false),
              api::kEngBadParam);
}

TEST_F(RestoreTest, PrivateModelOfSomeDisksKeepsTheirNumbers) {
    SelServices services(false);
    CDisk* disks[] = {nullptr, Disk(1)};
    fdisk::IFDiskManager* library = nullptr;
    CComputer* model = nullptr;
    ASSERT_EQ(VD_ArcCore_MapDisksToComp(m_man.get(), disks, 2, &library, &model), 0u);
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->GetDiskByNumber(0), nullptr);
    CDisk* copy = model->GetDiskByNumber(1);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, Disk(1));
    ASSERT_NE(copy->GetFirstNotFreePartition(), nullptr);
    EXPECT_EQ(copy->GetFirstNotFreePartition()->GetStart(), 2048u);
    delete model;
    library->Release();
    CDisk* nothing[] = {nullptr};
    EXPECT_EQ(VD_ArcCore_MapDisksToComp(m_man.get(), nothing, 1, &library, &model),
              api::kEngBadParam);
}

}  // namespace
