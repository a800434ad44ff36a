// HFS+ open files (one fork of a shared file record) and the extended
// attributes of files and folders: inline values, forks of blocks with
// their extents records, and the Finder data kept in the catalog record.
#include <algorithm>
#include <cstring>

#include "base/byte_order.h"
#include "vozd/src/hfs/hfs_fs.h"

namespace VOZD {

namespace {

// Handed to LogError together with __LINE__, so that a logged error points at the place that saw
// it.
constexpr const char kSource[] = "filehfs";
// Longest value, in bytes, that SetEa keeps inside the attribute record itself. At 72 the record
// is 16 + 72 = 88 bytes long; a 73-byte value goes to allocated blocks instead. GetEa does not use
// this limit and accepts longer inline values.
constexpr uint32_t kInlineMax = 72;

// A name as given, with or without its terminator.
bool NameIs(const char* name, uint32_t length, const char* what) {
    const uint32_t n = uint32_t(std::strlen(what));
    // The length may count a closing zero byte or leave it out: for a three-letter name both 3 and
    // 4 match, the latter if the fourth byte is zero. The comparison is exact, so case matters.
    if (length == n + 1 && name[n] == 0) {
        length = n;
    }
    return length == n && std::memcmp(name, what, n) == 0;
}

// The key's 16-bit units are compared in native byte order. Going through uint8_t keeps a byte
// above 127 from being sign-extended before it is widened.
bool KeyNameIs(const HfsAttrKey& key, const char* what) {
    const uint32_t n = uint32_t(std::strlen(what));
    if (key.nameLength != n) {
        return false;
    }
    for (uint32_t i = 0; i < n; ++i) {
        if (key.name[i] != uint16_t(uint8_t(what[i]))) {
            return false;
        }
    }
    return true;
}

bool SameName(const HfsAttrKey& a, const HfsAttrKey& b) {
    // Capping the length at 127 units keeps the comparison inside the name array even when a
    // damaged key claims a longer name.
    return a.nameLength == b.nameLength &&
           std::memcmp(a.name, b.name, 2u * std::min<uint16_t>(a.nameLength, 127)) == 0;
}

// The 32 bytes of Finder data of a catalog record, as they lie on disk.
void FinderDataOut(const CFileHfsRecord* rec, uint8_t* out) {
    if (rec->IsFolder()) {
        // The record in memory holds native-order fields while the attribute's value is
        // big-endian, hence the swap of the first 16 bytes as eight units. The last 16 are kept as
        // plain bytes and copied unchanged.
        for (int i = 0; i < 8; ++i) {
            base::StoreBe16(out + 2 * i, rec->m_rec.folder.userInfo[i]);
        }
        std::memcpy(out + 16, rec->m_rec.folder.finderInfo, 16);
        return;
    }
    const HfsCatalogFile& f = rec->m_rec.file;
    base::StoreBe32(out, f.fileType);
    base::StoreBe32(out + 4, f.fileCreator);
    base::StoreBe16(out + 8, f.finderFlags);
    base::StoreBe16(out + 10, f.locationV);
    base::StoreBe16(out + 12, f.locationH);
    base::StoreBe16(out + 14, f.reservedInfo);
    std::memcpy(out + 16, f.finderInfo, 16);
}

// Exact inverse of FinderDataOut. It reads 32 bytes without checking, so the caller verifies the
// length first, and it leaves marking the record as changed to the caller as well.
void FinderDataIn(CFileHfsRecord* rec, const uint8_t* in) {
    if (rec->IsFolder()) {
        for (int i = 0; i < 8; ++i) {
            rec->m_rec.folder.userInfo[i] = base::LoadBe16(in + 2 * i);
        }
        std::memcpy(rec->m_rec.folder.finderInfo, in + 16, 16);
        return;
    }
    HfsCatalogFile& f = rec->m_rec.file;
    f.fileType = base::LoadBe32(in);
    f.fileCreator = base::LoadBe32(in + 4);
    f.finderFlags = base::LoadBe16(in + 8);
    f.locationV = base::LoadBe16(in + 10);
    f.locationH = base::LoadBe16(in + 12);
    f.reservedInfo = base::LoadBe16(in + 14);
    std::memcpy(f.finderInfo, in + 16, 16);
}

}  // namespace

// --- the file object ----------------------------------------------------------------

CFileHfs* CFileHfs::New(CFileSystemHfs* fs) {
    return new (fs->GetMemMgr()) CFileHfs(fs);
}

CFileHfs::CFileHfs(CFileSystemHfs* fs) : CFile(fs->GetMemMgr()), m_pFs(fs) {
    ++m_pFs->m_liveFiles;
}

CFileHfs::~CFileHfs() {
    // Gives back this object's hold on the shared record; the record itself goes away when its
    // last holder lets go. ReleaseRecord accepts null, so a file object that never got a record
    // can be destroyed too.
    m_pFs->ReleaseRecord(m_pRec);
    --m_pFs->m_liveFiles;
}

void CFileHfs::Destroy() {
    delete this;
}

uint64_t CFileHfs::GetObjectID() const {
    return m_pRec != nullptr ? m_pRec->Id() : 0;
}

// Just one parent is reported, at index 0; a higher index gives all ones as the end mark. A
// nonzero m_linkParent wins over the parent in the record's own key.
uint64_t CFileHfs::GetParentID(uint32_t index) const {
    if (index != 0 || m_pRec == nullptr) {
        return ~uint64_t{0};
    }
    return m_linkParent != 0 ? m_linkParent : m_pRec->m_pKey->parentID;
}

Result CFileHfs::GetObjectInfo(FileInfo* info) {
    HfsCatalogRec rec = {};
    // The destination is zeroed first, so whatever part of it lies beyond the record's own size
    // reads as zero.
    std::memcpy(&rec, &m_pRec->m_rec, sizeof(m_pRec->m_rec));
    if (!m_pFs->TranslateCatalogToFileInfo(&rec, m_pRec->m_pKey, m_pRec->m_pKey->parentID,
                                           m_fork == 0 ? 1 : 3, info)) {
        return api::kErrInconsistent;
    }
    // The on-disk record has no valid length, so it travels in the driver's first 64-bit value,
    // the same slot from which CFileHfsRecord::SetObjectInfo takes it back.
    info->driverValue64[0] = m_pRec->m_validData[m_fork == 0 ? 0 : 1];
    return api::kOk;
}

Result CFileHfs::SetObjectInfo(const FileInfo* info, uint32_t mask) {
    if (info == nullptr) {
        return api::kErrInvalid;
    }
    return m_pRec->SetObjectInfo(m_fork, info, mask);
}

Result CFileHfs::Flush(bool close) {
    Result r = m_pRec != nullptr ? m_pRec->Flush(close) : api::kOk;
    // Closing frees this object: the volume is taken first for the error line.
    CFileSystemHfs* fs = m_pFs;
    if (close) {
        Destroy();
    }
    return r == api::kOk ? r : fs->LogError(r, __LINE__, kSource);
}

Result CFileHfs::ListEa(void* buffer, uint32_t size, uint32_t* length) {
    return m_pFs->ListEa(m_pRec, buffer, size, length);
}

Result CFileHfs::GetEa(const char* name, uint32_t nameLength, void* buffer, uint32_t size,
                       uint32_t* length) {
    return m_pFs->GetEa(m_pRec, name, nameLength, buffer, size, length);
}

Result CFileHfs::SetEa(const char* name, uint32_t nameLength, const void* value,
                       uint32_t valueLength, uint32_t flags) {
    return m_pFs->SetEa(m_pRec, name, nameLength, value, valueLength, flags);
}

// The link's target is simply the content of the fork. A short buffer receives the leading bytes,
// no terminator is added, and the length reported is what was copied, not what would be needed.
Result CFileHfs::ReadSymLink(void* buffer, uint32_t size, uint32_t* length) {
    size_t done = 0;
    Result r = Read(0, &done, buffer, size);
    if (length != nullptr) {
        *length = uint32_t(done);
    }
    return r;
}

// Three different lengths: the logical size, the part of it really written, and the space held.
// Three blocks of 4096 bytes give 12288 allocated even if the logical size is 9000.
Result CFileHfs::GetSize(uint64_t* size, uint64_t* validSize, uint64_t* allocatedSize) {
    const HfsFork* fork = m_pRec->Fork(m_fork);
    if (size != nullptr) {
        *size = fork->logicalSize;
    }
    if (validSize != nullptr) {
        *validSize = m_pRec->m_validData[m_fork == 0 ? 0 : 1];
    }
    if (allocatedSize != nullptr) {
        *allocatedSize = uint64_t(fork->totalBlocks) << m_pFs->BlockShift();
    }
    return api::kOk;
}

Result CFileHfs::SetSize(uint64_t size, const uint64_t* validSize, uint64_t* allocatedSize) {
    // The false argument means that blocks beyond the new size are released instead of being held
    // until close. With a null validSize the present valid length stays, cut down to the new size
    // if that is smaller.
    Result r = m_pRec->Resize(m_fork, false, size, validSize, allocatedSize);
    return r == api::kOk ? r : m_pFs->LogError(r, __LINE__, kSource);
}

Result CFileHfs::Read(uint64_t offset, size_t* done, void* buffer, size_t length) {
    uint64_t got = 0;
    Result r = m_pRec->ReadWrite(m_fork, offset, buffer, length, &got, 0);
    if (done != nullptr) {
        *done = size_t(got);
    }
    return r == api::kOk ? r : m_pFs->LogError(r, __LINE__, kSource);
}

Result CFileHfs::Write(uint64_t offset, size_t* done, const void* buffer, size_t length) {
    uint64_t wrote = 0;
    // One routine serves both directions, so the buffer parameter is not const; with command 1 the
    // data is copied out of it.
    Result r = m_pRec->ReadWrite(m_fork, offset, const_cast<void*>(buffer), length, &wrote, 1);
    if (done != nullptr) {
        *done = size_t(wrote);
    }
    // A refused write on a read-only volume is an expected answer and is returned without an error
    // line.
    return r == api::kOk || r == api::kErrReadOnly ? r : m_pFs->LogError(r, __LINE__, kSource);
}

Result CFileHfs::GetMap(uint64_t offset, uint64_t count, uint32_t flags, MapInfo* map) {
    if (map == nullptr) {
        return api::kErrInvalid;
    }
    return m_pRec->GetMap(m_fork, offset, count, flags, map);
}

// --- extended attributes ---------------------------------------------------------------

namespace {

// UTF-8 to the key's 16-bit name, at most 127 units.
Result AttrName(api::IBaseStringManager* sm, const char* name, uint32_t length, HfsAttrKey* key) {
    if (length != 0 && name[length - 1] == 0) {
        --length;
    }
    if (sm == nullptr || name == nullptr || length == 0) {
        return api::kErrInvalid;
    }
    uint64_t out = 0;
    // The output limit of 127 units matches the room in the key. An empty result is refused
    // because a key with no name is used elsewhere as a search position in front of a file's
    // attributes.
    if (sm->Convert(kNameUtf8, name, length, kNameUtf16, key->name, 127, &out) != 0 || out == 0 ||
        out > 127) {
        return api::kErrInvalid;
    }
    key->nameLength = uint16_t(out);
    // The key length counts the 12 fixed bytes after the length field plus two per unit: a name of
    // 6 units gives 24. The file ID is left to the caller.
    key->keyLength = uint16_t(12 + 2 * out);
    key->startBlock = 0;
    return api::kOk;
}

}  // namespace

// Produces the names one after another, each with a closing zero, the Finder name first whether or
// not the tree exists. A null buffer turns the call into a size query that walks the same records
// and adds up the same lengths.
Result CFileSystemHfs::ListEa(CFileHfsRecord* rec, void* buffer, uint32_t size, uint32_t* needed) {
    auto* out = static_cast<uint8_t*>(buffer);
    const uint32_t head = uint32_t(sizeof(FINDER_INFO_XATTR));
    if (needed != nullptr) {
        *needed = 0;
    }
    if (out != nullptr && size < head) {
        return api::kErrMoreData;
    }
    if (out != nullptr) {
        std::memcpy(out, FINDER_INFO_XATTR, head);
    }
    uint32_t total = head;
    if (needed != nullptr) {
        *needed = total;
    }
    if (m_pAttributes == nullptr) {
        return api::kOk;
    }
    const uint32_t id = rec->Id();
    // An empty name at block 0 sorts ahead of the file's real attributes, so the search stops just
    // before the first of them. Actually finding such a key means the tree is damaged.
    HfsAttrKey key = {};
    key.keyLength = 12;
    key.fileID = id;
    HfsFindData path;
    bool found = false;
    Result r =
        m_pAttributes->FindEntry(&key, id, &path, &found, nullptr, nullptr, nullptr, nullptr);
    if (r != api::kOk || found) {
        m_pAttributes->ClearPath(&path);
        return LogError(api::kErrInconsistent, __LINE__, kSource);
    }
    // Step 0 reads the record at the position the search left; later rounds move on by one. The
    // walk ends at the end of the tree or at the first key of another file ID.
    for (int32_t step = 0;; step = 1) {
        HfsAttrKey at = {};
        uint32_t keyLength = sizeof(at);
        uint8_t data[sizeof(m_attrRec)];
        uint32_t got = sizeof(data);
        r = m_pAttributes->IncPos(step, data, sizeof(data), &got, &at, sizeof(at), &keyLength,
                                  &path);
        if (r == api::kErrNotFound || (r == api::kOk && at.fileID != id)) {
            r = api::kOk;
            break;
        }
        if (r != api::kOk) {
            LogError(r, __LINE__, kSource);
            break;
        }
        uint32_t type = 0;
        std::memcpy(&type, data, 4);
        // The hidden first link and the further extents of a fork value.
        if (KeyNameIs(at, FIRST_LINK_XATTR_NAME) || type == 0x30 || at.startBlock != 0) {
            continue;
        }
        // A 16-bit unit needs at most three bytes in UTF-8, and a surrogate pair takes four for
        // two units, so 127 * 3 is enough for the longest name.
        char text[127 * 3 + 1];
        uint64_t n = 0;
        if (at.nameLength == 0 || at.nameLength > 127 ||
            m_pStrMan->Convert(kNameUtf16, at.name, at.nameLength, kNameUtf8, text,
                               sizeof(text) - 1, &n) != 0) {
            Trace(2, 0, "Failed to convert extended attribute name for r=%x", id);
            continue;
        }
        if (out != nullptr) {
            // The sum is made in 64 bits so that it cannot wrap. With 23 bytes used, a 16-byte
            // name and its zero need exactly 40. On overflow the length reported covers the names
            // that fitted, not the whole list.
            if (uint64_t(total) + n + 1 > size) {
                r = api::kErrMoreData;
                break;
            }
            std::memcpy(out + total, text, size_t(n));
            out[total + n] = 0;
        }
        total += uint32_t(n) + 1;
    }
    m_pAttributes->ClearPath(&path);
    if (needed != nullptr) {
        *needed = total;
    }
    return r;
}

// The value's size is stored before the buffer is looked at, so a null buffer asks for the size
// and a short one fails with the needed size known. Finder data comes from the catalog record,
// other values from the attributes tree.
Result CFileSystemHfs::GetEa(CFileHfsRecord* rec, const char* name, uint32_t nameLength,
                             void* buffer, uint32_t size, uint32_t* valueSize) {
    uint32_t localSize = 0;
    uint32_t* vs = valueSize != nullptr ? valueSize : &localSize;
    *vs = 0;
    if (name == nullptr) {
        return api::kErrInvalid;
    }
    if (NameIs(name, nameLength, FINDER_INFO_XATTR)) {
        *vs = 32;
        if (buffer == nullptr) {
            return api::kOk;
        }
        if (size < 32) {
            Trace(32, 8, "GetEa: too little buffer for attribute: %x > %x", 32u, size);
            return api::kErrMoreData;
        }
        FinderDataOut(rec, static_cast<uint8_t*>(buffer));
        return api::kOk;
    }
    if (m_pAttributes == nullptr) {
        return api::kErrNotFound;
    }
    HfsAttrKey key = {};
    key.fileID = rec->Id();
    if (AttrName(m_pStrMan, name, nameLength, &key) != api::kOk) {
        return LogError(api::kErrInvalid, __LINE__, kSource);
    }
    const uint32_t id = rec->Id();
    uint8_t data[sizeof(m_attrRec)] = {};
    uint32_t got = sizeof(data);
    HfsFindData path;
    bool found = false;
    Result r = m_pAttributes->FindEntry(&key, id, &path, &found, data, &got, nullptr, nullptr);
    if (r == api::kOk && !found) {
        r = api::kErrNotFound;
    }
    if (r != api::kOk) {
        m_pAttributes->ClearPath(&path);
        return r;
    }
    uint32_t type = 0;
    // The type is compared without swapping, as the record comes back from FindEntry in native
    // order. The bytes seen through GetKey are still as on disk, hence the big-endian load of the
    // size.
    std::memcpy(&type, data, 4);
    if (type == 0x10) {
        // Long inline values are taken from the node itself.
        NodeKey view;
        r = m_pAttributes->GetKey(path.entry[1].node, uint32_t(path.entry[1].index), &view);
        const uint32_t attrSize = base::LoadBe32(view.data + 12);
        m_pAttributes->ClearPath(&path);
        if (r != api::kOk) {
            return LogError(r, __LINE__, kSource);
        }
        *vs = attrSize;
        if (buffer == nullptr) {
            return api::kOk;
        }
        if (size < attrSize) {
            Trace(16, 6, "GetEa: too little buffer for attribute: %x > %x", attrSize, size);
            return api::kErrMoreData;
        }
        // Sixteen bytes of record header precede the value, so a size of 100 needs 116 bytes both
        // in the record and in one block. The size comes from the disk and must not steer the copy
        // past the record.
        if (uint64_t(attrSize) + 16 > view.dataSize || uint64_t(attrSize) + 16 > m_vh.blockSize) {
            Trace(2, 0, "GetEa: inline data is too big %x", attrSize);
            return api::kErrNotRecognised;
        }
        std::memcpy(buffer, view.data + 16, attrSize);
        return api::kOk;
    }
    // A fork record is 8 bytes of header and an 80-byte fork, 88 in all; its eight extents begin
    // at byte 24.
    if (type != 0x20 || got < 88) {
        m_pAttributes->ClearPath(&path);
        return LogError(api::kErrInvalid, __LINE__, kSource);
    }
    HfsFork fork;
    std::memcpy(&fork, data + 8, sizeof(fork));
    if (fork.logicalSize > 0xFFFFFFFFu) {
        m_pAttributes->ClearPath(&path);
        return LogError(api::kErrInconsistent, __LINE__, kSource);
    }
    *vs = uint32_t(fork.logicalSize);
    if (buffer == nullptr) {
        m_pAttributes->ClearPath(&path);
        return api::kOk;
    }
    if (size < fork.logicalSize) {
        m_pAttributes->ClearPath(&path);
        Trace(16, 6, "GetEa: too little buffer for attribute: %llx > %x",
              (unsigned long long)fork.logicalSize, size);
        return api::kErrMoreData;
    }
    if (fork.totalBlocks == 0) {
        m_pAttributes->ClearPath(&path);
        return api::kOk;
    }
    HfsRuns runs(m_pMM, HfsRuns::kNoLimit);
    uint64_t covered = 0;
    auto add = [&](const uint8_t* extents) {
        for (int i = 0; i < 8; ++i) {
            HfsExtent x;
            std::memcpy(&x, extents + 8 * i, sizeof(x));
            if (x.blockCount == 0) {
                break;
            }
            // An extent must lie inside the volume and must not carry the total past the block
            // count the fork declares; otherwise the chain ends here.
            if (uint64_t(x.startBlock) + x.blockCount > m_vh.totalBlocks ||
                covered + x.blockCount > fork.totalBlocks ||
                !runs.AddEntry(uint32_t(covered), x.startBlock, x.blockCount)) {
                return false;
            }
            covered += x.blockCount;
        }
        return true;
    };
    bool ok = add(data + 24);
    while (ok && covered < fork.totalBlocks) {
        HfsAttrKey at = {};
        uint32_t keyLength = sizeof(at);
        got = sizeof(data);
        if (m_pAttributes->IncPos(1, data, sizeof(data), &got, &at, sizeof(at), &keyLength,
                                  &path) != api::kOk) {
            break;
        }
        std::memcpy(&type, data, 4);
        // A further record belongs to this value if it has the same file and name and starts
        // exactly where the previous one ended: after 40 blocks the next start must be 40.
        if (at.fileID != id || !SameName(at, key) || at.startBlock != covered || type != 0x30 ||
            got < 72) {
            break;
        }
        ok = add(data + 8);
    }
    m_pAttributes->ClearPath(&path);
    m_attrKey = key;
    // No fork is passed to ReadWrite below, so nothing there would cut the length. It is limited
    // here to the mapped blocks, and the size finally reported is the count really read.
    const uint64_t n = std::min<uint64_t>(fork.logicalSize, covered << m_blockShift);
    uint64_t done = 0;
    r = ReadWrite(&runs, nullptr, 1, id, 0, buffer, n, &done, 0);
    if (r != api::kOk) {
        return LogError(r, __LINE__, kSource);
    }
    *vs = uint32_t(done);
    return api::kOk;
}

// Expects the runs to map blocks 0 to `blocks` already. Ten separate runs of 3 blocks give a first
// record of eight runs, 24 blocks, and an extents record keyed with start block 24 for the other
// 6. The key's start block is put back to 0 at the end; on failure the caller gives up the blocks.
Result CFileSystemHfs::WriteAttrForkRecords(HfsAttrKey* key, HfsRuns* runs, uint64_t size,
                                            uint32_t blocks) {
    HfsAttrForkRec head = {};
    head.recordType = 0x20;
    head.fork.logicalSize = size;
    head.fork.totalBlocks = blocks;
    uint64_t covered = PackRuns(runs, 0, head.fork.extents);
    key->startBlock = 0;
    Result r = m_pAttributes->InsertRecord(key, key->fileID, &head, sizeof(head));
    while (r == api::kOk && covered < blocks) {
        HfsAttrExtentsRec more = {};
        more.recordType = 0x30;
        const uint32_t n = PackRuns(runs, uint32_t(covered), more.extents);
        if (n == 0) {
            r = api::kErrInconsistent;
            break;
        }
        key->startBlock = uint32_t(covered);
        r = m_pAttributes->InsertRecord(key, key->fileID, &more, sizeof(more));
        covered += n;
    }
    key->startBlock = 0;
    return r == api::kOk ? r : LogError(r, __LINE__, kSource);
}

// A length of 0 removes the attribute. Flag bit 1 demands that it does not exist yet, flag bit 2
// that it does. Old records are deleted and new ones inserted in one transaction, so once
// StartTransaction has run each way out goes through FinishTransaction.
Result CFileSystemHfs::SetEa(CFileHfsRecord* rec, const char* name, uint32_t nameLength,
                             const void* value, uint32_t valueLength, uint32_t flags) {
    if (name == nullptr || (value == nullptr && valueLength != 0)) {
        return api::kErrInvalid;
    }
    Trace(16, 6, "SetEa: r=%x, name \"%.*s\", len %x, flags=%x\n", rec->Id(), int(nameLength), name,
          valueLength, flags);
    if (m_readOnly) {
        return api::kErrReadOnly;
    }
    if (NameIs(name, nameLength, FINDER_INFO_XATTR)) {
        if (valueLength == 0 || (flags & 1) != 0) {
            return api::kErrNotSupported;
        }
        if (valueLength != 32) {
            return api::kErrMoreData;
        }
        StartTransaction();
        FinderDataIn(rec, static_cast<const uint8_t*>(value));
        rec->MarkChanged();
        return FinishTransaction(api::kOk);
    }
    if (m_pAttributes == nullptr) {
        // Without a tree there is nothing to remove or replace, and the answer is given before a
        // tree would be created for it.
        if (valueLength == 0 || (flags & 2) != 0) {
            return api::kErrNotFound;
        }
        if (FreeBlockCount() <= m_attrReserve) {
            return LogError(api::kErrFormatLimit, __LINE__, kSource);
        }
    }
    const uint32_t id = rec->Id();
    HfsAttrKey key = {};
    key.fileID = id;
    if (AttrName(m_pStrMan, name, nameLength, &key) != api::kOk) {
        return LogError(api::kErrInvalid, __LINE__, kSource);
    }
    const bool security = NameIs(name, nameLength, KAUTH_FILESEC_XATTR);
    Result r = api::kOk;
    StartTransaction();
    if (m_pAttributes == nullptr) {
        Trace(16, 6, "Create attributes tree");
        auto* tree = new (m_pMM) CBTreeHfs(this, m_pMM, kHfsAttributesFileID);
        if (tree == nullptr) {
            return FinishTransaction(api::kErrNoMemory);
        }
        const uint32_t bs = m_vh.blockSize;
        // Nodes are twice the block size, within 4096 to 32768 bytes: blocks of 512 give 4096,
        // blocks of 4096 give 8192. The loop below turns that into a shift, 13 for 8192.
        const uint32_t nodeSize = bs < 4096 ? 4096 : bs <= 16384 ? 2 * bs : 32768;
        uint32_t shift = 9;
        while ((1u << shift) < nodeSize) {
            ++shift;
        }
        // The pointer is set before Create because Allocate looks up the attributes tree's node
        // size through it. A failed creation must clear it again, or later calls would use a
        // deleted tree.
        m_pAttributes = tree;
        r = tree->Create(shift, 0, 0);
        if (r != api::kOk) {
            delete tree;
            m_pAttributes = nullptr;
            return FinishTransaction(LogError(r, __LINE__, kSource));
        }
        m_vh.attributesFile.clumpSize = tree->Header().clumpSize;
        m_headerChanged |= kHdrAttributesFork | kHdrAlternate;
        m_inlineAttrLimit = ((tree->Header().nodeSize - 20) / 2 - 284) & ~1u;
    }
    bool exists = false;
    {
        HfsFindData path;
        r = m_pAttributes->FindEntry(&key, id, &path, &exists, nullptr, nullptr, nullptr, nullptr);
        m_pAttributes->ClearPath(&path);
    }
    if (r != api::kOk) {
        return FinishTransaction(LogError(r, __LINE__, kSource));
    }
    if (exists && (flags & 1) != 0) {
        FinishTransaction(api::kOk);
        return api::kErrExists;
    }
    if (!exists && (flags & 2) != 0) {
        FinishTransaction(api::kOk);
        return api::kErrNotFound;
    }
    // The new value's blocks are taken before the old value's are given up.
    HfsRuns runs(m_pMM, HfsRuns::kNoLimit);
    uint32_t blocks = 0;
    if (valueLength > kInlineMax) {
        // Rounded up to whole blocks: 5000 bytes take 2 blocks of 4096.
        blocks = uint32_t((uint64_t(valueLength) + m_vh.blockSize - 1) >> m_blockShift);
        uint32_t extra = 0;
        r = Allocate(id, &runs, 0, 0, blocks, &extra);
        if (r != api::kOk) {
            return FinishTransaction(LogError(r, __LINE__, kSource));
        }
    }
    // Every record of the old value: the first, then its extents records.
    while (r == api::kOk && exists) {
        HfsAttrKey at = key;
        // Each round searches from block 0 again. The first hits the main record; once that is
        // deleted the search misses and IncPos(0) returns what now stands there, the next extents
        // record of the same name, until another name, another file or the end appears.
        at.startBlock = 0;
        uint8_t data[sizeof(m_attrRec)] = {};
        uint32_t got = sizeof(data);
        HfsFindData path;
        bool hit = false;
        HfsAttrKey foundKey = {};
        uint32_t keyLength = sizeof(foundKey);
        r = m_pAttributes->FindEntry(&at, id, &path, &hit, data, &got, &foundKey, &keyLength);
        if (r == api::kOk && !hit) {
            got = sizeof(data);
            r = m_pAttributes->IncPos(0, data, sizeof(data), &got, &foundKey, sizeof(foundKey),
                                      &keyLength, &path);
            if (r == api::kErrNotFound ||
                (r == api::kOk && (foundKey.fileID != id || !SameName(foundKey, key)))) {
                r = api::kOk;
                m_pAttributes->ClearPath(&path);
                break;
            }
        }
        m_pAttributes->ClearPath(&path);
        if (r == api::kOk) {
            r = FreeAttrRecordBlocks(data, got);
        }
        if (r == api::kOk) {
            r = m_pAttributes->DeleteRecord(&foundKey, id, false);
        }
    }
    // The old records are gone or untouched depending on how far the loop came, so the transaction
    // has to fail as a whole; the blocks taken for the new value are returned to the bitmap here.
    if (r != api::kOk) {
        DeAllocateRun(&runs, 0);
        return FinishTransaction(LogError(r, __LINE__, kSource));
    }
    if (valueLength > 0 && valueLength <= kInlineMax) {
        HfsAttrInline inline_ = {};
        inline_.recordType = 0x10;
        inline_.attrSize = valueLength;
        std::memcpy(inline_.data, value, valueLength);
        r = m_pAttributes->InsertRecord(&key, id, &inline_, 16 + valueLength);
    } else if (valueLength > kInlineMax) {
        r = WriteAttrForkRecords(&key, &runs, valueLength, blocks);
        if (r == api::kOk) {
            // Written before the change that owns the blocks commits.
            uint64_t done = 0;
            r = ReadWrite(&runs, nullptr, 0, id, 0, const_cast<void*>(value), valueLength, &done,
                          1);
            if (r == api::kOk && done != valueLength) {
                r = api::kErrWrite;
            }
        }
        if (r != api::kOk) {
            DeAllocateRun(&runs, 0);
        }
    }
    if (r != api::kOk) {
        return FinishTransaction(LogError(r, __LINE__, kSource));
    }
    uint16_t& recFlags = rec->IsFolder() ? rec->m_rec.folder.flags : rec->m_rec.file.flags;
    if (valueLength > 0) {
        // The catalog record carries flags saying that attributes, and a security attribute,
        // exist. It is marked as changed just when a flag really changes, which avoids rewriting
        // it for each new value.
        uint16_t want = uint16_t(recFlags | kHfsHasAttributes | (security ? kHfsHasSecurity : 0));
        if (want != recFlags) {
            recFlags = want;
            rec->MarkChanged();
        }
    } else {
        // Any attribute left keeps the flags.
        HfsAttrKey first = {};
        first.keyLength = 12;
        first.fileID = id;
        HfsFindData path;
        bool hit = false;
        r = m_pAttributes->FindEntry(&first, id, &path, &hit, nullptr, nullptr, nullptr, nullptr);
        HfsAttrKey at = {};
        uint32_t keyLength = sizeof(at);
        Result next = r == api::kOk ? m_pAttributes->IncPos(0, nullptr, 0, nullptr, &at, sizeof(at),
                                                            &keyLength, &path)
                                    : r;
        m_pAttributes->ClearPath(&path);
        // Nothing left under this file ID: either the tree ended or the next key belongs to
        // another file. The security flag is cleared together with the other if the attribute
        // removed was the security one.
        if (next == api::kErrNotFound || (next == api::kOk && at.fileID != id)) {
            const uint16_t want =
                uint16_t(recFlags & ~(kHfsHasAttributes | (security ? kHfsHasSecurity : 0)));
            if (want != recFlags) {
                recFlags = want;
                rec->MarkChanged();
            }
            r = api::kOk;
        } else if (next != api::kOk) {
            r = LogError(next, __LINE__, kSource);
        }
    }
    return FinishTransaction(r);
}

}  // namespace VOZD
