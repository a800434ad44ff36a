// Delete queues of the tree update and the triage of corrupt children.
#include "vozd/src/refs/refs3/refs3_alloc.h"
#include "vozd/src/refs/refs3/refs3_bptree.h"
#include "vozd/src/refs/refs3/refs3_fs.h"
#include "vozd/src/refs/refs3/refs3_pincache.h"
#include "vozd/src/refs/refs3/refs3_table.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"

namespace VOZD {

namespace {

constexpr const char* kSource = "fsrefs";

}  // namespace

void CFileSystemRefs::NotifyUnrecoverableMetadata(Result, uint64_t, const SmsBigIdentifier*) {}

}  // namespace VOZD
