// The ReFS 3.x B+ table: object, caching and bound trees; buckets, lookup
// and enumeration; insert, split, update, delete and merge; creation,
// deletion, object records and dirty ranges.
#pragma once

#include "vozd/src/refs/refs3/refs3_base.h"
#include "vozd/src/refs/refs3/refs3_index.h"
#include "vozd/src/refs/refs3/refs3_table.h"

namespace VOZD {

class CmsBPlusTable : public CmsTable {
public:
    // ==== object, caching, bound trees; buckets, lookup and enumeration ====
    explicit CmsBPlusTable(api::IBaseMemoryManager* mm) : CmsTable(mm) {}
    // ==== end of object, caching, bound trees; buckets, lookup and enumeration ====

    // ==== insert, split, update, delete, merge; creation, deletion, object records, dirty ranges ====
    // ==== end of insert, split, update, delete, merge; creation, deletion, object records, dirty ranges ====

private:
    // ==== fields: object, caching, bound trees; buckets, lookup and enumeration ====
    // ==== end of fields: object, caching, bound trees; buckets, lookup and enumeration ====

    // ==== fields: insert, split, update, delete, merge; creation, deletion, object records, dirty ranges ====
    // ==== end of fields: insert, split, update, delete, merge; creation, deletion, object records, dirty ranges ====
};

}  // namespace VOZD
