// Inodes: the inode cache entry points, the record and its extended fields,
// object information, sizes, the data path and the removal of an object.
#include "vozd/src/apfs/apfs_inode.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/api/time.h"
#include "vozd/src/apfs/apfs_compress.h"
#include "vozd/src/apfs/apfs_extent.h"
#include "vozd/src/apfs/apfs_keys.h"
#include "vozd/src/apfs/apfs_tree.h"
#include "vozd/src/apfs/apfs_volume.h"
#include "vozd/src/unixfs/unix_fs.h"

namespace VOZD::apfs {

namespace {

constexpr const char kSource[] = "voz/vozd/src/apfs/apfsinode";

using ull = unsigned long long;

// Logs the error with its source line and hands the code back, so that a failing path can log and
// return in one statement. A null log is accepted.
Result LogErr(api::IBaseLog* log, Result code, int line) {
    if (log != nullptr) {
        log->Error(int32_t(code), kSource, uint64_t(line));
    }
    return code;
}

// 100-ns units from 1601 to 1970.
constexpr uint64_t kEpochDelta = 11644473600ull * 10000000ull;
// Longest record this driver keeps: far more than the fields it knows need.
constexpr uint32_t kMaxRecord = 3072;
// Longest primary name, without its NUL.
constexpr uint16_t kMaxName = 255;

constexpr uint16_t kModeFifo = 0x1000;
constexpr uint16_t kModeChar = 0x2000;
constexpr uint16_t kModeBlock = 0x6000;
constexpr uint16_t kModeSocket = 0xC000;

// Rounds up to a multiple of 8: 0 stays 0, 1 and 8 give 8, 9 gives 16. Field data are laid out in
// such steps, so a walk over them has to advance by the padded size and not by the stored one.
uint32_t Pad8(uint32_t n) {
    return (n + 7) & ~uint32_t{7};
}

// Record times are nanoseconds from 1970. The division drops what is below 100 ns, so a time that
// goes out here and returns through FromFileTime() can lose up to 99 ns.
uint64_t ToFileTime(uint64_t ns) {
    return ns / 100 + kEpochDelta;
}

// Times up to 1970 become 0; without the test the unsigned subtraction would wrap to a time far in
// the future.
uint64_t FromFileTime(uint64_t t) {
    return t > kEpochDelta ? (t - kEpochDelta) * 100 : 0;
}

struct FieldDesc {
    uint8_t type;
    uint8_t flags;
    uint16_t size;
    uint32_t offset;  // of its data in the record
};

// The extended fields of a record, checked against its length.
Result ParseFields(const uint8_t* record, uint32_t length, std::vector<FieldDesc>* out) {
    out->clear();
    // A record that ends inside the fixed part is damaged. One that ends after it, but before the
    // first descriptor could start, just has no extended fields.
    if (length < kInoFieldCount) {
        return api::kErrInconsistent;
    }
    if (length < kInoFields) {
        return api::kOk;
    }
    const uint32_t count = Le16(record + kInoFieldCount);
    const uint32_t used = Le16(record + kInoFieldBytes);
    // All four-byte descriptors come first and the data follow: with two fields the data start at
    // kInoFields + 8.
    const uint64_t dataStart = uint64_t(kInoFields) + 4ull * count;
    if (dataStart + used > length) {
        return api::kErrInconsistent;
    }
    uint64_t at = dataStart;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* d = record + kInoFields + 4 * i;
        FieldDesc f{d[0], d[1], Le16(d + 2), uint32_t(at)};
        // The unpadded size is checked, so the last field may end without its padding. With 12
        // used bytes, fields of 8 and 4 bytes pass; the position then stands at 16, and a third
        // field would be refused even if it were empty.
        if (at + f.size > dataStart + used) {
            return api::kErrInconsistent;
        }
        out->push_back(f);
        at += Pad8(f.size);
    }
    return api::kOk;
}

}  // namespace

// --- Entry points ---------------------------------------------------------------------

Result ApfsGetInode(CApfsSuperBlock* super, uint64_t id, CUnixInode** inode, bool create) {
    if (inode == nullptr || super == nullptr) {
        return api::kErrInvalid;
    }
    *inode = nullptr;
    // The cache is asked first so that one id has one object. Two objects would each hold their
    // own copy of the record, and the later flush would undo the changes of the earlier one. A hit
    // takes a reference for the caller.
    if (CUnixInode* cached = super->FindCachedInode(id)) {
        if (create && super->GetLog() != nullptr) {
            super->GetLog()->Trace(api::kLogWarning, 0,
                                   "fCreate flag ignored because inode already existing in cache");
        }
        cached->AddRef();
        *inode = cached;
        return api::kOk;
    }
    auto* made = new (super->GetMemMgr()) CApfsInode(super, id);
    if (made == nullptr) {
        return LogErr(super->GetLog(), api::kErrNoMemory, __LINE__);
    }
    // The inode enters the cache after Init() has succeeded, so a lookup cannot find one that is
    // half loaded. On failure it is destroyed here and the caller's pointer stays null.
    const Result rc = made->Init(create);
    if (rc != api::kOk) {
        made->Destroy();
        return rc;
    }
    super->InsertCachedInode(made);
    *inode = made;
    return api::kOk;
}

Result ApfsUnlinkInode(CApfsSuperBlock* super, CUnixInode* inode) {
    if (super == nullptr || inode == nullptr) {
        return api::kErrInvalid;
    }
    // The cast is not checked: the inode has to be a CApfsInode, as those made by ApfsGetInode()
    // are.
    return static_cast<CApfsInode*>(inode)->Unlink();
}

// --- Construction and records ----------------------------------------------------------

CApfsInode::CApfsInode(CApfsSuperBlock* super, uint64_t id) : CUnixInode(super, id) {}

CApfsInode::~CApfsInode() {
    FreeCompression();
    FreeXAttrs();
    m_pMM->Free(m_pRecord);
    m_pRecord = nullptr;
}

Result CApfsInode::LogError(Result code, int line) const {
    return LogErr(GetLog(), code, line);
}

// Formats the text only when the mask is enabled, and cuts it at 511 characters. The result goes
// to the log through "%s", so that a percent sign inside the text is not taken for another
// conversion.
void CApfsInode::Trace(uint32_t mask, uint32_t indent, const char* format, ...) const {
    api::IBaseLog* log = GetLog();
    if (log == nullptr || !log->CanTrace(mask)) {
        return;
    }
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    log->Trace(mask, int32_t(indent), "%s", text);
}

// The clock counts 100-ns units from 1601 and the record wants nanoseconds from 1970. Without a
// time source, or with a clock set before 1970, the result is 0.
uint64_t CApfsInode::Now() const {
    api::ITime* time = Container()->GetTimeSource();
    if (time == nullptr) {
        return 0;
    }
    const int64_t now = time->Time();
    return now > int64_t(kEpochDelta) ? (uint64_t(now) - kEpochDelta) * 100 : 0;
}

// A missing volume counts as read-only, so code that has passed this test can use m_pVolume
// without a null check of its own.
bool CApfsInode::ReadOnly() const {
    return Container()->IsReadOnly(Id()) || m_pVolume == nullptr || m_pVolume->IsReadOnly();
}

// Replaces the whole record with a copy. A short record is padded with zeros up to kInoFields, so
// the accessors can read fixed fields without a length check and the field count reads as 0. The
// buffer is reused when it is large enough. The value must not point into m_pRecord, which is
// freed or cleared before the copy.
Result CApfsInode::SetRecord(const uint8_t* value, uint32_t length) {
    if (length > kMaxRecord) {
        return LogError(api::kErrInconsistent, __LINE__);
    }
    const uint32_t stored = std::max<uint32_t>(length, kInoFields);
    if (stored > m_recordCapacity) {
        auto* grown = static_cast<uint8_t*>(m_pMM->Malloc(stored, 1));
        if (grown == nullptr) {
            return LogError(api::kErrNoMemory, __LINE__);
        }
        m_pMM->Free(m_pRecord);
        m_pRecord = grown;
        m_recordCapacity = stored;
    }
    std::memset(m_pRecord, 0, stored);
    std::memcpy(m_pRecord, value, length);
    m_recordLength = stored;
    return api::kOk;
}

