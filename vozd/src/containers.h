// The drivers' containers under their VOZD names. Each is the one
// implementation in vozd/api, shared with the engine; nothing is defined
// here.
#pragma once

#include "vozd/api/bit_primitives.h"
#include "vozd/api/bitmap.h"
#include "vozd/api/rb_tree.h"
#include "vozd/api/run_mapper.h"
#include "vozd/api/sp_bitmap.h"
#include "vozd/api/wnd_bitmap.h"

namespace VOZD {

// Bit-array primitives: masks, byte tables, and the range functions in both
// bit orders (the Be twins count from the most significant bit).
using api::AreBitsClear;
using api::AreBitsClearBe;
using api::AreBitsSet;
using api::AreBitsSetBe;
using api::BitsClearAnywhere;
using api::BitsClearAnywhereBe;
using api::BitsClearHighBe;
using api::BitsClearLowBe;
using api::BitsSetLow;
using api::BitsSetLowBe;
using api::BitsSetTotal;
using api::ClearBits;
using api::ClearBitsBe;
using api::FillMask;
using api::FillMask32;
using api::FillMaskBe;
using api::FindClearBits;
using api::FindClearBitsBe;
using api::FindLongestClear;
using api::FindNextForwardRunClearCapped;
using api::FindNextForwardRunSet;
using api::FindNextForwardRunSetBounded;
using api::GetBit;
using api::GetBitBe;
using api::GetFreeBitPos;
using api::GetFreeBitPosBe;
using api::GetNumberOfSetBits;
using api::GetNumberOfSetBitsBe;
using api::GetTailFree;
using api::GetTailFreeBe;
using api::GetUsedBitPos;
using api::GetUsedBitPosBe;
using api::SetBits;
using api::SetBitsBe;
using api::ZeroMask;
using api::ZeroMaskBe;

// Statistics and the function table the bitmap classes call through.
using api::BitmapFuncs;
using api::BitmapStat;
using api::GetBitmapStatistic;

// The bitmap interface, its storage callbacks and comparison.
using api::bitmap_operations;
using api::BitmapByteSize;
using api::BitmapChangeFn;
using api::CompareBitmaps;
using api::IBitmap;
using api::kFindExact;
using api::kFindMarkUsed;

// Sparse bitmaps: in blocks, and the in-memory slot map.
using api::CSpBitmap;
using api::CSpBitmapMem;

// Window bitmaps for on-disk bitmaps too large to hold, and the read-only
// XFS view.
using api::CWndBitmap;
using api::CXfsBitmap;

// Trees and run lists: the red-black node, the run list (size-limit and
// budget policies) and its bound selector.
using api::CRunMapperT;
using api::rb_node;
using api::RunBound;

}  // namespace VOZD
