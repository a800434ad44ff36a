// The shared stores of an NTFS 3.x volume: security descriptors ($Secure),
// object ids ($ObjId) and reparse points ($Reparse), each reached through
// view indexes of its system file. Owned by the volume; reading only until
// the write path registers new entries.
#pragma once

#include <cstdint>

#include "core/api/memory.h"
#include "core/api/result.h"
#include "vozd/src/ntfs/index.h"

namespace VOZD {

class CAttribute;
class CFileMFTRecord;
class CFileSystemNtfs;

// Descriptor header in $SDS and in the data of the $SII and $SDH entries.
namespace ntfs_sds {
constexpr size_t kHash = 0;     // u32
constexpr size_t kId = 4;       // u32
constexpr size_t kOffset = 8;   // u64, of this header in $SDS
constexpr size_t kLength = 16;  // u32, header and descriptor
constexpr size_t kSize = 20;
constexpr uint64_t kBlock = 0x40000;  // each block is followed by its mirror
}  // namespace ntfs_sds

inline constexpr uint32_t kFirstSecurityId = 256;

// The hash of a descriptor: rotate left by 3 and add each whole word.
uint32_t SecurityHash(const uint8_t* descriptor, uint32_t length);
// The built-in descriptor of kind 0 (file) to 3 (volume file), null for any
// other kind.
const uint8_t* GetPredefinedSD(uint32_t kind, uint32_t* length);
// Whether a self-relative descriptor is sound enough to store or apply.
bool CheckValidSecurityDescriptor(const uint8_t* descriptor, uint32_t length);

class CNtfsSecurityManager {
public:
    CNtfsSecurityManager(api::IBaseMemoryManager* mm, CFileSystemNtfs* volume);
    ~CNtfsSecurityManager();
    CNtfsSecurityManager(const CNtfsSecurityManager&) = delete;
    CNtfsSecurityManager& operator=(const CNtfsSecurityManager&) = delete;

    Result Init();
    // The descriptor of `id` in a new buffer of the memory manager.
    Result GetSecurityById(uint32_t id, uint8_t** descriptor, uint32_t* length);

    api::IBaseMemoryManager* m_Memory;
    CFileSystemNtfs* m_Volume;
    CIndex m_Sii;
    CIndex m_Sdh;
    CFileMFTRecord* m_Record = nullptr;
    CAttribute* m_Sds = nullptr;
    uint32_t m_NextId = kFirstSecurityId;
    uint64_t m_NextOffset = 0;
    uint64_t m_Entries = 0;
};

// $ObjId's $O or $Reparse's $R.
class CNtfsViewStore {
public:
    CNtfsViewStore(api::IBaseMemoryManager* mm, CFileSystemNtfs* volume, uint32_t minKey,
                   IndexCompareFn compare);
    ~CNtfsViewStore();
    CNtfsViewStore(const CNtfsViewStore&) = delete;
    CNtfsViewStore& operator=(const CNtfsViewStore&) = delete;

    Result Init(uint32_t number, const char* fileName, const char* indexName);

    api::IBaseMemoryManager* m_Memory;
    CFileSystemNtfs* m_Volume;
    CIndex m_Index;
    CFileMFTRecord* m_Record = nullptr;
};

class CNtfsObjIdManager : public CNtfsViewStore {
public:
    CNtfsObjIdManager(api::IBaseMemoryManager* mm, CFileSystemNtfs* volume)
        : CNtfsViewStore(mm, volume, 16, CompareUIntsFunc) {}
    Result Init(uint32_t number) { return CNtfsViewStore::Init(number, "$ObjId", "$O"); }
};

class CNtfsReparseManager : public CNtfsViewStore {
public:
    CNtfsReparseManager(api::IBaseMemoryManager* mm, CFileSystemNtfs* volume)
        : CNtfsViewStore(mm, volume, 12, CompareReparseEntryFunc) {}
    Result Init(uint32_t number) { return CNtfsViewStore::Init(number, "$Reparse", "$R"); }
};

}  // namespace VOZD
