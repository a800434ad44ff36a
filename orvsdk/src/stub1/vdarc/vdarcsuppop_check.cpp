#include "vdarcsuppop_check.h"

#include <cstring>
#include <vector>

#include "core/api/result_codes.h"
#include "orv/acts.h"
#include "runtime/log_api.h"
#include "stub1/disk.h"
#include "vdarcsuppop_log.h"

namespace VD_ArcSuppOp {

namespace {

IVDArcDriveServices* g_services = nullptr;

using Loc = _VIRTUAL_DRIVE_LOCATOR;
using Request = _VIRTUAL_DRIVES_INFO;

uint8_t* LocatorBytes(void* request, unsigned index) {
    return static_cast<uint8_t*>(request) + Request::kOffLocations + size_t(index) * sizeof(Loc);
}

uint64_t Load64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

uint32_t Load32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// A text field of a record, cut at its size when it holds no NUL.
std::string Field(const uint8_t* p, size_t size) {
    return std::string(reinterpret_cast<const char*>(p),
                       strnlen(reinterpret_cast<const char*>(p), size));
}

constexpr uint32_t kAllowIndexReachable = 1u << 0;
constexpr uint32_t kAllowCheck = 1u << 7;
constexpr uint32_t kFlagLocked = 1u << 21;
constexpr uint32_t kFlagMounted = 1u << 22;
constexpr uint32_t kFlagNeighbourMounted = 1u << 23;

}  // namespace

void VD_ArcSuppOp_SetDriveServices(IVDArcDriveServices* services) {
    g_services = services;
}

IVDArcDriveServices* VD_ArcSuppOp_GetDriveServices() {
    return g_services;
}

const char* VD_ArcSuppOp_DrivePath(const _VIRTUAL_DRIVE_LOCATOR* locator) {
    thread_local std::string path;
    if (locator == nullptr) {
        return "???";
    }
    const auto* b = reinterpret_cast<const uint8_t*>(locator);
    switch (Load32(b + Loc::kOffType)) {
        case 1:
            path = Field(b + Loc::kOffFilePath, Loc::kFilePathSize);
            break;
        case 2:
            path = Field(b + Loc::kOffDisk, Loc::kDiskSize);
            break;
        default:
            return "???";
    }
    return path.c_str();
}

uint32_t VD_ArcSuppOp_ConnectVHDs(CModelRoot* manager, _VIRTUAL_DRIVES_INFO* request, CDisk** disks,
                                  unsigned count, CLogFile* log, bool finalEmptyLine,
                                  bool logEachDrive) {
    if (count == 0) {
        return 0;
    }
    if (request == nullptr || disks == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    if (g_services == nullptr) {
        return ORV_ERROR(kBioErrInternal);
    }
    std::memcpy(reinterpret_cast<uint8_t*>(request) + Request::kOffDisksNumber, &count, 4);
    const size_t length = Request::kOffLocations + size_t(count) * sizeof(Loc);
    uint32_t r = g_services->ConnectVHDs(manager, request, length);
    if (r != 0) {
        for (unsigned n = 1; n <= count && log != nullptr; ++n) {
            const std::string shown = VD_ArcSuppOp_LogSafePath(
                VD_ArcSuppOp_DrivePath(reinterpret_cast<const Loc*>(LocatorBytes(request, n - 1))));
            VD_ArcSuppOp_Log(log, "Virtual drive path '%s' (%u of %u) is given ...\n",
                             shown.c_str(), n, count);
        }
        VD_LOG_FAILED(log, r, "Connect virtual drives");
        return r;
    }
    for (unsigned n = 1; n <= count; ++n) {
        const uint8_t* loc = LocatorBytes(request, n - 1);
        CBaseObj* obj = CBaseObj::FromHandle(Load64(loc + Loc::kOffDiskHandle));
        CDisk* disk = CDisk::Valid(obj) ? static_cast<CDisk*>(obj) : nullptr;
        const std::string shown =
            VD_ArcSuppOp_LogSafePath(VD_ArcSuppOp_DrivePath(reinterpret_cast<const Loc*>(loc)));
        if (disk == nullptr) {
            r = ORV_ERROR(kBioErrInternal);
            // A drive without a disk has no number: the line shows 0xFFFFFFFF.
            VD_LOG_FAILED(log, r, "Connect virtual drive '%s' (%u of %u) to disk %u", shown.c_str(),
                          n, count, 0xFFFFFFFFu);
            return r;
        }
        disks[n - 1] = disk;
        if (logEachDrive) {
            VD_ArcSuppOp_LogOk(log, "Connect virtual drive '%s' (%u of %u) to disk %u",
                               shown.c_str(), n, count, disk->GetDiskNumber());
        }
    }
    if (finalEmptyLine) {
        VD_ArcSuppOp_LogEmpty(log);
    }
    return 0;
}

uint32_t VD_ArcSuppOp_DisconnectVHDs(CModelRoot* manager, CDisk** disks, unsigned count) {
    if (count == 0) {
        return 0;
    }
    if (g_services == nullptr) {
        return ORV_ERROR(kBioErrInternal);
    }
    return g_services->DisconnectVHDs(manager, disks, count);
}

uint32_t VD_ArcSuppOp_IntegrityRefusal(uint32_t allowedOperations, uint32_t archiveFlags) {
    if ((allowedOperations & kAllowCheck) != 0) {
        return 0;
    }
    if ((allowedOperations & kAllowIndexReachable) == 0) {
        return ORV_ERROR(kArcErrPathNotAvailable);
    }
    if ((archiveFlags & kFlagLocked) != 0) {
        return ORV_ERROR(kVdArcErrInUse);
    }
    if ((archiveFlags & (kFlagMounted | kFlagNeighbourMounted)) != 0) {
        return ORV_ERROR(kVdArcErrMounted);
    }
    return ORV_ERROR(kVdArcErrNotValidForOp);
}

uint32_t VD_ArcSuppOp_CheckVDArcImages(CModelRoot* manager, const _VIRTUAL_DRIVE_LOCATOR* locators,
                                       size_t count, const char* password, CLogFile* log) {
    if (count != 0 && locators == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    if (count != 0 && g_services == nullptr) {
        return ORV_ERROR(kBioErrInternal);
    }
    std::vector<uint8_t> request(sizeof(_VIRTUAL_DRIVE_INFO), 0);
    const uint32_t openMode = 8;  // an existing drive, never probed as an archive
    std::memcpy(request.data() + _VIRTUAL_DRIVE_INFO::kOffOpenMode, &openMode, 4);
    if (password != nullptr) {
        std::memcpy(request.data() + _VIRTUAL_DRIVE_INFO::kOffPassword, password,
                    strnlen(password, _VIRTUAL_DRIVE_INFO::kPasswordSize - 1));
    }
    uint32_t r = 0;
    for (size_t i = 0; i < count && r == 0; ++i) {
        std::memcpy(request.data() + _VIRTUAL_DRIVE_INFO::kOffDriveLocation, &locators[i],
                    sizeof(Loc));
        const std::string shown = VD_ArcSuppOp_LogSafePath(VD_ArcSuppOp_DrivePath(&locators[i]));
        VD_ArcSuppOp_Log(log, "Checking file '%s'...\n", shown.c_str());
        r = g_services->CheckVHD(manager, request.data(), log);
        if (r != 0) {
            VD_ArcSuppOp_LogErrorAt(log, __FILE__, __LINE__, true,
                                    "Checking archive file '%s' ... Failed", shown.c_str());
        }
    }
    // The password leaves no copy behind.
    volatile uint8_t* wipe = request.data() + _VIRTUAL_DRIVE_INFO::kOffPassword;
    for (size_t i = 0; i < _VIRTUAL_DRIVE_INFO::kPasswordSize; ++i) {
        wipe[i] = 0;
    }
    return r;
}

uint32_t VD_ArcSuppOp_MountVDArcPart(CModelRoot*, VD_Arc::VDArc*, VD_Arc::_VDArcDisk*,
                                     unsigned char letter, _PARTITION_INFO*, _STUB_FILE_INFO*,
                                     const char*, CLogFile*, bool, bool) {
    const bool isLetter = (letter >= 'A' && letter <= 'Z') || (letter >= 'a' && letter <= 'z');
    return isLetter ? ORV_ERROR(kBioErrCannotMount) : ORV_ERROR(kBioErrCannotUnmount);
}

}  // namespace VD_ArcSuppOp
