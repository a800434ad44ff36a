// The table objects the volume produces, and the volume's reservation
// counters for object-table and parent-child-table updates.
#include <cstring>
#include <new>

#include "vozd/src/refs/refs3/refs3_bptree.h"
#include "vozd/src/refs/refs3/refs3_fs.h"
#include "vozd/src/refs/refs3/refs3_root.h"
#include "vozd/src/refs/refs3/refs3_schema.h"

namespace VOZD {

namespace {

// Builds B+ table objects for the volume and keeps two of its reservation counters. Both producers
// follow one path: check the arguments, create a composite for the table's root, set its flags,
// hand it to a new table and drop the local reference. A table without an owner is built inside a
// reference-counted bundle, while one with an owner is an allocation of its own. The counter
// methods add directly, but when lowering they charge whatever the counter lacks to the balance
// held for operations.
constexpr const char* kSource = "fsrefs";

// Composite flags of produced tables.
constexpr uint32_t kCompositeBundleBindable = 0x80;
constexpr uint32_t kCompositeProduced = 0x40;
constexpr uint32_t kCompositeOwnedEmbedded = 0x12;
constexpr uint32_t kCompositeOwnEmbedded = 0x42;
constexpr uint32_t kCompositeEmbeddedRowExists = 0x8;
constexpr uint32_t kCompositeEmbeddedNoCreate = 0x10;
// Property flag (the definition's byte 45, bit 1) that marks the table.
constexpr uint32_t kPropertySpecialTable = 0x200;
constexpr uint32_t kTableSpecial = 0x4000000;

// One block holding a table object: its last reference frees the block
// (the table's destroying delete drops the block's count).
class SmsTableBundle final : public CmsReferenced {
public:
    explicit SmsTableBundle(api::IBaseMemoryManager* mm) : CmsReferenced(mm) {
        std::memset(m_storage, 0, sizeof(m_storage));
    }
    void* Storage() { return m_storage; }

private:
    // Sized and aligned for exactly one table, because MakeBundledTable constructs the table in
    // place here.
    alignas(CmsBPlusTable) uint8_t m_storage[sizeof(CmsBPlusTable)];
};

// Builds the table inside a new bundle; null when memory runs out.
CmsBPlusTable* MakeBundledTable(api::IBaseMemoryManager* mm, CmsCompositeBase* composite,
                                const SmsSchemaAndProperty* schema, bool tracked) {
    auto* bundle = new (mm) SmsTableBundle(mm);
    if (bundle == nullptr) {
        return nullptr;
    }
    auto* table = ::new (bundle->Storage())
        CmsBPlusTable(nullptr, composite, schema, tracked, 0, nullptr, nullptr);
    // No Release follows, so the reference the bundle was created with stays with the table, and
    // the table's destroying delete is what gives it up. Without the combined block set, nothing
    // would lead from the table back to the memory it lives in.
    table->SetCombinedBlock(bundle);
    table->SetTableFlags(kRefs3TableCombinedBlock);
    return table;
}

}  // namespace

CmsBPlusTable* CFileSystemRefs::ProduceBTableObject(const SmsSchemaAndProperty* schema,
                                                    const LcnWithChecksum* rootReference,
                                                    const LcnTuple* tuple, uint32_t clustersPerPage,
                                                    bool trackedByObjectTable) {
    const SmsPropertyDef* def = Refs3PropertyOf(schema);
    // Either a root reference or a tuple is enough, but one of them must be there, and a page has
    // one to four clusters.
    if (def == nullptr || (rootReference == nullptr && tuple == nullptr) || clustersPerPage == 0 ||
        clustersPerPage > 4) {
        REFS_ERROR(m_pLog, api::kNtInvalidParameter, kSource);
        return nullptr;
    }
    CmsCowRootComposite* composite = nullptr;
    // The tuple wins when both are given. Create then gets a null reference, so the checksum in
    // rootReference is not passed on.
    const LcnTuple& at = tuple != nullptr ? *tuple : rootReference->Tuple;
    if (CmsCowRootComposite::Create(this, tuple != nullptr ? nullptr : rootReference, at,
                                    clustersPerPage, &composite) != api::kOk) {
        return nullptr;
    }
    composite->SetFlags(kCompositeProduced | kCompositeBundleBindable);
    CmsBPlusTable* table = MakeBundledTable(m_pMM, composite, schema, trackedByObjectTable);
    // The table holds the composite now (or nothing does).
    composite->Release();
    if (table == nullptr) {
        REFS_ERROR(m_pLog, api::kErrNoMemory, kSource);
        return nullptr;
    }
    if ((def->PropertyFlags & kPropertySpecialTable) != 0) {
        table->SetTableFlags(kTableSpecial);
    }
    return table;
}

CmsBPlusTable* CFileSystemRefs::ProduceEmbeddedBTable(const SmsSchemaAndProperty* schema,
                                                      CmsTable* parent, const CmsKey& key,
                                                      CmsBPlusTable* owner, bool rowExists,
                                                      bool create) {
    const SmsPropertyDef* def = Refs3PropertyOf(schema);
    if (def == nullptr || parent == nullptr) {
        REFS_ERROR(m_pLog, api::kNtInvalidParameter, kSource);
        return nullptr;
    }
    // Added in 64 bits so that the sum cannot wrap before the check. A RootSize of 0xFFF0 with an
    // AllocatorParameter of 0x10 gives 0x10000 and is refused.
    const uint64_t rootLength = uint64_t{def->RootSize} + def->AllocatorParameter;
    if (rootLength > 0xFFFF) {
        REFS_ERROR(m_pLog, api::kNtInvalidParameter, kSource);
        return nullptr;
    }
    CmsEmbeddedComposite* composite = nullptr;
    if (CmsEmbeddedComposite::Create(this, parent, key, uint32_t(rootLength), &composite) !=
        api::kOk) {
        return nullptr;
    }
    CmsBPlusTable* table = nullptr;
    if (owner != nullptr) {
        // This value already contains the no-create bit 0x10, and rowExists and create are not
        // looked at when there is an owner.
        composite->SetFlags(kCompositeOwnedEmbedded);
        table = new (m_pMM) CmsBPlusTable(owner, composite, schema, false, 0, nullptr, nullptr);
    } else {
        // An existing row that must not be created, for example, gives 0x42 | 0x8 | 0x10 = 0x5A.
        uint32_t flags = kCompositeOwnEmbedded;
        if (rowExists) {
            flags |= kCompositeEmbeddedRowExists;
        }
        if (!create) {
            flags |= kCompositeEmbeddedNoCreate;
        }
        composite->SetFlags(flags);
        table = MakeBundledTable(m_pMM, composite, schema, false);
    }
    // Dropped before the null check, so that the local reference is also given up when the table
    // could not be allocated.
    composite->Release();
    if (table == nullptr) {
        REFS_ERROR(m_pLog, api::kErrNoMemory, kSource);
    }
    return table;
}

// ReserveForFailableOperationSlow hands this method and its removing twin to the object table as
// member pointers, so both must keep the same signature.
void CFileSystemRefs::AddReservationForObjectTableUpdate(uint64_t amount) {
    m_reservations.ObjectTable += amount;
}

void CFileSystemRefs::AddReservationForParentChildTableUpdate(uint64_t amount) {
    m_reservations.ParentChild += amount;
}

namespace {

// Lowers counter by amount without letting either value wrap below zero. With counter 5, balance
// 10 and amount 8, the counter goes to 0 and the missing 3 come off the balance, leaving 7.
void LowerWithShortfall(uint64_t& counter, uint64_t& balance, uint64_t amount) {
    if (counter >= amount) {
        counter -= amount;
        return;
    }
    const uint64_t shortfall = amount - counter;
    counter = 0;
    balance = balance > shortfall ? balance - shortfall : 0;
}

}  // namespace

void CFileSystemRefs::RemoveReservationForObjectTableUpdate(uint64_t amount) {
    LowerWithShortfall(m_reservations.ObjectTable, m_reservations.ByOperations, amount);
}

void CFileSystemRefs::RemoveReservationForParentChildTableUpdate(uint64_t amount) {
    LowerWithShortfall(m_reservations.ParentChild, m_reservations.ByOperations, amount);
}

}  // namespace VOZD
