// The operations that change or list an exFAT directory: creating entry
// sets, opening, deleting, renaming and moving, enumeration and counting.
#include <cstring>

#include "core/api/result_codes.h"
#include "vozd/src/exfat/exfat_dir_internal.h"
#include "vozd/src/exfat/exfat_fs.h"
#include "vozd/src/fat_time.h"
#include "vozd/src/unicode_string.h"

namespace VOZD {

namespace {

// Stands for a time source without a usable bias: CreateEx then converts the time with a bias of 0
// and leaves the three UTC offset bytes at 0.
constexpr int32_t kNoBias = 0xF00000;

// File type bits of a POSIX mode in octal. Create compares them with mode & kModeTypeMask, so the
// permission bits must be masked off first: 0060644 is a block device with permissions 0644.
constexpr uint16_t kModeFifo = 0010000;
constexpr uint16_t kModeChar = 0020000;
constexpr uint16_t kModeBlock = 0060000;
constexpr uint16_t kModeSocket = 0140000;

// The length is tested before the units are read, so name[1] is touched only for a two-unit name.
// CreateEx refuses both names, as "." and ".." may not be stored as exFAT entries.
bool IsDotName(const uint16_t* name, uint32_t length) {
    return (length == 1 && name[0] == '.') || (length == 2 && name[0] == '.' && name[1] == '.');
}

// The registry node is a member of each concrete class, not of CFSObject, so IsDir() has to choose
// the cast. The node lives inside the object and is valid only as long as the object is.
exFatNamePos* NameOf(CFSObject* object) {
    if (object->IsDir())
        return &static_cast<CDirExFat*>(object)->m_name;
    return &static_cast<CFileExFat*>(object)->m_name;
}

// Returns a reference to the pointer so that Unlink can set it through the same call that tests
// it. Null means the object still has its set in a directory; otherwise it points to the copy of
// the entries that Unlink took.
uint8_t*& DeletedOf(CFSObject* object) {
    if (object->IsDir())
        return static_cast<CDirExFat*>(object)->m_deleted;
    return static_cast<CFileExFat*>(object)->m_deleted;
}

// Frees a run of clusters taken for a set that was never written.
void FreeRun(CFileSystemExFat* fs, uint32_t first, uint32_t count) {
    // A set without data, such as an empty file or a renamed one, reaches the error paths with a
    // count of 0 and has nothing to give back.
    if (count == 0)
        return;
    // DeAllocateClusters takes a run map, so the single run is wrapped in a temporary one that
    // starts at cluster index 0 of the data.
    CRunMapperT<uint32_t> map(fs->MemMgr(), CRunMapperT<uint32_t>::kNoLimit);
    if (map.AddEntry(0, first, count))
        fs->DeAllocateClusters(&map, 0, false, nullptr);
}

// State passed through EnumerateEntries to OnFindNext. The callback sets found only after info is
// completely filled, which lets FindNext tell a hit from an enumeration that ran to its end.
struct FindContext {
    CExFatEnum* numerator;
    FileInfo* info;
    bool found;
};

// State for OnSubDirsCount. Each pointer may be null when the caller does not want that answer,
// and which ones are null decides whether the scan can stop at the first file set.
struct CountContext {
    bool* empty;
    uint64_t* dirs;
    uint64_t* files;
};

}  // namespace

// ---- creating ---------------------------------------------------------------

Result CDirExFat::CreateEx(uint8_t kind, const void* name, uint32_t length, uint16_t attributes,
                           CDirExFat* source, uint32_t sourceOffset, uint64_t initialSize,
                           CFSObject** out, uint64_t* pos) {
    // Cleared before the first check, so a caller that ignores the result code of a failed call
    // still finds null here.
    if (out != nullptr)
        *out = nullptr;
    if (length == 0 || name == nullptr)
        return m_fs->Report(api::kErrInvalid, __LINE__);
    if (m_fs->IsReadOnly())
        return api::kErrReadOnly;
    // A directory that was unlinked while somebody held it open keeps its object, but new sets may
    // no longer be put in it.
    if (m_deleted != nullptr)
        return m_fs->Report(api::kErrNotConnected, __LINE__);
    CUnicodeString text(m_fs->MemMgr());
    Result r = text.Init(kind, name, length, m_fs->GetStringManager(), false);
    if (r != api::kOk)
        return r == api::kErrNameTooLong ? r : m_fs->Report(r, __LINE__);
    const uint16_t* units = text.Buffer();
    // The checks run on the converted UTF-16 text, so the limit counts UTF-16 units and not the
    // bytes or characters of the caller's encoding.
    const uint32_t count = text.Length();
    if (count == 0 || IsDotName(units, count))
        return api::kErrBadValue;
    if (count > kExFatMaxName)
        return api::kErrNameTooLong;
    if (!IsValidUnicodeString(units, count, false))
        return api::kErrBadValue;

    // Names are unique up to case in a directory; a set renamed in place is
    // not compared with itself.
    exFatDirEntry* found = nullptr;
    uint32_t foundOffset = 0;
    // In a rename within this directory the old set is skipped, so "readme" can become "README"
    // although both fold to the same name. For a move, the source offset means nothing in this
    // directory, and ~0u matches no set.
    r = ExFatFindName(this, units, count, &found, nullptr, &foundOffset, nullptr, kCompareFolded,
                      source == this ? sourceOffset : ~0u);
    if (r != api::kOk)
        return r;
    if (found != nullptr)
        return api::kErrExists;

    // Both entries are built in local copies. For a new object they start as zeros, so reserved
    // fields are written as 0; for a rename they are overwritten with the source set below.
    exFatDirEntry file = {};
    exFatDirEntry stream = {};
    if (source != nullptr) {
        exFatDirEntry* f = nullptr;
        exFatDirEntry* s = nullptr;
        r = ExFatCheckSet(source, sourceOffset, &f, &s);
        if (r == api::kErrInconsistent)
            m_fs->MarkFsError();
        if (r != api::kOk)
            return m_fs->Report(r, __LINE__);
        // A rename carries over times, attributes, first cluster and sizes by copying both
        // entries. Only the secondary count, name length, name hash and checksum are set anew
        // further down, so the data itself is not moved.
        file = *f;
        stream = *s;
    }

    // Rounds up to whole name entries of 15 units. A name of 16 units gives (16 + 14) / 15 = 2
    // name entries, 3 secondary entries with the stream, and a set of 4 slots or 128 bytes with
    // the file entry.
    const uint32_t nameEntries = (count + kExFatNameUnitsPerEntry - 1) / kExFatNameUnitsPerEntry;
    const uint32_t secondary = nameEntries + 1;
    uint32_t offset = 0;
    // The slots are found before any cluster is taken, so a directory without room fails here with
    // no allocation to undo.
    r = LookForFreeEntries(secondary + 1, &offset);
    if (r != api::kOk)
        return m_fs->Report(r, __LINE__);

    const bool ordered = (m_fs->GetMountFlags() & kExFatMountOrdered) != 0;
    const bool isDir = (attributes & kExFatAttrDirectory) != 0;
    uint32_t dataFirst = 0;
    uint32_t dataClusters = 0;
    if (source == nullptr) {
        uint64_t size = 0;
        if (isDir || initialSize != 0) {
            const uint32_t clusterSize = m_fs->ClusterSize();
            uint32_t want = 0;
            uint32_t flags = 1;
            if (isDir) {
                // A new directory starts with at least 4096 bytes: 8 clusters when they are 512
                // bytes, 4 at 1024, and a single one from 4096 upwards.
                want = clusterSize >= 4096 ? 1 : 4096 / clusterSize;
                // Flag 2 is left out in just one case: the caller takes the object and the mount
                // is not ordered. That is the same case in which the new directory's name node
                // goes on the dirty list at the end, so the two conditions have to be changed
                // together.
                if (!(out != nullptr && !ordered))
                    flags |= 2;
            } else {
                // Rounded up in 64 bits and compared with the volume's cluster count before it is
                // narrowed, so a huge initial size cannot wrap to a small request. With 4096-byte
                // clusters, 24 bytes need (24 + 4095) >> 12 = 1 cluster.
                const uint64_t clusters = (initialSize + clusterSize - 1) >> m_fs->ClusterShift();
                if (clusters > m_fs->ClusterCount())
                    return m_fs->Report(api::kErrFormatLimit, __LINE__);
                want = uint32_t(clusters);
            }
            // Hides the name-length parameter within this block; here it receives the number of
            // clusters that were obtained.
            uint32_t length = 0;
            r = m_fs->LookForFreeSpace(0, want, &dataFirst, &length, flags);
            if (r != api::kOk)
                return m_fs->Report(r, __LINE__);
            dataClusters = length;
            // A directory's size is the whole of the clusters it got, since its entries fill
            // complete clusters. A file keeps the exact byte count that was asked for.
            size = isDir ? uint64_t(length) << m_fs->ClusterShift() : initialSize;
            // The clusters form one contiguous run, so the stream is marked as needing no FAT
            // chain: first cluster and length alone describe the data.
            stream.stream.GeneralSecondaryFlags = kExFatAllocationPossible | kExFatNoFatChain;
            stream.stream.FirstCluster = dataFirst;
            stream.stream.DataLength = size;
            stream.stream.ValidDataLength = size;
        } else {
            // An empty file has no first cluster and no length, so there is no run that the
            // no-chain flag could describe. Both fields keep their zeros.
            stream.stream.GeneralSecondaryFlags = kExFatAllocationPossible;
        }

        // Times: local time with its offset when the time source has a bias.
        const uint64_t now =
            m_fs->GetTimeSource() != nullptr ? uint64_t(m_fs->GetTimeSource()->Time()) : kFatEpoch;
        // The bias is in minutes and is subtracted from UTC to get local time, the opposite sign
        // of the offset that exFAT stores.
        const int32_t bias =
            m_fs->GetTimeSource() != nullptr ? m_fs->GetTimeSource()->GetBias() : kNoBias;
        uint8_t offsetByte = 0;
        int32_t convertBias = 0;
        if (bias != kNoBias) {
            convertBias = bias;
            // Bit 7 marks the offset as valid, and the low seven bits hold it in signed quarter
            // hours. A bias of -120 gives 120 / 15 = 8 and the byte 0x88; a bias of 300 gives -20,
            // which is 0x6C in seven bits, and the byte 0xEC.
            offsetByte = uint8_t(0x80 | ((-bias / 15) & 0x7F));
        }
        uint8_t ms10 = 0;
        const uint32_t stamp = VOZD2FatTs(now, convertBias, &ms10);
        // The access time has no 10 ms field, so a remainder that would be lost moves it up to the
        // next two-second step, which keeps it from being earlier than the creation time.
        uint32_t access = stamp;
        if (ms10 != 0) {
            // The low five bits count two-second steps and 29 is the last valid value. Adding 1
            // there would produce 30, that is 60 seconds, so near the end of the minute the
            // converter is called again instead of adding by hand.
            if ((stamp & 0x1F) >= 28)
                access = VOZD2FatTs(now, convertBias, nullptr);
            else
                access = stamp + 1;
        }
        file.EntryType = kExFatEntryFile;
        // Each newly created object gets the archive attribute, directories included. A renamed
        // set keeps the attributes it was copied with, as this block is skipped for it.
        file.file.FileAttributes = uint16_t(attributes | kExFatAttrArchive);
        file.file.LastModifiedTimestamp = stamp;
        file.file.LastModified10msIncrement = ms10;
        file.file.LastModifiedUtcOffset = offsetByte;
        file.file.LastAccessedTimestamp = access;
        file.file.LastAccessedUtcOffset = offsetByte;
        file.file.CreateTimestamp = stamp;
        file.file.Create10msIncrement = ms10;
        file.file.CreateUtcOffset = offsetByte;
        stream.EntryType = kExFatEntryStream;
    }
    // The narrowing casts hold because count was limited to 255 above: that gives at most 17 name
    // entries and 18 secondary entries.
    file.file.SecondaryCount = uint8_t(secondary);
    stream.stream.NameLength = uint8_t(count);
    stream.stream.NameHash = ExFatNameHash(units, count, m_fs->UpCase());

    // The finished set, then its checksum; the unused tail of the last name
    // entry keeps what the slot held.
    uint8_t set[(kExFatMaxName / kExFatNameUnitsPerEntry + 3) * 32];
    const uint32_t setBytes = 32 * (secondary + 1);
    // The name entries are only read here and completed in the local buffer. A slot that cannot be
    // read therefore ends the call before the directory was changed, and the clusters just taken
    // are freed.
    for (uint32_t i = 2; i <= secondary; ++i) {
        exFatDirEntry* slot = nullptr;
        r = GetEntryByOff(offset + 32 * i, &slot, nullptr, nullptr);
        if (r != api::kOk) {
            FreeRun(m_fs, dataFirst, dataClusters);
            return m_fs->Report(r, __LINE__);
        }
        exFatDirEntry e = *slot;
        e.EntryType = kExFatEntryName;
        e.name.GeneralSecondaryFlags = 0;
        // Entry 2 holds the first name part, so i = 3 starts at unit 15. For a name of 16 units it
        // copies the single remaining unit.
        const uint32_t from = (i - 2) * kExFatNameUnitsPerEntry;
        uint32_t n = count - from;
        if (n > kExFatNameUnitsPerEntry)
            n = kExFatNameUnitsPerEntry;
        std::memcpy(e.name.FileName, units + from, n * 2);
        std::memcpy(set + 32 * i, &e, 32);
    }
    std::memcpy(set, &file, 32);
    std::memcpy(set + 32, &stream, 32);
    // Must follow every other change to the set, name entries included, since the checksum covers
    // all of its entries. After a rename the copied file entry still holds the old sum until this
    // one replaces it.
    const uint16_t sum = ExFatSetChecksum(set, setBytes);
    reinterpret_cast<exFatDirEntry*>(set)->file.SetChecksum = sum;
    // Now the set goes into the directory, each slot fetched through ExFatGetEntryChanged so that
    // its block is marked changed. Writing through the plain pointer from GetEntryByOff would
    // leave the change unrecorded.
    for (uint32_t i = 0; i <= secondary; ++i) {
        exFatDirEntry* slot = nullptr;
        r = ExFatGetEntryChanged(this, offset + 32 * i, &slot);
        if (r != api::kOk) {
            FreeRun(m_fs, dataFirst, dataClusters);
            return m_fs->Report(r, __LINE__);
        }
        std::memcpy(slot, set + 32 * i, 32);
    }
    // The slots are claimed only after all of them were written, so a failure in the loop above
    // leaves them free in the slot map.
    MarkEntriesAsUsed(secondary + 1, offset);
    if (ordered) {
        r = FlushOrder(1);
        if (r != api::kOk)
            return m_fs->Report(r, __LINE__);
    }
    // Given nothing but the offset, so it has to run after the set is in place. Later lookups
    // through ExFatFindName depend on this hash.
    r = TreeAddNameHash(nullptr, 0, offset);
    if (r != api::kOk)
        return m_fs->Report(r, __LINE__);
    const uint64_t position = ExFatPosition(this, offset);
    if (pos != nullptr)
        *pos = position;
    // Rename and callers that want no object stop here: the set exists, and no object is created
    // for it.
    if (out == nullptr)
        return api::kOk;
    exFatDirEntry* f = nullptr;
    r = GetEntryByOff(offset, &f, nullptr, nullptr);
    if (r != api::kOk)
        return m_fs->Report(r, __LINE__);
    // OpenEx works on copies, so it does not depend on a pointer into the directory's entries
    // while it creates and links the object.
    const exFatDirEntry fileCopy = *f;
    CFSObject* object = nullptr;
    r = OpenEx(const_cast<exFatDirEntry*>(&fileCopy), &stream, 32, position, &object);
    if (r != api::kOk)
        return m_fs->Report(r, __LINE__);
    // Applies to a directory made just now. A renamed directory already has its contents, and
    // Rename passes no out pointer anyway.
    if (object->IsDir() && source == nullptr) {
        auto* dir = static_cast<CDirExFat*>(object);
        r = dir->ReadDir(&stream);
        if (r != api::kOk) {
            dir->Flush(true);
            return m_fs->Report(r, __LINE__);
        }
        if (ordered)
            dir->m_initSize = dir->m_size;
        else
            m_fs->AddDirty(&dir->m_name);
    }
    *out = object;
    return api::kOk;
}

Result CDirExFat::Create(uint8_t kind, const void* name, uint32_t length, uint16_t mode,
                         uint32_t value1, uint32_t value2, const void* data, uint32_t dataLength,
                         CFSObject** inout) {
    (void)value1;
    (void)value2;
    // Read-only is set when no one has write permission: mode 0444 sets it, while 0644 does not.
    // The other permission bits are not used here.
    uint16_t attributes = (mode & 0222) == 0 ? kExFatAttrReadOnly : 0;
    const uint16_t type = mode & kModeTypeMask;
    if (type == kModeDir)
        attributes |= kExFatAttrDirectory;
    uint8_t device[24];
    void* link = nullptr;
    const uint8_t* content = nullptr;
    uint32_t contentLength = 0;
    static const uint8_t kZero = 0;
    switch (type) {
        case kModeFifo:
            attributes |= kExFatAttrSystem;
            EXDIR_TRACE(m_fs, 16, "Create fifo");
            break;
        case kModeSocket:
            attributes |= kExFatAttrSystem;
            // A socket is stored as a system file with one zero byte, a fifo as a system file with
            // no content. The length is what tells the two apart.
            content = &kZero;
            contentLength = 1;
            EXDIR_TRACE(m_fs, 16, "Create socket");
            break;
        case kModeSymLink: {
            // Without a target text the call is treated as a hard link to the object in inout,
            // which Link answers with kErrNotSupported.
            if (data == nullptr || dataLength == 0)
                return Link(inout != nullptr ? *inout : nullptr, kind, name, length);
            attributes = uint16_t(kExFatAttrSystem | ((mode & 0222) == 0 ? kExFatAttrReadOnly : 0));
            // The target as a terminated UTF-8 text.
            uint32_t n = dataLength;
            const auto* bytes = static_cast<const char*>(data);
            // Trailing zero bytes from the caller are dropped and exactly one is added back, so
            // "abc" passed with or without its terminator yields the same link. The limit of 4095
            // leaves room for that terminator in the buffer.
            while (n != 0 && bytes[n - 1] == 0)
                --n;
            if (n == 0 || n > 4095)
                return api::kErrBadValue;
            char target[4096];
            std::memcpy(target, bytes, n);
            target[n] = 0;
            EXDIR_TRACE(m_fs, 16, "Create symlink \"%s\"", target);
            uint32_t linkLength = 0;
            const Result r = m_fs->CreateIntxLink(target, n + 1, &link, &linkLength);
            if (r != api::kOk || link == nullptr) {
                m_fs->Report(api::kErrBadValue, __LINE__);
                return api::kErrBadValue;
            }
            content = static_cast<const uint8_t*>(link);
            contentLength = linkLength;
            break;
        }
        case kModeBlock:
        case kModeChar: {
            if (data == nullptr || dataLength < 2)
                return m_fs->Report(api::kErrInvalid, __LINE__);
            uint16_t number = 0;
            std::memcpy(&number, data, 2);
            attributes |= 0x40;
            // The content is 24 bytes: an 8-byte magic that tells block from character devices,
            // then the low and the high byte of the number, each widened to 8 bytes.
            std::memcpy(device, type == kModeBlock ? kExFatBlkMagic : kExFatChrMagic, 8);
            const uint64_t low = number & 0xFF;
            const uint64_t high = number >> 8;
            std::memcpy(device + 8, &low, 8);
            std::memcpy(device + 16, &high, 8);
            content = device;
            contentLength = 24;
            EXDIR_TRACE(m_fs, 16, type == kModeBlock ? "Create block dev=%x" : "Create char dev=%x",
                        number);
            EXDIR_TRACE(m_fs, 16, "Create %x", attributes);
            break;
        }
        default:
            break;
    }
    CFSObject* object = nullptr;
    // The content length is passed as the initial size, so clusters are already allocated when
    // Write fills them. The object is requested even if the caller wants none, because the content
    // is written through it.
    Result r =
        CreateEx(kind, name, length, attributes, nullptr, 0, contentLength, &object, nullptr);
    if (r != api::kOk) {
        m_fs->MemMgr()->Free(link);
        return r == api::kErrExists ? r : m_fs->Report(r, __LINE__);
    }
    // Ordinary files, fifos and directories have no content and skip this step. A short write
    // counts as a failure too.
    if (!object->IsDir() && contentLength != 0) {
        size_t done = 0;
        r = static_cast<CFileExFat*>(object)->Write(0, &done, content, contentLength);
        if (r == api::kOk && done != contentLength)
            r = api::kErrWrite;
        // The set is already in the directory at this point, so it is unlinked again; otherwise a
        // device or link with incomplete content would remain under the name.
        if (r != api::kOk) {
            m_fs->MemMgr()->Free(link);
            (void)Unlink(kind, name, length, object);
            return m_fs->Report(r, __LINE__);
        }
    }
    // The link buffer is needed until the write is done, because content points into it.
    m_fs->MemMgr()->Free(link);
    // The caller receives the object if it passed a place for it. Otherwise an object that nobody
    // has open goes to Flush(true), as in the other methods here that let go of an object.
    if (inout != nullptr)
        *inout = object;
    else if (object->GetOpenCount() <= 0)
        object->Flush(true);
    return api::kOk;
}

Result CDirExFat::CreateDir(uint8_t kind, const void* name, uint32_t length, CDir** out) {
    EXDIR_TRACE(m_fs, 16, "CreateDir %s\n", GetNameA(m_fs, kind, name, length));
    CFSObject* object = nullptr;
    // Without an out pointer CreateEx gets null as well, so the directory is written but no object
    // is created for it.
    const Result r = CreateEx(kind, name, length, kExFatAttrDirectory, nullptr, 0, 0,
                              out != nullptr ? &object : nullptr, nullptr);
    if (out != nullptr)
        *out = r == api::kOk ? static_cast<CDir*>(object) : nullptr;
    return r;
}

Result CDirExFat::CreateFile(uint8_t kind, const void* name, uint32_t length, CFile** out) {
    EXDIR_TRACE(m_fs, 16, "CreateFile %s\n", GetNameA(m_fs, kind, name, length));
    CFSObject* object = nullptr;
    const Result r =
        CreateEx(kind, name, length, 0, nullptr, 0, 0, out != nullptr ? &object : nullptr, nullptr);
    if (out != nullptr)
        *out = r == api::kOk ? static_cast<CFile*>(object) : nullptr;
    return r;
}

// ---- opening ----------------------------------------------------------------

Result CDirExFat::Open(uint8_t kind, const void* name, uint32_t length, CFSObject** out,
                       FileInfo* info) {
    *out = nullptr;
    if (length == 0 || name == nullptr)
        return m_fs->Report(api::kErrInvalid, __LINE__);
    exFatDirEntry* file = nullptr;
    uint32_t left = 0;
    uint32_t offset = 0;
    uint64_t pos = 0;
    Result r = FindDirEntry(kind, name, length, &file, &left, &offset, &pos, kCompareFolded);
    if (r != api::kOk)
        return r;
    // A missing name is not an error of FindDirEntry: it returns kOk with a null entry, so both
    // values have to be checked.
    if (file == nullptr)
        return api::kErrNotFound;
    exFatDirEntry* f = nullptr;
    exFatDirEntry* s = nullptr;
    // The lookup only yields the place of the set. The full check here gives the stream entry too
    // and keeps a damaged set from being turned into an object.
    r = ExFatCheckSet(this, offset, &f, &s);
    if (r != api::kOk)
        return m_fs->Report(r, __LINE__);
    exFatDirEntry fileCopy = *f;
    exFatDirEntry streamCopy = *s;
    r = OpenEx(&fileCopy, &streamCopy, 32, pos, out);
    if (r != api::kOk)
        return m_fs->Report(r, __LINE__);
    if (info != nullptr) {
        r = (*out)->GetObjectInfo(info);
        if (r != api::kOk)
            return m_fs->Report(r, __LINE__);
    }
    return api::kOk;
}

Result CDirExFat::OpenEx(exFatDirEntry* file, exFatDirEntry* stream, uint32_t left, uint64_t pos,
                         CFSObject** out) {
    *out = nullptr;
    const bool isDir = (file->file.FileAttributes & kExFatAttrDirectory) != 0;
    // There is one object for each position, so a second open of the same set returns the first
    // object with its current state and does not build a rival. This works only while the registry
    // follows each rename and delete.
    if (exFatNamePos* open = m_fs->FindNameByPos(pos); open != nullptr && open->object != nullptr) {
        CFSObject* object = open->object;
        if (DeletedOf(object) != nullptr)
            return api::kErrExists;
        // The entry and the object registered at its position disagree on the type. Returning the
        // object would lead callers such as OpenDir to a wrong cast, so the volume is marked as
        // damaged instead.
        if (object->IsDir() != isDir) {
            EXDIR_TRACE(
                m_fs, 2,
                isDir ? "Found file r=%x,%p instead of dir" : "Found dir r=%x,%p instead of file",
                open->id, static_cast<void*>(object));
            m_fs->MarkFsError();
            return api::kErrInconsistent;
        }
        // The object may still hang under another parent object, so it is relinked to the
        // directory through which it was just found.
        if (object->GetParent() != this)
            Relink(object);
        *out = object;
        return api::kOk;
    }
    if (isDir) {
        // A directory whose clusters are those of an ancestor is a cycle.
        const uint32_t first = stream->stream.FirstCluster;
        for (const CDirExFat* walk = this; walk != nullptr; walk = ExFatParent(walk)) {
            // The walk starts with this directory and goes up to the one without a parent. If the
            // ancestors start at clusters 5 and 9, a child directory that claims cluster 5 is
            // refused. A first cluster of 0 is refused as well, since a directory needs data.
            if (first == 0 || walk->m_firstCluster == first) {
                m_fs->MarkFsError();
                return m_fs->Report(api::kErrInconsistent, __LINE__);
            }
        }
    }
    const uint32_t id = m_fs->GetNextId();
    CFSObject* object = nullptr;
    Result r = api::kOk;
    if (isDir) {
        CDirExFat* dir = CDirExFat::New(m_fs, this, pos, id);
        if (dir == nullptr)
            return m_fs->Report(api::kErrNoMemory, __LINE__);
        r = dir->Init(stream, left);
        object = dir;
    } else {
        CFileExFat* f = CFileExFat::New(m_fs, this, pos, id);
        if (f == nullptr)
            return m_fs->Report(api::kErrNoMemory, __LINE__);
        r = f->Init(stream, left);
        object = f;
    }
    // A failed Init comes before the registry and the child list know the object, so destroying it
    // is enough and no link to it stays behind.
    if (r != api::kOk) {
        object->Destroy();
        return m_fs->Report(r, __LINE__);
    }
    // Registration by position is what makes later opens, Rename and GetFSObjID find this object.
    if (m_fs->FindNameByPos(pos) == nullptr)
        m_fs->InsertName(NameOf(object));
    LinkChild(object);
    *out = object;
    return api::kOk;
}

Result CDirExFat::OpenDir(uint8_t kind, const void* name, uint32_t length, CDir** out) {
    *out = nullptr;
    CFSObject* object = nullptr;
    const Result r = Open(kind, name, length, &object, nullptr);
    if (r != api::kOk)
        return r;
    // The object was opened before its type was known. If nobody else has it open it is let go
    // again, and the wrong type is reported as a missing name.
    if (!object->IsDir()) {
        if (object->GetOpenCount() <= 0)
            object->Flush(true);
        return api::kErrNotFound;
    }
    *out = static_cast<CDir*>(object);
    return api::kOk;
}

Result CDirExFat::OpenFile(uint8_t kind, const void* name, uint32_t length, CFile** out) {
    *out = nullptr;
    CFSObject* object = nullptr;
    const Result r = Open(kind, name, length, &object, nullptr);
    if (r != api::kOk)
        return r;
    if (!object->IsFile()) {
        if (object->GetOpenCount() <= 0)
            object->Flush(true);
        return api::kErrNotFound;
    }
    *out = static_cast<CFile*>(object);
    return api::kOk;
}

// ---- deleting ---------------------------------------------------------------

Result CDirExFat::Unlink(uint8_t kind, const void* name, uint32_t length, CFSObject* open) {
    if (m_fs->IsReadOnly())
        return api::kErrReadOnly;
    // A caller that already holds the object passes it in; the name is then not looked up at all,
    // and the set is located by the object's position.
    CFSObject* object = open;
    if (object == nullptr) {
        const Result r = Open(kind, name, length, &object, nullptr);
        if (r != api::kOk)
            return r == api::kErrNotFound ? r : m_fs->Report(r, __LINE__);
    }
    // Decides who lets go of the object on an early return. One passed in by the caller stays
    // untouched, one opened here is flushed unless somebody else has it open.
    const bool openedHere = open == nullptr;
    auto drop = [&](Result code) {
        if (openedHere && object->GetOpenCount() <= 0)
            object->Flush(true);
        return code;
    };
    exFatNamePos* nameNode = NameOf(object);
    uint8_t*& deleted = DeletedOf(object);
    if (deleted != nullptr)
        return drop(m_fs->Report(api::kErrNotConnected, __LINE__));
    // The upper half of a position is the first cluster of the containing directory and the lower
    // half the offset of the set. With first cluster 9 and offset 0x60 it is 0x0000000900000060.
    // An object of another directory must not be used, as its offset would hit a foreign set here.
    if (object->GetParent() != this || (nameNode->pos >> 32) != m_firstCluster)
        return drop(m_fs->Report(api::kErrInvalid, __LINE__));
    if (object->IsDir()) {
        bool empty = true;
        const Result r =
            static_cast<CDirExFat*>(object)->GetSubDirAndFilesCount(&empty, nullptr, nullptr);
        if (r != api::kOk)
            return drop(m_fs->Report(r, __LINE__));
        // Only empty directories may go, since the sets inside would lose their path. The count
        // stops at the first file set it meets.
        if (!empty)
            return drop(api::kErrDirNotEmpty);
    }
    const uint32_t offset = uint32_t(nameNode->pos);
    exFatDirEntry* f = nullptr;
    exFatDirEntry* s = nullptr;
    Result r = ExFatCheckSet(this, offset, &f, &s);
    if (r == api::kErrInconsistent)
        m_fs->MarkFsError();
    if (r != api::kOk)
        return drop(m_fs->Report(r, __LINE__));
    // Allocated before the directory is changed, so a lack of memory leaves the set in place. The
    // copy holds the file and the stream entry, which keeps the attributes, first cluster and
    // sizes known for an object that is still open.
    auto* copy = static_cast<uint8_t*>(m_fs->MemMgr()->Malloc(64, 0u));
    if (copy == nullptr)
        return drop(api::kErrNoMemory);
    std::memcpy(copy, f, 32);
    std::memcpy(copy + 32, s, 32);
    r = UnlinkEx(nullptr, nullptr, 0, offset);
    if (r != api::kOk) {
        m_fs->MemMgr()->Free(copy);
        return drop(m_fs->Report(r, __LINE__));
    }
    // From here on the object owns the copy, and the non-null pointer marks it as deleted for
    // CreateEx, OpenEx and a second Unlink.
    deleted = copy;
    // A failed flush is reported but does not fail the call: the set is already marked as deleted
    // and the object carries its copy, so the remaining steps have to run.
    if ((m_fs->GetMountFlags() & kExFatMountOrdered) != 0) {
        r = FlushOrder(-1);
        if (r != api::kOk)
            m_fs->Report(r, __LINE__);
    }
    // The slots are free for reuse now. If the node stayed registered, a new set at the same
    // offset would be taken for this deleted object.
    ExFatPosRemove(m_fs, nameNode);
    object->Detach();
    // Objects that are still open stay usable for their holders and are only detached from the
    // directory; one without holders is let go at once.
    if (object->GetOpenCount() <= 0)
        object->Flush(true);
    return api::kOk;
}

Result CDirExFat::UnlinkEx(exFatBuf* header, exFatDirEntry* file, uint32_t left, uint32_t offset) {
    (void)header;
    (void)file;
    (void)left;
    exFatDirEntry* f = nullptr;
    Result r = GetEntryByOff(offset, &f, nullptr, nullptr);
    if (r != api::kOk)
        return m_fs->Report(r, __LINE__);
    const uint32_t secondary = f->file.SecondaryCount;
    // Computed in 64 bits so that the sum cannot wrap. A set at offset 0xFE0 with 2 secondary
    // entries would end at 0x1040, past the end of a 4096-byte directory, and is refused before
    // any entry is changed.
    if (uint64_t(offset) + 32ull * (secondary + 1) > m_size) {
        m_fs->MarkFsError();
        return m_fs->Report(api::kErrInconsistent, __LINE__);
    }
    // The hash is removed first, while the entries still read as a valid set. The slot map and the
    // lowest free slot are adjusted with it, so that the next search for free entries can reuse
    // the gap. A directory that is not loaded skips all three.
    if (m_loaded) {
        (void)TreeRemoveNameHash(nullptr, 0, offset);
        const uint32_t slot = offset / 32;
        m_entries.MarkAsFree(slot, secondary + 1);
        if (m_firstFree > slot)
            m_firstFree = slot;
    }
    for (uint32_t i = 0; i <= secondary; ++i) {
        exFatDirEntry* e = nullptr;
        r = ExFatGetEntryChanged(this, offset + 32 * i, &e);
        if (r != api::kOk)
            return m_fs->Report(r, __LINE__);
        // Clearing the in-use bit is how exFAT deletes an entry: 0x85 becomes 0x05, 0xC0 becomes
        // 0x40 and 0xC1 becomes 0x41. The other bytes stay as they were.
        e->EntryType = uint8_t(e->EntryType & ~kExFatEntryInUse);
    }
    return api::kOk;
}

Result CDirExFat::Link(CFSObject* existing, uint8_t kind, const void* name, uint32_t length) {
    (void)existing;
    (void)kind;
    (void)name;
    (void)length;
    return api::kErrNotSupported;
}

// ---- renaming and moving ----------------------------------------------------

Result CDirExFat::Rename(uint8_t kind, const void* oldName, uint32_t oldLength, CFSObject* open,
                         CDir* newDir, const void* newName, uint32_t newLength) {
    auto* target = newDir != nullptr ? static_cast<CDirExFat*>(newDir) : this;
    EXDIR_TRACE(m_fs, 16, "CDirExFat Rename: r=%x,%s", m_name.id,
                GetNameA(m_fs, kind, oldName, oldLength));
    EXDIR_TRACE(m_fs, 16, "-> r=%x,%s", target->m_name.id,
                GetNameA(m_fs, kind, newName, newLength));
    if (m_fs->IsReadOnly())
        return api::kErrReadOnly;
    if (oldName == nullptr || newName == nullptr || oldLength == 0 || newLength == 0)
        return m_fs->Report(api::kErrInvalid, __LINE__);
    const uint32_t unit = NameUnitSize(kind);
    if (unit == 0)
        return api::kErrBadNameKind;
    // Lengths count units, so the comparison covers length times unit size bytes. It is exact:
    // names that differ only in case are not the same and go through the full rename.
    const bool sameName =
        oldLength == newLength && std::memcmp(oldName, newName, size_t(oldLength) * unit) == 0;
    // Nothing would change, so the call succeeds without looking the name up, whether or not it
    // exists.
    if (sameName && target == this)
        return api::kOk;
    const char* operation = target == this ? "Rename" : sameName ? "Move" : "Rename+Move";

    uint64_t pos = 0;
    CFSObject* object = open;
    if (object != nullptr) {
        // The position comes from the object itself, and oldName then serves only for the trace
        // and the comparison of names. The object has to belong to this directory, because its
        // offset is used on this directory's entries.
        pos = NameOf(object)->pos;
        if (object->GetParent() != this || (pos >> 32) != m_firstCluster)
            return m_fs->Report(api::kErrInvalid, __LINE__);
    } else {
        exFatDirEntry* file = nullptr;
        Result r =
            FindDirEntry(kind, oldName, oldLength, &file, nullptr, nullptr, &pos, kCompareFolded);
        if (r != api::kOk)
            return r;
        if (file == nullptr)
            return api::kErrNotFound;
        const bool isDir = (file->file.FileAttributes & kExFatAttrDirectory) != 0;
        // Even when the caller passed no object, one may be open for this set. It has to be found,
        // or its position and name would still refer to the old place after the rename.
        if (exFatNamePos* n = m_fs->FindNameByPos(pos); n != nullptr && n->object != nullptr) {
            if (n->object->IsDir() == isDir) {
                object = n->object;
            } else {
                EXDIR_TRACE(m_fs, 2,
                            isDir ? "Found file r=%x,%p instead of dir"
                                  : "Found dir r=%x,%p instead of file",
                            n->id, static_cast<void*>(n->object));
            }
        }
    }
    const uint32_t sourceOffset = uint32_t(pos);
    exFatDirEntry* f = nullptr;
    exFatDirEntry* s = nullptr;
    Result r = ExFatCheckSet(this, sourceOffset, &f, &s);
    if (r == api::kErrInconsistent)
        m_fs->MarkFsError();
    if (r != api::kOk)
        return m_fs->Report(r, __LINE__);
    // Taken out of the entries now, because the pointers lead into this directory, which CreateEx
    // may change before the values are used.
    const uint16_t attributes = f->file.FileAttributes;
    const uint32_t firstCluster = s->stream.FirstCluster;
    const bool isDir = (attributes & kExFatAttrDirectory) != 0;
    if (object != nullptr) {
        EXDIR_TRACE(m_fs, 16, isDir ? "%s opened directory r=%x, %p" : "%s opened file r=%x, %p",
                    operation, NameOf(object)->id, static_cast<void*>(object));
    } else {
        EXDIR_TRACE(m_fs, 16, isDir ? "%s directory" : "%s file", operation);
    }
    if (isDir && target != this) {
        // A directory may not move below itself: its position or its
        // clusters among the target's ancestors would detach a cycle.
        for (const CDirExFat* walk = target; walk != nullptr; walk = ExFatParent(walk)) {
            // Moving /a into /a/b would make /a its own descendant. The walk from /a/b upwards
            // meets /a by position or by first cluster, and the move is refused before anything is
            // written.
            if (walk->m_name.pos == pos ||
                (firstCluster != 0 && walk->m_firstCluster == firstCluster))
                return api::kErrInvalid;
        }
    }
    uint64_t newPos = 0;
    // The new set is written before the old one is cleared, so a failure here, such as an existing
    // name, leaves the old name in place. The initial size of 0 has no effect, since the data
    // fields come from the source set.
    r = target->CreateEx(kind, newName, newLength, attributes, this, sourceOffset, 0, nullptr,
                         &newPos);
    if (r == api::kErrExists)
        return r;
    if (r != api::kOk)
        return m_fs->Report(r, __LINE__);
    // Clears the old entries only. The clusters are not freed, as the new set now refers to them.
    r = UnlinkEx(nullptr, nullptr, 0, sourceOffset);
    if (r != api::kOk)
        return m_fs->Report(r, __LINE__);
    if (object != nullptr) {
        exFatNamePos* node = NameOf(object);
        if (target != this)
            target->Relink(object);
        // The node must leave the tree while it still carries the old position, because that is
        // the key it is linked under. Changing pos first would leave it in the wrong place in the
        // tree.
        ExFatPosRemove(m_fs, node);
        node->pos = newPos;
        m_fs->InsertName(node);
        if (!sameName) {
            uint16_t name[kExFatMaxName + 1];
            // Read back from the set just written, so the object receives the UTF-16 form that is
            // stored, whatever encoding newName was given in. A plain move keeps its name and
            // skips this.
            const uint32_t n = target->QueryName(nullptr, 0, uint32_t(newPos), name);
            if (n != 0) {
                r = object->SetName(kNameUtf16, name, n);
                if (r != api::kOk)
                    return m_fs->Report(r, __LINE__);
            }
        }
    }
    if ((m_fs->GetMountFlags() & kExFatMountOrdered) != 0) {
        // The directory that gained the set is flushed first, and the one that lost it only if
        // that worked. For a rename in place both are the same, and one flush is enough.
        r = target->FlushOrder(1);
        if (r == api::kOk && target != this)
            r = FlushOrder(0);
        if (r != api::kOk)
            return m_fs->Report(r, __LINE__);
    }
    return api::kOk;
}

// ---- listing and counting ---------------------------------------------------

CExFatEnum* CExFatEnum::New(api::IBaseMemoryManager* mm, CDirExFat* dir, bool skipHidden) {
    return new (mm) CExFatEnum(mm, dir, skipHidden);
}

CExFatEnum::CExFatEnum(api::IBaseMemoryManager* mm, CDirExFat* dir, bool skipHidden)
    : CEntryNumerator(mm), m_skipHidden(skipHidden), m_dir(dir) {}

void CExFatEnum::Destroy() {
    delete this;
}

// Meant for callers that reposition a listing. The flag makes the next FindNext start at this very
// offset instead of the entry after it, which is why the methods here store positions through the
// base class setter, which is called by its qualified name.
void CExFatEnum::SetPosition(uint64_t position) {
    m_position = position;
    m_positionSet = true;
}

Result CDirExFat::StartFind(CEntryNumerator** out, uint32_t options) {
    *out = nullptr;
    // Loads the directory before the numerator exists, so a directory that cannot be read fails
    // here and not at the first FindNext.
    const Result r = ReadDir(nullptr);
    if (r != api::kOk)
        return m_fs->Report(r, __LINE__);
    CExFatEnum* numerator = CExFatEnum::New(m_fs->MemMgr(), this, (options & 0x4) != 0);
    if (numerator == nullptr)
        return api::kErrNoMemory;
    *out = numerator;
    return api::kOk;
}

Result CDirExFat::FindNext(CEntryNumerator* numerator, FileInfo* info) {
    auto* e = static_cast<CExFatEnum*>(numerator);
    if (e == nullptr || info == nullptr)
        return api::kErrInvalid;
    uint64_t start = 0;
    // The flag is used up by one call; afterwards the listing goes on from the set that was found.
    if (e->m_positionSet) {
        start = e->GetPosition();
        e->m_positionSet = false;
        if (start >= CExFatEnum::kEnd)
            return api::kErrNotFound;
    } else if (e->m_first) {
        start = 0;
    } else {
        if (e->GetPosition() >= CExFatEnum::kEnd)
            return api::kErrNotFound;
        // The position is that of the last file entry returned. After a set at 0x40 the search
        // starts at 0x60, at its stream entry, which OnFindNext ignores along with the names until
        // the next file entry.
        start = e->GetPosition() + 32;
    }
    e->m_first = false;
    // Repeated on each call, since the directory may have changed between two calls; the size
    // compared below is therefore the current one.
    Result r = ReadDir(nullptr);
    if (r != api::kOk)
        return m_fs->Report(r, __LINE__);
    if (start >= m_size) {
        e->CEntryNumerator::SetPosition(CExFatEnum::kEnd);
        return api::kErrNotFound;
    }
    FindContext ctx{e, info, false};
    r = EnumerateEntries(uint32_t(start), OnFindNext, &ctx);
    // Looked at before the result code, so a filled info counts as success. With no hit the
    // numerator is put at its end, and further calls return kErrNotFound until it is repositioned.
    if (ctx.found)
        return api::kOk;
    e->CEntryNumerator::SetPosition(CExFatEnum::kEnd);
    return r != api::kOk ? r : api::kErrNotFound;
}

Result CDirExFat::OnFindNext(CDirExFat* dir, const exFatDirEntry* entry, uint32_t offset,
                             void* context, bool* stop) {
    auto* ctx = static_cast<FindContext*>(context);
    // A null entry signals the end of the directory. Returning kOk without setting stop, as the
    // branches below do, moves the enumeration on to the next entry.
    if (entry == nullptr) {
        ctx->numerator->CEntryNumerator::SetPosition(CExFatEnum::kEnd);
        *stop = true;
        return api::kOk;
    }
    // Passes over secondary entries, deleted ones and the volume's own entries. A file entry that
    // claims no secondary entries cannot have a stream or a name.
    if (entry->EntryType != kExFatEntryFile || entry->file.SecondaryCount == 0)
        return api::kOk;
    const uint32_t secondary = entry->file.SecondaryCount;
    const uint16_t attributes = entry->file.FileAttributes;
    CFileSystemExFat* fs = dir->m_fs;
    exFatDirEntry* f = nullptr;
    exFatDirEntry* s = nullptr;
    // Besides the set itself, its slots must all be marked as used. A disagreement between entries
    // and slot map is treated as damage.
    bool damaged = ExFatCheckSet(dir, offset, &f, &s) != api::kOk ||
                   !dir->m_entries.IsUsed(offset / 32, secondary + 1);
    uint16_t* name = reinterpret_cast<uint16_t*>(ctx->info->name);
    uint32_t length = 0;
    if (!damaged) {
        const exFatDirEntry streamCopy = *s;
        uint16_t buffer[kExFatMaxName + 1];
        length = dir->QueryName(&streamCopy, 0, offset, buffer);
        if (length == 0) {
            damaged = true;
        } else if (buffer[0] == 0) {
            return api::kOk;
        } else {
            // Tested after the damage checks, so a damaged hidden set still marks the volume even
            // when hidden names are skipped.
            if ((attributes & kExFatAttrHidden) != 0 && ctx->numerator->m_skipHidden)
                return api::kOk;
            Result r = fs->EntryToInfo(dir, nullptr, 0, offset, false, ctx->info);
            if (r != api::kOk) {
                damaged = true;
            } else {
                // The name is written after EntryToInfo has filled the structure, so this name,
                // its length and its kind are the ones that count.
                std::memcpy(name, buffer, size_t(length) * 2);
                name[length] = 0;
                ctx->info->nameLength = uint16_t(length);
                ctx->info->nameKind = kNameUtf16;
                ctx->info->objectId = ExFatPosition(dir, offset);
            }
        }
    }
    // One damaged set does not end the listing: the volume is marked and the search continues, so
    // the intact names behind it stay reachable.
    if (damaged) {
        EXDIR_TRACE(fs, 2, "Damaged set at %x in r=%x passed over", offset, dir->m_name.id);
        fs->MarkFsError();
        return api::kOk;
    }
    ctx->numerator->CEntryNumerator::SetPosition(offset);
    ctx->found = true;
    *stop = true;
    return api::kOk;
}

Result CDirExFat::GetSubDirAndFilesCount(bool* empty, uint64_t* dirs, uint64_t* files) {
    Result r = ReadDir(nullptr);
    if (r != api::kOk)
        return m_fs->Report(r, __LINE__);
    if (dirs != nullptr)
        *dirs = 0;
    if (files != nullptr)
        *files = 0;
    // When every slot is free there is nothing to enumerate. The totals were set to 0 above, so
    // the early return is right for them as well.
    if (empty != nullptr) {
        *empty = true;
        if (m_entries.GetBits() == 0 || m_entries.IsFree(0, m_entries.GetBits()))
            return api::kOk;
    }
    CountContext ctx{empty, dirs, files};
    r = EnumerateEntries(0, OnSubDirsCount, &ctx);
    if (r != api::kOk)
        return m_fs->Report(r, __LINE__);
    return api::kOk;
}

Result CDirExFat::OnSubDirsCount(CDirExFat* dir, const exFatDirEntry* entry, uint32_t offset,
                                 void* context, bool* stop) {
    (void)dir;
    (void)offset;
    auto* ctx = static_cast<CountContext*>(context);
    if (entry == nullptr) {
        *stop = true;
        return api::kOk;
    }
    // Only file entries count, so a directory that holds nothing but deleted entries or volume
    // entries is reported as empty.
    if (entry->EntryType != kExFatEntryFile)
        return api::kOk;
    if (ctx->empty != nullptr)
        *ctx->empty = false;
    // Without totals to count, the first set answers the question of emptiness. If either total is
    // wanted, the whole directory is read.
    if (ctx->dirs == nullptr && ctx->files == nullptr) {
        *stop = true;
        return api::kOk;
    }
    if ((entry->file.FileAttributes & kExFatAttrDirectory) != 0) {
        if (ctx->dirs != nullptr)
            ++*ctx->dirs;
    } else if (ctx->files != nullptr) {
        ++*ctx->files;
    }
    return api::kOk;
}

// ---- by name ----------------------------------------------------------------

Result CDirExFat::GetFileInfo(uint8_t kind, const void* name, uint32_t length, FileInfo* info) {
    exFatDirEntry* file = nullptr;
    uint32_t left = 0;
    uint32_t offset = 0;
    Result r = FindDirEntry(kind, name, length, &file, &left, &offset, nullptr, kCompareFolded);
    if (r != api::kOk)
        return r;
    if (file == nullptr)
        return api::kErrNotFound;
    r = m_fs->EntryToInfo(this, file, left, offset, true, info);
    if (r != api::kOk)
        return m_fs->Report(r, __LINE__);
    return api::kOk;
}

Result CDirExFat::SetFileInfo(uint8_t kind, const void* name, uint32_t length, const FileInfo* info,
                              uint32_t mask) {
    // Refused before the lookup, so a read-only volume gives the same answer whether or not the
    // name exists.
    if (m_fs->IsReadOnly())
        return api::kErrReadOnly;
    exFatDirEntry* file = nullptr;
    uint32_t left = 0;
    uint32_t offset = 0;
    Result r = FindDirEntry(kind, name, length, &file, &left, &offset, nullptr, kCompareFolded);
    if (r != api::kOk)
        return r;
    if (file == nullptr)
        return api::kErrNotFound;
    r = m_fs->UpdateEntry(this, nullptr, file, left, offset, info, mask);
    if (r != api::kOk)
        return m_fs->Report(r, __LINE__);
    return api::kOk;
}

Result CDirExFat::GetFSObjID(uint8_t kind, const void* name, uint32_t length, uint64_t* id,
                             bool followLink) {
    (void)followLink;
    exFatDirEntry* file = nullptr;
    uint64_t pos = 0;
    Result r = FindDirEntry(kind, name, length, &file, nullptr, nullptr, &pos, kCompareFolded);
    if (r != api::kOk)
        return r;
    if (file == nullptr)
        return api::kErrNotFound;
    // The position serves as the identifier only while the registry has a node for it. For other
    // names the result is all ones, and the call still returns kOk, so callers have to test the
    // value.
    exFatNamePos* open = m_fs->FindNameByPos(pos);
    *id = open != nullptr ? pos : ~uint64_t{0};
    return api::kOk;
}

}  // namespace VOZD