// Checks a record before it replaces the current one, so a damaged value leaves m_pRecord as it
// was.
Result CApfsInode::ParseRecord(const uint8_t* value, uint16_t length) {
    std::vector<FieldDesc> fields;
    if (value == nullptr || ParseFields(value, length, &fields) != api::kOk) {
        Trace(api::kLogWarning, 0, "Damaged inode record r=%llx (0x%x bytes)", ull(Id()),
              unsigned(length));
        return LogError(api::kErrInconsistent, __LINE__);
    }
    // Bytes behind the field area are not kept. One field with 16 data bytes ends the record at
    // kInoFields + 4 + 16, even if the value passed in is longer.
    uint32_t end = length;
    if (length >= kInoFields) {
        end =
            uint32_t(kInoFields) + 4u * Le16(value + kInoFieldCount) + Le16(value + kInoFieldBytes);
    }
    for (const FieldDesc& f : fields) {
        // Minimum sizes are settled once, here: GetSize() and GetAllocatedSize() later read the
        // stream field at fixed offsets without looking at its size. Longer fields are accepted.
        const bool bad = (f.type == kFieldDataStream && f.size < kDstreamLength) ||
                         (f.type == kFieldSparseBytes && f.size < 8) ||
                         (f.type == kFieldDevice && f.size < 4) ||
                         (f.type == kFieldName && f.size == 0);
        if (bad) {
            Trace(api::kLogWarning, 0, "Inode r=%llx: field %u of 0x%x bytes", ull(Id()),
                  unsigned(f.type), unsigned(f.size));
            return LogError(api::kErrInconsistent, __LINE__);
        }
    }
    Result rc = SetRecord(value, end);
    if (rc != api::kOk) {
        return rc;
    }
    uint16_t size = 0;
    if (const uint8_t* sparse = FindField(kFieldSparseBytes, &size)) {
        m_sparseBytes = Le64(sparse);
    }
    return api::kOk;
}

// Parses the field table anew on each call, so no index has to be kept in step with the record.
// The pointer leads into m_pRecord and goes stale when RebuildFields() or SetRecord() replaces the
// buffer, so fetch it again after anything that may add or remove a field. The first field of the
// type wins; null means there is none or the record does not parse.
uint8_t* CApfsInode::FindField(uint8_t type, uint16_t* size) const {
    std::vector<FieldDesc> fields;
    if (m_pRecord == nullptr || ParseFields(m_pRecord, m_recordLength, &fields) != api::kOk) {
        return nullptr;
    }
    for (const FieldDesc& f : fields) {
        if (f.type == type) {
            if (size != nullptr) {
                *size = f.size;
            }
            return m_pRecord + f.offset;
        }
    }
    return nullptr;
}

// Builds a new record from the old fixed part and a changed list of fields, then swaps the
// buffers. With `remove` the field is left out; otherwise it is added or replaced, and null `data`
// gives a zero-filled field. Any pointer taken from FindField() before the call is invalid after
// it succeeds. On failure the old record is still in place.
Result CApfsInode::RebuildFields(uint8_t type, uint8_t flags, uint16_t size, const void* data,
                                 bool remove) {
    std::vector<FieldDesc> fields;
    if (ParseFields(m_pRecord, m_recordLength, &fields) != api::kOk) {
        return LogError(api::kErrInconsistent, __LINE__);
    }
    // The fields in type order, the one of `type` replaced, added or left out.
    struct Part {
        uint8_t type;
        uint8_t flags;
        uint16_t size;
        const uint8_t* data;
    };
    std::vector<Part> parts;
    bool placed = false;
    for (const FieldDesc& f : fields) {
        // The new field goes in front of the first one with an equal or higher type: with types 4,
        // 8 and 13 present, type 10 lands before 13. The others keep their order.
        if (!placed && !remove && f.type >= type) {
            parts.push_back(Part{type, flags, size, static_cast<const uint8_t*>(data)});
            placed = true;
        }
        // Every old field of this type is dropped, so duplicates shrink to the one placed above.
        if (f.type == type) {
            continue;
        }
        parts.push_back(Part{f.type, f.flags, f.size, m_pRecord + f.offset});
    }
    if (!placed && !remove) {
        parts.push_back(Part{type, flags, size, static_cast<const uint8_t*>(data)});
    }
    uint32_t used = 0;
    for (const Part& p : parts) {
        used += Pad8(p.size);
    }
    const uint32_t length = uint32_t(kInoFields) + 4u * uint32_t(parts.size()) + used;
    // The limit is the one SetRecord() applies, so a record built here can be loaded again. It
    // also keeps the length within the 16 bits that WriteRecord() passes on.
    if (length > kMaxRecord || used > 0xFFFF) {
        return LogError(api::kErrNameTooLong, __LINE__);
    }
    auto* built = static_cast<uint8_t*>(m_pMM->Malloc(length, 1));
    if (built == nullptr) {
        return LogError(api::kErrNoMemory, __LINE__);
    }
    std::memset(built, 0, length);
    // Copies the fixed part only; the count and the byte total behind it are written fresh for the
    // new list.
    std::memcpy(built, m_pRecord, kInoFieldCount);
    Put16(built + kInoFieldCount, uint16_t(parts.size()));
    Put16(built + kInoFieldBytes, uint16_t(used));
    uint32_t at = uint32_t(kInoFields) + 4u * uint32_t(parts.size());
    for (size_t i = 0; i < parts.size(); ++i) {
        uint8_t* d = built + kInoFields + 4 * i;
        d[0] = parts[i].type;
        d[1] = parts[i].flags;
        Put16(d + 2, parts[i].size);
        if (parts[i].data != nullptr) {
            std::memcpy(built + at, parts[i].data, parts[i].size);
        }
        at += Pad8(parts[i].size);
    }
    // The parts still point into the old buffer, so it can be freed only after the last field has
    // been copied.
    m_pMM->Free(m_pRecord);
    m_pRecord = built;
    m_recordLength = length;
    m_recordCapacity = length;
    SetDirty();
    return api::kOk;
}

// Makes sure that a field of at least `size` bytes exists. One that is large enough stays as it
// is, contents included, and does not make the inode dirty; a new one starts as zeros.
Result CApfsInode::AddInodeField(uint8_t type, uint8_t flags, uint16_t size, uint8_t** data) {
    uint16_t have = 0;
    if (uint8_t* existing = FindField(type, &have)) {
        if (have >= size) {
            if (data != nullptr) {
                *data = existing;
            }
            return api::kOk;
        }
    }
    Result rc = RebuildFields(type, flags, size, nullptr, false);
    if (rc != api::kOk) {
        return rc;
    }
    if (data != nullptr) {
        *data = FindField(type, nullptr);
    }
    return api::kOk;
}

Result CApfsInode::CreateInodeSizeField() {
    return AddInodeField(kFieldDataStream, kFieldDataStreamFlags, kDstreamLength, nullptr);
}

Result CApfsInode::CreateSparseSizeField() {
    return AddInodeField(kFieldSparseBytes, kFieldSparseFlags, 8, nullptr);
}

Result CApfsInode::CreateDeviceField(uint32_t device) {
    uint8_t* field = nullptr;
    const Result rc = AddInodeField(kFieldDevice, kFieldDeviceFlags, 4, &field);
    // AddInodeField() does not mark the inode dirty when it finds a field to reuse, so storing the
    // number has to do it.
    if (rc == api::kOk && field != nullptr) {
        Put32(field, device);
        SetDirty();
    }
    return rc;
}

Result CApfsInode::DeleteSparseSizeField() {
    // Returning early spares a rebuild, which would reallocate the record and mark the inode dirty
    // although nothing had changed.
    if (FindField(kFieldSparseBytes, nullptr) == nullptr) {
        return api::kOk;
    }
    return RebuildFields(kFieldSparseBytes, 0, 0, nullptr, true);
}

// Brings the sparse field and the sparse flag in line with m_sparseBytes: a non-zero count needs
// both, zero needs neither. Stored values are compared first, so a call that finds them in
// agreement does not mark the inode dirty.
Result CApfsInode::SetSparsed() {
    if (m_sparseBytes != 0) {
        uint8_t* field = nullptr;
        Result rc = AddInodeField(kFieldSparseBytes, kFieldSparseFlags, 8, &field);
        if (rc != api::kOk) {
            return rc;
        }
        if (Le64(field) != m_sparseBytes || (InternalFlags() & kInodeIsSparse) == 0) {
            Put64(field, m_sparseBytes);
            ChangeInternalFlags(kInodeIsSparse, 0);
        }
        return api::kOk;
    }
    if ((InternalFlags() & kInodeIsSparse) != 0) {
        ChangeInternalFlags(0, kInodeIsSparse);
    }
    return DeleteSparseSizeField();
}

