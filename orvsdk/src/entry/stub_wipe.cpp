// The wipe acts: a wipe of a disk, a partition or a volume with its report,
// the trim of a disk's extents, the method list and the estimate. The
// passes are the model's; these acts check what the model allows, ask where
// data goes for good, and report.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "act_record.h"
#include "core/api/result_codes.h"
#include "fdisk/guid_text.h"
#include "orv/acts.h"
#include "runtime/engine_state.h"
#include "runtime/log_api.h"
#include "stub1/bad_block_map.h"
#include "stub1/disk.h"
#include "stub1/log_host.h"
#include "stub1/part.h"
#include "stub1/wipe_methods.h"
#include "stub1man.h"
#include "stub_action.h"
#include "support_services.h"
#include "winfix/nt_searcher.h"

namespace {

using actrec::Load;
using actrec::Store;

constexpr uint32_t kTrimUnaligned = 0x12035;
constexpr size_t kTrimMinSize = sizeof(_DISK_EXTENTS_INFO) + 16;
constexpr size_t kExtentSize = 16;
constexpr int32_t kConfirmQuestion = 1;
constexpr int32_t kConfirmWord = 0x10000;
constexpr uint32_t kTrimAlign = 4096;

// Written into the engine's own copy of a queued full wipe once the caller
// said yes, so that the replay knows the destruction was agreed to.
constexpr char kConfirmedMark[16] = "orv wipe agreed";

enum class Kind { kSecureErase, kTrim, kCustom, kMethod };

Kind KindOf(const _WIPE_PARAMETERS& r) {
    if (r.wipeFlags & kWipeSsd) {
        return Kind::kSecureErase;
    }
    if (r.wipeFlags & kWipeTrim) {
        return Kind::kTrim;
    }
    return (r.wipeFlags & kWipeCustomPasses) ? Kind::kCustom : Kind::kMethod;
}

// The bit of the object's action flags the request needs.
unsigned NeededBit(Kind kind, bool all, bool disk) {
    switch (kind) {
        case Kind::kSecureErase:
            return 6;
        case Kind::kTrim:
            return all || disk ? 7 : 11;
        case Kind::kCustom:
            return all ? 2 : 4;
        case Kind::kMethod:
        default:
            return all ? 3 : 5;
    }
}

bool HasBit(const ACT_FLAGS& f, unsigned bit) {
    return (f.W >> bit) & 1u;
}

bool IsConfirmed(const void* record) {
    return std::memcmp(
               static_cast<const uint8_t*>(record) + offsetof(_WIPE_PARAMETERS, reserved504),
               kConfirmedMark, sizeof kConfirmedMark) == 0;
}

void CopyText(char* out, size_t size, const char* text) {
    if (text == nullptr) {
        return;
    }
    const size_t n = strnlen(text, size - 1);
    std::memcpy(out, text, n);
    out[n] = '\0';
}

bool IsZero(const uint8_t* p, size_t n) {
    return std::all_of(p, p + n, [](uint8_t b) { return b == 0; });
}

// The first identity the disk has, as text.
void DiskIdText(CDisk* disk, char* out, size_t size) {
    char text[64] = {};
    // The model keeps its identities as bytes, not aligned for a GUID.
    auto guidText = [&](const uint8_t* bytes) {
        core::GUID g;
        std::memcpy(&g, bytes, sizeof g);
        Guid2String(&g, text, sizeof text, 1);
    };
    if (!IsZero(disk->GetDiskDynGUID(), 16)) {
        guidText(disk->GetDiskDynGUID());
    } else if (!IsZero(disk->GetDiskGptGUID(), 16)) {
        guidText(disk->GetDiskGptGUID());
    } else if (disk->GetDiskDynUUID() != nullptr && disk->GetDiskDynUUID()[0] != '\0') {
        CopyText(text, sizeof text, disk->GetDiskDynUUID());
    } else if (const uint32_t sig = disk->GetMbrID(); sig != 0) {
        std::snprintf(text, sizeof text, "%02X%02X%02X%02X", (sig >> 24) & 0xFF, (sig >> 16) & 0xFF,
                      (sig >> 8) & 0xFF, sig & 0xFF);
    }
    CopyText(out, size, text);
}

void FillMethod(_WIPE_REPORT_INFO& h, const _WIPE_PARAMETERS& r, Kind kind, CDisk* disk) {
    switch (kind) {
        case Kind::kSecureErase:
            if (disk != nullptr && (disk->GetNvmeCaps() & 2u)) {
                h.methodKind = r.nvmeMode == 0   ? kWipeKindNvmeSecureErase
                               : r.nvmeMode == 1 ? kWipeKindNvmeFormat
                               : r.nvmeMode == 2 ? kWipeKindNvmeCrypto
                                                 : kWipeKindMethod;
            } else {
                h.methodKind = kWipeKindSecureErase;
            }
            break;
        case Kind::kTrim:
            h.methodKind = kWipeKindTrim;
            break;
        case Kind::kCustom: {
            h.methodKind = kWipeKindCustom;
            h.groupPasses = r.GroupPasses == 0 ? 1 : r.GroupPasses;
            h.setsInGroup = r.SetsInGroup;
            const size_t sets = std::min<size_t>(r.SetsInGroup, 4);
            std::memcpy(h.masks, r.Mask, sets);
            std::memcpy(h.passes, r.Pass, sets);
            break;
        }
        case Kind::kMethod: {
            h.methodKind = kWipeKindMethod;
            _WIPE_ALGORITHM* list = nullptr;
            int count = 0;
            if (GetAvailableWipeMethods(&list, count) == 0) {
                for (int i = 0; i < count; ++i) {
                    if (list[i].methodNumber == r.WipeMethodNumber) {
                        h.algorithm = &list[i];
                        break;
                    }
                }
            }
            break;
        }
    }
}

// The report's head before the run: the object, its disk, this computer
// and the method.
void FillHead(_WIPE_REPORT_INFO& h, const _WIPE_PARAMETERS& r, Kind kind, CDisk* disk,
              CPartition* part) {
    const bool all = (r.wipeFlags & (kWipeAllSectors | kWipeSsd)) != 0;
    h.isPartition = part != nullptr ? 1 : 0;
    h.wholeObject = all ? 1 : 0;
    if (part == nullptr && disk != nullptr) {
        const uint64_t sign = r.writeSign ? 1 : 0;
        h.start = sign;
        h.size = disk->GetSize() - sign;
    } else if (part != nullptr) {
        h.partNumber = part->GetPartNumber();
        h.isExtended = part->IsExtended() ? 1 : 0;
        h.isLogical = part->IsPrimary() ? 0 : 1;
        h.partBytes = part->GetSize() * (disk != nullptr ? disk->GetSectorSize() : 0);
        CopyText(h.label, sizeof h.label, part->GetLabel());
        h.start = part->GetStart();
        h.size = part->GetSize();
    }
    if (disk != nullptr) {
        auto info = std::make_unique<_DISK_INFO>();
        if (disk->GetInfo(info.get()) == 0) {
            h.diskNumber = info->u32(_DISK_INFO::kOffDiskNumber);
            h.sectorSize = info->u32(_DISK_INFO::kOffBytesPerSector);
            h.diskBytes = uint64_t(h.sectorSize) * info->u64(_DISK_INFO::kOffChsSectors);
            std::memcpy(h.serial, info->raw + _DISK_INFO::kOffSerial, sizeof h.serial);
            std::memcpy(h.model, info->raw + _DISK_INFO::kOffModel, sizeof h.model);
            h.serial[sizeof h.serial - 1] = '\0';
            h.model[sizeof h.model - 1] = '\0';
            DiskIdText(disk, h.diskId, sizeof h.diskId);
        }
    }
    GetLocalComputerName(h.computerName, sizeof h.computerName);
    CopyText(h.osDescription, sizeof h.osDescription, LogGetOsDescription());
    GetComputerSystemInfo(h.systemInfo1, sizeof h.systemInfo1, h.systemInfo2, sizeof h.systemInfo2,
                          h.systemInfo3, sizeof h.systemInfo3);
    h.verify = r.Verify;
    FillMethod(h, r, kind, disk);
    if (r.writeSign) {
        h.signWritten = 1;
        CopyText(h.systemId, sizeof h.systemId, r.SystemID);
    }
    if (r.CustomAlgorithmName[0] != '\0') {
        CopyText(h.customName, sizeof h.customName, r.CustomAlgorithmName);
    }
}

// The first, middle and last sector of the wiped region as they read now.
void AppendSamples(std::vector<uint8_t>& report, CDisk* disk) {
    _WIPE_REPORT_INFO h;
    std::memcpy(&h, report.data(), sizeof h);
    if (disk == nullptr || h.sectorSize == 0 || h.size == 0) {
        return;
    }
    const uint64_t sectors[3] = {h.start, h.start + (h.size / 2 > 0 ? h.size / 2 - 1 : 0),
                                 h.start + h.size - 1};
    const size_t head = report.size();
    report.resize(head + 3 * size_t(h.sectorSize));
    for (size_t i = 0; i < 3; ++i) {
        // An unreadable sample stays zero: the report is still made.
        disk->DirectReadWrite(true, sectors[i], 1, report.data() + head + i * h.sectorSize, false);
    }
    h.sampleCount = 3;
    std::memcpy(report.data(), &h, sizeof h);
}

// The runs of bad sectors the engine found on the wiped disk.
void AppendBadRuns(std::vector<uint8_t>& report) {
    BadBlockMap::CBadBlockMaps* maps = CStubMan::BadBlockMaps();
    if (maps == nullptr) {
        return;
    }
    _WIPE_REPORT_INFO h;
    std::memcpy(&h, report.data(), sizeof h);
    std::lock_guard<std::recursive_mutex> hold(maps->mutex());
    if (maps->count() == 0) {
        return;
    }
    BadBlockMap::CBadBlockMap* map = maps->item(h.diskNumber);
    if (map == nullptr || map->size() == 0) {
        return;
    }
    const uint64_t last = map->size() - 1;
    std::vector<uint64_t> runs;
    for (uint64_t at = 0; at <= last;) {
        uint64_t first = 0;
        uint64_t end = 0;
        if (map->find(at, last, &first, &end) == 0) {
            break;
        }
        h.badTotal += end - first;
        runs.push_back(first);
        runs.push_back(end);
        if (end >= last) {
            break;
        }
        at = end + 1;
    }
    if (runs.empty()) {
        return;
    }
    h.badRunCount = uint32_t(runs.size() / 2);
    const size_t at = report.size();
    report.resize(at + runs.size() * sizeof(uint64_t));
    std::memcpy(report.data() + at, runs.data(), runs.size() * sizeof(uint64_t));
    std::memcpy(report.data(), &h, sizeof h);
}

// Bad-block maps on and retrying for the run; the switches come back after.
class BadMapsForWipe {
public:
    BadMapsForWipe() : m_maps(CStubMan::BadBlockMaps()) {
        if (m_maps != nullptr) {
            m_enabled = m_maps->enabled();
            m_retry = m_maps->mustRetry();
            m_maps->setEnabled(true);
            m_maps->setMustRetry(true);
        }
    }
    ~BadMapsForWipe() {
        if (m_maps != nullptr) {
            m_maps->setEnabled(m_enabled);
            m_maps->setMustRetry(m_retry);
        }
    }
    BadMapsForWipe(const BadMapsForWipe&) = delete;
    BadMapsForWipe& operator=(const BadMapsForWipe&) = delete;

private:
    BadBlockMap::CBadBlockMaps* m_maps;
    bool m_enabled = false;
    bool m_retry = false;
};

}  // namespace

