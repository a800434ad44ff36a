// Increments: the link between a base archive and its child, blocks written
// as their difference from the base and read back completed from it.
#include <cstring>
#include <vector>

#include "archive/hd_archive.h"

namespace {

// Number of nested base openings on one thread at which OpenBaseArchive takes the chain for a
// loop.
constexpr int kMaxChain = 64;

// Bits count from the least significant end of each byte: unit 10 is mask 0x04 of byte 1.
bool Bit(const uint8_t* bits, uint64_t i) {
    return (bits[i / 8] >> (i % 8) & 1) != 0;
}
void SetBit(uint8_t* bits, uint64_t i) {
    bits[i / 8] = uint8_t(bits[i / 8] | 1u << (i % 8));
}
void ClearBit(uint8_t* bits, uint64_t i) {
    bits[i / 8] = uint8_t(bits[i / 8] & ~(1u << (i % 8)));
}

// Headers up to and including version 0x20010 keep the first sector in the legacy field.
uint64_t FirstSector(const IMGHDR* h) {
    return h->version > 0x20010 ? h->firstSector : h->legacyFirstSector;
}

// A zero shift stands for 512-byte sectors. A shift of 32 or more gives 0, which SetChild refuses.
uint32_t SectorSizeOf(const IMGHDR* h) {
    const uint32_t shift = h->sectorShift != 0 ? h->sectorShift : 9;
    return shift < 32 ? 1u << shift : 0;
}

// Gathers the flags a map entry needs from the header's two flag bytes, so that
// IncrementWriteBlock can recognise a stand-alone base block without reading it.
uint8_t FragmentFlags(const imgblk_& b) {
    return uint8_t((b.flags & imgblk_::kFlagBitmap) |
                   (b.flags2 & (imgblk_::kFlag2StandAlone | imgblk_::kFlag2Delta)));
}

}  // namespace

// Links this archive, as base, to `child` after comparing their headers. Nothing is changed until
// every check has passed, so a refused child leaves both objects as they were. Null unlinks
// instead: it clears the child's pointer to this archive and also the pointer to this archive held
// by its own base, each only if it really points here.
uint32_t CHDArchive::SetChild(CHDArchive* child) {
    if (child == nullptr) {
        if (m_child != nullptr && m_child->m_base == this) {
            m_child->m_base = nullptr;
        }
        m_child = nullptr;
        if (m_base != nullptr && m_base->m_child == this) {
            m_base->m_child = nullptr;
        }
        return 0;
    }
    const IMGHDR* mine = m_header;
    const IMGHDR* theirs = child->m_header;
    // Masking both flags and comparing with one of them demands that the increment flag is set and
    // the not-increment flag is clear.
    if (mine == nullptr || theirs == nullptr ||
        (theirs->archFlags & (IMGHDR::kArcFlagIncrement | IMGHDR::kArcFlagNotIncrement)) !=
            IMGHDR::kArcFlagIncrement) {
        return kNaIncrementImpossible;
    }
    // Sizes are compared after decoding, so a header with shift 0 matches one with shift 9. The
    // increment functions index both archives' buffers with a single sector size and rely on this
    // check.
    const uint32_t ss = SectorSizeOf(mine);
    if (ss == 0 || ss != SectorSizeOf(theirs) ||
        uint64_t(mine->sectorsPerBlock) * ss != uint64_t(theirs->sectorsPerBlock) * ss) {
        return kNaIncrementImpossible;
    }
    // The first part's range, whichever part the header shows now.
    const uint64_t baseFirst =
        m_firstPart != nullptr && mine->firstSector != IMGHDR::kNoRange && mine->version > 0x20010
            ? m_firstPart->m_firstSector
            : FirstSector(mine);
    if (baseFirst != FirstSector(theirs)) {
        return kNaIncrementImpossible;
    }
    // Base headers older than 0x20000 are not compared by identifier; for them the geometry checks
    // above decide.
    if (mine->version >= 0x20000 && mine->guid != theirs->baseGuid) {
        return kNaIncrementImpossible;
    }
    if (child->m_base != nullptr && child->m_base != this) {
        return kNaBadParam;
    }
    // The link is one to one, and an archive cannot be its own base. Linking the same pair again
    // is accepted and changes nothing.
    if (child == this || (m_child != nullptr && m_child != child)) {
        return kNaBadParam;
    }
    m_child = child;
    child->m_base = this;
    return 0;
}

