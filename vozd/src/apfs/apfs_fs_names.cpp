// Control code 512: the names of every inode, volume by volume, in pieces
// that fit the caller's buffer, resumed from the id the last piece ended at.
#include <cstring>

#include "vozd/src/apfs/apfs_fs.h"
#include "vozd/src/apfs/apfs_inode.h"
#include "vozd/src/apfs/apfs_super.h"
#include "vozd/src/apfs/apfs_tree.h"
#include "vozd/src/apfs/apfs_volume.h"

namespace VOZD::apfs {

namespace {

constexpr const char kSource[] = "voz/vozd/src/apfs/apfsnames";
// Reply header: the id to go on from at 0, the number of links delivered at 8, the number of
// records at 10.
constexpr size_t kHeader = 12;
// Fixed part of a record; the name follows directly after it.
constexpr size_t kRecordHeader = 64;
// Ids carry the volume number in the top byte and the inode number in the low 56 bits, so
// 0x0300000000000010 is inode 16 of volume 3.
constexpr uint64_t kVolumeBits = 0xFF00000000000000ull;
constexpr uint64_t kNumberBits = 0x00FFFFFFFFFFFFFFull;
constexpr uint64_t kRootInode = 2;
constexpr uint64_t kPrivateDir = 3;
// As the next id, this says that nothing is left to list.
constexpr uint64_t kAllOnes = ~uint64_t{0};

// Does the work of the class's LogError with this file's kSource, so that the logged line numbers
// point here.
Result LogErr(api::IBaseLog* log, Result code, int line) {
    if (log != nullptr) {
        log->Error(int32_t(code), kSource, uint64_t(line));
    }
    return code;
}

// The extended field of `type` of an inode record, null when absent or
// when the fields do not fit the record.
const uint8_t* InodeField(const ApfsRecord& r, uint8_t type, uint16_t* size) {
    // The field count and the rest of the 4-byte blob header must be present before they are read.
    if (r.valueLength < kInoFieldCount + 4) {
        return nullptr;
    }
    const uint8_t* blob = r.value + kInoFieldCount;
    const size_t room = r.valueLength - kInoFieldCount;
    const uint16_t count = Le16(blob);
    // The values start after a table of 4-byte entries. With two fields of 13 and 40 bytes the
    // table ends at 12, the first value is at 12 and the second at 28.
    const size_t table = 4 + size_t{count} * 4;
    if (table > room) {
        return nullptr;
    }
    size_t at = table;
    for (uint16_t i = 0; i < count; ++i) {
        const uint8_t* f = blob + 4 + 4 * i;
        const uint16_t length = Le16(f + 2);
        // Tests the bare length and not the padded one, so a last value without its padding is
        // still accepted.
        if (at + length > room) {
            return nullptr;
        }
        if (f[0] == type) {
            *size = length;
            return blob + at;
        }
        // Each value is padded to a multiple of 8: 13 bytes take up 16.
        at += (size_t{length} + 7) & ~size_t{7};
    }
    return nullptr;
}

// Turns a Unix mode into attribute bits. The top four bits choose the kind: directory 0x10,
// regular file 0, symbolic link 0x400, and anything else the high bit.
uint32_t Attributes(uint16_t mode) {
    uint32_t a;
    switch (mode & 0xF000) {
        case 0x4000:
            a = 0x10;
            break;
        case 0x8000:
            a = 0;
            break;
        case 0xA000:
            a = 0x400;
            break;
        default:
            a = 0x80000000u;
            break;
    }
    // 0x92 is octal 222, the write bits of owner, group and others. With none set, bit 0 is added,
    // which is clear in all four values above: a regular file of mode 0444 gives 1, a directory of
    // mode 0755 stays 0x10.
    return (mode & 0x92) == 0 ? a + 1 : a;
}

// The output being filled.
struct Output {
    uint8_t* data;
    size_t capacity;
    // Records begin behind the header, whose fields are filled as the records are added.
    size_t used = kHeader;
    // Start, id and kind of the newest record are kept so that Full can take it back.
    size_t lastStart = 0;
    uint64_t lastId = 0;
    bool lastIsLink = false;

