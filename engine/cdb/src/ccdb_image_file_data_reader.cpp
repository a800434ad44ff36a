#include "cdb/src/ccdb_image_file_data_reader.h"

#include "cdb/src/cdb_private.h"

Ccdb_ImageFileDataReader::Ccdb_ImageFileDataReader(const char* path) : m_ccdbFileReaderFile(path) {
    m_ulongInitStatus = m_ccdbFileReaderFile.GetInitStatus();
    if (m_ulongInitStatus != 0) {
        CDB_LOG(
            "Ccdb_ImageFileDataReader::Ccdb_ImageFileDataReader(): FileReader was not "
            "initialized. EXITing with failure, status =  %ld ( 0x%X ).\n",
            Ld(static_cast<int>(m_ulongInitStatus)), m_ulongInitStatus);
    }
}

Ccdb_ImageFileDataReader::~Ccdb_ImageFileDataReader() = default;

unsigned int Ccdb_ImageFileDataReader::GetInitStatus() {
    return m_ulongInitStatus;
}

int Ccdb_ImageFileDataReader::GetData(unsigned int block, void* buffer,
                                      _CDB_FILESYSTEM_CURRENT_DATA_INFO* info) {
    if (m_ulongInitStatus != 0) {
        return static_cast<int>(m_ulongInitStatus);
    }
    return m_ccdbFileReaderFile.GetData(block, buffer, info);
}

unsigned int Ccdb_ImageFileDataReader::GetTrackSizeInLBs(unsigned int track) {
    if (m_ulongInitStatus != 0 || track != 1) {
        return 0;
    }
    return m_ccdbFileReaderFile.GetSizeInLBs();
}

unsigned int Ccdb_ImageFileDataReader::GetTrackFirstLBA(unsigned int) {
    return 0;
}

// The one track of an image file holds data.
int Ccdb_ImageFileDataReader::IsDataTrack(unsigned int track) {
    return m_ulongInitStatus == 0 && track == 1 ? 1 : 0;
}

int Ccdb_ImageFileDataReader::GetTrackCount(unsigned int* count) {
    if (m_ulongInitStatus != 0) {
        return static_cast<int>(m_ulongInitStatus);
    }
    if (count == nullptr) {
        return CDB_INVALID;
    }
    *count = 1;
    return 0;
}
