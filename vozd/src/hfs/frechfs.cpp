// Forks and file records: the extents of a fork (its descriptor, then the
// extents overflow tree or the attributes tree), their runs, fork I/O,
// allocation with the extents file's zone, fork resizing, and the shared
// in-memory records of open catalog entries.
#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "vozd/src/hfs/hfs_fs.h"

namespace VOZD {

namespace {

constexpr const char kSource[] = "frechfs";
constexpr uint32_t kContiguous = 0x40000000;

uint64_t CoveredBlocks(const HfsExtent* extents) {
    uint64_t total = 0;
    // A zero block count ends the list, so extents after an empty one are not counted. Eight
    // extents of 32-bit counts can exceed 32 bits, hence the wider sum.
    for (int i = 0; i < 8 && extents[i].blockCount != 0; ++i) {
        total += extents[i].blockCount;
    }
    return total;
}

// These owners keep their fork in the volume header instead of a catalog record. For them the fork
// passed by a caller is replaced by TreeFork, their blocks count as metadata, and a resize marks
// the header.
bool IsSpecialOwner(uint32_t owner) {
    return owner == kHfsExtentsFileID || owner == kHfsCatalogFileID ||
           owner == kHfsAllocationFileID || owner == kHfsStartupFileID ||
           owner == kHfsAttributesFileID;
}

// Tells which part of the volume header has to be written after the fork of a special file
// changed. The extents, catalog and attributes files also ask for the alternate header; an
// ordinary file yields 0.
uint32_t HeaderFlagsOf(uint32_t owner) {
    switch (owner) {
        case kHfsExtentsFileID:
            return kHdrExtentsFork | kHdrAlternate;
        case kHfsCatalogFileID:
            return kHdrCatalogFork | kHdrAlternate;
        case kHfsAllocationFileID:
            return kHdrAllocationFork;
        case kHfsStartupFileID:
            return kHdrStartupFork;
        case kHfsAttributesFileID:
            return kHdrAttributesFork | kHdrAlternate;
        default:
            return 0;
    }
}

}  // namespace

// The first eight runs from `vbn` on as extents; the blocks they cover.
uint32_t PackRuns(HfsRuns* runs, uint32_t vbn, HfsExtent* extents) {
    // Clearing the array first leaves a zero count after the last run, which is how readers such
    // as CoveredBlocks find the end.
    std::memset(extents, 0, 8 * sizeof(HfsExtent));
    uint64_t total = 0;
    uint32_t v = vbn;
    for (int i = 0; i < 8; ++i) {
        uint32_t phys = 0;
        uint32_t length = 0;
        // Stops at the first block not mapped to a real place. The lookup returns the rest of a
        // run from block v on, so packing may begin in the middle of one: from block 15 of a run
        // covering 10 to 29, the first extent gets 15 blocks. A result of 0 means that `vbn`
        // itself is unmapped.
        if (!runs->LookupEntry(v, &phys, &length) || length == 0 || phys == HfsRuns::kHole) {
            break;
        }
        extents[i].startBlock = phys;
        extents[i].blockCount = length;
        total += length;
        v += length;
    }
    return uint32_t(total);
}

// Returns the eight extents that contain block `vbn` and the fork block at which they start. The
// fork descriptor is tried first, then the attributes tree for type 1 or the overflow tree for
// types 0 and 0xFF. A plain kErrNotFound means that no overflow record follows the blocks of the
// descriptor; a gap elsewhere is reported as damage.
Result CFileSystemHfs::FindExtents(const HfsFork* fork, uint8_t forkType, uint32_t owner,
                                   uint32_t vbn, HfsExtent* extents, uint32_t* firstVbn) {
    if (IsSpecialOwner(owner)) {
        fork = TreeFork(owner);
    }
    const uint64_t own = fork != nullptr ? CoveredBlocks(fork->extents) : 0;
    // With 100 blocks in the descriptor, blocks 0 to 99 are answered here and block 100 is the
    // first to need a tree. A null fork counts as covering nothing.
    if (vbn < own) {
        std::memcpy(extents, fork->extents, sizeof(fork->extents));
        *firstVbn = 0;
        return api::kOk;
    }
    uint32_t first = vbn;
    Result r = api::kOk;
    if (forkType == 1) {
        // An attribute fork: its further extents sit in extents records
        // under the attribute's name (set by the caller).
        if (m_pAttributes == nullptr) {
            return LogError(api::kErrInconsistent, __LINE__, kSource);
        }
        // m_attrKey supplies the attribute's name, which neither the owner nor the fork type can
        // tell. It has to be set to the right attribute before a lookup of type 1.
        HfsAttrKey key = m_attrKey;
        key.fileID = owner;
        key.startBlock = vbn;
        key.keyLength = uint16_t(12 + 2 * key.nameLength);
        uint8_t rec[sizeof(m_attrRec)] = {};
        uint32_t length = sizeof(rec);
        bool found = false;
        HfsFindData path;
        r = m_pAttributes->FindEntry(&key, owner, &path, &found, rec, &length, nullptr, nullptr);
        // Records are keyed by their first block, so a miss leaves the wanted one just before the
        // position. With records at 0, 24 and 48, block 30 is looked for, missed, and found in the
        // record at 24. The key reached must still have the same file and name.
        if (r == api::kOk && !found) {
            HfsAttrKey prev{};
            uint32_t keyLength = sizeof(prev);
            length = sizeof(rec);
            r = m_pAttributes->IncPos(-1, rec, sizeof(rec), &length, &prev, sizeof(prev),
                                      &keyLength, &path);
            if (r == api::kOk &&
                (prev.fileID != owner || prev.nameLength != m_attrKey.nameLength ||
                 std::memcmp(prev.name, m_attrKey.name,
                             2u * std::min<uint16_t>(prev.nameLength, 127)) != 0)) {
                r = api::kErrInconsistent;
            }
            first = prev.startBlock;
        }
        m_pAttributes->ClearPath(&path);
        if (r == api::kOk) {
            uint32_t type = 0;
            std::memcpy(&type, rec, 4);
            // An extents record is 8 bytes of header and 64 of extents, 72 in all. In a fork
            // record the extents follow the sizes and begin at byte 24, ending at 88.
            if (type == 0x30 && length >= 72) {
                std::memcpy(extents, rec + 8, 64);
            } else if (type == 0x20 && length >= 88) {
                std::memcpy(extents, rec + 24, 64);
            } else {
                r = api::kErrInconsistent;
            }
        }
        if (r != api::kOk) {
            return LogError(r == api::kErrNotFound ? api::kErrInconsistent : r, __LINE__, kSource);
        }
    } else if (forkType != 0 && forkType != 0xFF) {
        return LogError(api::kErrInvalid, __LINE__, kSource);
    } else {
        // The extents file itself has no overflow records.
        if (m_pExtents == nullptr || m_pExtents->Header().treeDepth == 0 ||
            owner == kHfsExtentsFileID) {
            return api::kErrNotFound;
        }
        HfsExtentKey key{10, forkType, 0, owner, vbn};
        // The key starts with its own length, 10 bytes without the length field, then fork type,
        // padding, file ID and start block.
        HfsFindData path;
        uint32_t length = 64;
        bool found = false;
        r = m_pExtents->FindEntry(&key, owner, &path, &found, extents, &length, nullptr, nullptr);
        if (r == api::kOk && found) {
            if (length != 64) {
                r = LogError(api::kErrInconsistent, __LINE__, kSource);
            }
        } else if (r == api::kOk && vbn != own) {
            HfsExtentKey prev{};
            uint32_t keyLength = 0;
            length = 0;
            r = m_pExtents->IncPos(-1, extents, 64, &length, &prev, sizeof(prev), &keyLength,
                                   &path);
            if (r == api::kOk &&
                (length != 64 || prev.fileID != owner || prev.forkType != forkType)) {
                r = LogError(api::kErrInconsistent, __LINE__, kSource);
            } else if (r == api::kErrNotFound) {
                r = LogError(api::kErrInconsistent, __LINE__, kSource);
            }
            first = prev.startBlock;
        } else if (r == api::kOk) {
            r = api::kErrNotFound;
        }
        m_pExtents->ClearPath(&path);
        if (r != api::kOk) {
            return r == api::kErrNotFound ? r : LogError(r, __LINE__, kSource);
        }
    }
    // Last check for all tree paths: the record must start at or before `vbn` and reach past it. A
    // previous record that ends short of the block would otherwise map it wrongly.
    if (first > vbn || uint64_t(first) + CoveredBlocks(extents) <= vbn) {
        Trace(2, 0, "Failed to find extent for r=%x, vcn=%x, total=%x(%d)", owner, vbn,
              fork != nullptr ? fork->totalBlocks : 0, int(forkType));
        return LogError(api::kErrInconsistent, __LINE__, kSource);
    }
    *firstVbn = first;
    return api::kOk;
}

// Loads the whole record holding `vbn` into the runs, not just one extent, so neighbouring blocks
// need no further tree search. The outputs describe the block asked for and the record it came
// from; Resize uses the latter to know which records to rewrite. Here a missing record is damage,
// as the caller believes the block exists.
Result CFileSystemHfs::LoadRuns(HfsRuns* runs, const HfsFork* fork, uint8_t forkType,
                                uint32_t owner, uint32_t vbn, uint32_t* lbn, uint32_t* length,
                                uint32_t* recordFirst, uint32_t* recordBlocks) {
    HfsExtent extents[8];
    uint32_t first = 0;
    Result r = FindExtents(fork, forkType, owner, vbn, extents, &first);
    if (r != api::kOk) {
        return r == api::kErrNotFound ? LogError(api::kErrInconsistent, __LINE__, kSource) : r;
    }
    uint64_t virt = first;
    for (const HfsExtent& x : extents) {
        if (x.blockCount == 0) {
            break;
        }
        // An extent outside the volume, or one that wraps the fork's block
        // numbers, is damage.
        if (uint64_t(x.startBlock) + x.blockCount > m_vh.totalBlocks ||
            virt + x.blockCount > 0xFFFFFFFFu) {
            return LogError(api::kErrInconsistent, __LINE__, kSource);
        }
        if (!runs->AddEntry(uint32_t(virt), x.startBlock, x.blockCount)) {
            return api::kErrNoMemory;
        }
        virt += x.blockCount;
    }
    uint32_t phys = 0;
    uint32_t run = 0;
    // The extents were just added, so the block must now be found and lie in a real run.
    if (!runs->LookupEntry(vbn, &phys, &run) || run == 0 || phys == HfsRuns::kHole) {
        return LogError(api::kErrInvalid, __LINE__, kSource);
    }
    if (lbn != nullptr) {
        *lbn = phys;
    }
    if (length != nullptr) {
        *length = run;
    }
    if (recordFirst != nullptr) {
        *recordFirst = first;
    }
    if (recordBlocks != nullptr) {
        *recordBlocks = uint32_t(virt - first);
    }
    return api::kOk;
}

// Moves bytes between a buffer and a fork, one contiguous run per round, loading missing runs on
// the way. Command 0 reads and 1 writes. `done` grows with each finished piece, so after an error
// it tells how much went through. With a null fork the length is not cut, and the caller must stay
// inside the mapped blocks.
Result CFileSystemHfs::ReadWrite(HfsRuns* runs, const HfsFork* fork, uint8_t forkType,
                                 uint32_t owner, uint64_t offset, void* buffer, uint64_t length,
                                 uint64_t* done, int command) {
    *done = 0;
    if (command != 0 && command != 1) {
        return LogError(api::kErrInvalid, __LINE__, kSource);
    }
    if (command == 1 && m_readOnly) {
        return api::kErrReadOnly;
    }
    const bool special = IsSpecialOwner(owner);
    if (special) {
        fork = TreeFork(owner);
    }
    if (fork != nullptr) {
        if (offset >= fork->logicalSize) {
            return api::kOk;
        }
        const uint64_t mask = (uint64_t{1} << m_blockShift) - 1;
        // The limit is the end of the last block, not the logical size, so a fill or a metadata
        // transfer can cover the block's tail: a size of 5000 with 4096-byte blocks allows up to
        // 8192. Callers that must stop at the logical size cut the length themselves.
        const uint64_t end = (fork->logicalSize + mask) & ~mask;
        length = std::min(length, end - offset);
    }
    // The special files' blocks are metadata: they go through the journal
    // while it is active. File and attribute data go to the device.
    const bool journaled = special && JournalActive();
    auto* bytes = static_cast<uint8_t*>(buffer);
    while (length > 0) {
        const uint64_t vbn64 = offset >> m_blockShift;
        if (vbn64 > 0xFFFFFFFFu) {
            return LogError(api::kErrInconsistent, __LINE__, kSource);
        }
        const uint32_t vbn = uint32_t(vbn64);
        uint32_t phys = 0;
        uint32_t run = 0;
        if (!runs->LookupEntry(vbn, &phys, &run)) {
            Result r = LoadRuns(runs, fork, forkType, owner, vbn, &phys, &run);
            if (r != api::kOk) {
                return r;
            }
        }
        if (run == 0 || phys == HfsRuns::kHole) {
            return LogError(api::kErrInconsistent, __LINE__, kSource);
        }
        // For 4096-byte blocks, offset 9000 lies in block 2 at byte 808. If that block starts a
        // run of 3, the room is 12288 - 808 = 11480 bytes, and the next round handles what is
        // left.
        const uint64_t within = offset & ((uint64_t{1} << m_blockShift) - 1);
        const uint64_t room = (uint64_t(run) << m_blockShift) - within;
        uint64_t n = std::min(length, room);
        const uint64_t device = (uint64_t(phys) << m_blockShift) + within;
        Result r;
        if (journaled && ((device | n) & 511) != 0) {
            // The journal moves whole sectors: a partial one goes through
            // a bounce buffer, read first.
            n = std::min<uint64_t>(n, 65536);
            // Widens the piece to whole sectors: 1000 bytes at device byte 1300 touch sectors 2 to
            // 4, so 3 sectors are moved and the data sits at byte 276 of the buffer. For a write,
            // the bytes around it were read first and go back unchanged.
            const uint64_t first = device / 512;
            const uint64_t sectors = (device + n + 511) / 512 - first;
            auto* bounce = static_cast<uint8_t*>(m_pMM->Malloc(size_t(sectors * 512), 0));
            if (bounce == nullptr) {
                return api::kErrNoMemory;
            }
            r = JnlReadSectors(first, bounce, sectors);
            if (r == api::kOk && command == 1) {
                std::memcpy(bounce + (device & 511), bytes, size_t(n));
                r = JnlWriteSectors(first, bounce, sectors);
            } else if (r == api::kOk) {
                std::memcpy(bytes, bounce + (device & 511), size_t(n));
            }
            m_pMM->Free(bounce);
        } else if (journaled) {
            r = command == 1 ? JnlWriteSectors(device / 512, bytes, n / 512)
                             : JnlReadSectors(device / 512, bytes, n / 512);
        } else {
            // Metadata written past the journal inside a transaction is noted, as such a write is
            // already on the device when the transaction ends.
            if (command == 1 && special && m_depth > 0) {
                m_txDirect = true;
            }
            if (command == 1) {
                // Straight to the device: what freed these blocks must be in
                // the journal first.
                r = SettleFreedBlocks(device >> m_blockShift, ((device + n - 1) >> m_blockShift) -
                                                                  (device >> m_blockShift) + 1);
                if (r != api::kOk) {
                    return r;
                }
            }
            r = command == 1 ? m_pDevice->WriteBytes(device, bytes, size_t(n), 0)
                             : m_pDevice->ReadBytes(device, bytes, size_t(n), 0);
        }
        if (r != api::kOk) {
            return LogError(r, __LINE__, kSource);
        }
        bytes += n;
        offset += n;
        length -= n;
        *done += n;
    }
    return api::kOk;
}

// Writes a constant byte over a range that must lie in blocks the fork already has; a short write
// is treated as damage. The buffer is one block unless a size is given.
Result CFileSystemHfs::Fill(HfsRuns* runs, const HfsFork* fork, uint8_t forkType, uint32_t owner,
                            uint64_t offset, uint64_t count, uint8_t value, uint32_t bufferSize) {
    Trace(16, 6, "Fill r=%x by %d [%llx %llx)", owner, int(value), (unsigned long long)offset,
          (unsigned long long)(offset + count));
    if (count == 0) {
        return api::kOk;
    }
    Result r = api::kOk;
    const uint32_t size = bufferSize != 0 ? bufferSize : m_vh.blockSize;
    auto* buffer = static_cast<uint8_t*>(m_pMM->Malloc(size, 0));
    if (buffer == nullptr) {
        return api::kErrNoMemory;
    }
    std::memset(buffer, value, size);
    const uint64_t savedFlags = m_jnl.flags;
    const bool savedDirect = m_txDirect;
    // Turned off so that ReadWrite sends the fill straight to the device even for special files.
    // The saved state must be put back on each way out of the loop, which is why the loop leaves
    // by break.
    m_jnl.flags &= ~kJnlActive;
    const uint32_t unit = std::min(m_vh.blockSize, size);
    // The first piece ends on a block boundary so that later ones start aligned: offset 5000 with
    // a 4096-byte buffer gives 4096 - 904 = 3192 bytes, up to 8192.
    uint64_t piece = size - offset % unit;
    while (count > 0) {
        const uint64_t n = std::min<uint64_t>(piece, count);
        uint64_t done = 0;
        r = ReadWrite(runs, fork, forkType, owner, offset, buffer, n, &done, 1);
        if (r == api::kOk && done != n) {
            r = api::kErrInconsistent;
        }
        if (r != api::kOk) {
            LogError(r, __LINE__, kSource);
            break;
        }
        offset += n;
        count -= n;
        piece = size;
    }
    // Newly allocated blocks were filled: nothing an abort must undo.
    m_txDirect = savedDirect;
    m_jnl.flags |= savedFlags & kJnlActive;
    m_pMM->Free(buffer);
    return r;
}

// --- allocation ----------------------------------------------------------------

Result CFileSystemHfs::RefreshZone() {
    if ((m_volumeFlags & kHfsFlagNoZone) != 0 || m_pBitmap == nullptr ||
        m_pBitmap->GetZoneLen() != 0) {
        return api::kOk;
    }
    uint64_t hint = 0;
    for (const HfsExtent& x : m_vh.extentsFile.extents) {
        if (x.blockCount != 0) {
            // Ends up just behind the last extent of the extents file, where its next blocks would
            // continue it.
            hint = uint64_t(x.startBlock) + x.blockCount;
        }
    }
    // At most 512 MiB and at most an eighth of the volume: with 4096-byte blocks that is 131072
    // blocks, or 12500 on a volume of 100000.
    const uint64_t want =
        std::min<uint64_t>(uint64_t{0x20000000} >> m_blockShift, m_vh.totalBlocks / 8);
    uint64_t first = 0;
    const uint64_t found = want != 0 ? m_pBitmap->FindFree(want, hint, nullptr, 0, &first) : 0;
    if (found != 0) {
        m_pBitmap->SetZone(first, found);
        Trace(16, 6, "Zone: [%x,%x) - %x clusters", uint32_t(first), uint32_t(first + found),
              uint32_t(found));
    } else {
        Trace(16, 6, "Zone: unavailable");
    }
    return api::kOk;
}

// Finds and marks one run of free blocks. The low byte of the flags is a mask for whole tree
// nodes, kContiguous asks for the full count in one piece. Without it the run may be shorter than
// asked, and the caller comes back for the rest.
Result CFileSystemHfs::LookForFreeSpace(uint32_t hint, uint32_t count, uint32_t* first,
                                        uint32_t* length, uint32_t flags) {
    const uint32_t mask = flags & 0xFF;
    // The count must be a multiple of the unit. With mask 1, a count of 5 is cut to 4, which is
    // allowed if a shorter run will do; a contiguous request cannot be cut and fails. A count that
    // drops to 0 fails too.
    if ((mask & count) != 0) {
        if ((flags & kContiguous) != 0) {
            return LogError(api::kErrInvalid, __LINE__, kSource);
        }
        count &= ~mask;
        if (count == 0) {
            return LogError(api::kErrInvalid, __LINE__, kSource);
        }
    }
    if (m_pBitmap == nullptr) {
        return LogError(api::kErrInvalid, __LINE__, kSource);
    }
    if (hint == 0) {
        hint = m_vh.nextAllocation;
    }
    if (hint >= m_allocLimit) {
        hint = 0;
    }
    const bool whole = (flags & kContiguous) != 0;
    const uint64_t limit = m_allocLimit;
    uint64_t at = 0;
    uint64_t got = m_pBitmap->FindFree(count, hint, &limit,
                                       api::kFindMarkUsed | (whole ? api::kFindExact : 0), &at);
    if (got == 0) {
        const uint64_t free = FreeBlockCount();
        const uint64_t zone = m_pBitmap->GetZoneLen();
        if (free + zone >= count) {
            if (zone > 100) {
                Trace(16, 6,
                      "Try to use Zone clusters: Zone [%zx, +%zx), request %x, free %zx, flags "
                      "%zx",
                      size_t(m_pBitmap->GetZoneBit()), size_t(zone), count, size_t(free),
                      size_t(flags));
                // Gives part of the zone to ordinary files, leaving at least 100 blocks. From a
                // zone of 1000, a request for 300 leaves 500, one for 600 leaves 400, and one for
                // 1200 leaves 100. The zone keeps its start, so the blocks given up are at its
                // end.
                uint64_t keep;
                if (count > zone) {
                    keep = 0;
                } else if (count > zone / 2) {
                    keep = zone - count;
                } else {
                    keep = zone / 2;
                }
                keep = std::max<uint64_t>(keep, 100);
                m_pBitmap->SetZone(m_pBitmap->GetZoneBit(), keep);
                Trace(16, 6, "New Zone [%zx, +%zx)", size_t(m_pBitmap->GetZoneBit()), size_t(keep));
                got = m_pBitmap->FindFree(count, 0, &limit, api::kFindMarkUsed | api::kFindExact,
                                          &at);
            }
            // If the full count is still not to be had in one piece, a shorter run is taken,
            // unless the caller insisted on one piece.
            if (got == 0 && !whole) {
                Trace(16, 6, "Try to allocate the biggest block");
                got = m_pBitmap->FindFree(count, 0, &limit, api::kFindMarkUsed, &at);
                Trace(32, 8, "Biggest block [%x %x)", uint32_t(at), uint32_t(at + got));
            }
        }
    }
    if (got == 0) {
        Trace(16, 6, "Can not allocate %x cluster(s), flags %zx.", count, size_t(flags));
        return api::kErrFormatLimit;
    }
    if (m_vh.nextAllocation >= at && m_vh.nextAllocation < at + got) {
        m_vh.nextAllocation = uint32_t(at);
        m_headerChanged |= kHdrNextAllocation;
    }
    *first = uint32_t(at);
    *length = uint32_t(got);
    return api::kOk;
}

// Adds runs for `count` blocks from `firstVbn` on, in as many pieces as needed, or none: a failure
// part way frees what was taken. On entry `extra` holds the surplus welcome beyond the count, on
// return the surplus received, so it must be initialised.
Result CFileSystemHfs::Allocate(uint32_t owner, HfsRuns* runs, uint32_t firstVbn, uint32_t hint,
                                uint32_t count, uint32_t* extra) {
    if (m_readOnly) {
        return api::kErrReadOnly;
    }
    const uint64_t free = FreeBlockCount();
    if (free < count) {
        Trace(16, 6, "Failed to allocate %x, free %zx", count, size_t(free));
        return LogError(api::kErrFormatLimit, __LINE__, kSource);
    }
    // System files below the first user ID ask LookForFreeSpace for a single piece, while user
    // files may be split.
    uint32_t flags = owner < kHfsFirstUserID ? kContiguous : 0;
    uint32_t unit = 1;
    if ((m_vh.attributes & kHfsVolJournaled) != 0) {
        const CBTreeHfs* tree = owner == kHfsExtentsFileID      ? m_pExtents
                                : owner == kHfsCatalogFileID    ? m_pCatalog
                                : owner == kHfsAttributesFileID ? m_pAttributes
                                                                : nullptr;
        if (tree != nullptr) {
            // On a journaled volume a tree node must not be split between extents. Nodes of 8192
            // bytes on 4096-byte blocks give a unit of 2 and a mask of 1; a node no larger than a
            // block needs no rule.
            const uint32_t b = tree->Header().nodeSize >> m_blockShift;
            if (b >= 2) {
                unit = b;
                flags |= b - 1;
            }
        }
    }
    uint32_t vbn = firstVbn;
    uint32_t remaining = count;
    const uint32_t surplus = extra != nullptr ? *extra : 0;
    Result r = api::kOk;
    for (;;) {
        uint32_t at = 0;
        uint32_t got = 0;
        if (owner == kHfsExtentsFileID) {
            // The extents file lives in its zone and has at most eight
            // extents.
            if (runs->Count() > 7) {
                r = api::kErrFormatLimit;
                break;
            }
            if (m_pBitmap->GetZoneLen() < unit) {
                m_pBitmap->SetZone(0, 0);
                RefreshZone();
            }
            const uint64_t zone = m_pBitmap->GetZoneLen();
            if (zone < unit) {
                r = api::kErrFormatLimit;
                break;
            }
            at = uint32_t(m_pBitmap->GetZoneBit());
            got = uint32_t(std::min<uint64_t>(zone, remaining));
            if (m_pBitmap->MarkAsUsed(at, got) != 0) {
                r = api::kErrInconsistent;
                break;
            }
            // The blocks taken come off the front of the zone, so that the next growth continues
            // right behind them: a zone of 1000 at 5000 that gives 16 becomes 984 at 5016.
            m_pBitmap->SetZone(uint64_t(at) + got, zone - got);
        } else {
            const uint64_t want = std::min<uint64_t>(uint64_t(remaining) + surplus, 0xFFFFFFFFu);
            r = LookForFreeSpace(hint, uint32_t(want), &at, &got, flags);
            if (r != api::kOk) {
                break;
            }
        }
        if (!runs->AddEntry(vbn, at, got)) {
            // These blocks are marked but not yet in the runs, so the cleanup below would not see
            // them and they are freed here.
            m_pBitmap->MarkAsFree(at, got);
            r = api::kErrNoMemory;
            break;
        }
        if (got >= remaining) {
            if (extra != nullptr) {
                *extra = got - remaining;
            }
            return api::kOk;
        }
        vbn += got;
        remaining -= got;
        // The highest number lies past the allocation limit, which makes LookForFreeSpace start at
        // block 0. A hint of 0 would select nextAllocation instead.
        hint = 0xFFFFFFFFu;
    }
    LogError(r, __LINE__, kSource);
    DeAllocateRun(runs, firstVbn);
    return r;
}

// Returns blocks from `vbn` on directly to the bitmap and drops their runs. It suits blocks
// allocated by a change that failed; blocks a fork owned before go through FreeBlocks, which holds
// them back until the transaction ends.
Result CFileSystemHfs::DeAllocateRun(HfsRuns* runs, uint32_t vbn) {
    uint64_t index = 0;
    // A miss still gives the index of the next run, so the work starts there. If there is no later
    // run, nothing is to be freed.
    if (!runs->LookupIndex(vbn, &index)) {
        // vbn may lie before the first run it should free.
        if (index >= runs->Count()) {
            runs->Truncate(vbn);
            return api::kOk;
        }
    }
    for (uint64_t i = index; i < runs->Count(); ++i) {
        uint32_t virt = 0;
        uint32_t phys = 0;
        uint32_t length = 0;
        runs->GetEntry(i, &virt, &phys, &length);
        if (phys == HfsRuns::kHole || length == 0) {
            continue;
        }
        // For the run that straddles `vbn` just the tail is freed: a run of 20 at block 10 cut at
        // 15 skips 5 blocks and frees 15.
        if (virt < vbn) {
            const uint32_t skip = vbn - virt;
            phys += skip;
            length -= skip;
        }
        if (m_pBitmap != nullptr) {
            m_pBitmap->MarkAsFree(phys, length);
        }
    }
    runs->Truncate(vbn);
    return api::kOk;
}

void CFileSystemHfs::DiscardBlocks(uint32_t first, uint32_t count) {
    if ((m_volumeFlags & kHfsFlagNoDiscard) != 0 || count == 0 || m_pDevice == nullptr) {
        return;
    }
    const uint64_t offset = uint64_t(first) << m_blockShift;
    const uint64_t length = uint64_t(count) << m_blockShift;
    // A device that cannot discard is remembered in the volume flags and not asked again. Other
    // failures are ignored, since a discard is a hint and the blocks are free either way.
    if (m_pDevice->DiscardRange(offset, length) == api::kErrNotSupported) {
        m_volumeFlags |= kHfsFlagNoDiscard;
    }
}

Result CFileSystemHfs::FreeBlocks(uint32_t first, uint32_t count) {
    if (count == 0) {
        return api::kOk;
    }
    // Inside a transaction the blocks are just noted. Marking them free at once would let them be
    // reused while the last committed state still points at them.
    if (m_depth > 0) {
        return m_pendingFree.Add(first, count) ? api::kOk : api::kErrNoMemory;
    }
    int32_t rc = m_pBitmap != nullptr ? m_pBitmap->MarkAsFree(first, count) : 0;
    if (rc != 0) {
        return LogError(Result(rc), __LINE__, kSource);
    }
    DiscardBlocks(first, count);
    return api::kOk;
}

// Replaces the extents of an existing overflow record. The key does not change, as the record
// still starts at the same block; a missing record is damage.
Result CFileSystemHfs::RewriteExtentRecord(const HfsExtentKey* key, uint32_t owner,
                                           const HfsExtent* extents) {
    HfsFindData path;
    bool found = false;
    Result r = m_pExtents->FindEntry(key, owner, &path, &found, nullptr, nullptr, nullptr, nullptr);
    if (r == api::kOk && !found) {
        r = LogError(api::kErrInconsistent, __LINE__, kSource);
    }
    if (r == api::kOk) {
        r = m_pExtents->UpdateKeyAndRecord(nullptr, extents, &path);
    }
    m_pExtents->ClearPath(&path);
    return r;
}

// Changes a fork's size and with it its blocks and extent records, in one transaction. `keep`
// holds on to blocks beyond a smaller size, and `kept` tells the caller that this happened so they
// can be trimmed later. The caller marks a file's own record as changed beforehand; for special
// files the header is marked here.
Result CFileSystemHfs::Resize(HfsRuns* runs, HfsFork* fork, uint8_t forkType, uint32_t owner,
                              uint64_t size, bool keep, bool* kept) {
    const bool special = IsSpecialOwner(owner);
    if (special) {
        fork = TreeFork(owner);
    }
    if (fork == nullptr) {
        return LogError(api::kErrInvalid, __LINE__, kSource);
    }
    if (m_readOnly) {
        return api::kErrReadOnly;
    }
    HfsRuns temp(m_pMM, HfsRuns::kNoLimit);
    if (runs == nullptr) {
        runs = &temp;
    }
    if (kept != nullptr) {
        *kept = false;
    }
    const uint32_t bs = m_vh.blockSize;
    const uint64_t g64 = (size + bs - 1) >> m_blockShift;
    if (g64 > m_vh.totalBlocks) {
        return LogError(api::kErrFormatLimit, __LINE__, kSource);
    }
    // G is the number of blocks the new size needs, D the number the fork holds. If they are
    // equal, just the logical size changes.
    const uint32_t G = uint32_t(g64);
    const uint32_t D = fork->totalBlocks;
    uint32_t newTotal = G;
    StartTransaction();
    Result r = api::kOk;
    if (G < D) {
        // Growing within blocks already held ahead: they stay, and `kept` stays false because
        // nothing was newly left over.
        if (size > fork->logicalSize && keep) {
            newTotal = D;
        } else if (!keep) {
            // Every record from the one holding G on.
            std::vector<uint32_t> touched;
            // Records starting at 0, 100 and 180 with D = 240 and G = 150 give the starts 100 and
            // 180. They are collected before anything is freed, since the tree is needed intact
            // for the search and all runs from G on must be loaded.
            uint32_t vbn = G;
            while (r == api::kOk && vbn < D) {
                uint32_t first = 0;
                uint32_t blocks = 0;
                r = LoadRuns(runs, fork, forkType, owner, vbn, nullptr, nullptr, &first, &blocks);
                if (r == api::kOk && uint64_t(first) + blocks <= vbn) {
                    r = LogError(api::kErrInconsistent, __LINE__, kSource);
                }
                if (r == api::kOk) {
                    touched.push_back(first);
                    vbn = first + blocks;
                }
            }
            for (uint32_t v = G; r == api::kOk && v < D;) {
                uint32_t phys = 0;
                uint32_t length = 0;
                if (!runs->LookupEntry(v, &phys, &length) || length == 0 ||
                    phys == HfsRuns::kHole) {
                    r = LogError(api::kErrInconsistent, __LINE__, kSource);
                    break;
                }
                length = std::min(length, D - v);
                r = FreeBlocks(phys, length);
                v += length;
            }
            if (r == api::kOk) {
                runs->Truncate(G);
            }
            // Goes from the last record to the first. In that example the record at 180 is deleted
            // and the one at 100 rewritten with its first 50 blocks. Start 0 stands for the fork
            // descriptor, which is repacked and never deleted; with G = 0 it becomes empty.
            for (size_t i = touched.size(); r == api::kOk && i-- > 0;) {
                const uint32_t first = touched[i];
                if (first == 0) {
                    PackRuns(runs, 0, fork->extents);
                    continue;
                }
                HfsExtentKey key{10, forkType, 0, owner, first};
                if (first < G) {
                    HfsExtent extents[8];
                    PackRuns(runs, first, extents);
                    r = RewriteExtentRecord(&key, owner, extents);
                } else {
                    r = m_pExtents->DeleteRecord(&key, owner, false);
                }
            }
        } else {
            newTotal = D;
            if (kept != nullptr) {
                *kept = true;
            }
        }
    } else if (G > D) {
        const uint32_t A = G - D;
        // The extents file cannot have overflow records, so with all eight extents in use it can
        // grow just by lengthening the last one, if the blocks right behind it are free.
        if (owner == kHfsExtentsFileID && fork->extents[7].blockCount != 0) {
            HfsExtent& last = fork->extents[7];
            const uint64_t next = uint64_t(last.startBlock) + last.blockCount;
            if (next + A > m_vh.totalBlocks || !m_pBitmap->IsFree(next, A)) {
                r = LogError(api::kErrFormatLimit, __LINE__, kSource);
            } else if (m_pBitmap->MarkAsUsed(next, A) != 0) {
                r = LogError(api::kErrInconsistent, __LINE__, kSource);
            } else {
                last.blockCount += A;
                if (!runs->AddEntry(D, uint32_t(next), A)) {
                    r = api::kErrNoMemory;
                }
            }
        } else {
            uint32_t hint = 0;
            uint32_t recFirst = 0;
            if (D != 0) {
                uint32_t phys = 0;
                // Loads the record holding the fork's last block. That gives the hint, the device
                // block behind it, and the start of the record that may still have room for new
                // runs.
                r = LoadRuns(runs, fork, forkType, owner, D - 1, &phys, nullptr, &recFirst,
                             nullptr);
                hint = phys + 1;
            }
            uint32_t extra = 0;
            if (r == api::kOk) {
                r = Allocate(owner, runs, D, hint, A, &extra);
            }
            // The record that held block D - 1 takes the new runs first.
            HfsExtent saved[8];
            std::memcpy(saved, fork->extents, sizeof(saved));
            uint64_t covered = 0;
            if (r == api::kOk) {
                if (recFirst == 0) {
                    // If the descriptor covers 600 blocks with 6 extents and 100 more arrive as 4
                    // separate runs of 25, it takes two of them and `covered` becomes 650. The
                    // loop below then inserts a record at 650 for the other two.
                    covered = PackRuns(runs, 0, fork->extents);
                } else {
                    HfsExtent extents[8];
                    covered = uint64_t(recFirst) + PackRuns(runs, recFirst, extents);
                    HfsExtentKey key{10, forkType, 0, owner, recFirst};
                    r = RewriteExtentRecord(&key, owner, extents);
                }
                if (r != api::kOk) {
                    std::memcpy(fork->extents, saved, sizeof(saved));
                    DeAllocateRun(runs, D);
                }
            }
            std::vector<uint32_t> inserted;
            while (r == api::kOk && covered < G) {
                HfsExtent extents[8];
                const uint32_t n = PackRuns(runs, uint32_t(covered), extents);
                if (n == 0) {
                    r = LogError(api::kErrInconsistent, __LINE__, kSource);
                    break;
                }
                HfsExtentKey key{10, forkType, 0, owner, uint32_t(covered)};
                r = m_pExtents->InsertRecord(&key, owner, extents, 64);
                if (r != api::kOk) {
                    // Back to the blocks the fork had.
                    LogError(r, __LINE__, kSource);
                    DeAllocateRun(runs, D);
                    // The records inserted so far are taken out again and the one that was
                    // lengthened is packed from the shortened runs. This comes after
                    // DeAllocateRun, as packing must no longer see the new blocks.
                    for (uint32_t at : inserted) {
                        HfsExtentKey k{10, forkType, 0, owner, at};
                        m_pExtents->DeleteRecord(&k, owner, false);
                    }
                    if (recFirst == 0) {
                        std::memcpy(fork->extents, saved, sizeof(saved));
                    } else {
                        HfsExtent extents2[8];
                        PackRuns(runs, recFirst, extents2);
                        HfsExtentKey k{10, forkType, 0, owner, recFirst};
                        HfsFindData path;
                        bool found = false;
                        if (m_pExtents->FindEntry(&k, owner, &path, &found, nullptr, nullptr,
                                                  nullptr, nullptr) == api::kOk &&
                            found) {
                            m_pExtents->UpdateKeyAndRecord(nullptr, extents2, &path);
                        }
                        m_pExtents->ClearPath(&path);
                    }
                    break;
                }
                inserted.push_back(uint32_t(covered));
                covered += n;
            }
        }
    }
    if (r == api::kOk) {
        fork->logicalSize = size;
        fork->totalBlocks = newTotal;
        if (special) {
            m_headerChanged |= HeaderFlagsOf(owner);
        }
    } else {
        LogError(r, __LINE__, kSource);
    }
    return FinishTransaction(r);
}

// The runs are keyed by volume block here, and a mapped value that is not a hole marks the block
// as bad; that value is what the caller gets. The loop skips whole runs of good blocks, so a long
// range needs few lookups.
bool CFileSystemHfs::IsBlockBad(uint32_t first, uint32_t count, uint32_t* value) {
    if (m_badRuns.Count() == 0) {
        return false;
    }
    uint64_t at = first;
    const uint64_t end = uint64_t(first) + count;
    while (at < end) {
        uint32_t phys = 0;
        uint32_t run = 0;
        if (!m_badRuns.LookupEntry(uint32_t(at), &phys, &run) || run == 0) {
            return false;
        }
        if (phys != HfsRuns::kHole) {
            if (value != nullptr) {
                *value = phys;
            }
            return true;
        }
        at += run;
    }
    return false;
}

// --- records -----------------------------------------------------------------

Result CFileHfsRecord::Init(const HfsCatalogKey* key, const HfsCatalogRec* rec) {
    Result r = SetKey(key);
    if (r != api::kOk) {
        return r;
    }
    std::memset(&m_rec, 0, sizeof(m_rec));
    // A file record is 248 bytes long and a folder record 88, so just the bytes that belong to the
    // type are copied over the cleared record.
    std::memcpy(&m_rec, rec, rec->recordType == kHfsFileRecord ? 248 : 88);
    if (!IsFolder()) {
        // A record just read from disk has no separate valid length, so the whole logical size of
        // both forks counts as written.
        m_validData[0] = m_rec.file.dataFork.logicalSize;
        m_validData[1] = m_rec.file.resourceFork.logicalSize;
    }
    return api::kOk;
}

void CFileHfsRecord::ClearAll() {
    while (m_pLinks != nullptr) {
        CHfsRecord* link = m_pLinks;
        m_pLinks = link->m_pNextLink;
        // Links were built by placement new in memory from m_pMM, so the destructor is called by
        // hand and the memory returned to the same manager. The next pointer is read first.
        link->~CHfsRecord();
        m_pMM->Free(link);
    }
    FreeKey();
    m_changed = false;
    m_dataRuns.Truncate(0);
    m_rsrcRuns.Truncate(0);
    if (m_pFs != nullptr) {
        m_pFs->UnlinkChanged(this);
    }
}

void CFileHfsRecord::MarkChanged() {
    m_changed = true;
    m_pFs->LinkChanged(this);
}

// Looks a hard link up by the ID of its own catalog entry, which differs from the ID of the file
// it leads to.
CHfsRecord* CFileHfsRecord::FindLink(uint32_t id) const {
    for (CHfsRecord* l = m_pLinks; l != nullptr; l = l->m_pNextLink) {
        if (l->m_rec.file.fileID == id) {
            return l;
        }
    }
    return nullptr;
}

Result CFileHfsRecord::LoadLink(uint32_t id, CHfsRecord** out) {
    *out = nullptr;
    // A link entry with the ID of its own target would be damage. A link already loaded is reused,
    // so repeated opens through the same link share one object, which stays owned by this record.
    if (id == Id()) {
        return m_pFs->LogError(api::kErrInvalid, __LINE__, kSource);
    }
    CHfsRecord* link = FindLink(id);
    if (link == nullptr) {
        link = static_cast<CHfsRecord*>(m_pMM->Malloc(sizeof(CHfsRecord), api::kMallocZero));
        if (link == nullptr) {
            return api::kErrNoMemory;
        }
        new (link) CHfsRecord(m_pMM, m_pFs);
        Result r = link->Init(id);
        if (r != api::kOk) {
            link->~CHfsRecord();
            m_pMM->Free(link);
            return m_pFs->LogError(r, __LINE__, kSource);
        }
        link->m_pNextLink = m_pLinks;
        m_pLinks = link;
    }
    *out = link;
    return api::kOk;
}

// Writes what changed in this record and its links to the catalog. With `close` it first settles
// the valid length and trims spare blocks, and for the last holder of a deleted file it removes
// the blocks, the entry and the attributes. It does not lower m_nOpen; ReleaseRecord does that.
Result CFileHfsRecord::Flush(bool close) {
    CFileSystemHfs* fs = m_pFs;
    Result r = api::kOk;
    const bool last = close && m_nOpen <= 1;
    if (close && !m_deleteOnClose && !IsFolder() && !fs->IsReadOnly()) {
        const uint32_t shift = fs->BlockShift();
        // Fork 0 is the data fork and -1 the resource fork, which the extents tree knows as types
        // 0 and 0xFF.
        for (int32_t fork : {0, -1}) {
            const uint32_t i = Index(fork);
            HfsFork* f = Fork(fork);
            if (last && m_validData[i] < f->logicalSize) {
                // Nothing ever written past the valid length may show
                // through once the file is closed.
                r = fs->Fill(Runs(fork), f, fork == 0 ? 0 : 0xFF, Id(), m_validData[i],
                             f->logicalSize - m_validData[i], 0, 0);
                if (r != api::kOk) {
                    return fs->LogError(r, __LINE__, kSource);
                }
                m_validData[i] = f->logicalSize;
            }
            // Blocks held back by an earlier resize with `keep` are released here: 9000 bytes need
            // 3 blocks of 4096, so a fork holding 8 gives up 5. MarkChanged comes first so that
            // the resize's transaction writes the new block count.
            const uint64_t need = (f->logicalSize + fs->BlockSize() - 1) >> shift;
            if (m_trimOnClose[i] && need < f->totalBlocks) {
                MarkChanged();
                r = fs->Resize(Runs(fork), f, fork == 0 ? 0 : 0xFF, Id(), f->logicalSize, false,
                               nullptr);
                if (r != api::kOk) {
                    return fs->LogError(r, __LINE__, kSource);
                }
            }
            m_trimOnClose[i] = false;
        }
    }
    // The record leaves the volume's list because it is written right here, links first and then
    // the file itself.
    fs->UnlinkChanged(this);
    if (!m_deleteOnClose) {
        for (CHfsRecord* l = m_pLinks; l != nullptr; l = l->m_pNextLink) {
            if (!l->m_changed) {
                continue;
            }
            r = fs->UpdateCatEntry(l->m_pKey->parentID, l->m_pKey, 0, nullptr, 0,
                                   reinterpret_cast<const HfsCatalogRec*>(&l->m_rec));
            if (r != api::kOk) {
                return fs->LogError(r, __LINE__, kSource);
            }
            l->m_changed = false;
        }
        if (m_changed) {
            r = fs->UpdateCatEntry(m_pKey->parentID, m_pKey, 0, nullptr, 0,
                                   reinterpret_cast<const HfsCatalogRec*>(&m_rec));
            if (r != api::kOk) {
                return fs->LogError(r, __LINE__, kSource);
            }
            m_changed = false;
        }
    } else if (last) {
        m_deleteOnClose = false;
        m_changed = false;
        fs->Trace(16, 6, "DeleteOnClose r=%x", Id());
        // The blocks go first: a cut before the entry goes leaves an orphan
        // the next mount removes, not blocks nobody owns.
        if (!IsFolder()) {
            r = fs->TruncateToZero(reinterpret_cast<HfsCatalogRec*>(&m_rec), m_pKey);
            if (r != api::kOk) {
                return fs->LogError(r, __LINE__, kSource);
            }
            m_dataRuns.Truncate(0);
            m_rsrcRuns.Truncate(0);
            m_validData[0] = m_validData[1] = 0;
        }
        if (m_unlinkOnClose) {
            r = fs->UnlinkOrphan(this, m_pKey);
            if (r != api::kOk) {
                return fs->LogError(r, __LINE__, kSource);
            }
            m_unlinkOnClose = false;
        }
        // The flags field lies at the same place in file and folder records, so this also works
        // for a folder.
        const uint16_t flags = m_rec.file.flags;
        if ((flags & (kHfsHasAttributes | kHfsHasSecurity)) != 0 && fs->Attributes() != nullptr) {
            r = fs->DeleteAllExtAttr(Id(), nullptr);
            if (r != api::kOk) {
                return fs->LogError(r, __LINE__, kSource);
            }
            m_rec.file.flags = uint16_t(flags & ~(kHfsHasAttributes | kHfsHasSecurity));
        }
    }
    if (!close) {
        m_dataRuns.TrimHead();
        m_rsrcRuns.TrimHead();
    }
    return api::kOk;
}

// On a journaled volume a large change is cut into several transactions, so that none grows
// without limit. The valid length is set after the last step, when the final size is reached.
Result CFileHfsRecord::Resize(int32_t fork, bool keep, uint64_t size, const uint64_t* valid,
                              uint64_t* allocated) {
    CFileSystemHfs* fs = m_pFs;
    if (IsFolder()) {
        return fs->LogError(api::kErrInvalid, __LINE__, kSource);
    }
    if (fs->IsReadOnly()) {
        return api::kErrReadOnly;
    }
    const uint32_t i = Index(fork);
    HfsFork* f = Fork(fork);
    const uint32_t shift = fs->BlockShift();
    const uint64_t newValid = std::min(size, valid != nullptr ? *valid : m_validData[i]);
    const uint64_t need = (size + fs->BlockSize() - 1) >> shift;
    // If the size stays and there are no spare blocks to release, or they are to be kept, the fork
    // is left alone and just the valid length is updated.
    if (size == f->logicalSize && (keep || need >= f->totalBlocks)) {
        m_validData[i] = newValid;
    } else {
        const uint64_t step = fs->TruncationStep();
        const uint64_t mask = fs->BlockSize() - 1;
        for (;;) {
            uint64_t target = size;
            const uint64_t current = f->logicalSize;
            if (fs->JournalActive() && step != 0) {
                if (size > current) {
                    // With a step of 1 MiB, growing from 0 to 2.5 MiB goes through 1, 2 and 2.5
                    // MiB; shrinking from 10 to 7.5 MiB goes through 9, 8 and 7.5. Middle steps
                    // end on block boundaries.
                    target = std::min(size, (current + step + mask) & ~mask);
                } else if (size < current) {
                    target =
                        current > step ? std::max(size, (current - step + mask) & ~mask) : size;
                }
            }
            // The record is written by the step's own transaction.
            MarkChanged();
            bool kept = false;
            Result r = fs->Resize(Runs(fork), f, fork == 0 ? 0 : 0xFF, Id(), target, keep, &kept);
            if (r != api::kOk) {
                return fs->LogError(r, __LINE__, kSource);
            }
            m_trimOnClose[i] = m_trimOnClose[i] || kept;
            if (target == size) {
                break;
            }
        }
        m_validData[i] = newValid;
    }
    if (allocated != nullptr) {
        *allocated = uint64_t(f->totalBlocks) << shift;
    }
    return api::kOk;
}

Result CFileHfsRecord::SetObjectInfo(int32_t fork, const FileInfo* info, uint32_t mask) {
    CFileSystemHfs* fs = m_pFs;
    if (fs->IsReadOnly()) {
        return api::kErrReadOnly;
    }
    if ((mask & 0x400) != 0 && !IsFolder()) {
        // The valid length travels in the driver's first 64-bit value.
        const uint64_t valid = info->driverValue64[0];
        // Done before this method opens its own transaction, so that the steps of a large resize
        // are not nested inside it.
        Result r = Resize(fork, (mask & 0x800) != 0, info->dataSize, &valid, nullptr);
        if (r != api::kOk) {
            return fs->LogError(r, __LINE__, kSource);
        }
    }
    fs->StartTransaction();
    // File and folder records begin with the same layout, so the dates and the BSD data can be
    // reached through the folder type for both.
    HfsCatalogFolder& common = m_rec.folder;
    auto set32 = [&](uint32_t& field, uint32_t value) {
        if (field != value) {
            field = value;
            MarkChanged();
        }
    };
    if ((mask & 0x2) != 0 && !IsFolder()) {
        // The owner's flags are in bits 0 to 7 and the administrator's in bits 16 to 23:
        // 0x00010002 means owner flags 2 and administrator flags 1.
        const uint8_t owner = uint8_t(info->attributes2 & 0xFF);
        const uint8_t admin = uint8_t((info->attributes2 >> 16) & 0xFF);
        if (m_rec.file.bsdInfo.ownerFlags != owner || m_rec.file.bsdInfo.adminFlags != admin) {
            m_rec.file.bsdInfo.ownerFlags = owner;
            m_rec.file.bsdInfo.adminFlags = admin;
            MarkChanged();
        }
    }
    if ((mask & 0x4) != 0) {
        set32(common.contentModDate, FileTimeToHfsTime(info->writeTime));
    }
    if ((mask & 0x8) != 0) {
        set32(common.createDate, FileTimeToHfsTime(info->creationTime));
    }
    if ((mask & 0x10) != 0) {
        set32(common.accessDate, FileTimeToHfsTime(info->accessTime));
    }
    if ((mask & 0x20) != 0) {
        set32(common.attributeModDate, FileTimeToHfsTime(info->changeTime));
    }
    if ((mask & 0x200) != 0) {
        HfsBSDInfo& bsd = common.bsdInfo;
        set32(bsd.ownerID, info->uid);
        set32(bsd.groupID, info->gid);
        if (bsd.fileMode != uint16_t(info->mode)) {
            bsd.fileMode = uint16_t(info->mode);
            MarkChanged();
        }
        // The mask leaves out bit 0x4000, so it matches character devices, 0x2000, and block
        // devices, 0x6000, but not links, 0xA000. For other types `special` has another use, such
        // as the target of a hard link, and must not be overwritten.
        if ((info->mode & 0xB000) == 0x2000) {
            set32(bsd.special, info->device);
        }
    }
    Result r = Flush(false);
    return fs->FinishTransaction(r);
}

Result CFileHfsRecord::ReadWrite(int32_t fork, uint64_t offset, void* buffer, uint64_t length,
                                 uint64_t* done, int command) {
    *done = 0;
    CFileSystemHfs* fs = m_pFs;
    if ((command != 0 && command != 1) || IsFolder()) {
        return fs->LogError(api::kErrInvalid, __LINE__, kSource);
    }
    const uint32_t i = Index(fork);
    HfsFork* f = Fork(fork);
    HfsRuns* runs = Runs(fork);
    const uint8_t type = fork == 0 ? 0 : 0xFF;
    if (command == 1) {
        if (fs->IsReadOnly()) {
            return api::kErrReadOnly;
        }
        if (length == 0) {
            return api::kOk;
        }
        // An end that wraps past 64 bits would look like a write inside the file, so it is refused
        // before anything changes.
        if (offset + length < offset) {
            return fs->LogError(api::kErrInvalid, __LINE__, kSource);
        }
        Result r = api::kOk;
        // The data reaches the device before the change that gives the
        // blocks to the file commits.
        fs->StartTransaction();
        const uint64_t end = offset + length;
        if (end > f->logicalSize) {
            MarkChanged();
            r = fs->Resize(runs, f, type, Id(), end, false, nullptr);
        }
        if (r == api::kOk && m_validData[i] < offset) {
            // Closes the gap between the valid length and the write. With 1000 valid bytes and a
            // write of 200 at 5000, bytes 1000 to 4999 are zeroed and the valid length goes to
            // 5000, then to 5200.
            r = fs->Fill(runs, f, type, Id(), m_validData[i], offset - m_validData[i], 0, 0);
            if (r == api::kOk) {
                m_validData[i] = offset;
            }
        }
        uint64_t wrote = 0;
        if (r == api::kOk) {
            r = fs->ReadWrite(runs, f, type, Id(), offset, buffer, length, &wrote, 1);
        }
        if (r == api::kOk) {
            m_validData[i] = std::max(m_validData[i], offset + wrote);
            *done = wrote;
            MarkChanged();
        }
        r = fs->FinishTransaction(r);
        return r == api::kOk ? r : fs->LogError(r, __LINE__, kSource);
    }
    if (offset >= f->logicalSize) {
        return api::kOk;
    }
    length = std::min(length, f->logicalSize - offset);
    const uint64_t valid = m_validData[i];
    // Bytes between the valid length and the logical size are not read from disk but returned as
    // zeros. For a size of 10000 with 6000 valid, reading 8000 bytes at 5000 is cut to 5000, of
    // which 1000 are read and 4000 zeroed; `done` is 5000.
    uint64_t want = length;
    if (offset >= valid) {
        want = 0;
    } else if (offset + length > valid) {
        want = valid - offset;
    }
    uint64_t got = 0;
    if (want != 0) {
        Result r = fs->ReadWrite(runs, f, type, Id(), offset, buffer, want, &got, 0);
        if (r != api::kOk) {
            return fs->LogError(r, __LINE__, kSource);
        }
    }
    if (got < length) {
        std::memset(static_cast<uint8_t*>(buffer) + got, 0, size_t(length - got));
    }
    *done = length;
    return api::kOk;
}

// Describes the contiguous device range that holds `offset`. Flag 1 asks for a range to write to
// and grows the file first if needed; the valid length stays as it was. Past the allocated blocks
// just the allocated size is filled in and the length remains 0.
Result CFileHfsRecord::GetMap(int32_t fork, uint64_t offset, uint64_t length, uint32_t flags,
                              MapInfo* map) {
    std::memset(map, 0, sizeof(*map));
    HfsFork* f = Fork(fork);
    HfsRuns* runs = Runs(fork);
    const uint32_t shift = m_pFs->BlockShift();
    if ((flags & 1) != 0) {
        if (IsFolder()) {
            return m_pFs->LogError(api::kErrInvalid, __LINE__, kSource);
        }
        if (offset + length > f->logicalSize) {
            Result r = Resize(fork, true, offset + length, nullptr, nullptr);
            if (r != api::kOk) {
                return m_pFs->LogError(r, __LINE__, kSource);
            }
        }
        map->flags |= 1;
    } else {
        if (length == 0 && f->logicalSize == 0) {
            return runs->PreAllocate(8) ? api::kOk : api::kErrNoMemory;
        }
    }
    const uint64_t vbn = offset >> shift;
    if (vbn >= f->totalBlocks) {
        map->allocatedSize = uint64_t(f->totalBlocks) << shift;
        return api::kOk;
    }
    uint32_t phys = 0;
    uint32_t run = 0;
    if (!runs->LookupEntry(uint32_t(vbn), &phys, &run)) {
        Result r = m_pFs->LoadRuns(runs, f, fork == 0 ? 0 : 0xFF, Id(), uint32_t(vbn), &phys, &run);
        if (r != api::kOk) {
            return m_pFs->LogError(r, __LINE__, kSource);
        }
    }
    const uint64_t within = offset & ((uint64_t{1} << shift) - 1);
    // For 4096-byte blocks and a run covering fork blocks 10 to 29, offset 50000 lies 848 bytes
    // into block 12. The length is 18 * 4096 - 848 = 72880 and `head`, the distance back to the
    // start of the run, is 50000 - 40960 = 9040.
    map->deviceOffset = (uint64_t(phys) << shift) + within;
    map->length = (uint64_t(run) << shift) - within;
    map->allocatedSize = uint64_t(f->totalBlocks) << shift;
    uint32_t start = 0;
    uint64_t index = 0;
    runs->LookupEntry(uint32_t(vbn), nullptr, nullptr, &index, &start);
    map->head = offset - (uint64_t(start) << shift);
    return api::kOk;
}

// --- the volume's records ---------------------------------------------------------

void CFileSystemHfs::LinkChanged(CFileHfsRecord* rec) {
    if (rec->m_onChangedList) {
        return;
    }
    rec->m_onChangedList = true;
    // Folders are added at the tail and files at the head, so a walk from the head meets the files
    // before the folders. A record already listed keeps its place.
    if (rec->IsFolder()) {
        rec->m_pChangedNext = nullptr;
        rec->m_pChangedPrev = m_pChangedTail;
        if (m_pChangedTail != nullptr) {
            m_pChangedTail->m_pChangedNext = rec;
        } else {
            m_pChangedHead = rec;
        }
        m_pChangedTail = rec;
    } else {
        rec->m_pChangedPrev = nullptr;
        rec->m_pChangedNext = m_pChangedHead;
        if (m_pChangedHead != nullptr) {
            m_pChangedHead->m_pChangedPrev = rec;
        } else {
            m_pChangedTail = rec;
        }
        m_pChangedHead = rec;
    }
}

void CFileSystemHfs::UnlinkChanged(CFileHfsRecord* rec) {
    if (!rec->m_onChangedList) {
        return;
    }
    if (rec->m_pChangedPrev != nullptr) {
        rec->m_pChangedPrev->m_pChangedNext = rec->m_pChangedNext;
    } else {
        m_pChangedHead = rec->m_pChangedNext;
    }
    if (rec->m_pChangedNext != nullptr) {
        rec->m_pChangedNext->m_pChangedPrev = rec->m_pChangedPrev;
    } else {
        m_pChangedTail = rec->m_pChangedPrev;
    }
    rec->m_pChangedNext = rec->m_pChangedPrev = nullptr;
    rec->m_onChangedList = false;
}

CFileHfsRecord* CFileSystemHfs::FindOpenRecord(uint32_t id) const {
    auto it = m_records.find(id);
    return it != m_records.end() ? it->second : nullptr;
}

// Gives one shared record per catalog ID, however many times it is opened, and counts each holder
// in m_nOpen. For an ID already open the copy in memory is used and the record passed in is
// ignored, since memory may hold newer changes. Each success must be matched by one ReleaseRecord.
Result CFileSystemHfs::LoadRecord(const HfsCatalogKey* key, const HfsCatalogRec* rec,
                                  CFileHfsRecord** out, uint32_t* linkId) {
    *out = nullptr;
    if (linkId != nullptr) {
        *linkId = 0;
    }
    uint32_t link = 0;
    if (rec->recordType == kHfsFileRecord && rec->file.fileID != 0) {
        const bool fileLink =
            rec->file.fileType == kHfsHardLinkType && rec->file.fileCreator == kHfsPlusCreator;
        const bool dirLink = (rec->file.flags & kHfsHasLinkChain) != 0 &&
                             rec->file.fileType == kHfsDirLinkType &&
                             rec->file.fileCreator == kHfsDirLinkCreator;
        if (fileLink || dirLink) {
            // A hard link is a small file whose `special` field names the real target. The
            // target's record and key are read into the volume's scratch copies and used from here
            // on, so the shared record is that of the target, while `link` remembers the entry it
            // was opened through.
            Result r = ReadLinkEntry(rec->file.bsdInfo.special, fileLink ? 1 : 0, &m_scratchRec2,
                                     &m_scratchKey2);
            if (r != api::kOk) {
                return LogError(r, __LINE__, kSource);
            }
            link = rec->file.fileID;
            key = &m_scratchKey2;
            rec = &m_scratchRec2;
        }
    }
    const uint32_t id =
        rec->recordType == kHfsFolderRecord ? rec->folder.folderID : rec->file.fileID;
    CFileHfsRecord* record = FindOpenRecord(id);
    if (record != nullptr) {
        ++record->m_nOpen;
    } else {
        record =
            static_cast<CFileHfsRecord*>(m_pMM->Malloc(sizeof(CFileHfsRecord), api::kMallocZero));
        if (record == nullptr) {
            return api::kErrNoMemory;
        }
        new (record) CFileHfsRecord(m_pMM, this);
        record->m_nOpen = 1;
        Result r = record->Init(key, rec);
        if (r != api::kOk) {
            record->~CFileHfsRecord();
            m_pMM->Free(record);
            return LogError(r, __LINE__, kSource);
        }
        m_records.emplace(id, record);
    }
    if (link != 0) {
        CHfsRecord* l = nullptr;
        Result r = record->LoadLink(link, &l);
        if (r != api::kOk) {
            // Undoes the count taken above; if the record was just created, this also frees it.
            ReleaseRecord(record);
            return LogError(r, __LINE__, kSource);
        }
    }
    record->m_linkId = link;
    if (linkId != nullptr) {
        *linkId = link;
    }
    *out = record;
    return api::kOk;
}

Result CFileSystemHfs::LoadLinkRecord(const HfsCatalogRec* rec, CFileHfsRecord* record,
                                      CHfsRecord** out) {
    *out = nullptr;
    // Checks that a catalog entry really belongs to an open record. A hard link must point at the
    // record's ID, and its link object is loaded; a plain entry must have the same ID, and `out`
    // stays null. Anything else is refused.
    const bool fileLink = rec->recordType == kHfsFileRecord &&
                          rec->file.fileType == kHfsHardLinkType &&
                          rec->file.fileCreator == kHfsPlusCreator;
    const bool dirLink =
        rec->recordType == kHfsFileRecord && (rec->file.flags & kHfsHasLinkChain) != 0 &&
        rec->file.fileType == kHfsDirLinkType && rec->file.fileCreator == kHfsDirLinkCreator;
    if ((fileLink || dirLink) && rec->file.fileID != 0 &&
        rec->file.bsdInfo.special == record->Id()) {
        Result r = record->LoadLink(rec->file.fileID, out);
        return r == api::kOk ? r : LogError(r, __LINE__, kSource);
    }
    const uint32_t id =
        rec->recordType == kHfsFolderRecord ? rec->folder.folderID : rec->file.fileID;
    if (!fileLink && !dirLink && id == record->Id()) {
        return api::kOk;
    }
    return LogError(api::kErrInvalid, __LINE__, kSource);
}

// Obtains the record for an entry whether or not the caller has it open. With an open object its
// record is borrowed and `own` stays false; otherwise one is loaded, `own` becomes true and the
// caller must release it. `link` is null for an entry that is not a hard link.
Result CFileSystemHfs::HoldEntryRecord(CFSObject* open, const HfsCatalogKey* key,
                                       const HfsCatalogRec* rec, CFileHfsRecord** record,
                                       CHfsRecord** link, bool* own) {
    *record = nullptr;
    *link = nullptr;
    *own = false;
    if (open != nullptr) {
        *record = open->IsDir() ? static_cast<CDirHfs*>(open)->Record()
                                : static_cast<CFileHfs*>(open)->Record();
        Result r = LoadLinkRecord(rec, *record, link);
        return r == api::kOk ? r : LogError(r, __LINE__, kSource);
    }
    uint32_t linkId = 0;
    Result r = LoadRecord(key, rec, record, &linkId);
    if (r != api::kOk) {
        return LogError(r, __LINE__, kSource);
    }
    *own = true;
    if (linkId != 0) {
        *link = (*record)->FindLink(linkId);
    }
    return api::kOk;
}

void CFileSystemHfs::ReleaseRecord(CFileHfsRecord* rec) {
    if (rec == nullptr) {
        return;
    }
    // The last holder takes the record out of the map before it is destroyed, as the ID is read
    // from the record itself. Nothing is flushed here, so changes have to be written beforehand.
    if (--rec->m_nOpen <= 0) {
        m_records.erase(rec->Id());
        rec->~CFileHfsRecord();
        m_pMM->Free(rec);
    }
}

Result CFileSystemHfs::TruncateToZero(HfsCatalogRec* rec, const HfsCatalogKey* key) {
    if (rec->recordType != kHfsFileRecord) {
        return api::kOk;
    }
    for (int32_t fork : {0, -1}) {
        HfsFork* f = fork == 0 ? &rec->file.dataFork : &rec->file.resourceFork;
        // Runs until the fork has no blocks, one transaction per round. With a step of 4 MiB, 10
        // MiB of blocks go down to 6, 2 and 0. The size is taken from the blocks held, not the
        // logical size, so blocks held ahead are released too.
        while (f->totalBlocks != 0) {
            const uint64_t current = uint64_t(f->totalBlocks) << m_blockShift;
            uint64_t target = 0;
            if (JournalActive() && m_truncStep != 0 && current > m_truncStep) {
                target = (current - m_truncStep) & ~uint64_t(m_vh.blockSize - 1);
            }
            // New for each round, so the mapping is read again from the records the previous round
            // left.
            HfsRuns runs(m_pMM, HfsRuns::kNoLimit);
            StartTransaction();
            Result r =
                Resize(&runs, f, fork == 0 ? 0 : 0xFF, rec->file.fileID, target, false, nullptr);
            // Each step commits with the record that no longer holds the
            // blocks it freed.
            if (r == api::kOk && key != nullptr) {
                r = UpdateCatEntry(key->parentID, key, 0, nullptr, 0, rec);
            }
            r = FinishTransaction(r);
            if (r != api::kOk) {
                return LogError(r, __LINE__, kSource);
            }
        }
        f->logicalSize = 0;
    }
    return api::kOk;
}

}  // namespace VOZD
