// APFS directory records, the directory cursor and the directory object.
#include "vozd/src/apfs/apfs_dir.h"

#include <cstring>

#include "vozd/src/apfs/apfs_hash.h"
#include "vozd/src/apfs/apfs_inode.h"
#include "vozd/src/apfs/apfs_super.h"
#include "vozd/src/apfs/apfs_tree.h"
#include "vozd/src/apfs/apfs_volume.h"

namespace VOZD::apfs {

namespace {

constexpr const char kDirSource[] = "voz/vozd/src/apfs/apfs_dir";
constexpr const char kEnumSource[] = "voz/vozd/src/apfs/apfs_enum";

// 100-nanosecond units from 1601 to 1970.
constexpr uint64_t kEpochDelta = 116444736000000000ull;
// A walk up the directory tree ends within this many steps.
constexpr uint32_t kMaxDepth = 4096;
// Longest name a key of ours holds, without its NUL.
constexpr uint32_t kMaxName = 255;

using ull = unsigned long long;

// Hands the code back so that callers can log and return in one statement. The text goes through
// "%s", so a percent sign in it is not read as a format.
Result LogTo(api::IBaseLog* log, const char* source, Result code, int line, const char* text) {
    if (log != nullptr) {
        if (text != nullptr) {
            log->Error(int32_t(code), source, uint64_t(line), "%s", text);
        } else {
            log->Error(int32_t(code), source, uint64_t(line));
        }
    }
    return code;
}

// Rounds up to a multiple of 8: 1 gives 8, 8 stays 8, 9 gives 16. Extended field data are laid out
// in such steps.
uint16_t Round8(uint32_t n) {
    return uint16_t((n + 7) & ~7u);
}

// The mask strips other bits from the kind first. The locale kinds count as UTF-8 here, so
// UnlinkInternal takes such names without conversion.
bool IsUtf8Kind(uint8_t kind) {
    const uint8_t k = kind & kNameKindMask;
    return k == kNameUtf8 || k == kNameLocale || k == kNameLocale2;
}

// Two empty names are equal, and memcmp is not called for them, so null pointers with length 0 are
// allowed.
bool SameBytes(const char* a, size_t aLength, const char* b, size_t bLength) {
    return aLength == bLength && (aLength == 0 || std::memcmp(a, b, aLength) == 0);
}

// A name a new entry may take: valid UTF-8 with no NUL and no slash.
bool UsableName(const char* name, uint32_t length) {
    // The limit counts UTF-8 bytes, not characters, so a name of 100 three-byte characters is
    // already too long.
    if (length == 0 || length > kMaxName) {
        return false;
    }
    for (uint32_t i = 0; i < length; ++i) {
        if (name[i] == 0 || name[i] == '/') {
            return false;
        }
    }
    bool valid = false;
    // The hash itself is thrown away; the call is made for the validity check on the encoding.
    ApfsNameHash(name, length, false, &valid);
    return valid;
}

// A name with its NUL, as keys and values hold it.
struct NulName {
    char text[kMaxName + 1] = {};
    uint16_t length = 0;  // without the NUL

    // Returns false and leaves the old content when the name is over 255 bytes. The buffer has one
    // byte more, so the NUL fits even after the longest name.
    bool Set(const char* name, size_t n) {
        if (n > kMaxName) {
            return false;
        }
        std::memcpy(text, name, n);
        text[n] = 0;
        length = uint16_t(n);
        return true;
    }
    // On disk the name length includes the NUL: "abc" has length 3 here and is stored as 4.
    uint16_t WithNul() const { return uint16_t(length + 1); }
};

// A scratch record from the memory manager.
class InfoBuffer {
public:
    // Get() is null when the allocation failed, so it has to be checked before the first use.
    explicit InfoBuffer(api::IBaseMemoryManager* mm) : m_mm(mm) {
        m_info = static_cast<FileInfo*>(mm->Malloc(sizeof(FileInfo), 1));
    }
    ~InfoBuffer() { m_mm->Free(m_info); }
    InfoBuffer(const InfoBuffer&) = delete;
    InfoBuffer& operator=(const InfoBuffer&) = delete;

