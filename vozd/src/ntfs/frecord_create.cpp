// New files and directories in a directory, the deletion of a file's
// records and clusters, the builders of single attributes the formatter and
// the volume information use, and the label and dirty flag of $Volume.
#include <cstring>

#include "vozd/src/ntfs/attr_list.h"
#include "vozd/src/ntfs/attrib.h"
#include "vozd/src/ntfs/dirntfs.h"
#include "vozd/src/ntfs/frecord.h"
#include "vozd/src/ntfs/index.h"
#include "vozd/src/ntfs/ntfs_fs.h"
#include "vozd/src/ntfs/secure.h"

namespace VOZD {

namespace {

// These leading bytes of an $INDEX_ROOT value come before its index header. A new directory takes
// them from its parent.
constexpr uint32_t kRootBytes = 16;
// Byte offset of the 16-bit flags inside the 12-byte $VOLUME_INFORMATION value, right after the
// version bytes at 8 and 9.
constexpr uint32_t kVolumeInfoFlags = 10;
constexpr uint16_t kVolumeFlagDirty = 0x0001;
constexpr size_t kAttrDefMaxSize = 0x98;

// There is no terminating zero, so the length 4 is passed next to it wherever it is used.
const uint16_t kI30[4] = {'$', 'I', '3', '0'};

// Returns null for a missing, non-resident, malformed or too short attribute, so one null test
// covers them all. The pointer leads into the record itself and holds only while the record's
// attributes stay where they are.
const uint8_t* ResidentValue(const Attribute* a, uint32_t min) {
    if (a == nullptr || a->NonResident() != 0 || !AttrSound(*a) || a->ValueLength() < min)
        return nullptr;
    return AttrValue(*a);
}

// The header flags of a new file's data or index root.
uint16_t FlagsFor(uint32_t attributes) {
    // Just one flag is returned even if several bits are set: sparse wins over compressed, and
    // compressed over encrypted.
    if ((attributes & ntfs_fa::kSparse) != 0)
        return kAttrSparse;
    if ((attributes & ntfs_fa::kCompressed) != 0)
        return kAttrCompressed;
    if ((attributes & ntfs_fa::kEncrypted) != 0)
        return kAttrEncrypted;
    return 0;
}

}  // namespace

// --- security of new files -----------------------------------------------------

// The id of the descriptor a new file or directory gets in `parent`: what
// the parent's descriptor passes on, stored once in $Secure.
static uint32_t InheritedSecurityId(CFileMFTRecord* parent, uint32_t parentId, bool directory) {
    CFileSystemNtfs* vol = parent->m_Volume;
    CNtfsSecurityManager* store = vol->m_Security;
    const int kind = directory ? 1 : 0;
    // Files and directories inherit differently, so each kind has its own one-entry cache, keyed
    // by the parent's security id. Creating many files under parents with the same id builds and
    // inserts the descriptor once. Id 0 means the parent has none and never matches.
    if (parentId != 0 && store->m_InheritedFrom[kind] == parentId)
        return store->m_InheritedId[kind];
    uint8_t* descriptor = nullptr;
    uint32_t length = 0;
    // A parent whose descriptor cannot be read does not stop the creation; the builder then gets a
    // null descriptor.
    if (parent->GetSecurity(&descriptor, &length) != api::kOk)
        descriptor = nullptr;
    auto* sd = static_cast<uint8_t*>(parent->m_Memory->Malloc(kMaxSecurityDescriptor, 1));
    uint32_t id = 0;
    if (sd != nullptr) {
        const uint32_t n = BuildNewFileSD(descriptor, length, directory, sd);
        if (store->InsertSecurity(sd, n, &id, nullptr) != api::kOk)
            id = 0;
    }
    parent->m_Memory->Free(sd);
    parent->m_Memory->Free(descriptor);
    // A failed insertion leaves id 0, which is returned but not cached, so the next creation tries
    // again.
    if (id != 0 && parentId != 0) {
        store->m_InheritedFrom[kind] = parentId;
        store->m_InheritedId[kind] = id;
    }
    return id;
}

// --- creation ------------------------------------------------------------------

Result CFileMFTRecord::CreateRecordInDir(const uint16_t* name, uint32_t length, uint32_t attributes,
                                         CDirNtfs* dir, CFileMFTRecord** file) {
    // The order is: check that the name is absent, reserve a record number, build and flush the
    // new record, add its name to this directory's index, then flush this directory. The index
    // thus never names a record that has not been flushed.
    api::IBaseLog* log = GetLog();
    CFileSystemNtfs* vol = m_Volume;
    if (m_Index == nullptr || !m_Index->IsBound() || name == nullptr || length == 0 ||
        length > ntfs_fn::kMaxNameLength)
        return NTFS_FAIL(log, api::kErrInvalid);
    const CompareNameParams lookup{vol->m_Upcase,
                                   uint8_t((vol->GetMountFlags() & kNtfsOptCaseSensitive) != 0), 1};
    // Starts nonzero so that only a real match, which sets it to 0, is taken as an existing name.
    int cmp = -1;
    uint8_t* found = nullptr;
    Result r = m_Index->FindEntry(name, length, &lookup, &cmp, &found);
    if (r != api::kOk)
        return r;
    if (cmp == 0)
        return api::kErrExists;
    const uint8_t* parentSi = ResidentValue(
        FindAttribute(nullptr, kAttrStandardInformation, nullptr, 0, nullptr), ntfs_si::kSizeV1);
    if (parentSi == nullptr)
        return NTFS_FAIL(log, api::kErrInvalid);
    const uint32_t parentAttributes = NtfsLoad32(parentSi, ntfs_si::kFileAttributes);
    // The security id exists only in the longer form of the standard information, so the value's
    // length is tested again before the field is read. A short value gives 0, which keeps the
    // inherited id out of the cache.
    const uint32_t parentId =
        ResidentValue(FindAttribute(nullptr, kAttrStandardInformation, nullptr, 0, nullptr),
                      ntfs_si::kSizeV3) != nullptr
            ? NtfsLoad32(parentSi, ntfs_si::kSecurityId)
            : 0;
    // The directory request is carried by this bit alone. Bit 0x10 does not count and is masked
    // out of the stored attributes below.
    const bool directory = (attributes & ntfs_fa::kDirectoryIndex) != 0;
    uint8_t root[kRootBytes];
    if (directory)
        std::memcpy(root, AttrValue(*FindAttribute(nullptr, kAttrIndexRoot, kI30, 4, nullptr)),
                    kRootBytes);

    // The standard information's attributes.
    uint32_t si = (attributes & ~ntfs_fa::kDirectoryIndex & ~uint32_t{0x10}) | ntfs_fa::kArchive;
    const uint64_t mount = vol->GetMountFlags();
    // A file that is sparse by request or by mount option takes nothing from the parent. With a
    // compressed parent, such a file gets the sparse bit but not the compressed one. Other files,
    // and all directories, inherit the three bits unless the mount forbids it.
    if (!directory && ((attributes & ntfs_fa::kSparse) != 0 || (mount & kNtfsOptSparseFiles) != 0))
        si |= ntfs_fa::kSparse;
    else if ((mount & kNtfsOptNoInherit) == 0)
        si |= parentAttributes & (ntfs_fa::kCompressed | ntfs_fa::kEncrypted | ntfs_fa::kSparse);
    // From NTFS 3.0 on, descriptors are kept once in $Secure and the file stores an id. Older
    // volumes get a descriptor attribute in each file, added further down.
    const bool store = vol->m_NtfsVersion >= 0x0300;
    uint32_t securityId = 0;
    if (store && vol->m_Security != nullptr)
        securityId = InheritedSecurityId(this, parentId, directory);

    uint32_t number = 0;
    // From here the number is reserved, so each later failure has to give it back.
    r = vol->LookForFreeRecord(&number, false, nullptr);
    if (r != api::kOk)
        return r;
    // The caller may pass in a record from an earlier attempt; its reference is dropped before the
    // pointer is reused.
    if (*file != nullptr)
        (*file)->Release();
    *file = nullptr;
    CFileMFTRecord* rec = vol->CreateFileMFTRecord(number);
    // A second holder means that a supposedly free number is still open as a file, so the object
    // must not be overwritten.
    if (rec == nullptr || rec->m_RefCount > 1) {
        if (rec != nullptr)
            rec->Release();
        (void)vol->MarkRecordAsFree(number);
        return NTFS_FAIL(log, rec == nullptr ? api::kErrNoMemory : api::kErrInconsistent);
    }
    rec->ClearThis();
    rec->m_Flags = 0;
    if (!rec->Create(number, directory ? ntfs_rec::kFlagDirectory : 0, nullptr)) {
        rec->Release();
        (void)vol->MarkRecordAsFree(number);
        return NTFS_FAIL(log, api::kErrNoMemory);
    }
    *file = rec;
    // Once the record is built, failures go through here. Unlinking keeps a later flush of dirty
    // files from writing the abandoned record. The reference is not released: it stays with the
    // caller in *file.
    auto fail = [&](Result code) {
        rec->m_DirtyLink.Unlink();
        rec->Free();
        return NTFS_FAIL(log, code);
    };

    // The attributes, in their order.
    const uint64_t now = uint64_t(vol->CurrentTime());
    // The long form is needed for the security id, which lies beyond the end of the short one.
    const uint32_t siLength = store ? ntfs_si::kSizeV3 : ntfs_si::kSizeV1;
    Attribute* a = rec->AppendResidentAttribute(siLength, nullptr, 0);
    if (a == nullptr)
        return fail(api::kErrNoMemory);
    a->SetType(kAttrStandardInformation);
    uint8_t* v = a->Bytes() + a->ValueOffset();
    for (size_t t = 0; t < 4; ++t)
        NtfsStore64(v, 8 * t, now);
    NtfsStore32(v, ntfs_si::kFileAttributes, si);
    if (store)
        NtfsStore32(v, ntfs_si::kSecurityId, securityId);

    // The name follows the fixed fields and takes two bytes per character: with the fixed part of
    // 66 bytes, a 5-character name needs 66 + 10 = 76.
    const uint32_t fnLength = ntfs_fn::kName + 2 * length;
    a = rec->AppendResidentAttribute(fnLength, nullptr, 0);
    if (a == nullptr)
        return fail(api::kErrNoMemory);
    a->SetType(kAttrFileName);
    // Marks the value as one that is also held in an index, here the parent directory's.
    a->Bytes()[ntfs_attr::kResidentFlags] = ntfs_attr::kResidentIndexed;
    v = a->Bytes() + a->ValueOffset();
    // The value begins with the reference to the parent directory, which is this record, not the
    // new one.
    Reference().Store(v);
    for (size_t t = 0; t < 4; ++t)
        NtfsStore64(v, ntfs_fn::kCreation + 8 * t, now);
    // The directory bit is stored only in the name's copy of the attributes; the standard
    // information was written without it.
    NtfsStore32(v, ntfs_fn::kFileAttributes, directory ? si | ntfs_fa::kDirectoryIndex : si);
    // The cast cannot cut the length off, since it was checked against the maximum at the start.
    v[ntfs_fn::kNameLength] = uint8_t(length);
    v[ntfs_fn::kNamespace] = ntfs_fn::kNamespacePosix;
    std::memcpy(v + ntfs_fn::kName, name, 2u * length);
    NtfsStore16(rec->Image(), ntfs_rec::kLinkCount, 1);

    if (!store) {
        uint8_t* descriptor = nullptr;
        uint32_t dl = 0;
        if (GetSecurity(&descriptor, &dl) != api::kOk)
            descriptor = nullptr;
        auto* sd = static_cast<uint8_t*>(m_Memory->Malloc(kMaxSecurityDescriptor, 1));
        const uint32_t n = sd != nullptr ? BuildNewFileSD(descriptor, dl, directory, sd) : 0;
        m_Memory->Free(descriptor);
        // Both allocation failures leave `a` null, so the temporary buffer is freed first and a
        // single test after it covers them.
        a = sd != nullptr ? rec->AppendResidentAttribute(n, nullptr, 0) : nullptr;
        if (a != nullptr) {
            a->SetType(kAttrSecurityDescriptor);
            std::memcpy(a->Bytes() + a->ValueOffset(), sd, n);
        }
        m_Memory->Free(sd);
        if (a == nullptr)
            return fail(api::kErrNoMemory);
    }
    if (directory) {
        // 48 bytes are 16 of root fields, 16 of index header and a 16-byte end entry. Header
        // offsets count from the header itself: the first entry is at 16 and the used and
        // allocated sizes are both 16 + 16 = 32. The end entry carries no name, so the directory
        // starts empty.
        a = rec->AppendResidentAttribute(48, kI30, 4);
        if (a == nullptr)
            return fail(api::kErrNoMemory);
        a->SetType(kAttrIndexRoot);
        v = a->Bytes() + a->ValueOffset();
        // The indexed type, collation rule and index block size are thus the same as the parent's.
        std::memcpy(v, root, kRootBytes);
        uint8_t* h = v + kRootBytes;
        NtfsStore32(h, ntfs_ih::kFirstEntry, 16);
        NtfsStore32(h, ntfs_ih::kUsed, 32);
        NtfsStore32(h, ntfs_ih::kAllocated, 32);
        NtfsStore16(h + 16, ntfs_ie::kLength, 16);
        NtfsStore16(h + 16, ntfs_ie::kFlags, ntfs_ie::kFlagLast);
    } else {
        a = rec->AppendResidentAttribute(0, nullptr, 0);
        if (a == nullptr)
            return fail(api::kErrNoMemory);
        a->SetType(kAttrData);
    }
    // Here `a` is either the index root or the empty data attribute, whichever branch ran.
    NtfsStore16(a->Bytes(), ntfs_attr::kFlags, FlagsFor(si));

    // `dir` stands for this directory, which is the parent of the new record.
    r = rec->Flush(dir, false);
    if (r != api::kOk)
        return fail(r);
    const uint8_t* fn = rec->GetFileNameByType(ntfs_fn::kNamespacePosix, nullptr);
    if (fn == nullptr)
        return fail(api::kErrInconsistent);
    // Other files' flushes may have walked this index since the lookup.
    r = m_Index->AddNames(rec->Reference(), fn, true, nullptr);
    if (r != api::kOk)
        return fail(r);
    // Now this directory is the file being flushed, so the argument moves one level up to its own
    // parent. With null, the flush opens the parent by number if names have to be updated.
    r = Flush(dir != nullptr ? static_cast<CDirNtfs*>(dir->GetParent()) : nullptr, false);
    if (r != api::kOk) {
        (void)m_Index->RemoveName(fn);
        return fail(r);
    }
    return api::kOk;
}

// --- deletion ------------------------------------------------------------------

Result CFileMFTRecord::Delete() {
    api::IBaseLog* log = GetLog();
    // Attributes may lie in sub-records, and the walk below must see all of them to free their
    // clusters.
    Result r = LoadAllSubRecords();
    if (r != api::kOk)
        return r;
    const bool store = m_Volume->m_NtfsVersion >= 0x0300;
    const AttributeListEntry* cursor = nullptr;
    for (const Attribute* a = EnumAttributesEx(nullptr, &cursor); a != nullptr;
         a = EnumAttributesEx(a, &cursor)) {
        if (store)
            (void)DeleteSpecialStream(a, true);
        // Resident values own no clusters. An attribute split over several records is handled
        // once, at the segment that starts at cluster 0, and the resize there covers the whole of
        // it.
        if (a->NonResident() == 0 || a->LowestVcn() != 0)
            continue;
        CAttribute* cached = nullptr;
        // An open attribute object may know of changes its record does not hold yet, so it is
        // preferred over a fresh one built from the record. Type and name must both match.
        for (CAttribute* c : {m_DataAttr, m_OtherAttr})
            if (c != nullptr && c->IsValid() && c->Type() == a->Type() &&
                c->IsNamed(AttrName(*a), a->NameLength()))
                cached = c;
        CAttribute temp(m_Memory, m_Volume);
        if (cached == nullptr) {
            r = temp.Init(a, this, 0);
            if (r != api::kOk)
                return r;
            cached = &temp;
        }
        r = cached->Resize(0, 0, false);
        if (r != api::kOk)
            return r;
        if (cached->m_NewRuns != nullptr)
            cached->m_NewRuns->Truncate(0);
        // The record is about to go, so the emptied attribute must not count as a change to be
        // written.
        cached->m_Dirty = 0;
    }
    // The list goes only after the walk, which needs it to find attributes in sub-records. It can
    // own clusters itself when it is non-resident.
    if (m_AttrList != nullptr) {
        CAttribute& list = m_AttrList->Attr();
        if (!list.IsResident()) {
            r = list.Resize(0, 0, false);
            if (r != api::kOk)
                return r;
        }
        list.m_Dirty = 0;
        delete m_AttrList;
        m_AttrList = nullptr;
    }
    DeleteAttributeObject(m_DataAttr);
    DeleteAttributeObject(m_OtherAttr);
    if (m_Index != nullptr) {
        // Pending index changes are dropped, since the blocks they belong to have just been freed.
        m_Index->ClearDirty();
        m_Index->~CIndexName();
        m_Memory->Free(m_Index);
        m_Index = nullptr;
    }
    while (m_SubRecords != nullptr) {
        rb_node* node = m_SubRecords;
        // The node is part of the sub-record, so it leaves the tree before that memory is freed.
        node->remove(&m_SubRecords);
        CMFTRecord* sub = RecordOfNode(node);
        sub->Free();
        sub->~CMFTRecord();
        m_Memory->Free(sub);
    }
    // The record is written directly with its in-use bit cleared. Flush calls this method and then
    // goes on; the null list, index and sub-records make it pass over those steps.
    NtfsStore16(m_Buffer, ntfs_rec::kFlags, uint16_t(RecordFlags() & ~ntfs_rec::kFlagInUse));
    m_Dirty = 0;
    m_Rewrite = 0;
    r = m_Volume->ReadWriteRecord(m_Number, m_Buffer, RW_WRITE, nullptr);
    (void)m_Volume->MarkRecordAsFree(m_Number);
    // The number is given back whatever the write returned, and a write error is still reported.
    return r != api::kOk ? NTFS_FAIL(log, r) : r;
}

// --- builders ----------------------------------------------------------------------

// Places an attribute built in `temp`; a build that failed is kErrNoMemory.
static Result PlaceBuilt(CFileMFTRecord* file, CAttribute& temp, bool built) {
    if (!built)
        return NTFS_FAIL(file->GetLog(), api::kErrNoMemory);
    // The attribute is built without an owner and gets one only now, just before its insertion.
    temp.m_File = file;
    return temp.InsertIntoFile(file);
}

// `value` must hold as many bytes as the chosen form, because its full length is copied from it.
Result CFileMFTRecord::AddStdInfoAttribute(const uint8_t* value, bool longForm) {
    CAttribute temp(m_Memory, m_Volume);
    const uint32_t n = longForm ? ntfs_si::kSizeV3 : ntfs_si::kSizeV1;
    return PlaceBuilt(this, temp,
                      temp.CreateResidentAttribute(kAttrStandardInformation, value, n, n, nullptr,
                                                   0, 0) != nullptr);
}

Result CFileMFTRecord::AddFileNameAttribute(const uint8_t* value, const uint8_t* second) {
    // Either name may be null and is skipped. Each size comes from the name's own length byte, so
    // trailing bytes in the caller's buffer are ignored.
    for (const uint8_t* fn : {value, second}) {
        if (fn == nullptr)
            continue;
        CAttribute temp(m_Memory, m_Volume);
        const uint32_t n = ntfs_fn::kName + 2u * fn[ntfs_fn::kNameLength];
        const Result r = PlaceBuilt(
            this, temp,
            temp.CreateResidentAttribute(kAttrFileName, fn, n, n, nullptr, 0, 0) != nullptr);
        if (r != api::kOk)
            return r;
    }
    return api::kOk;
}

Result CFileMFTRecord::AddSecurityDescriptor(uint32_t kind) {
    uint32_t n = 0;
    // `kind` selects one of the built-in descriptors; a null result is reported as an invalid
    // argument.
    const uint8_t* sd = GetPredefinedSD(kind, &n);
    if (sd == nullptr)
        return NTFS_FAIL(GetLog(), api::kErrInvalid);
    CAttribute temp(m_Memory, m_Volume);
    return PlaceBuilt(
        this, temp,
        temp.CreateResidentAttribute(kAttrSecurityDescriptor, sd, n, n, nullptr, 0, 0) != nullptr);
}

Result CFileMFTRecord::AddEmptyDataAttribute(bool compressed, bool sparse) {
    // Compressed wins if both are asked for, the reverse of the order used for files created in a
    // directory.
    const uint16_t flags = compressed ? kAttrCompressed : sparse ? kAttrSparse : 0;
    CAttribute temp(m_Memory, m_Volume);
    return PlaceBuilt(
        this, temp,
        temp.CreateResidentAttribute(kAttrData, nullptr, 0, 0, nullptr, 0, flags) != nullptr);
}

Result CFileMFTRecord::AddNonResidentData(uint32_t type, uint64_t size, const uint16_t* name,
                                          uint32_t nameLength, bool oneRun, RunList* runs) {
    CAttribute temp(m_Memory, m_Volume);
    // The owner is set by hand because this builder does not go through PlaceBuilt: clusters are
    // allocated by the resize before the attribute enters the record.
    temp.m_File = this;
    if (temp.CreateNonResidentAttribute(type, 0, name, nameLength, 0) == nullptr)
        return NTFS_FAIL(GetLog(), api::kErrNoMemory);
    Result r = temp.Resize(size, oneRun ? -1 : 0, false);
    if (r != api::kOk)
        return r;
    // Marks the whole size as valid, so reads return what the clusters hold rather than zeros. The
    // contents have to be written separately.
    temp.MutableHeader().SetValidSize(size);
    // The caller can get a copy of the runs, as `temp` ends with this method. If the copy fails,
    // the clusters just allocated are given back.
    if (runs != nullptr && temp.Runs() != nullptr && !runs->Clone(*temp.Runs())) {
        (void)temp.Resize(0, 0, false);
        return NTFS_FAIL(GetLog(), api::kErrNoMemory);
    }
    r = temp.InsertIntoFile(this);
    // An attribute that was not inserted would leave its clusters allocated without an owner, so
    // they are freed and the insertion's error is returned.
    if (r != api::kOk)
        (void)temp.Resize(0, 0, false);
    return r;
}

Result CFileMFTRecord::AddNameRootAttribute(const uint8_t* root, const uint64_t* child,
                                            bool compressed, bool encrypted) {
    const uint16_t flags = compressed ? kAttrCompressed : encrypted ? kAttrEncrypted : 0;
    CAttribute temp(m_Memory, m_Volume);
    const Result r = temp.CreateIndexRoot(root, child, kI30, 4, flags);
    // Whatever error the index root builder gives, the caller sees kErrNoMemory.
    return PlaceBuilt(this, temp, r == api::kOk);
}

Result CFileMFTRecord::AddVolumeNameAttribute(const uint16_t* name, uint32_t length) {
    CAttribute temp(m_Memory, m_Volume);
    // `length` counts 16-bit units, while the attribute's size is in bytes.
    return PlaceBuilt(this, temp,
                      temp.CreateResidentAttribute(kAttrVolumeName, name, 2 * length, 2 * length,
                                                   nullptr, 0, 0) != nullptr);
}

Result CFileMFTRecord::AddVolumeInfo(uint16_t version, bool dirty) {
    uint8_t value[12] = {};
    // The major version is the high byte: 0x0301 is stored as 3 and then 1.
    value[8] = uint8_t(version >> 8);
    value[9] = uint8_t(version);
    NtfsStore16(value, kVolumeInfoFlags, dirty ? kVolumeFlagDirty : 0);
    CAttribute temp(m_Memory, m_Volume);
    return PlaceBuilt(this, temp,
                      temp.CreateResidentAttribute(kAttrVolumeInformation, value, 12, 12, nullptr,
                                                   0, 0) != nullptr);
}

// --- $Volume -------------------------------------------------------------------

Result CFileMFTRecord::UpdateVolume(const uint16_t* name, uint32_t length, VolumeState state,
                                    bool* changed, uint32_t* stored) {
    api::IBaseLog* log = GetLog();
    *changed = false;
    if (name == nullptr && state == kVolumeUnchanged)
        return api::kOk;
    if (m_Buffer == nullptr)
        return NTFS_FAIL(log, api::kErrInconsistent);
    // What does not reach the disk does not stay in memory either.
    CFileSnapshot before(this);
    // The snapshot is taken before the first change, so any failure below can put the old label
    // and flags back together.
    Result r = before.Take();
    if (r != api::kOk)
        return r;
    if (name != nullptr) {
        // The limit counts characters, while the attribute definition gives bytes: a maximum of
        // 256 bytes allows 128 characters. Without a definition 128 is used.
        uint32_t max = 128;
        if (const uint8_t* def = m_Volume->QueryAttrDefEntry(kAttrVolumeName))
            max = uint32_t(NtfsLoad64(def, kAttrDefMaxSize) / 2);
        // A label that is too long is cut, not refused; `stored` tells the caller how much was
        // kept.
        if (length > max)
            length = max;
        if (stored != nullptr)
            *stored = length;
        *changed = true;
        // The old label is removed first, and an empty new one adds nothing, so length 0 deletes
        // the label.
        r = RemoveAttribute(kAttrVolumeName, nullptr, 0, false, nullptr);
        if (r == api::kOk && length != 0)
            r = AddVolumeNameAttribute(name, length);
    }
    if (r == api::kOk && state != kVolumeUnchanged) {
        // Looked up only after the label step, which may shift attributes within the record and
        // leave an earlier pointer stale.
        Attribute* info = FindAttribute(nullptr, kAttrVolumeInformation, nullptr, 0, nullptr);
        if (ResidentValue(info, 12) == nullptr) {
            r = NTFS_FAIL(log, api::kErrInconsistent);
        } else {
            uint8_t* v = info->Bytes() + info->ValueOffset();
            const uint16_t flags = NtfsLoad16(v, kVolumeInfoFlags);
            // Only the dirty bit changes and the other flags are kept: 0x0003 becomes 0x0002 when
            // the volume is marked clean.
            const uint16_t wanted = state == kVolumeDirty ? uint16_t(flags | kVolumeFlagDirty)
                                                          : uint16_t(flags & ~kVolumeFlagDirty);
            // If the bit already has the wanted value nothing is marked, so repeated calls cause
            // no write.
            if (wanted != flags) {
                NtfsStore16(v, kVolumeInfoFlags, wanted);
                *changed = true;
                // The value was edited in place, so the record has to be told that it changed.
                MarkDirty(nullptr);
            }
        }
    }
    if (r == api::kOk && *changed)
        r = Flush(static_cast<CDirNtfs*>(m_Volume->GetRoot()), false);
    if (r != api::kOk) {
        // After the old contents are back, the dirty marks and the link go too, or a later flush
        // would still treat this file as changed.
        before.Restore();
        ClearDirtyEx();
        m_DirtyLink.Unlink();
        *changed = false;
    }
    return r;
}

}  // namespace VOZD
