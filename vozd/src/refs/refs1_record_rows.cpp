// Builders and parsers of the rows of files and directories. The parsers
// take bytes from disk: every length and offset is checked against the
// bytes given, and nothing is read outside them.
#include <cstring>

#include "vozd/src/refs/refs1_record.h"

namespace VOZD {

namespace {

// Values are moved with memcpy because p can be any byte of a row, while reading through a cast
// pointer would need p aligned to the type.
uint16_t Load16(const uint8_t* p) {
    uint16_t v = 0;
    std::memcpy(&v, p, 2);
    return v;
}

void Store16(uint8_t* p, uint16_t v) {
    std::memcpy(p, &v, 2);
}

void Store32(uint8_t* p, uint32_t v) {
    std::memcpy(p, &v, 4);
}

}  // namespace

// The caller gives the key back through Refs1FreeNameKey with the same memory manager. An empty
// name, one longer than kRefs1MaxNameUnits and a failed allocation all give nullptr, so the caller
// can't tell them apart.
RefsNameKey1* Refs1MakeNameKey(api::IBaseMemoryManager* mm, uint16_t kind, const uint16_t* name,
                               uint32_t units) {
    if (mm == nullptr || name == nullptr || units == 0 || units > kRefs1MaxNameUnits) {
        return nullptr;
    }
    const size_t bytes = offsetof(RefsNameKey1, Name) + size_t(units) * 2;
    // A short name can need fewer bytes than the struct itself, so the size is raised to
    // sizeof(RefsNameKey1) and the whole struct has memory behind it.
    auto* key = static_cast<RefsNameKey1*>(
        mm->Malloc(bytes < sizeof(RefsNameKey1) ? sizeof(RefsNameKey1) : bytes, api::kMallocZero));
    if (key == nullptr) {
        return nullptr;
    }
    // Counts the name's bytes only, without the fields before it: a name of 3 units stores 6.
    key->NameBytes = uint16_t(units * 2);
    key->KeyWord = kRefs1KeyName;
    key->Kind = kind;
    std::memcpy(reinterpret_cast<uint8_t*>(key) + offsetof(RefsNameKey1, Name), name,
                size_t(units) * 2);
    return key;
}

// ProtogonIndexFileKey is a static member and did not come from the memory manager, so it must not
// reach Free. Callers may pass it, or null, like any other key.
void Refs1FreeNameKey(api::IBaseMemoryManager* mm, const RefsNameKey1* key) {
    if (mm != nullptr && key != nullptr && key != &CFileReFsRecord1::ProtogonIndexFileKey) {
        mm->Free(const_cast<RefsNameKey1*>(key));
    }
}

// The view borrows its name from key.Data and is valid only as long as those bytes. A null view
// just tests the key; on false the view is left unchanged.
bool Refs1ParseNameKey(const CmsKey& key, Refs1NameView* view) {
    if (key.Data == nullptr || key.Length < kRefs1MinNameKey || key.Length > kRefs1MaxNameKey ||
        Load16(key.Data) != kRefs1KeyName) {
        return false;
    }
    if (view != nullptr) {
        view->Kind = Load16(key.Data + 2);
        view->Name = key.Data + 4;
        // The two words before the name take 4 bytes, so a key length of 10 leaves 6 bytes, or 3
        // units.
        view->Units = (key.Length - 4) / 2;
    }
    return true;
}

// Accepts only what can stand as a single path component: an empty name, a zero unit, a slash and
// the names "." and ".." are refused.
bool Refs1NameIsSafe(const uint8_t* name, uint32_t units) {
    if (name == nullptr || units == 0 || units > kRefs1MaxNameUnits) {
        return false;
    }
    uint16_t first = 0;
    for (uint32_t i = 0; i < units; ++i) {
        const uint16_t unit = Load16(name + size_t(i) * 2);
        if (unit == 0 || unit == '/') {
            return false;
        }
        if (i == 0) {
            first = unit;
        }
    }
    // Only whole names are caught, so "..." and ".a" pass. The second unit is loaded only when
    // units is 2, so a one-unit name is not read past its end.
    if (first == '.' && (units == 1 || (units == 2 && Load16(name + 2) == '.'))) {
        return false;
    }
    return true;
}

// The empty initialiser matters: Zero has to be 0, or Refs1ParseFileIdKey refuses the key.
RefsFileIdKey1 Refs1MakeFileIdKey(const SmsBigIdentifier1& id) {
    RefsFileIdKey1 key{};
    key.KeyWord = kRefs1KeyFileId;
    key.Form = kRefs1KeyFileIdForm;
    key.IdHigh = id.High;
    key.IdLow = id.Low;
    return key;
}

// The length must match exactly, and id is written only once the fixed fields have matched too.
bool Refs1ParseFileIdKey(const CmsKey& key, SmsBigIdentifier1* id) {
    if (key.Data == nullptr || key.Length != sizeof(RefsFileIdKey1)) {
        return false;
    }
    RefsFileIdKey1 k{};
    std::memcpy(&k, key.Data, sizeof(k));
    if (k.KeyWord != kRefs1KeyFileId || k.Form != kRefs1KeyFileIdForm || k.Zero != 0) {
        return false;
    }
    if (id != nullptr) {
        id->High = k.IdHigh;
        id->Low = k.IdLow;
    }
    return true;
}

// out must have room for Refs1FileIdNameRowLength(units) bytes. That whole length is cleared
// first, so bytes that neither head nor name covers do not carry old memory into the row.
void Refs1BuildFileIdNameRow(uint8_t* out, const uint8_t* name, uint32_t units) {
    const uint32_t length = Refs1FileIdNameRowLength(units);
    std::memset(out, 0, length);
    RefsFileIdNameHead1 head{};
    head.Kind = kRefs1FileIdHere;
    head.NameOffset = sizeof(RefsFileIdNameHead1);
    head.NameBytes = uint16_t(units * 2);
    std::memcpy(out, &head, sizeof(head));
    if (units != 0) {
        std::memcpy(out + sizeof(head), name, size_t(units) * 2);
    }
}

RefsFileIdMoved1 Refs1MakeFileIdMovedRow(const SmsBigIdentifier1& directory) {
    RefsFileIdMoved1 row{};
    row.Kind = kRefs1FileIdMoved;
    row.DirectoryHigh = directory.High;
    row.DirectoryLow = directory.Low;
    return row;
}

// Reads either of two row forms, told apart by the first word. Both fill the whole view, setting
// the half that does not apply to null or zero. Name points into value and lives no longer than
// the row.
bool Refs1ParseFileIdRow(const uint8_t* value, uint32_t length, Refs1FileIdView* view) {
    if (value == nullptr || view == nullptr || length < 8) {
        return false;
    }
    const uint16_t kind = Load16(value);
    uint16_t zero2 = 0;
    uint32_t zero4 = 0;
    std::memcpy(&zero2, value + 2, 2);
    std::memcpy(&zero4, value + 4, 4);
    if (kind == kRefs1FileIdHere) {
        if (length < sizeof(RefsFileIdNameHead1) || zero2 != 0 || zero4 != 0) {
            return false;
        }
        RefsFileIdNameHead1 head{};
        std::memcpy(&head, value, sizeof(head));
        // Offset and length are added in 64 bits so that the sum can't wrap round and pass the
        // test.
        if (head.NameBytes % 2 != 0 || head.NameBytes == 0 ||
            head.NameOffset < sizeof(RefsFileIdNameHead1) ||
            uint64_t{head.NameOffset} + head.NameBytes > length) {
            return false;
        }
        view->Kind = kind;
        view->Name = value + head.NameOffset;
        view->Units = head.NameBytes / 2u;
        view->Directory = SmsBigIdentifier1{0, 0};
        return true;
    }
    if (kind == kRefs1FileIdMoved) {
        if (length < sizeof(RefsFileIdMoved1)) {
            return false;
        }
        RefsFileIdMoved1 row{};
        std::memcpy(&row, value, sizeof(row));
        view->Kind = kind;
        view->Name = nullptr;
        view->Units = 0;
        view->Directory = SmsBigIdentifier1{row.DirectoryHigh, row.DirectoryLow};
        return true;
    }
    return false;
}

void Refs1BuildIndexRootRow(uint8_t out[kRefs1IndexRootRowLength]) {
    std::memset(out, 0, kRefs1IndexRootRowLength);
    Store32(out + 4, 128);  // length of the attribute data
    Store16(out + 8, 12);   // offset of the data
    Store32(out + 12, 0x30);
    Store32(out + 16, 0x10240);
    out[20] = 0x16;
    Store32(out + 24, 0x10);
    Store32(out + 28, 0x70);
    Store32(out + 32, 0x70);
}

// head is copied whole and its NameUnits is then overwritten from units, so the stored count
// matches the name that follows. In the other order the copy would undo the count.
void Refs1BuildBackReference(uint8_t* out, const RefsBackReference1& head, const uint8_t* name,
                             uint32_t units) {
    std::memcpy(out, &head, sizeof(head));
    uint16_t n = uint16_t(units);
    std::memcpy(out + offsetof(RefsBackReference1, NameUnits), &n, 2);
    if (units != 0) {
        std::memcpy(out + sizeof(RefsBackReference1), name, size_t(units) * 2);
    }
}

// The stored length is that of the record before alignment, so a parser sees where the record
// really ends, and any padding after it stays zero.
void Refs1BuildBackReferenceRow(uint8_t* out, const uint8_t* record, uint32_t recordLength) {
    const uint32_t rowLength = uint32_t(RefsAlign8(recordLength)) + kRefs1BackReferenceRecordOffset;
    std::memset(out, 0, rowLength);
    Store32(out + 4, recordLength);
    Store16(out + 8, uint16_t(kRefs1BackReferenceRecordOffset));
    Store16(out + 10, 1);
    std::memcpy(out + kRefs1BackReferenceRecordOffset, record, recordLength);
}

bool Refs1ParseBackReferenceRow(const uint8_t* value, uint32_t length, RefsBackReference1* head,
                                const uint8_t** name) {
    if (value == nullptr || length < kRefs1BackReferenceRecordOffset) {
        return false;
    }
    uint32_t recordLength = 0;
    std::memcpy(&recordLength, value + 4, 4);
    const uint16_t offset = Load16(value + 8);
    if (offset < kRefs1BackReferenceRecordOffset || recordLength < sizeof(RefsBackReference1) ||
        uint64_t{offset} + recordLength > length) {
        return false;
    }
    RefsBackReference1 h{};
    std::memcpy(&h, value + offset, sizeof(h));
    // The name must fit in the record itself, not only in the row, so a count that runs on into
    // the padding is refused. A record longer than its name needs is accepted.
    if (Refs1BackReferenceRecordLength(h.NameUnits) > recordLength) {
        return false;
    }
    if (head != nullptr) {
        *head = h;
    }
    if (name != nullptr) {
        *name = value + offset + sizeof(RefsBackReference1);
    }
    return true;
}

// Bytes past the struct are ignored, but a link whose IdLow is not zero is refused.
bool Refs1ParseDirLink(const uint8_t* value, uint32_t length, RefsDirLink1* link) {
    if (value == nullptr || length < sizeof(RefsDirLink1)) {
        return false;
    }
    RefsDirLink1 l{};
    std::memcpy(&l, value, sizeof(l));
    if (l.IdLow != 0) {
        return false;
    }
    if (link != nullptr) {
        *link = l;
    }
    return true;
}

bool Refs1ParseFileRow(const uint8_t* value, uint32_t length, RefsStdInfo1* info) {
    if (value == nullptr || length < kRefs1FileRowStdInfo + sizeof(RefsStdInfo1)) {
        return false;
    }
    if (info != nullptr) {
        std::memcpy(info, value + kRefs1FileRowStdInfo, sizeof(RefsStdInfo1));
    }
    return true;
}

void Refs1BuildDataStreamRow(uint8_t out[kRefs1DataStreamRowLength], uint16_t setting) {
    std::memset(out, 0, kRefs1DataStreamRowLength);
    out[40] = 1;
    Store16(out + 42, setting);
}

// The low byte of minor stays at the bottom, major starts at bit 8 and the second byte of minor at
// bit 20. Minor 0x123 with major 8 gives 0x23 | 0x800 | 0x100000 = 0x100823.
uint32_t Refs1DeviceNumber(uint32_t minor, uint32_t major) {
    return (minor & 0xFF) | ((major & 0xFFFF) << 8) | (((minor >> 8) & 0xFF) << 20);
}

// Decides from the attributes, the file's size and its first bytes. The outputs are optional and
// are written only on success, so false leaves them as they were.
bool Refs1SpecialFile(uint32_t attributes, uint64_t size, const uint8_t* head, uint32_t headLength,
                      uint32_t* word, uint16_t* mode, uint32_t* device) {
    const uint32_t kind = attributes & kRefs1AttrSpecialMask;
    uint32_t w = 0;
    uint16_t m = 0;
    uint32_t d = 0;
    // For a system file the size comes first: 1 byte is a socket and 0 a fifo, neither needing
    // head. Other sizes must lie in the link range and start with the link signature.
    if (kind == kRefs1AttrSystem) {
        if (size == 1) {
            w = kRefs1InfoSpecial;
            m = kRefs1ModeSocket;
        } else if (size == 0) {
            w = kRefs1InfoSpecial;
            m = kRefs1ModeFifo;
        } else if (size >= kRefs1LinkMinSize && size <= kRefs1LinkMaxSize && head != nullptr &&
                   headLength >= sizeof(kRefs1LinkSignature) &&
                   std::memcmp(head, kRefs1LinkSignature, sizeof(kRefs1LinkSignature)) == 0) {
            w = kRefs1InfoSymLink;
            m = kRefs1ModeSymLink;
        } else {
            return false;
        }
    } else if (kind == kRefs1AttrDevice && size == kRefs1DeviceSize && head != nullptr &&
               headLength >= kRefs1DeviceSize) {
        if (std::memcmp(head, kRefs1BlockSignature, 8) == 0) {
            m = kRefs1ModeBlock;
        } else if (std::memcmp(head, kRefs1CharSignature, 8) == 0) {
            m = kRefs1ModeChar;
        } else {
            return false;
        }
        uint32_t minor = 0;
        uint32_t major = 0;
        std::memcpy(&minor, head + 8, 4);
        std::memcpy(&major, head + 16, 4);
        w = kRefs1InfoDevice;
        d = Refs1DeviceNumber(minor, major);
    } else {
        return false;
    }
    if (word != nullptr) {
        *word = w;
    }
    if (mode != nullptr) {
        *mode = m;
    }
    if (device != nullptr) {
        *device = d;
    }
    return true;
}

}  // namespace VOZD
