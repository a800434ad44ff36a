#include "cdb/src/ccdb_file_reader.h"

#include "cdb/src/cdb_private.h"

Ccdb_FileReader::Ccdb_FileReader(const char* path) {
    OsWrap_ZeroMemory(m__USHORT__Path, sizeof m__USHORT__Path);
    m_cdbFileHandleFile.descriptor = -1;
    if (path == nullptr) {
        m_ulongInitStatus = CDB_INVALID;
        CDB_LOG(
            "Ccdb_FileReader::Ccdb_FileReader: Invalid pointer to the name of file. EXITing "
            "with failure.\n");
        return;
    }
    const size_t length = OsWrap_StringLength(path);
    if (length > kMaxPath - 1) {
        m_ulongInitStatus = CDB_INVALID;
        CDB_LOG(
            "Ccdb_FileReader::Ccdb_FileReader(<%s>): Invalid size of the name = %d. EXITing "
            "with failure.\n",
            path, static_cast<int>(length));
        return;
    }
    OsWrap_MoveMemory(m__CHAR__Path, path, length);
    ReadSize();
}

Ccdb_FileReader::Ccdb_FileReader(const unsigned short* path) {
    OsWrap_ZeroMemory(m__USHORT__Path, sizeof m__USHORT__Path);
    m_cdbFileHandleFile.descriptor = -1;
    m_intIsWide = 1;
    if (path == nullptr) {
        m_ulongInitStatus = CDB_INVALID;
        CDB_LOG(
            "Ccdb_FileReader::Ccdb_FileReader: Invalid pointer to the name of file. EXITing "
            "with failure.\n");
        return;
    }
    const unsigned int length = OsWrap_WideStringLength(path);
    if (length > kMaxPath - 1) {
        m_ulongInitStatus = CDB_INVALID;
        CDB_LOG(
            "Ccdb_FileReader::Ccdb_FileReader(): Invalid size of the name = %d. EXITing with "
            "failure.\n",
            static_cast<int>(length));
        return;
    }
    OsWrap_MoveMemory(m__USHORT__Path, path, length * sizeof(unsigned short));
    ReadSize();
}

// Opens the file once to learn its size by the path the open kept.
void Ccdb_FileReader::ReadSize() {
    int status = Open();
    if (status != 0) {
        m_ulongInitStatus = static_cast<unsigned int>(status);
        CDB_LOG(
            "Ccdb_FileReader::Ccdb_FileReader(): Can't open a file. Status = %ld ( 0x%X ). "
            "EXITing with failure.\n",
            Ld(status), Hx(status));
        return;
    }
    status = OsWrap_GetFileSize(m_cdbFileHandleFile.path, kCdbBlockSize, &m_ulongSizeHigh,
                                &m_ulongSizeLow, nullptr);
    Close();
    if (status != 0) {
        m_ulongInitStatus = static_cast<unsigned int>(status);
        CDB_LOG(
            "Ccdb_FileReader::Ccdb_FileReader(): Can't get the size of file. Status = %ld ( "
            "0x%X ). EXITing with failure.\n",
            Ld(status), Hx(status));
        return;
    }
    const uint64_t size = uint64_t{m_ulongSizeHigh} << 32 | m_ulongSizeLow;
    const uint64_t blocks = (size + kCdbBlockSize - 1) / kCdbBlockSize;
    // Block numbers are 32-bit: a larger file cannot be addressed.
    if (blocks > 0xFFFFFFFFu) {
        m_ulongInitStatus = CDB_FILE_TOO_LARGE;
        CDB_LOG(
            "Ccdb_FileReader::Ccdb_FileReader(): the file is too large. EXITing with "
            "failure.\n");
        return;
    }
    m_ulongSizeInLBs = static_cast<unsigned int>(blocks);
}

Ccdb_FileReader::~Ccdb_FileReader() {
    Close();
}

