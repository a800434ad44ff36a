// The stored forms of job records: what the converters share, the
// schedule, drive, selector and share records, the readers and writers by
// act code, and the clearing of secrets for exports.
#include "entry/job/job_supp_stored.h"

#include <cstring>
#include <new>
#include <string>

#include "core/api/result_codes.h"
#include "entry/job/job_keys.h"
#include "entry/job/job_supp_stored_kit.h"
#include "entry/stub1man.h"
#include "entry/support_services.h"
#include "runtime/log_api.h"
#include "stub1/base_obj.h"
#include "stub1/cdb_burn.h"
#include "stub1/disk.h"
#include "stub1/model_root.h"
#include "stub1/part.h"
#include "stub1/ptrs_list.h"

namespace jobrec {

// The one answer of both CheckHeader and CheckArcItem, so a caller cannot tell a wrong size from a
// wrong version or a broken list.
uint32_t Refuse() {
    return ORV_ERROR(kJdbErrDataVersion);
}

// The trailing () zero-fills the array, so a converter writes just the fields it has and every gap
// is stored as 0. The size has to fit the header's 32-bit field; a larger one gives nullptr, as
// does running out of memory. The record comes from new[], so it is released with delete[], as
// Stub_JobSupp_JdbOp_FreeJob does.
uint8_t* NewRecord(JobRecordKind kind, size_t size) {
    if (size > 0xFFFFFFFFu) {
        return nullptr;
    }
    uint8_t* p = new (std::nothrow) uint8_t[size]();
    if (p != nullptr) {
        PutHeader(p, kind, uint32_t(size));
    }
    return p;
}

// Needs at least 8 writable bytes at p. The size written here is later compared with the length
// handed to CheckHeader, so it must be the full size of the record, any variable tail included.
void PutHeader(uint8_t* p, JobRecordKind kind, uint32_t size) {
    const JobRecordType t = Stub_JobSupp_JdbOp_RecordType(kind);
    Put32(p, kJobRecOffSize, size);
    Put8(p, kJobRecOffRevision, t.revision);
    Put16(p, kJobRecOffVersion, t.version);
    Put8(p, 7, 0);
}

// The record must state exactly the length it came with, and its version must be the current one
// of its kind; the revision is not compared, so records that differ in that alone still load. With
// `exact`, minSize is the one size allowed: for 2174, a record of 2175 bytes is refused even if
// its header also says 2175. Without it, a longer record passes and its tail has to be checked by
// the caller.
uint32_t CheckHeader(const uint8_t* p, size_t length, JobRecordKind kind, size_t minSize,
                     bool exact) {
    const JobRecordType t = Stub_JobSupp_JdbOp_RecordType(kind);
    // The order matters: the null and header-length tests come first, because U32 and U16 read
    // from the header without a bound of their own.
    if (p == nullptr || length < kJobRecHeaderSize || U32(p, kJobRecOffSize) != length ||
        U16(p, kJobRecOffVersion) != t.version || length < minSize ||
        (exact && length != minSize)) {
        return Refuse();
    }
    return 0;
}

// Zeroed and taken from the C heap, so it is released with free, not delete;
// Stub_JobSupp_JdbOp_FreeInfo is the match. Gives nullptr when memory runs out.
void* NewInfo(size_t size) {
    return std::calloc(1, size);
}

// Encrypts a text into a fixed field. `field` is the field's full size and `enc` the bytes that go
// through the cipher; the callers here pass field - 1, so the last byte stays 0. In a field of 33
// bytes, 32 are encrypted, the zeros behind a shorter text included. Without a key, or with an
// empty text, the field is left all zero and the answer is 0: the secret is dropped, which is not
// an error.
uint32_t PutSecret(uint8_t* dst, const uint8_t* src, size_t field, size_t enc, const char* key) {
    std::memset(dst, 0, field);
    if (key == nullptr || *key == '\0' || src == nullptr || src[0] == 0) {
        return 0;
    }
    // Only the text: whatever follows its end in the act is not stored.
    const size_t n = strnlen(reinterpret_cast<const char*>(src), field - 1);
    std::memcpy(dst, src, n);
    return Stub_JobSupp::Stub_JobSupp_EncyptDecryptBuf(true, dst, enc, key);
}

// The reverse of PutSecret, with the same `field` and `enc`. `password` marks the secret as one
// that is given out only on wantPasswords; account names pass false and are decrypted either way.
// A secret held back, or read without a key, comes out as an empty text with the answer 0.
uint32_t GetSecret(uint8_t* dst, const uint8_t* src, size_t field, size_t enc, const char* key,
                   bool password, bool wantPasswords) {
    // Cleared before any early return. Callers such as GetDriveBlock have already copied the
    // cipher text into dst, and this is what removes it when the secret is not decrypted.
    std::memset(dst, 0, field);
    if (key == nullptr || *key == '\0' || (password && !wantPasswords)) {
        return 0;
    }
    // An empty secret is stored as zeros; a first byte of 0 alone may be
    // cipher text.
    if (IsZero(src, field)) {
        return 0;
    }
    std::memcpy(dst, src, field);
    const uint32_t r = Stub_JobSupp::Stub_JobSupp_EncyptDecryptBuf(false, dst, enc, key);
    // Terminated even after a failed decryption, so that whatever is in the field can still be
    // read as a text.
    dst[field - 1] = 0;
    return r;
}

// For two fields of the same size, which must be at least 1. All bytes are copied, also those
// behind the text's end; the last one is forced to 0 for a source that fills its field without a
// terminator.
void CopyText(uint8_t* dst, const uint8_t* src, size_t size) {
    std::memcpy(dst, src, size);
    dst[size - 1] = 0;
}

// For fields of different sizes. The text is cut to dstSize - 1 bytes and the rest of dst zeroed:
// "abcdefghij" into 8 bytes gives n = 10, cut to 7, so "abcdefg" and one 0. dstSize must be at
// least 1, as dstSize - 1 would wrap at 0.
void CopyTextCut(uint8_t* dst, size_t dstSize, const uint8_t* src, size_t srcSize) {
    size_t n = strnlen(reinterpret_cast<const char*>(src), srcSize);
    if (n > dstSize - 1) {
        n = dstSize - 1;
    }
    std::memcpy(dst, src, n);
    std::memset(dst + n, 0, dstSize - n);
}

bool IsZero(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (p[i] != 0) {
            return false;
        }
    }
    return true;
}

// Stores an object as its id. A handle that the engine can resolve wins over the id given beside
// it; the id is the fallback when there is no handle or the lookup fails. If neither serves, zeros
// are stored, which GetObject reads as "no object".
void PutObject(CStubMan* man, uint8_t* dst, uint64_t handle, const uint8_t* id) {
    ObjID_tag found{};
    if (handle != 0 && man != nullptr && man->GetObjID(handle, &found) == 0) {
        std::memcpy(dst, &found, sizeof found);
    } else if (id != nullptr && U32(id, 0) != 0) {
        // An id whose first 32 bits are 0 counts as unset, the same test that GetObject makes on
        // reading.
        std::memcpy(dst, id, sizeof(ObjID_tag));
    } else {
        std::memset(dst, 0, sizeof(ObjID_tag));
    }
}

// Turns a stored id back into a handle of the running engine. The id is copied out in every case
// and the handle starts as 0, so after a failed lookup the caller still has the id of the object
// that is gone. An unset id is a success with handle 0.
uint32_t GetObject(CStubMan* man, const uint8_t* src, uint8_t* handle8, uint8_t* id) {
    std::memcpy(id, src, sizeof(ObjID_tag));
    Put64(handle8, 0, 0);
    if (U32(src, 0) == 0) {
        return 0;
    }
    // Copied to a local because src is a place inside a packed byte record and need not be aligned
    // for ObjID_tag.
    ObjID_tag wanted;
    std::memcpy(&wanted, src, sizeof wanted);
    uint32_t e = 0;
    CBaseObj* obj = GetStubObj<CBaseObj>(man, 0, &wanted, &e, 0, nullptr);
    if (obj != nullptr) {
        Put64(handle8, 0, obj->GetHandle());
        return 0;
    }
    // A lookup that finds nothing but reports no error must not pass as success with a zero
    // handle.
    return e != 0 ? e : api::kEngObjNotValid;
}

