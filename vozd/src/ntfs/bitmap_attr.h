// Allocation bitmaps kept as attribute values ($Bitmap's data, $MFT's
// $BITMAP, the $BITMAP of an index): the read/write pair the windowed
// bitmap loads the big ones through, and direct operations on one bit for
// the small ones. Bit n is bit n % 8 of byte n / 8; set means used.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vozd/src/containers.h"
#include "vozd/src/ntfs/attrib.h"

namespace VOZD {

// The context is the bitmap's CAttribute.
int32_t NtfsBitmapRead(void* context, uint64_t& offset, size_t length, void* buffer);
// Writes inside the value (resident) or the valid data (non-resident); a
// write past the valid data needs the attribute write path and is refused
// with kErrNotSupported until it exists.
int32_t NtfsBitmapWrite(void* context, uint64_t& offset, size_t length, const void* buffer);
extern const bitmap_operations NtfsRwBitmap;

// Non-resident bitmaps are read a cluster at a time into the volume's
// m_RecordBuffer; bytes at or past the valid data count as zero.
bool IsFree(uint64_t bit, CAttribute* attr);
bool MarkAsFree(uint64_t bit, CAttribute* attr);
// A bit at or past the valid data first moves the valid data to the end of
// its cluster (zeros), so an index bitmap grows one cluster at a time.
bool MarkAsUsed(uint64_t bit, CAttribute* attr);
// Bit numbers, -1 when there is none or on a read error.
int64_t GetFreeBit(CAttribute* attr);
int64_t GetUsedBit(uint64_t start, CAttribute* attr);
int64_t GetLastUsedBit(CAttribute* attr);

}  // namespace VOZD
