// Region rows of the allocator: layout, bit changes, the run a search takes
// in one region, and the trim and sieve walks over rows in key order. None
// of this touches a table, so every rule here is testable on plain rows.
#include <algorithm>
#include <cstring>

#include "vozd/src/containers.h"
#include "vozd/src/refs/refs1_alloc.h"

namespace VOZD {

// Works on single allocator rows in memory: sizes, validates and formats them, changes their bits,
// and picks a run out of one region's bitmap. A set bit is an allocated unit of 1 << Shift blocks,
// a clear bit a free one. FreeBits and the longest-run fields summarise the bitmap, so bit changes
// go through ChangeRegionBits, which recomputes them. The trim and sieve walks pull rows from a
// source, run Check on each before touching its bitmap, and carry a free run across row borders.
// That makes them depend on rows arriving in ascending order.
uint32_t SmsAllocatorRegion1::BitmapSizeFor(uint64_t bitCount) {
    // Above this the rounded size would be 0x20000000 bytes anyway, which is the room for 2^32
    // bits, so the result stays within 32 bits.
    if (bitCount > 0xFFFFFFF8u) {
        return 0x20000000u;
    }
    // Rounds up twice, to bytes and then to a multiple of 8: 65 bits need 9 bytes and get 16.
    const uint64_t bytes = (bitCount + 7) / 8;
    return uint32_t((bytes + 7) & ~uint64_t{7});
}

Result SmsAllocatorRegion1::Check(const void* row, uint32_t rowLength) {
    if (row == nullptr || rowLength < kFixedSize) {
        return api::kNtCorruptTable;
    }
    SmsAllocatorRegion1 r;
    std::memcpy(&r, row, kFixedSize);
    // The subtraction cannot wrap, because a rowLength below kFixedSize was turned away above.
    // Bitmap() may be read after this without leaving the row.
    if (r.BitmapOffset != kFixedSize || r.BitmapSize > rowLength - kFixedSize) {
        return api::kNtCorruptTable;
    }
    // The shift is bounded before it is used below, and the sum test rejects a region whose end
    // wraps past 2^64.
    if (r.Shift > 31 || r.BitCount == 0 || r.Length == 0 || r.Start + r.Length < r.Start) {
        return api::kNtCorruptTable;
    }
    // A tail shorter than one unit has no bit: Length 10 with Shift 2 must have BitCount 2. The
    // bitmap capacity is computed in 64 bits, since 0x20000000 bytes times 8 does not fit in 32.
    if ((r.Length >> r.Shift) != r.BitCount || uint64_t(r.BitCount) > uint64_t(r.BitmapSize) * 8) {
        return api::kNtCorruptTable;
    }
    // These are range checks; the counters are not compared with the bitmap itself. The sum is
    // widened so that two large values cannot wrap into range.
    if (r.FreeBits > r.BitCount || uint64_t(r.LongestFirst) + r.LongestLength > r.BitCount) {
        return api::kNtCorruptTable;
    }
    return api::kOk;
}

// The caller provides kFixedSize plus BitmapSizeFor(bits) bytes at row. A negative kind makes the
// region fully allocated, kRefs1RegionFirstAllocated takes just the first unit, and other kinds
// leave it free.
void CmsAllocator::FormatRegion(SmsAllocatorRegion1* row, const RANGE& range, uint32_t shift,
                                uint64_t ownerId, int32_t kind) {
    const uint32_t bits = uint32_t(range.Length >> shift);
    const uint32_t size = SmsAllocatorRegion1::BitmapSizeFor(bits);
    // Clears the bitmap too, so the branches below set bits but need not clear them, and
    // LongestFirst starts at 0.
    std::memset(row, 0, SmsAllocatorRegion1::kFixedSize + size_t(size));
    row->Start = range.Start;
    row->Length = range.Length;
    row->RowSize = SmsAllocatorRegion1::kFixedSize + size;
    row->BitCount = bits;
    row->Shift = shift;
    row->OwnerId = ownerId;
    row->BitmapOffset = SmsAllocatorRegion1::kFixedSize;
    row->BitmapSize = size;
    if (kind < 0) {
        SetBits(row->Bitmap(), 0, bits);
        row->FreeBits = 0;
    } else if (kind == kRefs1RegionFirstAllocated) {
        SetBits(row->Bitmap(), 0, 1);
        row->FreeBits = bits - 1;
        // With a single unit nothing is free, and an empty longest run is stored as first 0,
        // length 0.
        row->LongestFirst = bits > 1 ? 1 : 0;
    } else {
        row->FreeBits = bits;
    }
    // In each of the three layouts the free bits form one stretch, so its length equals the free
    // count and no scan is needed.
    row->LongestLength = row->FreeBits;
}

// Rescans the whole bitmap, so it is right after both setting and clearing. A full region gets
// first 0, the same form FormatRegion writes.
void CmsAllocator::UpdateLongestRun(SmsAllocatorRegion1* row) {
    uint64_t first = 0;
    const uint64_t length = FindLongestClear(row->Bitmap(), row->BitCount, &first);
    row->LongestLength = uint32_t(length);
    row->LongestFirst = length != 0 ? uint32_t(first) : 0;
}

// Changes bits and brings the summary fields back in step. A first past the end is ignored, and a
// count past the end is cut.
void CmsAllocator::ChangeRegionBits(SmsAllocatorRegion1* row, uint32_t first, uint32_t count,
                                    bool allocate) {
    if (first >= row->BitCount) {
        return;
    }
    count = std::min(count, row->BitCount - first);
    // Count what really changes, so a repeated free cannot push the free
    // count past the bit count.
    const uint32_t set = uint32_t(GetNumberOfSetBits(row->Bitmap(), first, count));
    // The number of set bits had to be taken before this change. Allocating 8 units of which 3 are
    // set lowers FreeBits by 5; freeing the same 8 raises it by 3.
    if (allocate) {
        SetBits(row->Bitmap(), first, count);
        row->FreeBits -= std::min(row->FreeBits, count - set);
    } else {
        ClearBits(row->Bitmap(), first, count);
        row->FreeBits = std::min(row->BitCount, row->FreeBits + set);
    }
    UpdateLongestRun(row);
}

// Searches the given bits, which may be a masked copy of the row's bitmap, from the hint onwards
// and then from the region's start. Without contiguous the first free stretch is taken even if it
// is shorter than the request, so the caller must read run->Length.
bool CmsAllocator::FindRunInRegion(const SmsAllocatorRegion1& row, const uint8_t* bits,
                                   uint64_t hint, uint64_t requestLength, bool contiguous,
                                   uint32_t minimumRunShift, SmsRegionRun1* run) {
    const uint64_t count = row.BitCount;
    const uint32_t shift = row.Shift;
    uint64_t a = 0;
    if (hint >= row.Start && hint < row.End()) {
        // A hint in a tail shorter than one unit would index past the last bit; the cap turns it
        // into an empty search that then wraps to 0.
        a = std::min<uint64_t>((hint - row.Start) >> shift, count);
    }
    // GetFreeBitPos answers relative to where it starts, hence the added a; a result at or past
    // count means no free bit was found.
    uint64_t pos = a + GetFreeBitPos(bits, a, count - a);
    if (pos >= count && a > 0) {
        pos = GetFreeBitPos(bits, 0, count);
    }
    if (pos >= count) {
        return false;
    }
    uint64_t length = GetUsedBitPos(bits, pos, count - pos);
    if (contiguous) {
        // A contiguous request may accept a fraction of its length: 64 blocks with a shift of 2
        // accept a run of 16. Both sides of the comparison are in blocks, not bits.
        const uint64_t minimum = requestLength >> minimumRunShift;
        if ((length << shift) < minimum) {
            // The longest run of the bits as given: a masked copy must not
            // lead back to blocks its mask withheld.
            uint64_t first = 0;
            const uint64_t longest = FindLongestClear(bits, count, &first);
            if ((longest << shift) < minimum || longest == 0) {
                return false;
            }
            pos = first;
            length = longest;
        }
    }
    run->Start = row.Start + (pos << shift);
    // A unit can be larger than the request: one free unit of 4 blocks for a request of 3 yields a
    // run of 3.
    run->Length = std::min(length << shift, requestLength);
    return run->Length != 0;
}

// Asks for about 4 percent of the total, in parent units, kept between 1 and 8. With 10000
// clusters and shift 6, 400 >> 6 gives 6 units; 100 clusters give 0, raised to 1.
uint32_t CmsAllocator::ParentUnitsToRequest(uint64_t totalClusters, uint32_t parentShift,
                                            bool singleUnit) {
    if (singleUnit) {
        return 1;
    }
    const uint32_t fourPercent = uint32_t(totalClusters * 4) / 100;
    // Shifting a 32-bit value by 32 or more is undefined, so such a shift counts as zero units.
    const uint32_t units = parentShift < 32 ? fourPercent >> parentShift : 0;
    return std::clamp<uint32_t>(units, 1, 8);
}

// Tops the reservation up towards pages by at most depth per call, before rounding to the
// granularity. With pages 10, reserved 4, depth 3 and granularity 4, it adds 4 and leaves 8; the
// next call adds 4 more, ending at 12, above pages. The caller gets the same amount that was added
// to *reserved.
uint64_t CmsAllocator::TreeUpdateReservation(uint64_t pages, uint32_t depth, uint64_t* reserved,
                                             uint64_t granularity) {
    if (*reserved >= pages) {
        return 0;
    }
    uint64_t amount = std::min<uint64_t>(pages - *reserved, depth);
    if (granularity > 1) {
        amount = (amount + granularity - 1) / granularity * granularity;
    }
    *reserved += amount;
    return amount;
}

bool CmsAllocator::RegionHasAllocated(const SmsAllocatorRegion1& row, uint64_t start,
                                      uint64_t length) {
    const uint64_t from = std::max(start, row.Start);
    const uint64_t to = std::min(start + length, row.End());
    if (from >= to) {
        return false;
    }
    // Both ends widen to whole units, so a partly covered unit counts. With Start 0 and Shift 2,
    // blocks [3, 5) test bits 0 and 1.
    const uint64_t first = (from - row.Start) >> row.Shift;
    // The end is exclusive, hence the minus 1. A range wholly inside a tail without a bit gives
    // first > last and reports nothing allocated.
    const uint64_t last = std::min<uint64_t>((to - 1 - row.Start) >> row.Shift, row.BitCount - 1);
    if (first > last) {
        return false;
    }
    return !AreBitsClear(row.Bitmap(), first, last - first + 1);
}

// Translates used units of the row into clusters of the window [first, first + count), where bit 0
// of bitmap stands for cluster first. False means the region starts at or past the window's end; a
// region before the window still returns true. Bits are added and none cleared, so several rows
// can share one bitmap.
bool CmsAllocator::MarkRegionInVolumeBitmap(const SmsAllocatorRegion1& row, uint8_t* bitmap,
                                            uint64_t first, uint64_t count) {
    const uint64_t rangeEnd = first + count;
    const uint64_t granularity = uint64_t{1} << row.Shift;
    if (row.Start / kRefs1BlocksPerCluster >= rangeEnd) {
        return false;
    }
    const uint8_t* bits = row.Bitmap();
    for (uint64_t i = 0; i < row.BitCount; ++i) {
        const uint64_t blockStart = row.Start + i * granularity;
        uint64_t from = blockStart / kRefs1BlocksPerCluster;
        if (from >= rangeEnd) {
            break;
        }
        if (GetBit(bits, i) == 0) {
            continue;
        }
        // Rounds the end up so that a partly used cluster is marked. If a cluster were 4 blocks,
        // block 5 alone would give from 1 and to 2.
        uint64_t to =
            (blockStart + granularity + kRefs1BlocksPerCluster - 1) / kRefs1BlocksPerCluster;
        from = std::max(from, first);
        to = std::min(to, rangeEnd);
        if (from < to) {
            SetBits(bitmap, from - first, to - from);
        }
    }
    return true;
}

namespace {

// The current free run of a trim walk.
struct TrimRun {
    CmsDiscardSink1* Sink;
    uint64_t Minimum;
    uint64_t Start = 0;
    uint64_t Length = 0;
    uint64_t Trimmed = 0;