    // The count lives only in the reply itself, so there is no second copy to keep in step.
    uint16_t Count() const { return Le16(data + 10); }
    void SetNext(uint64_t id) { Put64(data, id); }
    void SetLinks(uint16_t n) { Put16(data + 8, n); }
    uint16_t Links() const { return Le16(data + 8); }
    // False when the record did not fit (it is then not written).
    bool Add(uint64_t id, uint64_t parent, uint32_t attributes, uint64_t size,
             const uint64_t times[4], const uint8_t* name, uint16_t nameLength, bool terminated,
             bool link = false) {
        // The closing zero belongs to the record but not to the name length: a terminated name of
        // 5 bytes gives a record of 70 bytes whose name length says 5.
        const uint16_t stored = uint16_t(nameLength + (terminated ? 1 : 0));
        const size_t length = kRecordHeader + stored;
        // Tested before anything is written, so a record that does not fit leaves the output and
        // its header as they were.
        if (used + length > capacity) {
            return false;
        }
        uint8_t* r = data + used;
        // Clears the unused bytes of the fixed part and provides the name's closing zero, which is
        // not copied below.
        std::memset(r, 0, length);
        Put16(r, uint16_t(length));
        Put16(r + 2, nameLength);
        Put64(r + 4, id);
        Put64(r + 12, parent);
        Put32(r + 20, attributes);
        Put64(r + 24, size);
        for (int i = 0; i < 4; ++i) {
            Put64(r + 32 + 8 * i, times[i]);
        }
        std::memcpy(r + kRecordHeader, name, nameLength);
        lastStart = used;
        lastId = id;
        lastIsLink = link;
        used += length;
        Put16(data + 10, uint16_t(Count() + 1));
        return true;
    }
    // The next record does not fit. The header already says where to go on,
    // unless the last record is the inode whose first link failed: that
    // inode goes and comes again with all its links. False when nothing
    // would be left: the output cannot hold the next record at all.
    bool Full(bool linkFailed) {
        // After a link, the header names the inode and the links already given, so nothing has to
        // be taken back.
        if (!linkFailed || lastIsLink) {
            return Count() != 0;
        }
        // Taking back the only record would leave an empty reply, and the same request would then
        // repeat without end.
        if (Count() <= 1) {
            return false;
        }
        // Wipes the dropped record, so that no stale bytes lie beyond the reported length.
        std::memset(data + lastStart, 0, used - lastStart);
        used = lastStart;
        Put16(data + 10, uint16_t(Count() - 1));
        // The id already carries its volume byte. Zero links makes the next call write the inode
        // record again before its links.
        SetNext(lastId);
        SetLinks(0);
        return true;
    }
};

}  // namespace

// The request is 12 bytes: start id at 0, links already delivered at 8, flags at 10. Its first ten
// bytes have the layout of a reply header, so a caller goes on by copying them over. Flag bit 0
// asks for dead inodes. One call lists from one volume only; the next id leads to the following
// volume.
Result CApfsFileSystem::OnGetInodeNames() {
    api::IBaseLog* log = m_pLog;
    CApfsSuperBlock* c = Container();
    // In this case the returned number is a count of records and not a length in bytes, and the
    // output buffer is not touched.
    if (m_ioIn == nullptr || m_ioInLength == 0) {
        // Without a request: how many records the trees hold.
        uint64_t records = 0;
        for (uint32_t v = 1; v < c->VolumesInUse(); ++v) {
            if (c->Volume(v)->FsTree() != nullptr) {
                records += c->Volume(v)->FsTree()->Count();
            }
        }
        *m_ioReturned = size_t(records);
        return api::kOk;
    }
    // 77 is the header of 12, a record's fixed 64 and one byte of name: the least that can hold a
    // record.
    if (m_ioInLength < 12 || m_ioOut == nullptr || m_ioOutLength < 77) {
        return LogErr(log, api::kErrInvalid, __LINE__);
    }
    const uint64_t start = Le64(m_ioIn);
    const uint16_t delivered = Le16(m_ioIn + 8);
    const uint16_t flags = Le16(m_ioIn + 10);
    const uint32_t volume = uint32_t(start >> 56);
    const uint64_t volumeByte = start & kVolumeBits;
    const uint32_t inUse = c->VolumesInUse();
    Output out{m_ioOut, m_ioOutLength};
    // Add raises the record count in place, so the header must start as zeros.
    std::memset(m_ioOut, 0, kHeader);
    *m_ioReturned = 0;
    if (volume >= inUse) {
        return LogErr(log, api::kErrNoMemory, __LINE__);
    }
    CApfsVolumeSb* v = c->Volume(volume);
    // Volume 0 is represented by the pseudo directory; a later one gets the highest inode number
    // in its own range, such as 0x03FFFFFFFFFFFFFF for volume 3.
    const uint64_t volumeEntry = volume == 0 ? kVolumesDirId : volumeByte | kNumberBits;
    const uint64_t zero[4] = {0, 0, 0, 0};
    // The volume's own entry comes only at the very start of a volume, where the inode number is
    // still 0. With a single volume, or in a listing of dead inodes, there is none.
    if ((start & kNumberBits) == 0 && inUse >= 2 && (flags & 1) == 0) {
        const char* name = volume == 0 ? "Vozd_Volumes"
                                       : reinterpret_cast<const char*>(v->SuperBlock() + kApsbName);
        // The name field may lack a terminator within the bound, so the length travels with it, to
        // the trace as well.
        const uint16_t length = uint16_t(strnlen(name, 255));
        out.Add(volumeEntry, volume == 0 ? 0 : kVolumesDirId, 0x0400001D, 0, zero,
                reinterpret_cast<const uint8_t*>(name), length, false);
        if (log != nullptr) {
            log->Trace(32, 8, "Volume %016llx: '%.*s'",
                       static_cast<unsigned long long>(volumeEntry), int(length), name);
        }
        // Moves the number past 0, so that a resumed call does not give the volume's entry a
        // second time.
        out.SetNext(volumeByte | kRootInode);
        out.SetLinks(0);
    }
    CApfsTree* tree = v->FsTree();
    if (tree == nullptr) {
        return LogErr(log, api::kErrNoMemory, __LINE__);
    }
    CApfsTreeEnum* e = nullptr;
    Result rc = tree->CreateEnumerator(&e);
    if (rc != api::kOk) {
        return LogErr(log, rc, __LINE__);
    }
    bool full = false;
    if ((flags & 1) != 0) {
        // Dead inodes: the entries of the private directory.
        rc = e->StartEnumByKey(KeyWord(kPrivateDir, kRecDirRecord), kSearchAbove);
        const uint64_t from = start & kNumberBits;
        while (rc == api::kOk && !full) {
            ApfsRecord r;
            rc = e->EnumNextPtr(&r);
            if (rc != api::kOk) {
                break;
            }
            const uint64_t word = Le64(r.key);
            if (word != KeyWord(kPrivateDir, kRecDirRecord)) {
                // The enumeration may begin just below the key.
                if (KeyWordId(word) < kPrivateDir ||
                    (KeyWordId(word) == kPrivateDir && KeyWordType(word) < kRecDirRecord)) {
                    continue;
                }
                // Keys are in order, so the first one beyond the private directory's entries ends
                // the listing as if the tree had ended.
                rc = api::kErrNothing;
                break;
            }
            // A value needs 18 bytes: the inode number, the time added and the 2-byte flags.
            if (r.keyLength < kDrecKeyName || r.valueLength < 18) {
                rc = api::kErrInconsistent;
                break;
            }
            const uint32_t lengthHash = Le32(r.key + kDrecKeyLengthHash);
            const uint16_t nameLength = uint16_t(lengthHash & kDrecLengthMask);
            // The name must lie within the key. Length 0 is refused because the terminator is
            // subtracted below, and 0 would wrap round to 65535.
            if (kDrecKeyName + size_t{nameLength} > r.keyLength || nameLength == 0) {
                rc = api::kErrInconsistent;
                break;
            }
            const uint64_t ino = Le64(r.value) & kNumberBits;
            if (ino < from) {
                continue;
            }
            const uint64_t added = Le64(r.value + 8);
            // The entry stores a single time, which stands for all four in the record.
            const uint64_t times[4] = {added, added, added, added};
            uint32_t attributes = 0;
            // The low four bits number the kinds as Unix directory entries do: 4 is a directory,
            // 10 a symbolic link, and 1, 2, 6 and 12 are the special files. A regular file, 8,
            // takes the default and keeps 0.
            switch (Le16(r.value + 16) & 0xF) {
                case 1:
                case 2:
                case 6:
                case 12:
                    attributes = 4;
                    break;
                case 4:
                    attributes = 0x10;
                    break;
                case 10:
                    attributes = 0x400;
                    break;
                default:
                    break;
            }
            // The stored name carries its terminator.
            if (!out.Add(volumeByte | ino, 3, attributes, 0, times, r.key + kDrecKeyName,
                         uint16_t(nameLength - 1), true)) {
                full = true;
                // Full(false), since no link records occur here. It fails when not even one record
                // fitted.
                if (!out.Full(false)) {
                    rc = api::kErrMoreData;
                }
                break;
            }
            out.SetNext(volumeByte | (ino + 1));
        }
        e->Destroy();
        // Returned without logging and with length 0: the caller needs a larger buffer, and
        // nothing is wrong with the volume.
        if (rc == api::kErrMoreData) {
            *m_ioReturned = 0;
            return rc;
        }
        // A full piece keeps the next id that the last record set. Otherwise the directory has
        // been read to its end, which only kErrNothing may signal.
        if (!full) {
            if (rc != api::kErrNothing) {
                return LogErr(log, rc, __LINE__);
            }
            out.SetNext(kAllOnes);
        }
        *m_ioReturned = out.used;
        return api::kOk;
    }
    uint64_t first = start & kNumberBits;
    // A start number of 0 means the beginning of the volume, where listing starts at the root
    // directory's inode.
    if (first == 0) {
        first = kRootInode;
    }
    // Starts at the inode record even when only links remain to be given, because the links need
    // the inode's name, parent, size and times.
    rc = e->StartEnumByKey(KeyWord(first, kRecInode), kSearchAbove);
    // The inode whose links are being listed.
    uint64_t lastIno = 0;
    uint64_t lastParent = 0;
    uint64_t lastSize = 0;
    uint64_t lastTimes[4] = {0, 0, 0, 0};
    const uint8_t* lastName = nullptr;
    uint16_t lastNameLength = 0;
    // Later link records are compared with the inode's name, so it is copied and does not depend
    // on its own record. Names are cut to 255 bytes to fit.
    uint8_t nameCopy[256];
    // Links still to be passed over, for the inode at which the last piece ended.
    uint16_t skipLinks = delivered;
    while (rc == api::kOk && !full) {
        ApfsRecord r;
        rc = e->EnumNextPtr(&r);
        if (rc != api::kOk) {
            break;
        }
        if (r.keyLength < 8) {
            rc = api::kErrInconsistent;
            break;
        }
        const uint64_t word = Le64(r.key);
        const uint64_t id = KeyWordId(word);
        if (id < first) {
            continue;  // the enumeration may begin just below the key
        }
        // A break inside the switch leaves only the switch; errors and a full output stop the loop
        // through rc and `full` in its condition.
        switch (KeyWordType(word)) {
            case kRecInode: {
                // The fixed fields read below all need the value to reach at least this far.
                if (r.valueLength < kInoFieldCount) {
                    rc = api::kErrInconsistent;
                    break;
                }
                uint16_t nameLength = 0;
                const uint8_t* name = InodeField(r, kFieldName, &nameLength);
                // The stored terminator is not part of the name; dropping it here lets the
                // comparison with link names work on bare names.
                if (name != nullptr && nameLength != 0 && name[nameLength - 1] == 0) {
                    --nameLength;
                }
                if (name == nullptr) {
                    nameLength = 0;
                }
                nameLength = std::min<uint16_t>(nameLength, 255);
                uint16_t fieldSize = 0;
                const uint8_t* dstream = InodeField(r, kFieldDataStream, &fieldSize);
                lastIno = id;
                // The size is the first word of the data-stream field; an inode without that field
                // counts as 0.
                lastSize = dstream != nullptr && fieldSize >= 8 ? Le64(dstream) : 0;
                lastParent = Le64(r.value + kInoParent);
                lastTimes[0] = Le64(r.value + kInoCreateTime);
                lastTimes[1] = Le64(r.value + kInoModTime);
                lastTimes[2] = Le64(r.value + kInoChangeTime);
                lastTimes[3] = Le64(r.value + kInoAccessTime);
                // Without a name the length is 0, and the buffer serves as its own source so that
                // memcpy is not given a null pointer.
                std::memcpy(nameCopy, name != nullptr ? name : nameCopy, nameLength);
                lastName = nameCopy;
                lastNameLength = nameLength;
                // When links were already delivered, the inode record went out in an earlier
                // piece. Its details are kept for the links still to come, but it is not written
                // again.
                if (delivered != 0 && id <= (start & kNumberBits)) {
                    break;
                }
                // A new inode has had none of its links delivered, so no leftover skip count may
                // reach it.
                skipLinks = 0;
                uint64_t parent = volumeByte | lastParent;
                if (volume >= 1 && (lastParent == 1 || lastParent == 2)) {
                    parent = kVolumesDirId;
                }
                const uint16_t mode = Le16(r.value + kInoMode);
                if (!out.Add(volumeByte | id, parent, Attributes(mode), lastSize, lastTimes,
                             lastName, lastNameLength, false)) {
                    full = true;
                    if (!out.Full(false)) {
                        rc = api::kErrMoreData;
                    }
                    break;
                }
                if (log != nullptr) {
                    log->Trace(32, 8, "Inode %llx: Parent=%llx, Size=%llx '%.*s'",
                               static_cast<unsigned long long>(volumeByte | id),
                               static_cast<unsigned long long>(parent),
                               static_cast<unsigned long long>(lastSize), int(lastNameLength),
                               reinterpret_cast<const char*>(lastName));
                }
                // Goes on at the next number, so a gap in the numbering does no harm. A link that
                // follows sets this back to the inode itself.
                out.SetNext(volumeByte | (id + 1));
                out.SetLinks(0);
                break;
            }
            case kRecSiblingLink: {
                // A link is listed only together with its inode, whose size and times it borrows.
                if (id != lastIno) {
                    break;
                }
                // Eight bytes of parent and two of name length come before the name.
                if (r.valueLength < 10) {
                    rc = api::kErrInconsistent;
                    break;
                }
                const uint64_t parentNumber = Le64(r.value);
                uint16_t nameLength = Le16(r.value + 8);
                if (size_t{10} + nameLength > r.valueLength) {
                    rc = api::kErrInconsistent;
                    break;
                }
                const uint8_t* name = r.value + 10;
                if (nameLength != 0 && name[nameLength - 1] == 0) {
                    --nameLength;
                }
                // The inode record already gave its primary name, which is also stored among the
                // links and must not appear twice. A link parent of 2 also matches an inode parent
                // below 2.
                const bool sameParent =
                    parentNumber == lastParent || (parentNumber == 2 && lastParent <= 2);
                if (sameParent && nameLength == lastNameLength &&
                    std::memcmp(name, lastName, nameLength) == 0) {
                    break;
                }
                // Delivered links are counted without the primary name.
                if (skipLinks != 0) {
                    // With 3 links delivered, the first three that are not the primary name are
                    // passed over and the fourth is written.
                    --skipLinks;
                    break;
                }
                const uint64_t parent =
                    volume != 0 && parentNumber == 2 ? volumeEntry : volumeByte | parentNumber;
                // The record has the inode's own id but the link's parent and name; its last
                // argument lets Full tell it from an inode record.
                if (!out.Add(volumeByte | id, parent, 0x400, lastSize, lastTimes, name, nameLength,
                             false, true)) {
                    full = true;
                    // Straight after an inode record the header points to the next inode, and
                    // stopping there would lose these links. Full(true) therefore takes the inode
                    // back, so that it returns with them.
                    if (!out.Full(true)) {
                        rc = api::kErrMoreData;
                    }
                    break;
                }
                if (log != nullptr) {
                    log->Trace(32, 8, "Link %llx -> %llx: Parent=%llx, Size=%llx '%.*s'",
                               static_cast<unsigned long long>(volumeByte | id),
                               static_cast<unsigned long long>(volumeByte | lastIno),
                               static_cast<unsigned long long>(parent),
                               static_cast<unsigned long long>(lastSize), int(nameLength),
                               reinterpret_cast<const char*>(name));
                }
                // Points back at the inode, because more of its links may follow; the link count
                // says where among them to go on.
                out.SetNext(volumeByte | lastIno);
                out.SetLinks(uint16_t(out.Links() + 1));
                break;
            }
            case kRecFileExtent:
                if (lastSize == 0 && id == lastIno && r.valueLength >= 8) {
                    // The top byte of this word holds flags. The mask for inode numbers has the
                    // same value as the one for extent lengths and removes them.
                    lastSize = Le64(r.value) & kNumberBits;
                    if (log != nullptr) {
                        log->Trace(32, 8, "LastInode %llx Bytes = %llx",
                                   static_cast<unsigned long long>(lastIno),
                                   static_cast<unsigned long long>(lastSize));
                    }
                }
                break;
            default:
                break;
        }
    }
    e->Destroy();
    if (rc == api::kErrMoreData) {
        *m_ioReturned = 0;
        return rc;
    }
    if (!full) {
        if (rc != api::kErrNothing && rc != api::kOk) {
            return LogErr(log, rc, __LINE__);
        }
        // The start of the next volume has inode number 0, which makes the next call begin with
        // that volume's own entry: after volume 1 of 3 it is 0x0200000000000000. After the last
        // volume it is all ones.
        out.SetNext(inUse < 2 || volume + 1 >= inUse ? kAllOnes : uint64_t(volume + 1) << 56);
        out.SetLinks(0);
    }
    *m_ioReturned = out.used;
    return api::kOk;
}

}  // namespace VOZD::apfs
