// Act 370: the changes of a source partition, or of each used partition of
// a source container, copied into the matching target partition by the
// copy engine's increment copy. The target may be a virtual drive the
// record locates; a drive this act connects it disconnects again.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "act_record.h"
#include "core/api/result_codes.h"
#include "fsfile/if_stub.h"
#include "orv/acts.h"
#include "runtime/log_api.h"
#include "stub1/comp.h"
#include "stub1/disk.h"
#include "stub1/extended.h"
#include "stub1/part.h"
#include "stub1/teletype.h"
#include "stub1man.h"

namespace {

using Req = _MAKE_INCREMENT_INFO;
using actrec::Load;
using actrec::Store;

constexpr uint16_t kCopyToVirtualPart = 0x2;
constexpr uint16_t kLoadSrcIndexFile = 0x4;

constexpr uint32_t kNoHotProcessing = 0x1111E;
constexpr uint32_t kStructureDiffers = 0x11038;
constexpr uint32_t kMsgIncrementPartition = 748;
constexpr size_t kLocatorSize = sizeof(_VIRTUAL_DRIVE_LOCATOR);

// The end of the two mask lists after the fixed part, in 64 bits so that
// lengths near 2^32 cannot wrap.
uint64_t ListsEnd(const void* record) {
    return uint64_t(sizeof(Req)) + Load<uint32_t>(record, Req::kOffWritersLength) +
           Load<uint32_t>(record, Req::kOffExcludeLength);
}

bool IsContainer(CBaseObj* o) {
    return CDisk::Valid(o) || (CPartition::Valid(o) && o->GetKind() == kObjExtended);
}

// The used partitions of a container, in the order the pairs are made: a
// disk flat (logical entries in place of the extended one), an extended
// partition by its own list.
std::vector<CPartition*> UsedPartitions(CBaseObj* container) {
    std::vector<CPartition*> out;
    if (CDisk::Valid(container)) {
        auto* d = static_cast<CDisk*>(container);
        for (CPartition* p = d->GetFirstNotFreePartitionEx(); p != nullptr;
             p = d->GetNextNotFreePartitionEx(p)) {
            out.push_back(p);
        }
    } else if (CPartition::Valid(container) && container->GetKind() == kObjExtended) {
        auto* e = static_cast<CExtendedPartition*>(container);
        for (CPartition* p = e->GetFirstNotFreePartition(); p != nullptr;
             p = e->GetNextNotFreePartition(p)) {
            out.push_back(p);
        }
    }
    return out;
}

}  // namespace

uint32_t CStubMan::MakeIncrement(void* record, size_t length, _STUBACTION* pending) {
    return MakeIncrement(record, length, pending, nullptr, nullptr);
}

