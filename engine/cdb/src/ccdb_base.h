// The root of every class of the CD/DVD layer, the scoped work buffer and the
// scoped lock guard.
//
// Constructors never fail outright: they record the first failure in the
// init status. The creator tests the pointer of `new` (null: no memory, 12)
// and GetInitStatus, and destroys an object whose status is not 0. Objects
// live in memory of the OS wrapper and die only by their virtual destructor.
#pragma once

#include <cstddef>

#include "cdb/src/os_wrap.h"

class Ccdb_Base {
public:
    Ccdb_Base() = default;
    Ccdb_Base(const Ccdb_Base&) = delete;
    Ccdb_Base& operator=(const Ccdb_Base&) = delete;
    virtual ~Ccdb_Base() = default;

    virtual unsigned int GetInitStatus() { return m_ulongInitStatus; }

    // Null on failure, never an exception: the new-expression then builds
    // nothing.
    static void* operator new(size_t size) noexcept { return OsWrap_AllocateMemory(size); }
    static void operator delete(void* pointer) noexcept { OsWrap_FreeMemory(pointer); }

protected:
    unsigned int m_ulongInitStatus = 0;
};

// A zero-filled buffer for the extent of a scope; null when the allocation
// failed, which the user reports as 12.
class Ccdb_MemoryManager {
public:
    explicit Ccdb_MemoryManager(int size);
    ~Ccdb_MemoryManager();
    Ccdb_MemoryManager(const Ccdb_MemoryManager&) = delete;
    Ccdb_MemoryManager& operator=(const Ccdb_MemoryManager&) = delete;

    void* GetData() const { return m_pvoidBuffer; }
    char* GetPCHARData() const { return static_cast<char*>(m_pvoidBuffer); }
    unsigned char* GetPUCHARData() const { return static_cast<unsigned char*>(m_pvoidBuffer); }
    unsigned short* GetPUSHORTData() const { return static_cast<unsigned short*>(m_pvoidBuffer); }

private:
    void* m_pvoidBuffer = nullptr;
};

// Holds the caller's critical section from construction to destruction.
class Ccdb_SpinLock : private Ccdb_Base {
public:
    explicit Ccdb_SpinLock(_CDB_CRITICAL_SECTION* section);
    ~Ccdb_SpinLock() override;

private:
    _CDB_CRITICAL_SECTION* m_pCdbCriticalSectionSection;
};
