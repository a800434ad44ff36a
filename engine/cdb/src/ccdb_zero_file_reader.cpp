#include "cdb/src/ccdb_zero_file_reader.h"

#include "cdb/src/cdb_private.h"

Ccdb_ZeroFileReader::Ccdb_ZeroFileReader(unsigned int sizeLow, unsigned int sizeHigh)
    : m_ulongSizeHigh(sizeHigh), m_ulongSizeLow(sizeLow) {
    const uint64_t size = uint64_t{sizeHigh} << 32 | sizeLow;
    m_ulongSizeInLBs = static_cast<unsigned int>((size + kCdbBlockSize - 1) / kCdbBlockSize);
}

Ccdb_ZeroFileReader::~Ccdb_ZeroFileReader() = default;

unsigned int Ccdb_ZeroFileReader::GetInitStatus() {
    return m_ulongInitStatus;
}

// Any block number: the caller supplies the real data elsewhere.
int Ccdb_ZeroFileReader::GetData(unsigned int, void* buffer,
                                 _CDB_FILESYSTEM_CURRENT_DATA_INFO* info) {
    if (buffer == nullptr) {
        return CDB_BAD_BUFFER;
    }
    OsWrap_ZeroMemory(buffer, kCdbBlockSize);
    cdbi_PutDataInfo(info, "Virtual file");
    return 0;
}

unsigned int Ccdb_ZeroFileReader::GetSizeInUCHARs(unsigned int* high) {
    if (high != nullptr) {
        *high = m_ulongSizeHigh;
    }
    return m_ulongSizeLow;
}

unsigned int Ccdb_ZeroFileReader::GetSizeInLBs() {
    return m_ulongSizeInLBs;
}
