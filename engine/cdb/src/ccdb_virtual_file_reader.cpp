#include "cdb/src/ccdb_virtual_file_reader.h"

#include "cdb/src/cdb_private.h"

Ccdb_VirtualFileReader::Ccdb_VirtualFileReader(Ccdb_ContentReader* target)
    : m_pCcdbContentReaderTarget(target) {
    if (target == nullptr) {
        m_ulongInitStatus = CDB_INVALID;
        CDB_LOG(
            "Ccdb_VirtualFileReader::Ccdb_VirtualFileReader(): Invalid argument. EXITing with "
            "failure.\n");
    }
}

Ccdb_VirtualFileReader::~Ccdb_VirtualFileReader() = default;

unsigned int Ccdb_VirtualFileReader::GetInitStatus() {
    return m_ulongInitStatus;
}

int Ccdb_VirtualFileReader::GetData(unsigned int block, void* buffer,
                                    _CDB_FILESYSTEM_CURRENT_DATA_INFO* info) {
    if (m_pCcdbContentReaderTarget == nullptr) {
        return CDB_WRONG_STATE;
    }
    return m_pCcdbContentReaderTarget->GetData(block, buffer, info);
}

unsigned int Ccdb_VirtualFileReader::GetSizeInUCHARs(unsigned int* high) {
    if (high != nullptr) {
        *high = 0;
    }
    if (m_pCcdbContentReaderTarget == nullptr) {
        return 0;
    }
    return m_pCcdbContentReaderTarget->GetSizeInUCHARs(high);
}

unsigned int Ccdb_VirtualFileReader::GetSizeInLBs() {
    if (m_pCcdbContentReaderTarget == nullptr) {
        return 0;
    }
    return m_pCcdbContentReaderTarget->GetSizeInLBs();
}
