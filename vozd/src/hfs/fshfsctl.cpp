// Control codes of a mounted HFS+ volume: the reading ones. Buffers are
// checked against the table before a handler runs; objects named in the
// input are looked up among the volume's open objects first.
#include <algorithm>
#include <cstring>

#include "vozd/src/fs_ioctl.h"
#include "vozd/src/fs_type_bits.h"
#include "vozd/src/hfs/hfs_fs.h"

namespace VOZD {

namespace {

// Passed with __LINE__ to LogError, so a logged failure can be traced to its place in the code.
constexpr const char kSource[] = "fshfsctl";

// One row per accepted code. IoControl applies the two minimums and resolves the handle before its
// switch, so a handler may read up to its minimum without testing lengths again. Anything beyond
// it, such as optional input or a longer output, the handler has to test itself.
struct CodeRow {
    uint64_t code;
    uint32_t input;   // minimum input bytes, 0 none
    uint32_t output;  // minimum output bytes, 0 none
    // True when the input begins with an object handle. HandleOf wants 16 bytes of input for that,
    // so such a row must ask for at least 16.
    bool handle;
};

// A code missing here is refused before the switch is reached, so a new code needs both a row and
// a case. Raising the offsets a handler reads or writes means raising its minimum here too.
const CodeRow kCodes[] = {
    {kIoGetFsType, 0, 8, false},
    {kIoGetVolumeBitmap, 4, 8, false},
    {kIoGetFsVersion, 0, 4, false},
    {kIoGetBytesPerVolume, 0, 8, false},
    {kIoGetVolumeLcn2Lbo, 0, 8, false},
    {kIoGetVolumeLbo2Lcn, 8, 4, false},
    {kIoGetDirty, 0, 4, false},
    {kIoSetDirty, 0, 0, false},
    {kIoClearDirty, 0, 0, false},
    {kIoGetVolumeInfo, 0, 200, false},
    {kIoQueryFsExtend, 0, 8, false},
    {kIoFsExtend, 24, 0, false},
    {kIoQueryFsShrink, 0, 8, false},
    {kIoFsShrink, 0, 0, false},
    {kIoFsSieve, 0, 0, false},
    {kIoGetBadBlocks, 0, 4, false},
    {kIoSetBadBlocks, 4, 0, false},
    {kIoTrimRange, 40, 24, false},
    {kIoGetRetrievalPointers, 32, 16, true},
    {kIoGetTimes, 16, 32, true},
    {kIoSetTimes, 48, 0, true},
    {kIoGetSizes, 16, 32, true},
    {kIoSetValidData, 24, 0, true},
    {kIoGetAttributes, 16, 4, true},
    {kIoOpenFork, 16, 8, true},
};

// Mirrors the bits of a byte by swapping nibbles, then pairs, then neighbours: 0x13 becomes 0x31,
// then 0xC4, then 0xC8. The bitmap handler uses it to turn the volume's order, where the highest
// bit is the first block, into one where the lowest bit is.
uint8_t Reverse(uint8_t b) {
    b = uint8_t((b & 0xF0) >> 4 | (b & 0x0F) << 4);
    b = uint8_t((b & 0xCC) >> 2 | (b & 0x33) << 2);
    return uint8_t((b & 0xAA) >> 1 | (b & 0x55) << 1);
}

// The four helpers copy through memcpy because caller buffers carry no alignment promise and
// fields are picked at arbitrary byte offsets. Values keep the byte order of the host.
void Put32(void* p, uint32_t v) {
    std::memcpy(p, &v, 4);
}
void Put64(void* p, uint64_t v) {
    std::memcpy(p, &v, 8);
}
uint32_t Get32(const void* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
uint64_t Get64(const void* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

}  // namespace

namespace {

constexpr char kSieveName[] = "$Sieve";
// Blocks gathered before the file's records are saved and a new transaction begins; it bounds how
// much marking one transaction covers.
constexpr uint32_t kSieveBatch = 256;

}  // namespace

// Stores the runs of "$Sieve" from the record that holds block *start on
// (0: the catalog record's own extents), in one transaction with the
// bitmap that marks them; *start becomes the first block of the last
// record when it still has room, else the total.
Result CFileSystemHfs::SaveSieveRuns(HfsRuns* runs, uint32_t total, uint32_t* start) {
    HfsCatalogRec rec;
    HfsCatalogKey key;
    // The record is read afresh on each call. It gives the file ID for the extent keys, and the
    // copy edited below is what UpdateCatEntry writes back at the end.
    Result r = ReadCatEntry(kHfsRootFolderID, nullptr, kNameUtf8, kSieveName,
                            uint32_t(std::strlen(kSieveName)), &rec, &key);
    if (r == api::kOk && rec.recordType != kHfsFileRecord) {
        r = api::kErrInconsistent;
    }
    if (r != api::kOk) {
        return LogError(r, __LINE__, kSource);
    }
    const uint32_t id = rec.file.fileID;
    HfsFork& fork = rec.file.dataFork;
    // Size and block count cover the whole file, not just the runs added since the last call, so
    // the caller passes the running total.
    fork.logicalSize = uint64_t(total) << m_blockShift;
    fork.totalBlocks = total;
    // Packing restarts at the first block of the last record with room, so that record is filled
    // up before another is added. With no two blocks adjacent a record holds 8: a total of 20
    // gives records at 0, 8 and 16, and *start 16. A later total of 30 repacks the one at 16 with
    // blocks 16 to 23, adds one at 24, and leaves *start at 24.
    uint32_t at = *start;
    uint32_t last = at;
    HfsExtent extents[8] = {};
    uint64_t covered = at + uint64_t(PackRuns(runs, at, extents));
    // A record has eight extents, so a used eighth one means that nothing more can be added to it.
    bool full = extents[7].blockCount != 0;
    // Block 0 belongs to the catalog record, whose extents reach the disk with the update at the
    // end. Any other start lies in the extents tree, and the catalog extents just read stay as
    // they are.
    if (at == 0) {
        std::memcpy(fork.extents, extents, sizeof(extents));
    } else {
        // The record from `at` on exists unless the last one filled up.
        HfsExtentKey k{10, 0, 0, id, at};
        HfsExtent stored[8];
        uint32_t length = 0;
        // Found means a part-filled record is being continued and is rewritten in place. Not found
        // is the normal answer after a full record, when *start was set to the old total and no
        // record begins there yet.
        r = m_pExtents->FindRecord(&k, id, stored, sizeof(stored), &length, nullptr);
        if (r == api::kOk) {
            r = RewriteExtentRecord(&k, id, extents);
        } else if (r == api::kErrNotFound) {
            r = m_pExtents->InsertRecord(&k, id, extents, sizeof(extents));
        }
    }
    // Each further record is keyed by the first file block it maps, which is the count covered so
    // far. These keys are new, so the records are inserted without a lookup.
    while (r == api::kOk && covered < total) {
        HfsExtent more[8] = {};
        const uint32_t n = PackRuns(runs, uint32_t(covered), more);
        // No progress means the run list ends before the total. Without this stop the loop would
        // insert under the same key again and again.
        if (n == 0) {
            r = api::kErrInconsistent;
            break;
        }
        HfsExtentKey k{10, 0, 0, id, uint32_t(covered)};
        r = m_pExtents->InsertRecord(&k, id, more, sizeof(more));
        last = uint32_t(covered);
        full = more[7].blockCount != 0;
        covered += n;
    }
    if (r == api::kOk) {
        // The catalog record goes last, and only if the extent records were stored, so the new
        // size is not written over runs that failed to be saved.
        r = UpdateCatEntry(kHfsRootFolderID, &key, kNameUtf8, nullptr, 0, &rec);
    }
    if (r != api::kOk) {
        return LogError(r, __LINE__, kSource);
    }
    *start = full ? total : last;
    return api::kOk;
}

// Marks every step-th free block used, to break free space into short
// runs: a test of the allocator's answers to fragmented space. Without
// the "$Sieve" option the blocks are given to no file; with it they
// belong to the file "$Sieve" in the root, so the volume stays whole.
Result CFileSystemHfs::OnFsSieve(const void* in, size_t inLength, void* out, size_t outLength) {
    // Two input layouts are taken. From 16 bytes on, the step is at offset 8 and the options at
    // 12; with 8 to 15 bytes the step comes first and there are no options, so no file is made.
    // With less input the step stays 2.
    uint32_t step = 2;
    uint32_t options = 0;
    if (in != nullptr && inLength >= 16) {
        step = Get32(static_cast<const uint8_t*>(in) + 8);
        options = Get32(static_cast<const uint8_t*>(in) + 12);
    } else if (in != nullptr && inLength >= 8) {
        step = Get32(in);
    }
    // A step of 0 would not match the counter until it wrapped, and a step of 1 would take every
    // free block instead of leaving gaps.
    step = std::max<uint32_t>(step, 2);
    const bool withFile = (options & 1) != 0;
    if (m_readOnly) {
        return LogError(api::kErrReadOnly, __LINE__, kSource);
    }
    Result r = Flush(true);
    if (r != api::kOk) {
        return LogError(r, __LINE__, kSource);
    }
    // The file has to be in the catalog before any block is marked, since SaveSieveRuns finds it
    // again by name. If creating or flushing it fails, the count of 0 is still handed back to a
    // caller with room for it.
    if (withFile) {
        CFSObject* object = nullptr;
        r = CreateNode(static_cast<CDirHfs*>(GetRoot()), kNameUtf8, kSieveName,
                       uint32_t(std::strlen(kSieveName)), kModeRegular, 0, 0, nullptr, &object,
                       nullptr, 0);
        if (r == api::kOk) {
            // Written and closed: the records below are changed directly.
            r = object->Flush(true);
        }
        if (r == api::kOk) {
            r = Flush(true);
        }
        if (r != api::kOk) {
            if (out != nullptr && outLength >= 8) {
                Put64(out, 0);
            }
            return LogError(r, __LINE__, kSource);
        }
    }
    uint32_t zone = 0;
    uint64_t skipFirst = 0;
    uint64_t skipLength = 0;
    // With the file, the metadata zone is left out by range and released bit by bit below. Without
    // it the zone is frozen for the duration, and the skip length stays 0, so the range test in
    // the scan matches no block.
    if (withFile) {
        skipFirst = m_pBitmap->GetZoneBit();
        skipLength = m_pBitmap->GetZoneLen();
    } else {
        FreezeZone(true, &zone);
    }
    HfsRuns runs(m_pMM, HfsRuns::kNoLimit);
    uint32_t fileBlocks = 0;
    uint32_t saved = 0;  // the file's blocks already in its records
    uint32_t start = 0;
    uint64_t sieved = 0;
    const uint64_t total = m_vh.totalBlocks;
    // Ends a batch: stores the runs, closes the transaction that also marked their blocks,
    // flushes, then opens the next one. With nothing new it returns early and leaves the current
    // transaction open. The saved count moves only after storing and flushing both succeeded, so
    // it does not run ahead of the records.
    auto save = [&]() -> Result {
        if (fileBlocks == saved) {
            return api::kOk;
        }
        Result e = SaveSieveRuns(&runs, fileBlocks, &start);
        e = FinishTransaction(e);
        if (e == api::kOk) {
            e = Flush(true);
        }
        if (e == api::kOk) {
            saved = fileBlocks;
            StartTransaction();
        }
        return e;
    };
    StartTransaction();
    for (bool again = true; again && r == api::kOk;) {
        uint32_t counter = 0;
        // The counter follows consecutive free blocks and restarts at a used or skipped one. With
        // step 3 and blocks 10 to 16 free, 12 and 15 are taken, which leaves the runs 10-11, 13-14
        // and 16. No run of step or more free blocks remains in the scanned part.
        for (uint64_t b = 0; b < total && r == api::kOk; ++b) {
            if ((b >= skipFirst && b < skipFirst + skipLength) || !m_pBitmap->IsFree(b, 1)) {
                counter = 0;
                continue;
            }
            if (++counter != step) {
                continue;
            }
            counter = 0;
            // The block was just seen free, so a refusal here means that the bitmap contradicts
            // itself.
            if (m_pBitmap->MarkAsUsed(b, 1) != 0) {
                r = api::kErrInconsistent;
                break;
            }
            ++sieved;
            // Without the file there are no runs to keep. All the marking then stays in the one
            // transaction opened before the loop.
            if (!withFile) {
                continue;
            }
            // A block that cannot be recorded in the run list would be used but owned by nobody,
            // so its mark and its count are taken back before the scan stops.
            if (!runs.AddEntry(fileBlocks, uint32_t(b), 1)) {
                m_pBitmap->MarkAsFree(b, 1);
                --sieved;
                r = api::kErrNoMemory;
                break;
            }
            ++fileBlocks;
            if (fileBlocks - saved >= kSieveBatch) {
                r = save();
            }
        }
        // One pass is enough without the file. With it, the rest of the last batch is saved before
        // deciding on another pass.
        again = false;
        if (withFile && r == api::kOk) {
            // The lower half of the zone stays skipped and the upper half is opened to the next
            // pass. A zone of 8 blocks gives passes that skip 8, 4, 2 and 1. Parts already sieved
            // yield nothing new on a later pass, because their free runs are shorter than the
            // step.
            r = save();
            // The metadata zone gives up half of itself each pass.
            if (r == api::kOk && skipLength >= 2) {
                skipLength /= 2;
                again = true;
            }
        }
    }
    r = FinishTransaction(r);
    if (r == api::kOk) {
        r = Flush(true);
    }
    // Done before the result is examined, so the zone is also restored after a failure. The
    // unfreeze takes the same variable that the freeze filled.
    if (!withFile) {
        FreezeZone(false, &zone);
    } else {
        RefreshZone();
    }
    if (r != api::kOk) {
        return LogError(r, __LINE__, kSource);
    }
    if (out != nullptr && outLength >= 8) {
        Put64(out, sieved);
    }
    Trace(16, 6, "Sieved %x clusters", uint32_t(sieved));
    return api::kOk;
}

// Turns the pointer at the start of the input into an object, but only after IsOpenObject has
// confirmed it as one of this volume's open objects; until then the value is not dereferenced.
// Short input, a null handle and an unknown one all give null, which IoControl reports as invalid.
CFSObject* CFileSystemHfs::HandleOf(const void* in, size_t inLength) const {
    if (in == nullptr || inLength < 16) {
        return nullptr;
    }
    void* handle = nullptr;
    std::memcpy(&handle, in, sizeof(handle));
    if (handle == nullptr || !IsOpenObject(handle)) {
        return nullptr;
    }
    return static_cast<CFSObject*>(handle);
}

// Finds the row of the code, checks both buffers against it, resolves the handle if one is due,
// and then runs the case. Each case sets the returned length itself. That length is zeroed first,
// so a call refused by the checks reports 0 bytes.
Result CFileSystemHfs::IoControl(uint64_t code, const void* in, size_t inLength, void* out,
                                 size_t outLength, size_t* returned) {
    size_t local = 0;
    size_t* done = returned != nullptr ? returned : &local;
    *done = 0;
    const CodeRow* row = nullptr;
    for (const CodeRow& r : kCodes) {
        if (r.code == code) {
            row = &r;
        }
    }
    if (row == nullptr) {
        Trace(2, 0, "CFileSystemHfs::IoControl: I/O code %zu is not implemented", size_t(code));
        return api::kErrNotSupported;
    }
    if (row->input != 0 && (in == nullptr || inLength < row->input)) {
        Trace(2, 0, "CFileSystemHfs::IoControl(%zu): input buffer 0x%zx is too small", size_t(code),
              inLength);
        return LogError(api::kErrInvalid, __LINE__, kSource);
    }
    if (row->output != 0) {
        if (out == nullptr) {
            Trace(2, 0, "CFileSystemHfs::IoControl(%zu): output buffer required", size_t(code));
            return LogError(api::kErrInvalid, __LINE__, kSource);
        }
        // Kept apart from a missing buffer: the caller can retry with a larger one, so this has
        // its own result and is traced but not logged as an error.
        if (outLength < row->output) {
            Trace(2, 0,
                  "CFileSystemHfs::IoControl(%zu): output buffer %zu is too small to return "
                  "any data",
                  size_t(code), outLength);
            return api::kErrBufferTooSmall;
        }
    }
    CFSObject* object = nullptr;
    if (row->handle) {
        object = HandleOf(in, inLength);
        if (object == nullptr) {
            // Fetched again only for the trace, since HandleOf does not say which value it turned
            // down.
            void* handle = nullptr;
            if (in != nullptr && inLength >= 8) {
                std::memcpy(&handle, in, sizeof(handle));
            }
            Trace(2, 0, "CFileSystemHfs::IoControl(%zu): invalid object handle %p", size_t(code),
                  handle);
            return LogError(api::kErrInvalid, __LINE__, kSource);
        }
    }
    auto* o = static_cast<uint8_t*>(out);
    const uint64_t total = m_vh.totalBlocks;
    switch (code) {
        case kIoGetFsType:
            Put64(o, kFsHfsPlus);
            *done = 8;
            return api::kOk;
        case kIoGetVolumeBitmap: {
            // The answer starts on a byte boundary: the start is rounded down to a multiple of 8,
            // and the header gives that block and the number of blocks from there to the end. With
            // 20 blocks and start 10, the header holds 8 and 12, and bytes 1 and 2 of the bitmap
            // follow, for a length of 10.
            const uint32_t start = Get32(in);
            if (start > total) {
                return LogError(api::kErrInvalid, __LINE__, kSource);
            }
            const uint32_t first = start & ~7u;
            const uint64_t wanted = (total + 7) / 8 - start / 8;
            // Eight bytes hold the header alone. A larger buffer takes as many bitmap bytes as fit
            // and answers kErrMoreData if some are left over.
            if (outLength == 8) {
                return api::kErrBufferTooSmall;
            }
            const uint64_t given = std::min<uint64_t>(outLength - 8, wanted);
            Put32(o, first);
            Put32(o + 4, uint32_t(total - first));
            if (given != 0) {
                int32_t r = m_pBitmap->GetBitmap(o + 8, start / 8, given);
                if (r != 0) {
                    return LogError(Result(r), __LINE__, kSource);
                }
                for (uint64_t i = 0; i < given; ++i) {
                    o[8 + i] = Reverse(o[8 + i]);
                }
                // Bits past the last block read as used.
                if (start / 8 + given == (total + 7) / 8 && (total & 7) != 0) {
                    o[8 + given - 1] |= uint8_t(0xFF << (total & 7));
                }
            }
            *done = size_t(8 + given);
            return given == wanted ? api::kOk : api::kErrMoreData;
        }
        case kIoGetFsVersion:
            // Only the low byte of the version is given; the other three are zeroed, so the caller
            // reads a clean 32-bit value.
            o[0] = uint8_t(m_vh.version);
            o[1] = 0;
            o[2] = o[3] = 0;
            *done = 4;
            return api::kOk;
        case kIoGetBytesPerVolume:
            Put64(o, total << m_blockShift);
            *done = 8;
            return api::kOk;
        case kIoGetVolumeLcn2Lbo: {
            // The input is optional for this code: without four bytes of it, block 0 is meant.
            const uint32_t block = in != nullptr && inLength >= 4 ? Get32(in) : 0;
            if (block >= total) {
                return LogError(api::kErrInvalid, __LINE__, kSource);
            }
            Put64(o, uint64_t(block) << m_blockShift);
            *done = 8;
            return api::kOk;
        }
        case kIoGetVolumeLbo2Lcn: {
            // The shift drops the offset within the block: with 4096-byte blocks, byte 10000 lies
            // in block 2.
            const uint64_t block = Get64(in) >> m_blockShift;
            if (block >= total) {
                return LogError(api::kErrInvalid, __LINE__, kSource);
            }
            Put32(o, uint32_t(block));
            *done = 4;
            return api::kOk;
        }
        case kIoGetDirty:
            // The header bit says the volume was cleanly unmounted, so dirty is its inverse.
            Put32(o, (m_vh.attributes & kHfsVolUnmounted) == 0 ? 1 : 0);
            *done = 4;
            return api::kOk;
        case kIoSetDirty:
        case kIoClearDirty: {
            const bool clean = code == kIoClearDirty;
            // Asking for the state the volume is already in succeeds without a write, on a
            // read-only volume too, which is why this comes before the read-only test.
            if (((m_vh.attributes & kHfsVolUnmounted) != 0) == clean) {
                return api::kOk;
            }
            if (m_readOnly) {
                return api::kErrReadOnly;
            }
            StartTransaction();
            if (clean) {
                m_vh.attributes |= kHfsVolUnmounted;
            } else {
                m_vh.attributes &= ~kHfsVolUnmounted;
            }
            // Names the changed header field for the flush that follows; that flush has to run
            // inside the transaction.
            m_headerChanged |= kHdrAttributes;
            Result r = FlushAll(0);
            r = FinishTransaction(r);
            return r == api::kOk ? r : LogError(r, __LINE__, kSource);
        }
        case kIoGetVolumeInfo: {
            Trace(16, 6, "ioctl:OnGetVolumeInfo");
            // Zeroed first, so fields not set below go out as 0. The whole structure is copied to
            // the caller, so the minimum output in the table must not fall below its size.
            VOZD_VOLUME_INFO info = {};
            std::memcpy(info.fsName, m_vh.signature == kHfsXSignature ? "HFSX" : "HFS+", 4);
            GetLabel(kNameUtf8, info.label, sizeof(info.label));
            // The serial is the volume identifier, as GetVolumeInfo gives it.
            info.serial = m_vh.volumeId;
            info.lastByteOffset = (total << m_blockShift) - 1;
            info.maxSize32 = 0;
            info.limit2 = ~uint64_t{0};
            info.maxNameLength = 255;
            info.flags = kVolCasePreserved | kVolUnicodeNames;
            // The comparator decides, not the signature, since an HFSX volume may use either a
            // case-folding or a binary key order.
            if (m_pCatalog->Comparator() == CompareCatKeysCaseBin) {
                info.flags |= kVolCaseSensitive;
            }
            if (m_readOnly || m_pDevice->IsReadOnly()) {
                info.flags |= kVolReadOnly;
            }
            if ((m_vh.attributes & kHfsVolUnmounted) == 0) {
                info.flags |= kVolNotClean;
            }
            if ((m_volumeFlags & kHfsFlagJournalKept) != 0) {
                info.flags |= kVolLogNotReplayed;
            }
            info.objectCount = uint64_t(m_vh.fileCount) + m_vh.folderCount;
            info.further = 0xFFFFFFFF;
            std::memcpy(o, &info, sizeof(info));
            *done = sizeof(info);
            return api::kOk;
        }
        case kIoQueryFsExtend: {
            // Block counts are 32 bits wide, so this is the largest count times the block size,
            // whatever the size of the device.
            const uint64_t bytes = uint64_t(0xFFFFFFFF) << m_blockShift;
            Trace(16, 6, " QueryHfsExtend => %llx bytes", (unsigned long long)bytes);
            Put64(o, bytes);
            *done = 8;
            return api::kOk;
        }
        case kIoGetBadBlocks: {
            // The count sits at offset 0 and is written again at the end. Pairs of first block and
            // length follow from offset 4.
            Put32(o, 0);
            *done = 4;
            uint32_t count = 0;
            Result result = api::kOk;
            uint32_t virt = 0;
            uint32_t phys = 0;
            uint32_t length = 0;
            for (uint64_t i = 0; m_badRuns.GetEntry(i, &virt, &phys, &length); ++i) {
                // Holes are the gaps between bad runs in the list, not bad blocks themselves.
                if (phys == HfsRuns::kHole) {
                    continue;
                }
                // Runs are counted even when they no longer fit, so the caller learns how large a
                // buffer to bring. With three runs and 20 bytes, two pairs are stored, the count
                // says 3 and the result is kErrMoreData.
                ++count;
                if (*done + 8 <= outLength) {
                    Put32(o + *done, phys);
                    Put32(o + *done + 4, length);
                    *done += 8;
                } else {
                    result = api::kErrMoreData;
                }
            }
            Put32(o, count);
            return result;
        }
        case kIoGetRetrievalPointers: {
            const auto* b = static_cast<const uint8_t*>(in);
            uint16_t check = 0;
            std::memcpy(&check, b + 16, 2);
            const uint32_t selector = Get32(b + 20);
            const uint32_t startVbn = Get32(b + 28);
            if (check != 0) {
                return LogError(api::kErrInvalid, __LINE__, kSource);
            }
            // An empty answer is prepared first: count 0, start 0, and a length of 16, which
            // already includes room for the first entry.
            Put32(o, 0);
            Put32(o + 4, 0);
            *done = 16;
            HfsRuns* runs = nullptr;
            const HfsFork* fork = nullptr;
            uint32_t owner = 0;
            uint8_t forkType = 0;
            if (object->IsFile()) {
                auto* file = static_cast<CFileHfs*>(object);
                // Selector 0 means the fork this handle was opened on. Selector 1 asks for the
                // fork with index -1, the resource fork, whose extent records carry type 0xFF
                // instead of 0.
                int32_t which = file->ForkIndex();
                if (selector == 1) {
                    which = -1;
                } else if (selector != 0) {
                    return LogError(api::kErrInvalid, __LINE__, kSource);
                }
                runs = file->Record()->Runs(which);
                fork = file->Record()->Fork(which);
                owner = file->Record()->Id();
                forkType = which == 0 ? 0 : 0xFF;
            } else {
                auto* dir = static_cast<CDirHfs*>(object);
                // Folders have no extents of their own and get the empty answer. The root stands
                // in for the catalog file, whose runs are returned instead.
                if (dir->FolderId() != kHfsRootFolderID) {
                    return api::kOk;
                }
                if (selector != 0) {
                    return LogError(api::kErrInvalid, __LINE__, kSource);
                }
                runs = m_pCatalog->Runs();
                fork = &m_vh.catalogFile;
                owner = kHfsCatalogFileID;
            }
            uint32_t count = 0;
            // Entries of 8 bytes start at offset 8, so a 16-byte buffer holds one and a 32-byte
            // buffer three.
            const uint64_t room = (outLength - 16) / 8 + 1;
            for (uint64_t vbn = startVbn; vbn < fork->totalBlocks;) {
                uint32_t phys = 0;
                uint32_t run = 0;
                // Runs are cached as they are needed. A miss loads the part of the list that
                // covers this block, which also fills in the position and length used below.
                if (!runs->LookupEntry(uint32_t(vbn), &phys, &run)) {
                    Result r = LoadRuns(runs, fork, forkType, owner, uint32_t(vbn), &phys, &run);
                    if (r != api::kOk) {
                        return LogError(r, __LINE__, kSource);
                    }
                }
                // A run of length 0 would not advance the block number, and the loop would not
                // end.
                if (run == 0) {
                    return LogError(api::kErrInconsistent, __LINE__, kSource);
                }
                // Keeps the last entry from reaching past the end of the fork.
                run = uint32_t(std::min<uint64_t>(run, fork->totalBlocks - vbn));
                // Tested only once another run is known to exist, so a buffer that fits the list
                // exactly returns success, not kErrMoreData.
                if (count >= room) {
                    Put32(o, count);
                    return api::kErrMoreData;
                }
                if (count == 0) {
                    Put32(o + 4, uint32_t(vbn));
                } else {
                    *done += 8;
                }
                // Each entry holds the block after the run and the run's first volume block; a
                // run's start is the previous entry's end, or the start field for the first. Ten
                // blocks at 100 and five at 500 give start 0, then (10, 100) and (15, 500), with a
                // length of 24.
                Put32(o + 8 + 8 * count, uint32_t(vbn + run));
                Put32(o + 12 + 8 * count, phys);
                ++count;
                vbn += run;
            }
            Put32(o, count);
            return api::kOk;
        }
        case kIoGetTimes: {
            CFileHfsRecord* rec = object->IsFile() ? static_cast<CFileHfs*>(object)->Record()
                                                   : static_cast<CDirHfs*>(object)->Record();
            // The four dates are read as an array from the creation date on, which relies on them
            // lying next to each other in the record, in this order, for files and folders alike.
            const uint32_t* dates =
                rec->IsFolder() ? &rec->m_rec.folder.createDate : &rec->m_rec.file.createDate;
            // creation, content modification, attribute modification, access
            Put64(o, HfsTimeToFileTime(dates[0]));
            Put64(o + 8, HfsTimeToFileTime(dates[1]));
            Put64(o + 16, HfsTimeToFileTime(dates[2]));
            Put64(o + 24, HfsTimeToFileTime(dates[3]));
            *done = 32;
            return api::kOk;
        }
        case kIoGetSizes: {
            Trace(16, 6, "ioctl:OnGetSizes");
            // A folder has no fork, so its sizes stay 0.
            uint64_t allocated = 0;
            uint64_t size = 0;
            if (object->IsFile()) {
                const HfsFork& f = static_cast<CFileHfs*>(object)->Record()->m_rec.file.dataFork;
                allocated = uint64_t(f.totalBlocks) << m_blockShift;
                size = f.logicalSize;
            }
            Put64(o, allocated);
            Put64(o + 8, size);
            Put64(o + 16, size);
            Put64(o + 24, 0);
            *done = 32;
            return api::kOk;
        }
        case kIoGetAttributes: {
            Trace(16, 6, "ioctl:OnGetAttributes");
            FileInfo info;
            Result r = object->GetObjectInfo(&info);
            if (r != api::kOk) {
                return LogError(r, __LINE__, kSource);
            }
            // Clears the two bits 0x3000, so these are not reported through this code.
            Put32(o, info.attributes & 0xCFFF);
            *done = 4;
            return api::kOk;
        }
        case kIoSetBadBlocks:
            return api::kErrNotSupported;
        case kIoFsSieve:
            return OnFsSieve(in, inLength, out, outLength);
        case kIoTrimRange: {
            Trace(16, 6, "ioctl:OnTrimRange\n");
            const auto* b = static_cast<const uint8_t*>(in);
            const uint64_t start = Get64(b + 16);
            const uint64_t length = Get64(b + 24);
            const uint64_t minimum = Get64(b + 32);
            Trace(16, 6, "Trim: %llx, %llx, %llx", (unsigned long long)start,
                  (unsigned long long)length, (unsigned long long)minimum);
            const uint64_t bs = m_vh.blockSize;
            const uint64_t first = (start + bs - 1) / bs;
            const uint64_t last =
                length == ~uint64_t{0} ? total - 1 : (start + length + bs - 1) / bs;
            // The smallest run worth discarding, rounded up to blocks and at least one: 10000
            // bytes with 4096-byte blocks means that free runs of one or two blocks are passed
            // over.
            const uint64_t m = std::max<uint64_t>(1, (minimum + bs - 1) / bs);
            if (first >= last || first >= total || last >= total) {
                return LogError(api::kErrInvalid, __LINE__, kSource);
            }
            // Cleared so that the test after DiscardBlocks sees the outcome of this request, not a
            // refusal remembered from an earlier one.
            m_volumeFlags &= ~kHfsFlagNoDiscard;
            uint64_t trimmed = 0;
            uint64_t runStart = 0;
            uint64_t run = 0;
            Result result = api::kOk;
            // Goes one block past the last, where the first test fails without consulting the
            // bitmap, so that a free run reaching the end is still discarded.
            for (uint64_t blk = first; blk <= last + 1 && result == api::kOk; ++blk) {
                if (blk <= last && m_pBitmap->IsFree(blk, 1)) {
                    if (run++ == 0) {
                        runStart = blk;
                    }
                    continue;
                }
                if (run >= m) {
                    DiscardBlocks(uint32_t(runStart), uint32_t(run));
                    if ((m_volumeFlags & kHfsFlagNoDiscard) != 0) {
                        result = api::kErrNotSupported;
                        break;
                    }
                    trimmed += run;
                }
                run = 0;
            }
            // Also written when the discard was refused, so the caller sees how much had been
            // trimmed up to then.
            Put64(o + 8, trimmed * bs);
            *done = 16;
            Trace(16, 6, "Trim => %x, %llx bytes", result, (unsigned long long)(trimmed * bs));
            return result;
        }
        case kIoSetTimes: {
            CFileHfsRecord* rec = object->IsFile() ? static_cast<CFileHfs*>(object)->Record()
                                                   : static_cast<CDirHfs*>(object)->Record();
            if (m_readOnly) {
                return LogError(api::kErrReadOnly, __LINE__, kSource);
            }
            uint32_t* dates =
                rec->IsFolder() ? &rec->m_rec.folder.createDate : &rec->m_rec.file.createDate;
            const auto* b = static_cast<const uint8_t*>(in);
            // The framework's 100-ns times since 1601.
            for (int i = 0; i < 4; ++i) {
                // Times start at offset 16, after the handle field, in the order kIoGetTimes
                // returns them. All four are replaced; there is no value that means "leave as it
                // is".
                dates[i] = FileTimeToHfsTime(Get64(b + 16 + 8 * i));
            }
            rec->m_changed = true;
            Result r = rec->Flush(false);
            return r == api::kOk ? r : LogError(r, __LINE__, kSource);
        }
        case kIoSetValidData: {
            if (!object->IsFile()) {
                return LogError(api::kErrInvalid, __LINE__, kSource);
            }
            auto* file = static_cast<CFileHfs*>(object);
            CFileHfsRecord* rec = file->Record();
            const int32_t fork = file->ForkIndex();
            const uint64_t valid = Get64(static_cast<const uint8_t*>(in) + 16);
            // A reference, so the assignment below changes the record itself. The value is held
            // per fork and may go down as well as up, but not beyond the fork's logical size.
            uint64_t& current = rec->m_validData[CFileHfsRecord::Index(fork)];
            if (valid == current) {
                return api::kOk;
            }
            if (valid > rec->Fork(fork)->logicalSize) {
                return LogError(api::kErrInvalid, __LINE__, kSource);
            }
            current = valid;
            return api::kOk;
        }
        case kIoOpenFork: {
            Trace(16, 6, "ioctl:OnOpenFork");
            // Accepted only on a handle to fork 0, so a handle made here cannot be used to open
            // another.
            if (!object->IsFile() || static_cast<CFileHfs*>(object)->ForkIndex() != 0) {
                return LogError(api::kErrInvalid, __LINE__, kSource);
            }
            auto* file = static_cast<CFileHfs*>(object);
            CFileHfs* fork = CFileHfs::New(this);
            if (fork == nullptr) {
                return api::kErrNoMemory;
            }
            // The new object shares the file's record instead of loading a second one, and the
            // record's open count is raised to account for it. Fork index -1 is what makes it
            // address the resource fork.
            fork->m_pRec = file->Record();
            ++fork->m_pRec->m_nOpen;
            fork->m_fork = -1;
            fork->m_ownId = file->OwnId();
            fork->m_linkParent = file->m_linkParent;
            uint8_t kind = 0;
            uint32_t length = 0;
            const void* name = file->GetName(&kind, false, &length);
            Result r = fork->CFSObject::Init(file->GetParent(), kind, name, CFSObject::kFileObject,
                                             length, 0, nullptr, 0);
            // Once the object exists, failure goes through Destroy, since it already refers to the
            // shared record.
            if (r != api::kOk) {
                fork->Destroy();
                return LogError(r, __LINE__, kSource);
            }
            // Converted to the base class before its bytes are copied out, because HandleOf reads
            // the handle back as a CFSObject pointer.
            CFSObject* handle = fork;
            std::memcpy(o, &handle, sizeof(handle));
            *done = 8;
            return api::kOk;
        }
        case kIoQueryFsShrink:
            // Gets the length pointer because it sets the returned length itself. The two resizing
            // calls below return no data, so their length stays 0.
            return OnQueryFsShrink(in, inLength, out, done);
        case kIoFsShrink:
            return OnFsShrink(in, inLength);
        case kIoFsExtend:
            return OnFsExtend(in, inLength);
        default:
            return api::kErrNotSupported;
    }
}

}  // namespace VOZD
