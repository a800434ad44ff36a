/*
 * Decodes, edits and re-encodes NTFS file records in a memory image, from the compact run lists
 * inside attributes up to whole records. A record is loaded, copied in or built from zero; the
 * editing methods then shift bytes inside that one image, and a flush writes it back if it is
 * marked changed. Attributes are found by walking from the header by their stored lengths, so the
 * in-use count, the end marker and the ascending attribute order must hold after each edit.
 * Attribute pointers are plain addresses in the image, and an insert, delete or resize can make
 * them point at something else. Edits that may fail midway keep a saved copy and put it back.
 */
#include "vozd/src/ntfs/record.h"

#include <algorithm>
#include <cstring>

#include "vozd/src/fs_helpers.h"
#include "vozd/src/upcase.h"

namespace VOZD {

namespace {

constexpr uint32_t kTraceWarn = 2;
constexpr uint32_t kTraceDump = 0x20;
// Attribute name length is stored in one byte and counts 16-bit units, so a local array of this
// size holds any name that CopyName can deliver.
constexpr uint32_t kMaxName = 255;

// 24 stays 24 and 25 becomes 32. Values above 0xFFFFFFF8 wrap to 0, so callers must bound their
// sizes first.
uint32_t RoundUp8(uint32_t v) {
    return (v + 7) & ~uint32_t{7};
}

// Bytes of an unsigned value written as a signed field: up to the highest
// non-zero byte, one more when that byte's top bit is set.
uint32_t LengthFieldSize(uint64_t v) {
    // 0x7F takes one byte. 0x80 takes two (80 00), so that a reader treating the field as signed
    // doesn't see a negative length. Zero still takes one byte.
    uint32_t n = 1;
    while (n < 8 && (v >> (8 * n)) != 0)
        ++n;
    if (n < 8 && ((v >> (8 * (n - 1))) & 0x80) != 0)
        ++n;
    return n;
}

// Fewest two's-complement bytes of a delta.
uint32_t DeltaFieldSize(int64_t d) {
    // The sign fill decides when the higher bytes carry nothing: -128 fits in one byte, while 128
    // and -129 need two because one byte would flip their sign.
    const int64_t fill = d < 0 ? -1 : 0;
    uint32_t n = 1;
    while (n < 8 && (d >> (8 * n)) != fill)
        ++n;
    const bool top = ((static_cast<uint64_t>(d) >> (8 * (n - 1))) & 0x80) != 0;
    if (n < 8 && top != (d < 0))
        ++n;
    return n;
}

void TraceDump(api::IBaseLog* log, const uint8_t* data, size_t length) {
    if (log != nullptr)
        log->Dump(kTraceDump, 6, data, length);
}

}  // namespace

// ---------------------------------------------------------------------------
// Mapping pairs

Result PackRuns(const CRunMapperT<uint32_t>* runs, uint32_t first, uint32_t last, uint8_t* buffer,
                uint64_t size, uint32_t* packedClusters, uint64_t* packedBytes) {
    *packedClusters = 0;
    *packedBytes = 0;
    // Output is a series of header bytes (offset size in the high nibble, length size in the low),
    // each followed by the length and the LCN delta. Runs of 0x10 clusters at LCN 0x30 and then 8
    // at 0x20 give 11 10 30, 11 08 F0, 00.
    uint32_t lcn = 0;
    uint32_t n = 0;
    uint64_t index = 0;
    if (runs == nullptr || !runs->LookupEntry(first, &lcn, &n, &index) || n == 0)
        return api::kErrNotSupported;
    uint64_t v = first;
    uint64_t prevLcn = 0;
    uint64_t bytes = 0;
    uint64_t clusters = 0;
    // Held in 64 bits so that a last VCN of 0xFFFFFFFF doesn't wrap to zero.
    const uint64_t end = uint64_t{last} + 1;
    for (;;) {
        uint64_t len = n;
        // The mapped run may reach past the requested range; only the part inside is packed.
        if (v + len > end)
            len = end - v;
        const uint32_t l = LengthFieldSize(len);
        uint32_t f = 0;
        int64_t delta = 0;
        // A hole has no offset field and leaves prevLcn alone, so the next real run is still
        // measured from the last real one.
        if (lcn != CRunMapperT<uint32_t>::kHole) {
            delta = int64_t{lcn} - int64_t(prevLcn);
            f = DeltaFieldSize(delta);
            prevLcn = lcn;
        }
        // Two bytes are set aside, one for this pair's header and one for the terminator. When the
        // pair doesn't fit, packing stops with success and a smaller cluster count, so callers
        // must compare *packedClusters with what they asked for.
        const int64_t room = int64_t(size) - 2 - int64_t(f) - int64_t(bytes);
        if (room <= 0 || room < int64_t(l))
            break;
        // With a null buffer the same loop measures the size without writing.
        if (buffer != nullptr) {
            uint8_t* p = buffer + bytes;
            *p++ = uint8_t(f << 4 | l);
            base::StoreLeN(p, l, len);
            base::StoreLeN(p + l, f, static_cast<uint64_t>(delta));
        }
        bytes += 1 + l + f;
        clusters += len;
        if (v + len > last || bytes + 1 >= size)
            break;
        uint32_t nv = 0;
        // The next entry must start exactly where this one ended. On a gap the counts so far are
        // returned without a terminator; UpdateAttribute takes this code as a sign to load the
        // segment's old runs and pack again.
        if (!runs->GetEntry(++index, &nv, &lcn, &n) || n == 0 || nv != v + len) {
            *packedClusters = uint32_t(clusters);
            *packedBytes = bytes;
            return api::kErrNotSupported;
        }
        v = nv;
    }
    if (buffer != nullptr && bytes < size)
        buffer[bytes] = 0;
    *packedClusters = uint32_t(clusters);
    *packedBytes = bytes + 1;
    // Zero packed clusters is also a success: *packedBytes is then 1, the terminator alone.
    return 0;
}

namespace {

// Adds [vcn, vcn + length) where the list maps nothing yet.
bool AddUnmapped(CRunMapperT<uint32_t>* runs, uint32_t vcn, uint32_t lcn, uint32_t length) {
    // Existing mappings win and only the gaps are filled. Adding VCN 10..19 at LCN 100 when 13..14
    // is already mapped adds 10..12 at 100 and 15..19 at 105.
    constexpr uint32_t kHole = CRunMapperT<uint32_t>::kHole;
    uint64_t cur = vcn;
    const uint64_t end = uint64_t{vcn} + length;
    while (cur < end) {
        uint32_t mv = 0, mp = 0, ml = 0;
        if (!runs->IsMapped(uint32_t(cur), uint32_t(end - 1), &mv, &mp, &ml)) {
            // A hole has no position to advance; a real run moves its LCN by the distance already
            // covered.
            const uint32_t at = lcn == kHole ? kHole : uint32_t(lcn + (cur - vcn));
            return runs->AddEntry(uint32_t(cur), at, uint32_t(end - cur));
        }
        if (mv > cur) {
            const uint32_t at = lcn == kHole ? kHole : uint32_t(lcn + (cur - vcn));
            if (!runs->AddEntry(uint32_t(cur), at, uint32_t(mv - cur)))
                return false;
        }
        // A zero length would leave cur in place and loop forever.
        if (ml == 0)
            ml = 1;
        cur = uint64_t{mv} + ml;
    }
    return true;
}

}  // namespace

// Decodes mapping pairs for the VCN range [first, last] and adds the runs to the list where it has
// no mapping yet. With a null list it just validates the pairs. A failure can leave earlier runs
// already added, so callers that care must discard the list.
Result UnPackRuns(CRunMapperT<uint32_t>* runs, uint64_t from, uint64_t first, uint64_t last,
                  const uint8_t* pairs, size_t count, api::IBaseLog* log,
                  const uint32_t* volumeClusters, bool* outOfVolume, api::IMessage* sink) {
    if (outOfVolume != nullptr)
        *outOfVolume = false;
    // An empty segment stores a highest VCN one below its lowest, for example 0 and all ones. It
    // succeeds without the pairs being read.
    if (uint32_t(last + 1) == uint32_t(first))
        return 0;
    if (last < first)
        return api::kErrInconsistent;
    using U128 = unsigned __int128;
    // 128 bits keep last + 1 and vcn + length from wrapping, whatever 64-bit values the attribute
    // holds.
    const U128 end = U128(last) + 1;
    uint64_t vcn = first;
    int64_t prevLcn = 0;
    size_t pos = 0;
    auto errorAt = [&](size_t offset) -> Result {
        if (log != nullptr) {
            log->Trace(kTraceWarn, 0, "UnPackRuns error at offset %zx", offset);
            TraceDump(log, pairs, count);
        }
        return api::kErrInconsistent;
    };
    while (pairs != nullptr && pos < count) {
        const uint8_t header = pairs[pos++];
        const uint32_t l = header & 0xF;
        const uint32_t f = header >> 4;
        if (l == 0)
            break;
        // The pair's whole length and offset fields must lie inside the buffer before either is
        // loaded.
        if (l > 8 || f > 8 || count - pos < size_t{l} + f)
            return errorAt(pos);
        const uint64_t length = base::LoadLeN(pairs + pos, l);
        if (length == 0)
            return errorAt(pos);
        uint64_t lcn = CRunMapperT<uint32_t>::kHole;
        // No offset field means a hole: lcn stays at the marker and the running LCN is not
        // changed.
        bool sparse = f == 0;
        if (!sparse) {
            uint64_t raw = base::LoadLeN(pairs + pos + l, f);
            // Sign-extends a short delta: the single byte F0 becomes -16. A full 8-byte field is
            // skipped, since it needs no extension and a shift by 64 is undefined.
            if (f < 8 && (raw >> (8 * f - 1)) != 0)
                raw |= ~uint64_t{0} << (8 * f);
            // The addition is done unsigned, because signed overflow would be undefined behaviour;
            // a negative result is rejected below.
            prevLcn = int64_t(uint64_t(prevLcn) + raw);
            lcn = uint64_t(prevLcn);
        }
        pos += l + f;
        const U128 next = U128(vcn) + length;
        // A run may not reach past the range that the attribute header declares.
        if (next > end)
            return api::kErrInconsistent;
        // Runs are 32-bit: the run must end within 32 bits, and a real LCN
        // may not reach the hole marker.
        if (length > 0xFFFFFFFFull || next > U128(0xFFFFFFFFull) ||
            (!sparse && (prevLcn < 0 || lcn + length > 0xFFFFFFFFull))) {
            if (log != nullptr)
                log->Trace(kTraceWarn, 0,
                           "Not supported run in 32 bit version: Vcn %llx, Lcn %llx, Len %llx",
                           (unsigned long long)vcn, (unsigned long long)lcn,
                           (unsigned long long)length);
            return errorAt(pos);
        }
        // Runs that end at or before `from` are decoded, since later deltas depend on them, but
        // not stored. A run that straddles `from` is added whole.
        if (runs != nullptr && from < uint64_t(next)) {
            if (!AddUnmapped(runs, uint32_t(vcn), uint32_t(lcn), uint32_t(length)))
                return api::kErrNoMemory;
        }
        // A run beyond the volume is reported through the flag and the message but doesn't stop
        // decoding; the caller decides what to do about it.
        if (volumeClusters != nullptr && !sparse && lcn + length > *volumeClusters) {
            if (outOfVolume != nullptr)
                *outOfVolume = true;
            if (sink != nullptr) {
                char a[24], b[24], c[24];
                sink->PutMessage(api::kMsgInfo, "Fragment [%s %s) is out of volume %s.",
                                 U64toAh(lcn, a), U64toAh(lcn + length, b),
                                 U64toAh(*volumeClusters, c));
            }
        }
        vcn = uint64_t(next);
    }
    // The runs must cover the range exactly. Stopping short is as much an error as running over.
    if (U128(vcn) == end)
        return 0;
    if (log != nullptr) {
        log->Trace(
            kTraceWarn, 0, "UnPackRuns inconsistency %x [%x %x], Vcn=%llx, Unpacked %zx from %zx",
            uint32_t(from), uint32_t(first), uint32_t(last), (unsigned long long)vcn, pos, count);
        TraceDump(log, pairs, count);
    }
    return api::kErrInconsistent;
}

// Finds the last VCN from the run lengths alone, without decoding any LCN. Starting at 0x10,
// lengths 8 and 4 give 0x1B. Unlike UnPackRuns it insists on a terminator, and on failure *highest
// is left unset.
Result GetHighestRunVcn(uint64_t first, const uint8_t* pairs, size_t count, uint64_t* highest,
                        api::IBaseLog* log) {
    uint64_t sum = 0;
    size_t pos = 0;
    for (;;) {
        if (pos >= count)
            break;  // no terminator inside the attribute
        const uint8_t header = pairs[pos++];
        const uint32_t l = header & 0xF;
        const uint32_t f = header >> 4;
        if (l == 0) {
            *highest = first + sum - 1;
            return 0;
        }
        if (l > 8 || count - pos < size_t{l} + f)
            break;
        const uint64_t length = base::LoadLeN(pairs + pos, l);
        if (length == 0)
            break;
        sum += length;
        pos += l + f;
    }
    if (log != nullptr) {
        log->Trace(kTraceWarn, 0, "UnPackRuns error at offset %zx", pos);
        TraceDump(log, pairs, pos);
    }
    return api::kErrInconsistent;
}

// ---------------------------------------------------------------------------
// Attribute headers

uint32_t Attribute::MinimumLength() const {
    if (NonResident() == 0)
        return ntfs_attr::kResidentSize;
    // The lowest VCN is read only when the header is long enough to hold it.
    if (Length() < ntfs_attr::kHighestVcn)
        return ntfs_attr::kNonResidentSize;
    // The longer header applies to the compressed or sparse segment that starts at VCN 0;
    // continuation segments use the plain one.
    if (IsCompressedOrSparse() && uint32_t(LowestVcn()) == 0)
        return ntfs_attr::kNonResidentCompressedSize;
    return ntfs_attr::kNonResidentSize;
}

// The gate that EnumAttributes applies before handing out an attribute, so name and resident value
// can be read without further range checks. It doesn't look at the mapping pairs themselves, only
// that their offset lies inside the attribute.
bool Attribute::IsBounded() const {
    const uint32_t len = Length();
    if (len < MinimumLength())
        return false;
    if (NonResident() > 1)
        return false;
    // The name offset is in bytes but its length is in 16-bit units, hence the factor of two.
    if (NameLength() != 0 && uint64_t{NameOffset()} + 2u * NameLength() > len)
        return false;
    // Summed in 64 bits: a value length of 0xFFFFFFF0 at offset 0x18 would wrap to 8 in 32 bits
    // and pass.
    if (NonResident() == 0)
        return uint64_t{ValueOffset()} + ValueLength() <= len;
    return PairsOffset() < len;
}

// Does no bounds checks of its own: the attribute must have passed IsBounded, and out must hold
// NameLength units.
void Attribute::CopyName(uint16_t* out) const {
    const uint8_t* p = Bytes() + NameOffset();
    for (uint32_t i = 0; i < NameLength(); ++i)
        out[i] = base::LoadLe16(p + 2 * i);
}

// Defines the order of attributes inside a record: by type, then by name through the upcase table.
int32_t CompareAttributeKeys(uint32_t typeA, const uint16_t* nameA, uint32_t lengthA,
                             uint32_t typeB, const uint16_t* nameB, uint32_t lengthB,
                             const uint16_t* upcase) {
    // Types are unsigned: 0xFFFFFFFF (the end marker) sorts last, where a
    // signed difference would put it first.
    if (typeA != typeB)
        return typeA < typeB ? -1 : 1;
    int32_t r = CompareNtfsNames(nameA, lengthA, nameB, lengthB, upcase);
    // A tie under the upcase table is settled by a second comparison without it, so names
    // differing just in case can still get a fixed order.
    if (r == 0)
        r = CompareNtfsNames(nameA, lengthA, nameB, lengthB, nullptr);
    return r;
}

// The instance plays no part, so two segments of one attribute compare equal and InsertionPoint
// puts the newer one after the older.
int32_t CompareAttributes(const Attribute* a, const Attribute* b, const uint16_t* upcase) {
    uint16_t na[kMaxName], nb[kMaxName];
    a->CopyName(na);
    b->CopyName(nb);
    return CompareAttributeKeys(a->Type(), na, a->NameLength(), b->Type(), nb, b->NameLength(),
                                upcase);
}

// Lengths are compared first, so an empty name matches just an unnamed attribute, and name may be
// null when nameLength is 0.
bool AttributeNameEquals(const Attribute* attr, const uint16_t* name, uint32_t nameLength,
                         const uint16_t* upcase) {
    if (attr->NameLength() != nameLength)
        return false;
    if (nameLength == 0)
        return true;
    uint16_t n[kMaxName];
    attr->CopyName(n);
    return CompareNtfsNames(n, nameLength, name, nameLength, upcase) == 0;
}

// ---------------------------------------------------------------------------
// The record

api::IBaseLog* CMFTRecord::GetLog() const {
    // May be null, so callers here test the result before they trace.
    return m_Volume != nullptr ? m_Volume->GetLog() : nullptr;
}

// Writes nothing: edits not yet flushed are lost with the buffer. Clearing the pointer makes a
// second call harmless and lets AllocBuffer start again.
void CMFTRecord::Release() {
    if (m_Buffer != nullptr)
        m_Memory->Free(m_Buffer);
    m_Buffer = nullptr;
}

// Keeps a buffer that is already there. The volume's spare image is taken only when both use the
// same allocator, because Release frees it through m_Memory.
bool CMFTRecord::AllocBuffer() {
    if (m_Buffer == nullptr && m_Memory == m_Volume->Memory())
        m_Buffer = m_Volume->TakeRecordImage();
    if (m_Buffer == nullptr)
        m_Buffer = static_cast<uint8_t*>(m_Memory->Malloc(m_Volume->m_RecordSize, 1));
    return m_Buffer != nullptr;
}

// Loads the record from disk. If the read fails the buffer stays allocated, so a caller must go by
// the result and not by the presence of a buffer.
Result CMFTRecord::Init(uint32_t number) {
    m_Number = number;
    if (!AllocBuffer())
        return NTFS_FAIL(GetLog(), api::kErrNoMemory);
    bool damaged = false;
    const Result r = m_Volume->ReadWriteRecord(number, m_Buffer, RW_READ, &damaged);
    // A torn record is never queued for rewriting as if it were sound.
    m_Rewrite = 0;
    m_Dirty = 0;
    return r;
}

// Copies m_RecordSize bytes, so the image must be at least that long and stays the caller's. Its
// content is not checked here; Verify does that.
Result CMFTRecord::InitFromImage(uint32_t number, const uint8_t* image) {
    m_Number = number;
    if (!AllocBuffer())
        return NTFS_FAIL(GetLog(), api::kErrNoMemory);
    std::memcpy(m_Buffer, image, m_Volume->m_RecordSize);
    m_Rewrite = 0;
    m_Dirty = 0;
    return 0;
}

// Does nothing for a record with no pending change. After a failed write the flags stay set, so a
// later call tries again.
Result CMFTRecord::Flush() {
    if (!NeedsWrite())
        return 0;
    const Result r = m_Volume->ReadWriteRecord(m_Number, m_Buffer, RW_WRITE, nullptr);
    if (r != 0)
        return NTFS_FAIL(GetLog(), r);
    // Only a record that reached the disk is clean.
    m_Dirty = 0;
    m_Rewrite = 0;
    return 0;
}

// Builds an empty in-use record in memory and marks it dirty; it reaches the disk at the next
// Flush.
bool CMFTRecord::Create(uint32_t number, uint16_t flags, const MFTReference* base) {
    m_Number = number;
    if (!AllocBuffer())
        return false;
    const uint32_t size = m_Volume->m_RecordSize;
    // Record 0 gets sequence 1 and records 1 to 15 get their own number. A reused higher record
    // gets its old sequence plus one, so references to the former file no longer match; zero is
    // skipped when the counter wraps.
    uint16_t sequence = 1;
    if (number >= 1 && number <= 15) {
        sequence = uint16_t(number);
    } else if (number > 15 && number < m_Volume->m_UsedRecords) {
        // The old record is read into the same buffer just for its sequence; the memset below
        // wipes it.
        bool damaged = false;
        const Result r = m_Volume->ReadWriteRecord(number, m_Buffer, RW_READ, &damaged);
        if (r == 0 && NtfsLoad32(m_Buffer, 0) == kNtfsSigFile) {
            sequence = uint16_t(NtfsLoad16(m_Buffer, ntfs_rec::kSequence) + 1);
            if (sequence == 0)
                sequence = 1;
        } else if (GetLog() != nullptr) {
            GetLog()->Trace(kTraceWarn, 0,
                            "Failed to read old record r=%x to get sequence. Use default "
                            "sequence (1)",
                            number);
        }
    }
    std::memset(m_Buffer, 0, size);
    // One check value plus one saved word per stride: a 1024-byte record with 512-byte strides
    // needs 3.
    const uint16_t usaCount = uint16_t(size / ntfs_msh::kStride + 1);
    const uint16_t attrOffset = uint16_t(RoundUp8(ntfs_rec::kUsa + 2u * usaCount));
    NtfsStore32(m_Buffer, ntfs_rec::kSignature, kNtfsSigFile);
    NtfsStore16(m_Buffer, ntfs_rec::kUsaOffset, ntfs_rec::kUsa);
    NtfsStore16(m_Buffer, ntfs_rec::kUsaCount, usaCount);
    NtfsStore16(m_Buffer, ntfs_rec::kSequence, sequence);
    NtfsStore16(m_Buffer, ntfs_rec::kAttrOffset, attrOffset);
    NtfsStore16(m_Buffer, ntfs_rec::kFlags, uint16_t(flags | ntfs_rec::kFlagInUse));
    // The used size covers the end marker and the four zero bytes after it.
    NtfsStore32(m_Buffer, ntfs_rec::kBytesInUse, attrOffset + 8u);
    NtfsStore32(m_Buffer, ntfs_rec::kBytesAllocated, size);
    // Without a base the reference stays zero, which is how a base record looks.
    if (base != nullptr)
        base->Store(m_Buffer + ntfs_rec::kBaseRef);
    NtfsStore32(m_Buffer, attrOffset, kNtfsEndMarker);
    m_Dirty = 1;
    return true;
}

void CMFTRecord::Free() {
    // Without the MFT bitmap there is nowhere to release the number, so the record is left as it
    // is.
    if (m_Volume->m_MftBitmap == nullptr)
        return;
    // Records 11 to 15 don't go through MarkRecordAsFree; their one-record range is handed to
    // ClearMftTail instead.
    if (m_Number >= 11 && m_Number <= 15) {
        m_Volume->ClearMftTail(m_Number, m_Number + 1);
        m_Dirty = 0;
        return;
    }
    // The record is written without its in-use flag before the number is released, and not after,
    // when the number could already belong to a new file. The flags are cleared so that a later
    // Flush doesn't write it again.
    if (m_Buffer != nullptr) {
        NtfsStore16(m_Buffer, ntfs_rec::kFlags, uint16_t(RecordFlags() & ~ntfs_rec::kFlagInUse));
        m_Dirty = 0;
        m_Rewrite = 0;
        const Result r = m_Volume->ReadWriteRecord(m_Number, m_Buffer, RW_WRITE, nullptr);
        if (r != 0)
            NTFS_FAIL(GetLog(), r);
    }
    m_Volume->MarkRecordAsFree(m_Number);
}

// Checks the header fields that the offset arithmetic depends on. The used size is tied to the
// real buffer size through BytesAllocated, so a bad count can't lead reads out of the image.
bool CMFTRecord::HeaderSound() const {
    if (m_Buffer == nullptr)
        return false;
    const uint32_t inUse = BytesInUse();
    const uint32_t attrOffset = FirstAttributeOffset();
    return inUse <= BytesAllocated() && BytesAllocated() == m_Volume->m_RecordSize &&
           attrOffset >= ntfs_rec::kMinUsaOffset && attrOffset < inUse && attrOffset % 4 == 0;
}

// Returns the attribute after `previous`, or the first one for null. Null comes back both at the
// end marker and at a malformed attribute; Verify tells the two apart.
Attribute* CMFTRecord::EnumAttributes(const Attribute* previous) const {
    if (m_Buffer == nullptr)
        return nullptr;
    size_t off;
    if (previous == nullptr) {
        if (!HeaderSound()) {
            if (GetLog() != nullptr)
                GetLog()->Trace(kTraceWarn, 0, "Incorrect header of record r=%x", m_Number);
            return nullptr;
        }
        // A record that is not in use yields no attributes, even if old ones are still in the
        // image.
        if ((RecordFlags() & ntfs_rec::kFlagInUse) == 0)
            return nullptr;
        off = FirstAttributeOffset();
    } else {
        const uint32_t len = previous->Length();
        // Tested again because the caller may have edited the attribute since. A zero length would
        // return the same attribute forever.
        if (len < ntfs_attr::kCommonSize)
            return nullptr;
        off = OffsetOf(previous) + len;
    }
    const uint32_t inUse = BytesInUse();
    // Type and length, eight bytes together, must be inside the used area before they are read.
    // The used size is checked here too, since resuming from an attribute skips HeaderSound.
    if (inUse > m_Volume->m_RecordSize || off + 8 > inUse)
        return nullptr;
    Attribute* a = At(off);
    if (a->Type() == kNtfsEndMarker)
        return nullptr;
    const uint32_t len = a->Length();
    if (len < ntfs_attr::kCommonSize || off + len > inUse || !a->IsBounded())
        return nullptr;
    return a;
}

// Adds to HeaderSound the checks that the update sequence array ends before the first attribute
// and that the attribute chain ends properly.
Result CMFTRecord::Verify() const {
    if (!HeaderSound())
        return api::kErrInconsistent;
    const uint32_t usaOffset = NtfsLoad16(m_Buffer, ntfs_rec::kUsaOffset);
    const uint32_t usaCount = NtfsLoad16(m_Buffer, ntfs_rec::kUsaCount);
    if (usaOffset < ntfs_rec::kMinUsaOffset || usaOffset % 2 != 0 ||
        usaOffset + 2 * usaCount > FirstAttributeOffset())
        return api::kErrInconsistent;
    // A free record passes without a look at its attributes, so an editor that needs a live one
    // must test the flag itself, as InsertAttributeNew does.
    if ((RecordFlags() & ntfs_rec::kFlagInUse) == 0)
        return 0;
    size_t off = FirstAttributeOffset();
    for (const Attribute* a = EnumAttributes(nullptr); a != nullptr; a = EnumAttributes(a))
        off = OffsetOf(a) + a->Length();
    // The walk also stops at a malformed attribute. Only when the end marker sits right after the
    // last accepted attribute was the whole chain sound.
    if (off + 4 > BytesInUse() || NtfsLoad32(m_Buffer, off) != kNtfsEndMarker)
        return api::kErrInconsistent;
    return 0;
}

// Passing the last match as `previous` finds the next segment with the same key. A null instance
// accepts any.
Attribute* CMFTRecord::FindAttribute(const Attribute* previous, uint32_t type, const uint16_t* name,
                                     uint32_t nameLength, const uint16_t* instance) const {
    for (Attribute* a = EnumAttributes(previous); a != nullptr; a = EnumAttributes(a)) {
        // Types ascend in a record, so a larger one ends the search. An attribute placed out of
        // order could be missed.
        if (a->Type() > type)
            return nullptr;
        if (a->Type() != type || !AttributeNameEquals(a, name, nameLength, m_Volume->m_Upcase))
            continue;
        if (instance != nullptr && a->Instance() != *instance)
            continue;
        return a;
    }
    return nullptr;
}

void CMFTRecord::GetThreeBiggestAttribute(Attribute* out[3]) const {
    out[0] = out[1] = out[2] = nullptr;
    for (Attribute* a = EnumAttributes(nullptr); a != nullptr; a = EnumAttributes(a)) {
        if (a->Type() == kAttrStandardInformation)
            continue;
        for (int i = 0; i < 3; ++i) {
            // Keeps the three longest in descending order, the earlier one first on a tie. Lengths
            // 0x60, 0x200, 0x90, 0x100 end as 0x200, 0x100, 0x90. Slots without an attribute stay
            // null.
            if (out[i] == nullptr || a->Length() > out[i]->Length()) {
                for (int j = 2; j > i; --j)
                    out[j] = out[j - 1];
                out[i] = a;
                break;
            }
        }
    }
}

uint16_t CMFTRecord::GetFreeAttributeId() {
    const uint16_t next = NextInstance();
    // The usual case hands out the stored counter and advances it. It doesn't set m_Dirty; the
    // methods here that call it do so once their edit succeeds.
    if (next < 0x7FFF) {
        NtfsStore16(m_Buffer, ntfs_rec::kNextInstance, uint16_t(next + 1));
        return next;
    }
    uint32_t candidate = 0;
    uint32_t highest = 0;
    bool again = true;
    // With the counter used up, looks for the lowest free number. Each clash raises the candidate
    // and restarts the walk, because an attribute already passed may hold the new candidate:
    // instances 0, 1 and 3 lead to 2.
    while (again && candidate <= 0xFFFF) {
        again = false;
        for (const Attribute* a = EnumAttributes(nullptr); a != nullptr; a = EnumAttributes(a)) {
            if (a->Instance() > highest)
                highest = a->Instance();
            if (a->Instance() == candidate) {
                ++candidate;
                again = true;
                break;
            }
        }
    }
    NtfsStore16(m_Buffer, ntfs_rec::kNextInstance, uint16_t(highest + 1));
    m_Dirty = 1;
    return uint16_t(candidate);
}

// Offset of the first attribute that sorts after the source, or the end of the list. Stopping at
// strictly greater places the source behind its equals.
size_t CMFTRecord::InsertionPoint(const Attribute* source) const {
    size_t end = FirstAttributeOffset();
    for (const Attribute* a = EnumAttributes(nullptr); a != nullptr; a = EnumAttributes(a)) {
        if (CompareAttributes(a, source, m_Volume->m_Upcase) > 0)
            return OffsetOf(a);
        end = OffsetOf(a) + a->Length();
    }
    return end;
}

// Copies an attribute into the record with a fresh instance number. An explicit `before` overrides
// the sorted position, so the caller then answers for the order. Null means nothing was changed.
Attribute* CMFTRecord::InsertAttributeNew(Attribute* before, const Attribute* source,
                                          CMFTRecord* base) {
    if (Verify() != 0 || (RecordFlags() & ntfs_rec::kFlagInUse) == 0)
        return nullptr;
    const uint32_t len = source->Length();
    const uint32_t inUse = BytesInUse();
    if (len < ntfs_attr::kCommonSize || uint64_t{inUse} + len > BytesAllocated())
        return nullptr;
    const size_t pos = before != nullptr ? OffsetOf(before) : InsertionPoint(source);
    if (pos < FirstAttributeOffset() || pos > EndMarkerOffset())
        return nullptr;
    // The source may lie in this image: copy it out before opening room.
    uint8_t* copy = static_cast<uint8_t*>(m_Memory->Malloc(len, 0));
    if (copy == nullptr)
        return nullptr;
    std::memcpy(copy, source->Bytes(), len);
    // The moved tail includes the end marker, so the list stays terminated.
    std::memmove(m_Buffer + pos + len, m_Buffer + pos, inUse - pos);
    std::memcpy(m_Buffer + pos, copy, len);
    m_Memory->Free(copy);
    Attribute* a = At(pos);
    // The used size must grow first: GetFreeAttributeId may walk the attributes and has to see the
    // whole list.
    SetBytesInUse(inUse + len);
    a->SetInstance(GetFreeAttributeId());
    // An indexed attribute counts as one link in the base record. Pass no base when an attribute
    // merely moves between records, as TryMerge does.
    if (base != nullptr && a->IsIndexed()) {
        NtfsStore16(base->m_Buffer, ntfs_rec::kLinkCount, uint16_t(base->LinkCount() + 1));
        base->m_Dirty = 1;
    }
    m_Dirty = 1;
    return a;
}

// Adds a zeroed resident attribute at the end and leaves its type as the end marker. The caller
// must store the real type before enumerating, or the walk stops there, and that type must not
// sort below those already present.
Attribute* CMFTRecord::AppendResidentAttribute(uint32_t valueLength, const uint16_t* name,
                                               uint32_t nameLength) {
    if (Verify() != 0 || nameLength > kMaxName || valueLength > m_Volume->m_RecordSize)
        return nullptr;
    const uint32_t nameBytes = RoundUp8(2 * nameLength);
    // Bounding both lengths above keeps this sum from wrapping. Name and value each start on an
    // 8-byte boundary: a 5-unit name takes 16 bytes, so the value begins at 24 + 16 = 40.
    const uint32_t len = ntfs_attr::kResidentSize + nameBytes + RoundUp8(valueLength);
    const uint32_t inUse = BytesInUse();
    if (uint64_t{inUse} + len > BytesAllocated())
        return nullptr;
    const size_t pos = EndMarkerOffset();
    std::memset(m_Buffer + pos, 0, len);
    uint8_t* p = m_Buffer + pos;
    NtfsStore32(p, ntfs_attr::kType, kNtfsEndMarker);
    NtfsStore32(p, ntfs_attr::kLength, len);
    NtfsStore8(p, ntfs_attr::kNameLength, uint8_t(nameLength));
    NtfsStore16(p, ntfs_attr::kNameOffset, uint16_t(nameLength != 0 ? 24 : 0));
    NtfsStore16(p, ntfs_attr::kInstance, GetFreeAttributeId());
    NtfsStore32(p, ntfs_attr::kValueLength, valueLength);
    NtfsStore16(p, ntfs_attr::kValueOffset, uint16_t(24 + nameBytes));
    for (uint32_t i = 0; i < nameLength; ++i)
        base::StoreLe16(p + 24 + 2 * i, name[i]);
    // The old end marker was overwritten by the new attribute, so it is written again behind it.
    NtfsStore32(m_Buffer, pos + len, kNtfsEndMarker);
    NtfsStore32(m_Buffer, pos + len + 4, 0);
    SetBytesInUse(inUse + len);
    m_Dirty = 1;
    return At(pos);
}

// Builds a segment for `count` clusters from lowestVcn, taking as many runs as fit. It may cover
// fewer than asked; the caller reads HighestVcn and puts the rest elsewhere.
Attribute* CMFTRecord::CreateNonResidentInPlace(const Attribute* source,
                                                const CRunMapperT<uint32_t>* runs,
                                                uint32_t lowestVcn, uint32_t count) {
    // The source is a header copy: its pairs may be missing, nothing else.
    if (Verify() != 0 || source->NonResident() != 1 || source->Length() < source->MinimumLength() ||
        source->PairsOffset() > source->Length() ||
        uint64_t{source->NameOffset()} + 2u * source->NameLength() > source->Length())
        return nullptr;
    // The segment at VCN 0 keeps the source's own layout. A continuation gets a plain 64-byte
    // header, then the name, then the pairs.
    const bool first = lowestVcn == 0;
    const bool packedForm = first && source->IsCompressedOrSparse();
    const uint32_t nameBytes = RoundUp8(2 * source->NameLength());
    const uint32_t header = (packedForm ? 72 : 64) + nameBytes;
    const uint32_t inUse = BytesInUse();
    const uint32_t freeBytes = BytesAllocated() - inUse;
    const uint32_t pairsAt = first ? source->PairsOffset() : header;
    if (pairsAt < header && !first)
        return nullptr;
    if (freeBytes <= (header > pairsAt ? header : pairsAt) + 8u)
        return nullptr;
    const size_t pos = InsertionPoint(source);
    const uint16_t savedNext = NextInstance();
    const uint32_t tail = inUse - uint32_t(pos);
    // Park everything after the insertion point while the segment is built:
    // a failure puts it back byte for byte.
    const uint32_t parked = BytesAllocated() - uint32_t(pos);
    uint8_t* save = static_cast<uint8_t*>(m_Memory->Malloc(parked, 0));
    if (save == nullptr)
        return nullptr;
    std::memcpy(save, m_Buffer + pos, parked);
    // Taken while the attributes are still in place, since the search for a free number may walk
    // them. Failures below restore the saved counter.
    const uint16_t tag = GetFreeAttributeId();
    // Space between the insertion point and a tail pushed to the end of the image. With 1024
    // allocated, 400 used and an insertion at 300, the tail is 100 and room is 624.
    const uint32_t room = BytesAllocated() - tail - uint32_t(pos);
    if (room < pairsAt + 8) {
        m_Memory->Free(save);
        NtfsStore16(m_Buffer, ntfs_rec::kNextInstance, savedNext);
        return nullptr;
    }
    uint8_t* p = m_Buffer + pos;
    std::memset(p, 0, room);
    std::memcpy(p, source->Bytes(),
                source->PairsOffset() < pairsAt ? source->PairsOffset() : pairsAt);
    Attribute* a = At(pos);
    // Sizes and compression unit are cleared here because they belong to the segment at VCN 0.
    if (!first) {
        NtfsStore16(p, ntfs_attr::kNameOffset, 64);
        NtfsStore16(p, ntfs_attr::kPairsOffset, uint16_t(header));
        NtfsStore8(p, ntfs_attr::kCompressionUnit, 0);
        a->SetAllocatedSize(0);
        a->SetDataSize(0);
        a->SetValidSize(0);
        // The source's name may start at another offset, for example behind a 72-byte header, so
        // whatever was copied after byte 64 is wiped and the name placed anew.
        std::memset(p + 64, 0, header - 64);
        const uint8_t* name = source->Bytes() + source->NameOffset();
        std::memcpy(p + 64, name, 2u * source->NameLength());
    }
    uint32_t packed = 0;
    uint64_t bytes = 1;
    if (count != 0) {
        const Result r = PackRuns(runs, lowestVcn, lowestVcn + count - 1, p + pairsAt,
                                  room - pairsAt, &packed, &bytes);
        // A result under two bytes is a bare terminator: not one run fitted, and a segment that
        // maps nothing is no use to the caller.
        if (r != 0 || bytes < 2) {
            std::memcpy(m_Buffer + pos, save, parked);
            m_Memory->Free(save);
            NtfsStore16(m_Buffer, ntfs_rec::kNextInstance, savedNext);
            return nullptr;
        }
    } else {
        p[pairsAt] = 0;
    }
    const uint32_t len = RoundUp8(uint32_t(pairsAt + bytes));
    a->SetLowestVcn(lowestVcn);
    // With count 0 this gives lowestVcn - 1, the empty form that UnPackRuns accepts.
    a->SetHighestVcn(uint64_t{lowestVcn} + packed - 1);
    a->SetLength(len);
    a->SetInstance(tag);
    if (packedForm)
        a->SetTotalAllocated(source->TotalAllocated());
    std::memcpy(m_Buffer + pos + len, save, tail);
    m_Memory->Free(save);
    SetBytesInUse(inUse + len);
    m_Dirty = 1;
    return a;
}

// Closes the gap and clears the bytes set free at the end. Afterwards attr points at whatever
// followed it.
bool CMFTRecord::DeleteAttribute(Attribute* attr, CMFTRecord* base) {
    const size_t pos = OffsetOf(attr);
    const uint32_t len = attr->Length();
    const uint32_t inUse = BytesInUse();
    if (inUse > BytesAllocated() || pos + len > inUse || len == 0)
        return false;
    // Read before the move, because after it this address holds the next attribute.
    const bool indexed = attr->IsIndexed();
    std::memmove(m_Buffer + pos, m_Buffer + pos + len, inUse - pos - len);
    std::memset(m_Buffer + inUse - len, 0, len);
    SetBytesInUse(inUse - len);
    if (base != nullptr && indexed) {
        // The link count stops at zero instead of wrapping to 0xFFFF.
        if (base->LinkCount() != 0)
            NtfsStore16(base->m_Buffer, ntfs_rec::kLinkCount, uint16_t(base->LinkCount() - 1));
        base->m_Dirty = 1;
    }
    m_Dirty = 1;
    return true;
}

// Replaces in position without sorting again or touching link counts, so type and name should stay
// the same. The instance is kept, so a lookup by instance still finds the attribute.
bool CMFTRecord::ReplaceAttribute(Attribute* old, const Attribute* replacement) {
    const size_t pos = OffsetOf(old);
    const uint32_t oldLen = old->Length();
    const uint32_t newLen = replacement->Length();
    const uint32_t inUse = BytesInUse();
    if (inUse > BytesAllocated() || pos + oldLen > inUse || newLen < ntfs_attr::kCommonSize ||
        uint64_t{inUse} - oldLen + newLen > BytesAllocated())
        return false;
    const uint16_t tag = old->Instance();
    uint8_t* copy = static_cast<uint8_t*>(m_Memory->Malloc(newLen, 0));
    if (copy == nullptr)
        return false;
    // Copied out first, since the replacement may lie in this same image and be moved by the next
    // step.
    std::memcpy(copy, replacement->Bytes(), newLen);
    std::memmove(m_Buffer + pos + newLen, m_Buffer + pos + oldLen, inUse - pos - oldLen);
    std::memcpy(m_Buffer + pos, copy, newLen);
    m_Memory->Free(copy);
    // Clears what a shorter attribute leaves behind: 400 used, 80 replaced by 56, clears bytes 376
    // to 399.
    if (newLen < oldLen)
        std::memset(m_Buffer + inUse - (oldLen - newLen), 0, oldLen - newLen);
    SetBytesInUse(inUse - oldLen + newLen);
    At(pos)->SetInstance(tag);
    m_Dirty = 1;
    return true;
}

// Exchanges an attribute with its right neighbour without checking sort order. Afterwards attr
// points at the former neighbour, and the moved attribute lies nextLen bytes further on.
bool CMFTRecord::SwapAttribute(Attribute* attr) {
    const size_t pos = OffsetOf(attr);
    const uint32_t inUse = BytesInUse();
    if (inUse > BytesAllocated() || pos + 8 > inUse || attr->Type() == kNtfsEndMarker)
        return false;
    const uint32_t len = attr->Length();
    // The extra eight bytes let the neighbour's type and length be read.
    if (len < ntfs_attr::kCommonSize || len > m_Volume->m_RecordSize || pos + len + 8 > inUse)
        return false;
    const Attribute* next = At(pos + len);
    const uint32_t nextLen = next->Length();
    if (next->Type() == kNtfsEndMarker || nextLen < ntfs_attr::kCommonSize ||
        pos + len + nextLen > inUse)
        return false;
    uint8_t* copy = static_cast<uint8_t*>(m_Memory->Malloc(len, 0));
    if (copy == nullptr)
        return false;
    std::memcpy(copy, attr->Bytes(), len);
    std::memmove(m_Buffer + pos, m_Buffer + pos + len, nextLen);
    std::memcpy(m_Buffer + pos + nextLen, copy, len);
    m_Memory->Free(copy);
    m_Dirty = 1;
    return true;
}

// Repacks a segment so that it describes `count` clusters from its lowest VCN, and copies the
// sizes when it starts at VCN 0. *packed may be less than count when space runs out, and the
// caller must place the rest. An error after the copy is taken restores the whole image.
Result CMFTRecord::UpdateAttribute(Attribute* segment, const Attribute* source, uint32_t count,
                                   CRunMapperT<uint32_t>* runs, CRunMapperT<uint32_t>* newRuns,
                                   uint32_t* packed) {
    *packed = 0;
    const uint32_t inUse = BytesInUse();
    const uint32_t allocated = BytesAllocated();
    const size_t segOff = OffsetOf(segment);
    const uint32_t segLen = segment->Length();
    if (inUse > allocated || segment->NonResident() != 1 || segLen < segment->MinimumLength() ||
        segOff + segLen > inUse || segment->PairsOffset() > segLen)
        return NTFS_FAIL(GetLog(), api::kErrInconsistent);
    const uint64_t s = segment->LowestVcn();
    // Signed, so that an empty segment's highest VCN reads as -1 and compares below every real
    // VCN.
    const int64_t e = int64_t(segment->HighestVcn());
    const uint64_t end = s + count;
    uint32_t v = 0, l = 0, n = 0;
    const bool changed = count != 0 && newRuns != nullptr &&
                         newRuns->IsMapped(uint32_t(s), uint32_t(end - 1), &v, &l, &n);
    // The pairs are rebuilt if newRuns maps something in the range, or if the range doesn't extend
    // past the old end. Otherwise just the sizes are brought up to date.
    const bool rewrite = changed || int64_t(end) - 1 <= e;
    uint8_t* saved = nullptr;
    const uint8_t savedDirty = m_Dirty;
    if (rewrite) {
        // The copy serves three ends: undoing, re-reading the old pairs, and restoring the
        // attributes behind the segment.
        saved = static_cast<uint8_t*>(m_Memory->Malloc(allocated, 0));
        if (saved == nullptr)
            return NTFS_FAIL(GetLog(), api::kErrNoMemory);
        std::memcpy(saved, m_Buffer, allocated);
    }
    auto undo = [&](Result code) {
        if (saved != nullptr) {
            std::memcpy(m_Buffer, saved, allocated);
            m_Memory->Free(saved);
        }
        m_Dirty = savedDirty;
        return NTFS_FAIL(GetLog(), code);
    };
    if (s == 0) {
        if (segment->IsCompressedOrSparse() != source->IsCompressedOrSparse())
            return undo(api::kErrInvalid);
        if (segment->AllocatedSize() != source->AllocatedSize() ||
            segment->DataSize() != source->DataSize() ||
            segment->ValidSize() != source->ValidSize()) {
            segment->SetAllocatedSize(source->AllocatedSize());
            segment->SetDataSize(source->DataSize());
            segment->SetValidSize(source->ValidSize());
            m_Dirty = 1;
        }
        // Both headers must be long enough to hold the extra total before it is read or written.
        if (segment->IsCompressedOrSparse() && segLen >= ntfs_attr::kNonResidentCompressedSize &&
            source->Length() >= ntfs_attr::kNonResidentCompressedSize &&
            segment->TotalAllocated() != source->TotalAllocated()) {
            segment->SetTotalAllocated(source->TotalAllocated());
            m_Dirty = 1;
        }
    }
    if (!rewrite) {
        *packed = count;
        return 0;
    }
    const uint32_t pairsAt = segment->PairsOffset();
    // Free space plus the segment's own bytes, rounded down to 8: with 1024 allocated, 904 used
    // and a 96-byte segment, 216.
    const uint32_t room = (allocated - inUse + segLen) & ~7u;
    if (room < pairsAt + 8)
        return undo(api::kErrInvalid);
    uint8_t* seg = m_Buffer + segOff;
    uint32_t clusters = 0;
    uint64_t bytes = 1;
    if (end != 0) {
        // Packing may run over the attributes behind the segment; they are put back from the saved
        // copy further down.
        Result r = PackRuns(runs, uint32_t(s), uint32_t(end - 1), seg + pairsAt, room - pairsAt,
                            &clusters, &bytes);
        if (r == api::kErrNotSupported) {
            if (GetLog() != nullptr)
                GetLog()->Trace(kTraceWarn, 0, "Repack runs: [%x %x]", uint32_t(s), uint32_t(e));
            // The list lacks part of the range. The old pairs come from the saved copy, as those
            // in the image may be half overwritten. Unpacking fills gaps only, so newer mappings
            // stay, and a second pack can then succeed.
            const Attribute* old = reinterpret_cast<const Attribute*>(saved + segOff);
            bool out = false;
            r = UnPackRuns(runs, 0, s, uint64_t(e), old->Pairs(), old->PairsBytes(), GetLog(),
                           &m_Volume->m_TotalClusters, &out, nullptr);
            if (r == 0)
                r = PackRuns(runs, uint32_t(s), uint32_t(end - 1), seg + pairsAt, room - pairsAt,
                             &clusters, &bytes);
        }
        if (r != 0)
            return undo(r);
        // The range grew, yet the packed runs end before the old last VCN, so clusters once
        // described here now have no segment. They go into newRuns for the caller to place: old
        // end 9 with 6 clusters packed adds VCN 6 to 9.
        if (int64_t(end) - 1 > e && int64_t(s + clusters) <= e && newRuns != nullptr) {
            for (uint64_t vcn = s + clusters; int64_t(vcn) <= e;) {
                uint32_t lcn = 0, len = 0;
                if (!runs->LookupEntry(uint32_t(vcn), &lcn, &len) || len == 0)
                    return undo(api::kErrInvalid);
                const uint64_t take = std::min<uint64_t>(len, uint64_t(e) + 1 - vcn);
                // The VCN is stored in place of the LCN as well; this method asks newRuns just
                // whether a range is mapped.
                if (!newRuns->AddEntry(uint32_t(vcn), uint32_t(vcn), uint32_t(take)))
                    return undo(api::kErrNoMemory);
                vcn += take;
            }
        }
    } else {
        // A file cut to nothing keeps a lone terminator, and the highest VCN becomes -1.
        seg[pairsAt] = 0;
    }
    const uint32_t newLen = RoundUp8(uint32_t(pairsAt + bytes));
    std::memset(seg + pairsAt + bytes, 0, newLen - pairsAt - bytes);
    segment->SetHighestVcn(s + clusters - 1);
    segment->SetLength(newLen);
    // With an unchanged length the packed bytes ended inside the segment, so the tail is still
    // intact.
    if (newLen != segLen) {
        const uint32_t tail = inUse - uint32_t(segOff) - segLen;
        std::memcpy(seg + newLen, saved + segOff + segLen, tail);
        const uint32_t newInUse = inUse - segLen + newLen;
        if (newInUse < inUse)
            std::memset(m_Buffer + newInUse, 0, inUse - newInUse);
        SetBytesInUse(newInUse);
    }
    m_Memory->Free(saved);
    *packed = clusters;
    m_Dirty = 1;
    return 0;
}

// Moves all attributes of `other` into this record or none. The other image is not altered. On
// success the caller owns the list, which pairs each old offset with its final place here; on
// failure the list is null and this image is as before.
bool CMFTRecord::TryMerge(const CMFTRecord* other, MergeMove** list) {
    *list = nullptr;
    const uint32_t allocated = BytesAllocated();
    const uint32_t maxFirst =
        std::max<uint32_t>(FirstAttributeOffset(), other->FirstAttributeOffset());
    // One shared header and one 8-byte end marker are counted out. With 1024 allocated and a first
    // offset of 56, two records using 560 each need 1064 against a limit of 1032 and are refused.
    if (Verify() != 0 || other->Verify() != 0 ||
        uint64_t{allocated} + 8 < uint64_t{BytesInUse()} + other->BytesInUse() - maxFirst)
        return false;
    uint8_t* saved = static_cast<uint8_t*>(m_Memory->Malloc(allocated, 0));
    if (saved == nullptr)
        return false;
    std::memcpy(saved, m_Buffer, allocated);
    const uint8_t savedDirty = m_Dirty;
    MergeMove* tailNode = nullptr;
    // Later insertions move what earlier ones placed: keep the nodes true.
    auto shift = [&](size_t from, int64_t by) {
        for (MergeMove* m = *list; m != nullptr; m = m->next)
            if (m->toOffset >= from)
                m->toOffset = uint64_t(int64_t(m->toOffset) + by);
    };
    bool ok = true;
    for (const Attribute* a = other->EnumAttributes(nullptr); ok && a != nullptr;
         a = other->EnumAttributes(a)) {
        uint16_t name[kMaxName];
        a->CopyName(name);
        Attribute* b = FindAttribute(nullptr, a->Type(), name, a->NameLength(), nullptr);
        size_t to = 0;
        bool joined = false;
        // Two segments are joined when their VCN ranges touch, in either order. Anything else is
        // inserted as an attribute of its own.
        if (b != nullptr && a->NonResident() == 1 && b->NonResident() == 1 &&
            (b->HighestVcn() + 1 == a->LowestVcn() || a->HighestVcn() + 1 == b->LowestVcn())) {
            // Both run lists are decoded into a scratch map and packed as one, since the deltas of
            // the upper segment start from zero and can't simply be appended.
            CRunMapperT<uint32_t> temp(m_Memory, CRunMapperT<uint32_t>::kNoLimit);
            if (UnPackRuns(&temp, 0, a->LowestVcn(), a->HighestVcn(), a->Pairs(), a->PairsBytes(),
                           GetLog(), nullptr, nullptr, nullptr) != 0 ||
                UnPackRuns(&temp, 0, b->LowestVcn(), b->HighestVcn(), b->Pairs(), b->PairsBytes(),
                           GetLog(), nullptr, nullptr, nullptr) != 0) {
                if (GetLog() != nullptr)
                    GetLog()->Trace(kTraceWarn, 0, "Failed to unpack runs to merge");
                ok = false;
                break;
            }
            // The joined segment takes the header of the lower one.
            const Attribute* lower = a->LowestVcn() < b->LowestVcn() ? a : b;
            const uint64_t lo = lower->LowestVcn();
            const uint64_t hi = std::max(a->HighestVcn(), b->HighestVcn());
            const size_t bOff = OffsetOf(b);
            const uint32_t bLen = b->Length();
            const uint32_t inUse = BytesInUse();
            const uint32_t tail = inUse - uint32_t(bOff) - bLen;
            const uint32_t pairsAt = lower->PairsOffset();
            uint8_t* head = static_cast<uint8_t*>(m_Memory->Malloc(pairsAt + 8, 1));
            if (head == nullptr || bOff + pairsAt + 8 + tail > allocated) {
                m_Memory->Free(head);
                ok = false;
                break;
            }
            // Saved first: the lower segment may be b itself, which the tail move below can
            // overwrite.
            std::memcpy(head, lower->Bytes(), pairsAt);
            const uint16_t tag = b->Instance();
            // The tail waits at the very end of the image, leaving all space between for the new
            // pairs.
            std::memmove(m_Buffer + allocated - tail, m_Buffer + bOff + bLen, tail);
            std::memcpy(m_Buffer + bOff, head, pairsAt);
            m_Memory->Free(head);
            uint32_t clusters = 0;
            uint64_t bytes = 0;
            // Rounding room down to 8 below keeps the padding of the joined segment from reaching
            // the parked tail, given an aligned pairs offset.
            const uint64_t room = allocated - tail - bOff - pairsAt;
            const Result r = PackRuns(&temp, uint32_t(lo), uint32_t(hi), m_Buffer + bOff + pairsAt,
                                      room & ~uint64_t{7}, &clusters, &bytes);
            // A partly packed join would lose clusters, so every one must fit: VCN 0 to 15 must
            // give 16.
            if (r != 0 || clusters != hi - lo + 1) {
                ok = false;
                break;
            }
            Attribute* nb = At(bOff);
            const uint32_t newLen = RoundUp8(uint32_t(pairsAt + bytes));
            std::memset(m_Buffer + bOff + pairsAt + bytes, 0, newLen - pairsAt - bytes);
            nb->SetLowestVcn(lo);
            nb->SetHighestVcn(hi);
            nb->SetLength(newLen);
            // The header may come from a, but the segment keeps the instance b had in this record.
            nb->SetInstance(tag);
            std::memmove(m_Buffer + bOff + newLen, m_Buffer + allocated - tail, tail);
            SetBytesInUse(uint32_t(bOff + newLen + tail));
            // Starting one byte past bOff leaves nodes for the joined segment itself alone and
            // moves those behind it.
            shift(bOff + 1, int64_t(newLen) - int64_t(bLen));
            if (GetLog() != nullptr)
                GetLog()->Trace(kTraceWarn, 0, "Merge attribute %x [%x %x] from r=%x into r=%x",
                                a->Type(), uint32_t(a->LowestVcn()), uint32_t(a->HighestVcn()),
                                other->m_Number, m_Number);
            to = bOff;
            joined = true;
        } else {
            // No base is passed, because moving an attribute doesn't change the number of links.
            Attribute* ins = InsertAttributeNew(nullptr, a, nullptr);
            if (ins == nullptr) {
                if (GetLog() != nullptr)
                    GetLog()->Trace(kTraceWarn, 0, "Failed to merge attributes");
                ok = false;
                break;
            }
            to = OffsetOf(ins);
            // The new attribute has no node yet, so this moves just those it pushed up.
            shift(to, ins->Length());
        }
        MergeMove* node = static_cast<MergeMove*>(m_Memory->Malloc(sizeof(MergeMove), 1));
        if (node == nullptr) {
            ok = false;
            break;
        }
        node->fromOffset = other->OffsetOf(a);
        node->toOffset = to;
        node->joined = joined ? 1 : 0;
        node->prev = tailNode;
        node->next = nullptr;
        if (tailNode != nullptr)
            tailNode->next = node;
        else
            *list = node;
        tailNode = node;
    }
    if (!ok) {
        std::memcpy(m_Buffer, saved, allocated);
        m_Dirty = savedDirty;
        while (*list != nullptr) {
            MergeMove* next = (*list)->next;
            m_Memory->Free(*list);
            *list = next;
        }
    } else {
        m_Dirty = 1;
    }
    m_Memory->Free(saved);
    return ok;
}

// Largest resident value the attribute could hold here, counting its present space as reusable.
// With 1024 allocated and 800 used, an absent attribute gives 224 - 24 - 8 = 192, and an unnamed
// one of 96 bytes gives 288.
uint32_t CMFTRecord::GetMaximumResidentSize(uint32_t type, const uint16_t* name,
                                            uint32_t nameLength) const {
    const uint32_t allocated = BytesAllocated();
    const uint32_t inUse = BytesInUse();
    if (inUse > allocated)
        return 0;
    const int64_t freeBytes = int64_t{allocated} - inUse;
    int64_t r;
    const Attribute* a = FindAttribute(nullptr, type, name, nameLength, nullptr);
    if (a != nullptr)
        r = int64_t{a->Length()} - RoundUp8(2 * nameLength) - 24 + freeBytes;
    else
        r = freeBytes < 24 ? 0 : freeBytes - 24;
    // Eight bytes are held back, which covers rounding the value up. The signed sum lets a
    // shortage show as a small or negative number, and that yields 0.
    if (r < int64_t{allocated} && r > 7)
        return uint32_t(r - 8);
    return 0;
}

}  // namespace VOZD
