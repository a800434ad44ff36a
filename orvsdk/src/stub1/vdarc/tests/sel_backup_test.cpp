// The descriptor a backup builds, over a model of an sfdisk-made disk: a
// base with its records, an increment over it, and the password verifier
// of a vvhd archive, which the known-archive list's proof must accept.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/api/result_codes.h"
#include "stub1/vdarc/tests/sel_kit.h"
#include "stub1/vdarc/vdarccore_backup.h"
#include "stub1/vdarc/vdarccore_desc.h"
#include "stub1/vdarc/vdarccore_list.h"
#include "stub1/vdarc/vdarcsupp_restore.h"
#include "stub1/vdarc/vdarcsupp_select.h"
#include "zodure/zodure.h"

namespace {

using namespace VD_ArcCore;
using namespace VD_Arc;

struct ArcDeleter {
    void operator()(VDArc* a) const { VD_Arc_FreeVDArc(a); }
};
using ArcPtr = std::unique_ptr<VDArc, ArcDeleter>;

constexpr size_t kOffKind = 2962;
constexpr size_t kOffCipher = 3094;
constexpr size_t kOffPassword = 3098;

class BackupTest : public SelModel {
protected:
    void SetUp() override {
        SelModel::SetUp();
        if (!plat::testing::HaveTool("sfdisk")) {
            ORV_TOOL_MISSING("sfdisk is not installed");
        }
        ASSERT_NE(Disk(0), nullptr);
        m_paths.SetOwnsItems(false);
        m_paths.AddTail(m_path.data());
        std::strcpy(m_index.path, (m_dir / "Nightly.vfi").c_str());
    }

    // The plan of a backup of disk 0 without its second primary, as the
    // copy leaves it: descriptors of every partition, the selected ones
    // marked copied.
    void Plan() {
        BackupRequest r;
        r.Add(Disk(0), 0);
        r.Add(At(0, 18432), 1);
        VD_ArcSupp::SelectList sel;
        ASSERT_EQ(VD_ArcSupp::VD_ArcSupp_CreateBackupPartSelectList(
                      m_man.get(), r.Record(), r.Length(), &sel, false, false, false, nullptr),
                  0u);
        std::vector<CPartition*> all = Used(Disk(0));
        all.push_back(At(0, 36864));
        all.push_back(At(0, 47104));
        for (CPartition* p : all) {
            ASSERT_EQ(VD_ArcSupp::VD_ArcSupp_AddPartDesc(&sel, &m_parts, p, false, false), 0u);
        }
        for (const _VDPartSelect* e : sel) {
            ASSERT_EQ(VD_ArcCore_SetVolumeDesc(&m_parts, e->partition, e->partition, false, false,
                                               nullptr, nullptr, nullptr),
                      0u);
        }
        auto* d = new _VDDiskBDesc{};
        VD_Arc_FillVDDiskHandle(&d->source, Disk(0));
        VD_Arc_FillVDDiskHandle(&d->target, Disk(0));
        m_disks.AddTail(d);
    }

    uint32_t Base(std::vector<uint8_t>& request, ArcPtr* out, unsigned long long start = 0) {
        VDArc* arc = nullptr;
        CDisk* disks[] = {Disk(0)};
        const _VDGuid key = 0x1122334455667788ull;
        const uint32_t r = VD_ArcCoreBackup_CreateVDArc(
            m_man.get(), &arc, disks, &m_disks, &m_parts, &m_paths, nullptr, &m_index, false,
            request.data(), request.size(), start, false, false, false, false, nullptr, &key,
            nullptr, 0);
        out->reset(arc);
        return r;
    }

    // A base archive of the plan written with its index file and known to
    // the archive list, as the dispatcher finds one on disk.
    void StoredBase(ArcPtr* arc) {
        Plan();
        std::vector<uint8_t> request = BaseRequest(4);
        ASSERT_EQ(Base(request, arc), 0u);
        ASSERT_EQ(VD_Arc_WriteVDArc(nullptr, arc->get(), &m_index, nullptr), 0u);
        ASSERT_EQ(VD_Arc_CreateWriteVDArcRef(nullptr, arc->get(), &m_index, false, nullptr), 0u);
    }