    // Ends the run and hands it to the sink if it is long enough, or at whatever length when
    // forced. The run is forgotten even when the sink fails, and Trimmed counts successful
    // discards alone.
    Result Flush(bool whatever) {
        Result status = api::kOk;
        if (Length != 0 && (whatever || Length >= Minimum)) {
            status = Sink->Discard(Start, Length);
            if (status == api::kOk) {
                Trimmed += Length;
            }
        }
        Length = 0;
        return status;
    }
    // A free stretch [from, to).
    Result Free(uint64_t from, uint64_t to) {
        if (from >= to) {
            return api::kOk;
        }
        // A stretch that begins where the run ends extends it, which joins free space across rows
        // and gaps before the minimum is applied.
        if (Length != 0 && Start + Length == from) {
            Length += to - from;
            return api::kOk;
        }
        // The new stretch is recorded even if discarding the old run failed; the caller sees that
        // status and stops.
        const Result status = Flush(false);
        Start = from;
        Length = to - from;
        return status;
    }
    Result Used() { return Flush(false); }
};

// Feeds the bits of one stretch (a row or a gap) into the run, clipped to
// [lo, hi).
Result FeedBits(TrimRun* run, uint64_t base, uint32_t shift, const uint8_t* bits, uint64_t count,
                uint64_t lo, uint64_t hi) {
    const uint64_t granularity = uint64_t{1} << shift;
    // Rounds down to the unit holding lo, so that unit may begin before lo and is clipped below.
    // With base 100, shift 2 and lo 107, the walk starts at bit 1, block 104, and feeds from 107.
    uint64_t i = lo > base ? (lo - base) >> shift : 0;
    while (i < count) {
        const uint64_t unit = base + (i << shift);
        if (unit >= hi) {
            break;
        }
        const bool used = GetBit(bits, i) != 0;
        // Runs of equal bits at a time.
        const uint64_t same =
            used ? GetFreeBitPos(bits, i, count - i) : GetUsedBitPos(bits, i, count - i);
        // At least one bit is consumed, so the loop moves on whatever the scan returns.
        const uint64_t n = std::max<uint64_t>(same, 1);
        if (used) {
            const Result status = run->Used();
            if (status != api::kOk) {
                return status;
            }
        } else {
            const uint64_t from = std::max(unit, lo);
            const uint64_t to = std::min(unit + n * granularity, hi);
            const Result status = run->Free(from, to);
            if (status != api::kOk) {
                return status;
            }
        }
        i += n;
    }
    return api::kOk;
}

// Blocks of a gap masked at a time: 64 Ki blocks make an 8 KiB bitmap.
constexpr uint64_t kGapPiece = uint64_t{1} << 16;

}  // namespace

// Feeds rows and the gaps between them into one TrimRun, treating gaps as free space. The mask can
// set bits to withhold blocks from the discard.
Result CmsAllocator::TrimRegions(CmsRegionSource1* rows, CmsDiscardSink1* sink, uint64_t start,
                                 uint64_t end, uint64_t minimum, MaskFn mask, void* maskArgument,
                                 uint64_t* trimmed, api::IBaseMemoryManager* mm) {
    *trimmed = 0;
    TrimRun run{sink, std::max<uint64_t>(minimum, 1)};
    uint8_t* copy = nullptr;
    uint32_t copySize = 0;
    uint8_t* gapBits = nullptr;
    Result status = api::kOk;
    uint64_t previousEnd = UINT64_MAX;  // none yet: no gap before the first row

    auto feedGap = [&](uint64_t from, uint64_t to) -> Result {
        if (mask == nullptr) {
            return run.Free(from, to);
        }
        if (gapBits == nullptr) {
            gapBits = static_cast<uint8_t*>(mm->Malloc(kGapPiece / 8, api::kMallocZero));
            if (gapBits == nullptr) {
                return api::kErrNoMemory;
            }
        }
        for (uint64_t p = from; p < to;) {
            const uint64_t n = std::min(kGapPiece, to - p);
            // Zero means free, and the mask's bits from the previous piece must not carry over
            // into this one.
            std::memset(gapBits, 0, kGapPiece / 8);
            // A stand-alone header with Shift 0, so one bit is one block and the mask can handle a
            // gap piece like a row.
            SmsAllocatorRegion1 piece{};
            piece.Start = p;
            piece.Length = n;
            piece.BitCount = uint32_t(n);
            mask(maskArgument, piece, gapBits);
            const Result r = FeedBits(&run, p, 0, gapBits, n, from, to);
            if (r != api::kOk) {
                return r;
            }
            p += n;
        }
        return api::kOk;
    };

    for (;;) {
        const SmsAllocatorRegion1* row = nullptr;
        uint32_t length = 0;
        status = rows->Next(&row, &length);
        if (status == api::kNtNoMoreMatches) {
            status = api::kOk;
            break;
        }
        if (status != api::kOk) {
            break;
        }
        status = SmsAllocatorRegion1::Check(row, length);
        if (status != api::kOk) {
            break;
        }
        if (row->End() <= start) {
            continue;
        }
        if (row->Start >= end) {
            break;
        }
        if (previousEnd != UINT64_MAX && row->Start > previousEnd) {
            status = feedGap(std::max(previousEnd, start), std::min(row->Start, end));
            if (status != api::kOk) {
                break;
            }
        }
        previousEnd = row->End();
        const uint8_t* bits = row->Bitmap();
        if (mask != nullptr) {
            // The buffer is reused and replaced when a row needs more. Check guarantees a nonzero
            // BitmapSize, so the first row allocates it. Masking the copy leaves the row itself
            // unchanged.
            if (copySize < row->BitmapSize) {
                if (copy != nullptr) {
                    mm->Free(copy);
                }
                copy = static_cast<uint8_t*>(mm->Malloc(row->BitmapSize, 0));
                copySize = copy != nullptr ? row->BitmapSize : 0;
                if (copy == nullptr) {
                    status = api::kErrNoMemory;
                    break;
                }
            }
            std::memcpy(copy, row->Bitmap(), row->BitmapSize);
            mask(maskArgument, *row, copy);
            bits = copy;
        }
        status = FeedBits(&run, row->Start, row->Shift, bits, row->BitCount, start, end);
        if (status != api::kOk) {
            break;
        }
    }
    if (status == api::kOk) {
        // The last run is discarded even below the minimum. After an error the pending run is
        // dropped, while *trimmed still reports what was discarded before.
        status = run.Flush(true);
    }
    if (copy != nullptr) {
        mm->Free(copy);
    }
    if (gapBits != nullptr) {
        mm->Free(gapBits);
    }
    *trimmed = run.Trimmed;
    return status;
}

// Counts the bit positions at which at least n free bits in a row have been seen. The counter
// lives outside the row loop, so a run that ends one row and opens the next counts as one. An
// error leaves the partial count in place.
Result CmsAllocator::SieveRegions(CmsRegionSource1* rows, uint64_t n, uint64_t* count) {
    *count = 0;
    uint64_t counter = 0;
    for (;;) {
        const SmsAllocatorRegion1* row = nullptr;
        uint32_t length = 0;
        Result status = rows->Next(&row, &length);
        if (status == api::kNtNoMoreMatches) {
            return api::kOk;
        }
        if (status == api::kOk) {
            status = SmsAllocatorRegion1::Check(row, length);
        }
        if (status != api::kOk) {
            return status;
        }
        const uint8_t* bits = row->Bitmap();
        for (uint64_t i = 0; i < row->BitCount;) {
            if (GetBit(bits, i) != 0) {
                counter = 0;
                i += std::max<uint64_t>(GetFreeBitPos(bits, i, row->BitCount - i), 1);
                continue;
            }
            const uint64_t run = std::max<uint64_t>(GetUsedBitPos(bits, i, row->BitCount - i), 1);
            // Positions whose counter reaches n within this stretch.
            const uint64_t before = counter;
            counter += run;
            // Skips positions before the counter reaches n, and an n of 0 acts as 1. With n 4, a
            // run of 6 adds 3; a run of 2 after 3 carried bits takes the counter to 5 and adds 2.
            const uint64_t firstCounting = std::max<uint64_t>(before + 1, std::max<uint64_t>(n, 1));
            if (counter >= firstCounting) {
                *count += counter - firstCounting + 1;
            }
            i += run;
        }
    }
}

}  // namespace VOZD