// Updates the data of an item that is already in the tree; adding it is the work of Create(). The
// volume and the container are marked as changed only after the update has succeeded.
Result CApfsInode::WriteRecord() {
    if (m_pVolume == nullptr || m_pVolume->FsTree() == nullptr) {
        return LogError(api::kErrNoMemory, __LINE__);
    }
    Trace(api::kLogTrace, 6, "CApfsInode::Flush r=%llx", ull(Id()));
    const Result rc = m_pVolume->FsTree()->UpdateLeafItemData(
        CSimpleSearchKey(ObjectId(), kRecInode), m_pRecord, uint16_t(m_recordLength));
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    m_pVolume->MarkChanged();
    Container()->Touch();
    return api::kOk;
}

// --- Loading ------------------------------------------------------------------------

Result CApfsInode::Init(bool) {
    CApfsSuperBlock* super = Container();
    const uint32_t index = VolumeIndex();
    const uint64_t oid = ObjectId();
    // An index beyond the volumes in use gives a null volume and no error. Such an inode still
    // gets a placeholder record below.
    m_pVolume = index < super->VolumesInUse() ? super->Volume(index) : nullptr;
    if (m_pVolume != nullptr && oid != kOidMask && m_pVolume->FsTree() != nullptr) {
        const Result rc = LoadRecords();
        if (rc != api::kOk) {
            return rc;
        }
        m_loaded = true;
        return api::kOk;
    }
    // The pseudo directory, an unknown volume or a locked one: no record.
    uint8_t zero[100] = {};
    // m_loaded stays false on this path, and that is what later makes data access and block
    // mapping refuse. The zeroed record keeps the accessors working. Mode 0555 lets everyone read
    // and search the directory and nobody write to it.
    if (m_pVolume != nullptr && (oid == kOidMask || oid == kRootDirOid)) {
        Put16(zero + kInoMode, uint16_t(kModeDir | 0555));
        Put32(zero + kInoLinks, 0);
    }
    return SetRecord(zero, sizeof zero);
}

Result CApfsInode::LoadRecords() {
    CApfsTree* tree = m_pVolume->FsTree();
    const uint64_t oid = ObjectId();
    ApfsRecord r;
    Result rc = tree->GetData(CSimpleSearchKey(oid, kRecInode), kSearchExact, &r);
    // A missing inode is an ordinary answer to a lookup, so it goes back without a log entry.
    if (rc == api::kErrNothing) {
        return api::kErrNothing;
    }
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    // The key that came back is compared with the one asked for, so a neighbouring record is not
    // parsed as this inode.
    if (r.keyLength < 8 || Le64(r.key) != KeyWord(oid, kRecInode)) {
        return api::kErrNothing;
    }
    rc = ParseRecord(r.value, r.valueLength);
    if (rc != api::kOk) {
        return rc;
    }
    // The attributes follow the inode record in key order.
    CApfsTreeEnum* e = nullptr;
    rc = tree->CreateEnumerator(&e);
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    const uint64_t word = KeyWord(oid, kRecXattr);
    // All attributes of an object share the first eight key bytes, made from its id and the record
    // type. The walk starts there, skips records that sort earlier and stops at the first one with
    // another word. Errors leave the loop by break and not by return, because the enumerator has
    // to be destroyed below.
    rc = e->StartEnumByKey(word, kSearchAbove | kSearchAnyType);
    while (rc == api::kOk) {
        rc = e->EnumNextPtr(&r);
        if (rc != api::kOk) {
            break;
        }
        if (r.keyLength < 8) {
            rc = LogError(api::kErrInconsistent, __LINE__);
            break;
        }
        const uint64_t w = Le64(r.key);
        if (KeyWordId(w) < oid || (KeyWordId(w) == oid && KeyWordType(w) < kRecXattr)) {
            continue;
        }
        if (w != word) {
            break;
        }
        rc = AddLoadedXAttr(r.key, r.keyLength, r.value, r.valueLength);
    }
    e->Destroy();
    // kErrNothing means that the enumeration ran out of records, for example when this object's
    // last attribute is also the last item of the tree. That is a normal end.
    if (rc != api::kOk && rc != api::kErrNothing) {
        return rc;
    }
    // A link without a target still loads; the warning is the only sign at this point, and
    // GetSize() reports 0 for it.
    if (IsSymLink()) {
        InodeXAttr* target = nullptr;
        if (GetXAttr(kSymlinkAttrName, sizeof kSymlinkAttrName - 1, &target) != api::kOk) {
            Trace(api::kLogWarning, 0, "Symlink has no '%s' extended attribute", kSymlinkAttrName);
        }
    }
    return api::kOk;
}

// Puts the inode record into the tree first and then fetches the object through ApfsGetInode(), so
// a new inode takes the same loading path as an old one and ends up in the cache. The parent id is
// recorded, but no directory entry is made here and the parent's child count is not changed.
Result CApfsInode::Create(CApfsSuperBlock* super, uint32_t volume, uint64_t parentId,
                          const char* name, uint16_t nameLength, uint16_t mode, uint32_t uid,
                          uint32_t gid, CApfsInode** out) {
    if (out == nullptr || super == nullptr || (name == nullptr && nameLength != 0)) {
        return api::kErrInvalid;
    }
    *out = nullptr;
    api::IBaseLog* log = super->GetLog();
    CApfsVolumeSb* v = super->Volume(volume);
    if (v == nullptr || v->FsTree() == nullptr) {
        return LogErr(log, api::kErrInvalid, __LINE__);
    }
    if (super->IsReadOnly(MakeId(volume, kRootDirOid)) || v->IsReadOnly()) {
        return api::kErrReadOnly;
    }
    // The name is stored with a terminating NUL and NameLength() stops at the first one, so a NUL
    // inside the name would cut it short.
    if (nameLength > kMaxName || std::memchr(name, 0, nameLength) != nullptr) {
        return LogErr(log, nameLength > kMaxName ? api::kErrNameTooLong : api::kErrInvalid,
                      __LINE__);
    }
    // A 5-byte name makes a field of 6 bytes with its NUL, which takes 8 bytes when padded, so the
    // record is kInoFields + 12 bytes long. The longest name, 255 bytes, needs 256, exactly what
    // the array leaves for it.
    const uint32_t nameField = uint32_t(nameLength) + 1;
    const uint32_t length = uint32_t(kInoFields) + 4 + Pad8(nameField);
    uint8_t record[kInoFields + 4 + 256] = {};
    const uint64_t oid = v->NextObjectId();
    uint64_t now = 0;
    if (api::ITime* time = super->GetTimeSource()) {
        const int64_t t = time->Time();
        now = t > int64_t(kEpochDelta) ? (uint64_t(t) - kEpochDelta) * 100 : 0;
    }
    Put64(record + kInoParent, parentId & kOidMask);
    // The data stream starts out under the inode's own id. Later code reaches the data through
    // PrivateId() and not through ObjectId(), so the two must not be mixed up.
    Put64(record + kInoPrivateId, oid);
    Put64(record + kInoCreateTime, now);
    Put64(record + kInoModTime, now);
    Put64(record + kInoChangeTime, now);
    Put64(record + kInoAccessTime, now);
    Put64(record + kInoInternalFlags, kInodeNoResourceFork);
    // In a directory this word counts the children, so a new one starts at 0; other kinds start
    // with one link.
    Put32(record + kInoLinks, (mode & kModeTypeMask) == kModeDir ? 0 : 1);
    Put32(record + kInoWriteGeneration, 1);
    Put32(record + kInoUid, uid);
    Put32(record + kInoGid, gid);
    Put16(record + kInoMode, mode);
    Put16(record + kInoFieldCount, 1);
    Put16(record + kInoFieldBytes, uint16_t(Pad8(nameField)));
    record[kInoFields] = kFieldName;
    record[kInoFields + 1] = kFieldNameFlags;
    Put16(record + kInoFields + 2, uint16_t(nameField));
    if (nameLength != 0) {
        std::memcpy(record + kInoFields + 4, name, nameLength);
    }
    Result rc =
        v->FsTree()->AddLeafItem(CSimpleSearchKey(oid, kRecInode), record, uint16_t(length));
    if (rc != api::kOk) {
        return LogErr(log, rc, __LINE__);
    }
    v->ModifyObjectCounter(mode, 1);
    v->MarkChanged();
    super->Touch();
    CUnixInode* inode = nullptr;
    rc = ApfsGetInode(super, MakeId(volume, oid), &inode, false);
    if (rc != api::kOk) {
        return LogErr(log, rc, __LINE__);
    }
    if (log != nullptr) {
        log->Trace(api::kLogTrace, 6, "Create '%.*s', r=%llx", int(nameLength),
                   name != nullptr ? name : "", ull(MakeId(volume, oid)));
    }
    *out = static_cast<CApfsInode*>(inode);
    return api::kOk;
}