// Fills the fragment maps of all parts by walking their block headers from the first part,
// following link blocks from part to part. The work is done once; a failed walk leaves
// m_baseMapsBuilt clear, so the next call starts over. A completed walk also rewinds sequential
// reading to the first block, so the current part and block must not be relied on across the first
// call.
uint32_t CHDArchive::MapBaseParts() {
    if (m_directReady != 0 || m_baseMapsBuilt != 0) {
        return 0;
    }
    if (m_header == nullptr || m_parts == nullptr || m_firstPart == nullptr) {
        return kNaBadParam;
    }
    if (!IsOpen()) {
        return kNaIoFailed;
    }
    if (m_newlyCreated != 0) {
        // Written by this object: every block it stored is in the maps.
        m_baseMapsBuilt = 1;
        return 0;
    }
    uint32_t r = MoveToNextPart(kMoveToListed, m_firstPart, nullptr);
    std::vector<uint8_t> next;
    while (r == 0) {
        ArchPart* part = m_curPart;
        part->clearFragmentsList();
        const uint64_t size = part->m_file->GetFileSize();
        uint64_t offset = m_header->headerLength;
        bool linked = false;
        for (;;) {
            // When the file size is unknown this check is skipped, and the end of the part has to
            // show in the block header read.
            if (size != kNaBadSize && offset >= size) {
                // A part that stops without its end block is cut short.
                return kNaBadArchive;
            }
            imgblk_ b{};
            uint64_t total = 0;
            if ((r = ReadBlockHeaderRaw(offset, &b, &total)) != 0) {
                return r;
            }
            // Every block must at least cover its own header; a total of 0 would keep the walk at
            // the same offset for ever.
            if (total < imgblk_::kSize) {
                return kNaBadArchive;
            }
            const uint8_t type = b.Type();
            if (type == imgblk_::kTypeEnd || type == imgblk_::kTypeAborted) {
                break;
            }
            if (type == imgblk_::kTypeLink) {
                // ReadCurrentBlockData works on the current-block members, so the link block is
                // made current before its data is read. That data is the reference to the next
                // part.
                m_block = b;
                m_blockOffset = offset;
                m_blockSize = total;
                m_blockPart = part;
                m_blockLoaded = 0;
                if ((r = ReadCurrentBlockData()) != 0) {
                    return r;
                }
                // The reference begins with its own length as two bytes, low byte first. It must
                // fit in the data that was read, since that many bytes are copied next.
                if (m_dataLength < sizeof(imgref_) || m_data.data == nullptr ||
                    (m_data.data[0] | m_data.data[1] << 8) > int(m_dataLength)) {
                    return kNaBadArchive;
                }
                // The copy keeps the reference independent of m_data while the archive moves to
                // another part.
                next.assign(m_data.data, m_data.data + (m_data.data[0] | m_data.data[1] << 8));
                linked = true;
                break;
            }
            // Fillers only advance the offset. For the rest the end is exclusive: a block at
            // sector 4096 with 256 units of 8 sectors is entered as 4096 to 6144.
            if (type != imgblk_::kTypeFiller) {
                ImgBlock f;
                f.start = b.Start();
                f.end = f.start + uint64_t(b.SectorsPerUnit()) * b.units;
                f.offset = offset;
                f.flags = FragmentFlags(b);
                part->addFragment(f);
            }
            offset += total;
        }
        if (!linked) {
            break;
        }
        r = MoveToNextPart(kMoveNextToRead, nullptr, reinterpret_cast<imgref_*>(next.data()));
        // No further part to read is a normal end of the walk, not a failure.
        if (r == kNaEndOfArchive) {
            break;
        }
    }
    if (r != 0 && r != kNaEndOfArchive) {
        return r;
    }
    m_baseMapsBuilt = 1;
    // Sequential reading starts again at the first block.
    r = MoveToNextPart(kMoveToListed, m_firstPart, nullptr);
    ResetSequenceReadWrite();
    return r;
}

