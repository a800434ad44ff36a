#include "stub1/cdb_burn.h"

#include <cstring>
#include <mutex>

#include "cdb/src/cdb.h"
#include "core/api/result_codes.h"
#include "stub1/log_file.h"
#include "zodure/zodure.h"

int32_t g_enableCDBEmulator = 0;
CDB_SESSION_CALLBACK g_sessionCallback = nullptr;
CdbBurnArchive* g_sessionArchive = nullptr;
uint32_t g_CurrentDiskNumber = 0;

const CdbErrorPair cdbErrors[] = {
    {0, 0},        {4, 0x11011},  {5, 0x11010},  {9, 0x11015},  {12, 0x1001A},
    {14, 0x11012}, {15, 0x10011}, {16, 0x11013}, {22, 0x10060}, {27, 0x11017},
    {28, 0x11014}, {34, 0x11016}, {53, 0x10098},
};
const size_t cdbErrorCount = sizeof cdbErrors / sizeof cdbErrors[0];

namespace {

constexpr uint32_t kCapabilityBits = 0x1FF;

CDB_STATUS_CALLBACK g_statusCallback = nullptr;
void* g_statusContext = nullptr;

// The burn log. The library prints from the caller's thread and from its
// burning thread, and a log takes one printer at a time.
std::mutex g_logLock;
void* g_cdbLog = nullptr;

int PrintIntoLog(const char* text) {
    std::lock_guard<std::mutex> hold(g_logLock);
    stubPrintLog(g_cdbLog, text);
    return 0;
}

struct PseudoBurner {
    uint8_t id;
    int32_t nameMessage;
    uint32_t capabilities;
    uint32_t mediaType;
    uint32_t capacity;  // 2048-byte blocks
};
const PseudoBurner kPseudoBurners[] = {
    {'e', 368, 0x3, 2, 359847},       // CD
    {'f', 369, 0x60, 10, 2295104},    // DVD
    {'g', 370, 0x60, 14, 4171712},    // DVD dual layer
    {'h', 371, 0x180, 15, 12219392},  // BD
};
constexpr int32_t kVendorMessage = 61;

const PseudoBurner* FindPseudo(uint8_t id) {
    if (!g_enableCDBEmulator) {
        return nullptr;
    }
    for (const PseudoBurner& p : kPseudoBurners) {
        if (p.id == id) {
            return &p;
        }
    }
    return nullptr;
}

void CopyText(char* to, size_t size, const char* from) {
    std::memset(to, 0, size);
    if (from) {
        std::strncpy(to, from, size - 1);
    }
}

}  // namespace

bool CdbPseudoBurner(uint8_t id, uint32_t* capacity, uint32_t* mediaType) {
    const PseudoBurner* p = FindPseudo(id);
    if (p == nullptr) {
        return false;
    }
    *capacity = p->capacity;
    *mediaType = p->mediaType;
    return true;
}

uint32_t convertError(int32_t status) {
    for (const CdbErrorPair& p : cdbErrors) {
        if (p.library == status) {
            return p.engine;
        }
    }
    return api::kEngUndefinedError;
}

extern "C" {

uint32_t CDB_Init(CDB_STATUS_CALLBACK callback, void* context) {
    g_statusCallback = callback;
    g_statusContext = context;
    g_sessionCallback = nullptr;
    g_sessionArchive = nullptr;
    if (g_statusCallback) {
        g_statusCallback(0, g_statusContext, nullptr, nullptr);
    }
    g_CurrentDiskNumber = 0;
    {
        std::lock_guard<std::mutex> hold(g_logLock);
        if (g_cdbLog == nullptr) {
            // Without a log the library runs all the same; its lines are lost.
            stubOpenLog("cdb.log", &g_cdbLog);
        }
    }
    const int status = cdbInit(1024, 1, PrintIntoLog);
    if (status != 0) {
        // The engine does not start: the log goes now, with the reason in it.
        std::lock_guard<std::mutex> hold(g_logLock);
        stubCloseLog(g_cdbLog);
        g_cdbLog = nullptr;
    }
    return convertError(status);
}

uint32_t CDB_Done(void) {
    if (g_statusCallback) {
        g_statusCallback(1, g_statusContext, nullptr, nullptr);
    }
    g_statusCallback = nullptr;
    g_statusContext = nullptr;
    g_sessionCallback = nullptr;
    g_sessionArchive = nullptr;
    const uint32_t result = convertError(cdbDone());
    std::lock_guard<std::mutex> hold(g_logLock);
    stubCloseLog(g_cdbLog);
    g_cdbLog = nullptr;
    return result;
}

uint32_t CDB_GetDrives(uint8_t* ids, uint8_t* count) {
    if (ids == nullptr || count == nullptr) {
        return api::kEngBadParam;
    }
    uint8_t drives[256] = {};
    uint8_t drivesCount = 255;
    int status = cdbGetDrives(drives, &drivesCount);
    if (status != 0) {
        return convertError(status);
    }
    uint8_t found[256 + 4];
    size_t n = 0;
    for (uint8_t i = 0; i < drivesCount; ++i) {
        _CDB_BURNER_INFO info;
        if (cdbGetBurnerInfo(drives[i], &info) == 0 && (info.burnerFlags & kCapabilityBits)) {
            found[n++] = drives[i];
        }
    }
    if (g_enableCDBEmulator) {
        for (const PseudoBurner& p : kPseudoBurners) {
            found[n++] = p.id;
        }
    }
    if (n > 255) {
        n = 255;
    }
    if (n > *count) {
        *count = static_cast<uint8_t>(n);
        return api::kEngNoMemory;
    }
    std::memcpy(ids, found, n);
    *count = static_cast<uint8_t>(n);
    return 0;
}

uint32_t CDB_GetBurnerInfo(_CDB_ENGINE_BURNER_INFO* info) {
    if (info == nullptr) {
        return api::kEngBadParam;
    }
    if (const PseudoBurner* p = FindPseudo(info->id)) {
        info->capabilities = p->capabilities;
        CopyText(info->vendor, sizeof info->vendor, getMessage(kVendorMessage));
        CopyText(info->product, sizeof info->product, getMessage(p->nameMessage));
        return 0;
    }
    _CDB_BURNER_INFO burner;
    int status = cdbGetBurnerInfo(info->id, &burner);
    if (status != 0) {
        return convertError(status);
    }
    info->capabilities = burner.burnerFlags;
    CopyText(info->vendor, sizeof info->vendor, burner.vendor);
    CopyText(info->product, sizeof info->product, burner.product);
    return 0;
}

}  // extern "C"
