// Shared pieces of the NTFS resize: the shrink's relocation state and the
// queries of the bitmap the control codes use.
#pragma once

#include <cstdint>

#include "core/api/message.h"
#include "core/api/result.h"

namespace VOZD {

using api::Result;
class CFileSystemNtfs;
struct Attribute;

// State of one relocating shrink.
struct NtfsShrink {
    uint8_t* buffer;          // copy buffer
    uint32_t bufferClusters;  // its size in clusters
    uint32_t newEnd;          // first cluster outside the shrunken volume
    uint64_t moved;           // clusters relocated so far
    uint32_t searchFrom;      // where the next free-space search starts
    char path[256];           // the file being worked on, for messages
    bool report;              // announce each relocated attribute
    bool mapOnly;             // move the mapping without the data
};

// Whether the attribute's name is the ASCII `name` (case folded).
bool NtfsAttrNameIs(const Attribute* attr, const char* name);
// The volume's own object for a metadata attribute it keeps open ($MFT's
// $BITMAP, the data of $MFTMirr and of $Bitmap), null for any other: their
// runs must change in the object the driver reads and writes through.
CAttribute* NtfsVolumeAttribute(CFileSystemNtfs* volume, uint32_t record, const Attribute* attr);
// Fragment callback: raises the u32 at `context` to lcn + length for an
// allocated run.
Result s_OnEnumerateFragmentsShrink(uint32_t vcn, uint32_t lcn, uint32_t length, void* context);
// The highest used cluster + 1, 0 when every cluster is free.
Result NtfsLastUsedEnd(CFileSystemNtfs* volume, uint32_t* end);
// Used clusters from `first` on and how many of them $BadClus:$Bad holds.
Result NtfsTailUse(CFileSystemNtfs* volume, uint32_t first, uint64_t* used, uint32_t* bad);
// Moves every used cluster at or past newEnd (except bad ones) below it;
// `need` is the count to move, the file walk stops when it is reached.
Result NtfsRelocate(CFileSystemNtfs* volume, api::IMessage* sink, uint32_t newEnd, bool report,
                    uint64_t need);

// Keeps the driver journal on for one piece of work on a volume mounted
// without it, so that the work's transactions reach the disk whole; Close
// writes everything out and leaves $LogFile the empty log it was.
class NtfsWorkJournal {
public:
    explicit NtfsWorkJournal(CFileSystemNtfs* volume) : m_volume(volume) {}
    ~NtfsWorkJournal() { (void)Close(); }
    NtfsWorkJournal(const NtfsWorkJournal&) = delete;
    NtfsWorkJournal& operator=(const NtfsWorkJournal&) = delete;
    Result Open();
    Result Close();
    // After $LogFile moved: the journal (this one or the mount's own) is
    // written out and opened again in $LogFile's new first run.
    Result Reopen();

private:
    CFileSystemNtfs* m_volume;
    bool m_opened = false;
};

// Context of UpdateHomeReference while a directory moves.
struct NtfsHomeContext {
    CFileSystemNtfs* volume;
    uint32_t record;  // the directory's new number
    uint8_t testOnly;
};
// Index-walk callback: the child named by a $I30 entry, and the entry's
// key, get the new parent number; true when both changed.
bool UpdateHomeReference(uint8_t* entry, void* context);
// The record count a compaction keeps: the records in use and some room,
// in whole units.
uint32_t NtfsCompactLimit(CFileSystemNtfs* volume);
// Clusters of $MFT's data a compaction to `limit` records gives back.
uint64_t NtfsCompactGain(CFileSystemNtfs* volume, uint32_t limit);
// Frees the clusters from `first` on that the bitmap calls used and no
// file's runs hold (what a cut between a bitmap write and the record that
// uses it leaves behind); *freed counts them.
Result NtfsFreeUnownedTail(CFileSystemNtfs* volume, uint32_t first, uint64_t* freed);
// Cuts $MFT's data and bitmap after `records` records, none of which from
// there on may be in use (inside the caller's transaction; the bitmap keeps
// its clusters).
Result TruncateMft(CFileSystemNtfs* volume, uint32_t records);
// Moves every record at or past `limit` below it, one journalled
// transaction per file, then cuts $MFT after `limit` records.
Result NtfsCompactMft(CFileSystemNtfs* volume, api::IMessage* sink, uint32_t limit,
                      uint64_t* moved);

}  // namespace VOZD
