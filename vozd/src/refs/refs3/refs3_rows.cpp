// Builders and parsers of the rows of ReFS 3.x files and directories. The
// parsers take bytes from disk: nothing is read outside the bytes given.
#include "vozd/src/refs/refs3/refs3_rows.h"

#include <cstring>

namespace VOZD {

namespace {

// Translates between raw row bytes and structures for identifiers, names, links, attributes,
// streams and devices. Numbers and structures go through memcpy, so row bytes need no alignment
// and are taken in the byte order of the machine. Parsers compare the length with what they are
// about to read before reading it. Embedded-table values share one helper that finds the root
// data, on which the file entry and stream size parsers build. Refs3ComposeEntry joins the
// directory link and file entry parsers into one directory listing entry.
uint16_t Load16(const uint8_t* p) {
    uint16_t v = 0;
    std::memcpy(&v, p, 2);
    return v;
}

uint32_t Load32(const uint8_t* p) {
    uint32_t v = 0;
    std::memcpy(&v, p, 4);
    return v;
}

uint64_t Load64(const uint8_t* p) {
    uint64_t v = 0;
    std::memcpy(&v, p, 8);
    return v;
}

void Store16(uint8_t* p, uint16_t v) {
    std::memcpy(p, &v, 2);
}

void Store32(uint8_t* p, uint32_t v) {
    std::memcpy(p, &v, 4);
}

void Store64(uint8_t* p, uint64_t v) {
    std::memcpy(p, &v, 8);
}

// The root data of an embedded table's value: offset (u16 at 4) to the
// root length (u32 at 0). False when it does not lie inside the value.
bool RootData(const uint8_t* value, uint32_t length, const uint8_t** data, uint32_t* dataLength) {
    if (value == nullptr || length < 8) {
        return false;
    }
    const uint32_t rootLength = Load32(value);
    const uint16_t offset = Load16(value + 4);
    // The root data runs from the offset to the root length. In a value of 100 bytes with root
    // length 80 and offset 16, it starts at 16 and has 64 bytes. Equal numbers give empty data, so
    // callers check the data length themselves.
    if (offset > rootLength || rootLength > length) {
        return false;
    }
    *data = value + offset;
    *dataLength = rootLength - offset;
    return true;
}

}  // namespace

int32_t Refs3CompareRecordIds(const SmsBigIdentifier& a, const SmsBigIdentifier& b) {
    // The high part sorts upwards and the low part downwards: (High 5, Low 9) comes before (5, 3),
    // and both come before (6, 1).
    if (a.High != b.High) {
        return a.High < b.High ? -1 : 1;
    }
    if (a.Low != b.Low) {
        // Within one directory larger numbers sort first.
        return a.Low > b.Low ? -1 : 1;
    }
    return 0;
}

RefsFileIdKey Refs3MakeFileIdKey(uint64_t fileNumber) {
    // Starting from zeros matters: Refs3ParseFileIdKey refuses a key whose reserved fields are not
    // zero.
    RefsFileIdKey key{};
    key.KeyType = kRefs3KeyFileId;
    key.KeyFlags = kRefs3KeyFileIdFlags;
    key.FileNumber = fileNumber;
    return key;
}

bool Refs3ParseFileIdKey(const CmsKey& key, uint64_t* fileNumber) {
    // The length must match exactly; a longer key is refused too. With a null fileNumber the call
    // only tests whether the key is of this kind.
    if (key.Data == nullptr || key.Length != sizeof(RefsFileIdKey)) {
        return false;
    }
    RefsFileIdKey k{};
    std::memcpy(&k, key.Data, sizeof(k));
    if (k.KeyType != kRefs3KeyFileId || k.KeyFlags != kRefs3KeyFileIdFlags || k.Zero4 != 0 ||
        k.Zero16 != 0) {
        return false;
    }
    if (fileNumber != nullptr) {
        *fileNumber = k.FileNumber;
    }
    return true;
}

RefsFileIdForward Refs3MakeFileIdForward(uint64_t fileNumber, uint64_t directoryHigh) {
    RefsFileIdForward row{};
    row.Kind = kRefs3FileIdForward;
    row.FileNumber = fileNumber;
    row.DirectoryHigh = directoryHigh;
    return row;
}

bool Refs3ParseFileIdRow(const uint8_t* value, uint32_t length, Refs3FileIdView* view) {
    // Eight bytes are enough to read the kind; each kind then checks its own length. The view is
    // written only once a row has been accepted.
    if (value == nullptr || view == nullptr || length < 8) {
        return false;
    }
    const uint16_t kind = Load16(value);
    if (kind == kRefs3FileIdName) {
        // The name reference has the bytes of the 1.x name link.
        Refs1FileIdView v{};
        // The 1.x parser accepts other kinds as well, so its result is narrowed to the one that
        // holds a name in place.
        if (!Refs1ParseFileIdRow(value, length, &v) || v.Kind != kRefs1FileIdHere) {
            return false;
        }
        view->Kind = kind;
        view->Name = v.Name;
        view->Units = v.Units;
        view->Target = SmsBigIdentifier{0, 0};
        return true;
    }
    // A forward row may be longer than the structure, and the bytes behind it are ignored. It has
    // no name, only the target made of file number and directory.
    if (kind == kRefs3FileIdForward && length >= sizeof(RefsFileIdForward)) {
        RefsFileIdForward row{};
        std::memcpy(&row, value, sizeof(row));
        if (row.Zero2 != 0 || row.Zero4 != 0) {
            return false;
        }
        view->Kind = kind;
        view->Name = nullptr;
        view->Units = 0;
        view->Target = SmsBigIdentifier{row.FileNumber, row.DirectoryHigh};
        return true;
    }
    return false;
}

api::Result Refs3ParseFileEntryValue(const uint8_t* value, uint32_t length, RefsStdInfo* info) {
    const uint8_t* data = nullptr;
    uint32_t dataLength = 0;
    // The standard information must fit in the root data, not merely in the value. A null info
    // makes this a pure check.
    if (!RootData(value, length, &data, &dataLength) || dataLength < sizeof(RefsStdInfo)) {
        return api::kNtFileCorrupt;
    }
    if (info != nullptr) {
        std::memcpy(info, data, sizeof(RefsStdInfo));
    }
    return api::kOk;
}

bool Refs3ParseDirLink(const uint8_t* value, uint32_t length, RefsDirLink* link) {
    if (value == nullptr || length < sizeof(RefsDirLink)) {
        return false;
    }
    if (link != nullptr) {
        std::memcpy(link, value, sizeof(RefsDirLink));
    }
    return true;
}

void Refs3BuildLinkData(uint8_t* out, const RefsLinkData& head, const uint8_t* name,
                        uint32_t units) {
    RefsLinkData h = head;
    // The count in the head passed in is replaced by units. It is stored in 16 bits while the copy
    // below uses the full number, so units must not exceed 65535. The output needs room for the
    // head plus two bytes per unit.
    h.NameUnits = uint16_t(units);
    std::memcpy(out, &h, sizeof(h));
    if (units != 0) {
        std::memcpy(out + sizeof(RefsLinkData), name, size_t(units) * 2);
    }
}

bool Refs3ParseLinkData(const uint8_t* data, uint32_t length, RefsLinkData* head,
                        const uint8_t** name) {
    if (data == nullptr || length < sizeof(RefsLinkData)) {
        return false;
    }
    RefsLinkData h{};
    std::memcpy(&h, data, sizeof(h));
    // The name count comes from the data, so the length it implies is checked before a pointer to
    // the name is given out. That pointer leads into the data and lives only as long as it does.
    if (Refs3LinkDataLength(h.NameUnits) > length) {
        return false;
    }
    if (head != nullptr) {
        *head = h;
    }
    if (name != nullptr) {
        *name = data + sizeof(RefsLinkData);
    }
    return true;
}

RefsUnnamedAttributeKey Refs3UnnamedAttributeKey(uint32_t type) {
    // Only the first four bytes carry the type; the rest of the key stays zero.
    RefsUnnamedAttributeKey key{};
    Store32(key.Bytes, type);
    return key;
}

uint32_t Refs3BuildAttributeKey(uint8_t* out, uint32_t type, const uint16_t* name, uint32_t units) {
    Store32(out, type);
    if (units != 0) {
        std::memcpy(out + 4, name, size_t(units) * 2);
    }
    // The return value is the key's length in bytes: a name of 4 units gives 4 + 8 = 12. The
    // output must have that much room.
    return 4 + units * 2;
}

void Refs3IndexRootKey(uint8_t out[kRefs3IndexRootKeyLength]) {
    static const uint16_t kI30[4] = {'$', 'I', '3', '0'};
    Refs3BuildAttributeKey(out, kRefs3AttrTypeIndexRoot, kI30, 4);
}

uint32_t Refs3AttributeType(const CmsKey& key) {
    // A key too short for a type answers 0, which a caller cannot tell from a stored type of 0.
    if (key.Data == nullptr || key.Length < 4) {
        return 0;
    }
    return Load32(key.Data);
}

void Refs3BuildResidentValue(uint8_t* out, const void* data, uint32_t dataLength) {
    Refs1BuildBackReferenceRow(out, static_cast<const uint8_t*>(data), dataLength);
}

bool Refs3ParseResidentValue(const uint8_t* value, uint32_t length, const uint8_t** data,
                             uint32_t* dataLength) {
    if (value == nullptr || length < kRefs3ResidentHeader) {
        return false;
    }
    const uint32_t n = Load32(value + 4);
    const uint16_t offset = Load16(value + 8);
    // The data may not start inside the header, and the end is computed in 64 bits. With offset 12
    // and length 0xFFFFFFF8 a 32-bit sum would wrap to 4 and pass.
    if (offset < kRefs3ResidentHeader || uint64_t{offset} + n > length) {
        return false;
    }
    *data = value + offset;
    *dataLength = n;
    return true;
}

void Refs3BuildDataStreamValue(uint8_t* out, uint32_t length, uint16_t integrity) {
    // Everything but the two fields below stays zero, so the clearing has to come first. The last
    // byte written is at 0x28, so the length must be at least 41.
    std::memset(out, 0, length);
    out[0x28] = 1;
    Store16(out + 0x26, integrity);
}

bool Refs3ParseStreamSizes(const uint8_t* value, uint32_t length, RefsStreamSizes* sizes) {
    const uint8_t* root = nullptr;
    uint32_t rootLength = 0;
    // Eight bytes of root data cover what the resident form reads; the other form needs more and
    // checks again.
    if (sizes == nullptr || !RootData(value, length, &root, &rootLength) || rootLength < 8) {
        return false;
    }
    RefsStreamSizes s{};
    s.Flags = Load16(root + 2);
    if (root[0] == 0) {
        // Resident: the data lives in the root.
        s.Size = Load32(root + 4);
        // A resident stream of 13 bytes reports 16 allocated. Its whole length counts as valid.
        s.AllocatedSize = RefsAlign8(s.Size);
        s.ValidLength = s.Size;
        s.AllocatedBytes = s.AllocatedSize;
        // The other branch takes the kind from a single byte, at most 0xFF, so 0x100 cannot be
        // mistaken for one of those.
        s.Kind = 0x100;
    } else {
        // The last field read below starts at 36 and has 8 bytes, hence 44. It is demanded even
        // when the flags do not call for that field.
        if (rootLength < 44) {
            return false;
        }
        s.AllocatedSize = Load64(root + 12);
        s.Size = Load64(root + 20);
        s.ValidLength = Load64(root + 28);
        s.AllocatedBytes = s.AllocatedSize;
        s.Kind = root[6];
        // With one of the low eight flag bits or the top bit set, the allocated size comes from
        // offset 36 and replaces the one from offset 12. Flags of 0x8000 do so, 0x0100 do not.
        if ((s.Flags & 0x80FF) != 0) {
            s.AllocatedSize = Load64(root + 36);
            s.AllocatedBytes = s.AllocatedSize;
        }
    }
    *sizes = s;
    return true;
}

bool Refs3ParseReparseTag(const uint8_t* value, uint32_t length, uint32_t* tag) {
    if (value == nullptr || length < 12) {
        return false;
    }
    const uint32_t offset = Load32(value + 8);
    // The offset counts from the start of the value. The 64-bit sum keeps an offset such as
    // 0xFFFFFFFE from wrapping to 2 and passing.
    if (uint64_t{offset} + 4 > length) {
        return false;
    }
    *tag = Load32(value + offset);
    return true;
}

api::Result Refs3ComposeEntry(const CmsRow& row, uint64_t directoryHigh, uint64_t keptValue,
                              RefsComposeEntry* entry, uint64_t* fileNumber) {
    // The key limits come before the fields are read, because the name length is the key length
    // minus 4, narrowed to 16 bits.
    if (entry == nullptr || row.Key.Data == nullptr || row.Key.Length < kRefs3MinDirectoryKey ||
        row.Key.Length > kRefs3MaxDirectoryKey) {
        return api::kNtFileCorrupt;
    }
    // Built in a local, so a row that fails to parse leaves the caller's entry as it was.
    RefsComposeEntry e{};
    e.KeyType = Load16(row.Key.Data);
    e.KeyFlags = Load16(row.Key.Data + 2);
    e.NameBytes = uint16_t(row.Key.Length - 4);
    // The name is not copied: the entry points into the row's key and is valid only while those
    // bytes are.
    e.Name = row.Key.Data + 4;
    if ((e.KeyFlags & kRefs3NameDirectory) != 0) {
        RefsDirLink link{};
        if (!Refs3ParseDirLink(row.Value, row.ValueLength, &link)) {
            return api::kNtFileCorrupt;
        }
        // A directory is identified by its own number in the high part, with a low part of 0. The
        // fileNumber output is not written for directories, so a caller must preset it.
        e.IdLow = 0;
        e.IdHigh = link.DirectoryHigh;
        e.CreationTime = link.CreationTime;
        e.ModificationTime = link.ModificationTime;
        e.ChangeTime = link.ChangeTime;
        e.AccessTime = link.AccessTime;
        e.AllocatedSize = link.AllocatedSize;
        e.Size = link.Size;
        e.Attributes = link.Attributes;
        e.ReparseTag = link.ReparseTag;
    } else {
        RefsStdInfo info{};
        const api::Result status = Refs3ParseFileEntryValue(row.Value, row.ValueLength, &info);
        if (status != api::kOk) {
            return status;
        }
        // With keptValue 100, a file numbered 120 that has a home directory takes its identifier
        // from the home fields. One numbered 90, or one without a home directory, gets its own
        // number and directoryHigh.
        if (info.HomeDirectory != 0 && info.FileNumber >= keptValue) {
            // A guest: its identifier names its owning directory.
            e.IdLow = info.HomeFileNumber;
            e.IdHigh = info.HomeDirectory;
        } else {
            e.IdLow = info.FileNumber;
            e.IdHigh = directoryHigh;
        }
        e.CreationTime = info.CreationTime;
        e.ModificationTime = info.ModificationTime;
        e.ChangeTime = info.ChangeTime;
        e.AccessTime = info.AccessTime;
        e.Size = info.Size;
        e.AllocatedSize = info.AllocatedSize;
        e.Attributes = info.Attributes;
        e.ReparseTag = info.ReparseTag;
        // This is the number stored in the row itself, which for a guest may differ from the low
        // part of the identifier.
        if (fileNumber != nullptr) {
            *fileNumber = info.FileNumber;
        }
    }
    *entry = e;
    return api::kOk;
}

void Refs3BuildDeviceData(uint8_t out[kRefs3DeviceDataLength], bool block, uint32_t device) {
    std::memset(out, 0, kRefs3DeviceDataLength);
    std::memcpy(out, block ? kRefs1BlockSignature : kRefs1CharSignature, 8);
    // The minor number is split around the major one: its low 8 bits come first, its upper bits
    // start at bit 20, and the major number takes bits 8 to 19. Device 0x12345678 gives minor
    // 0x12378 and major 0x456.
    const uint64_t minor = (device & 0xFF) | ((device >> 12) & 0xFFF00);
    const uint64_t major = (device >> 8) & 0xFFF;
    Store64(out + 8, minor);
    Store64(out + 16, major);
}

uint32_t Refs3SpecialFileAttributes(bool device, uint32_t mode) {
    uint32_t attributes = device ? kRefs3AttrDevice : kRefs3AttrSystem;
    // Read-only is set only when none of the write bits is present; a single one is enough to
    // leave it off.
    if ((mode & kRefs3ModeWriteBits) == 0) {
        attributes |= kRefs3AttrReadOnly;
    }
    return attributes;
}

}  // namespace VOZD
