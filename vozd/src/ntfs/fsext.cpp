// The security, object-id and reparse stores opened at mount, the built-in
// descriptors and the check of a self-relative descriptor. Every offset
// and length taken from $SII and $SDS is checked against the stream before
// it is read.
#include <cstring>
#include <new>

#include "vozd/src/ntfs/attrib.h"
#include "vozd/src/ntfs/frecord.h"
#include "vozd/src/ntfs/ntfs_fs.h"
#include "vozd/src/ntfs/secure.h"

namespace VOZD {

namespace {

// Manages the volume's view indexes with the records and stream behind them, and builds security
// descriptors in memory. The loaders create one manager per store; each holds its metadata record,
// opens the indexes inside it and lets them go before the record. A descriptor lies twice in $SDS
// and is found by id through $SII or by hash through $SDH, so an insert writes the stream before
// the two indexes. Flushing goes in the order index, then record. The descriptor builders at the
// end need no volume and share the Sid and Ace helpers.
constexpr uint32_t kSecureRecord = 9;
constexpr uint32_t kMaxDescriptor = 0x10000;

// Widens plain characters to UTF-16 units without adding a terminator. The caller's array must be
// long enough, as nothing is checked here.
void Name16(const char* text, uint16_t* out, uint32_t* length) {
    uint32_t n = 0;
    for (; text[n] != 0; ++n)
        out[n] = uint8_t(text[n]);
    *length = n;
}

// Returns a record with its image loaded, or null with the reason in r. Init is called only when
// the record came without an image. The caller must release the result; a record whose Init failed
// is released here.
CFileMFTRecord* LoadedRecord(CFileSystemNtfs* volume, uint32_t number, Result* r) {
    *r = api::kOk;
    CFileMFTRecord* rec = volume->CreateFileMFTRecord(number);
    if (rec == nullptr) {
        *r = NTFS_FAIL(volume->GetLog(), api::kErrNoMemory);
        return nullptr;
    }
    if (rec->Image() == nullptr) {
        *r = rec->Init(number);
        if (*r != api::kOk) {
            rec->Release();
            return nullptr;
        }
    }
    return rec;
}

// A view entry's data, or null when it does not lie inside the entry.
const uint8_t* EntryData(const uint8_t* entry, uint32_t min) {
    const auto* e = reinterpret_cast<const NtfsDirEntry*>(entry);
    if (e->DataLength() < min || uint32_t{e->DataOffset()} + e->DataLength() > e->Length())
        return nullptr;
    return entry + e->DataOffset();
}

// The index and then the record that holds its headers.
Result FlushIndexAndRecord(CIndex& index, CFileMFTRecord* record) {
    Result r = api::kOk;
    if (index.IsDirty())
        r = index.Flush();
    if (r == api::kOk && record != nullptr && record->IsDirtyEx())
        r = record->Flush(nullptr, false);
    return r;
}

}  // namespace

// --- security ------------------------------------------------------------------

uint32_t SecurityHash(const uint8_t* descriptor, uint32_t length) {
    // Rotates the running hash left by 3 and adds the next 32-bit word, so the words 1 and 2 give
    // 1 and then 8 + 2 = 10. One to three trailing bytes are not hashed, so an equal hash alone
    // does not prove equal descriptors.
    uint32_t hash = 0;
    for (uint32_t i = 0; i + 4 <= length; i += 4)
        hash = ((hash << 3) | (hash >> 29)) + NtfsLoad32(descriptor, i);
    return hash;
}

CNtfsSecurityManager::CNtfsSecurityManager(api::IBaseMemoryManager* mm, CFileSystemNtfs* volume)
    : m_Memory(mm),
      m_Volume(volume),
      m_Sii(mm, volume, 4, CompareUIntFunc),
      m_Sdh(mm, volume, 8, CompareSDHEntryFunc) {}

CNtfsSecurityManager::~CNtfsSecurityManager() {
    DeleteAttributeObject(m_Sds);
    m_Sdh.ReleaseAttributes();
    m_Sii.ReleaseAttributes();
    if (m_Record != nullptr)
        m_Record->Release();
    m_Record = nullptr;
}

// Opens the record, the $SDS stream and both indexes, then works out where the next descriptor
// goes and which id it gets. A failure part way leaves the members as they are; LoadSecure then
// destroys the whole manager.
Result CNtfsSecurityManager::Init() {
    api::IBaseLog* log = m_Volume->GetLog();
    Result r;
    m_Record = LoadedRecord(m_Volume, kSecureRecord, &r);
    if (m_Record == nullptr)
        return r;
    uint16_t name[8];
    uint32_t length = 0;
    Name16("$Secure", name, &length);
    if (!m_Record->InUse() || m_Record->CompareFileName(name, length) != api::kOk)
        return NTFS_FAIL(log, api::kErrInconsistent);
    Name16("$SDS", name, &length);
    const Attribute* sds =
        m_Record->FindAttributeEx(nullptr, nullptr, kAttrData, name, length, nullptr, nullptr);
    if (sds == nullptr)
        return NTFS_FAIL(log, api::kErrInconsistent);
    m_Sds = NewAttributeObject(m_Memory, m_Volume);
    if (m_Sds == nullptr)
        return NTFS_FAIL(log, api::kErrNoMemory);
    r = m_Sds->Init(sds, m_Record, 0);
    if (r != api::kOk)
        return r;
    Name16("$SII", name, &length);
    r = m_Sii.InitEx(m_Record, name, length);
    if (r != api::kOk)
        return r;
    // A view index has no indexed attribute type. The collation must match the compare function
    // given to the constructor, or lookups would search in the wrong order.
    if (m_Sii.IndexedType() != 0 || m_Sii.Collation() != kCollationUlong)
        return NTFS_FAIL(log, api::kErrInconsistent);
    Name16("$SDH", name, &length);
    r = m_Sdh.InitEx(m_Record, name, length);
    if (r != api::kOk)
        return r;
    if (m_Sdh.IndexedType() != 0 || m_Sdh.Collation() != kCollationSecurityHash)
        return NTFS_FAIL(log, api::kErrInconsistent);
    // A stream shorter than one block leaves the next offset at its start;
    // the check enlarges such a stream before anything is stored.
    const uint64_t size = m_Sds->GetDataSize();
    // The second copy of an entry lies one block after the first, so the end of the first copies
    // is the stream size less one block, rounded up to 16. A size of one block plus 0x123 gives
    // 0x130.
    m_NextOffset = size > ntfs_sds::kBlock ? (size - ntfs_sds::kBlock + 15) & ~uint64_t{15} : 0;
    m_NextId = kFirstSecurityId;
    m_Entries = 0;
    NtfsFindData path{};
    uint8_t* e = nullptr;
    uint64_t position = 0;
    while (true) {
        r = m_Sii.FindNextNonSorted(&e, &position, &path);
        if (r != api::kOk || e == nullptr)
            break;
        if (reinterpret_cast<const NtfsDirEntry*>(e)->DataLength() < ntfs_sds::kSize)
            continue;
        const uint32_t id = NtfsLoad32(reinterpret_cast<const NtfsDirEntry*>(e)->Key(), 0);
        // The walk is unsorted, so the highest id has to be tracked. 0xFFFFFFFF is left out
        // because its successor would wrap to 0.
        if (id != 0xFFFFFFFF && id + 1 > m_NextId)
            m_NextId = id + 1;
        ++m_Entries;
    }
    m_Sii.ReleasePath(&path);
    if (r != api::kOk)
        return r;
    if (log != nullptr)
        log->Trace(8, 4, "$Secure contains %zu entries. NextId %x", size_t(m_Entries), m_NextId);
    return api::kOk;
}

// Finds the $SII entry of the id and reads the descriptor it points to. On success the caller owns
// the buffer and must free it through the same memory manager; on failure the outputs stay null
// and 0. An unknown id gives kErrInvalid.
Result CNtfsSecurityManager::GetSecurityById(uint32_t id, uint8_t** descriptor, uint32_t* length) {
    api::IBaseLog* log = m_Volume->GetLog();
    *descriptor = nullptr;
    *length = 0;
    uint8_t key[4];
    NtfsStore32(key, 0, id);
    int cmp = -1;
    uint8_t* e = nullptr;
    Result r = m_Sii.FindEntry(key, 4, nullptr, &cmp, &e);
    if (r != api::kOk)
        return r;
    const uint8_t* h = cmp == 0 ? EntryData(e, ntfs_sds::kSize) : nullptr;
    if (h == nullptr || m_Sds == nullptr)
        return NTFS_FAIL(log, api::kErrInvalid);
    const uint64_t offset = NtfsLoad64(h, ntfs_sds::kOffset);
    const uint32_t total = NtfsLoad32(h, ntfs_sds::kLength);
    const uint64_t size = m_Sds->GetDataSize();
    // The stored length includes the header, so it must exceed the header size. The end is tested
    // as total > size - offset, after offset < size is known, because offset + total could
    // overflow.
    if (total <= ntfs_sds::kSize || total - ntfs_sds::kSize > kMaxDescriptor || offset >= size ||
        total > size - offset) {
        if (log != nullptr)
            log->Trace(2, 0, "$SII entry of id %x points outside $SDS", id);
        return NTFS_FAIL(log, api::kErrInconsistent);
    }
    uint8_t stored[ntfs_sds::kSize];
    uint64_t got = 0;
    r = m_Sds->Read(offset, stored, ntfs_sds::kSize, &got);
    if (r != api::kOk)
        return r;
    // The $SII data is a copy of the header stored in front of the descriptor. If the two differ,
    // the entry points at something else and the bytes there are not returned.
    if (got != ntfs_sds::kSize || std::memcmp(stored, h, ntfs_sds::kSize) != 0)
        return NTFS_FAIL(log, api::kErrInvalid);
    const uint32_t n = total - ntfs_sds::kSize;
    auto* buf = static_cast<uint8_t*>(m_Memory->Malloc(n, 0));
    if (buf == nullptr)
        return NTFS_FAIL(log, api::kErrNoMemory);
    r = m_Sds->Read(offset + ntfs_sds::kSize, buf, n, &got);
    if (r == api::kOk && got != n)
        r = NTFS_FAIL(log, api::kErrInconsistent);
    if (r != api::kOk) {
        m_Memory->Free(buf);
        return r;
    }
    *descriptor = buf;
    *length = n;
    return api::kOk;
}

Result CNtfsSecurityManager::Flush() {
    // Both indexes have their headers in one record. The first call passes null so that the record
    // is written once, after both indexes.
    Result r = FlushIndexAndRecord(m_Sii, nullptr);
    if (r == api::kOk)
        r = FlushIndexAndRecord(m_Sdh, m_Record);
    return r;
}

// Returns the id of an equal stored descriptor, or stores a new one and sets created. The order is
// lookup, stream copies, $SII, $SDH, then the counters and the flush, so the id and the next
// offset move on only after both index entries are in.
Result CNtfsSecurityManager::InsertSecurity(const uint8_t* descriptor, uint32_t length,
                                            uint32_t* id, bool* created) {
    api::IBaseLog* log = m_Volume->GetLog();
    *id = 0;
    if (created != nullptr)
        *created = false;
    if (m_Sds == nullptr || length == 0 || length > kMaxDescriptor)
        return NTFS_FAIL(log, api::kErrInvalid);
    const uint32_t hash = SecurityHash(descriptor, length);
    const uint32_t d = length + ntfs_sds::kSize;
    // The entry is padded to 16 bytes: a 100-byte descriptor with its 20-byte header gives d = 120
    // and s = 128. The header stores d, while s is what gets written.
    const uint32_t s = (d + 15) & ~15u;
    auto* buffer = static_cast<uint8_t*>(m_Memory->Malloc(s, 1));
    if (buffer == nullptr)
        return NTFS_FAIL(log, api::kErrNoMemory);
    struct Holder {
        api::IBaseMemoryManager* mm;
        uint8_t* p;
        ~Holder() { mm->Free(p); }
    } hold{m_Memory, buffer};

    // An equal descriptor already stored: only the hash is compared first.
    uint8_t key[8];
    NtfsStore32(key, 0, hash);
    NtfsStore32(key, 4, 0);
    int cmp = -1;
    uint8_t* e = nullptr;
    Result r = m_Sdh.FindEntry(key, 8, nullptr, &cmp, &e);
    if (r != api::kOk)
        return r;
    // Several descriptors can share a hash, so neighbours are tried until the hash changes. Length
    // is compared before anything is read, then the stored header and all descriptor bytes must
    // agree.
    while (cmp == 0 && e != nullptr) {
        const auto* x = reinterpret_cast<const NtfsDirEntry*>(e);
        if (x->KeyLength() < 4 || NtfsLoad32(x->Key(), 0) != hash)
            break;
        const uint8_t* h = EntryData(e, ntfs_sds::kSize);
        if (h != nullptr && NtfsLoad32(h, ntfs_sds::kLength) == d) {
            uint64_t got = 0;
            r = m_Sds->Read(NtfsLoad64(h, ntfs_sds::kOffset), buffer, d, &got);
            if (r != api::kOk)
                return r;
            if (got == d && NtfsLoad32(buffer, ntfs_sds::kLength) == d &&
                NtfsLoad32(buffer, ntfs_sds::kHash) == hash &&
                std::memcmp(buffer + ntfs_sds::kSize, descriptor, length) == 0) {
                *id = NtfsLoad32(buffer, ntfs_sds::kId);
                return api::kOk;
            }
        }
        r = m_Sdh.FindNextSorted(&e);
        if (r != api::kOk)
            return r;
    }
    m_Sdh.ReleasePath(&m_Sdh.Path());

    if (log != nullptr)
        log->Trace(16, 6, "Insert new security descriptor");
    uint64_t next = m_NextOffset;
    const uint64_t f = next % ntfs_sds::kBlock;
    const uint64_t room = ntfs_sds::kBlock - f;
    // Blocks come in pairs, a block of first copies followed by its mirror. If only 32 bytes are
    // left and d is 120, next moves past those 32 and past the mirror block to the next pair.
    // Testing d rather than s is enough, because next and the block size are multiples of 16 and
    // so is room.
    if (room < d) {
        // An entry never crosses its block: the rest of it stays zero.
        if (next + room <= m_Sds->GetDataSize()) {
            r = m_Sds->Fill(next, room, 0, 0);
            if (r != api::kOk)
                return r;
        }
        next += room + ntfs_sds::kBlock;
    } else if (!m_Sds->IsResident()) {
        const uint64_t h = m_Sds->GetDataSize() % ntfs_sds::kBlock;
        // The stream may end before the 16-byte rounding, leaving a gap in front of next. With a
        // size of one block plus 0x123 and next at 0x130, h is 0x123 and f is 0x130, so 13 bytes
        // at 0x123 are zeroed.
        if (h < f && next <= m_Sds->GetDataSize()) {
            r = m_Sds->Fill(next - (f - h), f - h, 0, 0);
            if (r != api::kOk)
                return r;
        }
    }
    std::memset(buffer, 0, s);
    NtfsStore32(buffer, ntfs_sds::kHash, hash);
    NtfsStore32(buffer, ntfs_sds::kId, m_NextId);
    // Both copies carry the offset of the first one, since the same buffer is written twice and
    // then copied into the index entries.
    NtfsStore64(buffer, ntfs_sds::kOffset, next);
    NtfsStore32(buffer, ntfs_sds::kLength, d);
    std::memcpy(buffer + ntfs_sds::kSize, descriptor, length);
    uint64_t written = 0;
    r = m_Sds->Write(next, buffer, s, &written, false);
    if (r == api::kOk)
        r = m_Sds->Write(next + ntfs_sds::kBlock, buffer, s, &written, false);
    if (r != api::kOk)
        return r;
    // The index entries come after the stream writes, so that neither index leads to a descriptor
    // that has not been written.
    if (written == s) {
        // 16 bytes of entry header, the 4-byte id as key at 16 and the 20-byte descriptor header
        // at 20 make 40.
        uint8_t sii[40] = {};
        NtfsStore16(sii, ntfs_ie::kDataOffset, 20);
        NtfsStore16(sii, ntfs_ie::kDataLength, 20);
        NtfsStore16(sii, ntfs_ie::kLength, 40);
        NtfsStore16(sii, ntfs_ie::kKeyLength, 4);
        NtfsStore32(sii, 16, m_NextId);
        std::memcpy(sii + 20, buffer, ntfs_sds::kSize);
        r = m_Sii.InsertEntry(sii, nullptr, true);
        if (r != api::kOk)
            return NTFS_FAIL(log, r);
        uint8_t sdh[48] = {};
        NtfsStore16(sdh, ntfs_ie::kDataOffset, 24);
        NtfsStore16(sdh, ntfs_ie::kDataLength, 20);
        NtfsStore16(sdh, ntfs_ie::kLength, 48);
        NtfsStore16(sdh, ntfs_ie::kKeyLength, 8);
        NtfsStore32(sdh, 16, hash);
        NtfsStore32(sdh, 20, m_NextId);
        std::memcpy(sdh + 24, buffer, ntfs_sds::kSize);
        // The data ends at 44. These two 16-bit units fill the entry to 48 and are not part of the
        // data length.
        sdh[44] = 'I';
        sdh[46] = 'I';
        // The lookup passed null here and matched on the hash with id 0. An insert has to tell
        // apart entries of equal hash, so the id counts as well.
        const uint8_t both = 1;
        r = m_Sdh.InsertEntry(sdh, &both, true);
        if (r != api::kOk) {
            // The id stays free: its $SII entry goes again.
            (void)m_Sii.DeleteEntry(sii + 16, 4, nullptr);
            return NTFS_FAIL(log, r);
        }
        *id = m_NextId;
        if (created != nullptr)
            *created = true;
        ++m_NextId;
        ++m_Entries;
        m_NextOffset = next + s;
    }
    // The stream's attribute is updated in the record first, because Flush then writes that record
    // out.
    r = m_Sds->UpdateInFile(m_Record);
    if (r == api::kOk)
        r = Flush();
    return r != api::kOk ? NTFS_FAIL(log, r) : r;
}

// --- object ids and reparse points -------------------------------------------------

template <class IndexT>
CNtfsViewStore<IndexT>::CNtfsViewStore(api::IBaseMemoryManager* mm, CFileSystemNtfs* volume)
    : m_Memory(mm), m_Volume(volume), m_Index(mm, volume) {}

template <class IndexT>
CNtfsViewStore<IndexT>::~CNtfsViewStore() {
    m_Index.ReleaseAttributes();
    if (m_Record != nullptr)
        m_Record->Release();
    m_Record = nullptr;
}

// Loads the record, checks that it is in use and bears the expected file name, and opens the named
// index in it. Both names must fit in 16 units. After a failure the store is not usable and
// LoadStore destroys it.
template <class IndexT>
Result CNtfsViewStore<IndexT>::Init(uint32_t number, const char* fileName, const char* indexName) {
    api::IBaseLog* log = m_Volume->GetLog();
    Result r;
    m_Record = LoadedRecord(m_Volume, number, &r);
    if (m_Record == nullptr)
        return r;
    uint16_t name[16];
    uint32_t length = 0;
    Name16(fileName, name, &length);
    if (!m_Record->InUse() || m_Record->CompareFileName(name, length) != api::kOk)
        return NTFS_FAIL(log, api::kErrInconsistent);
    Name16(indexName, name, &length);
    r = m_Index.InitEx(m_Record, name, length);
    if (r != api::kOk)
        return r;
    if (m_Index.IndexedType() != 0 || m_Index.Collation() != kCollationUlongs)
        return NTFS_FAIL(log, api::kErrInconsistent);
    return api::kOk;
}

template <class IndexT>
Result CNtfsViewStore<IndexT>::Flush() {
    return FlushIndexAndRecord(m_Index, m_Record);
}

// The member definitions are visible only in this source, so each index type in use needs its
// instantiation here.
template class CNtfsViewStore<CIndexObj>;
template class CNtfsViewStore<CIndexR>;

// An id belongs to one file. If it is already stored, the entry is kept and the call succeeds,
// with present true only when it names the same file. Callers must therefore read present, not
// just the result, to learn whether the id is theirs.
Result CNtfsObjIdManager::InsertObjectId(const uint8_t* objectId, const MFTReference& file,
                                         bool* present) {
    api::IBaseLog* log = m_Volume->GetLog();
    if (present != nullptr)
        *present = false;
    int cmp = -1;
    uint8_t* e = nullptr;
    Result r = m_Index.FindEntry(objectId, 16, nullptr, &cmp, &e);
    if (r != api::kOk)
        return NTFS_FAIL(log, r);
    if (cmp == 0) {
        const uint8_t* data = EntryData(e, MFTReference::kSize);
        if (data != nullptr && MFTReference::Load(data).ToU64() == file.ToU64() &&
            present != nullptr)
            *present = true;
        return api::kOk;
    }
    // 16 bytes of header, the 16-byte id at 16 and 56 bytes of data at 32 make 88. The data begins
    // with the file reference and its remainder stays zero.
    uint8_t entry[88] = {};
    NtfsStore16(entry, ntfs_ie::kDataOffset, 32);
    NtfsStore16(entry, ntfs_ie::kDataLength, 56);
    NtfsStore16(entry, ntfs_ie::kLength, 88);
    NtfsStore16(entry, ntfs_ie::kKeyLength, 16);
    std::memcpy(entry + ntfs_ie::kKey, objectId, 16);
    file.Store(entry + 32);
    r = m_Index.InsertEntry(entry, nullptr, true);
    if (r == api::kOk)
        r = Flush();
    if (r != api::kOk)
        return NTFS_FAIL(log, r);
    if (present != nullptr)
        *present = true;
    return api::kOk;
}

Result CNtfsObjIdManager::DeleteObjectId(const uint8_t* objectId) {
    Result r = m_Index.DeleteEntry(objectId, 16, nullptr);
    if (r == api::kOk)
        r = Flush();
    return r;
}

// Builds the 12-byte key, tag first and file reference at 4. Insert and delete share it so that
// both address the same entry.
static void ReparseKey(uint32_t tag, const MFTReference& file, uint8_t* key) {
    NtfsStore32(key, 0, tag);
    file.Store(key + 4);
}

// The key contains the file itself, so finding it already proves that this file is listed. Unlike
// with object ids, present is true after every success.
Result CNtfsReparseManager::InsertReparse(uint32_t tag, const MFTReference& file, bool* present) {
    api::IBaseLog* log = m_Volume->GetLog();
    if (present != nullptr)
        *present = false;
    uint8_t entry[32] = {};
    ReparseKey(tag, file, entry + ntfs_ie::kKey);
    int cmp = -1;
    uint8_t* e = nullptr;
    Result r = m_Index.FindEntry(entry + ntfs_ie::kKey, 12, nullptr, &cmp, &e);
    if (r != api::kOk)
        return NTFS_FAIL(log, r);
    if (cmp != 0) {
        // The key holds all the information, so the data length stays 0. 16 + 12 = 28 bytes are
        // rounded up to 32.
        NtfsStore16(entry, ntfs_ie::kDataOffset, 16);
        NtfsStore16(entry, ntfs_ie::kLength, 32);
        NtfsStore16(entry, ntfs_ie::kKeyLength, 12);
        r = m_Index.InsertEntry(entry, nullptr, true);
        if (r == api::kOk)
            r = Flush();
        if (r != api::kOk)
            return NTFS_FAIL(log, r);
    }
    if (present != nullptr)
        *present = true;
    return api::kOk;
}

Result CNtfsReparseManager::DeleteReparse(uint32_t tag, const MFTReference& file) {
    uint8_t key[12];
    ReparseKey(tag, file, key);
    Result r = m_Index.DeleteEntry(key, 12, nullptr);
    if (r == api::kOk)
        r = Flush();
    return r;
}

// --- the volume's loaders ------------------------------------------------------------

Result CFileSystemNtfs::LoadSecure() {
    if (m_NtfsVersion < 0x0300)
        return api::kOk;
    api::IBaseLog* log = GetLog();
    if (log != nullptr)
        log->Trace(16, 6, "Loading $Secure...");
    // A manager from an earlier load is destroyed first, otherwise overwriting the pointer would
    // leak it and its record.
    DestroyStores(1);
    void* p = GetMemMgr()->Malloc(sizeof(CNtfsSecurityManager), 1);
    if (p == nullptr)
        return NTFS_FAIL(log, api::kErrNoMemory);
    m_Security = new (p) CNtfsSecurityManager(GetMemMgr(), this);
    const Result r = m_Security->Init();
    if (r != api::kOk) {
        DestroyStores(1);
        return NTFS_FAIL(log, r);
    }
    return api::kOk;
}

// Creates a store on first use and keeps it; a second call returns at once. With record number 0
// the result is kErrNotFound from 3.0 on and kOk before, so on an old volume kOk does not mean
// that slot is set. After a failed Init slot is null again and a later call can retry.
template <class Store>
static Result LoadStore(CFileSystemNtfs* volume, Store*& slot, uint32_t number, const char* text) {
    if (slot != nullptr)
        return api::kOk;
    api::IBaseLog* log = volume->GetLog();
    if (number == 0)
        return volume->m_NtfsVersion >= 0x0300 ? api::kErrNotFound : api::kOk;
    if (log != nullptr)
        log->Trace(16, 6, "%s", text);
    void* p = volume->Memory()->Malloc(sizeof(Store), 1);
    if (p == nullptr)
        return NTFS_FAIL(log, api::kErrNoMemory);
    slot = new (p) Store(volume->Memory(), volume);
    const Result r = slot->Init(number);
    if (r != api::kOk) {
        slot->~Store();
        volume->Memory()->Free(slot);
        slot = nullptr;
        return NTFS_FAIL(log, r);
    }
    return api::kOk;
}

Result CFileSystemNtfs::LoadObjId() {
    return LoadStore(this, m_ObjIds, m_ObjIdRecord, "Loading $ObjId...");
}

Result CFileSystemNtfs::LoadReparse() {
    return LoadStore(this, m_Reparse, m_ReparseRecord, "Loading $Reparse...");
}

// Bit 1 selects the security manager, 2 the object ids and 4 the reparse points. The objects were
// built with placement new, so the destructor is called by hand before the memory is freed.
// Clearing the pointers makes repeated calls harmless.
void CFileSystemNtfs::DestroyStores(uint32_t which) {
    if ((which & 1) != 0 && m_Security != nullptr) {
        m_Security->~CNtfsSecurityManager();
        GetMemMgr()->Free(m_Security);
        m_Security = nullptr;
    }
    if ((which & 2) != 0 && m_ObjIds != nullptr) {
        m_ObjIds->~CNtfsObjIdManager();
        GetMemMgr()->Free(m_ObjIds);
        m_ObjIds = nullptr;
    }
    if ((which & 4) != 0 && m_Reparse != nullptr) {
        m_Reparse->~CNtfsReparseManager();
        GetMemMgr()->Free(m_Reparse);
        m_Reparse = nullptr;
    }
}

void CFileSystemNtfs::CloseExtendRecords() {
    DestroyStores(7);
}

// --- built-in descriptors ------------------------------------------------------------

namespace {

// A SID in short form: {5, 2, {32, 544}} is S-1-5-32-544. Only the last of the six authority bytes
// is kept, and count must not exceed 5.
struct Sid {
    uint8_t authority;
    uint8_t count;
    uint32_t sub[5];
};
constexpr Sid kEveryone{1, 1, {0}};
constexpr Sid kSystem{5, 1, {18}};
constexpr Sid kAdmins{5, 2, {32, 544}};
constexpr Sid kDomainUsers{5, 5, {21, 0x2B1C3A51, 0x1D8F2E04, 0x3C6A2D17, 513}};

uint32_t PutSid(uint8_t* p, const Sid& s) {
    p[0] = 1;
    p[1] = s.count;
    std::memset(p + 2, 0, 6);
    p[7] = s.authority;
    for (uint32_t i = 0; i < s.count; ++i)
        NtfsStore32(p, 8 + 4 * i, s.sub[i]);
    return 8 + 4u * s.count;
}

struct Ace {
    uint8_t flags;
    uint32_t mask;
    Sid sid;
};

// Writes a self-relative descriptor in the order header, DACL at 20, owner, group, and returns its
// length. The first 128 bytes of p are cleared and must exist. Two ACEs for SYSTEM and
// Administrators take 8 + 20 + 24 = 52, so the owner starts at 72, the group at 88 and the length
// is 104.
uint32_t Build(uint8_t* p, uint16_t control, const Ace* aces, uint32_t count, const Sid& owner,
               const Sid& group) {
    std::memset(p, 0, 128);
    p[0] = 1;
    NtfsStore16(p, 2, control);
    uint8_t* acl = p + 20;
    acl[0] = 2;
    uint32_t at = 8;
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t* ace = acl + at;
        ace[0] = 0;
        ace[1] = aces[i].flags;
        NtfsStore32(ace, 4, aces[i].mask);
        const uint32_t size = 8 + PutSid(ace + 8, aces[i].sid);
        NtfsStore16(ace, 2, uint16_t(size));
        at += size;
    }
    NtfsStore16(acl, 2, uint16_t(at));
    NtfsStore16(acl, 4, uint16_t(count));
    NtfsStore32(p, 16, 20);
    uint32_t end = 20 + at;
    NtfsStore32(p, 4, end);
    end += PutSid(p + end, owner);
    NtfsStore32(p, 8, end);
    end += PutSid(p + end, group);
    return end;
}

// Holds the four descriptors, built once when first asked for. Flags 0x03 on the directory ACE are
// object and container inherit, so new children receive it; the other three carry no inheritance.
struct Predefined {
    uint8_t bytes[4][128];
    uint32_t lengths[4];
    Predefined() {
        const Ace file[] = {{0, 0x001F01FF, kEveryone}};
        const Ace dir[] = {{0x03, 0x001F01FF, kEveryone}};
        const Ace ro[] = {{0, 0x00120089, kSystem}, {0, 0x00120089, kAdmins}};
        const Ace vol[] = {{0, 0x0012019F, kSystem}, {0, 0x0012019F, kAdmins}};
        lengths[0] = Build(bytes[0], 0x9404, file, 1, kEveryone, kDomainUsers);
        lengths[1] = Build(bytes[1], 0x8004, dir, 1, kAdmins, kAdmins);
        lengths[2] = Build(bytes[2], 0x8004, ro, 2, kAdmins, kAdmins);
        lengths[3] = Build(bytes[3], 0x8004, vol, 2, kAdmins, kAdmins);
    }
};

}  // namespace

