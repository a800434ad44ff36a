// Restore from a sector archive: acts 272 and 273 and the object form.
#include <cstddef>
#include <cstdint>

#include "core/api/result_codes.h"
#include "entry/stub1man.h"
#include "entry/unbuilt_act.h"
#include "orv/acts.h"
#include "stub1/arc/arc.h"
#include "stub1/disk.h"
#include "stub1/part.h"

uint32_t CStubMan::Vbf_ArcRestore(void* record, size_t length, _STUBACTION*) {
    return UnbuiltAct(record, length, sizeof(_RESTORE_INFO));
}

uint32_t CStubMan::Vbf_ArcRestore(CBaseObj*, CArchive*, const _RESTORE_INFO*, int) {
    return api::kEngNotImplemented;
}

uint32_t CStubMan::Vbf_ArcCheckRestore(void* record, size_t length) {
    return UnbuiltAct(record, length, sizeof(_RESTORE_INFO));
}

uint32_t CStubMan::Vbf_ArcRestoreComplex(CArchive*, int) {
    return api::kEngNotImplemented;
}

uint32_t CStubMan::Vbf_ArcCheckRestoreToItself(CBaseObj*, CArchive*, CPartition** holder) {
    if (holder != nullptr) {
        *holder = nullptr;
    }
    return 0;
}

uint32_t CStubMan::Vbf_ArcAsIsGetDisk(CArchive*, CDisk** disk, int* found,
                                      const std::vector<CDisk*>*) {
    if (disk != nullptr) {
        *disk = nullptr;
    }
    if (found != nullptr) {
        *found = 0;
    }
    return api::kEngNotImplemented;
}

uint32_t CStubMan::Vbf_ArcAsIsGetPart(CArchive*, CDisk*, CBaseObj** part, int* match,
                                      const _GET_ARCHIVE_INFO*) {
    if (part != nullptr) {
        *part = nullptr;
    }
    if (match != nullptr) {
        *match = 0;
    }
    return api::kEngNotImplemented;
}
