#include "cdb/src/ccdb_base.h"

Ccdb_MemoryManager::Ccdb_MemoryManager(int size) {
    if (size < 0) {
        return;
    }
    m_pvoidBuffer = OsWrap_AllocateMemory(static_cast<size_t>(size));
    if (m_pvoidBuffer) {
        OsWrap_ZeroMemory(m_pvoidBuffer, static_cast<size_t>(size));
    }
}

Ccdb_MemoryManager::~Ccdb_MemoryManager() {
    if (m_pvoidBuffer) {
        OsWrap_FreeMemory(m_pvoidBuffer);
    }
}

Ccdb_SpinLock::Ccdb_SpinLock(_CDB_CRITICAL_SECTION* section)
    : m_pCdbCriticalSectionSection(section) {
    OsWrap_EnterCriticalSection(m_pCdbCriticalSectionSection);
}

Ccdb_SpinLock::~Ccdb_SpinLock() {
    OsWrap_LeaveCriticalSection(m_pCdbCriticalSectionSection);
}
