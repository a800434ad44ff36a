// The shared stores of an NTFS 3.x volume: security descriptors ($Secure),
// object ids ($ObjId) and reparse points ($Reparse), each reached through
// view indexes of its system file. Owned by the volume; reading only until
// the write path registers new entries.
#pragma once

#include <cstdint>

#include "core/api/memory.h"
#include "core/api/result.h"
#include "vozd/src/fs_helpers.h"
#include "vozd/src/ntfs/index.h"
#include "vozd/src/num_set.h"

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
// The descriptor of a new file or directory (in `out`, 0x10000 bytes)
// from the inheritable entries of its parent's (null: none); without any,
// SYSTEM and Administrators get full control. Its length.
uint32_t BuildNewFileSD(const uint8_t* parent, uint32_t parentLength, bool directory, uint8_t* out);
inline constexpr uint32_t kMaxSecurityDescriptor = 0x10000;

class CNtfsSecurityManager {
public:
    CNtfsSecurityManager(api::IBaseMemoryManager* mm, CFileSystemNtfs* volume);
    ~CNtfsSecurityManager();
    CNtfsSecurityManager(const CNtfsSecurityManager&) = delete;
    CNtfsSecurityManager& operator=(const CNtfsSecurityManager&) = delete;

    Result Init();
    // The descriptor of `id` in a new buffer of the memory manager.
    Result GetSecurityById(uint32_t id, uint8_t** descriptor, uint32_t* length);
    // The id of an equal stored descriptor, or the descriptor stored under
    // a new id (*created set, when given). Both copies in $SDS are written
    // before the index entries.
    Result InsertSecurity(const uint8_t* descriptor, uint32_t length, uint32_t* id, bool* created);
    // Writes the indexes and the record when they changed.
    Result Flush();

    // Check and repair of $Secure (secure_check.cpp). Without fix nothing
    // is written; problems are reported to the sink and set *changed
    // (cleared on entry); the answer is the first failure.
    //
    // Binds a fresh store to record 9 (recreating missing attributes),
    // scans every descriptor of $SDS and deletes orphan index entries;
    // `valid` (empty on entry) gets the id of every kept descriptor.
    Result CheckSecureFile(api::IMessage* sink, bool fix, CAttribute* scratch,
                           CNumSetT<unsigned int>* valid, bool* changed);
    // The steps of CheckSecureFile, over the state it passes along: the
    // record and its attributes, the store bound, the blocks of $SDS (their
    // entries, each descriptor, the damage), the cut, the orphan entries.
    struct SecureCheck;
    Result CheckSecureRecord(SecureCheck& c, bool* goOn);
    Result BindSecureStore(SecureCheck& c);
    Result ScanSds(SecureCheck& c);
    bool CheckSdsBlock(SecureCheck& c, uint64_t* d, uint64_t* remain, uint64_t* latestEnd);
    void CheckSdsEntries(SecureCheck& c, uint64_t d, uint64_t remain, uint32_t blockLen);
    bool CheckSdsDescriptor(SecureCheck& c, uint64_t d, uint32_t p, uint32_t n, uint32_t* keptId,
                            uint32_t* keptHash);
    void CutSdsDamage(SecureCheck& c, uint64_t d, uint64_t remain, uint64_t latestEnd,
                      uint32_t* blockLen);
    void TruncateSds(SecureCheck& c);
    bool RemoveOrphanEntries(SecureCheck& c, int pass);
    // Makes the $SII and $SDH entries of one descriptor match its header.
    Result ValidateAndFixEntries(api::IMessage* sink, bool fix, const uint8_t* header,
                                 bool* changed);
    // Makes every mirror block equal to its primary; `budget` bounds the
    // buffers in bytes (0: none).
    Result CheckCopies(api::IMessage* sink, bool fix, uint64_t budget, bool* changed);
    // Messages of each repeating kind sent by the current check.
    uint32_t m_CheckMessages[6] = {};

    api::IBaseMemoryManager* m_Memory;
    CFileSystemNtfs* m_Volume;
    CIndex m_Sii;
    CIndex m_Sdh;
    CFileMFTRecord* m_Record = nullptr;
    CAttribute* m_Sds = nullptr;
    uint32_t m_NextId = kFirstSecurityId;
    uint64_t m_NextOffset = 0;
    uint64_t m_Entries = 0;
    // The id the last new file or directory got from a parent's id.
    uint32_t m_InheritedFrom[2] = {0, 0};
    uint32_t m_InheritedId[2] = {0, 0};
};

// $ObjId's $O or $Reparse's $R.
template <class IndexT>
class CNtfsViewStore {
public:
    CNtfsViewStore(api::IBaseMemoryManager* mm, CFileSystemNtfs* volume);
    ~CNtfsViewStore();
    CNtfsViewStore(const CNtfsViewStore&) = delete;
    CNtfsViewStore& operator=(const CNtfsViewStore&) = delete;

    Result Init(uint32_t number, const char* fileName, const char* indexName);
    // Writes the index and the record when they changed.
    Result Flush();

    api::IBaseMemoryManager* m_Memory;
    CFileSystemNtfs* m_Volume;
    IndexT m_Index;
    CFileMFTRecord* m_Record = nullptr;
};

class CNtfsObjIdManager : public CNtfsViewStore<CIndexObj> {
public:
    CNtfsObjIdManager(api::IBaseMemoryManager* mm, CFileSystemNtfs* volume)
        : CNtfsViewStore(mm, volume) {}
    Result Init(uint32_t number) { return CNtfsViewStore::Init(number, "$ObjId", "$O"); }
    // *present: the id names `file` now. An id that names another file
    // leaves *present clear and the index as it was.
    Result InsertObjectId(const uint8_t* objectId, const MFTReference& file, bool* present);
    // kErrNotFound when the index does not hold the id.
    Result DeleteObjectId(const uint8_t* objectId);
};

class CNtfsReparseManager : public CNtfsViewStore<CIndexR> {
public:
    CNtfsReparseManager(api::IBaseMemoryManager* mm, CFileSystemNtfs* volume)
        : CNtfsViewStore(mm, volume) {}
    Result Init(uint32_t number) { return CNtfsViewStore::Init(number, "$Reparse", "$R"); }
    // *present: the entry is there (it may have been already).
    Result InsertReparse(uint32_t tag, const MFTReference& file, bool* present);
    Result DeleteReparse(uint32_t tag, const MFTReference& file);
};

}  // namespace VOZD
