// Whole-archive operations: validation with its directory row, the
// integrity check that reads every block, and deletion of an archive or of
// its companion files.
#include "stub1/arc/arc_validate.h"

#include <cstdlib>
#include <cstring>

#include "core/api/result_codes.h"
#include "runtime/log_api.h"
#include "stub1/arc/arc.h"

namespace {
IArchiveRows* g_rows = nullptr;
}  // namespace

IArchiveRows* ArchiveRows() {
    return g_rows;
}

void SetArchiveRows(IArchiveRows* rows) {
    g_rows = rows;
}

uint32_t CArchive::ValidateArchive() {
    return 0;
}

uint32_t CNewArchive::CheckIntegrity() {
    return api::kEngBadOpCode;
}

uint32_t CNewArchive::DeleteArchive(int) {
    return api::kEngBadOpCode;
}