// --- Accessors ------------------------------------------------------------------------

uint16_t CApfsInode::GetMode() const {
    // Like the other accessors of fixed fields, this reads m_pRecord without a check. It needs an
    // Init() that has stored a record, be it a loaded one or the placeholder.
    return Le16(m_pRecord + kInoMode);
}

uint64_t CApfsInode::GetFlags() const {
    return Le32(m_pRecord + kInoBsdFlags);
}

void CApfsInode::SetFlags(uint64_t flags) {
    // The stored field has 32 bits, so the upper half of the argument is dropped.
    Put32(m_pRecord + kInoBsdFlags, uint32_t(flags));
    SetDirty();
}

void CApfsInode::SetUid(uint32_t uid) {
    Put32(m_pRecord + kInoUid, uid);
    SetDirty();
}

void CApfsInode::SetGuid(uint32_t gid) {
    Put32(m_pRecord + kInoGid, gid);
    SetDirty();
}

uint32_t CApfsInode::GetLinksCount() const {
    // A directory's link word holds its child count, so its link count is made up: 1, or 0 after
    // DecLinksCount() has marked it as unlinked. The mark lives in this object alone and is not
    // part of the record.
    if (IsDirectory()) {
        return m_unlinkedDir ? 0 : 1;
    }
    return Le32(m_pRecord + kInoLinks);
}

void CApfsInode::IncLinksCount(uint32_t count) {
    if (IsDirectory()) {
        m_unlinkedDir = false;
        return;
    }
    Put32(m_pRecord + kInoLinks, Le32(m_pRecord + kInoLinks) + count);
    SetDirty();
}

void CApfsInode::DecLinksCount(uint32_t count) {
    if (IsDirectory()) {
        if (count != 0) {
            m_unlinkedDir = true;
        }
        return;
    }
    const uint32_t links = Le32(m_pRecord + kInoLinks);
    // Stops at 0 where a plain subtraction would wrap: one link less two gives 0 and not
    // 0xFFFFFFFF.
    Put32(m_pRecord + kInoLinks, links > count ? links - count : 0);
    SetDirty();
}

uint64_t CApfsInode::ParentId() const {
    return Le64(m_pRecord + kInoParent);
}

void CApfsInode::SetParentId(uint64_t parentOid) {
    // The mask drops the bits outside the object id, so an id that carries a volume number can be
    // passed as it is.
    Put64(m_pRecord + kInoParent, parentOid & kOidMask);
    SetDirty();
}

// The pointer leads into the record and is good until the record is rebuilt, which SetInodeName()
// does. Without a name field the result is an empty string. Take the end of the name from
// NameLength().
const char* CApfsInode::Name() const {
    uint16_t size = 0;
    const uint8_t* field = FindField(kFieldName, &size);
    return field != nullptr ? reinterpret_cast<const char*>(field) : "";
}

uint16_t CApfsInode::NameLength() const {
    uint16_t size = 0;
    const uint8_t* field = FindField(kFieldName, &size);
    if (field == nullptr) {
        return 0;
    }
    // The name ends at the first NUL, or with the field if it holds none.
    const void* nul = std::memchr(field, 0, size);
    return nul != nullptr ? uint16_t(static_cast<const uint8_t*>(nul) - field) : size;
}

// The stored field includes the NUL, so a 3-byte name makes a field of 4 bytes and an empty name a
// single NUL. This changes the record in memory; the tree gets it with the next Flush().
Result CApfsInode::SetInodeName(const char* name, uint16_t length) {
    if ((name == nullptr && length != 0) || !m_loaded) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    if (length > kMaxName) {
        return LogError(api::kErrNameTooLong, __LINE__);
    }
    uint8_t field[kMaxName + 1] = {};
    if (length != 0) {
        std::memcpy(field, name, length);
    }
    return RebuildFields(kFieldName, kFieldNameFlags, uint16_t(length + 1), field, false);
}

uint32_t CApfsInode::ChildCount() const {
    return IsDirectory() ? Le32(m_pRecord + kInoLinks) : 0;
}

// Uses the word that holds the link count in other kinds of inode, so it must be called for
// directories alone. The sum is taken in 64 bits and held at 0: one child with a delta of -3 gives
// 0 and not a huge count.
void CApfsInode::AddChildCount(int32_t delta) {
    const int64_t n = int64_t(Le32(m_pRecord + kInoLinks)) + delta;
    Put32(m_pRecord + kInoLinks, n < 0 ? 0 : uint32_t(n));
    SetDirty();
}

uint64_t CApfsInode::PrivateId() const {
    return Le64(m_pRecord + kInoPrivateId);
}

uint64_t CApfsInode::InternalFlags() const {
    return Le64(m_pRecord + kInoInternalFlags);
}

void CApfsInode::ChangeInternalFlags(uint64_t set, uint64_t clear) {
    // Clearing comes before setting, so a bit passed in both arguments ends up set.
    Put64(m_pRecord + kInoInternalFlags, (InternalFlags() & ~clear) | set);
    SetDirty();
}

uint64_t CApfsInode::CreationTime() const {
    return Le64(m_pRecord + kInoCreateTime);
}
uint64_t CApfsInode::ModificationTime() const {
    return Le64(m_pRecord + kInoModTime);
}
uint64_t CApfsInode::ChangeTime() const {
    return Le64(m_pRecord + kInoChangeTime);
}
uint64_t CApfsInode::AccessTime() const {
    return Le64(m_pRecord + kInoAccessTime);
}

// The change time moves on every call, the modification time only when the data changed. The
// access time is left alone.
void CApfsInode::TouchTimes(bool modified) {
    const uint64_t now = Now();
    Put64(m_pRecord + kInoChangeTime, now);
    if (modified) {
        Put64(m_pRecord + kInoModTime, now);
    }
    SetDirty();
}

bool CApfsInode::IsCompressed() const {
    return (GetFlags() & kBsdFlagCompressed) != 0;
}

bool CApfsInode::IsCloned() const {
    return !m_decloned && (InternalFlags() & (kInodeWasCloned | kInodeWasEverCloned)) != 0;
}

bool CApfsInode::IsSparsed() const {
    // Both are asked because the flag in the record lags behind m_sparseBytes until SetSparsed()
    // has run.
    return (InternalFlags() & kInodeIsSparse) != 0 || m_sparseBytes != 0;
}

Result CApfsInode::SetDeviceNumber(uint32_t device) {
    if (!m_loaded) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    return CreateDeviceField(device);
}

// Leaves the output untouched when it returns false, so a caller that ignores the result has to
// preset it.
bool CApfsInode::DeviceNumber(uint32_t* device) const {
    uint16_t size = 0;
    const uint8_t* field = FindField(kFieldDevice, &size);
    if (field == nullptr || size < 4) {
        return false;
    }
    *device = Le32(field);
    return true;
}

// --- Sizes ----------------------------------------------------------------------------

