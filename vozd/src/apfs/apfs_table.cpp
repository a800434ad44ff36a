#include "vozd/src/apfs/apfs_table.h"

namespace VOZD::apfs {

CApfsTable::CApfsTable(IApfsNodeStore* store) : UMemBased(store->Memory()), m_store(store) {}
CApfsTable::~CApfsTable() = default;

}  // namespace VOZD::apfs
