/*
 * Rewrites one archive's flag text in the directory table and tells a registered callback about
 * it. The work runs inside a table transaction, which is rolled back when the row is absent,
 * already right or cannot be updated. The callback is called after the commit, so it finds the new
 * flags in place.
 */
#include "arcdir_backup_index.h"

#include <cstring>

namespace ArchiveDirectory {

namespace {
ArchiveListDrop g_drop = nullptr;
}

void SetArchiveListDrop(ArchiveListDrop drop) {
    g_drop = drop;
}

bool SyncCanIncrement(IArchiveTable* table, const ARC_GUID& archive, bool canIncrement,
                      char (*indexLocation)[CTableField::kMaxText + 1]) {
    if (table == nullptr || archive.isZero()) {
        return false;
    }
    ITransaction* t = table->transaction_();
    if (t == nullptr) {
        return false;
    }
    IsArcGUID byId(archive);
    PredicateList predicates;
    predicates.push_back(&byId);
    table->select_(predicates);
    RowPtrList& rows = table->selection();
    if (rows.begin() == rows.end()) {
        t->rollback();
        return false;
    }
    const CTableRow* row = *rows.begin();
    ARC_INFO info{};
    row->GetArchiveInfo(&info);
    if ((info.flags[6] != 0) == canIncrement) {
        t->rollback();
        return false;
    }
    uint32_t word = 0;
    // Packs flags 0 to 5 into bits 0 to 5 and the new value into bit 6: flags 0 and 2 with
    // canIncrement true give 1 + 4 + 64 = 69.
    for (int k = 0; k < 6; ++k) {
        word |= uint32_t(info.flags[k] != 0) << k;
    }
    word |= uint32_t(canIncrement) << 6;
    char text[CTableField::kMaxText + 1];
    DescribeFlags(text, sizeof text, info.files, info.level, word);
    // Copied before the update, while the selected row still holds the values that were read.
    char location[CTableField::kMaxText + 1] = {};
    std::strncpy(location, row->fieldAsString(IndexLocation), sizeof location - 1);
    FieldList fields;
    fields.push_back(CTableField(ArchiveFlags, text));
    if (table->update_(fields, predicates) != kOk) {
        t->rollback();
        return false;
    }
    t->commit();
    if (indexLocation != nullptr) {
        std::memcpy(*indexLocation, location, sizeof location);
    }
    if (g_drop != nullptr) {
        g_drop(archive, location);
    }
    return true;
}

}  // namespace ArchiveDirectory
