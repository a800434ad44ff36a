// The NTFS formatter: the volume is built as images in memory (records,
// index blocks, streams) and then written; the boot sectors go last.
#include "vozd/src/ntfs/fmtntfs.h"

#include <algorithm>
#include <cstring>

#include "vozd/src/fs_helpers.h"
#include "vozd/src/ntfs/secure.h"
#include "vozd/src/unicode_string.h"
#include "vozd/src/upcase.h"

namespace VOZD {

namespace {

// Tag given to the log together with the code and source line by CNtfsFormat::Fail and by the
// lambda in FormatNtfs.
constexpr const char kSource[] = "mkntfs";
constexpr uint64_t kMiB = 1ull << 20;
// Distance between the two copies of the descriptors in $SDS. PreFormat puts the second copy this
// many bytes behind the first, so the first must stay shorter than this.
constexpr uint32_t kSdsBlock = 0x40000;
constexpr uint64_t kMinLogSize = 2 * kMiB;
constexpr uint32_t kUpcaseBytes = 0x20000;
constexpr uint32_t kBootNoteSize = 59;
// Our note in the last bytes of $Boot; exactly 59 bytes with its zero.
constexpr char kBootNote[kBootNoteSize + 1] =
    "NTFS volume made by the vozd disk engine; it has no loader";
static_assert(sizeof(kBootNote) == kBootNoteSize + 1);

// File attribute bits.
constexpr uint32_t kFaHidden = 0x02;
constexpr uint32_t kFaSystem = 0x04;
constexpr uint32_t kFaArchive = 0x20;
constexpr uint32_t kFaCompressed = 0x800;
constexpr uint32_t kFaNameIndex = 0x10000000;
constexpr uint32_t kFaViewIndex = 0x20000000;
constexpr uint32_t kFaSys = kFaHidden | kFaSystem;

// Record kinds.
constexpr uint16_t kRecInUse = 0x1;
constexpr uint16_t kRecDir = 0x2;
constexpr uint16_t kRecExtend = 0x4;
constexpr uint16_t kRecView = 0x8;

// Attribute types.
constexpr uint32_t kStdInfo = 0x10;
constexpr uint32_t kFileName = 0x30;
constexpr uint32_t kObjectId = 0x40;
constexpr uint32_t kSecurity = 0x50;
constexpr uint32_t kVolName = 0x60;
constexpr uint32_t kVolInfo = 0x70;
constexpr uint32_t kData = 0x80;
constexpr uint32_t kIndexRoot = 0x90;
constexpr uint32_t kIndexAlloc = 0xA0;
constexpr uint32_t kBitmapAttr = 0xB0;
constexpr uint32_t kLoggedStream = 0x100;

// Collation rules.
constexpr uint32_t kCollBinary = 0;
constexpr uint32_t kCollFileName = 1;
constexpr uint32_t kCollUlong = 0x10;
constexpr uint32_t kCollSid = 0x11;
constexpr uint32_t kCollSecHash = 0x12;
constexpr uint32_t kCollUlongs = 0x13;

using U16 = std::vector<uint16_t>;
using Bytes = std::vector<uint8_t>;

// The Put helpers store the low byte first, one byte at a time, so the images come out
// little-endian on any host and p needs no alignment. Many fields here sit at odd places inside
// byte vectors. The caller must make sure that the bytes behind p exist.
void Put16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}
void Put64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i)
        p[i] = uint8_t(v >> (8 * i));
}
uint32_t Get32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint32_t Align8(uint32_t v) {
    return (v + 7) & ~7u;
}
// Works for any nonzero m, not just powers of two: RoundUp(10, 8) is 16 and RoundUp(16, 8) stays
// 16. A zero m would divide by zero, and v + m - 1 must not pass 64 bits.
uint64_t RoundUp(uint64_t v, uint64_t m) {
    return (v + m - 1) / m * m;
}
// The zero test matters: 0 & (0 - 1) is 0 as well and would otherwise pass as a power of two.
bool IsPow2(uint64_t v) {
    return v != 0 && (v & (v - 1)) == 0;
}
// Rounds up when v is no power of two: 4096 gives 12, 5000 gives 13. The sizes passed in this file
// are powers of two, so there the result is exact.
uint32_t Log2(uint64_t v) {
    uint32_t n = 0;
    while ((uint64_t{1} << n) < v)
        ++n;
    return n;
}
// Widens a plain ASCII literal to UTF-16. The cast through uint8_t keeps a char above 0x7F from
// being sign-extended.
U16 Name(const char* s) {
    U16 out;
    while (*s != 0)
        out.push_back(uint16_t(uint8_t(*s++)));
    return out;
}
// An NTFS file reference has the record number in the low 48 bits and the sequence number in the
// top 16. Ref(3, 3) is 0x0003000000000003. A reader rejects the reference if the sequence differs
// from the one in the record, so both must follow the rule in Layout::Init.
uint64_t Ref(uint32_t record, uint16_t sequence) {
    return uint64_t(record) | uint64_t(sequence) << 48;
}

// Boot sector size encoding of a record or index block.
int8_t SizeCode(uint32_t size, uint32_t cluster) {
    // The byte is signed: 128 clusters and more only fit as a power of two.
    if (size >= cluster && size / cluster < 128)
        return int8_t(size / cluster);
    // A negative value means 2 to the power of its absolute value, in bytes. A 1024-byte record
    // with 4096-byte clusters gives -10, stored as 0xF6; a 4096-byte index block with 512-byte
    // clusters takes the other way and gives 8.
    return int8_t(-int32_t(Log2(size)));
}

// --- security descriptors ------------------------------------------------------

Bytes Sid(std::initializer_list<uint32_t> subs) {
    // Binary SID: revision, count of sub-authorities, a six-byte authority with its highest byte
    // first (hence the 5 in byte 7), then four bytes per sub-authority. Sid({32, 544}) takes 16
    // bytes and reads S-1-5-32-544.
    Bytes s(8 + 4 * subs.size(), 0);
    s[0] = 1;
    s[1] = uint8_t(subs.size());
    s[7] = 5;  // NT authority
    size_t i = 8;
    for (uint32_t v : subs) {
        Put32(&s[i], v);
        i += 4;
    }
    return s;
}
const Bytes& SystemSid() {
    // Built on the first call and kept for the life of the program, so the returned reference
    // stays valid.
    static const Bytes s = Sid({18});
    return s;
}
const Bytes& AdminsSid() {
    static const Bytes s = Sid({32, 544});
    return s;
}
// The fixed local user of the first two descriptors.
const Bytes& UserSid() {
    static const Bytes s = Sid({21, 0x2B6E3A71, 0x1C57D09E, 0x5F0A2C43, 1000});
    return s;
}

// Self-relative, DACL present, two allow entries: SYSTEM, Administrators.
Bytes MakeSd(const Bytes& owner, const Bytes& group, uint32_t systemMask, uint32_t adminMask) {
    // An entry is a 4-byte header, a 4-byte mask and the SID. Type and flags stay zero, which
    // means access allowed and not inherited. SYSTEM's entry takes 8 + 12 = 20 bytes, that of
    // Administrators 8 + 16 = 24.
    Bytes ace1(8 + SystemSid().size(), 0), ace2(8 + AdminsSid().size(), 0);
    Put16(&ace1[2], uint16_t(ace1.size()));
    Put32(&ace1[4], systemMask);
    std::copy(SystemSid().begin(), SystemSid().end(), ace1.begin() + 8);
    Put16(&ace2[2], uint16_t(ace2.size()));
    Put32(&ace2[4], adminMask);
    std::copy(AdminsSid().begin(), AdminsSid().end(), ace2.begin() + 8);
    const uint32_t aclSize = uint32_t(8 + ace1.size() + ace2.size());
    // A 20-byte header with the access list right behind it. The list is 8 + 20 + 24 = 52 bytes,
    // so the part sized here is 72 bytes, and the owner and group SIDs are appended after it.
    Bytes sd(20 + aclSize, 0);
    sd[0] = 1;
    // Control bits: self-relative (0x8000) and DACL present (0x0004). The SACL offset at byte 12
    // stays zero because there is none.
    Put16(&sd[2], 0x8004);
    Put32(&sd[16], 20);
    sd[20] = 2;
    Put16(&sd[22], uint16_t(aclSize));
    Put16(&sd[24], 2);
    std::copy(ace1.begin(), ace1.end(), sd.begin() + 28);
    std::copy(ace2.begin(), ace2.end(), sd.begin() + 28 + ace1.size());
    // Offsets are taken before the append, so they point at the start of the SID that follows.
    // With the 28-byte user SID as owner it sits at 72, the 16-byte group at 100, and the
    // descriptor ends at 116.
    Put32(&sd[4], uint32_t(sd.size()));
    sd.insert(sd.end(), owner.begin(), owner.end());
    Put32(&sd[8], uint32_t(sd.size()));
    sd.insert(sd.end(), group.begin(), group.end());
    return sd;
}

// --- index entries ---------------------------------------------------------------

// A view-index entry: header, key, data.
Bytes ViewEntry(const Bytes& key, const Bytes& data, uint32_t pad = 0) {
    const uint32_t dataOffset = uint32_t(16 + key.size());
    // The pad enlarges the entry but not the data size stored below, so bytes after the data can
    // be used without counting as data. An $SII entry takes 16 + 4 + 20 = 40 bytes, an $SDH entry
    // 16 + 8 + 20 + 4 = 48.
    const uint32_t length = Align8(uint32_t(dataOffset + data.size() + pad));
    Bytes e(length, 0);
    // An entry without data gets offset 0 rather than a pointer past its key.
    Put16(&e[0], uint16_t(data.empty() ? 0 : dataOffset));
    Put16(&e[2], uint16_t(data.size()));
    Put16(&e[8], uint16_t(length));
    Put16(&e[10], uint16_t(key.size()));
    std::copy(key.begin(), key.end(), e.begin() + 16);
    std::copy(data.begin(), data.end(), e.begin() + dataOffset);
    return e;
}

// Entry of a directory index. The file reference takes the first eight bytes, where a view entry
// has its data offset and size, and the key is the whole $FILE_NAME value. The key length is
// exact, while the entry length is rounded up to 8, the alignment of the next entry.
Bytes NameEntry(uint64_t file, const Bytes& fileName) {
    const uint32_t length = Align8(uint32_t(16 + fileName.size()));
    Bytes e(length, 0);
    Put64(&e[0], file);
    Put16(&e[8], uint16_t(length));
    Put16(&e[10], uint16_t(fileName.size()));
    std::copy(fileName.begin(), fileName.end(), e.begin() + 16);
    return e;
}

// Closes a list of entries: flag 2 marks the last entry, flag 1 says that a child block hangs
// below it. The child's number is in the last eight bytes of the 24-byte form; it stays zero,
// which is the one leaf block IndexRoot builds.
Bytes EndEntry(bool child) {
    Bytes e(child ? 24 : 16, 0);
    Put16(&e[8], uint16_t(e.size()));
    Put32(&e[12], child ? 3u : 2u);
    return e;
}

// --- the in-memory record -----------------------------------------------------------

struct Index {  // an index to build: its name, what it indexes, its entries
    U16 name;
    uint32_t type;
    uint32_t collation;
    std::vector<Bytes> entries;
    // When set, the root keeps just an end entry pointing to a leaf block and the entries move
    // into that block. When clear, they sit in the root itself and must fit in the file record.
    bool large;
};

}  // namespace

// One file record under construction. Attributes are appended at used, and Finish rewrites the end
// marker after each one, so the image is complete between calls. NTFS wants attributes in
// ascending type order; nothing here sorts them, so the creators must add them in that order. Once
// overflow is set it stays set until the object is dropped, and further attributes are refused.
struct CNtfsFormat::Rec {
    Bytes b;
    uint32_t used = 0;
    uint16_t nextId = 0;
    bool overflow = false;

