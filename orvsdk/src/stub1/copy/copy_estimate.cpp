// What an extended disk copy would need, asked before it runs: the limits
// of the target area (act 31) and how small each partition gets without the
// files its exclusion lists name (act 34). Neither changes a disk.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "copy_disk_ex.h"
#include "core/api/interface.h"
#include "core/api/result_codes.h"
#include "core/api/rwblock.h"
#include "ite/restructure.h"
#include "ite/ufile_tree.h"
#include "runtime/error_text.h"
#include "runtime/log_api.h"
#include "runtime/services.h"
#include "stub1/break_guard.h"
#include "stub1/comp.h"
#include "stub1/disk.h"
#include "stub1/engine_sink.h"
#include "stub1/model_root.h"
#include "stub1/part.h"

namespace {

using R = ACT_COPY_DISK_IOSTRUCT;
constexpr uint32_t kBadParam = api::kEngBadParam;
constexpr uint32_t kTooSmall = api::kEngParamTooSmall;  // 0x1101A
constexpr size_t kLimitsHead = 16;

// The request's entries must lie inside what the caller gave.
bool EntriesFit(const uint8_t* request, size_t length) {
    const uint32_t n = CopyExRequest::Load<uint32_t>(request + R::kOffPartitionsNumber);
    return length >= CopyExRequest::kFixed &&
           (length - CopyExRequest::kFixed) / CopyExRequest::kEntry >= n;
}

}  // namespace

std::string CopyEx_MaskList(CModelRoot* man, uint64_t id) {
    std::string list;
    uint32_t length = 0;
    const char* data = id != 0 && man != nullptr
                           ? static_cast<const char*>(man->GetCustomListData(id, &length))
                           : nullptr;
    for (size_t at = 0; data != nullptr && at < length && data[at] != '\0';) {
        const size_t n = strnlen(data + at, length - at);
        list.append(data + at, n);
        list.push_back('\0');
        at += n + 1;
    }
    if (!list.empty()) {
        list.push_back('\0');
    }
    return list;
}

std::string CopyEx_MergeMaskLists(const std::string& a, const std::string& b) {
    if (a.empty() || b.empty()) {
        return a.empty() ? b : a;
    }
    uint32_t size = 0;
    char* merged = CModelRoot::ConcatMaskLists(&size, a.data(), b.data(), 0);
    if (merged == nullptr) {
        return a;
    }
    std::string out(merged, size);
    std::free(merged);
    return out;
}

uint32_t CopyDisk_GetMinMaxTargetSize(CComputer* computer, void* record, size_t length) {
    if (record == nullptr) {
        return ORV_ERROR(kBadParam);
    }
    auto* bytes = static_cast<uint8_t*>(record);
    if (length < kLimitsHead + sizeof(R) + CopyExRequest::kEntry ||
        !EntriesFit(bytes + kLimitsHead, length - kLimitsHead)) {
        return ORV_ERROR(kTooSmall);
    }
    auto* request = reinterpret_cast<R*>(bytes + kLimitsHead);
    CDisk* source = nullptr;
    CDisk* target = nullptr;
    uint32_t r = CopyDisk_CheckAndCorrectParams(computer, request, &source, &target);
    if (r != 0) {
        return r;
    }
    // With writes on the answer would stand for a conversion that this
    // system cannot announce beforehand.
    if (source->DiskType != target->DiskType && CBaseObj::m_writeEnable) {
        return ORV_ERROR(api::kEngNotImplemented);
    }
    uint64_t minimum = 0, maximum = 0;
    r = CopyDisk_PlanOnScratch(request, source, target, &minimum, &maximum);
    if (r != 0) {
        return ORV_ERROR(r);
    }
    std::memcpy(bytes, &minimum, 8);
    std::memcpy(bytes + 8, &maximum, 8);
    return 0;
}