uint64_t CApfsInode::GetSize(bool fork) const {
    if (fork) {
        uint64_t size = 0;
        return ForkSize(&size) == api::kOk ? size : 0;
    }
    if (IsSymLink()) {
        InodeXAttr* target = nullptr;
        if (GetXAttr(kSymlinkAttrName, sizeof kSymlinkAttrName - 1, &target) != api::kOk) {
            return 0;
        }
        const uint64_t n = target->Size();
        // The terminating NUL stored with a link target is not part of its size: a 3-character
        // target stored in 4 bytes gives 3. When Data() is null the NUL is assumed to be there.
        return n > 0 && (target->Data() == nullptr || target->Data()[n - 1] == 0) ? n - 1 : n;
    }
    if (IsCompressed()) {
        // With this flag the record itself holds the size that readers see. Otherwise
        // InitCompression() has to find it, which changes members of the object and so needs the
        // const_cast. A failure there shows as size 0, not as an error.
        if ((InternalFlags() & kInodeHasUncompressedSize) != 0) {
            return Le64(m_pRecord + kInoUncompressedSize);
        }
        auto* self = const_cast<CApfsInode*>(this);
        if (self->InitCompression() != api::kOk) {
            Trace(api::kLogWarning, 0, "Compression initialization failed");
            return 0;
        }
        return m_compressedSize;
    }
    uint16_t size = 0;
    const uint8_t* ds = FindField(kFieldDataStream, &size);
    return ds != nullptr ? Le64(ds + kDstreamSize) : 0;
}

uint64_t CApfsInode::GetAllocatedSize(bool fork) const {
    if (fork) {
        InodeXAttr* a = nullptr;
        if (GetXAttr(kResourceForkAttrName, sizeof kResourceForkAttrName - 1, &a) != api::kOk ||
            !a->InStream()) {
            return 0;
        }
        const uint64_t b = Container()->GetBlockSize();
        // Rounded up to whole blocks: a 5000-byte fork on 4096-byte blocks counts as 8192. A fork
        // held inside its attribute record owns no blocks and has returned 0 above.
        return (a->Size() + b - 1) / b * b;
    }
    uint16_t size = 0;
    const uint8_t* ds = FindField(kFieldDataStream, &size);
    return ds != nullptr ? Le64(ds + kDstreamAllocated) : 0;
}

uint64_t CApfsInode::GetAllocatedBlocks(bool fork) const {
    return GetAllocatedSize(fork) >> Container()->GetBlockShift();
}

// The gate for changes to the data stream: SetSizeValue(), Truncate(), ReadWriteData(), allocating
// LoadBlocks() calls and AddExtentToFileEnd() come through here. Read PrivateId() and the size
// only after it returns, since converting the data may change both the record and the stream it
// names.
Result CApfsInode::PrepareDataWrite() {
    if (!m_loaded) {
        return LogError(api::kErrNotSupported, __LINE__);
    }
    if (ReadOnly()) {
        return api::kErrReadOnly;
    }
    if ((GetMode() & kModeTypeMask) == kModeDir) {
        return LogError(api::kErrWrongKind, __LINE__);
    }
    // Compressed data become plain ones; a cloned or shared stream becomes
    // this inode's own.
    Result rc = IsCompressed() ? DecompressExtents() : DeCloneExtents();
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    // Comes last so that the size field exists from here on; SetStreamSize() does nothing without
    // it.
    rc = CreateInodeSizeField();
    return rc != api::kOk ? LogError(rc, __LINE__) : api::kOk;
}

void CApfsInode::SetStreamSize(uint64_t size) {
    uint16_t fieldSize = 0;
    uint8_t* ds = FindField(kFieldDataStream, &fieldSize);
    if (ds == nullptr) {
        return;
    }
    Put64(ds + kDstreamSize, size);
    SetDirty();
}

// Sets the logical size in three steps: zero the tail of the block where the smaller size ends,
// cover growth with a hole, then store the size. A shrink skips the second step, so just the
// recorded size goes down; Truncate() is the separate call that works in blocks.
Result CApfsInode::SetSizeValue(uint64_t size) {
    Result rc = PrepareDataWrite();
    if (rc != api::kOk) {
        return rc;
    }
    const uint64_t old = GetSize(false);
    const uint32_t bs = Container()->GetBlockSize();
    const uint8_t shift = Container()->GetBlockShift();
    const uint64_t stream = PrivateId();
    // Leaves room for the rounding up to whole blocks further down, which would otherwise wrap
    // around.
    if (size > UINT64_MAX - 2 * uint64_t(bs)) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    // Bytes that come back into the file read as zeros: clear what an old
    // last block holds past the smaller of the two ends.
    const uint64_t low = std::min(old, size);
    const uint64_t blockEnd = (low + bs - 1) / bs * bs;
    // With 4096-byte blocks, going from 5000 to 10000 clears bytes 5000 to 8191, and so does
    // shrinking from 10000 to 5000. Going from 5000 to 6000 clears 5000 to 5999. A smaller size on
    // a block boundary leaves nothing to clear.
    const uint64_t stop = std::min(std::max(old, size), blockEnd);
    if (low % bs != 0 && stop > low) {
        ApfsFileExtent e;
        bool found = false;
        rc = Extents().FindAt(stream, low, &e, &found);
        if (rc != api::kOk) {
            return LogError(rc, __LINE__);
        }
        // A hole reads as zeros already, and writing to it would only allocate a block.
        if (found && !e.IsHole()) {
            uint8_t* zeros = static_cast<uint8_t*>(m_pMM->Malloc(size_t(stop - low), 1));
            if (zeros == nullptr) {
                return LogError(api::kErrNoMemory, __LINE__);
            }
            std::memset(zeros, 0, size_t(stop - low));
            size_t done = 0;
            rc = WriteStream(stream, low, zeros, size_t(stop - low), low, &done);
            m_pMM->Free(zeros);
            if (rc != api::kOk) {
                return rc;
            }
        }
    }
    if (size > old) {
        uint64_t end = 0;
        rc = StreamEnd(stream, &end);
        if (rc == api::kOk) {
            // The new end is counted in blocks, rounded up: size 10000 with 4096-byte blocks needs
            // 3. The hole starts where the mapping ends now, which need not be where the old size
            // ended.
            rc = ExtendWithHole(stream, end, (size + bs - 1) >> shift);
        }
        if (rc != api::kOk) {
            return rc;
        }
    }
    SetStreamSize(size);
    uint16_t fieldSize = 0;
    if (uint8_t* ds = FindField(kFieldDataStream, &fieldSize)) {
        // This counter is raised to cover the new size but not lowered when the file shrinks.
        if (Le64(ds + kDstreamWritten) < size) {
            Put64(ds + kDstreamWritten, size);
        }
    }
    // Tells Flush() to recount the stream before it writes the record.
    m_streamChanged = true;
    TouchTimes(true);
    return api::kOk;
}

// Takes a number of blocks, not bytes, and does not set the logical size itself. A caller that
// wants a new size as well has to use SetSizeValue() too.
Result CApfsInode::Truncate(uint64_t blocks) {
    Result rc = PrepareDataWrite();
    if (rc != api::kOk) {
        return rc;
    }
    rc = TruncateInternal(PrivateId(), blocks);
    if (rc != api::kOk) {
        return rc;
    }
    SetDirty();
    return api::kOk;
}

// --- Data -----------------------------------------------------------------------------