// Returns a pointer into static storage that the caller must not free or change. Kinds run from 0
// to 3; a higher one gives null and length 0.
const uint8_t* GetPredefinedSD(uint32_t kind, uint32_t* length) {
    static const Predefined table;
    if (kind > 3) {
        if (length != nullptr)
            *length = 0;
        return nullptr;
    }
    if (length != nullptr)
        *length = table.lengths[kind];
    return table.bytes[kind];
}

namespace {

constexpr uint8_t kAceObjectInherit = 0x01;
constexpr uint8_t kAceContainerInherit = 0x02;
constexpr uint8_t kAceNoPropagate = 0x04;
constexpr uint8_t kAceInheritOnly = 0x08;
constexpr uint8_t kAceInherited = 0x10;
constexpr uint16_t kControlDaclPresent = 0x0004;
constexpr uint16_t kControlDaclAutoInherited = 0x0400;
constexpr uint16_t kControlSelfRelative = 0x8000;

uint32_t SidLength(const uint8_t* sid) {
    return 8u + 4u * sid[1];
}

// S-1-3-0 (creator owner) or S-1-3-1 (creator group): 0 or 1, else -1.
int CreatorSid(const uint8_t* sid) {
    static const uint8_t kCreator[8] = {1, 1, 0, 0, 0, 0, 0, 3};
    if (std::memcmp(sid, kCreator, 8) != 0)
        return -1;
    const uint32_t sub = NtfsLoad32(sid, 8);
    return sub <= 1 ? int(sub) : -1;
}

// Appends an ACE of `type`, `flags` and `mask` for `sid`; false when the
// ACL would pass `limit`.
bool PutAce(uint8_t* acl, uint32_t* at, uint32_t limit, uint8_t type, uint8_t flags, uint32_t mask,
            const uint8_t* sid) {
    const uint32_t size = 8 + SidLength(sid);
    // On failure the ACL, its count and the position are unchanged. The ACL's own size field is
    // not updated here; the caller sets it once all ACEs are in.
    if (*at + size > limit)
        return false;
    uint8_t* ace = acl + *at;
    ace[0] = type;
    ace[1] = flags;
    NtfsStore16(ace, 2, uint16_t(size));
    NtfsStore32(ace, 4, mask);
    std::memcpy(ace + 8, sid, SidLength(sid));
    *at += size;
    NtfsStore16(acl, 4, uint16_t(NtfsLoad16(acl, 4) + 1));
    return true;
}

}  // namespace