// Expands the block that `f` describes into m_baseData, with sector s at (s - f.start) * sector
// size. `held` gets one byte per sector, nonzero where the buffer has real content; other sectors
// must not be used. If this archive is itself an increment, gaps are filled from its own base,
// recursively down the chain. The next call reuses m_baseData, so callers must finish with it
// first.
uint32_t CHDArchive::LoadBaseBlock(ArchPart* part, const ImgBlock& f, std::vector<uint8_t>* held) {
    uint32_t r = 0;
    if (m_curPart != part && (r = MoveToNextPart(kMoveToListed, part, nullptr)) != 0) {
        return r;
    }
    // Consecutive requests for the same block skip the file read. m_blockLoaded is cleared before
    // reading, so a failure part way cannot leave a half-read block looking usable.
    // ov_IncrementReadBlock clears it too after merging bits into this archive's bitmap buffer.
    if (m_blockPart != part || m_blockOffset != f.offset || m_blockLoaded == 0) {
        imgblk_ b{};
        uint64_t total = 0;
        m_blockLoaded = 0;
        if ((r = ReadBlockHeaderRaw(f.offset, &b, &total)) != 0) {
            return r;
        }
        m_block = b;
        m_blockOffset = f.offset;
        m_blockSize = total;
        m_blockPart = part;
        if ((r = ReadCurrentBlockData()) != 0) {
            return r;
        }
        m_blockLoaded = 1;
    }
    const imgblk_& b = m_block;
    const uint32_t spu = b.SectorsPerUnit();
    const uint64_t sectors = uint64_t(spu) * b.units;
    // The map must describe the block it points at.
    if (b.Type() != imgblk_::kTypeData || b.Start() != f.start || b.Start() + sectors != f.end) {
        return kNaBadArchive;
    }
    const uint64_t unitBytes = UnitBytes(b);
    if (unitBytes == 0 || !m_baseData.Reserve(unitBytes * b.units)) {
        return unitBytes == 0 ? kNaBadArchive : kNaOutOfMemory;
    }
    imgblk_ copy{};
    uint8_t* bits = nullptr;
    uint32_t units = 0;
    if ((r = TranslateCurrentBlockData(&copy, &bits, m_baseData.data, &units)) != 0) {
        return r;
    }
    held->assign(size_t(sectors), 0);
    const bool delta =
        (b.flags2 & imgblk_::kFlag2Delta) != 0 && (b.flags2 & imgblk_::kFlag2StandAlone) == 0;
    // A block that is only a header stores no units, so all its sectors stay marked as missing.
    // Otherwise a null bitmap means that every unit is present.
    if (!b.HeaderOnly()) {
        for (uint64_t u = 0; u < b.units; ++u) {
            if (bits == nullptr || Bit(bits, u)) {
                // Presence is stored per unit but tracked per sector, because the blocks of a
                // deeper base may be cut differently. With 8 sectors per unit, unit 3 marks
                // sectors 24 to 31.
                std::memset(held->data() + u * spu, 1, spu);
            }
        }
    }
    if (!delta || m_base == nullptr) {
        return 0;
    }
    // A block of an increment: what it does not store comes from its base.
    CHDArchive* base = m_base;
    const uint32_t ss = SectorSize();
    if ((r = base->MapBaseParts()) != 0) {
        return r;
    }
    uint64_t s = f.start;
    while (s < f.end) {
        if ((*held)[size_t(s - f.start)] != 0) {
            ++s;
            continue;
        }
        ArchPart* bp = nullptr;
        ImgBlock bf;
        // With no fragment left in the rest of the range, the remaining gaps stay marked as
        // missing and the call still succeeds.
        if (!base->m_parts->findFragment(s, f.end - s, &bp, &bf)) {
            break;
        }
        // The base has nothing between s and this fragment, so the search resumes where the
        // fragment starts.
        if (bf.start > s) {
            s = bf.start;
            continue;
        }
        std::vector<uint8_t> deeper;
        // Each level fills its own m_baseData, so the deeper content can be copied up from there.
        // The two buffers start at different sectors, hence the separate subtraction of f.start
        // and bf.start.
        if ((r = base->LoadBaseBlock(bp, bf, &deeper)) != 0) {
            return r;
        }
        const uint64_t stop = bf.end < f.end ? bf.end : f.end;
        // Covers the whole overlap with one loaded block. Sectors already held are left alone, so
        // the newer archive's data wins over the older.
        for (; s < stop; ++s) {
            if ((*held)[size_t(s - f.start)] == 0 && deeper[size_t(s - bf.start)] != 0) {
                std::memcpy(m_baseData.data + (s - f.start) * ss,
                            base->m_baseData.data + (s - bf.start) * ss, ss);
                (*held)[size_t(s - f.start)] = 1;
            }
        }
    }
    return 0;
}