    static std::vector<uint8_t> BaseRequest(uint32_t kind) {
        std::vector<uint8_t> r(_BACKUP_TO_VIRTUAL_DRIVES_INFO::kOffItems, 0);
        r[0] = 0x01;  // raw policy: process
        std::strcpy(reinterpret_cast<char*>(&r[1858]), "Nightly");
        std::strcpy(reinterpret_cast<char*>(&r[1938]), "all but the data partition");
        std::memcpy(&r[kOffKind], &kind, 4);
        return r;
    }

    static std::vector<const _VDArcPart*> Parts(const _VDArcDisk* disk) {
        std::vector<const _VDArcPart*> v;
        const _VDArcPart* p = VD_Arc_GetFirstVDArcPart(disk);
        for (uint32_t i = 0; i < disk->partCount; ++i, p = VD_Arc_GetNextVDArcPart(p)) {
            v.push_back(p);
        }
        return v;
    }

    DiskBList m_disks;
    PartBList m_parts;
    std::string m_path = "/archives/Nightly/hdd-0.vhd";
    PtrsList<char> m_paths;
    _STUB_FILE_INFO m_index{};
};

TEST_F(BackupTest, BaseDescriptorHoldsEveryPartitionOfItsDisk) {
    SelServices services;
    Plan();
    std::vector<uint8_t> request = BaseRequest(4);
    ArcPtr arc;
    std::vector<uint8_t> noHint = request;
    std::strcpy(reinterpret_cast<char*>(&request[2450]), "restore with care");
    ASSERT_EQ(Base(request, &arc, 1), 0u);
    ASSERT_EQ(VD_Arc_CheckVDArc(arc.get(), arc->length), 0u);
    EXPECT_EQ(Val(arc->chainNumber), 0u);
    EXPECT_EQ(Val(arc->parentChainNumber), 0xFFFFFFFFu);
    EXPECT_EQ(std::memcmp(&arc->self, &arc->base, sizeof arc->self), 0);
    EXPECT_EQ(Val(arc->self.guid), 0x1122334455667788ull);
    EXPECT_STREQ(arc->name, "Nightly");
    EXPECT_STREQ(arc->label, "all but the data partition");
    EXPECT_EQ(Val(arc->vdKind), 4);
    EXPECT_EQ((arc->flags >> 8) & 3u, 1u);
    EXPECT_EQ(arc->flags & kVDArcIncrement, 0u);
    EXPECT_EQ(Val(arc->hintLength), kVDArcHintSize);
    EXPECT_STREQ(VD_Arc_GetVDArcHint(arc.get()), "restore with care");
    EXPECT_GT(Val(arc->duration), 0u);

    ASSERT_EQ(Val(arc->diskCount), 1u);
    const _VDArcDisk* disk = VD_Arc_GetFirstVDArcDisk(arc.get());
    EXPECT_STREQ(disk->imageName, "hdd-0.vhd");
    EXPECT_EQ(disk->stored.u32(_VDDiskHandle::kOffDiskNumber), 0u);
    EXPECT_EQ(disk->flags & kVDArcDiskHidden, 0);
    // Table order, the extended partition before its logicals; the
    // excluded partition and the extended one are kept, hidden.
    const std::vector<const _VDArcPart*> parts = Parts(disk);
    ASSERT_EQ(parts.size(), 5u);
    const uint64_t starts[] = {2048, 18432, 34816, 36864, 47104};
    const bool hidden[] = {false, true, true, false, false};
    for (size_t i = 0; i < parts.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(parts[i]->source.u64(_VDPartHandle::kOffStart), starts[i]);
        EXPECT_EQ((parts[i]->flags & kVDArcPartHidden) != 0, hidden[i]);
        EXPECT_EQ(parts[i]->stored.u32(_VDPartHandle::kOffDiskIndex), 0u);
        EXPECT_NE(Val(parts[i]->guid), 0u);
    }

    // Without a hint there is no hint area; no start time, no duration.
    ArcPtr plain;
    ASSERT_EQ(Base(noHint, &plain), 0u);
    EXPECT_EQ(Val(plain->hintLength), 0u);
    EXPECT_EQ(Val(plain->duration), 0u);
    EXPECT_EQ(Val(plain->length), Val(arc->length) - kVDArcHintSize);

    // The records survive the index file byte for byte.
    ASSERT_EQ(VD_Arc_WriteVDArc(nullptr, arc.get(), &m_index, nullptr), 0u);
    VDArc* back = nullptr;
    ASSERT_EQ(VD_Arc_ReadUpdateVDArc(nullptr, &back, &m_index, false, nullptr), 0u);
    ArcPtr read(back);
    ASSERT_EQ(Val(read->length), Val(arc->length));
    const auto* a = reinterpret_cast<const uint8_t*>(arc.get());
    const auto* b = reinterpret_cast<const uint8_t*>(read.get());
    // The block header's words belong to the index file.
    size_t first = sizeof(api::BlockHeader);
    while (first < arc->length && a[first] == b[first]) {
        ++first;
    }
    EXPECT_EQ(first, size_t{arc->length}) << "first difference";
}

TEST_F(BackupTest, PartitionTheCopyNeverMarkedFailsTheBuild) {
    SelServices services;
    Plan();
    // The copy left one descriptor without an outcome.
    _VDPartBDesc* d = VD_ArcCore_GetPartDesc(&m_parts, At(0, 36864), nullptr, nullptr, nullptr);
    ASSERT_NE(d, nullptr);
    d->flags = uint16_t(d->flags & ~(kPartBHandled | kPartBSkipped));
    std::vector<uint8_t> request = BaseRequest(4);
    ArcPtr arc;
    EXPECT_EQ(Base(request, &arc), api::kEngSourceNotProcessed);
    EXPECT_EQ(arc, nullptr);
    // A source disk without descriptor.
    m_disks.Clear();
    EXPECT_EQ(Base(request, &arc), api::kEngInternalNotFound);
    EXPECT_EQ(arc, nullptr);
    // A request record shorter than the fields read.
    request.resize(3000);
    EXPECT_EQ(Base(request, &arc), api::kEngParamTooSmall);
}

TEST_F(BackupTest, IncrementKeepsEveryPartitionOfItsParent) {
    SelServices services;
    Plan();
    ArcPtr base;
    std::vector<uint8_t> request = BaseRequest(4);
    ASSERT_EQ(Base(request, &base), 0u);
    const _VDArcDisk* parentDisk = VD_Arc_GetFirstVDArcDisk(base.get());
    const std::vector<const _VDArcPart*> parent = Parts(parentDisk);

    // Only the first primary copied again, at file level.
    DiskBList disks;
    auto* dd = new _VDDiskBDesc{};
    dd->archiveDisk = const_cast<_VDArcDisk*>(parentDisk);
    disks.AddTail(dd);
    PartBList descs;
    auto* pd = new _VDPartBDesc{};
    std::memcpy(pd->source.raw, parent[0]->source.raw, sizeof pd->source.raw);
    pd->archivePart = const_cast<_VDArcPart*>(parent[0]);
    pd->flags = kPartBHandled | kPartBFileLevel;
    descs.AddTail(pd);

    std::vector<uint8_t> inc(_BACKUP_INCREMENT_TO_VIRTUAL_DRIVES_INFO::kOffItems, 0);
    VDArc* out = nullptr;
    ASSERT_EQ(
        VD_ArcCoreBackup_CreateVDArc(m_man.get(), &out, nullptr, &disks, &descs, &m_paths, nullptr,
                                     &m_index, true, inc.data(), inc.size(), 0, false, false, false,
                                     false, nullptr, nullptr, base.get(), 3),
        0u);
    ArcPtr arc(out);
    ASSERT_EQ(VD_Arc_CheckVDArc(arc.get(), arc->length), 0u);
    EXPECT_TRUE(arc->flags & kVDArcIncrement);
    EXPECT_EQ(Val(arc->chainNumber), 3u);
    EXPECT_EQ(Val(arc->parentChainNumber), 0u);
    EXPECT_EQ(std::memcmp(&arc->parent, &base->self, sizeof arc->parent), 0);
    EXPECT_EQ(std::memcmp(&arc->base, &base->base, sizeof arc->base), 0);
    EXPECT_NE(Val(arc->self.guid), Val(base->self.guid));
    EXPECT_EQ(std::string(arc->name), std::string(getMessage(448)) + " 3");

    const _VDArcDisk* disk = VD_Arc_GetFirstVDArcDisk(arc.get());
    const std::vector<const _VDArcPart*> parts = Parts(disk);
    ASSERT_EQ(parts.size(), parent.size());
    // Copied again: listed, file level, the descriptor's handles.
    EXPECT_EQ(parts[0]->flags & 0x3Fu, kVDArcPartRestoreFiles);
    // Excluded in the parent: stays hidden.
    EXPECT_EQ(parts[1]->flags & 0x3u, 0x3u);
    // Listed in the parent, not copied: the parent's handles, bit 5.
    EXPECT_EQ(parts[3]->flags & 0x23u, 0x20u);
    EXPECT_EQ(std::memcmp(parts[3]->stored.raw, parent[3]->stored.raw, sizeof parts[3]->stored.raw),
              0);
    // The extended record loses its unlisted bit once a logical is listed.
    EXPECT_EQ(parts[2]->flags & 0x2u, 0u);

    // Without file-level partitions the name is the plain increment's.
    pd->flags = kPartBHandled;
    ASSERT_EQ(
        VD_ArcCoreBackup_CreateVDArc(m_man.get(), &out, nullptr, &disks, &descs, &m_paths, nullptr,
                                     &m_index, true, inc.data(), inc.size(), 0, false, false, false,
                                     false, nullptr, nullptr, base.get(), 3),
        0u);
    ArcPtr plain(out);
    EXPECT_EQ(std::string(plain->name), std::string(getMessage(447)) + " 3");
    // No parent: refused.
    EXPECT_EQ(
        VD_ArcCoreBackup_CreateVDArc(m_man.get(), &out, nullptr, &disks, &descs, &m_paths, nullptr,
                                     &m_index, true, inc.data(), inc.size(), 0, false, false, false,
                                     false, nullptr, nullptr, nullptr, 3),
        api::kEngBadParam);
}

TEST_F(BackupTest, PasswordVerifierOrNoArchive) {
    Plan();
    std::vector<uint8_t> request = BaseRequest(7);
    std::strcpy(reinterpret_cast<char*>(&request[kOffPassword]), "correct horse battery");
    request[kOffCipher] = 4;
    {
        // No cipher service: the archive would be unprotected, so none.
        SelServices noCipher(false);
        ArcPtr arc;
        EXPECT_EQ(Base(request, &arc), api::kEngNotInitialised);
        EXPECT_EQ(arc, nullptr);
    }
    SelServices services;
    ArcPtr arc;
    ASSERT_EQ(Base(request, &arc), 0u);
    EXPECT_TRUE(arc->vdOptions & kVDOptPassword);
    const uint8_t zero[sizeof arc->passwordVerifier] = {};
    EXPECT_NE(std::memcmp(arc->passwordVerifier, zero, sizeof zero), 0);
    // The verifier holds no trace of the password text.
    const std::string blob(reinterpret_cast<const char*>(arc->passwordVerifier),
                           sizeof arc->passwordVerifier);
    EXPECT_EQ(blob.find("horse"), std::string::npos);
    // The known-archive list's proof accepts the whole password only.
    EXPECT_EQ(VD_Arc_VDArcList_ProvePassword(arc.get(), "correct horse battery"), 0u);
    EXPECT_NE(VD_Arc_VDArcList_ProvePassword(arc.get(), "correct horse"), 0u);
    EXPECT_NE(VD_Arc_VDArcList_ProvePassword(arc.get(), "wrong"), 0u);
    // Without a password there is nothing to protect.
    std::vector<uint8_t> open = BaseRequest(7);
    ArcPtr plain;
    ASSERT_EQ(Base(open, &plain), 0u);
    EXPECT_EQ(plain->vdOptions & kVDOptPassword, 0);
}

// The base archive of the plan as the later acts see it: an increment
// finds the partitions it came from on the computer, a restore finds them
// on the connected drives and, restoring as is, takes them as targets.
TEST_F(BackupTest, ArchivePartitionsAreFoundAgain) {
    SelServices services;
    Plan();
    std::vector<uint8_t> request = BaseRequest(4);
    ArcPtr arc;
    ASSERT_EQ(Base(request, &arc), 0u);
    auto starts = [](const VD_ArcSupp::SelectList& list) {
        std::string s;
        for (const _VDPartSelect* e : list) {
            s += std::to_string(e->partition->GetStart()) + (e->archivePart ? "a " : " ");
        }
        return s;
    };

    VD_ArcSupp::SelectList inc;
    ASSERT_EQ(VD_ArcSupp::VD_ArcSupp_CreateBackupIncPartSelectList(
                  m_man.get(), nullptr, 0, arc.get(), &inc, true, false, false, nullptr, nullptr),
              0u);
    EXPECT_EQ(starts(inc), "2048a 36864a 47104a ");
    for (const _VDPartSelect* e : inc) {
        EXPECT_FALSE(e->flags & VD_ArcCore::kSelImplicit);
    }

    const _VDArcDisk* disk = VD_Arc_GetFirstVDArcDisk(arc.get());
    const _VDArcPart* first = VD_Arc_GetFirstVDArcPart(disk);
    CPartition* found = nullptr;
    uint64_t start = 0;
    EXPECT_EQ(VD_ArcSupp::VD_ArcSupp_GetVDArcPartDefPart(m_man->GetComputer(), nullptr, first,
                                                         &found, &start, true),
              0u);
    EXPECT_EQ(found, At(0, 2048));
    EXPECT_EQ(start, 2048u);
    // The archived partition no longer matches the place it came from.
    ArcPtr moved(VD_Arc_CopyVDArc(arc.get()));
    auto* p = VD_Arc_GetFirstVDArcPart(VD_Arc_GetFirstVDArcDisk(moved.get()));
    p->source.set_u64(_VDPartHandle::kOffSize, p->source.u64(_VDPartHandle::kOffSize) + 8);
    EXPECT_EQ(VD_ArcSupp::VD_ArcSupp_GetVDArcPartDefPart(m_man->GetComputer(), nullptr, p, &found,
                                                         &start, true),
              api::kEngPartStructDiffers);

    // The connected drive of archive disk 0 (here the disk itself).
    PtrsList<CDisk> drives;
    drives.SetOwnsItems(false);
    drives.AddTail(Disk(0));
    VD_ArcSupp::SelectList restore;
    ASSERT_EQ(VD_ArcSupp::VD_ArcSupp_CreateArcPartSelectList(nullptr, 0, arc.get(), &restore,
                                                             &drives, true),
              0u);
    EXPECT_EQ(starts(restore), "2048a 36864a 47104a ");
    _VIRTUAL_DRIVES_ARCHIVE_ITEM wholeDisk{};
    wholeDisk.DiskNumber = 0;
    wholeDisk.PartitionNumber = kArchiveItemAll;
    wholeDisk.archiveItemFlags = 1;
    EXPECT_EQ(VD_ArcSupp::VD_ArcSupp_CreateArcPartSelectList(&wholeDisk, 1, arc.get(), &restore,
                                                             &drives, true),
              api::kEngExcludeWholeDisk);
    PtrsList<CDisk> none;
    EXPECT_EQ(VD_ArcSupp::VD_ArcSupp_CreateArcPartSelectList(nullptr, 0, arc.get(), &restore, &none,
                                                             true),
              kBioErrInternal);
    EXPECT_EQ(starts(restore), "2048a 36864a 47104a ");

    // As is: the places they came from are the targets.
    std::vector<uint8_t> asIs(_RESTORE_FROM_VIRTUAL_DRIVES_INFO::TargetsAt(0), 0);
    asIs[_RESTORE_FROM_VIRTUAL_DRIVES_INFO::kOffRestoreMode] = VD_ArcSupp::kRestoreAsIs;
    const auto* record = reinterpret_cast<const _RESTORE_FROM_VIRTUAL_DRIVES_INFO*>(asIs.data());
    TargetList targets;
    ASSERT_EQ(
        VD_ArcSupp::VD_ArcSupp_CreateRestoreTargetObjList(
            m_man.get(), record, asIs.size(), arc.get(), &targets, true, false, nullptr, nullptr),
        0u);
    ASSERT_EQ(targets.GetCount(), 3u);
    EXPECT_EQ(targets.Get(0)->target, At(0, 2048));
    EXPECT_EQ(targets.Get(2)->target, At(0, 47104));
    // An archive made from existing drives has no place to go back to.
    arc->flags |= kVDArcFromDrives;
    TargetList refused;
    EXPECT_EQ(
        VD_ArcSupp::VD_ArcSupp_CreateRestoreTargetObjList(
            m_man.get(), record, asIs.size(), arc.get(), &refused, true, false, nullptr, nullptr),
        api::kEngVDArcOpUnsupported);
}

// The dispatcher's question which partitions an increment reads: the
// archive comes from its index file through the known-archive list.
TEST_F(BackupTest, IncrementObjectsOfAnArchiveOnDisk) {
    SelServices services;
    ArcPtr arc;
    ASSERT_NO_FATAL_FAILURE(StoredBase(&arc));

    std::vector<uint8_t> inc(_BACKUP_INCREMENT_TO_VIRTUAL_DRIVES_INFO::kOffItems, 0);
    auto* selector = reinterpret_cast<_VIRTUAL_DRIVES_ARCHIVE_SELECTOR*>(inc.data());
    std::memcpy(&selector->location, &m_index, sizeof m_index);
    const auto* record =
        reinterpret_cast<const _BACKUP_INCREMENT_TO_VIRTUAL_DRIVES_INFO*>(inc.data());
    PtrsList<CPartition> objects;
    const uint32_t r = VD_ArcSupp::VD_ArcSupp_GetBackupIncPartList(m_man.get(), record, inc.size(),
                                                                   &objects, true, false);
    EXPECT_EQ(r, 0u);
    ASSERT_EQ(objects.GetCount(), 3u);
    EXPECT_EQ(objects.Get(0), At(0, 2048));
    EXPECT_EQ(objects.Get(1), At(0, 36864));
    EXPECT_EQ(objects.Get(2), At(0, 47104));
    EXPECT_EQ(VD_ArcSupp::VD_ArcSupp_GetBackupIncPartList(m_man.get(), record, 100, &objects, true,
                                                          false),
              api::kEngParamTooSmall);
    VD_Arc_VDArcList_Clear(false, nullptr);
}

// The partitions a restore to a disk changes: every entry of the target.
TEST_F(BackupTest, RestoreObjectsOfAnArchiveOnDisk) {
    SelServices services;
    ArcPtr arc;
    ASSERT_NO_FATAL_FAILURE(StoredBase(&arc));

    std::vector<uint8_t> bytes(_RESTORE_FROM_VIRTUAL_DRIVES_INFO::TargetsAt(1) +
                                   sizeof(_RESTORE_FROM_VIRTUAL_DRIVES_TARGET),
                               0);
    auto* selector = reinterpret_cast<_VIRTUAL_DRIVES_ARCHIVE_SELECTOR*>(bytes.data());
    std::memcpy(&selector->location, &m_index, sizeof m_index);
    bytes[_RESTORE_FROM_VIRTUAL_DRIVES_INFO::kOffRestoreMode] = VD_ArcSupp::kRestoreDisks;
    bytes[_RESTORE_FROM_VIRTUAL_DRIVES_INFO::kOffTargetsNumber] = 1;
    auto* target = reinterpret_cast<_RESTORE_FROM_VIRTUAL_DRIVES_TARGET*>(
        bytes.data() + _RESTORE_FROM_VIRTUAL_DRIVES_INFO::TargetsAt(1));
    ObjID_tag id = IdOf(Disk(1));
    std::memcpy(&target->object.id, &id, sizeof id);
    const auto* record = reinterpret_cast<const _RESTORE_FROM_VIRTUAL_DRIVES_INFO*>(bytes.data());
    PtrsList<CPartition> objects;
    ASSERT_EQ(VD_ArcSupp::VD_ArcSupp_GetRestorePartList(m_man.get(), record, bytes.size(), &objects,
                                                        true, false, nullptr),
              0u);
    size_t entries = 0;
    for (CPartition* p = Disk(1)->GetFirstPartitionEx(); p; p = Disk(1)->GetNextPartitionEx(p)) {
        ASSERT_LT(entries, objects.GetCount());
        EXPECT_EQ(objects.Get(entries++), p);
    }
    EXPECT_EQ(objects.GetCount(), entries);
    EXPECT_GE(entries, 1u);
    VD_Arc_VDArcList_Clear(false, nullptr);
}

}  // namespace
