#include "cdb/src/ccdb_image_file_reader.h"

#include "cdb/src/ccdb_base_data_reader.h"
#include "cdb/src/cdb_private.h"

Ccdb_ImageFileReader::Ccdb_ImageFileReader(Ccdb_BaseDataReader* reader, unsigned int firstBlock,
                                           uint64_t sizeInUCHARs)
    : m_ulongSizeInLBs(
          static_cast<unsigned int>((sizeInUCHARs + kCdbBlockSize - 1) / kCdbBlockSize)),
      m_sizeInUchaRs(sizeInUCHARs),
      m_pCcdbBaseDataReaderReader(reader),
      m_ulongFirstLba(firstBlock) {
    if (reader != nullptr) {
        reader->AddRef();
    }
}

Ccdb_ImageFileReader::~Ccdb_ImageFileReader() {
    if (m_pCcdbBaseDataReaderReader != nullptr) {
        m_pCcdbBaseDataReaderReader->Release();
    }
}

unsigned int Ccdb_ImageFileReader::GetInitStatus() {
    return m_ulongInitStatus;
}

int Ccdb_ImageFileReader::GetData(unsigned int block, void* buffer,
                                  _CDB_FILESYSTEM_CURRENT_DATA_INFO* info) {
    if (buffer == nullptr) {
        return CDB_BAD_BUFFER;
    }
    if (m_pCcdbBaseDataReaderReader == nullptr) {
        OsWrap_ZeroMemory(buffer, kCdbBlockSize);
        return 0;
    }
    // A block past the extent, or one whose number wraps, would read another
    // file's data.
    if (block >= m_ulongSizeInLBs || m_ulongFirstLba + block < m_ulongFirstLba) {
        return CDB_INVALID;
    }
    return m_pCcdbBaseDataReaderReader->GetData(m_ulongFirstLba + block, buffer, info);
}

unsigned int Ccdb_ImageFileReader::GetSizeInUCHARs(unsigned int* high) {
    if (high != nullptr) {
        *high = static_cast<unsigned int>(m_sizeInUchaRs >> 32);
    }
    return static_cast<unsigned int>(m_sizeInUchaRs);
}

unsigned int Ccdb_ImageFileReader::GetSizeInLBs() {
    return m_ulongSizeInLBs;
}