    void Init(uint32_t number, uint16_t flags, uint16_t seq, uint32_t size) {
        b.assign(size, 0);
        std::memcpy(b.data(), "FILE", 4);
        // One word for the update sequence number plus one per 512 bytes: 3 words for a 1024-byte
        // record. The attributes then start at Align8(0x30 + 6) = 0x38; with 4096 bytes it is 9
        // words and 0x48.
        const uint16_t usaCount = uint16_t(size / 512 + 1);
        Put16(&b[4], 0x30);
        Put16(&b[6], usaCount);
        Put16(&b[16], seq);
        // The hard link count. A record in use has one $FILE_NAME here, an empty one has none.
        Put16(&b[18], (flags & kRecInUse) != 0 ? 1 : 0);
        used = Align8(0x30 + 2u * usaCount);
        Put16(&b[20], uint16_t(used));
        Put16(&b[22], flags);
        Put32(&b[28], size);
        Put32(&b[44], number);
        Put16(&b[0x30], 1);  // the update sequence number
        Finish();
    }
    // Leaves used where it is, so that the next Reserve overwrites the marker with its attribute.
    // The size in the header does count the marker's 8 bytes.
    void Finish() {
        if (used + 8 > b.size()) {
            overflow = true;
            return;
        }
        Put32(&b[used], 0xFFFFFFFF);
        Put32(&b[used + 4], 0);
        Put32(&b[24], used + 8);
        Put16(&b[40], nextId);
    }
    // Hands out length zeroed bytes, or null if they would leave no room for the 8-byte end
    // marker. A refusal leaves the earlier attributes as they were and is passed on through
    // overflow, so the attribute builders can simply return. Lengths must be multiples of 8 to
    // keep the following attribute aligned.
    uint8_t* Reserve(uint32_t length) {
        if (overflow || used + length + 8 > b.size()) {
            overflow = true;
            return nullptr;
        }
        uint8_t* p = &b[used];
        std::memset(p, 0, length);
        used += length;
        return p;
    }
    void Resident(uint32_t type, const U16& name, const uint8_t* value, uint32_t length,
                  uint8_t indexed = 0) {
        const uint32_t nameOff = 24;
        // The value follows the name at the next multiple of 8: at 24 without a name, at 32 for a
        // four-character name such as $SDH. The value length stored further down is exact; the
        // attribute length is rounded up.
        const uint32_t valueOff = Align8(nameOff + 2u * uint32_t(name.size()));
        const uint32_t total = Align8(valueOff + length);
        uint8_t* p = Reserve(total);
        if (p == nullptr)
            return;
        Put32(p, type);
        Put32(p + 4, total);
        p[9] = uint8_t(name.size());
        Put16(p + 10, uint16_t(nameOff));
        Put16(p + 14, nextId++);
        Put32(p + 16, length);
        Put16(p + 20, uint16_t(valueOff));
        p[22] = indexed;
        for (size_t i = 0; i < name.size(); ++i)
            Put16(p + nameOff + 2 * i, name[i]);
        // A null value with a nonzero length leaves the zeros from Reserve in place. An empty
        // $DATA is made with null and 0.
        if (length != 0 && value != nullptr)
            std::memcpy(p + valueOff, value, length);
        Finish();
    }
    void Resident(uint32_t type, const U16& name, const Bytes& value, uint8_t indexed = 0) {
        Resident(type, name, value.data(), uint32_t(value.size()), indexed);
    }
    void NonResident(uint32_t type, const U16& name, const std::vector<Run>& runs,
                     uint64_t allocated, uint64_t dataSize) {
        // The mapping pairs are built first because their size decides the attribute's size. Each
        // run becomes a header byte, its length, and its start as the difference from the previous
        // real run. Run {100, 8} gives 11 08 64 in hex, and a following {356, 8} gives 21 08 00
        // 01, as 256 needs two signed bytes. Runs must be at least one cluster long.
        Bytes pairs;
        int64_t lcn = 0;
        uint64_t clusters = 0;
        for (const Run& r : runs) {
            clusters += r.length;
            // Fewest bytes that hold the length, then one more if the top bit is set: 127 takes
            // one byte, 128 takes two (80 00).
            uint8_t lenBytes = 0;
            for (uint64_t v = r.length; v != 0; v >>= 8)
                ++lenBytes;
            // Lengths are unsigned but the field is read as signed.
            if ((uint64_t(r.length) >> (8 * lenBytes - 1)) & 1)
                ++lenBytes;
            uint8_t offBytes = 0;
            int64_t delta = 0;
            // A negative start means a hole: it gets no offset bytes at all, and the base for the
            // next difference stays at the last real run.
            if (r.lcn >= 0) {
                delta = r.lcn - lcn;
                // At least one byte even for a difference of zero. $Boot starts at cluster 0, and
                // without an offset byte its run would read as a hole.
                offBytes = 1;
                while (offBytes < 8) {
                    // Range of a signed number of offBytes bytes: -128 to 127 for one, so a
                    // difference of 128 moves on to two. Runs that go backwards on the volume give
                    // negative differences.
                    const int64_t lo = -(int64_t{1} << (8 * offBytes - 1));
                    const int64_t hi = (int64_t{1} << (8 * offBytes - 1)) - 1;
                    if (delta >= lo && delta <= hi)
                        break;
                    ++offBytes;
                }
                lcn = r.lcn;
            }
            pairs.push_back(uint8_t(offBytes << 4 | lenBytes));
            for (uint8_t i = 0; i < lenBytes; ++i)
                pairs.push_back(uint8_t(uint64_t(r.length) >> (8 * i)));
            for (uint8_t i = 0; i < offBytes; ++i)
                pairs.push_back(uint8_t(uint64_t(delta) >> (8 * i)));
        }
        // A zero header byte ends the list. With no runs it is the whole list.
        pairs.push_back(0);
        const uint32_t nameOff = 64;
        const uint32_t pairsOff = Align8(nameOff + 2u * uint32_t(name.size()));
        const uint32_t total = Align8(pairsOff + uint32_t(pairs.size()));
        uint8_t* p = Reserve(total);
        if (p == nullptr)
            return;
        Put32(p, type);
        Put32(p + 4, total);
        p[8] = 1;
        p[9] = uint8_t(name.size());
        Put16(p + 10, uint16_t(nameOff));
        Put16(p + 14, nextId++);
        Put64(p + 16, 0);
        // The last cluster number of the stream, counted from zero. An empty stream has none and
        // stores all ones, that is -1, as for the unnamed data of $Repair.
        Put64(p + 24, clusters == 0 ? ~uint64_t{0} : clusters - 1);
        Put16(p + 32, uint16_t(pairsOff));
        Put64(p + 40, allocated);
        // Data size and initialized size are equal: the formatter writes its streams in full, so
        // there is no tail to be read as zeros.
        Put64(p + 48, dataSize);
        Put64(p + 56, dataSize);
        for (size_t i = 0; i < name.size(); ++i)
            Put16(p + nameOff + 2 * i, name[i]);
        std::memcpy(p + pairsOff, pairs.data(), pairs.size());
        Finish();
    }
};

namespace {

// Update sequence over one multi-sector image.
void ApplyFixups(uint8_t* image, uint32_t size) {
    // Saves the last two bytes of each 512-byte piece in the array and puts the update sequence
    // number in their place; a reader compares and restores them. It has to run once, after the
    // last change to the image: a second pass would save the number itself over the real bytes.
    const uint16_t usaOffset = uint16_t(image[4] | image[5] << 8);
    const uint16_t count = uint16_t(image[6] | image[7] << 8);
    uint8_t* usa = image + usaOffset;
    // The count includes the sequence number, so the first saved word is number 1. The size test
    // keeps a count larger than the image from reaching past its end.
    for (uint32_t i = 1; i < count && i * 512 <= size; ++i) {
        uint8_t* end = image + i * 512 - 2;
        usa[2 * i] = end[0];
        usa[2 * i + 1] = end[1];
        end[0] = usa[0];
        end[1] = usa[1];
    }
}

}  // namespace

// --- shared pieces ------------------------------------------------------------------

uint64_t NtfsDefaultLogSize(uint64_t bytes) {
    // A whole sector less, so a device of exactly 3 GiB still falls below the limit and gets 8
    // MiB.
    const uint64_t v = bytes >= 512 ? bytes - 512 : 0;
    if (v < (3ull << 30))
        return 8 * kMiB;
    // A 256th of the size, rounded down to 4 MiB. At 3 GiB this starts with 12 MiB and just under
    // 128 GiB it reaches 508 MiB. A 10 GiB device gets 36 MiB, not 40, since the 512 bytes taken
    // off above push it below the step.
    if (v < (128ull << 30))
        return (v / 256) / (4 * kMiB) * (4 * kMiB);
    return 512 * kMiB;
}

void CreateBootCode(uint8_t* boot) {
    // Real mode at 0:7C00: print the text through the video BIOS, then halt.
    static const uint8_t code[] = {0xFA, 0x31, 0xC0, 0x8E, 0xD8, 0x8E, 0xD0, 0xBC, 0x00, 0x7C, 0xFB,
                                   0xBE, 0x74, 0x7C, 0xFC, 0xAC, 0x84, 0xC0, 0x74, 0x09, 0xB4, 0x0E,
                                   0xBB, 0x07, 0x00, 0xCD, 0x10, 0xEB, 0xF2, 0xF4, 0xEB, 0xFD};
    static const char text[] = "\r\nThis volume is not bootable.\r\n";
    // Clears bytes 84 to 509, so neither the parameter block before them nor the signature at 510
    // is touched. The code is 32 bytes and ends exactly where the text begins, 84 + 32 = 0x74;
    // longer code would be overwritten by the text.
    std::memset(boot + 84, 0, 426);
    std::memcpy(boot + 84, code, sizeof(code));
    std::memcpy(boot + 0x74, text, sizeof(text));
}

uint32_t CreateBootData(uint8_t* buffer, const uint8_t* boot, uint32_t clusterBits) {
    // Never less than 8 KiB and never less than a cluster. Both are powers of two, so the result
    // is a whole number of clusters: 16 with 512-byte clusters, 1 with 64 KiB. With a null buffer
    // the function just reports the size, which callers use to make room first.
    const uint32_t size = std::max<uint32_t>(8192, 1u << clusterBits);
    if (buffer != nullptr) {
        std::memset(buffer, 0, size);
        std::memcpy(buffer, boot, 512);
        std::memcpy(buffer + size - kBootNoteSize, kBootNote, kBootNoteSize);
    }
    return size;
}

uint32_t CreateAttrDefData(uint8_t* buffer, bool ntfs3) {
    // One row serves both versions of the table. A null name3 means that the name did not change,
    // min3 and max3 are the limits for version 3, and a maximum of -1 means no limit; it is stored
    // as 64 one bits.
    struct Def {
        const char* name;
        uint32_t type;
        uint32_t flags;
        int64_t min, max;
        const char* name3;
        int64_t min3, max3;
    };
    static const Def defs[] = {
        {"$STANDARD_INFORMATION", 0x10, 0x40, 48, 48, nullptr, 48, 72},
        {"$ATTRIBUTE_LIST", 0x20, 0x80, 0, -1, nullptr, 0, -1},
        {"$FILE_NAME", 0x30, 0x42, 68, 578, nullptr, 68, 578},
        {"$VOLUME_VERSION", 0x40, 0x40, 8, 8, "$OBJECT_ID", 0, 256},
        {"$SECURITY_DESCRIPTOR", 0x50, 0x80, 0, -1, nullptr, 0, -1},
        {"$VOLUME_NAME", 0x60, 0x40, 2, 256, nullptr, 2, 256},
        {"$VOLUME_INFORMATION", 0x70, 0x40, 12, 12, nullptr, 12, 12},
        {"$DATA", 0x80, 0, 0, -1, nullptr, 0, -1},
        {"$INDEX_ROOT", 0x90, 0x40, 0, -1, nullptr, 0, -1},
        {"$INDEX_ALLOCATION", 0xA0, 0x80, 0, -1, nullptr, 0, -1},
        {"$BITMAP", 0xB0, 0x80, 0, -1, nullptr, 0, -1},
        {"$SYMBOLIC_LINK", 0xC0, 0x80, 0, -1, "$REPARSE_POINT", 0, 16384},
        {"$EA_INFORMATION", 0xD0, 0x40, 8, 8, nullptr, 8, 8},
        {"$EA", 0xE0, 0, 0, 65536, nullptr, 0, 65536},
        {"$LOGGED_UTILITY_STREAM", 0x100, 0x80, 0, 65536, nullptr, 0, 65536},
    };
    // The size depends on the version, so a caller must ask with the same ntfs3 value it later
    // fills the buffer with.
    const uint32_t size = ntfs3 ? kNtfsAttrDefSize : kNtfsAttrDefOldSize;
    if (buffer == nullptr)
        return size;
    std::memset(buffer, 0, size);
    // The older table leaves out the last row, $LOGGED_UTILITY_STREAM, so that row has to stay
    // last.
    const uint32_t count = ntfs3 ? 15 : 14;
    for (uint32_t i = 0; i < count; ++i) {
        const Def& d = defs[i];
        // Entries are 160 bytes: the name takes up to 128 bytes as UTF-16, then the type at 0x80.
        // Bytes not written stay zero from the memset, which also ends the name.
        uint8_t* e = buffer + i * 160;
        const char* name = ntfs3 && d.name3 != nullptr ? d.name3 : d.name;
        for (uint32_t k = 0; name[k] != 0; ++k)
            Put16(e + 2 * k, uint8_t(name[k]));
        Put32(e + 0x80, d.type);
        Put32(e + 0x8C, d.flags);
        Put64(e + 0x90, uint64_t(ntfs3 ? d.min3 : d.min));
        Put64(e + 0x98, uint64_t(ntfs3 ? d.max3 : d.max));
    }
    return size;
}

