// A descriptor and its reference written as a new index file.
#include <cstring>

#include "core/api/result_codes.h"
#include "orv/acts.h"
#include "runtime/log_api.h"
#include "vdarccore_index.h"
#include "vdarccore_records.h"

namespace VD_Arc {

uint32_t VD_Arc_WriteNewIndexFile(CModelRoot* manager, VDArc* arc, const _STUB_FILE_INFO* indexFile,
                                  bool pinned, bool askReplace, CLogFile* log) {
    if (arc == nullptr || indexFile == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    // The length is bounded by the field, so a path that fills it without a terminator is not read
    // past its end.
    const std::string path(indexFile->path, strnlen(indexFile->path, sizeof indexFile->path));
    return VD_Arc_ReplaceIndexFile(
        path.c_str(),
        [&](const char* newPath) -> uint32_t {
            // The writers get a copy of the caller's record in which only the path differs, so
            // both calls below write to the temporary file.
            _STUB_FILE_INFO file = *indexFile;
            std::memset(file.path, 0, sizeof file.path);
            std::strncpy(file.path, newPath, sizeof file.path - 1);
            if (uint32_t r = VD_Arc_WriteVDArc(manager, arc, &file, log); r != 0) {
                return r;
            }
            VD_Arc_IndexFileStep();
            // The reference goes in before the rename, so a base's descriptor and reference appear
            // together. A base reports two steps here, a later chain member one.
            if (arc->chainNumber == 0) {
                if (uint32_t r = VD_Arc_CreateWriteVDArcRef(manager, arc, &file, pinned, log);
                    r != 0) {
                    return r;
                }
                VD_Arc_IndexFileStep();
            }
            return 0;
        },
        askReplace, log);
}

}  // namespace VD_Arc
