// What a file record answers about itself without changing anything: the
// information record, its named streams, extended attributes, security
// descriptor and reparse data, and its directory index.
#include <cstring>
#include <new>

#include "vozd/src/ntfs/attr_list.h"
#include "vozd/src/ntfs/attrib.h"
#include "vozd/src/ntfs/frecord.h"
#include "vozd/src/ntfs/index.h"
#include "vozd/src/ntfs/ntfs_fs.h"
#include "vozd/src/ntfs/secure.h"
#include "vozd/src/unicode_string.h"

namespace VOZD {

namespace {

// These bits follow the Windows file attribute values, so they can be tested against and merged
// with the raw attribute word loaded from the standard information without any translation.
constexpr uint32_t kFileAttrReadOnly = 0x1;
constexpr uint32_t kFileAttrSystem = 0x4;
constexpr uint32_t kFileAttrDirectory = 0x10;
constexpr uint32_t kFileAttrArchive = 0x20;
constexpr uint32_t kFileAttrDevice = 0x40;
constexpr uint32_t kFileAttrSparse = 0x200;
constexpr uint32_t kFileAttrReparse = 0x400;
constexpr uint32_t kFileAttrCompressed = 0x800;
constexpr uint32_t kFileAttrEncrypted = 0x4000;
// Upper bound on the unpacked extended attribute size that ReadEaData will allocate for: 0x40000
// bytes, or 256 KiB. A larger size on disk is refused as inconsistent before any memory is
// requested.
constexpr uint32_t kEaMax = 0x40000;
// Cap of 16 KiB on link data. It bounds the buffer for links stored in file data, and serves as
// the reparse size limit when the volume's attribute definition table has no entry.
constexpr uint32_t kLinkDataMax = 0x4000;
// The signatures are compared with memcmp over exactly eight bytes. The arrays have no terminator,
// and the last byte is part of the signature: 1 for a link, 0 for the two device kinds.
const uint8_t kIntxLnk[8] = {'I', 'n', 't', 'x', 'L', 'N', 'K', 1};
const uint8_t kIntxBlk[8] = {'I', 'n', 't', 'x', 'B', 'L', 'K', 0};
const uint8_t kIntxChr[8] = {'I', 'n', 't', 'x', 'C', 'H', 'R', 0};

// A non-resident attribute can be split into segments held in several records, and the size fields
// are meaningful only in the one starting at VCN 0. Skipping the others keeps a stream from being
// counted or listed more than once.
bool FirstSegment(const Attribute* a) {
    return a->NonResident() == 0 || a->LowestVcn() == 0;
}

// A resident value whose bytes lie inside the attribute, or null.
const uint8_t* ResidentValueOf(const Attribute* a, uint32_t min) {
    // The null test comes first so that a FindAttribute result can be passed straight in. Callers
    // choose min to cover the last field they load, which lets them read fixed offsets without
    // checking again.
    if (a == nullptr || a->NonResident() != 0 || !AttrSound(*a) || a->ValueLength() < min)
        return nullptr;
    return AttrValue(*a);
}

}  // namespace

// Creates and binds the directory index on first use; once it is bound, later calls return at
// once. On failure m_Index goes back to null, so callers can treat a non-null index after kOk as
// ready and a later call starts afresh.
Result CFileMFTRecord::InitIndex() {
    if (m_Index != nullptr && m_Index->IsBound())
        return api::kOk;
    if (m_Index == nullptr) {
        void* p = m_Memory->Malloc(sizeof(CIndexName), 1);
        if (p == nullptr)
            return NTFS_FAIL(GetLog(), api::kErrNoMemory);
        // The object is built in memory taken from m_Memory, so delete must not be used on it.
        // Teardown is the explicit destructor call followed by Free, as in the failure path below.
        m_Index = new (p) CIndexName(m_Memory, m_Volume);
    }
    static const uint16_t kI30[4] = {'$', 'I', '3', '0'};
    Result r = m_Index->InitEx(this, kI30, 4);
    // An index named $I30 is accepted only if it indexes file names and uses the file name
    // collation. Lookups compare keys in that order, so another type or collation would send
    // searches down the wrong branches.
    if (r == api::kOk &&
        (m_Index->IndexedType() != kAttrFileName || m_Index->Collation() != kCollationFileName))
        r = NTFS_FAIL(GetLog(), api::kErrInconsistent);
    if (r != api::kOk) {
        m_Index->~CIndexName();
        m_Memory->Free(m_Index);
        m_Index = nullptr;
    }
    return r;
}

// Takes times and raw attributes from the standard information, then walks the attributes once to
// fill in sizes, flags and special file modes. Without a sound resident standard information
// record it fails before info is touched.
Result CFileMFTRecord::GetFileInfo(FileInfo* info) {
    api::IBaseLog* log = GetLog();
    const uint8_t* si = ResidentValueOf(
        FindAttribute(nullptr, kAttrStandardInformation, nullptr, 0, nullptr), ntfs_si::kSizeV1);
    if (si == nullptr)
        return NTFS_FAIL(log, api::kErrInconsistent);
    const bool directory = (RecordFlags() & ntfs_rec::kFlagDirectory) != 0;
    const uint32_t raw = NtfsLoad32(si, ntfs_si::kFileAttributes);
    info->attributes2 = raw;
    info->creationTime = NtfsLoad64(si, ntfs_si::kCreation);
    info->writeTime = NtfsLoad64(si, ntfs_si::kModification);
    info->changeTime = NtfsLoad64(si, ntfs_si::kMftChange);
    info->accessTime = NtfsLoad64(si, ntfs_si::kAccess);
    info->device = 0;
    info->mode = 0;
    info->uid = info->gid = 0;
    info->allocatedSize = info->dataSize = 0;
    info->driverValue64[0] = info->driverValue64[1] = 0;
    // The directory bit is taken from the record header flag, not from the stored attribute word,
    // so a stale 0x10 in raw has no effect. The high 16 bits are cleared because this code uses
    // that range for its own result flags.
    uint32_t attrs = (raw & ~(0x10u | 0x1000u | 0x2000u | 0xFFFF0000u)) |
                     (directory ? kFileAttrDirectory : 0) | 0x4000000;
    // Read-only and archive are ignored when recognising special files, but any other extra bit
    // rules them out. For example raw 0x25 (read-only, system, archive) gives special 0x4 and
    // qualifies, while 0x6 does not.
    const uint32_t special = raw & ~(kFileAttrReadOnly | kFileAttrArchive);
    const AttributeListEntry* cursor = nullptr;
    for (const Attribute* a = EnumAttributesEx(nullptr, &cursor); a != nullptr;
         a = EnumAttributesEx(a, &cursor)) {
        if (!FirstSegment(a) || !AttrSound(*a))
            continue;
        const uint32_t type = a->Type();
        const bool unnamed = a->NameLength() == 0;
        if (type == kAttrData && unnamed && !directory) {
            // For a file with unnamed data, the stream's own flags decide these three bits, so the
            // values copied from the standard information are dropped first and set again below
            // from the chosen header.
            attrs &= ~(kFileAttrSparse | kFileAttrCompressed | kFileAttrEncrypted);
            // If the unnamed data attribute is already open and valid, its header is used for the
            // sizes and flags in place of the one found by the walk.
            const Attribute& h =
                m_DataAttr != nullptr && m_DataAttr->IsValid() && m_DataAttr->IsNamed(nullptr, 0)
                    ? m_DataAttr->Header()
                    : *a;
            if (h.NonResident() != 0) {
                info->allocatedSize = h.AllocatedSize();
                info->dataSize = h.DataSize();
                info->driverValue64[0] = h.ValidSize();
                // Compressed and sparse streams carry an extra total-allocated field. It is read
                // only under this test and goes to driverValue64[1], while allocatedSize keeps the
                // ordinary allocated size.
                if (h.IsCompressedOrSparse()) {
                    attrs |= 0x800000;
                    info->driverValue64[1] = h.TotalAllocated();
                }
            } else {
                info->allocatedSize = info->dataSize = info->driverValue64[0] = h.ValueLength();
                attrs |= 0x40000000;
            }
            if ((h.Flags() & kAttrSparse) != 0)
                attrs |= kFileAttrSparse;
            if ((h.Flags() & kAttrCompressed) != 0)
                attrs |= kFileAttrCompressed;
            if ((h.Flags() & kAttrEncrypted) != 0)
                attrs |= kFileAttrEncrypted;
            const uint64_t size = info->dataSize;
            // System files with tiny or signed content stand for Unix objects: one byte is a
            // socket, zero bytes a fifo, and an IntxLNK signature a symbolic link. The size is
            // tested first, so ordinary system files of other sizes cost no read.
            if (special == kFileAttrSystem) {
                uint8_t head[8] = {};
                uint64_t got = 0;
                if (size == 1) {
                    info->mode = 0140644;
                    attrs |= 0x8000000;
                    if (log != nullptr)
                        log->Trace(32, 8, "r=%x: socket", m_Number);
                } else if (size == 0) {
                    info->mode = 010644;
                    attrs |= 0x8000000;
                    if (log != nullptr)
                        log->Trace(32, 8, "r=%x: fifo", m_Number);
                } else if (size >= 9 && size <= 8199 &&
                           ReadEx(kAttrData, nullptr, 0, nullptr, 0, head, 8, &got) == api::kOk &&
                           got == 8 && std::memcmp(head, kIntxLnk, 8) == 0) {
                    info->mode = 0120777;
                    attrs |= kFileAttrReparse | 0x8000000;
                    if (log != nullptr)
                        log->Trace(32, 8, "r=%x: symlink", m_Number);
                }
            } else if (special == kFileAttrDevice && size == 24) {
                uint8_t dev[24] = {};
                uint64_t got = 0;
                if (ReadEx(kAttrData, nullptr, 0, nullptr, 0, dev, 24, &got) == api::kOk &&
                    got == 24) {
                    const bool block = std::memcmp(dev, kIntxBlk, 8) == 0;
                    const bool chr = std::memcmp(dev, kIntxChr, 8) == 0;
                    if (block || chr) {
                        const uint32_t m = NtfsLoad32(dev, 8), n = NtfsLoad32(dev, 16);
                        info->mode = block ? 060644 : 020644;
                        // Packs the low 8 bits of the major into bits 0-7, 16 bits of the minor
                        // into bits 8-23 and the next major bits into 20-27. Major 8, minor 1
                        // gives 0x108; major 0x103, minor 2 gives 0x100203.
                        info->device = (m & 0xFF) | ((n << 8) & 0xFFFF00) | ((m << 12) & 0xFF00000);
                        attrs |= 0x8000000;
                        if (log != nullptr)
                            log->Trace(32, 8, "r=%x: %s %x", m_Number,
                                       block ? "Block device" : "Char device", info->device);
                    }
                }
            }
        } else if (type == kAttrData) {
            attrs |= 0x10000000;
        } else if (type == kAttrIndexAllocation && directory && a->NameLength() == 4 &&
                   std::memcmp(AttrName(*a), u"$I30", 8) == 0) {
            const uint64_t size = a->NonResident() != 0 ? a->DataSize() : a->ValueLength();
            info->allocatedSize = info->dataSize = info->driverValue64[0] = size;
        } else if (type == kAttrObjectId && unnamed) {
            attrs |= 0x2000000;
        } else if (type == kAttrEaInformation && unnamed) {
            attrs |= 0x20000000;
        } else if (type == kAttrReparsePoint && unnamed) {
            const uint32_t kind = ParseReparse(nullptr);
            // System-compressed files are shown as compressed, not as reparse points, so that
            // callers read them as normal files instead of trying to follow a link.
            if (kind == 0x800) {
                attrs = (attrs | kFileAttrCompressed) & ~kFileAttrReparse;
            } else if (kind == 0x400) {
                const uint64_t size = a->NonResident() != 0 ? a->DataSize() : a->ValueLength();
                // For a link-like reparse point the size of the reparse value replaces any data
                // size set earlier in the walk; allocatedSize is left as it was.
                info->dataSize = info->driverValue64[0] = size;
                attrs |= kFileAttrReparse;
                if (log != nullptr)
                    log->Trace(32, 8, "Found reparse %s r=%x, s=%llx", directory ? "dir" : "file",
                               m_Number, static_cast<unsigned long long>(size));
            }
        }
    }
    info->attributes = attrs;
    info->objectId = m_Number;
    info->driverValue16 = Sequence();
    info->links = GetNamesCount(true);
    return api::kOk;
}

// --- streams -----------------------------------------------------------------

Result CFileMFTRecord::ListStreams(void* buffer, uint32_t size, uint32_t* length, uint32_t* count) {
    uint64_t total = 0;
    uint32_t n = 0;
    bool short_ = false;
    auto* out = static_cast<uint8_t*>(buffer);
    const AttributeListEntry* cursor = nullptr;
    for (const Attribute* a = EnumAttributesEx(nullptr, &cursor); a != nullptr;
         a = EnumAttributesEx(a, &cursor)) {
        if (a->Type() != kAttrData || a->NameLength() == 0 || !FirstSegment(a) || !AttrSound(*a))
            continue;
        // A three-unit name takes 2 * 3 + 2 = 8 bytes, terminator included.
        const uint32_t bytes = 2u * a->NameLength() + 2;
        // After the first name that does not fit, nothing more is copied, even if a later name is
        // shorter. The buffer therefore holds an unbroken run from the start of the list, while
        // total still grows to the full size needed.
        if (!short_ && out != nullptr && total + bytes <= size) {
            std::memcpy(out + total, AttrName(*a), bytes - 2);
            out[total + bytes - 2] = out[total + bytes - 1] = 0;
        } else {
            short_ = true;
        }
        total += bytes;
        ++n;
    }
    if (length != nullptr)
        *length = uint32_t(total);
    if (count != nullptr)
        *count = n;
    return short_ && n != 0 ? api::kErrMoreData : api::kOk;
}

Result CFileMFTRecord::ReadStream(uint8_t kind, const void* name, uint32_t nameLength,
                                  uint64_t offset, void* buffer, uint32_t size, uint32_t* done) {
    if (done != nullptr)
        *done = 0;
    CUnicodeString s(m_Memory);
    // An empty name skips the conversion and leaves s empty, which selects the unnamed data stream
    // in the read below.
    Result r = nameLength == 0 ? api::kOk
                               : s.Init(kind, name, nameLength, m_Volume->GetStringManager(), true);
    if (r != api::kOk)
        return r;
    if (GetLog() != nullptr)
        GetLog()->Trace(16, 6, "ReadStream %s",
                        s.Length() != 0 ? m_Volume->U2A(s.Buffer(), s.Length(), nullptr) : "");
    uint64_t got = 0;
    r = ReadEx(kAttrData, s.Length() != 0 ? s.Buffer() : nullptr, s.Length(), nullptr, offset,
               buffer, size, &got);
    // The count is stored even when the read failed, so a caller can see how much arrived before
    // the error.
    if (done != nullptr)
        *done = uint32_t(got);
    return r;
}

// Describes each attribute, not just data streams, as a chain of variable-length records. It
// returns kOk even if the buffer is too small or null; the caller must compare total with size to
// know whether the chain is complete.
Result CFileMFTRecord::GetStreams(uint8_t* buffer, uint32_t size, uint32_t* total) {
    namespace si = ntfs_stream_info;
    uint64_t used = 0;
    uint8_t* last = nullptr;
    auto put = [&](uint32_t type, uint16_t flags, uint16_t id, const uint16_t* name,
                   uint32_t nameUnits, uint64_t valid, uint64_t data, uint64_t allocated) {
        const uint32_t bytes = uint32_t(si::kSize) + 2 * nameUnits;
        // No separate overflow flag is needed. used grows for records that were not written too,
        // so once one fails to fit, used exceeds size and every later one fails as well.
        if (buffer != nullptr && used + bytes <= size) {
            uint8_t* r = buffer + used;
            std::memset(r, 0, si::kSize);
            NtfsStore32(r, si::kNext, bytes);
            NtfsStore32(r, si::kNameLength, 2 * nameUnits);
            NtfsStore32(r, si::kType, type);
            NtfsStore16(r, si::kFlags, flags);
            const bool structure = type == 0x10 || type == 0x20 || type == 0x30 || type == 0x90 ||
                                   type == 0xA0 || type == 0xB0;
            // Bit 0 is clear for the listed structural types and set for the rest; bit 1 marks
            // encryption. An encrypted data attribute (type 0x80) thus gets 3, and a plain file
            // name attribute (0x30) gets 0.
            NtfsStore16(r, si::kKind,
                        uint16_t((structure ? 0 : 1) + ((flags & kAttrEncrypted) != 0 ? 2 : 0)));
            NtfsStore16(r, si::kId, id);
            NtfsStore64(r, si::kValidSize, valid);
            NtfsStore64(r, si::kDataSize, data);
            NtfsStore64(r, si::kAllocated, allocated);
            if (nameUnits != 0)
                std::memcpy(r + si::kSize, name, 2 * nameUnits);
            last = r;
        }
        used += bytes;
    };
    const AttributeListEntry* cursor = nullptr;
    for (const Attribute* a = EnumAttributesEx(nullptr, &cursor); a != nullptr;
         a = EnumAttributesEx(a, &cursor)) {
        if (!FirstSegment(a) || !AttrSound(*a))
            continue;
        if (a->NonResident() != 0)
            put(a->Type(), a->Flags(), a->Instance(), AttrName(*a), a->NameLength(), a->ValidSize(),
                a->DataSize(),
                a->IsCompressedOrSparse() ? a->TotalAllocated() : a->AllocatedSize());
        else
            put(a->Type(), a->Flags(), a->Instance(), AttrName(*a), a->NameLength(),
                a->ValueLength(), a->ValueLength(), 0);
        // The attribute list is reported from m_AttrList straight after the standard information,
        // which is where its type 0x20 falls in ascending type order.
        if (a->Type() == kAttrStandardInformation && m_AttrList != nullptr) {
            const CAttribute& l = m_AttrList->Attr();
            put(kAttrAttributeList, 0, 0, nullptr, 0, l.GetValidSize(), l.GetDataSize(),
                l.IsResident() ? 0 : l.GetAllocatedSize());
        }
    }
    // Each record was written with the distance to its successor, so the last one actually stored
    // must be changed to 0 to end the chain. Records that did not fit do not count here.
    if (last != nullptr)
        NtfsStore32(last, ntfs_stream_info::kNext, 0);
    if (total != nullptr)
        *total = uint32_t(used);
    return api::kOk;
}

// Copies a small header, the base record image and then every subrecord image. On kErrMoreData,
// length tells only what was written; the space needed follows from the count in the header, as
// rr::kSize plus count times the record size.
Result CFileMFTRecord::GetRawRecords(uint8_t* buffer, uint32_t size, uint32_t* length) {
    namespace rr = ntfs_raw_records;
    const uint32_t recordSize = m_Volume->m_RecordSize;
    uint64_t written = 0;
    bool short_ = false;
    uint32_t count = 1;
    if (buffer != nullptr && size >= rr::kSize) {
        NtfsStore32(buffer, rr::kBase, m_Number);
        NtfsStore32(buffer, rr::kRecordSize, recordSize);
        written = rr::kSize;
    } else {
        short_ = true;
    }
    if (!short_ && written + recordSize <= size) {
        std::memcpy(buffer + written, Image(), recordSize);
        written += recordSize;
    } else {
        short_ = true;
    }
    if (m_AttrList != nullptr) {
        // All subrecords must be loaded before the walk, because the tree holds only those already
        // in memory and the count would otherwise come out too low. A failure here returns before
        // count and length are stored.
        const Result r = LoadAllSubRecords();
        if (r != api::kOk)
            return r;
        for (rb_node* n = rb_node::first(m_SubRecords); n != nullptr; n = n->next()) {
            // The tree node is embedded in the record, so stepping back by the offset of m_Node
            // yields the record that contains it.
            const CMFTRecord* sub = reinterpret_cast<const CMFTRecord*>(
                reinterpret_cast<const uint8_t*>(n) - offsetof(CMFTRecord, m_Node));
            ++count;
            if (!short_ && written + recordSize <= size) {
                std::memcpy(buffer + written, sub->Image(), recordSize);
                written += recordSize;
            } else {
                short_ = true;
            }
        }
    }
    // The count is known only after the walk, so it is stored last. It includes records that did
    // not fit.
    if (buffer != nullptr && size >= rr::kSize)
        NtfsStore32(buffer, rr::kCount, count);
    if (length != nullptr)
        *length = uint32_t(written);
    return short_ ? api::kErrMoreData : api::kOk;
}

// --- extended attributes -------------------------------------------------------

namespace {

// Reads $EA whole (null and 0 when the file has none) after checking
// $EA_INFORMATION's unpacked size against it.
Result ReadEaData(CFileMFTRecord* rec, uint8_t** out, uint32_t* length) {
    *out = nullptr;
    *length = 0;
    // On success the caller owns the buffer and must release it through the record's m_Memory. A
    // null buffer with kOk means there are no extended attributes, which is also the answer when
    // either of the two attributes is missing.
    api::IBaseLog* log = rec->GetLog();
    uint8_t info[8] = {};
    uint64_t got = 0;
    Result r = rec->ReadEx(kAttrEaInformation, nullptr, 0, nullptr, 0, info, 8, &got);
    if (r == api::kErrNotFound)
        return api::kOk;
    if (r != api::kOk)
        return r;
    if (got != 8)
        return NTFS_FAIL(log, api::kErrRead);
    uint64_t size = 0;
    r = rec->GetSizeEx(kAttrEa, nullptr, 0, &size, nullptr, nullptr);
    if (r == api::kErrNotFound)
        return api::kOk;
    if (r != api::kOk)
        return r;
    const uint32_t unpacked = NtfsLoad32(info, 4);
    // The size is checked against both the fixed cap and the real length of $EA before it is used
    // for the allocation, so a damaged information record cannot ask for more than is stored.
    if (unpacked > kEaMax || unpacked > size)
        return NTFS_FAIL(log, api::kErrInconsistent);
    if (unpacked == 0)
        return api::kOk;
    auto* buf = static_cast<uint8_t*>(rec->m_Memory->Malloc(unpacked, 1));
    if (buf == nullptr)
        return NTFS_FAIL(log, api::kErrNoMemory);
    r = rec->ReadEx(kAttrEa, nullptr, 0, nullptr, 0, buf, unpacked, &got);
    if (r == api::kOk && got != unpacked)
        r = NTFS_FAIL(log, api::kErrRead);
    if (r != api::kOk) {
        rec->m_Memory->Free(buf);
        return r;
    }
    *out = buf;
    *length = unpacked;
    return api::kOk;
}

// Walks the entries; the callback gets (name, name length, value, value
// length) and answers true to stop.
template <class Fn>
bool WalkEa(const uint8_t* p, uint32_t length, Fn fn) {
    uint32_t at = 0;
    while (at + 8 <= length) {
        // An entry has the offset to the next at 0, the name length at 5, the value length at 6
        // and the name at 8. The name is followed by a zero byte, so the value starts at 9 plus
        // the name length.
        const uint8_t nameLength = p[at + 5];
        const uint16_t valueLength = NtfsLoad16(p, at + 6);
        const uint32_t need = 9u + nameLength + valueLength;
        uint32_t next = NtfsLoad32(p, at);
        // A zero offset does not stop the walk; the step becomes the entry's size rounded up to 4.
        // With a 4-byte name and a 10-byte value, need is 23 and the step 24. For the last entry
        // this normally passes length and ends the loop.
        if (next == 0)
            next = (need + 3) & ~3u;
        // The sum is taken in 64 bits so it cannot wrap, and a step shorter than the entry is
        // refused because entries would overlap. The false result is the same as for a normal end,
        // so callers treat a damaged tail as the end of the list.
        if (uint64_t{at} + need > length || next < need)
            return false;
        if (fn(reinterpret_cast<const char*>(p + at + 8), nameLength, p + at + 9 + nameLength,
               valueLength))
            return true;
        at += next;
    }
    return false;
}

}  // namespace

// Produces the names as zero-terminated byte strings, one after another. Names of 6 and 7 bytes
// need 7 + 8 = 15. With a null buffer it returns the needed length and kErrMoreData, or kOk and 0
// if the file has no extended attributes.
Result CFileMFTRecord::ListEa(void* buffer, uint32_t size, uint32_t* length) {
    if (length != nullptr)
        *length = 0;
    uint8_t* ea = nullptr;
    uint32_t eaLength = 0;
    Result r = ReadEaData(this, &ea, &eaLength);
    if (r != api::kOk)
        return r;
    uint64_t total = 0;
    bool short_ = false;
    auto* out = static_cast<char*>(buffer);
    WalkEa(ea, eaLength, [&](const char* name, uint8_t n, const uint8_t*, uint16_t) {
        if (!short_ && out != nullptr && total + n + 1 <= size) {
            std::memcpy(out + total, name, n);
            out[total + n] = 0;
        } else {
            short_ = true;
        }
        total += n + 1u;
        // Answering false keeps the walk going, so total covers every entry even after the buffer
        // is full.
        return false;
    });
    m_Memory->Free(ea);
    if (length != nullptr)
        *length = uint32_t(total);
    return short_ ? api::kErrMoreData : api::kOk;
}

// Looks up one value by exact, case-sensitive name. A null buffer asks only for the length; if the
// buffer is too small, nothing is copied but length still tells the size required.
Result CFileMFTRecord::GetEa(const char* name, uint32_t nameLength, void* buffer, uint32_t size,
                             uint32_t* length) {
    if (length != nullptr)
        *length = 0;
    api::IBaseLog* log = GetLog();
    if (log != nullptr)
        log->Trace(16, 6, "GetEa: r=%x, name \"%.*s\"", m_Number, int(nameLength), name);
    uint8_t* ea = nullptr;
    uint32_t eaLength = 0;
    Result r = ReadEaData(this, &ea, &eaLength);
    if (r != api::kOk)
        return r;
    // The result starts as not found and is changed only by a matching entry, so an empty list
    // needs no special handling.
    r = api::kErrNotFound;
    WalkEa(ea, eaLength, [&](const char* n, uint8_t nl, const uint8_t* v, uint16_t vl) {
        // Lengths are compared first, so memcmp stays inside both names and a name that is merely
        // a prefix of another does not match.
        if (nl != nameLength || std::memcmp(n, name, nl) != 0)
            return false;
        if (length != nullptr)
            *length = vl;
        if (buffer == nullptr) {
            r = api::kOk;
        } else if (vl > size) {
            if (log != nullptr)
                log->Trace(16, 6, "GetEa: too little buffer for attribute: %zx > %zx", size_t{vl},
                           size_t{size});
            r = api::kErrMoreData;
        } else {
            std::memcpy(buffer, v, vl);
            if (log != nullptr)
                log->Trace(16, 6, "GetEa -> Ok. len %zx", size_t{vl});
            r = api::kOk;
        }
        return true;
    });
    m_Memory->Free(ea);
    if (r == api::kErrNotFound && log != nullptr)
        log->Trace(16, 6, "GetEa: not found");
    return r;
}

// --- security ------------------------------------------------------------------

Result CFileMFTRecord::GetSecurity(uint8_t** descriptor, uint32_t* length) {
    *descriptor = nullptr;
    *length = 0;
    const bool store = m_Volume->m_NtfsVersion >= 0x0300 && m_Number != 3 && m_Number != 4 &&
                       m_Number != 5 && m_Number != 7;
    if (store) {
        const uint8_t* si =
            ResidentValueOf(FindAttribute(nullptr, kAttrStandardInformation, nullptr, 0, nullptr),
                            ntfs_si::kSizeV3);
        // The security id exists only in the longer version 3 form of the standard information. A
        // shorter record gives id 0, which leads to the record's own descriptor attribute below.
        const uint32_t id = si != nullptr ? NtfsLoad32(si, ntfs_si::kSecurityId) : 0;
        if (id != 0 && m_Volume->m_Security != nullptr)
            return m_Volume->m_Security->GetSecurityById(id, descriptor, length);
    }
    uint64_t size = 0;
    Result r = GetSizeEx(kAttrSecurityDescriptor, nullptr, 0, &size, nullptr, nullptr);
    if (r == api::kErrNotFound)
        return api::kOk;
    if (r != api::kOk)
        return r;
    if (size == 0 || size > 0x10000)
        return size == 0 ? api::kOk : NTFS_FAIL(GetLog(), api::kErrInconsistent);
    auto* buf = static_cast<uint8_t*>(m_Memory->Malloc(size, 0));
    if (buf == nullptr)
        return NTFS_FAIL(GetLog(), api::kErrNoMemory);
    uint64_t got = 0;
    r = ReadEx(kAttrSecurityDescriptor, nullptr, 0, nullptr, 0, buf, size, &got);
    if (r == api::kOk && got != size)
        r = NTFS_FAIL(GetLog(), api::kErrRead);
    if (r != api::kOk) {
        m_Memory->Free(buf);
        return r;
    }
    *descriptor = buf;
    *length = uint32_t(size);
    return api::kOk;
}

// --- reparse points and links ----------------------------------------------------

uint32_t CFileMFTRecord::ParseReparse(uint8_t* out) {
    uint8_t head[24] = {};
    uint64_t got = 0;
    uint64_t size = 0;
    if (GetSizeEx(kAttrReparsePoint, nullptr, 0, &size, nullptr, nullptr) != api::kOk ||
        size < 24 ||
        ReadEx(kAttrReparsePoint, nullptr, 0, nullptr, 0, head, 24, &got) != api::kOk || got != 24)
        return 0;
    if (out != nullptr)
        std::memcpy(out, head, 24);
    api::IBaseLog* log = GetLog();
    const uint32_t tag = NtfsLoad32(head, 0);
    if (tag == 0x80000017) {
        if (NtfsLoad16(head, 4) >= 16 && NtfsLoad32(head, 8) == 1 && NtfsLoad32(head, 12) == 2 &&
            NtfsLoad32(head, 16) == 1) {
            const uint32_t algorithm = NtfsLoad32(head, 20);
            if (algorithm < 4) {
                if (log != nullptr)
                    log->Trace(16, 6, "File r=%x is compressed with %x", m_Number, algorithm);
                // The old four-bit field is cleared before the new value goes in. Algorithm plus
                // one is stored, so algorithm 0 becomes 1 and 3 becomes 4, and a zero field stays
                // distinct from algorithm 0.
                m_Flags = (m_Flags & ~(uint64_t{0xF} << kFileCompressionShift)) |
                          uint64_t{algorithm + 1} << kFileCompressionShift;
                return 0x800;
            }
            if (log != nullptr)
                log->Trace(8, 4, "Unknown system compressio r=%x, %x", m_Number, algorithm);
            return 0;
        }
        if (log != nullptr)
            log->Trace(8, 4, "Unknown compression reparse r=%x", m_Number);
        return 0;
    }
    if (tag == 0x80000000 || tag == 0xA0000003 || tag == 0xA000000C || (tag & 0x20000000) != 0)
        return 0x400;
    return 0;
}

// Returns the whole reparse value in a buffer that the caller frees through m_Memory. Unlike
// GetSecurity, it passes on the not-found error when the attribute is missing; an existing but
// empty value gives kOk with null data.
Result CFileMFTRecord::ReadReparse(uint8_t** data, uint32_t* length) {
    *data = nullptr;
    *length = 0;
    uint64_t size = 0;
    Result r = GetSizeEx(kAttrReparsePoint, nullptr, 0, &size, nullptr, nullptr);
    if (r != api::kOk)
        return r;
    const uint8_t* def = m_Volume->QueryAttrDefEntry(kAttrReparsePoint);
    // The limit comes from the volume's own attribute definition table when it has an entry for
    // this type. As that number is also read from disk, the fixed 1 MiB bound applies on top of
    // it.
    const uint64_t max = def != nullptr ? NtfsLoad64(def, 0x98) : kLinkDataMax;
    if (size > max || size > 0x100000)
        return NTFS_FAIL(GetLog(), api::kErrInconsistent);
    if (size == 0)
        return api::kOk;
    auto* buf = static_cast<uint8_t*>(m_Memory->Malloc(size, 1));
    if (buf == nullptr)
        return NTFS_FAIL(GetLog(), api::kErrNoMemory);
    uint64_t got = 0;
    r = ReadEx(kAttrReparsePoint, nullptr, 0, nullptr, 0, buf, size, &got);
    if (r != api::kOk) {
        m_Memory->Free(buf);
        return r;
    }
    *data = buf;
    *length = uint32_t(got);
    return api::kOk;
}

// Finds the link target either in a reparse point or in file data that starts with the IntxLNK
// signature, then converts it from UTF-16 to UTF-8. A reparse point takes precedence, and the file
// data is then not looked at.
Result CFileMFTRecord::ReadSymLink(void* buffer, uint32_t size, uint32_t* length) {
    api::IBaseLog* log = GetLog();
    auto* out = static_cast<char*>(buffer);
    // The outputs are set to an empty string and zero length up front, so every early return
    // leaves them in a defined state.
    if (out != nullptr && size != 0)
        out[0] = 0;
    if (length != nullptr)
        *length = 0;
    uint8_t* data = nullptr;
    uint32_t got = 0;
    const uint8_t* target = nullptr;
    uint64_t targetBytes = 0;
    const bool reparse = FindAttributeEx(nullptr, nullptr, kAttrReparsePoint, nullptr, 0, nullptr,
                                         nullptr) != nullptr;
    if (reparse) {
        if (log != nullptr)
            log->Trace(16, 6, "Record r=%x contains reparse point", m_Number);
        const Result r = ReadReparse(&data, &got);
        if (r != api::kOk)
            return r;
        const uint32_t tag = got >= 4 ? NtfsLoad32(data, 0) : 0;
        const char* what = "unknown Tag";
        uint64_t at = 0;
        if (got >= 5) {
            if (tag == 0xA000000C && got > 16) {
                what = "symbolic link";
                // The name offset at 12 counts from the end of the fixed fields, which is 20 here
                // because symbolic links have an extra 4-byte flags field; mount points below use
                // 16. An offset of 16 and a length of 14 give at = 36, so got must be at least 50.
                at = 20 + uint64_t{NtfsLoad16(data, 12)};
                targetBytes = NtfsLoad16(data, 14);
            } else if ((tag == 0xA0000003 || tag == 0x80000000) && got > 16) {
                what = tag == 0xA0000003 ? "mount point" : "folder symbolic link";
                at = 16 + uint64_t{NtfsLoad16(data, 12)};
                targetBytes = NtfsLoad16(data, 14);
            } else if ((tag & 0x80000000) == 0 && (tag & 0x20000000) != 0 && got >= 25) {
                what = "name surrogate";
                // Tags without the Microsoft bit carry a 16-byte GUID after the 8-byte header, so
                // their own data starts at 24.
                at = 24;
                targetBytes = NtfsLoad16(data, 4) >= 16 ? NtfsLoad16(data, 4) - 16u : 0;
            } else if ((tag & 0x80000000) != 0) {
                what = "unknown Microsoft Tag";
            }
            // Offset and length come from disk, so the target is accepted only if it lies wholly
            // inside the bytes read. Both operands are 64-bit, so the sum cannot wrap.
            if (targetBytes != 0 && at + targetBytes <= got)
                target = data + at;
        }
        if (log != nullptr)
            log->Trace(16, 6, "ReadLink: t=%x(\"%s\"), o=%x, l=%x", tag, what, unsigned(at),
                       unsigned(targetBytes));
    } else if ((RecordFlags() & ntfs_rec::kFlagDirectory) == 0) {
        uint64_t dataSize = 0;
        if (GetSizeEx(kAttrData, nullptr, 0, &dataSize, nullptr, nullptr) == api::kOk &&
            dataSize >= 9) {
            // The size is checked before allocating, so a large ordinary file is not read into
            // memory just to test its first eight bytes.
            if (dataSize > kLinkDataMax)
                return NTFS_FAIL(log, api::kErrInconsistent);
            data = static_cast<uint8_t*>(m_Memory->Malloc(dataSize, 1));
            if (data == nullptr)
                return NTFS_FAIL(log, api::kErrNoMemory);
            uint64_t n = 0;
            if (ReadEx(kAttrData, nullptr, 0, nullptr, 0, data, dataSize, &n) == api::kOk &&
                n == dataSize && std::memcmp(data, kIntxLnk, 8) == 0) {
                target = data + 8;
                targetBytes = dataSize - 8;
            }
        }
    }
    Result r = api::kOk;
    if (target != nullptr && out != nullptr && size != 0) {
        // Lengths are in bytes, the conversion works in UTF-16 units. One trailing zero unit is
        // dropped so that it does not count towards the returned length.
        uint64_t units = targetBytes / 2;
        if (units != 0 && NtfsLoad16(target, 2 * (units - 1)) == 0)
            --units;
        uint64_t converted = 0;
        api::IBaseStringManager* sm = m_Volume->GetStringManager();
        const int32_t c =
            sm != nullptr ? sm->Convert(kNameUtf16, target, units, kNameUtf8, out, size, &converted)
                          : -1;
        // A too-small buffer is accepted and gives a shortened target. The end is clamped to leave
        // room for the terminator: with size 16 and 40 bytes converted, end is 15 and out[15]
        // becomes the zero.
        if (c == 0 || c == int32_t(api::kErrBufferTooSmall)) {
            const uint64_t end = converted < size - 1 ? converted : size - 1;
            out[end] = 0;
            if (length != nullptr)
                *length = uint32_t(end);
            if (log != nullptr)
                log->Trace(16, 6, "SymLink r=%x: \"%s\"", m_Number, out);
        } else {
            target = nullptr;
        }
    }
    if (target == nullptr && log != nullptr)
        log->Trace(2, 0, "Failed to read symlink");
    // target points into data, so the buffer can be released only after the conversion has
    // finished.
    m_Memory->Free(data);
    return r;
}

}  // namespace VOZD
