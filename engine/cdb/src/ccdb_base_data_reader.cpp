#include "cdb/src/ccdb_base_data_reader.h"

#include "cdb/src/cdb_private.h"

Ccdb_BaseDataReader::~Ccdb_BaseDataReader() = default;

unsigned int Ccdb_BaseDataReader::GetInitStatus() {
    return m_ulongInitStatus;
}

int Ccdb_BaseDataReader::GetData(unsigned int, void*, _CDB_FILESYSTEM_CURRENT_DATA_INFO*) {
    return static_cast<int>(m_ulongInitStatus);
}

unsigned int Ccdb_BaseDataReader::GetTrackSizeInLBs(unsigned int) {
    return 0;
}

unsigned int Ccdb_BaseDataReader::GetTrackFirstLBA(unsigned int) {
    return 0;
}

int Ccdb_BaseDataReader::IsDataTrack(unsigned int) {
    return 0;
}

int Ccdb_BaseDataReader::GetTrackCount(unsigned int* count) {
    if (m_ulongInitStatus != 0) {
        return static_cast<int>(m_ulongInitStatus);
    }
    if (count == nullptr) {
        return CDB_INVALID;
    }
    return 0;
}

unsigned int Ccdb_BaseDataReader::AddRef() {
    return ++m_ulongRefCount;
}

unsigned int Ccdb_BaseDataReader::Release() {
    const unsigned int count = --m_ulongRefCount;
    if (count == 0) {
        delete this;
    }
    return count;
}
