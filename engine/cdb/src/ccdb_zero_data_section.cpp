#include "cdb/src/ccdb_zero_data_section.h"

#include "cdb/src/cdb_private.h"

Ccdb_ZeroDataSection::Ccdb_ZeroDataSection(Ccdb_BaseFileSystem* owner, unsigned int sizeInLBs)
    : Ccdb_BaseDataSection(owner) {
    m_ulongSizeInLBs = sizeInLBs;
}

Ccdb_ZeroDataSection::~Ccdb_ZeroDataSection() = default;

int Ccdb_ZeroDataSection::GetData(unsigned int block, void* buffer,
                                  _CDB_FILESYSTEM_CURRENT_DATA_INFO* info) {
    if (!Contains(block)) {
        CDB_LOG(
            "Ccdb_ZeroDataSection::GetData(): EXITing with failure, invalid input parameter, "
            "status %ld ( 0x%X )\n",
            Ld(CDB_INVALID), Hx(CDB_INVALID));
        return CDB_INVALID;
    }
    if (buffer == nullptr) {
        return CDB_BAD_BUFFER;
    }
    OsWrap_ZeroMemory(buffer, kCdbBlockSize);
    cdbi_PutDataInfo(info, "ZERO DATA SECTION");
    return 0;
}
