// Checks and repairs of single MFT records and attribute headers, and the
// wiping of free record and cluster tails.
#include <cstring>

#include "vozd/src/fs_helpers.h"
#include "vozd/src/ntfs/attr_list.h"
#include "vozd/src/ntfs/attrib.h"
#include "vozd/src/ntfs/frecord.h"
#include "vozd/src/ntfs/ntfs_fs.h"
#include "vozd/src/ntfs/record.h"

namespace VOZD {

namespace {

constexpr uint32_t kLevel = api::kMsgInfo;
// Records numbered below this are treated as system files: Check expects the hidden and system
// bits on them, and DataLike counts fewer attribute types as data there.
constexpr uint32_t kSystemRecords = 16;
constexpr uint32_t kBadClusRecord = 8;
constexpr uint32_t kFileAttrDirectory = 0x10;  // never stored in $STANDARD_INFORMATION

// $AttrDef entry fields.
constexpr size_t kDefFlags = 0x8C;
// Minimum and maximum are 64-bit value sizes; Verify reads a maximum of all ones as "no limit".
constexpr size_t kDefMinimum = 0x90;
constexpr size_t kDefMaximum = 0x98;
constexpr uint32_t kDefIndexable = 0x02;
constexpr uint32_t kDefNamed = 0x20;
constexpr uint32_t kDefResident = 0x40;

// Hex text of a record number for the messages.
struct Hex {
    explicit Hex(uint64_t v) { U64toAh(v, text); }
    char text[24];
};

// An attribute's name as text for the messages.
struct NameText {
    // The text stays empty for an unnamed attribute and for one whose name runs past its own
    // length. That bound matters because messages are also built for attributes that have just
    // failed Verify, and CopyName takes the offset and length from the header. The 256 units hold
    // the longest name, since NameLength is one byte.
    NameText(CFileSystemNtfs* volume, const Attribute* a) {
        text[0] = 0;
        if (a == nullptr || a->NameLength() == 0 || volume == nullptr)
            return;
        if (uint32_t{a->NameOffset()} + 2u * a->NameLength() > a->Length())
            return;
        uint16_t name[256];
        a->CopyName(name);
        // U2A may answer with a pointer other than the buffer it was given; the text is then
        // copied in, cut to fit and terminated, so that `text` is valid in both cases.
        const char* t = volume->U2A(name, a->NameLength(), text);
        if (t != text) {
            std::strncpy(text, t, sizeof(text) - 1);
            text[sizeof(text) - 1] = 0;
        }
    }
    char text[1024];
};

// True for the unnamed-to-none exact stream name of four units in record 8: the comparison is on
// the bytes and does not go through the up-case table. Such a stream is excused from the
// frame-size rule in Verify and left out of the byte totals in CheckRecordRuns.
bool IsBadStream(uint32_t record, const Attribute* a) {
    static const uint16_t kBad[] = {'$', 'B', 'a', 'd'};
    if (record != kBadClusRecord || a->Type() != kAttrData || a->NameLength() != 4 ||
        uint32_t{a->NameOffset()} + 8 > a->Length())
        return false;
    return std::memcmp(a->Bytes() + a->NameOffset(), kBad, 8) == 0;
}

// Decides whether an attribute's allocation is added to the data total or the system total. Types
// from kAttrLoggedUtilityStream upwards count as data in ordinary files, but not in records below
// 16.
bool DataLike(uint32_t record, uint32_t type) {
    return type == kAttrData || type == kAttrEa ||
           (record >= kSystemRecords && type >= kAttrLoggedUtilityStream);
}

}  // namespace

// ---------------------------------------------------------------------------
// Attribute headers

int CAttribute::CompareResidentValues(const Attribute* a, const Attribute* b) {
    // Values are read only inside their attributes, whatever the headers say.
    auto bounded = [](const Attribute* x) -> uint32_t {
        // Gives the number of value bytes that really lie inside the attribute. With Length 0x68,
        // ValueOffset 0x18 and ValueLength 0x1000 the result is 0x50; an offset at or past the end
        // gives 0. Comparing with len - off rather than adding offset and length keeps the test
        // from overflowing.
        const uint32_t off = x->ValueOffset(), len = x->Length();
        if (off >= len)
            return 0;
        return x->ValueLength() < len - off ? x->ValueLength() : len - off;
    };
    const uint32_t la = bounded(a), lb = bounded(b);
    const uint32_t n = la < lb ? la : lb;
    // Bytes compare as signed values, so 0x80 (-128) sorts before 0x00. Sort orders attributes by
    // this result; a change to unsigned comparison would make it reorder records it now accepts.
    const auto* va = reinterpret_cast<const int8_t*>(AttrValue(*a));
    const auto* vb = reinterpret_cast<const int8_t*>(AttrValue(*b));
    for (uint32_t i = 0; i < n; ++i)
        if (va[i] != vb[i])
            return int(va[i]) - int(vb[i]);
    // With an equal common part the shorter value comes first. Zero therefore means same length
    // and same bytes, which is what lets Sort delete the second attribute as a duplicate.
    return int(int64_t{la} - int64_t{lb});
}

// Stops at the first fault, reports it to the sink when there is one, and returns false; nothing
// in the header is changed. The order of the tests matters: the length and form checks come first
// because later ones read fields that exist only in a long enough header of the right form.
// `record` serves the exception for the bad-cluster stream, and checkSizes adds the comparisons
// between the size fields.
bool CAttribute::Verify(const Attribute* h, CFileSystemNtfs* volume, api::IMessage* sink,
                        bool checkSizes, uint32_t record) {
    const uint32_t type = h->Type();
    const uint32_t length = h->Length();
    const bool nonResident = h->NonResident() != 0;
    auto fail = [&](const char* format, auto... args) {
        if (sink != nullptr)
            sink->PutMessage(kLevel, format, args...);
        return false;
    };
    char a1[24], a2[24], a3[24];
    if (length <= 8)
        return fail("Attribute 0x%x has too little size 0x%x.", type, length);
    // The form code has two legal values, 0 and 1. Elsewhere any non-zero value is taken as
    // non-resident, so other codes have to be refused here.
    if (h->NonResident() > 1)
        return fail("Attribute 0x%x has invalid resident/nonresident code %d.", type,
                    int(h->NonResident()));
    if (nonResident && length < ntfs_attr::kNonResidentSize)
        return fail("Nonresident attribute 0x%x has invalid size 0x%x.", type, length);
    if (!nonResident && length < ntfs_attr::kResidentSize)
        return fail("Resident attribute 0x%x has invalid size 0x%x.", type, length);
    // The value has to have exactly one of the two known lengths; a longer one is refused too,
    // although the message speaks of a small one.
    if (type == kAttrStandardInformation && (nonResident || (h->ValueLength() != ntfs_si::kSizeV1 &&
                                                             h->ValueLength() != ntfs_si::kSizeV3)))
        return fail("The standard information is too small.");
    if (type == kAttrIndexAllocation && !nonResident)
        return fail("Index allocation should not be resident.");
    const uint32_t nameLength = h->NameLength();
    if (nameLength != 0) {
        // These types are found by type alone, so a name on one of them is an error. Other types
        // go on to the bounds check of the name.
        switch (type) {
            case kAttrStandardInformation:
            case kAttrAttributeList:
            case kAttrObjectId:
            case kAttrSecurityDescriptor:
            case kAttrVolumeName:
            case kAttrVolumeInformation:
            case kAttrReparsePoint:
            case kAttrEaInformation:
            case kAttrEa:
                return fail("Attribute 0x%x should not have a name.", type);
            default:
                break;
        }
        // Names are 16-bit units, hence the even offset. A name of 4 units at 0x18 ends at 0x20,
        // so the attribute must be at least 0x20 bytes long; the loop below may then read every
        // unit without leaving it.
        if (h->NameOffset() % 2 != 0 || uint32_t{h->NameOffset()} + 2 * nameLength > length)
            return fail("Corrupt name for attribute 0x%x.", type);
        const uint8_t* n = h->Bytes() + h->NameOffset();
        for (uint32_t i = 0; i < nameLength; ++i)
            if (NtfsLoad16(n, 2 * i) == 0)
                return fail("Name of attribute 0x%x contains zero.", type);
    }
    // A null volume gives a null definition and so fails here just like an unknown type. The code
    // further down relies on this when it uses `volume` without testing it again.
    const uint8_t* def = volume != nullptr ? volume->QueryAttrDefEntry(type) : nullptr;
    if (def == nullptr)
        return fail("Attribute 0x%x does not exist in the definition table.", type);
    const uint32_t defFlags = NtfsLoad32(def, kDefFlags);
    // The indexed flag belongs to the resident form, so a non-resident attribute counts as not
    // indexed. The flag and the definition must agree in both directions: a non-resident attribute
    // of an indexable type is therefore refused by the "MUST be indexed" test.
    const bool indexed = !nonResident && (h->ResidentFlags() & ntfs_attr::kResidentIndexed) != 0;
    if (indexed && (defFlags & kDefIndexable) == 0)
        return fail("Attribute 0x%x is NOT indexable.", type);
    if (indexed && nameLength != 0)
        return fail("Attribute 0x%x cannot have a name.", type);
    if (!indexed && (defFlags & kDefIndexable) != 0)
        return fail("Attribute 0x%x MUST be indexed.", type);
    if ((defFlags & kDefNamed) != 0 && nameLength == 0)
        return fail("Attribute 0x%x MUST have a name.", type);
    if ((defFlags & kDefResident) != 0 && nonResident)
        return fail("Attribute 0x%x MUST be resident.", type);
    // The size fields are judged only on a resident attribute or on the segment that starts at VCN
    // 0. A later segment of a split attribute skips the limits here and the size comparisons
    // below.
    const bool first = !nonResident || h->LowestVcn() == 0;
    if (first) {
        const uint64_t size = nonResident ? h->DataSize() : h->ValueLength();
        const uint64_t minimum = NtfsLoad64(def, kDefMinimum);
        const uint64_t maximum = NtfsLoad64(def, kDefMaximum);
        // An empty value passes whatever the minimum is. The standard information is left out of
        // the maximum test because its exact lengths were settled above.
        if (size != 0 && size < minimum)
            return fail("Attribute 0x%x has length less than the minimum.", type);
        if (maximum != ~uint64_t{0} && size > maximum && type != kAttrStandardInformation)
            return fail("Attribute 0x%x has length 0x%s greater than the maximum 0x%s.", type,
                        U64toAh(size, a1), U64toAh(maximum, a2));
    }
    if (nonResident) {
        const uint64_t lowest = h->LowestVcn(), highest = h->HighestVcn();
        // VCNs are narrowed to 32 bits by the run lists and by LookupEntry below, so larger ones
        // must be refused first. A highest VCN of all ones is let through: it marks an attribute
        // without clusters, and adding 1 to it gives 0.
        if (lowest > 0xFFFFFFFFu)
            return fail("Attribute 0x%x has invalid lowest vcn 0x%s.", type, U64toAh(lowest, a1));
        if (highest != ~uint64_t{0} && highest > 0xFFFFFFFFu)
            return fail("Attribute 0x%x has invalid highest vcn 0x%s.", type, U64toAh(highest, a1));
        const uint32_t pairs = h->PairsOffset();
        if (pairs >= length)
            return fail("Attribute 0x%x has mapping pairs that are out of bounds.", type);
        // The first segment of a compressed or sparse attribute has a longer header, with room for
        // TotalAllocated. Pairs that began before the end of that header would overlap the field.
        const bool compressedFirst = first && h->IsCompressedOrSparse();
        if (pairs <
            (compressedFirst ? ntfs_attr::kNonResidentCompressedSize : ntfs_attr::kNonResidentSize))
            return fail("Attribute 0x%x has too small offset to runs 0x%x.", type, pairs);
        // The name must end at or before the pairs, otherwise rewriting one would damage the
        // other.
        if (nameLength != 0 && uint32_t{h->NameOffset()} + 2 * nameLength > pairs)
            return fail("Attribute 0x%x has its name colliding with the runs.", type);
        // Pairs of a segment whose highest VCN is below its lowest map
        // nothing (an empty attribute).
        if (highest != ~uint64_t{0} && highest + 1 >= lowest) {
            api::IBaseMemoryManager* mm = volume->Memory();
            // A scratch list that exists to prove that the pairs decode; it is dropped when the
            // block ends. Runs past the end of the volume are no error for UnPackRuns, so
            // `outside` has to be tested as well as the result.
            RunList runs(mm, RunList::kNoLimit, RunBound::kBudget);
            bool outside = false;
            uint32_t clusters = volume->m_TotalClusters;
            // A segment whose highest VCN is one below its lowest, such as lowest 0x10 and highest
            // 0x0F, maps nothing: its pairs must begin with the terminating zero. Any longer range
            // has to decode to exactly [lowest, highest].
            const Result r =
                highest + 1 == lowest
                    ? (h->Pairs()[0] == 0 ? Result(0) : api::kErrInconsistent)
                    : UnPackRuns(&runs, lowest, lowest, highest, h->Pairs(), h->PairsBytes(),
                                 nullptr, &clusters, &outside, nullptr);
            if (r != api::kOk || outside)
                return fail("Attribute 0x%x has bad runs.", type);
            if (checkSizes && highest + 1 > lowest) {
                uint32_t lcn = 0, n = 0;
                if (!runs.LookupEntry(uint32_t(highest), &lcn, &n))
                    return fail("Attribute 0x%x has invalid highest vcn 0x%s.", type,
                                U64toAh(highest, a1));
            }
        }
        if (checkSizes && first) {
            // The sizes nest: valid data lies within the data, and the data within the allocation.
            if (h->DataSize() < h->ValidSize() || h->AllocatedSize() < h->DataSize())
                return fail("Attribute 0x%x has inconsistent sizes 0x%s 0x%s 0x%s.", type,
                            U64toAh(h->ValidSize(), a1), U64toAh(h->DataSize(), a2),
                            U64toAh(h->AllocatedSize(), a3));
            if (h->IsCompressedOrSparse()) {
                const uint32_t unit = h->CompressionUnit();
                const bool compressed = (h->Flags() & ntfs_attr::kFlagCompressionMask) != 0;
                // Compression needs a non-zero unit, while a merely sparse attribute may have 0.
                // The limit of 31 keeps the shifts by this value, here and in WipeNonResidentTail,
                // within 32 bits.
                if ((compressed && unit == 0) || unit > 31)
                    return fail("Attribute 0x%x has incorrect compression unit %u.", type, unit);
                const uint64_t total = h->TotalAllocated();
                // Reported without failing the attribute, since a wrong total is no reason to lose
                // its data. CheckRecordRuns can rewrite the field from the clusters it has
                // counted.
                if (total > h->AllocatedSize() && sink != nullptr)
                    sink->PutMessage(kLevel,
                                     "Attribute 0x%x has inconsistent TotalAllocated 0x%s > 0x%s.",
                                     type, U64toAh(total, a1), U64toAh(h->AllocatedSize(), a2));
                // Allocation goes in whole frames of 2^unit clusters. With clusters of 0x1000
                // bytes and unit 4 a frame is 0x10000 bytes, so an AllocatedSize of 0x18000 is
                // refused.
                const uint64_t frame = uint64_t{volume->m_ClusterSize} << unit;
                if (frame != 0 && h->AllocatedSize() % frame != 0 && !IsBadStream(record, h))
                    return fail(
                        "Attribute 0x%x has AllocatedSize 0x%s not multiple of frame "
                        "size 0x%x.",
                        type, U64toAh(h->AllocatedSize(), a1), uint32_t(frame));
                if (volume->m_ClusterSize != 0 && total % volume->m_ClusterSize != 0)
                    return fail(
                        "Attribute 0x%x has TotalAllocated 0x%s not multiple of "
                        "cluster size 0x%x.",
                        type, U64toAh(total, a1), volume->m_ClusterSize);
            }
        }
    } else {
        const uint32_t valueLength = h->ValueLength();
        const uint32_t valueOffset = h->ValueOffset();
        // The sum is taken in 64 bits so that a huge ValueLength cannot wrap round and pass. An
        // empty value may have any offset.
        if (valueLength != 0 && uint64_t{valueOffset} + valueLength > length)
            return fail("Attribute 0x%x has corrupt resident value.", type);
        // Two ranges collide when each begins before the other ends. For a name at 0x18..0x20, a
        // value at 0x20 is accepted and an 8-byte value at 0x1C is not.
        if (nameLength != 0 && valueOffset < uint32_t{h->NameOffset()} + 2 * nameLength &&
            valueOffset + valueLength > h->NameOffset())
            return fail("Attribute 0x%x colliding name and resident value.", type);
        if (indexed && nameLength != 0)
            return fail("Attribute 0x%x is indexed AND has a name.", type);
    }
    // File names get a closer look because other code reads the name straight from the value. The
    // fixed part and one unit must be present before the length byte inside the value is read.
    if (type == kAttrFileName) {
        if (nonResident || !indexed)
            return fail("File name attribute is not indexed.");
        const uint32_t valueLength = h->ValueLength();
        if (length < uint32_t{h->ValueOffset()} + ntfs_fn::kName + 2 ||
            valueLength < ntfs_fn::kName + 2)
            return fail("Corrupt file name attribute.");
        const uint8_t* v = AttrValue(*h);
        const uint32_t units = v[ntfs_fn::kNameLength];
        const uint32_t need = ntfs_fn::kName + 2 * units;
        // The length must match exactly: a name of 5 units needs kName + 10 bytes. A name of 0
        // units would need kName bytes, which the test above has already refused as too short, so
        // empty names do not pass.
        if (valueLength != need)
            return fail("Corrupt file name attribute. Need %x bytes, uses %x", need, valueLength);
        if (uint64_t{h->ValueOffset()} + need > length)
            return fail("Corrupt file name attribute.");
        for (uint32_t i = 0; i < units; ++i)
            if (NtfsLoad16(v + ntfs_fn::kName, 2 * i) == 0)
                return fail("File name attribute contains null characters.");
    }
    return true;
}

// ---------------------------------------------------------------------------
// Records

// What stays of a record whose header cannot be trusted: an empty record
// that is not in use, with a header the update sequence can protect, so
// that writing it cannot fail on its own damage. The sequence number
// moves on so that old references to the record no longer match.
void ResetFreeRecord(uint8_t* image, uint32_t size) {
    // The old sequence number must be read before the image is cleared. It moves on only when the
    // signature shows that this was a file record. 0xFFFF + 1 wraps to 0, which is replaced by 1,
    // so the reset record does not carry sequence 0.
    uint16_t sequence = NtfsLoad16(image, ntfs_rec::kSequence);
    const uint32_t signature = NtfsLoad32(image, ntfs_rec::kSignature);
    if (signature == kNtfsSigFile)
        sequence = uint16_t(sequence + 1);
    if (sequence == 0)
        sequence = 1;
    std::memset(image, 0, size);
    // One entry for each stride of the record and one for the update sequence number itself: a
    // 1024-byte record with a 512-byte stride has 3. The first attribute offset is then rounded up
    // to 8 bytes, as Check demands; if the array ended at 0x36, attributes would start at 0x38.
    const uint16_t usaCount = uint16_t(size / ntfs_msh::kStride + 1);
    const uint16_t attrOffset = uint16_t((ntfs_rec::kUsa + 2u * usaCount + 7) & ~7u);
    NtfsStore32(image, ntfs_rec::kSignature, kNtfsSigFile);
    NtfsStore16(image, ntfs_rec::kUsaOffset, ntfs_rec::kUsa);
    NtfsStore16(image, ntfs_rec::kUsaCount, usaCount);
    NtfsStore16(image, ntfs_rec::kSequence, sequence);
    NtfsStore16(image, ntfs_rec::kAttrOffset, attrOffset);
    // The used area of an empty record is its header plus 8 bytes for the end marker. The flags
    // stay 0 from the clearing, which is what makes the record not in use, and the zero base
    // reference makes it a base record.
    NtfsStore32(image, ntfs_rec::kBytesInUse, attrOffset + 8u);
    NtfsStore32(image, ntfs_rec::kBytesAllocated, size);
    NtfsStore32(image, attrOffset, kNtfsEndMarker);
}

// Returns the attribute after `previous` (the first one for null), or null at the end of the
// chain. `previous` must be an attribute this walk has accepted, since its length leads to the
// next. Repairs go to the image and set m_Dirty; writing is up to the caller. After a repair the
// result is null, so a caller has to look at *changed to tell a plain end from a mended one.
Attribute* CMFTRecord::EnumAndFixAttributes(Attribute* previous, api::IMessage* sink,
                                            bool* changed) {
    *changed = false;
    const uint32_t size = m_Volume->m_RecordSize;
    size_t off;
    if (previous == nullptr) {
        off = FirstAttributeOffset();
        if (off % 4 != 0 || off + 8 > size)
            return nullptr;
    } else {
        off = OffsetOf(previous) + previous->Length();
        if (off + 8 > size)
            return nullptr;
    }
    Attribute* a = reinterpret_cast<Attribute*>(m_Buffer + off);
    if (a->Type() == kNtfsEndMarker) {
        // The used area ends 8 bytes after the start of the end marker: a marker at 0x158 means
        // 0x160 bytes in use. The position of the marker is believed and the header field is
        // corrected to it.
        if (BytesInUse() == off + 8)
            return nullptr;
        if (sink != nullptr)
            sink->PutMessage(kLevel,
                             "Correct first free byte offset ( %x => %x ) in file record segment "
                             "0x%x.",
                             BytesInUse(), uint32_t(off + 8), m_Number);
        SetBytesInUse(uint32_t(off + 8));
        *changed = true;
        m_Dirty = 1;
        return nullptr;
    }
    const uint32_t len = a->Length();
    // A zero length would keep the walk on the same spot for ever. The other tests keep lengths in
    // steps of 8 and leave 8 bytes for an end marker: at offset 0x100 of a 0x400-byte record the
    // longest accepted attribute is 0x2F8 bytes. The used size is not tested here, so Check does
    // that itself before it deletes.
    if (len != 0 && len % 8 == 0 && len < size && off + 8 + len <= size)
        return a;
    if (sink != nullptr)
        sink->PutMessage(
            kLevel, "Truncating badly linked attribute record ( %x, %x, %x ) from record 0x%x.",
            uint32_t(off), a->Type(), len, m_Number);
    // The end marker overwrites the type of the bad attribute. It and everything after it drop out
    // of the record, because without a sound length there is no way to find the next header.
    NtfsStore32(m_Buffer, off, kNtfsEndMarker);
    NtfsStore32(m_Buffer, off + 4, 0);
    SetBytesInUse(uint32_t(off + 8));
    *changed = true;
    m_Dirty = 1;
    return nullptr;
}

// Compares neighbours and has SwapAttribute exchange those in the wrong order until a walk reaches
// the end undisturbed. The image is changed directly and nothing is flushed; `base` is handed on
// to DeleteAttribute. Pointers into the image do not survive a deletion or a swap in the usual
// way, since other attributes may then lie at those offsets.
bool CMFTRecord::Sort(api::IMessage* sink, CMFTRecord* base, bool* deleted) {
    *deleted = false;
    bool moved = false;
    bool told = false;
    char hex[24];
    U64toAh(m_Number, hex);
    // The chain can be longer than the used area claims, so an attribute is taken out only when it
    // lies wholly inside that area.
    auto remove = [&](Attribute* x) {
        return OffsetOf(x) + x->Length() <= BytesInUse() && DeleteAttribute(x, base);
    };
    Attribute* a = EnumAttributes(nullptr);
    // Every swap or deletion restarts the walk; a record holds a bounded
    // number of attributes, so a bound on the passes only guards loops.
    uint32_t guard = 0;
    while (a != nullptr && guard++ < 1u << 16) {
        Attribute* b = EnumAttributes(a);
        if (b == nullptr)
            break;
        const int32_t c = CAttribute::Compare(m_Volume, a, b);
        if (c < 0) {
            a = b;
            continue;
        }
        if (c > 0) {
            if (!told && sink != nullptr)
                sink->PutMessage(kLevel, "Sorting attributes in record 0x%s.", hex);
            told = true;
            if (!SwapAttribute(a))
                break;
            moved = true;
            // The moved attribute may now be out of order with the one before it, so comparison
            // begins again at the start of the record.
            a = EnumAttributes(nullptr);
            continue;
        }
        // Indexed attributes may share type and name, as the several file names of one file do.
        // They are told apart by value, and count as duplicates when the values are identical.
        if (a->IsIndexed() && b->IsIndexed()) {
            const int v = CAttribute::CompareResidentValues(a, b);
            if (v < 0) {
                a = b;
                continue;
            }
            if (v > 0) {
                // The order of equal keys by value is a matter of tidiness: the dirty flag is put
                // back and `moved` stays unset, so that such a swap alone does not cause a write.
                // After it the walk carries on past the exchanged pair instead of returning to the
                // start.
                const uint8_t dirty = m_Dirty;
                if (!SwapAttribute(a))
                    break;
                m_Dirty = dirty;
                a = EnumAttributes(a);
                continue;
            }
            if (sink != nullptr)
                sink->PutMessage(kLevel, "Deleting duplicated attributes 0x%x and 0x%x. File 0x%s.",
                                 b->Type(), a->Type(), hex);
        } else if (sink != nullptr) {
            NameText nb(m_Volume, b);
            sink->PutMessage(kLevel, "Deleting attribute 0x%x:%s. File 0x%s.", b->Type(), nb.text,
                             hex);
        }
        // Only the second goes: an identical copy adds nothing, and of two
        // attributes of one type and name the first is the one readers
        // have always found. Deleting both would take the file's only name
        // (leaving its index entries pointing at a nameless record) or
        // its data.
        // A header that cannot be taken out ends the sort rather than
        // starting it again for ever.
        if (!remove(b))
            break;
        *deleted = true;
        a = EnumAttributes(nullptr);
    }
    return moved || *deleted;
}

// Works from the outside in: the header, then the attributes one by one, their order, the link
// count and last the standard information. Each step relies on those before it. Repairs are made
// in the image even without `fix`; the image is then left changed in memory with its dirty flag
// cleared. *changed tells that something was found, while the result reports failures to delete or
// write.
Result CMFTRecord::Check(bool fix, api::IMessage* sink, CMFTRecord* base, bool* changed) {
    *changed = false;
    api::IBaseLog* log = GetLog();
    const uint32_t size = m_Volume->m_RecordSize;
    char hex[24];
    U64toAh(m_Number, hex);
    const uint32_t usaOffset = NtfsLoad16(m_Buffer, ntfs_rec::kUsaOffset);
    const uint32_t usaCount = NtfsLoad16(m_Buffer, ntfs_rec::kUsaCount);
    const uint32_t attrOffset = FirstAttributeOffset();
    // These are the conditions for walking the record at all: the update sequence array must lie
    // between the fixed header and the first attribute and have one entry per stride plus one, and
    // the size field must equal the volume's record size. If one fails, no offset in the header is
    // believed and the record is reset as a whole.
    const bool corrupt = NtfsLoad32(m_Buffer, ntfs_rec::kSignature) != kNtfsSigFile ||
                         usaOffset < ntfs_rec::kMinUsaOffset || usaOffset % 2 != 0 ||
                         usaOffset + 2 * usaCount > attrOffset || attrOffset % 8 != 0 ||
                         attrOffset + 4 > size || usaCount != size / ntfs_msh::kStride + 1 ||
                         BytesAllocated() != size;
    if (corrupt) {
        if (sink != nullptr)
            sink->PutMessage(kLevel, "Deleting corrupt record 0x%s.", hex);
        *changed = true;
        ResetFreeRecord(m_Buffer, size);
        m_Dirty = 1;
        if (fix) {
            const Result r = Flush();
            if (r != api::kOk)
                return NTFS_FAIL(log, r);
        } else {
            // Without `fix` the reset image stays in memory, and the cleared flag keeps a later
            // flush from treating it as a pending change.
            m_Dirty = 0;
        }
        return api::kOk;
    }
    bool dirty = false;
    // A reference to record 0 with sequence 0 would be all zero, which IsBaseRecord reads as "no
    // base". Extension records of $MFT could then not be told from base records.
    if (m_Number == 0 && Sequence() == 0) {
        if (sink != nullptr)
            sink->PutMessage(kLevel, "Correcting a minor error in $MFT.");
        NtfsStore16(m_Buffer, ntfs_rec::kSequence, 1);
        dirty = true;
    }
    // The record number field exists only when the update sequence array starts behind it. In the
    // older layout those bytes belong to the array and must not be written.
    if (usaOffset >= ntfs_rec::kRecordNumber + 4 &&
        NtfsLoad32(m_Buffer, ntfs_rec::kRecordNumber) != m_Number) {
        if (sink != nullptr)
            sink->PutMessage(kLevel, "Correcting a minor error in file 0x%s.", hex);
        if (log != nullptr)
            log->Trace(2, 0, "Rec5 is %x should be %x",
                       NtfsLoad32(m_Buffer, ntfs_rec::kRecordNumber), m_Number);
        NtfsStore32(m_Buffer, ntfs_rec::kRecordNumber, m_Number);
        dirty = true;
    }
    // A record without an attribute list may renumber an attribute whose
    // tag is taken: nothing else refers to its tags. Sub-records and files
    // with a list are left to the list checks, which fix the entries too.
    const bool ownTags = IsBaseRecord() &&
                         FindAttribute(nullptr, kAttrAttributeList, nullptr, 0, nullptr) == nullptr;
    // The list of tags already met borrows the volume's record buffer, so nothing called inside
    // the loop may use that buffer for itself. A 1024-byte record gives room for 512 tags.
    uint16_t* seen = reinterpret_cast<uint16_t*>(m_Volume->m_RecordBuffer);
    const uint32_t seenCapacity = size / sizeof(uint16_t);
    uint32_t seenCount = 0;
    Attribute* previous = nullptr;
    // Each round keeps the attribute, changes a tag or the tag counter and keeps it, or deletes
    // it. `previous` advances only when the attribute is kept; after a deletion the walk resumes
    // behind the last kept one and so meets what moved into the gap.
    for (;;) {
        bool fixed = false;
        Attribute* a = EnumAndFixAttributes(previous, sink, &fixed);
        if (fixed)
            dirty = true;
        if (a == nullptr)
            break;
        const uint16_t tag = a->Instance();
        bool known = false;
        for (uint32_t i = 0; i < seenCount; ++i)
            known = known || seen[i] == tag;
        const bool sound = CAttribute::Verify(a, m_Volume, sink, true, m_Number);
        if (sound && (known || tag >= NextInstance()) && ownTags && seenCount < seenCapacity) {
            // A clash of tags costs the attribute nothing: it takes a free
            // one (the Part's deletion would lose the attribute's data).
            uint16_t fresh = NextInstance();
            // Looks for a tag above NextInstance, above the tags already seen and above the
            // attribute's own. With NextInstance 5, tags 0, 3 and 7 seen and a second attribute
            // tagged 3, `fresh` goes from 5 to 8: the attribute becomes 8 and NextInstance 9.
            for (uint32_t i = 0; i < seenCount; ++i)
                if (seen[i] >= fresh)
                    fresh = uint16_t(seen[i] + 1);
            if (tag >= fresh)
                fresh = uint16_t(tag + 1);
            if (known && fresh != 0) {
                if (sink != nullptr)
                    sink->PutMessage(kLevel, "Correcting a minor error in file 0x%s.", hex);
                a->SetInstance(fresh);
                NtfsStore16(m_Buffer, ntfs_rec::kNextInstance, uint16_t(fresh + 1));
                seen[seenCount++] = fresh;
                dirty = true;
                previous = a;
                continue;
            }
            // The tag is unique but not below the counter, so the attribute keeps it and the
            // counter moves instead: tag 9 with NextInstance 5 raises NextInstance to 10. A
            // `fresh` of 0 comes from 0xFFFF + 1 and is not used.
            if (!known && fresh != 0) {
                if (sink != nullptr)
                    sink->PutMessage(kLevel, "Correcting a minor error in file 0x%s.", hex);
                NtfsStore16(m_Buffer, ntfs_rec::kNextInstance, fresh);
                seen[seenCount++] = tag;
                dirty = true;
                previous = a;
                continue;
            }
        }
        if (sound && !known && tag < NextInstance() && seenCount < seenCapacity) {
            seen[seenCount++] = tag;
            previous = a;
            continue;
        }
        // Reached by an attribute that failed Verify or whose tag was not settled above. The name
        // is turned into text before the deletion, while the header is still there.
        NameText name(m_Volume, a);
        if (sink != nullptr)
            sink->PutMessage(kLevel, "Deleting attribute 0x%x:%s. File 0x%s.", a->Type(), name.text,
                             hex);
        dirty = true;
        // The walk bounds attributes by the record size, not by the used size. One that reaches
        // past the used area cannot be cut out by moving the rest down, so the check gives up;
        // clearing m_Dirty keeps the half-repaired image from being written.
        if (OffsetOf(a) + a->Length() > BytesInUse()) {
            m_Dirty = 0;
            *changed = true;
            return NTFS_FAIL(log, api::kErrInvalid);
        }
        if (!DeleteAttribute(a, base != nullptr ? base : this)) {
            m_Dirty = 0;
            *changed = true;
            return NTFS_FAIL(log, api::kErrInvalid);
        }
    }
    bool deleted = false;
    const bool sorted = Sort(sink, base != nullptr ? base : this, &deleted);
    // Reordering alone counts as a change in a base record; in an extension record it takes a
    // deletion.
    if (deleted || (sorted && IsBaseRecord()))
        dirty = true;
    if (ownTags && dirty) {
        // The link count follows the names that are left (a Win32/DOS
        // pair is one link), whatever the deletions counted.
        uint16_t links = 0;
        // Counts resident file names outside the DOS namespace: a Win32 name, its DOS partner and
        // one further POSIX name make 2 links. The value must reach past the namespace byte before
        // that byte is read.
        for (const Attribute* a = EnumAttributes(nullptr); a != nullptr; a = EnumAttributes(a))
            if (a->Type() == kAttrFileName && a->NonResident() == 0 &&
                a->ValueLength() > ntfs_fn::kNamespace &&
                AttrValue(*a)[ntfs_fn::kNamespace] != ntfs_fn::kNamespaceDos)
                ++links;
        if (links != LinkCount() && (RecordFlags() & ntfs_rec::kFlagInUse) != 0)
            NtfsStore16(m_Buffer, ntfs_rec::kLinkCount, links);
    }
    // The search may stop at the first higher type because Sort has just put the attributes in
    // order by type.
    const Attribute* si = nullptr;
    for (const Attribute* a = EnumAttributes(nullptr);
         a != nullptr && a->Type() <= kAttrStandardInformation; a = EnumAttributes(a)) {
        if (a->Type() == kAttrStandardInformation && a->NameLength() == 0) {
            si = a;
            break;
        }
    }
    if (si != nullptr) {
        // The attribute flags are edited in place in the image, so 48 bytes of value must lie
        // inside the attribute and be claimed by its length.
        if (si->NonResident() == 0 && si->Length() >= uint32_t{si->ValueOffset()} + 48 &&
            si->ValueLength() >= 48) {
            uint8_t* v = const_cast<uint8_t*>(AttrValue(*si));
            const uint32_t fa = NtfsLoad32(v, ntfs_si::kFileAttributes);
            if (m_Number >= kSystemRecords && (fa & kFileAttrDirectory) != 0) {
                if (sink != nullptr)
                    sink->PutMessage(kLevel, "Record 0x%s contains attribute 0x10.", hex);
                NtfsStore32(v, ntfs_si::kFileAttributes, fa & ~kFileAttrDirectory);
                // System records are held to the opposite kind of rule: bits are added rather than
                // removed, and both hidden and system have to be set.
                dirty = true;
            } else if (m_Number < kSystemRecords && (fa & (ntfs_fa::kHidden | ntfs_fa::kSystem)) !=
                                                        (ntfs_fa::kHidden | ntfs_fa::kSystem)) {
                if (sink != nullptr)
                    sink->PutMessage(kLevel, "Correcting a minor error in file 0x%s.", hex);
                NtfsStore32(v, ntfs_si::kFileAttributes, fa | ntfs_fa::kHidden | ntfs_fa::kSystem);
                dirty = true;
            }
        }
    } else if (IsBaseRecord() && (RecordFlags() & ntfs_rec::kFlagInUse) != 0) {
        if (sink != nullptr)
            sink->PutMessage(kLevel, "Deleting corrupt record 0x%s.", hex);
        // A base record in use without standard information is given up by clearing its in-use
        // flag. The attributes stay in the image, unlike in the reset of a corrupt header.
        NtfsStore16(m_Buffer, ntfs_rec::kFlags, uint16_t(RecordFlags() & ~ntfs_rec::kFlagInUse));
        dirty = true;
    }
    if (!dirty)
        return api::kOk;
    *changed = true;
    m_Dirty = 1;
    // Deletions were given the base record and may have marked it dirty, so its flag is cleared
    // along with this record's.
    if (!fix) {
        m_Dirty = 0;
        if (base != nullptr && base != this)
            base->m_Dirty = 0;
        return api::kOk;
    }
    const Result r = Flush();
    if (r != api::kOk)
        return NTFS_FAIL(log, r);
    return api::kOk;
}

// For a file held in one record: `segments` is false, so an attribute that does not start at VCN 0
// is a fault. The totals reach the hook after all attributes have been gone through, and not at
// all when that failed.
Result CMFTRecord::CheckRecord(bool fix, api::IMessage* sink, CMFTRecord* base, bool* changed,
                               uint32_t* crossLinked) {
    *changed = false;
    NtfsHookRecordTotals totals{m_Number, false, 0, 0};
    const Result r = CheckRecordRuns(fix, sink, base, changed, crossLinked, &totals, false);
    if (r != api::kOk)
        return r;
    const Result h = m_Volume->PostProcess(kHookRecordTotals, reinterpret_cast<uint64_t>(&totals));
    if (h != 0)
        return NTFS_FAIL(GetLog(), h);
    return api::kOk;
}

Result CMFTRecord::CheckRecordRuns(bool fix, api::IMessage* sink, CMFTRecord* base, bool* changed,
                                   uint32_t* crossLinked, NtfsHookRecordTotals* out,
                                   bool segments) {
    api::IBaseLog* log = GetLog();
    char hex[24];
    U64toAh(m_Number, hex);
    NtfsHookRecordTotals& totals = *out;
    // The number in the totals names the file and decides what counts as data or as the
    // bad-cluster stream. It can differ from m_Number when an extension record is being checked;
    // the cluster marks below carry m_Number.
    const uint32_t totalsRecord = totals.record;
    const uint8_t wasDirty = m_Dirty, wasRewrite = m_Rewrite;
    CMFTRecord* owner = base != nullptr ? base : this;
    Attribute* a = EnumAttributes(nullptr);
    Attribute* previous = nullptr;
    while (a != nullptr) {
        const bool dataLike = DataLike(totalsRecord, a->Type());
        if (dataLike)
            totals.hasData = true;
        if (a->NonResident() != 0) {
            const char* fault = nullptr;
            // Filled in by the hook through the pointer in `mark`. It stays 0 when no clusters
            // were offered, and the TotalAllocated check below then does nothing.
            uint32_t marked = 0;
            const uint64_t highest = a->HighestVcn();
            const uint64_t lowest = a->LowestVcn();
            RunList runs(m_Memory, RunList::kNoLimit, RunBound::kBudget);
            // The tests run from header fields to pairs. A later segment is accepted when segments
            // are allowed, its VCNs fit 32 bits and its range does not run backwards. For a first
            // segment highest + 1 clusters must equal AllocatedSize: with 0x1000-byte clusters and
            // highest 0x0F that is 0x10000. A first segment of several may map less than that.
            // Highest of all ones gives 0 clusters and so demands an allocation of 0.
            if (lowest != 0 && (!segments || lowest > 0xFFFFFFFFu ||
                                (highest != ~uint64_t{0} && highest + 1 < lowest))) {
                fault = "firstVcn==0";
            } else if (lowest == 0 &&
                       !(segments && highest + 1 < a->AllocatedSize() / m_Volume->m_ClusterSize) &&
                       (highest + 1) * m_Volume->m_ClusterSize != a->AllocatedSize()) {
                fault = "Invalid allocated size";
            } else if (highest != ~uint64_t{0} && highest + 1 > lowest) {
                bool outside = false;
                uint32_t clusters = m_Volume->m_TotalClusters;
                const Result r = UnPackRuns(&runs, lowest, lowest, highest, a->Pairs(),
                                            a->PairsBytes(), nullptr, &clusters, &outside, nullptr);
                if (r != api::kOk || outside) {
                    fault = "failed to unpack runs";
                } else if (segments && a->Type() == kAttrAttributeList) {
                    // The list's clusters were offered before its entries
                    // were trusted.
                } else {
                    NtfsHookMarkRuns mark{&runs, lowest, highest, false, &marked};
                    mark.record = m_Number;
                    mark.type = a->Type();
                    mark.instance = a->Instance();
                    const Result h =
                        m_Volume->PostProcess(kHookMarkRuns, reinterpret_cast<uint64_t>(&mark));
                    if (h != 0) {
                        // Its clusters belong to an attribute met earlier as
                        // well: which one owns them is not known here, so
                        // neither loses its data; the caller copies them.
                        NameText name(m_Volume, a);
                        if (sink != nullptr)
                            sink->PutMessage(kLevel,
                                             "Attribute 0x%x %s of file 0x%s shares clusters with "
                                             "another attribute.",
                                             a->Type(), name.text, hex);
                        *changed = true;
                        if (crossLinked != nullptr)
                            ++*crossLinked;
                        // A refused mark gives no usable cluster count, so the count is dropped to
                        // keep TotalAllocated from being rewritten from it.
                        marked = 0;
                    }
                }
            }
            if (fault != nullptr) {
                NameText name(m_Volume, a);
                if (sink != nullptr)
                    sink->PutMessage(kLevel,
                                     "Attribute 0x%x %s error \"%s\"\nDelete it from file 0x%s.",
                                     a->Type(), name.text, fault, hex);
                *changed = true;
                // Ends the walk when the attribute cannot be removed; going on from `previous`
                // would meet the same attribute again. After a successful deletion `a` is stale
                // and is fetched anew behind the last kept one.
                if (!DeleteAttribute(a, owner))
                    break;
                a = EnumAttributes(previous);
                continue;
            }
            // TotalAllocated should equal the clusters marked: 3 clusters of 0x1000 bytes make
            // 0x3000. It is compared only for an attribute that is whole in one record, because a
            // single segment of a longer one knows just its own share.
            if (lowest == 0 && !segments && a->IsCompressedOrSparse() && marked != 0 &&
                uint64_t{marked} * m_Volume->m_ClusterSize != a->TotalAllocated()) {
                NameText name(m_Volume, a);
                if (sink != nullptr)
                    sink->PutMessage(kLevel, "Fixing corrupt attribute 0x%x %s in file 0x%s.",
                                     a->Type(), name.text, hex);
                *changed = true;
                if (fix) {
                    a->SetTotalAllocated(uint64_t{marked} * m_Volume->m_ClusterSize);
                    m_Dirty = 1;
                }
            }
            // Sizes count once per attribute, from its first segment.
            if (lowest == 0) {
                // The bad-cluster stream is left out since its allocated size spans the volume
                // rather than space in use.
                if (dataLike)
                    totals.dataBytes += a->AllocatedSize();
                else if (!IsBadStream(totalsRecord, a))
                    totals.systemBytes += a->AllocatedSize();
            }
        }
        previous = a;
        a = EnumAttributes(a);
    }
    if (*changed && fix) {
        if (NeedsWrite()) {
            const Result r = Flush();
            if (r != api::kOk)
                return NTFS_FAIL(log, r);
        }
        // A deletion may have changed the base record too, so that is written after this one.
        if (owner != this && owner->NeedsWrite()) {
            const Result r = owner->Flush();
            if (r != api::kOk)
                return NTFS_FAIL(log, r);
        }
    } else if (!fix) {
        // Deletions stay in memory only.
        m_Dirty = wasDirty;
        m_Rewrite = wasRewrite;
    }
    return api::kOk;
}

Result CMFTRecord::CheckInstanceTags(CAttributeList* list, bool fix, api::IMessage* sink) {
    // Tags are 16 bits wide; renumbering starts when half of them are used up, well before the
    // counter could wrap and hand out a tag still in use.
    if (NextInstance() < 0x8000)
        return api::kOk;
    char hex[24];
    if (sink != nullptr)
        sink->PutMessage(kLevel, "Adjusting instance tags to prevent rollover on file 0x%s.",
                         U64toAh(m_Number, hex));
    if (!fix)
        return api::kOk;
    const MFTReference self{m_Number, 0, Sequence()};
    uint16_t tag = 0;
    // Tags are dealt out from 0 in record order. The list is told first, while the attribute still
    // carries its old tag, and SetInstance follows. The attribute list has no entry for itself, so
    // only its own header changes. A record with five attributes ends with tags 0 to 4 and
    // NextInstance 5.
    for (Attribute* a = EnumAttributes(nullptr); a != nullptr; a = EnumAttributes(a), ++tag) {
        if (list != nullptr && a->Type() != kAttrAttributeList)
            list->ModifyInstanceTag(a, self, tag);
        a->SetInstance(tag);
    }
    NtfsStore16(m_Buffer, ntfs_rec::kNextInstance, tag);
    m_Dirty = 1;
    // The list goes first; if that fails, the function returns before flushing this record.
    if (list != nullptr && list->IsDirty()) {
        const Result r = list->UpdateList();
        if (r != api::kOk)
            return NTFS_FAIL(GetLog(), r);
    }
    const Result r = Flush();
    if (r != api::kOk)
        return NTFS_FAIL(GetLog(), r);
    return api::kOk;
}

// Every attribute is looked up by type, name, lowest VCN and tag. A listed one stays, one with a
// damaged list entry has that entry mended, and the rest are deleted. The list must therefore be
// sound and loaded before this is called: a missing entry costs the attribute its place in the
// record.
Result CMFTRecord::RemoveNotListedAttrs(CAttributeList* list, bool fix, api::IMessage* sink,
                                        CMFTRecord* base, bool* changed) {
    char hex[24];
    U64toAh(m_Number, hex);
    const bool isBase = IsBaseRecord();
    Attribute* previous = nullptr;
    Attribute* a = EnumAttributes(nullptr);
    while (a != nullptr) {
        // The list has no entry for itself and would otherwise be deleted as not listed.
        if (isBase && a->Type() == kAttrAttributeList) {
            previous = a;
            a = EnumAttributes(a);
            continue;
        }
        const uint32_t vcn = a->NonResident() != 0 ? uint32_t(a->LowestVcn()) : 0;
        const uint16_t tag = a->Instance();
        bool listed = false;
        // Tags are unique within one record only, so entries with an equal key can point
        // elsewhere. The loop goes on until one of them names this record.
        for (const AttributeListEntry* e = list->FindListEntryEx(nullptr, a->Type(), AttrName(*a),
                                                                 a->NameLength(), &vcn, &tag);
             e != nullptr && !listed;
             e = list->FindListEntryEx(e, a->Type(), AttrName(*a), a->NameLength(), &vcn, &tag))
            listed = ListEntryView{reinterpret_cast<const uint8_t*>(e)}.RecordNumber() == m_Number;
        if (listed) {
            previous = a;
            a = EnumAttributes(a);
            continue;
        }
        // An entry for this record with the attribute's type, name and VCN
        // but a tag no attribute here carries is this attribute's entry
        // with a damaged tag: it is pointed back at the attribute, which
        // keeps its data.
        const AttributeListEntry* stray = nullptr;
        // The second search leaves the tag open. An entry whose tag is carried by some attribute
        // of this record belongs to that attribute and is passed over.
        for (const AttributeListEntry* e = list->FindListEntryEx(nullptr, a->Type(), AttrName(*a),
                                                                 a->NameLength(), &vcn, nullptr);
             e != nullptr && stray == nullptr;
             e = list->FindListEntryEx(e, a->Type(), AttrName(*a), a->NameLength(), &vcn,
                                       nullptr)) {
            const ListEntryView v{reinterpret_cast<const uint8_t*>(e)};
            if (v.RecordNumber() != m_Number)
                continue;
            bool carried = false;
            for (const Attribute* o = EnumAttributes(nullptr); o != nullptr && !carried;
                 o = EnumAttributes(o))
                carried = o->Instance() == v.Instance();
            if (!carried)
                stray = e;
        }
        if (stray != nullptr) {
            NameText name(m_Volume, a);
            if (sink != nullptr)
                sink->PutMessage(
                    kLevel, "Correcting the attribute list entry of attribute 0x%x:%s. File 0x%s.",
                    a->Type(), name.text, hex);
            // Gives the entry this record's current sequence number along with the tag. This
            // method does not call UpdateList for the changed list.
            list->PointEntry(stray, MFTReference{m_Number, 0, Sequence()}, tag);
            *changed = true;
            previous = a;
            a = EnumAttributes(a);
            continue;
        }
        NameText name(m_Volume, a);
        if (sink != nullptr)
            sink->PutMessage(kLevel, "Deleting attribute 0x%x:%s. File 0x%s.", a->Type(), name.text,
                             hex);
        if (!DeleteAttribute(a, base != nullptr ? base : this))
            break;
        a = EnumAttributes(previous);
    }
    // An extension record left without attributes serves no file any more and is taken out of use.
    if (!isBase && EnumAttributes(nullptr) == nullptr &&
        (RecordFlags() & ntfs_rec::kFlagInUse) != 0) {
        NtfsStore16(m_Buffer, ntfs_rec::kFlags, uint16_t(RecordFlags() & ~ntfs_rec::kFlagInUse));
        m_Dirty = 1;
    }
    if (m_Dirty) {
        *changed = true;
        if (fix) {
            const Result r = Flush();
            if (r != api::kOk)
                return NTFS_FAIL(GetLog(), r);
        }
    }
    return api::kOk;
}

// Works on the image alone and marks it dirty when bytes changed; the caller has to flush. False
// means a size field larger than the volume's records, in which case nothing is touched, because
// the tail would reach past the buffer.
bool CMFTRecord::WipeTail(WipeFn wipe, bool* changed) {
    *changed = false;
    const uint32_t allocated = BytesAllocated();
    if (allocated > m_Volume->m_RecordSize)
        return false;
    const uint32_t used = BytesInUse();
    if (used >= allocated)
        return true;
    uint8_t* tail = m_Buffer + used;
    const uint32_t n = allocated - used;
    if (wipe != nullptr) {
        // The old tail is kept aside to learn whether `wipe` changed anything, so that a tail
        // already holding the pattern causes no write. The pair buffer has to have room for n
        // bytes.
        std::memcpy(m_Volume->m_PairBuffer, tail, n);
        wipe(tail, n);
        if (std::memcmp(m_Volume->m_PairBuffer, tail, n) != 0) {
            *changed = true;
            m_Dirty = 1;
        }
        return true;
    }
    for (uint32_t i = 0; i < n; ++i) {
        // One non-zero byte is enough to clear the tail; if all are zero the record is not marked
        // for writing.
        if (tail[i] != 0) {
            std::memset(tail, 0, n);
            *changed = true;
            m_Dirty = 1;
            break;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------
// Tail of the last cluster

Result CAttribute::WipeNonResidentTail(api::IMessage* /*sink*/, uint8_t* buffer, uint32_t size,
                                       void (*wipe)(unsigned char*, unsigned long), bool* wiped) {
    *wiped = false;
    api::IBaseLog* log = GetLog();
    if (m_Header == nullptr || IsResident())
        return api::kOk;
    const Attribute& h = Header();
    const uint64_t allocated = h.AllocatedSize();
    const uint64_t valid = h.ValidSize();
    // The tail runs from the end of valid data to the end of the allocation; resident attributes
    // have no clusters of their own and were sent back above.
    if (allocated <= valid)
        return api::kOk;
    const uint32_t cluster = m_Volume->m_ClusterSize;
    if (m_Runs == nullptr)
        m_Runs = NewRunList(m_Memory);
    if (m_Runs == nullptr)
        return NTFS_FAIL(log, api::kErrNoMemory);
    // First byte to wipe. It starts at the valid size and is moved up below where the rest of the
    // current frame or cluster must be left alone.
    uint64_t w = valid;
    if (h.IsCompressedOrSparse()) {
        const uint32_t perFrame = uint32_t{1} << h.CompressionUnit();
        const uint64_t frameBytes = uint64_t{cluster} * perFrame;
        const uint64_t frame = valid / frameBytes;
        if (frame > 0xFFFFFFFFu)
            return NTFS_FAIL(log, api::kErrInvalid);
        uint32_t inFrame = 0;
        bool compressed = false;
        Result r = IsFrameCompressed(uint32_t(frame), perFrame, &inFrame, &compressed);
        if (r != api::kOk)
            return NTFS_FAIL(log, r);
        // A compressed frame holds packed data, so an offset in the file does not correspond to a
        // place in its clusters, and a frame without clusters has nothing to wipe. The start moves
        // to the next frame: with 0x10000-byte frames a valid size of 0x12345 gives 0x20000. An
        // allocation that goes on past that point is refused as invalid.
        if (compressed || inFrame == 0) {
            w = (frame + 1) * frameBytes;
            if (allocated > w)
                return NTFS_FAIL(log, api::kErrInvalid);
        }
    } else if ((h.Flags() & ntfs_attr::kFlagEncrypted) != 0) {
        // For encrypted data the cluster holding the end of valid data is kept whole: with
        // 0x1000-byte clusters 0x1801 becomes 0x2000.
        w = (valid + cluster - 1) / cluster * cluster;
    }
    // Whole clusters are written from the caller's buffer (or the record
    // buffer); both are at least a cluster.
    uint8_t* work = buffer != nullptr && size >= cluster ? buffer : m_Volume->m_RecordBuffer;
    // The caller's buffer sets how much is written at once, 16 clusters for 0x10000 bytes and
    // clusters of 0x1000. The fallback buffers take one cluster at a time.
    const uint32_t workClusters = work == buffer ? size / cluster : 1;
    uint8_t* ownWork = nullptr;
    if (work != buffer && m_Volume->m_RecordSize < cluster) {
        ownWork = static_cast<uint8_t*>(m_Memory->Malloc(cluster, 0));
        if (ownWork == nullptr)
            return NTFS_FAIL(log, api::kErrNoMemory);
        work = ownWork;
    }
    // Frees the private buffer on each of the returns below; with a null pointer it does nothing.
    struct FreeOnExit {
        api::IBaseMemoryManager* mm;
        uint8_t* p;
        ~FreeOnExit() {
            if (p != nullptr)
                mm->Free(p);
        }
    } freeWork{m_Memory, ownWork};
    uint64_t vcn = w / cluster;
    // Rounded up, so an allocation ending inside a cluster still has that cluster wiped.
    const uint64_t endVcn = (allocated + cluster - 1) / cluster;
    // The first cluster still holds valid bytes in front of w, so it is read, changed from w on
    // and written back. If the read fails nothing is written, which keeps those bytes from being
    // replaced by stale buffer contents.
    if (w % cluster != 0) {
        uint32_t lcn = 0, n = 0, runVcn = 0;
        Result r = FindRun(m_Runs, uint32_t(vcn), &lcn, &n, &runVcn);
        if (r != api::kOk)
            return NTFS_FAIL(log, r);
        if (n == 0)
            return NTFS_FAIL(log, api::kErrInvalid);
        // A hole has no clusters on the volume, so there is nothing to overwrite; the walk just
        // steps over it.
        if (lcn != kLcnHole) {
            const uint64_t at = uint64_t{lcn} * cluster;
            uint8_t* cl = m_Volume->m_RecordBuffer;
            uint8_t* own = nullptr;
            if (m_Volume->m_RecordSize < cluster) {
                own = static_cast<uint8_t*>(m_Memory->Malloc(cluster, 0));
                if (own == nullptr)
                    return NTFS_FAIL(log, api::kErrNoMemory);
                cl = own;
            }
            r = m_Volume->ReadWriteBytes(at, cluster, cl, RW_READ);
            const uint32_t from = uint32_t(w % cluster);
            if (r == api::kOk) {
                if (wipe != nullptr)
                    wipe(cl + from, cluster - from);
                else
                    std::memset(cl + from, 0, cluster - from);
                r = m_Volume->ReadWriteBytes(at, cluster, cl, RW_WRITE);
            }
            // The buffer is freed before the result is looked at, so that the error return does
            // not leak it.
            if (own != nullptr)
                m_Memory->Free(own);
            if (r != api::kOk)
                return NTFS_FAIL(log, r);
            *wiped = true;
        }
        ++vcn;
    }
    // From here on clusters lie wholly behind the valid data and are overwritten without being
    // read. Each round handles one run or one hole.
    while (vcn < endVcn) {
        uint32_t lcn = 0, n = 0, runVcn = 0;
        Result r = FindRun(m_Runs, uint32_t(vcn), &lcn, &n, &runVcn);
        if (r != api::kOk)
            return NTFS_FAIL(log, r);
        // The run from vcn on: its LCN and length are already at vcn.
        uint64_t left = n;
        if (n == 0)
            return NTFS_FAIL(log, api::kErrInvalid);
        // Cuts the run at the end of the allocation. With vcn 0x10, endVcn 0x14 and a run of 8, 4
        // clusters are wiped. As n is not 0 here, every round moves forward.
        if (left > endVcn - vcn)
            left = endVcn - vcn;
        if (lcn != kLcnHole) {
            uint64_t at = lcn;
            uint64_t count = left;
            while (count > 0) {
                // The buffer is filled again for each chunk, so a `wipe` that produces changing
                // bytes gives every chunk its own contents. An error ends the work with the
                // earlier chunks already overwritten.
                const uint32_t chunk = uint32_t(count < workClusters ? count : workClusters);
                const uint64_t bytes = uint64_t{chunk} * cluster;
                if (wipe != nullptr)
                    wipe(work, bytes);
                else
                    std::memset(work, 0, bytes);
                r = m_Volume->ReadWriteBytes(at * cluster, bytes, work, RW_WRITE);
                if (r != api::kOk)
                    return NTFS_FAIL(log, r);
                at += chunk;
                count -= chunk;
            }
            *wiped = true;
        }
        vcn += left;
    }
    return api::kOk;
}

}  // namespace VOZD