unsigned int Ccdb_FileReader::GetInitStatus() {
    return m_ulongInitStatus;
}

int Ccdb_FileReader::Open() {
    if (m_intIsOpen != 0) {
        return 0;
    }
    const int status = m_intIsWide != 0
                           ? OsWrap_CreateFileW(&m_cdbFileHandleFile, m__USHORT__Path, 1)
                           : OsWrap_CreateFile(&m_cdbFileHandleFile, m__CHAR__Path, 1);
    if (status != 0) {
        CDB_LOG(
            "Ccdb_FileReader::Open(): Can't open a file. Status = %ld ( 0x%X ). EXITing with "
            "failure.\n",
            Ld(status), Hx(status));
        return status;
    }
    m_intIsOpen = 1;
    m_ulongPosition = 0;
    return 0;
}

int Ccdb_FileReader::Close() {
    if (m_intIsOpen == 0) {
        return 0;
    }
    const int status = OsWrap_DestroyFile(&m_cdbFileHandleFile);
    m_intIsOpen = 0;
    OsWrap_ZeroMemory(&m_cdbFileHandleFile, sizeof m_cdbFileHandleFile);
    m_cdbFileHandleFile.descriptor = -1;
    if (status != 0) {
        CDB_LOG("Ccdb_FileReader::Close(): closing the file failed, status %ld ( 0x%X )\n",
                Ld(status), Hx(status));
    }
    return status;
}

int Ccdb_FileReader::GetData(unsigned int block, void* buffer,
                             _CDB_FILESYSTEM_CURRENT_DATA_INFO* info) {
    if (m_ulongInitStatus != 0) {
        return static_cast<int>(m_ulongInitStatus);
    }
    if (block >= m_ulongSizeInLBs) {
        CDB_LOG(
            "Ccdb_FileReader::GetData(LBA=%ld; Data=0x%p): Invalid LBA. EXITing with "
            "failure.\n",
            static_cast<long>(block), buffer);
        return CDB_INVALID;
    }
    if (buffer == nullptr) {
        return CDB_BAD_BUFFER;
    }
    OsWrap_ZeroMemory(buffer, kCdbBlockSize);
    int status = Open();
    if (info != nullptr) {
        info->kind = m_intIsWide;
        OsWrap_MoveMemory(info->wideText, m__USHORT__Path, sizeof info->wideText);
        info->wideText[1023] = 0;
    }
    if (status != 0) {
        return status;
    }
    if (block != m_ulongPosition) {
        const uint64_t offset = uint64_t{block} * kCdbBlockSize;
        unsigned int high = static_cast<unsigned int>(offset >> 32);
        status =
            OsWrap_SetFilePointer(&m_cdbFileHandleFile, static_cast<unsigned int>(offset), &high);
        if (status != 0) {
            Close();
            return status;
        }
        m_ulongPosition = block;
    }
    status = OsWrap_ReadFile(&m_cdbFileHandleFile, buffer, kCdbBlockSize);
    if (status == CDB_SHORT_IO) {
        // The file shrank since its size was taken, or this is its last block:
        // the tail stays zero.
        Close();
        ++m_ulongPosition;
        return 0;
    }
    if (status != 0) {
        Close();
        CDB_LOG(
            "Ccdb_FileReader::GetData(): Reading the file %s with status = %d. EXITing with "
            "failure.\n",
            m_intIsWide != 0 ? "(16-bit path)" : m__CHAR__Path, status);
        return status;
    }
    ++m_ulongPosition;
    if (m_ulongPosition >= m_ulongSizeInLBs) {
        Close();
    }
    return 0;
}

unsigned int Ccdb_FileReader::GetSizeInUCHARs(unsigned int* high) {
    if (high != nullptr) {
        *high = m_ulongSizeHigh;
    }
    return m_ulongSizeLow;
}

unsigned int Ccdb_FileReader::GetSizeInLBs() {
    return m_ulongSizeInLBs;
}
