// Backup into a sector archive (act 274), its size prediction (act 297),
// the refusal to back up into the object backed up, and the largest file
// a target volume takes.
#include "entry/arc/arc_backup.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "archive/imgref.h"
#include "archive/na_lib.h"
#include "core/api/result_codes.h"
#include "entry/arc/arc_handles.h"
#include "entry/arc/arc_stage.h"
#include "entry/stub1man.h"
#include "entry/stub_action.h"
#include "orv/acts.h"
#include "runtime/engine_state.h"
#include "runtime/log_api.h"
#include "stub1/act_records.h"
#include "stub1/arc/arc.h"
#include "stub1/arc/arc_names.h"
#include "stub1/arc/arcdisk.h"
#include "stub1/break_guard.h"
#include "stub1/cdb_burn.h"
#include "stub1/disk.h"
#include "stub1/part.h"
#include "stub1/teletype.h"
#include "zodure/zodure.h"

namespace {
constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kGiB = uint64_t{1} << 30;
constexpr uint64_t kTiB = uint64_t{1} << 40;
constexpr uint32_t kMessageMB = 861;
constexpr uint32_t kMessageGB = 862;
constexpr uint32_t kMessageTB = 863;

using B = _BACKUP_INFO;
// Both entry points refuse a record shorter than this fixed part, so fields at fixed offsets are
// read without a bounds check of their own. Only texts in the variable tail need one, and TextIn
// does it.
constexpr size_t kMinRecord = sizeof(_BACKUP_INFO);
// The index partition is packed without padding: one flag byte, then an 8-byte handle at 1, then
// the identifier at 1 + 8 = 9.
constexpr size_t kOffIndexPartFlag = B::kOffTargetIndex;
constexpr size_t kOffIndexPartHandle = B::kOffTargetIndex + 1;
constexpr size_t kOffIndexPartId = B::kOffTargetIndex + 9;
constexpr size_t kIdSize = sizeof(ObjID_tag);

// Settings record fields the backup reads.
constexpr size_t kOffSetBurnByte = 1593;
// The text takes 512 bytes from 1594 and so ends where the first word starts, at 2106. The second
// word follows 4 bytes later, at 2110.
constexpr size_t kOffSetBurnText = 1594;
constexpr size_t kSetBurnTextSize = 512;
constexpr size_t kOffSetBurnWord1 = 2106;
constexpr size_t kOffSetBurnWord2 = 2110;
constexpr size_t kOffSetDefaultLevel = 11126;
// Of the 64-bit options at 39: the Backup Haven partition is no target.
constexpr uint64_t kSetRefuseHavenTarget = 0x4000000;

constexpr int32_t kQuestionYesNo = 273;
constexpr int32_t kQuestionAfterDisc = 287;
constexpr uint32_t kMessageReplace = 1203;
constexpr uint32_t kMessageReplaceEncrypted = 1204;
constexpr uint32_t kReplaceQuestionFlags = 0x9000000;
constexpr uint32_t kMessageFat32Split = 47;
constexpr uint32_t kFat32QuestionFlags = 0xC5000000;
constexpr uint32_t kMessageSizeLine = 764;
constexpr uint32_t kMessageDiscsLine = 766;

// Read afresh from the record at each use, because Vbf_ArcBackup changes the flags on the way. A
// value kept from before those changes would be stale.
uint32_t Flags(const uint8_t* r) {
    return rec::LoadLe32(r + B::kOffBackupFlags);
}
void SetFlags(uint8_t* r, uint32_t flags) {
    rec::StoreLe32(r + B::kOffBackupFlags, flags);
}

// A NUL-ended text at `at` that lies wholly inside the record; null when
// it runs past the end.
const char* TextIn(const uint8_t* r, size_t length, size_t at) {
    // Offset 0 stands for a text that was not given. The test against the length must come before
    // the search, as length - at would wrap for an offset past the end.
    if (at == 0 || at >= length) {
        return nullptr;
    }
    const void* nul = std::memchr(r + at, 0, length - at);
    return nul != nullptr ? reinterpret_cast<const char*>(r + at) : nullptr;
}

// With no callback installed the answer is 0. Both callers take that as a refusal: the replace
// question aborts on 0, the FAT32 question on anything but 1.
int32_t Ask(uint32_t message, uint32_t flags) {
    _CRIT_MESSAGE question{getMessage(int32_t(message)), flags};
    return CritAns != nullptr ? CritAns(kQuestionYesNo, reinterpret_cast<int32_t*>(&question)) : 0;
}

// The record with another archive file name: the fields behind the name
// (the variable tail and the texts the offsets at 2106, 2114, 2122 and
// 2126 point at) move with it. Empty when the record's own name does not
// end inside it.
std::vector<uint8_t> Renamed(const uint8_t* r, size_t length, const std::string& name) {
    const char* old = TextIn(r, length, B::kOffArchive);
    if (old == nullptr) {
        return {};
    }
    // Both ends count the closing NUL, so they are the offsets of the first byte behind the old
    // and the new name.
    const size_t oldEnd = B::kOffArchive + std::strlen(old) + 1;
    const size_t newEnd = B::kOffArchive + name.size() + 1;
    std::vector<uint8_t> out(r, r + B::kOffArchive);
    out.insert(out.end(), name.c_str(), name.c_str() + name.size() + 1);
    out.insert(out.end(), r + oldEnd, r + length);
    for (const size_t field :
         {size_t(B::kOffExcludeOffset), size_t(B::kOffWritersOffset),
          size_t(B::kOffBaseArchivePathOffset), size_t(B::kOffLongLabelOffset)}) {
        // An offset below the old end, including 0 for a text not given, points at nothing that
        // moved and stays. Others shift by the difference of the names: if the new one is 4
        // characters longer, offset 3000 becomes 3004.
        const uint32_t at = rec::LoadLe32(out.data() + field);
        if (at >= oldEnd) {
            rec::StoreLe32(out.data() + field, uint32_t(at - oldEnd + newEnd));
        }
    }
    // The stated length must follow the new size, or readers that trust the field would cut the
    // tail or run past it.
    rec::StoreLe32(out.data() + B::kOffRecordLength, uint32_t(out.size()));
    return out;
}

// Whether an archive file is already where the record names one: 0 when
// it opens, its open error otherwise (0x10036 for a wrong or missing
// password of an enciphered one).
uint32_t ProbeExisting(CModelRoot* manager, CPartition* host, const char* index, const char* name,
                       const char* password, const _NetCredentials* credentials) {
    // The reference comes from the C heap, so it is released with free rather than delete. The
    // same holds for the other references made below.
    std::unique_ptr<imgref_, decltype(&std::free)> ref(
        CreateEmptyRef3(index, name, ARCHIV_GUID{}, 0, nullptr), &std::free);
    if (ref == nullptr) {
        return api::kEngNoMemory;
    }
    // The probe is an object of its own, outside the archive list, so opening and closing it does
    // not disturb an archive a caller holds open.
    CNewArchive probe(manager);
    uint32_t r = probe.Create(host, ref.get(), password, credentials);
    if (r == 0) {
        r = probe.Open(0, 0);
        probe.Close(1);
    }
    return r;
}

// A plain host path the backup may stage beside: not on a model
// partition, not a burn, not the trial backup's null archive.
bool Stageable(const char* name, const char* index, CPartition* target, uint32_t flags) {
    return target == nullptr && name != nullptr && name[0] == '/' &&
           std::strcmp(name, kNullArchiveName) != 0 && (index == nullptr || index[0] == '\0') &&
           (flags & (kArcBackupBurn | kBackupToNull)) == 0;
}

// The source's size the progress lines show.
void SizeLines(uint64_t bytes, bool burn) {
    char number[32];
    uint32_t unit = 0;
    // The unit comes back as a message number, not as text, so that getMessage can supply the
    // wording.
    ArcBackupSizeText(bytes, number, sizeof number, &unit);
    CStub1Teletype(0, kMessageSizeLine, number, getMessage(int32_t(unit)));
    if (burn) {
        const ArcBackupDiscs d = ArcBackupDiscsNeeded(bytes);
        CStub1Teletype(0, kMessageDiscsLine, unsigned(d.cd), unsigned(d.dvd), unsigned(d.bd));
    }
}

}  // namespace