// --- the formatter --------------------------------------------------------------------

CNtfsFormat::CNtfsFormat(api::IBaseMemoryManager* mm, api::ITime* time, api::IMessage* sink,
                         api::IBaseLog* log)
    : m_memory(mm), m_time(time), m_sink(sink), m_log(log) {}

// Logs the code with the caller's line and hands it back, so a check can fail in one statement.
// The log is optional.
Result CNtfsFormat::Fail(Result code, int line) {
    if (m_log != nullptr)
        m_log->Error(int32_t(code), kSource, uint64_t(line));
    return code;
}

// Checks the geometry and prepares the members the later steps read: sizes, cluster count, levels,
// serial, object id and the boot sector without its MFT positions. It writes nothing to the
// device. PreFormat and then PostFormat must follow on the same object, and the device must stay
// alive until then because just its pointer is kept.
Result CNtfsFormat::Create(api::IDeviceRWBlock* device, uint16_t sectorSize, uint32_t clusterSize,
                           const OptFormat* options) {
    m_device = device;
    uint32_t sector = sectorSize != 0 ? sectorSize : device->GetSectorSize();
    // Zero, from missing options or an unset field, fails the test below and so picks the default:
    // 1024 bytes, or the sector size if that is larger.
    uint32_t record = options != nullptr ? options->optionB : 0;
    // Records above 4 KiB (unless the sector is larger) no reader takes:
    // they get the default like a size that is no power of two.
    if (record < 1024 || !IsPow2(record) || record > std::max<uint32_t>(4096, sector))
        record = std::max<uint32_t>(1024, sector);
    m_DeviceBytes = device->GetNumberOfBytes();
    if (m_log != nullptr)
        m_log->Trace(8, 4, "Format NTFS: sector %x, cluster %x, bytes %llx", sector, clusterSize,
                     static_cast<unsigned long long>(m_DeviceBytes));
    // The boot sector has 16 bits for the sector size; 32768 is the largest power of two that
    // fits.
    if (!IsPow2(sector) || sector < 512 || sector > 32768)
        return Fail(api::kErrInvalid, __LINE__);
    // Also covers a cluster size of zero, which turns into one sector per cluster.
    if (clusterSize < sector)
        clusterSize = sector;
    if (!IsPow2(clusterSize) || clusterSize > 0x10000 || record > 0x10000)
        return Fail(api::kErrInvalid, __LINE__);
    if (options != nullptr && options->serialLength != 0 && options->serialLength != 8)
        return Fail(api::kErrInvalid, __LINE__);
    m_SectorSize = sector;
    m_ClusterSize = clusterSize;
    m_ClusterBits = Log2(clusterSize);
    m_RecordSize = record;
    // An index block is at least one sector, because its images are written and read as whole
    // sectors.
    m_IndexSize = std::max<uint32_t>(4096, sector);
    const uint64_t sectors = m_DeviceBytes / sector;
    // Keeps the subtraction below from wrapping on an empty device and leaves room for a primary
    // and a backup boot sector.
    if (sectors < 2)
        return Fail(api::kErrInvalid, __LINE__);
    // The last sector belongs to no cluster; it holds the backup boot sector. A 100 MiB device
    // with 512-byte sectors has 204800 of them, and with 4 KiB clusters 204799 / 8 gives 25599
    // clusters. Sectors left over by the division stay unused.
    const uint64_t clusters = (sectors - 1) / (clusterSize / sector);
    if (clusters >= (uint64_t{1} << 32) || clusters < 16)
        return Fail(api::kErrInvalid, __LINE__);
    m_TotalClusters = uint32_t(clusters);

    // Levels by the version code.
    m_UpcaseLevel = 1;
    // Boot level 6 makes PreFormat add records 27 to 34 and three more security descriptors; the
    // up-case level picks the table for $UpCase. Codes not listed below keep the 1 and 5 set here.
    m_BootLevel = 5;
    const uint32_t code = options != nullptr ? options->optionA : 0;
    if (options == nullptr || code == 0 || code == 610) {
        m_UpcaseLevel = 3;
        m_BootLevel = 6;
    } else if (code == 60) {
        m_UpcaseLevel = 2;
    } else if (code == 61) {
        m_UpcaseLevel = 3;
    } else if (code == 600) {
        m_UpcaseLevel = 2;
        m_BootLevel = 6;
    }

    if (options != nullptr && options->serialLength == 8) {
        m_Serial = options->serial;
    } else {
        // The second value is derived from the first, which becomes the low half of the serial.
        const uint32_t first = ComputeVolId(0, m_time);
        const uint32_t second = ComputeVolId(first, m_time);
        m_Serial = uint64_t(second) << 32 | first;
    }
    // The object id grows out of the low half of the serial: each word is made from the one
    // before. CreateVolumeFile stores it in $Volume and CreateObjIdFile uses it as the key for
    // that file, so both must read it from this member.
    uint32_t seed = uint32_t(m_Serial);
    for (uint32_t& w : m_ObjectId) {
        seed = ComputeVolId(seed ^ 0x9E3779B9u, m_time);
        w = seed;
    }

    // Fields left at zero are either unused by NTFS or, like the MFT positions at 48 and 56, not
    // known until PreFormat has placed the files; PostUpdateBoot fills those in.
    uint8_t* b = m_Boot;
    std::memset(b, 0, 512);
    // A short jump over the parameter block: two bytes of instruction plus 0x52 lands at byte 84,
    // where CreateBootCode puts its code.
    b[0] = 0xEB;
    b[1] = 0x52;
    b[2] = 0x90;
    std::memcpy(b + 3, options != nullptr && options->altOem != 0 ? "BHFS    " : "NTFS    ", 8);
    Put16(b + 11, uint16_t(sector));
    // Fits the byte: the largest cluster over the smallest sector is 65536 / 512 = 128.
    b[13] = uint8_t(clusterSize / sector);
    b[21] = options != nullptr && options->media != 0 ? options->media : 0xF8;
    Put16(b + 24,
          options != nullptr && options->sectorsPerTrack != 0 ? options->sectorsPerTrack : 63);
    Put16(b + 26, options != nullptr && options->heads != 0 ? options->heads : 255);
    Put32(b + 28, options != nullptr ? uint32_t(options->hiddenSectors) : 0);
    b[36] = 0x80;
    b[38] = 0x80;
    // One less than the sectors of the device, since the sector with the backup lies outside the
    // volume proper.
    Put64(b + 40, sectors - 1);
    b[64] = uint8_t(SizeCode(m_RecordSize, clusterSize));
    b[68] = uint8_t(SizeCode(m_IndexSize, clusterSize));
    Put64(b + 72, m_Serial);
    CreateBootCode(b);
    b[510] = 0x55;
    b[511] = 0xAA;
    // The time is read once per format, so the records and the quota entries carry the same stamp.
    FillCommonInfo();
    return api::kOk;
}

void CNtfsFormat::FillCommonInfo() {
    m_now = m_time != nullptr ? m_time->Time() : 0;
}

// Completes the template from Create with the MFT positions and copies it over boot. The result
// tells whether boot differed before. The positions are valid once PreFormat has run.
bool CNtfsFormat::PostUpdateBoot(uint8_t* boot) const {
    uint8_t want[512];
    std::memcpy(want, m_Boot, 512);
    Put64(want + 40, m_DeviceBytes / m_SectorSize - 1);
    Put64(want + 48, m_MftLcn);
    Put64(want + 56, m_MftMirrLcn);
    const bool changed = std::memcmp(boot, want, 512) != 0;
    std::memcpy(boot, want, 512);
    return changed;
}

// Tests the bits without checking the range, so first + count must lie inside m_Bitmap. An empty
// range counts as free.
bool CNtfsFormat::RangeFree(uint32_t first, uint32_t count) const {
    for (uint32_t c = first; c < first + count; ++c)
        if ((m_Bitmap[c >> 3] >> (c & 7)) & 1)
            return false;
    return true;
}

void CNtfsFormat::Mark(uint32_t first, uint32_t count) {
    for (uint32_t c = first; c < first + count; ++c)
        m_Bitmap[c >> 3] |= uint8_t(1u << (c & 7));
}

// Moves the hint up to the next multiple, from 130 to 256 for 128. It is capped at the cluster
// count, a position from which Allocate starts over at cluster 0.
void CNtfsFormat::AlignHint(uint32_t multiple) {
    m_hint = uint32_t(std::min<uint64_t>(RoundUp(m_hint, multiple), m_TotalClusters));
}

// Takes free clusters from the hint on (then from the start), as few runs
// as the free space allows; the hint ends past the last run.
Result CNtfsFormat::Allocate(uint64_t bytes, std::vector<Run>* runs) {
    runs->clear();
    // Whole clusters, rounded up. Zero bytes need none and give an empty list with success.
    uint64_t need = (bytes + m_ClusterSize - 1) / m_ClusterSize;
    uint32_t c = m_hint >= m_TotalClusters ? 0 : m_hint;
    // Counts the clusters looked at, which ends the search after one full lap over the volume
    // instead of circling for ever.
    uint64_t scanned = 0;
    while (need != 0 && scanned < m_TotalClusters) {
        if ((m_Bitmap[c >> 3] >> (c & 7)) & 1) {
            ++c;
            ++scanned;
        } else {
            const uint32_t start = c;
            // Extends the run until the need is met, a used cluster follows or the volume ends, so
            // a run does not wrap round. With 5 clusters needed, 10 to 12 free and then everything
            // from 20 on, the result is {10, 3} and {20, 2}, with the hint at 22.
            while (c < m_TotalClusters && need != 0 && !((m_Bitmap[c >> 3] >> (c & 7)) & 1)) {
                ++c;
                --need;
                ++scanned;
            }
            Mark(start, c - start);
            runs->push_back({start, c - start});
            m_hint = c;
        }
        if (c >= m_TotalClusters)
            c = 0;
    }
    // Runs taken so far stay marked and in the list. PreFormat gives up the whole layout on this
    // error, so nothing is returned to the free space.
    if (need != 0)
        return Fail(api::kErrFormatLimit, __LINE__);
    return api::kOk;
}

namespace {

// Builds the values of the two attributes each file here has. The four timestamps are the same, as
// the files come into being at one moment.
struct Templates {
    int64_t now;
    Bytes StdInfo(uint32_t attributes, uint32_t securityId, bool longForm) const {
        // The long form has room for the security id, which points into $Secure. Records made with
        // the short form have no such id and carry their own descriptor attribute instead.
        Bytes v(longForm ? 72 : 48, 0);
        for (int i = 0; i < 4; ++i)
            Put64(&v[8 * i], uint64_t(now));
        Put32(&v[32], attributes);
        if (longForm)
            Put32(&v[52], securityId);
        return v;
    }
    Bytes FileName(uint64_t parent, uint64_t allocated, uint64_t size, uint32_t attributes,
                   const U16& name, uint8_t space) const {
        // 66 fixed bytes, then the name. The length is one byte and counts characters, so names
        // must stay within 255. The same bytes later serve as the key in the parent's index.
        Bytes v(66 + 2 * name.size(), 0);
        Put64(&v[0], parent);
        for (int i = 0; i < 4; ++i)
            Put64(&v[8 + 8 * i], uint64_t(now));
        Put64(&v[40], allocated);
        Put64(&v[48], size);
        Put32(&v[56], attributes);
        v[64] = uint8_t(name.size());
        v[65] = space;
        for (size_t i = 0; i < name.size(); ++i)
            Put16(&v[66 + 2 * i], name[i]);
        return v;
    }
};

}  // namespace

