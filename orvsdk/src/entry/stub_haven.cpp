// The plainly named exports beside the entry points: a partition's volume
// block and a sector archive's block for callers that build no act records,
// and the Backup Haven query and removal with their acts 333 and 334.
#include <cstdlib>
#include <cstring>
#include <memory>

#include "act_record.h"
#include "core/api/result_codes.h"
#include "orv/acts.h"
#include "runtime/log_api.h"
#include "stub1/comp.h"
#include "stub1/disk.h"
#include "stub1/engine_services.h"
#include "stub1/part.h"
#include "stub1man.h"
#include "stub_entry.h"

namespace {

using actrec::Load;
using actrec::Store;

constexpr int32_t kActOpenArchive = 278;
constexpr int32_t kActArchiveBlock = 320;
constexpr int32_t kActReleaseArchiveBlock = 321;
constexpr size_t kPasswordRoom = 256;

// The engine's current manager, when it is a live one.
CStubMan* CurrentMan() {
    CStubMan* man = stubGetMan(0);
    return man != nullptr && CModelRoot::Valid(man) ? man : nullptr;
}

CDisk* DiskOf(CStubMan* man, uint32_t number) {
    CComputer* computer = man->GetComputer();
    return computer != nullptr ? computer->GetDiskByNumber(number) : nullptr;
}

CPartition* RequestedPartition(CStubMan* man, const _RW_BLOCK_REQUEST& req) {
    switch (req.lookupKind) {
        case kRwBlockByLetter:
            return man->GetPartByLetter(uint16_t(req.diskOrLetter & 0xFFFF));
        case kRwBlockByVolume:
        case kRwBlockByAddress: {
            CDisk* disk = DiskOf(man, req.diskOrLetter);
            if (disk == nullptr) {
                return nullptr;
            }
            return req.lookupKind == kRwBlockByVolume ? disk->GetVolumeByNumber(req.volumeOrAddress)
                                                      : disk->GetPartByAddress(req.volumeOrAddress);
        }
        default:
            return nullptr;
    }
}

uint32_t CheckWordRecord(const void* record, size_t length, const char* file, uint32_t line) {
    return actrec::CheckRecord(record, length, 4, file, line);
}

}  // namespace

// Question 1 (may the partition go) is answered yes, every other no.
int32_t OurBHCritAns(int32_t question, int32_t*) {
    return question == 1 ? 1 : 0;
}

// Act 333.
uint32_t CStubMan::Vbf_IsThereBH(void* record, size_t length, _STUBACTION*) {
    if (uint32_t r = CheckWordRecord(record, length, __FILE__, __LINE__); r != 0) {
        return r;
    }
    CPartition* bh = GetBhPart();
    Store<uint32_t>(record, 0, bh != nullptr && CPartition::Valid(bh) ? 1u : 0u);
    return 0;
}

// Act 334: the Backup Haven partition deleted; with the word set, the
// partition before it grows over the freed space.
uint32_t CStubMan::Vbf_DeleteBH(void* record, size_t length, _STUBACTION*) {
    if (uint32_t r = CheckWordRecord(record, length, __FILE__, __LINE__); r != 0) {
        return r;
    }
    const bool giveSpace = Load<uint32_t>(record, 0) != 0;
    CPartition* bh = GetBhPart();
    if (bh == nullptr) {
        return 0;
    }
    if (!CPartition::Valid(bh)) {
        return api::kEngPartNotValid;
    }
    CDisk* disk = bh->GetDisk();
    if (disk == nullptr || !CDisk::Valid(disk)) {
        return kBioErrUnsuitable;
    }
    // The work is the apply's: the stored act runs then.
    if (m_writeEnable == 0) {
        return 0;
    }
    // The neighbour is found again after the delete by handle or identifier,
    // never through a pointer the delete may have freed.
    uint64_t prevHandle = 0;
    ObjID_tag prevId{};
    uint64_t freedEnd = 0;
    if (giveSpace) {
        if (CPartition* prev = disk->GetPrevNotFreePartition(bh); prev != nullptr) {
            prevHandle = prev->GetHandle();
            if (prev->GetID(&prevId) != 0) {
                prevId = ObjID_tag{};
            }
        }
        freedEnd = bh->GetEnd() + 1;
    }
    auto del = std::make_unique<_PARTITION_INFO>();
    del->set_u64(_PARTITION_INFO::kOffSelf, bh->GetHandle());
    if (uint32_t r = ActCodes(145, del->raw, sizeof del->raw); r != 0) {
        return r;
    }
    if (!giveSpace || prevHandle == 0) {
        return 0;
    }
    CBaseObj* found = FindStubObj(prevHandle, prevId.kind != 0 ? &prevId : nullptr);
    if (found == nullptr || !CPartition::Valid(found)) {
        return 0;
    }
    auto* prev = static_cast<CPartition*>(found);
    _MOVE_PARTITION_INFO move{};
    move.moveFlags = kMoveAutoresize;
    move.NewStart = prev->GetStart();
    move.NewSize = freedEnd - prev->GetStart();
    move.partition.handle = prev->GetHandle();
    prev->GetID(&move.partition.id);
    return ActCodes(513, &move, sizeof move);
}

