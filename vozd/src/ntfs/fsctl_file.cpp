// Control codes on one open file or directory: extents, compression and
// sparse state, security, times, attributes, sizes, streams and raw
// records. The dispatcher has checked the minimum sizes and resolved the
// handle to the object's record and parent in m_Request.
#include <algorithm>
#include <cstring>

#include "vozd/src/fs_ioctl.h"
#include "vozd/src/ntfs/attr_list.h"
#include "vozd/src/ntfs/attrib.h"
#include "vozd/src/ntfs/dirntfs.h"
#include "vozd/src/ntfs/frecord.h"
#include "vozd/src/ntfs/ntfs_fs.h"
#include "vozd/src/ntfs/record.h"
#include "vozd/src/ntfs/secure.h"

namespace VOZD {

namespace {

// Four UTF-16 units with no terminator, so the name has to travel with its length of 4.
constexpr uint16_t kI30[4] = {'$', 'I', '3', '0'};
constexpr uint32_t kAttrDefFlagsOffset = 0x8C;
// The bit in an attribute definition's flags that ReadSelector wants to see before it lets an
// instance number take part in a lookup.
constexpr uint32_t kAttrDefInstanceFlag = 0x02;
constexpr uint32_t kNoLcn = 0xFFFFFFFF;

// An attribute named by type, name and instance, taken from the input.
struct Selector {
    // Zero means that the caller named no type. Some handlers then call ApplyDefault, while the
    // stream read, write, create and delete codes refuse the request.
    uint32_t type = 0;
    uint16_t name[255] = {};
    uint32_t nameLength = 0;  // characters
    uint16_t instance = 0;
    bool useInstance = false;
    // Null stands for an unnamed attribute. Otherwise the pointer leads into this selector, so it
    // must not outlive it; the same goes for Id(), where null means that the instance does not
    // matter.
    const uint16_t* Name() const { return nameLength != 0 ? name : nullptr; }
    const uint16_t* Id() const { return useInstance ? &instance : nullptr; }
};

// Attribute type codes are multiples of 16: 0x80 passes, 8 and 0x85 do not. Zero passes too, as
// the mark for no type given, so a caller that needs a type has to test for it separately.
bool TypeValid(uint32_t type) {
    return type == 0 || (type >= 16 && type % 16 == 0);
}

// Reads the selector's fields; false for a bad type, a name past the
// input or longer than 255 characters.
bool ReadSelector(const CFileSystemNtfs* volume, const uint8_t* in, uint64_t inLength,
                  size_t typeAt, size_t nameLengthAt, size_t instanceAt, size_t useAt,
                  size_t nameAt, Selector* s) {
    // The layouts differ between the codes, so each caller passes its own field offsets. The
    // fields in front of the name are read without a length check: the code's input minimum in the
    // dispatcher table has to cover them. On false the selector may be partly filled and is not to
    // be used.
    s->type = NtfsLoad32(in, typeAt);
    const uint32_t bytes = NtfsLoad16(in, nameLengthAt);
    // The name's length comes in bytes: 510 is the longest even value accepted, for 255
    // characters, and 512 is refused. The sum is taken in 64 bits and the name must end within the
    // input before the copy below reads it.
    if (!TypeValid(s->type) || bytes / 2 > 255 || nameAt + uint64_t{bytes} > inLength)
        return false;
    s->nameLength = bytes / 2;
    std::memcpy(s->name, in + nameAt, size_t{s->nameLength} * 2);
    // An offset of 0 for the instance or for its switch says that this layout has no such field;
    // OnCreateStream uses that.
    s->instance = instanceAt != 0 ? NtfsLoad16(in, instanceAt) : 0;
    if (useAt != 0 && in[useAt] != 0 && s->type != 0) {
        // The switch in the input is only a request. The instance counts when the volume's
        // definition of the type exists and carries the instance flag; otherwise it is dropped
        // without an error and the lookup goes by type and name.
        const uint8_t* def = volume->QueryAttrDefEntry(s->type);
        s->useInstance =
            def != nullptr && (NtfsLoad32(def, kAttrDefFlagsOffset) & kAttrDefInstanceFlag) != 0;
    }
    return true;
}

bool IsDirectory(const CFileMFTRecord* rec) {
    return (rec->RecordFlags() & ntfs_rec::kFlagDirectory) != 0;
}

// Type 0: the directory's index allocation "$I30" (or its root when
// `root`), a file's unnamed $DATA.
void ApplyDefault(const CFileMFTRecord* rec, bool root, Selector* s) {
    // A type given by the caller is left alone together with its name. With type 0 a name in the
    // input is replaced as well, so the default attribute is picked whatever name came along.
    if (s->type != 0)
        return;
    if (IsDirectory(rec)) {
        s->type = root ? kAttrIndexRoot : kAttrIndexAllocation;
        std::memcpy(s->name, kI30, sizeof(kI30));
        s->nameLength = 4;
    } else {
        s->type = kAttrData;
        s->nameLength = 0;
    }
    s->useInstance = false;
}

// The resident $STANDARD_INFORMATION value of at least `minimum` bytes.
const uint8_t* StandardInfo(CFileMFTRecord* rec, uint32_t minimum) {
    // Null covers a missing attribute, a nonresident one, a value shorter than asked and a value
    // that runs past the end of the attribute. Callers can therefore read any field below the
    // minimum without further checks. The sum is made in 64 bits so that a damaged length cannot
    // wrap around.
    const AttributeListEntry* cursor = nullptr;
    const Attribute* si = rec->FindAttributeEx(nullptr, &cursor, kAttrStandardInformation, nullptr,
                                               0, nullptr, nullptr);
    if (si == nullptr || si->NonResident() != 0 || si->ValueLength() < minimum ||
        uint64_t{si->ValueOffset()} + si->ValueLength() > si->Length())
        return nullptr;
    return AttrValue(*si);
}

}  // namespace

// A nonresident attribute is answered with its extents. A resident one has none, and gives either
// an empty map or, when flag 1 is set, the byte offset of its value on the volume. The length
// returned tells the cases apart: 16 or more for a map, 8 for an offset, 0 when the offset could
// not be worked out.
Result CFileSystemNtfs::OnGetRetrievalPointers() {
    api::IBaseLog* log = GetLog();
    CFileMFTRecord* rec = m_Request.record;
    uint8_t* o = m_Request.out;
    NtfsStore32(o, 0, 0);
    NtfsStore32(o, 4, 0);
    *m_Request.returned = 16;
    Selector s;
    if (!ReadSelector(this, m_Request.in, m_Request.inLength, 20, 16, 24, 26, 32, &s))
        return NTFS_FAIL(log, api::kErrInvalid);
    // Remembered before the default is filled in, since it decides what a missing attribute means:
    // an error if the caller named a type, an empty map if not. A directory small enough to have
    // no index allocation is thus not a failure.
    const bool typed = s.type != 0;
    const uint8_t flags = m_Request.in[27];
    const uint32_t start = NtfsLoad32(m_Request.in, 28);
    ApplyDefault(rec, false, &s);
    const AttributeListEntry* cursor = nullptr;
    // The lookup asks for the segment that holds VCN 0, as a long attribute can be split over
    // several records.
    const uint32_t vcn = 0;
    const Attribute* a =
        rec->FindAttributeEx(nullptr, &cursor, s.type, s.Name(), s.nameLength, &vcn, s.Id());
    if (a == nullptr && s.type == kAttrAttributeList && s.nameLength == 0 &&
        rec->LoadAttributeList() == api::kOk && rec->m_AttrList != nullptr)
        return api::kOk;  // the list itself is resident in the base record
    if (a == nullptr)
        return typed ? api::kErrNotFound : api::kOk;
    if (a->NonResident() == 0) {
        if (start != 0 || (flags & 1) == 0)
            return api::kOk;
        // Where the value lies on the volume: the holding record's place.
        CMFTRecord* holder = rec;
        // A cursor means that the attribute was found through the attribute list and may live in
        // another record than the base one. That record is taken from those already loaded, or
        // else loaded now; if that fails, the empty map set up above is the answer.
        if (cursor != nullptr) {
            const uint32_t number =
                ListEntryView{reinterpret_cast<const uint8_t*>(cursor)}.RecordNumber();
            holder = rec->LoadedRecord(number);
            if (holder == nullptr && rec->LoadSubRecord(number, &holder) != api::kOk)
                return api::kOk;
        }
        if (holder == nullptr || holder->Image() == nullptr)
            return api::kOk;
        // Room for 129 pieces: one for each 512 bytes of a 64 KB record, and one more. The record
        // size is tested first in the condition below, so LocateRecord is not called for a record
        // that could overflow the array.
        Piece pieces[65536 / 512 + 1];
        uint32_t count = 0;
        if (m_RecordSize / 512 + 1 > sizeof(pieces) / sizeof(pieces[0]) ||
            LocateRecord(holder->m_Number, pieces, &count) != api::kOk || count == 0) {
            *m_Request.returned = 0;
            return api::kOk;
        }
        const uint64_t within = holder->OffsetOf(a) + a->ValueOffset();
        // The record's pieces are in order; find the one holding the value.
        uint64_t at = 0;
        // The offset in the record is turned into one on the volume. With pieces of 512 bytes at
        // 8192 and 20480, a value at 600 is past the first piece, so it lies 88 bytes into the
        // second, at 20568.
        for (uint32_t i = 0; i < count; ++i) {
            if (within < at + pieces[i].length) {
                NtfsStore64(o, 0, pieces[i].offset + (within - at));
                *m_Request.returned = 8;
                return api::kOk;
            }
            at += pieces[i].length;
        }
        *m_Request.returned = 0;
        return api::kOk;
    }
    CAttribute* attr = nullptr;
    // The lookup above served only to tell resident from nonresident. GetExtents needs the
    // attribute as an object, so it is loaded here by the same type, name and instance.
    Result r = rec->LoadAttributeEx(&attr, s.type, s.Name(), s.nameLength, s.Id(), false, 0, 0);
    if (r != api::kOk)
        return r == api::kErrNotFound && !typed ? api::kOk : NTFS_FAIL(log, r);
    // A huge output is served in pieces: the caller resumes from the VCN
    // after the last extent.
    const uint64_t capacity = std::min<uint64_t>((m_Request.outLength - 16) / 8 + 1, 1u << 16);
    // The caller's buffer need not be aligned: extents go through our own.
    const uint64_t bytes = 8 + 8 * capacity;
    auto* buffer = static_cast<RETRIEVAL_POINTERS_BUFFER*>(Memory()->Malloc(bytes, 1u));
    if (buffer == nullptr)
        return NTFS_FAIL(log, api::kErrNoMemory);
    uint32_t filled = 16;
    r = attr->GetExtents(start, buffer, uint32_t(std::min<uint64_t>(capacity, 0xFFFFFFFF)),
                         (flags & 2) != 0, &filled);
    // kErrMoreData is a partial success, so what was gathered is copied out in that case too. An
    // empty map still echoes the start VCN and reports 16 bytes, the same length as a map with one
    // extent; the count in the first field tells them apart.
    if (r == api::kOk || r == api::kErrMoreData) {
        const uint64_t length = 8 + 8 * uint64_t{buffer->ExtentCount};
        std::memcpy(o, buffer, size_t(std::min<uint64_t>(length, m_Request.outLength)));
        if (buffer->ExtentCount == 0)
            NtfsStore32(o, 4, start);
        *m_Request.returned = size_t(std::max<uint64_t>(16, length));
    }
    // Freed before the result is looked at, so that the failing return does not leak it.
    Memory()->Free(buffer);
    if (r != api::kOk && r != api::kErrMoreData)
        return NTFS_FAIL(log, r);
    return r;
}

Result CFileSystemNtfs::OnGetCompression() {
    // The answer comes from the file attributes in the standard information, not from the header
    // of the data attribute. If that information is missing, the answer is 0 and not an error.
    const uint8_t* si = StandardInfo(m_Request.record, ntfs_si::kSizeV1);
    const bool compressed =
        si != nullptr && (NtfsLoad32(si, ntfs_si::kFileAttributes) & ntfs_fa::kCompressed) != 0;
    NtfsStore32(m_Request.out, 0, compressed ? 1 : 0);
    *m_Request.returned = 4;
    return api::kOk;
}

// A file's unnamed $DATA rewritten in the asked form; a directory's own
// state (the form files made in it later get) and, with option 0x1, its
// whole tree. The progress and counter pointers the input may carry are
// never followed: a byte buffer is no proof of an object.
Result CFileSystemNtfs::OnSetCompression() {
    api::IBaseLog* log = GetLog();
    if (log != nullptr)
        log->Trace(16, 6, "ioctl:OnSetCompression");
    const uint32_t format = NtfsLoad32(m_Request.in, 16);
    const uint64_t options = NtfsLoad64(m_Request.in, 20);
    if (format > 1)
        return NTFS_FAIL(log, api::kErrNotSupported);
    CFSObject* object = m_Request.object;
    Result r = api::kOk;
    // CastFsObject gives a record only for directories and files, so whatever is not a directory
    // here can be treated as a file.
    if (object->GetType() == CFSObject::kDirectory)
        r = static_cast<CDirNtfs*>(object)->SetCompressState(format, uint32_t(options), nullptr,
                                                             nullptr, true);
    else
        r = static_cast<CFileNtfs*>(object)->SetCompressState(format);
    // A cancelled run is handed back as it is, without NTFS_FAIL, because stopping a long
    // operation is not a failure of the volume.
    return r != api::kOk && r != api::kErrCancelled ? NTFS_FAIL(log, r) : r;
}

Result CFileSystemNtfs::OnGetSparse() {
    if (GetLog() != nullptr)
        GetLog()->Trace(16, 6, "ioctl:OnGetSparse");
    // Sparse files came with NTFS 3.0. On an older volume the request is refused, and nothing is
    // reported as returned.
    if (m_NtfsVersion < 0x300)
        return api::kErrNotRecognised;
    const uint8_t* si = StandardInfo(m_Request.record, ntfs_si::kSizeV1);
    const bool sparse =
        si != nullptr && (NtfsLoad32(si, ntfs_si::kFileAttributes) & ntfs_fa::kSparse) != 0;
    NtfsStore32(m_Request.out, 0, sparse ? 1 : 0);
    *m_Request.returned = 4;
    return api::kOk;
}

Result CFileSystemNtfs::OnSetSparse() {
    api::IBaseLog* log = GetLog();
    if (log != nullptr)
        log->Trace(16, 6, "ioctl:OnSetSparse");
    if (m_NtfsVersion < 0x300)
        return api::kErrNotRecognised;
    NtfsStore32(m_Request.out, 0, 0);
    CFileMFTRecord* rec = m_Request.record;
    // A directory's change reaches every file below it: not offered here.
    if (IsDirectory(rec))
        return api::kErrNotSupported;
    const uint8_t* si = StandardInfo(rec, ntfs_si::kSizeV1);
    if (si == nullptr)
        return NTFS_FAIL(log, api::kErrInconsistent);
    // The present attributes are kept and the sparse bit is added. They are read before the
    // transaction starts, so a record without standard information is refused while nothing has
    // been changed yet.
    const uint32_t attributes = NtfsLoad32(si, ntfs_si::kFileAttributes) | ntfs_fa::kSparse;
    CAttribute* data = nullptr;
    Result r = rec->LoadAttributeEx(&data, kAttrData, nullptr, 0, nullptr, false, 0, 0);
    if (r != api::kOk)
        return NTFS_FAIL(log, r);
    // Three changes have to land together: the data attribute, the sizes and attributes kept for
    // the file, and the record itself. Each step runs only if the one before it succeeded, and a
    // failure among them ends in AbortTransaction.
    r = StartTransaction();
    if (r != api::kOk)
        return NTFS_FAIL(log, r);
    uint32_t freed = 0;
    r = data->SetSparse(&freed);
    if (r == api::kOk)
        r = data->UpdateInFile(rec);
    if (r == api::kOk) {
        // Read after SetSparse, which can give clusters back, so that the sizes stored for the
        // file match the attribute as it is now.
        const uint64_t size = data->GetDataSize();
        const uint64_t allocated = data->ReportedAllocation();
        r = rec->SetTimeOrSizeOrAttributes(nullptr, nullptr, nullptr, nullptr, &size, &allocated,
                                           &attributes, nullptr);
    }
    if (r == api::kOk)
        r = rec->Flush(m_Request.parent, false);
    if (r != api::kOk) {
        (void)AbortTransaction();
        return NTFS_FAIL(log, r);
    }
    r = EndTransaction();
    if (r != api::kOk)
        return NTFS_FAIL(log, r);
    // Stored only after the transaction has ended well; on an earlier failure the caller's field
    // keeps the zero written at the start.
    NtfsStore32(m_Request.out, 0, freed);
    *m_Request.returned = 4;
    return api::kOk;
}

Result CFileSystemNtfs::OnGetSecurityDesc() {
    api::IBaseLog* log = GetLog();
    CFileMFTRecord* rec = m_Request.record;
    uint8_t* descriptor = nullptr;
    uint32_t length = 0;
    const Result r = rec->GetSecurity(&descriptor, &length);
    if (r != api::kOk) {
        // The descriptor belongs to this method once GetSecurity has set it, even when the call
        // failed, so each way out frees it.
        if (descriptor != nullptr)
            Memory()->Free(descriptor);
        return NTFS_FAIL(log, r);
    }
    uint32_t id = 0;
    // The security id exists only in the longer standard information of NTFS 3.0 and later. The id
    // stays 0 on older volumes and for files that still have the short form.
    if (m_NtfsVersion >= 0x300) {
        const uint8_t* si = StandardInfo(rec, ntfs_si::kSizeV3);
        if (si != nullptr)
            id = NtfsLoad32(si, ntfs_si::kSecurityId);
    }
    NtfsStore32(m_Request.out, 0, id);
    NtfsStore32(m_Request.out, 4, length);
    Result result = api::kOk;
    // Id and length are delivered in any case, so a caller can ask with 8 bytes first. For a
    // descriptor of 100 bytes a buffer of 64 yields those two fields and kErrMoreData; the next
    // call needs 108.
    if (uint64_t{length} + 8 > m_Request.outLength) {
        *m_Request.returned = 8;
        result = api::kErrMoreData;
    } else {
        if (length != 0)
            std::memcpy(m_Request.out + 8, descriptor, length);
        *m_Request.returned = size_t{length} + 8;
    }
    if (descriptor != nullptr)
        Memory()->Free(descriptor);
    return result;
}

Result CFileSystemNtfs::OnSetSecurityDesc() {
    if (GetLog() != nullptr)
        GetLog()->Trace(16, 6, "ioctl:OnSetSecurityDesc");
    const uint32_t length = NtfsLoad32(m_Request.in, 20);
    // The length is the caller's word, so it is held against the real input size before the
    // validator reads that many bytes. The sum in 64 bits cannot wrap for a length near 4 GB.
    if (24 + uint64_t{length} > m_Request.inLength)
        return NTFS_FAIL(GetLog(), api::kErrInvalid);
    // An empty descriptor would take the file's protection away.
    if (length == 0 || !CheckValidSecurityDescriptor(m_Request.in + 24, length))
        return NTFS_FAIL(GetLog(), api::kErrInvalid);
    CFileMFTRecord* rec = m_Request.record;
    Result r = rec->SetSecurity(m_Request.in + 24, length);
    // The pattern of the changing handlers here: the record is altered in memory first, then
    // FlushInTransaction writes it out, with the parent passed along. If the change fails, nothing
    // is flushed.
    if (r == api::kOk)
        r = rec->FlushInTransaction(m_Request.parent, false);
    return r != api::kOk ? NTFS_FAIL(GetLog(), r) : r;
}

Result CFileSystemNtfs::OnGetTimes() {
    if (GetLog() != nullptr)
        GetLog()->Trace(16, 6, "ioctl:OnGetTimes");
    const uint8_t* si = StandardInfo(m_Request.record, ntfs_si::kSizeV1);
    if (si == nullptr)
        return NTFS_FAIL(GetLog(), api::kErrInconsistent);
    // The four 8-byte times stand at the start of the standard information, in the order creation,
    // modification, change, access. OnSetTimes takes them in the same order, from input offset 16.
    std::memcpy(m_Request.out, si, 32);
    *m_Request.returned = 32;
    return api::kOk;
}

Result CFileSystemNtfs::OnSetTimes() {
    if (GetLog() != nullptr)
        GetLog()->Trace(16, 6, "ioctl:OnSetTimes");
    const uint64_t creation = NtfsLoad64(m_Request.in, 16);
    const uint64_t modification = NtfsLoad64(m_Request.in, 24);
    const uint64_t change = NtfsLoad64(m_Request.in, 32);
    const uint64_t access = NtfsLoad64(m_Request.in, 40);
    CFileMFTRecord* rec = m_Request.record;
    // All four times are passed on as they came. A caller that wants to change one of them should
    // read the others with OnGetTimes first and send them back.
    Result r = rec->SetTimeOrSizeOrAttributes(&creation, &modification, &change, &access, nullptr,
                                              nullptr, nullptr, nullptr);
    if (r == api::kOk)
        r = rec->FlushInTransaction(m_Request.parent, false);
    return r != api::kOk ? NTFS_FAIL(GetLog(), r) : r;
}

Result CFileSystemNtfs::OnIsMetaFile() {
    if (GetLog() != nullptr)
        GetLog()->Trace(16, 6, "ioctl:OnIsMetaFile");
    NtfsStore32(m_Request.out, 0, IsProtectedRecord(this, m_Request.record->m_Number) ? 1 : 0);
    *m_Request.returned = 4;
    return api::kOk;
}

Result CFileSystemNtfs::OnGetObjectId() {
    if (GetLog() != nullptr)
        GetLog()->Trace(16, 6, "ioctl:OnGetObjectId");
    if (m_NtfsVersion < 0x300)
        return api::kOk;
    uint64_t read = 0;
    const Result r = m_Request.record->ReadEx(kAttrObjectId, nullptr, 0, nullptr, 0, m_Request.out,
                                              m_Request.outLength, &read);
    // A file without an object id is no error: the result is kOk with 0 bytes returned, the same
    // as on a volume older than NTFS 3.0. The caller has to look at the returned length to know
    // whether an id was read.
    if (r == api::kErrNotFound)
        return api::kOk;
    if (r != api::kOk)
        return NTFS_FAIL(GetLog(), r);
    *m_Request.returned = size_t(read);
    return api::kOk;
}

Result CFileSystemNtfs::OnSetShortName() {
    api::IBaseLog* log = GetLog();
    if (log != nullptr)
        log->Trace(16, 6, "ioctl:OnSetShortName");
    const uint32_t bytes = NtfsLoad16(m_Request.in, 16);
    const uint8_t kind = m_Request.in[18];
    CFileMFTRecord* rec = m_Request.record;
    // The name begins at the odd offset 19, right after the 2-byte length and the kind, and is
    // handed on as bytes for that reason. Names of the volume's protected records may not be
    // changed.
    if ((kind != kNameUtf8 && kind != kNameUtf16) || 19 + uint64_t{bytes} > m_Request.inLength ||
        IsProtectedRecord(this, rec->m_Number))
        return NTFS_FAIL(log, api::kErrInvalid);
    CDirNtfs* parent = m_Request.parent;
    CDirNtfs* opened = nullptr;
    // The handle may have come without a parent, but a short name is set through a directory. Any
    // directory that holds the file will do, and since it was fetched here, it is flushed here as
    // well.
    if (parent == nullptr) {
        opened = parent = rec->GetAnyParent();
        if (parent == nullptr)
            return NTFS_FAIL(log, api::kErrInvalid);
    }
    // The input counts bytes, while SetShortName takes units of the encoding: 16 bytes of UTF-16
    // make a length of 8.
    const uint32_t length = kind == kNameUtf8 ? bytes : bytes / 2;
    Result r = parent->SetShortName(m_Request.object, kind, m_Request.in + 19, length);
    if (r == api::kOk)
        r = rec->FlushInTransaction(parent, false);
    if (opened != nullptr)
        opened->Flush(true);
    return r != api::kOk ? NTFS_FAIL(log, r) : r;
}

Result CFileSystemNtfs::OnSetObjectId() {
    api::IBaseLog* log = GetLog();
    if (log != nullptr)
        log->Trace(16, 6, "ioctl:OnSetObjectId");
    if (m_NtfsVersion < 0x300)
        return api::kOk;
    // An object id is 16 bytes, with at most three more ids after it.
    const uint64_t length = m_Request.inLength - 16;
    if (length < 16 || length > 64)
        return NTFS_FAIL(log, api::kErrInvalid);
    // OnDeleteObjectId works on the same shared m_Request. The copy makes sure that input, record
    // and parent are what the write below expects, whatever the nested call leaves behind. A file
    // without an id passes through it with kOk, so the first id is set the same way as a
    // replacement.
    const IoRequest saved = m_Request;
    Result r = OnDeleteObjectId();
    m_Request = saved;
    if (r != api::kOk)
        return r;
    CFileMFTRecord* rec = m_Request.record;
    uint64_t written = 0;
    r = rec->WriteEx(kAttrObjectId, nullptr, 0, nullptr, 0, m_Request.in + 16, length, 0, &written,
                     true);
    if (r == api::kOk)
        r = rec->FlushInTransaction(m_Request.parent, false);
    return r != api::kOk ? NTFS_FAIL(log, r) : r;
}

Result CFileSystemNtfs::OnDeleteObjectId() {
    api::IBaseLog* log = GetLog();
    if (log != nullptr)
        log->Trace(16, 6, "ioctl:OnDeleteObjectId");
    if (m_NtfsVersion < 0x300)
        return api::kOk;
    CFileMFTRecord* rec = m_Request.record;
    const AttributeListEntry* cursor = nullptr;
    // Deleting what is not there counts as success, which OnSetObjectId relies on.
    if (rec->FindAttributeEx(nullptr, &cursor, kAttrObjectId, nullptr, 0, nullptr, nullptr) ==
        nullptr)
        return api::kOk;
    // The attribute goes with its entry in the $ObjId index.
    Result r = rec->RemoveAndFreeAttribute(kAttrObjectId, nullptr, 0, nullptr);
    if (r == api::kOk)
        r = rec->FlushInTransaction(m_Request.parent, false);
    return r != api::kOk ? NTFS_FAIL(log, r) : r;
}

Result CFileSystemNtfs::OnGetSizes() {
    if (GetLog() != nullptr)
        GetLog()->Trace(16, 6, "ioctl:OnGetSizes");
    uint8_t* o = m_Request.out;
    std::memset(o, 0, 32);
    *m_Request.returned = 32;
    CFileMFTRecord* rec = m_Request.record;
    Selector s;
    // The input has no selector, so the empty one is filled with the default: a directory reports
    // the sizes of its index allocation, a file those of its unnamed data. If the attribute is
    // missing, all four sizes stay 0.
    ApplyDefault(rec, false, &s);
    const AttributeListEntry* cursor = nullptr;
    // The sizes of a split attribute are kept only in its first segment, the one that starts at
    // VCN 0.
    const uint32_t vcn = 0;
    const Attribute* a =
        rec->FindAttributeEx(nullptr, &cursor, s.type, s.Name(), s.nameLength, &vcn, nullptr);
    if (a == nullptr)
        return api::kOk;
    if (a->NonResident() != 0) {
        NtfsStore64(o, 0, a->AllocatedSize());
        NtfsStore64(o, 8, a->DataSize());
        NtfsStore64(o, 16, a->ValidSize());
        // The total allocated size is an extra header field of compressed and sparse attributes.
        // The length is tested as well, so that a header too short to hold it is not read past its
        // end.
        if (a->IsCompressedOrSparse() && a->Length() >= ntfs_attr::kTotalAllocated + 8)
            NtfsStore64(o, 24, a->TotalAllocated());
    } else {
        // A resident value takes no clusters, so the allocated sizes stay 0: a 100-byte file gives
        // 0, 100, 100, 0.
        NtfsStore64(o, 8, a->ValueLength());
        NtfsStore64(o, 16, a->ValueLength());
    }
    return api::kOk;
}

Result CFileSystemNtfs::OnSetValidData() {
    api::IBaseLog* log = GetLog();
    if (log != nullptr)
        log->Trace(16, 6, "ioctl:OnSetValidData");
    const uint64_t valid = NtfsLoad64(m_Request.in, 16);
    CFileMFTRecord* rec = m_Request.record;
    CAttribute* data = nullptr;
    Result r = rec->LoadAttributeEx(&data, kAttrData, nullptr, 0, nullptr, false, 0, 0);
    if (r != api::kOk)
        return NTFS_FAIL(log, r);
    const Attribute& h = data->Header();
    // A resident attribute has no valid size of its own, so there is nothing to set. The same
    // early success covers a value that is already in place, which saves a transaction.
    if (h.NonResident() == 0 || valid == h.ValidSize())
        return api::kOk;
    // Valid data cannot reach past the data size. The call below passes the present data size
    // again, so this code does not change the file's length.
    if (valid > h.DataSize())
        return NTFS_FAIL(log, api::kErrInvalid);
    r = data->SetSizeEx(h.DataSize(), &valid, nullptr, true, nullptr);
    if (r == api::kOk)
        r = rec->FlushInTransaction(m_Request.parent, false);
    return r != api::kOk ? NTFS_FAIL(log, r) : r;
}

Result CFileSystemNtfs::OnSetZeroData() {
    api::IBaseLog* log = GetLog();
    if (log != nullptr)
        log->Trace(16, 6, "ioctl:OnSetZeroData");
    const uint64_t first = NtfsLoad64(m_Request.in, 16);
    const uint64_t end = NtfsLoad64(m_Request.in, 24);
    CFileMFTRecord* rec = m_Request.record;
    CAttribute* data = nullptr;
    Result r = rec->LoadAttributeEx(&data, kAttrData, nullptr, 0, nullptr, false, 0, 0);
    if (r == api::kErrNotFound)
        return api::kErrRestartAreaSmall;
    if (r != api::kOk)
        return NTFS_FAIL(log, r);
    if ((data->Header().Flags() & 0x4000) != 0 || end < first)
        return NTFS_FAIL(log, api::kErrInvalid);
    if (end == first)
        return api::kOk;
    // Zeros past the end would grow the file: only its bytes are zeroed.
    const uint64_t size = data->GetDataSize();
    // The end is exclusive. In a file of 6000 bytes the range 4096 to 8192 is cut to 6000 and
    // clears 1904 bytes; a range that starts at or after 6000 succeeds without doing anything.
    const uint64_t stop = std::min(end, size);
    if (stop <= first)
        return api::kOk;
    r = data->ZeroRange(first, stop - first);
    if (r == api::kOk)
        r = rec->FlushInTransaction(m_Request.parent, false);
    return r != api::kOk ? NTFS_FAIL(log, r) : r;
}

Result CFileSystemNtfs::OnGetAttributes() {
    if (GetLog() != nullptr)
        GetLog()->Trace(16, 6, "ioctl:OnGetAttributes");
    CFileMFTRecord* rec = m_Request.record;
    const uint8_t* si = StandardInfo(rec, ntfs_si::kSizeV1);
    if (si == nullptr)
        return NTFS_FAIL(GetLog(), api::kErrInconsistent);
    NtfsStore32(m_Request.out, 0, NtfsLoad32(si, ntfs_si::kFileAttributes));
    size_t length = 4;
    const AttributeListEntry* cursor = nullptr;
    const Attribute* a = nullptr;
    // After the attributes from the standard information comes one 4-byte value for each usable
    // file name, until the buffer is full. Names that do not fit are left out with kOk: 8 bytes of
    // output hold the first value and one name.
    while (length + 4 <= m_Request.outLength) {
        a = rec->FindAttributeEx(a, &cursor, kAttrFileName, nullptr, 0, nullptr, nullptr);
        // With an attribute list a search may come back empty while the cursor still stands on an
        // entry. That is not the end, so the loop goes on; it stops when there is no list or the
        // cursor has run out.
        if (a == nullptr && (rec->m_AttrList == nullptr || cursor == nullptr))
            break;
        const uint8_t* value = UsableNameValue(a);
        if (value == nullptr)
            continue;
        NtfsStore32(m_Request.out, length, NtfsLoad32(value, ntfs_fn::kFileAttributes));
        length += 4;
    }
    *m_Request.returned = length;
    return api::kOk;
}

Result CFileSystemNtfs::OnGetReparsePoint() {
    api::IBaseLog* log = GetLog();
    if (log != nullptr)
        log->Trace(16, 6, "ioctl:OnGetReparsePoint");
    CFileMFTRecord* rec = m_Request.record;
    uint64_t size = 0;
    Result r = rec->GetSizeEx(kAttrReparsePoint, nullptr, 0, &size, nullptr, nullptr);
    if (r == api::kErrNotFound)
        return api::kOk;
    if (r != api::kOk)
        return NTFS_FAIL(log, r);
    // As much as fits is read, and the full size decides the result: a 200-byte value read into 64
    // bytes gives 64 and kErrMoreData. A file without a reparse point gives kOk and 0 bytes.
    const uint64_t wanted = std::min<uint64_t>(size, m_Request.outLength);
    uint64_t read = 0;
    r = rec->ReadEx(kAttrReparsePoint, nullptr, 0, nullptr, 0, m_Request.out, wanted, &read);
    if (r != api::kOk)
        return NTFS_FAIL(log, r);
    *m_Request.returned = size_t(read);
    return read < size ? api::kErrMoreData : api::kOk;
}

Result CFileSystemNtfs::OnSetAttributes() {
    if (GetLog() != nullptr)
        GetLog()->Trace(16, 6, "ioctl:OnSetAttributes");
    CFileMFTRecord* rec = m_Request.record;
    uint32_t attributes = NtfsLoad32(m_Request.in, 16);
    // The directory bit follows the record's own flag and not the input, so a caller can neither
    // make a file look like a directory nor take the mark from one.
    if (IsDirectory(rec))
        attributes |= ntfs_fa::kDirectoryIndex;
    else
        attributes &= ~ntfs_fa::kDirectoryIndex;
    Result r = rec->SetTimeOrSizeOrAttributes(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                              &attributes, nullptr);
    if (r == api::kOk)
        r = rec->FlushInTransaction(m_Request.parent, false);
    return r != api::kOk ? NTFS_FAIL(GetLog(), r) : r;
}

Result CFileSystemNtfs::OnGetStreams() {
    if (GetLog() != nullptr)
        GetLog()->Trace(16, 6, "ioctl:OnGetStreams");
    uint32_t total = 0;
    // Clamped, because a plain cast would wrap: a buffer of 0x100000010 bytes would pass for one
    // of 16.
    const uint32_t room = uint32_t(std::min<uint64_t>(m_Request.outLength, 0xFFFFFFFF));
    const Result r = m_Request.record->GetStreams(m_Request.out, room, &total);
    if (r != api::kOk)
        return NTFS_FAIL(GetLog(), r);
    // Too small: the needed length, so that the caller can grow its buffer.
    *m_Request.returned = total;
    return total > room ? api::kErrMoreData : api::kOk;
}

Result CFileSystemNtfs::OnSetStreams() {
    if (GetLog() != nullptr)
        GetLog()->Trace(16, 6, "ioctl:OnSetStreams");
    CFileMFTRecord* rec = m_Request.record;
    // The list starts after the first 16 bytes, which the table guarantees. An input of exactly 16
    // bytes hands over an empty list.
    Result r = rec->SetStreams(m_Request.in + 16, uint32_t(m_Request.inLength - 16));
    if (r == api::kOk)
        r = rec->FlushInTransaction(m_Request.parent, false);
    return r != api::kOk ? NTFS_FAIL(GetLog(), r) : r;
}

Result CFileSystemNtfs::OnReadStream() {
    api::IBaseLog* log = GetLog();
    if (log != nullptr)
        log->Trace(16, 6, "ioctl:OnReadStream");
    Selector s;
    // No default here: reading a stream needs a type. The fixed part is type at 24, name length at
    // 28, instance at 32 and its switch at 34, with the name from 36.
    if (!ReadSelector(this, m_Request.in, m_Request.inLength, 24, 28, 32, 34, 36, &s) ||
        s.type == 0)
        return NTFS_FAIL(log, api::kErrInvalid);
    const uint64_t offset = NtfsLoad64(m_Request.in, 16);
    CFileMFTRecord* rec = m_Request.record;
    uint64_t read = 0;
    Result r = rec->ReadEx(s.type, s.Name(), s.nameLength, s.Id(), offset, m_Request.out,
                           m_Request.outLength, &read);
    if (r != api::kOk)
        return r == api::kErrNotFound ? r : NTFS_FAIL(log, r);
    *m_Request.returned = size_t(read);
    return api::kOk;
}

Result CFileSystemNtfs::OnWriteStream() {
    api::IBaseLog* log = GetLog();
    if (log != nullptr)
        log->Trace(16, 6, "ioctl:OnWriteStream");
    Selector s;
    if (!ReadSelector(this, m_Request.in, m_Request.inLength, 24, 28, 32, 34, 36, &s) ||
        s.type == 0)
        return NTFS_FAIL(log, api::kErrInvalid);
    const uint64_t offset = NtfsLoad64(m_Request.in, 16);
    const uint32_t dataAt = NtfsLoad16(m_Request.in, 30);
    // The data may not start inside the fixed fields or the name: with a name of 4 characters the
    // lowest offset is 44. An offset equal to the input length is allowed and means a write of 0
    // bytes.
    if (dataAt < 36 + 2 * s.nameLength || dataAt > m_Request.inLength)
        return NTFS_FAIL(log, api::kErrInvalid);
    CFileMFTRecord* rec = m_Request.record;
    uint64_t written = 0;
    Result r = rec->WriteEx(s.type, s.Name(), s.nameLength, s.Id(), offset, m_Request.in + dataAt,
                            m_Request.inLength - dataAt, 0, &written, true);
    // Stored before the result is examined, so the caller learns how many bytes were written even
    // when the write failed part of the way.
    NtfsStore64(m_Request.out, 0, written);
    *m_Request.returned = 8;
    if (r == api::kOk)
        r = rec->FlushInTransaction(m_Request.parent, false);
    return r != api::kOk ? NTFS_FAIL(log, r) : r;
}

Result CFileSystemNtfs::OnCreateStream() {
    api::IBaseLog* log = GetLog();
    if (log != nullptr)
        log->Trace(16, 6, "ioctl:OnCreateStream");
    Selector s;
    // The two zeros say that this layout has no instance to select by: the stream does not exist
    // yet. The 16-bit field at offset 24 is passed to CreateStreamEx instead.
    if (!ReadSelector(this, m_Request.in, m_Request.inLength, 16, 20, 0, 0, 28, &s) || s.type == 0)
        return NTFS_FAIL(log, api::kErrInvalid);
    CFileMFTRecord* rec = m_Request.record;
    Result r = rec->CreateStreamEx(s.type, s.Name(), s.nameLength, NtfsLoad16(m_Request.in, 24));
    if (r == api::kOk)
        r = rec->FlushInTransaction(m_Request.parent, false);
    return r != api::kOk ? NTFS_FAIL(log, r) : r;
}

Result CFileSystemNtfs::OnDeleteStream() {
    api::IBaseLog* log = GetLog();
    if (log != nullptr)
        log->Trace(16, 6, "ioctl:OnDeleteStream");
    Selector s;
    // The type has to be given, so that a request with an empty selector cannot fall back to a
    // default and remove a file's main data.
    if (!ReadSelector(this, m_Request.in, m_Request.inLength, 16, 20, 24, 26, 28, &s) ||
        s.type == 0)
        return NTFS_FAIL(log, api::kErrInvalid);
    CFileMFTRecord* rec = m_Request.record;
    Result r = rec->RemoveAndFreeAttribute(s.type, s.Name(), s.nameLength, s.Id());
    if (r == api::kOk)
        r = rec->FlushInTransaction(m_Request.parent, false);
    return r != api::kOk ? NTFS_FAIL(log, r) : r;
}

Result CFileSystemNtfs::OnSetStreamSize() {
    api::IBaseLog* log = GetLog();
    if (log != nullptr)
        log->Trace(16, 6, "ioctl:OnSetStreamSize");
    Selector s;
    if (!ReadSelector(this, m_Request.in, m_Request.inLength, 32, 36, 40, 42, 44, &s))
        return NTFS_FAIL(log, api::kErrInvalid);
    const uint64_t valid = NtfsLoad64(m_Request.in, 16);
    const uint64_t size = NtfsLoad64(m_Request.in, 24);
    // The valid size may equal the new size but not pass it. This is checked before the attribute
    // is loaded, so a bad pair of sizes touches nothing.
    if (valid > size)
        return NTFS_FAIL(log, api::kErrInvalid);
    CFileMFTRecord* rec = m_Request.record;
    CAttribute* attr = nullptr;
    Result r = rec->LoadAttributeEx(&attr, s.type, s.Name(), s.nameLength, s.Id(), false, 0, 0);
    // Both sizes are changed in one call, so the attribute does not pass through a state where the
    // valid size is beyond the data size.
    if (r == api::kOk)
        r = attr->SetSizeEx(size, &valid, nullptr, false, nullptr);
    if (r == api::kOk)
        r = rec->FlushInTransaction(m_Request.parent, false);
    return r != api::kOk ? NTFS_FAIL(log, r) : r;
}

Result CFileSystemNtfs::OnGetRawRecord() {
    if (GetLog() != nullptr)
        GetLog()->Trace(16, 6, "ioctl:OnGetRawRecord");
    uint32_t length = 0;
    const Result r = m_Request.record->GetRawRecords(
        m_Request.out, uint32_t(std::min<uint64_t>(m_Request.outLength, 0xFFFFFFFF)), &length);
    *m_Request.returned = std::min<size_t>(length, m_Request.outLength);
    return r;
}

Result CFileSystemNtfs::OnGetRawRecordNum() {
    api::IBaseLog* log = GetLog();
    if (log != nullptr)
        log->Trace(16, 6, "ioctl:OnGetRawRecordNum");
    const uint32_t number = NtfsLoad32(m_Request.in, 0);
    // The input starts with a record number and not with a handle, so nothing has vouched for it
    // yet. Numbers from m_UsedRecords on are refused before any read.
    if (number >= m_UsedRecords)
        return NTFS_FAIL(log, api::kErrInvalid);
    uint8_t* o = m_Request.out;
    NtfsStore32(o, 0, number);
    NtfsStore32(o, 4, 1);
    NtfsStore32(o, 8, m_RecordSize);
    *m_Request.returned = 12;
    // The 12-byte header is already written, so a caller can ask with 12 bytes to learn the record
    // size. With records of 1024 bytes, anything below 1036 gets the header and kErrMoreData.
    if (m_Request.outLength < uint64_t{m_RecordSize} + 12)
        return api::kErrMoreData;
    bool damaged = false;
    const Result r = ReadWriteRecord(number, o + 12, RW_READ, &damaged);
    if (r != api::kOk)
        return NTFS_FAIL(log, r);
    *m_Request.returned = size_t{m_RecordSize} + 12;
    return api::kOk;
}

}  // namespace VOZD
