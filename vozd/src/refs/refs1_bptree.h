// The ReFS 1.x B+ table: pages, index layout, lookup and enumeration; insert,
// split, delete and merge; undo records, root data, deletion and the delete
// queue; the tree update at checkpoint.
#pragma once

#include "vozd/src/refs/refs1_base.h"
#include "vozd/src/refs/refs1_table.h"

namespace VOZD {

class CmsBPlusTable1 : public CmsTable1 {
public:
    // ==== layout, lookup and enumeration ====

    // ==== end of layout, lookup and enumeration ====

    // ==== insert, split, delete and merge; undo, root data, deletion ====

    // ==== end of insert, split, delete and merge; undo, root data, deletion ====

    // ==== tree update at checkpoint ====

    // ==== end of tree update at checkpoint ====

protected:
    // ==== fields: layout, lookup and enumeration ====

    // ==== end of fields: layout, lookup and enumeration ====

    // ==== fields: insert, split, delete and merge; undo, root data, deletion ====

    // ==== end of fields: insert, split, delete and merge; undo, root data, deletion ====

    // ==== fields: tree update at checkpoint ====

    // ==== end of fields: tree update at checkpoint ====
};

}  // namespace VOZD
