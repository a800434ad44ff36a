// Merging archives into one archive by reference.
#include <cstddef>
#include <cstdint>

#include "core/api/result_codes.h"
#include "entry/stub1man.h"
#include "entry/unbuilt_act.h"
#include "orv/acts.h"

uint32_t CStubMan::Vbf_ArcMerge(void* record, size_t length, _STUBACTION*) {
    return UnbuiltAct(record, length, sizeof(_MERGE_ARCHIVES_INFO));
}
