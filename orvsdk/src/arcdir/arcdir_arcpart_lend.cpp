// The directory's rows, lent to the partition backups below it.

#include "arcdir_table.h"
#include "stub1/arc/arc_names.h"

namespace {

class Directory final : public IArcPartDirectory {
public:
    // Returns 0 in every case: a missing table or a failed select shows up as an empty list.
    uint32_t ListRows(std::vector<Row>* rows) override {
        rows->clear();
        ArchiveDirectory::IArchiveTable* table = ArchiveDirectory::getArchiveTable();
        if (table == nullptr) {
            return 0;
        }
        ArchiveDirectory::PredicateList all;
        if (table->select_(all) != ArchiveDirectory::kOk) {
            return 0;
        }
        for (ArchiveDirectory::CTableRow* row : table->selection()) {
            ArchiveDirectory::ARC_GUID id;
            // Rows without a readable identifier are left out, as the caller could not refer to
            // them.
            if (row == nullptr || !row->fieldAsGUID(ArchiveDirectory::ArchiveID, id)) {
                continue;
            }
            Row r;
            r.location = row->fieldAsString(ArchiveDirectory::Location);
            // Joins the two words again: high 2 and low 1 give 0x0000000200000001.
            r.guid = (uint64_t(id.high) << 32) | id.low;
            r.sectorArchive = row->IsSectorImage() ? 1 : 0;
            rows->push_back(r);
        }
        return 0;
    }
};

Directory g_directory;
const bool g_lent = (SetArcPartDirectory(&g_directory), true);

}  // namespace
