// What the converters of stored job records share: the header, bounded
// reads of a stored record, secrets, object references, custom lists and
// texts. Internal to the job_supp_stored sources.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "entry/job/job_supp_stored.h"
#include "orv/acts.h"

class CStubMan;

namespace jobrec {

inline uint8_t U8(const uint8_t* p, size_t off) {
    return p[off];
}
inline uint16_t U16(const uint8_t* p, size_t off) {
    return orv::LoadLe<uint16_t>(p + off);
}
inline uint32_t U32(const uint8_t* p, size_t off) {
    return orv::LoadLe<uint32_t>(p + off);
}
inline uint64_t U64(const uint8_t* p, size_t off) {
    return orv::LoadLe<uint64_t>(p + off);
}
inline void Put8(uint8_t* p, size_t off, uint8_t v) {
    p[off] = v;
}
inline void Put16(uint8_t* p, size_t off, uint16_t v) {
    orv::StoreLe(p + off, v);
}
inline void Put32(uint8_t* p, size_t off, uint32_t v) {
    orv::StoreLe(p + off, v);
}
inline void Put64(uint8_t* p, size_t off, uint64_t v) {
    orv::StoreLe(p + off, v);
}

// kJdbErrDataVersion through the error log.
uint32_t Refuse();

// A zeroed record of `size` bytes (new[]) with the header of `kind`; null
// without memory.
uint8_t* NewRecord(JobRecordKind kind, size_t size);
// Writes the header of `kind` for a record (or sub-record) of `size`.
void PutHeader(uint8_t* p, JobRecordKind kind, uint32_t size);
// The header of a record of `kind` at p with `length` bytes: the size is
// `length`, the version is the type's, and `length` is at least `minSize`
// (exactly it when `exact`). 0 or kJdbErrDataVersion.
uint32_t CheckHeader(const uint8_t* p, size_t length, JobRecordKind kind, size_t minSize,
                     bool exact);

// A zeroed act record from calloc, `size` bytes; null without memory.
void* NewInfo(size_t size);

// Secrets. Put: `field` bytes of `src` enciphered over `enc` bytes into
// `dst` under the key; zeros without a key or for an empty secret. Get:
// the reverse, zeros without a key, without the wish (when `password`),
// or for a stored field of zeros. The field's last byte always ends up 0.
// Both return the cipher's failure (the field is then zero).
uint32_t PutSecret(uint8_t* dst, const uint8_t* src, size_t field, size_t enc, const char* key);
uint32_t GetSecret(uint8_t* dst, const uint8_t* src, size_t field, size_t enc, const char* key,
                   bool password, bool wantPasswords);

// Fixed texts: `size` bytes copied, the last one forced to 0.
void CopyText(uint8_t* dst, const uint8_t* src, size_t size);
// The same from a field of `srcSize` bytes into one of `dstSize`: at most
// dstSize - 1 characters, the rest zero.
void CopyTextCut(uint8_t* dst, size_t dstSize, const uint8_t* src, size_t srcSize);
bool IsZero(const uint8_t* p, size_t n);

// An object reference: the 156-byte identifier of the object a handle
// names, else the act's identifier when its kind word is set.
void PutObject(CStubMan* man, uint8_t* dst, uint64_t handle, const uint8_t* id);
// The identifier back into `id` and the object it names looked up: the
// handle (0 when not found) and the lookup's error.
uint32_t GetObject(CStubMan* man, const uint8_t* src, uint8_t* handle8, uint8_t* id);

// A custom list's text (NUL-terminated entries, an empty one last); empty
// for list 0 or one the engine does not hold.
std::vector<uint8_t> ListText(CStubMan* man, uint64_t id);
// Whether n bytes are such a text (n 0 is the absent list).
bool IsListText(const uint8_t* p, size_t n);
// A new custom list from a stored text: its identifier into the act at
// `idOff` (0 for an empty text). The engine's failure, if any.
uint32_t MakeList(CStubMan* man, const uint8_t* text, size_t n, uint8_t* idField);

// Location records inside stored records.
void PutLocation(CStubMan* man, uint8_t* dst, const uint8_t* src, const char* key,
                 uint32_t* result);
void GetLocation(CStubMan* man, const uint8_t* src, uint8_t* dst, const _STUB_JOB_UNC_ITEM* share,
                 const char* key, bool wantPasswords, uint32_t* result);
// Zeroes the credentials of a stored location.
void ZeroLocationSecrets(uint8_t* location);

// The selector record (2388 bytes) nested at `off` of a stored record.
uint32_t CheckSelector(const uint8_t* p, size_t length);
void PutSelector(CStubMan* man, uint8_t* dst, const uint8_t* selector, const char* key,
                 uint32_t* result);
void GetSelector(CStubMan* man, const uint8_t* src, uint8_t* selector, const char* key,
                 bool wantPasswords, uint32_t* result);
void ZeroSelectorSecrets(uint8_t* p);

// The keep-the-old-password rule for a 393-byte drive block (archive
// password of a VVHD) or a 266-byte burn block: the password the stored
// form gets.
const uint8_t* DrivePassword(const uint8_t* block, const uint8_t* oldBlock);
const uint8_t* BurnPassword(const uint8_t* block, const uint8_t* oldBlock, bool oldBurns);

// Stores the drive block (393 bytes) or the burn block (266 bytes) of an
// act with its password enciphered; reads it back.
void PutDriveBlock(uint8_t* dst, const uint8_t* block, const uint8_t* oldBlock, const char* key,
                   uint32_t* result);
void GetDriveBlock(uint8_t* dst, const uint8_t* src, const char* key, bool wantPasswords,
                   uint32_t* result);
void PutBurnBlock(uint8_t* dst, const uint8_t* block, const uint8_t* oldBlock, bool oldBurns,
                  const char* key, uint32_t* result);
void GetBurnBlock(uint8_t* dst, const uint8_t* src, const char* key, bool wantPasswords,
                  uint32_t* result);

// An act record being built (calloc, zeroed): freed with its bytes
// zeroed unless handed over, so that no path leaks it.
struct InfoBuf {
    explicit InfoBuf(size_t n) : p(static_cast<uint8_t*>(NewInfo(n))), size(n) {}
    ~InfoBuf() { Stub_JobSupp_JdbOp_FreeInfo(p, size); }
    InfoBuf(const InfoBuf&) = delete;
    InfoBuf& operator=(const InfoBuf&) = delete;
    uint8_t* Release() {
        uint8_t* q = p;
        p = nullptr;
        return q;
    }
    uint8_t* p;
    size_t size;
};
// A stored record being written (new[]), likewise.
struct JobBuf {
    explicit JobBuf(uint8_t* record) : p(record) {}
    ~JobBuf() { Stub_JobSupp_JdbOp_FreeJob(p); }
    JobBuf(const JobBuf&) = delete;
    JobBuf& operator=(const JobBuf&) = delete;
    uint8_t* Release() {
        uint8_t* q = p;
        p = nullptr;
        return q;
    }
    uint8_t* p;
};

// A reader's end: the act record to the caller, or freed when the caller
// only validates (its out pointer already holds one) or on failure.
template <class T>
uint32_t Hand(InfoBuf& built, T** out, uint32_t result) {
    if (result != 0 || *out != nullptr) {
        return result;
    }
    *out = reinterpret_cast<T*>(built.Release());
    return 0;
}

// Archive items of 52 bytes stored as sub-records (increment, export,
// convert): what they need, stored and read back.
size_t ArcItemStoredSize(CStubMan* man, const uint8_t* item);
void PutArcItem(CStubMan* man, uint8_t* dst, const uint8_t* item);
// Checks the sub-record at p (at most `room` bytes): its stored size.
uint32_t CheckArcItem(const uint8_t* p, size_t room, size_t* size);
uint32_t GetArcItem(CStubMan* man, const uint8_t* src, uint8_t* item);

// The structural checks of the variable records (the readers make them
// before anything is built), and what clears their secrets.
uint32_t CheckVDBackup(const uint8_t* p, size_t n);
uint32_t CheckVDBackupHv(const uint8_t* p, size_t n);
uint32_t CheckVDBackupInc(const uint8_t* p, size_t n);
uint32_t CheckVDBackupHvInc(const uint8_t* p, size_t n);
uint32_t CheckVDExport(const uint8_t* p, size_t n);
uint32_t CheckVDConvertToVM(const uint8_t* p, size_t n);
uint32_t CheckZuvItem(const uint8_t* p, size_t n);
uint32_t CheckZuvNotification(const uint8_t* p, size_t n);
uint32_t CheckZuvReporting(const uint8_t* p, size_t n);
uint32_t CheckWipeReport(const uint8_t* p, size_t n);
void ZeroVDSecrets(JobRecordKind kind, uint8_t* p);
void ZeroZuvItemSecrets(uint8_t* p);
// The length of a virtual-drive act record a reader built.
size_t VDInfoSize(JobRecordKind kind, const void* info);

inline constexpr size_t kLocationSize = sizeof(_STUB_FILE_INFO);
inline constexpr size_t kOffCredentials = offsetof(_STUB_FILE_INFO, netCredentials);
inline constexpr size_t kCredUser = 1;        // within the credentials
inline constexpr size_t kCredPassword = 278;  // within the credentials
inline constexpr size_t kUserSize = 277;
inline constexpr size_t kPasswordSize = 33;
inline constexpr size_t kArcPasswordSize = 257;
inline constexpr size_t kSelectorStored = 2388;
inline constexpr size_t kDriveBlockSize = 393;
inline constexpr size_t kBurnBlockSize = 266;
inline constexpr size_t kBurnerNameSize = 126;
inline constexpr size_t kArcItemSize = 52;
inline constexpr size_t kArcItemFixed = 280;

}  // namespace jobrec