// Gives a custom list as its entries, each ended by 0, and one more 0 at the end. The five bytes
// "ab", 0, "cd" become "ab", 0, "cd", 0, 0, seven bytes. No list, an unknown one or one without
// entries gives an empty vector, not a lone 0, so its stored length is 0.
std::vector<uint8_t> ListText(CStubMan* man, uint64_t id) {
    std::vector<uint8_t> text;
    if (id == 0 || man == nullptr) {
        return text;
    }
    uint32_t length = 0;
    const auto* data = static_cast<const uint8_t*>(man->GetCustomListData(id, &length));
    if (data == nullptr) {
        return text;
    }
    // The entries as far as the list's bytes go; a last one without its
    // end gets one.
    size_t pos = 0;
    while (pos < length && data[pos] != 0) {
        const size_t n = strnlen(reinterpret_cast<const char*>(data + pos), length - pos);
        text.insert(text.end(), data + pos, data + pos + n);
        text.push_back(0);
        // For a last entry without its end this goes one past `length`; the loop condition tests
        // pos before data is read again.
        pos += n + 1;
    }
    if (!text.empty()) {
        text.push_back(0);
    }
    return text;
}

// Accepts the form ListText makes, or nothing at all. For "ab", 0, "cd", 0, 0 (n = 7) pos goes 0,
// 3, 6 and stops on the final 0, which is at n - 1. The same bytes without that final 0 (n = 6)
// end with pos = 6, not 5, and are refused. A lone 0 byte also passes.
bool IsListText(const uint8_t* p, size_t n) {
    if (n == 0) {
        return true;
    }
    size_t pos = 0;
    while (pos < n && p[pos] != 0) {
        pos += strnlen(reinterpret_cast<const char*>(p + pos), n - pos) + 1;
    }
    // pos can be n or n + 1 here, so the comparison has to stand before p[pos]; otherwise the read
    // could go past the text.
    return pos == n - 1 && p[pos] == 0;
}

// Creates an engine list from a stored text and writes its id to idField. An empty text is no
// list: id 0 and success. The text itself is not checked here, so it must have passed IsListText,
// as it has by way of CheckArcItem.
uint32_t MakeList(CStubMan* man, const uint8_t* text, size_t n, uint8_t* idField) {
    Put64(idField, 0, 0);
    if (n == 0) {
        return 0;
    }
    if (man == nullptr) {
        return api::kEngBadParam;
    }
    // Preset, so that a failed creation that leaves r alone still gives an error; the test for 0
    // below covers a failure that reports success.
    uint32_t r = api::kEngNoMemory;
    const uint32_t id = man->CreateCustomList(text, uint32_t(n), &r);
    if (id == 0) {
        return r != 0 ? r : uint32_t(api::kEngNoMemory);
    }
    Put64(idField, 0, id);
    return 0;
}

namespace {

// Offsets in _STUB_FILE_INFO serve for the act's form and the stored form alike, since a location
// is stored in the act's own layout.
constexpr size_t kOffVozd = offsetof(_STUB_FILE_INFO, isVozdPath);
constexpr size_t kOffHandle = offsetof(_STUB_FILE_INFO, partHandle);
constexpr size_t kOffPartId = offsetof(_STUB_FILE_INFO, partID);
constexpr size_t kOffPath = offsetof(_STUB_FILE_INFO, path);

// Remembers the first failure and ignores later ones. Converters can so run through all their
// fields and test one result at the end, before the record is handed over. A null `result` means
// that the caller does not want to know.
void Keep(uint32_t* result, uint32_t r) {
    if (result != nullptr && *result == 0 && r != 0) {
        *result = r;
    }
}

}  // namespace

// Copies the whole location and then corrects what must not be stored as given: the path's end,
// the partition's id, the handle and the credentials. A partition that cannot be resolved is not
// an error; the id that came in from the caller then stays. Failures of the encryption alone reach
// *result. src and dst must not overlap, as the credentials are read from src after dst has been
// written.
void PutLocation(CStubMan* man, uint8_t* dst, const uint8_t* src, const char* key,
                 uint32_t* result) {
    std::memcpy(dst, src, kLocationSize);
    // Done before the path is used, because GetPartByPath and IsUncPath below read it as a text.
    dst[kOffPath + kStubPathSize - 1] = 0;
    ObjID_tag id{};
    // With this flag the partition is named by its handle, otherwise it is looked up from the
    // path. Either way its id is what gets stored.
    if (dst[kOffVozd] != 0) {
        const uint64_t handle = U64(dst, kOffHandle);
        if (handle != 0 && man != nullptr && man->GetObjID(handle, &id) == 0) {
            std::memcpy(dst + kOffPartId, &id, sizeof id);
        }
    } else if (man != nullptr) {
        char path[kStubPathSize];
        std::memcpy(path, dst + kOffPath, sizeof path);
        CPartition* part = man->GetPartByPath(path, 0);
        if (part != nullptr && man->GetObjID(part, &id) == 0) {
            std::memcpy(dst + kOffPartId, &id, sizeof id);
        }
    }
    // A handle means nothing once stored.
    Put64(dst, kOffHandle, 0);

    uint8_t* cred = dst + kOffCredentials;
    const uint8_t* given = src + kOffCredentials;
    // The copy of the whole location brought the credentials along as plain text. They are wiped
    // from dst first and then put back encrypted from `given`, or not at all.
    std::memset(cred, 0, sizeof(_NetCredentials));
    // Credentials are kept only for an SMB location with a UNC path and with a key to encrypt
    // them. In any other case the block stays zero, type byte included, and no error is set.
    if (given[0] == kNetCredentialsSmb && key != nullptr && *key != '\0' &&
        CModelRoot::IsUncPath(reinterpret_cast<const char*>(dst + kOffPath))) {
        cred[0] = kNetCredentialsSmb;
        Keep(result, PutSecret(cred + kCredUser, given + kCredUser, kUserSize, kUserSize - 1, key));
        Keep(result, PutSecret(cred + kCredPassword, given + kCredPassword, kPasswordSize,
                               kPasswordSize - 1, key));
    }
}

// Rebuilds a location in the act's layout. With a `share` the path is moved onto that share and
// its credentials are used; the stored ones, the key and *result are then left out of it. Without
// one, the stored credentials are decrypted with the key. The handle comes out as 0; the
// partition's id is what still names it.
void GetLocation(CStubMan* man, const uint8_t* src, uint8_t* dst, const _STUB_JOB_UNC_ITEM* share,
                 const char* key, bool wantPasswords, uint32_t* result) {
    (void)man;
    std::memcpy(dst, src, kLocationSize);
    dst[kOffPath + kStubPathSize - 1] = 0;
    Put64(dst, kOffHandle, 0);
    uint8_t* cred = dst + kOffCredentials;
    // Removes the cipher text that the copy brought in, so that a location without SMB credentials
    // comes out with none.
    std::memset(cred, 0, sizeof(_NetCredentials));
    if (share != nullptr) {
        const auto* s = reinterpret_cast<const uint8_t*>(share);
        char path[kStubPathSize];
        // 96 and 1120 are the places of the path and the credentials in _STUB_JOB_UNC_ITEM, the
        // same as kUncActPath and kUncActCred further down; they must change together. The share
        // is in the act's form, so its credentials are plain text and are not decrypted.
        CopyText(reinterpret_cast<uint8_t*>(path), s + 96, sizeof path);
        _NetCredentials creds;
        std::memcpy(&creds, s + 1120, sizeof creds);
        auto* file = reinterpret_cast<_STUB_FILE_INFO*>(dst);
        CStubMan::SFI_ChangePathToUnc(file, path, &creds);
        // Wipes the plain copy on the stack. Unlike a memset of a local that is not read again,
        // explicit_bzero is not removed by the optimiser.
        explicit_bzero(&creds, sizeof creds);
        if (!wantPasswords) {
            // Clears from the password to the end of the block, so the type and the account name
            // stay for callers that did not ask for passwords.
            std::memset(cred + kCredPassword, 0, sizeof(_NetCredentials) - kCredPassword);
        }
        return;
    }
    const uint8_t* stored = src + kOffCredentials;
    if (stored[0] == kNetCredentialsSmb) {
        cred[0] = kNetCredentialsSmb;
        Keep(result, GetSecret(cred + kCredUser, stored + kCredUser, kUserSize, kUserSize - 1, key,
                               false, wantPasswords));
        Keep(result, GetSecret(cred + kCredPassword, stored + kCredPassword, kPasswordSize,
                               kPasswordSize - 1, key, true, wantPasswords));
    }
}

