// The directory's rows of archives, lent to the archive object below it.

#include "arcdir_table.h"
#include "arcdir_texts.h"
#include "stub1/arc/arc_validate.h"
#include "stub1/arc_list.h"
#include "stub1/part.h"

namespace {

using namespace ArchiveDirectory;

// Splits the 64-bit identifier into its low word, then its high word: 0x0000000200000001 becomes
// {1, 2}.
ARC_GUID Id(ARCHIV_GUID guid) {
    return ARC_GUID{uint32_t(guid), uint32_t(guid >> 32)};
}

// An empty selection counts as success, so updating or deleting a row that is not there is no
// error for the caller.
uint32_t Done(int rc) {
    return rc == kOk || rc == kEmptySelection ? 0 : uint32_t(rc);
}

class Rows final : public IArchiveRows {
public:
    void* BeginRows() override { return getArchiveTable()->transaction_(); }

    void EndRows(void* transaction, bool commit) override {
        auto* t = static_cast<ITransaction*>(transaction);
        if (t == nullptr) {
            return;
        }
        if (commit) {
            t->commit();
        } else {
            t->rollback();
        }
    }

    // Updates the archive's row if one exists and inserts it otherwise. A null archive or a zero
    // identifier is accepted and records nothing.
    uint32_t RecordArchive(CArchive* archive, CPartition* indexPartition, ARCHIV_GUID guid,
                           ARCHIV_GUID parent, uint32_t parentType) override {
        if (archive == nullptr || guid == 0) {
            return 0;
        }
        const ARC_GUID id = Id(guid);
        FieldList fields;
        fields << *archive;
        if (indexPartition != nullptr) {
            fields << *indexPartition;
        }
        PutVfmLocation(fields, archive, id);
        PutIndexLocation(fields, archive, id);
        // Without a parent the two columns are left out of the list, so an update keeps the parent
        // the row already has.
        if (parent != 0) {
            fields.push_back(CTableField(ParentID, Id(parent)));
            fields.push_back(CTableField(ParentType, int(parentType)));
        }
        IsArcGUID byId(id);
        PredicateList predicates;
        predicates.push_back(&byId);
        IArchiveTable* table = getArchiveTable();
        if (table->exists_(predicates)) {
            return Done(table->update_(fields, predicates));
        }
        // A new row needs its identifier, which is added here unless the fields gathered above
        // already carry it.
        bool keyed = false;
        for (const CTableField& f : fields) {
            keyed = keyed || f.idx() == ArchiveID;
        }
        if (!keyed) {
            fields.push_back(CTableField(ArchiveID, id));
        }
        return Done(table->insert_(fields));
    }

    // Unlike RecordArchive, this writes a zero parent too, which is how a link is cleared.
    uint32_t SetRowParent(ARCHIV_GUID child, ARCHIV_GUID parent, uint32_t parentType) override {
        if (child == 0) {
            return 0;
        }
        IsArcGUID byId(Id(child));
        PredicateList predicates;
        predicates.push_back(&byId);
        FieldList fields;
        fields.push_back(CTableField(ParentID, Id(parent)));
        fields.push_back(CTableField(ParentType, int(parentType)));
        return Done(getArchiveTable()->update_(fields, predicates));
    }

    uint32_t DeleteRows(ARCHIV_GUID guid) override {
        if (guid == 0) {
            return 0;
        }
        IsArcGUID byId(Id(guid));
        PredicateList predicates;
        predicates.push_back(&byId);
        return Done(getArchiveTable()->delete_(predicates));
    }
};

Rows g_rows;
// Registers the object during static initialization; g_rows comes first in this file and is
// therefore constructed before it is lent.
const bool g_lent = (SetArchiveRows(&g_rows), true);

}  // namespace