// Called on the base, writes the caller's block to the child. The range is cut along the base's
// blocks, and each piece goes out either whole or as a delta that stores only the units differing
// from the base. One call can therefore produce several blocks in the child. Every cut falls on a
// unit boundary counted from the block's start.
uint32_t CHDArchive::IncrementWriteBlock(imgblk_* header, const uint8_t* bitmap, const void* data,
                                         uint32_t* units) {
    CHDArchive* child = m_child;
    if (child == nullptr || header == nullptr) {
        return kNaBadParam;
    }
    // Stand-alone and empty blocks have nothing to compare, so they go to the child as given,
    // without reading the base.
    if ((header->flags2 & imgblk_::kFlag2StandAlone) != 0 || header->units == 0) {
        return child->WriteBlock(header, bitmap, nullptr, data, units);
    }
    const bool hasBits = (header->flags & imgblk_::kFlagBitmap) != 0;
    if ((hasBits && bitmap == nullptr) || data == nullptr) {
        return kNaBadParam;
    }
    uint32_t r = MapBaseParts();
    if (r != 0) {
        return r;
    }
    const uint32_t spu = header->SectorsPerUnit();
    const uint32_t ss = SectorSize();
    const uint64_t unitBytes = uint64_t(spu) * ss;
    const uint64_t start = header->Start();
    const uint64_t end = start + uint64_t(spu) * header->units;
    // Catches a sector range that wraps past 64 bits.
    if (end < start) {
        return kNaBadParam;
    }
    const auto* bytes = static_cast<const uint8_t*>(data);
    uint32_t stored = 0;

    // The caller's presence bits of [from, to), counted from `from`.
    auto slice = [&](uint64_t from, uint64_t to) {
        // A piece's bitmap starts again at bit 0, so the bits are moved one by one; the piece may
        // begin in the middle of a byte of the caller's bitmap.
        const uint64_t n = (to - from) / spu;
        std::vector<uint8_t> bits(size_t((n + 7) / 8), 0);
        const uint64_t first = (from - start) / spu;
        for (uint64_t i = 0; i < n; ++i) {
            if (!hasBits || Bit(bitmap, first + i)) {
                SetBit(bits.data(), i);
            }
        }
        return bits;
    };
    // Derives a piece's header from the caller's, with its own start, unit count and flags. The
    // data pointer advances by unit number, so the caller's buffer must have a slot for each unit,
    // including those its bitmap marks absent.
    auto write = [&](uint64_t from, uint64_t to, bool delta, const uint8_t* bits) {
        imgblk_ h = *header;
        h.flags = uint8_t(h.flags | imgblk_::kFlagStart64);
        h.flags = uint8_t(bits != nullptr ? h.flags | imgblk_::kFlagBitmap
                                          : h.flags & ~imgblk_::kFlagBitmap);
        h.flags2 =
            uint8_t(delta ? h.flags2 | imgblk_::kFlag2Delta : h.flags2 & ~imgblk_::kFlag2Delta);
        h.start = from;
        h.units = uint32_t((to - from) / spu);
        h.sectorsPerUnit = spu;
        h.dataSize = 0;
        uint32_t u = 0;
        const uint32_t w =
            child->WriteBlock(&h, bits, nullptr, bytes + (from - start) / spu * unitBytes, &u);
        stored += u;
        return w;
    };
    // A complete run keeps the caller's bitmap, or has none.
    auto whole = [&](uint64_t from, uint64_t to) {
        if (!hasBits) {
            return write(from, to, false, nullptr);
        }
        const std::vector<uint8_t> bits = slice(from, to);
        return write(from, to, false, bits.data());
    };

    uint64_t cur = start;
    // Each branch that continues moves `cur` forward by at least one unit, so the loop ends.
    // Leaving it early without an error hands the remaining range to the final whole write.
    while (cur < end && r == 0) {
        ArchPart* part = nullptr;
        ImgBlock f;
        if (!m_parts->findFragment(cur, end - cur, &part, &f) || f.end <= cur) {
            break;
        }
        uint64_t hi = f.end < end ? f.end : end;
        // With 8 sectors per unit, `cur` at 4096 and a base block ending at 4100, only 4 sectors
        // fit, so sectors 4096 to 4104 are written as one complete unit.
        if (hi - cur < spu) {
            // A unit across two base blocks is stored whole.
            hi = cur + spu;
            r = whole(cur, hi);
            cur = hi;
            continue;
        }
        // Rounds the piece down to complete units: 14 sectors with 8 per unit become 8, and the
        // next pass takes the unit that crosses the boundary.
        hi = cur + (hi - cur) / spu * spu;
        if ((f.flags & ImgBlock::kFragStandAlone) != 0) {
            r = whole(cur, hi);
            cur = hi;
            continue;
        }
        // The base block may begin after `cur`. Units before `lo` have no counterpart in it and
        // are kept as changed.
        const uint64_t lo = f.start > cur ? f.start : cur;
        std::vector<uint8_t> work = slice(cur, hi);
        std::vector<uint8_t> held;
        if ((r = LoadBaseBlock(part, f, &held)) != 0) {
            break;
        }
        bool any = false;
        for (uint64_t i = 0; i < (hi - cur) / spu; ++i) {
            const uint64_t a = cur + i * spu;
            if (!Bit(work.data(), i)) {
                continue;
            }
            // A unit counts as unchanged only if it lies entirely inside the base block, the base
            // holds each of its sectors and the bytes are equal. The range test has to come first,
            // because it keeps the index into `held` within bounds.
            bool same = a >= lo && a + spu <= f.end;
            for (uint64_t s = a; same && s < a + spu; ++s) {
                same = held[size_t(s - f.start)] != 0;
            }
            if (same && std::memcmp(bytes + (a - start) / spu * unitBytes,
                                    m_baseData.data + (a - f.start) * ss, size_t(unitBytes)) == 0) {
                ClearBit(work.data(), i);
            } else {
                any = true;
            }
        }
        // When nothing is left to store, the delta is written without a bitmap, which the reading
        // side takes as every unit coming from the base. A piece in which every unit changed still
        // carries its bitmap, so the two cases stay distinct.
        r = write(cur, hi, true, any ? work.data() : nullptr);
        cur = hi;
    }
    // Whatever lies beyond the base's last matching block has nothing to be compared with and is
    // stored complete.
    if (r == 0 && cur < end) {
        r = whole(cur, end);
    }
    // Set on failure as well; it then counts the units the child reported for the pieces tried so
    // far.
    if (units != nullptr) {
        *units = stored;
    }
    return r;
}

