// The clusters of an NTFS volume that hold metadata, for a metadata-only
// copy: the system files, every file's attributes other than its data, and
// everything below $Extend. Damage is counted, never fatal: the copy takes
// what can be found.
#include <cstdio>

#include "vozd/src/fs_helpers.h"
#include "vozd/src/ntfs/attr_list.h"
#include "vozd/src/ntfs/attrib.h"
#include "vozd/src/ntfs/dirntfs.h"
#include "vozd/src/ntfs/frecord.h"
#include "vozd/src/ntfs/index.h"
#include "vozd/src/ntfs/ntfs.h"
#include "vozd/src/ntfs/ntfs_fs.h"

namespace VOZD {

namespace {

constexpr uint32_t kBadClusRecord = 8;
constexpr uint32_t kExtendRecord = 11;
constexpr uint32_t kRootRecord = 5;
constexpr uint32_t kFirstUserFile = 16;
// Entries below $Extend beyond which its tree is taken as broken.
constexpr uint32_t kMaxExtendEntries = 49;

// Bits count from the low end of each byte: first = 10 and count = 3 set bits 2 to 4 of byte 1,
// the value 0x1C. The range is not checked here, so the caller must keep first + count within the
// volume, as MarkRuns does by cutting.
void MarkBits(uint8_t* map, uint64_t first, uint64_t count) {
    for (uint64_t b = first; b < first + count; ++b)
        map[b >> 3] = uint8_t(map[b >> 3] | (1u << (b & 7)));
}

// Singles out the named stream of $BadClus that lists the volume's bad clusters; marking it would
// send the copy to read exactly those. The length is tested to be 4 before the name is compared,
// so the loop reads no unit beyond it.
bool IsBadStream(uint32_t number, const Attribute& a) {
    static const uint16_t kBad[4] = {'$', 'B', 'a', 'd'};
    if (number != kBadClusRecord || a.Type() != kAttrData || a.NameLength() != 4 || !AttrSound(a))
        return false;
    const uint16_t* name = AttrName(a);
    for (uint32_t i = 0; i < 4; ++i) {
        if (name[i] != kBad[i])
            return false;
    }
    return true;
}

// Eight digits and the terminator are the longest result for 32 bits, so the 16 characters
// suffice. There is no prefix; the messages write 0x themselves where they want it.
void Hex(uint32_t v, char (&out)[16]) {
    std::snprintf(out, sizeof(out), "%x", v);
}

}  // namespace

// Marks the runs of a bound attribute; a run at or past the end of the
// volume is counted and cut.
static void MarkRuns(const RunList* runs, uint32_t total, uint8_t* map, uint32_t* errors) {
    if (runs == nullptr)
        return;
    for (uint64_t i = 0; i < runs->Count(); ++i) {
        uint32_t vcn = 0, lcn = 0, length = 0;
        // Holes and empty runs own no clusters and are no damage, so they pass without being
        // counted.
        if (!runs->GetEntry(i, &vcn, &lcn, &length) || lcn == kLcnHole || length == 0)
            continue;
        if (lcn >= total) {
            ++*errors;
            continue;
        }
        // The sum is taken in 64 bits so that a huge length cannot wrap round to a small end. With
        // total = 1000, a run at 990 of 20 clusters ends at 1010: one error, and n becomes 10,
        // which marks 990 to 999. A length of 10 ends at 1000 and is whole.
        uint64_t n = length;
        // A run may end on the last cluster; only one past it is damage.
        if (uint64_t{lcn} + n > total) {
            ++*errors;
            n = total - lcn;
        }
        MarkBits(map, lcn, n);
    }
}

// Marks the clusters of one base record's attributes, wherever the attribute list has put them.
// Both rec and attr are scratch objects that the caller lends and each call refills, so nothing in
// them outlives the call. Failures are counted in errors before they are returned, which lets the
// callers drop the result and go on.
Result CFileSystemNtfs::MarkRecord(uint32_t number, api::IMessage* sink, uint8_t* map,
                                   CFileMFTRecord* rec, CAttribute* attr, bool includeAll,
                                   uint32_t* errors) {
    char hex[16];
    rec->ClearThis();
    Result r = rec->CMFTRecord::Init(number);
    // A record without its signature or with a broken attribute chain is
    // as unreadable as one the device refused.
    if (r == api::kOk && (NtfsLoad32(rec->Image(), ntfs_rec::kSignature) != kNtfsSigFile ||
                          rec->Verify() != api::kOk))
        r = api::kErrInconsistent;
    if (r != api::kOk) {
        if (sink != nullptr) {
            Hex(number, hex);
            sink->PutMessage(api::kMsgInfo, "Failed to init record 0x%s.", hex);
        }
        ++*errors;
        return r;
    }
    // A free record's runs belong to nobody: its clusters may be anyone's
    // by now.
    if (!rec->InUse())
        return api::kOk;
    // The attributes in an extension record are reached through the list of its base record, so
    // they are left to the call for that number.
    if (!rec->IsBaseRecord())
        return api::kOk;
    r = rec->LoadAttributeList();
    if (r != api::kOk) {
        if (sink != nullptr) {
            Hex(number, hex);
            sink->PutMessage(api::kMsgInfo, "Failed to load attribute list for record 0x%s.", hex);
        }
        ++*errors;
        return r;
    }
    // The name serves only the log and the messages. A DOS short name is passed over in favour of
    // a long one. Without a name, fn stays null, the buffer is never read, and the clusters are
    // still marked.
    const uint8_t* fn = rec->FindName(nullptr, [](const uint8_t* value) {
        return value[ntfs_fn::kNamespace] != ntfs_fn::kNamespaceDos;
    });
    // The name's length is a single byte, so no more than 255 units are converted into this
    // buffer.
    char name[1024];
    if (fn != nullptr)
        U2A(reinterpret_cast<const uint16_t*>(fn + ntfs_fn::kName), fn[ntfs_fn::kNameLength], name);
    const uint32_t total = m_TotalClusters;

    auto mark = [&](const Attribute* a) -> Result {
        // A resident value lies inside the record itself, whose clusters are marked with $MFT's
        // own data. A piece with a nonzero lowest VCN is a continuation: the first piece loads the
        // runs of the whole attribute, so marking it is enough.
        if (a->NonResident() == 0 || !AttrSound(*a) || a->LowestVcn() != 0 ||
            IsBadStream(number, *a))
            return api::kOk;
        // This is where a metadata-only copy leaves out user content. For record 20 the index
        // clusters of a directory are marked, while its data streams and the attribute types from
        // 0x100 up are not. System files below 16 keep theirs, and includeAll lifts the limit.
        if (number >= kFirstUserFile && !includeAll && (a->Type() == kAttrData || a->Type() > 0xFF))
            return api::kOk;
        if (fn != nullptr) {
            if (GetLog() != nullptr)
                GetLog()->Trace(32, 8, "Include file r=%x, \"%s\", %x", number, name, a->Type());
            if (sink != nullptr) {
                Hex(number, hex);
                sink->PutMessage(2, "Include file r=%s, \"%s\", %x.", hex, name, a->Type());
            }
        }
        attr->Clear();
        Result ar = attr->Init(a, rec, 0);
        if (ar == api::kOk)
            ar = attr->LoadAllRuns();
        if (ar != api::kOk) {
            if (sink != nullptr) {
                Hex(number, hex);
                sink->PutMessage(api::kMsgInfo, "Failed to init attribute %x in file 0x%s.",
                                 a->Type(), hex);
            }
            ++*errors;
            attr->Clear();
            return ar;
        }
        MarkRuns(attr->Runs(), total, map, errors);
        attr->Clear();
        return api::kOk;
    };

    // Without a list the record's own image holds every attribute, so a plain walk finds them all.
    if (rec->m_AttrList == nullptr) {
        for (const Attribute* a = rec->EnumAttributes(nullptr); a != nullptr;
             a = rec->EnumAttributes(a)) {
            r = mark(a);
            if (r != api::kOk)
                return r;
        }
        return api::kOk;
    }
    // Through the list entry by entry, so that one entry whose record or
    // attribute is missing does not hide the rest.
    CAttributeList* list = rec->m_AttrList;
    for (const AttributeListEntry* e = list->EnumListEntries(nullptr); e != nullptr;
         e = list->EnumListEntries(e)) {
        const ListEntryView v{reinterpret_cast<const uint8_t*>(e)};
        if (v.LowestVcn() != 0)
            continue;
        CMFTRecord* holder = rec->RecordOfEntry(e);
        const uint16_t instance = v.Instance();
        // The instance number tells apart attributes that share type and name, which the other
        // arguments alone could not do.
        const Attribute* a = holder != nullptr ? holder->FindAttribute(nullptr, v.Type(), v.Name(),
                                                                       v.NameLength(), &instance)
                                               : nullptr;
        if (a == nullptr) {
            ++*errors;
            continue;
        }
        r = mark(a);
        if (r != api::kOk)
            return r;
    }
    // The list's own clusters.
    const Attribute& la = list->Attr().Header();
    // The list has no entry for itself, so the walk above never meets its clusters. A resident
    // list has none. A failure here is counted but does not change the result.
    if (list->Attr().IsValid() && la.NonResident() != 0) {
        Result lr = list->Attr().LoadAllRuns();
        if (lr == api::kOk)
            MarkRuns(list->Attr().Runs(), total, map, errors);
        else
            ++*errors;
    }
    return api::kOk;
}

// Marks everything below one directory of the $Extend tree, calling itself for subdirectories.
// Each level needs a record object of its own, because rec is refilled by MarkRecord for every
// child while this level's index is still being walked. The counter in entries is shared by all
// levels.
Result CFileSystemNtfs::MarkExtend(uint32_t number, api::IMessage* sink, uint8_t* map,
                                   CFileMFTRecord* rec, CAttribute* attr, uint32_t* errors,
                                   uint32_t* entries) {
    api::IBaseLog* log = GetLog();
    CFileMFTRecord* dir = new (Memory()) CFileMFTRecord(Memory(), this, number);
    if (dir == nullptr)
        return NTFS_FAIL(log, api::kErrNoMemory);
    struct Holder {
        CFileMFTRecord* p;
        ~Holder() { delete p; }
    } hold{dir};
    Result r = dir->Init(number);
    if (r != api::kOk)
        return NTFS_FAIL(log, r);
    if (!dir->InUse())
        return NTFS_FAIL(log, api::kErrInconsistent);
    // The name is checked for the top of the tree alone; below it the directories are known by
    // their entries.
    if (number == kExtendRecord) {
        static const uint16_t kExtend[7] = {'$', 'E', 'x', 't', 'e', 'n', 'd'};
        r = dir->CompareFileName(kExtend, 7);
        if (r != api::kOk)
            return NTFS_FAIL(log, r);
    }
    if ((dir->RecordFlags() & ntfs_rec::kFlagDirectory) == 0)
        return api::kOk;
    r = dir->InitIndex();
    if (r != api::kOk)
        return NTFS_FAIL(log, r);
    CIndex* index = dir->m_Index;
    const uint16_t sequence = dir->GetSequence();
    NtfsFindData path{};
    uint8_t* e = nullptr;
    uint64_t position = 0;
    Result walk = api::kOk;
    for (;;) {
        r = index->FindNextNonSorted(&e, &position, &path);
        if (r != api::kOk) {
            walk = NTFS_FAIL(log, r);
            break;
        }
        if (e == nullptr)
            break;
        // The count covers the whole tree, not one directory, and so bounds the recursion too,
        // even if directories name each other in a circle. The 50th entry stops the walk, and the
        // outer levels stop at their next entry because the counter stays high.
        if (++*entries > kMaxExtendEntries) {
            if (sink != nullptr)
                sink->PutMessage(api::kMsgInfo,
                                 "Too many files in $Extend. May it is broken. Break $Extend "
                                 "enumaration.");
            walk = api::kErrCancelled;
            break;
        }
        const auto* x = reinterpret_cast<const NtfsDirEntry*>(e);
        // A shorter key cannot hold the file name header and even one character, so its fields
        // must not be read.
        if (x->KeyLength() < ntfs_fn::kHeaderSize + 2)
            continue;
        const uint8_t* key = x->Key();
        const MFTReference parent = MFTReference::Load(key);
        // The entry must name this very directory, sequence number included. One left from an
        // earlier use of the record number, or damaged, is ignored.
        if (parent.number != number || parent.high != 0 || parent.sequence != sequence)
            continue;
        const uint32_t child = x->Reference().number;
        // A broken tree may name a record past the table or $Extend
        // itself; neither is walked again.
        if (child >= m_UsedRecords || child == number)
            continue;
        (void)MarkRecord(child, sink, map, rec, attr, true, errors);
        // The root is marked but not entered, since its index leads to the whole volume. A
        // directory with a long and a DOS name has two entries; skipping the DOS one keeps it from
        // being walked twice.
        if (child != kRootRecord &&
            (NtfsLoad32(key, ntfs_fn::kFileAttributes) & ntfs_fa::kDirectoryIndex) != 0 &&
            key[ntfs_fn::kNamespace] != ntfs_fn::kNamespaceDos)
            (void)MarkExtend(child, sink, map, rec, attr, errors, entries);
    }
    index->ReleasePath(&path);
    return walk;
}

Result CFileSystemNtfs::GetVolumeMetaBitmap(api::IDeviceRWBlock* device, api::IMessage* sink,
                                            bool includeAll, uint8_t** bitmap, uint64_t* bits,
                                            uint32_t* clusterShift, uint32_t* errors) {
    api::IBaseLog* log = GetLog();
    api::IDeviceRWBlock* devices[1] = {device};
    SetDevices(devices, 1, 0);
    // Set before the boot sector and the log are read, so that writes are already suppressed when
    // those steps run.
    m_State |= kNtfsWritesSuppressed;
    if (device->IsReadOnly())
        m_State |= kNtfsReadOnly;
    bool backup = false;
    Result r = InitFromBoot(&backup, nullptr);
    if (r != api::kOk)
        return r;
    if (backup && sink != nullptr)
        sink->PutMessage(api::kMsgInfo,
                         "The first NTFS boot sector is unreadable or corrupt. Reading second "
                         "NTFS boot sector instead.");
    bool empty = false, replayed = false;
    (void)LoadLog(false, &empty, &replayed);
    r = LoadMFT(0);
    if (r != api::kOk)
        return NTFS_FAIL(log, r);
    const uint64_t total = m_TotalClusters;
    // One bit per cluster, rounded up to whole bytes: 1001 clusters take 126. It must start zeroed
    // because marking only ever sets bits. The caller gets the pointer before the scan and so has
    // to free it even when the scan fails.
    auto* map = static_cast<uint8_t*>(Memory()->Malloc(size_t((total + 7) / 8), api::kMallocZero));
    if (map == nullptr)
        return NTFS_FAIL(log, api::kErrNoMemory);
    *bitmap = map;
    *bits = total;
    *clusterShift = m_ClusterBits;

    CFileMFTRecord* rec = new (Memory()) CFileMFTRecord(Memory(), this, 0);
    CAttribute* attr = NewAttributeObject(Memory(), this);
    if (rec == nullptr || attr == nullptr) {
        delete rec;
        DeleteAttributeObject(attr);
        return NTFS_FAIL(log, api::kErrNoMemory);
    }
    const uint64_t steps = m_UsedRecords;
    if (sink != nullptr)
        sink->NewProgress(0, steps, "Scanning NTFS...");
    uint32_t entries = 0;
    // Files below $Extend are marked here with includeAll set, data streams included. The scan
    // below meets them again under the stricter rule, which takes nothing away.
    if (kExtendRecord < m_UsedRecords)
        (void)MarkExtend(kExtendRecord, sink, map, rec, attr, errors, &entries);
    if (sink != nullptr)
        sink->NewProgress(0, steps, "Added %u files/dirs from $Extend", entries);
    r = api::kOk;
    for (uint32_t number = 0; number < m_UsedRecords; ++number) {
        if (sink != nullptr) {
            sink->StepIt(1);
            // A break keeps the marks made so far in the map, but the result tells the caller that
            // the scan is not complete.
            if (sink->IsBreak(false)) {
                r = api::kErrCancelled;
                break;
            }
        }
        (void)MarkRecord(number, sink, map, rec, attr, includeAll, errors);
    }
    rec->ClearThis();
    delete rec;
    DeleteAttributeObject(attr);
    return r;
}

Result NtfsGetVolumeMetaBitmap(api::IBaseMemoryManager* mm, api::IDeviceRWBlock* device,
                               api::IMessage* sink, uint32_t flags, uint8_t** bitmap,
                               uint64_t* bits, uint32_t* clusterShift, uint32_t* errors) {
    // The outputs are reset before the arguments are checked, so a caller that passed valid
    // pointers finds a null bitmap and no errors even after kErrInvalid.
    if (bitmap != nullptr)
        *bitmap = nullptr;
    if (errors != nullptr)
        *errors = 0;
    if (mm == nullptr || device == nullptr || bitmap == nullptr || bits == nullptr ||
        clusterShift == nullptr || errors == nullptr)
        return api::kErrInvalid;
    CFileSystem* fs = CreateFsNtfs(mm, nullptr, nullptr, nullptr);
    if (fs == nullptr)
        return api::kErrNoMemory;
    auto* vol = static_cast<CFileSystemNtfs*>(fs);
    // Bit 0 of flags asks for the user files' data as well.
    const Result r = vol->GetVolumeMetaBitmap(device, sink, (flags & 0x1) != 0, bitmap, bits,
                                              clusterShift, errors);
    fs->Destroy();
    // A partial map would pass for a full one, so any failure, a user's break included, frees it.
    // After success the bitmap belongs to the caller.
    if (r != api::kOk) {
        mm->Free(*bitmap);
        *bitmap = nullptr;
    }
    return r;
}

}  // namespace VOZD