int CStubMan::m_VbfArcBackupComplex = 0;

// The flag is static and thus shared by all managers. While it is on, Vbf_ArcBackup passes 0
// instead of 1 to CDB_CloseSessions after a burn. Turning it off also resets the disc count, so
// the next run starts anew.
void CStubMan::Vbf_SetArcBackupComplex(int on) {
    m_VbfArcBackupComplex = on;
    if (on == 0) {
        CDB_ResetCurrentDiskNumber();
    }
}

uint64_t CStubMan::GetMaxFileSizeBytes(CPartition* part, const char*) {
    // An unformatted partition reports type 0, FAT16's: it has no limit of
    // its own.
    if (!CPartition::Valid(part) || !part->IsFormatted()) {
        // This is 4 GiB less one byte. A null or invalid partition gets the same answer as an
        // unformatted one.
        return 0xFFFFFFFFull;
    }
    return part->GetMaxFileSizeBytes();
}

uint64_t stub1GetMaxFileSizeBytes(CPartition* part, const char* unused) {
    CStubMan* man = stubGetMan(0);
    // Without a manager the answer is all ones, in effect no limit, unlike the 4 GiB fallback of
    // the method itself.
    return man != nullptr ? man->GetMaxFileSizeBytes(part, unused) : ~uint64_t{0};
}

// Sizes are cut, not rounded. Below 1 GiB the text is whole MiB, so anything under 1 MiB reads
// "0"; above that it has one digit after the point.
void ArcBackupSizeText(uint64_t bytes, char* number, size_t room, uint32_t* unitMessage) {
    const uint64_t mib = bytes / kMiB;
    if (bytes < kGiB) {
        std::snprintf(number, room, "%u", unsigned(mib));
        *unitMessage = kMessageMB;
    } else if (bytes < kTiB) {
        // The remainder runs from 0 to 1023, and dividing by 103 keeps the digit within 0 to 9, as
        // 1023 / 103 = 9. A divisor of 102 would give 10 at the top. For example, 1 GiB + 300 MiB
        // gives 300 / 103 = 2 and reads "1.2".
        std::snprintf(number, room, "%u.%u", unsigned(bytes / kGiB), unsigned((mib % 1024) / 103));
        *unitMessage = kMessageGB;
    } else {
        const uint64_t gib = bytes / kGiB;
        std::snprintf(number, room, "%u.%u", unsigned(bytes / kTiB), unsigned((gib % 1024) / 103));
        *unitMessage = kMessageTB;
    }
}

