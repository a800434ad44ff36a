// The exported functions of the layer: conventions and debug output, start
// and stop, and the drive functions over the core.
#include "cdb/src/cdb.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "cdb/src/ccdb_core.h"
#include "cdb/src/cdb_private.h"

Ccdb_Core* g__PCcdb_Core = nullptr;
int g__INT__SleepTimeInMs = 0;

namespace {

constexpr unsigned int kVersion = 0x20050607;

_CDB_ISO9660_DATE_TIME l__CDB_ISO9660_DATE_TIME;

}  // namespace

extern "C" {

unsigned int cdbGetVersion(void) {
    return kVersion;
}

void cdbi_DebugPrintf(const char* format, ...) {
    char text[1024] = {};
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    OsWrap_OutputDebugString(text);
    const int pause = __atomic_load_n(&g__INT__SleepTimeInMs, __ATOMIC_RELAXED);
    if (pause != 0) {
        OsWrap_Sleep(static_cast<unsigned int>(pause));
    }
}

void cdbi_DebugWideStringPrint(const char* label, const unsigned short* text) {
    // Not paused: the pause slows tracing of whole lines, not of units.
    const int saved = __atomic_exchange_n(&g__INT__SleepTimeInMs, 0, __ATOMIC_RELAXED);
    cdbi_DebugPrintf("%s ", label ? label : "");
    if (text == nullptr) {
        cdbi_DebugPrintf("NULL\n");
    } else {
        for (unsigned int i = 0; text[i]; ++i) {
            cdbi_DebugPrintf("%04X ", text[i]);
        }
    }
    __atomic_store_n(&g__INT__SleepTimeInMs, saved, __ATOMIC_RELAXED);
}

void cdbi_SetSleep(int milliseconds) {
    __atomic_store_n(&g__INT__SleepTimeInMs, milliseconds, __ATOMIC_RELAXED);
}

_CDB_ISO9660_DATE_TIME* CDB_ConvertTime(const _UDF_TIMESTAMP* timestamp) {
    if (timestamp == nullptr) {
        return nullptr;
    }
    _CDB_ISO9660_DATE_TIME& d = l__CDB_ISO9660_DATE_TIME;
    // Exact for the years 1900 to 2047.
    d.yearsSince1900 = static_cast<uint8_t>((timestamp->year & 0xFF) - 108);
    d.month = timestamp->month;
    d.day = timestamp->day;
    d.hour = timestamp->hour;
    d.minute = timestamp->minute;
    d.second = timestamp->second;
    d.gmtOffset = 18;
    return &d;
}

int cdbInit(unsigned int cacheObjects, int createCore, CDB_LOG_PRINTER printer) {
    int status = OsWrap_Init(printer);
    if (status != 0) {
        CDB_LOG("cdbInit(): EXITing with failure, OsWrap_Init( %p ) failed, status %ld ( 0x%X )\n",
                reinterpret_cast<void*>(printer), Ld(status), Hx(status));
        return status;
    }
    if (createCore == 1 && g__PCcdb_Core == nullptr) {
        // Counts beyond the int range are out of range too.
        const int count = cacheObjects > 0x7FFFFFFFu ? -1 : static_cast<int>(cacheObjects);
        auto* core = new Ccdb_Core(count);
        if (core == nullptr) {
            CDB_LOG(
                "cdbInit(): EXITing with failure, new Ccdb_Core( %ld ) failed, status %ld ( "
                "0x%X )\n",
                static_cast<long>(cacheObjects), Ld(CDB_NO_MEMORY), Hx(CDB_NO_MEMORY));
            OsWrap_Done();
            return CDB_NO_MEMORY;
        }
        status = static_cast<int>(core->GetInitStatus());
        if (status != 0) {
            CDB_LOG(
                "cdbInit(): EXITing with failure, was not initialized properly, status %ld ( "
                "0x%X )\n",
                Ld(status), Hx(status));
            delete core;
            OsWrap_Done();
            return status;
        }
        g__PCcdb_Core = core;
    }
    return 0;
}

// A burning or copy thread must have been joined before: the core's
// destructor frees what such a thread uses.
int cdbDone(void) {
    if (g__PCcdb_Core) {
        Ccdb_Core* core = g__PCcdb_Core;
        core->StopBurningThread();
        g__PCcdb_Core = nullptr;
        delete core;
    }
    int status = OsWrap_Done();
    if (status != 0) {
        CDB_LOG("cdbDone(): EXITing with failure, OsWrap_Done() failed, status %ld ( 0x%X )\n",
                Ld(status), Hx(status));
    }
    return status;
}

void cdbReleaseDevice(unsigned char drive) {
    if (g__PCcdb_Core) {
        g__PCcdb_Core->ReleaseDevice(drive);
    }
}

int cdbGetDrives(unsigned char* list, unsigned char* count) {
    if (g__PCcdb_Core == nullptr) {
        CDB_LOG("cdbGetDrives(): g__PCcdb_Core was NOT created\n");
        return CDB_WRONG_STATE;
    }
    if (count == nullptr) {
        return CDB_INVALID;
    }
    const int drives = g__PCcdb_Core->GetDriveCount();
    if (*count < drives) {
        *count = static_cast<unsigned char>(drives);
        return CDB_NO_MEMORY;
    }
    if (list == nullptr && drives > 0) {
        return CDB_INVALID;
    }
    for (int i = 0; i < drives; ++i) {
        list[i] = static_cast<unsigned char>(i + 1);
    }
    *count = static_cast<unsigned char>(drives);
    return 0;
}

int cdbGetBurnerInfo(int drive, _CDB_BURNER_INFO* info) {
    if (g__PCcdb_Core == nullptr) {
        CDB_LOG("cdbGetBurnerInfo(): g__PCcdb_Core was NOT created\n");
        return CDB_WRONG_STATE;
    }
    return g__PCcdb_Core->GetBurnerInfo(static_cast<unsigned char>(drive), info);
}

int cdbGetFileInfo(char* path, _CDB_FILE_INFO* info) {
    if (g__PCcdb_Core == nullptr) {
        CDB_LOG("cdbGetFileInfo(): g__PCcdb_Core was NOT created\n");
        return CDB_WRONG_STATE;
    }
    return g__PCcdb_Core->GetFileInfo(path, info);
}

}  // extern "C"
