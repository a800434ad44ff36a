// "redistribution.rec" beside "restart.log": the layout a redistribution
// keeps while it has not ended (RedistributionRecord, model_restart.h).
//
// The file, all numbers little-endian:
//   0   "ORVRDR01"
//   8   element count n (2 to RedistributionRecord::kMaxElements)
//   12  the disk's GPT identifier (16 bytes)
//   28  n element identifiers (16 bytes each)
//   then n - 1 gaps (u64 sectors), the partner's last sector (u64), then
//   the FNV-1a hash (u32) of all bytes before it.
// It is replaced whole (a new file synchronized, then renamed over the old
// one), so a cut leaves the old record or the new one; a file that is not
// of root (or of the engine's user), or that anyone else may write, is not
// read.
#pragma once

#include <cstdint>
#include <string>

#include "macxio/model_restart.h"

namespace restart_record {

// The file in `folder` (with its trailing "/"), or in the engine's working
// folder when `folder` is empty.
std::string PathIn(const std::string& folder);

bool Load(const std::string& path, RedistributionRecord* record);
// 0 once the record is on the medium.
uint32_t Store(const std::string& path, const RedistributionRecord& record);
// 0 when no record is left.
uint32_t Clear(const std::string& path);

}  // namespace restart_record