// Called on the base, reads the child's next block into `dest` and completes a delta block with
// the units the base holds. On return the bitmap and the unit count describe the completed block,
// not just what the child stored. A null bitmap means that all units are present.
uint32_t CHDArchive::IncrementReadBlock(imgblk_* header, uint8_t** bitmap, void* dest,
                                        uint32_t* units) {
    CHDArchive* child = m_child;
    if (child == nullptr || header == nullptr || dest == nullptr) {
        return kNaBadParam;
    }
    uint32_t r = child->ReadNextBlockHeader();
    if (r == 0) {
        r = child->ReadCurrentBlockData();
    }
    uint8_t* bits = nullptr;
    uint32_t got = 0;
    if (r == 0) {
        child->m_blockLoaded = 1;
        r = child->TranslateCurrentBlockData(header, &bits, dest, &got);
    }
    if (r != 0) {
        return r;
    }
    // This reference stays valid during the base lookups below, which change the current block of
    // this archive and of those under it, but not the child's.
    const imgblk_& b = child->m_block;
    const bool delta =
        (b.flags2 & imgblk_::kFlag2Delta) != 0 && (b.flags2 & imgblk_::kFlag2StandAlone) == 0;
    uint8_t* out = (b.flags & imgblk_::kFlagBitmap) != 0 && b.units != 0 ? bits : nullptr;
    if (delta && b.units != 0) {
        if ((r = MapBaseParts()) != 0) {
            return r;
        }
        const uint32_t spu = b.SectorsPerUnit();
        const uint32_t ss = SectorSize();
        const uint64_t unitBytes = uint64_t(spu) * ss;
        const uint64_t start = b.Start();
        const uint64_t end = start + uint64_t(spu) * b.units;
        ArchPart* part = nullptr;
        ImgBlock f;
        // A delta piece never runs past the end of the base block it was compared with, so one
        // base block must reach the end of the range. It may begin later than the child's block;
        // the units before it are then not taken from the base.
        if (!m_parts->findFragment(start, end - start, &part, &f) || f.start >= end ||
            f.end < end) {
            return kNaBaseDifferent;
        }
        std::vector<uint8_t> held;
        if ((r = LoadBaseBlock(part, f, &held)) != 0) {
            return r;
        }
        if (out == nullptr) {
            // Nothing stored: every unit is the base's. The child's bitmap
            // buffer says which ones the base has.
            if (!child->m_bitmap.Reserve((uint64_t(b.units) + 7) / 8)) {
                return kNaOutOfMemory;
            }
            out = child->m_bitmap.data;
            std::memset(out, 0, (size_t(b.units) + 7) / 8);
        }
        bool all = true;
        for (uint64_t i = 0; i < b.units; ++i) {
            // Units the child stored are already in `dest` and take precedence over the base's.
            if (Bit(out, i)) {
                continue;
            }
            const uint64_t a = start + i * spu;
            bool have = a >= f.start && a + spu <= f.end;
            for (uint64_t s = a; have && s < a + spu; ++s) {
                have = held[size_t(s - f.start)] != 0;
            }
            // The base's copy goes to the unit's own slot and its bit is set, so the caller sees
            // it like a stored unit.
            if (have) {
                std::memcpy(static_cast<uint8_t*>(dest) + i * unitBytes,
                            m_baseData.data + (a - f.start) * ss, size_t(unitBytes));
                SetBit(out, i);
            } else {
                all = false;
            }
        }
        // The stored header of such a block has no bitmap flag. If the base supplied everything,
        // none is needed; otherwise the flag is added so that the caller looks at the bitmap for
        // the units still missing.
        if (b.HeaderOnly()) {
            if (all) {
                out = nullptr;
            } else {
                header->flags = uint8_t(header->flags | imgblk_::kFlagBitmap);
            }
        }
    }
    if (bitmap != nullptr) {
        *bitmap = out;
    }
    if (units != nullptr) {
        uint32_t n = b.units;
        if (out != nullptr) {
            n = 0;
            for (uint64_t i = 0; i < b.units; ++i) {
                n += Bit(out, i) ? 1 : 0;
            }
        }
        *units = n;
    }
    return 0;
}

