// Rewriting an archive with new options, or predicting its size.
#include <cstddef>
#include <cstdint>

#include "core/api/result_codes.h"
#include "entry/stub1man.h"
#include "entry/unbuilt_act.h"
#include "orv/acts.h"

uint32_t CStubMan::Vbf_ArcRearrange(void* record) {
    return UnbuiltAct(record, sizeof(_REARRANGE_ARCHIVE_INFO), sizeof(_REARRANGE_ARCHIVE_INFO));
}
