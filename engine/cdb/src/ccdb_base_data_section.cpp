#include "cdb/src/ccdb_base_data_section.h"

#include "cdb/src/cdb_private.h"

Ccdb_BaseDataSection::Ccdb_BaseDataSection(Ccdb_BaseFileSystem* owner)
    : m_pCcdbBaseFileSystemOwner(owner) {
    if (owner == nullptr) {
        m_ulongInitStatus = CDB_INVALID;
        CDB_LOG(
            "Ccdb_BaseDataSection::Ccdb_BaseDataSection(): EXITing with failure, "
            "p__PCcdb_BaseFileSysem__Owner ( %p ) validation failed, status %ld ( 0x%X )\n",
            static_cast<void*>(owner), Ld(CDB_INVALID), Hx(CDB_INVALID));
    }
}

Ccdb_BaseDataSection::~Ccdb_BaseDataSection() = default;

unsigned int Ccdb_BaseDataSection::GetInitStatus() {
    return m_ulongInitStatus;
}

int Ccdb_BaseDataSection::Precalculate() {
    return 0;
}

int Ccdb_BaseDataSection::Prepare() {
    return 0;
}

int Ccdb_BaseDataSection::GetData(unsigned int, void*, _CDB_FILESYSTEM_CURRENT_DATA_INFO*) {
    return CDB_NOT_PROVIDED;
}

bool Ccdb_BaseDataSection::Contains(unsigned int block) const {
    return block >= m_ulongFirstLba &&
           uint64_t{block} < uint64_t{m_ulongFirstLba} + m_ulongSizeInLBs;
}
