// The data step of a partition copy: it chooses how the data moves (the
// legacy hot copy, an ite volume copy, a file copy, a preheat copy, a file
// synchronisation or a dedup copy) and holds everything the ite call needs
// for its duration.
#pragma once

#include <cstdint>

#include "stub1/part.h"

class CComputer;
struct _COPY_INFO;

// Copies `source` into `target` (null: a file-level copy into the request's
// target path). `request` is the caller's private copy of the request;
// `hotMode` may change when a snapshot read is retried with the other
// technology; `size` is the copy's size in target sectors. The lists of
// the request's tail must lie within it (CopyRequestListsFit). Returns 0
// or an engine code.
uint32_t CopyPartitionCore(CComputer* computer, CPartition* source, CPartition* target,
                           _COPY_INFO* request, CPartition::hotProcessingModes& hotMode,
                           unsigned long long& size, int bFixFsAndCopy, int liveSource,
                           int liveTarget, float startPercent, float endPercent);
