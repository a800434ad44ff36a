// MFT records move to lower numbers so that a shrink can cut $MFT's data
// after the last record it keeps. A moved file keeps its object and its
// sequence number; every reference that names it (the entries of its names,
// its object id and reparse entries, its children's parent references, its
// sub-records' base references and its attribute list) follows it.
//
// The compaction runs under the driver journal, one transaction per file:
// the old and the new image, the bitmaps and every changed reference reach
// the disk together or not at all.
#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "vozd/src/ntfs/attr_list.h"
#include "vozd/src/ntfs/attrib.h"
#include "vozd/src/ntfs/dirntfs.h"
#include "vozd/src/ntfs/frecord.h"
#include "vozd/src/ntfs/index.h"
#include "vozd/src/ntfs/ntfs_fs.h"
#include "vozd/src/ntfs/ntfs_resize.h"
#include "vozd/src/ntfs/secure.h"

namespace VOZD {

namespace {

// The record of `file` (base or loaded sub-record) whose image holds `p`.
CMFTRecord* HolderOf(CFileMFTRecord* file, const uint8_t* p) {
    // Every record's image is one buffer of m_RecordSize bytes, so a pointer belongs to the record
    // whose half-open range holds it. Only loaded sub-records are searched; callers load them all
    // first, or a name kept in one would find no holder.
    const uint32_t size = file->m_Volume->m_RecordSize;
    auto inside = [&](const CMFTRecord* r) {
        return r->m_Buffer != nullptr && p >= r->m_Buffer && p < r->m_Buffer + size;
    };
    if (inside(file))
        return file;
    for (rb_node* n = rb_node::first(file->m_SubRecords); n != nullptr; n = n->next())
        if (inside(RecordOfNode(n)))
            return RecordOfNode(n);
    return nullptr;
}

// A free record number below `limit`, not marked: the numbers from 16 on
// for $MFT's own sub-records, from the first user record for the rest. A
// number the bitmap calls free whose image is in use is passed over.
Result FreeNumberBelow(CFileSystemNtfs* v, uint32_t limit, bool forMft, uint32_t* number) {
    if (v->m_MftBitmap == nullptr)
        return NTFS_FAIL(v->GetLog(), api::kErrReadOnly);
    const uint64_t bound = std::min<uint64_t>(limit, v->m_MftBitmap->m_nBits);
    // The bound is the smaller of limit and the bitmap's size, so a limit past the table's end
    // cannot yield a number without a bit.
    uint64_t from = forMft ? 16 : kNtfsFirstUserRecord;
    while (from < bound) {
        uint64_t found = 0;
        // A result behind the starting point ends the search as well: going on from there could
        // loop for ever.
        if (v->m_MftBitmap->FindFree(1, from, &bound, 0, &found) == 0 || found >= bound ||
            found < from)
            break;
        // Numbers from m_UsedRecords on have no written record to look at and are taken on the
        // bitmap's word. For lower ones the image is read into the volume's shared record buffer,
        // whose former content is lost.
        if (found < v->m_UsedRecords) {
            bool damaged = false;
            const Result r =
                v->ReadWriteRecord(uint32_t(found), v->m_RecordBuffer, RW_READ, &damaged);
            if (r == 0 && NtfsLoad32(v->m_RecordBuffer, ntfs_rec::kSignature) == kNtfsSigFile &&
                (NtfsLoad16(v->m_RecordBuffer, ntfs_rec::kFlags) & ntfs_rec::kFlagInUse) != 0) {
                from = found + 1;
                continue;
            }
        }
        // A cached object under the number would be shadowed by the move.
        if (CFileSystemNtfs::InsertMFTRecord(&v->m_Records, uint32_t(found), nullptr) != nullptr) {
            from = found + 1;
            continue;
        }
        *number = uint32_t(found);
        // The number is chosen, not reserved. Until MarkRecordAsUsed is called for it, another
        // search gives the same number again, as happens during a test pass.
        return 0;
    }
    return api::kErrInvalid;
}

// The sequence number in the reference is left alone on purpose: a moved record keeps its own, so
// the reference still matches it.
void StoreNumber(uint8_t* reference, uint32_t number) {
    NtfsStore32(reference, MFTReference::kNumber, number);
    NtfsStore16(reference, MFTReference::kHigh, 0);
}

// Gives a moved record's image its new number when the header has room for
// it.
void StoreRecordNumber(CMFTRecord* rec, uint32_t number) {
    // The record number sits at byte 44 of the newer header, ahead of an update sequence array
    // that starts at 48. In the older header the array starts earlier, and storing the number
    // would overwrite part of it.
    if (rec->m_Buffer != nullptr && NtfsLoad16(rec->m_Buffer, ntfs_rec::kUsaOffset) >= 48)
        NtfsStore32(rec->m_Buffer, ntfs_rec::kRecordNumber, number);
}

}  // namespace

// Called for each index entry of a directory that moves to ctx->record. It changes the parent
// reference in two places, the child's own file name attribute and the copy in the entry's key. It
// returns true only if it changed the entry, which tells UpdateIndexesCb to have the node written;
// false leaves the entry as it was.
bool UpdateHomeReference(uint8_t* entry, void* context) {
    const auto* ctx = static_cast<const NtfsHomeContext*>(context);
    // A key of 68 bytes is the shortest that holds the 66-byte file name header and one character.
    if (NtfsLoad16(entry, ntfs_ie::kKeyLength) < 68)
        return false;
    CFileSystemNtfs* v = ctx->volume;
    uint8_t* key = entry + ntfs_ie::kKey;
    CAutoFileMFTRecord child(v->CreateFileMFTRecord(NtfsLoad32(entry, ntfs_ie::kReference)));
    if (child.Get() == nullptr)
        return false;
    if (child->m_Buffer == nullptr && child->Init(child->m_Number) != 0)
        return false;
    // The name may lie in any of the child's sub-records, and HolderOf can find only what is
    // loaded.
    if (child->LoadAttributeList() != 0 || child->LoadAllSubRecords() != 0)
        return false;
    // The search takes the parent reference from the key, so it has to run while both copies still
    // hold the old number.
    const uint8_t* name =
        child->GetFileNameByName(reinterpret_cast<const uint16_t*>(key + ntfs_fn::kName),
                                 key[ntfs_fn::kNameLength], key, nullptr);
    if (name == nullptr)
        return false;
    CMFTRecord* holder = HolderOf(child.Get(), name);
    // A test pass goes through all the loading and searching and stops just before the first
    // write.
    if (holder == nullptr || ctx->testOnly != 0)
        return false;
    StoreNumber(const_cast<uint8_t*>(name) + ntfs_fn::kParent, ctx->record);
    StoreNumber(key + ntfs_fn::kParent, ctx->record);
    child->MarkDirty(holder);
    return true;
}

Result CIndex::UpdateIndexesCb(bool (*callback)(uint8_t* entry, void* context), void* context) {
    api::IBaseLog* log = GetLog();
    if (m_root == nullptr)
        return NTFS_FAIL(log, api::kErrInvalid);
    uint8_t* e = nullptr;
    uint64_t position = 0;
    for (;;) {
        // With no path passed in, the walk keeps its place in m_path, which tells below where the
        // current entry lies.
        const Result r = FindNextNonSorted(&e, &position, nullptr);
        if (r != api::kOk)
            return NTFS_FAIL(log, r);
        if (e == nullptr)
            break;
        if (!callback(e, context))
            continue;
        // The parent reference takes no part in the collation: the entry
        // keeps its place and only its node is written.
        if (m_path.depth == 0) {
            MarkRootChanged();
        } else {
            // The entry's node is marked dirty, and the record is queued so that a later flush
            // reaches it. At depth 0 the entry lies in the index root, inside the record itself,
            // and takes the other branch.
            m_path.level[0].node->dirty = 1;
            if (m_record != nullptr)
                m_record->QueueFlush();
        }
    }
    ReleasePath(&m_path);
    return api::kOk;
}

// Moves the base record, if it lies at or past limit, and then each such sub-record. With limit
// 0x100, a base at 0x150 and sub-records at 0x80 and 0x160, two records move and count is 2. A
// test pass takes the same steps and reports the same failures it meets, but stores no new number.
// Call it on a base record.
Result CFileMFTRecord::MoveMFTRecords(api::IMessage* sink, uint32_t limit, bool testOnly,
                                      uint64_t* count) {
    api::IBaseLog* log = GetLog();
    CFileSystemNtfs* v = m_Volume;
    *count = 0;
    const uint32_t base = m_Number;
    Result r = 0;
    if (base >= limit) {
        // System files keep their numbers: the volume finds them by them.
        if (base < kNtfsFirstUserRecord || base == v->m_ObjIdRecord || base == v->m_QuotaRecord ||
            base == v->m_ReparseRecord)
            return NTFS_FAIL(log, api::kErrInvalid);
        if (sink != nullptr && !testOnly)
            sink->StepIt(1);
        // Names and other attributes may lie in sub-records, and each sub-record points back to
        // the base, so all of them must be in memory before the number changes.
        r = LoadAttributeList();
        if (r == 0)
            r = LoadAllSubRecords();
        if (r != 0)
            return NTFS_FAIL(log, r);
        uint32_t n = 0;
        r = FreeNumberBelow(v, limit, false, &n);
        if (!testOnly && log != nullptr)
            log->Trace(16, 6, "Moving primary record %x to %x", base, r == 0 ? n : limit);
        if (r != 0) {
            if (log != nullptr)
                log->Error(112, __FILE__, __LINE__);
            return api::kErrInvalid;
        }
        // The object id and reparse indexes exist from NTFS 3.0 on.
        if (v->m_NtfsVersion >= 0x0300) {
            if (v->m_ObjIds != nullptr) {
                uint8_t id[16];
                uint64_t got = 0;
                // The index is keyed by the first 16 bytes of the attribute. A file without an
                // object id, or with a shorter value, has no entry to change and is not an error.
                if (ReadEx(kAttrObjectId, nullptr, 0, nullptr, 0, id, sizeof(id), &got) == 0 &&
                    got == sizeof(id)) {
                    r = v->m_ObjIds->m_Index.ChangeRecords(id, n, testOnly);
                    if (r != 0)
                        return NTFS_FAIL(log, r);
                }
            }
            if (v->m_Reparse != nullptr) {
                uint8_t tag[4];
                uint64_t got = 0;
                if (ReadEx(kAttrReparsePoint, nullptr, 0, nullptr, 0, tag, sizeof(tag), &got) ==
                        0 &&
                    got == sizeof(tag)) {
                    // Many files share a reparse tag, so the index key also holds the file's
                    // reference. The old one, with its sequence number, is needed to find the
                    // right entry.
                    const MFTReference old{base, 0, GetSequence()};
                    r = v->m_Reparse->m_Index.ChangeRecords(NtfsLoad32(tag, 0), old, n, testOnly);
                    if (r != 0)
                        return NTFS_FAIL(log, r);
                }
            }
        }
        // The entries of every name in its parent; a Win32 name brings its
        // DOS partner along.
        const AttributeListEntry* cursor = nullptr;
        for (const Attribute* a =
                 FindAttributeEx(nullptr, &cursor, kAttrFileName, nullptr, 0, nullptr, nullptr);
             a != nullptr;
             a = FindAttributeEx(a, &cursor, kAttrFileName, nullptr, 0, nullptr, nullptr)) {
            const uint8_t* name = UsableNameValue(a);
            // The DOS name is skipped because its entry is changed together with that of the Win32
            // name, through partner below. Handling it again would look for an entry that already
            // has the new number.
            if (name == nullptr || a->ValueLength() < 68 || name[ntfs_fn::kNamespace] == 2)
                continue;
            const uint8_t* partner =
                name[ntfs_fn::kNamespace] == 1 ? GetFileNameByType(2, nullptr) : nullptr;
            CAutoFileMFTRecord parent(v->CreateFileMFTRecord(NtfsLoad32(name, ntfs_fn::kParent)));
            if (parent.Get() == nullptr)
                return NTFS_FAIL(log, api::kErrNoMemory);
            if (parent->m_Buffer == nullptr && (r = parent->Init(parent->m_Number)) != 0)
                return NTFS_FAIL(log, r);
            if ((r = parent->InitIndex()) != 0)
                return NTFS_FAIL(log, r);
            r = parent->m_Index->ChangeRecords(name, partner, n, testOnly);
            if (r != 0)
                return NTFS_FAIL(log, r);
            // The parent is flushed while the object is still held here, so that its changed index
            // is on its way before the object is let go.
            if (!testOnly && (r = parent->Flush(nullptr, false)) != 0)
                return NTFS_FAIL(log, r);
        }
        if ((RecordFlags() & ntfs_rec::kFlagDirectory) != 0) {
            if ((r = InitIndex()) != 0)
                return NTFS_FAIL(log, r);
            // A directory's number also stands in its children's names and in its own index keys;
            // the callback changes both.
            NtfsHomeContext ctx{v, n, uint8_t(testOnly ? 1 : 0)};
            r = m_Index->UpdateIndexesCb(UpdateHomeReference, &ctx);
            if (r != 0)
                return NTFS_FAIL(log, r);
        }
        if (!testOnly) {
            // A sub-record left with the old base reference would no longer belong to the moved
            // file.
            for (rb_node* node = rb_node::first(m_SubRecords); node != nullptr;
                 node = node->next()) {
                CMFTRecord* sub = RecordOfNode(node);
                StoreNumber(sub->m_Buffer + ntfs_rec::kBaseRef, n);
                MarkDirty(sub);
            }
        }
        // Entries for attributes that stay in the base record name the base itself, so they must
        // follow it. A list that cannot be changed stops the move.
        if (m_AttrList != nullptr && !m_AttrList->ChangeRecordReference(base, n, testOnly)) {
            if (log != nullptr)
                log->Error(120, __FILE__, __LINE__);
            return api::kErrInconsistent;
        }
        if (!testOnly) {
            // Free gives up the old number, so it has to run while m_Number still holds it. The
            // image lives on under the new number, which is why the in-use flag is set again right
            // after.
            CMFTRecord::Free();
            NtfsStore16(m_Buffer, ntfs_rec::kFlags, uint16_t(RecordFlags() | ntfs_rec::kFlagInUse));
            MarkDirty(nullptr);
            r = v->MarkRecordAsUsed(n);
            if (r != 0)
                return NTFS_FAIL(log, r);
            // The tree is ordered by record number. The node has to leave it before m_Number
            // changes and return afterwards, or later searches would go astray.
            m_Node.remove(&v->m_Records);
            m_Number = n;
            (void)CFileSystemNtfs::InsertMFTRecord(&v->m_Records, n, &m_Node);
            StoreRecordNumber(this, n);
        }
        ++*count;
    }
    // Without an attribute list the file has no sub-records, and nothing is left to move.
    if (m_AttrList == nullptr)
        return 0;
    // Sub-records at or past the limit; the base's current number names
    // them in the list.
    const uint32_t now = m_Number;
    for (const AttributeListEntry* e = m_AttrList->EnumListEntries(nullptr); e != nullptr;
         e = m_AttrList->EnumListEntries(e)) {
        const uint32_t number = ListEntryView{reinterpret_cast<const uint8_t*>(e)}.RecordNumber();
        // Entries for the base's own attributes are passed over under either number: after a real
        // move they carry the new one, in a test pass still the old one.
        if (number == base || number == now || number < limit)
            continue;
        CMFTRecord* sub = nullptr;
        if ((r = LoadSubRecord(number, &sub)) != 0)
            return NTFS_FAIL(log, r);
    }
    bool moved = false;
    for (rb_node* node = rb_node::first(m_SubRecords); node != nullptr;) {
        CMFTRecord* sub = RecordOfNode(node);
        // The next node is fetched first, because moving this sub-record takes its node out of the
        // tree and puts it back elsewhere. One met again under its new number is below limit and
        // is skipped.
        node = node->next();
        const uint32_t s = sub->m_Number;
        if (s < limit)
            continue;
        if (sink != nullptr && !testOnly)
            sink->StepIt(1);
        uint32_t m = 0;
        // Only $MFT itself, record 0, may place its sub-records among the numbers from 16 on.
        r = FreeNumberBelow(v, limit, now == 0, &m);
        if (!testOnly && log != nullptr)
            log->Trace(16, 6, "Moving subrecord %x of primary record %x to %x", s, now,
                       r == 0 ? m : limit);
        if (r != 0) {
            if (log != nullptr)
                log->Error(112, __FILE__, __LINE__);
            return api::kErrInvalid;
        }
        if (!m_AttrList->ChangeRecordReference(s, m, testOnly)) {
            if (log != nullptr)
                log->Error(120, __FILE__, __LINE__);
            return api::kErrInconsistent;
        }
        if (!testOnly) {
            // As with the base: the old number is freed before m_Number changes, the flag is
            // restored, and the node is put back under its new key.
            sub->Free();
            NtfsStore16(sub->m_Buffer, ntfs_rec::kFlags,
                        uint16_t(sub->RecordFlags() | ntfs_rec::kFlagInUse));
            MarkDirty(sub);
            sub->m_Node.remove(&m_SubRecords);
            sub->m_Number = m;
            (void)CFileSystemNtfs::InsertMFTRecord(&m_SubRecords, m, &sub->m_Node);
            StoreRecordNumber(sub, m);
            r = v->MarkRecordAsUsed(m);
            if (r != 0)
                return NTFS_FAIL(log, r);
            moved = true;
        }
        ++*count;
    }
    // The list is written once, after the last change, rather than for every sub-record. The base
    // record is then marked dirty because the list is one of its attributes.
    if (!testOnly && (moved || m_AttrList->IsDirty())) {
        r = m_AttrList->UpdateList();
        if (r != 0)
            return NTFS_FAIL(log, r);
        MarkDirty(nullptr);
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Compaction for a shrink

Result TruncateMft(CFileSystemNtfs* v, uint32_t records) {
    api::IBaseLog* log = v->GetLog();
    CFileMFTRecord* mft = v->m_MftRecord;
    CAttribute* data = mft != nullptr ? mft->m_DataAttr : nullptr;
    CAttribute* bitmap = v->m_MftBitmapData;
    // $MFT's data must be non-resident and both views of its bitmap present before anything is
    // changed.
    if (data == nullptr || !data->IsValid() || data->IsResident() || bitmap == nullptr ||
        v->m_MftBitmap == nullptr)
        return NTFS_FAIL(log, api::kErrInconsistent);
    if (records >= v->m_TotalRecords)
        return 0;
    // No record may still be in use past the cut. Compaction has to empty the tail first, or files
    // would be lost with it.
    uint64_t tail = 0;
    if (v->m_MftBitmap->GetNumberOfTailBits(records, &tail) != 0 || tail != 0)
        return NTFS_FAIL(log, api::kErrInconsistent);
    if (log != nullptr)
        log->Trace(16, 6, "Decrease MFT: %u => %u", v->m_TotalRecords, records);
    Result r = data->LoadAllRuns();
    if (r != 0)
        return NTFS_FAIL(log, r);
    // With records of 1 KiB, m_RecordBits is 10, and keeping 256 records gives 262144 bytes.
    const uint64_t bytes = uint64_t{records} << v->m_RecordBits;
    r = data->Resize(bytes, 0, false);
    if (r != 0)
        return NTFS_FAIL(log, r);
    // Under the journal the clusters go free in the transaction that drops
    // them: every earlier one commits before it.
    if (v->m_JournalActive)
        v->ApplyReleasedClusters();
    Attribute& h = data->MutableHeader();
    h.SetDataSize(bytes);
    h.SetValidSize(bytes);
    data->MarkChanged();
    // The volume has its own copy of $MFT's runs and sizes. It has to follow the cut at once, or
    // record access would still count on the dropped clusters.
    v->m_MftData.runs = data->m_Runs;
    v->m_MftData.allocatedSize = data->GetAllocatedSize();
    v->m_MftData.dataSize = bytes;
    v->m_MftData.validSize = bytes;
    v->m_TotalRecords = records;
    v->m_UsedRecords = std::min(v->m_UsedRecords, records);
    // A hint past the end would start the next search for a free record outside the table.
    if (v->m_NextRecordHint >= records)
        v->m_NextRecordHint = kNtfsFirstUserRecord;
    v->m_MftBitmap->SetZone(0, 0);
    const int32_t g = v->m_MftBitmap->Resize(records);
    if (g != 0)
        return NTFS_FAIL(log, Result(g));
    // The bitmap's size is rounded up to whole bytes and then to a multiple of 8: 1000 records
    // need 125 bytes and get 128.
    const uint64_t mapBytes = ((uint64_t{records} + 7) / 8 + 7) & ~uint64_t{7};
    // The bitmap keeps its clusters; only its sizes follow the records.
    if (!bitmap->IsResident() && mapBytes < bitmap->GetDataSize()) {
        Attribute& b = bitmap->MutableHeader();
        b.SetDataSize(mapBytes);
        // The valid size may never exceed the data size, so it is lowered along with it.
        if (b.ValidSize() > mapBytes)
            b.SetValidSize(mapBytes);
        bitmap->MarkChanged();
    }
    r = data->UpdateInFile(mft);
    if (r == 0)
        r = bitmap->UpdateInFile(mft);
    if (r != 0)
        return NTFS_FAIL(log, r);
    mft->QueueFlush();
    (void)v->RefreshMftZone();
    return 0;
}

// Proposes the number of records to keep. It returns 0 when the bitmap is absent or cannot be
// counted, a value NtfsCompactMft refuses, and m_TotalRecords when there is nothing to gain.
uint32_t NtfsCompactLimit(CFileSystemNtfs* v) {
    if (v->m_MftBitmap == nullptr)
        return 0;
    uint64_t user = 0;
    if (v->m_MftBitmap->GetNumberOfTailBits(kNtfsFirstUserRecord, &user) != 0)
        return 0;
    // Room for the records kept and a few new ones, in whole clusters of
    // records; never below the stores of $Extend.
    uint64_t limit = kNtfsFirstUserRecord + user + 64;
    for (uint32_t store : {v->m_ObjIdRecord, v->m_QuotaRecord, v->m_ReparseRecord})
        limit = std::max<uint64_t>(limit, uint64_t{store} + 1);
    const uint64_t perCluster =
        std::max<uint64_t>(1, uint64_t{v->m_ClusterSize} >> v->m_RecordBits);
    // With 4 KiB clusters and 1 KiB records, perCluster is 4 and unit is 64, so a sum of 1100
    // rounds up to 1152. A cluster smaller than a record would give 0 per cluster and is taken as
    // 1.
    const uint64_t unit = std::max<uint64_t>(64, perCluster);
    limit = (limit + unit - 1) / unit * unit;
    return limit >= v->m_TotalRecords ? v->m_TotalRecords : uint32_t(limit);
}

// Estimates the clusters a cut to limit would free, without changing anything. Keeping 1152
// records of 1 KiB takes 288 clusters of 4 KiB; if 500 are allocated, the gain is 212.
uint64_t NtfsCompactGain(CFileSystemNtfs* v, uint32_t limit) {
    const CAttribute* data = v->m_MftRecord != nullptr ? v->m_MftRecord->m_DataAttr : nullptr;
    if (data == nullptr || limit >= v->m_TotalRecords)
        return 0;
    const uint64_t keep =
        ((uint64_t{limit} << v->m_RecordBits) + v->m_ClusterMask) >> v->m_ClusterBits;
    const uint64_t have = data->AllocatedClusters();
    return have > keep ? have - keep : 0;
}

// Each file with a record at or past limit is moved below it in its own transaction, and $MFT is
// cut in a last one. An error or a break ends the loop without the cut; files already moved stay
// moved and valid. Moved adds up the records, base and sub-records alike.
Result NtfsCompactMft(CFileSystemNtfs* v, api::IMessage* sink, uint32_t limit, uint64_t* moved) {
    api::IBaseLog* log = v->GetLog();
    *moved = 0;
    if (v->m_MftBitmap == nullptr || limit < kNtfsFirstUserRecord)
        return NTFS_FAIL(log, api::kErrInvalid);
    if (limit >= v->m_TotalRecords)
        return 0;
    if (log != nullptr)
        log->Trace(8, 4, "Compact MFT below %x records of %x", limit, v->m_TotalRecords);
    NtfsWorkJournal journal(v);
    Result r = journal.Open();
    if (r != 0)
        return r;
    for (uint32_t number = limit; number < v->m_TotalRecords && r == 0; ++number) {
        if (v->m_MftBitmap->IsFree(number, 1))
            continue;
        // The break is checked between transactions only, so that no file is left half moved.
        if (sink != nullptr && sink->IsBreak(false)) {
            r = api::kErrCancelled;
            break;
        }
        CAutoFileMFTRecord rec(LoadRecord(v, number, &r));
        if (rec.Get() == nullptr) {
            r = NTFS_FAIL(log, r);
            break;
        }
        uint32_t owner = number;
        if (!rec->InUse()) {
            r = 0;
            continue;
        }
        const MFTReference base = rec->BaseReference();
        // A sub-record cannot move alone, since its base holds the list that names it. The base is
        // loaded instead, even if it lies below limit, and takes all its high sub-records along;
        // the loop then finds their old numbers free.
        if (!rec->IsBaseRecord()) {
            owner = base.number;
            rec.Reset(LoadRecord(v, owner, &r));
            if (rec.Get() == nullptr) {
                r = NTFS_FAIL(log, r);
                break;
            }
        }
        r = v->StartTransaction();
        if (r != 0)
            break;
        uint64_t count = 0;
        r = rec->LoadAttributeList();
        if (r == 0)
            r = rec->LoadAllSubRecords();
        // The test pass finds most obstacles before anything is changed. The real pass runs only
        // if it passes and there is something to move, and starts count from zero again.
        if (r == 0)
            r = rec->MoveMFTRecords(sink, limit, true, &count);
        if (r == 0 && count != 0)
            r = rec->MoveMFTRecords(sink, limit, false, &count);
        if (r != 0) {
            (void)v->AbortTransaction();
            r = NTFS_FAIL(log, r);
            break;
        }
        // A failed commit ends the loop through its condition.
        r = v->EndTransaction();
        *moved += count;
    }
    if (r == 0) {
        r = v->StartTransaction();
        if (r == 0) {
            r = TruncateMft(v, limit);
            if (r != 0)
                (void)v->AbortTransaction();
            else
                r = v->EndTransaction();
        }
    }
    // The journal is closed on every way out of the loop, and the first error wins over one from
    // closing.
    const Result c = journal.Close();
    return r != 0 ? r : c;
}

// ---------------------------------------------------------------------------
// Clusters a cut left taken

namespace {

struct OwnedTail {
    uint32_t first;                                   // the tail's first cluster
    std::vector<std::pair<uint32_t, uint32_t>> runs;  // [lcn, end) met in the tail
};

// Collects the part of a fragment that lies in the tail. With first = 1000, a fragment of 20
// clusters at 990 is kept as [1000, 1010), and one at 980 ends at 1000 and is dropped.
Result OnOwnedFragment(uint32_t, uint32_t lcn, uint32_t length, void* context) {
    auto* owned = static_cast<OwnedTail*>(context);
    if (lcn == kLcnHole || uint64_t{lcn} + length <= owned->first)
        return 0;
    owned->runs.emplace_back(std::max(lcn, owned->first), uint32_t(uint64_t{lcn} + length));
    return 0;
}

}  // namespace

// Gathers the clusters past first that any file's runs cover, then frees the used ones nobody
// claims. All reading is done before the first bit changes, so a record or run list that fails to
// load leaves the bitmap untouched.
Result NtfsFreeUnownedTail(CFileSystemNtfs* v, uint32_t first, uint64_t* freed) {
    api::IBaseLog* log = v->GetLog();
    *freed = 0;
    OwnedTail owned{first, {}};
    for (uint32_t number = 0; number < v->m_UsedRecords; ++number) {
        // The system records below 16 are read whatever the bitmap says, because a wrong bit there
        // could give away the clusters of $MFT or the log.
        if (v->m_MftBitmap != nullptr && number >= 16 && v->m_MftBitmap->IsFree(number, 1))
            continue;
        bool damaged = false;
        Result r = v->ReadWriteRecord(number, v->m_RecordBuffer, RW_READ, &damaged);
        if (r != 0 || NtfsLoad32(v->m_RecordBuffer, ntfs_rec::kSignature) != kNtfsSigFile ||
            (NtfsLoad16(v->m_RecordBuffer, ntfs_rec::kFlags) & ntfs_rec::kFlagInUse) == 0 ||
            MFTReference::Load(v->m_RecordBuffer + ntfs_rec::kBaseRef).number != 0) {
            // A record that cannot be read might own clusters: nothing goes.
            if (r != 0)
                return NTFS_FAIL(log, r);
            continue;
        }
        CAutoFileMFTRecord rec(LoadRecord(v, number, &r));
        if (rec.Get() == nullptr)
            return NTFS_FAIL(log, r);
        r = rec->LoadAllSubRecords();
        if (r != 0)
            return NTFS_FAIL(log, r);
        const AttributeListEntry* cursor = nullptr;
        for (const Attribute* a = rec->EnumAttributesEx(nullptr, &cursor); a != nullptr;
             a = rec->EnumAttributesEx(a, &cursor)) {
            // Resident values own no clusters, and continuation pieces are covered when the first
            // piece is enumerated.
            if (a->NonResident() == 0 || a->LowestVcn() != 0)
                continue;
            CAttribute* temp = NewAttributeObject(rec->m_Memory, v);
            if (temp == nullptr)
                return NTFS_FAIL(log, api::kErrNoMemory);
            r = temp->Init(a, rec.Get(), ~uint64_t{0});
            if (r == 0)
                r = temp->EnumerateFragments(OnOwnedFragment, &owned);
            // The temporary object is deleted before the result is checked, so a failure does not
            // leak it.
            DeleteAttributeObject(temp);
            if (r != 0)
                return NTFS_FAIL(log, r);
        }
        // The attribute list's own clusters are named by none of its entries and would otherwise
        // count as unowned.
        if (rec->m_AttrList != nullptr && rec->m_AttrList->Attr().IsValid() &&
            !rec->m_AttrList->Attr().IsResident()) {
            r = rec->m_AttrList->Attr().EnumerateFragments(OnOwnedFragment, &owned);
            if (r != 0)
                return NTFS_FAIL(log, r);
        }
    }
    // Sorting by start lets one index move forward along with the clusters. With runs [1000, 1010)
    // and [1020, 1030), clusters 1010 to 1019 match neither and are freed if marked used.
    // Overlapping runs do no harm.
    std::sort(owned.runs.begin(), owned.runs.end());
    size_t i = 0;
    for (uint64_t c = first; c < v->m_TotalClusters; ++c) {
        while (i < owned.runs.size() && owned.runs[i].second <= c)
            ++i;
        if (i < owned.runs.size() && owned.runs[i].first <= c)
            continue;
        if (v->m_ClusterBitmap->IsUsed(c, 1)) {
            const int32_t m = v->m_ClusterBitmap->MarkAsFree(c, 1);
            if (m != 0)
                return NTFS_FAIL(log, Result(m));
            ++*freed;
        }
    }
    if (*freed != 0 && log != nullptr)
        log->Trace(2, 0, "Freed %llx clusters past %x that no file owns",
                   static_cast<unsigned long long>(*freed), first);
    return 0;
}

// ---------------------------------------------------------------------------
// A journal for one piece of work

Result NtfsWorkJournal::Open() {
    CFileSystemNtfs* v = m_volume;
    api::IBaseLog* log = v->GetLog();
    // With a journal already running, Open succeeds but leaves m_opened false, so Close will not
    // shut down a journal that belongs to the mount.
    if (v->m_JournalActive || m_opened)
        return 0;
    Result r = 0;
    // Record 2 is $LogFile, whose clusters hold the journal.
    CAutoFileMFTRecord rec(LoadRecord(v, 2, &r));
    if (rec.Get() == nullptr)
        return NTFS_FAIL(log, r);
    CAttribute* data = nullptr;
    r = rec->LoadAttributeEx(&data, kAttrData, nullptr, 0, nullptr, false, 0, 0);
    // The journal needs real clusters behind the whole log, so a resident, compressed or sparse
    // stream is refused.
    if (r == 0 && (data->IsResident() || data->IsCompressedOrSparse()))
        r = api::kErrInconsistent;
    if (r == 0)
        r = data->LoadAllRuns();
    // What is pending goes out first, the old way.
    if (r == 0)
        r = v->Flush(false);
    if (r == 0)
        r = v->JnlInit(data);
    // Checked before JnlCreate, so that a log reported as not empty is never written over.
    if (r == 0 && (v->m_Jnl.flags & 0x40) != 0)
        r = api::kErrJournalNotEmpty;
    if (r == 0)
        r = v->JnlCreate();
    if (r != 0) {
        v->JnlClose();
        return NTFS_FAIL(log, r);
    }
    // Both flags are set only once every step has succeeded; until then the volume goes on without
    // a journal.
    v->m_JournalActive = true;
    m_opened = true;
    return 0;
}

// Closes the running journal and opens it anew, keeping track of whose it is. Pending changes are
// flushed first, while the old journal can still take them. With no journal running there is
// nothing to do.
Result NtfsWorkJournal::Reopen() {
    CFileSystemNtfs* v = m_volume;
    const bool own = m_opened;
    if (!own && !v->m_JournalActive)
        return 0;
    Result r = v->Flush(false);
    if (r != 0)
        return NTFS_FAIL(v->GetLog(), r);
    v->JnlClose(own);
    m_opened = false;
    r = Open();
    // The mount's own journal stays on after the work.
    if (!own)
        m_opened = false;
    return r;
}

Result NtfsWorkJournal::Close() {
    if (!m_opened)
        return 0;
    // Cleared before the work, so a second Close does nothing, even after a failure.
    m_opened = false;
    CFileSystemNtfs* v = m_volume;
    // The log is reset only if the flush went through, because after a failed one it may still be
    // needed. The flush error is the one reported.
    const Result r = v->Flush(false);
    // A log left unreset holds our journal where Windows looks for its own.
    const Result reset = v->JnlClose(r == 0);
    return r != 0 ? r : reset;
}

}  // namespace VOZD
