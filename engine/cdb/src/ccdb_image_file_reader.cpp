#include "cdb/src/ccdb_image_file_reader.h"

#include "cdb/src/ccdb_base_data_reader.h"
#include "cdb/src/cdb_private.h"

Ccdb_ImageFileReader::Ccdb_ImageFileReader(Ccdb_BaseDataReader* reader, unsigned int firstBlock,
                                           unsigned int sizeInUCHARs)
    : m__ULONG__SizeInLBs(
          static_cast<unsigned int>((uint64_t{sizeInUCHARs} + kCdbBlockSize - 1) / kCdbBlockSize)),
      m__ULONG__SizeInUCHARs(sizeInUCHARs),
      m__PCcdb_BaseDataReader__Reader(reader),
      m__ULONG__FirstLBA(firstBlock) {
    if (reader != nullptr) {
        reader->AddRef();
    }
}

Ccdb_ImageFileReader::~Ccdb_ImageFileReader() {
    if (m__PCcdb_BaseDataReader__Reader != nullptr) {
        m__PCcdb_BaseDataReader__Reader->Release();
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
    if (m__PCcdb_BaseDataReader__Reader == nullptr) {
        OsWrap_ZeroMemory(buffer, kCdbBlockSize);
        return 0;
    }
    // A block past the extent, or one whose number wraps, would read another
    // file's data.
    if (block >= m__ULONG__SizeInLBs || m__ULONG__FirstLBA + block < m__ULONG__FirstLBA) {
        return CDB_INVALID;
    }
    return m__PCcdb_BaseDataReader__Reader->GetData(m__ULONG__FirstLBA + block, buffer, info);
}

unsigned int Ccdb_ImageFileReader::GetSizeInUCHARs(unsigned int* high) {
    if (high != nullptr) {
        *high = 0;
    }
    return m__ULONG__SizeInUCHARs;
}

unsigned int Ccdb_ImageFileReader::GetSizeInLBs() {
    return m__ULONG__SizeInLBs;
}
