// Changing a file's streams, attribute flags, extended attributes and
// security descriptor, and keeping the volume's object-id and reparse
// indexes in step with the attributes they list.
#include <cstring>

#include "vozd/src/ntfs/attr_list.h"
#include "vozd/src/ntfs/attrib.h"
#include "vozd/src/ntfs/dirntfs.h"
#include "vozd/src/ntfs/frecord.h"
#include "vozd/src/ntfs/ntfs_fs.h"
#include "vozd/src/ntfs/secure.h"
#include "vozd/src/unicode_string.h"

namespace VOZD {

namespace {

// Bounds the unpacked extended attributes, 262144 bytes: ReadEa refuses a stored size above it
// before allocating, and SetEa refuses an entry that would grow the list past it.
constexpr uint32_t kEaMax = 0x40000;

// Runs `fn` inside a volume transaction, which ends, or is abandoned when
// `fn` fails.
template <class Fn>
Result InTransaction(CFileSystemNtfs* vol, Fn fn) {
    // A failed start returns at once without an abort, since there is no open transaction to
    // abandon.
    Result r = vol->StartTransaction();
    if (r != api::kOk)
        return r;
    r = fn();
    // The result of the abort is dropped on purpose, so the caller gets the error from `fn` that
    // caused it. A failure while ending the transaction, in contrast, becomes the result.
    if (r != api::kOk) {
        (void)vol->AbortTransaction();
        return r;
    }
    return vol->EndTransaction();
}

// Tells whether SetSecurity may keep the descriptor in the volume's shared store, with only an id
// in the file. Below version 3.0, and for records 3, 4, 5 and 7, the descriptor goes into the
// file's own attribute.
bool UsesStore(const CFileMFTRecord* rec) {
    const uint32_t n = rec->m_Number;
    return rec->m_Volume->m_NtfsVersion >= 0x0300 && n != 3 && n != 4 && n != 5 && n != 7;
}

// The first bytes of an attribute's value (resident or not); how many.
uint32_t ReadHead(CFileMFTRecord* file, const Attribute* a, uint8_t* out, uint32_t want) {
    // A resident value is copied straight from the record, but only after AttrSound has accepted
    // the header whose length and offset are used. A failure gives 0, the same as an empty value,
    // so callers compare the count with what they need.
    if (a->NonResident() == 0) {
        if (!AttrSound(*a))
            return 0;
        const uint32_t n = a->ValueLength() < want ? a->ValueLength() : want;
        std::memcpy(out, AttrValue(*a), n);
        return n;
    }
    CAttribute temp(file->m_Memory, file->m_Volume);
    uint64_t got = 0;
    if (temp.Init(a, file, 0) != api::kOk || temp.Read(0, out, want, &got) != api::kOk)
        return 0;
    return uint32_t(got);
}

}  // namespace

// --- streams -----------------------------------------------------------------

Result CFileMFTRecord::WriteStream(uint8_t kind, const void* name, uint32_t nameLength,
                                   uint64_t offset, const void* buffer, uint32_t size,
                                   uint32_t* done) {
    // Cleared first, so that an early return on a bad name reports zero bytes.
    if (done != nullptr)
        *done = 0;
    CUnicodeString s(m_Memory);
    Result r = s.Init(kind, name, nameLength, m_Volume->GetStringManager(), true);
    if (r != api::kOk)
        return r;
    // An empty name would address the unnamed data attribute, the file's main content, so it is
    // refused here. The length counts 16-bit units after conversion, not the bytes passed in.
    if (s.Length() == 0 || s.Length() > 255)
        return NTFS_FAIL(GetLog(), api::kErrInvalid);
    uint64_t written = 0;
    r = InTransaction(m_Volume, [&] {
        return WriteEx(kAttrData, s.Buffer(), s.Length(), nullptr, offset, buffer, size, 0,
                       &written, true);
    });
    // Stored whatever the transaction's outcome, so the result has to be checked before this count
    // is relied on.
    if (done != nullptr)
        *done = uint32_t(written);
    return r;
}

// Removes a named data stream. A stream that does not exist counts as success, because
// RemoveAndFreeAttribute returns kOk when its search finds nothing. The empty name is refused both
// before and after conversion, as it would select the file's main data.
Result CFileMFTRecord::RemoveStream(uint8_t kind, const void* name, uint32_t nameLength) {
    CUnicodeString s(m_Memory);
    if (nameLength == 0)
        return NTFS_FAIL(GetLog(), api::kErrInvalid);
    Result r = s.Init(kind, name, nameLength, m_Volume->GetStringManager(), true);
    if (r != api::kOk)
        return r;
    if (s.Length() == 0)
        return NTFS_FAIL(GetLog(), api::kErrInvalid);
    return InTransaction(m_Volume, [&] {
        // Drops the cached object of this stream before the removal, which then works from the
        // attribute as it stands in the record.
        if (m_OtherAttr != nullptr && m_OtherAttr->IsValid() && m_OtherAttr->Type() == kAttrData &&
            m_OtherAttr->IsNamed(s.Buffer(), s.Length()))
            DeleteAttributeObject(m_OtherAttr);
        return RemoveAndFreeAttribute(kAttrData, s.Buffer(), s.Length(), nullptr);
    });
}

// Loads the attribute, empties it and gives it the wanted flags, so content already under that
// name is lost. Two kinds then affect the rest of the file: an unnamed reparse point sets the
// file's reparse flag, and a named logged utility stream makes the unnamed data non-resident. No
// transaction is started here.
Result CFileMFTRecord::CreateStreamEx(uint32_t type, const uint16_t* name, uint32_t nameLength,
                                      uint16_t flags) {
    CAttribute* a = nullptr;
    Result r = LoadAttributeEx(&a, type, name, nameLength, nullptr, true, flags, 0);
    if (r == api::kOk)
        r = a->Resize(0, 0, false);
    if (r == api::kOk && a->Flags() != flags) {
        // Another header form: an empty attribute takes it resident.
        if (!a->IsResident())
            r = a->MakeResident(nullptr, nullptr);
        if (r == api::kOk) {
            NtfsStore16(a->m_Header, ntfs_attr::kFlags, flags);
            a->MarkChanged();
        }
    }
    if (r == api::kOk)
        r = a->UpdateInFile(this);
    if (r != api::kOk)
        return r;
    // Searched only after UpdateInFile, which may move attributes within the record. The current
    // flags are needed because SetTimeOrSizeOrAttributes is given the complete flag word, not just
    // the bit to add.
    const Attribute* si = FindAttribute(nullptr, kAttrStandardInformation, nullptr, 0, nullptr);
    const uint32_t attrs =
        si != nullptr && si->NonResident() == 0 && si->ValueLength() >= ntfs_si::kSizeV1
            ? NtfsLoad32(AttrValue(*si), ntfs_si::kFileAttributes)
            : 0;
    if (type == kAttrReparsePoint && nameLength == 0) {
        const uint32_t set = attrs | ntfs_fa::kReparse;
        return SetTimeOrSizeOrAttributes(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &set,
                                         nullptr);
    }
    if (type != kAttrLoggedUtilityStream || nameLength == 0)
        return api::kOk;
    static const uint16_t kEfs[4] = {'$', 'E', 'F', 'S'};
    // The length test comes first, so the comparison reads eight bytes only from a name that has
    // four units. The match is case-sensitive.
    const bool efs = nameLength == 4 && std::memcmp(name, kEfs, sizeof(kEfs)) == 0;
    CAttribute* data = nullptr;
    r = LoadAttributeEx(&data, kAttrData, nullptr, 0, nullptr, false, 0, 0);
    // A file without unnamed data, such as a directory, has nothing to convert, and that is no
    // error.
    if (r == api::kErrNotFound)
        r = api::kOk;
    else if (r == api::kOk) {
        // Any named logged utility stream forces the data out of the record, but only $EFS also
        // marks it encrypted. The same condition sets the file's own encrypted flag further down.
        if (efs && (data->Flags() & kAttrEncrypted) == 0) {
            NtfsStore16(data->m_Header, ntfs_attr::kFlags,
                        uint16_t(data->Flags() | kAttrEncrypted));
            data->MarkChanged();
        }
        r = data->MakeNonresident(true);
        if (r == api::kOk)
            r = data->UpdateInFile(this);
    }
    if (r == api::kOk && efs) {
        const uint32_t set = attrs | ntfs_fa::kEncrypted;
        r = SetTimeOrSizeOrAttributes(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &set,
                                      nullptr);
    }
    return r;
}

Result CFileMFTRecord::SetStreams(const uint8_t* records, uint32_t size) {
    namespace si = ntfs_stream_info;
    // Walks a chain of variable-length records and sets the flags of each attribute matched by
    // type, name and id. Records that are malformed or match nothing are skipped, and the result
    // is kOk regardless. `at` never passes `size`, so the unsigned `size - at` cannot wrap.
    uint32_t at = 0;
    while (size - at >= si::kSize) {
        const uint8_t* rec = records + at;
        const uint32_t nameBytes = NtfsLoad32(rec, si::kNameLength);
        const uint16_t flags = NtfsLoad16(rec, si::kFlags);
        const uint16_t id = NtfsLoad16(rec, si::kId);
        // 510 bytes are 255 units, exactly what `name` holds. Checking that limit first also keeps
        // the sum in the second test from overflowing; the second test keeps the name inside the
        // input.
        if (nameBytes <= 510 && si::kSize + nameBytes <= size - at) {
            uint16_t name[255];
            std::memcpy(name, rec + si::kSize, nameBytes);
            const AttributeListEntry* cursor = nullptr;
            const Attribute* a = FindAttributeEx(nullptr, &cursor, NtfsLoad32(rec, si::kType), name,
                                                 nameBytes / 2, nullptr, &id);
            // A non-resident header carries TotalAllocated by its form: its
            // compression and sparse bits are not switched in place.
            const uint16_t packed = ntfs_attr::kFlagCompressionMask | kAttrSparse;
            // Only a change between packed and not packed is refused. On a non-resident attribute,
            // going from no flags to sparse is blocked, while adding sparse to a compressed one
            // passes, as both states are packed. Resident attributes are not restricted.
            const bool form = a != nullptr && a->NonResident() != 0 &&
                              ((a->Flags() & packed) != 0) != ((flags & packed) != 0);
            // With an attribute list the attribute may sit in another record of the file. The
            // cursor left by the search leads to that record, which is the one to mark dirty.
            CMFTRecord* holder = a != nullptr ? RecordOfEntry(cursor) : nullptr;
            if (holder != nullptr && a->Flags() != flags && !form) {
                NtfsStore16(const_cast<Attribute*>(a)->Bytes(), ntfs_attr::kFlags, flags);
                // The cached data object has its own header, which must get the same flags, or a
                // later update from it would bring the old ones back.
                if (a->Type() == kAttrData && a->NameLength() == 0 && m_DataAttr != nullptr &&
                    m_DataAttr->IsValid())
                    NtfsStore16(m_DataAttr->m_Header, ntfs_attr::kFlags, flags);
                MarkDirty(holder);
            } else if (form && GetLog() != nullptr) {
                GetLog()->Trace(2, 0, "r=%x: flags %x refused for attribute %x", m_Number, flags,
                                a->Type());
            }
        }
        const uint32_t next = NtfsLoad32(rec, si::kNext);
        // Zero ends the chain, and so does a step past the input: with size 100 and at 60, a step
        // of 50 exceeds the 40 bytes left. Any other value is at least 1, so the loop ends.
        if (next == 0 || next > size - at)
            break;
        at += next;
    }
    return api::kOk;
}

Result CFileMFTRecord::RemoveAndFreeAttribute(uint32_t type, const uint16_t* name,
                                              uint32_t nameLength, const uint16_t* id) {
    // With an attribute list, an attribute can be split over several records. Asking for VCN 0
    // selects its first segment.
    const uint32_t vcn = 0;
    const AttributeListEntry* cursor = nullptr;
    const Attribute* a = FindAttributeEx(nullptr, &cursor, type, name, nameLength,
                                         m_AttrList != nullptr ? &vcn : nullptr, id);
    if (a == nullptr)
        return api::kOk;
    // Index entries go first, because their keys, the reparse tag or the object id, are read from
    // the attribute that is about to disappear.
    if (m_Volume->m_NtfsVersion >= 0x0300)
        (void)DeleteSpecialStream(a, false);
    // The search again: the step above may have rewritten the record.
    cursor = nullptr;
    a = FindAttributeEx(nullptr, &cursor, type, name, nameLength,
                        m_AttrList != nullptr ? &vcn : nullptr, id);
    if (a == nullptr)
        return api::kOk;
    // If an object for this attribute is already loaded, it has to do the resizing, since it may
    // hold newer state than the record. A temporary object serves otherwise.
    CAttribute** cached = nullptr;
    for (CAttribute** c : {&m_DataAttr, &m_OtherAttr})
        if (*c != nullptr && (*c)->IsValid() && (*c)->Type() == type &&
            (*c)->IsNamed(name, nameLength))
            cached = c;
    Result r = api::kOk;
    if (a->NonResident() != 0) {
        CAttribute temp(m_Memory, m_Volume);
        CAttribute* owner = cached != nullptr ? *cached : &temp;
        if (cached == nullptr)
            r = temp.Init(a, this, 0);
        // The clusters are released while the attribute still describes them. If that fails, the
        // function returns with the attribute left in the record.
        if (r == api::kOk)
            r = owner->Resize(0, 0, false);
        if (r != api::kOk)
            return r;
        // The resize can leave the object marked as changed. Clearing the mark keeps it from being
        // written back for an attribute that is being removed.
        owner->m_Dirty = 0;
        r = RemoveAttribute(type, name, nameLength, false, nullptr);
    } else if (a->IsIndexed()) {
        // Indexed attributes, such as file names, can occur several times with the same type and
        // name. The segment that was found is therefore removed itself, not looked up again by
        // name.
        r = RemoveAttributeSegment(const_cast<Attribute*>(a), cursor);
    } else {
        r = RemoveAttribute(type, name, nameLength, false, nullptr);
    }
    if (cached != nullptr)
        DeleteAttributeObject(*cached);
    return r;
}

Result CFileMFTRecord::DeleteSpecialStream(const Attribute* attr, bool keep) {
    // Takes a reparse point or object id out of the volume's index while the attribute is still
    // readable. Other types are ignored. Index failures are not passed on, so every path returns
    // kOk and a damaged index cannot block the removal. With `keep` the file's reparse flag stays
    // set.
    api::IBaseLog* log = GetLog();
    if (attr->Type() == kAttrReparsePoint && attr->NameLength() == 0) {
        if (m_Volume->m_Reparse == nullptr) {
            if (log != nullptr)
                log->Trace(2, 0, "$Reparse is not loaded. Orphan link");
            return api::kOk;
        }
        uint8_t tag[4];
        // The tag, the first four bytes of the value, and the file's reference together identify
        // the index entry. Without a full tag there is no key to delete by.
        if (ReadHead(this, attr, tag, 4) != 4)
            return api::kOk;
        (void)m_Volume->m_Reparse->DeleteReparse(NtfsLoad32(tag, 0), Reference());
        if (!keep) {
            const Attribute* si =
                FindAttribute(nullptr, kAttrStandardInformation, nullptr, 0, nullptr);
            if (si != nullptr && si->NonResident() == 0 && si->ValueLength() >= ntfs_si::kSizeV1) {
                const uint32_t attrs =
                    NtfsLoad32(AttrValue(*si), ntfs_si::kFileAttributes) & ~ntfs_fa::kReparse;
                (void)SetTimeOrSizeOrAttributes(nullptr, nullptr, nullptr, nullptr, nullptr,
                                                nullptr, &attrs, nullptr);
            }
        }
    } else if (attr->Type() == kAttrObjectId) {
        if (m_Volume->m_ObjIds == nullptr) {
            if (log != nullptr)
                log->Trace(2, 0, "$ObjId is not loaded. Orphan id");
            return api::kOk;
        }
        // Only the first 16 bytes are the id that keys the index; longer values are accepted and
        // the rest is not used.
        if (attr->NameLength() == 0 && attr->NonResident() == 0 && AttrSound(*attr) &&
            attr->ValueLength() >= 16) {
            uint8_t id[16];
            std::memcpy(id, AttrValue(*attr), 16);
            (void)m_Volume->m_ObjIds->DeleteObjectId(id);
        }
    }
    return api::kOk;
}

// --- extended attributes ---------------------------------------------------------

Result CFileMFTRecord::ReadEa(uint8_t** ea, uint32_t extra, uint8_t* info) {
    // Reads the whole list into a buffer with `extra` spare bytes behind it, in which SetEa
    // appends. kOk with a null `*ea` means the file has none. Otherwise the caller owns the buffer
    // and frees it through m_Memory.
    api::IBaseLog* log = GetLog();
    *ea = nullptr;
    std::memset(info, 0, 8);
    // The two attributes belong together, so a file with only one of them is treated as having
    // none.
    if (FindAttributeEx(nullptr, nullptr, kAttrEaInformation, nullptr, 0, nullptr, nullptr) ==
            nullptr ||
        FindAttributeEx(nullptr, nullptr, kAttrEa, nullptr, 0, nullptr, nullptr) == nullptr)
        return api::kOk;
    uint64_t got = 0;
    Result r = ReadEx(kAttrEaInformation, nullptr, 0, nullptr, 0, info, 8, &got);
    if (r != api::kOk)
        return r;
    if (got != 8) {
        std::memset(info, 0, 8);
        return NTFS_FAIL(log, api::kErrRead);
    }
    uint64_t size = 0;
    r = GetSizeEx(kAttrEa, nullptr, 0, &size, nullptr, nullptr);
    if (r != api::kOk)
        return r;
    const uint32_t unpacked = NtfsLoad32(info, 4);
    // Checked before allocating: the size in `info` comes from disk, and the attribute must really
    // hold that many bytes.
    if (unpacked > kEaMax || unpacked > size)
        return NTFS_FAIL(log, api::kErrInconsistent);
    auto* buf = static_cast<uint8_t*>(m_Memory->Malloc(uint64_t{unpacked} + extra + 1, 1));
    if (buf == nullptr)
        return NTFS_FAIL(log, api::kErrNoMemory);
    // With an unpacked size of zero nothing is read, yet the buffer is still returned, not null.
    r = unpacked != 0 ? ReadEx(kAttrEa, nullptr, 0, nullptr, 0, buf, unpacked, &got) : api::kOk;
    if (r == api::kOk && unpacked != 0 && got != unpacked)
        r = NTFS_FAIL(log, api::kErrRead);
    if (r != api::kOk) {
        m_Memory->Free(buf);
        return r;
    }
    *ea = buf;
    return api::kOk;
}

Result CFileMFTRecord::WriteEa(const uint8_t* ea, const uint8_t* info) {
    // `info` holds the packed size at offset 0 and the unpacked size at offset 4. The several
    // changes below belong together, so the caller supplies the transaction, as SetEa does.
    const uint32_t unpacked = NtfsLoad32(info, 4);
    const uint16_t packed = NtfsLoad16(info, 0);
    // An empty list is stored as no attributes at all, so both are removed, and the packed size is
    // passed on to the file's other metadata.
    if (unpacked == 0) {
        DeleteAttributeObject(m_OtherAttr);
        Result r = RemoveAndFreeAttribute(kAttrEaInformation, nullptr, 0, nullptr);
        if (r == api::kOk)
            r = RemoveAndFreeAttribute(kAttrEa, nullptr, 0, nullptr);
        if (r == api::kOk)
            r = SetTimeOrSizeOrAttributes(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                          nullptr, &packed);
        return r;
    }
    const uint64_t size = unpacked;
    // The size is set first so that a shorter list leaves no old entries behind its end. The
    // information attribute follows the list it describes.
    Result r = SetSizeEx(kAttrEa, nullptr, 0, nullptr, &size, nullptr, nullptr, false, nullptr);
    if (r == api::kOk) {
        CAttribute* a = nullptr;
        r = LoadAttributeEx(&a, kAttrEa, nullptr, 0, nullptr, false, 0, 0);
        if (r == api::kOk)
            r = a->UpdateInFile(this);
    }
    uint64_t written = 0;
    if (r == api::kOk)
        r = WriteEx(kAttrEa, nullptr, 0, nullptr, 0, ea, unpacked, 0, &written, false);
    if (r == api::kOk)
        r = WriteEx(kAttrEaInformation, nullptr, 0, nullptr, 0, info, 8, 0, &written, false);
    if (r == api::kOk)
        r = SetTimeOrSizeOrAttributes(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                      &packed);
    return r;
}

Result CFileMFTRecord::SetEa(const char* name, uint32_t nameLength, const void* value,
                             uint32_t valueLength, uint32_t flags) {
    // Adds, replaces or deletes one entry in a memory copy, then writes the whole list. Flag bit 1
    // fails if the name exists, bit 2 fails if it does not, and bit 4 marks the entry as needed.
    // Bit 2 with an empty value deletes the entry; an empty value without it is stored.
    api::IBaseLog* log = GetLog();
    if (log != nullptr)
        log->Trace(16, 6, "SetEa: r=%x, name \"%.*s\", len %zx", m_Number, int(nameLength),
                   name != nullptr ? name : "", size_t{valueLength});
    // The entry keeps the name length in one byte and the value length in two, hence the limits
    // 255 and 0xFFFF.
    if (nameLength > 255)
        return NTFS_FAIL(log, api::kErrNameTooLong);
    if (name == nullptr || nameLength == 0 || valueLength > 0xFFFF ||
        (value == nullptr && valueLength != 0))
        return NTFS_FAIL(log, api::kErrInvalid);
    // Eight header bytes, the name, a zero byte and the value, rounded up to four. A 4-byte name
    // with a 10-byte value gives 23, stored as 24.
    const uint32_t entrySize = (9 + nameLength + valueLength + 3) & ~3u;
    uint8_t* ea = nullptr;
    uint8_t info[8];
    Result r = ReadEa(&ea, entrySize, info);
    if (r != api::kOk)
        return r;
    // Holds `ea` by reference, so every return below frees whatever buffer it points to by then,
    // including one allocated after this line.
    struct Holder {
        api::IBaseMemoryManager* mm;
        uint8_t*& p;
        ~Holder() { mm->Free(p); }
    } hold{m_Memory, ea};
    uint32_t packed = NtfsLoad16(info, 0);
    uint32_t need = NtfsLoad16(info, 2);
    uint32_t unpacked = NtfsLoad32(info, 4);
    if (ea == nullptr) {
        ea = static_cast<uint8_t*>(m_Memory->Malloc(entrySize, 1));
        if (ea == nullptr)
            return NTFS_FAIL(log, api::kErrNoMemory);
        packed = need = unpacked = 0;
    }
    // The entry of that name, byte for byte.
    uint32_t at = 0;
    bool found = false;
    while (at + 8 <= unpacked) {
        const uint8_t nl = ea[at + 5];
        const uint16_t vl = NtfsLoad16(ea, at + 6);
        const uint32_t size = (9u + nl + vl + 3) & ~3u;
        uint32_t next = NtfsLoad32(ea, at);
        if (next == 0)
            next = size;
        // The step must cover the entry's header, name, zero byte and value and stay within the
        // list. This keeps the name comparison in bounds and guarantees that the loop advances.
        if (next < 9u + nl + vl || at + next > unpacked)
            return NTFS_FAIL(log, api::kErrInconsistent);
        if (nl == nameLength && std::memcmp(ea + at + 8, name, nl) == 0) {
            if ((flags & 1) != 0)
                return api::kErrExists;
            // `need` counts the entries whose 0x80 bit is set; the test stops a wrong stored count
            // from wrapping below zero.
            if ((ea[at + 4] & 0x80) != 0 && need > 0)
                --need;
            // The packed size counts 5 bytes plus name and value per entry, without padding: 19
            // for the 24-byte entry above. It is clamped at zero.
            packed -= packed >= 5u + nl + vl ? 5u + nl + vl : packed;
            // Later entries slide down over the removed one. With entries of 24, 16 and 20 bytes,
            // removing the second moves 20 bytes from 40 to 24, clears bytes 44 to 59 and leaves
            // 44.
            std::memmove(ea + at, ea + at + next, unpacked - at - next);
            std::memset(ea + unpacked - next, 0, next);
            unpacked -= next;
            found = true;
            break;
        }
        at += next;
    }
    if (!found && (flags & 2) != 0)
        return api::kErrNotFound;
    if (!(valueLength == 0 && (flags & 2) != 0)) {
        // Tested before the transaction starts, so a refused entry leaves the stored list as it
        // was. The packed total must fit its 16-bit field.
        if (uint64_t{unpacked} + entrySize > kEaMax ||
            packed + 5u + nameLength + valueLength > 0xFFFF)
            return NTFS_FAIL(log, api::kErrInvalid);
        // The new entry always goes last, also when it replaces one. It fits because the buffer
        // has `entrySize` spare bytes and a removal only lowers `unpacked`.
        uint8_t* e = ea + unpacked;
        // Clearing the entry supplies the zero byte after the name and the padding, which are not
        // written separately.
        std::memset(e, 0, entrySize);
        NtfsStore32(e, 0, entrySize);
        e[4] = (flags & 4) != 0 ? 0x80 : 0;
        e[5] = uint8_t(nameLength);
        NtfsStore16(e, 6, uint16_t(valueLength));
        std::memcpy(e + 8, name, nameLength);
        if (valueLength != 0)
            std::memcpy(e + 9 + nameLength, value, valueLength);
        unpacked += entrySize;
        packed += 5 + nameLength + valueLength;
        if ((flags & 4) != 0)
            ++need;
    }
    NtfsStore16(info, 0, uint16_t(packed));
    NtfsStore16(info, 2, uint16_t(need));
    NtfsStore32(info, 4, unpacked);
    // The flush is part of the transaction, so its failure abandons the change too. If the last
    // entry was deleted, `unpacked` is 0 and WriteEa removes both attributes.
    r = InTransaction(m_Volume, [&] {
        Result w = WriteEa(ea, info);
        if (w == api::kOk)
            w = Flush(nullptr, false);
        return w;
    });
    if (r == api::kOk && log != nullptr)
        log->Trace(16, 6, "SetEa: Ok");
    return r;
}

// --- security ----------------------------------------------------------------------

Result CFileMFTRecord::SetSecurity(const uint8_t* descriptor, uint32_t length) {
    // A zero length removes the security data. Otherwise the descriptor goes into the shared
    // store, with its id in the standard information, or into the file's own attribute when the
    // store is not used or not loaded.
    api::IBaseLog* log = GetLog();
    if (length != 0 && !CheckValidSecurityDescriptor(descriptor, length))
        return NTFS_FAIL(log, api::kErrInvalid);
    return InTransaction(m_Volume, [&]() -> Result {
        const bool store = UsesStore(this);
        Attribute* si = FindAttribute(nullptr, kAttrStandardInformation, nullptr, 0, nullptr);
        const bool siSound = si != nullptr && si->NonResident() == 0 && AttrSound(*si) &&
                             si->ValueLength() >= ntfs_si::kSizeV1;
        if (length == 0) {
            if (IsProtectedRecord(m_Volume, m_Number))
                return NTFS_FAIL(log, api::kErrInvalid);
            if (store) {
                if (!siSound)
                    return NTFS_FAIL(log, api::kErrInconsistent);
                // Only the long form of the standard information has a security id field; a short
                // one has nothing to clear.
                if (si->ValueLength() >= ntfs_si::kSizeV3 &&
                    NtfsLoad32(AttrValue(*si), ntfs_si::kSecurityId) != 0) {
                    NtfsStore32(si->Bytes() + si->ValueOffset(), ntfs_si::kSecurityId, 0);
                    MarkDirty(nullptr);
                }
            }
            return RemoveAndFreeAttribute(kAttrSecurityDescriptor, nullptr, 0, nullptr);
        }
        if (store && m_Volume->m_Security != nullptr) {
            if (!siSound)
                return NTFS_FAIL(log, api::kErrInconsistent);
            uint32_t id = 0;
            Result r = m_Volume->m_Security->InsertSecurity(descriptor, length, &id, nullptr);
            if (r != api::kOk)
                return r;
            // Zero stands for no descriptor, as in the removal path above, so it cannot be
            // accepted as the id of a stored one.
            if (id == 0)
                return NTFS_FAIL(log, api::kErrWrite);
            // Looked up afresh after the insertion, so that no pointer from before it is used on
            // the record.
            si = FindAttribute(nullptr, kAttrStandardInformation, nullptr, 0, nullptr);
            if (si->ValueLength() >= ntfs_si::kSizeV3) {
                // An id that is already right leaves the record untouched and not dirty.
                if (NtfsLoad32(AttrValue(*si), ntfs_si::kSecurityId) != id) {
                    NtfsStore32(si->Bytes() + si->ValueOffset(), ntfs_si::kSecurityId, id);
                    MarkDirty(nullptr);
                }
                return api::kOk;
            }
            // A short standard information is rebuilt in the long form.
            uint8_t value[ntfs_si::kSizeV3] = {};
            // Copied out before the removal, because `si` points into the record. The fields of
            // the short form are kept, and the added ones start as zero except for the id.
            std::memcpy(value, AttrValue(*si), ntfs_si::kSizeV1);
            NtfsStore32(value, ntfs_si::kSecurityId, id);
            r = RemoveAttribute(kAttrStandardInformation, nullptr, 0, true, nullptr);
            if (r == api::kOk)
                r = AddStdInfoAttribute(value, true);
            return r;
        }
        const uint64_t size = length;
        // Sizing the attribute to exactly `length` first keeps the tail of a longer old descriptor
        // from surviving behind the new one.
        Result r = SetSizeEx(kAttrSecurityDescriptor, nullptr, 0, nullptr, &size, nullptr, nullptr,
                             false, nullptr);
        uint64_t written = 0;
        if (r == api::kOk)
            r = WriteEx(kAttrSecurityDescriptor, nullptr, 0, nullptr, 0, descriptor, length, 0,
                        &written, false);
        return r;
    });
}

}  // namespace VOZD