    FileInfo* Get() const { return m_info; }

private:
    api::IBaseMemoryManager* m_mm;
    FileInfo* m_info;
};

// Releases an inode reference at the end of a scope.
struct InodeRef {
    CUnixInode* inode = nullptr;
    // Callers set the pointer back to null when GetInode fails, so that a reference they never got
    // is not released. To hand the reference on, FindNext nulls it in the same way.
    ~InodeRef() {
        if (inode != nullptr) {
            inode->Release();
        }
    }
    CApfsInode* Get() const { return static_cast<CApfsInode*>(inode); }
};

// A tree enumerator made for one walk.
struct WalkRef {
    CApfsTreeEnum* walk = nullptr;
    ~WalkRef() {
        if (walk != nullptr) {
            walk->Destroy();
        }
    }
};

// The record key of a sibling link and the map key of its sibling id.
CHardlinkSearchKey SiblingKey(uint64_t inodeOid, uint64_t siblingId) {
    // A link takes two records: this one, under inode and sibling id, holds parent and name; the
    // map record, under the sibling id alone, leads back to the inode.
    return CHardlinkSearchKey(inodeOid, siblingId);
}
CSimpleSearchKey SiblingMapKey(uint64_t siblingId) {
    return CSimpleSearchKey(siblingId, kRecSiblingMap);
}

// Adds both records of a link or neither: when the map record cannot be added, the link record is
// taken out again.
Result AddSiblingRecords(CApfsTree* tree, uint64_t inodeOid, uint64_t siblingId, uint64_t parentOid,
                         const NulName& name) {
    // Sized for the longest NulName, 255 bytes and the NUL, so the copy below cannot run past it.
    uint8_t value[kSiblingValueName + kMaxName + 1];
    Put64(value + kSiblingValueParent, parentOid);
    Put16(value + kSiblingValueNameLength, name.WithNul());
    std::memcpy(value + kSiblingValueName, name.text, name.WithNul());
    Result rc = tree->AddLeafItem(SiblingKey(inodeOid, siblingId), value,
                                  uint16_t(kSiblingValueName + name.WithNul()));
    if (rc != api::kOk) {
        return rc;
    }
    uint8_t map[kSiblingMapValueLength];
    Put64(map, inodeOid);
    rc = tree->AddLeafItem(SiblingMapKey(siblingId), map, sizeof(map));
    if (rc != api::kOk) {
        tree->RemoveLeafItem(SiblingKey(inodeOid, siblingId));
    }
    return rc;
}

// The sibling links of an inode, as far as a walk needs them.
struct SiblingScan {
    // Counts every link the walk met, the matching one included.
    uint32_t count = 0;
    // The link that matches the searched parent and name.
    bool found = false;
    uint64_t foundId = 0;
    // Another link of the inode (for a new primary name).
    bool haveOther = false;
    // Means something only while haveOther is true.
    uint64_t otherParent = 0;
    NulName otherName;
};

// With a sibling id the link is that one; without, the link of the parent
// and name.
Result ScanSiblings(CApfsTree* tree, uint64_t inodeOid, uint64_t parentOid, const char* name,
                    uint16_t length, uint64_t siblingId, SiblingScan* scan, api::IBaseLog* log) {
    // Goes through all links of one inode in a single walk, noting the searched link and one
    // different link. With links 20 and 21 and siblingId 20, foundId is 20 and the other name is
    // that of 21.
    WalkRef walk;
    Result rc = tree->CreateEnumerator(&walk.walk);
    if (rc != api::kOk) {
        return rc;
    }
    rc = walk.walk->StartEnumByKey(KeyWord(inodeOid, kRecSiblingLink), kSearchExact);
    while (rc == api::kOk) {
        ApfsRecord r;
        rc = walk.walk->EnumNextPtrByKey(&r);
        if (rc != api::kOk) {
            break;
        }
        SiblingLink link;
        rc = ParseSiblingLink(r.key, r.keyLength, r.value, r.valueLength, &link);
        if (rc != api::kOk) {
            return LogTo(log, kDirSource, rc, __LINE__, "Damaged sibling link");
        }
        ++scan->count;
        // The sibling id decides alone when it is known, since it stays the same when a link is
        // renamed or moved. Parent and name are compared only for entries that carry no id.
        const bool match = siblingId != 0 ? link.siblingId == siblingId
                                          : link.parentId == parentOid &&
                                                SameBytes(link.name, link.nameLength, name, length);
        if (!scan->found && match) {
            scan->found = true;
            scan->foundId = link.siblingId;
        } else if (!scan->haveOther) {
            // The name goes into the scan's own buffer, because link.name points into the record
            // the walk is standing on.
            scan->haveOther = scan->otherName.Set(link.name, link.nameLength);
            scan->otherParent = link.parentId;
        }
    }
    // Running out of records is the normal end. An inode without links therefore gives kOk with
    // count 0 and found false.
    return rc == api::kErrNothing ? api::kOk : rc;
}

}  // namespace

// --- Records -----------------------------------------------------------------

Result ParseDirRecord(const uint8_t* key, uint16_t keyLength, const uint8_t* value,
                      uint16_t valueLength, DirRecord* out) {
    // The fixed parts of key and value are checked before anything is read from them, so the reads
    // of the fixed fields below stay inside the record.
    if (key == nullptr || value == nullptr || out == nullptr || keyLength < kDrecKeyName ||
        valueLength < kDrecValueLength || KeyWordType(Le64(key)) != kRecDirRecord) {
        return api::kErrInconsistent;
    }
    // One 32-bit word holds two things: the name length with its NUL in the low bits and the name
    // hash above them. For "ab" the length part is 3, the key must be kDrecKeyName + 3 bytes long,
    // and nameLength becomes 2.
    const uint32_t lengthAndHash = Le32(key + kDrecKeyLengthHash);
    const uint32_t n = lengthAndHash & kDrecLengthMask;
    // At least one byte and the NUL, exactly the rest of the key.
    if (n < 2 || kDrecKeyName + n != keyLength || key[kDrecKeyName + n - 1] != 0 ||
        std::memchr(key + kDrecKeyName, 0, n - 1) != nullptr) {
        return api::kErrInconsistent;
    }
    // Filled as a local and copied out at the end, so *out is unchanged when the record is
    // refused. The name is not copied: it points into the key and lives only as long as the key
    // does.
    DirRecord r;
    r.parentId = KeyWordId(Le64(key));
    r.hash = lengthAndHash >> kDrecHashShift;
    r.name = reinterpret_cast<const char*>(key + kDrecKeyName);
    r.nameLength = uint16_t(n - 1);
    r.fileId = Le64(value + kDrecValueFileId);
    r.dateAdded = Le64(value + kDrecValueDateAdded);
    r.flags = Le16(value + kDrecValueFlags);
    if (r.fileId == 0 || r.fileId > kMaxObjectId) {
        return api::kErrInconsistent;
    }
    if (valueLength > kDrecValueLength) {
        // Extended fields: count, bytes of data, descriptors, data.
        const size_t blob = kDrecValueLength;
        if (valueLength < blob + 4) {
            return api::kErrInconsistent;
        }
        const uint32_t count = Le16(value + blob);
        const uint32_t used = Le16(value + blob + 2);
        // Each descriptor takes 4 bytes: type, flags and a 16-bit size. The data of all fields
        // follow after the last descriptor.
        const size_t data = blob + 4 + size_t(count) * 4;
        if (data + used > valueLength) {
            return api::kErrInconsistent;
        }
        size_t at = 0;
        for (uint32_t i = 0; i < count; ++i) {
            const uint8_t* d = value + blob + 4 + size_t(i) * 4;
            const uint16_t size = Le16(d + 2);
            // Checked for every field, also those of unknown type, because the offsets of later
            // fields build on the sizes of earlier ones.
            if (at + size > used) {
                return api::kErrInconsistent;
            }
            if (d[0] == kDrecFieldSiblingId) {
                if (size != 8) {
                    return api::kErrInconsistent;
                }
                r.siblingId = Le64(value + data + at);
            }
            // Data of a field start at the next multiple of 8 after the field before: a 5-byte
            // field moves the offset from 0 to 8.
            at += Round8(size);
        }
    }
    *out = r;
    return api::kOk;
}

// Takes the name the same way as ParseDirRecord: a length with the NUL, at least one byte before
// it and no NUL inside. Here the name may end before the value does.
Result ParseSiblingLink(const uint8_t* key, uint16_t keyLength, const uint8_t* value,
                        uint16_t valueLength, SiblingLink* out) {
    if (key == nullptr || value == nullptr || out == nullptr || keyLength != kSiblingKeyLength ||
        KeyWordType(Le64(key)) != kRecSiblingLink || valueLength < kSiblingValueName) {
        return api::kErrInconsistent;
    }
    const uint16_t n = Le16(value + kSiblingValueNameLength);
    if (n < 2 || kSiblingValueName + size_t(n) > valueLength ||
        value[kSiblingValueName + n - 1] != 0 ||
        std::memchr(value + kSiblingValueName, 0, n - 1) != nullptr) {
        return api::kErrInconsistent;
    }
    SiblingLink s;
    s.inodeId = KeyWordId(Le64(key));
    s.siblingId = Le64(key + kSiblingKeyId);
    s.parentId = Le64(value + kSiblingValueParent);
    s.name = reinterpret_cast<const char*>(value + kSiblingValueName);
    s.nameLength = uint16_t(n - 1);
    if (s.parentId == 0 || s.parentId > kMaxObjectId) {
        return api::kErrInconsistent;
    }
    *out = s;
    return api::kOk;
}

Result ParseSiblingMap(const uint8_t* key, uint16_t keyLength, const uint8_t* value,
                       uint16_t valueLength, uint64_t* siblingId, uint64_t* inodeId) {
    // The two outputs may be null when the caller needs only one of them, and neither is written
    // for a damaged record.
    if (key == nullptr || value == nullptr || keyLength < 8 ||
        KeyWordType(Le64(key)) != kRecSiblingMap || valueLength < kSiblingMapValueLength) {
        return api::kErrInconsistent;
    }
    const uint64_t inode = Le64(value);
    if (inode == 0 || inode > kMaxObjectId) {
        return api::kErrInconsistent;
    }
    if (siblingId != nullptr) {
        *siblingId = KeyWordId(Le64(key));
    }
    if (inodeId != nullptr) {
        *inodeId = inode;
    }
    return api::kOk;
}

// Regular files, and types not listed here, get no attribute bits.
uint32_t AttributesOfType(uint8_t type) {
    switch (type) {
        case kDtFifo:
        case kDtChar:
        case kDtBlock:
        case kDtSocket:
            return 0x4;
        case kDtDir:
            return kAttrDirectory;
        case kDtSymLink:
            return kAttrSymLink;
        default:
            return 0;
    }
}

// Writes only the fields that matter for the made-up directory, so the caller has to hand in a
// cleared record; FindNext and Lookup do so with memset. Without a time source the times are 0.
void FillVolumesDirEntry(api::ITime* time, FileInfo* info) {
    std::memcpy(info->name, kVolumesDirName, kVolumesDirNameLength);
    info->name[kVolumesDirNameLength] = 0;
    info->nameLength = kVolumesDirNameLength;
    info->nameKind = kNameUtf8;
    info->objectId = kVolumesDirId;
    info->attributes = kVolumesDirAttributes;
    const uint64_t now = time != nullptr ? uint64_t(time->Time()) : 0;
    info->creationTime = now;
    info->accessTime = now;
    info->writeTime = now;
    info->changeTime = now;
    info->links = 1;
}

// Turns 100-nanosecond units since 1601 into nanoseconds since 1970. A time of kEpochDelta +
// 10000000 gives 1000000000, one second; times up to the start of 1970 give 0 instead of wrapping
// below zero.
uint64_t NowNanoseconds(api::ITime* time) {
    if (time == nullptr) {
        return 0;
    }
    const int64_t t = time->Time();
    return t <= int64_t(kEpochDelta) ? 0 : (uint64_t(t) - kEpochDelta) * 100;
}

// --- CApfsEntryNumerator -----------------------------------------------------

CApfsEntryNumerator::~CApfsEntryNumerator() {
    CloseTreeCopy();
}

Result CApfsEntryNumerator::LogError(Result code, int line) const {
    return LogTo(GetLog(), kEnumSource, code, line, nullptr);
}

Result CApfsEntryNumerator::LogError(Result code, int line, const char* text) const {
    return LogTo(GetLog(), kEnumSource, code, line, text);
}

CApfsSuperBlock* CApfsEntryNumerator::Container() const {
    return static_cast<CApfsSuperBlock*>(m_pSuper);
}

// Drops the tree walk but keeps m_resume and the found key. The next listing call therefore starts
// a new walk and skips forward to where the old one stood, and an unlink can still use the key of
// the last lookup.
void CApfsEntryNumerator::CloseTreeCopy() {
    if (m_pWalk != nullptr) {
        m_pWalk->Destroy();
        m_pWalk = nullptr;
    }
    m_walkStarted = false;
}

// Once set, m_finished makes FindListed answer kErrNotFound until Init or SetPosition clears it.
void CApfsEntryNumerator::Finish() {
    m_finished = true;
    CloseTreeCopy();
}

// Prepares the cursor for one directory and one mask, and may be called again on the same object.
// A null mask is used for listings, a name for lookups.
Result CApfsEntryNumerator::Init(CUnixFileSystem* fs, uint64_t options, CUnixInode* inode,
                                 uint8_t maskKind, const void* mask, uint32_t maskLength) {
    m_pFs = fs;
    m_pVol = nullptr;
    m_pTree = nullptr;
    // Stays false for a volume that is missing or locked and for the made-up directory. Listings
    // and lookups then find no records, and AddEntry refuses.
    m_usable = false;
    m_fold = true;
    m_volumeIndex = 0;
    m_dirOid = 0;
    if (fs != nullptr && fs->GetSuper() != nullptr && inode != nullptr) {
        const uint64_t id = inode->Id();
        m_volumeIndex = IdVolume(id);
        m_dirOid = IdObject(id);
        // Inside a volume the made-up id stands for the volume's root, the reverse of what
        // CApfsDir::GetObjectID hands out, so the root's records are searched.
        if (m_dirOid == kVolumesDirId && m_volumeIndex != 0) {
            m_dirOid = kRootDirOid;
        }
        m_pVol = static_cast<CApfsSuperBlock*>(fs->GetSuper())->Volume(m_volumeIndex);
        // Set before the base hashes the name.
        m_fold = m_pVol == nullptr || !m_pVol->CaseSensitive();
    }
    const Result rc = CUnixEnumerator::Init(fs, options, inode, maskKind, mask, maskLength);
    if (rc != api::kOk) {
        return rc;
    }
    m_position = 0;
    m_restart = 1;
    m_walked = 0;
    m_resume = 0;
    m_finished = false;
    m_haveLast = false;
    m_looked = false;
    m_haveFound = false;
    m_walkStarted = false;
    // The names of an encrypted volume are read only when its keys are there.
    if (m_pVol != nullptr && m_pVol->FsTree() != nullptr && m_dirOid != kVolumesDirId &&
        (!m_pVol->IsEncrypted() || m_pVol->KeysAvailable())) {
        m_pTree = m_pVol->FsTree();
        m_usable = true;
    }
    // A walk over the same tree is kept for reuse; m_walkStarted is already false, so it is
    // positioned again before use. One over another tree has to go.
    if (m_pWalk != nullptr && m_pWalk->Tree() != m_pTree) {
        CloseTreeCopy();
    }
    if (mask != nullptr) {
        if (api::IBaseLog* log = GetLog()) {
            log->Trace(16, 6, "Hash = %#x", m_maskHash);
        }
    }
    return api::kOk;
}

// Uses the folding rule of the volume, so that names differing only in case get one hash where
// case does not count. A name that is not valid gives 0, with a trace.
uint32_t CApfsEntryNumerator::GetNameHash(const char* name, uint32_t length) const {
    bool valid = false;
    const uint32_t hash = ApfsNameHash(name, length, m_fold, &valid);
    if (!valid) {
        if (api::IBaseLog* log = GetLog()) {
            log->Trace(2, 0, "Error %x while hash calculation", unsigned(api::kErrBadValue));
        }
        return 0;
    }
    return hash;
}

void CApfsEntryNumerator::SetPosition(uint64_t position) {
    // All ones means the end of the listing. FindNext uses it after an error, so that a caller
    // that keeps asking does not meet the same bad entry forever.
    if (position == ~uint64_t{0}) {
        Finish();
        m_position = position;
        return;
    }
    // After a change in the directory the walk is thrown away even when the position is the one
    // the cursor already has, since the tree under it may have moved.
    if (m_pInode != nullptr && m_pInode->DirChanged()) {
        m_pInode->SetDirChanged(false);
        if (api::IBaseLog* log = GetLog()) {
            log->Trace(16, 6, "Directory have changes, force enumeration from beginning");
        }
    } else if (position == m_position && !m_finished) {
        m_restart = 0;
        return;
    }
    // Walk again from the first entry up to the position.
    CloseTreeCopy();
    m_finished = false;
    m_haveLast = false;
    m_resume = position;
    m_position = position;
    // Keeps FindEntry from treating the next call as a fresh start and clearing the directory's
    // change mark.
    m_restart = 0;
}

void CApfsEntryNumerator::EmulateVolumesDirEntry(FileInfo* info) const {
    FillVolumesDirEntry(m_pFs != nullptr ? m_pFs->GetTimeSource() : nullptr, info);
}

// Gives the key of the last named lookup, but only when its stored name is byte for byte the one
// asked for; the key length is compared first, with 1 for the NUL. Callers then need not build the
// key from a name and a hash.
bool CApfsEntryNumerator::FoundKey(const char* name, uint16_t length, CApfsKey* key) const {
    if (!m_haveFound || m_foundKey.Length() != kDrecKeyName + length + 1u) {
        return false;
    }
    if (std::memcmp(m_foundKey.Data() + kDrecKeyName, name, length) != 0) {
        return false;
    }
    *key = m_foundKey;
    return true;
}

Result CApfsEntryNumerator::SetNewEntry(uint64_t id, const char* name, uint32_t length,
                                        uint8_t type) {
    return AddEntry(id, name, length, type, 0);
}

// Adds the record that puts a name into this directory. It does not touch the link count of the
// object or the child count of the directory; CApfsDir::Create does that after it succeeds.
Result CApfsEntryNumerator::AddEntry(uint64_t id, const char* name, uint32_t length, uint8_t type,
                                     uint64_t siblingId) {
    if (!m_usable || m_pTree == nullptr) {
        return LogError(api::kErrReadOnly, __LINE__);
    }
    NulName n;
    if (name == nullptr || length == 0 || !n.Set(name, length)) {
        return LogError(api::kErrNameTooLong, __LINE__);
    }
    // Object 0 is no object, and the made-up directory has no record a name could lead to.
    if (IdObject(id) == 0 || IdObject(id) == kVolumesDirId) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    const CEntrySearchKey key(m_dirOid, GetNameHash(n.text, n.length), n.text, n.WithNul());
    // Room for the fixed part and one extended field: 4 bytes of counts, a 4-byte descriptor and 8
    // bytes of sibling id. Without a sibling id only the fixed part is written.
    uint8_t value[kDrecValueLength + 4 + 4 + 8];
    uint16_t valueLength = kDrecValueLength;
    // The record holds the object id without the volume index, so an entry can name only objects
    // of its own volume.
    Put64(value + kDrecValueFileId, IdObject(id));
    Put64(value + kDrecValueDateAdded,
          NowNanoseconds(m_pFs != nullptr ? m_pFs->GetTimeSource() : nullptr));
    Put16(value + kDrecValueFlags, uint16_t(type & kDrecTypeMask));
    if (siblingId != 0) {
        // One extended field: the sibling id.
        uint8_t* blob = value + kDrecValueLength;
        Put16(blob, 1);
        Put16(blob + 2, 8);
        blob[4] = kDrecFieldSiblingId;
        blob[5] = 0;
        Put16(blob + 6, 8);
        Put64(blob + 8, siblingId);
        valueLength = sizeof(value);
    }
    const Result rc = m_pTree->AddLeafItem(key, value, valueLength);
    // The tree's kErrFailed is passed on as a name that is already there, without an error in the
    // log; other failures are logged.
    if (rc == api::kErrFailed) {
        return api::kErrExists;
    }
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    if (m_pInode != nullptr) {
        // Makes cursors on this inode walk again from the start at their next SetPosition.
        m_pInode->SetDirChanged(true);
    }
    return api::kOk;
}

// The made-up entry shows only in the root of volume 0, only with the option set, and only when
// the container has at least two volumes in use.
bool CApfsEntryNumerator::PseudoApplies() const {
    const CApfsSuperBlock* super = Container();
    return m_volumeIndex == 0 && m_dirOid == kRootDirOid &&
           (m_options & kFindShowVolumesDir) != 0 && super != nullptr && super->VolumesInUse() >= 2;
}

Result CApfsEntryNumerator::FillEntry(const DirRecord& record, FileInfo* info) {
    // Two bytes are kept back for a double NUL, so the name also ends properly when it is read in
    // 16-bit units.
    if (record.nameLength > sizeof(info->name) - 2) {
        return LogError(api::kErrNameTooLong, __LINE__);
    }
    std::memcpy(info->name, record.name, record.nameLength);
    info->name[record.nameLength] = 0;
    info->name[record.nameLength + 1] = 0;
    info->nameLength = record.nameLength;
    info->nameKind = kNameUtf8;
    info->attributes = AttributesOfType(record.Type());
    // The record knows only the object id within its volume; the volume index is added so that the
    // id is good for the whole container.
    info->objectId = MakeId(m_volumeIndex, record.fileId);
    if (api::IBaseLog* log = GetLog()) {
        log->Trace(32, 8, "Found: '%.*s' (%x), r=%llx, hash=%#08x", int(record.nameLength),
                   record.name, unsigned(record.Type()), ull(info->objectId),
                   unsigned(record.hash));
    }
    // Success is kErrExists, not kOk: throughout the cursor that code means an entry was found,
    // and kErrNotFound that there is none. FindNext turns it into kOk.
    return api::kErrExists;
}

// The way in for both uses of the cursor: a mask that matches everything lists the directory, any
// other is looked up once by its hash.
Result CApfsEntryNumerator::FindEntry(FileInfo* info) {
    if (info == nullptr) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    if (m_restart != 0 && m_pInode != nullptr) {
        // A fresh walk sees every change made so far.
        m_pInode->SetDirChanged(false);
        m_restart = 0;
    }
    return MatchAll() ? FindListed(info) : FindNamed(info);
}

// Makes the tree enumerator if there is none yet, without positioning it. The caller has to do
// that, because a reused walk may stand anywhere.
Result CApfsEntryNumerator::StartWalk() {
    if (m_pWalk == nullptr) {
        const Result rc = m_pTree->CreateEnumerator(&m_pWalk);
        if (rc != api::kOk) {
            m_pWalk = nullptr;
            return LogError(rc, __LINE__);
        }
    }
    return api::kOk;
}

// Gives one entry per call. m_walked counts the entries passed in this walk, m_resume those
// already given to the caller, and an entry is returned only when the first goes beyond the
// second.
Result CApfsEntryNumerator::FindListed(FileInfo* info) {
    if (m_finished) {
        return api::kErrNotFound;
    }
    if (!m_walkStarted) {
        m_walked = 0;
        m_haveLast = false;
        if (PseudoApplies()) {
            // The pseudo entry is the first of the listing.
            m_walked = 1;
            // On the first call the made-up entry is returned and m_resume becomes 1, with no tree
            // walk started. The next call comes through here again, counts it as passed, and the
            // first tree record becomes number 2.
            if (m_resume == 0) {
                EmulateVolumesDirEntry(info);
                m_resume = 1;
                m_position = 1;
                return api::kErrExists;
            }
        }
        if (!m_usable) {
            Finish();
            return api::kErrNotFound;
        }
        Result rc = StartWalk();
        if (rc != api::kOk) {
            return rc;
        }
        // The key word has no hash or name, so the walk begins at the first record of this
        // directory, or above it when there is no exact match.
        rc = m_pWalk->StartEnumByKey(KeyWord(m_dirOid, kRecDirRecord), kSearchExact | kSearchAbove);
        if (rc == api::kErrNothing) {
            Finish();
            return api::kErrNotFound;
        }
        if (rc != api::kOk) {
            return LogError(rc, __LINE__);
        }
        m_walkStarted = true;
    }
    const uint64_t word = KeyWord(m_dirOid, kRecDirRecord);
    for (;;) {
        ApfsRecord r;
        Result rc = m_pWalk->EnumNextPtr(&r);
        if (rc == api::kErrNothing) {
            Finish();
            return api::kErrNotFound;
        }
        if (rc != api::kOk) {
            return LogError(rc, __LINE__);
        }
        if (r.key == nullptr || r.keyLength < 8) {
            return LogError(api::kErrInconsistent, __LINE__, "Damaged record key");
        }
        const uint64_t w = Le64(r.key);
        // The walk may begin before the wanted records; those that sort lower by object id, or by
        // type within the same object, are passed over.
        if (KeyWordId(w) < m_dirOid ||
            (KeyWordId(w) == m_dirOid && KeyWordType(w) < kRecDirRecord)) {
            continue;
        }
        // Records are sorted by object and type, so the first one beyond this directory's entries
        // ends the listing.
        if (KeyWordId(w) != KeyWordId(word) || KeyWordType(w) != kRecDirRecord) {
            Finish();
            return api::kErrNotFound;
        }
        // A tree change may make the walk meet records it has passed.
        if (m_haveLast && CompareKeys(KeyKind::kEntry, r.key, r.keyLength, m_lastKey.Data(),
                                      m_lastKey.Length()) <= 0) {
            continue;
        }
        DirRecord record;
        rc = ParseDirRecord(r.key, r.keyLength, r.value, r.valueLength, &record);
        if (rc != api::kOk) {
            return LogError(rc, __LINE__, "Damaged directory record");
        }
        // The key is remembered before the entry is counted or returned, also for entries that are
        // only skipped, so that a record met twice is not counted twice.
        if (m_lastKey.Assign(r.key, r.keyLength)) {
            m_haveLast = true;
        }
        ++m_walked;
        // With m_resume 5 the first five entries are passed over and the sixth is returned.
        if (m_walked <= m_resume) {
            continue;
        }
        rc = FillEntry(record, info);
        if (rc == api::kErrExists) {
            // Moves on only after the entry was really filled in.
            m_resume = m_walked;
            m_position = m_walked;
        }
        return rc;
    }
}

// Looks a name up by its hash instead of walking the whole directory, and leaves the record's key
// and sibling id in the cursor for a later unlink or rename.
Result CApfsEntryNumerator::FindNamed(FileInfo* info) {
    if (m_looked) {
        return api::kErrNotFound;
    }
    // A lookup has at most one answer, so a second call on the same mask gives kErrNotFound
    // without a search.
    m_looked = true;
    m_haveFound = false;
    if (PseudoApplies() &&
        SameBytes(Mask(), MaskLength(), kVolumesDirName, kVolumesDirNameLength)) {
        EmulateVolumesDirEntry(info);
        return api::kErrExists;
    }
    if (!m_usable) {
        return api::kErrNotFound;
    }
    Result rc = StartWalk();
    if (rc != api::kOk) {
        return rc;
    }
    rc = m_pWalk->InitEnumerator();
    if (rc == api::kOk) {
        // The search key has the hash but no name and starts at or before the wanted records. The
        // loop below skips what comes too early.
        rc = m_pWalk->FindPosition(CEntrySearchKey(m_dirOid, m_maskHash, nullptr, 0), kSearchBelow);
    }
    if (rc == api::kErrNothing) {
        return api::kErrNotFound;
    }
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    // The records of the hash: the stored bytes win over a name that only
    // folds to the same form.
    bool haveFolded = false;
    DirRecord folded;
    NulName foldedName;
    CApfsKey foldedKey;
    for (;;) {
        ApfsRecord r;
        rc = m_pWalk->EnumNextPtr(&r);
        if (rc == api::kErrNothing) {
            break;
        }
        if (rc != api::kOk) {
            return LogError(rc, __LINE__);
        }
        if (r.key == nullptr || r.keyLength < 8) {
            return LogError(api::kErrInconsistent, __LINE__, "Damaged record key");
        }
        const uint64_t w = Le64(r.key);
        // The position found may lie on a record of a lower object or type, for example when the
        // directory has no entries before this hash.
        if (KeyWordId(w) < m_dirOid ||
            (KeyWordId(w) == m_dirOid && KeyWordType(w) < kRecDirRecord)) {
            continue;
        }
        if (KeyWordId(w) != m_dirOid || KeyWordType(w) != kRecDirRecord) {
            break;
        }
        // Only the records of the hash are read whole: a damaged neighbour
        // does not hide a name.
        if (r.keyLength < kDrecKeyName) {
            return LogError(api::kErrInconsistent, __LINE__, "Damaged directory record");
        }
        const uint32_t hash = Le32(r.key + kDrecKeyLengthHash) >> kDrecHashShift;
        if (hash < m_maskHash) {
            continue;
        }
        // Entries of a directory are sorted by hash, so nothing further on can match.
        if (hash > m_maskHash) {
            break;
        }
        DirRecord record;
        rc = ParseDirRecord(r.key, r.keyLength, r.value, r.valueLength, &record);
        if (rc != api::kOk) {
            return LogError(rc, __LINE__, "Damaged directory record");
        }
        // The exact name ends the search at once, even when a folded match was seen before it.
        if (SameBytes(record.name, record.nameLength, Mask(), MaskLength())) {
            m_haveFound = m_foundKey.Assign(r.key, r.keyLength);
            m_foundSibling = record.siblingId;
            return FillEntry(record, info);
        }
        // Different names can share a hash, so the names themselves are compared. Only the first
        // folded match is kept: with "Readme" and "README" stored on a volume that ignores case,
        // "readme" gives whichever comes first in the tree.
        if (!haveFolded &&
            FoldedNamesEqual(record.name, record.nameLength, Mask(), MaskLength(), m_fold) &&
            foldedName.Set(record.name, record.nameLength) &&
            foldedKey.Assign(r.key, r.keyLength)) {
            haveFolded = true;
            folded = record;
            // The record's name pointed into the tree's key, which may be gone after the next step
            // of the walk, so it is turned to the kept text.
            folded.name = foldedName.text;
        }
    }
    if (!haveFolded) {
        return api::kErrNotFound;
    }
    m_foundKey = foldedKey;
    m_foundSibling = folded.siblingId;
    m_haveFound = true;
    return FillEntry(folded, info);
}

// --- CApfsDir ----------------------------------------------------------------

Result CApfsDir::LogError(Result code, int line) const {
    return LogTo(m_pVolume->GetLog(), kDirSource, code, line, nullptr);
}

Result CApfsDir::LogError(Result code, int line, const char* text) const {
    return LogTo(m_pVolume->GetLog(), kDirSource, code, line, text);
}

CApfsInode* CApfsDir::Inode() const {
    return static_cast<CApfsInode*>(m_pInode);
}

CApfsSuperBlock* CApfsDir::Container() const {
    return static_cast<CApfsSuperBlock*>(m_pVolume->GetSuper());
}

// The made-up directory is shown only when the file system was mounted with all volumes.
// PseudoApplies checks the remaining conditions.
uint64_t CApfsDir::BaseOptions() const {
    return (m_pVolume->GetMountFlags() & kMountAllVolumes) != 0 ? kFindShowVolumesDir : 0;
}

// The root of a volume other than 0 goes out under the made-up directory's object id with its own
// volume index, and CApfsEntryNumerator::Init turns it back. Without an inode the id is all ones.
uint64_t CApfsDir::GetObjectID() const {
    if (m_pInode == nullptr) {
        return ~uint64_t{0};
    }
    const uint64_t id = m_pInode->Id();
    if (IdObject(id) == kRootDirOid && IdVolume(id) != 0) {
        return MakeId(IdVolume(id), kVolumesDirId);
    }
    return id;
}

Result CApfsDir::InitEnumerator(uint64_t options, CUnixEnumerator** out, CUnixInode* inode) const {
    if (out == nullptr) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    auto* cursor = new (m_pMM) CApfsEntryNumerator(m_pMM);
    *out = cursor;
    if (cursor == nullptr) {
        return LogError(api::kErrNoMemory, __LINE__);
    }
    return cursor->Init(m_pVolume, options | BaseOptions(), inode != nullptr ? inode : m_pInode, 0,
                        nullptr, 0);
}

Result CApfsDir::CreateFsObject(const FileInfo& info, CUnixDir** out) const {
    // The whole id is compared, so only the id that FillVolumesDirEntry writes makes a volume
    // directory. The root of a volume becomes an ordinary CApfsDir.
    if (info.objectId == kVolumesDirId) {
        *out = new (m_pMM) CApfsVolumeDir(m_pVolume);
    } else {
        *out = new (m_pMM) CApfsDir(m_pVolume);
    }
    return *out != nullptr ? api::kOk : LogError(api::kErrNoMemory, __LINE__);
}

// The inode keeps one count for children of every type, so all of them are reported as directories
// and none as files; the sum is the number of entries.
Result CApfsDir::GetSubDirAndFilesCount(bool* empty, uint64_t* dirs, uint64_t* files) {
    CApfsInode* inode = Inode();
    if (inode == nullptr) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    const uint32_t children = inode->ChildCount();
    if (empty != nullptr) {
        *empty = children == 0;
    }
    if (dirs != nullptr) {
        *dirs = children;
    }
    if (files != nullptr) {
        *files = 0;
    }
    return api::kOk;
}

// Gets the next entry and completes it from its inode. When `inode` is given, the caller receives
// the reference and has to release it; on any failure it is null.
Result CApfsDir::FindNext(CEntryNumerator* numerator, FileInfo* info, CUnixInode** inode) {
    if (inode != nullptr) {
        *inode = nullptr;
    }
    if (numerator == nullptr || info == nullptr) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    auto* cursor = static_cast<CApfsEntryNumerator*>(numerator);
    std::memset(info, 0, sizeof(*info));
    Result rc = cursor->FindEntry(info);
    if (rc == api::kErrNotFound) {
        // A named lookup leaves its walk open after a miss, so it is closed here. For a listing
        // that has ended this changes nothing.
        cursor->CloseTreeCopy();
        return rc;
    }
    if (rc != api::kErrExists) {
        cursor->SetPosition(~uint64_t{0});
        return rc;
    }
    if (info->objectId == kVolumesDirId) {
        return api::kOk;
    }
    // Callers that want names only are spared loading the inode; they get the name, id and
    // attributes from the directory record alone.
    if ((cursor->Options() & kFindNamesOnly) != 0 && inode == nullptr) {
        return api::kOk;
    }
    InodeRef held;
    rc = m_pVolume->GetSuper()->GetInode(info->objectId, &held.inode, false);
    if (rc != api::kOk) {
        held.inode = nullptr;
        cursor->SetPosition(~uint64_t{0});
        return LogError(rc, __LINE__);
    }
    // The entry's own name and id stand: the inode may know another name.
    uint8_t name[sizeof(info->name)];
    // Saved because GetObjectInfo fills the same record. A file with links "a" and "b" has one
    // name in its inode, and a listing must still show each entry under its own.
    std::memcpy(name, info->name, sizeof(name));
    const uint16_t nameLength = info->nameLength;
    const uint64_t id = info->objectId;
    rc = held.inode->GetObjectInfo(info, false);
    if (rc != api::kOk) {
        cursor->SetPosition(~uint64_t{0});
        return LogError(rc, __LINE__);
    }
    std::memcpy(info->name, name, sizeof(name));
    info->nameLength = nameLength;
    info->nameKind = kNameUtf8;
    if (IdObject(id) != kVolumesDirId) {
        info->objectId = id;
    }
    if (inode != nullptr) {
        *inode = held.inode;
        // The reference now belongs to the caller, so the scope must not release it.
        held.inode = nullptr;
    }
    return api::kOk;
}

// Sets this directory's own cursor to one name and fetches the entry. That cursor is shared with
// Create, Rename and UnlinkInternal, so each new search replaces what the last one left in it.
Result CApfsDir::FindDirEntry(uint8_t kind, const void* name, uint32_t length, FileInfo* info,
                              CUnixInode** inode) {
    if (inode != nullptr) {
        *inode = nullptr;
    }
    if (Cursor() == nullptr) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    Result rc = Cursor()->Init(m_pVolume, BaseOptions(), m_pInode, kind, name, length);
    if (rc != api::kOk) {
        return rc;
    }
    if (info != nullptr) {
        return FindNext(Cursor(), info, inode);
    }
    // FindNext needs a record to fill even when the caller wants only the inode or the answer
    // whether the name exists.
    InfoBuffer scratch(m_pMM);
    if (scratch.Get() == nullptr) {
        return LogError(api::kErrNoMemory, __LINE__);
    }
    return FindNext(Cursor(), scratch.Get(), inode);
}

// Unlike FindDirEntry this loads no inode and gives the cursor's own codes: kErrExists for a hit,
// kErrNotFound for a free name. Afterwards the cursor holds the name as a mask, and on a hit the
// record's key and sibling id.
Result CApfsDir::Lookup(uint8_t kind, const void* name, uint32_t length, FileInfo* info) {
    if (Cursor() == nullptr || info == nullptr) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    // "Vozd_Volumes" is taken where it is shown.
    const Result rc = Cursor()->Init(m_pVolume, BaseOptions(), m_pInode, kind, name, length);
    if (rc != api::kOk) {
        return rc;
    }
    std::memset(info, 0, sizeof(*info));
    return Cursor()->FindEntry(info);
}

// Writes the sibling records for one more name of `target`; the directory entry itself is added by
// Create afterwards. The target has to lie in this directory's volume, because the records hold
// object ids without a volume index.
Result CApfsDir::AddHardLink(CApfsInode* target, const char* name, uint16_t length,
                             uint64_t* siblingId) const {
    CApfsVolumeSb* vol = target->Volume();
    CApfsTree* tree = vol->FsTree();
    api::IBaseLog* log = m_pVolume->GetLog();
    NulName linkName;
    if (!linkName.Set(name, length)) {
        return LogError(api::kErrNameTooLong, __LINE__);
    }
    bool exists = false;
    Result rc = tree->IsKeyExists(target->ObjectId(), kRecSiblingLink, &exists);
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    // A file with one name has no sibling records, so its first hard link makes two. If the next
    // ids are 100 and 101, the old name becomes link 100, its directory entry is given that id,
    // and the new name becomes link 101.
    if (!exists) {
        // The name the file had alone becomes a link of its own.
        NulName original;
        if (target->NameLength() == 0 || !original.Set(target->Name(), target->NameLength())) {
            return LogError(api::kErrInconsistent, __LINE__, "Inode has no name to link");
        }
        const uint64_t first = vol->NextObjectId();
        if (log != nullptr) {
            log->Trace(16, 6, "Link to original (%llx): '%s'", ull(first), original.text);
        }
        rc = AddSiblingRecords(tree, target->ObjectId(), first, target->ParentId(), original);
        if (rc != api::kOk) {
            return LogError(rc, __LINE__);
        }
        rc = SetEntrySibling(target->ParentId(), original.text, original.length, first);
        if (rc != api::kOk) {
            return rc;
        }
    }
    const uint64_t next = vol->NextObjectId();
    if (log != nullptr) {
        log->Trace(16, 6, "Hardlink Key (%llx): '%s'", ull(next), linkName.text);
    }
    rc = AddSiblingRecords(tree, target->ObjectId(), next, Inode()->ObjectId(), linkName);
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    *siblingId = next;
    return api::kOk;
}

// Adds the sibling id to an existing entry by rebuilding its value one extended field longer. The
// parent may be another directory than this one, but has to be in the same volume.
Result CApfsDir::SetEntrySibling(uint64_t parentOid, const char* name, uint16_t length,
                                 uint64_t siblingId) const {
    CApfsVolumeSb* vol = Inode()->Volume();
    CApfsTree* tree = vol->FsTree();
    NulName n;
    if (!n.Set(name, length)) {
        return LogError(api::kErrNameTooLong, __LINE__);
    }
    const CEntrySearchKey key(parentOid,
                              ApfsNameHash(n.text, n.length, !vol->CaseSensitive(), nullptr),
                              n.text, n.WithNul());
    ApfsRecord r;
    Result rc = tree->GetData(key, kSearchExact, &r);
    if (rc == api::kErrNothing) {
        // A name stored under another hash: its record keeps no sibling id.
        if (api::IBaseLog* log = m_pVolume->GetLog()) {
            log->Trace(2, 0, "No directory record for the link '%s'", n.text);
        }
        return api::kOk;
    }
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    DirRecord record;
    rc = ParseDirRecord(r.key, r.keyLength, r.value, r.valueLength, &record);
    if (rc != api::kOk) {
        return LogError(rc, __LINE__, "Damaged directory record");
    }
    // An entry that already has an id keeps it, and the value is not rewritten.
    if (record.siblingId != 0) {
        return api::kOk;
    }
    // The old fields stay; the sibling id is one more.
    uint32_t count = 0;
    uint32_t used = 0;
    // The used bytes are rounded up because ParseDirRecord also steps in multiples of 8. With one
    // old field of 5 bytes, used becomes 8, the new id is put at offset 8 and the parser looks for
    // it there.
    if (r.valueLength > kDrecValueLength) {
        count = Le16(r.value + kDrecValueLength);
        used = Round8(Le16(r.value + kDrecValueLength + 2));
    }
    const size_t oldData = kDrecValueLength + 4 + size_t(count) * 4;
    // With no old fields this is the fixed part and 16 bytes, the size AddEntry writes; with one
    // field of up to 8 bytes it is the fixed part and 28.
    const size_t length2 = kDrecValueLength + 4 + size_t(count + 1) * 4 + used + 8;
    // Field count and value length are both stored in 16 bits, so a value that would outgrow them
    // is refused before anything is allocated.
    if (count >= 0xFFFF || length2 > 0xFFFF) {
        return LogError(api::kErrInconsistent, __LINE__);
    }
    uint8_t* value = static_cast<uint8_t*>(m_pMM->Malloc(length2, 1));
    if (value == nullptr) {
        return LogError(api::kErrNoMemory, __LINE__);
    }
    std::memcpy(value, r.value, kDrecValueLength);
    uint8_t* blob = value + kDrecValueLength;
    Put16(blob, uint16_t(count + 1));
    Put16(blob + 2, uint16_t(used + 8));
    if (count != 0) {
        std::memcpy(blob + 4, r.value + kDrecValueLength + 4, size_t(count) * 4);
    }
    uint8_t* d = blob + 4 + size_t(count) * 4;
    d[0] = kDrecFieldSiblingId;
    d[1] = 0;
    Put16(d + 2, 8);
    // One descriptor more moves the data 4 bytes on, so the old data are copied separately from
    // the old descriptors.
    uint8_t* data = blob + 4 + size_t(count + 1) * 4;
    if (used != 0) {
        // The rounded size can go beyond the end of the old value, so no more is copied than the
        // record really has.
        const size_t have = size_t(r.valueLength) - oldData;
        std::memcpy(data, r.value + oldData, have < used ? have : used);
    }
    Put64(data + used, siblingId);
    rc = tree->UpdateLeafItemData(key, value, uint16_t(length2));
    m_pMM->Free(value);
    return rc != api::kOk ? LogError(rc, __LINE__) : api::kOk;
}

// Makes a new object or a hard link in this directory: check the request, make sure the name is
// free, prepare the inode or the sibling records, add the entry, and only then change counts and
// times.
Result CApfsDir::Create(uint8_t kind, const void* name, uint32_t length, uint16_t mode,
                        uint32_t uid, uint32_t gid, const void* data, uint32_t dataLength,
                        CFSObject** inout) {
    if (ReadOnly()) {
        return api::kErrReadOnly;
    }
    CApfsInode* dir = Inode();
    if (dir == nullptr || Cursor() == nullptr || !dir->HasRecord() || dir->Volume() == nullptr ||
        dir->Volume()->FsTree() == nullptr) {
        return LogError(api::kErrNotSupported, __LINE__);
    }
    const uint16_t type = mode & kModeTypeMask;
    // The mode has to carry one of these type values; a mode with permission bits alone is
    // refused.
    switch (type) {
        case 0x1000:
        case 0x2000:
        case kModeDir:
        case 0x6000:
        case kModeRegular:
        case kModeSymLink:
        case 0xC000:
            break;
        default:
            return LogError(api::kErrInvalid, __LINE__);
    }
    // A symbolic link without target text is the request for a hard link. The object to link to
    // then comes in through `inout`.
    const bool hardLink = type == kModeSymLink && (data == nullptr || dataLength == 0);
    CApfsSuperBlock* super = Container();
    CApfsVolumeSb* vol = dir->Volume();
    api::IBaseLog* log = m_pVolume->GetLog();
    uint64_t targetId = 0;
    if (hardLink) {
        CFSObject* object = inout != nullptr ? *inout : nullptr;
        // The pointer comes from the caller, so it is checked to be an open object of this file
        // system before anything is called on it.
        if (object == nullptr || !m_pVolume->IsOpenObject(object)) {
            return LogError(api::kErrInvalid, __LINE__);
        }
        targetId = object->GetObjectID();
        if (IdVolume(targetId) != dir->VolumeIndex()) {
            if (log != nullptr) {
                log->Trace(2, 0, "Can't create link between subvolumes (%x -> %x)",
                           unsigned(IdVolume(targetId)), unsigned(dir->VolumeIndex()));
            }
            return api::kErrNotSupported;
        }
        // A directory has one parent, which IsBelow relies on when it climbs the tree, so it
        // cannot get a second name.
        if (object->IsDir()) {
            return LogError(api::kErrWrongKind, __LINE__);
        }
    }

    InfoBuffer found(m_pMM);
    if (found.Get() == nullptr) {
        return LogError(api::kErrNoMemory, __LINE__);
    }
    Result rc = Lookup(kind, name, length, found.Get());
    if (rc == api::kErrExists) {
        if (log != nullptr) {
            log->Trace(16, 6, "Create: '%.*s' exists", int(Cursor()->MaskLength()),
                       Cursor()->Mask());
        }
        return api::kErrExists;
    }
    if (rc != api::kErrNotFound) {
        return rc;
    }
    NulName entry;
    // From here the name is the cursor's mask, in the form the cursor compares with stored names,
    // not the caller's bytes in their own encoding.
    if (!entry.Set(Cursor()->Mask(), Cursor()->MaskLength())) {
        return LogError(api::kErrNameTooLong, __LINE__);
    }
    // Checked only after the lookup, so an odd name that is already in the directory gives
    // kErrExists, not a name error.
    if (!UsableName(entry.text, entry.length)) {
        return LogError(api::kErrBadValue, __LINE__, "Invalid name");
    }

    InodeRef held;
    uint64_t siblingId = 0;
    if (hardLink) {
        rc = super->GetInode(targetId, &held.inode, false);
        if (rc != api::kOk) {
            held.inode = nullptr;
            return LogError(rc, __LINE__);
        }
        // Sibling records and entry go into this directory's tree, so the inode must belong to the
        // very same volume object and have a record there.
        if (held.Get()->Volume() != vol || !held.Get()->HasRecord()) {
            return LogError(api::kErrNotSupported, __LINE__);
        }
        // The sibling records come before the entry because the entry carries the id made here.
        rc = AddHardLink(held.Get(), entry.text, entry.length, &siblingId);
        if (rc != api::kOk) {
            return rc;
        }
    } else {
        if (log != nullptr) {
            log->Trace(16, 6, "Create '%.*s', r=%llx", int(entry.length), entry.text,
                       ull(Le64(vol->SuperBlock() + kApsbNextObjId)));
        }
        CApfsInode* made = nullptr;
        rc = CApfsInode::Create(super, dir->VolumeIndex(), dir->ObjectId(), entry.text,
                                entry.length, mode, uid, gid, &made);
        if (rc != api::kOk) {
            return LogError(rc, __LINE__);
        }
        held.inode = made;
    }
    CApfsInode* inode = held.Get();
    const uint8_t entryType = uint8_t(DirEntryType(inode->GetMode()));
    rc = Cursor()->AddEntry(inode->Id(), entry.text, entry.length, entryType, siblingId);
    if (rc != api::kOk) {
        // Nothing may point at what the entry would have named.
        if (hardLink) {
            // Takes back the link just made by its sibling id, so other links of the file are not
            // touched.
            RemoveSiblingLink(inode, Inode()->ObjectId(), entry.text, entry.length, siblingId);
        } else {
            inode->DecLinksCount(inode->GetLinksCount());
            inode->Unlink();
        }
        return rc == api::kErrExists ? rc : LogError(rc, __LINE__);
    }
    if (hardLink) {
        // The count goes up only now that the entry is in the tree, so a failed attempt leaves it
        // as it was.
        inode->IncLinksCount(1);
        inode->TouchTimes(false);
    }
    dir->AddChildCount(1);
    dir->TouchTimes(true);
    dir->SetDirty();
    dir->SetDirChanged(true);
    inode->SetDirty();
    vol->MarkChanged();
    super->Touch();
    // For a symbolic link these bytes are the target text, for other types the first content. They
    // are written last, once the object has its name.
    if (!hardLink && data != nullptr && dataLength != 0) {
        size_t done = 0;
        rc = inode->ReadWriteData(0, &done, const_cast<void*>(data), dataLength, true, false);
        if (rc != api::kOk) {
            return LogError(rc, __LINE__);
        }
    }
    // Opens the new object under the name the caller gave. For a hard link `inout` is left alone
    // and still holds the link's target.
    if (!hardLink && inout != nullptr) {
        *inout = nullptr;
        rc = Open(kind, name, length, inout, nullptr);
        if (rc != api::kOk) {
            return LogError(rc, __LINE__);
        }
    }
    return api::kOk;
}

// Deletes the records of one link and, when the inode was known by that name, gives it another. An
// inode that had two links keeps the sibling records of the one that is left.
Result CApfsDir::RemoveSiblingLink(CApfsInode* inode, uint64_t parentOid, const char* name,
                                   uint16_t length, uint64_t siblingId) const {
    CApfsTree* tree = inode->Volume()->FsTree();
    SiblingScan scan;
    Result rc = ScanSiblings(tree, inode->ObjectId(), parentOid, name, length, siblingId, &scan,
                             m_pVolume->GetLog());
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    // An entry without a matching sibling record is no error; there is nothing to delete.
    if (!scan.found) {
        return api::kOk;
    }
    rc = tree->RemoveLeafItem(SiblingKey(inode->ObjectId(), scan.foundId));
    if (rc == api::kOk) {
        rc = tree->RemoveLeafItem(SiblingMapKey(scan.foundId));
        // A missing map record is accepted, since the aim is that it is gone.
        if (rc == api::kErrNothing) {
            rc = api::kOk;
        }
    }
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    // The inode names one of its links: another one when this was it.
    if (scan.haveOther && inode->ParentId() == parentOid &&
        SameBytes(inode->Name(), inode->NameLength(), name, length)) {
        // Parent and name change together, as they describe one link. If the inode was "a" in
        // directory 30 and its other link is "b" in 40, it becomes "b" in 40.
        inode->SetParentId(scan.otherParent);
        rc = inode->SetInodeName(scan.otherName.text, scan.otherName.length);
        if (rc != api::kOk) {
            return LogError(rc, __LINE__);
        }
        inode->SetDirty();
    }
    return api::kOk;
}

// Rewrites parent and name under the same key. The sibling id does not change, so the map record
// and the id inside the directory entry stay right without being touched.
Result CApfsDir::RenameSiblingLink(CApfsInode* inode, const char* oldName, uint16_t oldLength,
                                   uint64_t siblingId, uint64_t newParent, const char* newName,
                                   uint16_t newLength) const {
    CApfsTree* tree = inode->Volume()->FsTree();
    SiblingScan scan;
    Result rc = ScanSiblings(tree, inode->ObjectId(), Inode()->ObjectId(), oldName, oldLength,
                             siblingId, &scan, m_pVolume->GetLog());
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    if (!scan.found) {
        return api::kOk;
    }
    NulName n;
    if (!n.Set(newName, newLength)) {
        return LogError(api::kErrNameTooLong, __LINE__);
    }
    uint8_t value[kSiblingValueName + kMaxName + 1];
    Put64(value + kSiblingValueParent, newParent);
    Put16(value + kSiblingValueNameLength, n.WithNul());
    std::memcpy(value + kSiblingValueName, n.text, n.WithNul());
    rc = tree->UpdateLeafItemData(SiblingKey(inode->ObjectId(), scan.foundId), value,
                                  uint16_t(kSiblingValueName + n.WithNul()));
    return rc != api::kOk ? LogError(rc, __LINE__) : api::kOk;
}

// Removes the name, its sibling records and the directory's child count. It does not lower the
// inode's link count, so that is left to the caller.
Result CApfsDir::UnlinkInternal(CUnixInode* unixInode, CFSObject*, FileInfo info) const {
    auto* inode = static_cast<CApfsInode*>(unixInode);
    CApfsInode* dir = Inode();
    if (inode == nullptr || dir == nullptr || dir->Volume() == nullptr ||
        dir->Volume()->FsTree() == nullptr || inode->Volume() != dir->Volume()) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    NulName name;
    if (IsUtf8Kind(info.nameKind)) {
        if (!name.Set(reinterpret_cast<const char*>(info.name), info.nameLength)) {
            return LogError(api::kErrNameTooLong, __LINE__);
        }
    } else {
        api::IBaseStringManager* sm = m_pVolume->GetStringManager();
        uint64_t out = 0;
        if (sm == nullptr) {
            return LogError(api::kErrInvalid, __LINE__);
        }
        // Names in other encodings are converted straight into the NulName. The limit of kMaxName
        // leaves its last byte free for the NUL set below.
        const int32_t rc = sm->Convert(info.nameKind, info.name, info.nameLength, kNameUtf8,
                                       name.text, kMaxName, &out);
        if (rc != 0) {
            return LogError(Result(rc), __LINE__);
        }
        name.length = uint16_t(out);
        name.text[name.length] = 0;
    }
    CApfsVolumeSb* vol = dir->Volume();
    CApfsTree* tree = vol->FsTree();
    CApfsKey key;
    // The key from the last lookup is preferred because it is the stored one. Otherwise the key is
    // built from the name and its hash, which finds only an entry stored in just this form.
    if (Cursor() == nullptr || !Cursor()->FoundKey(name.text, name.length, &key)) {
        key = CEntrySearchKey(dir->ObjectId(),
                              ApfsNameHash(name.text, name.length, !vol->CaseSensitive(), nullptr),
                              name.text, name.WithNul());
    }
    Result rc = tree->RemoveLeafItem(key);
    if (rc == api::kErrNothing) {
        return LogError(api::kErrNotFound, __LINE__);
    }
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    const uint64_t siblingId = Cursor() != nullptr ? Cursor()->FoundSibling() : 0;
    if (Cursor() != nullptr) {
        // The key now leads to nothing, so it must not serve a later unlink or rename.
        Cursor()->ForgetFound();
    }
    bool linked = false;
    rc = tree->IsKeyExists(inode->ObjectId(), kRecSiblingLink, &linked);
    if (rc == api::kOk && linked) {
        rc = RemoveSiblingLink(inode, dir->ObjectId(), name.text, name.length, siblingId);
    }
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    if (inode->GetLinksCount() != 0) {
        inode->TouchTimes(false);
    }
    dir->AddChildCount(-1);
    dir->TouchTimes(true);
    dir->SetDirty();
    dir->SetDirChanged(true);
    vol->MarkChanged();
    Container()->Touch();
    return api::kOk;
}

// Climbs from `dirOid` through the parents. The directory itself counts as below, so moving a
// directory into itself is caught as well. With parents 50, 40 and the root, asking for 40 gives
// true at the second step.
Result CApfsDir::IsBelow(uint64_t dirOid, uint64_t ancestorOid, bool* below) const {
    *below = false;
    CApfsSuperBlock* super = Container();
    const uint32_t volume = Inode()->VolumeIndex();
    uint64_t current = dirOid;
    for (uint32_t depth = 0; depth < kMaxDepth; ++depth) {
        if (current == ancestorOid) {
            *below = true;
            return api::kOk;
        }
        // The root's id and the smaller ids end the climb: the ancestor was not met on the way.
        if (current == kRootDirOid || current < kRootDirOid) {
            return api::kOk;
        }
        InodeRef held;
        const Result rc = super->GetInode(MakeId(volume, current), &held.inode, false);
        if (rc != api::kOk) {
            held.inode = nullptr;
            return LogError(rc, __LINE__);
        }
        current = held.Get()->ParentId();
    }
    // Parent ids come from the disk and could form a ring; the step limit turns that into an error
    // instead of an endless loop.
    return LogError(api::kErrInconsistent, __LINE__, "Directory chain does not reach the root");
}

// Gives an entry a new name, in this directory or another one of the same volume. All checks come
// first, then the record is moved in the tree, then sibling link, inode, directories and the open
// object are brought into line.
Result CApfsDir::Rename(uint8_t kind, const void* oldName, uint32_t oldLength, CFSObject* open,
                        CDir* newDir, const void* newName, uint32_t newLength) {
    if (newDir == nullptr || oldName == nullptr || newName == nullptr) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    const uint32_t unit = NameUnitSize(kind);
    if (unit == 0) {
        return LogError(api::kErrBadNameKind, __LINE__);
    }
    // The lengths count units of the encoding, so they are multiplied by the unit size for the
    // byte comparison. An unchanged name in the same directory is done at once.
    if (newDir == this && oldLength == newLength &&
        std::memcmp(oldName, newName, size_t(oldLength) * unit) == 0) {
        return api::kOk;
    }
    // Has to come before the cast below, which is right only for a directory object of this file
    // system.
    if (!m_pVolume->IsOpenObject(newDir) || newDir->GetObjectID() == kVolumesDirId) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    auto* target = static_cast<CApfsDir*>(newDir);
    if (ReadOnly() || target->ReadOnly()) {
        return api::kErrReadOnly;
    }
    CApfsInode* from = Inode();
    CApfsInode* to = target->Inode();
    if (from == nullptr || to == nullptr || Cursor() == nullptr || target->Cursor() == nullptr) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    api::IBaseLog* log = m_pVolume->GetLog();
    InfoBuffer buffer(m_pMM);
    if (buffer.Get() == nullptr) {
        return LogError(api::kErrNoMemory, __LINE__);
    }
    FileInfo* info = buffer.Get();
    Result rc = Lookup(kind, oldName, oldLength, info);
    if (rc == api::kErrNotFound) {
        return api::kErrNotFound;
    }
    if (rc != api::kErrExists) {
        return rc;
    }
    if (info->objectId == kVolumesDirId) {
        return api::kErrNotSupported;
    }
    NulName old;
    CApfsKey oldKey;
    // The name and key as stored are used from here on, because the caller's spelling may differ
    // from them in case.
    if (!old.Set(reinterpret_cast<const char*>(info->name), info->nameLength) ||
        !Cursor()->FoundKey(old.text, old.length, &oldKey)) {
        return LogError(api::kErrInconsistent, __LINE__);
    }
    // Id, key and sibling id are saved now: the second lookup writes into the same record and,
    // when the target is this directory, uses the same cursor.
    const uint64_t objectId = info->objectId;
    const uint64_t oldSibling = Cursor()->FoundSibling();
    if (to->Volume() == nullptr || to->Volume()->FsTree() == nullptr || !to->HasRecord()) {
        if (log != nullptr) {
            log->Trace(2, 0, "Target volume is encrypted");
        }
        return api::kErrNotSupported;
    }
    InodeRef held;
    rc = m_pVolume->GetSuper()->GetInode(objectId, &held.inode, false);
    if (rc != api::kOk) {
        held.inode = nullptr;
        return LogError(rc, __LINE__);
    }
    CApfsInode* inode = held.Get();
    // Entry, sibling records and inode live in one volume's tree, so a move to another volume is
    // refused; hard-linked files only get their own message.
    if (to->Volume() != from->Volume()) {
        if (inode->GetLinksCount() >= 2 && !inode->IsDirectory()) {
            return LogError(api::kErrNotSupported, __LINE__,
                            "Move hardlink to another file tree is unsupported");
        }
        return LogError(api::kErrNotSupported, __LINE__);
    }
    // The new name in the target: free, or this very entry in another case.
    rc = target->Lookup(kind, newName, newLength, info);
    if (rc != api::kErrExists && rc != api::kErrNotFound) {
        return rc;
    }
    NulName fresh;
    if (!fresh.Set(target->Cursor()->Mask(), target->Cursor()->MaskLength())) {
        return LogError(api::kErrNameTooLong, __LINE__);
    }
    if (rc == api::kErrExists) {
        CApfsKey clash;
        // A hit is allowed only when it is the entry being renamed, as when "Readme" becomes
        // "README" on a volume that ignores case. Equal keys in the same directory prove that.
        const bool self = target == this &&
                          target->Cursor()->FoundKey(reinterpret_cast<const char*>(info->name),
                                                     info->nameLength, &clash) &&
                          clash.Length() == oldKey.Length() &&
                          std::memcmp(clash.Data(), oldKey.Data(), oldKey.Length()) == 0;
        if (!self) {
            return api::kErrExists;
        }
    }
    if (!UsableName(fresh.text, fresh.length)) {
        return LogError(api::kErrBadValue, __LINE__, "Invalid name");
    }
    const bool moved = from != to;
    // Only a directory that changes its parent can end up below itself, so other renames save the
    // climb.
    if (moved && inode->IsDirectory()) {
        bool below = false;
        rc = IsBelow(to->ObjectId(), inode->ObjectId(), &below);
        if (rc != api::kOk) {
            return rc;
        }
        if (below) {
            return LogError(api::kErrInvalid, __LINE__, "A directory cannot move below itself");
        }
    }
    CApfsVolumeSb* vol = from->Volume();
    CApfsTree* tree = vol->FsTree();
    // The record's value goes with the name; the new key is in before the
    // old one goes, so the object stays named throughout.
    ApfsRecord r;
    rc = tree->GetData(oldKey, kSearchExact, &r);
    if (rc != api::kOk) {
        return LogError(rc == api::kErrNothing ? api::kErrNotFound : rc, __LINE__);
    }
    const uint16_t valueLength = r.valueLength;
    uint8_t* value = static_cast<uint8_t*>(m_pMM->Malloc(valueLength != 0 ? valueLength : 1, 0));
    if (value == nullptr) {
        return LogError(api::kErrNoMemory, __LINE__);
    }
    // The value is copied first, because r points into the tree and adding the new record may move
    // what lies there. The copy also carries over date, flags and extended fields unchanged.
    std::memcpy(value, r.value, valueLength);
    const CEntrySearchKey newKey(
        to->ObjectId(), ApfsNameHash(fresh.text, fresh.length, !vol->CaseSensitive(), nullptr),
        fresh.text, fresh.WithNul());
    rc = tree->AddLeafItem(newKey, value, valueLength);
    m_pMM->Free(value);
    if (rc == api::kErrFailed) {
        return api::kErrExists;
    }
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    rc = tree->RemoveLeafItem(oldKey);
    if (rc != api::kOk) {
        // If the old record cannot be removed, the new one is taken out again, so that the object
        // does not end up with two names.
        tree->RemoveLeafItem(newKey);
        return LogError(rc, __LINE__);
    }
    // Both cursors are cleared, since the old key is no longer in the tree. For a rename within
    // one directory they are the same object.
    Cursor()->ForgetFound();
    target->Cursor()->ForgetFound();
    bool linked = false;
    rc = tree->IsKeyExists(inode->ObjectId(), kRecSiblingLink, &linked);
    if (rc == api::kOk && linked) {
        rc = RenameSiblingLink(inode, old.text, old.length, oldSibling, to->ObjectId(), fresh.text,
                               fresh.length);
    }
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    // The inode's own name follows when it names this link.
    if (!linked || (inode->ParentId() == from->ObjectId() &&
                    SameBytes(inode->Name(), inode->NameLength(), old.text, old.length))) {
        rc = inode->SetInodeName(fresh.text, fresh.length);
        if (rc != api::kOk) {
            return LogError(rc, __LINE__);
        }
        if (moved) {
            inode->SetParentId(to->ObjectId());
        }
    }
    inode->TouchTimes(false);
    inode->SetDirty();
    from->TouchTimes(true);
    from->SetDirty();
    from->SetDirChanged(true);
    // Within one directory the number of entries stays the same, so counts and the second
    // directory are touched only for a real move.
    if (moved) {
        from->AddChildCount(-1);
        to->AddChildCount(1);
        to->TouchTimes(true);
        to->SetDirty();
        to->SetDirChanged(true);
    }
    vol->MarkChanged();
    Container()->Touch();
    if (open != nullptr && m_pVolume->IsOpenObject(open)) {
        // The open object is attached to its new directory before it gets the new name.
        if (moved) {
            target->Relink(open);
        }
        rc = open->SetName(kind, newName, newLength);
        if (rc != api::kOk) {
            return LogError(rc, __LINE__);
        }
    }
    return api::kOk;
}

}  // namespace VOZD::apfs