uint32_t CStubMan::MakeIncrement(void* record, size_t length, _STUBACTION* pending,
                                 std::vector<CPartition*>* collect, CLogFile* log) {
    if (uint32_t r = ACT_CHECK_RECORD(record, length, sizeof(Req)); r != 0) {
        return r;
    }
    // The mask lists the increment copy reads must lie inside the record.
    if (ListsEnd(record) > length) {
        return ORV_ERROR(api::kEngParamTooSmall);
    }
    auto* req = static_cast<Req*>(record);
    PrepareStubActForCommit(pending);
    const uint16_t flags = Load<uint16_t>(record, Req::kOffIncFlags);
    const bool toVirtual = (flags & kIncCopyToVirtual) != 0;
    const bool fromIndex = (flags & kLoadSrcIndexFile) != 0;

    ObjID_tag id;
    std::memcpy(&id, req->raw + Req::kOffSource + 8, sizeof id);
    uint32_t e = 0;
    CBaseObj* source =
        GetStubObj<CBaseObj>(this, Load<uint64_t>(record, Req::kOffSource), &id, &e, 0, nullptr);
    if (source == nullptr && !fromIndex) {
        return ORV_ERROR(api::kEngBadParam);
    }

    uint32_t locatorAt = 0;
    CBaseObj* target = nullptr;
    if (toVirtual) {
        locatorAt = Load<uint32_t>(record, Req::kOffLocationOffset);
        // The locator follows the lists and ends inside the record; its
        // trailing disk handle is an output and may lie past the end.
        if (locatorAt < ListsEnd(record) ||
            uint64_t(locatorAt) + _VIRTUAL_DRIVE_LOCATOR::kOffDiskHandle > length) {
            return ORV_ERROR(api::kEngBadParam);
        }
    } else {
        std::memcpy(&id, req->raw + Req::kOffTarget + 8, sizeof id);
        target = GetStubObj<CBaseObj>(this, Load<uint64_t>(record, Req::kOffTarget), &id, &e, 0,
                                      nullptr);
        if (target == nullptr) {
            return e != 0 ? e : ORV_ERROR(CBaseObj::kNotValid);
        }
    }

    if (collect == nullptr && m_writeEnable == 0) {
        return 0;  // the queued act does the work when it is applied
    }
    req->set_u32(Req::kOffItemsCopied, 0);
    CComputer* computer = GetComputer();
    if (!CComputer::Valid(computer)) {
        return ORV_ERROR(api::kEngBadComputer);
    }

    // A drive connected here goes again on every way out; one that was
    // connected before the act stays as it was.
    CDisk* connected = nullptr;
    struct Disconnect {
        CStubMan* man;
        CDisk** disk;
        ~Disconnect() {
            if (*disk != nullptr) {
                man->DisconnectVHD(*disk, true, nullptr);
            }
        }
    } disconnect{this, &connected};

    if (toVirtual) {
        auto open = std::make_unique<_VIRTUAL_DRIVE_INFO>();
        std::memset(open->raw, 0, sizeof open->raw);
        open->set_u32(_VIRTUAL_DRIVE_INFO::kOffActionType, 1);
        std::memcpy(open->raw + _VIRTUAL_DRIVE_INFO::kOffDriveLocation, req->raw + locatorAt,
                    std::min<size_t>(kLocatorSize, length - locatorAt));
        std::memcpy(open->raw + _VIRTUAL_DRIVE_INFO::kOffPassword, req->raw + Req::kOffPassword,
                    _VIRTUAL_DRIVE_INFO::kPasswordSize - 1);
        ImageRWBlock* image = nullptr;
        api::IDeviceRWBlock* before =
            SearchRWBlockByLocator(reinterpret_cast<const _VIRTUAL_DRIVE_LOCATOR*>(
                                       open->raw + _VIRTUAL_DRIVE_INFO::kOffDriveLocation),
                                   &image);
        const bool wasConnected =
            before != nullptr && computer->GetDiskByRWBlock(before) != nullptr;
        uint32_t r = CreateVHD(open->raw, true, nullptr, false, false);
        const uint64_t handle =
            Load<uint64_t>(open->raw, _VIRTUAL_DRIVE_INFO::kOffDriveLocation +
                                          _VIRTUAL_DRIVE_LOCATOR::kOffDiskHandle);
        std::memset(open->raw + _VIRTUAL_DRIVE_INFO::kOffPassword, 0,
                    _VIRTUAL_DRIVE_INFO::kPasswordSize);
        if (r != 0) {
            return r;
        }
        CBaseObj* disk = handle != 0 ? FindStubObj(handle, nullptr) : nullptr;
        if (!CDisk::Valid(disk)) {
            return ORV_ERROR(kBioErrInternal);
        }
        if (!wasConnected) {
            connected = static_cast<CDisk*>(disk);
        }
        target = disk;
        if ((flags & kCopyToVirtualPart) != 0) {
            auto* d = static_cast<CDisk*>(disk);
            const uint64_t start = Load<uint64_t>(record, Req::kOffStart);
            target = start != 0 ? d->GetPartByStart(start) : d->GetFirstNotFreePartitionEx();
            if (target == nullptr) {
                return ORV_ERROR(api::kEngPartNotValid);
            }
        }
    }

    if (CPartition::Valid(target)) {
        if (static_cast<CPartition*>(target)->IsFreeSpace()) {
            return ORV_ERROR(api::kEngPartNotValid);
        }
    } else if (!CDisk::Valid(target)) {
        return ORV_ERROR(target != nullptr && target->IsPartObj() ? api::kEngPartNotValid
                                                                  : CDisk::kNotValid);
    }

    IF_Stub::IF_IncRequest fromFile{};
    fromFile.flags = IF_Stub::kIncHasFile;
    std::memcpy(&fromFile.file, req->raw + Req::kOffSourceIndex, sizeof fromFile.file);
    fromFile.file.path[sizeof fromFile.file.path - 1] = '\0';

    uint32_t copied = 0;
    // One pair: collected for hot processing, or its increment copied.
    auto one = [&](CPartition* from, CPartition* to, int modeKind) -> uint32_t {
        if (fromIndex) {
            from = nullptr;
            if (uint32_t r = IF_Stub::IF_GetSrcPart(this, &from, to, &fromFile); r != 0) {
                return r;
            }
        }
        if (!CPartition::Valid(from) || from->IsFreeSpace() || from->IsExtended()) {
            return ORV_ERROR(api::kEngBadParam);
        }
        if (collect != nullptr) {
            CPartition::hotProcessingModes mode = CPartition::hpOff;
            if (from->GetHotProcessingMode(mode, 0, 0, 1, unsigned(modeKind)) != 0 ||
                mode != CPartition::hpVSS) {
                return ORV_ERROR(kNoHotProcessing);
            }
            bool seen = false;
            for (CPartition* p : *collect) {
                seen = seen || p == from;
            }
            if (!seen) {
                collect->push_back(from);
            }
            return 0;
        }
        CDisk* fromDisk = from->GetDisk();
        CStub1Teletype(0, kMsgIncrementPartition, from->GetPartNumber(),
                       fromDisk != nullptr ? fromDisk->GetDiskNumber() : 0u);
        const uint32_t r = computer->CopyPartitionIncrement(req, from, to, log, 0, 100);
        if (r == 0) {
            ++copied;
        }
        return r;
    };

    uint32_t r = 0;
    if (!IsContainer(target)) {
        r = one(fromIndex ? nullptr : static_cast<CPartition*>(source),
                static_cast<CPartition*>(target), 5);
        req->set_u32(Req::kOffItemsCopied, copied);
        return r;
    }

    const std::vector<CPartition*> targets = UsedPartitions(target);
    std::vector<CPartition*> sources;
    if (!fromIndex) {
        const bool sameKind = CDisk::Valid(source) == CDisk::Valid(target) && IsContainer(source);
        if (!sameKind) {
            return ORV_ERROR(api::kEngBadParam);
        }
        sources = UsedPartitions(source);
        // Pairs are made only between containers of the same structure:
        // refused before anything is written rather than after the first
        // pairs.
        if (sources.size() != targets.size()) {
            return ORV_ERROR(kStructureDiffers);
        }
    } else if (targets.empty()) {
        return ORV_ERROR(api::kEngPartNotValid);
    }
    for (size_t i = 0; i < targets.size() && r == 0; ++i) {
        r = one(fromIndex ? nullptr : sources[i], targets[i], 6);
    }
    if (CDisk::Valid(target)) {
        ++copied;  // the disk itself
    }
    req->set_u32(Req::kOffItemsCopied, copied);
    return r;
}
