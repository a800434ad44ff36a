#include "cdb/src/ccdb_udf_volume_recognition_data_section.h"

#include <cstring>

#include "cdb/src/ccdb_udf_file_system.h"
#include "cdb/src/cdb_private.h"

namespace {

void FormatStructure(unsigned char* out, const char* identifier) {
    std::memset(out, 0, 2048);
    out[0] = 0;
    std::memcpy(out + 1, identifier, 5);
    out[6] = 1;
}

}  // namespace

Ccdb_UDFVolumeRecognitionDataSection::Ccdb_UDFVolumeRecognitionDataSection(
    Ccdb_UDFFileSystem* owner)
    : Ccdb_BaseDataSection(owner), m_pCcdbUdfFileSystemOwner(owner) {}

Ccdb_UDFVolumeRecognitionDataSection::~Ccdb_UDFVolumeRecognitionDataSection() = default;

int Ccdb_UDFVolumeRecognitionDataSection::Precalculate() {
    if (m_ulongInitStatus != 0) {
        CDB_LOG(
            "Ccdb_UDFVolumeRecognitionDataSection::Precalculate(): Class was not "
            "initialized successfully. EXITing with fail.\n");
        return static_cast<int>(m_ulongInitStatus);
    }
    if (m_pCcdbUdfFileSystemOwner == nullptr) {
        return CDB_WRONG_STATE;
    }
    // Always ends at block 32 of the file system, whatever came before it.
    unsigned int end = m_pCcdbUdfFileSystemOwner->GetFirstLBA() + 32;
    unsigned int first = GetFirstLBA();
    if (first + 3 > end) {
        CDB_LOG(
            "Ccdb_UDFVolumeRecognitionDataSection::Precalculate(): EXITing with failure, "
            "first block %u leaves no room before block %u, status %ld ( 0x%X )\n",
            first, end, Ld(CDB_INVALID), Hx(CDB_INVALID));
        return CDB_INVALID;
    }
    m_ulongSizeInLBs = end - first;
    return 0;
}

void Ccdb_UDFVolumeRecognitionDataSection::FormatBeginningExtendedAreaDescriptor(
    unsigned char* out) {
    FormatStructure(out, "BEA01");
}

void Ccdb_UDFVolumeRecognitionDataSection::FormatNsrDescriptor(unsigned char* out) {
    FormatStructure(out, m_pCcdbUdfFileSystemOwner->GetNSRDescriptorStdID());
}

void Ccdb_UDFVolumeRecognitionDataSection::FormatTerminatingExtendedAreaDescriptor(
    unsigned char* out) {
    FormatStructure(out, "TEA01");
}

int Ccdb_UDFVolumeRecognitionDataSection::Prepare() {
    if (m_ulongInitStatus != 0) {
        CDB_LOG(
            "Ccdb_UDFVolumeRecognitionDataSection::Prepare(): Class was not initialized "
            "successfully. EXITing with fail.\n");
        return static_cast<int>(m_ulongInitStatus);
    }
    FormatBeginningExtendedAreaDescriptor(m_ucharBea);
    FormatNsrDescriptor(m_ucharNsr);
    FormatTerminatingExtendedAreaDescriptor(m_ucharTea);
    return 0;
}

int Ccdb_UDFVolumeRecognitionDataSection::GetData(unsigned int lba, void* buffer,
                                                  _CDB_FILESYSTEM_CURRENT_DATA_INFO* info) {
    if (buffer == nullptr) {
        CDB_LOG(
            "Ccdb_UDFVolumeRecognitionDataSection::GetData(): EXITing with failure, block "
            "%u, buffer %p, status %ld ( 0x%X )\n",
            lba, buffer, Ld(CDB_BAD_BUFFER), Hx(CDB_BAD_BUFFER));
        return CDB_BAD_BUFFER;
    }
    unsigned int first = GetFirstLBA();
    if (lba < first || lba - first >= GetSizeInLBs()) {
        CDB_LOG(
            "Ccdb_UDFVolumeRecognitionDataSection::GetData(): EXITing with failure, block "
            "%u, buffer %p, status %ld ( 0x%X )\n",
            lba, buffer, Ld(CDB_INVALID), Hx(CDB_INVALID));
        return CDB_INVALID;
    }
    const unsigned char* blocks[3] = {m_ucharBea, m_ucharNsr, m_ucharTea};
    unsigned int relative = lba - first;
    if (relative < 3) {
        std::memcpy(buffer, blocks[relative], 2048);
    } else {
        std::memset(buffer, 0, 2048);
    }
    cdbi_PutDataInfo(info, "UDF Volume Recognition Structures");
    return 0;
}