// What the creators share while PreFormat builds the records: the runs and
// sizes it allocated, the file names made so far, the index blocks to write.
struct CNtfsFormat::Layout {
    CNtfsFormat* f = nullptr;
    Templates t{0};
    bool level6 = false;
    bool compressed = false;
    std::vector<Run> bootRuns, mftRuns, mftBitmapRuns, mirrRuns, logRuns, attrDefRuns, bitmapRuns,
        sdsRuns, upcaseRuns, topsRuns, blfRuns, contRuns[2], rootIdx, sdhIdx, siiIdx, bad;
    // Sizes in bytes, filled in by PreFormat before the first creator runs.
    uint64_t bootBytes = 0, mftBytes = 0, mftBitmapBytes = 0, mirrBytes = 0, attrDefBytes = 0,
             bitmapBytes = 0;
    // The complete $SDS stream with both copies. RebuildRecord leaves it and the entry lists below
    // empty.
    Bytes sdsFull;
    std::vector<Bytes> sdhEntries, siiEntries;
    std::vector<Bytes> names;  // the $FILE_NAME value of each record made
    // Finished leaf blocks, fixups included, with the runs they belong to. PreFormat queues them
    // for writing after the records are done.
    std::vector<std::pair<std::vector<Run>, Bytes>> blocks;

