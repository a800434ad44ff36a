// The table interface of the ReFS 3.x engine: index entries, meta rows,
// find, pin and enumerate; the AVL tables.
#pragma once

#include "vozd/src/refs/refs3/refs3_base.h"
#include "vozd/src/refs/refs_rows.h"

namespace VOZD {

class CmsTable : public CmsReferenced {
public:
    explicit CmsTable(api::IBaseMemoryManager* mm) : CmsReferenced(mm) {}
};

}  // namespace VOZD
