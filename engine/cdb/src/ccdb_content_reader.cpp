#include "cdb/src/ccdb_content_reader.h"

#include "cdb/src/cdb_private.h"

Ccdb_ContentReader::~Ccdb_ContentReader() = default;

unsigned int Ccdb_ContentReader::GetInitStatus() {
    return m_ulongInitStatus;
}

int Ccdb_ContentReader::GetData(unsigned int, void*, _CDB_FILESYSTEM_CURRENT_DATA_INFO*) {
    return 0;
}

unsigned int Ccdb_ContentReader::GetSizeInUCHARs(unsigned int* high) {
    if (high != nullptr) {
        *high = 0;
    }
    return 0;
}

unsigned int Ccdb_ContentReader::GetSizeInLBs() {
    return 0;
}

void cdbi_PutDataInfo(_CDB_FILESYSTEM_CURRENT_DATA_INFO* info, const char* text) {
    if (info == nullptr) {
        return;
    }
    info->kind = 0;
    OsWrap_StringSizedCopy(info->text, text != nullptr ? text : "", sizeof(info->text) - 1);
    info->text[sizeof(info->text) - 1] = '\0';
}