    // Returns bytes, not a count: the size rounded up to whole clusters, as an allocated size
    // needs it.
    uint64_t ClustersOf(uint64_t bytes) const { return RoundUp(bytes, f->m_ClusterSize); }
    // Queues one stream for PostFormat. Data may be shorter than bytes; WriteRuns pads the rest
    // with the fill byte, so a stream of one repeated value needs no buffer.
    void Content(const std::vector<Run>& runs, Bytes data, uint8_t fill, uint64_t bytes) {
        // The alias is used because the method's own name hides the nested type of CNtfsFormat.
        Content_ c;
        c.runs = runs;
        c.data = std::move(data);
        c.fill = fill;
        c.bytes = bytes;
        f->m_Contents.push_back(std::move(c));
    }
    using Content_ = CNtfsFormat::Content;
    void Init(Rec& rec, uint32_t number, uint16_t kind) const {
        // Sequence numbers of a new volume: the record's own number for 1 to 15, and 1 for record
        // 0 and from 16 on. SortedNames and the reference constants further down repeat this rule,
        // so a change has to be made in all of them.
        const uint16_t seq = number == 0 ? 1 : number < 16 ? uint16_t(number) : 1;
        rec.Init(number, uint16_t(kind | kRecInUse), seq, f->m_RecordSize);
    }
    void StdInfo(Rec& rec, uint32_t attributes, uint32_t id) const {
        rec.Resident(kStdInfo, U16(), t.StdInfo(attributes, id, true));
    }
    void ShortInfo(Rec& rec, uint32_t attributes) const {
        rec.Resident(kStdInfo, U16(), t.StdInfo(attributes, 0, false));
    }
    void Descriptor(Rec& rec, uint32_t kind) const {
        uint32_t n = 0;
        const uint8_t* p = GetPredefinedSD(kind, &n);
        rec.Resident(kSecurity, U16(), p, n);
    }
    void FileName(uint32_t number, Rec& rec, uint64_t parent, uint64_t allocated, uint64_t size,
                  uint32_t attributes, const char* text) {
        // Name space 3 says the name serves as both the long and the DOS name. From record 27 on
        // the space is 0, POSIX, as names such as $TxfLogContainer00000000000000000001 do not fit
        // 8.3.
        const uint8_t space = number <= 26 ? 3 : 0;
        Bytes fn = t.FileName(parent, allocated, size, attributes, Name(text), space);
        rec.Resident(kFileName, U16(), fn, 1);
        if (number >= names.size())
            names.resize(number + 1);
        // Kept so that the directory index made later repeats exactly the bytes of the record's
        // attribute.
        names[number] = fn;
    }
    // The index root; a large one also gets its single leaf block.
    void IndexRoot(Rec& rec, const Index& ix, const std::vector<Run>* runs) {
        const uint32_t indexSize = f->m_IndexSize;
        Bytes entries;
        for (const Bytes& e : ix.entries)
            entries.insert(entries.end(), e.begin(), e.end());
        const Bytes end = EndEntry(ix.large);
        Bytes root(32, 0);
        Put32(&root[0], ix.type);
        Put32(&root[4], ix.collation);
        Put32(&root[8], indexSize);
        // Clusters per index block, or units of 512 bytes when a block is smaller than a cluster.
        // 4096-byte blocks give 4 with 1 KiB clusters and 8 with 64 KiB clusters.
        root[12] =
            uint8_t(indexSize >= f->m_ClusterSize ? indexSize / f->m_ClusterSize : indexSize / 512);
        // Offsets and sizes of the entry list count from the index header at byte 16, not from the
        // start of the value. The first entry at byte 32 is therefore 16, and the two sizes below
        // leave out 16 bytes.
        Put32(&root[16], 16);
        if (ix.large) {
            root.insert(root.end(), end.begin(), end.end());
            // Tells a reader that the index goes on in $INDEX_ALLOCATION. The caller has to add
            // that attribute and its bitmap under the same name.
            root[28] = 1;
        } else {
            root.insert(root.end(), entries.begin(), entries.end());
            root.insert(root.end(), end.begin(), end.end());
        }
        Put32(&root[20], uint32_t(root.size() - 16));
        Put32(&root[24], uint32_t(root.size() - 16));
        rec.Resident(kIndexRoot, ix.name, root);
        if (!ix.large || runs == nullptr)
            return;
        Bytes block(indexSize, 0);
        std::memcpy(block.data(), "INDX", 4);
        const uint16_t usaCount = uint16_t(indexSize / 512 + 1);
        Put16(&block[4], 0x28);
        Put16(&block[6], usaCount);
        Put16(&block[0x28], 1);
        // The update sequence array starts at 0x28. A 4096-byte block needs 9 words, which end at
        // 0x3A, so the entries begin at 0x40.
        const uint32_t first = Align8(0x28 + 2u * usaCount);
        const Bytes leafEnd = EndEntry(false);
        // There is one leaf and no splitting, so a list too long for it is reported through the
        // record's overflow flag even though the record itself has room.
        if (first + entries.size() + leafEnd.size() > indexSize) {
            rec.overflow = true;
            return;
        }
        std::copy(entries.begin(), entries.end(), block.begin() + first);
        std::copy(leafEnd.begin(), leafEnd.end(), block.begin() + first + entries.size());
        // These values count from the node header at 0x18: with entries at 0x40 the first is 0x28.
        // The block's own number at 0x10 stays zero, matching the child number in the root's end
        // entry.
        Put32(&block[0x18], first - 0x18);
        Put32(&block[0x1C], uint32_t(first + entries.size() + leafEnd.size() - 0x18));
        Put32(&block[0x20], indexSize - 0x18);
        // Comes last, since it moves bytes out of the finished content.
        ApplyFixups(block.data(), indexSize);
        blocks.push_back({*runs, block});
    }
    // One block of data. The allocated size can be larger when a cluster holds more than a block.
    void IndexAlloc(Rec& rec, const U16& name, const std::vector<Run>& runs) const {
        rec.NonResident(kIndexAlloc, name, runs, ClustersOf(f->m_IndexSize), f->m_IndexSize);
    }
    void IndexBitmap(Rec& rec, const U16& name) const {
        // One bit per index block, in a map of eight bytes. Bit 0 is the single leaf.
        Bytes bits(8, 0);
        bits[0] = 1;
        rec.Resident(kBitmapAttr, name, bits);
    }
    // $I30 entries of the records, in the up-case order of their names.
    std::vector<Bytes> SortedNames(std::initializer_list<uint32_t> numbers) const {
        // Needs m_Upcase filled and the FileName calls for the listed records already made.
        // Numbers without a name are skipped, which is how record 27 drops out of $Extend at boot
        // level 5.
        std::vector<std::pair<U16, Bytes>> keyed;
        for (uint32_t n : numbers) {
            if (n >= names.size() || names[n].empty())
                continue;
            const Bytes& fn = names[n];
            // Byte 64 of the value is the name's length, and the characters follow from byte 66.
            // Keys are compared in upper case because a reader searches the index in that order
            // and would miss an entry placed otherwise.
            U16 up(fn[64]);
            for (size_t i = 0; i < up.size(); ++i)
                up[i] = f->m_Upcase[uint16_t(fn[66 + 2 * i] | fn[67 + 2 * i] << 8)];
            const uint16_t seq = n == 0 ? 1 : n < 16 ? uint16_t(n) : 1;
            keyed.push_back({up, NameEntry(Ref(n, seq), fn)});
        }
        std::sort(keyed.begin(), keyed.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        std::vector<Bytes> entries;
        for (auto& k : keyed)
            entries.push_back(std::move(k.second));
        return entries;
    }
    static Bytes TxfData() {
        Bytes v(56, 0);
        v[0] = 5;
        v[6] = 5;
        v[8] = 1;
        v[12] = 1;
        v[48] = 2;
        return v;
    }
};

namespace {

// Turns the sticky flag into a result. Any record that ran full gives this code, whether a long
// label or a long list of runs filled it.
Result Done(const CNtfsFormat::Rec& rec) {
    return rec.overflow ? api::kErrNameTooLong : api::kOk;
}

// Parents for the $FILE_NAME values: record 5 (root), 11 ($Extend), 27 ($RmMetadata) and 29
// ($TxfLog), each with the sequence Layout::Init gives it.
constexpr uint64_t kRootRef = uint64_t(5) | uint64_t(5) << 48;
constexpr uint64_t kExtendRef = uint64_t(11) | uint64_t(11) << 48;
constexpr uint64_t kRmRef = uint64_t(27) | uint64_t(1) << 48;
constexpr uint64_t kTxfLogRef = uint64_t(29) | uint64_t(1) << 48;

}  // namespace

// --- the creators: each fills the record given with its system file --------------------

Result CNtfsFormat::CreateMftFile(uint32_t records, uint32_t bitmapBytes, Rec& rec) {
    // Like the other creators this reads the runs and sizes from m_layout, which is set just while
    // PreFormat or RebuildRecord is running.
    Layout& w = *m_layout;
    w.Init(rec, 0, 0);
    // 256 is the id of the first descriptor PreFormat puts into $Secure; the ids follow the order
    // of that list.
    w.StdInfo(rec, kFaSys, 256);
    w.FileName(0, rec, kRootRef, w.mftBytes, w.mftBytes, kFaSys, "$MFT");
    // Just the record is made here. The stream's content contains the finished records themselves,
    // so PreFormat queues it at the end.
    rec.NonResident(kData, U16(), w.mftRuns, w.mftBytes, uint64_t(records) * m_RecordSize);
    rec.NonResident(kBitmapAttr, U16(), w.mftBitmapRuns, w.ClustersOf(bitmapBytes), bitmapBytes);
    return Done(rec);
}

Result CNtfsFormat::CreateMftMirrFile(uint32_t, Rec& rec) {
    Layout& w = *m_layout;
    w.Init(rec, 1, 0);
    w.StdInfo(rec, kFaSys, 256);
    w.FileName(1, rec, kRootRef, w.mirrBytes, w.mirrBytes, kFaSys, "$MFTMirr");
    rec.NonResident(kData, U16(), w.mirrRuns, w.mirrBytes, w.mirrBytes);
    return Done(rec);
}

Result CNtfsFormat::CreateLogFile(uint64_t size, Rec& rec) {
    Layout& w = *m_layout;
    w.Init(rec, 2, 0);
    w.StdInfo(rec, kFaSys, 256);
    w.FileName(2, rec, kRootRef, size, size, kFaSys, "$LogFile");
    rec.NonResident(kData, U16(), w.logRuns, w.ClustersOf(size), size);
    // No data, so the whole log is filled with 0xFF. That is the usual form of an emptied NTFS
    // log; the driver sets up its restart areas when it mounts the volume.
    w.Content(w.logRuns, {}, 0xFF, size);
    return Done(rec);
}

Result CNtfsFormat::CreateVolumeFile(const uint16_t* label, uint32_t length, Rec& rec) {
    Layout& w = *m_layout;
    w.Init(rec, 3, 0);
    w.ShortInfo(rec, kFaSys);
    w.FileName(3, rec, kRootRef, 0, 0, kFaSys, "$Volume");
    Bytes oid(16, 0);
    for (int i = 0; i < 4; ++i)
        Put32(&oid[4 * i], m_ObjectId[i]);
    rec.Resident(kObjectId, U16(), oid);
    w.Descriptor(rec, 3);
    // The length counts UTF-16 units. Without a label the attribute is left out instead of being
    // stored empty.
    if (length != 0)
        rec.Resident(kVolName, U16(), reinterpret_cast<const uint8_t*>(label), 2 * length);
    Bytes info(12, 0);
    // Volume version 3.1. The flags after it stay zero, so the volume is not marked dirty.
    info[8] = 3;
    info[9] = 1;
    rec.Resident(kVolInfo, U16(), info);
    rec.Resident(kData, U16(), nullptr, 0);
    return Done(rec);
}

Result CNtfsFormat::CreateAttrDefFile(uint32_t size, Rec& rec) {
    Layout& w = *m_layout;
    w.Init(rec, 4, 0);
    w.ShortInfo(rec, kFaSys);
    w.FileName(4, rec, kRootRef, w.ClustersOf(size), size, kFaSys, "$AttrDef");
    w.Descriptor(rec, 2);
    rec.NonResident(kData, U16(), w.attrDefRuns, w.ClustersOf(size), size);
    Bytes data(size);
    CreateAttrDefData(data.data(), true);
    // The table's unused last part of the cluster is written as zeros.
    w.Content(w.attrDefRuns, data, 0, w.ClustersOf(size));
    return Done(rec);
}

Result CNtfsFormat::CreateBitmapFile(uint64_t size, Rec& rec) {
    Layout& w = *m_layout;
    w.Init(rec, 6, 0);
    w.StdInfo(rec, kFaSys, 256);
    w.FileName(6, rec, kRootRef, w.ClustersOf(size), size, kFaSys, "$Bitmap");
    // No content is queued: PostFormat writes m_Bitmap to these runs on its own, after the other
    // streams and with a progress display.
    rec.NonResident(kData, U16(), w.bitmapRuns, w.ClustersOf(size), size);
    return Done(rec);
}

Result CNtfsFormat::CreateBootFile(uint32_t size, Rec& rec) {
    Layout& w = *m_layout;
    w.Init(rec, 7, 0);
    w.ShortInfo(rec, kFaSys);
    w.FileName(7, rec, kRootRef, size, size, kFaSys, "$Boot");
    w.Descriptor(rec, 2);
    // The size is already a whole number of clusters and so also serves as the allocated size.
    // PostFormat writes the content, because the first sector has to go last.
    rec.NonResident(kData, U16(), w.bootRuns, size, size);
    return Done(rec);
}

Result CNtfsFormat::CreateBadClusFile(const t_BadBlock*, Rec& rec) {
    Layout& w = *m_layout;
    const uint32_t N = m_TotalClusters;
    w.Init(rec, 8, 0);
    w.StdInfo(rec, kFaSys, 256);
    w.FileName(8, rec, kRootRef, 0, 0, kFaSys, "$BadClus");
    rec.Resident(kData, U16(), nullptr, 0);
    // $Bad spans the whole volume, with holes where clusters are good. For 1000 clusters with 100
    // and 101 bad the runs are a hole of 100, {100, 2} and a hole of 898. The list in w.bad must
    // be sorted by start for this; with no bad clusters the result is one hole over everything.
    std::vector<Run> runs;
    uint32_t at = 0;
    for (const Run& b : w.bad) {
        if (uint32_t(b.lcn) > at)
            runs.push_back({-1, uint32_t(b.lcn) - at});
        runs.push_back(b);
        at = uint32_t(b.lcn) + b.length;
    }
    if (at < N)
        runs.push_back({-1, N - at});
    // Both sizes are those of the volume, although the holes take up no clusters.
    const uint64_t bytes = uint64_t(N) * m_ClusterSize;
    rec.NonResident(kData, Name("$Bad"), runs, bytes, bytes);
    return Done(rec);
}

Result CNtfsFormat::CreateSecureFile(Rec& rec) {
    Layout& w = *m_layout;
    w.Init(rec, 9, kRecView);
    w.StdInfo(rec, kFaSys | kFaViewIndex, 257);
    w.FileName(9, rec, kRootRef, 0, 0, kFaSys, "$Secure");
    const uint64_t size = w.sdsFull.size();
    rec.NonResident(kData, Name("$SDS"), w.sdsRuns, w.ClustersOf(size), size);
    w.Content(w.sdsRuns, w.sdsFull, 0, w.ClustersOf(size));
    // A rebuild has no index blocks: its indexes start small and empty.
    const bool large = !w.sdhIdx.empty() && !w.siiIdx.empty();
    // Type 0 marks a view index, one that does not index an attribute of files. The entries must
    // arrive in the order of the collation given, since IndexRoot copies them as they are.
    w.IndexRoot(rec, {Name("$SDH"), 0, kCollSecHash, w.sdhEntries, large}, &w.sdhIdx);
    w.IndexRoot(rec, {Name("$SII"), 0, kCollUlong, w.siiEntries, large}, &w.siiIdx);
    if (!large)
        return Done(rec);
    w.IndexAlloc(rec, Name("$SDH"), w.sdhIdx);
    w.IndexAlloc(rec, Name("$SII"), w.siiIdx);
    w.IndexBitmap(rec, Name("$SDH"));
    w.IndexBitmap(rec, Name("$SII"));
    return Done(rec);
}

Result CNtfsFormat::CreateUpcaseFile(Rec& rec) {
    Layout& w = *m_layout;
    w.Init(rec, 10, 0);
    w.StdInfo(rec, kFaSys, 256);
    w.FileName(10, rec, kRootRef, kUpcaseBytes, kUpcaseBytes, kFaSys, "$UpCase");
    rec.NonResident(kData, U16(), w.upcaseRuns, kUpcaseBytes, kUpcaseBytes);
    std::vector<uint16_t> table(kUpcaseChars);
    CreateUpCase(UPCASE_TYPE(m_UpcaseLevel), table.data());
    Bytes data(kUpcaseBytes);
    for (uint32_t i = 0; i < kUpcaseChars; ++i)
        Put16(&data[2 * i], table[i]);
    w.Content(w.upcaseRuns, data, 0, w.ClustersOf(kUpcaseBytes));
    // The table also sorts the directory indexes, so this creator has to run before those of
    // $Extend, $RmMetadata, $TxfLog and the root.
    m_Upcase = std::move(table);
    return Done(rec);
}

Result CNtfsFormat::CreateExtendFile(Rec& rec) {
    Layout& w = *m_layout;
    w.Init(rec, 11, kRecDir);
    w.StdInfo(rec, kFaSys | kFaNameIndex, 257);
    w.FileName(11, rec, kRootRef, 0, 0, kFaSys | kFaNameIndex, "$Extend");
    // Four short names at most, so the index stays in the record and needs no block.
    w.IndexRoot(rec,
                {Name("$I30"), kFileName, kCollFileName, w.SortedNames({24, 25, 26, 27}), false},
                nullptr);
    return Done(rec);
}

Result CNtfsFormat::CreateQuotaFile5(Rec& rec, bool indexes) {
    Layout& w = *m_layout;
    const uint32_t attributes = kFaSys | kFaArchive | kFaViewIndex;
    w.Init(rec, 24, kRecView | kRecExtend);
    w.StdInfo(rec, attributes, 257);
    w.FileName(24, rec, kExtendRef, 0, 0, attributes, "$Quota");
    // RebuildRecord asks for the file without its indexes and gets a record that ends after the
    // name.
    if (!indexes)
        return Done(rec);
    Bytes owner(4, 0);
    Put32(&owner[0], 256);
    std::vector<Bytes> o{ViewEntry(AdminsSid(), owner)};
    std::vector<Bytes> q;
    // Two entries: id 1 holds the defaults for new owners, and 256 is the first real owner, the
    // Administrators group, which $O maps from its SID. The ids ascend, as the collation of $Q
    // requires.
    for (uint32_t id : {1u, 256u}) {
        Bytes key(4, 0), data(48, 0);
        Put32(&key[0], id);
        // Version 2, then the flag for default limits. Change time follows at 16, and the all-ones
        // values at 24 and 32 mean no warning threshold and no limit. The entry for 256 ends with
        // the SID, 48 + 16 = 64 bytes.
        Put32(&data[0], 2);
        Put32(&data[4], 1);
        Put64(&data[16], uint64_t(m_now));
        Put64(&data[24], ~uint64_t{0});
        Put64(&data[32], ~uint64_t{0});
        if (id == 256)
            data.insert(data.end(), AdminsSid().begin(), AdminsSid().end());
        q.push_back(ViewEntry(key, data));
    }
    w.IndexRoot(rec, {Name("$O"), 0, kCollSid, o, false}, nullptr);
    w.IndexRoot(rec, {Name("$Q"), 0, kCollUlong, q, false}, nullptr);
    return Done(rec);
}

Result CNtfsFormat::CreateObjIdFile(Rec& rec, bool indexes) {
    Layout& w = *m_layout;
    const uint32_t attributes = kFaSys | kFaArchive | kFaViewIndex;
    w.Init(rec, 25, kRecView | kRecExtend);
    w.StdInfo(rec, attributes, 257);
    w.FileName(25, rec, kExtendRef, 0, 0, attributes, "$ObjId");
    if (!indexes)
        return Done(rec);
    // The volume's object id, for $Volume.
    Bytes key(16, 0), data(56, 0);
    for (int i = 0; i < 4; ++i)
        Put32(&key[4 * i], m_ObjectId[i]);
    // The data starts with a reference to $Volume, record 3 with sequence 3. The rest stays zero.
    Put64(&data[0], Ref(3, 3));
    w.IndexRoot(rec, {Name("$O"), 0, kCollUlongs, {ViewEntry(key, data)}, false}, nullptr);
    return Done(rec);
}

Result CNtfsFormat::CreateReparseFile(Rec& rec, bool indexes) {
    Layout& w = *m_layout;
    const uint32_t attributes = kFaSys | kFaArchive | kFaViewIndex;
    w.Init(rec, 26, kRecView | kRecExtend);
    w.StdInfo(rec, attributes, 257);
    w.FileName(26, rec, kExtendRef, 0, 0, attributes, "$Reparse");
    if (indexes)
        w.IndexRoot(rec, {Name("$R"), 0, kCollUlongs, {}, false}, nullptr);
    return Done(rec);
}

Result CNtfsFormat::CreateRmMetadata(Rec& rec) {
    Layout& w = *m_layout;
    w.Init(rec, 27, kRecDir);
    w.StdInfo(rec, kFaSys, 258);
    w.FileName(27, rec, kExtendRef, 0, 0, kFaSys | kFaNameIndex, "$RmMetadata");
    w.IndexRoot(rec, {Name("$I30"), kFileName, kCollFileName, w.SortedNames({28, 29, 30}), false},
                nullptr);
    return Done(rec);
}

Result CNtfsFormat::CreateRepaire(Rec& rec) {
    Layout& w = *m_layout;
    w.Init(rec, 28, 0);
    w.StdInfo(rec, kFaSys | kFaArchive, 256);
    w.FileName(28, rec, kRmRef, 0, 0, kFaSys | kFaArchive, "$Repair");
    // An empty non-resident stream: no runs, sizes of zero and a last cluster number of -1.
    rec.NonResident(kData, U16(), {}, 0, 0);
    Bytes config(8, 0);
    config[0] = 1;
    config[4] = 1;
    rec.Resident(kData, Name("$Config"), config);
    return Done(rec);
}

Result CNtfsFormat::CreateTxfLog(Rec& rec) {
    Layout& w = *m_layout;
    w.Init(rec, 29, kRecDir);
    w.StdInfo(rec, kFaSys | kFaNameIndex, 258);
    w.FileName(29, rec, kRmRef, 0, 0, kFaSys | kFaNameIndex, "$TxfLog");
    w.IndexRoot(rec,
                {Name("$I30"), kFileName, kCollFileName, w.SortedNames({31, 32, 33, 34}), false},
                nullptr);
    return Done(rec);
}

Result CNtfsFormat::CreateTxf(Rec& rec) {
    Layout& w = *m_layout;
    const uint32_t attributes = kFaSys | kFaNameIndex | 0x80000000u;
    w.Init(rec, 30, kRecDir);
    w.StdInfo(rec, attributes, 258);
    w.FileName(30, rec, kRmRef, 0, 0, attributes, "$Txf");
    w.IndexRoot(rec, {Name("$I30"), kFileName, kCollFileName, {}, false}, nullptr);
    rec.Resident(kLoggedStream, Name("$TXF_DATA"), Layout::TxfData());
    return Done(rec);
}

Result CNtfsFormat::CreateTops(Rec& rec) {
    Layout& w = *m_layout;
    w.Init(rec, 31, 0);
    w.StdInfo(rec, kFaSys | kFaArchive, 258);
    // The allocated size of a resident value is its length rounded up to 8, hence 104 for the 100
    // bytes below.
    w.FileName(31, rec, kTxfLogRef, 104, 100, kFaSys | kFaArchive, "$Tops");
    rec.Resident(kData, U16(), Bytes(100, 0));
    // 1 MiB is a multiple of the largest cluster size, 64 KiB, so no rounding is needed for the
    // allocated size.
    rec.NonResident(kData, Name("$T"), w.topsRuns, 0x100000, 0x100000);
    w.Content(w.topsRuns, {}, 0, 0x100000);
    return Done(rec);
}

Result CNtfsFormat::CreateTxfLogBlf(Rec& rec) {
    Layout& w = *m_layout;
    w.Init(rec, 32, 0);
    w.StdInfo(rec, kFaArchive, 259);
    w.FileName(32, rec, kTxfLogRef, 0x10000, 0x10000, kFaArchive, "$TxfLog.blf");
    rec.NonResident(kData, U16(), w.blfRuns, w.ClustersOf(0x10000), 0x10000);
    w.Content(w.blfRuns, {}, 0, w.ClustersOf(0x10000));
    return Done(rec);
}

Result CNtfsFormat::CreateTxfLogContainer(uint32_t which, Rec& rec) {
    // Numbers 1 and 2 select records 33 and 34 and the two lists in contRuns; any other value
    // would index past that array.
    if (which != 1 && which != 2)
        return Fail(api::kErrInvalid, __LINE__);
    Layout& w = *m_layout;
    w.Init(rec, 32 + which, 0);
    w.StdInfo(rec, kFaArchive, 260);
    w.FileName(32 + which, rec, kTxfLogRef, 0x300000, 0x300000, kFaArchive,
               which == 1 ? "$TxfLogContainer00000000000000000001"
                          : "$TxfLogContainer00000000000000000002");
    const auto& runs = w.contRuns[which - 1];
    rec.NonResident(kData, U16(), runs, w.ClustersOf(0x300000), 0x300000);
    w.Content(runs, {}, 0, w.ClustersOf(0x300000));
    return Done(rec);
}

Result CNtfsFormat::CreateRootFile(bool compressed, Rec& rec) {
    Layout& w = *m_layout;
    const uint32_t attributes = kFaSys | kFaNameIndex | (compressed ? kFaCompressed : 0);
    w.Init(rec, 5, kRecDir);
    w.ShortInfo(rec, attributes);
    w.FileName(5, rec, kRootRef, 0, 0, attributes, ".");
    w.Descriptor(rec, 1);
    // PreFormat allocated a block, so the index is large. A rebuilt root has none: its index is
    // small, and it is empty because no other record's name is known then; just its own entry is
    // listed.
    const bool large = !w.rootIdx.empty();
    w.IndexRoot(rec,
                {Name("$I30"), kFileName, kCollFileName,
                 w.SortedNames({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}), large},
                &w.rootIdx);
    if (large) {
        w.IndexAlloc(rec, Name("$I30"), w.rootIdx);
        w.IndexBitmap(rec, Name("$I30"));
    }
    if (w.level6)
        rec.Resident(kLoggedStream, Name("$TXF_DATA"), Layout::TxfData());
    if (compressed && !rec.overflow) {
        // The index root carries the compressed flag of the directory.
        const uint32_t first = uint32_t(rec.b[20] | rec.b[21] << 8);
        // Walks the attributes from the first one, whose offset is in the record header, by adding
        // each length. Flag bit 0 at offset 12 of an attribute means compressed. The walk is
        // skipped after an overflow, as the index root may not be there.
        for (uint32_t at = first; at + 16 < rec.used;) {
            if (Get32(&rec.b[at]) == kIndexRoot)
                Put16(&rec.b[at + 12], 0x0001);
            at += Get32(&rec.b[at + 4]);
        }
    }
    return Done(rec);
}

// Lays the whole volume out in memory and writes nothing. Bad clusters are marked first, then the
// files get their runs in a fixed order steered by m_hint, then the creators fill the records, and
// last the MFT, its mirror and its bitmap are queued. Needs Create to have succeeded. The label
// length counts UTF-16 units, and the bad block list ends with a zero length or is null.
Result CNtfsFormat::PreFormat(uint32_t records, const uint16_t* label, uint32_t labelLength,
                              const OptFormat* options, const t_BadBlock* badBlocks) {
    const uint32_t C = m_ClusterSize;
    const uint32_t R = m_RecordSize;
    const uint32_t N = m_TotalClusters;
    // One bit per cluster, rounded up to 8 bytes. 1000 clusters need 125 bytes and get 128, so
    // bits 1000 to 1023 are set by the loop below and are not handed out.
    m_Bitmap.assign(RoundUp((N + 7) / 8, 8), 0);
    // Bits past the last cluster read as used.
    for (uint64_t c = N; c < uint64_t(m_Bitmap.size()) * 8; ++c)
        m_Bitmap[c >> 3] |= uint8_t(1u << (c & 7));
    m_hint = 0;
    const uint32_t bootBytes = CreateBootData(nullptr, m_Boot, m_ClusterBits);
    const uint32_t bootClusters = bootBytes / C;

    // Bad clusters first, so that nothing lands on them.
    std::vector<Run> bad;
    for (const t_BadBlock* bb = badBlocks; bb != nullptr && bb->length != 0; ++bb) {
        // Rounds outwards, so a cluster touched at all is lost as a whole. With 4096-byte
        // clusters, 100 bytes at offset 5000 give first 1 and end 2, that is cluster 1.
        const uint64_t first = bb->offset / C;
        const uint64_t end = (bb->offset + bb->length + C - 1) / C;
        // The second test catches a sum of offset and length that wrapped round.
        if (end > N || end < first)
            return Fail(api::kErrInvalid, __LINE__);
        // $Boot has its fixed place at cluster 0 and cannot move out of the way, so a bad cluster
        // there ends the format.
        if (first < bootClusters) {
            if (m_log != nullptr)
                m_log->Trace(2, 0, "Boot sector is in bad cluster list.");
            return Fail(api::kErrInvalid, __LINE__);
        }
        Mark(uint32_t(first), uint32_t(end - first));
        bad.push_back({int64_t(first), uint32_t(end - first)});
    }
    // CreateBadClusFile fills the gaps between the runs with holes and relies on this order.
    std::sort(bad.begin(), bad.end(), [](const Run& a, const Run& b) { return a.lcn < b.lcn; });

    // When several records share a cluster, the count is raised until the last cluster is full, so
    // no part of the MFT's clusters is left without a record.
    if (R < C)
        records = uint32_t(RoundUp(records, C / R));
    m_MftRecords = records;
    m_MftBitmap.assign(RoundUp((records + 7) / 8, 8), 0);
    // Records 0 to 15 are reserved for the system. 12 to 15 are set here too, although their
    // records are written as not in use, so that no file is put there.
    for (uint32_t i = 0; i < 16; ++i)
        m_MftBitmap[i >> 3] |= uint8_t(1u << (i & 7));

    const bool level6 = m_BootLevel == 6;
    // With clusters above 4 KiB compression is dropped here without an error; FormatNtfs refuses
    // such a request before it gets this far.
    const bool compressed = options != nullptr && options->compression != 0 && C <= 4096;
    Templates t{m_now};
    // Records 0 to 26, or 0 to 34 at boot level 6. Those from 12 to 23 get no creator and keep an
    // empty buffer, which the MFT loop below recognises.
    std::vector<Rec> recs(level6 ? 35 : 27);
    m_Contents.clear();
    auto content = [&](const std::vector<Run>& runs, Bytes data, uint8_t fill, uint64_t bytes) {
        Content c;
        c.runs = runs;
        c.data = std::move(data);
        c.fill = fill;
        c.bytes = bytes;
        m_Contents.push_back(std::move(c));
    };
    auto clustersOf = [&](uint64_t bytes) { return RoundUp(bytes, C); };

    // $Boot at cluster 0.
    std::vector<Run> bootRuns{{0, bootClusters}};
    if (!RangeFree(0, bootClusters))
        return Fail(api::kErrInvalid, __LINE__);
    // Marked by hand instead of through Allocate, which could choose another place.
    Mark(0, bootClusters);
    m_hint = bootClusters;

    // $MFT: its bitmap, then its data on a 128-cluster boundary.
    const uint64_t mftBitmapBytes = m_MftBitmap.size();
    std::vector<Run> mftBitmapRuns, mftRuns;
    AlignHint(8);
    Result r = Allocate(mftBitmapBytes, &mftBitmapRuns);
    if (r != api::kOk)
        return r;
    AlignHint(128);
    const uint64_t mftBytes = clustersOf(uint64_t(records) * R);
    r = Allocate(mftBytes, &mftRuns);
    if (r != api::kOk)
        return r;
    m_MftRecords = uint32_t(mftBytes / R);
    // The boot sector can name just the start of the MFT. If it has more runs, a reader finds them
    // in record 0.
    m_MftLcn = uint32_t(mftRuns[0].lcn);

    // $MFTMirr in the middle.
    m_hint = uint32_t(RoundUp(N / 2, 8));
    // Four records, or as many as fill a cluster: with 1 KiB records it is 4 KiB at 4 KiB
    // clusters, but 64 KiB and 64 records at 64 KiB clusters.
    const uint64_t mirrBytes = clustersOf(4ull * R);
    std::vector<Run> mirrRuns;
    r = Allocate(mirrBytes, &mirrRuns);
    if (r != api::kOk)
        return r;
    m_MftMirrLcn = uint32_t(mirrRuns[0].lcn);

    // $LogFile.
    AlignHint(8);
    // A requested log below 2 MiB is raised to it: a smaller one is no
    // log a reader (ours included) opens for writing.
    m_LogSize = options != nullptr && options->logSize != 0
                    ? RoundUp(std::max<uint64_t>(options->logSize, kMinLogSize), C)
                    : NtfsDefaultLogSize(m_DeviceBytes);
    std::vector<Run> logRuns;
    r = Allocate(m_LogSize, &logRuns);
    if (r != api::kOk)
        return r;

    const uint32_t attrDefBytes = CreateAttrDefData(nullptr, true);
    std::vector<Run> attrDefRuns;
    r = Allocate(attrDefBytes, &attrDefRuns);
    if (r != api::kOk)
        return r;

    AlignHint(8);
    // The size is final, but the bits are not: the allocations below still change them. That is
    // why the content is taken from m_Bitmap in PostFormat and not queued here.
    const uint64_t bitmapBytes = m_Bitmap.size();
    std::vector<Run> bitmapRuns;
    r = Allocate(bitmapBytes, &bitmapRuns);
    if (r != api::kOk)
        return r;

    // The security store: 7 descriptors and their mirror copies.
    std::vector<Bytes> sds;
    // The position in this list decides the security id, starting at 256, and the creators use the
    // numbers directly. 256 and 257 exist at both levels, while 258 to 260 are the level 6
    // descriptors used by records 27 to 34. New descriptors must go to the end.
    sds.push_back(MakeSd(UserSid(), AdminsSid(), 0x120089, 0x120089));
    sds.push_back(MakeSd(UserSid(), AdminsSid(), 0x12019F, 0x12019F));
    if (level6) {
        sds.push_back(MakeSd(AdminsSid(), SystemSid(), 0x1F01FF, 0x120089));
        sds.push_back(MakeSd(AdminsSid(), SystemSid(), 0x1F01FF, 0x1200A9));
        sds.push_back(MakeSd(SystemSid(), SystemSid(), 0x1F01FF, 0x1200A9));
    }
    for (uint32_t kind : {1u, 0u}) {
        uint32_t n = 0;
        const uint8_t* p = GetPredefinedSD(kind, &n);
        if (p == nullptr)
            return Fail(api::kErrInvalid, __LINE__);
        sds.emplace_back(p, p + n);
    }
    Bytes sdsData;
    std::vector<Bytes> siiEntries, sdhEntries;
    // Each descriptor is stored behind a 20-byte header of hash, id, offset and size, and that
    // header is also the data of both index entries. The first is 116 bytes, so its size field
    // says 136; padding to 16 puts the second at offset 144. The padding is not part of the size.
    for (size_t i = 0; i < sds.size(); ++i) {
        const uint32_t id = 256 + uint32_t(i);
        const uint32_t hash = SecurityHash(sds[i].data(), uint32_t(sds[i].size()));
        const uint64_t offset = sdsData.size();
        Bytes header(20, 0);
        Put32(&header[0], hash);
        Put32(&header[4], id);
        Put64(&header[8], offset);
        Put32(&header[16], uint32_t(20 + sds[i].size()));
        sdsData.insert(sdsData.end(), header.begin(), header.end());
        sdsData.insert(sdsData.end(), sds[i].begin(), sds[i].end());
        // The last entry is not padded, so that the stream ends with its last byte.
        if (i + 1 < sds.size())
            sdsData.resize(RoundUp(sdsData.size(), 16), 0);
        Bytes siiKey(4, 0), sdhKey(8, 0);
        Put32(&siiKey[0], id);
        Put32(&sdhKey[0], hash);
        Put32(&sdhKey[4], id);
        siiEntries.push_back(ViewEntry(siiKey, header));
        Bytes sdhEntry = ViewEntry(sdhKey, header, 4);
        // Two UTF-16 letters right after the data, at 44 and 46 of the 48-byte entry. They lie in
        // the pad asked for above and are not counted in the data size.
        Put16(&sdhEntry[16 + 8 + 20], 'I');
        Put16(&sdhEntry[16 + 8 + 22], 'I');
        sdhEntries.push_back(sdhEntry);
    }
    // Order of the $SDH collation: by hash, then by id, both compared as numbers from the key at
    // byte 16. The $SII entries need no sort, since the loop made them with rising ids.
    std::sort(sdhEntries.begin(), sdhEntries.end(), [](const Bytes& a, const Bytes& b) {
        const uint32_t ha = Get32(&a[16]), hb = Get32(&b[16]);
        return ha != hb ? ha < hb : Get32(&a[20]) < Get32(&b[20]);
    });
    const uint64_t sdsUsed = sdsData.size();
    // The descriptors, zeros up to 256 KiB, then the same bytes again. The copy keeps the offsets
    // of the first one in its headers.
    Bytes sdsFull(kSdsBlock + sdsUsed, 0);
    std::copy(sdsData.begin(), sdsData.end(), sdsFull.begin());
    std::copy(sdsData.begin(), sdsData.end(), sdsFull.begin() + kSdsBlock);
    AlignHint(8);
    std::vector<Run> sdsRuns;
    r = Allocate(sdsFull.size(), &sdsRuns);
    if (r != api::kOk)
        return r;

    AlignHint(8);
    std::vector<Run> upcaseRuns;
    r = Allocate(kUpcaseBytes, &upcaseRuns);
    if (r != api::kOk)
        return r;

    // TxF streams wherever the hint stands.
    std::vector<Run> topsRuns, blfRuns, cont1Runs, cont2Runs;
    if (level6) {
        for (auto* p : {&topsRuns, &blfRuns, &cont1Runs, &cont2Runs}) {
            // These sizes have to agree with the ones in CreateTops, CreateTxfLogBlf and
            // CreateTxfLogContainer, which state them again in the records.
            const uint64_t bytes = p == &topsRuns ? 0x100000 : p == &blfRuns ? 0x10000 : 0x300000;
            r = Allocate(bytes, p);
            if (r != api::kOk)
                return r;
        }
    }

    // Index blocks: the root's at three quarters, the store's after it.
    m_hint = uint32_t(RoundUp(uint64_t(N) / 4 * 3, 8));
    std::vector<Run> rootIdx, sdhIdx, siiIdx;
    // The last allocations. From here on m_Bitmap does not change, so it matches the records made
    // below.
    for (auto* p : {&rootIdx, &sdhIdx, &siiIdx}) {
        r = Allocate(m_IndexSize, p);
        if (r != api::kOk)
            return r;
    }

    // --- records ---
    Layout w;
    w.f = this;
    w.t = t;
    w.level6 = level6;
    w.compressed = compressed;
    w.bootRuns = bootRuns;
    w.mftRuns = mftRuns;
    w.mftBitmapRuns = mftBitmapRuns;
    w.mirrRuns = mirrRuns;
    w.logRuns = logRuns;
    w.attrDefRuns = attrDefRuns;
    w.bitmapRuns = bitmapRuns;
    w.sdsRuns = sdsRuns;
    w.upcaseRuns = upcaseRuns;
    w.topsRuns = topsRuns;
    w.blfRuns = blfRuns;
    w.contRuns[0] = cont1Runs;
    w.contRuns[1] = cont2Runs;
    w.rootIdx = rootIdx;
    w.sdhIdx = sdhIdx;
    w.siiIdx = siiIdx;
    w.bad = bad;
    w.bootBytes = bootBytes;
    w.mftBytes = mftBytes;
    w.mftBitmapBytes = mftBitmapBytes;
    w.mirrBytes = mirrBytes;
    w.attrDefBytes = attrDefBytes;
    w.bitmapBytes = bitmapBytes;
    w.sdsFull = std::move(sdsFull);
    w.sdhEntries = std::move(sdhEntries);
    w.siiEntries = std::move(siiEntries);
    // Gives every record an empty name to begin with, so SortedNames can tell which ones were not
    // made.
    w.names.resize(recs.size());
    m_layout = &w;
    // The layout lives on this stack frame. The guard resets the member on each way out, so no
    // creator can follow a dangling pointer later.
    struct Unbind {
        CNtfsFormat* f;
        ~Unbind() { f->m_layout = nullptr; }
    } unbind{this};

    // Files first, directories last: their indexes list the names made
    // before them.
    r = api::kOk;
    // Keeps the first error. The creators still run after one, because the argument is evaluated
    // before the call.
    auto step = [&](Result s) {
        if (r == api::kOk)
            r = s;
    };
    step(CreateMftFile(m_MftRecords, uint32_t(mftBitmapBytes), recs[0]));
    step(CreateMftMirrFile(m_MftRecords, recs[1]));
    step(CreateLogFile(m_LogSize, recs[2]));
    step(CreateVolumeFile(label, labelLength, recs[3]));
    step(CreateAttrDefFile(attrDefBytes, recs[4]));
    step(CreateBitmapFile(bitmapBytes, recs[6]));
    step(CreateBootFile(bootBytes, recs[7]));
    step(CreateBadClusFile(badBlocks, recs[8]));
    step(CreateSecureFile(recs[9]));
    // Has to come before the first directory that lists names, as it fills the table they are
    // sorted by.
    step(CreateUpcaseFile(recs[10]));
    step(CreateQuotaFile5(recs[24], true));
    step(CreateObjIdFile(recs[25], true));
    step(CreateReparseFile(recs[26], true));
    if (level6) {
        // Children before parents: 31 to 34 are listed by $TxfLog, 28 to 30 by $RmMetadata, which
        // in turn appears in $Extend.
        step(CreateRepaire(recs[28]));
        step(CreateTops(recs[31]));
        step(CreateTxfLogBlf(recs[32]));
        step(CreateTxfLogContainer(1, recs[33]));
        step(CreateTxfLogContainer(2, recs[34]));
        step(CreateTxfLog(recs[29]));
        step(CreateTxf(recs[30]));
        step(CreateRmMetadata(recs[27]));
    }
    step(CreateExtendFile(recs[11]));
    // Last, because the root lists records 0 to 11. Its own name is added inside the creator,
    // before the index is built.
    step(CreateRootFile(compressed, recs[5]));
    if (r != api::kOk)
        return r;
    // Records 24 and up are marked in use. 16 to 23 stay free in the bitmap.
    for (uint32_t i = 24; i < recs.size(); ++i)
        m_MftBitmap[i >> 3] |= uint8_t(1u << (i & 7));

    for (size_t i = 0; i < recs.size(); ++i) {
        if (recs[i].overflow) {
            if (m_log != nullptr)
                m_log->Trace(2, 0, "Record %u does not fit.", uint32_t(i));
            return Fail(api::kErrNameTooLong, __LINE__);
        }
    }
    for (const auto& b : w.blocks)
        content(b.first, b.second, 0, clustersOf(m_IndexSize));

    // $MFT's records: present ones, then empty ones to the end.
    m_Mft.assign(size_t(m_MftRecords) * R, 0);
    for (uint32_t i = 0; i < m_MftRecords; ++i) {
        uint8_t* dst = &m_Mft[size_t(i) * R];
        if (i < recs.size() && !recs[i].b.empty()) {
            std::memcpy(dst, recs[i].b.data(), R);
        } else {
            // An unused record is not left as zeros: it gets the header, its number and an end
            // marker, but no in-use flag.
            Rec empty;
            empty.Init(i, 0, i < 16 ? uint16_t(i) : 1, R);
            Put16(&empty.b[18], 0);
            std::memcpy(dst, empty.b.data(), R);
        }
        // Works on the copy in m_Mft; the images in recs stay without fixups.
        ApplyFixups(dst, R);
    }
    content(mftRuns, m_Mft, 0, mftBytes);
    // The mirror holds as many first records as its clusters take.
    const uint64_t mirrored = std::min<uint64_t>(mirrBytes, m_Mft.size());
    // Cut from m_Mft after the fixups, so the mirror equals the start of the MFT byte for byte.
    content(mirrRuns, Bytes(m_Mft.begin(), m_Mft.begin() + mirrored), 0, mirrBytes);
    content(mftBitmapRuns, m_MftBitmap, 0, clustersOf(mftBitmapBytes));
    m_BitmapRuns = bitmapRuns;
    return api::kOk;
}

// Device writes go through here, so a failure is logged at one place and its code passed on
// unchanged.
Result CNtfsFormat::Write(uint64_t offset, const void* data, size_t length) {
    const Result r = m_device->WriteBytes(offset, data, length, 0);
    return r != api::kOk ? Fail(r, __LINE__) : r;
}

// Spreads total bytes over the runs in order: first length bytes of data, then the fill byte. A
// piece ends at the run's end, at the total or at the piece size, whichever comes first. Runs must
// be real clusters, as a hole has no place to write to. Progress is reported just when
// progressPiece is nonzero.
Result CNtfsFormat::WriteRuns(const std::vector<Run>& runs, const uint8_t* data, uint64_t length,
                              uint8_t fill, uint64_t total, uint32_t progressPiece) {
    const uint64_t kPiece = progressPiece != 0 ? progressPiece : 1 << 20;
    Bytes filler;
    uint64_t at = 0;
    for (const Run& run : runs) {
        const uint64_t runBytes = uint64_t(run.length) * m_ClusterSize;
        for (uint64_t off = 0; off < runBytes && at < total;) {
            const uint64_t n = std::min({kPiece, runBytes - off, total - at});
            const uint64_t dev = uint64_t(run.lcn) * m_ClusterSize + off;
            Result r;
            if (at + n <= length) {
                r = Write(dev, data + at, size_t(n));
            } else {
                // The piece reaches past the data. With 5000 bytes of data and a total of 8192,
                // the buffer takes the 5000 bytes and keeps 3192 bytes of fill. Beyond the data it
                // is fill alone, and data may then be null.
                filler.assign(size_t(n), fill);
                if (at < length)
                    std::memcpy(filler.data(), data + at, size_t(length - at));
                r = Write(dev, filler.data(), size_t(n));
            }
            if (r != api::kOk)
                return r;
            // Counts KiB of real data, rounded up per piece. The unit matches the total given to
            // NewProgress in PostFormat.
            if (m_sink != nullptr && progressPiece != 0 && at < length)
                m_sink->StepIt((std::min(n, length - at) + 1023) / 1024);
            off += n;
            at += n;
            // Asked after each piece, so a cancel takes effect within one write. The volume then
            // has no boot sector, as PostFormat cleared both before.
            if (m_sink != nullptr && m_sink->IsBreak(false))
                return Fail(api::kErrCancelled, __LINE__);
        }
    }
    return api::kOk;
}

// Writes what PreFormat prepared. The order is what protects the user: both boot sectors are
// zeroed first and written again at the very end, so an interrupted format leaves no boot sector
// that describes a half-made volume.
Result CNtfsFormat::PostFormat(api::IMessage* sink) {
    if (sink != nullptr)
        sink->PutMessage(1, "Creating file system structures.");
    const uint32_t S = m_SectorSize;
    // No old boot sector may describe a volume half overwritten.
    Bytes zero(S, 0);
    Result r = Write(0, zero.data(), S);
    // Start of the last whole sector. A device of 1000000 bytes has 1953 sectors of 512, so the
    // backup goes to 999936 - 512 = 999424.
    if (r == api::kOk)
        r = Write(m_DeviceBytes / S * S - S, zero.data(), S);
    if (r != api::kOk)
        return r;

    uint8_t boot[512] = {};
    (void)PostUpdateBoot(boot);
    // $Boot without its first sector, which goes last.
    const uint32_t bootBytes = CreateBootData(nullptr, boot, m_ClusterBits);
    Bytes bootData(bootBytes);
    CreateBootData(bootData.data(), boot, m_ClusterBits);
    if (S > 512)
        std::memcpy(bootData.data() + S - 512, boot, 512);
    r = Write(S, bootData.data() + S, bootBytes - S);
    if (r != api::kOk)
        return r;

    if (sink != nullptr) {
        static const char* const kUpcase[] = {
            "Creating $UpCase for use in Windows NT/2000/XP",
            "Creating $UpCase for use in Windows Vista",
            "Creating $UpCase for use in Windows 7 and later versions"};
        // The level runs from 1 to 3, the table from 0 to 2.
        sink->PutMessage(1, kUpcase[std::min<uint32_t>(m_UpcaseLevel, 3) - 1]);
    }
    for (const Content& c : m_Contents) {
        // Without a piece size the writes are up to 1 MiB each and move no progress bar.
        r = WriteRuns(c.runs, c.data.data(), c.data.size(), c.fill, c.bytes);
        if (r != api::kOk)
            return r;
    }

    // The cluster bitmap (through the $Bitmap record's runs).
    if (sink != nullptr)
        sink->NewProgress(0, uint64_t((m_Bitmap.size() + 1023) / 1024),
                          "Creating $Bitmap (%u kBytes)",
                          uint32_t((m_Bitmap.size() + 1023) / 1024));
    // Pieces of 64 KiB keep the progress moving. They are whole KiB, so the steps add up to the
    // announced total: a bitmap of 3200 bytes announces 4 and steps once by 4.
    r = WriteRuns(m_BitmapRuns, m_Bitmap.data(), m_Bitmap.size(), 0,
                  RoundUp(m_Bitmap.size(), m_ClusterSize), 64 * 1024);
    if (r != api::kOk)
        return r;

    // The boot sectors: the backup in the last sector (its last 512 bytes
    // too), then the primary.
    // Both sectors alike, so that a reader comparing whole sectors finds
    // them equal and one reading the device's last 512 bytes finds it too.
    Bytes sector(S, 0);
    std::memcpy(sector.data(), boot, 512);
    std::memcpy(sector.data() + S - 512, boot, 512);
    // The backup goes first. If the primary then fails, sector 0 is still zero or incomplete,
    // while the volume's data and the backup are already in place.
    r = Write(m_DeviceBytes / S * S - S, sector.data(), S);
    if (r == api::kOk)
        r = Write(0, sector.data(), S);
    if (r != api::kOk)
        return r;
    (void)m_device->Flush(0);

    if (sink != nullptr) {
        uint64_t used = 0;
        // Stops at the cluster count, so the padding bits set in PreFormat are not counted as used
        // space.
        for (uint32_t c = 0; c < m_TotalClusters; ++c)
            used += (m_Bitmap[c >> 3] >> (c & 7)) & 1;
        sink->PutMessage(1, "NTFS format complete.");
        sink->PutMessage(1, "Serial number         %08X-%08X.", uint32_t(m_Serial >> 32),
                         uint32_t(m_Serial));
        if (S == 512)
            sink->PutMessage(1, "Bytes per sector      512.");
        else
            sink->PutMessage(1, "Bytes per sector      %uK.", S / 1024);
        if (m_ClusterSize == 512)
            sink->PutMessage(1, "Bytes per cluster     512.");
        else
            sink->PutMessage(1, "Bytes per cluster     %uK.", m_ClusterSize / 1024);
        sink->PutMessage(1, "Bytes per MFT segment %uK.", m_RecordSize / 1024);
        uint32_t h = 0;
        uint32_t gb = uint32_t(FormatSizeGb(uint64_t(m_TotalClusters) * m_ClusterSize, &h));
        sink->PutMessage(1, "%u.%02u GB total disk space.", gb, h);
        gb = uint32_t(FormatSizeGb(uint64_t(m_TotalClusters - used) * m_ClusterSize, &h));
        sink->PutMessage(1, "%u.%02u GB available.", gb, h);
    }
    return api::kOk;
}

// --- one record of a mounted volume --------------------------------------------------

Result CNtfsFormat::RebuildRecord(uint32_t number, const Rebuild& spec, Bytes* image) {
    // Makes one system record for an existing volume with the same creators as a format. It
    // replaces the geometry members of this object, touches no device and returns the image before
    // fixups, which are left to the caller. The image is changed on success alone.
    if (image == nullptr || spec.clusterSize == 0 || spec.recordSize < 1024 ||
        !IsPow2(spec.clusterSize) || !IsPow2(spec.recordSize) || spec.totalClusters == 0)
        return Fail(api::kErrInvalid, __LINE__);
    m_ClusterSize = spec.clusterSize;
    m_ClusterBits = Log2(spec.clusterSize);
    m_RecordSize = spec.recordSize;
    m_IndexSize = spec.indexSize != 0 ? spec.indexSize : 4096;
    m_TotalClusters = spec.totalClusters;
    m_UpcaseLevel = spec.upcaseLevel >= 1 && spec.upcaseLevel <= 3 ? spec.upcaseLevel : 3;
    m_BootLevel = spec.level6 ? 6 : 5;
    m_now = spec.now;
    std::memcpy(m_ObjectId, spec.objectId, sizeof(m_ObjectId));
    // Upper-case order of names, for indexes (empty here).
    m_Upcase.assign(kUpcaseChars, 0);
    CreateUpCase(UPCASE_TYPE(m_UpcaseLevel), m_Upcase.data());

    Layout w;
    w.f = this;
    w.t = Templates{m_now};
    w.level6 = spec.level6;
    // All names stay empty, so a rebuilt directory does not list its files.
    w.names.resize(35);
    const uint64_t bytes = spec.bytes;
    // Puts the caller's runs where the creator of that record looks for them. Records not listed
    // have no runs to take over: they are resident, or, like $BadClus, built from the volume size.
    switch (number) {
        case 1:
            w.mirrRuns = spec.runs;
            w.mirrBytes = bytes;
            break;
        case 2:
            w.logRuns = spec.runs;
            break;
        case 4:
            w.attrDefRuns = spec.runs;
            break;
        case 7:
            w.bootRuns = spec.runs;
            break;
        case 10:
            w.upcaseRuns = spec.runs;
            break;
        default:
            break;
    }
    m_layout = &w;
    struct Unbind {
        CNtfsFormat* f;
        ~Unbind() { f->m_layout = nullptr; }
    } unbind{this};
    Rec rec;
    Result r;
    switch (number) {
        case 1:
            r = CreateMftMirrFile(uint32_t(bytes / m_RecordSize), rec);
            break;
        case 2:
            r = CreateLogFile(bytes, rec);
            break;
        case 3:
            r = CreateVolumeFile(spec.label, spec.labelLength, rec);
            break;
        case 4:
            r = CreateAttrDefFile(uint32_t(bytes), rec);
            break;
        case 5:
            r = CreateRootFile(false, rec);
            break;
        case 7:
            r = CreateBootFile(uint32_t(bytes), rec);
            break;
        case 8:
            // With no bad runs in the layout, $Bad comes out as a single hole over the volume.
            r = CreateBadClusFile(nullptr, rec);
            break;
        case 9:
            r = CreateSecureFile(rec);
            break;
        case 10:
            r = CreateUpcaseFile(rec);
            break;
        case 11:
            r = CreateExtendFile(rec);
            break;
        case 24:
            r = CreateQuotaFile5(rec, false);
            break;
        case 25:
            r = CreateObjIdFile(rec, false);
            break;
        case 26:
            r = CreateReparseFile(rec, false);
            break;
        // Records 0 and 6, among others, are not rebuilt here.
        default:
            return Fail(api::kErrInvalid, __LINE__);
    }
    // The creators also queue file contents for PostFormat. Just the record is wanted here, so
    // they are dropped.
    m_Contents.clear();
    if (r != api::kOk)
        return Fail(r, __LINE__);
    *image = std::move(rec.b);
    return api::kOk;
}

// --- entries ---------------------------------------------------------------------------

namespace {

// The label as UTF-16 through the string manager; none is fine.
Result LabelUtf16(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm, uint8_t kind,
                  const void* label, uint32_t length, U16* out) {
    out->clear();
    // No label is a valid request and needs neither the memory manager nor the string manager.
    if (label == nullptr || length == 0)
        return api::kOk;
    if (mm == nullptr)
        return api::kErrInvalid;
    CUnicodeString text(mm);
    const Result r = text.Init(kind, label, length, sm, true);
    if (r != api::kOk)
        return r;
    // Copied out because the string object ends with this function.
    out->assign(text.Buffer(), text.Buffer() + text.Length());
    return api::kOk;
}

}  // namespace

// Tests a request before any device is opened, with the label conversion first and then the size
// limits of Create. Unlike Create it has no device to ask, so a sector size of zero is refused.
Result CheckNtfsFormatRequest(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm,
                              uint64_t bytes, uint16_t sectorSize, uint32_t clusterSize,
                              uint8_t labelKind, const void* label, uint32_t labelLength,
                              const OptFormat* options) {
    U16 name;
    const Result labelResult = LabelUtf16(mm, sm, labelKind, label, labelLength, &name);
    if (labelResult != api::kOk)
        return labelResult;
    if (options != nullptr && clusterSize > 4096 && options->compression != 0)
        return api::kErrInvalid;
    if (options != nullptr && options->serialLength != 0 && options->serialLength != 8)
        return api::kErrInvalid;
    const uint32_t sector = sectorSize;
    if (!IsPow2(sector) || sector < 512 || sector > 32768)
        return api::kErrInvalid;
    // A cluster size below the sector, zero included, counts as one sector, as in Create.
    const uint32_t cluster = std::max(clusterSize, sector);
    if (!IsPow2(cluster) || cluster > 0x10000)
        return api::kErrInvalid;
    // The first test also shields the subtraction in the second from wrapping. The last sector is
    // left out of the cluster count, which must fit in 32 bits.
    if (bytes / sector < 2 || (bytes / sector - 1) / (cluster / sector) >= (uint64_t{1} << 32))
        return api::kErrInvalid;
    return api::kOk;
}

// Runs the three steps on one object, which keeps the images between them: Create checks,
// PreFormat lays out, PostFormat writes. A failure in the first two leaves the device as it was.
// Unlike the time source and the log, the sink is required here.
Result FormatNtfs(api::IBaseMemoryManager* mm, api::IDeviceRWBlock* device,
                  api::IBaseStringManager* sm, api::ITime* time, api::IMessage* sink,
                  api::IBaseLog* log, uint16_t sectorSize, uint32_t clusterSize, uint8_t labelKind,
                  const void* label, uint32_t labelLength, const t_BadBlock* badBlocks,
                  const OptFormat* options) {
    auto fail = [&](Result code, int line) {
        if (log != nullptr)
            log->Error(int32_t(code), kSource, uint64_t(line));
        return code;
    };
    if (device == nullptr || sink == nullptr)
        return fail(api::kErrInvalid, __LINE__);
    U16 name;
    const Result labelResult = LabelUtf16(mm, sm, labelKind, label, labelLength, &name);
    if (labelResult != api::kOk)
        return fail(labelResult, __LINE__);
    // A label that is too long is cut with a message and does not fail the format.
    if (name.size() > kNtfsMaxLabel) {
        sink->PutMessage(1, "Truncate label at length 128.");
        name.resize(kNtfsMaxLabel);
    }
    if (options != nullptr && clusterSize > 4096 && options->compression != 0) {
        sink->PutMessage(
            1, "Impossible to create an compressed NTFS when cluster size is more than 4096!.");
        return fail(api::kErrInvalid, __LINE__);
    }
    CNtfsFormat format(mm, time, sink, log);
    Result r = format.Create(device, sectorSize, clusterSize, options);
    // The MFT starts with 256 records, which PreFormat may raise to fill its last cluster. The
    // label is already UTF-16 here and its length counts units, not bytes.
    if (r == api::kOk)
        r = format.PreFormat(256, name.data(), uint32_t(name.size()), options, badBlocks);
    if (r == api::kOk)
        r = format.PostFormat(sink);
    if (r != api::kOk)
        return fail(r, __LINE__);
    return api::kOk;
}

}  // namespace VOZD