// Clears the type byte as well, which leaves the same block PutLocation writes for a location
// without credentials.
void ZeroLocationSecrets(uint8_t* location) {
    std::memset(location + kOffCredentials, 0, sizeof(_NetCredentials));
}

// The selector record.
namespace {
// Places in the stored selector: the 8-byte number at 8, the GUID at 16, the location at 32. The
// kAct offsets are those of the act's structure, which has no header and so starts with the number
// at 0.
constexpr size_t kSelOffId = 8;
constexpr size_t kSelOffGuid = 16;
constexpr size_t kSelOffLocation = 32;
constexpr size_t kSelOffPassword = 1875;
constexpr size_t kActSelGuid = 8;
constexpr size_t kActSelLocation = offsetof(_VIRTUAL_DRIVES_ARCHIVE_SELECTOR, location);
constexpr size_t kActSelPassword = offsetof(_VIRTUAL_DRIVES_ARCHIVE_SELECTOR, password);
}  // namespace

uint32_t CheckSelector(const uint8_t* p, size_t length) {
    return CheckHeader(p, length, kJobRecVDArcSelector, kSelectorStored, true);
}

// Writes its own header, so dst needs kSelectorStored bytes and becomes a complete selector record
// that CheckSelector accepts.
void PutSelector(CStubMan* man, uint8_t* dst, const uint8_t* selector, const char* key,
                 uint32_t* result) {
    PutHeader(dst, kJobRecVDArcSelector, uint32_t(kSelectorStored));
    Put64(dst, kSelOffId, U64(selector, 0));
    std::memcpy(dst + kSelOffGuid, selector + kActSelGuid, 16);
    PutLocation(man, dst + kSelOffLocation, selector + kActSelLocation, key, result);
    Keep(result, PutSecret(dst + kSelOffPassword, selector + kActSelPassword, kArcPasswordSize,
                           kArcPasswordSize - 1, key));
}

// Takes no length and checks nothing: src must have passed CheckSelector first. The whole selector
// is cleared, so fields that are not stored come out as 0.
void GetSelector(CStubMan* man, const uint8_t* src, uint8_t* selector, const char* key,
                 bool wantPasswords, uint32_t* result) {
    std::memset(selector, 0, sizeof(_VIRTUAL_DRIVES_ARCHIVE_SELECTOR));
    Put64(selector, 0, U64(src, kSelOffId));
    std::memcpy(selector + kActSelGuid, src + kSelOffGuid, 16);
    // No share is passed, so a selector's location always gets the credentials stored with it.
    GetLocation(man, src + kSelOffLocation, selector + kActSelLocation, nullptr, key, wantPasswords,
                result);
    Keep(result, GetSecret(selector + kActSelPassword, src + kSelOffPassword, kArcPasswordSize,
                           kArcPasswordSize - 1, key, true, wantPasswords));
}

// The number, the GUID and the path stay readable; just the credentials and the archive password
// go.
void ZeroSelectorSecrets(uint8_t* p) {
    ZeroLocationSecrets(p + kSelOffLocation);
    std::memset(p + kSelOffPassword, 0, kArcPasswordSize);
}

namespace {
constexpr size_t kDriveOffVendor = _VIRTUAL_DRIVE_BASIC_INFO::kOffVendor;
constexpr size_t kDriveOffEncrypted = _VIRTUAL_DRIVE_BASIC_INFO::kOffEncrypted;
constexpr size_t kDriveOffPassword = _VIRTUAL_DRIVE_BASIC_INFO::kOffPassword;
constexpr uint32_t kVendorVvhd = 7;
}  // namespace

// Chooses the password to store when settings are changed: an empty one in the new block stands
// for the old one, provided both blocks are encrypted and of vendor 7 and the old one has a
// password. The result points into one of the two blocks, so it is valid only as long as they are.
// Both are in the act's form, with plain passwords.
const uint8_t* DrivePassword(const uint8_t* block, const uint8_t* oldBlock) {
    const uint8_t* mine = block + kDriveOffPassword;
    if (mine[0] == 0 && oldBlock != nullptr && U32(block, kDriveOffEncrypted) != 0 &&
        U32(block, kDriveOffVendor) == kVendorVvhd &&
        U32(oldBlock, kDriveOffVendor) == kVendorVvhd && U32(oldBlock, kDriveOffEncrypted) != 0 &&
        oldBlock[kDriveOffPassword] != 0) {
        return oldBlock + kDriveOffPassword;
    }
    return mine;
}

// The same rule for a burn block. `oldBurns` says whether the old block's password may be used at
// all; without it the block's own, perhaps empty, password is stored.
const uint8_t* BurnPassword(const uint8_t* block, const uint8_t* oldBlock, bool oldBurns) {
    const uint8_t* mine = block + kBurnOffPassword;
    if (mine[0] == 0 && oldBlock != nullptr && oldBurns && oldBlock[kBurnOffPassword] != 0) {
        return oldBlock + kBurnOffPassword;
    }
    return mine;
}

void PutDriveBlock(uint8_t* dst, const uint8_t* block, const uint8_t* oldBlock, const char* key,
                   uint32_t* result) {
    std::memcpy(dst, block, kDriveBlockSize);
    // The block was copied with its plain password. It has to go for every vendor, since PutSecret
    // runs for vendor 7 alone and would leave the others' password unencrypted in the record.
    std::memset(dst + kDriveOffPassword, 0, kArcPasswordSize);
    if (U32(block, kDriveOffVendor) == kVendorVvhd) {
        Keep(result, PutSecret(dst + kDriveOffPassword, DrivePassword(block, oldBlock),
                               kArcPasswordSize, kArcPasswordSize - 1, key));
    }
}

// Needs no test of the vendor: for the others PutDriveBlock stored zeros, which GetSecret returns
// as an empty password.
void GetDriveBlock(uint8_t* dst, const uint8_t* src, const char* key, bool wantPasswords,
                   uint32_t* result) {
    std::memcpy(dst, src, kDriveBlockSize);
    Keep(result, GetSecret(dst + kDriveOffPassword, src + kDriveOffPassword, kArcPasswordSize,
                           kArcPasswordSize - 1, key, true, wantPasswords));
}

// The plain password copied with the block does not remain: PutSecret clears the whole field
// before anything else, also when there is no key or no password.
void PutBurnBlock(uint8_t* dst, const uint8_t* block, const uint8_t* oldBlock, bool oldBurns,
                  const char* key, uint32_t* result) {
    std::memcpy(dst, block, kBurnBlockSize);
    Keep(result, PutSecret(dst + kBurnOffPassword, BurnPassword(block, oldBlock, oldBurns),
                           kArcPasswordSize, kArcPasswordSize - 1, key));
}

// With wantPasswords false the caller gets the block with an empty password, not with the cipher
// text.
void GetBurnBlock(uint8_t* dst, const uint8_t* src, const char* key, bool wantPasswords,
                  uint32_t* result) {
    std::memcpy(dst, src, kBurnBlockSize);
    Keep(result, GetSecret(dst + kBurnOffPassword, src + kBurnOffPassword, kArcPasswordSize,
                           kArcPasswordSize - 1, key, true, wantPasswords));
}