// Act 269.
uint32_t CStubMan::Wipe(void* record, size_t length, _STUBACTION* pending) {
    if (record == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    if (length < sizeof(_WIPE_PARAMETERS)) {
        return ORV_ERROR(api::kEngParamTooSmall);
    }
    PrepareStubActForCommit(pending);
    _WIPE_PARAMETERS req;
    std::memcpy(&req, record, sizeof req);
    const bool writeMode = m_writeEnable != 0;
    std::vector<uint8_t> report;
    if (writeMode) {
        report.assign(sizeof(_WIPE_REPORT_INFO), 0);
    }

    uint32_t e = 0;
    CBaseObj* obj = GetStubObj<CBaseObj>(this, req.object.handle, &req.object.id, &e, 0, nullptr);
    if (obj == nullptr) {
        return e != 0 ? e : CBaseObj::kNotValid;
    }
    CDisk* disk = CDisk::Valid(obj) ? static_cast<CDisk*>(obj) : nullptr;
    CPartition* part = CPartition::Valid(obj) ? static_cast<CPartition*>(obj) : nullptr;
    if (part != nullptr) {
        disk = part->GetDisk();
    }

    const Kind kind = KindOf(req);
    const bool all = (req.wipeFlags & kWipeAllSectors) != 0;
    const bool destroysAll = (req.wipeFlags & (kWipeAllSectors | kWipeSsd)) != 0;
    uint32_t r = 0;
    ACT_FLAGS flags{};
    if (part != nullptr) {
        part->GetActionFlags(&flags, 0, nullptr);
        r = HasBit(flags, NeededBit(kind, all, false)) ? 0 : api::kEngPartOpUnsupported;
    } else if (disk != nullptr) {
        disk->GetActionFlags(&flags);
        r = HasBit(flags, NeededBit(kind, all, true)) ? 0 : api::kEngDiskOpUnsupported;
        if (r == 0 && kind == Kind::kSecureErase && req.nvmeMode == 2 &&
            (disk->GetNvmeCaps() & 8u) == 0) {
            r = api::kEngDiskOpUnsupported;
        }
    } else {
        r = api::kEngBadOpCode;
    }
    if (kind == Kind::kMethod && req.WipeMethodNumber >= 10 && r != api::kEngBadOpCode) {
        r = api::kEngBadParam;
    }
    // A trim of sectors that straddle the drive's 4 KiB units also clears
    // the neighbours' halves: refused whatever "Verify" says.
    if (r == 0 && part != nullptr && kind == Kind::kTrim && disk != nullptr) {
        const uint64_t sectorSize = disk->GetSectorSize();
        const bool startOk = (part->GetStart() * sectorSize) % kTrimAlign == 0;
        const bool clusterOk =
            all || (uint64_t(part->GetClusterSize()) * sectorSize) % kTrimAlign == 0;
        if (!startOk || !clusterOk) {
            errprintf(__FILE__, __LINE__, kTrimUnaligned,
                      "trim of partition with unaligned start or cluster size is unsafe!");
            r = kTrimUnaligned;
        }
    }
    // Data goes for good: the caller agrees while the wipe is planned, and
    // the queued copy carries the yes to the replay. A replay without that
    // yes asks now; a caller running in write mode asked for the wipe itself.
    if (r == 0 && destroysAll && (!writeMode || (m_replaying > 0 && !IsConfirmed(record)))) {
        int32_t word = kConfirmWord;
        if (CritAns == nullptr || CritAns(kConfirmQuestion, &word) == 0) {
            r = kBioErrAborted;
        } else if (pending != nullptr && pending->params != nullptr &&
                   pending->paramsLength >= sizeof(_WIPE_PARAMETERS)) {
            std::memcpy(pending->params + offsetof(_WIPE_PARAMETERS, reserved504), kConfirmedMark,
                        sizeof kConfirmedMark);
        }
    }

    _WIPE_REPORT_INFO head{};
    if (r == 0 && writeMode) {
        FillHead(head, req, kind, disk, part);
    }
    const PartGoneRef gone =
        r == 0 && all && part != nullptr ? Reg_TakePartGoneRef(part) : PartGoneRef{};
    if (r == 0) {
        const BadMapsForWipe maps;
        head.startTime = GetCurTime();
        r = part != nullptr ? part->Wipe(&req) : disk->Wipe(&req);
        head.endTime = GetCurTime();
        if (r == 0 && all && part != nullptr && disk != nullptr &&
            (obj->GetKind() == kObjBasicVolume || obj->GetKind() == kObjExtended)) {
            disk->BootIni_SetCorrect(1);
        }
    }
    if (!writeMode) {
        return r;
    }
    std::memcpy(head.reportId, req.ReportID, sizeof head.reportId);
    head.result = r;
    std::memcpy(report.data(), &head, sizeof head);
    if (r != kBioErrAborted) {
        AppendSamples(report, disk);
        AppendBadRuns(report);
    }
    if (r == 0 && all && part != nullptr && disk != nullptr) {
        r = disk->Commit(0, 0);
        Store<uint32_t>(report.data(), offsetof(_WIPE_REPORT_INFO, result), r);
    }
    if (r == 0) {
        Reg_Correct_PartGone(gone);
    }
    JOB_JobReport_Create(269, &req, head.startTime, head.endTime, r, report.data());
    // The report lives only for the question: the caller copies what it keeps.
    if (CritAns != nullptr) {
        CritAns(kCritWipeReport, reinterpret_cast<int32_t*>(report.data()));
    }
    return r;
}

// Act 525: the record's extents (as many as its length holds) trimmed.
uint32_t CStubMan::WipeTrim(void* record, size_t length, _STUBACTION* pending) {
    if (record == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    if (length < kTrimMinSize) {
        return ORV_ERROR(api::kEngParamTooSmall);
    }
    const auto count = Load<uint32_t>(record, offsetof(_DISK_EXTENTS_INFO, extentsNumber));
    if (count == 0 || (length - sizeof(_DISK_EXTENTS_INFO)) / kExtentSize < count) {
        return ORV_ERROR(api::kEngParamTooSmall);
    }
    PrepareStubActForCommit(pending);
    const auto ref = Load<_OBJ_REF>(record, 0);
    CDisk* disk = nullptr;
    if (uint32_t e = GetStubObj<CDisk>(this, ref.handle, &ref.id, &disk, 0, nullptr); e != 0) {
        return e;
    }
    if (disk == nullptr) {
        return CDisk::kNotValid;
    }
    return disk->WipeTrim(static_cast<_DISK_EXTENTS_INFO*>(record));
}

// Act 530.
uint32_t CStubMan::GetWipeParameters(void* record, size_t length, _STUBACTION*) {
    if (record == nullptr) {
        return api::kEngBadParam;
    }
    if (length < sizeof(_WIPE_METHODS_LIST)) {
        return api::kEngParamTooSmall;
    }
    _WIPE_ALGORITHM* list = nullptr;
    int count = 0;
    const uint32_t r = GetAvailableWipeMethods(&list, count);
    if (r == 0) {
        Store(record, offsetof(_WIPE_METHODS_LIST, methods), list);
        Store<int32_t>(record, offsetof(_WIPE_METHODS_LIST, methodsCount), count);
    }
    return r;
}

// Act 531.
uint32_t CStubMan::GetWipeEstimationTime(void* record, size_t length, _STUBACTION*) {
    if (record == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    if (length < sizeof(_WIPE_ESTIMATION_INFO)) {
        return ORV_ERROR(api::kEngParamTooSmall);
    }
    auto* req = Load<_WIPE_PARAMETERS*>(record, offsetof(_WIPE_ESTIMATION_INFO, parameters));
    if (req == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    _OBJ_REF ref;
    std::memcpy(&ref, &req->object, sizeof ref);
    if (ref.id.kind == 0) {
        // Later calls with the same request resolve by identifier.
        CBaseObj* obj = ref.handle != 0 ? FindStubObj(ref.handle, nullptr) : nullptr;
        if (obj == nullptr) {
            return ORV_ERROR(api::kEngBadParam);
        }
        if (uint32_t e = obj->GetID(&ref.id); e != 0) {
            return e;
        }
        ref.handle = 0;
        std::memcpy(&req->object, &ref, sizeof ref);
    }
    // The manager that owns this one's model; a first manager names none
    // and owns its own.
    CModelRoot* owner = GetStubMan() != nullptr ? GetStubMan() : this;
    int64_t seconds = Load<int64_t>(record, offsetof(_WIPE_ESTIMATION_INFO, seconds));
    uint32_t r = 0;
    uint32_t e = 0;
    if (CDisk* disk = GetStubObj<CDisk>(owner, ref.handle, &ref.id, &e, 0, nullptr)) {
        r = disk->GetWipeEstimationTime(req, &seconds);
    } else if (CPartition* part =
                   GetStubObj<CPartition>(owner, ref.handle, &ref.id, &e, 0, nullptr)) {
        r = (req->wipeFlags & kWipeSsd) ? api::kEngBadOpCode
                                        : part->GetWipeEstimationTime(req, &seconds);
    } else {
        return api::kEngBadParam;
    }
    if (r == 0) {
        Store(record, offsetof(_WIPE_ESTIMATION_INFO, seconds), seconds);
    }
    return r;
}