Result CApfsInode::ReadWriteData(uint64_t offset, size_t* done, void* buffer, size_t length,
                                 bool write, bool fork) {
    size_t local = 0;
    // Bound to the caller's counter or to a local one, and set to 0 before the first check, so an
    // early return reports no bytes moved.
    size_t& count = done != nullptr ? *done : local;
    count = 0;
    Trace(api::kLogTrace, 6, "%sData r=%llx: [%llx + %zx), sz=%llx%s", write ? "Write" : "Read",
          ull(Id()), ull(offset), length, ull(m_loaded ? GetSize(fork) : 0),
          !m_loaded        ? ""
          : IsCompressed() ? ",cmpr"
          : IsCloned()     ? ",cloned"
                           : "");
    if (buffer == nullptr) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    if (!m_loaded) {
        return write ? api::kErrReadOnly : LogError(api::kErrNotSupported, __LINE__);
    }
    if (write && ReadOnly()) {
        return api::kErrReadOnly;
    }
    // Later code adds the length to the offset; this keeps the sum from wrapping.
    if (offset > UINT64_MAX - length) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    const uint16_t type = GetMode() & kModeTypeMask;
    auto* bytes = static_cast<uint8_t*>(buffer);
    if (type == kModeSymLink && !fork) {
        if (write) {
            // A link target is replaced as a whole, so a write has to start at 0 and its length
            // becomes the length of the new target.
            if (offset != 0) {
                return LogError(api::kErrInvalid, __LINE__);
            }
            const Result rc = SetSymlinkTarget(static_cast<const char*>(buffer), uint32_t(length));
            if (rc == api::kOk) {
                count = length;
            }
            return rc;
        }
        InodeXAttr* target = nullptr;
        if (GetXAttr(kSymlinkAttrName, sizeof kSymlinkAttrName - 1, &target) != api::kOk) {
            return api::kOk;
        }
        // GetSize() leaves out the terminating NUL, so a reader does not get it as part of the
        // target.
        const uint64_t size = GetSize(false);
        if (offset >= size) {
            return api::kOk;
        }
        const Result rc = GetXAttrData(
            target, offset, size_t(std::min<uint64_t>(length, size - offset)), bytes, &count);
        return rc != api::kOk ? LogError(rc, __LINE__) : api::kOk;
    }
    if ((type == kModeChar || type == kModeBlock) && !fork) {
        if (length < 4) {
            return LogError(api::kErrBufferTooSmall, __LINE__);
        }
        if (write) {
            uint32_t existing = 0;
            // A device number is set once: if the inode has one already, the write leaves it alone
            // and still reports 4 bytes. A read without a number gives 0. The offset plays no part
            // for devices.
            if (!DeviceNumber(&existing)) {
                const Result rc = SetDeviceNumber(Le32(bytes));
                if (rc != api::kOk) {
                    return LogError(rc, __LINE__);
                }
            }
        } else {
            uint32_t device = 0;
            DeviceNumber(&device);
            Put32(bytes, device);
        }
        count = 4;
        return api::kOk;
    }
    // Sits before the directory test, so a fork request is handled for a directory too and does
    // not end as the wrong kind.
    if (fork) {
        return write ? WriteFork(offset, bytes, length, &count)
                     : ReadFork(offset, bytes, length, &count);
    }
    if (type == kModeDir) {
        return LogError(api::kErrWrongKind, __LINE__);
    }
    if (write) {
        Result rc = PrepareDataWrite();
        if (rc != api::kOk) {
            return rc;
        }
        const uint64_t size = GetSize(false);
        rc = WriteStream(PrivateId(), offset, bytes, length, size, &count);
        // The count is looked at even when the write failed, so bytes stored before the failure
        // are covered by the size. With size 100, a write at 90 that stores 20 bytes moves the
        // size to 110; one that ends inside the file leaves it.
        if (count != 0) {
            if (offset + count > size) {
                SetStreamSize(offset + count);
            }
            uint16_t fieldSize = 0;
            if (uint8_t* ds = FindField(kFieldDataStream, &fieldSize)) {
                Put64(ds + kDstreamWritten, Le64(ds + kDstreamWritten) + count);
            }
            m_streamChanged = true;
            TouchTimes(true);
        }
        return rc != api::kOk ? LogError(rc, __LINE__) : api::kOk;
    }
    if (IsCompressed()) {
        return ReadCompressedData(offset, &count, buffer, length);
    }
    const uint64_t size = GetSize(false);
    if (offset >= size || length == 0) {
        return api::kOk;
    }
    const size_t n = size_t(std::min<uint64_t>(length, size - offset));
    Result rc = api::kOk;
    // A size without a stream behind it has no blocks to read, so the range is returned as zeros.
    if (FindField(kFieldDataStream, nullptr) == nullptr || PrivateId() == 0) {
        std::memset(bytes, 0, n);
    } else {
        rc = ReadStream(PrivateId(), offset, bytes, n);
    }
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    // Set only after the whole range was read, so a failed read reports 0 bytes even if part of
    // the buffer has been filled.
    count = n;
    return api::kOk;
}

Result CApfsInode::LoadBlocks(uint64_t first, uint64_t count, CUnixExtent* extent, bool fork,
                              bool allocate, uint64_t* base) {
    const Result rc = CUnixInode::LoadBlocks(first, count, extent, fork, allocate, base);
    // Lets the base class do the mapping and adds the encryption mark for volumes that need it. A
    // hole is left unmarked, as there is no block content to decrypt.
    if (rc == api::kOk && extent != nullptr && m_pVolume != nullptr && m_pVolume->IsEncrypted() &&
        extent->physical != kUnixHole) {
        extent->encrypted = 1;
    }
    return rc;
}

// Picks the stream for the request and leaves the lookup to FindExtent(). The outputs are first
// set to an empty hole, so they hold defined values when a later step fails.
Result CApfsInode::LoadBlocks(uint64_t first, uint64_t count, uint64_t* physical, uint64_t* length,
                              bool fork, bool allocate, bool* unwritten, uint64_t* base) {
    if (physical == nullptr || length == nullptr) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    *physical = kUnixHole;
    *length = 0;
    if (unwritten != nullptr) {
        *unwritten = false;
    }
    if (base != nullptr) {
        *base = 0;
    }
    if (!m_loaded) {
        return LogError(api::kErrNotSupported, __LINE__);
    }
    uint64_t stream = PrivateId();
    if (fork) {
        InodeXAttr* a = nullptr;
        if (GetXAttr(kResourceForkAttrName, sizeof kResourceForkAttrName - 1, &a) != api::kOk) {
            return LogError(api::kErrNotFound, __LINE__);
        }
        // A fork stored inside its attribute record has no stream and therefore no blocks to map.
        if (!a->InStream()) {
            return LogError(api::kErrNotSupported, __LINE__);
        }
        stream = a->StreamId();
    } else if (allocate) {
        const Result rc = PrepareDataWrite();
        if (rc != api::kOk) {
            return rc;
        }
        // Read again after PrepareDataWrite(), which can give the inode a stream of its own.
        stream = PrivateId();
    } else if (IsCompressed()) {
        // Compressed data have no blocks of their own to map.
        *length = count != 0 ? count : 1;
        return api::kOk;
    }
    CUnixExtent extent;
    const Result rc = FindExtent(stream, first, count, &extent, base, allocate, fork);
    if (rc != api::kOk) {
        return rc;
    }
    *physical = extent.physical;
    *length = extent.count;
    if (unwritten != nullptr) {
        *unwritten = extent.unwritten != 0;
    }
    return api::kOk;
}

Result CApfsInode::GetExtent(uint64_t stream, uint64_t offset, ApfsFileExtent* out) {
    if (out == nullptr || m_pVolume == nullptr || m_pVolume->FsTree() == nullptr) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    return Extents().Find(stream, offset, out);
}

// Maps a block position of a stream to a disk position. A plain lookup reports a hole where
// nothing is mapped, while `allocate` goes through OwnRun() to get blocks that may be written. The
// result can be shorter than asked for, so callers have to go by out->count and call again for the
// rest.
Result CApfsInode::FindExtent(uint64_t stream, uint64_t first, uint64_t count, CUnixExtent* out,
                              uint64_t* base, bool allocate, bool fork) {
    if (out == nullptr) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    std::memset(out, 0, sizeof(*out));
    out->objectId = stream;
    out->logical = first;
    out->physical = kUnixHole;
    if (base != nullptr) {
        *base = 0;
    }
    if (!m_loaded || m_pVolume == nullptr || m_pVolume->FsTree() == nullptr) {
        return LogError(api::kErrNotSupported, __LINE__);
    }
    const uint8_t shift = Container()->GetBlockShift();
    // Rejects block numbers that would lose their high bits when shifted into a byte offset.
    if (first > (UINT64_MAX >> shift) - 1) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    Trace(api::kLogDebug1, 8, "FindExtent r=%llx: Vcn=%llx, Len=%zx%s", ull(stream), ull(first),
          size_t(count), allocate ? ", alloc" : "");
    if (allocate) {
        if (ReadOnly()) {
            return api::kErrReadOnly;
        }
        // The record of the stream has to exist before blocks are mapped to it.
        Result rc = EnsureStreamRecord(stream);
        if (rc != api::kOk) {
            return rc;
        }
        uint64_t at = 0;
        uint64_t n = 0;
        bool fresh = false;
        rc = OwnRun(stream, first, count != 0 ? count : 1, nullptr, &at, &n, &fresh);
        if (rc != api::kOk) {
            return rc;
        }
        out->physical = at;
        out->count = n;
        // New blocks hold no file data yet, and this flag tells the caller so.
        out->unwritten = fresh ? 1 : 0;
        if (base != nullptr) {
            *base = at;
        }
        Trace(api::kLogDebug1, 8, "FindExtent -> Lcn=%llx,%s Len=%zx", ull(at), fresh ? " new" : "",
              size_t(n));
        return api::kOk;
    }
    const uint64_t sizeBlocks = (GetSize(fork) + Container()->GetBlockSize() - 1) >> shift;
    // A count of 0 asks for everything up to the end of the file: with 10 blocks, first = 4 gives
    // 6. Past the end it gives 1, so the answer is not empty.
    const uint64_t want =
        count != 0 ? count : std::max<uint64_t>(1, sizeBlocks > first ? sizeBlocks - first : 1);
    ApfsFileExtent e;
    bool found = false;
    // Stream 0 stands for no stream, so there is nothing to look up and the whole range comes back
    // as a hole.
    const Result rc = stream != 0 ? Extents().FindAt(stream, first << shift, &e, &found) : api::kOk;
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    if (!found) {
        out->count = want;
        return api::kOk;
    }
    const uint64_t start = e.logical >> shift;
    // An extent at logical block 8 with 4 blocks, asked for block 10, has 12 - 10 = 2 blocks left
    // and starts 2 blocks into its disk range. A request for 5 blocks is cut to 2.
    const uint64_t avail = (e.End() >> shift) - first;
    out->count = count != 0 ? std::min(count, avail) : avail;
    out->driverValue = e.cryptoId;
    // For a hole the physical position keeps the kUnixHole set at the start, while the count still
    // tells how far the hole reaches.
    if (!e.IsHole()) {
        out->physical = e.physical + (first - start);
        if (base != nullptr) {
            *base = e.physical;
        }
    }
    Trace(api::kLogDebug1, 8, "FindExtent -> Lcn=%llx, Len=%zx", ull(out->physical),
          size_t(out->count));
    return api::kOk;
}