// Each count is the whole discs filled plus one, so it is at least 1 and an exact multiple asks
// for one more: 699 MiB needs 1 CD, 700 MiB needs 2. For 10 GiB (10240 MiB) the result is 15 CDs,
// 3 DVDs or 1 BD.
ArcBackupDiscs ArcBackupDiscsNeeded(uint64_t bytes) {
    const uint64_t mib = bytes >> 20;
    return {uint32_t((mib + 700) / 700), uint32_t((mib + 4700) / 4700),
            uint32_t((mib + 23306) / 23306)};
}

// Checks the record, finds source, target and base, completes the queued copy and settles the
// split size. Then m_writeEnable decides: at 0 the plan is only checked, otherwise the archive is
// written. The caller's record is edited in place throughout (identifiers, password, level, split
// size, flags), so it must be writable and does not come back as it was passed.
uint32_t CStubMan::Vbf_ArcBackup(void* record, size_t length, _STUBACTION* pending,
                                 CPartition** parts) {
    if (record == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    // This must come before the first field is read, as the length field itself lies in the fixed
    // part.
    if (length < kMinRecord) {
        return ORV_ERROR(api::kEngParamTooSmall);
    }
    naSetSessionGuid(nullptr);
    uint8_t* r = static_cast<uint8_t*>(record);
    if (length < rec::LoadLe32(r + B::kOffRecordLength)) {
        return ORV_ERROR(api::kEngBadParam);
    }
    // The length the record says it has is the one read from here on.
    length = rec::LoadLe32(r + B::kOffRecordLength) != 0 ? rec::LoadLe32(r + B::kOffRecordLength)
                                                         : length;
    // The password is used as a C string from here on, so its field is closed by force in case the
    // caller filled it to the last byte.
    r[B::kOffPassword + B::kPasswordSize - 1] = 0;
    // The pointer looks into the caller's record. It stays good to the end because the record is
    // edited but never moved; the renamed version is a separate buffer.
    const char* name = TextIn(r, length, B::kOffArchive);
    if (name == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    auto id = [r](size_t at) { return reinterpret_cast<ObjID_tag*>(r + at); };
    auto* credentials = reinterpret_cast<_NetCredentials*>(r + B::kOffCredentials);
    const char* password = reinterpret_cast<const char*>(r + B::kOffPassword);

    // The source.
    if (const uint64_t h = rec::LoadLe64(r + B::kOffSourceHandle); h != 0) {
        // A handle is turned into an identifier stored in the record. The queued copy keeps
        // identifiers only, so without this step the commit could not find the source again.
        if (const uint32_t e = GetObjID(h, id(B::kOffSourceId)); e != 0) {
            return e;
        }
    }
    CBaseObj* source = FindStubObj(rec::LoadLe64(r + B::kOffSourceHandle), id(B::kOffSourceId));
    if (source == nullptr || !(source->IsDiskObj() || source->IsPartObj())) {
        const uint32_t e = GetLastError();
        return ORV_ERROR(e != 0 ? e : CBaseObj::kNotValid);
    }

    // An archive already under that name: in virtual mode the caller
    // confirms; when written, the new archive goes aside and takes the name
    // only once whole (below), so the old one is never deleted first.
    // The index file name ends inside its field.
    r[B::kOffArchive - 1] = 0;
    const char* index = reinterpret_cast<const char*>(r + kBackupOffIndexName);
    const uint64_t targetHandle = rec::LoadLe64(r + B::kOffArchivePartitionHandle);
    // Asked only while planning. When the commit runs with writing enabled, the question has
    // already been put.
    if ((Flags(r) & kBackupReplace) != 0 && m_writeEnable == 0) {
        CPartition* host = nullptr;
        if (CBaseObj* t = FindStubObj(targetHandle, id(B::kOffArchivePartitionId));
            t != nullptr && t->IsPartObj()) {
            host = static_cast<CPartition*>(t);
        }
        const uint32_t found = ProbeExisting(this, host, index, name, password, credentials);
        // A wrong password also proves that an archive is there, so it leads to a question too,
        // with its own text. Other errors are taken as nothing to replace.
        if (found == 0 || found == kArcErrWrongPassword) {
            const uint32_t message = found == 0 ? kMessageReplace : kMessageReplaceEncrypted;
            if (Ask(message, kReplaceQuestionFlags) == 0) {
                return ORV_ERROR(kBioErrAborted);
            }
        }
    }

    // The partition that holds the archive file.
    CPartition* target = nullptr;
    if (targetHandle != 0) {
        CBaseObj* t = FindStubObj(targetHandle, nullptr);
        if (t != nullptr && t->IsPartObj()) {
            // The handle is translated first and the lookup below uses the identifier alone, so a
            // target named either way takes the same path.
            if (const uint32_t e = GetObjID(t, id(B::kOffArchivePartitionId)); e != 0) {
                return e;
            }
        }
    }
    {
        CBaseObj* t = FindStubObj(0, id(B::kOffArchivePartitionId));
        if (t != nullptr && t->IsPartObj()) {
            target = static_cast<CPartition*>(t);
            // The archive is a file, so its partition needs a file system; free space and
            // unformatted partitions are refused.
            if (target->IsFreeSpace() || !target->IsFormatted()) {
                return ORV_ERROR(api::kEngUnknownPartType);
            }
        }
    }
    // A record without a long label gets its own end as the offset. That gives Renamed a value
    // that moves along with the tail.
    if (rec::LoadLe32(r + B::kOffLongLabelOffset) == 0) {
        rec::StoreLe32(r + B::kOffLongLabelOffset, uint32_t(length));
    }

    // The base of an increment.
    CArchive* base = nullptr;
    CPartition* basePart = nullptr;
    std::string basePath;
    if ((Flags(r) & kBackupIncremental) != 0) {
        if (m_pArcList == nullptr) {
            return ORV_ERROR(kBioErrInternal);
        }
        // The base is named by handle in a direct call and by path when the queued copy is
        // replayed, since the copy has its handles cleared. A path offset of 0 yields no reference
        // and ends in a bad parameter.
        if (const uint64_t h = rec::LoadLe64(r + B::kOffBaseArchive); h != 0) {
            base = ArcFromHandle(h);
            if (base == nullptr) {
                return ORV_ERROR(api::kEngBadArchive);
            }
        } else {
            const char* path = TextIn(r, length, rec::LoadLe32(r + B::kOffBaseArchivePathOffset));
            std::unique_ptr<imgref_, decltype(&std::free)> ref(
                path != nullptr ? CreateEmptyRef(path) : nullptr, &std::free);
            if (ref == nullptr) {
                SetLastError(api::kEngBadParam);
                return ORV_ERROR(api::kEngBadParam);
            }
            CBaseObj* p = FindStubObj(0, id(kBackupOffBasePartitionId));
            CPartition* holder =
                p != nullptr && p->IsPartObj() ? static_cast<CPartition*>(p) : nullptr;
            base = m_pArcList->GetArcHandle(holder, ref.get(), password, credentials, 1, 0);
            if (base == nullptr) {
                const uint32_t e = m_pArcList->GetLastError();
                SetLastError(e);
                return ORV_ERROR(e != 0 ? e : api::kEngBadArchive);
            }
        }
        // A view of a split part or an increment: its parent is the base.
        if (base->GetParent() != nullptr) {
            CArchive* parent = Vbf_ArcGetParent(base);
            if (parent == nullptr) {
                // No parent at all: an increment needs its own base.
                const uint32_t e = GetLastError();
                return ORV_ERROR(e != 0 ? e : api::kEngBaseArchiveOpen);
            }
            base = parent;
        }
        const char* own = base->GetArcPassword();
        // The increment takes the base's password whatever the caller gave, and an unprotected
        // base clears the field. The variable password points at these same bytes, so later calls
        // see the change without being told.
        rec::PutText(r + B::kOffPassword, B::kPasswordSize, own != nullptr ? own : "");
        const IMGHDR* h = base->GetHeader();
        // An increment has to stand on a full archive, so increments are not chained. A base that
        // still has a parent, is a later volume or names a base of its own in its header is
        // refused.
        if (base->GetParent() != nullptr || base->IsNotFirstVolume() ||
            (h != nullptr && h->baseGuid != 0)) {
            return ORV_ERROR(api::kEngBaseIsIncrement);
        }
        basePart = base->GetHostPartition();
        if (CPartition::Valid(basePart) && basePart->IsVozdRequired(0, 1)) {
            GetObjID(basePart, id(kBackupOffBasePartitionId));
        } else {
            // With basePart null the lock and unlock loops below pass over it, and the record gets
            // no identifier for it.
            basePart = nullptr;
        }
        if (const char* file = base->GetArchiveName(); file != nullptr) {
            // The path is copied, so it does not depend on how long the archive object keeps its
            // own string.
            basePath = file;
        }
        if (!base->IsArcPart() ||
            !(source->GetKind() == kObjBasicVolume || source->GetKind() == kObjDynamicVolume)) {
            return ORV_ERROR(api::kEngBaseNotPartitionImage);
        }
    }

    // The queued copy the commit replays: objects by identifier, the base
    // by its path.
    if (pending != nullptr && pending->params != nullptr) {
        // This is a second buffer, apart from the caller's record. What was settled above has to
        // be carried over field by field, or the commit would replay the request as it first came
        // in.
        uint8_t* c = pending->params;
        size_t copyLength = size_t(pending->paramsLength);
        if (copyLength < kMinRecord) {
            return ORV_ERROR(api::kEngBadParam);
        }
        if (rec::LoadLe32(c + B::kOffLongLabelOffset) == 0) {
            // The offset doubles as the place where the base path is inserted, so it must be set
            // even when there is no label.
            rec::StoreLe32(c + B::kOffLongLabelOffset, uint32_t(copyLength));
        }
        if ((Flags(r) & kBackupIncremental) != 0 && !basePath.empty()) {
            // The base path goes in just before the label, which moves back by the path and its
            // NUL. With the label at 3000 and a path of 4 characters, the path starts at 3000 and
            // the label at 3005. The bounds test comes first because the offset is used to cut the
            // buffer in two.
            const uint32_t tail = rec::LoadLe32(c + B::kOffLongLabelOffset);
            if (tail > copyLength) {
                return ORV_ERROR(api::kEngBadParam);
            }
            std::vector<uint8_t> grown(c, c + tail);
            grown.insert(grown.end(), basePath.c_str(), basePath.c_str() + basePath.size() + 1);
            grown.insert(grown.end(), c + tail, c + copyLength);
            rec::StoreLe32(grown.data() + B::kOffBaseArchivePathOffset, tail);
            rec::StoreLe32(grown.data() + B::kOffLongLabelOffset,
                           uint32_t(tail + basePath.size() + 1));
            rec::StoreLe32(grown.data() + B::kOffRecordLength, uint32_t(grown.size()));
            // The password is taken from the caller's record, where the base's own has just been
            // put. The queued copy still holds the one first given.
            std::memcpy(grown.data() + B::kOffPassword, r + B::kOffPassword, B::kPasswordSize);
            std::memcpy(grown.data() + B::kOffCredentials, r + B::kOffCredentials,
                        sizeof(_NetCredentials));
            auto* copy = new (std::nothrow) uint8_t[grown.size()];
            if (copy == nullptr) {
                return ORV_ERROR(api::kEngNoMemory);
            }
            std::memcpy(copy, grown.data(), grown.size());
            // The pending action owns its parameter block, so the old one is freed only once the
            // new one is allocated and filled. After that c must point at the new block, as the
            // lines below go on writing through it.
            delete[] pending->params;
            pending->params = copy;
            pending->paramsLength = grown.size();
            c = copy;
            copyLength = grown.size();
        }
        // Handles are not kept for the replay. With zeros here the commit skips the handle
        // branches, finds objects by identifier and opens the base by its path.
        rec::StoreLe64(c + B::kOffSourceHandle, 0);
        rec::StoreLe64(c + B::kOffArchivePartitionHandle, 0);
        rec::StoreLe64(c + B::kOffBaseArchive, 0);
        uint32_t level = rec::LoadLe32(r + B::kOffCompressionLevel);
        // Levels 0 to 10 are kept and anything higher becomes 2. Level 2 in turn gives way to the
        // default from the settings if that is 3 to 9: with a default of 6, a request for 15 ends
        // as 6, while a default of 10 leaves it at 2.
        if (level >= 11) {
            level = 2;
        }
        if (level == 2) {
            if (const t_Layout__* set = GetLayout()) {
                const uint8_t byDefault = set->u8(kOffSetDefaultLevel);
                if (byDefault >= 3 && byDefault <= 9) {
                    level = byDefault;
                }
            }
        }
        rec::StoreLe32(c + B::kOffCompressionLevel, level);
        rec::StoreLe32(r + B::kOffCompressionLevel, level);
        // These are copied only now because the lookups above may have filled them in from
        // handles.
        for (const size_t at : {size_t(B::kOffSourceId), size_t(B::kOffArchivePartitionId),
                                kBackupOffBasePartitionId}) {
            std::memcpy(c + at, r + at, kIdSize);
        }
        // The index file's partition gets the same treatment: its handle becomes an identifier and
        // is then cleared.
        if (c[kBackupOffIndexName] != 0 && c[kOffIndexPartFlag] != 0) {
            if (const uint64_t h = rec::LoadLe64(c + kOffIndexPartHandle); h != 0) {
                GetObjID(h, reinterpret_cast<ObjID_tag*>(c + kOffIndexPartId));
                rec::StoreLe64(c + kOffIndexPartHandle, 0);
            }
        }
        if ((Flags(r) & kArcBackupBurn) != 0) {
            rec::StoreLe32(c + kBackupOffBurnerId, CDB_GetBurnerID());
        }
    }

    // Split size (MiB).
    uint32_t split = rec::LoadLe32(r + B::kOffSplitSize);
    // Zero means no splitting and becomes the largest value plus a flag, so later comparisons need
    // no special case. Sizes from 1 to 7 MiB are raised to 8.
    if (split == 0) {
        split = 0xFFFFFFFF;
        SetFlags(r, Flags(r) | kBackupNoSplitGiven);
    } else if (split < 8) {
        split = 8;
    }
    rec::StoreLe32(r + B::kOffSplitSize, split);
    const bool burn = (Flags(r) & kArcBackupBurn) != 0;
    if (burn) {
        // A burn overrides what was settled above: no split size, level 2, and the no-signature
        // flag cleared. The queued copy is not touched here, since the replay passes through these
        // lines again.
        rec::StoreLe32(r + B::kOffSplitSize, 0xFFFFFFFF);
        SetFlags(r, (Flags(r) & ~kBackupNoSignature) | kBackupNoSplitGiven);
        rec::StoreLe32(r + B::kOffCompressionLevel, 2);
        // Without settings the burn options already in the record stay as they are.
        if (const t_Layout__* set = GetLayout()) {
            rec::StoreLe32(r + kBackupOffBurnOption2, set->u32(kOffSetBurnWord1));
            rec::StoreLe32(r + kBackupOffBurnOption3, set->u32(kOffSetBurnWord2));
            rec::StoreLe32(r + kBackupOffBurnOption1, set->u8(kOffSetBurnByte));
            rec::PutText(r + kBackupOffBurnOptionText, kSetBurnTextSize,
                         set->text(kOffSetBurnText));
        }
    } else {
        CPartition* holder = target;
        if (holder == nullptr) {
            // GetPartByPath is handed a writable buffer, so it gets a copy and the name in the
            // record is left alone.
            std::string path = name;
            holder = GetPartByPath(path.data(), 0);
        }
        if (CPartition::Valid(holder) && holder->IsFAT32()) {
            // The shift rounds down to whole MiB, so a volume cannot exceed the limit: 4 GiB less
            // one byte gives 4095.
            const uint64_t limit = GetMaxFileSizeBytes(holder, nullptr) >> 20;
            if (split == 0xFFFFFFFF || split > limit) {
                // The user is asked in the plan only. At commit the limit is applied without a
                // question, as refusing it would have ended the plan.
                if (m_writeEnable == 0 && Ask(kMessageFat32Split, kFat32QuestionFlags) != 1) {
                    return ORV_ERROR(kBioErrAborted);
                }
                rec::StoreLe32(r + B::kOffSplitSize, uint32_t(limit));
            }
        }
    }

    // Where the archive is written: beside its name while it is made, when
    // it lies on the host.
    std::unique_ptr<arcstage::StagedBackup> stage;
    std::vector<uint8_t> staged;
    // From here on two records may be in use. The one at written carries the name the file is made
    // under and goes to the archive object; r keeps the final name and serves the self-backup
    // check and the size. The staged vector must live as long as written points into it.
    const uint8_t* written = r;
    if (m_writeEnable != 0 && Stageable(name, index, target, Flags(r))) {
        stage = std::make_unique<arcstage::StagedBackup>(name);
        // The files of the archive now under that name are listed before Prepare, while they are
        // still in place.
        stage->SetOldFiles(arcstage::ArchiveFiles(name, source->IsDiskObj()));
        if (!stage->Prepare()) {
            return ORV_ERROR(api::kEngCannotOpen);
        }
        staged = Renamed(r, length, stage->Written());
        if (staged.empty()) {
            stage->Discard();
            return ORV_ERROR(api::kEngBadParam);
        }
        written = staged.data();
    }
    // After Prepare, each early return has to go through this so that no staged files stay behind.
    // It does nothing when the backup is not staged.
    auto discard = [&stage] {
        if (stage) {
            stage->Discard();
        }
    };

    // The new archive.
    std::unique_ptr<imgref_, decltype(&std::free)> ref(
        CreateEmptyRef3(index, reinterpret_cast<const char*>(written + B::kOffArchive),
                        ARCHIV_GUID{}, 0, nullptr),
        &std::free);
    if (ref == nullptr) {
        discard();
        SetLastError(api::kEngBadParam);
        return ORV_ERROR(api::kEngBadParam);
    }
    // A target handle was given but led to no partition. Going on would treat the name as a plain
    // path and write the archive somewhere else.
    if (targetHandle != 0 && target == nullptr) {
        discard();
        SetLastError(api::kEngPartNotValid);
        return ORV_ERROR(api::kEngPartNotValid);
    }
    if (m_pArcList == nullptr) {
        discard();
        SetLastError(kBioErrInternal);
        return ORV_ERROR(kBioErrInternal);
    }
    if (m_writeEnable == 0) {
        // A plan checks the new archive's record on an object of its own:
        // the list may hold an archive of that name that a caller has open.
        CNewArchive planned(this);
        // The plan ends in this block, before any lock is taken or the backup itself is started.
        uint32_t rc = planned.Create(target, ref.get(), password, credentials);
        if (rc == 0) {
            rc = planned.SetBackupInfo(reinterpret_cast<const _BACKUP_INFO*>(written));
        }
        if (rc == 0) {
            rc = Vbf_ArcCheckBackupToItself(reinterpret_cast<const _BACKUP_INFO*>(r), 0);
        }
        return rc;
    }
    // Unlike the planned object above, this one belongs to the archive list, so it is dropped with
    // DelArcFromList and not deleted here.
    CArchive* made = m_pArcList->GetArcHandle(target, ref.get(), password, credentials, 0, 0);
    if (made == nullptr) {
        discard();
        const uint32_t e = m_pArcList->GetLastError();
        SetLastError(e);
        return ORV_ERROR(e != 0 ? e : api::kEngBadArchive);
    }
    auto* archive = dynamic_cast<CNewArchive*>(made);
    if (archive == nullptr || !archive->Valid()) {
        discard();
        return ORV_ERROR(api::kEngBadArchive);
    }
    uint32_t result = archive->SetBackupInfo(reinterpret_cast<const _BACKUP_INFO*>(written));
    if (result == 0) {
        // The check gets r, not the staged record, so that the target is judged by the name the
        // archive will finally have.
        result = Vbf_ArcCheckBackupToItself(reinterpret_cast<const _BACKUP_INFO*>(r), 0);
    }
    if (result != 0) {
        if (stage) {
            // Made for the staged name: no one else has it.
            m_pArcList->DelArcFromList(archive);
        }
        discard();
        return result;
    }

    // The backup itself.
    for (CPartition* p : {target, basePart}) {
        // The first failed lock stops further locking and skips the backup, but control still
        // reaches the unlock loop and the staging cleanup below.
        if (result == 0 && CPartition::Valid(p)) {
            result = p->LockToWriteEx(0, 1);
            if (result != 0) {
                ORV_ERROR(result);
            }
        }
    }
    if (result == 0) {
        // The guard lasts to the end of this block and so covers the backup, the closing of the
        // files and the disc, and the removal of a failed archive.
        BreakGuard noBreaks(Layers().Disks());
        uint64_t size = rec::LoadLe64(r + kBackupOffObjectSize);
        // Vbf_ArcPredictArchiveSize leaves its result in this field. If no prediction was made,
        // the size is worked out now; it serves only the progress lines.
        if (size == 0) {
            size = source->IsPartObj()
                       ? static_cast<CPartition*>(source)->Vbf_ArcGetBackupObjSizeBytes(
                             reinterpret_cast<const _BACKUP_INFO*>(r))
                       : source->Vbf_ArcGetBackupObjSizeBytes(r);
        }
        SizeLines(size, burn);
        if (source->IsDiskObj()) {
            result = static_cast<CDisk*>(source)->Vbf_ArcBackupObj(archive, base, parts, 0, 100);
        } else {
            result =
                static_cast<CPartition*>(source)->Vbf_ArcBackupObj(archive, base, parts, 0, 100);
        }
        // Closing can fail after every write went well, so the close error is read afterwards. It
        // counts only if the backup itself succeeded; an earlier error is kept.
        archive->CloseFiles();
        if (result == 0) {
            result = archive->GetCloseError();
        }
        if (burn) {
            // A disc that cannot be closed whole was not burnt.
            const uint32_t closed = CDB_CloseSessions(m_VbfArcBackupComplex == 0 ? 1 : 0);
            if (result == 0 && closed != 0) {
                result = ORV_ERROR(closed);
            }
        }
        // An unstaged archive already bears its final name, so a partial one is removed here after
        // these three results. A staged one is left to Discard below.
        if (!stage && (result == kBioErrAborted || result == api::kEngNoSpace ||
                       result == kBioErrRestartNeeded)) {
            archive->DeleteArchive(0);
        }
        if (burn && archive->IsBurnToCD() && CritAns != nullptr) {
            // The callback gets a copy of the result, so it can read the outcome but not change
            // what is returned.
            int32_t code = int32_t(result);
            CritAns(kQuestionAfterDisc, &code);
        }
    }
    // Both are unlocked whether or not the backup ran, and before the staged files take their
    // final names.
    for (CPartition* p : {target, basePart}) {
        if (CPartition::Valid(p)) {
            p->UnLockEx();
        }
    }
    if (stage) {
        // The archive object names the staged files: it goes, and the
        // archive is found by its name from now on.
        if (result != 0) {
            // The archive object is dropped before its files are discarded, so the list keeps no
            // entry for files that are gone.
            m_pArcList->DelArcFromList(archive);
            stage->Discard();
            return result;
        }
        std::vector<std::string> moved;
        if (!stage->Commit(!source->IsDiskObj(), &moved)) {
            m_pArcList->DelArcFromList(archive);
            return ORV_ERROR(api::kEngCannotOpen);
        }
        // The row is recorded under the final name, not the staged one. This must come before the
        // archive leaves the list, since its object is still read here.
        result = arcstage::RecordRow(
            archive, name, source->IsPartObj() ? static_cast<CPartition*>(source) : nullptr);
        m_pArcList->DelArcFromList(archive);
        // The count starts at 1 because the row above already covers the first name. With three
        // names moved for a disk, the second and third are opened and recorded here. A child that
        // does not open is passed over; a failed row ends the loop and becomes the result.
        for (size_t i = 1; result == 0 && source->IsDiskObj() && i < moved.size(); ++i) {
            std::unique_ptr<imgref_, decltype(&std::free)> childRef(
                CreateEmptyRef3("", moved[i].c_str(), ARCHIV_GUID{}, 0, nullptr), &std::free);
            CNewArchive child(this);
            if (childRef != nullptr &&
                child.Create(nullptr, childRef.get(), password[0] != 0 ? password : nullptr,
                             nullptr) == 0 &&
                child.Open(0, 0) == 0) {
                result = arcstage::RecordRow(&child, moved[i], nullptr);
                child.Close(1);
            }
        }
    }
    return result;
}

// Returns only a status. The predicted size goes into the record itself, where Vbf_ArcBackup picks
// it up if the same record is passed on.
uint32_t CStubMan::Vbf_ArcPredictArchiveSize(void* record, size_t length) {
    if (record == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    if (length < kMinRecord) {
        return ORV_ERROR(api::kEngParamTooSmall);
    }
    uint8_t* r = static_cast<uint8_t*>(record);
    if (length < rec::LoadLe32(r + B::kOffRecordLength)) {
        return ORV_ERROR(api::kEngBadParam);
    }
    // The source is found by its handle alone here; an identifier without a handle is refused.
    CBaseObj* source = FindStubObj(rec::LoadLe64(r + B::kOffSourceHandle), nullptr);
    if (rec::LoadLe64(r + B::kOffSourceHandle) == 0 || source == nullptr ||
        !(source->IsDiskObj() || source->IsPartObj())) {
        return ORV_ERROR(api::kEngBadParam);
    }
    CArchive* base = nullptr;
    if (const uint64_t h = rec::LoadLe64(r + B::kOffBaseArchive); h != 0) {
        base = ArcFromHandle(h);
        // The cast gives null both for an unknown handle and for an archive of another kind, so
        // one test refuses both.
        if (dynamic_cast<CNewArchive*>(base) == nullptr) {
            return ORV_ERROR(api::kEngBadParam);
        }
    }
    const uint32_t flags = Flags(r);
    uint64_t size = 0;
    if ((flags & (kArcBackupMbr | kArcBackupFirstTrack | kArcBackupLayout)) != 0) {
        // These small parts are put at a flat 2 MiB without asking the source.
        size = 0x200000;
    } else if (source->IsPartObj()) {
        // A base counts only when the increment flag is set; a handle left in the record of a full
        // backup does not lower the prediction.
        size = static_cast<CPartition*>(source)->Vbf_ArcPredictBackupObjSizeBytes(
            r[B::kOffCompressionLevel], r[kBackupOffPredictKind],
            (flags & kBackupIncremental) != 0 ? base : nullptr);
    } else {
        size = source->Vbf_ArcPredictBackupObjSizeBytes(r);
    }
    rec::StoreLe64(r + kBackupOffObjectSize, size);
    return 0;
}

// Run by Vbf_ArcBackup both in the plan and before writing. It returns 0 when the target cannot be
// traced to a partition, so only a proven clash is refused.
uint32_t CStubMan::Vbf_ArcCheckBackupToItself(const _BACKUP_INFO* info, int) {
    if (info == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    const uint8_t* r = info->raw;
    const uint32_t flags = Flags(r);
    // A burn writes to a disc, so there is no target partition to compare.
    if ((flags & kArcBackupBurn) != 0) {
        return 0;
    }
    auto id = [r](size_t at) { return reinterpret_cast<const ObjID_tag*>(r + at); };
    CBaseObj* source = FindStubObj(rec::LoadLe64(r + B::kOffSourceHandle), id(B::kOffSourceId));
    if (source == nullptr) {
        const uint32_t e = GetLastError();
        return e != 0 ? e : CBaseObj::kNotValid;
    }
    CBaseObj* t = FindStubObj(rec::LoadLe64(r + B::kOffArchivePartitionHandle),
                              id(B::kOffArchivePartitionId));
    // No handle or identifier led to the target, so the partition is looked up from the path of
    // the archive file.
    if (t == nullptr) {
        std::string path(reinterpret_cast<const char*>(r + B::kOffArchive),
                         strnlen(reinterpret_cast<const char*>(r + B::kOffArchive),
                                 rec::LoadLe32(r + B::kOffRecordLength) > B::kOffArchive
                                     ? rec::LoadLe32(r + B::kOffRecordLength) - B::kOffArchive
                                     : 1));
        t = GetPartByPath(path.data(), 0);
    }
    if (t == nullptr || !t->IsPartObj()) {
        return 0;
    }
    auto* target = static_cast<CPartition*>(t);
    if (source->IsDiskObj()) {
        if ((flags & (kArcBackupMbr | kArcBackupFirstTrack | kArcBackupLayout)) != 0) {
            return 0;
        }
        const t_Layout__* set = GetLayout();
        const bool refuseHaven =
            set != nullptr && (set->u64(layout::kOffOptions64) & kSetRefuseHavenTarget) != 0;
        // The Backup Haven partition may hold an image of the very disk it lies on, unless the
        // settings bit forbids it.
        if (!refuseHaven && CPartition::IsBackupHaven(target)) {
            return 0;
        }
        // For a whole disk any partition on it is a clash: disk 1 into a partition of disk 1 is
        // refused, into one of disk 2 it passes.
        if (static_cast<CDisk*>(source)->GetDiskNumber() == target->GetDiskNumber()) {
            return ORV_ERROR(api::kEngBackupToItself);
        }
        return 0;
    }
    if (source->IsPartObj()) {
        auto* part = static_cast<CPartition*>(source);
        // For a single partition both numbers must match, so backing up to a neighbour on the same
        // disk is allowed.
        if (part->GetDiskNumber() == target->GetDiskNumber() &&
            part->GetPartNumber() == target->GetPartNumber()) {
            return ORV_ERROR(api::kEngBackupToItself);
        }
    }
    return 0;
}
