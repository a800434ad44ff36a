// Restore from a sector archive: acts 272 and 273, the object form, the
// complex restore, the check that a restore does not overwrite its own
// archive, and the look-ups of an as-is restore.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "core/api/result_codes.h"
#include "entry/arc/arc_handles.h"
#include "entry/stub1man.h"
#include "entry/stub_action.h"
#include "orv/acts.h"
#include "runtime/engine_state.h"
#include "runtime/log_api.h"
#include "stub1/arc/arc.h"
#include "stub1/arc_list.h"
#include "stub1/comp.h"
#include "stub1/disk.h"
#include "stub1/extended.h"
#include "stub1/part.h"
#include "winfix/nt_searcher.h"
#include "zodure/layout_ini.h"

namespace {

using R = _RESTORE_INFO;
using A = _GET_ARCHIVE_INFO;
using P = _PARTITION_INFO;

// RecordRef reads a reference at this offset and RecordByReference writes one there, so both ends
// of the record format depend on the same value.
constexpr size_t kFixedPart = 1119;  // the record before the archive's reference
// These codes go to CritAns. For the two as-is questions an answer of 0 refuses the restore; the
// one after a disc passes the result in and its answer is not read.
constexpr int32_t kAskDiskNotFound = 279;
constexpr int32_t kAskLayoutDiffers = 280;
constexpr int32_t kAskAfterDisc = 287;
// What CArchive::CheckType is asked for: a complex archive, else the
// target's own kind.
constexpr uint32_t kKindComplex = 4;
// Settings flag word: restored partitions go into the extended partition;
// a restore may go over the Backup Haven.
constexpr size_t kOffLayoutFlags = 39;
constexpr uint32_t kLayoutAllowHaven = 0x4000000;
// A null record reads as no flags at all, so callers may pass the result of GetRestoreInfo
// straight in.
uint16_t FlagsOf(const _RESTORE_INFO* r) {
    return r != nullptr ? r->u16(R::kOffRestoreFlags) : 0;
}

// Reads a field of the archived object's record, with the offset counted from the start of that
// record inside the information block. Copying the bytes lets a field lie at an unaligned offset;
// T must be trivially copyable.
template <class T>
T Archived(const A& info, size_t offset) {
    T v{};
    std::memcpy(&v, info.raw + A::kOffObjectInfo + offset, sizeof v);
    return v;
}

// The pointer leads into `info` itself and is good only as long as that block lives and is not
// filled again.
const uint8_t* ArchivedBytes(const A& info, size_t offset) {
    return info.raw + A::kOffObjectInfo + offset;
}

// False means planning: changes are worked out on the model only. The switch is shared by the
// whole process, which is why Vbf_ArcCheckRestore saves it and puts it back.
bool Writes() {
    return CBaseObj::m_writeEnable != 0;
}

// Without settings the answer is no, so the Backup Haven stays protected by default.
bool AllowHaven() {
    t_Layout__* layout = CModelRoot::GetLayout();
    return layout != nullptr && (layout->u32(kOffLayoutFlags) & kLayoutAllowHaven) != 0;
}

// The reference at the end of a record, when it lies whole inside it.
const imgref_* RecordRef(const uint8_t* record, size_t length) {
    // The fixed header of the reference has to be present before its own length field can be read.
    if (length < kFixedPart + sizeof(imgref_)) {
        return nullptr;
    }
    const auto* ref = reinterpret_cast<const imgref_*>(record + kFixedPart);
    uint16_t refLength = 0;
    std::memcpy(&refLength, record + kFixedPart, sizeof refLength);
    // The reference states its own length, so it is checked from both sides: it must cover at
    // least the structure and must end inside the record. In a record of kFixedPart + 200 bytes a
    // stated length of 201 is refused.
    if (refLength < sizeof(imgref_) || kFixedPart + refLength > length) {
        return nullptr;
    }
    // This points into the caller's record; nothing is copied, so the record must outlive the
    // result.
    return ref;
}

// The record's password, ended inside its field.
std::string RecordPassword(const uint8_t* record) {
    // The search stops one byte short of the field's size, so a field filled to the brim without a
    // terminator still gives a bounded string.
    const char* at = reinterpret_cast<const char*>(record + R::kOffPassword);
    return std::string(at, strnlen(at, R::kPasswordSize - 1));
}

// A copy of a record that names the archive by its reference: the fixed
// part of `record`, the archive's reference, password and credentials; no
// handles.
std::vector<uint8_t> RecordByReference(const uint8_t* record, CArchive* archive) {
    const imgref_* ref = archive->GetArchiveRef();
    // An empty result tells the caller that no record could be built. Both callers test for it
    // before using the bytes.
    if (ref == nullptr || ref->length < sizeof(imgref_)) {
        return {};
    }
    // The length follows the archive's own reference, not the source record, which may have been
    // shorter or longer. The record length field is therefore rewritten below.
    std::vector<uint8_t> copy(kFixedPart + ref->length, 0);
    std::memcpy(copy.data(), record, kFixedPart);
    const uint32_t length = uint32_t(copy.size());
    std::memcpy(copy.data() + R::kOffRecordLength, &length, sizeof length);
    // A zero archive handle is what sends Vbf_ArcRestore down its reference branch, and a zero
    // target handle makes it keep the target identifier already stored in the fixed part.
    std::memset(copy.data() + R::kOffTargetHandle, 0, 8);
    std::memset(copy.data() + R::kOffArchive, 0, 8);
    std::memcpy(copy.data() + kFixedPart, ref, ref->length);
    // The password comes from the archive, not from the source record. Clearing the whole field
    // first removes the old text and leaves a terminator after the new one, since at most
    // kPasswordSize - 1 bytes are copied.
    std::memset(copy.data() + R::kOffPassword, 0, R::kPasswordSize);
    if (const char* password = archive->GetArcPassword(); password != nullptr) {
        std::memcpy(copy.data() + R::kOffPassword, password,
                    strnlen(password, R::kPasswordSize - 1));
    }
    std::memcpy(copy.data() + R::kOffCredentials, archive->GetNetCredentials(),
                sizeof(_NetCredentials));
    return copy;
}

void WipeBytes(std::vector<uint8_t>* bytes) {
    // The volatile pointer keeps the compiler from dropping stores into a buffer that is about to
    // be freed. The vector keeps its size.
    volatile uint8_t* p = bytes->data();
    for (size_t i = 0; i < bytes->size(); ++i) {
        p[i] = 0;
    }
}

// Archives read as a stream cannot be read twice or out of order.
bool IsSequential(CArchive* archive) {
    // The kind is told by the name's prefix alone, compared with case. RestorePartitionFromArchive
    // uses the answer to rule out shrinking such an archive to a smaller place.
    const char* name = archive->GetArchiveName();
    if (name == nullptr) {
        return false;
    }
    for (const char* scheme : {"pipe:/", "ftp://", "sftp://"}) {
        if (std::strncmp(name, scheme, std::strlen(scheme)) == 0) {
            return true;
        }
    }
    return false;
}

bool IsPipe(CArchive* archive) {
    const char* name = archive->GetArchiveName();
    return name != nullptr && std::strncmp(name, "pipe:/", 6) == 0;
}

// The archive's information; a child's from its parent.
uint32_t InfoOf(CArchive* archive, A* info) {
    // Cleared first, so a field the archive does not fill reads as zero, and zero is what the
    // callers treat as absent.
    std::memset(info->raw, 0, sizeof info->raw);
    if (archive->GetParent() != nullptr) {
        return archive->GetInfo2(info);
    }
    return archive->GetInfo(info, 0);
}

// The free block a partition leaves when it is deleted: its own range and
// the free blocks beside it in the same list.
void RangeAfterDelete(CDisk* disk, CPartition* part, uint64_t* first, uint64_t* last) {
    *first = part->GetStart();
    *last = part->GetEnd();
    // Each walk stops at the first block that is not free. With free 100-199, the partition at
    // 200-299 and free 300-349, the result is 100-349, both ends included.
    for (CPartition* p = disk->GetPrevPartition(part); p != nullptr && p->IsFreeSpace();
         p = disk->GetPrevPartition(p)) {
        *first = std::min(*first, p->GetStart());
    }
    for (CPartition* p = disk->GetNextPartition(part); p != nullptr && p->IsFreeSpace();
         p = disk->GetNextPartition(p)) {
        *last = std::max(*last, p->GetEnd());
    }
}

// The free block at `sector`, else at the next cylinder start.
CPartition* FreeAt(CDisk* disk, uint64_t sector) {
    // The block returned need not contain `sector`: after the second try it may begin later.
    // Callers have to check their range against the block they get.
    CPartition* p = disk->GetPartByAddress(sector);
    if (p == nullptr || !p->IsFreeSpace()) {
        p = disk->GetPartByAddress(disk->GetNextCylinderStart(sector));
    }
    return p != nullptr && p->IsFreeSpace() ? p : nullptr;
}

// Deletes a used partition as a restore replaces it: the registry learns of
// it with writes enabled, and the table is committed.
uint32_t DeleteForRestore(CDisk* disk, CPartition* part, bool correctRegistry) {
    PartGoneRef gone;
    // The registry reference has to be taken while the partition still exists; after
    // DeletePartition there is nothing left to take it from.
    if (Writes() && correctRegistry) {
        gone = Reg_TakePartGoneRef(part);
    }
    if (uint32_t r = disk->DeletePartition(part, 0, 1, 0); r != 0) {
        return ORV_ERROR(r);
    }
    if (uint32_t r = disk->Commit(0, 1); r != 0) {
        return r;
    }
    // The registry is corrected only after the table is committed, so a failed deletion or commit
    // leaves it untouched.
    if (gone.computer != nullptr) {
        Reg_Correct_PartGone(gone);
    }
    return 0;
}

// Whether the partition is the archived one itself: a deletion of it needs
// no registry correction, the restore brings it back.
bool IsArchivedPartition(CPartition* part, const A& info) {
    ObjID_tag archived{};
    std::memcpy(&archived, ArchivedBytes(info, P::kOffId), sizeof archived);
    CDisk* disk = part->GetDisk();
    if (disk == nullptr) {
        return false;
    }
    static constexpr uint8_t kZero[16] = {};
    // A disk GUID, when the archive has one, decides alone: both disk and partition GUID must
    // match. Only without it do the MBR signature and the start sector count.
    if (std::memcmp(archived.diskGuid, kZero, 16) != 0) {
        const uint8_t* guid = part->GetVolumeGptGUID();
        return std::memcmp(disk->GetDiskGptGUID(), archived.diskGuid, 16) == 0 && guid != nullptr &&
               std::memcmp(guid, archived.partGuid, 16) == 0;
    }
    // A zero signature identifies no disk, so it never matches, even against a disk whose own
    // signature is zero.
    return archived.mbrSignature != 0 && disk->GetMbrID() == archived.mbrSignature &&
           part->GetStart() == Archived<uint64_t>(info, P::kOffNewStart);
}

}  // namespace