// Appends one block, chosen by the caller, as the new last block of the file. The block is checked
// first, then the stream is made writable and filled up to its end, and only then is the block
// claimed and mapped.
Result CApfsInode::AddExtentToFileEnd(uint64_t block) {
    if (!m_loaded) {
        return LogError(api::kErrNotSupported, __LINE__);
    }
    if (ReadOnly()) {
        return api::kErrReadOnly;
    }
    CApfsSuperBlock* super = Container();
    // Only a block nobody uses, in this checkpoint or the mounted one: the
    // allocator's first free block from there is the block itself.
    uint64_t start = 0;
    uint64_t got = 0;
    // The tests run from left to right, so the allocator is asked only about a number inside the
    // volume's range. If it answers with a later block, the requested one is taken.
    if (block == 0 || block >= super->GetBlocksCount() ||
        super->FindMaxFree(Id(), 1, block, &start, &got) != api::kOk || start != block) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    Result rc = PrepareDataWrite();
    if (rc != api::kOk) {
        return rc;
    }
    const uint64_t stream = PrivateId();
    const uint32_t bs = super->GetBlockSize();
    const uint8_t shift = super->GetBlockShift();
    const uint64_t endBlock = (GetSize(false) + bs - 1) >> shift;
    uint64_t mapped = 0;
    rc = StreamEnd(stream, &mapped);
    // With size 5000 and 4096-byte blocks the end is block 2, so a stream mapped up to block 3 or
    // further is refused.
    if (rc == api::kOk && mapped > endBlock) {
        // Blocks mapped past the end already: the new one would not be last.
        rc = api::kErrInvalid;
    }
    if (rc == api::kOk) {
        rc = EnsureStreamRecord(stream);
    }
    if (rc == api::kOk) {
        // Closes a gap between the mapped end and the end of the file, so that the new extent
        // follows directly on mapped space.
        rc = ExtendWithHole(stream, mapped, endBlock);
    }
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    rc = super->MarkAsUsed(Id(), block, 1);
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    NoteOwned(block, 1);
    CApfsExtents x = Extents();
    ApfsFileExtent e;
    e.logical = endBlock << shift;
    e.length = bs;
    e.physical = block;
    // The reference count for the block is added before the extent that refers to it.
    rc = x.PhysAdd(stream, block, 1, nullptr);
    if (rc == api::kOk) {
        rc = x.Insert(stream, e);
    }
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    // The file now ends with the new block: from size 5000 and 4096-byte blocks, the block goes to
    // offset 8192 and the size becomes 12288.
    SetStreamSize((endBlock + 1) << shift);
    m_streamChanged = true;
    SetDirty();
    return api::kOk;
}

// --- Write-back and removal -------------------------------------------------------------

Result CApfsInode::Flush() {
    // A placeholder has no item in the tree, and a removed inode must not be written back to it.
    // Only the dirty mark is cleared.
    if (!m_loaded || m_removed) {
        SetDirty(false);
        return api::kOk;
    }
    Result rc = api::kOk;
    // Has to run before the dirty test, because the recount and SetSparsed() can still change the
    // record that is about to be written.
    if (m_streamChanged) {
        rc = RecountStream();
        if (rc == api::kOk) {
            rc = SetSparsed();
        }
        if (rc != api::kOk) {
            return LogError(rc, __LINE__);
        }
    }
    if (!IsDirty()) {
        return api::kOk;
    }
    rc = WriteRecord();
    if (rc != api::kOk) {
        return rc;
    }
    // Cleared only after the write succeeded; after a failure the inode stays dirty, and a later
    // flush tries again.
    SetDirty(false);
    return api::kOk;
}

// Removes the object's streams and records from the tree. The streams go first, while the
// attribute list and the record that name them are still in memory. The object itself stays alive
// with m_removed set, so a second call is refused and Flush() writes nothing.
Result CApfsInode::Unlink() {
    Trace(api::kLogTrace, 6, "CApfsInode::Unlink r=%llx", ull(Id()));
    if (!m_loaded || m_removed) {
        return LogError(api::kErrNotSupported, __LINE__);
    }
    if (ReadOnly()) {
        return api::kErrReadOnly;
    }
    CApfsTree* tree = m_pVolume->FsTree();
    const uint64_t oid = ObjectId();
    // Attribute streams, then the data stream, through their counts.
    for (InodeXAttr* a = m_pXAttrs; a != nullptr; a = a->m_pNext) {
        if (a->InStream()) {
            const Result rc = RemoveExtent(a->StreamId());
            if (rc != api::kOk) {
                return rc;
            }
        }
    }
    const uint64_t stream = PrivateId();
    if (stream != 0) {
        const Result rc = RemoveExtent(stream);
        if (rc != api::kOk) {
            return rc;
        }
    }
    // Every other record of the object. A shared stream keyed by this id
    // keeps its records for the inode that shares it.
    std::vector<CApfsKey> keys;
    CApfsTreeEnum* e = nullptr;
    Result rc = tree->CreateEnumerator(&e);
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    // Type 0 with kSearchAbove starts at the first record of this id, whatever its type, and the
    // walk ends at the first higher id.
    rc = e->StartEnumByKey(KeyWord(oid, 0), kSearchAbove | kSearchAnyType);
    while (rc == api::kOk) {
        ApfsRecord r;
        rc = e->EnumNextPtr(&r);
        if (rc != api::kOk) {
            break;
        }
        if (r.keyLength < 8) {
            rc = LogError(api::kErrInconsistent, __LINE__);
            break;
        }
        const uint64_t w = Le64(r.key);
        if (KeyWordId(w) < oid) {
            continue;
        }
        if (KeyWordId(w) > oid) {
            break;
        }
        const uint8_t type = KeyWordType(w);
        if (type == kRecDstreamId || type == kRecFileExtent) {
            continue;
        }
        // Entries of a directory that is not empty are left in the tree and only logged. A caller
        // that wants them gone has to remove them before this call.
        if (type == kRecDirRecord) {
            Trace(api::kLogWarning, 0, "Unlink r=%llx: the directory still has entries", ull(Id()));
            continue;
        }
        keys.emplace_back(r.key, r.keyLength);
    }
    e->Destroy();
    if (rc != api::kOk && rc != api::kErrNothing) {
        return rc;
    }
    // The keys were copied during the walk and are removed after it, since deleting items would
    // change the tree under the enumerator. An item that has vanished in the meantime is not an
    // error.
    for (const CApfsKey& key : keys) {
        rc = tree->RemoveLeafItem(key);
        if (rc != api::kOk && rc != api::kErrNothing) {
            return LogError(rc, __LINE__);
        }
    }
    m_pVolume->ModifyObjectCounter(GetMode(), -1);
    m_pVolume->MarkChanged();
    Container()->Touch();
    // Set before anything can flush this inode again; otherwise WriteRecord() would try to update
    // the item that was just removed.
    m_removed = true;
    FreeXAttrs();
    FreeCompression();
    SetDirty(false);
    return api::kOk;
}