// Archive items: u32 size, u64 at 4 (item 0), u32 at 12 (item 8), the two
// list lengths at 144 and 148, the lists from 280.
namespace {
// The stored item is packed, so the 64-bit value at 4 is unaligned and goes through U64 and Put64,
// not through a pointer cast.
constexpr size_t kArcItemOffWhere = 4;
constexpr size_t kArcItemOffFlags = 12;
constexpr size_t kArcItemOffLen1 = 144;
constexpr size_t kArcItemOffLen2 = 148;
constexpr size_t kActArcItemList1 = offsetof(_VIRTUAL_DRIVES_ARCHIVE_ITEM, excludeMasks);
constexpr size_t kActArcItemList2 = offsetof(_VIRTUAL_DRIVES_ARCHIVE_ITEM, fileMasks);
}  // namespace

// The room PutArcItem will need. Two lists of 7 and 0 bytes give 280 + 7 + 0 = 287. Both functions
// fetch the lists anew, so the lists must not change between the two calls.
size_t ArcItemStoredSize(CStubMan* man, const uint8_t* item) {
    return kArcItemFixed + ListText(man, U64(item, kActArcItemList1)).size() +
           ListText(man, U64(item, kActArcItemList2)).size();
}

// dst must have ArcItemStoredSize bytes. The second list follows the first without padding, so
// with a first list of 7 bytes it starts at 287. Bytes 16 to 143 and 152 to 279 are not written
// and keep what dst held, so dst is best a zeroed record.
void PutArcItem(CStubMan* man, uint8_t* dst, const uint8_t* item) {
    const std::vector<uint8_t> a = ListText(man, U64(item, kActArcItemList1));
    const std::vector<uint8_t> b = ListText(man, U64(item, kActArcItemList2));
    Put32(dst, 0, uint32_t(kArcItemFixed + a.size() + b.size()));
    Put64(dst, kArcItemOffWhere, U64(item, 0));
    Put32(dst, kArcItemOffFlags, U32(item, 8));
    Put32(dst, kArcItemOffLen1, uint32_t(a.size()));
    Put32(dst, kArcItemOffLen2, uint32_t(b.size()));
    if (!a.empty()) {
        std::memcpy(dst + kArcItemFixed, a.data(), a.size());
    }
    if (!b.empty()) {
        std::memcpy(dst + kArcItemFixed + a.size(), b.data(), b.size());
    }
}

// Checks one item at p, where `room` is what is left of the record. On success *size is the item's
// length, the step to the next item. GetArcItem relies on this check having passed.
uint32_t CheckArcItem(const uint8_t* p, size_t room, size_t* size) {
    if (room < kArcItemFixed) {
        return Refuse();
    }
    // Widened to 64 bits so that the sum cannot wrap. With lengths 0xFFFFFFFF and 1, a 32-bit sum
    // would come to 280 and match an item of 280 bytes; here it is 0x100000118 and is refused.
    const uint64_t n = U32(p, 0);
    const uint64_t a = U32(p, kArcItemOffLen1);
    const uint64_t b = U32(p, kArcItemOffLen2);
    // The two size tests stand before the list tests, because they prove that both lists lie
    // within `room`.
    if (n > room || n != kArcItemFixed + a + b || !IsListText(p + kArcItemFixed, a) ||
        !IsListText(p + kArcItemFixed + a, b)) {
        return Refuse();
    }
    *size = n;
    return 0;
}

// Src must have passed CheckArcItem; no bounds are tested here. If the second list cannot be made,
// the error is returned with the first list's id already in the item, so the caller has to deal
// with a partly filled item.
uint32_t GetArcItem(CStubMan* man, const uint8_t* src, uint8_t* item) {
    const uint32_t a = U32(src, kArcItemOffLen1);
    const uint32_t b = U32(src, kArcItemOffLen2);
    Put64(item, 0, U64(src, kArcItemOffWhere));
    Put32(item, 8, U32(src, kArcItemOffFlags));
    uint32_t r = MakeList(man, src + kArcItemFixed, a, item + kActArcItemList1);
    if (r == 0) {
        r = MakeList(man, src + kArcItemFixed + a, b, item + kActArcItemList2);
    }
    return r;
}

}  // namespace jobrec

using namespace jobrec;

// The version, revision and fixed size of each kind's record. CheckHeader refuses records whose
// version differs from the one here, so raising a version shuts out the records already stored.
// The selector and merge kinds share an entry, which is why one can be written and checked as the
// other.
JobRecordType Stub_JobSupp_JdbOp_RecordType(JobRecordKind kind) {
    switch (kind) {
        case kJobRecScheTask:
            return {3, 2, 626};
        case kJobRecVirtualDrive:
            return {1, 0, 2432};
        case kJobRecVDArcSelector:
        case kJobRecVDMerge:
            return {2, 0, 2388};
        case kJobRecUncItem:
            return {1, 0, 2174};
        case kJobRecVDBackup:
            return {5, 4, 3471};
        case kJobRecVDBackupHv:
            return {5, 1, 3219};
        case kJobRecVDBackupJdb:
            return {1, 0, 3202};
        case kJobRecVDExport:
            return {2, 2, 5493};
        case kJobRecVDConvertToVM:
            return {1, 0, 4993};
        case kJobRecVDBackupInc:
            return {1, 0, 3453};
        case kJobRecVDBackupHvInc:
            return {1, 0, 3185};
        case kJobRecZuvItem:
            return {1, 2, 1406};
        case kJobRecZuvNotification:
            return {2, 0, 1548};
        case kJobRecZuvReporting:
            return {2, 1, 144};
        case kJobRecWipe:
            return {1, 1, 905};
        case kJobRecWipeReport:
            return {1, 3, 16903};
        // Listed instead of a default, so that a compiler that warns about unhandled enum values
        // points out a new kind without an entry.
        case kJobRecNone:
            break;
    }
    return {0, 0, 0};
}

// Acts without a stored form give kJobRecNone, which WriteByAct and ReadByAct answer with
// kJdbErrOperMismatch. A new act needs its line here and a case in both of those.
JobRecordKind Stub_JobSupp_JdbOp_KindOfAct(uint32_t actCode) {
    switch (actCode) {
        case 833:
            return kJobRecVDBackup;
        case 834:
            return kJobRecVDBackupInc;
        case 836:
            return kJobRecVDBackupHv;
        case 837:
            return kJobRecVDBackupHvInc;
        case 840:
            return kJobRecVDBackupJdb;
        case 858:
            return kJobRecVDMerge;
        case 869:
            return kJobRecVDExport;
        case 872:
            return kJobRecVDConvertToVM;
        case 269:
            return kJobRecWipe;
        default:
            return kJobRecNone;
    }
}

// The size the record claims for itself, not compared with `length`; CheckHeader does that. 0
// means that there is not even a header.
uint32_t Stub_JobSupp_JdbOp_JobSize(const uint8_t* stored, size_t length) {
    if (stored == nullptr || length < kJobRecHeaderSize) {
        return 0;
    }
    return U32(stored, kJobRecOffSize);
}

// For records made by NewRecord. The length to wipe is taken from the record's own header, so the
// header must be intact.
void Stub_JobSupp_JdbOp_FreeJob(uint8_t* stored) {
    if (stored == nullptr) {
        return;
    }
    // Read before the wipe, which clears the header too.
    const uint32_t size = U32(stored, kJobRecOffSize);
    std::memset(stored, 0, size);
    delete[] stored;
}

// For records made by NewInfo. They carry no size of their own, so the caller passes it; ReadInto
// reports it through infoSize.
void Stub_JobSupp_JdbOp_FreeInfo(void* info, size_t size) {
    if (info == nullptr) {
        return;
    }
    std::memset(info, 0, size);
    std::free(info);
}

// --- schedule -------------------------------------------------------------

namespace {
// The password's offset counts from the start of the account field. That field is at 0 in the
// act's record and at 8, behind the header, in the stored one.
constexpr size_t kScheSize = 357;
constexpr size_t kScheSecrets = 310;  // the account and its password
constexpr size_t kScheOffPassword = 277;
}  // namespace

