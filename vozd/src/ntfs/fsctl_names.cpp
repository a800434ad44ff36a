// The whole-MFT listings: counts of files, directories and names, and the
// packed name list a caller resumes until every record has been listed.
#include <algorithm>
#include <cstring>
#include <set>

#include "vozd/src/fs_ioctl.h"
#include "vozd/src/ntfs/attr_list.h"
#include "vozd/src/ntfs/attrib.h"
#include "vozd/src/ntfs/dirntfs.h"
#include "vozd/src/ntfs/frecord.h"
#include "vozd/src/ntfs/ntfs_fs.h"
#include "vozd/src/ntfs/record.h"

namespace VOZD {

namespace {

// Walks the MFT by record number to answer two requests on the volume, one for totals and one for
// names. Both take only numbers below m_UsedRecords whose bit is set in m_MftBitmap, load each
// record and go on with base records in use, so without a bitmap neither finds anything. The
// totals set apart system records: numbers below 16 and those that EnumerateExtend collects from
// the directory at record 11. The name list reports the record and name index where it ran out of
// room, and the caller passes both back as the next start.
constexpr uint32_t kExtendRecord = 11;
constexpr uint32_t kFirstUserRecord = 16;
constexpr uint32_t kNameEntryHeader = 60;
constexpr uint32_t kNamesHeader = 8;
constexpr uint32_t kUtf8Room = 1024;
constexpr uint32_t kNoResume = 0xFFFFFFFF;

// The security id of a base record's standard information, 0 before 3.0
// or for a short value.
uint32_t SecurityIdOf(CFileMFTRecord* rec, uint16_t version) {
    if (version < 0x300)
        return 0;
    const AttributeListEntry* cursor = nullptr;
    const Attribute* si = rec->FindAttributeEx(nullptr, &cursor, kAttrStandardInformation, nullptr,
                                               0, nullptr, nullptr);
    // The value must be resident, long enough for the 3.0 layout and end inside its attribute. The
    // sum is taken in 64 bits so that a large stored length cannot wrap and pass.
    if (si == nullptr || si->NonResident() != 0 || si->ValueLength() < ntfs_si::kSizeV3 ||
        uint64_t{si->ValueOffset()} + si->ValueLength() > si->Length())
        return 0;
    return NtfsLoad32(AttrValue(*si), ntfs_si::kSecurityId);
}

// The size of the unnamed data stream: the real size of a non-resident one,
// the value length of a resident one.
uint64_t UnnamedDataSize(CFileMFTRecord* rec) {
    const AttributeListEntry* cursor = nullptr;
    // Asks for the segment that starts at cluster 0. A stream may be split over several segments,
    // and in NTFS only the first carries valid sizes.
    const uint32_t vcn = 0;
    const Attribute* data =
        rec->FindAttributeEx(nullptr, &cursor, kAttrData, nullptr, 0, &vcn, nullptr);
    if (data == nullptr)
        return 0;
    return data->NonResident() != 0 ? data->DataSize() : data->ValueLength();
}

}  // namespace

// Adds the record numbers found directly in the directory at record 11; deeper levels are not
// entered. On failure the set keeps what was added so far, which the counting code relies on when
// memory runs out.
Result CFileSystemNtfs::EnumerateExtend(std::set<uint32_t>* records) {
    if (m_NtfsVersion < 0x300)
        return api::kOk;
    CFSObject* object = nullptr;
    Result r = OpenByID(kExtendRecord, &object, false);
    if (r != api::kOk || object == nullptr)
        return r != api::kOk ? r : api::kErrNotFound;
    if (object->GetType() != CFSObject::kDirectory) {
        object->Flush(true);
        return NTFS_FAIL(GetLog(), api::kErrInconsistent);
    }
    auto* dir = static_cast<CDir*>(object);
    CEntryNumerator* cursor = nullptr;
    r = dir->StartFind(&cursor, 0);
    auto* info = static_cast<FileInfo*>(Memory()->Malloc(sizeof(FileInfo), 1u));
    if (r == api::kOk && info == nullptr)
        r = api::kErrNoMemory;
    while (r == api::kOk) {
        r = dir->FindNext(cursor, info);
        if (r == api::kErrNotFound) {
            r = api::kOk;
            break;
        }
        if (r != api::kOk)
            break;
        // A DOS name stands beside the long name of the same record.
        try {
            records->insert(uint32_t(info->objectId));
        } catch (const std::bad_alloc&) {
            r = api::kErrNoMemory;
        }
    }
    if (info != nullptr)
        Memory()->Free(info);
    if (cursor != nullptr)
        cursor->Destroy();
    object->Flush(true);
    return r;
}

// Output offsets: used records 0, files 4, user files 8, their names 12, directories 16, user
// directories 20. The last five are stored only after the whole walk, so a cancelled call leaves
// them zero and does not set the returned length. Records that fail to load are passed over.
Result CFileSystemNtfs::OnGetNtfsEntriesCount() {
    api::IBaseLog* log = GetLog();
    if (log != nullptr)
        log->Trace(16, 6, "ioctl:OnGetNtfsEntriesCount");
    uint8_t* o = m_Request.out;
    std::memset(o, 0, 24);
    const uint32_t total = m_UsedRecords;
    NtfsStore32(o, 0, total);
    api::IMessage* sink = nullptr;
    // The caller may pass a progress object as a raw pointer inside its input bytes. Without one
    // the count shows no progress and cannot be cancelled.
    if (m_Request.in != nullptr && m_Request.inLength >= 8)
        std::memcpy(&sink, m_Request.in, sizeof(sink));
    if (sink != nullptr && m_MftBitmap != nullptr)
        sink->NewProgress(0, m_MftBitmap->GetOnes(), "%s", "Please wait...");
    std::set<uint32_t> extend;
    if (m_NtfsVersion >= 0x300) {
        const Result r = EnumerateExtend(&extend);
        if (r == api::kErrNoMemory) {
            // Counting goes on with what was collected.
        } else if (r != api::kOk) {
            NTFS_FAIL(log, r);
            extend.clear();
        }
    }
    uint32_t files = 0, userFiles = 0, names = 0, dirs = 0, userDirs = 0;
    const uint32_t bits = m_MftBitmap != nullptr ? uint32_t(m_MftBitmap->m_nBits) : 0;
    for (uint32_t n = 0; n < total && n < bits; ++n) {
        if (!m_MftBitmap->IsUsed(n, 1))
            continue;
        if (sink != nullptr) {
            if (sink->IsBreak(false))
                return api::kErrCancelled;
            sink->StepIt(1);
        }
        Result r = api::kOk;
        CAutoFileMFTRecord rec(LoadRecord(this, n, &r));
        if (rec.Get() == nullptr || !rec->InUse() || !rec->IsBaseRecord())
            continue;
        const bool system = n < kFirstUserRecord || extend.count(n) != 0;
        if ((rec->RecordFlags() & ntfs_rec::kFlagDirectory) != 0) {
            ++dirs;
            if (!system)
                ++userDirs;
            continue;
        }
        ++files;
        if (system)
            continue;
        ++userFiles;
        // Further names may lie in extension records, which the attribute list leads to. A failed
        // load is ignored and the reachable names still count.
        if (rec->LinkCount() >= 2)
            (void)rec->LoadAttributeList();
        uint32_t own = 0;
        const AttributeListEntry* cursor = nullptr;
        const Attribute* a = nullptr;
        for (;;) {
            a = rec->FindAttributeEx(a, &cursor, kAttrFileName, nullptr, 0, nullptr, nullptr);
            // With an attribute list, a null attribute alone does not end the walk; the cursor
            // must be null too, or names behind later list entries would be lost.
            if (a == nullptr && (rec->m_AttrList == nullptr || cursor == nullptr))
                break;
            const uint8_t* value = UsableNameValue(a);
            if (value != nullptr && value[ntfs_fn::kNamespace] != ntfs_fn::kNamespaceDos)
                ++own;
        }
        // A long name, its DOS twin and one hard link add 2. A file with no usable name still adds
        // 1, so the name total never falls below the user files.
        names += std::max<uint32_t>(own, 1);
    }
    NtfsStore32(o, 4, files);
    NtfsStore32(o, 8, userFiles);
    NtfsStore32(o, 12, names);
    NtfsStore32(o, 16, dirs);
    NtfsStore32(o, 20, userDirs);
    *m_Request.returned = 24;
    return api::kOk;
}

// Input holds the first record at 0, the name steps to skip in it at 4 and flags at 6, where bit 0
// asks for UTF-8. Output has the resume record at 0, preset to kNoResume, the resume index at 4
// and entries from byte 8. Running out of room is a success once an entry was written; with none
// it is kErrBufferTooSmall, since repeating the call with the same buffer would get no further.
Result CFileSystemNtfs::OnGetNtfsNames() {
    api::IBaseLog* log = GetLog();
    if (log != nullptr)
        log->Trace(16, 6, "ioctl:OnGetNtfsNames");
    const uint32_t first = NtfsLoad32(m_Request.in, 0);
    const uint16_t skip = NtfsLoad16(m_Request.in, 4);
    const bool utf8 = (NtfsLoad16(m_Request.in, 6) & 1) != 0;
    uint8_t* o = m_Request.out;
    const uint64_t room = m_Request.outLength;
    NtfsStore32(o, 0, kNoResume);
    NtfsStore16(o, 4, 0);
    uint64_t used = kNamesHeader;
    uint32_t written = 0;
    Result result = api::kOk;
    uint8_t* converted = nullptr;
    const uint32_t total = m_UsedRecords;
    const uint32_t bits = m_MftBitmap != nullptr ? uint32_t(m_MftBitmap->m_nBits) : 0;
    bool damagedLast = false;
    for (uint32_t n = first; n < total && n < bits; ++n) {
        if (!m_MftBitmap->IsUsed(n, 1))
            continue;
        Result r = api::kOk;
        CAutoFileMFTRecord rec(LoadRecord(this, n, &r));
        if (rec.Get() == nullptr) {
            if (r == api::kErrInconsistent) {
                // A damaged record does not stop the list. The next record that loads clears the
                // flag, so a completed walk reports damage only when no good record followed.
                damagedLast = true;
                continue;
            }
            if (converted != nullptr)
                Memory()->Free(converted);
            return NTFS_FAIL(log, r);
        }
        damagedLast = false;
        if (!rec->InUse() || !rec->IsBaseRecord())
            continue;
        r = rec->LoadAttributeList();
        if (r != api::kOk) {
            if (converted != nullptr)
                Memory()->Free(converted);
            return NTFS_FAIL(log, r);
        }
        if (used + kNameEntryHeader >= room) {
            NtfsStore32(o, 0, n);
            result = written == 0 ? api::kErrBufferTooSmall : api::kOk;
            goto done;
        }
        {
            const bool directory = (rec->RecordFlags() & ntfs_rec::kFlagDirectory) != 0;
            const uint32_t securityId = SecurityIdOf(rec.Get(), m_NtfsVersion);
            const uint64_t dataSize = directory ? 0 : UnnamedDataSize(rec.Get());
            const AttributeListEntry* cursor = nullptr;
            const Attribute* a = nullptr;
            for (uint32_t index = 0;; ++index) {
                a = rec->FindAttributeEx(a, &cursor, kAttrFileName, nullptr, 0, nullptr, nullptr);
                if (a == nullptr && (rec->m_AttrList == nullptr || cursor == nullptr))
                    break;
                // The index counts every step of the walk, DOS and unusable names included. If a
                // record has a long name, a DOS name and a link, and the link did not fit, the
                // caller got index 2 and steps 0 and 1 are passed here.
                if (n == first && index < skip)
                    continue;
                const uint8_t* value = UsableNameValue(a);
                if (value == nullptr || value[ntfs_fn::kNamespace] == ntfs_fn::kNamespaceDos)
                    continue;
                const uint32_t units = value[ntfs_fn::kNameLength];
                const uint8_t* name = value + ntfs_fn::kName;
                uint32_t nameBytes = 2 * units;
                if (utf8) {
                    if (converted == nullptr) {
                        converted = static_cast<uint8_t*>(Memory()->Malloc(kUtf8Room, 1u));
                        if (converted == nullptr) {
                            NtfsStore32(o, 0, n);
                            *m_Request.returned = size_t(used);
                            return NTFS_FAIL(log, api::kErrNoMemory);
                        }
                    }
                    uint64_t length = 0;
                    if (m_pStrMan == nullptr ||
                        m_pStrMan->Convert(kNameUtf16, name, units, kNameUtf8, converted, kUtf8Room,
                                           &length) != api::kOk)
                        length = 0;
                    if (length == 0)
                        continue;
                    nameBytes = uint32_t(std::min<uint64_t>(length, kUtf8Room));
                    name = converted;
                }
                // Entries are padded to 8 bytes: a name of 5 UTF-16 units takes 10 bytes, and 60 +
                // 10 becomes 72. An entry is written whole or not at all.
                const uint32_t entry = (kNameEntryHeader + nameBytes + 7) & ~7u;
                if (used + entry > room) {
                    NtfsStore32(o, 0, n);
                    NtfsStore16(o, 4, uint16_t(index));
                    result = written == 0 ? api::kErrBufferTooSmall : api::kOk;
                    goto done;
                }
                uint8_t* e = o + used;
                std::memset(e, 0, entry);
                NtfsStore16(e, 0, uint16_t(entry));
                // The name need not be followed by a zero: 4 bytes of name fill a 64-byte entry
                // exactly. Readers must go by this length.
                NtfsStore16(e, 2, uint16_t(nameBytes));
                NtfsStore32(e, 4, n);
                NtfsStore32(e, 8, NtfsLoad32(value, ntfs_fn::kParent));
                // The mask drops bits 12 and 13 and everything above bit 15. The directory bit is
                // then set from the record header, as a directory mark in the high bits is lost
                // here.
                uint32_t attributes = NtfsLoad32(value, ntfs_fn::kFileAttributes) & 0xCFFF;
                if (directory)
                    attributes |= 0x10;
                NtfsStore32(e, 12, attributes);
                NtfsStore64(e, 16, dataSize);
                std::memcpy(e + 24, value + ntfs_fn::kCreation, 32);
                NtfsStore32(e, 56, securityId);
                std::memcpy(e + kNameEntryHeader, name, nameBytes);
                used += entry;
                ++written;
            }
        }
    }
    if (damagedLast)
        result = api::kErrInconsistent;
done:
    // A zero where the next entry's size would stand ends the list. With under two bytes left it
    // is omitted, so readers must also stop at the returned length.
    if (used + 2 <= room) {
        NtfsStore16(o + used, 0, 0);
        used += 2;
    }
    if (converted != nullptr)
        Memory()->Free(converted);
    *m_Request.returned = size_t(used);
    return result;
}

}  // namespace VOZD