// --- Object information ----------------------------------------------------------------

Result CApfsInode::GetSubVolumeInfo(uint64_t id, FileInfo* info) const {
    // Describes a volume as if it were a directory, using its superblock and not an inode record.
    // It therefore also works for a locked volume, whose inodes cannot be loaded.
    Trace(api::kLogTrace, 6, "GetSubVolumeInfo r=%x", unsigned(IdVolume(id)));
    if (m_pVolume == nullptr) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    const uint8_t* sb = m_pVolume->SuperBlock();
    const char* name = reinterpret_cast<const char*>(sb + kApsbName);
    // The name is cut at 255 bytes or at the size of the caller's buffer less two, whichever is
    // smaller, so the NUL written below fits.
    const size_t n = strnlen(name, std::min<size_t>(255, sizeof(info->name) - 2));
    std::memcpy(info->name, name, n);
    info->name[n] = 0;
    info->nameLength = uint16_t(n);
    info->nameKind = kNameUtf8;
    info->creationTime = ToFileTime(Le64(sb + kApsbFormattedTime));
    info->accessTime = ToFileTime(Le64(sb + kApsbModTime));
    info->writeTime = info->accessTime;
    info->changeTime = info->accessTime;
    info->links = 0xFFFF;
    info->objectId = IdVolume(id) >= 1 ? id | kOidMask : id;
    uint32_t attributes = 0x5000010;
    if (m_pVolume->IsEncrypted() && !m_pVolume->KeysAvailable()) {
        // Differs from the value above by 0x4000, the bit that GetObjectInfo() also adds when the
        // keys of an encrypted volume are not available.
        attributes = 0x5004010;
    }
    if (Container()->IsReadOnly(id) || m_pVolume->IsReadOnly()) {
        attributes |= kAttrReadOnly;
    }
    info->attributes = attributes;
    info->mode = uint16_t(kModeDir | 0555);
    return api::kOk;
}

Result CApfsInode::GetObjectInfo(FileInfo* info, bool clearFirst) const {
    if (info == nullptr) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    const uint64_t id = Id();
    // Answered before the clearing step, so for this id the caller's structure comes back exactly
    // as it was passed in.
    if (id == kVolumesDirId) {
        return api::kOk;
    }
    if (clearFirst) {
        std::memset(info, 0, sizeof(*info));
    }
    if (m_pVolume == nullptr) {
        Trace(api::kLogWarning, 0, "Unknown Volume Id (%x)", unsigned(VolumeIndex()));
        return LogError(api::kErrInvalid, __LINE__);
    }
    // The root of a volume with index 1 or higher is shown as the volume itself. Inodes without a
    // loaded record go the same way, as their placeholder has no times or owner to report.
    if ((VolumeIndex() >= 1 && ObjectId() == kRootDirOid) || !m_loaded) {
        return GetSubVolumeInfo(id, info);
    }
    const uint16_t mode = GetMode();
    const uint16_t type = mode & kModeTypeMask;
    info->objectId = id;
    info->uid = Le32(m_pRecord + kInoUid);
    info->gid = Le32(m_pRecord + kInoGid);
    info->mode = mode;
    info->attributes2 = uint32_t(GetFlags());
    // The output field has 16 bits, so larger counts are held at 0xFFFF and do not wrap to a small
    // number.
    info->links = uint16_t(std::min<uint32_t>(GetLinksCount(), 0xFFFF));
    info->driverValue16 = uint16_t(Le32(m_pRecord + kInoWriteGeneration));
    info->creationTime = ToFileTime(CreationTime());
    info->accessTime = ToFileTime(AccessTime());
    info->writeTime = ToFileTime(ModificationTime());
    info->changeTime = ToFileTime(ChangeTime());
    info->dataSize = GetSize(false);
    info->driverValue64[0] = info->dataSize;
    info->allocatedSize = GetAllocatedSize(false);
    // Bit 0x4 survives from the caller's structure, which matters when `clearFirst` is false; the
    // other attribute bits are built anew.
    uint32_t attributes = info->attributes & 0x4;
    switch (type) {
        case kModeDir:
            attributes |= kAttrDirectory | 0x1000000;
            info->driverValue32[0] = ChildCount();
            break;
        case kModeSymLink:
            attributes |= kAttrSymLink;
            break;
        case kModeSocket:
        case kModeFifo:
        case kModeChar:
        case kModeBlock:
            attributes |= 0x4;
            break;
        default:
            break;
    }
    // 0x92 is octal 0222, the three write permissions. Mode 0444 has none of them and is shown as
    // read-only, as is everything on a volume that cannot be written.
    if ((mode & 0x92) == 0 || ReadOnly()) {
        attributes |= kAttrReadOnly;
    }
    attributes |= 0x88000000u;
    if (IsCompressed()) {
        attributes |= 0x800 | 0x800000;
    }
    if (IsSparsed()) {
        attributes |= 0x200 | 0x800000;
    }
    // The bit is set for compressed as well as for sparse files, so this one test covers both.
    if ((attributes & 0x800000) != 0) {
        info->driverValue64[1] = info->allocatedSize;
    }
    if (m_pVolume->IsEncrypted() && !m_pVolume->KeysAvailable()) {
        attributes |= 0x4000;
    }
    if (HasEa()) {
        attributes |= kAttrHasEa;
    }
    info->attributes = attributes;
    if (type == kModeChar || type == kModeBlock) {
        uint32_t d = 0;
        if (DeviceNumber(&d)) {
            // Rearranges the device number: the top 8 bits move to bits 8 to 15, the low 8 bits
            // stay, and bits 8 to 19 move to 20 to 31. 0x0E000102 becomes 0x00100E02.
            info->device = (d & 0xFF) | ((d >> 16) & 0xFF00) | ((d << 12) & 0xFFF00000);
        } else {
            Trace(api::kLogWarning, 0,
                  "Inode has a device flag but special field is missed or not initialized");
        }
    }
    return api::kOk;
}

// Copies the parts chosen by `mask` into the record and marks it dirty once at the end. The tree
// is not touched until Flush(). The change time moves only if the mask asks for it.
Result CApfsInode::SetObjectInfo(CUnixFileSystem* fs, const FileInfo* info, uint32_t mask) {
    if (info == nullptr) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    if (!m_loaded) {
        return api::kErrNotSupported;
    }
    if (ReadOnly()) {
        return api::kErrReadOnly;
    }
    uint16_t mode = GetMode();
    // Takes the owner, the group and the nine permission bits. The file type in the upper mode
    // bits stays, since changing it would turn the inode into another kind of object.
    if ((mask & 0x200) != 0) {
        Put32(m_pRecord + kInoUid, info->uid);
        Put32(m_pRecord + kInoGid, info->gid);
        mode = uint16_t((mode & ~0x1FFu) | (info->mode & 0x1FFu));
    }
    if ((mask & kSetAttributes) != 0) {
        // Applied after the permissions above, so a read-only attribute wins over write bits given
        // in the same call: 0644 becomes 0444.
        if ((info->attributes & kAttrReadOnly) != 0) {
            mode = uint16_t(mode & ~0x92u);
        } else {
            const uint32_t umask = fs != nullptr ? fs->GetUmask() : 0x12;
            // Adds only the write bits that the umask allows. The default 0x12 is octal 022, which
            // leaves 0x80, so just the owner gets write permission back.
            mode = uint16_t(mode | (0x92u & ~umask));
        }
    }
    Put16(m_pRecord + kInoMode, mode);
    if ((mask & kSetAttributes2) != 0) {
        Put32(m_pRecord + kInoBsdFlags, info->attributes2);
    }
    if ((mask & kSetCreationTime) != 0) {
        Put64(m_pRecord + kInoCreateTime, FromFileTime(info->creationTime));
    }
    if ((mask & kSetWriteTime) != 0) {
        Put64(m_pRecord + kInoModTime, FromFileTime(info->writeTime));
    }
    if ((mask & 0x20) != 0) {
        Put64(m_pRecord + kInoChangeTime, FromFileTime(info->changeTime));
    }
    if ((mask & kSetAccessTime) != 0) {
        Put64(m_pRecord + kInoAccessTime, FromFileTime(info->accessTime));
    }
    SetDirty();
    return api::kOk;
}

}  // namespace VOZD::apfs
