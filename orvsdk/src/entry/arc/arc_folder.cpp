// Act 345: a folder of a partition with all it holds, and on request the
// directory rows of the archives stored under it.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "arcdir/arcdir_table.h"
#include "core/api/result_codes.h"
#include "entry/act_record.h"
#include "entry/stub1man.h"
#include "orv/acts.h"
#include "runtime/log_api.h"
#include "stub1/part.h"

namespace {

std::vector<std::string> Names(const char* text) {
    std::vector<std::string> out;
    std::string name;
    for (const char* p = text;; ++p) {
        if (*p == '\0' || *p == '/' || *p == '\\') {
            if (!name.empty() && name != ".") {
                out.push_back(name);
            }
            name.clear();
            if (*p == '\0') {
                return out;
            }
        } else {
            name.push_back(char(std::tolower(uint8_t(*p))));
        }
    }
}

// A row whose location lies inside the folder, compared name by name: a
// folder "arc" does not hold "arc2/x.vbf".
class IsUnderFolder : public ArchiveDirectory::IPredicat {
public:
    explicit IsUnderFolder(const std::string& folder) : m_folder(Names(folder.c_str())) {}
    using IPredicat::applies;
    bool applies(const ArchiveDirectory::CTableRow& row) const override {
        const char* location = row.fieldAsString(ArchiveDirectory::Location);
        if (m_folder.empty() || location == nullptr) {
            return false;
        }
        const std::vector<std::string> names = Names(location);
        if (names.size() <= m_folder.size()) {
            return false;
        }
        for (size_t i = 0; i < m_folder.size(); ++i) {
            if (names[i] != m_folder[i]) {
                return false;
            }
        }
        return true;
    }

private:
    std::vector<std::string> m_folder;
};

// The rows of archives below the folder go in one transaction.
void DropRowsUnder(const std::string& folder) {
    ArchiveDirectory::IArchiveTable* table = ArchiveDirectory::getArchiveTable();
    if (table == nullptr) {
        return;
    }
    IsUnderFolder under(folder);
    ArchiveDirectory::PredicateList predicates;
    predicates.push_back(&under);
    ArchiveDirectory::ITransaction* transaction = table->transaction_();
    table->delete_(predicates);
    if (transaction != nullptr) {
        transaction->commit();
    }
}

}  // namespace

uint32_t CStubMan::Vbf_ArcDeleteFolder(void* record, size_t length, _STUBACTION* pending) {
    if (uint32_t r = ACT_CHECK_RECORD(record, length, sizeof(_DELETE_FOLDER)); r != 0) {
        return r;
    }
    PrepareStubActForCommit(pending);
    const auto* request = static_cast<const _DELETE_FOLDER*>(record);
    const char* path = request->folder.path;
    if (strnlen(path, kStubPathSize) == kStubPathSize) {
        return ORV_ERROR(api::kEngBadParam);
    }
    CPartition* part = nullptr;
    if (request->folder.isVozdPath == 0) {
        part = GetPartByLetter(uint16_t(std::toupper(uint8_t(path[0]))));
        if (part == nullptr) {
            const uint32_t e = GetLastError();
            return e != 0 ? ORV_ERROR(e) : ORV_ERROR(api::kEngPartNotFound);
        }
    } else {
        uint32_t e = 0;
        part = GetStubObj<CPartition>(this, request->folder.partHandle, &request->folder.partID, &e,
                                      0, nullptr);
        if (part == nullptr) {
            return ORV_ERROR(e != 0 ? e : api::kEngPartNotFound);
        }
    }
    if (CBaseObj::m_writeEnable == 0) {
        return 0;  // planned: the stored act does the work
    }
    const uint32_t r = part->Vbf_ArcDeleteFolder(request);
    // Rows go only with their folder: after a failed deletion the archives
    // that stayed keep their rows.
    if (r == 0 && request->updateArchiveDb != 0) {
        std::string folder = path;
        if (part->IsMounted(0)) {
            folder = std::string(part->GetMountPath()) + "/" + folder;
        }
        DropRowsUnder(folder);
    }
    return r;
}
