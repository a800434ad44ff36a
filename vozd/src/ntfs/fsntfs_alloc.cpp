// Cluster and MFT-record allocation of the NTFS volume, and the driver
// transactions that bracket changes.
#include <algorithm>

#include "vozd/src/ntfs/attrib.h"
#include "vozd/src/ntfs/frecord.h"
#include "vozd/src/ntfs/ntfs_fs.h"
#include "vozd/src/ntfs/ondisk.h"
#include "vozd/src/ntfs/record.h"

namespace VOZD {

namespace {

// Hands out clusters and MFT record numbers of the volume and groups the resulting changes into
// journal transactions. Both allocators search a bitmap but keep a zone aside: free clusters after
// $MFT for its growth, and a few records for requests made on behalf of the MFT. When records run
// out, LookForFreeRecord calls ResizeMft, which runs GrowMft inside a transaction and draws on the
// cluster zone. Search hints and state flags in the volume object are shared by these paths, and a
// failed commit sets the read-only flag that makes LookForFreeRecord refuse.
constexpr uint32_t kFirstExtensionRecord = 16;
constexpr uint32_t kFirstReserved = 11;
// Records 11 to 15, one bit each in m_ReservedMask.
constexpr uint32_t kReservedCount = 5;
// Below this the zone is not cut for an ordinary allocation.
constexpr uint64_t kZoneKeep = 100;
// Smallest step by which LookForFreeRecord grows the MFT; GrowMft rounds the new total up further.
constexpr uint32_t kMftGrowth = 1024;

}  // namespace

// ---------------------------------------------------------------------------
// Clusters

Result CFileSystemNtfs::RefreshMftZone() {
    // An existing zone is left as it is, so a caller that wants a new one must first set its
    // length to zero, as GrowMft does.
    if ((m_State & kNtfsNoMftZone) != 0 || m_ClusterBitmap == nullptr ||
        m_ClusterBitmap->GetZoneLen() != 0)
        return 0;
    CAttribute* data = m_MftRecord != nullptr ? m_MftRecord->m_DataAttr : nullptr;
    if (data == nullptr || !data->IsValid())
        return NTFS_FAIL(GetLog(), api::kErrInconsistent);
    uint32_t last = 0;
    if (!data->GetLastLcn(&last))
        return NTFS_FAIL(GetLog(), api::kErrInvalid);
    // The zone aims at 512 MiB, but at most an eighth of the volume. With 4 KiB clusters
    // 0x20000000 >> 12 gives 131072 clusters; on a volume of 400000 clusters the cap lowers that
    // to 50000.
    const uint64_t want =
        std::min<uint64_t>(uint64_t{0x20000000} >> m_ClusterBits, uint64_t{m_TotalClusters} / 8);
    uint64_t first = 0;
    // The search starts right after the last cluster of $MFT, so that growth can continue its last
    // run without a new fragment. The block found may be shorter than wanted.
    const uint64_t length =
        want == 0 ? 0 : m_ClusterBitmap->FindFree(want, uint64_t{last} + 1, nullptr, 0, &first);
    // Having no zone is not a failure here; GrowMft checks the zone length itself before it takes
    // clusters.
    if (length == 0) {
        if (GetLog() != nullptr)
            GetLog()->Trace(16, 6, "MftZone: unavailable");
        return 0;
    }
    m_ClusterBitmap->SetZone(first, length);
    // The flag follows the zone length, so it has to be set again wherever the zone is cut or
    // replaced.
    if (length <= m_ClustersPerRecord)
        m_State |= kNtfsSmallMftZone;
    else
        m_State &= ~kNtfsSmallMftZone;
    if (GetLog() != nullptr)
        GetLog()->Trace(16, 6, "MftZone: [%x,%x) - %x clusters", unsigned(first),
                        unsigned(first + length), unsigned(length));
    return 0;
}

// Tries in turn the free clusters from the hint on, the clusters released by cutting the MFT zone,
// and, for a positive option, a shorter block. With option zero or below the caller gets the whole
// count or an error; with a positive one it must read length, which may be less than count. Option
// -2 may use up the zone entirely.
Result CFileSystemNtfs::LookForFreeSpace(uint32_t hint, uint32_t count, uint32_t* start,
                                         uint32_t* length, int32_t option) {
    api::IBaseLog* log = GetLog();
    if (m_ClusterBitmap == nullptr || (m_State & kNtfsBitmapWritable) == 0)
        return NTFS_FAIL(log, api::kErrReadOnly);
    if (count == 0)
        return NTFS_FAIL(log, api::kErrInvalid);
    // Zero means no preference: the search goes on where the last answer ended.
    if (hint == 0)
        hint = m_NextClusterHint;
    if (hint >= m_TotalClusters)
        hint = 0;
    auto answer = [&](uint64_t first, uint64_t n) {
        *start = uint32_t(first);
        *length = uint32_t(n);
        // The next search without a hint starts behind this block, which keeps successive
        // allocations close together. A value past the last cluster is brought back to zero at the
        // next call.
        m_NextClusterHint = uint32_t(first + n);
        return Result{0};
    };
    // The find also marks the block as used, so the caller gets clusters already taken and must
    // free them if it gives up.
    const uint64_t whole = api::kFindMarkUsed | api::kFindExact;
    uint64_t first = 0;
    uint64_t n = m_ClusterBitmap->FindFree(count, hint, nullptr,
                                           option <= 0 ? whole : api::kFindMarkUsed, &first);
    if (n != 0)
        return answer(first, n);
    const uint64_t zone = m_ClusterBitmap->GetZoneLen();
    const uint64_t freeClusters = m_ClusterBitmap->GetZeros();
    if (zone + freeClusters >= count) {
        // An ordinary request touches the zone only when it is longer than kZoneKeep; option -2
        // takes from a zone of whatever length.
        if ((option == -2 || zone > kZoneKeep) && zone != 0) {
            const uint64_t zoneFirst = m_ClusterBitmap->GetZoneBit();
            if (log != nullptr)
                log->Trace(16, 6,
                           "Try to use MftZone clusters: MftZone [%zx, +%zx), request %x, free "
                           "%zx, flags %d",
                           size_t(zoneFirst), size_t(zone), count, size_t(freeClusters), option);
            // At least half the zone is released, to avoid cutting it again at each small request.
            // A zone of 1000 with a request for 300 gives up 500 and keeps 500; a request for 2000
            // takes all 1000, leaving keep at zero.
            const uint64_t taken = count > zone ? zone : std::max<uint64_t>(zone / 2, count);
            uint64_t keep = zone - taken;
            // Ordinary requests leave up to 100 clusters for the MFT. With a zone of 120 and a
            // request for 100, keep would be 20 and is raised to 100, so only 20 clusters are
            // released.
            if (option != -2 && keep < kZoneKeep)
                keep = std::min(zone, kZoneKeep);
            if (log != nullptr)
                log->Trace(16, 6, "New MftZone [%zx, +%zx)", size_t(zoneFirst), size_t(keep));
            // The zone keeps its start and loses its tail, so the clusters next to $MFT stay
            // available for its growth.
            m_ClusterBitmap->SetZone(zoneFirst, keep);
            if (keep <= m_ClustersPerRecord)
                m_State |= kNtfsSmallMftZone;
            else
                m_State &= ~kNtfsSmallMftZone;
            // The released clusters can lie anywhere relative to the hint, so this search starts
            // from zero. It asks for the whole count even when the option would accept less.
            n = m_ClusterBitmap->FindFree(count, 0, nullptr, whole, &first);
            if (n != 0)
                return answer(first, n);
        }
        // Last resort for callers that accept less: without kFindExact the bitmap may answer with
        // a shorter block, and length reports its real size.
        if (option > 0) {
            if (log != nullptr)
                log->Trace(16, 6, "Try to allocate the biggest block %x", count);
            n = m_ClusterBitmap->FindFree(count, 0, nullptr, api::kFindMarkUsed, &first);
            if (n != 0) {
                if (log != nullptr)
                    log->Trace(16, 6, "Biggest block [%x %x)", unsigned(first),
                               unsigned(first + n));
                return answer(first, n);
            }
        }
    }
    if (log != nullptr)
        log->Trace(16, 6, "Can not allocate %x cluster(s), Zone: %zx, free %zx, flags %d", count,
                   size_t(m_ClusterBitmap->GetZoneLen()), size_t(m_ClusterBitmap->GetZeros()),
                   option);
    return NTFS_FAIL(log, api::kErrFormatLimit);
}

// Expects clusters that have already been freed; it does not touch the cluster bitmap.
void CFileSystemNtfs::DiscardClusters(uint32_t first, uint32_t count) {
    // If the freed block was the last one handed out, the hint steps back over it. Freeing 500 to
    // 519 while the hint is 520 sets it to 500. This comes before the discard checks, so it also
    // works on devices without discard.
    if (uint64_t{first} + count == m_NextClusterHint)
        m_NextClusterHint = first;
    if (first >= m_DiscardEnd)
        return;
    // Only the part below m_DiscardEnd is sent to the device.
    if (uint64_t{first} + count > m_DiscardEnd)
        count = uint32_t(m_DiscardEnd - first);
    if ((m_State & kNtfsNoDiscard) != 0 || count == 0 || GetDevice() == nullptr)
        return;
    const uint64_t offset = uint64_t{first} << m_ClusterBits;
    const uint64_t bytes = uint64_t{count} << m_ClusterBits;
    // Cached bytes of the range are dropped before the device is told, since its contents may no
    // longer match them afterwards.
    ForgetCachedBytes(offset, bytes);
    // A device that does not support discard is not asked again. Other errors are ignored, because
    // discarding is only advice to the device.
    if (GetDevice()->DiscardRange(offset, bytes) == api::kErrNotSupported)
        m_State |= kNtfsNoDiscard;
}

// ---------------------------------------------------------------------------
// MFT records

Result CFileSystemNtfs::MarkRecordAsUsed(uint32_t number) {
    // Records from 16 up are tracked in the bitmap, records 11 to 15 in m_ReservedMask once it has
    // been built. For lower numbers the call succeeds and changes nothing.
    if (number >= kFirstExtensionRecord) {
        if (m_MftBitmap == nullptr || number >= m_MftBitmap->m_nBits)
            return NTFS_FAIL(GetLog(), api::kErrInvalid);
        const int32_t r = m_MftBitmap->MarkAsUsed(number, 1);
        if (r != 0)
            return NTFS_FAIL(GetLog(), Result(r));
    } else if (number >= kFirstReserved && m_ReservedBuilt != 0) {
        // Record 13 sets bit 2, which is 0x04; a set bit means taken.
        m_ReservedMask |= uint8_t(1u << (number - kFirstReserved));
    }
    return 0;
}

// The counterpart of MarkRecordAsUsed, which also lets the next search find the record again. A
// number beyond the bitmap is accepted without effect.
Result CFileSystemNtfs::MarkRecordAsFree(uint32_t number) {
    if (m_MftBitmap == nullptr || number >= m_MftBitmap->m_nBits)
        return 0;
    if (number >= kFirstExtensionRecord) {
        if (m_MftBitmap->IsUsed(number, 1)) {
            const int32_t r = m_MftBitmap->MarkAsFree(number, 1);
            if (r != 0)
                return NTFS_FAIL(GetLog(), Result(r));
        } else {
            // The record was already free, so the bitmap disagreed with its use. The call still
            // succeeds, but the volume is marked dirty.
            MarkVolumeDirty();
        }
    } else if (number >= kFirstReserved && m_ReservedBuilt != 0) {
        m_ReservedMask &= uint8_t(~(1u << (number - kFirstReserved)));
    }
    const uint64_t zoneLength = m_MftBitmap->GetZoneLen();
    // A record freed below the zone becomes the new zone of length one, so MFT requests reuse low
    // numbers first. With the zone at 40, freeing 20 moves it to 20. Otherwise a user record below
    // the hint pulls the hint back.
    if (number >= kFirstReserved && zoneLength != 0 && number < m_MftBitmap->GetZoneBit()) {
        m_MftBitmap->SetZone(number, 1);
    } else if (number >= kNtfsFirstUserRecord && number < m_NextRecordHint) {
        m_NextRecordHint = number;
    }
    return 0;
}

// Picks a record, marks it used and returns its number. Requests for the MFT take from the record
// zone, ordinary ones search from m_NextRecordHint; either kind first rebuilds an empty zone. A
// limit restricts the bitmap searches and the use of newly added records.
Result CFileSystemNtfs::LookForFreeRecord(uint32_t* number, bool forMft, const uint32_t* limit) {
    api::IBaseLog* log = GetLog();
    if (m_MftBitmap == nullptr || (m_State & kNtfsReadOnly) != 0)
        return NTFS_FAIL(log, api::kErrReadOnly);
    uint64_t bound = limit != nullptr ? uint64_t{*limit} : ~uint64_t{0};
    const uint64_t* bounded = limit != nullptr ? &bound : nullptr;
    // A record can be found in use once per record at most.
    for (uint64_t attempt = 0; attempt <= m_MftBitmap->m_nBits + 1; ++attempt) {
        uint64_t candidate = 0;
        bool ordinary = !forMft;
        const uint64_t zoneLength = m_MftBitmap->GetZoneLen();
        if (zoneLength != 0) {
            if (forMft) {
                candidate = m_MftBitmap->GetZoneBit();
                // One record leaves the front of the zone. At length zero the next call builds a
                // new one.
                m_MftBitmap->SetZone(candidate + 1, zoneLength - 1);
            }
        } else {
            uint64_t span = 1;
            bool reserved = false;
            uint64_t found = 0;
            const uint64_t n = m_MftBitmap->FindFree(1, kFirstExtensionRecord, bounded, 0, &found);
            if (n != 0 && found >= kFirstExtensionRecord) {
                candidate = found;
            } else {
                const uint32_t oldTotal = m_TotalRecords;
                const Result grown = ResizeMft(kMftGrowth);
                // After growth the first new record has the number of the old total, which still
                // has to lie below the limit.
                if (grown == 0 && (limit == nullptr || oldTotal < *limit)) {
                    candidate = oldTotal;
                } else if (forMft && m_NextReserved != kFirstExtensionRecord) {
                    // Reached when no record is free and the MFT cannot grow, for instance because
                    // ResizeMft is already running and its attribute updates ask for a record.
                    Result r = FindReservedRecord(&candidate);
                    if (r != 0)
                        return NTFS_FAIL(log, grown != 0 ? grown : r);
                    reserved = true;
                } else {
                    return NTFS_FAIL(log, grown != 0 ? grown : api::kErrFormatLimit);
                }
            }
            if (!reserved) {
                // A zone starting at record 16 spans 8 records, others 4. It is then shortened to
                // fit the record total and to hold only free records: with 66 records in total, a
                // zone at 64 spans 2.
                span = candidate == kFirstExtensionRecord ? 8 : 4;
                if (candidate + span > m_TotalRecords)
                    span = m_TotalRecords > candidate ? m_TotalRecords - candidate : 1;
                while (span > 1 && !m_MftBitmap->IsFree(candidate, span))
                    --span;
                const uint64_t end = candidate + span;
                // Records at or above m_UsedRecords are prepared by ClearMftTail before they can
                // be handed out. The mark moves up only after success, so a failed attempt is
                // repeated later.
                if (end > m_UsedRecords) {
                    const uint32_t from = uint32_t(std::max<uint64_t>(candidate, m_UsedRecords));
                    const Result r = ClearMftTail(from, uint32_t(end));
                    if (r != 0)
                        return NTFS_FAIL(log, r);
                    m_UsedRecords = uint32_t(end);
                }
                // An MFT request uses the first record itself and reserves the rest; an ordinary
                // one leaves the whole span as the zone and goes on to its own search.
                if (forMft)
                    m_MftBitmap->SetZone(candidate + 1, span - 1);
                else
                    m_MftBitmap->SetZone(candidate, span);
            }
        }
        if (ordinary) {
            if (m_NextRecordHint < kNtfsFirstUserRecord)
                m_NextRecordHint = kNtfsFirstUserRecord;
            uint64_t found = 0;
            uint64_t n = 0;
            if (m_NextRecordHint < m_MftBitmap->m_nBits)
                n = m_MftBitmap->FindFree(1, m_NextRecordHint, bounded, 0, &found);
            if (n == 0 || found < kNtfsFirstUserRecord) {
                // Nothing free was found from the hint on. Moving the hint to the end spares later
                // calls this search if growth fails; MarkRecordAsFree can lower it again.
                m_NextRecordHint = m_MftBitmap->m_nBits;
                const Result grown = ResizeMft(kMftGrowth);
                if (grown != 0)
                    return NTFS_FAIL(log, grown);
                // After growth the search covers all user records from the first, not just the new
                // ones.
                n = m_MftBitmap->FindFree(1, kNtfsFirstUserRecord, bounded, 0, &found);
                if (n == 0 || found < kNtfsFirstUserRecord)
                    return NTFS_FAIL(log, api::kErrFormatLimit);
            }
            candidate = found;
            m_NextRecordHint = found + 1;
        }
        const uint32_t chosen = uint32_t(candidate);
        // Marked before the check below on purpose: if the record turns out to be in use, it stays
        // marked, which corrects the bitmap, and the next attempt picks another.
        Result r = MarkRecordAsUsed(chosen);
        if (r != 0)
            return NTFS_FAIL(log, r);
        // Only records below m_UsedRecords can hold earlier contents worth checking. A FILE
        // signature with the in-use flag outweighs a free bit, as handing out such a record would
        // overwrite a live file.
        if (chosen < m_UsedRecords && chosen >= kFirstExtensionRecord) {
            bool damaged = false;
            r = ReadWriteRecord(chosen, m_RecordBuffer, RW_READ, &damaged);
            if (r == 0 && NtfsLoad32(m_RecordBuffer, ntfs_rec::kSignature) == kNtfsSigFile &&
                (NtfsLoad16(m_RecordBuffer, ntfs_rec::kFlags) & ntfs_rec::kFlagInUse) != 0) {
                if (log != nullptr)
                    log->Trace(2, 0, "Record %x is marked as free but really it is used", chosen);
                // The state flag keeps the volume from being marked dirty again for each such
                // record.
                if ((m_State & kNtfsDirtyOnDisk) == 0) {
                    MarkVolumeDirty();
                    m_State |= kNtfsDirtyOnDisk;
                }
                continue;
            }
        }
        *number = chosen;
        return 0;
    }
    return NTFS_FAIL(log, api::kErrInconsistent);
}

// Records 11 to 15 that hold nothing may extend $MFT when nothing else is
// left. The first call learns which are taken.
Result CFileSystemNtfs::FindReservedRecord(uint64_t* number) {
    if (m_ReservedBuilt == 0) {
        // All five bits start as taken (0x1F), and only records that pass the test are cleared. If
        // memory runs out midway, m_ReservedBuilt stays 0 and the next call starts over.
        m_ReservedMask = uint8_t((1u << kReservedCount) - 1);
        for (uint32_t i = 0; i < kReservedCount; ++i) {
            const uint32_t n = kFirstReserved + i;
            CAutoFileMFTRecord rec(CreateFileMFTRecord(n));
            if (rec.Get() == nullptr)
                return NTFS_FAIL(GetLog(), api::kErrNoMemory);
            bool usable = rec->m_Buffer != nullptr || rec->Init(n) == 0;
            if (usable) {
                // Usable means a base record without links that has standard information but no
                // file name, with a loadable attribute list.
                usable = rec->IsBaseRecord() && rec->LinkCount() == 0 &&
                         rec->LoadAttributeList() == 0 &&
                         rec->FindAttributeEx(nullptr, nullptr, kAttrStandardInformation, nullptr,
                                              0, nullptr, nullptr) != nullptr &&
                         rec->FindAttributeEx(nullptr, nullptr, kAttrFileName, nullptr, 0, nullptr,
                                              nullptr) == nullptr;
            }
            if (usable)
                m_ReservedMask &= uint8_t(~(1u << i));
            else if (GetLog() != nullptr)
                GetLog()->Trace(16, 6, "Invalid reserved record %u", n);
        }
        m_ReservedBuilt = 1;
    }
    for (uint32_t i = 0; i < kReservedCount; ++i) {
        // The lowest clear bit wins. The bit is not set here: LookForFreeRecord does that through
        // MarkRecordAsUsed, so the next call moves on.
        if ((m_ReservedMask & (1u << i)) == 0) {
            m_NextReserved = uint8_t(kFirstReserved + i);
            *number = m_NextReserved;
            return 0;
        }
    }
    // The value 16 tells LookForFreeRecord that the reserve is exhausted, and it stops asking.
    m_NextReserved = uint8_t(kFirstExtensionRecord);
    return api::kErrFormatLimit;
}

// Adds at least the given number of records when the clusters allow it. Any failure in GrowMft
// aborts the transaction, and a failed commit is reported as a failed resize.
Result CFileSystemNtfs::ResizeMft(uint32_t records) {
    api::IBaseLog* log = GetLog();
    if (records == 0)
        return 0;
    CAttribute* data = m_MftRecord != nullptr ? m_MftRecord->m_DataAttr : nullptr;
    if (data == nullptr || !data->IsValid() || data->IsResident() || m_MftBitmapData == nullptr ||
        !m_MftBitmapData->IsValid() || m_MftBitmap == nullptr || m_ClusterBitmap == nullptr)
        return NTFS_FAIL(log, api::kErrInconsistent);
    // Placing $MFT's own attributes may ask for records: that never grows
    // the MFT again.
    if (m_ResizingMft)
        return NTFS_FAIL(log, api::kErrFormatLimit);
    m_ResizingMft = true;
    (void)StartTransaction();
    Result r = GrowMft(data, records);
    if (r != 0)
        (void)AbortTransaction();
    else
        r = EndTransaction();
    m_ResizingMft = false;
    return r != 0 ? NTFS_FAIL(log, r) : 0;
}

// Must run under ResizeMft, which supplies the transaction and the guard against re-entry. It
// extends the allocation of $MFT, then the record bitmap on disk and in memory, and last updates
// both attributes in record 0.
Result CFileSystemNtfs::GrowMft(CAttribute* data, uint32_t records) {
    api::IBaseLog* log = GetLog();
    // The total is rounded up to a multiple of 128: 1000 records plus 1024 become 2048.
    const uint64_t wanted = (uint64_t{m_TotalRecords} + records + 127) & ~uint64_t{127};
    if (wanted > 0xFFFFFF00ull)
        return NTFS_FAIL(log, api::kErrFormatLimit);
    const uint64_t cluster = m_ClusterSize;
    // Bytes are rounded up to whole clusters. With 1 KiB records and 4 KiB clusters, 2048 records
    // need 512 clusters.
    const uint64_t need = ((wanted << m_RecordBits) + cluster - 1) >> m_ClusterBits;
    const uint64_t have = data->AllocatedClusters();
    // The new run is appended at the end of the run list, so the list has to be complete first.
    Result r = data->LoadAllRuns();
    if (r != 0)
        return r;
    uint64_t total = wanted;
    // Clusters already allocated may cover the new total, in which case only the bitmap has to
    // grow.
    if (need > have) {
        const uint64_t add = need - have;
        if (log != nullptr)
            log->Trace(16, 6, "Increase MFT: %u => %u", m_TotalRecords, uint32_t(wanted));
        if ((m_State & kNtfsNoMftZone) != 0) {
            const uint64_t size = data->GetDataSize();
            const uint64_t valid = data->GetValidSize();
            r = data->Resize(need * cluster, 0, false);
            if (r != 0)
                return r;
            // Resize also changes the data and valid sizes. Both are put back, so that only the
            // allocation has grown.
            Attribute& h = data->MutableHeader();
            h.SetDataSize(size);
            h.SetValidSize(valid);
            data->MarkChanged();
        } else {
            // A zone too short for one record is emptied first, because RefreshMftZone does
            // nothing while a zone exists.
            if (m_ClusterBitmap->GetZoneLen() < m_ClustersPerRecord) {
                m_ClusterBitmap->SetZone(m_ClusterBitmap->GetZoneBit(), 0);
                (void)RefreshMftZone();
            }
            const uint64_t zoneLength = m_ClusterBitmap->GetZoneLen();
            if (zoneLength < m_ClustersPerRecord || zoneLength == 0)
                return NTFS_FAIL(log, api::kErrFormatLimit);
            const uint64_t first = m_ClusterBitmap->GetZoneBit();
            // The zone may be shorter than the growth needs; the MFT then grows by less than was
            // asked.
            const uint64_t take = std::min(zoneLength, add);
            if (have + take > 0xFFFFFFFFull)
                return NTFS_FAIL(log, api::kErrFormatLimit);
            m_ClusterBitmap->SetZone(first + take, zoneLength - take);
            const int32_t m = m_ClusterBitmap->MarkAsUsed(first, take);
            if (m != 0)
                return NTFS_FAIL(log, Result(m));
            if (!data->Runs()->AddEntry(uint32_t(have), uint32_t(first), uint32_t(take)) ||
                !data->UpdateChanged(uint32_t(have), uint32_t(take))) {
                // Undoes the step in memory: the run list is cut back to its old length, the
                // clusters are freed and the zone regains its old start and length.
                data->Runs()->Truncate(uint32_t(have));
                (void)m_ClusterBitmap->MarkAsFree(first, take);
                m_ClusterBitmap->SetZone(first, zoneLength);
                return NTFS_FAIL(log, api::kErrNoMemory);
            }
            data->MutableHeader().SetAllocatedSize((have + take) * cluster);
            data->MarkChanged();
            if (take == zoneLength) {
                (void)RefreshMftZone();
                // The whole zone was used, so the total is limited to what fits. With 150 clusters
                // of 4 KiB and 1 KiB records that is 600 records, even if 1152 were wanted.
                total = std::min<uint64_t>(wanted, ((have + take) * cluster) >> m_RecordBits);
            }
            if (m_ClusterBitmap->GetZoneLen() <= m_ClustersPerRecord)
                m_State |= kNtfsSmallMftZone;
        }
    }
    m_TotalRecords = uint32_t(total);
    m_MftData.runs = data->m_Runs;
    m_MftData.allocatedSize = data->GetAllocatedSize();
    // The record bitmap covers every record; its new bytes are zeros.
    const uint64_t bytes =
        total >= 0xFFFFFFF9ull ? uint64_t{0x20000000} : ((total + 7) / 8 + 7) & ~uint64_t{7};
    CAttribute* bitmap = m_MftBitmapData;
    const uint64_t oldSize = bitmap->GetDataSize();
    // The size is a multiple of 8 bytes: 600 records need 75 bytes and get 80.
    if (bytes > oldSize) {
        uint64_t written = 0;
        r = bitmap->Write(oldSize, nullptr, bytes - oldSize, &written, true);
        // A short write counts as failure, since records without a bitmap bit on disk must not be
        // used.
        if (r == 0 && written != bytes - oldSize)
            r = api::kErrFormatLimit;
        if (r != 0)
            return NTFS_FAIL(log, r);
        bitmap->MarkChanged();
    }
    // The bitmap in memory holds one bit per record, without the padding of the stored one.
    if (m_MftBitmap->m_nBits < total) {
        const int32_t g = m_MftBitmap->Resize(total);
        if (g != 0)
            return NTFS_FAIL(log, Result(g));
    }
    (void)RefreshMftZone();
    // Record 0 is written by the flush, after the bitmaps that own the new
    // clusters.
    r = data->UpdateInFile(m_MftRecord);
    if (r == 0)
        r = bitmap->UpdateInFile(m_MftRecord);
    if (r != 0)
        return NTFS_FAIL(log, r);
    m_MftRecord->QueueFlush();
    return 0;
}

// ---------------------------------------------------------------------------
// Transactions

int64_t CFileSystemNtfs::CurrentTime() const {
    return m_pTime != nullptr ? m_pTime->Time() : 0;
}

// Transactions nest by m_TxDepth, and only the outermost start touches the journal. If the journal
// takeover fails, the depth stays unchanged.
Result CFileSystemNtfs::StartTransaction() {
    if (m_TxDepth == 0 && m_JournalActive && m_Jnl.nesting == 0) {
        const Result r = JnlTakeOver();
        if (r != 0)
            return r;
    }
    if (m_TxDepth == 0 && m_JournalActive) {
        ++m_TxCount;
        // The journal nesting is raised only while the journal is valid. Otherwise it stays as it
        // was, and at zero the matching end or abort merely lowers the depth.
        if (!JnlInvalid() && m_Jnl.nesting++ == 0)
            m_Jnl.flags |= 0x20;
    }
    ++m_TxDepth;
    return 0;
}

// Inner ends only lower the depth; their changes are committed with the outermost one.
Result CFileSystemNtfs::EndTransaction() {
    if (m_TxDepth > 1 || !m_JournalActive || m_Jnl.nesting == 0) {
        if (m_TxDepth > 0)
            --m_TxDepth;
        return 0;
    }
    // The outermost end commits: what the transaction changed is written
    // into it first.
    Result r = FlushFlags(true);
    // If the changed data could not be written into the transaction, committing would leave the
    // disk half updated, so it is abandoned.
    if (r != 0) {
        (void)JnlAbortTransaction();
        m_Jnl.flags |= 0x2;
    } else {
        r = JnlEndTransaction();
    }
    m_TxDepth = 0;
    if (r != 0) {
        // What memory holds no longer matches what the journal can commit:
        // nothing more is written.
        m_Jnl.flags |= 0x2;
        m_State |= kNtfsReadOnly;
        return NTFS_FAIL(GetLog(), r);
    }
    return 0;
}

// An inner abort undoes nothing by itself: it lowers the depth, and the outermost call decides
// what happens to the writes.
Result CFileSystemNtfs::AbortTransaction() {
    if (m_TxDepth > 1 || !m_JournalActive || m_Jnl.nesting == 0) {
        if (m_TxDepth > 0)
            --m_TxDepth;
        return 0;
    }
    // Read before the abort, which may reset the count. An abort without writes leaves the volume
    // writable, so an attempt to grow the MFT that fails early does no lasting harm.
    const bool wrote = m_Jnl.currentCount != 0;
    (void)JnlAbortTransaction();
    m_TxDepth = 0;
    // The step's writes are dropped while memory may still hold them:
    // nothing more is committed, the disk keeps its last whole state.
    if (wrote) {
        if (GetLog() != nullptr)
            GetLog()->Trace(2, 0,
                            "Abandoned transaction had written: the volume becomes read-only");
        m_Jnl.flags |= 0x2;
        m_State |= kNtfsReadOnly;
    }
    return 0;
}

}  // namespace VOZD