// Reads base and child side by side as two streams ordered by start sector and returns one block
// per call, as in a merge. The block that starts lower is returned alone; blocks with the same
// start are combined, the child's units replacing the base's. The position between calls lives in
// the current block of each archive, so other reads on either one disturb the sequence.
uint32_t CHDArchive::ov_IncrementReadBlock(imgblk_* header, uint8_t** bitmap, void* dest,
                                           uint32_t* units) {
    CHDArchive* child = m_child;
    if (child == nullptr || header == nullptr || dest == nullptr) {
        return kNaBadParam;
    }
    auto isEnd = [](const imgblk_& b) {
        return b.magic == imgblk_::kMagic &&
               (b.Type() == imgblk_::kTypeEnd || b.Type() == imgblk_::kTypeAborted);
    };
    // The magic tells whether a block header has been read yet; before the first call neither
    // stream has one, and both advance.
    auto hasRead = [](const imgblk_& b) { return b.magic == imgblk_::kMagic; };
    // The base has run out: the child goes on by itself.
    if (isEnd(m_block)) {
        child->m_childReadsOwn = 1;
        return child->SequenceReadBlock(header, bitmap, dest, units);
    }
    if (isEnd(child->m_block)) {
        return kNaBadParam;
    }
    const bool baseRead = hasRead(m_block);
    const bool childRead = hasRead(child->m_block);
    // Only the stream whose block was returned last moves on. With the base at 0 and the child at
    // 2048 the base advances and the child's header waits; with equal starts both advance.
    const bool advanceBase = !baseRead || (childRead && child->m_block.Start() >= m_block.Start());
    const bool advanceChild = !childRead || (baseRead && m_block.Start() >= child->m_block.Start());
    uint32_t r = 0;
    bool baseOut = false;
    if (advanceBase) {
        r = ReadNextBlockHeader();
        // The end of the base is not yet an error, because the child may still have blocks of its
        // own.
        if (r == kNaEndOfArchive) {
            baseOut = true;
        } else if (r != 0) {
            return r;
        }
    }
    bool childOut = false;
    if (advanceChild) {
        r = child->ReadNextBlockHeader();
        if (r == kNaEndOfArchive) {
            childOut = true;
        } else if (r != 0) {
            return r;
        }
    }
    if (baseOut && childOut) {
        return kNaEndOfArchive;
    }
    if (childOut) {
        // The child of this form runs at least as far as its base.
        return kNaBadParam;
    }
    const imgblk_& cb = child->m_block;
    // Returns the child's block as stored, without the base. Used where the base has ended or its
    // next block lies further on.
    auto childAlone = [&]() -> uint32_t {
        uint8_t* bits = nullptr;
        uint32_t got = 0;
        uint32_t rc = child->ReadCurrentBlockData();
        if (rc == 0) {
            rc = child->TranslateCurrentBlockData(header, &bits, dest, &got);
        }
        if (rc == 0) {
            if (bitmap != nullptr) {
                *bitmap = bits;
            }
            if (units != nullptr) {
                *units = got;
            }
        }
        return rc;
    };
    if (baseOut) {
        return childAlone();
    }
    const imgblk_& bb = m_block;
    const uint64_t bs = bb.Start();
    const uint64_t be = bs + uint64_t(bb.SectorsPerUnit()) * bb.units;
    const uint64_t cs = cb.Start();
    const uint64_t ce = cs + uint64_t(cb.SectorsPerUnit()) * cb.units;
    // Blocks of the two streams either lie apart or cover the same units.
    if ((cs > bs && cs < be) || (cs < bs && ce > bs) ||
        (cs == bs && (cb.units != bb.units || cb.SectorsPerUnit() != bb.SectorsPerUnit() ||
                      (cb.flags & imgblk_::kFlagBitmap) == 0))) {
        return kNaBadArchive;
    }
    if (cs < bs) {
        return childAlone();
    }
    uint8_t* bits = nullptr;
    uint32_t got = 0;
    // The base's block goes into `dest` first, and the returned header is the base's. If the
    // child's block lies further on, this is already the result.
    if ((r = ReadCurrentBlockData()) != 0 ||
        (r = TranslateCurrentBlockData(header, &bits, dest, &got)) != 0) {
        return r;
    }
    if (cs == bs) {
        // The child's units over the base's; what either holds is present.
        if ((r = child->ReadCurrentBlockData()) != 0) {
            return r;
        }
        const uint64_t unitBytes = UnitBytes(cb);
        const uint8_t* from = child->m_data.data;
        for (uint64_t i = 0; i < cb.units; ++i) {
            if (!Bit(child->m_bitmap.data, i)) {
                continue;
            }
            // The child's data holds only its present units, packed together, while `dest` has a
            // slot for each unit. If units 1 and 4 are present, they come from packed positions 0
            // and 1.
            std::memcpy(static_cast<uint8_t*>(dest) + i * unitBytes, from, size_t(unitBytes));
            from += unitBytes;
            // No bitmap means the base's block was complete, so there is nothing to mark.
            if (bits != nullptr) {
                SetBit(bits, i);
            }
        }
        // The base's bitmap buffer now holds the merged bits.
        m_blockLoaded = 0;
        got = bb.units;
        if (bits != nullptr) {
            got = 0;
            for (uint64_t i = 0; i < bb.units; ++i) {
                got += Bit(bits, i) ? 1 : 0;
            }
        }
    }
    if (bitmap != nullptr) {
        *bitmap = bits;
    }
    if (units != nullptr) {
        *units = got;
    }
    return 0;
}