// Turns a raw record into objects and hands them to the object form. The target becomes an
// identifier, the archive is found by handle or by the reference at the record's end, the record
// is stored on the archive, and the handle of the restored partition is written back into the
// caller's record.
uint32_t CStubMan::Vbf_ArcRestore(void* record, size_t length, _STUBACTION* pending) {
    if (record == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    if (length < sizeof(_RESTORE_INFO)) {
        return ORV_ERROR(api::kEngParamTooSmall);
    }
    auto* bytes = static_cast<uint8_t*>(record);
    auto* rec = static_cast<_RESTORE_INFO*>(record);
    // The handle is translated to an identifier written into the record itself. The target is
    // looked up from that identifier further down, and the copy kept for the replay carries it as
    // well.
    if (const uint64_t handle = rec->u64(R::kOffTargetHandle); handle != 0) {
        CBaseObj* target = FindStubObj(handle, nullptr);
        if (target == nullptr) {
            return ORV_ERROR(api::kEngBadParam);
        }
        ObjID_tag id{};
        if (uint32_t r = GetObjID(target, &id); r != 0) {
            return ORV_ERROR(r);
        }
        std::memcpy(bytes + R::kOffTargetId, &id, sizeof id);
    }
    CArchive* archive = nullptr;
    bool opened = false;
    if (const uint64_t handle = rec->u64(R::kOffArchive); handle != 0) {
        archive = ArcFromHandle(handle);
        if (archive == nullptr) {
            return ORV_ERROR(api::kEngBadArchive);
        }
        // Only a planning run with a pending action rewrites the action's parameters; a run that
        // writes uses the record as it stands.
        if (pending != nullptr && !Writes()) {
            // The replay finds the archive by its reference, the target by
            // its identifier.
            std::vector<uint8_t> copy = RecordByReference(bytes, archive);
            if (copy.empty()) {
                return ORV_ERROR(api::kEngNoMemory);
            }
            // The new block is allocated before the old one is touched, so when memory runs out
            // the pending action still has its former parameters.
            auto* params = new (std::nothrow) uint8_t[copy.size()];
            if (params == nullptr) {
                return ORV_ERROR(api::kEngNoMemory);
            }
            std::memcpy(params, copy.data(), copy.size());
            WipeBytes(&copy);
            // The old parameters are a record too and may hold a password, so they are overwritten
            // before being freed. paramsLength must still be the old length here; it is replaced
            // only afterwards.
            if (pending->params != nullptr) {
                volatile uint8_t* old = pending->params;
                for (uint64_t i = 0; i < pending->paramsLength; ++i) {
                    old[i] = 0;
                }
                delete[] pending->params;
            }
            pending->params = params;
            pending->paramsLength = copy.size();
        }
    } else {
        const imgref_* ref = RecordRef(bytes, length);
        if (ref == nullptr) {
            return ORV_ERROR(api::kEngBadParam);
        }
        // An archive marked this way cannot be opened again from its reference, so the restore
        // stops before any attempt.
        if (ref->media == kRefLocNoReopen) {
            return ORV_ERROR(kArcErrLastDisc);
        }
        if (m_pArcList == nullptr) {
            return ORV_ERROR(kBioErrInternal);
        }
        std::string password = RecordPassword(bytes);
        // Declared after the password, so its destructor runs first and blanks the text on every
        // way out of this block while the string still exists.
        struct Wiped {
            std::string* text;
            ~Wiped() { std::fill(text->begin(), text->end(), '\0'); }
        } wiped{&password};
        const auto* credentials =
            reinterpret_cast<const _NetCredentials*>(bytes + R::kOffCredentials);
        // An archive the list held before stays there: its handle may be
        // someone else's.
        std::vector<CArchive*> before;
        for (size_t i = 0; i < m_pArcList->GetCount(); ++i) {
            before.push_back(m_pArcList->At(i));
        }
        archive = Vbf_ArcGetHandle(&ref->holder, ref, password.empty() ? nullptr : password.c_str(),
                                   credentials, 1);
        if (archive == nullptr) {
            // Read at once, before another call can replace it. Only three errors, an unavailable
            // path, a missing resource and a failed open, lead to the second attempt through
            // GetArcFileToRead; any other one ends the restore.
            const uint32_t e = GetLastError();
            if (e != kArcErrPathNotAvailable && e != kArcErrResourceMissing &&
                e != api::kEngCannotOpen) {
                return ORV_ERROR(e != 0 ? e : uint32_t(api::kEngBadArchive));
            }
            // GetArcFileToRead takes a reference it may change, so it gets a private copy of the
            // full stated length, including what follows the fixed structure.
            std::vector<uint8_t> again(ref->length);
            std::memcpy(again.data(), ref, ref->length);
            auto* copy = reinterpret_cast<imgref_*>(again.data());
            if (uint32_t r =
                    GetArcFileToRead(this, copy, ref->media, &archive, nullptr,
                                     password.empty() ? nullptr : password.c_str(), credentials);
                r != 0) {
                return ORV_ERROR(r);
            }
            if (archive == nullptr) {
                return ORV_ERROR(api::kEngBadParam);
            }
        }
        // True only for an archive that was not in the list before this call. It decides below
        // whether the handle is deleted again.
        opened = std::find(before.begin(), before.end(), archive) == before.end();
    }
    // This has to come before the object form, which is called without a record and reads flags,
    // start and size from the one kept on the archive.
    if (uint32_t r = archive->SetRestoreInfo(rec); r != 0) {
        return ORV_ERROR(r);
    }
    ObjID_tag id{};
    std::memcpy(&id, bytes + R::kOffTargetId, sizeof id);
    // Kind 0 marks an identifier that was never filled in. A missing target is acceptable for a
    // complex archive, whose parts find their own disks, and for an as-is restore, which looks its
    // place up.
    CBaseObj* target = id.kind != 0 ? GetObjByID(&id, 1, 0, nullptr) : nullptr;
    if (target == nullptr && !archive->IsArcComplex() && (FlagsOf(rec) & kArcRestoreAsIs) == 0) {
        if (const uint32_t e = GetLastError(); e != 0) {
            return e;
        }
    }
    const uint32_t result = Vbf_ArcRestore(target, archive, nullptr, 1);
    // The eight bytes after the target handle carry the handle of the restored partition. It was
    // set on the archive's record, so it is copied to the caller's here, while the archive is
    // still open.
    if (const _RESTORE_INFO* kept = archive->GetRestoreInfo(); kept != nullptr) {
        rec->set_u64(R::kOffTargetHandle + 8, kept->u64(R::kOffTargetHandle + 8));
    }
    // Name and burn state are taken now because the archive may be deleted from the list just
    // below and must not be used after that.
    const std::string name = archive->GetArchiveName() != nullptr ? archive->GetArchiveName() : "";
    const bool burnt = archive->IsBurnToCD();
    if (Writes()) {
        if (opened) {
            m_pArcList->DeleteArcHandle(archive);
        }
        if ((FlagsOf(rec) & kArcRestoreEjectMedia) != 0 && !name.empty()) {
            ArcStub1EjectCD(name.c_str());
        }
        if (burnt && CritAns != nullptr) {
            int32_t code = int32_t(result);
            CritAns(kAskAfterDisc, &code);
        }
    } else if (result == kArcErrLastDisc && !name.empty()) {
        // In planning the disc is ejected only when the result says that the last disc is needed.
        ArcStub1EjectCD(name.c_str());
    }
    return result;
}

// Proves a restore possible without carrying it out: the record is copied into its by-reference
// form, marked check-only, and run through the record form on a temporary step with writes off.
uint32_t CStubMan::Vbf_ArcCheckRestore(void* record, size_t length) {
    if (record == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    if (length < sizeof(_RESTORE_INFO)) {
        return ORV_ERROR(api::kEngParamTooSmall);
    }
    auto* bytes = static_cast<uint8_t*>(record);
    auto* rec = static_cast<_RESTORE_INFO*>(record);
    CArchive* archive = ArcFromHandle(rec->u64(R::kOffArchive));
    // Only a top-level archive can be checked; a part of another archive is refused, like an
    // unknown handle.
    if (archive == nullptr || archive->GetParent() != nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    const uint64_t targetHandle = rec->u64(R::kOffTargetHandle);
    CBaseObj* target = targetHandle != 0 ? FindStubObj(targetHandle, nullptr) : nullptr;
    if (targetHandle != 0 && target == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    if (target == nullptr && !archive->IsArcComplex() && (FlagsOf(rec) & kArcRestoreAsIs) == 0) {
        return ORV_ERROR(api::kEngBadParam);
    }
    if (target != nullptr) {
        ObjID_tag id{};
        if (uint32_t r = GetObjID(target, &id); r != 0) {
            return ORV_ERROR(r);
        }
        std::memcpy(bytes + R::kOffTargetId, &id, sizeof id);
        // The caller's record is changed too: on return it names the target by identifier and its
        // target handle is zero.
        rec->set_u64(R::kOffTargetHandle, 0);
    }
    if (const imgref_* ref = archive->GetArchiveRef();
        ref != nullptr && ref->media == kRefLocNoReopen) {
        return ORV_ERROR(kArcErrLastDisc);
    }
    std::vector<uint8_t> copy = RecordByReference(bytes, archive);
    if (copy.empty()) {
        return ORV_ERROR(api::kEngNoMemory);
    }
    auto* checked = reinterpret_cast<_RESTORE_INFO*>(copy.data());
    // The flag is added to the copy only, so the caller's flags stay as they were. In an as-is
    // restore it turns a missing disk or a differing layout into an error instead of a question.
    checked->set_u16(R::kOffRestoreFlags, FlagsOf(rec) | kArcRestoreCheckOnly);

    // A planning step of its own: nothing is written, nothing is asked, and
    // the step goes with its model.
    const int32_t logging = m_DoActionLog;
    m_DoActionLog = 0;
    void* opened = nullptr;
    uint32_t r = OpenStep(&opened);
    auto* step = static_cast<CStubMan*>(opened);
    if (r == 0 && step != nullptr) {
        // Both values are saved and later put back as read, rather than adjusted in reverse, so
        // whatever the nested step does to them does not last.
        const uint32_t writes = m_writeEnable;
        const int32_t locks = m_lockEnable;
        m_writeEnable = 0;
        if (writes != 0) {
            --m_lockEnable;
        }
        // No pending action is passed, so the trial run cannot replace the parameters of a real
        // one.
        r = step->Vbf_ArcRestore(copy.data(), copy.size(), nullptr);
        m_writeEnable = writes;
        m_lockEnable = locks;
        step->CloseStep(nullptr);
    } else if (r == 0) {
        // An open that reports success but yields no step is treated as a lack of memory, so the
        // check can never pass without having run.
        r = api::kEngNoMemory;
    }
    m_DoActionLog = logging;
    WipeBytes(&copy);
    return r;
}

// Chooses the way to restore. An as-is request first finds its disk and place, a pipe ends early
// in planning, and then the kind decides: a complex archive goes part by part, a disk to its own
// restore, the rest to RestorePartitionFromArchive. A null `info` keeps the record already on the
// archive.
uint32_t CStubMan::Vbf_ArcRestore(CBaseObj* target, CArchive* archive, const _RESTORE_INFO* info,
                                  int interactive) {
    if (!CArchive::Valid(archive) || (target != nullptr && !CBaseObj::Valid(target))) {
        return ORV_ERROR(api::kEngBadParam);
    }
    if (info != nullptr) {
        if (uint32_t r = archive->SetRestoreInfo(info); r != 0) {
            return r;
        }
    }
    _RESTORE_INFO* rec = archive->GetRestoreInfo();
    const uint16_t flags = FlagsOf(rec);
    const bool complex = archive->IsArcComplex();
    // A complex archive skips this look-up, because Vbf_ArcRestoreComplex does it for each part.
    if ((flags & kArcRestoreAsIs) != 0 && !complex) {
        CDisk* disk = nullptr;
        int found = 0;
        (void)Vbf_ArcAsIsGetDisk(archive, &disk, &found, nullptr);
        // Starts as a match, so an archive without partitions to compare is not reported as
        // different. The look-up resets it first, so a failed look-up of a partition counts as a
        // difference; that is why its return value can be ignored.
        int match = 1;
        if (archive->IsArcPart() && disk != nullptr) {
            CBaseObj* place = nullptr;
            (void)Vbf_ArcAsIsGetPart(archive, disk, &place, &match, nullptr);
            // A target given by the caller wins; the place found only fills a gap.
            if (target == nullptr) {
                target = place;
            }
        } else if (disk != nullptr) {
            // For a whole disk, planning compares the archived partitions with the disk one by one
            // and stops at the first that differs. A run that writes does not compare again.
            if (archive->IsArcDisk() && !Writes()) {
                CArchive** children = nullptr;
                uint32_t count = 0;
                if (archive->GetChildren(&children, &count, 1) == 0 && children != nullptr) {
                    for (uint32_t i = 0; i < count && match != 0; ++i) {
                        if (children[i] != nullptr && children[i]->IsArcPart()) {
                            CBaseObj* place = nullptr;
                            (void)Vbf_ArcAsIsGetPart(children[i], disk, &place, &match, nullptr);
                        }
                    }
                    // Frees the array of pointers only; the child archives are not deleted here.
                    delete[] children;
                }
            }
            if (target == nullptr) {
                target = disk;
            }
        }
        // Questions belong to planning. When none can be asked, a restore with a known target goes
        // on in spite of the difference.
        const bool ask = interactive != 0 && !Writes() && CritAns != nullptr;
        if (found == 0) {
            // The look-up yields no disk when nothing was found, so a target here is one the
            // caller chose. Only then is there something to ask about.
            if (target == nullptr || (flags & kArcRestoreCheckOnly) != 0) {
                return ORV_ERROR(api::kEngTargetDiskNotFound);
            }
            int32_t none = 0;
            if (ask && CritAns(kAskDiskNotFound, &none) == 0) {
                return ORV_ERROR(api::kEngTargetDiskNotFound);
            }
        }
        if (match == 0) {
            if (target == nullptr || (flags & kArcRestoreCheckOnly) != 0) {
                return ORV_ERROR(api::kEngPartStructDiffers);
            }
            int32_t none = 0;
            if (ask && CritAns(kAskLayoutDiffers, &none) == 0) {
                return ORV_ERROR(api::kEngPartStructDiffers);
            }
        }
        if (target == nullptr) {
            return ORV_ERROR(api::kEngArchiveNotFound);
        }
    }
    if (!Writes() && IsPipe(archive)) {
        // A stream is read once: planning does not simulate it.
        if (target != nullptr && target->IsPartObj() && rec != nullptr) {
            // Planning creates nothing for a pipe, so the target itself is reported as the
            // restored partition.
            rec->set_u64(R::kOffTargetHandle + 8, target->GetHandle());
        }
        return 0;
    }
    // A complex archive counts as its own kind whatever target was passed; without a target the
    // kind is 0.
    const uint32_t kind = complex ? kKindComplex : target != nullptr ? target->GetKind() : 0;
    if (uint32_t r = archive->CheckType(kind); r != 0) {
        return ORV_ERROR(r);
    }
    if (kind == kKindComplex) {
        return Vbf_ArcRestoreComplex(archive, 0);
    }
    if (kind == kObjDisk) {
        auto* disk = static_cast<CDisk*>(target);
        // Only a disk archive can replace the whole disk, so only then is the disk checked for
        // holding the archive.
        if (archive->IsArcDisk()) {
            if (uint32_t r = Vbf_ArcCheckRestoreToItself(disk, archive, nullptr); r != 0) {
                return r;
            }
        }
        const uint32_t r = disk->Vbf_ArcRestore(archive);
        // Called whether or not the disk's restore succeeded.
        disk->BootIni_SetCorrect(1);
        return r;
    }
    if (target == nullptr || !target->IsPartObj()) {
        return ORV_ERROR(api::kEngBadParam);
    }
    return RestorePartitionFromArchive(static_cast<CPartition*>(target), archive);
}

// Takes one of three ways: a dynamic volume is written where it is, a partition of the same size
// and start is written in place, and otherwise the place is computed, the old partitions are
// deleted, a new one is created and the data goes into it. All refusals based on size or on the
// archive's location come before the first deletion.
uint32_t CStubMan::RestorePartitionFromArchive(CPartition* target, CArchive* archive) {
    _RESTORE_INFO* rec = archive->GetRestoreInfo();
    const uint16_t flags = FlagsOf(rec);
    const bool asIs = (flags & kArcRestoreAsIs) != 0;
    const bool sequential = IsSequential(archive);
    CDisk* disk = target->GetDisk();
    if (disk == nullptr || !CDisk::Valid(disk)) {
        return ORV_ERROR(api::kEngBadParam);
    }
    if (archive->IsArcPart() || archive->IsArcExtended()) {
        if (uint32_t r = Vbf_ArcCheckRestoreToItself(target, archive, nullptr); r != 0) {
            return r;
        }
    }
    A info;
    if (uint32_t r = InfoOf(archive, &info); r != 0) {
        return ORV_ERROR(r);
    }
    const uint64_t archivedSize = Archived<uint64_t>(info, P::kOffSize);
    const uint64_t archivedStart = Archived<uint64_t>(info, P::kOffNewStart);
    const uint64_t archivedFlags = Archived<uint64_t>(info, P::kOffPartFlags);
    const uint8_t type = Archived<uint8_t>(info, P::kOffHiddenMbrType);
    uint64_t minSize = 0;
    uint64_t second = 0;
    // Without a known minimum the archived size takes its place, which rules out shrinking
    // altogether.
    if (!archive->GetPartMinSize(&minSize, &second) || minSize == 0) {
        minSize = archivedSize;
    }
    uint64_t newStart = rec != nullptr ? rec->u64(R::kOffNewStart) : 0;
    uint64_t newSize = rec != nullptr ? rec->u64(R::kOffNewSize) : 0;
    // Kept apart because newSize is changed below, by the as-is defaults and by shrinking. The
    // final resize needs the size that was really asked for, with 0 meaning none.
    const uint64_t requestedSize = newSize;
    if (asIs) {
        // In an as-is restore zero means not given, and the archived start and size stand in.
        newStart = newStart != 0 ? newStart : archivedStart;
        newSize = newSize != 0 ? newSize : archivedSize;
    }
    auto done = [&](CPartition* restored) {
        if (rec != nullptr) {
            rec->set_u64(R::kOffTargetHandle + 8, restored->GetHandle());
        }
    };

    // The volume of a dynamic disk is restored where it is.
    if (disk->IsDynamic()) {
        if (target->IsFreeSpace()) {
            return ORV_ERROR(api::kEngPartNotValid);
        }
        int fit = 0;
        // With 1000 sectors archived and a minimum of 600, a volume of 800 is restored with
        // fitting. A volume of exactly 600 is refused, as is any smaller volume for an archive
        // read as a stream.
        if (target->GetVolumeSize() < archivedSize) {
            if (sequential || target->GetVolumeSize() <= minSize) {
                return ORV_ERROR(api::kEngNoFreeSpace);
            }
            fit = 1;
        }
        uint32_t r = target->Vbf_ArcRestore(archive, fit, 1, 0, 100);
        if (r == 0) {
            done(target);
        }
        return r;
    }
    if (Writes() && disk->IsEmpty()) {
        // Results 0 and 1 are both accepted; any other ends the restore.
        if (uint32_t r = disk->InitDiskIfEmpty(0, 0); r != 0 && r != 1) {
            return ORV_ERROR(r);
        }
    }

    // Over the same partition, unchanged: written in place.
    if ((flags & kArcRestoreNoInPlace) == 0 && !target->IsFreeSpace() &&
        target->GetVolumeSize() == archivedSize &&
        (newStart == 0 || newStart == target->GetStart())) {
        // Writing in place would put the data over an encrypted volume, so that is refused before
        // any write.
        if (target->IsEncryptedByBitlocker()) {
            return ORV_ERROR(api::kEngRestoreOverEncrypted);
        }
        // The table stays as it is (the partition's restore commits the
        // flags it changes): a commit here would also put boot code into
        // an MBR that has none, a Mac's hybrid one say.
        const uint32_t r = target->Vbf_ArcRestore(archive, 0, 1, 0, 100);
        if (r == 0) {
            done(target);
        }
        return r;
    }

    // Where the new partition goes, decided before anything is deleted:
    // a refusal leaves the disk as it was.
    uint64_t placeFirst = 0;
    uint64_t placeLast = 0;
    std::vector<CPartition*> doomed;
    if (asIs) {
        // The last sector is included in the range: start 2048 and size 1000 give 3047.
        const uint64_t last = newStart + newSize - 1;
        placeFirst = newStart;
        placeLast = last;
        // With a null target the call refuses nothing and only fills in the partition holding the
        // archive.
        CPartition* holder = nullptr;
        (void)Vbf_ArcCheckRestoreToItself(nullptr, archive, &holder);
        for (CPartition* p = disk->GetFirstPartitionEx(); p != nullptr;
             p = disk->GetNextPartitionEx(p)) {
            // What remains is every used partition sharing at least one sector with the new range.
            // The extended partition itself is passed over; it is dealt with after the deletions,
            // if they emptied it.
            if (p->IsFreeSpace() || p->IsExtended() || p->GetEnd() < newStart ||
                p->GetStart() > last) {
                continue;
            }
            // The holder is compared by disk and start as well as by pointer. The check comes
            // while the list is still being gathered, so finding the archive's own partition stops
            // the restore with nothing deleted.
            if (holder != nullptr && (p == holder || (p->GetDisk() == holder->GetDisk() &&
                                                      p->GetStart() == holder->GetStart()))) {
                return ORV_ERROR(CPartition::IsBackupHaven(p) ? api::kEngBackupHavenCrosslink
                                                              : api::kEngRestoreToItself);
            }
            doomed.push_back(p);
        }
        // Joins the ranges the deletions will free. For neighbours at 1000-1999 and 2000-2999 each
        // range stops at the other partition, and only their union, 1000-2999, shows the real
        // room.
        for (CPartition* p : doomed) {
            uint64_t first = 0;
            uint64_t end = 0;
            RangeAfterDelete(disk, p, &first, &end);
            placeFirst = std::min(placeFirst, first);
            placeLast = std::max(placeLast, end);
        }
        // Nothing lies in the way, so the range has to fall into an existing free block.
        if (doomed.empty()) {
            CPartition* free = FreeAt(disk, newStart);
            if (free == nullptr) {
                return ORV_ERROR(api::kEngPartNotValid);
            }
            placeFirst = free->GetStart();
            placeLast = free->GetEnd();
        }
        if (newStart < placeFirst || last > placeLast) {
            return ORV_ERROR(api::kEngNoFreeSpace);
        }
    } else if (!target->IsFreeSpace()) {
        // The partition to be replaced has to hold the minimum by itself, although the free blocks
        // beside it count towards the final place.
        if (target->GetSize() < minSize) {
            return ORV_ERROR(api::kEngNoFreeSpace);
        }
        RangeAfterDelete(disk, target, &placeFirst, &placeLast);
        doomed.push_back(target);
    } else {
        placeFirst = target->GetStart();
        placeLast = target->GetEnd();
    }
    const uint64_t placeSize = placeLast - placeFirst + 1;
    uint64_t needed = archivedSize;
    int fit = 0;
    // With 1000 sectors archived and a place of 800, a request of 0 or 900 becomes 800, while a
    // request of 700 stays. The record is updated to agree. An as-is restore keeps its size and
    // fails below if it does not fit.
    if (placeSize < archivedSize && !asIs && (newSize == 0 || newSize > placeSize)) {
        newSize = placeSize;
        if (rec != nullptr) {
            rec->set_u64(R::kOffNewSize, newSize);
        }
    }
    // Continuing with 700 and a minimum of 600, `needed` becomes 700 and the file system is
    // fitted. For a stream `needed` stays at 1000 and the test below refuses it.
    if (placeSize < archivedSize && !sequential && newSize >= minSize && newSize < archivedSize) {
        needed = newSize;
        fit = 1;
    }
    if (needed > placeSize || needed == 0) {
        return ORV_ERROR(api::kEngNoFreeSpace);
    }

    // The target gives way.
    const bool replaced = !asIs && !target->IsFreeSpace();
    // Everything wanted from the target is read now, since the object must not be used after its
    // deletion.
    const bool wasHidden = replaced && target->IsHidden();
    const bool wasBootable = replaced && target->IsBootable();
    const uint64_t oldStart = target->GetStart();
    bool logicalGone = false;
    for (CPartition* p : doomed) {
        // Recorded before the deletion for the same reason; it says whether the extended partition
        // may have become empty.
        logicalGone = logicalGone || !p->IsPrimary();
        if (uint32_t r = DeleteForRestore(disk, p, !IsArchivedPartition(p, info)); r != 0) {
            return r;
        }
    }
    // An extended partition the deletions left empty goes too.
    if (CExtendedPartition* ext = disk->GetExtended();
        asIs && logicalGone && ext != nullptr && ext->IsEmpty()) {
        if (uint32_t r = disk->DeleteExtended(); r != 0) {
            return ORV_ERROR(r);
        }
        if (uint32_t r = disk->Commit(0, 1); r != 0) {
            return r;
        }
    }
    // The free block is looked up anew, because the blocks known before the deletions may have
    // merged. An as-is restore probes the middle of its range, 1250 for start 1000 and size 500,
    // so a start slightly before the block is still found and moved to the block's edge below.
    CPartition* place =
        asIs ? FreeAt(disk, newStart + newSize / 2) : (replaced ? FreeAt(disk, oldStart) : target);
    if (place == nullptr || !place->IsFreeSpace()) {
        return ORV_ERROR(api::kEngPartNotValid);
    }

    uint64_t start = asIs ? newStart : place->CorrectNewStart(place->GetStart());
    if (start < place->GetStart()) {
        start = place->GetStart();
    }
    // If the aligned start leaves too little room, the partition is set against the end of the
    // block: in 1000-1999 with 950 needed, a start of 1100 moves to 1050. An as-is restore is
    // refused instead, since its place must not shift.
    if (start + needed - 1 > place->GetEnd()) {
        if (asIs || needed > place->GetSize()) {
            return ORV_ERROR(api::kEngNoFreeSpace);
        }
        start = place->GetEnd() - needed + 1;
    }
    CPartition* made = nullptr;
    if (uint32_t r = disk->CreatePartition1(type, start, needed, &made, 1); r != 0) {
        return ORV_ERROR(r);
    }
    // Success without a partition is possible as far as this code is concerned, so the pointer is
    // tested on its own.
    if (made == nullptr) {
        return ORV_ERROR(api::kEngPartNotValid);
    }
    if (disk->DiskType == kDiskGpt) {
        made->SetVolumeGptTypeGUID(ArchivedBytes(info, P::kOffPartTypeGuid));
        const uint8_t* guid = ArchivedBytes(info, P::kOffPartGuid);
        // The archived partition GUID is taken over only on the disk it came from and only if no
        // other partition carries it; otherwise the new partition keeps the one it was created
        // with.
        if (std::memcmp(disk->GetDiskGptGUID(), ArchivedBytes(info, P::kOffDiskGptGuid), 16) == 0 &&
            made->IsGptGUIDUnique(guid, 1)) {
            made->SetVolumeGptGUID(guid);
        }
    } else {
        // The archived type, not the one a new partition of that size
        // would get.
        if (type != 0 && made->GetType() != type) {
            made->SetType(type);
        }
        const bool primary = made->IsPrimary() && !made->IsExtended();
        if (((archivedFlags & kPartFlagHidden) != 0 || (replaced && wasHidden)) &&
            !made->IsHidden()) {
            (void)made->HidePartition(0);
        } else if (replaced && !wasHidden && made->IsHidden() && !primary) {
            (void)made->UnHidePartition();
        }
        // The boot flag is carried over from the partition replaced, not from the archive.
        if (replaced && wasBootable) {
            (void)made->MakeBootable(0);
        }
    }
    // The new entry is committed before its contents are restored into it.
    if (uint32_t r = disk->Commit(0, 1); r != 0) {
        return r;
    }
    if (uint32_t r = made->Vbf_ArcRestore(archive, fit, 1, 0, 100); r != 0) {
        return r;
    }
    // A size asked for that the copy did not give: the partition is resized
    // to it, its file system with it.
    if (fit == 0 && requestedSize != 0 && requestedSize != made->GetSize() && !made->IsExtended() &&
        !disk->IsDynamic()) {
        // Reached when the full archived size was restored and another was asked for: 1000 sectors
        // archived and 1500 requested are first restored as 1000, then resized to 1500 from the
        // same start. A fitted restore already has its final size.
        _MOVE_PARTITION_INFO move{};
        move.moveFlags = kMoveAutoresize;
        move.NewStart = made->GetStart();
        move.NewSize = requestedSize;
        move.partition.handle = made->GetHandle();
        if (uint32_t r = disk->MovePartition(&move, 1, 1, 0, 0); r != 0) {
            return ORV_ERROR(r);
        }
        if (uint32_t r = disk->Commit(0, 1); r != 0) {
            return r;
        }
        // The move may have replaced the partition object, so it is found again by its start,
        // which the resize kept.
        made = disk->GetPartByStart(move.NewStart);
        if (made == nullptr) {
            return ORV_ERROR(api::kEngPartNotValid);
        }
    }
    disk->BootIni_SetCorrect(1);
    done(made);
    return 0;
}

// Restores each part to its own disk as an as-is restore. With checkOnly set, partitions and disks
// are only locked and released again.
uint32_t CStubMan::Vbf_ArcRestoreComplex(CArchive* archive, int checkOnly) {
    if (!CArchive::Valid(archive)) {
        return ORV_ERROR(api::kEngBadParam);
    }
    // With writes enabled, the whole list is first gone through as a check, so a missing disk or a
    // failing lock is reported before the first part is written. The inner call has checkOnly set
    // and does not recurse further.
    if (checkOnly == 0 && Writes()) {
        if (uint32_t r = Vbf_ArcRestoreComplex(archive, 1); r != 0) {
            return r;
        }
    }
    CArchive** parts = nullptr;
    uint32_t count = 0;
    if (uint32_t r = archive->GetChildren(&parts, &count, 1); r != 0) {
        return ORV_ERROR(r);
    }
    // Owns the pointer array alone, so it is freed on every return while the child archives stay.
    std::unique_ptr<CArchive*[]> owned(parts);
    if (parts == nullptr || count == 0) {
        return 0;
    }
    // Disks a part may go to when its own is gone: empty ones, and GPT
    // disks holding only a Microsoft reserved partition.
    std::vector<CDisk*> candidates;
    // The list is built once, before the first part is restored. A disk that received an earlier
    // part stays on it, but a disk carrying the archived identity is always preferred.
    if (CComputer* computer = GetComputer(); computer != nullptr) {
        for (CBaseObj* o = computer->GetHead(); o != nullptr; o = computer->GetNextObj(o)) {
            if (!CDisk::Valid(o)) {
                continue;
            }
            auto* d = static_cast<CDisk*>(o);
            std::vector<CPartition*> used = d->GetUsedPartitions();
            if (d->IsEmpty() || (d->DiskType == kDiskGpt && used.size() == 1 && used[0]->IsMsr())) {
                candidates.push_back(d);
            }
        }
    }
    // Of the parent's flags only kArcRestorePartsFlag is handed to the parts; the others are
    // dropped when each part's record is built.
    const uint16_t parentFlags = FlagsOf(archive->GetRestoreInfo());
    uint32_t first = 0;
    uint32_t last = 0;
    for (uint32_t i = 0; i < count; ++i) {
        CArchive* part = parts[i];
        // Children of any other kind are skipped without an error.
        if (part == nullptr || !(part->IsArcPart() || part->IsArcDisk() || part->IsArcMbr() ||
                                 part->IsArcFirstTrack())) {
            continue;
        }
        CDisk* disk = nullptr;
        int found = 0;
        uint32_t r = Vbf_ArcAsIsGetDisk(part, &disk, &found, &candidates);
        // A part without a disk ends the loop in both passes. An earlier error keeps its place as
        // the result.
        if (r != 0 || disk == nullptr) {
            if (first == 0) {
                first = r != 0 ? r : uint32_t(api::kEngTargetDiskNotFound);
            }
            break;
        }
        if (part->IsArcPart()) {
            A info;
            r = InfoOf(part, &info);
            CBaseObj* place = nullptr;
            int match = 0;
            if (r == 0) {
                r = Vbf_ArcAsIsGetPart(part, disk, &place, &match, &info);
            }
            if (r == 0 && place != nullptr) {
                // Each part gets a fresh record with the archived start and size, so
                // RestorePartitionFromArchive aims at the original range and not at the extent of
                // the block found.
                _RESTORE_INFO partRec;
                std::memset(partRec.raw, 0, sizeof partRec.raw);
                partRec.set_u32(R::kOffRecordLength, uint32_t(sizeof partRec.raw));
                partRec.set_u64(R::kOffTargetHandle, place->GetHandle());
                partRec.set_u64(R::kOffArchive, part->GetHandle());
                partRec.set_u64(R::kOffNewStart, Archived<uint64_t>(info, P::kOffNewStart));
                partRec.set_u64(R::kOffNewSize, Archived<uint64_t>(info, P::kOffSize));
                partRec.set_u16(R::kOffRestoreFlags,
                                uint16_t(kArcRestoreAsIs | (parentFlags & kArcRestorePartsFlag)));
                r = part->SetRestoreInfo(&partRec);
                if (r == 0) {
                    // Switched on for this part only and off again after it, whether the part
                    // succeeded or failed.
                    disk->SetNoTreatToEPRAlignment(1);
                    if (checkOnly != 0) {
                        auto* p = static_cast<CPartition*>(place);
                        if ((r = p->LockToWriteEx(0, 1)) == 0) {
                            p->UnLockEx();
                        } else {
                            r = ORV_ERROR(r);
                        }
                    } else {
                        // The record was set just above, so none is passed, and no questions are
                        // asked for single parts.
                        r = Vbf_ArcRestore(place, part, nullptr, 0);
                    }
                    disk->SetNoTreatToEPRAlignment(0);
                }
            } else if (r == 0) {
                r = api::kEngPartStructDiffers;
            }
        } else if (checkOnly != 0) {
            if ((r = disk->Lock(6)) == 0) {
                disk->UnLock();
            } else {
                r = ORV_ERROR(r);
            }
        } else {
            r = Vbf_ArcRestore(disk, part, nullptr, 0);
        }
        last = r;
        if (r != 0 && first == 0) {
            first = r;
        }
        // A check stops at the first failure. A real run goes on with the remaining parts, unless
        // it was aborted.
        if (r != 0 && (checkOnly != 0 || r == kBioErrAborted)) {
            break;
        }
    }
    // The first failure wins even if later parts succeed: results of 0, an error and 0 return that
    // error.
    return first != 0 ? first : last;
}

// Finds the partition that holds the archive, by its reference, then its host partition, then its
// path, and compares it with the target. With a null target it only reports the holder.
uint32_t CStubMan::Vbf_ArcCheckRestoreToItself(CBaseObj* target, CArchive* archive,
                                               CPartition** holder) {
    if (holder != nullptr) {
        *holder = nullptr;
    }
    // An archive in network storage lies on no local partition, so it cannot be overwritten here.
    if (archive == nullptr || archive->UseNetStoredFile()) {
        return 0;
    }
    // The partition holding the archive, in this step's model.
    CPartition* host = nullptr;
    const imgref_* ref = archive->GetArchiveRef();
    if (ref != nullptr && ref->media == kRefLocPartition && ref->holder.kind != 0) {
        CBaseObj* obj = GetObjByID(&ref->holder, 1, 0, nullptr);
        host = obj != nullptr && obj->IsPartObj() ? static_cast<CPartition*>(obj) : nullptr;
    }
    if (host == nullptr && archive->GetHostPartition() != nullptr) {
        // The host partition may belong to another step's model, so it goes through its identifier
        // to reach the matching object of this one.
        ObjID_tag id{};
        if (GetObjID(archive->GetHostPartition(), &id) == 0) {
            CBaseObj* obj = GetObjByID(&id, 1, 0, nullptr);
            host = obj != nullptr && obj->IsPartObj() ? static_cast<CPartition*>(obj) : nullptr;
        }
    }
    if (host == nullptr && archive->GetArchiveName() != nullptr) {
        std::string path = archive->GetArchiveName();
        host = GetPartByPath(path.data(), 0);
    }
    // The Backup Haven keeps archives: a partition restore never goes over
    // it, wherever this archive lies (a settings switch allows it).
    const bool partitionArchive = archive->IsArcPart() || archive->IsArcExtended();
    // With no holder known, only the rule about the Backup Haven is left to apply.
    if (host == nullptr) {
        if (target != nullptr && target->IsPartObj() && partitionArchive && !AllowHaven() &&
            CPartition::IsBackupHaven(static_cast<CPartition*>(target))) {
            return ORV_ERROR(api::kEngRestoreOverBh);
        }
        return 0;
    }
    if (holder != nullptr) {
        *holder = host;
    }
    if (target == nullptr) {
        return 0;
    }
    CDisk* hostDisk = host->GetDisk();
    if (hostDisk == nullptr) {
        return 0;
    }
    if (target->GetKind() == kObjDisk) {
        // A disk archive lying on the target disk is refused, except when it lies in the Backup
        // Haven and the settings switch is off.
        if (archive->IsArcDisk() && !(CPartition::IsBackupHaven(host) && !AllowHaven()) &&
            static_cast<CDisk*>(target)->GetDiskNumber() == hostDisk->GetDiskNumber()) {
            return ORV_ERROR(api::kEngRestoreToItself);
        }
        return 0;
    }
    if (!target->IsPartObj() || !partitionArchive) {
        return 0;
    }
    auto* part = static_cast<CPartition*>(target);
    CDisk* disk = part->GetDisk();
    if (disk == nullptr) {
        return 0;
    }
    // The target also counts as the holder when it encloses it: a target at 1000-5000 on the same
    // disk covers a holder at 2000-3000.
    const bool same =
        part == host || (disk->GetDiskNumber() == hostDisk->GetDiskNumber() &&
                         part->GetStart() <= host->GetStart() && host->GetEnd() <= part->GetEnd());
    if (same) {
        // Free space overwrites no archive, so it passes even if its range matches.
        return part->IsFreeSpace() ? 0 : ORV_ERROR(api::kEngRestoreToItself);
    }
    if (!AllowHaven() && CPartition::IsBackupHaven(part)) {
        return ORV_ERROR(api::kEngRestoreOverBh);
    }
    return 0;
}

// Finds the disk an archive came from by its identity. `found` is set only for the real disk; a
// substitute from `candidates` also returns 0 but leaves it at 0, so callers can tell the two
// apart.
uint32_t CStubMan::Vbf_ArcAsIsGetDisk(CArchive* archive, CDisk** disk, int* found,
                                      const std::vector<CDisk*>* candidates) {
    if (found != nullptr) {
        *found = 0;
    }
    if (archive == nullptr || disk == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    *disk = nullptr;
    A info;
    std::memset(info.raw, 0, sizeof info.raw);
    uint32_t r =
        archive->IsArcHdrTypeVHD() ? archive->GetInfoFromIndexFile(&info) : InfoOf(archive, &info);
    if (r != 0) {
        return ORV_ERROR(r);
    }
    CComputer* computer = GetComputer();
    if (computer == nullptr) {
        return GetLastError() != 0 ? GetLastError() : uint32_t(kBioErrInternal);
    }
    // The archived disk's identity: a disk archive keeps the disk's record,
    // a partition archive its partition's, whose identifier names its disk.
    ObjID_tag id{};
    std::memcpy(&id, ArchivedBytes(info, archive->IsArcDisk() ? _DISK_INFO::kOffId : P::kOffId),
                sizeof id);
    static constexpr uint8_t kZero[16] = {};
    // The GUID takes precedence; the MBR signature is used only when the GUID is all zero.
    const bool byGuid = std::memcmp(id.diskGuid, kZero, 16) != 0;
    if (!byGuid && id.mbrSignature == 0) {
        return ORV_ERROR(api::kEngTargetDiskNotFound);
    }
    // Strict: the identity itself, never a disk that only has the number.
    std::vector<CDisk*> carriers;
    for (CBaseObj* o = computer->GetHead(); o != nullptr; o = computer->GetNextObj(o)) {
        if (!CDisk::Valid(o)) {
            continue;
        }
        auto* d = static_cast<CDisk*>(o);
        if (byGuid ? std::memcmp(d->GetDiskGptGUID(), id.diskGuid, 16) == 0
                   : d->GetMbrID() == id.mbrSignature) {
            carriers.push_back(d);
        }
    }
    if (carriers.size() == 1) {
        *disk = carriers[0];
        if (found != nullptr) {
            *found = 1;
        }
        return 0;
    }
    // Two disks with the same identity, a disk and its clone for instance, are ambiguous. The
    // restore is refused and the candidates are not tried.
    if (carriers.size() > 1) {
        return ORV_ERROR(api::kEngDiskCollision);
    }
    if (candidates != nullptr) {
        // The first candidate that is still valid is taken, so their order matters.
        for (CDisk* d : *candidates) {
            if (CDisk::Valid(d)) {
                *disk = d;
                return 0;
            }
        }
    }
    return ORV_ERROR(api::kEngTargetDiskNotFound);
}

// Finds the block at the archived start and says through `match` whether the archive fits the
// layout there. A difference is not an error: the block is still returned with result 0 and the
// caller decides.
uint32_t CStubMan::Vbf_ArcAsIsGetPart(CArchive* archive, CDisk* disk, CBaseObj** part, int* match,
                                      const _GET_ARCHIVE_INFO* info) {
    if (match != nullptr) {
        *match = 0;
    }
    if (archive == nullptr || disk == nullptr || part == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    *part = nullptr;
    if (!archive->IsArcPart()) {
        return ORV_ERROR(api::kEngBadParam);
    }
    A own;
    if (info == nullptr) {
        if (uint32_t r = InfoOf(archive, &own); r != 0) {
            return ORV_ERROR(r);
        }
        info = &own;
    }
    const uint64_t flags = Archived<uint64_t>(*info, P::kOffPartFlags);
    (void)flags;
    const uint64_t start = Archived<uint64_t>(*info, P::kOffNewStart);
    // On a dynamic disk the archived volume size is compared if it was recorded; otherwise the
    // partition size is.
    const uint64_t size = Archived<uint64_t>(*info, P::kOffVolumeSize) != 0 && disk->IsDynamic()
                              ? Archived<uint64_t>(*info, P::kOffVolumeSize)
                              : Archived<uint64_t>(*info, P::kOffSize);
    CPartition* p = disk->GetPartByAddress(start);
    if (p == nullptr) {
        p = disk->GetPartByAddress(disk->GetNextCylinderStart(start));
    }
    if (p == nullptr) {
        return ORV_ERROR(api::kEngPartStructDiffers);
    }
    *part = p;
    // Free space counts as a match whatever its size; whether the archive fits is settled later by
    // the restore.
    bool same = p->IsFreeSpace();
    // For an archive with start 2048 and size 1000, a partition at 2048 of 1200 sectors gives no
    // match, and neither does an extended partition.
    if (!same && !p->IsExtended() && p->GetStart() == start) {
        same = (p->IsDynamic() ? p->GetVolumeSize() : p->GetSize()) == size;
    }
    if (match != nullptr) {
        *match = same ? 1 : 0;
    }
    return 0;
}
