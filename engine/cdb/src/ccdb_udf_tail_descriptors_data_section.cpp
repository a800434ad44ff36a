#include "cdb/src/ccdb_udf_tail_descriptors_data_section.h"

#include <cstring>

#include "cdb/src/ccdb_udf_descriptors_data_section.h"
#include "cdb/src/ccdb_udf_file_system.h"
#include "cdb/src/cdb_private.h"

Ccdb_UDFTailDescriptorsDataSection::Ccdb_UDFTailDescriptorsDataSection(Ccdb_UDFFileSystem* owner)
    : Ccdb_BaseDataSection(owner), m_pCcdbUdfFileSystemOwner(owner) {
    m_ulongSizeInLBs = kSizeInLBs;
}

Ccdb_UDFTailDescriptorsDataSection::~Ccdb_UDFTailDescriptorsDataSection() = default;

int Ccdb_UDFTailDescriptorsDataSection::Prepare() {
    if (m_ulongInitStatus != 0) {
        CDB_LOG(
            "Ccdb_UDFTailDescriptorsDataSection::Prepare(): Class was not initialized "
            "successfully. EXITing with fail.\n");
        return static_cast<int>(m_ulongInitStatus);
    }
    Ccdb_UDFFileSystem* owner = m_pCcdbUdfFileSystemOwner;
    unsigned int base = owner->GetFirstLBA();
    for (unsigned int k = 0; k < kSizeInLBs; ++k) {
        unsigned char* out = m_ucharBlocks[k];
        std::memset(out, 0, 2048);
        UdfPut32(out + 16, 16 * 2048);
        UdfPut32(out + 20, base + Ccdb_UDFDescriptorsDataSection::kMainSequenceLBA);
        UdfPut32(out + 24, 16 * 2048);
        UdfPut32(out + 28, base + Ccdb_UDFDescriptorsDataSection::kReserveSequenceLBA);
        Ccdb_UDFDescriptorsDataSection::FormatTagDescriptor(owner, out, 512, UDF_TAG_ANCHOR,
                                                            GetFirstLBA() + k);
    }
    return 0;
}

int Ccdb_UDFTailDescriptorsDataSection::GetData(unsigned int lba, void* buffer,
                                                _CDB_FILESYSTEM_CURRENT_DATA_INFO* info) {
    if (buffer == nullptr) {
        CDB_LOG(
            "Ccdb_UDFTailDescriptorsDataSection::GetData(): EXITing with failure, block %u, "
            "buffer %p, status %ld ( 0x%X )\n",
            lba, buffer, Ld(CDB_BAD_BUFFER), Hx(CDB_BAD_BUFFER));
        return CDB_BAD_BUFFER;
    }
    unsigned int first = GetFirstLBA();
    if (lba < first || lba - first >= kSizeInLBs) {
        CDB_LOG(
            "Ccdb_UDFTailDescriptorsDataSection::GetData(): EXITing with failure, block %u, "
            "buffer %p, status %ld ( 0x%X )\n",
            lba, buffer, Ld(CDB_INVALID), Hx(CDB_INVALID));
        return CDB_INVALID;
    }
    std::memcpy(buffer, m_ucharBlocks[lba - first], 2048);
    cdbi_PutDataInfo(info, "UDF Tail Descriptors");
    return 0;
}
