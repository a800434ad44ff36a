// NT registry hive files: load a hive wholly into memory, read and change its
// keys and values, check it, and write it back.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/api/log.h"
#include "core/api/memory.h"
#include "core/api/result.h"

namespace reg {

using api::Result;

// The caller's file access. Offsets and sizes are 32-bit; a read or write
// transfers the whole amount or fails.
class RegApi {
public:
    virtual Result Read(uint32_t offset, void* buffer, uint32_t size) = 0;
    virtual Result Write(uint32_t offset, const void* buffer, uint32_t size) = 0;
    virtual Result SetSize(uint32_t size) = 0;
    virtual ~RegApi() = default;
    // Makes the writes so far durable before the next ones; a flush of the
    // hive uses it to order its base-block and bin writes.
    virtual Result Sync() { return api::kOk; }

    api::ILog* log = nullptr;
    api::IMemoryManager* mm = nullptr;
};

enum t_RegType : uint32_t {
    REG_NONE = 0,
    REG_SZ = 1,
    REG_EXPAND_SZ = 2,
    REG_BINARY = 3,
    REG_DWORD = 4,
    REG_DWORD_BIG_ENDIAN = 5,
    REG_LINK = 6,
    REG_MULTI_SZ = 7,
    REG_RESOURCE_LIST = 8,
    REG_QWORD = 11,
};

struct RegStatus {
    uint32_t bins;
    uint32_t keys;
    uint32_t values;
    uint32_t usedBytes;
};

struct RegHeader {
    uint32_t majorVersion;
    uint32_t minorVersion;
    uint32_t binsDataSize;
    uint8_t fileName[64];  // UTF-16LE as in the base block
};

// A key handle holds the cell offset of the key's record; null is the root.
using HKEY = uintptr_t;
struct HiveHandle;
using HREG = HiveHandle*;

// Names are a pointer, true for UTF-16 (false for 8-bit characters) and a
// length in characters.
Result RegInit(RegApi* api, HREG* out, bool readOnly);
// Flushes, frees the hive and returns the flush result.
Result RegClose(HREG hive);
Result OpenRegKey(HREG hive, HKEY key, const void* path, bool wide, uint32_t length, HKEY* out);
Result QueryRegValue(HREG hive, HKEY key, const void* name, bool wide, uint32_t length,
                     const uint8_t** data, uint32_t* size, t_RegType* type);
Result GetRegDWORD(HREG hive, HKEY key, const void* name, bool wide, uint32_t length,
                   uint32_t* value);
Result EnumRegKey(HREG hive, HKEY key, uint32_t index, const uint8_t** name, bool* wide,
                  uint32_t* length, HKEY* subkey);
Result EnumRegValue(HREG hive, HKEY key, uint32_t index, const uint8_t** name, bool* wide,
                    uint32_t* length, const uint8_t** data, uint32_t* size, t_RegType* type);
Result SetValue(HREG hive, HKEY key, const void* name, bool wide, uint32_t length, t_RegType type,
                const void* data, uint32_t size);
Result AddRegKey(HREG hive, HKEY parent, const void* name, bool wide, uint32_t length, HKEY* out);
Result DelRegValue(HREG hive, HKEY key, const void* name, bool wide, uint32_t length);
Result DelRegKey(HREG hive, HKEY key);
void SetRegDirty(HREG hive, bool dirty);
bool IsRegDirty(HREG hive);
void SetRegReadOnly(HREG hive, bool readOnly);
bool IsRegReadOnly(HREG hive);
bool IsRegNTServer(HREG hive);
Result FlushReg(HREG hive);
Result CheckReg(HREG hive, RegStatus* status);
Result GetRegHeader(HREG hive, RegHeader* out);
uint32_t GetRegBinsNumber(HREG hive);
uint32_t GetRegValueMaxDataSize();

}  // namespace reg