// *job is set only on success. Until Release, `held` owns the record, so the early returns need no
// clean-up of their own.
uint32_t Stub_JobSupp_JdbOp_ScheTaskInfo_FillJobFromInfo(CStubMan* man, const _SCHE_TASK_INFO* info,
                                                         uint8_t** job, const char* key) {
    (void)man;
    if (info == nullptr || job == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    const auto* a = reinterpret_cast<const uint8_t*>(info);
    JobBuf held(NewRecord(kJobRecScheTask, 626));
    uint8_t* s = held.p;
    if (s == nullptr) {
        return ORV_ERROR(api::kEngNoMemory);
    }
    uint32_t r = 0;
    uint8_t user[kUserSize];
    // Worked on in a copy, because the name is converted in place and the caller's record is
    // const.
    std::memcpy(user, a, sizeof user);
    user[kUserSize - 1] = 0;
    if (user[0] != 0) {
        ConvertUsernameToLocalDomain(reinterpret_cast<char*>(user), 1);
    }
    Keep(&r, PutSecret(s + 8, user, kUserSize, kUserSize - 1, key));
    Keep(&r, PutSecret(s + 8 + kScheOffPassword, a + kScheOffPassword, kPasswordSize,
                       kPasswordSize - 1, key));
    std::memset(user, 0, sizeof user);
    Put32(s, 318, U32(a, 353));
    std::memcpy(s + 322, a + 310, 24);
    Put32(s, 346, U32(a, 334));
    Put32(s, 350, U32(a, 338));
    const uint32_t type = U32(a, 343);
    Put32(s, 354, type);
    // The bytes from 347 mean something different for each type, so only those the type uses are
    // stored. For type 3 the 32 bits at 347 go to 358 and the 16 bits at 351 to 362. For a type
    // not listed, the type alone is kept and the rest stays 0. The reader's switch must match this
    // one.
    switch (type) {
        case 1:
            Put16(s, 358, U16(a, 347));
            break;
        case 2:
            Put32(s, 358, U32(a, 347));
            break;
        case 3:
        case 4:
            Put32(s, 358, U32(a, 347));
            Put16(s, 362, U16(a, 351));
            break;
        case 7:
            Put8(s, 358, U8(a, 347));
            break;
        default:
            break;
    }
    Put8(s, 368, U8(a, 342));
    if (r != 0) {
        return r;
    }
    *job = held.Release();
    return 0;
}

uint32_t Stub_JobSupp_JdbOp_ScheTaskInfo_FillInfoFromJob(CStubMan* man, const uint8_t* job,
                                                         size_t length, _SCHE_TASK_INFO** info,
                                                         const char* key, bool wantPasswords) {
    (void)man;
    (void)wantPasswords;
    if (job == nullptr || info == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    // The exact size is settled here, so all the fixed offsets below lie within the record.
    uint32_t r = CheckHeader(job, length, kJobRecScheTask, 626, true);
    if (r != 0) {
        return r;
    }
    InfoBuf buf(kScheSize);
    uint8_t* a = buf.p;
    if (a == nullptr) {
        return ORV_ERROR(api::kEngNoMemory);
    }
    Keep(&r, GetSecret(a, job + 8, kUserSize, kUserSize - 1, key, false, true));
    if (a[0] != 0) {
        // Undoes the conversion made before storing: the writer passes 1, the reader 0. The name
        // is changed in place, hence the terminator set again after it.
        ConvertUsernameToLocalDomain(reinterpret_cast<char*>(a), 0);
        a[kUserSize - 1] = 0;
    }
    // The task's password never leaves the stored form.
    Put32(a, 353, U32(job, 318));
    std::memcpy(a + 310, job + 322, 24);
    Put32(a, 334, U32(job, 346));
    Put32(a, 338, U32(job, 350));
    const uint32_t type = U32(job, 354);
    Put32(a, 343, type);
    switch (type) {
        case 1:
            Put16(a, 347, U16(job, 358));
            break;
        case 2:
            Put32(a, 347, U32(job, 358));
            break;
        case 3:
        case 4:
            Put32(a, 347, U32(job, 358));
            Put16(a, 351, U16(job, 362));
            break;
        case 7:
            Put8(a, 347, U8(job, 358));
            break;
        default:
            break;
    }
    Put8(a, 342, U8(job, 368));
    return Hand(buf, info, r);
}

// --- virtual drive --------------------------------------------------------

namespace {
constexpr size_t kVdOffFormat = 72;
constexpr size_t kVdOffPassword = 76;
constexpr size_t kVdOffLocation = 333;
constexpr size_t kActVdFile =
    _VIRTUAL_DRIVE_INFO::kOffDriveLocation + _VIRTUAL_DRIVE_LOCATOR::kOffFile;
}  // namespace

// The open mode, the password and the file location are all that is stored; the other fields of
// the act's record are not kept.
uint32_t Stub_JobSupp_JdbOp_VirtualDriveInfo_FillJobFromInfo(CStubMan* man,
                                                             const _VIRTUAL_DRIVE_INFO* info,
                                                             uint8_t** job, const char* key) {
    if (info == nullptr || job == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    const uint8_t* a = info->raw;
    JobBuf held(NewRecord(kJobRecVirtualDrive, 2432));
    uint8_t* s = held.p;
    if (s == nullptr) {
        return ORV_ERROR(api::kEngNoMemory);
    }
    uint32_t r = 0;
    Put32(s, kVdOffFormat, U32(a, _VIRTUAL_DRIVE_INFO::kOffOpenMode));
    Keep(&r, PutSecret(s + kVdOffPassword, a + _VIRTUAL_DRIVE_INFO::kOffPassword, kArcPasswordSize,
                       kArcPasswordSize - 1, key));
    // Only a locator of kind 1 has its file stored. For other kinds the location stays zero, as
    // NewRecord made it.
    if (U32(a, _VIRTUAL_DRIVE_INFO::kOffDriveLocation) == 1) {
        PutLocation(man, s + kVdOffLocation, a + kActVdFile, key, &r);
    }
    if (r != 0) {
        return r;
    }
    *job = held.Release();
    return 0;
}

uint32_t Stub_JobSupp_JdbOp_VirtualDriveInfo_FillInfoFromJob(CStubMan* man, const uint8_t* job,
                                                             size_t length,
                                                             _VIRTUAL_DRIVE_INFO** info,
                                                             const char* key, bool wantPasswords) {
    if (job == nullptr || info == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    uint32_t r = CheckHeader(job, length, kJobRecVirtualDrive, 2432, true);
    if (r != 0) {
        return r;
    }
    InfoBuf buf(sizeof(_VIRTUAL_DRIVE_INFO));
    uint8_t* a = buf.p;
    if (a == nullptr) {
        return ORV_ERROR(api::kEngNoMemory);
    }
    // The action and the locator's kind are not in the record. Both are set to 1, the kind being
    // the one whose file the writer stores.
    Put32(a, _VIRTUAL_DRIVE_INFO::kOffActionType, 1);
    Put32(a, _VIRTUAL_DRIVE_INFO::kOffOpenMode, U32(job, kVdOffFormat));
    Put32(a, _VIRTUAL_DRIVE_INFO::kOffDriveLocation, 1);
    GetLocation(man, job + kVdOffLocation, a + kActVdFile, nullptr, key, wantPasswords, &r);
    Keep(&r, GetSecret(a + _VIRTUAL_DRIVE_INFO::kOffPassword, job + kVdOffPassword,
                       kArcPasswordSize, kArcPasswordSize - 1, key, true, wantPasswords));
    return Hand(buf, info, r);
}

// --- selector and merge ---------------------------------------------------

uint32_t Stub_JobSupp_JdbOp_VDArcSelector_FillJobFromInfo(
    CStubMan* man, const _VIRTUAL_DRIVES_ARCHIVE_SELECTOR* info, uint8_t** job, const char* key) {
    // A null `info` or `job` is refused before anything is allocated. The merge writer counts on
    // this for `job`, which it does not test itself.
    if (info == nullptr || job == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    JobBuf held(NewRecord(kJobRecVDArcSelector, kSelectorStored));
    uint8_t* s = held.p;
    if (s == nullptr) {
        return ORV_ERROR(api::kEngNoMemory);
    }
    uint32_t r = 0;
    // Writes the header once more, with the same values NewRecord has put there.
    PutSelector(man, s, reinterpret_cast<const uint8_t*>(info), key, &r);
    if (r != 0) {
        return r;
    }
    *job = held.Release();
    return 0;
}

namespace {

// Reads a selector record into a T that begins with a selector. `size` is the size of T and may be
// larger than the selector, but not smaller, since GetSelector clears and fills the whole
// selector.
template <class T>
uint32_t ReadSelectorInto(CStubMan* man, const uint8_t* job, size_t length, T** info, size_t size,
                          const char* key, bool wantPasswords) {
    if (job == nullptr || info == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    uint32_t r = CheckSelector(job, length);
    if (r != 0) {
        return r;
    }
    InfoBuf buf(size);
    uint8_t* a = buf.p;
    if (a == nullptr) {
        return ORV_ERROR(api::kEngNoMemory);
    }
    GetSelector(man, job, a, key, wantPasswords, &r);
    return Hand(buf, info, r);
}

}  // namespace

uint32_t Stub_JobSupp_JdbOp_VDArcSelector_FillInfoFromJob(CStubMan* man, const uint8_t* job,
                                                          size_t length,
                                                          _VIRTUAL_DRIVES_ARCHIVE_SELECTOR** info,
                                                          const char* key, bool wantPasswords) {
    return ReadSelectorInto(man, job, length, info, sizeof(_VIRTUAL_DRIVES_ARCHIVE_SELECTOR), key,
                            wantPasswords);
}

// The merge record is just the selector at the start of `raw`; nothing behind it is stored. `info`
// has to be tested here because it is dereferenced before the call.
uint32_t Stub_JobSupp_JdbOp_VDMerge_FillJobFromInfo(CStubMan* man,
                                                    const _MANAGE_VIRTUAL_DRIVES_ARCHIVE_INFO* info,
                                                    uint8_t** job, const char* key) {
    if (info == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    return Stub_JobSupp_JdbOp_VDArcSelector_FillJobFromInfo(
        man, reinterpret_cast<const _VIRTUAL_DRIVES_ARCHIVE_SELECTOR*>(info->raw), job, key);
}

uint32_t Stub_JobSupp_JdbOp_VDMerge_FillInfoFromJob(CStubMan* man, const uint8_t* job,
                                                    size_t length,
                                                    _MANAGE_VIRTUAL_DRIVES_ARCHIVE_INFO** info,
                                                    const char* key, bool wantPasswords) {
    return ReadSelectorInto(man, job, length, info, sizeof(_MANAGE_VIRTUAL_DRIVES_ARCHIVE_INFO),
                            key, wantPasswords);
}

// --- network share ----------------------------------------------------------

namespace {
// The path is at 96 and the credentials at 1120 in the act's item. In the record the password
// follows directly on the account name, which Stub_JobSupp_JdbOp_ZeroJobSecrets uses to clear both
// at once.
constexpr size_t kUncSize = 1774;
constexpr size_t kUncActPath = 96;
constexpr size_t kUncActCred = 1120;
constexpr size_t kUncOffUser = 72;
constexpr size_t kUncOffPassword = 72 + kUserSize;
constexpr size_t kUncOffPath = 638;
}  // namespace

// Stores the path and the credentials; the first 96 bytes of the act's item are not part of the
// record.
uint32_t Stub_JobSupp_JdbOp_UncItem_FillJobFromInfo(CStubMan* man, const _STUB_JOB_UNC_ITEM* info,
                                                    uint8_t** job, const char* key) {
    (void)man;
    if (info == nullptr || job == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    const auto* a = reinterpret_cast<const uint8_t*>(info);
    JobBuf held(NewRecord(kJobRecUncItem, 2174));
    uint8_t* s = held.p;
    if (s == nullptr) {
        return ORV_ERROR(api::kEngNoMemory);
    }
    uint32_t r = 0;
    // The path goes first, as the test for a UNC path below reads this terminated copy and not the
    // caller's field.
    CopyText(s + kUncOffPath, a + kUncActPath, kStubPathSize);
    const uint8_t* cred = a + kUncActCred;
    if (cred[0] == kNetCredentialsSmb && key != nullptr && *key != '\0' &&
        CModelRoot::IsUncPath(reinterpret_cast<const char*>(s + kUncOffPath))) {
        Keep(&r, PutSecret(s + kUncOffUser, cred + kCredUser, kUserSize, kUserSize - 1, key));
        Keep(&r, PutSecret(s + kUncOffPassword, cred + kCredPassword, kPasswordSize,
                           kPasswordSize - 1, key));
    }
    if (r != 0) {
        return r;
    }
    *job = held.Release();
    return 0;
}

uint32_t Stub_JobSupp_JdbOp_UncItem_FillInfoFromJob(CStubMan* man, const uint8_t* job,
                                                    size_t length, _STUB_JOB_UNC_ITEM** info,
                                                    const char* key, bool wantPasswords) {
    (void)man;
    if (job == nullptr || info == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    uint32_t r = CheckHeader(job, length, kJobRecUncItem, 2174, true);
    if (r != 0) {
        return r;
    }
    InfoBuf buf(kUncSize);
    uint8_t* a = buf.p;
    if (a == nullptr) {
        return ORV_ERROR(api::kEngNoMemory);
    }
    CopyText(a + kUncActPath, job + kUncOffPath, kStubPathSize);
    uint8_t* cred = a + kUncActCred;
    // The type is not stored, so it is always set to SMB. A share saved without credentials
    // therefore comes back as SMB with an empty account and password.
    cred[0] = kNetCredentialsSmb;
    Keep(&r, GetSecret(cred + kCredUser, job + kUncOffUser, kUserSize, kUserSize - 1, key, false,
                       wantPasswords));
    Keep(&r, GetSecret(cred + kCredPassword, job + kUncOffPassword, kPasswordSize,
                       kPasswordSize - 1, key, true, wantPasswords));
    return Hand(buf, info, r);
}

// --- locations --------------------------------------------------------------

uint32_t Stub_JobSupp_JdbOp_StubFileInfo_CopyJobFromInfo(CStubMan* man, const _STUB_FILE_INFO* info,
                                                         _STUB_FILE_INFO* job, const char* key) {
    if (info == nullptr || job == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    uint32_t r = 0;
    // Built in a local because PutLocation still reads its source after it has begun to write.
    // With this, `info` and `job` may be the same record.
    uint8_t out[kLocationSize];
    PutLocation(man, out, reinterpret_cast<const uint8_t*>(info), key, &r);
    // Copied also when r holds an error; the answer alone tells the caller that a secret could not
    // be encrypted.
    std::memcpy(job, out, sizeof out);
    std::memset(out, 0, sizeof out);
    return r;
}

uint32_t Stub_JobSupp_JdbOp_StubFileInfo_CopyInfoFromJob(CStubMan* man, const _STUB_FILE_INFO* job,
                                                         _STUB_FILE_INFO* info,
                                                         const _STUB_JOB_UNC_ITEM* share,
                                                         const char* key, bool wantPasswords) {
    if (info == nullptr || job == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    uint32_t r = 0;
    // As in the writer, the detour lets a location be converted in place. It may hold plain
    // passwords and is cleared after the copy.
    uint8_t out[kLocationSize];
    GetLocation(man, reinterpret_cast<const uint8_t*>(job), out, share, key, wantPasswords, &r);
    std::memcpy(info, out, sizeof out);
    std::memset(out, 0, sizeof out);
    return r;
}

// --- burners ------------------------------------------------------------------

namespace {

// A burner's name as vendor, blank and product: "AB" and "CD-1" give "AB CD-1". Without a vendor
// it is the product alone, with no leading blank. A burner that cannot be queried gives an empty
// name.
std::string BurnerName(uint8_t id) {
    _CDB_ENGINE_BURNER_INFO b{};
    b.id = id;
    if (CDB_GetBurnerInfo(&b) != 0) {
        return {};
    }
    b.vendor[sizeof b.vendor - 1] = 0;
    b.product[sizeof b.product - 1] = 0;
    std::string name = b.vendor;
    if (!name.empty() && b.product[0] != 0) {
        name += ' ';
    }
    name += b.product;
    // Cut so that a terminator still fits in the name field of the stored record. FixBurnerInfo
    // compares names cut in the same way, so long ones still match.
    if (name.size() > kBurnerNameSize - 1) {
        name.resize(kBurnerNameSize - 1);
    }
    return name;
}

}  // namespace

// Works in two directions, on a record whose burn block is followed by a name field of
// kBurnerNameSize bytes. With `info` null, while storing, it writes the name of the burner the
// block refers to. With `info`, while reading, it looks for the burner of that name and puts its
// present id in `info`, since ids may have changed since the record was made. The stored record
// itself is not changed on reading.
void Stub_JobSupp_JdbOp_FixBurnerInfo(uint8_t* job, uint8_t* info) {
    if (job == nullptr) {
        return;
    }
    uint8_t* name = job + kBurnBlockSize;
    const uint8_t stored = job[kBurnOffWriter];
    if (info == nullptr) {
        const std::string n = BurnerName(stored);
        std::memset(name, 0, kBurnerNameSize);
        std::memcpy(name, n.data(), n.size());
        return;
    }
    // No name was known when the record was stored, so there is nothing to search for and the
    // stored id stands.
    if (name[0] == 0) {
        return;
    }
    const std::string wanted(reinterpret_cast<const char*>(name),
                             strnlen(reinterpret_cast<const char*>(name), kBurnerNameSize));
    uint8_t ids[64] = {};
    uint8_t count = sizeof ids;
    if (CDB_GetDrives(ids, &count) != 0) {
        return;
    }
    // Bounded by the array as well as by the reported count. The first burner with the wanted name
    // ends the search; if none has it, or the drives cannot be listed, `info` keeps the id it came
    // with.
    for (uint8_t i = 0; i < count && i < sizeof ids; ++i) {
        if (BurnerName(ids[i]) == wanted) {
            if (ids[i] != stored) {
                info[kBurnOffWriter] = ids[i];
            }
            return;
        }
    }
}

// --- disks of virtual drives ----------------------------------------------------

void Stub_JobSupp_AddDiskToConnectVD(PtrsList<CDisk>* list, CDisk* disk) {
    // Anything but a valid disk flagged as virtual is silently passed over, so callers may offer
    // any disk.
    if (list == nullptr || !CDisk::Valid(disk) || !(disk->GetFlags() & kDiskFlagVirtual)) {
        return;
    }
    for (size_t i = 0; i < list->GetCount(); ++i) {
        CDisk* d = list->Get(i);
        // Compared by disk number and not by pointer, so a second CDisk object for the same disk
        // is not added either.
        if (CDisk::Valid(d) && d->GetDiskNumber() == disk->GetDiskNumber()) {
            return;
        }
    }
    list->AddTail(disk);
}

uint32_t Stub_JobSupp_JdbSync_UpdateJobDbState() {
    return 0;
}

uint32_t Stub_JobSupp_JdbSync_IsJobDbStateUpdated() {
    return 0;
}

void Stub_JobSupp_JdbSync_CloseJobDbState() {}

// --- by act code and by kind ------------------------------------------------------

namespace {

// The act code alone decides what `info` and `old` are cast to, so both must be the structure of
// that act. `old`, the previous settings, goes to the backup, export and convert writers that take
// it; for the increments, merge and wipe it is ignored.
uint32_t WriteByAct(CStubMan* man, uint32_t actCode, const void* info, uint8_t** stored,
                    const char* key, const void* old) {
    switch (Stub_JobSupp_JdbOp_KindOfAct(actCode)) {
        case kJobRecVDBackup:
            return Stub_JobSupp_JdbOp_VDBackup_FillJobFromInfo(
                man, static_cast<const _BACKUP_TO_VIRTUAL_DRIVES_INFO*>(info), stored, key,
                static_cast<const _BACKUP_TO_VIRTUAL_DRIVES_INFO*>(old));
        case kJobRecVDBackupInc:
            return Stub_JobSupp_JdbOp_VDBackupInc_FillJobFromInfo(
                man, static_cast<const _BACKUP_INCREMENT_TO_VIRTUAL_DRIVES_INFO*>(info), stored,
                key);
        case kJobRecVDBackupHv:
            return Stub_JobSupp_JdbOp_VDBackupHv_FillJobFromInfo(
                man, static_cast<const _BACKUP_HV_TO_VIRTUAL_DRIVES_INFO*>(info), stored, key,
                static_cast<const _BACKUP_HV_TO_VIRTUAL_DRIVES_INFO*>(old));
        case kJobRecVDBackupHvInc:
            return Stub_JobSupp_JdbOp_VDBackupHvInc_FillJobFromInfo(
                man, static_cast<const _BACKUP_HV_INCREMENT_TO_VIRTUAL_DRIVES_INFO*>(info), stored,
                key);
        case kJobRecVDBackupJdb:
            return Stub_JobSupp_JdbOp_VDBackupJdb_FillJobFromInfo(
                man, static_cast<const _BACKUP_JDB_TO_VIRTUAL_DRIVES_INFO*>(info), stored, key,
                static_cast<const _BACKUP_JDB_TO_VIRTUAL_DRIVES_INFO*>(old));
        case kJobRecVDMerge:
            return Stub_JobSupp_JdbOp_VDMerge_FillJobFromInfo(
                man, static_cast<const _MANAGE_VIRTUAL_DRIVES_ARCHIVE_INFO*>(info), stored, key);
        case kJobRecVDExport:
            return Stub_JobSupp_JdbOp_VDExport_FillJobFromInfo(
                man, static_cast<const _EXPORT_VIRTUAL_DRIVES_ARCHIVE_INFO*>(info), stored, key,
                static_cast<const _EXPORT_VIRTUAL_DRIVES_ARCHIVE_INFO*>(old));
        case kJobRecVDConvertToVM:
            return Stub_JobSupp_JdbOp_VDConvertToVM_FillJobFromInfo(
                man, static_cast<const _CONVERT_VIRTUAL_DRIVES_ARCHIVE_TO_VM_INFO*>(info), stored,
                key, static_cast<const _CONVERT_VIRTUAL_DRIVES_ARCHIVE_TO_VM_INFO*>(old));
        case kJobRecWipe:
            return Stub_JobSupp_JdbOp_Wipe_FillJobFromInfo(
                man, static_cast<const _WIPE_PARAMETERS*>(info), stored, key);
        default:
            return ORV_ERROR(kJdbErrOperMismatch);
    }
}

// Runs one reader with a typed pointer in place of the caller's void pointer. What *info holds on
// entry chooses the mode: null asks for a new record, anything else only has the stored one
// validated, and then neither *info nor *infoSize is changed. Callers must therefore set *info to
// null to get a record. A record can be handed over together with an error, so *info has to be
// looked at and released whatever the answer is.
template <class T, class F>
uint32_t ReadInto(void** info, size_t* infoSize, JobRecordKind kind, F read) {
    T* built = static_cast<T*>(*info);
    const bool validateOnly = built != nullptr;
    const uint32_t r = read(&built);
    // A reader may hand its record over with the lookup's answer.
    if (!validateOnly && built != nullptr) {
        *info = built;
        // The size depends on the record's content for most kinds, so it is worked out from the
        // finished record.
        if (infoSize != nullptr) {
            *infoSize = kind == kJobRecWipe ? sizeof(_WIPE_PARAMETERS) : VDInfoSize(kind, built);
        }
    }
    return r;
}

// `share` reaches the full backups, export and convert; `lookupError` just the first backup kind
// and wipe. The other readers do not take them, so passing them there has no effect.
uint32_t ReadByAct(CStubMan* man, uint32_t actCode, const uint8_t* stored, size_t length,
                   void** info, size_t* infoSize, const _STUB_JOB_UNC_ITEM* share, const char* key,
                   bool wantPasswords, bool lookupError) {
    if (stored == nullptr || info == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    const JobRecordKind kind = Stub_JobSupp_JdbOp_KindOfAct(actCode);
    switch (kind) {
        case kJobRecVDBackup:
            return ReadInto<_BACKUP_TO_VIRTUAL_DRIVES_INFO>(info, infoSize, kind, [&](auto** out) {
                return Stub_JobSupp_JdbOp_VDBackup_FillInfoFromJob(man, stored, length, out, share,
                                                                   key, wantPasswords, lookupError);
            });
        case kJobRecVDBackupInc:
            return ReadInto<_BACKUP_INCREMENT_TO_VIRTUAL_DRIVES_INFO>(
                info, infoSize, kind, [&](auto** out) {
                    return Stub_JobSupp_JdbOp_VDBackupInc_FillInfoFromJob(man, stored, length, out,
                                                                          key, wantPasswords);
                });
        case kJobRecVDBackupHv:
            return ReadInto<_BACKUP_HV_TO_VIRTUAL_DRIVES_INFO>(
                info, infoSize, kind, [&](auto** out) {
                    return Stub_JobSupp_JdbOp_VDBackupHv_FillInfoFromJob(man, stored, length, out,
                                                                         share, key, wantPasswords);
                });
        case kJobRecVDBackupHvInc:
            return ReadInto<_BACKUP_HV_INCREMENT_TO_VIRTUAL_DRIVES_INFO>(
                info, infoSize, kind, [&](auto** out) {
                    return Stub_JobSupp_JdbOp_VDBackupHvInc_FillInfoFromJob(
                        man, stored, length, out, key, wantPasswords);
                });
        case kJobRecVDBackupJdb:
            return ReadInto<_BACKUP_JDB_TO_VIRTUAL_DRIVES_INFO>(
                info, infoSize, kind, [&](auto** out) {
                    return Stub_JobSupp_JdbOp_VDBackupJdb_FillInfoFromJob(
                        man, stored, length, out, share, key, wantPasswords);
                });
        case kJobRecVDMerge:
            return ReadInto<_MANAGE_VIRTUAL_DRIVES_ARCHIVE_INFO>(
                info, infoSize, kind, [&](auto** out) {
                    return Stub_JobSupp_JdbOp_VDMerge_FillInfoFromJob(man, stored, length, out, key,
                                                                      wantPasswords);
                });
        case kJobRecVDExport:
            return ReadInto<_EXPORT_VIRTUAL_DRIVES_ARCHIVE_INFO>(
                info, infoSize, kind, [&](auto** out) {
                    return Stub_JobSupp_JdbOp_VDExport_FillInfoFromJob(man, stored, length, out,
                                                                       share, key, wantPasswords);
                });
        case kJobRecVDConvertToVM:
            return ReadInto<_CONVERT_VIRTUAL_DRIVES_ARCHIVE_TO_VM_INFO>(
                info, infoSize, kind, [&](auto** out) {
                    return Stub_JobSupp_JdbOp_VDConvertToVM_FillInfoFromJob(
                        man, stored, length, out, share, key, wantPasswords);
                });
        case kJobRecWipe:
            return ReadInto<_WIPE_PARAMETERS>(info, infoSize, kind, [&](auto** out) {
                return Stub_JobSupp_JdbOp_Wipe_FillInfoFromJob(man, stored, length, out, key,
                                                               wantPasswords, lookupError);
            });
        default:
            return ORV_ERROR(kJdbErrOperMismatch);
    }
}

}  // namespace

// Every buffer of a converter is owned, so that running out of memory
// leaves nothing behind; it is answered here rather than thrown at the
// callers.
uint32_t Stub_JobSupp_JdbOp_FillJobFromInfo(CStubMan* man, uint32_t actCode, const void* info,
                                            uint8_t** stored, const char* key, const void* old) {
    // NewRecord reports a lack of memory by nullptr, but the vectors of ListText throw. Nothing
    // except bad_alloc is caught.
    try {
        return WriteByAct(man, actCode, info, stored, key, old);
    } catch (const std::bad_alloc&) {
        return ORV_ERROR(api::kEngNoMemory);
    }
}

uint32_t Stub_JobSupp_JdbOp_FillInfoFromJob(CStubMan* man, uint32_t actCode, const uint8_t* stored,
                                            size_t length, void** info, size_t* infoSize,
                                            const _STUB_JOB_UNC_ITEM* share, const char* key,
                                            bool wantPasswords, bool lookupError) {
    try {
        return ReadByAct(man, actCode, stored, length, info, infoSize, share, key, wantPasswords,
                         lookupError);
    } catch (const std::bad_alloc&) {
        return ORV_ERROR(api::kEngNoMemory);
    }
}

// Clears the secrets in place, in two passes: the first proves that the record is a sound one of
// its kind, the second writes at that kind's offsets. A refused record is not changed at all.
// Cleared records still load, because GetSecret takes an all-zero field for an empty secret and
// does not try to decrypt it.
uint32_t Stub_JobSupp_JdbOp_ZeroJobSecrets(JobRecordKind kind, uint8_t* stored, size_t length) {
    if (stored == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    const JobRecordType t = Stub_JobSupp_JdbOp_RecordType(kind);
    uint32_t r = 0;
    switch (kind) {
        // Kinds of one fixed size need no more than the header check; those below have their own
        // check functions.
        case kJobRecScheTask:
        case kJobRecVirtualDrive:
        case kJobRecVDArcSelector:
        case kJobRecVDMerge:
        case kJobRecUncItem:
        case kJobRecVDBackupJdb:
        case kJobRecWipe:
            r = CheckHeader(stored, length, kind, t.fixedSize, true);
            break;
        case kJobRecVDBackup:
            r = CheckVDBackup(stored, length);
            break;
        case kJobRecVDBackupHv:
            r = CheckVDBackupHv(stored, length);
            break;
        case kJobRecVDBackupInc:
            r = CheckVDBackupInc(stored, length);
            break;
        case kJobRecVDBackupHvInc:
            r = CheckVDBackupHvInc(stored, length);
            break;
        case kJobRecVDExport:
            r = CheckVDExport(stored, length);
            break;
        case kJobRecVDConvertToVM:
            r = CheckVDConvertToVM(stored, length);
            break;
        case kJobRecZuvItem:
            r = CheckZuvItem(stored, length);
            break;
        case kJobRecZuvNotification:
            r = CheckZuvNotification(stored, length);
            break;
        case kJobRecZuvReporting:
            r = CheckZuvReporting(stored, length);
            break;
        case kJobRecWipeReport:
            r = CheckWipeReport(stored, length);
            break;
        // Turned away here, so the second switch never sees this kind and its default cannot pass
        // it on.
        case kJobRecNone:
            return ORV_ERROR(api::kEngBadParam);
    }
    if (r != 0) {
        return r;
    }
    switch (kind) {
        case kJobRecScheTask:
            // From 8 over 310 bytes, which ends just before the first schedule field at 318; the
            // times and the type stay.
            std::memset(stored + 8, 0, kScheSecrets);
            break;
        case kJobRecVirtualDrive:
            std::memset(stored + kVdOffPassword, 0, kArcPasswordSize);
            ZeroLocationSecrets(stored + kVdOffLocation);
            break;
        case kJobRecVDArcSelector:
        case kJobRecVDMerge:
            ZeroSelectorSecrets(stored);
            break;
        case kJobRecUncItem:
            // One stretch covers both fields, as the password starts where the account name ends.
            std::memset(stored + kUncOffUser, 0, kUserSize + kPasswordSize);
            break;
        case kJobRecZuvItem:
            ZeroZuvItemSecrets(stored);
            break;
        // Takes the backup, export, convert and wipe kinds, and also the notification and
        // reporting ones; a new kind with secrets lands here unless it gets a case of its own.
        default:
            ZeroVDSecrets(kind, stored);
            break;
    }
    return 0;
}