uint32_t CopyDisk_EstimateExclude(CComputer* computer, void* record, size_t length) {
    if (record == nullptr || computer == nullptr) {
        return ORV_ERROR(kBadParam);
    }
    auto* bytes = static_cast<uint8_t*>(record);
    if (length < sizeof(R) + CopyExRequest::kEntry || !EntriesFit(bytes, length)) {
        return ORV_ERROR(kTooSmall);
    }
    CModelRoot* man = computer->GetStubMan();
    if (man == nullptr) {
        return ORV_ERROR(api::kEngNoStubManager);
    }
    const CopyExRequest q(bytes);
    uint32_t e = 0;
    CDisk* target = CopyEx_LookUpDisk(man, bytes + R::kOffTarget, &e);
    if (target == nullptr) {
        return ORV_ERROR(e != 0 ? e : kBadParam);
    }
    const std::string diskMasks = CopyEx_MergeMaskLists(
        CopyEx_MaskList(man, q.Get<uint64_t>(R::kOffDiskExcludeMasks)),
        CopyEx_MaskList(man, q.Get<uint64_t>(CopyExRequest::kOffDiskExcludeMasks2)));
    const std::string diskWriters =
        CopyEx_MaskList(man, q.Get<uint64_t>(R::kOffDiskExcludeWriters));
    uint32_t failed = 0;
    for (uint32_t i = 0; i < q.Count(); ++i) {
        uint8_t* entry = q.Entry(i);
        CPartition* p = CopyEx_EntryPartition(man, entry, &e);
        if (p == nullptr) {
            return e;
        }
        const uint64_t plain = p->GetMinSize(target, 0);
        uint8_t* field = entry + CopyExRequest::kEntryMinSizeWithExcludes;
        std::memcpy(field, &plain, 8);
        const uint16_t flags = q.EntryFlags(i);
        const uint64_t requested =
            CopyExRequest::Load<uint64_t>(entry + CopyExRequest::kEntryRequestedSize);
        if ((flags & kCopyExPartAutoresize) == 0 || (flags & kCopyExPartRawCopy) != 0 ||
            requested != 0 || !p->IsFormatted() || !p->IsResizeEnable()) {
            continue;
        }
        const std::string masks = CopyEx_MergeMaskLists(
            CopyEx_MaskList(man, CopyExRequest::Load<uint64_t>(entry + R::kEntryExcludeMasks)),
            diskMasks);
        const std::string writers = CopyEx_MergeMaskLists(
            CopyEx_MaskList(man, CopyExRequest::Load<uint64_t>(entry + R::kEntryExcludeWriters)),
            diskWriters);
        if (masks.empty() && writers.empty()) {
            continue;
        }
        uint64_t size = plain;
        const uint32_t r = p->GetEstimateMinSize(
            0, 0, 0, masks.empty() ? nullptr : masks.data(), nullptr,
            writers.empty() ? nullptr : writers.data(), (flags & (1u << 6)) != 0 ? 1 : 0, &size);
        if (r != 0) {
            // The entry keeps its plain minimum; the first failure is the
            // answer, so that none goes unreported.
            if (failed == 0) {
                failed = r;
            }
            continue;
        }
        std::memcpy(field, &size, 8);
    }
    return failed;
}

uint32_t CPartition::GetEstimateMinSize(uint8_t fsCode, uint32_t sectorSize, uint32_t clusterSize,
                                        const char* exclude, const char* additionalExclude,
                                        const char* reserved, int flag, uint64_t* size) {
    (void)sectorSize;
    (void)clusterSize;
    const bool none = (exclude == nullptr || exclude[0] == '\0') &&
                      (additionalExclude == nullptr || additionalExclude[0] == '\0');
    if (size == nullptr || none || !IsActionEnable(pafFileProcessing)) {
        return 0;
    }
    // A target type: the smallest volume of it that holds what is left.
    const uint64_t type = fsCode != 0 ? FsTypeBitOfCode(fsCode) : 0;
    if (fsCode != 0 && type == 0) {
        return ORV_ERROR(api::kEngBadParam);
    }
    if (GetStubMan() == nullptr) {
        return ORV_ERROR(api::kEngNoStubManager);
    }
    char* masks = nullptr;
    size_t masksLength = 0;
    uint32_t r = GetMasksListForVozd(exclude, additionalExclude, reserved, 1, &masks, &masksLength,
                                     nullptr, 0, nullptr);
    if (r != 0) {
        return r;
    }
    std::unique_ptr<char[]> owned(masks);
    auto* registry = static_cast<api::IInterface*>(VOZD_GetInterface(0));
    if (registry == nullptr) {
        return ORV_ERROR(kBioErrInternal);
    }
    EngineSink sink(Layers().Sinks(), 1, false, nullptr);
    void* previous = registry->QueryInterface(api::kSvcMessage);
    registry->SaveInterface(api::kSvcMessage, sink.sink);
    api::IDeviceRWBlock* block = GetVolumeRWBlock(1, 1);
    if (block == nullptr) {
        registry->SaveInterface(api::kSvcMessage, previous);
        return m_lastError != 0 ? m_lastError : ORV_ERROR(kBioErrInternal);
    }
    api::IDeviceRWBlock* cache =
        Layers().Devices() != nullptr ? Layers().Devices()->CreateCachedBlock(block) : nullptr;
    void* scratch = nullptr;
    if (masks != nullptr && GetComputer() != nullptr) {
        GetComputer()->GetTmpRWBlock(this, nullptr, &scratch, 0, 0);
    }
    Stub_DisableFlushLogs();
    {
        BreakGuard guard(Layers().Disks());
        auto* device = cache != nullptr ? cache : block;
        auto* tmp = static_cast<api::IDeviceRWBlock*>(scratch);
        r = MapVozError(int32_t(
            type != 0
                ? ite::ITE_EstimateMinSize(registry, device, type, sectorSize, clusterSize, 1,
                                           masks, tmp, size)
                : ite::ITE_EstimateExcludes(registry, device, 1, masks, tmp, flag != 0, size)));
    }
    logprintf(type != 0 ? "\nITE_EstimateMinSize, size = %lluMB (Result = 0x%x)\n"
                        : "\nITE_EstimateExcludes, size = %lluMB (Result = 0x%x)\n",
              static_cast<unsigned long long>(
                  *size * (sectorSize != 0 && type != 0 ? sectorSize : GetSectorSize()) >> 20),
              r);
    Stub_EnableFlushLogs();
    if (scratch != nullptr) {
        static_cast<api::IDeviceRWBlock*>(scratch)->Destroy();
    }
    if (cache != nullptr) {
        cache->Destroy();
    }
    ReleaseVolumeRWBlock();
    registry->SaveInterface(api::kSvcMessage, previous);
    return r;
}
