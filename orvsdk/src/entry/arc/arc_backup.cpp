// Backup into a sector archive (act 274), its size prediction (act 297),
// the refusal to back up into the object backed up, and the largest file
// a target volume takes.
#include "entry/arc/arc_backup.h"

#include <cstdio>

#include "core/api/result_codes.h"
#include "entry/stub1man.h"
#include "entry/unbuilt_act.h"
#include "orv/acts.h"
#include "stub1/cdb_burn.h"
#include "stub1/part.h"

namespace {
constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kGiB = uint64_t{1} << 30;
constexpr uint64_t kTiB = uint64_t{1} << 40;
constexpr uint32_t kMessageMB = 861;
constexpr uint32_t kMessageGB = 862;
constexpr uint32_t kMessageTB = 863;
}  // namespace

int CStubMan::m_VbfArcBackupComplex = 0;

void CStubMan::Vbf_SetArcBackupComplex(int on) {
    m_VbfArcBackupComplex = on;
    if (on == 0) {
        CDB_ResetCurrentDiskNumber();
    }
}

uint64_t CStubMan::GetMaxFileSizeBytes(CPartition* part, const char*) {
    if (!CPartition::Valid(part)) {
        return 0xFFFFFFFFull;
    }
    return part->GetMaxFileSizeBytes();
}

uint64_t stub1GetMaxFileSizeBytes(CPartition* part, const char* unused) {
    CStubMan* man = stubGetMan(0);
    return man != nullptr ? man->GetMaxFileSizeBytes(part, unused) : ~uint64_t{0};
}

void ArcBackupSizeText(uint64_t bytes, char* number, size_t room, uint32_t* unitMessage) {
    const uint64_t mib = bytes / kMiB;
    if (bytes < kGiB) {
        std::snprintf(number, room, "%u", unsigned(mib));
        *unitMessage = kMessageMB;
    } else if (bytes < kTiB) {
        std::snprintf(number, room, "%u.%u", unsigned(bytes / kGiB), unsigned((mib % 1024) / 103));
        *unitMessage = kMessageGB;
    } else {
        const uint64_t gib = bytes / kGiB;
        std::snprintf(number, room, "%u.%u", unsigned(bytes / kTiB), unsigned((gib % 1024) / 103));
        *unitMessage = kMessageTB;
    }
}

ArcBackupDiscs ArcBackupDiscsNeeded(uint64_t bytes) {
    const uint64_t mib = bytes >> 20;
    return {uint32_t((mib + 700) / 700), uint32_t((mib + 4700) / 4700),
            uint32_t((mib + 23306) / 23306)};
}

uint32_t CStubMan::Vbf_ArcBackup(void* record, size_t length, _STUBACTION*, CPartition**) {
    return UnbuiltAct(record, length, sizeof(_BACKUP_INFO));
}

uint32_t CStubMan::Vbf_ArcPredictArchiveSize(void* record, size_t length) {
    return UnbuiltAct(record, length, sizeof(_BACKUP_INFO));
}

uint32_t CStubMan::Vbf_ArcCheckBackupToItself(const _BACKUP_INFO*, int) {
    return 0;
}
