/*
 * Adapts the engine's archive table to the interface through which the virtual-drive archive code
 * registers its rows. Field lists and 64-bit identifiers are converted on the way in, and rows
 * found come back as plain strings and numbers. The first change opens a transaction that later
 * changes share; Commit ends it and saves the table, while destroying the adapter rolls back what
 * was not committed. One global instance holds the current adapter, and it is unregistered before
 * it is destroyed.
 */
#include "entry/vdarc/vdarc_directory.h"

#include <memory>
#include <string>

#include "arcdir/arcdir_table.h"
#include "arcdir/arcdir_texts.h"
#include "stub1/vdarc/vdarcsupp_db.h"

namespace {

using namespace ArchiveDirectory;

// Places joins the halves again, so both must agree on the order: 0x1122334455667788 splits into
// 0x55667788 first and 0x11223344 second.
ARC_GUID Id(uint64_t v) {
    return ARC_GUID{uint32_t(v), uint32_t(v >> 32)};
}

ArchiveTableFieldIndex Column(int c) {
    return ArchiveTableFieldIndex(c);
}

FieldList ToFields(const VD_ArcSupp::VDArcDbFields& fields) {
    FieldList out;
    for (const auto& [c, text] : fields) {
        out.push_back(CTableField(Column(c), text.c_str()));
    }
    return out;
}

// The engine's archive directory as the rows of virtual-drive archives
// are written into it.
class TableDirectory final : public VD_ArcSupp::IVDArcDirectory {
public:
    explicit TableDirectory(IArchiveTable* table) : m_table(table) {}
    ~TableDirectory() {
        if (m_transaction != nullptr) {
            m_transaction->rollback();  // rows of a registration that did not finish
        }
    }

    bool Exists(uint64_t id) override {
        // The predicate list stores a pointer to this local, so it has to live until the table
        // call returns.
        IsArcGUID is(Id(id));
        PredicateList p;
        p.push_back(&is);
        return m_table->exists_(p);
    }
    void Insert(const VD_ArcSupp::VDArcDbFields& fields) override {
        Begin();
        m_table->insert_(ToFields(fields), nullptr, true);
    }
    void Update(uint64_t id, const VD_ArcSupp::VDArcDbFields& fields) override {
        Begin();
        IsArcGUID is(Id(id));
        PredicateList p;
        p.push_back(&is);
        m_table->update_(ToFields(fields), p);
    }
    bool Remove(uint64_t id) override {
        // Looking before Begin means that a missing row does not open a transaction.
        if (!Exists(id)) {
            return false;
        }
        Begin();
        IsArcGUID is(Id(id));
        PredicateList p;
        p.push_back(&is);
        m_table->delete_(p);
        return true;
    }
    std::vector<RowPlace> Places() override {
        std::vector<RowPlace> out;
        PredicateList none;
        m_table->select_(none);
        for (CTableRow* row : m_table->selection()) {
            ARC_GUID g;
            if (row == nullptr || !row->fieldAsGUID(ArchiveID, g)) {
                continue;
            }
            out.push_back({uint64_t(g.high) << 32 | g.low, row->fieldAsString(IndexLocation),
                           row->fieldAsString(HostAddress)});
        }
        return out;
    }
    bool Commit() override {
        Begin();
        ITransaction* t = m_transaction;
        // Cleared before the commit, so the destructor cannot roll back a transaction that has
        // already ended.
        m_transaction = nullptr;
        if (t == nullptr) {
            return false;
        }
        t->commit();
        return m_table->save() == kOk;
    }
    VD_ArcSupp::VDArcDbFields DiskSource(const _DISK_INFO* disk) override {
        FieldList f;
        f << CDiskInfoHelper(disk);
        return FromFields(f);
    }
    VD_ArcSupp::VDArcDbFields PartSource(_PARTITION_INFO* part) override {
        FieldList f;
        f << CPartInfoHelper(part);
        return FromFields(f);
    }
    std::string DescribeFlags(uint32_t count, uint32_t level, uint32_t flags) override {
        char text[64];
        // The qualifier is needed: the member of the same name hides the namespace's function
        // here.
        ArchiveDirectory::DescribeFlags(text, sizeof text, count, level, flags);
        return text;
    }
    std::string GuidText(uint64_t id) override {
        char text[17];
        formatGUID(Id(id), text);
        return text;
    }

private:
    // The rows change inside one transaction, which Commit ends.
    void Begin() {
        if (m_transaction == nullptr) {
            m_transaction = m_table->transaction_();
        }
    }

    static VD_ArcSupp::VDArcDbFields FromFields(const FieldList& fields) {
        VD_ArcSupp::VDArcDbFields out;
        for (const CTableField& f : fields) {
            out.push_back({int(f.idx()), f.asString()});
        }
        return out;
    }

    // Borrowed: the table must outlive the adapter, whose destructor may still roll back a
    // transaction on it.
    IArchiveTable* m_table;
    ITransaction* m_transaction = nullptr;
};

std::unique_ptr<TableDirectory> g_directory;

}  // namespace

void VDArcDirectory_Set(IArchiveTable* table) {
    // Unregister only our own adapter, and do it before the reset, or the registration code would
    // keep a pointer to a destroyed object. A directory set by someone else stays when the table
    // is null.
    if (VD_ArcSupp::VD_ArcSupp_ArchiveDB_GetDirectory() == g_directory.get()) {
        VD_ArcSupp::VD_ArcSupp_ArchiveDB_SetDirectory(nullptr);
    }
    g_directory.reset();
    if (table != nullptr) {
        g_directory = std::make_unique<TableDirectory>(table);
        VD_ArcSupp::VD_ArcSupp_ArchiveDB_SetDirectory(g_directory.get());
    }
}
