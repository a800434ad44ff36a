// A file's names and their directory entries: hard links, removing names
// with their Win32/DOS partners, explicit short names, the parent a name
// leads to and the information record applied to the file. A name and its
// index entry come and go together: a step that fails puts back what the
// one before it did.
#include <cstring>

#include "vozd/src/ntfs/attr_list.h"
#include "vozd/src/ntfs/attrib.h"
#include "vozd/src/ntfs/dirntfs.h"
#include "vozd/src/ntfs/frecord.h"
#include "vozd/src/ntfs/index.h"
#include "vozd/src/ntfs/ntfs_fs.h"
#include "vozd/src/upcase.h"

namespace VOZD {

namespace {

// Smallest key RemoveFileName will read: an NTFS name value has its text at byte 66, so 68 leaves
// room for one UTF-16 unit.
constexpr uint32_t kFileNameMin = 68;
// Stack buffers of this size take any name value, since the length is one byte: 66 + 2 * 255 = 576
// bytes.
constexpr uint32_t kNameValueMax = ntfs_fn::kName + 2 * ntfs_fn::kMaxNameLength;

// The length counts UTF-16 units, not bytes: a name of 8 units gives 66 + 16 = 82. The byte is
// taken as it stands, so a value read from an index entry has to be checked against its key length
// first.
uint32_t ValueLength(const uint8_t* fn) {
    return ntfs_fn::kName + 2u * fn[ntfs_fn::kNameLength];
}

// 0xFF means that no partner exists. It is the answer for POSIX names and for names that are Win32
// and DOS at once, so removing one of those takes no second name along.
uint8_t PartnerType(uint8_t type) {
    return type == ntfs_fn::kNamespaceWin32 ? ntfs_fn::kNamespaceDos
           : type == ntfs_fn::kNamespaceDos ? ntfs_fn::kNamespaceWin32
                                            : 0xFF;
}

}  // namespace

// Finds the attribute by the address of its value, not by its content, so `value` must point into
// one of this file's records; a copy of the name is not found. On success the cursor stands at the
// list entry of the attribute, which the removal needs.
const Attribute* CFileMFTRecord::NameAttribute(const uint8_t* value,
                                               const AttributeListEntry** cursor) {
    const AttributeListEntry* local = nullptr;
    const AttributeListEntry** cur = cursor != nullptr ? cursor : &local;
    *cur = nullptr;
    const Attribute* a = nullptr;
    // With an attribute list, a null result alone does not end the scan: it goes on while the
    // cursor still stands at an entry.
    while ((a = FindAttributeEx(a, cur, kAttrFileName, nullptr, 0, nullptr, nullptr)) != nullptr ||
           (m_AttrList != nullptr && *cur != nullptr)) {
        if (a != nullptr && a->NonResident() == 0 && AttrValue(*a) == value)
            return a;
        if (m_AttrList == nullptr && a == nullptr)
            break;
    }
    return nullptr;
}

// Takes the pointer that a lookup such as GetFileNameByName gave. A copied value or null matches
// nothing and gives kErrInconsistent. After success the pointer must not be used again, because
// the attribute under it is gone.
Result CFileMFTRecord::RemoveNameAttribute(const uint8_t* value) {
    const AttributeListEntry* cursor = nullptr;
    const Attribute* a = NameAttribute(value, &cursor);
    if (a == nullptr)
        return NTFS_FAIL(GetLog(), api::kErrInconsistent);
    // The cursor goes along so that the attribute and its list entry are deleted together.
    return RemoveAttributeSegment(const_cast<Attribute*>(a), cursor);
}

// The value may be a copy held anywhere: its size comes from its own length byte, a temporary
// attribute is built from it, and InsertIntoFile picks the record that takes it.
Result CFileMFTRecord::InsertNameAttribute(const uint8_t* value) {
    CAttribute temp(m_Memory, m_Volume);
    temp.m_File = this;
    const uint32_t n = ValueLength(value);
    if (temp.CreateResidentAttribute(kAttrFileName, value, n, n, nullptr, 0, 0) == nullptr)
        return NTFS_FAIL(GetLog(), api::kErrNoMemory);
    return temp.InsertIntoFile(this);
}

// Adds a hard link: builds the value, enters it in the index of the directory, then adds the
// attribute to this file. The attribute comes last, so a refusal by the index leaves this file as
// it was.
Result CFileMFTRecord::AddName(const uint16_t* name, uint32_t length, CDirNtfs* dir) {
    api::IBaseLog* log = GetLog();
    if (length == 0 || length > ntfs_fn::kMaxNameLength || dir == nullptr ||
        dir->Record() == nullptr)
        return NTFS_FAIL(log, api::kErrInvalid);
    CFileMFTRecord* parent = dir->Record();
    Result r = parent->InitIndex();
    if (r != api::kOk)
        return r;
    uint8_t value[kNameValueMax] = {};
    r = FillAttrFName(nullptr, value + ntfs_fn::kCreation);
    if (r != api::kOk)
        return r;
    // The parent reference fills the first 8 bytes of the value. Other methods compare just these
    // bytes to tell whether two names lie in the same directory.
    parent->Reference().Store(value);
    value[ntfs_fn::kNameLength] = uint8_t(length);
    // A POSIX name has no partner type, so a later RemoveFileName takes out this link alone.
    value[ntfs_fn::kNamespace] = ntfs_fn::kNamespacePosix;
    std::memcpy(value + ntfs_fn::kName, name, 2u * length);
    r = parent->m_Index->AddNames(Reference(), value, true, nullptr);
    if (r != api::kOk)
        return r;
    r = InsertNameAttribute(value);
    if (r != api::kOk)
        (void)parent->m_Index->RemoveName(value);
    return r;
}

// Removes the name behind a directory entry, and its Win32 or DOS partner in the same directory,
// from the index and from the file. With `force`, a malformed entry counts as done and an entry
// without a matching attribute is still taken out of the index. `removed` receives copies for
// RestoreNames.
Result CFileMFTRecord::RemoveFileName(const uint8_t* entry, CIndexName* index, bool force,
                                      RemovedNames* removed) {
    // Cleared before the first return, so that RestoreNames does nothing after an early failure.
    if (removed != nullptr)
        removed->hasName = removed->hasPartner = false;
    const auto* e = reinterpret_cast<const NtfsDirEntry*>(entry);
    // The length check comes before the copy below: a key whose length byte promises more than the
    // entry holds would be read past its end.
    if (e->KeyLength() < kFileNameMin || ValueLength(e->Key()) > e->KeyLength())
        return force ? api::kOk : api::kErrNotFound;
    // The entry lies in a node that the removal rewrites.
    uint8_t key[kNameValueMax];
    std::memcpy(key, e->Key(), ValueLength(e->Key()));
    // The key starts with the parent reference and so serves as the parent argument too. That
    // keeps apart hard links with the same name in different directories.
    const uint8_t* fn = GetFileNameByName(reinterpret_cast<const uint16_t*>(key + ntfs_fn::kName),
                                          key[ntfs_fn::kNameLength], key, nullptr);
    if (fn == nullptr && !force)
        return api::kErrNotFound;
    Result r = index->RemoveName(key);
    // An entry that is already missing counts as removed, and the attribute is still dealt with.
    if (r != api::kOk && r != api::kErrNotFound)
        return r;
    // Only a forced call gets here without an attribute; the index entry was all there was to
    // remove.
    if (fn == nullptr)
        return api::kOk;
    RemovedNames local;
    RemovedNames& out = removed != nullptr ? *removed : local;
    // Copied now because `fn` points into the record and is lost once the attribute is deleted;
    // the undo steps work from the copy.
    std::memcpy(out.name, fn, ValueLength(fn));
    out.hasName = true;
    out.hasPartner = false;
    const uint8_t type = PartnerType(fn[ntfs_fn::kNamespace]);
    if (type != 0xFF) {
        const uint8_t* p = GetFileNameByType(type, nullptr);
        // A partner counts only if its 8-byte parent reference equals that of the key. A file with
        // links in several directories can have a DOS name that belongs to another one.
        if (p != nullptr && std::memcmp(p, key, 8) == 0) {
            std::memcpy(out.partner, p, ValueLength(p));
            out.hasPartner = true;
        }
    }
    const MFTReference self = Reference();
    if (out.hasPartner) {
        r = index->RemoveName(out.partner);
        if (r != api::kOk && r != api::kErrNotFound) {
            (void)index->AddNames(self, key, true, nullptr);
            // The first index entry has been put back and no attribute was touched, so the caller
            // must find nothing to restore.
            out.hasName = false;
            return r;
        }
    }
    r = RemoveNameAttribute(fn);
    if (r == api::kOk && out.hasPartner) {
        // Looked up again from the copy: deleting the first attribute can shift what follows it in
        // the record, so the earlier pointer no longer serves.
        const uint8_t* p =
            GetFileNameByName(reinterpret_cast<const uint16_t*>(out.partner + ntfs_fn::kName),
                              out.partner[ntfs_fn::kNameLength], out.partner, nullptr);
        // If the partner stays, the first name returns to the file; the block below then enters
        // both in the index again.
        if (p != nullptr && (r = RemoveNameAttribute(p)) != api::kOk)
            (void)InsertNameAttribute(out.name);
    }
    if (r != api::kOk) {
        (void)index->AddNames(self, out.name, true, out.hasPartner ? out.partner : nullptr);
        out.hasName = out.hasPartner = false;
        return r;
    }
    return api::kOk;
}

// Reverse of RemoveFileName, fed with the copies it filled. The attributes come back first and the
// index entries second; a failure at either stage takes out again what was inserted here.
Result CFileMFTRecord::RestoreNames(CIndexName* index, const RemovedNames& names) {
    if (!names.hasName)
        return api::kOk;
    Result r = InsertNameAttribute(names.name);
    if (r == api::kOk && names.hasPartner && (r = InsertNameAttribute(names.partner)) != api::kOk)
        (void)RemoveNameAttribute(
            GetFileNameByName(reinterpret_cast<const uint16_t*>(names.name + ntfs_fn::kName),
                              names.name[ntfs_fn::kNameLength], names.name, nullptr));
    if (r != api::kOk)
        return r;
    r = index->AddNames(Reference(), names.name, true, names.hasPartner ? names.partner : nullptr);
    if (r != api::kOk) {
        // The partner is skipped when there was none, because its buffer was then not filled by
        // RemoveFileName.
        for (const uint8_t* v : {names.partner, names.name}) {
            if (v == names.partner && !names.hasPartner)
                continue;
            const uint8_t* fn =
                GetFileNameByName(reinterpret_cast<const uint16_t*>(v + ntfs_fn::kName),
                                  v[ntfs_fn::kNameLength], v, nullptr);
            if (fn != nullptr)
                (void)RemoveNameAttribute(fn);
        }
    }
    return r;
}

// Removes the names of this file that match in exact UTF-16 spelling and in the record number of
// the directory. The search starts afresh after a removal, since the record has changed, and
// having no match is success.
Result CFileMFTRecord::DeleteFileName(CIndexName* index, const uint16_t* name, uint8_t length) {
    const uint32_t dir = index->Record() != nullptr ? index->Record()->m_Number : 0;
    for (;;) {
        const uint8_t* fn = FindName(nullptr, [&](const uint8_t* v) {
            return NtfsLoad32(v, ntfs_fn::kParent) == dir && v[ntfs_fn::kNameLength] == length &&
                   std::memcmp(v + ntfs_fn::kName, name, 2u * length) == 0;
        });
        if (fn == nullptr)
            return api::kOk;
        const Result r = index->RemoveName(fn);
        // A missing index entry does not stop the removal of the attribute. Any other error
        // returns before the attribute is touched, so the two stay in step.
        if (r != api::kOk && r != api::kErrNotFound)
            return r;
        const Result s = RemoveNameAttribute(fn);
        if (s != api::kOk)
            return s;
    }
}

// Removes one name of the given type and returns success if there is none. The directory is found
// from the parent number inside the name, so the caller need not have it open.
Result CFileMFTRecord::DeleteFileNameByType(uint8_t type) {
    const uint8_t* fn = GetFileNameByType(type, nullptr);
    if (fn == nullptr)
        return api::kOk;
    auto* root = static_cast<CDirNtfs*>(m_Volume->GetRoot());
    if (root == nullptr)
        return NTFS_FAIL(GetLog(), api::kErrInvalid);
    // The copy outlives the work on the index and the flush, after which the attribute is looked
    // up again.
    uint8_t copy[kNameValueMax];
    std::memcpy(copy, fn, ValueLength(fn));
    CDirNtfs* parent = nullptr;
    Result r = root->OpenDirByRec(NtfsLoad32(copy, ntfs_fn::kParent), nullptr, true, &parent);
    if (r != api::kOk)
        return r;
    r = parent->Record()->m_Index->RemoveName(copy);
    // The flush runs even if the removal failed, but the error of the removal is reported first.
    // The attribute goes only after both have succeeded.
    const Result f = parent->Flush(true);
    if (r != api::kOk && r != api::kErrNotFound)
        return r;
    if (f != api::kOk)
        return f;
    fn = GetFileNameByName(reinterpret_cast<const uint16_t*>(copy + ntfs_fn::kName),
                           copy[ntfs_fn::kNameLength], copy, nullptr);
    return fn != nullptr ? RemoveNameAttribute(fn) : api::kOk;
}

// Removes name attributes only and leaves directory indexes alone. An error ends the loop with the
// remaining names in place.
Result CFileMFTRecord::DeleteAllFileNames() {
    for (;;) {
        const uint8_t* fn = FindName(nullptr, [](const uint8_t*) { return true; });
        if (fn == nullptr)
            return api::kOk;
        const Result r = RemoveNameAttribute(fn);
        if (r != api::kOk)
            return r;
    }
}

// Goes through the names in turn until a parent directory opens, so one unreadable parent does not
// hide the others. Null means that the volume has no root object or that no parent could be
// opened.
CDirNtfs* CFileMFTRecord::GetAnyParent() {
    auto* root = static_cast<CDirNtfs*>(m_Volume->GetRoot());
    if (root == nullptr)
        return nullptr;
    const AttributeListEntry* cursor = nullptr;
    uint32_t seen = 0;
    for (;;) {
        uint32_t position = 0;
        // `position` starts at 0 on each pass and the test accepts only number `seen`: with `seen`
        // at 2 it turns down positions 0 and 1 and takes the next.
        const uint8_t* fn = FindName(&cursor, [&](const uint8_t*) { return position++ == seen; });
        if (fn == nullptr)
            return nullptr;
        ++seen;
        CDirNtfs* dir = nullptr;
        const uint32_t parent = NtfsLoad32(fn, ntfs_fn::kParent);
        if (root->OpenDirEx(parent, nullptr, &dir, nullptr) == api::kOk)
            return dir;
        if (GetLog() != nullptr)
            GetLog()->Trace(2, 0, "Can't open parent directory %x to update indexes", parent);
    }
}

// --- short names ---------------------------------------------------------------

Result CFileMFTRecord::SetShortFileName(const uint16_t* shortName, uint8_t length, CDirNtfs* dir,
                                        CFSObject* object, bool tolerate) {
    // Gives the object's primary name in `dir` an explicit short name. Conflicts are checked and
    // both new values are built before anything is deleted, so the early returns leave the names
    // unchanged.
    api::IBaseLog* log = GetLog();
    if (length == 0)
        return api::kOk;
    // The limit is 12 units, as in an 8.3 name: 8 + 1 + 3. `upper` and `dosName` are sized for it.
    if (length >= 13 || dir == nullptr || dir->Record() == nullptr || object == nullptr)
        return NTFS_FAIL(log, api::kErrInvalid);
    // With `tolerate`, a short name that is taken or reserved is passed over: the call succeeds
    // and changes nothing.
    const Result clash = tolerate ? api::kOk : api::kErrExists;
    if (shortName[0] == '.' && (length == 1 || (length == 2 && shortName[1] == '.')))
        return clash;
    Result r = dir->Record()->InitIndex();
    if (r != api::kOk)
        return r;
    CIndexName* index = dir->Record()->m_Index;
    auto taken = [&](const uint16_t* n, uint32_t l) -> Result {
        uint8_t* e = nullptr;
        const Result x = dir->ReadDirEntryW(n, l, false, &e, nullptr);
        if (x != api::kOk)
            return x;
        // An entry that leads back to this same file is no conflict, as when the short name equals
        // the present long one.
        if (e != nullptr &&
            reinterpret_cast<const NtfsDirEntry*>(e)->Reference().number != m_Number)
            return api::kErrExists;
        return api::kOk;
    };
    r = taken(shortName, length);
    if (r != api::kOk)
        return r == api::kErrExists ? clash : r;
    uint16_t upper[13];
    std::memcpy(upper, shortName, 2u * length);
    UppercaseStringN(upper, length, m_Volume->m_Upcase);
    // On a case-sensitive mount the first lookup would miss an entry spelled in upper case, and
    // upper case is what gets stored. The second lookup is left out if the name has no letters to
    // change.
    if (std::memcmp(upper, shortName, 2u * length) != 0 &&
        (m_Volume->GetMountFlags() & kNtfsOptCaseSensitive) != 0) {
        r = taken(upper, length);
        if (r != api::kOk)
            return r == api::kErrExists ? clash : r;
    }
    uint8_t kind = 0;
    uint32_t primaryLength = 0;
    const auto* primary =
        static_cast<const uint16_t*>(object->GetName(&kind, false, &primaryLength));
    const MFTReference parentRef = dir->Record()->Reference();
    uint8_t parentBytes[8];
    parentRef.Store(parentBytes);
    // The primary name must be UTF-16, fit the one-byte length and be a name of this file in this
    // directory; otherwise the call is invalid.
    const uint8_t* fn = primary != nullptr && kind == kNameUtf16 && primaryLength <= 255
                            ? GetFileNameByName(primary, primaryLength, parentBytes, nullptr)
                            : nullptr;
    if (fn == nullptr)
        return NTFS_FAIL(log, api::kErrInvalid);
    uint8_t longName[kNameValueMax];
    std::memcpy(longName, fn, ValueLength(fn));
    uint8_t dosName[ntfs_fn::kName + 2 * 12];
    bool pair = true;
    // If both names differ at most in case, one entry serves as both: "Readme.txt" with
    // "README.TXT" keeps its own spelling and only its namespace changes. Otherwise a Win32 and
    // DOS pair is built.
    if (primaryLength == length &&
        CompareNtfsNames(primary, primaryLength, shortName, length, m_Volume->m_Upcase) == 0) {
        if (longName[ntfs_fn::kNamespace] == ntfs_fn::kNamespaceWin32AndDos)
            return api::kOk;
        longName[ntfs_fn::kNamespace] = ntfs_fn::kNamespaceWin32AndDos;
        pair = false;
    } else {
        const uint8_t* dos = GetFileNameByType(ntfs_fn::kNamespaceDos, nullptr);
        // The wanted pair is already there, so the names need not be rewritten.
        if (longName[ntfs_fn::kNamespace] == ntfs_fn::kNamespaceWin32 && dos != nullptr &&
            std::memcmp(dos, parentBytes, 8) == 0 && dos[ntfs_fn::kNameLength] == length &&
            std::memcmp(dos + ntfs_fn::kName, upper, 2u * length) == 0)
            return api::kOk;
        longName[ntfs_fn::kNamespace] = ntfs_fn::kNamespaceWin32;
        // This copies the length and namespace bytes of the long name as well, so the two stores
        // below must come after it.
        std::memcpy(dosName, longName, ntfs_fn::kName);
        dosName[ntfs_fn::kNameLength] = length;
        dosName[ntfs_fn::kNamespace] = ntfs_fn::kNamespaceDos;
        std::memcpy(dosName + ntfs_fn::kName, upper, 2u * length);
    }
    // The old names go, then the new set comes; a failure puts the
    // primary name back as it was.
    uint8_t original[kNameValueMax];
    // Taken from the record and not from `longName`, whose namespace byte was changed above.
    std::memcpy(original, fn, ValueLength(fn));
    for (uint8_t type :
         {ntfs_fn::kNamespaceWin32, ntfs_fn::kNamespaceDos, ntfs_fn::kNamespaceWin32AndDos}) {
        r = DeleteFileNameByType(type);
        if (r != api::kOk)
            break;
    }
    // The passes by type do not cover a POSIX name, so the primary is also removed by its
    // spelling. If a pass has already taken it, this finds nothing and succeeds.
    if (r == api::kOk)
        r = DeleteFileName(index, primary, uint8_t(primaryLength));
    if (r == api::kOk)
        r = index->AddNames(Reference(), longName, true, pair ? dosName : nullptr);
    if (r == api::kOk) {
        r = InsertNameAttribute(longName);
        if (r == api::kOk && pair) {
            r = InsertNameAttribute(dosName);
            if (r != api::kOk)
                (void)RemoveNameAttribute(GetFileNameByType(ntfs_fn::kNamespaceWin32, nullptr));
        }
        // The index entries went in first, so a failed attribute means that they have to come out
        // again.
        if (r != api::kOk) {
            (void)index->RemoveName(longName);
            if (pair)
                (void)index->RemoveName(dosName);
        }
    }
    if (r != api::kOk) {
        // The failure may have come before the primary was deleted; it is added back only if it is
        // really gone, index entry first.
        if (GetFileNameByName(primary, primaryLength, parentBytes, nullptr) == nullptr &&
            index->AddNames(Reference(), original, true, nullptr) == api::kOk &&
            InsertNameAttribute(original) != api::kOk)
            (void)index->RemoveName(original);
        return NTFS_FAIL(log, r);
    }
    MarkDirty(nullptr);
    return object->SetAltName(kNameUtf16, shortName, length);
}

// --- the information record ----------------------------------------------------

Result CFileMFTRecord::SetObjectInfo(const FileInfo* info, uint32_t mask) {
    // Applies the fields that `mask` selects. The new attribute bits are worked out first, a
    // resize follows, and the times, sizes and bits are then written in one transaction.
    api::IBaseLog* log = GetLog();
    const Attribute* a = FindAttribute(nullptr, kAttrStandardInformation, nullptr, 0, nullptr);
    if (a == nullptr || a->NonResident() != 0 || !AttrSound(*a) ||
        a->ValueLength() < ntfs_si::kSizeV1)
        return NTFS_FAIL(log, api::kErrInconsistent);
    const uint32_t old = NtfsLoad32(AttrValue(*a), ntfs_si::kFileAttributes);
    uint32_t attributes = old;
    bool change = false;
    if ((mask & kSetAttributes) != 0) {
        // Only the bits in 0x27 are replaced: an old value of 0x2020 with a requested 0x1 gives
        // 0x2001. This branch, the one that sets bits and the one that clears them exclude each
        // other, and the first that matches wins.
        attributes = (attributes & ~0x27u) | (info->attributes & 0x27u);
        change = true;
    } else if ((mask & 0x80) != 0) {
        attributes |= info->attributes;
        change = true;
    } else if ((mask & 0x100) != 0) {
        attributes &= ~info->attributes;
        change = true;
    }
    if ((mask & kSetAttributes2) != 0) {
        // Replaces the whole value, including what the branches above have just worked out.
        attributes = info->attributes2;
        change = true;
    }
    if ((mask & 0x200) != 0) {
        // 0x92 is octal 222. Mode 0644 shares a bit with it, so bit 0 is cleared; mode 0444 shares
        // none, so bit 0 is set. Nothing is marked as changed if the bit was already right.
        const uint32_t ro = (info->mode & 0x92) != 0 ? attributes & ~1u : attributes | 1u;
        if (ro != attributes) {
            attributes = ro;
            change = true;
        }
    }
    const bool system = IsProtectedRecord(m_Volume, m_Number);
    // Protected records keep these two bits whatever the caller asked for.
    if (change && system)
        attributes |= 0x6;
    uint64_t size = 0, allocated = 0;
    const bool sizes = (mask & kSetDataSize) != 0;
    if (sizes) {
        if (system)
            return NTFS_FAIL(log, api::kErrWrite);
        // The smaller of the two values, so the valid length cannot pass the end of the data:
        // 10000 with a size of 4096 gives 4096.
        const uint64_t valid =
            info->driverValue64[0] < info->dataSize ? info->driverValue64[0] : info->dataSize;
        size = info->dataSize;
        CAttribute* data = nullptr;
        Result r = LoadAttributeEx(&data, kAttrData, nullptr, 0, nullptr, true, 0, 0);
        if (r == api::kOk)
            r = data->SetSizeEx(size, &valid, nullptr, false, nullptr);
        if (r == api::kOk)
            r = data->UpdateInFile(this);
        if (r != api::kOk)
            return r;
        // Read after the resize, so that the new allocation is what gets recorded with the new
        // size.
        allocated = data->ReportedAllocation();
    }
    Result r = m_Volume->StartTransaction();
    if (r != api::kOk)
        return r;
    // A null pointer stands for a field the mask did not select.
    r = SetTimeOrSizeOrAttributes((mask & kSetCreationTime) != 0 ? &info->creationTime : nullptr,
                                  (mask & kSetWriteTime) != 0 ? &info->writeTime : nullptr,
                                  (mask & 0x20) != 0 ? &info->changeTime : nullptr,
                                  (mask & kSetAccessTime) != 0 ? &info->accessTime : nullptr,
                                  sizes ? &size : nullptr, sizes ? &allocated : nullptr,
                                  change ? &attributes : nullptr, nullptr);
    if (r != api::kOk) {
        (void)m_Volume->AbortTransaction();
        return r;
    }
    return m_Volume->EndTransaction();
}

}  // namespace VOZD