// Finds, opens and links the base named in this archive's header. It tries the stored reference,
// then three derived locations, then asks the callback, and repeats until a base opens or the
// search is given up. The base may be an increment too, in which case opening it can lead back
// here one level deeper.
uint32_t CHDArchive::OpenBaseArchive() {
    const imgref_* stored = nullptr;
    {
        // The kind-10 record among the header's (already checked) records.
        const auto* p = reinterpret_cast<const uint8_t*>(FirstReference());
        uint64_t at = 0;
        for (uint32_t i = 0; i < m_header->refCount; ++i) {
            const auto* r = reinterpret_cast<const imgref_*>(p + at);
            if ((r->kind & imgref_::kKindMask) == kRefKindBase) {
                stored = r;
                break;
            }
            // Records vary in size, so each one's length leads to the next.
            at += r->length;
        }
    }
    if (stored == nullptr) {
        return kNaBadArchive;
    }
    // The buffer is at least kBaseRefBuffer bytes, leaving room for a longer reference to be
    // written in place. The length field is set to the buffer's size, not to that of the stored
    // record.
    std::vector<uint8_t> buffer(stored->length > kBaseRefBuffer ? stored->length : kBaseRefBuffer,
                                0);
    std::memcpy(buffer.data(), stored, stored->length);
    auto* ref = reinterpret_cast<imgref_*>(buffer.data());
    ref->length = uint16_t(buffer.size());

    // The base is opened with this archive's own parameters, except for its reference and that it
    // is read-only however the child was opened.
    archprms_ params = m_params;
    params.ref = ref;
    params.readOnly = 1;
    const ARCHIV_GUID self = m_header->guid;
    auto* base = new (std::nothrow) CHDArchive;
    if (base == nullptr) {
        return kNaOutOfMemory;
    }
    // Increments that name each other as base would open one another for
    // ever; a chain this deep is taken for such a loop, and every level of
    // it gives up at once.
    static thread_local int depth = 0;
    static thread_local bool loop = false;
    auto open = [&]() -> uint32_t {
        if (loop) {
            return kNaBaseOpenFailed;
        }
        if (depth >= kMaxChain) {
            loop = true;
            return kNaBaseOpenFailed;
        }
        ++depth;
        const uint32_t r = base->OpenArchive(&params, nullptr, nullptr, &self, 1);
        --depth;
        return r;
    };
    // A callback that answers "again" without changing anything is asked a
    // few times only, so that an unattended run cannot spin for ever.
    std::vector<uint8_t> previous;
    int unchanged = 0;
    for (;;) {
        uint32_t r = open();
        // Beside this archive's first part, one folder up from there, or
        // one folder up from where the reference says.
        for (int attempt = 0; r != 0 && !loop && attempt < 3; ++attempt) {
            // Each attempt starts from a fresh copy of the reference, so changes made by a failed
            // attempt do not carry over into the next.
            std::vector<uint8_t> moved = buffer;
            auto* alt = reinterpret_cast<imgref_*>(moved.data());
            const bool made = attempt == 2
                                  ? UpDirRef(alt) == 0
                                  : GetAltRef(alt) == 0 && (attempt == 0 || UpDirRef(alt) == 0);
            if (!made) {
                continue;
            }
            params.ref = alt;
            r = open();
            if (r == 0) {
                buffer.swap(moved);
            }
            // `moved` is about to be destroyed, and after a swap the storage of `buffer` is a
            // different one, so both pointers must be set again in either case.
            params.ref = ref = reinterpret_cast<imgref_*>(buffer.data());
        }
        if (r == 0) {
            break;
        }
        // Inner levels give up without asking the callback. The outermost, back at depth 0, clears
        // the flag and lets the callback name another base.
        if (loop) {
            if (depth > 0) {
                delete base;
                return kNaBaseOpenFailed;
            }
            loop = false;
        }
        // The comparison comes after the callback, so it sees the callback's edits. The first
        // answer has nothing to be compared with; if none changes the reference, the ninth gives
        // up. The count is not reset by a change in between.
        if (Callback(kArcCbFindBase, ref) != 0 || (buffer == previous && ++unchanged >= 8)) {
            delete base;
            return kNaCancelled;
        }
        previous = buffer;
    }
    m_ownsBase = 1;
    // Opening proves only that the file is an archive; SetChild decides whether it is the right
    // base. One that does not match is deleted here, and its error is returned.
    if (const uint32_t r = base->SetChild(this)) {
        m_ownsBase = 0;
        delete base;
        return r;
    }
    m_base = base;
    return 0;
}
