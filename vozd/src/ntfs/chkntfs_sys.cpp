// The check's passes over the system files: a usable $MFT and $Volume at
// the start, the built-in tables when the volume's own cannot be loaded,
// records 0 to 11 by name, and $MFTMirr, $AttrDef, $Boot, $UpCase,
// $LogFile, $BadClus and $Extend in detail.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "vozd/src/ntfs/attrib.h"
#include "vozd/src/ntfs/chkntfs.h"
#include "vozd/src/ntfs/frecord.h"
#include "vozd/src/ntfs/index.h"
#include "vozd/src/ntfs/ntfslog.h"
#include "vozd/src/ntfs/ondisk.h"
#include "vozd/src/ntfs/record.h"
#include "vozd/src/upcase.h"

namespace VOZD {

namespace {

// One two-byte entry for each of the 65536 UTF-16 code units: 0x10000 * 2 = 0x20000. A $UpCase
// stream of any other length is not usable to this pass.
constexpr uint32_t kUpcaseBytes = 0x20000;
// A log is kept when the log reader takes it and it holds its two restart
// pages, the 32 tail pages the newer log layout puts behind them and two
// record pages: formatters make logs from 256 KiB up, sized by the volume,
// and a fresh volume is not a damaged one. Pages are those of the log's
// restart page, else 4 KiB.
constexpr uint64_t kLogLeastPages = 2 + 32 + 2;
// With this page size the least log is 36 * 4096 = 147456 bytes, below the 256 KiB that the
// smallest volumes get by default.
constexpr uint32_t kLogPageBytes = 0x1000;
// With pages this large the least log grows to 36 * 65536 = 2359296 bytes. A restart page that
// names a larger page is not followed.
constexpr uint32_t kLogLargestPage = 0x10000;
// Logs from 4 GiB up are resized. Info.JournalBytes has 32 bits, so the size of a log that is kept
// fits there without loss.
constexpr uint64_t kLogKeepBelow = uint64_t{1} << 32;
// 2 MiB, the default for volumes from 4000000 bytes up to, but not including, 32 MiB.
constexpr uint64_t kLogSmallSize = 0x200000;
// Below 4 MB formatters make a log of 256 or 512 KiB, and no default log
// fits there; below 32 MiB a log of 8 MiB would take most of the volume.
constexpr uint64_t kLogTinyVolume = 4000000;
// 256 KiB, which still holds the 36 pages of 4 KiB a log must have to be kept.
constexpr uint64_t kLogTinySize = 0x40000;
constexpr uint64_t kLogSmallVolume = 0x2000000;
constexpr uint32_t kRootNumber = 5;
// A mirror is a few records; one claiming more is not read into memory.
constexpr uint64_t kMirrorMostBytes = 0x1000000;
// Also the lower bound for the numbers of $Extend's files: a number of 11 or less belongs to a
// system record and is refused as one of them.
constexpr uint32_t kExtendNumber = 11;
// A damaged table that differs from a built-in one in no more entries
// than this is taken for that table.
constexpr uint32_t kUpcaseNearby = 64;

// Widens an ASCII name to UTF-16 and returns its length in units. No terminator is written, so
// "$I30" exactly fills an array of four. The cast to uint8_t keeps a character above 0x7F from
// being sign extended.
uint32_t Units(const char* text, uint16_t* out) {
    uint32_t n = 0;
    for (; text[n] != 0; ++n)
        out[n] = uint8_t(text[n]);
    return n;
}

// Returns the buffer so that the call can stand among the arguments of a message. A message with
// two numbers needs two buffers, as `was` and `want` below. 24 characters hold the 16 digits of a
// 64-bit value and the terminator.
const char* Hex(char* buffer, size_t size, uint64_t value) {
    std::snprintf(buffer, size, "%llx", static_cast<unsigned long long>(value));
    return buffer;
}

// The $FILE_NAME values of a record with their attributes, resident ones
// of at least one name character.
template <typename F>
void ForEachName(CFileMFTRecord* rec, F f) {
    // The search resumes from the attribute and list entry it found last. A callback that removes
    // an attribute must therefore return false to end the walk, and its caller starts a new one.
    const AttributeListEntry* cursor = nullptr;
    const Attribute* a = nullptr;
    while ((a = rec->FindAttributeEx(a, &cursor, kAttrFileName, nullptr, 0, nullptr, nullptr)) !=
           nullptr) {
        // The least value is the fixed part up to the name plus one UTF-16 unit. A non-resident
        // attribute has no value in the record to look at.
        if (a->NonResident() != 0 || a->ValueLength() < ntfs_fn::kName + 2)
            continue;
        // The callback returns true to go on to the next name and false to stop.
        if (!f(a, AttrValue(*a)))
            break;
    }
}

// The number is compared in both its parts, and the sequence must match too. With the root at
// sequence 5, a reference to record 5 with sequence 4 is stale and does not count as a name in the
// root.
bool IsParent(const uint8_t* name, uint32_t number, uint16_t sequence) {
    const MFTReference p = MFTReference::Load(name + ntfs_fn::kParent);
    return p.number == number && p.high == 0 && p.sequence == sequence;
}

}  // namespace

// ---------------------------------------------------------------------------
// Shared steps

bool CCheckNtfs::HasName(CFileMFTRecord* record, const char* name) {
    // `name` must have no more than 32 characters. The longest names asked for here, such as
    // "$LogFile" and "$Reparse", have eight.
    uint16_t buf[32];
    const uint32_t n = Units(name, buf);
    return record->CompareFileName(buf, n) == api::kOk;
}

// Finds the unnamed data stream. Callers do not free the attribute, and they fetch it again after
// the record was rebuilt or its size set through the record, because the old pointer may no longer
// belong to it.
Result CCheckNtfs::DataOf(CFileMFTRecord* record, CAttribute** out) {
    *out = nullptr;
    return record->LoadAttributeEx(out, kAttrData, nullptr, 0, nullptr, false, 0, 0);
}

// Loads a record into the one shared slot, ScratchRecord. The record held there before is
// released, so pointers taken from it must not be used after this call. On failure the slot is
// null.
Result CCheckNtfs::ReadScratch(uint32_t number) {
    if (ScratchRecord != nullptr)
        ScratchRecord->Release();
    ScratchRecord = CreateFileMFTRecord(number);
    if (ScratchRecord == nullptr)
        return NTFS_FAIL(GetLog(), api::kErrNoMemory);
    // The object may come with its image already loaded; only one without an image is read from
    // the volume.
    if (ScratchRecord->Image() == nullptr) {
        const Result r = ScratchRecord->Init(number);
        if (r != api::kOk) {
            // A record that failed to load does not stay in the slot, where later code would take
            // it for a good one.
            ScratchRecord->Release();
            ScratchRecord = nullptr;
            return NTFS_FAIL(GetLog(), r);
        }
    }
    return api::kOk;
}

// Maps a system record's number to the method that fills it. The root, number 5, has no case here:
// VerifyMetaFiles calls CreateRootFile itself. Any number without a case ends in kErrInvalid.
Result CCheckNtfs::CreatorFor(uint32_t number, CFileMFTRecord* record) {
    // One bit for each cluster, rounded up to whole bytes and then to a multiple of eight. 1000
    // clusters need 125 bytes and get 128. The value stops at 0x20000000 bytes, the bits of 2^32
    // clusters.
    const uint64_t bitmapBytes = m_TotalClusters > 0xFFFFFFF8u
                                     ? 0x20000000
                                     : ((uint64_t{m_TotalClusters} + 7) / 8 + 7) & ~uint64_t{7};
    switch (number) {
        case 0:
            return CreateMftFile(record);
        case 1:
            return CreateMftMirrFile(record, 4);
        case 2:
            return CreateLogFile(record, 0);
        case 3:
            return CreateVolumeFile(record);
        case 4:
            return CreateAttrDefFile(record, 0);
        case 6:
            return CreateBitmapFile(record, bitmapBytes);
        case 7:
            return CreateBootFile(record, 0);
        case 8:
            return CreateBadClusFile(record);
        case 9:
            return CreateSecureFile(record);
        case 10:
            return CreateUpcaseFile(record);
        case 11:
            return CreateExtendFile(record);
        default:
            return NTFS_FAIL(GetLog(), api::kErrInvalid);
    }
}

// Recreates a system record with fix: its file goes, the number stays
// used, the creator fills the same object.
Result CCheckNtfs::RebuildSystemRecord(uint32_t number, bool*) {
    // On success ScratchRecord holds the new file, and callers must fetch its data stream anew,
    // fill it and flush the record. Nothing here asks whether fix is on, so callers test bFix
    // before the call.
    api::IBaseLog* log = GetLog();
    // The old file goes only when its creator can run.
    Result r = CanRebuild(number);
    if (r != api::kOk)
        return r;
    r = ReadScratch(number);
    if (r != api::kOk)
        return r;
    // The number is marked used again between the deletion and the creator, so it is not free
    // while the creator runs. The first failing step skips the rest.
    r = ScratchRecord->Delete();
    if (r == api::kOk)
        r = MarkRecordAsUsed(number);
    if (r == api::kOk)
        r = CreatorFor(number, ScratchRecord);
    if (r != api::kOk)
        return NTFS_FAIL(log, r);
    // The new file must have an unnamed data stream, so this method suits only records that have
    // one. The passes below use it for 1, 2, 4, 7 and 10.
    CAttribute* data = nullptr;
    if (DataOf(ScratchRecord, &data) != api::kOk)
        return NTFS_FAIL(log, api::kErrInconsistent);
    return api::kOk;
}

// Finds a name that can be corrected by overwriting its letters: right parent, right length, only
// the letters may differ. Returns a pointer into the record's image, good only until the record
// changes, or null when no name fits. Of several, the first is taken.
uint8_t* CCheckNtfs::RestorableName(CFileMFTRecord* record, const char* name, uint32_t parent,
                                    uint16_t parentSequence) {
    uint8_t* image = record->Image();
    const uint32_t length = uint32_t(std::strlen(name));
    uint8_t* found = nullptr;
    ForEachName(record, [&](const Attribute* a, const uint8_t* value) {
        // The value must lie in the base record's own image, since callers write through the
        // pointer and mark only the base record dirty. For "$MFTMirr" the length byte must be 8
        // and the value must reach 16 bytes past the start of the name.
        if (a->Bytes() < image || a->Bytes() >= image + m_RecordSize ||
            !IsParent(value, parent, parentSequence) || value[ntfs_fn::kNameLength] != length ||
            a->ValueLength() < ntfs_fn::kName + 2 * length)
            return true;
        found = const_cast<uint8_t*>(value);
        return false;
    });
    return found;
}

// Tells from the first four bytes of $LogFile whether the log may hold work to recover. In doubt
// the answer is true: a record or a first cluster that cannot be read counts as a log that needs
// recovery.
bool CCheckNtfs::LogHeadNeedsRecovery() {
    CAutoFileMFTRecord rec(CreateFileMFTRecord(2));
    if (rec.Get() == nullptr)
        return true;
    if (rec->Image() == nullptr && rec->Init(2) != api::kOk)
        return true;
    CAttribute* data = nullptr;
    // A missing or resident stream is no log, so there is nothing to recover. VerifyLogFile makes
    // such a file anew.
    if (DataOf(rec.Get(), &data) != api::kOk || data->IsResident())
        return false;
    uint8_t head[4] = {};
    uint32_t lcn = 0;
    // Without a first cluster there is no place to read the signature from, and the answer is
    // false as for a missing log.
    if (data->LoadAllRuns() != api::kOk || !data->GetFirstLcn(&lcn))
        return false;
    // Reads straight from the volume at the log's first cluster and not through the stream.
    if (CFileSystemNtfs::ReadWriteBytes(uint64_t{lcn} << m_ClusterBits, 4, head, RW_READ) !=
        api::kOk)
        return true;
    // A restart page asks for recovery; an empty log (all 0xFF) or the
    // driver's own journal does not.
    return std::memcmp(head, "RSTR", 4) == 0 || std::memcmp(head, "CHKD", 4) == 0;
}

// ---------------------------------------------------------------------------
// Primary records and tables

bool CCheckNtfs::CheckPrimaryRecords(uint16_t* volumeFlags, bool label) {
    // Loads $MFT and $Volume from up to three places in turn: the boot sector's MFT cluster, the
    // mirror, and the cluster where the mirror's record 0 says $MFT starts. Returns false when
    // none gives both records and the volume's version.
    api::IBaseLog* log = GetLog();
    const uint32_t mftLcn = m_MftLcn;
    // Bit n stands for record n of the main $MFT. If record 0 fails there and the mirror serves,
    // MainBadRecords becomes 1 | 8 = 9, and VerifyMftMirr later copies records 0 and 3 back. An
    // attempt that reads from a main place leaves 0.
    uint32_t mainBad = 0;
    // Records 0 and 3 read at m_MftLcn; `fromMirror` marks them as copies.
    auto attempt = [&](bool fromMirror) {
        // What an earlier attempt loaded must go first, or this one would work with records from
        // the other place.
        DropMftRecord();
        if (LoadMFT(1) != api::kOk) {
            if (log != nullptr)
                log->Trace(2, 0, "Impossible to parse main $MFT. Try to use MFT copy");
            mainBad |= 1u << 0;
            return false;
        }
        // The $Volume record may come from the place tried before; it is released so that
        // LoadVolume reads it from the current one.
        if (m_VolumeRecord != nullptr) {
            m_VolumeRecord->Release();
            m_VolumeRecord = nullptr;
        }
        if (LoadVolume() != api::kOk) {
            if (log != nullptr)
                log->Trace(2, 0, "Impossible to parse main $Volume. Try to use MFT copy");
            mainBad |= 1u << 3;
            return false;
        }
        // From the mirror's place $Volume was read from there as well: the
        // check works from that copy, which goes back with record 0's.
        MainBadRecords = fromMirror ? mainBad | 1u << 3 : 0;
        const AttributeListEntry* cursor = nullptr;
        const Attribute* info = m_VolumeRecord->FindAttributeEx(
            nullptr, &cursor, kAttrVolumeInformation, nullptr, 0, nullptr, nullptr);
        if (info == nullptr)
            return false;
        const uint8_t* v = AttrValue(*info);
        // In the value of $VOLUME_INFORMATION eight reserved bytes come first, then the major and
        // minor version and 16 bits of flags. NTFS 3.1 has 3 and 1 here.
        Info.MajorVersion = v[8];
        Info.MinorVersion = v[9];
        *volumeFlags = NtfsLoad16(v, 10);
        return true;
    };
    bool ok = attempt(false);
    // The cluster that m_MftLcn ends up with. The mirror is only a place to read from: if m_MftLcn
    // stayed there, VerifyMftMirr would copy the good records onto themselves and the main ones
    // would stay damaged.
    uint32_t place = mftLcn;
    // With both clusters the same a second attempt would read the same records again, so it is
    // left out.
    if (!ok && m_MftMirrLcn != mftLcn) {
        m_MftLcn = m_MftMirrLcn;
        ok = attempt(true);
        // The boot sector's MFT cluster may be the damaged field: where the
        // mirror's record 0 says $MFT starts, and the records there load,
        // is the volume's MFT (the boot sector is corrected at the end).
        // Otherwise records 0 to 3 would go back over other records.
        uint32_t first = 0, run = 0;
        // The place is tried only when it can be a new one: a mapped cluster inside the volume
        // that is neither the one that failed nor the mirror itself.
        if (ok && m_MftData.runs != nullptr && m_MftData.runs->LookupEntry(0, &first, &run) &&
            first != kLcnHole && first != mftLcn && first != m_MftMirrLcn &&
            first < m_TotalClusters) {
            // A failing third attempt may set more bits, which would speak of a place that is not
            // used. The bits of the first attempt are put back in that case.
            const uint32_t kept = mainBad;
            m_MftLcn = first;
            // Success here clears MainBadRecords, since the records at this place are good and
            // nothing has to come back from the mirror.
            if (attempt(false)) {
                place = first;
            } else {
                mainBad = kept;
                m_MftLcn = m_MftMirrLcn;
                // The failed attempt dropped what the mirror had given, so the mirror is loaded
                // once more.
                ok = attempt(true);
            }
        }
    }
    // Runs on every path, also after failure, so that m_MftLcn is not left at the mirror's
    // cluster.
    m_MftLcn = place;
    if (ok && label && m_Label != nullptr && m_LabelLength != 0 && pMsg != nullptr)
        pMsg->PutMessage(api::kMsgInfo, "Volume label is: %s.",
                         U2A(m_Label, m_LabelLength, nullptr));
    return ok;
}

// Leaves a usable table in m_AttrDef: the volume's own when it loads, else the built-in one. This
// touches memory only; the file on the volume is the concern of VerifyAttrDef.
bool CCheckNtfs::GetAttrDefTable() {
    if (LoadAttrDef() == api::kOk)
        return true;
    uint8_t* table = nullptr;
    uint32_t size = 0;
    if (CreateAttrDefData(&table, &size) != api::kOk || table == nullptr)
        return false;
    // The old table goes only once the new one exists. From here m_AttrDef owns the new table.
    Memory()->Free(m_AttrDef);
    m_AttrDef = table;
    // Rounds up, so a last entry that is cut short still counts as one.
    m_AttrDefCount = (size + kAttrDefEntrySize - 1) / kAttrDefEntrySize;
    return true;
}

// Gives the check a table to compare names by. When $UpCase does not load, the built-in XP table
// is expanded in full, compressed into the form the driver keeps, and set in place of the old one.
bool CCheckNtfs::GetUpcaseTable() {
    if (LoadUpcase() == api::kOk)
        return true;
    if (pMsg != nullptr)
        pMsg->PutMessage(api::kMsgInfo, "Failed to load $UpCase. Use default from XP.");
    auto* full = static_cast<uint16_t*>(Memory()->Malloc(kUpcaseBytes, 0));
    if (full == nullptr)
        return false;
    CreateUpCase(UPCASE_XP, full);
    // The table is passed as one page: a shift of 17 means pages of 1 << 17 = 0x20000 bytes, which
    // is the whole of it.
    const uint16_t* pages[1] = {full};
    uint16_t* table = nullptr;
    uint32_t entries = 0;
    UPCASE_TYPE kind{};
    const bool ok = CompressUpcaseTable(Memory(), pages, 17, &table, &entries, &kind);
    // The full table was needed only as input, and it is freed before the result is tested so that
    // both ways out release it.
    Memory()->Free(full);
    if (!ok)
        return false;
    // m_UpcaseTable is the pointer that gets freed, while m_Upcase only points at the table in use
    // and may point elsewhere. It is cleared when both are the same, so it never refers to freed
    // memory.
    if (m_Upcase == m_UpcaseTable)
        m_Upcase = nullptr;
    Memory()->Free(m_UpcaseTable);
    m_UpcaseTable = table;
    m_Upcase = table;
    m_UpcaseKind = kind;
    return true;
}

// ---------------------------------------------------------------------------
// Records 0 to 11

Result CCheckNtfs::VerifyMetaFiles(bool* changed) {
    // Checks the root, then records 0 to 11 against a table of names, then the names of $Extend's
    // files. Each record is loaded, named or recreated, rid of names outside the root and flushed
    // before the next one takes its place in ScratchRecord.
    api::IBaseLog* log = GetLog();
    *changed = false;
    char hex[24];
    // Puts a damaged record down for one name and one link, what it will have once it is repaired.
    // The counters exist only for numbers below IndexedBits, and may not exist at all.
    auto owe = [&](uint32_t number) {
        if (pNamesLeft != nullptr && number < IndexedBits) {
            pNamesLeft[number] = 1;
            pLinksLeft[number] = 1;
        }
    };
    // The root first: the names of the others hang under it.
    Result r = ReadScratch(kRootNumber);
    if (r != api::kOk)
        return r;
    {
        CFileMFTRecord* root = ScratchRecord;
        uint16_t i30[4];
        const uint32_t n = Units("$I30", i30);
        const AttributeListEntry* cursor = nullptr;
        // A sound root is in use, is flagged as a directory, is named "." and has the root of an
        // index $I30. One missing point is enough to have it created again.
        const bool sound = root->InUse() && (root->RecordFlags() & ntfs_rec::kFlagDirectory) != 0 &&
                           HasName(root, ".") &&
                           root->FindAttributeEx(nullptr, &cursor, kAttrIndexRoot, i30, n, nullptr,
                                                 nullptr) != nullptr;
        if (!sound) {
            *changed = true;
            pMsg->PutMessage(api::kMsgInfo, "Creating default root (0x5).");
            owe(kRootNumber);
            // Without fix nothing is rebuilt: the finding ends the check.
            if (bFix == 0)
                return api::kOk;
            // The new root goes to disk at once, before the other records are checked against it.
            r = CreateRootFile(root);
            if (r == api::kOk)
                r = root->Flush(nullptr, false);
            if (r != api::kOk)
                return NTFS_FAIL(log, r);
        }
    }
    // Taken after a possible rebuild, because the names below are compared with the sequence the
    // root has now.
    const uint16_t rootSequence = ScratchRecord->Sequence();

    // A row with a null name stands for a record whose name is not checked: the root, done above,
    // and record 11 on volumes older than 3.0.
    struct Row {
        const char* name;
        const char* message;
    };
    // The major version is in the high byte: 3.0 is 0x0300 and 3.1 is 0x0301. It decides the name
    // of record 9 and whether $Extend is expected.
    const bool v3 = m_NtfsVersion >= 0x0300;
    const Row rows[12] = {
        {"$MFT", "Creating default $MFT."},
        {"$MFTMirr", "Creating default $MFTMirr."},
        {"$LogFile", "Creating default $LogFile."},
        {"$Volume", "Creating default $Volume."},
        {"$AttrDef", "Creating default $AttrDef."},
        {nullptr, nullptr},
        {"$Bitmap", "Creating default $Bitmap."},
        {"$Boot", "Creating default $Boot."},
        {"$BadClus", "Creating default $BadClus."},
        {v3 ? "$Secure" : "$Quota", v3 ? "Creating default $Secure." : "Can'fix NT4's $Quota."},
        {"$UpCase", "Creating default $UpCase."},
        {v3 ? "$Extend" : nullptr, "Creating default $Extend."},
    };
    for (uint32_t number = 0; number < 12; ++number) {
        r = ReadScratch(number);
        if (r != api::kOk)
            return r;
        CFileMFTRecord* rec = ScratchRecord;
        const Row& row = rows[number];
        if (row.name == nullptr) {
            // For a record without an expected name only its being in use is checked.
            if (!rec->InUse()) {
                *changed = true;
                owe(number);
            }
        } else if (!rec->InUse() || !HasName(rec, row.name)) {
            *changed = true;
            owe(number);
            // A file in use whose name in the root only lost its letters
            // gets them back; its data is left as it is.
            uint8_t* restorable =
                rec->InUse() ? RestorableName(rec, row.name, kRootNumber, rootSequence) : nullptr;
            // Restoring is preferred to creating because it touches only the letters of the name,
            // and the streams of the file stay as they are.
            if (restorable != nullptr) {
                pMsg->PutMessage(api::kMsgInfo, "Restoring the name %s of file 0x%s.", row.name,
                                 Hex(hex, sizeof(hex), number));
                if (bFix == 0)
                    continue;
                // RestorableName matched the length, so every letter is written over an old one
                // and no attribute changes its size. For "$Boot" five units are stored, at 0, 2,
                // 4, 6 and 8 bytes past the start of the name.
                for (uint32_t i = 0; row.name[i] != 0; ++i)
                    NtfsStore16(restorable, ntfs_fn::kName + 2 * i, uint8_t(row.name[i]));
                // A namespace past the four there are is damage too: a
                // system file's name is a Win32 and DOS one, as a rebuilt
                // record's would be.
                if (restorable[ntfs_fn::kNamespace] > 3)
                    restorable[ntfs_fn::kNamespace] = 3;
                rec->MarkDirty(nullptr);
            } else {
                pMsg->PutMessage(api::kMsgInfo, "%s", row.message);
                // Without fix nothing is created; NT4's $Quota has no
                // creator; $MFT and $Bitmap are rebuilt from what is left
                // of them, never made empty.
                if (bFix == 0 || (number == 9 && !v3))
                    continue;
                // The creator gets the record as it was loaded. RebuildSystemRecord, which deletes
                // the file first, is not used here: it would give up what $MFT and $Bitmap are to
                // be rebuilt from.
                r = CreatorFor(number, rec);
                if (r != api::kOk)
                    return NTFS_FAIL(log, r);
            }
        }
        // Every name of a system file lies in the root; with fix each
        // removal starts the walk over. A file with no name in the root
        // keeps its first one, moved there, rather than end nameless.
        uint32_t rootNames = 0;
        // Counted before anything is changed, as the count decides whether the first misplaced
        // name is moved or removed.
        ForEachName(rec, [&](const Attribute*, const uint8_t* value) {
            rootNames += IsParent(value, kRootNumber, rootSequence) ? 1 : 0;
            return true;
        });
        // Each round repairs one misplaced name and a round that meets none ends the loop. A file
        // with names in the root, in 40 and in 41 takes two removals and a third, clean walk. With
        // none in the root, the first is moved and the other removed.
        for (bool again = true; again && r == api::kOk;) {
            again = false;
            ForEachName(rec, [&](const Attribute* attr, const uint8_t* value) {
                if (IsParent(value, kRootNumber, rootSequence))
                    return true;
                *changed = true;
                const uint32_t length = value[ntfs_fn::kNameLength];
                // True only while the root has no name of this file. After a move the count is 1,
                // so the names that follow are removed.
                const bool move = rootNames == 0;
                pMsg->PutMessage(
                    api::kMsgInfo,
                    move ? "Moving name %s of file 0x%s into the root."
                         : "Remove name %s from file 0x%s.",
                    U2A(reinterpret_cast<const uint16_t*>(value + ntfs_fn::kName), length, nullptr),
                    Hex(hex, sizeof(hex), number));
                // A removed name is no longer one to be met, so the counter goes down. A moved
                // name still is, and its count stays.
                if (!move && pNamesLeft != nullptr && number < IndexedBits)
                    --pNamesLeft[number];
                // Without fix the walk goes on, so that each misplaced name is reported once.
                if (bFix == 0)
                    return true;
                uint8_t* image = rec->Image();
                // Only a name inside the base record's image can be patched in place, since
                // MarkDirty with null covers the base record alone.
                if (move && attr->Bytes() >= image && attr->Bytes() < image + m_RecordSize) {
                    const MFTReference root{kRootNumber, 0, rootSequence};
                    // Only the parent reference changes, to record 5 with the root's present
                    // sequence. The size of the value stays the same.
                    root.Store(const_cast<uint8_t*>(value) + ntfs_fn::kParent);
                    rec->MarkDirty(nullptr);
                    rootNames = 1;
                } else {
                    r = rec->RemoveNameAttribute(value);
                }
                // Another round follows only after a success; an error stays in `r` and ends the
                // loop. The walk stops here because the attributes may have shifted under it.
                again = r == api::kOk;
                return false;
            });
        }
        if (r != api::kOk)
            return NTFS_FAIL(log, r);
        if (bFix != 0) {
            r = rec->Flush(nullptr, false);
            if (r != api::kOk)
                return NTFS_FAIL(log, r);
        } else {
            // A check without fix must not write, so any dirty mark on the record is dropped
            // before it is released.
            rec->ClearDirtyEx();
        }
    }
    // $Extend belongs to NTFS 3.x, so older volumes are done here.
    return v3 ? RestoreExtendNames(changed) : api::kOk;
}

// The mount found $Extend's files by their entries in $Extend. One whose
// own name lost letters would lose that entry to the directory pass and
// come back under the damaged name beside a new file of the same role,
// with an index nothing knows.
Result CCheckNtfs::RestoreExtendNames(bool* changed) {
    // Goes through $ObjId, $Quota and $Reparse and writes back the letters of a damaged name. It
    // runs before the directory pass, while the entries in $Extend still lead to the files.
    api::IBaseLog* log = GetLog();
    Result r = ReadScratch(kExtendNumber);
    if (r != api::kOk)
        return r;
    if (!ScratchRecord->InUse() || (ScratchRecord->RecordFlags() & ntfs_rec::kFlagDirectory) == 0)
        return api::kOk;
    // Kept in a variable because the loop loads other records into ScratchRecord and $Extend is
    // gone from there by then.
    const uint16_t extendSequence = ScratchRecord->Sequence();
    // A $Extend whose index does not load leaves the files to its pass.
    if (LoadExtendFiles(ScratchRecord) != api::kOk)
        return api::kOk;
    // The numbers are copied here, so LoadExtendFiles must have run before; it sets the number of
    // an unsuitable file to 0.
    const struct {
        uint32_t number;
        const char* name;
    } files[] = {
        {m_ObjIdRecord, "$ObjId"}, {m_QuotaRecord, "$Quota"}, {m_ReparseRecord, "$Reparse"}};
    char hex[24];
    for (const auto& f : files) {
        // This also passes over 0, which means that the file was not found.
        if (f.number <= kExtendNumber || f.number >= m_UsedRecords)
            continue;
        r = ReadScratch(f.number);
        if (r != api::kOk)
            continue;  // an unreadable one is the $Extend pass's to make anew
        CFileMFTRecord* rec = ScratchRecord;
        // A file with its proper name needs nothing, and one not in use is left to the pass over
        // $Extend.
        if (!rec->InUse() || HasName(rec, f.name))
            continue;
        uint8_t* restorable = RestorableName(rec, f.name, kExtendNumber, extendSequence);
        // No name of the right length under $Extend means there is nothing to overwrite, and the
        // file stays as it is here.
        if (restorable == nullptr)
            continue;
        *changed = true;
        pMsg->PutMessage(api::kMsgInfo, "Restoring the name %s of file 0x%s.", f.name,
                         Hex(hex, sizeof(hex), f.number));
        if (bFix == 0)
            continue;
        for (uint32_t i = 0; f.name[i] != 0; ++i)
            NtfsStore16(restorable, ntfs_fn::kName + 2 * i, uint8_t(f.name[i]));
        // The same rule as for the system files above: a namespace past 3 becomes 3.
        if (restorable[ntfs_fn::kNamespace] > 3)
            restorable[ntfs_fn::kNamespace] = 3;
        rec->MarkDirty(nullptr);
        // Flushed at once, since the next turn of the loop replaces the record in ScratchRecord.
        r = rec->Flush(nullptr, false);
        if (r != api::kOk)
            return NTFS_FAIL(log, r);
    }
    return api::kOk;
}

// LoadExtend finds the three files by their entries in $Extend, and this method drops the numbers
// that do not hold up. A number left at 0 makes VerifyExtendedFile create the file. Each number is
// judged alone, and a bad one is no error.
Result CCheckNtfs::LoadExtendFiles(CFileMFTRecord* extend) {
    Result r = LoadExtend(extend);
    if (r != api::kOk)
        return r;
    const uint16_t extendSequence = extend->Sequence();
    const struct {
        uint32_t* number;
        const char* name;
    } files[] = {
        {&m_ObjIdRecord, "$ObjId"}, {&m_QuotaRecord, "$Quota"}, {&m_ReparseRecord, "$Reparse"}};
    for (const auto& f : files) {
        if (*f.number == 0)
            continue;
        // With m_UsedRecords at 100, number 24 is looked at further, while 9 and 100 are dropped
        // without being read.
        bool keep = *f.number > kExtendNumber && *f.number < m_UsedRecords;
        if (keep) {
            // An object of its own and not ReadScratch: `extend` may be the record in
            // ScratchRecord, as it is for RestoreExtendNames, and loading another there would
            // release it.
            CAutoFileMFTRecord rec(CreateFileMFTRecord(*f.number));
            if (rec.Get() == nullptr)
                return NTFS_FAIL(GetLog(), api::kErrNoMemory);
            // The file counts when its record loads, is in use and bears the right name, or one
            // that can be given its letters back. Without this last case a file with a damaged
            // name would be lost and made anew.
            keep = (rec->Image() != nullptr || rec->Init(*f.number) == api::kOk) && rec->InUse() &&
                   (HasName(rec.Get(), f.name) ||
                    RestorableName(rec.Get(), f.name, kExtendNumber, extendSequence) != nullptr);
        }
        if (!keep)
            *f.number = 0;
    }
    return api::kOk;
}

// ---------------------------------------------------------------------------
// $MFTMirr

Result CCheckNtfs::VerifyMftMirr(bool* changed) {
    // Works in a fixed order: records taken from the mirror go back to $MFT, the mirror's stream
    // is made sound, both are compared, and the mirror is written from $MFT. Copying to the mirror
    // first would overwrite the only good copies.
    api::IBaseLog* log = GetLog();
    *changed = false;
    Result r = ReadScratch(1);
    if (r != api::kOk)
        return r;
    CAttribute* data = nullptr;
    const bool present = DataOf(ScratchRecord, &data) == api::kOk;
    const uint64_t size = present ? data->GetDataSize() : 0;
    // `data` is looked at only when the stream is there, thanks to the order of the terms. The
    // size must be a multiple of the record size, a power of two: with 1024-byte records 4096
    // passes, while 4608 leaves 512 and fails.
    const bool bad = !present || data->IsResident() ||
                     (data->Flags() & (kAttrCompressed | kAttrSparse)) != 0 || size == 0 ||
                     size > 0xFFFFFFFFull || (size & (m_RecordSize - 1)) != 0 ||
                     size > kMirrorMostBytes;
    uint32_t mirrorLcn = 0;
    if (MainBadRecords != 0) {
        // The mount took these records from the mirror: the mirror's copy
        // goes back to the MFT before the MFT is copied to the mirror, also
        // when $MFTMirr is made anew below (its old place held them).
        uint8_t* copy = static_cast<uint8_t*>(Memory()->Malloc(m_RecordSize, 0));
        if (copy == nullptr)
            return NTFS_FAIL(log, api::kErrNoMemory);
        // Each record is read from and written to its fixed place, the start cluster plus n
        // records, without going through either stream. With 1024-byte records, record 3 lies 3072
        // bytes into both. The first error ends the loop.
        for (uint32_t n = 0; n < 4 && r == api::kOk; ++n) {
            if ((MainBadRecords & (1u << n)) == 0)
                continue;
            *changed = true;
            pMsg->PutMessage(api::kMsgInfo, "Restoring record 0x%x of $MFT from $MFTMirr.", n);
            if (bFix == 0)
                continue;
            // From where the mount read it: record 1 may have been made
            // anew since, with a stream that holds no copy yet.
            r = ReadWriteBytes(
                (uint64_t{m_MftMirrLcn} << m_ClusterBits) + uint64_t{n} * m_RecordSize,
                m_RecordSize, copy, RW_READ);
            if (r == api::kOk)
                r = ReadWriteBytes(
                    (uint64_t{m_MftLcn} << m_ClusterBits) + uint64_t{n} * m_RecordSize,
                    m_RecordSize, copy, RW_WRITE);
        }
        Memory()->Free(copy);
        if (r != api::kOk)
            return NTFS_FAIL(log, r);
        // Without fix the bits stay, since the records have not been written back.
        if (bFix != 0)
            MainBadRecords = 0;
    }
    if (bad) {
        *changed = true;
        if (bFix != 0) {
            r = RebuildSystemRecord(1, changed);
            if (r != api::kOk)
                return r;
            // The new stream is the volume's mirror from here: the copy of
            // the records goes there, and the boot sector names it.
            r = ScratchRecord->Flush(nullptr, false);
            // LoadMFTMirr follows the flush and sets m_MirrorData to the new stream, from which
            // the cluster is read below.
            if (r == api::kOk)
                r = LoadMFTMirr();
            if (r != api::kOk)
                return NTFS_FAIL(log, r);
            uint32_t lcn = 0;
            if (m_MirrorData == nullptr || !m_MirrorData->GetFirstLcn(&lcn))
                return NTFS_FAIL(log, api::kErrInconsistent);
            if (lcn != m_MftMirrLcn) {
                char was[24], want[24];
                pMsg->PutMessage(api::kMsgInfo,
                                 "Correct boot's MFT copy cluster: instead of 0x%s must be 0x%s.",
                                 Hex(was, sizeof(was), m_MftMirrLcn), Hex(want, sizeof(want), lcn));
                // From here on the cluster in memory is that of the new stream. The comparison at
                // the end of the method skips a rebuilt mirror for this reason.
                m_MftMirrLcn = lcn;
            }
        }
    } else {
        if (data->GetValidSize() != size) {
            // Past its valid size the stream reads as zeros, whatever the
            // copy holds: the whole of it is valid.
            *changed = true;
            if (bFix != 0) {
                // Size and valid size are both set to the present size, so the length stays and
                // only the valid part grows.
                uint64_t s = size, v = size;
                r = ScratchRecord->SetSizeEx(kAttrData, nullptr, 0, nullptr, &s, &v, nullptr, true,
                                             nullptr);
                if (r == api::kOk)
                    r = ScratchRecord->Flush(nullptr, false);
                // The attribute is fetched again, because the change of size may have replaced the
                // one `data` pointed to.
                if (r == api::kOk)
                    r = DataOf(ScratchRecord, &data);
                if (r != api::kOk)
                    return NTFS_FAIL(log, r);
            }
        }
        (void)data->GetFirstLcn(&mirrorLcn);
        CAttribute* mft = m_MftRecord != nullptr ? m_MftRecord->m_DataAttr : nullptr;
        // `a` holds the mirror and `b` the same number of bytes from the start of $MFT. Streams
        // above kMirrorMostBytes were sorted out as bad, so each buffer takes 16 MiB at most.
        auto* a = static_cast<uint8_t*>(Memory()->Malloc(size, 0));
        auto* b = static_cast<uint8_t*>(Memory()->Malloc(size, 0));
        if (a == nullptr || b == nullptr) {
            Memory()->Free(a);
            Memory()->Free(b);
            return NTFS_FAIL(log, api::kErrNoMemory);
        }
        uint64_t got = 0;
        bool readable = true;
        if (data->Read(0, a, size, &got) != api::kOk || got != size) {
            pMsg->PutMessage(api::kMsgInfo, "Failed to read $MFTMirr.");
            *changed = true;
            // A failed read is a finding and not an error: the mirror is written anew below, and
            // only the comparison is left out.
            readable = false;
        } else if (mft == nullptr || mft->Read(0, b, size, &got) != api::kOk || got != size) {
            pMsg->PutMessage(api::kMsgInfo, "Failed to read $MFT.");
            *changed = true;
            readable = false;
        }
        if (readable) {
            // The first difference is enough, because the whole mirror is written again and not
            // just the bytes that differ.
            for (uint64_t i = 0; i < size; ++i) {
                if (a[i] == b[i])
                    continue;
                pMsg->PutMessage(api::kMsgInfo,
                                 "$MFTMirr does not match $MFT at offset 0x%x from 0x%x.",
                                 unsigned(i), unsigned(size));
                // Also under option 0x4: nothing refreshes the mirror later,
                // so the difference stays a finding.
                *changed = true;
                break;
            }
        }
        Memory()->Free(a);
        Memory()->Free(b);
    }
    // Set here only when no count is known yet. The size is rounded up to whole clusters first:
    // with clusters of 4096 and records of 1024 bytes, a stream of 1024 bytes counts as 4 records.
    if (m_MirrorRecords == 0 && size != 0)
        m_MirrorRecords =
            uint32_t(((size + m_ClusterMask) & ~uint64_t{m_ClusterMask}) >> m_RecordBits);
    // All findings above meet here: restored records, a new stream, a wrong valid size, a failed
    // read or a difference. Each of them leads to the same full copy.
    if (*changed) {
        pMsg->PutMessage(api::kMsgInfo, "Correcting $MFTMirr data.");
        if (bFix != 0) {
            // The record may have been made anew since the mount read it:
            // the copy goes to the stream it names now.
            if (!bad) {
                r = LoadMFTMirr();
                if (r != api::kOk)
                    return NTFS_FAIL(log, r);
            }
            // The stale mark is set before UpdateMFTCopy, which has to see it when it brings the
            // mirror up to date.
            m_State |= kNtfsMirrorStale;
            r = UpdateMFTCopy();
            if (r != api::kOk)
                return NTFS_FAIL(log, r);
        }
    }
    // For a stream that was kept, its own first cluster counts and not the one the boot sector
    // gave.
    if (!bad && mirrorLcn != m_MftMirrLcn) {
        char was[24], want[24];
        pMsg->PutMessage(api::kMsgInfo,
                         "Correct boot's MFT copy cluster: instead of 0x%s must be 0x%s.",
                         Hex(was, sizeof(was), m_MftMirrLcn), Hex(want, sizeof(want), mirrorLcn));
        *changed = true;
        m_MftMirrLcn = mirrorLcn;
    }
    return api::kOk;
}

// ---------------------------------------------------------------------------
// $AttrDef

Result CCheckNtfs::VerifyAttrDef(bool* changed) {
    // Compares $AttrDef with the built-in table byte by byte and, on any difference, writes the
    // whole table and sets the stream to its length.
    api::IBaseLog* log = GetLog();
    *changed = false;
    Result r = ReadScratch(4);
    if (r != api::kOk)
        return r;
    uint8_t* table = nullptr;
    uint32_t size = 0;
    r = CreateAttrDefData(&table, &size);
    if (r != api::kOk)
        return NTFS_FAIL(log, r);
    // Frees the table on every return below. It is declared after the test of `r`, when the table
    // is known to exist.
    struct Freer {
        api::IBaseMemoryManager* mm;
        uint8_t* p;
        ~Freer() { mm->Free(p); }
    } freer{Memory(), table};
    CAttribute* data = nullptr;
    const bool present = DataOf(ScratchRecord, &data) == api::kOk;
    // A resident stream is accepted here and goes on to the comparison; only a missing, compressed
    // or sparse one has its file made anew.
    if (!present || (data->Flags() & (kAttrCompressed | kAttrSparse)) != 0) {
        *changed = true;
        if (bFix != 0) {
            r = RebuildSystemRecord(4, changed);
            if (r != api::kOk)
                return r;
            // The rebuild loaded the record again, so the attribute found before is not the new
            // file's.
            if (DataOf(ScratchRecord, &data) != api::kOk)
                return NTFS_FAIL(log, api::kErrInconsistent);
        }
    } else {
        // With a different size nothing is read and the table counts as unequal at once.
        bool equal = data->GetDataSize() == size;
        uint8_t piece[512];
        for (uint32_t at = 0; equal && at < size; at += sizeof(piece)) {
            // The last piece is the rest: a table of 1300 bytes is read as 512, 512 and 276. A
            // failed or short read counts as a difference and not as an error.
            const uint32_t n = size - at < sizeof(piece) ? size - at : uint32_t(sizeof(piece));
            uint64_t got = 0;
            equal = data->Read(at, piece, n, &got) == api::kOk && got == n &&
                    std::memcmp(piece, table + at, n) == 0;
        }
        if (equal)
            return api::kOk;
        *changed = true;
    }
    pMsg->PutMessage(api::kMsgInfo, "Correcting $AttrDef data.");
    // This return must come before the writing, because without fix `data` is still null when the
    // stream was missing.
    if (bFix == 0)
        return api::kOk;
    uint64_t written = 0;
    // First the table is written from offset 0, then the stream is set to its exact size. Without
    // the second step a longer old stream would keep its tail, and the next check would find the
    // sizes different again.
    r = ScratchRecord->WriteAttribute(data, 0, table, size, &written, false);
    if (r == api::kOk)
        r = data->SetSizeEx(size, nullptr, nullptr, false, nullptr);
    if (r == api::kOk)
        r = ScratchRecord->Flush(nullptr, false);
    if (r != api::kOk)
        return NTFS_FAIL(log, r);
    return api::kOk;
}

// ---------------------------------------------------------------------------
// $Boot

Result CCheckNtfs::VerifyBoot(bool* changed) {
    // Checks where $Boot lies and not what it holds: the file is right when its first cluster is
    // cluster 0 of the volume. Its content is written only when the file has to be made anew.
    api::IBaseLog* log = GetLog();
    *changed = false;
    Result r = ReadScratch(7);
    if (r != api::kOk)
        return r;
    CAttribute* data = nullptr;
    // The attribute must be the piece that begins at VCN 0, since only its runs tell where the
    // file starts. A failure in any term counts as a misplaced file.
    if (DataOf(ScratchRecord, &data) == api::kOk && !data->IsResident() &&
        (data->Flags() & (kAttrCompressed | kAttrSparse)) == 0 && data->Header().LowestVcn() == 0 &&
        data->LoadAllRuns() == api::kOk) {
        uint32_t lcn = ~0u, n = 0;
        if (data->Runs() != nullptr && data->Runs()->LookupEntry(0, &lcn, &n) && lcn == 0)
            return api::kOk;
    }
    *changed = true;
    pMsg->PutMessage(api::kMsgInfo, "Correcting $Boot data.");
    if (bFix == 0)
        return api::kOk;
    uint8_t* boot = nullptr;
    uint32_t size = 0;
    // The boot data is made before the old file is deleted, so a failure here leaves the volume as
    // it was.
    r = CreateBootData(&boot, &size);
    if (r != api::kOk)
        return NTFS_FAIL(log, r);
    struct Freer {
        api::IBaseMemoryManager* mm;
        uint8_t* p;
        ~Freer() { mm->Free(p); }
    } freer{Memory(), boot};
    r = RebuildSystemRecord(7, changed);
    if (r != api::kOk)
        return r;
    // The new file's stream takes the place of the one found before the rebuild.
    if (DataOf(ScratchRecord, &data) != api::kOk)
        return NTFS_FAIL(log, api::kErrInconsistent);
    uint64_t written = 0;
    r = ScratchRecord->WriteAttribute(data, 0, boot, size, &written, false);
    if (r == api::kOk)
        r = ScratchRecord->Flush(nullptr, false);
    return r != api::kOk ? NTFS_FAIL(log, r) : Result{api::kOk};
}

// ---------------------------------------------------------------------------
// $UpCase

Result CCheckNtfs::VerifyUpcase(bool* changed) {
    // Settles first which built-in table the volume should have, then compares the stream with it
    // and writes the whole table if anything differs. A table that is close to none of them is
    // left alone.
    api::IBaseLog* log = GetLog();
    *changed = false;
    Result r = ReadScratch(10);
    if (r != api::kOk)
        return r;
    auto* table = static_cast<uint16_t*>(Memory()->Malloc(kUpcaseBytes, 0));
    auto* disk = static_cast<uint16_t*>(Memory()->Malloc(kUpcaseBytes, 0));
    // Declared before the null test, so when only one of the two buffers could be had, that one is
    // still freed.
    struct Freer {
        api::IBaseMemoryManager* mm;
        uint16_t* a;
        uint16_t* b;
        ~Freer() {
            mm->Free(a);
            mm->Free(b);
        }
    } freer{Memory(), table, disk};
    if (table == nullptr || disk == nullptr)
        return NTFS_FAIL(log, api::kErrNoMemory);
    CAttribute* data = nullptr;
    // Usable means that the stream can take the table as it is. Otherwise the record is made anew,
    // whereas a usable stream that cannot be read is only written over.
    const bool usable = DataOf(ScratchRecord, &data) == api::kOk && !data->IsResident() &&
                        (data->Flags() & (kAttrCompressed | kAttrSparse)) == 0 &&
                        data->GetDataSize() == kUpcaseBytes;
    uint64_t got = 0;
    const bool readable =
        usable && data->Read(0, disk, kUpcaseBytes, &got) == api::kOk && got == kUpcaseBytes;
    // The kind found when the table was loaded. Only when it is unknown and the stream can be read
    // is the nearest built-in table searched for.
    uint32_t kind = m_UpcaseKind;
    if (kind == UPCASE_UNKNOWN && readable) {
        // A table that is none of the built-in ones is either a damaged one
        // of them (few entries differ) or the volume's own, which is kept:
        // rewriting it would reorder every name index.
        uint32_t best = ~0u;
        // Relies on the kinds from UPCASE_XP to UPCASE_WIN7 having consecutive values.
        for (uint32_t k = UPCASE_XP; k <= UPCASE_WIN7; ++k) {
            CreateUpCase(UPCASE_TYPE(k), table);
            uint32_t diffs = 0;
            // Counting stops at 65, one past the limit, because a table that far off is out
            // anyway.
            for (uint32_t i = 0; i < kUpcaseBytes / 2 && diffs <= kUpcaseNearby; ++i)
                diffs += table[i] != disk[i] ? 1 : 0;
            // On a tie the earlier kind stays. With 65 differences from XP, 3 from Vista and 65
            // from Windows 7, Vista is chosen.
            if (diffs < best) {
                best = diffs;
                kind = k;
            }
        }
        // Returns without a finding, so the volume keeps its own table.
        if (best > kUpcaseNearby)
            return api::kOk;
    }
    // Generated again, because after the search `table` holds the last kind tried and not the one
    // chosen.
    CreateUpCase(UPCASE_TYPE(kind), table);
    if (kind == UPCASE_XP)
        pMsg->PutMessage(api::kMsgInfo, "$UpCase file is formatted for use in Windows NT/2000/XP");
    else if (kind == UPCASE_VISTA)
        pMsg->PutMessage(api::kMsgInfo, "$UpCase file is formatted for use in Windows Vista");
    else if (kind != UPCASE_UNKNOWN)
        pMsg->PutMessage(api::kMsgInfo,
                         "$UpCase file is formatted for use in Windows 7 and later versions");
    if (!usable) {
        *changed = true;
        pMsg->PutMessage(api::kMsgInfo, "Creating default $UpCase file.");
        if (bFix != 0) {
            r = RebuildSystemRecord(10, changed);
            if (r != api::kOk)
                return r;
            // The rebuild replaced the record, and `data` may have been null before it, so the
            // stream is looked up for the write below.
            if (DataOf(ScratchRecord, &data) != api::kOk)
                return NTFS_FAIL(log, api::kErrInconsistent);
        }
    } else if (!readable) {
        pMsg->PutMessage(api::kMsgInfo, "Failed to read $UpCase file. Creating new one.");
        *changed = true;
    } else {
        for (uint32_t i = 0; i < kUpcaseBytes / 2; ++i) {
            if (table[i] == disk[i])
                continue;
            // The offset is in bytes, two for each entry: a wrong entry 0x61 is reported at c2.
            pMsg->PutMessage(api::kMsgInfo, "Correcting $UpCase file. First error at offset %x.",
                             unsigned(2 * i));
            *changed = true;
            break;
        }
    }
    if (!*changed || bFix == 0)
        return api::kOk;
    uint64_t written = 0;
    // All 0x20000 bytes are written, also when a single entry differed.
    r = ScratchRecord->WriteAttribute(data, 0, table, kUpcaseBytes, &written, false);
    if (r == api::kOk)
        r = ScratchRecord->Flush(nullptr, false);
    if (r != api::kOk)
        return NTFS_FAIL(log, r);
    // Names compare through the repaired table from here on.
    (void)LoadUpcase();
    return api::kOk;
}

// ---------------------------------------------------------------------------
// $LogFile

uint64_t CCheckNtfs::DefaultLogBytes(uint64_t volume) {
    // Gives the log size by steps. From 128 GiB up it is 512 MiB. From 3 GiB up it is a 256th of
    // the volume, cut down to a multiple of 4 MiB: 5.5 GiB gives 22 MiB, cut to 20. Below that it
    // is 8 MiB, with smaller logs for small volumes.
    if (volume >= 0x2000000000ull)
        return 0x20000000;
    if (volume >= 0xC0000000ull)
        return (volume / 256) & ~uint64_t{0x3FFFFF};
    if (volume < kLogTinyVolume)
        return kLogTinySize;
    if (volume < kLogSmallVolume)
        return kLogSmallSize;
    return 0x800000;
}

// The size under which a log is not kept. The page size comes from the head of the log when that
// is a restart page, else it is 4 KiB. A null head or fewer than 0x18 bytes also give 4 KiB.
uint64_t CCheckNtfs::LeastLogBytes(const uint8_t* head, size_t bytes) {
    uint32_t page = kLogPageBytes;
    if (head != nullptr && bytes >= 0x18 &&
        (std::memcmp(head, "RSTR", 4) == 0 || std::memcmp(head, "CHKD", 4) == 0)) {
        // Taken only when it is a power of two above 4 KiB and up to 64 KiB. 0x2000 & 0x1FFF is 0
        // and passes; 0x3000 & 0x2FFF is 0x2000 and is refused.
        const uint32_t system = NtfsLoad32(head, ntfs_rstr::kSystemPageSize);
        // A size that is no page size leaves the default: the log reader
        // judges the restart page itself.
        if (system > page && system <= kLogLargestPage && (system & (system - 1)) == 0)
            page = system;
    }
    // 36 pages of 8 KiB make 294912 bytes. The result is never less than kNtfsLogLeastBytes,
    // whatever the page size.
    return std::max<uint64_t>(kLogLeastPages * page, kNtfsLogLeastBytes);
}

Result CCheckNtfs::VerifyLogFile(bool resize, bool* changed) {
    // A missing or resident stream has the file made anew; a log with an attribute list or of an
    // unfit size is given the default size; any other keeps its size. `resize` asks for the
    // default size in any case.
    api::IBaseLog* log = GetLog();
    *changed = false;
    Result r = ReadScratch(2);
    if (r != api::kOk)
        return r;
    CFileMFTRecord* rec = ScratchRecord;
    CAttribute* data = nullptr;
    const uint64_t defaultSize = DefaultLogBytes(m_VolumeBytes);
    if (DataOf(rec, &data) != api::kOk || data->IsResident()) {
        pMsg->PutMessage(api::kMsgInfo, "Correct $LogFile.");
        *changed = true;
        if (bFix == 0)
            return api::kOk;
        // The new log is reset before the record is flushed, so the record does not reach the disk
        // ahead of a log with fresh content.
        r = RebuildSystemRecord(2, changed);
        if (r == api::kOk)
            r = ResetLog(ScratchRecord);
        if (r == api::kOk)
            r = ScratchRecord->Flush(nullptr, false);
        if (r != api::kOk)
            return NTFS_FAIL(log, r);
        if (DataOf(ScratchRecord, &data) == api::kOk)
            Info.JournalBytes = uint32_t(data->GetDataSize());
        return api::kOk;
    }
    // The list lives in the base record and names no entry for itself: the
    // search through the list would never find it.
    const bool hasList =
        rec->CMFTRecord::FindAttribute(nullptr, kAttrAttributeList, nullptr, 0, nullptr) != nullptr;
    // Read before the attribute list's cut; an unreadable head is judged
    // by the default page size.
    uint8_t head[0x18] = {};
    uint64_t got = 0;
    // A count of 0 makes LeastLogBytes pass over the buffer and use the default page size.
    if (data->Read(0, head, sizeof(head), &got) != api::kOk)
        got = 0;
    const uint64_t keepFrom = LeastLogBytes(head, size_t(got));
    if (hasList) {
        pMsg->PutMessage(api::kMsgInfo, "Attribute list found in the $LogFile.");
        *changed = true;
        // The list forces a resize whatever the size is. The cut to 0 below gives up all runs, and
        // the resize then allocates the log afresh.
        resize = true;
        if (bFix != 0) {
            r = data->SetSizeEx(0, nullptr, nullptr, false, nullptr);
            if (r != api::kOk)
                return NTFS_FAIL(log, r);
        }
    }
    const uint64_t size = data->GetDataSize();
    bool reset = false;
    // After the cut the size is 0, but `resize` is set by then. A log of exactly `keepFrom` bytes
    // is kept, while one of exactly 4 GiB is not.
    if (resize || size < keepFrom || size >= kLogKeepBelow) {
        pMsg->PutMessage(api::kMsgInfo, "Resizing $LogFile.");
        *changed = true;
        if (bFix != 0) {
            // The whole length is made valid, so that no part of the log lies beyond the valid
            // size.
            const uint64_t valid = defaultSize;
            r = data->SetSizeEx(defaultSize, &valid, nullptr, false, nullptr);
            if (r == api::kOk)
                r = ResetLog(rec);
            // The record and the clusters it gave back reach the disk
            // together, so a cut leaves as little as possible marked used.
            if (r == api::kOk)
                r = rec->Flush(nullptr, false);
            if (r == api::kOk)
                r = Flush(false);
            // Remembers that the log was just emptied, which spares the second reset at the end.
            reset = r == api::kOk;
            if (r != api::kOk) {
                // With a list the old log was already cut to nothing, so there is no log to go on
                // with and the check ends with the error. Otherwise the failure is only noted, and
                // the check continues.
                if (hasList) {
                    pMsg->PutMessage(api::kMsgInfo, "Can't fix $LogFile.");
                    return NTFS_FAIL(log, r);
                }
                if (log != nullptr)
                    log->Trace(2, 0, "$LogFile not resized: %x", unsigned(r));
                // The finding stays: a second check would report it again.
                pMsg->PutMessage(api::kMsgInfo, "Can't fix $LogFile.");
                bLeftUnrepaired = true;
            }
        }
    }
    // Read after the resize, so the report gives the size the log has now.
    Info.JournalBytes = uint32_t(data->GetDataSize());
    // Only a log that holds nothing to recover is emptied.
    if (bFix != 0 && (Options & kChkFast) == 0 && !LogUnrecovered && !reset)
        (void)ResetLog(rec);
    return api::kOk;
}

// ---------------------------------------------------------------------------
// $BadClus

Result CCheckNtfs::VerifyBadClus(bool* changed) {
    *changed = false;
    // Only the presence of the named stream $Bad is checked here, not its size or its runs.
    Result r = ReadScratch(8);
    if (r != api::kOk)
        return r;
    uint16_t bad[4];
    const uint32_t n = Units("$Bad", bad);
    const AttributeListEntry* cursor = nullptr;
    if (ScratchRecord->FindAttributeEx(nullptr, &cursor, kAttrData, bad, n, nullptr, nullptr) !=
        nullptr)
        return api::kOk;
    *changed = true;
    pMsg->PutMessage(api::kMsgInfo, "$BadClus has no $Bad stream.");
    if (bFix == 0)
        return api::kOk;
    // The steps resemble RebuildSystemRecord, but that method ends by looking for the unnamed
    // stream, and here the named one decides.
    r = ReadScratch(8);
    if (r == api::kOk)
        r = ScratchRecord->Delete();
    // As in a rebuild, the number is taken back after the deletion and before the creator runs.
    if (r == api::kOk)
        r = MarkRecordAsUsed(8);
    if (r == api::kOk)
        r = CreateBadClusFile(ScratchRecord);
    if (r != api::kOk)
        return NTFS_FAIL(GetLog(), r);
    // The cursor goes back to null so that the search starts at the first attribute of the new
    // file.
    cursor = nullptr;
    if (ScratchRecord->FindAttributeEx(nullptr, &cursor, kAttrData, bad, n, nullptr, nullptr) ==
        nullptr)
        return NTFS_FAIL(GetLog(), api::kErrInconsistent);
    r = ScratchRecord->Flush(nullptr, false);
    return r != api::kOk ? NTFS_FAIL(GetLog(), r) : Result{api::kOk};
}

// ---------------------------------------------------------------------------
// $Extend

Result CCheckNtfs::VerifyExtendedFiles(bool* changed) {
    // Makes $Extend itself sound, then takes its three files in turn: the file and its entry in
    // $Extend, then its indexes, then a check of their content for $ObjId and $Quota. $Extend is
    // flushed last, after entries may have been added for the files.
    api::IBaseLog* log = GetLog();
    *changed = false;
    Result r = ReadScratch(kExtendNumber);
    if (r != api::kOk)
        return r;
    // `extend` takes over the reference that ScratchRecord held, and the slot is emptied so that
    // there are not two owners. $Extend must stay loaded through the whole method, also when
    // something else uses the slot.
    CAutoFileMFTRecord extend(ScratchRecord);
    ScratchRecord = nullptr;
    uint16_t i30[4];
    const uint32_t n30 = Units("$I30", i30);
    const AttributeListEntry* cursor = nullptr;
    if ((extend->RecordFlags() & ntfs_rec::kFlagDirectory) == 0 ||
        extend->FindAttributeEx(nullptr, &cursor, kAttrIndexRoot, i30, n30, nullptr, nullptr) ==
            nullptr) {
        *changed = true;
        pMsg->PutMessage(api::kMsgInfo, "Creating index $I30 in file $Extend.");
        if (bFix == 0)
            return api::kOk;
        // A new $Extend with an empty index; its files are entered again
        // below.
        r = CreateExtendFile(extend.Get());
        if (r == api::kOk)
            r = extend->Flush(nullptr, false);
        if (r != api::kOk)
            return NTFS_FAIL(log, r);
        ++Info.Directories;
    }
    // The index must be open before the files are looked up in it, and VerifyExtendedFile needs it
    // to find and add entries.
    r = extend->InitIndex();
    if (r == api::kOk)
        r = LoadExtend(extend.Get());
    if (r != api::kOk)
        return NTFS_FAIL(log, r);
    // One index a file must have. `message` takes the file's number in hex, and an empty View,
    // with a null name, is skipped.
    struct View {
        const char* index;
        uint32_t collation;
        const char* message;
    };
    // `number` points to the member itself, so that a number can be cleared or filled in by the
    // calls below. The address also tells which of the files is meant.
    struct Slot {
        uint32_t* number;
        View views[2];
    } const slots[] = {
        {&m_ObjIdRecord, {{"$O", 0x13, "Creating index $O in $ObjId file 0x%s."}, {}}},
        {&m_QuotaRecord,
         {{"$O", 0x11, "Creating index $O in $Quota file 0x%s."},
          {"$Q", 0x10, "Creating index $Q in $Quota file 0x%s."}}},
        {&m_ReparseRecord, {{"$R", 0x13, "Creating index $R in $Reparse file 0x%s."}, {}}},
    };
    for (const Slot& s : slots) {
        CAutoFileMFTRecord file(nullptr);
        bool found = false;
        // VerifyExtendedFile expects $Extend in ScratchRecord. It is lent there with a reference
        // of its own, which the Release after the call gives back, and `extend` stays the owner.
        ScratchRecord = extend.Get();
        extend->m_RefCount++;
        r = VerifyExtendedFile(s.number, nullptr, &found);
        ScratchRecord->Release();
        ScratchRecord = nullptr;
        if (r != api::kOk)
            return r;
        *changed = *changed || found;
        // Without fix the first finding ends the pass, since a file that was not created has no
        // indexes to look at.
        if (found && bFix == 0)
            return api::kOk;
        if (*s.number == 0)
            continue;
        // Loaded only now, because the call above may have created the file and set its number.
        file.Reset(CreateFileMFTRecord(*s.number));
        if (file.Get() == nullptr)
            return NTFS_FAIL(log, api::kErrNoMemory);
        if (file->Image() == nullptr && (r = file->Init(*s.number)) != api::kOk)
            return NTFS_FAIL(log, r);
        for (const View& v : s.views) {
            if (v.index == nullptr)
                continue;
            uint16_t name[4];
            const uint32_t nn = Units(v.index, name);
            cursor = nullptr;
            // Only the index root is looked for; where it is there, the index is left as it is.
            if (file->FindAttributeEx(nullptr, &cursor, kAttrIndexRoot, name, nn, nullptr,
                                      nullptr) != nullptr)
                continue;
            char hex[24];
            *changed = true;
            ++Info.Directories;
            pMsg->PutMessage(api::kMsgInfo, v.message, Hex(hex, sizeof(hex), *s.number));
            if (bFix == 0)
                return api::kOk;
            // What is left of the old index under that name goes first: a
            // bitmap or allocation without their root is no index.
            for (const uint32_t type : {uint32_t{kAttrIndexAllocation}, uint32_t{kAttrBitmap}}) {
                // Each type is searched from the start, so the cursor of the search before is
                // cleared.
                cursor = nullptr;
                if (file->FindAttributeEx(nullptr, &cursor, type, name, nn, nullptr, nullptr) ==
                    nullptr)
                    continue;
                r = file->RemoveAndFreeAttribute(type, name, nn, nullptr);
                if (r != api::kOk)
                    return NTFS_FAIL(log, r);
            }
            // The new root comes after the remains were removed, so the file never holds a fresh
            // root beside an old allocation of the same name.
            r = CreateViewIndexRoot(file.Get(), v.index, v.collation);
            if (r != api::kOk)
                return NTFS_FAIL(log, r);
        }
        bool indexChanged = false;
        // Each of the two checks runs once, and its flag is set even when it failed. $Reparse has
        // no such check here.
        if (s.number == &m_ObjIdRecord && bObjIdChecked == 0) {
            r = CheckObjIdIndex(file.Get(), &indexChanged);
            bObjIdChecked = 1;
        } else if (s.number == &m_QuotaRecord && bQuotaChecked == 0) {
            r = CheckQuotaDefaultId(file.Get(), &indexChanged);
            bQuotaChecked = 1;
        }
        // When neither check ran, `r` is still kOk from the steps before.
        if (r != api::kOk)
            return NTFS_FAIL(log, r);
        *changed = *changed || indexChanged;
        if (bFix != 0) {
            r = file->Flush(nullptr, false);
            if (r != api::kOk)
                return NTFS_FAIL(log, r);
        } else {
            // As with the system files, nothing may be written later from a check without fix.
            file->ClearDirtyEx();
        }
    }
    if (bFix != 0) {
        r = extend->Flush(nullptr, false);
        if (r != api::kOk)
            return NTFS_FAIL(log, r);
    } else {
        extend->ClearDirtyEx();
    }
    return api::kOk;
}

// Brings one file of $Extend in order: record, flags, attributes, names and its entry in the
// index. ScratchRecord must be $Extend with its index open. `slot` must be the address of one of
// the three members and tells the file's name. A null `record` means that the file is loaded here.
Result CCheckNtfs::VerifyExtendedFile(uint32_t* slot, CFileMFTRecord* record, bool* changed) {
    api::IBaseLog* log = GetLog();
    *changed = false;
    const char* name = slot == &m_ObjIdRecord     ? "$ObjId"
                       : slot == &m_QuotaRecord   ? "$Quota"
                       : slot == &m_ReparseRecord ? "$Reparse"
                                                  : nullptr;
    CFileMFTRecord* extend = ScratchRecord;
    if (name == nullptr || extend == nullptr || extend->m_Number != kExtendNumber)
        return NTFS_FAIL(log, api::kErrInvalid);
    char hex[24];
    CAutoFileMFTRecord own(nullptr);
    CFileMFTRecord* rec = record;
    // A number of 0 means that there is no file yet, and the method goes straight to creating one.
    if (*slot != 0) {
        if (rec == nullptr) {
            own.Reset(CreateFileMFTRecord(*slot));
            rec = own.Get();
            if (rec == nullptr)
                return NTFS_FAIL(log, api::kErrNoMemory);
        }
        if (rec->Image() == nullptr) {
            const Result r = rec->Init(*slot);
            if (r != api::kOk)
                return NTFS_FAIL(log, r);
        }
        // A record that is not in use or has another name is not the wanted file. Clearing the
        // number sends it the same way as a missing one.
        if (!rec->InUse() || !HasName(rec, name))
            *slot = 0;
    }
    if (*slot == 0) {
        *changed = true;
        pMsg->PutMessage(api::kMsgInfo, "Creating \"%s\".", name);
        if (bFix == 0)
            return api::kOk;
        // `rec` is null here when the number was 0 and the caller passed no record; otherwise the
        // creator gets the record already loaded. The new file is not checked further in this
        // call.
        return NTFS_FAIL(log, slot == &m_ObjIdRecord   ? CreateObjIdFile(rec)
                              : slot == &m_QuotaRecord ? CreateQuotaFile5(rec)
                                                       : CreateReparseFile(rec));
    }
    Hex(hex, sizeof(hex), *slot);
    uint8_t* image = rec->Image();
    const uint16_t flags = NtfsLoad16(image, ntfs_rec::kFlags);
    // Both bits of 0x000C must be set. Flags of 0x0005 have only one of them and become 0x000D;
    // the other bits are kept.
    if ((flags & 0x000C) != 0x000C) {
        *changed = true;
        pMsg->PutMessage(api::kMsgInfo, "Fixing flags for file 0x%s \"%s\".", hex, name);
        if (bFix == 0)
            return api::kOk;
        NtfsStore16(image, ntfs_rec::kFlags, uint16_t(flags | 0x000C));
        rec->MarkDirty(nullptr);
    }
    const AttributeListEntry* cursor = nullptr;
    const Attribute* si = rec->FindAttributeEx(nullptr, &cursor, kAttrStandardInformation, nullptr,
                                               0, nullptr, nullptr);
    // The value is written in place below, so it must lie in the base record's image. 48 bytes
    // cover the attributes, which are read at offset 32.
    if (si == nullptr || si->NonResident() != 0 || si->ValueLength() < 48 || si->Bytes() < image ||
        si->Bytes() >= image + m_RecordSize)
        return NTFS_FAIL(log, api::kErrInvalid);
    uint8_t* siValue = const_cast<uint8_t*>(AttrValue(*si));
    const uint32_t attrs = NtfsLoad32(siValue, 32);
    // Three bits are forced on and the lowest is forced off, and the rest stay: 0x21 becomes
    // 0x20000026.
    const uint32_t want = (attrs | 0x20000000u | 0x4u | 0x2u) & ~0x1u;
    if (attrs != want) {
        *changed = true;
        pMsg->PutMessage(api::kMsgInfo, "Correcting minor errors in file 0x%s \"%s\".", hex, name);
        if (bFix == 0)
            return api::kOk;
        NtfsStore32(siValue, 32, want);
        Result r = api::kOk;
        // The attributes are stored in three places: the standard information, each name of the
        // file and the entry in $Extend for that name. All are brought to the same value.
        ForEachName(rec, [&](const Attribute* a, const uint8_t* value) {
            if (NtfsLoad32(value, ntfs_fn::kFileAttributes) == want)
                return true;
            if (a->Bytes() >= image && a->Bytes() < image + m_RecordSize)
                NtfsStore32(const_cast<uint8_t*>(value), ntfs_fn::kFileAttributes, want);
            if (extend->m_Index != nullptr) {
                const Result u = extend->m_Index->UpdateIndexes(
                    value, false, value + ntfs_fn::kCreation, nullptr, nullptr);
                // Only the first error is kept, and it is logged without ending the check, since
                // the record itself has been corrected by then.
                if (u != api::kOk && r == api::kOk)
                    r = u;
            }
            return true;
        });
        rec->MarkDirty(nullptr);
        if (r != api::kOk && log != nullptr)
            log->Trace(2, 0, "$Extend entry of %s not updated: %x", name, unsigned(r));
    }
    // Names: those outside $Extend go; the file keeps one under it.
    Result error = api::kOk;
    // A false return means that the repair failed and `error` holds the reason. When there was
    // nothing to do the answer is true.
    if (!ExtendNameFix(rec, changed, &error))
        return error;
    if (*changed && bFix == 0)
        return api::kOk;
    // The walk goes on to the end, so with several names under $Extend the last one is kept. The
    // pointer leads into the record and is used before the record changes again.
    const uint8_t* kept = nullptr;
    ForEachName(rec, [&](const Attribute*, const uint8_t* value) {
        if (IsParent(value, kExtendNumber, extend->Sequence()))
            kept = value;
        return true;
    });
    if (kept == nullptr)
        return NTFS_FAIL(log, api::kErrInvalid);
    if (extend->m_Index == nullptr)
        return NTFS_FAIL(log, api::kErrInvalid);
    // Called without new values, this serves as a lookup: kOk means that $Extend has an entry for
    // the name and nothing is left to do.
    if (extend->m_Index->UpdateIndexes(kept, true, nullptr, nullptr, nullptr) == api::kOk)
        return api::kOk;
    *changed = true;
    pMsg->PutMessage(api::kMsgInfo, "Adding file 0x%s \"%s\" to $Extend.", hex, name);
    if (bFix == 0)
        return api::kOk;
    // The entry refers to the file by number and present sequence, so that it does not match an
    // earlier user of the same record.
    const MFTReference ref{*slot, 0, rec->Sequence()};
    const Result r = extend->m_Index->AddNames(ref, kept, true, nullptr);
    if (r != api::kOk)
        return NTFS_FAIL(log, r);
    // The caller flushes $Extend after all three files, so marking it is enough here.
    extend->MarkDirty(nullptr);
    return api::kOk;
}

// The names of a $Extend file whose parent is not $Extend. A file with
// names under $Extend loses the others; a file with none keeps its first
// name, moved under $Extend, so it never ends without a name.
bool CCheckNtfs::ExtendNameFix(CFileMFTRecord* rec, bool* changed, Result* error) {
    api::IBaseLog* log = GetLog();
    // The caller must have $Extend in ScratchRecord, because its sequence decides which names
    // count as lying in it.
    CFileMFTRecord* extend = ScratchRecord;
    const uint16_t sequence = extend->Sequence();
    uint8_t* image = rec->Image();
    // Whether the file has a name under $Extend. While it is false, the first wrong name found is
    // moved and not removed.
    bool any = false;
    ForEachName(rec, [&](const Attribute*, const uint8_t* value) {
        any = any || IsParent(value, kExtendNumber, sequence);
        return true;
    });
    char hex[24];
    Hex(hex, sizeof(hex), rec->m_Number);
    // Each round deals with the first wrong name, and the loop ends when none is left. A file with
    // names in records 5 and 40 has the first moved to 11 and the second removed, and the third
    // round finds nothing.
    for (;;) {
        const Attribute* wrongAttr = nullptr;
        const uint8_t* wrong = nullptr;
        ForEachName(rec, [&](const Attribute* a, const uint8_t* value) {
            if (IsParent(value, kExtendNumber, sequence))
                return true;
            wrongAttr = a;
            wrong = value;
            return false;
        });
        if (wrong == nullptr)
            return true;
        *changed = true;
        pMsg->PutMessage(api::kMsgInfo, "Removing incorrect name \"%s\" in file 0x%s.",
                         U2A(reinterpret_cast<const uint16_t*>(wrong + ntfs_fn::kName),
                             wrong[ntfs_fn::kNameLength], nullptr),
                         hex);
        // Without fix nothing changes, so another round would meet the same name again. One report
        // is enough.
        if (bFix == 0)
            return true;
        if (any) {
            const Result r = rec->RemoveNameAttribute(wrong);
            if (r != api::kOk) {
                *error = NTFS_FAIL(log, r);
                return false;
            }
            // After a removal the attributes may have shifted, so the search begins again from the
            // start.
            continue;
        }
        // A name held outside the base record cannot be changed by writing to this image, so the
        // move fails with an error.
        if (wrongAttr->Bytes() < image || wrongAttr->Bytes() >= image + m_RecordSize) {
            *error = NTFS_FAIL(log, api::kErrInvalid);
            return false;
        }
        const MFTReference parent{kExtendNumber, 0, sequence};
        parent.Store(const_cast<uint8_t*>(wrong) + ntfs_fn::kParent);
        rec->MarkDirty(nullptr);
        // The file now has a name under $Extend, so the wrong names found in later rounds are
        // removed.
        any = true;
    }
}

}  // namespace VOZD
