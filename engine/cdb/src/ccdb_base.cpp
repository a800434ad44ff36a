#include "cdb/src/ccdb_base.h"

Ccdb_MemoryManager::Ccdb_MemoryManager(int size) {
    if (size < 0) {
        return;
    }
    m__PVOID__Buffer = OsWrap_AllocateMemory(static_cast<size_t>(size));
    if (m__PVOID__Buffer) {
        OsWrap_ZeroMemory(m__PVOID__Buffer, static_cast<size_t>(size));
    }
}

Ccdb_MemoryManager::~Ccdb_MemoryManager() {
    if (m__PVOID__Buffer) {
        OsWrap_FreeMemory(m__PVOID__Buffer);
    }
}

Ccdb_SpinLock::Ccdb_SpinLock(_CDB_CRITICAL_SECTION* section)
    : m__P_CDB_CRITICAL_SECTION__Section(section) {
    OsWrap_EnterCriticalSection(m__P_CDB_CRITICAL_SECTION__Section);
}

Ccdb_SpinLock::~Ccdb_SpinLock() {
    OsWrap_LeaveCriticalSection(m__P_CDB_CRITICAL_SECTION__Section);
}