// Builds the descriptor of a new file or directory from the inheritable ACEs of its parent, taking
// over the parent's owner and group. If the parent is null or not valid, passes nothing on or
// gives too large a result, the built-in descriptor is used instead. The return value is the
// length, and at least 128 bytes of out are needed.
uint32_t BuildNewFileSD(const uint8_t* parent, uint32_t parentLength, bool directory,
                        uint8_t* out) {
    std::memset(out, 0, 20 + 8);
    if (parent != nullptr && CheckValidSecurityDescriptor(parent, parentLength)) {
        const uint16_t control = NtfsLoad16(parent, 2);
        const uint32_t daclAt = NtfsLoad32(parent, 16);
        const uint8_t* owner = parent + NtfsLoad32(parent, 4);
        const uint32_t groupAt = NtfsLoad32(parent, 8);
        const uint8_t* group = groupAt != 0 ? parent + groupAt : owner;
        if ((control & kControlDaclPresent) != 0 && daclAt != 0) {
            const uint8_t* dacl = parent + daclAt;
            // The ACL size field has 16 bits and ACE sizes are multiples of 4, which makes 0xFFFC
            // the largest usable size.
            const uint32_t limit = 0xFFFC;
            uint8_t* acl = out + 20;
            acl[0] = 2;
            uint32_t at = 8;
            bool full = false;
            const uint32_t count = NtfsLoad16(dacl, 4);
            uint32_t ace = 8;
            for (uint32_t i = 0; i < count && !full; ++i) {
                const uint8_t* a = dacl + ace;
                const uint8_t type = a[0];
                const uint8_t flags = a[1];
                const uint32_t mask = NtfsLoad32(a, 4);
                // The position moves on before any filter, so skipped ACEs do not stall the walk.
                // Only types 0 and 1, allow and deny, are inherited.
                ace += NtfsLoad16(a, 2);
                if (type > 1)
                    continue;
                const uint8_t* sid = a + 8;
                const int creator = CreatorSid(sid);
                const uint8_t* effective = creator == 0 ? owner : creator == 1 ? group : sid;
                const bool noPropagate = (flags & kAceNoPropagate) != 0;
                // A file takes only object-inherit ACEs, with creator SIDs replaced by owner or
                // group. It has no children, so just the inherited mark remains in the flags.
                if (!directory) {
                    if ((flags & kAceObjectInherit) != 0)
                        full = !PutAce(acl, &at, limit, type, kAceInherited, mask, effective);
                    continue;
                }
                if ((flags & kAceContainerInherit) != 0) {
                    // For an ordinary SID flags 0x0B become 0x13: inherit-only is dropped, so the
                    // ACE applies here and passes on. For a creator SID 0x0B gives two ACEs, 0x10
                    // with the real owner or group and 0x1B with the creator SID. No-propagate
                    // yields a single 0x10 that stops here.
                    if (noPropagate || creator < 0) {
                        const uint8_t f =
                            noPropagate
                                ? kAceInherited
                                : uint8_t((flags & (kAceObjectInherit | kAceContainerInherit)) |
                                          kAceInherited);
                        full = !PutAce(acl, &at, limit, type, f, mask, effective);
                    } else {
                        // The creator entries apply to the new directory as its
                        // owner and stay inheritable as they are.
                        full =
                            !PutAce(acl, &at, limit, type, kAceInherited, mask, effective) ||
                            !PutAce(acl, &at, limit, type,
                                    uint8_t((flags & (kAceObjectInherit | kAceContainerInherit)) |
                                            kAceInheritOnly | kAceInherited),
                                    mask, sid);
                    }
                } else if ((flags & kAceObjectInherit) != 0 && !noPropagate) {
                    // Meant for files only, so the directory just hands it on: 0x01 becomes 0x19,
                    // with the creator SID kept for later files. With no-propagate set it would
                    // end here, so it is dropped.
                    full = !PutAce(acl, &at, limit, type,
                                   kAceObjectInherit | kAceInheritOnly | kAceInherited, mask, sid);
                }
            }
            // A DACL that is present but empty grants nobody access, so zero inherited ACEs lead
            // to the built-in descriptor. A list that was cut short is dropped as well, since a
            // lost deny entry would widen access.
            if (!full && NtfsLoad16(acl, 4) != 0) {
                NtfsStore16(acl, 2, uint16_t(at));
                NtfsStore16(out, 2,
                            kControlSelfRelative | kControlDaclPresent | kControlDaclAutoInherited);
                out[0] = 1;
                NtfsStore32(out, 16, 20);
                uint32_t end = 20 + at;
                if (end + SidLength(owner) + SidLength(group) <= kMaxSecurityDescriptor) {
                    NtfsStore32(out, 4, end);
                    std::memcpy(out + end, owner, SidLength(owner));
                    end += SidLength(owner);
                    NtfsStore32(out, 8, end);
                    std::memcpy(out + end, group, SidLength(group));
                    end += SidLength(group);
                    if (CheckValidSecurityDescriptor(out, end))
                        return end;
                }
            }
        }
    }
    // Nothing to inherit: SYSTEM and Administrators, never everyone.
    const uint8_t flags = directory ? kAceObjectInherit | kAceContainerInherit : 0;
    const Ace fallback[] = {{flags, 0x001F01FF, kSystem}, {flags, 0x001F01FF, kAdmins}};
    // Reached also after a partly built result; Build clears the start of out and returns its own
    // length, so leftovers beyond that do not count.
    return Build(out, kControlSelfRelative | kControlDaclPresent, fallback, 2, kAdmins, kAdmins);
}

}  // namespace VOZD