extern "C" {

ORVSDK_API api::IDeviceRWBlock* GetRWBlock(_RW_BLOCK_REQUEST* request) {
    CStubMan* man = CurrentMan();
    if (request == nullptr || man == nullptr) {
        return nullptr;
    }
    _RW_BLOCK_REQUEST req;
    std::memcpy(&req, request, sizeof req);
    CPartition* part = RequestedPartition(man, req);
    if (part == nullptr) {
        return nullptr;
    }
    part->EnableLock();
    api::IDeviceRWBlock* block = part->GetVolumeRWBlock(int(req.accessMode), int(req.lockVolume));
    part->DisableLock();
    return block;
}

ORVSDK_API void ReleaseRWBlock(api::IDeviceRWBlock* block) {
    CStubMan* man = CurrentMan();
    if (block == nullptr || man == nullptr || man->GetComputer() == nullptr) {
        return;
    }
    CComputer* computer = man->GetComputer();
    for (CBaseObj* obj = computer->GetNextObj(nullptr); obj != nullptr;
         obj = computer->GetNextObj(obj)) {
        if (!CDisk::Valid(obj)) {
            continue;
        }
        auto* disk = static_cast<CDisk*>(obj);
        for (CPartition* part = disk->GetFirstPartitionEx(); part != nullptr;
             part = disk->GetNextPartitionEx(part)) {
            if (part->GetHeldVolumeRWBlock() == block) {
                part->EnableLock();
                part->ReleaseVolumeRWBlock();
                part->DisableLock();
                return;
            }
        }
    }
}

ORVSDK_API api::IDeviceRWBlock* GetArcRWBlock(uint64_t* archiveHandle, ARCHIV_GUID archiveId,
                                              const char* path, const char* password,
                                              uint32_t diskNumber, uint32_t volumeNumber,
                                              int32_t usePartition) {
    CStubMan* man = CurrentMan();
    if (path == nullptr || archiveHandle == nullptr || man == nullptr) {
        return nullptr;
    }
    const size_t length = std::strlen(path) + kArcOpenRecordBase;
    auto* record = static_cast<uint8_t*>(std::calloc(1, length));
    if (record == nullptr) {
        return nullptr;
    }
    Store<uint32_t>(record, 0, uint32_t(length));
    if (password != nullptr) {
        std::memcpy(record + kArcOpenOffPassword, password, strnlen(password, kPasswordRoom - 1));
    }
    std::memcpy(record + kArcOpenOffPath, path, std::strlen(path));
    Store<uint64_t>(record, kArcOpenOffId, archiveId);
    if (usePartition != 0) {
        CDisk* disk = DiskOf(man, diskNumber);
        CPartition* part = disk != nullptr ? disk->GetVolumeByNumber(volumeNumber) : nullptr;
        if (part != nullptr && CPartition::Valid(part)) {
            Store<uint64_t>(record, kArcOpenOffPartition, part->GetHandle());
        }
    }
    api::IDeviceRWBlock* block = nullptr;
    *archiveHandle = 0;
    if (man->ActCodes(kActOpenArchive, record, length) == 0) {
        _ARC_RW_BLOCK_INFO info{Load<uint64_t>(record, kArcOpenOffHandle), 0};
        const uint32_t r = man->ActCodes(kActArchiveBlock, &info, sizeof info);
        *archiveHandle = info.archive;
        if (r == 0) {
            block = reinterpret_cast<api::IDeviceRWBlock*>(info.block);
        }
    }
    std::free(record);
    return block;
}

ORVSDK_API void ReleaseArcRWBlock(api::IDeviceRWBlock* block, uint64_t archiveHandle) {
    CStubMan* man = CurrentMan();
    if (man == nullptr) {
        return;
    }
    _ARC_RW_BLOCK_INFO info{archiveHandle, reinterpret_cast<uint64_t>(block)};
    man->ActCodes(kActReleaseArchiveBlock, &info, sizeof info);
}

ORVSDK_API uint32_t BH_IsExists(void) {
    if (const uint32_t r = stubInit(0, nullptr); r != 0) {
        // "None" and "could not look" read alike to the caller: the log
        // tells them apart.
        ORV_ERROR(r);
        return 0;
    }
    uint32_t word = 0;
    stubAct(0, 333, &word, sizeof word);
    stubDone();
    return word;
}

ORVSDK_API uint32_t BH_Remove(uint32_t giveSpaceToPrevious) {
    // The caller's own answers come back whatever happens.
    const CritAnsProc callerAnswers = ExternCritAns;
    if (const uint32_t r = stubInit(0, nullptr); r != 0) {
        return r;
    }
    uint64_t step = 0;
    uint32_t r = stubAct(0, 258, &step, sizeof step);
    if (r == 0) {
        stubAct(step, 257, reinterpret_cast<void*>(&OurBHCritAns), 0);
        uint32_t word = giveSpaceToPrevious;
        r = stubAct(step, 334, &word, sizeof word);
        uint64_t slot = 0;
        if (r == 0) {
            r = stubAct(step, 262, &slot, sizeof slot);
        } else {
            stubAct(step, 259, &slot, sizeof slot);
        }
    }
    stubDone();
    CStubMan::SetCritAns(reinterpret_cast<void*>(callerAnswers));
    return r;
}

}  // extern "C"
